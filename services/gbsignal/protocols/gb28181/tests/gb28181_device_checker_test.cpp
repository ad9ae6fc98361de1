// The Redis device checker against a real Redis: which device hashes are
// stale (the 300 s edge, other protocols, offline, never refreshed), the
// logout notice on a real RabbitMQ, the offline mark, and the lock held by
// one instance only, taken over when its holder stops.
#include <gtest/gtest.h>

#include "device_checker.h"
#include "gbsignal/config/config.h"
#include "gbsignal/service/framework/client/fleetreg_client.h"
#include "gbsignal/service/framework/client/mq_sender.h"
#include "gbsignal/service/framework/client/redis_client.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace client = gbsignal::client;
using svc::database::RedisPool;
using svc::database::RedisPoolOptions;

qorv::test::RabbitMqServer *g_mq;
qorv::test::RedisServer *g_redis;
const int64_t kNow = 1800000000;

class CheckerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("TZ", "Asia/Shanghai", 1);
        tzset();
        g_mq = new qorv::test::RabbitMqServer();
        ASSERT_EQ(g_mq->start(), 0);
        g_redis = new qorv::test::RedisServer("redis-pass-" + qorv::test::random_text(8));
        ASSERT_EQ(g_redis->start(), 0);
        auto &c = gbsignal::config::GetConfig();
        c.Reset();
        c.Mq.UserName = g_mq->user();
        c.Mq.Password = g_mq->password();
        c.Mq.Host = g_mq->host();
        c.Mq.Port = g_mq->port();
        c.RedisGBSIGNAL.Host = g_redis->host();
        c.RedisGBSIGNAL.Port = g_redis->port();
        c.RedisGBSIGNAL.Password = g_redis->password();
        ASSERT_TRUE(client::Start().ok());
    }
    static void TearDownTestSuite()
    {
        client::SetMqSender(nullptr);
        client::SetRedisClient(nullptr);
        delete g_redis;
        delete g_mq;
    }
    static std::shared_ptr<RedisPool> pool()
    {
        RedisPoolOptions o;
        o.host = g_redis->host();
        o.port = g_redis->port();
        o.password = g_redis->password();
        return RedisPool::New(o);
    }
    static void put(const std::string &id, const std::string &proto, int64_t status, int64_t update)
    {
        auto c = pool()->Get();
        ASSERT_TRUE(c.Do({"HSET", "QORV:" + id, "device_status", std::to_string(status), "access_protocol", proto,
                          "update_time", std::to_string(update)})
                        .ok());
    }
    static gb28181::CheckerOptions fast()
    {
        gb28181::CheckerOptions o;
        o.now = [] { return kNow; };
        o.pause = 0ms;
        o.pass_period = 50ms;
        o.retry = 50ms;
        o.renew = 100ms;
        o.lock_seconds = 1;
        return o;
    }
};

TEST_F(CheckerTest, StaleDevicesAreLoggedOutAndMarkedOffline)
{
    qorv::test::AmqpTestClient amqp;
    ASSERT_TRUE(amqp.open(*g_mq));
    ASSERT_TRUE(amqp.exchange(client::kDeviceStatusExchange, "topic"));
    ASSERT_TRUE(amqp.queue("gb-logout", client::kDeviceStatusExchange, "device.status.logout"));
    put("A-stale-301", "T28181", 1, kNow - 301);
    put("B-fresh-300", "T28181", 1, kNow - 300);
    put("C-never", "T28181", 1, 0);
    put("D-offline", "T28181", 0, kNow - 1000);
    put("E-other", "Onvif", 1, kNow - 1000);
    gb28181::redisDeviceChecker checker(pool(), "10.0.0.1", fast());
    auto stale = checker.RunPass(1);
    ASSERT_EQ(stale, std::vector<std::string>{"A-stale-301"});
    auto got = amqp.get("gb-logout", 20000ms);
    ASSERT_TRUE(got.has_value());
    json p = json::parse(got->body)["data"]["param"];
    EXPECT_EQ(p["device_id"], "A-stale-301");
    EXPECT_EQ(p["device_name"], "A-stale-301");
    client::RedisDeviceInfo info;
    ASSERT_TRUE(client::GetRedisClient()->GetDeviceInfo("A-stale-301", info).ok());
    EXPECT_EQ(info.DeviceStatus, 0);
    ASSERT_TRUE(client::GetRedisClient()->GetDeviceInfo("B-fresh-300", info).ok());
    EXPECT_EQ(info.DeviceStatus, 1);
    // A second pass finds nothing more.
    EXPECT_TRUE(checker.RunPass(2).empty());
}

TEST_F(CheckerTest, OneHolderAtATimeAndTakeOver)
{
    {
        auto c = pool()->Get();
        ASSERT_TRUE(c.Do({"DEL", gb28181::kDeviceCheckerLock}).ok());
    }
    auto first = std::make_unique<gb28181::redisDeviceChecker>(pool(), "10.0.0.1", fast());
    gb28181::redisDeviceChecker second(pool(), "10.0.0.2", fast());
    first->Start();
    auto until = [](auto pred) {
        for (int i = 0; i < 400 && !pred(); ++i) std::this_thread::sleep_for(25ms);
        return pred();
    };
    ASSERT_TRUE(until([&] { return first->HoldsLock(); }));
    second.Start();
    // The holder keeps the key past its 1 s expiry by renewal.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(first->HoldsLock());
    EXPECT_FALSE(second.HoldsLock());
    first.reset();  // stops; the key lapses and the other takes it
    EXPECT_TRUE(until([&] { return second.HoldsLock(); }));
}

}  // namespace
