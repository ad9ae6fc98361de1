// The routed HTTP(S) server and the blocking clients, driven by curl, by
// Python's http.client and by each other; certificates are made here with
// openssl.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "infra/Logging/Logger.h"
#include "infra/Network/Sock.h"
#include "kirnet/http/HttpClient.h"
#include "kirnet/http/HttpServer.h"
#include "tests/support/child_process.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

using namespace Brakmont::Kirnet;
using qorv::test::read_file;
using qorv::test::run_capture;
using qorv::test::run_command;
using qorv::test::shell_quote;

namespace {

// Paths of the PEM files makePki writes. `key` and `encKey` hold the same private key, the second
// encrypted under a pass phrase, so `cert` goes with either. `otherKey` belongs to no certificate
// and serves the mismatch case.
struct Pki {
    std::string ca, cert, key, encKey, otherKey;
};

// Fills `pki` first and then runs openssl, so the paths are set even when it returns false. True
// means that every command in the chain ended with status 0.
bool makePki(const std::string &dir, Pki &pki)
{
    pki.ca = dir + "/ca.pem";
    pki.cert = dir + "/srv.pem";
    pki.key = dir + "/srv.key";
    pki.encKey = dir + "/srv-enc.key";
    pki.otherKey = dir + "/other.key";
    // The directory becomes part of a shell command line, so it is quoted once here. The commands
    // after the `cd` can then use bare file names.
    std::string d = shell_quote(dir);
    std::string cmd =
        "cd " + d + " && exec >openssl.log 2>&1 && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=KirnetTestCA && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr "
        "-subj /CN=localhost && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
        "-extfile ext.cnf && "
        "openssl pkey -in srv.key -aes256 -passout pass:s3cret -out srv-enc.key && "
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.key";
    return run_command(cmd) == 0;
}

// Writes a map as `key=value;` pairs. The order is that of the sorted keys, not of the route or
// query: `/v1/dev/{id}/{ch}` called with d1 and 2 shows as `ch=2;id=d1;`. An empty map gives an
// empty string.
std::string show(const std::map<std::string, std::string> &m)
{
    std::string s;
    for (const auto &kv : m) s += kv.first + "=" + kv.second + ";";
    return s;
}

// Counts runs of the /v1/smuggled handler over every server that addRoutes has set up. It is
// atomic because a server's thread increments it while the test thread reads it. It has to stay 0,
// so no test may request that route in the ordinary way.
std::atomic<int> smuggledHits{0};

// Registers the same routes on any server, before its start. The order of two pairs is part of the
// tests: `/v1/dev/{id}/{ch}` comes before the more literal `/v1/dev/{id}/info`, which must still
// win for its own path, and /v1/json is added twice.
void addRoutes(CHttpServer &s)
{
    s.addRoute("GET", "/v1/smuggled", [](const HttpRequestPtr &, HttpResponsePtr &resp) {
        ++smuggledHits;
        resp->body = "smuggled";
    });
    s.addRoute("GET", "/v1/a/{id}", [](const HttpRequestPtr &req, HttpResponsePtr &resp) {
        // For a route with a placeholder the tests expect `uri` to be the part before it, so
        // /v1/a/7 reports `/v1/a/` and the 7 is found in `pathParams`.
        resp->body = "m=" + req->method + " uri=" + req->uri + " vars=" + show(req->pathParams) +
                     " query=" + show(req->queryParams);
    });
    s.addRoute("POST", "/v1/dev/{id}/{ch}", [](const HttpRequestPtr &req, HttpResponsePtr &resp) {
        resp->body = "vars=" + show(req->pathParams) + " body=" + req->body;
    });
    s.addRoute("POST", "/v1/dev/{id}/info", [](const HttpRequestPtr &req, HttpResponsePtr &resp) {
        resp->body = "info of " + req->pathParams.at("id");
    });
    s.addRoute("POST", "/v1/echo", [](const HttpRequestPtr &req, HttpResponsePtr &resp) {
        resp->header->add("Content-Type", "application/octet-stream");
        // The clients send `X-Token`, but it is looked up in lower case, so the echo also shows
        // that header names are matched without regard to case.
        resp->header->add("X-Seen-Token", req->header->get("x-token"));
        // Reports the length the handler saw, so a body cut at a NUL byte would show up here as
        // well as in the echo.
        resp->header->add("X-Body-Length", std::to_string(req->body.size()));
        resp->body = req->body;
    });
    s.addRoute("GET", "/v1/empty", [](const HttpRequestPtr &, HttpResponsePtr &resp) {
        resp->statusCode = 204;
        resp->reason = "No Content";
        resp->header->add("X-A", "1");
    });
    s.addRoute("GET", "/v1/json", [](const HttpRequestPtr &, HttpResponsePtr &resp) {
        resp->header->add("Content-Type", "application/json");
        resp->body = "{}";
    });
    // A duplicate of the route above with another body. The tests expect `{}`, so an answer of
    // `second` would mean that a later registration had replaced the earlier one.
    s.addRoute("GET", "/v1/json", [](const HttpRequestPtr &, HttpResponsePtr &resp) { resp->body = "second"; });
    s.addRoute("GET", "/v1/status/{code}", [](const HttpRequestPtr &req, HttpResponsePtr &resp) {
        resp->statusCode = std::stoi(req->pathParams.at("code"));
        resp->reason = "Chosen";
        // Two headers of one name: both must reach the wire, where Python's get_all reads
        // `first,second`. The project's own client gives the first of them from get().
        resp->header->add("X-Rep", "first");
        resp->header->add("X-Rep", "second");
        resp->body = "nope";
    });
    s.addRoute("GET", "/v1/throws", [](const HttpRequestPtr &, HttpResponsePtr &) { throw std::runtime_error("x"); });
}

// One plain and one TLS server, started once and shared by the whole suite. Tests must leave them
// running and unchanged; those that need other limits, or that stop a server, make their own
// CHttpServer.
class KirnetHttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The directory comes first because the certificates and the log file are both placed in
        // it. The log path is set before the servers are made, so their lines go to the file that
        // logText reads.
        dir = new qorv::test::TempDir("kirnet-http");
        ASSERT_TRUE(makePki(dir->path(), pki)) << read_file(dir->file("openssl.log"));
        Brakmont::Infra::setLogPath(dir->path().c_str(), "http.log");
        port = qorv::test::free_tcp_port();
        tlsPort = qorv::test::free_tcp_port();
        plain = new CHttpServer;
        ASSERT_EQ(plain->init(1, 30), 0);
        addRoutes(*plain);
        ASSERT_EQ(plain->start("127.0.0.1", port), 0);
        tls = new CHttpServer;
        ASSERT_EQ(tls->init(1, 30), 0);
        addRoutes(*tls);
        // The certificate and key are loaded between init and start. The encrypted key is used
        // here, so every TLS test also depends on the pass phrase being applied.
        ASSERT_EQ(tls->initSslAndSetCerts("", pki.cert, pki.encKey, "s3cret"), 0);
        ASSERT_EQ(tls->start("0.0.0.0", tlsPort), 0);
    }
    static void TearDownTestSuite()
    {
        // The servers go first, then the log is reset, and the directory that holds the log file
        // goes last. After a set-up that failed early the pointers may still be null, which delete
        // accepts.
        delete plain;
        delete tls;
        Brakmont::Infra::CLogFile::instance()->reset();
        delete dir;
    }

    // curl's status and body.
    static std::pair<int, std::string> curl(const std::vector<std::string> &args)
    {
        // The `-w` format puts a newline and the status code after the body, so a body of `{}`
        // comes out as `{}`, newline, `200`. There is no fail option, so curl still exits with 0
        // on a 404 or 500 and the code can be compared.
        std::vector<std::string> cmd = {"curl", "-s", "-S", "--max-time", "20", "-w", "\n%{http_code}"};
        cmd.insert(cmd.end(), args.begin(), args.end());
        int status = 0;
        std::string out = run_capture(cmd, &status);
        // Searches from the end because the body may hold newlines itself; the last one is the one
        // `-w` added. A curl that failed gives -1 with whatever it printed, which the tests show
        // as the message.
        size_t nl = out.rfind('\n');
        if (status != 0 || nl == std::string::npos) return {-1, out};
        return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
    }
    static std::string url(const std::string &path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
    static std::string tlsUrl(const std::string &path)
    {
        return "https://127.0.0.1:" + std::to_string(tlsPort) + path;
    }
    static std::string logText()
    {
        // Flushes before reading, so that lines still buffered in the logger are in the file when
        // it is searched.
        Brakmont::Infra::CLogFile::instance()->flush();
        return read_file(Brakmont::Infra::CLogFile::instance()->currentPath());
    }

    static qorv::test::TempDir *dir;
    static Pki pki;
    static int port, tlsPort;
    static CHttpServer *plain, *tls;
};

