// Master election through the Redis lock, against a real redis-server, with
// competitors in separate threads (separate pools) and in separate processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "database/redis_pool.h"
#include "tests/support/redis_server.h"
#include "utils/redis_lock.h"

using namespace svc;
using namespace svc::utils;
using namespace std::chrono_literals;
using qorv::test::RedisServer;

namespace {

// Short durations with the production proportions: expiry > give-up limit
// + pause, so a holder that cannot renew gives up before its key expires.
RedisLockTiming fast_timing()
{
    RedisLockTiming t;
    t.expiry = 3000ms;
    t.renew_pause = 200ms;
    t.give_up_after = 2000ms;
    return t;
}

class RedisLockTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new RedisServer("lock-pass");
        started = server->start() == 0;
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    // A server that did not start fails every test (a failure in the suite
    // set-up alone would only show as skipped tests).
    void SetUp() override
    {
        ASSERT_TRUE(started) << "redis-server did not start";
        ASSERT_TRUE(server->command({"FLUSHALL"}).ok);
    }

    static std::shared_ptr<database::RedisPool> new_pool(int read_timeout_ms = 5000)
    {
        database::RedisPoolOptions o;
        o.host = server->host();
        o.port = server->port();
        o.password = server->password();
        o.read_timeout_ms = read_timeout_ms;
        return database::RedisPool::New(o);
    }
    static long long pttl(const std::string &key)
    {
        auto r = server->command({"PTTL", key});
        return r.ok ? r.integer : -3;
    }

    static RedisServer *server;
    static bool started;
};
RedisServer *RedisLockTest::server = nullptr;
bool RedisLockTest::started = false;

// Waits for a flag set from another thread.
struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
    std::chrono::steady_clock::time_point when;
    void raise()
    {
        std::lock_guard<std::mutex> g(mu);
        if (!set) {
            set = true;
            when = std::chrono::steady_clock::now();
        }
        cv.notify_all();
    }
    bool wait(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, limit, [this] { return set; });
    }
};

