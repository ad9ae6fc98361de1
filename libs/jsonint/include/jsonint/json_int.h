// The one checked reader of a JSON number into an integer (nlohmann::json
// and its ordered form).  The library's own get<int64_t>(), get_to(),
// value("k", 0) and implicit conversions cast a number written as 1e54 into
// the integer (undefined behaviour), wrap 2^64-1 into -1, and read true as 1:
// JSON that comes from outside (a file, a peer, a request body) goes through
// here instead.
//
//     int64_t nodes = 0;
//     if (!qorv::JsonToInt(meta["node_count"], nodes)) return Error::New("bad sizes");
//
// Taken: a JSON integer inside T's range.  With IntegralFloats::Accepted also
// a number written with a fraction or an exponent whose value is a whole
// number inside the range (5.0, 1e3), for readers whose input was always
// taken that way.  Refused (false, `out` left as it was): a fraction (1.5),
// a number past the range, and every other kind (bool, string, null, array,
// object, a discarded value).
//
// Threads: plain functions.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "jsonint/checked_int.h"

namespace qorv {

enum class IntegralFloats { Refused, Accepted };

template <class T, class Json>
bool JsonToInt(const Json &v, T &out, IntegralFloats floats = IntegralFloats::Refused) noexcept
{
    static_assert(kCheckedIntTarget<T>, "integer types only");
    if (v.is_number_unsigned()) return IntToInt(*v.template get_ptr<const typename Json::number_unsigned_t *>(), out);
    if (v.is_number_integer()) return IntToInt(*v.template get_ptr<const typename Json::number_integer_t *>(), out);
    if (v.is_number_float() && floats == IntegralFloats::Accepted)
        return DoubleToInt(static_cast<double>(*v.template get_ptr<const typename Json::number_float_t *>()), out);
    return false;
}

// The same as a value: empty when refused.
template <class T, class Json>
std::optional<T> JsonInt(const Json &v, IntegralFloats floats = IntegralFloats::Refused) noexcept
{
    T out{};
    if (!JsonToInt(v, out, floats)) return std::nullopt;
    return out;
}

}  // namespace qorv