// Static storage starts out as zero, so the pointers are null until SetUpTestSuite assigns them.
qorv::test::TempDir *KirnetHttpTest::dir;
Pki KirnetHttpTest::pki;
int KirnetHttpTest::port, KirnetHttpTest::tlsPort;
CHttpServer *KirnetHttpTest::plain, *KirnetHttpTest::tls;

// First of the program's cases: the line is limited (a caller can send
// unknown routes at will), so it is written for the first unknown route the
// server sees and the others within its interval are only counted.
TEST_F(KirnetHttpTest, AnUnknownRouteIsLoggedWithoutItsQuery)
{
    auto r = curl({url("/no/such/route?token=very-secret-token")});
    EXPECT_EQ(r.first, 404);
    std::string log = logText();
    EXPECT_NE(log.find("Unknown request uri:GET /no/such/route"), std::string::npos);
    EXPECT_EQ(log.find("very-secret-token"), std::string::npos);
    // A flood of them leaves that one line.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(curl({url("/no/such/route/" + std::to_string(i))}).first, 404);
    // The slash at the end of the searched text tells the flood's paths from the first request's:
    // the line logged for `/no/such/route` does not contain `/no/such/route/`, so one match would
    // mean that a second line was written.
    EXPECT_EQ(logText().find("Unknown request uri:GET /no/such/route/"), std::string::npos);
}

