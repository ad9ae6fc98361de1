// The ONVIF media channel's RTSP session against real servers: GStreamer's
// RTSP/ONVIF server (live H.264 + AAC, the ONVIF back channel) and the
// scripted server (what the PLAY asked for, a server that closes after
// PLAY).  One of each for the whole program.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "extgate_seams.h"
#include "infra/Logging/Logger.h"
#include "onvif_rtsp_session.h"
#include "onvif_urls.h"
#include "rtsp_api.h"
#include "tests/support/rtsp_test_servers.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"

using namespace qorv::test;
using namespace extgate::onvif;

namespace {

std::unique_ptr<GstRtspServer> g_gst;
std::unique_ptr<ScriptedRtspServer> g_script;

class ServersEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        GstRtspOptions o;
        o.talk_codec = "pcmu";
        g_gst = std::make_unique<GstRtspServer>(o);
        ASSERT_TRUE(g_gst->ready()) << g_gst->error();
        H264Params hp;
        const std::string h264 = make_h264_file(hp);
        ASSERT_FALSE(h264.empty());
        g_script = std::make_unique<ScriptedRtspServer>(h264, "u", "p");
        ASSERT_TRUE(g_script->ready());
        ASSERT_EQ(RTSP_Init(2, "", ""), 0);
    }
    void TearDown() override
    {
        RTSP_UnInit();
        g_script.reset();
        g_gst.reset();
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new ServersEnv);

// What a media channel would receive.
class RecordingSink : public OnvifRtspSink {
public:
    struct Frame {
        int32_t kind;
        std::vector<uint8_t> bytes;
    };
    void onStreamMeta(const OnvifStreamMeta &m) override
    {
        std::lock_guard<std::mutex> l(mu);
        metas.push_back(m);
        cv.notify_all();
    }
    void onFrame(int32_t kind, const uint8_t *data, int32_t size, uint64_t) override
    {
        std::lock_guard<std::mutex> l(mu);
        frames.push_back({kind, std::vector<uint8_t>(data, data + size)});
        cv.notify_all();
    }
    void onStreamEvent(int32_t code) override
    {
        std::lock_guard<std::mutex> l(mu);
        events.push_back(code);
        cv.notify_all();
    }
    template <class P>
    bool wait(P pred, int ms)
    {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&]() { return pred(); });
    }
    int countEvents(int code)
    {
        std::lock_guard<std::mutex> l(mu);
        return countEventsLocked(code);
    }
    int countEventsLocked(int code) const
    {
        int n = 0;
        for (int e : events) n += e == code;
        return n;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<OnvifStreamMeta> metas;
    std::vector<Frame> frames;
    std::vector<int> events;
};

// Under the sink's lock.
size_t count_key_frames(RecordingSink &s)
{
    size_t n = 0;
    for (const auto &f : s.frames) n += f.kind == 1;
    return n;
}

}  // namespace

// A live pull of H.264 + AAC: one stream description with both codecs (AAC
// announced as 3) before the first key frame, every key frame passed once
// (two key frames in a row with equal bytes would be the old double send),
// audio and video frames, and a close that ends all delivery.
TEST(OnvifRtspLive, PullsFramesAndAnnouncesCodecsOnce)
{
    RecordingSink sink;
    OnvifRtspSession s(RtspChannelType::Live, &sink, "media_cam1");
    ASSERT_EQ(s.open(g_gst->url("/h264"), "", ""), 0);
    ASSERT_TRUE(sink.wait([&]() { return sink.frames.size() >= 60 && count_key_frames(sink) >= 2; }, 30000))
        << sink.frames.size();
    ASSERT_EQ(s.close(), 0);
    std::lock_guard<std::mutex> l(sink.mu);
    ASSERT_EQ(sink.metas.size(), 1u);
    EXPECT_EQ(sink.metas[0].video_codec, 1);
    EXPECT_EQ(sink.metas[0].audio_codec, 3);
    EXPECT_EQ(sink.metas[0].width, 320);
    EXPECT_EQ(sink.metas[0].height, 240);
    size_t first_video = 0;
    while (first_video < sink.frames.size() && sink.frames[first_video].kind == 0) ++first_video;
    ASSERT_LT(first_video, sink.frames.size());
    EXPECT_EQ(sink.frames[first_video].kind, 1);
    bool audio = false;
    for (size_t i = 0; i < sink.frames.size(); ++i) {
        audio = audio || sink.frames[i].kind == 0;
        if (i > 0 && sink.frames[i].kind == 1 && sink.frames[i - 1].kind == 1) {
            EXPECT_NE(sink.frames[i].bytes, sink.frames[i - 1].bytes) << "key frame " << i << " sent twice";
        }
    }
    EXPECT_TRUE(audio);
    EXPECT_TRUE(sink.events.empty());
}

