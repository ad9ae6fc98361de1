// KeldAgent's calls to the services outside it (the usage-collection
// service, the IDC agent proxy), each with a bearer token of the agent.
//
// DoHttpRequest adds "Authorization: Bearer <JWT>" (HS256 under `Key` of the
// interface token keys; claims `qorvExp` = now + 60 s and `qorvIat` = now as
// RFC 3339 texts with the zone offset, `qorvIss` "KeldAgent"), sends the
// body as JSON over a new connection (connect time-out 3 s, 30 s for the
// answer) and expects status 200.  The URL is used as given.  With a reply
// target an empty answer is the error "Error: no response" and one that does
// not parse is an error; another status is "Error: status code %d".  A
// signing, encoding or transport failure is logged "%s %s failed, Error: %s"
// with "[HTTPClient] DoHttpRequest" and the URL.  The token is never logged.
//
// Threads: a client holds only its settings; one may serve any number of
// tasks at once.  The token keys are read under their read lock.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "config/jwt_key_config.h"
#include "utils/error.h"
#include "utils/http_request.h"

namespace keld::http_client {

inline constexpr const char *kIssuer = "KeldAgent";

class HTTPClient {
public:
    explicit HTTPClient(svc::config::JWTKeyConfig &keys) : m_keys(keys) {}

    // The header "Authorization" for the current signing key.
    svc::Error addAuthrization(svc::utils::HeaderMap &headers) const;

    // `reply` may be nullptr (the answer's body is then not read).  Gives
    // the HTTP status (0 when nothing came back).
    int DoHttpRequest(const std::string &method, const std::string &url, const svc::utils::HeaderMap *headers,
                      const nlohmann::ordered_json &body, nlohmann::json *reply, svc::Error &err) const;

private:
    svc::config::JWTKeyConfig &m_keys;
};

}  // namespace keld::http_client
