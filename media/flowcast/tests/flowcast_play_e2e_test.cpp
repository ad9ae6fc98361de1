// The real flowcast program between real players and a Tolm transport: the
// key agent opens its secrets, a caller registers play tokens on the
// control API (bearer JWT under the interface secret) and gets the FLV play
// URLs; ffprobe and ffmpeg read the HTTP-FLV URL (flvmeta checks what
// flowcast sent, GStreamer's souphttpsrc ! flvdemux decodes it), a strict
// websocket client (python3-websockets) reads the websocket-FLV URL.  The
// stream comes from a test Tolm server named by the token's inner address.
// Hostile clients (unmasked frames, bad reserved bits, oversized lengths,
// fragmented control frames, bad upgrades, idle sockets) never crash the
// server nor lock out players, and no log line carries a token.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <functional>
#include <thread>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "flowcast_e2e_rig.h"
#include "tests/support/audio_tone.h"

using namespace qorv::test;
using namespace flowcast_e2e;

namespace {

const char kPython[] = "/usr/bin/python3";

int connect_from(const char *src, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (src != nullptr) {
        sockaddr_in me{};
        me.sin_family = AF_INET;
        inet_pton(AF_INET, src, &me.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof(me)) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A masked client frame.
std::string client_frame(uint8_t b0, const std::string &payload, bool masked = true)
{
    std::string f;
    f.push_back(static_cast<char>(b0));
    const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
    size_t n = payload.size();
    uint8_t m = masked ? 0x80 : 0;
    if (n <= 125) {
        f.push_back(static_cast<char>(m | n));
    } else {
        f.push_back(static_cast<char>(m | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xFF));
    }
    if (masked) f.append(reinterpret_cast<const char *>(key), 4);
    for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ (masked ? key[i & 3] : 0)));
    return f;
}

class FlowcastE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        env = new Env();
        env->ok = env->start();
    }
    static void TearDownTestSuite()
    {
        if (env != nullptr && env->proc && ::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
            const std::string out = env->output();
            fprintf(stderr, "---- flowcast output (last 6000 bytes) ----\n%s\n", out.substr(out.size() > 6000 ? out.size() - 6000 : 0).c_str());
        }
        delete env;
        env = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(env != nullptr && env->ok) << (env ? env->output() : ""); }

    // No log line carries a play token or an unmasked "token=" value.
    void TearDown() override
    {
        if (env == nullptr || !env->ok) return;
        std::string out = env->output();
        for (const std::string &t : tokens) EXPECT_EQ(out.find(t), std::string::npos) << "token in the log";
        for (size_t p = out.find("token="); p != std::string::npos; p = out.find("token=", p + 6)) {
            std::string v = out.substr(p + 6, 16);
            size_t dots = v.find("...");
            EXPECT_TRUE(dots != std::string::npos && dots <= 8) << v;
        }
    }
    std::vector<std::string> tokens;

    using Env = flowcast_e2e::FlowcastRig;
    static Env *env;

    // Registers a short play token for `device` on the control API; the
    // public play URL of the answer ("" on failure).
    std::string register_url(const std::string &device, const std::string &protocol, uint16_t upstream_port,
                             std::string *token_out = nullptr, int *code_out = nullptr)
    {
        return flowcast_e2e::register_url(*env, tokens, device, protocol, "127.0.0.1:" + std::to_string(upstream_port),
                                          token_out, code_out);
    }

    std::string ws_url(const std::string &http_url) { return flowcast_e2e::ws_url(*env, http_url); }
};

FlowcastE2E::Env *FlowcastE2E::env = nullptr;

TEST_F(FlowcastE2E, FfprobeAndFfmpegReadHttpFlvAndTheFileChecks)
{
    auto up = upstream(false);
    std::string token;
    std::string url = register_url("FCDEV01", "HTTP_FLV", up->port(), &token);
    ASSERT_EQ(url, "http://127.0.0.1:" + std::to_string(env->fcast_port) + "/live/FCDEV01.flv?token=" + token);

    std::string probe = env->dir.file("probe1.json");
    ASSERT_EQ(run_command("timeout 60 ffprobe -v error -show_streams -of json " + shell_quote(url) + " > " + probe + " 2>" +
                          probe + ".err"),
              0)
        << read_file(probe + ".err") << env->output();
    std::string streams = read_file(probe);
    EXPECT_NE(streams.find("\"codec_name\": \"h264\""), std::string::npos) << streams;
    EXPECT_NE(streams.find("\"codec_name\": \"aac\""), std::string::npos) << streams;
    EXPECT_NE(streams.find("\"width\": 320"), std::string::npos) << streams;

    // ffmpeg copies 4 s of the stream; the file decodes and checks clean.
    std::string file = env->dir.file("capture1.flv");
    ASSERT_EQ(run_command("timeout 90 ffmpeg -v error -y -i " + shell_quote(url) + " -t 4 -c copy -f flv " + shell_quote(file) +
                          " 2>" + file + ".err"),
              0)
        << read_file(file + ".err");
    std::string frames = env->dir.file("frames1.txt");
    ASSERT_EQ(run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                          shell_quote(file) + " > " + frames),
              0);
    EXPECT_GE(atoi(read_file(frames).c_str()), 50);
    // What flowcast itself sends a player (not a remux of it) checks clean;
    // from a transport of its own, whose clip is not half played yet.
    if (tool_exists("flvmeta")) {
        auto up2 = upstream(false);
        const std::string url2 = register_url("FCDEV17", "HTTP_FLV", up2->port());
        ASSERT_FALSE(url2.empty());
        std::string why;
        const std::string flv = capture_http_flv(env->fcast_port, url2.substr(url2.find("/live/")), 4000, 60000, &why);
        ASSERT_FALSE(flv.empty()) << why;
        const std::string sent = env->dir.file("sent1.flv");
        ASSERT_TRUE(write_file(sent, flv));
        std::string report;
        EXPECT_EQ(flvmeta_check(sent, &report), 0) << report;
    }
    // The token never reaches the log.
    EXPECT_EQ(env->output().find(token), std::string::npos);
}

