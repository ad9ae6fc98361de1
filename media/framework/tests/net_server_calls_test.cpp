// Work handed to a server's loop thread: the caller gets what the loop
// wrote, a call the loop did not reach in time still runs later, and a
// cancel answers the callers that wait and refuses the later ones.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "net/server_calls.h"

namespace {

TEST(ServerCalls, TheCallerSeesWhatTheLoopThreadWrote)
{
    ServerCalls calls;
    std::promise<void> queued;
    auto value = std::make_shared<int>(0);
    std::thread loop([&] {
        queued.get_future().wait();
        calls.run_pending();
    });
    const auto r = calls.call([value] { *value = 42; }, [&] { queued.set_value(); }, 60000);
    loop.join();
    EXPECT_EQ(r, ServerCalls::Outcome::done);
    EXPECT_EQ(*value, 42);
}

TEST(ServerCalls, ACallNotRunInTimeStaysQueuedAndRunsLater)
{
    ServerCalls calls;
    auto runs = std::make_shared<int>(0);
    int wakes = 0;
    EXPECT_EQ(calls.call([runs] { ++*runs; }, [&] { ++wakes; }, 0), ServerCalls::Outcome::timed_out);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(*runs, 0);
    calls.run_pending();
    EXPECT_EQ(*runs, 1);
    calls.run_pending();
    EXPECT_EQ(*runs, 1) << "each call runs once";
}

TEST(ServerCalls, CancelAnswersTheWaitingCallerAndRefusesLaterCalls)
{
    ServerCalls calls;
    std::promise<void> queued;
    auto runs = std::make_shared<int>(0);
    auto waiting = std::async(std::launch::async, [&] {
        return calls.call([runs] { ++*runs; }, [&] { queued.set_value(); }, 60000);
    });
    queued.get_future().wait();
    calls.cancel();
    EXPECT_EQ(waiting.get(), ServerCalls::Outcome::refused);
    EXPECT_TRUE(calls.cancelled());
    int wakes = 0;
    EXPECT_EQ(calls.call([runs] { ++*runs; }, [&] { ++wakes; }, 60000), ServerCalls::Outcome::refused);
    EXPECT_EQ(wakes, 0);
    calls.run_pending();
    EXPECT_EQ(*runs, 0) << "cancelled calls never run";
}

}  // namespace