TEST_F(KirnetHttpTest, RoutesMatchTheExactPathAndMethod)
{
    // `answer` is compared for status 200 alone; for the other cases the status is the whole
    // check.
    struct Case {
        const char *method, *path, *body;
        int status;
        const char *answer;
    };
    // The first case sends `x` twice and expects `x=1`, so the first value of a repeated query
    // name is kept. The second expects path variables to arrive percent-decoded, `%C3%A9` becoming
    // the two bytes of one UTF-8 letter. A path known under another method gives 405, an unknown
    // path 404, and a handler that throws 500.
    const Case cases[] = {
        {"GET", "/v1/a/7?x=1&y=2&x=9", "", 200, "m=GET uri=/v1/a/ vars=id=7; query=x=1;y=2;"},
        {"GET", "/v1/a/caf%C3%A9", "", 200, "m=GET uri=/v1/a/ vars=id=caf\xC3\xA9; query="},
        {"POST", "/v1/dev/d1/2", "hello", 200, "vars=ch=2;id=d1; body=hello"},
        {"POST", "/v1/dev/d1/info", "", 200, "info of d1"},
        {"GET", "/v1/json", "", 200, "{}"},  // the first of two equal routes stays
        // A route's method is part of it.
        {"POST", "/v1/a/7", "", 405, ""},
        {"DELETE", "/v1/json", "", 405, ""},
        // The whole path, not a piece of it.
        {"GET", "/x/v1/a/7", "", 404, ""},
        {"GET", "/v1/a/", "", 404, ""},
        {"GET", "/v1/a/7/8", "", 404, ""},
        {"POST", "/v1/dev/d1", "", 404, ""},
        {"GET", "/v1/jsonx", "", 404, ""},
        {"GET", "/", "", 404, ""},
        {"GET", "/v1/throws", "", 500, ""},
        {"FOO", "/v1/json", "", 501, ""},  // refused by the HTTP engine itself
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-X", c.method, url(c.path)};
        if (*c.body) args.insert(args.end(), {"--data-binary", c.body});
        auto r = curl(args);
        EXPECT_EQ(r.first, c.status) << c.method << " " << c.path << ": " << r.second;
        if (c.status == 200) {
            EXPECT_EQ(r.second, c.answer) << c.path;
        }
    }
}

