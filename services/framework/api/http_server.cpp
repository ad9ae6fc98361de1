#include "api/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <strings.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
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
#include <optional>
#include <thread>
#include <string_view>
#include <unordered_map>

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
    bool has = false;
    wire::ForEachValue(req.headers, name, [&](std::string_view v) {
        // Values are the map's own strings: terminated.
        has = has || strcasestr(v.data(), word) != nullptr;
    });
    return has;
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

// The socket under a TLS session.  The event loop never waits on a socket:
// its reads and writes return at once; a pool thread writing an answer
// waits (up to the socket's send time-out).
struct BioTarget {
    int fd = -1;
    bool onLoop = true;  // changed only while no other thread uses the session
};

// TLS records go through the socket with MSG_NOSIGNAL: a peer gone away is
// a failed write, never a SIGPIPE for the whole process.
int bioWrite(BIO *bio, const char *data, int n)
{
    BIO_clear_retry_flags(bio);
    const auto *t = static_cast<const BioTarget *>(BIO_get_data(bio));
    ssize_t r = send(t->fd, data, static_cast<size_t>(n), MSG_NOSIGNAL | (t->onLoop ? MSG_DONTWAIT : 0));
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(r);
}

int bioRead(BIO *bio, char *data, int n)
{
    BIO_clear_retry_flags(bio);
    const auto *t = static_cast<const BioTarget *>(BIO_get_data(bio));
    ssize_t r = recv(t->fd, data, static_cast<size_t>(n), MSG_DONTWAIT);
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


// Log lines about peers that misbehave in bulk, at most one per interval.
class BulkNote {
public:
    explicit BulkNote(const char *what) : m_what(what) {}
    // `from`: the peer's address, named in the line (the latest one's).
    void add(size_t limit, Clock::time_point now, const std::string *from = nullptr)
    {
        ++m_count;
        if (now - m_last < std::chrono::seconds(10)) return;
        if (from != nullptr)
            log::Warnf("%s %zu connections %s (limit %zu), the last from %s", "[api]HTTPServer", m_count, m_what,
                       limit, from->c_str());
        else
            log::Warnf("%s %zu connections %s (limit %zu)", "[api]HTTPServer", m_count, m_what, limit);
        m_last = now;
        m_count = 0;
    }

private:
    const char *m_what;
    size_t m_count = 0;
    Clock::time_point m_last{};
};

// Set by MarkCallerVerified while a pool thread answers a request.
thread_local bool t_callerVerified = false;

// The file a handler of this thread named for the answer it is building
// (SetFileBody): handlers run on the thread that then sends the answer (a
// deferred one hands it on with Reply::Send).
struct FileBody {
    const httplib::Response *res = nullptr;
    int fd = -1;
};
thread_local FileBody t_fileBody;

}  // namespace

void MarkCallerVerified() { t_callerVerified = true; }

// Answers of deferred routes, sent from any thread, for the loop to write.
struct DeferredAnswers {
    struct Sent {
        uint64_t id;
        std::unique_ptr<httplib::Response> res;
        int fileFd;
    };
    std::mutex mu;
    std::vector<Sent> sent;
    int wake = -1;  // the server's eventfd; -1 once it stopped (answers dropped)
    std::thread::id loop;

    void push(uint64_t id, std::unique_ptr<httplib::Response> res, int fileFd)
    {
        std::lock_guard<std::mutex> g(mu);
        if (wake < 0) return;  // the response closes its file as it goes
        // The loop takes what its own handlers sent before it waits again;
        // another thread wakes it for the first answer of a batch only.
        const bool tell = sent.empty() && std::this_thread::get_id() != loop;
        sent.push_back(Sent{id, std::move(res), fileFd});
        if (tell) {
            uint64_t one = 1;
            ssize_t w = write(wake, &one, sizeof one);
            (void)w;
        }
    }
};

// A deferred answer awaited on a pool thread (a TLS connection's request).
struct DeferredWait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::unique_ptr<httplib::Response> res;
    int fileFd = -1;
};

struct Reply::State {
    // Where the answer goes: to the loop for connection `id`, or to `wait`.
    std::shared_ptr<DeferredAnswers> to;
    uint64_t id = 0;
    std::shared_ptr<DeferredWait> wait;
    std::unique_ptr<httplib::Response> res;
    std::atomic<bool> sent{false};

    State(std::shared_ptr<DeferredAnswers> answers, uint64_t conn) : to(std::move(answers)), id(conn) {}
    explicit State(std::shared_ptr<DeferredWait> waiter) : wait(std::move(waiter)) {}
    ~State()
    {
        if (sent.exchange(true)) return;
        auto failed = std::make_unique<httplib::Response>();
        failed->status = 500;
        deliver(std::move(failed), -1);
    }
    void deliver(std::unique_ptr<httplib::Response> answer, int fileFd)
    {
        if (to != nullptr) {
            to->push(id, std::move(answer), fileFd);
            return;
        }
        std::lock_guard<std::mutex> g(wait->mu);
        wait->res = std::move(answer);
        wait->fileFd = fileFd;
        wait->done = true;
        wait->cv.notify_all();
    }
};

httplib::Response &Reply::res()
{
    if (!m_state->res) m_state->res = std::make_unique<httplib::Response>();
    return *m_state->res;
}

// One accepted connection: its socket (and TLS session), the bytes read
// but not yet used, the request being read, and the peer's address.  The
// event loop owns it while it waits or reads; a pool thread while it
// answers.
struct HTTPServer::Conn {
    // kDeferred: a deferred route's handler has the request; kSending: the
    // loop writes its answer.
    enum class State { kHandshake, kHead, kBody, kDraining, kDeferred, kSending };
    uint64_t id = 0;
    int fd = -1;
    SSL *ssl = nullptr;
    BioTarget bio;
    State state = State::kHead;
    std::string in;       // read, not yet used
    size_t scanned = 0;   // of `in`, already searched for the head's end
    std::string out;      // written by the loop, not yet taken by the socket
    uint32_t events = 0;  // registered with epoll (0: not registered)
    bool wantWrite = false;  // TLS needs the socket writable to go on
    bool answered = false;   // back from a pool thread with a request answered
    bool pending = false;    // back with bytes already read or held by TLS
    bool halfClosed = false;
    bool closing = false;
    std::string remoteAddr, localAddr;
    int remotePort = -1, localPort = -1;
    size_t served = 0;
    // The open connections of the peer's address, this one among them.
    std::shared_ptr<std::atomic<size_t>> fromAddress;
    bool heard = false;     // a byte (or a handshake step) has come
    bool verified = false;  // has carried a request of a verified caller
    uint64_t idleMark = 0;  // its present idle spell (see Loop::idle)
    // The head deadline under which it was last queued as half-way through
    // a head (see Loop::partial): one entry per head.
    Clock::time_point partialBy = Clock::time_point::min();
    // Since when it is idle: its accept, or its last answer (taken before
    // the answer is written, so before the caller can do anything next).
    Clock::time_point idleSince;
    // Deadlines of the present state.
    bool headBegun = false;
    Clock::time_point headBy, idleUntil, bodyBy, lastRead, drainUntil;
    Clock::time_point timerAt = Clock::time_point::max();
    // The request being read, then answered.
    httplib::Request req;
    bool chunked = false;
    size_t want = 0;
    std::optional<wire::ChunkedDecoder> dec;
    // A spooled route's body: its file, the bytes written, and decoded
    // chunk data not yet written.
    int spoolFd = -1;
    size_t spooled = 0;
    std::string spoolBuf;
    // The route the request's head named (null: none of its method).
    const Route *route = nullptr;
    // An answer built for the request and not yet written: by the loop
    // (kSending; `out` holds what is left of the head and a body in memory,
    // then the file's bytes from fileAt to fileEnd), or by a pool thread.
    std::unique_ptr<httplib::Response> prepared;
    int preparedFile = -1;
    off_t fileAt = 0, fileEnd = 0;
    bool closeAfter = false;
    bool nonBlocking = false;  // the socket is O_NONBLOCK (only while the loop has it)
    bool readReady = false;    // bytes may wait in the socket (the loop reads them after the answer)
    bool lastFull = false;     // the last read filled its buffer (more may wait)
    Clock::time_point sendBy;

