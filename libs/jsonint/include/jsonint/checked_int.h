// A number read from outside (a JSON double, a value of a wider integer type)
// turned into an integer type only when it fits.  Converting a double past
// the target's range is undefined behaviour, and a wider integer silently
// wraps: both happen to a plain cast of a number a peer, a file or a request
// body chose.  Here a number that is not a whole number inside the target's
// range is refused (false) and `out` is left as it was, so the caller answers
// it with its own error.
//
//     int64_t v = 0;
//     if (!qorv::DoubleToInt(item->valuedouble, v)) return refuse("code");
//
// No JSON reader is needed by this header.  Threads: plain functions.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace qorv {

template <class T>
inline constexpr bool kCheckedIntTarget = std::is_integral_v<T> && !std::is_same_v<std::remove_cv_t<T>, bool>;

namespace checked_int_detail {

constexpr double TwoToThe(int n)
{
    double r = 1.0;
    while (n-- > 0) r *= 2.0;
    return r;
}

}  // namespace checked_int_detail

// An integer of another type: true and `out` set when `v` is inside T's range.
template <class T, class U> constexpr bool IntToInt(U v, T &out) noexcept
{
    static_assert(kCheckedIntTarget<T> && kCheckedIntTarget<U>, "integer types only");
    if (!std::in_range<T>(v)) return false;
    out = static_cast<T>(v);
    return true;
}

// A double: true and `out` set when `d` is a whole number inside T's range.
// A fraction, NaN, an infinity or a number past the range gives false.
template <class T> bool DoubleToInt(double d, T &out) noexcept
{
    static_assert(kCheckedIntTarget<T>, "integer types only");
    // T's bounds as doubles, both exact: the lowest is 0 or -2^digits, and
    // 2^digits is one past the highest (the highest itself, 2^63-1 for
    // int64_t, has no exact double and would round up to 2^63).
    constexpr double kPastHighest = checked_int_detail::TwoToThe(std::numeric_limits<T>::digits);
    constexpr double kLowest = std::is_signed_v<T> ? -kPastHighest : 0.0;
    if (!(d >= kLowest && d < kPastHighest)) return false;  // NaN fails here too
    if (std::trunc(d) != d) return false;
    out = static_cast<T>(d);
    return true;
}

}  // namespace qorv
