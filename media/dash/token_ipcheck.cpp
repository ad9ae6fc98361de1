#include "token_ipcheck.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/tolm_log.h"
#include "platform/jwt_helper.h"

int64_t TokenIpcheckMgr::now() const { return m_test_now != 0 ? m_test_now : (int64_t)time(nullptr); }

bool TokenIpcheckMgr::add_m3u8_token(const std::string &token)
{
    int64_t exp = now() + DASH_RECORD_LIFETIME_S;
    auto &slot = m_m3u8_tkinfo[token];
    if (!slot) {
        slot = std::make_unique<tokenInfo>();
        slot->kind = 0;
        slot->token = token;
    }
    slot->expiry = exp;
    return true;
}

bool TokenIpcheckMgr::update_m3u8_token_expire_time(const std::string &token)
{
    auto it = m_m3u8_tkinfo.find(token);
    if (it == m_m3u8_tkinfo.end()) {
        TOLM_LOG_ERROR(m_log_id, "TokenIpcheckMgr|update_m3u8_token_expire_time invalid|token=%s|", "***");
        return false;
    }
    it->second->expiry = now() + DASH_RECORD_LIFETIME_S;
    return true;
}

bool TokenIpcheckMgr::check_m3u8_token(const std::string &token) const
{
    auto it = m_m3u8_tkinfo.find(token);
    return it != m_m3u8_tkinfo.end() && it->second->expiry >= now();
}

bool TokenIpcheckMgr::add_ip(const std::string &ip)
{
    int64_t exp = now() + DASH_RECORD_LIFETIME_S;
    auto it = m_ip_expiretime.find(ip);
    if (it == m_ip_expiretime.end()) {
        m_ip_expiretime[ip] = exp;
        TOLM_LOG_INFO(m_log_id, "TokenIpcheckMgr|add_ip|ip=%s|expire_time=%ld|", ip.c_str(), (long)exp);
    } else if (exp > it->second) {
        it->second = exp;
    }
    return true;
}

bool TokenIpcheckMgr::check_ip(const std::string &ip) const
{
    auto it = m_ip_expiretime.find(ip);
    bool valid = it != m_ip_expiretime.end() && it->second >= now();
    long shown = (long)(now() + DASH_RECORD_LIFETIME_S);
    if (!valid) TOLM_LOG_ERROR(m_log_id, "TokenIpcheckMgr|check_ip|ip=%s|expire_time=%ld|valid=%d", ip.c_str(), shown, 0);
    TOLM_LOG_DEBUG(m_log_id, "TokenIpcheckMgr|check_ip|ip=%s|expire_time=%ld|valid=%d", ip.c_str(), shown, valid ? 1 : 0);
    return valid;
}

bool TokenIpcheckMgr::update_ip_expire_time(const std::string &ip)
{
    auto it = m_ip_expiretime.find(ip);
    int64_t exp = now() + DASH_RECORD_LIFETIME_S;
    bool valid = it != m_ip_expiretime.end();
    if (!valid) {
        TOLM_LOG_ERROR(m_log_id, "TokenIpcheckMgr|update_ip_expire_time|ip=%s|expire_time=%ld|valid=%d", ip.c_str(),
                       (long)exp, 0);
    } else if (exp > it->second) {
        it->second = exp;
    }
    TOLM_LOG_DEBUG(m_log_id, "TokenIpcheckMgr|update_ip_expire_time|ip=%s|expire_time=%ld|valid=%d", ip.c_str(),
                   (long)exp, valid ? 1 : 0);
    return valid;
}

void TokenIpcheckMgr::clean_expired_info()
{
    TOLM_LOG_INFO(m_log_id, "clean_expired_info begin,m_m3u8_tkinfo.size:%d,m_ts_tkinfo.size:%d,m_ip_expiretime.size:%d,",
                  (int)m_m3u8_tkinfo.size(), (int)m_ts_tkinfo.size(), (int)m_ip_expiretime.size());
    int64_t t = now();
    for (auto it = m_m3u8_tkinfo.begin(); it != m_m3u8_tkinfo.end();)
        it = it->second->expiry < t ? m_m3u8_tkinfo.erase(it) : std::next(it);
    for (auto it = m_ts_tkinfo.begin(); it != m_ts_tkinfo.end();)
        it = it->second->expiry < t ? m_ts_tkinfo.erase(it) : std::next(it);
    for (auto it = m_ip_expiretime.begin(); it != m_ip_expiretime.end();)
        it = it->second < t ? m_ip_expiretime.erase(it) : std::next(it);
    TOLM_LOG_INFO(m_log_id, "clean_expired_info end,m_m3u8_tkinfo.size:%d,m_ts_tkinfo.size:%d,m_ip_expiretime.size:%d,",
                  (int)m_m3u8_tkinfo.size(), (int)m_ts_tkinfo.size(), (int)m_ip_expiretime.size());
}

