/*
 * Converts between instants and the date texts of the services. The formatters split an instant
 * with the reentrant localtime_r or gmtime_r into a tm on their own stack. The parsers check
 * digits, separators and field ranges first, then add up seconds from DaysFromCivil;
 * ParseTime14Local lets ParseTime14UTC do the checking and turns to the C library only for the
 * zone. A parser that returns false leaves its output as it was.
 */
#include "utils/time_format.h"

#include <cstdio>
#include <ctime>

namespace svc::utils {

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Counts the year from March, so the leap day falls at its end and shifts no later month:
    // January and February belong to the year before.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 to round down: year -1
    // gives era -1 and yoe 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = (unsigned)(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the days in 400 years; 719468 moves day 0 to 1970-01-01. For that date y is 1969,
    // era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + (int64_t)doe - 719468;
}

std::string FormatRFC3339Local(time_t t)
{
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    long off = tm.tm_gmtoff;
    int n = snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (off == 0) {
        snprintf(buf + n, sizeof(buf) - (size_t)n, "Z");
    } else {
        char sign = off < 0 ? '-' : '+';
        long a = off < 0 ? -off : off;
        // The offset is in seconds east of UTC: -12600 gives a = 12600 and the text -03:30.
        snprintf(buf + n, sizeof(buf) - (size_t)n, "%c%02ld:%02ld", sign, a / 3600, (a % 3600) / 60);
    }
    return buf;
}

std::string FormatRFC3339Local(TimePoint tp) { return FormatRFC3339Local(std::chrono::system_clock::to_time_t(tp)); }

namespace {

bool digits(const std::string &s, size_t pos, size_t n, int &out)
{
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

bool ParseRFC3339(const std::string &s, TimePoint &out)
{
    int Y, M, D, h, m, sec;
    // Nineteen characters of date and time plus at least one for the zone; this also keeps the
    // fixed positions read below inside the text.
    if (s.size() < 20) return false;
    if (!digits(s, 0, 4, Y) || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' || !digits(s, 8, 2, D) ||
        s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' ||
        !digits(s, 17, 2, sec))
        return false;
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (M < 1 || M > 12 || D < 1) return false;
    int maxd = mdays[M - 1] + (M == 2 && leap(Y) ? 1 : 0);
    if (D > maxd || h > 23 || m > 59 || sec > 59) return false;
    size_t pos = 19;
    int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Nine digits reach whole nanoseconds, then scale is 0 and further digits are accepted
            // but dropped; .5 adds 5 * 100000000.
            if (scale > 0) {
                nanos += (s[pos] - '0') * scale;
                scale /= 10;
            }
            ++pos;
        }
        if (pos == start) return false;
    }
    if (pos >= s.size()) return false;
    int64_t offset = 0;
    if (s[pos] == 'Z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
            return false;
        if (oh > 23 || om > 59) return false;
        offset = (int64_t)oh * 3600 + om * 60;
        if (s[pos] == '-') offset = -offset;
        pos += 6;
    } else {
        return false;
    }
    if (pos != s.size()) return false;
    // The text is wall time at its own offset, so the offset is taken off: 10:00:00+08:00 is
    // 02:00:00 UTC.
    int64_t secs = DaysFromCivil(Y, (unsigned)M, (unsigned)D) * 86400 + (int64_t)h * 3600 + m * 60 + sec - offset;
    // The clock counts nanoseconds in 64 bits (years 1678..2262): instants
    // beyond that are held at its ends instead of overflowing.
    constexpr int64_t kLimit = 9'000'000'000LL;
    // The limit is 9.0e18 ns, below the 64-bit end near 9.22e18, so the fraction can still be
    // added.
    if (secs > kLimit) {
        out = TimePoint::max();
        return true;
    }
    if (secs < -kLimit) {
        out = TimePoint::min();
        return true;
    }
    out = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                     std::chrono::nanoseconds(nanos)));
    return true;
}

std::string FormatLocalDateTime(time_t t)
{
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string FormatLocalDateTime(TimePoint tp) { return FormatLocalDateTime(std::chrono::system_clock::to_time_t(tp)); }

bool ParseTime14UTC(const std::string &text, int64_t &out)
{
    if (text.size() != 14) return false;
    for (char ch : text)
        if (ch < '0' || ch > '9') return false;
    auto num = [&](size_t at, size_t len) { return std::stoi(text.substr(at, len)); };
    int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(8, 2), mi = num(10, 2), s = num(12, 2);
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
    out = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
          mi * 60 + s;
    return true;
}

std::string FormatTime14UTC(int64_t unixSeconds)
{
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

bool ParseTime14Local(const std::string &text, int64_t &unixSeconds)
{
    int64_t asUTC = 0;
    if (!ParseTime14UTC(text, asUTC)) return false;
    struct tm tm {};
    // The checked fields are unpacked again by gmtime_r, then mktime reads the same numbers as
    // local time: 20240531100000 at +08:00 becomes 02:00:00 UTC.
    time_t t = static_cast<time_t>(asUTC);
    gmtime_r(&t, &tm);
    // gmtime_r left this 0, which would claim standard time; -1 has mktime find out whether
    // daylight saving applies.
    tm.tm_isdst = -1;
    time_t local = mktime(&tm);
    if (local == static_cast<time_t>(-1)) return false;
    unixSeconds = static_cast<int64_t>(local);
    return true;
}

std::string FormatTime14Local(int64_t unixSeconds)
{
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

}  // namespace svc::utils
