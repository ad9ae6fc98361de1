// The outgoing HTTP(S) client, JWT creation and checking, and the profiling
// server, against servers run by the test on loopback ports.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "playtoken/golden.h"
#include "log/log.h"
#include "tests/support/test_env.h"
#include "utils/encoding.h"
#include "utils/http_request.h"
#include "utils/jwt.h"
#include "utils/short_token.h"
#include "utils/profiling.h"
#include "utils/tls_loader.h"

using namespace svc;
using namespace svc::utils;
using qorv::test::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// A TCP server on 127.0.0.1 that reads one request per connection (header
// and a Content-Length body) and then does what the test says.
class RawServer {
public:
    // Reply closes the connection straight after the answer. Hang reads the request and sends
    // nothing, and ReplyThenHang sends the answer; both then hold the connection until the client
    // leaves or the server is stopped.
    enum Mode { Reply, Hang, ReplyThenHang, ReplyThenStream, ReplyThenDrip };
    // ReplyThenStream: after the reply, `stream` again and again until the
    // client goes; ReplyThenDrip: the same, one `stream` every 100 ms.
    RawServer(Mode mode, std::string reply, std::string stream = "")
        : m_mode(mode), m_reply(std::move(reply)), m_stream(std::move(stream))
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        // The address was bound with port 0, so the real port is known only after asking the
        // socket for it.
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        listen(m_fd, 16);
        // The thread polls this pipe from its first wait, so it has to exist before the thread
        // starts. The socket is listening by then as well, so a client may connect as soon as the
        // constructor returns.
        pipe2(m_stop, O_CLOEXEC);
        m_thread = std::thread([this] { run(); });
    }
    // Nobody reads the byte out of the pipe, so its read end stays readable and every later wait
    // sees the stop. The descriptors are closed only after the join, because the thread polls them
    // until it ends.
    ~RawServer()
    {
        char c = 'x';
        ssize_t n = write(m_stop[1], &c, 1);
        (void)n;
        m_thread.join();
        close(m_fd);
        close(m_stop[0]);
        close(m_stop[1]);
    }
    int port() const { return m_port; }
    // run() stores the request before it sends the answer. Once a call has returned with a reply,
    // this therefore gives the request that belongs to it.
    std::string request()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_request;
    }

