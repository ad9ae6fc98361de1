// The live-view road from the device-management side down to the camera:
// the stand-in unitdesk (the real program) forwards "set_realtime_addr",
// "play_start", "keep_alive" and "realtime_stop" over HTTPS with a bearer
// JWT to the gateway's send_cmd API; the gateway INVITEs Debian's sipp,
// acting as a GB28181 camera registered with a digest, whose scenario
// starts the camera simulator towards the port in the offer; the RTP
// arrives on the test's socket with the offered SSRC; the stop ends the
// call with BYE.  Waits are on the gateway's log lines, the programs'
// output and the socket.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "device_manager.h"
#include "gb_log_watch.h"
#include "gbsignal/config/config.h"
#include "gbsignal/service/framework/client/fleetreg_client.h"
#include "gbsignal/service/framework/client/mq_sender.h"
#include "gbsignal/service/framework/client/redis_client.h"
#include "gbsignal/service/framework/device.h"
#include "gbsignal/service/restful/api.h"
#include "log/log.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_fleetreg.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace client = gbsignal::client;
namespace cfgns = gbsignal::config;

const std::string kScenarios = GB28181_SCENARIOS;
// The same ids serve on both sides: the setup puts them in the gateway's configuration and the
// registry's record, and the live-view test hands them to sipp. Changing one here keeps the two in
// step.
const char *kGateway = "34020000002000000001";
const char *kCamera = "34020000001320000001";
const char *kChan1 = "34020000001310000001";
const char *kChan2 = "34020000001310000002";
const std::string kPassword = "cam-pass-" + qorv::test::random_text(6);
const std::string kKey = "forward-interface-key-" + qorv::test::random_text(10);

using gbtest::LogWatch;

