// Calls from one control service to another's HTTP/JSON routes, carrying a
// short-lived bearer token signed under the interface key all services
// share.
//
// Every request gets "Authorization: Bearer <JWT>" with the claims
// `qorvExp` (now plus the key record's `Expire` seconds), `qorvIat` (now),
// both RFC 3339 texts in the local zone with its offset, and `qorvIss`, the
// calling service's word (SetIssuer).  The body is sent as JSON through the
// outgoing HTTP client with a connect time-out of 3 s and a response
// time-out of 30 s.  Status 200 is success; any other status is the error
// "Error: status code %d".  Every failure is logged once as a warning with
// the URL and handed to the caller; nothing is retried.
//
// Threads: a client holds only its settings; share one freely or make one
// per call.  The key record is read under its read lock.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "config/jwt_key_config.h"
#include "utils/error.h"
#include "utils/http_request.h"

namespace svc::http_client {

struct RequestResult {
    int status = 0;
    Error err;
};

struct RawResult {
    std::string body;
    Error err;
    std::string contentType;  // the reply's Content-Type
};

// The word written into `qorvIss` ("archivist", "keldagent", ...).  Set once
// at start; by default the program's name in lower case.
void SetIssuer(const std::string &word);
std::string Issuer();

class HTTPClient {
public:
    // Rewrite the first "http://" of a URL to "https://" before sending.
    bool useHTTPS = false;
    // The key record that signs; nullptr: `JWTKeyInterface` of the process's
    // ServiceConfig.
    config::JWTKeyConfig *keys = nullptr;
    // Trust this CA file instead of the system's roots (private CA).
    std::string caCertFile;
    // The `qorvIss` of this client's tokens; empty: Issuer().
    std::string issuer;

    // Adds "Authorization" to `headers`; on a signing failure `headers` is
    // left as it came.
    Error addAuthrization(utils::HeaderMap &headers) const;

    // `reply` may be nullptr: then the reply body is not decoded.  A 200 with
    // an empty body and a reply target fails with "Error: no response".
    RequestResult DoRequest(const std::string &method, const std::string &url, const utils::HeaderMap *headers,
                            const nlohmann::ordered_json &body, nlohmann::json *reply) const;
    // Decodes the reply into a record with a from_json of its own.
    template <class T>
    RequestResult DoRequestInto(const std::string &method, const std::string &url, const utils::HeaderMap *headers,
                                const nlohmann::ordered_json &body, T &reply) const;
    // The raw reply body of a 200 (which may be empty).
    RawResult DoRequestV2(const std::string &method, const std::string &url, const utils::HeaderMap *headers,
                          const nlohmann::ordered_json &body) const;

    // The URL as it is sent (the https rewrite).
    std::string effectiveURL(const std::string &url) const;

private:
    struct Sent {
        std::string url;
        utils::HTTPResult result;
        Error err;  // signing, encoding or transport failure
    };
    Sent send(const char *tag, const std::string &method, const std::string &url, const utils::HeaderMap *headers,
              const nlohmann::ordered_json &body) const;
};

template <class T>
RequestResult HTTPClient::DoRequestInto(const std::string &method, const std::string &url,
                                        const utils::HeaderMap *headers, const nlohmann::ordered_json &body,
                                        T &reply) const
{
    nlohmann::json j;
    RequestResult r = DoRequest(method, url, headers, body, &j);
    if (!r.err.ok()) return r;
    try {
        j.get_to(reply);
    } catch (const std::exception &e) {
        r.err = Errorf("json: %s", e.what());
    }
    return r;
}

}  // namespace svc::http_client