TEST_F(FlowcastE2E, G711StreamReachesPlayersAsAac)
{
    auto up = upstream(true);
    std::string url = register_url("FCDEV02", "http_flv", up->port());
    ASSERT_FALSE(url.empty());
    std::string file = env->dir.file("capture2.flv");
    ASSERT_EQ(run_command("timeout 90 ffmpeg -v error -y -i " + shell_quote(url) + " -t 3 -c copy -f flv " + shell_quote(file) +
                          " 2>" + file + ".err"),
              0)
        << read_file(file + ".err");
    std::string out = env->dir.file("audio2.txt");
    ASSERT_EQ(run_command("ffprobe -v error -count_packets -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels,nb_read_packets -of csv=p=0 " +
                          shell_quote(file) + " > " + out),
              0);
    std::string a = read_file(out);
    EXPECT_EQ(a.rfind("aac,44100,1,", 0), 0u) << a;
    // About 43 AAC frames a second.
    EXPECT_GE(atoi(a.substr(a.rfind(',') + 1).c_str()), 90) << a;
}

// The first player of a fresh stream whose device sends a 440 Hz tone as
// 48 kHz stereo AAC (flowcast plays it as 44.1 kHz mono): ffmpeg playing
// the HTTP-FLV URL hears the tone within its first second, whatever the
// order of the device's audio and video.
TEST_F(FlowcastE2E, FirstPlayerOfAStereo48kStreamHearsTheTone)
{
    H264Params vp;
    vp.duration_ms = 8000;
    AacParams ap;
    ap.sample_rate = 48000;
    ap.channels = 2;
    ap.duration_ms = 8000;
    const std::vector<MediaFrame> &video = h264_frames(vp);
    const std::vector<MediaFrame> &aac = aac_frames(ap);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(aac.empty());
    struct Row {
        const char *what;
        int64_t audio_lead_ms;  // the device's audio goes this much before its video
    } rows[] = {{"video first", 0}, {"audio first on equal times", 1}, {"audio 200 ms behind", -200}};
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        TolmTestServerOptions opt;
        opt.frames = interleave(video, aac, r.audio_lead_ms);
        opt.stream_info.channels = 2;
        opt.stream_info.sample_rate = 48000;
        // About real time: 25 pictures and 46.9 AAC frames a second.
        opt.frame_interval_ms = 13;
        auto up = upstream_of(opt);
        // A device of its own: the player is the first of a fresh stream.
        const std::string device = "FCTONE" + std::to_string(++n);
        const std::string url = register_url(device, "HTTP_FLV", up->port());
        ASSERT_FALSE(url.empty());
        std::vector<int16_t> pcm;
        const std::string out = env->dir.file(device + ".pcm");
        ASSERT_TRUE(decode_audio_s16("-rw_timeout 30000000 -i " + shell_quote(url), "-t 3 -vn -ac 1 -ar 44100", out, &pcm))
            << env->tail();
        // Its first second, past the codecs' start-up: 0.25 s to 1 s.
        const ToneCheck t = analyse_tone(pcm, 44100, 44100 / 4, 44100 * 3 / 4);
        EXPECT_GT(t.rms, 1000.0) << "silence where the tone should be";
        EXPECT_NEAR(t.peak_hz, 440.0, 5.0);
        EXPECT_GT(t.tone_fraction, 0.8);
    }
}

TEST_F(FlowcastE2E, GstreamerDecodesHttpFlv)
{
    if (!tool_exists("gst-launch-1.0")) GTEST_SKIP() << "no GStreamer";
    auto up = upstream(false);
    std::string url = register_url("FCDEV03", "HTTP_FLV", up->port());
    ASSERT_FALSE(url.empty());
    const GstDecode d = gst_decode(url, 4, env->dir.file("gst3.txt"));
    EXPECT_EQ(d.status, 0) << d.output;
    // About 4 s of pictures and sound decoded.
    EXPECT_GE(d.video_span_s, 3.0) << d.output;
    EXPECT_GE(d.audio_span_s, 3.0) << d.output;
    EXPECT_NE(d.video_caps.find("width=(int)320"), std::string::npos) << d.video_caps;
}

