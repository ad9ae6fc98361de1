// The service-to-service client with its bearer token, against the
// framework's own HTTP server that checks the token as every service does.
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>

#include "api/http_server.h"
#include "api/response.h"
#include "config/service_config.h"
#include "http_client/http_client.h"
#include "log/log.h"
#include "tests/support/test_env.h"
#include "utils/encoding.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

using namespace svc;
using namespace svc::http_client;

namespace {

// Holds only the latest recorded request, since each recording overwrites all three fields. The
// handlers write it on the server's side while the test thread waits for the reply, hence the
// mutex.
struct Seen {
    std::mutex mu;
    std::string authorization, body, path;
};

struct Reply {
    int a = 0;
    std::string b;
};
// nlohmann::json finds this by argument-dependent lookup, so it has to stay in the namespace of
// Reply. at() throws on a missing key and get_to() on a value of the wrong type, so a partial
// reply cannot pass as a whole one.
void from_json(const nlohmann::json &j, Reply &r)
{
    j.at("a").get_to(r.a);
    j.at("b").get_to(r.b);
}

// "+08:00" for the zone the test runs in, from the C library.
std::string local_offset(time_t t)
{
    struct tm tm;
    localtime_r(&t, &tm);
    char z[16];
    strftime(z, sizeof(z), "%z", &tm);
    std::string s = z;
    // strftime gives "+0000" for a zero offset, which the token's times write as "Z"; without this
    // case the test would fail on a machine set to UTC. Otherwise "+0800" is cut after three
    // characters and becomes "+08:00".
    if (s == "+0000") return "Z";
    return s.substr(0, 3) + ":" + s.substr(3);
}

class HTTPClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The configuration outlives a single test, so it is reset here and again in TearDown to
        // keep keys from leaking between tests.
        config::GetConfig().Reset();
        // The third argument is the old key: it is what lets RotatedAndMissingKeys sign with
        // "old-key" and still be accepted by this receiver.
        config::GetConfig().JWTKeyInterface.SetAll("interface-key", "interface-key", "old-key");
        config::GetConfig().JWTKeyInterface.Expire.store(60);
        SetIssuer("archivist");
        // The handlers copy this lambda, and with it the pointer to the fixture, so no handler may
        // run once the fixture is going away.
        auto record = [this](const httplib::Request &req) {
            std::lock_guard<std::mutex> g(seen.mu);
            seen.authorization = req.get_header_value("Authorization");
            seen.body = req.body;
            seen.path = req.path;
        };
        server.Handle("POST", "/v1/paas/json", [record](const httplib::Request &req, httplib::Response &res,
                                                        const api::PathVars &) {
            // Recorded before the token check, so that a refused request is seen too;
            // RotatedAndMissingKeys relies on it to show that a token was sent.
            record(req);
            std::string body;
            // On a refused token the handler adds nothing and the reply is what getBodyFromRequest
            // left in res; the tests read it as code 21016.
            if (!api::getBodyFromRequest(res, req, true, body).ok()) return;
            api::writeResponseRaw(res, R"({"a":7,"b":"seven"})");
        });
        server.Handle("POST", "/v1/paas/empty", [record](const httplib::Request &req, httplib::Response &res,
                                                         const api::PathVars &) {
            record(req);
            res.status = 200;
        });
        server.Handle("POST", "/v1/paas/file", [record](const httplib::Request &req, httplib::Response &res,
                                                        const api::PathVars &) {
            record(req);
            // The explicit length of 5 keeps the leading zero byte. Built from the literal alone,
            // the string would end at that byte and be empty.
            res.set_content(std::string("\x00\x01zuq", 5), "application/octet-stream");
        });
        server.Handle("POST", "/v1/paas/broken", [](const httplib::Request &, httplib::Response &res,
                                                    const api::PathVars &) { res.set_content("{not json", "text/plain"); });
        // Port 0 lets the system choose a free port, so base can only be put together after Start
        // has succeeded.
        ASSERT_TRUE(server.Start("127.0.0.1", 0).ok());
        base = "http://127.0.0.1:" + std::to_string(server.Port());
    }
    void TearDown() override
    {
        // Members are destroyed in reverse order, so seen would go before server. Stopping here
        // ends the handlers while the fields they write still exist.
        server.Stop();
        config::GetConfig().Reset();
    }
    api::HTTPServer server;
    Seen seen;
    std::string base;
};

