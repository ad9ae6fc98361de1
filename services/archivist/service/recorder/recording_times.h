// The time texts of recording rows and requests.
//
// Rows hold "YYYY-MM-DD hh:mm:ss" in the writing node's local time; request
// bodies carry fourteen digits "YYYYMMDDhhmmss".  Conversions between the
// two keep the clock digits as written (no zone shift).  A text parses only
// when it has exactly its form and a real calendar date and clock time.
//
// Threads: plain functions.
#pragma once

#include <ctime>
#include <string>

namespace archivist::recorder {

struct CivilTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool ParseCompactTime(const std::string &text, CivilTime &out);   // YYYYMMDDhhmmss
bool ParseDateTimeText(const std::string &text, CivilTime &out);  // YYYY-MM-DD hh:mm:ss
std::string FormatDateTimeText(const CivilTime &t);
std::string FormatCompactTime(const CivilTime &t);

// Fourteen digits into the row form and back; false when the input does
// not parse.
bool CompactToDateTime(const std::string &compact, std::string &out);
bool DateTimeToCompact(const std::string &dateTime, std::string &out);

// The instant of a civil time read in the local zone; false when mktime
// cannot place it.
bool LocalToUnix(const CivilTime &t, time_t &out);
CivilTime UnixToLocal(time_t t);

}  // namespace archivist::recorder
