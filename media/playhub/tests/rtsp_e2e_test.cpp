// RTSP playout end to end: an in-process playhub pulls a live stream (real
// H.264 and AAC made with ffmpeg) from a test Tolm transport and serves it to
// real players (ffprobe, ffmpeg, gst-launch) and to hand-written requests on
// a socket: SDP (also when the first key frame names no audio codec),
// interleaved RTP and RTCP, UDP refused with 461, PAUSE,
// TEARDOWN (which stops the media), BYE when the device side goes, the data
// time-out, refused plays (401 or 403), short tokens whose description comes
// after the player's first request, and a player that asks without reading.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/tolm_config.h"
#include "net/tolm_server.h"
#include "platform/jwt_helper.h"
#include "platform/stream_token.h"
#include "playhub_server.h"
#include "playhub_test_config.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/log_lines.h"
#include "tests/support/redis_server.h"
#include "tests/support/rtsp_play_client.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_client.h"
#include "tests/support/tolm_test_server.h"

using namespace qorv::test;

namespace {

const char kStreamSecret[] = "rtsp-e2e-stream-secret";
const char kDevice[] = "DEVRTSP";


class RtspE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(agent.start(), 0);
        LocalPlayhubOptions o;
        o.agent_socket = agent.socket_path();
        o.stream_field = agent.encrypt_field(kStreamSecret);
        o.stream_old_field = agent.encrypt_field("rtsp-e2e-old-secret");
        ASSERT_TRUE(playhub_test::load_local_config(dir, o, config));
    }

    // `audio_named_late`: the first key frame names no audio codec, the
    // audio frames after it do.
    void start_stream(int frame_interval_ms = 10, int duration_ms = 20000, bool audio_named_late = false)
    {
        H264Params vp;
        vp.duration_ms = duration_ms;
        AacParams ap;
        ap.duration_ms = duration_ms;
        const std::vector<MediaFrame> &v = h264_frames(vp);
        const std::vector<MediaFrame> &a = aac_frames(ap);
        ASSERT_FALSE(v.empty());
        ASSERT_FALSE(a.empty());
        TolmTestServerOptions opt;
        opt.frames = interleave(v, a);
        opt.frame_interval_ms = frame_interval_ms;
        opt.audio_named_from_first_audio = audio_named_late;
        opt.check_token = [](const TolmTestHandshake &h) {
            return verify_token_by_passwd(0, kStreamSecret, h.token.c_str(), static_cast<int>(h.token.size()));
        };
        transport = std::make_unique<TolmTestServer>(opt);
        ASSERT_EQ(transport->start(), 0);
        server = std::make_unique<PlayhubServer>(config);
        ASSERT_EQ(server->initialize(), 0);
        ASSERT_EQ(server->listen_rtsp_stream("127.0.0.1", 0), 0);
        port = server->get_listener_port(TOLM_LISTENER_RTSP);
        ASSERT_GT(port, 0);
        loop = std::thread([this]() { server->run(); });
    }

    void TearDown() override { stop_stream(); }

    void stop_stream()
    {
        if (server) server->set_stop();
        if (loop.joinable()) loop.join();
        server.reset();
        transport.reset();
    }

    std::string token(const std::string &play_mode = "live", const std::string &device = kDevice,
                      const std::string &secret = kStreamSecret, long long lifetime_s = 300)
    {
        std::string grants = "{\"device_id\":\"" + device +
                             "\",\"channel_id\":1,\"stream_type\":1,\"play_mode\":\"" + play_mode +
                             "\",\"access_mode\":\"PublicCloud\",\"inner_addr\":\"127.0.0.1:" +
                             std::to_string(transport->port()) +
                             "\",\"user_id\":\"user-1\",\"tenant_id\":\"tenant-1\",\"link_key\":\"lk-1\","
                             "\"expire_time\":" +
                             std::to_string((long long)time(nullptr) + lifetime_s) + "}";
        char *t = generate_jwt_token(0, grants.c_str(), secret.c_str(), static_cast<int>(secret.size()));
        std::string out = t ? t : "";
        jwt_token_free(t);
        return out;
    }

    std::string url(const std::string &tok, const std::string &mode = "live")
    {
        return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + mode + "/" + kDevice + "?token=" + tok;
    }

    // ffprobe's tracks of the URL over interleaved TCP, as JSON; its exit
    // status, with its error output in *error.
    int probe_over_tcp(const std::string &u, std::string *json, std::string *error)
    {
        const std::string out = dir.file("probe.json"), err = dir.file("probe.err");
        const int rc = run_command("ffprobe -v error -rtsp_transport tcp -show_streams -of json \"" + u + "\" > " +
                                   out + " 2>" + err);
        *json = read_file(out);
        *error = read_file(err);
        return rc;
    }

    KeldAgentProcess agent;
    TempDir dir{"qorv-rtsp-e2e"};
    TolmConfig config;
    std::unique_ptr<TolmTestServer> transport;
    std::unique_ptr<PlayhubServer> server;
    std::thread loop;
    uint16_t port = 0;
};

