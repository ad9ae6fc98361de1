/*
 * Converts between the time forms the playback service uses: Unix seconds, fourteen-digit texts
 * and dashed date texts. The dashed form is parsed by reducing it to fourteen digits and passing
 * these through the digit converter, so both share one calendar check. The results of mktime
 * depend on the process's time zone.
 */
#include "utils/vod_time.h"

#include <cctype>
#include <cstdio>

#include "utils/time_format.h"

namespace vodserve::utils {

// At UTC+8, 1704067200 reads 2024-01-01 00:00:00 in UTC; taken as local time that is 1704038400,
// eight hours less.
svc::Error ConvertTimeToUTCTimestamp(time_t t, int64_t &out)
{
    struct tm tm {};
    if (!gmtime_r(&t, &tm)) return svc::Error::New("time out of range");
    tm.tm_isdst = -1;
    time_t local = mktime(&tm);
    if (local == static_cast<time_t>(-1)) return svc::Error::New("time out of range");
    out = static_cast<int64_t>(local);
    return svc::Error();
}

namespace {

// The parts come from digits and cannot be negative, so only month and day need a lower bound.
// February has 29 days in 2024 and 2000 but 28 in 1900; second 60 is refused.
bool validDate(int y, int mo, int d, int h, int mi, int s)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return false;
    int dm = days[mo - 1];
    if (mo == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) dm = 29;
    return d <= dm;
}

}  // namespace

bool Convert14DigitsToDateTime(const std::string &digits, std::string &out)
{
    if (digits.size() != 14) return false;
    // Must come before the conversions below, as std::stoi throws on text without a leading
    // number.
    for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    auto num = [&](size_t pos, size_t n) { return std::stoi(digits.substr(pos, n)); };
    if (!validDate(num(0, 4), num(4, 2), num(6, 2), num(8, 2), num(10, 2), num(12, 2))) return false;
    out = digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2) + " " + digits.substr(8, 2) +
          ":" + digits.substr(10, 2) + ":" + digits.substr(12, 2);
    return true;
}

bool ParseLocalDateTime(const std::string &text, time_t &out)
{
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':')
        return false;
    std::string digits = text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2) + text.substr(11, 2) +
                         text.substr(14, 2) + text.substr(17, 2);
    std::string check;
    // Only the verdict matters here, not the text. Without it mktime would quietly turn February
    // 30 into a day in March.
    if (!Convert14DigitsToDateTime(digits, check)) return false;
    struct tm tm {};
    tm.tm_year = std::stoi(digits.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(digits.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(digits.substr(6, 2));
    tm.tm_hour = std::stoi(digits.substr(8, 2));
    tm.tm_min = std::stoi(digits.substr(10, 2));
    tm.tm_sec = std::stoi(digits.substr(12, 2));
    // Lets the library decide whether summer time applies on that date; a fixed 0 would shift
    // summer times by an hour in zones that have it.
    tm.tm_isdst = -1;
    out = mktime(&tm);
    return out != static_cast<time_t>(-1);
}

}  // namespace vodserve::utils
