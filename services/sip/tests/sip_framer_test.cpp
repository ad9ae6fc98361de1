// Content-Length framing of SIP over TCP, with the stream cut at every byte.
#include <gtest/gtest.h>

#include "sip_test_util.h"
#include "stack/sip_message.h"
#include "stack/stream_framer.h"

using sip::stack::FindFraming;
using sip::stack::Framing;
using sip::stack::StreamFramer;

namespace {

// Only the branch and the body vary between the messages built here, so a wrong cut or a swapped
// message shows up when the whole text is compared.
std::string msg(const std::string &branch, const std::string &body)
{
    return sip::testutil::Request("MESSAGE", branch, "c@x", 1, "f", "", body);
}

TEST(SipStreamFramer, EverySplitPointGivesTheSameMessages)
{
    // The body of c is six bytes with an empty line in the middle: a framer that looked for the
    // next empty line instead of counting Content-Length bytes would end c too early. The empty
    // body of b covers a message that is complete as soon as its header block is.
    std::string a = msg("z9hG4bKa", "<Query>1</Query>"), b = msg("z9hG4bKb", ""), c = msg("z9hG4bKc", "x\r\n\r\ny");
    // Keep-alive blank lines between messages are skipped.
    std::string stream = a + "\r\n\r\n" + b + c;
    // Both ends are included, so at cut 0 and at the full size one of the two calls carries no
    // bytes and must still succeed. Each cut gets a fresh framer because Feed keeps unfinished
    // bytes from one call to the next.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        StreamFramer f(65535);
        std::vector<std::string> out;
        ASSERT_TRUE(f.Feed(stream.data(), cut, out));
        ASSERT_TRUE(f.Feed(stream.data() + cut, stream.size() - cut, out));
        ASSERT_EQ(3u, out.size()) << "cut at " << cut;
        EXPECT_EQ(a, out[0]);
        EXPECT_EQ(b, out[1]);
        EXPECT_EQ(c, out[2]);
        // The four keep-alive bytes after a must be consumed as well, not left waiting.
        EXPECT_EQ(0u, f.buffered());
    }
}

TEST(SipStreamFramer, ByteByByte)
{
    // One framer and one vector serve every call. Feed adds to the vector and does not clear it,
    // or two messages could not be there at the end.
    std::string a = msg("z9hG4bKa", "<Notify/>");
    StreamFramer f(65535);
    std::vector<std::string> out;
    for (char ch : a + a) ASSERT_TRUE(f.Feed(&ch, 1, out));
    ASSERT_EQ(2u, out.size());
    // Checking the second copy shows that nothing of the first message leaks into the next one.
    EXPECT_EQ(a, out[1]);
}

TEST(SipStreamFramer, BrokenStreamsAreRefused)
{
    // The cap is 1024 bytes. 999999 is refused from the header alone, without waiting for the
    // body, and the 2000 letters are refused although no empty line has come. The two-lengths case
    // mixes the long and the compact name, which count as the same header.
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"letters in the length", "MESSAGE sip:a@b SIP/2.0\r\nContent-Length: 1x\r\n\r\n"},
        {"negative length", "MESSAGE sip:a@b SIP/2.0\r\nContent-Length: -1\r\n\r\n"},
        {"two lengths", "MESSAGE sip:a@b SIP/2.0\r\nContent-Length: 1\r\nl: 2\r\n\r\nab"},
        {"length past the cap", "MESSAGE sip:a@b SIP/2.0\r\nContent-Length: 999999\r\n\r\n"},
        {"header block past the cap", "MESSAGE sip:a@b SIP/2.0\r\nX: " + std::string(2000, 'a')},
    };
    for (auto &c : cases) {
        StreamFramer f(1024);
        std::vector<std::string> out;
        EXPECT_FALSE(f.Feed(c.bytes.data(), c.bytes.size(), out)) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
        // Once the length can't be trusted there is no telling where the next message starts, so
        // even a harmless byte is refused afterwards.
        EXPECT_FALSE(f.Feed("x", 1, out)) << c.name;  // stays broken
    }
}

