// The device events as the drivers raise them, against real peers: the
// status notices on a real RabbitMQ with the device hash in a real Redis,
// and the alarms posted to the real alertdesk (its secrets opened by the
// real key agent, its alarms published on the broker).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>
#include <httplib.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <memory>
#include <regex>
#include <string>

#include "device/device_events.h"
#include "infra/Logging/Logger.h"
#include "service/gateway_utils.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

using namespace extgate;
using namespace qorv::test;

namespace {

const std::string kSecret = "extgate-events-interface-secret-01";

class ExtgateEvents : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("TZ", "Asia/Shanghai", 1);
        tzset();
        dir = new TempDir("extgate-events");
        agent = new KeldAgentProcess();
        ASSERT_EQ(agent->start(), 0);
        db = new MariaDbServer("alertdesk", "alertdesk");
        ASSERT_EQ(db->start(), 0);
        mq = new RabbitMqServer();
        ASSERT_EQ(mq->start(), 0);
        redis = new RedisServer();
        ASSERT_EQ(redis->start(), 0);

        alertdeskPort = free_tcp_port();
        YAML::Node y = YAML::LoadFile(source_dir() + "/services/alertdesk/conf/alertdesk.yaml");
        y["log"]["path"] = dir->file("logs");
        y["log"]["level"] = 1;
        y["keld_agent"]["sock"] = agent->socket_path();
        y["api_service"]["listening_port"] = alertdeskPort;
        y["mysql"]["username"] = db->user();
        y["mysql"]["password"] = agent->encrypt_field(db->password());
        y["mysql"]["port"] = db->port();
        y["mysql"]["dbname"] = db->database();
        y["rabbitmq"]["username"] = mq->user();
        y["rabbitmq"]["password"] = agent->encrypt_field(mq->password());
        y["rabbitmq"]["port"] = mq->port();
        y["rabbitmq"]["tls"] = false;
        y["jwt"]["secret"] = agent->encrypt_field(kSecret);
        YAML::Emitter out;
        out << y;
        ASSERT_TRUE(write_file(dir->file("alertdesk.yaml"), std::string(out.c_str()) + "\n"));
        alertdesk = new ChildProcess({ALERTDESK_BINARY, "-c", dir->file("alertdesk.yaml"), "-v", "2", "-logtostderr"});
        ASSERT_TRUE(alertdesk->wait_output("API service started successfully", 60000)) << alertdesk->out();

        publisher = new MQClient(kDeviceStatusExchange, "topic");
        publisher->init(mq->host(), mq->port(), mq->user(), mq->password());
        ASSERT_EQ(publisher->start(), 0);
        records = new DeviceRedisClient();
        records->setGateway("127.0.0.1", 8011, "IDC-1");
        records->init(redis->host(), redis->port(), redis->password());
        ASSERT_EQ(records->connect(), 0);
    }
    static void TearDownTestSuite()
    {
        delete records;
        delete publisher;
        delete alertdesk;
        delete redis;
        delete mq;
        delete db;
        delete agent;
        delete dir;
    }

    static AlarmReportSettings alarmSettings(const std::string &secret = kSecret)
    {
        AlarmReportSettings s;
        s.host = "127.0.0.1";
        s.port = alertdeskPort;
        s.interface_secret = secret;
        s.issuer = "extgate";
        return s;
    }
    static bool bind(AmqpTestClient &r, const std::string &exchange, const std::string &queue, const std::string &key)
    {
        return r.open(*mq) && r.exchange(exchange, "topic") && r.queue(queue, exchange, key);
    }
    static EventBody body(const char *method)
    {
        auto b = std::make_shared<Json::Value>(Json::objectValue);
        (*b)["method"] = method;
        (*b)["param"]["device_id"] = "cam-9";
        return b;
    }

    static TempDir *dir;
    static KeldAgentProcess *agent;
    static MariaDbServer *db;
    static RabbitMqServer *mq;
    static RedisServer *redis;
    static ChildProcess *alertdesk;
    static int alertdeskPort;
    static MQClient *publisher;
    static DeviceRedisClient *records;
};

TempDir *ExtgateEvents::dir;
KeldAgentProcess *ExtgateEvents::agent;
MariaDbServer *ExtgateEvents::db;
RabbitMqServer *ExtgateEvents::mq;
RedisServer *ExtgateEvents::redis;
ChildProcess *ExtgateEvents::alertdesk;
int ExtgateEvents::alertdeskPort;
MQClient *ExtgateEvents::publisher;
DeviceRedisClient *ExtgateEvents::records;

