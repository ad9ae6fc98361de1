// Live RTMP through bridgeline: an ffmpeg push into nginx-rtmp is the
// device, the test support's unitdesk names its RTMP address (get_url), the
// test's Tolm clients are the players.  Faults: nginx gone mid-stream, an
// address that never answers, unitdesk late or garbage.  One nginx serves
// each test process (a fault case that stops nginx starts its own).
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bl_bridge.h"
#include "bl_test_util.h"
#include "bridge_source.h"
#include "infra/Logging/Logger.h"
#include "media_session/stream_manager.h"
#include "media_source/rtmp_source.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_unitdesk.h"
#include "tests/support/nginx_rtmp_server.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_client.h"
#include "transport/transport_events.h"

using namespace Brakmont;
using bltest::play_token;
using qorv::test::FakeUnitdesk;
using qorv::test::TolmTestClient;

namespace {

using namespace qorv::test;

using bltest::free_port;
const std::string &kCur = bltest::kStreamSecret;
const std::string &kIface = bltest::kInterfaceSecret;
const char *kAccess = "VIDEO_SOURCE:RTMP";

class RtmpEnv : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(InitRTMP(), 0); }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new RtmpEnv);

// nginx with the RTMP module: "copy" sends the publisher's onMetaData as it
// came, "on" nginx's own.
const NginxRtmpServer::Applications kNginxApps = {{"copy", "live on; meta copy;"}, {"on", "live on; meta on;"}};

NginxRtmpServer &shared_nginx()
{
    static auto *n = new NginxRtmpServer(kNginxApps, "bl_nginx");
    return *n;
}

// The media is long rather than looped: ffmpeg cannot seek back in raw H.264.
constexpr int kMediaMs = 60000;

// An ffmpeg push of H.264 with AAC ("aac"), G.711 A-law ("alaw") or µ-law
// ("mulaw", made from the A-law file on the way).
std::unique_ptr<ChildProcess> push(const std::string &url, const std::string &audio_kind)
{
    H264Params vp;
    vp.duration_ms = kMediaMs;
    const std::string video = make_h264_file(vp);
    std::string audio;
    if (audio_kind == "aac") {
        AacParams p;
        p.duration_ms = kMediaMs;
        audio = make_aac_file(p);
    } else {
        G711Params p;
        p.duration_ms = kMediaMs;
        audio = make_g711a_file(p);
    }
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "h264",
                                  "-framerate", "25", "-i", video, "-re"};
    if (audio_kind != "aac") args.insert(args.end(), {"-f", "alaw", "-ar", "8000", "-ac", "1"});
    args.insert(args.end(), {"-i", audio, "-c:v", "copy", "-c:a", audio_kind == "mulaw" ? "pcm_mulaw" : "copy", "-f",
                             "flv", url});
    ChildOptions o;
    o.output = ChildOptions::Output::Null;
    o.search_path = true;
    return std::make_unique<ChildProcess>(args, o);
}

// With `timeouts` the sources are made with them; without, by the service's
// own source table.
SourceFactory rtmp_sources(const RtmpSourceTimeouts *timeouts)
{
    if (!timeouts) return {};
    RtmpSourceTimeouts t = *timeouts;
    return [t](int id, const SessionInfo &info, SourceFeed &st) -> std::shared_ptr<MediaSource> {
        auto s = std::make_shared<RTMPSource>(id, info.streamKey, st);
        s->SetTimeouts(t);
        return s;
    };
}

struct Bridge : bltest::Bridge {
    explicit Bridge(const RtmpSourceTimeouts *timeouts = nullptr) : bltest::Bridge(rtmp_sources(timeouts)) {}
};

size_t count_type(const TolmTestClient &c, uint32_t type)
{
    size_t n = 0;
    for (const auto &f : c.frames()) n += f.frame_type == type ? 1 : 0;
    return n;
}

