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
// The server speaks HTTP/1.1 itself (plain or over TLS): keep-alive
// connections, each served by one pool thread from its accept to its close
// (connections beyond the pool wait in the accept order); a connection idle
// for kKeepAliveSeconds between requests is closed, and so is one after
// kKeepAliveMax requests.  An answer leaves in one write (status line,
// headers and body) unless a handler streams its body.
//
// Threads: routes are added and Start is called on one thread before
// serving; handlers then run on the pool's threads, one request per thread
// at a time.  Stop may be called from any thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
    // A path with an empty segment, "." or ".." is answered 301 with its
    // clean form as Location (and the query kept) instead of being routed.
    bool redirectUncleanPaths = false;
};

class HTTPServer {
public:
    static constexpr int kKeepAliveSeconds = 5;
    static constexpr size_t kKeepAliveMax = 1000;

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
    struct Conn;
    // The route of `method` and `path`; `vars` filled when found.
    const Route *find(const std::string &method, const std::string &path, PathVars &vars, bool &otherMethod) const;
    void dispatch(const httplib::Request &req, httplib::Response &res) const;
    void acceptLoop();
    void workerLoop();
    void serve(int fd);
    // One request and its answer; false when the connection must close.
    bool serveOne(Conn &c, size_t served);
    void closeListener();

    ServerOptions m_options;
    std::vector<Route> m_routes;
    utils::TLSCertificate m_cert;
    std::string m_ciphers;
    bool m_tls = false;
    SSL_CTX *m_ssl = nullptr;
    int m_listen = -1;
    int m_wake = -1;  // an eventfd that ends the accept loop's wait
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    std::vector<std::thread> m_workers;
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<int> m_queue;  // accepted, waiting for a pool thread
    std::set<int> m_open;     // being served (shut down by Stop)
    int m_port = 0;
};

}  // namespace svc::api
