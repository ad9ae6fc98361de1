// The asynchronous per-worker client against a real HTTP(S) server in the
// test: real answers in pieces, failures that can be told from answers,
// time-outs, requests in parallel, TLS with certificate and host-name checks,
// and the answers reaching a connection on its worker thread while the
// worker keeps running its loop.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "config/tolm_config.h"
#include "net/http_client.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "httpc_test_util.h"
#include "net_test_util.h"
#include "token_test_util.h"

using httpctest::Reply;
using httpctest::TestHttpServer;

namespace {

// Milliseconds since the epoch on the system's real-time clock, the scale of a message's
// m_start_ms. The tests measure elapsed time with httpctest::now_ms() instead, and no test
// subtracts a value of one clock from a value of the other.
uint64_t wall_ms()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The seconds are widened to 64 bits before the multiplication, so the product cannot overflow
    // a narrower time_t. For example, 2 s and 345678901 ns give 2000 + 345 = 2345; the rest of the
    // nanoseconds is cut off, not rounded.
    return (uint64_t)ts.tv_sec * 1000ull + (uint64_t)ts.tv_nsec / 1000000ull;
}

// Builds a POST message with fixed fields, so that the tests can compare the request text on the
// server and the fields echoed in the answer. The message is on the heap and add_new_msg() takes
// it over: no test deletes one. A test that needs other values must set them before add_new_msg(),
// because from then on the client may already be working on the message.
HttpClientMsg *make_msg(uint16_t port, const std::string &body, const std::string &extra = "",
                        const std::string &host = "127.0.0.1")
{
    auto *m = new HttpClientMsg();
    // A made-up address that must never be dereferenced. The client is only expected to hand it
    // back unchanged in the answer; the worker test at the end, where the connection is really
    // used, replaces it.
    m->m_conn = reinterpret_cast<TolmConnection *>(0x1234);
    m->m_method = "POST";
    m->m_host = host;
    m->m_port = port;
    // The path has no leading slash while the query brings its own question mark; the server is
    // expected to see them joined as "/v1/paas/x?q=1".
    m->m_path = "v1/paas/x";
    m->m_query = "?q=1";
    m->m_req_device_id = "D1";
    m->m_body = body;
    m->m_link_key = "LK";
    m->m_api_method = "get_url_by_time";
    // Content-Type is set first, but the request text expected in
    // RealAnswersCarryTheServersStatusAndBody has Authorization first, so the order of these two
    // assignments does not decide the order on the wire.
    m->m_headers["Content-Type"] = "application/json";
    m->m_headers["Authorization"] = "Bearer t";
    // The request's time-out runs from this stamp and not from the moment the client takes the
    // message up.
    m->m_start_ms = wall_ms();
    m->m_extra = extra;
    m->m_log_id = 77;
    return m;
}

using RespList = std::vector<std::unique_ptr<HttpClientResp>>;

// Polls the client until `n` answers are there or the time is up, and returns what has come so
// far, so callers have to check the size. One poll takes all waiting answers, which means the
// result can also hold more than `n`. Where a test expects no answer, the call lasts the full
// `timeout_ms`, and that wait is what makes the empty result meaningful.
RespList wait_resps(HttpClient &c, size_t n, int timeout_ms)
{
    RespList out;
    int64_t end = httpctest::now_ms() + timeout_ms;
    while (out.size() < n && httpctest::now_ms() < end) {
        std::list<HttpClientResp *> l;
        c.get_resp_msgs(l);
        // The list holds raw pointers that now belong to the caller; wrapping each one at once
        // frees the answers together with the returned list.
        for (HttpClientResp *r : l) out.emplace_back(r);
        if (out.size() < n) httpctest::sleep_ms(5);
    }
    return out;
}

// The fields of a failure's JSON body. They are filled only when `ok` is true; otherwise they keep
// their defaults, so tests check `ok` first.
struct ErrorBody {
    bool ok = false;
    std::string method, request_id, message;
    int errorcode = 0;
};

