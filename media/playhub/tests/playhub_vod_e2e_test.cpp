// Recordings over RTSP end to end: a player asks for a recording ("vod" by
// time range, "down" by file) with a VODSERVE play token; the worker's
// asynchronous HTTP client asks the playback service (a small HTTP server of
// the test speaking its two routes and checking the bearer token) for the
// tolm:// URL, and the device side then pulls the recording from a test Tolm
// server while the worker keeps serving other players.  The playback
// service's refusals (an error code, HTTP 500) close the player.
#include <gtest/gtest.h>

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "config/tolm_config.h"
#include "net/tolm_server.h"
#include "platform/jwt_helper.h"
#include "playhub_server.h"
#include "playhub_test_config.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/rtsp_play_client.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_client.h"
#include "tests/support/tolm_test_server.h"
#include "tolm/tolm_message.h"

using namespace qorv::test;

namespace {

const char kStreamSecret[] = "vod-e2e-stream-secret";
const char kInterfaceSecret[] = "vod-e2e-interface-secret";
const char kDevice[] = "DEVVOD01";
const char kPlayToken[] = "vodserve-play-token-0123456789";
const char kStart[] = "20261218080000";
const char kEnd[] = "20261218081000";
const char kFile[] = "rec_20261218080000.mp4";


// One request the playback service received.
struct VodRequest {
    std::string path;
    std::string authorization;
    std::string content_type;
    std::string body;
};

// The playback service's two routes.  Every request is recorded; the answer
// is chosen by `mode`.  The bearer token must verify under the interface
// secret and carry a future "qorvExp", or the request is answered 401.
class FakeVodServe {
public:
    enum class Mode { Ok, ErrorCode, Http500 };

    int start()
    {
        auto handler = [this](const httplib::Request &req, httplib::Response &res) {
            VodRequest r;
            r.path = req.path;
            r.authorization = req.get_header_value("Authorization");
            r.content_type = req.get_header_value("Content-Type");
            r.body = req.body;
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_requests.push_back(r);
            }
            int delay = m_delay_ms.load();
            if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            if (!bearer_ok(r.authorization)) {
                res.status = 401;
                res.set_content("{\"code\":1002,\"msg\":\"unauthorized\"}", "application/json");
                return;
            }
            Mode mode = m_mode.load();
            if (mode == Mode::Http500) {
                res.status = 500;
                res.set_content("internal", "text/plain");
                return;
            }
            if (mode == Mode::ErrorCode) {
                res.set_content("{\"code\":1001,\"msg\":\"param error\",\"data\":{}}", "application/json");
                return;
            }
            std::string url = "tolm://127.0.0.1:" + std::to_string(m_tolm_port) + "/vod/" + kDevice +
                              "?token=" + kPlayToken;
            res.set_content("{\"code\":1000,\"msg\":\"success\",\"data\":{\"url\":\"" + url + "\",\"total\":1}}",
                            "application/json");
        };
        m_http.Post("/v1/paas/vodserve/vod/get_url_by_time", handler);
        m_http.Post("/v1/paas/vodserve/vod/get_url_by_file", handler);
        m_port = m_http.bind_to_any_port("127.0.0.1");
        if (m_port <= 0) return -1;
        m_thread = std::thread([this]() { m_http.listen_after_bind(); });
        for (int i = 0; i < 200 && !m_http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 0;
    }
    ~FakeVodServe()
    {
        m_http.stop();
        if (m_thread.joinable()) m_thread.join();
    }

    static bool bearer_ok(const std::string &auth)
    {
        if (auth.rfind("Bearer ", 0) != 0) return false;
        std::string tok = auth.substr(7);
        if (jwt_check_hmac_signature(tok, kInterfaceSecret, strlen(kInterfaceSecret)) != 0) return false;
        size_t a = tok.find('.');
        size_t b = tok.find('.', a + 1);
        std::string payload;
        if (a == std::string::npos || b == std::string::npos ||
            !jwt_base64url_decode(tok.substr(a + 1, b - a - 1), payload))
            return false;
        cJSON *root = cJSON_Parse(payload.c_str());
        if (!root) return false;
        const cJSON *exp = cJSON_GetObjectItemCaseSensitive(root, "qorvExp");
        bool ok = false;
        if (cJSON_IsString(exp) && exp->valuestring) {
            // RFC 3339 in UTC ("...Z"), read without the local time zone.
            struct tm tm {};
            const char *end = strptime(exp->valuestring, "%Y-%m-%dT%H:%M:%S", &tm);
            ok = end != nullptr && timegm(&tm) > time(nullptr);
        }
        cJSON_Delete(root);
        return ok;
    }

    std::vector<VodRequest> requests()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_requests;
    }
    bool wait_requests(size_t n, int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (requests().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return requests().size() >= n;
    }

    int port() const { return m_port; }
    void set_tolm_port(int p) { m_tolm_port = p; }
    void set_mode(Mode m) { m_mode.store(m); }
    void set_delay_ms(int ms) { m_delay_ms.store(ms); }

private:
    httplib::Server m_http;
    std::thread m_thread;
    int m_port = 0;
    int m_tolm_port = 0;
    std::atomic<Mode> m_mode{Mode::Ok};
    std::atomic<int> m_delay_ms{0};
    std::mutex m_lock;
    std::vector<VodRequest> m_requests;
};

// A JSON body's field as text ("" when missing); numbers are printed.
std::string json_field(const std::string &body, const char *name)
{
    cJSON *root = cJSON_Parse(body.c_str());
    if (!root) return "<not json>";
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, name);
    std::string out;
    if (cJSON_IsString(v) && v->valuestring) out = v->valuestring;
    else if (cJSON_IsNumber(v)) out = "#" + std::to_string(v->valueint);
    cJSON_Delete(root);
    return out;
}

