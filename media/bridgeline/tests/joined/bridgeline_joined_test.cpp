// Two bridgeline programs (shell and sessions together) sharing one real
// Redis, their secrets opened by a key agent, a GStreamer RTSP camera named
// by the test support's unitdesk: a play URL minted by one instance's inner
// API is played from the other instance over Tolm, and a once-only token is
// admitted by exactly one of them.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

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
    // Posts a description to the inner API; the minted inner URL's token.
    std::string mint(const std::string &device, bool once)
    {
        std::string token;
        EXPECT_EQ(StreamToken::GenerateToken(token, kStream, 300), 0);
        json d = {{"url_token", token},        {"device_id", device}, {"channel_id", 1},
                  {"stream_type", 0},          {"url_once", once},    {"url_expire_seconds", 300},
                  {"access_mode", "QuanLoNvxLite"}, {"need_create_url", true}};
        httplib::Client c("127.0.0.1", http_port);
        c.set_read_timeout(10, 0);
        httplib::Headers h = {{"Authorization", "Bearer " + tolm_make_interface_token_with(0, kIface, 60, "urlsmith")}};
        auto r = c.Post("/v1/paas/media/device/get_live_url", h, d.dump(), "application/json");
        EXPECT_TRUE(r);
        if (!r) return "";
        EXPECT_EQ(r->status, 200) << r->body;
        json j = json::parse(r->body, nullptr, false);
        std::string inner = j["data"].value("inner_url", "");
        EXPECT_EQ(inner, "tolm://127.0.0.1:" + std::to_string(tolm_port) + "/live/" + device + "?token=" + token);
        return token;
    }
};

size_t key_frames(const TolmTestClient &c)
{
    size_t n = 0;
    for (const auto &f : c.frames()) n += f.frame_type == (uint32_t)FRAME_TYPE_I ? 1 : 0;
    return n;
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
    TolmTestClient viewer;
    ASSERT_EQ(viewer.connect("127.0.0.1", (uint16_t)b.tolm_port), 0);
    ASSERT_EQ(viewer.handshake("live", "cam-shared", token), 0) << b.proc->out();
    EXPECT_TRUE(viewer.wait_until([&] { return key_frames(viewer) >= 1 && viewer.frames().size() >= 20; }, 30000))
        << b.proc->out();
    // A play mode the token does not grant is refused.
    TolmTestClient vod;
    ASSERT_EQ(vod.connect("127.0.0.1", (uint16_t)a.tolm_port), 0);
    EXPECT_NE(vod.handshake("vod", "cam-shared", token), 0);
    viewer.close();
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

}  // namespace