void TokenIpcheckMgr::clean_all()
{
    m_m3u8_tkinfo.clear();
    m_ts_tkinfo.clear();
    m_ip_expiretime.clear();
}

std::string generate_ts_token(int log_id, const std::string &secret, const std::string &tenant_id,
                              const std::string &user_id, const std::string &stream, int64_t expiry)
{
    if (secret.empty()) return std::string();
    // Built with the JSON library: no id can break the claims' syntax.
    cJSON *o = cJSON_CreateObject();
    if (!o) return std::string();
    cJSON_AddStringToObject(o, "tenant_id", tenant_id.c_str());
    cJSON_AddStringToObject(o, "user_id", user_id.c_str());
    cJSON_AddStringToObject(o, "stream", stream.c_str());
    cJSON_AddNumberToObject(o, "expire_time", (double)expiry);
    char *claims = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!claims) return std::string();
    char *token = generate_jwt_token(log_id, claims, secret.data(), (int)secret.size());
    if (!token) {
        TOLM_LOG_ERROR(log_id, "jwt_encode_str:str_jwt_body=%s", claims);
        cJSON_free(claims);
        return std::string();
    }
    cJSON_free(claims);
    std::string out(token);
    jwt_token_free(token);
    return out;
}

bool verify_ts_token(int log_id, const std::string &secret, const std::string &token, const std::string &stream,
                     int64_t now, SegmentTokenClaims *out)
{
    if (token.empty() || secret.empty()) return false;
    // Every segment request of every player carries one: the signature is
    // checked once (header, algorithm and a well-formed payload with it),
    // then the claims are read from that payload, not decoded a second time.
    if (jwt_check_hmac_signature(token, secret.data(), secret.size()) != JWT_CHECK_OK) {
        TOLM_LOG_ERROR(log_id, "jwt_decode error cur_utc_time:%lu", (unsigned long)now);
        return false;
    }
    const size_t dot1 = token.find('.');
    const size_t dot2 = token.find('.', dot1 + 1);
    std::string body;
    if (!jwt_base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1), body)) return false;
    cJSON *root = cJSON_ParseWithLength(body.data(), body.size());
    if (!root) return false;
    SegmentTokenClaims c;
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(root, "tenant_id");
    const cJSON *u = cJSON_GetObjectItemCaseSensitive(root, "user_id");
    const cJSON *s = cJSON_GetObjectItemCaseSensitive(root, "stream");
    const cJSON *e = cJSON_GetObjectItemCaseSensitive(root, "expire_time");
    if (cJSON_IsString(t)) c.tenant_id = t->valuestring;
    if (cJSON_IsString(u)) c.user_id = u->valuestring;
    const bool has_stream = cJSON_IsString(s);
    if (has_stream) c.stream = s->valuestring;
    // An integer, as the signer writes it.
    const bool has_exp = cJSON_IsNumber(e) && e->valuedouble > -9.0e18 && e->valuedouble < 9.0e18 &&
                         e->valuedouble == (double)(int64_t)e->valuedouble;
    if (has_exp) c.expire_time = (int64_t)e->valuedouble;
    cJSON_Delete(root);
    if (!has_exp || !has_stream || c.stream != stream || c.expire_time <= now) return false;
    if (out) *out = c;
    return true;
}

uint64_t dash_text_digest(const std::string &text)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

void DashSegmentTokenCache::set_secrets(uint64_t current_digest, uint64_t old_digest, int64_t now)
{
    m_secrets_at = now;
    if (current_digest == m_current && old_digest == m_old) return;
    m_current = current_digest;
    m_old = old_digest;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        const uint64_t s = it->second.secret;
        it = s != m_current && s != m_old ? m_entries.erase(it) : std::next(it);
    }
}

bool DashSegmentTokenCache::find(const std::string &token, const std::string &stream, int64_t now,
                                 SegmentTokenClaims *out)
{
    auto it = m_entries.find(token);
    if (it == m_entries.end()) return false;
    if (it->second.claims.expire_time <= now) {
        m_entries.erase(it);
        return false;
    }
    if (it->second.claims.stream != stream) return false;
    if (out) *out = it->second.claims;
    return true;
}

void DashSegmentTokenCache::remember(const std::string &token, const SegmentTokenClaims &claims,
                                     uint64_t secret_digest, int64_t now)
{
    if (claims.expire_time <= now) return;
    if (m_entries.size() >= DASH_SEGMENT_TOKEN_CACHE_LIMIT) {
        sweep(now);
        if (m_entries.size() >= DASH_SEGMENT_TOKEN_CACHE_LIMIT) m_entries.clear();
    }
    Entry &e = m_entries[token];
    e.claims = claims;
    e.secret = secret_digest;
}

void DashSegmentTokenCache::sweep(int64_t now)
{
    for (auto it = m_entries.begin(); it != m_entries.end();)
        it = it->second.claims.expire_time <= now ? m_entries.erase(it) : std::next(it);
}
