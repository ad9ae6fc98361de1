// Bearer JWTs (HS256, RFC 7519) between the services: signing the ones this
// server sends and checking the ones that come with calls to it.
//
// Checking is strict: exactly three non-empty base64url segments without
// padding, header and payload JSON objects without a member named twice or a
// NUL inside a text, a header naming an HMAC algorithm (HS256, HS384 or
// HS512, exact case), and a signature that matches under the key, compared in
// constant time.  "none", public-key algorithms, stripped signatures and
// JWE-shaped tokens never verify.  Signing and checking are the token
// library's; these are the media servers' names and log lines over it.
//
// Threads: every function is reentrant and keeps no state; they are called
// from the server thread, the workers and the reporting threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// Longest token text that is looked at; longer ones are refused unread.
constexpr size_t JWT_MAX_TOKEN_LEN = 8192;

// Result codes of jwt_check_hmac_signature.
enum {
    JWT_CHECK_OK = 0,
    JWT_CHECK_MALFORMED = -1,  // not three strict base64url segments, header not a JSON object
    JWT_CHECK_BAD_ALG = -2,    // header alg is not HS256/HS384/HS512
    JWT_CHECK_BAD_SIGNATURE = -3,
    JWT_CHECK_NO_KEY = -4,     // empty key
    JWT_CHECK_CRYPTO = -5,     // HMAC could not be computed
};

// Signs the grants (a JSON object text) as an HS256 JWT with the key of the
// given length.  A new token text, or null on failure (logged); free it with
// jwt_token_free.
char *generate_jwt_token(int log_tag, const char *grants, const char *key, int key_len);
void jwt_token_free(char *token);

// The signing steps behind generate_jwt_token, for callers with log lines of
// their own: JWT_SIGN_OK and the token, or the step that failed (the grants
// are not one JSON object without a member twice; no key; the encoding).
// The error number of the first two is EINVAL.
enum JwtSignStep { JWT_SIGN_OK = 0, JWT_SIGN_GRANTS, JWT_SIGN_KEY, JWT_SIGN_ENCODE };
int jwt_sign_grants(const char *grants, const char *key, int key_len, std::string &token);

// True when the first token_len bytes of token are a JWT whose HMAC signature
// verifies under the secret and whose integer claim "expire_time" (Unix
// seconds) has not passed.  The control API calls it with the current and
// then the previous interface secret.
bool verify_token_by_passwd(int log_tag, const std::string &secret, const char *token, int token_len);

// The strict form and signature check described above, without claims.
int jwt_check_hmac_signature(const std::string &token, const char *key, size_t key_len);

// The claims of a verified token: a JSON object.
using JwtClaims = nlohmann::json;

// jwt_check_hmac_signature, then the claims.  0 with the claims in out, or
// -1 (out null); also -1 when the header's "typ" is a text other than "JWT"
// (in any case).
int jwt_decode_verified(const std::string &token, const std::string &secret, JwtClaims &out);

// An integer claim; 0 when it is missing or not an integer.
long long jwt_grant_int_or_zero(const JwtClaims &claims, const char *name);
// An integer claim into out; false (out untouched) when it is missing or not
// an integer.
bool jwt_grant_int(const JwtClaims &claims, const char *name, long long &out);
// A text claim; null when it is missing or not a text.  Valid while the
// claims live.
const char *jwt_grant_text(const JwtClaims &claims, const char *name);

// Wall-clock Unix seconds: the clock of every token expiry.
uint64_t jwt_unix_now();

// Strict base64url (RFC 4648 section 5, no padding, canonical trailing
// bits) into out; false on any other input.
bool jwt_base64url_decode(const std::string &text, std::string &out);
std::string jwt_base64url_encode(const unsigned char *data, size_t len);