TEST_F(ExtgateEvents, OnlineAndOfflineArePublishedAndRecorded)
{
    AmqpTestClient r;
    ASSERT_TRUE(bind(r, kDeviceStatusExchange, "ev_login_q", "device.status.#"));
    DeviceEventReporter rep(*publisher, *records, alarmSettings());
    DeviceEventCallbacks cb = rep.callbacks();

    EXPECT_EQ(cb.online({"cam-9", "192.0.2.9", "Onvif", body("login")}), 0);
    auto got = r.get("ev_login_q", std::chrono::seconds(10));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->routing_key, "device.status.login");
    Json::Value env = reader_string_to_json(got->body);
    EXPECT_EQ(env["data"]["method"].asString(), "login");
    EXPECT_EQ(env["data"]["param"]["device_id"].asString(), "cam-9");
    EXPECT_EQ(redis->command({"HGET", "QORV:cam-9", "device_status"}).str, "1");
    EXPECT_EQ(redis->command({"HGET", "QORV:cam-9", "device_ip"}).str, "192.0.2.9");
    EXPECT_EQ(redis->command({"HGET", "QORV:cam-9", "access_protocol"}).str, "Onvif");

    EXPECT_EQ(cb.offline({"cam-9", body("logout")}), 0);
    got = r.get("ev_login_q", std::chrono::seconds(10));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->routing_key, "device.status.logout");
    EXPECT_EQ(reader_string_to_json(got->body)["data"]["method"].asString(), "logout");
    EXPECT_EQ(redis->command({"HGET", "QORV:cam-9", "device_status"}).str, "0");
}

// A login the camera refused is a failure: its notice says 1001 and the
// device hash says offline, also after the device was online.
TEST_F(ExtgateEvents, ARefusedLoginIsRecordedOffline)
{
    AmqpTestClient r;
    ASSERT_TRUE(bind(r, kDeviceStatusExchange, "ev_refused_q", "device.status.login"));
    DeviceEventReporter rep(*publisher, *records, alarmSettings());
    DeviceEventCallbacks cb = rep.callbacks();
    struct Case {
        int code;
        const char *status;
    } cases[] = {{1001, "0"}, {1000, "1"}, {1001, "0"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EventBody b = body("login");
        (*b)["code"] = c.code;
        EXPECT_EQ(cb.online({"cam-refused", "192.0.2.10", "Onvif", b}), 0);
        auto got = r.get("ev_refused_q", std::chrono::seconds(10));
        ASSERT_TRUE(got);
        EXPECT_EQ(reader_string_to_json(got->body)["data"]["code"].asInt(), c.code);
        EXPECT_EQ(redis->command({"HGET", "QORV:cam-refused", "device_status"}).str, c.status);
        // The hash still names the gateway that holds the device.
        EXPECT_EQ(redis->command({"HGET", "QORV:cam-refused", "das_ip"}).str, "127.0.0.1");
    }
}

TEST_F(ExtgateEvents, NoticesGoOutUnderTheirRoutingKeys)
{
    AmqpTestClient r;
    ASSERT_TRUE(bind(r, kDeviceStatusExchange, "ev_notice_q", "device.status.#"));
    DeviceEventReporter rep(*publisher, *records, alarmSettings());
    DeviceEventCallbacks cb = rep.callbacks();
    struct Case {
        std::function<int()> raise;
        const char *key;
        const char *method;
    } cases[] = {
        {[&] { return cb.nameChanged({"cam-8", body("device_name_notice")}); }, "device.status.device_name_notice",
         "device_name_notice"},
        {[&] { return cb.channelStateChanged({"cam-8", body("channel_state_notice")}); },
         "device.status.channel_state_notice", "channel_state_notice"},
        {[&] { return cb.channelNameChanged({"cam-8", body("channel_name_notice")}); },
         "device.status.channel_name_notice", "channel_name_notice"},
        // A driver that sends no body still sends a notice.
        {[&] { return cb.channelNameChanged({"cam-8", nullptr}); }, "device.status.channel_name_notice", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.raise(), 0);
        auto got = r.get("ev_notice_q", std::chrono::seconds(10));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->routing_key, c.key);
        EXPECT_EQ(reader_string_to_json(got->body)["data"]["method"].asString(), c.method);
    }
    // The notices do not touch the device hash.
    EXPECT_FALSE(redis->command({"EXISTS", "QORV:cam-8"}).integer);
}

