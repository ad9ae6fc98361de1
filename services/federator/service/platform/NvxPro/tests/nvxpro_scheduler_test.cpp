// The driver's timer thread: periodic and one-shot timers, a cancel made
// from within the timer's own action, tasks of their own.  Waits on the
// actions' own signals.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "scheduler.h"

using federator::nvxpro::Scheduler;
using federator::nvxpro::ThreadScheduler;

namespace {

struct Signals {
    std::mutex mu;
    std::condition_variable cv;
    int ticks = 0;
    bool done = false, ran = false;
    bool wait(const std::function<bool()> &pred)
    {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::seconds(20), pred);
    }
};

TEST(NvxProScheduler, CancelFromWithinItsOwnActionHolds)
{
    Signals s;
    ThreadScheduler sched;
    Scheduler::TimerID id = 0;
    {
        std::lock_guard<std::mutex> g(s.mu);
        id = sched.Every(1, [&] {
            std::lock_guard<std::mutex> lg(s.mu);
            if (++s.ticks == 2) sched.Cancel(id);
            s.cv.notify_all();
        });
    }
    // The one-shot falls due after the periodic timer's third period would
    // have: by then a timer that re-armed itself would have ticked again.
    sched.After(4, [&] {
        std::lock_guard<std::mutex> lg(s.mu);
        s.done = true;
        s.cv.notify_all();
    });
    sched.Run([&] {
        std::lock_guard<std::mutex> lg(s.mu);
        s.ran = true;
        s.cv.notify_all();
    });
    ASSERT_TRUE(s.wait([&] { return s.done; }));
    std::lock_guard<std::mutex> g(s.mu);
    EXPECT_EQ(s.ticks, 2);
    EXPECT_TRUE(s.ran);
}

TEST(NvxProScheduler, SlowActionDoesNotHoldUpOtherTimers)
{
    Signals s;
    ThreadScheduler sched;
    bool release = false;
    sched.After(1, [&] {
        std::unique_lock<std::mutex> g(s.mu);
        s.cv.wait(g, [&] { return release; });  // held until the other timer ran
    });
    sched.After(1, [&] {
        std::lock_guard<std::mutex> lg(s.mu);
        s.done = true;
        release = true;
        s.cv.notify_all();
    });
    EXPECT_TRUE(s.wait([&] { return s.done; }));
}

}  // namespace