// Expects "method" and "request_id" at the top level and "errorcode" and "message" inside "error".
// If one of the four is absent or has the wrong type, `ok` stays false and nothing is copied, so a
// half-formed body cannot pass for a good one.
ErrorBody parse_error_body(const std::string &s)
{
    ErrorBody e;
    cJSON *root = cJSON_Parse(s.c_str());
    if (!root) return e;
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(root, "method");
    const cJSON *r = cJSON_GetObjectItemCaseSensitive(root, "request_id");
    const cJSON *err = cJSON_GetObjectItemCaseSensitive(root, "error");
    // `err` is null when the body has no "error" object. cJSON then returns null for the lookups
    // in it, and its type checks answer false for null, so no separate test is needed.
    const cJSON *code = cJSON_GetObjectItemCaseSensitive(err, "errorcode");
    const cJSON *msg = cJSON_GetObjectItemCaseSensitive(err, "message");
    if (cJSON_IsString(m) && cJSON_IsString(r) && cJSON_IsNumber(code) && cJSON_IsString(msg)) {
        e.ok = true;
        e.method = m->valuestring;
        e.request_id = r->valuestring;
        e.errorcode = code->valueint;
        e.message = msg->valuestring;
    }
    // The valuestring pointers belong to the tree, so the tree may go only after they have been
    // copied into the std::string members.
    cJSON_Delete(root);
    return e;
}

}  // namespace

// The TLS tests take their certificates and keys from the suite's s_pki and the name of a missing
// file from s_dir; the plain HTTP tests need neither.
class AsyncClientTest : public httpctest::PkiSuite {};

