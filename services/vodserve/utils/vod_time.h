// Time texts and clocks of the playback service.
//
// Threads: plain functions.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "utils/error.h"

namespace vodserve::utils {

// The seconds short play tokens count: the UTC wall-clock reading of `t`
// taken as local time (plain Unix seconds where the zone is UTC).  Maker and
// checker both use it, so the comparison holds in any zone.
svc::Error ConvertTimeToUTCTimestamp(time_t t, int64_t &out);

// "20240102030405" -> "2024-01-02 03:04:05"; false unless exactly fourteen
// digits naming a real date and time.
bool Convert14DigitsToDateTime(const std::string &digits, std::string &out);

// "2024-01-02 03:04:05" (local time) -> time_t; false when malformed.
bool ParseLocalDateTime(const std::string &text, time_t &out);

}  // namespace vodserve::utils