    ~Conn()
    {
        closeSpool();
        if (ssl != nullptr) SSL_free(ssl);
        if (fd >= 0) close(fd);
        if (fromAddress != nullptr) fromAddress->fetch_sub(1);
    }

    void closeSpool()
    {
        if (spoolFd >= 0) close(spoolFd);
        spoolFd = -1;
        spooled = 0;
        std::string().swap(spoolBuf);
    }

    // Appends to the spool file; false when the file takes no more.
    bool spoolWrite(const char *p, size_t n)
    {
        while (n > 0) {
            ssize_t w = write(spoolFd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
            spooled += static_cast<size_t>(w);
        }
        return true;
    }

    // One receive, never waiting: > 0 bytes, 0 the peer closed, -1 failed,
    // -2 nothing yet.
    ssize_t receive(char *buf, size_t n)
    {
        wantWrite = false;
        for (;;) {
            if (ssl == nullptr) {
                ssize_t r = recv(fd, buf, n, MSG_DONTWAIT);
                if (r >= 0) return r;
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
            }
            ERR_clear_error();
            int r = SSL_read(ssl, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
            if (r > 0) return r;
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_ZERO_RETURN) return 0;
            if (e == SSL_ERROR_WANT_READ) return -2;
            if (e == SSL_ERROR_WANT_WRITE) {
                wantWrite = true;
                return -2;
            }
            return -1;
        }
    }

    // Pool thread only: waits for the socket (up to its send time-out).
    // `more`: a body follows at once (plain connections: the head waits for
    // it and leaves in the same segments instead of a packet of its own).
    bool sendAll(const char *p, size_t n, bool more = false)
    {
        while (n > 0) {
            ssize_t r;
            if (ssl == nullptr) {
                r = send(fd, p, n, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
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

// The event loop: the listening socket, every connection not being
// answered, and their deadlines.  Runs on its own thread.
struct HTTPServer::Loop : LoopControl {
    static constexpr uint64_t kListenId = 0, kWakeId = 1;
    // A loop client's descriptor: this bit, the client's index, the fd.
    static constexpr uint64_t kClientBit = uint64_t{1} << 63;
    HTTPServer &s;
    int ep = -1;
    int spare = -1;  // a descriptor given up to refuse a peer when none is left
    uint64_t nextId = 2;
    std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
    // Deadlines; an entry is live when it is its connection's `timerAt`.
    std::multimap<Clock::time_point, uint64_t> timers;
    // Open connections per peer address, counted by the connections
    // themselves (pool threads close some); entries that no connection
    // holds any more are dropped now and then.
    using Count = std::shared_ptr<std::atomic<size_t>>;
    std::unordered_map<std::string, Count> perAddress;
    // The connections that went idle, by the time they did: [0] those that
    // never carried a verified caller, [1] those that did.  An entry (id,
    // mark) is stale once its connection closed or left that idle spell
    // (its idleMark moved on, or it is not idle now); stale entries are
    // dropped where they are met.
    using IdleEntry = std::pair<uint64_t, uint64_t>;
    using IdleQueue = std::multimap<Clock::time_point, IdleEntry>;
    IdleQueue idle[2];
    uint64_t nextMark = 0;
    // The connections of unverified peers half-way through a head (or a TLS
    // handshake), by their head deadline: the first closed to make room at
    // the cap, the one nearest its deadline (the oldest) first.  An entry
    // (deadline, id) is stale once its connection closed, is not half-way
    // any more, or is on another head (its deadline moved on).
    using PartialQueue = std::multimap<Clock::time_point, uint64_t>;
    PartialQueue partial;
    BulkNote beyondCap{"refused beyond the connection limit"};
    BulkNote beyondShare{"refused beyond the limit per address"};
    BulkNote evicted{"closed while idle to make room at the connection limit"};
    BulkNote evictedPartial{"closed half-way through a head to make room at the connection limit"};
    BulkNote lateHeads{"closed: head not whole in time"};
    // Deferred handlers called since the loop clients last wrote: at
    // kClientWriteEvery they write before the round is over.  A client's
    // back-end then works on the first requests of a busy round while the
    // loop still reads the rest, and its replies are there when the loop is
    // done, instead of the loop waiting a round trip idle after every round
    // (callers that send their next request once answered come in rounds).
    // A round of fewer requests still writes once, at its end.
    static constexpr size_t kClientWriteEvery = 8;
    size_t deferredUnwritten = 0;
    const std::chrono::seconds headDeadline, readTimeout, keepAlive;
    const size_t cap, capPerAddress;

    explicit Loop(HTTPServer &server)
        : s(server), headDeadline(std::max(1, server.m_options.headDeadlineSeconds)),
          readTimeout(std::max(1, server.m_options.readTimeoutSeconds)),
          keepAlive(server.m_options.keepAliveSeconds), cap(std::max<size_t>(1, server.m_options.maxConnections)),
          capPerAddress(server.m_options.maxConnectionsPerAddress > 0 ? server.m_options.maxConnectionsPerAddress
                                                                      : std::max<size_t>(1, cap / 4))
    {
        ep = epoll_create1(EPOLL_CLOEXEC);
        s.m_epoll = ep;
        spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        add(s.m_listen, kListenId);
        add(s.m_wake, kWakeId);
    }
    // The epoll descriptor outlives the loop: pool threads still finishing
    // re-arm on it until Stop has joined them.
    ~Loop() override
    {
        conns.clear();
        if (spare >= 0) close(spare);
    }

    // The loop clients' descriptors and what each is watched for.
    std::unordered_map<int, uint32_t> clientFds;
    size_t currentClient = 0;

    void Watch(int fd, uint32_t events) override
    {
        epoll_event e{};
        e.events = events;
        e.data.u64 = kClientBit | (uint64_t{currentClient} << 32) | static_cast<uint32_t>(fd);
        auto it = clientFds.find(fd);
        if (events == 0) {
            if (it == clientFds.end()) return;
            epoll_ctl(ep, EPOLL_CTL_DEL, fd, &e);
            clientFds.erase(it);
            return;
        }
        if (it != clientFds.end() && it->second == events) return;
        epoll_ctl(ep, it == clientFds.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &e);
        clientFds[fd] = events;
    }

    void startClients()
    {
        for (currentClient = 0; currentClient < s.m_loopClients.size(); ++currentClient)
            s.m_loopClients[currentClient]->OnStart(*this);
    }

    // Each client's turn; true when one of them ran completions.
    bool clientTurns()
    {
        deferredUnwritten = 0;
        if (s.m_loopClients.empty()) return false;
        const Clock::time_point now = Clock::now();
        bool ran = false;
        for (currentClient = 0; currentClient < s.m_loopClients.size(); ++currentClient)
            ran = s.m_loopClients[currentClient]->OnTurn(now) || ran;
        return ran;
    }

    void stopClients()
    {
        for (currentClient = 0; currentClient < s.m_loopClients.size(); ++currentClient)
            s.m_loopClients[currentClient]->OnStop();
        for (auto &[fd, events] : clientFds) {
            (void)events;
            epoll_event e{};
            epoll_ctl(ep, EPOLL_CTL_DEL, fd, &e);
        }
        clientFds.clear();
    }

    void add(int fd, uint64_t id)
    {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = id;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    }

    // Connections are watched edge-triggered: the loop reads each until the
    // socket is empty, and one with a pool thread stays registered (its
    // events are ignored, it cannot keep the loop awake) until the thread
    // re-arms it, which has the kernel report what arrived meanwhile.
    void watch(Conn &c, uint32_t events)
    {
        if (c.events == events) return;
        epoll_event e{};
        e.events = events | EPOLLET;
        e.data.u64 = c.id;
        if (events == 0) epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, &e);
        else epoll_ctl(ep, c.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &e);
        c.events = events;
    }

    Clock::time_point deadline(const Conn &c) const
    {
        switch (c.state) {
        case Conn::State::kHandshake: return c.headBy;
        case Conn::State::kHead: return c.headBegun ? c.headBy : c.idleUntil;
        case Conn::State::kBody: return std::min(c.bodyBy, c.lastRead + readTimeout);
        case Conn::State::kDraining: return c.drainUntil;
        case Conn::State::kDeferred: return Clock::time_point::max();
        case Conn::State::kSending: return c.sendBy;
        }
        return c.headBy;
    }

    // Keeps one live timer entry at the connection's deadline or before.
    void arm(Conn &c)
    {
        const Clock::time_point d = deadline(c);
        if (d >= c.timerAt) return;
        timers.emplace(d, c.id);
        c.timerAt = d;
    }

    int waitMs() const
    {
        if (timers.empty()) return 1000;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timers.begin()->first - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left + 1, 0, 1000));
    }

    void run()
    {
        epoll_event events[256];
        while (!s.m_stopping) {
            int n = epoll_wait(ep, events, 256, waitMs());
            if (n < 0 && errno != EINTR) break;
            // Connections handed back without a wake-up (nothing to read
            // yet) get their deadlines at the latest here, within a second.
            takeBack();
            for (int i = 0; i < n && !s.m_stopping; ++i) {
                const uint64_t id = events[i].data.u64;
                if ((id & kClientBit) != 0) {
                    currentClient = static_cast<size_t>((id & ~kClientBit) >> 32);
                    if (currentClient < s.m_loopClients.size())
                        s.m_loopClients[currentClient]->OnEvents(static_cast<int>(id & 0xffffffffu),
                                                                 events[i].events);
                } else if (id == kListenId) {
                    acceptAll();
                } else if (id == kWakeId) {
                    uint64_t v;
                    ssize_t r = read(s.m_wake, &v, sizeof v);
                    (void)r;
                    takeBack();
                } else {
                    auto it = conns.find(id);
                    if (it == conns.end()) {
                        // Re-armed by a pool thread just before it handed
                        // the connection back.
                        takeBack();
                        it = conns.find(id);
                        if (it == conns.end()) continue;
                    }
                    Conn &c = *it->second;
                    const uint32_t got = events[i].events;
                    if (c.state == Conn::State::kDeferred || c.state == Conn::State::kSending) {
                        // Its next request is read once the answer is out.
                        if ((got & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) c.readReady = true;
                        if (c.state == Conn::State::kSending && (got & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0)
                            sendStep(c);
                    } else {
                        pump(c);  // may hand the connection off
                    }
                    reap(id);
                    if (deferredUnwritten >= kClientWriteEvery) clientTurns();
                }
            }
            // The clients write what this round's handlers queued; their
            // completions answer requests, whose pipelined successors may
            // queue more for the same write.
            do {
                while (takeAnswers()) {
                }
            } while (clientTurns());
            expire();
        }
    }

    void reap(uint64_t id)
    {
        auto it = conns.find(id);
        if (it == conns.end() || !it->second->closing) return;
        Conn &c = *it->second;
        watch(c, 0);
        if (c.ssl != nullptr && c.state != Conn::State::kHandshake) {
            ERR_clear_error();
            SSL_shutdown(c.ssl);  // one try: the loop does not wait on a peer
        }
        conns.erase(it);
    }

    size_t openCount() const { return conns.size() + s.m_away.load(); }

    static bool isIdle(const Conn &c)
    {
        if (c.closing || !c.out.empty()) return false;
        if (c.state == Conn::State::kHandshake) return !c.heard;
        return c.state == Conn::State::kHead && c.in.empty();
    }

    // Half-way through a request head (or a TLS handshake) and not
    // answering: what a peer that trickles heads holds.
    static bool isPartial(const Conn &c)
    {
        if (c.closing || c.verified) return false;
        if (c.state == Conn::State::kHandshake) return c.heard;
        return c.state == Conn::State::kHead && !c.in.empty();
    }

    bool livePartial(Clock::time_point by, uint64_t id) const
    {
        auto it = conns.find(id);
        return it != conns.end() && it->second->headBy == by && isPartial(*it->second);
    }

    // A connection of the loop's that may be half-way through a head now.
    void notePartial(Conn &c)
    {
        if (!isPartial(c) || c.partialBy == c.headBy) return;
        c.partialBy = c.headBy;
        partial.emplace(c.headBy, c.id);
        if (partial.size() > 2 * conns.size() + 1024) {
            for (auto e = partial.begin(); e != partial.end();)
                e = livePartial(e->first, e->second) ? std::next(e) : partial.erase(e);
        }
    }

    // Closes the unverified connection half-way through a head that is
    // nearest its head deadline; false when there is none.
    bool evictPartial()
    {
        while (!partial.empty()) {
            const auto [by, id] = *partial.begin();
            partial.erase(partial.begin());
            if (!livePartial(by, id)) continue;
            conns.find(id)->second->closing = true;
            reap(id);
            return true;
        }
        return false;
    }

    bool live(const IdleEntry &e) const
    {
        auto it = conns.find(e.first);
        return it != conns.end() && it->second->idleMark == e.second && isIdle(*it->second);
    }

    // A connection of the loop's that may have just gone idle.
    void noteIdle(uint64_t id)
    {
        auto it = conns.find(id);
        if (it == conns.end() || !isIdle(*it->second)) return;
        Conn &c = *it->second;
        c.idleMark = ++nextMark;
        IdleQueue &q = idle[c.verified ? 1 : 0];
        q.emplace(c.idleSince, IdleEntry(c.id, c.idleMark));
        if (q.size() > 2 * conns.size() + 1024) {
            for (auto e = q.begin(); e != q.end();) e = live(e->second) ? std::next(e) : q.erase(e);
        }
    }

    // Closes the connection idle longest, one that never carried a verified
    // caller before one that did; false when none is idle.  One whose peer
    // has sent bytes the loop has not read yet is about to be busy and is
    // passed over (its id goes to `unread`).
    bool evictIdle(std::vector<uint64_t> &unread)
    {
        for (IdleQueue &q : idle) {
            while (!q.empty()) {
                const IdleEntry e = q.begin()->second;
                q.erase(q.begin());
                if (!live(e)) continue;
                Conn &c = *conns.find(e.first)->second;
                char byte;
                if (recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
                    unread.push_back(c.id);
                    continue;
                }
                c.closing = true;
                reap(c.id);
                return true;
            }
        }
        return false;
    }

    // Room for one more connection at the cap, made by closing one half-way
    // through its head, or else an idle one (those the pool has answered and
    // handed back count among them).  A head is a moment's work for an
    // honest caller: one that lasts is a trickle, and goes before a kept
    // connection that has carried requests.
    bool makeRoom(Clock::time_point now)
    {
        takeBack();
        if (openCount() < cap) return true;
        if (evictPartial()) {
            evictedPartial.add(cap, now);
            return true;
        }
        std::vector<uint64_t> unread;
        if (evictIdle(unread)) {
            evicted.add(cap, now);
            return true;
        }
        // Connections whose bytes wait unread (those opened in the same
        // burst as this one) may be heads half-way: read now what the loop
        // would read next, and look again.
        for (uint64_t id : unread) {
            auto it = conns.find(id);
            if (it == conns.end()) continue;
            pump(*it->second);  // may hand it off
            reap(id);
            noteIdle(id);
        }
        if (!evictPartial()) return false;
        evictedPartial.add(cap, now);
        return true;
    }

    void sweepAddresses()
    {
        if (perAddress.size() <= 2 * openCount() + 1024) return;
        for (auto it = perAddress.begin(); it != perAddress.end();)
            it = it->second.use_count() == 1 ? perAddress.erase(it) : std::next(it);
    }

    void acceptAll()
    {
        sweepAddresses();
        for (int k = 0; k < 256; ++k) {
            sockaddr_storage peer{};
            socklen_t peerLen = sizeof peer;
            int fd = accept4(s.m_listen, reinterpret_cast<sockaddr *>(&peer), &peerLen, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if ((errno == EMFILE || errno == ENFILE) && spare >= 0) {
                    // Out of descriptors: take the peer off the queue and
                    // close it rather than leave it there to wake us again.
                    close(spare);
                    int dropped = accept4(s.m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                    if (dropped >= 0) close(dropped);
                    spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                    beyondCap.add(s.m_options.maxConnections, Clock::now());
                }
                return;
            }
            int port = -1;
            std::string from = addressText(peer, port);
            Count &count = perAddress[from];
            if (count == nullptr) count = std::make_shared<std::atomic<size_t>>(0);
            const Clock::time_point now = Clock::now();
            if (count->load() >= capPerAddress) {
                close(fd);
                beyondShare.add(capPerAddress, now, &from);
                continue;
            }
            if (openCount() >= cap && !makeRoom(now)) {
                close(fd);
                beyondCap.add(cap, now);
                continue;
            }
            adopt(fd, std::move(from), port, count);
        }
    }

    void adopt(int fd, std::string from, int port, const Count &count)
    {
        auto owned = std::make_unique<Conn>();
        Conn &c = *owned;
        c.id = nextId++;
        c.fd = fd;
        c.bio.fd = fd;
        count->fetch_add(1);
        c.fromAddress = count;
        c.remoteAddr = std::move(from);
        c.remotePort = port;
        int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        setTimeout(fd, SO_SNDTIMEO, std::max(1, s.m_options.writeTimeoutSeconds) * 1000);
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) c.localAddr = addressText(a, c.localPort);
        const Clock::time_point now = Clock::now();
        c.headBegun = true;
        c.headBy = now + headDeadline;
        c.idleSince = now;
        c.state = Conn::State::kHead;
        if (s.m_ssl != nullptr) {
            c.ssl = SSL_new(s.m_ssl);
            BIO *bio = c.ssl != nullptr ? BIO_new(socketBio()) : nullptr;
            if (bio == nullptr) return;  // `owned` closes it
            BIO_set_data(bio, &c.bio);
            SSL_set_bio(c.ssl, bio, bio);
            c.state = Conn::State::kHandshake;
        }
        conns.emplace(c.id, std::move(owned));
        watch(c, EPOLLIN);
        arm(c);
        noteIdle(c.id);
    }

    // Connections back from the pool: a pool thread re-armed each on the
    // loop's epoll before handing it back (so the kernel reports what
    // arrives), and closed itself the ones that end.  Here they get their
    // next deadline, and those already holding bytes (pipelined, or held
    // inside TLS) are used at once.
    void takeBack()
    {
        std::vector<std::unique_ptr<Conn>> back;
        {
            std::lock_guard<std::mutex> g(s.m_lock);
            if (s.m_returned.empty()) return;
            back.swap(s.m_returned);
        }
        const Clock::time_point now = Clock::now();
        for (auto &owned : back) {
            s.m_away.fetch_sub(1);
            Conn &c = *owned;
            c.timerAt = Clock::time_point::max();
            if (c.answered) {
                c.answered = false;
                c.state = Conn::State::kHead;
                c.dec.reset();
                c.scanned = 0;
                c.idleUntil = now + keepAlive;
                c.headBegun = !c.in.empty();
                c.headBy = now + headDeadline;
            }
            const uint64_t id = c.id;
            conns.emplace(id, std::move(owned));
            arm(c);
            if (c.state != Conn::State::kHandshake && c.pending) pump(c);  // may hand it off again
            reap(id);
            noteIdle(id);
            auto kept = conns.find(id);
            if (kept != conns.end()) notePartial(*kept->second);
        }
    }

    void expire()
    {
        const Clock::time_point now = Clock::now();
        while (!timers.empty() && timers.begin()->first <= now) {
            auto [at, id] = *timers.begin();
            timers.erase(timers.begin());
            auto it = conns.find(id);
            if (it == conns.end() || it->second->timerAt != at) continue;
            Conn &c = *it->second;
            c.timerAt = Clock::time_point::max();
            if (deadline(c) > now) {
                arm(c);
                continue;
            }
            switch (c.state) {
            case Conn::State::kHandshake:
                lateHeads.add(static_cast<size_t>(headDeadline.count()), now);
                c.closing = true;
                break;
            case Conn::State::kHead:
                if (c.in.empty()) {
                    c.closing = true;  // idle: nothing to answer
                } else {
                    lateHeads.add(static_cast<size_t>(headDeadline.count()), now);
                    refuse(c, 408);
                }
                break;
            case Conn::State::kBody:
                if (now >= c.bodyBy) bodyRefused(c, 408, "the body did not arrive in time");
                else bodyRefused(c, 400, "the body is incomplete");
                break;
            case Conn::State::kDraining:
            case Conn::State::kSending:  // the peer took nothing of its answer in time
                c.closing = true;
                break;
            case Conn::State::kDeferred: break;  // never due
            }
            reap(id);
        }
    }

    // Writes what the loop has queued without waiting: true when all of it
    // left; false when the socket is full (watched for room) or failed.
    bool flush(Conn &c, int more = 0)
    {
        while (!c.out.empty()) {
            ssize_t r;
            bool again = false;
            if (c.ssl != nullptr) {
                ERR_clear_error();
                int w = SSL_write(c.ssl, c.out.data(), static_cast<int>(std::min<size_t>(c.out.size(), 1 << 30)));
                r = w;
                if (w <= 0) {
                    int e = SSL_get_error(c.ssl, w);
                    again = e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ;
                }
            } else {
                r = send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL | more);
                if (r < 0) again = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            }
            if (r > 0) {
                c.out.erase(0, static_cast<size_t>(r));
                continue;
            }
            if (again) {
                watch(c, EPOLLIN | EPOLLOUT);
                return false;
            }
            c.closing = true;
            return false;
        }
        return true;
    }

    // A refusal: answered, then the connection closes (what is left of the
    // request cannot be told from the next one).
    void refuse(Conn &c, int status)
    {
        // What a refused request had spooled goes before the answer, not
        // when the connection closes: the caller may need the room at once.
        c.closeSpool();
        httplib::Response res;
        res.status = status;
        c.out.clear();
        wire::AppendResponseHead(c.out, res, 0, true, s.m_options.keepAliveSeconds, kKeepAliveMax);
        c.in.clear();
        c.state = Conn::State::kDraining;
        c.drainUntil = Clock::now() + std::chrono::seconds(2);
        arm(c);
        drain(c);
    }

    void bodyRefused(Conn &c, int status, const char *why)
    {
        log::Warnf("%s refused %s %s from %s: %s", "[api]HTTPServer", c.req.method.c_str(), c.req.path.c_str(),
                   c.remoteAddr.c_str(), why);
        refuse(c, status);
    }

    // After a refusal's answer: what the caller still sends of the refused
    // request is read away for a short while, since a close with unread
    // bytes resets the connection and the caller would lose the answer.
    void drain(Conn &c)
    {
        if (!flush(c)) return;
        if (c.ssl != nullptr) {
            c.closing = true;
            return;
        }
        if (!c.halfClosed) {
            shutdown(c.fd, SHUT_WR);
            c.halfClosed = true;
        }
        char sink[16384];
        for (;;) {
            ssize_t r = recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
            if (r > 0) continue;
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                watch(c, EPOLLIN);
                return;
            }
            c.closing = true;
            return;
        }
    }

    // Hands a connection to the pool: one holding a whole request, or one
    // whose TLS handshake can take a step.
    void handOff(Conn &c)
    {
        if (c.nonBlocking) {
            // Pool threads wait on the socket (up to its send time-out).
            const int flags = fcntl(c.fd, F_GETFL);
            if (flags >= 0) fcntl(c.fd, F_SETFL, flags & ~O_NONBLOCK);
            c.nonBlocking = false;
        }
        c.heard = true;
        c.bio.onLoop = c.state == Conn::State::kHandshake;
        c.timerAt = Clock::time_point::max();
        auto it = conns.find(c.id);
        std::unique_ptr<Conn> owned = std::move(it->second);
        conns.erase(it);
        s.m_away.fetch_add(1);
        {
            std::lock_guard<std::mutex> g(s.m_lock);
            s.m_queue.push_back(std::move(owned));
        }
        s.m_ready.notify_one();
    }

    // Uses what `in` holds: false when the connection needs more bytes,
    // true when it was handed off, refused or waits for the socket.
    bool advance(Conn &c)
    {
        if (c.state == Conn::State::kHead) {
            const size_t end = wire::FindHeadEnd(c.in, c.scanned);
            if (end == std::string::npos) {
                if (c.in.size() > wire::kMaxHeadBytes) {
                    refuse(c, 431);
                    return true;
                }
                c.scanned = c.in.size();
                return false;
            }
            if (end > wire::kMaxHeadBytes) {
                refuse(c, 431);
                return true;
            }
            c.req = httplib::Request();
            wire::HeadResult parsed = wire::ParseRequestHead(std::string_view(c.in).substr(0, end), c.req);
            c.in.erase(0, end);
            c.scanned = 0;
            if (parsed == wire::HeadResult::kTooLarge) {
                refuse(c, 431);
                return true;
            }
            if (parsed != wire::HeadResult::kOk || !knownMethod(c.req.method)) {
                refuse(c, 400);
                return true;
            }
            httplib::Request &req = c.req;
            req.remote_addr = c.remoteAddr;
            req.remote_port = c.remotePort;
            req.local_addr = c.localAddr;
            req.local_port = c.localPort;
            req.ssl = c.ssl;
            // A spooled route takes its body into a file, with its own limit.
            size_t maxBody = s.m_options.maxBodyBytes;
            const Route *spoolRoute = nullptr;
            {
                PathVars vars;
                bool other = false;
                const Route *r = s.find(req.method, req.path, vars, other);
                c.route = r;
                if (r != nullptr && r->spooled) {
                    spoolRoute = r;
                    maxBody = r->maxBody;
                }
            }
            const wire::Framing f = wire::FramingOf(req, maxBody);
            if (f.status != 0) {
                bodyRefused(c, f.status, f.why);
                return true;
            }
            c.closeSpool();
            if (spoolRoute != nullptr && spoolRoute->admit) {
                const int status = spoolRoute->admit(req);
                if (status != 0) {
                    bodyRefused(c, status, "refused before its body");
                    return true;
                }
            }
            if (spoolRoute != nullptr) {
                c.spoolFd = openSpool(spoolRoute->spoolDir);
                if (c.spoolFd < 0) {
                    bodyRefused(c, 507, "no spool file for the body");
                    return true;
                }
            }
            c.chunked = f.chunked;
            c.want = f.length;
            if (!c.chunked && c.want == 0) {
                whole(c);
                return true;
            }
            const Clock::time_point now = Clock::now();
            c.state = Conn::State::kBody;
            c.bodyBy = s.m_options.bodyDeadlineSeconds > 0 && c.spoolFd < 0
                           ? now + std::chrono::seconds(s.m_options.bodyDeadlineSeconds)
                           : Clock::time_point::max();
            c.lastRead = now;
            if (c.chunked) c.dec.emplace(maxBody);
            arm(c);
            if (headerHas(req, "Expect", "100-continue") && c.in.empty()) {
                c.out = "HTTP/1.1 100 Continue\r\n\r\n";
                if (!flush(c)) return true;
            }
        }
        if (c.state != Conn::State::kBody) return false;
        if (c.spoolFd >= 0) return advanceSpooled(c);
        if (c.chunked) {
            size_t used = 0;
            wire::ChunkedDecoder::Result r = c.dec->Feed(c.in, used, c.req.body);
            c.in.erase(0, used);
            switch (r) {
            case wire::ChunkedDecoder::Result::kDone: whole(c); return true;
            case wire::ChunkedDecoder::Result::kTooLarge: bodyRefused(c, 413, "the body is too large"); return true;
            case wire::ChunkedDecoder::Result::kBad: bodyRefused(c, 400, "the body is incomplete"); return true;
            case wire::ChunkedDecoder::Result::kMore: return false;
            }
        }
        if (c.in.size() < c.want) return false;
        if (c.in.size() == c.want) {
            c.req.body.swap(c.in);
            c.in.clear();
        } else {
            c.req.body.assign(c.in, 0, c.want);
            c.in.erase(0, c.want);
        }
        whole(c);
        return true;
    }

    // A whole request: a deferred route's handler is called here, any other
    // request goes to the pool.
    void whole(Conn &c)
    {
        const Route *r = c.route;
        if (r == nullptr || !r->deferred || c.ssl != nullptr ||
            (s.m_options.redirectUncleanPaths && cleanPath(c.req.path) != c.req.path)) {
            handOff(c);
            return;
        }
        c.heard = true;
        c.state = Conn::State::kDeferred;
        c.readReady = c.lastFull;
        PathVars vars;
        bool other = false;
        s.find(c.req.method, c.req.path, vars, other);
        Reply reply(std::make_shared<Reply::State>(s.m_answers, c.id));
        ++deferredUnwritten;
        t_callerVerified = false;
        try {
            r->deferred(c.req, vars, reply);
        } catch (const std::exception &e) {
            log::Errorf("%s failed, %s %s: %s", "[api]HTTPServer", c.req.method.c_str(), c.req.path.c_str(), e.what());
            reply.res() = httplib::Response();
            reply.res().status = 500;
            reply.Send();
        } catch (...) {
            log::Errorf("%s failed, %s %s: unknown exception", "[api]HTTPServer", c.req.method.c_str(),
                        c.req.path.c_str());
            reply.res() = httplib::Response();
            reply.res().status = 500;
            reply.Send();
        }
        if (t_callerVerified) c.verified = true;
        t_callerVerified = false;
    }

    // Deferred answers sent since the last look: false when there were none.
    bool takeAnswers()
    {
        std::vector<DeferredAnswers::Sent> got;
        {
            std::lock_guard<std::mutex> g(s.m_answers->mu);
            if (s.m_answers->sent.empty()) return false;
            got.swap(s.m_answers->sent);
        }
        for (DeferredAnswers::Sent &a : got) {
            auto it = conns.find(a.id);
            if (it == conns.end() || it->second->state != Conn::State::kDeferred) continue;
            startSending(*it->second, std::move(a.res), a.fileFd);
            reap(a.id);
        }
        return true;
    }

    // Writes the answer to a deferred request without waiting on the
    // socket; one the loop cannot write that way goes to a pool thread.
    void startSending(Conn &c, std::unique_ptr<httplib::Response> res, int fileFd)
    {
        httplib::Response &r = *res;
        if (r.status == -1) r.status = 200;
        const bool head = c.req.method == "HEAD";
        c.closeAfter = s.closesAfter(c, r);
        c.out.clear();
        c.fileAt = c.fileEnd = 0;
        c.preparedFile = -1;
        if (r.content_provider_) {
            const bool withLength = r.content_length_ > 0 && !r.is_chunked_content_provider_;
            if (fileFd < 0 || !withLength) {
                c.prepared = std::move(res);
                c.preparedFile = fileFd;
                handOff(c);
                return;
            }
            wire::AppendResponseHead(c.out, r, static_cast<long long>(r.content_length_), c.closeAfter,
                                     s.m_options.keepAliveSeconds, kKeepAliveMax);
            if (!head) {
                c.preparedFile = fileFd;
                c.fileEnd = static_cast<off_t>(r.content_length_);
            }
            r.content_provider_success_ = true;  // the file is sent whole or the connection closes
        } else {
            wire::AppendResponseHead(c.out, r, static_cast<long long>(r.body.size()), c.closeAfter,
                                     s.m_options.keepAliveSeconds, kKeepAliveMax);
            if (!head) c.out += r.body;
        }
        c.prepared = std::move(res);  // holds the file open until its bytes are out
        c.state = Conn::State::kSending;
        c.sendBy = Clock::now() + std::chrono::seconds(std::max(1, s.m_options.writeTimeoutSeconds));
        sendStep(c);
    }

    // As much of the answer as the socket takes now; the rest when it has
    // room again (a peer taking nothing for the write time-out is closed).
    void sendStep(Conn &c)
    {
        const size_t before = c.out.size();
        const off_t beforeAt = c.fileAt;
        bool blocked = false;
        const bool fileLeft = c.preparedFile >= 0 && c.fileAt < c.fileEnd;
        if (!c.out.empty() && !flush(c, fileLeft ? MSG_MORE : 0)) {
            blocked = !c.closing;
        } else {
            while (c.preparedFile >= 0 && c.fileAt < c.fileEnd) {
                if (!c.nonBlocking) {
                    const int flags = fcntl(c.fd, F_GETFL);
                    if (flags >= 0) fcntl(c.fd, F_SETFL, flags | O_NONBLOCK);
                    c.nonBlocking = true;
                }
                ssize_t n = sendfile(c.fd, c.preparedFile, &c.fileAt, static_cast<size_t>(c.fileEnd - c.fileAt));
                if (n > 0) continue;
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    watch(c, EPOLLIN | EPOLLOUT);
                    blocked = true;
                    break;
                }
                c.closing = true;  // a write error, or the file shrank
                return;
            }
        }
        if (c.closing) return;
        if (blocked) {
            if (c.out.size() != before || c.fileAt != beforeAt)
                c.sendBy = Clock::now() + std::chrono::seconds(std::max(1, s.m_options.writeTimeoutSeconds));
            arm(c);
            return;
        }
        endAnswer(c);
    }

    // The answer is out: the connection waits for its next request, or
    // closes.
    void endAnswer(Conn &c)
    {
        c.prepared.reset();
        c.preparedFile = -1;
        ++c.served;
        if (c.closeAfter || s.m_stopping) {
            c.closing = true;
            return;
        }
        // A large body's memory goes now, not at the next request.
        if (c.req.body.capacity() > 65536) std::string().swap(c.req.body);
        const Clock::time_point now = Clock::now();
        c.state = Conn::State::kHead;
        c.dec.reset();
        c.scanned = 0;
        c.idleSince = now;
        c.idleUntil = now + keepAlive;
        c.headBegun = !c.in.empty();
        c.headBy = now + headDeadline;
        watch(c, EPOLLIN);
        arm(c);
        noteIdle(c.id);
        if (!c.in.empty() || c.readReady) {
            c.readReady = false;
            pump(c);
        }
    }

    // An unlinked file in `dir` for one body (-1 when none can be made).
    static int openSpool(const std::string &dir)
    {
        if (dir.empty()) return -1;
        int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        std::string name = dir + "/.spool-XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) unlink(name.c_str());
        return fd;
    }

    // The body of a spooled route: what arrived goes to its file.
    bool advanceSpooled(Conn &c)
    {
        constexpr size_t kFlushAt = 1 << 20;
        if (c.chunked) {
            size_t used = 0;
            wire::ChunkedDecoder::Result r = c.dec->Feed(c.in, used, c.spoolBuf);
            c.in.erase(0, used);
            if (r == wire::ChunkedDecoder::Result::kTooLarge) {
                bodyRefused(c, 413, "the body is too large");
                return true;
            }
            if (r == wire::ChunkedDecoder::Result::kBad) {
                bodyRefused(c, 400, "the body is incomplete");
                return true;
            }
            if (r == wire::ChunkedDecoder::Result::kDone || c.spoolBuf.size() >= kFlushAt) {
                if (!c.spoolWrite(c.spoolBuf.data(), c.spoolBuf.size())) {
                    bodyRefused(c, 507, "the body cannot be stored");
                    return true;
                }
                c.spoolBuf.clear();
            }
            if (r != wire::ChunkedDecoder::Result::kDone) return false;
        } else {
            const size_t take = std::min(c.in.size(), c.want - c.spooled);
            if (take > 0 && !c.spoolWrite(c.in.data(), take)) {
                bodyRefused(c, 507, "the body cannot be stored");
                return true;
            }
            c.in.erase(0, take);
            if (c.spooled < c.want) return false;
        }
        lseek(c.spoolFd, 0, SEEK_SET);
        handOff(c);
        return true;
    }

    // Everything a connection can do now: write what waits, shake hands,
    // read, and use what was read.
    void pump(Conn &c)
    {
        char buf[16384];
        for (;;) {
            if (c.closing) return;
            if (c.state == Conn::State::kDraining) {
                drain(c);
                return;
            }
            if (!c.out.empty() && !flush(c)) return;
            if (c.state == Conn::State::kHandshake) {
                // The handshake's public-key work is a pool thread's: one
                // step with what has arrived, never a wait for the peer.
                handOff(c);
                return;
            }
            if (advance(c)) return;
            ssize_t r = c.receive(buf, sizeof buf);
            if (r > 0) {
                const Clock::time_point now = Clock::now();
                if (c.state == Conn::State::kHead && !c.headBegun) {
                    c.headBegun = true;
                    c.headBy = now + headDeadline;
                    arm(c);
                }
                c.lastRead = now;
                c.heard = true;
                c.lastFull = static_cast<size_t>(r) == sizeof buf;
                c.in.append(buf, static_cast<size_t>(r));
                continue;
            }
            if (r == -2) {
                watch(c, EPOLLIN | (c.wantWrite ? static_cast<uint32_t>(EPOLLOUT) : 0u));
                notePartial(c);
                return;
            }
            if (c.state == Conn::State::kBody) bodyRefused(c, 400, "the body is incomplete");
            else c.closing = true;
            return;
        }
    }
};

HTTPServer::HTTPServer(ServerOptions options) : m_options(options)
{
    m_options.keepAliveSeconds = std::max(1, m_options.keepAliveSeconds);
}

HTTPServer::~HTTPServer()
{
    Stop();
    if (m_ssl != nullptr) SSL_CTX_free(m_ssl);
}

void HTTPServer::Handle(const std::string &method, const std::string &pattern, RouteHandler handler)
{
    m_routes.push_back(Route{method, split_path(pattern), std::move(handler), nullptr, 0, "", nullptr, nullptr});
}

void HTTPServer::HandleSpooled(const std::string &method, const std::string &pattern, size_t maxBodyBytes,
                               const std::string &spoolDir, SpooledHandler handler, SpoolAdmission admit)
{
    m_routes.push_back(
        Route{method, split_path(pattern), nullptr, std::move(handler), maxBodyBytes, spoolDir, std::move(admit), nullptr});
}

void HTTPServer::HandleDeferred(const std::string &method, const std::string &pattern, DeferredHandler handler)
{
    m_routes.push_back(Route{method, split_path(pattern), nullptr, nullptr, 0, "", nullptr, std::move(handler)});
}

void HTTPServer::AttachLoopClient(std::shared_ptr<LoopClient> client)
{
    if (client != nullptr) m_loopClients.push_back(std::move(client));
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

void HTTPServer::dispatch(const httplib::Request &req, httplib::Response &res, const SpooledBody *body) const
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
        if (route->spooled) {
            // A body that reached another route's file cannot be this one's.
            SpooledBody none;
            route->spooled(req, res, vars, body != nullptr ? *body : none);
        } else if (route->deferred) {
            // On a pool thread (a TLS connection): the answer is waited for here.
            auto wait = std::make_shared<DeferredWait>();
            route->deferred(req, vars, Reply(std::make_shared<Reply::State>(wait)));
            std::unique_lock<std::mutex> g(wait->mu);
            wait->cv.wait(g, [&] { return wait->done; });
            res = std::move(*wait->res);
            if (wait->fileFd >= 0) t_fileBody = {&res, wait->fileFd};
        } else {
            route->handler(req, res, vars);
        }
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
        // No renegotiation: a session's reads stay with the event loop and
        // its writes with the thread answering.
        SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION |
                                     SSL_OP_NO_RENEGOTIATION);
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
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
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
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
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        close(fd);
        return Error::New("http server: no eventfd");
    }
    m_listen = fd;
    m_stopping = false;
    m_answers = std::make_shared<DeferredAnswers>();
    m_answers->wake = m_wake;
    size_t threads = m_options.threads > 0 ? m_options.threads : 1;
    for (size_t i = 0; i < threads; ++i) m_workers.emplace_back([this] { workerLoop(); });
    m_thread = std::thread([this] { loopMain(); });
    return Error();
}

