// The one Base64 of the code base: RFC 4648's vectors in both alphabets,
// with and without padding, every byte value, and the three decoding rules
// against the same hostile texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base64/base64.h"

namespace b64 = qorv::base64;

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

std::string unpadded(const char *s)
{
    std::string t(s);
    while (!t.empty() && t.back() == '=') t.pop_back();
    return t;
}

}  // namespace

TEST(Base64, RfcVectorsBothWays)
{
    for (const Vector &v : kRfc4648) {
        SCOPED_TRACE(v.plain);
        EXPECT_EQ(b64::encode(std::string(v.plain)), v.encoded);
        EXPECT_EQ(b64::encode(std::string(v.plain), b64::Alphabet::Url, false), unpadded(v.encoded));
        EXPECT_EQ(b64::encoded_length(strlen(v.plain)), strlen(v.encoded));
        EXPECT_EQ(b64::encoded_length(strlen(v.plain), false), unpadded(v.encoded).size());
        for (b64::OnInvalid rule : {b64::OnInvalid::Refuse, b64::OnInvalid::StopThere, b64::OnInvalid::CountAsZero}) {
            std::string out;
            b64::DecodeRules r;
            r.invalid = rule;
            ASSERT_TRUE(b64::decode(std::string(v.encoded), out, r));
            EXPECT_EQ(out, v.plain);
        }
        b64::DecodeRules url;
        url.alphabet = b64::Alphabet::Url;
        url.padded = false;
        std::string out;
        ASSERT_TRUE(b64::decode(unpadded(v.encoded), out, url));
        EXPECT_EQ(out, v.plain);
    }
}

TEST(Base64, EveryByteValueInBothAlphabets)
{
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (size_t len = 0; len <= all.size(); len += 17) {
        const std::string bytes = all.substr(0, len);
        for (b64::Alphabet a : {b64::Alphabet::Standard, b64::Alphabet::Url}) {
            for (bool pad : {true, false}) {
                const std::string text = b64::encode(bytes, a, pad);
                EXPECT_EQ(text.size(), b64::encoded_length(len, pad));
                b64::DecodeRules r;
                r.alphabet = a;
                r.padded = pad;
                std::string back;
                ASSERT_TRUE(b64::decode(text, back, r)) << text;
                EXPECT_EQ(back, bytes);
            }
        }
    }
    // The two alphabets differ in their last two characters only.
    EXPECT_EQ(b64::encode(std::string("\xfb\xff", 2)), "+/8=");
    EXPECT_EQ(b64::encode(std::string("\xfb\xff", 2), b64::Alphabet::Url, false), "-_8");
}

// One table of hostile texts, decoded under each rule: refused, cut at the
// first character outside the alphabet, or read with it as zero bits.
TEST(Base64, TheThreeRulesForCharactersOutsideTheAlphabet)
{
    struct Case {
        const char *text;
        bool refuse_ok;
        const char *refused;   // what Refuse gives when it accepts
        const char *stopped;   // StopThere
    } cases[] = {
        {"Zm9v,Zm9v", false, "", "foo"},
        {"Zg==Zg==", false, "", "f"},
        {"Zm8", true, "fo", "fo"},
        {"Zm9", false, "", "fo"},  // "fo" in a second, non-canonical form
        {"Z", false, "", ""},
        {"Zh", false, "", "f"},  // leftover bits not zero: not canonical
        {"A*AA", false, "", ""},
        {"Zm9v\n", false, "", "foo"},
        {"", true, "", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        std::string out;
        b64::DecodeRules refuse;
        refuse.padded = false;
        EXPECT_EQ(b64::decode(std::string(k.text), out, refuse), k.refuse_ok);
        EXPECT_EQ(out, k.refused);
        b64::DecodeRules stop;
        stop.invalid = b64::OnInvalid::StopThere;
        ASSERT_TRUE(b64::decode(std::string(k.text), out, stop));
        EXPECT_EQ(out, k.stopped);
    }
    // Zero bits for a character outside the alphabet; "=" ends the data.
    b64::DecodeRules zero;
    zero.invalid = b64::OnInvalid::CountAsZero;
    std::string out;
    ASSERT_TRUE(b64::decode(std::string("A*AA"), out, zero));
    EXPECT_EQ(out, std::string(3, '\0'));
    ASSERT_TRUE(b64::decode(std::string("Zg==Zg=="), out, zero));
    EXPECT_EQ(out, "f");
    // "*" reads as "A".
    ASSERT_TRUE(b64::decode(std::string("Zm9v*m9v"), out, zero));
    EXPECT_EQ(out, std::string("foo\x02\x6f\x6f", 6));
    // Padded texts under Refuse: length a multiple of four, at most two "=".
    b64::DecodeRules padded;
    for (const char *bad : {"Zg=", "Zg===", "Z===", "Zm9vY", "Zg==Zg=="}) {
        EXPECT_FALSE(b64::decode(std::string(bad), out, padded)) << bad;
        EXPECT_TRUE(out.empty());
    }
    // Leftover bits left unchecked when asked (SDP parameter sets of encoders
    // that leave them set).
    b64::DecodeRules lax;
    lax.padded = false;
    lax.canonical = false;
    ASSERT_TRUE(b64::decode(std::string("Zm9"), out, lax));
    EXPECT_EQ(out, "fo");
    EXPECT_FALSE(b64::decode(std::string("Zm*"), out, lax));
    EXPECT_FALSE(b64::decode(nullptr, 3, out));
    EXPECT_TRUE(b64::decode(nullptr, 0, out));
}
