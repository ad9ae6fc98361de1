// Live RTSP through bridgeline: GStreamer's RTSP server is the camera, the
// test support's unitdesk names it, the test's Tolm clients are the players.
// One pull serves every viewer; it ends (with realtime_stop to unitdesk)
// the reserve time after the last viewer left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bl_playhub.h"
#include "bl_bridge.h"
#include "bl_test_util.h"
#include "bridge_source.h"
#include "base/tolm_utils.h"
#include "media_session/stream_manager.h"
#include "media_session/bridge_messages.h"
#include "media_source/rtsp_source.h"
#include "media_source/rtsp_talk_source.h"
#include "infra/Logging/Logger.h"
#include "rtsp_api.h"
#include "tests/support/fake_unitdesk.h"
#include "tests/support/ffprobe_streams.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/child_process.h"
#include "tests/support/rtsp_test_servers.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_client.h"
#include "tolm/tolm_message.h"
#include "transport/transport_events.h"

using namespace Brakmont;
using bltest::play_token;
using qorv::test::FakeUnitdesk;
using qorv::test::GstRtspOptions;
using qorv::test::GstRtspServer;
using qorv::test::TolmTestClient;

namespace {

using bltest::Bridge;
using bltest::free_port;
const std::string &kCur = bltest::kStreamSecret;
const std::string &kIface = bltest::kInterfaceSecret;
const char *kUser = "camuser";
const char *kPassword = "p@ss:word";
std::unique_ptr<GstRtspServer> g_camera;
// Our scripted server: cameras that close after PLAY or never send media.
std::unique_ptr<qorv::test::ScriptedRtspServer> g_scripted;

class CameraEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        GstRtspOptions o;
        o.user = kUser;
        o.password = kPassword;
        g_camera = std::make_unique<GstRtspServer>(o);
        ASSERT_TRUE(g_camera->ready()) << g_camera->error();
        qorv::test::H264Params hp;
        hp.duration_ms = 2000;
        const std::string h264 = qorv::test::make_h264_file(hp);
        ASSERT_FALSE(h264.empty());
        g_scripted = std::make_unique<qorv::test::ScriptedRtspServer>(h264, "u", "p");
        ASSERT_TRUE(g_scripted->ready()) << g_scripted->output();
        ASSERT_EQ(RTSP_Init(3, "", ""), 0);
    }
    void TearDown() override
    {
        RTSP_UnInit();
        g_scripted.reset();
        g_camera.reset();
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new CameraEnv);

size_t count_type(const TolmTestClient &c, uint32_t type)
{
    size_t n = 0;
    for (const auto &f : c.frames()) n += f.frame_type == type ? 1 : 0;
    return n;
}

}  // namespace

// A platform camera (get_rtsp_addr with credentials in the answer, over the
// Digest-protected mount): ten viewers share one pull; the pull ends after
// the last one left.
TEST(BridgelineRtspLive, ViewersShareOnePullThatEndsAfterTheLastLeft)
{
    Bridge b;
    qorv::test::UnitdeskSourceAnswer src;
    src.rtsp_url = g_camera->url("/secure", g_camera->digest_port());
    src.username = kUser;
    src.password = kPassword;
    b.unitdesk.set_source(src);
    std::vector<std::unique_ptr<TolmTestClient>> viewers;
    for (int i = 0; i < 10; ++i) {
        viewers.push_back(std::make_unique<TolmTestClient>());
        ASSERT_EQ(viewers.back()->connect("127.0.0.1", b.port), 0);
        ASSERT_EQ(viewers.back()->handshake("live", "nvr9", play_token(kCur, "nvr9", "live", "QuanLoNvxLite")), 0);
    }
    for (auto &v : viewers) {
        ASSERT_TRUE(v->wait_until([&] { return count_type(*v, FRAME_TYPE_I) >= 1 && count_type(*v, FRAME_TYPE_P) >= 10; },
                                  20000));
        // Every viewer's stream starts at a key frame.
        EXPECT_EQ(v->frames().front().frame_type, (uint32_t)FRAME_TYPE_I);
    }
    EXPECT_EQ(b.unitdesk.count("get_rtsp_addr"), 1);
    ASSERT_TRUE(viewers[0]->wait_for(TOLM_MESSAGE_TYPE_STREAM_TRACE, 1, 5000));
    qorv::test::UnitdeskRequest r = b.unitdesk.last("get_rtsp_addr");
    EXPECT_EQ(r.access_protocol, "QuanLoNvxLite");
    EXPECT_EQ(r.param.value("play_mode", ""), "live");
    for (auto &v : viewers) v->close();
    ASSERT_TRUE(b.unitdesk.wait_for("realtime_stop", 1, (int)BridgeSource::kLiveReserveMs + 8000));
    EXPECT_EQ(b.unitdesk.last("realtime_stop").param.value("device_id", ""), "nvr9");
}

