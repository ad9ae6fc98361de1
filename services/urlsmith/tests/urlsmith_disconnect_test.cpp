// The disconnector and the two MQ receivers of centre mode: which services
// get an order for which stream records (real Redis), the bodies and the
// IDC proxy's inner token, the disconnect route, and usage events and
// unbind notices through a real RabbitMQ.  unitdesk, the playback service,
// the IDC proxy and the media servers' control APIs are one recording HTTP
// fake (they lie outside this process; the real playhub's side is in the
// playhub end-to-end test).
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <thread>

#include <nlohmann/json.hpp>

#include "database/redis_pool.h"
#include "mq/mq_sender.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "urlsmith/api/api.h"
#include "urlsmith/api/routes.h"
#include "urlsmith/config/config.h"
#include "urlsmith/disconnector/disconnector.h"
#include "urlsmith/mq/mq_handler.h"
#include "urlsmith/service/background.h"
#include "urlsmith/stream_cache/stream_cache.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using nlohmann::json;
using urlsmith::stream_cache::StreamMetadata;

const std::string kInterface = "disconnect-test-interface-key";

struct Peers {
    struct Got {
        std::string path;
        json body;
        std::string auth;
    };
    httplib::Server svr;
    std::thread t;
    int port = 0;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Got> got;
    std::map<std::string, int> status;  // by path; 200 otherwise
    Peers()
    {
        svr.Post(R"(/.*)", [this](const httplib::Request &r, httplib::Response &w) {
            std::lock_guard<std::mutex> g(mu);
            got.push_back({r.path, json::parse(r.body, nullptr, false), r.get_header_value("Authorization")});
            auto s = status.find(r.path);
            w.status = s == status.end() ? 200 : s->second;
            w.set_content("{}", "application/json");
            cv.notify_all();
        });
        port = svr.bind_to_any_port("127.0.0.1");
        t = std::thread([this] { svr.listen_after_bind(); });
    }
    ~Peers()
    {
        svr.stop();
        t.join();
    }
    std::vector<Got> take()
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<Got> out;
        out.swap(got);
        return out;
    }
    bool waitCount(size_t n)
    {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::seconds(30), [&] { return got.size() >= n; });
    }
};

const std::string kUnitdesk = "/v1/paas/unitdesk/device/do_disconnect_device";
const std::string kVodserve = "/v1/paas/vodserve/disconnect";
const std::string kProxy = "/v1/proxy/sendCmdToAgent";
const std::string kPlayhub = "/v1/paas/playhub/disconnect";

json order(const std::string &streamUUID, const std::string &user, const std::string &device, int64_t channel)
{
    return {{"channels",
             {{{"stream_uuid", streamUUID}, {"user_id", user}, {"device_id", device}, {"channel_id", channel}}}}};
}

class DisconnectTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        redis = new qorv::test::RedisServer("disc-pw");
        ASSERT_EQ(redis->start(), 0);
        peers = new Peers();
        auto &c = urlsmith::config::GetConfig();
        c.ConfigurationCenter = "apollo";
        c.JWTKeyInterface.SetAll(kInterface, kInterface, kInterface);
        c.JWTKeyInterface.Expire = 60;
        const std::string addr = "127.0.0.1:" + std::to_string(peers->port);
        c.UNITDESK.FullAddr = c.VODSERVE.FullAddr = c.IDCProxy.Addr = addr;
        cache = std::make_shared<urlsmith::stream_cache::StreamCacheWrapper>(
            svc::database::ConnectRedis("127.0.0.1", redis->port(), "disc-pw"));
        urlsmith::stream_cache::SetStreamCache(cache);
        server = new urlsmith::api::APIServer();
        urlsmith::api::InstallRoutes(*server);
        ASSERT_TRUE(server->Start("127.0.0.1", 0).ok());
    }
    static void TearDownTestSuite()
    {
        urlsmith::mq::StopReceivers();
        urlsmith::service::WaitBackgroundIdle();
        delete server;
        urlsmith::stream_cache::SetStreamCache(nullptr);
        cache.reset();
        delete mq;
        delete peers;
        delete redis;
    }
    void SetUp() override
    {
        ASSERT_TRUE(urlsmith::service::WaitBackgroundIdle());
        redis->command({"FLUSHALL"});
        peers->take();
        std::lock_guard<std::mutex> g(peers->mu);
        peers->status.clear();
    }
    static StreamMetadata record(const std::string &idc, const std::string &device, int64_t channel)
    {
        StreamMetadata m;
        m.ServiceName = "playhub";
        m.IDCID = idc;
        m.HTTPIP = "127.0.0.1";
        m.HTTPPort = peers->port;
        m.Device.DeviceID = device;
        m.Device.ChannelID = channel;
        return m;
    }
    // Every order sent by one Disconnect, background ones included.
    static std::vector<Peers::Got> cut(const std::string &uuid, const std::string &device, int64_t channel)
    {
        urlsmith::disconnector::Disconnect(uuid, device, channel);
        EXPECT_TRUE(urlsmith::service::WaitBackgroundIdle());
        return peers->take();
    }
    static std::vector<std::string> paths(const std::vector<Peers::Got> &g)
    {
        std::vector<std::string> out;
        for (const auto &x : g) out.push_back(x.path);
        return out;
    }
    static json post(const std::string &path, const json &body)
    {
        std::string t;
        svc::utils::JwtCreateToken(kInterface, {{"qorvExp", svc::utils::FormatRFC3339Local(time(nullptr) + 60)}}, t);
        httplib::Client c("127.0.0.1", server->Port());
        auto res = c.Post(path.c_str(), {{"Authorization", "Bearer " + t}}, body.dump(), "application/json");
        EXPECT_TRUE(res);
        return res ? json::parse(res->body) : json();
    }
    static void startMq()
    {
        if (mq) return;
        mq = new qorv::test::RabbitMqServer();
        ASSERT_EQ(mq->start(), 0);
        urlsmith::mq::SetHooks([](const std::string &key) { return cache->Update(key); },
                               urlsmith::disconnector::Disconnect);
        ASSERT_TRUE(urlsmith::mq::StartReceivers(mq->amqp_uri()).ok());
        sender = std::make_unique<svc::mq::MqSender>();
        ASSERT_TRUE(sender->Start(mq->amqp_uri()).ok());
    }
    static void publish(const std::string &exchange, const std::string &type, const std::string &key,
                        const std::string &body)
    {
        svc::mq::Message m;
        m.ExchangeName = exchange;
        m.ExchangeType = type;
        m.RoutingKey = key;
        m.Body = body;
        ASSERT_TRUE(sender->Publish(m).ok());
    }
    // Waits until the receivers have settled `n` more messages in all.
    static bool waitSettled(uint64_t n)
    {
        for (int i = 0; i < 600; ++i) {
            auto s = urlsmith::mq::Stats();
            if (s.usageAcked + s.usageRequeued + s.unbindAcked + s.unbindRequeued >= n) return true;
            std::unique_lock<std::mutex> g(peers->mu);
            peers->cv.wait_for(g, std::chrono::milliseconds(50));
        }
        return false;
    }
    static uint64_t settled()
    {
        auto s = urlsmith::mq::Stats();
        return s.usageAcked + s.usageRequeued + s.unbindAcked + s.unbindRequeued;
    }

    static qorv::test::RedisServer *redis;
    static qorv::test::RabbitMqServer *mq;
    static std::unique_ptr<svc::mq::MqSender> sender;
    static Peers *peers;
    static std::shared_ptr<urlsmith::stream_cache::StreamCacheWrapper> cache;
    static urlsmith::api::APIServer *server;
};
qorv::test::RedisServer *DisconnectTest::redis = nullptr;
qorv::test::RabbitMqServer *DisconnectTest::mq = nullptr;
std::unique_ptr<svc::mq::MqSender> DisconnectTest::sender;
Peers *DisconnectTest::peers = nullptr;
std::shared_ptr<urlsmith::stream_cache::StreamCacheWrapper> DisconnectTest::cache;
urlsmith::api::APIServer *DisconnectTest::server = nullptr;

