// Timers on the shared timer thread: runs, refusals, and that a stopped or
// destroyed timer never runs again (the sanitizer build checks that no
// firing touches a freed timer).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kirnet/timer/Timer.h"
#include "tests/support/socket_wait.h"

using namespace Brakmont::Kirnet;
using qorv::test::wait_for;

namespace {

// Runs CTimer on its real timer thread with short intervals and watches it through atomic counters
// that the timer functions raise and the test body polls with wait_for. Waiting for a count rather
// than sleeping lets a slow machine pass. To show that a timer did not run, a test starts another
// one and waits for several of its runs, which proves the shared thread had the chance. A
// condition variable replaces the polling where a run has to be held open.
TEST(KirnetTimerTest, RunsAgainAndAgainUntilStopped)
{
    CTimer t;
    std::atomic<int> runs{0};
    EXPECT_FALSE(t.isStarted());
    ASSERT_EQ(t.start([&] { ++runs; }, 5), 0);
    EXPECT_TRUE(t.isStarted());
    ASSERT_TRUE(wait_for([&] { return runs.load() >= 3; }, 10000));
    EXPECT_EQ(t.stop(), 0);
    EXPECT_FALSE(t.isStarted());
    // Read only after stop() has returned, so a last run that slipped in before the stop is part
    // of the count.
    int after = runs.load();
    // Another timer's runs show the timer thread went on without it.
    CTimer other;
    std::atomic<int> otherRuns{0};
    ASSERT_EQ(other.start([&] { ++otherRuns; }, 1), 0);
    // Five runs at interval 1 cover about one interval of 5, enough for a timer still scheduled to
    // show itself.
    ASSERT_TRUE(wait_for([&] { return otherRuns.load() >= 5; }, 10000));
    EXPECT_EQ(runs.load(), after);
}

TEST(KirnetTimerTest, RefusalsLeaveTheTimerAsItWas)
{
    struct Case {
        const char *what;
        bool emptyFunction;
        unsigned int interval;
        int result;
    } cases[] = {
        {"empty function", true, 100, -2},
        {"interval 0 would spin the timer thread", false, 0, -3},
    };
    for (const Case &c : cases) {
        CTimer t;
        // A default-made function is empty and stays so for the first row. That row's interval of
        // 100 is valid, so -2 can only come from the function.
        CTimer::TimerProc fn;
        if (!c.emptyFunction) fn = [] {};
        EXPECT_EQ(t.start(fn, c.interval), c.result) << c.what;
        EXPECT_FALSE(t.isStarted()) << c.what;
        // Stopping a timer that never started still answers 0.
        EXPECT_EQ(t.stop(), 0) << c.what;
    }
    // A second start keeps the first function.
    CTimer t;
    std::atomic<int> first{0}, second{0};
    ASSERT_EQ(t.start([&] { ++first; }, 2), 0);
    // Both arguments are valid here, so -1 comes from the timer already being started.
    EXPECT_EQ(t.start([&] { ++second; }, 2), -1);
    ASSERT_TRUE(wait_for([&] { return first.load() >= 2; }, 10000));
    EXPECT_EQ(second.load(), 0);
}

TEST(KirnetTimerTest, StopWaitsForARunUnderWay)
{
    std::mutex m;
    std::condition_variable cv;
    bool inRun = false, letGo = false;
    std::atomic<int> runs{0};
    auto t = std::make_unique<CTimer>();
    ASSERT_EQ(t->start(
                  [&] {
                      std::unique_lock<std::mutex> g(m);
                      inRun = true;
                      cv.notify_all();
                      // Waiting gives up m while the run stays open, so the test body can take the
                      // lock to see inRun and later to set letGo.
                      cv.wait(g, [&] { return letGo; });
                      ++runs;
                  },
                  1),
              0);
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return inRun; }));
    }
    std::atomic<bool> destroyed{false};
    // The reset needs its own thread: it blocks until letGo is set, and the test body is what sets
    // it.
    std::thread killer([&] {
        t.reset();  // waits for the run
        destroyed = true;
    });
    // The destructor cannot return while the run is held.
    EXPECT_FALSE(wait_for([&] { return destroyed.load(); }, 50));
    {
        std::lock_guard<std::mutex> g(m);
        letGo = true;
    }
    cv.notify_all();
    killer.join();
    EXPECT_TRUE(destroyed.load());
    // Exactly one: the held run got to its end, and no further run followed although the interval
    // had passed many times.
    EXPECT_EQ(runs.load(), 1);
}

