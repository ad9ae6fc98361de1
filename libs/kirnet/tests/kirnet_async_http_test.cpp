// The asynchronous HTTP(S) client against the routed HTTP(S) server:
// answers, binary bodies, failures that still call back, stopped requests,
// and the certificate checks of HTTPS (certificates made with openssl).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "infra/Logging/Logger.h"
#include "kirnet/http/AsyncHttpClient.h"
#include "kirnet/http/HttpServer.h"
#include "tests/support/child_process.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

using namespace Brakmont::Kirnet;
using qorv::test::read_file;
using qorv::test::run_command;
using qorv::test::shell_quote;
using qorv::test::wait_for;

namespace {

// One requester's answers, waited for.
struct Answers {
    // The mutex guards both lists: the callback fills them on the client's loop thread while the
    // test thread waits for them.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int, std::string>> got;
    std::vector<std::string> headers;

    // The returned function keeps a pointer to this object, so the object must outlive every
    // request it was given to. Several requests may share one object; their answers gather in the
    // same lists.
    AsyncHttpCallback fn()
    {
        return [this](const std::shared_ptr<const httpRequestT> &, HttpResponsePtr &resp) {
            std::lock_guard<std::mutex> g(m);
            got.emplace_back(resp->statusCode, resp->body);
            // Reads through resp and its header without a check, so even a failed request has to
            // hand over a complete response. An absent X-A is stored as an empty string, which
            // keeps both lists at the same length.
            headers.push_back(resp->header->get("X-A"));
            cv.notify_all();
        };
    }
    // Answers that came before the call count too, because the condition is tested under the lock
    // before any waiting. The 30 seconds only bound a test that would otherwise hang; the result
    // is then false.
    bool waitCount(size_t n)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(30), [&] { return got.size() >= n; });
    }
};

class KirnetAsyncHttpTest : public ::testing::Test {
protected:
    // Runs once for the suite, so all tests share the certificates, both servers and the session
    // manager. A failed ASSERT leaves only this function.
    static void SetUpTestSuite()
    {
        dir = new qorv::test::TempDir("kirnet-async");
        std::string d = shell_quote(dir->path());
        std::string cmd =
            "cd " + d + " && exec >openssl.log 2>&1 && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
            "-days 2 -subj /CN=AsyncTestCA && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr "
            "-subj /CN=localhost && "
            "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
            "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
            "-extfile ext.cnf";
        ASSERT_EQ(run_command(cmd), 0) << read_file(dir->file("openssl.log"));
        Brakmont::Infra::setLogPath(dir->path().c_str(), "async.log");
        port = qorv::test::free_tcp_port();
        tlsPort = qorv::test::free_tcp_port();
        // Both servers get the same routes through the addresses of the static pointers; they
        // differ later only in certificates and listening address.
        for (CHttpServer **s : {&plain, &tls}) {
            *s = new CHttpServer;
            ASSERT_EQ((*s)->init(1, 30), 0);
            (*s)->addRoute("POST", "/echo", [](const HttpRequestPtr &req, HttpResponsePtr &resp) {
                resp->header->add("X-A", req->header->get("X-Token"));
                resp->body = req->body;
            });
            (*s)->addRoute("GET", "/empty", [](const HttpRequestPtr &, HttpResponsePtr &resp) {
                resp->statusCode = 204;
                resp->reason = "No Content";
            });
            (*s)->addRoute("GET", "/status/{code}", [](const HttpRequestPtr &req, HttpResponsePtr &resp) {
                // The path parameter must be a number, since std::stoi throws otherwise:
                // /status/503 yields "503" and so status 503.
                resp->statusCode = std::stoi(req->pathParams.at("code"));
                resp->body = "chosen";
            });
        }
        ASSERT_EQ(plain->start("127.0.0.1", port), 0);
        ASSERT_EQ(tls->initSslAndSetCerts("", dir->file("srv.pem"), dir->file("srv.key"), ""), 0);
        ASSERT_EQ(tls->start("0.0.0.0", tlsPort), 0);
        ASSERT_EQ(CAsyncHttpClient::initSessionManager(), 0);
    }
    // The servers go first, then the log is reset, and the directory that holds the log file and
    // the certificates goes last.
    static void TearDownTestSuite()
    {
        delete plain;
        delete tls;
        Brakmont::Infra::CLogFile::instance()->reset();
        delete dir;
    }
    static std::string logText()
    {
        // Flushed before reading, so that lines just logged are found in the file.
        Brakmont::Infra::CLogFile::instance()->flush();
        return read_file(Brakmont::Infra::CLogFile::instance()->currentPath());
    }
    static std::shared_ptr<httpRequestT> request(const std::string &host, int p, const std::string &method,
                                                 const std::string &uri, const std::string &body = "")
    {
        auto r = std::make_shared<httpRequestT>();
        r->host = host;
        r->port = p;
        r->method = method;
        r->uri = uri;
        r->body = body;
        r->timeout = 10;
        return r;
    }
    static bool tableEmpty()
    {
        // Polled rather than read once: waitCount can return while the callback is still finishing
        // on the loop thread, and the session may still be in the table then.
        return wait_for([] { return CAsyncHttpReqSessionManager::instance()->sessionCount() == 0; }, 30000);
    }

