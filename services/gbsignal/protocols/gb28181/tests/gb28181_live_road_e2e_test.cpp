// The GB28181 road with every program of ours real: a camera (Debian's
// sipp) registers with a digest at gbsignal, which has the registry
// (fleetreg, on MariaDB, Redis, RabbitMQ and the key agent) check it; the
// registry tells the gateway of a channel added through its API on the
// gateway's inner send_cmd; a viewer (Debian's ffprobe) plays the camera
// over RTMP from playhub, which pulls it from psgate, which asks the
// stand-in unitdesk for the camera's media; the stand-in forwards the
// request to gbsignal, which INVITEs the camera; the camera's scenario
// starts the camera simulator towards psgate's port.  One stack for the
// whole program; every wait is on a program's log, its exit or a socket.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/jwt_key_config.h"
#include "http_client/http_client.h"
#include "platform/jwt_helper.h"
#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "gb28181_road_stack.h"
#include "tests/support/sipp_process.h"
#include "tests/support/test_env.h"

namespace {

using nlohmann::json;
using namespace qorv::test;
using namespace gbroad;

const std::string kScenarios = GB28181_SCENARIOS;
const char *kCamera = "34020000001320000001";
const char *kStranger = "34020000001320000005";
const char *kChan1 = "34020000001310000001";
const char *kChan2 = "34020000001310000002";
const char *kChan3 = "34020000001310000003";
const std::string kPassword = "cam-pass-" + random_text(8);

Stack *g_stack = nullptr;
std::unique_ptr<SippProcess> g_camera;

// A play token for playhub's live pull from psgate.
std::string pull_token() { return road_token(*g_stack, kCamera, "live"); }

class LiveRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(run_command("command -v sipp >/dev/null && command -v ffprobe >/dev/null"), 0);
        setenv("TZ", "Asia/Shanghai", 1);
        g_stack = new Stack();
        ASSERT_TRUE(g_stack->start()) << g_stack->failure;
        Stack &s = *g_stack;
        // The registry places a device on a gateway it has seen in Redis;
        // the gateway writes its record on its status pass, the registry
        // reads the records on its own pass.
        ASSERT_TRUE(s.fleetLog->wait("[ServiceMonitor]Start AccessServer Total:1", 90000)) << s.said();
        json add = s.registry(std::string("/v1/paas/fleetreg/device/add/") + kCamera,
                              {{"sip_auth_password", kPassword},
                               {"stream_transport_mode", "UDP"},
                               {"channels", {{{"channel_index", 1}, {"channel_id", kChan1}},
                                             {{"channel_index", 2}, {"channel_id", kChan2}}}}});
        ASSERT_EQ(add.value("code", 0), 1000) << add.dump() << s.said();
        json stranger = s.registry(std::string("/v1/paas/fleetreg/device/add/") + kStranger,
                                   {{"sip_auth_password", "the-stranger's-own"}, {"stream_transport_mode", "UDP"}});
        ASSERT_EQ(stranger.value("code", 0), 1000) << stranger.dump();

        g_camera = std::make_unique<SippProcess>(
            road_camera(s, kScenarios, "camera_play.xml", kCamera, kPassword, kChan1, kChan2));
        ASSERT_TRUE(g_camera->started());
    }
    static void TearDownTestSuite()
    {
        g_camera.reset();
        delete g_stack;
        g_stack = nullptr;
    }
};

TEST_F(LiveRoad, CameraRegistersAuthorisedByTheRegistryAndLogsLittle)
{
    Stack &s = *g_stack;
    ASSERT_TRUE(s.gbLog->wait(std::string("dev:") + kCamera + " register success")) << g_camera->output() << s.said();
    ASSERT_TRUE(s.gbLog->wait(std::string("dev:") + kCamera + " send login ok")) << s.said();
    // The device record names this gateway's API, which the registry's
    // notices then reach.
    const std::string key = std::string("QORV:") + kCamera;
    EXPECT_EQ(s.redis->command({"HGET", key, "das_port"}).str, std::to_string(s.gbApiPort));
    EXPECT_EQ(s.redis->command({"HGET", key, "device_status"}).str, "1");
    EXPECT_NE(s.redis->command({"HGET", key, "channels_info"}).str.find("channel_state"), std::string::npos);
    // At its default level the gateway logs a few lines per registration,
    // not one per step: from the registry's answer to the login notice.
    const std::string &t = s.gbLog->text();
    size_t a = t.find(std::string("dev:") + kCamera + " register success");
    size_t b = t.find(std::string("dev:") + kCamera + " send login ok");
    ASSERT_TRUE(a != std::string::npos && b != std::string::npos);
    size_t lines = 0;
    for (size_t p = t.rfind('\n', a) + 1; p <= b; p = t.find('\n', p) + 1) {
        std::string line = t.substr(p, t.find('\n', p) - p);
        if (line.find("Statistics[") == std::string::npos) ++lines;
    }
    EXPECT_LE(lines, 4u) << t.substr(a > 2000 ? a - 2000 : 0, b - a + 4000);
    // Neither the password nor the digest reach a log.
    EXPECT_EQ(s.gbLog->text().find(kPassword), std::string::npos);
    EXPECT_EQ(s.fleetLog->text().find(kPassword), std::string::npos);
}

