#include "api/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "api/http_wire.h"
#include "log/log.h"

namespace svc::api {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> split_path(const std::string &path)
{
    std::vector<std::string> out;
    size_t start = 0;
    if (!path.empty() && path[0] == '/') start = 1;
    for (;;) {
        size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

// The path without empty, "." and ".." segments ("/a//b/./c/../d" is
// "/a/b/d"); ".." at the root stays at the root, a trailing slash stays.
std::string cleanPath(const std::string &path)
{
    std::vector<std::string_view> kept;
    std::string_view rest(path);
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(seg);
    }
    std::string out;
    for (std::string_view seg : kept) out.append("/").append(seg);
    if (out.empty() || (path.size() > 1 && path.back() == '/')) out += '/';
    return out;
}

// A decoded path written back for a Location header: every byte outside the
// characters a path may hold as they are is percent-encoded, control bytes
// and blanks included.
std::string escapePath(const std::string &path)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (isalnum(c) || (c != 0 && strchr("-._~!$&'()*+,;=:@/", c) != nullptr)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool is_var(const std::string &seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

bool knownMethod(const std::string &m)
{
    return m == "GET" || m == "POST" || m == "PUT" || m == "DELETE" || m == "PATCH" || m == "OPTIONS" || m == "HEAD";
}

bool headerHas(const httplib::Request &req, const char *name, const char *word)
{
    auto range = req.headers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it)
        if (strcasestr(it->second.c_str(), word) != nullptr) return true;
    return false;
}

void setTimeout(int fd, int option, int ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

std::string addressText(const sockaddr_storage &a, int &port)
{
    char host[INET6_ADDRSTRLEN] = "";
    port = -1;
    if (a.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        port = ntohs(v6->sin6_port);
    }
    return host;
}

// TLS records go through the socket with MSG_NOSIGNAL: a peer gone away is
// a failed write, never a SIGPIPE for the whole process.
int bioWrite(BIO *bio, const char *data, int n)
{
    BIO_clear_retry_flags(bio);
    ssize_t r = send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))), data, static_cast<size_t>(n),
                     MSG_NOSIGNAL);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(r);
}

int bioRead(BIO *bio, char *data, int n)
{
    BIO_clear_retry_flags(bio);
    ssize_t r = recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))), data, static_cast<size_t>(n), 0);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(r);
}

long bioCtrl(BIO *, int cmd, long, void *) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO *bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD *socketBio()
{
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "api socket");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioCtrl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

}  // namespace

// One accepted connection: its socket (and TLS session), the bytes read
// but not yet used, and the peer's address.
struct HTTPServer::Conn {
    int fd = -1;
    SSL *ssl = nullptr;
    std::string in;
    std::string remoteAddr, localAddr;
    int remotePort = -1, localPort = -1;
    int sliceMs = 5000;  // the socket's receive time-out: one wait's length
    bool refused = false;  // the last request was refused unread

    // One receive: > 0 bytes, 0 the peer closed, -1 failed, -2 nothing
    // within one slice.
    ssize_t receive(char *buf, size_t n)
    {
        for (;;) {
            if (ssl == nullptr) {
                ssize_t r = recv(fd, buf, n, 0);
                if (r >= 0) return r;
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
            }
            ERR_clear_error();
            int r = SSL_read(ssl, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
            if (r > 0) return r;
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_ZERO_RETURN) return 0;
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (errno == EINTR) continue;
                return -2;
            }
            if (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
            return -1;
        }
    }

    // Appends what arrives to `in`, waiting until `deadline` at most: > 0
    // bytes, 0 closed, -1 failed or timed out.
    int fill(Clock::time_point deadline)
    {
        char buf[16384];
        for (;;) {
            ssize_t r = receive(buf, sizeof buf);
            if (r > 0) {
                in.append(buf, static_cast<size_t>(r));
                return static_cast<int>(r);
            }
            if (r == 0) return 0;
            if (r == -1 || Clock::now() >= deadline) return -1;
        }
    }