TEST_F(ExtgateEvents, AlarmBodyAsTheDriversPostIt)
{
    const time_t before = time(nullptr);
    Json::Value b = MakeAlarmReportBody("cam-7", "Gate", 5, 2, "motion_detect");
    EXPECT_EQ(b["method"].asString(), "alarm_report");
    const Json::Value &p = b["param"];
    EXPECT_EQ(p["device_id"].asString(), "cam-7");
    EXPECT_EQ(p["device_name"].asString(), "Gate");
    EXPECT_EQ(p["device_type"].asString(), "nvr");
    EXPECT_EQ(MakeAlarmReportBody("cam-7", "", 3, 0, "x")["param"]["device_type"].asString(), "ipc");
    EXPECT_EQ(p["channel_type"].asString(), "video_input");
    EXPECT_EQ(p["channel_id"].asInt(), 2);
    EXPECT_EQ(p["channel_name"].asString(), "");
    EXPECT_EQ(p["alarm_type"].asString(), "motion_detect");
    EXPECT_EQ(p["alarm_status"].asString(), "pulse");
    EXPECT_FALSE(p["support_snap_image"].asBool());
    // The zone's real offset (the tests run in Shanghai), not a fixed text.
    EXPECT_TRUE(std::regex_match(p["alarm_time"].asString(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00)")))
        << p["alarm_time"].asString();
    // The uuid ends in UTC now as fourteen digits.
    std::smatch m;
    const std::string uuid = p["alarm_uuid"].asString();
    ASSERT_TRUE(std::regex_match(uuid, m, std::regex(R"(cam-7_2_motion_detect_(\d{14}))"))) << uuid;
    struct tm tm {};
    ASSERT_NE(strptime(m[1].str().c_str(), "%Y%m%d%H%M%S", &tm), nullptr);
    const time_t stamp = timegm(&tm);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, time(nullptr));
}

// The real alertdesk takes the alarm (and publishes it); it refuses a token
// under another secret with its {code, msg} envelope, and an unreachable
// alarm service is a failure too.
TEST_F(ExtgateEvents, AlarmsReachAlertdesk)
{
    AmqpTestClient r;
    ASSERT_TRUE(bind(r, "device.alarm.exchange", "ev_alarm_q", "device.alarm.device"));
    DeviceEventReporter rep(*publisher, *records, alarmSettings());
    auto b = std::make_shared<Json::Value>(MakeAlarmReportBody("cam-6", "Door", 3, 0, "motion_detect"));
    EXPECT_EQ(rep.callbacks().alarm({"cam-6", b}), 0) << alertdesk->out();
    auto got = r.get("ev_alarm_q", std::chrono::seconds(10));
    ASSERT_TRUE(got) << alertdesk->out();
    Json::Value pub = reader_string_to_json(got->body);
    EXPECT_EQ(pub["data"]["alarm_uuid"].asString(), (*b)["param"]["alarm_uuid"].asString());
    EXPECT_EQ(pub["data"]["device_id"].asString(), "cam-6");
    EXPECT_TRUE(wait_for([&] { return rep.alarmsPosted() == 1; }, 10000));
    EXPECT_EQ(rep.alarmsFailed(), 0u);

    DeviceEventReporter wrongKey(*publisher, *records, alarmSettings("not-the-alarm-services-secret-00"));
    EXPECT_EQ(wrongKey.reportAlarm({"cam-6", b}), 1);
    DeviceEventReporter noKey(*publisher, *records, alarmSettings(""));
    EXPECT_EQ(noKey.reportAlarm({"cam-6", b}), -1);
    AlarmReportSettings away = alarmSettings();
    away.port = free_tcp_port();
    DeviceEventReporter unreachable(*publisher, *records, away);
    EXPECT_EQ(unreachable.reportAlarm({"cam-6", b}), 1);
}

}  // namespace

namespace {

// An alarm service that cannot be reached, or that refuses the gateway,
// fails every alarm of every camera: the failures are counted, and their
// error lines (the client's and the reporter's) are written once per ten
// seconds each with the count left out, not once per alarm.
TEST_F(ExtgateEvents, FailedAlarmReportsAreLoggedOncePerInterval)
{
    TempDir logs("extgate-alarm-log");
    ASSERT_EQ(Brakmont::Infra::CLogFile::instance()->setLogPath(logs.path().c_str(), "extgate.log"), 0);
    AlarmReportSettings away = alarmSettings();
    away.port = free_tcp_port();
    struct Case {
        const char *name;
        AlarmReportSettings settings;
    };
    const Case cases[] = {
        {"unreachable", away},
        {"refusing", alarmSettings("not-the-alarm-services-secret-00")},
    };
    constexpr int kAlarms = 30;
    const auto started = std::chrono::steady_clock::now();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceEventReporter rep(*publisher, *records, c.settings);
        for (int i = 0; i < kAlarms; ++i) {
            const std::string cam = "cam-f" + std::to_string(i % 3);
            auto b = std::make_shared<Json::Value>(MakeAlarmReportBody(cam, "", 3, 0, "motion_detect"));
            EXPECT_EQ(rep.reportAlarm({cam, b}), 1);
        }
    }
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    Brakmont::Infra::CLogFile::instance()->flush();
    const std::string log = read_file(Brakmont::Infra::CLogFile::instance()->currentPath());
    Brakmont::Infra::CLogFile::instance()->reset();
    // Each statement at most once per interval of the time the alarms took.
    const size_t perStatement = 1 + (size_t)(spent / qorv::LogLimiter::kDefaultIntervalMs);
    EXPECT_LE(count_in(log, "report alarm failed, err="), perStatement) << log.substr(0, 3000);
    EXPECT_LE(count_in(log, "report alarm failed, ip:"), perStatement) << log.substr(0, 3000);
    EXPECT_LE(count_in(log, "report alarm failed, status="), perStatement) << log.substr(0, 3000);
    EXPECT_LE(count_in(log, " request failed, err:"), 2 * perStatement) << log.substr(0, 3000);
}

}  // namespace

