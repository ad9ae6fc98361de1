// Readers of the media-server registry.
//
// The registrations live in database 0 of the register-centre Redis in one
// of two layouts, chosen anew per kind at every read:
//   - the hash "PAAS:SERVICE:" + kind, one field per instance whose value is
//     {"value": registration text, "redis_timestamp": Redis seconds}; the
//     writer (the playback service) never expires them, so a reader drops
//     fields older than the maximum age by the Redis clock (HDEL);
//   - otherwise the per-instance keys "PAAS:" + kind + ":" + address, which
//     the key agent writes with a 15 s expiry.
// One undecodable hash value is skipped with a warning: it must not keep
// the kind's other instances (nor the deletion of expired ones) from
// loading.
//
// Threads: the clients keep no state besides the shared Redis pool; every
// step borrows a connection for itself, so any number of tasks may call
// them at once.  No lock is held across a Redis call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database/redis_pool.h"
#include "utils/error.h"

namespace urlsmith::register_center {

// The maximum age in seconds of a hash-layout registration.
inline constexpr int64_t kRegistrationMaxAge = 30;

struct ServiceInstance {
    std::string ServiceKey;  // hash field, whole "PAAS:" key, or "PAAS:" + kind + ":" + IP
    std::string Metadata;    // the registration JSON object (all values texts)
};

using Options = std::map<std::string, std::string>;

class RegisterClientInterface {
public:
    virtual ~RegisterClientInterface() = default;
    virtual svc::Error FindInstanceByIP(const std::string &kind, const std::string &ip, ServiceInstance &out) = 0;
    virtual svc::Error FindInstances(const std::string &kind, std::vector<ServiceInstance> &out) = 0;
    virtual svc::Error Init(const Options &options) = 0;
};

class RedisRegisterCenter {
public:
    explicit RedisRegisterCenter(std::shared_ptr<svc::database::RedisPool> pool) : m_pool(std::move(pool)) {}
    // The live fields of the hash (field -> registration text); expired ones
    // are deleted on the way.
    svc::Error LoadInstances(const std::string &hashKey, int64_t maxAge, std::map<std::string, std::string> &out);
    svc::Error parseAndDeleteExpiredInstances(const std::string &hashKey, int64_t maxAge,
                                              const std::vector<std::string> &flat,
                                              std::map<std::string, std::string> &out);
    static svc::Error getRedisNowTimestamp(svc::database::RedisConn &c, int64_t &now);

private:
    std::shared_ptr<svc::database::RedisPool> m_pool;
};

class redisClient : public RegisterClientInterface {
public:
    explicit redisClient(std::shared_ptr<svc::database::RedisPool> pool) : m_pool(std::move(pool)) {}
    svc::Error FindInstanceByIP(const std::string &kind, const std::string &ip, ServiceInstance &out) override;
    svc::Error FindInstances(const std::string &kind, std::vector<ServiceInstance> &out) override;
    // Options are not read: the client wraps the open pool and never fails.
    svc::Error Init(const Options &options) override;

    svc::Error checkServiceNewKeyExists(const std::string &hashKey, bool &exists);
    // The per-instance keys of `kind`; never fails (a failure gives what was
    // read so far).
    std::vector<ServiceInstance> loadInstancesOld(const std::string &kind);
    // The SCAN pause between calls (20 ms; tests shorten it).
    void SetScanPauseForTest(int ms) { m_scan_pause_ms = ms; }

private:
    std::shared_ptr<svc::database::RedisPool> m_pool;
    std::unique_ptr<RedisRegisterCenter> registerCenter;
    int m_scan_pause_ms = 20;
};

}  // namespace urlsmith::register_center
