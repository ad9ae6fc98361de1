// The disconnect route's orders on a real RabbitMQ broker: the
// "vod_disconnect" envelope on "paas.vodserve.exchange", and the refusal
// while no broker is connected.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "api/http_server.h"
#include "config/config.h"
#include "mq/vod_disconnect.h"
#include "service/api/api.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/rabbitmq_server.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kInterface = "disconnect-interface-key";

// Signs a fresh token valid for 60 s on each call, so no test depends on an earlier token's age.
// With no HTTP answer the result is a null json, whose "code" equals no number, so the caller's
// comparison fails too.
json post(int port, const json &body)
{
    std::string t;
    EXPECT_TRUE(svc::utils::JwtCreateToken(kInterface, {{"qorvExp", svc::utils::FormatRFC3339Local(time(nullptr) + 60)}}, t).ok());
    httplib::Client c("127.0.0.1", port);
    auto r = c.Post("/v1/paas/vodserve/disconnect", {{"Authorization", "Bearer " + t}}, body.dump(), "application/json");
    EXPECT_TRUE(r);
    return r ? json::parse(r->body, nullptr, false) : json();
}

TEST(vodserve_api_disconnect, OrdersReachTheBroker)
{
    vodserve::config::GetConfig().JWTKeyInterface.SetAll(kInterface, kInterface, kInterface);
    svc::api::HTTPServer server;
    vodserve::api::RegisterRoutes(server);
    ASSERT_TRUE(server.Start("127.0.0.1", 0).ok());
    // The publisher is set before the sender is started, so the first order below passes the route
    // and is refused for want of a broker, not for want of a publisher.
    vodserve::api::SetDisconnectPublisher(vodserve::mq::SendVodDiscnnect);
    const json order = {{"channels", {{{"device_id", "d1"}, {"channel_id", 3}, {"user_id", "u1"}},
                                      {{"device_id", "d2"}, {"channel_id", 0}, {"user_id", ""}}}}};
    EXPECT_EQ(post(server.Port(), order)["code"], 1006) << "no broker yet: the order is not taken";

    qorv::test::RabbitMqServer broker;
    ASSERT_EQ(broker.start(), 0);
    qorv::test::AmqpTestClient client;
    ASSERT_TRUE(client.open(broker));
    ASSERT_TRUE(client.exchange(vodserve::mq::kExchange, "topic"));
    // The queue is bound before the sender starts, because a topic exchange drops a message that
    // no bound queue matches.
    ASSERT_TRUE(client.queue("t.vod_disconnect", vodserve::mq::kExchange, vodserve::mq::kRoutingKey));
    ASSERT_TRUE(vodserve::mq::StartVodDisconnectSender(broker.amqp_uri()).ok());

    const time_t before = time(nullptr);
    // The whole answer is compared, so "data" must be present as an empty object.
    EXPECT_EQ(post(server.Port(), order), json({{"code", 1000}, {"msg", "success"}, {"data", json::object()}}));
    auto got = client.get("t.vod_disconnect", 20s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->routing_key, "vod_disconnect");
    EXPECT_EQ(got->exchange, "paas.vodserve.exchange");
    json env = json::parse(got->body, nullptr, false);
    EXPECT_EQ(env["message_type"], "vod_disconnect");
    EXPECT_EQ(env["message_source"], "vodserve");
    // The id is nanoseconds of Unix time: 1700000000500000000 / 1000000000 gives 1700000000. One
    // second of slack is allowed below the time read before the order.
    EXPECT_GE(env["message_id"].get<int64_t>() / 1000000000, before - 1);
    svc::utils::TimePoint pushed;
    EXPECT_TRUE(svc::utils::ParseRFC3339(env["push_time"].get<std::string>(), pushed));
    // Channel numbers leave as strings, 3 as "3". The 0 and the empty user_id must survive as "0"
    // and "", not be dropped as unset.
    EXPECT_EQ(env["data"], json::parse(R"({"channels":[{"device_id":"d1","channel_id":"3","user_id":"u1"},)"
                                       R"({"device_id":"d2","channel_id":"0","user_id":""}]})"));
    vodserve::mq::StopVodDisconnectSender();
    server.Stop();
}

}  // namespace
