#include "database/redis_loop_link.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace svc::database {

namespace {

constexpr const char *kNoConn = "redis conn nil";
constexpr const char *kStopped = "redis: link stopped";

void appendCommand(std::string &out, const std::vector<std::string> &argv)
{
    out += '*';
    out += std::to_string(argv.size());
    out += "\r\n";
    for (const std::string &a : argv) {
        out += '$';
        out += std::to_string(a.size());
        out += "\r\n";
        out += a;
        out += "\r\n";
    }
}

void complete(RedisLoopLink::Done &done, const Error &err, RedisReply &reply)
{
    if (done) done(err, reply);
}

}  // namespace

RedisLoopLinkOptions RedisLoopLink::OptionsOf(const RedisPoolOptions &pool, int database)
{
    RedisLoopLinkOptions o;
    o.host = pool.host;
    o.port = pool.port;
    o.password = pool.password;
    o.database = database;
    o.connect_timeout_ms = pool.connect_timeout_ms;
    o.read_timeout_ms = pool.read_timeout_ms;
    return o;
}

RedisLoopLink::RedisLoopLink(RedisLoopLinkOptions options) : m_options(std::move(options)) {}

RedisLoopLink::~RedisLoopLink()
{
    std::vector<Posted> left;
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stopped = true;
        left.swap(m_inbox);
    }
    RedisReply none;
    for (auto &p : left) complete(p.done, Error::New(kStopped), none);
    std::deque<Pending> inflight;
    inflight.swap(m_inflight);
    for (auto &p : inflight) complete(p.done, Error::New(kStopped), none);
    if (m_fd >= 0) close(m_fd);
    if (m_wake >= 0) close(m_wake);
    if (m_reader != nullptr) redisReaderFree(m_reader);
}

void RedisLoopLink::OnStart(api::LoopControl &loop)
{
    m_loopControl = &loop;
    m_loop = std::this_thread::get_id();
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake >= 0) m_loopControl->Watch(m_wake, EPOLLIN);
    std::lock_guard<std::mutex> g(m_mu);
    m_started = true;
}

void RedisLoopLink::Send(std::vector<std::string> argv, Done done)
{
    bool onLoop = false, stopped = false, tell = false;
    {
        std::lock_guard<std::mutex> g(m_mu);
        stopped = m_stopped;
        onLoop = m_started && std::this_thread::get_id() == m_loop;
        if (!stopped && !onLoop) {
            tell = m_started && m_inbox.empty();
            m_inbox.push_back(Posted{std::move(argv), std::move(done)});
        }
    }
    if (stopped) {
        RedisReply none;
        complete(done, Error::New(kStopped), none);
    } else if (onLoop) {
        append(argv, Kind::kCommand, std::move(done));
    } else if (tell && m_wake >= 0) {
        uint64_t one = 1;
        ssize_t w = write(m_wake, &one, sizeof one);
        (void)w;
    }
}

void RedisLoopLink::append(const std::vector<std::string> &argv, Kind kind, Done done)
{
    if (argv.empty()) {
        RedisReply none;
        complete(done, Error::New("redis: empty command"), none);
        return;
    }
    if (m_inflight.empty()) m_lastProgress = Clock::now();
    appendCommand(m_out, argv);
    m_inflight.push_back(Pending{kind, std::move(done)});
}

void RedisLoopLink::takeInbox()
{
    std::vector<Posted> got;
    {
        std::lock_guard<std::mutex> g(m_mu);
        got.swap(m_inbox);
    }
    for (auto &p : got) append(p.argv, Kind::kCommand, std::move(p.done));
}

