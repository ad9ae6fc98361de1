// The gateway's client of the device registry (fleetreg): the digest check
// of a registering device (OnlineAuth) and a device's settings and channels
// (GetGBDeviceInfo), both POST with JSON and a bearer token signed under the
// interface key; and Start, which brings up the MQ sender, the Redis client
// and this client at start-up.
//
// URL: scheme "https" when the gateway's own API has a certificate, else
// "http"; then the registry's address (FLEETREGAddr) and the route, the
// device id percent-escaped as one path segment.  The two calls go over a
// few kept-alive connections (the framework client's keep-alive: up to 16
// idle, each for at most 30 s); connect time-out 3 s, reply time-out 30 s.
// Nothing is retried, except what keep-alive itself needs: a request whose
// kept connection the registry closed before any byte of an answer goes
// once more on a new connection (both calls only read in the registry, so
// that is safe).  A reply with another HTTP status than 200 is an error
// ("http status %d"), so nothing is taken as accepted that the registry did
// not accept.  The digest's response and nonce are never logged.
//
// Threads: the calls run on their callers' threads (SIP handlers, device
// tasks; the digest check's answer on the asynchronous client's) and share
// no mutable state; the signing key and the addresses are
// read from the configuration at each call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/error.h"
#include "utils/http_request.h"

namespace gbsignal::client {

struct OnlineAuthParam {
    std::string DeviceID;  // "DeviceID"
    std::string sip_server_ip;
    int64_t sip_server_port = 0;
    std::string algorithm;
    std::string user_name;
    std::string realm;
    std::string uri;
    std::string nonce;
    std::string response;
    std::string access_protocol = "T28181";
    // As the device's answer carries them; written into the body only when
    // not empty.
    std::string cnonce, qop, nc;
};
nlohmann::ordered_json ToJSON(const OnlineAuthParam &p);
// The same body as ToJSON(p).dump(), written without the JSON tree; false
// where a field is not UTF-8 (dump() throws there).
bool OnlineAuthBody(const OnlineAuthParam &p, std::string &out);

struct fleetregOnlineAuthResp {
    int64_t code = 0;
    std::string msg;
};
// The registry's reply to a check read through the JSON tree (an error
// when it is not a JSON object or a member has the wrong type; absent
// members stay 0 and "").
svc::Error ReadOnlineAuthReplyTree(const std::string &body, fleetregOnlineAuthResp &out);
// The same reply read without the tree when it has the registry's usual
// form, {"code":N,"msg":"...","data":null} (code first, then msg, data null
// or absent, blanks between): the check runs for every registration.  False
// for anything else (escapes or non-ASCII in msg, other members or order, a
// code that is not a plain integer ...), which the caller reads through the
// tree.  Where it is true, `out` is what the tree's reading gives.
bool ReadOnlineAuthReply(std::string_view body, fleetregOnlineAuthResp &out);

struct GBChannelPair {
    int64_t channel_index = 0;
    std::string channel_id;
};

struct GetGBDeviceInfoResp {
    int64_t code = 0;
    std::string msg;
    struct {
        std::string sip_server_id;
        std::string sip_server_domain;
        std::string sip_server_ip;
        int64_t sip_server_port = 0;
        std::string stream_transport_mode;
        bool enable_auth = false;
        std::vector<GBChannelPair> channels;
    } data;
};
// A device's settings as the registry answers them, read through the JSON
// tree (an error when the body is not a JSON object or a member has the
// wrong type; members are found as request bodies' are, absent or null ones
// keep their defaults).
svc::Error ReadGBDeviceInfoReplyTree(const std::string &body, GetGBDeviceInfoResp &out);
// The same reply read without the tree when every value in it is plain: the
// known members with their types (texts of printable ASCII without escapes,
// integers of at most 18 digits, true/false, null), the channels a list of
// objects, any other member a plain text, integer, true/false or null, each
// member named once and exactly.  Every device's set-up asks for it.  False
// for anything else, which the caller reads through the tree; where it is
// true, `out` is what the tree's reading gives.
bool ReadGBDeviceInfoReply(std::string_view body, GetGBDeviceInfoResp &out);

// Sets "Authorization: Bearer <JWT>" (qorvExp signing time +
// jwt_interface_expire, qorvIat the signing time, qorvIss "gbsignal",
// expire_time signing time + 180); one token serves the calls begun within
// half its lifetime (svc::utils::BearerCache).
svc::Error addAuthorization(svc::utils::HeaderMap &headers);

// `body` as JSON (nullptr writes null); with `reply` the body of a 200 is
// decoded into it ("empty reply" for an empty body).  Not retried (callers
// other than the registry's may post what must not arrive twice).
svc::Error DoHttpRequest(const std::string &method, const std::string &url, const nlohmann::ordered_json &body,
                         nlohmann::json *reply);

// What the registry made of a digest: accepted (code 1000), refused (any
// other answer of the registry's), or not judged at all: no answer, an
// HTTP status of 500 or more, or the registry's own database failing on
// the check (code 1004), which the device should try again later for.
enum class AuthVerdict { Accepted, Refused, Unavailable };
inline constexpr int64_t kRegistryDatabaseFailed = 1004;

class fleetregClient {
public:
    AuthVerdict OnlineAuthVerdict(uint64_t tag, const OnlineAuthParam &param);
    // The same check without waiting: `done` gets the verdict once, on the
    // asynchronous client's thread (svc::http_client::AsyncClient, over a
    // few kept connections; on the caller's own when nothing can be sent),
    // and must not block.
    void OnlineAuthVerdictThen(uint64_t tag, const OnlineAuthParam &param, std::function<void(AuthVerdict)> done);
    // True only when the registry answered code 1000.
    bool OnlineAuth(uint64_t tag, const OnlineAuthParam &param);
    svc::Error GetGBDeviceInfo(uint64_t tag, const std::string &deviceId, GetGBDeviceInfoResp &out);
};

// "https" or "http" + "://" + FLEETREGAddr.
std::string FleetregBaseURL();
// Where a device's alarm reports go (posted with DoHttpRequest): "https"
// unless the gateway runs "local" without a certificate, then ALERTDESKAddr
// and "/v1/paas/alertdesk/alarm/report".
std::string AlertdeskReportURL();

// Tests only: the client's time-outs in seconds (3 and 30 by default).
void SetHttpTimeoutsForTest(int connectSeconds, int responseSeconds);

fleetregClient *GetFleetregClient();

// The MQ sender, the Redis client and the registry client, in this order;
// the first failure is returned and the later ones are not made.
svc::Error Start();

}  // namespace gbsignal::client
