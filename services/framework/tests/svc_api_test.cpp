// The reply envelope, the shared codes, the bearer-token check and the
// routed server, as a caller of a control service's API sees them.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "api/http_server.h"
#include "api/json_body.h"
#include "api/response.h"
#include "config/service_config.h"
#include "log/log.h"
#include "tests/support/test_env.h"
#include "utils/encoding.h"
#include "utils/http_request.h"
#include "utils/json_fields.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

using namespace svc;
using namespace svc::api;

namespace {

// A signing failure is recorded by EXPECT and t is returned all the same, since an ASSERT cannot
// stand in a function that returns a value. That lets the case tables build their tokens inline.
std::string token(const std::string &key, const nlohmann::json &claims)
{
    std::string t;
    EXPECT_TRUE(utils::JwtCreateToken(key, claims, t).ok());
    return t;
}

// Wall-clock time moved by the given seconds, as RFC 3339 text with the local offset: in(60) lies
// a minute ahead, in(-2) two seconds back. The reader of such a claim has to compare instants and
// not strings.
std::string in(int seconds) { return utils::FormatRFC3339Local(time(nullptr) + seconds); }

// An empty value leaves the Authorization header out altogether, which is how the tables express a
// caller that sends none. The fixed body is what getBodyFromRequest is later expected to hand
// back.
httplib::Request with_auth(const std::string &value)
{
    httplib::Request r;
    if (!value.empty()) r.set_header("Authorization", value);
    r.body = "{\"x\":1}";
    return r;
}

// Compares whole bodies byte for byte, so member order, escaping and the closing newline are all
// held fixed. The data has to be ordered_json: a plain nlohmann::json would sort its keys and put
// a before z.
TEST(APIReply, EnvelopeTexts)
{
    struct Case {
        std::string name;
        errorCode code;
        nlohmann::ordered_json data;
        // Chooses the writer: true calls writeResponseError, which takes no data, false calls
        // writeResponse.
        bool error_writer;
        // writeResponse answers 200 whatever the code carries, while writeResponseError takes the
        // status from the code: errorCode{400, 1007, ...} gives 200 from the first and 400 from
        // the second.
        int status;
        std::string body;
    } cases[] = {
        {"success with data", ErrSuccess, nlohmann::ordered_json{{"z", 1}, {"a", "<b>&"}}, false, 200,
         "{\"code\":1000,\"msg\":\"success\",\"data\":{\"z\":1,\"a\":\"\\u003cb\\u003e\\u0026\"}}\n"},
        {"no data", ErrSuccess, nullptr, false, 200, "{\"code\":1000,\"msg\":\"success\",\"data\":null}\n"},
        {"1004 still 200", ErrIllegalParameters, nlohmann::ordered_json::array({1}), false, 200,
         "{\"code\":1004,\"msg\":\"illegal parameters\",\"data\":[1]}\n"},
        {"error writer", ErrTokenOverdue, nullptr, true, 200, "{\"code\":21016,\"msg\":\"token overdue\",\"data\":null}\n"},
        {"own status", errorCode{400, 1007, "bad request body"}, nullptr, true, 400,
         "{\"code\":1007,\"msg\":\"bad request body\",\"data\":null}\n"},
        {"own status ignored by writeResponse", errorCode{400, 1007, "x"}, nullptr, false, 200,
         "{\"code\":1007,\"msg\":\"x\",\"data\":null}\n"},
        {"line separators", ErrSuccess, "a\u2028b", false, 200,
         "{\"code\":1000,\"msg\":\"success\",\"data\":\"a\\u2028b\"}\n"},
    };
    for (const auto &c : cases) {
        httplib::Response res;
        if (c.error_writer) writeResponseError(res, c.code);
        else writeResponse(res, c.code, c.data);
        EXPECT_EQ(res.status, c.status) << c.name;
        EXPECT_EQ(res.body, c.body) << c.name;
        EXPECT_EQ(res.get_header_value("Content-Type"), "application/json;charset=UTF-8") << c.name;
        // Any JSON reader gets the original text back.
        EXPECT_EQ(nlohmann::ordered_json::parse(res.body)["data"], c.error_writer ? nullptr : c.data) << c.name;
    }
    // writeResponseRaw sends its text untouched under the same content type: no envelope is put
    // round it and, unlike with the two writers above, no newline is added.
    httplib::Response raw;
    writeResponseRaw(raw, "{\"ready\":true}");
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(raw.body, "{\"ready\":true}");
    EXPECT_EQ(raw.get_header_value("Content-Type"), "application/json;charset=UTF-8");
}

// With both Device_ID and device_id in the body, asking for device_id must give b, the exact
// match. DEVICE_ID matches neither exactly, so the comparison without letter case decides and
// gives a, whose key comes first in the sorted order nlohmann::json keeps.
TEST(APIJson, MembersMatchWithoutLetterCaseExactWinning)
{
    nlohmann::json body = nlohmann::json::parse(R"({"Device_ID":"a","device_id":"b","ChannelIndex":3})");
    struct Case {
        const char *name;
        nlohmann::json want;  // null: not found
    } cases[] = {{"device_id", "b"}, {"DEVICE_ID", "a"}, {"channelindex", 3}, {"missing", nullptr}};
    for (const auto &c : cases) {
        const nlohmann::json *m = utils::FindMember(body, c.name);
        if (c.want.is_null()) {
            EXPECT_EQ(m, nullptr) << c.name;
        } else {
            // ASSERT and not EXPECT, because the next line dereferences the pointer.
            ASSERT_NE(m, nullptr) << c.name;
            EXPECT_EQ(*m, c.want) << c.name;
        }
    }
    // A value that is not an object has no members to look through, so the answer is nullptr and
    // not an exception.
    EXPECT_EQ(utils::FindMember(nlohmann::json::array(), "a"), nullptr);

    // Bytes that are not UTF-8 are written as U+FFFD; HTML escaping can be
    // switched off (MQ bodies).
    EXPECT_EQ(utils::MarshalJSON(nlohmann::ordered_json(std::string("a\xff" "b"))), "\"a\xef\xbf\xbd" "b\"");
    // With the second argument false the three characters stay as they are; the envelope cases
    // show the escaped form.
    EXPECT_EQ(utils::MarshalJSON(nlohmann::ordered_json("<&>"), false), "\"<&>\"");
}

// Callers meet these numbers and texts in the reply envelope, so a changed constant has to fail
// here. Each shared code carries HTTP status 200, which means that a caller can tell success from
// failure only by the code member.
TEST(APIReply, SharedCodes)
{
    struct Case {
        const errorCode *code;
        int num;
        const char *msg;
    } cases[] = {{&ErrSuccess, 1000, "success"},
                 {&ErrSessionExpired, 1001, "sesssion is expired"},
                 {&ErrRequestParametersFormatting, 1002, "request parameters formatting error"},
                 {&ErrDatabase, 1003, "database error"},
                 {&ErrIllegalParameters, 1004, "illegal parameters"},
                 {&ErrInvalidHandle, 1005, "invalid handle"},
                 {&ErrServerInternal, 1006, "server internal error"},
                 {&ErrTokenOverdue, 21016, "token overdue"}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.code->code, c.num);
        EXPECT_EQ(c.code->msg, c.msg);
        EXPECT_EQ(c.code->httpStatusCode, 200);
    }
    // Error() is a one-line text which, unlike the reply body, includes the HTTP status.
    EXPECT_EQ(ErrDatabase.Error(), "http: 200, code: 1003, msg: database error");
}

