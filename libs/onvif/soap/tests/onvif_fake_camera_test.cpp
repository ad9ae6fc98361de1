// Every operation family of the SOAP layer against the fake ONVIF camera
// (one camera process, a recorder with two channels, for the whole
// program): the request the camera read back (its REQ lines) and the
// answer the library parsed.  The camera checks each UsernameToken digest,
// its Created time and its nonce; its RTSP URIs point at GStreamer's RTSP
// server, which is asked to DESCRIBE what the library was handed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <future>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "soap/devinfo.h"
#include "soap/discovery.h"
#include "soap/ns1.h"
#include "soap/tds.h"
#include "soap/tev.h"
#include "soap/timg.h"
#include "soap/tptz.h"
#include "soap/trt.h"
#include "soap/tse.h"
#include "soap/tan.h"
#include "soap/wsse.h"
#include "soap/channel.h"
#include "tests/support/fake_onvif_camera.h"
#include "tests/support/rtsp_test_servers.h"

using qorv::test::FakeOnvifCamera;
using qorv::test::FakeOnvifOptions;
using qorv::test::GstRtspServer;
using qorv::test::GstRtspOptions;

namespace {

const char *kUser = "admin";
// The ä takes two bytes in UTF-8, so these 30 characters are 31 bytes. Client and camera must run
// the digest over the same bytes for the token to match.
const std::string kPassword = "pä55-w0rd-" + std::string(20, 'x');  // 30 characters, not cut

// The two servers live for the whole suite, while target, s and from are fresh for each case. What
// a case changes on the camera, such as scopes, DNS mode or clock, is still changed for the cases
// after it.
class OnvifFakeCamera : public ::testing::Test {
protected:
    // Runs once, before the first case. The RTSP server comes first because its URL goes into the
    // camera's options. A failed ASSERT only leaves this function, with cam still null or not
    // ready, which is why SetUp checks both again.
    static void SetUpTestSuite()
    {
        rtsp = new GstRtspServer(GstRtspOptions{});
        ASSERT_TRUE(rtsp->ready()) << rtsp->error();
        FakeOnvifOptions o;
        o.user = kUser;
        o.password = kPassword;
        o.channels = 2;
        o.discovery = true;
        o.rtsp_base = rtsp->url("");
        cam = new FakeOnvifCamera(o);
        ASSERT_TRUE(cam->ready()) << cam->error();
    }
    // The camera goes first, since the URIs it hands out point at the RTSP server.
    static void TearDownTestSuite()
    {
        delete cam;
        cam = nullptr;
        delete rtsp;
        rtsp = nullptr;
    }
    // Builds the target record, sets the credentials on it, then opens the context from it; the
    // context needs the credentials to carry a token, so that order matters. Its first token is
    // unused when the case starts, so the first call needs no rearm().
    void SetUp() override
    {
        ASSERT_NE(cam, nullptr);
        ASSERT_TRUE(cam->ready());
        target = ovfTargetInfo_s{};
        snprintf(target.service_url, sizeof target.service_url, "%s", cam->device_url().c_str());
        snprintf(target.ip, sizeof target.ip, "127.0.0.1");
        ASSERT_EQ(ovf_target_set_credentials(&target, kUser, kPassword.c_str()), 0);
        s = ONVIF_ENTER_SOAP(&target);
        ASSERT_NE(s, nullptr);
        // Remembers where the camera's output stands now, so that searches from here on do not
        // find requests of earlier cases.
        from = cam->mark();
    }
    void TearDown() override { ONVIF_LEAVE_SOAP(&target, s); }
    // Puts a new UsernameToken on the context. The camera refuses a nonce it has already seen, so
    // each further call on s within a case needs this first. A failed ASSERT here is recorded but
    // returns only from this helper, not from the case.
    void rearm() { ASSERT_EQ(ONVIF_RE_DIGEST_SOAP(s, &target), 0); }
    // The camera's line for `op` since the test began, waited for.
    std::string line(const std::string &op)
    {
        // The surrounding text makes the match exact: the leading space keeps "Move" from matching
        // "ContinuousMove", and " auth=" keeps "GetOSD" from matching "GetOSDs". The result of the
        // wait is not checked; the caller's search in the returned line decides.
        cam->wait_output(" " + op + " auth=", 10000, from);
        return cam->request_line(op, from);
    }
    std::string url(const char *svc) { return cam->service_url(svc); }

