// The shared AMQP connection against a real RabbitMQ node: dialling and its
// failures in words, publisher confirms (a returned message included), a
// channel and a connection the broker closes, a window of confirms settled
// at once, and the texts of RPC replies.
#include <gtest/gtest.h>

#include <amqp.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "amqp/connection.h"
#include "amqp/publisher.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/test_env.h"

using qorv::amqp::BytesOf;
using qorv::amqp::CloseReason;
using qorv::amqp::Connection;
using qorv::amqp::Endpoint;
using qorv::amqp::Limits;
using qorv::amqp::Publisher;
using qorv::amqp::ReplyText;

namespace {

// One broker serves the whole suite, so queues, exchanges and node settings left by one test are
// visible to the next. The tests therefore use queue names of their own.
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
    // Reads the outcome of the latest RPC on the connection, so it belongs directly after the call
    // it checks.
    static bool ok(amqp_connection_state_t c) { return amqp_get_rpc_reply(c).reply_type == AMQP_RESPONSE_NORMAL; }
    // Channel `ch` in confirm mode; the publish of `body` as a mandatory
    // message; the confirm's outcome.
    static Connection::Confirm publish(Connection &c, amqp_channel_t ch, uint64_t tag, const std::string &exchange,
                                       const std::string &key, CloseReason *why = nullptr)
    {
        // Sends through the library directly, without Publisher's tag count. The caller passes the
        // tag the broker will assign: 1 for the first publish after confirms are selected, then 2,
        // and so on.
        int rc = amqp_basic_publish(c.State(), ch, BytesOf(exchange), BytesOf(key), 1, 0, nullptr, BytesOf("{}"));
        EXPECT_EQ(rc, AMQP_STATUS_OK);
        // Up to thirty waits of one second; any outcome other than kPending ends the loop early.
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
    // Durable topic exchange; the queue below is auto-deleted, and only the key "routed" is bound
    // to it.
    amqp_exchange_declare(c.State(), 1, BytesOf("core.exchange"), BytesOf("topic"), 0, 1, 0, 0, amqp_empty_table);
    ASSERT_TRUE(ok(c.State()));
    amqp_queue_declare(c.State(), 1, BytesOf("core-q"), 0, 0, 0, 1, amqp_empty_table);
    ASSERT_TRUE(ok(c.State()));
    amqp_queue_bind(c.State(), 1, BytesOf("core-q"), BytesOf("core.exchange"), BytesOf("routed"), amqp_empty_table);
    ASSERT_TRUE(ok(c.State()));

    EXPECT_EQ(publish(c, 1, 1, "core.exchange", "routed"), Connection::Confirm::kAck);
    // No queue under this key: the broker returns the message, then confirms it.
    EXPECT_EQ(publish(c, 1, 2, "core.exchange", "nowhere"), Connection::Confirm::kAck);
    // An acknowledgement here also shows that the content of the message returned before it did
    // not upset the reading of later frames.
    EXPECT_EQ(publish(c, 1, 3, "core.exchange", "routed"), Connection::Confirm::kAck);

    // Idle: nothing to read.
    EXPECT_EQ(c.Pump(timeval{0, 1000}, nullptr, nullptr), Connection::Idle::kQuiet);
    // The order matters: the handshake needs the live connection, and after Release there is no
    // state left to talk through.
    EXPECT_EQ(c.CloseHandshake(2000).reply_type, AMQP_RESPONSE_NORMAL);
    EXPECT_EQ(c.Release(), 0);
    EXPECT_EQ(c.State(), nullptr);
}

TEST_F(AmqpConnectionTest, FailuresToConnectSayWhy)
{
    // A port expected to have no listener, so that dialling fails before any login.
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
    // Prefixing the real password guarantees a different one, whatever the broker's is.
    badPassword.password = "not-" + badPassword.password;
    Endpoint badVhost = broker();
    badVhost.vhost = "no-such-vhost";
    const Case cases[] = {
        {"refused", refused, Connection::Stage::kOpenFailed, "dial tcp " + refused.host + ":" + std::to_string(closed) + ": "},
        {"password", badPassword, Connection::Stage::kLoginFailed, ""},
        {"vhost", badVhost, Connection::Stage::kLoginFailed, ""},
    };
    for (const Case &k : cases) {
        // A fresh connection per case, so no reason or state carries over from the one before.
        Connection c;
        EXPECT_EQ(c.Open(k.endpoint, Limits{}), k.stage) << k.name << ": " << c.Why();
        EXPECT_FALSE(c.Why().empty()) << k.name;
        // rfind from position 0 is a prefix test. The empty prefix of the two login cases matches
        // any text, so there only the stage and a non-empty reason are pinned.
        EXPECT_EQ(c.Why().rfind(k.why, 0), 0u) << k.name << ": " << c.Why();
        // The reason may end up in logs, so the password must not appear in it.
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
    // Publishing has no direct reply, so the send itself succeeds; the missing exchange shows up
    // afterwards as a channel close with code 404, in place of a confirm.
    EXPECT_EQ(publish(c, 1, 1, "core.missing.exchange", "x", &why), Connection::Confirm::kChannelClosed);
    EXPECT_EQ(why.code, 404);
    EXPECT_NE(why.text.find("NOT_FOUND"), std::string::npos) << why.text;
    // Answered, the channel number can be opened again on the same connection.
    c.AnswerChannelClose(1);
    EXPECT_TRUE(c.Usable());
    amqp_channel_open(c.State(), 1);
    // The reply can be fetched again for the message, as reading it does not consume it.
    EXPECT_TRUE(ok(c.State())) << ReplyText(amqp_get_rpc_reply(c.State()));
}

TEST_F(AmqpConnectionTest, AConnectionTheBrokerClosesIsAnsweredAndNoLongerUsable)
{
    Connection c;
    ASSERT_EQ(c.Open(broker(), Limits{}), Connection::Stage::kConnected) << c.Why();
    // This closes every connection on the node, not just this test's.
    ASSERT_EQ(mq->ctl("close_all_connections 'core test'"), 0);
    Connection::Idle r = Connection::Idle::kQuiet;
    // The close arrives some time after the command, so up to thirty one-second slices are
    // allowed; the first result other than kQuiet ends the loop.
    for (int slice = 0; slice < 30 && r == Connection::Idle::kQuiet; ++slice)
        r = c.Pump(timeval{1, 0}, nullptr, nullptr);
    EXPECT_EQ(r, Connection::Idle::kConnectionClosed);
    EXPECT_TRUE(c.ClosedByBroker());
    EXPECT_FALSE(c.Usable());
    // No handshake on a closed connection.
    EXPECT_EQ(c.CloseHandshake().reply_type, AMQP_RESPONSE_NORMAL);
}

TEST_F(AmqpConnectionTest, PublisherTagsPersistentMessagesAndEndsItsWaits)
{
    Publisher p;
    ASSERT_EQ(p.Open(broker(), Limits{}), Connection::Stage::kConnected) << p.Why();
    amqp_rpc_reply_t reply{};
    ASSERT_EQ(p.OpenConfirmChannel(1, &reply), Publisher::ChannelStep::kOpen);
    amqp_queue_declare(p.State(), 1, BytesOf("publisher-q"), 0, 0, 0, 1, amqp_empty_table);
    ASSERT_TRUE(ok(p.State()));

    Publisher::ConfirmWait wait;
    // Generous, because a persistent message may be confirmed only after it is stored. The limit
    // merely keeps a missing confirm from hanging the test.
    wait.limit = std::chrono::milliseconds(30000);
    amqp_basic_properties_t props{};
    // Only the content type is flagged here. Publish has to add the delivery mode flag beside it,
    // which is checked on the message read back below.
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.content_type = amqp_cstring_bytes("application/json");
    uint64_t tag = 0;
    // The empty name is the default exchange, which routes by queue name.
    ASSERT_EQ(p.Publish(1, "", "publisher-q", "{\"n\":1}", &props, true, &tag), AMQP_STATUS_OK);
    EXPECT_EQ(tag, 1u);
    EXPECT_EQ(p.AwaitConfirm(1, tag, wait, nullptr, nullptr), Connection::Confirm::kAck);
    // Unroutable under the mandatory flag: returned, then confirmed.
    ASSERT_EQ(p.Publish(1, "", "no-such-queue", "{}", nullptr, true, &tag), AMQP_STATUS_OK);
    EXPECT_EQ(tag, 2u);
    EXPECT_EQ(p.AwaitConfirm(1, tag, wait, nullptr, nullptr), Connection::Confirm::kAck);

    // The message went persistent, with the caller's other properties.
    amqp_basic_get(p.State(), 1, BytesOf("publisher-q"), 1);
    amqp_rpc_reply_t got = amqp_get_rpc_reply(p.State());
    ASSERT_EQ(got.reply_type, AMQP_RESPONSE_NORMAL);
    // An empty queue also gives a normal reply, but with another method id, so the id is checked
    // before any content is read.
    ASSERT_EQ(got.reply.id, AMQP_BASIC_GET_OK_METHOD);
    // The get reply only announces the message; its properties and body follow as separate frames.
    // amqp_read_message gathers them into a message the test must destroy.
    amqp_message_t m;
    ASSERT_EQ(amqp_read_message(p.State(), 1, &m, 0).reply_type, AMQP_RESPONSE_NORMAL);
    EXPECT_EQ(std::string(static_cast<char *>(m.body.bytes), m.body.len), "{\"n\":1}");
    EXPECT_TRUE(m.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG);
    EXPECT_EQ(m.properties.delivery_mode, AMQP_DELIVERY_PERSISTENT);
    EXPECT_EQ(std::string(static_cast<char *>(m.properties.content_type.bytes), m.properties.content_type.len),
              "application/json");
    amqp_destroy_message(&m);

    // A confirm that never comes ends at the limit, or when the owner stops.
    Publisher::ConfirmWait brief;
    brief.limit = std::chrono::milliseconds(200);
    brief.slice = std::chrono::milliseconds(50);
    // Tag 99 was never published, so no confirm can decide it. With 50 ms slices the 200 ms limit
    // runs out after about four quiet rounds.
    EXPECT_EQ(p.AwaitConfirm(1, 99, brief, nullptr, nullptr), Connection::Confirm::kTimedOut);
    Publisher::ConfirmWait stopped;
    // The stop test comes before the first read, so this returns at once, whatever the limit is.
    stopped.stopped = [] { return true; };
    EXPECT_EQ(p.AwaitConfirm(1, 99, stopped, nullptr, nullptr), Connection::Confirm::kStopped);

    // Another confirm-mode channel counts its own tags.
    ASSERT_EQ(p.OpenConfirmChannel(2, &reply), Publisher::ChannelStep::kOpen);
    ASSERT_EQ(p.Publish(2, "", "publisher-q", "{}", nullptr, false, &tag), AMQP_STATUS_OK);
    EXPECT_EQ(tag, 1u);
    EXPECT_EQ(p.AwaitConfirm(2, tag, wait, nullptr, nullptr), Connection::Confirm::kAck);

    // All confirms have been consumed by now, so the first Pump already finds nothing and its
    // result is passed on.
    EXPECT_EQ(p.KeepAlive(timeval{0, 1000}, nullptr, nullptr), Connection::Idle::kQuiet);
    // A channel the broker refuses to open (it is open already: the broker
    // closes the connection) says which step failed, and why.
    ASSERT_EQ(p.OpenConfirmChannel(2, &reply), Publisher::ChannelStep::kOpenFailed);
    // The text comes from the reply that OpenConfirmChannel copied out for the failed step.
    EXPECT_NE(ReplyText(reply).find("Exception (504)"), std::string::npos) << ReplyText(reply);
}

// A window of publishes, none waited for alone: every delivery is settled
// exactly once (the acknowledgements of one queue in tag order),
// acknowledged or (by a queue refusing publishes while full) refused; a connection lost under a window settles
// none of it and forgets it.
TEST_F(AmqpConnectionTest, AWindowOfPublishesIsSettledOnceEach)
{
    Publisher p;
    ASSERT_EQ(p.Open(broker(), Limits{}), Connection::Stage::kConnected) << p.Why();
    amqp_rpc_reply_t reply{};
    ASSERT_EQ(p.OpenConfirmChannel(1, &reply), Publisher::ChannelStep::kOpen);
    amqp_queue_declare(p.State(), 1, BytesOf("window-q"), 0, 1, 0, 0, amqp_empty_table);
    ASSERT_TRUE(ok(p.State()));
    // The table only points at these entries and at the key strings, so they must live until the
    // declare call has sent them.
    amqp_table_entry_t limit[2];
    limit[0].key = amqp_cstring_bytes("x-max-length");
    limit[0].value.kind = AMQP_FIELD_KIND_I32;
    // Room for ten messages. Under "reject-publish" the broker answers a publish beyond that with
    // a negative confirm instead of dropping the oldest message.
    limit[0].value.value.i32 = 10;
    limit[1].key = amqp_cstring_bytes("x-overflow");
    limit[1].value.kind = AMQP_FIELD_KIND_UTF8;
    limit[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
    amqp_table_t args{2, limit};
    amqp_queue_declare(p.State(), 1, BytesOf("window-full"), 0, 1, 0, 0, args);
    ASSERT_TRUE(ok(p.State()));

    std::vector<Publisher::Settled> settled;
    const Publisher::SettleFn keep = [&](const Publisher::Settled &s) { settled.push_back(s); };
    // Runs Settle in 100 ms slices until nothing is outstanding. It gives up after 60 seconds, or
    // at once when Settle reports a closed or lost connection.
    auto settleAll = [&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (p.Unconfirmed() > 0 && std::chrono::steady_clock::now() < end)
            if (p.Settle(timeval{0, 100000}, keep, nullptr, nullptr, nullptr) != Connection::Confirm::kPending)
                return false;
        return p.Unconfirmed() == 0;
    };

    const uint64_t n = 3000;
    uint64_t tag = 0;
    for (uint64_t i = 1; i <= n; ++i) {
        ASSERT_EQ(p.Publish(1, "", "window-q", "{\"n\":" + std::to_string(i) + "}", nullptr, true, &tag), AMQP_STATUS_OK);
        ASSERT_EQ(tag, i);
    }
    // Publish reads no confirms, so all 3000 tags are still outstanding however quickly the broker
    // answered.
    EXPECT_EQ(p.Unconfirmed(1), n);
    ASSERT_TRUE(settleAll());
    ASSERT_EQ(settled.size(), n);
    // Index 0 holds tag 1. Confirms covering several tags are unrolled in ascending order, so the
    // sequence has no gaps either way.
    for (uint64_t i = 0; i < n; ++i) {
        EXPECT_EQ(settled[i].channel, 1);
        EXPECT_EQ(settled[i].tag, i + 1);
        EXPECT_TRUE(settled[i].ack) << i;
    }

    // Ten fit; the twenty after them are refused, each once.  The broker
    // refuses at once and acknowledges a persistent message once it is
    // stored, so refusals may come before earlier tags' acknowledgements.
    settled.clear();
    for (int i = 0; i < 30; ++i) ASSERT_EQ(p.Publish(1, "", "window-full", "{}", nullptr, true, &tag), AMQP_STATUS_OK);
    ASSERT_TRUE(settleAll());
    ASSERT_EQ(settled.size(), 30u);
    // Sorting by tag removes the arrival order, which is not fixed here, before the outcomes are
    // compared.
    std::sort(settled.begin(), settled.end(), [](const auto &a, const auto &b) { return a.tag < b.tag; });
    for (size_t i = 0; i < settled.size(); ++i) {
        // The channel's count carries on from the first window: 3001 to 3010 are acknowledged,
        // 3011 to 3030 refused.
        EXPECT_EQ(settled[i].tag, n + 1 + i);
        EXPECT_EQ(settled[i].ack, i < 10) << i;
    }

    // The broker holds what a blocked publisher sends (its memory alarm on)
    // while the connection is closed under the window.
    settled.clear();
    ASSERT_EQ(mq->ctl("set_vm_memory_high_watermark 0"), 0);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(p.Publish(1, "", "window-q", "{}", nullptr, true, &tag), AMQP_STATUS_OK);
    // Nothing arrives within 200 ms, so the whole window is known to be open before the connection
    // is closed.
    EXPECT_EQ(p.Settle(timeval{0, 200000}, keep, nullptr, nullptr, nullptr), Connection::Confirm::kPending);
    EXPECT_EQ(p.Unconfirmed(), 50u);
    ASSERT_EQ(mq->ctl("close_all_connections 'window test'"), 0);
    Connection::Confirm r = Connection::Confirm::kPending;
    // At most 300 slices of 100 ms, about thirty seconds, for the close to be noticed.
    for (int slice = 0; slice < 300 && r == Connection::Confirm::kPending; ++slice)
        r = p.Settle(timeval{0, 100000}, keep, nullptr, nullptr, nullptr);
    // Either result is valid: the broker's close frame may be read first, or the socket may fail
    // before it is.
    EXPECT_TRUE(r == Connection::Confirm::kConnectionClosed || r == Connection::Confirm::kLost) << static_cast<int>(r);
    // Both outcomes forget the tags without calling the callback; an entry here would claim a
    // result the broker never gave.
    EXPECT_TRUE(settled.empty());
    EXPECT_EQ(p.Unconfirmed(), 0u);
    // The node is shared, so the alarm must be lifted or publishers in later tests would stay
    // blocked.
    ASSERT_EQ(mq->ctl("set_vm_memory_high_watermark 0.4"), 0);
}

// A plain test without the fixture: the replies are built by hand and no broker is involved.
TEST(AmqpReplyText, EachKindOfReply)
{
    char text[] = "NOT_FOUND - no exchange 'x'";
    amqp_channel_close_t channelClose{};
    channelClose.reply_code = 404;
    // The length leaves out the terminating NUL, since AMQP byte strings are counted.
    channelClose.reply_text = amqp_bytes_t{sizeof(text) - 1, text};
    amqp_connection_close_t connectionClose{};
    connectionClose.reply_code = 320;
    connectionClose.reply_text = amqp_bytes_t{sizeof(text) - 1, text};

    // Builds a reply by hand; the library error matters for a library exception, the method id and
    // decoded struct for a server exception.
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
    // The last case has a server method that is no close, so its id is printed in hex: 0x003C is
    // class 60 and 0x0050 method 80, basic.ack.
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
