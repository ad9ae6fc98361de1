// The blocking client against a real HTTP(S) server in the test: answers in
// pieces, chunked bodies, error statuses, slow answers and the receive
// time-out, refused connects, and TLS with certificate and host-name checks.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "httpc/https_client.h"
#include "httpc_test_util.h"

using httpctest::Reply;
using httpctest::TestHttpServer;

namespace {

// The start value -100 differs from every result the tests expect, so a field that was never
// filled cannot pass for a real result.
struct Result {
    int rc = -100;
    int status = -100;
    std::string body;
    int64_t took_ms = 0;
};

// Sends one request with a client and a request object of its own, so nothing carries over between
// calls. `recv_ms` sets the receive time-out; the other two limits stay at 2000 ms. Everything the
// tests need is copied into the Result, because the request and its buffer end with this function.
Result do_request(const std::string &url, const char *method, const std::string &body, int recv_ms = 3000,
                  const std::string &root_ca = "")
{
    Result res;
    HttpRequest req(9, method, url.c_str());
    req.set_headers("Content-Type", "application/json");
    HttpsClient client(9);
    client.set_timeout(2000, recv_ms, 2000);
    // With an empty `root_ca` the client keeps its default, the system's authorities.
    if (!root_ca.empty()) client.set_root_cert_path(root_ca.c_str(), (int)root_ca.size());
    int64_t t0 = httpctest::now_ms();
    // An empty body is passed as null with length 0, which is the form for a request without
    // Content-Length.
    res.rc = client.http_do_request(&req, body.empty() ? nullptr : body.data(), (int)body.size());
    res.took_ms = httpctest::now_ms() - t0;
    res.status = req.get_resp_status();
    int len = 0;
    const char *b = req.get_resp_body(&len);
    // Uses the length reported by the request and not a terminating zero. With no body the pointer
    // is null and res.body stays empty.
    if (b) res.body.assign(b, (size_t)len);
    return res;
}

}  // namespace

class BlockingClientTest : public httpctest::PkiSuite {};

TEST_F(BlockingClientTest, PlainAnswers)
{
    struct Case {
        const char *name;
        std::vector<std::string> pieces;
        int gap_ms;
        bool close_after;
        bool ok;
        int status;
        std::string body;
    };
    // The 304 answer has neither a length nor a close, so the client must know that this status
    // never has a body and stop at the blank line. The answer cut off inside its body brings 3 of
    // the 10 bytes announced and must fail, although its status line was fine.
    const Case cases[] = {
        {"whole", {TestHttpServer::answer(200, "{\"code\":1000}")}, 0, true, true, 200, "{\"code\":1000}"},
        {"split across reads",
         {"HTTP/1.1 2", "00 OK\r\nContent-Le", "ngth: 11\r\n", "\r\nhello", " world"},
         40, true, true, 200, "hello world"},
        {"chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWi", "ki\r\n5\r\npedia\r\n", "0\r\n\r\n"},
         30, false, true, 200, "Wikipedia"},
        {"error status with body", {TestHttpServer::answer(500, "{\"err\":1}")}, 0, true, true, 500, "{\"err\":1}"},
        {"304 head only, connection kept", {"HTTP/1.1 304 Not Modified\r\n\r\n"}, 0, false, true, 304, ""},
        {"body until close", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nab", "c"}, 30, true, true, 200, "abc"},
        {"closed inside the body", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, 0, true, false, 200, ""},
        {"not http", {"SSH-2.0-OpenSSH\r\n\r\n"}, 0, true, false, 0, ""},
        {"closed without answer", {}, 0, true, false, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer srv;
        Reply r;
        r.pieces = c.pieces;
        r.gap_ms = c.gap_ms;
        r.close_after = c.close_after;
        srv.set_reply(r);
        ASSERT_TRUE(srv.start());
        std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/v1/x?y=1";
        Result res = do_request(url, "POST", "{\"a\":1}");
        EXPECT_EQ(res.rc == 0, c.ok) << res.rc;
        // Status and body are compared for successful rows only; for the others the result code
        // decides.
        if (c.ok) {
            EXPECT_EQ(res.status, c.status);
            EXPECT_EQ(res.body, c.body);
            // The limit is below the 3000 ms receive time-out, so an answer that was only
            // completed by waiting for that time-out fails here.
            EXPECT_LT(res.took_ms, 2500) << "waited for the server to close";
        }
        // Checked for the failing rows too: a bad answer does not change what was sent. The body
        // {"a":1} is 7 bytes long.
        auto reqs = srv.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0],
                  "POST /v1/x?y=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: 7\r\n\r\n{\"a\":1}");
    }
}