// One client handles all cases in turn while each case has a server of its own, so an answer or a
// parser state left over from one case would show up in the next.
TEST_F(AsyncClientTest, RealAnswersCarryTheServersStatusAndBody)
{
    struct Case {
        const char *name;
        std::vector<std::string> pieces;
        int gap_ms;
        bool close_after;
        int status;
        std::string body;
    };
    // In the split case four pieces, 40 ms apart, cut through the status line, the header block
    // and the body; "ab" and "cd" together make up the 4 bytes announced. The chunked and the
    // empty 500 case leave the connection open, so their end has to be found from the last chunk
    // or from the length 0. The body without a length ends only when the server closes.
    const Case cases[] = {
        {"200", {TestHttpServer::answer(200, "{\"code\":1000}")}, 0, true, 200, "{\"code\":1000}"},
        {"404 with body", {TestHttpServer::answer(404, "{\"msg\":\"no\"}")}, 0, true, 404, "{\"msg\":\"no\"}"},
        {"split across reads", {"HTTP/1.1 200 O", "K\r\nContent-Length: 4\r\n", "\r\nab", "cd"}, 40, true, 200, "abcd"},
        {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "2\r\nde\r\n0\r\n\r\n"}, 30,
         false, 200, "abcde"},
        {"body until close", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nxy", "z"}, 30, true, 200, "xyz"},
        {"500 empty", {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"}, 0, false, 500, ""},
    };
    HttpClient client(77);
    ASSERT_EQ(client.init("", "", ""), 0);
    EXPECT_FALSE(client.uses_tls());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer srv;
        Reply r;
        r.pieces = c.pieces;
        r.gap_ms = c.gap_ms;
        r.close_after = c.close_after;
        srv.set_reply(r);
        ASSERT_TRUE(srv.start());
        client.add_new_msg(make_msg(srv.port(), "{\"request_id\":\"r-1\"}", "EXTRA"));
        RespList resps = wait_resps(client, 1, 5000);
        ASSERT_EQ(resps.size(), 1u);
        const HttpClientResp &a = *resps[0];
        EXPECT_EQ(a.m_resp_status, c.status);
        EXPECT_EQ(a.m_body, c.body);
        EXPECT_EQ(a.m_conn, reinterpret_cast<TolmConnection *>(0x1234));
        EXPECT_EQ(a.m_link_key, "LK");
        EXPECT_EQ(a.m_api_method, "get_url_by_time");
        EXPECT_EQ(a.m_extra, "EXTRA");
        auto reqs = srv.requests();
        ASSERT_EQ(reqs.size(), 1u);
        // The whole request is compared, so header order, the Host value without the port and the
        // length all count. The body {"request_id":"r-1"} is the 20 bytes given in Content-Length.
        EXPECT_EQ(reqs[0],
                  "POST /v1/paas/x?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer t\r\n"
                  "Content-Type: application/json\r\nContent-Length: 20\r\n\r\n{\"request_id\":\"r-1\"}");
        // An answer can be fetched before its request has left the count, so the count is polled
        // and not read once.
        EXPECT_TRUE(httpctest::wait_until([&] { return client.in_flight_count() == 0; }, 6000))
            << "a finished request is deleted";
    }
}

// Each way of failing must give exactly one answer with a negative status, the caller's fields and
// a JSON body whose method and request_id come from the request.
TEST_F(AsyncClientTest, FailuresAreAnsweredWithANegativeStatusAndTheErrorBody)
{
    struct Case {
        const char *name;
        int kind;  // 0 refused port, 1 closed without answer, 2 not http, 3 empty host
        std::vector<int> statuses;
        std::vector<std::string> messages;
    };
    // `statuses` and `messages` belong together by index. A refused connect may be noticed at
    // either of two points, so that case accepts two pairs; the other cases have one possible
    // outcome.
    const Case cases[] = {
        {"refused", 0, {HTTP_CLIENT_STATUS_CONNECT_FAILED, HTTP_CLIENT_STATUS_FAILED},
         {"request connect failed", "request failed!"}},
        {"closed without answer", 1, {HTTP_CLIENT_STATUS_FAILED}, {"request failed!"}},
        {"not http", 2, {HTTP_CLIENT_STATUS_FAILED}, {"request failed!"}},
        {"no host", 3, {HTTP_CLIENT_STATUS_CONNECT_FAILED}, {"request connect failed"}},
    };
    HttpClient client(77);
    ASSERT_EQ(client.init("", "", ""), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        httpctest::RefusingPort refusing;
        TestHttpServer srv;
        Reply r;
        // The other cases leave the reply without pieces, so in case 1 the client gets no bytes
        // before the connection ends.
        if (c.kind == 2) r.pieces = {"SSH-2.0-x\r\n\r\n"};
        srv.set_reply(r);
        ASSERT_TRUE(srv.start());
        uint16_t port = c.kind == 0 ? refusing.port() : srv.port();
        // "request_id" is not the first member of the body here. The value "r-7" expected below
        // can only come from this body, as make_msg() sets it nowhere else.
        client.add_new_msg(make_msg(port, "{\"a\":1,\"request_id\":\"r-7\"}", "", c.kind == 3 ? "" : "127.0.0.1"));
        RespList resps = wait_resps(client, 1, 5000);
        ASSERT_EQ(resps.size(), 1u);
        const HttpClientResp &a = *resps[0];
        EXPECT_LT(a.m_resp_status, 0) << "a failure is never reported as an HTTP status";
        bool known = false;
        // Finds the pair that belongs to the status received and checks the message of that pair.
        // A status outside the list leaves `known` false and fails after the loop.
        for (size_t i = 0; i < c.statuses.size(); i++) {
            if (a.m_resp_status != c.statuses[i]) continue;
            known = true;
            ErrorBody e = parse_error_body(a.m_body);
            ASSERT_TRUE(e.ok) << a.m_body;
            EXPECT_EQ(e.message, c.messages[i]);
            EXPECT_EQ(e.method, "get_url_by_time");
            EXPECT_EQ(e.request_id, "r-7");
            EXPECT_EQ(e.errorcode, -1);
        }
        EXPECT_TRUE(known) << a.m_resp_status;
        EXPECT_EQ(a.m_link_key, "LK");
        EXPECT_TRUE(wait_resps(client, 1, 300).empty()) << "exactly one answer per request";
    }
}

TEST_F(AsyncClientTest, FailedRequestsDoNotLogTheirBody)
{
    // Bodies of device commands carry play URLs with their tokens.
    const std::string secret = "tolm://10.0.0.1:7000/live/dev?token=SECRET-TOKEN-4711";
    HttpClient client(78);
    ASSERT_EQ(client.init("", "", ""), 0);
    httpctest::RefusingPort refusing;
    // The capture starts before the request is queued, so that it also gets lines written as soon
    // as the connect fails.
    token_test::LogCapture log;
    client.add_new_msg(make_msg(refusing.port(), "{\"url\":\"" + secret + "\"}"));
    RespList resps = wait_resps(client, 1, 5000);
    ASSERT_EQ(resps.size(), 1u);
    EXPECT_LT(resps[0]->m_resp_status, 0);
    // Shows that the failure was logged at all. Without this check the next one would also pass on
    // an empty log.
    EXPECT_TRUE(log.contains("reason:")) << log.text();
    EXPECT_FALSE(log.contains("SECRET-TOKEN-4711")) << log.text();
}

// The method name has 150 + 8 = 158 characters and the request id has 90, so the two alone exceed
// the 127 allowed. The client has to shorten the values and still close every string and brace.
// Only the message is checked for its full text; the method and the id in the body may be cut.
TEST_F(AsyncClientTest, ErrorBodyStaysWithin127CharactersAndValidJson)
{
    HttpClient client(77);
    ASSERT_EQ(client.init("", "", ""), 0);
    httpctest::RefusingPort refusing;
    HttpClientMsg *m = make_msg(refusing.port(), "{\"request_id\":\"" + std::string(90, 'r') + "\"}");
    // The quotes at the end would break the JSON if they were copied into the body without
    // escaping.
    m->m_api_method = std::string(150, 'm') + "\"quoted\"";
    client.add_new_msg(m);
    RespList resps = wait_resps(client, 1, 5000);
    ASSERT_EQ(resps.size(), 1u);
    EXPECT_LE(resps[0]->m_body.size(), 127u);
    ErrorBody e = parse_error_body(resps[0]->m_body);
    ASSERT_TRUE(e.ok) << resps[0]->m_body;
    EXPECT_TRUE(e.message == "request connect failed" || e.message == "request failed!") << e.message;
    EXPECT_EQ(resps[0]->m_api_method, std::string(150, 'm') + "\"quoted\"") << "the answer keeps the full name";
}

TEST_F(AsyncClientTest, SilentServerGetsTheTimeoutAnswerOnTime)
{
    HttpClient client(77);
    // Set before init() here and in the next test, so the limit holds from the first request on.
    client.set_request_timeout(400);
    ASSERT_EQ(client.init("", "", ""), 0);
    TestHttpServer srv;
    Reply r;
    r.never = true;
    srv.set_reply(r);
    ASSERT_TRUE(srv.start());
    int64_t t0 = httpctest::now_ms();
    client.add_new_msg(make_msg(srv.port(), "{}"));
    RespList resps = wait_resps(client, 1, 5000);
    int64_t took = httpctest::now_ms() - t0;
    ASSERT_EQ(resps.size(), 1u);
    EXPECT_EQ(resps[0]->m_resp_status, HTTP_CLIENT_STATUS_TIMEOUT);
    EXPECT_EQ(parse_error_body(resps[0]->m_body).message, "request timeout");
    // The lower bound leaves 50 ms of tolerance below the 400 ms set. The upper bound lies well
    // under the loop's 5 s wait, so a time-out that is only noticed when that wait ends fails
    // here.
    EXPECT_GE(took, 350);
    EXPECT_LT(took, 3000) << "the time-out is held back by the loop's 5 s wait";
    EXPECT_TRUE(httpctest::wait_until([&] { return srv.closed_by_peer() == 1; }, 2000)) << "the socket is closed";
    // The request leaves the count just after its socket is closed.
    EXPECT_TRUE(httpctest::wait_until([&] { return client.in_flight_count() == 0; }, 2000));
}

// The message is 5000 ms old and the limit is 3000 ms, so it is 2000 ms overdue when queued and
// must be answered at once. Counted from the queueing instead, the limit would still be open when
// the server answers after 2000 ms, and the status would be 200.
TEST_F(AsyncClientTest, TimeoutCountsFromCreationSoQueueingTimeIsIncluded)
{
    HttpClient client(77);
    client.set_request_timeout(3000);
    ASSERT_EQ(client.init("", "", ""), 0);
    TestHttpServer srv;
    Reply r;
    r.pieces = {TestHttpServer::answer(200, "late")};
    r.delay_before_ms = 2000;
    srv.set_reply(r);
    ASSERT_TRUE(srv.start());
    HttpClientMsg *m = make_msg(srv.port(), "{}");
    m->m_start_ms = wall_ms() - 5000;  // created long ago
    int64_t t0 = httpctest::now_ms();
    client.add_new_msg(m);
    RespList resps = wait_resps(client, 1, 3000);
    ASSERT_EQ(resps.size(), 1u);
    EXPECT_EQ(resps[0]->m_resp_status, HTTP_CLIENT_STATUS_TIMEOUT);
    EXPECT_LT(httpctest::now_ms() - t0, 1500) << "counted from now instead of from the request's creation";
}

// The slow request is queued first, so a client that works through its queue one by one would
// deliver "slow" first and only after 2000 ms. The large body is there to need more than one write
// to the socket.
TEST_F(AsyncClientTest, RequestsRunInParallelAndLargeBodiesAreWrittenWhole)
{
    HttpClient client(77);
    ASSERT_EQ(client.init("", "", ""), 0);
    TestHttpServer srv;
    srv.set_responder([](const std::string &req) {
        Reply r;
        bool slow = req.find("slow") != std::string::npos;
        // The fast reply is the size of the request as the server received it, which lets the test
        // check the upload through the answer alone. The large body consists of 'b' only, so it
        // can never match "slow".
        r.pieces = {TestHttpServer::answer(200, slow ? "slow" : std::to_string(req.size()))};
        r.delay_before_ms = slow ? 2000 : 0;
        return r;
    });
    ASSERT_TRUE(srv.start());
    int64_t t0 = httpctest::now_ms();
    client.add_new_msg(make_msg(srv.port(), "{\"slow\":1}", "slow"));
    std::string big(300000, 'b');
    client.add_new_msg(make_msg(srv.port(), big, "big"));
    RespList first = wait_resps(client, 1, 3000);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]->m_extra, "big");
    EXPECT_LT(httpctest::now_ms() - t0, 1500) << "the fast request waited for the slow one";
    size_t head = std::string("POST /v1/paas/x?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer t\r\n"
                              "Content-Type: application/json\r\nContent-Length: 300000\r\n\r\n")
                      .size();
    // The request line and the headers with their blank line take 130 bytes, so the expected
    // answer is "300130".
    EXPECT_EQ(first[0]->m_body, std::to_string(head + big.size())) << "the server got the whole body";
    RespList second = wait_resps(client, 1, 3000);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]->m_extra, "slow");
    EXPECT_EQ(second[0]->m_body, "slow");
}

