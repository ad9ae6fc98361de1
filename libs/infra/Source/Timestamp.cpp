/*
 * Reads the wall clock and the monotonic clock, and converts calendar dates to Julian day numbers
 * and back with integer arithmetic.
 */
#include "infra/Timestamp.h"

#include <stdio.h>
#include <sys/time.h>
#include <time.h>

namespace Brakmont {
namespace Infra {

// Wall-clock time, which can jump when the system clock is set; steadyMilli() suits measuring
// intervals.
int64_t utcmicrosecond()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000LL + tv.tv_usec;
}

uint64_t CTimestamp::steadyMilli()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000000ULL;
}

struct tm CTimestamp::tm() const
{
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    return t;
}

// Counts the year from March, so a leap day falls at its end. For 1970-01-01, a is 1, y is 6769
// and m is 10, which gives 2440588.
static int julianDayOf(int year, int month, int day)
{
    int a = (14 - month) / 12;
    int y = year + 4800 - a;
    int m = month + 12 * a - 3;
    return day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
}

const int CDate::kJulianDayOf1970_01_01 = julianDayOf(1970, 1, 1);

CDate::CDate(int year, int month, int day) : m_julianDayNumber(julianDayOf(year, month, day)) {}

// struct tm counts years from 1900 and months from 0.
CDate::CDate(const struct tm &t) : m_julianDayNumber(julianDayOf(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday)) {}

CDate::YearMonthDay CDate::yearMonthDay() const
{
    int a = m_julianDayNumber + 32044;
    int b = (4 * a + 3) / 146097;
    int c = a - ((b * 146097) / 4);
    int d = (4 * c + 3) / 1461;
    int e = c - ((1461 * d) / 4);
    int m = (5 * e + 2) / 153;
    YearMonthDay ymd;
    ymd.day = e - ((153 * m + 2) / 5) + 1;
    // m counts months from March. For day 2440588 it is 10, so the month is 10 + 3 - 12 = 1, and
    // the year below gains one, giving 1970.
    ymd.month = m + 3 - 12 * (m / 10);
    ymd.year = b * 100 + d - 4800 + (m / 10);
    return ymd;
}

std::string CDate::toIsoString() const
{
    char buf[32];
    YearMonthDay ymd = yearMonthDay();
    snprintf(buf, sizeof buf, "%4d-%02d-%02d", ymd.year, ymd.month, ymd.day);
    return buf;
}

}  // namespace Infra
}  // namespace Brakmont