TEST(OnvifRtspLive, CloseTwiceAnswersZeroThenMinusOne)
{
    RecordingSink sink;
    OnvifRtspSession s(RtspChannelType::Live, &sink, "media_cam2");
    EXPECT_EQ(s.close(), -1);
    ASSERT_EQ(s.open(g_gst->url("/h264"), "", ""), 0);
    ASSERT_TRUE(sink.wait([&]() { return !sink.frames.empty(); }, 30000));
    EXPECT_EQ(s.close(), 0);
    const size_t n = sink.frames.size();
    EXPECT_EQ(s.close(), -1);
    EXPECT_EQ(sink.frames.size(), n);
}

// A live PLAY asks for no clock range (live mounts never answer one; the
// library's own npt range from 0 is what a live mount takes); a
// relay start time set by a caller is asked for in UTC.
TEST(OnvifRtspLive, PlayRangeOnlyForARelayStartTime)
{
    const struct {
        uint64_t start;
        const char *range;  // the RANGE line, "" for no clock range
    } rows[] = {{0, ""}, {1700000000, "clock=20231114T221320Z-"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.start);
        const size_t from = g_script->output().size();
        RecordingSink sink;
        OnvifRtspSession s(RtspChannelType::Live, &sink, "media_cam3");
        s.setRelayStartTime(r.start);
        const std::string path = "/play/range" + std::to_string(r.start);
        ASSERT_EQ(s.open(g_script->url(path), "", ""), 0);
        ASSERT_TRUE(sink.wait([&]() { return !sink.frames.empty(); }, 30000));
        s.close();
        const std::string out = g_script->output().substr(from);
        ASSERT_NE(out.find("REQUEST PLAY"), std::string::npos) << out;
        if (*r.range) {
            EXPECT_NE(out.find(std::string("RANGE ") + r.range), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("RANGE clock="), std::string::npos) << out;
        }
    }
}

// Short retries for the cases that lose a stream on purpose.
RtspRetryPolicy quick_retries(int give_up_after_ms)
{
    RtspRetryPolicy p;
    p.first_delay_ms = 50;
    p.max_delay_ms = 200;
    p.give_up_after_ms = give_up_after_ms;
    return p;
}

constexpr int32_t kGivenUp = extgate::STREAM_EVENT_OPEN_FAILED | extgate::STREAM_DETAIL_DEVICE_OFFLINE;

size_t count_describes(const std::string &out)
{
    size_t n = 0;
    for (size_t p = out.find("REQUEST DESCRIBE"); p != std::string::npos; p = out.find("REQUEST DESCRIBE", p + 1)) ++n;
    return n;
}

// A camera that answers no DESCRIBE whole: every loss is tried again with a back-off
// while the channel stays open; the sink hears of the loss once when the
// waiting begins and once more when the stream is given up (the bound
// counted from the loss).
TEST(OnvifRtspLive, LostSessionRetriedUntilTheBoundThenEnded)
{
    const size_t from = g_script->output().size();
    RecordingSink sink;
    OnvifRtspSession s(RtspChannelType::Live, &sink, "media_cam4");
    s.setRetryPolicy(quick_retries(1500));
    ASSERT_EQ(s.open(g_script->url("/truncated/lost"), "", ""), 0);
    ASSERT_TRUE(sink.wait([&]() { return !sink.events.empty(); }, 30000));
    const auto lost_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(sink.wait([&]() { return sink.events.size() >= 2; }, 30000));
    const auto ended_at = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> l(sink.mu);
        EXPECT_EQ(sink.events, (std::vector<int>{2, kGivenUp}));
    }
    // Not before the bound less the longest delay (the last retry that fit).
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(ended_at - lost_at).count(), 1500 - 200);
    EXPECT_GE(count_describes(g_script->output().substr(from)), 4u) << g_script->output().substr(from);
    EXPECT_EQ(s.close(), 0);
}

// A camera URL of the "proto=Onvif" form answered 404 is tried again on the
// next sub-stream; when that fails too the stream is given up.
TEST(OnvifRtspLive, NotFoundRetriesOnTheNextSubStream)
{
    RecordingSink sink;
    OnvifRtspSession s(RtspChannelType::Live, &sink, "media_cam5");
    s.setRetryPolicy(quick_retries(500));
    const std::string url = g_gst->url("/nosuchmount") + "?channel=1&subtype=0&proto=Onvif";
    ASSERT_EQ(s.open(url, "", ""), 0);
    ASSERT_TRUE(sink.wait([&]() { return sink.countEventsLocked(kGivenUp) > 0; }, 30000));
    EXPECT_EQ(s.sessionUrl(), g_gst->url("/nosuchmount") + "?channel=1&subtype=1&proto=Onvif");
    EXPECT_EQ(sink.countEvents(2), 1);
    EXPECT_EQ(sink.countEvents(kGivenUp), 1);
    s.close();
}

