// KeldAgent's HTTP API against a real Redis and a small stand-in of the
// usage-collection service: registrations and heartbeats become "PAAS:"
// records with 15 s of life, callers prove themselves with the bearer token,
// only media-server kinds may register, and usage reports are relayed to the
// collection service of the central IDC or to the IDC agent proxy.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <mutex>

#include "keldagent/service/api/http_api.h"
#include "keldagent/service/rpc/key_manager.h"
#include "keldagent/tests/keldagent_test_util.h"
#include "tests/support/redis_server.h"

using keldtest::RootKeyMaterial;
using nlohmann::json;
using qorv::test::RedisServer;
using qorv::test::TempDir;

namespace {

// Drives the agent's HTTP routes with a real client and judges them by the JSON answers, the keys
// left in Redis and the requests that reach a fake collector. The fixture starts Redis and the key
// manager; a test may then adjust cfg before startAPI creates the service and the client behind
// post and postJSON. Some tests go on editing cfg while the service runs and expect it to follow.
// The instance manager is also tested alone with a scripted registry and a settable clock, and the
// built program is run as a process.
const char *kInterfaceKey = "interface-key-current-0123456789";
// Configured beside the current key so that tokens signed before a key change are still accepted;
// tokens the agent makes itself are expected under kInterfaceKey.
const char *kOldInterfaceKey = "interface-key-old-9876543210";

// The usage-collection service (and the IDC agent proxy, which forwards the
// same route): records what it receives and answers as told.
class FakeCollector {
public:
    FakeCollector()
    {
        // Runs on the server's thread while the test reads from its own, hence the mutex shared
        // with answer() and the getters. The request is stored before the reply goes out, so once
        // a relayed call has returned, the counters and texts already include it.
        m_server.Post("/v1/event/upload/payload", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard<std::mutex> g(m_mu);
            m_requests++;
            m_body = req.body;
            m_auth = req.get_header_value("Authorization");
            m_contentType = req.get_header_value("Content-Type");
            res.status = m_status;
            res.set_content(m_reply, "application/json");
        });
        // The port is bound here, before the thread starts, so port() is valid as soon as the
        // constructor returns and a test can put it into its configuration at once.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~FakeCollector()
    {
        // stop() makes listen_after_bind return, which lets the join end. Without the join,
        // destroying a running std::thread would terminate the test program.
        m_server.stop();
        m_thread.join();
    }
    // Sets the reply for later requests until the next call. Status and text change under one
    // lock, so a request cannot see the new status with the old text.
    void answer(int status, const std::string &body)
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_status = status;
        m_reply = body;
    }
    // Needs no lock because m_port is written in the constructor and not changed afterwards.
    int port() const { return m_port; }
    int requests()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_requests;
    }
    std::string body()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_body;
    }
    std::string auth()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_auth;
    }
    std::string contentType()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_contentType;
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mu;
    int m_requests = 0;
    int m_status = 200;
    std::string m_reply = R"({"code":0,"msg":"ok"})";
    std::string m_body, m_auth, m_contentType;
};

class KeldAgentAPI : public ::testing::Test {
protected:
    // Leaves the API unstarted so that a test can still change cfg. component1 and salt reach the
    // key manager through cfg, the other two components through SetDeploymentComponents, which has
    // to come before start().
    void SetUp() override
    {
        ASSERT_EQ(redis.start(), 0);
        cfg.StartupMode = "offline";
        cfg.ConfigurationCenter = "local";
        cfg.RootKey.Component1 = keys.component1;
        cfg.RootKey.Salt = keys.salt;
        cfg.Redis.Host = redis.host();
        cfg.Redis.Port = redis.port();
        // The configuration carries the password encrypted under the root key; the service has to
        // open it when it starts, and a field that does not open makes Start fail.
        cfg.Redis.Password = keldtest::RootField(keys, redis.password());
        cfg.APIService.ListeningIP = "127.0.0.1";
        // Port 0 lets the system choose a free port; startAPI then asks the service for the real
        // one through Port().
        cfg.APIService.ListeningPort = 0;
        cfg.JWTKeyInterface.Expire = 60;
        cfg.JWTKeyInterface.SetAll(kInterfaceKey, kInterfaceKey, kOldInterfaceKey);
        mgr = std::make_unique<keld::rpc::keyManager>(false, cfg);
        mgr->SetDeploymentComponents(keys.component2, keys.component3);
        ASSERT_TRUE(mgr->start().ok());
    }

