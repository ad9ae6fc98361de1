// Time values and the text forms of time used by logs, reports, the
// configuration centre and the RTSP side.
#pragma once

#include <sys/time.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>

// A wall-clock (or monotonic, see tick_count) instant in microseconds since
// the Unix epoch, with a text buffer that the formatting calls fill.  A text
// returned by a formatting call lives as long as the value and is replaced by
// the next formatting call on the same value.
//
// Thread ownership: a value belongs to its caller; every static member is
// reentrant (only the *_r library calls are used).
class TolmTime {
public:
    TolmTime() = default;
    TolmTime(uint64_t microseconds) : m_us(microseconds) {}
    TolmTime(const TolmTime &other) : m_us(other.m_us) {}
    TolmTime &operator=(const TolmTime &other)
    {
        m_us = other.m_us;
        return *this;
    }

    static TolmTime now();
    static TolmTime seconds(uint64_t s) { return TolmTime(s * 1000000ULL); }
    static TolmTime mill_seconds(uint64_t ms) { return TolmTime(ms * 1000ULL); }
    // Monotonic clock in microseconds (for intervals, never for texts).
    static uint64_t tick_count();

    operator timeval() const { return to_timeval(); }
    timeval to_timeval() const;

    uint64_t value() const { return m_us; }
    uint64_t to_microsecond() const { return m_us; }
    uint64_t to_second() const { return m_us / 1000000ULL; }
    uint64_t to_millsecond() const { return m_us / 1000ULL; }

    // The value's UTC broken-down time read back as local time: Unix seconds
    // minus the host's zone offset (equal to Unix seconds only on a UTC host).
    // Kept for callers that need that skewed clock; token and short-token
    // expiry must use plain Unix seconds (to_second()), never this.
    // 0 when the time cannot be broken down.
    int64_t to_utc_second() const;

    // Local time "%Y-%m-%d %H:%M:%S".
    const char *to_string() const;
    // Local time "%Y-%m-%d %H:%M:%S.mmm".
    const char *to_string_ms() const;
    // Local time "%Y-%m-%dT%H:%M:%S+hh:mm" (the zone in force at the value);
    // nullptr when the text does not fit the buffer.
    const char *to_rfc3339() const;
    // to_string_ms() followed by the zone offset in force at the value, as
    // "+hh:mm" / "-hh:mm".
    const char *to_string_zone_ms() const;

    // The current local time (the clock's, not this value's) as the 17
    // digits "YYYYmmddHHMMSSmmm" (for years 1000 to 9999).
    static std::string LocaltimeYYYYmmddHHMMSSxxx();
    // This value in local time as the number YYYYMMDDhhmmss, and the same
    // times 1000 plus its milliseconds; 0 when the time cannot be broken
    // down.
    int64_t to_date_20211020180031() const;
    int64_t to_date_20211020180031_555() const;

    // The host's zone offset in whole hours, taken at the Unix epoch (minus
    // one more when daylight saving time was in effect then).
    static int get_time_zone();

    // The six numbers of a date-time text chosen by its length: 25
    // "YYYY-MM-DDTHH:MM:SS+hh:mm" (zone not read), 19 "YYYY-MM-DD HH:MM:SS",
    // 14 "YYYYMMDDHHMMSS".  Any other length prints "Not support date
    // format:%s", leaves the outputs unchanged and returns -1.
    static int data_time_string_to_int(const char *text, int &year, int &month, int &day, int &hour,
                                       int &minute, int &second);
    // The text (as above) as local time, in Unix seconds.
    static time_t date_2_time(const char *text);
    // The text parsed by date_2_time and written again as local
    // "%Y-%m-%d %H:%M:%S".
    static std::string format_date_time(const char *text);
    // The numbers of an RFC 3339 text (also the 14/19 character forms, with
    // fraction 0 and the host zone).  -1 when the text carries neither a
    // fraction nor a zone sign ("not support, %s" is printed) or does not
    // parse.
    static int data_time_string_to_int_rfc3339(const char *text, int &year, int &month, int &day,
                                               int &hour, int &minute, int &second, int &fraction,
                                               int &zone);

    // The shared RFC 3339 reader of the GB28181 and own-device transports.
    // By length: 14 "YYYYMMDDhhmmss" and 19 "YYYY-MM-DD hh:mm:ss" take the
    // host zone; any other text is read as "YYYY-MM-DDThh:mm:ss" followed
    // (from its 13th character on) by ".mmm", "Z"/"z" or a "+hh:mm" /
    // "-hh:mm" offset.  Fields the text does not give keep their values;
    // `zone` is in hours.  0, or -1 when the offset cannot be read ("not
    // support, %s" is printed, the zone is left as it was).
    static int data_time_string_to_int_rfc3339(const char *text, int &year, int &month, int &day, int &hour,
                                               int &minute, int &second, int &millisecond, float &zone);
    // Unix seconds of such a text (milliseconds dropped).  A text that does
    // not parse counts from 1900-01-01 00:00 in the given zone fields.
    static int64_t rfc3339_2_utc_timestamp(const char *text);
    // The host's zone offset at the Unix epoch in hours, with its minutes
    // as a fraction (one hour less when daylight saving time was in force).
    static float get_time_zone_hours();

private:
    const char *format_local(bool with_ms) const;

    uint64_t m_us = 0;
    mutable char m_text[128] = {0};
};

// The current time as a 64-bit NTP timestamp: seconds since 1900 in the high
// 32 bits, the fraction of the second in the low 32 bits.
uint64_t ntp64_now();
// The same for a given instant in Unix microseconds.
uint64_t ntp64_from_us(uint64_t unix_us);

// "Www, DD Mon YYYY HH:MM:SS GMT" of a Unix time into buf (at least 30
// bytes); buf, or nullptr when the time cannot be broken down or the text
// does not fit.
char *rfc822_datetime_format(time_t t, char *buf, size_t size = 32);
