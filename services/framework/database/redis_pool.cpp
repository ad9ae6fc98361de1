/*
 * Opens a Redis pool at start-up and ends the process through log::Fatalf when that fails, so
 * callers need not check for an error.
 */
#include "database/redis_pool.h"

#include "log/log.h"

namespace svc::database {

std::shared_ptr<RedisPool> ConnectRedis(const std::string &host, int64_t port, const std::string &password,
                                        size_t max_idle)
{
    std::shared_ptr<RedisPool> pool;
    Error err = OpenRedisPool(host, port, password, pool, max_idle);
    if (err.failed())
        log::Fatalf("ping redis failed, error: %s", err.c_str());
    return pool;
}

}  // namespace svc::database