class VodE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(agent.start(), 0);
        ASSERT_EQ(vodserve.start(), 0);
    }

    // Loads the configuration (one worker, so a blocked worker would show)
    // and starts the transport, the playback service and playhub.
    void start(int frame_interval_ms = 10, bool paused = false, bool seekable = false)
    {
        H264Params vp;
        vp.duration_ms = media_ms;
        AacParams ap;
        ap.duration_ms = media_ms;
        const std::vector<MediaFrame> &v = h264_frames(vp);
        const std::vector<MediaFrame> &a = aac_frames(ap);
        ASSERT_FALSE(v.empty());
        ASSERT_FALSE(a.empty());
        TolmTestServerOptions opt;
        opt.frames = interleave(v, a);
        opt.frame_interval_ms = frame_interval_ms;
        opt.coalesce_after_answer = !paused;
        opt.seekable = seekable;
        // The recording starts `lead_ms` before the period asked for.
        opt.seek_origin_ms = start_ms() - lead_ms;
        opt.start_at_ms = lead_ms;
        opt.seek_lag_frames = seek_lag_frames;
        // The playback URL's own token, not a stream-secret JWT, opens it.
        opt.check_token = [](const TolmTestHandshake &h) { return h.token == kPlayToken; };
        transport = std::make_unique<TolmTestServer>(opt);
        if (paused) transport->pause_frames(true);
        ASSERT_EQ(transport->start(), 0);
        vodserve.set_tolm_port(transport->port());

        qorv::test::LocalPlayhubOptions o;
        o.agent_socket = agent.socket_path();
        o.stream_field = agent.encrypt_field(kStreamSecret);
        o.iface_field = agent.encrypt_field(kInterfaceSecret);
        o.workers = 1;
        o.sections = "vodserve:\n  ip: 127.0.0.1\n  port: " + std::to_string(vodserve.port()) + "\n";
        ASSERT_TRUE(playhub_test::load_local_config(dir, o, config));

        server = std::make_unique<PlayhubServer>(config);
        ASSERT_EQ(server->initialize(), 0);
        ASSERT_EQ(server->listen_rtsp_stream("127.0.0.1", 0), 0);
        port = server->get_listener_port(TOLM_LISTENER_RTSP);
        ASSERT_GT(port, 0);
        ASSERT_EQ(server->listen_rtmp_stream("127.0.0.1", 0), 0);
        rtmp_port = server->get_listener_port(TOLM_LISTENER_RTMP);
        ASSERT_GT(rtmp_port, 0);
        loop = std::thread([this]() { server->run(); });
    }

    void TearDown() override
    {
        if (server) server->set_stop();
        if (loop.joinable()) loop.join();
        server.reset();
        transport.reset();
    }

    // A play token of the recording service's kind: by time range, or by
    // file when `file` is set.
    std::string token(const std::string &play_mode, const std::string &file = "",
                      const std::string &access_mode = "VODSERVE")
    {
        std::string grants = "{\"device_id\":\"" + std::string(kDevice) +
                             "\",\"channel_id\":3,\"stream_type\":1,\"play_mode\":\"" + play_mode +
                             "\",\"access_mode\":\"" + access_mode + "\",\"record_type\":\"cloud\"," +
                             "\"user_id\":\"user-7\",\"tenant_id\":\"tenant-7\",\"link_key\":\"lk-7\",";
        if (file.empty())
            grants += std::string("\"start_time\":\"") + kStart + "\",\"end_time\":\"" + kEnd + "\",";
        else
            grants += "\"file\":\"" + file + "\",";
        grants += "\"expire_time\":" + std::to_string(time(nullptr) + 300) + "}";
        char *t = generate_jwt_token(0, grants.c_str(), kStreamSecret, static_cast<int>(strlen(kStreamSecret)));
        std::string out = t ? t : "";
        jwt_token_free(t);
        return out;
    }

    std::string url(const std::string &tok, const std::string &mode)
    {
        return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + mode + "/" + kDevice + "?token=" + tok;
    }
    std::string rtmp_url(const std::string &tok, const std::string &mode)
    {
        return "rtmp://127.0.0.1:" + std::to_string(rtmp_port) + "/" + mode + "/" + kDevice + "?token=" + tok;
    }

    // The recording the playback service plays (video and audio).
    std::vector<MediaFrame> recording() const
    {
        H264Params vp;
        vp.duration_ms = media_ms;
        AacParams ap;
        ap.duration_ms = media_ms;
        return interleave(h264_frames(vp), aac_frames(ap));
    }
    // The last seek went on from the key frame at or before `at_ms` of the
    // recording.
    void expect_seeked_to(uint64_t at_ms, const std::string &said) const
    {
        const std::vector<MediaFrame> frames = recording();
        const size_t i = transport->last_seek_frame();
        ASSERT_LT(i, frames.size()) << said;
        EXPECT_TRUE(frames[i].key) << said;
        EXPECT_LE(frames[i].timestamp_ms, at_ms) << said;
        EXPECT_GT(frames[i].timestamp_ms + 1000, at_ms) << said;
    }

    // The time the play token's range starts at, in milliseconds since the
    // epoch, read in the local time zone as the player connection reads it:
    // the recording's first frame was taken then.
    static uint64_t start_ms()
    {
        struct tm tm {};
        strptime(kStart, "%Y%m%d%H%M%S", &tm);
        tm.tm_isdst = -1;
        return static_cast<uint64_t>(mktime(&tm)) * 1000;
    }

    // The recording's length, how far into it the period starts, and the
    // frames of the old position the playback service still sends after
    // a seek (see TolmTestServerOptions).
    int media_ms = 20000;
    uint64_t lead_ms = 0;
    int seek_lag_frames = 0;

    FakeKeyAgent agent;
    FakeVodServe vodserve;
    TempDir dir{"qorv-vod-e2e"};
    TolmConfig config;
    std::unique_ptr<TolmTestServer> transport;
    std::unique_ptr<PlayhubServer> server;
    std::thread loop;
    uint16_t port = 0;
    uint16_t rtmp_port = 0;
};

