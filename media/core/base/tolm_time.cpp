/*
 * Holds wall-clock instants as Unix microseconds and turns them into local text, decimal date
 * numbers, NTP and GMT forms, and reads date texts back. The text calls break the value down
 * through local_tm and write into the value's own m_text, so a second formatting call on the same
 * object replaces the text returned by the first. The parsing calls choose a scanf pattern by text
 * length and hand the fields to mktime, which reads them in the host's zone. Results therefore
 * depend on the zone settings of the process, except in the NTP and GMT functions.
 */
#include "base/tolm_time.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "securec.h"

namespace {

// Drops the part below one second before the breakdown; callers that print milliseconds take them
// from the microsecond value themselves. False when localtime_r cannot represent the year.
bool local_tm(uint64_t us, struct tm *out)
{
    time_t t = (time_t)(us / 1000000ULL);
    return localtime_r(&t, out) != nullptr;
}

// Appends "+hh:mm" / "-hh:mm" for an offset in seconds east of UTC.
int append_zone(char *buf, size_t size, size_t used, long offset_seconds)
{
    // The sign is kept apart from the number because the hours can be zero: -1800 gives '-', 0
    // hours and 30 minutes, so "-00:30".
    char sign = offset_seconds < 0 ? '-' : '+';
    long abs_off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    // `used` is the text length without its zero byte, so the zone overwrites the terminator.
    // 19800 gives "+05:30".
    int n = snprintf_s(buf + used, size - used, size - used - 1, "%c%02ld:%02ld", sign, abs_off / 3600,
                       (abs_off % 3600) / 60);
    return n < 0 ? -1 : 0;
}

}  // namespace

TolmTime TolmTime::now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return TolmTime((uint64_t)ts.tv_sec * 1000000ULL + (uint64_t)ts.tv_nsec / 1000ULL);
}

uint64_t TolmTime::tick_count()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The zero point of this clock is unspecified, so a value means something only as a difference
    // from another tick_count().
    return (uint64_t)ts.tv_sec * 1000000ULL + (uint64_t)ts.tv_nsec / 1000ULL;
}

timeval TolmTime::to_timeval() const
{
    timeval tv;
    tv.tv_sec = (time_t)(m_us / 1000000ULL);
    tv.tv_usec = (suseconds_t)(m_us % 1000000ULL);
    return tv;
}

int64_t TolmTime::to_utc_second() const
{
    time_t t = (time_t)to_second();
    struct tm tmv;
    if (gmtime_r(&t, &tmv) == nullptr) return 0;
    // mktime must read the fields as standard time. On a UTC+8 host the value of 28800 s breaks
    // down to 08:00 UTC, which read as local 08:00 gives 0.
    tmv.tm_isdst = 0;
    time_t back = mktime(&tmv);
    if (back == (time_t)-1) return 0;
    return (int64_t)back;
}

const char *TolmTime::format_local(bool with_ms) const
{
    struct tm tmv;
    // Cleared first, so a failed breakdown returns an empty text and not the one from an earlier
    // call.
    m_text[0] = '\0';
    if (!local_tm(m_us, &tmv)) return m_text;
    size_t n = strftime(m_text, sizeof(m_text), "%Y-%m-%d %H:%M:%S", &tmv);
    if (n == 0) {
        m_text[0] = '\0';
        return m_text;
    }
    if (with_ms) {
        int ms = (int)((m_us / 1000ULL) % 1000ULL);
        if (snprintf_s(m_text + n, sizeof(m_text) - n, sizeof(m_text) - n - 1, ".%03d", ms) < 0) {
            // When the milliseconds cannot be appended, the text is cut back to whole seconds.
            m_text[n] = '\0';
        }
    }
    return m_text;
}

std::string TolmTime::LocaltimeYYYYmmddHHMMSSxxx()
{
    // The clock is read once, so the seconds and the milliseconds belong to the same instant.
    const TolmTime t = now();
    struct tm tmv;
    if (!local_tm(t.m_us, &tmv)) return std::string();
    // Room for any value of the fields, not only the 17 digits of a year
    // between 1000 and 9999.
    char buf[96];
    snprintf(buf, sizeof(buf), "%d%02d%02d%02d%02d%02d%03d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
             tmv.tm_hour, tmv.tm_min, tmv.tm_sec, (int)(t.m_us / 1000ULL % 1000ULL));
    return buf;
}