// A UDP socket on a free port of 127.0.0.1 standing where psgate listens.
class RtpSink {
public:
    RtpSink()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The zeroed address asks for port 0, so the kernel picks a free port. getsockname then
        // overwrites the address with the one chosen, and that port is what the test passes on as
        // server_port.
        bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~RtpSink() { close(m_fd); }
    int port() const { return m_port; }
    // The next datagram, or empty after `ms`.
    std::string next(int ms)
    {
        pollfd p{m_fd, POLLIN, 0};
        // A timeout, a poll error, a failed recv and an empty datagram all come back as an empty
        // string. One call takes one datagram; anything beyond 2048 bytes of it is cut off.
        if (poll(&p, 1, ms) != 1) return "";
        char buf[2048];
        ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// Shared by both tests: made once in SetUpTestSuite and released in TearDownTestSuite, which must
// run the release in its own order because most of these are plain pointers.
qorv::test::TempDir *g_dir;
qorv::test::RabbitMqServer *g_mq;
qorv::test::RedisServer *g_redis;
qorv::test::FakeFleetreg *g_fleet;
std::unique_ptr<gb28181::DeviceManagerForTest> g_mgr;
gbsignal::restful::restful *g_api;
std::unique_ptr<qorv::test::ChildProcess> g_desk;
LogWatch *g_log;
int g_sipPort;
int g_deskPort;

class UnitdeskForwardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("TZ", "Asia/Shanghai", 1);
        tzset();
        svc::log::SetLevel(0);
        g_log = new LogWatch();
        g_dir = new qorv::test::TempDir("gb-forward");
        ASSERT_EQ(qorv::test::run_command("cd " + g_dir->path() +
                                          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem"
                                          " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 2"
                                          " -out cert.pem >/dev/null 2>&1"),
                  0);
        g_mq = new qorv::test::RabbitMqServer();
        ASSERT_EQ(g_mq->start(), 0);
        g_redis = new qorv::test::RedisServer("redis-pass-" + qorv::test::random_text(8));
        ASSERT_EQ(g_redis->start(), 0);
        g_fleet = new qorv::test::FakeFleetreg();
        ASSERT_EQ(g_fleet->start(), 0);
        // The registry's record of the camera. Channel 1 is kChan1, the index the live-view test
        // asks for, and the UDP mode goes with the trans_proto "udp" it expects in the answer.
        qorv::test::FleetregDevice d;
        d.password = kPassword;
        d.stream_transport_mode = "UDP";
        d.channels = {{1, kChan1}, {2, kChan2}};
        g_fleet->add_device(kCamera, d);
        g_sipPort = qorv::test::free_tcp_port();
        // A reference to the shared configuration, not a copy: later changes through c reach the
        // gateway too. Reset comes first so that nothing set earlier in the process stays behind.
        cfgns::ServiceConfig &c = cfgns::GetConfig();
        c.Reset();
        c.Mq.UserName = g_mq->user();
        c.Mq.Password = g_mq->password();
        c.Mq.Host = g_mq->host();
        c.Mq.Port = g_mq->port();
        c.RedisGBSIGNAL.Host = g_redis->host();
        c.RedisGBSIGNAL.Port = g_redis->port();
        c.RedisGBSIGNAL.Password = g_redis->password();
        c.FLEETREGAddr = g_fleet->address();
        c.JWTKeyInterface.SetAll(kKey, kKey, kKey);
        c.JWTKeyInterface.Expire = 60;
        c.NetworkInfo.LanAddr = "127.0.0.1";
        c.NetworkInfo.WanAddr = "127.0.0.1";
        c.NetworkInfo.ListeningIPs = "127.0.0.1";
        c.APIService.CertPath = g_dir->file("cert.pem");
        c.APIService.KeyPath = g_dir->file("key.pem");
        c.GBSip.SipId = kGateway;
        c.GBSip.SipDomain = "3402000000";
        c.GBSip.SipPorts = {g_sipPort};
        c.GBOptionParam.ReportPayloadInterval = 30;
        c.GBOptionParam.DeviceStatusTimeout = 3000;
        c.GBOptionParam.RequestTimeout = 5;
        c.GBOptionParam.MediaSessionTimeout = 120;
        // Comes after the configuration is filled in, as the call itself is given no addresses or
        // passwords.
        ASSERT_TRUE(client::Start().ok());
        gb28181::DriverOptions o;
        o.sip.workers = 4;
        g_mgr = gb28181::NewDeviceManagerForTest(o);
        ASSERT_TRUE(g_mgr->Driver()->Init().ok());
        // Ties the GB28181 protocol to this driver for the framework. The driver belongs to g_mgr,
        // so this entry must be taken out before g_mgr goes.
        gbsignal::framework::InstallDrivers({{gbsignal::framework::kAccessProtocolGB28181, g_mgr->Driver()}});
        g_api = new gbsignal::restful::restful();
        // Port 0 lets the system choose; the rules below read the real port back through Port(),
        // so they can be written only after this call.
        ASSERT_TRUE(g_api->StartOn("127.0.0.1", 0, true).ok());
        // The certificate is loaded; the registry stand-in speaks plain
        // HTTP, which the gateway chooses when it has no certificate set.
        c.APIService.CertPath.clear();
        c.APIService.KeyPath.clear();

        // The stand-in unitdesk: the live-view methods go to the gateway.
        std::ofstream(g_dir->file("interface.key")) << kKey << "\n";
        json rules = json::array();
        for (const char *m : {"set_realtime_addr", "play_start", "keep_alive", "realtime_stop"})
            rules.push_back({{"method", m},
                             {"forward", "https://127.0.0.1:" + std::to_string(g_api->Port())},
                             {"key_file", g_dir->file("interface.key")},
                             {"ca_file", g_dir->file("cert.pem")}});
        std::ofstream(g_dir->file("rules.json")) << rules.dump(2);
        g_deskPort = qorv::test::free_tcp_port();
        g_desk = std::make_unique<qorv::test::ChildProcess>(std::vector<std::string>{
            UNITDESK_STANDIN_BINARY, "-port", std::to_string(g_deskPort), "-rules", g_dir->file("rules.json")});
        ASSERT_TRUE(g_desk->wait_output("unitdesk_standin: listening", 20000)) << g_desk->out();
    }
    static void TearDownTestSuite()
    {
        if (g_desk) g_desk->stop(3000);
        g_desk.reset();
        if (g_api) g_api->Stop();
        delete g_api;
        gbsignal::framework::InstallDrivers({});
        g_mgr.reset();
        client::SetMqSender(nullptr);
        client::SetRedisClient(nullptr);
        delete g_fleet;
        delete g_redis;
        delete g_mq;
        delete g_dir;
        delete g_log;
    }
    // What sipp wrote into its folder (for a failure's message).
    static std::string sippFiles()
    {
        std::string out;
        for (const auto &e : std::filesystem::directory_iterator(g_dir->path())) {
            std::string name = e.path().filename();
            // Keeps sipp.out and names holding "sipp" or "camera_". camera.pid has a dot where the
            // underscore would be, so it is left out, as are the keys and rules.
            if (name.find("sipp") == std::string::npos && name.find("camera_") == std::string::npos) continue;
            std::ifstream in(e.path());
            out += "== " + name + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
        }
        return out;
    }
    // One send_cmd to the stand-in unitdesk, as psgate sends it.
    static json desk(const std::string &method, const json &param, const std::string &device = kCamera)
    {
        httplib::Client cli("127.0.0.1", g_deskPort);
        cli.set_read_timeout(30, 0);
        json body = {{"method", method}, {"request_id", "r-" + method}, {"param", param}};
        // The device id is appended as it stands, so a caller can pass text that is already
        // percent-encoded.
        auto r = cli.Post("/v1/paas/unitdesk/device/send_cmd?device_id=" + device, body.dump(), "application/json");
        // No connection or a status other than 200 gives a null json, and a body that does not
        // parse gives a discarded one. Neither is an object, which is what the tests' is_object
        // checks catch.
        if (!r || r->status != 200) return json();
        return json::parse(r->body, nullptr, false);
    }
};