// Frames decoded by ffmpeg in a framemd5 listing of stream 0.
size_t framemd5_count(const std::string &frames)
{
    size_t count = 0;
    for (size_t p = frames.find("\n0,"); p != std::string::npos; p = frames.find("\n0,", p + 1)) ++count;
    return count;
}

// The numbers of a listing with one number per line (ffprobe's csv).
std::vector<long long> numbers_of(const std::string &text)
{
    std::vector<long long> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        // A packet with side data (a key frame's) gets an empty column more.
        while (!line.empty() && line.back() == ',') line.pop_back();
        if (!line.empty() && line.find_first_not_of("0123456789-") == std::string::npos)
            out.push_back(std::stoll(line));
        at = end + 1;
    }
    return out;
}

// The frame of both GStreamer players below: rtmpsrc playing the URL (the
// first argument) into a fake sink whose `handoff` (the player's own) sees
// every picture shown; `done` ends the play with status 0, an error or the
// end of the stream with 2 (or what the player set), 60 s at the most.
const char kGstPlayerHead[] = R"(import sys
import gi
gi.require_version('Gst', '1.0')
from gi.repository import Gst, GLib
Gst.init(None)
url = sys.argv[1]
p = Gst.parse_launch('rtmpsrc name=src ! flvdemux name=d d.video ! queue ! h264parse ! avdec_h264 ! '
                     'fakesink name=sink sync=false signal-handoffs=true')
p.get_by_name('src').set_property('location', url)
loop = GLib.MainLoop()
def done():
    state['rc'] = 0
    loop.quit()
    return False
)";
const char kGstPlayerTail[] = R"(p.get_by_name('sink').connect('handoff', handoff)
def on_message(bus, msg):
    if msg.type in (Gst.MessageType.ERROR, Gst.MessageType.EOS):
        print('end', msg.type, msg.parse_error()[0].message if msg.type == Gst.MessageType.ERROR else '', flush=True)
        loop.quit()
bus = p.get_bus()
bus.add_signal_watch()
bus.connect('message', on_message)
GLib.timeout_add_seconds(60, loop.quit)
p.set_state(Gst.State.PLAYING)
loop.run()
p.set_state(Gst.State.NULL)
sys.exit(state['rc'])
)";

// A GStreamer player (rtmpsrc, the librtmp client): it plays the URL, and
// once it has shown `before` pictures it seeks to `to_ms` (a flushing seek
// to the key frame) and prints the time, in milliseconds, of each of the
// next `after` pictures it shows, one "after N" line each.  It ends by
// itself when it has them; the time-out only keeps a broken stream from
// hanging the test.
const std::string kGstSeekPlayer = std::string(kGstPlayerHead) + R"(to_ms, before, after = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
state = {'shown': 0, 'seeked': False, 'after': 0, 'rc': 2}
def seek():
    ok = p.seek_simple(Gst.Format.TIME, Gst.SeekFlags.FLUSH | Gst.SeekFlags.KEY_UNIT, to_ms * Gst.MSECOND)
    print('seek', 'ok' if ok else 'refused', flush=True)
    state['seeked'] = True
    if not ok:
        state['rc'] = 3
        loop.quit()
    return False
def handoff(sink, buf, pad):
    if not state['seeked']:
        state['shown'] += 1
        if state['shown'] == before:
            GLib.idle_add(seek)
        return
    if state['after'] < after:
        state['after'] += 1
        print('after', buf.pts // Gst.MSECOND, flush=True)
        if state['after'] == after:
            GLib.idle_add(done)
)" + std::string(kGstPlayerTail);

// A GStreamer player (rtmpsrc) that pauses: once it has shown `before`
// pictures the pipeline goes to PAUSED for `hold_ms` (rtmpsrc has no RTMP
// pause: it stops reading, and the stream is held by the socket and the
// server's flow control), then plays on; it prints the time of every picture
// it shows ("pts N") and ends after `total`.
const std::string kGstPausePlayer = std::string(kGstPlayerHead) + R"(before, hold_ms, total = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
state = {'shown': 0, 'rc': 2}
def resume():
    print('resume', flush=True)
    p.set_state(Gst.State.PLAYING)
    return False
def pause():
    print('pause', flush=True)
    p.set_state(Gst.State.PAUSED)
    GLib.timeout_add(hold_ms, resume)
    return False
def handoff(sink, buf, pad):
    # The streaming thread may hand over more before the loop quits.
    if state['shown'] >= total:
        return
    state['shown'] += 1
    print('pts', buf.pts // Gst.MSECOND, flush=True)
    if state['shown'] == before:
        GLib.idle_add(pause)
    if state['shown'] == total:
        GLib.idle_add(done)
)" + std::string(kGstPlayerTail);

// The pictures' times after the seek in the player's output.
std::vector<long long> times_after_seek(const std::string &out)
{
    std::vector<long long> t;
    for (size_t p = out.find("after "); p != std::string::npos; p = out.find("after ", p + 1))
        t.push_back(std::stoll(out.substr(p + 6)));
    return t;
}

}  // namespace

// The playback service sends frames in bursts (here four times faster than
// they were recorded): an RTMP player still gets them with the times they
// were recorded with, counted from the first one, as RTSP, HLS and FLV
// players do, not the times they happened to arrive at.
TEST_F(VodE2E, RtmpPlaybackKeepsTheRecordedTimestamps)
{
    start();
    H264Params vp;
    vp.duration_ms = 20000;
    const std::vector<MediaFrame> &v = h264_frames(vp);
    ASSERT_GT(v.size(), 80u);
    const std::string out = dir.file("packets.csv");
    const std::string err = dir.file("packets.err");
    int rc = run_command("timeout 60 ffprobe -v error -select_streams v:0 -show_entries packet=dts -of csv=p=0 "
                         "-read_intervals %+#150 \"" + rtmp_url(token("vod"), "vod") + "\" > " + out + " 2>" + err);
    ASSERT_EQ(rc, 0) << read_file(err);
    std::vector<long long> dts = numbers_of(read_file(out));
    ASSERT_GE(dts.size(), 60u) << read_file(out).substr(0, 400);
    for (size_t i = 1; i < 60; ++i) {
        EXPECT_EQ(dts[i] - dts[0], (long long)(v[i].timestamp_ms - v[0].timestamp_ms))
            << "video packet " << i << " of " << read_file(out).substr(0, 600);
    }
}

