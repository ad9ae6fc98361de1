// The vrx library against Debian's nginx with the RTMP module, fed by an
// ffmpeg push: the rtmp_pull tool's output read back by ffprobe, and the C
// interface's handles opened and closed from the program's threads and from
// inside callbacks.  One nginx serves the whole program.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/ffprobe_streams.h"
#include "tests/support/nginx_rtmp_server.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "vrx.h"
#include "vrx_flv.h"
#include "vrx_simple.h"

namespace {

using namespace qorv::test;

// Whether something listens on the port, seen without connecting (a
// server that takes a single connection must keep it for the test).
bool tcp_listening(int port)
{
    char want[16];
    snprintf(want, sizeof(want), ":%04X", port);
    const std::string table = read_file("/proc/net/tcp");
    size_t pos = 0;
    while ((pos = table.find(want, pos)) != std::string::npos) {
        // "local_address rem_address st": the state follows the remote
        // address; 0A is LISTEN.
        const size_t st = table.find(' ', table.find(' ', pos) + 1);
        if (st != std::string::npos && table.compare(st + 1, 2, "0A") == 0) return true;
        pos += 1;
    }
    return false;
}

// nginx with three applications: "copy" sends onMetaData as the publisher's
// ECMA array, "on" as nginx's own object; "rec" records what is published
// into nginx's folder, one FLV file per stream.
NginxRtmpServer &nginx()
{
    static auto *n = new NginxRtmpServer({{"copy", "live on; meta copy;"},
                                          {"on", "live on; meta on;"},
                                          {"rec", "live on; record all; record_unique off; record_path {dir};"}},
                                         "vrx_nginx");
    return *n;
}

// Two minutes of media, made once: ffmpeg cannot loop a raw H.264 input
// (it cannot seek back), so the files are long rather than looped.
constexpr int kMediaMs = 120000;

std::string long_h264(int slices)
{
    H264Params vp;
    vp.slices = slices;
    vp.duration_ms = kMediaMs;
    return make_h264_file(vp);
}

std::string long_audio(const std::string &kind)
{
    if (kind == "aac") {
        AacParams p;
        p.duration_ms = kMediaMs;
        return make_aac_file(p);
    }
    G711Params p;
    p.duration_ms = kMediaMs;
    return make_g711a_file(p);
}

// An ffmpeg push of the H.264 file with four slices per picture and an
// audio file, copied as they are.
std::unique_ptr<ChildProcess> push(const std::string &app, const std::string &stream, const std::string &audio,
                                   const std::string &audio_format)
{
    const std::string video = long_h264(4);
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "h264",
                                  "-framerate", "25", "-i", video, "-re"};
    if (audio_format == "alaw") {
        args.insert(args.end(), {"-f", "alaw", "-ar", "8000", "-ac", "1"});
    }
    args.insert(args.end(), {"-i", audio, "-c", "copy", "-f", "flv",
                             nginx().url(app, stream)});
    ChildOptions o;
    o.output = ChildOptions::Output::Null;
    o.search_path = true;
    return std::make_unique<ChildProcess>(args, o);
}

struct PullCase {
    const char *name;
    const char *app;
    const char *audio_kind;  // "aac" or "alaw"
    const char *audio_codec;  // what ffprobe names it
};