// The scheme word may be in any letter case or left out. Detail after the colon appears in this
// table only for tokens signed with the key being checked; a missing header, a missing token or a
// wrong key all read just "invalid token". Expiry times are compared as instants, so an offset
// such as -05:00 or Z is as good as the local one.
TEST(APIToken, VerificationTable)
{
    const std::string key = "k-current";
    // Shared by the passing cases and the wrong-key ones. The expiry lies 60 seconds ahead so that
    // it does not lapse while the table runs.
    std::string good = token(key, {{"qorvExp", in(60)}, {"qorvIat", in(0)}, {"qorvIss", "archivist"}});
    struct Case {
        // header is the whole Authorization value, scheme word included. key is what the verifier
        // is given, which need not be the key the token was signed with.
        std::string name, header, key, want;  // want "" = accepted
    } cases[] = {
        {"Bearer", "Bearer " + good, key, ""},
        {"lower-case bearer", "bearer " + good, key, ""},
        {"upper-case bearer", "BEARER " + good, key, ""},
        {"bare token", good, key, ""},
        {"missing header", "", key, "invalid token"},
        {"only the word", "Bearer ", key, "invalid token"},
        {"wrong key", "Bearer " + good, "other", "invalid token"},
        {"empty key", "Bearer " + good, "", "invalid token"},
        {"other claims only", "Bearer " + token(key, {{"a", 1}}), key, "invalid token: no qorvExp"},
        {"no qorvExp", "Bearer " + token(key, {{"qorvIat", in(0)}}), key, "invalid token: no qorvExp"},
        {"qorvExp a number", "Bearer " + token(key, {{"qorvExp", time(nullptr) + 60}}), key,
         "invalid token: invalid qorvExp type"},
        {"qorvExp not RFC 3339", "Bearer " + token(key, {{"qorvExp", "2030-01-01 00:00:00"}}), key,
         "invalid token: invalid qorvExp"},
        {"expired", "Bearer " + token(key, {{"qorvExp", in(-2)}}), key, "invalid token: expired"},
        {"other zone, future", "Bearer " + token(key, {{"qorvExp", "2999-01-01T00:00:00-05:00"}}), key, ""},
        {"other zone, past", "Bearer " + token(key, {{"qorvExp", "2000-01-01T00:00:00Z"}}), key,
         "invalid token: expired"},
    };
    for (const auto &c : cases) {
        Error err = doVerifyAuthrization(with_auth(c.header), c.key);
        if (c.want.empty()) EXPECT_TRUE(err.ok()) << c.name << ": " << err.text();
        else EXPECT_EQ(err.text(), c.want) << c.name;
    }
    // A signed payload that is a JSON array has no claim table.
    std::string signing = utils::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + utils::Base64URLEncode("[1]");
    // HMAC-SHA-256 yields 32 bytes, the size of this buffer. len receives the number written and
    // later bounds the bytes that are encoded as the signature.
    unsigned char mac[32];
    unsigned int len = 0;
    // Signed by hand over the two base64url parts joined by a dot, with the right key. The
    // signature therefore matches, and the refusal has to come from the payload not being an
    // object.
    HMAC(EVP_sha256(), key.data(), (int)key.size(), reinterpret_cast<const unsigned char *>(signing.data()),
         signing.size(), mac, &len);
    std::string t = signing + "." + utils::Base64URLEncode(std::string(reinterpret_cast<char *>(mac), len));
    EXPECT_EQ(doVerifyAuthrization(with_auth("Bearer " + t), key).text(), "invalid token: no content");
}

