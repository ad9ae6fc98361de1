/*
 * Makes short tokens by joining a signed part with the hex HMAC over it, and checks presented ones
 * by computing the expected text afresh and comparing.
 */
#include "playtoken/short_token.h"

#include "playtoken/hmac.h"
#include "tolmwire/forms.h"

namespace playtoken {

std::string short_token_sign(std::string_view signed_part, std::string_view secret)
{
    std::string hex = hmac_sha256_hex(secret, signed_part);
    if (hex.empty()) return std::string();
    return tolmwire::short_token_compose(signed_part, hex);
}

std::string short_token_make(std::string_view uuid, int64_t expire, std::string_view secret)
{
    return short_token_sign(tolmwire::short_token_signed_part(uuid, expire), secret);
}

// A signature made with no key proves nothing: anybody can make it, so an
// empty secret never matches.
bool short_token_matches(std::string_view presented, std::string_view signed_part, std::string_view secret)
{
    if (secret.empty()) return false;
    std::string rebuilt = short_token_sign(signed_part, secret);
    return !rebuilt.empty() && equal_ignoring_case(presented, rebuilt);
}

bool short_token_signature_prefix_matches(std::string_view signature, std::string_view signed_part,
                                          std::string_view secret)
{
    // The minimum length matters because the comparison covers only the digits given: an empty
    // signature would equal an empty prefix.
    if (secret.empty() || signature.size() < tolmwire::kShortTokenSignLen) return false;
    std::string hex = hmac_sha256_hex(secret, signed_part);
    // The hex is empty after a failed HMAC and 64 digits otherwise, so this refuses both that
    // failure and a signature of 65 digits.
    if (hex.size() < signature.size()) return false;
    return equal_bytes(std::string_view(hex).substr(0, signature.size()), signature);
}

}  // namespace playtoken