TEST_F(DisconnectTest, TheRoadFollowsTheRecords)
{
    struct Case {
        const char *name;
        const char *channelIDC;  // nullptr: no record with the channel
        bool p2p;                // a P2P record of the viewer
        std::vector<std::string> roads;
    } cases[] = {
        {"central IDC, any case", "center", true, {kPlayhub}},
        {"central IDC", "CENTER", false, {kPlayhub}},
        {"other IDC with P2P", "idc-2", true, {kProxy, kUnitdesk, kVodserve}},
        {"other IDC", "idc-2", false, {kProxy}},
        {"P2P only", nullptr, true, {kUnitdesk, kVodserve}},
        {"no record", nullptr, false, {kVodserve}},
    };
    for (const auto &c : cases) {
        redis->command({"FLUSHALL"});
        if (c.channelIDC) {
            ASSERT_TRUE(cache->Write("dev1_2_ab12", record(c.channelIDC, "dev1", 2)).ok());
        }
        if (c.p2p) {
            ASSERT_TRUE(cache->Write("dev1_ab12", record("idc-3", "dev1", 2)).ok());
        }
        const auto got = cut("ab12", "dev1", 2);
        EXPECT_EQ(paths(got), c.roads) << c.name;
        for (const auto &g : got) {
            EXPECT_EQ(g.auth.rfind("Bearer ", 0), 0u) << c.name;
            if (g.path == kUnitdesk) {
                EXPECT_EQ(g.body, order("ab12", "", "dev1", 2)) << c.name;
            }
            if (g.path == kVodserve || g.path == kPlayhub) {
                EXPECT_EQ(g.body, order("", "ab12", "dev1", 2)) << c.name;
            }
            if (g.path != kProxy) continue;
            EXPECT_EQ(g.body["groupName"], "playhub");
            EXPECT_EQ(g.body["requestUrl"],
                      "http://127.0.0.1:" + std::to_string(peers->port) + "/v1/paas/playhub/disconnect");
            EXPECT_EQ(g.body["params"], order("", "ab12", "dev1", 2));
            EXPECT_EQ(g.body["requestId"].get<std::string>().size(), 32u);
            const std::string inner = g.body["innerToken"];
            ASSERT_EQ(inner.rfind("Bearer ", 0), 0u);
            json claims;
            ASSERT_TRUE(svc::utils::JwtParseHMAC(inner.substr(7), kInterface, claims).ok());
            EXPECT_EQ(claims["qorvIss"], "playhub");
            EXPECT_TRUE(claims.contains("qorvExp") && claims.contains("qorvIat"));
        }
    }
    // A record that does not decode counts as none.
    ASSERT_TRUE(redis->set("PAAS:URLSMITH:STREAM_UUID:dev1_2_ab12", "{garbled"));
    EXPECT_EQ(paths(cut("ab12", "dev1", 2)), std::vector<std::string>{kVodserve});
}

TEST_F(DisconnectTest, ALookupErrorSendsNoOrder)
{
    // A stream cache whose Redis went away after the start.
    qorv::test::RedisServer gone;
    ASSERT_EQ(gone.start(), 0);
    auto lost = std::make_shared<urlsmith::stream_cache::StreamCacheWrapper>(
        svc::database::ConnectRedis("127.0.0.1", gone.port(), ""));
    gone.stop();
    urlsmith::stream_cache::SetStreamCache(lost);
    const auto got = cut("ab12", "dev1", 2);
    urlsmith::stream_cache::SetStreamCache(cache);
    EXPECT_TRUE(got.empty()) << "no road is guessed when the records cannot be read";
}

TEST_F(DisconnectTest, NoViewerNamedCutsEveryViewerOfTheChannel)
{
    ASSERT_TRUE(cache->Write("cam_0_v1", record("CENTER", "cam", 0)).ok());
    ASSERT_TRUE(cache->Write("cam_0_v2", record("idc-9", "cam", 0)).ok());
    // Keys that only look alike: another channel, another device whose id
    // ends in "_0".
    ASSERT_TRUE(cache->Write("cam_1_v3", record("CENTER", "cam", 1)).ok());
    ASSERT_TRUE(cache->Write("cam_0_0_v4", record("CENTER", "cam_0", 0)).ok());
    auto got = cut("", "cam", 0);
    std::multiset<std::string> roads;
    for (const auto &g : got) {
        roads.insert(g.path);
        if (g.path == kUnitdesk) {
            EXPECT_EQ(g.body, order("", "", "cam", 0));
        }
        if (g.path == kVodserve) {
            EXPECT_EQ(g.body, order("", "", "cam", 0));
        }
        if (g.path == kPlayhub) {
            EXPECT_EQ(g.body, order("", "v1", "cam", 0));
        }
        if (g.path == kProxy) {
            EXPECT_EQ(g.body["params"], order("", "v2", "cam", 0));
        }
    }
    EXPECT_EQ(roads, (std::multiset<std::string>{kUnitdesk, kVodserve, kPlayhub, kProxy}));
    // A device id with glob characters matches only itself.
    ASSERT_TRUE(cache->Write("c*_0_v5", record("CENTER", "c*", 0)).ok());
    got = cut("", "c*", 0);
    size_t direct = 0;
    for (const auto &g : got)
        if (g.path == kPlayhub) {
            ++direct;
            EXPECT_EQ(g.body, order("", "v5", "c*", 0));
        }
    EXPECT_EQ(direct, 1u);
}