    void startAPI()
    {
        api = std::make_unique<keld::api::HTTPAPIService>(cfg, *mgr);
        bool fatal = false;
        svc::Error err = api->Start(fatal);
        ASSERT_TRUE(err.ok()) << err.text();
        client = std::make_unique<httplib::Client>("127.0.0.1", api->Port());
    }

    // An empty token leaves the Authorization header out altogether instead of sending a bare
    // "Bearer ", which is how the "no token" case is made.
    httplib::Result post(const std::string &path, const std::string &body, const std::string &token)
    {
        httplib::Headers h;
        if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
        return client->Post(path.c_str(), h, body, "application/json");
    }
    // Expects status 200 even for refusals, because the API reports those in the envelope's code;
    // requests answered with 422, 404 or 405 must go through post() instead. The default token is
    // signed with the current interface key.
    json postJSON(const std::string &path, const json &body, const std::string &token = keldtest::Token(kInterfaceKey))
    {
        auto r = post(path, body.dump(), token);
        if (!r) {
            ADD_FAILURE() << "no answer";
            return json();
        }
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json;charset=UTF-8");
        // The last argument turns parse exceptions off: a broken body gives a discarded value,
        // which equals no expected envelope, so the caller's comparison fails instead of the test
        // throwing.
        return json::parse(r->body, nullptr, false);
    }

    // Members are destroyed in reverse order: client, api and mgr go before the cfg they were
    // built from, and Redis goes last. Keep that order when adding members.
    RedisServer redis{"redis-pass-7"};
    RootKeyMaterial keys;
    keld::config::ServiceConfig cfg;
    std::unique_ptr<keld::rpc::keyManager> mgr;
    std::unique_ptr<keld::api::HTTPAPIService> api;
    std::unique_ptr<httplib::Client> client;
};

// A complete registration in which each value is a text, as the route demands. The update_time of
// 1999 is far from the present, so a record that kept it instead of the agent's own time would be
// noticed.
json body(const std::string &name, const std::string &ip, const std::string &idc = "east")
{
    return {{"service_name", name},      {"service_ip", ip},   {"idc_id", idc},       {"service_id", "ph-1"},
            {"payload", "0.25"},         {"addr", "1.2.3.4"},  {"tcp_port", "1935"}, {"node_type", "edge"},
            {"update_time", "1999-01-01 00:00:00"}};
}

// The data member of a success is an empty object, while the refusals compared in the tests below
// carry null.
const json kSuccess = {{"code", 1000}, {"msg", "success"}, {"data", json::object()}};

}  // namespace

