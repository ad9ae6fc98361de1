// The playback URL API over HTTP: every route with its refusals (bearer JWT,
// bodies, fields, protocols no listener serves), the URLs and play tokens it
// answers, the recording service's answers (a small stand-in of its query
// and splice routes) and short tokens registered in a real Redis.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/http_server.h"
#include "config/config.h"
#include "database/redis_pool.h"
#include "http_client/http_client.h"
#include "service/api/api.h"
#include "service/common/play_token/play_token.h"
#include "service/url_token_cache/url_token_cache.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "utils/jwt.h"
#include "utils/time_format.h"
#include "utils/tls_loader.h"

namespace {

using json = nlohmann::json;
using namespace vodserve;

// Three distinct keys let a test prove which one signed a token. The interface keys sign the
// bearers of API callers and of vodserve's own calls to the recording service, the stream key
// signs the play tokens inside the URLs.
const std::string kInterface = "interface-current";
const std::string kInterfaceOld = "interface-previous";
const std::string kStream = "stream-current";

// The recording service's routes that vodserve calls, answering what the
// test sets and keeping what it was sent.
class FakeArchivist {
public:
    FakeArchivist()
    {
        // Both routes share one handler and one reply, so a test sets the answer without naming
        // the route that will be called.
        for (const char *route : {"/v1/paas/archivist/recordings/query_record_files_all",
                                  "/v1/paas/archivist/splice/query_one_task_status"}) {
            m_server.Post(route, [this](const httplib::Request &q, httplib::Response &r) {
                // The handler runs on the server's threads while the test thread sets replies and
                // reads bodies, so every field they share is touched under this lock.
                std::lock_guard<std::mutex> g(m_mu);
                // With exceptions turned off, a body that is not JSON is kept as a discarded value
                // instead of throwing inside the handler.
                m_bodies.push_back(json::parse(q.body, nullptr, false));
                m_auth = q.get_header_value("Authorization");
                r.status = m_status;
                r.set_content(m_reply, "application/json");
            });
        }
        // Binding before the thread starts makes the port known at once, so the fixture can write
        // it into the configuration as soon as the constructor returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~FakeArchivist()
    {
        // The thread sits in the listen loop until stop() ends it, so joining first would wait
        // forever.
        m_server.stop();
        m_thread.join();
    }
    // The reply stays in force until the next call. Leaving out the status sets it back to 200, so
    // an earlier 500 does not leak into the next answer. Bodies already received are kept.
    void answer(const json &reply, int status = 200)
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_reply = reply.dump();
        m_status = status;
    }
    // Gives a copy of the newest body, or a null value when nothing has arrived. Bodies pile up
    // over the whole suite, so read it right after the request it belongs to.
    json lastBody()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_bodies.empty() ? json() : m_bodies.back();
    }
    size_t calls()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_bodies.size();
    }
    std::string auth()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_auth;
    }
    int port() const { return m_port; }

private:
    httplib::Server m_server;
    std::thread m_thread;
    std::mutex m_mu;
    std::vector<json> m_bodies;
    std::string m_auth, m_reply = R"({"code":1000,"msg":"success","data":{"total":0}})";
    int m_status = 200;
    int m_port = 0;
};

// Every recording starts at 03:04:05 and only the ends differ, so the number of ends is the number
// of recordings. No ends gives an empty list, not null, because the list is created as an array.
json recordingsReply(std::vector<std::string> ends)
{
    json list = json::array();
    for (const auto &e : ends) list.push_back({{"start_time", "2024-01-02 03:04:05"}, {"end_time", e}, {"file_size", 5}});
    return {{"code", 1000}, {"msg", "success"}, {"data", {{"record_files", list}}}};
}

// The expiry is one minute ahead of the moment of the call. The check inside is an EXPECT because
// an ASSERT returns without a value, which a function returning a string cannot do.
std::string bearer(const std::string &key)
{
    std::string t;
    EXPECT_TRUE(svc::utils::JwtCreateToken(key, {{"qorvExp", svc::utils::FormatRFC3339Local(time(nullptr) + 60)}}, t).ok());
    return "Bearer " + t;
}

