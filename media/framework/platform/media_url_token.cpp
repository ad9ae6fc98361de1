/*
 * Decides whether a media URL's token may be used. VerifyToken() sends a JWT to a check that needs
 * no stored state, and a short token to UrlTokenVerify(), which needs the description posted for
 * it, held in m_tokens or fetched from Redis. Results are 1 for accepted, 0 for wait and -1 for
 * refused; after a 0 the handler is called later. Once-only tokens are settled between instances
 * by replacing the description in Redis with a used marker. With the Redis worker running, jobs go
 * out through one queue and come back through another, and RunRedisResults() applies them on the
 * server thread, since the worker touches neither m_tokens nor the handler.
 */
#include "platform/media_url_token.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/tolm_log.h"
#include "base/tolm_secret.h"
#include "base/tolm_utils.h"
#include "base/tolm_time.h"
#include "config/tolm_config.h"
#include "platform/jwt_helper.h"
#include "platform/redis_pool.h"
#include "platform/stream_token.h"

namespace {

// A missing member and one that is not a text both give "", so callers cannot tell the two apart.
std::string json_text(const cJSON *root, const char *name)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, name);
    if (cJSON_IsString(item) && item->valuestring)
        return item->valuestring;
    return "";
}

// Converting a double outside the target range to an integer is undefined in C++, so callers clamp
// first. NaN fails both comparisons and needs its own test; it becomes 0.
double clamp_double(double d, double lo, double hi)
{
    if (std::isnan(d))
        return 0;
    if (d < lo)
        return lo;
    if (d > hi)
        return hi;
    return d;
}

// A number truncated to int; another type gives 0, a missing member
// `missing`.
int json_int(const cJSON *root, const char *name, int missing)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, name);
    if (item == nullptr)
        return missing;
    if (!cJSON_IsNumber(item))
        return 0;
    // 2.9 gives 2, and 1e12 gives 2147483647.
    return (int)clamp_double(item->valuedouble, (double)INT_MIN, (double)INT_MAX);
}

// The limits are 2^63 - 1024 and its negative. Doubles just below 2^63 lie 1024 apart, so this is
// the largest one that still converts.
int64_t json_int64(const cJSON *root, const char *name)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, name);
    if (!cJSON_IsNumber(item))
        return 0;
    // 2^63 is not representable as int64_t; stay just inside the range.
    return (int64_t)clamp_double(item->valuedouble, -9223372036854774784.0, 9223372036854774784.0);
}

// True when present and not the JSON value false.
bool json_flag(const cJSON *root, const char *name)
{
    // Only the literal false, or no member at all, gives false. The values 0, null and the text
    // "false" count as set.
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, name);
    return item != nullptr && !cJSON_IsFalse(item);
}

int clamp_ll_to_int(long long v)
{
    if (v < INT_MIN)
        return INT_MIN;
    if (v > INT_MAX)
        return INT_MAX;
    return (int)v;
}

// Copies the text, because the pointer from jwt_grant_text() lives only as long as the claims.
std::string jwt_text(const JwtClaims &jwt, const char *name)
{
    const char *v = jwt_grant_text(jwt, name);
    return v ? v : "";
}

// A missing claim and one that is not an integer both give the caller's fallback; larger values
// are clamped, not cut to their low bits.
int jwt_int(const JwtClaims &jwt, const char *name, int missing)
{
    long long v = 0;
    if (!jwt_grant_int(jwt, name, v))
        return missing;
    return clamp_ll_to_int(v);
}

// A finite number truncated to int, or a decimal text in the int range;
// anything else (a missing member too) `missing`.
int json_int_or_text(const cJSON *root, const char *name, int missing)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, name);
    if (cJSON_IsNumber(item)) {
        // An overlong exponent can be read as infinity. Here that counts as missing, where
        // json_int() would clamp it.
        if (!std::isfinite(item->valuedouble))
            return missing;
        return (int)clamp_double(item->valuedouble, (double)INT_MIN, (double)INT_MAX);
    }
    if (cJSON_IsString(item) && item->valuestring) {
        char *end = nullptr;
        // strtol reports overflow only through errno, which has to be cleared beforehand. The
        // later comparison with the int limits matters where long is wider than int.
        errno = 0;
        long n = strtol(item->valuestring, &end, 10);
        if (end == item->valuestring || errno != 0 || n > INT_MAX || n < INT_MIN)
            return missing;
        return (int)n;
    }
    return missing;
}

// start_pos of a description that gives numbers only: a number, or a text
// read as a number and clamped; anything else 0.
int json_start_pos(const cJSON *root)
{
    const cJSON *pos = cJSON_GetObjectItemCaseSensitive(root, "start_pos");
    if (cJSON_IsNumber(pos))
        return (int)clamp_double(pos->valuedouble, (double)INT_MIN, (double)INT_MAX);
    if (cJSON_IsString(pos) && pos->valuestring)
        return clamp_ll_to_int(strtoll(pos->valuestring, nullptr, 10));
    return 0;
}

