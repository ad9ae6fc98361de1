// The HTTP frame as a caller sees it: bearer tokens (keys, qorvExp, forged
// and foreign tokens), body decoding and its caps, methods and paths, the
// envelope and the service's own codes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "urlsmith/api/api.h"
#include "urlsmith/config/config.h"
#include "utils/encoding.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using nlohmann::json;

const std::string kCurrent = "current-interface-key";
const std::string kOld = "old-interface-key";
const std::string kLive = "/v1/paas/urlsmith/device/get_live_streaming";

// A negative argument gives a time already past, which the expiry cases use.
std::string in(int seconds) { return svc::utils::FormatRFC3339Local(time(nullptr) + seconds); }

std::string token(const std::string &key, const json &claims)
{
    std::string t;
    EXPECT_TRUE(svc::utils::JwtCreateToken(key, claims, t).ok());
    return t;
}

// One server serves all tests of the suite, and the count of handled requests is never reset, so
// tests compare it with a value taken beforehand. The count is atomic because handlers run on the
// server's threads while the tests read it.
class APITest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The keys are in place and the handler is set before the server starts. Port 0 lets the
        // system choose a free port, which the tests read back through Port().
        urlsmith::config::GetConfig().JWTKeyInterface.SetAll(kCurrent, kCurrent, kOld);
        server = new urlsmith::api::APIServer();
        // A route handler that decodes a record the way the URL routes do.
        server->SetHandler(kLive, [](const httplib::Request &r, httplib::Response &w) {
            // On failure the handler returns without answering, since populateModelFromRequest has
            // then already written the response.
            json model;
            if (urlsmith::api::populateModelFromRequest(w, r, model).failed()) return;
            std::string device;
            // The default differs from any channel the tests send, so a response with -1 shows
            // that the member was absent.
            int64_t channel = -1;
            bool once = false;
            urlsmith::api::BodyFields f(model);
            f.Text("device_id", device).Int("channel_id", channel).Bool("url_once", once);
            if (f.Err().failed()) {
                svc::api::writeResponse(w, urlsmith::api::ErrRequestParametersFormatting);
                return;
            }
            // Counted after decoding and before the response is written, so a client that holds
            // its answer already sees the final count.
            ++handled;
            svc::api::writeResponse(w, urlsmith::api::ErrSuccess,
                                    nlohmann::ordered_json{{"device_id", device}, {"channel_id", channel}, {"once", once}});
        });
        ASSERT_TRUE(server->Start("127.0.0.1", 0).ok());
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    httplib::Result post(const std::string &path, const std::string &auth, const std::string &body)
    {
        // Each request gets a new client, so no connection state passes from one case to the next.
        // An empty auth sends no Authorization header at all, which is not the same as an empty
        // one.
        httplib::Client c("127.0.0.1", server->Port());
        httplib::Headers h;
        if (!auth.empty()) h.emplace("Authorization", auth);
        return c.Post(path.c_str(), h, body, "application/json");
    }
    static urlsmith::api::APIServer *server;
    static std::atomic<int> handled;
};
urlsmith::api::APIServer *APITest::server = nullptr;
std::atomic<int> APITest::handled{0};

