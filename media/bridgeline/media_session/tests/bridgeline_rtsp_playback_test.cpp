// Playback through bridgeline: the scripted RTSP server of the test support
// plays a recording (H.264, one picture per 40 ms, a key frame a second),
// the test support's unitdesk names it for play mode vod, the test's Tolm
// client is the player.  Frames arrive with their time inside the
// recording, progress is reported, speed, pause and a seek by date-time
// reach the device, and the playback ends with playback_stop to unitdesk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bl_playhub.h"
#include "bl_bridge.h"
#include "bl_test_util.h"
#include "infra/Logging/Logger.h"
#include "media_session/stream_manager.h"
#include "media_source/playback_timestamps.h"
#include "platform/jwt_helper.h"
#include "rtsp_api.h"
#include "tests/support/fake_unitdesk.h"
#include "tests/support/ffprobe_streams.h"
#include "tests/support/rtsp_test_servers.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_client.h"
#include "tolm/tolm_message.h"
#include "transport/transport_events.h"

using namespace Brakmont;
using qorv::test::FakeUnitdesk;
using qorv::test::ScriptedRtspServer;
using qorv::test::TolmTestClient;
using qorv::test::TolmTestFrame;

namespace {

using bltest::Bridge;
using bltest::free_port;
const std::string &kCur = bltest::kStreamSecret;
const std::string &kIface = bltest::kInterfaceSecret;
const char *kStart = "20240102030405";
const char *kEnd = "20240102040405";
std::unique_ptr<ScriptedRtspServer> g_recorder;

class RecorderEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        qorv::test::H264Params hp;
        hp.duration_ms = 4000;
        const std::string h264 = qorv::test::make_h264_file(hp);
        ASSERT_FALSE(h264.empty());
        g_recorder = std::make_unique<ScriptedRtspServer>(h264, "", "");
        ASSERT_TRUE(g_recorder->ready()) << g_recorder->output();
        ASSERT_EQ(RTSP_Init(3, "", ""), 0);
    }
    void TearDown() override
    {
        RTSP_UnInit();
        g_recorder.reset();
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new RecorderEnv);

std::string vod_token(const std::string &device, const std::string &start, const std::string &end,
                      const std::string &mode = "vod")
{
    std::string claims = "{\"device_id\":\"" + device +
                         "\",\"channel_id\":1,\"stream_type\":0,\"play_mode\":\"" + mode + "\",\"access_mode\":"
                         "\"QuanLoNvxPro\",\"link_key\":\"link-" +
                         device + "\",\"start_time\":\"" + start + "\",\"end_time\":\"" + end +
                         "\",\"expire_time\":" + std::to_string((long)time(nullptr) + 600) + "}";
    char *t = generate_jwt_token(0, claims.c_str(), kCur.c_str(), (int)kCur.size());
    std::string out = t ? t : "";
    jwt_token_free(t);
    return out;
}

int64_t seconds_of(const char *text)
{
    int64_t s = 0;
    EXPECT_TRUE(playback_date_seconds(text, &s)) << text;
    return s;
}

size_t count_in(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

std::vector<TolmTestFrame> video_frames(const TolmTestClient &c)
{
    std::vector<TolmTestFrame> out;
    for (const auto &f : c.frames())
        if (f.frame_type != FRAME_TYPE_A) out.push_back(f);
    return out;
}

}  // namespace

