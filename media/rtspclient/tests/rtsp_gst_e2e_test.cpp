// The RTSP client library against GStreamer's RTSP server (real encoders):
// what the pull client writes is read clean by ffprobe, access units come
// whole with their key flags and monotonic time stamps, Basic and Digest
// logins work and fail as they should without a credential in any log
// line, PAUSE / seek / Scale / Speed on a file, keep-alives past the
// server's session time-out, the ONVIF talk back channel, and no callback
// after close.  One server for the whole program.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "base/tolm_utils.h"
#include "core/rtsp_core.h"
#include "rtsp_api.h"
#include "rtsp_pull_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/ffprobe_streams.h"
#include "tests/support/rtsp_test_servers.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"

using namespace qorv::test;
using rtsptest::Puller;

namespace {

const char *kUser = "camuser";
// Random per run, so that a log line holding it cannot be a coincidence.
std::string g_password;
std::unique_ptr<TempDir> g_dir;
std::unique_ptr<GstRtspServer> g_server;
// The GStreamer server closes a session after this many seconds without a
// request; the client's keep-alives must keep it.
constexpr int kSessionTimeoutS = 4;

class ServerEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_password = random_text(16);
        g_dir = std::make_unique<TempDir>("rtspgst");
        const std::string mp4 = g_dir->file("file.mp4");
        ASSERT_EQ(run_command("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 20 -c:v libx264 "
                              "-bf 0 -g 25 -pix_fmt yuv420p " +
                              shell_quote(mp4)),
                  0);
        GstRtspOptions o;
        o.mp4_file = mp4;
        o.talk_codec = "pcmu";
        o.talk_aac = true;
        o.user = kUser;
        o.password = g_password;
        o.session_timeout_s = kSessionTimeoutS;
        g_server = std::make_unique<GstRtspServer>(o);
        ASSERT_TRUE(g_server->ready()) << g_server->error();
        qorv::rtsplib::CoreOptions core;
        core.workers = 4;
        core.client.session.data_timeout_ms = 5000;
        core.client.session.user_agent = RTSP_GetVersion();
        ASSERT_EQ(qorv::rtsplib::RtspCore::instance().init(core), 0);
    }
    void TearDown() override
    {
        RTSP_UnInit();
        g_server.reset();
        g_dir.reset();
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new ServerEnv);

struct Pull {
    int status = -1;
    std::string out;
    std::string video, audio, frames;
};

Pull run_pull(const std::string &url, const std::string &name, bool udp, const std::vector<std::string> &extra = {})
{
    Pull p;
    p.video = g_dir->file(name + ".video");
    p.audio = g_dir->file(name + ".audio");
    p.frames = g_dir->file(name + ".frames");
    std::vector<std::string> args = {RTSP_PULL_BINARY, "--video", p.video, "--audio", p.audio,
                                     "--frames", p.frames, "--seconds", "3"};
    if (udp) args.push_back("--udp");
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    p.out = run_capture(args, &p.status, "", true);
    return p;
}

std::vector<ProbedStream> probe(const std::vector<std::string> &format_args, const std::string &file)
{
    std::vector<std::string> args = {"ffprobe", "-v", "error"};
    args.insert(args.end(), format_args.begin(), format_args.end());
    args.insert(args.end(), {"-show_streams", "-of", "json", file});
    int st = 0;
    std::string json = run_capture(args, &st);
    std::vector<ProbedStream> s;
    if (st == 0) parse_ffprobe_streams(json, &s);
    return s;
}

// ffprobe's complaints when it decodes the whole file.
std::string decode_errors(const std::vector<std::string> &format_args, const std::string &file)
{
    std::vector<std::string> args = {"ffmpeg", "-v", "error"};
    args.insert(args.end(), format_args.begin(), format_args.end());
    args.insert(args.end(), {"-i", file, "-f", "null", "-"});
    int st = 0;
    std::string out = run_capture(args, &st, "", true);
    if (st != 0) out += " (exit " + std::to_string(st) + ")";
    return out;
}

struct FrameLine {
    char kind;
    unsigned long ts;
    int size;
    int key;
};

