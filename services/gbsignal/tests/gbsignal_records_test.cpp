// Device-status notices read back from a real RabbitMQ and device, channel
// and gateway records read back from a real Redis, written through the
// notifier a protocol driver's devices embed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

#include "fake_driver.h"
#include "gbsignal/config/config.h"
#include "gateway/middleware.h"
#include "gbsignal/service/framework/client/fleetreg_client.h"
#include "gbsignal/service/framework/client/mq_sender.h"
#include "gbsignal/service/framework/client/redis_client.h"
#include "gbsignal/utils/utils.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/log_watch.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace client = gbsignal::client;
namespace cfgns = gbsignal::config;

// Both servers run once for the whole suite: SetUpTestSuite starts them, TearDownTestSuite deletes
// them, and the free function record() reaches Redis through its pointer as well.
qorv::test::RabbitMqServer *g_mq = nullptr;
qorv::test::RedisServer *g_redis = nullptr;

// Broker, Redis, configuration and clients are shared by all tests of the suite, and no test
// clears the stored records, so a new test needs device ids that no other test counts on; a record
// left by an earlier test could otherwise answer for it. The AMQP connection and the last message
// belong to the single test.
class RecordsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The zone must be in place before a time is formatted, since the tests expect "+08:00" at
        // the end of timestamps. tzset() makes the C library take up the changed TZ.
        setenv("TZ", "Asia/Shanghai", 1);
        tzset();
        g_mq = new qorv::test::RabbitMqServer();
        ASSERT_EQ(g_mq->start(), 0);
        g_redis = new qorv::test::RedisServer("redis-pass-" + qorv::test::random_text(8));
        ASSERT_EQ(g_redis->start(), 0);
        cfgns::ServiceConfig &c = cfgns::GetConfig();
        // GetConfig() hands out one shared object, so leftovers are cleared before the fields are
        // set. Host, port and password come from the running servers, which is why both are
        // started first.
        c.Reset();
        c.Mq.UserName = g_mq->user();
        c.Mq.Password = g_mq->password();
        c.Mq.Host = g_mq->host();
        c.Mq.Port = g_mq->port();
        c.RedisGBSIGNAL.Host = g_redis->host();
        c.RedisGBSIGNAL.Port = g_redis->port();
        c.RedisGBSIGNAL.Password = g_redis->password();
        // These values come back in the expected records: the LAN address as das_ip and
        // inner_online_ip, the WAN address as addr, 8060 as das_port and local_http_port, and the
        // interval of 30 as a key lifetime of 60 seconds.
        c.NetworkInfo.LanAddr = "10.1.2.3";
        c.NetworkInfo.WanAddr = "203.0.113.5";
        c.APIService.ListeningPort = 8060;
        c.GBSip.SipId = "34020000002000000001";
        c.GBSip.SipDomain = "3402000000";
        c.GBOptionParam.ReportPayloadInterval = 30;
        ASSERT_TRUE(client::Start().ok());
    }
    static void TearDownTestSuite()
    {
        // The clients go before the servers they talk to. A Redis client that is replaced once is
        // still kept for callers holding it and is ended by the next replacement, hence the second
        // null.
        client::SetMqSender(nullptr);
        client::SetMqSender(nullptr);
        client::SetRedisClient(nullptr);
        client::SetRedisClient(nullptr);
        delete g_redis;
        delete g_mq;
    }
    // The queue has to be bound before a test sends its first notice, because a topic exchange
    // drops by default what no binding matches. "device.status.#" takes in every routing key below
    // device.status, so one queue shows the notices in the order they were sent.
    void SetUp() override
    {
        ASSERT_TRUE(amqp.open(*g_mq));
        ASSERT_TRUE(amqp.exchange(client::kDeviceStatusExchange, "topic"));
        ASSERT_TRUE(amqp.queue("gb-status", client::kDeviceStatusExchange, "device.status.#"));
    }
    // Waits up to 20 seconds for one message, keeps it raw in `last` for checks on routing key and
    // body text, and returns the parsed body. On a timeout it records a failure and returns a null
    // value, leaving `last` as it was. EXPECT is used since ASSERT cannot leave a function that
    // returns a value.
    json next()
    {
        auto g = amqp.get("gb-status", 20000ms);
        EXPECT_TRUE(g.has_value());
        if (!g) return json();
        last = *g;
        return json::parse(g->body);
    }
    qorv::test::AmqpTestClient amqp;
    qorv::test::AmqpGot last;
};