// The test command installs GStreamer's RTMP client and its Python
// binding: a machine without them is broken, not a reason to pass.
::testing::AssertionResult have_gst_rtmp_player()
{
    if (run_command("/usr/bin/python3 -c 'import gi' 2>/dev/null && gst-inspect-1.0 rtmpsrc >/dev/null 2>&1") == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "python3-gi or GStreamer's rtmpsrc (gstreamer1.0-plugins-bad) is missing, "
                                            "which scripts/install-deps.sh installs";
}

// Checks the pictures' times after a seek to `to_ms`: the first is the key
// frame at or before the position (one a second), stamped with its place
// on the player's timeline, and the next ones follow at the recorded
// spacing (25 pictures a second), with nothing of the old position among
// them.
// `clipped`: the player shows no time before the position it asked for
// (GStreamer's decoder stamps the picture that spans it with the position
// itself and drops those before).
void expect_seek_times(const std::vector<long long> &t, long long to_ms, const std::string &said, bool clipped = false)
{
    ASSERT_GE(t.size(), 2u) << said;
    EXPECT_LE(t[0], to_ms) << said;
    EXPECT_GT(t[0], to_ms - 1000) << said;
    if (clipped) {
        EXPECT_GT(t[1] - t[0], 0) << said;
        EXPECT_LE(t[1] - t[0], 40) << said;
    } else {
        EXPECT_EQ(t[1] - t[0], 40) << said;
    }
    for (size_t i = 2; i < t.size(); ++i) EXPECT_EQ(t[i] - t[i - 1], 40) << "picture " << i << " after the seek: " << said;
}

// A GStreamer player seeks in an RTMP playback of a period that starts 10 s
// into its recording (a "last minute" URL), forward and back, while frames
// of the old position are still on their way: the player shows the
// pictures from the key frame at or before the position on, stamped with
// the position on the timeline it plays (zero at the period's start), and
// their times then go on at the recorded spacing.
TEST_F(VodE2E, RtmpSeekFromGStreamerShowsTheNewPosition)
{
    ASSERT_TRUE(have_gst_rtmp_player());
    media_ms = 30000;
    lead_ms = 10000;
    seek_lag_frames = 100;
    start(10, false, true);
    const std::string script = dir.file("seek.py");
    write_file(script, kGstSeekPlayer);
    struct Case {
        const char *name;
        long long to_ms;
        int before;  // pictures shown before the seek
    } cases[] = {
        {"forward", 7500, 10},
        // 6 s into the period, then back to 2 s.
        {"backward", 2000, 150},
    };
    size_t seeks = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.file(std::string("seek-") + c.name + ".out");
        int rc = run_command("timeout 90 /usr/bin/python3 " + script + " \"" + rtmp_url(token("vod"), "vod") + "\" " +
                             std::to_string(c.to_ms) + " " + std::to_string(c.before) + " 25 > " + out + " 2>&1");
        const std::string said = read_file(out);
        ASSERT_EQ(rc, 0) << said;
        EXPECT_EQ(transport->seeks(), ++seeks) << said;
        // The playback service was asked for the place in the recording the
        // player meant: the period starts `lead_ms` into it.
        expect_seeked_to(lead_ms + (uint64_t)c.to_ms, said);
        std::vector<long long> t = times_after_seek(said);
        ASSERT_EQ(t.size(), 25u) << said;
        expect_seek_times(t, c.to_ms, said, true);
    }
}

// ffprobe reads two intervals of an RTMP playback of a period that starts
// 10 s into its recording: it seeks to 7.5 s, then back to 2 s.  Each
// interval's packets start at the key frame at or before its position, on
// the timeline of the period, and step 40 ms as recorded.
TEST_F(VodE2E, RtmpSeekFromFfprobeShowsTheNewPosition)
{
    media_ms = 30000;
    lead_ms = 10000;
    seek_lag_frames = 100;
    start(10, false, true);
    const std::string out = dir.file("intervals.csv");
    const std::string err = dir.file("intervals.err");
    int rc = run_command("timeout 90 ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 "
                         "-read_intervals 7.5%+#30,2%+#30 \"" + rtmp_url(token("vod"), "vod") + "\" > " + out + " 2>" +
                         err);
    const std::string said = read_file(out).substr(0, 1500) + read_file(err);
    ASSERT_EQ(rc, 0) << said;
    std::vector<long long> pts = numbers_of(read_file(out));
    ASSERT_EQ(pts.size(), 60u) << said;
    EXPECT_EQ(transport->seeks(), 2u) << said;
    expect_seeked_to(lead_ms + 2000, said);
    expect_seek_times(std::vector<long long>(pts.begin(), pts.begin() + 30), 7500, said);
    expect_seek_times(std::vector<long long>(pts.begin() + 30, pts.end()), 2000, said);
}

