#include "utils/http_request.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace svc::utils {

// The per-request options a connection was last given (0: no limit, as a
// new socket has): a kept connection is set again only where a request
// asks for something else, not with three system calls per request.
struct SocketOptions {
    int send_s = 0;
    int recv_s = 0;
    bool nodelay = false;
};

// Idle kept connections, the oldest first.  A connection is handed to one
// request at a time: taken out while in use, given back when its answer was
// read whole.
class HTTPClient::ConnectionPool {
public:
    ConnectionPool(size_t idle, int idleSeconds) : m_max(idle), m_maxAge(std::chrono::seconds(idleSeconds)) {}
    ~ConnectionPool()
    {
        for (auto &c : m_idle) close(c.fd);
    }
    ConnectionPool(const ConnectionPool &) = delete;
    ConnectionPool &operator=(const ConnectionPool &) = delete;

    // An idle connection to `authority` that is still open, or -1; `opts`
    // gets the options it was left with.
    int take(const std::string &authority, SocketOptions &opts)
    {
        const auto now = std::chrono::steady_clock::now();
        std::vector<int> stale;
        int fd = -1;
        {
            std::lock_guard<std::mutex> g(m_mu);
            for (size_t i = m_idle.size(); i-- > 0;) {
                if (now - m_idle[i].since > m_maxAge) {
                    stale.push_back(m_idle[i].fd);
                    m_idle.erase(m_idle.begin() + static_cast<long>(i));
                    continue;
                }
                if (fd < 0 && m_idle[i].authority == authority) {
                    fd = m_idle[i].fd;
                    opts = m_idle[i].opts;
                    m_idle.erase(m_idle.begin() + static_cast<long>(i));
                }
            }
        }
        for (int s : stale) close(s);
        // Readable while idle: the server closed it (or sent what nobody
        // asked for): not used.
        while (fd >= 0) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 0) == 0) break;
            close(fd);
            fd = -1;
            std::lock_guard<std::mutex> g(m_mu);
            for (size_t i = m_idle.size(); i-- > 0;) {
                if (m_idle[i].authority == authority) {
                    fd = m_idle[i].fd;
                    opts = m_idle[i].opts;
                    m_idle.erase(m_idle.begin() + static_cast<long>(i));
                    break;
                }
            }
        }
        return fd;
    }
    void give(const std::string &authority, int fd, const SocketOptions &opts)
    {
        {
            std::lock_guard<std::mutex> g(m_mu);
            if (m_idle.size() < m_max) {
                m_idle.push_back({authority, fd, opts, std::chrono::steady_clock::now()});
                return;
            }
        }
        close(fd);
    }

private:
    struct Idle {
        std::string authority;
        int fd;
        SocketOptions opts;
        std::chrono::steady_clock::time_point since;
    };
    std::mutex m_mu;
    const size_t m_max;
    const std::chrono::steady_clock::duration m_maxAge;
    std::vector<Idle> m_idle;
};

void HTTPClient::SetKeepAlive(size_t idle, int idleSeconds)
{
    pool = idle > 0 && idleSeconds > 0 ? std::make_shared<ConnectionPool>(idle, idleSeconds) : nullptr;
}

const HTTPClient &SharedKeptClient()
{
    static const HTTPClient c = [] {
        HTTPClient k;
        k.SetKeepAlive(64, 30);
        return k;
    }();
    return c;
}

