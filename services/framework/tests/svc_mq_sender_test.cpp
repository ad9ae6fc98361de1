// The AMQP publisher and the MQ envelope against a real RabbitMQ broker.
// The test consumes with its own rabbitmq-c connection, so what it checks is
// what any consumer receives.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <optional>
#include <thread>
#include <vector>

#include "log/log.h"
#include "mq/archivist_mq.h"
#include "mq/mq_sender.h"
#include "tests/support/rabbitmq_server.h"

using namespace svc;
using namespace svc::mq;
using namespace std::chrono_literals;
using qorv::test::RabbitMqServer;

namespace {

// Waits for the sender's own counters to reach a state: the broker's and
// the sender's pace under load, not a fixed pause, decides when.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 30s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct Got {
    std::string body;
    std::string content_type;
    int delivery_mode = 0;
    std::string routing_key;
};

// A plain rabbitmq-c client of the test's own.
class TestClient {
public:
    ~TestClient()
    {
        if (m_conn) {
            amqp_channel_close(m_conn, 1, AMQP_REPLY_SUCCESS);
            amqp_connection_close(m_conn, AMQP_REPLY_SUCCESS);
            amqp_destroy_connection(m_conn);
        }
    }
    bool open(const RabbitMqServer &mq)
    {
        m_conn = amqp_new_connection();
        amqp_socket_t *s = amqp_tcp_socket_new(m_conn);
        if (amqp_socket_open(s, mq.host().c_str(), mq.port()) != AMQP_STATUS_OK)
            return false;
        amqp_rpc_reply_t r = amqp_login(m_conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, mq.user().c_str(),
                                        mq.password().c_str());
        if (r.reply_type != AMQP_RESPONSE_NORMAL)
            return false;
        amqp_channel_open(m_conn, 1);
        return amqp_get_rpc_reply(m_conn).reply_type == AMQP_RESPONSE_NORMAL;
    }
    bool exchange(const std::string &name, const std::string &type)
    {
        amqp_exchange_declare(m_conn, 1, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes(type.c_str()), 0, 1,
                              0, 0, amqp_empty_table);
        return amqp_get_rpc_reply(m_conn).reply_type == AMQP_RESPONSE_NORMAL;
    }
    // A durable queue bound to the exchange; max_length > 0 makes it refuse
    // publishes beyond that many messages (the broker nacks them).
    bool queue(const std::string &name, const std::string &exchange_name, const std::string &key, int max_length = 0)
    {
        amqp_table_entry_t entries[2];
        amqp_table_t args = amqp_empty_table;
        if (max_length > 0) {
            entries[0].key = amqp_cstring_bytes("x-max-length");
            entries[0].value.kind = AMQP_FIELD_KIND_I32;
            entries[0].value.value.i32 = max_length;
            entries[1].key = amqp_cstring_bytes("x-overflow");
            entries[1].value.kind = AMQP_FIELD_KIND_UTF8;
            entries[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
            args.num_entries = 2;
            args.entries = entries;
        }
        amqp_queue_declare(m_conn, 1, amqp_cstring_bytes(name.c_str()), 0, 1, 0, 0, args);
        if (amqp_get_rpc_reply(m_conn).reply_type != AMQP_RESPONSE_NORMAL)
            return false;
        amqp_queue_purge(m_conn, 1, amqp_cstring_bytes(name.c_str()));
        if (amqp_get_rpc_reply(m_conn).reply_type != AMQP_RESPONSE_NORMAL)
            return false;
        amqp_queue_bind(m_conn, 1, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes(exchange_name.c_str()),
                        amqp_cstring_bytes(key.c_str()), amqp_empty_table);
        return amqp_get_rpc_reply(m_conn).reply_type == AMQP_RESPONSE_NORMAL;
    }
    // The messages the broker holds in the queue (-1: it could not say).
    long count(const std::string &queue_name)
    {
        amqp_queue_declare_ok_t *ok = amqp_queue_declare(m_conn, 1, amqp_cstring_bytes(queue_name.c_str()), 1 /*passive*/,
                                                         0, 0, 0, amqp_empty_table);
        if (ok == nullptr || amqp_get_rpc_reply(m_conn).reply_type != AMQP_RESPONSE_NORMAL)
            return -1;
        return static_cast<long>(ok->message_count);
    }
    std::optional<Got> get(const std::string &queue_name, std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            amqp_rpc_reply_t r = amqp_basic_get(m_conn, 1, amqp_cstring_bytes(queue_name.c_str()), 1);
            if (r.reply_type != AMQP_RESPONSE_NORMAL)
                return std::nullopt;
            if (r.reply.id == AMQP_BASIC_GET_OK_METHOD) {
                auto *ok = static_cast<amqp_basic_get_ok_t *>(r.reply.decoded);
                Got g;
                g.routing_key.assign((const char *)ok->routing_key.bytes, ok->routing_key.len);
                amqp_message_t m;
                if (amqp_read_message(m_conn, 1, &m, 0).reply_type != AMQP_RESPONSE_NORMAL)
                    return std::nullopt;
                g.body.assign((const char *)m.body.bytes, m.body.len);
                if (m.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG)
                    g.content_type.assign((const char *)m.properties.content_type.bytes,
                                          m.properties.content_type.len);
                if (m.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG)
                    g.delivery_mode = m.properties.delivery_mode;
                amqp_destroy_message(&m);
                return g;
            }
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

private:
    amqp_connection_state_t m_conn = nullptr;
};

class MqSenderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("TZ", "Asia/Shanghai", 1);
        tzset();
        broker = new RabbitMqServer();
        started = broker->start() == 0;
    }
    static void TearDownTestSuite()
    {
        SpliceTaskSender().Stop();
        delete broker;
        broker = nullptr;
    }