bool RedisLoopLink::dial(Clock::time_point now)
{
    ++m_dials;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(m_options.port);
    if (getaddrinfo(m_options.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return false;
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int rc = fd < 0 ? -1 : connect(fd, found->ai_addr, found->ai_addrlen);
    const bool pending = rc < 0 && errno == EINPROGRESS;
    freeaddrinfo(found);
    if (fd < 0) return false;
    if (rc < 0 && !pending) {
        close(fd);
        return false;
    }
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    m_fd = fd;
    m_reader = redisReaderCreate();
    m_state = pending ? State::kConnecting : State::kUp;
    m_connectBy = now + std::chrono::milliseconds(std::max(1, m_options.connect_timeout_ms));
    m_lastProgress = now;
    // The connection's own commands go ahead of everything queued on it.
    std::string preamble;
    if (m_options.database >= 0) {
        appendCommand(preamble, {"SELECT", std::to_string(m_options.database)});
        m_inflight.push_front(Pending{Kind::kSelect, nullptr});
    }
    if (!m_options.password.empty()) {
        std::string auth;
        appendCommand(auth, {"AUTH", m_options.password});
        preamble = auth + preamble;
        m_inflight.push_front(Pending{Kind::kAuth, nullptr});
    }
    m_out.insert(0, preamble);
    m_outAt = 0;
    return true;
}

void RedisLoopLink::watchSocket()
{
    m_inflightCount.store(m_inflight.size(), std::memory_order_relaxed);
    uint32_t want = 0;
    if (m_fd >= 0)
        want = m_state == State::kConnecting
                   ? uint32_t{EPOLLOUT}
                   : uint32_t{EPOLLIN} | (m_outAt < m_out.size() ? uint32_t{EPOLLOUT} : uint32_t{0});
    if (want == m_watched) return;
    if (m_fd >= 0) m_loopControl->Watch(m_fd, want);
    m_watched = want;
}

bool RedisLoopLink::writeOut()
{
    while (m_outAt < m_out.size()) {
        ssize_t n = ::send(m_fd, m_out.data() + m_outAt, m_out.size() - m_outAt, MSG_NOSIGNAL);
        if (n > 0) {
            m_outAt += static_cast<size_t>(n);
            ++m_writes;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    if (m_outAt == m_out.size()) {
        m_out.clear();
        m_outAt = 0;
    }
    return true;
}

bool RedisLoopLink::readIn(std::string &why)
{
    char buf[65536];
    for (;;) {
        ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) {
            why = n == 0 ? "Server closed the connection" : std::strerror(errno);
            return false;
        }
        if (redisReaderFeed(m_reader, buf, static_cast<size_t>(n)) != REDIS_OK) {
            why = "Protocol error";
            return false;
        }
        for (;;) {
            void *raw = nullptr;
            if (redisReaderGetReply(m_reader, &raw) != REDIS_OK) {
                why = "Protocol error";
                return false;
            }
            if (raw == nullptr) break;
            auto *r = static_cast<redisReply *>(raw);
            if (m_inflight.empty()) {
                freeReplyObject(r);
                why = "redis: reply nobody asked for";
                return false;
            }
            Pending p = std::move(m_inflight.front());
            m_inflight.pop_front();
            m_lastProgress = Clock::now();
            RedisReply reply;
            CopyReply(r, reply);
            freeReplyObject(r);
            if (p.kind == Kind::kAuth && reply.type == RedisReply::kError) {
                why = kNoConn;
                return false;
            }
            if (p.kind == Kind::kSelect && !(reply.type == RedisReply::kStatus && reply.str == "OK")) {
                why = reply.type == RedisReply::kError ? reply.str : "redis: SELECT refused";
                return false;
            }
            if (p.kind != Kind::kCommand) continue;
            Error err = reply.type == RedisReply::kError ? Error::New(reply.str) : Error();
            complete(p.done, err, reply);
        }
    }
}

void RedisLoopLink::fail(const std::string &why)
{
    if (m_fd >= 0) {
        if (m_watched != 0 && m_loopControl != nullptr) m_loopControl->Watch(m_fd, 0);
        close(m_fd);
    }
    m_fd = -1;
    m_watched = 0;
    m_state = State::kDown;
    if (m_reader != nullptr) redisReaderFree(m_reader);
    m_reader = nullptr;
    m_out.clear();
    m_outAt = 0;
    // Completions may queue again: they go to a connection of their own.
    std::deque<Pending> failed;
    failed.swap(m_inflight);
    const Error err = Error::New(why);
    RedisReply none;
    for (auto &p : failed) complete(p.done, err, none);
    watchSocket();
}

void RedisLoopLink::OnEvents(int fd, uint32_t events)
{
    if (fd == m_wake) {
        uint64_t v;
        ssize_t r = read(m_wake, &v, sizeof v);
        (void)r;
        takeInbox();  // written in this round's turn
        return;
    }
    if (fd != m_fd || m_fd < 0) return;
    if (m_state == State::kConnecting) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
            fail(kNoConn);
            return;
        }
        m_state = State::kUp;
        m_lastProgress = Clock::now();
    }
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        std::string why;
        if (!readIn(why)) {
            fail(why);
            return;
        }
    }
    if ((events & EPOLLOUT) != 0 && !writeOut()) {
        fail(std::strerror(errno));
        return;
    }
    watchSocket();
}

bool RedisLoopLink::OnTurn(Clock::time_point now)
{
    if (m_loopControl == nullptr) return false;
    bool failed = false;
    if (m_state == State::kDown && !m_inflight.empty() && !dial(now)) {
        fail(kNoConn);
        failed = true;
    }
    if (m_state == State::kConnecting && now >= m_connectBy) {
        fail(kNoConn);
        failed = true;
    } else if (m_state == State::kUp) {
        if (!writeOut()) {
            fail(std::strerror(errno));
            failed = true;
        } else if (!m_inflight.empty() &&
                   now - m_lastProgress >= std::chrono::milliseconds(std::max(1, m_options.read_timeout_ms))) {
            fail("i/o timeout");
            failed = true;
        }
    }
    watchSocket();
    return failed;
}

void RedisLoopLink::OnStop()
{
    std::vector<Posted> left;
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stopped = true;
        left.swap(m_inbox);
    }
    for (auto &p : left) m_inflight.push_back(Pending{Kind::kCommand, std::move(p.done)});
    fail(kStopped);
    if (m_wake >= 0 && m_loopControl != nullptr) m_loopControl->Watch(m_wake, 0);
    m_loopControl = nullptr;
}

}  // namespace svc::database
