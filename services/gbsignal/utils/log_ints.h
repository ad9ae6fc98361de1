// Fixed-width integers as printf's %lld and %llu take them, for log lines.
#pragma once

#include <cstdint>

namespace gbsignal::utils {

inline long long sll(int64_t v) { return static_cast<long long>(v); }
inline unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace gbsignal::utils
