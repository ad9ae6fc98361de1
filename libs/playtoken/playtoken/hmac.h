// HMAC (SHA-256/384/512) as every token of the house computes it, and the
// comparisons that look at every byte.
//
// Threads: reentrant.  Contexts with their key already set are kept per
// thread (a few keys each: a rotation keeps the current and the old one),
// so the key's set-up is paid once per key and thread, not once per token.
#pragma once

#include <string>
#include <string_view>

namespace playtoken {

enum class Digest { sha256, sha384, sha512 };

// Raw MAC bytes of `data` under `key` into `mac`; false (mac empty) when the
// library fails.  An empty key is still a key to HMAC.
bool hmac(Digest digest, std::string_view key, std::string_view data, std::string &mac);

// Lower-case hexadecimal digits of the bytes.
std::string to_hex(std::string_view bytes);

// 64 lower-case hex digits of HMAC-SHA256(key, data); empty when the
// library fails.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// Equal bytes; the time depends on the lengths only.
bool equal_bytes(std::string_view a, std::string_view b);
// Equal ignoring ASCII letter case; the time depends on the lengths only.
bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace playtoken
