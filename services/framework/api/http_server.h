// The HTTP(S) server of a control service's API.
//
// Routes are exact paths in which a "{name}" segment matches one non-empty
// path segment and hands it to the handler by name; each route is bound to
// one method.  A path that matches a route of another method is answered
// 405 with an empty body; a path that matches nothing "404 page not found".
// Requests run on a bounded pool of threads, with read and write time-outs,
// a limit on the body size and a deadline for the whole body (408).  A handler that throws is answered 500 and
// logged; the exception's text is not sent.
//
// Threads: routes are added and Start is called on one thread before
// serving; handlers then run on the pool's threads, one request per thread
// at a time.  Stop may be called from any thread.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "utils/error.h"
#include "utils/tls_loader.h"

namespace svc::api {

using PathVars = std::map<std::string, std::string>;
using RouteHandler = std::function<void(const httplib::Request &, httplib::Response &, const PathVars &)>;

struct ServerOptions {
    int readTimeoutSeconds = 60;
    int writeTimeoutSeconds = 60;
    size_t threads = 16;
    size_t maxBodyBytes = 64u << 20;
    // The whole body must arrive within this time from the end of the
    // headers (0: no bound beyond the read time-out of each read), so that a
    // peer trickling a byte at a time cannot hold a pool thread for long.
    int bodyDeadlineSeconds = 30;
};

class HTTPServer {
public:
    explicit HTTPServer(ServerOptions options = ServerOptions());
    ~HTTPServer();
    HTTPServer(const HTTPServer &) = delete;
    HTTPServer &operator=(const HTTPServer &) = delete;

    // "POST", "/v1/service/{service_name}/register".
    void Handle(const std::string &method, const std::string &pattern, RouteHandler handler);

    // Serve HTTPS with this certificate (TLS 1.2 or later).  `ciphers`: an
    // OpenSSL cipher list for TLS 1.2, empty for the library's default.
    Error UseTLS(const utils::TLSCertificate &cert, const std::string &ciphers = "");

    // Binds ip:port (port 0: any free port) before it returns, then serves on
    // a thread of its own.
    Error Start(const std::string &ip, int port);
    int Port() const { return m_port; }
    void Stop();

    // Route lookup, for tests: 200 found, 405 wrong method, 404 none.
    int match(const std::string &method, const std::string &path, PathVars &vars, RouteHandler *handler) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;  // "{name}" marks a variable
        RouteHandler handler;
    };
    void dispatch(const httplib::Request &req, httplib::Response &res) const;
    void dispatchWithBody(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) const;

    ServerOptions m_options;
    std::vector<Route> m_routes;
    std::unique_ptr<httplib::Server> m_server;
    utils::TLSCertificate m_cert;
    std::string m_ciphers;
    bool m_tls = false;
    std::thread m_thread;
    int m_port = 0;
};

}  // namespace svc::api