namespace {

// Before: an alarm was posted on the driver's thread, which every device
// shares (the ONVIF event pump, the SDK's callback threads), so an alarm
// service that hangs held all of them up to the post's time-out.  Now the
// callback only queues; the queue is bounded.
TEST_F(ExtgateEvents, SlowAlarmServiceHoldsNoDriverThread)
{
    httplib::Server srv;
    std::mutex mu;
    std::condition_variable cv;
    int entered = 0;
    bool release = false;
    srv.Post("/v1/paas/alertdesk/alarm/report", [&](const httplib::Request &, httplib::Response &w) {
        std::unique_lock<std::mutex> g(mu);
        ++entered;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
        w.set_content(R"({"method":"alarm_report","errorcode":{"errorcode":0}})", "application/json");
    });
    const int port = srv.bind_to_any_port("127.0.0.1");
    std::thread t([&] { srv.listen_after_bind(); });
    ASSERT_TRUE(wait_for([&] { return srv.is_running(); }, 10000));

    AlarmReportSettings s = alarmSettings();
    s.port = port;
    auto b = std::make_shared<Json::Value>(MakeAlarmReportBody("cam-5", "", 3, 0, "motion_detect"));
    {
        DeviceEventReporter rep(*publisher, *records, s, 2);
        DeviceEventCallbacks cb = rep.callbacks();
        EXPECT_EQ(cb.alarm({"cam-5", b}), 0);
        {
            // The first alarm is being posted, and held by the service...
            std::unique_lock<std::mutex> g(mu);
            ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return entered == 1; }));
        }
        // ...while the driver's thread goes on: two more wait, a third finds
        // the queue full.
        EXPECT_EQ(cb.alarm({"cam-5", b}), 0);
        EXPECT_EQ(cb.alarm({"cam-5", b}), 0);
        EXPECT_EQ(cb.alarm({"cam-5", b}), 1);
        EXPECT_EQ(rep.alarmsDropped(), 1u);
        {
            std::lock_guard<std::mutex> g(mu);
            release = true;
        }
        cv.notify_all();
        EXPECT_TRUE(wait_for([&] { return rep.alarmsPosted() == 3; }, 20000)) << rep.alarmsPosted();
        EXPECT_EQ(rep.alarmsFailed(), 0u);
    }
    srv.stop();
    t.join();
}

}  // namespace

namespace {

// The devices that hold the callbacks live in the process-wide device
// manager, past the reporter: an event pump raising an alarm while the
// process stops reached a destroyed reporter.  Now its destruction waits for
// the calls under way, and every later call refuses without reaching it.
TEST_F(ExtgateEvents, CallbacksThatOutliveTheReporterRefuseWithoutReachingIt)
{
    AlarmReportSettings away = alarmSettings();
    away.port = free_tcp_port();
    auto b = std::make_shared<Json::Value>(MakeAlarmReportBody("cam-4", "", 3, 0, "motion_detect"));
    auto rep = std::make_unique<DeviceEventReporter>(*publisher, *records, away, 2);
    DeviceEventCallbacks cb = rep->callbacks();

    std::atomic<bool> stop{false};
    std::atomic<int> raised{0};
    std::thread pump([&] {
        while (!stop) {
            cb.alarm({"cam-4", b});
            cb.channelNameChanged({"cam-4", body("device_channel_name_notice")});
            ++raised;
        }
    });
    ASSERT_TRUE(wait_for([&] { return raised.load() > 20; }, 10000));
    rep.reset();  // while the pump raises
    const int before = raised.load();
    ASSERT_TRUE(wait_for([&] { return raised.load() > before + 20; }, 10000));
    stop = true;
    pump.join();

    EXPECT_EQ(cb.alarm({"cam-4", b}), 1);
    EXPECT_EQ(cb.online({"cam-4", "127.0.0.1", "onvif", body("device_online")}), 1);
    EXPECT_EQ(cb.offline({"cam-4", body("device_offline")}), 1);
    EXPECT_EQ(cb.nameChanged({"cam-4", body("device_name_notice")}), 1);
    EXPECT_EQ(cb.channelStateChanged({"cam-4", body("device_channel_state_notice")}), 1);
    EXPECT_EQ(cb.channelNameChanged({"cam-4", body("device_channel_name_notice")}), 1);
}

}  // namespace
