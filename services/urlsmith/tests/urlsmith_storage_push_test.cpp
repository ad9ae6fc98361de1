// Cloud-storage playback URLs and RTMP push inside the service: what the
// playback service receives and what reaches the caller back, the URL
// forms, the push records in a real Redis (the keys devgate checks), their
// lifetime and removal, and the notice to the recorded devgate instance.
// The playback service and devgate's control API are small HTTP fakes that
// record what they get.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "database/redis_pool.h"
#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/log_watch.h"
#include "tests/support/redis_server.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"
#include "urlsmith/api/api.h"
#include "urlsmith/api/routes.h"
#include "urlsmith/config/config.h"
#include "urlsmith/register_center/monitors.h"
#include "urlsmith/rtmp_push/rtmp_push.h"
#include "urlsmith/selector/selector.h"
#include "urlsmith/service/background.h"
#include "urlsmith/stream_cache/stream_cache.h"
#include "urlsmith_test_util.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using nlohmann::json;

const std::string kInterface = "storage-test-interface-key";
const std::string kStream = "storage-test-stream-key";

// The control API of a playback-service instance and of a devgate
// instance: every request is kept with its raw body.
struct FakePeer {
    struct Got {
        std::string path, body, auth;
    };
    httplib::Server svr;
    std::thread t;
    int port = 0;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Got> got;
    int status = 200;
    std::string reply = R"({"code":1000,"msg":"success","data":{"url":"tolm://vod.example/vod/x?token=v","total":3}})";
    FakePeer()
    {
        auto h = [this](const httplib::Request &r, httplib::Response &w) {
            std::lock_guard<std::mutex> g(mu);
            got.push_back({r.path, r.body, r.get_header_value("Authorization")});
            w.status = status;
            w.set_content(reply, "application/json");
            cv.notify_all();
        };
        svr.Post(R"(/v1/paas/vodserve/.*)", h);
        // Centre mode asks the tenant registry of every device's tenant.
        svr.Post("/v1/inner/extunitdesk/device/get_device_details", [this](const httplib::Request &r,
                                                                           httplib::Response &w) {
            std::lock_guard<std::mutex> g(mu);
            got.push_back({r.path, r.body, r.get_header_value("Authorization")});
            w.set_content(R"({"tenantId":"tenant-9"})", "application/json");
            cv.notify_all();
        });
        svr.Post("/v1/internal/media-servers/device-disconnect", h);
        port = svr.bind_to_any_port("127.0.0.1");
        t = std::thread([this] { svr.listen_after_bind(); });
    }
    ~FakePeer()
    {
        svr.stop();
        t.join();
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(mu);
        return got.size();
    }
    Got last()
    {
        std::lock_guard<std::mutex> g(mu);
        return got.empty() ? Got() : got.back();
    }
    bool waitCount(size_t n)
    {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::seconds(20), [&] { return got.size() >= n; });
    }
};

class StoragePushTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        redis = new qorv::test::RedisServer();
        ASSERT_EQ(redis->start(), 0);
        auto &c = urlsmith::config::GetConfig();
        c.ConfigurationCenter = "local";
        c.JWTKeyInterface.SetAll(kInterface, kInterface, kInterface);
        c.JWTKeyInterface.Expire = 60;
        c.JWTKeyPaasStream.SetAll(kStream, kStream, kStream);
        c.URL.ExpireSeconds = 300;
        c.URL.EnableOnce = false;
        c.URL.EnableLocalCreateURL = true;
        vod = new FakePeer();
        gateB = new FakePeer();
        registry = std::make_shared<urlsmith_test::StandInRegistry>();
        registry->put("VODSERVE", "10.5.0.1",
                      {{"service_name", "vodserve"}, {"addr", "198.51.100.5"}, {"lan_addr", "10.5.0.1"},
                       {"tolm_tcp_port", "7265"}, {"local_http_ip", "127.0.0.1"},
                       {"local_http_port", std::to_string(vod->port)}});
        // Two devgate instances: A's control API is `vod`'s server, B's its own.
        registry->put("DEVGATE", "10.2.0.1",
                      {{"service_name", "devgate"}, {"addr", "198.51.100.21"}, {"lan_addr", "10.2.0.1"},
                       {"tcp_port", "7262"}, {"rtmp_port", "1936"}, {"local_http_ip", "127.0.0.1"},
                       {"local_http_port", std::to_string(vod->port)}});
        registry->put("DEVGATE", "10.2.0.2",
                      {{"service_name", "devgate"}, {"addr", "198.51.100.22"}, {"lan_addr", "10.2.0.2"},
                       {"tcp_port", "7263"}, {"rtmp_port", "1937"}, {"local_http_ip", "127.0.0.1"},
                       {"local_http_port", std::to_string(gateB->port)}});
        registry->put("PLAYHUB", "10.4.0.1",
                      {{"addr", "198.51.100.4"}, {"lan_addr", "10.4.0.1"}, {"rtmp_tcp_port", "1935"},
                       {"rtsp_tcp_port", "554"}, {"local_http_ip", "127.0.0.1"}, {"local_http_port", "1"}});
        auto &rc = urlsmith::register_center::GetRegisterCenter();
        rc.SetClient(registry);
        rc.SetLoadPeriodForTest(std::chrono::hours(1));
        auto policy = std::make_shared<urlsmith::selector::mixSelectPolicy>(rc);
        urlsmith::selector::FirstLevelSelector().Start(policy, {{"RTMP_PUSH", "DEVGATE"}, {"VODSERVE", "VODSERVE"}});
        urlsmith::selector::SecondLevelSelector().Start(policy, {{"RTMP", "PLAYHUB"}, {"RTSP", "PLAYHUB"}});
        rc.LoadAllNowForTest();
        pool = svc::database::ConnectRedis("127.0.0.1", redis->port(), "");
        urlsmith::rtmp_push::SetRTMPPushCache(std::make_shared<urlsmith::rtmp_push::RTMPPushCache>(pool));
        server = new urlsmith::api::APIServer();
        urlsmith::api::InstallRoutes(*server);
        ASSERT_TRUE(server->Start("127.0.0.1", 0).ok());
    }
    static void TearDownTestSuite()
    {
        urlsmith::service::WaitBackgroundIdle();
        delete server;
        urlsmith::rtmp_push::SetRTMPPushCache(nullptr);
        pool.reset();
        urlsmith::register_center::GetRegisterCenter().Stop();
        delete vod;
        delete gateB;
        delete redis;
    }
    void SetUp() override
    {
        vod->status = 200;
        vod->reply = R"({"code":1000,"msg":"success","data":{"url":"tolm://vod.example/vod/x?token=v","total":3}})";
    }
    static std::string bearer(const std::string &key = kInterface, int life = 60)
    {
        std::string t;
        svc::utils::JwtCreateToken(key, {{"qorvExp", svc::utils::FormatRFC3339Local(time(nullptr) + life)}}, t);
        return "Bearer " + t;
    }
    // The reply's raw body.
    static std::string postRaw(const std::string &path, const std::string &body, const std::string &auth = bearer())
    {
        httplib::Client c("127.0.0.1", server->Port());
        auto res = c.Post(path.c_str(), {{"Authorization", auth}}, body, "application/json");
        EXPECT_TRUE(res) << path;
        if (!res) return std::string();
        EXPECT_EQ(res->status, 200) << path;
        return res->body;
    }
    static json post(const std::string &path, const json &body, const std::string &auth = bearer())
    {
        return json::parse(postRaw(path, body.dump(), auth), nullptr, false);
    }
    static json claimsOf(const std::string &url)
    {
        json claims;
        EXPECT_TRUE(svc::utils::JwtParseHMAC(url.substr(url.find("?token=") + 7), kStream, claims).ok()) << url;
        return claims;
    }

    static qorv::test::RedisServer *redis;
    static FakePeer *vod, *gateB;
    static std::shared_ptr<urlsmith_test::StandInRegistry> registry;
    static std::shared_ptr<svc::database::RedisPool> pool;
    static urlsmith::api::APIServer *server;
};
qorv::test::RedisServer *StoragePushTest::redis = nullptr;
FakePeer *StoragePushTest::vod = nullptr;
FakePeer *StoragePushTest::gateB = nullptr;
std::shared_ptr<urlsmith_test::StandInRegistry> StoragePushTest::registry;
std::shared_ptr<svc::database::RedisPool> StoragePushTest::pool;
urlsmith::api::APIServer *StoragePushTest::server = nullptr;

const std::string kByTime = "/v1/paas/urlsmith/cloudstorage/get_vod_url_by_time";
const std::string kByFile = "/v1/paas/urlsmith/cloudstorage/get_vod_url_by_file";
const std::string kSplice = "/v1/paas/urlsmith/cloudstorage/splice/get_play_url";

TEST_F(StoragePushTest, ThePlaybackServiceGetsTheRecordWithOurURLSettings)
{
    // The caller's once/lifetime/create wishes are replaced; its token and
    // every other member go on as sent, in the record's order.
    const json body = {{"need_create_url", false}, {"url_once", true},        {"url_expire_seconds", 60},
                       {"url_token", "caller-token"}, {"device_id", "cam-1"}, {"channel_id", 2},
                       {"start_time", "20240101000000"}, {"end_time", "20240101010000"},
                       {"user_id", "viewer-7"},         {"protocol", "tolm"},  {"unknown", "dropped"}};
    const size_t before = vod->count();
    const std::string reply = postRaw(kByTime, body.dump());
    ASSERT_EQ(vod->count(), before + 1);
    const FakePeer::Got got = vod->last();
    EXPECT_EQ(got.path, "/v1/paas/vodserve/vod/get_url_by_time");
    EXPECT_EQ(got.body,
              R"({"device_id":"cam-1","channel_id":2,"file_name":"","start_time":"20240101000000",)"
              R"("end_time":"20240101010000","record_type":"","user_id":"viewer-7","protocol":"tolm",)"
              R"("network_type":"","tenant_id":"","idc_id":"","url_expire_seconds":300,"url_once":false,)"
              R"("url_token":"caller-token","need_create_url":true})");
    EXPECT_EQ(got.auth.rfind("Bearer ", 0), 0u) << "our own bearer token";
    EXPECT_EQ(reply, vod->reply) << "the playback service's answer reaches the caller unchanged";
}

