// dash's play-URL token store: the framework's MediaUrlTokenManager (JWTs
// refused once expired, short tokens with their expiry and once-only rule,
// at most URL_TOKEN_MAP_LIMIT unused records) with its Redis records under
// "PAAS:URL:DASH:" and log lines that never name a token or a link key
// (which may be the token itself): "***" stands in their place.
//
// Threads: as the framework's store (the server thread).
#pragma once

#include "platform/media_url_token.h"

constexpr const char *DASH_URL_TOKEN_PREFIX = "PAAS:URL:DASH:";

class DashUrlTokenManager : public MediaUrlTokenManager {
public:
    DashUrlTokenManager(int log_tag, MediaUrlTokenHandler *handler);

protected:
    void log_description(const TokenParam &param) override;
};
