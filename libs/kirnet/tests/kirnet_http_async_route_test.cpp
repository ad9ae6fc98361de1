// The routed HTTP server's asynchronous routes: a request answered later
// from another thread holds neither the loop nor other connections, while
// its own connection answers in order and counts as busy; a reply after the
// client left, after stop, or a second reply is dropped.
// The handlers hand their reply functions to the test, which answers when
// it chooses; nothing waits on a clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kirnet/http/HttpServer.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

using namespace Brakmont::Kirnet;

namespace {

// The reply functions of the requests the slow route took, in order.
struct Held {
    std::mutex m;
    std::condition_variable cv;
    std::vector<CHttpServer::Reply> replies;
    bool wait_count(size_t n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return replies.size() >= n; });
    }
    size_t count()
    {
        std::lock_guard<std::mutex> l(m);
        return replies.size();
    }
    CHttpServer::Reply at(size_t i)
    {
        std::lock_guard<std::mutex> l(m);
        return replies.at(i);
    }
};

HttpResponsePtr answer(const std::string &body)
{
    auto r = std::make_shared<httpResponseT>();
    r->body = body;
    return r;
}

struct Server {
    CHttpServer http;
    Held held;
    int port = qorv::test::free_tcp_port();
    // The request time-out, and the connection bounds when given.
    explicit Server(int timeoutSec = 30, size_t maxConnections = 0, int headDeadlineSec = 10)
    {
        EXPECT_EQ(http.init(0, timeoutSec), 0);
        if (maxConnections > 0) http.setConnectionLimits(maxConnections, maxConnections, headDeadlineSec);
        http.addAsyncRoute("POST", "/slow/{id}", [this](const HttpRequestPtr &req, const CHttpServer::Reply &reply) {
            (void)req;
            std::lock_guard<std::mutex> l(held.m);
            held.replies.push_back(reply);
            held.cv.notify_all();
        });
        http.addAsyncRoute("GET", "/fast", [](const HttpRequestPtr &, const CHttpServer::Reply &reply) {
            reply(answer("fast"));
        });
        http.addAsyncRoute("GET", "/throws", [](const HttpRequestPtr &, const CHttpServer::Reply &) {
            throw std::runtime_error("handler failed");
        });
        http.addRoute("GET", "/sync", [](const HttpRequestPtr &, HttpResponsePtr &resp) { resp->body = "sync"; });
        EXPECT_EQ(http.start("127.0.0.1", port), 0);
    }
};

// A raw connection that sends one request and goes away.
int send_and_leave(int port, const std::string &request)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    ssize_t n = write(fd, request.data(), request.size());
    close(fd);
    return n == (ssize_t)request.size() ? 0 : -1;
}

bool send_all(int fd, const std::string &bytes)
{
    return write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
}

// Reads from `fd` until `got` holds `want` (true) or the peer closes or is
// silent for a minute (false).
bool read_until(int fd, std::string &got, const std::string &want)
{
    while (got.find(want) == std::string::npos) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1) return false;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, (size_t)n);
    }
    return true;
}

// Nothing from `fd` has come yet (the connection is open and silent).
bool nothing_yet(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

const char kSlow[] = "POST /slow/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx";
const char kSync[] = "GET /sync HTTP/1.1\r\nHost: x\r\n\r\n";

// A connection whose slow request the server holds as the `nth` one; -1
// when it could not be made.
int pending_request(Server &s, size_t nth)
{
    int fd = qorv::test::tcp_connect_from("127.0.0.1", s.port);
    if (fd < 0) return -1;
    if (!send_all(fd, kSlow) || !s.held.wait_count(nth)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TEST(KirnetHttpAsyncRoute, ARequestAnsweredLaterHoldsNoOtherRequest)
{
    Server s;
    auto slow = std::async(std::launch::async, [&] {
        httplib::Client c("127.0.0.1", s.port);
        c.set_read_timeout(120);
        auto r = c.Post("/slow/a", "x", "text/plain");
        return r ? r->status * 1000 + (int)r->body.size() : -1;
    });
    ASSERT_TRUE(s.held.wait_count(1));
    httplib::Client c("127.0.0.1", s.port);
    auto fast = c.Get("/fast");
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->body, "fast");
    auto sync = c.Get("/sync");
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->body, "sync");
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // Answered from this thread; only the first reply counts.
    auto r = answer("late");
    r->statusCode = 202;
    s.held.at(0)(r);
    s.held.at(0)(answer("second"));
    EXPECT_EQ(slow.get(), 202 * 1000 + 4);
    auto failed = c.Get("/throws");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
}

TEST(KirnetHttpAsyncRoute, RepliesAfterTheClientLeftOrTheServerStoppedAreDropped)
{
    auto s = std::make_unique<Server>();
    const std::string req = "POST /slow/gone HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx";
    ASSERT_EQ(send_and_leave(s->port, req), 0);
    ASSERT_TRUE(s->held.wait_count(1));
    // A request served after it: the loop has seen the first client leave.
    httplib::Client c("127.0.0.1", s->port);
    auto fast = c.Get("/fast");
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->body, "fast");
    s->held.at(0)(answer("nobody reads this"));
    // The server goes on.
    fast = c.Get("/fast");
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->body, "fast");

    // A request still unanswered when the server stops and ends.
    ASSERT_EQ(send_and_leave(s->port, "POST /slow/stop HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"), 0);
    ASSERT_TRUE(s->held.wait_count(2));
    CHttpServer::Reply late = s->held.at(1);
    EXPECT_EQ(s->http.stop(), 0);
    late(answer("after stop"));
    s.reset();
    late(answer("after the end"));
}

