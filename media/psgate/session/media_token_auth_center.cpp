/*
 * Supplies psgate's own side of the shared token manager: the constructor sets the Redis prefix,
 * the token rules and the log formats, and the overrides turn token data into a TokenParam. Signed
 * claims go through read_jwt_claims and JSON descriptions through read_description, so code after
 * them sees one record type whichever way the token came. The small readers at the top replace
 * missing or mistyped values with defaults instead of reporting an error, so a caller cannot tell
 * an absent text from an empty one.
 */
#include "media_token_auth_center.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "base/tolm_log.h"
#include "platform/jwt_helper.h"
#include "platform/stream_token.h"

namespace psgate {

namespace {

std::string jwt_text(const JwtClaims &jwt, const char *name)
{
    const char *v = jwt_grant_text(jwt, name);
    return v ? std::string(v) : std::string();
}

// Values outside int are clamped instead of wrapped: a claim of 3000000000 becomes 2147483647, not
// a negative number. Only a claim that jwt_grant_int does not deliver yields def.
int jwt_int(const JwtClaims &jwt, const char *name, int def)
{
    long long v = 0;
    if (!jwt_grant_int(jwt, name, v)) return def;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int)v;
}

// A number under the key is not turned into text; it gives the empty string, as a missing key
// does.
std::string json_text(const cJSON *root, const char *key)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, key);
    return (cJSON_IsString(v) && v->valuestring) ? std::string(v->valuestring) : std::string();
}

// A number, or a decimal text; anything else is `def`.
int json_int(const cJSON *root, const char *key, int def)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, key);
    if (cJSON_IsNumber(v)) {
        double d = v->valuedouble;
        // NaN fails both range comparisons below and would reach the cast, which is undefined for
        // it, so it has to be caught first.
        if (!std::isfinite(d)) return def;
        if (d > INT_MAX) return INT_MAX;
        if (d < INT_MIN) return INT_MIN;
        return (int)d;
    }
    if (cJSON_IsString(v) && v->valuestring) {
        char *end = nullptr;
        // strtol sets errno on overflow but never clears it, so a stale value would make a good
        // number look bad.
        errno = 0;
        long n = strtol(v->valuestring, &end, 10);
        // Out-of-range text gives def, whereas an out-of-range JSON number is clamped. Only the
        // leading digits matter: "12abc" gives 12, while "abc" gives def because nothing was
        // consumed.
        if (end == v->valuestring || errno != 0 || n > INT_MAX || n < INT_MIN) return def;
        return (int)n;
    }
    return def;
}

// Presence sets the flag: anything but JSON false counts, including 0, null and the text "false".
// Leave the key out or send a real false to keep it clear.
bool json_flag(const cJSON *root, const char *key)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, key);
    return v != nullptr && !cJSON_IsFalse(v);
}

// A link key for the log: masked when it is the token itself.
std::string link_log(const TokenParam &p)
{
    return p.link_key == p.url_token ? token_log_form(p.link_key) : p.link_key;
}

// These are printf formats filled with arguments by the shared manager, so the number, order and
// types of the conversions must stay as they are; only the wording around them is free to change.
UrlTokenLogTexts psgate_texts()
{
    UrlTokenLogTexts t;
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
    // The %.0s prints nothing but still consumes its string argument, which keeps the two %lu
    // conversions lined up with the times that follow.
    t.cleared = "[token]clear token%.0s, curTime:%lu, expireUnixTime:%lu";
    return t;
}

}  // namespace

MediaTokenAuthCenter::MediaTokenAuthCenter(int log_handle, MediaUrlTokenHandler *handler)
    : MediaUrlTokenManager(log_handle, handler)
{
    set_redis_prefix(PS_TOKEN_REDIS_PREFIX);
    set_short_token_mode(1);
    MediaJwtRules rules;
    rules.expire_date_time = true;
    // The same claim name that read_jwt_claims reads into out.file; keep the two equal.
    rules.file_claim = "file";
    set_jwt_rules(rules);
    set_log_texts(psgate_texts());
}

MediaTokenAuthCenter::~MediaTokenAuthCenter() = default;

// Zero means no test clock is set, so setting 0 returns to the real time.
uint64_t MediaTokenAuthCenter::now_seconds() const { return m_test_now ? m_test_now : jwt_unix_now(); }