// ffmpeg's RTMP client (libavformat, which the ffmpeg and ffplay programs
// read RTMP with) as a player that pauses: it reads the video packets' times
// (ms) and pauses and resumes with RTMP's own pause command (ffplay's
// Space).  Every call gives up at the deadline set for it.
class FfmpegRtmpPlayer {
public:
    ~FfmpegRtmpPlayer()
    {
        if (m_ctx != nullptr) avformat_close_input(&m_ctx);
    }
    bool open(const std::string &url, int timeout_ms)
    {
        arm(timeout_ms);
        m_ctx = avformat_alloc_context();
        if (m_ctx == nullptr) return false;
        m_ctx->interrupt_callback.callback = &FfmpegRtmpPlayer::interrupted;
        m_ctx->interrupt_callback.opaque = this;
        if (avformat_open_input(&m_ctx, url.c_str(), nullptr, nullptr) != 0) {
            m_ctx = nullptr;  // freed by the failed open
            return false;
        }
        return true;
    }
    // Reads until `count` more video packets came; false on an error, the
    // end of the stream or the deadline.
    bool read_video(size_t count, int timeout_ms)
    {
        arm(timeout_ms);
        AVPacket *pkt = av_packet_alloc();
        if (pkt == nullptr) return false;
        const size_t want = m_video_ms.size() + count;
        bool ok = true;
        while (m_video_ms.size() < want) {
            if (av_read_frame(m_ctx, pkt) < 0) {
                ok = false;
                break;
            }
            const AVStream *st = m_ctx->streams[pkt->stream_index];
            if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && pkt->pts != AV_NOPTS_VALUE)
                m_video_ms.push_back(av_rescale_q(pkt->pts, st->time_base, AVRational{1, 1000}));
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        return ok;
    }
    bool pause() { return av_read_pause(m_ctx) == 0; }
    bool resume() { return av_read_play(m_ctx) == 0; }
    const std::vector<int64_t> &video_ms() const { return m_video_ms; }

private:
    void arm(int timeout_ms) { m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms); }
    static int interrupted(void *self)
    {
        return std::chrono::steady_clock::now() > static_cast<FfmpegRtmpPlayer *>(self)->m_deadline ? 1 : 0;
    }

    AVFormatContext *m_ctx = nullptr;
    std::chrono::steady_clock::time_point m_deadline;
    std::vector<int64_t> m_video_ms;
};

// The speeds the playback service was asked for, in order.
std::vector<std::string> speeds_asked(const TolmTestServer &transport)
{
    std::vector<std::string> out;
    for (const TolmTestMessage &m : transport.received()) {
        if (m.type != TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED) continue;
        TolmMessagePayloadPlaybackSpeedReq req;
        if (req.decoder(reinterpret_cast<const char *>(m.bytes.data()), static_cast<int>(m.bytes.size())))
            out.push_back(req.get_playback_speed());
    }
    return out;
}

// ffmpeg's RTMP client pauses a playback (RTMP pause) and resumes it: the
// playback service is told to hold (speed 0) and sends nothing while it is
// paused, and after the resume the pictures go on from where they stopped,
// 40 ms apart as recorded, none lost, none twice, no jump.
TEST_F(VodE2E, RtmpPauseAndResumeFromFfmpeg)
{
    start(10, false, true);
    FfmpegRtmpPlayer player;
    ASSERT_TRUE(player.open(rtmp_url(token("vod"), "vod"), 30000));
    ASSERT_TRUE(player.read_video(50, 30000));
    ASSERT_TRUE(player.pause());
    ASSERT_TRUE(transport->wait_until([&]() { return speeds_asked(*transport) == std::vector<std::string>{"0"}; }, 10000))
        << testing::PrintToString(speeds_asked(*transport));
    // Nothing is sent while it is paused (what left before the pause still
    // reaches the player after the resume).
    const size_t sent = transport->frames_sent();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(transport->frames_sent(), sent);
    ASSERT_TRUE(player.resume());
    ASSERT_TRUE(transport->wait_until(
        [&]() { return speeds_asked(*transport) == (std::vector<std::string>{"0", "1"}); }, 10000))
        << testing::PrintToString(speeds_asked(*transport));
    ASSERT_TRUE(player.read_video(50, 30000));
    const std::vector<int64_t> &t = player.video_ms();
    ASSERT_EQ(t.size(), 100u);
    for (size_t i = 1; i < t.size(); ++i) EXPECT_EQ(t[i] - t[i - 1], 40) << "video packet " << i;
}

// GStreamer's rtmpsrc pauses a playback and plays on (its PAUSED state:
// it stops reading, so the playback service is held by playhub's flow
// control): the pictures go on from where they stopped, 40 ms apart as
// recorded, none lost, none twice, no jump.
TEST_F(VodE2E, RtmpPauseAndResumeFromGStreamer)
{
    ASSERT_TRUE(have_gst_rtmp_player());
    start(10, false, true);
    const std::string script = dir.file("pause.py");
    write_file(script, kGstPausePlayer);
    const std::string out = dir.file("pause.out");
    int rc = run_command("timeout 90 /usr/bin/python3 " + script + " \"" + rtmp_url(token("vod"), "vod") +
                         "\" 50 1500 200 > " + out + " 2>&1");
    const std::string said = read_file(out);
    ASSERT_EQ(rc, 0) << said;
    ASSERT_NE(said.find("resume"), std::string::npos) << said;
    std::vector<long long> t;
    for (size_t p = said.find("pts "); p != std::string::npos; p = said.find("pts ", p + 1))
        t.push_back(std::stoll(said.substr(p + 4)));
    ASSERT_EQ(t.size(), 200u) << said;
    for (size_t i = 1; i < t.size(); ++i) EXPECT_EQ(t[i] - t[i - 1], 40) << "picture " << i << ": " << said;
}

// The frame hashes of a framemd5 listing of stream 0, in order.
std::vector<std::string> framemd5_hashes(const std::string &frames)
{
    std::vector<std::string> out;
    for (size_t p = frames.find("\n0,"); p != std::string::npos; p = frames.find("\n0,", p + 1)) {
        size_t end = frames.find('\n', p + 1);
        std::string line = frames.substr(p + 1, end == std::string::npos ? std::string::npos : end - p - 1);
        size_t comma = line.rfind(',');
        if (comma != std::string::npos) out.push_back(line.substr(comma + 1));
    }
    return out;
}

