/*
 * Thin layer over playtoken that turns its status codes into Error texts. Creating passes the
 * claims to the signer and maps its result; parsing checks structure and signature first, then the
 * registered times, and hands the claims out at the end. The caller's claims stay null on each
 * refusal, so an earlier value cannot pass for a fresh result.
 */
#include "utils/jwt.h"

#include <ctime>

#include "playtoken/jwt.h"

namespace svc::utils {

bool HmacSHA256(const std::string &key, const char *data, size_t len, std::string &mac)
{
    // The view carries its length, so data may contain NUL bytes.
    return playtoken::hmac(playtoken::Digest::sha256, key, std::string_view(data, len), mac);
}

Error JwtCreateToken(const std::string &key, const nlohmann::json &claims, std::string &token)
{
    std::string detail;
    switch (playtoken::jwt_sign_hs256(key, claims, token, &detail)) {
    case playtoken::SignStatus::ok: return Error();
    case playtoken::SignStatus::not_object: return Error::New("json: claims must be an object");
    case playtoken::SignStatus::not_utf8: return Errorf("json: %s", detail.c_str());
    case playtoken::SignStatus::crypto: break;
    }
    return Error::New("jwt: signing failed");
}

Error JwtParseHMAC(const std::string &token, const std::string &key, nlohmann::json &claims)
{
    // Cleared before any check, so the early returns below need no cleanup of their own.
    claims = nlohmann::json();
    playtoken::VerifiedToken v;
    using S = playtoken::VerifyStatus;
    switch (playtoken::jwt_verify(token, key, playtoken::VerifyRules{}, v)) {
    case S::ok: break;
    case S::too_long:
    case S::segments:
    case S::empty_segment: return Error::New("token contains an invalid number of segments");
    case S::base64: return Error::New("token is malformed: illegal base64 data");
    case S::bad_json: return Error::New("token is malformed: invalid JSON");
    case S::header_not_object:
    case S::claims_not_object: return Error::New("token is malformed: header is not an object");
    case S::no_alg: return Error::New("token is unverifiable: no signing method");
    case S::bad_alg: return Error::New("token is unverifiable: signing method " + playtoken::header_alg(v.header) + " is invalid");
    case S::no_key: return Error::New("token is unverifiable: empty key");
    case S::bad_signature:
    case S::crypto: return Error::New("token signature is invalid");
    }
    // A payload such as [1,2] has no members to hold exp, iat or nbf, so the signature alone
    // decides and the time checks are skipped.
    if (!v.claims.is_object()) {
        claims = std::move(v.claims);
        return Error();
    }
    using T = playtoken::TimeStatus;
    switch (playtoken::check_registered_times(v.claims, (double)time(nullptr))) {
    case T::ok: break;
    case T::bad_exp: return Error::New("token has an invalid exp claim");
    case T::expired: return Error::New("token is expired");
    case T::bad_iat: return Error::New("token has an invalid iat claim");
    case T::not_issued: return Error::New("token used before issued");
    case T::bad_nbf: return Error::New("token has an invalid nbf claim");
    case T::not_yet_valid: return Error::New("token is not valid yet");
    }
    // Moved only after the time checks: an expired token with a good signature still yields no
    // claims.
    claims = std::move(v.claims);
    return Error();
}

}  // namespace svc::utils