// The refused cases separate two checks: a certificate made for another host, tried by address and
// by name, and one from a CA the client was not given. All cases use the same client, so a refused
// peer must not spoil later requests.
TEST_F(AsyncClientTest, TlsRequestsVerifyTheServer)
{
    struct Case {
        const char *name;
        std::string cert, key;
        const char *host;
        bool ok;
    };
    const Case cases[] = {
        {"trusted, IP address", s_pki->cert, s_pki->key, "127.0.0.1", true},
        {"trusted, DNS name", s_pki->cert, s_pki->key, "localhost", true},
        {"another host's certificate", s_pki->other_cert, s_pki->other_key, "127.0.0.1", false},
        {"another host's certificate, DNS name", s_pki->other_cert, s_pki->other_key, "localhost", false},
        {"unknown CA", s_pki->rogue_cert, s_pki->rogue_key, "127.0.0.1", false},
    };
    HttpClient client(77);
    // The path has to be set before init(), which is where the CA file is loaded; InitResults
    // shows init() failing when that file is missing.
    client.set_root_cert_path(s_pki->ca);
    ASSERT_EQ(client.init(s_pki->cert, s_pki->key_enc, s_pki->passwd), 0);
    EXPECT_TRUE(client.uses_tls());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer srv(httpctest::make_server_ctx(c.cert, c.key));
        Reply r;
        r.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"code\":", "1}"};
        r.gap_ms = 20;
        srv.set_reply(r);
        ASSERT_TRUE(srv.start());
        // A TLS record carries at most 16384 bytes of data, so this body needs at least 7 records
        // and cannot go out in a single one.
        std::string body(100000, 'x');
        client.add_new_msg(make_msg(srv.port(), body, "", c.host));
        RespList resps = wait_resps(client, 1, 5000);
        ASSERT_EQ(resps.size(), 1u);
        if (c.ok) {
            EXPECT_EQ(resps[0]->m_resp_status, 200);
            EXPECT_EQ(resps[0]->m_body, "{\"code\":1}");
            auto reqs = srv.requests();
            ASSERT_EQ(reqs.size(), 1u);
            // The offset of the blank line plus its 4 bytes plus the body length must be the whole
            // request: nothing missing and nothing sent twice.
            EXPECT_EQ(reqs[0].size(), reqs[0].find("\r\n\r\n") + 4 + body.size());
        } else {
            // The TCP connection itself succeeds here and the failure comes in the handshake,
            // hence the general status and not the one for a failed connect.
            EXPECT_EQ(resps[0]->m_resp_status, HTTP_CLIENT_STATUS_FAILED);
            EXPECT_EQ(parse_error_body(resps[0]->m_body).message, "request failed!");
            // The server may have recorded no request or an empty one, depending on how far the
            // connection got; both mean that no request bytes arrived.
            EXPECT_TRUE(srv.requests().empty() || srv.requests()[0].empty())
                << "the request went to an untrusted peer";
        }
    }
}