// Collects warning lines for as long as it lives. The observer captures this, so the object must
// stay where it was built, and the mutex member already rules out copying. The destructor body
// runs before the members are destroyed, so the observer is gone by the time lines is.
struct Warnings {
    std::mutex mu;
    std::vector<std::string> lines;
    // The handle from AddObserver, needed to take off this same observer again.
    int id;
    Warnings()
    {
        // Other levels are dropped, so the counts in the cases are of warnings alone.
        id = log::AddObserver([this](int l, const std::string &m) {
            std::lock_guard<std::mutex> g(mu);
            if (l == log::kWarn) lines.push_back(m);
        });
    }
    ~Warnings() { log::RemoveObserver(id); }
};

// getBodyFromRequest tries the current key and then the old one, and each failed try leaves one
// warning. A token under the current key thus costs 0 warnings, one under the old key 1 and one
// under an unknown key 2; only in the last case is a refusal written into res.
TEST(APIToken, BodyBehindTheCurrentAndTheOldKey)
{
    config::JWTKeyConfig keys;
    // The third argument is the one tried as the old key; the first two get the same value here.
    keys.SetAll("new", "new", "old");
    struct Case {
        std::string name, sign_key;
        bool ok;
        size_t warnings;
    } cases[] = {{"current key", "new", true, 0}, {"old key", "old", true, 1}, {"neither", "third", false, 2}};
    for (const auto &c : cases) {
        // Lives for one pass of the loop, so each case counts its warnings from zero.
        Warnings w;
        httplib::Response res;
        std::string body;
        Error err = getBodyFromRequest(res, with_auth("Bearer " + token(c.sign_key, {{"qorvExp", in(30)}})), true,
                                       body, &keys);
        EXPECT_EQ(err.ok(), c.ok) << c.name;
        EXPECT_EQ(w.lines.size(), c.warnings) << c.name;
        // On success the reply body is left empty for the caller to fill. On failure the refusal
        // is already written there and body comes back empty, so the request content is not handed
        // on.
        if (c.ok) {
            EXPECT_EQ(body, "{\"x\":1}") << c.name;
            EXPECT_TRUE(res.body.empty());
        } else {
            EXPECT_EQ(body, "");
            // The refusal travels in the envelope under HTTP 200. The caller is told 21016
            // although the cause was a signature that did not match; that cause appears only in
            // the warnings.
            EXPECT_EQ(res.status, 200);
            EXPECT_EQ(res.body, "{\"code\":21016,\"msg\":\"token overdue\",\"data\":null}\n");
            // The order of the two lines shows the order of the tries: the current key comes
            // first.
            EXPECT_EQ(w.lines[0], "getBodyFromRequest failed, doVerifyAuthrization by new failed, invalid token");
            EXPECT_EQ(w.lines[1], "getBodyFromRequest failed, doVerifyAuthrization by old failed, invalid token");
        }
    }
    // Without the check any caller gets through.
    httplib::Response res;
    std::string body;
    EXPECT_TRUE(getBodyFromRequest(res, with_auth(""), false, body, &keys).ok());
    EXPECT_EQ(body, "{\"x\":1}");

    // An empty old key does not make an empty-key token valid.
    keys.SetAll("new", "new", "");
    EXPECT_FALSE(getBodyFromRequest(res, with_auth("Bearer " + token("", {{"qorvExp", in(30)}})), true, body, &keys).ok());

    // The process's interface key is the default.
    config::GetConfig().JWTKeyInterface.SetAll("svc", "svc", "");
    EXPECT_TRUE(getBodyFromRequest(res, with_auth("Bearer " + token("svc", {{"qorvExp", in(30)}})), true, body).ok());
    // The configuration is shared by the whole process, so it is put back; otherwise the key svc
    // would remain for tests that run later in the same program.
    config::GetConfig().Reset();
}