void MediaTokenAuthCenter::read_jwt_claims(const JwtClaims &jwt, TokenParam &out)
{
    // Starts from a fresh record so nothing from an earlier token survives. Fields without a claim
    // below, such as url_once and url_expire_seconds, keep their TokenParam defaults.
    out = TokenParam();
    out.device_id = jwt_text(jwt, "device_id");
    out.channel_id = jwt_int(jwt, "channel_id", -1);
    out.stream_type = jwt_int(jwt, "stream_type", -1);
    out.play_mode = jwt_text(jwt, "play_mode");
    out.access_mode = jwt_text(jwt, "access_mode");
    out.protocol_type = jwt_text(jwt, "protocol_type");
    out.inner_addr = jwt_text(jwt, "inner_addr");
    out.user_id = jwt_text(jwt, "user_id");
    out.user_type = jwt_text(jwt, "user_type");
    out.tenant_id = jwt_text(jwt, "tenant_id");
    out.vod_type = jwt_text(jwt, "vod_type");
    out.start_time = jwt_text(jwt, "start_time");
    out.end_time = jwt_text(jwt, "end_time");
    out.file = jwt_text(jwt, "file");
    out.start_pos = jwt_int(jwt, "start_pos", 0);
    out.storage_type = jwt_text(jwt, "storage_type");
    out.link_key = jwt_text(jwt, "link_key");
}

void MediaTokenAuthCenter::read_description(const cJSON *root, TokenParam &out)
{
    out = TokenParam();
    out.device_id = json_text(root, "device_id");
    out.channel_id = json_int(root, "channel_id", -1);
    out.stream_type = json_int(root, "stream_type", -1);
    out.vod_type = json_text(root, "vod_type");
    // vod_type wins when both keys are given; download_type is looked at only if vod_type is
    // missing, empty or not a text.
    if (out.vod_type.empty()) out.vod_type = json_text(root, "download_type");
    out.start_time = json_text(root, "start_time");
    out.end_time = json_text(root, "end_time");
    out.file = json_text(root, "file");
    out.start_pos = json_int(root, "start_pos", 0);
    out.storage_type = json_text(root, "storage_type");
    out.access_mode = json_text(root, "access_mode");
    out.protocol_type = json_text(root, "protocol_type");
    out.user_id = json_text(root, "user_id");
    out.user_type = json_text(root, "user_type");
    out.tenant_id = json_text(root, "tenant_id");
    out.link_key = json_text(root, "link_key");
    out.inner_addr = json_text(root, "inner_addr");
    out.url_expire_seconds = json_int(root, "url_expire_seconds", 0);
    out.url_once = json_flag(root, "url_once");
    out.need_create_url = json_flag(root, "need_create_url");
    out.url_token = json_text(root, "url_token");
    out.play_mode = json_text(root, "play_mode");
    // A description cannot mark its token as used: no such key is read, and the record starts out
    // unused.
    out.used = 0;
}

// The link key is printed through link_log because it can equal the token; url_token itself is not
// printed. The arguments must follow the order of the format, and the two flags are passed as 0 or
// 1 for %d.
void MediaTokenAuthCenter::log_description(const TokenParam &out)
{
    TOLM_LOG_INFO(log_tag(),
                  "url_once:%d, need_create_url:%d, start_pos:%d, device_id:%s, channel_id:%d, stream_type:%d, "
                  "access_mode:%s,protocol_type:%s, user_id:%s, user_type:%s, vod_type or download_type:%s, "
                  "tenant_id:%s, link:%s, start_time:%s, end_time:%s, file:%s,innner_addr:%s, url_expire_seconds:%d",
                  out.url_once ? 1 : 0, out.need_create_url ? 1 : 0, out.start_pos, out.device_id.c_str(),
                  out.channel_id, out.stream_type, out.access_mode.c_str(), out.protocol_type.c_str(),
                  out.user_id.c_str(), out.user_type.c_str(), out.vod_type.c_str(), out.tenant_id.c_str(),
                  link_log(out).c_str(), out.start_time.c_str(), out.end_time.c_str(), out.file.c_str(),
                  out.inner_addr.c_str(), out.url_expire_seconds);
}

}  // namespace psgate
