// The short play token's signature: the first 20 hex digits of
// HMAC-SHA256 under the stream secret over the signed part (form in
// tolmwire/forms.h: uuid "_" expiry "_").
//
// Threads: pure functions apart from the HMAC contexts kept per thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace playtoken {

// The whole token for a signed part; empty when the HMAC fails.
std::string short_token_sign(std::string_view signed_part, std::string_view secret);

// The token for a UUID text and an expiry; empty when the HMAC fails.
std::string short_token_make(std::string_view uuid, int64_t expire, std::string_view secret);

// True when `presented` is the token short_token_sign gives for the signed
// part, ignoring letter case; every byte is looked at.
bool short_token_matches(std::string_view presented, std::string_view signed_part, std::string_view secret);

// True when `signature` (20 to 64 digits) is the leading part of the full
// hex HMAC of the signed part, case kept; every byte is looked at.
bool short_token_signature_prefix_matches(std::string_view signature, std::string_view signed_part,
                                          std::string_view secret);

}  // namespace playtoken
