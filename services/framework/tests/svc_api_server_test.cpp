// The API server's own HTTP/1.1 handling, spoken to over raw loopback
// sockets: keep-alive and pipelined requests, the refusals of malformed
// requests, chunked and continued bodies, HEAD, streamed answers, the last
// request of a connection and a stop while callers hold idle connections;
// requests whose body length could be read two ways; slow and idle peers
// beside an honest caller, and the cap on connections.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "api/http_wire.h"
#include "tests/support/test_env.h"
#include "utils/tls_loader.h"

using namespace svc::api;

namespace {

constexpr size_t kMaxBody = 1000;

HTTPServer *g_server = nullptr;
qorv::test::TempDir *g_spool = nullptr;

std::string g_file;
std::string filePattern()
{
    std::string p;
    p.reserve(300001);
    for (size_t i = 0; i < 300001; ++i) p += static_cast<char>('A' + (i * 7 + i / 1000) % 26);
    return p;
}

// Deferred answers finished later on a thread of their own, as a handler's
// back-end would finish them.
class Later {
public:
    Later() : m_thread([this] { run(); }) {}
    ~Later()
    {
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    void post(std::function<void()> f)
    {
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_work.push_back(std::move(f));
        }
        m_cv.notify_all();
    }

private:
    void run()
    {
        for (;;) {
            std::function<void()> f;
            {
                std::unique_lock<std::mutex> g(m_mu);
                m_cv.wait(g, [this] { return m_stop || !m_work.empty(); });
                if (m_work.empty()) return;
                f = std::move(m_work.front());
                m_work.pop_front();
            }
            f();
        }
    }
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_work;
    bool m_stop = false;
    std::thread m_thread;
};
Later *g_later = nullptr;

// /v1/block holds the pool thread answering it until the test lets go.
std::mutex g_blockMu;
std::condition_variable g_blockCv;
size_t g_blocked = 0;
bool g_unblock = false;

// The answer of /v1/upload-held waits, once its body is in hand, until the
// test has looked at what the server still holds.
std::mutex g_heldMu;
std::condition_variable g_heldCv;
bool g_heldAnswering = false, g_heldRelease = false;

class ServerEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        ServerOptions o;
        o.maxBodyBytes = kMaxBody;
        o.threads = 4;
        o.readTimeoutSeconds = 10;
        g_server = new HTTPServer(o);
        g_server->Handle("POST", "/v1/echo/{name}", [](const httplib::Request &r, httplib::Response &w, const PathVars &v) {
            std::string text = "name=" + v.at("name") + " path=" + r.path + " body=" + r.body;
            for (const auto &p : r.params) text += " " + p.first + "=" + p.second;
            text += " from=" + r.remote_addr;
            w.set_content(text, "text/plain");
        });
        g_server->Handle("GET", "/v1/hello", [](const httplib::Request &, httplib::Response &w, const PathVars &) {
            w.set_header("X-Zeta", "z");
            w.set_header("Accept", "a");
            w.set_content("hello", "text/plain");
        });
        g_server->Handle("GET", "/v1/stream/{kind}", [](const httplib::Request &, httplib::Response &w, const PathVars &v) {
            auto piece = [](size_t off) { return std::string(1, static_cast<char>('a' + off / 4 % 26)) + "xyz"; };
            if (v.at("kind") == "length") {
                w.set_content_provider(4 * 50, "text/plain", [piece](size_t off, size_t, httplib::DataSink &sink) {
                    std::string p = piece(off);
                    return sink.write(p.data(), p.size());
                });
            } else {
                w.set_chunked_content_provider("text/plain", [piece](size_t off, httplib::DataSink &sink) {
                    if (off >= 4 * 50) {
                        sink.done();
                        return true;
                    }
                    std::string p = piece(off);
                    return sink.write(p.data(), p.size());
                });
            }
        });
        // A stored file answered by the kernel: 300,001 bytes of a pattern.
        g_server->Handle("GET", "/v1/file", [](const httplib::Request &, httplib::Response &w, const PathVars &) {
            int fd = open(g_file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            SetFileBody(w, fd, 300001, "application/octet-stream");
        });
        g_server->Handle("GET", "/v1/file0", [](const httplib::Request &, httplib::Response &w, const PathVars &) {
            int fd = open(g_file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) SetFileBody(w, fd, 0, "application/octet-stream");
        });
        // Bodies of this route go to files: up to 64 KiB, beyond the
        // server's own limit.  It answers the body's length and its bytes.
        g_spool = new qorv::test::TempDir("api-spool");
        g_file = g_spool->path() + "/../api-file-" + qorv::test::random_text(8);
        ASSERT_TRUE(qorv::test::write_file(g_file, filePattern()));
        g_server->HandleSpooled("POST", "/v1/upload/{name}", 65536, g_spool->path(),
                                [](const httplib::Request &r, httplib::Response &w, const PathVars &v,
                                   const SpooledBody &b) {
                                    std::string bytes(b.size, '\0');
                                    ssize_t n = b.size ? pread(b.fd, bytes.data(), b.size, 0) : 0;
                                    w.set_content("name=" + v.at("name") + " size=" + std::to_string(b.size) +
                                                      " read=" + std::to_string(n) + " memory=" +
                                                      std::to_string(r.body.size()) + " body=" + bytes,
                                                  "text/plain");
                                });
        // A spooled route whose answer is streamed and held at its start.
        g_server->HandleSpooled("POST", "/v1/upload-held", 65536, g_spool->path(),
                                [](const httplib::Request &, httplib::Response &w, const PathVars &,
                                   const SpooledBody &) {
                                    w.set_chunked_content_provider("text/plain", [](size_t off, httplib::DataSink &sink) {
                                        if (off > 0) {
                                            sink.done();
                                            return true;
                                        }
                                        std::unique_lock<std::mutex> g(g_heldMu);
                                        g_heldAnswering = true;
                                        g_heldCv.notify_all();
                                        g_heldCv.wait_for(g, std::chrono::seconds(30), [] { return g_heldRelease; });
                                        return sink.write("held", 4);
                                    });
                                });
        // The same, admitting only heads that carry "X-Key: k".
        g_server->HandleSpooled(
            "POST", "/v1/keyed-upload", 65536, g_spool->path(),
            [](const httplib::Request &, httplib::Response &w, const PathVars &, const SpooledBody &b) {
                w.set_content("size=" + std::to_string(b.size), "text/plain");
            },
            [](const httplib::Request &r) { return r.get_header_value("X-Key") == "k" ? 0 : 401; });
        g_later = new Later;
        g_server->HandleDeferred("POST", "/v1/later/{name}", [](const httplib::Request &r, const PathVars &v, Reply reply) {
            std::string text = "later name=" + v.at("name") + " body=" + r.body;
            g_later->post([reply, text]() mutable {
                reply.res().set_content(text, "text/plain");
                reply.Send();
            });
        });
        g_server->HandleDeferred("GET", "/v1/later-file", [](const httplib::Request &, const PathVars &, Reply reply) {
            g_later->post([reply]() mutable {
                int fd = open(g_file.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) SetFileBody(reply.res(), fd, 300001, "application/octet-stream");
                reply.Send();
            });
        });
        g_server->HandleDeferred("GET", "/v1/later-now", [](const httplib::Request &, const PathVars &, Reply reply) {
            reply.res().set_content("now", "text/plain");
            reply.Send();
        });
        g_server->HandleDeferred("GET", "/v1/later-dropped", [](const httplib::Request &, const PathVars &, Reply) {});
        g_server->HandleDeferred("GET", "/v1/later-throws", [](const httplib::Request &, const PathVars &, Reply) {
            throw std::runtime_error("handler failed");
        });
        g_server->Handle("GET", "/v1/block", [](const httplib::Request &, httplib::Response &w, const PathVars &) {
            std::unique_lock<std::mutex> g(g_blockMu);
            ++g_blocked;
            g_blockCv.notify_all();
            g_blockCv.wait(g, [] { return g_unblock; });
            w.set_content("unblocked", "text/plain");
        });
        ASSERT_TRUE(g_server->Start("127.0.0.1", 0).ok());
    }
    void TearDown() override
    {
        g_server->Stop();
        delete g_later;
        unlink(g_file.c_str());
        delete g_server;
        delete g_spool;
    }
};