// Redis, the pool, the fake recording service and the HTTP server are started once and shared by
// the tests, hence the static members. Whatever a test may change on the way is put back by SetUp,
// so the tests do not depend on their order.
class vodserve_api_routes : public ::testing::Test {
protected:
    // The order matters: Redis must be listening before the pool opens, the fake must exist before
    // its port goes into the configuration, and the routes are registered before the server starts
    // to accept.
    static void SetUpTestSuite()
    {
        redis = new qorv::test::RedisServer();
        ASSERT_EQ(redis->start(), 0);
        ASSERT_TRUE(svc::database::OpenRedisPool("127.0.0.1", redis->port(), "", pool).ok());
        url_token_cache::GetURLTokenCache().Start(pool);
        api::SetRegisterCenterPool(pool);
        archivist = new FakeArchivist();
        svc::http_client::SetIssuer("vodserve");
        config::ServiceConfig &c = config::GetConfig();
        c.VodTokenExpireTime = 60;
        c.JWTKeyPaasStream.SetAll(kStream, kStream, kStream);
        // The last value is the previous key. RefusedBeforeTheHandler signs a bearer with it and
        // expects it to be accepted.
        c.JWTKeyInterface.SetAll(kInterface, kInterface, kInterfaceOld);
        c.JWTKeyInterface.Expire = 60;
        c.Archivist.FullAddr = "127.0.0.1:" + std::to_string(archivist->port());
        // Port and both addresses reappear literally in the URLs the tests compare: the LAN
        // address for "lan" and "clan", the external one for "wan".
        c.TolmService.ListeningPort = 19554;
        c.TolmService.LanAddr = "10.0.0.5";
        c.TolmService.ExternalIP = "203.0.113.9";
        server = new svc::api::HTTPServer(api::ServerOptions(false));
        api::RegisterRoutes(*server);
        // Port 0 lets the system pick a free port, which post() reads back through Port().
        ASSERT_TRUE(server->Start("127.0.0.1", 0).ok());
    }
    static void TearDownTestSuite()
    {
        // The server stops first, so no request is still using the fake, the cache or the pool
        // while they go away. Redis is removed last, after the cache has stopped and the suite has
        // dropped its pool.
        server->Stop();
        delete server;
        delete archivist;
        url_token_cache::GetURLTokenCache().Stop();
        pool.reset();
        delete redis;
    }
    // Puts back what tests change: JWT play tokens instead of short ones, a recording service that
    // finds four recordings, and no disconnect publisher or key frame source. The server is
    // already running here, so the configuration is changed under its lock.
    void SetUp() override
    {
        std::unique_lock<std::shared_mutex> g(config::GetConfig().lock);
        config::GetConfig().EnableURLShortToken = false;
        archivist->answer({{"code", 1000}, {"msg", "success"}, {"data", {{"total", 4}}}});
        api::SetDisconnectPublisher(nullptr);
        api::SetKeyFrameSource(nullptr);
    }
    static void shortTokens(bool on)
    {
        std::unique_lock<std::shared_mutex> g(config::GetConfig().lock);
        config::GetConfig().EnableURLShortToken = on;
    }

    // The default bearer is built anew for each call, so a slow suite does not run into its 60
    // second expiry. An empty auth sends no Authorization header at all, which is not the same as
    // an empty one.
    httplib::Result post(const std::string &path, const std::string &body, const std::string &auth = bearer(kInterface))
    {
        httplib::Client c("127.0.0.1", server->Port());
        httplib::Headers h;
        if (!auth.empty()) h.emplace("Authorization", auth);
        return c.Post(path, h, body, "application/json");
    }
    // Handlers report their own refusals as a code inside a 200 answer, so any other status counts
    // as a failure here. Tests that expect 401, 413, 422 or the key frame statuses call post()
    // directly. Without a connection the result is a null value.
    json postJSON(const std::string &path, const json &body)
    {
        auto r = post(path, body.dump());
        EXPECT_TRUE(r);
        if (!r) return json();
        EXPECT_EQ(r->status, 200) << path << " " << r->body;
        return json::parse(r->body, nullptr, false);
    }
    // The token of a tolm:// URL.
    static std::string tokenOf(const std::string &url)
    {
        size_t p = url.find("?token=");
        return p == std::string::npos ? std::string() : url.substr(p + 7);
    }