namespace {

// No limit, as far as the library's time-outs go.
constexpr int kNoLimitSeconds = 24 * 3600;

struct ParsedURL {
    std::string scheme;     // "http" or "https"
    std::string origin;     // scheme://host[:port]
    std::string path;       // path and query, at least "/"
    std::string authority;  // host[:port] as written (the Host header)
};

Error parse_url(const std::string &url, ParsedURL &out)
{
    size_t colon = url.find("://");
    if (colon == std::string::npos) return Error::New("unsupported protocol scheme \"\"");
    std::string scheme = url.substr(0, colon);
    for (auto &c : scheme) c = (char)std::tolower((unsigned char)c);
    if (scheme != "http" && scheme != "https") return Errorf("unsupported protocol scheme \"%s\"", scheme.c_str());
    size_t start = colon + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (authority.find('@') != std::string::npos) return Error::New("user information in URL is not supported");
    if (authority.empty()) return Error::New("no Host in request URL");
    for (unsigned char c : authority) {
        if (c <= 0x20 || c == 0x7f) return Error::New("invalid character in host name");
    }
    std::string rest = end == std::string::npos ? std::string() : url.substr(end);
    size_t hash = rest.find('#');
    if (hash != std::string::npos) rest.resize(hash);
    for (unsigned char c : rest) {
        if (c < 0x20 || c == 0x7f || c == ' ') return Error::New("invalid character in request URL");
    }
    if (rest.empty() || rest[0] == '?') rest = "/" + rest;
    out.scheme = scheme;
    out.authority = authority;
    out.origin = scheme + "://" + authority;
    out.path = rest;
    return Error();
}

std::string method_word(const std::string &m)
{
    std::string w;
    for (size_t i = 0; i < m.size(); ++i) w += (char)(i == 0 ? std::toupper((unsigned char)m[i]) : std::tolower((unsigned char)m[i]));
    return w;
}

std::string reason_of(httplib::Error e, long verify)
{
    switch (e) {
    case httplib::Error::Connection: return "dial tcp: connection failed";
    case httplib::Error::ConnectionTimeout: return "dial tcp: i/o timeout";
    case httplib::Error::BindIPAddress: return "dial tcp: cannot bind local address";
    case httplib::Error::Read: return "read: connection closed or timed out awaiting response";
    case httplib::Error::Write: return "write: connection closed or timed out";
    case httplib::Error::ExceedRedirectCount: return "stopped after too many redirects";
    case httplib::Error::Canceled: return "request canceled";
    case httplib::Error::SSLConnection: return "tls: handshake failed";
    case httplib::Error::SSLLoadingCerts: return "tls: cannot load trusted certificates";
    case httplib::Error::SSLServerVerification:
        return std::string("x509: certificate verification failed: ") +
               (verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "host name mismatch");
    case httplib::Error::Compression: return "cannot decompress the reply body";
    default: return "request failed (" + httplib::to_string(e) + ")";
    }
}

struct Prepared {
    ParsedURL url;
    httplib::Request req;            // method, path and headers; the body stays with the caller
    const std::string *body = nullptr;
    // What the reply's body is held to.
    size_t maxBody = 0;              // its length (0: no limit)
    int deadlineSeconds = 0;         // the whole reply, from the start of the call (0: none)
    std::chrono::steady_clock::time_point deadline{};
    bool late() const { return deadlineSeconds > 0 && std::chrono::steady_clock::now() > deadline; }
};

std::string over_limit(size_t limit) { return Sprintf("reply body over %zu bytes", limit); }
std::string too_late(int seconds) { return Sprintf("reply not whole within %d s", seconds); }

Error prepare(const std::string &method, const std::string &url, const HeaderMap *headers, const std::string *body,
              Prepared &p)
{
    if (method.empty()) return Error::New("invalid method \"\"");
    for (unsigned char c : method) {
        if (!std::isalpha(c)) return Errorf("invalid method \"%s\"", method.c_str());
    }
    Error err = parse_url(url, p.url);
    if (!err.ok()) return Errorf("parse \"%s\": %s", url.c_str(), err.c_str());
    p.req.method = method;
    p.req.path = p.url.path;
    if (body != nullptr) {
        p.body = body;
        p.req.set_header("Content-Type", "application/json");
    }
    if (headers != nullptr) {
        for (const auto &kv : *headers) {
            std::string name = CanonicalHeaderKey(kv.first);
            for (unsigned char c : kv.second) {
                if (c == '\r' || c == '\n') return Errorf("invalid header field value for \"%s\"", name.c_str());
            }
            p.req.headers.erase(name);  // case-insensitive: replaces any earlier value
            p.req.headers.emplace(name, kv.second);
        }
    }
    return Error();
}

std::unique_ptr<httplib::Client> make_client(const ParsedURL &u, int connect_s, int response_s, const std::string &ca)
{
    auto cli = std::make_unique<httplib::Client>(u.origin);
    cli->set_connection_timeout(connect_s > 0 ? connect_s : kNoLimitSeconds, 0);
    cli->set_read_timeout(response_s > 0 ? response_s : kNoLimitSeconds, 0);
    cli->set_write_timeout(response_s > 0 ? response_s : kNoLimitSeconds, 0);
    cli->set_keep_alive(false);
    // Headers and body go out as two writes: without this the body waits for
    // the server's delayed acknowledgement.
    cli->set_tcp_nodelay(true);
    cli->set_follow_location(true);
    if (u.scheme == "https") {
        cli->enable_server_certificate_verification(true);
        if (!ca.empty()) cli->set_ca_cert_path(ca.c_str());
    }
    return cli;
}

}  // namespace

