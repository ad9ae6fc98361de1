// The device work queue: one device's jobs in order and one at a time,
// other devices' jobs beside a job that hangs, and the bounds.  The jobs
// wait on the test's gates, never on a clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/device_work_queue.h"

using namespace extgate;

namespace {

// A gate jobs wait at until the test opens it, and a record of what ran.
struct Board {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::string> ran;
    int inside = 0, most_inside = 0;  // jobs of device "a" under way at once

    void wait_open()
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [this] { return open; });
    }
    void mark(const std::string &what)
    {
        std::lock_guard<std::mutex> l(m);
        ran.push_back(what);
        cv.notify_all();
    }
    // False when `what` has not run within the bound (a failure bound only:
    // the wait ends on the event).
    bool wait_for(const std::string &what)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(60), [&] {
            for (const auto &r : ran)
                if (r == what) return true;
            return false;
        });
    }
    void release()
    {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> l(m);
        return ran;
    }
};

}  // namespace

TEST(ExtgateDeviceWork, OtherDevicesRunBesideAHangingJobAndOneDeviceKeepsItsOrder)
{
    DeviceWorkLimits limits;
    limits.workers = 4;
    DeviceWorkQueue q(limits);
    Board b;
    auto counted = [&b](const std::string &name, bool hang) {
        return [&b, name, hang] {
            {
                std::lock_guard<std::mutex> l(b.m);
                b.most_inside = std::max(b.most_inside, ++b.inside);
            }
            b.mark(name + ".start");
            if (hang) b.wait_open();
            {
                std::lock_guard<std::mutex> l(b.m);
                --b.inside;
            }
            b.mark(name);
        };
    };
    ASSERT_TRUE(q.submit("a", counted("a1", true)));
    ASSERT_TRUE(b.wait_for("a1.start"));
    ASSERT_TRUE(q.submit("a", counted("a2", false)));
    ASSERT_TRUE(q.submit("a", counted("a3", false)));
    ASSERT_TRUE(q.submit("b", [&b] { b.mark("b1"); }));
    ASSERT_TRUE(q.submit("c", [&b] { b.mark("c1"); }));
    // b and c are not held by a's hanging job, and a's later jobs wait.
    EXPECT_TRUE(b.wait_for("b1"));
    EXPECT_TRUE(b.wait_for("c1"));
    for (const std::string &r : b.snapshot()) EXPECT_NE(r, "a2.start");
    EXPECT_EQ(q.waiting(), 2u);

    b.release();
    ASSERT_TRUE(b.wait_for("a3"));
    std::vector<std::string> a;
    for (const std::string &r : b.snapshot())
        if (r[0] == 'a' && r.find('.') == std::string::npos) a.push_back(r);
    EXPECT_EQ(a, (std::vector<std::string>{"a1", "a2", "a3"}));
    EXPECT_EQ(b.most_inside, 1);
}

TEST(ExtgateDeviceWork, FullQueuesRefuseAndStopEndsTheWork)
{
    DeviceWorkLimits limits;
    limits.workers = 1;
    limits.per_device = 2;
    limits.total = 3;
    DeviceWorkQueue q(limits);
    Board b;
    ASSERT_TRUE(q.submit("a", [&b] {
        b.mark("a0");
        b.wait_open();
    }));
    ASSERT_TRUE(b.wait_for("a0"));  // running: it waits no more
    EXPECT_TRUE(q.submit("a", [&b] { b.mark("a1"); }));
    EXPECT_TRUE(q.submit("a", [&b] { b.mark("a2"); }));
    EXPECT_FALSE(q.submit("a", [&b] { b.mark("a3"); }));  // the device's queue is full
    EXPECT_TRUE(q.submit("b", [&b] { b.mark("b1"); }));
    EXPECT_FALSE(q.submit("c", [&b] { b.mark("c1"); }));  // the pool's queue is full
    EXPECT_FALSE(q.submit("d", nullptr));
    EXPECT_EQ(q.waiting(), 3u);

    b.release();
    ASSERT_TRUE(b.wait_for("b1"));
    ASSERT_TRUE(b.wait_for("a2"));
    EXPECT_EQ(q.waiting(), 0u);
    // Room again once the jobs ran.
    EXPECT_TRUE(q.submit("c", [&b] { b.mark("c2"); }));
    EXPECT_TRUE(b.wait_for("c2"));

    // stop() waits for the job under way; jobs after it are refused.
    {
        std::lock_guard<std::mutex> l(b.m);
        b.open = false;
    }
    ASSERT_TRUE(q.submit("a", [&b] {
        b.mark("a4");
        b.wait_open();
    }));
    ASSERT_TRUE(b.wait_for("a4"));
    ASSERT_TRUE(q.submit("a", [&b] { b.mark("a5"); }));
    std::thread opener([&b] { b.release(); });
    q.stop();
    opener.join();
    EXPECT_FALSE(q.submit("a", [&b] { b.mark("a6"); }));
    for (const std::string &r : b.snapshot()) {
        EXPECT_NE(r, "a3");
        EXPECT_NE(r, "c1");
        EXPECT_NE(r, "a6");
    }
}

TEST(ExtgateDeviceWork, WithoutWorkersAJobRunsAtOnceOnTheCaller)
{
    DeviceWorkLimits limits;
    limits.workers = 0;
    DeviceWorkQueue q(limits);
    std::vector<int> ran;
    EXPECT_TRUE(q.submit("a", [&ran] { ran.push_back(1); }));
    EXPECT_TRUE(q.submit("a", [&ran] { ran.push_back(2); }));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    q.stop();
    EXPECT_FALSE(q.submit("a", [&ran] { ran.push_back(3); }));
}
