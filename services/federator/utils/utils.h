// Small helpers of the platform gateway: the blocking JSON request of its
// clients, the signed POST of calls to other services, task ids, MD5
// identifiers, the fourteen-digit time layout, the standard-error capture,
// the check of ids taken from outside, and the periodic timer.
//
// Threads: the functions keep no state; a Timer runs its function on its own
// thread, one run at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "config/jwt_key_config.h"
#include "utils/bearer_cache.h"
#include "utils/error.h"
#include "utils/http_request.h"
#include "utils/periodic_timer.h"
#include "utils/time_format.h"

namespace federator::utils {

struct HttpResult {
    std::string body;
    int status = 500;
    svc::Error err;
};

// How a request reaches its server: on a connection of its own, or on one
// of the connections kept open between calls (plain HTTP; up to 64 idle,
// each for 30 s), which spares the server a TCP set-up per call.  A kept
// connection the server closed before answering is tried once more on a
// new one, so only requests that may be sent twice (reads) are kept.
enum class Connection { Own, Kept };

// One request: "Content-Type: application/json" plus `headers`; connect
// within 3 s, the whole exchange within 30 s; an "https" URL verifies the
// server's certificate.  Every status is returned as it came; a transport
// failure is status 500 with the error.
HttpResult HttpRequest(const std::string &method, const std::string &url, const svc::utils::HeaderMap *headers,
                       const std::string &body, Connection connection = Connection::Own);

// Whether a request's body may appear in the errors about it: not one that
// holds a secret's material (a digest answer, from which the password can
// be recovered offline), since errors end up in log lines.
enum class BodyInErrors { Shown, Withheld };

// The "Authorization" value of the calls below ("Bearer <JWT>").  Errors:
// "add jwt auth failed: <e>".
svc::Error SignedHeader(std::string &out);

// A POST of `body` with the bearer token under the process's interface
// key (from one svc::utils::BearerCache for the process, tokens of
// 60 s); the reply body of an HTTP
// 200.  Errors: "add jwt auth failed: <e>",
// "HttpRequest code: <status> url: <url> body: <body> failed: <e>" (with
// BodyInErrors::Withheld, "<withheld>" for the body).
// `status`, when given, gets the answer's HTTP status (0: no answer).
svc::Error PostSigned(const std::string &url, const std::string &body, std::string &reply, int *status = nullptr,
                      Connection connection = Connection::Own, BodyInErrors shown = BodyInErrors::Shown);

// The current time in Unix nanoseconds: the id that ties one request's or
// task's log lines together.
int64_t GetTaskid();

// The 32 lower-case hexadecimal digits of MD5(text).
std::string GenRandString(const std::string &text);

// The fourteen-digit time layout (svc::utils' one reading of it).
using svc::utils::FormatTime14Local;
using svc::utils::FormatTime14UTC;
using svc::utils::ParseTime14Local;
using svc::utils::ParseTime14UTC;

// Opens `path` (append, created 0600) and makes it the process's standard
// error; 0, or the errno of the failing call.
int DupStderrToFD(const std::string &path);

// Ids from outside (a path's platform or device id, a platform id of the
// registry) before they reach a URL, a Redis key, a SIP header or a log:
// 1 to 64 bytes of letters, digits, "-" and "." (no "_": the path joins the
// two ids with it).
bool ValidExternalID(const std::string &id);

// The periodic timer of the control services.
using svc::utils::Timer;

}  // namespace federator::utils
