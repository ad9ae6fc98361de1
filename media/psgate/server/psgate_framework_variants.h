// Where psgate's use of shared framework utilities differs from the other
// servers, set once by main before the logger is configured and the server
// starts:
//   - the logger changes files without a line on standard output;
//   - the Redis pool keeps at most its pool size (4) of idle connections and
//     closes any connection given back beyond that.
#pragma once

class TolmLoggerEx;
class RedisConnectPool;

constexpr int PSGATE_REDIS_POOL_SIZE = 4;

void psgate_apply_framework_variants(TolmLoggerEx *logger, RedisConnectPool *pool);
// The same on the process-wide logger and pool.
void psgate_install_framework_variants();