// A player asks for a position in its first PLAY (`Range: npt=12.500-`),
// after the DESCRIBE that already had frames of the start coming: nothing
// of the start follows the answer.  The first picture is a key frame and
// the pictures after it step 40 ms as recorded, with no jump from the start
// to the position among them.
TEST_F(VodE2E, RtspPlayFromAPositionSendsNothingOfTheStart)
{
    start(10, false, true);
    // The start's frames stop once the description has what it needs, so
    // that none of them is on its way when the seek is carried out (the
    // playback service cannot tell which frames left before it).
    transport->set_frame_budget(40);
    RtspPlayClient player;
    ASSERT_TRUE(player.open(url(token("vod"), "vod"), 30000, "npt=12.500-")) << player.error();
    ASSERT_TRUE(transport->wait_until([&]() { return transport->seeks() == 1; }, 10000));
    transport->set_frame_budget(SIZE_MAX);
    ASSERT_TRUE(player.pump([&]() { return player.video_frames() >= 40; }, 30000)) << player.video_frames();
    ASSERT_TRUE(player.video()[0].key);
    for (size_t i = 1; i < 40; ++i)
        EXPECT_EQ(player.video_ms(i) - player.video_ms(i - 1), 40) << "video frame " << i;
}

// PAUSE, then PLAY without a Range: the answer names the position the
// recording goes on from (where the pictures stopped), not its start, and
// its RTP-Info maps that position: the sequence number of the first packet
// sent after it and the RTP time of the last picture sent before it, which
// the next picture follows by its 40 ms.
TEST_F(VodE2E, RtspResumeAnswersThePositionItGoesOnFrom)
{
    start(10, false, true);
    RtspPlayClient player;
    ASSERT_TRUE(player.open(url(token("vod"), "vod"), 30000)) << player.error();
    ASSERT_TRUE(player.pump([&]() { return player.video_frames() >= 50; }, 30000)) << player.video_frames();
    ASSERT_EQ(player.pause(), 200);
    const int64_t paused_at = player.video_ms(player.video_frames() - 1);
    ASSERT_GE(paused_at, 1960);
    // The pause reaches the playback service: no more frames leave it.
    ASSERT_TRUE(transport->wait_until([&]() { return transport->received_count(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED) >= 1; },
                                      10000));
    ASSERT_EQ(player.play(), 200) << player.last_reply().raw;
    const int64_t resumed_by = player.video_ms(player.video_frames() - 1);
    auto range = player.last_reply().headers.find("range");
    ASSERT_NE(range, player.last_reply().headers.end()) << player.last_reply().raw;
    ASSERT_EQ(range->second.rfind("npt=", 0), 0u) << range->second;
    const double npt_ms = strtod(range->second.c_str() + 4, nullptr) * 1000.0;
    EXPECT_GE(npt_ms, (double)paused_at - 1.0) << range->second;
    EXPECT_LE(npt_ms, (double)resumed_by + 1.0) << range->second;
    // And the pictures go on from there.
    const size_t before = player.video_frames();
    ASSERT_TRUE(player.pump([&]() { return player.video_frames() >= before + 10; }, 30000));
    EXPECT_GE(player.video_ms(before), paused_at);

    auto info = player.last_reply().headers.find("rtp-info");
    ASSERT_NE(info, player.last_reply().headers.end()) << player.last_reply().raw;
    const std::string name = "/" + player.video_control() + ";seq=";
    const size_t at = info->second.find(name);
    ASSERT_NE(at, std::string::npos) << info->second;
    const unsigned long seq = strtoul(info->second.c_str() + at + name.size(), nullptr, 10);
    const size_t rt = info->second.find(";rtptime=", at);
    ASSERT_NE(rt, std::string::npos) << info->second;
    const uint32_t rtptime = (uint32_t)strtoul(info->second.c_str() + rt + 9, nullptr, 10);
    size_t next = 0;
    while (next < player.video_frames() && player.video()[next].first_seq != (uint16_t)seq) ++next;
    ASSERT_LT(next, player.video_frames()) << "no picture starts with the packet RTP-Info names: " << info->second;
    ASSERT_GT(next, 0u);
    EXPECT_EQ(player.video()[next - 1].rtp_timestamp, rtptime) << info->second;
    EXPECT_EQ((int32_t)(player.video()[next].rtp_timestamp - rtptime), 40 * 90) << info->second;
    EXPECT_NEAR(npt_ms, (double)player.video_ms(next - 1), 1.0) << range->second;
}

// A PLAY with a Range while playing (a seek): its RTP-Info maps the
// position sought, not the first PLAY's start: the first picture after the
// answer (the key frame at or before 12.5 s, the sequence number RTP-Info
// names) lies within a group of pictures before the RTP time it names.
TEST_F(VodE2E, RtspSeekWhilePlayingAnswersTheMappingOfThePositionSought)
{
    start(10, false, true);
    RtspPlayClient player;
    ASSERT_TRUE(player.open(url(token("vod"), "vod"), 30000)) << player.error();
    ASSERT_TRUE(player.pump([&]() { return player.video_frames() >= 25; }, 30000)) << player.video_frames();
    const size_t seeks = transport->seeks();
    ASSERT_EQ(player.play("Range: npt=12.500-\r\n"), 200) << player.last_reply().raw;
    ASSERT_TRUE(transport->wait_until([&]() { return transport->seeks() == seeks + 1; }, 10000));
    const size_t before = player.video_frames();
    ASSERT_TRUE(player.pump([&]() { return player.video_frames() >= before + 30; }, 30000)) << player.video_frames();
    auto info = player.last_reply().headers.find("rtp-info");
    ASSERT_NE(info, player.last_reply().headers.end()) << player.last_reply().raw;
    const std::string name = "/" + player.video_control() + ";seq=";
    const size_t at = info->second.find(name);
    ASSERT_NE(at, std::string::npos) << info->second;
    const unsigned long seq = strtoul(info->second.c_str() + at + name.size(), nullptr, 10);
    const size_t rt = info->second.find(";rtptime=", at);
    ASSERT_NE(rt, std::string::npos) << info->second;
    const uint32_t rtptime = (uint32_t)strtoul(info->second.c_str() + rt + 9, nullptr, 10);
    size_t next = 0;
    while (next < player.video_frames() && player.video()[next].first_seq != (uint16_t)seq) ++next;
    ASSERT_LT(next, player.video_frames()) << "no picture starts with the packet RTP-Info names: " << info->second;
    EXPECT_TRUE(player.video()[next].key) << next;
    EXPECT_EQ(player.video_ms(next), 12000) << "the key frame at or before 12.5 s";
    const int32_t lead = (int32_t)(player.video()[next].rtp_timestamp - rtptime);
    EXPECT_EQ(lead, -500 * 90) << info->second;
}

