// devgate's play-URL token store: the framework's MediaUrlTokenManager (media
// JWTs, short stream tokens registered through the HTTP API and kept in
// Redis) under devgate's key prefix "PAAS:URL:TOLM:".
//
// devgate's media JWTs may give their expiry as an RFC 3339
// "expire_date_time" (which then wins over "expire_time") and name the
// recording of a playback in "file_path".
//
// Tokens of the bare "UBRA" form (neither a JWT nor a short token) are
// refused here: nothing about such a token can be checked against a secret,
// so accepting one would admit any caller who names a stream.  devgate's
// handshake treats such tokens as one-time device tokens anyway and never
// passes them to this store.
//
// Threads: the server thread only, like the framework's store.
#pragma once

#include "platform/media_url_token.h"

constexpr const char *DEVGATE_URL_TOKEN_PREFIX = "PAAS:URL:TOLM:";

// devgate's rules of the shared store.
inline UrlTokenStoreRules devgate_url_token_rules()
{
    UrlTokenStoreRules rules;
    rules.redis_prefix = DEVGATE_URL_TOKEN_PREFIX;
    rules.jwt.expire_date_time = true;
    rules.jwt.file_claim = "file_path";
    return rules;
}
