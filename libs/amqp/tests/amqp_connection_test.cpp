// The shared AMQP connection against a real RabbitMQ node: dialling and its
// failures in words, publisher confirms (a returned message included), a
// channel and a connection the broker closes, and the texts of RPC replies.
#include <gtest/gtest.h>

#include <amqp.h>

#include <string>

#include "amqp/connection.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/test_env.h"

using qorv::amqp::BytesOf;
using qorv::amqp::CloseReason;
using qorv::amqp::Connection;
using qorv::amqp::Endpoint;
using qorv::amqp::Limits;
using qorv::amqp::ReplyText;

namespace {

class AmqpConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        mq = new qorv::test::RabbitMqServer;
        ASSERT_EQ(mq->start(), 0);
    }
    static void TearDownTestSuite() { delete mq; }

    static Endpoint broker()
    {
        Endpoint e;
        e.host = mq->host();
        e.port = mq->port();
        e.user = mq->user();
        e.password = mq->password();
        return e;
    }
    static bool ok(amqp_connection_state_t c) { return amqp_get_rpc_reply(c).reply_type == AMQP_RESPONSE_NORMAL; }
    // Channel `ch` in confirm mode; the publish of `body` as a mandatory
    // message; the confirm's outcome.
    static Connection::Confirm publish(Connection &c, amqp_channel_t ch, uint64_t tag, const std::string &exchange,
                                       const std::string &key, CloseReason *why = nullptr)
    {
        int rc = amqp_basic_publish(c.State(), ch, BytesOf(exchange), BytesOf(key), 1, 0, nullptr, BytesOf("{}"));
        EXPECT_EQ(rc, AMQP_STATUS_OK);
        for (int slice = 0; slice < 30; ++slice) {
            Connection::Confirm r = c.WaitConfirm(ch, tag, timeval{1, 0}, why, nullptr);
            if (r != Connection::Confirm::kPending) return r;
        }
        return Connection::Confirm::kPending;
    }

    static qorv::test::RabbitMqServer *mq;
};

qorv::test::RabbitMqServer *AmqpConnectionTest::mq;

TEST_F(AmqpConnectionTest, ConfirmsRoutedAndReturnedMessages)
{
    Connection c;
    ASSERT_EQ(c.Open(broker(), Limits{}), Connection::Stage::kConnected) << c.Why();
    EXPECT_TRUE(c.Usable());
    amqp_channel_open(c.State(), 1);
    ASSERT_TRUE(ok(c.State()));
    amqp_confirm_select(c.State(), 1);
    ASSERT_TRUE(ok(c.State()));
    amqp_exchange_declare(c.State(), 1, BytesOf("core.exchange"), BytesOf("topic"), 0, 1, 0, 0, amqp_empty_table);
    ASSERT_TRUE(ok(c.State()));
    amqp_queue_declare(c.State(), 1, BytesOf("core-q"), 0, 0, 0, 1, amqp_empty_table);
    ASSERT_TRUE(ok(c.State()));
    amqp_queue_bind(c.State(), 1, BytesOf("core-q"), BytesOf("core.exchange"), BytesOf("routed"), amqp_empty_table);
    ASSERT_TRUE(ok(c.State()));

    EXPECT_EQ(publish(c, 1, 1, "core.exchange", "routed"), Connection::Confirm::kAck);
    // No queue under this key: the broker returns the message, then confirms it.
    EXPECT_EQ(publish(c, 1, 2, "core.exchange", "nowhere"), Connection::Confirm::kAck);
    EXPECT_EQ(publish(c, 1, 3, "core.exchange", "routed"), Connection::Confirm::kAck);

    // Idle: nothing to read.
    EXPECT_EQ(c.Pump(timeval{0, 1000}, nullptr, nullptr), Connection::Idle::kQuiet);
    EXPECT_EQ(c.CloseHandshake(2000).reply_type, AMQP_RESPONSE_NORMAL);
    EXPECT_EQ(c.Release(), 0);
    EXPECT_EQ(c.State(), nullptr);
}

TEST_F(AmqpConnectionTest, FailuresToConnectSayWhy)
{
    const int closed = qorv::test::free_tcp_port();
    struct Case {
        const char *name;
        Endpoint endpoint;
        Connection::Stage stage;
        std::string why;  // the start of Why()
    };
    Endpoint refused = broker();
    refused.port = closed;
    Endpoint badPassword = broker();
    badPassword.password = "not-" + badPassword.password;
    Endpoint badVhost = broker();
    badVhost.vhost = "no-such-vhost";
    const Case cases[] = {
        {"refused", refused, Connection::Stage::kOpenFailed, "dial tcp " + refused.host + ":" + std::to_string(closed) + ": "},
        {"password", badPassword, Connection::Stage::kLoginFailed, ""},
        {"vhost", badVhost, Connection::Stage::kLoginFailed, ""},
    };
    for (const Case &k : cases) {
        Connection c;
        EXPECT_EQ(c.Open(k.endpoint, Limits{}), k.stage) << k.name << ": " << c.Why();
        EXPECT_FALSE(c.Why().empty()) << k.name;
        EXPECT_EQ(c.Why().rfind(k.why, 0), 0u) << k.name << ": " << c.Why();
        EXPECT_EQ(c.Why().find(k.endpoint.password), std::string::npos) << k.name;
        c.Release();
        EXPECT_FALSE(c.Usable()) << k.name;
    }
}

