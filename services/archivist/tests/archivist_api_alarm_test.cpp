// Alarm recordings: the alarm route's checks, the "alarm_recording"
// messages on a real RabbitMQ for channels this node does not record, the
// per-channel alarm tables for channels it does, and the progress queue.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "database/mysql.h"
#include "log/log.h"
#include "mq/mq_sender.h"
#include "service/alarm_recording/alarm_writer.h"
#include "service/recorder/recording_times.h"
#include "services/archivist/tests/archivist_api_support.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/rabbitmq_server.h"

namespace {

using namespace archivist;
using namespace archivist::apitest;
using alarm_recording::alarmRecordingInfo;
using alarm_recording::alarmRecordingWriterWrapper;
using nlohmann::json;

// The globals below are raw pointers filled by Env::SetUp and released in Env::TearDown, so their
// lifetimes end in an order the code chooses and not at static destruction.
qorv::test::RabbitMqServer *g_mq = nullptr;
svc::mq::MqSender *g_sender = nullptr;
svc::config::ServiceConfig *g_cfg = nullptr;
FakeControl *g_control = nullptr;
api::RecordingApi *g_api = nullptr;
int g_port = 0;

// Starts one broker, one sender and one API for the whole test program. SetUp builds them in order
// of dependence; a failed ASSERT leaves it early, with the later pointers still null.
class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Comes first because at() formats local times and the route judges them against the
        // clock; both need the same time zone.
        qorv::test::use_shanghai_time();
        svc::log::SetLevel(1);
        g_mq = new qorv::test::RabbitMqServer();
        ASSERT_EQ(g_mq->start(), 0);
        g_sender = new svc::mq::MqSender();
        ASSERT_TRUE(g_sender->Start(g_mq->amqp_uri()).ok());
        g_cfg = new svc::config::ServiceConfig();
        g_cfg->ConfigurationCenter = "apollo";
        g_cfg->APIService.ListeningIP = "127.0.0.1";
        g_cfg->APIService.LanAddr = "127.0.0.1";
        g_port = qorv::test::free_tcp_port();
        g_cfg->APIService.ListeningPort = g_port;
        g_cfg->JWTKeyInterface.SetAll("k", "k", "");
        g_cfg->JWTKeyInterface.Expire = 60;
        g_control = new FakeControl();
        g_control->mq = g_sender;
        // The alarm route reads no table: a pool that never connects will do.
        svc::database::MysqlOptions o;
        o.Host = "127.0.0.1";
        o.Port = 1;
        o.DBName = "none";
        std::shared_ptr<svc::database::MysqlDB> db;
        ASSERT_TRUE(svc::database::MysqlDB::Open(o, db).ok());
        g_api = new api::RecordingApi(*g_cfg, db, nullptr, nullptr, *g_control);
        ASSERT_TRUE(g_api->start().ok());
    }
    void TearDown() override
    {
        // The API goes first, since its handlers call into g_control and, through it, the sender.
        // The null checks serve a SetUp that stopped halfway; delete accepts null anyway.
        if (g_api) g_api->stop();
        delete g_api;
        delete g_control;
        if (g_sender) g_sender->Stop();
        delete g_sender;
        delete g_cfg;
        delete g_mq;
    }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Gives the local time `delta` seconds from now as 14 digits, so at(-1200) is twenty minutes ago.
// Two calls can fall into different seconds.
std::string at(int64_t delta) { return recorder::FormatCompactTime(recorder::UnixToLocal(time(nullptr) + delta)); }
std::string dateTimeAt(const std::string &compact)
{
    // Turns the 14 digits into the form with dashes and colons, which is how the published message
    // carries its times.
    std::string out;
    recorder::CompactToDateTime(compact, out);
    return out;
}

// Handing over the interface keys makes Post sign the request; the missing-token check calls Post
// itself with a null key pointer.
Reply alarm(const json &body) { return Post("127.0.0.1", g_port, "recordings/alarm/start", body.dump(), &g_cfg->JWTKeyInterface); }

json alarmBody(const std::string &dev, int64_t ch, const std::string &id, const std::string &s, const std::string &e)
{
    return {{"device_id", dev}, {"channel_id", ch}, {"alarm_id", id}, {"start_time", s}, {"end_time", e}, {"storage_days", 7}};
}