TEST(VrxNginx, PullToolWritesStreamsFfprobeReadsClean)
{
    ASSERT_TRUE(nginx().ready());
    const PullCase cases[] = {
        {"H.264 + AAC, metadata as ECMA array", "copy", "aac", "aac"},
        {"H.264 + G.711, metadata as object", "on", "alaw", "pcm_alaw"},
    };
    int n = 0;
    for (const PullCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = "s" + std::to_string(n++);
        const std::string audio = long_audio(c.audio_kind);
        ASSERT_FALSE(audio.empty());
        auto pusher = push(c.app, stream, audio, c.audio_kind);
        TempDir out("vrx_pull");
        const std::string v = out.file("v.h264"), a = out.file("a." + std::string(c.audio_kind));
        const std::string flv = out.file("all.flv");
        ChildProcess pull({RTMP_PULL_BINARY, "--video", v, "--audio", a, "--flv", flv, "--frames", "50",
                           "--seconds", "60",
                           nginx().url(c.app, stream)});
        ASSERT_EQ(pull.wait_exit(90000), 0) << pull.out();
        EXPECT_NE(pull.out().find("metadata width=320 height=240"), std::string::npos) << pull.out();
        int status = 0;
        const std::string vj = run_capture({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                            "stream=codec_type,codec_name,width,height,nb_read_frames", "-of", "json",
                                            v},
                                           &status, "", true);
        std::vector<ProbedStream> vs;
        ASSERT_TRUE(parse_ffprobe_streams(vj, &vs)) << vj;  // any error line breaks the JSON
        ASSERT_EQ(vs.size(), 1u);
        EXPECT_EQ(vs[0].codec, "h264");
        EXPECT_EQ(vs[0].width, 320);
        // Four slices a picture, fifty frames: one frame per picture.
        EXPECT_NE(vj.find("\"nb_read_frames\": \"50\""), std::string::npos) << vj;
        std::vector<std::string> aargs{"ffprobe", "-v", "error"};
        if (std::string(c.audio_kind) == "alaw") aargs.insert(aargs.end(), {"-f", "alaw", "-ar", "8000", "-ac", "1"});
        aargs.insert(aargs.end(), {"-show_streams", "-of", "json", a});
        const std::string aj = run_capture(aargs, &status, "", true);
        std::vector<ProbedStream> as;
        ASSERT_TRUE(parse_ffprobe_streams(aj, &as)) << aj;
        ASSERT_EQ(as.size(), 1u);
        EXPECT_EQ(as[0].codec, c.audio_codec);
        // The same frames as one FLV file.
        const std::string fj = run_capture({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width",
                                            "-of", "json", flv},
                                           &status, "", true);
        std::vector<ProbedStream> fs;
        ASSERT_TRUE(parse_ffprobe_streams(fj, &fs)) << fj;
        ASSERT_EQ(fs.size(), 2u) << fj;
        EXPECT_EQ(fs[0].codec == "h264" ? fs[1].codec : fs[0].codec, c.audio_codec) << fj;
        pusher->stop(2000);
    }
}

// One line per packet of a kind: "pts,flags" in file order.
std::vector<std::string> packets(const std::string &file, const char *kind)
{
    int status = 0;
    const std::string csv = run_capture({"ffprobe", "-v", "error", "-select_streams", kind == std::string("video") ? "v" : "a",
                                         "-show_entries", "packet=pts,flags", "-of", "csv=p=0", file},
                                        &status);
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < csv.size()) {
        size_t nl = csv.find('\n', pos);
        if (nl == std::string::npos) nl = csv.size();
        std::string line = csv.substr(pos, nl - pos);
        while (!line.empty() && (line.back() == '\r' || line.back() == ',')) line.pop_back();
        if (!line.empty()) out.push_back(line);
        pos = nl + 1;
    }
    return out;
}

