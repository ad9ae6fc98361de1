// Device-status notices on a real RabbitMQ.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fleetreg/core/status_publisher.h"
#include "mq/mq_sender.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/rabbitmq_server.h"

namespace {

using qorv::test::AmqpTestClient;
using qorv::test::RabbitMqServer;

// The user and password contain characters that have a meaning of their own in a URI (@, :, / and
// %). Parsing the result back must give the same text, or the broker would be sent other
// credentials or another host.
TEST(FleetregPublisher, BrokerURIEscapesCredentials)
{
    const std::string uri = fleetreg::mq::BrokerURI("us@r", "p:a/s%s@", "10.0.0.1", 5672);
    svc::mq::AmqpURI parsed;
    ASSERT_TRUE(svc::mq::ParseAmqpURI(uri, parsed).ok()) << uri;
    EXPECT_EQ(parsed.user, "us@r");
    EXPECT_EQ(parsed.password, "p:a/s%s@");
    EXPECT_EQ(parsed.host, "10.0.0.1");
    EXPECT_FALSE(parsed.tls);
    // The port decides the scheme: 5671 turns TLS on, while 5672 above leaves it off.
    ASSERT_TRUE(svc::mq::ParseAmqpURI(fleetreg::mq::BrokerURI("u", "p", "h", 5671), parsed).ok());
    EXPECT_TRUE(parsed.tls);
}

// The exchange and the bound queue must exist before anything is published, since an exchange
// drops messages that no queue is bound to receive.
TEST(FleetregPublisher, LogoutNoticesReachTheExchangeInOrder)
{
    RabbitMqServer mq;
    ASSERT_EQ(mq.start(), 0);
    AmqpTestClient client;
    ASSERT_TRUE(client.open(mq));
    ASSERT_TRUE(client.exchange(fleetreg::mq::kDeviceStatusExchange, "topic"));
    // In a topic binding # stands for zero or more words, so device.status.logout matches.
    ASSERT_TRUE(client.queue("logouts", fleetreg::mq::kDeviceStatusExchange, "device.status.#"));

    fleetreg::mq::DeviceStatusPublisher pub;
    ASSERT_TRUE(pub.Start(fleetreg::mq::BrokerURI(mq.user(), mq.password(), mq.host(), mq.port())).ok());
    ASSERT_TRUE(pub.SendLogout("dev-1", "cam <1> & co", "2024-05-31 10:00:00").ok());
    ASSERT_TRUE(pub.SendLogout("dev-2", "", "2024-05-31 10:00:01").ok());
    for (int i = 1; i <= 2; ++i) {
        auto got = client.get("logouts", std::chrono::seconds(20));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->routing_key, "device.status.logout");
        nlohmann::json j = nlohmann::json::parse(got->body);
        // A new publisher numbers its messages from 1, so the id equals the loop counter, and the
        // matching device id shows that order was kept.
        EXPECT_EQ(j["message_id"], i);
        EXPECT_EQ(j["message_type"], "device.status.logout");
        EXPECT_EQ(j["message_source"], "gbsignal");
        EXPECT_EQ(j["data"]["method"], "logout");
        EXPECT_EQ(j["data"]["param"]["device_id"], "dev-" + std::to_string(i));
        // The raw body is searched because parsing would turn an escaped character back into the
        // same text and hide the difference.
        if (i == 1) {  // not HTML-escaped
            EXPECT_NE(got->body.find("cam <1> & co"), std::string::npos);
        }
    }
    pub.Stop();
}

TEST(FleetregPublisher, UnreachableBrokerFailsTheStart)
{
    fleetreg::mq::DeviceStatusPublisher pub;
    // Nothing is expected to listen on port 1. The failure must come back from Start itself, not
    // only from a later send.
    svc::Error err = pub.Start(fleetreg::mq::BrokerURI("u", "p", "127.0.0.1", 1));
    ASSERT_TRUE(err.failed());
    // rfind with position 0 tests for a prefix, so the reason after the colon is free to vary.
    EXPECT_EQ(err.text().rfind("createMqWorker failed:", 0), 0u);
}

}  // namespace
