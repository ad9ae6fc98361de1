// bridgeline's play-token store: the media framework's MediaUrlTokenManager
// given bridgeline's rules, built by bridgeline's media server and used on
// its server thread alone (the inner API hands its posts to that thread).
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
// - with short tokens, a posted description that could not be written to
//   Redis is refused.
//
// Threads: the store is its owner's (the server thread's), with its Redis
// thread when the owner starts it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/media_url_token.h"

class RedisConnectPool;

namespace Brakmont {

constexpr const char *BRIDGELINE_TOKEN_REDIS_PREFIX = "PAAS:URL:BRIDGELINE_MEDIA:";

// The description of one play token as the inner API reads it.
struct MediaSessionInfo : TokenParam {};

// The framework's store with bridgeline's rules (prefix, play mode read back
// from the stored description, Redis lifetime of a description without one,
// a posted description that could not be written to Redis refused), for an
// owner that guards it itself (the server thread).  `pool`: the
// process-wide pool unless given; `clock`: Unix seconds now (unset: the
// system's).
std::unique_ptr<MediaUrlTokenManager> MakeUrlTokenManager(int log_id, MediaUrlTokenHandler *handler,
                                                          bool short_tokens, RedisConnectPool *pool = nullptr,
                                                          std::function<uint64_t()> clock = nullptr);

}  // namespace Brakmont
