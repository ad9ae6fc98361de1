// Debian's sipp as a GB28181 camera against a small registrar built on the
// SIP service: digest REGISTER (challenge, answer, unregister), keepalive
// MESSAGE, SUBSCRIBE, the camera's own INVITE with ACK and BYE, and the
// gateway's MESSAGE and INVITE/ACK/BYE towards sipp acting as the camera,
// over UDP and TCP.  The tests wait for sipp's exit or its
// port, never a fixed time.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <atomic>

#include "digest/nonce_store.h"
#include "sip_service.h"
#include "tests/support/sipp_process.h"
#include "tests/support/test_env.h"
#include "utils/encoding.h"

using namespace sip;

namespace {

const std::string kScenarios = QORV_SIP_FIXTURES "/../scenarios";
const char *kGateway = "34020000002000000001";
const char *kCamera = "34020000001320000001";
const char *kPassword = "cam-secret-1";

std::string md5hex(const std::string &s)
{
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    return svc::utils::HexEncode(std::string(reinterpret_cast<char *>(d), n));
}

bool iequal(const std::string &a, const std::string &b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i])) return false;
    return true;
}

// A registrar and gateway side on the SIP service, as the GB28181 layer
// would use it (the digest is checked here; in gbsignal the registry does).
class Registrar {
public:
    explicit Registrar(const std::string &transport, ServiceOptions opt = {}, bool refuse_unknown = false)
        : refuse_unknown_calls(refuse_unknown)
    {
        svc = NewService(opt);
        svc->SetIncomingRequestMessageCallback([this](Service &s, IncomingRequestMsg &m) { handle(s, m); });
        started = svc->Start("127.0.0.1", "GBService", transport, 0);
        port = (int)svc->GetListenPort();
    }
    ~Registrar() { svc->Stop(); }

    void handle(Service &s, IncomingRequestMsg &m)
    {
        EndpointSip ep{m.EndpointPort, m.EndpointIp, m.Username};
        LocalSip local{kGateway, "127.0.0.1", port};
        if (m.Method == methods::REGISTER) {
            if (!m.Auth) {
                s.RespondRegisterUnauthorized(m.Tid, 0, m.EndpointPort, m.Username, nonces.Issue(m.Username));
                note("challenge");
                return;
            }
            const AuthParam &a = *m.Auth;
            std::string ha1 = md5hex(a.Username + ":" + a.Realm + ":" + kPassword);
            std::string ha2 = md5hex("REGISTER:" + a.Uri);
            bool ok = a.Algorithm == "MD5" && nonces.Consume(a.Nonce, m.Username) &&
                      iequal(a.Response, md5hex(ha1 + ":" + a.Nonce + ":" + ha2));
            s.SendRegisterResponse(m.Tid, ok ? 200 : 400, local, ep);
            note(ok ? (m.Expire == 0 ? "unregistered" : "registered") : "refused");
            return;
        }
        if (m.Method == methods::MESSAGE) {
            s.SendSimplyResponse(m.Tid, 200, ep, "");
            note(m.Body.find("Keepalive") != std::string::npos ? "keepalive" : "message");
            return;
        }
        if (m.Method == methods::SUBSCRIBE) {
            s.RespondSubscribeRequest(m.Tid, 200, "");
            note("subscribe");
            return;
        }
        if (m.Method == methods::INVITE && refuse_unknown_calls && m.Username != kCamera) {
            // As the gateway does: a call from a device no one registered
            // is refused at once.
            s.SendSimplyResponse(m.Tid, 404, ep, "");
            ++refused_calls;
            return;
        }
        if (m.Method == methods::INVITE) {
            std::string sdp = "v=0\r\no=34020000002000000001 0 0 IN IP4 127.0.0.1\r\ns=Talk\r\nc=IN IP4 "
                              "127.0.0.1\r\nt=0 0\r\nm=audio 40000 TCP/RTP/AVP 8\r\na=setup:passive\r\n"
                              "a=sendrecv\r\na=rtpmap:8 PCMA/8000\r\n";
            auto r = s.SendInviteResponse(m.Tid, sdp);
            note(r.err.ok() ? "invite" : "invite-failed");
            return;
        }
        note(m.Method == methods::ACK ? "ack" : m.Method == methods::BYE ? "bye" : "other:" + m.Method);
    }
    void note(const std::string &what)
    {
        std::lock_guard<std::mutex> g(mtx);
        seen.insert(what);
        ++counts[what];
        cv.notify_all();
    }
    bool wait_for(const std::string &what, int limit_ms = 10000)
    {
        std::unique_lock<std::mutex> g(mtx);
        return cv.wait_for(g, std::chrono::milliseconds(limit_ms), [&] { return seen.count(what) > 0; });
    }

