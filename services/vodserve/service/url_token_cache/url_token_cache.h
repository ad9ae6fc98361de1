// The URL token cache: the requests behind short play tokens, in memory and
// in Redis ("PAAS:URL:VODSERVE:" + token, database 0, living
// `vod_token_expire_time` seconds), shared by every vodserve instance on
// that Redis.
//
// The API adds a token's request before it answers the URL; the Tolm
// connection that presents the token looks it up, first in memory, then in
// Redis, and otherwise waits (10 s at most) until this instance adds it.
// Tokens are spread over 100 buckets by the sum of their bytes; a bucket's
// lock covers a whole add (memory, Redis, wake-up) and a whole look-up
// (memory, Redis, once-only claim, waiter registration), so no wake-up is
// lost.
//
// Once-only tokens: the first use is claimed in Redis with one SET NX of
// "PAAS:URL:VODSERVE:USED:" + token, so among the instances sharing the
// Redis exactly one accepts the token; when the claim cannot be made
// (Redis down) the token is refused rather than risk a second use.
//
// Threads: every operation may be called from any task; the collector is a
// task of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "service/common/params/params.h"
#include "service/common/play_token/play_token.h"
#include "database/redis_pool_fwd.h"
#include "utils/error.h"

namespace vodserve::url_token_cache {

inline constexpr const char *kRedisPrefix = "PAAS:URL:VODSERVE:";
inline constexpr const char *kUsedPrefix = "PAAS:URL:VODSERVE:USED:";
inline constexpr int kBuckets = 100;

struct cachedTokenInfo {
    params::URLRequestParams URLParams;  // "url_params"
    int64_t URLExpireTimestamp = 0;      // "url_expire_timestamp"
    std::string AddTime;                 // "add_time"
    bool Used = false;                   // "used"
};
std::string EncodeEntry(const cachedTokenInfo &e);
svc::Error DecodeEntry(const std::string &text, cachedTokenInfo &e);

// The bucket of a token: the sum of its bytes modulo 100.
int BucketOf(const std::string &token);

// Claims the single use of a once-only token in Redis: ok when this caller
// got it; "token already used" when somebody did before; the Redis error
// otherwise.  `id` names the token (a short token itself, or a digest).
svc::Error ClaimOnce(svc::database::RedisPool &pool, const std::string &id, int64_t ttlSeconds);

class urlTokenCache {
public:
    urlTokenCache();
    ~urlTokenCache();
    urlTokenCache(const urlTokenCache &) = delete;
    urlTokenCache &operator=(const urlTokenCache &) = delete;

    void Start(std::shared_ptr<svc::database::RedisPool> pool);
    void Stop();
    bool Started() const { return m_started.load(); }

    svc::Error AddToken(const std::string &label, int64_t index, const std::string &token,
                        const params::URLRequestParams &request);
    svc::Error VerifyToken(const std::string &token);
    svc::Error GetTokenWithTimeout(const std::string &streamName, const std::string &token,
                                   std::chrono::milliseconds wait, params::URLRequestParams &out);
    svc::Error doVerifyToken(const std::string &token, bool full, play_token::ShortPlayTokenInfo &out);

    // Tests: entries held in memory, queues waiting.
    size_t MemoryCount() const;
    size_t WaitQueueCount() const;
    // Tasks waiting on any queue.
    size_t WaitingCount() const;
    // One collector pass at this time (ConvertTimeToUTCTimestamp seconds);
    // the number of entries dropped.
    size_t CollectOnce(int64_t now);

private:
    struct waitQueue {
        bool closed = false;
        int32_t waiterCount = 0;
    };
    struct bucket {
        mutable std::shared_mutex lock;
        std::map<std::string, cachedTokenInfo> table;
        mutable std::mutex waitLock;
        std::condition_variable waitCond;
        std::map<std::string, std::shared_ptr<waitQueue>> waits;
    };

    // The once-only rule on an entry, under the bucket's lock.
    svc::Error applyOnce(const std::string &token, cachedTokenInfo &entry);
    svc::Error redisAdd(const std::string &token, const cachedTokenInfo &entry);
    // found false: none in Redis.
    svc::Error redisGet(const std::string &token, cachedTokenInfo &entry, bool &found);
    void gc();

    bucket m_buckets[kBuckets];
    std::shared_ptr<svc::database::RedisPool> m_pool;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_stopped{false};
    std::mutex m_gcMu;
    std::condition_variable m_gcCond;
    std::thread m_gc;
};

// The process-wide cache.
urlTokenCache &GetURLTokenCache();

}  // namespace vodserve::url_token_cache