std::string CanonicalHeaderKey(const std::string &name)
{
    static const std::string tokens = "!#$%&'*+-.^_`|~";
    for (unsigned char c : name) {
        if (!std::isalnum(c) && tokens.find((char)c) == std::string::npos) return name;
    }
    std::string out = name;
    bool upper = true;
    for (auto &c : out) {
        c = upper ? (char)std::toupper((unsigned char)c) : (char)std::tolower((unsigned char)c);
        upper = c == '-';
    }
    return out;
}

namespace {

// Over the library's client: HTTPS, and the requests that a redirection
// sends on.
HTTPResult library_do(const std::string &method, const std::string &url, Prepared &p, int connect_s, int response_s,
                      const std::string &ca)
{
    HTTPResult r;
    if (p.body != nullptr) p.req.body = *p.body;
    try {
        auto cli = make_client(p.url, connect_s, response_s, ca);
        std::string received;
        bool over = false, late = false;
        const size_t limit = p.maxBody;
        p.req.content_receiver = [&received, &over, &late, limit, &p](const char *data, size_t n, uint64_t, uint64_t) {
            if (limit > 0 && n > limit - received.size()) {
                over = true;
                return false;  // ends the read
            }
            if (p.late()) {
                late = true;
                return false;
            }
            received.append(data, n);
            return true;
        };
        httplib::Response res;
        httplib::Error e = httplib::Error::Success;
        bool ok = cli->send(p.req, res, e);
        if (!ok) {
            long verify = cli->get_openssl_verify_result();
            const std::string why = over ? over_limit(limit) : late ? too_late(p.deadlineSeconds) : reason_of(e, verify);
            r.err = Errorf("%s \"%s\": %s", method_word(method).c_str(), url.c_str(), why.c_str());
            if (over || late) {
                r.status = res.status;
                r.body = std::move(received);
                return r;
            }
            if (res.status > 0 && e == httplib::Error::Read) {
                // The header came; keep what the body gave before the break.
                r.status = res.status;
                r.body = std::move(received);
            }
            return r;
        }
        r.status = res.status;
        r.body = std::move(received);
        r.contentType = res.get_header_value("Content-Type");
        for (const auto &kv : res.headers) r.header[CanonicalHeaderKey(kv.first)].push_back(kv.second);
    } catch (const std::exception &ex) {
        r = HTTPResult();
        r.err = Errorf("%s \"%s\": %s", method_word(method).c_str(), url.c_str(), ex.what());
    }
    return r;
}

HTTPHeadResult library_do_v2(const std::string &method, const std::string &url, Prepared &p, int connect_s,
                             int response_s, const std::string &ca)
{
    HTTPHeadResult r;
    if (p.body != nullptr) p.req.body = *p.body;
    try {
        auto cli = make_client(p.url, connect_s, response_s, ca);
        bool got = false;
        int status = 0;
        ReplyHeader header;
        p.req.response_handler = [&](const httplib::Response &res) {
            got = true;
            status = res.status;
            for (const auto &kv : res.headers) header[CanonicalHeaderKey(kv.first)].push_back(kv.second);
            return false;  // the body is not wanted: stop here and close
        };
        httplib::Response res;
        httplib::Error e = httplib::Error::Success;
        cli->send(p.req, res, e);
        if (!got) {
            long verify = cli->get_openssl_verify_result();
            r.err = Errorf("%s \"%s\": %s", method_word(method).c_str(), url.c_str(), reason_of(e, verify).c_str());
            return r;
        }
        r.status = status;
        r.header = std::move(header);
    } catch (const std::exception &ex) {
        r = HTTPHeadResult();
        r.err = Errorf("%s \"%s\": %s", method_word(method).c_str(), url.c_str(), ex.what());
    }
    return r;
}

// ---- plain HTTP ----
//
// A plain "http" request is one connection of our own: the whole request
// leaves in one write (one segment for a small request, so the peer wakes
// once), the socket blocks under its own time-outs instead of a poll round
// before every read and write, a numeric host is not handed to the
// resolver, and closing the socket is the connection's end (no shutdown
// first).  HTTPS and redirections go through the library's client.

enum class Fail { None, Connection, ConnectionTimeout, Read, Write, TooLarge, TooLate };

std::string reason_of(Fail f)
{
    switch (f) {
    case Fail::Connection: return reason_of(httplib::Error::Connection, X509_V_OK);
    case Fail::ConnectionTimeout: return reason_of(httplib::Error::ConnectionTimeout, X509_V_OK);
    case Fail::Write: return reason_of(httplib::Error::Write, X509_V_OK);
    default: return reason_of(httplib::Error::Read, X509_V_OK);
    }
}

// The reply's header block may not grow beyond this.
constexpr size_t kMaxReplyHeaderBytes = 64 * 1024;
constexpr size_t kReadChunk = 4 * 1024;
// A request up to this size goes out as one segment (below any path's MSS)
// and fits any socket's initial send buffer.
constexpr size_t kSmallRequestBytes = 1200;
constexpr size_t kBodyChunk = 64 * 1024;

struct Socket {
    int fd = -1;
    SocketOptions opts;
    Socket() = default;
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    ~Socket() { reset(); }
    void reset()
    {
        if (fd >= 0) close(fd);
        fd = -1;
        opts = SocketOptions{};
    }
};

void set_time_limit(int fd, int option, int seconds)
{
    timeval tv{};
    tv.tv_sec = seconds > 0 ? seconds : 0;  // 0: no limit
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// The time limit `option` of `s` made `seconds`, unless it is so already.
void set_time_limit(Socket &s, int option, int seconds)
{
    seconds = seconds > 0 ? seconds : 0;
    int &now = option == SO_SNDTIMEO ? s.opts.send_s : s.opts.recv_s;
    if (now == seconds) return;
    set_time_limit(s.fd, option, seconds);
    now = seconds;
}

bool split_authority(const std::string &authority, std::string &host, int &port)
{
    std::string portText;
    if (authority[0] == '[') {
        const size_t rb = authority.find(']');
        if (rb == std::string::npos) return false;
        host = authority.substr(1, rb - 1);
        const std::string rest = authority.substr(rb + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            portText = rest.substr(1);
        }
    } else {
        const size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
    }
    if (host.empty()) return false;
    port = 80;
    if (!portText.empty()) {
        if (portText.size() > 5) return false;
        port = 0;
        for (char c : portText) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) return false;
    }
    return true;
}

// A connect that blocks for at most `seconds` (the socket's send time-out
// bounds a blocking connect).
Fail connect_one(const sockaddr *addr, socklen_t len, int seconds, Socket &out)
{
    Socket s;
    s.fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s.fd < 0) return Fail::Connection;
    set_time_limit(s, SO_SNDTIMEO, seconds);
    if (connect(s.fd, addr, len) != 0) {
        if (errno == EINPROGRESS) return Fail::ConnectionTimeout;  // the time-out passed
        if (errno != EINTR) return Fail::Connection;
        // A signal broke the wait; the attempt goes on: wait for its end.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            int ms = -1;
            if (seconds > 0) {
                ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())
                                          .count());
                if (ms <= 0) return Fail::ConnectionTimeout;
            }
            pollfd pf{s.fd, POLLOUT, 0};
            const int n = poll(&pf, 1, ms);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n == 0 ? Fail::ConnectionTimeout : Fail::Connection;
            int soerr = 0;
            socklen_t l = sizeof soerr;
            if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soerr, &l) != 0 || soerr != 0) return Fail::Connection;
            break;
        }
    }
    out.fd = s.fd;
    out.opts = s.opts;
    s.fd = -1;
    return Fail::None;
}

