// The Redis device checker: on the one instance of the deployment that
// holds the lock "PAAS:GBSIGNAL:INNER:DEVICE_CHECKER_LOCK", every pass scans
// the "QORV:*" device hashes and logs out the GB28181 devices still marked
// online whose update_time is more than 300 s old (no instance serves them
// any more): a logout notice, then device_status 0.
//
// Threads: one checking task of its own (and the lock's renewal task);
// Stop joins both.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/redis_pool.h"
#include "utils/error.h"

namespace gb28181 {

struct CheckerOptions {
    std::chrono::milliseconds pass_period{600000};
    std::chrono::milliseconds retry{2000};
    std::chrono::milliseconds renew{5000};
    int64_t lock_seconds = 10;
    int64_t stale_seconds = 300;
    std::chrono::milliseconds pause{5};
    std::function<int64_t()> now;  // Unix seconds; wall clock when empty
};

inline constexpr const char *kDeviceCheckerLock = "PAAS:GBSIGNAL:INNER:DEVICE_CHECKER_LOCK";

class redisDeviceChecker {
public:
    redisDeviceChecker(std::shared_ptr<svc::database::RedisPool> pool, std::string holder, CheckerOptions opt = {});
    ~redisDeviceChecker() { Stop(); }
    void Start();
    void Stop();
    // One pass: the stale ids found (each then logged out).  Public for tests.
    std::vector<std::string> RunPass(uint64_t tag);
    bool HoldsLock() const { return m_gotLock.load(); }

private:
    void doCheck();
    svc::Error getLock();
    svc::Error checkLock();
    bool sleep_for(std::chrono::milliseconds d);
    int64_t now() const;

    std::shared_ptr<svc::database::RedisPool> m_pool;
    std::string m_holder;
    CheckerOptions m_opt;
    std::atomic<bool> m_gotLock{false};
    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_stop = false;
    bool m_renewing = false;
    std::thread m_thread, m_renewThread;
};

}  // namespace gb28181