TEST_F(FlowcastE2E, StrictWebsocketClientReadsFlvTags)
{
    auto up = upstream(false);
    std::string url = register_url("FCDEV04", "WS_FLV", up->port());
    ASSERT_EQ(url.rfind("ws://127.0.0.1:" + std::to_string(env->wss_port) + "/live/FCDEV04.flv?token=", 0), 0u) << url;
    std::string script = env->dir.file("ws4.py");
    ASSERT_TRUE(write_file(script,
                           "import asyncio, sys, websockets\n"
                           "async def main(url, out):\n"
                           "    async with websockets.connect(url, max_size=None, ping_interval=1, ping_timeout=5) as ws:\n"
                           "        data = b''\n"
                           "        frames = 0\n"
                           "        while frames < 400:\n"
                           "            m = await asyncio.wait_for(ws.recv(), 20)\n"
                           "            assert isinstance(m, bytes)\n"
                           "            data += m\n"
                           "            frames += 1\n"
                           "        open(out, 'wb').write(data)\n"
                           "asyncio.run(main(sys.argv[1], sys.argv[2]))\n"));
    std::string file = env->dir.file("ws4.flv");
    ASSERT_EQ(run_command(std::string("timeout 60 ") + kPython + " " + script + " " + shell_quote(url) + " " + file + " > " +
                          file + ".err 2>&1"),
              0)
        << read_file(file + ".err") << env->output();
    std::string flv = read_file(file);
    ASSERT_GT(flv.size(), 13u);
    EXPECT_EQ(flv.substr(0, 3), "FLV");
    std::string probe = env->dir.file("ws4.json");
    ASSERT_EQ(run_command("ffprobe -v error -show_streams -of json " + shell_quote(file) + " > " + probe), 0);
    EXPECT_NE(read_file(probe).find("\"codec_name\": \"h264\""), std::string::npos);
}

TEST_F(FlowcastE2E, HostileWebsocketFramesCloseTheirConnectionOnly)
{
    auto up = upstream(false);
    std::string url = register_url("FCDEV05", "WS_FLV", up->port());
    ASSERT_FALSE(url.empty());
    std::string path = url.substr(url.find("/live/"));
    const std::string upgrade = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    struct Case {
        const char *what;
        std::string frame;
    } cases[] = {
        {"unmasked frame", client_frame(0x82, "abc", false)},
        {"reserved bits", client_frame(0xC2, "abc")},
        {"reserved opcode", client_frame(0x83, "abc")},
        {"fragmented ping", client_frame(0x09, "x")},
        {"ping of 126 bytes", client_frame(0x89, std::string(126, 'p'))},
        {"oversized length", std::string("\x82\xFF\x00\x00\x00\x01\x00\x00\x00\x00\x11\x22\x33\x44", 14)},
        // A close code no peer may send is a protocol error, not echoed.
        {"close with code 999", client_frame(0x88, std::string("\x03\xE7", 2))},
        {"close with code 1005", client_frame(0x88, std::string("\x03\xED", 2))},
        {"continuation with no message", client_frame(0x80, "abc")},
        {"new message inside a fragmented one", client_frame(0x02, "ab") + client_frame(0x82, "cd")},
    };
    for (const Case &c : cases) {
        int fd = connect_from(nullptr, env->wss_port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, upgrade));
        std::string head = read_until(fd, 20000, [](const std::string &s) { return s.find("\r\n\r\n") != std::string::npos; });
        ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << c.what << ": " << head;
        EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
        ASSERT_TRUE(send_all(fd, c.frame));
        bool closed = false;
        std::string rest = read_until(fd, 20000, nullptr, &closed);
        EXPECT_TRUE(closed) << c.what;
        // The last thing the server sent is a close frame (1002 or 1009).
        size_t at = rest.rfind(std::string("\x88\x02", 2));
        ASSERT_NE(at, std::string::npos) << c.what;
        ASSERT_GE(rest.size(), at + 4);
        int code = (static_cast<uint8_t>(rest[at + 2]) << 8) | static_cast<uint8_t>(rest[at + 3]);
        EXPECT_TRUE(code == 1002 || code == 1009) << c.what << " " << code;
        close(fd);
    }
    // A ping is answered by a pong with the same payload.
    int fd = connect_from(nullptr, env->wss_port);
    ASSERT_TRUE(send_all(fd, upgrade));
    read_until(fd, 20000, [](const std::string &s) { return s.find("\r\n\r\n") != std::string::npos; });
    ASSERT_TRUE(send_all(fd, client_frame(0x89, "hello")));
    std::string got = read_until(fd, 20000, [](const std::string &s) { return s.find(std::string("\x8A\x05hello", 7)) != std::string::npos; });
    EXPECT_NE(got.find(std::string("\x8A\x05hello", 7)), std::string::npos);
    close(fd);
    // The server is still there.
    EXPECT_TRUE(env->proc->running());
}