    static qorv::test::TempDir *dir;
    static int port, tlsPort;
    static CHttpServer *plain, *tls;
};

// Static storage starts as null, so when the set-up stops early the deletes in the tear-down meet
// null pointers, which delete ignores.
qorv::test::TempDir *KirnetAsyncHttpTest::dir;
int KirnetAsyncHttpTest::port, KirnetAsyncHttpTest::tlsPort;
CHttpServer *KirnetAsyncHttpTest::plain, *KirnetAsyncHttpTest::tls;

TEST_F(KirnetAsyncHttpTest, AnswersReachTheRequesterWhole)
{
    // The length is given because construction from the plain literal would stop at the first zero
    // byte and leave only "a".
    std::string binary("a\0b\0c", 5);
    std::string big(300000, 'x');
    // Code that took the body for a C string would cut it to 1000 of its 300000 bytes.
    big[1000] = '\0';
    struct Case {
        const char *what;
        std::shared_ptr<httpRequestT> req;
        int status;
        std::string body;
    } cases[] = {
        {"binary body with zero bytes", request("127.0.0.1", port, "POST", "/echo", binary), 200, binary},
        {"large body, zero byte inside", request("127.0.0.1", port, "POST", "/echo", big), 200, big},
        {"204 without body", request("127.0.0.1", port, "GET", "/empty"), 204, ""},
        {"server's own status", request("127.0.0.1", port, "GET", "/status/503"), 503, "chosen"},
    };
    cases[0].req->header->set("X-Token", "t1");
    for (const Case &c : cases) {
        Answers a;
        CAsyncHttpClient client;
        ASSERT_EQ(client.doRequest(c.req, a.fn(), c.what), 0) << c.what;
        ASSERT_TRUE(a.waitCount(1)) << c.what;
        EXPECT_EQ(a.got[0].first, c.status) << c.what;
        EXPECT_EQ(a.got[0].second, c.body) << c.what;
    }
    EXPECT_TRUE(tableEmpty());
}

TEST_F(KirnetAsyncHttpTest, FailuresStillCallBackAndLeaveTheTable)
{
    Answers a;
    CAsyncHttpClient client;
    // Nothing listens there.
    ASSERT_EQ(client.doRequest(request("127.0.0.1", qorv::test::free_tcp_port(), "GET", "/"), a.fn(), "dead"), 0);
    ASSERT_TRUE(a.waitCount(1));
    // Status 0 with an empty body marks a request that got no HTTP answer. doRequest had still
    // returned 0, because the failure shows only later, through the callback.
    EXPECT_EQ(a.got[0].first, 0);
    EXPECT_EQ(a.got[0].second, "");
    EXPECT_TRUE(tableEmpty());
    // Refused at once: no call back, nothing added.
    EXPECT_EQ(client.doRequest(request("127.0.0.1", port, "post", "/echo"), a.fn(), "lower"), -2);
    // The method is not turned into upper case but refused, and logged as it was given.
    EXPECT_NE(logText().find("[doRequest] invalid method, post"), std::string::npos);
    EXPECT_EQ(client.doRequest(request("", port, "GET", "/"), a.fn(), "nohost"), -1);
    // Read without polling: the table was empty before, and the two refusals were decided inside
    // doRequest.
    EXPECT_EQ(CAsyncHttpReqSessionManager::instance()->sessionCount(), 0u);
    // Many failures in a row do not pile up.
    Answers many;
    // The requests are started without waiting in between, each under its own id from dead0 to
    // dead49, and all report to the same object, so the wait below is for 50 entries.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(client.doRequest(request("127.0.0.1", qorv::test::free_tcp_port(), "GET", "/"), many.fn(),
                                   "dead" + std::to_string(i)),
                  0);
    ASSERT_TRUE(many.waitCount(50));
    EXPECT_TRUE(tableEmpty());
}

