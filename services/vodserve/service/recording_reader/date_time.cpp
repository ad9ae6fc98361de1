#include "service/recording_reader/date_time.h"

#include <ctime>

#include "utils/vod_time.h"

namespace vodserve::recording_reader {

bool ParseDateTime(const std::string &text, int64_t &seconds)
{
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':')
        return false;
    std::string digits = text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2) + text.substr(11, 2) +
                         text.substr(14, 2) + text.substr(17, 2);
    std::string check;
    if (!utils::Convert14DigitsToDateTime(digits, check)) return false;
    struct tm tm {};
    tm.tm_year = std::stoi(digits.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(digits.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(digits.substr(6, 2));
    tm.tm_hour = std::stoi(digits.substr(8, 2));
    tm.tm_min = std::stoi(digits.substr(10, 2));
    tm.tm_sec = std::stoi(digits.substr(12, 2));
    seconds = static_cast<int64_t>(timegm(&tm));
    return true;
}

std::string FormatDateTime(int64_t seconds)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

bool AddMilliseconds(const std::string &text, int64_t ms, std::string &out)
{
    int64_t s = 0;
    if (!ParseDateTime(text, s)) return false;
    int64_t totalMs = s * 1000 + ms;
    int64_t sec = totalMs / 1000;
    if (totalMs % 1000 < 0) --sec;
    out = FormatDateTime(sec);
    return true;
}

}  // namespace vodserve::recording_reader