TEST(BridgelineRtspPlayback, RecordingPlaysWithSpeedPauseAndSeek)
{
    Bridge b;
    qorv::test::UnitdeskSourceAnswer src;
    src.rtsp_url = g_recorder->url("/play/rec1");
    b.unitdesk.set_source(src);
    TolmTestClient viewer;
    ASSERT_EQ(viewer.connect("127.0.0.1", b.port), 0);
    ASSERT_EQ(viewer.handshake("vod", "rec1", vod_token("rec1", kStart, kEnd)), 0);

    // The device is ready, then the recording from its start, 40 ms apart.
    ASSERT_TRUE(viewer.wait_for(TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY, 1, 10000));
    ASSERT_TRUE(viewer.wait_until([&] { return video_frames(viewer).size() >= 30; }, 15000));
    const uint64_t startMs = (uint64_t)seconds_of(kStart) * 1000;
    {
        std::vector<TolmTestFrame> v = video_frames(viewer);
        EXPECT_EQ(v.front().frame_type, (uint32_t)FRAME_TYPE_I);
        EXPECT_EQ(v.front().timestamp, startMs);
        for (size_t i = 1; i < v.size(); ++i) EXPECT_EQ(v[i].timestamp - v[i - 1].timestamp, 40u) << i;
    }
    qorv::test::UnitdeskRequest addr = b.unitdesk.last("get_rtsp_addr");
    EXPECT_EQ(addr.param.value("play_mode", ""), "vod");
    EXPECT_EQ(addr.param.value("start_time", ""), kStart);
    EXPECT_EQ(addr.param.value("end_time", ""), kEnd);
    // Progress once a second: position from the start, the recording's length.
    ASSERT_TRUE(viewer.wait_for(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_PROGRESS_INFO, 1, 5000));
    for (const auto &m : viewer.messages()) {
        if (m.type != TOLM_MESSAGE_TYPE_CMD_PLAYBACK_PROGRESS_INFO) continue;
        TolmMessagePayloadPlaybackProgressInfo p;
        ASSERT_TRUE(p.decoder((const char *)m.bytes.data(), (int)m.bytes.size()));
        EXPECT_EQ(p.get_playback_file_duration(), 3600 * 1000);
        EXPECT_GE(p.get_playback_cur_time(), 0);
        EXPECT_LT(p.get_playback_cur_time(), 60);
        EXPECT_GE(p.get_playback_cur_date_time(), 20240102030405ULL);
        break;
    }

    // Speed 2: a second PLAY goes to the device.
    const size_t plays = count_in(g_recorder->output(), "REQUEST PLAY");
    TolmMessagePayloadPlaybackSpeedReq speed;
    speed.set_plaback_speed("2", 1);
    ASSERT_EQ(viewer.send_message(speed), 0);
    ASSERT_TRUE(viewer.wait_until([&] { return count_in(g_recorder->output(), "REQUEST PLAY") > plays; }, 5000));

    // Pause: refused while the speed's answer is still awaited (the device
    // may have the PLAY before bridgeline has its answer), so asked until
    // the device gets its PAUSE.
    TolmMessagePayloadPlaybackSpeedReq pause;
    pause.set_plaback_speed("0", 1);
    ASSERT_TRUE(viewer.wait_until(
        [&] {
            if (count_in(g_recorder->output(), "REQUEST PAUSE") > 0) return true;
            viewer.send_message(pause);
            return false;
        },
        10000))
        << g_recorder->output();
    // Resume: refused (-2) while the pause is still awaited, so asked until
    // the device gets its PLAY.
    const size_t pausedPlays = count_in(g_recorder->output(), "REQUEST PLAY");
    TolmMessagePayloadPlaybackSpeedReq resume;
    resume.set_plaback_speed("1", 1);
    ASSERT_TRUE(viewer.wait_until(
        [&] {
            if (count_in(g_recorder->output(), "REQUEST PLAY") > pausedPlays) return true;
            viewer.send_message(resume);
            return false;
        },
        10000))
        << g_recorder->output();

    // Seek by date-time (17 digits): the device gets the UTC clock range and
    // the frames count from the new position.
    const char *target = "20240102033000";
    const uint64_t targetMs = (uint64_t)seconds_of(target) * 1000;
    char clock[64];
    {
        time_t t = (time_t)seconds_of(target);
        struct tm tmv;
        gmtime_r(&t, &tmv);
        snprintf(clock, sizeof(clock), "RANGE clock=%04d%02d%02dT%02d%02d%02dZ-", tmv.tm_year + 1900, tmv.tm_mon + 1,
                 tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    }
    TolmMessagePayloadPlaybackStartTimeReq seek;
    seek.set_playback_start_pos(targetMs);
    seek.set_playback_start_date_pos(20240102033000000ULL);
    // The resume may still be under way (one change at a time): ask until
    // the seek is taken.
    ASSERT_TRUE(viewer.wait_until(
        [&] {
            if (g_recorder->output().find(clock) != std::string::npos) return true;
            viewer.send_message(seek);
            return false;
        },
        10000))
        << g_recorder->output();
    ASSERT_TRUE(viewer.wait_until(
        [&] {
            std::vector<TolmTestFrame> v = video_frames(viewer);
            return !v.empty() && v.back().timestamp >= targetMs + 200;
        },
        15000));
    {
        std::vector<TolmTestFrame> v = video_frames(viewer);
        size_t first = 0;
        while (first < v.size() && v[first].timestamp < targetMs) ++first;
        ASSERT_LT(first, v.size());
        EXPECT_EQ(v[first].timestamp, targetMs);
        EXPECT_EQ(v[first].frame_type, (uint32_t)FRAME_TYPE_I);
        for (size_t i = first; i < v.size(); ++i) EXPECT_LT(v[i].timestamp, targetMs + 60000) << i;
    }

    viewer.close();
    ASSERT_TRUE(b.unitdesk.wait_for("playback_stop", 1, 10000));
    qorv::test::UnitdeskRequest stop = b.unitdesk.last("playback_stop");
    EXPECT_EQ(stop.param.value("device_id", ""), "rec1");
}

// A range that is no date-time is refused: the stream does not start and
// nothing is asked of unitdesk.
TEST(BridgelineRtspPlayback, UnparsableRangeIsRefused)
{
    Bridge b;
    qorv::test::UnitdeskSourceAnswer src;
    src.rtsp_url = g_recorder->url("/play/rec2");
    b.unitdesk.set_source(src);
    TolmTestClient viewer;
    ASSERT_EQ(viewer.connect("127.0.0.1", b.port), 0);
    ASSERT_EQ(viewer.handshake("vod", "rec2", vod_token("rec2", "2024-13-45", kEnd)), 0);
    ASSERT_TRUE(viewer.wait_for(TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST, 1, 10000));
    EXPECT_EQ(b.unitdesk.count("get_rtsp_addr"), 0);
}

// Download mode: the same recording from its start, asked of unitdesk for
// play mode "down" with the token's range; it ends with playback_stop.
TEST(BridgelineRtspPlayback, DownloadDeliversTheRecordingFromItsStart)
{
    Bridge b;
    qorv::test::UnitdeskSourceAnswer src;
    src.rtsp_url = g_recorder->url("/play/rec3");
    b.unitdesk.set_source(src);
    TolmTestClient viewer;
    ASSERT_EQ(viewer.connect("127.0.0.1", b.port), 0);
    ASSERT_EQ(viewer.handshake("down", "rec3", vod_token("rec3", kStart, kEnd, "down")), 0);
    ASSERT_TRUE(viewer.wait_for(TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY, 1, 10000));
    ASSERT_TRUE(viewer.wait_until([&] { return video_frames(viewer).size() >= 30; }, 15000));
    std::vector<TolmTestFrame> v = video_frames(viewer);
    EXPECT_EQ(v.front().frame_type, (uint32_t)FRAME_TYPE_I);
    EXPECT_EQ(v.front().timestamp, (uint64_t)seconds_of(kStart) * 1000);
    qorv::test::UnitdeskRequest addr = b.unitdesk.last("get_rtsp_addr");
    EXPECT_EQ(addr.param.value("play_mode", ""), "down");
    EXPECT_EQ(addr.param.value("start_time", ""), kStart);
    EXPECT_EQ(addr.param.value("end_time", ""), kEnd);
    viewer.close();
    ASSERT_TRUE(b.unitdesk.wait_for("playback_stop", 1, 10000));
}

// A recorder that ends its recording with an RTCP BYE (as GStreamer ends a
// file's media): the viewer gets every picture, then the end of the
// recording (0x0208), and no device-abort notice; for playback and for
// download alike.
TEST(BridgelineRtspPlayback, RecordingEndedByRtcpByeReachesTheViewerAsItsEnd)
{
    const char *modes[] = {"vod", "down"};
    for (const char *mode : modes) {
        SCOPED_TRACE(mode);
        const std::string device = std::string("recbye") + mode;
        Bridge b;
        qorv::test::UnitdeskSourceAnswer src;
        src.rtsp_url = g_recorder->url("/bye/" + device);
        b.unitdesk.set_source(src);
        const size_t teardowns = count_in(g_recorder->output(), "REQUEST TEARDOWN");
        TolmTestClient viewer;
        ASSERT_EQ(viewer.connect("127.0.0.1", b.port), 0);
        ASSERT_EQ(viewer.handshake(mode, device, vod_token(device, kStart, kEnd, mode)), 0);
        ASSERT_TRUE(viewer.wait_for(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_OVER, 1, 15000)) << g_recorder->output();
        // The library closes the session after the BYE with a TEARDOWN; once
        // it is in, a heartbeat's answer comes after anything bridgeline
        // sent for the close.
        ASSERT_TRUE(viewer.wait_until([&] { return count_in(g_recorder->output(), "REQUEST TEARDOWN") > teardowns; },
                                      10000));
        TolmMessageHeartBeatPing ping;
        ping.set_heart_beat(30);
        ASSERT_EQ(viewer.send_message(ping), 0);
        ASSERT_TRUE(viewer.wait_for(TOLM_MESSAGE_TYPE_HEARTBEAT_PONG, 1, 5000));
        EXPECT_EQ(viewer.count(TRANSPORT_EVENT_DEVICE_ABORT), 0u) << "the end of a recording is no disconnect";
        // Every picture before the end (the recorder sends 50; the last
        // may still be assembling when the BYE comes).
        EXPECT_GE(video_frames(viewer).size(), 49u);
        TolmMessagePayloadPlaybackFileOver over;
        for (const auto &m : viewer.messages()) {
            if (m.type != TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_OVER) continue;
            ASSERT_TRUE(over.decoder((const char *)m.bytes.data(), (int)m.bytes.size()));
            EXPECT_EQ(over.get_playback_file_duration(), 3600 * 1000) << "the range's length";
        }
        viewer.close();
    }
}

// A download URL through the real playhub: playhub pulls the recording over
// Tolm from bridgeline in download mode (the range of its play token), and
// Debian's ffprobe reads H.264 from playhub over RTMP.
TEST(BridgelineRtspPlayback, DownloadThroughPlayhub)
{
    Bridge b;
    qorv::test::UnitdeskSourceAnswer src;
    src.rtsp_url = g_recorder->url("/play/rec4");
    b.unitdesk.set_source(src);
    bltest::Playhub playhub;
    ASSERT_TRUE(playhub.start(kCur)) << (playhub.proc ? playhub.proc->out() : "");
    const std::string grants = "{\"device_id\":\"rec4\",\"channel_id\":1,\"stream_type\":0,\"play_mode\":\"down\","
                               "\"type\":\"time\",\"start_time\":\"" + std::string(kStart) + "\",\"end_time\":\"" + kEnd +
                               "\",\"access_mode\":\"QuanLoNvxPro\",\"inner_addr\":\"127.0.0.1:" + std::to_string(b.port) +
                               "\",\"link_key\":\"lk-down\",\"expire_time\":" + std::to_string((long)time(nullptr) + 600) + "}";
    char *t = generate_jwt_token(0, grants.c_str(), kCur.c_str(), (int)kCur.size());
    const std::string token = t ? t : "";
    jwt_token_free(t);
    std::string rc, errors;
    const std::string json = playhub.probe(
        "down", "rtmp://127.0.0.1:" + std::to_string(playhub.rtmp_port) + "/down/rec4?token=" + token, "", &rc, &errors);
    ASSERT_EQ(rc, "0\n") << errors << "\nplayhub:\n" << playhub.proc->out();
    std::vector<qorv::test::ProbedStream> streams;
    std::string error;
    ASSERT_TRUE(qorv::test::parse_ffprobe_streams(json, &streams, &error)) << error << "\n" << json;
    const qorv::test::ProbedStream *video = qorv::test::find_probed_stream(streams, "video");
    ASSERT_NE(video, nullptr) << json;
    EXPECT_EQ(video->codec, "h264");
    qorv::test::UnitdeskRequest addr = b.unitdesk.last("get_rtsp_addr");
    EXPECT_EQ(addr.param.value("play_mode", ""), "down");
    EXPECT_EQ(addr.param.value("start_time", ""), kStart);
}
