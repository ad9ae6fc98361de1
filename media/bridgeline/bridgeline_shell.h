// The shell services that bridgeline's Tolm server carries: the Redis pool
// (when short URL tokens are on), the play-token store and the inner HTTP
// API.  The media server starts them with its session manager as the token
// store's handler (log ids: 115 the pool, 120 the API, the store the
// session manager's id plus 2).
//
// Threads: Start and Stop on the starting thread; Store() from any thread
// while started.
#pragma once

#include <memory>

#include "bridgeline_token_store.h"
#include "manager/inner_http_server.h"

class MediaUrlTokenHandler;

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
    ShellServices() = default;
    ~ShellServices();
    ShellServices(const ShellServices &) = delete;
    ShellServices &operator=(const ShellServices &) = delete;

    // The Redis pool, a token store of its own (with `handler`) and the
    // inner API over it: 0, or -1 after the failing step was logged (what
    // was started is stopped again by Stop or the destructor).
    int Start(int store_log_id, MediaUrlTokenHandler *handler);
    // The Redis pool and the inner API over a store that its owner (the
    // session manager) keeps: 0 or -1.
    int StartApi(UrlTokenAdder add);
    void Stop();
    MediaUrlTokenStore *Store() const { return m_store.get(); }

private:
    std::unique_ptr<MediaUrlTokenStore> m_store;
    std::unique_ptr<InnerHttpServer> m_api;
};

}  // namespace Brakmont