// Two kinds of refusal are told apart: an empty required field gives 1004, while a time that is
// malformed, in the future or too far from its partner gives 1006.
TEST(archivist_api_alarm, RouteChecksTheAlarm)
{
    // Taken once for the whole table. The end at(-99) lies 1300 - 99 = 1201 s later, one more than
    // allowed, and a second passing between the two calls can only lengthen that span.
    const std::string s = at(-1300);
    struct Case {
        const char *name;
        json body;
        int code;
    } cases[] = {
        {"no alarm id", alarmBody("A1", 1, "", s, at(-200)), 1004},
        {"no device", alarmBody("", 1, "x", s, at(-200)), 1004},
        {"no start", alarmBody("A1", 1, "x", "", at(-200)), 1004},
        {"no end", alarmBody("A1", 1, "x", s, ""), 1004},
        {"start in the future", alarmBody("A1", 1, "x", at(60), at(70)), 1006},
        {"span 1201 s", alarmBody("A1", 1, "x", s, at(-99)), 1006},
        {"dashes", alarmBody("A1", 1, "x", "2024-05-01 10:00:00", at(-200)), 1006},
        {"month 13", alarmBody("A1", 1, "x", "20241301000000", at(-200)), 1006},
    };
    for (const auto &c : cases) EXPECT_EQ(alarm(c.body).code(), c.code) << c.name;
    // A body that is not JSON is answered by the HTTP status alone, so the status is compared here
    // and not a code.
    EXPECT_EQ(Post("127.0.0.1", g_port, "recordings/alarm/start", "{", &g_cfg->JWTKeyInterface).status, 422);
    EXPECT_EQ(Post("127.0.0.1", g_port, "recordings/alarm/start", alarmBody("A1", 1, "x", s, at(-100)).dump(), nullptr).code(),
              21016);
}

TEST(archivist_api_alarm, UnrecordedChannelsArePublishedRecordedOnesAreNot)
{
    qorv::test::AmqpTestClient c;
    ASSERT_TRUE(c.open(*g_mq));
    ASSERT_TRUE(c.exchange("paas.archivist.exchange", "topic"));
    // Bound before the first alarm is posted, because an exchange drops a message that matches no
    // queue.
    ASSERT_TRUE(c.queue("alarm_recordings_test", "paas.archivist.exchange", "alarm_recording"));
    {
        // The lock is needed since the running API may read the set from its own threads. Keys
        // have the form device-channel, as FakeControl builds them.
        std::lock_guard<std::mutex> g(g_control->mu);
        g_control->existing = {"REC1-2"};
    }
    // Exactly 1200 s, starting this second minus 1200: accepted; the end
    // has passed at once.
    const std::string s = at(-1200), e = at(0);
    // Its span is 1300 - 150 = 1150 s, so the route accepts it with 1000 although nothing may be
    // published for a channel the core already records.
    ASSERT_EQ(alarm(alarmBody("REC1", 2, "held", at(-1300), at(-150))).code(), 1000);
    Reply r = alarm(alarmBody("PUB1", 2, "sent", s, e));
    ASSERT_EQ(r.code(), 1000);
    EXPECT_EQ(r.data(), json::object());
    auto got = c.get("alarm_recordings_test", std::chrono::seconds(30));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->routing_key, "alarm_recording");
    EXPECT_EQ(got->exchange, "paas.archivist.exchange");
    json m = json::parse(got->body);
    EXPECT_EQ(m["message_type"], "alarm_recording");
    EXPECT_EQ(m["message_source"], "archivist");
    EXPECT_TRUE(m["message_id"].is_number_integer());
    // The channel arrives as the number 2 and leaves as the text "2"; both times change from 14
    // digits to the dashed form, and storage_days stays a number.
    EXPECT_EQ(m["data"], (json{{"device_id", "PUB1"}, {"channel_id", "2"}, {"start_time", dateTimeAt(s)},
                               {"end_time", dateTimeAt(e)}, {"alarm_id", "sent"}, {"storage_days", 7}}));
    // The recorded channel's alarm (ending earlier, so acted on first) sent nothing.
    EXPECT_FALSE(c.get("alarm_recordings_test", std::chrono::milliseconds(300)).has_value());
}

// A writer of its own, with the outcomes reported to the test.
struct WriterProbe {
    // Guards outcomes, published and recorded, which the writer's callbacks touch while the test
    // thread reads or waits.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<alarmRecordingInfo, svc::Error>> outcomes;
    std::vector<svc::mq::MQAlarmRecordingMessageData> published;
    std::set<std::string> recorded;
    // Declared last and so destroyed first: the writer's callbacks use the mutex, the condition
    // variable and the vectors above, which must still exist while it ends.
    std::unique_ptr<alarmRecordingWriterWrapper> w;

    // With start set to false nothing takes notices from the queue, so a small capacity can be
    // filled on purpose.
    explicit WriterProbe(bool start = true, size_t capacity = 1000)
    {
        alarmRecordingWriterWrapper::Options o;
        o.recordingTaskExists = [this](const std::string &d, const std::string &c) {
            std::lock_guard<std::mutex> g(mu);
            // The slash keeps dev01/2 and dev0/12 apart; joined without it, both would read
            // dev012.
            return recorded.count(d + "/" + c) > 0;
        };
        o.publish = [this](const svc::mq::MQAlarmRecordingMessageData &d) {
            std::lock_guard<std::mutex> g(mu);
            published.push_back(d);
            return svc::Error();
        };
        o.onHandled = [this](const alarmRecordingInfo &i, const svc::Error &e) {
            std::lock_guard<std::mutex> g(mu);
            outcomes.emplace_back(i, e);
            cv.notify_all();
        };
        o.queueCapacity = capacity;
        w = std::make_unique<alarmRecordingWriterWrapper>(o);
        if (start) w->start();
    }
    // Returns a copy made under the lock once n outcomes are there or 30 s have gone by. It can
    // hold fewer than n, so callers check the size.
    std::vector<std::pair<alarmRecordingInfo, svc::Error>> waitOutcomes(size_t n)
    {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait_for(lk, std::chrono::seconds(30), [&] { return outcomes.size() >= n; });
        return outcomes;
    }
};