TEST_F(StoragePushTest, PlayerProtocolsChooseTheRoad)
{
    struct Case {
        const char *name;
        std::string path;
        json body;
        std::string vodRoute;  // empty: answered by urlsmith itself
    } cases[] = {
        {"time, no protocol", kByTime, {{"device_id", "d"}, {"start_time", "a"}, {"end_time", "b"}},
         "/v1/paas/vodserve/vod/get_url_by_time"},
        {"file, ws", kByFile, {{"device_id", "d"}, {"file_name", "/r/1"}, {"protocol", "ws"}},
         "/v1/paas/vodserve/vod/get_url_by_file"},
        {"file, WSS, empty times", kByFile, {{"device_id", "d"}, {"file_name", "/r/1"}, {"protocol", "WSS"}},
         "/v1/paas/vodserve/vod/get_url_by_file"},
        {"time, empty file name", kByTime,
         {{"device_id", "d"}, {"start_time", "a"}, {"end_time", "b"}, {"file_name", ""}, {"protocol", "TOLM"}},
         "/v1/paas/vodserve/vod/get_url_by_time"},
        {"splice, task only", kSplice, {{"task_id", "t-1"}}, "/v1/paas/vodserve/splice/get_play_url"},
        {"time, rtmp", kByTime, {{"device_id", "d"}, {"start_time", "a"}, {"end_time", "b"}, {"protocol", "rtmp"}}, ""},
    };
    for (const auto &c : cases) {
        const size_t before = vod->count();
        const std::string raw = postRaw(c.path, c.body.dump());
        if (!c.vodRoute.empty()) {
            ASSERT_EQ(vod->count(), before + 1) << c.name;
            EXPECT_EQ(vod->last().path, c.vodRoute) << c.name;
            EXPECT_EQ(raw, vod->reply) << c.name;
            continue;
        }
        EXPECT_EQ(vod->count(), before) << c.name << ": not forwarded";
        json r = json::parse(raw);
        ASSERT_EQ(r["code"], 1000) << c.name << r;
        EXPECT_EQ(r["data"]["total"], 0);
        const std::string url = r["data"]["url"];
        EXPECT_EQ(url.rfind("rtmp://198.51.100.4:1935/vod/d?token=", 0), 0u) << url;
        EXPECT_EQ(claimsOf(url)["inner_addr"], "10.5.0.1:7265") << "the playback service is the source";
    }
    // The splice record as the playback service gets it.
    postRaw(kSplice, json({{"task_id", "t-2"}, {"url_once", true}}).dump());
    EXPECT_EQ(vod->last().body,
              R"({"task_id":"t-2","protocol":"","network_type":"","idc_id":"","url_expire_seconds":300,)"
              R"("url_once":false,"url_token":"","need_create_url":true})");
}

TEST_F(StoragePushTest, CloudStorageRefusalsSendNothing)
{
    const json t = {{"device_id", "d"}, {"start_time", "a"}, {"end_time", "b"}};
    auto with = [](json b, const json &extra) {
        for (auto &[k, v] : extra.items()) {
            if (v.is_null()) b.erase(k);
            else b[k] = v;
        }
        return b;
    };
    struct Case {
        const char *name;
        std::string path;
        std::string body;
        int code;
        std::string auth;
        const char *refused;
    } cases[] = {
        {"no device", kByTime, with(t, {{"device_id", nullptr}}).dump(), 1004, bearer(), R"(refused device_id "")"},
        {"negative channel", kByTime, with(t, {{"channel_id", -1}}).dump(), 1004, bearer(), R"(refused channel_id "-1")"},
        {"no start", kByTime, with(t, {{"start_time", ""}}).dump(), 1004, bearer(), R"(refused start_time "")"},
        {"no end", kByTime, with(t, {{"end_time", nullptr}}).dump(), 1004, bearer(), R"(refused end_time "")"},
        {"file without name", kByFile, t.dump(), 1004, bearer(), R"(refused file_name "")"},
        {"splice without task", kSplice, json({{"protocol", "ws"}}).dump(), 1004, bearer(), R"(refused task_id "")"},
        {"channel as text", kByTime, with(t, {{"channel_id", "1"}}).dump(), 1003, bearer(), nullptr},
        {"once as text", kByFile, with(t, {{"url_once", "yes"}}).dump(), 1003, bearer(), nullptr},
        {"expiry as float", kSplice, json({{"task_id", "x"}, {"url_expire_seconds", 1.5}}).dump(), 1003, bearer(), nullptr},
        {"not an object", kByTime, "[1,2]", 1003, bearer(), nullptr},
        {"broken JSON", kSplice, "{\"task_id\":", 1003, bearer(), nullptr},
        {"token of another key", kByTime, t.dump(), 1002, bearer("another-key"), nullptr},
        {"expired token", kByTime, t.dump(), 1002, bearer(kInterface, -5), nullptr},
        {"no token", kSplice, json({{"task_id", "x"}}).dump(), 1002, "", nullptr},
        {"LAN for a second level", kByTime, with(t, {{"protocol", "hls"}, {"network_type", "lan"}}).dump(), 1005,
         bearer(), nullptr},
        // A player protocol no server kind serves: the caller's mistake.
        {"unknown player protocol", kByTime, with(t, {{"protocol", "xyz"}}).dump(), 1004, bearer(),
         R"(no server kind serves this player protocol, refused protocol "xyz")"},
        {"flv for HTTP-FLV", kByTime, with(t, {{"protocol", "flv"}}).dump(), 1004, bearer(), R"(refused protocol "flv")"},
        {"splice: httpflv", kSplice, json({{"task_id", "x"}, {"protocol", "httpflv"}}).dump(), 1004, bearer(),
         R"(refused protocol "httpflv")"},
    };
    const size_t before = vod->count();
    qorv::test::LogWatch logs;
    for (const auto &c : cases) {
        const size_t from = logs.mark();
        json r = json::parse(postRaw(c.path, c.body, c.auth), nullptr, false);
        EXPECT_EQ(r["code"], c.code) << c.name << r;
        EXPECT_TRUE(r["data"].is_null()) << c.name;
        // The warn line names the member to blame, as given; the answer
        // names none.
        if (c.refused)
            EXPECT_EQ(logs.matching(c.refused, from).size(), 1u) << c.name << ": the warn line names " << c.refused;
        else
            EXPECT_TRUE(logs.matching("refused", from).empty()) << c.name;
    }
    EXPECT_EQ(vod->count(), before) << "no refused request reaches the playback service";
}