// The tool publishes an FLV file's frames (H.264 + G.711, made by ffmpeg)
// through a vrx publisher; nginx records what it received, and ffprobe sees
// in the recording the frames published, in order, with their timestamps.
TEST(VrxNginx, PublishedFramesComeBackInOrderWithTheirTimestamps)
{
    ASSERT_TRUE(nginx().ready());
    H264Params vp;
    vp.duration_ms = 3000;
    vp.slices = 2;
    const std::string video = make_h264_file(vp);
    G711Params ap;
    ap.duration_ms = 3000;
    const std::string audio = make_g711a_file(ap);
    TempDir work("vrx_publish");
    const std::string src = work.file("src.flv");
    int status = 0;
    run_capture({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "h264", "-framerate", "25", "-i", video,
                 "-f", "alaw", "-ar", "8000", "-ac", "1", "-i", audio, "-c", "copy", "-f", "flv", src},
                &status);
    ASSERT_EQ(status, 0);
    const std::vector<std::string> sent_video = packets(src, "video");
    const std::vector<std::string> sent_audio = packets(src, "audio");
    ASSERT_EQ(sent_video.size(), 75u);
    ASSERT_GT(sent_audio.size(), 10u);

    ChildProcess pub({RTMP_PULL_BINARY, "--publish", src, "--seconds", "60",
                      nginx().url("rec", "pub1")});
    ASSERT_EQ(pub.wait_exit(90000), 0) << pub.out();
    EXPECT_NE(pub.out().find("published frames="), std::string::npos) << pub.out();
    // nginx writes the recording as the frames arrive and closes it when
    // the publisher leaves: read it until every frame is there.
    const std::string rec = nginx().dir().file("pub1.flv");
    std::vector<std::string> got;
    for (int i = 0; i < 300 && got.size() < sent_video.size(); ++i) {
        if (i > 0) usleep(100 * 1000);
        got = packets(rec, "video");
    }
    EXPECT_EQ(got, sent_video);
    // Audio before the first key frame is dropped (nothing decodes before
    // it); the rest arrives in order with its timestamps.
    const std::vector<std::string> got_audio = packets(rec, "audio");
    ASSERT_FALSE(got_audio.empty());
    ASSERT_LE(got_audio.size(), sent_audio.size());
    const size_t skipped = sent_audio.size() - got_audio.size();
    EXPECT_LE(skipped, 2u);
    EXPECT_EQ(got_audio, std::vector<std::string>(sent_audio.begin() + (long)skipped, sent_audio.end()));
    const std::string sj = run_capture({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                                        "-of", "json", rec},
                                       &status, "", true);
    std::vector<ProbedStream> ss;
    ASSERT_TRUE(parse_ffprobe_streams(sj, &ss)) << sj;
    ASSERT_EQ(ss.size(), 2u) << sj;
}

// A vrx publisher's stream relayed by nginx as it came (`meta copy`, which
// hands players the publisher's own onMetaData) plays live in ffprobe, as
// it does when nginx writes its own (`meta on`), with the publisher's audio
// kinds.
TEST(VrxNginx, PublishedStreamPlaysLiveInFfprobeThroughTheRelay)
{
    ASSERT_TRUE(nginx().ready());
    struct Case {
        const char *app;
        const char *audio_kind;   // "aac" or "alaw"
        const char *audio_codec;  // what ffprobe names it
    };
    const Case cases[] = {{"copy", "alaw", "pcm_alaw"}, {"copy", "aac", "aac"}, {"on", "alaw", "pcm_alaw"}};
    H264Params vp;
    vp.duration_ms = 60000;
    const std::string video = make_h264_file(vp);
    ASSERT_FALSE(video.empty());
    TempDir work("vrx_relay");
    int n = 0;
    for (const Case &c : cases) {
        const std::string name = std::string(c.app) + " " + c.audio_kind;
        SCOPED_TRACE(name);
        std::string audio;
        if (std::string(c.audio_kind) == "aac") {
            AacParams ap;
            ap.duration_ms = vp.duration_ms;
            audio = make_aac_file(ap);
        } else {
            G711Params ap;
            ap.duration_ms = vp.duration_ms;
            audio = make_g711a_file(ap);
        }
        ASSERT_FALSE(audio.empty());
        const std::string src = work.file("src" + std::to_string(n) + ".flv");
        std::vector<std::string> args{"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "h264", "-framerate",
                                      "25", "-i", video};
        if (std::string(c.audio_kind) == "alaw") args.insert(args.end(), {"-f", "alaw", "-ar", "8000", "-ac", "1"});
        args.insert(args.end(), {"-i", audio, "-c", "copy", "-f", "flv", src});
        int status = 0;
        run_capture(args, &status);
        ASSERT_EQ(status, 0);
        const std::string stream = "relay" + std::to_string(n++);
        ChildProcess pub({RTMP_PULL_BINARY, "--publish", src, "--seconds", "90", nginx().url(c.app, stream)});
        // nginx holds a player that comes before the publisher until it
        // publishes; either way round the player gets the stream's
        // metadata first.
        const std::string json = run_capture({"timeout", "60", "ffprobe", "-v", "error", "-show_entries",
                                              "stream=codec_type,codec_name,width,height", "-of", "json",
                                              nginx().url(c.app, stream)},
                                             &status, "", true);
        EXPECT_EQ(status, 0) << json;
        std::vector<ProbedStream> ss;
        ASSERT_TRUE(parse_ffprobe_streams(json, &ss)) << json;  // any error line breaks the JSON
        ASSERT_EQ(ss.size(), 2u) << json;
        const ProbedStream &v = ss[0].type == "video" ? ss[0] : ss[1];
        const ProbedStream &a = ss[0].type == "video" ? ss[1] : ss[0];
        EXPECT_EQ(v.codec, "h264") << json;
        EXPECT_EQ(v.width, 320) << json;
        EXPECT_EQ(v.height, 240) << json;
        EXPECT_EQ(a.codec, c.audio_codec) << json;
        pub.stop(2000);
    }
}