void HTTPServer::loopMain()
{
    {
        std::lock_guard<std::mutex> g(m_answers->mu);
        m_answers->loop = std::this_thread::get_id();
    }
    Loop loop(*this);
    loop.startClients();
    loop.run();
    loop.stopClients();
}

void HTTPServer::workerLoop()
{
    for (;;) {
        std::unique_ptr<Conn> c;
        bool wake = false;
        {
            std::unique_lock<std::mutex> g(m_lock);
            m_ready.wait(g, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) return;
            c = std::move(m_queue.front());
            m_queue.pop_front();
            m_busy.insert(c->fd);
        }
        if (c->state == Conn::State::kHandshake) {
            handshakeStep(*c);
            c->idleSince = Clock::now();
            if (m_stopping) c->closing = true;
        } else {
            bool ok;
            if (c->prepared != nullptr) {
                // A deferred route's answer the loop could not write itself.
                c->idleSince = Clock::time_point();
                ok = sendAnswer(*c, *c->prepared, c->preparedFile);
                c->prepared.reset();
                c->preparedFile = -1;
            } else {
                ok = answer(*c);
            }
            if (!ok || m_stopping) c->closing = true;
            if (c->idleSince == Clock::time_point()) c->idleSince = Clock::now();
            ++c->served;
            std::string().swap(c->req.body);  // the body's memory goes now, not at the next request
            c->closeSpool();
            c->answered = true;
        }
        c->bio.onLoop = true;
        if (c->closing) {
            // Closed here: the caller sees the close at once.
            if (c->ssl != nullptr && c->state != Conn::State::kHandshake) {
                ERR_clear_error();
                SSL_shutdown(c->ssl);  // one try: never a wait on the peer
            }
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_busy.erase(c->fd);
            }
            c.reset();
            m_away.fetch_sub(1);
            continue;
        }
        c->pending = !c->in.empty() || (c->ssl != nullptr && SSL_has_pending(c->ssl) == 1);
        const uint32_t events =
            EPOLLIN | (c->state == Conn::State::kHandshake && c->wantWrite ? static_cast<uint32_t>(EPOLLOUT) : 0u);
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_busy.erase(c->fd);
            // Re-armed under the lock, after the connection is where the
            // loop finds it, and before the loop can change its events.
            epoll_event e{};
            e.events = events | EPOLLET;
            e.data.u64 = c->id;
            epoll_ctl(m_epoll, EPOLL_CTL_MOD, c->fd, &e);
            c->events = events;
            // Only a connection with bytes in hand needs the loop now; the
            // others wait for the kernel's report.
            wake = c->pending;
            m_returned.push_back(std::move(c));
        }
        if (wake) {
            uint64_t one = 1;
            ssize_t w = write(m_wake, &one, sizeof one);
            (void)w;
        }
    }
}