TEST_F(StoragePushTest, PlaybackServiceFailures)
{
    const json t = {{"device_id", "d"}, {"start_time", "a"}, {"end_time", "b"}};
    // Its own refusal with HTTP 200 is relayed as it came.
    vod->reply = R"({"code":1004,"msg":"illegal parameters","data":null})";
    EXPECT_EQ(postRaw(kByTime, t.dump()), vod->reply);
    // A token refused (401), or an empty answer: our 1005.
    for (auto [status, reply] : {std::pair{401, std::string("{}")}, std::pair{200, std::string()}}) {
        vod->status = status;
        vod->reply = reply;
        json r = post(kByTime, t);
        EXPECT_EQ(r["code"], 1005) << status;
        EXPECT_TRUE(r["data"].is_null());
    }
}

// The same relay to the real playback service: the vodserve program (its
// secrets opened by the real key agent) answers the record by file with a
// play URL of its own Tolm server, whose play token it signed under the
// stream key, and that answer reaches the caller unchanged.
TEST_F(StoragePushTest, TheRealPlaybackServiceAnswersByFile)
{
    qorv::test::KeldAgentProcess agent;
    ASSERT_EQ(agent.start(), 0) << agent.output();
    qorv::test::TempDir dir("urlsmith-vodserve");
    const int apiPort = qorv::test::free_tcp_port(), tolmPort = qorv::test::free_tcp_port();
    const std::string yaml =
        "configuration_center: local\nlog: {level: 1, path: " + dir.file("logs") + "}\n"
        "enable_url_short_token: false\nkeld_agent: {sock: " + agent.socket_path() + "}\n"
        "api_service: {listening_ip: 127.0.0.1, listening_port: " + std::to_string(apiPort) + ", lan_addr: 127.0.0.1}\n"
        "tolm_service: {listening_ip: '127.0.0.1', listening_port: " + std::to_string(tolmPort) +
        ", external_ip: 198.51.100.5, lan_addr: 10.5.0.1, wan_addr: 198.51.100.5}\n"
        "websocket_service: {listening_ip: '127.0.0.1', listening_port: 9443}\n"
        "archivist: {listening_ip: 127.0.0.1, listening_port: 1}\n"
        "redis: {ip: 127.0.0.1, port: " + std::to_string(redis->port()) + "}\n"
        "jwt: {secret: '" + agent.encrypt_field(kInterface) + "'}\n";
    ASSERT_TRUE(qorv::test::write_file(dir.file("vodserve.yaml"), yaml));
    qorv::test::ChildOptions o;
    o.output = qorv::test::ChildOptions::Output::File;
    o.output_file = dir.file("vodserve.console");
    qorv::test::ChildProcess vodserve({VODSERVE_BINARY, "-c", dir.file("vodserve.yaml")}, o);
    ASSERT_TRUE(qorv::test::wait_for(
        [&] {
            return qorv::test::read_file(dir.file("vodserve.console")).find("API service started successfully") !=
                   std::string::npos;
        },
        30000))
        << qorv::test::read_file(dir.file("vodserve.console"));
    ASSERT_TRUE(qorv::test::wait_for(
        [&] {
            httplib::Client c("127.0.0.1", apiPort);
            return static_cast<bool>(c.Get("/"));
        },
        20000));

    // The registration now names the real instance's API.
    auto &rc = urlsmith::register_center::GetRegisterCenter();
    auto entry = [&](int port) {
        return json{{"service_name", "vodserve"}, {"addr", "198.51.100.5"}, {"lan_addr", "10.5.0.1"},
                    {"tolm_tcp_port", std::to_string(tolmPort)}, {"local_http_ip", "127.0.0.1"},
                    {"local_http_port", std::to_string(port)}};
    };
    registry->put("VODSERVE", "10.5.0.1", entry(apiPort));
    rc.LoadAllNowForTest();
    const json body = {{"device_id", "cam-9"}, {"channel_id", 4}, {"file_name", "cam-9_4_20240101000000.zuq"},
                       {"protocol", "tolm"}, {"network_type", "wan"}, {"user_id", "viewer-9"}};
    const std::string raw = postRaw(kByFile, body.dump());
    registry->put("VODSERVE", "10.5.0.1", entry(vod->port));
    rc.LoadAllNowForTest();

    json r = json::parse(raw, nullptr, false);
    ASSERT_EQ(r.value("code", 0), 1000) << raw << qorv::test::read_file(dir.file("vodserve.console"));
    const std::string url = r["data"].value("url", "");
    const std::string prefix = "tolm://198.51.100.5:" + std::to_string(tolmPort) + "/vod/cam-9?token=";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    json claims;
    ASSERT_TRUE(svc::utils::JwtParseHMAC(url.substr(prefix.size()), kInterface, claims).ok()) << url;
    EXPECT_NE(claims.dump().find("cam-9_4_20240101000000.zuq"), std::string::npos) << claims.dump();
    vodserve.signal(SIGTERM);
    EXPECT_EQ(vodserve.wait_exit(20000), 0);
}