// ffmpeg seeks while it plays (RTSP: PAUSE, then PLAY with `Range:
// npt=12.500-`; RTMP: the seek command): the first picture it decodes is
// the recording's key frame at or before 12.5 s, found by comparing the
// decoded pictures with the recording's own, and the next ones it shows
// follow the recording from the asked time.
TEST_F(VodE2E, FfmpegSeekStartsAtTheKeyFrameOfThePosition)
{
    start(10, false, true);
    H264Params vp;
    vp.duration_ms = 20000;
    const std::vector<MediaFrame> &v = h264_frames(vp);
    std::string es;
    for (const MediaFrame &f : v) es.append(f.data.begin(), f.data.end());
    const std::string es_file = dir.file("recording.h264");
    ASSERT_TRUE(write_file(es_file, es));
    const std::string ref_file = dir.file("recording.md5");
    ASSERT_EQ(run_command("ffmpeg -nostdin -v error -f h264 -i " + es_file + " -map 0:v -f framemd5 - > " + ref_file),
              0);
    const std::vector<std::string> recorded = framemd5_hashes(read_file(ref_file));
    ASSERT_EQ(recorded.size(), v.size());
    size_t key_at = 0;
    for (size_t i = 0; i < v.size() && v[i].timestamp_ms <= 12500; ++i) {
        if (v[i].key) key_at = i;
    }
    ASSERT_GT(key_at, 0u);

    // Of an RTMP input ffmpeg shows no picture stamped before the asked
    // time: there the first one shown is a later one of the key frame's
    // group, still before the asked time's next key frame.
    struct Case {
        const char *name;
        std::string input;
        bool from_key_frame;
    } cases[] = {
        {"rtsp", "-rtsp_transport tcp -ss 12.5 -noaccurate_seek -i \"" + url(token("vod"), "vod") + "\"", true},
        {"rtmp", "-ss 12.5 -noaccurate_seek -i \"" + rtmp_url(token("vod"), "vod") + "\"", false},
    };
    size_t seeks = 0;
    for (const Case &c : cases) {
        const std::string log = dir.file(std::string(c.name) + "-seek.log");
        const std::string got_file = dir.file(std::string(c.name) + "-seek.md5");
        int rc = run_command("timeout 60 ffmpeg -nostdin -v error " + c.input + " -map 0:v -frames:v 25 -f framemd5 - > " +
                             got_file + " 2>" + log);
        EXPECT_EQ(rc, 0) << c.name << ": " << read_file(log);
        EXPECT_EQ(read_file(log), "") << c.name << ": ffmpeg decoded with errors";
        EXPECT_EQ(transport->seeks(), ++seeks) << c.name;
        const std::vector<std::string> got = framemd5_hashes(read_file(got_file));
        ASSERT_EQ(got.size(), 25u) << c.name << ": " << read_file(got_file).substr(0, 400);
        size_t first = (size_t)(std::find(recorded.begin(), recorded.end(), got[0]) - recorded.begin());
        size_t from = 0;  // the pictures from `from` on follow the recording one by one
        if (c.from_key_frame) {
            EXPECT_EQ(first, key_at) << c.name << ": the first picture is not the key frame";
            // RTP-Info maps the asked time, so the key frame comes stamped
            // before it, and ffmpeg shows the pictures from the asked time
            // on (those between are decoded, not shown).
            from = 1;
            first = (size_t)(std::find(recorded.begin(), recorded.end(), got[1]) - recorded.begin());
            ASSERT_LT(first, v.size()) << c.name << ": picture 1 is none of the recording's";
            EXPECT_GT(first, key_at) << c.name;
            EXPECT_NEAR((double)v[first].timestamp_ms, 12500.0, 40.0) << c.name << ": frame " << first;
        } else {
            EXPECT_GE(first, key_at) << c.name;
            EXPECT_LE(v[first < v.size() ? first : 0].timestamp_ms, 12500u) << c.name << ": frame " << first;
        }
        for (size_t i = from; i < got.size(); ++i) {
            ASSERT_LT(first + i - from, recorded.size()) << c.name;
            EXPECT_EQ(got[i], recorded[first + i - from])
                << c.name << ": picture " << i << " after the seek is not frame " << first + i - from;
        }
    }
}

TEST_F(VodE2E, RecordingByTimeRangeIsFetchedAndPlayed)
{
    start();
    std::string u = url(token("vod"), "vod");
    std::string log = dir.file("ffmpeg.log");
    int rc = run_command("timeout 60 ffmpeg -nostdin -v error -rtsp_transport tcp -i \"" + u +
                         "\" -t 3 -map 0:v -f framemd5 - > " + dir.file("frames.txt") + " 2>" + log);
    EXPECT_EQ(rc, 0) << read_file(log);
    std::string frames = read_file(dir.file("frames.txt"));
    EXPECT_GE(framemd5_count(frames), 50u) << frames.substr(0, 400);
    EXPECT_NE(frames.find("#dimensions 0: 320x240"), std::string::npos) << frames.substr(0, 400);

    // One request to the playback service, by time, as the service expects.
    std::vector<VodRequest> reqs = vodserve.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const VodRequest &r = reqs[0];
    EXPECT_EQ(r.path, "/v1/paas/vodserve/vod/get_url_by_time");
    EXPECT_TRUE(FakeVodServe::bearer_ok(r.authorization)) << r.authorization.substr(0, 20);
    EXPECT_EQ(r.content_type, "application/json");
    struct Field {
        const char *name;
        std::string value;
    } fields[] = {
        {"device_id", kDevice},  {"channel_id", "#3"},     {"start_time", kStart},   {"end_time", kEnd},
        {"record_type", "cloud"}, {"protocol", "tolm"},    {"user_id", "user-7"},    {"tenant_id", "tenant-7"},
        {"network_type", "lan"},  {"file_name", ""},
    };
    for (const Field &f : fields) EXPECT_EQ(json_field(r.body, f.name), f.value) << f.name << " in " << r.body;

    // The device side opened the URL of the answer with its own token.
    std::vector<TolmTestHandshake> hs = transport->handshakes();
    ASSERT_GE(hs.size(), 1u);
    EXPECT_EQ(hs[0].token, kPlayToken);
    EXPECT_EQ(hs[0].mode, "vod");
}

