// Replies and caller checks of a control service's HTTP API.
//
// Every reply is the envelope {"code", "msg", "data"} (in this order, none
// left out) with Content-Type "application/json;charset=UTF-8", written as
// standard JSON (<, > and & inside strings as \u escapes) and one line
// break.  Callers of the API prove themselves with the bearer JWT that the
// service-to-service client sends: a `qorvExp` RFC 3339 expiry, signed HS256
// under the interface key in force (current first, then the old one).
//
// Callers keep one token until it expires, so every request thread remembers
// the tokens it has verified (a small table of its own, no lock): the token
// text and a digest of the key it was checked with (not the key itself),
// with its parsed `qorvExp`.  A token seen again under the same key skips
// the signature check and the parse; its expiry is still compared with the
// clock on every request.  Only tokens that passed are remembered.
//
// Threads: called from every request's task at once.  The interface keys are
// read under the key record's read lock.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>

#include "config/jwt_key_config.h"
#include "utils/error.h"

namespace svc::api {

// A reply code; usable as an error value.
struct errorCode {
    int httpStatusCode = 200;
    int code = 0;
    std::string msg;
    // "http: %d, code: %d, msg: %s"
    std::string Error() const;
};

// The codes every control service shares (HTTP status 200 each).  Services
// add their own from 1007 on.
extern const errorCode ErrSuccess;                       // 1000 "success"
extern const errorCode ErrSessionExpired;                // 1001 "sesssion is expired"
extern const errorCode ErrRequestParametersFormatting;   // 1002 "request parameters formatting error"
extern const errorCode ErrDatabase;                      // 1003 "database error"
extern const errorCode ErrIllegalParameters;             // 1004 "illegal parameters"
extern const errorCode ErrInvalidHandle;                 // 1005 "invalid handle"
extern const errorCode ErrServerInternal;                // 1006 "server internal error"
extern const errorCode ErrTokenOverdue;                  // 21016 "token overdue"

inline constexpr const char *kJSONContentType = "application/json;charset=UTF-8";

// Status 200 whatever the code's own status; `data` as the envelope's data.
void writeResponse(httplib::Response &w, const errorCode &code, const nlohmann::ordered_json &data = nullptr);
// The code's own HTTP status and a null data.
void writeResponseError(httplib::Response &w, const errorCode &code);
// Status 200 and the bytes unchanged.
void writeResponseRaw(httplib::Response &w, const std::string &body);
// The envelope's text (with its closing line break).
std::string EncodeResponse(const errorCode &code, const nlohmann::ordered_json &data);

// The bearer token of `r` checked under `key` (error texts: "invalid token",
// "invalid token: no content", "invalid token: no qorvExp", "invalid token:
// invalid qorvExp type", "invalid token: invalid qorvExp", "invalid token:
// expired").  An empty key verifies no token.  A token that verifies marks
// the caller as verified for the server answering (MarkCallerVerified).
svc::Error doVerifyAuthrization(const httplib::Request &r, const std::string &key);

// With `verify`, checks the token under the current and then the old key of
// `keys` (nullptr: the interface key of the process's ServiceConfig); both
// failing answers `overdue` (21016 "token overdue" unless the service has
// its own code for it) and returns the error.  Then gives the request body.
svc::Error getBodyFromRequest(httplib::Response &w, const httplib::Request &r, bool verify, std::string &body,
                              const config::JWTKeyConfig *keys = nullptr, const errorCode *overdue = nullptr);

// The entries of each thread's table of verified tokens; tokens longer than
// kVerifiedTokenMaxBytes are checked every time and never remembered.
inline constexpr size_t kVerifiedTokenSlots = 128;
inline constexpr size_t kVerifiedTokenMaxBytes = 4096;

// Tests only: the clock token expiries are compared with (nullptr: the
// system clock), and the number of tokens the calling thread remembers.
void SetTokenClockForTest(std::chrono::system_clock::time_point (*clock)());
size_t VerifiedTokensForTest();

}  // namespace svc::api