TEST_F(APITest, BearerTokens)
{
    const std::string good = token(kCurrent, {{"qorvExp", in(60)}, {"qorvIss", "anyone"}});
    std::string forged = good;
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    // This token is put together by hand with "alg" set to "none" and nothing after the last dot.
    // Its expiry is valid, so the missing signature is what must get it refused.
    const std::string header = svc::utils::Base64URLEncode(R"({"alg":"none","typ":"JWT"})");
    const std::string payload = svc::utils::Base64URLEncode(json{{"qorvExp", in(60)}}.dump());
    // Tokens under the old key must keep working next to the current one. The last case shows that
    // both expiry claims count: its qorvExp is 60 s ahead, yet an exp 10 s back is enough for a
    // refusal.
    struct Case {
        const char *name;
        std::string auth;
        bool accepted;
    } cases[] = {
        {"current key", "Bearer " + good, true},
        {"old key", "Bearer " + token(kOld, {{"qorvExp", in(60)}}), true},
        {"lower-case scheme", "bearer " + good, true},
        {"bare token", good, true},
        {"no header", "", false},
        {"scheme only", "Bearer", false},
        {"another key", "Bearer " + token("someone-else", {{"qorvExp", in(60)}}), false},
        {"forged signature", "Bearer " + forged, false},
        {"unsigned", "Bearer " + header + "." + payload + ".", false},
        {"no qorvExp", "Bearer " + token(kCurrent, {{"qorvIss", "x"}}), false},
        {"numeric qorvExp", "Bearer " + token(kCurrent, {{"qorvExp", 4102444800}}), false},
        {"unparsable qorvExp", "Bearer " + token(kCurrent, {{"qorvExp", "tomorrow"}}), false},
        {"qorvExp passed", "Bearer " + token(kCurrent, {{"qorvExp", in(-5)}}), false},
        {"exp passed", "Bearer " + token(kCurrent, {{"qorvExp", in(60)}, {"exp", time(nullptr) - 10}}), false},
    };
    for (const auto &c : cases) {
        const int before = handled.load();
        auto res = post(kLive, c.auth, R"({"device_id":"d1","channel_id":2})");
        ASSERT_TRUE(res) << c.name;
        // Refusals also travel as HTTP 200; the verdict is the code in the envelope, 1000 or 1002.
        EXPECT_EQ(res->status, 200) << c.name;
        json body = json::parse(res->body);
        EXPECT_EQ(body["code"], c.accepted ? 1000 : 1002) << c.name;
        EXPECT_EQ(handled.load(), before + (c.accepted ? 1 : 0)) << c.name << ": nothing is handed out on a refusal";
        if (!c.accepted) {
            // The message is the same for each refused case, whether the token is missing, forged
            // or expired, so a caller cannot tell which check failed.
            EXPECT_EQ(body["msg"], "token overdue") << c.name;
            EXPECT_TRUE(body["data"].is_null()) << c.name;
        }
    }
}

TEST_F(APITest, Bodies)
{
    const std::string auth = "Bearer " + token(kCurrent, {{"qorvExp", in(60)}});
    // DEVICE_ID filling device_id shows that names match in any letter case, with the exact
    // spelling preferred when both are present, and unknown members are ignored. A body of null
    // counts as a record without members, while an empty body is an error. 18446744073709551615 is
    // 2^64 - 1, beyond a signed 64-bit channel, and must be refused rather than wrapped.
    struct Case {
        const char *name;
        std::string body;
        int code;
        json data;
    } cases[] = {
        {"record", R"({"DEVICE_ID":"d1","channel_id":3,"url_once":true,"extra":[1]})", 1000,
         {{"device_id", "d1"}, {"channel_id", 3}, {"once", true}}},
        {"exact name wins", R"({"Device_Id":"x","device_id":"y"})", 1000,
         {{"device_id", "y"}, {"channel_id", -1}, {"once", false}}},
        {"null body", "null", 1000, {{"device_id", ""}, {"channel_id", -1}, {"once", false}}},
        {"empty body", "", 1003, nullptr},
        {"not json", "{device_id:", 1003, nullptr},
        {"truncated", R"({"device_id":"d)", 1003, nullptr},
        {"array", "[1,2]", 1003, nullptr},
        {"text where a number goes", R"({"channel_id":"3"})", 1003, nullptr},
        {"fraction where an integer goes", R"({"channel_id":1.5})", 1003, nullptr},
        {"number where a text goes", R"({"device_id":7})", 1003, nullptr},
        {"too large a number", R"({"channel_id":18446744073709551615})", 1003, nullptr},
    };
    for (const auto &c : cases) {
        auto res = post(kLive, auth, c.body);
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, 200) << c.name;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json;charset=UTF-8") << c.name;
        json body = json::parse(res->body);
        EXPECT_EQ(body["code"], c.code) << c.name;
        if (c.code == 1003) {
            EXPECT_EQ(body["msg"], "request parameters formatting error") << c.name;
        }
        // For the 1003 cases the expected value is JSON null, so this also checks that a refusal
        // carries no data.
        EXPECT_EQ(body["data"], c.data) << c.name;
    }
}

