// The SDP text parser, on the cases that matter for GB28181 answers and
// offers and on the grammar's edges.
#include <gtest/gtest.h>

#include "sdp/sdp.h"

using namespace sip::sdp;

namespace {

// Uses EXPECT rather than ASSERT because gtest's fatal checks need a function returning void.
// After a failure the session is still returned and the test goes on, so callers assert an origin
// or a media count before they dereference.
Session parse_ok(const std::string &text)
{
    Session s;
    svc::Error err = ParseString(text, &s);
    EXPECT_TRUE(err.ok()) << err.text() << "\n" << text;
    return s;
}

const char *kO = "o=34020000001320000001 0 0 IN IP4 192.168.1.64\r\n";

TEST(SipSdp, GB28181AnswerIsReadWhole)
{
    std::string text = std::string("v=0\r\n") + kO +
                       "s=Play\r\n"
                       "c=IN IP4 192.168.1.64\r\n"
                       "t=0 0\r\n"
                       "m=video 15060 TCP/RTP/AVP 96\r\n"
                       "a=setup:active\r\n"
                       "a=connection:new\r\n"
                       "a=sendonly\r\n"
                       "a=rtpmap:96 PS/90000\r\n"
                       "y=0100000001\r\n"
                       "f=v/2/3/25/1/1024a///\r\n";
    Session s = parse_ok(text);
    ASSERT_TRUE(s.Origin);
    EXPECT_EQ("34020000001320000001", s.Origin->Username);
    EXPECT_EQ("Play", s.Name);
    ASSERT_TRUE(s.Connection);
    EXPECT_EQ("192.168.1.64", s.Connection->Address);
    ASSERT_TRUE(s.Timing);
    ASSERT_EQ(1u, s.Media.size());
    const Media &m = s.Media[0];
    EXPECT_EQ("video", m.Type);
    EXPECT_EQ(15060, m.Port);
    ASSERT_EQ(1u, m.Format.size());
    EXPECT_EQ(96, m.Format[0].Payload);
    EXPECT_EQ("PS", m.Format[0].Name);
    EXPECT_EQ(90000, m.Format[0].ClockRate);
    // The rtpmap has no third part after the clock rate, and the count then stays 0 instead of
    // becoming 1.
    EXPECT_EQ(0, m.Format[0].Channels);
    EXPECT_EQ("sendonly", m.Mode);
    EXPECT_EQ("0100000001", m.Ssrc);
    EXPECT_EQ("v/2/3/25/1/1024a///", m.FFeild);
    EXPECT_TRUE(AttrIs(m, "setup", "active"));
    // Five a= and y= lines follow the media line, yet two attributes are left: sendonly went to
    // Mode, rtpmap to Format and y to Ssrc. Code looking for those in Attributes finds nothing.
    ASSERT_EQ(2u, m.Attributes.size());
    EXPECT_EQ("setup", m.Attributes[0].Name);
    EXPECT_EQ("active", m.Attributes[0].Value);
}

TEST(SipSdp, SetupAndDirectionMatchByWholeToken)
{
    // The word inactive ends in active, so a substring search would take this device for the
    // active side. Only a comparison of the whole value tells the two apart.
    std::string text = std::string("v=0\r\n") + kO +
                       "m=video 9 TCP/RTP/AVP 96\r\na=setup:inactive\r\na=inactive\r\n";
    Session s = parse_ok(text);
    const Media &m = s.Media[0];
    EXPECT_FALSE(AttrIs(m, "setup", "active"));
    EXPECT_TRUE(AttrIs(m, "setup", "inactive"));
    EXPECT_EQ("inactive", Direction(s, m));
    // The direction stands before the m= line here, so it belongs to the session. The audio entry
    // has none of its own and inherits it, and the line is not also kept among the session's
    // attributes.
    Session s2 = parse_ok(std::string("v=0\r\n") + kO + "a=recvonly\r\nm=audio 8000 RTP/AVP 8\r\n");
    EXPECT_EQ("recvonly", Direction(s2, s2.Media[0]));
    EXPECT_TRUE(s2.Attributes.empty());
}

TEST(SipSdp, LineEndsAndTheEmptyLine)
{
    // The third ending puts several CRs before the LF. All of them must be dropped, or the numbers
    // and the name would carry stray characters.
    for (std::string end : {"\n", "\r\n", "\r\r\r\n"}) {
        std::string text = "v=0" + end + "o=u 1 2 IN IP4 1.2.3.4" + end + "s=x";  // last line without end
        Session s = parse_ok(text);
        EXPECT_EQ("x", s.Name);
        EXPECT_EQ(1, s.Origin->SessionID);
        EXPECT_EQ(2, s.Origin->SessionVersion);
    }
    // Lines after the first empty line that follows the origin are ignored.
    Session s = parse_ok(std::string(kO) + "\r\nthis is not sdp\r\nt=x\r\n");
    // The real check is in parse_ok: a line without an equals sign is a format error elsewhere, so
    // success shows that reading stopped at the empty line.
    EXPECT_TRUE(s.Origin);
}

TEST(SipSdp, OnlyAnOriginIsEnoughAndNoOriginIsEof)
{
    // Both output pointers may be null; the text is still checked in full.
    EXPECT_TRUE(ParseString(kO, nullptr).ok());
    ParseFailure f;
    svc::Error err = ParseString("v=0\r\ns=x\r\n", nullptr, &f);
    ASSERT_TRUE(err.failed());
    // A text that ends without an origin has no offending line to name, so the error is the bare
    // word and lacks the "sdp: ... on line" frame of the other failures.
    EXPECT_EQ("EOF", err.text());
    EXPECT_EQ("EOF", ParseString("", nullptr).text());
}

TEST(SipSdp, MediaLines)
{
    Session s = parse_ok(std::string(kO) +
                         "m=application 9 UDP/BFCP *\r\n"
                         "m=video 9000/2 RTP/AVP 96\r\n"
                         "a=rtpmap:97 H264/90000\r\n"
                         "a=rtpmap:8 PCMA/8000/1\r\n"
                         "a=fmtp:* profile=1\r\n"
                         "a=rtcp-fb:96 nack\r\n"
                         "m=audio 5 RTP/AVP 264\r\n");
    ASSERT_EQ(3u, s.Media.size());
    // The protocol is not RTP, so the format list is kept as text and no payload numbers are read
    // from it.
    EXPECT_EQ("*", s.Media[0].FormatDescr);
    EXPECT_TRUE(s.Media[0].Format.empty());
    const Media &v = s.Media[1];
    EXPECT_EQ(9000, v.Port);
    EXPECT_EQ(2, v.PortNum);
    // The m= line lists 96 alone. The rtpmap lines for 97 and 8 name payloads it does not list,
    // and each adds an entry, in the order read: 96, 97, 8.
    ASSERT_EQ(3u, v.Format.size());
    EXPECT_EQ(97, v.Format[1].Payload);
    EXPECT_EQ("H264", v.Format[1].Name);
    EXPECT_EQ(1, v.Format[2].Channels);
    // The star in fmtp applies to every format the media has by then, while rtcp-fb:96 reaches
    // only the entry with that payload.
    for (auto &f : v.Format) EXPECT_EQ(std::vector<std::string>{"profile=1"}, f.Params);
    EXPECT_EQ(std::vector<std::string>{"nack"}, v.Format[0].Feedback);
    EXPECT_EQ(8, s.Media[2].Format[0].Payload);  // 264 keeps its low 8 bits
}

TEST(SipSdp, SessionLevelSsrcMakesAFirstMediaEntry)
{
    // The y= line makes a media entry but does not end the session part: the s= line after it
    // still sets the session name. Code that takes Media[0] for the first m= line gets this
    // typeless entry instead.
    Session s = parse_ok(std::string(kO) + "y=0200000001\r\ns=after\r\nm=video 1 RTP/AVP 96\r\n");
    ASSERT_EQ(2u, s.Media.size());
    EXPECT_EQ("0200000001", s.Media[0].Ssrc);
    EXPECT_EQ("", s.Media[0].Type);
    EXPECT_EQ("after", s.Name);
    EXPECT_EQ("video", s.Media[1].Type);
}

TEST(SipSdp, ConnectionsTimeZonesAndRepeats)
{
    Session s = parse_ok(std::string(kO) +
                         "c=IN IP4 224.2.1.1/127/3\r\n"
                         "z=0 -1h 3600 0\r\n"
                         "r=7d 1h 0 25h\r\n"
                         "m=video 1 RTP/AVP 96\r\n"
                         "c=IN IP6 FF15::101/3\r\n"
                         "c=IN IP4 10.0.0.1\r\n");
    EXPECT_EQ("224.2.1.1", s.Connection->Address);
    EXPECT_EQ(127, s.Connection->TTL);
    EXPECT_EQ(3, s.Connection->AddressNum);
    // The z= fields are read in pairs of time and offset: 0 with -1h gives -3600 seconds, 3600
    // with 0 gives no shift. A time of zero is flagged by ZeroTime.
    ASSERT_EQ(2u, s.TimeZone.size());
    EXPECT_TRUE(s.TimeZone[0].ZeroTime);
    EXPECT_EQ(Span(-3600), s.TimeZone[0].Offset);
    EXPECT_FALSE(s.TimeZone[1].ZeroTime);
    EXPECT_EQ(3600, s.TimeZone[1].NtpSeconds);
    EXPECT_EQ(Span(0), s.TimeZone[1].Offset);
    ASSERT_EQ(1u, s.Repeat.size());
    // Units are turned into seconds: 7d is 7 * 86400 = 604800, and 25h is 90000.
    EXPECT_EQ(Span(604800), s.Repeat[0].Interval);
    EXPECT_EQ(Span(3600), s.Repeat[0].Duration);
    EXPECT_EQ((std::vector<Span>{Span(0), Span(90000)}), s.Repeat[0].Offsets);
    // A media entry may have several c= lines, whereas a second one at session level is an
    // unexpected field.
    ASSERT_EQ(2u, s.Media[0].Connection.size());
    EXPECT_EQ("FF15::101", s.Media[0].Connection[0].Address);
    // After an IPv6 address the one number is the address count, since IPv6 has no TTL part. For
    // IPv4 the first number is the TTL, as with /127/3 above.
    EXPECT_EQ(3, s.Media[0].Connection[0].AddressNum);
}

TEST(SipSdp, FailuresNameTheLine)
{
    // Lines count from 1, and the origin line takes the first where a row starts with it. In the
    // row with a to f the second token fails, because the session id must be a number.
    struct Case {
        std::string text;
        std::string cause;
        int line;
    } cases[] = {
        {std::string(kO) + "c=IN IP4 a\r\nc=IN IP4 b\r\n", "unexpected field", 3},
        {std::string(kO) + kO, "unexpected field", 2},
        {std::string(kO) + "m=video 1 RTP/AVP 96\r\nt=0 0\r\n", "unexpected field", 3},
        {std::string(kO) + "m=video 1 RTP/AVP 96\r\na=rtpmap:96\r\n", "format error", 3},
        {std::string(kO) + "m=video 1 RTP/AVP 96\r\na=rtpmap:96 PS\r\n", "format error", 3},
        {std::string(kO) + "m=video x RTP/AVP 96\r\n", "strconv.ParseInt: parsing \"x\": invalid syntax", 2},
        {std::string(kO) + "m=video 1 RTP/AVP\r\n", "format error", 2},
        {"v=0\r\nbad\r\n", "format error", 2},
        {"\r\n", "format error", 1},
        {"o=a b c d e f\r\n", "strconv.ParseInt: parsing \"b\": invalid syntax", 1},
        {std::string(kO) + "x=1\r\n", "unexpected field", 2},
        {std::string(kO) + "r=7d\r\n", "format error", 2},
    };
    for (auto &c : cases) {
        ParseFailure f;
        Session s;
        svc::Error err = ParseString(c.text, &s, &f);
        ASSERT_TRUE(err.failed()) << c.text;
        EXPECT_EQ(c.cause, f.cause) << c.text;
        EXPECT_EQ(c.line, f.line) << c.text;
        EXPECT_EQ("sdp: " + c.cause + " on line " + std::to_string(c.line) + " '" + f.text + "'", err.text());
        // In most rows the o= line was read well before the bad line came. A failure must still
        // hand back no origin, so a caller cannot mistake a half-read session for a whole one.
        EXPECT_FALSE(s.Origin);
    }
}

TEST(SipSdp, IsRtp)
{
    // Both parts decide: the media type must be one of the RTP kinds tried here and the protocol
    // must name RTP. An application line fails on its type although its protocol is RTP/AVP.
    EXPECT_TRUE(isRTP("video", "TCP/RTP/AVP"));
    EXPECT_TRUE(isRTP("audio", "RTP/SAVP"));
    EXPECT_FALSE(isRTP("application", "RTP/AVP"));
    EXPECT_FALSE(isRTP("video", "UDP/BFCP"));
}

}  // namespace