void HTTPServer::handshakeStep(Conn &c)
{
    ERR_clear_error();
    c.wantWrite = false;
    int r = SSL_accept(c.ssl);
    if (r == 1) {
        c.state = Conn::State::kHead;
        return;
    }
    int e = SSL_get_error(c.ssl, r);
    if (e == SSL_ERROR_WANT_WRITE) c.wantWrite = true;
    else if (e != SSL_ERROR_WANT_READ) c.closing = true;
}


namespace {

// Closes the descriptor of an answer that owns it when the answer goes.
class OwnedDescriptor {
public:
    explicit OwnedDescriptor(int fd) : m_fd(fd) {}
    ~OwnedDescriptor() { close(m_fd); }
    OwnedDescriptor(const OwnedDescriptor &) = delete;
    OwnedDescriptor &operator=(const OwnedDescriptor &) = delete;

private:
    int m_fd;
};

}  // namespace

std::shared_ptr<const void> OwnDescriptor(int fd) { return std::make_shared<const OwnedDescriptor>(fd); }

void SetFileBody(httplib::Response &res, int fd, size_t size, const std::string &contentType)
{
    if (size == 0) {  // an empty body needs no file (and a streamed one would be framed by the close)
        close(fd);
        res.set_content("", contentType);
        return;
    }
    SetFileBody(res, OwnDescriptor(fd), fd, size, contentType);
}

