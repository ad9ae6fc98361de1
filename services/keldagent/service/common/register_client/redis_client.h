// The Redis registration client.
//
// Every register or metadata update writes the instance's record
//
//     key   "PAAS:" + service + ":" + IP          (database 0)
//     value the metadata as one JSON object of texts, keys in ascending
//           byte order, with "update_time" set to the local time of the
//           write ("YYYY-MM-DD hh:mm:ss")
//
// with an expiry of 15 s; a heartbeat alone writes nothing (every accepted
// heartbeat is followed by a metadata update).  The pool dials host:port
// with connect, read and write time-outs of 5000 ms; when Redis cannot be
// reached at Init the pool is kept and each use dials again.
//
// Threads: safe for concurrent use after Init (the pool locks itself).
#pragma once

#include <memory>

#include "database/redis_pool.h"
#include "keldagent/service/common/register_client/register_client.h"

namespace keld::register_client {

inline constexpr int kRegistrationTTLSeconds = 15;

class redisClient : public RegisterClientInterface {
public:
    // Options "ip", "port" (decimal; a value that does not convert counts
    // as 0) and "password".  The probe's error is returned, the pool kept.
    svc::Error Init(const Options &options) override;
    svc::Error RegisterInstance(const std::string &cluster, const std::string &service, const std::string &ip,
                                int64_t port, const Metadata &metadata) override;
    svc::Error SendHeartbeat(const std::string &cluster, const std::string &service, const std::string &ip,
                             int64_t port, const Metadata &metadata) override;
    svc::Error UpdateMetadata(const std::string &cluster, const std::string &service, const std::string &ip,
                              int64_t port, const Metadata &metadata) override;

    // The record as it is written (for tests of the format).
    static std::string RecordKey(const std::string &service, const std::string &ip);

private:
    std::shared_ptr<svc::database::RedisPool> redisPool;
};

// The agent's Redis setup: a pool for host:port with the password, probed
// once.  A failed probe prints "ping redis failed, error: " and the error on
// standard error and is returned together with the pool.
svc::Error ConnectRedis(const std::string &host, int64_t port, const std::string &password,
                        std::shared_ptr<svc::database::RedisPool> &pool);

}  // namespace keld::register_client
