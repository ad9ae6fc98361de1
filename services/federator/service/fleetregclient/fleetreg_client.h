// The gateway's clients of the device registry (fleetreg) and of the alarm
// service (alertdesk).
//
// Each call is one POST of a JSON body with the gateway's bearer token,
// sent with HttpRequest; the answer is checked (HTTP 200 and the service's
// success code) and decoded.  Every failure is returned as an error that
// names the step; nothing is logged here and nothing retried.  The registry
// is reached at fleetreg.addr over "https" when api_service.cert_path is
// set, else "http"; the alarm service at paas_elb_addr over "http" only
// when the configuration is "local" without a certificate.  A platform id
// goes into a URL only when it is a valid external id.
//
// Threads: any number of calls at once; the digest check has an
// asynchronous form whose answers come on one thread of the client's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace federator::fleetregclient {

struct PlatformListEntry {
    std::string device_id, username, password, device_ip;
    int64_t device_port = 0;
    std::string software_version;
};
struct getPlatformListResp {
    int64_t code = 0;
    std::string msg;
    std::vector<PlatformListEntry> device_list;
};
struct PlatformInfoRes {
    std::string stream_transport_mode, platform_ip;
    int64_t platform_port = 0;
};
struct RegisterAuthRequest {
    std::string sip_server_ip;
    int64_t sip_server_port = 0;
    std::string algorithm, user_name, realm, uri, nonce, response, access_protocol;
    // As the platform's answer carries them; sent only when not empty.
    std::string cnonce, qop, nc;
};
// The digest check's JSON body: the nine keys in the order above, then
// cnonce, qop and nc when not empty.  Errors: "json: <why>" for text that
// is not UTF-8.
svc::Error AuthRequestBody(const RegisterAuthRequest &req, std::string &body);
// The registry's own database failing on a check (its code 1004): no
// verdict on the digest.
inline constexpr int64_t kRegistryDatabaseFailed = 1004;

class FleetregHandler {
public:
    // The vendor platforms assigned to the caller's service-record key.
    svc::Error GetPlatformList(const std::string &key, getPlatformListResp &out) const;
    // "transportMode empty" when the registry knows no such platform.
    svc::Error GetPlatformInfoFromFleetreg(const std::string &platformID, PlatformInfoRes &out) const;
    // The same without waiting, as RegisterAuthThen: `done` gets what
    // GetPlatformInfoFromFleetreg returns and its record.
    using PlatformInfoDone = std::function<void(const svc::Error &err, const PlatformInfoRes &info)>;
    void GetPlatformInfoThen(const std::string &platformID, PlatformInfoDone done) const;
    // No error exactly when the registry accepts the digest.  On an error,
    // `unavailable` (when given) tells whether the registry could not judge
    // at all (no answer, HTTP status 500 or more, its database failing)
    // rather than refuse.
    svc::Error RegisterAuth(const std::string &platformID, const RegisterAuthRequest &req,
                            bool *unavailable = nullptr) const;
    // The same check without waiting: `done` gets what RegisterAuth
    // returns, and whether the registry could not judge, once, on the
    // asynchronous client's thread (see svc::http_client::AsyncClient; on
    // the caller's own when the request cannot be sent), and must not
    // block.  Sent over a few kept connections, never twice unless a kept
    // connection ended before its answer began.
    using AuthDone = std::function<void(const svc::Error &err, bool unavailable)>;
    void RegisterAuthThen(const std::string &platformID, const RegisterAuthRequest &req, AuthDone done) const;
};

// The registry's base URL ("http(s)://" + fleetreg.addr).
std::string RegistryBase();

FleetregHandler &GetFleetregHandler();

}  // namespace federator::fleetregclient
