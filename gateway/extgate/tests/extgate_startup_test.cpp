// The extgate program as operators run it: its command line, its start-up
// failures (each ending with status 1), and a whole start with the real
// key agent, Redis and RabbitMQ, answering on its HTTP API and ending on
// SIGTERM with status 0.  The servers are started once for the program.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/jwt_helper.h"
#include "platform/stream_token.h"
#include "tolm/tolm_message.h"
#include "tolm/zuq_frame.h"
#include "tests/support/test_media.h"
#include "service/gateway_utils.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_config_center.h"
#include "tests/support/fake_onvif_camera.h"
#include "tests/support/rtsp_test_servers.h"
#include "tests/support/tolm_test_client.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/log_lines.h"
#include "tests/support/socket_wait.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "gateway/extgate/tests/extgate_program_rig.h"

using qorv::test::ChildOptions;
using qorv::test::ChildProcess;
using qorv::test::KeldAgentProcess;
using qorv::test::RabbitMqServer;
using qorv::test::ReadySignal;
using qorv::test::RedisServer;
using qorv::test::StartWait;
using qorv::test::TempDir;

namespace {

const std::string kBinary = EXTGATE_BINARY;
using extgate_test::bearer;
using extgate_test::kInterfaceSecret;
using extgate_test::kStreamSecret;
using extgate_test::Peers;
using extgate_test::post_json;
using extgate_test::write_config;
Peers *g_peers = nullptr;

class PeersEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_peers = std::make_unique<Peers>();
        ASSERT_EQ(m_peers->agent.start(), 0) << m_peers->agent.output();
        ASSERT_EQ(m_peers->redis.start(), 0);
        ASSERT_EQ(m_peers->mq.start(), 0);
        g_peers = m_peers.get();
    }
    void TearDown() override
    {
        g_peers = nullptr;
        m_peers.reset();
    }

private:
    std::unique_ptr<Peers> m_peers;
};

const ::testing::Environment *const kEnv = ::testing::AddGlobalTestEnvironment(new PeersEnv);

// Runs the program to its end: the exit status and what it wrote.
int run(const std::vector<std::string> &args, std::string &out)
{
    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p(argv);
    int status = p.wait_exit(60000);
    out = p.out();
    return status;
}

// The program's configuration on the peers; the ONVIF driver only where a
// case turns it on.
struct Config : extgate_test::ProgramConfig {
    Config() { onvif = false; }
    std::string text() const { return ProgramConfig::text(*g_peers); }
};

}  // namespace

TEST(ExtgateStartup, CommandLine)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {{}, 0, "Usage:\n\t-c config path\n\t-v build date\n\t-h help\n\n"},
        {{"-h"}, 0, "\t-h help"},
        {{"-v"}, 0, " Version: 1.4.0.20240509\n"},
        {{"-vx"}, 0, " LaunchTime: "},
        {{"-q"}, 1, "invalid param.\nUsage:"},
        {{"-c"}, 1, "invalid param."},
        {{"plain-name"}, 1, "Load local config failed: \n"},
        {{"-c", "/nonexistent/extgate.yaml"}, 1, "Load local config failed: /nonexistent/extgate.yaml"},
        // Only the first option counts.
        {{"-c", "/nonexistent/a.yaml", "-v"}, 1, "Load local config failed: /nonexistent/a.yaml"},
        {{"-v", "-c", "/nonexistent/a.yaml"}, 0, " Version: "},
    };
    for (const Case &c : cases) {
        std::string out;
        int status = run(c.args, out);
        std::string name = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(status, c.status) << name << "\n" << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << name << "\n" << out;
    }
    // The version text is followed by an empty line.
    std::string out;
    run({"-v"}, out);
    EXPECT_NE(out.find("\n\n"), std::string::npos);
}