// Polls `cond` (a counter another thread moves) for up to `limit`.
bool eventually(const std::function<bool()> &cond, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST_F(RedisLockTest, TakingSetsTheValueWithSixtySecondExpiry)
{
    auto lock = NewRedisDistributedLock(new_pool(), "PAAS:T:LOCK", "node-a:1");
    ASSERT_TRUE(lock->GetLock(false).ok());
    EXPECT_EQ(server->get("PAAS:T:LOCK"), "node-a:1");
    long long ttl = server->ttl("PAAS:T:LOCK");
    EXPECT_GE(ttl, 58);
    EXPECT_LE(ttl, 60);
    EXPECT_FALSE(lock->Refreshing());
    EXPECT_TRUE(lock->CheckLockSuccess().ok());
}

TEST_F(RedisLockTest, TakingAHeldKeyFails)
{
    struct Case {
        const char *name;
        std::string held_value;
    };
    // SET NX never overwrites, not even this wrapper's own value from an
    // earlier tenure.
    for (const Case &c : {Case{"other holder", "node-b:7"}, Case{"own earlier tenure", "node-a:1"}}) {
        ASSERT_TRUE(server->set("PAAS:T:LOCK", c.held_value));
        auto lock = NewRedisDistributedLock(new_pool(), "PAAS:T:LOCK", "node-a:1");
        Error err = lock->GetLock(true);
        ASSERT_TRUE(err.failed()) << c.name;
        EXPECT_TRUE(database::IsErrNil(err)) << c.name << ": " << err.text();
        EXPECT_FALSE(lock->Refreshing()) << c.name;
        EXPECT_EQ(server->get("PAAS:T:LOCK"), c.held_value) << c.name;
    }
}

TEST_F(RedisLockTest, TakingFailsWithTheRedisErrorWhenRedisIsUnreachable)
{
    database::RedisPoolOptions o;
    o.host = "127.0.0.1";
    o.port = qorv::test::free_tcp_port();
    auto lock = NewRedisDistributedLock(database::RedisPool::New(o), "PAAS:T:LOCK", "v");
    Error err = lock->GetLock(true);
    ASSERT_TRUE(err.failed());
    EXPECT_NE(err.text().find("dial tcp"), std::string::npos) << err.text();
    EXPECT_FALSE(lock->Refreshing());
}

TEST_F(RedisLockTest, CheckReportsWhoHoldsTheKey)
{
    auto lock = NewRedisDistributedLock(new_pool(), "PAAS:T:LOCK", "mine");
    ASSERT_TRUE(lock->GetLock(false).ok());
    EXPECT_TRUE(lock->CheckLockSuccess().ok());
    ASSERT_TRUE(server->set("PAAS:T:LOCK", "theirs"));
    Error err = lock->CheckLockSuccess();
    EXPECT_EQ(err.text(), kErrLockedByOther);
    server->command({"DEL", "PAAS:T:LOCK"});
    EXPECT_TRUE(database::IsErrNil(lock->CheckLockSuccess()));
}

TEST_F(RedisLockTest, ReleaseDeletesOnlyTheOwnValue)
{
    struct Case {
        const char *name;
        const char *in_key_at_release;  // nullptr: key gone
        bool key_remains;
    };
    for (const Case &c : {Case{"own value", "mine", false}, Case{"taken over", "theirs", true},
                          Case{"expired", nullptr, false}}) {
        server->command({"DEL", "PAAS:T:LOCK"});
        auto lock = NewRedisDistributedLock(new_pool(), "PAAS:T:LOCK", "mine");
        ASSERT_TRUE(lock->GetLock(false).ok()) << c.name;
        if (c.in_key_at_release == nullptr)
            server->command({"DEL", "PAAS:T:LOCK"});
        else
            server->set("PAAS:T:LOCK", c.in_key_at_release);
        EXPECT_TRUE(lock->ReleaseLock().ok()) << c.name;
        bool found = false;
        std::string v = server->get("PAAS:T:LOCK", &found);
        EXPECT_EQ(found, c.key_remains) << c.name;
        if (c.key_remains) {
            EXPECT_EQ(v, c.in_key_at_release) << c.name;
        }
    }
}

TEST_F(RedisLockTest, RefresherKeepsTheKeyBeyondItsExpiry)
{
    // The production durations (60 s expiry, a renewal every 5 s) on a
    // clock the test moves.
    auto clock = std::make_shared<ManualClock>();
    auto lock = NewRedisDistributedLock(new_pool(), "PAAS:T:LOCK", "mine");
    lock->SetClock(clock);
    Signal exited;
    lock->SetCallbackOnExitLock([&] { exited.raise(); });
    ASSERT_TRUE(lock->GetLock(true).ok());
    EXPECT_TRUE(lock->Refreshing());
    // Eighteen pauses, 1.5 expiries; before each the key's life in Redis is
    // cut to a third, as if that time had passed there too.
    for (uint64_t n = 1; n <= 18; ++n) {
        ASSERT_TRUE(server->command({"PEXPIRE", "PAAS:T:LOCK", "20000"}).ok);
        clock->Advance(5000ms);
        ASSERT_TRUE(eventually([&] { return lock->Renewals() >= n; })) << "renewal " << n;
        EXPECT_GT(pttl("PAAS:T:LOCK"), 50000) << "renewal " << n;  // a whole expiry again
    }
    EXPECT_EQ(server->get("PAAS:T:LOCK"), "mine");
    EXPECT_EQ(lock->FailedRenewals(), 0u);
    EXPECT_FALSE(exited.set);
    EXPECT_FALSE(lock->Lost());
}

TEST_F(RedisLockTest, AnotherValueInTheKeyEndsTheTenureAtOnceWithoutTouchingIt)
{
    auto lock = NewRedisDistributedLock(new_pool(), "PAAS:T:LOCK", "mine");
    lock->SetTimingForTest(fast_timing());
    Signal exited;
    lock->SetCallbackOnExitLock([&] { exited.raise(); });
    ASSERT_TRUE(lock->GetLock(true).ok());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(server->set("PAAS:T:LOCK", "theirs"));  // no expiry
    ASSERT_TRUE(exited.wait(1500ms));
    // Noticed at the next renewal, long before the time limit.
    EXPECT_LT(exited.when - t0, 1000ms);
    EXPECT_TRUE(lock->Lost());
    for (int i = 0; i < 50 && lock->Refreshing(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(lock->Refreshing());
    // The other holder's key was neither renewed nor deleted.
    EXPECT_EQ(server->get("PAAS:T:LOCK"), "theirs");
    EXPECT_EQ(server->ttl("PAAS:T:LOCK"), -1);
}

TEST_F(RedisLockTest, VanishedKeyIsNotRecreatedAndEndsTheTenure)
{
    auto lock = NewRedisDistributedLock(new_pool(), "PAAS:T:LOCK", "mine");
    lock->SetTimingForTest(fast_timing());
    Signal exited;
    lock->SetCallbackOnExitLock([&] { exited.raise(); });
    ASSERT_TRUE(lock->GetLock(true).ok());
    server->command({"DEL", "PAAS:T:LOCK"});
    ASSERT_TRUE(exited.wait(1500ms));
    bool found = true;
    server->get("PAAS:T:LOCK", &found);
    EXPECT_FALSE(found);
}

TEST_F(RedisLockTest, HolderThatCannotRenewGivesUpBeforeTheKeyExpires)
{
    RedisServer stalled("p");
    ASSERT_EQ(stalled.start(), 0);
    database::RedisPoolOptions o;
    o.host = stalled.host();
    o.port = stalled.port();
    o.password = stalled.password();
    o.read_timeout_ms = 10000;  // a renewal hangs much longer than the test
    // The production durations (60 s expiry, renewals every 5 s, give-up
    // 45 s after the last success) on a clock the test moves.
    auto clock = std::make_shared<ManualClock>();
    auto lock = NewRedisDistributedLock(database::RedisPool::New(o), "PAAS:T:LOCK", "mine");
    lock->SetClock(clock);
    Signal exited;
    std::atomic<int> calls{0};
    lock->SetCallbackOnExitLock([&] {
        calls++;
        exited.raise();
    });
    ASSERT_TRUE(lock->GetLock(true).ok());
    clock->Advance(5000ms);
    ASSERT_TRUE(eventually([&] { return lock->Renewals() >= 1; }));  // the last success
    stalled.suspend();
    clock->Advance(5000ms);  // the next renewal hangs on the stopped server
    clock->Advance(39999ms);
    EXPECT_FALSE(exited.wait(100ms)) << "gave up before the limit";
    clock->Advance(1ms);  // 45 s after the last success
    // The give-up does not wait for the hanging call.
    bool fired = exited.wait(3000ms);
    stalled.resume();
    auto r = stalled.command({"PTTL", "PAAS:T:LOCK"});
    ASSERT_TRUE(fired);
    // And it came while the key, renewed at that last success, was alive.
    ASSERT_TRUE(r.ok);
    EXPECT_GT(r.integer, 0);
    EXPECT_TRUE(lock->Lost());
    // The renewal that hung ends; the refresher stops without a second call.
    EXPECT_TRUE(eventually([&] { return !lock->Refreshing(); }, 20s));
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(RedisLockTest, ShortOutageBelowTheLimitKeepsTheTenure)
{
    RedisServer stalled;
    ASSERT_EQ(stalled.start(), 0);
    database::RedisPoolOptions o;
    o.host = stalled.host();
    o.port = stalled.port();
    o.read_timeout_ms = 300;  // renewals fail quickly during the outage
    // The production durations on a clock the test moves.
    auto clock = std::make_shared<ManualClock>();
    auto lock = NewRedisDistributedLock(database::RedisPool::New(o), "PAAS:T:LOCK", "mine");
    lock->SetClock(clock);
    Signal exited;
    lock->SetCallbackOnExitLock([&] { exited.raise(); });
    ASSERT_TRUE(lock->GetLock(true).ok());
    stalled.suspend();
    // Renewals fail for 35 s, below the 45 s limit.
    for (uint64_t n = 1; n <= 7; ++n) {
        clock->Advance(5000ms);
        ASSERT_TRUE(eventually([&] { return lock->FailedRenewals() >= n; })) << "renewal " << n;
    }
    stalled.resume();
    clock->Advance(5000ms);
    ASSERT_TRUE(eventually([&] { return lock->Renewals() >= 1; }));
    // The count starts again after that success: no give-up even well past
    // the limit counted from the start of the outage.
    for (uint64_t n = 2; n <= 9; ++n) {
        clock->Advance(5000ms);
        ASSERT_TRUE(eventually([&] { return lock->Renewals() >= n; })) << "renewal " << n;
    }
    EXPECT_FALSE(exited.set);
    EXPECT_FALSE(lock->Lost());
    EXPECT_EQ(stalled.get("PAAS:T:LOCK"), "mine");
}

TEST_F(RedisLockTest, ReleaseStopsTheRefresherPromptly)
{
    auto lock = NewRedisDistributedLock(new_pool(), "PAAS:T:LOCK", "mine");
    RedisLockTiming t = fast_timing();
    t.renew_pause = 5000ms;
    lock->SetTimingForTest(t);
    Signal exited;
    lock->SetCallbackOnExitLock([&] { exited.raise(); });
    ASSERT_TRUE(lock->GetLock(true).ok());
    std::this_thread::sleep_for(100ms);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(lock->ReleaseLock().ok());
    while (lock->Refreshing() && std::chrono::steady_clock::now() - t0 < 2s)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(lock->Refreshing());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    bool found = true;
    server->get("PAAS:T:LOCK", &found);
    EXPECT_FALSE(found);
    // A release is not a loss.
    EXPECT_FALSE(exited.wait(300ms));
    EXPECT_FALSE(lock->Lost());
    // A released wrapper does not take the lock again.
    EXPECT_TRUE(lock->GetLock(false).failed());
}

TEST_F(RedisLockTest, TwoCompetitorsAreNeverMasterAtOnce)
{
    std::atomic<int> masters{0};
    std::atomic<int> overlap{0};
    std::atomic<int> tenures[2] = {0, 0};
    std::atomic<bool> stop{false};
    auto competitor = [&](int who) {
        auto pool = new_pool();  // a separate pool: separate connections
        int run = 0;
        while (!stop.load()) {
            auto lock = NewRedisDistributedLock(pool, "PAAS:T:MASTER", "node-" + std::to_string(who) + ":" +
                                                                           std::to_string(run++));
            lock->SetTimingForTest(fast_timing());
            if (lock->GetLock(true).failed()) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            if (masters.fetch_add(1) != 0)
                overlap++;
            tenures[who]++;
            std::this_thread::sleep_for(30ms);  // the master's work
            masters.fetch_sub(1);
            if (lock->CheckLockSuccess().ok())
                lock->ReleaseLock();
            std::this_thread::sleep_for(10ms);  // let the other one in
        }
    };
    std::thread a(competitor, 0), b(competitor, 1);
    std::this_thread::sleep_for(3s);
    stop = true;
    a.join();
    b.join();
    EXPECT_EQ(overlap.load(), 0);
    // Released locks are taken over at once, by both sides in turn.
    EXPECT_GT(tenures[0].load(), 5);
    EXPECT_GT(tenures[1].load(), 5);
}

// A holder process that dies without releasing: the other process becomes
// master only once the key has expired, never before.
TEST_F(RedisLockTest, OtherProcessTakesOverAfterTheDeadHoldersKeyExpires)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready[0]);
        auto lock = NewRedisDistributedLock(new_pool(), "PAAS:T:MASTER", "child:" + std::to_string(getpid()));
        lock->SetTimingForTest(fast_timing());
        char ok = lock->GetLock(true).ok() ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1)
            _exit(2);
        for (;;)
            pause();  // hold and renew until killed
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, '1');

    auto pool = new_pool();
    // While the child renews, its lock outlives several expiries.
    auto until = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < until) {
        auto lock = NewRedisDistributedLock(pool, "PAAS:T:MASTER", "parent");
        EXPECT_TRUE(database::IsErrNil(lock->GetLock(false)));
        std::this_thread::sleep_for(250ms);
    }
    long long left_ms = pttl("PAAS:T:MASTER");
    ASSERT_GT(left_ms, 0);
    kill(child, SIGKILL);
    auto killed = std::chrono::steady_clock::now();
    waitpid(child, nullptr, 0);

    std::unique_ptr<RedisDistributedLockWrapper> mine;
    while (std::chrono::steady_clock::now() - killed < 6s) {
        auto lock = NewRedisDistributedLock(pool, "PAAS:T:MASTER", "parent");
        lock->SetTimingForTest(fast_timing());
        if (lock->GetLock(true).ok()) {
            mine = std::move(lock);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(mine);
    auto waited = std::chrono::steady_clock::now() - killed;
    EXPECT_GE(waited, std::chrono::milliseconds(left_ms) - 100ms);
    EXPECT_EQ(server->get("PAAS:T:MASTER"), "parent");
    EXPECT_TRUE(mine->ReleaseLock().ok());
}

}  // namespace
