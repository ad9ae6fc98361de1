// Content-Length framing of SIP over TCP, with the stream cut at every byte.
#include <gtest/gtest.h>

#include "sip_test_util.h"
#include "stack/stream_framer.h"

using sip::stack::StreamFramer;

namespace {

std::string msg(const std::string &branch, const std::string &body)
{
    return sip::testutil::Request("MESSAGE", branch, "c@x", 1, "f", "", body);
}

TEST(SipStreamFramer, EverySplitPointGivesTheSameMessages)
{
    std::string a = msg("z9hG4bKa", "<Query>1</Query>"), b = msg("z9hG4bKb", ""), c = msg("z9hG4bKc", "x\r\n\r\ny");
    // Keep-alive blank lines between messages are skipped.
    std::string stream = a + "\r\n\r\n" + b + c;
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        StreamFramer f(65535);
        std::vector<std::string> out;
        ASSERT_TRUE(f.Feed(stream.data(), cut, out));
        ASSERT_TRUE(f.Feed(stream.data() + cut, stream.size() - cut, out));
        ASSERT_EQ(3u, out.size()) << "cut at " << cut;
        EXPECT_EQ(a, out[0]);
        EXPECT_EQ(b, out[1]);
        EXPECT_EQ(c, out[2]);
        EXPECT_EQ(0u, f.buffered());
    }
}

TEST(SipStreamFramer, ByteByByte)
{
    std::string a = msg("z9hG4bKa", "<Notify/>");
    StreamFramer f(65535);
    std::vector<std::string> out;
    for (char ch : a + a) ASSERT_TRUE(f.Feed(&ch, 1, out));
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(a, out[1]);
}

TEST(SipStreamFramer, BrokenStreamsAreRefused)
{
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
        EXPECT_FALSE(f.Feed("x", 1, out)) << c.name;  // stays broken
    }
}

TEST(SipStreamFramer, CompactLengthHeaderFramesTheBody)
{
    std::string m = "MESSAGE sip:a@b SIP/2.0\r\nl: 3\r\n\r\nabcMESSAGE";
    StreamFramer f(1024);
    std::vector<std::string> out;
    ASSERT_TRUE(f.Feed(m.data(), m.size(), out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("MESSAGE sip:a@b SIP/2.0\r\nl: 3\r\n\r\nabc", out[0]);
    EXPECT_EQ(7u, f.buffered());
}

}  // namespace
