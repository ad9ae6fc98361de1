/*
 * Checks the JWT helper at three depths: the signature alone, the decode that also hands out the
 * claims, and the full verification that looks at expiry too. Many tokens are assembled from a
 * header, claims and a secret with the test utilities' own HMAC, so a mistake shared by the
 * helper's signing and checking would still show. Tables of cases run the same calls over good and
 * broken tokens. Other tests capture the log to see what a refusal writes, or compare against
 * fixed tokens.
 */
#include "platform/jwt_helper.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/stream_token.h"
#include "playtoken/golden.h"
#include "tests/token_test_util.h"

using namespace token_test;

namespace {

// Initialised before any test body runs. With local time eight hours from UTC, code that mixes the
// two misjudges expiry by 28800 seconds, which a run in UTC could not show.
const bool kZoneSet = (use_shanghai_time(), true);

const std::string kSecret = "stream-secret-0123456789";

std::string claims_expiring_at(long long t)
{
    return "{\"expire_time\":" + std::to_string(t) + ",\"device_id\":\"dev1\"}";
}

const std::string kHs256Header = "{\"alg\":\"HS256\",\"typ\":\"JWT\"}";

// Hands over pointer and length, so blanks, newlines and other bytes added to a token are part of
// what is judged.
bool verify(const std::string &secret, const std::string &token)
{
    return verify_token_by_passwd(7, secret, token.data(), (int)token.size());
}

}  // namespace

TEST(JwtEnv, RunsInAZoneFarFromUtc)
{
    ASSERT_TRUE(kZoneSet);
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    EXPECT_EQ(local.tm_gmtoff, 8 * 3600) << "the tests must run with TZ=Asia/Shanghai";
}

TEST(JwtHelper, GeneratedTokenVerifiesUnderItsSecretOnly)
{
    std::string grants = claims_expiring_at(unix_now() + 60);
    char *token = generate_jwt_token(1, grants.c_str(), kSecret.data(), (int)kSecret.size());
    ASSERT_NE(token, nullptr);
    // Copied first, so that the buffer goes back through jwt_token_free before an assertion can
    // leave the test.
    std::string t = token;
    jwt_token_free(token);

    // Three segments, HS256 header, signature = HMAC-SHA256 over the first two.
    size_t d1 = t.find('.'), d2 = t.rfind('.');
    ASSERT_NE(d1, std::string::npos);
    ASSERT_NE(d1, d2);
    std::string header = b64url_decode(t.substr(0, d1));
    EXPECT_NE(header.find("\"HS256\""), std::string::npos) << header;
    EXPECT_EQ(t.substr(d2 + 1), b64url(hmac_raw(EVP_sha256(), kSecret, t.substr(0, d2))));
    // A 32-byte HMAC takes 43 base64url characters; padded base64 would make it 44, with one '='
    // at the end.
    EXPECT_EQ(t.find('='), std::string::npos);

    EXPECT_TRUE(verify(kSecret, t));
    EXPECT_FALSE(verify("another-secret", t));
    EXPECT_EQ(jwt_check_hmac_signature(t, kSecret.data(), kSecret.size()), JWT_CHECK_OK);
}

TEST(JwtHelper, ExpiryIsPlainUnixSecondsInAnyZone)
{
    long long now = unix_now();
    struct Case {
        const char *name;
        std::string claims;
        // Type counts as well as value: the quoted and the fractional time lie far ahead and are
        // still refused. The eight-hour row expired 28740 seconds ago, but a clock 28800 seconds
        // off would see 60 seconds left. 99999999999 needs more than 32 bits; cut to 32 bits it
        // becomes 1215752191, a time in the past, so the last row fails if the value is ever
        // narrowed.
        bool ok;
    } cases[] = {
        {"a minute ahead", claims_expiring_at(now + 60), true},
        {"a minute ago", claims_expiring_at(now - 60), false},
        // What a clock skewed by the zone offset (UTC+8) would still accept.
        {"eight hours minus a minute ago", claims_expiring_at(now - 8 * 3600 + 60), false},
        {"missing", "{\"device_id\":\"dev1\"}", false},
        {"negative", "{\"expire_time\":-1}", false},
        {"text", "{\"expire_time\":\"99999999999\"}", false},
        {"real number", "{\"expire_time\":99999999999.5}", false},
        {"zero", "{\"expire_time\":0}", false},
        {"far future", "{\"expire_time\":99999999999}", true},
    };
    for (const auto &c : cases) {
        std::string token = make_jwt(kHs256Header, c.claims, kSecret);
        EXPECT_EQ(verify(kSecret, token), c.ok) << c.name;
    }
}