// A camera that dies and comes back within the bound: the session stays
// open, the sink hears of the loss once and never of an end, and the
// pictures come again from a key frame on, decodable.
TEST(OnvifRtspLive, CameraBackWithinTheBoundPlaysAgainFromAKeyFrame)
{
    GstRtspOptions o;
    auto cam = std::make_unique<GstRtspServer>(o);
    ASSERT_TRUE(cam->ready()) << cam->error();
    const int port = cam->port();
    RecordingSink sink;
    OnvifRtspSession s(RtspChannelType::Live, &sink, "media_cam7");
    s.setRetryPolicy(quick_retries(60000));
    ASSERT_EQ(s.open(cam->url("/h264"), "", ""), 0);
    ASSERT_TRUE(sink.wait([&]() { return count_key_frames(sink) >= 1; }, 30000));
    cam.reset();  // the camera dies
    ASSERT_TRUE(sink.wait([&]() { return sink.countEventsLocked(2) == 1; }, 30000));
    size_t lost_at;
    {
        std::lock_guard<std::mutex> l(sink.mu);
        lost_at = sink.frames.size();
    }
    o.port = port;
    cam = std::make_unique<GstRtspServer>(o);  // and comes back on its address
    ASSERT_TRUE(cam->ready()) << cam->error();
    ASSERT_TRUE(sink.wait(
        [&]() {
            size_t keys = 0;
            for (size_t i = lost_at; i < sink.frames.size(); ++i) keys += sink.frames[i].kind == 1;
            return keys >= 2;
        },
        60000));
    EXPECT_TRUE(s.isOpen());
    EXPECT_EQ(s.close(), 0);
    std::lock_guard<std::mutex> l(sink.mu);
    EXPECT_EQ(sink.events, std::vector<int>{2});
    std::string annexb;
    bool first_video = true;
    for (size_t i = lost_at; i < sink.frames.size(); ++i) {
        const auto &f = sink.frames[i];
        if (f.kind == 0) continue;
        if (first_video) {
            EXPECT_EQ(f.kind, 1) << "the first picture after the camera came back";
        }
        first_video = false;
        annexb.append(f.bytes.begin(), f.bytes.end());
    }
    TempDir dir("onvif-back");
    const std::string file = dir.file("back.h264");
    {
        std::ofstream out(file, std::ios::binary);
        out << annexb;
    }
    EXPECT_EQ(run_command("ffmpeg -v error -xerror -f h264 -i " + file + " -f null - 2>&1"), 0);
}

// The last player leaving while the camera is away closes the session: the
// retries stop (no DESCRIBE after the close, where they came every 50 ms
// before it) and nothing more reaches the sink.
TEST(OnvifRtspLive, CloseWhileRetryingStopsTheRetries)
{
    const size_t from = g_script->output().size();
    RecordingSink sink;
    OnvifRtspSession s(RtspChannelType::Live, &sink, "media_cam8");
    RtspRetryPolicy p = quick_retries(600000);
    p.max_delay_ms = 50;
    s.setRetryPolicy(p);
    ASSERT_EQ(s.open(g_script->url("/truncated/leaving"), "", ""), 0);
    ASSERT_TRUE(wait_for([&]() { return count_describes(g_script->output().substr(from)) >= 4; }, 30000, 20));
    EXPECT_EQ(s.close(), 0);
    const size_t at_close = count_describes(g_script->output().substr(from));
    // Twenty retry delays: a retry still running would show here.
    EXPECT_FALSE(wait_for([&]() { return count_describes(g_script->output().substr(from)) > at_close; }, 1000, 20));
    EXPECT_EQ(sink.countEvents(kGivenUp), 0);
}

