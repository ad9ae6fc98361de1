// The expired-recording collector.  Every node competes for the Redis lock
// "PAAS:ARCHIVIST_MASTER_LOCK_V2" (value: lan address, "-", the start time
// as fourteen digits); the holder deletes the rows of "archivist_recording"
// whose expiry has passed and that are not frozen, 500 at a time, at once
// and then every `gc_interval` seconds, and in "local" configuration mode
// also the expired rows of "archivist_alarm_mix".  Rows only: the files
// stay.
//
// Threads: Start once; the competition and the passes run on the
// collector's own thread, the lock's renewal on the lock's threads.  Stop
// (tests, orderly shutdown) ends the thread and releases the lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/recorder/recorder_context.h"
#include "utils/redis_lock.h"

namespace archivist::recorder::gc {

inline constexpr const char *kMasterLockKey = "PAAS:ARCHIVIST_MASTER_LOCK_V2";
inline constexpr int kBatchSize = 500;

class garbageCollector {
public:
    explicit garbageCollector(std::shared_ptr<const RecorderContext> ctx);
    ~garbageCollector();

    void Start();
    void Stop();

    bool IsMaster() const { return m_master.load(); }
    uint64_t Passes() const { return m_passes.load(); }
    // Attempts to take the lock so far.
    uint64_t Attempts() const { return m_attempts.load(); }
    const std::string &MasterValue() const { return m_masterValue; }

    // One pass (also for tests); the rows deleted.
    int64_t cleanExpired();
    Error doCleanExpired(int64_t &total);
    Error doCleanExpiredAlarmMix(int64_t &total);

private:
    void run();
    bool sleepFor(std::chrono::milliseconds d);

    std::shared_ptr<const RecorderContext> m_ctx;
    std::string m_masterValue;
    std::unique_ptr<svc::utils::RedisDistributedLockWrapper> m_lock;
    std::atomic<bool> m_master{false};
    std::atomic<uint64_t> m_passes{0};
    std::atomic<uint64_t> m_attempts{0};
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace archivist::recorder::gc