TEST(JwtHelper, RefusesEverythingButAStrictHmacJws)
{
    long long now = unix_now();
    std::string claims = claims_expiring_at(now + 600);
    std::string good = make_jwt(kHs256Header, claims, kSecret);
    // If this token were refused, the rows below would prove nothing about their own changes, so
    // the test stops here.
    ASSERT_TRUE(verify(kSecret, good));
    std::string input = good.substr(0, good.rfind('.'));
    std::string sig_text = good.substr(good.rfind('.') + 1);

    // Keeps the valid claims and, when asked, signs header and claims with the right secret under
    // SHA-256, so that only the header gives cause for refusal. Without the signature the token
    // still ends in a dot, which makes an empty third segment.
    auto with_header = [&](const std::string &header, bool signed_with_secret) {
        std::string in = b64url(header) + "." + b64url(claims);
        return in + "." + (signed_with_secret ? b64url(hmac_raw(EVP_sha256(), kSecret, in)) : "");
    };

    // A signature whose standard-base64 form differs from its base64url one.
    std::string std_b64_token;
    // About one signature in four holds neither '-' nor '_' and would read the same in both
    // alphabets, so the claim n is varied until one does. A few rounds normally suffice.
    for (int nonce = 0; nonce < 1000 && std_b64_token.empty(); ++nonce) {
        std::string cl = "{\"expire_time\":" + std::to_string(now + 600) + ",\"n\":" + std::to_string(nonce) + "}";
        std::string tok = make_jwt(kHs256Header, cl, kSecret);
        std::string sig = tok.substr(tok.rfind('.') + 1);
        if (sig.find_first_of("-_") != std::string::npos) {
            for (char &ch : sig)
                ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
            std_b64_token = tok.substr(0, tok.rfind('.') + 1) + sig;
        }
    }
    ASSERT_FALSE(std_b64_token.empty());

    // The same bytes with non-zero unused bits in the last character.
    std::string loose_bits = good;
    {
        static const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        char &last = loose_bits.back();
        size_t v = a.find(last);
        ASSERT_NE(v, std::string::npos);
        // 43 characters carry 258 bits for 256 bits of signature, so a canonical last character
        // has an index divisible by 4. Setting bit 0 turns 'A' (0) into 'B' (1), or 'k' (36) into
        // 'l' (37), and a lenient decoder would still return the same 32 bytes.
        last = a[v | 1];  // 32 bytes -> 43 characters: 2 bits spare
        if (last == good.back())
            last = a[v | 2];
        ASSERT_NE(loose_bits, good);
    }

    // Several rows with a changed alg carry a correct HMAC-SHA256, so comparing signatures alone
    // would let them through. The added e30 segments are base64url for {}. The overlong row pads
    // its payload with JWT_MAX_TOKEN_LEN characters, so it stays over the limit if that constant
    // changes.
    struct Case {
        const char *name;
        std::string token;
    } cases[] = {
        {"alg none, no signature", with_header("{\"alg\":\"none\",\"typ\":\"JWT\"}", false)},
        {"alg none with an HMAC signature", with_header("{\"alg\":\"none\"}", true)},
        {"alg NONE", with_header("{\"alg\":\"NONE\"}", false)},
        {"alg None signed", with_header("{\"alg\":\"None\"}", true)},
        {"alg nOnE", with_header("{\"alg\":\"nOnE\"}", true)},
        {"alg lower-case hs256", with_header("{\"alg\":\"hs256\"}", true)},
        {"alg RS256 signed with the secret", with_header("{\"alg\":\"RS256\"}", true)},
        {"alg missing", with_header("{\"typ\":\"JWT\"}", true)},
        {"alg not a text", with_header("{\"alg\":256}", true)},
        {"stripped signature", input + "."},
        {"no signature segment", input},
        {"signed with another secret", make_jwt(kHs256Header, claims, "other")},
        {"four segments", good + ".e30"},
        {"five segments (JWE shape)", good + ".e30.e30"},
        {"empty header", "." + good.substr(good.find('.') + 1)},
        {"padded signature", good + "="},
        {"padded header", b64url(kHs256Header) + "==" + good.substr(good.find('.'))},
        {"standard base64 signature", std_b64_token},
        {"non-canonical trailing bits", loose_bits},
        {"blank inside", good.substr(0, 10) + " " + good.substr(10)},
        {"trailing newline", good + "\n"},
        {"header not JSON", b64url("alg=HS256") + good.substr(good.find('.'))},
        {"header a JSON array", with_header("[\"HS256\"]", true)},
        {"payload not JSON", make_jwt(kHs256Header, "expire_time", kSecret)},
        {"empty", ""},
        {"overlong", make_jwt(kHs256Header, "{\"expire_time\":" + std::to_string(now + 600) + ",\"p\":\"" +
                                                std::string(JWT_MAX_TOKEN_LEN, 'x') + "\"}",
                              kSecret)},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(verify(kSecret, c.token)) << c.name;
        // The signature check has to refuse these rows too, including the correctly signed one
        // whose payload is not JSON, so it is expected to look at the payload's form as well as
        // the HMAC.
        EXPECT_NE(jwt_check_hmac_signature(c.token, kSecret.data(), kSecret.size()), JWT_CHECK_OK) << c.name;
        JwtClaims jwt;
        EXPECT_NE(jwt_decode_verified(c.token, kSecret, jwt), 0) << c.name;
        // A refused token must leave the claims null, so that a caller who misses the return code
        // finds nothing to read.
        EXPECT_TRUE(jwt.is_null()) << c.name;
    }
    EXPECT_EQ(jwt_check_hmac_signature(with_header("{\"alg\":\"none\"}", true), kSecret.data(), kSecret.size()),
              JWT_CHECK_BAD_ALG);
    EXPECT_EQ(jwt_check_hmac_signature(make_jwt(kHs256Header, claims, "other"), kSecret.data(), kSecret.size()),
              JWT_CHECK_BAD_SIGNATURE);
}