TEST_F(KirnetAsyncHttpTest, ASilentServerEndsAtTheTimeOutWithACallBack)
{
    // A listener that never answers (the kernel completes the handshake).
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int silentPort = qorv::test::free_tcp_port();
    a.sin_port = htons(static_cast<uint16_t>(silentPort));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    Answers an;
    CAsyncHttpClient client;
    auto req = request("127.0.0.1", silentPort, "GET", "/");
    // Shorter than the 10 set by request(), and well within the 30 seconds that waitCount allows.
    req->timeout = 1;
    ASSERT_EQ(client.doRequest(req, an.fn(), "silent"), 0);
    ASSERT_TRUE(an.waitCount(1));
    EXPECT_EQ(an.got[0].first, 0);
    EXPECT_TRUE(tableEmpty());
    // Closed only after the callback: closing the listener earlier could reset the connection, and
    // the request would then fail for a reason other than the time-out.
    close(fd);
}

TEST_F(KirnetAsyncHttpTest, AStoppedRequestIsNotCalledBack)
{
    // The server holds the answer until the stop went through: the loop
    // thread is busy in this requester's function of a first request.
    std::mutex m;
    std::condition_variable cv;
    // Both flags are guarded by m. inFirst is set by the callback and letGo by the test; since the
    // waits test the flags, a notification sent before the other side waits is not lost.
    bool inFirst = false, letGo = false;
    AsyncHttpCallback blocking = [&](const std::shared_ptr<const httpRequestT> &, HttpResponsePtr &) {
        std::unique_lock<std::mutex> g(m);
        inFirst = true;
        cv.notify_all();
        // Waiting releases m, which lets the test thread take it to set letGo, while the loop
        // thread stays held here.
        cv.wait(g, [&] { return letGo; });
    };
    Answers stopped;
    CAsyncHttpClient client;
    ASSERT_EQ(client.doRequest(request("127.0.0.1", port, "GET", "/empty"), blocking, "first"), 0);
    {
        std::unique_lock<std::mutex> g(m);
        // The second request may start only once the loop thread is known to be held; otherwise
        // its answer could be delivered before stopRequest.
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return inFirst; }));
    }
    ASSERT_EQ(client.doRequest(request("127.0.0.1", port, "GET", "/empty"), stopped.fn(), "cam-7"), 0);
    // A request is stopped by the id passed to doRequest. The next call names an id never used,
    // which must do no more than write a log line.
    client.stopRequest("cam-7");
    client.stopRequest("cam-unknown");
    {
        std::lock_guard<std::mutex> g(m);
        letGo = true;
    }
    cv.notify_all();
    // Has to come before the check of the answers: once the table is empty both requests are over,
    // so an empty list means the callback was left out and not merely late. It also keeps the
    // locals captured by the first callback alive until that callback is done.
    EXPECT_TRUE(tableEmpty());
    EXPECT_TRUE(stopped.got.empty());
    std::string log = logText();
    EXPECT_NE(log.find("sn:cam-7 callback disabled"), std::string::npos);
    EXPECT_NE(log.find("id:cam-unknown not find"), std::string::npos);
}

TEST_F(KirnetAsyncHttpTest, HttpsChecksTheChainAndTheName)
{
    struct Case {
        const char *what;
        std::string trust;  // SSL_CERT_FILE
        std::string host;
        int status;
    } cases[] = {
        {"trusted chain, address in the certificate", dir->file("ca.pem"), "127.0.0.1", 200},
        {"trusted chain, name in the certificate", dir->file("ca.pem"), "localhost", 200},
        {"trusted chain, issued for another address", dir->file("ca.pem"), "127.0.0.2", 0},
        {"chain the trust store does not hold", dir->file("srv.pem"), "127.0.0.1", 0},
    };
    for (const Case &c : cases) {
        // OpenSSL takes its default trust file from this variable, so it is set anew for each case
        // before the client is made. In the last case the file holds only the server's own
        // certificate and not the CA that signed it, so the chain does not end in a trusted root.
        setenv("SSL_CERT_FILE", c.trust.c_str(), 1);
        Answers a;
        CAsyncHttpClient client(true);
        ASSERT_EQ(client.doRequest(request(c.host, tlsPort, "POST", "/echo", "over tls"), a.fn(), c.what), 0);
        ASSERT_TRUE(a.waitCount(1)) << c.what;
        EXPECT_EQ(a.got[0].first, c.status) << c.what;
        // A failed check looks like any other failed request: status 0, and no part of the echoed
        // body.
        EXPECT_EQ(a.got[0].second, c.status == 200 ? "over tls" : "") << c.what;
    }
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run.
    unsetenv("SSL_CERT_FILE");
    EXPECT_TRUE(tableEmpty());
}

}  // namespace