TEST_F(FlowcastE2E, BadUpgradesAreRefusedWithoutUpgradeHeaders)
{
    auto up = upstream(false, 4000);
    std::string url = register_url("FCDEV06", "WS_FLV", up->port());
    std::string path = url.substr(url.find("/live/"));
    struct Case {
        const char *what;
        std::string request;
        const char *status;
    } cases[] = {
        {"version 8", "GET " + path + " HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", "HTTP/1.1 400"},
        {"short key", "GET " + path + " HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: c2hvcnQ=\r\n\r\n", "HTTP/1.1 400"},
        {"POST", "POST " + path + " HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", "HTTP/1.1 405"},
        {"garbage", "\x01\x02\x03 not http\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const Case &c : cases) {
        int fd = connect_from(nullptr, env->wss_port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.request));
        bool closed = false;
        std::string answer = read_until(fd, 15000, nullptr, &closed);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.what << ": " << answer;
        EXPECT_EQ(answer.find("Upgrade:"), std::string::npos) << c.what;
        EXPECT_EQ(answer.find("Sec-WebSocket-Accept"), std::string::npos) << c.what;
        EXPECT_TRUE(closed) << c.what;
        close(fd);
    }
    EXPECT_TRUE(env->proc->running());
}

// A request that cannot be served says why: HTTP-FLV with a status and a
// short text, websocket-FLV (whose upgrade is well formed) with a close
// frame of code 4000 + that status and the same text as reason.
TEST_F(FlowcastE2E, RefusalsSayWhy)
{
    auto up = upstream(false, 4000);
    std::string url = register_url("FCDEV18", "HTTP_FLV", up->port());
    ASSERT_FALSE(url.empty());
    const std::string live_token = url.substr(url.find("token=") + 6);
    // A well-formed short token whose record never comes: answered once the
    // wait for unidentified connections is over.
    std::string unregistered;
    ASSERT_EQ(StreamToken::GenerateToken(unregistered, kStreamSecret, 600), 0);
    struct Case {
        const char *what;
        std::string target;  // "" for a PUT of a good URL
        int status;
        const char *text;
    } cases[] = {
        {"no token", "/live/FCDEV18.flv", 401, "missing token"},
        {"unknown token", "/live/FCDEV18.flv?token=nope", 401, "invalid or expired token"},
        {"unknown short token", "/live/FCDEV18.flv?token=abc_1_2", 401, "invalid or expired token"},
        {"short token never registered", "/live/FCDEV18.flv?token=" + unregistered, 401, "invalid or expired token"},
        {"token of another device", "/live/FCDEV19.flv?token=" + live_token, 401, "invalid or expired token"},
        {"live token on a recording path", "/vod/FCDEV18.flv?token=" + live_token, 403,
         "token does not allow this play mode"},
        {"no device", "/live/?token=" + live_token, 404, "stream not found"},
    };
    for (const Case &c : cases) {
        int fd = connect_from(nullptr, env->fcast_port);
        ASSERT_TRUE(send_all(fd, "GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        bool closed = false;
        std::string answer = read_until(fd, 15000, nullptr, &closed);
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.what << ": " << answer;
        EXPECT_NE(answer.find("Content-Type: text/plain"), std::string::npos) << c.what << ": " << answer;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.what;
        ASSERT_NE(answer.find("\r\n\r\n"), std::string::npos) << c.what;
        // Every 401 names its scheme (RFC 7235): the play token.
        EXPECT_EQ(answer.substr(0, answer.find("\r\n\r\n")).find("\r\nWWW-Authenticate: Bearer realm=\"play token\"\r\n") !=
                      std::string::npos,
                  c.status == 401)
            << c.what << ": " << answer;
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), std::string(c.text) + "\n") << c.what;
        EXPECT_TRUE(closed) << c.what;
        close(fd);

        fd = connect_from(nullptr, env->wss_port);
        ASSERT_TRUE(send_all(fd, "GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                 "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
        closed = false;
        answer = read_until(fd, 15000, nullptr, &closed);
        EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << c.what << ": " << answer;
        const std::string reason = c.text;
        const uint16_t code = static_cast<uint16_t>(4000 + c.status);
        std::string frame = std::string("\x88", 1) + static_cast<char>(2 + reason.size()) +
                            static_cast<char>(code >> 8) + static_cast<char>(code & 0xFF) + reason;
        EXPECT_NE(answer.find(frame), std::string::npos) << c.what << ": " << answer;
        EXPECT_TRUE(closed) << c.what;
        close(fd);
    }
    // A method a player does not use.
    int fd = connect_from(nullptr, env->fcast_port);
    ASSERT_TRUE(send_all(fd, "PUT /live/FCDEV18.flv?token=" + live_token + " HTTP/1.1\r\n\r\n"));
    bool closed = false;
    std::string answer = read_until(fd, 15000, nullptr, &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 405", 0), 0u) << answer;
    EXPECT_NE(answer.find("method not allowed\n"), std::string::npos) << answer;
    EXPECT_TRUE(closed);
    close(fd);
    EXPECT_TRUE(env->proc->running());
}

TEST_F(FlowcastE2E, IdleConnectionsDoNotLockOutPlayers)
{
    auto up = upstream(false);
    std::string url = register_url("FCDEV07", "HTTP_FLV", up->port());
    ASSERT_FALSE(url.empty());
    std::string path = url.substr(url.find("/live/"));
    // An address that holds its share of idle and half-sent requests ...
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
        int fd = connect_from("127.0.0.3", env->fcast_port);
        if (fd < 0) break;
        if (i % 2 == 0) send_all(fd, "GET /live/");  // a slow request that never ends
        idle.push_back(fd);
    }
    ASSERT_EQ(idle.size(), 40u);
    // ... has its extra connections refused,
    bool any_refused = false;
    for (int fd : idle) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            char c;
            if (recv(fd, &c, 1, MSG_DONTWAIT) == 0) any_refused = true;
        }
    }
    std::string seen = read_until(idle.back(), 5000, nullptr, &any_refused);
    EXPECT_TRUE(any_refused);
    // while a player from another address plays at once.
    int fd = connect_from("127.0.0.2", env->fcast_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\nOrigin: http://player.example\r\n\r\n"));
    std::string got = read_until(fd, 20000, [](const std::string &s) { return s.find("FLV\x01") != std::string::npos; });
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 300);
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_NE(got.find("Access-Control-Allow-Origin: http://player.example"), std::string::npos);
    EXPECT_NE(got.find("FLV\x01"), std::string::npos);
    close(fd);
    for (int i : idle) close(i);
    // The idle ones are closed by the server 10 s after their accept.
    int late = connect_from("127.0.0.4", env->fcast_port);
    ASSERT_GE(late, 0);
    bool closed = false;
    read_until(late, 25000, nullptr, &closed);
    EXPECT_TRUE(closed);
    close(late);
}