    // A server that did not start fails every test (a failure in the suite
    // set-up alone would only show as skipped tests).
    void SetUp() override { ASSERT_TRUE(started) << "rabbitmq-server did not start"; }

public:
    // A new consumer connection for each phase (a phase may close it).
    void fresh_client()
    {
        holder = std::make_unique<TestClient>();
        ASSERT_TRUE(holder->open(*broker));
    }
    void ArchivistMessagesReachConsumersWithTheEnvelope();
    void StartFailures();
    void MessagesQueuedBeforeStartAreDelivered();
    void UnroutableMessageCountsAsDoneAndTheNextOneFollows();
    void NegativelyAcknowledgedMessageIsRetriedNotDropped();
    void ExchangesShareOneChannelPerNameAndType();
    void RefusedDeclarationIsRetriedAndHoldsTheQueue();
    void BrokerOutageFillsTheQueueThenEverythingArrivesInOrder();
    void ConnectionClosedWhileIdleIsReplacedAtTheNextPublish();
    void IdleConnectionSurvivesOnHeartbeats();
    void LoginNoticesGetThroughACatalogueFlood();
    void AFloodIsConfirmedOnceInOrderFasterThanOneRoundTripEach();
    void MessagesInFlightAtAConnectionLossArriveOnceInOrder();

    static Message make(const std::string &exchange, const std::string &key, int seq,
                        MessageClass cls = MessageClass::kNotice, const std::string &about = "")
    {
        mqMessage env;
        env.message_id = NowUnixNano();
        env.message_type = "test";
        env.message_source = "mq_sender_test";
        env.push_time = createPushTime();
        env.data = {{"seq", seq}};
        Message m;
        EXPECT_TRUE(createMsg(exchange, "topic", key, env, m).ok());
        m.Class = cls;
        m.Key = about;
        return m;
    }
    static int seq_of(const Got &g) { return nlohmann::json::parse(g.body)["data"]["seq"].get<int>(); }

    static RabbitMqServer *broker;
    static bool started;
    std::unique_ptr<TestClient> holder;
    TestClient &client() { return *holder; }
};
RabbitMqServer *MqSenderTest::broker = nullptr;
bool MqSenderTest::started = false;

// RFC 3339 text -> Unix seconds, reading the offset (no local-time step).
std::optional<int64_t> rfc3339_seconds(const std::string &s)
{
    struct tm tm = {};
    const char *rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (rest == nullptr)
        return std::nullopt;
    int64_t base = timegm(&tm);
    if (std::string(rest) == "Z")
        return base;
    int hh = 0, mm = 0;
    char sign = 0;
    if (sscanf(rest, "%c%2d:%2d", &sign, &hh, &mm) != 3 || (sign != '+' && sign != '-') || strlen(rest) != 6)
        return std::nullopt;
    int64_t off = hh * 3600 + mm * 60;
    return sign == '+' ? base - off : base + off;
}

TEST(MqEnvelope, UriForms)
{
    struct Case {
        std::string uri;
        bool ok;
        bool tls;
        const char *host;
        int port;
        const char *user, *password, *vhost;
    };
    const Case cases[] = {
        {"amqp://u:p@10.0.0.1:5673/", true, false, "10.0.0.1", 5673, "u", "p", "/"},
        {"amqp://u:p@host", true, false, "host", 5672, "u", "p", "/"},
        {"amqps://u:p@host/", true, true, "host", 5671, "u", "p", "/"},
        {"amqp://u:p%40ss%2Fw@host:1/v%2Fh", true, false, "host", 1, "u", "p@ss/w", "v/h"},
        {"amqp://u:p@host:5672/%2f", true, false, "host", 5672, "u", "p", "/"},
        {"amqp://host:5672/prod", true, false, "host", 5672, "guest", "guest", "prod"},
        {"amqp://u:p@[::1]:5673/", true, false, "::1", 5673, "u", "p", "/"},
        {"http://u:p@host/", false},
        {"amqp://u:p@host:0/", false},
        {"amqp://u:p@host:99999/", false},
        {"amqp://u:p@host:abc/", false},
        {"amqp://u:p%zz@host/", false},
        // Ports in plain digits only, hosts without NULs, blanks or control
        // bytes: nothing that a second reading could take otherwise.
        {"amqp://u:p@host:+5/", false},
        {"amqp://u:p@host: 5/", false},
        {"amqp://u:p@host:-5/", false},
        {std::string("amqp://u:p@host:5\0x/", 20), false},
        {std::string("amqp://u:p@host:5\0/", 19), false},
        {std::string("amqp://u:p@ho\0st:5/", 19), false},
        {"amqp://u:p@ho st:5/", false},
        {"amqp://u:p@[::1]:+5/", false},
        {std::string("amqp://u:p@[::1]:5\0/", 20), false},
        {std::string("amqp://u:p@[::1\0]:5/", 20), false},
        {"amqp://u:p@host:05672/", true, false, "host", 5672, "u", "p", "/"},
    };
    for (const auto &c : cases) {
        AmqpURI u;
        Error err = ParseAmqpURI(c.uri, u);
        ASSERT_EQ(err.ok(), c.ok) << c.uri << " " << err.text();
        if (!c.ok)
            continue;
        EXPECT_EQ(u.tls, c.tls) << c.uri;
        EXPECT_EQ(u.host, c.host) << c.uri;
        EXPECT_EQ(u.port, c.port) << c.uri;
        EXPECT_EQ(u.user, c.user) << c.uri;
        EXPECT_EQ(u.password, c.password) << c.uri;
        EXPECT_EQ(u.vhost, c.vhost) << c.uri;
    }
}

