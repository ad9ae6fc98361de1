// The platform gateway's HTTP(S) API.
//
// Routes (POST only):
//   "/v1/paas/das/devices/send_cmd/{device_id}"           device methods (from unitdesk); the
//        path names "<platform id>_<device id>"
//   "/v1/paas/inner/access_service/send_cmd/{device_id}"  platform management (from fleetreg)
//   "/paas/federator/incoming_event/callback"             events posted by NvxPro platforms
// The GB28181 listener (sip_config.api_listening_ip/port) and the NvxPro
// listener (nvxpro.api_listening_ip/port) serve the first two, each for its
// access protocol; the event listener (nvxpro.event_listening_port) the
// third.  A listener is plain HTTP when its address begins with "127." or no
// certificate is set (the event listener: unless
// nvxpro.event_listening_enable_ssl), TLS otherwise.
//
// The send_cmd routes require the bearer JWT under the interface key
// (current, then previous); a missing or bad token, or a body that is not a
// JSON object, is answered 1000 "invalid param" with an empty method.  The
// path's ids must be a platform id and a device id joined by exactly one
// "_", each made of letters, digits, "-" and "." (the device id may be
// empty); otherwise 1000.  Unknown methods: 1003 "unsupport method".  Every
// reply of the method handlers goes out with HTTP 200; its outcome is in
// `error` {errorcode, message}.
//
// The event route takes a post only for the one NvxPro platform whose
// callback token is the post's single "token" query parameter, and only
// from that platform's registered address; any other poster is answered
// 403 and its body dropped.  An accepted body that is a JSON object goes to
// the driver as that platform's event; the answer is 200 with an empty
// body.
//
// Threads: the method tables are built before any listener starts and only
// read afterwards; every request runs on one of a listener's pool threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/http_server.h"
#include "utils/error.h"

namespace federator::restful {

inline constexpr const char *kDeviceRoute = "/v1/paas/das/devices/send_cmd/{device_id}";
inline constexpr const char *kInnerRoute = "/v1/paas/inner/access_service/send_cmd/{device_id}";
inline constexpr const char *kEventRoute = "/paas/federator/incoming_event/callback";
// The query parameter of the event route that carries the callback token
// of the posting platform.
inline constexpr const char *kEventTokenParam = "token";
inline constexpr size_t kMaxBodyBytes = 1u << 20;
inline constexpr size_t kServerThreads = 64;

struct Code {
    int64_t code = 0;
    const char *msg = "";
};
extern const Code kSuccess;             // 0 "success"
extern const Code kInvalidParam;        // 1000
extern const Code kUnsupportMethod;     // 1003
extern const Code kPlatformExist;       // 1005
extern const Code kPlatformNotExist;    // 1006
extern const Code kRecordNotExist;      // 1012
extern const Code kDeviceNotSupport;    // 1051
extern const Code kGuardNotExist;       // 1200

// A device method: (access protocol, platform id, device id, body) to the
// reply record.
using DeviceMethod = std::function<nlohmann::ordered_json(const std::string &proto, const std::string &platformID,
                                                          const std::string &deviceID, const std::string &body)>;
// An inner method: (task id, body) to the reply record (null: "null").
using InnerMethod = std::function<nlohmann::ordered_json(int64_t task, const std::string &body)>;

const std::map<std::string, DeviceMethod> &DeviceMethods();
const std::map<std::string, InnerMethod> &InnerMethods();
// The number of names of the device-method table (52).
size_t InitMethods();

// Splits the path's "<platform>_<device>"; false unless exactly one "_"
// and both ids valid (the device id may be empty).
bool SplitPathID(const std::string &pathID, std::string &platformID, std::string &deviceID);

// The route handlers.
void restfulSendCmd(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &vars,
                    const std::string &accessProtocol);
void restfulInnerSendCmd(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &vars);
void restfulIncomingEventCallback(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &vars);

// One listener's routes.
enum class RouteTable { kGB28181, kNvxPro, kEvent };
void RegisterRoutes(svc::api::HTTPServer &server, RouteTable table);

class Restful {
public:
    // Builds the method tables and starts the listeners the configuration
    // asks for; a listener that cannot start is returned as the error.
    svc::Error Start();
    // One listener on an explicit address (tests; port 0: any free port).
    svc::Error StartListener(RouteTable table, const std::string &ip, int port, bool tls);
    // The port of the listener of `table` (0 when none).
    int Port(RouteTable table) const;
    void Stop();

private:
    std::map<RouteTable, std::unique_ptr<svc::api::HTTPServer>> m_servers;
};

Restful &GetRestful();

}  // namespace federator::restful
