// The HTTPS transport toward an NvxPro platform's REST API.
//
// Every request opens its own connection (3 s to connect) and closes it
// after the answer; the answer's header must come within 30 s of sending,
// the whole answer within 60 s, and its body may not pass 64 MiB (a
// platform answering without end, or a byte now and then, fails the request
// there instead of holding it and the memory for ever).
// An "https" URL is verified against the system's trusted roots, or against
// the CA file a deployment configures for its platforms; the host name is
// checked.  Status, body and the first "Set-Cookie" value are handed back:
// a reply that declares a body length of zero gives neither body nor cookie.
//
// DoHttpRequest adds the JSON rules of the platform's API: the request
// object is the JSON body (the text "null" without one, so GET and DELETE
// carry a body too); a 200 answer is decoded into the response object; any
// other status fails and nothing of the answer is used.
//
// Threads: a client holds only its settings; any number of tasks may send
// through one at once.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "utils/error.h"

namespace federator::nvxpro {

using svc::Error;

struct RestRequest {
    std::string method, url;
    std::map<std::string, std::string> headers;
    std::string body;
    bool hasBody = false;
};

struct RestResponse {
    int status = 500;
    std::string body;
    std::string cookie;  // the first Set-Cookie value, empty when none was taken
};

class HttpClient {
public:
    int connTimeout = 3;   // seconds
    int respTimeout = 30;  // seconds
    size_t maxReplyBytes = 64u << 20;  // the answer's body
    int replyDeadline = 60;            // seconds for the whole answer
    std::string caCertFile;  // empty: the system's trusted roots

    // A transport failure (no connection, TLS refused, no answer, a broken
    // body) is the error; `resp` then keeps status 500.
    Error Execute(const RestRequest &req, RestResponse &resp) const;
};

// `reqObj` nullptr: the body is "null".  `respObj` nullptr: the answer is
// not decoded.  `cookie` nullptr: the cookie is not wanted.
Error DoHttpRequest(const HttpClient &client, const std::string &method, const std::string &url,
                    const nlohmann::json *reqObj, nlohmann::json *respObj, std::string *cookie,
                    const std::map<std::string, std::string> *headers);

// A 200 answer's body as the JSON object it must be ("json unmarshal: ..."
// for anything else, an empty body included).
Error DecodeAnswer(const std::string &body, nlohmann::json &out);

// Lenient reading of the platform's answers: the key matched without regard
// to letter case; a missing key gives the default; a value of another kind
// is a decoding error.
Error LenientInt(const nlohmann::json &obj, const char *key, int64_t &out);

}  // namespace federator::nvxpro
