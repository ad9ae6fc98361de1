// The ONVIF device handle against the fake ONVIF camera (one process for
// the program): a recorder with three channels whose addresses all name
// 127.0.0.2, the address it has inside its own network, while the library
// reaches it at 127.0.0.1 (a camera behind address translation).  Nothing
// listens on 127.0.0.2, so an address that was not corrected fails; the
// camera's RTSP URIs point at GStreamer's RTSP server, which answers the
// DESCRIBE of the URI the library hands on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "core/ns_api.h"
#include "core/ovf_event.h"
#include "soap/devinfo.h"
#include "soap/tds.h"
#include "core/ovf_device.h"
#include "core/ovf_search.h"
#include "core/ovf_stream.h"
#include "onvif_case_camera.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_onvif_camera.h"
#include "tests/support/rtsp_test_servers.h"
#include "tests/support/test_env.h"

using qorv::test::FakeOnvifCamera;
using qorv::test::FakeOnvifOptions;
using qorv::test::GstRtspOptions;
using qorv::test::GstRtspServer;

namespace {

const char *kUser = "admin";
// Longer than the 31 characters older device records cut names to.
const std::string kPassword = "onvif-core-" + std::string(30, 'k');

class OnvifCoreCamera : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        OvfNvc_Init();
        // GStreamer's RTSP server listens on 127.0.0.1 only; the camera
        // names it at 127.0.0.2.
        rtsp = new GstRtspServer(GstRtspOptions{});
        ASSERT_TRUE(rtsp->ready()) << rtsp->error();
        FakeOnvifOptions o;
        o.user = kUser;
        o.password = kPassword;
        o.channels = 3;
        o.advertise_ip = "127.0.0.2";
        o.rtsp_base = rtsp->url("");
        ASSERT_EQ(o.rtsp_base.rfind("rtsp://127.0.0.1:", 0), 0u) << o.rtsp_base;
        o.rtsp_base.replace(7, 9, "127.0.0.2");
        cam = new FakeOnvifCamera(o);
        ASSERT_TRUE(cam->ready()) << cam->error();
    }
    static void TearDownTestSuite()
    {
        delete cam;
        cam = nullptr;
        delete rtsp;
        rtsp = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(cam, nullptr);
        ASSERT_TRUE(cam->ready());
        target = ovfTargetInfo_s{};
        snprintf(target.ip, sizeof target.ip, "127.0.0.1");
        snprintf(target.service_url, sizeof target.service_url, "%s", local("device_service").c_str());
        from = cam->mark();
    }
    static std::string local(const std::string &svc)
    {
        return "http://127.0.0.1:" + std::to_string(cam->port()) + "/onvif/" + svc;
    }
    bool sent(const std::string &what) { return cam->output().find(what, from) != std::string::npos; }
    // The camera's lines arrive as it writes them: before asking whether
    // something was not sent, one more request is made and its line awaited,
    // so everything sent before it has been read.
    void fence()
    {
        size_t at = cam->mark();
        OvfNvcDevice probe(&target);
        probe.buildCapabilities();
        ASSERT_TRUE(cam->wait_output("GetCapabilities", 5000, at));
    }

    static FakeOnvifCamera *cam;
    static GstRtspServer *rtsp;
    ovfTargetInfo_s target{};
    size_t from = 0;
};
FakeOnvifCamera *OnvifCoreCamera::cam = nullptr;
GstRtspServer *OnvifCoreCamera::rtsp = nullptr;

// DESCRIBE of an RTSP URI ("rtsp://a.b.c.d:port/..."): the answer, or ""
// when nothing accepts the connection there.
std::string describe(const std::string &uri)
{
    unsigned a, b, c, d, port;
    if (sscanf(uri.c_str(), "rtsp://%u.%u.%u.%u:%u/", &a, &b, &c, &d, &port) != 5) return "";
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl((a << 24) | (b << 16) | (c << 8) | d);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
        std::string req = "DESCRIBE " + uri + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n";
        if (send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            while (answer.find("m=video") == std::string::npos) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                answer.append(buf, static_cast<size_t>(n));
            }
        }
    }
    close(fd);
    return answer;
}

TEST_F(OnvifCoreCamera, WrongPasswordIsRefusedBeforeAnyProfileIsRead)
{
    OvfNvcDevice dev(&target);
    EXPECT_EQ(dev.connect(kUser, "wrong", 0), NVCERR_WRONG_PASSWD);
    EXPECT_NE(NvcError::getObject()->getErrno(), 0);
    fence();
    EXPECT_TRUE(sent("GetCapabilities auth=refused"));
    EXPECT_FALSE(sent("GetProfiles"));
    EXPECT_EQ(dev.getChannelCnt(), 0);
    EXPECT_EQ(dev.getEvent(), nullptr);
}

