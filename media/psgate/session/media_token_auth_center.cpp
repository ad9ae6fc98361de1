#include "media_token_auth_center.h"

#include <cjson/cJSON.h>
#include <jwt.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/tolm_log.h"
#include "base/tolm_time.h"
#include "platform/jwt_helper.h"
#include "platform/redis_pool.h"
#include "platform/stream_token.h"

namespace psgate {

namespace {

constexpr size_t MAX_DESCRIPTION = 65536;

std::string jwt_text(jwt_t *jwt, const char *name)
{
    const char *v = jwt_get_grant(jwt, name);
    return v ? std::string(v) : std::string();
}

int jwt_int(jwt_t *jwt, const char *name, int def)
{
    errno = 0;
    long v = jwt_get_grant_int(jwt, name);
    if (errno != 0) return def;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int)v;
}

std::string json_text(const cJSON *root, const char *key)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, key);
    return (cJSON_IsString(v) && v->valuestring) ? std::string(v->valuestring) : std::string();
}

int json_int(const cJSON *root, const char *key, int def)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, key);
    if (cJSON_IsNumber(v)) {
        double d = v->valuedouble;
        if (!std::isfinite(d)) return def;
        if (d > INT_MAX) return INT_MAX;
        if (d < INT_MIN) return INT_MIN;
        return (int)d;
    }
    if (cJSON_IsString(v) && v->valuestring) {
        char *end = nullptr;
        errno = 0;
        long n = strtol(v->valuestring, &end, 10);
        if (end == v->valuestring || errno != 0 || n > INT_MAX || n < INT_MIN) return def;
        return (int)n;
    }
    return def;
}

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

}  // namespace

MediaTokenAuthCenter::MediaTokenAuthCenter(int log_handle, MediaUrlTokenHandler *handler)
    : MediaUrlTokenManager(log_handle, handler), m_log_handle(log_handle), m_handler(handler)
{
    set_redis_prefix(PS_TOKEN_REDIS_PREFIX);
}

MediaTokenAuthCenter::~MediaTokenAuthCenter() = default;

uint64_t MediaTokenAuthCenter::now_s() const { return m_test_now ? m_test_now : jwt_unix_now(); }

RedisConnectPool *MediaTokenAuthCenter::pool() const { return m_pool ? m_pool : RedisConnectPool::instance(); }

const TokenParam *MediaTokenAuthCenter::find(const std::string &token) const
{
    auto it = m_table.find(token);
    return it == m_table.end() ? nullptr : it->second.get();
}

int MediaTokenAuthCenter::VerifyMediaToken(const std::string &stream_name, const std::string &token,
                                           const std::string &secret, TokenParam &out)
{
    if (token.empty() || secret.empty()) return -1;
    if (token.find('.') != std::string::npos) return JwtTokenParse(stream_name, token, secret, out);
    if (token.find('_') != std::string::npos) return ShortTokenVerify(stream_name, token, secret, out);
    return -1;
}

int MediaTokenAuthCenter::JwtTokenParse(const std::string &stream_name, const std::string &token,
                                        const std::string &secret, TokenParam &out)
{
    uint64_t now = now_s();
    jwt_t *jwt = nullptr;
    if (jwt_decode_verified(token, secret, &jwt) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "[token]jwt_decode error cur_utc_time:%lu", (unsigned long)now);
        return -1;
    }
    std::string exp_text = jwt_text(jwt, "expire_date_time");
    if (!exp_text.empty()) {
        int64_t exp = TolmTime::rfc3339_2_utc_timestamp(exp_text.c_str());
        if (exp < 0 || (uint64_t)exp < now) {
            TOLM_LOG_ERROR(m_log_handle, "time now:%lu, expireDateTime:%s", (unsigned long)now, exp_text.c_str());
            jwt_free(jwt);
            return -1;
        }
    } else {
        long long exp = jwt_grant_int_or_zero(jwt, "expire_time");
        if (exp < 1 || (uint64_t)exp < now) {
            TOLM_LOG_ERROR(m_log_handle, "cur_utc_time:%lu, expireTime:%lld", (unsigned long)now, exp);
            jwt_free(jwt);
            return -1;
        }
    }
    if (jwt_text(jwt, "device_id") != stream_name) {
        jwt_free(jwt);
        return -1;
    }
    out = TokenParam();
    out.device_id = stream_name;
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
    jwt_free(jwt);
    return 1;
}