TEST_F(RecordsTest, LoginNoticeCarriesTheDeviceAndItsChannels)
{
    gbtest::FakeDevice dev("34020000001320000001");
    // Quotes and a backslash must be escaped in JSON, while the angle brackets and the ampersand
    // need no escape; the raw body is searched for exactly that form below.
    dev.Info.DeviceName = "Gate <east> & \"west\"\\";
    dev.Info.DevType = "IPC";
    dev.Info.Firmware = "V5.5";
    dev.Info.DeviceIP = "192.168.1.64";
    dev.Info.DevicePort = 5060;
    // One below the highest id: the first login notice gets 1999999999 and the second wraps round
    // to 0.
    client::SetMessageCounterForTest(1999999998);
    dev.NotifyLogin(7, {{1, "Cam 1", 1, {"ptz"}}, {2, "Cam 2", 0, {}}});
    json j = next();
    EXPECT_EQ(last.routing_key, "device.status.login");
    EXPECT_EQ(last.exchange, "device.status.exchange");
    EXPECT_EQ(last.content_type, "application/json");
    // The envelope, keys in order; the name's "<", ">" and "&" stand as themselves.
    EXPECT_NE(last.body.find("\"Gate <east> & \\\"west\\\"\\\\\""), std::string::npos) << last.body;
    // rfind with position 0 tests for a prefix. The raw text is compared because nlohmann::json
    // sorts the keys of a parsed object, so the order sent could not be seen in `j`.
    EXPECT_EQ(last.body.rfind("{\"message_id\":1999999999,\"message_type\":\"device.status.login\","
                              "\"message_source\":\"gbsignal\",\"push_time\":\"", 0), 0u) << last.body;
    const std::string &push = j["push_time"];
    // 25 characters are 19 for date and time plus 6 for the offset, which therefore starts at
    // index 19.
    EXPECT_EQ(push.size(), 25u);
    EXPECT_EQ(push.substr(19), "+08:00");
    json p = j["data"]["param"];
    EXPECT_EQ(j["data"]["method"], "login");
    EXPECT_EQ(p["device_id"], "34020000001320000001");
    EXPECT_EQ(p["device_type"], "IPC");
    EXPECT_EQ(p["model"], "");
    EXPECT_EQ(p["stream_cnt"], 1);
    EXPECT_EQ(p["channel_cnt"], 2);
    EXPECT_EQ(p["port"], "5060");
    EXPECT_EQ(p["ability"], json({"ptz", "localstorage", "talk"}));
    EXPECT_EQ(p["protocol_version"], "v2.0.0");
    EXPECT_EQ(p["access_protocol"], "T28181");
    // A braced list of pairs that begin with a string becomes a JSON object, while {"ptz"} with
    // its single element becomes an array. The whole entry is compared, so an added or missing key
    // fails too.
    EXPECT_EQ(p["video_channel"][0], json({{"channel_id", 1}, {"channel_name", "Cam 1"}, {"channel_state", 1}, {"channel_ability", {"ptz"}}}));

    // The counter wraps to 0; an empty channel list is null with a count of 0.
    dev.NotifyLogin(8, {});
    j = next();
    EXPECT_EQ(j["message_id"], 0);
    EXPECT_EQ(j["data"]["param"]["channel_cnt"], 0);
    EXPECT_TRUE(j["data"]["param"]["video_channel"].is_null());
    client::SetMessageCounterForTest(0);
}

TEST_F(RecordsTest, OtherNoticesAndEmptyListsThatPublishNothing)
{
    gbtest::FakeDevice dev("34020000001320000002");
    dev.Info.DeviceName = "Lobby";
    dev.NotifyChannelNameChanged(1, {});
    dev.NotifyChannelStatusChanged(1, {});
    dev.NotifyDeviceNameChanged(2);
    json j = next();  // the empty lists published nothing: the first is the name notice
    EXPECT_EQ(last.routing_key, "device.status.device_name_notice");
    // The entire "data" member is compared, so this notice may carry the id and the name and
    // nothing else.
    EXPECT_EQ(j["data"], json({{"method", "device_name_notice"}, {"param", {{"device_id", "34020000001320000002"}, {"device_name", "Lobby"}}}}));
    dev.NotifyChannelNameChanged(3, {{1, "Door"}});
    j = next();
    EXPECT_EQ(last.routing_key, "device.status.channel_name_notice");
    EXPECT_EQ(j["data"]["param"]["video_channel"], json::parse(R"([{"channel_id":1,"channel_name":"Door"}])"));
    // In these entries the number stands before the name, the other way round from the entries
    // given to NotifyLogin.
    dev.NotifyChannelStatusChanged(4, {{1, 2, "Door", {}}});
    j = next();
    EXPECT_EQ(last.routing_key, "device.status.channel_state_notice");
    EXPECT_EQ(j["data"]["param"]["device_name"], "Lobby");
    // This time has 19 characters and so no zone offset, whereas the time in the logout notice
    // below goes on with "+08:00" from index 19.
    EXPECT_EQ(j["data"]["param"]["time"].get<std::string>().size(), 19u);
    dev.NotifyLogout(5);
    j = next();
    EXPECT_EQ(last.routing_key, "device.status.logout");
    EXPECT_EQ(j["data"]["param"]["device_id"], "34020000001320000002");
    EXPECT_EQ(j["data"]["param"]["time"].get<std::string>().substr(19), "+08:00");
}

