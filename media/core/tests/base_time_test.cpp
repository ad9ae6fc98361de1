// TolmTime values and text forms in several zones, NTP and RFC 822 stamps.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>

#include "base/tolm_time.h"

namespace {

// Switches the process's zone for one test and restores it afterwards.
class ScopedTz {
public:
    // The old value is copied into m_old before setenv(), because the pointer from getenv() may no
    // longer be valid afterwards. tzset() then makes the C library take up the new zone.
    explicit ScopedTz(const char *zone)
    {
        const char *old = getenv("TZ");
        m_had = old != nullptr;
        if (m_had) m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTz()
    {
        // An unset TZ and an empty one mean different things to the C library, so a variable that
        // was absent is removed again instead of being set to an empty text.
        if (m_had) {
            setenv("TZ", m_old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

constexpr uint64_t kSample = 1700000000123456ULL;  // 2023-11-14 22:13:20.123456 UTC

}  // namespace

// Values are held in microseconds. Conversions to coarser units cut off the rest: 1500 ms is
// 1500000 and reads back as 1 second, not 2.
TEST(BaseTime, ValuesAndUnits)
{
    EXPECT_EQ(TolmTime().value(), 0u);
    EXPECT_EQ(TolmTime::seconds(3).value(), 3000000u);
    EXPECT_EQ(TolmTime::seconds(3).to_millsecond(), 3000u);
    EXPECT_EQ(TolmTime::mill_seconds(1500).value(), 1500000u);
    EXPECT_EQ(TolmTime::mill_seconds(1500).to_second(), 1u);
    TolmTime t(kSample);
    EXPECT_EQ(t.to_second(), 1700000000u);
    EXPECT_EQ(t.to_millsecond(), 1700000000123u);
    timeval tv = t;
    EXPECT_EQ(tv.tv_sec, 1700000000);
    EXPECT_EQ(tv.tv_usec, 123456);
}

TEST(BaseTime, ClocksMove)
{
    uint64_t wall = TolmTime::now().value();
    time_t sys = time(nullptr);
    // The two clocks are read one after the other, so a second may turn over between them; one
    // second either way is allowed.
    EXPECT_LE((int64_t)(wall / 1000000) - (int64_t)sys, 1);
    EXPECT_GE((int64_t)(wall / 1000000) - (int64_t)sys, -1);
    uint64_t a = TolmTime::tick_count();
    struct timespec ts = {0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    uint64_t b = TolmTime::tick_count();
    // The sleep is 20 ms, which is 20000 in the microseconds tick_count() counts. The difference
    // is unsigned, so a clock running backwards would give a huge number and fail the upper bound
    // below.
    EXPECT_GE(b - a, 20000u);
    EXPECT_LT(b - a, 5000000u);
}

// One instant is written in four zones. At +08:00 the time 22:13 becomes 06:13 on the next day, so
// the date has to move as well. For Asia/Kolkata the texts keep +05:30 while get_time_zone() gives
// 5, the whole hours alone.
TEST(BaseTime, TextFormsPerZone)
{
    const struct {
        const char *zone;
        const char *text;
        const char *text_ms;
        const char *rfc3339;
        const char *zone_ms;
        int hours;
    } cases[] = {
        {"UTC", "2023-11-14 22:13:20", "2023-11-14 22:13:20.123", "2023-11-14T22:13:20+00:00",
         "2023-11-14 22:13:20.123+00:00", 0},
        {"Asia/Shanghai", "2023-11-15 06:13:20", "2023-11-15 06:13:20.123", "2023-11-15T06:13:20+08:00",
         "2023-11-15 06:13:20.123+08:00", 8},
        {"America/New_York", "2023-11-14 17:13:20", "2023-11-14 17:13:20.123", "2023-11-14T17:13:20-05:00",
         "2023-11-14 17:13:20.123-05:00", -5},
        {"Asia/Kolkata", "2023-11-15 03:43:20", "2023-11-15 03:43:20.123", "2023-11-15T03:43:20+05:30",
         "2023-11-15 03:43:20.123+05:30", 5},
    };
    for (const auto &c : cases) {
        ScopedTz tz(c.zone);
        TolmTime t(kSample);
        // Each text is compared before the next form is requested, so the test does not rely on
        // how long a returned pointer stays valid.
        EXPECT_STREQ(t.to_string(), c.text) << c.zone;
        EXPECT_STREQ(t.to_string_ms(), c.text_ms) << c.zone;
        const char *rfc = t.to_rfc3339();
        ASSERT_NE(rfc, nullptr);
        EXPECT_STREQ(rfc, c.rfc3339) << c.zone;
        EXPECT_STREQ(t.to_string_zone_ms(), c.zone_ms) << c.zone;
        EXPECT_EQ(TolmTime::get_time_zone(), c.hours) << c.zone;
    }
}

// New York is at -05:00 in winter and -04:00 in July. The offset must come from the instant being
// printed, so 14:40 UTC reads 10:40 here.
TEST(BaseTime, SummerTimeUsesTheOffsetInForce)
{
    ScopedTz tz("America/New_York");
    TolmTime t(1689000000000000ULL);  // 2023-07-10 14:40:00 UTC, daylight saving time
    EXPECT_STREQ(t.to_rfc3339(), "2023-07-10T10:40:00-04:00");
    EXPECT_STREQ(t.to_string_zone_ms(), "2023-07-10 10:40:00.000-04:00");
}

TEST(BaseTime, MillisecondsArePadded)
{
    ScopedTz tz("UTC");
    // 5000 microseconds are 5 ms and must appear as .005; without the leading zeros the text would
    // read as half a second.
    EXPECT_STREQ(TolmTime(5000ULL).to_string_ms(), "1970-01-01 00:00:00.005");
    EXPECT_STREQ(TolmTime(0ULL).to_string(), "1970-01-01 00:00:00");
}

// to_utc_second() takes the zone's offset off the Unix seconds: in Asia/Shanghai 1700000000 -
// 28800 = 1699971200. In UTC the offset is zero and both getters agree.
TEST(BaseTime, UtcSecondIsSkewedByTheZone)
{
    {
        ScopedTz tz("Asia/Shanghai");
        EXPECT_EQ(TolmTime(kSample).to_utc_second(), 1700000000 - 8 * 3600);
        // Plain Unix seconds do not depend on the zone.
        EXPECT_EQ(TolmTime(kSample).to_second(), 1700000000u);
    }
    {
        ScopedTz tz("UTC");
        EXPECT_EQ(TolmTime(kSample).to_utc_second(), 1700000000);
    }
}

// The numbers are taken as written: the +08:00 at the end of the third text does not shift the
// hour from 23. Texts that are refused must leave the outputs as they came in.
TEST(BaseTime, DateTimeTextsToNumbers)
{
    const struct {
        const char *text;
        bool ok;
        int y, mo, d, h, mi, s;
    } cases[] = {
        {"20240102030405", true, 2024, 1, 2, 3, 4, 5},
        {"2024-01-02 03:04:05", true, 2024, 1, 2, 3, 4, 5},
        {"2024-12-31T23:59:58+08:00", true, 2024, 12, 31, 23, 59, 58},
        {"2024-01-02", false, -1, -1, -1, -1, -1, -1},
        {"", false, -1, -1, -1, -1, -1, -1},
    };
    for (const auto &c : cases) {
        // Preset to -1, a value no accepted row expects, so that an output written during a
        // refused call would show.
        int y = -1, mo = -1, d = -1, h = -1, mi = -1, s = -1;
        int rc = TolmTime::data_time_string_to_int(c.text, y, mo, d, h, mi, s);
        EXPECT_EQ(rc == 0, c.ok) << c.text;
        EXPECT_EQ(y, c.y) << c.text;
        EXPECT_EQ(mo, c.mo) << c.text;
        EXPECT_EQ(d, c.d) << c.text;
        EXPECT_EQ(h, c.h) << c.text;
        EXPECT_EQ(mi, c.mi) << c.text;
        EXPECT_EQ(s, c.s) << c.text;
    }
}

// Texts are read as the clock of the process's zone, so 06:13:20 in Asia/Shanghai and 22:13:20 the
// day before in UTC give the same Unix time.
TEST(BaseTime, DateTextsAsLocalTime)
{
    {
        ScopedTz tz("Asia/Shanghai");
        EXPECT_EQ(TolmTime::date_2_time("2023-11-15 06:13:20"), 1700000000);
        EXPECT_EQ(TolmTime::date_2_time("20231115061320"), 1700000000);
        EXPECT_EQ(TolmTime::format_date_time("20231115061320"), "2023-11-15 06:13:20");
        EXPECT_EQ(TolmTime::format_date_time("2023-11-15T06:13:20+08:00"), "2023-11-15 06:13:20");
    }
    {
        ScopedTz tz("UTC");
        EXPECT_EQ(TolmTime::date_2_time("2023-11-14 22:13:20"), 1700000000);
    }
}

// A fraction is returned as the number its digits spell: .678 gives 678 and .5 gives 5, not 500.
// Texts with neither fraction nor offset get fraction 0 and the process zone's 8 hours. In the
// other rows -1 is the preset value. The refused last row still expects the date and time fields
// to be filled, so callers must look at the return code first.
TEST(BaseTime, Rfc3339TextsToNumbers)
{
    ScopedTz tz("Asia/Shanghai");
    const struct {
        const char *text;
        bool ok;
        int y, mo, d, h, mi, s, fraction, zone;
    } cases[] = {
        {"2024-01-02T03:04:05+08:00", true, 2024, 1, 2, 3, 4, 5, -1, 8},
        {"2024-01-02T03:04:05-05:00", true, 2024, 1, 2, 3, 4, 5, -1, -5},
        {"2024-01-02T03:04:05.678+08:00", true, 2024, 1, 2, 3, 4, 5, 678, -1},
        {"2024-01-02T03:04:05.5Z", true, 2024, 1, 2, 3, 4, 5, 5, -1},
        {"2024-01-02 03:04:05", true, 2024, 1, 2, 3, 4, 5, 0, 8},
        {"20240102030405", true, 2024, 1, 2, 3, 4, 5, 0, 8},
        {"2024-01-02T03:04:05Z", false, 2024, 1, 2, 3, 4, 5, -1, -1},
    };
    for (const auto &c : cases) {
        int y = -1, mo = -1, d = -1, h = -1, mi = -1, s = -1, f = -1, z = -1;
        int rc = TolmTime::data_time_string_to_int_rfc3339(c.text, y, mo, d, h, mi, s, f, z);
        EXPECT_EQ(rc == 0, c.ok) << c.text;
        EXPECT_EQ(y, c.y) << c.text;
        EXPECT_EQ(mo, c.mo) << c.text;
        EXPECT_EQ(d, c.d) << c.text;
        EXPECT_EQ(h, c.h) << c.text;
        EXPECT_EQ(mi, c.mi) << c.text;
        EXPECT_EQ(s, c.s) << c.text;
        EXPECT_EQ(f, c.fraction) << c.text;
        EXPECT_EQ(z, c.zone) << c.text;
    }
}

// The upper 32 bits count seconds from 1900, which is 2208988800 more than Unix seconds; the lower
// 32 bits are the fraction in units of 1/2^32 second. Half a second is therefore 2^31.
TEST(BaseTime, NtpTimestamps)
{
    uint64_t v = ntp64_from_us(500000);
    EXPECT_EQ(v >> 32, 2208988800ULL);
    EXPECT_EQ(v & 0xffffffffULL, 1ULL << 31);
    uint64_t w = ntp64_from_us(kSample);
    EXPECT_EQ(w >> 32, 1700000000ULL + 2208988800ULL);
    // 123456 us of 2^32 parts of a second.
    EXPECT_EQ(w & 0xffffffffULL, (123456ULL << 32) / 1000000ULL);
    uint64_t now = ntp64_now();
    int64_t secs = (int64_t)(now >> 32) - 2208988800LL;
    EXPECT_LE(std::llabs(secs - (int64_t)time(nullptr)), 1);
}

TEST(BaseTime, Rfc822Stamps)
{
    ScopedTz tz("Asia/Shanghai");  // always GMT, whatever the zone
    const struct {
        time_t t;
        const char *text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
    };
    for (const auto &c : cases) {
        char buf[32];
        char *out = rfc822_datetime_format(c.t, buf, sizeof(buf));
        ASSERT_EQ(out, buf);
        EXPECT_STREQ(buf, c.text);
    }
    // The text has 29 characters and needs 30 bytes with its final zero. A buffer of 16 must give
    // a null pointer instead of a cut date; the 32 bytes above are enough.
    char small[16];
    EXPECT_EQ(rfc822_datetime_format(0, small, sizeof(small)), nullptr);
}

TEST(BaseTime, DateNumbersInLocalTime)
{
    // 2021-10-20 18:00:31.555 on each zone's own clock, and two edges.
    struct Case {
        const char *zone;
        uint64_t us;
        // The local date and time as decimal digits in one number, year first, so that later local
        // times compare as larger numbers. The other form appends three digits of milliseconds.
        int64_t seconds_form;
        int64_t millis_form;
    } cases[] = {
        {"Asia/Shanghai", 1634724031555000ULL, 20211020180031LL, 20211020180031555LL},
        {"UTC", 1634752831555000ULL, 20211020180031LL, 20211020180031555LL},
        {"America/New_York", 1634767231555000ULL, 20211020180031LL, 20211020180031555LL},
        {"Asia/Kolkata", 1634733031555000ULL, 20211020180031LL, 20211020180031555LL},
        {"UTC", 999999ULL, 19700101000000LL, 19700101000000999LL},
        {"UTC", 253402300799000000ULL, 99991231235959LL, 99991231235959000LL},
    };
    // The first four rows are different instants that show the same wall clock. For 999999
    // microseconds the milliseconds are cut to 999, not rounded up into the next second. The last
    // row is the final second with a four-digit year, and its 17 digits still fit in int64_t.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.us));
        ScopedTz tz(c.zone);
        const TolmTime t(c.us);
        EXPECT_EQ(t.to_date_20211020180031(), c.seconds_form);
        EXPECT_EQ(t.to_date_20211020180031_555(), c.millis_form);
    }
}

TEST(BaseTime, CurrentLocalTimeAsSeventeenDigits)
{
    for (const char *zone : {"Asia/Shanghai", "America/New_York"}) {
        SCOPED_TRACE(zone);
        ScopedTz tz(zone);
        // Taken in the same zone as the text under test, so the three values can be compared as
        // plain numbers.
        const int64_t before = TolmTime::now().to_date_20211020180031_555();
        const std::string text = TolmTime::LocaltimeYYYYmmddHHMMSSxxx();
        const int64_t after = TolmTime::now().to_date_20211020180031_555();
        ASSERT_EQ(text.size(), 17u);
        EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos);
        // The clock read between two readings of the same clock, in the
        // same local form.
        EXPECT_LE(before, std::stoll(text));
        EXPECT_LE(std::stoll(text), after);
    }
}