TEST(KirnetTimerTest, DestroyedTimersNeverRun)
{
    // Timers due right now are destroyed while the timer thread is picking
    // them: none may run after its destructor returned.
    std::atomic<int> lateRuns{0};
    for (int i = 0; i < 300; ++i) {
        // The function holds its own share of the flag, so the flag can be read even after the
        // timer is gone. It turns false only after reset() returned, so a run that sees false
        // began too late or was not waited for.
        auto alive = std::make_shared<std::atomic<bool>>(true);
        auto t = std::make_unique<CTimer>();
        ASSERT_EQ(t->start(
                      [alive, &lateRuns] {
                          if (!alive->load()) ++lateRuns;
                      },
                      1),
                  0);
        // Varies the moment of destruction: of 300 rounds, 100 destroy the timer at once and 200
        // yield first.
        if (i % 3) std::this_thread::yield();
        t.reset();
        alive->store(false);
    }
    CTimer probe;
    std::atomic<int> probeRuns{0};
    ASSERT_EQ(probe.start([&] { ++probeRuns; }, 1), 0);
    ASSERT_TRUE(wait_for([&] { return probeRuns.load() >= 5; }, 10000));
    EXPECT_EQ(lateRuns.load(), 0);
}

TEST(KirnetTimerTest, AFunctionMayStopOrDestroyItsOwnTimer)
{
    std::atomic<int> stopRuns{0};
    CTimer selfStop;
    ASSERT_EQ(selfStop.start(
                  [&] {
                      ++stopRuns;
                      // Called on the timer thread inside the timer's own run, so waiting here for
                      // that run to end would never finish.
                      selfStop.stop();
                  },
                  1),
              0);
    CTimer *selfDelete = new CTimer;
    std::atomic<int> deleteRuns{0};
    ASSERT_EQ(selfDelete->start(
                  [&] {
                      ++deleteRuns;
                      // The last statement, so the function touches none of its captures once its
                      // timer is gone.
                      delete selfDelete;
                  },
                  1),
              0);
    CTimer probe;
    std::atomic<int> probeRuns{0};
    ASSERT_EQ(probe.start([&] { ++probeRuns; }, 1), 0);
    ASSERT_TRUE(wait_for([&] { return probeRuns.load() >= 10 && deleteRuns.load() == 1; }, 10000));
    EXPECT_EQ(stopRuns.load(), 1);
    EXPECT_FALSE(selfStop.isStarted());
    EXPECT_EQ(deleteRuns.load(), 1);
}

TEST(KirnetTimerTest, AThrowingFunctionIsCaughtAndTheTimerGoesOn)
{
    // The manager is shared by the process and may have counted failures before, so only the
    // difference means anything.
    unsigned long failedBefore = CTimerManager::instance()->failedRuns();
    std::atomic<int> runs{0};
    CTimer t;
    ASSERT_EQ(t.start(
                  [&] {
                      ++runs;
                      throw std::runtime_error("register failed");
                  },
                  1),
              0);
    ASSERT_TRUE(wait_for([&] { return runs.load() >= 3; }, 10000));
    // runs goes up before the throw, so the third run may be seen before its failure is counted.
    // Stopping first lets that run finish before the count is read.
    t.stop();
    EXPECT_GE(CTimerManager::instance()->failedRuns(), failedBefore + 3);
}

}  // namespace
