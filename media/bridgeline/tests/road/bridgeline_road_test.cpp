// A camera of another maker behind bridgeline, played from the second-level
// player servers: GStreamer's RTSP server is the camera (H.264 + AAC), the
// test support's unitdesk names it to the real bridgeline program, and the
// real dash (HLS) and the real flowcast (HTTP-FLV) pull the stream over Tolm
// from bridgeline, the way they pull from psgate and devgate.  ffprobe reads
// the HLS playlist's segments and the HTTP-FLV stream.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/bridgeline/tests/bridgeline_process.h"
#include "media/dash/tests/dash_e2e_rig.h"
#include "media/flowcast/tests/flowcast_e2e_rig.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_unitdesk.h"
#include "tests/support/ready_wait.h"
#include "tests/support/rtsp_test_servers.h"
#include "tests/support/test_env.h"

namespace {

// The stream key: dash and flowcast sign their pull tokens under it, so
// bridgeline must check under the same.
const std::string kStream = "bl-road-stream-secret";
const std::string kIface = "bl-road-interface-secret";

qorv::test::GstRtspServer *g_camera = nullptr;
qorv::test::FakeUnitdesk *g_unitdesk = nullptr;
dash_e2e::DashRig *g_dash = nullptr;
flowcast_e2e::FlowcastRig *g_flowcast = nullptr;

// The bridgeline program; its secrets are opened by dash's key agent.
bltest::BridgelineProcess *g_bridge = nullptr;

class BridgelineRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        qorv::test::GstRtspOptions o;
        g_camera = new qorv::test::GstRtspServer(o);
        ASSERT_TRUE(g_camera->ready()) << g_camera->error();
        g_unitdesk = new qorv::test::FakeUnitdesk();
        ASSERT_EQ(g_unitdesk->start(), 0);
        g_unitdesk->set_bearer_secret(kIface);
        qorv::test::UnitdeskSourceAnswer src;
        src.rtsp_url = g_camera->url("/h264");
        g_unitdesk->set_source(src);
        g_dash = new dash_e2e::DashRig();
        g_dash->stream_secret = kStream;
        ASSERT_TRUE(g_dash->start()) << g_dash->tail();
        g_flowcast = new flowcast_e2e::FlowcastRig();
        g_flowcast->stream_secret = kStream;
        ASSERT_TRUE(g_flowcast->start()) << g_flowcast->tail();
        g_bridge = new bltest::BridgelineProcess();
        g_bridge->stream_secret = kStream;
        g_bridge->interface_secret = kIface;
        g_bridge->unitdesk_port = g_unitdesk->port();
        ASSERT_TRUE(g_bridge->start(g_dash->agent)) << g_bridge->log();
    }
    static void TearDownTestSuite()
    {
        delete g_bridge;
        delete g_flowcast;
        delete g_dash;
        delete g_unitdesk;
        delete g_camera;
    }
    void SetUp() override
    {
        if (!g_bridge || !g_bridge->proc) GTEST_SKIP() << "the rig did not start";
    }
    std::vector<std::string> tokens;
};

// dash's live playlist of the camera: every TS segment listed holds H.264
// and AAC for ffprobe.
TEST_F(BridgelineRoad, CameraPlaysFromDashAsHls)
{
    // dash names a segment "<device>_<channel>_<type>-<n>.ts" and takes the
    // stream back up to the first '-': a device id of the test has none.
    const std::string url = dash_e2e::register_live_url(*g_dash, tokens, "blcamhls", "QuanLoNvxPro", 1, 0, g_bridge->inner());
    ASSERT_FALSE(url.empty()) << g_dash->tail();
    const std::string file = g_dash->dir.file("blcam.m3u8");
    ASSERT_TRUE(dash_e2e::fetch(url, file)) << g_dash->tail() << "\nbridgeline:\n" << g_bridge->log();
    const std::string text = qorv::test::read_file(file);
    const std::vector<std::string> uris = dash_e2e::playlist_uris(text);
    ASSERT_FALSE(uris.empty()) << text;
    int probed = 0;
    for (size_t i = 0; i < uris.size(); ++i) {
        const std::string seg = g_dash->dir.file("blcam-" + std::to_string(i) + ".ts");
        // A segment listed a moment ago may have left the window since.
        if (!dash_e2e::fetch(dash_e2e::resolve(url, uris[i]), seg)) continue;
        ++probed;
        std::string errors;
        const std::string streams = dash_e2e::probe_streams(seg, &errors);
        EXPECT_EQ(errors, "") << uris[i];
        EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
        EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
    }
    EXPECT_GE(probed, 1);
    EXPECT_GE(g_unitdesk->count("get_rtsp_addr"), 1);
}

// flowcast's HTTP-FLV URL of the camera: ffprobe finds H.264 and AAC.
TEST_F(BridgelineRoad, CameraPlaysFromFlowcastAsHttpFlv)
{
    const std::string url = flowcast_e2e::register_url(*g_flowcast, tokens, "blcamflv", "HTTP_FLV", g_bridge->inner(),
                                                       nullptr, nullptr, "QuanLoNvxPro", 1, 0);
    ASSERT_FALSE(url.empty()) << g_flowcast->tail();
    const std::string base = g_flowcast->dir.file("blcamflv");
    const std::string cmd = "timeout 60 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                            qorv::test::shell_quote(url) + " > " + base + ".out 2>" + base + ".err; echo $? > " + base + ".rc";
    ASSERT_EQ(qorv::test::run_command(cmd), 0);
    EXPECT_EQ(qorv::test::read_file(base + ".rc"), "0\n") << qorv::test::read_file(base + ".err") << g_flowcast->tail()
                                                         << "\nbridgeline:\n" << g_bridge->log();
    const std::string streams = qorv::test::read_file(base + ".out");
    EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
}

}  // namespace
