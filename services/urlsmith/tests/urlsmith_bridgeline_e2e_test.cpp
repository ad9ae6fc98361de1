// A camera of another maker end to end in local mode: GStreamer's RTSP
// server is the camera (H.264 + AAC), the test support's unitdesk names it,
// the real bridgeline registers itself through the real key agent as a
// first-level server, urlsmith maps the camera's access protocol to
// bridgeline, hands out an RTMP or RTSP URL of the real playhub whose short
// token names bridgeline as the inner address, and Debian's ffprobe plays
// the URL: playhub pulls over Tolm from bridgeline, which pulls the camera.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "media/bridgeline/tests/bridgeline_process.h"
#include "services/urlsmith/tests/urlsmith_e2e_rig.h"
#include "tests/support/fake_unitdesk.h"
#include "tests/support/rtsp_test_servers.h"
#include "tests/support/test_env.h"

namespace {

using nlohmann::json;
using namespace qorv::test;

urlsmith_e2e::Rig *g_rig = nullptr;
GstRtspServer *g_camera = nullptr;
FakeUnitdesk *g_unitdesk = nullptr;
bltest::BridgelineProcess *g_bridge = nullptr;

class UrlsmithBridgeline : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(run_command("command -v ffprobe >/dev/null"), 0) << "ffprobe is needed";
        GstRtspOptions co;
        g_camera = new GstRtspServer(co);
        ASSERT_TRUE(g_camera->ready()) << g_camera->error();
        g_unitdesk = new FakeUnitdesk();
        ASSERT_EQ(g_unitdesk->start(), 0);
        g_unitdesk->set_bearer_secret(urlsmith_e2e::kSecret);
        UnitdeskSourceAnswer src;
        src.rtsp_url = g_camera->url("/h264");
        src.source_url = g_camera->url("/h264");
        g_unitdesk->set_source(src);

        g_rig = new urlsmith_e2e::Rig();
        g_rig->start_redis_and_agent("[playhub, bridgeline]");
        if (HasFatalFailure()) return;
        g_rig->start_playhub();
        if (HasFatalFailure()) return;

        // bridgeline signs its registration under the interface secret the
        // agent checks, and checks playhub's pull tokens under the stream
        // secret playhub signs with (one secret in local mode).
        g_bridge = new bltest::BridgelineProcess();
        g_bridge->stream_secret = urlsmith_e2e::kSecret;
        g_bridge->interface_secret = urlsmith_e2e::kSecret;
        g_bridge->idc_id = urlsmith_e2e::kIdc;
        g_bridge->unitdesk_port = g_unitdesk->port();
        g_bridge->agent_api_port = g_rig->agentPort;
        ASSERT_TRUE(g_bridge->start(*g_rig->agent)) << g_bridge->log();
        ASSERT_TRUE(g_rig->wait_registration("PAAS:BRIDGELINE:127.0.0.1", *g_bridge->proc))
            << g_bridge->log() << g_rig->agent->output();

        // urlsmith loads the registrations before its API opens.
        g_rig->start_urlsmith("[{protocol: QuanLoNvxPro, duv: BRIDGELINE}, {protocol: 'VIDEO_SOURCE:RTSP', duv: BRIDGELINE}]");
    }
    static void TearDownTestSuite()
    {
        delete g_rig;  // urlsmith and playhub first: bridgeline's viewers leave
        delete g_bridge;
        delete g_unitdesk;
        delete g_camera;
    }
    void SetUp() override
    {
        if (!g_rig || !g_rig->urlsmith) GTEST_SKIP() << "the rig did not start";
    }
};

TEST_F(UrlsmithBridgeline, FfprobePlaysTheURLsOfABridgelineSource)
{
    // Each case its own device: one access protocol per bridgeline stream.
    struct Case {
        const char *device;
        const char *access;
        const char *protocol;
        const char *unitdeskMethod;  // how bridgeline asks for the camera
    } cases[] = {
        {"blcamnvx", "QuanLoNvxPro", "rtmp", "get_rtsp_addr"},
        {"blcamnvx2", "QuanLoNvxPro", "rtsp", "get_rtsp_addr"},
        {"blcamsrc", "VIDEO_SOURCE:RTSP", "rtmp", "get_url"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + c.protocol);
        const int asked = g_unitdesk->count(c.unitdeskMethod);
        json r = g_rig->live(c.device, c.protocol, std::string("viewer-") + c.device, c.access);
        ASSERT_TRUE(r.is_object());
        ASSERT_EQ(r["code"], 1000) << r << g_rig->urlsmith_log();
        const std::string url = r["data"]["url"];
        const int port = std::string(c.protocol) == "rtmp" ? g_rig->rtmpPort : g_rig->rtspPort;
        const std::string prefix = std::string(c.protocol) + "://127.0.0.1:" + std::to_string(port) + "/live/" + c.device +
                                   "?token=";
        EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;

        const std::string out = g_rig->dir->file(std::string("probe-") + c.device + "-" + c.protocol + ".txt");
        std::string cmd = "timeout 60 ffprobe -v error ";
        if (std::string(c.protocol) == "rtsp") cmd += "-rtsp_transport tcp ";
        cmd += "-show_entries stream=codec_name -of csv=p=0 " + shell_quote(url) + " > " + shell_quote(out) + " 2>&1";
        EXPECT_EQ(run_command(cmd), 0) << read_file(out) << g_rig->playhub->out() << "\nbridgeline:\n" << g_bridge->log();
        const std::string streams = read_file(out);
        EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
        EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
        // bridgeline, not another server, pulled the camera for it.
        EXPECT_GT(g_unitdesk->count(c.unitdeskMethod), asked);
    }
}

// A device whose access protocol maps to no first-level server gets no URL.
TEST_F(UrlsmithBridgeline, AnUnmappedAccessProtocolGetsNoURL)
{
    json r = g_rig->live("blcamnone", "rtmp", "viewer-none", "HikEhome");
    ASSERT_TRUE(r.is_object());
    EXPECT_NE(r["code"], 1000) << r;
}

}  // namespace
