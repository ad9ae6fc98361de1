/*
 * Supplies the framework's token store with dash's Redis prefix and log texts, and logs a token's
 * parameters with its secret fields masked. The constructor takes its rules by value from
 * dash_rules().
 */
#include "dash_url_token.h"

#include "base/tolm_log.h"

namespace {

UrlTokenStoreRules dash_rules()
{
    UrlTokenStoreRules r;
    r.redis_prefix = DASH_URL_TOKEN_PREFIX;
    UrlTokenLogTexts &t = r.texts;
    // A precision of zero makes %.0s take its string argument and print nothing, so the arguments
    // still match the format while the key stays out of the log.
    t.reloaded = "[token]add token from redis, link_key:***%.0s";
    t.added = "[token]add token success, link_key:***%.0s, used:%d";
    t.verify = "[token]verify device_id:%s, token device_id:%s, link_key:***%.0s, url_once:%d, used:%d";
    t.cleared = "clear ***%.0s, curTime:%lu, expireUnixTime:%lu";
    return r;
}

}  // namespace

DashUrlTokenManager::DashUrlTokenManager(int log_tag, MediaUrlTokenHandler *handler)
    : MediaUrlTokenManager(log_tag, handler, dash_rules())
{
}

void DashUrlTokenManager::log_description(const TokenParam &p)
{
    // link_key and url_token are literal asterisks without a conversion, so they have no argument
    // in the list below.
    TOLM_LOG_INFO(log_tag(),
                  "[token]param device_id:%s, channel_id:%d, stream_type:%d, vod_type:%s, record_type:%s, "
                  "access_mode:%s, protocol_type:%s, user_id:%s, tenant_id:%s, link_key:***, inner_addr:%s, "
                  "url_expire_seconds:%d, url_once:%d, url_token:***, need_create_url:%d",
                  p.device_id.c_str(), p.channel_id, p.stream_type, p.vod_type.c_str(), p.record_type.c_str(),
                  p.access_mode.c_str(), p.protocol_type.c_str(), p.user_id.c_str(), p.tenant_id.c_str(),
                  p.inner_addr.c_str(), p.url_expire_seconds, p.url_once ? 1 : 0, p.need_create_url ? 1 : 0);
}