TEST(MqEnvelope, BuiltUrisKeepEveryCharacterOfTheCredentials)
{
    struct Case {
        std::string user, password, host;
        int port;
    };
    const Case cases[] = {
        {"svc", "plain", "10.0.0.1", 5672},
        {"svc", "p@ss:w/rd%41#?", "mq.internal", 5673},
        {"us:er@x", "", "::1", 5674},
    };
    for (const auto &c : cases) {
        std::string uri = BuildAmqpURI(c.user, c.password, c.host, c.port);
        AmqpURI u;
        ASSERT_TRUE(ParseAmqpURI(uri, u).ok()) << uri;
        EXPECT_EQ(u.user, c.user) << uri;
        EXPECT_EQ(u.password, c.password) << uri;
        EXPECT_EQ(u.host, c.host) << uri;
        EXPECT_EQ(u.port, c.port) << uri;
        EXPECT_EQ(u.vhost, "/") << uri;
    }
    EXPECT_EQ(BuildAmqpURI("u", "p", "h", 5672), "amqp://u:p@h:5672/");
}

TEST(MqEnvelope, EncodingKeepsOrderAndHtmlCharacters)
{
    mqMessage env;
    env.message_id = 1717120800123456789LL;
    env.message_type = "alarm_recording";
    env.message_source = "archivist";
    env.push_time = "2024-05-31T10:00:00+08:00";
    env.data = {{"device_id", "<dev&1>"}, {"n", 3}};
    std::string body;
    ASSERT_TRUE(EncodeEnvelope(env, body).ok());
    EXPECT_EQ(body,
              "{\"message_id\":1717120800123456789,\"message_type\":\"alarm_recording\",\"message_source\":"
              "\"archivist\",\"push_time\":\"2024-05-31T10:00:00+08:00\",\"data\":{\"device_id\":\"<dev&1>\","
              "\"n\":3}}");
    // Text that is not UTF-8 cannot be sent, and nothing is made of it.
    env.data = {{"bad", std::string("\xff\xfe")}};
    Message m;
    EXPECT_TRUE(createMsg("x", "topic", "k", env, m).failed());
    EXPECT_TRUE(m.Body.empty());
}

TEST(MqEnvelope, HeadAndDataGiveTheWholeTreesText)
{
    // The envelope written from its head and the caller's record is the
    // text of the whole tree, and fails where that text fails, with its error.
    using J = nlohmann::ordered_json;
    auto tree_text = [](const mqMessage &head, const J &data, std::string &out) -> Error {
        try {
            J j = J::object();
            j["message_id"] = head.message_id;
            j["message_type"] = head.message_type;
            j["message_source"] = head.message_source;
            j["push_time"] = head.push_time;
            j["data"] = data;
            out = j.dump(-1, ' ', false, J::error_handler_t::strict);
            return Error();
        } catch (const std::exception &e) {
            return Errorf("json: %s", e.what());
        }
    };
    struct Case {
        const char *name;
        std::string type;
        J data;
    } cases[] = {
        {"login notice", "device.status.login",
         J{{"method", "login"},
           {"param", J{{"device_id", "34020000001320000001"}, {"video_channel", J::array({J{{"index", 1}}})},
                       {"ability", J::array({"ptz", "talk"})}, {"port", "5060"}}}}},
        {"null", "k", J()},
        {"empty object", "k", J::object()},
        {"empty list", "k", J::array()},
        {"number", "k", 3.5},
        {"escapes and HTML characters", "k", J{{"s", "a\"b\\c\n\t\x01<&>="}}},
        {"several-byte UTF-8", "k", J{{"name", "\xe6\x91\x84\xe5\x83\x8f\xe6\x9c\xba \xf0\x9f\x93\xb7"}}},
        {"not UTF-8 in the data", "k", J{{"bad", std::string("\xff\xfe")}}},
        {"not UTF-8 in the head", std::string("k\xc3"), J{{"n", 1}}},
        {"escapes and several-byte UTF-8 in the head", std::string("a\"b\\\x01\x7f\n<&>\xe6\x91\x84"),
         J{{"n", 1}}},
        {"an empty head", "", J::object()},
        {"cut UTF-8 deep in the data", "k", J{{"a", J::array({J{{"b", std::string("ok\xe6\x91")}}})}}},
    };
    for (auto &c : cases) {
        mqMessage head;
        head.message_id = 42;
        head.message_type = c.type;
        head.message_source = "gbsignal";
        head.push_time = "2026-12-28T10:00:00+08:00";
        head.data = J{{"never", "read"}};
        std::string want = "untouched", got = "untouched";
        Error we = tree_text(head, c.data, want), ge = EncodeEnvelope(head, c.data, got);
        EXPECT_EQ(we.failed(), ge.failed()) << c.name;
        EXPECT_EQ(std::string(we.c_str()), std::string(ge.c_str())) << c.name;
        EXPECT_EQ(want, got) << c.name;
        head.data = c.data;
        std::string whole;
        EXPECT_EQ(EncodeEnvelope(head, whole).failed(), we.failed()) << c.name;
        if (we.ok()) {
            EXPECT_EQ(want, whole) << c.name;
        }
        // The data already written as its compact text: the same envelope
        // (a head that is not UTF-8 still fails, with the same words).
        std::string data_text;
        try {
            data_text = c.data.dump(-1, ' ', false, J::error_handler_t::strict);
        } catch (const std::exception &) {
            continue;  // data that is not UTF-8 has no such text
        }
        std::string text = "untouched";
        Error te = EncodeEnvelopeText(head, data_text, text);
        EXPECT_EQ(we.failed(), te.failed()) << c.name;
        EXPECT_EQ(std::string(we.c_str()), std::string(te.c_str())) << c.name;
        EXPECT_EQ(want, text) << c.name;
    }
}