// The simple client interface plays the raw messages: the video sequence
// header first, then pictures, with the audio beside them.
TEST(VrxNginx, SimpleInterfacePlaysMessages)
{
    ASSERT_TRUE(nginx().ready());
    auto pusher = push("on", "simple", long_audio("aac"), "aac");
    const std::string url = nginx().url("on", "simple");
    int video = 0, audio = 0;
    bool first_is_header = false;
    // The push may not have reached nginx yet: a player that got no video
    // within its wait tries again.
    for (int attempt = 0; attempt < 20 && video < 25; ++attempt) {
        vrx::vrx_rtmp_t r = vrx::vrx_rtmp_create(url.c_str(), "zmv1.0");
        ASSERT_EQ(vrx::vrx_simple_handshake(r), 0);
        ASSERT_EQ(vrx::vrx_connect_app(r), 0);
        EXPECT_STREQ(vrx::vrx_get_peer_extprotocol(r), "");  // nginx speaks no extension
        ASSERT_EQ(vrx::vrx_play_stream(r), 0);
        vrx::vrx_set_recv_timeout(r, 3 * 1000 * 1000);
        video = audio = 0;
        while (video < 25) {
            int type = 0, size = 0;
            uint32_t ts = 0;
            char *data = nullptr;
            if (vrx::vrx_read_packet(r, &type, &ts, &data, &size, 0) != 0) break;
            if (type == 9) {
                if (video == 0) first_is_header = vrx::vrx_flv_is_sequence_header(data, size);
                ++video;
            }
            if (type == 8) ++audio;
            free(data);
        }
        vrx::vrx_rtmp_destroy(r);
    }
    EXPECT_EQ(video, 25);
    EXPECT_GT(audio, 0);
    EXPECT_TRUE(first_is_header);
    pusher->stop(2000);
}

// nginx's connect answer tells nothing of the server beyond its FMS
// version: vrx_connect_app2 connects and hands out empty texts and zeros
// (whatever the buffers held); a connect that cannot be made (no
// handshake) empties them as well.
TEST(VrxNginx, ConnectApp2AgainstAServerThatTellsNothing)
{
    ASSERT_TRUE(nginx().ready());
    struct Out {
        char ip[128], server[128], authors[128], version[32];
        int id = 7, pid = 7;
        Out()
        {
            memset(ip, 'x', sizeof ip);
            memset(server, 'x', sizeof server);
            memset(authors, 'x', sizeof authors);
            memset(version, 'x', sizeof version);
        }
        void expect_empty() const
        {
            EXPECT_EQ(ip[0], '\0');
            EXPECT_EQ(server[0], '\0');
            EXPECT_EQ(authors[0], '\0');
            EXPECT_EQ(version[0], '\0');
            EXPECT_EQ(id, 0);
            EXPECT_EQ(pid, 0);
        }
    };
    const std::string url = nginx().url("on", "identity");
    {
        SCOPED_TRACE("connected");
        vrx::vrx_rtmp_t r = vrx::vrx_rtmp_create(url.c_str(), "zmv1.0");
        ASSERT_EQ(vrx::vrx_simple_handshake(r), 0);
        Out o;
        ASSERT_EQ(vrx::vrx_connect_app2(r, o.ip, o.server, o.authors, o.version, &o.id, &o.pid), 0);
        o.expect_empty();
        EXPECT_STREQ(vrx::vrx_get_peer_extprotocol(r), "");
        vrx::vrx_rtmp_destroy(r);
    }
    {
        SCOPED_TRACE("no handshake");
        vrx::vrx_rtmp_t r = vrx::vrx_rtmp_create(url.c_str(), "zmv1.0");
        Out o;
        EXPECT_NE(vrx::vrx_connect_app2(r, o.ip, o.server, o.authors, o.version, &o.id, &o.pid), 0);
        o.expect_empty();
        vrx::vrx_rtmp_destroy(r);
    }
}