// A start-up failure ends the process with status 1 and a line that says
// what failed.
TEST(ExtgateStartup, FailuresEndWithStatusOne)
{
    ASSERT_TRUE(g_peers);
    TempDir dir("extgate-start");
    {
        Config c;
        c.redis_port = qorv::test::free_tcp_port();  // nothing listens there
        std::string out;
        EXPECT_EQ(run({"-c", write_config(dir, c.text())}, out), 1) << out;
        EXPECT_NE(out.find("connect redis server fail."), std::string::npos) << out;
    }
    {
        // A secret the key agent cannot open.
        Config c;
        c.redis_port = g_peers->redis.port();
        c.redis_password_field = g_peers->agent.encrypt_foreign_field("x");
        std::string out;
        EXPECT_EQ(run({"-c", write_config(dir, c.text())}, out), 1) << out;
        EXPECT_NE(out.find("Load local config failed"), std::string::npos) << out;
    }
}

// A relative configuration path is read from where the program was
// started, although the program then works in its own folder.
TEST(ExtgateStartup, RelativeConfigPathIsReadFromTheLaunchFolder)
{
    ASSERT_TRUE(g_peers);
    TempDir dir("extgate-start");
    Config c;
    write_config(dir, c.text());
    const std::string folder = dir.path().substr(dir.path().rfind('/') + 1);
    for (const std::string &path : {std::string("extgate.yaml"), std::string("./extgate.yaml"),
                                     "../" + folder + "/extgate.yaml"}) {
        SCOPED_TRACE(path);
        ReadySignal ready;
        ChildOptions o;
        o.cwd = dir.path();
        o.env.push_back(ready.env());
        ChildProcess p({kBinary, "-c", path}, o);
        ASSERT_EQ(ready.wait(p), StartWait::Ready) << p.out();
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait_exit(30000), 0) << p.out();
    }
    // A relative path that names nothing there is reported as the file it
    // was taken for.
    ChildOptions o;
    o.cwd = dir.path();
    ChildProcess p({kBinary, "-c", "missing.yaml"}, o);
    EXPECT_EQ(p.wait_exit(60000), 1);
    EXPECT_NE(p.out().find("Load local config failed: " + dir.path() + "/missing.yaml"), std::string::npos) << p.out();
}

