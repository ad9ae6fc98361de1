// The HTTP(S) server of a control service's API.
//
// Routes are exact paths in which a "{name}" segment matches one non-empty
// path segment and hands it to the handler by name; each route is bound to
// one method.  A path that matches a route of another method is answered
// 405 with an empty body; a path that matches nothing "404 page not found".
// A request is answered by one of a fixed pool of threads, with write
// time-outs, limits on the head and the body, and a deadline for the whole
// body (408).  A handler that throws is answered 500 and logged; the
// exception's text is not sent.
//
// The server speaks HTTP/1.1 itself (plain or over TLS): keep-alive
// connections, one answer in one write (status line, headers and body)
// unless a handler streams its body.  One event-loop thread (epoll) accepts
// and reads every connection until it holds one whole request (head and
// body); only then does a pool thread take the connection, answer, and hand
// it back to the loop.  A TLS handshake advances on a pool thread one step
// at a time, each step using only what the peer has already sent.  A
// connection idle
// between requests or half-way through a request therefore costs no pool
// thread: a slow or silent peer holds only a socket.  Bounds on what a peer
// can hold: the head (and a new connection's TLS handshake) must be whole
// within headDeadlineSeconds of its first byte (of the accept on a new
// connection), however the bytes trickle in; a connection idle for
// keepAliveSeconds between requests is closed, and so is one after
// kKeepAliveMax requests.
//
// Room for callers: one peer address holds at most maxConnectionsPerAddress
// connections, and one accepted beyond it is closed at once, so that a host
// flooding the server with connections cannot take the others' room.  At
// maxConnections a new connection first makes room by closing one that is
// half-way through a request head (or a TLS handshake), the one nearest
// its head deadline first: an honest caller's head is whole in a moment,
// so heads that last are trickles, and they must not crowd out callers
// for as long as their deadline lets each of them live.  When none is
// half-way, the connection that has been idle longest goes (an idle one
// holds no request being read, answered or written: a kept-alive
// connection between requests, or one accepted that has sent nothing yet);
// one whose head is whole (its body being read, or being answered) is never
// closed for room, and when none of the others is there the new one is
// closed.  Connections that have carried a request of a verified caller (a
// handler called MarkCallerVerified, as the bearer-token check does) go
// last: they are never taken as half-way heads, and the services' own
// clients on their kept connections keep them while any connection of an
// unverified peer is idle; among each kind the one idle longest goes first.
//
// Request framing is that of RFC 9112: a request with both Transfer-Encoding
// and Content-Length, with Content-Length values that differ, or with a
// transfer coding other than one final "chunked" is refused (400, or 501 for
// a coding the server does not decode) and its connection closed, so that no
// byte of a body is ever read as a request of its own.
//
// Deferred routes (HandleDeferred) are for handlers that wait on a
// back-end rather than compute: the event loop calls the handler itself, as
// soon as the request is whole, and the handler answers through its Reply
// at once or later from any thread.  The loop then writes the answer without
// waiting on the socket (a file by sendfile as the socket takes it, watched
// for room), so that a request costs no hand-off to the pool and no pool
// thread waits on the back-end or on a slow reader.  A peer that takes no
// byte of its answer for writeTimeoutSeconds is closed, as a pool thread's
// write would time out.  A streamed answer that is no file goes to a pool
// thread to be written; over TLS a deferred request is a pool thread's
// whole, which waits for the Reply.  A deferred handler's back-end may run
// on the loop itself (AttachLoopClient): its descriptors are watched beside
// the connections, and it writes what a round of handlers queued in the
// turn after that round, and also within a busy round after every eighth
// deferred request, so that the back-end answers the first of the round
// while the loop reads the rest.
//
// Threads: routes are added and Start is called on one thread before
// serving; handlers then run on the pool's threads, one request per thread
// at a time (deferred ones on the loop's thread, which they must not hold:
// no blocking call in them).  Stop may be called from any thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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

#include "api/loop_client.h"
#include "utils/error.h"
#include "utils/tls_loader.h"