void SetFileBody(httplib::Response &res, std::shared_ptr<const void> owner, int fd, size_t size,
                 const std::string &contentType)
{
    if (size == 0) {
        res.set_content("", contentType);
        return;
    }
    // The read-and-write way, for TLS connections.
    res.set_content_provider(
        size, contentType,
        [owner, fd](size_t offset, size_t length, httplib::DataSink &sink) {
            char buf[65536];
            ssize_t n = pread(fd, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
            return n > 0 && sink.write(buf, static_cast<size_t>(n));
        },
        // The descriptor stays open while the answer (this releaser with it)
        // lives.
        [owner](bool) {});
    t_fileBody = {&res, fd};
}

void Reply::Send()
{
    if (m_state == nullptr || m_state->sent.exchange(true)) return;
    std::unique_ptr<httplib::Response> res = std::move(m_state->res);
    if (res == nullptr) res = std::make_unique<httplib::Response>();
    int fileFd = -1;
    if (t_fileBody.res == res.get() && res->content_provider_) fileFd = t_fileBody.fd;
    t_fileBody = {};
    m_state->deliver(std::move(res), fileFd);
}

bool HTTPServer::answer(Conn &c)
{
    httplib::Request &req = c.req;
    httplib::Response res;
    SpooledBody spooled{c.spoolFd, c.spooled};
    t_fileBody = {};
    t_callerVerified = false;
    dispatch(req, res, c.spoolFd >= 0 ? &spooled : nullptr);
    if (t_callerVerified) c.verified = true;
    // An answer in one write: idle from now on (a streamed one from its end).
    c.idleSince = res.content_provider_ ? Clock::time_point() : Clock::now();
    // The spooled body's room on disk is given back before the caller hears
    // the answer (its next upload may need it).
    c.closeSpool();
    const int fileFd = t_fileBody.res == &res && res.content_provider_ ? t_fileBody.fd : -1;
    t_fileBody = {};
    return sendAnswer(c, res, fileFd);
}

bool HTTPServer::closesAfter(const Conn &c, const httplib::Response &res) const
{
    return c.served + 1 >= kKeepAliveMax || m_stopping || headerHas(c.req, "Connection", "close") ||
           wire::FirstValue(res.headers, "Connection") == "close";
}

bool HTTPServer::sendAnswer(Conn &c, httplib::Response &res, int fileFd)
{
    const httplib::Request &req = c.req;
    if (res.status == -1) res.status = 200;
    bool close = closesAfter(c, res);
    const bool head = req.method == "HEAD";
    std::string out;
    if (!res.content_provider_) {
        wire::AppendResponseHead(out, res, static_cast<long long>(res.body.size()), close, m_options.keepAliveSeconds,
                                 kKeepAliveMax);
        bool ok = head ? c.sendAll(out.data(), out.size()) : c.sendHeadAndBody(out, res.body);
        return ok && !close;
    }

    // A streamed body: with its length, chunked, or until the close.
    const bool withLength = res.content_length_ > 0 && !res.is_chunked_content_provider_;
    const bool isChunked = res.is_chunked_content_provider_;
    if (!withLength && !isChunked) close = true;
    wire::AppendResponseHead(out, res, withLength ? static_cast<long long>(res.content_length_) : isChunked ? -1 : -2,
                             close, m_options.keepAliveSeconds, kKeepAliveMax);
    const bool fromFile = fileFd >= 0 && withLength && c.ssl == nullptr;
    if (!c.sendAll(out.data(), out.size(), fromFile && !head)) return false;
    if (head) return !close;
    if (fromFile) {
        off_t at = 0;
        const off_t end = static_cast<off_t>(res.content_length_);
        while (at < end) {
            ssize_t n = sendfile(c.fd, fileFd, &at, static_cast<size_t>(end - at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;  // a write error, or the file shrank
        }
        res.content_provider_success_ = true;
        return !close;
    }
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
    if (m_answers != nullptr) {
        std::lock_guard<std::mutex> g(m_answers->mu);
        m_answers->wake = -1;  // answers still coming are dropped
        m_answers->sent.clear();
    }
    if (m_wake >= 0) {
        uint64_t one = 1;
        ssize_t w = write(m_wake, &one, sizeof one);
        (void)w;
    }
    // The loop closes every connection it holds as it ends.
    if (m_thread.joinable()) m_thread.join();
    {
        // Wakes a pool thread writing to a caller; one inside a handler
        // finishes that request first.
        std::lock_guard<std::mutex> g(m_lock);
        for (int fd : m_busy) shutdown(fd, SHUT_RDWR);
    }
    m_ready.notify_all();
    for (auto &t : m_workers) t.join();
    m_workers.clear();
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_queue.clear();
        m_returned.clear();
    }
    if (m_listen >= 0) close(m_listen);
    if (m_wake >= 0) close(m_wake);
    if (m_epoll >= 0) close(m_epoll);
    m_listen = -1;
    m_wake = -1;
    m_epoll = -1;
    m_away = 0;
}

}  // namespace svc::api