// ---- RTMP push ----

const std::string kPush = "/v1/paas/urlsmith/rtmp/get_push_url";
const std::string kPlay = "/v1/paas/urlsmith/rtmp/get_play_url";
const std::string kStop = "/v1/paas/urlsmith/rtmp/stop_push";

TEST_F(StoragePushTest, PushURLsAndTheRecordsDevgateChecks)
{
    json r = post(kPush, {{"device_id", "pushdev1"}, {"network_type", "WAN"}});
    ASSERT_EQ(r["code"], 1000) << r;
    const std::string url = r["data"]["url"];
    // The stream name in the path is what devgate looks up under
    // "PAAS:RTMP_PUSH:"; the URL's one-time token is recorded beside it.
    auto split = [](const std::string &u, std::string &token) {
        const size_t q = u.find("?token=");
        token = q == std::string::npos ? "" : u.substr(q + 7);
        return u.substr(0, q);
    };
    std::string token;
    const std::string base = split(url, token);
    const bool onA = base == "rtmp://198.51.100.21:1936/live/pushdev1";
    EXPECT_TRUE(onA || base == "rtmp://198.51.100.22:1937/live/pushdev1") << url;
    ASSERT_EQ(token.size(), 64u) << url;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    bool found = false;
    const std::string tokenKey = "PAAS:RTMP_PUSH_TOKEN:pushdev1:" + token;
    redis->get(tokenKey, &found);
    EXPECT_TRUE(found) << "devgate consumes this key to admit the publish";
    const json rec = json::parse(redis->get("PAAS:RTMP_PUSH:pushdev1", &found), nullptr, false);
    ASSERT_TRUE(found);
    EXPECT_EQ(rec["devgate_key"], onA ? "PAAS:DEVGATE:10.2.0.1" : "PAAS:DEVGATE:10.2.0.2");
    EXPECT_EQ(rec["stream_ip"], onA ? "10.2.0.1" : "10.2.0.2");
    EXPECT_EQ(rec["stream_port"], onA ? 1936 : 1937);
    EXPECT_EQ(rec["http_ip"], "127.0.0.1");
    EXPECT_EQ(rec["http_port"], onA ? vod->port : gateB->port);
    EXPECT_EQ(rec["add_time"].get<std::string>().size(), 19u);
    const long long ttl = redis->ttl("PAAS:RTMP_PUSH:pushdev1");
    EXPECT_GT(ttl, 0) << "a push record does not live for ever";
    EXPECT_LE(ttl, 300);
    const long long tokenTTL = redis->ttl(tokenKey);
    EXPECT_GT(tokenTTL, 0);
    EXPECT_LE(tokenTTL, ttl) << "the token lives no longer than its record";

    // The LAN forms, and the exact comparison of the network type.  Each
    // new URL has a token of its own and revokes the one before.
    const std::string lan = onA ? "rtmp://10.2.0.1:1936/live/pushdev1" : "rtmp://10.2.0.2:1937/live/pushdev1";
    std::string previous = token;
    for (auto [net, want] : {std::pair{"LAN", lan}, std::pair{"CLAN", lan}, std::pair{"lan", base}}) {
        r = post(kPush, {{"device_id", "pushdev1"}, {"network_type", net}});
        std::string t;
        EXPECT_EQ(split(r["data"]["url"], t), want) << net;
        EXPECT_NE(t, previous) << net;
        redis->get("PAAS:RTMP_PUSH_TOKEN:pushdev1:" + previous, &found);
        EXPECT_FALSE(found) << net << ": the earlier URL no longer opens a publish";
        redis->get("PAAS:RTMP_PUSH_TOKEN:pushdev1:" + t, &found);
        EXPECT_TRUE(found) << net;
        previous = t;
    }
    EXPECT_EQ(redis->command({"KEYS", "PAAS:RTMP_PUSH_TOKEN:*"}).elements.size(), 1u);

    // The play URL comes from the recorded instance.
    r = post(kPlay, {{"device_id", "pushdev1"}, {"protocol_type", "rtmp"}});
    ASSERT_EQ(r["code"], 1000) << r;
    const std::string play = r["data"]["url"];
    EXPECT_EQ(play.rfind("rtmp://198.51.100.4:1935/live/pushdev1?token=", 0), 0u) << play;
    EXPECT_EQ(claimsOf(play)["inner_addr"], onA ? "10.2.0.1:7262" : "10.2.0.2:7263");
    EXPECT_EQ(claimsOf(play)["access_mode"], "RTMP_PUSH");
    // A player protocol no server kind serves is the caller's mistake
    // (HTTP-FLV is "http_flv"; "flv" names none).
    for (const char *protocol : {"flv", "xyz"}) {
        r = post(kPlay, {{"device_id", "pushdev1"}, {"protocol_type", protocol}});
        EXPECT_EQ(r["code"], 1004) << protocol << r;
        EXPECT_EQ(r["msg"], "illegal parameters") << protocol;
        EXPECT_EQ(r["data"], json({{"url", ""}})) << protocol;
    }

    // Stopping removes the record and tells that instance to drop the device.
    FakePeer *gate = onA ? vod : gateB;
    const size_t before = gate->count();
    r = post(kStop, {{"device_id", "pushdev1"}});
    EXPECT_EQ(r["code"], 1000);
    EXPECT_TRUE(r["data"].is_null());
    redis->get("PAAS:RTMP_PUSH:pushdev1", &found);
    EXPECT_FALSE(found) << "devgate refuses the device's next publish";
    EXPECT_EQ(redis->command({"KEYS", "PAAS:RTMP_PUSH_TOKEN:*"}).elements.size(), 0u) << "and its token is gone";
    ASSERT_TRUE(gate->waitCount(before + 1));
    const FakePeer::Got notice = gate->last();
    EXPECT_EQ(notice.path, "/v1/internal/media-servers/device-disconnect");
    EXPECT_EQ(json::parse(notice.body), json({{"devices", {"pushdev1"}}}));
    EXPECT_EQ(notice.auth.rfind("Bearer ", 0), 0u);

    // Without a record: the play URL is refused, the stop succeeds quietly.
    const size_t sent = vod->count() + gateB->count();
    EXPECT_EQ(post(kPlay, {{"device_id", "pushdev1"}, {"protocol_type", "rtmp"}})["code"], 1004);
    EXPECT_EQ(post(kStop, {{"device_id", "pushdev1"}})["code"], 1000);
    ASSERT_TRUE(urlsmith::service::WaitBackgroundIdle());
    EXPECT_EQ(vod->count() + gateB->count(), sent) << "no notice for a push that is not recorded";
}

