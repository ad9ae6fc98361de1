#include "bridgeline_token_store.h"

#include <cjson/cJSON.h>
#include <jwt.h>

#include <cerrno>
#include <climits>
#include <chrono>

#include "base/tolm_log.h"
#include "platform/jwt_helper.h"
#include "platform/stream_token.h"

namespace Brakmont {

namespace {

// The framework's store with bridgeline's reading of descriptions.
class Manager : public MediaUrlTokenManager {
public:
    Manager(int log_id, MediaUrlTokenHandler *handler) : MediaUrlTokenManager(log_id, handler) {}

protected:
    void read_description(const cJSON *root, TokenParam &out) override
    {
        MediaUrlTokenManager::read_description(root, out);
        const cJSON *mode = cJSON_GetObjectItemCaseSensitive(root, "play_mode");
        out.play_mode = cJSON_IsString(mode) && mode->valuestring ? mode->valuestring : "";
        // Without a lifetime of its own the description lives in Redis as
        // long as its token is valid (Redis refuses a lifetime of 0, and the
        // other instances would never find it).
        if (out.url_expire_seconds == 0 && !out.url_token.empty()) {
            uint64_t expiry = StreamToken::GetTokenExpireTime(out.url_token);
            uint64_t now = now_seconds();
            if (expiry > now) out.url_expire_seconds = expiry - now > (uint64_t)INT_MAX ? INT_MAX : (int)(expiry - now);
        }
    }
};

}  // namespace

std::unique_ptr<MediaUrlTokenManager> MakeUrlTokenManager(int log_id, MediaUrlTokenHandler *handler,
                                                          bool short_tokens, RedisConnectPool *pool)
{
    auto m = std::make_unique<Manager>(log_id, handler);
    m->set_redis_prefix(BRIDGELINE_TOKEN_REDIS_PREFIX);
    m->set_short_token_mode(short_tokens ? 1 : 0);
    // With short tokens the inner API answers a description that no other
    // instance could find as a failure, not as a success.  Without them no
    // Redis is set up and a description is only kept here, as before.
    m->set_refuse_unstored(short_tokens);
    if (pool) m->set_redis_pool(pool);
    return m;
}

std::string DescriptionWithPlayMode(const std::string &description, const std::string &play_mode)
{
    if (description.empty() || description.size() > URL_TOKEN_MAX_DESCRIPTION) return std::string();
    cJSON *root = cJSON_ParseWithLength(description.data(), description.size());
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return std::string();
    }
    cJSON_DeleteItemFromObjectCaseSensitive(root, "play_mode");
    cJSON_AddStringToObject(root, "play_mode", play_mode.c_str());
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!text) return std::string();
    std::string out(text);
    cJSON_free(text);
    return out;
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
    std::string with_mode = DescriptionWithPlayMode(description, play_mode);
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
    jwt_t *jwt = nullptr;
    if (jwt_decode_verified(token, secret, &jwt) != 0 || !jwt) return 1;
    const char *net = jwt_get_grant(jwt, "push_net_type");
    out.push_net_type = net ? net : "WAN";
    errno = 0;
    long port_type = jwt_get_grant_int(jwt, "port_type");
    out.port_type = (errno == 0 && port_type == 0) ? 0 : 1;
    jwt_free(jwt);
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
