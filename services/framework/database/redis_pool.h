// The control services' Redis connection pool: the ground floor's pool (see
// redispool/redis_pool.h) under the framework's namespace, and the start-up
// form that ends the process when Redis does not answer.
//
//     std::shared_ptr<RedisPool> pool = ConnectRedis(host, port, password);
//     RedisConn c = pool->Get();
//     Error err = c.Do({"SET", key, value, "NX", "EX", "60"});
//
// Threads: as the pool's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "redispool/redis_pool.h"
#include "utils/error.h"

namespace svc::database {

using qorv::redis::IsErrNil;
using qorv::redis::kErrNil;
using qorv::redis::OpenRedisPool;
using qorv::redis::RedisConn;
using qorv::redis::RedisPool;
using qorv::redis::RedisPoolOptions;
using qorv::redis::RedisReply;

// OpenRedisPool for the start-up of a service: a failing probe ends the
// process with the fatal line "ping redis failed, error: " and the error.
// Returns only with a working pool.
std::shared_ptr<RedisPool> ConnectRedis(const std::string &host, int64_t port, const std::string &password,
                                        size_t max_idle = RedisPoolOptions{}.max_idle);

}  // namespace svc::database
