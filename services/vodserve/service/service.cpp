/*
 * Brings the service up in a fixed order and keeps the process-wide key pair and Redis pools
 * behind accessors. Start works from one settings snapshot and connects the pools first, because
 * the reporter, the token cache and the token check are handed them. The hooks are set before the
 * API starts. The pools are plain globals written without a lock, so other threads may read them
 * only after Start has set them.
 */
#include "service/service.h"

#include "config/config.h"
#include "database/redis_pool.h"
#include "http_client/http_client.h"
#include "log/log.h"
#include "mq/mq_sender.h"
#include "mq/vod_disconnect.h"
#include "service/api/api.h"
#include "service/common/play_token_check.h"
#include "service/payload_reporter/payload_reporter.h"
#include "service/url_token_cache/url_token_cache.h"
#include "utils/crypto.h"
#include "utils/profiling.h"

namespace vodserve::service {

namespace {

svc::utils::RSAHelper &keyPair()
{
    // Created on first use and never deleted, so references to it stay valid through process exit.
    static auto *k = new svc::utils::RSAHelper();
    return *k;
}
std::shared_ptr<svc::database::RedisPool> g_register, g_token;

void connectRedis(const config::Settings &s)
{
    const auto &rc = s.RedisGlobalRegisterCenter;
    g_register = svc::database::ConnectRedis(rc.Host, rc.Port, rc.Password);
    if (!s.EnableURLShortToken) return;
    // Only host and port are compared: when both match, tokens share the register center's pool
    // and its password.
    if (s.Redis.Host == rc.Host && s.Redis.Port == rc.Port) g_token = g_register;
    else g_token = svc::database::ConnectRedis(s.Redis.Host, s.Redis.Port, s.Redis.Password);
}

void startDisconnectPublisher(const config::Settings &s)
{
    if (s.Rabbitmq.Host.empty()) {
        svc::log::Warn("[mq] no rabbitmq configured, disconnect orders are refused");
        return;
    }
    svc::Error err = mq::StartVodDisconnectSender(
        svc::mq::BuildAmqpURI(s.Rabbitmq.UserName, s.Rabbitmq.Password, s.Rabbitmq.Host, s.Rabbitmq.Port));
    // A broker that can't be reached doesn't stop the start; the publisher just stays unset.
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", "[mq] start", err.c_str());
        return;
    }
    api::SetDisconnectPublisher(mq::SendVodDiscnnect);
}

}  // namespace

const svc::utils::RSAHelper &ServiceKeyPair() { return keyPair(); }
std::shared_ptr<svc::database::RedisPool> RegisterCenterPool() { return g_register; }
std::shared_ptr<svc::database::RedisPool> TokenPool() { return g_token; }

void Start()
{
    svc::http_client::SetIssuer("vodserve");
    const config::Settings s = config::Snapshot();
    connectRedis(s);
    svc::Error err = keyPair().GenRSAKey();
    if (err.failed()) svc::log::PlainFatalf("common.Init failed, %s", err.c_str());
    payload_reporter::GetPayloadReporter().Start(g_register);
    if (s.EnableURLShortToken) url_token_cache::GetURLTokenCache().Start(g_token);
    // With short URL tokens off, g_token is null and the check gets the register center's pool.
    common::SetPlayTokenCheck(std::make_shared<common::PlayTokenChecker>(g_token ? g_token : g_register));
    startDisconnectPublisher(s);
    api::SetRegisterCenterPool(g_register);
    api::SetKeyFrameSource(api::KeyFrameFromRecordings);
    api::Start();
}

}  // namespace vodserve::service
