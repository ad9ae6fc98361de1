// RFC 3339 texts of token claims: written in the local zone with its offset
// and read back as instants, whatever zone the host is in.  The fourteen-digit
// record times, as UTC and as wall-clock times of the local zone.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "utils/time_format.h"

using namespace svc::utils;

namespace {

// TZ belongs to the whole process, so each test's change to it is undone afterwards; otherwise
// later tests would run in the zone of the last case.
class TimeFormatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        // The text is copied because setenv may invalidate what getenv returned. An unset TZ and
        // an empty one mean different things, so had keeps them apart for TearDown.
        saved = tz ? tz : "";
        had = tz != nullptr;
    }
    void TearDown() override
    {
        if (had) setenv("TZ", saved.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    void zone(const char *tz)
    {
        setenv("TZ", tz, 1);
        // The C library need not look at a changed TZ again until tzset is called.
        tzset();
    }
    std::string saved;
    bool had = false;
};

TEST_F(TimeFormatTest, FormatInTheLocalZone)
{
    const time_t t = 1717120800;  // 2024-05-31T02:00:00Z
    struct Case {
        const char *tz, *text, *plain;
    } cases[] = {{"Asia/Shanghai", "2024-05-31T10:00:00+08:00", "2024-05-31 10:00:00"},
                 {"UTC", "2024-05-31T02:00:00Z", "2024-05-31 02:00:00"},
                 {"America/New_York", "2024-05-30T22:00:00-04:00", "2024-05-30 22:00:00"},
                 {"Asia/Kolkata", "2024-05-31T07:30:00+05:30", "2024-05-31 07:30:00"}};
    for (const auto &c : cases) {
        // All four rows are the same instant: 02:00 UTC is 10:00 at +08:00, and 22:00 of the day
        // before at -04:00. UTC itself is written as "Z", not "+00:00".
        zone(c.tz);
        EXPECT_EQ(FormatRFC3339Local(t), c.text) << c.tz;
        EXPECT_EQ(FormatLocalDateTime(t), c.plain) << c.tz;
        TimePoint back;
        ASSERT_TRUE(ParseRFC3339(c.text, back));
        EXPECT_EQ(std::chrono::system_clock::to_time_t(back), t) << c.tz;
    }
}

TEST_F(TimeFormatTest, ParseIsIndependentOfTheLocalZone)
{
    // A zone away from UTC makes a slip into local time visible, as a result that is 28800 seconds
    // off.
    zone("Asia/Shanghai");
    struct Case {
        const char *text;
        bool ok;
        long long unix_seconds;
    } cases[] = {
        {"2024-05-31T10:00:00+08:00", true, 1717120800},
        {"2024-05-31T02:00:00Z", true, 1717120800},
        {"2024-05-30T21:00:00-05:00", true, 1717120800},
        {"2024-05-31T02:00:00.999999999Z", true, 1717120800},
        {"2024-02-29T00:00:00Z", true, 1709164800},
        {"1970-01-01T00:00:00Z", true, 0},
        {"1969-12-31T23:59:59Z", true, -1},
        {"2023-02-29T00:00:00Z", false, 0},
        {"2024-05-31t02:00:00Z", false, 0},
        {"2024-05-31T02:00:00z", false, 0},
        {"2024-05-31T02:00:00", false, 0},
        {"2024-05-31T02:00:00+0800", false, 0},
        {"2024-05-31T24:00:00Z", false, 0},
        {"2024-05-31T02:00:00.Z", false, 0},
        {"2024-05-31 02:00:00Z", false, 0},
        {"2024-05-31T02:00:00Z ", false, 0},
        {"", false, 0},
    };
    for (const auto &c : cases) {
        TimePoint tp;
        bool ok = ParseRFC3339(c.text, tp);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok) {
            // Floor puts an instant into the second it lies in, also before 1970: half a second
            // before the epoch gives -1, where a cast would give 0. The fraction .999999999 is
            // dropped, not rounded up.
            auto secs = std::chrono::floor<std::chrono::seconds>(tp.time_since_epoch()).count();
            EXPECT_EQ(secs, c.unix_seconds) << c.text;
        }
    }
    TimePoint far;
    // Years that TimePoint cannot hold are still accepted and clamped to its ends, so a far expiry
    // stays far instead of wrapping round into the past.
    ASSERT_TRUE(ParseRFC3339("9999-12-31T23:59:59Z", far));
    EXPECT_EQ(far, TimePoint::max());
    ASSERT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z", far));
    EXPECT_EQ(far, TimePoint::min());
}

}  // namespace

TEST(FourteenDigitTimes, UtcTextsAndTheirRanges)
{
    int64_t t = 0;
    ASSERT_TRUE(ParseTime14UTC("20240101000000", t));
    EXPECT_EQ(t, 1704067200);
    // 86400 + 3661 seconds are one day, one hour, one minute and one second, so each field moves
    // by one.
    EXPECT_EQ(FormatTime14UTC(t + 86400 + 3661), "20240102010101");
    EXPECT_TRUE(ParseTime14UTC("20240229235959", t));
    // "2024-1-1000000" also has fourteen characters, so the length alone does not refuse it; the
    // others break a calendar or clock range or have the wrong length.
    for (const char *bad : {"20230229000000", "20241301000000", "20240100000000", "20240101240000", "2024010100000",
                            "202401010000000", "2024-1-1000000", "20240431000000", ""})
        EXPECT_FALSE(ParseTime14UTC(bad, t)) << bad;
}

TEST_F(TimeFormatTest, FourteenDigitTimesOfTheLocalZone)
{
    // 2024-01-01 00:00:00 UTC is 1704067200.
    const struct {
        const char *tz;
        const char *text;
    } cases[] = {{"UTC", "20240101000000"}, {"Asia/Shanghai", "20240101080000"},
                 {"America/New_York", "20231231190000"}, {"Asia/Kolkata", "20240101053000"}};
    // Each text is the wall clock of one and the same instant. New York is at -05:00 in winter, so
    // midnight UTC is 19:00 on 31 December there.
    for (const auto &c : cases) {
        zone(c.tz);
        int64_t t = 0;
        ASSERT_TRUE(ParseTime14Local(c.text, t)) << c.tz;
        EXPECT_EQ(t, 1704067200) << c.tz;
        EXPECT_EQ(FormatTime14Local(1704067200), c.text) << c.tz;
        // What is not a date is refused in every zone, not carried over
        // into the next month.
        EXPECT_FALSE(ParseTime14Local("20240231000000", t)) << c.tz;
    }
}