TEST_F(OnvifCoreCamera, PreConnectLearnsCorrectedServiceAddressesOnly)
{
    OvfNvcDevice dev(&target);
    ASSERT_EQ(dev.connect(kUser, kPassword.c_str(), 1), 0);
    EXPECT_TRUE(cam->wait_output("GetCapabilities", 5000, from));
    EXPECT_EQ(dev.deviceAddr(), local("device_service"));
    EXPECT_EQ(dev.eventsAddr(), local("event_service"));
    EXPECT_EQ(dev.imagingAddr(), local("imaging_service"));
    EXPECT_EQ(dev.mediaAddr(), local("media_service"));
    EXPECT_EQ(dev.analyticsAddr(), local("analytics_service"));
    EXPECT_EQ(dev.ptzAddr(), local("ptz_service"));
    EXPECT_EQ(dev.searchAddr(), local("search_service"));
    EXPECT_EQ(dev.replayAddr(), local("replay_service"));
    const int *cap = dev.NvcDevice::getCapabilities();
    for (int i = 0; i < CAP_COUNT; ++i) EXPECT_EQ(cap[i], 1) << "capability " << i;
    EXPECT_EQ(dev.getChannelCnt(), 0);
    EXPECT_EQ(dev.getEvent(), nullptr);
    EXPECT_EQ(dev.getMaintenance(), nullptr);
    fence();
    EXPECT_FALSE(sent("GetDeviceInformation"));
    EXPECT_FALSE(sent("GetProfiles"));
    // The credentials went whole into the requests the camera checked.
    EXPECT_STREQ(dev.target().password, kPassword.c_str());
}

TEST_F(OnvifCoreCamera, ConnectBuildsEveryChannelWithItsOwnStreams)
{
    OvfNvcDevice dev(&target);
    ASSERT_EQ(dev.connect(kUser, kPassword.c_str(), 0), 0) << NvcError::getObject()->getErrInfo();
    EXPECT_EQ(NvcError::getObject()->getErrno(), 0);
    ASSERT_NE(dev.getInfo(), nullptr);
    EXPECT_STREQ(dev.getInfo()->getManufacture(), "Qorv Lab");
    EXPECT_STREQ(dev.getInfo()->getIpaddr(), "127.0.0.1");
    // Media 2 first; Media 1 is not asked when it answered.
    fence();
    EXPECT_TRUE(sent("REQ tr2 GetProfiles auth=wsse"));
    EXPECT_FALSE(sent("REQ trt GetProfiles"));
    // Three video sources are one camera: a channel per source (with its
    // name and profile map, each source's main and sub stream), but the
    // stream objects all on channel 0, at most four of them (the third
    // source's two refused); channels 1 and 2 have none.
    ASSERT_EQ(dev.getChannelCnt(), 3);
    int chans[kDeviceMaxChannels] = {}, n = 0;
    ASSERT_EQ(dev.getOnlineChannels(chans, &n), 0);
    ASSERT_EQ(n, 3);
    char names[kDeviceMaxChannels][256] = {};
    ASSERT_EQ(dev.OnlineChannelsName(names, &n), 0);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(chans[c], c);
        EXPECT_EQ(std::string(names[c]), "Ch" + std::to_string(c + 1) + "_main");
        NvcChannel *ch = dev.getChannel(c);
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(ch->streamCount(), c == 0 ? 4 : 0);
        const ChannelProfiles &cp = dev.profiles().at(c);
        EXPECT_EQ(cp.videoSourceToken, "vs_" + std::to_string(c));
        EXPECT_EQ(cp.configToken, "vsc_" + std::to_string(c));
        ASSERT_EQ(cp.streams.size(), 2u);
        for (int st = 0; st < 2; ++st) {
            EXPECT_EQ(cp.streams[st].stream, st);
            std::string tail = std::to_string(c) + "_" + std::to_string(st);
            EXPECT_EQ(cp.streams[st].profileToken, "prof_" + tail);
            EXPECT_EQ(cp.streams[st].videoEncoderToken, "enc_" + tail);
        }
    }
    // Channel 0's streams in profile order, each naming its own source's
    // position.
    for (int i = 0; i < 4; ++i) {
        auto *s = dynamic_cast<OvfNvcStream *>(dev.getChannel(0)->stream(i));
        ASSERT_NE(s, nullptr) << i;
        EXPECT_EQ(s->profileToken(), "prof_" + std::to_string(i / 2) + "_" + std::to_string(i % 2));
        EXPECT_EQ(s->channel(), i / 2);
    }
    EXPECT_EQ(dev.getChannel(3), nullptr);
    ASSERT_NE(dev.getMaintenance(), nullptr);
    EXPECT_EQ(dev.getMaintenance()->factory_default(true), NVCERR_FUNC_NOT_SUPPORT);  // the device call is not built
    ASSERT_NE(dev.getAnalytics(), nullptr);

    // Connecting again rebuilds the same model.
    ASSERT_EQ(dev.connect(kUser, kPassword.c_str(), 0), 0);
    EXPECT_EQ(dev.getChannelCnt(), 3);
    EXPECT_EQ(dev.profiles().size(), 3u);
}