// The device id is one escaped path segment of the push and play URLs:
// nothing in it can add a token of its own, climb a segment or start a line.
TEST_F(StoragePushTest, PushURLCarriesTheDeviceIdAsOneEscapedSegment)
{
    const std::pair<std::string, std::string> cases[] = {
        {"a?token=x", "a%3Ftoken%3Dx"},
        {"../x", "..%2Fx"},
        {"cam\r\nX-Injected: 1", "cam%0D%0AX-Injected%3A%201"},
        {"cam 1#f%", "cam%201%23f%25"},
        {"pushdev-2_a.b", "pushdev-2_a.b"},
    };
    for (const auto &[id, segment] : cases) {
        SCOPED_TRACE(id);
        json r = post(kPush, {{"device_id", id}, {"network_type", "WAN"}});
        ASSERT_EQ(r["code"], 1000) << r;
        const std::string url = r["data"]["url"];
        EXPECT_EQ(url.find_first_of("\r\n #"), std::string::npos) << url;
        const size_t q = url.find("?token=");
        ASSERT_NE(q, std::string::npos) << url;
        EXPECT_EQ(url.find('?', q + 1), std::string::npos) << url;
        const std::string base = url.substr(0, q);
        EXPECT_TRUE(base == "rtmp://198.51.100.21:1936/live/" + segment ||
                    base == "rtmp://198.51.100.22:1937/live/" + segment)
            << url;
        r = post(kPlay, {{"device_id", id}, {"protocol_type", "rtmp"}});
        ASSERT_EQ(r["code"], 1000) << r;
        const std::string play = r["data"]["url"];
        EXPECT_EQ(play.rfind("rtmp://198.51.100.4:1935/live/" + segment + "?token=", 0), 0u) << play;
        EXPECT_EQ(post(kStop, {{"device_id", id}})["code"], 1000);
    }
    // Dot segments would stay dot segments: no URL for them.
    for (const char *id : {".", ".."}) {
        json r = post(kPush, {{"device_id", id}, {"network_type", "WAN"}});
        EXPECT_NE(r["code"], 1000) << id << r;
        EXPECT_EQ(r["data"]["url"], "") << id;
    }
}

