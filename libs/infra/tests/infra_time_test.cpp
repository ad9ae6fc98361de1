#include <gtest/gtest.h>

#include "infra/Timestamp.h"

using namespace Brakmont::Infra;

namespace {

TEST(InfraTime, DatesAndJulianDays)
{
    struct Case {
        int y, m, d, weekDay;
        const char *iso;
    };
    const Case cases[] = {
        {1970, 1, 1, 4, "1970-01-01"}, {2000, 2, 29, 2, "2000-02-29"}, {2024, 4, 21, 0, "2024-04-21"},
        {1900, 3, 1, 4, "1900-03-01"}, {2099, 12, 31, 4, "2099-12-31"},
    };
    EXPECT_EQ(CDate(1970, 1, 1).julianDayNumber(), CDate::kJulianDayOf1970_01_01);
    EXPECT_EQ(CDate::kJulianDayOf1970_01_01, 2440588);
    for (const Case &c : cases) {
        CDate d(c.y, c.m, c.d);
        EXPECT_EQ(d.weekDay(), c.weekDay) << c.iso;
        EXPECT_EQ(d.toIsoString(), c.iso);
        CDate back(d.julianDayNumber());
        EXPECT_EQ(back.year(), c.y);
        EXPECT_EQ(back.month(), c.m);
        EXPECT_EQ(back.day(), c.d);
    }
    EXPECT_FALSE(CDate().valid());
    EXPECT_TRUE(CDate(1).valid());
    // Consecutive day numbers are consecutive calendar days.
    EXPECT_EQ(CDate(2024, 3, 1).julianDayNumber() - CDate(2024, 2, 28).julianDayNumber(), 2);
    EXPECT_EQ(CDate(2023, 3, 1).julianDayNumber() - CDate(2023, 2, 28).julianDayNumber(), 1);
}

TEST(InfraTime, DurationsKeepTheirSign)
{
    EXPECT_EQ(CDuration(1.5).nanoseconds(), 1500000000LL);
    struct timeval tv = CDuration(static_cast<int64_t>(-1500000)).timeVal();
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, -1500);
    struct timeval in = {2, 250000};
    EXPECT_EQ(CDuration(in).nanoseconds(), 2250000000LL);
    CDuration d(CDuration::kSecond);
    d *= 3;
    d /= 2;
    EXPECT_EQ(d.nanoseconds(), 1500000000LL);
    EXPECT_DOUBLE_EQ(CDuration(CDuration::kHour).minutes(), 60.0);
}

TEST(InfraTime, TimestampsDivideTowardZero)
{
    CTimestamp t(1234567891999LL);
    EXPECT_EQ(t.unix(), 1234);
    EXPECT_EQ(t.unixMilli(), 1234567);
    EXPECT_EQ(t.unixMicro(), 1234567891);
    struct timeval tv = t.timeVal();
    EXPECT_EQ(tv.tv_sec, 1234);
    EXPECT_EQ(tv.tv_usec, 567891);
    EXPECT_TRUE(CTimestamp().isEpoch());
    EXPECT_EQ(CTimestamp::now().unixNano() % 1000, 0);
    CTimestamp later = t + CDuration(CDuration::kMillisecond);
    EXPECT_EQ((later - t).nanoseconds(), CDuration::kMillisecond);
    EXPECT_TRUE(t < later);
    uint64_t a = CTimestamp::steadyMilli();
    uint64_t b = CTimestamp::steadyMilli();
    EXPECT_LE(a, b);
}

}  // namespace