// The description's log line from the rules' template (see
// UrlTokenLogTexts::description).
std::string description_log_line(const char *pattern, const TokenParam &p, const std::string &link_key_form)
{
    // Writes the value for one placeholder name and returns false for an unknown name. The URL
    // token and the link key go in only in their log form, never as the plain token.
    auto field = [&](const std::string &name, std::string &out) {
        if (name == "device_id") out = p.device_id;
        else if (name == "channel_id") out = std::to_string(p.channel_id);
        else if (name == "stream_type") out = std::to_string(p.stream_type);
        else if (name == "play_mode") out = p.play_mode;
        else if (name == "vod_type") out = p.vod_type;
        else if (name == "record_type") out = p.record_type;
        else if (name == "storage_type") out = p.storage_type;
        else if (name == "access_mode") out = p.access_mode;
        else if (name == "protocol_type") out = p.protocol_type;
        else if (name == "user_id") out = p.user_id;
        else if (name == "user_type") out = p.user_type;
        else if (name == "tenant_id") out = p.tenant_id;
        else if (name == "link_key") out = link_key_form;
        else if (name == "start_time") out = p.start_time;
        else if (name == "end_time") out = p.end_time;
        else if (name == "file") out = p.file;
        else if (name == "start_pos") out = std::to_string(p.start_pos);
        else if (name == "inner_addr") out = p.inner_addr;
        else if (name == "url_expire_seconds") out = std::to_string(p.url_expire_seconds);
        else if (name == "url_once") out = p.url_once ? "1" : "0";
        else if (name == "url_token") out = token_log_form(p.url_token);
        else if (name == "need_create_url") out = p.need_create_url ? "1" : "0";
        else if (name == "max_play_duration") out = std::to_string((long long)p.max_play_duration);
        else return false;
        return true;
    };
    std::string line;
    // Only the pattern is scanned, never the inserted values, so a device id holding "{file}" is
    // printed as it is. An unknown name or a brace without a partner is copied character by
    // character.
    for (const char *c = pattern; *c;) {
        const char *close = *c == '{' ? strchr(c, '}') : nullptr;
        std::string value;
        if (close && field(std::string(c + 1, close), value)) {
            line += value;
            c = close + 1;
        } else {
            line += *c++;
        }
    }
    return line;
}

}  // namespace

// Leaves the store rules at the defaults of the member declarations.
MediaUrlTokenManager::MediaUrlTokenManager(int log_tag, MediaUrlTokenHandler *handler)
    : m_log_tag(log_tag), m_handler(handler)
{
}

MediaUrlTokenManager::~MediaUrlTokenManager() { StopRedisWorker(); }

// The rules come in by value, so their strings and the clock function can be moved into the
// members.
MediaUrlTokenManager::MediaUrlTokenManager(int log_tag, MediaUrlTokenHandler *handler, UrlTokenStoreRules rules)
    : m_log_tag(log_tag),
      m_handler(handler),
      m_short_token_mode(rules.short_token_mode),
      m_redis_prefix(std::move(rules.redis_prefix)),
      m_refuse_unstored(rules.refuse_unstored),
      m_play_mode_in_description(rules.play_mode_in_description),
      m_description_lives_as_token(rules.description_lives_as_token),
      m_description_vod_type_fallback(std::move(rules.description_vod_type_fallback)),
      m_description_numbers_as_text(rules.description_numbers_as_text),
      m_jwt_rules(std::move(rules.jwt)),
      m_texts(rules.texts),
      m_clock(std::move(rules.clock))
{
}

// Supplies the time for this class's own expiry tests and lifetimes. An empty m_clock falls back
// to the clock used for JWT expiry.
uint64_t MediaUrlTokenManager::now_seconds() const
{
    return m_clock ? m_clock() : jwt_unix_now();
}

// Rewrites a posted description so that it carries the given play mode, and returns it as compact
// JSON. An empty text means failure: the input was empty, too long or not a JSON object, or could
// not be printed.
std::string url_token_description_with_play_mode(const std::string &description, const std::string &play_mode)
{
    if (description.empty() || description.size() > URL_TOKEN_MAX_DESCRIPTION)
        return std::string();
    cJSON *root = cJSON_ParseWithLength(description.data(), description.size());
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return std::string();
    }
    // Adding does not replace in cJSON, so without the removal the object would hold two
    // "play_mode" members and a lookup would find the old one.
    cJSON_DeleteItemFromObjectCaseSensitive(root, "play_mode");
    cJSON_AddStringToObject(root, "play_mode", play_mode.c_str());
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!text)
        return std::string();
    std::string out(text);
    cJSON_free(text);
    return out;
}

// A mode of 0 or more from the rules overrides the configuration. A negative mode asks the
// configuration, and without one short tokens are off.
bool MediaUrlTokenManager::short_token_enabled() const
{
    if (m_short_token_mode >= 0)
        return m_short_token_mode != 0;
    return m_config && m_config->IsEnableUrlShortToken();
}

RedisConnectPool *MediaUrlTokenManager::pool() const
{
    return m_pool ? m_pool : RedisConnectPool::instance();
}

// The pointer belongs to m_tokens and is valid only until the entry is erased, which the clearing
// pass each second may do.
const TokenParam *MediaUrlTokenManager::find_token(const std::string &token) const
{
    auto it = m_tokens.find(token);
    return it == m_tokens.end() ? nullptr : it->second.get();
}

// UrlTokenParse() fills an empty link key with the token itself, so logging link_key directly
// could print a usable token. In that case, and for an empty key, the masked form is used.
std::string MediaUrlTokenManager::link_key_log_form(const TokenParam &param)
{
    if (param.link_key.empty() || param.link_key == param.url_token)
        return token_log_form(param.link_key);
    return param.link_key;
}

int MediaUrlTokenManager::used_mark_ttl(const TokenParam &param) const
{
    // The marker must outlive the token itself: once it is gone, an instance
    // that still holds the description would take the token as unused.
    uint64_t now = now_seconds();
    // The extra second keeps the marker past the expiry second. With now at 1000 and an expiry of
    // 1600 the result is 601, unless URL_TOKEN_USED_MARK_TTL_S is larger; an expired token gets
    // that minimum.
    uint64_t remaining = param.expire_unix_time > now ? param.expire_unix_time - now + 1 : 0;
    if (remaining < (uint64_t)URL_TOKEN_USED_MARK_TTL_S)
        return URL_TOKEN_USED_MARK_TTL_S;
    if (remaining > (uint64_t)INT_MAX)
        return INT_MAX;
    return (int)remaining;
}

