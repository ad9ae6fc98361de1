// A routed HTTP/1.1 server over libevent's buffer events, optionally with
// TLS.  Every request is matched against the routes by method and exact
// path (fixed segments and {variables}); the handler of the route runs on
// the server's one loop thread ("HttpSvrMainLoop") with the request and a
// fresh response, and the answer it filled is sent when it returns.
// A path no route has answers 404, a known path with another method 405,
// an unreadable target 400, a method the server does not know 501.
//
// An asynchronous route's handler is given a reply function in place of
// the response: it may return at once and answer later, from any thread,
// so that a slow request holds neither the loop nor other connections.
// The loop sends the reply.  Until then the connection is busy: it reads
// no further request (answers keep the order of their requests), its
// silence is not held against it, and the connection bounds never let it
// go for a newer one.  A reply after the client went away is dropped, so
// is one after stop(); only the first reply of a request counts.
//
// What a peer can hold: the head of each request (and a new connection's
// TLS handshake) must be whole within the head deadline of its first byte
// (of the accept on a new connection), however the bytes trickle in; the
// body within the request time-out of the head's end; a connection silent
// for the request time-out is closed.  At most maxConnections are open
// (never more than three quarters of the process's descriptor limit, so
// that outgoing requests keep descriptors), at most maxPerAddress of them
// from one peer address; a connection beyond either bound takes the place
// of the one that has waited longest for a request head (an idle or
// trickling one), or is closed at once when every one is busy.
//
// Request framing is that of RFC 9112 (the shared wire rules): a head that
// does not parse (a blank before a header's colon among others), both
// Transfer-Encoding and Content-Length, Content-Length values that differ
// or that are not all digits, or a transfer coding other than one final
// "chunked" are refused (400, 501 for a coding the server does not decode)
// and the connection closed, so that no byte of a body is ever read as a
// request of its own.
//
// Threads: set up (init, routes, TLS, limits) and start on one thread; the
// loop thread then owns every connection and runs every handler; stop and
// the destructor from any other thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "kirnet/http/HttpTypes.h"

namespace Brakmont {
namespace Kirnet {

struct CHttpServerImpl;

class CHttpServer {
public:
    typedef std::function<void(const HttpRequestPtr &, HttpResponsePtr &)> Handler;
    typedef std::function<void(const HttpResponsePtr &)> Reply;
    typedef std::function<void(const HttpRequestPtr &, const Reply &)> AsyncHandler;

    CHttpServer();
    ~CHttpServer();
    CHttpServer(const CHttpServer &) = delete;
    CHttpServer &operator=(const CHttpServer &) = delete;

    // The first argument has no effect; timeoutSec is the request time-out
    // (silence on a connection, and the whole body).  Ignores SIGPIPE for
    // the process.
    int init(int unused, int timeoutSec);
    // Path "/v1/dev/{id}/{ch}": fixed part /v1/dev/, variables id and ch.
    // A second route of the same method and pattern is dropped.  Add all
    // routes before start.
    int addRoute(const std::string &method, const std::string &path, const Handler &handler);
    int addAsyncRoute(const std::string &method, const std::string &path, const AsyncHandler &handler);
    // The CA file is not used: no client certificate is asked for.
    int initSslAndSetCerts(const std::string &caFile, const std::string &certFile, const std::string &keyFile,
                           const std::string &keyPassword);
    // Largest request body and header block accepted (defaults 1 MiB and
    // 64 KiB); larger requests are refused (413 and 400).  Before start.
    void setLimits(size_t maxBodyBytes, size_t maxHeaderBytes);
    // Open connections in all and from one address (defaults 10000 and
    // 1024) and the head deadline in seconds (default 10).  Before start.
    void setConnectionLimits(size_t maxConnections, size_t maxPerAddress, int headDeadlineSec);
    int start(const std::string &ip, int port);
    int stop();

private:
    CHttpServerImpl *m_impl;
};

}  // namespace Kirnet
}  // namespace Brakmont