TEST_F(HTTPClientTest, BearerTokenClaimsAndTheReceiverAcceptsThem)
{
    HTTPClient c;
    nlohmann::json reply;
    time_t before = time(nullptr);
    RequestResult r = c.DoRequest("POST", base + "/v1/paas/json", nullptr, nlohmann::ordered_json{{"z", 1}, {"a", "<&>"}},
                                  &reply);
    time_t after = time(nullptr);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(reply["a"], 7);
    EXPECT_EQ(seen.body, R"({"z":1,"a":"\u003c\u0026\u003e"})");

    ASSERT_EQ(seen.authorization.rfind("Bearer ", 0), 0u);
    // 7 is the length of "Bearer " with its space.
    std::string token = seen.authorization.substr(7);
    nlohmann::json claims;
    ASSERT_TRUE(utils::JwtParseHMAC(token, "interface-key", claims).ok());
    EXPECT_EQ(claims.size(), 3u);
    EXPECT_EQ(claims["qorvIss"], "archivist");
    std::string iat = claims["qorvIat"], exp = claims["qorvExp"];
    utils::TimePoint tiat, texp;
    ASSERT_TRUE(utils::ParseRFC3339(iat, tiat)) << iat;
    ASSERT_TRUE(utils::ParseRFC3339(exp, texp)) << exp;
    time_t i = std::chrono::system_clock::to_time_t(tiat);
    // The issue time has whole seconds, so it must lie between the two clock readings taken around
    // the call, both ends included.
    EXPECT_GE(i, before);
    EXPECT_LE(i, after);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(texp - tiat).count(), 60);
    // A time such as 2024-01-02T03:04:05 takes 19 characters, so what follows from index 19 is the
    // zone.
    EXPECT_EQ(iat.substr(19), local_offset(i)) << iat;
    // The offset is worked out anew for the expiry, because a change to or from summer time may
    // fall within those 60 seconds.
    EXPECT_EQ(exp.substr(19), local_offset(i + 60)) << exp;
    EXPECT_EQ(iat, utils::FormatRFC3339Local(i));
}

TEST_F(HTTPClientTest, RepliesAndStatusTable)
{
    std::vector<std::string> warnings;
    std::mutex mu;
    int id = log::AddObserver([&](int level, const std::string &m) {
        std::lock_guard<std::mutex> g(mu);
        if (level == log::kWarn) warnings.push_back(m);
    });
    int closed = qorv::test::free_tcp_port();
    struct Case {
        std::string url;
        bool want_reply;
        int status;
        std::string err;  // "" success; otherwise a part of the error
        std::string warning;
    } cases[] = {
        {base + "/v1/paas/empty", true, 200, "Error: no response", ""},
        {base + "/v1/paas/empty", false, 200, "", ""},
        {base + "/v1/paas/missing", true, 404, "Error: status code 404",
         "[HTTPClient] DoRequest " + base + "/v1/paas/missing failed, http status code: 404"},
        {base + "/v1/paas/broken", true, 200, "json:", "[HTTPClient] DoRequest " + base + "/v1/paas/broken failed, Error: json:"},
        {"http://127.0.0.1:" + std::to_string(closed) + "/x", true, 0, "Post",
         "[HTTPClient] DoRequest http://127.0.0.1:" + std::to_string(closed) + "/x failed, Error: Post"},
    };
    for (const auto &c : cases) {
        {
            std::lock_guard<std::mutex> g(mu);
            warnings.clear();
        }
        HTTPClient cli;
        nlohmann::json reply;
        // A null reply pointer says that no body is wanted. This is why the same empty 200 answer
        // is an error in the first row and a success in the second.
        RequestResult r = cli.DoRequest("POST", c.url, nullptr, nullptr, c.want_reply ? &reply : nullptr);
        EXPECT_EQ(r.status, c.status) << c.url;
        if (c.err.empty()) {
            EXPECT_TRUE(r.err.ok()) << c.url << " " << r.err.text();
        } else {
            EXPECT_NE(r.err.text().find(c.err), std::string::npos) << c.url << " -> " << r.err.text();
        }
        std::lock_guard<std::mutex> g(mu);
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << c.url << " " << (warnings.empty() ? "" : warnings[0]);
        } else {
            ASSERT_EQ(warnings.size(), 1u) << c.url;
            // Only the start is compared, as the rest of the message carries details from the
            // parser or the system.
            EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
        }
    }
    log::RemoveObserver(id);
    // The value comes from the second row: the later rows reach either no handler or the broken
    // one, which records nothing.
    EXPECT_EQ(seen.body, "null");  // an absent body is sent as JSON null
}

