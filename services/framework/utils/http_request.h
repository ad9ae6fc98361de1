// One outgoing HTTP(S) request per call.
//
// By default every call builds its own connection (keep-alive off, no proxy)
// and closes it afterwards.  A client given SetKeepAlive keeps up to that
// many plain-HTTP connections open between calls (per client and its
// copies, keyed by host and port) and sends each request on an idle one
// when it has one: a kept connection the server has closed is noticed
// before use where it can be, and a request whose kept connection ends
// (closed or reset) before any byte of the answer is sent once more on a new
// connection, so keep connections only for requests that may be sent twice.
// A time-out is never sent again.  The TCP connect is limited to `connectTimeout` seconds and
// the wait for the reply to `responseTimeout` seconds (0: no limit; the
// reply limit also bounds each pause while a body is read).  An "https" URL
// goes over TLS with the server's chain verified against the system's
// trusted roots and the host name checked.  With a body (even an empty one)
// "Content-Type" is "application/json"; the caller's headers are then set
// with their names in canonical form and replace earlier values, so a
// caller's "content-type" wins.  A status other than 2xx is not an error:
// callers judge the status.  A request that cannot be built or exchanged
// gives status 500 and the error.  Redirections are followed (a 303 turns
// the request into a GET without body or header fields).
//
// Threads: a client's settings are only read by Do and DoV2, so one client
// may serve any number of tasks at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "utils/error.h"

namespace svc::utils {

using HeaderMap = std::map<std::string, std::string>;
// Reply header: canonical name to its values in the order received.
using ReplyHeader = std::map<std::string, std::vector<std::string>>;

struct HTTPResult {
    std::string body;
    int status = 500;
    Error err;
    std::string contentType;  // the reply's Content-Type ("" when none came)
    ReplyHeader header;       // every reply header field (a cookie, the declared length)
};

struct HTTPHeadResult {
    ReplyHeader header;
    int status = 500;
    Error err;
};

class HTTPClient {
public:
    int connectTimeout = 0;   // seconds
    int responseTimeout = 0;  // seconds
    // A reply body longer than this fails the call ("reply body over N
    // bytes"), read no further: a peer answering without end neither grows
    // the memory nor holds the call for ever.  0: no limit.
    size_t maxReplyBody = 0;
    // The whole reply must have come this many seconds after the call
    // began (the response time-out bounds each wait for bytes; this bounds
    // a peer that sends a byte now and then for ever).  0: no deadline.
    int replyDeadline = 0;

    void SetConnectTimeout(int seconds) { connectTimeout = seconds; }
    void SetResponseTimeout(int seconds) { responseTimeout = seconds; }
    void SetMaxReplyBody(size_t bytes) { maxReplyBody = bytes; }
    void SetReplyDeadline(int seconds) { replyDeadline = seconds; }
    // Trust this PEM file of CA certificates instead of the system's roots
    // (for a private CA; empty: the system's roots).
    void SetCACertFile(const std::string &path) { caCertFile = path; }
    // Keep up to `idle` plain-HTTP connections open between calls, each for
    // at most `idleSeconds` (0: none kept, the default).
    void SetKeepAlive(size_t idle, int idleSeconds = 30);

    // The whole reply body (bytes read before a read error come with it).
    HTTPResult Do(const std::string &method, const std::string &url, const HeaderMap *headers,
                  const std::string *body) const;
    // The reply's header and status; the body is not read.
    HTTPHeadResult DoV2(const std::string &method, const std::string &url, const HeaderMap *headers,
                        const std::string *body) const;

    class ConnectionPool;

private:
    std::string caCertFile;
    std::shared_ptr<ConnectionPool> pool;
};

std::unique_ptr<HTTPClient> NewHTTPClient();

// The process's client for calls asked at a high rate of one server (a
// registry's digest check at every registration): its copies share up to 64
// kept connections, each idle at most 30 s, instead of a TCP set-up per
// call on both sides.  Only for requests that may be sent twice (reads).
const HTTPClient &SharedKeptClient();

// "content-type" -> "Content-Type": the first letter and every letter after
// a "-" upper case, the rest lower case.  A name with characters that are
// not allowed in a header name is returned unchanged.
std::string CanonicalHeaderKey(const std::string &name);

}  // namespace svc::utils
