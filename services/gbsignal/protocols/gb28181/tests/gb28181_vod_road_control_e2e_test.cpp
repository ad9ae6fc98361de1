// Playback control on the GB28181 road, every program of ours real: a
// player (the test's own RTMP or RTSP client) plays a camera's recording
// from playhub, which pulls it from psgate in mode "vod"; psgate has the
// stand-in unitdesk ask gbsignal for the replay, and gbsignal INVITEs the
// camera (sipp) with an s=Playback offer, whose scenario starts the camera
// simulator.  The player then pauses, resumes, seeks and (over RTSP, the
// only player protocol that carries a speed) changes speed: each command
// goes playhub -> psgate -> unitdesk -> gbsignal, which sends the camera a
// MANSRTSP request in an INFO of the replay's call; the camera's scenario
// stops its simulator on PAUSE, lets it go on on PLAY and moves its replay
// on a PLAY with a Range, and the player sees its frames stop, start again
// and come from the sought place.  Every wait is on a program's log, a file
// the camera writes, or what the player receives.
#include "gb28181_vod_road_rig.h"
#include "tests/support/rtmp_play_client.h"
#include "tests/support/rtsp_play_client.h"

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

VodRig g_rig;

std::vector<std::string> info_bodies() { return g_rig.info_bodies(); }
std::string camera_messages() { return g_rig.camera_messages(); }
std::string camera_controls() { return g_rig.camera_controls(); }

class VodRoadControl : public ::testing::Test {
protected:
    static void SetUpTestSuite() { g_rig.start(kScenarios, kCamera, kPassword, kChan1, kChan2); }
    static void TearDownTestSuite() { g_rig.stop(); }
};

