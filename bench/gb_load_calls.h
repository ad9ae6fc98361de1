// The number a gb_load camera puts in its Call-IDs and tags, and the camera
// an answer's Call-ID number names.  The number is the camera's global
// index spread by a prime (so that a stray or mangled answer is seldom
// taken for a camera's); it is 64 bits wide so that it stays unique for
// every camera a run may have (dev_id gives room for 10,000,000): in 32
// bits it wrapped after camera 542,362, and every answer to a later camera
// was dropped as no camera's, so a long run stopped registering there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace gbload {

constexpr uint64_t kCallSpread = 7919;

inline uint64_t call_number(size_t camera) { return (uint64_t)camera * kCallSpread + 1; }

// The camera index named by the decimal number at `digits`, or -1 when the
// number is not one call_number makes.
inline long camera_of_call(const char *digits)
{
    const uint64_t call = strtoull(digits, nullptr, 10);
    if (call == 0 || (call - 1) % kCallSpread) return -1;
    return (long)((call - 1) / kCallSpread);
}

}  // namespace gbload