    bool sendAll(const char *p, size_t n)
    {
        while (n > 0) {
            ssize_t r;
            if (ssl == nullptr) {
                r = send(fd, p, n, MSG_NOSIGNAL);
                if (r < 0 && errno == EINTR) continue;
            } else {
                ERR_clear_error();
                r = SSL_write(ssl, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
            }
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    // The head and the body in one write where the socket allows it.
    bool sendHeadAndBody(const std::string &head, const std::string &body)
    {
        if (ssl != nullptr) {
            if (body.size() <= 65536) {
                std::string all = head;
                all += body;
                return sendAll(all.data(), all.size());
            }
            return sendAll(head.data(), head.size()) && sendAll(body.data(), body.size());
        }
        const size_t total = head.size() + body.size();
        size_t done = 0;
        while (done < total) {
            iovec part[2];
            size_t count = 0;
            if (done < head.size()) {
                part[count++] = {const_cast<char *>(head.data()) + done, head.size() - done};
                if (!body.empty()) part[count++] = {const_cast<char *>(body.data()), body.size()};
            } else {
                part[count++] = {const_cast<char *>(body.data()) + (done - head.size()), total - done};
            }
            msghdr m{};
            m.msg_iov = part;
            m.msg_iovlen = count;
            ssize_t r = sendmsg(fd, &m, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            done += static_cast<size_t>(r);
        }
        return true;
    }
};

HTTPServer::HTTPServer(ServerOptions options) : m_options(options) {}

HTTPServer::~HTTPServer()
{
    Stop();
    if (m_ssl != nullptr) SSL_CTX_free(m_ssl);
}

void HTTPServer::Handle(const std::string &method, const std::string &pattern, RouteHandler handler)
{
    m_routes.push_back(Route{method, split_path(pattern), std::move(handler)});
}

Error HTTPServer::UseTLS(const utils::TLSCertificate &cert, const std::string &ciphers)
{
    if (cert.empty()) return Error::New("tls: no certificate");
    m_cert = cert;
    m_ciphers = ciphers;
    m_tls = true;
    return Error();
}

const HTTPServer::Route *HTTPServer::find(const std::string &method, const std::string &path, PathVars &vars,
                                          bool &otherMethod) const
{
    vars.clear();
    otherMethod = false;
    if (path.empty() || path[0] != '/') return nullptr;
    // The path's segments as views: no copies until a route matches.
    std::string_view segs[64];
    size_t count = 0;
    for (size_t start = 1;;) {
        size_t slash = path.find('/', start);
        if (count == 64) return nullptr;
        segs[count++] = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    for (const auto &r : m_routes) {
        if (r.segments.size() != count) continue;
        bool ok = true;
        for (size_t i = 0; i < count && ok; ++i) {
            if (is_var(r.segments[i])) ok = !segs[i].empty();
            else ok = r.segments[i] == segs[i];
        }
        if (!ok) continue;
        if (r.method != method) {
            otherMethod = true;
            continue;
        }
        for (size_t i = 0; i < count; ++i)
            if (is_var(r.segments[i])) vars[r.segments[i].substr(1, r.segments[i].size() - 2)] = std::string(segs[i]);
        return &r;
    }
    return nullptr;
}

int HTTPServer::match(const std::string &method, const std::string &path, PathVars &vars, RouteHandler *handler) const
{
    bool other = false;
    const Route *r = find(method, path, vars, other);
    if (r == nullptr) return other ? 405 : 404;
    if (handler != nullptr) *handler = r->handler;
    return 200;
}

void HTTPServer::dispatch(const httplib::Request &req, httplib::Response &res) const
{
    if (m_options.redirectUncleanPaths && !req.path.empty() && req.path[0] == '/') {
        const std::string clean = cleanPath(req.path);
        if (clean != req.path) {
            std::string location = escapePath(clean);
            const size_t q = req.target.find('?');
            if (q != std::string::npos) location.append(req.target, q, std::string::npos);
            res.status = 301;
            res.set_header("Location", location);
            return;
        }
    }
    PathVars vars;
    bool other = false;
    // A HEAD is answered as its GET would be, without the body.
    const Route *route = find(req.method == "HEAD" ? std::string("GET") : req.method, req.path, vars, other);
    if (route == nullptr && other) {
        res.status = 405;
        res.body.clear();
        return;
    }
    if (route == nullptr) {
        res.status = 404;
        res.set_content("404 page not found\n", "text/plain; charset=utf-8");
        return;
    }
    try {
        route->handler(req, res, vars);
    } catch (const std::exception &e) {
        log::Errorf("%s failed, %s %s: %s", "[api]HTTPServer", req.method.c_str(), req.path.c_str(), e.what());
        res = httplib::Response();
        res.status = 500;
    } catch (...) {
        log::Errorf("%s failed, %s %s: unknown exception", "[api]HTTPServer", req.method.c_str(), req.path.c_str());
        res = httplib::Response();
        res.status = 500;
    }
}

Error HTTPServer::Start(const std::string &ip, int port)
{
    if (m_listen >= 0 || m_thread.joinable()) return Error::New("http server already started");
    if (m_tls && m_ssl == nullptr) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr) return Error::New("tls: cannot set up the server");
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
        if (!m_ciphers.empty() && SSL_CTX_set_cipher_list(ctx, m_ciphers.c_str()) != 1) {
            SSL_CTX_free(ctx);
            return Error::New("tls: invalid cipher list");
        }
        Error setup = m_cert.ApplyTo(ctx);
        if (setup.failed()) {
            SSL_CTX_free(ctx);
            return setup;
        }
        m_ssl = ctx;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(ip.empty() ? nullptr : ip.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr)
        return Errorf("listen tcp %s:%d: cannot bind", ip.c_str(), port);
    int fd = -1;
    for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // Address reuse only: a port another server holds must stay its own.
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Answers leave at once (an answer streamed in parts must not wait
        // for the peer's delayed acknowledgement).
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) return Errorf("listen tcp %s:%d: cannot bind", ip.c_str(), port);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len);
    addressText(bound, m_port);
    m_wake = eventfd(0, EFD_CLOEXEC);
    if (m_wake < 0) {
        close(fd);
        return Error::New("http server: no eventfd");
    }
    m_listen = fd;
    m_stopping = false;
    size_t threads = m_options.threads > 0 ? m_options.threads : 1;
    for (size_t i = 0; i < threads; ++i) m_workers.emplace_back([this] { workerLoop(); });
    m_thread = std::thread([this] { acceptLoop(); });
    return Error();
}

void HTTPServer::acceptLoop()
{
    pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake, POLLIN, 0}};
    while (!m_stopping) {
        int n = poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (p[1].revents & POLLIN) != 0 || m_stopping) break;
        if ((p[0].revents & POLLIN) == 0) continue;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: let the pool close some before trying again.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_queue.push_back(fd);
        }
        m_ready.notify_one();
    }
}

