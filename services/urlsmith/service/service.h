// urlsmith's parts started in their fixed order: the common Redis pool to
// the register centre, the register centre, in centre mode the disconnector
// with its stream cache and MQ receivers, the selectors, the HTTP API last.
// Any failure ends the process.
//
// Threads: Start runs on the main thread; the parts run tasks of their own.
#pragma once

#include <memory>

#include "database/redis_pool.h"
#include "urlsmith/api/api.h"

namespace urlsmith::service {

// The common pool to the register-centre Redis (after Start).
std::shared_ptr<svc::database::RedisPool> CommonRedis();

void Start();

// The process-wide API server (routes get their handlers before Start).
api::APIServer &API();

}  // namespace urlsmith::service