Fail dial(const std::string &host, int port, int seconds, Socket &out)
{
    sockaddr_in a4{};
    sockaddr_in6 a6{};
    if (inet_pton(AF_INET, host.c_str(), &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        a4.sin_port = htons(static_cast<uint16_t>(port));
        return connect_one(reinterpret_cast<sockaddr *>(&a4), sizeof a4, seconds, out);
    }
    if (inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(static_cast<uint16_t>(port));
        return connect_one(reinterpret_cast<sockaddr *>(&a6), sizeof a6, seconds, out);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || list == nullptr)
        return Fail::Connection;
    Fail last = Fail::Connection;
    for (addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        last = connect_one(ai->ai_addr, ai->ai_addrlen, seconds, out);
        if (last == Fail::None) break;
    }
    freeaddrinfo(list);
    return last;
}

bool has_header(const httplib::Headers &h, const char *name) { return h.find(name) != h.end(); }

std::string build_request(const Prepared &p, const std::string &host, int port, bool keepAlive)
{
    const std::string &method = p.req.method;
    std::string out;
    out.reserve(256 + (p.body ? p.body->size() : 0));
    out.append(method).append(" ").append(p.url.path).append(" HTTP/1.1\r\n");
    for (const auto &kv : p.req.headers) out.append(kv.first).append(": ").append(kv.second).append("\r\n");
    if (!has_header(p.req.headers, "Host")) {
        out.append("Host: ");
        if (host.find(':') != std::string::npos) out.append("[").append(host).append("]");
        else out.append(host);
        if (port != 80) out.append(":").append(std::to_string(port));
        out.append("\r\n");
    }
    if (!has_header(p.req.headers, "Accept")) out.append("Accept: */*\r\n");
    if (!has_header(p.req.headers, "Content-Length")) {
        if (p.body != nullptr && !p.body->empty())
            out.append("Content-Length: ").append(std::to_string(p.body->size())).append("\r\n");
        else if (method == "POST" || method == "PUT" || method == "PATCH")
            out.append("Content-Length: 0\r\n");
    }
    out.append(keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
    if (p.body != nullptr) out.append(*p.body);
    return out;
}

Fail send_all(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Fail::Write;
        off += static_cast<size_t>(n);
    }
    return Fail::None;
}

// Reads from the socket into a buffer; `pos` marks what was consumed.
struct Reader {
    int fd;
    std::string buf;
    size_t pos = 0;
    bool eof = false;
    bool broken = false;  // the end came as an error or a time-out
    int error = 0;        // errno of that error
    // More bytes: false on the peer's end, an error or the time-out.
    bool fill()
    {
        if (eof) return false;
        if (pos > 0 && pos == buf.size()) {
            buf.clear();
            pos = 0;
        }
        const size_t old = buf.size();
        buf.resize(old + kReadChunk);
        ssize_t n;
        do {
            n = recv(fd, &buf[old], kReadChunk, 0);
        } while (n < 0 && errno == EINTR);
        const int e = errno;
        buf.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n <= 0) eof = true;
        if (n < 0) {
            broken = true;
            error = e;
        }
        return n > 0;
    }
    size_t available() const { return buf.size() - pos; }
    // One line ending in CRLF (or LF), without it.
    bool line(std::string &out, size_t limit)
    {
        // Bytes after `pos` already searched (fill may move the data).
        for (size_t scanned = 0;;) {
            const size_t nl = buf.find('\n', pos + scanned);
            if (nl != std::string::npos) {
                size_t end = nl;
                if (end > pos && buf[end - 1] == '\r') --end;
                out.assign(buf, pos, end - pos);
                pos = nl + 1;
                return true;
            }
            scanned = buf.size() - pos;
            if (scanned > limit) return false;
            if (!fill()) return false;
        }
    }
    // Reads straight into `dst` (at most `max` bytes) once the buffer is
    // used up: a large body is not copied twice.
    ssize_t receive(std::string &dst, size_t max)
    {
        const size_t old = dst.size();
        dst.resize(old + max);
        ssize_t n;
        do {
            n = recv(fd, &dst[old], max, 0);
        } while (n < 0 && errno == EINTR);
        dst.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n <= 0) eof = true;
        if (n < 0) broken = true;
        return n;
    }
};

