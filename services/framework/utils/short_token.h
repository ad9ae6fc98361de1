// Pieces of the short play tokens the services mint: a random UUID in hex
// and the HMAC-SHA256 signature over the token's leading parts.
//
// Threads: plain functions.
#pragma once

#include <cstddef>
#include <string>

namespace svc::utils {

// 32 lower-case hex digits of a random (version 4) UUID.
std::string GenUUID();
// HMAC-SHA256 of `data` under `key`, 64 lower-case hex digits (empty when
// the library fails).
std::string GenSignatureStr(const std::string &data, const std::string &key);
// `n` bytes from the library's cryptographic generator, drawn in blocks
// kept per thread (a fork starts the child's blocks afresh); false when
// the generator fails.
bool RandomBytes(unsigned char *out, size_t n);

}  // namespace svc::utils
