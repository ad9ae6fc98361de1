// extgate's HTTP(S) API: the das send_cmd route (device methods for
// unitdesk and the transports), the inner send_cmd route (fleetreg's add,
// delete, update and search of devices) and the play-URL routes (a play
// token registered with the gateway's own Tolm media server, answered with
// the tolm:// URLs under which players reach the stream).
//
// Every route takes POST with a JSON body and a bearer JWT: the caller's
// token must verify under the interface secret in force or the previous
// one, and must not have expired; otherwise the answer is 401.  send_cmd
// answers always carry status 200 with the outcome in the body; the
// play-URL routes answer 500 when the token is refused.  Request bodies
// (camera passwords, play tokens) are never logged.
//
// The device search sweeps at most one /24 (start and end in the same /24,
// start not after end) and runs at most once per search interval; the
// driver's discovery paces its probes.  Playback and download URLs are
// refused: the gateway's media server serves live and talk only.
//
// Threads: every handler runs on the HTTP server's one thread, one request
// at a time, except the device commands of the das route: the server's
// thread only queues them with the device layer (DeviceCommandPort::
// sendCmdAsync) and the answer is sent from the thread that ran the
// command, so one camera that does not answer delays no other camera's
// command.  The ports handed in must outlive the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "extgate_seams.h"
#include "service/config_manager.h"
#include "service/device_search.h"
#include "service/gateway_utils.h"

namespace Brakmont {
namespace Kirnet {
class CHttpServer;
}
}  // namespace Brakmont

namespace extgate {

// A device as add_device and update_device describe it.
struct ApiDeviceDescription {
    std::string device_id;
    std::string access_protocol;
    std::string device_ip;
    uint32_t device_port = 0;
    std::string username;
    std::string password;
    int device_kind = 4;  // from the access protocol (DeviceKindOf)
};

// The device kind number of an access protocol: "Dahua" 0,
// "QuanLoXDQIPDirect" 6, "KeDaIPDirect" 7, "UniviewIPDirect" 9,
// "JoywareIPDirect" 10, "QuanLoNvxLite" 11, any other 4.
int DeviceKindOf(const std::string &access_protocol);

// HTTP API -> device layer: the management orders of the inner route.
class DeviceAdminPort {
public:
    virtual ~DeviceAdminPort() = default;
    // Whether a driver serves the access protocol.
    virtual bool hasDriver(const std::string &access_protocol) = 0;
    // Through the driver of the description's access protocol: 0 added,
    // 200 the device is known already, anything else failed.
    virtual int addDevice(const ApiDeviceDescription &device) = 0;
    // 0 deleted, 202 not held, anything else failed.
    virtual int deleteDevice(const std::string &device_id) = 0;
    // 0 updated, 202 not held, anything else failed.
    virtual int updateDevice(const ApiDeviceDescription &device) = 0;
    // The driver's search over the order's range: 0 with the results
    // filled, anything else failed.
    virtual int searchDevices(DeviceCmdSearch &order) = 0;
};

struct ApiServiceDeps {
    DeviceCommandPort *commands = nullptr;  // das route
    DeviceAdminPort *admin = nullptr;       // inner route
    PlayUrlIssuer *play_urls = nullptr;     // null: no media server runs
};

class CApiService {
public:
    CApiService(CConfigManager &config, ApiServiceDeps deps);
    ~CApiService();
    CApiService(const CApiService &) = delete;
    CApiService &operator=(const CApiService &) = delete;

    // Listens on the configured address: 0, or 1 when the TLS set-up, the
    // bind or the server thread failed.
    int start();
    void stop();
    // The least time between two device searches (default 10 s).
    void setSearchInterval(std::chrono::milliseconds interval) { m_search_interval = interval; }

    struct Reply {
        int status = 200;
        std::string body;
    };
    // The handlers, as the routes call them once the bearer token passed.
    // The das route: `done` gets the answer once the device layer has run
    // the command (at once for a request refused before).
    void handleSendCmdAsync(const std::string &device_id, const std::string &body, std::function<void(Reply)> done);
    // The same, waited for (for callers that have no thread to spare).
    Reply handleSendCmd(const std::string &device_id, const std::string &body);
    Reply handleInnerSendCmd(const std::string &device_id, const std::string &body);
    Reply handleGetMediaUrl(const std::string &mode, const std::string &body);
    // Whether an Authorization header value carries a token valid under
    // the interface secrets in force.
    bool bearerValid(const std::string &authorization) const;

private:
    void setRoute();
    // 0 with the results in `reply`, or 1000; `outcome` set.
    int searchDevices(const Json::Value &param, Json::Value &reply, int &outcome);

    CConfigManager &m_config;
    ApiServiceDeps m_deps;
    std::unique_ptr<Brakmont::Kirnet::CHttpServer> m_server;
    std::chrono::milliseconds m_search_interval{10000};
    bool m_searched = false;
    std::chrono::steady_clock::time_point m_last_search{};
};

// A request-given text as the API logs it: control bytes escaped ("\r",
// "\n", "\x1b"), at most 128 bytes shown (Brakmont::Infra::logField), so
// that a caller can neither forge nor flood log lines.
constexpr size_t kApiLogFieldLimit = 128;
std::string ApiLogText(const std::string &text);

// 0, or 1000 when a required key is missing or of the wrong type.
int parseRequestDeviceInfoByAccessProtocol(const Json::Value &param, ApiDeviceDescription &info);

}  // namespace extgate