private:
    // True only when fd has data or was hung up and no stop is pending. A time-out, a poll error
    // and a stop all give false, so callers treat the three alike. An ms of -1 waits without
    // limit.
    bool wait(int fd, int ms)
    {
        pollfd p[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        int n = poll(p, 2, ms);
        return n > 0 && !(p[1].revents & POLLIN) && (p[0].revents & (POLLIN | POLLHUP));
    }
    // Serves one connection at a time, in the order they come: read the request, store it, act on
    // the mode, close. A second client waits in the listen queue meanwhile.
    void run()
    {
        for (;;) {
            if (!wait(m_fd, -1)) return;
            int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string req;
            char buf[4096];
            // The total length is unknown until the blank line has come, and npos keeps the loop
            // reading until then.
            size_t want = std::string::npos;
            while (req.size() < want) {
                if (!wait(c, 5000)) break;
                ssize_t n = recv(c, buf, sizeof(buf), 0);
                if (n <= 0) break;
                req.append(buf, (size_t)n);
                size_t end = req.find("\r\n\r\n");
                if (end != std::string::npos && want == std::string::npos) {
                    size_t cl = 0;
                    size_t pos = req.find("Content-Length: ");
                    // 16 is the length of "Content-Length: ". The position must lie before the
                    // blank line, so that the same words in a body are not taken for the header.
                    // Without the field the body counts as empty.
                    if (pos != std::string::npos && pos < end) cl = (size_t)atol(req.c_str() + pos + 16);
                    // The 4 stands for the blank line's \r\n\r\n. With the 7-byte body {"a":1} the
                    // loop reads on until end + 11 bytes are there.
                    want = end + 4 + cl;
                }
            }
            {
                // Stored before anything is sent, since the client may return and the test ask for
                // the request as soon as the answer is out.
                std::lock_guard<std::mutex> g(m_mu);
                m_request = req;
            }
            // The socket blocks, so one send is enough even for replies of several megabytes.
            // MSG_NOSIGNAL turns a client that has already left into an error return, where
            // SIGPIPE would end the whole test program.
            if (m_mode != Hang) send(c, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
            if (m_mode == ReplyThenStream || m_mode == ReplyThenDrip) {
                size_t sent = 0;
                // The loop normally ends when the client closes and send fails. The cap of 4 GiB
                // bounds it should a client go on reading without a limit.
                while (sent < (size_t(1) << 32) && send(c, m_stream.data(), m_stream.size(), MSG_NOSIGNAL) > 0) {
                    sent += m_stream.size();
                    // A drip's pause ends early when the server stops.
                    pollfd stop{m_stop[0], POLLIN, 0};
                    if (m_mode == ReplyThenDrip && poll(&stop, 1, 100) > 0) break;
                }
            } else if (m_mode != Reply) {
                // Anything the client still sends is read and dropped. A recv of 0 means that it
                // closed, and a stop makes wait return false, so the destructor does not sit out
                // the 100 seconds.
                while (wait(c, 100000)) {
                    if (recv(c, buf, sizeof(buf), 0) <= 0) break;
                }
            }
            close(c);
        }
    }
    Mode m_mode;
    std::string m_reply, m_stream;
    int m_fd = -1;
    int m_port = 0;
    int m_stop[2];
    std::thread m_thread;
    std::mutex m_mu;
    std::string m_request;
};

const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

std::string url(int port, const std::string &path = "/x") { return "http://127.0.0.1:" + std::to_string(port) + path; }

TEST(HTTPRequest, EmptyBodyIsStillJsonAndCallerHeadersWinInCanonicalForm)
{
    RawServer s(RawServer::Reply, kOK);
    HTTPClient c;
    c.SetConnectTimeout(3);
    c.SetResponseTimeout(5);
    std::string empty;
    // An empty but present body is not the same as a null one: it still announces Content-Type and
    // a length of 0, whereas the GET at the end of this test passes null and sends no
    // Content-Type.
    HTTPResult r = c.Do("POST", url(s.port(), "/v1/a?b=1"), nullptr, &empty);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    std::string req = s.request();
    EXPECT_EQ(req.rfind("POST /v1/a?b=1 HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nContent-Length: 0\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nConnection: close\r\n"), std::string::npos) << req;

    // The lower-case names must go out in canonical form, and the caller's content type must
    // replace the default instead of being sent beside it.
    HeaderMap h = {{"content-type", "application/json;charset=utf8"}, {"x-trace-id", "t1"}};
    std::string body = "{\"a\":1}";
    r = c.Do("POST", url(s.port()), &h, &body);
    ASSERT_TRUE(r.err.ok());
    req = s.request();
    EXPECT_NE(req.find("\r\nContent-Type: application/json;charset=utf8\r\n"), std::string::npos) << req;
    // The line end right after "json" makes this match the default value only, not the caller's
    // value with its charset.
    EXPECT_EQ(req.find("Content-Type: application/json\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nX-Trace-Id: t1\r\n"), std::string::npos) << req;
    EXPECT_EQ(req.substr(req.size() - body.size()), body);

    r = c.Do("GET", url(s.port()), nullptr, nullptr);
    ASSERT_TRUE(r.err.ok());
    EXPECT_EQ(s.request().find("Content-Type"), std::string::npos);
}

// A server that answers every request on a connection with the same reply
// and keeps the connection unless `closes`; it counts connections.
class KeepServer {
public:
    // `answers`: how many requests get the reply (the rest are read and
    // left unanswered); -1: every one.
    KeepServer(std::string reply, bool closes, int answers = -1)
        : m_reply(std::move(reply)), m_closes(closes), m_answers(answers)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        listen(m_fd, 16);
        pipe2(m_stop, O_CLOEXEC);
        m_thread = std::thread([this] { run(); });
    }
    ~KeepServer()
    {
        // As the byte is never read, it ends both the inner and the outer loop of run(), whichever
        // of them is waiting.
        char c = 'x';
        (void)!write(m_stop[1], &c, 1);
        m_thread.join();
        close(m_fd);
        close(m_stop[0]);
        close(m_stop[1]);
    }
    int port() const { return m_port; }
    // Atomic because the test reads the count while the server's thread is still running.
    int connections() const { return m_connections.load(); }
    std::string lastRequest()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_last;
    }