    // GoogleTest makes a new fixture object for each case, so what the cases share has to be
    // static.
    static FakeOnvifCamera *cam;
    static GstRtspServer *rtsp;
    ovfTargetInfo_s target{};
    soap *s = nullptr;
    size_t from = 0;
};
FakeOnvifCamera *OnvifFakeCamera::cam = nullptr;
GstRtspServer *OnvifFakeCamera::rtsp = nullptr;

TEST_F(OnvifFakeCamera, CapabilitiesAndDeviceInformation)
{
    _tds__GetCapabilities req{};
    _tds__GetCapabilitiesResponse resp{};
    // The action argument is null here and in the calls below; the operation is known from the
    // function itself.
    ASSERT_EQ(zksoap_call___tds__GetCapabilities(s, target.service_url, nullptr, &req, &resp), 0) << s->error_text;
    ASSERT_NE(resp.Capabilities, nullptr);
    ASSERT_NE(resp.Capabilities->Media, nullptr);
    EXPECT_EQ(std::string(resp.Capabilities->Media->XAddr), url("media_service"));
    EXPECT_EQ(std::string(resp.Capabilities->PTZ->XAddr), url("ptz_service"));
    ASSERT_NE(resp.Capabilities->Extension, nullptr);
    EXPECT_EQ(std::string(resp.Capabilities->Extension->Replay->XAddr), url("replay_service"));
    EXPECT_EQ(resp.Capabilities->Analytics->RuleSupport, 1);
    EXPECT_NE(line("GetCapabilities").find("auth=wsse"), std::string::npos);

    ovfDeviceInfo_s info;
    // Works from the target record and not from s, so the token that s has just used up does not
    // matter.
    ASSERT_EQ(ovf_dev_get_deviceinfo(&target, &info), 0);
    EXPECT_STREQ(info.manufacturer, "Qorv Lab");
    EXPECT_STREQ(info.serial, "SN0001");
}

TEST_F(OnvifFakeCamera, WrongPasswordStaleTokenAndReplayAreRefused)
{
    // A copy, so that the wrong password stays out of the fixture's own record, which the last
    // part of this case still needs.
    ovfTargetInfo_s bad = target;
    ASSERT_EQ(ovf_target_set_credentials(&bad, kUser, "wrong"), 0);
    soap *b = ONVIF_ENTER_SOAP(&bad);
    _tds__GetDeviceInformation req{};
    _tds__GetDeviceInformationResponse resp{};
    EXPECT_EQ(zksoap_call___tds__GetDeviceInformation(b, bad.service_url, nullptr, &req, &resp), -1);
    // The raw error says only that the device refused the operation. ovf_err_convert looks at the
    // same context and narrows it to a password error, which is what callers show.
    EXPECT_EQ(b->error, NVCERR_OPERATION_REFUSED);
    EXPECT_EQ(ovf_err_convert(b), NVCERR_WRONG_PASSWD);
    ONVIF_LEAVE_SOAP(&bad, b);

    // A token created ten minutes ago: the camera refuses it as stale.
    ovfTargetInfo_s late = target;
    late.clock_check_time = time(nullptr);
    // The offset shifts the time written into the token: at 12:10:00 UTC, -600 gives a Created of
    // 12:00:00. User and password are still right, so age alone causes the refusal.
    late.clock_offset = -600;
    b = ONVIF_ENTER_SOAP(&late);
    EXPECT_EQ(zksoap_call___tds__GetDeviceInformation(b, late.service_url, nullptr, &req, &resp), -1);
    EXPECT_EQ(ovf_err_convert(b), NVCERR_WRONG_PASSWD);
    ONVIF_LEAVE_SOAP(&late, b);
    // The returned code is the same as for a wrong password, so the camera's own output is needed
    // to prove which check failed.
    EXPECT_TRUE(cam->wait_output("stale Created", 10000, from));

    // No credentials: the camera answers 401.
    ovfTargetInfo_s anon = target;
    anon.username[0] = anon.password[0] = '\0';
    b = ONVIF_ENTER_SOAP(&anon);
    EXPECT_EQ(zksoap_call___tds__GetDeviceInformation(b, anon.service_url, nullptr, &req, &resp), -1);
    // This refusal arrives as an HTTP status instead of a SOAP fault, yet has to convert to the
    // same password error as the two before.
    EXPECT_EQ(b->http_status, 401);
    EXPECT_EQ(ovf_err_convert(b), NVCERR_WRONG_PASSWD);
    ONVIF_LEAVE_SOAP(&anon, b);

    // The same request bytes twice: the second is a replayed nonce.
    ASSERT_EQ(soap_prepare(s, "zksoap_call___tds__GetDeviceInformation", target.service_url, nullptr), 0);
    soap_set_namespaces_all(s);
    soap_help_insert(s->body, "tds:GetDeviceInformation", "");
    std::string body = soap_request_text(s);
    // Content-Length counts the bytes of the finished envelope, so the body text has to be
    // complete before the header is written.
    std::string msg = "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::string reply;
    ASSERT_EQ(tcp_send_and_recv(s, s->host, s->port, msg.data(), static_cast<int>(msg.size()), reply, 5000), 0);
    // rfind with position 0 matches only at the start of the text. The first sending has to
    // succeed, otherwise a refusal of the second would say nothing about replay.
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
    ASSERT_EQ(tcp_send_and_recv(s, s->host, s->port, msg.data(), static_cast<int>(msg.size()), reply, 5000), 0);
    EXPECT_NE(reply.find("nonce replayed"), std::string::npos) << reply.substr(0, 400);
}

// Without a UsernameToken the camera asks for HTTP Digest, as ONVIF devices
// may; an answer to its challenge is taken, one with a wrong password not.
TEST_F(OnvifFakeCamera, HttpDigestInsteadOfUsernameToken)
{
    // Created without a target record, so the envelope carries no UsernameToken and the camera has
    // to fall back to its HTTP challenge.
    soap *a = soap_create(nullptr);
    a->recv_timeout = 5000;
    ASSERT_EQ(soap_prepare(a, "zksoap_call___tds__GetDeviceInformation", target.service_url, nullptr), 0);
    soap_set_namespaces_all(a);
    soap_help_insert(a->body, "tds:GetDeviceInformation", "");
    std::string body = soap_request_text(a);
    // Sends the same body each time, with an Authorization header only when one is given. It uses
    // EXPECT because ASSERT returns without a value, which does not compile in a lambda that
    // returns a string.
    auto post = [&](const std::string &auth) {
        std::string msg = "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                          "application/soap+xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                          (auth.empty() ? "" : "Authorization: " + auth + "\r\n") + "Connection: close\r\n\r\n" + body;
        std::string reply;
        EXPECT_EQ(tcp_send_and_recv(a, a->host, a->port, msg.data(), static_cast<int>(msg.size()), reply, 5000), 0);
        return reply;
    };
    std::string first = post("");
    ASSERT_EQ(first.rfind("HTTP/1.1 401", 0), 0u) << first.substr(0, 200);
    size_t w = first.find("WWW-Authenticate: ");
    ASSERT_NE(w, std::string::npos);
    // 18 is the length of "WWW-Authenticate: ". With the header found at 40 and its line end at
    // 100, the challenge is the 42 characters from 58 on.
    std::string challenge = first.substr(w + 18, first.find("\r\n", w) - w - 18);
    // Method and path are hashed into the answer, so they must be the same as those in the request
    // line that post() writes.
    std::string answer = http_digest_answer(challenge, kUser, kPassword, "POST", "/onvif/device_service");
    ASSERT_FALSE(answer.empty());
    std::string ok = post(answer);
    EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok.substr(0, 300);
    EXPECT_NE(ok.find("Qorv Lab"), std::string::npos);
    // Answers the same challenge with another password; the 401 must come back instead of the
    // device data.
    std::string bad = post(http_digest_answer(challenge, kUser, "wrong", "POST", "/onvif/device_service"));
    EXPECT_EQ(bad.rfind("HTTP/1.1 401", 0), 0u);
    soap_destroy(a);
}

TEST_F(OnvifFakeCamera, ClockReadAndSetInUtc)
{
    int64_t t = getServerTime(&target);
    // Five seconds leave room for whole-second clock values and for the time the exchange itself
    // takes.
    EXPECT_LE(std::llabs(t - static_cast<int64_t>(time(nullptr))), 5) << t;

    // Set the device 100 s ahead (inside its token time window, so it
    // still takes our tokens), read it back, and set it right again.
    auto set_utc = [&](time_t when) {
        struct tm g;
        gmtime_r(&when, &g);
        // struct tm counts years from 1900 and months from 0, so 5 March 2024 is held as 124, 2, 5
        // and becomes 2024, 3, 5.
        tt__Date d{g.tm_year + 1900, g.tm_mon + 1, g.tm_mday};
        tt__Time tm{g.tm_hour, g.tm_min, g.tm_sec};
        tt__DateTime dt{&tm, &d};
        tt__TimeZone tz{const_cast<char *>("CST-8")};
        // By position: type 0 (Manual), no daylight saving, zone, UTC time. With type 1 the device
        // would take its time from NTP.
        _tds__SetSystemDateAndTime req{0, 0, &tz, &dt};
        _tds__SetSystemDateAndTimeResponse resp{};
        rearm();
        return zksoap_call___tds__SetSystemDateAndTime(s, target.service_url, nullptr, &req, &resp);
    };
    time_t ahead = time(nullptr) + 100;
    ASSERT_EQ(set_utc(ahead), 0) << s->error_text;
    struct tm g;
    gmtime_r(&ahead, &g);
    char want[64];
    // The expected text is made from the same instant that was sent, so it holds whenever the test
    // runs; strftime copies the words without a percent sign as they are.
    strftime(want, sizeof want, "type=Manual tz=CST-8 utc=%Y-%m-%dT%H:%M:%S", &g);
    std::string l = line("SetSystemDateAndTime");
    EXPECT_NE(l.find(want), std::string::npos) << l;
    // The UTC reading follows; the device's own zone plays no part in it.
    EXPECT_LE(std::llabs(getServerTime(&target) - static_cast<int64_t>(ahead)), 5);
    // The camera is shared by the suite, so its clock has to be put right before other cases have
    // their tokens checked against it.
    ASSERT_EQ(set_utc(time(nullptr)), 0);
    EXPECT_LE(std::llabs(getServerTime(&target) - static_cast<int64_t>(time(nullptr))), 5);
}

// A device that reports only its local time is read in its own zone (CST-8
// here: local is UTC + 8 h), not in an assumed one.
TEST_F(OnvifFakeCamera, LocalTimeOnlyDeviceReadInItsOwnZone)
{
    // A camera of its own, because the shared one reports UTC. It ends with this scope.
    FakeOnvifOptions o;
    o.user = kUser;
    o.password = kPassword;
    o.local_time_only = true;
    FakeOnvifCamera local(o);
    ASSERT_TRUE(local.ready()) << local.error();
    ovfTargetInfo_s t = target;
    snprintf(t.service_url, sizeof t.service_url, "%s", local.device_url().c_str());
    // In a POSIX zone text the sign is reversed: CST-8 lies eight hours ahead of UTC. A local
    // reading of 20:00 must come out as 12:00 UTC; reading the sign the other way would miss by 16
    // hours, far beyond the 5 seconds allowed.
    EXPECT_LE(std::llabs(getServerTime(&t) - static_cast<int64_t>(time(nullptr))), 5);
}

// One process serving several cameras, each on its own port with its own
// state (the load benchmarks run many so).
TEST_F(OnvifFakeCamera, SeveralCamerasInOneProcess)
{
    FakeOnvifOptions o;
    o.user = kUser;
    o.password = kPassword;
    o.cameras = 3;
    FakeOnvifCamera many(o);
    ASSERT_TRUE(many.ready()) << many.error();
    // Checked first, so that the loop cannot pass by running over too few ports.
    ASSERT_EQ(many.ports().size(), 3u);
    for (int port : many.ports()) {
        // The copy keeps the credentials and changes only the address, so the one user is valid on
        // each of the cameras.
        ovfTargetInfo_s t = target;
        snprintf(t.service_url, sizeof t.service_url, "http://127.0.0.1:%d/onvif/device_service", port);
        _tds__GetCapabilities req{};
        _tds__GetCapabilitiesResponse resp{};
        soap *c = ONVIF_ENTER_SOAP(&t);
        ASSERT_EQ(zksoap_call___tds__GetCapabilities(c, t.service_url, nullptr, &req, &resp), 0) << c->error_text;
        // Each camera names its own services.
        EXPECT_NE(std::string(resp.Capabilities->Media->XAddr).find(":" + std::to_string(port) + "/"), std::string::npos);
        // The reply's strings belong to this context, so it is left only after they have been
        // compared.
        ONVIF_LEAVE_SOAP(&t, c);
    }
}

TEST_F(OnvifFakeCamera, NetworkSettings)
{
    _tds__GetNetworkInterfaces gi{};
    _tds__GetNetworkInterfacesResponse gr{};
    ASSERT_EQ(zksoap_call___tds__GetNetworkInterfaces(s, target.service_url, nullptr, &gi, &gr), 0);
    // The count is asserted before index 0 is used; the array may be null when the device lists
    // nothing.
    ASSERT_EQ(gr.__sizeNetworkInterfaces, 1);
    EXPECT_STREQ(gr.NetworkInterfaces[0].token, "eth0");
    ASSERT_NE(gr.NetworkInterfaces[0].IPv4, nullptr);
    ASSERT_EQ(gr.NetworkInterfaces[0].IPv4->Config->__sizeManual, 1);
    EXPECT_EQ(*gr.NetworkInterfaces[0].Info->MTU, 1500);

    rearm();
    // The prefix length is 0 on purpose: the camera must then find no prefix in the request, shown
    // below as prefix=None, rather than a prefix of zero.
    tt__PrefixedIPv4Address manual{const_cast<char *>("10.0.0.77"), 0};
    int dhcp = 0, mtu = 1400;
    // Enabled is null and stays out of the request, while DHCP points at 0 and is sent as false.
    // Address and DHCP mode travel in the same request.
    tt__IPv4NetworkInterfaceSetConfiguration v4{nullptr, 1, &manual, &dhcp};
    tt__NetworkInterfaceSetConfiguration ni{nullptr, nullptr, &mtu, &v4};
    _tds__SetNetworkInterfaces si{const_cast<char *>("eth0"), &ni};
    _tds__SetNetworkInterfacesResponse sr{};
    ASSERT_EQ(zksoap_call___tds__SetNetworkInterfaces(s, target.service_url, nullptr, &si, &sr), 0) << s->error_text;
    std::string l = line("SetNetworkInterfaces");
    EXPECT_NE(l.find("address=10.0.0.77 prefix=None dhcp=false"), std::string::npos) << l;

    // DNS: going to DHCP keeps the manual servers on the device.
    rearm();
    // Only the DHCP flag is set, with no domains and no servers. The read that follows must still
    // show one manual server and one search domain, proving that empty lists in the request do not
    // wipe the stored ones.
    _tds__SetDNS dns{1, 0, nullptr, 0, nullptr};
    _tds__SetDNSResponse dr{};
    ASSERT_EQ(zksoap_call___tds__SetDNS(s, target.service_url, nullptr, &dns, &dr), 0);
    rearm();
    _tds__GetDNS gd{};
    _tds__GetDNSResponse gdr{};
    ASSERT_EQ(zksoap_call___tds__GetDNS(s, target.service_url, nullptr, &gd, &gdr), 0);
    ASSERT_NE(gdr.DNSInformation, nullptr);
    EXPECT_EQ(gdr.DNSInformation->FromDHCP, 1);
    ASSERT_EQ(gdr.DNSInformation->__sizeDNSManual, 1);
    EXPECT_STREQ(gdr.DNSInformation->DNSManual[0].IPv4Address, "10.0.0.53");
    EXPECT_EQ(gdr.DNSInformation->__sizeSearchDomain, 1);

    rearm();
    // Type 2 selects the DNS name, so both address members stay null.
    tt__NetworkHost ntp{2, nullptr, nullptr, const_cast<char *>("pool.ntp.org")};
    _tds__SetNTP sn{0, 1, &ntp};
    _tds__SetNTPResponse snr{};
    ASSERT_EQ(zksoap_call___tds__SetNTP(s, target.service_url, nullptr, &sn, &snr), 0);
    EXPECT_NE(line("SetNTP").find("type=DNS server=pool.ntp.org"), std::string::npos);
    rearm();
    _tds__GetNTP gn{};
    _tds__GetNTPResponse gnr{};
    ASSERT_EQ(zksoap_call___tds__GetNTP(s, target.service_url, nullptr, &gn, &gnr), 0);
    ASSERT_EQ(gnr.NTPInformation->__sizeNTPManual, 1);
    // The type comes back as the same number that was sent, so a record that was read can be used
    // in a later request.
    EXPECT_EQ(gnr.NTPInformation->NTPManual[0].Type, 2);

    rearm();
    _tds__GetNetworkDefaultGateway gg{};
    _tds__GetNetworkDefaultGatewayResponse ggr{};
    ASSERT_EQ(zksoap_call___tds__GetNetworkDefaultGateway(s, target.service_url, nullptr, &gg, &ggr), 0);
    ASSERT_EQ(ggr.NetworkGateway->__sizeIPv4Address, 1);
    EXPECT_STREQ(ggr.NetworkGateway->IPv4Address[0], "10.0.0.1");

    rearm();
    _tds__GetHostname gh{};
    _tds__GetHostnameResponse ghr{};
    ASSERT_EQ(zksoap_call___tds__GetHostname(s, target.service_url, nullptr, &gh, &ghr), 0);
    EXPECT_STREQ(ghr.HostnameInformation->Name, "fakecam");
}

TEST_F(OnvifFakeCamera, ScopesKeepWhatIsNotChanged)
{
    _tds__GetScopes gs{};
    _tds__GetScopesResponse gr{};
    ASSERT_EQ(zksoap_call___tds__GetScopes(s, target.service_url, nullptr, &gs, &gr), 0);
    ASSERT_GE(gr.__sizeScopes, 3);
    // Change the name, keep the other configurable scopes as they were.
    std::vector<std::string> keep;
    for (int i = 0; i < gr.__sizeScopes; ++i)
        if (gr.Scopes[i].ScopeDef == 1 && !strstr(gr.Scopes[i].ScopeItem, "/name/")) keep.push_back(gr.Scopes[i].ScopeItem);
    // The space becomes %20 and the slash %2F. A bare slash would split the name into two path
    // segments.
    keep.push_back("onvif://www.onvif.org/name/" + ovf_scope_escape("Gate 2/East"));
    // The pointers are taken only after the last push_back. Growing the vector moves its strings,
    // and the text of a short string lies inside the string object, so earlier pointers would
    // dangle.
    std::vector<char *> ptrs;
    for (std::string &k : keep) ptrs.push_back(k.data());
    rearm();
    _tds__SetScopes ss{static_cast<int>(ptrs.size()), ptrs.data()};
    _tds__SetScopesResponse sr{};
    ASSERT_EQ(zksoap_call___tds__SetScopes(s, target.service_url, nullptr, &ss, &sr), 0);
    std::string l = line("SetScopes");
    EXPECT_NE(l.find("onvif://www.onvif.org/location/Lab"), std::string::npos) << l;
    EXPECT_NE(l.find("name/Gate%202%2FEast"), std::string::npos) << l;
}

TEST_F(OnvifFakeCamera, ProfilesStreamUrisAndSnapshotWithDigest)
{
    _trt__GetProfiles gp{};
    _trt__GetProfilesResponse gr{};
    ASSERT_EQ(zksoap_call___trt__GetProfiles(s, url("media_service").c_str(), nullptr, &gp, &gr), 0);
    // Two channels with two profiles each. Index 2 is therefore the first profile of the second
    // channel, prof_1_0.
    ASSERT_EQ(gr.__sizeProfiles, 4);
    EXPECT_STREQ(gr.Profiles[2].token, "prof_1_0");
    ASSERT_NE(gr.Profiles[2].VideoEncoderConfiguration, nullptr);
    EXPECT_EQ(gr.Profiles[2].VideoEncoderConfiguration->Resolution->Width, 1920);
    EXPECT_STREQ(gr.Profiles[3].VideoSourceConfiguration->SourceToken, "vs_1");
    EXPECT_STREQ(gr.Profiles[0].VideoAnalyticsConfiguration->token, "va_0");

    rearm();
    // The camera reads protocol 1 as TCP and stream type 0 as RTP-Unicast, as the line checked
    // below shows.
    tt__Transport tr{1};
    tt__StreamSetup ss{0, &tr};
    _trt__GetStreamUri su{&ss, const_cast<char *>("prof_1_0")};
    _trt__GetStreamUriResponse sr{};
    ASSERT_EQ(zksoap_call___trt__GetStreamUri(s, url("media_service").c_str(), nullptr, &su, &sr), 0);
    ASSERT_NE(sr.MediaUri, nullptr);
    EXPECT_EQ(sr.MediaUri->Timeout, 60);
    EXPECT_NE(line("GetStreamUri").find("profile=prof_1_0 stream=RTP-Unicast protocol=TCP"), std::string::npos);
    // The URI is GStreamer's: it describes the stream.
    std::string uri = sr.MediaUri->Uri;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(rtsp->port()));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // The request is written by hand over a plain socket, so this check does not depend on an RTSP
    // client of the library.
    std::string describe = "DESCRIBE " + uri + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n";
    ASSERT_EQ(send(fd, describe.data(), describe.size(), 0), static_cast<ssize_t>(describe.size()));
    char buf[4096];
    std::string answer;
    // TCP may deliver the reply in pieces, so the text is collected until the video line turns up.
    // The loop also ends when the server closes the connection or recv fails; the checks below
    // then report what is lacking.
    while (answer.find("m=video") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    EXPECT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("m=video"), std::string::npos);

