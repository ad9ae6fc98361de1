// The bound on lines outsiders can cause: a burst per interval, the rest
// counted and handed to the next line let through.
#include <gtest/gtest.h>

#include "log/line_limiter.h"

TEST(SvcLineLimiter, BurstPerIntervalAndTheHeldCountGoesWithTheNextLine)
{
    svc::log::LineLimiter l(2, 10);
    uint64_t held = 99;
    // Seconds 20..29 are one interval, 30 begins the next; so do negative ones.
    EXPECT_TRUE(l.Allow(&held, 20));
    EXPECT_EQ(held, 0u);
    EXPECT_TRUE(l.Allow(&held, 25));
    for (int64_t s : {25, 27, 29}) EXPECT_FALSE(l.Allow(&held, s)) << s;
    EXPECT_TRUE(l.Allow(&held, 30));
    EXPECT_EQ(held, 3u);
    EXPECT_TRUE(l.Allow(&held, 39));
    EXPECT_EQ(held, 0u);
    EXPECT_FALSE(l.Allow(&held, 39));
    EXPECT_TRUE(l.Allow(&held, -1));  // another interval (-10..-1)
    EXPECT_EQ(held, 1u);
    EXPECT_TRUE(l.Allow(&held, -10));
    EXPECT_FALSE(l.Allow(&held, -5));
}