// ffmpeg itself as the server (`-listen 1`, one player per process).
TEST(VrxFfmpegListen, PullToolPlaysFromFfmpegListening)
{
    const std::string video = long_h264(2);
    const std::string audio = long_audio("aac");
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    const int port = free_tcp_port();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/one";
    ChildOptions o;
    o.output = ChildOptions::Output::Null;
    o.search_path = true;
    ChildProcess server({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "h264",
                         "-framerate", "25", "-i", video, "-re", "-i", audio, "-c", "copy", "-f",
                         "flv", "-listen", "1", url},
                        o);
    ASSERT_EQ(wait_until_ready(server, [&] { return tcp_listening(port); }, 20), StartWait::Ready);
    TempDir out("vrx_pull");
    ChildProcess pull({RTMP_PULL_BINARY, "--video", out.file("v.h264"), "--frames", "25",
                       "--seconds", "60", url});
    const int rc = pull.wait_exit(90000);
    ASSERT_EQ(rc, 0) << pull.out();
    int status = 0;
    const std::string vj = run_capture({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                        "stream=codec_type,codec_name,width,height,nb_read_frames", "-of", "json",
                                        out.file("v.h264")},
                                       &status, "", true);
    std::vector<ProbedStream> vs;
    ASSERT_TRUE(parse_ffprobe_streams(vj, &vs)) << vj;
    ASSERT_EQ(vs.size(), 1u);
    EXPECT_EQ(vs[0].codec, "h264");
    EXPECT_NE(vj.find("\"nb_read_frames\": \"25\""), std::string::npos) << vj;
    server.stop(2000);
}

// Events and frames of the in-process streams, by handle.
struct Book {
    std::mutex lock;
    std::condition_variable changed;
    std::map<void *, std::vector<int>> events;
    std::map<void *, int> frames;
    std::atomic<int> close_in_callback_after{0};
};
// Never freed: a worker that closed its own stream from a callback may still
// be returning from that callback when a test ends.
Book *g_book = new Book();

void book_event(void *h, void *, int type, const char *)
{
    std::lock_guard<std::mutex> l(g_book->lock);
    g_book->events[h].push_back(type);
    g_book->changed.notify_all();
}

void book_data(void *h, void *user, int type, void *, int, int, int)
{
    if (type != VRX_DATATYPE_H264_I && type != VRX_DATATYPE_H264_P) return;
    int count;
    {
        std::lock_guard<std::mutex> l(g_book->lock);
        count = ++g_book->frames[h];
        g_book->changed.notify_all();
    }
    // A stream opened with a non-null user closes itself from its own
    // callback once it has that many frames.
    if (user != nullptr && count == g_book->close_in_callback_after.load()) VRX_Close(h);
}

template <class F>
bool wait_book(F cond, int ms = 60000)
{
    std::unique_lock<std::mutex> l(g_book->lock);
    return g_book->changed.wait_for(l, std::chrono::milliseconds(ms), cond);
}

class VrxApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> l(g_book->lock);
            g_book->events.clear();
            g_book->frames.clear();
        }
        VRX_RegisterCallback(book_event, book_data);
    }
    void TearDown() override { VRX_RegisterCallback(nullptr, nullptr); }
};