TEST(SipFraming, WhereTheHeaderBlockAndTheBodyEnd)
{
    // Each text is its header block (up to and including the empty line)
    // and what follows; rc: 1 framed, -1 refused.  Each framed text is also
    // cut short before its empty line ends: "need more" (0) below the cap,
    // refused at it.
    struct Case {
        const char *name;
        std::string head, rest;
        // 1 does not mean that the body has arrived: several cases declare a length with nothing
        // in rest and are still framed.
        int rc;
        // The length the header declares, or 0 without one; has_length tells a missing header from
        // a declared 0.
        size_t body_bytes;
        bool has_length;
    };
    const std::string start = "MESSAGE sip:a@b SIP/2.0\r\n";
    const Case cases[] = {
        {"no length", start + "Via: x\r\n\r\n", "", 1, 0, false},
        {"length", start + "Content-Length: 3\r\n\r\n", "abc", 1, 3, true},
        {"upper-case name", start + "CONTENT-LENGTH: 12\r\n\r\n", "", 1, 12, true},
        {"upper-case compact name", start + "L: 2\r\n\r\n", "", 1, 2, true},
        {"compact name", start + "l:7\r\n\r\n", "", 1, 7, true},
        {"blanks around name and value", start + "Content-Length \t:  \t5 \t\r\n\r\n", "", 1, 5, true},
        {"bare line feeds", "MESSAGE sip:a@b SIP/2.0\nl: 1\n\n", "x", 1, 1, true},
        {"a line feed and then CRLF", "MESSAGE sip:a@b SIP/2.0\r\nl: 1\n\r\n", "x", 1, 1, true},
        {"a lone carriage return is no line end", start + "X: a\rl: 4\r\n\r\n", "", 1, 0, false},
        {"a folded line is no header", start + "X: a\r\n l: 4\r\n\r\n", "", 1, 0, false},
        {"the start line is no header", "l: 5 sip:a@b SIP/2.0\r\n\r\n", "", 1, 0, false},
        {"other names that start alike", start + "Contact: l\r\nContent-Lengths: 4\r\nLength: 2\r\nC: 1\r\n\r\n", "", 1,
         0, false},
        {"a name without a colon", start + "Content-Length 4\r\n\r\n", "", 1, 0, false},
        {"zeros before the digits", start + "Content-Length: 0003\r\n\r\n", "abc", 1, 3, true},
        {"nine digits", start + "Content-Length: 123456789\r\n\r\n", "", 1, 123456789, true},
        {"ten digits", start + "Content-Length: 1234567890\r\n\r\n", "", -1, 0, false},
        {"no digits", start + "Content-Length: \r\n\r\n", "", -1, 0, false},
        {"a sign", start + "Content-Length: +3\r\n\r\n", "abc", -1, 0, false},
        {"letters after the digits", start + "l: 3 a\r\n\r\n", "abc", -1, 0, false},
        {"two lengths", start + "l: 1\r\nContent-Length: 1\r\n\r\n", "a", -1, 0, false},
    };
    // 2147483648, chosen above 1234567890 so that the ten-digit case is refused for its digits and
    // not for the cap. The cast comes before the shift because 1 << 31 does not fit a 32-bit int.
    const size_t cap = (size_t)1 << 31;
    for (const Case &c : cases) {
        const std::string text = c.head + c.rest;
        Framing f;
        ASSERT_EQ(c.rc, FindFraming(text.data(), text.size(), cap, f)) << c.name;
        // A refused text has no framing to compare, so f is not looked at.
        if (c.rc != 1) continue;
        EXPECT_EQ(c.head.size(), f.header_bytes) << c.name;
        EXPECT_EQ(c.body_bytes, f.body_bytes) << c.name;
        EXPECT_EQ(c.has_length, f.has_length) << c.name;
        // The loop stops before the full head, so no prefix holds the whole empty line. With the
        // cap equal to the cut, the bytes already fill it and more could not help, hence -1; this
        // holds at cut 0 as well.
        for (size_t cut = 0; cut < c.head.size(); ++cut) {
            Framing g;
            EXPECT_EQ(0, FindFraming(text.data(), cut, cap, g)) << c.name << " cut at " << cut;
            EXPECT_EQ(-1, FindFraming(text.data(), cut, cut, g)) << c.name << " cut at " << cut;
        }
    }
    // A body past the cap is refused, and so is a header block longer than
    // the cap before its end is seen.
    Framing f;
    const std::string long_body = start + "Content-Length: 5000\r\n\r\n";
    EXPECT_EQ(-1, FindFraming(long_body.data(), long_body.size(), 1000, f));
    // Here the empty line is present, yet the block of over 2000 bytes is refused under a cap of
    // 1000. A finished block exactly as long as the cap is accepted, unlike an unfinished one of
    // that length.
    std::string big = start + "X: " + std::string(2000, 'a') + "\r\n\r\n";
    EXPECT_EQ(-1, FindFraming(big.data(), big.size(), 1000, f));
    EXPECT_EQ(1, FindFraming(big.data(), big.size(), big.size(), f));
    EXPECT_EQ(big.size(), f.header_bytes);
}

TEST(SipStreamFramer, CompactLengthHeaderFramesTheBody)
{
    // Three body bytes are declared, so the seven letters of the second MESSAGE belong to the next
    // message and stay buffered until more bytes come.
    std::string m = "MESSAGE sip:a@b SIP/2.0\r\nl: 3\r\n\r\nabcMESSAGE";
    StreamFramer f(1024);
    std::vector<std::string> out;
    ASSERT_TRUE(f.Feed(m.data(), m.size(), out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("MESSAGE sip:a@b SIP/2.0\r\nl: 3\r\n\r\nabc", out[0]);
    EXPECT_EQ(7u, f.buffered());
}

}  // namespace