int64_t TolmTime::to_date_20211020180031() const
{
    struct tm tmv;
    if (!local_tm(m_us, &tmv)) return 0;
    // Each field is shifted to its own decimal place: 2021 * 10^10 + 10 * 10^8 + 20 * 10^6 + 18 *
    // 10^4 + 0 * 100 + 31 = 20211020180031. The 64-bit factors keep the products from overflowing
    // an int.
    return (int64_t)(tmv.tm_year + 1900) * 10000000000LL + (int64_t)(tmv.tm_mon + 1) * 100000000LL +
           (int64_t)tmv.tm_mday * 1000000LL + (int64_t)tmv.tm_hour * 10000LL + (int64_t)tmv.tm_min * 100LL +
           tmv.tm_sec;
}

int64_t TolmTime::to_date_20211020180031_555() const
{
    return to_date_20211020180031() * 1000 + (int64_t)(m_us / 1000ULL % 1000ULL);
}

const char *TolmTime::to_string() const { return format_local(false); }

const char *TolmTime::to_string_ms() const { return format_local(true); }

const char *TolmTime::to_rfc3339() const
{
    struct tm tmv;
    m_text[0] = '\0';
    if (!local_tm(m_us, &tmv)) return nullptr;
    size_t n = strftime(m_text, sizeof(m_text), "%Y-%m-%dT%H:%M:%S", &tmv);
    if (n == 0) {
        m_text[0] = '\0';
        return nullptr;
    }
    // tm_gmtoff is the offset at this instant, daylight saving time included, so summer and winter
    // values of one host can carry different zones.
    if (append_zone(m_text, sizeof(m_text), n, tmv.tm_gmtoff) != 0) {
        m_text[0] = '\0';
        return nullptr;
    }
    return m_text;
}

const char *TolmTime::to_string_zone_ms() const
{
    struct tm tmv;
    format_local(true);
    if (m_text[0] == '\0' || !local_tm(m_us, &tmv)) return m_text;
    size_t n = strlen(m_text);
    // If the zone does not fit, the text with milliseconds alone is returned.
    if (append_zone(m_text, sizeof(m_text), n, tmv.tm_gmtoff) != 0) m_text[n] = '\0';
    return m_text;
}

int TolmTime::get_time_zone()
{
    time_t zero = 0;
    struct tm tmv;
    if (localtime_r(&zero, &tmv) == nullptr) return 0;
    int zone = tmv.tm_hour;
    // Local hours 13 to 23 at the epoch belong to the evening before, west of UTC: 19 becomes -5.
    if (zone > 12) zone -= 24;
    if (tmv.tm_isdst > 0) zone -= 1;
    return zone;
}

int TolmTime::data_time_string_to_int(const char *text, int &year, int &month, int &day, int &hour,
                                      int &minute, int &second)
{
    if (text == nullptr) return -1;
    size_t len = strlen(text);
    const char *fmt = nullptr;
    if (len == 25) {
        fmt = "%4d-%2d-%2dT%2d:%2d:%2d";
    } else if (len == 19) {
        fmt = "%4d-%2d-%2d %2d:%2d:%2d";
    } else if (len == 14) {
        fmt = "%4d%2d%2d%2d%2d%2d";
    } else {
        printf("Not support date format:%s", text);
        fflush(stdout);
        return -1;
    }
    // Starts from the caller's values, so after a partial match the fields that were not read are
    // written back unchanged, although the result is -1.
    int v[6] = {year, month, day, hour, minute, second};
    int got = sscanf(text, fmt, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    if (got <= 0) return -1;
    year = v[0];
    month = v[1];
    day = v[2];
    hour = v[3];
    minute = v[4];
    second = v[5];
    return got == 6 ? 0 : -1;
}

time_t TolmTime::date_2_time(const char *text)
{
    int year = 1900, month = 1, day = 0, hour = 0, minute = 0, second = 0;
    data_time_string_to_int(text, year, month, day, hour, minute, second);
    struct tm tmv;
    memset_s(&tmv, sizeof(tmv), 0, sizeof(tmv));
    tmv.tm_year = year - 1900;
    tmv.tm_mon = month - 1;
    tmv.tm_mday = day;
    tmv.tm_hour = hour;
    tmv.tm_min = minute;
    tmv.tm_sec = second;
    // Lets mktime find out whether daylight saving time applied at that date.
    tmv.tm_isdst = -1;
    return mktime(&tmv);
}

// Also normalises fields out of range, since mktime carries them over: "20210230000000" comes back
// as "2021-03-02 00:00:00".
std::string TolmTime::format_date_time(const char *text)
{
    time_t t = date_2_time(text);
    struct tm tmv;
    if (localtime_r(&t, &tmv) == nullptr) return std::string();
    char buf[64];
    size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tmv);
    return std::string(buf, n);
}