struct ReplyHead {
    int status = 0;
    bool http11 = false;  // "HTTP/1.1": the connection stays open unless it says otherwise
    std::vector<std::pair<std::string, std::string>> headers;
    const std::string *get(const char *name) const
    {
        for (const auto &kv : headers)
            if (strcasecmp(kv.first.c_str(), name) == 0) return &kv.second;
        return nullptr;
    }
};

Fail read_head(Reader &rd, ReplyHead &head)
{
    for (;;) {
        std::string line;
        size_t used = 0;
        if (!rd.line(line, kMaxReplyHeaderBytes)) return Fail::Read;
        // "HTTP/1.1 200 OK"
        if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0) return Fail::Read;
        const size_t sp = line.find(' ');
        if (sp == std::string::npos || sp + 4 > line.size()) return Fail::Read;
        int status = 0;
        for (size_t i = sp + 1; i < sp + 4; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(line[i]))) return Fail::Read;
            status = status * 10 + (line[i] - '0');
        }
        if (sp + 4 < line.size() && line[sp + 4] != ' ') return Fail::Read;
        head.status = status;
        head.http11 = line.compare(0, 9, "HTTP/1.1 ") == 0;
        head.headers.clear();
        for (;;) {
            if (!rd.line(line, kMaxReplyHeaderBytes)) return Fail::Read;
            used += line.size() + 2;
            if (used > kMaxReplyHeaderBytes) return Fail::Read;
            if (line.empty()) break;
            const size_t colon = line.find(':');
            if (colon == std::string::npos || colon == 0) return Fail::Read;
            size_t v = colon + 1, e = line.size();
            while (v < e && (line[v] == ' ' || line[v] == '\t')) ++v;
            while (e > v && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
            head.headers.emplace_back(line.substr(0, colon), line.substr(v, e - v));
        }
        // An interim answer ("100 Continue") is followed by the real one.
        if (status >= 100 && status < 200 && status != 101) continue;
        return Fail::None;
    }
}