TEST(ExtgateStartup, StartsServesAndStopsOnSigterm)
{
    ASSERT_TRUE(g_peers);
    TempDir dir("extgate-start");
    Config c;
    std::string path = write_config(dir, c.text());

    ReadySignal ready;
    ChildOptions o;
    o.env.push_back(ready.env());
    ChildProcess p({kBinary, "-c", path}, o);
    ASSERT_EQ(ready.wait(p), StartWait::Ready) << p.out();
    EXPECT_EQ(ready.port("http"), c.api_port);
    // The media server listens in the local mode as well.
    EXPECT_EQ(ready.port("tolm"), c.tolm_port);

    httplib::Client http("127.0.0.1", c.api_port);
    http.set_connection_timeout(5);
    http.set_read_timeout(30);
    const std::string inner = "/v1/paas/inner/access_service/send_cmd/dev1";
    auto r = http.Post(inner, "{\"method\":\"x\",\"param\":{}}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    httplib::Headers h = {{"Authorization", bearer()}};
    r = http.Post(inner, h, "{\"method\":\"reboot\",\"param\":{}}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    Json::Value v = extgate::reader_string_to_json(r->body);
    EXPECT_EQ(v["error"]["errorcode"].asInt(), 1003) << r->body;
    r = http.Post("/v1/paas/media/device/get_vod_url", h, "{\"device_id\":\"d\"}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 501);
    // Bodies nested past every JSON reader's limit are refused, and the
    // server goes on serving.
    const std::string deep = std::string(100000, '[');
    r = http.Post("/v1/paas/das/devices/send_cmd/dev1", h, deep, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(extgate::reader_string_to_json(r->body)["code"].asInt(), 1003) << r->body;
    r = http.Post("/v1/paas/media/device/get_live_url", h, deep, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    r = http.Post(inner, h, "{\"method\":\"reboot\",\"param\":{}}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);

    // The log level follows the file while the program runs.
    std::string text = c.text();
    size_t at = text.find("log:\n  level: 2\n");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string("log:\n  level: 2\n").size(), "log:\n  level: 1\n");
    write_config(dir, text);
    EXPECT_TRUE(p.wait_output("set log level to 1", 20000)) << p.out();

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(30000), 0) << p.out();
    EXPECT_NE(p.out().find("extgate stopped"), std::string::npos);
}

namespace {

bool wait_status(const std::string &device_id, const std::string &status, int ms)
{
    return extgate_test::wait_status(g_peers->redis, device_id, status, ms);
}

// One case's program with the ONVIF driver on, started on the peers, and a
// client of its HTTP API.
struct OnvifProgram {
    TempDir dir{"extgate-start"};
    Config c;
    ReadySignal ready;
    std::unique_ptr<ChildProcess> p;
    std::unique_ptr<httplib::Client> http;

    // Starts the program; fails the case unless it says it is ready.
    void start()
    {
        c.onvif = true;
        ChildOptions o;
        o.env.push_back(ready.env());
        p = std::make_unique<ChildProcess>(std::vector<std::string>{kBinary, "-c", write_config(dir, c.text())}, o);
        ASSERT_EQ(ready.wait(*p), StartWait::Ready) << p->out();
        http = std::make_unique<httplib::Client>("127.0.0.1", c.api_port);
        http->set_connection_timeout(5);
        http->set_read_timeout(30);
    }
};

// A camera whose media is a GStreamer server's: the fake ONVIF camera's
// stream URIs are the server's address followed by `uri_path`.
struct StreamingCamera {
    qorv::test::GstRtspServer gst;
    std::unique_ptr<qorv::test::FakeOnvifCamera> cam;

    explicit StreamingCamera(const qorv::test::GstRtspOptions &go = {}) : gst(go) {}
    // Fails the case unless the server and the camera are up.
    void start(const std::string &uri_path = "")
    {
        ASSERT_TRUE(gst.ready()) << gst.error();
        qorv::test::FakeOnvifOptions co;
        co.password = "cam-secret";
        co.rtsp_base = "rtsp://127.0.0.1:" + std::to_string(gst.port()) + uri_path;
        cam = std::make_unique<qorv::test::FakeOnvifCamera>(co);
        ASSERT_TRUE(cam->ready()) << cam->error();
    }
};

// A fake ONVIF camera without media (password cam-secret); fails the case
// unless it is up.
void plain_camera(std::unique_ptr<qorv::test::FakeOnvifCamera> &cam)
{
    qorv::test::FakeOnvifOptions co;
    co.password = "cam-secret";
    cam = std::make_unique<qorv::test::FakeOnvifCamera>(co);
    ASSERT_TRUE(cam->ready()) << cam->error();
}

// Adds the ONVIF camera on `port` (password cam-secret) on the inner route
// as `dev`; fails the case unless the device hash says it is online.
void add_online_camera(OnvifProgram &g, const std::string &dev, int port)
{
    Json::Value v = post_json(*g.http, "/v1/paas/inner/access_service/send_cmd/" + dev,
                              extgate_test::add_device_body("Onvif", port, "cam-secret"));
    ASSERT_EQ(v["error"]["errorcode"].asInt(), 0) << extgate::writer_json_to_string(v);
    ASSERT_TRUE(wait_status(dev, "1", 60000)) << g.p->out();
}

// A fresh stream token registered for `dev`'s channel 0 main stream on a
// URL route (get_live_url, get_talk_url); `answer`, when given, gets the
// route's answer.
void url_token(OnvifProgram &g, const std::string &dev, const std::string &route, std::string &token,
               Json::Value *answer = nullptr)
{
    ASSERT_EQ(StreamToken::GenerateToken(token, kStreamSecret, 600), 0);
    Json::Value v = post_json(*g.http, "/v1/paas/media/device/" + route,
                              "{\"device_id\":\"" + dev + "\",\"channel_id\":0,\"stream_type\":0,\"url_token\":\"" +
                                  token + "\",\"url_once\":false,\"url_expire_seconds\":60,\"need_create_url\":true}");
    if (answer) *answer = v;
    ASSERT_EQ(v["code"].asInt(), 1000) << extgate::writer_json_to_string(v);
}

// Connects a player to the program's media server and presents `token`
// for `dev`'s stream of `mode` (live, talk).
void join(OnvifProgram &g, qorv::test::TolmTestClient &player, const std::string &mode, const std::string &dev,
          const std::string &token)
{
    ASSERT_EQ(player.connect("127.0.0.1", (uint16_t)g.c.tolm_port), 0);
    ASSERT_EQ(player.handshake(mode, dev, token), 0);
}

}  // namespace

// The assembled program end to end: a camera added on the inner route
// goes through the ONVIF driver and the device manager, comes online in
// Redis through the device events, answers a device method on the das
// route, and is gone once deleted.
// What anyone who reaches the gateway's ports can send as fast as he likes
// leaves a bounded trace, in the log files and on standard output alike:
// 5,000 API requests without a bearer and 2,000 Tolm connections whose first
// header announces more than any handshake may hold leave a line per
// interval of each statement, the later one with the count of those left
// out (the lines and their counts hold every one of the flood).
TEST(ExtgateStartup, StrangersFloodingTheApiAndTolmPortsLeaveBoundedLines)
{
    ASSERT_TRUE(g_peers);
    TempDir dir("extgate-flood");
    const std::string logs = dir.file("logs");
    Config c;
    std::string text = c.text();
    const std::string level = "log:\n  level: 2\n";
    const size_t at = text.find(level);
    ASSERT_NE(at, std::string::npos);
    text.insert(at + level.size(), "  path: " + logs + "\n");
    const std::string path = write_config(dir, text);
    ReadySignal ready;
    ChildOptions o;
    o.env.push_back(ready.env());
    o.output = ChildOptions::Output::File;
    o.output_file = dir.file("extgate.out");
    ChildProcess p({kBinary, "-c", path}, o);
    ASSERT_EQ(ready.wait(p), StartWait::Ready) << qorv::test::read_file(o.output_file);

    httplib::Client http("127.0.0.1", c.api_port);
    http.set_keep_alive(true);
    http.set_tcp_nodelay(true);
    http.set_read_timeout(30);
    uint64_t requests = 0, connections = 0;
    auto request = [&] {
        auto r = http.Post("/v1/paas/inner/access_service/send_cmd/dev1", "{\"method\":\"reboot\",\"param\":{}}",
                           "application/json");
        EXPECT_TRUE(r && r->status == 401);
        ++requests;
    };
    // A handshake header announcing 2 GB: refused on sight, the connection
    // closed by the gateway.
    auto connection = [&] {
        int fd = qorv::test::tcp_connect_from("127.0.0.1", c.tolm_port);
        ASSERT_GE(fd, 0);
        const unsigned char head[6] = {(unsigned char)(TOLM_MESSAGE_TYPE_HANDSHAKE_REQ >> 8),
                                       (unsigned char)TOLM_MESSAGE_TYPE_HANDSHAKE_REQ, 0x7f, 0xff, 0xff, 0xff};
        EXPECT_EQ(send(fd, head, sizeof head, MSG_NOSIGNAL), (ssize_t)sizeof head);
        std::string got;
        EXPECT_TRUE(qorv::test::read_until_closed(fd, got, 30000));
        close(fd);
        ++connections;
    };
    constexpr uint64_t kRequests = 5000, kConnections = 2000;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < kRequests; ++i) request();
    for (uint64_t i = 0; i < kConnections; ++i) connection();

    const char *bearer = "bearer token verify failed, path:";
    const char *opened = "new connection, peer flag:";
    const char *tooLong = "it's too long";
    // One more of each until every statement has written a line with the
    // count after the flood (the limit's interval after its previous line):
    // every one of the flood is in the lines then.
    std::map<const char *, size_t> mark;
    for (const char *s : {bearer, opened, tooLong})
        mark[s] = qorv::test::lines_with(qorv::test::files_under(logs), s).size();
    auto summarised = [&] {
        const std::string t = qorv::test::files_under(logs);
        for (const char *s : {bearer, opened, tooLong})
            if (!qorv::test::any_left_out(qorv::test::lines_with(t, s), mark[s])) return false;
        return true;
    };
    for (int i = 0; i < 300 && !summarised(); ++i) {
        request();
        connection();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const size_t bound = qorv::test::limited_lines_bound(std::chrono::steady_clock::now() - start);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(30000), 0);

    const std::string files = qorv::test::files_under(logs);
    const std::string out = qorv::test::read_file(o.output_file);
    struct Statement {
        const char *text;
        uint64_t flood, sent;  // 0: at most one a connection, not every connection
    } statements[] = {{bearer, kRequests, requests},
                      {opened, kConnections, connections},
                      {tooLong, kConnections, connections},
                      {"tolm connection on read error, close", 0, 0},
                      {"tolm connection on read parse message, close", 0, 0},
                      {"TolmConnection destruction success", 0, 0},
                      {"]ConnClose, fd:", kConnections, connections}};
    for (const auto &[where, t] : {std::pair<const char *, const std::string &>{"files", files}, {"stdout", out}}) {
        // No other statement on the way is written request by request
        // either (a burst-limited one may write ten lines an interval).
        const auto top = qorv::test::most_repeated(t);
        EXPECT_LE(top.first, 10 * bound) << where << ": " << top.second;
        for (const Statement &st : statements) {
            SCOPED_TRACE(std::string(where) + ": " + st.text);
            const std::vector<std::string> lines = qorv::test::lines_with(t, st.text);
            EXPECT_LE(lines.size(), bound) << (lines.empty() ? "" : lines.back());
            if (!st.sent) continue;
            ASSERT_FALSE(lines.empty());
            EXPECT_TRUE(qorv::test::any_left_out(lines)) << lines.back();
            EXPECT_GE(qorv::test::occurrences(lines), st.flood) << lines.back();
            EXPECT_LE(qorv::test::occurrences(lines), st.sent) << lines.back();
        }
    }
}

TEST(ExtgateStartup, OnvifCameraAddedOnTheInnerRoute)
{
    ASSERT_TRUE(g_peers);
    std::unique_ptr<qorv::test::FakeOnvifCamera> camera;
    ASSERT_NO_FATAL_FAILURE(plain_camera(camera));
    qorv::test::FakeOnvifCamera &cam = *camera;

    OnvifProgram g;
    ASSERT_NO_FATAL_FAILURE(g.start());
    ChildProcess &p = *g.p;
    httplib::Client &http = *g.http;
    const std::string inner = "/v1/paas/inner/access_service/send_cmd/cam-e2e-1";
    ASSERT_NO_FATAL_FAILURE(add_online_camera(g, "cam-e2e-1", cam.port()));

    // The same device again is known already.
    Json::Value v = post_json(http, inner, extgate_test::add_device_body("Onvif", cam.port(), "cam-secret"));
    EXPECT_EQ(v["error"]["errorcode"].asInt(), 1007);

    v = post_json(http, "/v1/paas/das/devices/send_cmd/cam-e2e-1",
                  "{\"method\":\"dev_get_hwinfo\",\"request_id\":\"r1\",\"param\":{\"device_id\":\"cam-e2e-1\"}}");
    EXPECT_NE(extgate::writer_json_to_string(v).find("cam-e2e-1"), std::string::npos)
        << extgate::writer_json_to_string(v);

    // A PTZ method on the das route reaches the camera as its SOAP request.
    size_t from = cam.mark();
    v = post_json(http, "/v1/paas/das/devices/send_cmd/cam-e2e-1",
                  "{\"method\":\"ptz_move_start\",\"request_id\":\"r2\",\"param\":{\"device_id\":\"cam-e2e-1\","
                  "\"channelid\":0,\"panLeft\":50,\"tiltUp\":25,\"zoomIn\":0}}");
    ASSERT_TRUE(cam.wait_output("ContinuousMove", 10000, from)) << extgate::writer_json_to_string(v);
    EXPECT_NE(cam.request_line("ContinuousMove", from).find("x=-0.200000 y=0.100000"), std::string::npos)
        << cam.request_line("ContinuousMove", from);

    v = post_json(http, inner, "{\"method\":\"del_device\",\"param\":{}}");
    EXPECT_EQ(v["error"]["errorcode"].asInt(), 0);
    // The device hash says offline once the device is taken away.
    EXPECT_TRUE(wait_status("cam-e2e-1", "0", 15000)) << p.out();

    // The password never reaches the log.
    EXPECT_EQ(p.out().find("cam-secret"), std::string::npos);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(30000), 0) << p.out();
}

// The device hashes say what the program serves across its own restarts: a
// hash of this gateway left online by a run that ended without its logouts
// is offline once the program is up (another gateway's stays), and a
// camera online at SIGTERM is offline when the program has ended.
TEST(ExtgateStartup, DeviceHashesAreOfflineAtStartAndAfterAStop)
{
    ASSERT_TRUE(g_peers);
    std::unique_ptr<qorv::test::FakeOnvifCamera> camera;
    ASSERT_NO_FATAL_FAILURE(plain_camera(camera));
    qorv::test::FakeOnvifCamera &cam = *camera;

    OnvifProgram g;
    const std::string own = std::to_string(g.c.api_port), other = std::to_string(g.c.api_port + 1);
    ASSERT_TRUE(g_peers->redis
                    .command({"HSET", "QORV:cam-stale-own", "das_ip", "127.0.0.1", "das_port", own, "device_status", "1"})
                    .ok);
    ASSERT_TRUE(g_peers->redis
                    .command({"HSET", "QORV:cam-stale-other", "das_ip", "127.0.0.1", "das_port", other,
                              "device_status", "1"})
                    .ok);
    ASSERT_NO_FATAL_FAILURE(g.start());
    EXPECT_EQ(g_peers->redis.command({"HGET", "QORV:cam-stale-own", "device_status"}).str, "0");
    EXPECT_EQ(g_peers->redis.command({"HGET", "QORV:cam-stale-other", "device_status"}).str, "1");

    ASSERT_NO_FATAL_FAILURE(add_online_camera(g, "cam-stop-1", cam.port()));
    g.p->signal(SIGTERM);
    EXPECT_EQ(g.p->wait_exit(30000), 0) << g.p->out();
    EXPECT_EQ(g_peers->redis.command({"HGET", "QORV:cam-stop-1", "device_status"}).str, "0") << g.p->out();
}

// Live view through the assembled program: the play-URL route registers
// the scheduler's short token with the media server, a Tolm player that
// presents it makes the device layer open the camera's RTSP stream (the
// GStreamer server behind the fake camera), and the player receives the
// camera's frames from a key frame on.
TEST(ExtgateStartup, LiveViewOfAnOnvifCamera)
{
    ASSERT_TRUE(g_peers);
    StreamingCamera sc;
    ASSERT_NO_FATAL_FAILURE(sc.start());

    OnvifProgram g;
    ASSERT_NO_FATAL_FAILURE(g.start());
    ChildProcess &p = *g.p;
    const std::string dev = "cam-live-1";
    ASSERT_NO_FATAL_FAILURE(add_online_camera(g, dev, sc.cam->port()));

    std::string token;
    Json::Value v;
    ASSERT_NO_FATAL_FAILURE(url_token(g, dev, "get_live_url", token, &v));
    EXPECT_EQ(v["data"]["url"].asString(),
              "tolm://127.0.0.1:" + std::to_string(g.c.tolm_port) + "/live/" + dev + "?token=" + token);

    qorv::test::TolmTestClient player;
    ASSERT_NO_FATAL_FAILURE(join(g, player, "live", dev, token));
    ASSERT_TRUE(player.wait_until([&] { return player.frames().size() >= 25; }, 30000)) << p.out();
    EXPECT_EQ(player.frames().front().frame_type, (uint32_t)FRAME_TYPE_I);

    // A second and a third player share the camera's one pull.
    std::vector<std::unique_ptr<qorv::test::TolmTestClient>> more;
    for (int i = 0; i < 2; i++) {
        std::string t;
        ASSERT_NO_FATAL_FAILURE(url_token(g, dev, "get_live_url", t));
        auto c2 = std::make_unique<qorv::test::TolmTestClient>();
        ASSERT_NO_FATAL_FAILURE(join(g, *c2, "live", dev, t));
        more.push_back(std::move(c2));
    }
    for (auto &m : more) {
        qorv::test::TolmTestClient *mp = m.get();
        ASSERT_TRUE(mp->wait_until([&] { return mp->frames().size() >= 10; }, 30000)) << p.out();
        EXPECT_EQ(mp->frames().front().frame_type, (uint32_t)FRAME_TYPE_I);
    }
    p.pump(0);
    auto count = [&](const std::string &needle) {
        size_t n = 0;
        for (size_t at = p.out().find(needle); at != std::string::npos; at = p.out().find(needle, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(count("\"method\":\"set_realtime_addr\""), 1u) << p.out();
    // The pull ends once the last player has left.
    player.close();
    for (auto &m : more) m->close();
    EXPECT_TRUE(p.wait_output("\"method\":\"realtime_stop\"", 30000)) << p.out();

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(30000), 0) << p.out();
}

// Outside the local mode the broker, Redis and the secrets come from the
// configuration centre before any service starts; the program then serves
// with them (a bearer signed with the centre's interface secret passes).
TEST(ExtgateStartup, StartsFromTheConfigurationCentre)
{
    ASSERT_TRUE(g_peers);
    Peers &pe = *g_peers;
    qorv::test::FakeConfigCenter centre("extgate", "default");
    ASSERT_EQ(centre.start(), 0);
    // The centre client's long poll ends only with the centre's answer, and
    // the program's stop waits for it: a short hold keeps the stop short.
    centre.set_poll_timeout_ms(1000);
    centre.set_namespace("paas.redis", {{"paas.redis.addr", "127.0.0.1"},
                                        {"paas.redis.port", std::to_string(pe.redis.port())},
                                        {"paas.redis.auth", pe.agent.encrypt_field(pe.redis.password())}});
    centre.set_namespace("global.rabbitmq.device",
                         {{"global.rabbitmq.device.addr", pe.mq.host()},
                          {"global.rabbitmq.device.port", std::to_string(pe.mq.port())},
                          {"global.rabbitmq.device.user", pe.mq.user()},
                          {"global.rabbitmq.device.password", pe.agent.encrypt_field(pe.mq.password())}});
    centre.set_namespace("global.jwt.interface",
                         {{"global.jwt.interface.secret.current", pe.agent.encrypt_field(kInterfaceSecret)}});
    centre.set_namespace("paas.jwt.stream",
                         {{"paas.jwt.stream.secret.current", pe.agent.encrypt_field(kStreamSecret)}});
    centre.set_namespace("global.elb.inside", {{"global.elb.inside.fleetreg", "127.0.0.1:1"}});

    int api_port = qorv::test::free_tcp_port();
    std::string text = "configuration_center: apollo\nlog:\n  level: 2\n"
                       "api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " +
                       std::to_string(api_port) + "\nunix:\n  addr: " + pe.agent.socket_path() +
                       "\napollo:\n  host: 127.0.0.1\n  port: " + std::to_string(centre.port()) +
                       "\n  appid: extgate\n  cluster: default\n  namespaces: [global.elb.inside, paas.redis, "
                       "global.rabbitmq.device, global.jwt.interface, paas.jwt.stream]\n"
                       "tolm:\n  listening_ip: 127.0.0.1\n  tolm_port: " +
                       std::to_string(qorv::test::free_tcp_port()) + "\n";
    TempDir dir("extgate-start");
    ReadySignal ready;
    ChildOptions o;
    o.env.push_back(ready.env());
    ChildProcess p({kBinary, "-c", write_config(dir, text)}, o);
    ASSERT_EQ(ready.wait(p), StartWait::Ready) << p.out();

    httplib::Client http("127.0.0.1", api_port);
    http.set_connection_timeout(5);
    http.set_read_timeout(30);
    Json::Value v = post_json(http, "/v1/paas/inner/access_service/send_cmd/d1", "{\"method\":\"none\",\"param\":{}}");
    EXPECT_EQ(v["error"]["errorcode"].asInt(), 1003) << p.out();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(30000), 0) << p.out();

    // A centre that cannot be reached ends the start with status 1.
    centre.stop();
    std::string out;
    EXPECT_EQ(run({"-c", write_config(dir, text)}, out), 1) << out;
}

// A camera deleted while a player plays it: the player's stream ends, and
// the program goes on serving and stops cleanly.
TEST(ExtgateStartup, CameraDeletedMidStream)
{
    ASSERT_TRUE(g_peers);
    StreamingCamera sc;
    ASSERT_NO_FATAL_FAILURE(sc.start());

    OnvifProgram g;
    ASSERT_NO_FATAL_FAILURE(g.start());
    ChildProcess &p = *g.p;
    httplib::Client &http = *g.http;
    const std::string dev = "cam-gone-1";
    const std::string inner = "/v1/paas/inner/access_service/send_cmd/" + dev;
    ASSERT_NO_FATAL_FAILURE(add_online_camera(g, dev, sc.cam->port()));
    std::string token;
    ASSERT_NO_FATAL_FAILURE(url_token(g, dev, "get_live_url", token));
    qorv::test::TolmTestClient player;
    ASSERT_NO_FATAL_FAILURE(join(g, player, "live", dev, token));
    ASSERT_TRUE(player.wait_until([&] { return player.frames().size() >= 10; }, 30000)) << p.out();

    Json::Value v = post_json(http, inner, "{\"method\":\"del_device\",\"param\":{}}");
    EXPECT_EQ(v["error"]["errorcode"].asInt(), 0);
    EXPECT_TRUE(player.wait_until([&] { return player.peer_closed(); }, 60000)) << p.out();
    player.close();

    v = post_json(http, inner, "{\"method\":\"reboot\",\"param\":{}}");
    EXPECT_EQ(v["error"]["errorcode"].asInt(), 1003);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(30000), 0) << p.out();
}

// Talk through the assembled program: a talk player (its token from the
// talk URL route) on top of a live view gets talk ready from the camera's
// ONVIF back channel, and the G.711 audio it sends reaches the camera (the
// GStreamer server's back-channel file).
TEST(ExtgateStartup, TalkReachesTheCamerasBackChannel)
{
    ASSERT_TRUE(g_peers);
    qorv::test::GstRtspOptions go;
    go.talk_codec = "pcma";
    StreamingCamera sc(go);
    // The camera's stream URI names the server's media with a back channel.
    ASSERT_NO_FATAL_FAILURE(sc.start("/talk?path="));
    const qorv::test::GstRtspServer &gst = sc.gst;

    OnvifProgram g;
    ASSERT_NO_FATAL_FAILURE(g.start());
    ChildProcess &p = *g.p;
    const std::string dev = "cam-talk-1";
    ASSERT_NO_FATAL_FAILURE(add_online_camera(g, dev, sc.cam->port()));

    std::string live_token;
    ASSERT_NO_FATAL_FAILURE(url_token(g, dev, "get_live_url", live_token));
    qorv::test::TolmTestClient live;
    ASSERT_NO_FATAL_FAILURE(join(g, live, "live", dev, live_token));
    ASSERT_TRUE(live.wait_until([&] { return !live.frames().empty(); }, 30000)) << p.out();

    std::string talk_token;
    ASSERT_NO_FATAL_FAILURE(url_token(g, dev, "get_talk_url", talk_token));
    qorv::test::TolmTestClient talk;
    ASSERT_NO_FATAL_FAILURE(join(g, talk, "talk", dev, talk_token));
    // Talk ready: the camera's back channel is set up; with it the talk
    // stream's description, the back channel's format (A-law, 8 kHz, mono),
    // before the client asks for talk start.
    ASSERT_TRUE(talk.wait_for(TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY, 1, 30000)) << p.out();
    ASSERT_TRUE(talk.wait_for(TOLM_MESSAGE_TYPE_CMD_TALK_START_RES, 1, 10000)) << p.out();
    for (const auto &m : talk.messages()) {
        if (m.type != TOLM_MESSAGE_TYPE_CMD_TALK_START_RES) continue;
        const Json::Value a = extgate::reader_string_to_json(m.payload());
        ASSERT_TRUE(a.isObject()) << m.payload();
        EXPECT_EQ(a["result"].asInt(), 0) << m.payload();
        const Json::Value param = extgate::reader_string_to_json(a["param"].asString());
        ASSERT_TRUE(param.isObject()) << m.payload();
        EXPECT_EQ(param["audio_codec"].asInt(), 1) << m.payload();
        EXPECT_EQ(param["sample"].asInt(), 8000) << m.payload();
        EXPECT_EQ(param["channel"].asInt(), 1) << m.payload();
    }
    TolmMessage start(TOLM_MESSAGE_TYPE_CMD_TALK_START);
    ASSERT_EQ(talk.send_message(start), 0);

    const std::string sent = extgate_test::send_talk_audio(talk);
    ASSERT_FALSE(sent.empty());
    auto received = [&] { return qorv::test::read_file(gst.talk_file()); };
    // Every byte, in order.
    EXPECT_TRUE(live.wait_until([&] { return received() == sent; }, 30000))
        << received().size() << " of " << sent.size() << "\n" << p.out();
    talk.close();
    live.close();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(30000), 0) << p.out();
}