    rearm();
    _trt__GetSnapshotUri snu{const_cast<char *>("prof_0_0")};
    _trt__GetSnapshotUriResponse snr{};
    ASSERT_EQ(zksoap_call___trt__GetSnapshotUri(s, url("media_service").c_str(), nullptr, &snu, &snr), 0);
    ASSERT_NE(snr.MediaUri, nullptr);
    std::string snap_uri = snr.MediaUri->Uri;
    rearm();
    std::string picture;
    // The host argument names the one host that may receive the credentials; here it equals the
    // host in the URI.
    ASSERT_EQ(ovf_get_snapshot(s, snap_uri.c_str(), "127.0.0.1", kUser, kPassword.c_str(), picture), 0)
        << s->error_text;
    ASSERT_GE(picture.size(), 4u);
    // FF D8 are the first two bytes of a JPEG file, so a picture came back and not an error page.
    EXPECT_EQ(static_cast<unsigned char>(picture[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(picture[1]), 0xD8);
    // Both lines must be there: the first request goes out without credentials, and only the
    // camera's challenge brings out the digest answer.
    EXPECT_NE(cam->output().find("GetSnapshot auth=none", from), std::string::npos);
    EXPECT_NE(cam->output().find("GetSnapshot auth=digest", from), std::string::npos);
    // Wrong password: the second challenge is a refusal.
    rearm();
    EXPECT_EQ(ovf_get_snapshot(s, snap_uri.c_str(), "127.0.0.1", kUser, "wrong", picture), NVCERR_WRONG_PASSWD);
    // The string still held the JPEG of the call before, so this proves that a refusal clears it
    // and that no old picture passes for a new one.
    EXPECT_TRUE(picture.empty());
    // A snapshot URI on another host never gets the credentials.
    size_t before = cam->mark();
    std::string elsewhere = snap_uri;
    // Replaces the 9 characters of the address and keeps port and path, so the host is the only
    // difference from the URI that worked.
    elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "127.0.0.2");
    rearm();
    EXPECT_EQ(ovf_get_snapshot(s, elsewhere.c_str(), "127.0.0.1", kUser, kPassword.c_str(), picture), -1);
    EXPECT_EQ(cam->output().find("GetSnapshot", before), std::string::npos);
}

TEST_F(OnvifFakeCamera, EncoderSettingsAndVideoSources)
{
    _trt__GetVideoEncoderConfiguration g{const_cast<char *>("enc_1_1")};
    _trt__GetVideoEncoderConfigurationResponse gr{};
    ASSERT_EQ(zksoap_call___trt__GetVideoEncoderConfiguration(s, url("media_service").c_str(), nullptr, &g, &gr), 0);
    ASSERT_NE(gr.Configuration, nullptr);
    // A shallow copy: the nested pointers still refer to the reply's memory on the context. Only
    // the two members replaced below point at locals; the rest is sent back as the device gave it,
    // so those settings survive the write.
    tt__VideoEncoderConfiguration c = *gr.Configuration;
    EXPECT_EQ(c.Resolution->Width, 640);
    EXPECT_EQ(c.H264->H264Profile, 1);
    tt__VideoResolution res{1280, 720};
    tt__VideoRateControl rc{15, 1, 1024};
    c.Resolution = &res;
    c.RateControl = &rc;
    rearm();
    // The second member is the persist flag, which the camera reads back as persist=true.
    _trt__SetVideoEncoderConfiguration set{&c, 1};
    _trt__Empty e{};
    ASSERT_EQ(zksoap_call___trt__SetVideoEncoderConfiguration(s, url("media_service").c_str(), nullptr, &set, &e), 0)
        << s->error_text;
    std::string l = line("SetVideoEncoderConfiguration");
    EXPECT_NE(l.find("token=enc_1_1 width=1280 height=720 fps=15 bitrate=1024"), std::string::npos) << l;
    EXPECT_NE(l.find("persist=true"), std::string::npos) << l;

    rearm();
    _trt__GetVideoEncoderConfigurationOptions o{const_cast<char *>("enc_0_0"), nullptr};
    _trt__GetVideoEncoderConfigurationOptionsResponse orr{};
    ASSERT_EQ(
        zksoap_call___trt__GetVideoEncoderConfigurationOptions(s, url("media_service").c_str(), nullptr, &o, &orr), 0);
    ASSERT_NE(orr.Options->H264, nullptr);
    // The options list what the encoder accepts, as arrays and ranges, whereas the configuration
    // above holds the values in force.
    EXPECT_EQ(orr.Options->H264->__sizeResolutionsAvailable, 2);
    EXPECT_EQ(orr.Options->H264->FrameRateRange->Max, 30);

    rearm();
    _trt__GetVideoSources vs{};
    _trt__GetVideoSourcesResponse vr{};
    ASSERT_EQ(zksoap_call___trt__GetVideoSources(s, url("media_service").c_str(), nullptr, &vs, &vr), 0);
    EXPECT_EQ(vr.__sizeVideoSources, 2);

    rearm();
    _trt__GetAudioEncoderConfiguration ga{const_cast<char *>("aenc_0")};
    _trt__GetAudioEncoderConfigurationResponse gar{};
    ASSERT_EQ(zksoap_call___trt__GetAudioEncoderConfiguration(s, url("media_service").c_str(), nullptr, &ga, &gar), 0);
    // ONVIF gives this sample rate in kHz, so 8 means 8000 samples per second.
    EXPECT_EQ(gar.Configuration->SampleRate, 8);
}

TEST_F(OnvifFakeCamera, OsdReadWriteCreateDelete)
{
    _trt__GetOSDs g{const_cast<char *>("vsc_1")};
    _trt__GetOSDsResponse gr{};
    ASSERT_EQ(zksoap_call___trt__GetOSDs(s, url("media_service").c_str(), nullptr, &g, &gr), 0);
    // Each channel has two elements, the time at index 0 and the name text at index 1.
    ASSERT_EQ(gr.__sizeOSDs, 2);
    EXPECT_STREQ(gr.OSDs[1].TextString->PlainText, "Cam2");
    EXPECT_STREQ(gr.OSDs[1].Position->Type, "LowerRight");

    // The copy keeps the token of the existing element, which is how SetOSD knows what to
    // overwrite. The nested records are replaced by locals, so the reply itself stays as it was
    // read.
    tt__OSDConfiguration o = gr.OSDs[1];
    tt__OSDReference ref{const_cast<char *>("vsc_1")};
    tt__OSDPosConfiguration pos{const_cast<char *>("UpperRight"), nullptr};
    tt__OSDTextConfiguration txt{};
    txt.Type = const_cast<char *>("Plain");
    // The angle brackets and the ampersand are markup in XML. They have to be escaped in the
    // request for the camera to read back exactly this text.
    txt.PlainText = const_cast<char *>("Gate <2> & yard");
    o.VideoSourceConfigurationToken = &ref;
    o.Position = &pos;
    o.TextString = &txt;
    rearm();
    _trt__SetOSD set{&o};
    _trt__Empty e{};
    ASSERT_EQ(zksoap_call___trt__SetOSD(s, url("media_service").c_str(), nullptr, &set, &e), 0) << s->error_text;
    EXPECT_NE(line("SetOSD").find("token=osd_1_n pos=UpperRight text=Gate <2> & yard"), std::string::npos);

    // Has no token, as the device assigns one on creation. The position record is left empty,
    // which the camera reads as Custom.
    tt__OSDConfiguration n{};
    tt__OSDPosConfiguration npos{};
    tt__OSDTextConfiguration ntxt{};
    ntxt.Type = const_cast<char *>("DateAndTime");
    n.VideoSourceConfigurationToken = &ref;
    n.Position = &npos;
    n.TextString = &ntxt;
    rearm();
    _trt__CreateOSD cr{&n};
    ASSERT_EQ(zksoap_call___trt__CreateOSD(s, url("media_service").c_str(), nullptr, &cr, &e), 0);
    std::string l = line("CreateOSD");
    EXPECT_NE(l.find("type=DateAndTime pos=Custom"), std::string::npos) << l;
    // Skips the 6 characters of "token=" and cuts at the next space, so "token=abc pos=Custom"
    // yields "abc". The new token is needed to delete the element, which also leaves the shared
    // camera with the elements it had.
    std::string tok = l.substr(l.find("token=") + 6);
    tok = tok.substr(0, tok.find(' '));
    rearm();
    _trt__DeleteOSD del{tok.data()};
    ASSERT_EQ(zksoap_call___trt__DeleteOSD(s, url("media_service").c_str(), nullptr, &del, &e), 0);
    EXPECT_NE(line("DeleteOSD").find("token=" + tok), std::string::npos);
}

TEST_F(OnvifFakeCamera, OsdOneByOneAndAudioOptions)
{
    _trt__GetOSD g{const_cast<char *>("osd_1_t")};
    _trt__GetOSDResponse gr{};
    ASSERT_EQ(zksoap_call___trt__GetOSD(s, url("media_service").c_str(), nullptr, &g, &gr), 0) << s->error_text;
    ASSERT_NE(gr.OSD, nullptr);
    // GetOSD reads the coordinates whatever the position type says.
    ASSERT_NE(gr.OSD->Position->Pos, nullptr);
    // The coordinates are pointers, so one that is absent differs from one at 0; here the value
    // must be present.
    EXPECT_FLOAT_EQ(*gr.OSD->Position->Pos->x, -0.9f);
    EXPECT_STREQ(gr.OSD->TextString->DateFormat, "yyyy-MM-dd");

    rearm();
    _trt__GetOSDOptions oo{};
    _trt__Empty e{};
    // Only the success of the exchange is checked; the record handed in for the answer has no
    // options to look at.
    ASSERT_EQ(zksoap_call___trt__GetOSDOptions(s, url("media_service").c_str(), nullptr, &oo, &e), 0);

    rearm();
    _trt__GetAudioEncoderConfigurationOptions ao{const_cast<char *>("aenc_0"), nullptr};
    _trt__GetAudioEncoderConfigurationOptionsResponse aor{};
    ASSERT_EQ(zksoap_call___trt__GetAudioEncoderConfigurationOptions(s, url("media_service").c_str(), nullptr, &ao,
                                                                     &aor),
              0);
    ASSERT_NE(aor.Options, nullptr);
    // Asserted before the indexing below, since both entries are read.
    ASSERT_EQ(aor.Options->__sizeOptions, 2);
    EXPECT_EQ(aor.Options->Options[0].SampleRateList->__sizeItems, 2);
    EXPECT_EQ(aor.Options->Options[1].Encoding, 2);
    // No bit-rate list: no sample-rate list read either.
    EXPECT_EQ(aor.Options->Options[1].SampleRateList, nullptr);
}

TEST_F(OnvifFakeCamera, Media2ProfilesEncodersAndOsd)
{
    _ns1__GetProfiles gp{};
    _ns1__GetProfilesResponse gr{};
    ASSERT_EQ(zksoap_call___ns1__GetProfiles(s, url("media_service2").c_str(), nullptr, &gp, &gr), 0)
        << s->error_text;
    // The same four profiles as through the older media service, so both services describe one
    // camera.
    ASSERT_EQ(gr.__sizeProfiles, 4);
    ASSERT_NE(gr.Profiles[1].Configurations, nullptr);
    ASSERT_NE(gr.Profiles[1].Configurations->VideoEncoder, nullptr);
    // A text in this service's record, so it is compared as a string and not as a number.
    EXPECT_STREQ(gr.Profiles[1].Configurations->VideoEncoder->Encoding, "H264");
    EXPECT_EQ(*gr.Profiles[1].Configurations->VideoEncoder->GovLength, 50);
    EXPECT_NE(line("GetProfiles").find("type=All"), std::string::npos);

    rearm();
    _ns1__GetStreamUri su{nullptr, const_cast<char *>("prof_1_1")};
    _ns1__GetStreamUriResponse sr{};
    ASSERT_EQ(zksoap_call___ns1__GetStreamUri(s, url("media_service2").c_str(), nullptr, &su, &sr), 0);
    EXPECT_EQ(std::string(sr.Uri).rfind("rtsp://127.0.0.1:", 0), 0u);

    rearm();
    // Naming a configuration token narrows the answer to that one encoder. The same record is used
    // again for the options request below.
    ns1__GetConfiguration gc{const_cast<char *>("enc_0_1"), nullptr};
    _ns1__GetVideoEncoderConfigurationsResponse gcr{};
    ASSERT_EQ(zksoap_call___ns1__GetVideoEncoderConfigurations(s, url("media_service2").c_str(), nullptr, &gc, &gcr),
              0);
    ASSERT_EQ(gcr.__sizeConfigurations, 1);
    tt__VideoEncoder2Configuration c = gcr.Configurations[0];
    // A frame rate of 12.9 arrives as fps=12: the fraction is cut, not rounded to 13. The copy
    // made above keeps the resolution, which the camera reads back as 640 by 360.
    tt__VideoRateControl2 rc{12.9f, 300, nullptr};
    c.RateControl = &rc;
    rearm();
    _ns1__SetVideoEncoderConfiguration set{&c};
    int out = 0;
    ASSERT_EQ(zksoap_call___ns1__SetVideoEncoderConfiguration(s, url("media_service2").c_str(), nullptr, &set, &out), 0);
    EXPECT_NE(line("SetVideoEncoderConfiguration").find("token=enc_0_1 width=640 height=360 fps=12 bitrate=300"),
              std::string::npos);

    rearm();
    _ns1__GetVideoEncoderConfigurationOptionsResponse orr{};
    ASSERT_EQ(zksoap_call___ns1__GetVideoEncoderConfigurationOptions(s, url("media_service2").c_str(), nullptr, &gc,
                                                                     &orr),
              0);
    ASSERT_EQ(orr.__sizeOptions, 1);
    EXPECT_STREQ(orr.Options[0].GovLengthRange, "1 100");
    EXPECT_EQ(*orr.Options[0].ConstantBitRateSupported, 1);

    rearm();
    _ns1__GetOSDs go{};
    _ns1__GetOSDsResponse gor{};
    ASSERT_EQ(zksoap_call___ns1__GetOSDs(s, url("media_service2").c_str(), nullptr, &go, &gor), 0);
    // No configuration token was given, so the elements of both channels are counted: two channels
    // with two each.
    EXPECT_EQ(gor.__sizeOSDs, 4);
}

TEST_F(OnvifFakeCamera, PtzMovesPresetsAndTours)
{
    const std::string ptz = url("ptz_service");
    tt__Vector2D pt{0.5f, -0.25f, nullptr};
    tt__PTZSpeed vel{&pt, nullptr};
    // Given as a number of seconds and written as an ISO 8601 duration, so 10 becomes PT10S.
    int64_t timeout = 10;
    _tptz__ContinuousMove cm{const_cast<char *>("prof_1_0"), &vel, &timeout};
    _tptz__Empty e{};
    ASSERT_EQ(zksoap_call___tptz__ContinuousMove(s, ptz.c_str(), nullptr, &cm, &e), 0) << s->error_text;
    // The profile token decides the channel: prof_1_0 moves ch=1. The zoom vector was null and
    // must be missing from the request, not sent as speed 0.
    EXPECT_NE(line("ContinuousMove").find("ch=1 x=0.500000 y=-0.250000 zoom=None timeout=PT10S"), std::string::npos);

    rearm();
    // One flag serves both pointers, so that pan/tilt and zoom are stopped together.
    int yes = 1;
    _tptz__Stop st{const_cast<char *>("prof_1_0"), &yes, &yes};
    ASSERT_EQ(zksoap_call___tptz__Stop(s, ptz.c_str(), nullptr, &st, &e), 0);

    rearm();
    tt__Vector2D apt{0.1f, 0.2f, nullptr};
    tt__Vector1D az{0.3f, nullptr};
    tt__PTZVector apos{&apt, &az};
    // The speed is null and the position complete. GetStatus on the same profile must then return
    // these values, so the status read has to come after this move.
    _tptz__AbsoluteMove am{const_cast<char *>("prof_0_0"), &apos, nullptr};
    ASSERT_EQ(zksoap_call___tptz__AbsoluteMove(s, ptz.c_str(), nullptr, &am, &e), 0);
    rearm();
    _tptz__GetStatus gs{const_cast<char *>("prof_0_0")};
    _tptz__GetStatusResponse gsr{};
    ASSERT_EQ(zksoap_call___tptz__GetStatus(s, ptz.c_str(), nullptr, &gs, &gsr), 0);
    ASSERT_NE(gsr.PTZStatus->Position->Zoom, nullptr);
    EXPECT_FLOAT_EQ(gsr.PTZStatus->Position->PanTilt->y, 0.2f);
    EXPECT_FLOAT_EQ(gsr.PTZStatus->Position->Zoom->x, 0.3f);

    // Presets: the device's tokens are used to go to and remove them.
    rearm();
    _tptz__SetPreset sp{const_cast<char *>("prof_0_0"), const_cast<char *>("Door"), nullptr};
    _tptz__SetPresetResponse spr{};
    ASSERT_EQ(zksoap_call___tptz__SetPreset(s, ptz.c_str(), nullptr, &sp, &spr), 0);
    ASSERT_NE(spr.PresetToken, nullptr);
    // An own copy, because the later records take a pointer to non-const text and the token is
    // used up to the end of the case.
    std::string token = spr.PresetToken;
    rearm();
    _tptz__GetPresets gp{const_cast<char *>("prof_0_0")};
    _tptz__GetPresetsResponse gpr{};
    ASSERT_EQ(zksoap_call___tptz__GetPresets(s, ptz.c_str(), nullptr, &gp, &gpr), 0);
    ASSERT_GE(gpr.__sizePreset, 1);
    // The new preset must stand last in the list under the token that SetPreset returned.
    EXPECT_EQ(std::string(gpr.Preset[gpr.__sizePreset - 1].token), token);
    rearm();
    tt__Vector2D speed{0.2f, 0.7f, nullptr};
    tt__PTZSpeed sps{&speed, nullptr};
    _tptz__GotoPreset go{const_cast<char *>("prof_0_0"), token.data(), &sps};
    ASSERT_EQ(zksoap_call___tptz__GotoPreset(s, ptz.c_str(), nullptr, &go, &e), 0);
    EXPECT_NE(line("GotoPreset").find("token=" + token + " x=0.200000 y=0.700000"), std::string::npos);

    // A tour over the preset.
    rearm();
    _tptz__CreatePresetTour ct{const_cast<char *>("prof_0_0")};
    _tptz__CreatePresetTourResponse ctr{};
    ASSERT_EQ(zksoap_call___tptz__CreatePresetTour(s, ptz.c_str(), nullptr, &ct, &ctr), 0);
    std::string tour = ctr.PresetTourToken;
    // The tour refers to the preset by its token, so the preset has to exist before the tour and
    // outlast it.
    tt__PTZPresetTourPresetDetail det{1, token.data()};
    int64_t stay = 15;
    tt__PTZPresetTourSpot spot{&det, 0, &stay};
    // Carries the token from CreatePresetTour, so this fills in the tour just created instead of
    // adding another.
    tt__PresetTour pt_rec{nullptr, nullptr, 1, &spot, tour.data()};
    rearm();
    _tptz__ModifyPresetTour mt{const_cast<char *>("prof_0_0"), &pt_rec};
    ASSERT_EQ(zksoap_call___tptz__ModifyPresetTour(s, ptz.c_str(), nullptr, &mt, &e), 0) << s->error_text;
    rearm();
    _tptz__OperatePresetTour ot{const_cast<char *>("prof_0_0"), tour.data(), 0};
    ASSERT_EQ(zksoap_call___tptz__OperatePresetTour(s, ptz.c_str(), nullptr, &ot, &e), 0);
    rearm();
    _tptz__GetPresetTours gt{const_cast<char *>("prof_0_0")};
    _tptz__GetPresetToursResponse gtr{};
    ASSERT_EQ(zksoap_call___tptz__GetPresetTours(s, ptz.c_str(), nullptr, &gt, &gtr), 0);
    ASSERT_EQ(gtr.__sizePresetTour, 1);
    // State 1 is the result of the operation 0 sent just before; reading the tours earlier would
    // not show it running.
    EXPECT_EQ(gtr.PresetTour[0].Status->State, 1);
    ASSERT_EQ(gtr.PresetTour[0].__sizeTourSpot, 1);
    EXPECT_EQ(gtr.PresetTour[0].TourSpot[0].StayTime, 15);
    rearm();
    // The tour goes before the preset that its spot refers to. Removing both also leaves the
    // shared camera as this case found it.
    _tptz__RemovePresetTour rt{const_cast<char *>("prof_0_0"), tour.data()};
    ASSERT_EQ(zksoap_call___tptz__RemovePresetTour(s, ptz.c_str(), nullptr, &rt, &e), 0);
    rearm();
    _tptz__RemovePreset rp{const_cast<char *>("prof_0_0"), token.data()};
    ASSERT_EQ(zksoap_call___tptz__RemovePreset(s, ptz.c_str(), nullptr, &rp, &e), 0);

    rearm();
    _tptz__GetNodes gn{};
    _tptz__GetNodesResponse gnr{};
    ASSERT_EQ(zksoap_call___tptz__GetNodes(s, ptz.c_str(), nullptr, &gn, &gnr), 0);
    ASSERT_EQ(gnr.__sizePTZNode, 1);
    EXPECT_EQ(gnr.PTZNode[0].__sizeAuxiliaryCommands, 2);
    EXPECT_EQ(gnr.PTZNode[0].SupportedPTZSpaces->__sizeContinuousPanTiltVelocitySpace, 1);
    // The range of a continuous move is a velocity with a sign, so its lower end is -1 and not 0.
    EXPECT_FLOAT_EQ(gnr.PTZNode[0].SupportedPTZSpaces->ContinuousPanTiltVelocitySpace[0].XRange->Min, -1.0f);
}

TEST_F(OnvifFakeCamera, ImagingSettingsOptionsAndFocus)
{
    const std::string img = url("imaging_service");
    _timg__GetImagingSettings g{const_cast<char *>("vs_1")};
    _timg__GetImagingSettingsResponse gr{};
    ASSERT_EQ(zksoap_call___timg__GetImagingSettings(s, img.c_str(), nullptr, &g, &gr), 0);
    ASSERT_NE(gr.ImagingSettings, nullptr);
    EXPECT_EQ(*gr.ImagingSettings->IrCutFilter, 2);
    ASSERT_NE(gr.ImagingSettings->Exposure->Window, nullptr);
    EXPECT_FLOAT_EQ(*gr.ImagingSettings->Exposure->Window->bottom, 0.5f);
    // The camera gives only some edges of the window. An absent edge stays null and must not be
    // read as 0, which would be a valid coordinate.
    EXPECT_EQ(gr.ImagingSettings->Exposure->Window->left, nullptr);

    rearm();
    tt__ImagingSettings20 is{};
    // Both values have fractions to show what happens to them: 63.9 arrives as 63 and 49.2 as 49.
    // Rounding would have given 64 for the first.
    float b = 63.9f, c = 49.2f;
    is.Brightness = &b;
    is.Contrast = &c;
    // The last member, 2, leaves the persist element out of the request, so the camera sees
    // persist=None and neither true nor false.
    _timg__SetImagingSettings set{const_cast<char *>("vs_1"), &is, 2};
    _timg__Empty e{};
    ASSERT_EQ(zksoap_call___timg__SetImagingSettings(s, img.c_str(), nullptr, &set, &e), 0);
    std::string l = line("SetImagingSettings");
    EXPECT_NE(l.find("brightness=63 contrast=49 persist=None"), std::string::npos) << l;

    rearm();
    _timg__GetOptions o{const_cast<char *>("vs_1")};
    _timg__GetOptionsResponse orr{};
    ASSERT_EQ(zksoap_call___timg__GetOptions(s, img.c_str(), nullptr, &o, &orr), 0);
    ASSERT_NE(orr.ImagingOptions, nullptr);
    EXPECT_EQ(orr.ImagingOptions->IrCutFilterModes.__size, 3);
    // The count is checked first, as index 2 is the third of three modes.
    EXPECT_EQ(orr.ImagingOptions->IrCutFilterModes.Mode[2], 2);
    EXPECT_EQ(orr.ImagingOptions->ExposureMode.__size, 2);
    EXPECT_FLOAT_EQ(orr.ImagingOptions->FarLimit->Min, 2.0f);

    rearm();
    tt__FocusMove::Cont cont{-0.5f};
    // Of the three kinds of focus movement only the pointer that is set goes into the request;
    // here that is the continuous one, with a negative speed.
    tt__FocusMove fm{nullptr, nullptr, &cont};
    _timg__Move mv{const_cast<char *>("vs_1"), &fm};
    ASSERT_EQ(zksoap_call___timg__Move(s, img.c_str(), nullptr, &mv, &e), 0);
    EXPECT_NE(line("Move").find("continuous=-0.500000"), std::string::npos);
}

TEST_F(OnvifFakeCamera, PullPointSubscriptionAndMotionAlarms)
{
    _tev__CreatePullPointSubscription c{};
    _tev__CreatePullPointSubscriptionResponse cr{};
    ASSERT_EQ(zksoap_call___tev__CreatePullPointSubscription(s, url("event_service").c_str(), nullptr, &c, &cr), 0)
        << s->error_text;
    ASSERT_NE(cr.SubscriptionReference, nullptr);
    // The subscription has an address of its own. Pulling, renewing and unsubscribing all go there
    // and not to the event service.
    std::string pull = cr.SubscriptionReference;
    EXPECT_NE(line("CreatePullPointSubscription").find("filter=tns1:RuleEngine/CellMotionDetector/Motion"),
              std::string::npos);

    rearm();
    // Waits up to 5 seconds for at most 10 messages. With a null client the pull runs on the
    // calling thread and the alarms are there on return.
    _tev__PullMessages pm{5, 10, nullptr, {}, ""};
    std::vector<AlarmInfo_t> alarms;
    ASSERT_EQ(ovf_pull_messages(s, pull.c_str(), &pm, alarms), 0) << s->error_text;
    ASSERT_EQ(alarms.size(), 2u);
    EXPECT_STREQ(alarms[0].name, "IsMotion");
    EXPECT_EQ(alarms[0].state, 1);
    EXPECT_EQ(alarms[1].state, 0);
    EXPECT_STREQ(alarms[0].property_operation, "Initialized");
    EXPECT_NE(line("PullMessages").find("timeout=PT5S limit=10"), std::string::npos);

    // The same pull through the asynchronous client: the answer arrives on
    // its thread.
    ASSERT_EQ(Brakmont::Kirnet::CAsyncHttpClient::initSessionManager(), 0);
    Brakmont::Kirnet::CAsyncHttpClient client;
    // Carries the answer from the client's thread to this one. set_value may be called only once
    // per promise, so the callback has to run once for this request.
    std::promise<std::string> answered;
    _tev__PullMessages apm{5, 10, &client,
                           [&](const std::shared_ptr<const Brakmont::Kirnet::httpRequestT> &,
                               Brakmont::Kirnet::HttpResponsePtr &r) { answered.set_value(soap_http_text(r)); },
                           "pull-1"};
    rearm();
    _tev__PullMessagesResponse apr{};
    // Here 0 says only that the request was handed over. The response record is not used; the
    // answer comes through the callback.
    ASSERT_EQ(zksoap_call___tev__PullMessages(s, pull.c_str(), nullptr, &apm, &apr), 0);
    std::future<std::string> f = answered.get_future();
    // The wait is bounded, so a lost callback fails the test instead of hanging it.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The raw text is parsed on a context of its own, which needs no target because nothing is
    // sent on it.
    soap *p = soap_create(nullptr);
    std::vector<AlarmInfo_t> async_alarms;
    EXPECT_EQ(hxml_get_HandlerPullMessages(p, f.get(), async_alarms), 0);
    soap_destroy(p);
    ASSERT_EQ(async_alarms.size(), 2u);
    EXPECT_STREQ(async_alarms[0].property_operation, "Changed");  // the third pull of the subscription

    rearm();
    // The term is a duration, 60 seconds counted from the renewal, and not a point in time.
    _wsnt__Renew rn{const_cast<char *>("PT60S")};
    _wsnt__RenewResponse rr{};
    ASSERT_EQ(zksoap_call___wsnt__Renew(s, pull.c_str(), nullptr, &rn, &rr), 0);
    rearm();
    _wsnt__Unsubscribe un{};
    _wsnt__UnsubscribeResponse ur{};
    ASSERT_EQ(zksoap_call___wsnt__Unsubscribe(s, pull.c_str(), nullptr, &un, &ur), 0);
    // The subscription is gone: a further pull is a fault.
    rearm();
    // Emptied before the call, so that the check below proves the refused pull added nothing.
    alarms.clear();
    EXPECT_EQ(ovf_pull_messages(s, pull.c_str(), &pm, alarms), NVCERR_OPERATION_REFUSED);
    EXPECT_TRUE(alarms.empty());

    rearm();
    _wsnt__Subscribe sb{const_cast<char *>("http://127.0.0.1:9/consumer"), nullptr, nullptr, nullptr};
    _wsnt__SubscribeResponse sbr{};
    ASSERT_EQ(zksoap_call___wsnt__Subscribe(s, url("event_service").c_str(), nullptr, &sb, &sbr), 0);
    EXPECT_NE(line("Subscribe").find("refparams=no"), std::string::npos);
}

TEST_F(OnvifFakeCamera, RecordingSearchSegmentsAndReplayUri)
{
    // Bound to one video source; the name given here must appear as source=vs_1 in the search the
    // camera receives.
    OvfNvcRecord rec(&target, url("search_service").c_str(), "vs_1");
    char token[128] = {0};
    int64_t start = 0, end = 0;
    // Returns the recording's token and its bounds in Unix seconds. The search below passes that
    // token back in, so this call comes first.
    ASSERT_EQ(rec.findRecordings(&start, &end, 0, token, sizeof token), 0);
    EXPECT_STREQ(token, "rec_0");
    EXPECT_EQ(start, 1700000000);
    EXPECT_EQ(end, 1700000000 + 86400);
    std::list<FileRecordingsInfo_t> segs;
    ASSERT_EQ(rec.findRecordingsEx(1700000000, 1700100000, 3, token, sizeof token, segs), 0);
    // 1700000000 is 2023-11-14T22:13:20Z. The end is 100000 s later, 1 day 3:46:40, which gives
    // 2023-11-16T02:00:00Z.
    EXPECT_NE(line("FindEvents").find("start=2023-11-14T22:13:20Z end=2023-11-16T02:00:00Z source=vs_1"),
              std::string::npos);
    // Two separate pieces: the first lasts 3600 s and the second starts 10800 s after the
    // beginning, so the two hours between them must not be bridged.
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs.front().start, 1700000000);
    EXPECT_EQ(segs.front().end, 1700003600);
    EXPECT_EQ(segs.back().start, 1700010800);
    int count = 0;
    int64_t from_t = 0, until_t = 0;
    ASSERT_EQ(rec.getRecordingSummary(count, from_t, until_t), 0);
    EXPECT_EQ(count, 2);

