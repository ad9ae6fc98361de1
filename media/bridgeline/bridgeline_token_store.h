// bridgeline's play-token store: the media framework's MediaUrlTokenManager
// made safe for the threads that use it here (the inner API's thread, the
// session threads and the once-a-second sweep) and given bridgeline's rules.
//
// Rules on top of the framework's store (which already refuses media JWTs
// without an integer "expire_time", bounds the description text and the
// number of stored descriptions, and claims once-only tokens in Redis with
// one atomic SET ... GET):
// - the Redis keys are bridgeline's own: "PAAS:URL:BRIDGELINE_MEDIA:" + token;
// - the play mode the inner API's route grants is written into the stored
//   description ("play_mode"), in memory and in Redis, so that every
//   instance that admits the token knows it; a description without it
//   (none is made here) is for the sessions to treat as live only;
// - a description posted without "url_expire_seconds" lives in Redis as
//   long as its token does, instead of not being written at all;
// - every Redis call runs on the store's own Redis thread, so no caller
//   waits on Redis: a verification that needs Redis answers 0 (wait) and
//   its outcome reaches the handler (OnNewToken or OnTokenRefused).
//
// Lock order: the handler is called with the store's lock held.  A handler
// (the session manager) must therefore never call into the store while it
// holds a lock of its own that its OnNewToken also takes.
//
// Threads: every public member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/media_url_token.h"

class RedisConnectPool;

namespace Brakmont {

constexpr const char *BRIDGELINE_TOKEN_REDIS_PREFIX = "PAAS:URL:BRIDGELINE_MEDIA:";

// The description of one play token as the sessions read it.
struct MediaSessionInfo : TokenParam {
    // From a media JWT only: "port_type" 0 gives 0, anything else 1.
    int port_type = 1;
    // From a media JWT only: "push_net_type", "WAN" when absent.
    std::string push_net_type;
};

// The framework's store with bridgeline's rules (prefix, play mode read back
// from the stored description, Redis lifetime of a description without one,
// a posted description that could not be written to Redis refused),
// for an owner that guards it itself (the session manager).  Redis calls run
// on the caller's thread.
std::unique_ptr<MediaUrlTokenManager> MakeUrlTokenManager(int log_id, MediaUrlTokenHandler *handler,
                                                          bool short_tokens, RedisConnectPool *pool = nullptr);

// The store as the stand-in media side and the tests own it: its own lock,
// its own Redis thread and its own sweep.
class MediaUrlTokenStore {
public:
    // short_tokens: IsEnableUrlShortToken of the configuration (without it
    // every token is read as a media JWT and Redis is never used).  `pool`:
    // the process-wide pool unless given.  A sweep thread and, with short
    // tokens, the Redis thread start here.
    MediaUrlTokenStore(int log_id, MediaUrlTokenHandler *handler, bool short_tokens,
                       RedisConnectPool *pool = nullptr);
    ~MediaUrlTokenStore();
    MediaUrlTokenStore(const MediaUrlTokenStore &) = delete;
    MediaUrlTokenStore &operator=(const MediaUrlTokenStore &) = delete;

    // Stores a description posted on the inner API with the play mode of
    // its route: 0 and a copy of what was stored in `stored`, or -1 when the
    // description is refused (not JSON, missing ids, a token that does not
    // verify under `secret`, a token already held).
    int AddUrlToken(const std::string &description, const std::string &play_mode, const std::string &secret,
                    MediaSessionInfo &stored);
    // A description that already carries its play mode: 0 or -1.
    int AddUrlToken(const std::string &description_with_mode, const std::string &secret);
    // 1 admitted (`out` filled), 0 wait (the description may still come,
    // or Redis is being asked; the handler is told), -1 refused.
    int VerifyToken(const std::string &device_id, const std::string &token, const std::string &secret,
                    MediaSessionInfo &out);
    // Drops the descriptions whose tokens expired (the sweep thread does it
    // once a second).
    void ClearExpireToken();
    size_t TokenCount();
    // Redis work queued or running (for tests that wait for it).
    size_t RedisWorkInFlight();

private:
    void SweepLoop();

    std::recursive_mutex m_lock;
    std::unique_ptr<MediaUrlTokenManager> m_manager;
    bool m_short_tokens;

    std::mutex m_sweep_lock;
    std::condition_variable m_sweep_cond;
    bool m_sweep_stop = false;
    std::thread m_sweep;
};

}  // namespace Brakmont