private:
    // Readable `fd` (or the stop pipe): false on stop.
    bool wait(int fd)
    {
        pollfd p[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        return poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN);
    }
    void run()
    {
        // Connections the server does not close are collected here and stay open until the thread
        // ends. The client thus never sees the server hang up, and a new connection is the
        // client's own choice.
        std::vector<int> open;
        while (wait(m_fd)) {
            int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++m_connections;
            open.push_back(c);
            // Serve this connection until the client ends it (or a new one
            // comes: the client then gave this one up).
            std::string in;
            char buf[4096];
            for (;;) {
                pollfd p[3] = {{c, POLLIN, 0}, {m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
                // The listening socket is polled as well, so that a client opening a second
                // connection is served at once and does not wait behind an idle first one. It is
                // not accepted here: the outer loop does that.
                if (poll(p, 3, -1) <= 0 || (p[2].revents & POLLIN) || (p[1].revents & POLLIN)) break;
                ssize_t n = recv(c, buf, sizeof(buf), 0);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
                size_t end = in.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                size_t cl = 0, pos = in.find("Content-Length: ");
                if (pos != std::string::npos && pos < end) cl = static_cast<size_t>(atol(in.c_str() + pos + 16));
                // The header is whole but part of the body is still to come, so read on before
                // counting this as a request.
                if (in.size() < end + 4 + cl) continue;
                {
                    std::lock_guard<std::mutex> g(m_mu);
                    m_last = in.substr(0, end + 4 + cl);
                }
                // Only the finished request is removed; bytes that already belong to the next one
                // stay in the buffer.
                in.erase(0, end + 4 + cl);
                // With m_answers at 1, the first request lowers it to 0 and is answered; the
                // second finds 0 and is not. A negative value skips the test, so every request is
                // answered.
                if (m_answers >= 0 && m_answers-- == 0) {
                    // The decrement has just made it -1, which would mean "answer every request",
                    // so it is put back to 0.
                    m_answers = 0;
                    continue;
                }
                send(c, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
                if (m_closes) break;
            }
            if (m_closes) {
                close(c);
                // c is the last element, pushed in this same round. Without its removal the final
                // loop would close the descriptor a second time, perhaps after the system has
                // given the number to another socket.
                open.pop_back();
            }
        }
        for (int c : open) close(c);
    }
    std::string m_reply;
    bool m_closes;
    int m_answers;
    int m_fd = -1;
    int m_port = 0;
    int m_stop[2];
    std::atomic<int> m_connections{0};
    std::thread m_thread;
    std::mutex m_mu;
    std::string m_last;
};

// A kept connection is used again only when its answer was whole and
// delimited, HTTP/1.1 and not "Connection: close"; a client without
// keep-alive sends "Connection: close" and uses one connection per request.
TEST(HTTPRequest, KeptConnectionsAreReusedOnlyWhenTheAnswerAllowsIt)
{
    struct Case {
        const char *name;
        std::string reply;
        bool serverCloses;
        bool keep;  // the client keeps connections
        // 1 means that all three requests shared a connection, and 3 that each opened its own.
        int connections;  // for 3 requests
    } cases[] = {
        {"length-delimited HTTP/1.1", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, true, 1},
        {"chunked HTTP/1.1", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, true,
         1},
        {"Connection: close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", true, true, 3},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true, true, 3},
        {"body to the end of the connection", "HTTP/1.1 200 OK\r\n\r\nok", true, true, 3},
        {"client without keep-alive", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new server and client for each row, so that neither the count nor a kept connection
        // carries over.
        KeepServer s(c.reply, c.serverCloses);
        HTTPClient cli;
        cli.SetResponseTimeout(5);
        if (c.keep) cli.SetKeepAlive(4);
        for (int i = 0; i < 3; ++i) {
            HTTPResult r = cli.Do("GET", url(s.port()), nullptr, nullptr);
            ASSERT_TRUE(r.err.ok()) << r.err.text();
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, "ok");
        }
        EXPECT_EQ(s.connections(), c.connections);
        // The client states its choice in every request, whatever the server then does with the
        // connection.
        EXPECT_NE(s.lastRequest().find(c.keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n"),
                  std::string::npos)
            << s.lastRequest();
    }
}

// A kept connection carries the reply limit of the request it serves, not
// of the one before it: its options are set again only where they differ,
// so the limit must hold whether it changed or not.
TEST(HTTPRequest, KeptConnectionKeepsEachRequestsReplyLimit)
{
    struct Case {
        const char *name;
        int first_s;  // the limit of the answered request
        int second_s;  // the limit of the unanswered one on the same connection
    } cases[] = {
        {"longer limit first", 30, 1},
        {"same limit", 1, 1},
        {"no limit first", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument allows one answer: the first request gets its reply, the second is
        // read and left waiting on the same open connection.
        KeepServer s("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 1);
        HTTPClient cli;
        cli.SetKeepAlive(4);
        cli.SetResponseTimeout(c.first_s);
        HTTPResult r = cli.Do("GET", url(s.port()), nullptr, nullptr);
        ASSERT_TRUE(r.err.ok()) << r.err.text();
        EXPECT_EQ(r.body, "ok");
        // Changed between two calls of one client, so the kept connection already carries the
        // first limit when the second request goes out.
        cli.SetResponseTimeout(c.second_s);
        const auto t0 = Clock::now();
        r = cli.Do("GET", url(s.port()), nullptr, nullptr);
        const auto took = Clock::now() - t0;
        EXPECT_FALSE(r.err.ok());
        // The lower bound is a little under the limit of 1 s to allow for timer rounding. The
        // upper bound of 4 s fails if the first row's 30 s or the third row's missing limit were
        // still in force.
        EXPECT_GE(took, std::chrono::milliseconds(900));
        EXPECT_LT(took, std::chrono::seconds(4));
        EXPECT_EQ(s.connections(), 1);  // the second request went on the kept connection
    }
}

TEST(HTTPRequest, CanonicalHeaderKeys)
{
    struct Case {
        const char *in, *out;
    } cases[] = {{"content-type", "Content-Type"}, {"AUTHORIZATION", "Authorization"}, {"x-b3-traceid", "X-B3-Traceid"},
                 {"a b", "a b"}, {"", ""}};
    // Each part after a hyphen starts with a capital and goes on in small letters, so
    // "AUTHORIZATION" changes too. A name with a space is no valid field name and is returned
    // untouched.
    for (const auto &c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << c.in;
}

TEST(HTTPRequest, ReplyFormsAndStatus)
{
    // The rows show how far a failing call fills its result. If the header never became whole or
    // valid, the status is 500 and the body empty; if only the body broke off, the status from the
    // server and the bytes read so far are kept beside the error.
    struct Case {
        std::string name, reply, body;
        int status;
        bool ok;
    } cases[] = {
        {"declared zero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", 200, true},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         "hello world", 200, true},
        {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nstream body", "stream body", 200, true},
        {"not found is no error", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", "nope", 404, true},
        {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", "only ten b", 200, false},
        {"chunk extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n", "abc", 200, true},
        {"cut chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\nabc", "abc", 200, false},
        {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", "ok",
         201, true},
        {"no content for 204", "HTTP/1.1 204 No Content\r\n\r\n", "", 204, true},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\nabc", "", 200, false},
        {"not an HTTP answer", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "", 500, false},
        {"header line without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", "", 500, false},
        {"header block too large", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", "", 500, false},
        {"closed before the header", "HTTP/1.1 200 OK\r\nContent-Le", "", 500, false},
    };
    // Bodies over many reads: a declared length, chunks, and until the close.
    const std::string big(3 << 20, 'b');
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 3 << 20 is 3145728 bytes, which gives ten chunks of 300000 and a last one of 145728.
    for (size_t off = 0; off < big.size(); off += 300000) {
        const size_t n = std::min<size_t>(300000, big.size() - off);
        char size[16];
        // Chunk sizes are written in hexadecimal: 300000 goes out as 493e0.
        snprintf(size, sizeof size, "%zx\r\n", n);
        chunked += size + big.substr(off, n) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const Case large[] = {
        {"large declared", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, big, 200,
         true},
        {"large chunked", chunked, big, 200, true},
        {"large until close", "HTTP/1.1 200 OK\r\n\r\n" + big, big, 200, true},
    };
    for (const auto &c : large) {
        RawServer s(RawServer::Reply, c.reply);
        HTTPClient cli;
        cli.SetConnectTimeout(3);
        cli.SetResponseTimeout(5);
        HTTPResult r = cli.Do("GET", url(s.port()), nullptr, nullptr);
        EXPECT_TRUE(r.err.ok()) << c.name << ": " << r.err.text();
        EXPECT_EQ(r.status, c.status) << c.name;
        // Compared with EXPECT_TRUE and reported by size, because EXPECT_EQ would print both
        // bodies of 3 MiB on a failure.
        EXPECT_TRUE(r.body == c.body) << c.name << ": " << r.body.size() << " bytes";
    }
    for (const auto &c : cases) {
        RawServer s(RawServer::Reply, c.reply);
        HTTPClient cli;
        cli.SetConnectTimeout(3);
        cli.SetResponseTimeout(5);
        HTTPResult r = cli.Do("GET", url(s.port()), nullptr, nullptr);
        // A failed row must still match its status and body, so these checks do not stop at the
        // error.
        EXPECT_EQ(r.err.ok(), c.ok) << c.name << ": " << r.err.text();
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
    }
}

// A reply body past the client's limit fails the call at the limit, however
// the body is framed, also when the peer sends without end; a body of the
// limit's size is whole.
TEST(HTTPRequest, ReplyBodyPastTheLimitFailsTheCall)
{
    const size_t limit = 1 << 20;
    const std::string piece(64 * 1024, 'x');
    // 10000 is hexadecimal for 65536, the 64 KiB of piece, and has to change together with it.
    std::string chunk = "10000\r\n" + piece + "\r\n";
    struct Case {
        std::string name, reply, stream;
        bool ok;
    } cases[] = {
        {"declared over", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * limit) + "\r\n\r\n", piece, false},
        {"declared at the limit", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(limit) + "\r\n\r\n" +
                                      std::string(limit, 'y'), "", true},
        {"chunks without end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, false},
        {"until a close that never comes", "HTTP/1.1 200 OK\r\n\r\n", piece, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A row without a stream is sent whole and then closed. The others go on sending, so the
        // call can only end in time if the client itself stops at the limit.
        RawServer s(c.stream.empty() ? RawServer::Reply : RawServer::ReplyThenStream, c.reply, c.stream);
        HTTPClient cli;
        cli.SetConnectTimeout(3);
        cli.SetResponseTimeout(5);
        // Sixteen pieces of 65536 bytes make exactly the limit of 1048576, which is still allowed;
        // the body goes past it with the seventeenth.
        cli.SetMaxReplyBody(limit);
        HTTPResult r = cli.Do("GET", url(s.port()), nullptr, nullptr);
        EXPECT_EQ(r.err.ok(), c.ok) << r.err.text();
        // Holds for the failing rows too: whatever a failed call hands back is no longer than the
        // limit.
        EXPECT_LE(r.body.size(), limit);
        if (c.ok) {
            EXPECT_EQ(r.body, std::string(limit, 'y'));
        } else {
            EXPECT_NE(r.err.text().find("reply body over 1048576 bytes"), std::string::npos) << r.err.text();
        }
    }
}

// A reply that comes a few bytes now and then, each wait shorter than the
// response time-out, fails at the reply deadline however it is framed.
TEST(HTTPRequest, ReplyDrippingPastTheDeadlineFailsTheCall)
{
    struct Case {
        std::string name, reply, stream;
    } cases[] = {
        {"declared", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "x"},
        {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n"},
        {"until close", "HTTP/1.1 200 OK\r\n\r\n", "x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // At one byte every 100 ms, the declared 100000 bytes would take close to three hours, and
        // the other two rows have no end at all.
        RawServer s(RawServer::ReplyThenDrip, c.reply, c.stream);
        HTTPClient cli;
        cli.SetConnectTimeout(3);
        // Each wait lasts about 100 ms, so this limit of 5 s on a single wait is never reached.
        // Only the deadline for the whole reply, set next, can end the call.
        cli.SetResponseTimeout(5);
        cli.SetReplyDeadline(1);
        const auto start = Clock::now();
        HTTPResult r = cli.Do("GET", url(s.port()), nullptr, nullptr);
        EXPECT_FALSE(r.err.ok());
        EXPECT_NE(r.err.text().find("reply not whole within 1 s"), std::string::npos) << r.err.text();
        // 4 s lies above the deadline of 1 s and below the response time-out of 5 s, so the two
        // cannot be mistaken for each other.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    }
}

TEST(HTTPRequest, WholeReplyCarriesItsHeaderFields)
{
    RawServer s(RawServer::Reply,
                "HTTP/1.1 200 OK\r\nset-cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\nContent-Length: 2\r\n\r\nok");
    HTTPClient cli;
    cli.SetConnectTimeout(3);
    cli.SetResponseTimeout(5);
    HTTPResult r = cli.Do("GET", url(s.port()), nullptr, nullptr);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    // Field names that differ only in case are gathered under the canonical name, with their
    // values in the order they arrived. The semicolon in the first value does not split it.
    EXPECT_EQ(r.header["Set-Cookie"], (std::vector<std::string>{"a=1; Path=/", "b=2"}));
    EXPECT_EQ(r.header["Content-Length"], std::vector<std::string>{"2"});
}

TEST(HTTPRequest, ServerThatNeverAnswersFailsAfterTheResponseTimeout)
{
    // The connection is accepted and the request read, so the connect limit of 3 s plays no part
    // and the time measured is the wait for an answer.
    RawServer s(RawServer::Hang, "");
    HTTPClient c;
    c.SetConnectTimeout(3);
    c.SetResponseTimeout(1);
    auto t0 = Clock::now();
    HTTPResult r = c.Do("POST", url(s.port()), nullptr, nullptr);
    auto took = Clock::now() - t0;
    // The client itself sets 500 when no answer came; the error, not the status, tells this apart
    // from a server that replied with 500.
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(r.err.ok());
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(HTTPRequest, UnreachablePeerFailsAfterTheConnectTimeout)
{
    // A listener whose accept queue is full drops further connection
    // attempts, so a connect to it only ends by its time-out.
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    // A backlog of 0 makes the queue as short as the system allows, and nothing here ever calls
    // accept to empty it.
    ASSERT_EQ(listen(lfd, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        // Non-blocking, because the connects beyond the queue's room would otherwise hold up the
        // test itself. Their result is not looked at: a connect still in progress is the expected
        // outcome.
        int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        fillers.push_back(f);
    }
    // Gives the fillers time to finish their handshakes, so that the queue is full before the
    // client under test tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    HTTPClient c;
    c.SetConnectTimeout(1);
    c.SetResponseTimeout(1);
    auto t0 = Clock::now();
    HTTPResult r = c.Do("GET", url(ntohs(a.sin_port)), nullptr, nullptr);
    auto took = Clock::now() - t0;
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(r.err.ok());
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(4));
    for (int f : fillers) close(f);
    close(lfd);
}

TEST(HTTPRequest, RefusedAndMalformedRequests)
{
    // A port that was free a moment ago and has no listener, so the connection is refused at once
    // and not after a time-out.
    int port = qorv::test::free_tcp_port();
    HTTPClient c;
    c.SetConnectTimeout(2);
    HTTPResult r = c.Do("POST", url(port), nullptr, nullptr);
    EXPECT_EQ(r.status, 500);
    // The error names the call with the method written "Post" and the URL in quotes.
    EXPECT_NE(r.err.text().find("Post \"" + url(port) + "\""), std::string::npos) << r.err.text();

    // In turn: a scheme the client does not speak, no scheme, no host, and a space in the host.
    for (std::string bad : {"ftp://127.0.0.1/x", "127.0.0.1:80/x", "http:///x", "http://a b/"}) {
        r = c.Do("GET", bad, nullptr, nullptr);
        EXPECT_EQ(r.status, 500) << bad;
        EXPECT_FALSE(r.err.ok()) << bad;
    }
    // Sent as it stands, the line break in the value would start a second header line of its own.
    // The error text shows that the value was refused, although the port is closed and would have
    // failed the call as well.
    HeaderMap inject = {{"X-A", "v\r\nX-Injected: 1"}};
    r = c.Do("GET", url(port), &inject, nullptr);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.err.text().find("invalid header field value"), std::string::npos);
}

TEST(HTTPRequest, DoV2GivesTheHeaderWithoutWaitingForTheBody)
{
    // Five bytes of the announced 100000000 are sent and then nothing more, so a client that
    // waited for the body could not return early.
    RawServer s(RawServer::ReplyThenHang,
                "HTTP/1.1 206 Partial Content\r\nContent-Length: 100000000\r\nx-thing: a\r\nX-Thing: b\r\n\r\nstart");
    HTTPClient c;
    c.SetConnectTimeout(3);
    c.SetResponseTimeout(10);
    auto t0 = Clock::now();
    HTTPHeadResult r = c.DoV2("GET", url(s.port()), nullptr, nullptr);
    // The bound is well below the response time-out of 10 s, so a pass shows that the call
    // returned on the header and was not cut off while waiting.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.header["X-Thing"], (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.header["Content-Length"], (std::vector<std::string>{"100000000"}));

    // Without an answer there is no header to give: the map stays empty and the status is 500, as
    // with Do.
    HTTPHeadResult bad = c.DoV2("GET", url(qorv::test::free_tcp_port()), nullptr, nullptr);
    EXPECT_EQ(bad.status, 500);
    EXPECT_TRUE(bad.header.empty());
    EXPECT_FALSE(bad.err.ok());
}

// A redirection is followed: 303 turns a POST into a GET without body,
// 307 sends the same request again; the peer that redirects sees one
// request only.
TEST(HTTPRequest, RedirectionsAreFollowed)
{
    // This client treats 302 like 307 and repeats the POST with its body. Of the three codes only
    // 303 changes the method.
    struct Case {
        int code;
        std::string wantLine;
        bool bodyAgain;
    } cases[] = {{303, "GET /next HTTP/1.1\r\n", false}, {307, "POST /next HTTP/1.1\r\n", true},
                 {302, "POST /next HTTP/1.1\r\n", true}};
    for (const auto &c : cases) {
        // Started before the redirecting server, because its port has to be written into the
        // Location line.
        RawServer target(RawServer::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhere");
        RawServer first(RawServer::Reply, "HTTP/1.1 " + std::to_string(c.code) + " Moved\r\nLocation: " +
                                              url(target.port(), "/next") + "\r\nContent-Length: 0\r\n\r\n");
        HTTPClient cli;
        cli.SetConnectTimeout(3);
        cli.SetResponseTimeout(5);
        const std::string body = R"({"a":1})";
        HTTPResult r = cli.Do("POST", url(first.port(), "/first"), nullptr, &body);
        ASSERT_TRUE(r.err.ok()) << c.code << ": " << r.err.text();
        EXPECT_EQ(r.status, 200) << c.code;
        EXPECT_EQ(r.body, "here") << c.code;
        EXPECT_EQ(first.request().rfind("POST /first HTTP/1.1\r\n", 0), 0u) << first.request();
        const std::string seen = target.request();
        EXPECT_EQ(seen.rfind(c.wantLine, 0), 0u) << c.code << ": " << seen;
        // True when the request ends with the body. The size is compared first, since the
        // subtraction would wrap around for a request shorter than the body.
        EXPECT_EQ(seen.size() >= body.size() && seen.compare(seen.size() - body.size(), body.size(), body) == 0, c.bodyAgain)
            << c.code << ": " << seen;
    }
}

// A name is resolved; the Host header carries the address as given, the
// port left out when it is the scheme's own.
TEST(HTTPRequest, HostNamesAndTheHostHeader)
{
    RawServer s(RawServer::Reply, kOK);
    HTTPClient c;
    c.SetConnectTimeout(3);
    c.SetResponseTimeout(5);
    const std::string u = "http://localhost:" + std::to_string(s.port()) + "/h";
    HTTPResult r = c.Do("GET", u, nullptr, nullptr);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.body, "ok");
    const std::string req = s.request();
    EXPECT_NE(req.find("\r\nHost: localhost:" + std::to_string(s.port()) + "\r\n"), std::string::npos) << req;
    // GET without a body announces none.
    EXPECT_EQ(req.find("Content-Length"), std::string::npos) << req;
    // The top-level name .invalid is reserved and never resolves, so this fails in the name lookup
    // whatever network the test runs in.
    r = c.Do("GET", "http://no-such-host.invalid/x", nullptr, nullptr);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.err.text().find("dial tcp"), std::string::npos) << r.err.text();
    // Ports end at 65535, so this one cannot be dialled.
    r = c.Do("GET", "http://127.0.0.1:99999/x", nullptr, nullptr);
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(r.err.ok());
}

TEST(HTTPRequest, HTTPSVerifiesTheServerCertificate)
{
    TempDir dir("svchttps");
    // Needs the openssl program on the machine. The certificate is signed with its own key, so it
    // can act as its own authority further down, and its subjectAltName holds the IP address
    // because the client connects by address, not by name.
    ASSERT_EQ(qorv::test::run_command("cd " + dir.path() +
                                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 2 "
                                      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1"),
              0);
    TLSCertificate cert;
    ASSERT_TRUE(TLSCertificateLoader().LoadFromPemFile(dir.file("c.pem"), dir.file("k.pem"), "", cert).ok());
    api::HTTPServer server;
    server.Handle("POST", "/v1/echo", [](const httplib::Request &req, httplib::Response &res, const api::PathVars &) {
        res.set_content("secure:" + req.body, "text/plain");
    });
    // The certificate is handed over before Start, so the port speaks TLS from its first
    // connection.
    ASSERT_TRUE(server.UseTLS(cert).ok());
    ASSERT_TRUE(server.Start("127.0.0.1", 0).ok());
    std::string u = "https://127.0.0.1:" + std::to_string(server.Port()) + "/v1/echo";
    std::string body = "hi";

    HTTPClient c;
    c.SetConnectTimeout(3);
    c.SetResponseTimeout(5);
    // No authority has been named yet, so the self-signed certificate is unknown and the call must
    // fail without reaching the handler.
    HTTPResult r = c.Do("POST", u, nullptr, &body);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.err.text().find("x509: certificate verification failed"), std::string::npos) << r.err.text();

    // The server's own certificate serves as the authority. The same client goes on, so the
    // setting takes effect on the calls after it.
    c.SetCACertFile(dir.file("c.pem"));
    r = c.Do("POST", u, nullptr, &body);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "secure:hi");

    // The certificate names 127.0.0.1, not localhost.
    r = c.Do("POST", "https://localhost:" + std::to_string(server.Port()) + "/v1/echo", nullptr, &body);
    EXPECT_EQ(r.status, 500);
    server.Stop();
}

// ---- JWT ----

// A token signed outside the token code: header and payload as given, the
// signature by OpenSSL's one-shot HMAC (no digest: an empty signature).
std::string hand_token(const EVP_MD *md, const std::string &key, const std::string &header, const std::string &payload)
{
    std::string text = Base64URLEncode(header) + "." + Base64URLEncode(payload);
    // The dot stays although nothing follows it: a token has three parts even when its signature
    // is empty.
    if (md == nullptr) return text + ".";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(md, key.data(), (int)key.size(), reinterpret_cast<const unsigned char *>(text.data()), text.size(), mac, &n);
    return text + "." + Base64URLEncode(std::string(reinterpret_cast<char *>(mac), n));
}

// alg is only text placed in the header and is not tied to md, which lets a test pair "none" with
// no digest at all.
std::string hand_token(const char *alg, const EVP_MD *md, const std::string &key, const std::string &grants_json)
{
    return hand_token(md, key, std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})", grants_json);
}

TEST(JWT, PayloadKeysInByteOrderAndStandardHS256)
{
    std::string token;
    ASSERT_TRUE(JwtCreateToken("k3y", nlohmann::json{{"b", 1}, {"a", "x"}, {"B", true}}, token).ok());
    // The first and the last dot mark off header, payload and signature; base64url text contains
    // no dots.
    size_t d1 = token.find('.'), d2 = token.rfind('.');
    std::string header, payload;
    ASSERT_TRUE(Base64URLDecode(token.substr(0, d1), header));
    ASSERT_TRUE(Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1), payload));
    EXPECT_EQ(header, R"({"alg":"HS256","typ":"JWT"})");
    // Byte order puts capitals first: 'B' is 0x42 and 'a' is 0x61, so "B" comes before "a" and "b"
    // whatever order the claims were written in.
    EXPECT_EQ(payload, R"({"B":true,"a":"x","b":1})");
    // Base64url in a token carries no padding.
    EXPECT_EQ(token.find('='), std::string::npos);

    // OpenSSL's one-shot HMAC, outside the token code, agrees on the signature.
    EXPECT_EQ(token, hand_token(EVP_sha256(), "k3y", header, payload));
    EXPECT_NE(token, hand_token(EVP_sha256(), "other", header, payload));

    std::string bad;
    // The bytes ff fe are not valid UTF-8 and cannot be written as JSON. The failure has to come
    // back as an error, not as an exception.
    EXPECT_FALSE(JwtCreateToken("k", nlohmann::json{{"a", std::string("\xff\xfe")}}, bad).ok());
    // Claims must be a JSON object; an array is refused.
    EXPECT_FALSE(JwtCreateToken("k", nlohmann::json::array({1}), bad).ok());
}

// Every golden token (made by the signers of both families) is what the
// services sign for the same claims, and it parses back to them.
TEST(JWT, GoldenTokensOfBothFamilies)
{
    namespace g = playtoken::golden;
    for (const g::Golden &t : g::kGolden) {
        const nlohmann::json want = nlohmann::json::parse(t.claims);
        std::string token;
        ASSERT_TRUE(JwtCreateToken(t.key, want, token).ok()) << t.origin;
        // Comparing the whole token works because HMAC gives the same signature for the same
        // input, and the payload has one fixed key order.
        EXPECT_EQ(token, t.token) << t.origin;
        nlohmann::json claims;
        Error err = JwtParseHMAC(t.token, t.key, claims);
        ASSERT_TRUE(err.ok()) << t.origin << ": " << err.text();
        EXPECT_EQ(claims, want) << t.origin;
        EXPECT_EQ(JwtParseHMAC(t.token, "other", claims).text(), "token signature is invalid") << t.origin;
    }
    EXPECT_EQ(GenSignatureStr(g::kSignedPart, g::kStreamSecret), g::kServicesHex);
    // The short form is the signed part followed by the first 20 characters of the hexadecimal
    // signature.
    EXPECT_EQ(std::string(g::kSignedPart) + GenSignatureStr(g::kSignedPart, g::kStreamSecret).substr(0, 20),
              g::kMediaShort);
}

TEST(JWT, ParseTable)
{
    long long now = (long long)time(nullptr);
    std::string good;
    // "x" is no time, yet the row "good" expects success: the parser judges exp, nbf and iat and
    // leaves qorvExp to its caller.
    ASSERT_TRUE(JwtCreateToken("key", nlohmann::json{{"qorvExp", "x"}}, good).ok());
    std::string tampered = good;
    // The replacement depends on the last character, because a fixed 'A' would leave a token that
    // already ends in 'A' unchanged.
    tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
    struct Case {
        std::string name, token, key;
        bool ok;
    } cases[] = {
        {"good", good, "key", true},
        {"wrong key", good, "other", false},
        {"empty key", good, "", false},
        {"tampered", tampered, "key", false},
        {"HS512 signed by hand", hand_token("HS512", EVP_sha512(), "key", R"({"a":1})"), "key", true},
        {"alg none", hand_token("none", nullptr, "", R"({"a":1})"), "key", false},
        {"expired exp", hand_token("HS256", EVP_sha256(), "key", "{\"exp\":" + std::to_string(now - 10) + "}"), "key", false},
        {"future exp", hand_token("HS256", EVP_sha256(), "key", "{\"exp\":" + std::to_string(now + 100) + "}"), "key", true},
        {"future nbf", hand_token("HS256", EVP_sha256(), "key", "{\"nbf\":" + std::to_string(now + 100) + "}"), "key", false},
        {"future iat", hand_token("HS256", EVP_sha256(), "key", "{\"iat\":" + std::to_string(now + 100) + "}"), "key", false},
        {"text exp", hand_token("HS256", EVP_sha256(), "key", R"({"exp":"soon"})"), "key", false},
        {"two parts", "a.b", "key", false},
        {"four parts", good + ".x", "key", false},
        {"not base64", "@@@.@@@.@@@", "key", false},
    };
    for (const auto &c : cases) {
        // An empty token would be refused anyway, and a row expecting failure would then pass
        // without testing what its name says.
        ASSERT_FALSE(c.token.empty()) << c.name;
        nlohmann::json claims;
        Error err = JwtParseHMAC(c.token, c.key, claims);
        EXPECT_EQ(err.ok(), c.ok) << c.name << ": " << err.text();
    }
}

// ---- profiling ----

std::string get(int port, const std::string &path)
{
    HTTPClient c;
    c.SetConnectTimeout(2);
    c.SetResponseTimeout(5);
    HTTPResult r = c.Do("GET", url(port, path), nullptr, nullptr);
    // Any other status comes back as text, such as "status 500", so a failed request shows up in
    // the caller's comparison.
    return r.status == 200 ? r.body : "status " + std::to_string(r.status);
}

TEST(Profiling, PagesOnLoopback)
{
    int port = qorv::test::free_tcp_port();
    StartGoTrace("127.0.0.1", port);
    EXPECT_NE(get(port, "/debug/pprof/").find("cmdline"), std::string::npos);
    // The page shows the command line of the running process, so this expects the test binary to
    // keep that name.
    EXPECT_NE(get(port, "/debug/pprof/cmdline").find("svc_http_request_test"), std::string::npos);
    EXPECT_NE(get(port, "/debug/pprof/profile").find("process user"), std::string::npos);
    EXPECT_EQ(get(port, "/debug/pprof/symbol"), "num_symbols: 1\n");
    EXPECT_NE(get(port, "/debug/pprof/trace").find("threads: "), std::string::npos);
    EXPECT_NE(get(port, "/debug/pprof/heap").find("in_use "), std::string::npos);

    HTTPClient c;
    c.SetConnectTimeout(2);
    c.SetResponseTimeout(5);
    char addr[64];
    // Posts the address of a function in this very process, which the symbol page has to turn back
    // into a name containing "printf".
    snprintf(addr, sizeof(addr), "%p", reinterpret_cast<void *>(&printf));
    std::string body = addr;
    HTTPResult r = c.Do("POST", url(port, "/debug/pprof/symbol"), nullptr, &body);
    EXPECT_NE(r.body.find("printf"), std::string::npos) << r.body;
    StopGoTrace();
}

TEST(Profiling, PortInUseStartsNothingAndSaysNothing)
{
    // The holder listens on the port for the whole test, so the profiling server cannot bind it.
    RawServer holder(RawServer::Reply, kOK);
    std::atomic<int> lines{0};
    // Counts lines of every level, since a busy port must not be logged at all, not even as a
    // warning.
    int id = log::AddObserver([&](int, const std::string &) { lines++; });
    StartGoTrace("127.0.0.1", holder.port());
    log::RemoveObserver(id);
    EXPECT_EQ(lines.load(), 0);
    EXPECT_EQ(get(holder.port(), "/debug/pprof/"), "ok");  // still the holder answering
    StopGoTrace();
}

TEST(Profiling, OnlyLoopbackAddresses)
{
    struct Case {
        const char *in, *out;
    } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"127.0.0.5", "127.0.0.5"}, {"localhost", "localhost"},
                 {"::1", "::1"}, {"10.1.2.3", "127.0.0.1"}, {"0.0.0.0", "127.0.0.1"}, {"", "127.0.0.1"}};
    for (const auto &c : cases) EXPECT_EQ(ProfilingBindAddress(c.in), c.out) << c.in;
}

}  // namespace