int rtp_pt(const RtspInterleavedPacket &p) { return p.data.size() >= 2 ? (p.data[1] & 0x7F) : -1; }
int rtcp_pt(const RtspInterleavedPacket &p) { return p.data.size() >= 2 ? p.data[1] : -1; }

// Plays the whole hand-written session up to PLAY; returns the SDP.
std::string describe_setup_play(RtspTestConnection &c, const std::string &u, RtspReply *play_answer)
{
    RtspReply o = c.request("OPTIONS", u);
    EXPECT_EQ(o.code, 200) << o.raw;
    EXPECT_EQ(o.headers["public"], "DESCRIBE,SETUP,TEARDOWN,PLAY,PAUSE,GET_PARAMETER,SET_PARAMETER");
    RtspReply d = c.request("DESCRIBE", u, "Accept: application/sdp\r\n");
    EXPECT_EQ(d.code, 200) << d.raw;
    EXPECT_EQ(d.headers["content-type"], "application/sdp");
    EXPECT_EQ(d.headers.count("session"), 0u);
    RtspReply s0 = c.request("SETUP", u + "/track0", "Transport: RTP/AVP/TCP;unicast\r\n");
    EXPECT_EQ(s0.code, 200) << s0.raw;
    EXPECT_EQ(s0.headers["transport"], "RTP/AVP/TCP;interleaved=0-1");
    EXPECT_FALSE(c.session().empty());
    RtspReply s1 = c.request("SETUP", u + "/track1", "Transport: RTP/AVP/TCP;unicast\r\n");
    EXPECT_EQ(s1.code, 200) << s1.raw;
    EXPECT_EQ(s1.headers["transport"], "RTP/AVP/TCP;interleaved=2-3");
    *play_answer = c.request("PLAY", u, "Range: npt=0.000-\r\n");
    return d.body;
}

}  // namespace

TEST_F(RtspE2E, FfprobeAndFfmpegPlayOverTcp)
{
    start_stream();
    std::string u = url(token());
    std::string json, error;
    int rc = probe_over_tcp(u, &json, &error);
    ASSERT_EQ(rc, 0) << error;
    EXPECT_NE(json.find("\"codec_name\": \"h264\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"width\": 320"), std::string::npos) << json;
    EXPECT_NE(json.find("\"height\": 240"), std::string::npos) << json;
    EXPECT_NE(json.find("\"codec_name\": \"aac\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"sample_rate\": \"16000\""), std::string::npos) << json;

    // A second player of the same stream decodes 3 s of video.
    std::string log = dir.file("ffmpeg.log");
    rc = run_command("ffmpeg -nostdin -v error -rtsp_transport tcp -i \"" + u +
                     "\" -t 3 -map 0:v -f framemd5 - > " + dir.file("frames.txt") + " 2>" + log);
    EXPECT_EQ(rc, 0) << read_file(log);
    std::string frames = read_file(dir.file("frames.txt"));
    size_t count = 0;
    for (size_t p = frames.find("\n0,"); p != std::string::npos; p = frames.find("\n0,", p + 1)) ++count;
    EXPECT_GE(count, 50u) << frames.substr(0, 400);
    EXPECT_NE(frames.find("#dimensions 0: 320x240"), std::string::npos) << frames.substr(0, 400);
}

