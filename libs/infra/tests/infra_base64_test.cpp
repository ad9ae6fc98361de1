/*
 * Checks CBase64 through its encode and decode calls, which fill a caller's buffer and return the
 * number of characters or bytes produced, or -1 on refusal. One table of plain and encoded pairs
 * drives both directions, a round trip runs over binary data of growing length, and the last test
 * pins down buffer limits and malformed input.
 */
#include <gtest/gtest.h>

#include <string>

#include "infra/Base64.h"

using Brakmont::Infra::CBase64;

namespace {

struct Vector {
    const char *plain;
    const char *encoded;
};

// RFC 4648, section 10.
const Vector kRfc4648[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(InfraBase64, EncodesTheRfcVectors)
{
    for (const Vector &v : kRfc4648) {
        char out[16];
        int n = CBase64::encode(out, sizeof out, reinterpret_cast<const unsigned char *>(v.plain),
                                static_cast<int>(strlen(v.plain)));
        EXPECT_EQ(n, static_cast<int>(strlen(v.encoded))) << v.plain;
        EXPECT_STREQ(out, v.encoded);
    }
}

TEST(InfraBase64, DecodesTheRfcVectors)
{
    for (const Vector &v : kRfc4648) {
        unsigned char out[16];
        // With -1 as the length, decode has to find the end of the text by its NUL.
        int n = CBase64::decode(out, sizeof out, v.encoded, -1);
        // Ends the test on a mismatch, because a negative n would become a huge length in the
        // std::string below.
        ASSERT_EQ(n, static_cast<int>(strlen(v.plain))) << v.encoded;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), v.plain);
    }
}

TEST(InfraBase64, EveryByteValueSurvivesTheRoundTrip)
{
    unsigned char data[256];
    for (int i = 0; i < 256; ++i) data[i] = static_cast<unsigned char>(i);
    // 37 leaves remainder 1 when divided by 3, so successive lengths take turns at zero, two and
    // one padding characters.
    for (int len = 0; len <= 256; len += 37) {
        char text[400];
        int n = CBase64::encode(text, sizeof text, data, len);
        // Each started group of 3 bytes becomes 4 characters: 37 bytes give 39 / 3 * 4 = 52.
        ASSERT_EQ(n, (len + 2) / 3 * 4);
        unsigned char back[256];
        ASSERT_EQ(CBase64::decode(back, sizeof back, text, n), len);
        EXPECT_EQ(memcmp(back, data, static_cast<size_t>(len)), 0);
    }
}

TEST(InfraBase64, RefusesBuffersThatDoNotFitAndBadLengths)
{
    char one[1];
    EXPECT_EQ(CBase64::encode(one, 1, nullptr, 0), 0);  // only the NUL
    EXPECT_STREQ(one, "");
    char four[4] = {'x', 'x', 'x', 'x'};
    // Three bytes encode to 4 characters plus the NUL, so 4 bytes of room are one short and 5 just
    // fit.
    EXPECT_EQ(CBase64::encode(four, 4, reinterpret_cast<const unsigned char *>("abc"), 3), -1);
    EXPECT_EQ(four[0], 'x');  // nothing written
    char five[5];
    EXPECT_EQ(CBase64::encode(five, 5, reinterpret_cast<const unsigned char *>("abc"), 3), 4);
    EXPECT_STREQ(five, "YWJj");

    unsigned char out[8];
    // Five characters are no whole number of 4-character groups.
    EXPECT_EQ(CBase64::decode(out, sizeof out, "YWJjZ", 5), -1);
    EXPECT_EQ(CBase64::decode(out, sizeof out, "YWI=", 4), 2);
    EXPECT_EQ(memcmp(out, "ab", 2), 0);
    EXPECT_EQ(CBase64::decode(out, 1, "YWI=", 4), -1);
    // Padding before the end is no Base64.
    EXPECT_EQ(CBase64::decode(out, sizeof out, "Zg==Zg==", 8), -1);
}

}  // namespace
