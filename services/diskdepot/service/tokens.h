// Download tokens: a short-lived random text kept in Redis (database 0)
// under "PAAS:STASHVAULT:DOWNLOADTOKEN:" + token with what it grants.  A
// file token grants one stored file (its save path); a service token names
// a calling service and grants every stored file.  Tokens are not consumed
// by use; Redis expires them.
//
// Threads: one generator serves every request's task through the shared
// Redis pool; tokens are independent keys, so only the memory of looked-up
// tokens (LookupCache) is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "api/loop_client.h"
#include "database/redis_loop_link.h"
#include "database/redis_pool.h"
#include "utils/error.h"

namespace diskdepot::tokens {

inline constexpr const char *kKeyPrefix = "PAAS:STASHVAULT:DOWNLOADTOKEN:";
inline constexpr int64_t kMaxLifetimeSeconds = 86400;

struct Content {
    std::string TokenType;    // "file" or "service"
    std::string FilePath;     // file_download_token.file_path (save path)
    std::string ServiceName;  // service_download_token.service_name
};

// The content as stored: keys in order, both inner objects present.
std::string EncodeContent(const Content &c);
svc::Error DecodeContent(const std::string &text, Content &c);

// 14 digits of the local time `now`, then 64 upper-case hexadecimal digits
// of 32 bytes drawn uniformly from 0-254 of the cryptographic source.
svc::Error NewTokenText(time_t now, std::string &out);

// The lifetime stored: `requested` when 1 or more, else `configured`; at
// most one day.
int64_t Lifetime(int64_t requested, int64_t configured);

// A memory of the tokens Redis granted, so that a token used again soon
// costs no lookup.  A token is never changed or removed before its expiry
// by any writer of this system, so what Redis answered holds until then;
// an entry is kept for `keep` at most from the moment its lookup was sent
// and never past the token's own expiry as Redis counted it (its PTTL read
// beside the GET), so a cached token never outlives what Redis would
// answer.  Only what a token's removal by hand or a Redis outage would
// change can lag: for at most `keep`.  keep 0: no memory, every use is
// looked up.
struct LookupCache {
    std::chrono::milliseconds keep{0};
    // The clock entries are judged by (tests set their own).
    std::function<std::chrono::steady_clock::time_point()> now;
    // Tokens held at most; at the bound the expired ones go, then all.
    size_t maxEntries = 4096;
};

class Generator {
public:
    // Lookups (ParseAsync) go over one connection of their own, driven by
    // the loop of the server that LoopClient() is attached to.
    Generator(std::shared_ptr<svc::database::RedisPool> pool, int64_t configuredLifetime,
              LookupCache cache = LookupCache());
    ~Generator();
    Generator(const Generator &) = delete;
    Generator &operator=(const Generator &) = delete;
    // The new token; on a Redis failure the token comes back with the error
    // and must not be handed out.
    svc::Error Create(const Content &content, int64_t requestedLifetime, std::string &token);
    // The token's content, without waiting: `done` runs once with the
    // outcome, on the server's loop thread (or on the caller's when the
    // lookup cannot be queued); the error "token not exists" when Redis
    // holds no such key.  The lookups queued in one turn of the loop leave
    // in one write, several turns' in flight at once.
    using Parsed = std::function<void(const svc::Error &err, const Content &content)>;
    void ParseAsync(const std::string &token, Parsed done);
    // What drives the lookups, attached to the HTTP server whose deferred
    // handlers call ParseAsync, before it starts.
    std::shared_ptr<svc::api::LoopClient> LookupDriver();
    // (The loop fails the lookups in flight as it ends; later ones fail at
    // once.)

private:
    using Clock = std::chrono::steady_clock;
    struct Cached {
        Content content;
        Clock::time_point until;
    };
    // The content cached for `token` while it is still good at `now`.
    bool cached(const std::string &token, Clock::time_point now, Content &content);
    void remember(const std::string &token, const Content &content, Clock::time_point until);

    std::shared_ptr<svc::database::RedisPool> m_pool;
    int64_t m_configured;
    std::shared_ptr<svc::database::RedisLoopLink> m_lookups;
    LookupCache m_cache;
    // Lookups are made on the server's loop and, over TLS, on pool threads.
    std::mutex m_cacheMu;
    std::unordered_map<std::string, Cached> m_cached;
};

}  // namespace diskdepot::tokens