// A gateway that learns the camera's audio codec from its first audio frame:
// the stream's first player, whose description waits for that frame, plays
// the audio too.
TEST_F(RtspE2E, FirstPlayerGetsTheAudioTheFirstKeyFrameDoesNotName)
{
    start_stream(10, 20000, true);
    std::string u = url(token());
    std::string json, error;
    int rc = probe_over_tcp(u, &json, &error);
    ASSERT_EQ(rc, 0) << error;
    EXPECT_NE(json.find("\"codec_name\": \"h264\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"codec_name\": \"aac\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"sample_rate\": \"16000\""), std::string::npos) << json;
}

TEST_F(RtspE2E, PlayersAtOnceEachDecodeTheStream)
{
    // The players of one stream share its RTP packing; each must still get
    // a stream of its own that decodes.
    start_stream();
    std::string u = url(token());
    std::string cmd = "(";
    for (int k = 0; k < 3; ++k) {
        std::string n = std::to_string(k);
        cmd += "(ffmpeg -nostdin -v error -rtsp_transport tcp -i \"" + u + "\" -t 3 -f framemd5 - > " +
               dir.file("frames" + n + ".txt") + " 2>" + dir.file("ffmpeg" + n + ".log") + "; echo $? > " +
               dir.file("rc" + n) + ") & ";
    }
    cmd += "wait)";
    ASSERT_EQ(run_command(cmd), 0);
    for (int k = 0; k < 3; ++k) {
        std::string n = std::to_string(k);
        EXPECT_EQ(atoi(read_file(dir.file("rc" + n)).c_str()), 0) << read_file(dir.file("ffmpeg" + n + ".log"));
        std::string frames = read_file(dir.file("frames" + n + ".txt"));
        size_t video = 0, audio = 0;
        for (size_t p = frames.find("\n0,"); p != std::string::npos; p = frames.find("\n0,", p + 1)) ++video;
        for (size_t p = frames.find("\n1,"); p != std::string::npos; p = frames.find("\n1,", p + 1)) ++audio;
        EXPECT_GE(video, 50u) << k;
        EXPECT_GE(audio, 40u) << k;  // 16 kHz AAC: 15.6 frames a second
        EXPECT_EQ(read_file(dir.file("ffmpeg" + n + ".log")), "") << k;
    }
}

TEST_F(RtspE2E, UdpTransportIsRefusedWith461)
{
    start_stream();
    std::string u = url(token());
    int rc = run_command("ffprobe -v error -rtsp_transport udp -show_streams -of json \"" + u + "\" > /dev/null 2>" +
                         dir.file("udp.err"));
    EXPECT_NE(rc, 0);

    RtspTestConnection c(port);
    ASSERT_TRUE(c.ok());
    RtspReply d = c.request("DESCRIBE", u);
    ASSERT_EQ(d.code, 200) << d.raw;
    struct Case {
        const char *transport;
        int code;
        const char *answer;
    } cases[] = {
        {"RTP/AVP;unicast;client_port=5000-5001", 461, ""},
        {"RTP/AVP/UDP;unicast;client_port=5000-5001", 461, ""},
        {"RTP/AVP/TCP;unicast;interleaved=4-5", 200, "RTP/AVP/TCP;interleaved=4-5"},
        // A client list: the first usable kind decides.
        {"RTP/AVP;unicast;client_port=6000-6001,RTP/AVP/TCP;interleaved=0-1", 461, ""},
    };
    for (const Case &k : cases) {
        RtspReply s = c.request("SETUP", u + "/track0", std::string("Transport: ") + k.transport + "\r\n");
        EXPECT_EQ(s.code, k.code) << k.transport << "\n" << s.raw;
        ASSERT_EQ(s.headers.count("transport"), 1u) << s.raw;
        EXPECT_EQ(s.headers["transport"], k.answer) << k.transport;
    }
    RtspReply none = c.request("SETUP", u + "/track0");
    EXPECT_EQ(none.code, 461) << none.raw;
}

