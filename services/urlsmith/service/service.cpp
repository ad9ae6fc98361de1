/*
 * Brings the service up in one pass: each step uses what earlier ones set up, and the HTTP API
 * opens when the selectors are ready. The Redis pool made first is shared by the register centre
 * and the RTMP push cache.
 */
#include "urlsmith/service/service.h"

#include "log/log.h"
#include "urlsmith/api/routes.h"
#include "urlsmith/config/config.h"
#include "urlsmith/disconnector/disconnector.h"
#include "urlsmith/rtmp_push/rtmp_push.h"
#include "urlsmith/register_center/monitors.h"
#include "urlsmith/register_center/nacos_client.h"
#include "urlsmith/stream_cache/stream_cache.h"
#include "urlsmith/selector/ipdb.h"
#include "urlsmith/selector/selector.h"

namespace urlsmith::service {

namespace {
// Null until Start assigns it; written without a lock, so other threads should read it after that
// point.
std::shared_ptr<svc::database::RedisPool> g_redis;
}

std::shared_ptr<svc::database::RedisPool> CommonRedis() { return g_redis; }

api::APIServer &API()
{
    static api::APIServer *s = new api::APIServer();  // lives until the process ends
    return *s;
}

void Start()
{
    const config::Settings s = config::Snapshot();
    g_redis = svc::database::ConnectRedis(s.RedisDUV.Host, s.RedisDUV.Port, s.RedisDUV.Password);
    svc::Error err = register_center::GetRegisterCenter().Init(
        s.LocalMode, g_redis, std::make_shared<register_center::nacosClient>(), register_center::NacosOptions());
    if (err.failed()) svc::log::Fatal("[RegisterCenterWrapper]Init", " register client init ", err);
    rtmp_push::SetRTMPPushCache(std::make_shared<rtmp_push::RTMPPushCache>(g_redis));
    // Centre mode: the stream cache (a pool of its own to the same Redis)
    // and the MQ receivers.
    if (!s.LocalMode) disconnector::Start();
    // Stays null in local mode, where the policy chosen does no address lookup.
    std::shared_ptr<selector::Geolocation> geo;
    if (!s.LocalMode) {
        auto db = std::make_shared<selector::IPIPDatabase>();
        db->Init(s.IPIP.IPDBPath);
        geo = db;
    }
    // Needs the register centre initialised above, since it starts the monitors there.
    selector::Start(geo);
    api::InstallRoutes(API());
    api::startAPIService(API());
}

}  // namespace urlsmith::service
