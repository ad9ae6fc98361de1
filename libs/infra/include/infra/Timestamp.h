// Time values: a point in time (nanoseconds since the Unix epoch), a span
// of time (nanoseconds) and a calendar day (Julian day number).
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace Brakmont {
namespace Infra {

// The wall clock in microseconds since the epoch.
int64_t utcmicrosecond();

// A signed span held as one nanosecond count. The constructor's argument type selects the unit: an
// int64_t of 2 means 2 ns, a double of 2.0 means 2 s.
class CDuration {
public:
    static constexpr int64_t kNanosecond = 1LL;
    static constexpr int64_t kMicrosecond = 1000LL;
    static constexpr int64_t kMillisecond = 1000000LL;
    static constexpr int64_t kSecond = 1000000000LL;
    static constexpr int64_t kMinute = 60000000000LL;
    static constexpr int64_t kHour = 3600000000000LL;

    CDuration() : m_ns(0) {}
    explicit CDuration(int64_t nanoseconds) : m_ns(nanoseconds) {}
    explicit CDuration(const struct timeval &t)
        : m_ns(static_cast<int64_t>(t.tv_sec) * kSecond + static_cast<int64_t>(t.tv_usec) * kMicrosecond) {}
    // The cast truncates toward zero, so any part below a nanosecond is lost.
    explicit CDuration(double seconds) : m_ns(static_cast<int64_t>(seconds * static_cast<double>(kSecond))) {}

    int64_t nanoseconds() const { return m_ns; }
    // The division is done in double, which keeps fractions (1500000000 ns gives 1.5) but cannot
    // hold every nanosecond count beyond 2^53, about 104 days.
    double seconds() const { return static_cast<double>(m_ns) / 1e9; }
    double milliseconds() const { return static_cast<double>(m_ns) / 1e6; }
    double microseconds() const { return static_cast<double>(m_ns) / 1e3; }
    double minutes() const { return static_cast<double>(m_ns) / 6e10; }
    double hours() const { return static_cast<double>(m_ns) / 3.6e12; }
    bool isZero() const { return m_ns == 0; }
    void to(struct timeval *t) const
    {
        // Whole seconds come off first so that the rest fits tv_usec: 1500000700 ns gives 1 s and
        // 500000 us, and the last 700 ns are dropped.
        int64_t s = m_ns / kSecond;
        t->tv_sec = static_cast<time_t>(s);
        t->tv_usec = static_cast<suseconds_t>((m_ns - s * kSecond) / kMicrosecond);
    }
    struct timeval timeVal() const
    {
        struct timeval t;
        to(&t);
        return t;
    }

    bool operator<(const CDuration &o) const { return m_ns < o.m_ns; }
    bool operator<=(const CDuration &o) const { return m_ns <= o.m_ns; }
    bool operator>(const CDuration &o) const { return m_ns > o.m_ns; }
    bool operator>=(const CDuration &o) const { return m_ns >= o.m_ns; }
    bool operator==(const CDuration &o) const { return m_ns == o.m_ns; }
    CDuration &operator+=(const CDuration &o) { m_ns += o.m_ns; return *this; }
    CDuration &operator-=(const CDuration &o) { m_ns -= o.m_ns; return *this; }
    CDuration &operator*=(int32_t n) { m_ns *= n; return *this; }
    // Integer division: the remainder is dropped, and n must not be 0.
    CDuration &operator/=(int32_t n) { m_ns /= n; return *this; }

private:
    // 64 bits of nanoseconds reach about 292 years either way; results of the arithmetic above
    // must stay within that.
    int64_t m_ns;
};

// A point in time that shares its unit with CDuration, so mixed arithmetic needs no scaling.
// Subtracting two points gives a span, and adding a span to a point gives a point; there is no
// operator for adding two points.
class CTimestamp {
public:
    CTimestamp() : m_ns(0) {}
    explicit CTimestamp(int64_t nanoseconds) : m_ns(nanoseconds) {}

    // The clock delivers microseconds, so the factor 1000 brings them to the stored unit and the
    // last three digits are always 0.
    static CTimestamp now() { return CTimestamp(utcmicrosecond() * 1000); }
    // The monotonic clock in milliseconds, unrelated to the epoch.
    static uint64_t steadyMilli();

    // Also true for a default-constructed stamp, which holds the same 0.
    bool isEpoch() const { return m_ns == 0; }
    int64_t unix() const { return m_ns / 1000000000LL; }
    int64_t unixMilli() const { return m_ns / 1000000LL; }
    int64_t unixMicro() const { return m_ns / 1000LL; }
    int64_t unixNano() const { return m_ns; }
    void to(struct timeval *t) const
    {
        t->tv_sec = static_cast<time_t>(m_ns / 1000000000LL);
        // The remainder is the nanoseconds within the second; dividing by 1000 gives 0 to 999999
        // for any stamp from the epoch on.
        t->tv_usec = static_cast<suseconds_t>((m_ns % 1000000000LL) / 1000);
    }
    struct timeval timeVal() const
    {
        struct timeval t;
        to(&t);
        return t;
    }
    // The broken-down local time of the present moment.
    struct tm tm() const;

    void add(const CDuration &d) { m_ns += d.nanoseconds(); }
    CTimestamp &operator+=(const CDuration &d) { m_ns += d.nanoseconds(); return *this; }
    CTimestamp &operator-=(const CDuration &d) { m_ns -= d.nanoseconds(); return *this; }
    CTimestamp operator+(const CDuration &d) const { return CTimestamp(m_ns + d.nanoseconds()); }
    CTimestamp operator-(const CDuration &d) const { return CTimestamp(m_ns - d.nanoseconds()); }
    // Negative when o is the later point.
    CDuration operator-(const CTimestamp &o) const { return CDuration(m_ns - o.m_ns); }
    bool operator<(const CTimestamp &o) const { return m_ns < o.m_ns; }
    bool operator==(const CTimestamp &o) const { return m_ns == o.m_ns; }

private:
    int64_t m_ns;
};

// A day kept as one running number, so consecutive days differ by 1 and the weekday is a plain
// remainder: 1970-01-01 is day 2440588, and 2440589 % 7 is 4, a Thursday.
class CDate {
public:
    struct YearMonthDay {
        int year;
        int month;  // 1..12
        int day;    // 1..31
    };
    static const int kJulianDayOf1970_01_01;

    // Day number 0 marks a date that is not set; valid() accepts only positive numbers.
    CDate() : m_julianDayNumber(0) {}
    explicit CDate(int julianDayNumber) : m_julianDayNumber(julianDayNumber) {}
    CDate(int year, int month, int day);
    explicit CDate(const struct tm &t);

    int julianDayNumber() const { return m_julianDayNumber; }
    bool valid() const { return m_julianDayNumber > 0; }
    void swap(CDate &o)
    {
        int t = m_julianDayNumber;
        m_julianDayNumber = o.m_julianDayNumber;
        o.m_julianDayNumber = t;
    }
    YearMonthDay yearMonthDay() const;
    // year(), month() and day() each repeat the whole conversion; call yearMonthDay() once when
    // more than one part is needed.
    int year() const { return yearMonthDay().year; }
    int month() const { return yearMonthDay().month; }
    int day() const { return yearMonthDay().day; }
    // 0 is Sunday.
    int weekDay() const { return (m_julianDayNumber + 1) % 7; }
    std::string toIsoString() const;

private:
    int m_julianDayNumber;
};

}  // namespace Infra
}  // namespace Brakmont