std::vector<FrameLine> read_frames(const std::string &path)
{
    std::vector<FrameLine> out;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return out;
    FrameLine l{};
    while (fscanf(f, " %c %lu %d %d", &l.kind, &l.ts, &l.size, &l.key) == 4) out.push_back(l);
    fclose(f);
    return out;
}

}  // namespace

RTSP_ON_EACH_PLACEMENT(RtspGstPull);

// The pull client on every codec the cameras send, over TCP and UDP:
// ffprobe reads what it wrote, the time stamps of each kind never go back,
// video starts on a key frame and key frames come every second.
TEST_P(RtspGstPull, WritesWhatFfprobeReads)
{
    RTSP_PULL_PROGRAM_CASE();
    const struct {
        const char *mount;
        bool udp;
        const char *video;  // ffprobe's codec name, "" for none
        const char *audio;
        std::vector<std::string> audio_format;  // ffprobe's input options for raw audio
    } rows[] = {
        {"/h264", false, "h264", "aac", {}},
        {"/h264", true, "h264", "aac", {}},
        {"/h265", false, "hevc", "pcm_alaw", {"-f", "alaw", "-ar", "8000", "-ac", "1"}},
        {"/g711u", true, "h264", "pcm_mulaw", {"-f", "mulaw", "-ar", "8000", "-ac", "1"}},
        {"/aac", false, "", "aac", {}},
    };
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.mount) + (r.udp ? " udp" : " tcp"));
        Pull p = run_pull(g_server->url(r.mount), "pull" + std::to_string(n++), r.udp);
        ASSERT_EQ(p.status, 0) << p.out;
        std::vector<FrameLine> frames = read_frames(p.frames);
        ASSERT_FALSE(frames.empty());
        if (*r.video) {
            auto s = probe({}, p.video);
            ASSERT_EQ(s.size(), 1u) << p.video;
            EXPECT_EQ(s[0].codec, r.video);
            EXPECT_EQ(s[0].width, 320);
            EXPECT_EQ(s[0].height, 240);
            EXPECT_EQ(decode_errors({}, p.video), "");
        }
        if (*r.audio) {
            auto s = probe(r.audio_format, p.audio);
            ASSERT_EQ(s.size(), 1u) << p.audio;
            EXPECT_EQ(s[0].codec, r.audio);
            EXPECT_EQ(decode_errors(r.audio_format, p.audio), "");
        }
        unsigned long last_v = 0, last_a = 0;
        bool first_v = true;
        int keys = 0, videos = 0, audios = 0;
        for (const auto &f : frames) {
            if (f.kind == 'v') {
                if (first_v) {
                    EXPECT_EQ(f.key, 1) << "video starts on a key frame";
                } else {
                    EXPECT_GE(f.ts, last_v);
                }
                first_v = false;
                last_v = f.ts;
                keys += f.key;
                videos++;
            } else {
                if (audios > 0) {
                    EXPECT_GE(f.ts, last_a);
                }
                last_a = f.ts;
                audios++;
            }
        }
        if (*r.video) {
            EXPECT_GE(videos, 40);  // 25 a second for 3 s
            EXPECT_GE(keys, 2);     // one a second
            EXPECT_LT(keys, videos / 10);
        }
        if (*r.audio) {
            EXPECT_GT(audios, 10);
        }
    }
}

// The pull client's MPEG-TS output of H.264 + AAC: ffprobe finds both
// streams and ffmpeg decodes the whole file without a message.
TEST_P(RtspGstPull, WritesMpegTs)
{
    RTSP_PULL_PROGRAM_CASE();
    const std::string ts = g_dir->file("pull.ts");
    Pull p = run_pull(g_server->url("/h264"), "ts", false, {"--ts", ts});
    ASSERT_EQ(p.status, 0) << p.out;
    auto s = probe({}, ts);
    ASSERT_EQ(s.size(), 2u);
    const ProbedStream *v = find_probed_stream(s, "video");
    const ProbedStream *a = find_probed_stream(s, "audio");
    ASSERT_TRUE(v && a);
    EXPECT_EQ(v->codec, "h264");
    EXPECT_EQ(v->width, 320);
    EXPECT_EQ(a->codec, "aac");
    EXPECT_EQ(a->channels, 2);
    EXPECT_EQ(decode_errors({}, ts), "");
}

