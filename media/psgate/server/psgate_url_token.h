// psgate's play tokens on the media servers' shared token store
// (platform/media_url_token.h): a token is either a JWT signed with the
// stream secret, or a short stream token whose description psgate learns
// from its play-URL API or, failing that, from Redis under
// "PAAS:URL:GB28181:" + token, where the instance that learned it stored it.
// A short token nobody has described yet makes the session wait; once-only
// tokens are admitted once across all instances by the store's atomic claim.
//
// What is psgate's own, as the store's rules: short tokens are always on
// (the handshake checks them whatever the configuration says; the play-URL
// API is what the switch turns off), a JWT's "expire_date_time" decides its
// expiry when present, absent channel and stream-type claims stay -1, a
// JWT's vod_type has no fallback claim while a description's falls back to
// "download_type", a description's numbers may come as text, a description
// names its play mode, and the log lines are psgate's.
//
// Thread: the server thread only (handshakes, the play-URL API and the
// clean-up all run there), like the shared store.
#pragma once

#include "platform/media_url_token.h"

constexpr const char *PSGATE_URL_TOKEN_REDIS_PREFIX = "PAAS:URL:GB28181:";

inline UrlTokenStoreRules psgate_url_token_rules()
{
    UrlTokenStoreRules r;
    r.redis_prefix = PSGATE_URL_TOKEN_REDIS_PREFIX;
    r.short_token_mode = 1;
    r.play_mode_in_description = true;
    r.description_vod_type_fallback = "download_type";
    r.description_numbers_as_text = true;
    r.jwt.expire_date_time = true;
    r.jwt.vod_type_fallback = "";
    r.jwt.missing_id = -1;
    UrlTokenLogTexts &t = r.texts;
    t.jwt_expire_date_time = "time now:%lu, expireDateTime:%s";
    t.jwt_expire_time = "cur_utc_time:%lu, expireTime:%lu";
    t.description_unparsed = "[token]cJSON parse failed, payload length:%zu";
    t.repeat = "[token]Find repeat url";
    t.redis_broken = "[token]Get redis connection failed, verify failed";
    t.reload_refused = "[token]token add error";
    t.reloaded = "[token]New link:%s reload from redis add success!";
    t.added = "[token]New link %s add success!";
    t.verify = "deviceId:%s, body deviceId:%s, link:%s, once:%d, used:%d";
    t.device_mismatch = "verify failed, deviceId:%s mismatch body device id:%s";
    t.once_used = "tokenInfo.urlOnce:%d, tokenInfo.used:%d";
    t.cleared = "[token]clear token%.0s, curTime:%lu, expireUnixTime:%lu";
    t.description =
        "url_once:{url_once}, need_create_url:{need_create_url}, start_pos:{start_pos}, device_id:{device_id}, "
        "channel_id:{channel_id}, stream_type:{stream_type}, access_mode:{access_mode},"
        "protocol_type:{protocol_type}, user_id:{user_id}, user_type:{user_type}, "
        "vod_type or download_type:{vod_type}, tenant_id:{tenant_id}, link:{link_key}, start_time:{start_time}, "
        "end_time:{end_time}, file:{file},innner_addr:{inner_addr}, url_expire_seconds:{url_expire_seconds}";
    return r;
}