    // Without a stream setup the request still names one: the camera reads RTP-Unicast over UDP.
    _trp__GetReplayUri ru{nullptr, const_cast<char *>("rec_0")};
    _trp__GetReplayUriResponse rr{};
    ASSERT_EQ(zksoap_call___trp__GetReplayUri(s, url("replay_service").c_str(), nullptr, &ru, &rr), 0);
    EXPECT_NE(std::string(rr.Uri).find("/replay/rec_0"), std::string::npos);
    EXPECT_NE(line("GetReplayUri").find("token=rec_0 stream=RTP-Unicast protocol=UDP"), std::string::npos);
}

TEST_F(OnvifFakeCamera, CellMotionDetectionReadAndWritten)
{
    const std::string an = url("analytics_service");
    _tan__GetConfigs g{const_cast<char *>("va_0")};
    _tan__GetConfigsResponse gm{};
    ASSERT_EQ(zksoap_call___tan__GetAnalyticsModules(s, an.c_str(), nullptr, &g, &gm), 0);
    ASSERT_EQ(gm.count, 1);
    EXPECT_STREQ(gm.items[0].Type, "tt:CellMotionEngine");
    ASSERT_NE(gm.items[0].Parameters, nullptr);
    EXPECT_STREQ(gm.items[0].Parameters->SimpleItem[0].Value, "50");
    EXPECT_STREQ(gm.items[0].Parameters->ElementItem[0].Name, "Layout");

    rearm();
    _tan__GetConfigsResponse gr{};
    ASSERT_EQ(zksoap_call___tan__GetRules(s, an.c_str(), nullptr, &g, &gr), 0);
    ASSERT_EQ(gr.count, 1);
    tt__ItemList *items = gr.items[0].Parameters;
    // The cell grid is the fourth item, so the count guards the uses of index 3 below.
    ASSERT_EQ(items->__sizeSimpleItem, 4);
    // Four bytes for each row, whatever number of columns is in use, so row r starts at byte 4 *
    // r.
    unsigned char grid[4 * kCellMaxRows] = {0};
    ASSERT_EQ(tan_cellDecode(items->SimpleItem[3].Value, static_cast<int>(strlen(items->SimpleItem[3].Value)), grid, 1,
                             8),
              0);
    // One row of eight columns with each cell set fills exactly the first byte.
    EXPECT_EQ(grid[0], 0xFF);

    grid[4] = 0x0F;  // row 1: four cells more
    char cells[256];
    // Two rows now, as row 1 has cells as well. A null result would mean that the text did not get
    // made, and its buffer must not be used then.
    ASSERT_NE(tan_cellEncode(grid, 2, 8, cells, sizeof cells), nullptr);
    // Edits the reply's own list, so the other three items go back exactly as read. The buffer has
    // to outlive the ModifyRules call below.
    items->SimpleItem[3].Value = cells;
    rearm();
    _tan__ModifyConfigs mr{const_cast<char *>("va_0"), 1, gr.items};
    _tan__Empty e{};
    ASSERT_EQ(zksoap_call___tan__ModifyRules(s, an.c_str(), nullptr, &mr, &e), 0) << s->error_text;
    std::string l = line("ModifyRules");
    EXPECT_NE(l.find("MinCount=5,AlarmOnDelay=1000,AlarmOffDelay=1000,ActiveCells=" + std::string(cells)),
              std::string::npos)
        << l;

    tt__SimpleItem sens{const_cast<char *>("Sensitivity"), const_cast<char *>("0")};
    // One simple item and no element items: this request sends only the sensitivity and not the
    // layout that was read above.
    tt__ItemList sl{1, &sens, 0, nullptr};
    tt__Config mod{&sl, const_cast<char *>("MyCellMotionModule"), const_cast<char *>("tt:CellMotionEngine")};
    rearm();
    _tan__ModifyConfigs mm{const_cast<char *>("va_0"), 1, &mod};
    ASSERT_EQ(zksoap_call___tan__ModifyAnalyticsModules(s, an.c_str(), nullptr, &mm, &e), 0);
    EXPECT_NE(line("ModifyAnalyticsModules").find("sensitivity=0"), std::string::npos);
}