TEST_F(AmqpConnectionTest, AChannelTheBrokerClosesIsReportedAndCanBeAnswered)
{
    Connection c;
    ASSERT_EQ(c.Open(broker(), Limits{}), Connection::Stage::kConnected) << c.Why();
    amqp_channel_open(c.State(), 1);
    ASSERT_TRUE(ok(c.State()));
    amqp_confirm_select(c.State(), 1);
    ASSERT_TRUE(ok(c.State()));
    CloseReason why;
    EXPECT_EQ(publish(c, 1, 1, "core.missing.exchange", "x", &why), Connection::Confirm::kChannelClosed);
    EXPECT_EQ(why.code, 404);
    EXPECT_NE(why.text.find("NOT_FOUND"), std::string::npos) << why.text;
    // Answered, the channel number can be opened again on the same connection.
    c.AnswerChannelClose(1);
    EXPECT_TRUE(c.Usable());
    amqp_channel_open(c.State(), 1);
    EXPECT_TRUE(ok(c.State())) << ReplyText(amqp_get_rpc_reply(c.State()));
}

TEST_F(AmqpConnectionTest, AConnectionTheBrokerClosesIsAnsweredAndNoLongerUsable)
{
    Connection c;
    ASSERT_EQ(c.Open(broker(), Limits{}), Connection::Stage::kConnected) << c.Why();
    ASSERT_EQ(mq->ctl("close_all_connections 'core test'"), 0);
    Connection::Idle r = Connection::Idle::kQuiet;
    for (int slice = 0; slice < 30 && r == Connection::Idle::kQuiet; ++slice)
        r = c.Pump(timeval{1, 0}, nullptr, nullptr);
    EXPECT_EQ(r, Connection::Idle::kConnectionClosed);
    EXPECT_TRUE(c.ClosedByBroker());
    EXPECT_FALSE(c.Usable());
    // No handshake on a closed connection.
    EXPECT_EQ(c.CloseHandshake().reply_type, AMQP_RESPONSE_NORMAL);
}

TEST(AmqpReplyText, EachKindOfReply)
{
    char text[] = "NOT_FOUND - no exchange 'x'";
    amqp_channel_close_t channelClose{};
    channelClose.reply_code = 404;
    channelClose.reply_text = amqp_bytes_t{sizeof(text) - 1, text};
    amqp_connection_close_t connectionClose{};
    connectionClose.reply_code = 320;
    connectionClose.reply_text = amqp_bytes_t{sizeof(text) - 1, text};

    auto reply = [](amqp_response_type_enum type, int libraryError, amqp_method_number_t id, void *decoded) {
        amqp_rpc_reply_t r{};
        r.reply_type = type;
        r.library_error = libraryError;
        r.reply.id = id;
        r.reply.decoded = decoded;
        return r;
    };
    struct Case {
        amqp_rpc_reply_t reply;
        std::string text;
    };
    const Case cases[] = {
        {reply(AMQP_RESPONSE_NORMAL, 0, 0, nullptr), ""},
        {reply(AMQP_RESPONSE_NONE, 0, 0, nullptr), "missing RPC reply"},
        {reply(AMQP_RESPONSE_LIBRARY_EXCEPTION, AMQP_STATUS_TIMEOUT, 0, nullptr), amqp_error_string2(AMQP_STATUS_TIMEOUT)},
        {reply(AMQP_RESPONSE_SERVER_EXCEPTION, 0, AMQP_CHANNEL_CLOSE_METHOD, &channelClose),
         "Exception (404) Reason: \"NOT_FOUND - no exchange 'x'\""},
        {reply(AMQP_RESPONSE_SERVER_EXCEPTION, 0, AMQP_CONNECTION_CLOSE_METHOD, &connectionClose),
         "Exception (320) Reason: \"NOT_FOUND - no exchange 'x'\""},
        {reply(AMQP_RESPONSE_SERVER_EXCEPTION, 0, AMQP_BASIC_ACK_METHOD, nullptr), "unexpected server method 0x003C0050"},
    };
    for (const Case &k : cases) EXPECT_EQ(ReplyText(k.reply), k.text);
}

}  // namespace
