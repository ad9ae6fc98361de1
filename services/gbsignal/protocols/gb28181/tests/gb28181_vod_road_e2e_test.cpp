// Replay of a camera's recording on the GB28181 road with every program of
// ours real: a viewer (Debian's ffprobe) opens a replay by time range over
// RTMP at playhub, which pulls it from psgate in mode "vod"; psgate asks the
// stand-in unitdesk for the camera's replay, which hands the request to
// gbsignal; gbsignal INVITEs the camera (sipp) with an s=Playback offer for
// the range, and the camera's scenario starts the camera simulator towards
// psgate's port.  When the viewer has gone, psgate stops the replay and the
// gateway ends the call.  Every wait is on a program's log, its exit or a
// socket.
#include "gb28181_vod_road_rig.h"

namespace {

using namespace gbroad;

const std::string kScenarios = GB28181_SCENARIOS;
const char *kCamera = "34020000001320000031";
const char *kChan1 = "34020000001310000311";
const char *kChan2 = "34020000001310000312";
const std::string kPassword = "vod-pass-" + random_text(8);
// 2024-01-05 10:00 to 11:00 in Asia/Shanghai.
const char *kStart = "20240105100000";
const char *kEnd = "20240105110000";
const char *kOfferTime = "t=1704420000 1704423600";

VodRig g_rig;

class VodRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(run_command("command -v ffprobe >/dev/null"), 0);
        g_rig.start(kScenarios, kCamera, kPassword, kChan1, kChan2);
    }
    static void TearDownTestSuite() { g_rig.stop(); }
};

TEST_F(VodRoad, FfprobePlaysTheRecordedRangeThroughPlayhubPsgateUnitdeskAndGbsignal)
{
    Stack &s = *g_rig.stack;
    std::string token = road_token(s, kCamera, "vod", {{"type", "time"}, {"start_time", kStart}, {"end_time", kEnd}});
    std::string url = "rtmp://127.0.0.1:" + std::to_string(s.rtmpPort) + "/vod/" + kCamera + "?token=" + token;
    // Five seconds of the replay, every video frame decoded and counted.
    const VideoProbe p = probe_video(s, url, 5, 90);
    ASSERT_EQ(p.rc, 0) << p.out << g_rig.camera->output() << s.said();
    ASSERT_TRUE(p.stream.is_object()) << p.out;
    EXPECT_EQ(p.stream.value("codec_name", ""), "h264");
    EXPECT_GT(std::stoi(p.stream.value("nb_read_frames", std::string("0"))), 10) << p.out;

    // The road it took: a replay, not a live view, asked of the gateway,
    // which offered the camera the recorded range.
    EXPECT_NE(s.deskLog->text().find(std::string("forwarded set_playback_addr for ") + kCamera + ": errorcode 0"),
              std::string::npos)
        << s.deskLog->text();
    EXPECT_EQ(s.deskLog->text().find(std::string("forwarded set_realtime_addr for ") + kCamera), std::string::npos);
    std::string camera = g_rig.camera_messages();
    size_t offer = camera.find("s=Playback");
    ASSERT_NE(offer, std::string::npos) << camera;
    EXPECT_NE(camera.find(kOfferTime, offer), std::string::npos) << camera.substr(offer, 600);

    // When the viewer has gone psgate stops the replay and the gateway ends
    // the call with BYE.
    EXPECT_TRUE(s.deskLog->wait(std::string("forwarded playback_stop for ") + kCamera + ": errorcode 0", 90000))
        << s.said();
}

}  // namespace