// Chooses the check by the token's shape and hands its result on. An empty token or secret, or an
// oversized token, is refused before anything is parsed.
int MediaUrlTokenManager::VerifyToken(const std::string &device_id, const std::string &token,
                                      const std::string &secret, TokenParam &out)
{
    if (token.empty() || secret.empty())
        return -1;
    if (token.size() > JWT_MAX_TOKEN_LEN) {
        TOLM_LOG_ERROR(m_log_tag, "[token]token too long, len:%zu", token.size());
        return -1;
    }
    // The dot has to be tested before the underscore, because base64url segments of a JWT may
    // contain underscores themselves. With short tokens off, every token is treated as a JWT.
    if (!short_token_enabled() || token.find('.') != std::string::npos)
        return JwtTokenParse(device_id, token, secret, out);
    if (token.find('_') != std::string::npos)
        return UrlTokenVerify(device_id, token, secret, out);
    // Neither a dot nor an underscore: the text fits no known form.
    return -1;
}

// Needs nothing but the token, the secret and the clock, so it answers 1 or -1 and never 0. out is
// written only after the signature, the expiry and the device all passed.
int MediaUrlTokenManager::JwtTokenParse(const std::string &device_id, const std::string &token,
                                        const std::string &secret, TokenParam &out)
{
    uint64_t now = now_seconds();
    JwtClaims jwt;
    if (jwt_decode_verified(token, secret, jwt) != 0) {
        TOLM_LOG_ERROR(m_log_tag, "[token]jwt_decode error cur_utc_time:%lu", (unsigned long)now);
        return -1;
    }
    // When the rules allow it, a non-empty "expire_date_time" decides alone and "expire_time" is
    // not looked at. In both forms the expiry second itself is still accepted.
    std::string expire_text = m_jwt_rules.expire_date_time ? jwt_text(jwt, "expire_date_time") : std::string();
    if (!expire_text.empty()) {
        // A text that does not parse counts as long past.
        int64_t expire_at = TolmTime::rfc3339_2_utc_timestamp(expire_text.c_str());
        if (expire_at < 0 || (uint64_t)expire_at < now) {
            // The log text comes from the rules and is used as a format, so its conversions must
            // match these arguments in type and order. A null text turns the line off.
            if (m_texts.jwt_expire_date_time)
                TOLM_LOG_ERROR(m_log_tag, m_texts.jwt_expire_date_time, (unsigned long)now, expire_text.c_str(),
                               (unsigned long)(expire_at < 0 ? 0 : expire_at));
            return -1;
        }
    } else if (long long expire = jwt_grant_int_or_zero(jwt, "expire_time"); expire < 0 || (uint64_t)expire < now) {
        // Missing, non-integer and negative values are all expired.
        if (m_texts.jwt_expire_time)
            TOLM_LOG_ERROR(m_log_tag, m_texts.jwt_expire_time, (unsigned long)now,
                           (unsigned long)(expire < 0 ? 0 : expire));
        return -1;
    }
    if (jwt_text(jwt, "device_id") != device_id)
        return -1;
    read_jwt_claims(jwt, out);
    return 1;
}

// Fills in only what a JWT carries. Fields such as url_once, url_token and expire_unix_time keep
// the values the caller's object had.
void MediaUrlTokenManager::read_jwt_claims(const JwtClaims &jwt, TokenParam &out)
{
    out.device_id = jwt_text(jwt, "device_id");
    out.channel_id = jwt_int(jwt, "channel_id", m_jwt_rules.missing_id);
    out.stream_type = jwt_int(jwt, "stream_type", m_jwt_rules.missing_id);
    out.play_mode = jwt_text(jwt, "play_mode");
    out.access_mode = jwt_text(jwt, "access_mode");
    out.protocol_type = jwt_text(jwt, "protocol_type");
    out.inner_addr = jwt_text(jwt, "inner_addr");
    out.user_id = jwt_text(jwt, "user_id");
    out.user_type = jwt_text(jwt, "user_type");
    out.tenant_id = jwt_text(jwt, "tenant_id");
    out.vod_type = jwt_text(jwt, "vod_type");
    // The older or alternative claim name is tried only when "vod_type" gave no text, so
    // "vod_type" wins when both are present.
    if (out.vod_type.empty() && !m_jwt_rules.vod_type_fallback.empty())
        out.vod_type = jwt_text(jwt, m_jwt_rules.vod_type_fallback.c_str());
    out.record_type = jwt_text(jwt, "record_type");
    out.storage_type = jwt_text(jwt, "storage_type");
    out.start_time = jwt_text(jwt, "start_time");
    out.end_time = jwt_text(jwt, "end_time");
    out.file = jwt_text(jwt, m_jwt_rules.file_claim.c_str());
    out.start_pos = clamp_ll_to_int(jwt_grant_int_or_zero(jwt, "start_pos"));
    out.link_key = jwt_text(jwt, "link_key");
    out.max_play_duration = jwt_grant_int_or_zero(jwt, "max_play_duration");
}