// The URL ends after the port, so this also shows that a missing path is sent as "/".
TEST_F(BlockingClientTest, RequestWithoutBodyHasNoContentLength)
{
    TestHttpServer srv;
    Reply r;
    r.pieces = {TestHttpServer::answer(200, "x")};
    srv.set_reply(r);
    ASSERT_TRUE(srv.start());
    Result res = do_request("http://127.0.0.1:" + std::to_string(srv.port()), "GET", "");
    ASSERT_EQ(res.rc, 0);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0], "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n\r\n");
}

// 400 ms is 0 in whole seconds, and a socket time-out of zero means waiting without limit. Such a
// client would wait for the server's answer at 2500 ms and exceed the 2000 ms allowed. Plain and
// TLS connections are both tried.
TEST_F(BlockingClientTest, SlowAnswerHitsTheSubSecondReceiveTimeout)
{
    struct Case {
        bool tls;
    };
    for (Case c : {Case{false}, Case{true}}) {
        SCOPED_TRACE(c.tls ? "https" : "http");
        TestHttpServer srv(c.tls ? httpctest::make_server_ctx(s_pki->cert, s_pki->key) : nullptr);
        Reply r;
        r.pieces = {TestHttpServer::answer(200, "late")};
        r.delay_before_ms = 2500;
        srv.set_reply(r);
        ASSERT_TRUE(srv.start());
        std::string url = std::string(c.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(srv.port()) + "/";
        Result res = do_request(url, "GET", "", 400, s_pki->ca);
        EXPECT_NE(res.rc, 0);
        EXPECT_GE(res.took_ms, 300);
        EXPECT_LT(res.took_ms, 2000) << "a time-out under one second must not mean 'no time-out'";
    }
}

// The counterpart of the test above: with 300 ms of delay and a limit of 1500 ms the time-out must
// not strike early.
TEST_F(BlockingClientTest, AnswerWithinTheTimeoutIsTaken)
{
    TestHttpServer srv;
    Reply r;
    r.pieces = {TestHttpServer::answer(200, "slow but in time")};
    r.delay_before_ms = 300;
    srv.set_reply(r);
    ASSERT_TRUE(srv.start());
    Result res = do_request("http://127.0.0.1:" + std::to_string(srv.port()) + "/", "GET", "", 1500);
    EXPECT_EQ(res.rc, 0);
    EXPECT_EQ(res.body, "slow but in time");
}

TEST_F(BlockingClientTest, RefusedConnectAndUnknownSchemeFail)
{
    httpctest::RefusingPort refusing;
    Result res = do_request("http://127.0.0.1:" + std::to_string(refusing.port()) + "/x", "GET", "");
    EXPECT_NE(res.rc, 0);
    EXPECT_LT(res.took_ms, 1500);
    EXPECT_EQ(res.status, -1) << "no response bytes";

    // A listening server is used so that its accept count of 0 shows the scheme itself was
    // refused; on a closed port nothing could be told from the failure.
    TestHttpServer srv;
    ASSERT_TRUE(srv.start());
    res = do_request("ftp://127.0.0.1:" + std::to_string(srv.port()) + "/x", "GET", "");
    EXPECT_EQ(res.rc, -1);
    httpctest::sleep_ms(50);
    EXPECT_EQ(srv.accepted(), 0) << "no connection for an unknown scheme";

    res = do_request("not a url", "GET", "");
    EXPECT_NE(res.rc, 0);
}

// Each accepted row differs from the refused ones in one respect: the host in the certificate, its
// issuer, or the authorities the client was given.
TEST_F(BlockingClientTest, TlsPeerIsVerified)
{
    struct Case {
        const char *name;
        std::string cert, key;
        const char *host;
        std::string root;  // "" = the system's trusted authorities
        bool ok;
    };
    const Case cases[] = {
        {"our CA, IP address", s_pki->cert, s_pki->key, "127.0.0.1", s_pki->ca, true},
        {"our CA, DNS name", s_pki->cert, s_pki->key, "localhost", s_pki->ca, true},
        {"certificate for another host", s_pki->other_cert, s_pki->other_key, "127.0.0.1", s_pki->ca, false},
        {"certificate for another host name", s_pki->other_cert, s_pki->other_key, "localhost", s_pki->ca, false},
        {"certificate from an unknown CA", s_pki->rogue_cert, s_pki->rogue_key, "127.0.0.1", s_pki->ca, false},
        {"test CA not among the system's", s_pki->cert, s_pki->key, "127.0.0.1", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer srv(httpctest::make_server_ctx(c.cert, c.key));
        Reply r;
        r.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsec", "ret"};
        r.gap_ms = 20;
        srv.set_reply(r);
        ASSERT_TRUE(srv.start());
        std::string url = std::string("https://") + c.host + ":" + std::to_string(srv.port()) + "/v1/tls";
        Result res = do_request(url, "POST", "{}", 3000, c.root);
        EXPECT_EQ(res.rc == 0, c.ok) << res.rc;
        if (c.ok) {
            EXPECT_EQ(res.status, 200);
            EXPECT_EQ(res.body, "secret");
            auto reqs = srv.requests();
            ASSERT_EQ(reqs.size(), 1u);
            const std::string start = "POST /v1/tls HTTP/1.1\r\nHost: " + std::string(c.host) + "\r\n";
            // Only the start is compared. It shows that Host carries the name or the address
            // exactly as the URL has it, without the port.
            EXPECT_EQ(reqs[0].compare(0, start.size(), start), 0) << reqs[0];
        } else {
            EXPECT_EQ(res.status, -1) << "nothing was read from an untrusted peer";
            EXPECT_TRUE(srv.requests().empty() || srv.requests()[0].empty()) << "the request went to an untrusted peer";
        }
    }
}

TEST_F(BlockingClientTest, TlsSettingsThatDoNotFitAreRefused)
{
    HttpsClient c(1);
    // 200 characters are more than each of the four setters takes, and each must return -1 and not
    // cut the value short. The real CA path is accepted afterwards, so a refusal does not block a
    // later call.
    std::string long_path(200, 'p');
    EXPECT_EQ(c.set_root_cert_path(long_path.c_str(), (int)long_path.size()), -1);
    EXPECT_EQ(c.set_local_cert_path(long_path.c_str(), (int)long_path.size()), -1);
    EXPECT_EQ(c.set_local_private_key_path(long_path.c_str(), (int)long_path.size()), -1);
    EXPECT_EQ(c.set_set_local_private_key_passwd(long_path.c_str(), (int)long_path.size()), -1);
    EXPECT_EQ(c.set_root_cert_path(s_pki->ca.c_str(), (int)s_pki->ca.size()), 0);
    // set_timeout() has not been called on this client, so these are the defaults.
    EXPECT_EQ(c.get_connect_timeout(), 5000);
    EXPECT_EQ(c.get_recv_timeout(), 5000);
    EXPECT_EQ(c.get_send_timeout(), 5000);
}

// The server's certificate is one that other tests accept, so the missing CA file is what makes
// the request fail. The accept count of 0 shows that it fails before a connection is opened.
TEST_F(BlockingClientTest, MissingCaFileFailsBeforeConnecting)
{
    TestHttpServer srv(httpctest::make_server_ctx(s_pki->cert, s_pki->key));
    ASSERT_TRUE(srv.start());
    Result res = do_request("https://127.0.0.1:" + std::to_string(srv.port()) + "/", "GET", "", 2000,
                            s_dir->file("missing-ca.pem"));
    EXPECT_NE(res.rc, 0);
    httpctest::sleep_ms(50);
    EXPECT_EQ(srv.accepted(), 0);
}
