// Outgoing calls to sibling services: POST with a JSON body and a bearer JWT
// ({"qorvExp", "qorvIat", "qorvIss": "urlsmith"}, HS256 under the interface
// signing key, living `JWTKeyInterfaceExpire` seconds), over HTTPS when
// `api_service.cert_path` is set.  Connect time-out 3 s, reply 30 s, a new
// connection per call, no retry.  Any status but 200 fails the call.
//
// A call made `kept` goes on one of a few kept-alive plain HTTP connections
// (per host and port, shared by every caller) instead: the calls made for
// every URL handed out would otherwise cost urlsmith's core a TCP set-up
// and tear-down each.  Such a call may be sent a second time when its kept
// connection ends before any byte of an answer (the server closed it while
// it was idle), so only calls that are safe to repeat are made kept: a
// lookup, or handing a server the very same token again.
//
// Threads: stateless; any number of tasks call it at once.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace urlsmith::url {

// `address` is host:port; `path` starts with "/".  With `reply` the body must
// be non-empty JSON ("Error: no response" otherwise).
svc::Error PostJSON(const std::string &address, const std::string &path, const nlohmann::ordered_json &request,
                    nlohmann::json *reply, int *status = nullptr, bool kept = false);
// The same with ready bytes both ways (the playback service's routes).
svc::Error PostRaw(const std::string &address, const std::string &path, const std::string &request,
                   std::string *reply, int *status = nullptr);

// The bearer header value for outgoing calls.
svc::Error OutgoingBearer(std::string &header);

}  // namespace urlsmith::url
