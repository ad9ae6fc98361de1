// The pool's name for headers that only hold a pointer to it.
#pragma once

namespace qorv::redis {
class RedisPool;
}  // namespace qorv::redis

namespace svc::database {
using qorv::redis::RedisPool;
}  // namespace svc::database
