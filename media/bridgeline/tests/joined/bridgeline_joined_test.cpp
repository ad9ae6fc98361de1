// Two bridgeline programs (shell and sessions together) sharing one real
// Redis, their secrets opened by a key agent, a GStreamer RTSP camera named
// by the test support's unitdesk: a play URL minted by one instance's inner
// API is played from the other instance over Tolm, and a once-only token is
// admitted by exactly one of them.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/http_cluster_manager.h"
#include "platform/stream_token.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/fake_unitdesk.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
#include "tests/support/rtsp_test_servers.h"
#include "tests/support/test_env.h"
#include "tests/support/tolm_test_client.h"
#include "tolm/zuq_frame.h"

using nlohmann::json;
using qorv::test::ChildProcess;
using qorv::test::TolmTestClient;

namespace {

const std::string kStream = "joined-stream-secret";
const std::string kIface = "joined-interface-secret";

qorv::test::RedisServer *g_redis;
qorv::test::FakeKeyAgent *g_agent;
qorv::test::FakeUnitdesk *g_unitdesk;
qorv::test::GstRtspServer *g_camera;

struct Instance {
    qorv::test::TempDir dir{"qorv-bljoin"};
    int http_port = qorv::test::free_tcp_port();
    int tolm_port = qorv::test::free_tcp_port();
    qorv::test::ReadySignal ready;
    std::unique_ptr<ChildProcess> proc;