void HTTPServer::workerLoop()
{
    for (;;) {
        int fd;
        {
            std::unique_lock<std::mutex> g(m_lock);
            m_ready.wait(g, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) return;
            fd = m_queue.front();
            m_queue.pop_front();
            m_open.insert(fd);
        }
        serve(fd);
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_open.erase(fd);
        }
        close(fd);
    }
}

void HTTPServer::serve(int fd)
{
    Conn c;
    c.fd = fd;
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    const int readMs = std::max(1, m_options.readTimeoutSeconds) * 1000;
    c.sliceMs = std::min(readMs, kKeepAliveSeconds * 1000);
    setTimeout(fd, SO_RCVTIMEO, c.sliceMs);
    setTimeout(fd, SO_SNDTIMEO, std::max(1, m_options.writeTimeoutSeconds) * 1000);
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) c.remoteAddr = addressText(a, c.remotePort);
    len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) c.localAddr = addressText(a, c.localPort);
    if (m_ssl != nullptr) {
        c.ssl = SSL_new(m_ssl);
        if (c.ssl == nullptr) return;
        BIO *bio = BIO_new(socketBio());
        if (bio == nullptr) {
            SSL_free(c.ssl);
            return;
        }
        BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
        SSL_set_bio(c.ssl, bio, bio);
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(readMs);
        for (;;) {
            ERR_clear_error();
            int r = SSL_accept(c.ssl);
            if (r == 1) break;
            int e = SSL_get_error(c.ssl, r);
            if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && !m_stopping && Clock::now() < deadline) continue;
            SSL_free(c.ssl);
            return;
        }
    }
    for (size_t served = 0; !m_stopping; ++served)
        if (!serveOne(c, served)) break;
    if (c.ssl != nullptr) {
        SSL_shutdown(c.ssl);
        SSL_free(c.ssl);
        return;
    }
    if (!c.refused) return;
    // What the caller still sends of a refused request is read away for a
    // short while after the answer: a close with unread bytes resets the
    // connection, and the caller would lose the answer.
    shutdown(fd, SHUT_WR);
    const Clock::time_point until = Clock::now() + std::chrono::seconds(2);
    char sink[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || m_stopping || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        if (recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
    }
}