class OnvifCoreStream : public OnvifCoreCamera {
protected:
    void SetUp() override
    {
        OnvifCoreCamera::SetUp();
        dev = std::make_unique<OvfNvcDevice>(&target);
        ASSERT_EQ(dev->connect(kUser, kPassword.c_str(), 0), 0);
        // The second source's main stream (on channel 0: one camera).
        ASSERT_NE(dev->getChannel(0), nullptr);
        stream = dynamic_cast<OvfNvcStream *>(dev->getChannel(0)->stream(2));
        ASSERT_NE(stream, nullptr);
        from = cam->mark();
    }
    std::unique_ptr<OvfNvcDevice> dev;
    OvfNvcStream *stream = nullptr;
};

TEST_F(OnvifCoreStream, StreamAndReplayUrisNameTheDevicesAddress)
{
    char url[kStreamUrlSize] = {};
    ASSERT_EQ(stream->get_rtsp_url(url), 0);
    ASSERT_TRUE(cam->wait_output("GetStreamUri", 5000, from));
    EXPECT_NE(cam->request_line("GetStreamUri", from).find("profile=prof_1_0 stream=RTP-Unicast protocol=RTSP"),
              std::string::npos);
    // The camera wrote 127.0.0.2; the URI handed on is the one reachable.
    EXPECT_EQ(std::string(url).rfind("rtsp://127.0.0.1:" + std::to_string(rtsp->port()) + "/", 0), 0u) << url;
    // It plays; the URI as the camera wrote it reaches nobody.
    std::string answer = describe(url);
    EXPECT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("m=video"), std::string::npos) << answer;
    std::string as_written = url;
    as_written.replace(7, 9, "127.0.0.2");
    EXPECT_EQ(describe(as_written), "");

    char replay[kStreamUrlSize] = {};
    char rec[] = "rec_0";
    ASSERT_EQ(stream->get_replay_rtsp_url(replay, rec), 0);
    EXPECT_NE(std::string(replay).find("/replay/rec_0"), std::string::npos);
    EXPECT_EQ(std::string(replay).find("127.0.0.2"), std::string::npos) << replay;
    EXPECT_EQ(NvcError::getObject()->getErrno(), 0);
}