// Turns a description into a checked record. An empty token marks a description from the control
// API, whose own token must still be verified; a non-empty one is the token the description was
// looked up for. On failure out may be partly filled, so the caller must throw it away.
int MediaUrlTokenManager::UrlTokenParse(const std::string &token, const std::string &description,
                                        const std::string &secret, TokenParam &out)
{
    if (secret.empty() || description.empty())
        return -1;
    cJSON *root = nullptr;
    // An oversized description is not parsed at all; root stays null and it fails in the same way
    // as broken JSON.
    if (description.size() <= URL_TOKEN_MAX_DESCRIPTION)
        root = cJSON_ParseWithLength(description.data(), description.size());
    if (root == nullptr) {
        // The description holds the token itself: it is not logged.
        if (m_texts.description_unparsed) TOLM_LOG_ERROR(m_log_tag, m_texts.description_unparsed, description.size());
        return -1;
    }
    read_description(root, out);
    cJSON_Delete(root);

    // These go into play URLs and log lines: a control character (a CR/LF)
    // would split them.
    if (!tolm_url_id_valid(out.device_id) || !tolm_url_id_valid(out.url_token, 2048) ||
        !tolm_url_id_valid(out.user_id)) {
        TOLM_LOG_ERROR(m_log_tag, "[token]param invalid: an id holds control characters or is too long");
        return -1;
    }
    if (m_texts.description)
        TOLM_LOG_INFO(m_log_tag, "%s", description_log_line(m_texts.description, out, link_key_log_form(out)).c_str());

    // A missing channel_id was read as -1 and is refused here. A url_expire_seconds of 0 passes,
    // since that is also what a missing member gives.
    if (out.device_id.empty() || out.channel_id < 0 || out.url_expire_seconds < 0 || out.url_token.empty()) {
        TOLM_LOG_ERROR(m_log_tag, "[token]cJSON parse success, but param invalid");
        return -1;
    }
    if (!token.empty()) {
        // Verification path: the caller has checked the token's signature.
        if (out.url_token != token) {
            TOLM_LOG_ERROR(m_log_tag, "[token]cJSON parse success, but token mismatch");
            return -1;
        }
    } else if (StreamToken::VerifyToken(out.url_token, secret, true) < 0) {
        TOLM_LOG_ERROR(m_log_tag, "[token]token verify failed");
        return -1;
    }
    // The record's lifetime follows the expiry inside the signed token and not url_expire_seconds,
    // which serves as the lifetime of the Redis key.
    out.expire_unix_time = StreamToken::GetTokenExpireTime(out.url_token);
    // From here on the link key is never empty, but it may be the token, which is why log lines go
    // through link_key_log_form().
    if (out.link_key.empty())
        out.link_key = out.url_token;
    return 0;
}

// Only reads; missing or mistyped members become fallback values that UrlTokenParse() judges
// afterwards. The rules decide whether numbers may also be given as text.
void MediaUrlTokenManager::read_description(const cJSON *root, TokenParam &out)
{
    const bool text_numbers = m_description_numbers_as_text;
    out.device_id = json_text(root, "device_id");
    out.channel_id = text_numbers ? json_int_or_text(root, "channel_id", -1) : json_int(root, "channel_id", -1);
    out.stream_type = text_numbers ? json_int_or_text(root, "stream_type", -1) : json_int(root, "stream_type", -1);
    out.vod_type = json_text(root, "vod_type");
    if (out.vod_type.empty() && !m_description_vod_type_fallback.empty())
        out.vod_type = json_text(root, m_description_vod_type_fallback.c_str());
    out.record_type = json_text(root, "record_type");
    out.storage_type = json_text(root, "storage_type");
    out.access_mode = json_text(root, "access_mode");
    out.protocol_type = json_text(root, "protocol_type");
    out.user_id = json_text(root, "user_id");
    out.user_type = json_text(root, "user_type");
    out.tenant_id = json_text(root, "tenant_id");
    out.link_key = json_text(root, "link_key");
    out.start_time = json_text(root, "start_time");
    out.end_time = json_text(root, "end_time");
    out.file = json_text(root, "file");
    out.inner_addr = json_text(root, "inner_addr");
    out.start_pos = text_numbers ? json_int_or_text(root, "start_pos", 0) : json_start_pos(root);
    out.url_expire_seconds =
        text_numbers ? json_int_or_text(root, "url_expire_seconds", 0) : json_int(root, "url_expire_seconds", 0);
    // The default -1 for the ids and 0 for times and positions let the later check refuse a
    // missing channel while accepting a missing lifetime.
    out.url_once = json_flag(root, "url_once");
    out.url_token = json_text(root, "url_token");
    out.need_create_url = json_flag(root, "need_create_url");
    out.max_play_duration = json_int64(root, "max_play_duration");
    // The use count is never taken from the description; uses are counted by this instance or
    // learned from the marker in Redis.
    out.used = 0;
    if (m_play_mode_in_description)
        out.play_mode = json_text(root, "play_mode");
    // Without a lifetime of its own, the description gets what is left of the token's: an expiry
    // of 1600 at 1000 gives 600 s. An expired token leaves the value at 0.
    if (m_description_lives_as_token && out.url_expire_seconds == 0 && !out.url_token.empty()) {
        const uint64_t expiry = StreamToken::GetTokenExpireTime(out.url_token);
        const uint64_t now = now_seconds();
        if (expiry > now)
            out.url_expire_seconds = expiry - now > (uint64_t)INT_MAX ? INT_MAX : (int)(expiry - now);
    }
}

