// The token library against the golden tokens (made by the signers each
// family had before it), and the other way round, plus a table of refusals.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "playtoken/golden.h"
#include "playtoken/hmac.h"
#include "playtoken/jwt.h"
#include "playtoken/short_token.h"

namespace {

using playtoken::golden::Golden;
using playtoken::golden::kGolden;
using playtoken::golden::kMediaShort;
using playtoken::golden::kServicesHex;
using playtoken::golden::kSignedPart;

// Held as a std::string so that tests can derive a wrong key with kStream + "x".
const std::string kStream(playtoken::golden::kStreamSecret);

// Computes the MAC with OpenSSL directly, so the verifier is not tested against the library's own
// HMAC. Header and payload are taken as raw text, which lets a test sign broken JSON or name an
// algorithm that differs from md.
std::string sign_by_hand(const std::string &header, const std::string &payload, const std::string &key,
                         const EVP_MD *md = EVP_sha256())
{
    std::string text = playtoken::base64url_encode(header) + "." + playtoken::base64url_encode(payload);
    unsigned char mac[EVP_MAX_MD_SIZE];
    // Receives the MAC's real length, 32 bytes for SHA-256 and 64 for SHA-512; only that part of
    // the buffer is encoded.
    unsigned int n = 0;
    HMAC(md, key.data(), (int)key.size(), reinterpret_cast<const unsigned char *>(text.data()), text.size(), mac, &n);
    return text + "." + playtoken::base64url_encode(std::string(reinterpret_cast<char *>(mac), n));
}

TEST(PlayTokenGolden, SignsWhatTheOlderSignersMade)
{
    for (const Golden &g : kGolden) {
        nlohmann::json claims;
        ASSERT_TRUE(playtoken::parse_json(g.claims, true, claims)) << g.origin;
        std::string token;
        ASSERT_EQ(playtoken::jwt_sign_hs256(g.key, claims, token), playtoken::SignStatus::ok) << g.origin;
        // Compared byte for byte. The order of members in the golden claims text does not matter,
        // since the writer puts the keys in byte order.
        EXPECT_EQ(token, g.token) << g.origin;
    }
}

TEST(PlayTokenGolden, VerifiesWhatTheOlderSignersMade)
{
    for (const Golden &g : kGolden) {
        playtoken::VerifiedToken v;
        // Filled by position: length limit, strict JSON, non-empty segments, object claims.
        // Reordering the fields of VerifyRules would silently change what this asks for.
        playtoken::VerifyRules strict{8192, true, true, true};
        ASSERT_EQ(playtoken::jwt_verify(g.token, g.key, strict, v), playtoken::VerifyStatus::ok) << g.origin;
        nlohmann::json claims;
        ASSERT_TRUE(playtoken::parse_json(g.claims, true, claims));
        // Compared as parsed JSON, so member order and spacing in the golden text play no part.
        EXPECT_EQ(v.claims, claims) << g.origin;
        EXPECT_EQ(playtoken::header_alg(v.header), "HS256");
        EXPECT_EQ(playtoken::jwt_verify(g.token, std::string(g.key) + "x", strict, v),
                  playtoken::VerifyStatus::bad_signature)
            << g.origin;
    }
}

TEST(PlayTokenGolden, ShortTokenOfBothFamilies)
{
    EXPECT_EQ(playtoken::hmac_sha256_hex(kStream, kSignedPart), kServicesHex);
    EXPECT_EQ(playtoken::short_token_sign(kSignedPart, kStream), kMediaShort);
    // Building the signed part from the UUID and the expiry must lead to the same token as signing
    // the ready-made part above.
    EXPECT_EQ(playtoken::short_token_make("0123456789abcdef0123456789abcdef", 1893456000, kStream), kMediaShort);
    EXPECT_TRUE(playtoken::short_token_matches(kMediaShort, kSignedPart, kStream));
    std::string upper_sig = kMediaShort;
    // Only the last 20 characters, the signature digits, are raised; the signed part keeps its
    // case.
    for (size_t i = upper_sig.size() - 20; i < upper_sig.size(); ++i) upper_sig[i] = (char)toupper(upper_sig[i]);
    EXPECT_TRUE(playtoken::short_token_matches(upper_sig, kSignedPart, kStream));
    EXPECT_FALSE(playtoken::short_token_matches(kMediaShort, kSignedPart, kStream + "x"));
    // The whole token is 64 characters: 32 of UUID, 10 of expiry, two underscores and 20 digits.
    // Keeping 60 cuts off four signature digits.
    EXPECT_FALSE(playtoken::short_token_matches(std::string(kMediaShort).substr(0, 60), kSignedPart, kStream));

    // The playback service takes any leading 20 to 64 digits, case kept.
    for (size_t n : {20u, 33u, 64u})
        EXPECT_TRUE(playtoken::short_token_signature_prefix_matches(std::string(kServicesHex).substr(0, n), kSignedPart,
                                                                    kStream))
            << n;
    // 19 digits are one short of the minimum, even though each of them is right.
    EXPECT_FALSE(playtoken::short_token_signature_prefix_matches(std::string(kServicesHex).substr(0, 19), kSignedPart,
                                                                 kStream));
    // 65 digits are more than the whole hex, so this has to fail on length before any prefix is
    // taken.
    EXPECT_FALSE(playtoken::short_token_signature_prefix_matches(std::string(kServicesHex) + "0", kSignedPart, kStream));
    // Upper-case digits are refused here, while short_token_matches above accepts them.
    EXPECT_FALSE(playtoken::short_token_signature_prefix_matches("98CE54B00163DA0B228E", kSignedPart, kStream));
}

TEST(PlayTokenShort, AnEmptySecretMatchesNothing)
{
    // Signed with no key, a token is one anybody can make.
    const std::string keyless_hex = playtoken::hmac_sha256_hex("", kSignedPart);
    // Shows that HMAC under an empty key does succeed, so the refusals below come from the
    // empty-secret rule and not from a failed computation.
    ASSERT_EQ(keyless_hex.size(), 64u);
    EXPECT_FALSE(playtoken::short_token_matches(playtoken::short_token_sign(kSignedPart, ""), kSignedPart, ""));
    // The digits are the correct ones for the empty key, at full length here and at the minimum of
    // 20 next, so nothing but the secret can cause the refusal.
    EXPECT_FALSE(playtoken::short_token_signature_prefix_matches(keyless_hex, kSignedPart, ""));
    EXPECT_FALSE(playtoken::short_token_signature_prefix_matches(keyless_hex.substr(0, 20), kSignedPart, ""));
}

TEST(PlayTokenJwt, RefusalTable)
{
    const std::string good_claims = R"({"expire_time":4102444800,"device_id":"d"})";
    const std::string good = sign_by_hand(std::string(playtoken::kHs256Header), good_claims, kStream);
    const std::string sig = good.substr(good.rfind('.') + 1);
    std::string flipped = good;
    // The replacement must still be canonical base64url, or the result would be a base64 error. A
    // 32-byte MAC takes 43 characters, 258 bits for 256, so the last one ends in two zero bits;
    // both 'A' (000000) and 'Q' (010000) do.
    flipped.back() = flipped.back() == 'A' ? 'Q' : 'A';
    using S = playtoken::VerifyStatus;
    // The two cuts differ in what is left of the 43 signature characters. Dropping three leaves
    // 40, which decode to 30 bytes and fail as a signature; dropping two leaves 41, and a single
    // character left over cannot encode a byte, so base64 fails.
    struct Case {
        const char *name;
        // The hostile bytes are built with an explicit length of 7, because a plain literal would
        // end at its NUL.
        std::string token;
        // Expected status under each set of rules. The overlong token passes 8192 characters, so
        // strict stops at once; without a limit its signature of 9043 characters still decodes and
        // then fails the comparison.
        S strict, lax;
    } cases[] = {
        {"good", good, S::ok, S::ok},
        {"alg none", sign_by_hand(R"({"alg":"none"})", good_claims, kStream), S::bad_alg, S::bad_alg},
        {"alg lower case", sign_by_hand(R"({"alg":"hs256"})", good_claims, kStream), S::bad_alg, S::bad_alg},
        {"alg RS256", sign_by_hand(R"({"alg":"RS256"})", good_claims, kStream), S::bad_alg, S::bad_alg},
        {"alg not a text", sign_by_hand(R"({"alg":256})", good_claims, kStream), S::no_alg, S::no_alg},
        {"no alg", sign_by_hand(R"({"typ":"JWT"})", good_claims, kStream), S::no_alg, S::no_alg},
        {"header an array", sign_by_hand(R"(["HS256"])", good_claims, kStream), S::header_not_object,
         S::header_not_object},
        {"bad signature", flipped, S::bad_signature, S::bad_signature},
        {"other key", sign_by_hand(std::string(playtoken::kHs256Header), good_claims, "other"), S::bad_signature,
         S::bad_signature},
        {"signature stripped", good.substr(0, good.rfind('.') + 1), S::empty_segment, S::bad_signature},
        {"two segments", good.substr(0, good.rfind('.')), S::segments, S::segments},
        {"five segments (JWE)", good + ".a.b", S::segments, S::segments},
        {"signature cut short", good.substr(0, good.size() - 3), S::bad_signature, S::bad_signature},
        {"cut inside a digit group", good.substr(0, good.size() - 2), S::base64, S::base64},
        {"padded base64", good + "=", S::base64, S::base64},
        {"standard alphabet", good.substr(0, good.rfind('.') + 1) + "+/" + sig.substr(2), S::base64, S::base64},
        {"payload not JSON", sign_by_hand(std::string(playtoken::kHs256Header), "{nope", kStream), S::bad_json,
         S::bad_json},
        {"payload an array", sign_by_hand(std::string(playtoken::kHs256Header), "[1]", kStream), S::claims_not_object,
         S::ok},
        {"duplicate claim", sign_by_hand(std::string(playtoken::kHs256Header), R"({"a":1,"a":2})", kStream),
         S::bad_json, S::ok},
        {"duplicate alg", sign_by_hand(R"({"alg":"none","alg":"HS256"})", good_claims, kStream), S::bad_json, S::ok},
        {"NUL in a text", sign_by_hand(std::string(playtoken::kHs256Header), R"({"d":"a\u0000b"})", kStream),
         S::bad_json, S::ok},
        {"integer past 64 bits", sign_by_hand(std::string(playtoken::kHs256Header), R"({"n":18446744073709551615})",
                                              kStream),
         S::bad_json, S::ok},
        {"hostile bytes", std::string("\xff\xfe.\x00\x01.\x80", 7), S::base64, S::base64},
        {"not UTF-8 inside", sign_by_hand(std::string(playtoken::kHs256Header), "{\"d\":\"\xc3\x28\"}", kStream),
         S::bad_json, S::bad_json},
        {"empty", "", S::segments, S::segments},
        {"too long", good + std::string(9000, 'A'), S::too_long, S::bad_signature},
    };
    const playtoken::VerifyRules strict{8192, true, true, true};
    const playtoken::VerifyRules lax{};
    for (const Case &c : cases) {
        playtoken::VerifiedToken v;
        // One result object serves both calls, as jwt_verify resets it on entry; the check on the
        // claims below therefore sees the outcome of the lax call.
        EXPECT_EQ(playtoken::jwt_verify(c.token, kStream, strict, v), c.strict) << c.name;
        EXPECT_EQ(playtoken::jwt_verify(c.token, kStream, lax, v), c.lax) << c.name;
        if (c.lax != S::ok) {
            EXPECT_TRUE(v.claims.is_null()) << c.name;
        }
    }
    playtoken::VerifiedToken v;
    // The token itself is good, so only the missing key can be the reason.
    EXPECT_EQ(playtoken::jwt_verify(good, "", lax, v), S::no_key);
    // Index 3 is the RS256 row; a row added above it in the table would shift this and break the
    // header check below.
    EXPECT_EQ(playtoken::jwt_verify(cases[3].token, kStream, lax, v), S::bad_alg);
    EXPECT_EQ(playtoken::header_alg(v.header), "RS256");
    EXPECT_TRUE(v.claims.is_null());
}

TEST(PlayTokenJwt, OtherHmacAlgorithms)
{
    const std::string claims = R"({"a":1})";
    for (auto [alg, md] : {std::pair{"HS384", EVP_sha384()}, std::pair{"HS512", EVP_sha512()}}) {
        std::string t = sign_by_hand(std::string(R"({"alg":")") + alg + "\"}", claims, kStream, md);
        playtoken::VerifiedToken v;
        // The empty braces are default rules: no length limit and none of the optional checks.
        EXPECT_EQ(playtoken::jwt_verify(t, kStream, {}, v), playtoken::VerifyStatus::ok) << alg;
        // The digest is the header's, not one of the caller's choosing.
        std::string wrong = sign_by_hand(std::string(R"({"alg":")") + alg + "\"}", claims, kStream);
        // The header names SHA-384 or SHA-512 but the MAC was made with the default SHA-256, so 32
        // bytes meet an expected 48 or 64.
        EXPECT_EQ(playtoken::jwt_verify(wrong, kStream, {}, v), playtoken::VerifyStatus::bad_signature) << alg;
    }
}

TEST(PlayTokenJwt, SignRefusals)
{
    // Starts non-empty so that the check after the first refusal proves the signer clears it.
    std::string token = "x", detail;
    EXPECT_EQ(playtoken::jwt_sign_hs256(kStream, nlohmann::json::array(), token), playtoken::SignStatus::not_object);
    EXPECT_TRUE(token.empty());
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so the JSON writer throws
    // and its message lands in detail.
    EXPECT_EQ(playtoken::jwt_sign_hs256(kStream, nlohmann::json{{"d", "\xc3\x28"}}, token, &detail),
              playtoken::SignStatus::not_utf8);
    EXPECT_FALSE(detail.empty());
    // An empty key signs (HMAC allows it) but nothing verifies under it.
    ASSERT_EQ(playtoken::jwt_sign_hs256("", nlohmann::json::object(), token), playtoken::SignStatus::ok);
    playtoken::VerifiedToken v;
    EXPECT_EQ(playtoken::jwt_verify(token, "", {}, v), playtoken::VerifyStatus::no_key);
}

TEST(PlayTokenJwt, ClaimReaders)
{
    nlohmann::json c;
    // Strict parsing accepts this text because "u" is exactly the largest signed 64-bit value.
    ASSERT_TRUE(playtoken::parse_json(
        R"({"t":"x","i":-7,"u":9223372036854775807,"f":1.0,"e":1e3,"s":"12","b":true,"n":null})", true, c));
    ASSERT_NE(playtoken::claim_text(c, "t"), nullptr);
    EXPECT_EQ(*playtoken::claim_text(c, "t"), "x");
    // An integer, a boolean and a null are not turned into text; they read the same as a missing
    // claim.
    for (const char *name : {"i", "b", "n", "missing"}) EXPECT_EQ(playtoken::claim_text(c, name), nullptr) << name;
    EXPECT_EQ(playtoken::claim_int(c, "i"), -7);
    EXPECT_EQ(playtoken::claim_int(c, "u"), INT64_MAX);
    // 1.0 and 1e3 are whole numbers by value, but the parser stores them as floating point because
    // of the fraction and the exponent. The text "12" is not converted either.
    for (const char *name : {"f", "e", "s", "b", "n", "t", "missing"})
        EXPECT_EQ(playtoken::claim_int(c, name), std::nullopt) << name;
    // Claims that are not an object give an empty answer instead of an exception.
    EXPECT_EQ(playtoken::claim_int(nlohmann::json::array(), "i"), std::nullopt);
}

TEST(PlayTokenJwt, RegisteredTimes)
{
    using T = playtoken::TimeStatus;
    // A fixed clock keeps the results independent of the day the test runs.
    const double now = 2000000000;
    // The second row sets all three claims equal to now, which must pass; the rows with 1999999999
    // and 2000000001 miss by one second. The value 2000000000.5 shows that fractions count: it is
    // half a second ahead and so not yet valid.
    struct Case {
        const char *claims;
        T want;
    } cases[] = {
        {R"({})", T::ok},
        {R"({"exp":2000000000,"iat":2000000000,"nbf":2000000000})", T::ok},
        {R"({"exp":1999999999})", T::expired},
        {R"({"exp":"2000000001"})", T::bad_exp},
        {R"({"exp":null,"iat":null,"nbf":null})", T::ok},
        {R"({"iat":2000000001})", T::not_issued},
        {R"({"iat":true})", T::bad_iat},
        {R"({"nbf":2000000000.5})", T::not_yet_valid},
        {R"({"nbf":[1]})", T::bad_nbf},
    };
    for (const Case &c : cases) {
        nlohmann::json j;
        ASSERT_TRUE(playtoken::parse_json(c.claims, false, j));
        EXPECT_EQ(playtoken::check_registered_times(j, now), c.want) << c.claims;
    }
}

TEST(PlayTokenHmac, Rfc4231Case2AndTheComparisons)
{
    std::string mac;
    ASSERT_TRUE(playtoken::hmac(playtoken::Digest::sha256, "Jefe", "what do ya want for nothing?", mac));
    // The raw MAC goes through to_hex here, and the one-call form further down must give the same
    // digits.
    EXPECT_EQ(playtoken::to_hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // The kept context is set up per key: a second key in between changes nothing.
    EXPECT_EQ(playtoken::hmac_sha256_hex("other", "x").size(), 64u);
    EXPECT_EQ(playtoken::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_TRUE(playtoken::equal_bytes("abc", "abc"));
    EXPECT_FALSE(playtoken::equal_bytes("abc", "abd"));
    // A proper prefix is not equal: differing lengths give false.
    EXPECT_FALSE(playtoken::equal_bytes("abc", "ab"));
    EXPECT_TRUE(playtoken::equal_ignoring_case("aBc_1", "AbC_1"));
    // Only letters are folded; '_' and '-' must match exactly.
    EXPECT_FALSE(playtoken::equal_ignoring_case("a_c", "a-c"));
}

}  // namespace