TEST_F(FlowcastE2E, OriginOutsideTheListMayReadWithoutCredentialsOnly)
{
    auto up = upstream(false, 4000);
    std::string url = register_url("FCDEV08", "HTTP_FLV", up->port());
    std::string path = url.substr(url.find("/live/"));
    int fd = connect_from(nullptr, env->fcast_port);
    ASSERT_TRUE(send_all(fd, "GET " + path + " HTTP/1.1\r\nOrigin: http://other.example\r\n\r\n"));
    std::string got = read_until(fd, 20000, [](const std::string &s) { return s.find("\r\n\r\n") != std::string::npos; });
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_NE(got.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("Access-Control-Allow-Credentials"), std::string::npos) << got;
    EXPECT_EQ(got.find("http://other.example"), std::string::npos) << got;
    close(fd);
}


std::vector<uint8_t> tolm_header(uint16_t type)
{
    return {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type & 0xFF), 0, 0, 0, 0};
}

// Opens a websocket on `path` by hand; the 101 head and what followed it.
int open_ws(int port, const std::string &path, std::string *rest)
{
    int fd = connect_from(nullptr, port);
    if (fd < 0) return -1;
    send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                 "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    std::string got = read_until(fd, 20000, [](const std::string &s) { return s.find("\r\n\r\n") != std::string::npos; });
    if (got.rfind("HTTP/1.1 101", 0) != 0) {
        close(fd);
        return -1;
    }
    *rest = got.substr(got.find("\r\n\r\n") + 4);
    return fd;
}

TEST_F(FlowcastE2E, EndOfRecordingAndDeviceEventsReachThePlayers)
{
    struct Case {
        const char *device;
        uint16_t type;
        std::string ws_close;   // payload of the websocket close frame
        bool http_final_chunk;  // the HTTP response ends with its last chunk
    } cases[] = {
        {"FCDEV10", 0x0208, std::string("\x03\xE8vod over", 10), true},
        {"FCDEV11", 0x0302, std::string("\x03\xF3") + "event_type:770 event_value:770", false},
    };
    for (const Case &c : cases) {
        auto up = upstream(false);
        std::string url = register_url(c.device, "HTTP_FLV", up->port());
        ASSERT_FALSE(url.empty());
        std::string path = url.substr(url.find("/live/"));
        int http = connect_from(nullptr, env->fcast_port);
        ASSERT_TRUE(send_all(http, "GET " + path + " HTTP/1.1\r\n\r\n"));
        std::string body = read_until(http, 20000, [](const std::string &s) { return s.find("FLV\x01") != std::string::npos; });
        ASSERT_NE(body.find("FLV\x01"), std::string::npos) << c.device;
        std::string rest;
        int ws = open_ws(env->wss_port, path, &rest);
        ASSERT_GE(ws, 0);
        ASSERT_TRUE(up->wait_until([&] { return up->frames_sent() > 60; }, 20000));
        up->send_raw(tolm_header(c.type));
        bool ws_closed = false, http_closed = false;
        std::string ws_tail = rest + read_until(ws, 20000, nullptr, &ws_closed);
        std::string http_tail = body + read_until(http, 20000, [&](const std::string &s) {
                                           return c.http_final_chunk && s.size() >= 5 && s.compare(s.size() - 5, 5, "0\r\n\r\n") == 0;
                                       }, &http_closed);
        EXPECT_TRUE(ws_closed) << c.device;
        std::string close_frame = std::string("\x88", 1) + static_cast<char>(c.ws_close.size()) + c.ws_close;
        EXPECT_NE(ws_tail.rfind(close_frame), std::string::npos) << c.device;
        if (c.http_final_chunk) {
            // The end-of-sequence tag of H.264, then the last chunk.
            std::string eos = std::string("14\r\n\x09\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x17\x02\x00\x00\x00\x00\x00\x00\x10\r\n0\r\n\r\n", 31);
            ASSERT_GE(http_tail.size(), eos.size());
            EXPECT_EQ(http_tail.substr(http_tail.size() - eos.size()), eos) << c.device;
        } else {
            // The device side closes; the HTTP player is closed with it.
            EXPECT_TRUE(http_closed) << c.device;
        }
        close(ws);
        close(http);
    }
}