    bool start()
    {
        auto enc = [](const std::string &s) { return "\"" + g_agent->encrypt_field(s) + "\""; };
        std::string y = "configuration_center: local\nenable_url_short_token: \"true\"\n";
        y += "unix:\n  addr: " + g_agent->socket_path() + "\n";
        y += "log:\n  level: info\n  path: " + dir.file("logs") + "\n  filename: bridgeline\n";
        y += "host:\n  service_name: bridgeline\n  idc_id: CENTER\n  jwt_timeout: 60\n";
        y += "paas_elb_addr: http://127.0.0.1:" + std::to_string(g_unitdesk->port()) + "\n";
        y += "jwt_stream:\n  cur_passwd: " + enc(kStream) + "\n";
        y += "jwt_interface:\n  cur_passwd: " + enc(kIface) + "\n";
        y += "paas_redis:\n  ip: 127.0.0.1\n  port: " + std::to_string(g_redis->port()) + "\n";
        y += "agent_api_service:\n  agent_service_ip: 127.0.0.1\n  agent_service_port: " +
             std::to_string(qorv::test::free_tcp_port()) + "\n";
        y += "http_server:\n  addr: 127.0.0.1\n  port: " + std::to_string(http_port) + "\n";
        y += "tolm_server:\n  - listen_addr: 127.0.0.1\n    wan_addr: 127.0.0.1\n    lan_addr: 127.0.0.1\n    port: " +
             std::to_string(tolm_port) + "\n";
        y += "access_service:\n  - nvxpro_access:\n      listen_start: 32000\n      listen_end: 32100\n";
        qorv::test::write_file(dir.file("bl.yaml"), y);
        qorv::test::ChildOptions o;
        o.env.push_back(ready.env());
        proc = std::make_unique<ChildProcess>(std::vector<std::string>{BRIDGELINE_BINARY, "-c", dir.file("bl.yaml")}, o);
        return ready.wait(*proc) == qorv::test::StartWait::Ready;
    }
    // Posts a description of `token` to the inner API: the answer's code
    // (-1 without an answer), and in `bearer` the caller's JWT.
    int post(const std::string &device, bool once, const std::string &token, std::string *bearer = nullptr)
    {
        json d = {{"url_token", token},        {"device_id", device}, {"channel_id", 1},
                  {"stream_type", 0},          {"url_once", once},    {"url_expire_seconds", 300},
                  {"access_mode", "QuanLoNvxLite"}, {"need_create_url", true}};
        httplib::Client c("127.0.0.1", http_port);
        c.set_read_timeout(10, 0);
        const std::string jwt = tolm_make_interface_token_with(0, kIface, 60, "urlsmith");
        if (bearer) *bearer = jwt;
        httplib::Headers h = {{"Authorization", "Bearer " + jwt}};
        auto r = c.Post("/v1/paas/media/device/get_live_url", h, d.dump(), "application/json");
        if (!r) return -1;
        json j = json::parse(r->body, nullptr, false);
        int code = j.is_object() ? j.value("code", -1) : -1;
        if (code == 1000) {
            EXPECT_EQ(r->status, 200) << r->body;
            std::string inner = j["data"].value("inner_url", "");
            EXPECT_EQ(inner, "tolm://127.0.0.1:" + std::to_string(tolm_port) + "/live/" + device + "?token=" + token);
        } else {
            EXPECT_EQ(r->status, 500) << r->body;
            EXPECT_EQ(r->body, "{\"code\":1006,\"msg\":\"Server internal error\"}");
        }
        return code;
    }
    // Posts a new token's description; the token, "" when it was refused.
    std::string mint(const std::string &device, bool once, std::string *bearer = nullptr)
    {
        std::string token;
        EXPECT_EQ(StreamToken::GenerateToken(token, kStream, 300), 0);
        int code = post(device, once, token, bearer);
        EXPECT_EQ(code, 1000);
        return code == 1000 ? token : "";
    }
    // Everything the program logged: its log folder and its output.
    std::string logs()
    {
        std::string all = proc ? proc->out() : "";
        std::error_code ec;
        for (const auto &e : std::filesystem::recursive_directory_iterator(dir.file("logs"), ec))
            if (e.is_regular_file()) all += qorv::test::read_file(e.path().string());
        return all;
    }
};

size_t key_frames(const TolmTestClient &c)
{
    size_t n = 0;
    for (const auto &f : c.frames()) n += f.frame_type == (uint32_t)FRAME_TYPE_I ? 1 : 0;
    return n;
}

// Plays `device` live from `at` with `token` until a key frame and 20
// frames came, then ends the play.
void play(Instance &at, const std::string &device, const std::string &token)
{
    TolmTestClient viewer;
    ASSERT_EQ(viewer.connect("127.0.0.1", (uint16_t)at.tolm_port), 0);
    ASSERT_EQ(viewer.handshake("live", device, token), 0) << at.proc->out();
    EXPECT_TRUE(viewer.wait_until([&] { return key_frames(viewer) >= 1 && viewer.frames().size() >= 20; }, 30000))
        << at.proc->out();
    viewer.close();
}

class BridgelineJoined : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_redis = new qorv::test::RedisServer();
        ASSERT_EQ(g_redis->start(), 0);
        g_agent = new qorv::test::FakeKeyAgent();
        ASSERT_EQ(g_agent->start(), 0);
        qorv::test::GstRtspOptions o;
        g_camera = new qorv::test::GstRtspServer(o);
        ASSERT_TRUE(g_camera->ready()) << g_camera->error();
        g_unitdesk = new qorv::test::FakeUnitdesk();
        ASSERT_EQ(g_unitdesk->start(), 0);
        g_unitdesk->set_bearer_secret(kIface);
        qorv::test::UnitdeskSourceAnswer src;
        src.rtsp_url = g_camera->url("/h264");
        g_unitdesk->set_source(src);
    }
    static void TearDownTestSuite()
    {
        delete g_unitdesk;
        delete g_camera;
        delete g_agent;
        delete g_redis;
    }
};

TEST_F(BridgelineJoined, UrlMintedOnOneInstanceIsPlayedFromTheOther)
{
    Instance a, b;
    ASSERT_TRUE(a.start()) << a.proc->out();
    ASSERT_TRUE(b.start()) << b.proc->out();
    std::string token = a.mint("cam-shared", false);
    ASSERT_FALSE(token.empty());
    play(b, "cam-shared", token);
    // A play mode the token does not grant is refused.
    TolmTestClient vod;
    ASSERT_EQ(vod.connect("127.0.0.1", (uint16_t)a.tolm_port), 0);
    EXPECT_NE(vod.handshake("vod", "cam-shared", token), 0);
}

TEST_F(BridgelineJoined, OnceOnlyTokenIsAdmittedByOneInstance)
{
    Instance a, b;
    ASSERT_TRUE(a.start()) << a.proc->out();
    ASSERT_TRUE(b.start()) << b.proc->out();
    std::string token = a.mint("cam-once", true);
    ASSERT_FALSE(token.empty());
    TolmTestClient first, second;
    ASSERT_EQ(first.connect("127.0.0.1", (uint16_t)b.tolm_port), 0);
    ASSERT_EQ(second.connect("127.0.0.1", (uint16_t)a.tolm_port), 0);
    int r1 = first.handshake("live", "cam-once", token);
    int r2 = second.handshake("live", "cam-once", token);
    EXPECT_EQ((r1 == 0 ? 1 : 0) + (r2 == 0 ? 1 : 0), 1) << r1 << " " << r2 << "\n"
                                                        << a.proc->out() << b.proc->out();
    EXPECT_EQ(g_redis->get("PAAS:URL:BRIDGELINE_MEDIA:" + token), "{used : 1}");
}