TEST_F(DisconnectTest, AFailedOrderStopsNoOther)
{
    {
        std::lock_guard<std::mutex> g(peers->mu);
        peers->status[kUnitdesk] = 500;
        peers->status[kProxy] = 503;
    }
    EXPECT_EQ(paths(cut("", "d", 1)), (std::vector<std::string>{kUnitdesk, kVodserve}));
    ASSERT_TRUE(cache->Write("d_1_u", record("idc-2", "d", 1)).ok());
    ASSERT_TRUE(cache->Write("d_u", record("idc-2", "d", 1)).ok());
    EXPECT_EQ(paths(cut("u", "d", 1)), (std::vector<std::string>{kProxy, kUnitdesk, kVodserve}));
}

TEST_F(DisconnectTest, TheDisconnectRoute)
{
    ASSERT_TRUE(cache->Write("dev5_3_view", record("CENTER", "dev5", 3)).ok());
    json r = post("/v1/paas/urlsmith/device/disconnect", {{"deviceSn", "dev5"}, {"channelId", 3}, {"streamUuid", "view"}});
    EXPECT_EQ(r["code"], 1000);
    // The direct order is made before the answer.
    auto got = peers->take();
    ASSERT_EQ(paths(got), std::vector<std::string>{kPlayhub});
    EXPECT_EQ(got[0].body, order("", "view", "dev5", 3));
    struct Case {
        json body;
        int code;
    } refusals[] = {
        {{{"channelId", 1}}, 1004},
        {{{"deviceSn", "d"}, {"channelId", -1}}, 1004},
        {{{"deviceSn", 5}}, 1003},
    };
    for (const auto &c : refusals) EXPECT_EQ(post("/v1/paas/urlsmith/device/disconnect", c.body)["code"], c.code) << c.body;
    ASSERT_TRUE(urlsmith::service::WaitBackgroundIdle());
    EXPECT_TRUE(peers->take().empty()) << "nothing is sent on a refusal";
}

TEST_F(DisconnectTest, HandlersRefuseBadMessagesAndCapChannels)
{
    struct Case {
        const char *name;
        std::string body;
        bool ok;
    } usage[] = {
        {"no eventData", R"({"eId":"1","eventType":"x","ts":1})", false},
        {"null eventData", R"({"eventData":null})", false},
        {"empty device", R"({"eventData":{"deviceSn":"","channelId":0,"streamUuid":"u"}})", false},
        {"empty uuid", R"({"eventData":{"deviceSn":"d","channelId":0,"streamUuid":""}})", false},
        {"channel -1", R"({"eventData":{"deviceSn":"d","channelId":-1,"streamUuid":"u"}})", false},
        {"channel as text", R"({"eventData":{"deviceSn":"d","channelId":"0","streamUuid":"u"}})", false},
        {"eventData as list", R"({"eventData":[1]})", false},
        {"not JSON", "eventData", false},
        {"any event type", R"({"eventType":"whatever","eventData":{"deviceSn":"d","channelId":0,"streamUuid":"u"}})",
         true},
    };
    for (const auto &c : usage) {
        bool retry = true;
        EXPECT_EQ(urlsmith::mq::HandleEventUploadMsg(c.body, &retry).ok(), c.ok) << c.name;
        EXPECT_FALSE(retry) << c.name << ": no redelivery makes it good";
    }
    // Our own failure (the record could not be refreshed) is worth a
    // redelivery.
    urlsmith::mq::SetHooks([](const std::string &) { return svc::Error::New("redis down"); }, nullptr);
    bool retry = false;
    EXPECT_TRUE(urlsmith::mq::HandleEventUploadMsg(usage[8].body, &retry).failed());
    EXPECT_TRUE(retry);
    std::vector<std::tuple<std::string, std::string, int64_t>> calls;
    urlsmith::mq::SetHooks(nullptr, [&](const std::string &u, const std::string &d, int64_t c) {
        calls.emplace_back(u, d, c);
    });
    EXPECT_TRUE(urlsmith::mq::HandleDeviceUnbindMsg(R"({"deviceSn":"dev1","channelCount":3})").ok());
    EXPECT_EQ(calls, (decltype(calls){{"", "dev1", 0}, {"", "dev1", 1}, {"", "dev1", 2}}));
    calls.clear();
    EXPECT_TRUE(urlsmith::mq::HandleDeviceUnbindMsg(R"({"deviceSn":"dev1","channelCount":0})").ok());
    EXPECT_TRUE(urlsmith::mq::HandleDeviceUnbindMsg(R"({"deviceSn":"dev1","channelCount":-4})").ok());
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(urlsmith::mq::HandleDeviceUnbindMsg(R"({"channelCount":2})").ok());
    EXPECT_FALSE(urlsmith::mq::HandleDeviceUnbindMsg(R"({"deviceSn":"d","channelCount":1.5})").ok());
    EXPECT_TRUE(urlsmith::mq::HandleDeviceUnbindMsg(R"({"deviceSn":"big","channelCount":2147483647})").ok());
    EXPECT_EQ(calls.size(), static_cast<size_t>(urlsmith::mq::kMaxUnbindChannels)) << "a hostile count is capped";
    urlsmith::mq::SetHooks(nullptr, nullptr);
}

