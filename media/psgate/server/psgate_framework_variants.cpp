/*
 * Applies two settings to a logger and a Redis pool; a null pointer skips its setting and leaves
 * the other applied.
 */
#include "psgate_framework_variants.h"

#include "base/tolm_log.h"
#include "platform/redis_pool.h"

void psgate_apply_framework_variants(TolmLoggerEx *logger, RedisConnectPool *pool)
{
    if (logger) logger->set_announce_file_change(false);
    if (pool) pool->set_idle_limit(PSGATE_REDIS_POOL_SIZE);
}

void psgate_install_framework_variants()
{
    psgate_apply_framework_variants(g_tolm_log, RedisConnectPool::instance());
}