TEST(KirnetHttpAsyncRoute, RequestsSentAheadOnTheConnectionWaitForTheLateAnswer)
{
    Server s;
    int fd = qorv::test::tcp_connect_from("127.0.0.1", s.port);
    ASSERT_GE(fd, 0);
    // Two requests in one write: the second is read only once the first is
    // answered, and the answers come in their order.
    ASSERT_TRUE(send_all(fd, std::string(kSlow) + kSlow + kSync));
    ASSERT_TRUE(s.held.wait_count(1));
    httplib::Client other("127.0.0.1", s.port);
    auto sync = other.Get("/sync");
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->body, "sync");
    EXPECT_EQ(s.held.count(), 1u);
    EXPECT_TRUE(nothing_yet(fd));

    s.held.at(0)(answer("first"));
    ASSERT_TRUE(s.held.wait_count(2));
    std::string got;
    ASSERT_TRUE(read_until(fd, got, "first"));
    EXPECT_EQ(got.find("second"), std::string::npos);
    s.held.at(1)(answer("second"));
    ASSERT_TRUE(read_until(fd, got, "sync"));
    size_t first = got.find("first"), second = got.find("second"), last = got.find("sync");
    EXPECT_LT(first, second);
    EXPECT_LT(second, last);
    close(fd);
}

TEST(KirnetHttpAsyncRoute, AConnectionAwaitingItsAnswerIsNotLetGoAtTheBounds)
{
    Server s(30, 2, 60);
    int pending = pending_request(s, 1);
    ASSERT_GE(pending, 0);
    // An idle connection, accepted after it: the bound takes this one.
    int idle = qorv::test::tcp_connect_from("127.0.0.1", s.port);
    ASSERT_GE(idle, 0);
    std::string got;
    ASSERT_TRUE(send_all(idle, kSync));
    ASSERT_TRUE(read_until(idle, got, "sync"));
    int newer = qorv::test::tcp_connect_from("127.0.0.1", s.port);
    ASSERT_GE(newer, 0);
    got.clear();
    EXPECT_TRUE(qorv::test::read_until_closed(idle, got, 60000));
    EXPECT_TRUE(got.empty());
    close(idle);

    // With both busy, a further connection is refused and both answer.
    close(newer);
    newer = pending_request(s, 2);
    ASSERT_GE(newer, 0);
    int refused = qorv::test::tcp_connect_from("127.0.0.1", s.port);
    ASSERT_GE(refused, 0);
    got.clear();
    EXPECT_TRUE(qorv::test::read_until_closed(refused, got, 60000));
    close(refused);
    s.held.at(0)(answer("first"));
    s.held.at(1)(answer("second"));
    got.clear();
    EXPECT_TRUE(read_until(pending, got, "first"));
    got.clear();
    EXPECT_TRUE(read_until(newer, got, "second"));
    close(pending);
    close(newer);
}

TEST(KirnetHttpAsyncRoute, ALateAnswerOutlastsTheRequestTimeOut)
{
    // A one-second request time-out and head deadline.
    Server s(1, 100, 1);
    int pending = pending_request(s, 1);
    ASSERT_GE(pending, 0);
    // A silent connection accepted later is closed at its time-out: the
    // pending one has been waiting longer than that.
    int silent = qorv::test::tcp_connect_from("127.0.0.1", s.port);
    ASSERT_GE(silent, 0);
    std::string got;
    ASSERT_TRUE(qorv::test::read_until_closed(silent, got, 60000));
    close(silent);
    EXPECT_TRUE(nothing_yet(pending));
    s.held.at(0)(answer("late"));
    got.clear();
    EXPECT_TRUE(read_until(pending, got, "late"));
    close(pending);
}
