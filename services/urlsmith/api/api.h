// urlsmith's HTTP/JSON front: the fifteen POST routes, the service's own
// reply codes, the bearer-token check against the interface keys and the
// decoding of request bodies.
//
// Every reply is the envelope {"code", "msg", "data"} with HTTP status 200
// and this service's codes (1000 success, 1002 token overdue, 1003 request
// parameters formatting error, 1004 illegal parameters, 1005 server internal
// error).  Every route but the statistics route wants a bearer JWT signed
// under the current or else the previous interface key, with an RFC 3339
// `qorvExp` that has not passed.  Bodies larger than kMaxBodyBytes are
// refused by the server before any handler runs (HTTP 413): URL requests are
// a few hundred bytes, and a caller must not make us buffer megabytes.  A
// path that is not clean (a doubled slash, a "." or ".." segment) is
// answered 301 with its clean form, before any route or token check.
//
// Threads: the route table is built on the main thread before Start; the
// handlers then run on the HTTP server's pool, any number at once.  The
// interface keys are read under their set's lock.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/http_server.h"
#include "api/response.h"
#include "utils/error.h"

namespace urlsmith::api {

using svc::api::errorCode;

extern const errorCode ErrSuccess;                      // 1000 "success"
extern const errorCode ErrTokenOverdue;                 // 1002 "token overdue"
extern const errorCode ErrRequestParametersFormatting;  // 1003 "request parameters formatting error"
extern const errorCode ErrIllegalParameters;            // 1004 "illegal parameters"
extern const errorCode ErrServerInternal;               // 1005 "server internal error"

// The answer to a URL that could not be made: 1004 when the request named a
// player protocol no server kind serves (the caller's mistake), 1005 for
// every other failure.
const errorCode &urlFailureCode(const svc::Error &err);

// A request refused for one member of its body (1004, or 1005 for an access
// protocol no server serves): `why` (the route's own reason, as it always
// logged it) with the member's name and its value as the caller gave it, so
// that the caller's log says which member to correct; the answer names no
// member.  Every route that refuses this way is behind the bearer token:
// one warn line per refused call.
struct Refusal {
    const char *why = nullptr;  // none: nothing refused
    const char *field = "";
    std::string given;
    explicit operator bool() const { return why != nullptr; }
};
void warnRefused(const char *tag, const Refusal &r);

// The answer to a URL that could not be made (urlFailureCode), with the
// refusal logged when a member of the request was to blame: the player
// protocol (the route's member `protocolField`, given as `protocolGiven`)
// or the access protocol (given as `accessGiven`; routes without one pass
// nullptr).
const errorCode &refuseURLFailure(const char *tag, const svc::Error &err, const char *protocolField,
                                  const std::string &protocolGiven, const std::string *accessGiven = nullptr);

inline constexpr size_t kMaxBodyBytes = 64 * 1024;

// One route handler: the request's decoded body (a JSON object, or an empty
// object for the body `null`) once the token and the body were accepted.
using Handler = std::function<void(const httplib::Request &, httplib::Response &)>;

struct Route {
    std::string path;
    std::string name;  // the handler's name, for the log
};
// The route table in registration order.
const std::vector<Route> &RouteTable();

// Token and body: with `verify`, the bearer token under the current, then
// the old interface key (both failing: 1002, warn lines with the reasons).
// On failure the reply is written and the error returned.
svc::Error getBodyFromRequest(httplib::Response &w, const httplib::Request &r, bool verify, std::string &body);

// getBodyFromRequest, an info line with method, path and body, then the body
// decoded as a JSON object (`null` gives an empty object).  Anything else is
// answered 1003.
svc::Error populateModelFromRequest(httplib::Response &w, const httplib::Request &r, nlohmann::json &model,
                                    bool verify = true);

// Reads members of a request record: names matched without regard to
// letter case (an exact name wins), absent or null members keep the zero
// value, a member of the wrong JSON type is an error.
class BodyFields {
public:
    explicit BodyFields(const nlohmann::json &object) : m_obj(object) {}
    BodyFields &Text(const char *name, std::string &out);
    BodyFields &Int(const char *name, int64_t &out);
    BodyFields &Bool(const char *name, bool &out);
    BodyFields &TextList(const char *name, std::vector<std::string> &out);
    // The first error, or none.
    const svc::Error &Err() const { return m_err; }

private:
    const nlohmann::json *find(const char *name);
    const nlohmann::json &m_obj;
    svc::Error m_err;
};

// The HTTP server with the route table; routes without a handler of their
// own answer 1005 after the token and body checks.
class APIServer {
public:
    APIServer();
    ~APIServer();
    // Before Start: the handler of one route of the table.
    void SetHandler(const std::string &path, Handler h);
    // Binds ip:port (0: any free port) and serves on threads of its own.
    svc::Error Start(const std::string &ip, int port);
    int Port() const;
    void Stop();

private:
    std::unique_ptr<svc::api::HTTPServer> m_server;
    std::vector<std::pair<std::string, Handler>> m_handlers;
};

// The statistics route's handler (no token, no body, 1000 with null data).
void statGetRealtimeStreamUUID(const httplib::Request &r, httplib::Response &w);

// The shell's step: the process-wide server on `api_service`, started on a
// task of its own; a bind failure ends the process.
void startAPIService(APIServer &server);

}  // namespace urlsmith::api
