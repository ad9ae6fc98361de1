// The GB28181 layer's task pool: a fixed number of threads whatever the
// number of tasks, a bounded queue that refuses peer-caused work when full
// while work that must happen still queues, and everything queued run
// before the pool goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "gateway/tasks.h"

namespace {

// Holds every task that enters until released.
class Gate {
public:
    void enter()
    {
        std::unique_lock lk(m);
        ++inside;
        cv.notify_all();
        cv.wait(lk, [this] { return open; });
    }
    bool waitInside(int n)
    {
        std::unique_lock lk(m);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return inside >= n; });
    }
    void release()
    {
        std::lock_guard lk(m);
        open = true;
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool open = false;
};

TEST(TaskGroupTest, BackgroundWorkersRunAtTheLowestPriorityOthersAsTheirOwner)
{
    const int own = getpriority(PRIO_PROCESS, (id_t)gettid());
    struct Case {
        bool background;
        int nice;
    } cases[] = {{true, 19}, {false, own}};
    for (const Case &c : cases) {
        gb28181::TaskGroup g;
        g.Configure(2, 8);
        g.RunInBackground(c.background);
        std::atomic<int> nice{-100};
        std::atomic<bool> done{false};
        ASSERT_TRUE(g.TryRun([&] {
            nice = getpriority(PRIO_PROCESS, (id_t)gettid());
            done = true;
        }));
        g.JoinAll();
        ASSERT_TRUE(done.load());
        EXPECT_EQ(c.nice, nice.load()) << c.background;
    }
    // The caller's own priority is left alone.
    EXPECT_EQ(own, getpriority(PRIO_PROCESS, (id_t)gettid()));
}

TEST(TaskGroupTest, PriorityIsFixedWithTheFirstTask)
{
    gb28181::TaskGroup g;
    g.Configure(1, 8);
    std::atomic<int> nice{-100};
    ASSERT_TRUE(g.TryRun([] {}));
    g.RunInBackground(true);  // too late: the worker runs already
    ASSERT_TRUE(g.TryRun([&] { nice = getpriority(PRIO_PROCESS, (id_t)gettid()); }));
    g.JoinAll();
    EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)gettid()), nice.load());
}

TEST(TaskGroupTest, WorkersCarryThePoolsNameOrTheirOwners)
{
    char own[16] = {};
    ASSERT_EQ(0, pthread_getname_np(pthread_self(), own, sizeof own));
    // The name of the worker that runs a task.
    auto worker_name = [](gb28181::TaskGroup &g, std::string &seen) {
        return g.TryRun([&seen] {
            char b[16] = {};
            pthread_getname_np(pthread_self(), b, sizeof b);
            seen = b;
        });
    };
    struct Case {
        const char *name;  // null: none given
        std::string seen;
    } cases[] = {{"gb-setup", "gb-setup"}, {"a-name-longer-than-fifteen", "a-name-longer-t"}, {nullptr, own}};
    for (const Case &c : cases) {
        gb28181::TaskGroup g;
        g.Configure(1, 8);
        if (c.name) g.Name(c.name);
        std::string seen;
        ASSERT_TRUE(worker_name(g, seen));
        g.JoinAll();
        EXPECT_EQ(c.seen, seen);
    }
    // Named after the first task: the running workers keep their name.
    gb28181::TaskGroup g;
    g.Configure(1, 8);
    ASSERT_TRUE(g.TryRun([] {}));
    g.Name("late");
    std::string seen;
    ASSERT_TRUE(worker_name(g, seen));
    g.JoinAll();
    EXPECT_EQ(std::string(own), seen);
}