bool HTTPServer::serveOne(Conn &c, size_t served)
{
    const auto readTimeout = std::chrono::seconds(std::max(1, m_options.readTimeoutSeconds));
    httplib::Response res;
    // A refusal before the handler: answered, then the connection closes
    // (what is left of the request cannot be told from the next one).
    auto refuse = [&](int status) {
        c.refused = true;
        res.status = status;
        std::string head;
        wire::AppendResponseHead(head, res, 0, true, kKeepAliveSeconds, kKeepAliveMax);
        c.sendAll(head.data(), head.size());
        return false;
    };

    // The head: the first byte may take the keep-alive time, the rest of it
    // the read time-out from each arrival.
    size_t end, scanned = 0;
    while ((end = wire::FindHeadEnd(c.in, scanned)) == std::string::npos) {
        if (c.in.size() > wire::kMaxHeadBytes) return refuse(431);
        scanned = c.in.size();
        const auto wait = c.in.empty() ? std::chrono::seconds(kKeepAliveSeconds) : readTimeout;
        if (c.fill(Clock::now() + wait) <= 0) return false;
    }
    if (end > wire::kMaxHeadBytes) return refuse(431);
    httplib::Request req;
    wire::HeadResult parsed = wire::ParseRequestHead(std::string_view(c.in).substr(0, end), req);
    c.in.erase(0, end);
    if (parsed == wire::HeadResult::kTooLarge) return refuse(431);
    if (parsed != wire::HeadResult::kOk || !knownMethod(req.method)) return refuse(400);
    req.remote_addr = c.remoteAddr;
    req.remote_port = c.remotePort;
    req.local_addr = c.localAddr;
    req.local_port = c.localPort;
    req.ssl = c.ssl;

    // The body, under the body deadline from the end of the head.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(m_options.bodyDeadlineSeconds);
    const bool bounded = m_options.bodyDeadlineSeconds > 0;
    const bool chunked = headerHas(req, "Transfer-Encoding", "chunked");
    const std::string length = req.get_header_value("Content-Length");
    auto bodyRefused = [&](int status, const char *why) {
        log::Warnf("%s refused %s %s from %s: %s", "[api]HTTPServer", req.method.c_str(), req.path.c_str(),
                   req.remote_addr.c_str(), why);
        return refuse(status);
    };
    auto more = [&]() -> int {
        // 1: more bytes; 0: late; -1: closed or silent past the read time-out.
        if (bounded && Clock::now() > deadline) return 0;
        Clock::time_point until = Clock::now() + readTimeout;
        if (bounded && deadline < until) until = deadline;
        if (c.fill(until) <= 0) return bounded && Clock::now() >= deadline ? 0 : -1;
        return bounded && Clock::now() > deadline ? 0 : 1;
    };
    size_t want = 0;
    if (!chunked && !length.empty()) {
        if (length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos)
            return bodyRefused(400, "the body is incomplete");
        unsigned long long n = std::strtoull(length.c_str(), nullptr, 10);
        if (n > m_options.maxBodyBytes) return bodyRefused(413, "the body is too large");
        want = static_cast<size_t>(n);
    }
    if ((chunked || want > 0) && headerHas(req, "Expect", "100-continue") && c.in.empty()) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!c.sendAll(kContinue, sizeof kContinue - 1)) return false;
    }
    if (chunked) {
        wire::ChunkedDecoder dec(m_options.maxBodyBytes);
        for (;;) {
            size_t used = 0;
            wire::ChunkedDecoder::Result r = dec.Feed(c.in, used, req.body);
            c.in.erase(0, used);
            if (r == wire::ChunkedDecoder::Result::kDone) break;
            if (r == wire::ChunkedDecoder::Result::kTooLarge) return bodyRefused(413, "the body is too large");
            if (r == wire::ChunkedDecoder::Result::kBad) return bodyRefused(400, "the body is incomplete");
            int m = more();
            if (m == 0) return bodyRefused(408, "the body did not arrive in time");
            if (m < 0) return bodyRefused(400, "the body is incomplete");
        }
    } else if (want > 0) {
        while (c.in.size() < want) {
            int m = more();
            if (m == 0) return bodyRefused(408, "the body did not arrive in time");
            if (m < 0) return bodyRefused(400, "the body is incomplete");
        }
        if (c.in.size() == want) {
            req.body.swap(c.in);
            c.in.clear();
        } else {
            req.body.assign(c.in, 0, want);
            c.in.erase(0, want);
        }
    }

    dispatch(req, res);
    if (res.status == -1) res.status = 200;
    bool close = served + 1 >= kKeepAliveMax || m_stopping || headerHas(req, "Connection", "close") ||
                 res.get_header_value("Connection") == "close";
    const bool head = req.method == "HEAD";
    std::string out;
    if (!res.content_provider_) {
        wire::AppendResponseHead(out, res, static_cast<long long>(res.body.size()), close, kKeepAliveSeconds,
                                 kKeepAliveMax);
        bool ok = head ? c.sendAll(out.data(), out.size()) : c.sendHeadAndBody(out, res.body);
        return ok && !close;
    }

    // A streamed body: with its length, chunked, or until the close.
    const bool withLength = res.content_length_ > 0 && !res.is_chunked_content_provider_;
    const bool isChunked = res.is_chunked_content_provider_;
    if (!withLength && !isChunked) close = true;
    wire::AppendResponseHead(out, res, withLength ? static_cast<long long>(res.content_length_) : isChunked ? -1 : -2,
                             close, kKeepAliveSeconds, kKeepAliveMax);
    if (!c.sendAll(out.data(), out.size())) return false;
    if (head) return !close;
    bool ok = true, done = false;
    size_t offset = 0;
    httplib::DataSink sink;
    sink.write = [&](const char *d, size_t n) {
        if (!ok) return false;
        if (isChunked) {
            if (n == 0) return true;
            char line[24];
            int k = snprintf(line, sizeof line, "%zx\r\n", n);
            std::string chunk(line, static_cast<size_t>(k));
            chunk.append(d, n);
            chunk += "\r\n";
            ok = c.sendAll(chunk.data(), chunk.size());
        } else {
            ok = c.sendAll(d, n);
        }
        offset += n;
        return ok;
    };
    sink.done = [&] { done = true; };
    sink.is_writable = [&] { return ok; };
    if (withLength) {
        while (offset < res.content_length_) {
            size_t before = offset;
            if (!res.content_provider_(offset, res.content_length_ - offset, sink) || !ok || offset == before) return false;
        }
    } else {
        while (!done) {
            if (!res.content_provider_(offset, 0, sink) || !ok) return false;
        }
        if (isChunked && !c.sendAll("0\r\n\r\n", 5)) return false;
    }
    res.content_provider_success_ = true;
    return !close;
}

void HTTPServer::Stop()
{
    if (m_listen < 0 && !m_thread.joinable()) return;
    m_stopping = true;
    if (m_wake >= 0) {
        uint64_t one = 1;
        ssize_t w = write(m_wake, &one, sizeof one);
        (void)w;
    }
    if (m_thread.joinable()) m_thread.join();
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (int fd : m_queue) close(fd);
        m_queue.clear();
        // Wakes a pool thread waiting for a request on it; one inside a
        // handler finishes that request first.
        for (int fd : m_open) shutdown(fd, SHUT_RDWR);
    }
    m_ready.notify_all();
    for (auto &t : m_workers) t.join();
    m_workers.clear();
    if (m_listen >= 0) close(m_listen);
    if (m_wake >= 0) close(m_wake);
    m_listen = -1;
    m_wake = -1;
}

}  // namespace svc::api