TEST_F(FlowcastE2E, DisconnectOrderEndsTheUsersPlayers)
{
    auto up = upstream(false);
    std::string url = register_url("FCDEV12", "HTTP_FLV", up->port());
    std::string path = url.substr(url.find("/live/"));
    int http = connect_from(nullptr, env->fcast_port);
    ASSERT_TRUE(send_all(http, "GET " + path + " HTTP/1.1\r\n\r\n"));
    std::string body = read_until(http, 20000, [](const std::string &s) { return s.find("FLV\x01") != std::string::npos; });
    ASSERT_NE(body.find("FLV\x01"), std::string::npos);
    std::string bfile = env->dir.file("disconnect.json");
    ASSERT_TRUE(write_file(bfile, "{\"channels\":[{\"device_id\":\"FCDEV12\",\"channel_id\":1,\"user_id\":\"user-FCDEV12\"}]}"));
    std::string out = env->dir.file("disconnect.answer");
    ASSERT_EQ(run_command("curl -s -m 10 -X POST -H " + shell_quote("Authorization: " + bearer()) + " --data-binary @" + bfile +
                          " -o " + out + " http://127.0.0.1:" + std::to_string(env->http_port) + "/v1/paas/flv/disconnect"),
              0);
    EXPECT_NE(read_file(out).find("\"code\":1000"), std::string::npos) << read_file(out);
    bool closed = false;
    read_until(http, 20000, nullptr, &closed);
    EXPECT_TRUE(closed);
    close(http);
    // The user is barred for a while: a new request is refused.
    int again = connect_from(nullptr, env->fcast_port);
    ASSERT_TRUE(send_all(again, "GET " + path + " HTTP/1.1\r\n\r\n"));
    std::string answer = read_until(again, 20000, nullptr, &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("user is disconnected for a while\n"), std::string::npos) << answer.substr(0, 300);
    close(again);
}