TEST_F(RecordsTest, ConfiguredStateNoticeGoesToItsOwnExchange)
{
    ASSERT_TRUE(amqp.exchange(client::kConfiguredStateExchange, "topic"));
    // The binding "#" accepts any routing key, so a wrong key shows up in the check below instead
    // of as a message that never arrives. next() is not used here because it reads the gb-status
    // queue.
    ASSERT_TRUE(amqp.queue("gb-configured", client::kConfiguredStateExchange, "#"));
    ASSERT_TRUE(client::GetMqSender()->SendConfiguredStateNotice(9, "34020000001320000003", {{1, 2}, {2, 0}}).ok());
    auto g = amqp.get("gb-configured", 20000ms);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->routing_key, "device.channel_configured_state_notice.channel_state_notice");
    json j = json::parse(g->body);
    EXPECT_EQ(j["message_type"], "device.channel_configured_state_notice.channel_state_notice");
    EXPECT_EQ(j["data"]["param"]["video_channel"], json::parse(R"([{"channel_id":1,"channel_state":2},{"channel_id":2,"channel_state":0}])"));
}

TEST_F(RecordsTest, WorkerUsesHashedChannelIdsAndTheGatewaysQueueRoom)
{
    // The id has 32 characters, and the exchange type goes into it: the same exchange name with
    // "topic" and with "fanout" must give two different ids.
    EXPECT_EQ(gb28181::gateway::ChannelID("device.status.exchange", "topic").size(), 32u);
    EXPECT_NE(gb28181::gateway::ChannelID("device.status.exchange", "topic"),
              gb28181::gateway::ChannelID("device.status.exchange", "fanout"));
    // A broker that cannot be reached: the worker is not made.
    std::unique_ptr<gb28181::gateway::MqWorker> w;
    // The port was just found free, so nothing is expected to listen there and the connection
    // attempt fails. The output pointer must then stay empty.
    int port = qorv::test::free_tcp_port();
    EXPECT_TRUE(gb28181::gateway::CreateMqWorker("amqp://u:p@127.0.0.1:" + std::to_string(port) + "/", w).failed());
    EXPECT_FALSE(w);
    // The queue holds 5000 messages while the task is not running.
    gb28181::gateway::MqWorker idle;
    // `idle` is never started, so nothing takes messages out and each accepted one fills a place
    // for good.
    gb28181::gateway::Message m{"device.status.exchange", "topic", "device.status.login", "{}", 1};
    for (size_t i = 0; i < gb28181::gateway::kMqQueueSize; ++i) ASSERT_TRUE(idle.Publish(m).ok()) << i;
    // One message more than the queue holds is refused at once with an error; Publish must not
    // block its caller until there is room.
    svc::Error err = idle.Publish(m);
    EXPECT_EQ(err.text(), "mq: message buffer queue is full");
}