TEST_F(StoragePushTest, PushRefusals)
{
    struct Case {
        const char *name;
        std::string path;
        std::string body;
        int code;
        json data;
        const char *refused;  // the member the warn line names, as given
    } cases[] = {
        {"push: no device", kPush, R"({"network_type":"WAN"})", 1004, {{"url", ""}}, R"(refused device_id "")"},
        {"push: device as number", kPush, R"({"device_id":7})", 1003, nullptr, nullptr},
        {"push: not JSON", kPush, "device_id=x", 1003, nullptr, nullptr},
        {"play: no device", kPlay, R"({"protocol_type":"rtmp"})", 1004, {{"url", ""}}, R"(refused device_id "")"},
        {"play: no protocol", kPlay, R"({"device_id":"x"})", 1004, {{"url", ""}}, R"(refused protocol_type "")"},
        {"play: not recorded", kPlay, R"({"device_id":"nobody","protocol_type":"rtmp"})", 1004, {{"url", ""}},
         R"(refused device_id "nobody")"},
        {"stop: no device", kStop, R"({})", 1004, nullptr, nullptr},
        {"stop: device as list", kStop, R"({"device_id":["a"]})", 1003, nullptr, nullptr},
    };
    qorv::test::LogWatch logs;
    for (const auto &c : cases) {
        const size_t from = logs.mark();
        json r = json::parse(postRaw(c.path, c.body), nullptr, false);
        EXPECT_EQ(r["code"], c.code) << c.name << r;
        EXPECT_EQ(r["data"], c.data) << c.name;
        if (c.refused) {
            EXPECT_EQ(logs.matching(c.refused, from).size(), 1u) << c.name << ": the warn line names " << c.refused;
        }
    }
    EXPECT_EQ(redis->command({"KEYS", "PAAS:RTMP_PUSH*"}).elements.size(), 0u) << "nothing recorded on a refusal";

    // A record that does not decode: both refused (it expires on its own).
    ASSERT_TRUE(redis->set("PAAS:RTMP_PUSH:garbled", "{not json"));
    EXPECT_EQ(post(kPlay, {{"device_id", "garbled"}, {"protocol_type", "rtmp"}})["code"], 1004);
    EXPECT_EQ(post(kStop, {{"device_id", "garbled"}})["code"], 1004) << "an unreadable record is not 'not recorded'";
}

}  // namespace

// Centre mode: a cloud-storage playback URL is remembered in the stream
// cache under device, channel and viewer (the record the disconnector and
// the usage receiver read back), and a request without a viewer is served
// but not remembered.  Push URLs are made as in local mode, and the play
// URL of a push carries the tenant the tenant registry names.
TEST_F(StoragePushTest, CentreModeRemembersTheViewersOfRecordingsAndPushes)
{
    auto &c = urlsmith::config::GetConfig();
    c.ConfigurationCenter = "apollo";
    c.EXTUNITDESK.FullAddr = "127.0.0.1:" + std::to_string(vod->port);
    auto cache = std::make_shared<urlsmith::stream_cache::StreamCacheWrapper>(pool);
    urlsmith::stream_cache::SetStreamCache(cache);
    struct Restore {
        ~Restore()
        {
            urlsmith::stream_cache::SetStreamCache(nullptr);
            urlsmith::config::GetConfig().ConfigurationCenter = "local";
        }
    } restore;
    const std::string prefix = urlsmith::stream_cache::kKeyPrefix;
    auto record = [&](const std::string &streamKey, bool &found) {
        return json::parse(redis->get(prefix + streamKey, &found), nullptr, false);
    };

    // A recording by time for viewer "viewer-7": the playback service is
    // told the tenant, and the stream is remembered on its node.
    json r = post(kByTime, {{"device_id", "cam-c"}, {"channel_id", 3}, {"start_time", "20240101000000"},
                            {"end_time", "20240101010000"}, {"user_id", "viewer-7"}, {"protocol", "tolm"}});
    ASSERT_EQ(r["code"], 1000) << r;
    cache->Drain();
    bool found = false;
    json rec = record(urlsmith::stream_cache::StreamKey("cam-c", 3, "viewer-7", false), found);
    ASSERT_TRUE(found) << "the viewer's recording stream is remembered";
    EXPECT_EQ(rec["lan_addr"], "10.5.0.1");
    EXPECT_EQ(rec["http_ip"], "127.0.0.1");
    EXPECT_EQ(rec["http_port"], vod->port);
    EXPECT_EQ(rec["device"]["device_id"], "cam-c");
    EXPECT_EQ(rec["device"]["channel_id"], 3);
    EXPECT_EQ(rec["device"]["play_mode"], "vod");
    EXPECT_EQ(rec["device"]["access_protocol"], "VODSERVE");
    const long long ttl = redis->ttl(prefix + urlsmith::stream_cache::StreamKey("cam-c", 3, "viewer-7", false));
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, urlsmith::stream_cache::kWriteTTL);

    // Without a viewer the URL is still made, and nothing is remembered.
    const size_t keysBefore = redis->command({"KEYS", prefix + "*"}).elements.size();
    r = post(kByTime, {{"device_id", "cam-d"}, {"channel_id", 1}, {"start_time", "20240101000000"},
                       {"end_time", "20240101010000"}, {"protocol", "tolm"}});
    EXPECT_EQ(r["code"], 1000) << r;
    cache->Drain();
    EXPECT_EQ(redis->command({"KEYS", prefix + "*"}).elements.size(), keysBefore);

    // The push URL is made as in local mode; its play URL carries the
    // device's tenant.
    r = post(kPush, {{"device_id", "pushdev-c"}, {"network_type", "WAN"}});
    ASSERT_EQ(r["code"], 1000) << r;
    const std::string pushURL = r["data"]["url"];
    EXPECT_NE(pushURL.find("/live/pushdev-c?token="), std::string::npos) << pushURL;
    redis->get("PAAS:RTMP_PUSH:pushdev-c", &found);
    EXPECT_TRUE(found);
    r = post(kPlay, {{"device_id", "pushdev-c"}, {"protocol_type", "rtmp"}, {"network_type", "WAN"}});
    ASSERT_EQ(r["code"], 1000) << r;
    const std::string play = r["data"]["url"];
    EXPECT_EQ(claimsOf(play)["tenant_id"], "tenant-9") << play;
    EXPECT_EQ(claimsOf(play)["access_mode"], "RTMP_PUSH");
    EXPECT_EQ(post(kStop, {{"device_id", "pushdev-c"}})["code"], 1000);
    ASSERT_TRUE(urlsmith::service::WaitBackgroundIdle());
}