int MediaTokenAuthCenter::ShortTokenVerify(const std::string &stream_name, const std::string &token,
                                           const std::string &secret, TokenParam &out)
{
    if (StreamToken::VerifyToken(token, secret, true) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "[token]token verify failed");
        return -1;
    }
    TokenParam copy;
    auto it = m_table.find(token);
    if (it != m_table.end()) {
        copy = *it->second;
        it->second->used += 1;
    } else {
        std::string value;
        bool found = false;
        {
            RedisConnectionGuard conn(pool());
            if (!conn) {
                TOLM_LOG_ERROR(m_log_handle, "[token]Get redis connection failed, verify failed");
                return -1;
            }
            found = conn->Get(get_redis_prefix() + token, value);
            if (!found && !conn->HasConnected()) {
                TOLM_LOG_ERROR(m_log_handle, "[token]Get redis connection failed, verify failed");
                return -1;
            }
        }
        if (!found) {
            TOLM_LOG_INFO(m_log_handle, "[token]Get token failed, wait for token");
            return 0;
        }
        if (value.size() < token.size()) {
            TOLM_LOG_ERROR(m_log_handle, "[token]token has userd");
            return -1;
        }
        TokenParam *rec = AddMediaTokenInternal(token, value, secret, false);
        if (!rec) {
            TOLM_LOG_ERROR(m_log_handle, "[token]token add error");
            return -1;
        }
        copy = *rec;
        rec->used += 1;
    }
    TOLM_LOG_INFO(m_log_handle, "deviceId:%s, body deviceId:%s, link:%s, once:%d, used:%d", stream_name.c_str(),
                  copy.device_id.c_str(), link_log(copy).c_str(), copy.url_once ? 1 : 0, copy.used);
    if (copy.device_id != stream_name) {
        TOLM_LOG_ERROR(m_log_handle, "verify failed, deviceId:%s mismatch body device id:%s", stream_name.c_str(),
                       copy.device_id.c_str());
        return -1;
    }
    if (copy.url_once) {
        if (copy.used >= 1) {
            TOLM_LOG_ERROR(m_log_handle, "tokenInfo.urlOnce:%d, tokenInfo.used:%d", 1, copy.used);
            return -1;
        }
        // The claim is atomic: of two instances using the token at once
        // only one gets its description back, the other the marker.
        if (claim_once_token(token, copy) < 0) return -1;
    }
    out = copy;
    return 1;
}

int MediaTokenAuthCenter::ShortTokenParse(const std::string &json, const std::string &secret, TokenParam &out)
{
    if (secret.empty() || json.empty()) return -1;
    cJSON *root = json.size() <= MAX_DESCRIPTION ? cJSON_ParseWithLength(json.data(), json.size()) : nullptr;
    if (!root || !cJSON_IsObject(root)) {
        // The description holds the token itself: it is not logged.
        TOLM_LOG_ERROR(m_log_handle, "[token]cJSON parse failed, payload length:%zu", json.size());
        cJSON_Delete(root);
        return -1;
    }
    out = TokenParam();
    out.device_id = json_text(root, "device_id");
    out.channel_id = json_int(root, "channel_id", -1);
    out.stream_type = json_int(root, "stream_type", -1);
    out.vod_type = json_text(root, "vod_type");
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
    out.used = 0;
    cJSON_Delete(root);
    TOLM_LOG_INFO(m_log_handle,
                  "url_once:%d, need_create_url:%d, start_pos:%d, device_id:%s, channel_id:%d, stream_type:%d, "
                  "access_mode:%s,protocol_type:%s, user_id:%s, user_type:%s, vod_type or download_type:%s, "
                  "tenant_id:%s, link:%s, start_time:%s, end_time:%s, file:%s,innner_addr:%s, url_expire_seconds:%d",
                  out.url_once ? 1 : 0, out.need_create_url ? 1 : 0, out.start_pos, out.device_id.c_str(),
                  out.channel_id, out.stream_type, out.access_mode.c_str(), out.protocol_type.c_str(),
                  out.user_id.c_str(), out.user_type.c_str(), out.vod_type.c_str(), out.tenant_id.c_str(),
                  link_log(out).c_str(), out.start_time.c_str(), out.end_time.c_str(), out.file.c_str(),
                  out.inner_addr.c_str(), out.url_expire_seconds);
    return 0;
}