// Enters a description into m_tokens, either posted through the API or reloaded from Redis, and
// returns the map's record, or null when it is refused. Only a posted one is offered to waiting
// connections here and written to Redis.
TokenParam *MediaUrlTokenManager::AddUrlTokenInternal(const std::string &token, const std::string &description,
                                                      const std::string &secret, bool from_api)
{
    auto record = std::make_unique<TokenParam>();
    if (UrlTokenParse(token, description, secret, *record) != 0)
        return nullptr;
    // A token already held is refused and not replaced, since a fresh record would start again
    // with a use count of 0.
    if (m_tokens.count(record->url_token)) {
        if (m_texts.repeat) TOLM_LOG_WARN(m_log_tag, "%s", m_texts.repeat);
        return nullptr;
    }
    // The raw pointer is taken before the move empties the unique_ptr. The object itself stays
    // where it is, so both the pointer and the key text read through it remain valid.
    TokenParam *param = record.get();
    m_tokens.emplace(param->url_token, std::move(record));

    // A positive answer means a waiting connection took the token, which counts as a use. For a
    // reloaded token the handler is not called here; the caller takes care of the connection.
    if (m_handler && token.empty() && !param->need_create_url) {
        if (m_handler->OnNewToken(param->url_token, *param) > 0)
            param->used += 1;
    }
    // A reloaded description came out of Redis, so writing it back would serve nothing.
    if (!from_api) {
        if (m_texts.reloaded) TOLM_LOG_INFO(m_log_tag, m_texts.reloaded, link_key_log_form(*param).c_str());
        return param;
    }

    // A store whose posters wait for the write makes it on their thread
    // even when a Redis thread runs.
    if (redis_async() && !m_posts_wait_for_redis) {
        // The record is returned before the write is done, so refusing an unstored token is
        // possible only on the waiting path further down. A failed write merely shows up as a
        // warning when the result is applied.
        RedisJob job;
        job.kind = RedisJob::STORE;
        job.token = param->url_token;
        // A once-only token taken by the handler above is stored as used straight away: the job
        // carries the marker in place of the description, with the marker's longer-lived TTL.
        job.mark_used = param->url_once && param->used >= 1;
        job.description = job.mark_used ? std::string(URL_TOKEN_USED_MARK) : description;
        job.ttl = job.mark_used ? used_mark_ttl(*param) : param->url_expire_seconds;
        queue_redis_job(std::move(job));
        if (m_texts.added) TOLM_LOG_INFO(m_log_tag, m_texts.added, link_key_log_form(*param).c_str(), param->used);
        return param;
    }
    const std::string key = m_redis_prefix + param->url_token;
    RedisConnectionGuard conn(pool());
    const bool writes_description = !(param->url_once && param->used >= 1);
    bool written = false;
    if (!conn) {
        TOLM_LOG_WARN(m_log_tag, "[token]Get redis connection failed, ignore");
    } else if (!writes_description) {
        // Used right away by a waiting connection: publish the used marker
        // instead of the description, so that no other instance can use it.
        std::string old_value;
        bool had_old = false;
        if (!conn->SetWithExGet(key, URL_TOKEN_USED_MARK, used_mark_ttl(*param), old_value, had_old))
            TOLM_LOG_WARN(m_log_tag, "[token]Set token with ex failed, ignore");
    } else {
        // Never overwrite what is there: another instance may already have
        // replaced the description by the used marker.
        std::string old_value;
        bool had_old = false;
        if (!conn->SetNxWithExGet(key, description, param->url_expire_seconds, old_value, had_old)) {
            TOLM_LOG_WARN(m_log_tag, "[token]Set token with ex failed, ignore");
        } else {
            // The call also succeeds when the key already held a value, which then comes back in
            // old_value. Either way Redis has an entry, so the post is not refused as unstored.
            written = true;
            // A value shorter than the token can only be the marker, because a valid description
            // contains the whole token. Counting a use makes this instance refuse the token as
            // well.
            if (had_old && old_value.size() < param->url_token.size() && param->url_once) {
                TOLM_LOG_WARN(m_log_tag, "[token]token already used on another instance, link_key:%s",
                              link_key_log_form(*param).c_str());
                if (param->used < 1)
                    param->used = 1;
            }
        }
    }
    if (m_refuse_unstored && writes_description && !written) {
        // Kept here only, other instances would wait for it in vain: the
        // poster is told, and may post it again.
        TOLM_LOG_WARN(m_log_tag, "[token]token not stored in redis, refused, link_key:%s",
                      link_key_log_form(*param).c_str());
        // Copied because the record, and url_token with it, is destroyed by the erase.
        const std::string token_key = param->url_token;
        m_tokens.erase(token_key);
        return nullptr;
    }
    if (m_texts.added) TOLM_LOG_INFO(m_log_tag, m_texts.added, link_key_log_form(*param).c_str(), param->used);
    return param;
}

TokenParam *MediaUrlTokenManager::AddUrlToken(const std::string &description, const std::string &secret)
{
    return AddUrlTokenInternal("", description, secret, true);
}

// Writes the used marker and gets the previous value back from the same call, so of several
// instances that claim a token only the first finds no marker there. Returns 1 when the claim
// holds and -1 when the token was already used.
int MediaUrlTokenManager::claim_once_token(const std::string &token, const TokenParam &param)
{
    RedisConnectionGuard conn(pool());
    if (!conn) {
        TOLM_LOG_WARN(m_log_tag, "[token]Get redis connection failed, ignore");
        // An unreachable Redis does not block playback: the use is granted, with this instance's
        // own count as the remaining limit.
        return 1;
    }
    std::string old_value;
    bool had_old = false;
    const std::string key = m_redis_prefix + token;
    if (!conn->SetWithExGet(key, URL_TOKEN_USED_MARK, used_mark_ttl(param), old_value, had_old)) {
        TOLM_LOG_WARN(m_log_tag, "[token]Insert token to redis failed, ignore");
        return 1;
    }
    if (had_old && old_value.size() < token.size()) {
        TOLM_LOG_ERROR(m_log_tag, "[token]token has userd");
        return -1;
    }
    return 1;
}