    static qorv::test::RedisServer *redis;
    static std::shared_ptr<svc::database::RedisPool> pool;
    static FakeArchivist *archivist;
    static svc::api::HTTPServer *server;
};
qorv::test::RedisServer *vodserve_api_routes::redis = nullptr;
std::shared_ptr<svc::database::RedisPool> vodserve_api_routes::pool;
FakeArchivist *vodserve_api_routes::archivist = nullptr;
svc::api::HTTPServer *vodserve_api_routes::server = nullptr;

const char *kByTime = "/v1/paas/vodserve/vod/get_url_by_time";
const char *kByFile = "/v1/paas/vodserve/vod/get_url_by_file";
const char *kByStart = "/v1/paas/vodserve/vod/get_url_by_start_time";
const char *kSplice = "/v1/paas/vodserve/splice/get_play_url";
const char *kDisconnect = "/v1/paas/vodserve/disconnect";
const char *kKeyFrame = "/v1/paas/vodserve/vod/download_key_frame";

TEST_F(vodserve_api_routes, RefusedBeforeTheHandler)
{
    // This body is valid for the time route, which leaves the bearer as the reason for the 401
    // rows.
    const std::string good = R"({"device_id":"d","start_time":"20240102030405","end_time":"20240102040405"})";
    struct Case {
        const char *name;
        std::string body, auth;
        int status;
        bool urlRoutesOnly;  // a field only the URL request records have
    } cases[] = {
        {"no bearer", good, "", 401, false},
        {"unknown key", good, bearer("nobody"), 401, false},
        {"expired bearer", good, [] {
             // The key is the right one and the expiry lies five seconds back, so the age alone
             // can refuse this bearer.
             std::string t;
             svc::utils::JwtCreateToken(kInterface, {{"qorvExp", svc::utils::FormatRFC3339Local(time(nullptr) - 5)}}, t);
             return "Bearer " + t;
         }(), 401, false},
        {"not JSON", "{", bearer(kInterface), 422, false},
        {"a list", "[]", bearer(kInterface), 422, false},
        {"channel in quotes", R"({"device_id":"d","channel_id":"1"})", bearer(kInterface), 422, true},
        {"url_once as text", R"({"device_id":"d","url_once":"yes"})", bearer(kInterface), 422, true},
        // A device id the size of a log file: refused unread, as by the
        // other services.
        {"body over 1 MiB", R"({"device_id":")" + std::string(api::kMaxBodyBytes, '3') + R"("})", bearer(kInterface), 413,
         false},
    };
    for (const char *route : {kByTime, kByFile, kByStart, kSplice, kDisconnect, kKeyFrame}) {
        const bool urlRoute = route == kByTime || route == kByFile || route == kByStart;
        for (const Case &c : cases) {
            // The other three routes have request records of their own, so the rows with a wrongly
            // typed URL field would not mean the same there. Splice and key frame get their own
            // bodies after the loop.
            if (c.urlRoutesOnly && !urlRoute) continue;
            auto r = post(route, c.body, c.auth);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, c.status) << route << ": " << c.name;
            // These refusals carry just a status. The code and msg envelope first appears once a
            // handler has run.
            EXPECT_EQ(r->body, "") << route << ": " << c.name;
        }
    }
    EXPECT_EQ(post(kSplice, R"({"task_id":"t","url_once":"yes"})")->status, 422);
    EXPECT_EQ(post(kKeyFrame, R"({"channel_id":"2","frame_time":"20240102030405"})")->status, 422);
    // The previous interface key still opens the API.
    auto r = post(kByTime, good, bearer(kInterfaceOld));
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["code"], 1000);
}

