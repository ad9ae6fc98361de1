#include "bridgeline_shell.h"

#include "base/tolm_log.h"
#include "platform/redis_pool.h"

namespace Brakmont {

int InitRedisPool(const RedisCfg &redis)
{
    if (redis.address.empty()) {
        TOLM_LOG_ERROR(BRIDGELINE_REDIS_LOG_ID, "[%d] redis pool init failed: no redis address configured",
                       BRIDGELINE_REDIS_LOG_ID);
        return -1;
    }
    return RedisConnectPool::instance()->init(BRIDGELINE_REDIS_LOG_ID, redis.address, redis.port, redis.password, 0,
                                              BRIDGELINE_REDIS_INIT_CONNECTIONS, BRIDGELINE_REDIS_MAX_CONNECTIONS);
}

ShellServices::~ShellServices() { Stop(); }

int ShellServices::StartApi(UrlTokenAdder add)
{
    if (m_config.IsEnableUrlShortToken() && InitRedisPool(m_config.GetRedisCfg()) != 0) return -1;
    InnerHttpServerCfg http = m_config.GetInnerHttpServerCfg();
    m_api = std::make_unique<InnerHttpServer>(BRIDGELINE_INNER_API_LOG_ID, m_config, http.addr, http.port,
                                              std::move(add));
    m_api->SetTlsConfig(http.cert_path, http.key_path, http.key_passwd);
    if (m_api->Start() != 0) {
        TOLM_LOG_ERROR(BRIDGELINE_INNER_API_LOG_ID, "[%d] m_httpServer Init error", BRIDGELINE_INNER_API_LOG_ID);
        return -1;
    }
    return 0;
}

void ShellServices::Stop()
{
    if (m_api) m_api->Stop();
    m_api.reset();
}

}  // namespace Brakmont