TEST(MqEnvelope, MessageIdsAreConsecutive)
{
    mqMessage env;
    Message a, b;
    ASSERT_TRUE(createMsg("x", "topic", "k", env, a).ok());
    ASSERT_TRUE(createMsg("x", "topic", "k", env, b).ok());
    // The first message this process makes (the encoding failure above took
    // no number) has 1.
    EXPECT_EQ(a.id, 1);
    EXPECT_EQ(b.id, a.id + 1);
}

TEST(MqEnvelope, PushTimeIsLocalRfc3339)
{
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    std::string t = createPushTime();
    ASSERT_EQ(t.size(), 25u) << t;
    EXPECT_EQ(t.substr(19), "+08:00");
    auto secs = rfc3339_seconds(t);
    ASSERT_TRUE(secs.has_value()) << t;
    EXPECT_LE(std::llabs(*secs - (int64_t)time(nullptr)), 2);
}

// The queue's room by class, without a broker (nothing leaves it): churn of
// one key holds at most its share; churn that finds the queue full is
// refused; a notice takes the room of the oldest churn, and is refused
// only when notices fill the queue.  Every refusal says the queue is full.
TEST(MqQueueRoom, NoticesGoAheadOfChurnAndEachKeyHoldsItsShare)
{
    SenderOptions o;
    o.queueCapacity = 8;
    o.churnPerKey = 3;
    MqSender sender(o);
    auto msg = [](MessageClass c, const std::string &key) {
        Message m;
        m.ExchangeName = "x";
        m.ExchangeType = "topic";
        m.RoutingKey = "k";
        m.Class = c;
        m.Key = key;
        return m;
    };
    const MessageClass kChurn = MessageClass::kChurn, kNotice = MessageClass::kNotice;
    struct Step {
        MessageClass cls;
        const char *key;
        int times;
        int refused;
        size_t queuedAfter;
        uint64_t churnDropped, noticesDropped;
    };
    const Step steps[] = {
        {kChurn, "A", 5, 2, 3, 2, 0},   // A's share is 3
        {kChurn, "B", 3, 0, 6, 2, 0},
        {kChurn, "C", 3, 1, 8, 3, 0},   // the queue is full at 8
        {kNotice, "A", 6, 0, 8, 9, 0},  // each takes the oldest churn's room
        {kChurn, "A", 1, 1, 8, 10, 0},  // within A's share, but churn makes no room
        {kNotice, "", 2, 0, 8, 12, 0},
        {kNotice, "", 1, 1, 8, 12, 1},  // notices only: the newest notice is refused
        {kChurn, "D", 1, 1, 8, 13, 1},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step &st = steps[i];
        int refused = 0;
        for (int n = 0; n < st.times; ++n) {
            Error err = sender.Publish(msg(st.cls, st.key));
            if (err.failed()) {
                ++refused;
                EXPECT_EQ(err.text(), "mq: message buffer queue is full") << i;
            }
        }
        EXPECT_EQ(refused, st.refused) << "step " << i;
        EXPECT_EQ(sender.Queued(), st.queuedAfter) << "step " << i;
        EXPECT_EQ(sender.Dropped(kChurn), st.churnDropped) << "step " << i;
        EXPECT_EQ(sender.Dropped(kNotice), st.noticesDropped) << "step " << i;
    }
}

// A flood into a full queue (no broker) writes a few lines, not one per
// message: each line written after the first carries the number left out
// since, so the lines and their numbers add up to every message refused.
TEST(MqQueueRoom, RefusalsOfAFloodAreLoggedBoundedWithTheCountLeftOut)
{
    char dir[] = "/tmp/mq_sender_log_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_TRUE(log::Init(log::kInfo, dir, true, 64 << 20, "mq_sender_test").ok());
    constexpr int64_t kIntervalMs = 200;
    SenderOptions o;
    o.queueCapacity = 4;
    o.dropLogIntervalMs = kIntervalMs;
    MqSender sender(o);
    Message m;
    m.ExchangeName = "x";
    m.ExchangeType = "topic";
    m.RoutingKey = "k";
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(sender.Publish(m).ok());
    const auto start = std::chrono::steady_clock::now();
    uint64_t refused = 0;
    while (std::chrono::steady_clock::now() - start < 1s)
        if (sender.Publish(m).failed()) ++refused;
    // One more after a quiet interval: its line reports the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs + 50));
    if (sender.Publish(m).failed()) ++refused;
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    log::Flush();
    const std::string file = log::CurrentFile();
    log::Close();
    std::ifstream in(file);
    ASSERT_TRUE(in.good()) << file;
    const std::regex leftOut(R"(\((\d+) like it not logged\))");
    uint64_t lines = 0, counted = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("[mq] message buffer queue is full, already 4") == std::string::npos) continue;
        ++lines;
        std::smatch n;
        if (std::regex_search(line, n, leftOut)) counted += std::stoull(n[1]);
    }
    EXPECT_EQ(sender.Dropped(MessageClass::kNotice), refused);
    EXPECT_GT(refused, 1000u);
    EXPECT_GE(lines, 2u);
    EXPECT_LE(lines, static_cast<uint64_t>(ran * 1000 / kIntervalMs) + 2);
    EXPECT_EQ(lines + counted, refused);
}