TEST_F(vodserve_api_routes, ByTime)
{
    // Times arrive as 14 digits and leave with dashes and colons: 20240102030405 becomes
    // "2024-01-02 03:04:05" both in the play token and in the query to the recording service.
    json body = {{"device_id", "dev1"}, {"channel_id", 2},   {"start_time", "20240102030405"},
                 {"end_time", "20240102040405"}, {"protocol", "tolm"}, {"network_type", "lan"},
                 {"user_id", "u"}, {"record_type", "alarm"}};
    json reply = postJSON(kByTime, body);
    ASSERT_EQ(reply["code"], 1000) << reply;
    EXPECT_EQ(reply["data"]["total"], 4);
    const std::string url = reply["data"]["url"];
    // Calling rfind with position 0 tests whether the URL starts with the text. The token after it
    // differs on every run, so it is parsed instead of compared.
    EXPECT_EQ(url.rfind("tolm://10.0.0.5:19554/vod/dev1?token=", 0), 0u) << url;
    play_token::PlayTokenInfo info;
    // Parsing with the stream key proves that the play token was not signed with the interface
    // key.
    ASSERT_TRUE(play_token::JWTPlayTokenParser().ParseToken(tokenOf(url), kStream, info).ok());
    EXPECT_EQ(info.StartTime, "2024-01-02 03:04:05");
    EXPECT_EQ(info.EndTime, "2024-01-02 04:04:05");
    EXPECT_EQ(info.ChannelID, "2");
    EXPECT_EQ(info.RecordType, "alarm");
    json sent = archivist->lastBody();
    // The whole body is compared, so a field forwarded by mistake fails too: user, protocol and
    // network type stay behind. The channel is a number here but the text "2" in the play token.
    EXPECT_EQ(sent, json({{"device_id", "dev1"}, {"channel_id", 2}, {"record_type", "alarm"},
                          {"start_time", "2024-01-02 03:04:05"}, {"end_time", "2024-01-02 04:04:05"},
                          {"enable_update_unfinished_recording", true}}));
    nlohmann::json claims;
    // The 7 characters cut off are "Bearer " with its blank. The issuer checked below is the one
    // the fixture gave to the HTTP client.
    ASSERT_TRUE(svc::utils::JwtParseHMAC(archivist->auth().substr(7), kInterface, claims).ok());
    EXPECT_EQ(claims["qorvIss"], "vodserve");

    // The outer address for any other network type.
    body["network_type"] = "wan";
    reply = postJSON(kByTime, body);
    EXPECT_EQ(reply["data"]["url"].get<std::string>().rfind("tolm://203.0.113.9:19554/vod/dev1?token=", 0), 0u);

    struct Case {
        const char *name;
        // Merged over a valid request, so each row spoils a single field. Code 1004 stands for a
        // request refused for what it says, 1006 for one that failed on something behind the API,
        // such as no dash to name.
        json change;
        int code;
    } cases[] = {
        {"empty end", {{"end_time", ""}}, 1004},
        {"start with dashes", {{"start_time", "2024-01-02 03:04:05"}}, 1004},
        {"no device", {{"device_id", ""}}, 1004},
        {"month 13", {{"start_time", "20241302030405"}}, 1004},
        {"websocket", {{"protocol", "wss"}}, 1004},
        {"plain websocket", {{"protocol", "WS"}}, 1004},
        {"hls without a registered dash", {{"protocol", "hls"}}, 1006},
    };
    for (const Case &c : cases) {
        json b = body;
        b.update(c.change);
        json r = postJSON(kByTime, b);
        EXPECT_EQ(r["code"], c.code) << c.name;
        EXPECT_TRUE(r["data"].is_null()) << c.name;
    }
    // An envelope with another code than 1000 and a reply that is no object both arrive with
    // status 200, so the handler has to look into the body to find the failure.
    for (const json &a : {json{{"code", 1003}, {"msg", "database error"}, {"data", nullptr}}, json("not an envelope")}) {
        archivist->answer(a);
        EXPECT_EQ(postJSON(kByTime, body)["code"], 1006) << a;
    }
    archivist->answer(json::object(), 500);
    EXPECT_EQ(postJSON(kByTime, body)["code"], 1006);
}