    bool refuse_unknown_calls = false;
    std::atomic<uint64_t> refused_calls{0};
    std::unique_ptr<Service> svc;
    svc::Error started;
    int port = 0;
    digest::NonceStore nonces;
    std::mutex mtx;
    std::condition_variable cv;
    std::set<std::string> seen;
    std::map<std::string, int> counts;
};

struct SippTest : ::testing::TestWithParam<std::string> {
    std::unique_ptr<qorv::test::TempDir> dir = std::make_unique<qorv::test::TempDir>("sip-sipp");
    std::string output;  // the last sipp's output and error log
    void TearDown() override
    {
        if (HasFailure()) printf("sipp said:\n%s\n", output.c_str());
    }
    qorv::test::SippOptions options(const std::string &scenario, int port = 0)
    {
        qorv::test::SippOptions o;
        o.scenario = kScenarios + "/" + scenario;
        o.transport = GetParam();
        o.local_port = port;
        o.trace = true;
        o.dir = dir->path();
        return o;
    }
    // Runs sipp as the calling side to the end; a local port that another
    // process took between our probe and sipp's bind is retried with another.
    int run_uac(qorv::test::SippOptions o)
    {
        int rc = -1;
        for (int attempt = 0; attempt < 3; ++attempt) {
            qorv::test::SippProcess sipp(o);
            rc = sipp.wait_exit();
            output = sipp.output();
            if (rc == 0 || output.find("bind") == std::string::npos) break;
        }
        return rc;
    }
};

TEST_P(SippTest, CameraRegistersWithDigestKeepsAliveSubscribesAndUnregisters)
{
    Registrar reg(GetParam());
    ASSERT_TRUE(reg.started.ok()) << reg.started.text();
    auto o = options("camera_register.xml");
    o.remote = "127.0.0.1:" + std::to_string(reg.port);
    o.service = kGateway;
    o.keys = {{"dev", kCamera}};
    o.auth_user = kCamera;
    o.auth_password = kPassword;
    EXPECT_EQ(0, run_uac(o));
    // The last answer may reach sipp before the registrar notes it.
    EXPECT_TRUE(reg.wait_for("unregistered"));
    std::lock_guard<std::mutex> g(reg.mtx);
    EXPECT_EQ(2, reg.counts["challenge"]);
    EXPECT_EQ(1, reg.counts["registered"]);
    EXPECT_EQ(1, reg.counts["unregistered"]);
    EXPECT_EQ(1, reg.counts["keepalive"]);
    EXPECT_EQ(1, reg.counts["subscribe"]);
    EXPECT_EQ(0, reg.counts["refused"]);
}

TEST_P(SippTest, CamerasOwnInviteIsAnsweredAcknowledgedAndEnded)
{
    Registrar reg(GetParam());
    ASSERT_TRUE(reg.started.ok());
    auto o = options("camera_invite.xml");
    o.remote = "127.0.0.1:" + std::to_string(reg.port);
    o.service = kGateway;
    EXPECT_EQ(0, run_uac(o));
    EXPECT_TRUE(reg.wait_for("invite"));
    EXPECT_TRUE(reg.wait_for("ack"));
    EXPECT_TRUE(reg.wait_for("bye"));
}

TEST_P(SippTest, GatewayQueriesTheCamera)
{
    Registrar reg(GetParam());
    ASSERT_TRUE(reg.started.ok());
    qorv::test::SippProcess sipp(options("camera_query_uas.xml"));
    int cam_port = sipp.local_port();
    ASSERT_TRUE(sipp.wait_listening()) << sipp.output();
    LocalSip local{kGateway, "127.0.0.1", reg.port};
    EndpointSip cam{cam_port, "127.0.0.1", kCamera};
    SendBodyResult q = reg.svc->SendMessageRequest(local, cam, "<Query><CmdType>DeviceInfo</CmdType></Query>", true);
    EXPECT_TRUE(q.err.ok());
    EXPECT_EQ(200, q.status);
    EXPECT_EQ(0, sipp.wait_exit()) << sipp.output();
}

