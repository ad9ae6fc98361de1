// The service's start: the Redis pools, the key pair, the registration and
// load reporter, the URL token cache, the play-token check, the MQ publisher
// of disconnect orders, the HTTP API and the Tolm server, in that order.
//
// Threads: called once from main before anything else runs.
#pragma once

#include <memory>

#include "database/redis_pool_fwd.h"

namespace svc::utils {
class RSAHelper;
}

namespace vodserve::service {

void Start();

// The process-wide key pair (filled by Start) and pools.
const svc::utils::RSAHelper &ServiceKeyPair();
std::shared_ptr<svc::database::RedisPool> RegisterCenterPool();
std::shared_ptr<svc::database::RedisPool> TokenPool();

}  // namespace vodserve::service