TEST_F(RtspE2E, HandWrittenSessionGetsRtpRtcpPauseAndTeardown)
{
    start_stream(8);
    std::string u = url(token());
    RtspTestConnection c(port);
    ASSERT_TRUE(c.ok());
    RtspReply play;
    std::string sdp = describe_setup_play(c, u, &play);
    EXPECT_NE(sdp.find("m=video 0 RTP/AVP 97\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=rtpmap:97 H264/90000\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("packetization-mode=1;sprop-parameter-sets="), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=control:track0\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("m=audio 0 RTP/AVP 100\na=rtpmap:100 mpeg4-generic/16000/1\na=control:track1\n"),
              std::string::npos)
        << sdp;
    // 16000 Hz (index 8), mono: 0x14 0x08.
    EXPECT_NE(sdp.find("config=1408;"), std::string::npos) << sdp;
    EXPECT_EQ(sdp.find("token="), std::string::npos) << "the token must not come back in the SDP";
    ASSERT_EQ(play.code, 200) << play.raw;
    EXPECT_EQ(play.headers["range"], "npt=0.000-");
    EXPECT_NE(play.headers["rtp-info"].find("/track0;seq="), std::string::npos) << play.raw;
    EXPECT_NE(play.headers["rtp-info"].find("/track1;seq="), std::string::npos) << play.raw;
    // The session id is 16 hexadecimal digits, not an address.
    ASSERT_EQ(c.session().size(), 16u);
    EXPECT_EQ(c.session().find("0x"), std::string::npos);

    // RTP on both tracks and sender reports on the RTCP channels.
    c.collect(6000, 400);
    size_t video = 0, audio = 0, sr = 0;
    for (const RtspInterleavedPacket &p : c.packets) {
        if (p.channel == 0 && rtp_pt(p) == 97) ++video;
        if (p.channel == 2 && rtp_pt(p) == 100) ++audio;
        if ((p.channel == 1 || p.channel == 3) && rtcp_pt(p) == 200) ++sr;
    }
    EXPECT_GT(video, 50u);
    EXPECT_GT(audio, 20u);
    EXPECT_GE(sr, 1u);

    // GET_PARAMETER echoes the content headers; PAUSE on a live stream
    // answers 200 and the packets keep coming.
    RtspReply gp = c.request("GET_PARAMETER", u, "Content-Type: text/parameters\r\n");
    EXPECT_EQ(gp.code, 200) << gp.raw;
    EXPECT_EQ(gp.headers["content-type"], "text/parameters");
    RtspReply pause = c.request("PAUSE", u);
    EXPECT_EQ(pause.code, 200) << pause.raw;
    size_t before = c.packets.size();
    c.collect(1500, before + 20);
    EXPECT_GE(c.packets.size(), before + 20);

    // PLAY again, then TEARDOWN; a second TEARDOWN finds the session ended.
    RtspReply again = c.request("PLAY", u);
    EXPECT_EQ(again.code, 200) << again.raw;
    c.collect(500, c.packets.size() + 10);
    RtspReply td = c.request("TEARDOWN", u);
    EXPECT_EQ(td.code, 200) << td.raw;
    // TEARDOWN ends the media: nothing follows its answer.
    c.packets.clear();
    c.collect(1500);
    EXPECT_TRUE(c.packets.empty()) << c.packets.size() << " packets after TEARDOWN";
    RtspReply td2 = c.request("TEARDOWN", u);
    EXPECT_EQ(td2.code, 501) << td2.raw;
    // An unknown method fails too, and the connection stays usable.
    RtspReply unknown = c.request("FROBNICATE", u);
    EXPECT_EQ(unknown.code, 501) << unknown.raw;
    RtspReply opt = c.request("OPTIONS", u);
    EXPECT_EQ(opt.code, 200) << opt.raw;
}

TEST_F(RtspE2E, RefusedPlaysAreAnswered401Or403)
{
    start_stream();
    struct Case {
        std::string name;
        std::string uri;
        int code;
        const char *why;  // the body: the refusal in the words the HTTP players get
    } cases[] = {
        // The token does not authenticate the player.
        {"no token", "rtsp://127.0.0.1:" + std::to_string(port) + "/live/" + kDevice, 401, "missing token"},
        {"bad token", url("not-a-token"), 401, "invalid or expired token"},
        {"other secret", url(token("live", kDevice, "not-the-secret")), 401, "invalid or expired token"},
        {"other device", url(token("live", "DEVOTHER")), 401, "invalid or expired token"},
        {"expired", url(token("live", kDevice, kStreamSecret, -10)), 401, "invalid or expired token"},
        // It does, but not for this play.
        {"vod token on a live url", url(token("vod")), 403, "token does not allow this play mode"},
    };
    for (const Case &k : cases) {
        for (const char *method : {"OPTIONS", "DESCRIBE"}) {
            RtspTestConnection c(port);
            ASSERT_TRUE(c.ok());
            RtspReply a = c.request(method, k.uri);
            EXPECT_EQ(a.code, k.code) << k.name << " " << method << "\n" << a.raw;
            EXPECT_EQ(a.headers["content-type"], "text/plain") << k.name << "\n" << a.raw;
            EXPECT_EQ(a.body, std::string(k.why) + "\n") << k.name << " " << method << "\n" << a.raw;
            // Every 401 names its scheme (RFC 7235): the play token.
            if (k.code == 401)
                EXPECT_EQ(a.headers["www-authenticate"], "Bearer realm=\"play token\"") << k.name << "\n" << a.raw;
            else
                EXPECT_EQ(a.headers.count("www-authenticate"), 0u) << k.name << "\n" << a.raw;
        }
    }
    EXPECT_EQ(transport->connection_count(), 0);
    // A request without CSeq is answered 400.
    RtspTestConnection c(port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send_text("OPTIONS " + url(token()) + " RTSP/1.0\r\n\r\n"));
    RtspReply a = c.read_answer(5000);
    EXPECT_EQ(a.code, 400) << a.raw;
    // Garbage before identification closes the connection.
    RtspTestConnection g(port);
    ASSERT_TRUE(g.ok());
    ASSERT_TRUE(g.send_text("\x01\x02 not rtsp at all\r\n\r\n"));
    EXPECT_TRUE(g.wait_closed(5000));
}

// Refused plays, as many as a stranger likes to try: 2,000 players asking
// with a token of another play mode leave a line per interval of each
// statement on the way, the later one with the count of those left out.
TEST_F(RtspE2E, RefusedPlaysFloodingThePortLeaveBoundedLines)
{
    start_stream();
    qorv::test::LogCapture capture;
    capture.set_log_level(TOLM_LOG_LEVEL_INFO);  // what a server writes by default
    const std::string refused = url(token("vod"));
    auto player = [&] {
        RtspTestConnection c(port);
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(c.request("DESCRIBE", refused).code, 403);
    };
    constexpr uint64_t kFlood = 2000;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < kFlood; ++i) player();
    const char *line = "differs from the token's";
    const size_t mark = qorv::test::lines_with(capture.text(), line).size();
    // One more at a time until the statement has written a line with the
    // count after the flood (the limit's interval after its previous line).
    for (int i = 0; i < 300 && !qorv::test::any_left_out(qorv::test::lines_with(capture.text(), line), mark); ++i) {
        player();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const size_t bound = qorv::test::limited_lines_bound(std::chrono::steady_clock::now() - start);
    const std::string text = capture.text();
    const std::vector<std::string> lines = qorv::test::lines_with(text, line);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(qorv::test::any_left_out(lines, mark)) << lines.back();
    EXPECT_LE(lines.size(), bound) << lines.back();
    // Every refusal of the flood is in a line or its count (earlier cases of
    // this program may have left some out too).
    EXPECT_GE(qorv::test::occurrences(lines), kFlood) << lines.back();
    // No other line on the way is written player by player either.
    const auto top = qorv::test::most_repeated(text);
    EXPECT_LE(top.first, 10 * bound) << top.second;
}

TEST_F(RtspE2E, PlayerAskingWithoutReadingIsClosedAndOthersAreServed)
{
    start_stream(8);
    std::string u = url(token());
    RtspTestConnection attacker(port);
    ASSERT_TRUE(attacker.ok());
    RtspReply play;
    describe_setup_play(attacker, u, &play);
    ASSERT_EQ(play.code, 200);
    // From here on it asks and never reads.
    std::string burst;
    for (int k = 0; k < 50; ++k)
        burst += "GET_PARAMETER " + u + " RTSP/1.0\r\nCSeq: " + std::to_string(100 + k) + "\r\nSession: " +
                 attacker.session() + "\r\n\r\n";
    bool closed = false;
    bool other_served = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = send(attacker.fd(), burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) closed = true;
        if (!other_served) {
            // Another viewer of the same stream meanwhile.
            RtspTestConnection other(port);
            ASSERT_TRUE(other.ok());
            RtspReply d = other.request("DESCRIBE", u, "", 5000);
            EXPECT_EQ(d.code, 200) << d.raw;
            other_served = d.code == 200;
            continue;
        }
        pollfd p{attacker.fd(), POLLOUT, 0};
        if (poll(&p, 1, 50) > 0 && (p.revents & (POLLERR | POLLHUP))) closed = true;
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(other_served);
    // And one that comes after it.
    RtspTestConnection late(port);
    ASSERT_TRUE(late.ok());
    RtspReply d = late.request("DESCRIBE", u, "", 5000);
    EXPECT_EQ(d.code, 200) << d.raw;
}

// A playing player whose stream ends is closed: when the device side goes
// (with a BYE on each RTCP channel first, in a compound packet after the
// track's sender report, as players read it), and when no frame came for
// 15 s (the data rule, not the 30 s ones).  Each row on a stream of its own.
TEST_F(RtspE2E, APlayerWhoseStreamEndsIsClosed)
{
    struct Row {
        const char *name;
        int collect_ms;
        size_t collect_packets;
        bool must_have_played;  // packets came before the stream's end
        std::function<void(TolmTestServer &)> end;
        int close_within_ms;
        int closed_after_ms;   // the close's window after the end (0, 0: not timed)
        int closed_before_ms;
        int byes;              // BYEs counted before the close (-1: not counted)
    };
    const std::vector<Row> rows = {
        {"device side gone", 1000, 30, true, [](TolmTestServer &t) { t.close_client(); }, 8000, 0, 0, 2},
        {"no frames for 15 s", 500, 10, false, [](TolmTestServer &t) { t.pause_frames(true); }, 25000, 14000, 24000, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        start_stream(8, 20000);
        std::string u = url(token());
        RtspTestConnection c(port);
        ASSERT_TRUE(c.ok());
        RtspReply play;
        describe_setup_play(c, u, &play);
        ASSERT_EQ(play.code, 200);
        c.collect(row.collect_ms, row.collect_packets);
        if (row.must_have_played) {
            ASSERT_GT(c.packets.size(), 0u);
        }
        row.end(*transport);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.wait_closed(row.close_within_ms));
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        if (row.closed_before_ms > 0) {
            EXPECT_GE(waited.count(), row.closed_after_ms);
            EXPECT_LT(waited.count(), row.closed_before_ms);
        }
        if (row.byes >= 0) {
            int byes = 0;
            for (const RtspInterleavedPacket &p : c.packets) {
                if (p.channel != 1 && p.channel != 3) continue;
                // A compound packet: a sender report first, a BYE (packet
                // type 203, 8 bytes) last, the lengths adding up.
                std::vector<int> types;
                size_t at = 0;
                while (at + 4 <= p.data.size()) {
                    types.push_back(p.data[at + 1]);
                    at += 4 * (((size_t)p.data[at + 2] << 8 | p.data[at + 3]) + 1);
                }
                if (at != p.data.size() || types.empty() || types.back() != 203) continue;
                EXPECT_EQ(types.front(), 200) << "a BYE alone, or not after a sender report";
                EXPECT_GE(p.data.size(), 12u);
                ++byes;
            }
            EXPECT_EQ(byes, row.byes);
        }
        stop_stream();
    }
}

TEST_F(RtspE2E, GstreamerRtspsrcPlays)
{
    if (run_command("gst-inspect-1.0 rtspsrc > /dev/null 2>&1") != 0 ||
        run_command("gst-inspect-1.0 avdec_h264 > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "gstreamer rtspsrc or avdec_h264 not installed";
    start_stream();
    std::string u = url(token());
    std::string log = dir.file("gst.log");
    int rc = run_command("timeout 30 gst-launch-1.0 -q rtspsrc location=\"" + u +
                         "\" protocols=tcp ! rtph264depay ! h264parse ! avdec_h264 ! fakesink num-buffers=50 > " + log +
                         " 2>&1");
    EXPECT_EQ(rc, 0) << read_file(log);
}

// ---- short tokens whose description arrives through the control API ----

namespace {

const char kInterfaceSecret[] = "rtsp-e2e-interface-secret";

// One playhub (RTSP and HTTP listeners, short tokens in memory and Redis)
// with its device side for every test of the program.
class RtspShortTokenE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s = new Shared();
        ASSERT_EQ(s->agent.start(), 0);
        ASSERT_EQ(s->redis.start(), 0);
        LocalPlayhubOptions o;
        o.agent_socket = s->agent.socket_path();
        o.stream_field = s->agent.encrypt_field(kStreamSecret);
        o.iface_field = s->agent.encrypt_field(kInterfaceSecret);
        o.short_tokens = true;
        o.sections =
            "redis_address:\n  ip: 127.0.0.1\n  port: " + std::to_string(s->redis.port()) + "\n  passwd: \"\"\n";
        ASSERT_TRUE(playhub_test::load_local_config(s->dir, o, s->config));
        H264Params vp;
        vp.duration_ms = 60000;
        TolmTestServerOptions opt;
        opt.frames = h264_frames(vp);
        opt.frame_interval_ms = 10;
        opt.stream_info.audio_codec = 0;
        s->transport = std::make_unique<TolmTestServer>(opt);
        ASSERT_EQ(s->transport->start(), 0);
        s->server = std::make_unique<PlayhubServer>(s->config);
        ASSERT_EQ(s->server->initialize(), 0);
        ASSERT_EQ(s->server->listen_rtsp_stream("127.0.0.1", 0), 0);
        ASSERT_EQ(s->server->listen_http("127.0.0.1", 0), 0);
        s->rtsp_port = s->server->get_listener_port(TOLM_LISTENER_RTSP);
        s->http_port = s->server->get_listener_port(TOLM_LISTENER_HTTP);
        ASSERT_GT(s->rtsp_port, 0);
        ASSERT_GT(s->http_port, 0);
        s->loop = std::thread([]() { s->server->run(); });
    }
    static void TearDownTestSuite()
    {
        if (!s) return;
        if (s->server) s->server->set_stop();
        if (s->loop.joinable()) s->loop.join();
        delete s;
        s = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(s->loop.joinable());
    }

    static std::string short_token(int64_t lifetime_s = 300)
    {
        std::string t;
        EXPECT_EQ(StreamToken::GenerateToken(t, kStreamSecret, lifetime_s), 0);
        return t;
    }
    static std::string url(const std::string &tok, const std::string &mode = "live")
    {
        return "rtsp://127.0.0.1:" + std::to_string(s->rtsp_port) + "/" + mode + "/" + kDevice + "?token=" + tok;
    }
    // Posts a token's description as the URL service does (the route names
    // the play mode); the HTTP status.
    static int post_description(const std::string &tok, const std::string &route = "get_live_url")
    {
        std::string body = std::string("{\"device_id\":\"") + kDevice +
                           "\",\"channel_id\":1,\"stream_type\":1,\"access_mode\":\"PublicCloud\","
                           "\"protocol_type\":\"rtsp\",\"inner_addr\":\"127.0.0.1:" +
                           std::to_string(s->transport->port()) +
                           "\",\"user_id\":\"user-1\",\"tenant_id\":\"tenant-1\",\"url_token\":\"" + tok +
                           "\",\"url_expire_seconds\":300,\"url_once\":false,\"need_create_url\":false}";
        std::string grants = "{\"expire_time\":" + std::to_string((long long)time(nullptr) + 120) + "}";
        char *b = generate_jwt_token(0, grants.c_str(), kInterfaceSecret, static_cast<int>(strlen(kInterfaceSecret)));
        std::string bearer = b ? b : "";
        jwt_token_free(b);
        int fd = tolm_test_connect("127.0.0.1", s->http_port, 2000);
        if (fd < 0) return -1;
        std::string req = "POST /v1/paas/playhub/device/" + route +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
                          bearer + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        int status = -1;
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            std::string got;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (got.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                char buf[4096];
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            if (got.rfind("HTTP/1.", 0) == 0 && got.size() > 12) status = atoi(got.c_str() + 9);
        }
        close(fd);
        return status;
    }

    struct Shared {
        KeldAgentProcess agent;
        RedisServer redis;
        TempDir dir{"qorv-rtsp-short"};
        TolmConfig config;
        std::unique_ptr<TolmTestServer> transport;
        std::unique_ptr<PlayhubServer> server;
        std::thread loop;
        uint16_t rtsp_port = 0;
        uint16_t http_port = 0;
    };
    static Shared *s;
};

RtspShortTokenE2E::Shared *RtspShortTokenE2E::s = nullptr;

}  // namespace

TEST_F(RtspShortTokenE2E, RequestBeforeTheTokensDescriptionIsAnsweredWhenItComes)
{
    // The player's first request may be any; the one that waited is answered
    // once the description is there, and the session goes on to the media.
    for (const char *first : {"OPTIONS", "DESCRIBE"}) {
        std::string tok = short_token();
        std::string u = url(tok);
        RtspTestConnection c(s->rtsp_port);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send_text(std::string(first) + " " + u + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
        // Not known yet: no answer.
        EXPECT_EQ(c.read_answer(300).code, 0) << first;
        ASSERT_EQ(post_description(tok), 200) << first;
        RtspReply a = c.read_answer(8000);
        ASSERT_EQ(a.code, 200) << first << "\n" << a.raw;
        EXPECT_EQ(a.headers["cseq"], "1");
        if (std::string(first) == "OPTIONS") {
            EXPECT_EQ(a.headers["public"], "DESCRIBE,SETUP,TEARDOWN,PLAY,PAUSE,GET_PARAMETER,SET_PARAMETER");
            RtspReply d = c.request("DESCRIBE", u);
            ASSERT_EQ(d.code, 200) << d.raw;
            a = d;
        }
        EXPECT_EQ(a.headers["content-type"], "application/sdp") << first;
        EXPECT_NE(a.body.find("m=video 0 RTP/AVP 97\n"), std::string::npos) << a.body;
        RtspReply st = c.request("SETUP", u + "/track0", "Transport: RTP/AVP/TCP;unicast\r\n");
        ASSERT_EQ(st.code, 200) << st.raw;
        RtspReply play = c.request("PLAY", u);
        ASSERT_EQ(play.code, 200) << play.raw;
        c.collect(5000, 20);
        EXPECT_GE(c.packets.size(), 20u) << first;
    }
}

TEST_F(RtspShortTokenE2E, RefusedShortTokensAreAnswered)
{
    // The transport is shared by the cases: count only what this one opens.
    const int connections_before = s->transport->connection_count();
    // Expired or wrongly signed: refused at once.
    std::string wrong = short_token();
    wrong[wrong.size() - 1] = wrong.back() == '0' ? '1' : '0';
    for (const std::string &tok : {short_token(-10), wrong}) {
        RtspTestConnection c(s->rtsp_port);
        ASSERT_TRUE(c.ok());
        RtspReply a = c.request("DESCRIBE", url(tok), "", 5000);
        EXPECT_EQ(a.code, 401) << a.raw;
    }
    // Never described: refused when the server stops waiting for it (its
    // limit for connections that have not named their stream).
    {
        RtspTestConnection c(s->rtsp_port);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send_text("DESCRIBE " + url(short_token()) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
        RtspReply a = c.read_answer(20000);
        EXPECT_EQ(a.code, 401) << a.raw;
        EXPECT_EQ(a.body, "invalid or expired token\n") << a.raw;
        EXPECT_EQ(a.headers["www-authenticate"], "Bearer realm=\"play token\"") << a.raw;
        EXPECT_TRUE(c.wait_closed(5000));
    }
    EXPECT_EQ(s->transport->connection_count(), connections_before);
}