TEST_F(RecordsTest, DeviceHashAtLoginAndOffline)
{
    gbtest::FakeDevice dev("34020000001320000010");
    dev.Info.DeviceIP = "192.168.1.70";
    // Taken before the write, so the stored update_time can be checked against it without knowing
    // the exact second.
    time_t before = time(nullptr);
    dev.WriteDeviceToRedis(3, {{1, 1}, {2, 0}});
    auto h = g_redis->command({"HGETALL", "QORV:34020000001320000010"});
    ASSERT_TRUE(h.ok);
    std::map<std::string, std::string> f;
    // HGETALL answers with a flat list of field, value, field, value; the loop steps by pairs, and
    // its bound keeps an empty reply from being read. Looking up a field that is not in the map
    // gives "".
    for (size_t i = 0; i + 1 < h.elements.size(); i += 2) f[h.elements[i]] = h.elements[i + 1];
    EXPECT_EQ(f["das_ip"], "10.1.2.3");
    EXPECT_EQ(f["das_port"], "8060");
    EXPECT_EQ(f["device_ip"], "192.168.1.70");
    EXPECT_EQ(f["device_status"], "1");
    EXPECT_EQ(f["login_time"].size(), 19u);
    EXPECT_EQ(f["logout_time"], "");
    EXPECT_GE(std::stoll(f["update_time"]), (long long)before);
    EXPECT_EQ(f["access_protocol"], "T28181");
    // The login stores the channel list as JSON text inside one hash field, together with the
    // device's id and status. GetChannelInfo below reads the channels out of this same form.
    json ci = json::parse(f["channels_info"]);
    EXPECT_EQ(ci["DeviceID"], "34020000001320000010");
    EXPECT_EQ(ci["DeviceStatus"], 1);

    client::redisClient &rc = *client::GetRedisClient();
    client::RedisChannelInfo channels;
    ASSERT_TRUE(rc.GetChannelInfo("34020000001320000010", channels).ok());
    ASSERT_EQ(channels.Channels.size(), 2u);
    EXPECT_EQ(channels.Channels[0].channel_id, 1);
    EXPECT_EQ(channels.Channels[0].channel_state, 1);

    client::RedisDeviceInfo info;
    ASSERT_TRUE(rc.GetDeviceInfo("34020000001320000010", info).ok());
    EXPECT_EQ(info.DeviceStatus, 1);
    EXPECT_EQ(info.AccessProtocol, "T28181");

    // SetChannelInfo replaces the whole channels_info text: channels 1 and 2 are gone afterwards,
    // and so are the DeviceID and DeviceStatus members that the login had put there.
    channels.Channels = {{3, 2}};
    ASSERT_TRUE(rc.SetChannelInfo("34020000001320000010", channels).ok());
    EXPECT_EQ(json::parse(g_redis->command({"HGET", "QORV:34020000001320000010", "channels_info"}).str),
              json::parse(R"({"channels":[{"channel_id":3,"channel_state":2}]})"));

    // Despite its name the call leaves the hash in place: it sets the status to 0 and fills in
    // logout_time, while device_ip keeps the address of the last login.
    dev.DeleteDeviceFromRedis(4, dev.Info);
    ASSERT_TRUE(rc.GetDeviceInfo("34020000001320000010", info).ok());
    EXPECT_EQ(info.DeviceStatus, 0);
    EXPECT_EQ(g_redis->command({"HGET", "QORV:34020000001320000010", "logout_time"}).str.size(), 19u);
    EXPECT_EQ(g_redis->command({"HGET", "QORV:34020000001320000010", "device_ip"}).str, "192.168.1.70");
}

TEST_F(RecordsTest, ConnectionsLentTogetherAreKeptForTheNextLogins)
{
    // A storm's set-ups write their logins at once (64 set-up workers, the
    // SIP workers' keepalive updates beside them): the connections they give
    // back must serve the next ones, not be closed and dialled again.
    svc::database::RedisPool &pool = client::GetRedisClient()->Pool();
    const size_t together = 64 + 32;
    // All connections are held in the vector at the same time, so a returned one cannot serve
    // twice within a lap, and they go back together when the vector is destroyed. The ASSERT
    // leaves the lambda only, not the test.
    auto lendAll = [&] {
        std::vector<svc::database::RedisConn> lent;
        for (size_t i = 0; i < together; ++i) {
            lent.push_back(pool.Get());
            ASSERT_TRUE(lent.back().Err().ok()) << lent.back().Err().c_str();
        }
    };
    lendAll();
    // Read after the first lap, which may have to dial to reach 96 open connections. The next two
    // laps borrow 192 more times and must not dial once.
    uint64_t dialled = pool.DialCount();
    lendAll();
    lendAll();
    EXPECT_EQ(pool.DialCount(), dialled);
    EXPECT_GE(pool.IdleCount(), together);
}