// An audio-only stream makes an MPEG-TS that ffprobe reads: its AAC
// stream is there from the first frame (the media record comes from the
// session's set-up, not only with video key frames) and decodes clean.
TEST_P(RtspGstPull, AudioOnlyMpegTs)
{
    RTSP_PULL_PROGRAM_CASE();
    const std::string ts = g_dir->file("audio.ts");
    Pull p = run_pull(g_server->url("/aac"), "ts-audio", false, {"--ts", ts});
    ASSERT_EQ(p.status, 0) << p.out;
    auto s = probe({}, ts);
    ASSERT_EQ(s.size(), 1u);
    const ProbedStream *a = find_probed_stream(s, "audio");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->codec, "aac");
    EXPECT_EQ(a->channels, 1);
    EXPECT_EQ(decode_errors({}, ts), "");
}

// A host name in the URL is resolved and connected to.
TEST_P(RtspGstPull, HostNamesAreResolved)
{
    Puller p;
    p.keep_data = false;
    ASSERT_TRUE(p.open("rtsp://localhost:" + std::to_string(g_server->port()) + "/aac"));
    ASSERT_TRUE(p.wait_frames(10, 30000)) << p.final_event();
    EXPECT_EQ(p.final_event(), 0);
}

// Whether this machine has an IPv6 loopback to serve on.
bool ipv6_loopback()
{
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    struct sockaddr_in6 a {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

// A camera on an IPv6 address ("rtsp://[::1]:port/..."): it plays over TCP
// and with RTP over UDP.
TEST_P(RtspGstPull, Ipv6AddressesOverTcpAndUdp)
{
    // The machines the tests run on have ::1 on lo: a missing one is a
    // broken machine to be told of, not a test to leave out.
    ASSERT_TRUE(ipv6_loopback()) << "no IPv6 loopback (::1) to bind: `ip -6 addr show lo` lists none, "
                                    "the test needs IPv6 on the loopback interface";
    GstRtspOptions o;
    o.address = "::1";
    GstRtspServer v6(o);
    ASSERT_TRUE(v6.ready()) << v6.error();
    ASSERT_EQ(v6.url("/g711u").rfind("rtsp://[::1]:", 0), 0u);
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        Puller p;
        p.keep_data = false;
        ASSERT_TRUE(p.open(v6.url("/g711u"), "", "", udp));
        ASSERT_TRUE(p.wait_frames(50, 30000)) << p.final_event();
        EXPECT_EQ(p.final_event(), 0);
        EXPECT_TRUE(p.has_event(RTSP_EVENT_PLAYING));
        std::lock_guard<std::mutex> l(p.mutex());
        bool audio = false, video = false;
        for (const auto &f : p.frames) {
            audio = audio || f.type == RTSP_FRAME_AUDIO;
            video = video || f.type == RTSP_FRAME_VIDEO_KEY || f.type == RTSP_FRAME_VIDEO;
        }
        EXPECT_TRUE(audio && video);
    }
}

// A camera behind redirects (our scripted server answers DESCRIBE with 301
// or 302 and a Location): up to three are followed to GStreamer's server;
// the credentials go along to the same host only, so a redirect to another
// host name cannot pass them on; a fourth redirect ends with event 35.
TEST_P(RtspGstPull, RedirectsAreFollowedCredentialsStayWithTheHost)
{
    H264Params hp;
    hp.duration_ms = 1000;
    const std::string h264 = make_h264_file(hp);
    ASSERT_FALSE(h264.empty());
    ScriptedRtspServer redirector(h264, "", "");
    ASSERT_TRUE(redirector.ready()) << redirector.output();
    // `hops` redirects in a row, the last to `target`.
    auto moved = [&](const std::string &target, int hops, const char *kind) {
        std::string url = target;
        for (int i = 0; i < hops; ++i)
            url = redirector.url(std::string("/") + kind + "/cam" + std::to_string(i)) + "?to=" + http_url_encode(url);
        return url;
    };
    const std::string secure = g_server->url("/secure", g_server->digest_port());
    std::string other_host = secure;
    other_host.replace(other_host.find("127.0.0.1"), 9, "localhost");
    const struct {
        const char *name;
        std::string url;
        bool credentials;
        int final_event;  // 0: plays
    } rows[] = {
        {"one 302", moved(g_server->url("/h264"), 1, "moved"), false, 0},
        {"three 301", moved(g_server->url("/h264"), 3, "moved301"), false, 0},
        {"four redirects", moved(g_server->url("/h264"), 4, "moved"), false, RTSP_EVENT_REDIRECT},
        {"same host keeps the credentials", moved(secure, 1, "moved"), true, 0},
        {"another host gets none", moved(other_host, 1, "moved"), true, RTSP_EVENT_AUTH_FAILED},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Puller p;
        p.keep_data = false;
        ASSERT_TRUE(p.open(r.url, r.credentials ? kUser : "", r.credentials ? g_password : ""));
        if (r.final_event == 0) {
            ASSERT_TRUE(p.wait_frames(25, 30000)) << p.final_event() << redirector.output();
            EXPECT_EQ(p.final_event(), 0);
            EXPECT_TRUE(p.has_event(RTSP_EVENT_PLAYING));
        } else {
            ASSERT_TRUE(p.wait_final(30000)) << redirector.output();
            EXPECT_EQ(p.final_event(), r.final_event);
            std::lock_guard<std::mutex> l(p.mutex());
            EXPECT_TRUE(p.frames.empty());
        }
    }
    // The redirector never asked for credentials and got none.
    EXPECT_EQ(redirector.output().find("auth=ok"), std::string::npos);
}

// Every slice of a picture comes in one access unit: a picture of four
// slices is one frame with four slices, exactly one of them the first.
TEST_P(RtspGstPull, AccessUnitsHoldEverySlice)
{
    Puller p;
    ASSERT_TRUE(p.open(g_server->url("/slices")));
    ASSERT_TRUE(p.wait_frames(50, 30000)) << p.final_event();
    p.close();
    std::lock_guard<std::mutex> l(p.mutex());
    int multi = 0;
    for (const auto &f : p.frames) {
        auto slices = rtsptest::h264_slices(f.data);
        ASSERT_FALSE(slices.empty());
        int firsts = 0;
        for (const auto &s : slices) firsts += s.second ? 1 : 0;
        EXPECT_EQ(firsts, 1) << "one picture per access unit";
        if (slices.size() > 1) multi++;
        EXPECT_EQ(f.type == RTSP_FRAME_VIDEO_KEY, slices[0].first == 5);
    }
    EXPECT_GT(multi, 40) << "pictures of several slices";
    EXPECT_TRUE(p.frames[0].had_meta);
    EXPECT_EQ(p.frames[0].meta.nVideoCodec, RTSP_CODEC_H264);
    EXPECT_EQ(p.frames[0].meta.nVideoWidth, 320);
}

// Right credentials play, wrong ones end with event 33, over Basic and
// Digest; neither the password nor the URL's user information reaches the
// output (the library's log goes to standard output here).
TEST_P(RtspGstPull, LoginsAndNoCredentialsInTheLog)
{
    RTSP_PULL_PROGRAM_CASE();
    const struct {
        int port;
        bool in_url;
        bool right;
    } rows[] = {
        {g_server->basic_port(), true, true},   {g_server->basic_port(), false, true},
        {g_server->basic_port(), true, false},  {g_server->digest_port(), true, true},
        {g_server->digest_port(), false, true}, {g_server->digest_port(), true, false},
        {g_server->digest_port(), false, false},
    };
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE("port " + std::to_string(r.port) + (r.in_url ? " url" : " file") + (r.right ? " right" : " wrong"));
        const std::string pw = r.right ? g_password : g_password + "x";
        std::vector<std::string> extra;
        std::string url = g_server->url("/secure", r.port);
        if (r.in_url) {
            url = "rtsp://" + std::string(kUser) + ":" + pw + "@127.0.0.1:" + std::to_string(r.port) + "/secure";
        } else {
            const std::string f = g_dir->file("cred" + std::to_string(n));
            write_file(f, std::string(kUser) + ":" + pw + "\n");
            extra = {"--credentials", f};
        }
        Pull p = run_pull(url, "login" + std::to_string(n++), false, extra);
        EXPECT_EQ(p.status, r.right ? 0 : 2) << p.out;
        if (!r.right) {
            EXPECT_NE(p.out.find("EVENT 33"), std::string::npos) << p.out;
        }
        EXPECT_EQ(p.out.find(g_password), std::string::npos) << "password in the output";
        EXPECT_EQ(p.out.find(std::string(kUser) + ":"), std::string::npos) << "user information in the output";
    }
}