namespace {

// The stream's feed as the source sees it, passing everything on and
// recording the threads the frames are handed over on.
class ThreadRecordingFeed : public SourceFeed {
public:
    explicit ThreadRecordingFeed(SourceFeed &real) : m_real(real), m_owner(std::this_thread::get_id()) {}
    int OnCmdDeviceReadyFromSource() override { return m_real.OnCmdDeviceReadyFromSource(); }
    int OnCmdPlayProgressFromSource(int d, int c, uint64_t t) override
    {
        return m_real.OnCmdPlayProgressFromSource(d, c, t);
    }
    int OnCmdPlayOverFromSource(int d) override { return m_real.OnCmdPlayOverFromSource(d); }
    int OnCmdNoDropFramesFromSource() override { return m_real.OnCmdNoDropFramesFromSource(); }
    int OnCmdTalkStartRespFromSource(int r, int c, int k) override
    {
        return m_real.OnCmdTalkStartRespFromSource(r, c, k);
    }
    int OnCmdTalkStopRespFromSource() override { return m_real.OnCmdTalkStopRespFromSource(); }
    int OnEventFromSource(int t, int e) override { return m_real.OnEventFromSource(t, e); }
    int OnFrameFromSource(const StreamFramePtr &frame) override
    {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_frame_threads.insert(std::this_thread::get_id());
            ++m_frames;
        }
        return m_real.OnFrameFromSource(frame);
    }
    void SendTraceInfo(const std::string &text) override { m_real.SendTraceInfo(text); }
    int SendToUnitdesk(unsigned int id, const std::string &deviceId, const std::string &streamKey,
                       const std::string &userAgent, const std::string &method, const std::string &uri,
                       const std::string &body, const std::map<std::string, std::string> &headers,
                       const std::map<std::string, std::string> &query, bool needCallback,
                       unsigned int timeout) override
    {
        return m_real.SendToUnitdesk(id, deviceId, streamKey, userAgent, method, uri, body, headers, query,
                                     needCallback, timeout);
    }
    qorv::rtsplib::RtspHost *DeviceHost() override { return m_real.DeviceHost(); }

    // The thread that made the source: the worker that owns the stream.
    std::thread::id owner() const { return m_owner; }
    std::set<std::thread::id> frame_threads() const
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_frame_threads;
    }
    size_t frames() const
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_frames;
    }

private:
    SourceFeed &m_real;
    const std::thread::id m_owner;
    mutable std::mutex m_mutex;
    std::set<std::thread::id> m_frame_threads;
    size_t m_frames = 0;
};

}  // namespace

// The camera's socket is read by the worker that owns its stream: the RTSP
// client's frames come to the stream on that worker's thread (no hand-off
// to another thread between the camera and the viewers), and the viewers
// get them.
TEST(BridgelineRtspLive, CameraFramesReachTheStreamOnItsOwnWorker)
{
    std::mutex feeds_mutex;
    std::vector<std::unique_ptr<ThreadRecordingFeed>> feeds;  // outlive the bridge's sources
    bltest::BridgeOptions o;
    o.workers = 2;
    o.sources = [&](int logId, const SessionInfo &info, SourceFeed &stream) {
        std::lock_guard<std::mutex> l(feeds_mutex);
        feeds.push_back(std::make_unique<ThreadRecordingFeed>(stream));
        return make_default_source(logId, info, *feeds.back());
    };
    {
        Bridge b(o);
        qorv::test::UnitdeskSourceAnswer src;
        src.rtsp_url = g_camera->url("/secure", g_camera->digest_port());
        src.username = kUser;
        src.password = kPassword;
        b.unitdesk.set_source(src);
        std::vector<std::unique_ptr<TolmTestClient>> viewers;
        for (const char *dev : {"own-a", "own-b", "own-c"}) {
            viewers.push_back(std::make_unique<TolmTestClient>());
            ASSERT_EQ(viewers.back()->connect("127.0.0.1", b.port), 0);
            ASSERT_EQ(viewers.back()->handshake("live", dev, play_token(kCur, dev, "live", "QuanLoNvxLite")), 0);
        }
        for (auto &v : viewers)
            ASSERT_TRUE(v->wait_until([&] { return count_type(*v, FRAME_TYPE_P) >= 10; }, 20000));
        std::lock_guard<std::mutex> l(feeds_mutex);
        ASSERT_EQ(feeds.size(), 3u);
        for (auto &f : feeds) {
            EXPECT_GE(f->frames(), 10u);
            EXPECT_EQ(f->frame_threads(), std::set<std::thread::id>{f->owner()});
        }
    }
}