void MqSenderTest::ArchivistMessagesReachConsumersWithTheEnvelope()
{
    fresh_client();
    ASSERT_TRUE(client().exchange(kArchivistExchange, "topic"));
    ASSERT_TRUE(client().queue("t.splice", kArchivistExchange, "splice.recording"));
    ASSERT_TRUE(client().queue("t.alarm", kArchivistExchange, "alarm.recording"));
    ASSERT_TRUE(SpliceTaskSender().Start(broker->amqp_uri()).ok());

    spliceTaskStatusMessage splice;
    splice.task_id = "task<1>&more";
    splice.task_status = 2;
    splice.task_status_desc = "running";
    splice.archivist_restarted = true;
    splice.archivist_ip = "10.0.0.5";
    splice.last_task_status = 1;
    const int64_t before = NowUnixNano();
    ASSERT_TRUE(SendSpliceTaskStatus(splice).ok());
    MQAlarmRecordingMessageData alarm;
    alarm.device_id = "dev-1";
    alarm.channel_id = "0";
    alarm.start_time = "20240531100000";
    alarm.end_time = "20240531100500";
    alarm.alarm_id = "a-9";
    alarm.storage_days = 30;
    ASSERT_TRUE(SendAlarmRecording(alarm).ok());

    auto got = client().get("t.splice", 10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->content_type, "application/json");
    EXPECT_EQ(got->delivery_mode, 2);  // persistent
    EXPECT_EQ(got->routing_key, "splice.recording");
    // The characters stand as themselves in the JSON text.
    EXPECT_NE(got->body.find("\"task<1>&more\""), std::string::npos) << got->body;
    EXPECT_EQ(got->body.find("\\u00"), std::string::npos);
    EXPECT_EQ(got->body.rfind("{\"message_id\":", 0), 0u) << got->body;
    auto j = nlohmann::ordered_json::parse(got->body);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"message_id", "message_type", "message_source", "push_time", "data"}));
    EXPECT_EQ(j["message_type"], "splice_recording");
    EXPECT_EQ(j["message_source"], "archivist");
    const int64_t id = j["message_id"].get<int64_t>();
    EXPECT_GE(id, before);  // a nanosecond Unix time, not the sequence number
    EXPECT_LT(id, before + 10'000'000'000LL);
    auto pushed = rfc3339_seconds(j["push_time"].get<std::string>());
    ASSERT_TRUE(pushed.has_value());
    EXPECT_LE(std::llabs(*pushed - id / 1'000'000'000LL), 2);
    EXPECT_EQ(j["push_time"].get<std::string>().substr(19), "+08:00");
    EXPECT_EQ(j["data"], nlohmann::ordered_json::parse(R"({"task_id":"task<1>&more","task_status":2,
        "task_status_desc":"running","archivist_restarted":true,"archivist_ip":"10.0.0.5","last_task_status":1})"));

    got = client().get("t.alarm", 10s);
    ASSERT_TRUE(got.has_value());
    j = nlohmann::ordered_json::parse(got->body);
    EXPECT_EQ(j["message_type"], "alarm_recording");
    EXPECT_EQ(j["data"], nlohmann::ordered_json::parse(R"({"device_id":"dev-1","channel_id":"0",
        "start_time":"20240531100000","end_time":"20240531100500","alarm_id":"a-9","storage_days":30})"));
    SpliceTaskSender().Stop();
}

void MqSenderTest::StartFailures()
{
    fresh_client();
    struct Case {
        const char *name;
        std::string uri;
    };
    const int dead = qorv::test::free_tcp_port();
    const std::vector<Case> cases = {
        {"wrong password", "amqp://" + broker->user() + ":wrong@127.0.0.1:" + std::to_string(broker->port()) + "/"},
        {"unknown vhost", "amqp://" + broker->user() + ":" + broker->password() + "@127.0.0.1:" +
                              std::to_string(broker->port()) + "/nope"},
        {"nobody listening", "amqp://u:p@127.0.0.1:" + std::to_string(dead) + "/"},
        {"not an amqp uri", "http://127.0.0.1/"},
    };
    for (const auto &c : cases) {
        MqSender sender;
        Error err = sender.Start(c.uri);
        EXPECT_TRUE(err.failed()) << c.name;
        EXPECT_FALSE(sender.Started()) << c.name;
        EXPECT_EQ(err.text().find(broker->password()), std::string::npos) << c.name;
    }
}

void MqSenderTest::MessagesQueuedBeforeStartAreDelivered()
{
    fresh_client();
    ASSERT_TRUE(client().exchange("t.early", "topic"));
    ASSERT_TRUE(client().queue("t.early.q", "t.early", "k"));
    MqSender sender;
    ASSERT_TRUE(sender.Publish(make("t.early", "k", 1)).ok());
    ASSERT_TRUE(sender.Publish(make("t.early", "k", 2)).ok());
    EXPECT_EQ(sender.Queued(), 2u);
    ASSERT_TRUE(sender.Start(broker->amqp_uri()).ok());
    for (int want : {1, 2}) {
        auto got = client().get("t.early.q", 10s);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(seq_of(*got), want);
    }
}

void MqSenderTest::UnroutableMessageCountsAsDoneAndTheNextOneFollows()
{
    fresh_client();
    ASSERT_TRUE(client().exchange("t.route", "topic"));
    ASSERT_TRUE(client().queue("t.route.q", "t.route", "bound"));
    MqSender sender;
    ASSERT_TRUE(sender.Start(broker->amqp_uri()).ok());
    ASSERT_TRUE(sender.Publish(make("t.route", "nobody.listens", 1)).ok());
    ASSERT_TRUE(sender.Publish(make("t.route", "bound", 2)).ok());
    auto got = client().get("t.route.q", 10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(seq_of(*got), 2);
    EXPECT_TRUE(wait_until([&] { return sender.Confirmed() >= 2; }));
    EXPECT_EQ(sender.Confirmed(), 2u);
    EXPECT_EQ(sender.Connects(), 1u);
}

void MqSenderTest::NegativelyAcknowledgedMessageIsRetriedNotDropped()
{
    fresh_client();
    ASSERT_TRUE(client().exchange("t.nack", "topic"));
    ASSERT_TRUE(client().queue("t.nack.q", "t.nack", "k", 1));  // room for one; more are refused
    MqSender sender;
    sender.SetRetryIntervalsForTest(100ms, 200ms);
    ASSERT_TRUE(sender.Start(broker->amqp_uri()).ok());
    ASSERT_TRUE(sender.Publish(make("t.nack", "k", 1)).ok());
    ASSERT_TRUE(sender.Publish(make("t.nack", "k", 2)).ok());
    ASSERT_TRUE(sender.Publish(make("t.nack", "k", 3)).ok());
    EXPECT_TRUE(wait_until([&] { return sender.Nacked() >= 2; }));  // message 2 refused, and refused again
    // Making room lets each refused message in, in order.
    for (int want : {1, 2, 3}) {
        auto got = client().get("t.nack.q", 10s);
        ASSERT_TRUE(got.has_value()) << want;
        EXPECT_EQ(seq_of(*got), want);
    }
    // The broker's confirm of the last one may reach the sender after the
    // consumer got it.
    EXPECT_TRUE(wait_until([&] { return sender.Confirmed() >= 3; }));
    EXPECT_EQ(sender.Confirmed(), 3u);
}

void MqSenderTest::ExchangesShareOneChannelPerNameAndType()
{
    fresh_client();
    ASSERT_TRUE(client().exchange("t.ch.a", "topic"));
    ASSERT_TRUE(client().exchange("t.ch.b", "topic"));
    ASSERT_TRUE(client().queue("t.ch.qa", "t.ch.a", "k"));
    ASSERT_TRUE(client().queue("t.ch.qb", "t.ch.b", "k"));
    MqSender sender;
    ASSERT_TRUE(sender.Start(broker->amqp_uri()).ok());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(sender.Publish(make("t.ch.a", "k", i)).ok());
    ASSERT_TRUE(sender.Publish(make("t.ch.b", "k", 9)).ok());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(client().get("t.ch.qa", 10s).has_value());
    ASSERT_TRUE(client().get("t.ch.qb", 10s).has_value());
    // Per connection, its number of channels: the publisher has two (one
    // per exchange), the test's consumer one.
    std::string out;
    ASSERT_EQ(broker->ctl("list_connections -q channels", &out), 0);
    std::vector<int> counts;
    for (size_t pos = 0; pos < out.size();) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(pos, end - pos);
        if (!line.empty() && isdigit((unsigned char)line[0]))
            counts.push_back(atoi(line.c_str()));
        pos = end + 1;
    }
    ASSERT_FALSE(counts.empty()) << out;
    EXPECT_EQ(std::count(counts.begin(), counts.end(), 2), 1) << out;
    EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), 2) << out;
}