TEST_F(HTTPClientTest, TypedRepliesAndRawBodies)
{
    HTTPClient c;
    Reply rep;
    RequestResult r = c.DoRequestInto("POST", base + "/v1/paas/json", nullptr, {{"q", 1}}, rep);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(rep.a, 7);
    EXPECT_EQ(rep.b, "seven");

    RawResult raw = c.DoRequestV2("POST", base + "/v1/paas/file", nullptr, {{"file", "x"}});
    ASSERT_TRUE(raw.err.ok()) << raw.err.text();
    EXPECT_EQ(raw.body, std::string("\x00\x01zuq", 5));
    // Unlike DoRequest with a reply to fill, the raw call takes an empty 200 body as a success.
    raw = c.DoRequestV2("POST", base + "/v1/paas/empty", nullptr, nullptr);
    EXPECT_TRUE(raw.err.ok());
    EXPECT_EQ(raw.body, "");
    raw = c.DoRequestV2("POST", base + "/v1/paas/nothing", nullptr, nullptr);
    EXPECT_EQ(raw.err.text(), "Error: status code 404");
    EXPECT_EQ(raw.body, "");
}

TEST_F(HTTPClientTest, HTTPSRewriteOfTheFirstPlainScheme)
{
    HTTPClient c;
    c.useHTTPS = true;
    struct Case {
        const char *in, *out;
    } cases[] = {{"http://a:1/x", "https://a:1/x"}, {"https://a:1/x", "https://a:1/x"},
                 {"http://a/http://b", "https://a/http://b"}, {"a/b", "a/b"}};
    for (const auto &k : cases) EXPECT_EQ(c.effectiveURL(k.in), k.out) << k.in;
    c.useHTTPS = false;
    EXPECT_EQ(c.effectiveURL("http://a"), "http://a");

    // Sent to the plain server over TLS: the handshake fails.
    c.useHTTPS = true;
    RequestResult r = c.DoRequest("POST", base + "/v1/paas/empty", nullptr, nullptr, nullptr);
    // Status 0 means that no HTTP answer arrived, and the error names the rewritten https URL, not
    // the one passed in.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.text().find("https://127.0.0.1"), std::string::npos) << r.err.text();
}

TEST_F(HTTPClientTest, RotatedAndMissingKeys)
{
    // A sender still on the old key is accepted by a receiver that has
    // rotated (the old key is its KeyOld).
    config::JWTKeyConfig sender;
    sender.SetAll("old-key", "old-key", "");
    sender.Expire.store(60);
    HTTPClient c;
    // The client keeps a pointer, so the changes made to sender below take effect on the next
    // call, and sender must outlive the client's use of it.
    c.keys = &sender;
    nlohmann::json reply;
    RequestResult r = c.DoRequest("POST", base + "/v1/paas/json", nullptr, {}, &reply);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(reply["b"], "seven");

    // No key: the token is still signed and sent, and refused.
    sender.SetAll("", "", "");
    r = c.DoRequest("POST", base + "/v1/paas/json", nullptr, {}, &reply);
    // The refusal travels in the JSON of a successful HTTP answer, so the call itself reports no
    // error and the code has to be read from the reply.
    ASSERT_TRUE(r.err.ok());
    EXPECT_EQ(reply["code"], 21016);
    EXPECT_EQ(reply["msg"], "token overdue");
    EXPECT_FALSE(seen.authorization.empty());

    // A negative lifetime gives a token that has expired already.
    sender.SetAll("interface-key", "", "");
    // With -1 the expiry lies one second before the issue time. The key is the right one here, so
    // the refusal is due to the time alone.
    sender.Expire.store(-1);
    r = c.DoRequest("POST", base + "/v1/paas/json", nullptr, {}, &reply);
    ASSERT_TRUE(r.err.ok());
    EXPECT_EQ(reply["code"], 21016);
}

}  // namespace