TEST(TaskGroupTest, FixedWorkersBoundedQueueAndDrainOnJoin)
{
    gb28181::TaskGroup g;
    g.Configure(2, 3);
    Gate gate;
    std::mutex tm;
    std::set<std::thread::id> threads;
    std::atomic<int> ran{0};
    auto task = [&] {
        {
            std::lock_guard lk(tm);
            threads.insert(std::this_thread::get_id());
        }
        gate.enter();
        ++ran;
    };
    ASSERT_TRUE(g.TryRun(task));
    ASSERT_TRUE(g.TryRun(task));
    ASSERT_TRUE(gate.waitInside(2));  // both workers busy
    // Three wait in the queue; the fourth a peer causes is refused.
    EXPECT_TRUE(g.TryRun(task));
    EXPECT_TRUE(g.TryRun(task));
    EXPECT_FALSE(g.Full());
    EXPECT_TRUE(g.TryRun(task));
    EXPECT_TRUE(g.Full());
    EXPECT_FALSE(g.TryRun(task));
    EXPECT_FALSE(g.RunBounded(100, task));
    // Work that must happen still queues past the bound.
    EXPECT_TRUE(g.Run(task));
    EXPECT_EQ(g.Running(), 6u);
    gate.release();
    g.JoinAll();
    EXPECT_EQ(ran.load(), 6);
    EXPECT_LE(threads.size(), 2u);
    // Closed: nothing more is taken.
    EXPECT_FALSE(g.Run(task));
    EXPECT_FALSE(g.TryRun(task));
    EXPECT_TRUE(g.Full());
}

TEST(TaskGroupTest, RunBoundedCountsRunningAndWaiting)
{
    gb28181::TaskGroup g;
    g.Configure(1, 100);
    Gate gate;
    auto task = [&] { gate.enter(); };
    ASSERT_TRUE(g.RunBounded(2, task));
    ASSERT_TRUE(gate.waitInside(1));
    EXPECT_TRUE(g.RunBounded(2, task));   // one running, one waiting
    EXPECT_FALSE(g.RunBounded(2, task));  // the limit counts both
    gate.release();
}

TEST(TaskGroupTest, ManyTasksFewThreads)
{
    gb28181::TaskGroup g;
    g.Configure(4, 20000);
    std::mutex tm;
    std::set<std::thread::id> threads;
    std::atomic<int> ran{0};
    for (int i = 0; i < 10000; ++i)
        ASSERT_TRUE(g.TryRun([&] {
            {
                std::lock_guard lk(tm);
                threads.insert(std::this_thread::get_id());
            }
            ++ran;
        }));
    g.JoinAll();
    EXPECT_EQ(ran.load(), 10000);
    EXPECT_LE(threads.size(), 4u);
}

TEST(TaskGroupTest, ConfigureAfterStartKeepsThePool)
{
    gb28181::TaskGroup g;
    g.Configure(0, 0);  // defaults kept
    EXPECT_EQ(g.Workers(), gb28181::TaskGroup::kDefaultWorkers);
    EXPECT_EQ(g.Capacity(), gb28181::TaskGroup::kDefaultCapacity);
    ASSERT_TRUE(g.Run([] {}));
    g.Configure(1, 1);
    EXPECT_EQ(g.Workers(), gb28181::TaskGroup::kDefaultWorkers);
}

}  // namespace

namespace {

// The end of work already begun goes ahead of work not yet begun: with the
// one worker held, tasks queued by Run wait behind one queued by RunNext.
TEST(TaskGroupTest, RunNextGoesAheadOfTheWaitingTasks)
{
    gb28181::TaskGroup g;
    g.Configure(1, 16);
    Gate gate;
    ASSERT_TRUE(g.Run([&] { gate.enter(); }));
    ASSERT_TRUE(gate.waitInside(1));
    std::mutex m;
    std::vector<int> order;
    auto note = [&](int n) {
        return [&, n] {
            std::lock_guard lk(m);
            order.push_back(n);
        };
    };
    ASSERT_TRUE(g.Run(note(1)));
    ASSERT_TRUE(g.Run(note(2)));
    ASSERT_TRUE(g.RunNext(note(3)));
    ASSERT_TRUE(g.RunNext(note(4)));
    EXPECT_EQ(g.Running(), 5u);
    gate.release();
    g.JoinAll();
    EXPECT_EQ(order, (std::vector<int>{4, 3, 1, 2}));
    EXPECT_FALSE(g.RunNext([] {}));  // refused once joined, as Run
}

}  // namespace