void MqSenderTest::RefusedDeclarationIsRetriedAndHoldsTheQueue()
{
    fresh_client();
    // The exchange exists with another type: every declaration fails.
    ASSERT_TRUE(client().exchange("t.conflict", "direct"));
    ASSERT_TRUE(client().exchange("t.after", "topic"));
    ASSERT_TRUE(client().queue("t.after.q", "t.after", "k"));
    MqSender sender;
    sender.SetRetryIntervalsForTest(100ms, 100ms);
    ASSERT_TRUE(sender.Start(broker->amqp_uri()).ok());
    ASSERT_TRUE(sender.Publish(make("t.conflict", "k", 1)).ok());
    ASSERT_TRUE(sender.Publish(make("t.after", "k", 2)).ok());
    EXPECT_TRUE(wait_until([&] { return sender.Connects() >= 3; }));  // reconnects to try again
    EXPECT_EQ(sender.Confirmed(), 0u);
    EXPECT_FALSE(client().get("t.after.q", 200ms).has_value());  // never skipped
    EXPECT_EQ(sender.Queued(), 1u);
    sender.Stop();
}

void MqSenderTest::BrokerOutageFillsTheQueueThenEverythingArrivesInOrder()
{
    fresh_client();
    ASSERT_TRUE(client().exchange("t.outage", "topic"));
    ASSERT_TRUE(client().queue("t.outage.q", "t.outage", "k"));
    MqSender sender;
    sender.SetRetryIntervalsForTest(100ms, 200ms);
    ASSERT_TRUE(sender.Start(broker->amqp_uri()).ok());
    ASSERT_TRUE(sender.Publish(make("t.outage", "k", 0)).ok());
    auto got = client().get("t.outage.q", 10s);
    ASSERT_TRUE(got.has_value());

    ASSERT_EQ(broker->stop_app(), 0);
    // One message is taken and retried; behind it the queue takes 1000.
    ASSERT_TRUE(sender.Publish(make("t.outage", "k", 1)).ok());
    ASSERT_TRUE(wait_until([&] { return sender.Queued() == 0; }));
    for (int i = 2; i <= 1001; ++i)
        ASSERT_TRUE(sender.Publish(make("t.outage", "k", i)).ok()) << i;
    Error full = sender.Publish(make("t.outage", "k", 1002));
    EXPECT_EQ(full.text(), "mq: message buffer queue is full");
    std::this_thread::sleep_for(500ms);  // a few failed reconnects
    ASSERT_EQ(broker->start_app(), 0);

    TestClient after;
    ASSERT_TRUE(after.open(*broker));
    for (int want = 1; want <= 1001; ++want) {
        auto m = after.get("t.outage.q", 20s);
        ASSERT_TRUE(m.has_value()) << want;
        ASSERT_EQ(seq_of(*m), want);
    }
    EXPECT_FALSE(after.get("t.outage.q", 300ms).has_value());
    EXPECT_GE(sender.Connects(), 2u);
}