TEST_F(vodserve_api_routes, HlsNamesARegisteredDash)
{
    redis->command({"DEL", "PAAS:SERVICE:DASH"});
    // The stamps are taken from the clock of Redis itself, so a difference to the clock of the
    // test machine cannot make a fresh entry look stale. The first element of the TIME reply is
    // the seconds.
    const qorv::test::RedisTestReply t = redis->command({"TIME"});
    const long long now = std::stoll(t.elements.at(0));
    // The record is dumped to text before it goes into "value", so a reader has to parse twice:
    // first the entry, then the record in it.
    auto entry = [](const json &record, long long stamp) {
        return json({{"value", record.dump()}, {"redis_timestamp", stamp}}).dump();
    };
    // A stale entry and a broken one are passed over.
    redis->command({"HSET", "PAAS:SERVICE:DASH", "1.1.1.1",
                    entry({{"addr", "1.1.1.1"}, {"lan_addr", "10.1.1.1"}, {"tcp_port", "7233"}}, now - 60)});
    redis->command({"HSET", "PAAS:SERVICE:DASH", "2.2.2.2", "not json"});
    // The protocol is in capitals here and in small letters in ByTime, so both spellings must
    // work.
    json body = {{"device_id", "dev1"}, {"channel_id", 2}, {"start_time", "20240102030405"},
                 {"end_time", "20240102040405"}, {"protocol", "HLS"}, {"network_type", "wan"}};
    // With just a stale and a broken entry the answer is the same as with no entry at all.
    EXPECT_EQ(postJSON(kByTime, body)["code"], 1006);
    redis->command({"HSET", "PAAS:SERVICE:DASH", "3.3.3.3",
                    entry({{"addr", "3.3.3.3"}, {"lan_addr", "10.3.3.3"}, {"tcp_port", "8088"}}, now)});
    json reply = postJSON(kByTime, body);
    ASSERT_EQ(reply["code"], 1000) << reply;
    const std::string url = reply["data"]["url"];
    // The playlist name begins with device and channel, "dev1_2_", and ends in .m3u8 before the
    // token.
    EXPECT_EQ(url.rfind("http://3.3.3.3:8088/vod/dev1_2_", 0), 0u) << url;
    EXPECT_NE(url.find(".m3u8?token="), std::string::npos) << url;
    body["network_type"] = "clan";
    EXPECT_EQ(postJSON(kByTime, body)["data"]["url"].get<std::string>().rfind("http://10.3.3.3:8088/", 0), 0u);
    // The ByTime row for hls needs this hash to be absent, whichever test runs first.
    redis->command({"DEL", "PAAS:SERVICE:DASH"});
}

TEST_F(vodserve_api_routes, ShortTokensAreRegisteredBeforeTheAnswer)
{
    shortTokens(true);
    json body = {{"device_id", "dev2"}, {"channel_id", 1}, {"file_name", "a.zuq"}, {"network_type", "clan"},
                 {"url_once", true}};
    json reply = postJSON(kByFile, body);
    ASSERT_EQ(reply["code"], 1000) << reply;
    const std::string url = reply["data"]["url"];
    EXPECT_EQ(url.rfind("tolm://10.0.0.5:19554/vod/dev2?token=", 0), 0u) << url;
    const std::string token = tokenOf(url);
    // A JWT has dots between its parts while a short token joins its parts with underscores, so
    // looking for a dot tells the two kinds apart.
    EXPECT_EQ(token.find('.'), std::string::npos);
    // Redis is read directly, not through the cache, because a player may take the URL to another
    // instance as soon as it has the answer.
    const std::string stored = redis->get(std::string(url_token_cache::kRedisPrefix) + token);
    json entry = json::parse(stored, nullptr, false);
    EXPECT_EQ(entry["url_params"]["play_type"], "file");
    EXPECT_EQ(entry["url_params"]["file"]["file_name"], "a.zuq");
    // The play type says which set of parameters is filled, and the other one is stored as null.
    EXPECT_TRUE(entry["url_params"]["time"].is_null());
    params::URLRequestParams p;
    // The first lookup uses up the url_once token, so the same lookup right after it is refused.
    // The stream name is device and channel joined by an underscore.
    EXPECT_TRUE(url_token_cache::GetURLTokenCache().GetTokenWithTimeout("dev2_1", token, std::chrono::seconds(1), p).ok());
    EXPECT_EQ(url_token_cache::GetURLTokenCache().GetTokenWithTimeout("dev2_1", token, std::chrono::seconds(1), p).text(),
              "token already used");

    // "lan" keeps the JWT play token and adds nothing.
    body["network_type"] = "LAN";
    reply = postJSON(kByFile, body);
    EXPECT_NE(tokenOf(reply["data"]["url"]).find('.'), std::string::npos);

    // A token the cache cannot store is no URL (Redis refuses the write).
    body["network_type"] = "wan";
    // Taking SET away from the default user makes writes with that command fail while the
    // connection and the other commands go on working.
    redis->command({"ACL", "SETUSER", "default", "-set"});
    const size_t held = url_token_cache::GetURLTokenCache().MemoryCount();
    EXPECT_EQ(postJSON(kByFile, body)["code"], 1006);
    // The check before this line is an EXPECT, so the right is given back even when it fails and
    // later tests can write again.
    redis->command({"ACL", "SETUSER", "default", "+set"});
    EXPECT_EQ(url_token_cache::GetURLTokenCache().MemoryCount(), held) << "nor does it work on this instance";
}