TEST_F(KeldAgentAPI, RegisterAndHeartbeatWriteTheRecordWith15sOfLife)
{
    startAPI();
    // The exact envelope, one line.
    auto r = post("/v1/service/playhub/register", body("playhub", "10.1.1.1").dump(), keldtest::Token(kInterfaceKey));
    ASSERT_TRUE(r);
    // Compared as raw text, because comparing parsed JSON would ignore both the member order and
    // the closing newline.
    EXPECT_EQ(r->body, "{\"code\":1000,\"msg\":\"success\",\"data\":{}}\n");

    // Taken after the write, so the record's time can lie slightly before it; that is why the
    // difference is checked below as an absolute value, with 3 s of slack.
    const time_t before = time(nullptr);
    bool found = false;
    std::string value = redis.get("PAAS:PLAYHUB:10.1.1.1", &found);
    ASSERT_TRUE(found);
    long long ttl = redis.ttl("PAAS:PLAYHUB:10.1.1.1");
    // Redis counts down from 15 in whole seconds, so the lower bound of 13 leaves about two
    // seconds for a slow machine between the write and this query.
    EXPECT_GE(ttl, 13);
    EXPECT_LE(ttl, 15);
    json record = json::parse(value);
    json expected = body("playhub", "10.1.1.1");
    expected.erase("update_time");
    for (auto it = expected.begin(); it != expected.end(); ++it) EXPECT_EQ(record[it.key()], it.value()) << it.key();
    // Keys in ascending byte order, every value a text.
    std::string last;
    for (auto it = record.begin(); it != record.end(); ++it) {
        EXPECT_LT(last, it.key());
        last = it.key();
        EXPECT_TRUE(it.value().is_string());
    }
    // Parsing puts the members into a sorted map, so the order in the stored text can be seen only
    // in the raw value: "addr" has to stand before "idc_id".
    EXPECT_LT(value.find("\"addr\""), value.find("\"idc_id\""));
    // update_time is the agent's local time of the write, replacing the body's.
    const std::string ut = record.value("update_time", "");
    // The form "YYYY-MM-DD HH:MM:SS" has 19 characters; a zone suffix or fractions of a second
    // would make it longer.
    ASSERT_EQ(ut.size(), 19u) << ut;
    struct tm tm {};
    ASSERT_NE(strptime(ut.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
    // -1 lets mktime work out whether daylight saving time applies; the zero left by the
    // initializer would claim that it does not and could shift the result by an hour.
    tm.tm_isdst = -1;
    EXPECT_LE(std::llabs((long long)(mktime(&tm) - before)), 3) << ut;

    // A heartbeat of an instance the agent has not seen registers it; the
    // route's word does not decide anything.
    EXPECT_EQ(postJSON("/v1/service/playhub/heartbeat", body("playhub", "10.1.1.2")), kSuccess);
    EXPECT_TRUE(redis.get("PAAS:PLAYHUB:10.1.1.2", &found).size() > 0 && found);
    // Heartbeats renew the record.
    redis.command({"EXPIRE", "PAAS:PLAYHUB:10.1.1.1", "3"});
    EXPECT_EQ(postJSON("/v1/service/playhub/heartbeat", body("playhub", "10.1.1.1")), kSuccess);
    EXPECT_GE(redis.ttl("PAAS:PLAYHUB:10.1.1.1"), 13);
    // Four accepted requests for two addresses leave two instances: repeats renew an entry and do
    // not add one. The manager's own key is IDC, upper-cased service and address joined by
    // underscores, unlike the Redis key, which has no IDC.
    EXPECT_EQ(api->serviceManager().size(), 2u);
    EXPECT_TRUE(api->serviceManager().contains("east_PLAYHUB_10.1.1.1"));
}

TEST_F(KeldAgentAPI, TheServiceWordAndTheAddressNameTheKey)
{
    startAPI();
    struct Case {
        const char *what;
        std::string route;
        json body;
        const char *key;
    };
    json noName = body("x", "10.2.0.1");
    noName.erase("service_name");
    // With the member absent altogether the request is still accepted, and the key simply ends
    // after the last colon: "PAAS:PLAYHUB:".
    json noIP = body("playhub", "x");
    noIP.erase("service_ip");
    const Case cases[] = {
        {"body's name wins, upper-cased", "/v1/service/playhub/register", body("dash", "10.2.0.2"), "PAAS:DASH:10.2.0.2"},
        {"route word without a body name", "/v1/service/psgate/heartbeat", noName, "PAAS:PSGATE:10.2.0.1"},
        {"mixed-case route word", "/v1/service/FlowCast/register", noName, "PAAS:FLOWCAST:10.2.0.1"},
        {"no service_ip", "/v1/service/playhub/register", noIP, "PAAS:PLAYHUB:"},
        {"IPv6 address", "/v1/service/vodserve/register", body("vodserve", "fd00::1"), "PAAS:VODSERVE:fd00::1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(postJSON(c.route, c.body), kSuccess);
        bool found = false;
        redis.get(c.key, &found);
        EXPECT_TRUE(found) << c.key;
    }
    // Two IDCs with the same service and address: two instances, one record.
    EXPECT_EQ(postJSON("/v1/service/playhub/register", body("playhub", "10.9.9.9", "north")), kSuccess);
    EXPECT_EQ(postJSON("/v1/service/playhub/register", body("playhub", "10.9.9.9", "south")), kSuccess);
    EXPECT_TRUE(api->serviceManager().contains("north_PLAYHUB_10.9.9.9"));
    EXPECT_TRUE(api->serviceManager().contains("south_PLAYHUB_10.9.9.9"));
    // The Redis key has no IDC in it, so both requests write the same record and the later one,
    // "south", is what remains.
    EXPECT_EQ(json::parse(redis.get("PAAS:PLAYHUB:10.9.9.9"))["idc_id"], "south");
}

TEST_F(KeldAgentAPI, RefusedRegistrationsWriteNothing)
{
    startAPI();
    const json illegal = {{"code", 1103}, {"msg", "illegal parameters"}, {"data", nullptr}};
    struct Case {
        const char *what;
        std::string route;
        std::string body;
        int status;  // 200 with `illegal`, or 422 with an empty body
    };
    json emptyIP = body("playhub", "");
    json emptyIDC = body("playhub", "10.3.0.1", "");
    json emptyName = body("", "10.3.0.1");
    // Starts from an acceptable body and changes one member to a JSON number, so the 422 can be
    // due only to the type. The two bodies after it do the same with an object and a null.
    json number = body("playhub", "10.3.0.1");
    number["tcp_port"] = 1935;
    json nested = body("playhub", "10.3.0.1");
    nested["ports"] = json::object({{"rtmp", "1935"}});
    json nullValue = body("playhub", "10.3.0.1");
    nullValue["addr"] = nullptr;
    const Case cases[] = {
        {"empty service_ip", "/v1/service/playhub/register", emptyIP.dump(), 200},
        {"empty idc_id", "/v1/service/playhub/register", emptyIDC.dump(), 200},
        {"empty service_name", "/v1/service/playhub/register", emptyName.dump(), 200},
        {"route word that is no media server", "/v1/service/archivist/register", json::object().dump(), 200},
        {"body name that is no media server", "/v1/service/playhub/register", body("URL", "10.3.0.1").dump(), 200},
        {"body name writing another key family", "/v1/service/playhub/register",
         body("ARCHIVIST:RECORDER", "10.3.0.1").dump(), 200},
        {"address with a blank", "/v1/service/playhub/register", body("playhub", "10.3.0.1 x").dump(), 200},
        {"address with a wildcard", "/v1/service/playhub/register", body("playhub", "10.3.*").dump(), 200},
        {"numeric value", "/v1/service/playhub/register", number.dump(), 422},
        {"object value", "/v1/service/playhub/register", nested.dump(), 422},
        {"null value", "/v1/service/playhub/register", nullValue.dump(), 422},
        {"not JSON", "/v1/service/playhub/register", "service_name=playhub", 422},
        {"an array", "/v1/service/playhub/heartbeat", "[\"a\"]", 422},
        {"empty body", "/v1/service/playhub/heartbeat", "", 422},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Uses post() because the two kinds of refusal differ in status: well-formed texts with
        // unacceptable values get 200 with code 1103, bodies of the wrong shape get 422 with no
        // content.
        auto r = post(c.route, c.body, keldtest::Token(kInterfaceKey));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(json::parse(r->body, nullptr, false), illegal) << r->body;
        } else {
            EXPECT_EQ(r->body, "");
        }
    }
    // Counting the whole database also catches a record written under an unexpected name, which
    // looking up the expected keys would miss.
    EXPECT_EQ(redis.command({"DBSIZE"}).integer, 0);
    EXPECT_EQ(api->serviceManager().size(), 0u);

    // The router's own answers.
    auto g = client->Get("/v1/service/playhub/register");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, 405);
    // Carries a valid token, so the 404 comes from the unknown last word of the path and not from
    // the token check.
    auto n = post("/v1/service/playhub/unknown", "{}", keldtest::Token(kInterfaceKey));
    ASSERT_TRUE(n);
    EXPECT_EQ(n->status, 404);
}

TEST_F(KeldAgentAPI, CallersNeedAValidBearerToken)
{
    startAPI();
    const json invalid = {{"code", 1106}, {"msg", "invalid token"}, {"data", nullptr}};
    // Signed with the right key and carrying an issue time, so the missing qorvExp is the one
    // thing that can get this token refused.
    nlohmann::json noExp = {{"qorvIat", "2024-01-01T00:00:00+08:00"}};
    std::string noExpToken;
    svc::utils::JwtCreateToken(kInterfaceKey, noExp, noExpToken);
    struct Case {
        const char *what;
        std::string token;
        bool accepted;
    };
    const Case cases[] = {
        {"current key", keldtest::Token(kInterfaceKey), true},
        {"old key", keldtest::Token(kOldInterfaceKey), true},
        {"no token", "", false},
        {"another key", keldtest::Token("some-other-key"), false},
        {"expired", keldtest::Token(kInterfaceKey, -5), false},
        {"no qorvExp", noExpToken, false},
        {"garbage", "not.a.token", false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ip = "10.4.0." + std::to_string(++n);
        for (const char *route : {"/v1/service/playhub/register", "/v1/media/data_usage/report"}) {
            const bool report = std::string(route).find("data_usage") != std::string::npos;
            json reply = postJSON(route, report ? json({{"deviceSn", "D"}}) : body("playhub", ip), c.token);
            if (c.accepted) {
                // Rules out the token error and nothing more: this test sets up no collection
                // service, so the outcome of the relay is not judged here.
                EXPECT_NE(reply, invalid) << route;
            } else {
                EXPECT_EQ(reply, invalid) << route;
            }
        }
        bool found = false;
        redis.get("PAAS:PLAYHUB:" + ip, &found);
        EXPECT_EQ(found, c.accepted);
    }
    // Without any key (offline without the configuration centre) nothing
    // verifies.
    cfg.JWTKeyInterface.SetAll("", "", "");
    EXPECT_EQ(postJSON("/v1/service/playhub/register", body("playhub", "10.4.1.1"), keldtest::Token("")), invalid);
}

TEST_F(KeldAgentAPI, ARegistryThatFailsIsReportedAndRetried)
{
    startAPI();
    EXPECT_EQ(postJSON("/v1/service/playhub/register", body("playhub", "10.5.0.1")), kSuccess);
    redis.stop();
    const json failed = {{"code", 1001}, {"msg", "request failed"}, {"data", nullptr}};
    // Both a known instance (update way) and a new one (first registration)
    // report the failure.
    EXPECT_EQ(postJSON("/v1/service/playhub/heartbeat", body("playhub", "10.5.0.1")), failed);
    EXPECT_EQ(postJSON("/v1/service/playhub/register", body("playhub", "10.5.0.2")), failed);
}

namespace {

// A registry that fails as told and counts the calls.
class ScriptedRegistry : public keld::register_client::RegisterClientInterface {
public:
    // The counters go up before the failing flag is looked at, so they count attempts, failed ones
    // included.
    std::atomic<int> registers{0}, heartbeats{0}, updates{0};
    std::atomic<bool> failing{false};
    svc::Error Init(const keld::register_client::Options &) override { return svc::Error(); }
    svc::Error RegisterInstance(const std::string &, const std::string &, const std::string &, int64_t,
                                const keld::register_client::Metadata &) override
    {
        registers++;
        return failing ? svc::Error::New("registry down") : svc::Error();
    }
    svc::Error SendHeartbeat(const std::string &, const std::string &, const std::string &, int64_t,
                             const keld::register_client::Metadata &) override
    {
        heartbeats++;
        return failing ? svc::Error::New("registry down") : svc::Error();
    }
    svc::Error UpdateMetadata(const std::string &, const std::string &, const std::string &, int64_t,
                              const keld::register_client::Metadata &) override
    {
        updates++;
        return failing ? svc::Error::New("registry down") : svc::Error();
    }
};

}  // namespace

TEST(KeldAgentServiceManager, FirstRegistrationIsRetriedAndInstancesAreForgotten)
{
    keld::api::serviceManagerWrapper sm;
    auto reg = std::make_unique<ScriptedRegistry>();
    // Ownership moves to the manager in the next step; this plain pointer stays usable for as long
    // as sm lives.
    ScriptedRegistry *r = reg.get();
    sm.SetClientForTest(std::move(reg));
    // The manager reads time through this variable, so 30 s can pass without waiting. The value is
    // atomic because the cleaning task started further down may read it while the test runs.
    std::atomic<int64_t> now{1000};
    sm.SetClockForTest([&] { return now.load(); });

    r->failing = true;
    EXPECT_TRUE(sm.registerOrUpdateServiceInstance("east", "PLAYHUB", "10.0.0.1", 8790, {}).failed());
    r->failing = false;
    EXPECT_TRUE(sm.registerOrUpdateServiceInstance("east", "PLAYHUB", "10.0.0.1", 8790, {}).ok());
    EXPECT_EQ(r->registers.load(), 2);  // the failed registration was tried again
    EXPECT_EQ(r->heartbeats.load(), 0);
    EXPECT_TRUE(sm.registerOrUpdateServiceInstance("east", "PLAYHUB", "10.0.0.1", 8790, {}).ok());
    EXPECT_EQ(r->registers.load(), 2);
    // A known instance is served by one heartbeat plus one metadata update, and the register count
    // stays at 2.
    EXPECT_EQ(r->heartbeats.load(), 1);
    EXPECT_EQ(r->updates.load(), 1);

    // A failing update does not refresh the timestamp: forgotten after 30 s.
    now = 1010;
    r->failing = true;
    EXPECT_TRUE(sm.registerOrUpdateServiceInstance("east", "PLAYHUB", "10.0.0.1", 8790, {}).failed());
    // The last success was at 1000. At 1030 the age is exactly 30 s and the instance stays; at
    // 1031 it is 31 s and it goes. Had the failed update at 1010 counted, it would have stayed
    // until 1040.
    now = 1030;
    EXPECT_TRUE(sm.cleanExpiredServiceInstances().empty());
    now = 1031;
    EXPECT_EQ(sm.cleanExpiredServiceInstances(), (std::vector<std::string>{"east_PLAYHUB_10.0.0.1"}));
    EXPECT_EQ(sm.size(), 0u);
    // Its next request makes it new again.
    r->failing = false;
    EXPECT_TRUE(sm.registerOrUpdateServiceInstance("east", "PLAYHUB", "10.0.0.1", 8790, {}).ok());
    // A third registration instead of a second heartbeat shows that the manager really dropped the
    // instance.
    EXPECT_EQ(r->registers.load(), 3);

    // The cleaning task runs by itself.
    now = 2000;
    sm.StartCleanerForTest(20);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        gone = sm.size() == 0;
    }
    EXPECT_TRUE(gone);
    // Must come before the end of the test: now is declared after sm and so is destroyed first,
    // while the clock given to sm still refers to it.
    sm.Stop();
}

TEST_F(KeldAgentAPI, UsageReportsAreRelayedToTheCollectionService)
{
    // Two collectors on separate ports make the chosen destination visible: after each report one
    // count must rise and the other must stay.
    FakeCollector center;
    FakeCollector proxy;
    // Mixed case on purpose: this still counts as the central IDC, as "CENTER" does in the failure
    // test.
    cfg.IdcID = "Center";
    cfg.SetTallydeskFullAddr("127.0.0.1:" + std::to_string(center.port()));
    cfg.IdcAgent.IP = "127.0.0.1";
    cfg.IdcAgent.Port = proxy.port();
    startAPI();
    // A code other than 0 with an extra member: the outer answer must still be 1000, since the
    // relay itself worked, with code and msg passed on under data and "extra" dropped.
    center.answer(200, R"({"code":1,"msg":"x","extra":true})");
    json report = {{"deviceSn", "DEV1"},  {"channelId", 2},      {"tenantId", "t1"},     {"prototypeType", "rtmp"},
                   {"streamType", 1},     {"playType", "live"},  {"idcId", "east"},      {"serviceId", "ph-1"},
                   {"serviceName", "playhub"}, {"payload", 123456}, {"interval", 60},   {"streamUuid", "u-1"},
                   {"startTime", "2024-05-31 10:00:00"}, {"seq", 17}};
    json reply = postJSON("/v1/media/data_usage/report", report);
    EXPECT_EQ(reply, json({{"code", 1000}, {"msg", "success"}, {"data", {{"code", 1}, {"msg", "x"}}}}));
    ASSERT_EQ(center.requests(), 1);
    EXPECT_EQ(proxy.requests(), 0);
    // Forwarded with every member of the report, in order, without seq and
    // with the missing endTime empty.
    EXPECT_EQ(center.body(),
              R"({"deviceSn":"DEV1","channelId":2,"tenantId":"t1","prototypeType":"rtmp","streamType":1,)"
              R"("playType":"live","idcId":"east","serviceId":"ph-1","serviceName":"playhub","payload":123456,)"
              R"("interval":60,"streamUuid":"u-1","startTime":"2024-05-31 10:00:00","endTime":""})");
    EXPECT_EQ(center.contentType(), "application/json");
    // The agent's own bearer token under the signing key.
    const std::string auth = center.auth();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The prefix has 7 characters, which is why the token is cut at 7 below.
    ASSERT_EQ(auth.rfind("Bearer ", 0), 0u);
    nlohmann::json claims;
    // Parsing also checks the signature, so this proves that the agent signed with the interface
    // key and not with the old one.
    ASSERT_TRUE(svc::utils::JwtParseHMAC(auth.substr(7), kInterfaceKey, claims).ok());
    EXPECT_EQ(claims.value("qorvIss", ""), "KeldAgent");
    svc::utils::TimePoint exp, iat;
    ASSERT_TRUE(svc::utils::ParseRFC3339(claims.value("qorvExp", ""), exp));
    ASSERT_TRUE(svc::utils::ParseRFC3339(claims.value("qorvIat", ""), iat));
    // The 60 s are the Expire value set in the fixture, measured between the token's own two times
    // and so independent of when the test looks.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(exp - iat).count(), 60);
    EXPECT_LE(std::llabs((long long)(std::chrono::system_clock::to_time_t(iat) - time(nullptr))), 3);
    // The offset in the text depends on the time zone of the test run, so it is checked only when
    // TZ names this zone.
    if (std::string(getenv("TZ") ? getenv("TZ") : "") == "Asia/Shanghai") {
        EXPECT_NE(claims.value("qorvIat", "").find("+08:00"), std::string::npos) << claims.dump();
    }

    // Elsewhere than the central IDC the proxy gets it.
    cfg.IdcID = "east";
    EXPECT_EQ(postJSON("/v1/media/data_usage/report", report)["code"], 1000);
    EXPECT_EQ(proxy.requests(), 1);
    EXPECT_EQ(center.requests(), 1);
}

TEST_F(KeldAgentAPI, UsageRelayFailures)
{
    FakeCollector center;
    cfg.IdcID = "CENTER";
    cfg.SetTallydeskFullAddr("127.0.0.1:" + std::to_string(center.port()));
    startAPI();
    const json internal = {{"code", 1105}, {"msg", "server internal error"}, {"data", nullptr}};
    const json report = {{"deviceSn", "DEV1"}, {"channelId", 2}, {"payload", 10}};
    struct Case {
        const char *what;
        int status;
        std::string body;
    };
    // Each case spoils one thing. The first has a body that would be fine with status 200, so the
    // status alone must make it fail; the last has the right members, but its code is a text.
    const Case cases[] = {
        {"status 500", 500, R"({"code":0,"msg":"ok"})"},
        {"empty answer", 200, ""},
        {"not JSON", 200, "<html>"},
        {"code of the wrong type", 200, R"({"code":"0","msg":"ok"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        center.answer(c.status, c.body);
        EXPECT_EQ(postJSON("/v1/media/data_usage/report", report), internal);
    }
    // Reports that cannot be read are answered 422 and not forwarded.
    const int before = center.requests();
    for (const std::string &bad : {std::string(R"({"channelId":"2"})"), std::string(R"({"payload":1.5})"),
                                   std::string(R"({"deviceSn":5})"), std::string("[]"), std::string("x")}) {
        SCOPED_TRACE(bad);
        auto r = post("/v1/media/data_usage/report", bad, keldtest::Token(kInterfaceKey));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 422);
        EXPECT_EQ(r->body, "");
    }
    EXPECT_EQ(center.requests(), before);
    // The collection service unreachable, or not known at all.
    cfg.SetTallydeskFullAddr("127.0.0.1:" + std::to_string(qorv::test::free_tcp_port()));
    EXPECT_EQ(postJSON("/v1/media/data_usage/report", report), internal);
    cfg.SetTallydeskFullAddr("");
    EXPECT_EQ(postJSON("/v1/media/data_usage/report", report), internal);
}

TEST_F(KeldAgentAPI, AnUnopenableRedisPasswordIsFatal)
{
    cfg.Redis.Password = "not-an-encrypted-field";
    // Built by hand because startAPI asserts a successful start. fatal begins as false, so the
    // true expected below has to come from Start.
    keld::api::HTTPAPIService a(cfg, *mgr);
    bool fatal = false;
    svc::Error err = a.Start(fatal);
    ASSERT_TRUE(err.failed());
    EXPECT_TRUE(fatal);
    // Matches the message as the service spells it. The error must name the failed step without
    // quoting the configured field.
    EXPECT_NE(err.text().find("decpryt redis password failed"), std::string::npos);
    EXPECT_EQ(err.text().find("not-an-encrypted-field"), std::string::npos);
}

#ifdef KELDAGENT_BINARY
// The real program in offline operation with a local Redis: its secrets
// (Redis password, interface key) encrypted by the real KeldTools.
TEST(KeldAgentAPIProcess, RegistersIntoRedisAndRelaysReports)
{
    TempDir dir{"keldagent-api-proc"};
    RootKeyMaterial keys;
    // Written before the configuration is put together, since the YAML below names
    // keys.componentsFile.
    keys.write(dir);
    RedisServer redis{"proc-redis-pass"};
    ASSERT_EQ(redis.start(), 0);
    FakeCollector collector;
    const int port = qorv::test::free_tcp_port();
    const std::string sock = dir.file("agent.sock");
    std::string y;
    y += "log:\n  level: 0\n  path: " + dir.file("logs") + "\n";
    y += "rpc_service:\n  sock: " + sock + "\n";
    y += "api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " + std::to_string(port) + "\n";
    y += "startup_mode: offline\nconfiguration_center: local\nidc_id: center\n";
    y += "tallydesk:\n  ip: 127.0.0.1\n  port: " + std::to_string(collector.port()) + "\n";
    y += "root_key:\n  component1: " + keys.component1 + "\n  salt: " + keys.salt +
         "\n  components_file: " + keys.componentsFile + "\n";
    y += "redis:\n  ip: 127.0.0.1\n  port: " + std::to_string(redis.port()) + "\n  password: \"" +
         keldtest::ToolEncrypt(keys, redis.password()) + "\"\n";
    y += "jwt:\n  secret: \"" + keldtest::ToolEncrypt(keys, kInterfaceKey) + "\"\n";
    ASSERT_TRUE(qorv::test::write_file(dir.file("agent.yaml"), y));
    keldtest::Proc agent({KELDAGENT_BINARY, "-c", dir.file("agent.yaml")}, dir.path());
    httplib::Client c("127.0.0.1", port);
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        // An answer with whatever status counts as up, because the client's result is empty only
        // when no response arrived. The loop allows about 10 s, 200 tries with 50 ms between them.
        up = static_cast<bool>(c.Get("/"));
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << agent.out();
    httplib::Headers h{{"Authorization", "Bearer " + keldtest::Token(kInterfaceKey)}};
    auto reg = c.Post("/v1/service/bridgeline/register", h, body("bridgeline", "10.6.0.1").dump(), "application/json");
    ASSERT_TRUE(reg);
    EXPECT_EQ(json::parse(reg->body), kSuccess);
    EXPECT_GE(redis.ttl("PAAS:BRIDGELINE:10.6.0.1"), 13);
    auto rep = c.Post("/v1/media/data_usage/report", h, R"({"deviceSn":"D","channelId":1})", "application/json");
    ASSERT_TRUE(rep);
    EXPECT_EQ(json::parse(rep->body)["code"], 1000);
    // idc_id is "center" in this configuration, so the report has to arrive at the address of the
    // tallydesk section.
    EXPECT_EQ(collector.requests(), 1);
    agent.signal(SIGTERM);
    // Waiting for the exit before reading the log means that lines written during shutdown are
    // searched as well.
    EXPECT_EQ(agent.wait_exit(10000), 0);
    const std::string log = qorv::test::read_file(dir.file("logs") + "/KeldAgent.log");
    // Looks for the plain secrets in both the log and the program's output; level 0 in the
    // configuration above sets how much is logged.
    for (const std::string &secret : {std::string(kInterfaceKey), redis.password(), keys.component1})
        EXPECT_EQ((log + agent.out()).find(secret), std::string::npos);
}
#endif

#ifdef KELDAGENT_BINARY
// Offline operation runs the HTTP API only with the configuration centre
// "local" written exactly so.
TEST(KeldAgentAPIProcess, OfflineRunsTheAPIOnlyWithExactlyLocal)
{
    struct Case {
        const char *center;
        bool api;
    };
    // "LOCAL" differs from the accepted word only in case and "apollo" is another word altogether;
    // both must leave the HTTP port closed.
    const Case cases[] = {{"LOCAL", false}, {"apollo", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.center);
        TempDir dir{"keldagent-api-mode"};
        RootKeyMaterial keys;
        keys.write(dir);
        const int port = qorv::test::free_tcp_port();
        const std::string sock = dir.file("agent.sock");
        std::string y;
        y += "log:\n  level: 1\n  path: " + dir.file("logs") + "\n";
        y += "rpc_service:\n  sock: " + sock + "\n";
        y += "api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " + std::to_string(port) + "\n";
        y += std::string("startup_mode: OFFLINE\nconfiguration_center: ") + c.center + "\n";
        y += "root_key:\n  component1: " + keys.component1 + "\n  salt: " + keys.salt +
             "\n  components_file: " + keys.componentsFile + "\n";
        ASSERT_TRUE(qorv::test::write_file(dir.file("agent.yaml"), y));
        keldtest::Proc agent({KELDAGENT_BINARY, "-c", dir.file("agent.yaml")}, dir.path());
        // The socket shows that the program has come up. The extra 300 ms give a wrongly started
        // API time to open its port before its absence is judged.
        ASSERT_TRUE(keldtest::WaitForSocket(sock, 20000)) << agent.out();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        httplib::Client cl("127.0.0.1", port);
        EXPECT_EQ(static_cast<bool>(cl.Get("/")), c.api);
        // Without this check a program that had crashed would also pass as one that serves no API.
        EXPECT_TRUE(agent.running());
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait_exit(10000), 0);
    }
}
#endif
