// The device-status publisher against a real RabbitMQ node: the envelope
// and routing key, order across a broker outage, and the bounded queue.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <regex>
#include <string>

#include "service/device_status_publisher.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/socket_wait.h"
#include "thirdmiddleware/JsonUtils.h"

using namespace extgate;
using Brakmont::ThirdMiddleware::readerStringToJson;
using qorv::test::AmqpTestClient;
using qorv::test::RabbitMqServer;
using qorv::test::wait_for;

namespace {

class ExtgateStatusMq : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("TZ", "Asia/Shanghai", 1);
        tzset();
        mq = new RabbitMqServer;
        ASSERT_EQ(mq->start(), 0);
    }
    static void TearDownTestSuite() { delete mq; }

    // A reader with a fresh queue bound to the exchange under `key`.
    static bool bind(AmqpTestClient &r, const std::string &queue, const std::string &key)
    {
        return r.open(*mq) && r.exchange(kDeviceStatusExchange, "topic") &&
               r.queue(queue, kDeviceStatusExchange, key);
    }
    static void init(MQClient &c) { c.init(mq->host(), mq->port(), mq->user(), mq->password()); }
    static Json::Value body(int n)
    {
        Json::Value b(Json::objectValue);
        b["method"] = "login";
        b["n"] = n;
        return b;
    }

    static RabbitMqServer *mq;
};

RabbitMqServer *ExtgateStatusMq::mq;

TEST_F(ExtgateStatusMq, EnvelopeAndRoutingKey)
{
    AmqpTestClient r;
    ASSERT_TRUE(bind(r, "env_q", "device.status.login"));
    MQClient c(kDeviceStatusExchange, "topic");
    init(c);
    ASSERT_EQ(c.start(), 0);
    const time_t before = time(nullptr);
    ASSERT_EQ(c.sendMessage("device.status.login", body(1)), 0);
    auto got = r.get("env_q", std::chrono::seconds(10));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->routing_key, "device.status.login");
    EXPECT_EQ(got->exchange, kDeviceStatusExchange);
    Json::Value env = readerStringToJson(got->body);
    ASSERT_TRUE(env.isObject()) << got->body;
    EXPECT_EQ(env["message_type"].asString(), "device.status.login");
    EXPECT_EQ(env["message_source"].asString(), "extgate");
    EXPECT_EQ(env["data"]["method"].asString(), "login");
    EXPECT_EQ(env["data"]["n"].asInt(), 1);
    long long id = env["message_id"].asInt64();
    EXPECT_GE(id / 1000000, before);
    EXPECT_LE(id / 1000000, time(nullptr));
    // Local time with the zone's real offset (the tests run in Shanghai).
    EXPECT_TRUE(std::regex_match(env["push_time"].asString(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00)")))
        << env["push_time"].asString();
    // Compact text, members in name order.
    EXPECT_EQ(got->body.find(' '), std::string::npos);
    EXPECT_LT(got->body.find("\"data\""), got->body.find("\"message_id\""));
}

// Messages queued while the broker is away are published in the order
// queued once it is back (the reader's durable queue outlives the outage).
TEST_F(ExtgateStatusMq, OrderKeptAcrossABrokerOutage)
{
    {
        AmqpTestClient r;
        ASSERT_TRUE(bind(r, "order_q", "device.status.logout"));
    }
    MQClient c(kDeviceStatusExchange, "topic");
    init(c);
    c.setReconnectPause(100);
    ASSERT_EQ(c.start(), 0);
    ASSERT_EQ(mq->stop_app(), 0);
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(c.sendMessage("device.status.logout", body(i)), 0);
    ASSERT_EQ(mq->start_app(), 0);
    ASSERT_TRUE(wait_for([&] { return c.published() == 3; }, 30000)) << "queued " << c.queued();
    AmqpTestClient r;
    ASSERT_TRUE(r.open(*mq));
    for (int expect = 1; expect <= 3; ++expect) {
        auto got = r.get("order_q", std::chrono::seconds(10));
        ASSERT_TRUE(got) << "message " << expect;
        EXPECT_EQ(readerStringToJson(got->body)["data"]["n"].asInt(), expect);
    }
    EXPECT_EQ(c.dropped(), 0u);
}

// Before: the queue grew without limit while no broker took it (also after
// a failed start).  Now it keeps the newest messages up to its bound.
TEST_F(ExtgateStatusMq, FullQueueDropsTheOldest)
{
    MQClient c(kDeviceStatusExchange, "topic", 3);
    init(c);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(c.sendMessage("device.status.channel_state_notice", body(i)), 0);
    EXPECT_EQ(c.queued(), 3u);
    EXPECT_EQ(c.dropped(), 2u);

    AmqpTestClient r;
    ASSERT_TRUE(bind(r, "bound_q", "device.status.channel_state_notice"));
    ASSERT_EQ(c.start(), 0);
    for (int expect = 3; expect <= 5; ++expect) {
        auto got = r.get("bound_q", std::chrono::seconds(10));
        ASSERT_TRUE(got) << "message " << expect;
        EXPECT_EQ(readerStringToJson(got->body)["data"]["n"].asInt(), expect);
    }
}

TEST_F(ExtgateStatusMq, FailedStartStillQueues)
{
    MQClient c(kDeviceStatusExchange, "topic");
    c.init("127.0.0.1", qorv::test::free_tcp_port(), "nobody", "wrong");
    EXPECT_EQ(c.start(), 1);
    EXPECT_EQ(c.sendMessage("device.status.login", body(1)), 0);
    EXPECT_EQ(c.queued(), 1u);
}

}  // namespace

namespace {

// A thousand devices logging in at once: every notice arrives, in order.
// (The time it took is printed for the notes; it is not judged here.)
TEST_F(ExtgateStatusMq, ThousandNoticesAtOnceArriveInOrder)
{
    AmqpTestClient r;
    ASSERT_TRUE(bind(r, "burst_q", "device.status.login"));
    MQClient c(kDeviceStatusExchange, "topic");
    init(c);
    ASSERT_EQ(c.start(), 0);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(c.sendMessage("device.status.login", body(i)), 0);
    ASSERT_TRUE(wait_for([&] { return c.published() == 1000; }, 120000)) << c.published();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    printf("1000 notices published in %lld ms\n", (long long)ms.count());
    for (int i = 0; i < 1000; ++i) {
        auto got = r.get("burst_q", std::chrono::seconds(10));
        ASSERT_TRUE(got) << "message " << i;
        ASSERT_EQ(readerStringToJson(got->body)["data"]["n"].asInt(), i);
    }
}

}  // namespace