RTSP_ON_EACH_PLACEMENT(RtspGstControl);

// PAUSE, resume, seek by npt, Scale and Speed on a file mount.  GStreamer
// answers "Scale: x" with "Scale: 1.000" and paces "Speed: x": both are
// answered with 200, and at Speed 2 the media time runs ahead of the clock.
TEST_P(RtspGstControl, PauseSeekScaleSpeed)
{
    Puller p;
    ASSERT_TRUE(p.open(g_server->url("/file")));
    ASSERT_TRUE(p.wait_event(RTSP_EVENT_PLAYING, 30000)) << p.final_event();
    ASSERT_TRUE(p.wait_frames(10, 20000));
    int result = 99;

    ASSERT_EQ(RTSP_Pause(p.handle()), 0);
    ASSERT_TRUE(p.wait_command(RTSP_CMD_PAUSE, 20000, &result));
    EXPECT_EQ(result, 0);
    ASSERT_EQ(RTSP_Resume(p.handle()), 0);
    ASSERT_TRUE(p.wait_command(RTSP_CMD_RESUME, 20000, &result));
    EXPECT_EQ(result, 0);

    size_t before;
    {
        std::lock_guard<std::mutex> l(p.mutex());
        before = p.frames.size();
    }
    ASSERT_EQ(RTSP_Skip(p.handle(), 10000), 0);
    ASSERT_TRUE(p.wait_command(RTSP_CMD_SEEK, 20000, &result));
    EXPECT_EQ(result, 0);
    // After the seek the file plays from 10 s on: a key frame whose time
    // stamp is at least 10 s after the first frame's follows.
    ASSERT_TRUE(p.wait([&]() {
        for (size_t i = before; i < p.frames.size(); i++)
            if (p.frames[i].type == RTSP_FRAME_VIDEO_KEY && p.frames[i].ts >= p.frames[0].ts + 9000) return true;
        return false;
    }, 20000));

    ASSERT_EQ(RTSP_Speed(p.handle(), "2"), 0);
    ASSERT_TRUE(p.wait_command(RTSP_CMD_SPEED, 20000, &result));
    EXPECT_EQ(result, 0);

    ASSERT_EQ(RTSP_Skip(p.handle(), 0), 0);
    ASSERT_TRUE(p.wait([&]() {
        int n = 0;
        for (const auto &c : p.commands) n += c.code == RTSP_CMD_SEEK ? 1 : 0;
        return n >= 2;
    }, 20000));
    ASSERT_EQ(RTSP_SpeedHeader(p.handle(), 2.0f), 0);
    ASSERT_TRUE(p.wait_command(RTSP_CMD_SPEED_HEADER, 20000, &result));
    EXPECT_EQ(result, 0);
    size_t from;
    {
        std::lock_guard<std::mutex> l(p.mutex());
        from = p.frames.size();
    }
    // At Speed 2 the server sends two seconds of media (50 pictures) in
    // about one second of the clock (GStreamer re-times the RTP time stamps
    // of a paced stream, so the clock is what shows the pace).
    ASSERT_TRUE(p.wait_frames(from + 60, 20000));
    std::lock_guard<std::mutex> l(p.mutex());
    const auto &a = p.frames[from + 5], &b = p.frames[from + 55];
    const double wall_ms =
        (double)std::chrono::duration_cast<std::chrono::milliseconds>(b.arrived - a.arrived).count();
    EXPECT_LT(wall_ms, 1500) << "50 pictures at Speed 2";
}

