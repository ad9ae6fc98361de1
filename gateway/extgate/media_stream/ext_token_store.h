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
// ("play_mode", written by the route with url_token_description_with_play_mode,
// never taken from the caller), so that an instance that reloads it from
// Redis admits the same mode.
//
// Thread: the store's (the media server's thread only: handshakes, the
// sweep and the play-URL adds, which the issuer hands to that thread).
#pragma once

#include "platform/media_url_token.h"

namespace extmedia {

constexpr const char *EXT_TOKEN_REDIS_PREFIX = "PAAS:URL:EXTGATE:";

// extgate's rules of the shared store (its prefix, the play mode carried in
// the description, its log lines); `short_tokens` as the configuration
// centre decides.
UrlTokenStoreRules ext_token_rules(bool short_tokens);

}  // namespace extmedia
