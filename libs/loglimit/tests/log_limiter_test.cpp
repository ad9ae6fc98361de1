#include "loglimit/log_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<int64_t> g_now{0};
int64_t TestClock() { return g_now.load(); }

// What the callers do with the verdict: the lines they would write.
struct Written {
    int lines = 0;
    int64_t reported = 0;
    void take(int64_t verdict)
    {
        if (verdict < 0) return;
        ++lines;
        reported += verdict;
    }
};

}  // namespace

TEST(LogLimiter, FirstWrittenThenOnePerIntervalWithTheCountLeftOut)
{
    struct Step {
        int64_t now_ms;
        int64_t expect;
    };
    const Step steps[] = {
        {5000, 0},    // the first occurrence is written
        {5000, -1},   // same moment: left out
        {9000, -1},
        {14999, -1},  // one millisecond short of the interval
        {15000, 3},   // interval over: written with the three left out
        {15001, -1},
        {40000, 1},   // a long quiet time: the next one carries the one left out
        {50000, 0},   // nothing left out in between
        {50001, -1},
        {49000, 1},   // the clock was set back: written rather than silenced
        {49001, -1},
    };
    g_now = 0;
    qorv::LogLimiter limit(10000, &TestClock);
    for (const Step &s : steps) {
        g_now = s.now_ms;
        EXPECT_EQ(limit.Admit(), s.expect) << "at " << s.now_ms;
    }
    EXPECT_EQ(limit.LeftOut(), 1u);
}

TEST(LogLimiter, CountedOccurrencesShowInTheNextLineAndTheRestCanBeTakenAtTheEnd)
{
    g_now = 1000;
    qorv::LogLimiter limit(10000, &TestClock);
    EXPECT_EQ(limit.Admit(), 0);
    limit.Count(5);  // dropped along with the one written, never written alone
    EXPECT_EQ(limit.Admit(), -1);
    g_now = 11000;
    EXPECT_EQ(limit.Admit(), 6);
    EXPECT_EQ(limit.Admit(), -1);
    limit.Count();
    // The end of the connection: the last line reports what is left.
    EXPECT_EQ(limit.TakeLeftOut(), 2u);
    EXPECT_EQ(limit.TakeLeftOut(), 0u);
    // Taking the rest does not reopen the limit; Reset does.
    EXPECT_EQ(limit.Admit(), -1);
    limit.Reset();
    EXPECT_EQ(limit.LeftOut(), 0u);
    EXPECT_EQ(limit.Admit(), 0);
}

TEST(LogLimiter, NoIntervalWritesEveryOccurrenceAndTheSuffixNamesTheCount)
{
    qorv::LogLimiter every(0, &TestClock);
    g_now = 7;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(every.Admit(), 0);
    EXPECT_EQ(qorv::LeftOutSuffix(0), "");
    EXPECT_EQ(qorv::LeftOutSuffix(-1), "");
    EXPECT_EQ(qorv::LeftOutSuffix(12), " (12 like it not logged)");
    char buf[64];
    snprintf(buf, sizeof buf, "x" QORV_LOG_LEFT_OUT_FMT, 12LL);
    EXPECT_STREQ(buf, ("x" + qorv::LeftOutSuffix(12)).c_str());
}

TEST(LogLimiter, WithoutAClockItUsesTheSteadyClock)
{
    qorv::LogLimiter limit;  // ten seconds on the steady clock
    EXPECT_EQ(limit.IntervalMs(), qorv::LogLimiter::kDefaultIntervalMs);
    int64_t before = qorv::LogLimiter::SteadyMs();
    EXPECT_GE(limit.Now(), before);
    EXPECT_EQ(limit.Admit(), 0);
    // Ten seconds later by the limiter's own reading of the same clock.
    EXPECT_EQ(limit.Admit(limit.Now() + 10000), 0);
}

// Threads that hit one statement at the same moments: one line per moment,
// and the counts of those lines add up to every occurrence left out.
TEST(LogLimiter, ThreadsShareTheLimitAndNoOccurrenceIsLost)
{
    constexpr int kThreads = 8, kPerThread = 20000, kMoments = 4;
    g_now = 100;
    qorv::LogLimiter limit(1000, &TestClock);
    std::atomic<int> lines{0};
    std::atomic<int64_t> reported{0};
    for (int m = 0; m < kMoments; ++m) {
        g_now = 100 + m * 1000;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                Written w;
                for (int i = 0; i < kPerThread; ++i) w.take(limit.Admit());
                lines += w.lines;
                reported += w.reported;
            });
        for (auto &t : threads) t.join();
        EXPECT_EQ(lines.load(), m + 1) << "moment " << m;
    }
    const int64_t total = (int64_t)kThreads * kPerThread * kMoments;
    EXPECT_EQ(reported.load() + (int64_t)limit.LeftOut() + lines.load(), total);
    EXPECT_EQ((int64_t)limit.LeftOut(), (int64_t)kThreads * kPerThread - 1);
}
