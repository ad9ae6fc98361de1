#include "platform/jwt_helper.h"

#include <jansson.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/tolm_log.h"
#include "base64/base64.h"
#include "base/tolm_time.h"

namespace {

// The HMAC digest named by a JOSE "alg" value (exact case), or null.
const EVP_MD *hmac_digest_of(const char *alg)
{
    if (alg == nullptr)
        return nullptr;
    if (strcmp(alg, "HS256") == 0)
        return EVP_sha256();
    if (strcmp(alg, "HS384") == 0)
        return EVP_sha384();
    if (strcmp(alg, "HS512") == 0)
        return EVP_sha512();
    return nullptr;
}

// A decoded segment must be a JSON object.
bool is_json_object(const std::string &text)
{
    json_error_t error;
    json_t *root = json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &error);
    bool ok = root != nullptr && json_is_object(root);
    if (root)
        json_decref(root);
    return ok;
}

}  // namespace

long long jwt_grant_int_or_zero(jwt_t *jwt, const char *name)
{
    if (jwt == nullptr || name == nullptr)
        return 0;
    errno = 0;
    long v = jwt_get_grant_int(jwt, name);
    return errno != 0 ? 0 : (long long)v;
}

uint64_t jwt_unix_now()
{
    return TolmTime::now().to_second();
}

bool jwt_base64url_decode(const std::string &text, std::string &out)
{
    // Unpadded URL-safe Base64, each byte string in exactly one text form.
    qorv::base64::DecodeRules rules;
    rules.alphabet = qorv::base64::Alphabet::Url;
    rules.padded = false;
    return qorv::base64::decode(text, out, rules);
}

std::string jwt_base64url_encode(const unsigned char *data, size_t len)
{
    return qorv::base64::encode(data, len, qorv::base64::Alphabet::Url, false);
}

int jwt_check_hmac_signature(const std::string &token, const char *key, size_t key_len)
{
    if (key == nullptr || key_len == 0)
        return JWT_CHECK_NO_KEY;
    if (key_len > INT_MAX)
        return JWT_CHECK_CRYPTO;
    if (token.empty() || token.size() > JWT_MAX_TOKEN_LEN)
        return JWT_CHECK_MALFORMED;
    size_t dot1 = token.find('.');
    if (dot1 == std::string::npos)
        return JWT_CHECK_MALFORMED;
    size_t dot2 = token.find('.', dot1 + 1);
    if (dot2 == std::string::npos || token.find('.', dot2 + 1) != std::string::npos)
        return JWT_CHECK_MALFORMED;  // not three segments (a JWE has five)
    std::string head_text = token.substr(0, dot1);
    std::string body_text = token.substr(dot1 + 1, dot2 - dot1 - 1);
    std::string sig_text = token.substr(dot2 + 1);
    if (head_text.empty() || body_text.empty() || sig_text.empty())
        return JWT_CHECK_MALFORMED;  // a stripped signature never verifies

    std::string head, body, sig;
    if (!jwt_base64url_decode(head_text, head) || !jwt_base64url_decode(body_text, body) ||
        !jwt_base64url_decode(sig_text, sig))
        return JWT_CHECK_MALFORMED;

    json_error_t error;
    json_t *root = json_loadb(head.data(), head.size(), JSON_REJECT_DUPLICATES, &error);
    if (root == nullptr || !json_is_object(root)) {
        if (root)
            json_decref(root);
        return JWT_CHECK_MALFORMED;
    }
    const EVP_MD *md = hmac_digest_of(json_string_value(json_object_get(root, "alg")));
    json_decref(root);
    if (md == nullptr)
        return JWT_CHECK_BAD_ALG;
    if (!is_json_object(body))
        return JWT_CHECK_MALFORMED;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (HMAC(md, key, (int)key_len, reinterpret_cast<const unsigned char *>(token.data()), dot2, digest,
             &digest_len) == nullptr)
        return JWT_CHECK_CRYPTO;
    if (sig.size() != digest_len || CRYPTO_memcmp(sig.data(), digest, digest_len) != 0)
        return JWT_CHECK_BAD_SIGNATURE;
    return JWT_CHECK_OK;
}

int jwt_decode_verified(const std::string &token, const std::string &secret, jwt_t **out)
{
    if (out == nullptr)
        return -1;
    *out = nullptr;
    if (jwt_check_hmac_signature(token, secret.data(), secret.size()) != JWT_CHECK_OK)
        return -1;
    jwt_t *jwt = nullptr;
    int ret = jwt_decode(&jwt, token.c_str(), reinterpret_cast<const unsigned char *>(secret.data()),
                         (int)secret.size());
    if (ret != 0 || jwt == nullptr) {
        if (jwt)
            jwt_free(jwt);
        return -1;
    }
    jwt_alg_t alg = jwt_get_alg(jwt);
    if (alg != JWT_ALG_HS256 && alg != JWT_ALG_HS384 && alg != JWT_ALG_HS512) {
        jwt_free(jwt);
        return -1;
    }
    *out = jwt;
    return 0;
}

char *generate_jwt_token(int log_tag, const char *grants, const char *key, int key_len)
{
    jwt_t *jwt = nullptr;
    if (jwt_new(&jwt) != 0 || jwt == nullptr) {
        TOLM_LOG_ERROR(log_tag, "jwt_new error");
        return nullptr;
    }
    int ret = grants ? jwt_add_grants_json(jwt, grants) : EINVAL;
    if (ret != 0) {
        TOLM_LOG_ERROR(log_tag, "jwt_add_grants_json error, ret:%d", ret);
        jwt_free(jwt);
        return nullptr;
    }
    if (key == nullptr || key_len <= 0)
        ret = EINVAL;
    else
        ret = jwt_set_alg(jwt, JWT_ALG_HS256, reinterpret_cast<const unsigned char *>(key), key_len);
    if (ret != 0) {
        TOLM_LOG_ERROR(log_tag, "jwt_set_alg error, ret:%d", ret);
        jwt_free(jwt);
        return nullptr;
    }
    char *token = jwt_encode_str(jwt);
    jwt_free(jwt);
    if (token == nullptr) {
        TOLM_LOG_ERROR(log_tag, "jwt_encode_str error");
        return nullptr;
    }
    return token;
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
    if ((size_t)token_len > JWT_MAX_TOKEN_LEN) {
        TOLM_LOG_ERROR(log_tag, "jwt_decode error cur_utc_time: %lu", (unsigned long)now);
        return false;
    }
    jwt_t *jwt = nullptr;
    if (jwt_decode_verified(std::string(token, (size_t)token_len), secret, &jwt) != 0) {
        TOLM_LOG_ERROR(log_tag, "jwt_decode error cur_utc_time: %lu", (unsigned long)now);
        return false;
    }
    // A missing or non-integer claim reads as 0, i.e. long expired.  A
    // negative value is expired too (it is not read as a huge unsigned one).
    long long expire = jwt_grant_int_or_zero(jwt, "expire_time");
    jwt_free(jwt);
    if (expire < 0 || (uint64_t)expire < now) {
        TOLM_LOG_ERROR(log_tag, "cur_utc_time:%lu, expire_time:%lld", (unsigned long)now, expire);
        return false;
    }
    return true;
}
