// The asynchronous client against the framework's own HTTP server (the one
// the registry serves with): answers matched to their requests over kept
// and pipelined connections through the server's limit of requests per
// connection, a stalled server timing out each request without holding
// the caller, bounds, and hostile or truncated answers from a raw socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "http_client/async_client.h"

using namespace svc;
using svc::http_client::AsyncClient;
using svc::http_client::AsyncOptions;
using svc::http_client::AsyncResult;
using namespace std::chrono_literals;

namespace {

// Answers gathered from the client's thread.
struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<size_t, AsyncResult>> got;
    AsyncClient::Done take(size_t i)
    {
        return [this, i](AsyncResult &&r) {
            std::lock_guard lk(mu);
            got.emplace_back(i, std::move(r));
            cv.notify_all();
        };
    }
    bool wait(size_t n, std::chrono::seconds limit = 60s)
    {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return got.size() >= n; });
    }
};

class AsyncHTTPClient : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new api::HTTPServer();
        server->Handle("POST", "/echo/{n}",
                       [](const httplib::Request &req, httplib::Response &res, const api::PathVars &v) {
                           res.set_content("{\"n\":" + v.at("n") + ",\"body\":" + req.body + "}", "application/json");
                       });
        server->Handle("POST", "/hold", [](const httplib::Request &, httplib::Response &res, const api::PathVars &) {
            std::unique_lock lk(holdMu);
            holdCv.wait_for(lk, 30s, [] { return !holding; });
            res.set_content("{}", "application/json");
        });
        ASSERT_TRUE(server->Start("127.0.0.1", 0).ok());
        base = "http://127.0.0.1:" + std::to_string(server->Port());
    }
    static void TearDownTestSuite()
    {
        release();
        server->Stop();
        delete server;
    }
    static void release()
    {
        std::lock_guard lk(holdMu);
        holding = false;
        holdCv.notify_all();
    }
    static api::HTTPServer *server;
    static std::string base;
    static std::mutex holdMu;
    static std::condition_variable holdCv;
    static bool holding;
};
api::HTTPServer *AsyncHTTPClient::server = nullptr;
std::string AsyncHTTPClient::base;
std::mutex AsyncHTTPClient::holdMu;
std::condition_variable AsyncHTTPClient::holdCv;
bool AsyncHTTPClient::holding = false;

// Many callers at once, one request after the other per connection and
// pipelined: every answer is its own request's, on a few connections kept
// (the server closes one after its 1,000th request; what was pipelined
// behind that is sent again on the next).
TEST_F(AsyncHTTPClient, EveryAnswerIsItsOwnRequestsOverKeptAndPipelinedConnections)
{
    for (size_t pipeline : {size_t(1), size_t(8)}) {
        SCOPED_TRACE(pipeline);
        AsyncOptions o;
        o.connections = 4;
        o.pipeline = pipeline;
        AsyncClient c(o);
        Answers a;
        constexpr size_t kThreads = 4, kEach = 900, kAll = kThreads * kEach;
        std::vector<std::thread> callers;
        for (size_t t = 0; t < kThreads; ++t)
            callers.emplace_back([&, t] {
                for (size_t k = 0; k < kEach; ++k) {
                    const size_t i = t * kEach + k;
                    c.Send("POST", base + "/echo/" + std::to_string(i), {{"X-Test", "1"}},
                           "{\"i\":" + std::to_string(i) + "}", a.take(i));
                }
            });
        for (auto &t : callers) t.join();
        ASSERT_TRUE(a.wait(kAll));
        std::lock_guard lk(a.mu);
        ASSERT_EQ(kAll, a.got.size());
        for (auto &[i, r] : a.got) {
            ASSERT_TRUE(r.err.ok()) << i << ": " << r.err.text();
            ASSERT_EQ(200, r.status);
            const std::string n = std::to_string(i);
            ASSERT_EQ("{\"n\":" + n + ",\"body\":{\"i\":" + n + "}}", r.body);
        }
        // 3,600 requests at 1,000 a connection: four connections and the
        // few opened again past that limit, not one per request.
        EXPECT_LE(c.ConnectionsOpened(), o.connections + kAll / api::HTTPServer::kKeepAliveMax + 4);
        EXPECT_EQ(0u, c.Pending());
    }
}

// A server that takes requests and answers none: Send returns at once for
// each, every request fails by its own time-out with no answer (status 0),
// and once the server answers again so does the client.
TEST_F(AsyncHTTPClient, AStalledServerTimesOutEachRequestWithoutHoldingTheCaller)
{
    {
        std::lock_guard lk(holdMu);
        holding = true;
    }
    AsyncOptions o;
    o.connections = 2;
    o.pipeline = 4;
    o.responseTimeoutMs = 400;
    AsyncClient c(o);
    Answers a;
    const auto before = std::chrono::steady_clock::now();
    for (size_t i = 0; i < 6; ++i) c.Send("POST", base + "/hold", {}, "{}", a.take(i));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);
    ASSERT_TRUE(a.wait(6, 20s));
    {
        std::lock_guard lk(a.mu);
        for (auto &[i, r] : a.got) {
            EXPECT_EQ(0, r.status) << i;
            EXPECT_NE(std::string::npos, r.err.text().find("timed out")) << r.err.text();
        }
    }
    release();
    Answers b;
    c.Send("POST", base + "/echo/1", {}, "2", b.take(0));
    ASSERT_TRUE(b.wait(1));
    std::lock_guard lk(b.mu);
    EXPECT_EQ(200, b.got[0].second.status) << b.got[0].second.err.text();
    EXPECT_EQ("{\"n\":1,\"body\":2}", b.got[0].second.body);
}