TEST_F(OnvifFakeCamera, ChannelPictureSettingsAndOsd)
{
    OvfNvcChannel ch(&target, url("imaging_service").c_str(), url("media_service").c_str(), "vs_0", nullptr, nullptr,
                     nullptr, nullptr, "vsc_0");
    const NvcImage_t *img = ch.getImage();
    ASSERT_NE(img, nullptr);
    // Switches are held as floats in this record like the levels, so on is 1.0.
    EXPECT_FLOAT_EQ(img->bWDR, 1.0f);
    EXPECT_FLOAT_EQ(img->wdrLevel, 30.0f);
    EXPECT_FLOAT_EQ(img->bAutoAWB, 1.0f);
    EXPECT_FLOAT_EQ(img->bAutoAWB_BrGain, 20.0f);
    const NvcImageRange_t *range = ch.getImageoption();
    ASSERT_NE(range, nullptr);
    EXPECT_FLOAT_EQ(range->sharpnessMax, 100.0f);
    // The object hands out a const record, so the change is made on a copy that holds all the
    // other current values too.
    NvcImage_t set = *img;
    set.brightness = 70.6f;
    ASSERT_EQ(ch.setImage(&set), 0);
    // The space after 70 matters: it keeps 70.6 or 700 from matching, so the value must have been
    // cut to a whole number.
    EXPECT_NE(line("SetImagingSettings").find("brightness=70 "), std::string::npos);

    NvcOsd_t *osd = nullptr;
    ASSERT_EQ(ch.getOsd(osd), 0);
    ASSERT_NE(osd, nullptr);
    EXPECT_STREQ(osd->osdText, "Cam1");
    EXPECT_EQ(osd->namePos, 3);
    EXPECT_EQ(osd->timePos, 0);
    EXPECT_STREQ(osd->dateFormat, "yyyy-MM-dd");

    // Not shown: the name element is deleted.
    NvcOsd_t o = *osd;
    // Position 4 stands for "not shown". The device has no such state here, so the object removes
    // the name element.
    o.namePos = 4;
    ASSERT_EQ(ch.setOsd(&o), 0);
    EXPECT_NE(line("DeleteOSD").find("token=osd_0_n"), std::string::npos);
    // Shown again: created once, at its place, with its text.
    size_t before = cam->mark();
    // Position 1 is the lower left corner, as the camera's line confirms below.
    o.namePos = 1;
    snprintf(o.osdText, sizeof o.osdText, "North gate");
    ASSERT_EQ(ch.setOsd(&o), 0);
    std::string l = cam->request_line("CreateOSD", before);
    EXPECT_NE(l.find("type=Plain pos=LowerLeft"), std::string::npos) << l;
    const std::string &out = cam->output();
    size_t first = out.find(" CreateOSD ", before);
    ASSERT_NE(first, std::string::npos);
    // Searches on from one character after the first hit. A second request would leave two names
    // on the picture.
    EXPECT_EQ(out.find(" CreateOSD ", first + 1), std::string::npos) << "created twice";
    ASSERT_EQ(ch.getOsd(osd), 0);
    // Read again after the write, so the object has to report the new element and not the text it
    // had before.
    EXPECT_STREQ(osd->osdText, "North gate");
    EXPECT_EQ(osd->namePos, 1);

    NvcChannel bare;
    // The test does not delete these objects itself, because a successful add hands them to the
    // channel.
    for (int i = 0; i < kChannelMaxStreams; ++i) EXPECT_EQ(bare.add(new NvcStream, new NvcVenc, nullptr), 0);
    NvcStream *extra = new NvcStream;
    // The table is full, so the add is refused and the stream stays with the caller, who deletes
    // it on the next line.
    EXPECT_EQ(bare.add(extra, nullptr, nullptr), NVCERR_NO_FREE_RESOURCE);
    delete extra;
    EXPECT_EQ(bare.streamCount(), 4);
    // A plain stream has no device behind it and says so, instead of returning success without a
    // URL.
    EXPECT_EQ(bare.stream(0)->get_rtsp_url(nullptr), NVCERR_FUNC_NOT_SUPPORT);
}