namespace {

// Centre mode with the stream cache's write queue full (its Redis stopped,
// the writer held on its first batch): a viewer whose stream cannot be
// remembered could not be cut by a disconnect order, so the route waits a
// moment for room and then answers the failure, with no URL, for the live
// route and for recordings alike.  The refusals are logged as a summary,
// not a line per viewer; once the writer catches up the routes answer again.
TEST_F(StoragePushTest, AStreamRecordTheFullQueueRefusesFailsTheRequest)
{
    qorv::test::RedisServer stalled;
    ASSERT_EQ(stalled.start(), 0);
    // Calls wait long enough that the writer stays on its first batch for
    // the test.
    auto cache = std::make_shared<urlsmith::stream_cache::StreamCacheWrapper>(
        urlsmith_test::redisPoolWithTimeout(stalled.port(), 120000));
    auto &c = urlsmith::config::GetConfig();
    c.ConfigurationCenter = "apollo";
    c.EXTUNITDESK.FullAddr = "127.0.0.1:" + std::to_string(vod->port);
    urlsmith::stream_cache::SetStreamCache(cache);
    struct Restore {
        qorv::test::RedisServer &redis;
        std::shared_ptr<urlsmith::stream_cache::StreamCacheWrapper> cache;
        ~Restore()
        {
            redis.resume();
            cache->Drain();
            urlsmith::stream_cache::SetStreamCache(nullptr);
            urlsmith::config::GetConfig().ConfigurationCenter = "local";
        }
    } restore{stalled, cache};
    // The live route's camera gateway.
    registry->put("PSGATE", "10.1.0.1",
                  {{"addr", "198.51.100.1"}, {"lan_addr", "10.1.0.1"}, {"tcp_port", "7261"},
                   {"local_http_ip", "127.0.0.1"}, {"local_http_port", std::to_string(vod->port)}});
    urlsmith::register_center::GetRegisterCenter().LoadAllNowForTest();
    stalled.suspend();
    const auto filler = urlsmith::stream_cache::StreamRecord({}, "filler", 0, {});
    // One batch may be out with the writer; the rest fills the queue.
    for (size_t i = 0; i < urlsmith::stream_cache::kMaxPending + urlsmith::stream_cache::kWriteBatch; ++i)
        (void)cache->Enqueue("filler_0_v" + std::to_string(i), filler);

    qorv::test::LogWatch logs;
    const json live = {{"device_id", "cam-full"}, {"channel_id", 2}, {"access_protocol", "T28181"},
                       {"protocol_type", "rtmp"}, {"stream_uuid", "viewer-full"}};
    const json rec = {{"device_id", "cam-full"}, {"channel_id", 3}, {"start_time", "20240101000000"},
                      {"end_time", "20240101010000"}, {"user_id", "viewer-rec"}, {"protocol", "tolm"}};
    json r = post("/v1/paas/urlsmith/device/get_live_streaming", live);
    EXPECT_EQ(r["code"], 1005) << r;
    EXPECT_TRUE(!r.contains("data") || !r["data"].contains("url") || r["data"]["url"].get<std::string>().empty())
        << r;
    r = post(kByTime, rec);
    EXPECT_EQ(r["code"], 1005) << r;
    EXPECT_TRUE(!r.contains("data") || !r["data"].contains("url")) << r;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(post(kByTime, rec)["code"], 1005);
    // The first refusal is written with its key and why; the others of the
    // burst are counted into a later line, not written one by one.
    const auto lines = logs.matching("cacheStream failed, [GetStreamCache]Write, key ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("key cam-full_2_viewer-full, "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("queue"), std::string::npos) << lines[0];

    // The writer catches up: the next viewer is remembered and served.
    stalled.resume();
    cache->Drain();
    r = post("/v1/paas/urlsmith/device/get_live_streaming", live);
    ASSERT_EQ(r["code"], 1000) << r;
    EXPECT_FALSE(r["data"]["url"].get<std::string>().empty()) << r;
    cache->Drain();
    EXPECT_FALSE(stalled.get("PAAS:URLSMITH:STREAM_UUID:cam-full_2_viewer-full").empty());
}

}  // namespace