TEST_F(LiveRoad, WrongPasswordIsRefusedByTheRegistry)
{
    Stack &s = *g_stack;
    SippOptions o;
    o.remote = "127.0.0.1:" + std::to_string(s.sipPort);
    o.scenario = kScenarios + "/camera_bad_auth.xml";
    o.service = kGateway;
    o.keys = {{"dev", kStranger}};
    o.auth_user = kStranger;
    o.auth_password = "not-the-password";
    o.timeout = "60s";
    SippProcess bad(o);
    EXPECT_EQ(bad.wait_exit(90000), 0) << s.said();
    EXPECT_TRUE(s.gbLog->wait(std::string("dev:") + kStranger + ",statusCode:400 register auth fail", 10000));
    EXPECT_FALSE(s.gbLog->text().find(std::string("dev:") + kStranger + " register success") != std::string::npos);
}

TEST_F(LiveRoad, RegistryTellsTheGatewayOfANewChannel)
{
    Stack &s = *g_stack;
    ASSERT_TRUE(s.gbLog->wait(std::string("dev:") + kCamera + " send login ok")) << s.said();
    size_t from = s.gbLog->mark();
    json r = s.registry(std::string("/v1/paas/fleetreg/channel/add/") + kCamera,
                        {{"channels", {{{"channel_index", 3}, {"channel_id", kChan3}}}}});
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump();
    // The registry's notice reached the gateway's inner route, which took
    // the channel.
    EXPECT_TRUE(s.gbLog->wait(std::string("[addGBChannel] "), 30000, from)) << s.said();
    EXPECT_TRUE(s.fleetLog->wait(std::string("[gb]add_gb_channel dev:") + kCamera + ", GBSIGNAL respond:", 30000))
        << s.said();
    EXPECT_NE(s.fleetLog->text().find("Errorcode:0"), std::string::npos) << s.fleetLog->text();
}

// One send_cmd to the stand-in unitdesk, as psgate sends it.
json desk(const std::string &method, const json &param, const std::string &device)
{
    httplib::Client cli("127.0.0.1", g_stack->deskPort);
    cli.set_read_timeout(30, 0);
    json body = {{"method", method}, {"request_id", "r-" + method}, {"param", param}};
    auto r = cli.Post("/v1/paas/unitdesk/device/send_cmd?device_id=" + device + "&access_protocol=gb28181", body.dump(),
                      "application/json");
    if (!r || r->status != 200) return json();
    return json::parse(r->body, nullptr, false);
}

TEST_F(LiveRoad, GatewayRefusalsAndUnsafeIdsComeBackThroughTheStandIn)
{
    Stack &s = *g_stack;
    ASSERT_TRUE(s.gbLog->wait(std::string("dev:") + kCamera + " send login ok")) << s.said();
    // A device the gateway does not know: its refusal comes back as it is.
    json r = desk("set_realtime_addr",
                  {{"session_id", "x-1"}, {"channel_index", 1}, {"server_ip", "127.0.0.1"}, {"server_port", 30000}},
                  "34020000001320000077");
    ASSERT_TRUE(r.is_object()) << s.deskLog->text();
    EXPECT_NE(r["error"]["errorcode"], 0) << r.dump();
    // An id that would change the gateway's path is not forwarded.
    size_t from = s.gbLog->mark();
    r = desk("play_start", {{"session_id", "x-1"}}, "..%2F..%2Fadmin");
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["error"]["message"], "bad device id") << r.dump();
    // A session the gateway does not have.
    r = desk("realtime_stop", {{"session_id", "x-404"}, {"channel_index", 1}}, kCamera);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["error"]["message"], "Session not exist") << r.dump();
    EXPECT_EQ(s.gbLog->text().find("admin", from), std::string::npos);
}

TEST_F(LiveRoad, FfprobePlaysTheCameraThroughPlayhubPsgateUnitdeskAndGbsignal)
{
    Stack &s = *g_stack;
    ASSERT_TRUE(s.gbLog->wait(std::string("dev:") + kCamera + " send login ok")) << s.said();
    std::string url = "rtmp://127.0.0.1:" + std::to_string(s.rtmpPort) + "/live/" + kCamera + "?token=" + pull_token();
    // Five seconds of the stream, every video frame decoded and counted.
    const VideoProbe p = probe_video(s, url, 5, 90);
    ASSERT_EQ(p.rc, 0) << p.out << g_camera->output() << s.said();
    ASSERT_TRUE(p.stream.is_object()) << p.out;
    EXPECT_EQ(p.stream.value("codec_name", ""), "h264");
    int frames = std::stoi(p.stream.value("nb_read_frames", std::string("0")));
    EXPECT_GT(frames, 10) << p.out;
    // The road it took: psgate asked the stand-in, which forwarded to the
    // gateway, which invited the camera and acknowledged its answer.
    EXPECT_NE(s.deskLog->text().find(std::string("forwarded set_realtime_addr for ") + kCamera + ": errorcode 0"),
              std::string::npos)
        << s.deskLog->text();
    EXPECT_NE(s.deskLog->text().find(std::string("forwarded play_start for ") + kCamera + ": errorcode 0"),
              std::string::npos);
    EXPECT_NE(s.gbLog->text().find("invite ok"), std::string::npos);
    // When the viewer has gone psgate ends the camera's media, and the
    // gateway ends the call with BYE.
    EXPECT_TRUE(s.deskLog->wait(std::string("forwarded realtime_stop for ") + kCamera + ": errorcode 0", 90000))
        << s.said();
    EXPECT_TRUE(s.gbLog->wait("send BYE ok and delete the session", 30000)) << s.said();
}

}  // namespace
