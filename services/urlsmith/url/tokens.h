// Play tokens: media JWTs (live, playback/download, talk), P2P JWTs and
// short tokens, all signed under the stream key in force.
//
// Expiries are Unix seconds (now plus the lifetime): the media servers
// compare them with their own UTC clock, so the host's zone plays no part.
// "url_expire_seconds" may ask for any positive lifetime; empty, zero or
// negative takes `url.expire_seconds`, and text that is no whole number is
// an error.  Outside local mode the tokens carry the device's tenant, asked
// of the device-details service (extunitdesk).
//
// Threads: stateless; called from any number of request tasks at once.  The
// stream key is read once per token under its set's lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "utils/error.h"
#include "utils/play_mode.h"
#include "utils/short_token.h"

namespace urlsmith::url {

using OptionMap = std::map<std::string, std::string>;

svc::Error createMediaTokenExpireTime(const std::string &seconds, int64_t &expire);
// Current Unix nanoseconds followed by 8 random letters and digits.
svc::Error CreateSessionLinkKey(std::string &out);
svc::Error GenRandString(size_t n, std::string &out);
// The short-token pieces every service mints the same way.
using svc::utils::GenSignatureStr;
using svc::utils::GenUUID;

// The device's tenant (centre mode).
svc::Error GetTenantID(const std::string &deviceID, std::string &tenant);

// By mode: live, vod/down, anything else talk.
svc::Error CreateJWTMediaToken(const std::string &deviceID, int64_t channelID, svc::PlayMode mode,
                               const OptionMap &options, std::string &token);
svc::Error CreateP2PToken(const std::string &deviceID, const OptionMap &options, std::string &token);
svc::Error CreateShortToken(const OptionMap &options, std::string &token);

}  // namespace urlsmith::url
