// The RFC 3339 reader shared by the GB28181 and own-device transports.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/tolm_time.h"
#include "securec.h"

float TolmTime::get_time_zone_hours()
{
    time_t zero = 0;
    struct tm tmv;
    if (localtime_r(&zero, &tmv) == nullptr) return 0.0f;
    float zone = (float)tmv.tm_hour;
    // Hours are moved west first and the minutes added afterwards: at UTC-03:30 the epoch is 20:30
    // local, so 20 - 24 = -4, plus 0.5 gives -3.5.
    if (tmv.tm_hour > 12) zone = (float)(tmv.tm_hour - 24);
    if (tmv.tm_min > 0) zone += (float)tmv.tm_min / 60.0f;
    if (tmv.tm_isdst > 0) zone -= 1.0f;
    return zone;
}

namespace {

// Two decimal digits at p (both must be digits): 0 and the value, else -1.
int two_digits(const char *p, int &out)
{
    // The checks run left to right, so a zero byte at p[0] ends the test before p[1] is read.
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return -1;
    out = (p[0] - '0') * 10 + (p[1] - '0');
    return 0;
}

}  // namespace

int TolmTime::data_time_string_to_int_rfc3339(const char *text, int &year, int &month, int &day, int &hour,
                                              int &minute, int &second, int &millisecond, float &zone)
{
    if (text == nullptr) return -1;
    size_t len = strnlen(text, 256);
    int v[6] = {year, month, day, hour, minute, second};
    // Copies out just as many fields as sscanf filled, in order; the others keep the caller's
    // values.
    auto take = [&](int got) {
        if (got <= 0) return;
        year = v[0];
        if (got > 1) month = v[1];
        if (got > 2) day = v[2];
        if (got > 3) hour = v[3];
        if (got > 4) minute = v[4];
        if (got > 5) second = v[5];
    };
    if (len == 14 || len == 19) {
        const char *fmt = len == 14 ? "%4d%2d%2d%2d%2d%2d" : "%4d-%2d-%2d %2d:%2d:%2d";
        take(sscanf(text, fmt, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]));
        millisecond = 0;
        zone = get_time_zone_hours();
        return 0;
    }
    take(sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]));
    millisecond = 0;
    // Fraction and zone stand behind the date and the time: the date's own
    // '-' must not be taken for a sign.
    const char *tail = len > 12 ? text + 12 : text + len;
    const char *dot = strchr(tail, '.');
    if (dot) {
        int ms = 0, digits = 0;
        // Digits after the third are skipped, so ".1234567" gives 123 ms.
        while (digits < 3 && dot[1 + digits] >= '0' && dot[1 + digits] <= '9') {
            ms = ms * 10 + (dot[1 + digits] - '0');
            ++digits;
        }
        // ".25" is 250 ms, ".2" 200 ms.
        for (int i = digits; i < 3 && digits > 0; ++i) ms *= 10;
        millisecond = ms;
    }
    // Tested before the signs, so a "Z" in the tail settles the zone as UTC.
    if (strchr(tail, 'Z') || strchr(tail, 'z')) {
        zone = 0.0f;
        return 0;
    }
    const char *sign = strchr(tail, '+');
    bool negative = false;
    if (!sign) {
        sign = strchr(tail, '-');
        negative = sign != nullptr;
    }
    // At least the five characters "hh:mm" must follow the sign before they are looked at.
    if (sign && strnlen(sign + 1, 8) >= 5) {
        const char *colon = strchr(sign + 1, ':');
        int hh = 0, mm = 0;
        // The colon must stand exactly behind two digits. "-03:30" gives 3 + 30/60 = 3.5, negated
        // to -3.5.
        if (colon && strnlen(colon + 1, 4) >= 2 && two_digits(sign + 1, hh) == 0 && two_digits(colon + 1, mm) == 0 &&
            colon == sign + 3) {
            float z = (float)hh + (float)mm / 60.0f;
            zone = negative ? -z : z;
            return 0;
        }
    }
    printf("not support, %s\n", text);
    fflush(stdout);
    return -1;
}

int64_t TolmTime::rfc3339_2_utc_timestamp(const char *text)
{
    int year = 1900, month = 1, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
    float zone = 0.0f;
    data_time_string_to_int_rfc3339(text, year, month, day, hour, minute, second, ms, zone);
    struct tm tmv;
    memset_s(&tmv, sizeof(tmv), 0, sizeof(tmv));
    tmv.tm_year = year - 1900;
    tmv.tm_mon = month - 1;
    tmv.tm_mday = day;
    tmv.tm_hour = hour;
    tmv.tm_min = minute;
    tmv.tm_sec = second;
    // Standard time, to match get_time_zone_hours(), which takes the daylight saving hour out as
    // well.
    tmv.tm_isdst = 0;
    time_t local = mktime(&tmv);
    // mktime took the fields as host time; this moves them to the zone of the text. On a UTC+8
    // host "12:00+09:00" is first read as 04:00 UTC, the shift is (9 - 8) * 3600 = 3600 s, and the
    // result is 03:00 UTC.
    double shift = ((double)zone - (double)get_time_zone_hours()) * 3600.0;
    return (int64_t)((double)local - shift);
}