TEST_F(UnitdeskForwardTest, LiveViewReachesTheCameraOverSipAndEndsWithBye)
{
    std::string pidfile = g_dir->file("camera.pid");
    qorv::test::ChildOptions opt;
    opt.search_path = true;
    opt.output = qorv::test::ChildOptions::Output::File;
    opt.output_file = g_dir->file("sipp.out");
    opt.cwd = g_dir->path();
    // The main scenario registers the camera. The gateway's INVITE belongs to a different call, so
    // sipp hands it to the -oocsf scenario, which gets the simulator's path and pidfile through
    // -key. The -timeout ends sipp after 120 seconds if the test hangs.
    qorv::test::ChildProcess cam(
        {"sipp", "127.0.0.1:" + std::to_string(g_sipPort), "-sf", kScenarios + "/camera_register.xml", "-oocsf",
         kScenarios + "/camera_play.xml", "-i", "127.0.0.1", "-p", std::to_string(qorv::test::free_tcp_port()), "-cp",
         std::to_string(qorv::test::free_tcp_port()), "-m", "1", "-nostdin", "-s", kGateway, "-key", "dev", kCamera, "-key", "service", kGateway, "-key", "chan1", kChan1,
         "-key", "chan2", kChan2, "-key", "ps_camera", PS_CAMERA_TOOL_BINARY, "-key", "pidfile", pidfile, "-au", kCamera,
         "-ap", kPassword, "-timeout", "120s", "-timeout_error", "-trace_logs", "-trace_err"},
        opt);
    ASSERT_TRUE(cam.started());
    // No stream is asked for until the gateway has logged both the registration and the login, as
    // the INVITE needs a camera it knows and can reach.
    ASSERT_TRUE(g_log->wait(std::string("dev:") + kCamera + " register success")) << sippFiles();
    ASSERT_TRUE(g_log->wait(std::string("dev:") + kCamera + " send login ok")) << sippFiles();

    // Bound before the first request because its port goes into server_port. Packets that arrive
    // before next() is called wait in the socket's buffer.
    RtpSink sink;
    json r = desk("set_realtime_addr", {{"session_id", "fw-1"}, {"channel_index", 1}, {"stream_id", 1},
                                        {"play_mode", "live"}, {"inner_server_ip", "127.0.0.1"},
                                        {"server_ip", "127.0.0.1"}, {"server_port", sink.port()}});
    ASSERT_TRUE(r.is_object()) << g_desk->out();
    ASSERT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_EQ(r["method"], "set_realtime_addr");
    EXPECT_EQ(r["request_id"], "r-set_realtime_addr");
    EXPECT_EQ(r["result"]["trans_proto"], "udp");
    std::string ssrc = r["result"]["ssrc"];
    ASSERT_FALSE(ssrc.empty());
    // Carries no address: session_id and channel_index lead back to what set_realtime_addr gave,
    // so the two calls must come in this order with the same values.
    r = desk("play_start", {{"session_id", "fw-1"}, {"channel_index", 1}});
    EXPECT_EQ(r["error"]["errorcode"], 0) << r.dump();

    // The camera simulator, started by the camera's scenario, sends RTP
    // with the SSRC the gateway offered towards the port given.
    std::string pkt = sink.next(30000);
    // Twelve bytes is the fixed RTP header, and the checks below read up to byte 11.
    ASSERT_GE(pkt.size(), 12u) << "no RTP from the camera; sipp said:\n" << sippFiles();
    EXPECT_EQ(static_cast<uint8_t>(pkt[0]) >> 6, 2);
    // Bytes 8 to 11 hold the SSRC, highest byte first, while the gateway's answer gives it as
    // decimal text. For example 0B EB C2 01 is 200000001, and stoul reads "0200000001" as the same
    // number, dropping the leading zero.
    uint32_t got = (static_cast<uint8_t>(pkt[8]) << 24) | (static_cast<uint8_t>(pkt[9]) << 16) |
                   (static_cast<uint8_t>(pkt[10]) << 8) | static_cast<uint8_t>(pkt[11]);
    EXPECT_EQ(got, std::stoul(ssrc));

    r = desk("keep_alive", {{"session_id", "fw-1"}, {"channel_index", 1}});
    EXPECT_EQ(r["error"]["errorcode"], 0) << r.dump();

    // Marked before the stop is sent: the gateway may log the BYE before the HTTP answer is back,
    // and a later mark would miss that line.
    size_t before = g_log->mark();
    r = desk("realtime_stop", {{"session_id", "fw-1"}, {"channel_index", 1}});
    EXPECT_EQ(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_TRUE(g_log->wait("send BYE ok and delete the session", 20s, before));
    // The gateway's refusal comes back through the stand-in as it is.
    r = desk("realtime_stop", {{"session_id", "fw-1"}, {"channel_index", 1}});
    // The second stop comes only after the log has shown the session deleted, so the refusal is
    // certain to be about a session that is gone.
    EXPECT_NE(r["error"]["errorcode"], 0);
    EXPECT_EQ(r["error"]["message"], "Session not exist");
}

TEST_F(UnitdeskForwardTest, GatewayRefusalsAndUnsafeIdsComeBackAsErrors)
{
    // A device the gateway does not know.
    json r = desk("set_realtime_addr", {{"session_id", "fw-x"}, {"channel_index", 1}, {"server_ip", "127.0.0.1"},
                                        {"server_port", 30000}},
                  "34020000001320000077");
    // Needed before the next check: on a null json the errorcode would be null, which also differs
    // from 0, so a lost connection would pass for a refusal.
    ASSERT_TRUE(r.is_object());
    EXPECT_NE(r["error"]["errorcode"], 0) << r.dump();
    // A device id that would change the gateway's path is not forwarded.
    size_t before = g_log->mark();
    r = desk("play_start", {{"session_id", "fw-x"}}, "..%2F..%2Fadmin");
    ASSERT_TRUE(r.is_object());
    EXPECT_NE(r["error"]["errorcode"], 0) << r.dump();
    EXPECT_EQ(r["error"]["message"], "bad device id");
    // An error alone could have come from the gateway, so this looks for its log line for a
    // received command. Passing means waiting out the full 300 ms.
    EXPECT_FALSE(g_log->wait("sendcmdDeviceControl", 300ms, before));
}

}  // namespace
