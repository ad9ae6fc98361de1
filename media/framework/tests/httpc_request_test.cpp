// HttpRequest: URL parsing, the request head and its limits, and response
// parsing fed in arbitrary pieces; SslSocket time-outs and connect results.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "httpc/https_client.h"
#include "httpc_test_util.h"

namespace {

std::string head_of(HttpRequest &r)
{
    int len = 0;
    const char *h = r.get_request_string(&len);
    return h ? std::string(h, (size_t)len) : std::string("<none>");
}

// Feeds `text` cut into pieces of `step` bytes; the result of the last call.
int feed(HttpRequest &r, const std::string &text, size_t step, int *complete_at = nullptr)
{
    // An empty text makes no call at all and gives 0, the same value as "more bytes are needed".
    int ret = 0;
    for (size_t off = 0; off < text.size(); off += step) {
        // The last piece may be shorter: 10 bytes in steps of 4 go in as 4, 4 and 2. A step of 0
        // would never advance.
        size_t n = std::min(step, text.size() - off);
        ret = r.process_resopnse(text.data() + off, (int)n);
        if (ret != 0) {
            // Counts the bytes handed over up to the end of the piece that ended the feed, not the
            // exact byte the parser stopped at. It is also set when the result is an error; the
            // rest of the text is not fed.
            if (complete_at) *complete_at = (int)(off + n);
            return ret;
        }
    }
    return ret;
}

// A null body and an empty one both come back as "", so tests that care about the difference ask
// get_resp_body() themselves.
std::string body_of(const HttpRequest &r)
{
    int len = 0;
    const char *b = r.get_resp_body(&len);
    return b ? std::string(b, (size_t)len) : std::string();
}

}  // namespace

