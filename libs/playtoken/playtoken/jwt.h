// HS256 JSON Web Tokens (RFC 7519, JWS compact form) as both families sign
// and check them.
//
// Signing: header {"alg":"HS256","typ":"JWT"}, payload the claims as one
// compact JSON object with its keys in ascending byte order, both in
// unpadded base64url, "."-joined, and the HMAC-SHA256 of that text under
// the key.  The same claims give the same bytes on every side.
//
// Checking (jwt_verify): exactly three segments, each strict base64url (no
// padding, canonical trailing bits); the header a JSON object whose "alg"
// names HMAC with SHA-256, -384 or -512 (exact case; "none" and public-key
// algorithms are refused); the signature recomputed under the key and
// compared in constant time.  The claims are handed back unread: what a
// claim means, and which time claims bind, is the caller's rule (the
// registered "exp", "iat" and "nbf" are checked by check_registered_times).
//
// Threads: pure functions apart from the HMAC contexts kept per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "playtoken/hmac.h"

namespace playtoken {

// The header every token of the house carries.
constexpr std::string_view kHs256Header = R"({"alg":"HS256","typ":"JWT"})";

// Strict base64url (RFC 4648 section 5, unpadded, canonical).
bool base64url_decode(std::string_view text, std::string &out);
std::string base64url_encode(std::string_view bytes);

// JSON text the way a token's segments are read when `strict`: a member
// name twice in one object, or a NUL inside a text, refuses the whole text
// (as the older native readers did).  Not strict: the last duplicate wins.
// False (out null) when the text is not JSON.
bool parse_json(std::string_view text, bool strict, nlohmann::json &out);

enum class SignStatus {
    ok,
    not_object,  // the claims are not a JSON object
    not_utf8,    // a text cannot be written as JSON
    crypto,      // the HMAC failed
};

// Signs `claims` (a JSON object).  The token, or empty with the reason; a
// not_utf8 refusal puts the JSON writer's message in *detail.
SignStatus jwt_sign_hs256(std::string_view key, const nlohmann::json &claims, std::string &token,
                          std::string *detail = nullptr);

enum class VerifyStatus {
    ok,
    too_long,            // longer than the rules allow
    segments,            // not exactly three segments
    empty_segment,       // a segment is empty (only under require_segments)
    base64,              // a segment is not strict base64url
    bad_json,            // the header or the payload is not JSON
    header_not_object,
    no_alg,              // the header has no text "alg"
    bad_alg,             // "alg" names no HMAC algorithm
    claims_not_object,   // only under require_object_claims
    no_key,              // empty key
    bad_signature,
    crypto,              // the HMAC failed
};

struct VerifyRules {
    // Longest token looked at; 0: no limit.
    size_t max_len = 0;
    // Duplicate member names and NULs in texts refuse the token.
    bool strict_json = false;
    // Each of the three segments must be non-empty (a stripped signature
    // never verifies either way; this names the fault earlier).
    bool require_segments = false;
    // The payload must be a JSON object.
    bool require_object_claims = false;
};

struct VerifiedToken {
    nlohmann::json header;
    nlohmann::json claims;
    Digest digest = Digest::sha256;
};

// Checks are made in this order: length, segments, empty segments, base64,
// header and payload JSON, header object, "alg", claims object, key,
// signature.  On ok, `out` holds the header and the claims; on bad_alg the
// header alone; otherwise nothing.
VerifyStatus jwt_verify(std::string_view token, std::string_view key, const VerifyRules &rules,
                        VerifiedToken &out);

// The name of an "alg" value given by bad_alg (for error texts): the text
// itself, empty when it was not a text.
std::string header_alg(const nlohmann::json &header);

// A claim that is a JSON text; nullptr when missing or of another type.
const std::string *claim_text(const nlohmann::json &claims, std::string_view name);
// A claim that is a JSON integer (no fraction, no exponent) within 64-bit
// signed range; nullopt otherwise.
std::optional<int64_t> claim_int(const nlohmann::json &claims, std::string_view name);

enum class TimeStatus { ok, bad_exp, expired, bad_iat, not_issued, bad_nbf, not_yet_valid };

// The registered NumericDate claims, each only when present and not null:
// a non-number is refused; "exp" must not be before `now`, "iat" and "nbf"
// not after it.
TimeStatus check_registered_times(const nlohmann::json &claims, double now);

}  // namespace playtoken