TEST_F(OnvifFakeCamera, MotionDetectionObject)
{
    OvfNvcAnalytics an(&target, url("analytics_service").c_str(), url("media_service").c_str());
    NvcMDetect_t md{};
    md.bEnable = 1;
    md.sensitivity = 70;
    md.rows = kCellMaxRows;
    md.columns = kCellMaxColumns;
    // Sets the first byte of every second row: bytes 0, 8, 16 and so on up to 64 for 18 rows. 0x5A
    // is 01011010, so set and clear cells alternate unevenly and a shifted or mirrored grid would
    // be noticed.
    for (int r = 0; r < kCellMaxRows; r += 2) md.cells[4 * r] = 0x5A;
    // One call results in two requests, one for the module with the sensitivity and one for the
    // rule with the cells; both are checked below.
    ASSERT_EQ(an.setMDetect(&md), 0);
    EXPECT_NE(line("ModifyAnalyticsModules").find("sensitivity=70"), std::string::npos);
    std::string l = line("ModifyRules");
    EXPECT_NE(l.find("MinCount=5,"), std::string::npos) << l;  // the device's other items kept
    const NvcMDetect_t *got = an.getMDetect();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->bValid, 1);
    EXPECT_EQ(got->sensitivity, 70);
    EXPECT_EQ(got->columns, 22);
    EXPECT_EQ(got->rows, 18);
    // Compares the whole array, so the rows left at zero have to come back as zero too.
    EXPECT_EQ(memcmp(got->cells, md.cells, sizeof md.cells), 0);
    md.bEnable = 0;
    ASSERT_EQ(an.setMDetect(&md), 0);
    // Switching off is sent as sensitivity 0, although the record still holds 70. The whole output
    // since the start of the case is searched, because it also contains the earlier line with 70.
    EXPECT_NE(cam->output().find("sensitivity=0", from), std::string::npos);
}

TEST_F(OnvifFakeCamera, UnicastDiscoveryFindsTheCamera)
{
    ovfDiscoveryOptions opt;
    // The camera listens for probes on a port of its own, so the search has to be pointed at it.
    opt.probe_port = cam->discovery_port();
    opt.local_ip = "127.0.0.1";
    // First and last address are equal, so one host is probed. The result is a linked list owned
    // by the caller, freed below with ovf_dev_destroy.
    ovfTargetInfo_s *list = ovf_dev_discovery_ex(nullptr, 1, "127.0.0.1", "127.0.0.1", 2000, opt);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr);  // both probe forms answered, one record
    EXPECT_EQ(std::string(list->service_url), cam->device_url());
    EXPECT_STRNE(list->name, "");  // the name scope, decoded (another case renames it)
    EXPECT_STREQ(list->hardware, "FC-1");
    ovf_dev_destroy(list);
}

}  // namespace
