// JSON Web Tokens signed with HMAC (the control services send HS256).
//
// JwtCreateToken signs exactly the given claims: header {"alg":"HS256",
// "typ":"JWT"}, payload the claims as one JSON object with keys in ascending
// byte order, base64url without padding, "."-joined, HMAC-SHA256 under the
// key.  JwtParseHMAC checks a token the other way: three parts, a header
// naming HS256, HS384 or HS512, the signature under the key (an empty key
// verifies nothing), and the registered claims "exp", "iat" and "nbf" when
// present (Unix seconds).  The payload may be any JSON value; callers that
// need a claim table check that it is an object.
//
// Threads: plain functions.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "utils/error.h"

namespace svc::utils {

// `claims` must be a JSON object; a value that cannot be written as JSON
// (text that is not UTF-8) fails with the JSON writer's error.
Error JwtCreateToken(const std::string &key, const nlohmann::json &claims, std::string &token);

// The claims of a valid token.  The error texts say why a token is refused;
// they never quote the token.
Error JwtParseHMAC(const std::string &token, const std::string &key, nlohmann::json &claims);

// HMAC-SHA256 of `len` bytes at `data` under `key` (raw bytes into `mac`),
// with the key's context kept per thread as the token functions keep it.
// False when the library fails.
bool HmacSHA256(const std::string &key, const char *data, size_t len, std::string &mac);

}  // namespace svc::utils
