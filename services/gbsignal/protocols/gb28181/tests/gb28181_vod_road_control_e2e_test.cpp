// Playback control on the GB28181 road, every program of ours real: an RTMP
// player (the test's own, on our RTMP stack) plays a camera's recording from
// playhub, which pulls it from psgate in mode "vod"; psgate has the stand-in
// unitdesk ask gbsignal for the replay, and gbsignal INVITEs the camera
// (sipp) with an s=Playback offer, whose scenario starts the camera
// simulator.  The player then pauses, resumes and seeks: each command goes
// playhub -> psgate -> unitdesk -> gbsignal, which sends the camera a
// MANSRTSP request in an INFO of the replay's call; the camera's scenario
// stops its simulator on PAUSE and lets it go on on PLAY, and the player
// sees its frames stop and start again.  Every wait is on a program's log,
// a file the camera writes, or what the player receives.
#include <cstdlib>
#include <filesystem>

#include "gb28181_road_stack.h"
#include "tests/support/rtmp_play_client.h"
#include "tests/support/sipp_process.h"

namespace {

using namespace gbroad;

const std::string kScenarios = GB28181_SCENARIOS;
const char *kCamera = "34020000001320000041";
const char *kChan1 = "34020000001310000411";
const char *kChan2 = "34020000001310000412";
const std::string kPassword = "vodctl-pass-" + random_text(8);
// 2024-01-05 10:00 to 11:00 in Asia/Shanghai.
const char *kStart = "20240105100000";
const char *kEnd = "20240105110000";

Stack *g_stack = nullptr;
std::unique_ptr<SippProcess> g_camera;

// Every message the camera took and sent (sipp's -trace_msg files).
std::string camera_messages()
{
    std::string all;
    for (const auto &e : std::filesystem::directory_iterator(g_stack->dir.path()))
        if (e.path().filename().string().find("_messages.log") != std::string::npos) all += read_file(e.path());
    return all;
}

// The MANSRTSP bodies of the INFO requests the camera took, in order.
std::vector<std::string> info_bodies()
{
    std::vector<std::string> out;
    std::string t = camera_messages();
    for (size_t p = t.find("INFO sip:"); p != std::string::npos; p = t.find("INFO sip:", p + 1)) {
        size_t rtsp = t.find(" RTSP/1.0", p);
        if (rtsp == std::string::npos) break;
        size_t start = t.rfind('\n', rtsp);
        start = start == std::string::npos ? rtsp : start + 1;
        size_t next = t.find("INFO sip:", p + 1);
        size_t end = t.find("\n\n", start);
        size_t end2 = t.find("\r\n\r\n", start);
        if (end2 != std::string::npos && (end == std::string::npos || end2 < end)) end = end2;
        if (next != std::string::npos && (end == std::string::npos || next < end)) end = next;
        out.push_back(t.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return out;
}

// The control methods the camera's scenario acted on (one per line).
std::string camera_controls() { return read_file(g_stack->dir.file("camera.pid.ctl")); }

class VodRoadControl : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(run_command("command -v sipp >/dev/null"), 0);
        setenv("TZ", "Asia/Shanghai", 1);
        g_stack = new Stack();
        ASSERT_TRUE(g_stack->start()) << g_stack->failure;
        Stack &s = *g_stack;
        ASSERT_TRUE(s.fleetLog->wait("[ServiceMonitor]Start AccessServer Total:1", 90000)) << s.said();
        json add = s.add_camera(kCamera, kPassword, kChan1, kChan2);
        ASSERT_EQ(add.value("code", 0), 1000) << add.dump() << s.said();

        SippOptions o;
        o.remote = "127.0.0.1:" + std::to_string(s.sipPort);
        o.scenario = kScenarios + "/camera_register.xml";
        o.out_of_call = kScenarios + "/camera_play.xml";
        o.service = kGateway;
        o.keys = {{"dev", kCamera},
                  {"service", kGateway},
                  {"chan1", kChan1},
                  {"chan2", kChan2},
                  {"ps_camera", PS_CAMERA_TOOL_BINARY},
                  {"pidfile", s.dir.file("camera.pid")}};
        o.auth_user = kCamera;
        o.auth_password = kPassword;
        o.timeout = "600s";
        o.trace = true;
        o.dir = s.dir.path();
        o.extra = {"-trace_msg"};
        g_camera = std::make_unique<SippProcess>(o);
        ASSERT_TRUE(g_camera->started());
        ASSERT_TRUE(s.gbLog->wait(std::string("dev:") + kCamera + " send login ok", 90000))
            << g_camera->output() << s.said();
    }
    static void TearDownTestSuite()
    {
        g_camera.reset();
        delete g_stack;
        g_stack = nullptr;
    }
};

TEST_F(VodRoadControl, RtmpPlayerPausesResumesAndSeeksTheCamerasReplay)
{
    Stack &s = *g_stack;
    const std::string cam = kCamera;
    std::string token = road_token(s, kCamera, "vod", {{"type", "time"}, {"start_time", kStart}, {"end_time", kEnd}});
    auto owner = std::make_unique<qorv::test::RtmpPlayClient>();
    qorv::test::RtmpPlayClient &player = *owner;
    ASSERT_TRUE(player.open("rtmp://127.0.0.1:" + std::to_string(s.rtmpPort) + "/vod/" + kCamera + "?token=" + token))
        << player.error() << s.said();
    ASSERT_TRUE(player.pump([&] { return player.video_frames() >= 25; }, 90000))
        << player.error() << " frames " << player.video_frames() << g_camera->output() << s.said();
    EXPECT_TRUE(player.has_status("NetStream.Play.Start"));
    // A replay of the range, not a live view.
    EXPECT_NE(s.deskLog->text().find("forwarded set_playback_addr for " + cam + ": errorcode 0"), std::string::npos)
        << s.deskLog->text();
    std::string offer = camera_messages();
    ASSERT_NE(offer.find("s=Playback"), std::string::npos) << offer;
    // Media timestamps only move forward.
    for (size_t i = 1; i < player.media().size(); ++i)
        if (player.media()[i].video && player.media()[i - 1].video)
            EXPECT_GE(player.media()[i].timestamp, player.media()[i - 1].timestamp) << i;

    // Pause: the player is told, the camera gets PAUSE in an INFO, and no
    // frame comes while it holds.
    ASSERT_TRUE(player.pause(true)) << player.error();
    ASSERT_TRUE(player.pump([&] { return player.has_status("NetStream.Pause.Notify"); }, 30000)) << player.error();
    ASSERT_TRUE(s.deskLog->wait("forwarded playback_pause for " + cam + ": errorcode 0", 30000)) << s.said();
    ASSERT_TRUE(until([] { return camera_controls().find("PAUSE") != std::string::npos; }, 30000))
        << g_camera->output();
    std::vector<std::string> infos = info_bodies();
    ASSERT_EQ(infos.size(), 1u) << camera_messages();
    EXPECT_EQ(infos[0].rfind("PAUSE RTSP/1.0", 0), 0u) << infos[0];
    EXPECT_NE(infos[0].find("CSeq: "), std::string::npos) << infos[0];
    EXPECT_NE(infos[0].find("PauseTime: now"), std::string::npos) << infos[0];
    // What was already on its way when the camera stopped may still land;
    // after that, nothing.
    player.drain(1000);
    size_t held = player.video_frames();
    player.drain(3000);
    EXPECT_EQ(player.video_frames(), held) << "frames kept coming while paused";
    EXPECT_FALSE(player.closed()) << player.error();

    // Resume: PLAY at normal speed, and frames come again.
    ASSERT_TRUE(player.pause(false)) << player.error();
    ASSERT_TRUE(player.pump([&] { return player.has_status("NetStream.Unpause.Notify"); }, 30000)) << player.error();
    ASSERT_TRUE(s.deskLog->wait("forwarded playback_speed for " + cam + ": errorcode 0", 30000)) << s.said();
    infos = info_bodies();
    ASSERT_EQ(infos.size(), 2u) << camera_messages();
    EXPECT_EQ(infos[1].rfind("PLAY RTSP/1.0", 0), 0u) << infos[1];
    EXPECT_NE(infos[1].find("Scale: 1"), std::string::npos) << infos[1];
    EXPECT_TRUE(player.pump([&] { return player.video_frames() >= held + 25; }, 60000))
        << "frames " << player.video_frames() << " after " << held << s.said();

    // Seek one minute into the replay: PLAY with the Range from the
    // replay's start, and frames go on.
    size_t before_seek = player.video_frames();
    ASSERT_TRUE(player.seek(60000)) << player.error();
    ASSERT_TRUE(player.pump([&] { return player.has_status("NetStream.Seek.Notify"); }, 30000)) << player.error();
    ASSERT_TRUE(s.deskLog->wait("forwarded playback_skip for " + cam + ": errorcode 0", 30000)) << s.said();
    infos = info_bodies();
    ASSERT_EQ(infos.size(), 3u) << camera_messages();
    EXPECT_EQ(infos[2].rfind("PLAY RTSP/1.0", 0), 0u) << infos[2];
    EXPECT_NE(infos[2].find("Range: npt=60-"), std::string::npos) << infos[2];
    EXPECT_TRUE(player.pump([&] { return player.video_frames() >= before_seek + 25; }, 60000))
        << "frames " << player.video_frames() << " after " << before_seek << s.said();
    EXPECT_EQ(camera_controls(), "PAUSE\nPLAY\nPLAY\n");
    EXPECT_FALSE(player.closed()) << player.error();

    // The player goes away: psgate stops the replay and the gateway ends
    // the camera's call with BYE.
    owner.reset();
    EXPECT_TRUE(s.deskLog->wait("forwarded playback_stop for " + cam + ": errorcode 0", 90000)) << s.said();
    EXPECT_TRUE(s.gbLog->wait("send BYE ok and delete the session", 30000)) << s.said();
    EXPECT_TRUE(until([] { return camera_messages().find("BYE sip:") != std::string::npos; }, 30000));
}

}  // namespace
