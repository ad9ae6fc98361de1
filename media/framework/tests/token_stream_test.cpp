#include "platform/stream_token.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "tests/token_test_util.h"

using namespace token_test;

namespace {

const bool kZoneSet = (use_shanghai_time(), true);
const std::string kSecret = "stream-secret";

bool is_lower_hex(const std::string &s)
{
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::string upper(std::string s)
{
    for (char &c : s)
        c = (char)toupper((unsigned char)c);
    return s;
}

}  // namespace

TEST(TokenStream, Hs256EncMatchesRfc4231TestCase2)
{
    ASSERT_TRUE(kZoneSet);
    std::string out;
    ASSERT_EQ(StreamToken::Hs256Enc(out, "what do ya want for nothing?", "Jefe"), 0);
    EXPECT_EQ(out, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(TokenStream, Bin2HexAndSplitString)
{
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    EXPECT_EQ(StreamToken::Bin2Hex(bytes, sizeof(bytes)), "000fa0ff5c");
    EXPECT_EQ(StreamToken::Bin2Hex(bytes, 0), "");

    struct Case {
        std::string text, delims;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a_b_c", "_", {"a", "b", "c"}},
        {"a__b", "_", {"a", "b"}},
        {"_a_", "_", {"a"}},
        {"", "_", {}},
        {"___", "_", {}},
        {"a-b_c", "-_", {"a", "b", "c"}},
        {"abc", "_", {"abc"}},
        {"abc", "", {"abc"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(StreamToken::SplitString(c.text, c.delims), c.pieces) << c.text;
}

TEST(TokenStream, GenUuidIs32LowerHexDigitsAndFresh)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = StreamToken::GenUuid();
        EXPECT_EQ(id.size(), 32u);
        EXPECT_TRUE(is_lower_hex(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(TokenStream, GeneratedTokenHasTheWireShapeAndUnixExpiry)
{
    std::string token;
    long long before = unix_now();
    ASSERT_EQ(StreamToken::GenerateToken(token, kSecret, 300), 0);
    long long after = unix_now();

    std::vector<std::string> parts = StreamToken::SplitString(token, "_");
    ASSERT_EQ(parts.size(), 3u) << token;
    EXPECT_EQ(parts[0].size(), 32u);
    EXPECT_TRUE(is_lower_hex(parts[0]));
    EXPECT_EQ(parts[2].size(), 20u);
    EXPECT_TRUE(is_lower_hex(parts[2]));
    EXPECT_EQ(token.size(), 64u);
    // Plain Unix seconds in a UTC+8 zone: a local-time round trip would be
    // eight hours off.
    long long expiry = std::stoll(parts[1]);
    EXPECT_GE(expiry, before + 300);
    EXPECT_LE(expiry, after + 300);
    EXPECT_EQ((long long)StreamToken::GetTokenExpireTime(token), expiry);
    long long ts = (long long)StreamToken::GetUnixTs();
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, unix_now());

    // Signature computed independently.
    EXPECT_EQ(token, make_short_token(parts[0], parts[1], kSecret));
    EXPECT_EQ(StreamToken::VerifyToken(token, kSecret, true), 0);
    EXPECT_EQ(StreamToken::VerifyToken(token, "other", true), -3);

    std::string none = "unchanged";
    EXPECT_EQ(StreamToken::GenerateToken(none, "", 300), -1);
    EXPECT_EQ(none, "unchanged");
}

TEST(TokenStream, VerifyTable)
{
    long long now = unix_now();
    std::string abc1 = make_short_token("abc", "1", kSecret);
    std::string id = StreamToken::GenUuid();
    std::string future = std::to_string(now + 600);
    std::string good = make_short_token(id, future, kSecret);
    std::string sig = good.substr(good.rfind('_') + 1);
    std::string huge = "99999999999999999999999999";

    struct Case {
        const char *name;
        std::string token, secret;
        bool check;
        int result;
    } cases[] = {
        {"expired, not checked", abc1, kSecret, false, 0},
        {"expired, checked", abc1, kSecret, true, -2},
        {"other secret", abc1, "other", false, -3},
        {"valid", good, kSecret, true, 0},
        {"signature in upper case", id + "_" + future + "_" + upper(sig), kSecret, true, 0},
        {"identifier in upper case", upper(id) + "_" + future + "_" + sig, kSecret, true, -3},
        {"two adjacent separators", id + "__" + future + "_" + sig, kSecret, true, -3},
        {"trailing separator", good + "_", kSecret, true, -3},
        {"two pieces", id + "_" + future, kSecret, false, -1},
        {"four pieces", good + "_x", kSecret, false, -1},
        {"empty token", "", kSecret, false, -1},
        {"empty secret", good, "", false, -1},
        {"signature cut by one digit", good.substr(0, good.size() - 1), kSecret, true, -3},
        {"signature one digit longer", good + "0", kSecret, true, -3},
        {"expiry changed", id + "_" + std::to_string(now + 601) + "_" + sig, kSecret, true, -3},
        // Expiry in plain Unix seconds: ten seconds ago is expired, also in
        // UTC+8 where a local-time clock would run eight hours behind.
        {"ten seconds ago", make_short_token(id, std::to_string(now - 10), kSecret), kSecret, true, -2},
        {"eight hours minus a minute ago", make_short_token(id, std::to_string(now - 8 * 3600 + 60), kSecret),
         kSecret, true, -2},
        {"ten seconds ahead", make_short_token(id, std::to_string(now + 10), kSecret), kSecret, true, 0},
        {"expiry with trailing letters", make_short_token(id, std::to_string(now + 600) + "ab", kSecret), kSecret,
         true, 0},
        {"expiry without digits", make_short_token(id, "ab", kSecret), kSecret, true, -2},
        {"expiry beyond 64 bits", make_short_token(id, huge, kSecret), kSecret, true, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(StreamToken::VerifyToken(c.token, c.secret, c.check), c.result) << c.name;
}

TEST(TokenStream, ExpireTimeTable)
{
    std::string id = StreamToken::GenUuid();
    struct Case {
        std::string token;
        uint64_t expiry;
    } cases[] = {
        {make_short_token(id, "1700000000", kSecret), 1700000000ull},
        {make_short_token(id, "12ab", kSecret), 12ull},
        {make_short_token(id, "ab12", kSecret), 0ull},
        {make_short_token(id, "99999999999999999999999999", kSecret), UINT64_MAX},
        {id + "_1700000000", 0ull},
        {id + "_1700000000_aa_bb", 0ull},
        {"", 0ull},
    };
    for (const auto &c : cases)
        EXPECT_EQ(StreamToken::GetTokenExpireTime(c.token), c.expiry) << c.token;
}

TEST(TokenStream, SignTruncatedAppendsTwentyDigits)
{
    std::string out;
    ASSERT_EQ(StreamToken::sign_truncated_hs256(out, "payload_", "key"), 0);
    EXPECT_EQ(out, "payload_" + hex(hmac_raw(EVP_sha256(), "key", "payload_")).substr(0, 20));
}

TEST(TokenStream, LogFormKeepsAtMostEightCharacters)
{
    std::string token;
    ASSERT_EQ(StreamToken::GenerateToken(token, kSecret, 60), 0);
    EXPECT_EQ(token_log_form(token), token.substr(0, 8) + "...");
    EXPECT_EQ(token_log_form("abcd"), "ab...");
    EXPECT_EQ(token_log_form("a"), "...");
    EXPECT_EQ(token_log_form(""), "");
}