TEST_F(VrxApi, UnreachableHostGivesAHandleAndConnectFailed)
{
    const int port = free_tcp_port();  // nothing listens there
    void *h = VRX_Connect(("rtmp://127.0.0.1:" + std::to_string(port) + "/live/x").c_str(), 0, 0, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(wait_book([&] { return !g_book->events[h].empty(); }));
    EXPECT_EQ(g_book->events[h], std::vector<int>{VRX_EVENTTYPE_CONNECTFAILED});
    EXPECT_EQ(VRX_SendFrame(h, VRX_DATATYPE_CUSTOM, nullptr, 4, 0, 0), -1);
    VRX_Close(h);
    EXPECT_EQ(VRX_SendFrame(h, VRX_DATATYPE_CUSTOM, nullptr, 4, 0, 0), -1);
    VRX_Close(h);  // a second close is logged and ignored
    EXPECT_EQ(VRX_Connect("http://127.0.0.1/live/x", 0, 0, nullptr), nullptr);
}

TEST_F(VrxApi, ManyStreamsOpenAndCloseWhilePlayingAndFromTheirCallbacks)
{
    ASSERT_TRUE(nginx().ready());
    auto pusher = push("on", "many", long_audio("aac"), "aac");
    auto pushed_at = std::chrono::steady_clock::now();
    const std::string url = nginx().url("on", "many");
    g_book->close_in_callback_after = 3;
    static int marker;
    // By hand, a longer run: VRX_STRESS_STREAMS=200 VRX_STRESS_ROUNDS=50, or
    // rounds for a time, VRX_STRESS_SECONDS=600 (bench/vrx_soak.sh).
    const char *streams_env = getenv("VRX_STRESS_STREAMS");
    const char *rounds_env = getenv("VRX_STRESS_ROUNDS");
    const char *seconds_env = getenv("VRX_STRESS_SECONDS");
    const int streams = streams_env ? atoi(streams_env) : 20;
    const int rounds = rounds_env ? atoi(rounds_env) : 3;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_env ? atoi(seconds_env) : 0);
    for (int round = 0; round < rounds || std::chrono::steady_clock::now() < until; ++round) {
        SCOPED_TRACE(round);
        // The push lasts two minutes; a longer run starts it again between
        // rounds, well before it ends, so that no round loses its source.
        if (std::chrono::steady_clock::now() - pushed_at > std::chrono::milliseconds(kMediaMs - 40000)) {
            pusher->stop(2000);
            pusher = push("on", "many", long_audio("aac"), "aac");
            pushed_at = std::chrono::steady_clock::now();
        }
        std::vector<void *> open, self_closing;
        for (int i = 0; i < streams; ++i) {
            void *h = VRX_Connect(url.c_str(), 0, 0, nullptr);
            ASSERT_NE(h, nullptr);
            open.push_back(h);
        }
        for (int i = 0; i < 5; ++i) {
            void *h = VRX_Connect(url.c_str(), 0, 0, &marker);
            ASSERT_NE(h, nullptr);
            self_closing.push_back(h);
        }
        // Every stream receives frames; the self-closing ones stop at 3.
        ASSERT_TRUE(wait_book([&] {
            for (void *h : open)
                if (g_book->frames[h] < 2) return false;
            for (void *h : self_closing)
                if (g_book->frames[h] < 3) return false;
            return true;
        })) << [&] {
            std::lock_guard<std::mutex> l(g_book->lock);
            std::string s;
            for (void *h : open) {
                if (g_book->frames[h] >= 2) continue;
                s += " frames=" + std::to_string(g_book->frames[h]) + " events:";
                for (int e : g_book->events[h]) s += " " + std::to_string(e);
            }
            return s;
        }();
        for (void *h : open) VRX_Close(h);  // while their workers receive
        std::lock_guard<std::mutex> l(g_book->lock);
        // No event reaches the program after it closed a stream, and a
        // self-closed stream is gone from the registry.
        for (void *h : self_closing) EXPECT_EQ(VRX_SendFrame(h, 1, nullptr, 1, 0, 0), -1);
        g_book->frames.clear();
        g_book->events.clear();
    }
    pusher->stop(2000);
}

}  // namespace
