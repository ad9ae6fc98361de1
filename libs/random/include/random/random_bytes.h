// Cryptographic random bytes for small, frequent draws (nonces, token
// parts).
//
// Threads: any; each thread keeps its own block.
#pragma once

#include <cstddef>

namespace qorv {

// `n` bytes from OpenSSL's generator, drawn in blocks kept per thread (a
// fork starts the child's blocks afresh; a byte handed out is wiped from
// the block); false when the generator fails.
bool random_bytes(unsigned char *out, size_t n);

}  // namespace qorv