// Runs from the signature check over finding the record to the device check and the counting of
// the use. It returns 0 while the description or the claim is still outstanding; the waiting
// connection then hears through the handler.
int MediaUrlTokenManager::UrlTokenVerify(const std::string &device_id, const std::string &token,
                                         const std::string &secret, TokenParam &out)
{
    // Checked first, so an expired token is refused even while its entry
    // is still in the map.
    if (StreamToken::VerifyToken(token, secret, true) < 0) {
        TOLM_LOG_ERROR(m_log_tag, "[token]token verify failed");
        return -1;
    }
    TokenParam *record = nullptr;
    auto it = m_tokens.find(token);
    if (it != m_tokens.end()) {
        record = it->second.get();
    } else {
        if (redis_async()) {
            // The description is fetched on the Redis thread; the caller
            // waits as for a description the control API is still to
            // bring, and the handler is told either way.
            if (m_fetching.insert(token).second) {
                // m_fetching lets one fetch per token through; further connections with the same
                // token just wait for its result. The secret travels along because the description
                // is parsed only when the result is applied.
                RedisJob job;
                job.kind = RedisJob::FETCH;
                job.token = token;
                job.secret = secret;
                queue_redis_job(std::move(job));
            }
            TOLM_LOG_INFO(m_log_tag, "[token]token not held here, asking redis, wait for token");
            return 0;
        }
        std::string value;
        bool found = false;
        bool broken = false;
        {
            RedisConnectionGuard conn(pool());
            if (!conn) {
                TOLM_LOG_WARN(m_log_tag, "[token]Get redis connection failed, verify failed");
                return -1;
            }
            found = conn->Get(m_redis_prefix + token, value);
            // Read while the connection is still held. A failed Get alone does not tell a missing
            // key from a lost connection, and the two end differently: waiting for the first,
            // refusal for the second.
            broken = !conn->HasConnected();
        }
        if (!found && broken) {
            if (m_texts.redis_broken) TOLM_LOG_WARN(m_log_tag, "%s", m_texts.redis_broken);
            return -1;
        }
        if (!found) {
            TOLM_LOG_WARN(m_log_tag, "[token]Get token failed, wait for token");
            return 0;
        }
        // Tested before parsing, because the marker is not a description.
        if (value.size() < token.size()) {
            TOLM_LOG_ERROR(m_log_tag, "[token]token has userd");
            return -1;
        }
        // The non-empty token tells the parser that the signature was checked above and makes it
        // compare the description's own token with this one.
        record = AddUrlTokenInternal(token, value, secret, false);
        if (record == nullptr) {
            if (m_texts.reload_refused) TOLM_LOG_ERROR(m_log_tag, "%s", m_texts.reload_refused);
            return -1;
        }
    }
    out = *record;  // taken before the use is counted
    if (m_texts.verify)
        TOLM_LOG_INFO(m_log_tag, m_texts.verify, device_id.c_str(), out.device_id.c_str(),
                      link_key_log_form(out).c_str(), out.url_once ? 1 : 0, out.used);
    // A presentation for another device is refused without counting a use,
    // so it cannot burn somebody's once-only token.
    if (device_id != out.device_id) {
        if (m_texts.device_mismatch)
            TOLM_LOG_WARN(m_log_tag, m_texts.device_mismatch, device_id.c_str(), out.device_id.c_str());
        return -1;
    }
    // Counted before any claim, while out keeps the earlier number. On the first presentation
    // out.used is 0 and the record goes to 1; the second copies 1 and is refused below without
    // asking Redis.
    record->used += 1;
    if (!out.url_once)
        return 1;
    if (out.used <= 0) {
        if (!redis_async())
            return claim_once_token(token, out);
        // Claimed on the Redis thread; the waiting connection gets the
        // record when the claim holds.  The use is counted already, so a
        // second presentation meanwhile is refused here.
        m_claiming.insert(token);
        RedisJob job;
        job.kind = RedisJob::CLAIM;
        job.token = token;
        job.ttl = used_mark_ttl(out);
        queue_redis_job(std::move(job));
        return 0;
    }
    if (m_texts.once_used) TOLM_LOG_WARN(m_log_tag, m_texts.once_used, out.url_once ? 1 : 0, out.used);
    return -1;
}

