// The control services' periodic timer: one run at a time on its own
// thread, nothing after Stop, and a Stop from its own function.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "utils/periodic_timer.h"

using svc::utils::Timer;

TEST(PeriodicTimer, RunsOneAtATimeUntilStopped)
{
    std::mutex mu;
    std::condition_variable cv;
    int runs = 0, inside = 0, most = 0;
    Timer t(std::chrono::milliseconds(1), [&] {
        std::unique_lock<std::mutex> g(mu);
        most = std::max(most, ++inside);
        ++runs;
        --inside;
        cv.notify_all();
    });
    t.Start();
    {
        std::unique_lock<std::mutex> g(mu);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return runs >= 5; }));
    }
    t.Stop();
    int after = 0;
    {
        std::lock_guard<std::mutex> g(mu);
        after = runs;
    }
    t.Stop();  // a second stop is harmless
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(runs, after);  // nothing runs once Stop returned
    EXPECT_EQ(most, 1);
}

TEST(PeriodicTimer, StopFromItsOwnFunctionEndsIt)
{
    std::mutex mu;
    std::condition_variable cv;
    int runs = 0;
    Timer *self = nullptr;
    {
        Timer t(std::chrono::milliseconds(1), [&] {
            self->Stop();  // must not wait for its own thread
            std::lock_guard<std::mutex> g(mu);
            ++runs;
            cv.notify_all();
        });
        self = &t;
        t.Start();
        std::unique_lock<std::mutex> g(mu);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return runs >= 1; }));
    }  // the destructor joins the ended thread
    EXPECT_EQ(runs, 1);
}
