// The gateway's send_cmd HTTP(S) API.
//
// Three POST routes share one method table:
//   "/v1/paas/das/devices/send_cmd/{device_id}"           device methods (from unitdesk)
//   "/v1/paas/inner/access_service/send_cmd/{device_id}"  inner methods (from fleetreg)
//   "/v1/paas/das/send_cmd"                               inner methods
// Every request carries a bearer JWT under the interface key (current, then
// old): failing both is answered code 1006 "Token overdue".  A body that is
// not a JSON object is answered HTTP 422 with code 1005; bodies above 1 MiB
// are refused by the server (413) before anything reads them.  The device
// administration methods (del_device, update_device, add_gb_channel,
// update_gb_channel) are served only on the inner routes; on the device
// route they are answered 1010 "No support method".  Where a route names
// the device in its path, the body's param.device_id must name the same
// device (on the device route it may be left out), otherwise 1005.
// Unknown methods: 1010; no driver for the access protocol: 1011.  Method
// handlers answer everything else inside their reply with HTTP 200.
//
// Threads: the table is built once before the server starts and only read
// afterwards; every request runs on one of the server's pool threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/http_server.h"
#include "gbsignal/service/framework/device.h"
#include "utils/error.h"

namespace gbsignal::restful {

inline constexpr const char *kDeviceRoute = "/v1/paas/das/devices/send_cmd/{device_id}";
inline constexpr const char *kInnerRoute = "/v1/paas/inner/access_service/send_cmd/{device_id}";
inline constexpr const char *kInnerRouteNoID = "/v1/paas/das/send_cmd";
inline constexpr size_t kMaxBodyBytes = 1u << 20;
inline constexpr size_t kServerThreads = 64;

struct ErrorCode {
    int statusCode = 200;
    int code = 0;
    std::string msg;
};
extern const ErrorCode ErrRequestParametersFormatting;  // 1005
extern const ErrorCode ErrTokenOverdue;                 // 1006
extern const ErrorCode ErrNoSupportMethod;              // 1010
extern const ErrorCode ErrNotFoundDeviceDriver;         // 1011

// A method handler: the driver, the device id chosen by the dispatcher and
// the whole body; the reply record (written with HTTP 200).
using sendCmdMethodCallback = std::function<nlohmann::ordered_json(
    const std::shared_ptr<framework::DeviceDriver> &driver, const std::string &deviceId, const std::string &body)>;

struct Method {
    sendCmdMethodCallback handler;
    bool innerOnly = false;
};
using MethodTable = std::map<std::string, Method>;

// The table (built on first use).
const MethodTable &Methods();

// Reply bodies: one JSON value, "<", ">" and "&" as \u escapes, a newline.
void writeErrorResponse(httplib::Response &w, const ErrorCode &code);
void writeSendCmdSuccessResponse(httplib::Response &w, const nlohmann::ordered_json &record);

// The bearer check under the current and then the old interface key.
svc::Error verifyBearer(const httplib::Request &r);

// The dispatchers (bound to the routes by RegisterRoutes).
void sendcmdDeviceControl(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &vars);
void sendcmdAccessService(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &vars);
void RegisterRoutes(svc::api::HTTPServer &server);

// The API server of the process.
class restful {
public:
    // Builds the table and starts serving on network.lan_addr and
    // api_service.listening_port: plain HTTP when the address begins with
    // "127." or no certificate is set, otherwise HTTPS (TLS 1.2 or later,
    // ECDHE with AES-GCM).  Listen failures end the process.
    void Start();
    // The same on an explicit address (tests; port 0: any free port); the
    // error instead of ending the process.
    svc::Error StartOn(const std::string &ip, int port, bool tls);
    int Port() const;
    void Stop();

private:
    std::unique_ptr<svc::api::HTTPServer> m_server;
};

restful &GetRestful();

}  // namespace gbsignal::restful