TEST(HttpRequestUrlTest, UrlPartsAndRequestHead)
{
    struct Case {
        const char *method, *url;
        bool valid;
        const char *scheme, *host;
        int port;
        const char *path;
        const char *head;  // request line and Host header, then the closing empty line
    };
    // A refused URL or method is expected to leave empty strings, port 0 and no head. A scheme
    // other than http and https is still valid but has no default port, hence 0 for ws. The path
    // is kept without its leading slash, which the request line puts back, and a colon after that
    // slash belongs to the path, as in "x:1".
    const Case cases[] = {
        {"GET", "http://example.com/a/b", true, "http", "example.com", 80, "a/b",
         "GET /a/b HTTP/1.1\r\nHost: example.com\r\n\r\n"},
        {"GET", "https://example.com", true, "https", "example.com", 443, "", "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"},
        {"POST", "http://10.1.2.3:8080/v1/x?y=1&z=2", true, "http", "10.1.2.3", 8080, "v1/x?y=1&z=2",
         "POST /v1/x?y=1&z=2 HTTP/1.1\r\nHost: 10.1.2.3\r\n\r\n"},
        {"GET", "http://h:8443", true, "http", "h", 8443, "", "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"GET", "http://h/x:1", true, "http", "h", 80, "x:1", "GET /x:1 HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"GET", "ws://h/x", true, "ws", "h", 0, "x", "GET /x HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"GET", "example.com/x", false, "", "", 0, "", "<none>"},
        {"GET", "http://h:bad/x", false, "", "", 0, "", "<none>"},
        {"GET", "http://h:70000/x", false, "", "", 0, "", "<none>"},
        {"GET", "http://h:/x", false, "", "", 0, "", "<none>"},
        {"GET", "http:///x", false, "", "", 0, "", "<none>"},
        {"GET", "http://h/a b", false, "", "", 0, "", "<none>"},
        {"GET", "http://h/a\r\nX-Injected: 1", false, "", "", 0, "", "<none>"},
        {"PROPFIND1", "http://h/x", false, "", "", 0, "", "<none>"},
        {"", "http://h/x", false, "", "", 0, "", "<none>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        HttpRequest r(1, c.method, c.url);
        EXPECT_EQ(r.is_valid(), c.valid);
        EXPECT_STREQ(r.get_scheme(), c.scheme);
        EXPECT_STREQ(r.get_host(), c.host);
        EXPECT_EQ(r.get_host_len(), (int)strlen(c.host));
        EXPECT_EQ((int)r.get_port(), c.port);
        EXPECT_STREQ(r.get_path(), c.path);
        EXPECT_EQ(head_of(r), c.head);
    }
}

TEST(HttpRequestUrlTest, UrlOf639CharactersIsKeptAnd640IsRefused)
{
    const std::string prefix = "http://h/";
    // The prefix has 9 characters, so 630 letters bring the URL to 639 and the path alone to 630.
    // One more letter must refuse the whole request instead of cutting the path short.
    std::string ok = prefix + std::string(639 - prefix.size(), 'a');
    std::string too_long = ok + "a";
    HttpRequest a(1, "GET", ok.c_str());
    EXPECT_TRUE(a.is_valid());
    EXPECT_EQ(strlen(a.get_path()), 639 - prefix.size());
    HttpRequest b(1, "GET", too_long.c_str());
    EXPECT_FALSE(b.is_valid());
    EXPECT_EQ(head_of(b), "<none>");
}

TEST(HttpRequestHeadTest, HeadersAreAppendedAndTheEmptyLineClosesTheHeadOnce)
{
    HttpRequest r(1, "POST", "http://127.0.0.1:9/v1/x");
    EXPECT_EQ(r.set_headers("Content-Type", "application/json"), 0);
    EXPECT_EQ(r.set_headers("Authorization", "Bearer abc"), 0);
    const std::string want =
        "POST /v1/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAuthorization: Bearer abc\r\n\r\n";
    EXPECT_EQ(head_of(r), want);
    // The second call must return the same text; appending the empty line again would make it two
    // bytes longer.
    EXPECT_EQ(head_of(r), want) << "asked twice, closed once";
    EXPECT_EQ(r.set_headers("Late", "x"), -1) << "no header after the head was closed";
}

TEST(HttpRequestHeadTest, HeadOf1023CharactersFitsAndOneMoreRefusesTheRequest)
{
    HttpRequest base(1, "GET", "http://h/");
    int base_len = 0;
    {
        // The length is taken from a request of its own, because asking for the head closes it and
        // no header could be added afterwards.
        HttpRequest probe(1, "GET", "http://h/");
        probe.get_request_string(&base_len);
    }
    // The probe returns 27 bytes: 16 for the request line, 9 for "Host: h" with its line break,
    // and 2 for the empty line. That leaves 25, so the value gets 1023 - 25 - 5 = 993 characters,
    // the 5 being "X: " and the line break.
    base_len -= 2;  // without the closing empty line
    // "X: " + value + "\r\n" brings the head to exactly 1023 characters.
    int value_len = 1023 - base_len - 5;
    HttpRequest fits(1, "GET", "http://h/");
    EXPECT_EQ(fits.set_headers("X", std::string((size_t)value_len, 'v').c_str()), 0);
    int len = 0;
    ASSERT_NE(fits.get_request_string(&len), nullptr);
    // The closing empty line is not counted against the 1023 characters, so the finished head is
    // 1023 + 2 bytes long.
    EXPECT_EQ(len, 1025);

    HttpRequest over(1, "GET", "http://h/");
    EXPECT_EQ(over.set_headers("X", std::string((size_t)value_len + 1, 'v').c_str()), -1);
    EXPECT_EQ(head_of(over), "<none>") << "a request is never sent without a header it was given";
}

TEST(HttpRequestHeadTest, HeaderTextsWithLineBreaksAreRefused)
{
    // Either text could smuggle in a line of its own through a line break. A name must also not be
    // empty or hold a colon or a space, since the name ends at the first colon.
    const char *bad[][2] = {{"X", "a\r\nInjected: 1"}, {"X\r\nY", "v"}, {"", "v"}, {"X:Y", "v"}, {"X Y", "v"}};
    for (auto &h : bad) {
        SCOPED_TRACE(h[0]);
        // Each pair needs a new request: one refused header leaves the request without a head for
        // good, which would hide the result of the next pair.
        HttpRequest r(1, "GET", "http://h/");
        EXPECT_EQ(r.set_headers(h[0], h[1]), -1);
        EXPECT_EQ(head_of(r), "<none>");
    }
    // A tab is allowed inside a value, so the check must not refuse every control character.
    HttpRequest tab(1, "GET", "http://h/");
    EXPECT_EQ(tab.set_headers("X", "a\tb"), 0);
}

TEST(HttpRequestResponseTest, BeforeAnyResponseBytes)
{
    HttpRequest r(1, "GET", "http://h/");
    EXPECT_EQ(r.get_resp_status(), -1);
    // The length starts at 7 so that the 0 checked below must have been written by the call, even
    // though it returns null.
    int len = 7;
    EXPECT_EQ(r.get_resp_header_by_key("Content-Type", &len), nullptr);
    EXPECT_EQ(len, 0);
    len = 7;
    EXPECT_EQ(r.get_resp_body(&len), nullptr);
    EXPECT_EQ(len, 0);
    // A connection that ends before a single response byte is a failure, not an empty response.
    EXPECT_EQ(r.process_resopnse_eof(), -1);
}

TEST(HttpRequestResponseTest, ResponsesFedInPiecesOfEverySize)
{
    struct Case {
        const char *name;
        std::string text;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", 200,
         "Wikipedia"},
        {"error with body", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 9\r\n\r\n{\"e\":\"x\"}", 500,
         "{\"e\":\"x\"}"},
        {"304 without length", "HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n", 304, ""},
        {"zero length", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", 204, ""},
        {"keep-alive without length", "HTTP/1.1 200 OK\r\nServer: t\r\n\r\n", 200, ""},
    };
    for (const Case &c : cases) {
        // Step 1 splits every line break and chunk size between calls, while 1024 is longer than
        // each text and delivers it in one call.
        for (size_t step : {(size_t)1, (size_t)2, (size_t)7, (size_t)1024}) {
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
            HttpRequest r(1, "GET", "http://h/");
            int at = -1;
            EXPECT_EQ(feed(r, c.text, step, &at), HTTP_RESP_COMPLETE);
            // With step 1 this pins completion to the exact last byte. With step 1024 the only
            // piece ends at the text's end, so the check says nothing there.
            EXPECT_EQ(at, (int)c.text.size()) << "complete before the last byte";
            EXPECT_EQ(r.get_resp_status(), c.status);
            // The chunked case must yield the 4 and 5 data bytes joined, without sizes or line
            // breaks. For the cases with no body, null and empty both pass here.
            EXPECT_EQ(body_of(r), c.body);
        }
    }
}

TEST(HttpRequestResponseTest, HeadersAreFoundWithoutRegardToCase)
{
    HttpRequest r(1, "GET", "http://h/");
    std::string text = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Id: 42\r\nContent-Length: 2\r\n\r\n{}";
    ASSERT_EQ(feed(r, text, 3), HTTP_RESP_COMPLETE);
    int len = 0;
    const char *v = r.get_resp_header_by_key("content-type", &len);
    ASSERT_NE(v, nullptr);
    // The value is taken by its length, so the check does not depend on what follows it in memory.
    EXPECT_EQ(std::string(v, (size_t)len), "application/json");
    v = r.get_resp_header_by_key("X-ID", &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v, (size_t)len), "42");
    EXPECT_EQ(r.get_resp_header_by_key("Missing", &len), nullptr);
    // len still holds 2 from "42", so a lookup that finds nothing has to reset it.
    EXPECT_EQ(len, 0);
}

TEST(HttpRequestResponseTest, BodyToTheEndOfTheConnection)
{
    struct Case {
        std::string head;
        bool waits_for_close;
    };
    // Without a length, the body runs to the end of the connection only if the server is going to
    // close it: it says so, or it speaks HTTP/1.0, where closing is the default. A plain HTTP/1.1
    // response would otherwise wait on a connection that stays open, so it is complete at once
    // with no body.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true},
        {"HTTP/1.0 200 OK\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\n\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head);
        HttpRequest r(1, "GET", "http://h/");
        int first = r.process_resopnse(c.head.data(), (int)c.head.size());
        if (!c.waits_for_close) {
            EXPECT_EQ(first, HTTP_RESP_COMPLETE);
            continue;
        }
        // 0 means that more may follow. Only the end of the connection can complete this response,
        // so both body pieces return 0 as well.
        EXPECT_EQ(first, 0);
        EXPECT_EQ(r.process_resopnse("abc", 3), 0);
        EXPECT_EQ(r.process_resopnse("def", 3), 0);
        EXPECT_EQ(r.process_resopnse_eof(), HTTP_RESP_COMPLETE);
        EXPECT_EQ(body_of(r), "abcdef");
    }
}

TEST(HttpRequestResponseTest, TruncatedAndMalformedResponses)
{
    {
        HttpRequest r(1, "GET", "http://h/");
        std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
        // The head is complete but only 3 of 10 body bytes arrive. The status stays readable after
        // the failed end, while the partial body is withheld.
        EXPECT_EQ(feed(r, text, 4), 0);
        EXPECT_EQ(r.process_resopnse_eof(), -1) << "closed before the announced length";
        int len = 5;
        EXPECT_EQ(r.get_resp_body(&len), nullptr) << "10 bytes announced, 3 at hand";
        EXPECT_EQ(len, 0);
        EXPECT_EQ(r.get_resp_status(), 200);
    }
    {
        HttpRequest r(1, "GET", "http://h/");
        // The chunk announces 4 bytes and 2 arrive, so the end of the connection must count as a
        // failure even though some data was decoded.
        std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWi";
        EXPECT_EQ(feed(r, text, 5), 0);
        EXPECT_EQ(r.process_resopnse_eof(), -1) << "closed inside a chunk";
    }
    // In order: no HTTP status line, a status of four digits, a header line without a colon, and a
    // chunk size that is not hexadecimal.
    const std::string bad[] = {"XYZ\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n",
                               "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"};
    for (const std::string &t : bad) {
        SCOPED_TRACE(t);
        HttpRequest r(1, "GET", "http://h/");
        // The last result is enough, because feed() stops at the first non-zero one and a -1
        // cannot be covered up by later bytes.
        EXPECT_EQ(feed(r, t, 1), -1);
    }
}

TEST(SslSocketTest, TimeoutsKeepMilliseconds)
{
    struct Case {
        int recv_ms, send_ms;
    };
    // 500 ms cut to whole seconds would become 0, which for these socket options means waiting
    // without limit. 70000 does not fit in 16 bits, and 1999 needs both parts of the timeval: 1 s
    // and 999000 us. The two values of a case differ except in {0, 0}, so swapped directions would
    // show.
    const Case cases[] = {{500, 70000}, {70000, 1}, {0, 0}, {1999, 1000}};
    httpctest::TestHttpServer srv;
    ASSERT_TRUE(srv.start());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.recv_ms);
        SslSocket s;
        ASSERT_EQ(s.connect("127.0.0.1", srv.port(), 2000), 0);
        ASSERT_EQ(s.set_socket_recv_send_timeout(c.recv_ms, c.send_ms), 0);
        timeval tv{};
        socklen_t len = sizeof(tv);
        ASSERT_EQ(getsockopt(s.get_socket_fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
        // The kernel keeps the value in jiffies: allow its rounding.
        EXPECT_NEAR((double)tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0, (double)c.recv_ms, 10.0);
        // getsockopt() overwrites the length with the size it returned, so it is set again before
        // the next call.
        len = sizeof(tv);
        ASSERT_EQ(getsockopt(s.get_socket_fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
        // A 1 ms time-out can read back as 4 ms on a kernel with 250 ticks a second, well inside
        // the tolerance of 10.
        EXPECT_NEAR((double)tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0, (double)c.send_ms, 10.0);
    }
}

TEST(SslSocketTest, HalfASecondReceiveTimeoutWaitsHalfASecond)
{
    httpctest::TestHttpServer srv;
    httpctest::Reply never;
    never.never = true;
    // The client sends nothing either, so the server spends its first 5 s waiting for a request
    // and then stays silent. No byte or close from it can end the receive within the limits
    // checked below.
    srv.set_reply(never);
    ASSERT_TRUE(srv.start());
    SslSocket s;
    ASSERT_EQ(s.connect("127.0.0.1", srv.port(), 2000), 0);
    ASSERT_EQ(s.set_socket_recv_send_timeout(500, 500), 0);
    char buf[16];
    int64_t t0 = httpctest::now_ms();
    int n = s.socket_recv(buf, sizeof(buf));
    int64_t took = httpctest::now_ms() - t0;
    EXPECT_LT(n, 0);
    // The lower limit catches a receive that returns at once, the upper one a time-out that was
    // lost or read as seconds.
    EXPECT_GE(took, 400);
    EXPECT_LT(took, 3000);
}

TEST(SslSocketTest, ConnectResults)
{
    httpctest::RefusingPort refusing;
    SslSocket s;
    int r = s.connect("127.0.0.1", refusing.port(), 2000);
    // A refused connection may be reported with either code, but the descriptor must be gone in
    // both cases. is_valid() is not a boolean: 0 means usable and -1 not.
    EXPECT_TRUE(r == -6 || r == -3) << r;
    EXPECT_EQ(s.get_socket_fd(), -1);
    EXPECT_EQ(s.is_valid(), -1);

    sockaddr_in a{};
    EXPECT_EQ(SslSocket::set_addr("127.0.0.1", 80, &a), 0);
    // Address and port are stored in network byte order, so the expected address is converted
    // before comparing and the port is converted back.
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(a.sin_port), 80);
    // A name has to be resolved, here to the IPv4 loopback address; an empty host is an error and
    // not a default.
    EXPECT_EQ(SslSocket::set_addr("localhost", 81, &a), 0);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(SslSocket::set_addr("", 81, &a), -1);

    httpctest::TestHttpServer srv;
    ASSERT_TRUE(srv.start());
    SslSocket ok;
    EXPECT_EQ(ok.connect("127.0.0.1", srv.port(), 2000), 0);
    EXPECT_EQ(ok.is_valid(), 0);
    SslSocket unblock;
    EXPECT_EQ(unblock.connect_unblock("127.0.0.1", srv.port(), true), 0);
    EXPECT_GE(unblock.get_socket_fd(), 0);
}

TEST(SslSocketTest, ConnectTimeOutBelowOneSecondIsHonoured)
{
    // A listener whose accept queue is full drops further SYNs, so the
    // connect stays in progress until our time-out.
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, (sockaddr *)&sa, sizeof(sa)), 0);
    // With a backlog of 0, Linux still queues one finished connection. Nothing here calls
    // accept(), so the queue stays full once the first filler is in.
    ASSERT_EQ(listen(l, 0), 0);
    socklen_t len = sizeof(sa);
    getsockname(l, (sockaddr *)&sa, &len);
    uint16_t port = ntohs(sa.sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 3; i++) {
        // The fillers must not block: those that find the queue full would hang in connect() and
        // the test would never reach its own attempt.
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, (sockaddr *)&sa, sizeof(sa));
        fillers.push_back(f);
    }
    // Gives the first filler's handshake time to finish, so that the queue is full before the
    // measured connect starts.
    httpctest::sleep_ms(50);
    SslSocket s;
    int64_t t0 = httpctest::now_ms();
    int r = s.connect("127.0.0.1", port, 300);
    int64_t took = httpctest::now_ms() - t0;
    // A time-out has its own code, apart from the -6 and -3 of a refused connection. The elapsed
    // time shows that the 300 ms were neither dropped to 0 nor stretched to seconds.
    EXPECT_EQ(r, -5);
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 2500);
    for (int f : fillers) close(f);
    close(l);
}