// A plain RTSP source: get_url names the camera with its credentials in the
// URL (the password holds "@" and ":" percent-encoded).
TEST(BridgelineRtspLive, PlainRtspPullWithCredentialsInTheUrl)
{
    qorv::test::TempDir logs("bl-log");
    bltest::LogFileIn log_file(logs.path());
    ASSERT_TRUE(log_file.set());
    Bridge b;
    std::string url = g_camera->url("/secure", g_camera->digest_port());
    url.replace(0, 7, std::string("rtsp://") + kUser + ":p%40ss%3Aword@");
    qorv::test::UnitdeskSourceAnswer src;
    src.source_url = url;
    b.unitdesk.set_source(src);
    TolmTestClient v;
    ASSERT_EQ(v.connect("127.0.0.1", b.port), 0);
    ASSERT_EQ(v.handshake("live", "cam1", play_token(kCur, "cam1", "live", "VIDEO_SOURCE:RTSP")), 0);
    ASSERT_TRUE(v.wait_until([&] { return count_type(v, FRAME_TYPE_I) >= 1 && count_type(v, FRAME_TYPE_A) >= 5; }, 20000));
    EXPECT_EQ(b.unitdesk.count("get_url"), 1);
    EXPECT_EQ(b.unitdesk.count("get_rtsp_addr"), 0);
    // The source URL is logged, its credentials never.
    Brakmont::Infra::CLogFile::instance()->flush();
    std::string log = qorv::test::read_file(Brakmont::Infra::CLogFile::instance()->currentPath());
    Brakmont::Infra::CLogFile::instance()->reset();
    EXPECT_NE(log.find("get rtsp url success"), std::string::npos);
    EXPECT_EQ(log.find("p@ss"), std::string::npos);
    EXPECT_EQ(log.find("p%40ss"), std::string::npos);
    EXPECT_EQ(log.find(std::string(kUser) + ":"), std::string::npos);
}

// Faults on the way to the camera reach the viewer as the stream's end
// notice: unitdesk answers garbage (0x0305, 2) or later than the request's
// 5 s (0x0305, 1), the camera cannot be reached (0x030F).
TEST(BridgelineRtspLive, UnusableAddressOrDeadCameraEndsTheStreamWithANotice)
{
    struct Case {
        const char *name;
        int answer;  // 1 garbage, 2 too late, 0 a camera nobody answers
        uint16_t notice;
    } cases[] = {
        {"garbage answer", 1, 0x0305},
        {"answer after the request's time-out", 2, 0x0305},
        {"nothing listens", 0, 0x030F},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bridge b;
        if (c.answer != 0) {
            const int kind = c.answer;
            b.unitdesk.script("get_rtsp_addr", [kind](const qorv::test::UnitdeskRequest &) {
                qorv::test::UnitdeskAnswer a;
                if (kind == 1) a.raw_body = "{\"result\": [1, 2";
                else a.delay_ms = 6500;
                return a;
            });
        } else {
            qorv::test::UnitdeskSourceAnswer src;
            src.rtsp_url = "rtsp://127.0.0.1:" + std::to_string(free_port()) + "/none";
            b.unitdesk.set_source(src);
        }
        TolmTestClient v;
        ASSERT_EQ(v.connect("127.0.0.1", b.port), 0);
        ASSERT_EQ(v.handshake("live", "cam2", play_token(kCur, "cam2", "live", "QuanLoNvxPro")), 0);
        ASSERT_TRUE(v.wait_for(c.notice, 1, 15000));
        ASSERT_TRUE(v.wait_until([&] { return b.server->stream_count() == 0; }, 5000));
    }
}

