// Room for callers at the API server's connection limits, over real
// loopback sockets from several source addresses (the loopback has the
// whole of 127/8): one address holds at most its share of the connections;
// at the cap a connection half-way through its head is closed for a new
// caller (the oldest first), else the connection idle longest, one that
// never carried a verified caller before one that did; a head trickled in
// is closed at its deadline however the bytes keep coming; and floods of
// idle connections or of trickled heads, renewed as the server closes
// them, leave every honest call answered.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "api/response.h"
#include "tests/support/socket_wait.h"
#include "utils/http_request.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

using namespace svc::api;

namespace {

constexpr const char *kKey = "interface-key";

std::string tokenUnder(const std::string &key)
{
    std::string token;
    EXPECT_TRUE(svc::utils::JwtCreateToken(
                    key, {{"qorvExp", svc::utils::FormatRFC3339Local(time(nullptr) + 3600)}, {"qorvIss", "test"}},
                    token)
                    .ok());
    return token;
}

struct Reply {
    int status = 0;  // 0: the connection ended first
    std::string body;
};

// One connection from `source`, an address of 127/8, to the server.
class Peer {
public:
    Peer(const std::string &source, int port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0) << source;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(m_fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0) << source;
    }
    ~Peer() { close(m_fd); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool send(const std::string &s) { return ::send(m_fd, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size(); }
    Reply call(const std::string &path, const std::string &authorization = "")
    {
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: a\r\n";
        if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
        if (!send(request + "\r\n")) return Reply();
        return read();
    }
    // The next answer (its length declared).
    Reply read()
    {
        Reply r;
        size_t end;
        while ((end = m_in.find("\r\n\r\n")) == std::string::npos)
            if (!more()) return r;
        const std::string head = m_in.substr(0, end + 2);
        m_in.erase(0, end + 4);
        const size_t len = head.find("Content-Length: ");
        const size_t n = len == std::string::npos ? 0 : std::stoul(head.substr(len + 16));
        while (m_in.size() < n)
            if (!more()) return r;
        r.status = atoi(head.c_str() + 9);
        r.body = m_in.substr(0, n);
        m_in.erase(0, n);
        return r;
    }
    // The server ended the connection (waited for up to 20 s).
    bool closedByServer()
    {
        while (more()) {
        }
        return m_ended;
    }
    // Nothing has come, no end either: open as far as can be seen now.
    bool quiet()
    {
        pollfd p{m_fd, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }
    // Something came (bytes or the end) within `ms`.
    bool readable(int ms)
    {
        pollfd p{m_fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }

private:
    bool more()
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) return false;
        char buf[4096];
        ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) {
            m_ended = true;
            return false;
        }
        m_in.append(buf, static_cast<size_t>(n));
        return true;
    }
    int m_fd = -1;
    std::string m_in;
    bool m_ended = false;
};

std::string source(int n) { return "127.0.0." + std::to_string(n); }

// A server with a small cap; silent peers are not closed by a deadline
// while a test runs, nor kept connections by their idle time.
// "/verified" checks the bearer token as the services' routes do.
std::unique_ptr<HTTPServer> startServer(size_t cap, size_t perAddress, int headDeadline = 120)
{
    ServerOptions o;
    o.threads = 4;
    o.maxConnections = cap;
    o.maxConnectionsPerAddress = perAddress;
    o.headDeadlineSeconds = headDeadline;
    o.keepAliveSeconds = 120;
    auto s = std::make_unique<HTTPServer>(o);
    s->Handle("GET", "/open", [](const httplib::Request &, httplib::Response &w, const PathVars &) {
        w.set_content("open", "text/plain");
    });
    s->Handle("POST", "/open", [](const httplib::Request &r, httplib::Response &w, const PathVars &) {
        w.set_content("open " + r.body, "text/plain");
    });
    s->Handle("GET", "/verified", [](const httplib::Request &r, httplib::Response &w, const PathVars &) {
        if (doVerifyAuthrization(r, kKey).ok()) {
            w.set_content("verified", "text/plain");
        } else {
            w.status = 401;
            w.set_content("refused", "text/plain");
        }
    });
    EXPECT_TRUE(s->Start("127.0.0.1", 0).ok());
    return s;
}

using Peers = std::vector<std::unique_ptr<Peer>>;

// Every connection answered is back with the server's loop (idle there),
// not still with the thread that answered it.
bool answeredAllBack(const HTTPServer &s)
{
    return qorv::test::wait_for([&] { return s.AwayConnectionsForTest() == 0; }, 20000);
}

// A flood from one address as large as the cap: past its share each of its
// connections is closed at once, unanswered, and callers from other
// addresses are answered on new and on kept connections.
TEST(APIServerRoom, OneAddressHoldsOnlyItsShare)
{
    constexpr size_t kCap = 40, kShare = 10;
    auto s = startServer(kCap, kShare);
    Peers flood;
    for (size_t i = 0; i < kCap; ++i) flood.push_back(std::make_unique<Peer>(source(2), s->Port()));

    Peer kept(source(3), s->Port());
    for (int i = 0; i < 20; ++i) {
        Peer fresh(source(4), s->Port());
        ASSERT_EQ(fresh.call("/open").body, "open") << i;
        ASSERT_EQ(kept.call("/open").body, "open") << i;
    }
    for (size_t i = kShare; i < kCap; ++i) ASSERT_TRUE(flood[i]->closedByServer()) << i;
    for (size_t i = 0; i < kShare; ++i) EXPECT_TRUE(flood[i]->quiet()) << i;
    // The flooding address's share is served like anybody's, and no more
    // of it is let in.
    EXPECT_EQ(flood[0]->call("/open").body, "open");
    Peer more(source(2), s->Port());
    EXPECT_TRUE(more.closedByServer());
}

// Silent connections from four addresses fill the cap (a quarter each, the
// default share).  Each new caller takes the room of the one idle longest:
// the flood's, oldest first; a caller's connection that went idle after
// them goes after them.
TEST(APIServerRoom, AtTheCapTheConnectionIdleLongestMakesRoom)
{
    constexpr size_t kCap = 32, kCallers = 6;
    auto s = startServer(kCap, 0);
    Peers flood;
    for (size_t i = 0; i < kCap; ++i)
        flood.push_back(std::make_unique<Peer>(source(10 + static_cast<int>(i / (kCap / 4))), s->Port()));

    Peers callers;
    for (size_t i = 0; i < kCallers; ++i) {
        callers.push_back(std::make_unique<Peer>(source(3), s->Port()));
        ASSERT_EQ(callers.back()->call("/open").body, "open") << i;
    }
    ASSERT_TRUE(answeredAllBack(*s));
    for (size_t i = 0; i < kCallers; ++i) ASSERT_TRUE(flood[i]->closedByServer()) << i;
    for (size_t i = kCallers; i < kCap; ++i) EXPECT_TRUE(flood[i]->quiet()) << i;

    Peer next(source(4), s->Port());
    ASSERT_EQ(next.call("/open").body, "open");
    EXPECT_TRUE(flood[kCallers]->closedByServer());
    for (size_t i = 0; i < kCallers; ++i) EXPECT_EQ(callers[i]->call("/open").body, "open") << i;
}

// A service's own client keeps its connection, idle longest of all, while
// connections of callers that did not prove themselves (a token under
// another key, or none) are idle: those go first, oldest first.
TEST(APIServerRoom, AVerifiedCallersKeptConnectionIsClosedLast)
{
    constexpr size_t kCap = 16;
    auto s = startServer(kCap, kCap);
    const std::string bearer = "Bearer " + tokenUnder(kKey);
    Peer service(source(20), s->Port());
    ASSERT_EQ(service.call("/verified", bearer).body, "verified");
    Peer forged(source(21), s->Port());
    ASSERT_EQ(forged.call("/verified", "Bearer " + tokenUnder("another key")).status, 401);
    Peer anonymous(source(22), s->Port());
    ASSERT_EQ(anonymous.call("/open").body, "open");
    ASSERT_TRUE(answeredAllBack(*s));
    Peers flood;
    for (size_t i = 0; i < kCap - 3; ++i) flood.push_back(std::make_unique<Peer>(source(30), s->Port()));

    Peers callers;
    for (int i = 0; i < 4; ++i) {
        callers.push_back(std::make_unique<Peer>(source(40), s->Port()));
        ASSERT_EQ(callers.back()->call("/open").body, "open") << i;
    }
    EXPECT_TRUE(forged.closedByServer());
    EXPECT_TRUE(anonymous.closedByServer());
    EXPECT_TRUE(flood[0]->closedByServer());
    EXPECT_TRUE(flood[1]->closedByServer());
    EXPECT_TRUE(flood[2]->quiet());
    EXPECT_TRUE(service.quiet());
    EXPECT_EQ(service.call("/verified", bearer).body, "verified");
}

// When nothing else is idle (every other peer is half-way through a body,
// its head whole), a verified caller's idle connection makes the room; the
// requests being read are not cut off.
TEST(APIServerRoom, AVerifiedCallersConnectionMakesRoomWhenNoOtherIsIdle)
{
    constexpr size_t kCap = 8;
    auto s = startServer(kCap, kCap);
    Peer service(source(20), s->Port());
    ASSERT_EQ(service.call("/verified", "Bearer " + tokenUnder(kKey)).body, "verified");
    ASSERT_TRUE(answeredAllBack(*s));
    Peers halfway;
    for (size_t i = 0; i < kCap - 1; ++i) {
        halfway.push_back(std::make_unique<Peer>(source(21), s->Port()));
        ASSERT_TRUE(halfway.back()->send("POST /open HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbo"));
    }
    Peer caller(source(22), s->Port());
    ASSERT_EQ(caller.call("/open").body, "open");
    EXPECT_TRUE(service.closedByServer());
    for (size_t i = 0; i < halfway.size(); ++i) {
        ASSERT_TRUE(halfway[i]->send("dy"));
        EXPECT_EQ(halfway[i]->read().body, "open body") << i;
    }
}

// Heads left half-way from four addresses (each at its share) take the
// room no kept connection gives up: each new caller is answered in the
// room of the half-way head nearest its deadline, oldest first, while the
// callers' kept connections (idle, verified or not) stay open and are
// answered again.
TEST(APIServerRoom, HalfWayHeadsMakeRoomBeforeKeptConnections)
{
    constexpr size_t kCap = 8, kShare = 2, kCallers = 3;
    auto s = startServer(kCap, kShare);
    const std::string bearer = "Bearer " + tokenUnder(kKey);
    Peer kept(source(3), s->Port());
    ASSERT_EQ(kept.call("/open").body, "open");
    Peer service(source(20), s->Port());
    ASSERT_EQ(service.call("/verified", bearer).body, "verified");
    ASSERT_TRUE(answeredAllBack(*s));
    Peers halfway;
    for (size_t i = 0; i < kCap - 2; ++i) {
        halfway.push_back(std::make_unique<Peer>(source(10 + static_cast<int>(i / kShare)), s->Port()));
        ASSERT_TRUE(halfway.back()->send("GET /open HTTP/1.1\r\nHost: a\r\n"));
    }
    // The server has read every half-way head once it answers a request
    // sent after them (their bytes were waiting before it came).
    ASSERT_EQ(kept.call("/open").body, "open");
    ASSERT_TRUE(answeredAllBack(*s));
    Peers callers;
    for (size_t i = 0; i < kCallers; ++i) {
        callers.push_back(std::make_unique<Peer>(source(4 + static_cast<int>(i)), s->Port()));
        ASSERT_EQ(callers.back()->call("/open").body, "open") << i;
        ASSERT_TRUE(halfway[i]->closedByServer()) << i;
    }
    for (size_t i = kCallers; i < halfway.size(); ++i) EXPECT_TRUE(halfway[i]->quiet()) << i;
    EXPECT_TRUE(kept.quiet());
    EXPECT_TRUE(service.quiet());
    EXPECT_EQ(kept.call("/open").body, "open");
    EXPECT_EQ(service.call("/verified", bearer).body, "verified");
    // The heads left are read on as before.
    for (size_t i = kCallers; i < halfway.size(); ++i) {
        ASSERT_TRUE(halfway[i]->send("\r\n"));
        EXPECT_EQ(halfway[i]->read().body, "open") << i;
    }
}

// A head trickled in a byte at a time, each well within the deadline of
// the one before, is answered 408 and closed at its deadline from its first
// byte: on a new connection (from its accept) and on a kept one (from the
// first byte after its answer).
TEST(APIServerRoom, ATrickledHeadIsClosedAtItsDeadlineFromItsFirstByte)
{
    constexpr int kHeadDeadline = 1;
    auto s = startServer(16, 16, kHeadDeadline);
    for (bool keptBefore : {false, true}) {
        SCOPED_TRACE(keptBefore ? "kept connection" : "new connection");
        Peer slow(source(5), s->Port());
        auto first = std::chrono::steady_clock::now();
        if (keptBefore) {
            ASSERT_EQ(slow.call("/open").body, "open");
            // Idle for longer than a head may take: the deadline is not
            // counted from the answer.
            EXPECT_FALSE(slow.readable(1500));
            first = std::chrono::steady_clock::now();
        }
        const std::string head = "GET /open HTTP/1.1\r\nHost: a\r\nX-Slow: " + std::string(200, 'a');
        size_t sent = 0;
        while (sent < head.size() && !slow.readable(100)) ASSERT_TRUE(slow.send(head.substr(sent++, 1)));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
        ASSERT_LT(sent, head.size()) << "never closed";
        EXPECT_EQ(slow.read().status, 408);
        EXPECT_TRUE(slow.closedByServer());
        EXPECT_GE(took, kHeadDeadline * 0.9);
        // The trickle went on past the deadline's length; renewed by each
        // byte, the head would have lasted until the bytes ran out.
        EXPECT_GT(sent, 5u);
        EXPECT_LT(took, 10.0);
    }
}

// Silent connections from eight addresses, as many as the cap: each one
// the server closes (its head deadline, or room made for another) is
// opened again at the attacker's pace.
class IdleFlood {
public:
    IdleFlood(int port, size_t size) : m_port(port), m_fds(size, -1)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~IdleFlood()
    {
        m_stop = true;
        m_thread.join();
        for (int fd : m_fds)
            if (fd >= 0) close(fd);
    }
    size_t opened() const { return m_opened.load(); }
    size_t closedByServer() const { return m_closed.load(); }

private:
    void run()
    {
        std::vector<pollfd> polled;
        while (!m_stop) {
            for (size_t i = 0; i < m_fds.size(); ++i) {
                if (m_fds[i] >= 0) continue;
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in from{};
                from.sin_family = AF_INET;
                inet_pton(AF_INET, source(50 + static_cast<int>(i % 8)).c_str(), &from.sin_addr);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(static_cast<uint16_t>(m_port));
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
                    connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
                    close(fd);
                    continue;
                }
                m_fds[i] = fd;
                ++m_opened;
            }
            polled.clear();
            for (int fd : m_fds) polled.push_back({fd, POLLIN, 0});
            poll(polled.data(), polled.size(), 100);
            for (size_t i = 0; i < polled.size(); ++i) {
                if (polled[i].fd < 0 || polled[i].revents == 0) continue;
                char buf[256];
                if (recv(polled[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
                close(polled[i].fd);
                m_fds[i] = -1;
                ++m_closed;
            }
            // The attacker's own pace: what was closed is opened again in
            // the next round.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    const int m_port;
    std::vector<int> m_fds;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_opened{0}, m_closed{0};
    std::thread m_thread;
};

// The attack on the services' server: idle connections as many as the cap,
// renewed as they are closed, while a service calls on its kept connections
// with its token and other callers on new connections without one.  Every
// honest call is answered, the whole time the flood is renewed by the head
// deadline.
TEST(APIServerRoom, EveryHonestCallIsAnsweredThroughACapSizedIdleFlood)
{
    constexpr size_t kCap = 512;
    constexpr int kHeadDeadline = 2;
    auto s = startServer(kCap, 0, kHeadDeadline);
    IdleFlood flood(s->Port(), kCap);
    ASSERT_TRUE(qorv::test::wait_for([&] { return flood.opened() >= kCap; }, 60000));

    const std::string base = "http://127.0.0.1:" + std::to_string(s->Port());
    // Enough calls, and the flood closed and renewed whole at least once
    // (by the deadline or for room) while they ran.
    const size_t closedAtStart = flood.closedByServer();
    auto done = [&](size_t calls) {
        return calls >= 200 && flood.closedByServer() >= closedAtStart + kCap;
    };
    struct Tally {
        size_t calls = 0, failed = 0;
        std::string firstFailure;
    };
    Tally service, anonymous;
    auto caller = [&](Tally &t, bool kept) {
        svc::utils::HTTPClient c;
        c.SetConnectTimeout(3);
        c.SetResponseTimeout(30);
        if (kept) c.SetKeepAlive(4, 30);
        svc::utils::HeaderMap h;
        if (kept) h["Authorization"] = "Bearer " + tokenUnder(kKey);
        const std::string url = base + (kept ? "/verified" : "/open");
        const std::string want = kept ? "verified" : "open";
        while (!done(t.calls) && t.calls < 1000000) {
            svc::utils::HTTPResult r = c.Do("GET", url, &h, nullptr);
            ++t.calls;
            if (r.err.ok() && r.status == 200 && r.body == want) continue;
            if (t.failed++ == 0) t.firstFailure = std::to_string(r.status) + " " + r.err.c_str();
        }
    };
    std::thread a([&] { caller(service, true); });
    std::thread b([&] { caller(anonymous, false); });
    a.join();
    b.join();
    EXPECT_TRUE(done(service.calls)) << service.calls << " calls, flood closed " << flood.closedByServer();
    EXPECT_EQ(service.failed, 0u) << service.firstFailure;
    EXPECT_EQ(anonymous.failed, 0u) << anonymous.firstFailure;
    EXPECT_GE(service.calls, 200u);
    EXPECT_GE(anonymous.calls, 200u);
}

// Heads trickled from four addresses, as many as the cap (a quarter each,
// the default share): each connection sends a byte of a head that never
// ends every 200 ms, and is opened again at once when the server closes it
// (its head deadline, or room made for another).
class TrickleFlood {
public:
    TrickleFlood(int port, size_t size) : m_port(port), m_fds(size, -1)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~TrickleFlood()
    {
        m_stop = true;
        m_thread.join();
        for (int fd : m_fds)
            if (fd >= 0) close(fd);
    }
    size_t opened() const { return m_opened.load(); }
    size_t closedByServer() const { return m_closed.load(); }

private:
    void run()
    {
        std::vector<pollfd> polled;
        auto nextByte = std::chrono::steady_clock::now();
        while (!m_stop) {
            for (size_t i = 0; i < m_fds.size(); ++i) {
                if (m_fds[i] >= 0) continue;
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in from{};
                from.sin_family = AF_INET;
                inet_pton(AF_INET, source(60 + static_cast<int>(i * 4 / m_fds.size())).c_str(), &from.sin_addr);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(static_cast<uint16_t>(m_port));
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                static const char kStart[] = "GET /open HTTP/1.1\r\nX-Slow: ";
                if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
                    connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
                    send(fd, kStart, sizeof kStart - 1, MSG_NOSIGNAL) <= 0) {
                    close(fd);
                    continue;
                }
                m_fds[i] = fd;
                ++m_opened;
            }
            if (std::chrono::steady_clock::now() >= nextByte) {
                for (int fd : m_fds)
                    if (fd >= 0) send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                nextByte = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            }
            polled.clear();
            for (int fd : m_fds) polled.push_back({fd, POLLIN, 0});
            poll(polled.data(), polled.size(), 20);
            for (size_t i = 0; i < polled.size(); ++i) {
                if (polled[i].fd < 0 || polled[i].revents == 0) continue;
                char buf[256];
                if (recv(polled[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
                close(polled[i].fd);
                m_fds[i] = -1;
                ++m_closed;
            }
        }
    }
    const int m_port;
    std::vector<int> m_fds;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_opened{0}, m_closed{0};
    std::thread m_thread;
};

// The attack on the registries: half-sent heads as many as the cap from
// four addresses, kept alive by a trickle and renewed the moment they are
// closed.  Every honest call on a new connection is answered, and a
// service's kept connection keeps being answered, the whole time the flood
// is renewed at least once.
TEST(APIServerRoom, EveryHonestCallIsAnsweredThroughACapSizedTrickleFlood)
{
    constexpr size_t kCap = 64;
    constexpr int kHeadDeadline = 2;
    auto s = startServer(kCap, 0, kHeadDeadline);
    const std::string base = "http://127.0.0.1:" + std::to_string(s->Port());
    svc::utils::HTTPClient service;
    service.SetConnectTimeout(3);
    service.SetResponseTimeout(30);
    service.SetKeepAlive(1, 30);
    svc::utils::HeaderMap bearer{{"Authorization", "Bearer " + tokenUnder(kKey)}};
    ASSERT_EQ(service.Do("GET", base + "/verified", &bearer, nullptr).body, "verified");

    TrickleFlood flood(s->Port(), kCap);
    ASSERT_TRUE(qorv::test::wait_for([&] { return flood.opened() >= kCap; }, 60000));
    const size_t closedAtStart = flood.closedByServer();
    const auto start = std::chrono::steady_clock::now();
    auto lasted = [&] { return std::chrono::steady_clock::now() - start > std::chrono::seconds(2 * kHeadDeadline + 1); };
    size_t calls = 0, failed = 0, serviceFailed = 0;
    std::string firstFailure;
    // Past two head deadlines: every half-way head of the start was closed
    // and renewed at least once.
    while (calls < 100 || !lasted() || flood.closedByServer() < closedAtStart + kCap) {
        ASSERT_LT(calls, 1000000u) << "the flood was never renewed";
        svc::utils::HTTPClient fresh;
        fresh.SetConnectTimeout(3);
        fresh.SetResponseTimeout(30);
        svc::utils::HTTPResult r = fresh.Do("GET", base + "/open", nullptr, nullptr);
        ++calls;
        if (!(r.err.ok() && r.status == 200 && r.body == "open") && failed++ == 0)
            firstFailure = std::to_string(r.status) + " " + r.err.c_str();
        svc::utils::HTTPResult v = service.Do("GET", base + "/verified", &bearer, nullptr);
        if (!(v.err.ok() && v.body == "verified")) ++serviceFailed;
    }
    EXPECT_EQ(failed, 0u) << calls << " calls, first failure: " << firstFailure;
    EXPECT_EQ(serviceFailed, 0u);
}

}  // namespace