TEST(JwtHelper, RefusesEmptySecretAndBadLengths)
{
    std::string good = make_jwt(kHs256Header, claims_expiring_at(unix_now() + 600), kSecret);
    EXPECT_FALSE(verify("", good));
    // A JWT signed with the empty key must not pass with an empty secret.
    std::string empty_key = make_jwt(kHs256Header, claims_expiring_at(unix_now() + 600), "");
    EXPECT_FALSE(verify("", empty_key));
    // HMAC is defined for an empty key, so this signature would match if it were computed; the
    // missing key has to be reported instead.
    EXPECT_EQ(jwt_check_hmac_signature(empty_key, "", 0), JWT_CHECK_NO_KEY);
    // Zero and negative lengths and a null pointer must be refused before the token is read: -5
    // turned into an unsigned size would be huge.
    EXPECT_FALSE(verify_token_by_passwd(0, kSecret, good.data(), 0));
    EXPECT_FALSE(verify_token_by_passwd(0, kSecret, good.data(), -5));
    EXPECT_FALSE(verify_token_by_passwd(0, kSecret, nullptr, 10));
    // Only the given length counts: a token cut by one character fails.
    EXPECT_FALSE(verify_token_by_passwd(0, kSecret, good.data(), (int)good.size() - 1));
    // ...and bytes after the given length are not read.
    std::string longer = good + "garbage";
    EXPECT_TRUE(verify_token_by_passwd(0, kSecret, longer.data(), (int)good.size()));
}

TEST(JwtHelper, AcceptsTheOtherHmacAlgorithms)
{
    std::string claims = claims_expiring_at(unix_now() + 600);
    // SHA-384 and SHA-512 give 48 and 64 bytes, so the signature length to expect follows from
    // alg. This header also shows that typ may be left out.
    EXPECT_TRUE(verify(kSecret, make_jwt("{\"alg\":\"HS384\"}", claims, kSecret, EVP_sha384())));
    EXPECT_TRUE(verify(kSecret, make_jwt("{\"alg\":\"HS512\",\"typ\":\"JWT\"}", claims, kSecret, EVP_sha512())));
    // The header must name the digest really used.
    EXPECT_FALSE(verify(kSecret, make_jwt("{\"alg\":\"HS512\"}", claims, kSecret, EVP_sha256())));
}