// H.264 with AAC and H.265 with G.711, over interleaved TCP and over UDP as
// unitdesk's "rtsp_transport" asks.
TEST(BridgelineRtspLive, CodecsAndTransports)
{
    struct Case {
        const char *mount;
        const char *transport;
    } cases[] = {{"/h264", "tcp"}, {"/h265", "udp"}, {"/h264", "UDP"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mount) + " " + c.transport);
        Bridge b;
        qorv::test::UnitdeskSourceAnswer src;
        src.rtsp_url = g_camera->url(c.mount);
        src.rtsp_transport = c.transport;
        b.unitdesk.set_source(src);
        TolmTestClient v;
        ASSERT_EQ(v.connect("127.0.0.1", b.port), 0);
        ASSERT_EQ(v.handshake("live", "cam6", play_token(kCur, "cam6", "live", "QuanLoNvxPro")), 0);
        ASSERT_TRUE(v.wait_until(
            [&] { return count_type(v, FRAME_TYPE_I) >= 1 && count_type(v, FRAME_TYPE_P) >= 10 && count_type(v, FRAME_TYPE_A) >= 5; },
            20000));
        // The set-up trace, once, opened by the viewer's own request time.
        ASSERT_TRUE(v.wait_for(TOLM_MESSAGE_TYPE_STREAM_TRACE, 1, 5000));
        for (const auto &m : v.messages()) {
            if (m.type != TOLM_MESSAGE_TYPE_STREAM_TRACE) continue;
            TolmMessageStreamTraceInfo t;
            ASSERT_TRUE(t.decoder(reinterpret_cast<const char *>(m.bytes.data()), (int)m.bytes.size()));
            const std::string &text = t.get_trace_info();
            EXPECT_EQ(text.rfind("{\"node\":\"QuanLoNvxPro\",\"trace\":{\"conn_req_recv_time\": \"2", 0), 0u) << text;
        }
        EXPECT_EQ(v.count(TOLM_MESSAGE_TYPE_STREAM_TRACE), 1u);
    }
}

// The whole road with real programs: Debian's ffprobe plays the camera over
// RTMP and over RTSP from playhub, which pulls it over Tolm from bridgeline,
// which pulls it over RTSP from GStreamer's server that unitdesk names.
TEST(BridgelineRtspLive, FfprobePlaysTheCameraThroughPlayhub)
{
    ASSERT_EQ(qorv::test::run_command("command -v ffprobe >/dev/null"), 0);
    Bridge b;
    qorv::test::UnitdeskSourceAnswer src;
    src.rtsp_url = g_camera->url("/h264");
    b.unitdesk.set_source(src);
    bltest::Playhub playhub;
    ASSERT_TRUE(playhub.start(kCur)) << (playhub.proc ? playhub.proc->out() : "");
    const int rtmp_port = playhub.rtmp_port, rtsp_port = playhub.rtsp_port;

    long long exp = (long long)time(nullptr) + 600;
    std::string grants = "{\"device_id\":\"nvr5\",\"channel_id\":1,\"stream_type\":0,\"play_mode\":\"live\","
                         "\"access_mode\":\"QuanLoNvxPro\",\"inner_addr\":\"127.0.0.1:" + std::to_string(b.port) +
                         "\",\"link_key\":\"lk-bl\",\"expire_time\":" + std::to_string(exp) + "}";
    char *t = generate_jwt_token(0, grants.c_str(), kCur.c_str(), (int)kCur.size());
    std::string token = t ? t : "";
    jwt_token_free(t);
    struct Player {
        const char *name;
        std::string url;
        const char *options;
    } players[] = {
        {"rtmp", "rtmp://127.0.0.1:" + std::to_string(rtmp_port) + "/live/nvr5?token=" + token, ""},
        {"rtsp", "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/live/nvr5?token=" + token, "-rtsp_transport tcp "},
    };
    for (const auto &p : players) {
        SCOPED_TRACE(p.name);
        std::string rc, errors;
        const std::string json = playhub.probe(p.name, p.url, p.options, &rc, &errors);
        ASSERT_EQ(rc, "0\n") << errors << "\nplayhub:\n" << playhub.proc->out();
        std::vector<qorv::test::ProbedStream> streams;
        std::string error;
        ASSERT_TRUE(qorv::test::parse_ffprobe_streams(json, &streams, &error)) << error << "\n" << json;
        const qorv::test::ProbedStream *video = qorv::test::find_probed_stream(streams, "video");
        ASSERT_NE(video, nullptr) << json;
        EXPECT_EQ(video->codec, "h264");
        EXPECT_NE(qorv::test::find_probed_stream(streams, "audio"), nullptr) << json;
    }
    EXPECT_GE(b.unitdesk.count("get_rtsp_addr"), 1);
}