// Meant to be called from the thread that owns m_tokens. It first drops expired records, and only
// if the map is still over its limit does it give up records that have not been used.
void MediaUrlTokenManager::ClearExpireTokenPerSecond()
{
    uint64_t now = now_seconds();
    for (auto it = m_tokens.begin(); it != m_tokens.end();) {
        const TokenParam &p = *it->second;
        // A record is kept through its expiry second: one that expires at 1000 goes when now is
        // 1001.
        if (p.expire_unix_time < now) {
            if (m_texts.cleared)
                TOLM_LOG_INFO(m_log_tag, m_texts.cleared, link_key_log_form(p).c_str(), (unsigned long)now,
                              (unsigned long)p.expire_unix_time);
            it = m_tokens.erase(it);
        } else {
            ++it;
        }
    }
    if (m_tokens.size() <= URL_TOKEN_MAP_LIMIT)
        return;
    for (auto it = m_tokens.begin(); it != m_tokens.end() && m_tokens.size() > URL_TOKEN_MAP_LIMIT;) {
        const TokenParam &p = *it->second;
        // Used records stay, even if the map then remains over the limit, because dropping one
        // would forget that a once-only token was spent. Unused ones go in map order, not by age,
        // until the size is back at the limit.
        if (p.used <= 0) {
            TOLM_LOG_INFO(m_log_tag, "[token]Store token too much, clear unused, curTime:%lu, expireUnixTime:%lu",
                          (unsigned long)now, (unsigned long)p.expire_unix_time);
            it = m_tokens.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- Redis work off the server thread ----

void MediaUrlTokenManager::StartRedisWorker(std::function<void()> wake)
{
    // A second call while the thread exists changes nothing, and the earlier wake function stays.
    // The members below are set before the thread starts, so it sees them without a lock.
    if (m_redis_thread.joinable()) return;
    m_redis_wake = std::move(wake);
    m_redis_stop = false;
    m_redis_thread = std::thread([this] { redis_thread_main(); });
}

// Lets a running job finish, then drops jobs not yet started and results not yet applied, without
// telling the handler. The destructor relies on it, because the thread works on this object.
void MediaUrlTokenManager::StopRedisWorker()
{
    if (!m_redis_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_redis_mutex);
        // Set under the mutex so that the thread cannot miss it between testing its condition and
        // going to sleep. The lock is released before the join, as the thread needs it to file its
        // last result.
        m_redis_stop = true;
    }
    m_redis_cond.notify_all();
    m_redis_thread.join();
    std::lock_guard<std::mutex> lock(m_redis_mutex);
    for (RedisJob &j : m_redis_jobs) tolm_wipe(j.secret);
    for (RedisJob &j : m_redis_results) tolm_wipe(j.secret);
    m_redis_jobs.clear();
    m_redis_results.clear();
}

// Counts queued, running and finished but unapplied jobs, so 2 queued, 1 running and 1 result give
// 4. Jobs change from one state to the next under the same mutex, so none is missed on the way.
size_t MediaUrlTokenManager::redis_work_in_flight() const
{
    std::lock_guard<std::mutex> lock(m_redis_mutex);
    return m_redis_jobs.size() + m_redis_running + m_redis_results.size();
}

void MediaUrlTokenManager::queue_redis_job(RedisJob job)
{
    {
        std::lock_guard<std::mutex> lock(m_redis_mutex);
        m_redis_jobs.push_back(std::move(job));
    }
    m_redis_cond.notify_one();
}

// Takes jobs one at a time and in order, so a STORE queued before a CLAIM of the same token also
// reaches Redis first.
void MediaUrlTokenManager::redis_thread_main()
{
    std::unique_lock<std::mutex> lock(m_redis_mutex);
    for (;;) {
        m_redis_cond.wait(lock, [this] { return m_redis_stop || !m_redis_jobs.empty(); });
        // Stop is tested before the queue, so remaining jobs are left for StopRedisWorker() to
        // drop.
        if (m_redis_stop) return;
        RedisJob job = std::move(m_redis_jobs.front());
        m_redis_jobs.pop_front();
        m_redis_running = 1;
        // Redis may take long to answer. With the mutex released, the server thread can go on
        // queueing jobs and collecting results; the job itself is local to this thread.
        lock.unlock();
        run_redis_job(job);
        lock.lock();
        m_redis_running = 0;
        m_redis_results.push_back(std::move(job));
        if (m_redis_wake) {
            // The wake function runs on this thread without the mutex, so it may use calls that
            // take the lock. It should only signal the server thread, which then calls
            // RunRedisResults().
            lock.unlock();
            m_redis_wake();
            lock.lock();
        }
    }
}

// Runs on the Redis thread and writes its answer into the job alone. For FETCH the outcome is 1
// found, 0 absent, -1 no connection; for CLAIM 1 granted, -1 already used; for STORE 1 written, 0
// failed, -1 a marker was found.
void MediaUrlTokenManager::run_redis_job(RedisJob &job)
{
    const std::string key = m_redis_prefix + job.token;
    RedisConnectionGuard conn(pool());
    if (!conn) {
        TOLM_LOG_WARN(m_log_tag, job.kind == RedisJob::FETCH ? "[token]Get redis connection failed, verify failed"
                                                             : "[token]Get redis connection failed, ignore");
        // An unreachable Redis does not block the use of a once-only token.
        job.outcome = job.kind == RedisJob::FETCH ? -1 : job.kind == RedisJob::CLAIM ? 1 : 0;
        return;
    }
    std::string old_value;
    bool had_old = false;
    switch (job.kind) {
    case RedisJob::FETCH:
        if (conn->Get(key, job.description)) job.outcome = 1;
        else job.outcome = conn->HasConnected() ? 0 : -1;
        return;
    case RedisJob::CLAIM:
        if (!conn->SetWithExGet(key, URL_TOKEN_USED_MARK, job.ttl, old_value, had_old)) {
            TOLM_LOG_WARN(m_log_tag, "[token]Insert token to redis failed, ignore");
            job.outcome = 1;
        } else {
            // The same length rule as in claim_once_token(): a previous value shorter than the
            // token is the marker of an earlier use.
            job.outcome = had_old && old_value.size() < job.token.size() ? -1 : 1;
        }
        return;
    case RedisJob::STORE:
        if (job.mark_used) {
            job.outcome = conn->SetWithExGet(key, job.description, job.ttl, old_value, had_old) ? 1 : 0;
        } else if (!conn->SetNxWithExGet(key, job.description, job.ttl, old_value, had_old)) {
            job.outcome = 0;
        } else {
            job.outcome = had_old && old_value.size() < job.token.size() ? -1 : 1;
        }
        // The description holds the token, and applying a STORE needs only the outcome, so the
        // text is wiped before the job goes to the results.
        tolm_wipe(job.description);
        return;
    }
}

// Has to run on the server thread, since applying results changes m_tokens and calls the handler.
void MediaUrlTokenManager::RunRedisResults()
{
    std::deque<RedisJob> done;
    {
        std::lock_guard<std::mutex> lock(m_redis_mutex);
        // The results are swapped out and applied without the mutex, because applying a FETCH may
        // queue a CLAIM, which takes the same mutex and would deadlock.
        done.swap(m_redis_results);
    }
    for (RedisJob &job : done) {
        apply_redis_result(job);
        // Wiped only now, because reloading a fetched description still uses the secret.
        tolm_wipe(job.secret);
    }
}

// Brings one finished job back into the maps and to the waiting connections. The record may have
// been cleared or added while the job ran, so it is looked up again and no pointer is carried
// over.
void MediaUrlTokenManager::apply_redis_result(RedisJob &job)
{
    const std::string &token = job.token;
    if (job.kind == RedisJob::STORE) {
        if (job.outcome == 0) {
            TOLM_LOG_WARN(m_log_tag, "[token]Set token with ex failed, ignore");
            return;
        }
        auto it = m_tokens.find(token);
        // Another instance spent the token before this store arrived. The local count is raised so
        // that the next presentation here is refused as well.
        if (job.outcome < 0 && it != m_tokens.end() && it->second->url_once) {
            TOLM_LOG_WARN(m_log_tag, "[token]token already used on another instance, link_key:%s",
                          link_key_log_form(*it->second).c_str());
            if (it->second->used < 1) it->second->used = 1;
        }
        return;
    }
    if (job.kind == RedisJob::CLAIM) {
        // The claim is settled, so the token leaves m_claiming before the connections are told;
        // after this a spent token is refused instead of made to wait.
        m_claiming.erase(token);
        if (job.outcome < 0) TOLM_LOG_ERROR(m_log_tag, "[token]token has userd");
        deliver_claimed_token(token, job.outcome > 0);
        return;
    }
    // Removed for every outcome, so that a later presentation may ask Redis again.
    m_fetching.erase(token);
    if (job.outcome < 0) {
        if (m_texts.redis_broken) TOLM_LOG_WARN(m_log_tag, "%s", m_texts.redis_broken);
        refuse_waiting(token, "the token could not be checked");
        return;
    }
    if (job.outcome == 0) {
        // Still to come through the control API (OnNewToken), or never:
        // the server's limit for unidentified connections ends the wait.
        TOLM_LOG_WARN(m_log_tag, "[token]Get token failed, wait for token");
        return;
    }
    if (job.description.size() < token.size()) {
        TOLM_LOG_ERROR(m_log_tag, "[token]token has userd");
        refuse_waiting(token, "the token was already used");
        return;
    }
    TokenParam *record = nullptr;
    auto it = m_tokens.find(token);
    if (it != m_tokens.end()) {
        // The control API brought it meanwhile.
        record = it->second.get();
    } else {
        // UrlTokenVerify() checked the token's signature before it queued the fetch, so here only
        // the description has to match.
        record = AddUrlTokenInternal(token, job.description, job.secret, false);
    }
    tolm_wipe(job.description);
    if (record == nullptr) {
        if (m_texts.reload_refused) TOLM_LOG_ERROR(m_log_tag, "%s", m_texts.reload_refused);
        refuse_waiting(token, "the token's record is not valid");
        return;
    }
    deliver_loaded_token(record);
}

// Serves the connections that waited for a fetched description. A reusable token goes to all of
// them at once; a once-only token must first be claimed in Redis, and its connection is served by
// deliver_claimed_token().
void MediaUrlTokenManager::deliver_loaded_token(TokenParam *record)
{
    const std::string token = record->url_token;
    if (!m_handler) return;
    if (!record->url_once) {
        // Every player of that device that waits for it; a player of
        // another device is refused, as a verification would refuse it.
        while (m_handler->OnNewToken(token, *record) > 0) record->used += 1;
        refuse_waiting(token, "the token names another device");
        return;
    }
    if (record->used > 0 || m_claiming.count(token)) {
        // With a claim under way the connections keep waiting, as its result will either serve or
        // refuse them. A use without a claim means the token is spent, for instance handed out
        // when the control API posted it.
        if (!m_claiming.count(token)) {
            if (m_texts.once_used) TOLM_LOG_WARN(m_log_tag, m_texts.once_used, 1, record->used);
            refuse_waiting(token, "the token was already used");
        }
        return;
    }
    // Counted when the claim is queued and not when it is granted, so a presentation in between is
    // refused by UrlTokenVerify().
    record->used += 1;
    m_claiming.insert(token);
    RedisJob job;
    job.kind = RedisJob::CLAIM;
    job.token = token;
    job.ttl = used_mark_ttl(*record);
    queue_redis_job(std::move(job));
}

// Ends a claim: at most one waiting connection gets the record, and whoever still waits for the
// token is refused.
void MediaUrlTokenManager::deliver_claimed_token(const std::string &token, bool claimed)
{
    auto it = m_tokens.find(token);
    // The record may have expired and been cleared while the claim ran; then nobody is served,
    // even though the claim was granted.
    if (claimed && it != m_tokens.end() && m_handler) m_handler->OnNewToken(token, *it->second);
    refuse_waiting(token, "the token was already used");
}

// Without a handler there is no one to tell, and the call does nothing.
void MediaUrlTokenManager::refuse_waiting(const std::string &token, const char *why)
{
    if (m_handler) m_handler->OnTokenRefused(token, why);
}
