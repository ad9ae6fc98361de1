// The RTSP client session driven by a scripted server: the exchange, the
// authentication, replies matched by CSeq, interleaved media split at every
// byte, the caller's commands, keep-alives and time-outs from the session's
// clock, the server's own requests, and frames of real media packed by the
// project's packers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "net/http_parser.h"
#include "mpeg/mpeg-ps.h"
#include "mpeg/mpeg-types.h"
#include "rtp/payload/rtp-payload.h"
#include "rtsp/rtsp_auth.h"
#include "rtsp/rtsp_client_session.h"
#include "rtsp/rtsp_interleaved.h"
#include "rtsp/rtsp_media.h"
#include "rtsp/tests/rtsp_client_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_media.h"

using namespace rtsptest;
using rtsp::ClientOptions;
using rtsp::RtspClientSession;
using rtsp::SessionState;

namespace {

ClientOptions options(const std::string &url = "rtsp://192.0.2.10/live/cam")
{
    ClientOptions o;
    o.url = url;
    return o;
}

// One G.711 A-law packet of 20 ms on the audio media's interleaved channel.
void feed_g711(RtspClientSession &s, uint16_t seq, uint32_t ts)
{
    std::vector<uint8_t> rtp{0x80, 8, (uint8_t)(seq >> 8), (uint8_t)seq, (uint8_t)(ts >> 24), (uint8_t)(ts >> 16),
                             (uint8_t)(ts >> 8), (uint8_t)ts, 0, 0, 0, 3};
    rtp.insert(rtp.end(), 160, 0xd5);
    feed(s, interleaved(2, rtp));
}


}  // namespace

// ---- URLs ----