void MqSenderTest::ConnectionClosedWhileIdleIsReplacedAtTheNextPublish()
{
    fresh_client();
    ASSERT_TRUE(client().exchange("t.idle", "topic"));
    ASSERT_TRUE(client().queue("t.idle.q", "t.idle", "k"));
    MqSender sender;
    sender.SetRetryIntervalsForTest(100ms, 200ms);
    ASSERT_TRUE(sender.Start(broker->amqp_uri()).ok());
    ASSERT_TRUE(sender.Publish(make("t.idle", "k", 1)).ok());
    ASSERT_TRUE(client().get("t.idle.q", 10s).has_value());
    ASSERT_EQ(broker->ctl("close_all_connections 'test'"), 0);
    std::this_thread::sleep_for(300ms);
    TestClient again;  // the test's own connection was closed too
    ASSERT_TRUE(again.open(*broker));
    ASSERT_TRUE(sender.Publish(make("t.idle", "k", 2)).ok());
    auto got = again.get("t.idle.q", 10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(seq_of(*got), 2);
    EXPECT_EQ(sender.Connects(), 2u);
}

void MqSenderTest::IdleConnectionSurvivesOnHeartbeats()
{
    fresh_client();
    ASSERT_TRUE(client().exchange("t.hb", "topic"));
    ASSERT_TRUE(client().queue("t.hb.q", "t.hb", "k"));
    MqSender sender;
    ASSERT_TRUE(sender.Start(broker->amqp_uri()).ok());
    ASSERT_TRUE(sender.Publish(make("t.hb", "k", 1)).ok());
    ASSERT_TRUE(client().get("t.hb.q", 10s).has_value());
    // Well past two heartbeat intervals (the broker's limit) without traffic.
    std::this_thread::sleep_for(25s);
    ASSERT_TRUE(sender.Publish(make("t.hb", "k", 2)).ok());
    TestClient again;  // the test client had no heartbeats of its own
    ASSERT_TRUE(again.open(*broker));
    auto got = again.get("t.hb.q", 10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(seq_of(*got), 2);
    EXPECT_EQ(sender.Connects(), 1u);
}

// The lost logins: one platform's catalogue flood, and churn of three more,
// fill the queue before the publisher starts; then another
// platform's logins come.  Each takes the room of the oldest churn, all of
// them reach the consumer in order, and what made room is counted.
void MqSenderTest::LoginNoticesGetThroughACatalogueFlood()
{
    fresh_client();
    const std::string login = "platform.status.login", churn = "platform.status.device_changed_notice";
    ASSERT_TRUE(client().exchange("t.room", "topic"));
    ASSERT_TRUE(client().queue("t.room.login", "t.room", login));
    ASSERT_TRUE(client().queue("t.room.churn", "t.room", churn));
    SenderOptions o;
    o.queueCapacity = 100;  // a quarter of it for each platform's churn
    MqSender sender(o);
    int seq = 0;
    for (int i = 0; i < 1000; ++i) sender.Publish(make("t.room", churn, seq++, MessageClass::kChurn, "platform-A"));
    EXPECT_EQ(sender.Queued(), 25u);
    EXPECT_EQ(sender.Dropped(MessageClass::kChurn), 975u);
    for (const char *platform : {"platform-B", "platform-C", "platform-D"})
        for (int i = 0; i < 25; ++i)
            ASSERT_TRUE(sender.Publish(make("t.room", churn, seq++, MessageClass::kChurn, platform)).ok());
    ASSERT_EQ(sender.Queued(), 100u);
    EXPECT_EQ(sender.Publish(make("t.room", churn, -1, MessageClass::kChurn, "platform-E")).text(),
              "mq: message buffer queue is full");
    const int firstLogin = seq;
    for (int i = 0; i < 92; ++i)
        ASSERT_TRUE(sender.Publish(make("t.room", login, seq++, MessageClass::kNotice, "platform-E")).ok()) << i;
    EXPECT_EQ(sender.Queued(), 100u);
    EXPECT_EQ(sender.Dropped(MessageClass::kNotice), 0u);
    EXPECT_EQ(sender.Dropped(MessageClass::kChurn), 975u + 1u + 92u);

    ASSERT_TRUE(sender.Start(broker->amqp_uri()).ok());
    // The churn that made room was the oldest: what is left is platform
    // D's last 8, delivered before the logins as they were queued.
    for (int want = firstLogin - 8; want < firstLogin; ++want) {
        auto got = client().get("t.room.churn", 10s);
        ASSERT_TRUE(got.has_value()) << want;
        EXPECT_EQ(seq_of(*got), want);
    }
    for (int want = firstLogin; want < firstLogin + 92; ++want) {
        auto got = client().get("t.room.login", 10s);
        ASSERT_TRUE(got.has_value()) << want;
        EXPECT_EQ(seq_of(*got), want);
    }
    EXPECT_TRUE(wait_until([&] { return sender.Confirmed() == 100; }));
    EXPECT_FALSE(client().get("t.room.churn", 200ms).has_value());
}

// Reads the queue to its end: every message's seq in arrival order.
std::vector<int> drain(TestClient &c, const std::string &queue, size_t want)
{
    std::vector<int> seqs;
    while (seqs.size() < want) {
        auto got = c.get(queue, 10s);
        if (!got)
            break;
        seqs.push_back(MqSenderTest::seq_of(*got));
    }
    while (auto extra = c.get(queue, 200ms))
        seqs.push_back(MqSenderTest::seq_of(*extra));
    return seqs;
}

std::vector<int> iota_of(int n)
{
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = i;
    return v;
}

// One confirm per round trip would take N round trips (a publisher that
// waits for each came to 0.9 of that): the window takes a fraction of it.  The round trip is this machine's now, measured by the
// same sender one message at a time; the flood's end is the broker's count.
void MqSenderTest::AFloodIsConfirmedOnceInOrderFasterThanOneRoundTripEach()
{
    fresh_client();
    ASSERT_TRUE(client().exchange("t.flood", "topic"));
    ASSERT_TRUE(client().queue("t.flood.q", "t.flood", "k"));
    ASSERT_TRUE(client().queue("t.flood.one", "t.flood", "one"));
    SenderOptions o;
    o.queueCapacity = 5000;
    MqSender sender(o);
    ASSERT_TRUE(sender.Start(broker->amqp_uri()).ok());

    std::vector<double> rtt;
    for (int i = 0; i < 25; ++i) {
        const uint64_t before = sender.Confirmed();
        const auto t = std::chrono::steady_clock::now();
        ASSERT_TRUE(sender.Publish(make("t.flood", "one", i)).ok());
        while (sender.Confirmed() == before) {
            ASSERT_LT(std::chrono::steady_clock::now() - t, 10s);
            std::this_thread::sleep_for(50us);
        }
        rtt.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    }
    std::sort(rtt.begin(), rtt.end());
    const double oneByOne = rtt[rtt.size() / 2];

    const int n = 5000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(sender.Publish(make("t.flood", "k", i)).ok()) << i;
    long held = 0;
    while ((held = client().count("t.flood.q")) < n) {
        ASSERT_GE(held, 0);
        ASSERT_LT(std::chrono::steady_clock::now() - t0, 120s) << held;
        std::this_thread::sleep_for(2ms);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, n * oneByOne / 2) << "one round trip " << oneByOne * 1e3 << " ms, " << n << " messages in "
                                      << took << " s";
    printf("flood: %d messages in %.3f s; one at a time %.3f ms each (%.1f s for all)\n", n, took, oneByOne * 1e3,
           n * oneByOne);
    EXPECT_TRUE(wait_until([&] { return sender.Confirmed() == 25u + n; })) << sender.Confirmed();
    EXPECT_EQ(drain(client(), "t.flood.q", n), iota_of(n));
    EXPECT_EQ(sender.Connects(), 1u);
    EXPECT_EQ(sender.Nacked(), 0u);
}

// The broker blocks publishers while its memory alarm is on (a watermark
// of 0): the window's messages stay unconfirmed while the connection is
// closed under them.  Each is sent again on the new connection and reaches
// the consumer once, in order.
void MqSenderTest::MessagesInFlightAtAConnectionLossArriveOnceInOrder()
{
    fresh_client();
    ASSERT_TRUE(client().exchange("t.loss", "topic"));
    ASSERT_TRUE(client().queue("t.loss.q", "t.loss", "k"));
    SenderOptions o;
    o.queueCapacity = 2000;
    o.unconfirmedMax = 100;
    MqSender sender(o);
    sender.SetRetryIntervalsForTest(100ms, 200ms);
    ASSERT_TRUE(sender.Start(broker->amqp_uri()).ok());
    ASSERT_EQ(broker->ctl("set_vm_memory_high_watermark 0"), 0);
    const int n = 1000;
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(sender.Publish(make("t.loss", "k", i)).ok()) << i;
    // A window's worth went out and waits for its confirms.
    ASSERT_TRUE(wait_until([&] { return sender.Queued() == size_t(n - 100); })) << sender.Queued();
    EXPECT_EQ(sender.Confirmed(), 0u);
    ASSERT_EQ(broker->ctl("close_all_connections 'test'"), 0);
    ASSERT_TRUE(wait_until([&] { return sender.Connects() == 2; }));
    EXPECT_EQ(sender.Confirmed(), 0u);
    ASSERT_EQ(broker->ctl("set_vm_memory_high_watermark 0.4"), 0);
    ASSERT_TRUE(wait_until([&] { return sender.Confirmed() == uint64_t(n); }, 60s)) << sender.Confirmed();
    TestClient after;  // the test's own connection was closed too
    ASSERT_TRUE(after.open(*broker));
    EXPECT_EQ(drain(after, "t.loss.q", n), iota_of(n));
    EXPECT_EQ(sender.Connects(), 2u);
}

// A broker start takes seconds and every test below runs in a process of
// its own, so the phases that need a broker share three tests.
TEST_F(MqSenderTest, DeliveryToConsumers)
{
    for (auto phase : {&MqSenderTest::ArchivistMessagesReachConsumersWithTheEnvelope, &MqSenderTest::StartFailures,
                       &MqSenderTest::MessagesQueuedBeforeStartAreDelivered,
                       &MqSenderTest::UnroutableMessageCountsAsDoneAndTheNextOneFollows,
                       &MqSenderTest::ExchangesShareOneChannelPerNameAndType,
                       &MqSenderTest::LoginNoticesGetThroughACatalogueFlood,
                       &MqSenderTest::AFloodIsConfirmedOnceInOrderFasterThanOneRoundTripEach}) {
        (this->*phase)();
    }
}

TEST_F(MqSenderTest, FailuresAreRetriedNotDropped)
{
    for (auto phase : {&MqSenderTest::NegativelyAcknowledgedMessageIsRetriedNotDropped,
                       &MqSenderTest::RefusedDeclarationIsRetriedAndHoldsTheQueue,
                       &MqSenderTest::BrokerOutageFillsTheQueueThenEverythingArrivesInOrder,
                       &MqSenderTest::ConnectionClosedWhileIdleIsReplacedAtTheNextPublish,
                       &MqSenderTest::MessagesInFlightAtAConnectionLossArriveOnceInOrder}) {
        (this->*phase)();
    }
}

TEST_F(MqSenderTest, IdleConnectionKeepsItsHeartbeats)
{
    IdleConnectionSurvivesOnHeartbeats();
}

}  // namespace
