// A routed HTTP(S) server over libevent's HTTP engine, optionally with TLS.
// Every request is matched against the routes by method and exact path
// (fixed segments and {variables}); the handler of the route runs on the
// server's one loop thread ("HttpSvrMainLoop") with the request and a
// fresh response, and the answer it filled is sent when it returns.
// A path no route has answers 404, a known path with another method 405,
// an unreadable target 400, an unknown method 405 "BadMethod".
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

    CHttpServer();
    ~CHttpServer();
    CHttpServer(const CHttpServer &) = delete;
    CHttpServer &operator=(const CHttpServer &) = delete;

    // The first argument has no effect; timeoutSec is the per-connection
    // request time-out.  Ignores SIGPIPE for the process.
    int init(int unused, int timeoutSec);
    // Path "/v1/dev/{id}/{ch}": fixed part /v1/dev/, variables id and ch.
    // A second route of the same method and pattern is dropped.  Add all
    // routes before start.
    int addRoute(const std::string &method, const std::string &path, const Handler &handler);
    // The CA file is not used: no client certificate is asked for.
    int initSslAndSetCerts(const std::string &caFile, const std::string &certFile, const std::string &keyFile,
                           const std::string &keyPassword);
    // Largest request body and header block accepted (defaults 1 MiB and
    // 64 KiB); larger requests are refused by the HTTP engine.  Before start.
    void setLimits(size_t maxBodyBytes, size_t maxHeaderBytes);
    int start(const std::string &ip, int port);
    int stop();

private:
    CHttpServerImpl *m_impl;
};

}  // namespace Kirnet
}  // namespace Brakmont