const auto *g_env = ::testing::AddGlobalTestEnvironment(new ServerEnv);

struct Answer {
    int status = 0;
    std::string head, body;
    bool closed = false;  // the server closed the connection after it
    std::string header(const std::string &name) const
    {
        httplib::Request r;
        svc::api::wire::ParseRequestHead("GET / HTTP/1.1\r\n" + head.substr(head.find('\n') + 1) + "\r\n", r);
        return r.get_header_value(name);
    }
};

class Client {
public:
    explicit Client(int port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    ~Client() { close(m_fd); }
    int fd() const { return m_fd; }
    void send(const std::string &s) { ASSERT_EQ(::send(m_fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
    // More bytes within 10 s; false when the peer closed (or nothing came).
    bool more()
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        char buf[4096];
        ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        m_in.append(buf, static_cast<size_t>(n));
        return true;
    }
    // One answer; a HEAD's has no body whatever its length says.
    Answer read(bool head = false)
    {
        Answer a;
        size_t end;
        while ((end = m_in.find("\r\n\r\n")) == std::string::npos)
            if (!more()) return a;
        a.head = m_in.substr(0, end + 2);
        m_in.erase(0, end + 4);
        a.status = atoi(a.head.c_str() + 9);
        if (a.status == 100) return a;
        if (head) return a;
        const std::string len = a.header("Content-Length");
        if (!len.empty()) {
            size_t n = std::stoul(len);
            while (m_in.size() < n)
                if (!more()) return a;
            a.body = m_in.substr(0, n);
            m_in.erase(0, n);
        } else if (a.header("Transfer-Encoding") == "chunked") {
            for (;;) {
                size_t nl;
                while ((nl = m_in.find("\r\n")) == std::string::npos)
                    if (!more()) return a;
                size_t n = std::stoul(m_in.substr(0, nl), nullptr, 16);
                while (m_in.size() < nl + 2 + n + 2)
                    if (!more()) return a;
                a.body += m_in.substr(nl + 2, n);
                m_in.erase(0, nl + 2 + n + 2);
                if (n == 0) break;
            }
        }
        return a;
    }
    // True when the server closed its side (no further bytes).
    bool closedByServer()
    {
        while (more()) {
        }
        return m_in.empty();
    }

private:
    int m_fd = -1;
    std::string m_in;
};

TEST(APIServerWire, PipelinedRequestsOnOneConnection)
{
    Client c(g_server->Port());
    // Two requests in one write, the second's body split from its head.
    c.send("POST /v1/echo/one?a=1&b=x+y%21 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcPOST /v1/echo/two%20s HTTP/1.1\r\n"
           "Host: x\r\nContent-Length: 5\r\n\r\nhe");
    Answer a = c.read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "name=one path=/v1/echo/one body=abc a=1 b=x y! from=127.0.0.1");
    EXPECT_EQ(a.header("Keep-Alive"), "timeout=5, max=1000");
    EXPECT_EQ(a.header("Connection"), "");
    c.send("llo");
    a = c.read();
    EXPECT_EQ(a.body, "name=two s path=/v1/echo/two s body=hello from=127.0.0.1");
    // Headers in name order, ours among the handler's.
    c.send("GET /v1/hello HTTP/1.1\r\n\r\n");
    a = c.read();
    EXPECT_EQ(a.head,
              "HTTP/1.1 200 OK\r\nAccept: a\r\nContent-Length: 5\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
              "max=1000\r\nX-Zeta: z\r\n");
    EXPECT_EQ(a.body, "hello");
}

TEST(APIServerWire, MalformedRequestsAreRefusedAndClosed)
{
    struct Case {
        std::string request;
        int status;
    } cases[] = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET /v1/hello HTTP/2.0\r\n\r\n", 400},
        {"GET /v1/hello  HTTP/1.1\r\n\r\n", 400},
        {"BREW /v1/hello HTTP/1.1\r\n\r\n", 400},
        {"GET /v1/hello HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
        {"GET /v1/hello HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
        {"GET /v1/hello HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", 400},
        {"GET /v1/hello HTTP/1.1\r\nX: " + std::string(svc::api::wire::kMaxHeadBytes, 'x') + "\r\n\r\n", 431},
        {"GET /v1/hello HTTP/1.1\r\n" + std::string(svc::api::wire::kMaxHeadBytes + 10, 'x'), 431},
        {"POST /v1/echo/a HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
        {"POST /v1/echo/a HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBody + 1) + "\r\n\r\n", 413},
        {"POST /v1/echo/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"POST /v1/echo/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n", 413},
        {"POST /v1/echo/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", 400},
    };
    std::string headers = "GET /v1/hello HTTP/1.1\r\n";
    for (size_t i = 0; i <= svc::api::wire::kMaxHeaderLines; ++i) headers += "H" + std::to_string(i) + ": v\r\n";
    for (const auto &k : cases) {
        Client c(g_server->Port());
        c.send(k.request);
        Answer a = c.read();
        EXPECT_EQ(a.status, k.status) << k.request.substr(0, 60);
        EXPECT_EQ(a.header("Connection"), "close") << k.request.substr(0, 60);
        EXPECT_TRUE(c.closedByServer()) << k.request.substr(0, 60);
    }
    Client c(g_server->Port());
    c.send(headers + "\r\n");
    EXPECT_EQ(c.read().status, 431);
}

TEST(APIServerWire, ChunkedContinuedAndHeadRequests)
{
    Client c(g_server->Port());
    c.send("POST /v1/echo/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n");
    c.send("A\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\n");
    Answer a = c.read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "name=c path=/v1/echo/c body=abc0123456789 from=127.0.0.1");

    // A caller that waits for the go-ahead before its body.
    c.send("POST /v1/echo/e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    a = c.read();
    EXPECT_EQ(a.status, 100);
    c.send("body");
    EXPECT_EQ(c.read().body, "name=e path=/v1/echo/e body=body from=127.0.0.1");

    // HEAD: the GET's head with its length, no body; the next answer follows
    // at once on the same connection.
    c.send("HEAD /v1/hello HTTP/1.1\r\n\r\nGET /v1/hello HTTP/1.1\r\n\r\n");
    a = c.read(true);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Length"), "5");
    a = c.read();
    EXPECT_EQ(a.body, "hello");

    // Unknown paths and methods of known paths.
    c.send("GET /v1/none HTTP/1.1\r\n\r\nDELETE /v1/hello HTTP/1.1\r\n\r\n");
    a = c.read();
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
    a = c.read();
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.body, "");

    // A caller's close: answered, then closed.
    c.send("GET /v1/hello HTTP/1.1\r\nConnection: close\r\n\r\n");
    a = c.read();
    EXPECT_EQ(a.body, "hello");
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_TRUE(c.closedByServer());
}

// A spooled route's body reaches its handler in a file, never in memory,
// framed by length or chunked, up to the route's own limit (past the
// server's); nothing of it stays in the spool folder.
TEST(APIServerWire, SpooledBodiesArriveInAFile)
{
    Client c(g_server->Port());
    const std::string big(5000, 'q');  // over the server's 1000, under the route's 64 KiB
    c.send("POST /v1/upload/a HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
    Answer a = c.read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "name=a size=5000 read=5000 memory=0 body=" + big);
    c.send("POST /v1/upload/b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
    c.send("5\r\ndefgh\r\n0\r\n\r\nPOST /v1/upload/c HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    a = c.read();
    EXPECT_EQ(a.body, "name=b size=8 read=8 memory=0 body=abcdefgh");
    a = c.read();
    EXPECT_EQ(a.body, "name=c size=0 read=0 memory=0 body=");
    // The other routes keep the server's limit.
    c.send("POST /v1/echo/x HTTP/1.1\r\nContent-Length: 5000\r\n\r\n");
    EXPECT_EQ(c.read().status, 413);
    // Past the route's limit, by length or by chunks.
    for (const std::string &req : {std::string("POST /v1/upload/d HTTP/1.1\r\nContent-Length: 65537\r\n\r\n"),
                                   "POST /v1/upload/d HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" +
                                       std::string(65536, 'z') + "\r\n1\r\nz\r\n0\r\n\r\n"}) {
        Client d(g_server->Port());
        d.send(req);
        EXPECT_EQ(d.read().status, 413);
    }
    EXPECT_TRUE(std::filesystem::is_empty(g_spool->path()));
}

// The spool files of this process still open.
size_t openSpoolFiles()
{
    size_t n = 0;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code lec;
        const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
        if (!lec && target.rfind(g_spool->path() + "/", 0) == 0) ++n;
    }
    return n;
}

// A spooled body's file is closed, its room on disk given back, before the
// answer goes out: a caller told its upload is done may use that room for
// the next one at once.
TEST(APIServerWire, SpooledBodyIsLetGoBeforeTheAnswer)
{
    {
        std::lock_guard<std::mutex> g(g_heldMu);
        g_heldAnswering = g_heldRelease = false;
    }
    Client c(g_server->Port());
    c.send("POST /v1/upload-held HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'h'));
    {
        std::unique_lock<std::mutex> g(g_heldMu);
        ASSERT_TRUE(g_heldCv.wait_for(g, std::chrono::seconds(30), [] { return g_heldAnswering; }));
    }
    EXPECT_EQ(openSpoolFiles(), 0u);
    {
        std::lock_guard<std::mutex> g(g_heldMu);
        g_heldRelease = true;
    }
    g_heldCv.notify_all();
    Answer a = c.read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "held");
}

// A spooled body refused half-way (past the route's limit) is let go with
// the refusal, while the server still reads away what the caller sends.
TEST(APIServerWire, SpooledBodyRefusedHalfWayIsLetGoWithTheRefusal)
{
    Client c(g_server->Port());
    c.send("POST /v1/upload/r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" + std::string(65536, 'r') +
           "\r\n1\r\nr\r\n");
    EXPECT_EQ(c.read().status, 413);
    EXPECT_EQ(openSpoolFiles(), 0u);
    c.send("0\r\n\r\n");
}

// A spooled route's admission judges the head: a refused caller is answered
// at once, before it sends its body, and nothing of it is stored.
TEST(APIServerWire, SpooledRouteRefusesAHeadBeforeItsBody)
{
    Client refused(g_server->Port());
    refused.send("POST /v1/keyed-upload HTTP/1.1\r\nContent-Length: 60000\r\n\r\n");
    EXPECT_EQ(refused.read().status, 401);
    EXPECT_TRUE(std::filesystem::is_empty(g_spool->path()));
    Client admitted(g_server->Port());
    admitted.send("POST /v1/keyed-upload HTTP/1.1\r\nX-Key: k\r\nContent-Length: 3\r\n\r\nabc");
    Answer a = admitted.read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "size=3");
}

TEST(APIServerWire, StreamedAnswers)
{
    std::string expect;
    for (size_t off = 0; off < 200; off += 4) expect += std::string(1, static_cast<char>('a' + off / 4 % 26)) + "xyz";
    Client c(g_server->Port());
    c.send("GET /v1/stream/length HTTP/1.1\r\n\r\nGET /v1/stream/chunked HTTP/1.1\r\n\r\n");
    Answer a = c.read();
    EXPECT_EQ(a.header("Content-Length"), "200");
    EXPECT_EQ(a.body, expect);
    a = c.read();
    EXPECT_EQ(a.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(a.body, expect);
    c.send("GET /v1/hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.read().body, "hello");
}

// A file body goes out whole with its length, and the connection serves
// the next request after it.
TEST(APIServerWire, FileBodiesAreSentWholeAndKeepTheConnection)
{
    Client c(g_server->Port());
    c.send("GET /v1/file HTTP/1.1\r\n\r\nGET /v1/file HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 2; ++i) {
        Answer a = c.read();
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header("Content-Length"), "300001");
        EXPECT_EQ(a.header("Content-Type"), "application/octet-stream");
        EXPECT_TRUE(a.body == filePattern()) << "body of " << a.body.size() << " bytes differs";
    }
    // An empty file is an empty body with its length, on the same connection.
    c.send("GET /v1/file0 HTTP/1.1\r\n\r\nGET /v1/hello HTTP/1.1\r\n\r\n");
    Answer empty = c.read();
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("Content-Length"), "0");
    EXPECT_EQ(empty.body, "");
    EXPECT_EQ(c.read().body, "hello");
}

// Over TLS the file is read and written by the server: the same bytes, for
// a deferred route's answer too (written by a pool thread).
TEST(APIServerWire, FileBodiesOverTLSAreTheSameBytes)
{
    qorv::test::TempDir dir("svcapifile");
    ASSERT_EQ(qorv::test::run_command("cd " + dir.path() +
                                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -subj /CN=127.0.0.1"
                                      " -addext subjectAltName=IP:127.0.0.1 -days 2 -out c.pem >/dev/null 2>&1"),
              0);
    svc::utils::TLSCertificate cert;
    ASSERT_TRUE(svc::utils::TLSCertificateLoader().LoadFromPemFile(dir.file("c.pem"), dir.file("k.pem"), "", cert).ok());
    HTTPServer s;
    s.Handle("GET", "/f", [](const httplib::Request &, httplib::Response &w, const PathVars &) {
        int fd = open(g_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) SetFileBody(w, fd, 300001, "application/octet-stream");
    });
    s.HandleDeferred("GET", "/later", [](const httplib::Request &, const PathVars &, Reply reply) {
        g_later->post([reply]() mutable {
            int fd = open(g_file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) SetFileBody(reply.res(), fd, 300001, "application/octet-stream");
            reply.Send();
        });
    });
    ASSERT_TRUE(s.UseTLS(cert).ok());
    ASSERT_TRUE(s.Start("127.0.0.1", 0).ok());
    httplib::SSLClient cli("127.0.0.1", s.Port());
    cli.set_ca_cert_path(dir.file("c.pem"));
    cli.enable_server_certificate_verification(true);
    cli.set_read_timeout(10, 0);
    for (const char *path : {"/f", "/later", "/f", "/later"}) {
        auto r = cli.Get(path);
        ASSERT_TRUE(r) << path << ": " << httplib::to_string(r.error());
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(r->body == filePattern()) << path << ": body of " << r->body.size() << " bytes differs";
    }
    s.Stop();
}

TEST(APIServerWire, TheLastRequestOfAConnectionClosesIt)
{
    Client c(g_server->Port());
    for (size_t i = 1; i <= HTTPServer::kKeepAliveMax; ++i) {
        c.send("GET /v1/hello HTTP/1.1\r\n\r\n");
        Answer a = c.read();
        ASSERT_EQ(a.body, "hello") << i;
        if (i < HTTPServer::kKeepAliveMax) ASSERT_EQ(a.header("Connection"), "") << i;
        else EXPECT_EQ(a.header("Connection"), "close");
    }
    EXPECT_TRUE(c.closedByServer());
}

// A stop ends connections idle between requests at once (their callers see
// the close) instead of waiting out the keep-alive time.
TEST(APIServerWire, StopClosesIdleConnections)
{
    HTTPServer s;
    s.Handle("GET", "/x", [](const httplib::Request &, httplib::Response &w, const PathVars &) { w.set_content("x", "a/b"); });
    ASSERT_TRUE(s.Start("127.0.0.1", 0).ok());
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<Client>(s.Port()));
        idle.back()->send("GET /x HTTP/1.1\r\n\r\n");
        ASSERT_EQ(idle.back()->read().body, "x");
    }
    Client never(s.Port());  // connected, nothing sent
    const auto t0 = std::chrono::steady_clock::now();
    s.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(HTTPServer::kKeepAliveSeconds));
    for (auto &c : idle) EXPECT_TRUE(c->closedByServer());
    EXPECT_TRUE(never.closedByServer());
}

// Requests whose body could be framed two ways are refused and their
// connections closed: what follows them is never answered as a request of
// its own.  Repeats of one length are one length.
// The server finds a request's and an answer's headers by walking them
// with its own letter-case blind comparison: it must find what the
// headers' own map finds, in the same order, for any letter case and with
// repeated names among other headers.
TEST(APIServerWire, HeaderNamesAreFoundWhateverTheirLetterCase)
{
    using svc::api::wire::FirstValue;
    using svc::api::wire::ForEachValue;
    const char *names[] = {"content-length", "Content-Length", "CONTENT-LENGTH", "cOnTeNt-LeNgTh", "Connection",
                           "connection", "Transfer-Encoding", "Expect", "X-None", "Content-Lengt", "Content-Length2",
                           ""};
    const std::string heads[] = {
        "Host: x\r\nContent-Length: 3\r\n",
        "content-length: 3\r\nContent-Type: a\r\nCONTENT-LENGTH: 003\r\nConnection: keep-alive\r\n",
        "Connection: Keep-Alive\r\nconnection: close\r\nCONNECTION: x\r\nContent-Lengt: 9\r\n",
        "Transfer-Encoding: gzip\r\ntransfer-encoding: chunked\r\nExpect: 100-continue\r\n",
        "",
    };
    for (const std::string &head : heads) {
        httplib::Request req;
        ASSERT_EQ(svc::api::wire::ParseRequestHead("POST /a HTTP/1.1\r\n" + head + "\r\n", req),
                  svc::api::wire::HeadResult::kOk);
        for (const char *name : names) {
            SCOPED_TRACE(head + " | " + name);
            std::vector<std::string> byMap, byWalk;
            auto range = req.headers.equal_range(name);
            for (auto it = range.first; it != range.second; ++it) byMap.push_back(it->second);
            ForEachValue(req.headers, name, [&](std::string_view v) { byWalk.emplace_back(v); });
            EXPECT_EQ(byWalk, byMap);
            EXPECT_EQ(std::string(FirstValue(req.headers, name)), req.get_header_value(name));
        }
        // The framing read from them is what the map's values give.
        std::vector<std::string_view> te, cl;
        for (auto [it, end] = req.headers.equal_range("Transfer-Encoding"); it != end; ++it) te.push_back(it->second);
        for (auto [it, end] = req.headers.equal_range("Content-Length"); it != end; ++it) cl.push_back(it->second);
        const httpwire::Framing want = httpwire::BodyFraming(te, cl, req.version, 1 << 20);
        const httpwire::Framing got = svc::api::wire::FramingOf(req, 1 << 20);
        EXPECT_EQ(got.status, want.status) << head;
        EXPECT_STREQ(got.why, want.why) << head;
        EXPECT_EQ(got.chunked, want.chunked) << head;
        EXPECT_EQ(got.length, want.length) << head;
    }
}

// An answer's head, byte for byte: the status line, the handler's headers
// in their order with ours merged in, a handler's own framing headers
// replaced, whatever their letter case.
TEST(APIServerWire, AnswerHeadsAreTheSameBytes)
{
    struct Case {
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        long long length;
        bool close;
        std::string want;
    } cases[] = {
        {200, {{"Content-Type", "text/plain"}}, 5, false,
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=7, max=1000\r\n\r\n"},
        {404, {}, 0, true, "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {200, {{"content-length", "99"}, {"CONNECTION", "x"}, {"Accept", "a"}, {"Zed", "z"}}, 102400, false,
         "HTTP/1.1 200 OK\r\nAccept: a\r\nContent-Length: 102400\r\nKeep-Alive: timeout=7, max=1000\r\nZed: z\r\n\r\n"},
        {200, {{"Content-Disposition", "attachment"}, {"Content-Type", "application/octet-stream"}}, -1, false,
         "HTTP/1.1 200 OK\r\nContent-Disposition: attachment\r\nContent-Type: application/octet-stream\r\n"
         "Keep-Alive: timeout=7, max=1000\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {599, {{"keep-alive", "no"}, {"transfer-encoding", "gzip"}}, -2, true, "HTTP/1.1 599 Unknown\r\nConnection: close\r\n\r\n"},
        {201, {{"X", "1"}}, 9223372036854775807LL, false,
         "HTTP/1.1 201 Created\r\nContent-Length: 9223372036854775807\r\nKeep-Alive: timeout=7, max=1000\r\nX: 1\r\n\r\n"},
    };
    for (const Case &c : cases) {
        httplib::Response res;
        res.status = c.status;
        for (const auto &[k, v] : c.headers) res.headers.emplace(k, v);
        std::string out = "kept|";
        svc::api::wire::AppendResponseHead(out, res, c.length, c.close, 7, 1000);
        EXPECT_EQ(out, "kept|" + c.want);
    }
}

TEST(APIServerWire, AmbiguousBodyLengthsAreRefusedAndClosed)
{
    const std::string next = "GET /v1/hello HTTP/1.1\r\n\r\n";
    const std::string post = "POST /v1/echo/a HTTP/1.1\r\nHost: x\r\n";
    struct Case {
        std::string request;
        int status;  // 200: read as "abc" and the next request answered
    } cases[] = {
        {post + "Transfer-Encoding: chunked\r\nContent-Length: 8\r\n\r\n0\r\n\r\n", 400},
        {post + "Content-Length: 8\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
        {post + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nabc", 400},
        {post + "Content-Length: 3, 5\r\n\r\nabc", 400},
        {post + "Content-Length: 3,\r\n\r\nabc", 400},
        {post + "Content-Length:\r\n\r\nabc", 400},
        {post + "Content-Length: +3\r\n\r\nabc", 400},
        {post + "Transfer-Encoding: chunked, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
        {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
        {post + "Transfer-Encoding: gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
        {post + "Transfer-Encoding: xchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
        {post + "Transfer-Encoding: chunked, identity\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
        {post + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501},
        {"POST /v1/echo/a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
        {post + "Content-Length: 3, 3\r\n\r\nabc", 200},
        {post + "Content-Length: 3\r\nContent-Length: 003\r\n\r\nabc", 200},
        {post + "Transfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200},
        {post + "Content-Length: 3\r\n\r\nabc", 200},
    };
    for (const auto &k : cases) {
        Client c(g_server->Port());
        c.send(k.request + next);
        Answer a = c.read();
        EXPECT_EQ(a.status, k.status) << k.request;
        if (k.status == 200) {
            EXPECT_EQ(a.body, "name=a path=/v1/echo/a body=abc from=127.0.0.1") << k.request;
            EXPECT_EQ(c.read().body, "hello") << k.request;
            continue;
        }
        EXPECT_EQ(a.header("Connection"), "close") << k.request;
        EXPECT_TRUE(c.closedByServer()) << k.request;  // and nothing answered after it
    }
}

using Clock = std::chrono::steady_clock;

// Room for a few thousand sockets in this process.
void raiseDescriptorLimit()
{
    rlimit l{};
    getrlimit(RLIMIT_NOFILE, &l);
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
}

// Peers that send a request head one byte at a time and never finish it;
// each notes when the server answered or closed.
class SlowPeers {
public:
    SlowPeers(int port, size_t count)
    {
        for (size_t i = 0; i < count; ++i) m_peers.push_back(std::make_unique<Peer>(port));
        m_thread = std::thread([this] { run(); });
    }
    ~SlowPeers()
    {
        m_stop = true;
        m_thread.join();
    }
    // Waits until every peer was closed by the server (or `limit` passed).
    bool waitAllClosed(Clock::duration limit)
    {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (closedCount() == m_peers.size()) return true;
            std::unique_lock<std::mutex> g(m_mu);
            m_changed.wait_for(g, std::chrono::milliseconds(200));
        }
        return closedCount() == m_peers.size();
    }
    size_t closedCount()
    {
        std::lock_guard<std::mutex> g(m_mu);
        size_t n = 0;
        for (auto &p : m_peers) n += p->closedAt != Clock::time_point() ? 1 : 0;
        return n;
    }
    Clock::time_point firstClose()
    {
        std::lock_guard<std::mutex> g(m_mu);
        Clock::time_point first = Clock::time_point::max();
        for (auto &p : m_peers)
            if (p->closedAt != Clock::time_point()) first = std::min(first, p->closedAt);
        return first;
    }
    struct Peer {
        explicit Peer(int port) : client(port), opened(Clock::now()) {}
        Client client;
        Clock::time_point opened, closedAt;
        size_t sent = 0;
        std::string answer;
    };
    std::vector<std::unique_ptr<Peer>> m_peers;
    std::mutex m_mu;

private:
    void run()
    {
        const std::string head = "GET /x HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(400, 'y');
        while (!m_stop) {
            for (auto &p : m_peers) {
                std::lock_guard<std::mutex> g(m_mu);
                if (p->closedAt != Clock::time_point()) continue;
                char buf[512];
                ssize_t n = recv(p->client.fd(), buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) p->answer.append(buf, static_cast<size_t>(n));
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    p->closedAt = Clock::now();
                    m_changed.notify_all();
                    continue;
                }
                if (p->sent < head.size() &&
                    ::send(p->client.fd(), head.data() + p->sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                    ++p->sent;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the attack's own pace
        }
    }
    std::atomic<bool> m_stop{false};
    std::condition_variable m_changed;
    std::thread m_thread;
};

// Peers trickling their heads and a thousand silent connections hold no
// thread that answers: an honest caller on new and on kept-alive
// connections is answered while they are all still open (with two pool
// threads, where each held connection used to hold one of them).  The head
// has one deadline, which its trickling bytes do not push back: each slow
// peer is answered 408 and closed when it runs out.
TEST(APIServerWire, SlowAndIdlePeersDoNotHoldTheHonestCaller)
{
    raiseDescriptorLimit();
    constexpr int kHeadDeadline = 3;
    ServerOptions o;
    o.threads = 2;
    o.headDeadlineSeconds = kHeadDeadline;
    HTTPServer s(o);
    s.Handle("GET", "/x", [](const httplib::Request &, httplib::Response &w, const PathVars &) { w.set_content("x", "a/b"); });
    ASSERT_TRUE(s.Start("127.0.0.1", 0).ok());

    SlowPeers slow(s.Port(), 20);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<Client>(s.Port()));

    Client kept(s.Port());
    for (int i = 0; i < 20; ++i) {
        Client fresh(s.Port());
        fresh.send("GET /x HTTP/1.1\r\n\r\n");
        ASSERT_EQ(fresh.read().body, "x") << i;
        kept.send("GET /x HTTP/1.1\r\n\r\n");
        ASSERT_EQ(kept.read().body, "x") << i;
    }
    const Clock::time_point honestDone = Clock::now();
    EXPECT_EQ(slow.closedCount(), 0u) << "the honest calls took longer than the slow peers' deadline";

    ASSERT_TRUE(slow.waitAllClosed(std::chrono::seconds(kHeadDeadline + 15)));
    EXPECT_LT(honestDone, slow.firstClose());
    std::lock_guard<std::mutex> g(slow.m_mu);
    for (auto &p : slow.m_peers) {
        const auto held = p->closedAt - p->opened;
        EXPECT_GE(held, std::chrono::milliseconds(kHeadDeadline * 1000 - 200));
        EXPECT_LT(held, std::chrono::seconds(kHeadDeadline + 15));
        EXPECT_EQ(p->answer.substr(0, 12), "HTTP/1.1 408") << p->answer;
        EXPECT_LT(p->sent, 400u);  // still trickling when the deadline came
    }
    // The silent ones are closed by the same deadline, without an answer.
    for (size_t i = 0; i < idle.size(); i += 50) {
        pollfd p{idle[i]->fd(), POLLIN, 0};
        char b;
        ASSERT_EQ(poll(&p, 1, 10000), 1) << i;
        EXPECT_EQ(recv(idle[i]->fd(), &b, 1, 0), 0) << i;
    }
    s.Stop();
}

// Connections beyond the cap, when none is idle (each held one is half-way
// through a request's head), are closed at once, unanswered; a place freed
// is taken by the next caller.
TEST(APIServerWire, ConnectionsBeyondTheCapAreRefused)
{
    ServerOptions o;
    o.threads = 2;
    o.maxConnections = 8;
    o.maxConnectionsPerAddress = 8;
    HTTPServer s(o);
    s.Handle("GET", "/x", [](const httplib::Request &, httplib::Response &w, const PathVars &) { w.set_content("x", "a/b"); });
    ASSERT_TRUE(s.Start("127.0.0.1", 0).ok());
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<Client>(s.Port()));
        held.back()->send("GET /x HTTP/1.1\r\n\r\n");
        ASSERT_EQ(held.back()->read().body, "x");
        held.back()->send("GET /x HTTP/1.1\r\n");
    }
    for (int i = 0; i < 3; ++i) {
        Client beyond(s.Port());
        beyond.send("GET /x HTTP/1.1\r\n\r\n");
        EXPECT_EQ(beyond.read().status, 0) << i;
        EXPECT_TRUE(beyond.closedByServer()) << i;
    }
    held.clear();
    // The server sees the closes as they come; a caller may still meet the
    // full table for a moment.
    bool answered = false;
    for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
        Client c(s.Port());
        c.send("GET /x HTTP/1.1\r\n\r\n");
        answered = c.read().body == "x";
    }
    EXPECT_TRUE(answered);
    s.Stop();
}

// Over TLS: peers that stop inside their handshake hold no thread (a
// handshake takes a step only with what has arrived), an honest caller's
// handshakes and requests go through beside them, and the head deadline
// closes the stalled ones.
TEST(APIServerWire, StalledTLSHandshakesDoNotHoldTheHonestCaller)
{
    qorv::test::TempDir dir("svcapitls");
    ASSERT_EQ(qorv::test::run_command("cd " + dir.path() +
                                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -subj /CN=127.0.0.1"
                                      " -addext subjectAltName=IP:127.0.0.1 -days 2 -out c.pem >/dev/null 2>&1"),
              0);
    svc::utils::TLSCertificate cert;
    ASSERT_TRUE(svc::utils::TLSCertificateLoader().LoadFromPemFile(dir.file("c.pem"), dir.file("k.pem"), "", cert).ok());
    constexpr int kHeadDeadline = 3;
    ServerOptions o;
    o.threads = 1;
    o.headDeadlineSeconds = kHeadDeadline;
    HTTPServer s(o);
    s.Handle("POST", "/x", [](const httplib::Request &r, httplib::Response &w, const PathVars &) {
        w.set_content("tls:" + r.body, "text/plain");
    });
    ASSERT_TRUE(s.UseTLS(cert).ok());
    ASSERT_TRUE(s.Start("127.0.0.1", 0).ok());

    // The start of a TLS record and no more; and a peer that sends nothing.
    std::vector<std::unique_ptr<Client>> stalled;
    const Clock::time_point opened = Clock::now();
    for (int i = 0; i < 8; ++i) {
        stalled.push_back(std::make_unique<Client>(s.Port()));
        if (i % 2 == 0) stalled.back()->send(std::string("\x16\x03\x01\x01", 4));
    }
    for (int round = 0; round < 3; ++round) {
        httplib::SSLClient cli("127.0.0.1", s.Port());
        cli.set_ca_cert_path(dir.file("c.pem"));
        cli.enable_server_certificate_verification(true);
        cli.set_read_timeout(10, 0);
        for (int i = 0; i < 5; ++i) {
            auto r = cli.Post("/x", "r" + std::to_string(round) + std::to_string(i), "text/plain");
            ASSERT_TRUE(r) << round << " " << i << ": " << httplib::to_string(r.error());
            EXPECT_EQ(r->body, "tls:r" + std::to_string(round) + std::to_string(i));
        }
    }
    EXPECT_LT(Clock::now() - opened, std::chrono::seconds(kHeadDeadline)) << "the honest calls were not prompt";
    for (auto &c : stalled) {
        pollfd p{c->fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, (kHeadDeadline + 15) * 1000), 1);
        char b[64];
        EXPECT_LE(recv(c->fd(), b, sizeof b, 0), 0);  // closed (or reset), not answered
        EXPECT_GE(Clock::now() - opened, std::chrono::milliseconds(kHeadDeadline * 1000 - 200));
    }
    s.Stop();
}

}  // namespace

// Deferred routes on one kept connection, pipelined among the pool's: each
// answer in the order asked, whether it came at once, later from another
// thread, as a file, or as the 500 of a handler that threw or dropped its
// reply; the connection stays open throughout.
TEST(APIServerWire, DeferredAnswersKeepTheirOrderAndTheConnection)
{
    Client c(g_server->Port());
    c.send("POST /v1/later/one HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
           "GET /v1/later-file HTTP/1.1\r\n\r\nGET /v1/later-now HTTP/1.1\r\n\r\n"
           "GET /v1/later-dropped HTTP/1.1\r\n\r\nGET /v1/later-throws HTTP/1.1\r\n\r\n"
           "GET /v1/hello HTTP/1.1\r\n\r\nGET /v1/later-file HTTP/1.1\r\n\r\n");
    Answer a = c.read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "later name=one body=abc");
    EXPECT_EQ(a.header("Keep-Alive"), "timeout=5, max=1000");
    a = c.read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(a.body == filePattern()) << "body of " << a.body.size() << " bytes differs";
    EXPECT_EQ(c.read().body, "now");
    a = c.read();
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(c.read().status, 500);
    EXPECT_EQ(c.read().body, "hello");
    a = c.read();
    EXPECT_TRUE(a.body == filePattern()) << "body of " << a.body.size() << " bytes differs";
    // One at a time afterwards, then the caller's close.
    for (int i = 0; i < 3; ++i) {
        c.send("POST /v1/later/again HTTP/1.1\r\nContent-Length: 1\r\n\r\n" + std::to_string(i));
        EXPECT_EQ(c.read().body, "later name=again body=" + std::to_string(i));
    }
    c.send("POST /v1/later/last HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    a = c.read();
    EXPECT_EQ(a.body, "later name=last body=");
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_TRUE(c.closedByServer());
}

// A deferred request is answered while every pool thread is held by a
// request of another route.
TEST(APIServerWire, DeferredAnswersNeedNoPoolThread)
{
    std::vector<std::unique_ptr<Client>> blocking;
    for (int i = 0; i < 4; ++i) {  // the server's pool
        blocking.push_back(std::make_unique<Client>(g_server->Port()));
        blocking.back()->send("GET /v1/block HTTP/1.1\r\n\r\n");
    }
    {
        std::unique_lock<std::mutex> g(g_blockMu);
        ASSERT_TRUE(g_blockCv.wait_for(g, std::chrono::seconds(30), [] { return g_blocked == 4; }));
    }
    Client c(g_server->Port());
    c.send("GET /v1/later-now HTTP/1.1\r\n\r\nPOST /v1/later/free HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(c.read().body, "now");
    EXPECT_EQ(c.read().body, "later name=free body=");
    {
        std::lock_guard<std::mutex> g(g_blockMu);
        g_unblock = true;
    }
    g_blockCv.notify_all();
    for (auto &b : blocking) EXPECT_EQ(b->read().body, "unblocked");
}

// A loop client that counts its turns (on the loop's thread).
class TurnCounter : public LoopClient {
public:
    void OnStart(LoopControl &) override {}
    void OnEvents(int, uint32_t) override {}
    bool OnTurn(std::chrono::steady_clock::time_point) override
    {
        ++turns;
        return false;
    }
    void OnStop() override {}
    size_t turns = 0;
};

// A busy round's first deferred requests reach their back-end before the
// loop has read the rest: the loop clients get a turn after every eighth
// deferred request of a round, not only at its end (where a back-end that
// answers in a round trip would leave the loop idle after every round).
TEST(APIServerWire, LoopClientsWriteWithinABusyRound)
{
    auto counter = std::make_shared<TurnCounter>();
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, go = false;
    std::vector<size_t> seen;  // the turns each request's handler saw
    HTTPServer s;
    s.HandleDeferred("GET", "/hold", [&](const httplib::Request &, const PathVars &, Reply reply) {
        // Holds the loop until every other request is in its socket, so
        // that the loop reads them all in one round.
        std::unique_lock<std::mutex> g(mu);
        holding = true;
        cv.notify_all();
        cv.wait_for(g, std::chrono::seconds(30), [&] { return go; });
        reply.res().set_content("held", "text/plain");
        reply.Send();
    });
    s.HandleDeferred("GET", "/note", [&](const httplib::Request &, const PathVars &, Reply reply) {
        seen.push_back(counter->turns);
        reply.res().set_content("noted", "text/plain");
        reply.Send();
    });
    s.AttachLoopClient(counter);
    ASSERT_TRUE(s.Start("127.0.0.1", 0).ok());
    Client holder(s.Port());
    holder.send("GET /hold HTTP/1.1\r\n\r\n");
    {
        std::unique_lock<std::mutex> g(mu);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return holding; }));
    }
    constexpr size_t kRequests = 17;
    std::vector<std::unique_ptr<Client>> callers;
    for (size_t i = 0; i < kRequests; ++i) {
        callers.push_back(std::make_unique<Client>(s.Port()));
        callers.back()->send("GET /note HTTP/1.1\r\n\r\n");
    }
    {
        std::lock_guard<std::mutex> g(mu);
        go = true;
    }
    cv.notify_all();
    EXPECT_EQ(holder.read().body, "held");
    for (auto &c : callers) EXPECT_EQ(c->read().body, "noted");
    s.Stop();
    ASSERT_EQ(seen.size(), kRequests);
    // The longest run of handlers that saw no turn between them: one
    // round's 17 without turns inside it would be 17.
    size_t run = 1, longest = 1;
    for (size_t i = 1; i < seen.size(); ++i) {
        run = seen[i] == seen[i - 1] ? run + 1 : 1;
        longest = std::max(longest, run);
    }
    EXPECT_LE(longest, 8u);
}

// A peer that reads nothing of a large deferred answer holds its own
// connection only: the loop goes on answering the others, and the reader
// gets the whole file once it reads.
TEST(APIServerWire, ASlowReaderOfADeferredFileHoldsNoOtherCaller)
{
    qorv::test::TempDir dir("svcapislow");
    const std::string big = dir.file("big.bin");
    constexpr off_t kBig = off_t(64) << 20;
    {
        int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "end", 3, kBig - 3), 3);
        close(fd);
    }
    ServerOptions o;
    o.threads = 1;
    HTTPServer s(o);
    s.HandleDeferred("GET", "/big", [&big](const httplib::Request &, const PathVars &, Reply reply) {
        int fd = open(big.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) SetFileBody(reply.res(), fd, static_cast<size_t>(kBig), "application/octet-stream");
        reply.Send();
    });
    s.HandleDeferred("GET", "/small", [](const httplib::Request &, const PathVars &, Reply reply) {
        reply.res().set_content("small", "text/plain");
        reply.Send();
    });
    ASSERT_TRUE(s.Start("127.0.0.1", 0).ok());
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 3; ++i) {  // more than the pool's one thread
        slow.push_back(std::make_unique<Client>(s.Port()));
        slow.back()->send("GET /big HTTP/1.1\r\n\r\n");
        pollfd p{slow.back()->fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "no answer began for slow reader " << i;
    }
    for (int i = 0; i < 5; ++i) {
        Client fresh(s.Port());
        fresh.send("GET /small HTTP/1.1\r\n\r\n");
        ASSERT_EQ(fresh.read().body, "small") << i;
    }
    // The file's whole length, ending as it should.
    for (auto &r : slow) {
        size_t got = 0;
        std::string tail, head;
        char buf[1 << 16];
        for (;;) {
            pollfd p{r->fd(), POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) break;
            ssize_t n = recv(r->fd(), buf, sizeof buf, 0);
            if (n <= 0) break;
            if (head.size() < 4096) head.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 4096)));
            got += static_cast<size_t>(n);
            tail.append(buf, static_cast<size_t>(n));
            if (tail.size() > 3) tail.erase(0, tail.size() - 3);
            const size_t headEnd = head.find("\r\n\r\n");
            if (headEnd != std::string::npos && got == headEnd + 4 + static_cast<size_t>(kBig)) break;
        }
        const size_t headEnd = head.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos);
        EXPECT_EQ(got - headEnd - 4, static_cast<size_t>(kBig));
        EXPECT_EQ(tail, "end");
    }
    s.Stop();
}