TEST_F(KirnetHttpTest, AnswersCarryTheHandlersHeadersAndBody)
{
    auto empty = run_capture({"curl", "-s", "-i", url("/v1/empty")}, nullptr);
    EXPECT_NE(empty.find("HTTP/1.1 204 No Content"), std::string::npos) << empty;
    EXPECT_NE(empty.find("X-A: 1"), std::string::npos) << empty;
    auto json = run_capture({"curl", "-s", "-i", url("/v1/json")}, nullptr);
    EXPECT_NE(json.find("Content-Type: application/json"), std::string::npos) << json;
    // With `-i` the headers are printed before the body, so the last two characters of the output
    // are the whole body.
    EXPECT_EQ(json.substr(json.size() - 2), "{}");
}

TEST_F(KirnetHttpTest, BodiesArriveWholeAndOversizedOnesAreRefused)
{
    std::string big(600, 'q');
    big[300] = '\0';  // bytes after a NUL stay
    // The body goes through a file because a command-line argument ends at its first NUL byte.
    // curl's `--data-binary @file` sends the bytes unaltered.
    std::string file = dir->file("body.bin");
    qorv::test::write_file(file, big);
    auto r = curl({"-H", "X-Token: abc", "--data-binary", "@" + file, url("/v1/echo")});
    EXPECT_EQ(r.first, 200);
    EXPECT_EQ(r.second, big);
    // 2 << 20 is 2097152 bytes, which must be over the server's body limit. The 70000 bytes that
    // the Python test posts must be under it, so a change of the limit has to stay between the
    // two.
    std::string huge(2 << 20, 'z');
    qorv::test::write_file(file, huge);
    r = curl({"--data-binary", "@" + file, url("/v1/echo")});
    EXPECT_EQ(r.first, 413);
}

TEST_F(KirnetHttpTest, TlsWithCurl)
{
    auto r = curl({"--cacert", pki.ca, tlsUrl("/v1/a/5?k=v")});
    EXPECT_EQ(r.first, 200) << r.second;
    EXPECT_EQ(r.second, "m=GET uri=/v1/a/ vars=id=5; query=k=v;");
    r = curl({"--cacert", pki.ca, "--data-binary", "over tls", tlsUrl("/v1/echo")});
    EXPECT_EQ(r.first, 200);
    EXPECT_EQ(r.second, "over tls");
    r = curl({"--cacert", pki.ca, tlsUrl("/missing")});
    EXPECT_EQ(r.first, 404);
    // Plain HTTP on the TLS port gets no answer.
    r = curl({"http://127.0.0.1:" + std::to_string(tlsPort) + "/v1/json"});
    // Either outcome will do: curl may fail, which gives -1, or report some status other than 200.
    EXPECT_NE(r.first, 200);
}

TEST_F(KirnetHttpTest, PythonHttpClient)
{
    // The three plain requests share one HTTPConnection, so they also exercise keep-alive;
    // http.client needs each response read to its end before the next request. The TLS part
    // connects by the name `localhost`, which checks the certificate's DNS entry, where the curl
    // test uses the IP address.
    const char *script = R"PY(
import http.client, ssl, sys
port, tls_port, ca = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
out = []
c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
c.request("POST", "/v1/dev/cam%201/3", body=b"{\"a\":1}", headers={"Content-Type": "application/json"})
r = c.getresponse(); out.append("%d %s" % (r.status, r.read().decode()))
c.request("GET", "/v1/status/418")
r = c.getresponse(); out.append("%d %s %s %s" % (r.status, r.reason, r.read().decode(), ",".join(r.headers.get_all("X-Rep"))))
c.request("PUT", "/v1/echo")
r = c.getresponse(); r.read(); out.append("%d" % r.status)
ctx = ssl.create_default_context(cafile=ca)
s = http.client.HTTPSConnection("localhost", tls_port, context=ctx, timeout=20)
s.request("POST", "/v1/echo", body=b"x" * 70000, headers={"X-Token": "t1"})
r = s.getresponse(); body = r.read(); out.append("%d %d %s" % (r.status, len(body), r.getheader("x-seen-token")))
print("|".join(out))
)PY";
    int status = -1;
    std::string out = run_capture({"python3", "-c", script, std::to_string(port), std::to_string(tlsPort), pki.ca},
                                  &status, "", true);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "200 vars=ch=3;id=cam 1; body={\"a\":1}|418 Chosen nope first,second|405|200 70000 t1\n");
}