TEST_F(VodRoadControl, RtmpPlayerPausesResumesAndSeeksTheCamerasReplay)
{
    Stack &s = *g_rig.stack;
    const std::string cam = kCamera;
    std::string token = road_token(s, kCamera, "vod", {{"type", "time"}, {"start_time", kStart}, {"end_time", kEnd}});
    auto owner = std::make_unique<qorv::test::RtmpPlayClient>();
    qorv::test::RtmpPlayClient &player = *owner;
    ASSERT_TRUE(player.open("rtmp://127.0.0.1:" + std::to_string(s.rtmpPort) + "/vod/" + kCamera + "?token=" + token))
        << player.error() << s.said();
    ASSERT_TRUE(player.pump([&] { return player.video_frames() >= 25; }, 90000))
        << player.error() << " frames " << player.video_frames() << g_rig.camera->output() << s.said();
    EXPECT_TRUE(player.has_status("NetStream.Play.Start"));
    // A replay of the range, not a live view.
    EXPECT_NE(s.deskLog->text().find("forwarded set_playback_addr for " + cam + ": errorcode 0"), std::string::npos)
        << s.deskLog->text();
    std::string offer = camera_messages();
    ASSERT_NE(offer.find("s=Playback"), std::string::npos) << offer;
    // Media timestamps only move forward.
    for (size_t i = 1; i < player.media().size(); ++i) {
        if (player.media()[i].video && player.media()[i - 1].video) {
            EXPECT_GE(player.media()[i].timestamp, player.media()[i - 1].timestamp) << i;
        }
    }

    // Pause: the player is told, the camera gets PAUSE in an INFO, and no
    // frame comes while it holds.
    ASSERT_TRUE(player.pause(true)) << player.error();
    ASSERT_TRUE(player.pump([&] { return player.has_status("NetStream.Pause.Notify"); }, 30000)) << player.error();
    ASSERT_TRUE(s.deskLog->wait("forwarded playback_pause for " + cam + ": errorcode 0", 30000)) << s.said();
    ASSERT_TRUE(until([] { return camera_controls().find("PAUSE") != std::string::npos; }, 30000))
        << g_rig.camera->output();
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

// What the player reads while it waits for something else: it keeps
// reading, as a player does, so that playhub never has to hold it back.
bool pump_until(qorv::test::RtspPlayClient &player, const std::function<bool()> &pred, int ms)
{
    auto next = std::chrono::steady_clock::now();
    bool seen = false;
    player.pump(
        [&] {
            // The camera's files are looked at every 100 ms, not at every read.
            if (std::chrono::steady_clock::now() < next) return false;
            next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            seen = pred();
            return seen;
        },
        ms);
    return seen || pred();
}

bool has_line(const std::string &body, const std::string &line)
{
    for (const std::string &l : body_lines(body))
        if (l == line) return true;
    return false;
}

TEST_F(VodRoadControl, RtspPlayerChangesSpeedPausesAndSeeksTheCamerasReplay)
{
    Stack &s = *g_rig.stack;
    const std::string cam = kCamera;
    // How often the stand-in unitdesk has forwarded a speed the gateway
    // carried out.
    auto speeds_forwarded = [&] {
        const std::string what = "forwarded playback_speed for " + cam + ": errorcode 0";
        const std::string &t = s.deskLog->text();
        size_t n = 0;
        for (size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + 1)) ++n;
        return n;
    };
    const size_t speeds_before = speeds_forwarded();
    const size_t infos_before = info_bodies().size();
    const size_t controls_before = camera_controls().size();
    std::string token = road_token(s, kCamera, "vod", {{"type", "time"}, {"start_time", kStart}, {"end_time", kEnd}});
    auto owner = std::make_unique<qorv::test::RtspPlayClient>();
    qorv::test::RtspPlayClient &player = *owner;
    ASSERT_TRUE(player.open("rtsp://127.0.0.1:" + std::to_string(s.rtspPort) + "/vod/" + cam + "?token=" + token,
                            90000))
        << player.error() << g_rig.camera->output() << s.said();
    ASSERT_TRUE(player.pump([&] { return player.video_frames() >= 25; }, 60000))
        << player.error() << " frames " << player.video_frames() << s.said();
    EXPECT_TRUE(player.video()[0].key);
    ASSERT_NE(s.deskLog->text().find("forwarded set_playback_addr for " + cam + ": errorcode 0"), std::string::npos)
        << s.deskLog->text();
    ASSERT_NE(camera_messages().find("s=Playback"), std::string::npos);
    // The first PLAY starts the replay; it changes nothing at the camera.
    EXPECT_EQ(info_bodies().size(), infos_before) << camera_messages();

    // Speeds: the player's Scale (or Speed) becomes playhub's speed text
    // ("2", "1/2", "1/4", "1"), which psgate asks for and the gateway sends
    // the camera as the MANSRTSP Scale; frames go on.
    struct Speed {
        const char *header;  // the player's Scale or Speed header
        const char *sent;    // the Scale the camera gets
    } speeds[] = {{"Scale: 2", "2"}, {"Scale: 0.5", "0.5"}, {"Speed: 0.25", "0.25"}, {"Scale: 1", "1"}};
    size_t infos = infos_before;
    size_t forwarded = 0;
    for (const Speed &k : speeds) {
        size_t frames = player.video_frames();
        ASSERT_EQ(player.play(std::string(k.header) + "\r\n"), 200) << player.error();
        EXPECT_EQ(player.last_reply().headers.count("rtp-info"), 1u);
        ASSERT_TRUE(pump_until(player, [&] { return info_bodies().size() > infos; }, 30000))
            << k.header << camera_messages() << s.said();
        std::vector<std::string> got = info_bodies();
        ASSERT_EQ(got.size(), infos + 1) << camera_messages();
        const std::string &body = got[infos];
        EXPECT_EQ(body.rfind("PLAY RTSP/1.0", 0), 0u) << body;
        EXPECT_NE(body.find("CSeq: "), std::string::npos) << body;
        EXPECT_TRUE(has_line(body, std::string("Scale: ") + k.sent)) << k.header << ": " << body;
        infos = got.size();
        ++forwarded;
        // The gateway's answer went back to psgate.
        ASSERT_TRUE(pump_until(player, [&] { return speeds_forwarded() >= speeds_before + forwarded; }, 30000))
            << s.said();
        EXPECT_TRUE(player.pump([&] { return player.video_frames() >= frames + 10; }, 30000))
            << k.header << ": frames " << player.video_frames() << " after " << frames;
    }

    // Pause: PAUSE in an INFO, the camera stops, and no frame comes while it
    // holds (the player reading all along).
    ASSERT_EQ(player.pause(), 200) << player.error();
    ASSERT_TRUE(pump_until(player, [&] { return info_bodies().size() > infos; }, 30000)) << camera_messages();
    ASSERT_TRUE(pump_until(
        player, [&] { return camera_controls().find("PAUSE", controls_before) != std::string::npos; }, 30000));
    {
        std::vector<std::string> got = info_bodies();
        ASSERT_EQ(got.size(), infos + 1) << camera_messages();
        EXPECT_EQ(got[infos].rfind("PAUSE RTSP/1.0", 0), 0u) << got[infos];
        EXPECT_TRUE(has_line(got[infos], "PauseTime: now")) << got[infos];
        infos = got.size();
    }
    // What was on its way when the camera stopped lands first: wait for a
    // second without a frame, then nothing may come for three more.
    for (int i = 0; i < 30; ++i) {
        size_t n = player.video_frames();
        player.drain(1000);
        if (player.video_frames() == n) break;
    }
    size_t held = player.video_frames();
    player.drain(3000);
    EXPECT_EQ(player.video_frames(), held) << "frames kept coming while paused";
    // Nothing resumed the camera behind the player's back.
    EXPECT_EQ(info_bodies().size(), infos) << camera_messages();
    EXPECT_FALSE(player.closed()) << player.error();

    // PLAY resumes at the player's speed (1), and frames come again.
    ASSERT_EQ(player.play(), 200) << player.error();
    ASSERT_TRUE(pump_until(player, [&] { return info_bodies().size() > infos; }, 30000)) << camera_messages();
    {
        std::vector<std::string> got = info_bodies();
        ASSERT_EQ(got.size(), infos + 1) << camera_messages();
        EXPECT_EQ(got[infos].rfind("PLAY RTSP/1.0", 0), 0u) << got[infos];
        EXPECT_TRUE(has_line(got[infos], "Scale: 1")) << got[infos];
        infos = got.size();
    }
    ASSERT_TRUE(player.pump([&] { return player.video_frames() >= held + 25; }, 60000))
        << "frames " << player.video_frames() << " after " << held << s.said();
    // Until now the replay only went forward.
    for (size_t i = 1; i < player.video_frames(); ++i) ASSERT_GE(player.video_ms(i), player.video_ms(i - 1)) << i;
    const int64_t before_ms = player.video_ms(player.video_frames() - 1);
    ASSERT_LT(before_ms, 40000) << "the replay got too far for the seek below to be told apart";

    // Seek to one minute into the replay: PLAY with the Range from the
    // replay's start, and the camera replays from there, so the frames that
    // follow are a minute after the replay's first.
    const size_t before_seek = player.video_frames();
    ASSERT_EQ(player.play("Range: npt=60-\r\n"), 200) << player.error();
    ASSERT_TRUE(pump_until(player, [&] { return info_bodies().size() > infos; }, 30000)) << camera_messages();
    {
        std::vector<std::string> got = info_bodies();
        ASSERT_EQ(got.size(), infos + 1) << camera_messages();
        EXPECT_EQ(got[infos].rfind("PLAY RTSP/1.0", 0), 0u) << got[infos];
        EXPECT_TRUE(has_line(got[infos], "Range: npt=60-")) << got[infos];
        infos = got.size();
    }
    ASSERT_TRUE(s.deskLog->wait("forwarded playback_skip for " + cam + ": errorcode 0", 30000)) << s.said();
    size_t jump = 0;
    ASSERT_TRUE(player.pump(
        [&] {
            for (size_t i = before_seek; i < player.video_frames(); ++i)
                if (player.video_ms(i) >= before_ms + 20000) {
                    jump = i;
                    return player.video_frames() >= jump + 25;
                }
            return false;
        },
        60000))
        << "frames " << player.video_frames() << " after " << before_seek << s.said();
    // The player's first frame is the replay's start (give or take a lost
    // key frame or two); the first after the seek is the key frame at 60 s,
    // the rest follow it.
    EXPECT_TRUE(player.video()[jump].key);
    EXPECT_GE(player.video_ms(jump), 58000);
    EXPECT_LE(player.video_ms(jump), 60000);
    for (size_t i = jump + 1; i < player.video_frames(); ++i) {
        EXPECT_GT(player.video_ms(i), player.video_ms(i - 1)) << i;
        EXPECT_LT(player.video_ms(i), player.video_ms(jump) + 30000) << i;
    }
    EXPECT_EQ(camera_controls().substr(controls_before), "PLAY\nPLAY\nPLAY\nPLAY\nPAUSE\nPLAY\nPLAY\n");
    EXPECT_EQ(info_bodies().size(), infos) << camera_messages();
    EXPECT_FALSE(player.closed()) << player.error();

    // TEARDOWN and the player goes away: psgate stops the replay and the
    // gateway ends the camera's call with BYE.
    EXPECT_EQ(player.teardown(), 200) << player.error();
    owner.reset();
    EXPECT_TRUE(s.deskLog->wait("forwarded playback_stop for " + cam + ": errorcode 0", 90000)) << s.said();
    EXPECT_TRUE(s.gbLog->wait("send BYE ok and delete the session", 30000)) << s.said();
    EXPECT_TRUE(until([] { return camera_messages().find("BYE sip:") != std::string::npos; }, 30000));
}

}  // namespace