// A whole play (minted on the inner API, played over Tolm, ended) leaves
// neither the play token nor its signature, nor the caller's JWT signature,
// nor a secret in anything the program logs.
TEST_F(BridgelineJoined, AWholePlayLogsNoTokenAndNoSecret)
{
    Instance a;
    ASSERT_TRUE(a.start()) << a.proc->out();
    std::string bearer;
    std::string token = a.mint("cam-logs", false, &bearer);
    ASSERT_FALSE(token.empty());
    play(a, "cam-logs", token);
    // The session's end is logged before the program is stopped, so that
    // the lines of the whole play are in.
    EXPECT_TRUE(a.proc->wait_output("] release session", 60000)) << a.proc->out();
    a.proc->stop(10000);
    const std::string logs = a.logs();
    ASSERT_NE(logs.find("cam-logs"), std::string::npos) << "the play was not logged at all";
    const std::string signature = token.substr(token.rfind('_') + 1);
    const std::string bearer_signature = bearer.substr(bearer.rfind('.') + 1);
    ASSERT_GE(signature.size(), 8u);
    ASSERT_GE(bearer_signature.size(), 8u);
    const std::pair<const char *, std::string> secrets[] = {
        {"play token", token},       {"play token signature", signature}, {"bearer JWT", bearer},
        {"bearer signature", bearer_signature}, {"stream secret", kStream},   {"interface secret", kIface},
    };
    for (const auto &[what, text] : secrets) {
        size_t at = logs.find(text);
        EXPECT_EQ(at, std::string::npos) << what << " logged: "
                                         << logs.substr(logs.rfind('\n', at) + 1, logs.find('\n', at) - logs.rfind('\n', at));
    }
}

// Redis restarted under a running instance: every description posted after
// it is either in Redis (so the other instance finds it) or answered as a
// failure; one posted while Redis is down is answered as a failure and may
// be posted again once Redis is back.
TEST_F(BridgelineJoined, PostsAcrossARedisRestartAreStoredOrRefused)
{
    Instance a;
    ASSERT_TRUE(a.start()) << a.proc->out();
    // Use the pooled connections before the restart.
    for (int i = 0; i < 4; ++i) {
        std::string t = a.mint("cam-restart-" + std::to_string(i), false);
        ASSERT_FALSE(t.empty());
        EXPECT_TRUE(!g_redis->get("PAAS:URL:BRIDGELINE_MEDIA:" + t).empty());
    }
    std::string while_down;
    ASSERT_EQ(StreamToken::GenerateToken(while_down, kStream, 300), 0);
    int down_code = 0;
    ASSERT_EQ(g_redis->restart([&] { down_code = a.post("cam-down", false, while_down); }), 0);
    EXPECT_EQ(down_code, 1006) << a.proc->out();
    int stored = 0;
    for (int i = 0; i < 6; ++i) {
        std::string t;
        ASSERT_EQ(StreamToken::GenerateToken(t, kStream, 300), 0);
        int code = a.post("cam-after-" + std::to_string(i), false, t);
        bool found = false;
        g_redis->get("PAAS:URL:BRIDGELINE_MEDIA:" + t, &found);
        if (code == 1000) {
            EXPECT_TRUE(found) << "answered Success without a record, post " << i << "\n" << a.proc->out();
            ++stored;
        } else {
            EXPECT_EQ(code, 1006) << i;
            EXPECT_FALSE(found) << i;
        }
    }
    // Redis is back and answers: the posts are stored, not refused.
    EXPECT_EQ(stored, 6) << a.proc->out();
    // The one refused while Redis was down is not held back as a repeat.
    EXPECT_EQ(a.post("cam-down", false, while_down), 1000) << a.proc->out();
    EXPECT_FALSE(g_redis->get("PAAS:URL:BRIDGELINE_MEDIA:" + while_down).empty());
    // And the other instance admits it.
    Instance b;
    ASSERT_TRUE(b.start()) << b.proc->out();
    play(b, "cam-down", while_down);
}

}  // namespace