// Asks a real server on a loopback port. A path variable must fill exactly one segment: playhub
// matches, while an empty segment, a/b and a trailing slash give 404. A known path asked with
// another method gives 405 and an empty body instead.
TEST(APIServer, RoutesVariablesAndFailures)
{
    HTTPServer server;
    // The name between the braces becomes the key in the variable map. at() would throw if the
    // route had not supplied it, and the route below shows how a throw is answered.
    server.Handle("POST", "/v1/service/{service_name}/register",
                  [](const httplib::Request &, httplib::Response &res, const PathVars &v) {
                      writeResponse(res, ErrSuccess, {{"service", v.at("service_name")}});
                  });
    // The exception text must stay inside the server: the caller gets 500 with an empty body, and
    // every answer below is searched for the text.
    server.Handle("GET", "/v1/paas/throw", [](const httplib::Request &, httplib::Response &, const PathVars &) {
        throw std::runtime_error("secret detail");
    });
    // Port 0 lets the system pick a free port, so test programs running side by side do not
    // collide; Port() tells which one it was.
    ASSERT_TRUE(server.Start("127.0.0.1", 0).ok());
    std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    utils::HTTPClient c;
    c.SetConnectTimeout(2);
    c.SetResponseTimeout(5);
    std::string body = "{}";
    struct Case {
        std::string method, path;
        int status;
        std::string body;
    } cases[] = {
        {"POST", "/v1/service/playhub/register", 200, "{\"code\":1000,\"msg\":\"success\",\"data\":{\"service\":\"playhub\"}}\n"},
        {"GET", "/v1/service/playhub/register", 405, ""},
        {"POST", "/v1/service//register", 404, "404 page not found\n"},
        {"POST", "/v1/service/a/b/register", 404, "404 page not found\n"},
        {"POST", "/v1/service/playhub/register/", 404, "404 page not found\n"},
        {"GET", "/nothing", 404, "404 page not found\n"},
        {"GET", "/v1/paas/throw", 500, ""},
    };
    for (const auto &k : cases) {
        utils::HTTPResult r = c.Do(k.method, base + k.path, nullptr, k.method == "POST" ? &body : nullptr);
        // Only a failed exchange counts as an error here. An answered 404, 405 or 500 leaves err
        // ok and is judged by its status below.
        ASSERT_TRUE(r.err.ok()) << k.path << " " << r.err.text();
        EXPECT_EQ(r.status, k.status) << k.method << " " << k.path;
        EXPECT_EQ(r.body, k.body) << k.method << " " << k.path;
        EXPECT_EQ(r.body.find("secret detail"), std::string::npos);
    }
    // The port is in use by the first server.
    HTTPServer second;
    EXPECT_FALSE(second.Start("127.0.0.1", server.Port()).ok());
    // Stopped only now, since the second server's failure depends on the port still being held.
    server.Stop();
}

}  // namespace