TEST_F(vodserve_api_routes, ByFileRefusals)
{
    // A missing name is refused by the handler with code 1004 inside a 200 answer, unlike a field
    // of the wrong type, which ends in status 422 before it.
    for (const json &b : {json{{"device_id", "d"}}, json{{"file_name", "f"}}, json{{"device_id", "d"}, {"file_name", "f"}, {"protocol", "wss"}}}) {
        EXPECT_EQ(postJSON(kByFile, b)["code"], 1004) << b;
    }
}

TEST_F(vodserve_api_routes, ByStartTimeEnd)
{
    struct Case {
        const char *name;
        json reply;
        // The expected end follows from start 03:04:05. Without a recording it is 15 seconds
        // later, 03:04:20. A single recording gives its own end, but at most 5 minutes after the
        // start, so an hour is cut to 03:09:05. Two recordings give the full 5 minutes even though
        // the last ends at 03:05:10.
        std::string end;
    } cases[] = {
        {"no recording", recordingsReply({}), "2024-01-02 03:04:20"},
        {"one ending after two minutes", recordingsReply({"2024-01-02 03:06:05"}), "2024-01-02 03:06:05"},
        {"one lasting an hour", recordingsReply({"2024-01-02 04:04:05"}), "2024-01-02 03:09:05"},
        {"two", recordingsReply({"2024-01-02 03:04:10", "2024-01-02 03:05:10"}), "2024-01-02 03:09:05"},
    };
    for (const Case &c : cases) {
        archivist->answer(c.reply);
        json reply = postJSON(kByStart, {{"device_id", "dev3"}, {"start_time", "20240102030405"},
                                         {"end_time", "20240102230000"}, {"network_type", "lan"}});
        ASSERT_EQ(reply["code"], 1000) << c.name << reply;
        // The query covers only the first 15 seconds after the start. The end_time of the request,
        // 23:00:00, shows up neither here nor in the token.
        EXPECT_EQ(archivist->lastBody()["end_time"], "2024-01-02 03:04:20") << c.name;
        // Reading a missing key of this temporary value yields null, so the check holds whether
        // the field was left out or sent as null.
        EXPECT_TRUE(archivist->lastBody()["enable_update_unfinished_recording"].is_null()) << c.name;
        play_token::PlayTokenInfo info;
        ASSERT_TRUE(play_token::JWTPlayTokenParser().ParseToken(tokenOf(reply["data"]["url"]), kStream, info).ok());
        EXPECT_EQ(info.EndTime, c.end) << c.name;
    }
    EXPECT_EQ(postJSON(kByStart, {{"device_id", "dev3"}, {"start_time", "2024"}})["code"], 1004);
    archivist->answer({{"code", 1003}, {"msg", "database error"}});
    EXPECT_EQ(postJSON(kByStart, {{"device_id", "dev3"}, {"start_time", "20240102030405"}})["code"], 1006);
}