// Playback speed up and back down again: 1x, 2x, 1x, 4x, 1x on a file.
// GStreamer carries a Scale out as its delivery Speed ("Scale: 1.000",
// "Speed: 2.000") and keeps that Speed through a later PLAY at 1 that does
// not seek, so the way back must undo the Speed.  Each step is checked by
// the pace at which the pictures arrive (25 a second at 1x) and by the rate
// that the answer handed to the caller names.
TEST_P(RtspGstControl, SpeedStepsUpAndBackToNormal)
{
    Puller p;
    p.keep_data = false;
    ASSERT_TRUE(p.open(g_server->url("/file")));
    ASSERT_TRUE(p.wait_event(RTSP_EVENT_PLAYING, 30000)) << p.final_event();
    ASSERT_TRUE(p.wait_frames(10, 20000));
    struct Step {
        const char *speed;  // RTSP_Speed's text, "" for the start
        float rate;
        size_t pictures;    // measured over this many pictures
    };
    const Step steps[] = {{"", 1, 25}, {"2", 2, 50}, {"1", 1, 25}, {"4", 4, 100}, {"1", 1, 25}};
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string("speed ") + (*s.speed ? s.speed : "at the start"));
        size_t answers;
        {
            std::lock_guard<std::mutex> l(p.mutex());
            answers = p.commands.size();
        }
        if (*s.speed) {
            ASSERT_EQ(RTSP_Speed(p.handle(), s.speed), 0);
            ASSERT_TRUE(p.wait([&]() { return p.commands.size() > answers; }, 20000));
            std::lock_guard<std::mutex> l(p.mutex());
            const rtsptest::Command &c = p.commands[answers];
            EXPECT_EQ(c.code, RTSP_CMD_SPEED);
            EXPECT_EQ(c.result, 0);
            ASSERT_TRUE(c.has_value);
            EXPECT_FLOAT_EQ(c.value, s.rate) << "the rate the server answered";
        }
        size_t from;
        {
            std::lock_guard<std::mutex> l(p.mutex());
            from = p.frames.size();
        }
        // Pictures sent before the change may still be on their way: the
        // pace is taken from a tenth of a second of media later on.
        const size_t skip = (size_t)(2.5f * s.rate) + 5;
        ASSERT_TRUE(p.wait_frames(from + skip + s.pictures + 1, 30000));
        std::lock_guard<std::mutex> l(p.mutex());
        const auto &a = p.frames[from + skip], &b = p.frames[from + skip + s.pictures];
        const double wall_ms =
            (double)std::chrono::duration_cast<std::chrono::milliseconds>(b.arrived - a.arrived).count();
        const double pace = (double)s.pictures * 1000.0 / wall_ms;  // pictures a second
        // 25 a second times the rate; a busy machine may deliver slower but
        // never faster, so the bound that tells the rates apart is from above
        // for 1x and from below for the fast steps.
        if (s.rate == 1) {
            EXPECT_LT(pace, 25 * 1.4) << s.pictures << " pictures in " << wall_ms << " ms";
        } else {
            EXPECT_GT(pace, 25 * s.rate * 0.7) << s.pictures << " pictures in " << wall_ms << " ms";
        }
    }
}

