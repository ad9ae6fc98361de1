// Time texts of the control services.
//
// RFC 3339 texts (token claims, MQ push times) are written in the local zone
// with its offset ("2024-05-31T10:00:00+08:00", "Z" for a zero offset) and
// parsed into an instant by arithmetic on the text itself, never through the
// local time zone, so comparisons hold whatever zone the host runs in.
//
// Threads: plain functions.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace svc::utils {

using TimePoint = std::chrono::system_clock::time_point;

// "YYYY-MM-DDThh:mm:ss±hh:mm" of the instant in the local zone (whole
// seconds; "Z" when the local offset is 0).
std::string FormatRFC3339Local(time_t t);
std::string FormatRFC3339Local(TimePoint tp);

// Strict RFC 3339 date and time: "YYYY-MM-DDThh:mm:ss", optional fraction,
// then "Z" or "±hh:mm".  False for anything else.
bool ParseRFC3339(const std::string &text, TimePoint &out);

// "YYYY-MM-DD hh:mm:ss" in local time (start times, registration records).
std::string FormatLocalDateTime(time_t t);
std::string FormatLocalDateTime(TimePoint tp);

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);

// Fourteen digits YYYYMMDDhhmmss (record and playback times of the GB28181
// gateways) read as UTC; false when the text is not such a time (length,
// digits, field ranges, the day within its month).
bool ParseTime14UTC(const std::string &text, int64_t &unixSeconds);
// Unix seconds as fourteen digits in UTC.
std::string FormatTime14UTC(int64_t unixSeconds);
// The same texts as wall-clock times of the server's local zone, the zone
// in which callers give the times of their media and record requests.
bool ParseTime14Local(const std::string &text, int64_t &unixSeconds);
std::string FormatTime14Local(int64_t unixSeconds);

}  // namespace svc::utils