TEST_F(vodserve_api_routes, Splice)
{
    struct Case {
        const char *name;
        json archivistReply;
        json request;
        // The complete envelope is compared. A task still running has an empty url, and an unknown
        // task keeps the recording service's own code 1009 and its message, with status 0 in place
        // of the missing data.
        json expect;
    } cases[] = {
        {"running", {{"code", 1000}, {"msg", "success"}, {"data", {{"task_status", 2}}}}, {{"task_id", "t1"}},
         {{"code", 1000}, {"msg", "success"}, {"data", {{"task_status", 2}, {"url", ""}}}}},
        {"unknown task", {{"code", 1009}, {"msg", "task not exists"}, {"data", nullptr}}, {{"task_id", "t1"}},
         {{"code", 1009}, {"msg", "task not exists"}, {"data", {{"task_status", 0}, {"url", ""}}}}},
        {"no task id", {{"code", 1000}}, {{"task_id", ""}}, {{"code", 1004}, {"msg", "illegal parameters"}, {"data", nullptr}}},
        {"finished, websocket", {{"code", 1000}, {"msg", "success"}, {"data", {{"task_status", 3}}}},
         {{"task_id", "t1"}, {"protocol", "ws"}}, {{"code", 1004}, {"msg", "illegal parameters"}, {"data", nullptr}}},
    };
    for (const Case &c : cases) {
        archivist->answer(c.archivistReply);
        EXPECT_EQ(postJSON(kSplice, c.request), c.expect) << c.name;
    }
    archivist->answer({{"code", 1000}, {"msg", "success"}, {"data", {{"task_status", 3}}}});
    // The request asks for hls and still gets a tolm URL, so a spliced file needs no registered
    // dash. The task id takes the device's place in the path and in the token, with "splice" as
    // the file name.
    json reply = postJSON(kSplice, {{"task_id", "t-9"}, {"network_type", "lan"}, {"url_once", true}, {"protocol", "hls"}});
    ASSERT_EQ(reply["code"], 1000);
    EXPECT_EQ(reply["data"]["task_status"], 3);
    const std::string url = reply["data"]["url"];
    EXPECT_EQ(url.rfind("tolm://10.0.0.5:19554/vod/t-9?token=", 0), 0u) << url;
    play_token::PlayTokenInfo info;
    ASSERT_TRUE(play_token::JWTPlayTokenParser().ParseToken(tokenOf(url), kStream, info).ok());
    EXPECT_EQ(info.DeviceID, "t-9");
    EXPECT_EQ(info.FileName, "splice");
    EXPECT_TRUE(info.URLOnce);
    EXPECT_EQ(archivist->lastBody(), json({{"task_id", "t-9"}}));
    archivist->answer(json::object(), 502);
    EXPECT_EQ(postJSON(kSplice, {{"task_id", "t1"}})["code"], 1006);
}

TEST_F(vodserve_api_routes, Disconnect)
{
    const json ok = {{"code", 1000}, {"msg", "success"}, {"data", json::object()}};
    // SetUp left no publisher, so these two succeed because an order without channels has nothing
    // to deliver.
    EXPECT_EQ(postJSON(kDisconnect, json::object()), ok);
    EXPECT_EQ(postJSON(kDisconnect, {{"channels", json::array()}}), ok);
    const json order = {{"channels", {{{"device_id", "d1"}, {"channel_id", 3}, {"user_id", "u"}, {"stream_id", "x"}}}}};
    // No broker: the order cannot be delivered and the caller hears so.
    EXPECT_EQ(postJSON(kDisconnect, order)["code"], 1006);
    // The ordered type keeps keys in the order they were added, which makes the dumped text
    // comparable. The expected text also shows that channel 3 is published as "3" and that
    // stream_id is dropped.
    nlohmann::ordered_json published;
    // The publisher holds a reference to a local variable, so it must be replaced before the test
    // returns. The failing publisher set further down does that.
    api::SetDisconnectPublisher([&](const nlohmann::ordered_json &data) {
        published = data;
        return svc::Error();
    });
    EXPECT_EQ(postJSON(kDisconnect, order), ok);
    EXPECT_EQ(published.dump(), R"({"channels":[{"device_id":"d1","channel_id":"3","user_id":"u"}]})");
    api::SetDisconnectPublisher([](const nlohmann::ordered_json &) { return svc::Error::New("mq: message buffer queue is full"); });
    EXPECT_EQ(postJSON(kDisconnect, order)["code"], 1006);
    EXPECT_EQ(post(kDisconnect, R"({"channels":[5]})")->status, 422);
}