// Talk over the ONVIF back channel: talk ready once and with it the back
// channel's format (G.711 mu-law, 8 kHz mono), announced again on talk
// start; the pushed audio is what the camera's back channel received, the
// channel's own media is dropped.
TEST(OnvifRtspTalk, BackChannelReceivesPushedAudio)
{
    RecordingSink sink;
    OnvifRtspSession s(RtspChannelType::Talk, &sink, "media_cam6");
    ASSERT_EQ(s.open(g_gst->url("/talk") + "?channel=1&proto=Onvif", "", ""), 0);
    EXPECT_EQ(s.url(), g_gst->url("/talk") + "?channel=1");
    // Without any talk start: the readiness brings the format.
    ASSERT_TRUE(sink.wait([&]() { return !sink.events.empty() && !sink.metas.empty(); }, 30000));
    EXPECT_EQ(sink.countEvents(3), 1);
    ASSERT_EQ(s.talkStart(), 0);
    {
        std::lock_guard<std::mutex> l(sink.mu);
        ASSERT_EQ(sink.metas.size(), 2u);
        for (const OnvifStreamMeta &m : sink.metas) {
            EXPECT_EQ(m.audio_codec, 2);
            EXPECT_EQ(m.audio_sample_rate, 8000);
            EXPECT_EQ(m.audio_channels, 1);
            EXPECT_EQ(m.video_codec, 0);
        }
    }
    std::string sent;
    for (int i = 0; i < 50; i++) {
        std::string frame(160, '\0');
        for (int k = 0; k < 160; k++) frame[(size_t)k] = (char)((i * 11 + k * 3) & 0xff);
        ASSERT_EQ(s.pushTalkAudio((const uint8_t *)frame.data(), (int)frame.size(), (uint64_t)i * 160), 0);
        sent += frame;
    }
    ASSERT_TRUE(wait_for([&]() { return read_file(g_gst->talk_file()) == sent; }, 30000))
        << read_file(g_gst->talk_file()).size() << " of " << sent.size();
    EXPECT_EQ(s.close(), 0);
    std::lock_guard<std::mutex> l(sink.mu);
    EXPECT_TRUE(sink.frames.empty());
}

TEST(OnvifUrls, SubStreamAndTalkUrls)
{
    const struct {
        const char *in, *next, *talk;
    } rows[] = {
        {"rtsp://cam/x?channel=1&subtype=0&proto=Onvif", "rtsp://cam/x?channel=1&subtype=1&proto=Onvif",
         "rtsp://cam/x?channel=1&subtype=0"},
        {"rtsp://cam/x?channel=1&proto=ONVIF", "rtsp://cam/x?channel=1&proto=ONVIF", "rtsp://cam/x?channel=1"},
        {"rtsp://cam/x?channel=1&subtype=0", "", "rtsp://cam/x?channel=1&subtype=0"},
        {"rtsp://cam/x?a=1&&b=2", "", "rtsp://cam/x?a=1&&b=2"},
        {"rtsp://cam/x?c=1&subtype=9&&proto=onvif", "rtsp://cam/x?c=1&subtype=10&proto=onvif",
         "rtsp://cam/x?c=1&subtype=9"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(nextSubStreamUrl(r.in), r.next);
        EXPECT_EQ(talkUrlOf(r.in), r.talk);
    }
}

TEST(OnvifUrls, DeviceServiceUrl)
{
    EXPECT_EQ(deviceServiceUrl("10.0.0.5", 0), "http://10.0.0.5/onvif/device_service");
    EXPECT_EQ(deviceServiceUrl("10.0.0.5", 8080), "http://10.0.0.5:8080/onvif/device_service");
    EXPECT_EQ(deviceServiceUrl("", 80), "");
    EXPECT_EQ(deviceServiceUrl("10.0.0.5/evil?x", 80), "");
    EXPECT_EQ(deviceServiceUrl(std::string(90, 'a'), 80), "");
    EXPECT_EQ(clockRangeOf(0), "");
    EXPECT_EQ(clockRangeOf(1700000000), "20231114T221320Z-");
}

// The session's log lines name its URL without user information and
// without the query, where cameras put passwords and play tokens.
TEST(OnvifRtspLive, UrlCredentialsAndTokensNeverLogged)
{
    TempDir dir("onvifrtsplog");
    auto *file = Brakmont::Infra::CLogFile::instance();
    ASSERT_EQ(file->setLogPath(dir.path().c_str(), "onvif.log"), 0);
    Brakmont::Infra::setLogLevel(Brakmont::Infra::LOG_DEBUG);
    const std::string secret = random_text(16), token = random_text(16);
    {
        RecordingSink sink;
        OnvifRtspSession s(RtspChannelType::Live, &sink, "media_cam7");
        const std::string base = g_gst->url("/h264");
        const std::string url = "rtsp://viewer:" + secret + "@" + base.substr(7) + "?token=" + token;
        ASSERT_EQ(s.open(url, "", ""), 0);
        ASSERT_TRUE(sink.wait([&]() { return !sink.frames.empty() || !sink.events.empty(); }, 30000));
        s.close();
    }
    file->flush();
    const std::string path = file->currentPath();
    file->reset();
    Brakmont::Infra::setLogLevel(Brakmont::Infra::LOG_INFO);
    const std::string text = read_file(path);
    EXPECT_NE(text.find("media_cam7 mediaChannelType: 1 url:" + g_gst->url("/h264")), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find(token), std::string::npos);
}
