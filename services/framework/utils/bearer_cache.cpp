/*
 * Builds a signed JWT bearer header and hands the same text out again until it ages past half its
 * lifetime. The signing key is copied under the config's lock; the cached state is then checked
 * and replaced under the cache's own mutex, so the two locks are not held together.
 */
#include "utils/bearer_cache.h"

#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "utils/jwt.h"
#include "utils/time_format.h"

namespace svc::utils {

namespace {

Error signBearer(const std::string &key, const std::string &issuer, time_t now, int64_t lifetime_s,
                 std::string &header)
{
    if (key.empty()) return Error::New("no interface key to sign with");
    nlohmann::json claims = {
        {"qorvExp", FormatRFC3339Local((time_t)(now + lifetime_s))},
        {"qorvIat", FormatRFC3339Local(now)},
        {"qorvIss", issuer},
        {"expire_time", static_cast<int64_t>(now) + 180},
    };
    std::string token;
    Error err = JwtCreateToken(key, claims, token);
    if (err.failed()) return err;
    header = "Bearer " + token;
    return Error();
}

}  // namespace

BearerCache::BearerCache(std::string issuer, WallClock now)
    : m_issuer(std::move(issuer)), m_now(now ? std::move(now) : WallClock([] { return time(nullptr); }))
{
}

Error BearerCache::Header(const config::JWTKeyConfig &keys, int64_t lifetime_s, std::string &out)
{
    std::string key;
    {
        std::shared_lock<std::shared_mutex> g(keys.updateLock);
        key = keys.Key;
    }
    const time_t now = m_now();
    std::lock_guard<std::mutex> g(m_mu);
    // With lifetime_s 60, a header signed at 1000 is reused through 1029 and signed anew at 1030.
    // A lifetime of 1 or less gives a window of 0, so such calls sign every time.
    const bool fresh = !m_header.empty() && key == m_key && lifetime_s == m_lifetime && now >= m_signed &&
                       now - m_signed < ReuseSeconds(lifetime_s);
    if (!fresh) {
        std::string header;
        Error err = signBearer(key, m_issuer, now, lifetime_s, header);
        if (err.failed()) return err;
        m_header = std::move(header);
        m_key = std::move(key);
        m_lifetime = lifetime_s;
        m_signed = now;
    }
    out = m_header;
    return Error();
}

}  // namespace svc::utils