// The end of a file: the server ends its stream (RTCP BYE) and the client
// reports it with an event instead of waiting for data that never comes.
TEST_P(RtspGstControl, EndOfFileIsReported)
{
    Puller p;
    p.keep_data = false;
    ASSERT_TRUE(p.open(g_server->url("/file")));
    ASSERT_TRUE(p.wait_event(RTSP_EVENT_PLAYING, 30000)) << p.final_event();
    ASSERT_EQ(RTSP_Skip(p.handle(), 18000), 0);
    ASSERT_TRUE(p.wait([&]() { return p.final_event_locked() != 0 || p.has_event_locked(RTSP_EVENT_END_OF_STREAM); },
                       30000));
    // GStreamer ends a file's media with an RTCP BYE: the end of the stream,
    // then the close.
    EXPECT_TRUE(p.has_event(RTSP_EVENT_END_OF_STREAM)) << p.final_event();
    EXPECT_TRUE(p.wait([&]() { return p.final_event_locked() != 0; }, 30000));
    EXPECT_EQ(p.final_event(), RTSP_EVENT_CLOSED);
}

// The server drops a session after kSessionTimeoutS without a request; the
// client's keep-alives keep it playing well past that.
TEST_P(RtspGstControl, KeepAlivePastTheSessionTimeout)
{
    Puller p;
    p.keep_data = false;
    ASSERT_TRUE(p.open(g_server->url("/h264")));
    ASSERT_TRUE(p.wait_event(RTSP_EVENT_PLAYING, 30000));
    // Three session time-outs' worth of pictures (25 a second).
    ASSERT_TRUE(p.wait([&]() {
        size_t v = 0;
        for (const auto &f : p.frames) v += f.type != RTSP_FRAME_AUDIO ? 1 : 0;
        return v >= (size_t)(3 * kSessionTimeoutS * 25) || (!p.events.empty() && p.events.back() != RTSP_EVENT_PLAYING);
    }, 60000));
    EXPECT_EQ(p.final_event(), 0);
}