// Sends one request with a new client. `*result` gets doRequest's code and the returned response
// holds the answer, and both are needed: the tests expect 0 even when no server answered, and then
// `statusCode` is 0. A negative code stands for a request that was turned down.
HttpResponsePtr plainRequest(const std::string &method, int port, const std::string &uri, const std::string &body,
                             int *result, int timeout = 5)
{
    auto req = std::make_shared<httpRequestT>();
    req->host = "127.0.0.1";
    req->port = port;
    req->method = method;
    req->uri = uri;
    req->body = body;
    req->timeout = timeout;
    req->header->add("X-Token", "plain");
    auto resp = std::make_shared<httpResponseT>();
    CHttpClient client;
    *result = client.doRequest(req, resp);
    return resp;
}

TEST_F(KirnetHttpTest, PlainClient)
{
    int r = 0;
    // The explicit length 3 keeps the bytes after the NUL; built from the literal alone the string
    // would be just `a`.
    auto resp = plainRequest("POST", port, "/v1/echo", std::string("a\0b", 3), &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(resp->statusCode, 200);
    EXPECT_EQ(resp->body, std::string("a\0b", 3));
    EXPECT_EQ(resp->header->get("x-seen-token"), "plain");
    EXPECT_EQ(resp->header->get("X-Body-Length"), "3");

    resp = plainRequest("GET", port, "/v1/status/404?q=1", "", &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(resp->statusCode, 404);
    EXPECT_EQ(resp->body, "nope");
    EXPECT_EQ(resp->header->get("X-Rep"), "first");

    // The client takes the method as written, so lower-case `post` is refused like an unsupported
    // or empty one. The response then keeps the 200 it was created with, so a caller must look at
    // the result code before the status.
    for (const char *bad : {"DELETE", "post", ""}) {
        resp = plainRequest(bad, port, "/v1/json", "", &r);
        EXPECT_EQ(r, -2) << bad;
        EXPECT_EQ(resp->statusCode, 200) << "untouched";
    }
}

TEST_F(KirnetHttpTest, PlainClientWithoutAServer)
{
    // Starts at a value that none of the checks expects, so they pass only if the call really sets
    // it.
    int r = -9;
    auto resp = plainRequest("GET", qorv::test::free_tcp_port(), "/", "", &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(resp->statusCode, 0);
    EXPECT_TRUE(resp->body.empty());
    // Port 0 is turned down with a code of its own, unlike the unused port above, where the
    // connection is tried and the result is 0 with status 0.
    resp = plainRequest("GET", 0, "/", "", &r);
    EXPECT_EQ(r, -5);
}

TEST_F(KirnetHttpTest, ASilentServerEndsAtTheTimeOut)
{
    // Connections complete in the kernel's backlog and are never answered.
    int silentPort = qorv::test::free_tcp_port();
    // Opened for listening, but accept is never called on it. The client can therefore connect and
    // send, and the wait for an answer is what has to end.
    Brakmont::Infra::CSockAcceptor silent;
    ASSERT_EQ(silent.open(Brakmont::Infra::CSockAddr("127.0.0.1", static_cast<uint16_t>(silentPort))), 0);
    int r = -9;
    auto resp = plainRequest("GET", silentPort, "/", "", &r, 1);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(resp->statusCode, 0);
}

// The HTTPS counterpart of plainRequest, with the same reading of `*result` and `statusCode`. A
// failed handshake or certificate check looks to the caller like an absent server: 0 with status
// 0.
HttpResponsePtr tlsRequest(const std::string &host, int port, const std::string &uri, int *result, int retries = 0)
{
    auto req = std::make_shared<httpRequestT>();
    req->host = host;
    req->port = port;
    req->method = "POST";
    req->uri = uri;
    req->body = std::string("x\0y", 3);
    req->retries = retries;
    auto resp = std::make_shared<httpResponseT>();
    CHttpsClient client;
    *result = client.doRequest(req, resp);
    return resp;
}

TEST_F(KirnetHttpTest, TlsClientVerifiesChainAndHost)
{
    // OpenSSL takes its default trust file from this variable. Each tlsRequest makes a new client,
    // so a change made between two calls applies to the next one.
    setenv("SSL_CERT_FILE", pki.ca.c_str(), 1);
    int r = -9;
    for (const char *host : {"127.0.0.1", "localhost"}) {
        auto resp = tlsRequest(host, tlsPort, "/v1/echo", &r);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(resp->statusCode, 200) << host;
        EXPECT_EQ(resp->body, std::string("x\0y", 3)) << host;
    }
    // Not issued for this address.
    auto resp = tlsRequest("127.0.0.2", tlsPort, "/v1/echo", &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(resp->statusCode, 0);
    // A chain the trust store does not hold.
    setenv("SSL_CERT_FILE", pki.cert.c_str(), 1);
    resp = tlsRequest("127.0.0.1", tlsPort, "/v1/echo", &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(resp->statusCode, 0);
    // The variable belongs to the whole process, so it is removed before other tests run. The
    // checks above are EXPECTs, which do not return early, so this line is reached even when one
    // of them fails.
    unsetenv("SSL_CERT_FILE");
    // No server at all.
    resp = tlsRequest("127.0.0.1", qorv::test::free_tcp_port(), "/", &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(resp->statusCode, 0);
}

TEST_F(KirnetHttpTest, ServerKeysAndPassPhrases)
{
    CHttpServer s;
    ASSERT_EQ(s.init(0, 5), 0);
    // The same server object takes certificates several times over; each failing call below
    // differs from this good one in its pass phrase, its key or its certificate path.
    EXPECT_EQ(s.initSslAndSetCerts("", pki.cert, pki.encKey, "s3cret"), 0);
    EXPECT_EQ(s.initSslAndSetCerts("", pki.cert, pki.encKey, "wrong"), -1);
    EXPECT_EQ(s.initSslAndSetCerts("", pki.cert, pki.otherKey, ""), -1);  // does not match
    EXPECT_EQ(s.initSslAndSetCerts("", dir->file("missing.pem"), pki.key, ""), -1);
    // Taken port.
    CHttpServer clash;
    ASSERT_EQ(clash.init(0, 5), 0);
    // `plain` has held this port since the suite's set-up, so start has to report the failed bind.
    EXPECT_EQ(clash.start("127.0.0.1", port), -1);
    EXPECT_EQ(s.stop(), 0);  // never started
}

// A stop that comes before the loop thread runs its loop still ends it.
TEST_F(KirnetHttpTest, StopRightAfterStart)
{
    // Which of the two threads gets ahead varies from run to run, so twenty new servers give the
    // early stop more chances to happen.
    for (int i = 0; i < 20; ++i) {
        CHttpServer s;
        ASSERT_EQ(s.init(0, 5), 0);
        ASSERT_EQ(s.start("127.0.0.1", qorv::test::free_tcp_port()), 0);
        EXPECT_EQ(s.stop(), 0);
    }
}

// The socket blocks: the whole of `bytes` goes, or it fails.
bool sendAll(int fd, const std::string &bytes)
{
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return;
    // without it SIGPIPE would end the test program.
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Counts the places where `what` starts in `s`. The search goes on one character after each match,
// so overlapping matches count too.
size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// Every request that another reader could frame another way is refused
// with 400 and its connection closed: no byte of its body is ever served
// as a request of its own.
TEST_F(KirnetHttpTest, AmbiguousFramingIsRefusedAndTheConnectionClosed)
{
    // A complete request of 38 bytes, sent where a body belongs. A server that ended the body too
    // early would read it as the next request on the connection and run the /v1/smuggled handler.
    const std::string smuggled = "GET /v1/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string n = std::to_string(smuggled.size());
    // With n = 38 the first entry declares both 0 and 38 bytes: a reader that goes by the 0 sees a
    // second request where one that goes by the 38 sees a body. The others put the same doubt into
    // a signed number, a space before the colon, and both kinds of framing at once, in either
    // order.
    const std::string heads[] = {
        "Content-Length: 0\r\nContent-Length: " + n + "\r\n",
        "Content-Length: " + n + "\r\nContent-Length: 0\r\n",
        "Content-Length: +" + n + "\r\n",
        "Transfer-Encoding : chunked\r\n",
        "Transfer-Encoding: chunked\r\nContent-Length: " + n + "\r\n",
        "Content-Length: " + n + "\r\nTransfer-Encoding: chunked\r\n",
    };
    for (const std::string &h : heads) {
        int fd = qorv::test::tcp_connect_from("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        // For the chunked heads, the zero-size chunk ends the body at once, so the request behind
        // it would come next for a reader that honours the chunked coding.
        std::string body = h.find("chunked") != std::string::npos ? "0\r\n\r\n" + smuggled : smuggled;
        ASSERT_TRUE(sendAll(fd, "POST /v1/echo HTTP/1.1\r\nHost: x\r\n" + h + "\r\n" + body));
        std::string got;
        EXPECT_TRUE(qorv::test::read_until_closed(fd, got, 10000)) << h << got;
        close(fd);
        // rfind with position 0 can match only at the start, so this checks that the output begins
        // with the 400 line. The count below then rules out a second response behind it.
        EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << h << got;
        EXPECT_EQ(count(got, "HTTP/1."), 1u) << h << got;
    }
    EXPECT_EQ(smuggledHits.load(), 0);
    // The same body framed one way is served, and the server goes on.
    int fd = qorv::test::tcp_connect_from("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "POST /v1/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + n +
                                "\r\n\r\n" + smuggled));
    std::string got;
    EXPECT_TRUE(qorv::test::read_until_closed(fd, got, 10000));
    close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_EQ(got.substr(got.size() - smuggled.size()), smuggled);
    EXPECT_EQ(smuggledHits.load(), 0);
}

// A head sent a byte at a time is closed at the head deadline, which each
// byte does not restart: on a new connection (from its accept, a TLS
// handshake included) and on a kept-alive one (from the next request's
// first byte).
TEST_F(KirnetHttpTest, AHeadTricklingInIsClosedAtItsDeadline)
{
    CHttpServer s;
    ASSERT_EQ(s.init(0, 30), 0);
    // The limits are the total, the number per address and the head deadline in seconds. Two
    // seconds is far below the 30 given to init, so a close during the trickle comes from the
    // deadline.
    s.setConnectionLimits(100, 100, 2);
    addRoutes(s);
    int p = qorv::test::free_tcp_port();
    ASSERT_EQ(s.start("127.0.0.1", p), 0);
    CHttpServer t;
    ASSERT_EQ(t.init(0, 30), 0);
    t.setConnectionLimits(100, 100, 2);
    addRoutes(t);
    ASSERT_EQ(t.initSslAndSetCerts("", pki.cert, pki.key, ""), 0);
    int tp = qorv::test::free_tcp_port();
    ASSERT_EQ(t.start("127.0.0.1", tp), 0);

    // Sends one byte of an endless header each time the server has said
    // nothing for 100 ms; true when the server closed the connection
    // before 300 bytes (with a silence time-out that each byte restarts, it
    // never would).
    auto trickle = [](int fd, std::string &got) {
        // Three hundred rounds of up to 100 ms are about 30 seconds, while a deadline of 2 seconds
        // should end the loop after some 20 bytes. A failed send counts as closed too, because the
        // close may be noticed there before the poll sees it. Received bytes are kept in `got`, so
        // the callers can check that no answer came.
        for (int i = 0; i < 300; ++i) {
            if (send(fd, i == 0 ? "X-Slow: " : "a", i == 0 ? 8 : 1, MSG_NOSIGNAL) <= 0) return true;
            pollfd q = {fd, POLLIN, 0};
            if (poll(&q, 1, 100) == 1) {
                char buf[4096];
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return true;
                got.append(buf, static_cast<size_t>(n));
            }
        }
        return false;
    };
    {
        int fd = qorv::test::tcp_connect_from("127.0.0.1", p);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, "GET /v1/json HTTP/1.1\r\n"));
        std::string got;
        EXPECT_TRUE(trickle(fd, got)) << "a new connection";
        EXPECT_EQ(got, "");
        close(fd);
    }
    {
        int fd = qorv::test::tcp_connect_from("127.0.0.1", p);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, "GET /v1/json HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string got;
        // The answer may arrive in pieces, so it is read up to its body before the second head
        // begins. Otherwise its bytes would turn up in `got` during the trickle and spoil the
        // check for an empty answer.
        while (got.find("{}") == std::string::npos) {
            pollfd q = {fd, POLLIN, 0};
            ASSERT_EQ(poll(&q, 1, 10000), 1) << got;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0) << got;
            got.append(buf, static_cast<size_t>(n));
        }
        ASSERT_TRUE(sendAll(fd, "GET /v1/json HTTP/1.1\r\n"));
        got.clear();
        EXPECT_TRUE(trickle(fd, got)) << "a kept-alive connection";
        EXPECT_EQ(got, "");
        close(fd);
    }
    {
        // A TLS peer that never starts its handshake.
        int fd = qorv::test::tcp_connect_from("127.0.0.1", tp);
        ASSERT_GE(fd, 0);
        std::string got;
        EXPECT_TRUE(qorv::test::read_until_closed(fd, got, 20000)) << "a silent TLS connection";
        close(fd);
    }
    EXPECT_NE(logText().find("head deadline passed"), std::string::npos);
    // Whole requests are still answered.
    int fd = qorv::test::tcp_connect_from("127.0.0.1", p);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /v1/json HTTP/1.1\r\nConnection: close\r\n\r\n"));
    std::string got;
    EXPECT_TRUE(qorv::test::read_until_closed(fd, got, 10000));
    close(fd);
    EXPECT_EQ(got.substr(got.size() - 2), "{}") << got;
}

// Connections beyond the bounds (all of them, or those of one address)
// take the place of those that have waited longest for a head; a request
// sent whole is answered however many connections trickle.
TEST_F(KirnetHttpTest, AConnectionFloodStaysWithinTheBoundsAndRequestsAreAnswered)
{
    // Four addresses with 30 connections each fill the 120 places exactly. The fifth opens 60,
    // twice its own bound, so both limits are exceeded: 180 connections in all.
    const size_t cap = 120, perAddress = 30;
    CHttpServer s;
    ASSERT_EQ(s.init(0, 30), 0);
    s.setConnectionLimits(cap, perAddress, 60);  // no deadline passes in this test
    addRoutes(s);
    int p = qorv::test::free_tcp_port();
    ASSERT_EQ(s.start("127.0.0.1", p), 0);

    std::vector<int> flood, past;  // `past`: from the address that goes past its own bound
    // Four addresses at their bound (past the cap together), then one past
    // its own bound.
    const char *sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
    for (const char *src : sources) {
        bool one = std::string(src) == "127.0.0.6";
        for (size_t i = 0; i < (one ? 2 * perAddress : perAddress); ++i) {
            int fd = qorv::test::tcp_connect_from(src, p);
            ASSERT_GE(fd, 0) << src;
            // The header line is left without its end, so the head never completes and each of
            // these connections stays among those waiting for one.
            ASSERT_TRUE(sendAll(fd, "GET /v1/json HTTP/1.1\r\nX-Slow: a"));
            (one ? past : flood).push_back(fd);
        }
    }
    // Answered while the flood holds every place it can.
    for (int i = 0; i < 3; ++i) {
        auto r = curl({"http://127.0.0.1:" + std::to_string(p) + "/v1/json"});
        EXPECT_EQ(r.first, 200) << r.second;
        EXPECT_EQ(r.second, "{}");
    }
    int result = 0;
    auto resp = plainRequest("GET", p, "/v1/json", "", &result, 10);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(resp->statusCode, 200);
    // The server's closes as they arrive: the last address keeps no more
    // than its bound, and all of them together no more than the cap.
    EXPECT_GE(qorv::test::wait_peer_closes(past, perAddress, 20000), perAddress);
    const size_t total = 4 * perAddress + 2 * perAddress;
    // The total is 180. With 120 places, 30 of them kept by the last address, the other four can
    // keep 90 of their 120, so at least 180 - 120 - 30 = 30 of theirs must be closed.
    EXPECT_GE(qorv::test::wait_peer_closes(flood, total - cap - perAddress, 20000), total - cap - perAddress);
    for (int fd : flood)
        if (fd >= 0) close(fd);
    for (int fd : past)
        if (fd >= 0) close(fd);
}

}  // namespace
