// The registry's HTTP API: the route table, the bearer-token check every
// route makes (the interface key in force, current or old), the body
// decoding (status 422 with code 1005 on a body that is not the route's
// record) and the two envelopes: {"code","msg","data"} on success,
// {"code","msg"} on failure.
//
// Threads: routes are registered on the main thread before Start; the
// handlers then run on the HTTP server's pool, many at once, and share only
// the Registry.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/http_server.h"
#include "config/jwt_key_config.h"
#include "fleetreg/core/error_code.h"
#include "fleetreg/core/registry.h"

namespace fleetreg::api {

// Bodies larger than this are refused by the server before any handler.
inline constexpr size_t kMaxBodyBytes = 1u << 20;

void WriteErrorResponse(httplib::Response &w, const ErrorCode &code);
void WriteSuccessResponse(httplib::Response &w, const nlohmann::ordered_json &data);

class FleetregAPI {
public:
    // `keys`: the interface key record the tokens are checked against
    // (nullptr: the process's).
    FleetregAPI(Registry &registry, const svc::config::JWTKeyConfig *keys = nullptr);

    // Registers every route on `server`.
    void Register(svc::api::HTTPServer &server);

    static svc::api::ServerOptions ServerOptions();

private:
    bool authorised(const httplib::Request &r, httplib::Response &w) const;
    void gbOnlineAuth(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void gbAddDevice(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void batchDeleteDevice(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void gbUpdateDevice(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void gbGetDevice(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void platformUpdateResource(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void casAddDownPlatform(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void casUpdateDownPlatform(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void casGetDownPlatform(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void thirdAddDevice(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void thirdOnlineAuth(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void thirdGetDevice(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void thirdUpdateDevice(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void thirdGetDevices(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void thirdSearchDevices(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void thirdReassign(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void nvxliteUpdateDevice(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void casGetLocalPlatform(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void casUpdateLocalPlatform(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void ctrlAddDevice(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void ctrlUpdateDevice(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void ctrlDeleteDevice(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void ctrlGetDevice(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void ctrlSearchDevices(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v);
    void gbChannel(const httplib::Request &r, httplib::Response &w, const svc::api::PathVars &v, bool add);

    Registry &m_r;
    const svc::config::JWTKeyConfig *m_keys;
};

}  // namespace fleetreg::api