namespace svc::api {

using PathVars = std::map<std::string, std::string>;
using RouteHandler = std::function<void(const httplib::Request &, httplib::Response &, const PathVars &)>;

// The body of a request to a spooled route: an unlinked file that only this
// descriptor names, `size` bytes long, read from offset 0.  The server
// closes it after the handler returns.
struct SpooledBody {
    int fd = -1;
    size_t size = 0;
};
using SpooledHandler =
    std::function<void(const httplib::Request &, httplib::Response &, const PathVars &, const SpooledBody &)>;
// Judges a spooled request by its head before any of its body is stored:
// 0 admits it, any other value is the status it is refused with.
using SpoolAdmission = std::function<int(const httplib::Request &)>;

inline constexpr int kDefaultKeepAliveSeconds = 5;

struct ServerOptions {
    // The longest silence while a body arrives.
    int readTimeoutSeconds = 60;
    int writeTimeoutSeconds = 60;
    size_t threads = 16;
    size_t maxBodyBytes = 64u << 20;
    // The whole body must arrive within this time from the end of the
    // headers (0: no bound beyond the read time-out of each read), so that a
    // peer trickling a byte at a time cannot hold a pool thread for long.
    int bodyDeadlineSeconds = 30;
    // The whole head of a request must arrive within this time from its
    // first byte (a new connection's: from its accept, TLS handshake
    // included); each byte does not restart it.
    int headDeadlineSeconds = 10;
    // Open connections at most (waiting, being read or being answered); at
    // the cap one half-way through its head, else the longest idle one, is
    // closed for a new one, and when there is neither the new one is closed
    // at once.
    size_t maxConnections = 10000;
    // Open connections at most from one peer address; one beyond it is
    // closed at once.  0: a quarter of maxConnections (at least 1).
    size_t maxConnectionsPerAddress = 0;
    // A kept-alive connection idle this long between requests is closed
    // (the answers' Keep-Alive timeout says so).
    int keepAliveSeconds = kDefaultKeepAliveSeconds;
    // A path with an empty segment, "." or ".." is answered 301 with its
    // clean form as Location (and the query kept) instead of being routed.
    bool redirectUncleanPaths = false;
};

// Answers the open regular file `fd` (its first `size` bytes) as the body
// of `res`.  The server sends it from the page cache with sendfile on a
// plain connection (no copy through the process) and reads and writes it
// on a TLS connection; it closes `fd` when the answer ends.  For handlers
// that serve stored files.
void SetFileBody(httplib::Response &res, int fd, size_t size, const std::string &contentType);
// The same for a descriptor the caller shares between answers: `owner`
// keeps `fd` open (the answer holds a copy until its bytes are out) and the
// server never closes `fd` itself; it reads at its own offsets, so answers
// of one descriptor may be sent at once.
void SetFileBody(httplib::Response &res, std::shared_ptr<const void> owner, int fd, size_t size,
                 const std::string &contentType);
// An owner of `fd` for the above: its last copy closes it.
std::shared_ptr<const void> OwnDescriptor(int fd);

struct DeferredAnswers;

// The answer to one request of a deferred route.  A copyable handle: the
// handler fills res() and calls Send() once, on any thread (a copy may go
// to the thread that finishes the work).  When the last copy goes unsent,
// the request is answered 500.  An answer sent after the server stopped is
// dropped.  The request itself is the handler's only while it runs: what a
// later step needs of it is copied out.
class Reply {
public:
    struct State;
    Reply() = default;
    explicit Reply(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    httplib::Response &res();
    // Hands the answer to the server; later calls do nothing.  A file body
    // set by SetFileBody on this thread (after res() was filled) goes with it.
    void Send();

private:
    std::shared_ptr<State> m_state;
};
using DeferredHandler = std::function<void(const httplib::Request &, const PathVars &, Reply)>;

// Called by a handler (on the thread answering) once the request's caller
// has proved itself (its bearer token verified): its connection is then
// among the last closed to make room at the connection cap.
void MarkCallerVerified();

class HTTPServer {
public:
    static constexpr int kKeepAliveSeconds = kDefaultKeepAliveSeconds;
    static constexpr size_t kKeepAliveMax = 1000;

    explicit HTTPServer(ServerOptions options = ServerOptions());
    ~HTTPServer();
    HTTPServer(const HTTPServer &) = delete;
    HTTPServer &operator=(const HTTPServer &) = delete;

