// The URL generator: for one request it chooses the media servers (the
// selectors), has a token made and returns the URL with the server that
// serves it.
//
//   - "TOLM" for "LAN" consumers: tolm:// on the first level's LAN address,
//     always a media JWT;
//   - "TOLM" with `enable_tolm_use_first_level_duv` (not a UBRA talk): a URL
//     on the first-level transport;
//   - otherwise a URL on a second-level server, whose token names the first
//     level's LAN play address ("inner_addr") to pull from.
// URLs are made here (`url.enable_local_create_url`) or by the chosen server
// (remote creation, short tokens only).  A short token is handed out only
// once the chosen server has accepted it: its reply to the announcement must
// be HTTP 200 with code 1000, otherwise the request fails; a player must not
// get a URL the server will refuse.
//
// Threads: stateless; any number of request tasks at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "urlsmith/register_center/monitors.h"
#include "urlsmith/url/tokens.h"
#include "utils/error.h"
#include "utils/play_mode.h"

namespace urlsmith::url {

using register_center::HostPtr;

// One URL request to a media server's control API (announcement or remote
// creation): by play mode live/vod/down/talk.  Fails unless the server
// answers HTTP 200 with code 1000.
svc::Error GetURLFromDUV(const std::string &deviceID, int64_t channelID, svc::PlayMode mode,
                         const std::string &httpAddr, const std::string &token, const OptionMap &options,
                         std::string &url, std::string &innerURL);

svc::Error GenURL(const std::string &deviceID, int64_t channelID, svc::PlayMode mode, OptionMap &options,
                  HostPtr &node, std::string &url);

// The P2P transports chosen for the device (the selector's whole list) and
// a P2P token.
svc::Error GenP2P(const std::string &deviceID, int64_t channelID, svc::PlayMode mode, OptionMap &options,
                  std::vector<HostPtr> &list, std::string &token);

// A cloud recording's playback URL.  For "WS", "WSS" and "TOLM" players the
// request bytes go to the chosen playback-service instance's route for the
// option "play_type" ("time", "file", "splice") and its reply lands in
// `reply` unchanged, with an empty URL; for other players a second-level
// URL is made whose source is the playback service.
svc::Error GenStorageURL(const std::string &deviceID, int64_t channelID, svc::PlayMode mode,
                         OptionMap &options, const std::string &request, std::string &reply, HostPtr &node,
                         std::string &url);
// Forwards a prepared body to a playback-service instance by play type; an
// unknown play type sends nothing.  Any HTTP 200 reply is kept as it came.
svc::Error GetVodURLFromVODSERVE(const std::string &httpAddr, const std::string &playType,
                                 const std::string &request, std::string &reply);

// The RTMP URL a device publishes to on the chosen transport:
// rtmp://host:port/live/<device>, host the LAN address for "LAN"/"CLAN".
svc::Error GenRTMPPushURL(const std::string &deviceID, int64_t channelID, svc::PlayMode mode,
                          OptionMap &options, HostPtr &node, std::string &url);

// Addresses (host:port) and the player URL, for the routes and tests.
svc::Error getFirstLevelDUVPlayAddr(const register_center::DUVHostNode &n, const std::string &networkType,
                                    std::string &addr);
svc::Error getSecondLevelDUVPlayAddr(const register_center::DUVHostNode &n, const OptionMap &options,
                                     std::string &addr);
svc::Error getMTSHTTPAddr(const register_center::DUVHostNode &n, std::string &addr);
std::string createPlayURL(const std::string &addr, const std::string &deviceID, svc::PlayMode mode,
                          const std::string &token, const std::string &protocolType);

}  // namespace urlsmith::url
