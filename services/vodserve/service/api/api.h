// The playback service's HTTP(S) API under "/v1/paas/vodserve/": playback
// URLs by time, by start time, by file and by splice task, the key-frame
// download and the disconnect orders.
//
// Every route needs a bearer JWT under the interface key (current, then
// old): a refused one is a bare 401.  A body that is not JSON of the route's
// shape is a bare 422.  URLs are minted only for listeners that exist:
// "tolm" (and any protocol but the websocket and HLS words) gets the Tolm
// listener of this process, "tolm://host:port/vod/<device>?token=...";
// "hls" names a `dash` instance registered in the register-centre Redis
// (hash "PAAS:SERVICE:DASH", an entry stamped within 30 s), and is answered
// 1006 while none is; "ws" and "wss", which nothing serves, are refused with
// 1004.
//
// Threads: each request runs on a thread of the HTTP server; handlers share
// only the configuration, the URL token cache and the MQ publisher.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/http_server.h"
#include "service/common/params/params.h"
#include "database/redis_pool_fwd.h"
#include "utils/error.h"

namespace vodserve::api {

// The key frame playback from `frameTime` ("2006-01-02 15:04:05") would
// begin with: found false when there is none; `password` the recording's
// media-password record when it is encrypted.
struct KeyFrame {
    bool found = false;
    std::string bytes;
    std::optional<nlohmann::json> password;
};
using KeyFrameSource = std::function<svc::Error(const std::string &logName, const std::string &deviceID,
                                                const std::string &channelID, const std::string &frameTime,
                                                KeyFrame &out)>;
// The key frames of the stored recordings (the recording locator); set at
// start.
svc::Error KeyFrameFromRecordings(const std::string &logName, const std::string &deviceID,
                                  const std::string &channelID, const std::string &frameTime, KeyFrame &out);
// Publishes the "vod_disconnect" order's data; unset: the route answers 1006.
using DisconnectPublisher = std::function<svc::Error(const nlohmann::ordered_json &data)>;

void SetKeyFrameSource(KeyFrameSource source);
// The register-centre Redis, where HLS servers (`dash`) register.
void SetRegisterCenterPool(std::shared_ptr<svc::database::RedisPool> pool);
void SetDisconnectPublisher(DisconnectPublisher publisher);

// Request bodies above this are refused (413) before they are read: every
// route takes a small JSON record.
inline constexpr size_t kMaxBodyBytes = 1u << 20;
// The options of a listener (HTTPS when `tls`).
svc::api::ServerOptions ServerOptions(bool tls);

// The routes on `server`; `tls`: it serves HTTPS (only then does the
// key-frame route hand out a recording's media key).
void RegisterRoutes(svc::api::HTTPServer &server, bool tls = false);

// The listeners of the configuration: api_service's listening address, and
// in local mode its lan_addr too.  A listener that cannot be opened ends the
// process.  Returns the servers (kept for the life of the process).
void Start();

// The play token for a request (short when short tokens are on and the
// network type is not "LAN"), and whether it is short.
svc::Error createPlayToken(const std::string &networkType, const params::URLRequestParams &p, std::string &token,
                           bool &isShort);
// The play URL.  `code` tells a failure's answer: 1004 for a protocol
// nothing serves, 1006 for an HLS request while no `dash` is registered.
svc::Error createPlayURL(const std::string &deviceID, const std::string &channelID, const std::string &token,
                         const std::string &protocol, const std::string &networkType, std::string &url,
                         int &code);
// A living `dash` instance's host (its LAN address for "lan"/"clan", its
// outer one otherwise) and HTTP port.
svc::Error findDash(const std::string &networkType, std::string &host, int64_t &port);
svc::Error calcEndTimeByStartTime(const std::string &deviceID, const std::string &channelID,
                                  const std::string &startTime, const std::string &recordType, std::string &end);

}  // namespace vodserve::api