TEST(RtspClientUrl, PartsAndWhatIsLogged)
{
    struct Case {
        const char *text;
        bool ok;
        const char *host;
        int port;
        const char *user;
        const char *password;
        const char *url;
        const char *log_url;
    } cases[] = {
        {"rtsp://10.0.0.1/live", true, "10.0.0.1", 554, "", "", "rtsp://10.0.0.1/live", "rtsp://10.0.0.1/live"},
        {"rtsp://cam.example:8554/a/b?token=XyZ&x=1", true, "cam.example", 8554, "", "",
         "rtsp://cam.example:8554/a/b?token=XyZ&x=1", "rtsp://cam.example:8554/a/b"},
        {"rtsp://admin:s3cr:et@10.0.0.2:554/ch1?Token=abc", true, "10.0.0.2", 554, "admin", "s3cr:et",
         "rtsp://10.0.0.2:554/ch1?Token=abc", "rtsp://10.0.0.2:554/ch1"},
        {"rtsp://us@er:p@ss@10.0.0.3/x", true, "10.0.0.3", 554, "us@er", "p@ss", "rtsp://10.0.0.3/x",
         "rtsp://10.0.0.3/x"},
        {"RTSP://[2001:db8::1]:10554/s", true, "2001:db8::1", 10554, "", "", "RTSP://[2001:db8::1]:10554/s",
         "RTSP://[2001:db8::1]:10554/s"},
        {"rtsp://onlyuser@h/s", true, "h", 554, "onlyuser", "", "rtsp://h/s", "rtsp://h/s"},
        {"rtsp://h", true, "h", 554, "", "", "rtsp://h", "rtsp://h"},
        {"http://h/s", false, "", 0, "", "", "", ""},
        {"rtsp:/h/s", false, "", 0, "", "", "", ""},
        {"rtsp://:554/s", false, "", 0, "", "", "", ""},
        {"rtsp://h:0/s", false, "", 0, "", "", "", ""},
        {"rtsp://h:65536/s", false, "", 0, "", "", "", ""},
        {"rtsp://h:12ab/s", false, "", 0, "", "", "", ""},
        {"rtsp://h/s s", false, "", 0, "", "", "", ""},
        {"rtsp://h/s\r\nX: y", false, "", 0, "", "", "", ""},
        {"rtsp://[::1/s", false, "", 0, "", "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        rtsp::RtspUrl u;
        ASSERT_EQ(rtsp::parse_rtsp_url(c.text, &u), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.username, c.user);
        EXPECT_EQ(u.password, c.password);
        EXPECT_EQ(u.url, c.url);
        EXPECT_EQ(u.log_url, c.log_url);
    }
    EXPECT_EQ(rtsp::redact_url("play rtsp://a:b@h/x?token=1 and RTSP://h2/y?access_token=2 done"),
              "play rtsp://h/x and RTSP://h2/y done");
}

// ---- the exchange ----

TEST(RtspClientSession, ExchangeToPlayingOverTcp)
{
    RecordingSink sink;
    RtspClientSession s(options("rtsp://192.0.2.10/live/cam?token=abc"), sink, 7);
    ASSERT_TRUE(s.valid());
    EXPECT_EQ(s.host(), "192.0.2.10");
    EXPECT_EQ(s.port(), 554);
    EXPECT_EQ(s.log_url(), "rtsp://192.0.2.10/live/cam");
    s.start(1000);
    ASSERT_TRUE(play_to(s, sink));
    const auto &r = sink.out.requests;
    ASSERT_EQ(r.size(), 5u);
    std::vector<std::string> methods;
    for (const auto &q : r) methods.push_back(q.method);
    EXPECT_EQ(methods, (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY"}));
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].cseq, i + 1);
    EXPECT_EQ(r[0].uri, "rtsp://192.0.2.10/live/cam?token=abc");
    EXPECT_FALSE(r[0].has("authorization"));
    EXPECT_FALSE(r[0].has("session"));
    EXPECT_FALSE(r[0].has("require"));
    EXPECT_EQ(r[1].get("accept"), "application/sdp");
    EXPECT_EQ(r[2].uri, "rtsp://192.0.2.10/live/cam/trackID=0");
    EXPECT_EQ(r[2].get("transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
    EXPECT_FALSE(r[2].has("session"));
    EXPECT_EQ(r[3].uri, "rtsp://192.0.2.10/live/cam/trackID=1");
    EXPECT_EQ(r[3].get("transport"), "RTP/AVP/TCP;unicast;interleaved=2-3");
    EXPECT_EQ(r[3].get("session"), "4242");
    EXPECT_EQ(r[4].uri, "rtsp://192.0.2.10/live/cam/");
    EXPECT_EQ(r[4].get("range"), "npt=0.000-");
    EXPECT_EQ(r[4].get("session"), "4242");
    EXPECT_FALSE(r[4].has("scale"));
    for (const auto &q : r) EXPECT_EQ(q.get("user-agent"), "Orimedia-rtsp v1.0.5.20240328");
    EXPECT_EQ(sink.events, (std::vector<int>{rtsp::kEventConnected, rtsp::kEventPlaying}));
    EXPECT_EQ(s.session_id(), "4242");
    EXPECT_EQ(s.last_status(), 200);
    ASSERT_EQ(s.media().size(), 2u);
    EXPECT_EQ(s.media()[0].interleaved[0], 0);
    EXPECT_EQ(s.media()[1].interleaved[1], 3);
    EXPECT_EQ(s.media()[0].ssrc, 0x1234ABCDu);
    EXPECT_EQ(s.pending_requests(), 0u);
}

TEST(RtspClientSession, ExchangeOverUdpAndChoicesOfTheFirstPlay)
{
    RecordingSink sink;
    ClientOptions o = options();
    o.transport = rtsp::Transport::Udp;
    o.start_clock = "20240101T000000Z-";
    o.initial_scale = 2;
    RtspClientSession s(o, sink);
    s.start(0);
    ASSERT_TRUE(play_to(s, sink));
    const auto &r = sink.out.requests;
    EXPECT_EQ(r[2].get("transport"), "RTP/AVP;unicast;client_port=40000-40001");
    EXPECT_EQ(r[3].get("transport"), "RTP/AVP;unicast;client_port=40002-40003");
    EXPECT_EQ(r[4].get("range"), "clock=20240101T000000Z-");
    EXPECT_EQ(r[4].get("scale"), "2.000000");
    ASSERT_EQ(sink.udp_server.count(0), 1u);
    EXPECT_EQ(sink.udp_server[0].rtp, 6970);
    EXPECT_EQ(sink.udp_server[0].rtcp, 6971);
}

// A live offer (its range starts "now") is played from now: an ONVIF live
// media answers a seek to 0 with 503.  A recording, or an offer without a
// range, is played from its start.
TEST(RtspClientSession, TheFirstPlaysRangeFollowsTheOffersRange)
{
    const struct {
        const char *range_line;
        const char *first_play_range;
    } cases[] = {
        {"", "npt=0.000-"},
        {"a=range:npt=now-\r\n", "npt=now-"},
        {"a=range:npt=0-3600\r\n", "npt=0.000-"},
        {"a=range:npt=0.000-\r\n", "npt=0.000-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.range_line);
        RecordingSink sink;
        RtspClientSession s(options(), sink);
        s.start(0);
        PlayScript script;
        std::string sdp = script.sdp;
        sdp.insert(sdp.find("a=control:*"), c.range_line);
        script.sdp = sdp;
        ASSERT_TRUE(play_to(s, sink, script));
        const auto &r = sink.out.requests;
        ASSERT_EQ(r.back().method, "PLAY");
        EXPECT_EQ(r.back().get("range"), c.first_play_range);
    }
}

TEST(RtspClientSession, MediaSelection)
{
    struct Case {
        const char *name;
        int talk_mode;
        std::string sdp;
        std::vector<std::string> setups;  // control URLs set up, in order
        std::vector<int> events;          // besides 1 and 24
    } cases[] = {
        {"application and text media are not set up", 0,
         "v=0\r\no=- 1 1 IN IP4 h\r\ns=s\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
         "a=control:v\r\nm=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\na=control:m\r\n"
         "m=text 0 RTP/AVP 98\r\na=control:t\r\n",
         {"rtsp://b/v"},
         {}},
        {"a sendonly back channel is not received", 0,
         "v=0\r\no=- 1 1 IN IP4 h\r\ns=s\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\na=control:a\r\n"
         "m=audio 0 RTP/AVP 8\r\na=sendonly\r\na=control:back\r\n",
         {"rtsp://b/a"},
         {}},
        {"talk only: the back channel alone", 1,
         "v=0\r\no=- 1 1 IN IP4 h\r\ns=s\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\na=control:a\r\n"
         "m=audio 0 RTP/AVP 8\r\na=sendonly\r\na=control:back\r\n",
         {"rtsp://b/back"},
         {rtsp::kEventTalkReady}},
        {"talk with the others", 2,
         "v=0\r\no=- 1 1 IN IP4 h\r\ns=s\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n"
         "m=audio 0 RTP/AVP 8\r\na=sendonly\r\na=control:back\r\n",
         {"rtsp://b/v", "rtsp://b/back"},
         {rtsp::kEventTalkReady}},
        {"talk asked for, none offered", 2,
         "v=0\r\no=- 1 1 IN IP4 h\r\ns=s\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n",
         {"rtsp://b/v"},
         {rtsp::kEventNoBackChannel}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        ClientOptions o = options("rtsp://h/s");
        o.talk_mode = c.talk_mode;
        RtspClientSession s(o, sink);
        s.start(0);
        PlayScript script;
        script.sdp = c.sdp;
        script.content_base = "rtsp://b/";
        ASSERT_TRUE(play_to(s, sink, script));
        std::vector<std::string> setups;
        for (const auto &r : sink.out.requests) {
            if (r.method != "SETUP") continue;
            setups.push_back(r.uri);
            // Every SETUP of a back-channel session names the feature.
            EXPECT_EQ(r.get("require"), c.talk_mode > 0 ? "www.onvif.org/ver20/backchannel" : "");
        }
        EXPECT_EQ(setups, c.setups);
        std::vector<int> events;
        for (int e : sink.events) {
            if (e != rtsp::kEventConnected && e != rtsp::kEventPlaying) events.push_back(e);
        }
        EXPECT_EQ(events, c.events);
        if (c.talk_mode > 0) {
            EXPECT_EQ(sink.out.requests[1].get("require"), "www.onvif.org/ver20/backchannel");
        }
    }
}

TEST(RtspClientSession, RefusalsOfTheExchangeEndIt)
{
    struct Case {
        const char *name;
        size_t answer;  // which request is refused
        std::string reply_headers;
        int status;
        std::string body;
        int event;
        bool teardown;
    } cases[] = {
        {"OPTIONS refused", 0, "", 500, "", rtsp::kEventRequestFailed, false},
        {"DESCRIBE not found", 1, "", 404, "", rtsp::kEventRequestFailed, false},
        {"DESCRIBE without SDP", 1, "Content-Type: text/plain\r\n", 200, "hello", rtsp::kEventRequestFailed, false},
        {"DESCRIBE redirect", 1, "Location: rtsp://other:8554/x\r\n", 302, "", rtsp::kEventRedirect, false},
        {"SETUP transport refused", 2, "", 461, "", rtsp::kEventRequestFailed, false},
        {"SETUP without Transport", 2, "Session: 77\r\n", 200, "", rtsp::kEventRequestFailed, true},
        {"SETUP session id too long", 2, "Session: " + std::string(200, 'x') + "\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n",
         200, "", rtsp::kEventRequestFailed, false},
        {"PLAY refused", 4, "", 454, "", rtsp::kEventRequestFailed, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        RtspClientSession s(options(), sink);
        s.start(0);
        PlayScript script;
        // Answer the requests before the refused one with the usual replies.
        for (size_t i = 0; i < c.answer; ++i) {
            const SentRequest r = sink.out.requests[i];
            std::string h, body;
            if (r.method == "OPTIONS") h = "Public: DESCRIBE, SETUP, PLAY\r\n";
            if (r.method == "DESCRIBE") {
                h = "Content-Type: application/sdp\r\n";
                body = camera_sdp();
            }
            if (r.method == "SETUP") h = "Session: 4242\r\nTransport: " + r.get("transport") + "\r\n";
            feed(s, reply_text(r.cseq, 200, h, body));
        }
        ASSERT_EQ(sink.out.requests.size(), c.answer + 1);
        feed(s, reply_text(sink.out.requests[c.answer].cseq, c.status, c.reply_headers, c.body));
        EXPECT_TRUE(s.finished());
        ASSERT_FALSE(sink.events.empty());
        EXPECT_EQ(sink.events.back(), c.event);
        EXPECT_EQ(sink.closes, 1);
        EXPECT_EQ(sink.last().method == "TEARDOWN", c.teardown);
        if (c.event == rtsp::kEventRedirect) {
            EXPECT_EQ(s.redirect_url(), "rtsp://other:8554/x");
        }
        // Nothing after the end.
        size_t n = sink.out.requests.size();
        feed(s, reply_text(99, 200));
        s.on_tick(100000);
        EXPECT_EQ(sink.out.requests.size(), n);
        EXPECT_EQ(sink.events.back(), c.event);
    }
}

// ---- authentication ----

TEST(RtspClientSession, DigestAfter401EachRequestItsOwnUri)
{
    struct Case {
        const char *name;
        std::vector<std::string> challenges;  // WWW-Authenticate lines of the 401
        const char *scheme;                   // what the client answers
        const char *algorithm;
    } cases[] = {
        {"Digest MD5 without qop (GStreamer)", {"Digest realm=\"cam\", nonce=\"n1\""}, "Digest", ""},
        {"Basic offered first, Digest preferred",
         {"Basic realm=\"cam\"", "Digest realm=\"cam\", nonce=\"n2\", algorithm=SHA-256, qop=\"auth\""}, "Digest",
         "SHA-256"},
        {"Digest MD5-sess with qop", {"Digest realm=\"cam\", nonce=\"n3\", algorithm=MD5-sess, qop=\"auth,auth-int\""},
         "Digest", "MD5-sess"},
        {"Basic alone", {"Basic realm=\"cam\""}, "Basic", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        ClientOptions o = options("rtsp://admin:pa55@192.0.2.10/live/cam");
        RtspClientSession s(o, sink);
        s.start(0);
        ASSERT_EQ(sink.out.requests.size(), 1u);
        EXPECT_EQ(sink.last().uri, "rtsp://192.0.2.10/live/cam");  // no user information on the wire
        EXPECT_FALSE(sink.last().has("authorization"));
        std::string h;
        for (const std::string &ch : c.challenges) h += "WWW-Authenticate: " + ch + "\r\n";
        feed(s, reply_text(1, 401, h));
        ASSERT_EQ(sink.out.requests.size(), 2u);
        const SentRequest again = sink.last();
        EXPECT_EQ(again.method, "OPTIONS");
        EXPECT_EQ(again.cseq, 2u);
        std::string auth = again.get("authorization");
        ASSERT_EQ(auth.rfind(c.scheme, 0), 0u) << auth;
        if (std::string(c.scheme) == "Basic") {
            EXPECT_EQ(auth, "Basic YWRtaW46cGE1NQ==");  // admin:pa55
        } else {
            EXPECT_NE(auth.find("username=\"admin\""), std::string::npos);
            EXPECT_NE(auth.find("uri=\"rtsp://192.0.2.10/live/cam\""), std::string::npos);
            if (*c.algorithm) {
                EXPECT_NE(auth.find(std::string("algorithm=") + c.algorithm), std::string::npos);
            }
        }
        EXPECT_EQ(auth.find("pa55"), std::string::npos);
        ASSERT_TRUE(play_to(s, sink));
        // Every later request carries an answer over its own URI.
        for (size_t i = 2; i < sink.out.requests.size(); ++i) {
            const SentRequest &r = sink.out.requests[i];
            std::string a = r.get("authorization");
            ASSERT_FALSE(a.empty()) << r.method;
            if (std::string(c.scheme) == "Digest") {
                EXPECT_NE(a.find("uri=\"" + r.uri + "\""), std::string::npos) << r.method << " " << a;
            }
        }
        if (std::string(c.algorithm) == "MD5-sess") {
            // nc counts the requests under one nonce.
            EXPECT_NE(sink.out.requests[1].get("authorization").find("nc=00000001"), std::string::npos);
            EXPECT_NE(sink.out.requests[2].get("authorization").find("nc=00000002"), std::string::npos);
        }
    }
}

TEST(RtspClientSession, AtMostTwoAnswered401sPerRequest)
{
    struct Case {
        const char *name;
        int max_answers;
        size_t refused_request;  // 0 OPTIONS, 1 DESCRIBE
        std::string challenge;
        std::string user;
        size_t sent_of_that_method;  // how often the refused request goes out
    } cases[] = {
        {"OPTIONS: once without, twice with", 2, 0, "Digest realm=\"r\", nonce=\"x\"", "u", 3},
        {"DESCRIBE: once without, twice with", 2, 1, "Digest realm=\"r\", nonce=\"x\"", "u", 3},
        {"a limit of one", 1, 0, "Digest realm=\"r\", nonce=\"x\"", "u", 2},
        {"no challenge to answer", 2, 0, "Negotiate abc", "u", 1},
        {"no credentials", 2, 0, "Digest realm=\"r\", nonce=\"x\"", "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        ClientOptions o = options();
        o.username = c.user;
        o.password = "p";
        o.max_auth_answers = c.max_answers;
        RtspClientSession s(o, sink);
        s.start(0);
        if (c.refused_request == 1) feed(s, reply_text(1, 200, "Public: DESCRIBE\r\n"));
        std::string method = c.refused_request == 0 ? "OPTIONS" : "DESCRIBE";
        for (int guard = 0; guard < 10 && !s.finished(); ++guard) {
            ASSERT_EQ(sink.last().method, method);
            feed(s, reply_text(sink.last().cseq, 401, "WWW-Authenticate: " + c.challenge + "\r\n"));
        }
        ASSERT_TRUE(s.finished());
        size_t sent = 0;
        for (const auto &r : sink.out.requests) sent += r.method == method;
        EXPECT_EQ(sent, c.sent_of_that_method);
        EXPECT_EQ(sink.events.back(), rtsp::kEventAuthFailed);
        EXPECT_EQ(sink.closes, 1);
    }
}

// ---- replies matched by CSeq ----

TEST(RtspClientSession, RepliesMatchedByCSeqInAnyOrder)
{
    RecordingSink sink;
    ClientOptions o = options();
    o.request_timeout_ms = 30000;
    RtspClientSession s(o, sink);
    s.start(0);
    ASSERT_TRUE(play_to(s, sink));
    size_t before = sink.out.requests.size();
    ASSERT_EQ(s.seek_npt(90500), 0);
    ASSERT_EQ(s.seek_npt(1000), 0);
    ASSERT_EQ(s.scale(2), 0);
    s.on_tick(10000);  // a keep-alive goes out too
    ASSERT_EQ(sink.out.requests.size(), before + 4);
    const SentRequest seek1 = sink.out.requests[before];
    const SentRequest seek2 = sink.out.requests[before + 1];
    const SentRequest scale = sink.out.requests[before + 2];
    const SentRequest keep = sink.out.requests[before + 3];
    EXPECT_EQ(seek1.get("range"), "npt=90.500-");
    EXPECT_EQ(seek2.get("range"), "npt=1.000-");
    EXPECT_EQ(scale.get("scale"), "2.000000");
    EXPECT_EQ(keep.method, "GET_PARAMETER");
    EXPECT_EQ(s.pending_requests(), 4u);
    // The keep-alive first, then the commands in reverse order, and a reply
    // with a CSeq that was never sent in between.
    feed(s, reply_text(keep.cseq, 200));
    feed(s, reply_text(scale.cseq, 200, "Scale: 1.000\r\nSpeed: 2.000\r\n"));
    feed(s, reply_text(777, 200));
    feed(s, reply_text(seek2.cseq, 200, "Range: npt=1.000-\r\n"));
    feed(s, reply_text(seek1.cseq, 200));
    ASSERT_EQ(sink.results.size(), 3u);
    EXPECT_EQ(sink.results[0].code, rtsp::kCmdScale);
    EXPECT_EQ(sink.results[0].reply_scale, "1.000");
    EXPECT_EQ(sink.results[0].reply_speed, "2.000");
    EXPECT_EQ(sink.results[1].code, rtsp::kCmdSeek);
    EXPECT_EQ(sink.results[1].position_ms, 1000);
    EXPECT_EQ(sink.results[1].reply_range, "npt=1.000-");
    EXPECT_EQ(sink.results[2].position_ms, 90500);
    for (const auto &r : sink.results) EXPECT_EQ(r.result, rtsp::kResultOk);
    // No PLAY reply was taken for the session's own PLAY: one event 24 only.
    EXPECT_EQ(std::count(sink.events.begin(), sink.events.end(), (int)rtsp::kEventPlaying), 1);
    EXPECT_EQ(s.pending_requests(), 0u);
    // A second reply to an answered CSeq is dropped too.
    feed(s, reply_text(seek1.cseq, 200));
    EXPECT_EQ(sink.results.size(), 3u);
    EXPECT_FALSE(s.finished());
}

// Speed commands hand back the rate the server answered, and a server that
// paces by Speed is steered with Speed too: a Scale command names Speed 1
// beside it, and the way back to rate 1 carries the position it plays at
// (a PLAY at 1 without a Range leaves such a server at its old speed).
TEST(RtspClientSession, SpeedAnswersAndTheWayBackToNormal)
{
    struct Step {
        bool scale;            // scale() or speed()
        double value;
        const char *reply;     // the server's rate headers
        double answered;       // the rate handed back
        const char *scale_sent, *speed_sent, *range_sent;  // "" none
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"paced by Speed (GStreamer)",
         {{true, 2, "Scale: 1.000\r\nSpeed: 2.000\r\n", 2, "2.000000", "", ""},
          // 10 s at 1x, then 10 s at 2x: the server plays at 30 s of its media.
          {true, 1, "Scale: 1.000\r\n", 1, "1.000000", "1.000000", "npt=30.000-"},
          {true, 4, "Scale: 1.000\r\nSpeed: 4.000\r\n", 4, "4.000000", "1.000000", ""},
          {true, 1, "Scale: 1.000\r\nSpeed: 4.000\r\n", 4, "1.000000", "1.000000", "npt=80.000-"},
          {false, 1, "Speed: 1.000\r\n", 1, "", "1.000000", "npt=120.000-"}}},
        {"answers the Scale it plays",
         {{true, 2, "Scale: 2.000\r\n", 2, "2.000000", "", ""},
          {true, 1, "Scale: 1.000\r\n", 1, "1.000000", "", ""},
          {true, 0.5, "Scale: 1.000\r\n", 1, "0.500000", "", ""}}},
        {"answers no rate",
         {{true, 4, "", 4, "4.000000", "", ""}, {true, 1, "", 1, "1.000000", "", ""}}},
        {"a malformed rate counts as none",
         {{true, 2, "Scale: fast\r\nSpeed: \r\n", 2, "2.000000", "", ""}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        ClientOptions o = options();
        o.data_timeout_ms = 3600 * 1000;  // no media in this exchange
        RtspClientSession s(o, sink);
        s.start(0);
        ASSERT_TRUE(play_to(s, sink));
        uint64_t now = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step &st = c.steps[i];
            SCOPED_TRACE(i);
            now += 10000;
            s.on_tick(now);
            if (sink.last().method == "GET_PARAMETER") feed(s, reply_text(sink.last().cseq, 200));
            ASSERT_EQ(st.scale ? s.scale(st.value) : s.speed(st.value), 0);
            const SentRequest r = sink.last();
            ASSERT_EQ(r.method, "PLAY");
            EXPECT_EQ(r.get("scale"), st.scale_sent);
            EXPECT_EQ(r.get("speed"), st.speed_sent);
            EXPECT_EQ(r.get("range"), st.range_sent);
            const size_t before = sink.results.size();
            feed(s, reply_text(r.cseq, 200, std::string("Session: 4242\r\n") + st.reply));
            ASSERT_EQ(sink.results.size(), before + 1);
            EXPECT_EQ(sink.results.back().code, st.scale ? rtsp::kCmdScale : rtsp::kCmdSpeed);
            EXPECT_DOUBLE_EQ(sink.results.back().value, st.value);
            EXPECT_DOUBLE_EQ(sink.results.back().answered, st.answered);
        }
    }
}

TEST(RtspClientSession, ReplyWithUnknownCSeqDuringTheExchangeIsDropped)
{
    RecordingSink sink;
    RtspClientSession s(options(), sink);
    s.start(0);
    feed(s, reply_text(5, 200, "Public: DESCRIBE\r\n"));  // never sent
    EXPECT_EQ(sink.out.requests.size(), 1u);
    EXPECT_EQ(s.pending_requests(), 1u);
    feed(s, reply_text(1, 200, "Public: DESCRIBE\r\n"));
    ASSERT_EQ(sink.out.requests.size(), 2u);
    EXPECT_EQ(sink.last().method, "DESCRIBE");
    EXPECT_FALSE(s.finished());
}

TEST(RtspClientSession, CommandsAndTheirResults)
{
    struct Case {
        const char *name;
        int (*issue)(RtspClientSession &);
        const char *method;
        const char *header;
        const char *value;
        int status;
        int code;
        int result;
        SessionState after;
    } cases[] = {
        {"PAUSE answered 200", [](RtspClientSession &s) { return s.pause(); }, "PAUSE", "", "", 200, rtsp::kCmdPause,
         rtsp::kResultOk, SessionState::Paused},
        {"PAUSE answered 459", [](RtspClientSession &s) { return s.pause(); }, "PAUSE", "", "", 459, rtsp::kCmdPause,
         rtsp::kResultNotAllowed, SessionState::Playing},
        {"PAUSE answered 500", [](RtspClientSession &s) { return s.pause(); }, "PAUSE", "", "", 500, rtsp::kCmdPause,
         rtsp::kResultFailed, SessionState::Playing},
        {"seek by clock", [](RtspClientSession &s) { return s.seek_clock("20240102T030405Z-"); }, "PLAY", "range",
         "clock=20240102T030405Z-", 200, rtsp::kCmdSeekClock, rtsp::kResultOk, SessionState::Playing},
        {"seek by clock without the dash", [](RtspClientSession &s) { return s.seek_clock("20240102T030405Z"); },
         "PLAY", "range", "clock=20240102T030405Z-", 200, rtsp::kCmdSeekClock, rtsp::kResultOk, SessionState::Playing},
        {"Speed", [](RtspClientSession &s) { return s.speed(4); }, "PLAY", "speed", "4.000000", 200, rtsp::kCmdSpeed,
         rtsp::kResultOk, SessionState::Playing},
        {"Scale backwards", [](RtspClientSession &s) { return s.scale(-0.5); }, "PLAY", "scale", "-0.500000", 200,
         rtsp::kCmdScale, rtsp::kResultOk, SessionState::Playing},
        {"a seek refused", [](RtspClientSession &s) { return s.seek_npt(5); }, "PLAY", "range", "npt=0.005-", 457,
         rtsp::kCmdSeek, rtsp::kResultFailed, SessionState::Playing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        RtspClientSession s(options(), sink);
        s.start(0);
        ASSERT_TRUE(play_to(s, sink));
        ASSERT_EQ(c.issue(s), 0);
        const SentRequest r = sink.last();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.uri, "rtsp://192.0.2.10/live/cam/");
        EXPECT_EQ(r.get("session"), "4242");
        if (*c.header) {
            EXPECT_EQ(r.get(c.header), c.value);
        }
        feed(s, reply_text(r.cseq, c.status));
        ASSERT_EQ(sink.results.size(), 1u);
        EXPECT_EQ(sink.results[0].code, c.code);
        EXPECT_EQ(sink.results[0].result, c.result);
        EXPECT_EQ(sink.results[0].status, c.status);
        EXPECT_EQ(s.state(), c.after);
        EXPECT_FALSE(s.finished());
    }
    // Refusals before anything is sent.
    RecordingSink sink;
    RtspClientSession s(options(), sink);
    EXPECT_EQ(s.pause(), -12);  // not started
    s.start(0);
    EXPECT_EQ(s.seek_npt(0), -12);  // not playing yet
    ASSERT_TRUE(play_to(s, sink));
    size_t n = sink.out.requests.size();
    EXPECT_EQ(s.seek_npt(-1), -1);
    EXPECT_EQ(s.scale(17), -1);
    EXPECT_EQ(s.scale(0), -1);
    EXPECT_EQ(s.speed(0), -1);
    EXPECT_EQ(s.seek_clock(""), -1);
    EXPECT_EQ(s.seek_clock("2024\r\nX: y"), -1);
    EXPECT_EQ(s.seek_clock(std::string(200, '1')), -1);
    EXPECT_EQ(sink.out.requests.size(), n);
    // Resume after a pause.
    ASSERT_EQ(s.pause(), 0);
    feed(s, reply_text(sink.last().cseq, 200));
    EXPECT_EQ(s.state(), SessionState::Paused);
    ASSERT_EQ(s.play(), 0);
    EXPECT_FALSE(sink.last().has("range"));
    feed(s, reply_text(sink.last().cseq, 200));
    EXPECT_EQ(s.state(), SessionState::Playing);
    // Pending requests are bounded.
    ClientOptions o = options();
    o.max_pending_requests = 3;
    RecordingSink sink2;
    RtspClientSession s2(o, sink2);
    s2.start(0);
    ASSERT_TRUE(play_to(s2, sink2));
    EXPECT_EQ(s2.seek_npt(1), 0);
    EXPECT_EQ(s2.seek_npt(2), 0);
    EXPECT_EQ(s2.seek_npt(3), 0);
    EXPECT_EQ(s2.seek_npt(4), -7);
    EXPECT_EQ(s2.pending_requests(), 3u);
}

TEST(RtspClientSession, TeardownAndClose)
{
    RecordingSink sink;
    RtspClientSession s(options(), sink);
    s.start(0);
    ASSERT_TRUE(play_to(s, sink));
    ASSERT_EQ(s.seek_npt(10), 0);
    size_t events = sink.events.size();
    ASSERT_EQ(s.teardown(), 0);
    EXPECT_EQ(sink.last().method, "TEARDOWN");
    EXPECT_EQ(sink.last().uri, "rtsp://192.0.2.10/live/cam/");
    EXPECT_EQ(sink.last().get("session"), "4242");
    EXPECT_EQ(sink.closes, 1);
    EXPECT_EQ(sink.events.size(), events);  // no event for the caller's own stop
    ASSERT_EQ(sink.results.size(), 1u);     // the waiting seek is answered
    EXPECT_EQ(sink.results[0].result, rtsp::kResultAborted);
    EXPECT_EQ(s.teardown(), -12);
    s.on_tcp_closed();
    EXPECT_EQ(sink.events.size(), events);

    RecordingSink sink2;
    RtspClientSession s2(options(), sink2);
    s2.start(0);
    s2.on_tcp_closed();
    EXPECT_EQ(sink2.events, (std::vector<int>{rtsp::kEventConnected, rtsp::kEventClosed}));
    EXPECT_EQ(sink2.closes, 0);  // already closed
}

// ---- the clock: keep-alives and time-outs ----

TEST(RtspClientSession, KeepAliveCadenceFromTheClock)
{
    struct Case {
        const char *name;
        std::string public_methods;
        std::string session;
        uint64_t interval;
        const char *method;
    } cases[] = {
        {"GET_PARAMETER every 10 s", "DESCRIBE, SETUP, PLAY, GET_PARAMETER", "4242;timeout=60", 10000, "GET_PARAMETER"},
        {"half a short session time-out", "DESCRIBE, SETUP, PLAY, GET_PARAMETER", "4242;timeout=6", 3000,
         "GET_PARAMETER"},
        {"OPTIONS when GET_PARAMETER is not offered", "DESCRIBE, SETUP, PLAY", "4242", 10000, "OPTIONS"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        RtspClientSession s(options(), sink);
        s.start(0);
        PlayScript script;
        script.public_methods = c.public_methods;
        script.session = c.session;
        s.on_tick(500);
        ASSERT_TRUE(play_to(s, sink, script));
        uint64_t t = 500;
        for (int round = 0; round < 3; ++round) {
            size_t n = sink.out.requests.size();
            s.on_tick(t + c.interval - 1);
            EXPECT_EQ(sink.out.requests.size(), n);
            // Media keep the session from timing out.
            feed(s, interleaved(0, std::vector<uint8_t>{0x80, 96, 0, (uint8_t)round, 0, 0, 0, 0, 0, 0, 0, 1}));
            s.on_tick(t + c.interval);
            ASSERT_EQ(sink.out.requests.size(), n + 1);
            EXPECT_EQ(sink.last().method, c.method);
            EXPECT_EQ(sink.last().get("session"), "4242");
            feed(s, reply_text(sink.last().cseq, 200));
            t += c.interval;
        }
        EXPECT_FALSE(s.finished());
    }
    // Off: none.
    RecordingSink sink;
    RtspClientSession s(options(), sink);
    s.start(0);
    ASSERT_TRUE(play_to(s, sink));
    s.set_keepalive(false);
    size_t n = sink.out.requests.size();
    for (uint64_t t = 1000; t < 15000; t += 1000) {
        feed(s, interleaved(0, std::vector<uint8_t>{0x80, 96, 0, (uint8_t)t, 0, 0, 0, 0, 0, 0, 0, 1}));
        s.on_tick(t);
    }
    EXPECT_EQ(sink.out.requests.size(), n);
}

TEST(RtspClientSession, KeepAliveRefusedWith401IsRetriedBoundedly)
{
    RecordingSink sink;
    ClientOptions o = options("rtsp://u:p@192.0.2.10/live/cam");
    o.max_keepalive_auth_failures = 3;
    o.data_timeout_ms = 1000000;
    RtspClientSession s(o, sink);
    s.start(0);
    ASSERT_TRUE(play_to(s, sink));
    s.on_tick(10000);
    ASSERT_EQ(sink.last().method, "GET_PARAMETER");
    int keepalives = 0;
    for (int guard = 0; guard < 20 && !s.finished(); ++guard) {
        ASSERT_EQ(sink.last().method, "GET_PARAMETER");
        ++keepalives;
        feed(s, reply_text(sink.last().cseq, 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"k\"\r\n"));
    }
    EXPECT_EQ(keepalives, 4);  // the first and three retries
    EXPECT_EQ(sink.events.back(), rtsp::kEventAuthFailed);
    // A success in between resets the count.
    RecordingSink sink2;
    RtspClientSession s2(o, sink2);
    s2.start(0);
    ASSERT_TRUE(play_to(s2, sink2));
    for (int round = 0; round < 5; ++round) {
        s2.on_tick(10000 * (round + 1));
        feed(s2, reply_text(sink2.last().cseq, 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"k\"\r\n"));
        ASSERT_FALSE(s2.finished());
        feed(s2, reply_text(sink2.last().cseq, 200));
        EXPECT_TRUE(sink2.out.requests[sink2.out.requests.size() - 1].has("authorization"));
    }
    EXPECT_FALSE(s2.finished());
}

TEST(RtspClientSession, SilenceEndsWithTheTimeoutEvent)
{
    // While playing: nothing received for data_timeout_ms.
    {
        RecordingSink sink;
        ClientOptions o = options();
        o.data_timeout_ms = 5000;
        o.keepalive_interval_ms = 60000;
        RtspClientSession s(o, sink);
        s.start(1000);
        s.on_tick(1000);
        ASSERT_TRUE(play_to(s, sink));
        s.on_tick(5999);
        EXPECT_FALSE(s.finished());
        s.on_tick(6000);
        ASSERT_TRUE(s.finished());
        EXPECT_EQ(sink.events.back(), rtsp::kEventTimeout);
        EXPECT_EQ(sink.last().method, "TEARDOWN");
        EXPECT_EQ(sink.closes, 1);
    }
    // Media stop while the server still answers every keep-alive: the
    // answers do not stand in for media, the session ends all the same.
    {
        RecordingSink sink;
        ClientOptions o = options();
        o.data_timeout_ms = 5000;
        o.keepalive_interval_ms = 2000;
        RtspClientSession s(o, sink);
        s.start(0);
        ASSERT_TRUE(play_to(s, sink));
        feed(s, interleaved(0, std::vector<uint8_t>{0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
        int answered = 0;
        uint32_t answered_cseq = 0;
        for (uint64_t t = 1000; t < 30000 && !s.finished(); t += 1000) {
            s.on_tick(t);
            if (!s.finished() && sink.last().method == "GET_PARAMETER" && sink.last().cseq != answered_cseq) {
                answered_cseq = sink.last().cseq;
                feed(s, reply_text(answered_cseq, 200));
                ++answered;
            }
            ASSERT_EQ(s.finished(), t >= 5000) << t;
        }
        EXPECT_GE(answered, 2);
        EXPECT_EQ(sink.events.back(), rtsp::kEventTimeout);
    }
    // A request of the exchange without reply.
    {
        RecordingSink sink;
        ClientOptions o = options();
        o.request_timeout_ms = 3000;
        RtspClientSession s(o, sink);
        s.start(100);
        feed(s, reply_text(1, 200, "Public: DESCRIBE\r\n"));
        s.on_tick(3099);
        EXPECT_FALSE(s.finished());
        s.on_tick(3100);
        ASSERT_TRUE(s.finished());
        EXPECT_EQ(sink.events.back(), rtsp::kEventTimeout);
    }
    // A caller's command without reply gets its own time-out; the session goes on.
    {
        RecordingSink sink;
        ClientOptions o = options();
        o.request_timeout_ms = 3000;
        RtspClientSession s(o, sink);
        s.start(0);
        ASSERT_TRUE(play_to(s, sink));
        ASSERT_EQ(s.pause(), 0);
        feed(s, interleaved(0, std::vector<uint8_t>{0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
        s.on_tick(3000);
        ASSERT_EQ(sink.results.size(), 1u);
        EXPECT_EQ(sink.results[0].result, rtsp::kResultTimeout);
        EXPECT_FALSE(s.finished());
    }
    // Paused: the keep-alive replies keep the session; without them it times out.
    {
        RecordingSink sink;
        ClientOptions o = options();
        o.data_timeout_ms = 15000;
        RtspClientSession s(o, sink);
        s.start(0);
        ASSERT_TRUE(play_to(s, sink));
        ASSERT_EQ(s.pause(), 0);
        feed(s, reply_text(sink.last().cseq, 200));
        for (uint64_t t = 10000; t <= 60000; t += 10000) {
            s.on_tick(t);
            ASSERT_FALSE(s.finished()) << t;
            ASSERT_EQ(sink.last().method, "GET_PARAMETER");
            feed(s, reply_text(sink.last().cseq, 200));
        }
        s.on_tick(70000);  // this keep-alive stays unanswered
        s.on_tick(75000);
        EXPECT_TRUE(s.finished());
        EXPECT_EQ(sink.events.back(), rtsp::kEventTimeout);
    }
}

// ---- the server's requests ----

TEST(RtspClientSession, ServerRequestsAreAnswered)
{
    auto request = [](const std::string &first, int cseq, const std::string &headers, const std::string &body) {
        std::string t = first + "\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers;
        if (!body.empty()) t += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return t + "\r\n" + body;
    };
    struct Case {
        const char *name;
        std::string request;
        const char *answer;  // status line of the client's answer
        int event;           // 0 none
    } cases[] = {
        {"GET_PARAMETER", request("GET_PARAMETER rtsp://h/s RTSP/1.0", 10, "", ""), "RTSP/1.0 200 OK", 0},
        {"OPTIONS", request("OPTIONS * RTSP/1.0", 11, "", ""), "RTSP/1.0 200 OK", 0},
        {"SET_PARAMETER with a body", request("SET_PARAMETER rtsp://h/s RTSP/1.0", 12, "", "barparam: 1\r\n"),
         "RTSP/1.0 451 Parameter Not Understood", 0},
        {"ANNOUNCE quit", request("ANNOUNCE rtsp://h/s RTSP/1.0", 13, "", "QL_ANNOUNCE_QUIT"), "RTSP/1.0 200 OK",
         rtsp::kEventEndOfStream},
        {"ANNOUNCE of an SDP",
         request("ANNOUNCE rtsp://h/s RTSP/1.0", 14, "Content-Type: application/sdp\r\n",
                 "v=0\r\no=- 1 1 IN IP4 h\r\ns=s\r\nt=0 0\r\nm=video 0 RTP/AVP 97\r\na=rtpmap:97 H264/90000\r\n"
                 "a=fmtp:97 packetization-mode=1;sprop-parameter-sets=Z0LgH5WoFAFuQA==,aM48gA==\r\na=control:x\r\n"),
         "RTSP/1.0 200 OK", 0},
        {"PLAY_NOTIFY end of stream",
         request("PLAY_NOTIFY rtsp://h/s RTSP/2.0", 15, "Notify-Reason: end-of-stream\r\n", ""), "RTSP/1.0 200 OK",
         rtsp::kEventEndOfStream},
        {"PLAY_NOTIFY of something else",
         request("PLAY_NOTIFY rtsp://h/s RTSP/2.0", 16, "Notify-Reason: scale-change\r\n", ""), "RTSP/1.0 200 OK", 0},
        {"an unknown method", request("RECORD rtsp://h/s RTSP/1.0", 17, "", ""), "RTSP/1.0 501 Not Implemented", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        RtspClientSession s(options(), sink);
        s.start(0);
        ASSERT_TRUE(play_to(s, sink));
        size_t events = sink.events.size();
        // In the middle of media: RTP, the request, more RTP.
        std::vector<uint8_t> rtp{0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x09, 0x10};
        std::string bytes = interleaved(0, rtp) + c.request + interleaved(0, rtp);
        feed(s, bytes);
        // The answer is the text the client sent last.
        const SentRequest &answer = sink.last();
        EXPECT_EQ(answer.text.rfind(std::string(c.answer) + "\r\n", 0), 0u) << answer.text;
        std::string cseq = c.request.substr(c.request.find("CSeq: ") + 6);
        cseq = cseq.substr(0, cseq.find('\r'));
        EXPECT_EQ(answer.get("cseq"), cseq);
        EXPECT_EQ(answer.get("session"), "4242");
        if (c.event) {
            ASSERT_EQ(sink.events.size(), events + 1);
            EXPECT_EQ(sink.events.back(), c.event);
        } else {
            EXPECT_EQ(sink.events.size(), events);
        }
        EXPECT_FALSE(s.finished());
    }
}

TEST(RtspClientSession, ServerRedirectRequestEndsWithTheNewUrl)
{
    RecordingSink sink;
    RtspClientSession s(options(), sink);
    s.start(0);
    ASSERT_TRUE(play_to(s, sink));
    feed(s, "REDIRECT rtsp://h/s RTSP/1.0\r\nCSeq: 3\r\nLocation: rtsp://u:p@other/new?t=1\r\n\r\n");
    ASSERT_TRUE(s.finished());
    EXPECT_EQ(sink.events.back(), rtsp::kEventRedirect);
    EXPECT_EQ(s.redirect_url(), "rtsp://other/new?t=1");
}

// ---- media ----

namespace {

struct Packed {
    std::vector<std::vector<uint8_t>> packets;
};

void *packer_alloc(void *, int bytes) { return malloc((size_t)bytes); }
void packer_free(void *, void *p) { free(p); }
int packer_packet(void *param, const void *packet, int bytes, uint32_t, int)
{
    auto *p = (Packed *)param;
    p->packets.emplace_back((const uint8_t *)packet, (const uint8_t *)packet + bytes);
    return 0;
}

// RTP packets of `frames` packed by the project's packer for (payload, name).
std::vector<std::vector<uint8_t>> pack(const std::vector<qorv::test::MediaFrame> &frames, int payload,
                                       const char *name, int rate, size_t strip = 0)
{
    Packed out;
    rtp_payload_t h{packer_alloc, packer_free, packer_packet};
    rtp_payload_delegate_t *enc = rtp_payload_encode_create(payload, name, 1000, 0x55, &h, &out);
    if (enc == nullptr) return {};
    for (const auto &f : frames) {
        rtp_payload_encode_input(enc, f.data.data() + strip, (int)(f.data.size() - strip),
                                 (uint32_t)(f.timestamp_ms * (uint64_t)rate / 1000));
    }
    rtp_payload_encode_destroy(enc);
    return out.packets;
}

// A server that sets the marker bit after every slice instead of after the
// picture's last packet: each slice (with the parameter sets before it) is
// packed as a picture of its own at the picture's time.
std::vector<std::vector<uint8_t>> pack_marking_every_slice(const std::vector<qorv::test::MediaFrame> &frames)
{
    std::vector<qorv::test::MediaFrame> pieces;
    for (const auto &f : frames) {
        qorv::test::MediaFrame piece = f;
        piece.data.clear();
        for (const auto &n : qorv::test::h264_nal_units(f.data.data(), f.data.size())) {
            piece.data.insert(piece.data.end(), {0, 0, 0, 1});
            piece.data.insert(piece.data.end(), f.data.begin() + (long)n.offset,
                              f.data.begin() + (long)(n.offset + n.size));
            if (n.type == 1 || n.type == 5) {
                pieces.push_back(piece);
                piece.data.clear();
            }
        }
        if (!piece.data.empty()) pieces.push_back(piece);
    }
    return pack(pieces, 96, "H264", 90000);
}

// The marker bit on the last packet of each picture only (RFC 6184).
std::vector<std::vector<uint8_t>> marker_per_picture(std::vector<std::vector<uint8_t>> packets)
{
    for (size_t i = 0; i < packets.size(); ++i) {
        bool last = i + 1 == packets.size() || memcmp(&packets[i][4], &packets[i + 1][4], 4) != 0;
        packets[i][1] = (uint8_t)((packets[i][1] & 0x7f) | (last ? 0x80 : 0));
    }
    return packets;
}

// An access unit with every start code written in four bytes.
std::vector<uint8_t> four_byte_start_codes(const std::vector<uint8_t> &au)
{
    std::vector<uint8_t> out;
    for (const auto &n : qorv::test::h264_nal_units(au.data(), au.size())) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), au.begin() + (long)n.offset, au.begin() + (long)(n.offset + n.size));
    }
    return out;
}

std::string h264_aac_sdp()
{
    return "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=s\r\nt=0 0\r\na=control:*\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n"
           "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
           "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1408;sizelength=13;indexlength=3;"
           "indexdeltalength=3\r\na=control:a\r\n";
}

}  // namespace

TEST(RtspClientSession, WholePicturesFromRealMediaOverTcp)
{
    qorv::test::H264Params vp;
    vp.slices = 2;
    vp.duration_ms = 2000;
    const auto &video = qorv::test::h264_frames(vp);
    qorv::test::AacParams ap;
    ap.duration_ms = 2000;
    const auto &audio = qorv::test::aac_frames(ap);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    // Two slices in every picture, as asked.
    ASSERT_GE(std::count_if(video.begin(), video.end(),
                            [](const qorv::test::MediaFrame &f) {
                                int slices = 0;
                                for (const auto &n : qorv::test::h264_nal_units(f.data.data(), f.data.size()))
                                    slices += n.type == 1 || n.type == 5;
                                return slices == 2;
                            }),
              (long)video.size() - 1);
    auto vpk = marker_per_picture(pack(video, 96, "H264", 90000));
    auto apk = pack(audio, 97, "mpeg4-generic", 16000, 7);  // raw AAC, without the ADTS header
    ASSERT_FALSE(vpk.empty());
    ASSERT_FALSE(apk.empty());

    // The media as one byte stream, video and audio interleaved, with a
    // keep-alive reply in the middle.
    RecordingSink sink;
    ClientOptions o = options();
    RtspClientSession s(o, sink);
    s.start(0);
    PlayScript script;
    script.sdp = h264_aac_sdp();
    ASSERT_TRUE(play_to(s, sink, script));
    s.on_tick(10000);
    ASSERT_EQ(sink.last().method, "GET_PARAMETER");
    std::string stream;
    size_t ai = 0;
    for (size_t vi = 0; vi < vpk.size(); ++vi) {
        stream += interleaved(0, vpk[vi]);
        if (vi % 3 == 0 && ai < apk.size()) stream += interleaved(2, apk[ai++]);
        if (vi == vpk.size() / 2) stream += reply_text(sink.last().cseq, 200);
    }
    while (ai < apk.size()) stream += interleaved(2, apk[ai++]);
    // Split in pieces of every size from 1 to 7 bytes.
    size_t pos = 0;
    for (size_t piece = 1; pos < stream.size(); piece = piece % 7 + 1) {
        size_t n = std::min(piece, stream.size() - pos);
        s.on_tcp_bytes((const uint8_t *)stream.data() + pos, n);
        pos += n;
    }
    EXPECT_FALSE(s.finished());
    EXPECT_EQ(s.pending_requests(), 0u);

    std::vector<ReceivedFrame> v, a;
    for (const auto &f : sink.frames) (f.media == 0 ? v : a).push_back(f);
    // The last picture waits for the next one's packets or its marker: the
    // packer sets the marker, so every picture comes out whole.
    ASSERT_EQ(v.size(), video.size());
    for (size_t i = 0; i < v.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(v[i].data, four_byte_start_codes(video[i].data));
        EXPECT_EQ(v[i].type, video[i].key ? rtsp::kFrameVideoKey : rtsp::kFrameVideo);
        EXPECT_EQ(v[i].codec, RTSP_VIDEO_H264);
        EXPECT_EQ(v[i].pts_ms, video[i].timestamp_ms - video[0].timestamp_ms);
        EXPECT_FALSE(v[i].lost);
        EXPECT_EQ(v[i].with_metadata, i == 0);  // the first key frame; the size never changes
    }
    ASSERT_TRUE(v[0].with_metadata);
    EXPECT_EQ(v[0].metadata.video_codec, RTSP_VIDEO_H264);
    EXPECT_EQ(v[0].metadata.video_width, vp.width);
    EXPECT_EQ(v[0].metadata.video_height, vp.height);
    EXPECT_EQ(v[0].metadata.audio_codec, RTSP_AUDIO_AAC);
    EXPECT_EQ(v[0].metadata.audio_channels, 1);
    EXPECT_EQ(v[0].metadata.audio_sample_rate, 16000);
    ASSERT_EQ(a.size(), audio.size());
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i].data, audio[i].data);  // ADTS frames as they were
        EXPECT_EQ(a[i].type, rtsp::kFrameAudio);
    }
    // A receiver report went out on the audio's RTCP channel once a second passed.
    s.on_tick(12000);
    bool report = false;
    for (const auto &f : sink.out.frames) report = report || (f.channel == 1 && f.data.size() >= 8 && f.data[1] == 201);
    EXPECT_TRUE(report);
}

TEST(RtspClientSession, G711OverUdpPutBackInOrder)
{
    qorv::test::G711Params gp;
    gp.duration_ms = 1000;
    const auto &blocks = qorv::test::g711a_frames(gp);
    ASSERT_FALSE(blocks.empty());
    auto packets = pack(blocks, 8, "PCMA", 8000);
    ASSERT_EQ(packets.size(), blocks.size());
    RecordingSink sink;
    ClientOptions o = options();
    o.transport = rtsp::Transport::Udp;
    RtspClientSession s(o, sink);
    s.start(0);
    ASSERT_TRUE(play_to(s, sink));
    // Every pair swapped after the first four; one duplicate.
    std::vector<std::vector<uint8_t>> sent(packets.begin(), packets.begin() + 4);
    for (size_t i = 4; i + 1 < packets.size(); i += 2) {
        sent.push_back(packets[i + 1]);
        sent.push_back(packets[i]);
    }
    if (packets.size() % 2 == 1) sent.push_back(packets.back());
    sent.insert(sent.begin() + 6, packets[5]);
    for (const auto &p : sent) s.on_udp_datagram(1, false, p.data(), p.size());
    ASSERT_GE(sink.frames.size(), blocks.size() - 1);
    for (size_t i = 0; i < sink.frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sink.frames[i].media, 1);
        EXPECT_EQ(sink.frames[i].codec, RTSP_AUDIO_PCMA);
        EXPECT_EQ(sink.frames[i].data, blocks[i].data);
        EXPECT_EQ(sink.frames[i].pts_ms, blocks[i].timestamp_ms);
    }
    // Datagrams of an unknown media are dropped; a receiver report goes to the server.
    s.on_udp_datagram(5, false, packets[0].data(), packets[0].size());
    s.on_tick(2000);
    bool report = false;
    for (const auto &d : sink.udp_sent) report = report || (d.first == 3 && d.second.size() >= 8 && d.second[1] == 201);
    EXPECT_TRUE(report);
}

TEST(RtspClientSession, RtcpByeOfTheMediasSourceEndsTheSession)
{
    RecordingSink sink;
    RtspClientSession s(options(), sink);
    s.start(0);
    ASSERT_TRUE(play_to(s, sink));
    // Four RTP packets so that the source is known.
    auto rtp = [](uint8_t i) {
        return interleaved(2, std::vector<uint8_t>{0x80, 8, 0, i, 0, 0, 0, (uint8_t)(i * 160), 0, 0, 0, 9, 0xd5});
    };
    for (uint8_t i = 0; i < 4; ++i) feed(s, rtp(i));
    // A BYE of another source, on the RTCP channel and as a packet on the
    // RTP channel that reads as RTCP (noise can), leaves the media playing.
    feed(s, interleaved(3, std::vector<uint8_t>{0x81, 203, 0, 1, 0, 0, 0, 7}));
    feed(s, interleaved(2, std::vector<uint8_t>{0x80, 200, 0, 1, 0xAB, 0xCD, 0, 1, 0x81, 203, 0, 1, 0x55, 0, 0, 9}));
    EXPECT_FALSE(s.finished());
    const size_t frames = sink.frames.size();
    for (uint8_t i = 4; i < 8; ++i) feed(s, rtp(i));
    EXPECT_GT(sink.frames.size(), frames) << "the media stopped after a BYE of another source";
    // A BYE of its own SSRC ends it.
    feed(s, interleaved(3, std::vector<uint8_t>{0x81, 203, 0, 1, 0, 0, 0, 9}));
    ASSERT_TRUE(s.finished());
    // The end of the stream first, then the close.
    ASSERT_GE(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[sink.events.size() - 2], rtsp::kEventEndOfStream);
    EXPECT_EQ(sink.events.back(), rtsp::kEventClosed);
    EXPECT_EQ(sink.last().method, "TEARDOWN");
}

// ---- the interleaved framer ----

TEST(RtspInterleavedFramer, SplitAtEveryByte)
{
    // Text and frames in turn: a "$" inside a message is text, a frame of
    // the largest size, an empty frame.
    std::string reply = reply_text(3, 200, "X-Note: costs $5\r\n", "body with $ inside");
    std::vector<uint8_t> big(rtsp::RtspInterleavedFramer::kMaxFrame);
    for (size_t i = 0; i < big.size(); ++i) big[i] = (uint8_t)(i * 7);
    std::vector<uint8_t> small{1, 2, '$', 4};
    std::string stream = interleaved(0, small) + reply + interleaved(1, big) + interleaved(5, {}) + reply +
                         interleaved(2, small);

    struct Reader : rtsp::InterleavedReader {
        ClientStream text;  // splits at the empty line; counts bodies by Content-Length below
        std::string buffered;
        std::vector<std::string> messages;
        std::vector<SentFrame> frames;
        rtsp::TextState on_text(const uint8_t *d, size_t n) override
        {
            buffered.append((const char *)d, n);
            for (;;) {
                size_t end = buffered.find("\r\n\r\n");
                if (end == std::string::npos) break;
                size_t cl = buffered.find("Content-Length: ");
                size_t body = cl != std::string::npos && cl < end ? std::stoul(buffered.substr(cl + 16)) : 0;
                if (buffered.size() < end + 4 + body) break;
                messages.push_back(buffered.substr(0, end + 4 + body));
                buffered.erase(0, end + 4 + body);
            }
            return buffered.empty() ? rtsp::TextState::Between : rtsp::TextState::InMessage;
        }
        void on_frame(uint8_t ch, const uint8_t *d, size_t n) override
        {
            frames.push_back(SentFrame{ch, std::vector<uint8_t>(d, d + n)});
        }
    };
    auto check = [&](const Reader &r) {
        ASSERT_EQ(r.messages.size(), 2u);
        EXPECT_EQ(r.messages[0], reply);
        EXPECT_EQ(r.messages[1], reply);
        ASSERT_EQ(r.frames.size(), 4u);
        EXPECT_EQ(r.frames[0].channel, 0);
        EXPECT_EQ(r.frames[0].data, small);
        EXPECT_EQ(r.frames[1].channel, 1);
        EXPECT_EQ(r.frames[1].data, big);
        EXPECT_EQ(r.frames[2].channel, 5);
        EXPECT_TRUE(r.frames[2].data.empty());
        EXPECT_EQ(r.frames[3].data, small);
    };
    {
        Reader r;
        rtsp::RtspInterleavedFramer f;
        ASSERT_TRUE(f.feed((const uint8_t *)stream.data(), stream.size(), r));
        check(r);
    }
    // Two pieces, cut at every byte up to the big frame's first bytes and
    // around its end (the whole stream cut everywhere would take long).
    std::vector<size_t> cuts;
    size_t big_at = interleaved(0, small).size() + reply.size();
    for (size_t k = 1; k < big_at + 8; ++k) cuts.push_back(k);
    for (size_t k = big_at + big.size() - 4; k < stream.size(); ++k) cuts.push_back(k);
    for (size_t k : cuts) {
        SCOPED_TRACE(k);
        Reader r;
        rtsp::RtspInterleavedFramer f;
        ASSERT_TRUE(f.feed((const uint8_t *)stream.data(), k, r));
        EXPECT_LE(f.held(), rtsp::RtspInterleavedFramer::kMaxFrame);
        ASSERT_TRUE(f.feed((const uint8_t *)stream.data() + k, stream.size() - k, r));
        check(r);
    }
    {
        Reader r;
        rtsp::RtspInterleavedFramer f;
        for (char c : stream) {
            ASSERT_TRUE(f.feed((const uint8_t *)&c, 1, r));
            ASSERT_LE(f.held(), rtsp::RtspInterleavedFramer::kMaxFrame);
        }
        check(r);
    }
    uint8_t header[4];
    EXPECT_TRUE(rtsp::RtspInterleavedFramer::write_header(3, 65535, header));
    EXPECT_EQ(std::vector<uint8_t>(header, header + 4), (std::vector<uint8_t>{'$', 3, 0xff, 0xff}));
    EXPECT_FALSE(rtsp::RtspInterleavedFramer::write_header(3, 65536, header));
}

TEST(RtspClientSession, InterleavedMediaSplitAtEveryByte)
{
    // RTP of one picture in three fragments, an RTSP reply and a server
    // request between them, cut into two pieces at every byte.
    const auto &video = qorv::test::h264_frames();
    ASSERT_GE(video.size(), 2u);
    std::vector<qorv::test::MediaFrame> two(video.begin(), video.begin() + 6);
    auto packets = pack(two, 96, "H264", 90000);
    ASSERT_GE(packets.size(), 6u);
    RecordingSink probe;
    std::string stream;
    for (size_t i = 0; i < packets.size(); ++i) {
        stream += interleaved(0, packets[i]);
        if (i == 1) stream += "GET_PARAMETER rtsp://h/s RTSP/1.0\r\nCSeq: 40\r\n\r\n";
    }
    std::vector<size_t> cuts;
    for (size_t k = 1; k < stream.size(); k += (k < 200 || k + 200 > stream.size()) ? 1 : 97) cuts.push_back(k);
    for (size_t k : cuts) {
        SCOPED_TRACE(k);
        RecordingSink sink;
        RtspClientSession s(options(), sink);
        s.start(0);
        ASSERT_TRUE(play_to(s, sink));
        size_t requests = sink.out.requests.size();
        s.on_tcp_bytes((const uint8_t *)stream.data(), k);
        s.on_tcp_bytes((const uint8_t *)stream.data() + k, stream.size() - k);
        ASSERT_FALSE(s.finished());
        ASSERT_EQ(sink.frames.size(), two.size());
        for (size_t i = 0; i < two.size(); ++i) ASSERT_EQ(sink.frames[i].data, four_byte_start_codes(two[i].data));
        ASSERT_EQ(sink.out.requests.size(), requests + 1);
        EXPECT_EQ(sink.last().get("cseq"), "40");
    }
}

// ---- hostile servers ----

TEST(RtspClientSession, HostileRepliesEndTheSessionBounded)
{
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"a body over the cap", reply_text(2, 200, "Content-Type: application/sdp\r\n", std::string(70000, 'v'))},
        {"a Content-Length far over the cap", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 999999999999\r\n\r\n"},
        {"endless headers", "RTSP/1.0 200 OK\r\nCSeq: 2\r\n" + std::string(70000, 'h')},
        {"many header lines", "RTSP/1.0 200 OK\r\nCSeq: 2\r\n" + [] {
             std::string t;
             for (int i = 0; i < 300; ++i) t += "X-" + std::to_string(i) + ": 1\r\n";
             return t;
         }()},
        {"binary garbage", std::string("\x01\x02\x03\xff garbage\r\n\r\n", 16)},
        {"an SDP of too many media",
         reply_text(2, 200, "Content-Type: application/sdp\r\n", [] {
             std::string t = "v=0\r\no=- 1 1 IN IP4 h\r\ns=s\r\nt=0 0\r\n";
             for (int i = 0; i < 9; ++i) t += "m=audio 0 RTP/AVP 0\r\n";
             return t;
         }())},
        {"an SDP that does not parse", reply_text(2, 200, "Content-Type: application/sdp\r\n", "not an sdp")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        RtspClientSession s(options(), sink);
        s.start(0);
        feed(s, reply_text(1, 200, "Public: DESCRIBE\r\n"));
        // Byte by byte for the first part, then the rest in one piece.
        size_t split = std::min<size_t>(c.bytes.size(), 300);
        for (size_t i = 0; i < split && !s.finished(); ++i) s.on_tcp_bytes((const uint8_t *)c.bytes.data() + i, 1);
        if (!s.finished()) s.on_tcp_bytes((const uint8_t *)c.bytes.data() + split, c.bytes.size() - split);
        EXPECT_LE(s.held_bytes(), (size_t)HTTP_PARSER_MAX_HEADER_SIZE + 64 * 1024 + 16);
        ASSERT_TRUE(s.finished());
        EXPECT_EQ(sink.events.back(), rtsp::kEventRequestFailed);
        EXPECT_EQ(sink.closes, 1);
    }
}

TEST(RtspClientSession, ServerThatMarksEverySliceStillGivesWholePictures)
{
    qorv::test::H264Params vp;
    vp.slices = 2;
    vp.duration_ms = 1000;
    const auto &video = qorv::test::h264_frames(vp);
    ASSERT_GE(video.size(), 4u);
    auto packets = pack_marking_every_slice(video);
    RecordingSink sink;
    RtspClientSession s(options(), sink);
    s.start(0);
    ASSERT_TRUE(play_to(s, sink));
    for (const auto &p : packets) feed(s, interleaved(0, p));
    // The first picture goes out cut in two before the session sees the
    // second slice; from then on pictures end at a new time stamp (the last
    // one waits for the next).
    ASSERT_EQ(sink.frames.size(), video.size());
    EXPECT_TRUE(sink.frames[1].lost);
    for (size_t i = 2; i < sink.frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sink.frames[i].data, four_byte_start_codes(video[i - 1].data));
        EXPECT_FALSE(sink.frames[i].lost);
    }
}

TEST(RtspClientSession, WholeH265PicturesAndTheirSize)
{
    qorv::test::H264Params vp;
    vp.slices = 2;
    vp.duration_ms = 1000;
    const auto &video = qorv::test::h265_frames(vp);
    ASSERT_GE(video.size(), 4u);
    auto packets = marker_per_picture(pack(video, 98, "H265", 90000));
    RecordingSink sink;
    RtspClientSession s(options(), sink);
    s.start(0);
    PlayScript script;
    script.sdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=s\r\nt=0 0\r\nm=video 0 RTP/AVP 98\r\n"
                 "a=rtpmap:98 H265/90000\r\na=control:v\r\n";
    ASSERT_TRUE(play_to(s, sink, script));
    for (const auto &p : packets) feed(s, interleaved(0, p));
    ASSERT_EQ(sink.frames.size(), video.size());
    for (size_t i = 0; i < video.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sink.frames[i].data, four_byte_start_codes(video[i].data));
        EXPECT_EQ(sink.frames[i].type, video[i].key ? rtsp::kFrameVideoKey : rtsp::kFrameVideo);
        EXPECT_EQ(sink.frames[i].codec, RTSP_VIDEO_H265);
    }
    ASSERT_TRUE(sink.frames[0].with_metadata);
    EXPECT_EQ(sink.frames[0].metadata.video_codec, RTSP_VIDEO_H265);
    EXPECT_EQ(sink.frames[0].metadata.video_width, vp.width);
    EXPECT_EQ(sink.frames[0].metadata.video_height, vp.height);
    EXPECT_EQ(sink.frames[0].metadata.audio_codec, 0);
}

TEST(RtspClientSession, AConnectionThatTakesNoMoreBytesEndsTheSession)
{
    RecordingSink sink;
    RtspClientSession s(options(), sink);
    s.start(0);
    ASSERT_TRUE(play_to(s, sink));
    sink.refuse_tcp = true;
    EXPECT_EQ(s.seek_npt(1000), -1);
    ASSERT_TRUE(s.finished());
    EXPECT_EQ(sink.events.back(), rtsp::kEventRequestFailed);
    EXPECT_EQ(sink.closes, 1);
    EXPECT_EQ(s.pending_requests(), 0u);
}

TEST(RtspClientSession, ASinkThatStopsFromInsideItsCallbacks)
{
    // The owner's usual reaction, teardown() on a final event or on a
    // command result, made from inside the call.
    struct StoppingSink : RecordingSink {
        RtspClientSession *session = nullptr;
        void on_event(int code) override
        {
            RecordingSink::on_event(code);
            if (rtsp::client_event_is_final(code)) {
                EXPECT_EQ(session->teardown(), -12);
            }
        }
        void on_command_result(const rtsp::CommandResult &r) override
        {
            RecordingSink::on_command_result(r);
            session->teardown();
        }
    };
    StoppingSink sink;
    ClientOptions o = options();
    o.data_timeout_ms = 5000;
    RtspClientSession s(o, sink);
    sink.session = &s;
    s.start(0);
    ASSERT_TRUE(play_to(s, sink));
    ASSERT_EQ(s.seek_npt(5), 0);
    s.on_tick(6000);  // the silence ends the session; the seek is aborted first
    ASSERT_TRUE(s.finished());
    EXPECT_EQ(sink.closes, 1);
    size_t teardowns = 0;
    for (const auto &r : sink.out.requests) teardowns += r.method == "TEARDOWN";
    EXPECT_EQ(teardowns, 1u);
    EXPECT_EQ(sink.events.back(), rtsp::kEventTimeout);
    ASSERT_EQ(sink.results.size(), 1u);
    EXPECT_EQ(sink.results[0].result, rtsp::kResultAborted);
}

TEST(RtspClientSession, NoCredentialOrQueryReachesTheLog)
{
    qorv::test::LogCapture log;
    {
        RecordingSink sink;
        RtspClientSession s(options("rtsp://admin:s3cretPw@192.0.2.10/live/cam?token=T0KEN123&x=1"), sink, 31);
        s.start(0);
        feed(s, reply_text(1, 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n"));
        PlayScript script;
        script.content_base = "rtsp://192.0.2.10/live/cam/?token=T0KEN123";
        ASSERT_TRUE(play_to(s, sink, script));
        feed(s, "REDIRECT * RTSP/1.0\r\nCSeq: 9\r\nLocation: rtsp://admin:s3cretPw@other/x?token=T0KEN123\r\n\r\n");
        ASSERT_TRUE(s.finished());
        // A text that is no URL at all, with a password in it.
        RecordingSink sink2;
        RtspClientSession bad(options("http://admin:s3cretPw@h/x?token=T0KEN123"), sink2, 32);
        EXPECT_FALSE(bad.valid());
    }
    std::string text = log.text();
    EXPECT_NE(text.find("[rtsp][31]"), std::string::npos);
    EXPECT_NE(text.find("rtsp://192.0.2.10/live/cam"), std::string::npos);
    EXPECT_EQ(text.find("s3cretPw"), std::string::npos) << text;
    EXPECT_EQ(text.find("T0KEN123"), std::string::npos) << text;
    EXPECT_EQ(text.find("admin"), std::string::npos) << text;
}

TEST(RtspClientSession, TheBackChannelsFormatToTalkIn)
{
    struct Case {
        const char *name;
        const char *formats;  // the back channel's m= formats and rtpmaps
        int payload;
        const char *encoding;
        int rate;
        int codec;
    } cases[] = {
        {"the first one a packer has", "97 0 8\r\na=rtpmap:97 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000",
         0, "PCMU", 8000, RTSP_AUDIO_PCMU},
        {"AAC at 16 kHz", "96\r\na=rtpmap:96 MPEG4-GENERIC/16000/1\r\na=fmtp:96 config=1408", 96, "MPEG4-GENERIC", 16000,
         RTSP_AUDIO_AAC},
        {"static A-law without rtpmap", "8", 8, "PCMA", 8000, RTSP_AUDIO_PCMA},
        {"nothing we pack: the first", "97\r\na=rtpmap:97 opus/48000/2", 97, "opus", 48000, RTSP_CODEC_UNKNOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        ClientOptions o = options("rtsp://h/s");
        o.talk_mode = 1;
        RtspClientSession s(o, sink);
        s.start(0);
        PlayScript script;
        script.sdp = std::string("v=0\r\no=- 1 1 IN IP4 h\r\ns=s\r\nt=0 0\r\nm=audio 0 RTP/AVP 8\r\na=control:a\r\n"
                                 "m=audio 0 RTP/AVP ") +
                     c.formats + "\r\na=sendonly\r\na=control:back\r\n";
        script.content_base = "rtsp://b/";
        ASSERT_TRUE(play_to(s, sink, script));
        ASSERT_EQ(s.back_channel(), 1);
        const rtsp::SessionMedia &b = s.media()[1];
        EXPECT_EQ(b.payload, c.payload);
        EXPECT_EQ(b.encoding, c.encoding);
        EXPECT_EQ(b.clock_rate, c.rate);
        EXPECT_EQ(b.codec, c.codec);
        EXPECT_TRUE(b.setup_done);
        EXPECT_EQ(b.interleaved[0], 2);
        // Talk packets go out on its channel.
        uint8_t rtp[14] = {0x80, (uint8_t)c.payload, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0xd5, 0xd5};
        ASSERT_EQ(s.send_media_packet(1, false, rtp, sizeof(rtp)), 0);
        ASSERT_FALSE(sink.out.frames.empty());
        EXPECT_EQ(sink.out.frames.back().channel, 2);
        EXPECT_EQ(sink.out.frames.back().data, std::vector<uint8_t>(rtp, rtp + sizeof(rtp)));
        EXPECT_EQ(s.send_media_packet(0, false, rtp, sizeof(rtp)), -12);  // not set up in talk-only mode
        std::vector<uint8_t> huge(70000);
        EXPECT_EQ(s.send_media_packet(1, false, huge.data(), huge.size()), -7);
    }
}

TEST(RtspClientSession, ParameterSetsOfTheSdpGoBeforeKeyFramesWithoutThem)
{
    // Once from the DESCRIBE's SDP, once announced by the server in mid-stream.
    const std::vector<uint8_t> sps{0x67, 0x42, 0xe0, 0x1f, 0x95, 0xa8, 0x14, 0x01, 0x6e, 0x40};
    const std::vector<uint8_t> pps{0x68, 0xce, 0x3c, 0x80};
    const std::vector<uint8_t> sps2{0x67, 0x42, 0xe0, 0x1e};
    auto expect_sets = [](const ReceivedFrame &f, const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
        std::vector<uint8_t> want{0, 0, 0, 1};
        want.insert(want.end(), a.begin(), a.end());
        want.insert(want.end(), {0, 0, 0, 1});
        want.insert(want.end(), b.begin(), b.end());
        want.insert(want.end(), {0, 0, 0, 1, 0x65, 0x88});
        EXPECT_EQ(f.data, want);
    };
    RecordingSink sink;
    RtspClientSession s(options(), sink);
    s.start(0);
    PlayScript script;
    script.sdp = "v=0\r\no=- 1 1 IN IP4 h\r\ns=s\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                 "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LgH5WoFAFuQA==,aM48gA==\r\na=control:v\r\n";
    ASSERT_TRUE(play_to(s, sink, script));
    auto idr = [](uint8_t seq) {
        return std::vector<uint8_t>{0x80, 0xe0, 0, seq, 0, 0, 0x0e, (uint8_t)(seq * 16), 0, 0, 0, 1, 0x65, 0x88};
    };
    for (uint8_t i = 0; i < 5; ++i) feed(s, interleaved(0, idr(i)));
    ASSERT_GE(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0].type, rtsp::kFrameVideoKey);
    expect_sets(sink.frames[0], sps, pps);
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 h\r\ns=s\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                      "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LgHg==,aM48gA==\r\n";
    feed(s, "ANNOUNCE rtsp://h/s RTSP/1.0\r\nCSeq: 4\r\nContent-Type: application/sdp\r\nContent-Length: " +
                std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    size_t before = sink.frames.size();
    for (uint8_t i = 5; i < 8; ++i) feed(s, interleaved(0, idr(i)));
    ASSERT_GT(sink.frames.size(), before);
    expect_sets(sink.frames.back(), sps2, pps);
}

TEST(RtspClientSession, SequenceAndTimeJumpsKeepTimeStampsMonotonic)
{
    struct Packet {
        uint16_t seq;
        uint32_t ts;
    };
    auto run = [](uint16_t seq, uint32_t ts, int n, std::vector<Packet> *out) {
        for (int i = 0; i < n; ++i) out->push_back(Packet{(uint16_t)(seq + i), ts + (uint32_t)i * 160});
    };
    struct Case {
        const char *name;
        std::vector<Packet> packets;
        size_t min_frames;
    };
    std::vector<Case> cases;
    {
        Case c{"time jumps an hour ahead", {}, 20};
        run(100, 1000, 10, &c.packets);
        run(110, 1000 + 3600u * 8000u, 10, &c.packets);
        cases.push_back(c);
    }
    {
        Case c{"time jumps back to zero", {}, 20};
        run(100, 5000000, 10, &c.packets);
        run(110, 0, 10, &c.packets);
        cases.push_back(c);
    }
    {
        Case c{"time wraps at 2^32", {}, 20};
        run(100, 0xffffffffu - 160 * 5, 20, &c.packets);
        cases.push_back(c);
    }
    {
        Case c{"sequence jumps", {}, 20};
        run(100, 1000, 10, &c.packets);
        run(30000, 1000 + 1600, 10, &c.packets);
        cases.push_back(c);
    }
    {
        Case c{"sequence wraps", {}, 20};
        run(65530, 1000, 20, &c.packets);
        cases.push_back(c);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        RtspClientSession s(options(), sink);
        s.start(0);
        ASSERT_TRUE(play_to(s, sink));
        for (const Packet &p : c.packets) feed_g711(s, p.seq, p.ts);
        ASSERT_GE(sink.frames.size(), c.min_frames);
        for (size_t i = 1; i < sink.frames.size(); ++i) {
            uint64_t step = sink.frames[i].pts_ms - sink.frames[i - 1].pts_ms;
            EXPECT_TRUE(sink.frames[i].pts_ms > sink.frames[i - 1].pts_ms && step <= 100)
                << i << ": " << sink.frames[i - 1].pts_ms << " -> " << sink.frames[i].pts_ms;
        }
    }
}

// The reorder queue of a received media, seen by the packets the session
// hands on (in sequence order): G.711 packets of 20 ms at 8 kHz, each step
// a packet written (its number, its time in packets of 20 ms) or the
// numbers handed on so far.
TEST(RtspClientSession, ReorderQueueWaitsBoundedlyAndFollowsRestarts)
{
    struct Step {
        bool check;
        uint16_t seq;   // written
        uint32_t tick;  // its time stamp in 160-sample packets
        std::vector<uint16_t> out;  // handed on so far
    };
    auto W = [](uint16_t seq, uint32_t tick) { return Step{false, seq, tick, {}}; };
    auto R = [](std::vector<uint16_t> out) { return Step{true, 0, 0, std::move(out)}; };
    // Runs of consecutive packets (first number, first tick, count), then
    // the steps after them.
    using Run = std::array<uint32_t, 3>;
    auto runs = [&](std::initializer_list<Run> rs, std::initializer_list<Step> after) {
        std::vector<Step> steps;
        for (const Run &r : rs)
            for (uint32_t i = 0; i < r[2]; ++i) steps.push_back(W((uint16_t)(r[0] + i), r[1] + i));
        steps.insert(steps.end(), after);
        return steps;
    };
    auto seqs = [](std::initializer_list<std::pair<uint16_t, int>> spans) {
        std::vector<uint16_t> v;
        for (const auto &sp : spans)
            for (int i = 0; i < sp.second; ++i) v.push_back((uint16_t)(sp.first + i));
        return v;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"reordered from the very first packet on",
         runs({}, {W(11, 11), W(10, 10), W(13, 13), W(12, 12), W(14, 14), R(seqs({{10, 5}}))})},
        // 15 .. 18 are 60 ms after 15, 19 is 80 ms, 20 is 100 ms: 14 is given up.
        {"a gap is waited for 100 ms of media, then passed",
         runs({{10, 10, 4}, {15, 15, 4}},
              {R(seqs({{10, 4}})), W(19, 19), R(seqs({{10, 4}})), W(20, 20), R(seqs({{10, 4}, {15, 6}}))})},
        {"a late packet within the wait takes its place",
         runs({{10, 10, 4}}, {W(15, 15), W(16, 16), W(14, 14), R(seqs({{10, 7}}))})},
        {"a duplicate and a packet read past are dropped",
         runs({{10, 10, 4}}, {W(12, 12), W(14, 14), W(14, 14), W(13, 13), R(seqs({{10, 5}}))})},
        {"a camera restarts with a lower number: no packet lost",
         runs({{5000, 100, 10}, {100, 0, 10}}, {R(seqs({{5000, 10}, {100, 10}}))})},
        {"a camera restarts with a higher number: no packet lost",
         runs({{100, 100, 10}, {30000, 5000, 10}}, {R(seqs({{100, 10}, {30000, 10}}))})},
        {"a stray packet far off is dropped, the stream goes on",
         runs({{10, 10, 4}}, {W(40000, 14), W(14, 14), W(15, 15), W(16, 16), R(seqs({{10, 7}}))})},
        {"across the wrap, reordered",
         runs({{65532, 10, 4}}, {W(1, 15), W(0, 14), W(2, 16), R({65532, 65533, 65534, 65535, 0, 1, 2})})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        RtspClientSession s(options(), sink);
        s.start(0);
        ASSERT_TRUE(play_to(s, sink));
        for (const Step &st : c.steps) {
            if (!st.check) {
                feed_g711(s, st.seq, st.tick * 160);
                continue;
            }
            std::vector<uint16_t> got;
            for (const auto &p : sink.rtp) got.push_back((uint16_t)(p[2] << 8 | p[3]));
            EXPECT_EQ(got, st.out);
        }
        EXPECT_EQ(sink.frames.size(), sink.rtp.size());
    }
}

TEST(RtspClientSession, RtpInfoGivesTheMediaTheirCommonStart)
{
    struct Case {
        const char *name;
        std::string rtp_info;
        uint64_t first_pts;
    } cases[] = {
        {"no RTP-Info: from the first packet", "", 0},
        {"the audio starts 500 ms after the range start",
         "url=rtsp://192.0.2.10/live/cam/trackID=0;seq=1;rtptime=90000,url=rtsp://192.0.2.10/live/cam/trackID=1;seq=7;"
         "rtptime=4000",
         500},
        {"relative URLs, a space after the comma", "url=trackID=0;seq=1;rtptime=0, url=trackID=1;seq=7;rtptime=7200", 100},
        {"an RTP time far off is not believed", "url=trackID=1;seq=7;rtptime=3000000000", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        RtspClientSession s(options(), sink);
        s.start(0);
        PlayScript script;
        script.rtp_info = c.rtp_info;
        ASSERT_TRUE(play_to(s, sink, script));
        for (uint16_t i = 0; i < 6; ++i) {
            uint32_t ts = 8000 + i * 160u;
            std::vector<uint8_t> rtp{0x80, 8, 0, (uint8_t)(7 + i), (uint8_t)(ts >> 24), (uint8_t)(ts >> 16),
                                     (uint8_t)(ts >> 8), (uint8_t)ts, 0, 0, 0, 3};
            rtp.insert(rtp.end(), 160, 0xd5);
            feed(s, interleaved(2, rtp));
        }
        ASSERT_GE(sink.frames.size(), 2u);
        EXPECT_EQ(sink.frames[0].pts_ms, c.first_pts);
        EXPECT_EQ(sink.frames[1].pts_ms, c.first_pts + 20);
        if (!c.rtp_info.empty() && c.first_pts != 0) {
            EXPECT_TRUE(s.media()[1].has_rtp_info);
            EXPECT_EQ(s.media()[1].rtp_info_seq, 7u);
        }
    }
}

TEST(RtspClientSession, LargestInterleavedFramesAndOversizedPictures)
{
    RecordingSink sink;
    ClientOptions o = options();
    o.max_frame_bytes = 256 * 1024;
    o.max_queued_rtp_bytes = 512 * 1024;
    RtspClientSession s(o, sink);
    s.start(0);
    ASSERT_TRUE(play_to(s, sink));
    // Pictures of ten FU-A fragments in frames of 65,535 bytes: 655 kB each,
    // over the picture cap, dropped; then a small picture, flagged as
    // coming after a loss.
    auto fu = [](uint16_t seq, uint32_t ts, bool start, bool end, size_t size) {
        std::vector<uint8_t> p{0x80, (uint8_t)(96 | (end ? 0x80 : 0)), (uint8_t)(seq >> 8), (uint8_t)seq,
                               (uint8_t)(ts >> 24), (uint8_t)(ts >> 16), (uint8_t)(ts >> 8), (uint8_t)ts, 0, 0, 0, 1,
                               0x7c, (uint8_t)((start ? 0x80 : 0) | (end ? 0x40 : 0) | 5)};
        p.resize(size, 0x55);
        return p;
    };
    uint16_t seq = 0;
    for (uint32_t pic = 0; pic < 3; ++pic) {
        for (int k = 0; k < 10; ++k) {
            feed(s, interleaved(0, fu(seq++, pic * 3600, k == 0, k == 9, rtsp::RtspInterleavedFramer::kMaxFrame)));
            ASSERT_LE(s.held_bytes(), o.max_queued_rtp_bytes + o.max_frame_bytes + 2 * rtsp::RtspInterleavedFramer::kMaxFrame);
        }
    }
    for (uint32_t pic = 3; pic < 8; ++pic) feed(s, interleaved(0, fu(seq++, pic * 3600, true, true, 100)));
    ASSERT_FALSE(s.finished());
    ASSERT_FALSE(sink.frames.empty());
    for (const auto &f : sink.frames) EXPECT_LE(f.data.size(), o.max_frame_bytes);
    EXPECT_TRUE(sink.frames[0].lost);
    EXPECT_EQ(sink.frames[0].data.size(), 4u + 100 - 12 - 2 + 1);  // start code, NAL header, the fragment's bytes
}

TEST(RtspClientSession, InterleavedChannelsAsGranted)
{
    struct Case {
        const char *name;
        std::string video_transport;
        std::string audio_transport;
        int audio_channel;  // where the audio's RTP comes
        int video_channel;
    } cases[] = {
        {"as asked", "RTP/AVP/TCP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;interleaved=2-3", 2, 0},
        {"no interleaved= in the reply: the channels asked for", "RTP/AVP/TCP;unicast", "RTP/AVP/TCP;unicast", 2, 0},
        {"other channels granted", "RTP/AVP/TCP;unicast;interleaved=10-11", "RTP/AVP/TCP;unicast;interleaved=4-5", 4,
         10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        RtspClientSession s(options(), sink);
        s.start(0);
        feed(s, reply_text(1, 200, "Public: DESCRIBE, SETUP, PLAY\r\n"));
        feed(s, reply_text(2, 200, "Content-Type: application/sdp\r\n", camera_sdp()));
        feed(s, reply_text(3, 200, "Session: 9\r\nTransport: " + c.video_transport + "\r\n"));
        feed(s, reply_text(4, 200, "Session: 9\r\nTransport: " + c.audio_transport + "\r\n"));
        feed(s, reply_text(5, 200, "Session: 9\r\n"));
        ASSERT_EQ(s.state(), SessionState::Playing);
        EXPECT_EQ(s.media()[1].interleaved[0], c.audio_channel);
        EXPECT_EQ(s.media()[0].interleaved[0], c.video_channel);
        for (uint8_t i = 0; i < 6; ++i) {
            std::vector<uint8_t> rtp{0x80, 8, 0, i, 0, 0, 0, (uint8_t)(i * 160), 0, 0, 0, 3};
            rtp.insert(rtp.end(), 160, 0xd5);
            feed(s, interleaved((uint8_t)c.audio_channel, rtp));
            feed(s, interleaved(40, rtp));  // no media's channel: dropped
        }
        ASSERT_GE(sink.frames.size(), 2u);
        for (const auto &f : sink.frames) EXPECT_EQ(f.media, 1);
    }
}

TEST(RtspClientSession, LineEndsBetweenFramesAndMessages)
{
    RecordingSink sink;
    RtspClientSession s(options(), sink);
    s.start(0);
    ASSERT_TRUE(play_to(s, sink));
    ASSERT_EQ(s.pause(), 0);
    std::string stream;
    for (uint8_t i = 0; i < 6; ++i) {
        std::vector<uint8_t> rtp{0x80, 8, 0, i, 0, 0, 0, (uint8_t)(i * 160), 0, 0, 0, 3};
        rtp.insert(rtp.end(), 160, 0xd5);
        stream += interleaved(2, rtp) + (i % 2 ? "\r\n" : "\n");
        if (i == 3) stream += reply_text(sink.last().cseq, 200) + "\r\n\r\n";
    }
    for (char c : stream) s.on_tcp_bytes((const uint8_t *)&c, 1);
    EXPECT_FALSE(s.finished());
    EXPECT_EQ(s.state(), SessionState::Paused);
    EXPECT_GE(sink.frames.size(), 2u);
}

TEST(RtspClientSession, MetadataOfTheAudioFromTheSdp)
{
    struct Case {
        const char *name;
        std::string audio;  // m= line onwards
        int codec;
        int channels;
        int rate;
    } cases[] = {
        {"stereo AAC is stereo", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
                                 "a=fmtp:97 streamtype=5;mode=AAC-hbr;config=1190;sizelength=13;indexlength=3\r\n",
         RTSP_AUDIO_AAC, 2, 48000},
        {"mono AAC at 16 kHz", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=fmtp:97 config=1408\r\n",
         RTSP_AUDIO_AAC, 1, 16000},
        {"static A-law", "m=audio 0 RTP/AVP 8\r\n", RTSP_AUDIO_PCMA, 1, 8000},
        {"stereo mu-law at 16 kHz", "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/16000/2\r\n", RTSP_AUDIO_PCMU, 2, 16000},
        {"a codec not read: no audio", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 opus/48000/2\r\n", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        RtspClientSession s(options(), sink);
        s.start(0);
        PlayScript script;
        script.sdp = "v=0\r\no=- 1 1 IN IP4 h\r\ns=s\r\nt=3900000000 3900000090\r\n" + c.audio + "a=control:a\r\n";
        ASSERT_TRUE(play_to(s, sink, script));
        EXPECT_EQ(s.metadata().audio_codec, c.codec);
        EXPECT_EQ(s.metadata().audio_channels, c.channels);
        EXPECT_EQ(s.metadata().audio_sample_rate, c.rate);
        EXPECT_EQ(s.metadata().audio_sample_bits, c.codec ? 16 : 0);
        EXPECT_EQ(s.metadata().duration, 90);
        EXPECT_EQ(s.metadata().video_codec, 0);
    }
}

// ---- ONVIF metadata and program streams ----

namespace {

std::string metadata_sdp()
{
    return "v=0\r\n"
           "o=- 1 1 IN IP4 192.0.2.10\r\n"
           "s=cam\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "t=0 0\r\n"
           "a=control:*\r\n"
           "m=video 0 RTP/AVP 96\r\n"
           "a=rtpmap:96 H264/90000\r\n"
           "a=control:trackID=0\r\n"
           "m=application 0 RTP/AVP 107\r\n"
           "a=rtpmap:107 vnd.onvif.metadata/90000\r\n"
           "a=control:trackID=1\r\n";
}

std::vector<uint8_t> rtp_packet(uint8_t pt, uint16_t seq, uint32_t ts, bool marker, const std::string &payload)
{
    const uint8_t header[] = {0x80, (uint8_t)((marker ? 0x80 : 0) | pt), (uint8_t)(seq >> 8), (uint8_t)seq,
                              (uint8_t)(ts >> 24), (uint8_t)(ts >> 16), (uint8_t)(ts >> 8), (uint8_t)ts,
                              0, 0, 0x12, 0x34};
    std::vector<uint8_t> p;
    p.reserve(sizeof header + payload.size());
    p.insert(p.end(), header, header + sizeof header);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

size_t setups_sent(const RecordingSink &sink)
{
    size_t n = 0;
    for (const auto &r : sink.out.requests) n += r.method == "SETUP";
    return n;
}

}  // namespace

// The metadata media of an ONVIF camera are set up (unless asked not to),
// and each XML document, however many packets it takes, is one frame of
// type 7; a document whose last packet is lost is not handed out.
TEST(RtspClientSession, OnvifMetadataDocumentsAreFrames)
{
    const std::string doc1 = "<tt:MetadataStream><tt:Event>motion</tt:Event>";
    const std::string doc1b = "</tt:MetadataStream>";
    const std::string doc2 = "<tt:MetadataStream/>";
    const std::string cut = "<tt:MetadataStream><tt:Ev";
    for (bool wanted : {true, false}) {
        SCOPED_TRACE(wanted);
        RecordingSink sink;
        ClientOptions o = options();
        o.metadata = wanted;  // off by default
        RtspClientSession s(o, sink);
        s.start(0);
        PlayScript script;
        script.sdp = metadata_sdp();
        ASSERT_TRUE(play_to(s, sink, script));
        EXPECT_EQ(setups_sent(sink), wanted ? 2u : 1u);
        if (!wanted) continue;
        feed(s, interleaved(2, rtp_packet(107, 1, 9000, false, doc1)));
        feed(s, interleaved(2, rtp_packet(107, 2, 9000, true, doc1b)));
        feed(s, interleaved(2, rtp_packet(107, 3, 18000, false, cut)));  // its end never comes
        feed(s, interleaved(2, rtp_packet(107, 4, 27000, true, doc2)));
        feed(s, interleaved(2, rtp_packet(107, 5, 36000, true, doc2)));
        std::vector<const ReceivedFrame *> meta;
        for (const auto &f : sink.frames)
            if (f.type == rtsp::kFrameMetadata) meta.push_back(&f);
        ASSERT_EQ(meta.size(), 3u);
        EXPECT_EQ(std::string(meta[0]->data.begin(), meta[0]->data.end()), doc1 + doc1b);
        EXPECT_EQ(meta[0]->media, 1);
        EXPECT_FALSE(meta[0]->lost);
        EXPECT_EQ(std::string(meta[1]->data.begin(), meta[1]->data.end()), doc2);
        EXPECT_TRUE(meta[1]->lost);
        EXPECT_FALSE(meta[2]->lost);
        EXPECT_EQ(meta[1]->pts_ms - meta[0]->pts_ms, 200u);
        EXPECT_EQ(meta[2]->pts_ms - meta[1]->pts_ms, 100u);
    }
}

namespace {

struct PsOut {
    std::vector<uint8_t> bytes;
};
void *ps_alloc(void *, size_t bytes) { return malloc(bytes); }
void ps_free(void *, void *p) { free(p); }
int ps_write(void *param, int, void *packet, size_t bytes)
{
    auto *o = (PsOut *)param;
    o->bytes.insert(o->bytes.end(), (uint8_t *)packet, (uint8_t *)packet + bytes);
    return 0;
}

// NAL units of an Annex-B frame without access unit delimiters.
std::vector<std::vector<uint8_t>> nal_units_of(const uint8_t *d, size_t n)
{
    std::vector<std::vector<uint8_t>> out;
    for (const auto &u : qorv::test::h264_nal_units(d, n)) {
        if (u.type == 9) continue;
        out.emplace_back(d + u.offset, d + u.offset + u.size);
    }
    return out;
}

}  // namespace

// An MPEG program stream over RTP ("MP2P") goes through the PS
// demultiplexer: whole H.264 pictures with their key flags and the
// program's clock.
TEST(RtspClientSession, ProgramStreamOverRtpGivesWholeFrames)
{
    const auto &frames = qorv::test::h264_frames();
    ASSERT_GT(frames.size(), 30u);
    // One pack a frame, the packs cut into RTP packets by the MP2P packer.
    std::vector<std::vector<uint8_t>> packets;
    {
        PsOut ps;
        ps_muxer_func_t fn{ps_alloc, ps_free, ps_write};
        ps_muxer_t *mux = ps_muxer_create(&fn, &ps);
        ASSERT_NE(mux, nullptr);
        int stream = ps_muxer_add_stream(mux, PSI_STREAM_H264, nullptr, 0);
        ASSERT_GE(stream, 0);
        Packed out;
        rtp_payload_t h{packer_alloc, packer_free, packer_packet};
        rtp_payload_delegate_t *enc = rtp_payload_encode_create(96, "MP2P", 1000, 0x55, &h, &out);
        ASSERT_NE(enc, nullptr);
        for (size_t i = 0; i < 30; ++i) {
            const auto &f = frames[i];
            ps.bytes.clear();
            const int64_t pts = (int64_t)f.timestamp_ms * 90;
            ASSERT_EQ(ps_muxer_input(mux, stream, f.key ? MPEG_FLAG_IDR_FRAME : 0, pts, pts, f.data.data(),
                                     f.data.size()),
                      0);
            rtp_payload_encode_input(enc, ps.bytes.data(), (int)ps.bytes.size(), (uint32_t)pts);
        }
        rtp_payload_encode_destroy(enc);
        ps_muxer_destroy(mux);
        packets = out.packets;
    }
    RecordingSink sink;
    RtspClientSession s(options(), sink);
    s.start(0);
    PlayScript script;
    script.sdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=cam\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n"
                 "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP2P/90000\r\na=control:trackID=0\r\n";
    ASSERT_TRUE(play_to(s, sink, script));
    for (const auto &p : packets) feed(s, interleaved(0, p));
    // Every picture but the last few, which wait for the packs behind them.
    ASSERT_GE(sink.frames.size(), 27u);
    ASSERT_LE(sink.frames.size(), 30u);
    for (size_t i = 0; i < sink.frames.size(); ++i) {
        SCOPED_TRACE(i);
        const ReceivedFrame &g = sink.frames[i];
        EXPECT_EQ(g.type, frames[i].key ? rtsp::kFrameVideoKey : rtsp::kFrameVideo);
        EXPECT_EQ(g.codec, RTSP_VIDEO_H264);
        EXPECT_EQ(nal_units_of(g.data.data(), g.data.size()),
                  nal_units_of(frames[i].data.data(), frames[i].data.size()));
        EXPECT_EQ(g.pts_ms, frames[i].timestamp_ms - frames[0].timestamp_ms);
        EXPECT_FALSE(g.with_metadata);
    }
    // The RTP packets still go out as they came.
    EXPECT_EQ(sink.rtp.size(), packets.size());
}

// A server that announces another format for a media (ANNOUNCE with an
// SDP) has the media's receiver re-initialised for it: the packets of the
// new format become frames of the new codec, on the same time line; the
// same format with a new payload type keeps its unpacker.
TEST(RtspClientSession, AnnouncedFormatReinitialisesTheMedia)
{
    struct Case {
        const char *name;
        const char *rtpmap;  // of the announced audio
        uint8_t pt;
        int codec;
    } cases[] = {
        {"A-law to mu-law", "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n", 0, RTSP_AUDIO_PCMU},
        {"A-law on a dynamic type", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 PCMA/8000\r\n", 97, RTSP_AUDIO_PCMA},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        RecordingSink sink;
        RtspClientSession s(options(), sink);
        s.start(0);
        ASSERT_TRUE(play_to(s, sink));
        const std::string payload(160, '\x55');
        uint16_t seq = 1;
        for (uint32_t t = 0; t < 4 * 160; t += 160)
            feed(s, interleaved(2, rtp_packet(8, seq++, t, true, payload)));
        const size_t before = sink.frames.size();
        ASSERT_EQ(before, 4u);
        const std::string sdp = std::string("v=0\r\no=- 1 2 IN IP4 192.0.2.10\r\ns=cam\r\nt=0 0\r\n") + k.rtpmap +
                                "a=control:trackID=1\r\n";
        feed(s, "ANNOUNCE rtsp://192.0.2.10/live/cam RTSP/1.0\r\nCSeq: 7\r\nContent-Type: application/sdp\r\n"
                "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
        EXPECT_EQ(sink.last().text.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << sink.last().text;
        for (uint32_t t = 4 * 160; t < 8 * 160; t += 160)
            feed(s, interleaved(2, rtp_packet(k.pt, seq++, t, true, payload)));
        ASSERT_EQ(sink.frames.size(), before + 4);
        for (size_t i = before; i < sink.frames.size(); ++i) {
            EXPECT_EQ(sink.frames[i].codec, k.codec);
            EXPECT_EQ(sink.frames[i].data.size(), 160u);
            EXPECT_EQ(sink.frames[i].pts_ms, 20u * i);  // the time line goes on
        }
        EXPECT_FALSE(s.finished());
    }
}

// The start of a stream as the session saw it: a picture before the first
// parameter sets and a unit whose first fragment was lost are noted once
// each, with the times of the first PLAY answer, RTP packet and key frame;
// the line of the first key frame names them.
TEST(RtspClientSession, FirstKeyFrameLineNamesWhatCameBeforeIt)
{
    qorv::test::LogCapture log;
    RecordingSink sink;
    RtspClientSession s(options(), sink, 41);
    s.start(1000);
    s.on_tick(1040);
    ASSERT_TRUE(play_to(s, sink));
    EXPECT_EQ(s.diagnostics().first_rtp_ms, -1);
    s.on_tick(1100);
    auto nal = [](uint16_t seq, uint32_t ts, bool marker, std::vector<uint8_t> unit) {
        std::vector<uint8_t> p = {0x80, (uint8_t)((marker ? 0x80 : 0) | 96), (uint8_t)(seq >> 8), (uint8_t)seq,
                                  (uint8_t)(ts >> 24), (uint8_t)(ts >> 16), (uint8_t)(ts >> 8), (uint8_t)ts,
                                  0, 0, 0x12, 0x34};
        p.insert(p.end(), unit.begin(), unit.end());
        return interleaved(0, p);
    };
    const std::vector<uint8_t> p_slice = {0x41, 0x9a, 0x00, 0x11};
    const std::vector<uint8_t> sps = {0x67, 0x42, 0x00, 0x1e, 0x95, 0xa8, 0x28, 0x0f, 0x64};
    const std::vector<uint8_t> pps = {0x68, 0xce, 0x3c, 0x80};
    const std::vector<uint8_t> idr = {0x65, 0x88, 0x84, 0x00, 0x33};
    // A picture before any parameter set, then a key picture; then a key
    // picture sent as FU-A whose start fragment is lost.
    feed(s, nal(1, 0, true, p_slice));
    feed(s, nal(2, 3600, false, sps));
    feed(s, nal(3, 3600, false, pps));
    s.on_tick(1250);
    feed(s, nal(4, 3600, true, idr));
    feed(s, nal(5, 7200, false, {0x7c, 0x05, 0x88, 0x84}));  // FU-A middle: its start is gone
    feed(s, nal(6, 7200, true, {0x7c, 0x45, 0x00, 0x33}));   // FU-A end
    feed(s, nal(7, 10800, true, p_slice));
    feed(s, nal(8, 14400, true, p_slice));
    const rtsp::ClientDiagnostics &d = s.diagnostics();
    EXPECT_EQ(d.first_not_key, rtsp::ClientDiagnostics::kFirstNotKey);
    EXPECT_EQ(d.first_not_key_nal, 1);
    EXPECT_EQ(d.start_discarded, rtsp::ClientDiagnostics::kStartDiscarded);
    EXPECT_EQ(d.playing_ms, 40);
    EXPECT_EQ(d.first_rtp_ms, 100);
    EXPECT_EQ(d.first_key_ms, 250);
    bool key = false;
    for (const auto &f : sink.frames) key = key || f.type == rtsp::kFrameVideoKey;
    EXPECT_TRUE(key);
    const std::string text = log.text();
    const size_t line = text.find("first key frame after 250 ms (playing after 40 ms, first RTP after 100 ms); "
                                  "First frame is not key-frame!");
    EXPECT_NE(line, std::string::npos) << text;
}

// A back channel the server does not grant is reported (event 21) however
// the talk was asked for: alone it ends the session (20) after that, with
// the other media the session plays on without it.
TEST(RtspClientSession, BackChannelNotGrantedIsReported)
{
    struct Case {
        int talk_mode;
        int status;               // the back channel's SETUP answer
        std::vector<int> events;  // besides 1 and 24
        bool plays;
    } cases[] = {
        {1, 403, {rtsp::kEventNoBackChannel, rtsp::kEventRequestFailed}, false},
        {1, 461, {rtsp::kEventNoBackChannel, rtsp::kEventRequestFailed}, false},
        {2, 403, {rtsp::kEventNoBackChannel}, true},
    };
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 h\r\ns=s\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                            "a=rtpmap:96 H264/90000\r\na=control:v\r\n"
                            "m=audio 0 RTP/AVP 8\r\na=sendonly\r\na=control:back\r\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.talk_mode) + " " + std::to_string(c.status));
        RecordingSink sink;
        ClientOptions o = options("rtsp://h/s");
        o.talk_mode = c.talk_mode;
        RtspClientSession s(o, sink);
        s.start(0);
        size_t answered = 0;
        for (int guard = 0; guard < 16 && !s.finished() && s.state() != SessionState::Playing; ++guard) {
            ASSERT_LT(answered, sink.out.requests.size());
            const SentRequest &r = sink.out.requests[answered++];
            if (r.method == "OPTIONS") {
                feed(s, reply_text(r.cseq, 200, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"));
            } else if (r.method == "DESCRIBE") {
                feed(s, reply_text(r.cseq, 200, "Content-Type: application/sdp\r\nContent-Base: rtsp://b/\r\n", sdp));
            } else if (r.method == "SETUP" && r.uri == "rtsp://b/back") {
                feed(s, reply_text(r.cseq, c.status));
            } else if (r.method == "SETUP") {
                feed(s, reply_text(r.cseq, 200, "Session: 7\r\nTransport: " + r.get("transport") + "\r\n"));
            } else if (r.method == "PLAY") {
                feed(s, reply_text(r.cseq, 200, "Session: 7\r\n"));
            }
        }
        std::vector<int> events;
        for (int e : sink.events)
            if (e != rtsp::kEventConnected && e != rtsp::kEventPlaying) events.push_back(e);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(s.state() == SessionState::Playing, c.plays);
    }
}