TEST_F(RecordsTest, ReadsOfMissingOrDamagedRecordsFail)
{
    client::redisClient &rc = *client::GetRedisClient();
    client::RedisDeviceInfo info;
    // The two reads report a missing record with slightly different texts, and both are pinned
    // here.
    EXPECT_EQ(rc.GetDeviceInfo("34020000001320000404", info).text(), "values[0] nil");
    client::RedisChannelInfo ch;
    EXPECT_EQ(rc.GetChannelInfo("34020000001320000404", ch).text(), "values[0]==nil");
    // The fields exist this time but cannot be read: "x1" is no number and "{not json" is no JSON.
    // Such a record must give an error, not default values.
    ASSERT_TRUE(g_redis->command({"HSET", "QORV:bad", "device_status", "x1", "access_protocol", "T28181", "update_time", "1",
                                  "channels_info", "{not json"}).ok);
    EXPECT_TRUE(rc.GetDeviceInfo("bad", info).failed());
    EXPECT_TRUE(rc.GetChannelInfo("bad", ch).failed());
    // Channel numbers another writer put there: whole numbers inside 64 bits
    // only (5.0 as ever), nothing cast past the range or truncated.
    struct Case {
        const char *channels;
        bool ok;
    } cases[] = {
        {R"({"channels":[{"channel_id":1e54,"channel_state":1}]})", false},
        {R"({"channels":[{"channel_id":1,"channel_state":-1e54}]})", false},
        {R"({"channels":[{"channel_id":18446744073709551615,"channel_state":1}]})", false},
        {R"({"channels":[{"channel_id":1.5,"channel_state":1}]})", false},
        {R"({"channels":[{"channel_id":true,"channel_state":1}]})", false},
        {R"({"channels":[{"channel_id":5.0,"channel_state":2}]})", true},
    };
    // 18446744073709551615 is 2^64-1, which fits an unsigned 64-bit number but lies above the
    // signed maximum of 9223372036854775807, so it is refused like 1e54. 5.0 is written as a
    // fraction but has a whole value, and is read as 5.
    for (const Case &c : cases) {
        ASSERT_TRUE(g_redis->command({"HSET", "QORV:numbers", "channels_info", c.channels}).ok);
        // A fresh object for each case, so entries from the case before cannot pass for a result.
        client::RedisChannelInfo got;
        EXPECT_EQ(rc.GetChannelInfo("numbers", got).ok(), c.ok) << c.channels;
        if (c.ok) {
            ASSERT_EQ(got.Channels.size(), 1u);
            EXPECT_EQ(got.Channels[0].channel_id, 5);
            EXPECT_EQ(got.Channels[0].channel_state, 2);
        }
    }
    // Marking an unknown device offline leaves a hash with only those fields.
    rc.DeleteDevice(5, {"34020000001320000405"});
    auto h = g_redis->command({"HKEYS", "QORV:34020000001320000405"});
    // Redis promises no order for the fields of a hash, so they are sorted before the comparison.
    std::sort(h.elements.begin(), h.elements.end());
    EXPECT_EQ(h.elements, std::vector<std::string>({"device_status", "logout_time"}));
}

TEST_F(RecordsTest, GatewayRecordLivesTwiceTheReportInterval)
{
    std::string key = client::GatewayRecordKey("gb-host.example", 5060);
    // The host is put in upper case within the key; the port is appended as given.
    EXPECT_EQ(key, "PAAS:GBSIGNAL:T28181:GB-HOST.EXAMPLE:5060");
    client::redisClient &rc = *client::GetRedisClient();
    ASSERT_TRUE(rc.ReportServerInfo(key, client::MakeServerInfo(5060, 3)).ok());
    // The fixture's interval of 30 seconds gives a lifetime of 60. The lower bound of 50 leaves
    // room for the time that passes between the write and this read.
    long long ttl = g_redis->ttl(key);
    EXPECT_GT(ttl, 50);
    EXPECT_LE(ttl, 60);
    json j = json::parse(g_redis->get(key));
    // update_time is copied from the record itself, so the comparison pins all other values and
    // the exact set of keys without depending on the clock. Numbers such as the port and the
    // payload are stored as strings.
    EXPECT_EQ(j, json({{"addr", "203.0.113.5"}, {"online_port", "5060"}, {"inner_online_ip", "10.1.2.3"},
                       {"local_http_ip", "10.1.2.3"}, {"local_http_port", "8060"},
                       {"sip_server_id", "34020000002000000001"}, {"sip_server_domain", "3402000000"},
                       {"payload_device", "3"}, {"update_time", j["update_time"]}}));
    EXPECT_EQ(j["update_time"].get<std::string>().size(), 19u);
}

}  // namespace

