// The check a playback session makes at its handshake: the play token and
// the stream name the player sent become the claims of the playback, or the
// handshake is refused.
//
// Two kinds of token reach the Tolm server:
//   - a JWT play token (the text contains "."): HS256 under the current
//     stream key, or the previous one; it must carry an unexpired
//     "expire_time";
//   - a short play token (no "."): checked for form, expiry and signature,
//     then its request is looked up in the URL token cache, waiting up to
//     10 s for a request that has not reached this instance yet; the stream
//     name must be the request's device id, or device id + "_" + channel.
// A once-only token of either kind is claimed in Redis with one atomic
// command, so among all vodserve instances sharing that Redis exactly one
// handshake gets it; every later one is refused with "token already used".
//
// What is played comes from the claims: the period StartTime..EndTime when
// both are set, otherwise the file FileName, or the recordings of the splice
// task DeviceID when FileName is "splice".  The play mode ("vod", "down" for
// download at full speed) and the speed are not part of the token: they
// come from the handshake's mode and the control messages.
//
// Threads: Check may be called from any number of connection tasks at once;
// it blocks the calling task during the wait for a short token's request.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/common/play_token/play_token.h"
#include "database/redis_pool_fwd.h"
#include "utils/error.h"

namespace vodserve::common {

struct PlayClaims {
    // Device id (the task id for a splice task), channel as decimal text,
    // start and end ("2006-01-02 15:04:05" form) or file name, record type,
    // user and tenant.
    play_token::PlayTokenInfo info;
    // The token was a short play token (its request came from the cache).
    bool shortToken = false;
    // The token was once-only and this check claimed its single use.
    bool once = false;

    // Plays a period (both times set) rather than a file.
    bool ByTime() const { return !info.StartTime.empty() && !info.EndTime.empty(); }
    // Plays the recordings of splice task info.DeviceID.
    bool Splice() const { return !ByTime() && info.FileName == "splice"; }
    // Plays the one recording file info.FileName.
    bool ByFile() const { return !ByTime() && !Splice(); }
};

// What a session needs; the Tolm connection holds one and tests replace it.
class PlayTokenCheck {
public:
    virtual ~PlayTokenCheck() = default;
    // Resolves the handshake's token for the stream name.  On success `out`
    // holds the claims; on failure the error says why (the connection logs
    // it and closes without a reply).
    virtual svc::Error Check(const std::string &streamName, const std::string &token, PlayClaims &out) = 0;
};

// The service's checker: the stream keys of the configuration, the
// process-wide URL token cache, and `oncePool` for the once-only claims of
// JWT play tokens (the token pool when short tokens are on, the
// register-centre pool otherwise).  `shortWait` is the longest wait for a
// short token's request.
class PlayTokenChecker : public PlayTokenCheck {
public:
    explicit PlayTokenChecker(std::shared_ptr<svc::database::RedisPool> oncePool,
                              std::chrono::milliseconds shortWait = std::chrono::seconds(10));
    svc::Error Check(const std::string &streamName, const std::string &token, PlayClaims &out) override;

private:
    svc::Error checkJwt(const std::string &token, PlayClaims &out);
    svc::Error checkShort(const std::string &streamName, const std::string &token, PlayClaims &out);

    std::shared_ptr<svc::database::RedisPool> m_oncePool;
    std::chrono::milliseconds m_shortWait;
};

// The process-wide checker, set at start (null before).
void SetPlayTokenCheck(std::shared_ptr<PlayTokenCheck> check);
std::shared_ptr<PlayTokenCheck> GetPlayTokenCheck();

}  // namespace vodserve::common
