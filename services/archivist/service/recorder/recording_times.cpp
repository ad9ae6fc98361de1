#include "service/recorder/recording_times.h"

#include <cstdio>

namespace archivist::recorder {

namespace {

bool digits(const std::string &s, size_t pos, size_t n, int &out)
{
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

int daysInMonth(int y, int m)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return kDays[m - 1];
}

bool valid(const CivilTime &t)
{
    if (t.month < 1 || t.month > 12) return false;
    if (t.day < 1 || t.day > daysInMonth(t.year, t.month)) return false;
    return t.hour < 24 && t.minute < 60 && t.second < 60;
}

}  // namespace

bool ParseCompactTime(const std::string &s, CivilTime &out)
{
    if (s.size() != 14) return false;
    CivilTime t;
    if (!digits(s, 0, 4, t.year) || !digits(s, 4, 2, t.month) || !digits(s, 6, 2, t.day) ||
        !digits(s, 8, 2, t.hour) || !digits(s, 10, 2, t.minute) || !digits(s, 12, 2, t.second))
        return false;
    if (!valid(t)) return false;
    out = t;
    return true;
}

bool ParseDateTimeText(const std::string &s, CivilTime &out)
{
    if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
    CivilTime t;
    if (!digits(s, 0, 4, t.year) || !digits(s, 5, 2, t.month) || !digits(s, 8, 2, t.day) ||
        !digits(s, 11, 2, t.hour) || !digits(s, 14, 2, t.minute) || !digits(s, 17, 2, t.second))
        return false;
    if (!valid(t)) return false;
    out = t;
    return true;
}

std::string FormatDateTimeText(const CivilTime &t)
{
    char b[64];
    snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return b;
}

std::string FormatCompactTime(const CivilTime &t)
{
    char b[64];
    snprintf(b, sizeof b, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return b;
}

bool CompactToDateTime(const std::string &compact, std::string &out)
{
    CivilTime t;
    if (!ParseCompactTime(compact, t)) return false;
    out = FormatDateTimeText(t);
    return true;
}

bool DateTimeToCompact(const std::string &dateTime, std::string &out)
{
    CivilTime t;
    if (!ParseDateTimeText(dateTime, t)) return false;
    out = FormatCompactTime(t);
    return true;
}

bool LocalToUnix(const CivilTime &t, time_t &out)
{
    struct tm tm {};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    tm.tm_isdst = -1;
    time_t v = mktime(&tm);
    if (v == (time_t)-1 && !(t.year == 1969 || t.year == 1970)) return false;
    out = v;
    return true;
}

CivilTime UnixToLocal(time_t v)
{
    struct tm tm {};
    localtime_r(&v, &tm);
    CivilTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    return t;
}

}  // namespace archivist::recorder