TEST_F(VodE2E, DownloadByFileAsksByFile)
{
    start();
    std::string u = url(token("down", kFile), "down");
    std::string out = dir.file("probe.json");
    int rc = run_command("timeout 60 ffprobe -v error -rtsp_transport tcp -show_streams -of json \"" + u + "\" > " +
                         out + " 2>" + dir.file("probe.err"));
    ASSERT_EQ(rc, 0) << read_file(dir.file("probe.err"));
    std::string json = read_file(out);
    EXPECT_NE(json.find("\"codec_name\": \"h264\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"width\": 320"), std::string::npos) << json;
    EXPECT_NE(json.find("\"codec_name\": \"aac\""), std::string::npos) << json;

    std::vector<VodRequest> reqs = vodserve.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/v1/paas/vodserve/vod/get_url_by_file");
    EXPECT_TRUE(FakeVodServe::bearer_ok(reqs[0].authorization));
    struct Field {
        const char *name;
        std::string value;
    } fields[] = {
        {"device_id", kDevice}, {"channel_id", "#3"},  {"file_name", kFile},    {"record_type", "cloud"},
        {"protocol", "tolm"},   {"user_id", "user-7"}, {"tenant_id", "tenant-7"}, {"network_type", "lan"},
        {"start_time", ""},
    };
    for (const Field &f : fields) EXPECT_EQ(json_field(reqs[0].body, f.name), f.value) << f.name << " in " << reqs[0].body;
    std::vector<TolmTestHandshake> hs = transport->handshakes();
    ASSERT_GE(hs.size(), 1u);
    EXPECT_EQ(hs[0].token, kPlayToken);
}

// While the playback service takes its time, the worker goes on serving:
// another player on the same (only) worker is answered at once.  Then the
// ready notice (0x020A) is answered with the start (0x020B) and the file
// duration (0x0207) passes without harm before the frames flow.
TEST_F(VodE2E, SlowPlaybackServiceDoesNotBlockTheWorker)
{
    start(8, true);
    vodserve.set_delay_ms(1500);
    std::string u = url(token("vod"), "vod");
    RtspTestConnection vod(port);
    ASSERT_TRUE(vod.ok());
    ASSERT_TRUE(vod.send_text("DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n"));
    ASSERT_TRUE(vodserve.wait_requests(1, 5000));

    // The service is still sitting on its answer.
    auto t0 = std::chrono::steady_clock::now();
    RtspTestConnection other(port);
    ASSERT_TRUE(other.ok());
    RtspReply o = other.request("OPTIONS", url(token("vod"), "vod"), "", 3000);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(o.code, 200) << o.raw;
    EXPECT_LT(took.count(), 1000) << "the worker waited for the playback service";
    EXPECT_TRUE(transport->handshakes().empty()) << "the device side went ahead of the answer";

    // The answer comes; the device side connects.
    // Once the handshake is answered the notices may follow it.
    ASSERT_TRUE(transport->wait_until([this]() { return !transport->handshakes().empty(); }, 8000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    TolmMessagePayloadPlaybackFileDuration duration;
    duration.set_playback_file_duration(600000);
    ASSERT_EQ(transport->send_message(duration), 0);
    TolmMessageVodDownReady ready;
    ready.set_vod_down_file_describ("ready", 5);
    ASSERT_EQ(transport->send_message(ready), 0);
    EXPECT_TRUE(transport->wait_received(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START, 1, 5000));
    transport->pause_frames(false);

    RtspReply d = vod.read_answer(10000);
    ASSERT_EQ(d.code, 200) << d.raw;
    EXPECT_NE(d.body.find("a=rtpmap:97 H264/90000"), std::string::npos) << d.body;
    // Still one start per notice.
    EXPECT_EQ(transport->received_count(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START), 1u);
}

// The playback service refuses: the player's connection is closed, and the
// device side is never contacted.
TEST_F(VodE2E, RefusedRecordingClosesThePlayer)
{
    start();
    struct Case {
        const char *name;
        FakeVodServe::Mode mode;
        std::string file;
    } cases[] = {
        {"error code by time", FakeVodServe::Mode::ErrorCode, ""},
        {"http 500 by time", FakeVodServe::Mode::Http500, ""},
        {"error code by file", FakeVodServe::Mode::ErrorCode, kFile},
        {"http 500 by file", FakeVodServe::Mode::Http500, kFile},
    };
    size_t asked = 0;
    for (const Case &k : cases) {
        vodserve.set_mode(k.mode);
        std::string mode = k.file.empty() ? "vod" : "down";
        std::string u = url(token(mode, k.file), mode);
        RtspTestConnection c(port);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send_text("DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n"));
        EXPECT_TRUE(c.wait_closed(8000)) << k.name;
        ++asked;
        EXPECT_TRUE(vodserve.wait_requests(asked, 2000)) << k.name;
    }
    EXPECT_EQ(transport->connection_count(), 0);
    // ffprobe gives up as well.
    vodserve.set_mode(FakeVodServe::Mode::ErrorCode);
    int rc = run_command("timeout 30 ffprobe -v error -rtsp_transport tcp -show_streams \"" + url(token("vod"), "vod") +
                         "\" > /dev/null 2>" + dir.file("refused.err"));
    EXPECT_NE(rc, 0);
}