RTSP_ON_EACH_PLACEMENT(RtspGstTalk);

// Talk: G.711 mu-law over the ONVIF back channel, set up alone (mode 1) or
// with the media (mode 2: the live offer is played from now, as GStreamer's
// ONVIF media answers a seek to 0 with 503); what the server's back-channel
// pipeline wrote equals what was pushed, and mode 2 receives the video too.
TEST_P(RtspGstTalk, AudioReceivedEqualsAudioSent)
{
    const struct {
        const char *mount;
        int mode;
        bool udp;  // RTP over UDP: the talk packets go to the server's port of the connected address
    } rows[] = {{"/talkonly", 1, false}, {"/talkonly", 1, true}, {"/talk", 2, false}, {"/talk", 2, true}};
    size_t before = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.mount) + " mode " + std::to_string(r.mode) + (r.udp ? " udp" : " tcp"));
        Puller p;
        p.keep_data = false;
        ASSERT_TRUE(p.open(g_server->url(r.mount), "", "", r.udp, r.mode));
        ASSERT_TRUE(p.wait_event(RTSP_EVENT_PLAYING, 30000)) << p.final_event();
        EXPECT_TRUE(p.has_event(RTSP_EVENT_TALK_READY));
        int rate = 0, channels = 0, codec = 0;
        ASSERT_EQ(RTSP_GetTalkAudioMeta(p.handle(), &rate, &channels, &codec), 0);
        EXPECT_EQ(rate, 8000);
        EXPECT_EQ(channels, 1);
        EXPECT_EQ(codec, RTSP_CODEC_G711U);
        if (r.mode == 2) {
            // Mode 2 receives the video while the back channel is open.
            EXPECT_TRUE(p.wait_frames(10, 20000)) << p.final_event();
        }
        std::string sent;
        for (int i = 0; i < 50; i++) {  // 50 frames of 20 ms
            std::string frame(160, '\0');
            for (int k = 0; k < 160; k++) frame[(size_t)k] = (char)((i * 7 + k * 13 + (r.udp ? 5 : 0)) & 0xff);
            ASSERT_EQ(RTSP_PushAudioFrame(p.handle(), (const unsigned char *)frame.data(), (int)frame.size(),
                                          (unsigned)(i * 160)),
                      0);
            sent += frame;
        }
        // Each session's back channel writes the file anew.
        ASSERT_TRUE(wait_for([&]() { return read_file(g_server->talk_file()) == sent; }, 30000))
            << read_file(g_server->talk_file()).size() << " bytes of " << sent.size() << " after " << before;
        before = sent.size();
        // An oversized frame and an empty one are refused, nothing is sent.
        std::string big(1 << 20, 'x');
        EXPECT_EQ(RTSP_PushAudioFrame(p.handle(), (const unsigned char *)big.data(), (int)big.size(), 0), -1);
        EXPECT_EQ(RTSP_PushAudioFrame(p.handle(), (const unsigned char *)big.data(), 0, 0), -1);
        if (r.mode == 2) {
            // ... and keeps receiving it while talking.
            size_t seen = 0;
            {
                std::lock_guard<std::mutex> l(p.mutex());
                seen = p.frames.size();
            }
            EXPECT_TRUE(p.wait_frames(seen + 10, 20000)) << p.final_event();
        }
    }
}