    // "POST", "/v1/service/{service_name}/register".
    void Handle(const std::string &method, const std::string &pattern, RouteHandler handler);
    // A route for large bodies (uploads): its body goes to a file in
    // `spoolDir` as it arrives instead of into memory (req.body stays
    // empty), up to `maxBodyBytes` in place of the server's limit, bounded
    // by the read time-out of each read rather than the whole-body deadline.
    // A file that cannot be made or written is answered 507.  `admit`, when
    // given, judges the head first (on the reading thread), so that a
    // caller without the right to upload stores nothing.
    void HandleSpooled(const std::string &method, const std::string &pattern, size_t maxBodyBytes,
                       const std::string &spoolDir, SpooledHandler handler, SpoolAdmission admit = nullptr);

    // A route answered through a Reply (see above); its handler runs on the
    // event loop's thread and must not block.
    void HandleDeferred(const std::string &method, const std::string &pattern, DeferredHandler handler);
    // A client driven by the event loop (see LoopClient); before Start.
    void AttachLoopClient(std::shared_ptr<LoopClient> client);

    // Serve HTTPS with this certificate (TLS 1.2 or later).  `ciphers`: an
    // OpenSSL cipher list for TLS 1.2, empty for the library's default.
    Error UseTLS(const utils::TLSCertificate &cert, const std::string &ciphers = "");

    // Binds ip:port (port 0: any free port) before it returns, then serves on
    // a thread of its own.
    Error Start(const std::string &ip, int port);
    int Port() const { return m_port; }
    void Stop();

    // Tests only: the connections a pool thread holds or has handed back
    // and the loop has not taken yet (0: every open one is the loop's).
    size_t AwayConnectionsForTest() const { return m_away.load(); }

    // Route lookup, for tests: 200 found, 405 wrong method, 404 none.
    int match(const std::string &method, const std::string &path, PathVars &vars, RouteHandler *handler) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;  // "{name}" marks a variable
        RouteHandler handler;
        SpooledHandler spooled;  // set for a spooled route (handler is empty)
        size_t maxBody = 0;
        std::string spoolDir;
        SpoolAdmission admit;
        DeferredHandler deferred;  // set for a deferred route (handler is empty)
    };
    struct Conn;
    struct Loop;
    // The route of `method` and `path`; `vars` filled when found.
    const Route *find(const std::string &method, const std::string &path, PathVars &vars, bool &otherMethod) const;
    void dispatch(const httplib::Request &req, httplib::Response &res, const SpooledBody *body) const;
    void loopMain();
    void workerLoop();
    // Answers the whole request a connection holds; false when the
    // connection must close.
    bool answer(Conn &c);
    // Writes an answer built for `c`'s request (waiting on the socket):
    // false when the connection must close.  `fileFd`: the file named by
    // SetFileBody for it, or -1.
    bool sendAnswer(Conn &c, httplib::Response &res, int fileFd);
    // Whether `c` closes after the answer `res` to its request.
    bool closesAfter(const Conn &c, const httplib::Response &res) const;
    // One step of a TLS handshake with what the peer has sent so far.
    static void handshakeStep(Conn &c);

    ServerOptions m_options;
    std::vector<Route> m_routes;
    std::vector<std::shared_ptr<LoopClient>> m_loopClients;
    utils::TLSCertificate m_cert;
    std::string m_ciphers;
    bool m_tls = false;
    SSL_CTX *m_ssl = nullptr;
    int m_listen = -1;
    int m_wake = -1;  // an eventfd: connections handed back, or the stop
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;  // the event loop
    std::vector<std::thread> m_workers;
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<std::unique_ptr<Conn>> m_queue;     // whole requests, waiting for a pool thread
    std::vector<std::unique_ptr<Conn>> m_returned;  // answered, back to the loop
    std::set<int> m_busy;                           // being answered (shut down by Stop)
    std::shared_ptr<DeferredAnswers> m_answers;  // deferred answers sent, for the loop
    std::atomic<size_t> m_away{0};  // connections with pool threads or handed back, not yet the loop's
    int m_epoll = -1;               // the loop's

    int m_port = 0;
};

}  // namespace svc::api