TEST(JwtHelper, Rfc7515AppendixA1SignatureIsValidButTheTokenIsExpired)
{
    const std::string token =
        "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9"
        ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
        ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    const std::string key = b64url_decode(
        "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
    ASSERT_EQ(key.size(), 64u);
    // The test's own HMAC agrees with the RFC.
    EXPECT_EQ(b64url(hmac_raw(EVP_sha256(), key, token.substr(0, token.rfind('.')))),
              "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");

    EXPECT_EQ(jwt_check_hmac_signature(token, key.data(), key.size()), JWT_CHECK_OK);
    JwtClaims jwt;
    // Decoding does not judge time: it returns 0 for this token although its exp is long past. A
    // caller that needs expiry checked gets it from verify_token_by_passwd, which goes by
    // expire_time.
    ASSERT_EQ(jwt_decode_verified(token, key, jwt), 0);
    ASSERT_TRUE(jwt.is_object());
    EXPECT_STREQ(jwt_grant_text(jwt, "iss"), "joe");
    EXPECT_EQ(jwt_grant_int_or_zero(jwt, "exp"), 1300819380L);

    // Valid signature, but the token has long expired (2011, and no
    // "expire_time" claim at all).
    EXPECT_FALSE(verify_token_by_passwd(0, key, token.data(), (int)token.size()));

    std::string tampered = token;
    // The second last character is changed because the last one has two spare bits, and touching
    // those could fail as bad base64 instead. Here 'X' becomes 'j', the text still decodes to 32
    // bytes and only the comparison fails.
    tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'j' ? 'k' : 'j';
    EXPECT_EQ(jwt_check_hmac_signature(tampered, key.data(), key.size()), JWT_CHECK_BAD_SIGNATURE);
}

TEST(JwtHelper, GenerateFailuresAreLoggedAndReturnNull)
{
    LogCapture log;
    // Text that is not JSON, a JSON array and a null pointer all fail as grants.
    EXPECT_EQ(generate_jwt_token(3, "not json", kSecret.data(), (int)kSecret.size()), nullptr);
    EXPECT_TRUE(log.contains("jwt_add_grants_json error, ret:")) << log.text();
    EXPECT_EQ(generate_jwt_token(3, "[1,2]", kSecret.data(), (int)kSecret.size()), nullptr);
    EXPECT_EQ(generate_jwt_token(3, nullptr, kSecret.data(), (int)kSecret.size()), nullptr);
    log.clear();
    // The grants are valid here, so the failure belongs to the step that sets algorithm and key.
    // The log was cleared first, so the message found must come from this call.
    EXPECT_EQ(generate_jwt_token(3, "{\"a\":1}", "", 0), nullptr);
    EXPECT_TRUE(log.contains("jwt_set_alg error, ret:")) << log.text();
}

TEST(JwtHelper, RefusalsAreLoggedWithoutTheToken)
{
    LogCapture log;
    std::string wrong = make_jwt(kHs256Header, claims_expiring_at(unix_now() + 600), "other");
    EXPECT_FALSE(verify(kSecret, wrong));
    EXPECT_TRUE(log.contains("jwt_decode error cur_utc_time: ")) << log.text();
    std::string expired = make_jwt(kHs256Header, claims_expiring_at(unix_now() - 5), kSecret);
    EXPECT_FALSE(verify(kSecret, expired));
    EXPECT_TRUE(log.contains("cur_utc_time:")) << log.text();
    EXPECT_TRUE(log.contains("expire_time:")) << log.text();
    // Taken after both refusals, so the searches cover the bad signature and the expired token.
    // The first and last segments are looked for because either one in the log would show that a
    // token had been written out.
    std::string text = log.text();
    for (const std::string &t : {wrong, expired}) {
        EXPECT_EQ(text.find(t.substr(t.rfind('.') + 1)), std::string::npos);
        EXPECT_EQ(text.find(t.substr(0, t.find('.'))), std::string::npos);
    }
    EXPECT_EQ(text.find(kSecret), std::string::npos);
}

// Every golden token (made by the signers of both families) is what this
// server signs for the same grants, and it verifies; the short token of the
// same signed part is the media framework's and the services' alike.
TEST(JwtHelper, GoldenTokensOfBothFamilies)
{
    namespace g = playtoken::golden;
    for (const g::Golden &t : g::kGolden) {
        // The comparison below is byte for byte, so signing must be deterministic: another order
        // of header fields or claims, other spacing in the JSON or an added claim would each
        // change the token.
        char *token = generate_jwt_token(1, t.claims, t.key, (int)strlen(t.key));
        ASSERT_NE(token, nullptr) << t.origin;
        EXPECT_STREQ(token, t.token) << t.origin;
        jwt_token_free(token);
        EXPECT_EQ(jwt_check_hmac_signature(t.token, t.key, strlen(t.key)), JWT_CHECK_OK) << t.origin;
        EXPECT_EQ(jwt_check_hmac_signature(t.token, "other", 5), JWT_CHECK_BAD_SIGNATURE) << t.origin;
    }
    std::string out;
    ASSERT_EQ(StreamToken::sign_truncated_hs256(out, g::kSignedPart, g::kStreamSecret), 0);
    EXPECT_EQ(out, g::kMediaShort);
    EXPECT_EQ(StreamToken::VerifyToken(g::kMediaShort, g::kStreamSecret, false), 0);
    EXPECT_EQ(StreamToken::VerifyToken(std::string(g::kSignedPart) + std::string(g::kServicesHex, 20), g::kStreamSecret,
                                       false),
              0);
    // Asks for -3 and not just a non-zero result. The same token was accepted above, so the secret
    // is the only difference.
    EXPECT_EQ(StreamToken::VerifyToken(g::kMediaShort, g::kInterfaceSecret, false), -3);
}

// The signature check looks at "alg" only; reading the claims also wants a
// "typ", when it is a text, that says JWT.
TEST(JwtHelper, ClaimsAreReadOnlyFromATokenTypedJwt)
{
    const std::string claims = claims_expiring_at(unix_now() + 600);
    // The text of typ is compared without regard to case, a number counts as if typ were absent,
    // and an empty text is still a text and is refused.
    struct Case {
        const char *header;
        bool read;
    } cases[] = {
        {"{\"alg\":\"HS256\"}", true},
        {"{\"alg\":\"HS256\",\"typ\":\"JWT\"}", true},
        {"{\"alg\":\"HS256\",\"typ\":\"jwt\"}", true},
        {"{\"alg\":\"HS256\",\"typ\":5}", true},
        {"{\"alg\":\"HS256\",\"typ\":\"JOSE\"}", false},
        {"{\"alg\":\"HS256\",\"typ\":\"\"}", false},
    };
    for (const Case &c : cases) {
        std::string token = make_jwt(c.header, claims, kSecret);
        EXPECT_EQ(jwt_check_hmac_signature(token, kSecret.data(), kSecret.size()), JWT_CHECK_OK) << c.header;
        JwtClaims jwt;
        EXPECT_EQ(jwt_decode_verified(token, kSecret, jwt) == 0, c.read) << c.header;
        EXPECT_EQ(verify(kSecret, token), c.read) << c.header;
    }
}

TEST(JwtHelper, StrictBase64Url)
{
    // Six-bit characters have to come out as whole bytes. QQ is 12 bits, 8 for 'A' and 4 spare
    // zeros; QR has the spare bits 0001 and is refused. A single Q has 6 bits, too few for a byte.
    // -w starts with value 62 and gives 0xfb, _w starts with 63 and gives 0xff: the two places
    // where this alphabet differs from standard base64.
    struct Case {
        const char *text;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"", true, ""},
        {"QQ", true, "A"},
        {"QUI", true, "AB"},
        {"QUJD", true, "ABC"},
        {"-w", true, "\xfb"},
        {"_w", true, "\xff"},
        {"Q", false, ""},
        {"QR", false, ""},      // spare bits set
        {"QUJ", false, ""},     // spare bits set
        {"QQ==", false, ""},    // padding
        {"+w", false, ""},      // standard alphabet
        {"/w", false, ""},
        {"Q Q", false, ""},
        {"QQ\n", false, ""},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(jwt_base64url_decode(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.bytes) << c.text;
            // Encoding the bytes again must give the same text, so that a byte string has one
            // accepted spelling.
            EXPECT_EQ(jwt_base64url_encode(reinterpret_cast<const unsigned char *>(out.data()), out.size()),
                      c.text);
        }
    }
}