// Appends up to `n` bytes of body (all until the end when n is npos).
// The prepared call's rules bound the whole body: its length (a body that
// would pass it is refused before the bytes beyond it are read) and the
// time it may take.
Fail read_bytes(Reader &rd, size_t n, std::string &body, const Prepared &p)
{
    const size_t limit = p.maxBody;
    const bool toEnd = n == std::string::npos;
    if (limit > 0 && !toEnd && n > limit - std::min(limit, body.size())) return Fail::TooLarge;
    const size_t take = std::min(n, rd.available());
    if (limit > 0 && take > limit - std::min(limit, body.size())) return Fail::TooLarge;
    body.append(rd.buf, rd.pos, take);
    rd.pos += take;
    if (!toEnd) n -= take;
    while (n > 0) {
        if (rd.eof) return toEnd && !rd.broken ? Fail::None : Fail::Read;
        const ssize_t got = rd.receive(body, std::min(n, kBodyChunk));
        if (got <= 0) return toEnd && got == 0 ? Fail::None : Fail::Read;
        if (limit > 0 && body.size() > limit) {
            body.resize(limit);
            return Fail::TooLarge;
        }
        if (p.late()) return Fail::TooLate;
        if (!toEnd) n -= static_cast<size_t>(got);
    }
    return Fail::None;
}

Fail read_chunked(Reader &rd, std::string &body, const Prepared &p)
{
    std::string line;
    for (;;) {
        if (p.late()) return Fail::TooLate;
        if (!rd.line(line, 1024)) return Fail::Read;
        size_t size = 0, i = 0;
        for (; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); ++i) {
            if (size > (SIZE_MAX >> 4)) return Fail::Read;
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
            size = size * 16 + static_cast<size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        if (i == 0) return Fail::Read;
        if (size == 0) break;
        Fail f = read_bytes(rd, size, body, p);
        if (f != Fail::None) return f;
        if (!rd.line(line, 2) || !line.empty()) return Fail::Read;
    }
    // Trailer fields up to the empty line.
    for (size_t used = 0;;) {
        if (!rd.line(line, kMaxReplyHeaderBytes)) return Fail::Read;
        used += line.size() + 2;
        if (line.empty()) return Fail::None;
        if (used > kMaxReplyHeaderBytes) return Fail::Read;
    }
}

bool is_redirect(const ReplyHead &h)
{
    return (h.status == 301 || h.status == 302 || h.status == 303 || h.status == 307 || h.status == 308) &&
           h.get("Location") != nullptr && !h.get("Location")->empty();
}

