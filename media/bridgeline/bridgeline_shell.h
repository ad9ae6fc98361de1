// The shell services that bridgeline's Tolm server carries: the Redis pool
// (when short URL tokens are on) and the inner HTTP API over the server's
// own play-token store (log ids: 115 the pool, 120 the API).
//
// Threads: StartApi and Stop on the starting thread.
#pragma once

#include <memory>

#include "manager/inner_http_server.h"

namespace Brakmont {

constexpr int BRIDGELINE_REDIS_LOG_ID = 115;
constexpr int BRIDGELINE_INNER_API_LOG_ID = 120;
constexpr int BRIDGELINE_REDIS_INIT_CONNECTIONS = 2;
constexpr int BRIDGELINE_REDIS_MAX_CONNECTIONS = 4;

// The process-wide Redis pool over `redis` (database 0, 2 connections at
// first and 4 at most): 0, or -1 (logged).
int InitRedisPool(const RedisCfg &redis);

class ShellServices {
public:
    // Over `config`, which outlives the services.
    explicit ShellServices(OvqConfig &config) : m_config(config) {}
    ~ShellServices();
    ShellServices(const ShellServices &) = delete;
    ShellServices &operator=(const ShellServices &) = delete;

    // The Redis pool and the inner API over a store that its owner (the
    // media server) keeps: 0, or -1 after the failing step was logged (what
    // was started is stopped again by Stop or the destructor).
    int StartApi(UrlTokenAdder add);
    void Stop();

private:
    OvqConfig &m_config;
    std::unique_ptr<InnerHttpServer> m_api;
};

}  // namespace Brakmont
