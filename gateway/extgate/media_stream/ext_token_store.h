// extgate's play tokens on the media servers' shared token store
// (platform/media_url_token.h): a JWT signed with the stream secret, or a
// short stream token whose description the HTTP API's play-URL routes post
// and which is mirrored in Redis under "PAAS:URL:EXTGATE:" + token (a prefix
// of extgate's own, so that another transport's descriptions are never read
// as extgate's), for the instance a player reaches to load.  Once-only
// tokens are claimed by the store's atomic Redis claim; expiry is checked on
// the UTC clock.
//
// What is extgate's own: short tokens are on unless the configuration
// centre is "apollo"; a description carries the play mode its route grants
// ("play_mode", written by the route, never taken from the caller), so that
// an instance that reloads it from Redis admits the same mode.
//
// Thread: the media server's thread only (handshakes, the sweep and the
// play-URL adds, which the issuer hands to that thread).
#pragma once

#include <cstdint>
#include <string>

#include "platform/media_url_token.h"

namespace extmedia {

constexpr const char *EXT_TOKEN_REDIS_PREFIX = "PAAS:URL:EXTGATE:";

class ExtTokenStore : public MediaUrlTokenManager {
public:
    ExtTokenStore(int log_tag, MediaUrlTokenHandler *handler, bool short_tokens);
    ~ExtTokenStore() override;

    // The description with its "play_mode" set to `play_mode` (replacing one
    // the caller put there); "" when it is not a JSON object.
    static std::string with_play_mode(const std::string &description, const std::string &play_mode);

    // Clock of expiry checks (tests move it; 0 follows the UTC clock).
    void set_now_for_test(uint64_t unix_s) { m_test_now = unix_s; }

protected:
    uint64_t now_seconds() const override;
    void read_description(const cJSON *root, TokenParam &out) override;

private:
    uint64_t m_test_now = 0;
};

}  // namespace extmedia
