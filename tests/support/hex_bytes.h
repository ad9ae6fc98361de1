// Bytes as lower-case hex without separators, for golden comparisons of
// wire bytes (a mismatch prints both sides readably).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qorv::test {

inline std::string hex_bytes(const uint8_t *data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

}  // namespace qorv::test