// A repeated alarm id is not refused by StartAlarm, which returns success for it; the refusal
// shows up later, as an outcome with the text "repeat alarm_id".
TEST(archivist_api_alarm, AlarmTablesRefuseRepeatsPerChannel)
{
    WriterProbe p;
    p.recorded = {"dev01/2", "dev0/12"};
    const std::string s = at(-100), e = at(-50);
    ASSERT_TRUE(p.w->StartAlarm("dev01", "2", "a1", s, e, 3).ok());
    ASSERT_TRUE(p.w->StartAlarm("dev01", "2", "a1", s, e, 3).ok());
    // Another channel whose digits run together with its device the same way.
    ASSERT_TRUE(p.w->StartAlarm("dev0", "12", "a1", s, e, 3).ok());
    // An end before the start is accepted and acted on at once.
    ASSERT_TRUE(p.w->StartAlarm("dev01", "2", "a2", s, at(-200), 3).ok());
    auto out = p.waitOutcomes(4);
    ASSERT_EQ(out.size(), 4u);
    int repeats = 0;
    // Counts the refusals and looks at no position, so the order in which the outcomes arrive does
    // not matter.
    for (const auto &[i, e2] : out) repeats += e2.failed() && e2.text() == "repeat alarm_id";
    EXPECT_EQ(repeats, 1);
    EXPECT_EQ(p.w->alarmIDs("dev01", "2"), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(p.w->alarmIDs("dev0", "12"), (std::vector<std::string>{"a1"}));
    EXPECT_TRUE(p.published.empty());
    // The bucket is the sum of the character codes modulo 100: 97 + 98 = 195, which gives 95.
    EXPECT_EQ(alarmRecordingWriterWrapper::getBucketIndex("ab"), (size_t)(('a' + 'b') % 100));
}

TEST(archivist_api_alarm, ProgressNoticesAreDrainedOrTimeOut)
{
    {
        WriterProbe p;  // started: the consumer drains
        // Three times the default capacity of 1000, so all the calls can succeed only if the
        // consumer empties the queue meanwhile.
        for (int i = 0; i < 3000; ++i) ASSERT_TRUE(p.w->handleRecordingProcessChange("d", "1").ok());
    }
    WriterProbe idle(false, 4);  // no consumer
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(idle.w->handleRecordingProcessChange("d", "1").ok());
    auto t0 = std::chrono::steady_clock::now();
    // The fifth notice meets a full queue of four. It has to wait before giving up, hence the
    // lower bound of 900 ms on a clock that time changes do not move.
    svc::Error e = idle.w->handleRecordingProcessChange("d", "1");
    EXPECT_EQ(e.text(), "timeout when add msg to queue");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
}

TEST(archivist_api_alarm, StoppedWriterDropsWaitingAlarms)
{
    WriterProbe p;
    // The end lies 600 s ahead, so the alarm is still waiting when stop() is called; it must
    // vanish with neither an outcome nor a message.
    ASSERT_TRUE(p.w->StartAlarm("W1", "1", "late", at(0), at(600), 1).ok());
    EXPECT_EQ(p.w->waiting(), 1u);
    p.w->stop();
    EXPECT_TRUE(p.outcomes.empty());
    EXPECT_TRUE(p.published.empty());
}

// Times the clock cannot hold (before 1677, after 2262) or whose distance
// it cannot hold are refused as invalid, never computed with.
TEST(archivist_api_alarm, TimesOutsideTheClockAreRefused)
{
    WriterProbe p;
    // The first four rows have at least one time beyond the clock. In the last row both times fit,
    // but they lie about 584 years apart, and a signed 64-bit count of nanoseconds spans only
    // about 292.
    const struct {
        std::string start, end;
    } cases[] = {
        {"22700101000000", "22700101000100"},
        {at(-100), "22700101000000"},
        {at(-100), "99991231235959"},
        {"16000101000000", at(-50)},
        {"16780101000000", "22620101000000"},
    };
    for (const auto &c : cases) {
        svc::Error e = p.w->StartAlarm("F1", "1", "far", c.start, c.end, 1);
        EXPECT_EQ(e.text(), "invalid params") << c.start << " " << c.end;
    }
    // A refused alarm must not be left in the waiting set either.
    EXPECT_EQ(p.w->waiting(), 0u);
}

}  // namespace