TEST_F(OnvifCoreStream, SnapshotWithDigestRetryOnlyToTheDevicesHost)
{
    char url[kStreamUrlSize] = {};
    ASSERT_EQ(stream->get_snapshot_url(url), 0);
    const std::string own = "http://127.0.0.1:" + std::to_string(cam->port()) + "/";
    ASSERT_EQ(std::string(url).rfind(own, 0), 0u) << url;

    char len[24] = {};
    ASSERT_EQ(stream->get_snapshot_data(url, nullptr, nullptr, nullptr, len), 0)
        << NvcError::getObject()->getErrInfo();
    ASSERT_GE(stream->snapshot().size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(stream->snapshot()[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(stream->snapshot()[1]), 0xD8);
    EXPECT_EQ(std::string(len), std::to_string(stream->snapshot().size()));
    EXPECT_TRUE(cam->wait_output("GetSnapshot auth=none", 5000, from));
    EXPECT_TRUE(cam->wait_output("GetSnapshot auth=digest", 5000, from));

    // A wrong password: refused after the one retry, nothing kept.
    EXPECT_EQ(stream->get_snapshot_data(url, kUser, "wrong", nullptr, nullptr), NVCERR_WRONG_PASSWD);
    EXPECT_TRUE(stream->snapshot().empty());
    EXPECT_NE(NvcError::getObject()->getErrno(), 0);

    // A snapshot URL of another host gets no request, let alone a digest.
    size_t before = cam->mark();
    std::string elsewhere = url;
    elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "127.0.0.3");
    EXPECT_EQ(stream->get_snapshot_data(elsewhere.c_str(), nullptr, nullptr, nullptr, nullptr), -1);

    // The next call starts with a clear error record.
    char rtsp[kStreamUrlSize] = {};
    ASSERT_EQ(stream->get_rtsp_url(rtsp), 0);
    EXPECT_EQ(NvcError::getObject()->getErrno(), 0);
    ASSERT_TRUE(cam->wait_output("GetStreamUri", 5000, before));
    EXPECT_EQ(cam->output().find("GetSnapshot", before), std::string::npos);
}

TEST_F(OnvifCoreStream, AudioEncoderOfAProfileWithoutOne)
{
    AencParam_t *a = reinterpret_cast<AencParam_t *>(0x1);
    EXPECT_EQ(stream->getAudioEnc(a), 0);
    EXPECT_EQ(a, nullptr);
    ASSERT_TRUE(cam->wait_output("trt GetProfile ", 5000, from));
}

// The command-line client against the same camera: the addresses, URIs and
// snapshot it reports are the reachable ones, and the password it read on
// its standard input appears nowhere in its output.
TEST_F(OnvifCoreCamera, ProbeToolReportsReachableAddressesAndFetchesASnapshot)
{
    qorv::test::TempDir dir("onvifprobe");
    const std::string pic = dir.file("snap.jpg");
    int status = -1;
    std::string out = qorv::test::run_capture({ONVIF_PROBE_BINARY, "--url", local("device_service"), "--ip",
                                               "127.0.0.1", "--user", kUser, "--password-stdin", "--snapshot", pic,
                                               "--pull"},
                                              &status, kPassword + "\n", true);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("capabilities analytics_rules=1 device=1 events=1 imaging=1 media=1 ptz=1 recording=1"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("address media=" + local("media_service") + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("identity manufacturer=Qorv Lab"), std::string::npos) << out;
    EXPECT_NE(out.find("name Fake Camera\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" zone=+8.00 ntp=0 server=10.0.0.123\n"), std::string::npos) << out;
    EXPECT_NE(out.find("network eth0 dhcp=0 ip=10.0.0.20 mask=255.255.255.0 gateway=10.0.0.1"), std::string::npos)
        << out;
    EXPECT_NE(out.find("dns 10.0.0.53 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("channels 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("stream 0/3 rtsp=rtsp://127.0.0.1:" + std::to_string(rtsp->port()) + "/"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("127.0.0.2"), std::string::npos) << out;
    EXPECT_NE(out.find("snapshot bytes="), std::string::npos) << out;
    EXPECT_NE(out.find("alarms 1 (result 0)\nalarm time="), std::string::npos) << out;
    EXPECT_NE(out.find("name=IsMotion"), std::string::npos) << out;
    EXPECT_EQ(out.find(kPassword), std::string::npos);
    FILE *f = fopen(pic.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    unsigned char head[2] = {};
    EXPECT_EQ(fread(head, 1, 2, f), 2u);
    fclose(f);
    EXPECT_EQ(head[0], 0xFF);
    EXPECT_EQ(head[1], 0xD8);

    out = qorv::test::run_capture({ONVIF_PROBE_BINARY, "--url", local("device_service"), "--ip", "127.0.0.1",
                                   "--user", kUser, "--password-stdin"},
                                  &status, "wrong\n", true);
    EXPECT_EQ(status, 3) << out;
    EXPECT_NE(out.find("connect failed: -12"), std::string::npos) << out;
}

// The C API the gateway's driver uses, over the same device.
TEST_F(OnvifCoreCamera, CApiConnectsAndHandsOutReachableUrls)
{
    NvcDevice *d = NSDev_NewOnvif("127.0.0.1", local("device_service").c_str());
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(NSDev_Connect(d, kUser, kPassword.c_str(), 0), 0);
    EXPECT_EQ(NSDev_GetStreamCnt(d), 4);  // one camera: its streams on channel 0
    int chans[kDeviceMaxChannels] = {}, n = 0;
    EXPECT_EQ(NSDev_GetOnlineChannels(d, chans, &n), 0);
    EXPECT_EQ(n, 3);
    char url[kStreamUrlSize] = {};
    ASSERT_EQ(NSStreamGet_Rtsp_Url(d, 0, 3, url), 0);
    EXPECT_EQ(std::string(url).rfind("rtsp://127.0.0.1:", 0), 0u) << url;
    EXPECT_EQ(NSStreamGet_Rtsp_Url(d, 0, 4, url), -4);
    EXPECT_EQ(NSStreamGet_Rtsp_Url(d, 2, 0, url), -4);
    EXPECT_EQ(NSStreamGet_Rtsp_Url(d, 3, 0, url), -4);
    char snap[kStreamUrlSize] = {};
    ASSERT_EQ(NSStreamGet_Snapshot_Url(d, 0, 0, snap), 0);
    char len[24] = {};
    EXPECT_EQ(NSStreamGet_Snapshot_Data(d, 0, 0, snap, nullptr, len), 0) << NvcError::getObject()->getErrInfo();
    EXPECT_GT(atoi(len), 0);
    EXPECT_EQ(NSStream_Start(d, 0, 0, 0, nullptr, nullptr, nullptr), NVCERR_FUNC_NOT_SUPPORT);
    ASSERT_NE(NSInfo_GetManufacture(d), nullptr);
    EXPECT_STREQ(NSInfo_GetManufacture(d), "Qorv Lab");
    EXPECT_STREQ(NSInfo_GetIpaddr(d), "127.0.0.1");
    NvcOsd_t *osd = nullptr;
    ASSERT_EQ(NSOsd_GetParam(d, 1, 0, &osd), 0) << NvcError::getObject()->getErrInfo();
    ASSERT_NE(osd, nullptr);
    EXPECT_EQ(NSOsd_GetParam(d, 3, 0, &osd), -1);
    AencParam_t *aenc = nullptr;
    EXPECT_EQ(NSStream_GetAudioEnc(d, 0, 0, aenc), 0);
    EXPECT_EQ(aenc, nullptr);
    EXPECT_EQ(NSMaintenance_Reboot(d), 0) << NvcError::getObject()->getErrInfo();
    const int *cap = NSDev_Capabilities(d);
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(cap[CAP_MEDIA], 1);
    EXPECT_EQ(NSDev_Disconnect(d), 0);
    EXPECT_EQ(NSDev_GetStreamCnt(d), -4);
    EXPECT_EQ(NSDev_Destroy(d), 0);
}

// The name lives in the device's name scope: read percent-decoded, written
// percent-encoded with every other configurable scope sent again (SetScopes
// replaces all of them).
TEST_F(OnvifCoreCamera, NameScopeReadAndWrittenKeepingOtherScopes)
{
    OvfNvcDevice dev(&target);
    ASSERT_EQ(dev.connect(kUser, kPassword.c_str(), 0), 0);
    NvcInfo *info = dev.getInfo();
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->getName(), nullptr) << NvcError::getObject()->getErrInfo();
    EXPECT_STREQ(info->getName(), "Fake Camera");
    size_t at = cam->mark();
    ASSERT_EQ(info->setName("Front Door/2"), 0) << NvcError::getObject()->getErrInfo();
    ASSERT_TRUE(cam->wait_output("SetScopes", 5000, at));
    std::string out = cam->output().substr(at);
    EXPECT_NE(out.find("onvif://www.onvif.org/location/Lab"), std::string::npos) << out;
    EXPECT_NE(out.find("onvif://www.onvif.org/hardware/FC-1"), std::string::npos) << out;
    EXPECT_NE(out.find("name/Front%20Door%2F2"), std::string::npos) << out;
    EXPECT_STREQ(info->getName(), "Front Door/2");
    EXPECT_EQ(info->setName(std::string(200, 'n').c_str()), NVCERR_BADPARAM);  // refused, not cut
    ASSERT_EQ(info->setName("Fake Camera"), 0);
}

// The clock record is the device's wall clock in its own zone, derived from
// its UTC clock; a record written is read in its own zone, whatever the
// gateway host's zone (Asia/Shanghai in these tests).
TEST_F(OnvifCoreCamera, ClockReadAndWrittenInTheRecordsOwnZone)
{
    OvfNvcDevice dev(&target);
    ASSERT_EQ(dev.connect(kUser, kPassword.c_str(), 0), 0);
    NvcInfo *info = dev.getInfo();
    const SystemTime *t = info->getTime();
    ASSERT_NE(t, nullptr) << NvcError::getObject()->getErrInfo();
    auto utc_of = [](const SystemTime &r) {
        return ovf_mkgmtime(static_cast<uint32_t>(r.year), static_cast<uint32_t>(r.month),
                            static_cast<uint32_t>(r.day), static_cast<uint32_t>(r.hour),
                            static_cast<uint32_t>(r.minute), static_cast<uint32_t>(r.second)) -
               static_cast<int64_t>(r.timeZone * 3600.0f);
    };
    EXPECT_FLOAT_EQ(t->timeZone, 8.0f);
    EXPECT_LE(std::llabs(utc_of(*t) - static_cast<int64_t>(time(nullptr))), 5);
    EXPECT_STREQ(t->ntpServer, "10.0.0.123");

    // Now, written as a UTC+5:30 wall clock with a DNS-named NTP server.
    SystemTime w{};
    time_t shifted = time(nullptr) + 5 * 3600 + 1800;
    struct tm tm {};
    gmtime_r(&shifted, &tm);
    w.year = tm.tm_year + 1900;
    w.month = tm.tm_mon + 1;
    w.day = tm.tm_mday;
    w.hour = tm.tm_hour;
    w.minute = tm.tm_min;
    w.second = tm.tm_sec;
    w.timeZone = 5.5f;
    w.ntp = 1;
    snprintf(w.ntpServer, sizeof w.ntpServer, "ntp.lab.local");
    size_t at = cam->mark();
    ASSERT_EQ(info->setTime(&w, true), 0) << NvcError::getObject()->getErrInfo();
    ASSERT_TRUE(cam->wait_output("type=DNS server=ntp.lab.local", 5000, at)) << cam->output().substr(at);
    EXPECT_NE(cam->output().find("tz=PKT-5:30:00", at), std::string::npos);
    t = info->getTime();
    ASSERT_NE(t, nullptr);
    EXPECT_FLOAT_EQ(t->timeZone, 5.5f);
    EXPECT_LE(std::llabs(utc_of(*t) - static_cast<int64_t>(time(nullptr))), 5);
    // Only the record changes when neither date-time nor NTP is asked for.
    at = cam->mark();
    SystemTime quiet = w;
    quiet.ntp = 0;
    quiet.timeZone = 8.0f;
    snprintf(quiet.ntpServer, sizeof quiet.ntpServer, "10.0.0.123");
    ASSERT_EQ(info->setTime(&quiet, false), 0);
    // Restore the camera for the other cases: zone +8, IPv4 NTP server.
    quiet.ntp = 1;
    gmtime_r(&(shifted = time(nullptr) + 8 * 3600), &tm);
    quiet.year = tm.tm_year + 1900;
    quiet.month = tm.tm_mon + 1;
    quiet.day = tm.tm_mday;
    quiet.hour = tm.tm_hour;
    quiet.minute = tm.tm_min;
    quiet.second = tm.tm_sec;
    ASSERT_EQ(info->setTime(&quiet, true), 0);
    ASSERT_TRUE(cam->wait_output("type=IPv4 server=10.0.0.123", 5000, at));
    // The quiet call sent nothing: the first request after `at` is the restoring one.
    size_t first = cam->output().find("REQ tds", at);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(cam->output().compare(first, 29, "REQ tds SetSystemDateAndTime "), 0) << cam->output().substr(at);
}

TEST_F(OnvifCoreCamera, RebootAndMaintenanceCodes)
{
    OvfNvcDevice dev(&target);
    ASSERT_EQ(dev.connect(kUser, kPassword.c_str(), 0), 0);
    NvcMaintenance *m = dev.getMaintenance();
    ASSERT_NE(m, nullptr);
    size_t at = cam->mark();
    EXPECT_EQ(m->reboot(), 0) << NvcError::getObject()->getErrInfo();
    EXPECT_TRUE(cam->wait_output("SystemReboot", 5000, at));
    // The device call is not built: said so, never success.
    EXPECT_EQ(m->factory_default(true), NVCERR_FUNC_NOT_SUPPORT);
    EXPECT_EQ(m->upgrade_status(), 2);
    EXPECT_EQ(m->backup("f"), NVCERR_FUNC_NOT_SUPPORT);
}

// DNS: a change to from-DHCP keeps the manual servers and search domains;
// a manual change sends the given servers (an empty one skipped).
TEST_F(OnvifCoreCamera, InterfaceReadAndDnsFromDhcpKeepsTheServers)
{
    OvfNvcDevice dev(&target);
    ASSERT_EQ(dev.connect(kUser, kPassword.c_str(), 0), 0);
    NvcNetwork *net = dev.getNetwork();
    ASSERT_NE(net, nullptr);
    ASSERT_EQ(net->getNetworkCnt(), 1) << NvcError::getObject()->getErrInfo();
    const Network_t *n = net->getNetwork(0);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->name, "eth0");
    EXPECT_STREQ(n->ip, "10.0.0.20");
    EXPECT_STREQ(n->mask, "255.255.255.0");
    EXPECT_STREQ(n->gateway, "10.0.0.1");
    EXPECT_STREQ(n->mac, "02:00:00:00:00:20");
    EXPECT_EQ(n->dhcp, 0);
    EXPECT_EQ(net->getNetwork(1), nullptr);
    // An identical record sends nothing; a new gateway and mask send both
    // requests (mask 255.255.252.0 as prefix 22); another name is refused.
    Network_t w = *n;
    EXPECT_EQ(net->setNetwork(0, &w), 0);
    snprintf(w.gateway, sizeof w.gateway, "10.0.0.254");
    snprintf(w.mask, sizeof w.mask, "255.255.252.0");
    size_t at0 = cam->mark();
    ASSERT_EQ(net->setNetwork(0, &w), 0) << NvcError::getObject()->getErrInfo();
    ASSERT_TRUE(cam->wait_output("prefix=22", 5000, at0)) << cam->output().substr(at0);
    EXPECT_NE(cam->output().find("gateway=10.0.0.254", at0), std::string::npos);
    EXPECT_EQ(cam->output().find("SetNetworkDefaultGateway", at0),
              cam->output().rfind("SetNetworkDefaultGateway"));  // once
    ASSERT_EQ(net->getNetworkCnt(), 1);
    EXPECT_STREQ(net->getNetwork(0)->mask, "255.255.252.0");
    Network_t other = *net->getNetwork(0);
    snprintf(other.name, sizeof other.name, "eth1");
    EXPECT_EQ(net->setNetwork(0, &other), NVCERR_BADPARAM);
    w = *net->getNetwork(0);
    snprintf(w.gateway, sizeof w.gateway, "10.0.0.1");
    snprintf(w.mask, sizeof w.mask, "255.255.255.0");
    ASSERT_EQ(net->setNetwork(0, &w), 0);  // restored for the other cases
    char a[16] = {}, b[16] = {};
    ASSERT_EQ(net->getDns(a, b), 0) << NvcError::getObject()->getErrInfo();
    EXPECT_STREQ(a, "10.0.0.53");
    EXPECT_STREQ(b, "");
    size_t at = cam->mark();
    ASSERT_EQ(net->setDns(true, "10.9.9.9", nullptr), 0) << NvcError::getObject()->getErrInfo();
    ASSERT_TRUE(cam->wait_output("REQ tds SetDNS", 5000, at));
    ASSERT_TRUE(cam->wait_output("\n", 5000, cam->output().find("REQ tds SetDNS", at)));
    std::string line = cam->output().substr(cam->output().find("REQ tds SetDNS", at));
    line = line.substr(0, line.find('\n'));
    EXPECT_NE(line.find("from_dhcp=true"), std::string::npos) << line;
    EXPECT_NE(line.find("manual=10.0.0.53"), std::string::npos) << line;
    at = cam->mark();
    ASSERT_EQ(net->setDns(false, "", "10.0.0.54"), 0);
    ASSERT_TRUE(cam->wait_output("manual=10.0.0.54", 5000, at));
    ASSERT_EQ(net->getDns(a, b), 0);
    EXPECT_STREQ(a, "10.0.0.54");
    EXPECT_EQ(net->setDns(false, nullptr, nullptr), NVCERR_BADPARAM);
    EXPECT_EQ(net->setDns(false, std::string(20, '1').c_str(), nullptr), NVCERR_BADPARAM);  // refused, not cut
    ASSERT_EQ(net->setDns(false, "10.0.0.53", nullptr), 0);
    at = cam->mark();
    EXPECT_EQ(net->reboot_system(), 0);
    EXPECT_TRUE(cam->wait_output("SystemReboot", 5000, at));
}

// Motion alarms through a PullPoint: the pull is issued through Kirnet's
// asynchronous client and answered on its thread; the answer becomes alarm
// records.
TEST_F(OnvifCoreCamera, PullPointAlarmsThroughTheAsynchronousClient)
{
    OvfNvcDevice dev(&target);
    ASSERT_EQ(dev.connect(kUser, kPassword.c_str(), 0), 0);
    NvcEvent *ev = dev.getEvent();
    ASSERT_NE(ev, nullptr);
    std::string pull;
    ASSERT_EQ(ev->CreatePullPointSubscribe(pull), 0) << NvcError::getObject()->getErrInfo();
    ASSERT_EQ(pull.rfind("http://", 0), 0u) << pull;

    ASSERT_EQ(Brakmont::Kirnet::CAsyncHttpClient::initSessionManager(), 0);
    Brakmont::Kirnet::CAsyncHttpClient client;
    std::promise<std::string> answered;
    Brakmont::Kirnet::AsyncHttpCallback cb = [&](const std::shared_ptr<const Brakmont::Kirnet::httpRequestT> &,
                                                 Brakmont::Kirnet::HttpResponsePtr &r) {
        answered.set_value(soap_http_text(r));
    };
    ASSERT_EQ(ev->PullMessages(pull.c_str(), &client, cb, "pull-1"), 0);
    std::future<std::string> f = answered.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::vector<AlarmInfo_t> alarms;
    ASSERT_EQ(ev->HandlerAlarmInfo(f.get(), alarms), 0);
    // One message per pull (the pull asks for one, waiting up to 60 s).
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_STREQ(alarms[0].name, "IsMotion");
    EXPECT_EQ(alarms[0].state, 1);
    ASSERT_TRUE(cam->wait_output("PullMessages", 5000, from));
    EXPECT_NE(cam->request_line("PullMessages", from).find("timeout=PT60S limit=1"), std::string::npos);

    EXPECT_EQ(ev->Renew(pull.c_str()), 0);
    EXPECT_EQ(ev->SetSynchronizationPoint(pull.c_str()), 0);
    EXPECT_EQ(ev->Unsubscribe(pull.c_str()), 0);
    EXPECT_EQ(ev->Unsubscribe(""), -1);
    EXPECT_EQ(ev->Unsubscribe(nullptr), -1);
    std::string sub;
    EXPECT_EQ(ev->Subscribe("http://127.0.0.1:9/consumer", sub), 0);
    EXPECT_FALSE(sub.empty());

    // Answers that are not alarms.
    std::vector<AlarmInfo_t> none;
    EXPECT_EQ(NSEvent_HandlerAlarmInfo(&dev, "", none), -2);  // the C API's own answer
    ASSERT_NE(NSEvent_GetMDetect(&dev, 0), nullptr);
    EXPECT_EQ(NSEvent_SetMDetect(&dev, 0, NSEvent_GetMDetect(&dev, 0)), 0);
    EXPECT_EQ(ev->HandlerAlarmInfo("HTTP/1.1 200 OK\r\n\r\nno xml here", none), -1);
    const std::string refused =
        "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:ter=\"http://www.onvif.org/ver10/error\"><env:Body><env:Fault><env:Code><env:Value>env:Sender"
        "</env:Value><env:Subcode><env:Value>ter:NotAuthorized</env:Value></env:Subcode></env:Code><env:Reason>"
        "<env:Text xml:lang=\"en\">Sender not Authorized</env:Text></env:Reason></env:Fault></env:Body>"
        "</env:Envelope>";
    EXPECT_EQ(ev->HandlerAlarmInfo(refused, none), NVCERR_WRONG_PASSWD);
    EXPECT_TRUE(none.empty());
}

}  // namespace

// A camera whose clock was never set is hours off ours and refuses tokens
// stamped with our time (outside its five-minute window).  The device
// reads the camera's clock before it signs, so it connects; a wrong
// password is still refused as such.
TEST(OnvifCoreSkewedClock, ConnectsToACameraWhoseClockIsHoursOff)
{
    OvfNvc_Init();
    struct Case {
        long offset_s;
        const char *what;
    };
    for (const Case &c : {Case{10069, "2 h 48 min ahead"}, Case{-5 * 3600, "5 h behind"},
                          Case{26 * 3600 + 7, "a day and more ahead"}}) {
        SCOPED_TRACE(c.what);
        FakeOnvifOptions o = case_camera_options(kUser, kPassword);
        o.clock_offset_s = c.offset_s;
        FakeOnvifCamera skewed(o);
        ASSERT_TRUE(skewed.ready()) << skewed.error();
        ovfTargetInfo_s t = case_camera_target(skewed);

        OvfNvcDevice dev(&t);
        ASSERT_EQ(dev.connect(kUser, kPassword.c_str(), 0), 0) << skewed.output();
        EXPECT_EQ(dev.getChannelCnt(), 1);
        EXPECT_LE(std::llabs(dev.target().clock_offset - c.offset_s), 2) << dev.target().clock_offset;
        // The clock was read without credentials; every signed request after
        // it was taken.
        EXPECT_TRUE(skewed.wait_output("GetProfiles auth=wsse", 5000));
        EXPECT_NE(skewed.request_line("GetSystemDateAndTime").find("auth=none"), std::string::npos);
        EXPECT_EQ(skewed.output().find("stale Created"), std::string::npos) << skewed.output();

        OvfNvcDevice wrong(&t);
        EXPECT_EQ(wrong.connect(kUser, "wrong", 0), NVCERR_WRONG_PASSWD);
    }
}

// The camera's clock is set hours ahead while the device is connected (an
// operator, or NTP catching up): the next request is refused as stale,
// and the one after it is signed with the camera's new time.
TEST(OnvifCoreSkewedClock, ClockSetWhileConnectedIsReadAgainAfterARefusal)
{
    OvfNvc_Init();
    FakeOnvifCamera cam(case_camera_options(kUser, kPassword));
    ASSERT_TRUE(cam.ready()) << cam.error();
    ovfTargetInfo_s t = case_camera_target(cam);
    OvfNvcDevice dev(&t);
    ASSERT_EQ(dev.connect(kUser, kPassword.c_str(), 0), 0);
    NvcInfo *info = dev.getInfo();
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->getName(), nullptr);

    // Four hours ahead, set with a token of our own.
    ovfTargetInfo_s setter = dev.target();
    soap *s = ONVIF_ENTER_SOAP(&setter);
    ASSERT_NE(s, nullptr);
    time_t ahead = time(nullptr) + 4 * 3600;
    struct tm g {};
    gmtime_r(&ahead, &g);
    tt__Date d{g.tm_year + 1900, g.tm_mon + 1, g.tm_mday};
    tt__Time tm{g.tm_hour, g.tm_min, g.tm_sec};
    tt__DateTime dt{&tm, &d};
    _tds__SetSystemDateAndTime req{0, 0, nullptr, &dt};
    _tds__SetSystemDateAndTimeResponse resp{};
    ASSERT_EQ(zksoap_call___tds__SetSystemDateAndTime(s, setter.service_url, nullptr, &req, &resp), 0)
        << s->error_text;
    ONVIF_LEAVE_SOAP(&setter, s);

    size_t at = cam.mark();
    EXPECT_EQ(dev.buildCapabilities(), NVCERR_WRONG_PASSWD);
    ASSERT_TRUE(cam.wait_output("stale Created", 5000, at));
    at = cam.mark();
    EXPECT_EQ(dev.buildCapabilities(), 0) << cam.output().substr(at);
    EXPECT_LE(std::llabs(dev.target().clock_offset - 4 * 3600), 2);
    EXPECT_TRUE(cam.wait_output("GetCapabilities auth=wsse", 5000, at));
}