TEST_P(SippTest, GatewayInvitesTheCameraAcksAndEndsTheCall)
{
    Registrar reg(GetParam());
    ASSERT_TRUE(reg.started.ok());
    qorv::test::SippProcess sipp(options("camera_invite_uas.xml"));
    int cam_port = sipp.local_port();
    ASSERT_TRUE(sipp.wait_listening()) << sipp.output();
    LocalSip local{kGateway, "127.0.0.1", reg.port};
    EndpointSip cam{cam_port, "127.0.0.1", kCamera};
    std::string sdp = "v=0\r\no=34020000002000000001 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\n"
                      "t=0 0\r\nm=video 30000 TCP/RTP/AVP 96\r\na=recvonly\r\na=setup:passive\r\n"
                      "a=rtpmap:96 PS/90000\r\ny=0100000001\r\n";
    InviteResult inv = reg.svc->SendInviteRequest(local, cam, std::string(kCamera) + ":0100000001," + kGateway + ":0",
                                                  sdp, true);
    ASSERT_EQ(200, inv.status) << sipp.output();
    EXPECT_NE(std::string::npos, inv.body.find("y=0100000001"));
    ASSERT_TRUE(reg.svc->SendAck(inv.did).ok());
    EXPECT_EQ(200, reg.svc->SendBye(inv.did, true).status);
    EXPECT_EQ(0, sipp.wait_exit()) << sipp.output();
}

INSTANTIATE_TEST_SUITE_P(SipTransports, SippTest, ::testing::Values("udp", "tcp"));

// A burst of INVITEs from unknown device ids, each from its own source port
// and never acknowledged, while a camera comes online.  Each INVITE is
// refused at once and leaves nothing behind; the camera's REGISTER and
// keepalive are answered while the burst goes on.  The table is small (4000)
// so that INVITEs left waiting would fill it within a second of the burst.
TEST(SippBurst, CameraComesOnlineDuringAnInviteBurstFromUnknownIds)
{
    qorv::test::TempDir dir("sip-burst");
    ServiceOptions opt;
    opt.stack.limits.max_transactions = 4000;
    Registrar reg("udp", opt, true);
    ASSERT_TRUE(reg.started.ok()) << reg.started.text();

    qorv::test::SippOptions f;
    f.scenario = kScenarios + "/invite_flood.xml";
    f.remote = "127.0.0.1:" + std::to_string(reg.port);
    f.service = kGateway;
    // Far more calls than the test needs: the burst must still be on when the
    // camera is done, however slowly a loaded machine lets the table fill.
    f.calls = 1000000;
    f.timeout = "300s";
    f.dir = dir.path();
    f.extra = {"-t", "un", "-r", "4000", "-rp", "1000", "-max_socket", "10000"};
    qorv::test::SippProcess flood(f);
    ASSERT_TRUE(flood.started());
    // The burst is on: more INVITEs came than the table could hold (or, if
    // they stayed, they filled it).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reg.refused_calls < 5000 && reg.svc->GetStatistics().AllocatedTransactions < 3900 &&
           std::chrono::steady_clock::now() < until && flood.running())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(flood.running()) << flood.output();

    qorv::test::SippOptions c;
    c.scenario = kScenarios + "/camera_online.xml";
    c.remote = "127.0.0.1:" + std::to_string(reg.port);
    c.service = kGateway;
    c.keys = {{"dev", kCamera}};
    c.auth_user = kCamera;
    c.auth_password = kPassword;
    c.trace = true;
    c.dir = dir.path();
    // The flood's sockets take ports at random: a camera whose port one of
    // them took first is started again on another.
    int rc = -1;
    int64_t took = 0;
    std::string said;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto t0 = std::chrono::steady_clock::now();
        qorv::test::SippProcess camera(c);
        rc = camera.wait_exit();
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        said = camera.output();
        if (rc == 0 || said.find("bind") == std::string::npos) break;
    }
    EXPECT_EQ(0, rc) << said;
    EXPECT_TRUE(flood.running()) << said;  // the camera came online during the burst
    // In about its usual time (sipp alone takes some 500 ms to start and
    // end): a REGISTER left behind the burst would wait for retransmissions.
    printf("camera online in %lld ms during the burst\n", (long long)took);
    EXPECT_LT(took, 2500) << said;
    // The registrar answers before it notes what it answered: sipp may have
    // ended on the answer before the note.
    EXPECT_TRUE(reg.wait_for("registered"));
    EXPECT_TRUE(reg.wait_for("keepalive"));
    {
        std::lock_guard<std::mutex> g(reg.mtx);
        EXPECT_EQ(1, reg.counts["registered"]);
        EXPECT_EQ(1, reg.counts["keepalive"]);
    }
    // The refused calls hold nothing.
    EXPECT_LT(reg.svc->GetStatistics().AllocatedTransactions, 1000u);
    EXPECT_GE(reg.refused_calls.load(), 5000u);
    flood.stop();
}

}  // namespace