// Talk: AAC (16 kHz mono, made by ffmpeg) over an ONVIF back channel; the
// server's depayloader writes the raw AAC frames, which equal the pushed
// ADTS frames without their headers.
TEST_P(RtspGstTalk, AacReceivedEqualsAacSent)
{
    AacParams ap;
    ap.duration_ms = 2000;
    const std::vector<MediaFrame> &frames = aac_frames(ap);
    ASSERT_GT(frames.size(), 20u);
    Puller p;
    p.keep_data = false;
    ASSERT_TRUE(p.open(g_server->url("/talkaac"), "", "", false, 1));
    ASSERT_TRUE(p.wait_event(RTSP_EVENT_PLAYING, 30000)) << p.final_event();
    int rate = 0, channels = 0, codec = 0;
    ASSERT_EQ(RTSP_GetTalkAudioMeta(p.handle(), &rate, &channels, &codec), 0);
    EXPECT_EQ(codec, RTSP_CODEC_AAC);
    EXPECT_EQ(rate, 16000);
    std::string raw;
    unsigned ts = 0;
    for (const MediaFrame &f : frames) {
        ASSERT_EQ(RTSP_PushAudioFrame(p.handle(), f.data.data(), (int)f.data.size(), ts), 0);
        const size_t header = (f.data[1] & 1) ? 7 : 9;
        raw.append((const char *)f.data.data() + header, f.data.size() - header);
        ts += 1024;
    }
    ASSERT_TRUE(wait_for([&]() { return read_file(g_server->talk_aac_file()).size() >= raw.size(); }, 30000))
        << read_file(g_server->talk_aac_file()).size() << " of " << raw.size();
    EXPECT_EQ(read_file(g_server->talk_aac_file()), raw);
}

// A talk push on a session without talk is refused with 22.
TEST_P(RtspGstTalk, PushWithoutTalkIsRefused)
{
    Puller p;
    p.keep_data = false;
    ASSERT_TRUE(p.open(g_server->url("/aac")));
    ASSERT_TRUE(p.wait_event(RTSP_EVENT_PLAYING, 30000));
    EXPECT_EQ(RTSP_PushAudioFrame(p.handle(), (const unsigned char *)"abcd", 4, 0), 22);
    int a, b, c;
    EXPECT_EQ(RTSP_GetTalkAudioMeta(p.handle(), &a, &b, &c), -1);
}

RTSP_ON_EACH_PLACEMENT(RtspGstClose);

// A frame callback that is running when another thread closes the client
// is waited for; after RTSP_Close returned no callback runs.
TEST_P(RtspGstClose, NoCallbackAfterCloseReturns)
{
    Puller p;
    p.keep_data = false;
    std::atomic<bool> closing{false}, inside{false}, after{false};
    std::atomic<int> calls_after{0};
    p.in_frame = [&]() {
        if (after.load()) calls_after.fetch_add(1);
        if (closing.load() && !inside.exchange(true)) {
            // Hold the worker inside the callback while close() is called.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    };
    ASSERT_TRUE(p.open(g_server->url("/h264")));
    ASSERT_TRUE(p.wait_frames(20, 30000));
    void *h = p.handle();
    closing.store(true);
    ASSERT_TRUE(wait_for([&]() { return inside.load(); }, 20000));
    EXPECT_EQ(RTSP_Close(h), 0);
    after.store(true);
    // The client leaves the table once its connection is gone: then no
    // worker holds it any more.
    ASSERT_TRUE(wait_for([&]() { return RTSP_Close(h) == RTSP_ERR_HANDLE; }, 20000));
    EXPECT_EQ(calls_after.load(), 0);
}