// A body nested past the bound is refused before it is parsed; brackets in
// strings, escaped quotes included, are text and do not count.
TEST(JsonBody, NestingIsBoundedOutsideStrings)
{
    // n opening brackets followed by n closing ones: nested(2) is [[]]. The object round it adds
    // one level, so kMaxBodyNesting - 1 lands exactly on the bound and kMaxBodyNesting one past
    // it.
    auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    // Two cases turn on the backslash. In the one with 1000 braces the quote after it is escaped,
    // so the string goes on and the braces are text. In the one with two backslashes the second is
    // the escaped one, the next quote closes the string, and the brackets after it count.
    struct Case {
        std::string body;
        // Also decides what ParseBodyObject must do: each body within the bound is a valid object,
        // so it has no other reason to be refused.
        bool within;
    } cases[] = {
        {"{\"a\":" + nested(kMaxBodyNesting - 1) + "}", true},
        {"{\"a\":" + nested(kMaxBodyNesting) + "}", false},
        {"{\"a\":\"" + std::string(1000, '[') + "\"}", true},
        {"{\"a\":\"\\\"" + std::string(1000, '{') + "\"}", true},
        {"{\"a\":\"\\\\\"," + nested(kMaxBodyNesting) + "}", false},
        {"{\"a\":" + nested(100000) + "}", false},
    };
    for (const Case &c : cases) {
        // Only the first 80 characters are printed on failure, as the longest body runs to over
        // 200000.
        EXPECT_EQ(JsonNestingWithin(c.body), c.within) << c.body.substr(0, 80);
        nlohmann::json j;
        Error e = ParseBodyObject(c.body, j);
        EXPECT_EQ(e.failed(), !c.within) << c.body.substr(0, 80);
    }
}