// The encoding information the first frame of a type carried.
bool first_info(const TolmTestClient &c, uint32_t type, ZuqEncodeInfo *out)
{
    for (const auto &m : c.messages()) {
        if (m.type != 0x0102) continue;
        TolmFrameData f;
        if (!f.decoder(reinterpret_cast<const char *>(m.bytes.data()), (int)m.bytes.size())) continue;
        if (f.get_frame_type() != type) continue;
        *out = f.get_encoder_info();
        return true;
    }
    return false;
}

VRX_METADATA meta(int audioType, int rate, int bits, int channels, int w = 320, int h = 240)
{
    VRX_METADATA m{};
    m.width = w;
    m.height = h;
    m.frameRateNum = 25000;
    m.frameRateDen = 1000;
    m.audioType = audioType;
    m.sampleRate = rate;
    m.bitsPerSample = bits;
    m.channels = channels;
    return m;
}

}  // namespace

TEST(BridgelineRtmpUnits, SampleRateIsTheNearestTableEntry)
{
    const struct {
        int rate;
        uint32_t index;
    } cases[] = {{0, 0},      {-5, 0},     {1, 1},      {4000, 1},   {8000, 2},   {11025, 3},  {12000, 3},
                 {14000, 4},  {16000, 4},  {22050, 6},  {23000, 6},  {44100, 9},  {46000, 9},  {46100, 10},
                 {48000, 10}, {96000, 10}, {32000, 8}};
    for (const auto &c : cases) EXPECT_EQ(zuq_sample_rate_nearest(c.rate), c.index) << c.rate;
}