// Nothing listening: no answer, at once; past the bound of requests
// queued, refused at once; a URL it cannot read, refused.
TEST_F(AsyncHTTPClient, RefusalsComeAtOnceWithNoAnswer)
{
    // A port just given up: nothing listens there.
    int closed = 0;
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        closed = ntohs(a.sin_port);
        close(fd);
    }
    AsyncOptions o;
    o.maxQueued = 2;
    o.responseTimeoutMs = 20000;
    AsyncClient c(o);
    Answers a;
    c.Send("POST", "http://127.0.0.1:" + std::to_string(closed) + "/x", {}, "{}", a.take(0));
    ASSERT_TRUE(a.wait(1, 10s));
    {
        std::lock_guard lk(a.mu);
        EXPECT_EQ(0, a.got[0].second.status);
        EXPECT_NE(std::string::npos, a.got[0].second.err.text().find("connect")) << a.got[0].second.err.text();
    }
    {
        std::lock_guard lk(holdMu);
        holding = true;
    }
    Answers held;
    c.Send("POST", base + "/hold", {}, "{}", held.take(0));
    c.Send("POST", base + "/hold", {}, "{}", held.take(1));
    Answers over;
    c.Send("POST", base + "/hold", {}, "{}", over.take(0));
    c.Send("POST", "ftp://127.0.0.1/x", {}, "{}", over.take(1));
    ASSERT_TRUE(over.wait(2, 1s));
    {
        std::lock_guard lk(over.mu);
        EXPECT_EQ("too many requests queued", over.got[0].second.err.text());
        EXPECT_TRUE(over.got[1].second.err.failed());
    }
    release();
    ASSERT_TRUE(held.wait(2));
    std::lock_guard lk(held.mu);
    for (auto &[i, r] : held.got) EXPECT_EQ(200, r.status) << r.err.text();
}

// One connection of a raw server: reads a request head, writes `answer`,
// then closes (or keeps the connection open while `keep`).
struct RawServer {
    int fd = -1;
    int port = 0;
    std::thread t;
    explicit RawServer(std::string answer, bool keep = false)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, 4);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        t = std::thread([this, answer, keep] {
            const int c = accept(fd, nullptr, nullptr);
            if (c < 0) return;
            std::string in;
            char buf[4096];
            while (in.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, size_t(n));
            }
            (void)!write(c, answer.data(), answer.size());
            if (keep) {
                while (read(c, buf, sizeof buf) > 0) {
                }
            }
            close(c);
        });
    }
    ~RawServer()
    {
        shutdown(fd, SHUT_RDWR);
        close(fd);
        t.join();
    }
};

TEST(AsyncHTTPClientAnswers, HostileAndTruncatedAnswersFailWithoutAnAnswer)
{
    struct Case {
        const char *name;
        std::string answer;
        bool keep;
        int status;
        std::string body;  // or the error's words
    } cases[] = {
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", true, 200,
         "abcde"},
        {"until close", "HTTP/1.1 200 OK\r\n\r\nall of it", false, 200, "all of it"},
        {"interim first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", true,
         404, "no"},
        {"garbage", "garbage\r\n\r\n", true, 0, "malformed status line"},
        {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, 0, "closed"},
        {"truncated head", "HTTP/1.1 200 OK\r\nContent-Le", false, 0, "closed"},
        {"too long", "HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n", true, 0, "reply body over"},
        {"lengths differ", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab", true, 0, "differ"},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", true, 0, "Content-Length"},
        {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true, 0, "chunked"},
        {"other coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", true, 0, "coding"},
        {"head without end", "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a'), true, 0, "too large"},
    };
    AsyncOptions o;
    o.maxReplyBody = 1000;
    o.idleMs = 100;  // the raw server's kept connection ends soon after its answer
    o.responseTimeoutMs = 10000;
    AsyncClient c(o);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        RawServer s(k.answer, k.keep);
        Answers a;
        c.Send("POST", "http://127.0.0.1:" + std::to_string(s.port) + "/x", {}, "{}", a.take(0));
        ASSERT_TRUE(a.wait(1, 20s));
        std::lock_guard lk(a.mu);
        const AsyncResult &r = a.got[0].second;
        EXPECT_EQ(k.status, r.status) << r.err.text();
        if (k.status)
            EXPECT_EQ(k.body, r.body);
        else
            EXPECT_NE(std::string::npos, r.err.text().find(k.body)) << r.err.text();
    }
}

}  // namespace
