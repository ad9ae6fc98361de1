// Play tokens of the playback service.
//
// A JWT play token is an HS256 token under the stream key whose claims, all
// JSON strings, describe the request (device, channel, user, tenant, the
// period or the file) and carry "expire_time", RFC 3339 in the local zone,
// now plus `vod_token_expire_time`.  A once-only request adds "url_once"
// "true", which the checker claims in Redis at the first use.  A token
// without "expire_time" is refused: a play token never lives for ever.
//
// A short play token is UUID "_" expiry "_" the first 20 hex digits of
// HMAC-SHA256 under the stream key over UUID "_" expiry "_"; the expiry is
// in the seconds of ConvertTimeToUTCTimestamp.  Its request lives in the URL
// token cache.
//
// Threads: stateless; any number of callers at once.  Keys and lifetimes are
// read from the configuration at each call.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "service/common/params/params.h"
#include "utils/error.h"

namespace vodserve::play_token {

// What a verified play token allows; fields a token does not carry stay empty.
struct PlayTokenInfo {
    std::string DeviceID, ChannelID, StartTime, EndTime, RecordType, UserID, FileName, TenantID;
    // The request was once-only.
    bool URLOnce = false;
};

struct ShortPlayTokenInfo {
    std::string UUID;
    int64_t URLExpireTimestamp = 0;
    std::string SignatureStr;
};

// Expiry of a new short token: now (or `now`) plus `vod_token_expire_time`.
svc::Error createMediaTokenExpireTime(int64_t &out, time_t now = 0);

struct JWTPlayTokenCreator {
    svc::Error CreateToken(const params::URLRequestParams &p, const std::string &key, std::string &token) const;
};

struct JWTPlayTokenParser {
    // `now` 0: the clock.
    svc::Error ParseToken(const std::string &token, const std::string &key, PlayTokenInfo &out, time_t now = 0) const;
};

struct PlayTokenInfoCreator {
    svc::Error CreateTokenInfo(const params::URLRequestParams &p, PlayTokenInfo &out) const;
};

struct ShortPlayTokenCreator {
    svc::Error CreateToken(const std::string &key, std::string &token) const;
};

struct ShortPlayTokenParser {
    svc::Error ParseToken(const std::string &token, ShortPlayTokenInfo &out) const;
};

}  // namespace vodserve::play_token
