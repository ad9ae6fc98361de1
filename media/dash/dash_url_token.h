// dash's play-URL token store: the framework's MediaUrlTokenManager (JWTs
// refused once expired, short tokens with their expiry and once-only rule,
// at most URL_TOKEN_MAP_LIMIT unused records) built from dash's rules: its
// Redis records under "PAAS:URL:DASH:" and log lines that never name a token
// or a link key (which may be the token itself): "***" stands in their place.
//
// Threads: as the framework's store (the server thread).
#pragma once

#include "platform/media_url_token.h"

constexpr const char *DASH_URL_TOKEN_PREFIX = "PAAS:URL:DASH:";

inline UrlTokenStoreRules dash_url_token_rules()
{
    UrlTokenStoreRules r;
    r.redis_prefix = DASH_URL_TOKEN_PREFIX;
    UrlTokenLogTexts &t = r.texts;
    t.reloaded = "[token]add token from redis, link_key:***%.0s";
    t.added = "[token]add token success, link_key:***%.0s, used:%d";
    t.verify = "[token]verify device_id:%s, token device_id:%s, link_key:***%.0s, url_once:%d, used:%d";
    t.cleared = "clear ***%.0s, curTime:%lu, expireUnixTime:%lu";
    t.description =
        "[token]param device_id:{device_id}, channel_id:{channel_id}, stream_type:{stream_type}, "
        "vod_type:{vod_type}, record_type:{record_type}, access_mode:{access_mode}, "
        "protocol_type:{protocol_type}, user_id:{user_id}, tenant_id:{tenant_id}, link_key:***, "
        "inner_addr:{inner_addr}, url_expire_seconds:{url_expire_seconds}, url_once:{url_once}, "
        "url_token:***, need_create_url:{need_create_url}";
    return r;
}