namespace {

TEST_F(RecordsTest, DeviceCheckerLockIsHeldByOneInstance)
{
    std::shared_ptr<svc::database::RedisPool> shared = gbsignal::client::GetRedisClient()->SharedPool();
    auto a = gbsignal::utils::NewDeviceCheckerLock(shared, "10.1.2.3");
    auto b = gbsignal::utils::NewDeviceCheckerLock(shared, "10.1.2.3");
    ASSERT_TRUE(a->GetLock(true).ok());
    EXPECT_TRUE(a->CheckLockSuccess().ok());
    EXPECT_TRUE(b->GetLock(true).failed());
    EXPECT_TRUE(b->CheckLockSuccess().failed());  // same address, another run: not its lock
    // The key must carry an expiry of at most 10 seconds, so a holder that dies without releasing
    // it does not block the others for good.
    long long ttl = g_redis->ttl(gbsignal::utils::kDeviceCheckerLockKey);
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 10);
    // The value starts with the address, but what follows the colon must differ between `a` and
    // `b`: both were made with the same address, and still `b` does not count as the holder.
    EXPECT_EQ(g_redis->get(gbsignal::utils::kDeviceCheckerLockKey).rfind("10.1.2.3:", 0), 0u);
    EXPECT_TRUE(a->ReleaseLock().ok());
    // The release frees the key at once; `b` does not have to wait for it to expire.
    EXPECT_TRUE(b->GetLock(false).ok());
    EXPECT_TRUE(b->ReleaseLock().ok());
}

TEST_F(RecordsTest, KeepaliveRefreshesUpdateTime)
{
    // An update_time of 5 lies far in the past, so only a real refresh can bring it near the
    // present. The 5 seconds of slack cover the delay up to the comparison.
    ASSERT_TRUE(g_redis->command({"HSET", "QORV:34020000001320000020", "update_time", "5", "device_status", "1"}).ok);
    ASSERT_TRUE(gbsignal::client::GetRedisClient()->UpdateDevice("34020000001320000020").ok());
    EXPECT_GE(std::stoll(g_redis->command({"HGET", "QORV:34020000001320000020", "update_time"}).str),
              (long long)time(nullptr) - 5);
}

}  // namespace

namespace {

// Login writes whose `then` ran, counted; tests wait for a count.
struct Landed {
    // Guards `n`, since the callbacks may run on another thread than the test.
    std::mutex mu;
    std::condition_variable cv;
    size_t n = 0;
    // The returned function keeps a pointer to this object, so the object must outlive every write
    // it was given to; the tests wait for all of their writes before it goes out of scope. It
    // counts writes that are finished, including failed ones, and so does not prove that a record
    // was stored.
    std::function<void()> one()
    {
        return [this] {
            std::lock_guard<std::mutex> g(mu);
            ++n;
            cv.notify_all();
        };
    }
    // Returns true as soon as at least `count` callbacks have run, also when they ran before the
    // call, and false after 60 seconds.
    bool wait(size_t count)
    {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(60), [&] { return n >= count; });
    }
};

// Reads past the client, straight from the test server, and so does not wait for writes still in
// the client's queue: callers make sure first that these have landed. An unknown id gives an empty
// map.
std::map<std::string, std::string> record(const std::string &id)
{
    auto h = g_redis->command({"HGETALL", std::string(client::kDeviceKeyPrefix) + id});
    std::map<std::string, std::string> f;
    for (size_t i = 0; i + 1 < h.elements.size(); i += 2) f[h.elements[i]] = h.elements[i + 1];
    return f;
}

