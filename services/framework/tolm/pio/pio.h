// Big-endian byte-order helpers of the Tolm client code.
//
// Readers take a pointer to at least as many bytes as the value is wide;
// callers check the length first.  Thread: free functions without state.
#pragma once

#include <cstdint>

namespace svc::tolm::pio {

inline uint16_t U16BE(const uint8_t *b) { return static_cast<uint16_t>((uint16_t(b[0]) << 8) | uint16_t(b[1])); }

inline uint32_t U32BE(const uint8_t *b)
{
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

inline uint64_t U64BE(const uint8_t *b) { return (uint64_t(U32BE(b)) << 32) | uint64_t(U32BE(b + 4)); }

inline void PutU16BE(uint8_t *b, uint16_t v)
{
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
}

inline void PutU32BE(uint8_t *b, uint32_t v)
{
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}

}  // namespace svc::tolm::pio
