/*
 * Turns the token of a playback handshake into the claims of the playback. A token with a dot is
 * verified here under the configured stream keys and, when once-only, claimed through the Redis
 * pool; one without a dot is verified and resolved by the process-wide URL token cache. Both ways
 * fill the same claims record, so the session need not know which kind it was given. The checker
 * itself is published through one pointer guarded by a mutex.
 */
#include "service/common/play_token_check.h"

#include <openssl/evp.h>

#include <mutex>

#include "config/config.h"
#include "database/redis_pool.h"
#include "log/log.h"
#include "service/url_token_cache/url_token_cache.h"
#include "utils/encoding.h"

namespace vodserve::common {

using svc::Error;

namespace {

std::mutex g_mu;
std::shared_ptr<PlayTokenCheck> g_check;

// A JWT play token is long; its once-only claim is keyed by its digest.
std::string digest(const std::string &token)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // SHA-256 is 32 bytes, so the key is "jwt:" and 64 hex digits however long the token is.
    EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr);
    return "jwt:" + svc::utils::HexEncode(std::string(reinterpret_cast<char *>(md), len));
}

}  // namespace

PlayTokenChecker::PlayTokenChecker(std::shared_ptr<svc::database::RedisPool> oncePool,
                                   std::chrono::milliseconds shortWait)
    : m_oncePool(std::move(oncePool)), m_shortWait(shortWait)
{
}

Error PlayTokenChecker::Check(const std::string &streamName, const std::string &token, PlayClaims &out)
{
    if (token.empty()) return Error::New("invalid token");
    // The parts of a JWT are joined by dots, while a short token is made of a UUID, a decimal
    // number and hex digits, none of which contains one.
    if (token.find('.') == std::string::npos) return checkShort(streamName, token, out);
    return checkJwt(token, out);
}

Error PlayTokenChecker::checkJwt(const std::string &token, PlayClaims &out)
{
    // Taken once, so that both attempts below use one consistent pair of keys.
    const auto keys = config::GetConfig().JWTKeyPaasStream.Snapshot();
    play_token::JWTPlayTokenParser parser;
    play_token::PlayTokenInfo info;
    Error err = parser.ParseToken(token, keys.KeyCurrent, info);
    // The previous key is tried after any failure, and the error logged and returned is then that
    // of this second try.
    if (err.failed()) err = parser.ParseToken(token, keys.KeyOld, info);
    if (err.failed()) {
        svc::log::Warnf("%s %s failed, %s", "[TolmConnection]parseToken", "", err.c_str());
        return err;
    }
    // Filled before the claim below, so after a refusal `out` may hold claims; callers must go by
    // the returned error.
    out = PlayClaims();
    out.info = info;
    if (info.URLOnce) {
        // Without a pool a single use cannot be recorded, so the token is refused rather than
        // played unclaimed.
        if (!m_oncePool) return Error::New("token already used");
        // The marker outlives the token: it lives as long as any token made now.
        err = url_token_cache::ClaimOnce(*m_oncePool, digest(token), config::Snapshot().VodTokenExpireTime + 60);
        if (err.failed()) {
            svc::log::Warnf("%s claim once failed, %s", "[TolmConnection]parseToken", err.c_str());
            return Error::New("token already used");
        }
        out.once = true;
    }
    return Error();
}

Error PlayTokenChecker::checkShort(const std::string &streamName, const std::string &token, PlayClaims &out)
{
    url_token_cache::urlTokenCache &cache = url_token_cache::GetURLTokenCache();
    // Checked before the lookup, so that a bad token fails at once and does not hold the calling
    // task for up to m_shortWait.
    Error err = cache.VerifyToken(token);
    if (err.failed()) {
        svc::log::Warnf("%s VerifyToken %s failed, %s", "[TolmConnection]parseToken", token.c_str(), err.c_str());
        return err;
    }
    params::URLRequestParams request;
    err = cache.GetTokenWithTimeout(streamName, token, m_shortWait, request);
    if (err.failed()) {
        svc::log::Warnf("%s GetTokenWithTimeout %s failed, %s", "[TolmConnection]parseToken", token.c_str(),
                        err.c_str());
        return err;
    }
    out = PlayClaims();
    play_token::PlayTokenInfoCreator().CreateTokenInfo(request, out.info);
    out.shortToken = true;
    out.once = out.info.URLOnce;
    return Error();
}

void SetPlayTokenCheck(std::shared_ptr<PlayTokenCheck> check)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_check = std::move(check);
}

std::shared_ptr<PlayTokenCheck> GetPlayTokenCheck()
{
    // The caller gets its own reference: a checker replaced during a check lives until that check
    // is over.
    std::lock_guard<std::mutex> g(g_mu);
    return g_check;
}

}  // namespace vodserve::common