// The request a redirection asks for: the library's client takes it from
// there (and follows any further redirection itself).
Error redirected(const Prepared &p, const ReplyHead &h, std::string &nextURL, Prepared &next)
{
    const std::string &loc = *h.get("Location");
    if (loc.find("://") != std::string::npos) nextURL = loc;
    else if (loc[0] == '/') nextURL = p.url.origin + loc;
    else nextURL = p.url.origin + "/" + loc;
    Error err = parse_url(nextURL, next.url);
    if (!err.ok()) return err;
    next.req.method = p.req.method;
    next.req.path = next.url.path;
    next.req.headers = p.req.headers;
    next.body = p.body;
    next.maxBody = p.maxBody;
    next.deadlineSeconds = p.deadlineSeconds;
    next.deadline = p.deadline;
    // "See other": the new request is a GET without body or header fields.
    if (h.status == 303 && p.req.method != "GET" && p.req.method != "HEAD") {
        next.req.method = "GET";
        next.req.headers.clear();
        next.body = nullptr;
    }
    return Error();
}

// Connects (or takes a kept connection) and sends the request; `rd` is then
// ready for the reply.  `reused` tells that the connection was a kept one.
Fail plain_exchange(const Prepared &p, int connect_s, int response_s, HTTPClient::ConnectionPool *pool, Socket &sock,
                    bool &reused)
{
    std::string host;
    int port = 0;
    reused = false;
    if (!split_authority(p.url.authority, host, port)) return Fail::Connection;
    if (pool != nullptr) {
        sock.fd = pool->take(p.url.authority, sock.opts);
        reused = sock.fd >= 0;
    }
    if (!reused) {
        Fail f = dial(host, port, connect_s, sock);
        if (f != Fail::None) return f;
    }
    const std::string request = build_request(p, host, port, pool != nullptr);
    if (request.size() > kSmallRequestBytes || reused) {
        // Several segments: the last, partial one must not wait for the
        // acknowledgement of the others.  And the send may block while the
        // peer reads: the reply limit bounds it (replacing the connect
        // limit set on the socket).  A kept connection had the options of
        // its first request: they are set for this one.
        if (!sock.opts.nodelay) {
            int one = 1;
            setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            sock.opts.nodelay = true;
        }
        set_time_limit(sock, SO_SNDTIMEO, response_s);
    }
    // A small request leaves in one segment at once and fits the fresh
    // socket's send buffer: its one send neither waits for Nagle nor
    // blocks, so neither option is worth a system call.
    if (response_s > 0 || reused) set_time_limit(sock, SO_RCVTIMEO, response_s);
    return send_all(sock.fd, request);
}

// Sends the request and reads the reply's head.  A redirection leaves
// `nextURL` and `next` set (the socket closed: that answer is done with).
Error plain_head(const std::string &method, const std::string &url, const Prepared &p, int connect_s, int response_s,
                 HTTPClient::ConnectionPool *pool, Socket &sock, Reader &rd, ReplyHead &head, std::string &nextURL,
                 Prepared &next)
{
    bool reused = false;
    Fail f = plain_exchange(p, connect_s, response_s, pool, sock, reused);
    rd.fd = sock.fd;
    if (f == Fail::None) f = read_head(rd, head);
    // A kept connection that the server closed while it was idle ends
    // before any byte of the answer: the request goes once more on a new
    // connection.  A time-out or a partial answer is not sent again.
    const bool stale = reused && (f == Fail::Write || (f == Fail::Read && rd.buf.empty() &&
                                                         (!rd.broken || rd.error == ECONNRESET || rd.error == EPIPE)));
    if (stale) {
        sock.reset();
        rd = Reader{-1};
        f = plain_exchange(p, connect_s, response_s, nullptr, sock, reused);
        rd.fd = sock.fd;
        if (f == Fail::None) f = read_head(rd, head);
    }
    if (f != Fail::None) return Errorf("%s \"%s\": %s", method_word(method).c_str(), url.c_str(), reason_of(f).c_str());
    if (!is_redirect(head)) return Error();
    sock.reset();
    Error err = redirected(p, head, nextURL, next);
    if (!err.ok()) {
        nextURL.clear();
        return Errorf("%s \"%s\": %s", method_word(method).c_str(), url.c_str(), err.c_str());
    }
    return Error();
}