TEST_F(APITest, OversizedBodiesNeverReachAHandler)
{
    const std::string auth = "Bearer " + token(kCurrent, {{"qorvExp", in(60)}});
    const int before = handled.load();
    // The text alone fills the limit, and the JSON around it adds 16 bytes, so the body is just
    // over the cap while still being valid JSON with a valid token. Only its size can get it
    // refused.
    std::string big = R"({"device_id":")" + std::string(urlsmith::api::kMaxBodyBytes, 'a') + "\"}";
    auto res = post(kLive, auth, big);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(handled.load(), before);
    // The server is still there for the next caller.
    res = post(kLive, auth, R"({"device_id":"d"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body)["code"], 1000);
}

TEST_F(APITest, MethodsPathsAndTheStatRoute)
{
    httplib::Client c("127.0.0.1", server->Port());
    auto res = c.Get(kLive.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    EXPECT_EQ(res->body, "");
    // A trailing slash makes another path: it is neither redirected nor matched to the route, and
    // the 404 is plain text instead of the envelope.
    res = c.Post((kLive + "/").c_str(), "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "404 page not found\n");
    // A path that is not clean is sent to its clean form, before any route
    // or token check; the query goes along, and what the path decodes to is
    // escaped again in the Location, so that no header can be forged through
    // it (the client hands the Location back decoded).
    const struct {
        const char *path, *location;
    } unclean[] = {
        {"/v1/paas/urlsmith//device/get_live_streaming", "/v1/paas/urlsmith/device/get_live_streaming"},
        {"//v1/paas/urlsmith/device/get_live_streaming", "/v1/paas/urlsmith/device/get_live_streaming"},
        {"/v1/paas/urlsmith/device/./get_live_streaming", "/v1/paas/urlsmith/device/get_live_streaming"},
        {"/v1/paas/urlsmith/rtmp/../device/get_live_streaming", "/v1/paas/urlsmith/device/get_live_streaming"},
        {"/../v1/paas/urlsmith/device/get_live_streaming?a=1&b=2", "/v1/paas/urlsmith/device/get_live_streaming?a=1&b=2"},
        {"/v1/paas/urlsmith/device/get_live_streaming/./", "/v1/paas/urlsmith/device/get_live_streaming/"},
        {"/v1/paas/urlsmith/device/get_live_streaming/..", "/v1/paas/urlsmith/device"},
        {"/v1/x//%0d%0aSet-Cookie:%20a=b", "/v1/x/\r\nSet-Cookie: a=b"},
    };
    const int before = handled;
    for (const auto &u : unclean) {
        SCOPED_TRACE(u.path);
        // No token is sent, so a 301 here instead of code 1002 proves that the redirect comes
        // before the token check.
        res = c.Post(u.path, R"({"device_id":"d"})", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 301);
        EXPECT_EQ(res->get_header_value("Location"), u.location);
        // The last row decodes to a line break followed by a header. Written raw into the
        // Location, it would reach the client as a Set-Cookie of its own.
        EXPECT_FALSE(res->has_header("Set-Cookie"));
    }
    EXPECT_EQ(handled, before);
    // Statistics: no token, no body.
    res = c.Post("/v1/paas/urlsmith/stat/get_realtime_streamuuids", "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Compared as bytes, so the order of the members and the closing newline are part of what is
    // checked.
    EXPECT_EQ(res->body, "{\"code\":1000,\"msg\":\"success\",\"data\":null}\n");
    // Every route of the table is there and wants a token.
    for (const auto &route : urlsmith::api::RouteTable()) {
        // This route answers without a token, as just shown, so it would fail the check for 1002.
        if (route.name == "statGetRealtimeStreamUUID") continue;
        res = c.Post(route.path.c_str(), "{}", "application/json");
        ASSERT_TRUE(res) << route.path;
        EXPECT_EQ(json::parse(res->body)["code"], 1002) << route.path;
    }
    // The loop cannot notice a route that is absent from the table, so the size is pinned; adding
    // or removing a route means changing this number.
    EXPECT_EQ(urlsmith::api::RouteTable().size(), 15u);
}

}  // namespace