// A peer that trickles its body is answered 408 once the body deadline has
// passed, long before its body would be complete; a body sent at once under
// the same settings is served.  The handler never sees the partial body.
TEST(APIServer, ABodyTrickledPastItsDeadlineIsRefused)
{
    ServerOptions o;
    o.bodyDeadlineSeconds = 1;
    // Longer than the body deadline, while a byte arrives about every 100 ms. No single read
    // therefore waits 5 seconds, and the 408 has to come from the limit on the body as a whole.
    o.readTimeoutSeconds = 5;
    HTTPServer server(o);
    // Raised by the handlers of both servers in this test, which run on server threads, hence
    // atomic.
    std::atomic<int> handled{0};
    server.Handle("POST", "/v1/echo", [&](const httplib::Request &req, httplib::Response &res, const PathVars &) {
        ++handled;
        res.set_content(req.body, "text/plain");
    });
    ASSERT_TRUE(server.Start("127.0.0.1", 0).ok());

    // A raw socket and not HTTPClient, because the test has to send a request in pieces and leave
    // it unfinished. The caller owns the descriptor and closes it.
    auto connect = [&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(server.Port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        return fd;
    };
    // Reads until the peer closes, 10 seconds pass without data, or a complete answer is
    // recognised: one with Content-Length: 0 or one whose body starts with hello. Without that
    // last check a connection the server keeps open would be waited on for the full 10 seconds.
    auto readAll = [](int fd) {
        std::string got;
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) break;
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            if (got.find("\r\n\r\n") != std::string::npos && got.find("Content-Length: 0") != std::string::npos) break;
            if (got.find("\r\n\r\nhello") != std::string::npos) break;
        }
        return got;
    };
    // Announces 1000 bytes, so after each single byte the server still has to wait for more.
    const std::string head = "POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";

    // Trickled: one byte every 100 ms (the whole body would take 100 s).
    int fd = connect();
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    size_t sent = 0;
    std::string answer;
    while (sent < 1000) {
        pollfd p{fd, POLLIN, 0};
        // The wait for an answer doubles as the 100 ms pause between bytes. With a deadline of 1
        // second the answer is due after about 10 of them.
        if (poll(&p, 1, 100) > 0) {
            answer = readAll(fd);
            break;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test program. The answer may still be waiting in the receive
        // buffer, so it is read before the loop is left.
        if (send(fd, "x", 1, MSG_NOSIGNAL) != 1) {
            answer = readAll(fd);
            break;
        }
        ++sent;
    }
    close(fd);
    // Had the server waited for the whole body, sent would have reached 1000.
    EXPECT_LT(sent, 1000u);
    // rfind with position 0 tests the start only: it gives 0 when the answer begins with this text
    // and npos otherwise.
    EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer;
    EXPECT_EQ(handled.load(), 0);

    // Whole at once: served.
    fd = connect();
    std::string req = "POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    answer = readAll(fd);
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("hello"), std::string::npos);
    EXPECT_EQ(handled.load(), 1);

    // No body announced (a DELETE as curl sends it): served at once, not
    // held until the peer closes.
    server.Stop();
    HTTPServer again(o);
    again.Handle("DELETE", "/v1/echo", [&](const httplib::Request &, httplib::Response &res, const PathVars &) {
        ++handled;
        res.set_content("hello", "text/plain");
    });
    ASSERT_TRUE(again.Start("127.0.0.1", 0).ok());
    int port = again.Port();
    // The connect helper above takes its port from the first server, so this socket is opened by
    // hand.
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    // With neither Content-Length nor Transfer-Encoding an HTTP/1.1 request has no body, so the
    // blank line ends it.
    req = "DELETE /v1/echo HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    answer = readAll(fd);
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    // The same counter goes on: 1 from the POST that was served and 1 from this DELETE, none from
    // the trickled request.
    EXPECT_EQ(handled.load(), 2);
    again.Stop();
}
