// The socket-free RTSP server session: a client's whole request road with
// the answers it gets, the same bytes cut at every place, refusals, a
// request kept while its client is not admitted yet, the reading stopped
// after a request, clients that do not read their answers, "$" inside a
// request, line ends between frames and requests, and an answer too long.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsp/tests/rtsp_server_harness.h"

using rtsp_test::ScriptedServerSession;

namespace {

const std::string kUrl = "rtsp://h:554/live/DEV?token=secret";

std::string req(const std::string &method, const std::string &uri, int cseq, const std::string &headers = "")
{
    return method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
}

std::string frame(uint8_t channel, const std::string &payload)
{
    std::string f = "$";
    f.push_back(static_cast<char>(channel));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
    return f + payload;
}

int feed(ScriptedServerSession &s, const std::string &bytes, size_t *used = nullptr)
{
    size_t u = 0;
    int r = s.feed(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &u);
    if (used) *used = u;
    return r;
}

// The session id of the answers (from their Session header).
std::string session_of(const std::string &answer)
{
    size_t p = answer.find("Session: ");
    if (p == std::string::npos) return "";
    return answer.substr(p + 9, answer.find("\r\n", p) - p - 9);
}

const std::string kRtcp = std::string("\x81\xC9\x00\x01\x00\x00\x00\x01", 8);

// The road of a player: requests with its RTCP between them.
std::string road()
{
    return req("OPTIONS", kUrl, 1) + req("DESCRIBE", kUrl, 2, "Accept: application/sdp\r\n") +
           req("SETUP", kUrl + "/track0", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n") +
           req("SETUP", kUrl + "/track1", 4, "Transport: RTP/AVP/TCP;unicast\r\n") +
           req("PLAY", kUrl, 5, "Session: X\r\nRange: npt=10.5-\r\n") + frame(1, kRtcp) +
           req("GET_PARAMETER", kUrl, 6, "Session: X\r\n") + frame(3, kRtcp) + frame(0, "") +
           req("PAUSE", kUrl, 7, "Session: X\r\n") + req("TEARDOWN", kUrl, 8, "Session: X\r\n");
}

}  // namespace

TEST(RtspServerSession, RequestRoadAndItsAnswers)
{
    ScriptedServerSession s;
    size_t used = 0;
    ASSERT_EQ(feed(s, road(), &used), rtsp::RTSP_FEED_DONE);
    EXPECT_EQ(used, road().size());
    ASSERT_EQ(s.answers.size(), 8u);
    for (size_t i = 0; i < s.answers.size(); ++i) {
        const std::string &a = s.answers[i].text;
        EXPECT_EQ(a.rfind("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(i + 1) + "\r\n", 0), 0u) << a;
        EXPECT_NE(a.find("\r\nDate: "), std::string::npos) << a;
        EXPECT_EQ(s.answers[i].describe, i == 1);
    }
    EXPECT_NE(s.answers[0].text.find("Public: DESCRIBE,SETUP,TEARDOWN,PLAY,PAUSE,GET_PARAMETER,SET_PARAMETER\r\n"),
              std::string::npos);
    // The description: the session part names the URI without its token,
    // the media part is the subclass's; the length is the body's.
    const std::string &d = s.answers[1].text;
    EXPECT_NE(d.find("Content-Type: application/sdp\r\n"), std::string::npos);
    EXPECT_EQ(d.find("secret"), std::string::npos) << d;
    const std::string body = d.substr(d.find("\r\n\r\n") + 4);
    EXPECT_NE(d.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(body.rfind("v=0\n", 0), 0u);
    EXPECT_NE(body.find("\ns=rtsp://h:554/live/DEV\n"), std::string::npos) << body;
    EXPECT_NE(body.find(s.sdp), std::string::npos);
    EXPECT_EQ(s.describe_uri(), kUrl);
    EXPECT_FALSE(s.describe_pending());
    // SETUP: channels as asked, else the next free pair; one session id
    // (16 hex digits) from the first SETUP on, in every later answer.
    ASSERT_EQ(s.setups.size(), 2u);
    EXPECT_EQ(s.setups[0], (std::pair<int, std::pair<int, int>>{0, {0, 1}}));
    // The second asks none: the pair behind the first's.
    EXPECT_EQ(s.setups[1], (std::pair<int, std::pair<int, int>>{1, {2, 3}}));
    EXPECT_NE(s.answers[3].text.find("Transport: RTP/AVP/TCP;interleaved=2-3\r\n"), std::string::npos);
    EXPECT_NE(s.answers[2].text.find("Transport: RTP/AVP/TCP;interleaved=0-1\r\n"), std::string::npos);
    const std::string id = session_of(s.answers[2].text);
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    EXPECT_EQ(session_of(s.answers[0].text), "");
    // The client's Session header is taken as it comes.
    EXPECT_EQ(session_of(s.answers[4].text), "X");
    // PLAY: its Range and the subclass's RTP-Info.
    ASSERT_EQ(s.plays.size(), 1u);
    EXPECT_TRUE(s.plays[0].have_range);
    EXPECT_EQ(s.plays[0].range.from, 10500u);
    EXPECT_FALSE(s.plays[0].after_teardown);
    EXPECT_NE(s.answers[4].text.find("Range: npt=10.500-\r\n"), std::string::npos) << s.answers[4].text;
    EXPECT_NE(s.answers[4].text.find("RTP-Info: " + s.rtp_info + "\r\n"), std::string::npos);
    // The client's frames, an empty one included.
    ASSERT_EQ(s.frames.size(), 3u);
    EXPECT_EQ(s.frames[0], (std::pair<int, std::string>{1, kRtcp}));
    EXPECT_EQ(s.frames[1], (std::pair<int, std::string>{3, kRtcp}));
    EXPECT_EQ(s.frames[2], (std::pair<int, std::string>{0, ""}));
    EXPECT_EQ(s.pauses, 1);
    EXPECT_EQ(s.teardowns, 1);
    EXPECT_EQ(s.state(), rtsp::RTSP_STATE_INIT);
    EXPECT_FALSE(s.playing());
    EXPECT_EQ(s.held_bytes(), 0u);

    // A new SETUP and PLAY start the media again.
    ASSERT_EQ(feed(s, req("SETUP", kUrl + "/track0", 9, "Session: X\r\nTransport: RTP/AVP/TCP;interleaved=4-5\r\n")),
              rtsp::RTSP_FEED_DONE);
    // A SETUP after a TEARDOWN comes from the DESCRIBE state only.
    EXPECT_NE(s.answers.back().text.find("RTSP/1.0 501 "), std::string::npos) << s.answers.back().text;
    s.set_up("X");
    ASSERT_EQ(feed(s, req("PLAY", kUrl, 10, "Session: X\r\n")), rtsp::RTSP_FEED_DONE);
    ASSERT_EQ(s.plays.size(), 2u);
    EXPECT_TRUE(s.plays[1].after_teardown);
    EXPECT_FALSE(s.plays[1].have_range);
    EXPECT_NE(s.answers.back().text.find("Range: npt=0.000-\r\n"), std::string::npos);
    EXPECT_TRUE(s.playing());
}

TEST(RtspServerSession, SameAnswersWhereverTheBytesAreCut)
{
    const std::string in = road();
    ScriptedServerSession whole;
    ASSERT_EQ(feed(whole, in), rtsp::RTSP_FEED_DONE);
    auto stable = [](const ScriptedServerSession &s) {
        // Date lines and session ids differ from run to run.
        std::vector<std::string> out;
        for (const auto &a : s.answers) {
            std::string t = a.text;
            size_t d = t.find("\r\nDate: ");
            if (d != std::string::npos) t.erase(d, t.find("\r\n", d + 2) - d);
            size_t o = t.find("o=- ");
            if (o != std::string::npos) t.erase(o, t.find('\n', o) - o);
            out.push_back(t);
        }
        return out;
    };
    const std::vector<std::string> expected = stable(whole);
    // Two pieces cut at every byte, then byte by byte.
    for (size_t cut = 1; cut <= in.size(); ++cut) {
        ScriptedServerSession s;
        if (cut < in.size()) {
            ASSERT_EQ(feed(s, in.substr(0, cut)), rtsp::RTSP_FEED_DONE) << cut;
            ASSERT_EQ(feed(s, in.substr(cut)), rtsp::RTSP_FEED_DONE) << cut;
        } else {
            for (char c : in) ASSERT_EQ(feed(s, std::string(1, c)), rtsp::RTSP_FEED_DONE);
        }
        std::vector<std::string> got = stable(s);
        // The SETUP answers carry a new session id each run.
        ASSERT_EQ(got.size(), expected.size()) << cut;
        for (size_t i = 0; i < got.size(); ++i) {
            if (i == 2 || i == 3) continue;
            EXPECT_EQ(got[i], expected[i]) << "cut " << cut << " answer " << i;
        }
        EXPECT_EQ(s.frames, whole.frames) << cut;
        EXPECT_EQ(s.setups, whole.setups) << cut;
        EXPECT_EQ(s.held_bytes(), 0u);
    }
}

// Requests refused by the session itself or by the subclass, in the states
// a session passes through.
TEST(RtspServerSession, Refusals)
{
    struct Case {
        const char *name;
        int admit;
        int before;  // 0 fresh, 1 playing, 2 set up without a session
        std::string input;
        int result;
        const char *status;  // the answer's status line start, "" none
    } cases[] = {
        {"RTSP 2", rtsp::RTSP_ADMIT_YES, 0, "OPTIONS rtsp://h/x RTSP/2.1\r\nCSeq: 2\r\n\r\n", 0, "RTSP/1.0 505 "},
        {"no CSeq", rtsp::RTSP_ADMIT_YES, 0, "OPTIONS rtsp://h/x RTSP/1.0\r\n\r\n", 0, "RTSP/1.0 400 "},
        {"PLAY before SETUP", rtsp::RTSP_ADMIT_YES, 0, req("PLAY", kUrl, 3), 0, "RTSP/1.0 501 "},
        {"TEARDOWN before PLAY", rtsp::RTSP_ADMIT_YES, 0, req("TEARDOWN", kUrl, 3), 0, "RTSP/1.0 501 "},
        {"SETUP before DESCRIBE", rtsp::RTSP_ADMIT_YES, 0,
         req("SETUP", kUrl, 3, "Transport: RTP/AVP/TCP\r\n"), 0, "RTSP/1.0 501 "},
        {"unknown method", rtsp::RTSP_ADMIT_YES, 0, req("FOO", kUrl, 3), 0, "RTSP/1.0 501 "},
        {"unknown method while playing", rtsp::RTSP_ADMIT_YES, 1, req("FOO", kUrl, 3), 0, ""},
        {"long unknown method while playing", rtsp::RTSP_ADMIT_YES, 1,
         req("FOO", kUrl, 3, "X-Pad: " + std::string(520, 'a') + "\r\n"), 0, "RTSP/1.0 501 "},
        {"junk while playing", rtsp::RTSP_ADMIT_YES, 1, "\x01\x02\x03 junk\r\n\r\n", 0, ""},
        {"junk", rtsp::RTSP_ADMIT_YES, 0, "\x01\x02\x03 junk\r\n\r\n", rtsp::RTSP_FEED_FAIL, ""},
        {"token refused", -401, 0, req("OPTIONS", kUrl, 4), 0, "RTSP/1.0 401 "},
        {"play not allowed", -403, 0, req("DESCRIBE", kUrl, 4), 0, "RTSP/1.0 403 "},
        {"not for this server", rtsp::RTSP_ADMIT_IGNORE, 0, req("OPTIONS", kUrl, 4), 0, ""},
        {"admission failed", rtsp::RTSP_ADMIT_FAIL, 0, req("OPTIONS", kUrl, 4), 0, "RTSP/1.0 501 "},
        {"PLAY without a session", rtsp::RTSP_ADMIT_YES, 2, req("PLAY", kUrl, 5), 0, "RTSP/1.0 454 "},
        {"body over the cap", rtsp::RTSP_ADMIT_YES, 0, req("SET_PARAMETER", kUrl, 6, "Content-Length: 70000\r\n"),
         rtsp::RTSP_FEED_FAIL, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedServerSession s;
        s.admit = k.admit;
        if (k.before == 2) s.set_up("");
        if (k.before == 1) {
            s.set_up("S");
            s.admit = rtsp::RTSP_ADMIT_YES;
            ASSERT_EQ(feed(s, req("PLAY", kUrl, 1, "Session: S\r\n")), rtsp::RTSP_FEED_DONE);
            s.answers.clear();
            s.admit = k.admit;
        }
        EXPECT_EQ(feed(s, k.input), k.result);
        if (*k.status) {
            ASSERT_EQ(s.answers.size(), 1u);
            EXPECT_EQ(s.answers[0].text.rfind(k.status, 0), 0u) << s.answers[0].text;
        } else {
            EXPECT_TRUE(s.answers.empty()) << s.all_answers();
        }
    }
}

TEST(RtspServerSession, SetupTransports)
{
    struct Case {
        const char *transport;  // "" none
        const char *status;
        const char *granted;    // the answer's Transport line
    } cases[] = {
        {"RTP/AVP/TCP;unicast;interleaved=2-3", "RTSP/1.0 200 ", "Transport: RTP/AVP/TCP;interleaved=2-3\r\n"},
        {"RTP/AVP/TCP;unicast;interleaved=4-4", "RTSP/1.0 200 ", "Transport: RTP/AVP/TCP;interleaved=0-1\r\n"},
        {"RTP/AVP;unicast;client_port=5000-5001", "RTSP/1.0 461 ", "Transport: \r\n"},
        {"RTP/AVP/UDP;unicast;client_port=5000-5001,RTP/AVP/TCP;interleaved=0-1", "RTSP/1.0 461 ", "Transport: \r\n"},
        {"RAW/RAW/UDP;unicast", "RTSP/1.0 461 ", nullptr},
        {"", "RTSP/1.0 461 ", nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.transport);
        ScriptedServerSession s;
        ASSERT_EQ(feed(s, req("DESCRIBE", kUrl, 1)), 0);
        std::string h = *k.transport ? std::string("Transport: ") + k.transport + "\r\n" : "";
        ASSERT_EQ(feed(s, req("SETUP", kUrl + "/track1", 2, h)), 0);
        ASSERT_EQ(s.answers.size(), 2u);
        const std::string &a = s.answers[1].text;
        EXPECT_EQ(a.rfind(k.status, 0), 0u) << a;
        if (k.granted) {
            EXPECT_NE(a.find(k.granted), std::string::npos) << a;
        }
    }
}

// A request the subclass cannot admit yet stays in the parser and nothing
// behind it is read; once admitted it is answered with its own CSeq, and
// the bytes behind it are read when given again.
TEST(RtspServerSession, WaitingRequestKeepsItsPlaceInTheInput)
{
    for (size_t cut : {size_t(0), size_t(7), size_t(40)}) {
        SCOPED_TRACE(cut);
        ScriptedServerSession s;
        s.admit = rtsp::RTSP_ADMIT_WAIT;
        const std::string first = req("DESCRIBE", kUrl, 2);
        const std::string rest = frame(1, kRtcp) + req("OPTIONS", kUrl, 3);
        std::string in = first + rest;
        size_t used = 0;
        int r = rtsp::RTSP_FEED_DONE;
        if (cut > 0) {
            // The request arrives in two reads.
            ASSERT_EQ(feed(s, in.substr(0, cut), &used), rtsp::RTSP_FEED_DONE);
            ASSERT_EQ(used, cut);
            in = in.substr(cut);
        }
        r = feed(s, in, &used);
        ASSERT_EQ(r, rtsp::RTSP_FEED_WAIT);
        EXPECT_EQ(in.substr(used), rest);
        EXPECT_TRUE(s.held_request());
        EXPECT_TRUE(s.answers.empty());
        // Nothing is read while it waits.
        EXPECT_EQ(feed(s, rest, &used), rtsp::RTSP_FEED_WAIT);
        EXPECT_EQ(used, 0u);
        s.admit = rtsp::RTSP_ADMIT_YES;
        ASSERT_EQ(s.handle_held_request(), 0);
        EXPECT_FALSE(s.held_request());
        ASSERT_EQ(s.answers.size(), 1u);
        EXPECT_EQ(s.answers[0].text.rfind("RTSP/1.0 200 OK\r\nCSeq: 2\r\n", 0), 0u);
        ASSERT_EQ(feed(s, rest, &used), rtsp::RTSP_FEED_DONE);
        ASSERT_EQ(s.answers.size(), 2u);
        EXPECT_NE(s.answers[1].text.find("CSeq: 3\r\n"), std::string::npos);
        EXPECT_EQ(s.frames.size(), 1u);
    }
    // Refused once it is known: told why.
    ScriptedServerSession s;
    s.admit = rtsp::RTSP_ADMIT_WAIT;
    ASSERT_EQ(feed(s, req("DESCRIBE", kUrl, 9)), rtsp::RTSP_FEED_WAIT);
    s.admit = -403;
    ASSERT_EQ(s.handle_held_request(), 0);
    ASSERT_EQ(s.answers.size(), 1u);
    EXPECT_EQ(s.answers[0].text.rfind("RTSP/1.0 403 Forbidden\r\nCSeq: 9\r\n", 0), 0u) << s.answers[0].text;
}

// A subclass that hands the connection on after a request stops the
// reading there; what follows is left for the next owner.
TEST(RtspServerSession, ReadingStopsAfterARequestWhenAsked)
{
    ScriptedServerSession s;
    s.stop_after = "DESCRIBE";
    s.describe_at_once = false;
    const std::string first = req("OPTIONS", kUrl, 1) + req("DESCRIBE", kUrl, 2);
    const std::string rest = req("SETUP", kUrl + "/track0", 3, "Transport: RTP/AVP/TCP\r\n") + frame(1, kRtcp);
    size_t used = 0;
    ASSERT_EQ(feed(s, first + rest, &used), rtsp::RTSP_FEED_STOPPED);
    EXPECT_EQ(used, first.size());
    EXPECT_EQ(s.answers.size(), 1u);  // the DESCRIBE waits for its SDP
    EXPECT_TRUE(s.describe_pending());
    EXPECT_EQ(s.held_bytes(), 0u);
    ASSERT_EQ(s.reply_describe(200, s.sdp), 0);
    s.stop_after.clear();
    ASSERT_EQ(feed(s, rest, &used), rtsp::RTSP_FEED_DONE);
    EXPECT_EQ(used, rest.size());
    ASSERT_EQ(s.answers.size(), 3u);
    EXPECT_TRUE(s.answers[1].describe);
    EXPECT_NE(s.answers[2].text.find("CSeq: 3\r\n"), std::string::npos);
    EXPECT_EQ(s.frames.size(), 1u);
}

TEST(RtspServerSession, AClientThatDoesNotReadItsAnswersIsClosed)
{
    rtsp::RtspServerLimits limits;
    limits.max_answers_outstanding = 5;
    for (bool one_read : {false, true}) {
        ScriptedServerSession s(limits);
        s.hold_answers = true;
        std::string burst;
        int accepted = 0;
        int r = 0;
        for (int k = 0; k < 20; ++k) {
            if (one_read) {
                burst += req("OPTIONS", kUrl, k);
                continue;
            }
            r = feed(s, req("OPTIONS", kUrl, k));
            if (r != rtsp::RTSP_FEED_DONE) break;
            ++accepted;
        }
        if (one_read) r = feed(s, burst);
        EXPECT_EQ(r, rtsp::RTSP_FEED_FAIL) << one_read;
        EXPECT_EQ(s.answers.size(), 5u) << one_read;
        if (!one_read) {
            EXPECT_EQ(accepted, 5);
        }
    }
}

// A "$" inside a request (a parameter body, a header value) is the
// request's text, not a frame; line ends between frames and requests are
// skipped (players write them after their RTCP).
TEST(RtspServerSession, DollarsInRequestsAndLineEndsBetweenFrames)
{
    for (bool playing : {false, true}) {
        SCOPED_TRACE(playing);
        const std::string body = "$price: 5\r\n";
        const std::string in = req("SET_PARAMETER", kUrl, 2,
                                   "X-Cost: $5\r\nContent-Type: text/parameters\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n") +
                               body + frame(1, kRtcp) + "\r\n" + frame(1, kRtcp) + "\r\n\r\n" +
                               frame(1, std::string(2000, 'x')) + "\r\n" + req("GET_PARAMETER", kUrl, 3);
        for (size_t piece : {in.size(), size_t(1), size_t(3)}) {
            ScriptedServerSession t;
            if (playing) {
                t.set_up("S");
                ASSERT_EQ(feed(t, req("PLAY", kUrl, 1, "Session: S\r\n")), 0);
                t.answers.clear();
            }
            for (size_t p = 0; p < in.size(); p += piece)
                ASSERT_EQ(feed(t, in.substr(p, piece)), rtsp::RTSP_FEED_DONE) << piece << " at " << p;
            ASSERT_EQ(t.answers.size(), 2u) << piece << t.all_answers();
            EXPECT_NE(t.answers[0].text.find("CSeq: 2\r\nDate: "), std::string::npos);
            EXPECT_NE(t.answers[0].text.find("Content-Type: text/parameters\r\n"), std::string::npos);
            EXPECT_NE(t.answers[1].text.find("CSeq: 3\r\n"), std::string::npos);
            ASSERT_EQ(t.frames.size(), 3u);
            EXPECT_EQ(t.frames[2].second.size(), 2000u);
        }
    }
}

TEST(RtspServerSession, AnAnswerTooLongIsRefusedWith513)
{
    ScriptedServerSession s;
    s.set_up("S");
    s.rtp_info = "url=" + std::string(3000, 'u');
    ASSERT_EQ(feed(s, req("PLAY", kUrl, 4, "Session: S\r\n")), 0);
    ASSERT_EQ(s.answers.size(), 1u);
    EXPECT_EQ(s.answers[0].text.rfind("RTSP/1.0 513 ", 0), 0u) << s.answers[0].text.substr(0, 80);
    EXPECT_LE(s.answers[0].text.size(), 200u);
    EXPECT_NE(s.answers[0].text.find("CSeq: 4\r\n"), std::string::npos);
}

TEST(RtspServerSession, PlayRefusedByTheServerKeepsTheState)
{
    ScriptedServerSession s;
    s.set_up("S");
    s.play_status = 501;
    ASSERT_EQ(feed(s, req("PLAY", kUrl, 4, "Session: S\r\nScale: -1\r\n")), 0);
    ASSERT_EQ(s.plays.size(), 1u);
    EXPECT_EQ(s.play_scales[0], "-1");
    EXPECT_EQ(s.state(), rtsp::RTSP_STATE_SETUP);
    EXPECT_FALSE(s.playing());
    EXPECT_EQ(s.answers[0].text.rfind("RTSP/1.0 501 ", 0), 0u);
    EXPECT_EQ(s.answers[0].text.find("Range:"), std::string::npos);
    s.play_status = 0;
    s.play_headers = "Scale: 2.000\r\n";
    ASSERT_EQ(feed(s, req("PLAY", kUrl, 5, "Session: S\r\nScale: 2\r\n")), 0);
    EXPECT_EQ(s.state(), rtsp::RTSP_STATE_PLAY);
    EXPECT_NE(s.answers[1].text.find("Scale: 2.000\r\n"), std::string::npos);
}