TokenParam *MediaTokenAuthCenter::AddMediaToken(const std::string &description, const std::string &secret)
{
    return AddMediaTokenInternal(std::string(), description, secret, true);
}

TokenParam *MediaTokenAuthCenter::AddMediaTokenInternal(const std::string &expected_token, const std::string &json,
                                                        const std::string &secret, bool write_redis)
{
    auto rec = std::make_unique<TokenParam>();
    if (ShortTokenParse(json, secret, *rec) != 0) return nullptr;
    if (rec->device_id.empty() || rec->channel_id < 0 || rec->url_expire_seconds < 0 || rec->url_token.empty()) {
        TOLM_LOG_ERROR(m_log_handle, "[token]cJSON parse success, but param invalid");
        return nullptr;
    }
    if (!expected_token.empty()) {
        if (rec->url_token != expected_token) {
            TOLM_LOG_ERROR(m_log_handle, "[token]cJSON parse success, but token mismatch");
            return nullptr;
        }
    } else if (StreamToken::VerifyToken(rec->url_token, secret, true) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "[token]token verify failed");
        return nullptr;
    }
    rec->expire_unix_time = StreamToken::GetTokenExpireTime(rec->url_token);
    if (rec->link_key.empty()) rec->link_key = rec->url_token;
    if (m_table.count(rec->url_token)) {
        TOLM_LOG_ERROR(m_log_handle, "[token]Find repeat url");
        return nullptr;
    }
    const std::string token = rec->url_token;
    TokenParam *stored = rec.get();
    m_table.emplace(token, std::move(rec));
    bool used_now = false;
    if (expected_token.empty() && !stored->need_create_url && m_handler) {
        TokenParam snapshot = *stored;
        if (m_handler->OnNewToken(token, snapshot) > 0) {
            stored = m_table.count(token) ? m_table[token].get() : nullptr;
            if (!stored) return nullptr;
            stored->used = 1;
            used_now = true;
        }
    }
    if (!write_redis) {
        TOLM_LOG_INFO(m_log_handle, "[token]New link:%s reload from redis add success!", link_log(*stored).c_str());
        return stored;
    }
    if (stored->url_once && used_now) {
        // Used here already: other instances must see it as used.
        claim_once_token(token, *stored);
    } else {
        RedisConnectionGuard conn(pool());
        if (!conn) TOLM_LOG_WARN(m_log_handle, "[token]Get redis connection failed, ignore");
        else if (!conn->SetWithEx(get_redis_prefix() + token, json, stored->url_expire_seconds))
            TOLM_LOG_WARN(m_log_handle, "[token]Set token with ex failed, ignore");
    }
    TOLM_LOG_INFO(m_log_handle, "[token]New link %s add success!", link_log(*stored).c_str());
    return stored;
}

void MediaTokenAuthCenter::ClearExpireTokenPerSecond()
{
    uint64_t now = now_s();
    for (auto it = m_table.begin(); it != m_table.end();) {
        if (it->second->expire_unix_time < now) {
            TOLM_LOG_INFO(m_log_handle, "[token]clear token, curTime:%lu, expireUnixTime:%lu", (unsigned long)now,
                          (unsigned long)it->second->expire_unix_time);
            it = m_table.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = m_table.begin(); m_table.size() > URL_TOKEN_MAP_LIMIT && it != m_table.end();) {
        if (it->second->used <= 0) {
            TOLM_LOG_INFO(m_log_handle, "[token]Store token too much, clear unused, curTime:%lu, expireUnixTime:%lu",
                          (unsigned long)now, (unsigned long)it->second->expire_unix_time);
            it = m_table.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace psgate