TEST_F(FlowcastE2E, HttpsFlvAndWssWithATestCertificate)
{
    // A second flowcast with the players' certificate: HTTPS-FLV on its own
    // listener, websocket-FLV over TLS.
    std::string key = env->dir.file("player.key"), cert = env->dir.file("player.crt");
    ASSERT_TRUE(make_test_certificate(key, cert));
    int http_port = free_tcp_port(), tls_port = free_tcp_port(), wss_port = free_tcp_port();
    std::string y = read_file(env->dir.file("flowcast.yaml"));
    // Same secrets and stores, other ports.
    auto replace_all = [&y](const std::string &from, const std::string &to) {
        for (size_t p = y.find(from); p != std::string::npos; p = y.find(from, p + to.size())) y.replace(p, from.size(), to);
    };
    replace_all("listen: " + std::to_string(env->http_port), "listen: " + std::to_string(http_port));
    replace_all("listen: " + std::to_string(env->wss_port), "listen: " + std::to_string(wss_port));
    replace_all("  fcast:\n    listen: " + std::to_string(env->fcast_port) +
                    "\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listening_ip: \"127.0.0.1\"\n",
                fcasts_module_yaml(cert, key, env->agent.encrypt_field(kPlayerKeyPass), tls_port));
    std::string yaml = env->dir.file("flowcast-tls.yaml");
    ASSERT_TRUE(write_file(yaml, y));
    ChildOptions co;
    co.output = ChildOptions::Output::File;
    co.output_file = env->dir.file("flowcast-tls.out");
    co.cwd = env->dir.path();
    ChildProcess tls_proc(std::vector<std::string>{FLOWCAST_BINARY, "-c", yaml}, co);
    bool up_ok = false;
    for (int i = 0; i < 2400 && !up_ok; ++i) {
        up_ok = read_file(co.output_file).find("flowcast listening") != std::string::npos;
        if (!up_ok) usleep(50000);
    }
    ASSERT_TRUE(up_ok) << read_file(co.output_file);
    EXPECT_NE(read_file(co.output_file).find("Enable HTTPS"), std::string::npos);

    auto up = upstream(false);
    std::string token;
    EXPECT_EQ(StreamToken::GenerateToken(token, kStreamSecret, 600), 0);
    std::string body = "{\"device_id\":\"FCDEV13\",\"channel_id\":1,\"stream_type\":1,\"access_mode\":\"PublicCloud\","
                       "\"protocol_type\":\"HTTPS_FLV\",\"inner_addr\":\"127.0.0.1:" + std::to_string(up->port()) +
                       "\",\"user_id\":\"user-2\",\"tenant_id\":\"tenant-1\",\"url_token\":\"" + token +
                       "\",\"url_expire_seconds\":600,\"url_once\":false,\"need_create_url\":true}";
    std::string bfile = env->dir.file("body-tls.json"), out = env->dir.file("answer-tls.json");
    ASSERT_TRUE(write_file(bfile, body));
    ASSERT_EQ(run_command("curl -s -m 10 -X POST -H " + shell_quote("Authorization: " + bearer()) + " --data-binary @" + bfile +
                          " -o " + out + " http://127.0.0.1:" + std::to_string(http_port) + "/v1/paas/media/device/get_live_url"),
              0);
    std::string url = "https://127.0.0.1:" + std::to_string(tls_port) + "/live/FCDEV13.flv?token=" + token;
    EXPECT_NE(read_file(out).find(url), std::string::npos) << read_file(out);
    std::string probe = env->dir.file("probe-tls.json");
    ASSERT_EQ(run_command("timeout 60 ffprobe -v error -show_streams -of json " + shell_quote(url) + " > " + probe + " 2>" + probe + ".err"), 0)
        << read_file(probe + ".err") << read_file(co.output_file);
    EXPECT_NE(read_file(probe).find("\"codec_name\": \"h264\""), std::string::npos);

    std::string script = env->dir.file("wss.py");
    ASSERT_TRUE(write_file(script,
                           "import asyncio, ssl, sys, websockets\n"
                           "async def main(url):\n"
                           "    ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE\n"
                           "    async with websockets.connect(url, ssl=ctx, max_size=None) as ws:\n"
                           "        first = await asyncio.wait_for(ws.recv(), 20)\n"
                           "        assert first[:3] == b'FLV', first[:16]\n"
                           "asyncio.run(main(sys.argv[1]))\n"));
    std::string wss = "wss://127.0.0.1:" + std::to_string(wss_port) + "/live/FCDEV13.flv?token=" + token;
    EXPECT_EQ(run_command(std::string("timeout 60 ") + kPython + " " + script + " " + shell_quote(wss) + " > " + script + ".err 2>&1"), 0)
        << read_file(script + ".err");
    EXPECT_EQ(read_file(co.output_file).find(token), std::string::npos);
    tls_proc.stop(5000);
}

TEST_F(FlowcastE2E, RecordingByTimeComesThroughThePlaybackService)
{
    // The recording: a transport that takes the playback service's token.
    auto up = upstream(false, 6000);
    // The playback service's own pull token (signed under the stream key,
    // as the test transport checks).
    std::string grants = "{\"device_id\":\"FCDEV14\",\"expire_time\":" + std::to_string(time(nullptr) + 600) + "}";
    char *jwt = generate_jwt_token(0, grants.c_str(), kStreamSecret, static_cast<int>(strlen(kStreamSecret)));
    ASSERT_NE(jwt, nullptr);
    std::string vod_token = jwt;
    jwt_token_free(jwt);
    FakeVodserve vodserve(env->vodserve_port,
                          "tolm://127.0.0.1:" + std::to_string(up->port()) + "/vod/FCDEV14?token=" + vod_token);
    ASSERT_TRUE(vodserve.ok());
    std::string token;
    ASSERT_EQ(StreamToken::GenerateToken(token, kStreamSecret, 600), 0);
    tokens.push_back(token);
    tokens.push_back(vod_token);
    std::string body = "{\"device_id\":\"FCDEV14\",\"channel_id\":1,\"stream_type\":1,\"access_mode\":\"VODSERVE\","
                       "\"protocol_type\":\"HTTP_FLV\",\"user_id\":\"user-3\",\"tenant_id\":\"tenant-1\","
                       "\"vod_type\":\"time\",\"record_type\":\"cloud\",\"start_time\":\"20261219100000\",\"end_time\":\"20261219101000\","
                       "\"link_key\":\"lk-14\",\"url_token\":\"" + token +
                       "\",\"url_expire_seconds\":600,\"url_once\":false,\"need_create_url\":true}";
    std::string bfile = env->dir.file("body-vod.json"), out = env->dir.file("answer-vod.json");
    ASSERT_TRUE(write_file(bfile, body));
    ASSERT_EQ(run_command("curl -s -m 10 -X POST -H " + shell_quote("Authorization: " + bearer()) + " --data-binary @" + bfile +
                          " -o " + out + " http://127.0.0.1:" + std::to_string(env->http_port) + "/v1/paas/fcast/device/get_vod_url"),
              0);
    std::string url = "http://127.0.0.1:" + std::to_string(env->fcast_port) + "/vod/FCDEV14.flv?token=" + token;
    ASSERT_NE(read_file(out).find(url), std::string::npos) << read_file(out);
    int http = connect_from(nullptr, env->fcast_port);
    ASSERT_TRUE(send_all(http, "GET /vod/FCDEV14.flv?token=" + token + " HTTP/1.1\r\n\r\n"));
    std::string got = read_until(http, 20000, [](const std::string &s) { return s.find("FLV\x01") != std::string::npos; });
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got.substr(0, 200) << env->output().substr(env->output().size() > 4000 ? env->output().size() - 4000 : 0);
    EXPECT_NE(got.find("FLV\x01"), std::string::npos);
    // The lookup asked by time, under a bearer token, for a Tolm URL.
    std::string req = vodserve.request();
    EXPECT_EQ(req.rfind("POST /v1/paas/vodserve/vod/get_url_by_time HTTP/1.1", 0), 0u) << req;
    EXPECT_NE(req.find("Authorization: Bearer "), std::string::npos);
    EXPECT_NE(req.find("\"protocol\": \"tolm\""), std::string::npos) << req;
    // The transport was asked for the recording with the service's token.
    ASSERT_TRUE(up->wait_until([&] { return !up->handshakes().empty(); }, 10000));
    EXPECT_EQ(up->handshakes()[0].token, vod_token);
    EXPECT_EQ(up->handshakes()[0].mode, "vod");
    close(http);
}

