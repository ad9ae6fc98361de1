#include "bridgeline_token_store.h"


#include <chrono>
#include <utility>

#include "base/tolm_log.h"
#include "platform/jwt_helper.h"

namespace Brakmont {

std::unique_ptr<MediaUrlTokenManager> MakeUrlTokenManager(int log_id, MediaUrlTokenHandler *handler,
                                                          bool short_tokens, RedisConnectPool *pool)
{
    UrlTokenStoreRules rules;
    rules.redis_prefix = BRIDGELINE_TOKEN_REDIS_PREFIX;
    rules.short_token_mode = short_tokens ? 1 : 0;
    rules.play_mode_in_description = true;
    rules.description_lives_as_token = true;
    // With short tokens the inner API answers a description that no other
    // instance could find as a failure, not as a success.  Without them no
    // Redis is set up and a description is only kept here, as before.
    rules.refuse_unstored = short_tokens;
    auto m = std::make_unique<MediaUrlTokenManager>(log_id, handler, std::move(rules));
    if (pool) m->set_redis_pool(pool);
    return m;
}

MediaUrlTokenStore::MediaUrlTokenStore(int log_id, MediaUrlTokenHandler *handler, bool short_tokens,
                                       RedisConnectPool *pool)
    : m_manager(MakeUrlTokenManager(log_id, handler, short_tokens, pool)), m_short_tokens(short_tokens)
{
    if (short_tokens) {
        // Results are applied on the Redis thread itself, under the lock.
        m_manager->StartRedisWorker([this] {
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            m_manager->RunRedisResults();
        });
    }
    m_sweep = std::thread([this] { SweepLoop(); });
}

MediaUrlTokenStore::~MediaUrlTokenStore()
{
    {
        std::lock_guard<std::mutex> lock(m_sweep_lock);
        m_sweep_stop = true;
    }
    m_sweep_cond.notify_all();
    if (m_sweep.joinable()) m_sweep.join();
    // Not under m_lock: the Redis thread takes it to apply a last result.
    m_manager->StopRedisWorker();
}

void MediaUrlTokenStore::SweepLoop()
{
    std::unique_lock<std::mutex> lock(m_sweep_lock);
    while (!m_sweep_stop) {
        m_sweep_cond.wait_for(lock, std::chrono::seconds(1));
        if (m_sweep_stop) break;
        lock.unlock();
        ClearExpireToken();
        lock.lock();
    }
}

int MediaUrlTokenStore::AddUrlToken(const std::string &description, const std::string &play_mode,
                                    const std::string &secret, MediaSessionInfo &stored)
{
    // The route's play mode replaces whatever the caller wrote.
    std::string with_mode = url_token_description_with_play_mode(description, play_mode);
    if (with_mode.empty()) return -1;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    TokenParam *record = m_manager->AddUrlToken(with_mode, secret);
    if (!record) return -1;
    static_cast<TokenParam &>(stored) = *record;
    return 0;
}

int MediaUrlTokenStore::AddUrlToken(const std::string &description_with_mode, const std::string &secret)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_manager->AddUrlToken(description_with_mode, secret) ? 0 : -1;
}

int MediaUrlTokenStore::VerifyToken(const std::string &device_id, const std::string &token, const std::string &secret,
                                    MediaSessionInfo &out)
{
    int ret;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        ret = m_manager->VerifyToken(device_id, token, secret, out);
    }
    if (ret != 1) return ret;
    out.port_type = 1;
    out.push_net_type.clear();
    if (m_short_tokens && token.find('.') == std::string::npos) return 1;
    // A media JWT: the two claims the shared store does not read.
    JwtClaims jwt;
    if (jwt_decode_verified(token, secret, jwt) != 0) return 1;
    const char *net = jwt_grant_text(jwt, "push_net_type");
    out.push_net_type = net ? net : "WAN";
    long long port_type = 1;
    out.port_type = (jwt_grant_int(jwt, "port_type", port_type) && port_type == 0) ? 0 : 1;
    return 1;
}

void MediaUrlTokenStore::ClearExpireToken()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_manager->ClearExpireTokenPerSecond();
}

size_t MediaUrlTokenStore::TokenCount()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_manager->get_token_count();
}

size_t MediaUrlTokenStore::RedisWorkInFlight() { return m_manager->redis_work_in_flight(); }

}  // namespace Brakmont