TEST_F(RecordsTest, EachDevicesRecordEndsAsItsLastCommandSaid)
{
    // Hundreds of devices at once, each logging in (queued), out (waited
    // for) and in again in its own random order from its own thread: a
    // device's commands must land in the order it issued them.
    const int threads = 8, per_thread = 40, steps = 7;
    std::vector<std::thread> run;
    // Sized in advance and split by thread and device: each thread writes to its own slots, so no
    // lock is needed, and the main thread reads them after the joins.
    std::vector<std::vector<std::string>> last(threads, std::vector<std::string>(per_thread));  // ip or "out"
    std::vector<std::string> last_in(threads * per_thread);
    Landed landed;
    std::atomic<size_t> queued{0};
    for (int th = 0; th < threads; ++th)
        run.emplace_back([&, th] {
            // A fixed seed per thread repeats the same choice of commands in every run, though not
            // the way the threads interleave.
            std::mt19937 rnd(1234 + th);
            std::vector<std::unique_ptr<gbtest::FakeDevice>> devs;
            for (int k = 0; k < per_thread; ++k)
                devs.push_back(std::make_unique<gbtest::FakeDevice>("3402000000132" + std::to_string(1000000 + th * 1000 + k)));
            for (int step = 0; step < steps; ++step)
                for (int k = 0; k < per_thread; ++k) {
                    gbtest::FakeDevice &d = *devs[k];
                    if (rnd() % 3 == 0) {
                        d.DeleteDeviceFromRedis(step, d.Info);
                        last[th][k] = "out";
                    } else {
                        // Thread, device and step are all in the address, so a stale login can be
                        // told from the last one: thread 2, device 5, step 6 gives 10.2.5.6.
                        d.Info.DeviceIP = "10." + std::to_string(th) + "." + std::to_string(k) + "." + std::to_string(step);
                        d.QueueDeviceToRedis(step, {{1, step}}, landed.one());
                        queued++;
                        last[th][k] = d.Info.DeviceIP;
                        last_in[th * per_thread + k] = d.Info.DeviceIP;
                    }
                    // Keepalive updates are mixed in at random and must not change the status or
                    // address that the checks expect. They carry no callback and are left out of
                    // `queued`.
                    if (rnd() % 4 == 0) client::GetRedisClient()->QueueUpdateDevice(d.Info.DeviceID, nullptr);
                }
        });
    for (auto &t : run) t.join();
    // Read after the joins, so `queued` is final here.
    ASSERT_TRUE(landed.wait(queued.load()));
    for (int th = 0; th < threads; ++th)
        for (int k = 0; k < per_thread; ++k) {
            std::string id = "3402000000132" + std::to_string(1000000 + th * 1000 + k);
            auto f = record(id);
            if (last[th][k] == "out") {
                EXPECT_EQ(f["device_status"], "0") << id;
                EXPECT_EQ(f["logout_time"].size(), 19u) << id;
                EXPECT_EQ(f["device_ip"], last_in[th * per_thread + k]) << id;  // "" when it never logged in
            } else {
                EXPECT_EQ(f["device_status"], "1") << id;
                EXPECT_EQ(f["logout_time"], "") << id;
                EXPECT_EQ(f["device_ip"], last[th][k]) << id;
            }
        }
}

TEST_F(RecordsTest, AReadOfTheRecordSeesTheLoginQueuedBeforeIt)
{
    client::redisClient &rc = *client::GetRedisClient();
    for (int i = 0; i < 50; ++i) {
        gbtest::FakeDevice dev("34020000001320000" + std::to_string(500 + i));
        // No callback and no wait: the reads that follow must themselves come after the queued
        // login. Using `i` as a channel state ties the answer to this very login.
        dev.QueueDeviceToRedis(1, {{1, 1}, {2, i}}, nullptr);
        client::RedisChannelInfo ch;
        ASSERT_TRUE(rc.GetChannelInfo(dev.Info.DeviceID, ch).ok());
        ASSERT_EQ(ch.Channels.size(), 2u);
        EXPECT_EQ(ch.Channels[1].channel_state, i);
        client::RedisDeviceInfo info;
        ASSERT_TRUE(rc.GetDeviceInfo(dev.Info.DeviceID, info).ok());
        EXPECT_EQ(info.DeviceStatus, 1);
    }
}

TEST_F(RecordsTest, LoginWritesOfManyDevicesShareRounds)
{
    // Redis held still while a storm's logins are queued: they leave in a
    // few writes, not one round trip each.
    svc::database::RedisPipeline *pipe = client::GetRedisClient()->Pipeline();
    ASSERT_NE(pipe, nullptr);
    ASSERT_TRUE(client::GetRedisClient()->UpdateDevice("34020000001320000600").ok());  // connected
    // Both counters run on from earlier tests, so the differences are what counts.
    const uint64_t rounds = pipe->Rounds(), commands = pipe->Commands();
    Landed landed;
    const size_t n = 400;
    g_redis->suspend();
    for (size_t i = 0; i < n; ++i) {
        gbtest::FakeDevice dev("3402000000132" + std::to_string(2000000 + i));
        // The device object is gone long before Redis answers, so the queued write has to carry
        // everything it needs.
        dev.QueueDeviceToRedis(1, {{1, 1}}, landed.one());
    }
    g_redis->resume();
    ASSERT_TRUE(landed.wait(n));
    // One login is one command, so 400 logins must add exactly 400. They may take no more than 4
    // rounds between them.
    EXPECT_EQ(pipe->Commands() - commands, n);
    EXPECT_LE(pipe->Rounds() - rounds, 4u);
    EXPECT_EQ(record("34020000001322000399")["device_status"], "1");
}