TEST_F(FlowcastE2E, OptionsThenASplitGetOnOneConnection)
{
    auto up = upstream(false);
    std::string url = register_url("FCDEV15", "HTTP_FLV", up->port());
    ASSERT_FALSE(url.empty());
    std::string path = url.substr(url.find("/live/"));
    int fd = connect_from(nullptr, env->fcast_port);
    ASSERT_GE(fd, 0);
    // The preflight and the start of the GET arrive in one write, so the
    // server holds the GET's first piece once the preflight is answered;
    // the rest of the GET comes in a read of its own.
    const std::string get = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(send_all(fd, "OPTIONS " + path + " HTTP/1.1\r\nOrigin: http://player.example\r\n\r\n" + get.substr(0, 20)));
    std::string opt = read_until(fd, 30000, [](const std::string &s) { return s.find("\r\n\r\n") != std::string::npos; });
    EXPECT_EQ(opt.rfind("HTTP/1.1 200 OK", 0), 0u) << opt;
    EXPECT_NE(opt.find("Access-Control-Allow-Methods: GET, POST, OPTIONS"), std::string::npos) << opt;
    EXPECT_NE(opt.find("Content-Length: 0"), std::string::npos);
    // Nothing answers the half GET.
    EXPECT_EQ(opt.size(), opt.find("\r\n\r\n") + 4) << opt;
    ASSERT_TRUE(send_all(fd, get.substr(20)));
    std::string got = read_until(fd, 30000, [](const std::string &s) { return s.find("FLV\x01") != std::string::npos; });
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got.substr(0, 200);
    EXPECT_NE(got.find("Content-Type: video/x-flv"), std::string::npos);
    EXPECT_NE(got.find("FLV\x01"), std::string::npos);
    close(fd);
}

TEST_F(FlowcastE2E, HevcStreamCarriesTheSystemsCodecId)
{
    // Standard players read no H.265 FLV; the tags are checked by their bytes.
    auto up = upstream(false, 20000, true);
    std::string url = register_url("FCDEV16", "HTTP_FLV", up->port());
    ASSERT_FALSE(url.empty());
    HttpFlvReader reader(env->fcast_port, url.substr(url.find("/live/")));
    // The script tag, the sequence header and the first picture.
    auto video_tags = [](const std::vector<FlvTag> &tags) {
        std::vector<std::string> v;
        for (const FlvTag &t : tags)
            if (t.type == 9) v.emplace_back(t.body.begin(), t.body.end());
        return v;
    };
    ASSERT_TRUE(reader.read_until([&](const std::string &flv) { return video_tags(read_flv(flv)).size() >= 2; }, 60000))
        << reader.error();
    const std::vector<FlvTag> tags = read_flv(reader.flv());
    ASSERT_FALSE(tags.empty());
    // The onMetaData comes first and names codec 12 (the AMF0 number 12.0).
    EXPECT_EQ(tags[0].type, 18);
    const std::string meta(tags[0].body.begin(), tags[0].body.end());
    EXPECT_NE(meta.find(std::string("\x0cvideocodecid\x00\x40\x28\x00\x00\x00\x00\x00\x00", 22)), std::string::npos);
    const std::vector<std::string> video = video_tags(tags);
    // A key-frame sequence header (hvcC, version 1) with codec 12, then a
    // key frame of codec 12.
    EXPECT_EQ(video[0].substr(0, 6), std::string("\x1C\x00\x00\x00\x00\x01", 6));
    EXPECT_EQ(video[1].substr(0, 2), std::string("\x1C\x01", 2));
}

}  // namespace
