/*
 * Puts the media servers' result codes and log lines over the token library's signing, checking
 * and claim reading. Checks go through verify(), which screens the key and the empty token before
 * the library sees them; jwt_decode_verified() adds the claims and verify_token_by_passwd() the
 * expiry. Signing goes through jwt_sign_grants(), which generate_jwt_token() wraps with logging
 * and a C string that the caller must free.
 */
#include "platform/jwt_helper.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/tolm_log.h"
#include "base/tolm_time.h"
#include "playtoken/jwt.h"

namespace {

// One rule set for all checks, so a token accepted by the signature check alone is judged in the
// same way when its claims are read.
const playtoken::VerifyRules kStrict{JWT_MAX_TOKEN_LEN, true, true, true};

// Narrows the library's statuses to the JWT_CHECK codes. A missing algorithm and a refused one
// share a code, and a status not listed here counts as malformed, so a new one can never read as
// OK.
int check_code(playtoken::VerifyStatus s)
{
    using S = playtoken::VerifyStatus;
    switch (s) {
    case S::ok: return JWT_CHECK_OK;
    case S::no_alg:
    case S::bad_alg: return JWT_CHECK_BAD_ALG;
    case S::bad_signature: return JWT_CHECK_BAD_SIGNATURE;
    case S::no_key: return JWT_CHECK_NO_KEY;
    case S::crypto: return JWT_CHECK_CRYPTO;
    default: return JWT_CHECK_MALFORMED;
    }
}

// The key is examined before the token, so an empty key reports JWT_CHECK_NO_KEY even when the
// token is empty as well.
int verify(const std::string &token, const char *key, size_t key_len, playtoken::VerifiedToken &out)
{
    if (key == nullptr || key_len == 0)
        return JWT_CHECK_NO_KEY;
    if (key_len > INT_MAX)
        return JWT_CHECK_CRYPTO;
    if (token.empty())
        return JWT_CHECK_MALFORMED;
    return check_code(playtoken::jwt_verify(token, std::string_view(key, key_len), kStrict, out));
}

}  // namespace

// A claim whose value is 0 cannot be told from a missing one here; jwt_grant_int() makes that
// difference.
long long jwt_grant_int_or_zero(const JwtClaims &claims, const char *name)
{
    if (name == nullptr)
        return 0;
    return playtoken::claim_int(claims, name).value_or(0);
}

bool jwt_grant_int(const JwtClaims &claims, const char *name, long long &out)
{
    if (name == nullptr)
        return false;
    std::optional<int64_t> v = playtoken::claim_int(claims, name);
    if (!v)
        return false;
    out = *v;
    return true;
}

const char *jwt_grant_text(const JwtClaims &claims, const char *name)
{
    if (name == nullptr)
        return nullptr;
    const std::string *v = playtoken::claim_text(claims, name);
    return v ? v->c_str() : nullptr;
}

uint64_t jwt_unix_now()
{
    return TolmTime::now().to_second();
}

bool jwt_base64url_decode(const std::string &text, std::string &out)
{
    return playtoken::base64url_decode(text, out);
}

std::string jwt_base64url_encode(const unsigned char *data, size_t len)
{
    return playtoken::base64url_encode(std::string_view(reinterpret_cast<const char *>(data), len));
}

int jwt_check_hmac_signature(const std::string &token, const char *key, size_t key_len)
{
    playtoken::VerifiedToken v;
    return verify(token, key, key_len, v);
}

int jwt_decode_verified(const std::string &token, const std::string &secret, JwtClaims &out)
{
    // Cleared first, so that no failure leaves claims of an earlier token in out.
    out = JwtClaims();
    playtoken::VerifiedToken v;
    if (verify(token, secret.data(), secret.size(), v) != JWT_CHECK_OK)
        return -1;
    // A token that names itself something other than a JWT is not read as one.
    if (const std::string *typ = playtoken::claim_text(v.header, "typ"); typ && strcasecmp(typ->c_str(), "JWT") != 0)
        return -1;
    // Reached only after the signature and type checks. A header without a text "typ" passes, as
    // does "jwt" in any case.
    out = std::move(v.claims);
    return 0;
}

// The grants are tested before the key, so when both are bad the result is JWT_SIGN_GRANTS. The
// token stays empty unless the encoding was reached.
int jwt_sign_grants(const char *grants, const char *key, int key_len, std::string &token)
{
    token.clear();
    // The grants are read as the token checker reads them.
    nlohmann::json claims;
    if (grants == nullptr || !playtoken::parse_json(grants, true, claims) || !claims.is_object())
        return JWT_SIGN_GRANTS;
    if (key == nullptr || key_len <= 0)
        return JWT_SIGN_KEY;
    if (playtoken::jwt_sign_hs256(std::string_view(key, (size_t)key_len), claims, token) != playtoken::SignStatus::ok)
        return JWT_SIGN_ENCODE;
    return JWT_SIGN_OK;
}

char *generate_jwt_token(int log_tag, const char *grants, const char *key, int key_len)
{
    std::string token;
    switch (jwt_sign_grants(grants, key, key_len, token)) {
    // strdup allocates with malloc, which is why jwt_token_free() uses free(). It may also return
    // null when memory runs out.
    case JWT_SIGN_OK: return strdup(token.c_str());
    case JWT_SIGN_GRANTS: TOLM_LOG_ERROR(log_tag, "jwt_add_grants_json error, ret:%d", EINVAL); break;
    case JWT_SIGN_KEY: TOLM_LOG_ERROR(log_tag, "jwt_set_alg error, ret:%d", EINVAL); break;
    default: TOLM_LOG_ERROR(log_tag, "jwt_encode_str error"); break;
    }
    return nullptr;
}

void jwt_token_free(char *token)
{
    free(token);
}

bool verify_token_by_passwd(int log_tag, const std::string &secret, const char *token, int token_len)
{
    if (secret.empty() || token == nullptr || token_len <= 0)
        return false;
    uint64_t now = jwt_unix_now();
    // Tested before the token is copied into a string, so an oversized one costs no allocation.
    if ((size_t)token_len > JWT_MAX_TOKEN_LEN) {
        TOLM_LOG_ERROR(log_tag, "jwt_decode error cur_utc_time: %lu", (unsigned long)now);
        return false;
    }
    JwtClaims claims;
    if (jwt_decode_verified(std::string(token, (size_t)token_len), secret, claims) != 0) {
        TOLM_LOG_ERROR(log_tag, "jwt_decode error cur_utc_time: %lu", (unsigned long)now);
        return false;
    }
    // A missing or non-integer claim reads as 0, i.e. long expired.  A
    // negative value is expired too (it is not read as a huge unsigned one).
    long long expire = jwt_grant_int_or_zero(claims, "expire_time");
    // The expiry second itself still counts as valid: with now at 1000, 1000 passes and 999 is
    // refused.
    if (expire < 0 || (uint64_t)expire < now) {
        TOLM_LOG_ERROR(log_tag, "cur_utc_time:%lu, expire_time:%lld", (unsigned long)now, expire);
        return false;
    }
    return true;
}