// A camera that dies right after PLAY ends the stream with the device-abort
// notice; one that answers but never sends media with the no-data notice
// once the frame time-out has passed.
TEST(BridgelineRtspLive, CameraThatClosesOrSendsNothingEndsTheStream)
{
    struct Case {
        const char *path;
        uint16_t notice;
    } cases[] = {{"/close/cam", 0x030F}, {"/nodata/cam", 0x030E}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Bridge b;
        qorv::test::UnitdeskSourceAnswer src;
        src.rtsp_url = g_scripted->url(c.path);
        b.unitdesk.set_source(src);
        TolmTestClient v;
        ASSERT_EQ(v.connect("127.0.0.1", b.port), 0);
        ASSERT_EQ(v.handshake("live", "cam3", play_token(kCur, "cam3", "live", "QuanLoNvxPro")), 0);
        ASSERT_TRUE(v.wait_for(c.notice, 1, 25000));
        ASSERT_TRUE(v.wait_until([&] { return b.server->stream_count() == 0; }, 5000));
        // The device side is told the live view ended.
        ASSERT_TRUE(b.unitdesk.wait_for("realtime_stop", 1, 5000));
    }
}

// A camera that refuses (a wrong password over Basic or Digest, a path it
// does not know, a request it turns down, more redirects than are followed) ends the live view and the talk
// at once with the device-abort notice, whose event says why, instead of
// the no-data notice after the frame time-out.
TEST(BridgelineRtspLive, RefusalsEndTheStreamAtOnceWithTheirReason)
{
    set_talk_transport(TalkTransport());  // ONVIF talk needs no UDP port of the shell
    // `hops` redirects of our scripted server in a row, the last to `target`.
    auto moved = [](const std::string &target, int hops) {
        std::string url = target;
        for (int i = 0; i < hops; ++i)
            url = g_scripted->url("/moved/cam" + std::to_string(i)) + "?to=" + http_url_encode(url);
        return url;
    };
    struct Case {
        const char *name;
        const char *mode;  // "live" or "talk"
        std::string url;
        const char *password;
        const char *transport;
        int reason;
    } cases[] = {
        {"digest, wrong password", "live", g_camera->url("/secure", g_camera->digest_port()), "wrong", "tcp",
         TRANSPORT_ABORT_WRONG_CREDENTIALS},
        {"basic, wrong password", "live", g_camera->url("/secure", g_camera->basic_port()), "wrong", "tcp",
         TRANSPORT_ABORT_WRONG_CREDENTIALS},
        {"unknown path", "live", g_camera->url("/nosuch"), "", "tcp", TRANSPORT_ABORT_NOT_FOUND},
        {"transport refused (461)", "live", g_scripted->url("/play/cam"), "", "udp", TRANSPORT_ABORT_REFUSED},
        {"redirected too often", "live", moved(g_camera->url("/h264"), 4), "", "tcp", TRANSPORT_ABORT_REFUSED},
        {"talk, wrong password", "talk", g_camera->url("/securetalk", g_camera->digest_port()), "wrong", "tcp",
         TRANSPORT_ABORT_WRONG_CREDENTIALS},
        {"talk, unknown path", "talk", g_camera->url("/nosuch"), "", "tcp", TRANSPORT_ABORT_NOT_FOUND},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bridge b;
        qorv::test::UnitdeskSourceAnswer src;
        src.rtsp_url = c.url;
        src.rtsp_transport = c.transport;
        if (c.password[0] != '\0') {
            src.username = kUser;
            src.password = c.password;
        }
        b.unitdesk.set_source(src);
        const std::string device = "refused" + std::to_string(n++);
        const bool talk = std::string(c.mode) == "talk";
        TolmTestClient v;
        ASSERT_EQ(v.connect("127.0.0.1", b.port), 0);
        ASSERT_EQ(v.handshake(c.mode, device, play_token(kCur, device, c.mode, talk ? "Onvif" : "QuanLoNvxPro")), 0);
        // Whichever end notice comes first (the no-data one only after the
        // source's frame time-out) tells what the viewer heard.
        ASSERT_TRUE(v.wait_until(
            [&] { return v.count(TRANSPORT_EVENT_DEVICE_ABORT) + v.count(TRANSPORT_EVENT_NO_DATA) > 0; }, 30000));
        ASSERT_EQ(v.count(TRANSPORT_EVENT_NO_DATA), 0u) << "the refusal was heard as silence";
        EXPECT_EQ(v.count(TRANSPORT_EVENT_DEVICE_ABORT), 1u);
        int reason = -1;
        for (const auto &m : v.messages()) {
            if (m.type != TRANSPORT_EVENT_DEVICE_ABORT) continue;
            TolmMessageEventNotify e(TRANSPORT_EVENT_DEVICE_ABORT);
            ASSERT_TRUE(e.decoder(reinterpret_cast<const char *>(m.bytes.data()), (int)m.bytes.size()));
            reason = e.get_nitify_event();
        }
        EXPECT_EQ(reason, c.reason);
        ASSERT_TRUE(v.wait_until([&] { return b.server->stream_count() == 0; }, 10000));
    }
}
