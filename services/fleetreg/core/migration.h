// The migration worker: on the one registry instance that holds the Redis
// lock "PAAS:FLEETREG:INNER:DATA_MIGRATION_LOCK", every pass finds the
// gateway instances whose bookkeeping row has not been refreshed for
// 180 s, marks their foreign devices, vendor platforms and access
// controllers "need_migrate", and hands every such row (and every earlier
// "migrate_fail") to a living instance of the same access protocol in the
// row's IDC, the least-loaded one.  A row counts as moved only once the new
// instance accepted it and the row names it; a first failure sends one
// logout notice.  A pass stops as soon as the lock is lost.
//
// Threads: the pass task and the lock's renewal task are the worker's own;
// AddDeletedDevices is called from HTTP tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "fleetreg/core/registry.h"
#include "fleetreg/core/status_publisher.h"
#include "utils/redis_lock.h"

namespace fleetreg {

inline constexpr const char *kMigrationLockKey = "PAAS:FLEETREG:INNER:DATA_MIGRATION_LOCK";

struct MigrationTiming {
    std::chrono::milliseconds passInterval{180000};
    std::chrono::seconds deadAfter{180};
    std::chrono::milliseconds rowPause{1000};
    std::chrono::milliseconds lockRetry{2000};
};

class DataMigrationWorker {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `lockValue`: this instance's "ip:port".
    DataMigrationWorker(Registry &registry, std::shared_ptr<mq::DeviceStatusPublisher> publisher,
                        std::string lockValue);
    ~DataMigrationWorker();

    void SetTimingForTest(const MigrationTiming &t, const svc::utils::RedisLockTiming &lock);
    void SetClockForTest(Clock clock);

    void Start();
    void Stop();

    void AddDeletedDevices(const std::vector<std::string> &ids);

    // One attempt to become master (tests drive passes by hand).
    svc::Error TakeLock();
    // One pass; false when it stopped because the lock was lost.
    bool RunPass();
    uint64_t Passes() const { return m_tag.load(); }

    struct PassCounts {
        int marked = 0, moved = 0, failed = 0;
    };
    PassCounts LastPass() const;

private:
    struct Kind;
    void run();
    bool lockHeld();
    svc::Error checkDatabaseDevices();
    bool migrateTable(const Kind &k);
    bool findSuitableAccessService(const std::string &proto, const std::string &idc, AccessServerInfo &out);
    void sendLogout(const std::string &id);
    bool sleepFor(std::chrono::milliseconds d);
    std::string timeText(std::chrono::system_clock::time_point t) const;

    Registry &m_r;
    std::shared_ptr<mq::DeviceStatusPublisher> m_pub;
    std::string m_lockValue;
    MigrationTiming m_timing;
    svc::utils::RedisLockTiming m_lockTiming{std::chrono::milliseconds(10000), std::chrono::milliseconds(5000),
                                             std::chrono::milliseconds(8000)};
    Clock m_clock;
    std::unique_ptr<svc::utils::RedisDistributedLockWrapper> m_lock;
    mutable std::mutex m_mu;  // deleted ids, counts, stop flag
    std::condition_variable m_cv;
    std::set<std::string> m_deleted;
    PassCounts m_counts;
    bool m_stop = false;
    std::atomic<uint64_t> m_tag{0};
    std::thread m_thread;
};

}  // namespace fleetreg
