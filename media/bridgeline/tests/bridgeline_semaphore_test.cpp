// bridgeline's counting semaphore: Post(n) lets exactly n waiters through
// (none for n of 0 or less); the waiter beyond them passes only with the
// next post.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bridgeline_semaphore.h"

namespace {

TEST(BridgelineSemaphore, PostLetsThatManyWaitersThrough)
{
    struct Case {
        int initial;
        int post;
        int through;  // waiters let through before the next post
    } cases[] = {{0, 3, 3}, {0, 1, 1}, {0, 0, 0}, {0, -1, 0}, {2, 1, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.initial) + " + Post(" + std::to_string(c.post) + ")");
        Brakmont::Semaphore sem(c.initial);
        std::mutex mu;
        std::condition_variable cv;
        int passed = 0;
        std::vector<std::thread> waiters;
        for (int i = 0; i < c.through + 1; ++i)
            waiters.emplace_back([&] {
                sem.Wait();
                std::lock_guard<std::mutex> lock(mu);
                ++passed;
                cv.notify_all();
            });
        sem.Post(c.post);
        {
            std::unique_lock<std::mutex> lock(mu);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return passed >= c.through; }));
            EXPECT_EQ(passed, c.through) << "one waiter more than the units posted";
        }
        sem.Post(1);  // the last waiter's unit
        for (std::thread &t : waiters) t.join();
        EXPECT_EQ(passed, c.through + 1);
    }
}

}  // namespace