TEST(BridgelineRtmpUnits, MetadataToEncodingInformation)
{
    const struct {
        const char *name;
        VRX_METADATA md;
        bool audio;
        uint32_t codec, rate, bits, channels;
    } cases[] = {
        {"A-law", meta(VRX_DATATYPE_G711A, 8000, 16, 1), true, ZUQ_AUDIO_CODEC_G711A, 2, 2, 1},
        {"mu-law, stereo", meta(VRX_DATATYPE_G711U, 8000, 8, 2), true, ZUQ_AUDIO_CODEC_G711U, 2, 1, 2},
        {"AAC, no channel count", meta(VRX_DATATYPE_AAC, 44100, 16, 0), true, ZUQ_AUDIO_CODEC_AAC, 9, 2, 1},
        {"AAC 12000 Hz, 20 bits", meta(VRX_DATATYPE_AAC, 12000, 20, 6), true, ZUQ_AUDIO_CODEC_AAC, 3, 0, 2},
        {"A-law without a rate: G.711's 8000 Hz", meta(VRX_DATATYPE_G711A, 0, 16, 1), true, ZUQ_AUDIO_CODEC_G711A, 2, 2, 1},
        {"AAC without a rate: none", meta(VRX_DATATYPE_AAC, 0, 16, 1), true, ZUQ_AUDIO_CODEC_AAC, 0, 2, 1},
        {"no audio", meta(0, 44100, 16, 2), false, 0, 0, 0, 0},
        {"other audio (MP3 as the library names none)", meta(99, 44100, 16, 2), false, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ZuqEncodeInfo e = rtmp_encode_info(c.md);
        EXPECT_EQ(e.infoType & ZUQ_INFO_VIDEO, ZUQ_INFO_VIDEO);
        EXPECT_EQ(e.VideoInfo.codecType, ZUQ_VIDEO_CODEC_H264);
        EXPECT_EQ(e.VideoInfo.width, 320);
        EXPECT_EQ(e.VideoInfo.frameRateNum, 25000u);
        EXPECT_EQ(e.VideoInfo.frameRateDen, 1000u);
        EXPECT_EQ((e.infoType & ZUQ_INFO_AUDIO) != 0, c.audio);
        EXPECT_EQ(e.AudioInfo.codecType, c.codec);
        EXPECT_EQ(e.AudioInfo.sampleRate, c.rate);
        EXPECT_EQ(e.AudioInfo.bitWidth, c.bits);
        EXPECT_EQ(e.AudioInfo.channelNum, c.channels);
    }
    // No frame rate in the metadata: packed as 25 fps (the packer needs one).
    VRX_METADATA m = meta(0, 0, 0, 0);
    m.frameRateNum = m.frameRateDen = 0;
    ZuqEncodeInfo e = rtmp_encode_info(m);
    EXPECT_EQ(e.VideoInfo.frameRateNum, 25u);
    EXPECT_EQ(e.VideoInfo.frameRateDen, 1u);
}

// The source alone, on a stream without a manager: metadata, frames before
// it, unusable get_url answers, another access type.
TEST(BridgelineRtmpUnits, SourceSteps)
{
    bltest::TestFeed stream("key");
    RTMPSource src(10001, "key_001_00", stream);
    SessionInfo info;
    info.deviceId = "dev";
    info.accessType = ACCESS_TYPE_RTSP;
    EXPECT_EQ(src.Start(info), -1);  // not an RTMP device

    const unsigned char frame[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    // A frame before the metadata is dropped; no encoding information yet.
    RTMPSource::VRXRTMPData(nullptr, &src, VRX_DATATYPE_H264_I, (void *)frame, sizeof frame, 0, 0);
    ZuqEncodeInfo e{};
    EXPECT_FALSE(src.EncodeInfo(&e));
    // Hostile calls are ignored.
    RTMPSource::VRXRTMPData(nullptr, nullptr, VRX_DATATYPE_H264_I, (void *)frame, sizeof frame, 0, 0);
    RTMPSource::VRXRTMPData(nullptr, &src, VRX_DATATYPE_METADATA, (void *)frame, sizeof frame, 0, 0);
    RTMPSource::VRXRTMPData(nullptr, &src, VRX_DATATYPE_H264_P, nullptr, 8, 0, 0);
    RTMPSource::VRXRTMPEvent(nullptr, nullptr, VRX_EVENTTYPE_DISCONNECTED, "");
    EXPECT_FALSE(src.EncodeInfo(&e));

    VRX_METADATA first = meta(VRX_DATATYPE_G711U, 8000, 16, 1);
    RTMPSource::VRXRTMPData(nullptr, &src, VRX_DATATYPE_METADATA, &first, sizeof first, 0, 0);
    ASSERT_TRUE(src.EncodeInfo(&e));
    EXPECT_EQ(e.AudioInfo.codecType, ZUQ_AUDIO_CODEC_G711U);
    // A second record with other dimensions changes nothing.
    VRX_METADATA second = meta(VRX_DATATYPE_G711A, 16000, 8, 2, 1920, 1080);
    RTMPSource::VRXRTMPData(nullptr, &src, VRX_DATATYPE_METADATA, &second, sizeof second, 0, 0);
    ASSERT_TRUE(src.EncodeInfo(&e));
    EXPECT_EQ(e.VideoInfo.width, 320);
    EXPECT_EQ(e.AudioInfo.codecType, ZUQ_AUDIO_CODEC_G711U);

    // get_url answers that name no source open nothing and keep waiting.
    const char *bodies[] = {
        "{\"code\":1001,\"data\":{\"source_url\":\"rtmp://127.0.0.1:1/a/b\",\"rtsp_transport\":\"tcp\"}}",
        "{\"code\":1000,\"data\":{\"rtsp_transport\":\"tcp\"}}",
        "{\"code\":1000,\"data\":{\"source_url\":7}}",
        "{\"code\":\"1000\",\"data\":{\"source_url\":\"rtmp://127.0.0.1:1/a/b\"}}",
        "{\"code\":1000,\"data\":[",
        "",
    };
    for (const char *b : bodies) {
        SCOPED_TRACE(b);
        auto resp = std::make_shared<Kirnet::httpResponseT>();
        resp->body = b;
        src.HandleHttpResponse(1, resp, "get_url");
        EXPECT_EQ(src.SourceUrl(), "");
        EXPECT_EQ(src.GetSourceStatus(), SOURCE_STATE_WAIT_ADDR);
    }
    // A destroyed source that never opened a stream sends nothing (it has
    // no manager here; the RTMP fault cases check unitdesk's side).
    src.NotifyDestroy();
    EXPECT_EQ(src.GetSourceStatus(), SOURCE_STATE_ENDED);
    // An address arriving after the end opens nothing.
    auto late = std::make_shared<Kirnet::httpResponseT>();
    late->body = "{\"code\":1000,\"data\":{\"source_url\":\"rtmp://127.0.0.1:1/a/b\"}}";
    src.HandleHttpResponse(2, late, "get_url");
    EXPECT_EQ(src.SourceUrl(), "");
}

// H.264 with AAC and with G.711 from an ffmpeg push: the viewer's stream
// starts at a key frame and carries both; AAC arrives with ADTS headers.
// The first case uses the service's own source table and timeouts.
TEST(BridgelineRtmp, PushedStreamReachesTheViewer)
{
    ASSERT_TRUE(shared_nginx().ready());
    struct Case {
        const char *name;
        const char *app;
        const char *audio;
        uint32_t codec;
        const char *transport;
        bool fast;
    } cases[] = {
        {"H.264 + AAC, no rtsp_transport", "copy", "aac", ZUQ_AUDIO_CODEC_AAC, "", false},
        {"H.264 + G.711 A-law, rtsp_transport given", "on", "alaw", ZUQ_AUDIO_CODEC_G711A, "tcp", true},
        {"H.264 + G.711 mu-law, metadata as sent", "copy", "mulaw", ZUQ_AUDIO_CODEC_G711U, "", true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "cam" + std::to_string(n++);
        auto pusher = push(shared_nginx().url(c.app, name), c.audio);
        RtmpSourceTimeouts fast;
        fast.keepAliveMs = 300;
        Bridge b(c.fast ? &fast : nullptr);
        TempDir logs("bl-rtmp-log");
        bltest::LogFileIn log_file(logs.path());
        ASSERT_TRUE(log_file.set());
        // The query carries a token: it must not reach the log.
        b.name_source(shared_nginx().url(c.app, name) + "?token=sEcReT", c.transport);
        TolmTestClient v;
        ASSERT_EQ(v.connect("127.0.0.1", b.port), 0);
        ASSERT_EQ(v.handshake("live", name, play_token(kCur, name, "live", kAccess)), 0);
        // The push may start after the viewer asked: the source's own
        // retry is the viewer's next request, so wait generously.
        ASSERT_TRUE(v.wait_until(
            [&] { return count_type(v, FRAME_TYPE_I) >= 2 && count_type(v, FRAME_TYPE_P) >= 10 && count_type(v, FRAME_TYPE_A) >= 5; },
            20000))
            << "I " << count_type(v, FRAME_TYPE_I) << " P " << count_type(v, FRAME_TYPE_P) << " A "
            << count_type(v, FRAME_TYPE_A);
        const std::vector<TolmTestFrame> frames = v.frames();
        EXPECT_EQ(frames.front().frame_type, (uint32_t)FRAME_TYPE_I);
        // A key frame in Annex B with its parameter sets in front.
        const TolmTestFrame &key = frames.front();
        ASSERT_GE(key.data.size(), 5u);
        EXPECT_EQ(std::vector<uint8_t>(key.data.begin(), key.data.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
        bool sps = false;
        for (size_t i = 0; i + 4 < key.data.size() && !sps; ++i)
            sps = key.data[i] == 0 && key.data[i + 1] == 0 && key.data[i + 2] == 1 && (key.data[i + 3] & 0x1f) == 7;
        EXPECT_TRUE(sps);
        uint64_t lastVideo = 0;
        for (const auto &f : frames) {
            if (f.frame_type == FRAME_TYPE_A) {
                if (c.codec == ZUQ_AUDIO_CODEC_AAC) {
                    ASSERT_GE(f.data.size(), 7u);
                    EXPECT_EQ(f.data[0], 0xff);
                    EXPECT_EQ(f.data[1] & 0xf0, 0xf0);
                    EXPECT_EQ((size_t)(((f.data[3] & 3) << 11) | (f.data[4] << 3) | (f.data[5] >> 5)), f.data.size());
                }
            } else {
                EXPECT_GE(f.timestamp, lastVideo);
                lastVideo = f.timestamp;
            }
        }
        ZuqEncodeInfo e{};
        ASSERT_TRUE(first_info(v, FRAME_TYPE_A, &e));
        EXPECT_EQ(e.AudioInfo.codecType, c.codec);
        // 16000 Hz AAC as ffmpeg's metadata names it; 8000 Hz G.711, which
        // nginx's own metadata leaves without a rate.
        EXPECT_EQ(e.AudioInfo.sampleRate, c.codec == ZUQ_AUDIO_CODEC_AAC ? 4u : 2u);
        EXPECT_EQ(e.AudioInfo.channelNum, 1u);
        ASSERT_TRUE(first_info(v, FRAME_TYPE_I, &e));
        EXPECT_EQ(e.VideoInfo.codecType, ZUQ_VIDEO_CODEC_H264);
        EXPECT_EQ(e.VideoInfo.width, 320);
        EXPECT_EQ(e.VideoInfo.height, 240);

        const qorv::test::UnitdeskRequest get = b.unitdesk.last("get_url");
        EXPECT_EQ(get.path, "/v1/paas/unitdesk/video_source/query_one");
        EXPECT_EQ(get.param.value("device_id", ""), name);
        EXPECT_EQ(b.unitdesk.count("get_url"), 1);
        if (c.fast) {
            ASSERT_TRUE(b.unitdesk.wait_for("keep_alive", 2, 10000));
            const qorv::test::UnitdeskRequest ka = b.unitdesk.last("keep_alive");
            EXPECT_EQ(ka.access_protocol, "BRIDGELINE_RTMP");
            EXPECT_EQ(ka.device_id, name);
            EXPECT_EQ(ka.param.value("play_mode", ""), "live");
            EXPECT_EQ(ka.param.value("channel_index", -1), 1);
            EXPECT_EQ(ka.param.value("stream_id", -1), 0);
            EXPECT_EQ(ka.param.value("start_time", ""), "0");
            EXPECT_NE(ka.param.value("session_id", ""), "");
        }
        v.close();
        ASSERT_TRUE(b.unitdesk.wait_for("realtime_stop", 1, (int)BridgeSource::kLiveReserveMs + 8000));
        const qorv::test::UnitdeskRequest stop = b.unitdesk.last("realtime_stop");
        EXPECT_EQ(stop.access_protocol, "BRIDGELINE_RTMP");
        EXPECT_EQ(stop.param.value("device_id", ""), name);
        EXPECT_FALSE(stop.param.contains("play_mode"));
        // The source URL is logged without its query.
        Brakmont::Infra::CLogFile::instance()->flush();
        const std::string log = read_file(Brakmont::Infra::CLogFile::instance()->currentPath());
        Brakmont::Infra::CLogFile::instance()->reset();
        EXPECT_NE(log.find("get rtmp url success"), std::string::npos);
        EXPECT_EQ(log.find("sEcReT"), std::string::npos);
        pusher->stop(2000);
    }
}

// nginx stops while the viewer watches: the stream ends with 0x030F and
// unitdesk hears realtime_stop.
TEST(BridgelineRtmp, ServerGoneMidStreamEndsTheStream)
{
    NginxRtmpServer own(kNginxApps, "bl_nginx");
    ASSERT_TRUE(own.ready());
    auto pusher = push(own.url("on", "gone"), "alaw");
    Bridge b;
    b.name_source(own.url("on", "gone"));
    TolmTestClient v;
    ASSERT_EQ(v.connect("127.0.0.1", b.port), 0);
    ASSERT_EQ(v.handshake("live", "gone", play_token(kCur, "gone", "live", kAccess)), 0);
    ASSERT_TRUE(v.wait_until([&] { return count_type(v, FRAME_TYPE_I) >= 1 && count_type(v, FRAME_TYPE_P) >= 5; }, 20000));
    own.stop(2000);
    ASSERT_TRUE(v.wait_for(TRANSPORT_EVENT_DEVICE_ABORT, 1, 10000));
    ASSERT_TRUE(v.wait_until([&] { return b.server->stream_count() == 0; }, 5000));
    ASSERT_TRUE(b.unitdesk.wait_for("realtime_stop", 1, 5000));
    pusher->stop(2000);
}

// Addresses that never play: nothing listens (the library's connect fails),
// a server that takes the connection and never answers (the source's own
// time-out), a URL the library does not take.
TEST(BridgelineRtmp, AddressThatNeverPlaysEndsTheStream)
{
    uint16_t silentPort = 0;
    const int silent = tolm_test_listen(&silentPort);  // never accepted, never answered
    ASSERT_GE(silent, 0);
    const struct {
        const char *name;
        std::string url;
    } cases[] = {
        {"nothing listens", "rtmp://127.0.0.1:" + std::to_string(free_port()) + "/live/x"},
        {"silent server", "rtmp://127.0.0.1:" + std::to_string(silentPort) + "/live/x"},
        {"not an RTMP URL", "http://127.0.0.1/live/x"},
    };
    RtmpSourceTimeouts t;
    t.dataMs = 1500;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bridge b(&t);
        b.name_source(c.url);
        TolmTestClient v;
        ASSERT_EQ(v.connect("127.0.0.1", b.port), 0);
        ASSERT_EQ(v.handshake("live", "dead", play_token(kCur, "dead", "live", kAccess)), 0);
        ASSERT_TRUE(v.wait_for(TRANSPORT_EVENT_DEVICE_ABORT, 1, 10000));
        ASSERT_TRUE(v.wait_until([&] { return b.server->stream_count() == 0; }, 5000));
    }
    ::close(silent);
}

// unitdesk answers late, garbage, a refusal or an error status: the
// stream ends with 0x0305 once the address time-out passed (or at once for
// the error status), and nothing is opened.
TEST(BridgelineRtmp, LateOrUnusableAddressAnswerEndsTheStream)
{
    struct Case {
        const char *name;
        std::string raw;
        int delay_ms;
        int status;
        int code;
    } cases[] = {
        {"late", "", 4000, 200, 1000},
        {"garbage", "{\"code\":1000,\"data\":{", 0, 200, 1000},
        {"refused", "", 0, 200, 1001},
        {"503", "", 0, 503, 1000},
    };
    RtmpSourceTimeouts t;
    t.urlMs = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bridge b(&t);
        b.unitdesk.script("get_url", [c](const qorv::test::UnitdeskRequest &) {
            qorv::test::UnitdeskAnswer a;
            a.status = c.status;
            a.delay_ms = c.delay_ms;
            a.raw_body = c.raw;
            a.top = {{"code", c.code}, {"data", {{"source_url", "rtmp://127.0.0.1:1/live/never"}}}};
            return a;
        });
        TolmTestClient v;
        ASSERT_EQ(v.connect("127.0.0.1", b.port), 0);
        ASSERT_EQ(v.handshake("live", "late", play_token(kCur, "late", "live", kAccess)), 0);
        ASSERT_TRUE(v.wait_for(TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST, 1, 10000));
        ASSERT_TRUE(v.wait_until([&] { return b.server->stream_count() == 0; }, 5000));
        EXPECT_EQ(v.count(TRANSPORT_EVENT_DEVICE_ABORT), 0u);  // nothing was connected
        EXPECT_EQ(b.unitdesk.count("realtime_stop"), 0);
    }
}