int TolmTime::data_time_string_to_int_rfc3339(const char *text, int &year, int &month, int &day,
                                              int &hour, int &minute, int &second, int &fraction,
                                              int &zone)
{
    if (text == nullptr) return -1;
    size_t len = strlen(text);
    if (len == 14 || len == 19) {
        fraction = 0;
        zone = get_time_zone();
        return data_time_string_to_int(text, year, month, day, hour, minute, second);
    }
    int v[6] = {year, month, day, hour, minute, second};
    int got = sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    if (got > 0) {
        year = v[0];
        month = v[1];
        day = v[2];
        hour = v[3];
        minute = v[4];
        second = v[5];
    }
    // Fraction and zone live behind the date and the time, from the
    // thirteenth character on (the date's own '-' must not count as a sign).
    const char *tail = len > 12 ? text + 12 : text + len;
    const char *dot = strchr(tail, '.');
    if (dot != nullptr) {
        char digits[4] = {0};
        size_t i = 0;
        while (i < 3 && dot[1 + i] != '\0') {
            digits[i] = dot[1 + i];
            ++i;
        }
        fraction = atoi(digits);
        return got == 6 ? 0 : -1;
    }
    const char *sign = strchr(tail, '+');
    if (sign == nullptr) sign = strchr(tail, '-');
    if (sign == nullptr) {
        printf("not support, %s\n", text);
        fflush(stdout);
        return -1;
    }
    // Takes the sign and two digits, so "+08:00" is read as "+08" and gives 8, and "-05:00" gives
    // -5.
    char digits[4] = {0};
    size_t i = 0;
    while (i < 3 && sign[i] != '\0') {
        digits[i] = sign[i];
        ++i;
    }
    zone = atoi(digits);
    return got == 6 ? 0 : -1;
}

uint64_t ntp64_from_us(uint64_t unix_us)
{
    uint64_t secs = unix_us / 1000000ULL + 2208988800ULL;
    uint64_t frac_us = unix_us % 1000000ULL;
    // frac_us is below 2^20, so the shift stays within 64 bits. Half a second, 500000, becomes
    // 0x80000000.
    uint64_t frac = (frac_us << 32) / 1000000ULL;
    // The mask lets the seconds wrap at 2^32, as the 32-bit NTP field does.
    return ((secs & 0xffffffffULL) << 32) | (frac & 0xffffffffULL);
}

uint64_t ntp64_now() { return ntp64_from_us(TolmTime::now().value()); }

char *rfc822_datetime_format(time_t t, char *buf, size_t size)
{
    // Fixed English names keep the text independent of the process locale, which strftime would
    // follow.
    static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (buf == nullptr || size == 0) return nullptr;
    struct tm tmv;
    if (gmtime_r(&t, &tmv) == nullptr) return nullptr;
    // Guards the two table lookups below.
    if (tmv.tm_wday < 0 || tmv.tm_wday > 6 || tmv.tm_mon < 0 || tmv.tm_mon > 11) return nullptr;
    int n = snprintf_s(buf, size, size - 1, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tmv.tm_wday],
                       tmv.tm_mday, kMonths[tmv.tm_mon], tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min,
                       tmv.tm_sec);
    if (n < 0) {
        buf[0] = '\0';
        return nullptr;
    }
    return buf;
}