TEST_F(RecordsTest, RedisRestartedMidStreamLogsTheLostWritesAndTheGatewayGoesOn)
{
    qorv::test::LogWatch log;
    Landed landed;
    std::atomic<bool> stop{false};
    std::atomic<size_t> queued{0};
    std::thread stream([&] {
        for (size_t i = 0; !stop; ++i) {
            // 100 ids are used over and over. The wait after each lap keeps no more than 100
            // writes outstanding, and it relies on the callback running for lost writes too.
            gbtest::FakeDevice dev("3402000000132" + std::to_string(3000000 + i % 100));
            dev.QueueDeviceToRedis(i, {{1, 1}}, landed.one());
            queued++;
            if (i % 100 == 99) landed.wait(queued.load());  // a lap at a time
        }
    });
    ASSERT_TRUE(landed.wait(300));
    // The function passed in runs while the server is down, and the restart goes on only after the
    // failure has been seen in the log or 60 seconds have passed.
    ASSERT_EQ(g_redis->restart([&] {
        // Logins go on being queued while Redis is away, each failure logged.
        EXPECT_TRUE(log.wait(",fail:redis conn nil", std::chrono::seconds(60)));
    }), 0);
    // Back: the next writes land in the new server.
    size_t at_restart;
    {
        std::lock_guard<std::mutex> g(landed.mu);
        at_restart = landed.n;
    }
    // Three more laps must finish, so the stream did not stall on the restart.
    ASSERT_TRUE(landed.wait(at_restart + 300));
    stop = true;
    stream.join();
    // The last callbacks still point at `landed`, so they have to run before the test returns.
    ASSERT_TRUE(landed.wait(queued.load()));
    EXPECT_FALSE(log.matching("[WriteDeviceToRedis] tag:").empty());
    EXPECT_EQ(record("34020000001323000099")["device_status"], "1");
}

TEST_F(RecordsTest, ReplacingTheClientSendsTheLoginsStillQueued)
{
    Landed landed;
    const size_t n = 200;
    for (size_t i = 0; i < n; ++i) {
        gbtest::FakeDevice dev("3402000000132" + std::to_string(4000000 + i));
        dev.QueueDeviceToRedis(1, {{1, 1}}, landed.one());
    }
    // The old client is kept once (a caller may still hold it) and ended by
    // the next replacement.
    client::SetRedisClient(nullptr);
    client::SetRedisClient(nullptr);
    {
        std::lock_guard<std::mutex> g(landed.mu);
        // Checked without waiting: the second replacement above must not return before all 200
        // writes have been answered.
        EXPECT_EQ(landed.n, n);
    }
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(record("3402000000132" + std::to_string(4000000 + i))["device_status"], "1") << i;
    // The suite's client is gone, so a new one is installed for the tests that follow.
    std::unique_ptr<client::redisClient> fresh;
    ASSERT_TRUE(client::NewRedisClient(fresh).ok());
    client::SetRedisClient(std::move(fresh));
}

TEST_F(RecordsTest, FinishingAtExitStoresTheLoginsStillQueued)
{
    // The exit's drain with Redis held still gives up once its bound has
    // passed; the logins already answered stay queued and are stored as soon
    // as Redis answers again, before the drain reports it is done; a write
    // asked for afterwards is refused.
    client::redisClient *redis = client::GetRedisClient();
    ASSERT_TRUE(redis->UpdateDevice("34020000001320000700").ok());  // connected
    Landed landed;
    const size_t n = 200;
    g_redis->suspend();
    for (size_t i = 0; i < n; ++i) {
        gbtest::FakeDevice dev("3402000000132" + std::to_string(5000000 + i));
        dev.QueueDeviceToRedis(1, {{1, 1}}, landed.one());
    }
    // Redis cannot answer while it is suspended, so the call must come back false after its 200 ms
    // and must not drop the queue.
    EXPECT_FALSE(redis->FinishQueuedWrites(200ms));
    g_redis->resume();
    EXPECT_TRUE(redis->FinishQueuedWrites(60000ms));
    {
        std::lock_guard<std::mutex> g(landed.mu);
        // No wait here either: a true result means that the callbacks have run as well.
        EXPECT_EQ(landed.n, n);
    }
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(record("3402000000132" + std::to_string(5000000 + i))["device_status"], "1") << i;
    svc::Error late;
    bool answered = false;
    // The callback writes to local variables by reference, which is possible because a stopped
    // pipeline calls it before QueueUpdateDevice returns.
    redis->QueueUpdateDevice("34020000001320000700", [&](const svc::Error &err) {
        late = err;
        answered = true;
    });
    EXPECT_TRUE(answered);  // at once, on this thread
    EXPECT_EQ(late.text(), "redis: pipeline stopped");
    std::unique_ptr<client::redisClient> fresh;
    ASSERT_TRUE(client::NewRedisClient(fresh).ok());
    client::SetRedisClient(std::move(fresh));
}

}  // namespace