// A request that is queued early must wait for the TLS settings. If it were started before init(),
// it would reach the TLS server as plain text and be counted there as a failed handshake.
TEST_F(AsyncClientTest, RequestQueuedBeforeInitGoesOverTls)
{
    TestHttpServer srv(httpctest::make_server_ctx(s_pki->cert, s_pki->key));
    Reply r;
    r.pieces = {TestHttpServer::answer(200, "{\"tls\":1}")};
    srv.set_reply(r);
    ASSERT_TRUE(srv.start());
    HttpClient client(77);
    client.set_root_cert_path(s_pki->ca);
    client.add_new_msg(make_msg(srv.port(), "{}"));
    EXPECT_EQ(client.pending_msg_count(), 1u) << "waits for init";
    ASSERT_EQ(client.init(s_pki->cert, s_pki->key, ""), 0);
    RespList resps = wait_resps(client, 1, 5000);
    ASSERT_EQ(resps.size(), 1u);
    EXPECT_EQ(resps[0]->m_resp_status, 200);
    EXPECT_EQ(resps[0]->m_body, "{\"tls\":1}");
    EXPECT_EQ(srv.handshake_failures(), 0);
}

TEST_F(AsyncClientTest, InitResults)
{
    struct Case {
        const char *name;
        std::string cert, key, pass, ca;
        int ret;
        bool tls;
    };
    const std::string missing = s_dir->file("missing.pem");
    // The negative results tell which step failed: -1 the CA file, -2 the certificate, -3 the
    // private key. With only one of certificate and key the client stays on plain HTTP and init()
    // succeeds.
    const Case cases[] = {
        {"plain", "", "", "", "", 0, false},
        {"certificate without key: plain", s_pki->cert, "", "", "", 0, false},
        {"key without certificate: plain", "", s_pki->key, "", "", 0, false},
        {"certificate and key", s_pki->cert, s_pki->key, "", s_pki->ca, 0, true},
        {"encrypted key and its pass phrase", s_pki->cert, s_pki->key_enc, s_pki->passwd, s_pki->ca, 0, true},
        {"encrypted key, wrong pass phrase", s_pki->cert, s_pki->key_enc, "wrong", s_pki->ca, -3, false},
        {"encrypted key, no pass phrase", s_pki->cert, s_pki->key_enc, "", s_pki->ca, -3, false},
        {"missing certificate", missing, s_pki->key, "", s_pki->ca, -2, false},
        {"missing key", s_pki->cert, missing, "", s_pki->ca, -3, false},
        // The library refuses a key that does not match while loading it.
        {"key of another certificate", s_pki->cert, s_pki->other_key, "", s_pki->ca, -34, false},
        {"missing CA file", s_pki->cert, s_pki->key, "", missing, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client(77);
        if (!c.ca.empty()) client.set_root_cert_path(c.ca);
        int ret = client.init(c.cert, c.key, c.pass);
        // -34 is a mark used by this table alone and means that either -3 or -4 is accepted.
        if (c.ret == -34) EXPECT_TRUE(ret == -3 || ret == -4) << ret;
        else EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(client.uses_tls(), c.tls);
        // The client runs even when init() has refused the settings; it is needed to answer the
        // requests that are queued afterwards.
        EXPECT_TRUE(client.is_running());
        if (c.ret == 0) continue;
        // Refused TLS settings: every request fails at once and nothing is
        // sent in clear instead.
        TestHttpServer srv;
        Reply r;
        r.pieces = {TestHttpServer::answer(200, "{}")};
        srv.set_reply(r);
        ASSERT_TRUE(srv.start());
        client.add_new_msg(make_msg(srv.port(), "{}"));
        RespList resps = wait_resps(client, 1, 3000);
        ASSERT_EQ(resps.size(), 1u);
        EXPECT_EQ(resps[0]->m_resp_status, HTTP_CLIENT_STATUS_CONNECT_FAILED);
        EXPECT_EQ(parse_error_body(resps[0]->m_body).message, "request connect failed");
        // Gives a connection made by mistake time to be accepted before the count is read.
        httpctest::sleep_ms(30);
        EXPECT_EQ(srv.accepted(), 0);
    }
}

// Stopping is final: a later message is neither kept nor answered, and init() does not start the
// client again but returns -1.
TEST_F(AsyncClientTest, AfterStopRequestsAreDroppedAndTheThreadHasEnded)
{
    HttpClient client(77);
    ASSERT_EQ(client.init("", "", ""), 0);
    EXPECT_TRUE(client.is_running());
    client.stop();
    EXPECT_FALSE(client.is_running());
    TestHttpServer srv;
    ASSERT_TRUE(srv.start());
    client.add_new_msg(make_msg(srv.port(), "{}"));
    EXPECT_EQ(client.pending_msg_count(), 0u);
    EXPECT_TRUE(wait_resps(client, 1, 200).empty());
    EXPECT_EQ(srv.accepted(), 0);
    EXPECT_EQ(client.init("", "", ""), -1);
}

TEST_F(AsyncClientTest, DestroyingTheClientWithRequestsInFlightIsClean)
{
    TestHttpServer srv;
    Reply r;
    r.never = true;
    srv.set_reply(r);
    ASSERT_TRUE(srv.start());
    {
        // The inner block ends the client's life while the server lives on, because the server has
        // to count the connections closed by the destructor.
        HttpClient client(77);
        ASSERT_EQ(client.init("", "", ""), 0);
        for (int i = 0; i < 5; i++) client.add_new_msg(make_msg(srv.port(), "{}"));
        // All five must be under way before the block ends. A request destroyed while still queued
        // would have no connection, and the count of 5 closed ones below would not be reached.
        EXPECT_TRUE(httpctest::wait_until([&] { return client.in_flight_count() == 5; }, 3000));
    }
    EXPECT_TRUE(httpctest::wait_until([&] { return srv.closed_by_peer() == 5; }, 3000));
}

// ---- on a running worker ----

namespace {

// What the connection saw, written on the worker thread and read by the test. `mu` guards both
// vectors, in which the same index means the same answer; `passes` is atomic because it is counted
// without the lock. It is shared by pointer so that the test can still read it after the
// connection has gone.
struct AnswerProbe {
    std::mutex mu;
    std::vector<pthread_t> threads;
    std::vector<int> statuses;
    std::atomic<int> passes{0};
    size_t answers()
    {
        std::lock_guard<std::mutex> l(mu);
        return statuses.size();
    }
};

// Notes the thread and the status of each answer and then leaves the handling to TestConn, whose
// effects the test reads from the ConnProbe.
class AnswerConn : public nettest::TestConn {
public:
    AnswerConn(int fd, TolmServer *server, std::shared_ptr<nettest::ConnProbe> probe,
               std::shared_ptr<AnswerProbe> answers)
        : TestConn(fd, server, std::move(probe)), m_answers(std::move(answers))
    {
        // Has to copy from the member, since the parameter `answers` has been moved from and is
        // empty by now. The hook holds its own shared pointer and not `this`.
        keep_alive = [a = m_answers](nettest::TestConn *) { a->passes++; };
    }
    int process_http_client_resp(HttpClientResp *resp) override
    {
        {
            std::lock_guard<std::mutex> l(m_answers->mu);
            m_answers->threads.push_back(pthread_self());
            m_answers->statuses.push_back(resp->m_resp_status);
        }
        // Runs after the lock is released, so the polling test is not held up. The answer is
        // therefore visible in the probe before its effects are, and the test has to wait for the
        // connect or the close separately.
        return TestConn::process_http_client_resp(resp);
    }

private:
    std::shared_ptr<AnswerProbe> m_answers;
};

}  // namespace

TEST_F(AsyncClientTest, AnswerReachesTheConnectionOnItsWorkerWhileTheWorkerKeepsRunning)
{
    struct Case {
        const char *name;
        bool refused;
    };
    for (Case c : {Case{"recording url", false}, Case{"refused", true}}) {
        SCOPED_TRACE(c.name);
        TestHttpServer vod;
        Reply r;
        r.pieces = {TestHttpServer::answer(
            200, "{\"code\":1000,\"msg\":\"ok\",\"data\":{\"url\":\"tolm://127.0.0.1:1/vod/D1?token=abc\",\"total\":1}}")};
        // Leaves room for the checks below, which are made about 500 ms after the request is
        // queued and so some 300 ms before the answer.
        r.delay_before_ms = 800;
        vod.set_reply(r);
        ASSERT_TRUE(vod.start());
        httpctest::RefusingPort refusing;

        TolmConfig config;

        TolmServer server{config};
        TolmWorker worker(3100, false);
        ASSERT_EQ(worker.init(), 0);
        // One end becomes the connection's socket and the other stays open in the test, so that
        // the connection does not see a hang-up while the case runs.
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        auto probe = std::make_shared<nettest::ConnProbe>();
        auto answers = std::make_shared<AnswerProbe>();
        auto *conn = new AnswerConn(sv[0], &server, probe, answers);
        conn->set_identity("D1", "3", "U1", "LK-9");
        worker.add_new_conn(conn);
        // From here on the connection is on its worker, and start_thread, which is compared below,
        // has been set.
        ASSERT_TRUE(httpctest::wait_until([&] { return probe->started.load(); }, 3000));

        auto *m = make_msg(c.refused ? refusing.port() : vod.port(), "{}");
        // Here the answer is delivered to the connection, so the placeholder from make_msg() must
        // give way to the real object, which the worker already has.
        m->m_conn = conn;
        m->m_link_key = "LK-9";
        worker.get_http_client()->add_new_msg(m);

        httpctest::sleep_ms(100);
        // The count is taken after 100 ms, and 400 ms later it must have grown by at least 3. A
        // worker blocked on the HTTP request would add none. The refused case skips this, as its
        // answer may come at any moment.
        int passes_before = answers->passes.load();
        if (!c.refused) {
            httpctest::sleep_ms(400);
            EXPECT_EQ(answers->answers(), 0u) << "the slow answer cannot be there yet";
            EXPECT_GE(answers->passes.load() - passes_before, 3) << "the worker stopped running its send passes";
        }
        ASSERT_TRUE(httpctest::wait_until([&] { return answers->answers() == 1; }, 4000));
        {
            std::lock_guard<std::mutex> l(answers->mu);
            EXPECT_TRUE(pthread_equal(answers->threads[0], probe->start_thread)) << "answer not on the worker thread";
            if (c.refused) EXPECT_LT(answers->statuses[0], 0);
            else EXPECT_EQ(answers->statuses[0], 200);
        }
        if (c.refused) {
            // The close and the connect follow the recording of the answer, so they are waited for
            // and not read at once.
            EXPECT_TRUE(httpctest::wait_until([&] { return probe->closes.load() == 1; }, 2000))
                << "a failed request closes the requester";
            EXPECT_EQ(probe->connect_calls.load(), 0);
        } else {
            EXPECT_TRUE(httpctest::wait_until([&] { return probe->connect_calls.load() == 1; }, 2000));
            EXPECT_EQ(probe->closes.load(), 0);
        }
        worker.stop();
        close(sv[1]);
    }
}