HTTPResult plain_do(const std::string &method, const std::string &url, Prepared &p, int connect_s, int response_s,
                    const std::string &ca, HTTPClient::ConnectionPool *pool)
{
    HTTPResult r;
    Socket sock;
    ReplyHead head;
    Prepared next;
    std::string nextURL;
    Reader rd{-1};
    Error err = plain_head(method, url, p, connect_s, response_s, pool, sock, rd, head, nextURL, next);
    if (!err.ok()) {
        r.err = err;
        return r;
    }
    if (!nextURL.empty()) return library_do(next.req.method, nextURL, next, connect_s, response_s, ca);
    Fail f = Fail::None;
    std::string body;
    const std::string *te = head.get("Transfer-Encoding");
    const std::string *cl = head.get("Content-Length");
    bool delimited = true;  // the body's end is known without the connection's end
    if (method == "HEAD" || head.status == 204 || head.status == 304) {
        // no body
    } else if (te != nullptr && strcasestr(te->c_str(), "chunked") != nullptr) {
        f = read_chunked(rd, body, p);
    } else if (cl != nullptr) {
        char *end = nullptr;
        errno = 0;
        const unsigned long long n = std::strtoull(cl->c_str(), &end, 10);
        if (cl->empty() || *end != '\0' || errno != 0 || (*cl)[0] == '-') f = Fail::Read;
        else if (n > 0) f = read_bytes(rd, static_cast<size_t>(n), body, p);
    } else {
        delimited = false;
        f = read_bytes(rd, std::string::npos, body, p);
    }
    if (pool != nullptr && f == Fail::None && delimited && head.http11 && rd.available() == 0 && !rd.eof) {
        const std::string *conn = head.get("Connection");
        if (conn == nullptr || strcasestr(conn->c_str(), "close") == nullptr) {
            pool->give(p.url.authority, sock.fd, sock.opts);
            sock.fd = -1;
        }
    }
    r.status = head.status;
    r.body = std::move(body);
    if (f != Fail::None) {
        // The header came; the body's bytes before the break come with the error.
        const std::string why = f == Fail::TooLarge ? over_limit(p.maxBody)
                                : f == Fail::TooLate  ? too_late(p.deadlineSeconds)
                                                      : reason_of(f);
        r.err = Errorf("%s \"%s\": %s", method_word(method).c_str(), url.c_str(), why.c_str());
        return r;
    }
    if (const std::string *ct = head.get("Content-Type")) r.contentType = *ct;
    for (const auto &kv : head.headers) r.header[CanonicalHeaderKey(kv.first)].push_back(kv.second);
    return r;
}

HTTPHeadResult plain_do_v2(const std::string &method, const std::string &url, Prepared &p, int connect_s,
                           int response_s, const std::string &ca)
{
    HTTPHeadResult r;
    Socket sock;
    ReplyHead head;
    Prepared next;
    std::string nextURL;
    Reader rd{-1};
    Error err = plain_head(method, url, p, connect_s, response_s, nullptr, sock, rd, head, nextURL, next);
    if (!err.ok()) {
        r.err = err;
        return r;
    }
    if (!nextURL.empty()) return library_do_v2(next.req.method, nextURL, next, connect_s, response_s, ca);
    r.status = head.status;
    for (auto &kv : head.headers) r.header[CanonicalHeaderKey(kv.first)].push_back(std::move(kv.second));
    return r;  // the body is not wanted: closing the socket ends the reply
}

}  // namespace

HTTPResult HTTPClient::Do(const std::string &method, const std::string &url, const HeaderMap *headers,
                          const std::string *body) const
{
    Prepared p;
    Error err = prepare(method, url, headers, body, p);
    if (!err.ok()) {
        HTTPResult r;
        r.err = err;
        return r;
    }
    p.maxBody = maxReplyBody;
    p.deadlineSeconds = replyDeadline;
    p.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(replyDeadline);
    if (p.url.scheme == "https") return library_do(method, url, p, connectTimeout, responseTimeout, caCertFile);
    return plain_do(method, url, p, connectTimeout, responseTimeout, caCertFile, pool.get());
}

HTTPHeadResult HTTPClient::DoV2(const std::string &method, const std::string &url, const HeaderMap *headers,
                                const std::string *body) const
{
    Prepared p;
    Error err = prepare(method, url, headers, body, p);
    if (!err.ok()) {
        HTTPHeadResult r;
        r.err = err;
        return r;
    }
    if (p.url.scheme == "https") return library_do_v2(method, url, p, connectTimeout, responseTimeout, caCertFile);
    return plain_do_v2(method, url, p, connectTimeout, responseTimeout, caCertFile);
}

std::unique_ptr<HTTPClient> NewHTTPClient() { return std::make_unique<HTTPClient>(); }

}  // namespace svc::utils
