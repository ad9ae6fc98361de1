// The send_cmd HTTP(S) listeners of the GB28181 gateways: the bearer check
// their callers pass, and the TLS set-up of a listener.
//
// A caller proves itself with the bearer JWT of the service-to-service
// client, checked under the interface key in force and then under the
// previous one (a key change is published to every service before anyone
// signs with it).  A listener served over TLS takes TLS 1.2 or later and,
// for TLS 1.2, exactly the four ECDHE AES-GCM suites below, in this order.
//
// Threads: VerifyBearer is called from every request's task at once (the
// keys are read under their record's lock); UseGatewayTLS before Start.
#pragma once

#include <httplib.h>

#include <string>

#include "api/http_server.h"
#include "config/jwt_key_config.h"
#include "utils/error.h"

namespace gb28181::gateway {

inline constexpr const char *kTLSCiphers =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384";

// The request's bearer token under `keys` (current, then old); the second
// error when both fail.  `tag` heads the two warning lines.
svc::Error VerifyBearer(const httplib::Request &r, const svc::config::JWTKeyConfig &keys, const char *tag);

// Loads the certificate and key (an encrypted PEM key opened with
// `keyPassword`) and has `server` serve TLS with the suites above.  A load
// failure is "starHttpsServer certloader.LoadFromPemFile <error>".
svc::Error UseGatewayTLS(svc::api::HTTPServer &server, const std::string &certPath, const std::string &keyPath,
                         const std::string &keyPassword);

}  // namespace gb28181::gateway
