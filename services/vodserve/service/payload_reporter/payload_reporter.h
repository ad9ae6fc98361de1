// The registration and load record of this instance in the register-centre
// Redis, rewritten every 5 s (1 s after a failure): the key
// "PAAS:VODSERVE:" + tolm wan_addr (expiring after 15 s) and that field of
// the hash "PAAS:SERVICE:VODSERVE", stamped with the Redis server's clock.
// The load is the number of sessions sending frames (Increase/Decrease).
//
// Threads: the counter is shared by the session tasks and the report task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "database/redis_pool_fwd.h"
#include "utils/error.h"

namespace vodserve::payload_reporter {

inline constexpr const char *kKeyPrefix = "PAAS:VODSERVE:";
inline constexpr const char *kHashKey = "PAAS:SERVICE:VODSERVE";

// The registration record's JSON text for this payload.
std::string BuildRecord(int64_t payload);

class RedisRegisterCenter {
public:
    explicit RedisRegisterCenter(std::shared_ptr<svc::database::RedisPool> pool) : m_pool(std::move(pool)) {}
    svc::Error RegisterInstance(const std::string &hashKey, const std::string &field, const std::string &value);

private:
    std::shared_ptr<svc::database::RedisPool> m_pool;
};

class PayloadReporter {
public:
    PayloadReporter() = default;
    ~PayloadReporter();
    // `interval`/`retry`: the pauses after a good and a failed write.
    void Start(std::shared_ptr<svc::database::RedisPool> pool, std::chrono::milliseconds interval = std::chrono::seconds(5),
               std::chrono::milliseconds retry = std::chrono::seconds(1));
    void Stop();
    void IncreasePayload(int64_t n);
    void DecreasePayload(int64_t n);
    int64_t GetPayload() const;
    svc::Error doWrite(int64_t payload);
    // Writes done so far (good and failed), for tests.
    uint64_t Writes() const { return m_writes.load(); }

private:
    std::shared_ptr<svc::database::RedisPool> m_pool;
    std::unique_ptr<RedisRegisterCenter> m_center;
    int64_t m_payload = 0;
    mutable std::shared_mutex m_payloadLock;
    std::atomic<bool> m_stopped{false};
    std::atomic<uint64_t> m_writes{0};
    std::mutex m_mu;
    std::condition_variable m_cond;
    std::thread m_task;
};

// The process-wide reporter (sessions raise and lower its counter).
PayloadReporter &GetPayloadReporter();

}  // namespace vodserve::payload_reporter
