// Master election among the instances of a control service through one
// Redis key.
//
// The master holds the plain string key `lockKey` with a value only it knows
// (`lockValue`, different per instance and per run) and an expiry of 60 s.
// Taking is SET key value NX EX 60 followed by a GET that must return the
// own value.  With refreshing on, a background task renews the expiry every
// 5 s with one atomic compare-and-expire script, so a key that meanwhile
// holds another value, or none, is never renewed.  The holder gives up
// mastership (callbackOnExitLock) as soon as a renewal shows the key is no
// longer its own, and when renewals have failed for more than 45 s since
// the last successful one was sent, which is before the key, renewed at
// that moment, can expire; the give-up does not wait for a hanging Redis
// call.  Releasing deletes the key with a compare-and-delete script, so a
// holder never deletes another instance's lock.
//
// A wrapper serves one tenure (take, work as master, release or lose); a
// user that wants to become master again makes a new wrapper.
//
//     auto lock = NewRedisDistributedLock(pool, "PAAS:X:INNER:LOCK", lan_addr + ":" + run_id);
//     lock->SetCallbackOnExitLock([&] { stop_master_work(); });
//     while (lock->GetLock(true).failed()) sleep(2);
//     ... master work ...
//     if (lock->CheckLockSuccess().ok()) lock->ReleaseLock();
//
// Threads: GetLock, CheckLockSuccess and ReleaseLock may be called from any
// thread; the refresher and its give-up watch are the wrapper's own
// threads, and the callback runs on one of them, so the master work must
// accept a stop request from another thread.  Each operation borrows its
// own pooled connection.  Destroying the wrapper stops its threads (it
// waits for a Redis call in progress to end).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "database/redis_pool.h"
#include "utils/clock.h"
#include "utils/error.h"

namespace svc::utils {

// The error of a key that holds another value.
inline constexpr const char *kErrLockedByOther = "locked by other";

// The three durations of a tenure.  The defaults are the production values;
// tests shrink them.
struct RedisLockTiming {
    std::chrono::milliseconds expiry{60000};        // set on taking and on each renewal
    std::chrono::milliseconds renew_pause{5000};    // before each renewal
    std::chrono::milliseconds give_up_after{45000};  // failing renewals since the last success
};

class RedisDistributedLockWrapper {
public:
    RedisDistributedLockWrapper(std::shared_ptr<database::RedisPool> pool, std::string key, std::string value);
    ~RedisDistributedLockWrapper();
    RedisDistributedLockWrapper(const RedisDistributedLockWrapper &) = delete;
    RedisDistributedLockWrapper &operator=(const RedisDistributedLockWrapper &) = delete;

    // Called once, on the refresher's thread, when the wrapper gives up.
    void SetCallbackOnExitLock(std::function<void()> callback);

    // One attempt to take the lock; with startRefreshing the renewal task
    // starts on success.  A key that is already set (even to this wrapper's
    // own value from an earlier tenure) fails with the nil-reply error
    // (database::kErrNil); other Redis errors are returned unchanged.
    Error GetLock(bool startRefreshing);
    // Success while the key holds this wrapper's value; "locked by other",
    // the nil-reply error when the key is gone, or a Redis error.
    Error CheckLockSuccess();
    // Stops the renewal and deletes the key only while it holds this
    // wrapper's value.  A key already gone or taken is no error.
    Error ReleaseLock();

    const std::string &lockKey() const { return m_key; }
    const std::string &lockValue() const { return m_value; }
    // True once the wrapper gave up (it lost the lock or could not renew).
    bool Lost() const { return m_lost.load(); }
    // True while the renewal task runs.
    bool Refreshing() const { return m_refreshing.load(); }

    void SetTimingForTest(const RedisLockTiming &timing);
    // The clock of the renewals and of the give-up (the steady clock unless
    // set); before GetLock.
    void SetClock(std::shared_ptr<Clock> clock);
    // Renewals that succeeded, and that failed, so far.
    uint64_t Renewals() const { return m_renewals.load(); }
    uint64_t FailedRenewals() const { return m_failed_renewals.load(); }

private:
    friend std::unique_ptr<RedisDistributedLockWrapper> NewRedisDistributedLock(
        std::shared_ptr<database::RedisPool> pool, const std::string &key, const std::string &value,
        const RedisLockTiming &timing);
    Error doCheckLockSuccess(database::RedisConn &conn);
    Error doRefreshExpire(bool &definitely_lost);
    void startRefreshingExpire();
    void refresher();
    void watch();
    void giveUp(const char *why);
    void stopThreads();

    std::shared_ptr<database::RedisPool> redisPool;
    std::string m_key;
    std::string m_value;
    RedisLockTiming m_timing;
    std::shared_ptr<Clock> m_clock = SteadyClockInstance();
    // When the next renewal is due: a pause after the taking, then a pause
    // after each renewal's end (set before that renewal is counted).
    Clock::time_point m_next_renewal;
    std::atomic<uint64_t> m_renewals{0};
    std::atomic<uint64_t> m_failed_renewals{0};

    std::atomic<bool> stopped{false};
    std::atomic<bool> m_lost{false};
    std::atomic<bool> m_refreshing{false};
    std::atomic<bool> m_gave_up{false};

    std::mutex m_mu;
    std::condition_variable m_cv;
    std::function<void()> callbackOnExitLock;
    // When the last successful renewal (or the taking) was sent.
    std::chrono::steady_clock::time_point m_last_success;
    std::thread m_refresher;
    std::thread m_watch;
};

std::unique_ptr<RedisDistributedLockWrapper> NewRedisDistributedLock(std::shared_ptr<database::RedisPool> pool,
                                                                     const std::string &key,
                                                                     const std::string &value);
// The same with durations of a service's own (a shorter expiry needs a
// give-up time below it).
std::unique_ptr<RedisDistributedLockWrapper> NewRedisDistributedLock(std::shared_ptr<database::RedisPool> pool,
                                                                     const std::string &key, const std::string &value,
                                                                     const RedisLockTiming &timing);

}  // namespace svc::utils