TEST_F(vodserve_api_routes, KeyFrame)
{
    const std::string body = R"({"device_id":"d1","channel_id":2,"frame_time":"20240102030405"})";
    // A frame time that is not complete ends in status 422 here, while the URL routes answer a bad
    // time with code 1004.
    EXPECT_EQ(post(kKeyFrame, R"({"device_id":"d1","frame_time":"2024"})")->status, 422);
    EXPECT_EQ(post(kKeyFrame, body)->status, 500) << "no reader";
    std::string asked;
    // The source gets a log name built from device, channel and the time as requested, then the
    // channel as text and the time in its dashed form. It writes to a local variable, so it is
    // replaced before the test ends.
    api::SetKeyFrameSource([&](const std::string &log, const std::string &, const std::string &ch,
                               const std::string &when, api::KeyFrame &out) {
        asked = log + "|" + ch + "|" + when;
        // Not found without an error becomes 404, which keeps it apart from the 500 for having no
        // source.
        out.found = false;
        return svc::Error();
    });
    EXPECT_EQ(post(kKeyFrame, body)->status, 404);
    EXPECT_EQ(asked, "d1-2-20240102030405|2|2024-01-02 03:04:05");
    api::SetKeyFrameSource([](const std::string &, const std::string &, const std::string &, const std::string &,
                              api::KeyFrame &out) {
        out.found = true;
        // The length is given because the bytes start with zeros, and a plain C string would end
        // at the first one.
        out.bytes = std::string("\x00\x00\x00\x01\x65", 5);
        out.password = nlohmann::json{{"encrypt_enable", true}, {"encrypted_key", "k.v"}, {"iv", "0123456789abcdef"},
                                      {"iframe_len", 64}};
        return svc::Error();
    });
    // Over plain HTTP the media key stays home.
    auto r = post(kKeyFrame, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string("\x00\x00\x00\x01\x65", 5));
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r->get_header_value("X_encrypt_enable"), "true");
    EXPECT_FALSE(r->has_header("X_encrypt_key"));
    EXPECT_FALSE(r->has_header("X_encrypt_iv"));

    // Over HTTPS it travels with the frame.
    qorv::test::TempDir dir;
    // Needs the openssl tool. The certificate is self-signed, valid for two days and made out to
    // the loopback address the client connects to.
    ASSERT_EQ(qorv::test::run_command("cd " + dir.path() +
                                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -subj /CN=127.0.0.1"
                                      " -addext subjectAltName=IP:127.0.0.1 -days 2 -out cert.pem >/dev/null 2>&1"),
              0);
    svc::utils::TLSCertificate cert;
    ASSERT_TRUE(svc::utils::TLSCertificateLoader().LoadFromPemFile(dir.file("cert.pem"), dir.file("key.pem"), "", cert).ok());
    svc::api::HTTPServer tlsServer(api::ServerOptions(true));
    // The second argument tells the routes that they are served over TLS. The key frame source is
    // shared by the process, so the source set above answers on both servers and only the
    // transport differs.
    api::RegisterRoutes(tlsServer, true);
    ASSERT_TRUE(tlsServer.UseTLS(cert).ok());
    ASSERT_TRUE(tlsServer.Start("127.0.0.1", 0).ok());
    httplib::SSLClient sc("127.0.0.1", tlsServer.Port());
    // Nothing vouches for a self-signed certificate, so the client has to skip verification to
    // connect.
    sc.enable_server_certificate_verification(false);
    r = sc.Post(kKeyFrame, {{"Authorization", bearer(kInterface)}}, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string("\x00\x00\x00\x01\x65", 5));
    EXPECT_EQ(r->get_header_value("X_encrypt_enable"), "true");
    EXPECT_EQ(r->get_header_value("X_encrypt_key"), "k.v");
    EXPECT_EQ(r->get_header_value("X_encrypt_iv"), "0123456789abcdef");
    // The length is a number in the source's record and becomes text in the header.
    EXPECT_EQ(r->get_header_value("X_encrypt_iframe_len"), "64");
    tlsServer.Stop();
    // This source leaves the password unset. The answer must then say "false" outright rather than
    // omit the header, so a player can tell a plain frame from an encrypted one.
    api::SetKeyFrameSource([](const std::string &, const std::string &, const std::string &, const std::string &,
                              api::KeyFrame &out) {
        out.found = true;
        out.bytes = "frame";
        return svc::Error();
    });
    r = post(kKeyFrame, body);
    EXPECT_EQ(r->get_header_value("X_encrypt_enable"), "false");
    EXPECT_FALSE(r->has_header("X_encrypt_key"));
}

}  // namespace