TEST_F(DisconnectTest, ReceiversOnARealBroker)
{
    startMq();
    // A usage event keeps a viewer's record alive (540 s -> 1800 s).
    ASSERT_TRUE(cache->Write("devU_0_viewer", record("CENTER", "devU", 0)).ok());
    ASSERT_LE(redis->ttl("PAAS:URLSMITH:STREAM_UUID:devU_0_viewer"), 540);
    uint64_t base = settled();
    publish(urlsmith::mq::kUsageExchange, "fanout", "",
            R"({"eId":"e1","eventType":"play","ts":1,"eventData":{"deviceSn":"devU","channelId":0,"streamUuid":"viewer","payload":9}})");
    ASSERT_TRUE(waitSettled(base + 1));
    EXPECT_GT(redis->ttl("PAAS:URLSMITH:STREAM_UUID:devU_0_viewer"), 540);
    // A usage event for an expired record creates none; a bad one is
    // dropped, and the queue goes on.
    base = settled();
    publish(urlsmith::mq::kUsageExchange, "fanout", "", R"({"eventData":{"deviceSn":"gone","channelId":0,"streamUuid":"v"}})");
    publish(urlsmith::mq::kUsageExchange, "fanout", "", R"({"eventData":null})");
    publish(urlsmith::mq::kUsageExchange, "fanout", "", "");
    ASSERT_TRUE(waitSettled(base + 3));
    bool found = true;
    redis->get("PAAS:URLSMITH:STREAM_UUID:gone_0_v", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(urlsmith::mq::Stats().usageRequeued, 0u);

    // An unbind notice cuts every channel of the device.
    base = settled();
    publish(urlsmith::mq::kBindExchange, "topic", urlsmith::mq::kUnbindKey,
            R"({"msgId":"m1","tenantId":"t","deviceSn":"devB","channelCount":2,"ts":1})");
    ASSERT_TRUE(waitSettled(base + 1));
    ASSERT_TRUE(peers->waitCount(4));
    ASSERT_TRUE(urlsmith::service::WaitBackgroundIdle());
    std::multiset<std::string> got;
    for (const auto &g : peers->take()) got.insert(g.path + " " + g.body["channels"][0]["channel_id"].dump());
    EXPECT_EQ(got, (std::multiset<std::string>{kUnitdesk + " 0", kVodserve + " 0", kUnitdesk + " 1", kVodserve + " 1"}));

    // The broker goes away and comes back: the receivers consume again.
    ASSERT_EQ(mq->stop_app(), 0);
    ASSERT_EQ(mq->start_app(), 0);
    base = settled();
    publish(urlsmith::mq::kBindExchange, "topic", urlsmith::mq::kUnbindKey, R"({"deviceSn":"devC","channelCount":1})");
    ASSERT_TRUE(waitSettled(base + 1));
    ASSERT_TRUE(peers->waitCount(2));
}

}  // namespace
