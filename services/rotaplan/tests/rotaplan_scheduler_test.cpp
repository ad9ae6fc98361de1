// The record-plan service against a real MariaDB, Redis and RabbitMQ with
// stand-in recording nodes (their load records in the real Redis, their
// HTTP routes faked) for what a real node cannot be made to do on demand:
// moves between IDCs, a full node and a node that keeps refusing, the
// refusals and restart notices of splice tasks, the lock taken away, and
// the API's checks.  Placement and moves onto real archivist processes are
// in rotaplan_archivist_test.
#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>

#include "fake_archivist.h"
#include "http_client/http_client.h"
#include "log/log.h"
#include "mq/mq_consumer.h"
#include "mq/mq_sender.h"
#include "rotaplan/config/config.h"
#include "rotaplan/service/api/api.h"
#include "rotaplan/service/recorder/nodes.h"
#include "rotaplan/service/recorder/plan_store.h"
#include "rotaplan/service/recorder/scheduler.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using nlohmann::json;
using namespace rotaplan::recorder;
using rotaplan_test::FakeArchivist;

// Signs the tokens made by bearer() and is set as all three interface keys in SetUpTestSuite, so
// calls to the API and the calls the fake nodes receive are checked against the same key.
const std::string kKey = "rotaplan-interface-key-for-tests-0123";
const std::string kPrefix = "PAAS:ARCHIVIST:RECORDER:";

// Makes a fresh token for each call, valid for 60 seconds from now, so a slow test doesn't fail on
// a token made at its start. A failed signing is reported, but the token is still returned.
std::string bearer()
{
    json c;
    c["qorvExp"] = svc::utils::FormatRFC3339Local(time(nullptr) + 60);
    c["qorvIat"] = svc::utils::FormatRFC3339Local(time(nullptr));
    c["qorvIss"] = "bizsvc";
    std::string t;
    EXPECT_TRUE(svc::utils::JwtCreateToken(kKey, c, t).ok());
    return t;
}

// Polls f every 20 ms until it holds or the time is up. f runs many times, so it must be
// repeatable. It is tried at least once even with ms = 0.
template <class F> bool eventually(F f, int ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last try after the deadline, so a condition that came true during the final sleep still
    // counts.
    return f();
}

// Short pauses so that the tests see scans, passes and retries within fractions of a second. The
// retry pause starts at 200 ms and is capped at 800 ms; the try counts in the back-off test depend
// on these two values. Lock timing keeps its defaults here.
SchedulerOptions fast()
{
    SchedulerOptions o;
    o.scanPeriod = std::chrono::milliseconds(100);
    o.passPause = std::chrono::milliseconds(50);
    o.lockRetry = std::chrono::milliseconds(50);
    o.firstRetryPause = std::chrono::milliseconds(200);
    o.maxRetryPause = std::chrono::milliseconds(800);
    return o;
}

// Starts the three servers once for the whole suite and shares them, with the store and the pool,
// through static members. Tests therefore see each other's data unless SetUp clears it, and they
// can't run side by side in one process.
class RotaplanTest : public ::testing::Test {
protected:
    // The order matters: each server must be up before a client is opened on it, and the tables
    // need the store. A failed ASSERT returns from here at once, leaving the later members null.
    static void SetUpTestSuite()
    {
        svc::http_client::SetIssuer("rotaplan");
        db_server = new qorv::test::MariaDbServer("rotaplan_test", "rotaplan");
        ASSERT_EQ(db_server->start(), 0);
        redis = new qorv::test::RedisServer();
        ASSERT_EQ(redis->start(), 0);
        mq_server = new qorv::test::RabbitMqServer();
        ASSERT_EQ(mq_server->start(), 0);
        auto &c = rotaplan::config::GetConfig();
        c.Reset();
        c.JWTKeyInterface.SetAll(kKey, kKey, kKey);
        c.JWTKeyInterface.Expire = 120;
        ASSERT_TRUE(svc::database::OpenMysql(db_server->user(), db_server->password(), db_server->host(),
                                             db_server->port(), db_server->database(), 20, db)
                        .ok());
        store = new PlanStore(db);
        ASSERT_TRUE(store->CreateTables().ok());
        ASSERT_TRUE(svc::database::OpenRedisPool(redis->host(), redis->port(), redis->password(), pool).ok());
    }
    // Takes things down in the reverse direction: the store before its database handle, and both
    // clients before the servers they talk to. Members left null by a set-up that stopped early
    // are harmless to delete or reset.
    static void TearDownTestSuite()
    {
        delete store;
        db.reset();
        pool.reset();
        delete mq_server;
        delete redis;
        delete db_server;
    }
    // Empties Redis, which drops node records and the master lock of the previous test, and then
    // the four tables. The message broker is not cleared, which is why the tests that consume
    // messages each name a queue of their own.
    void SetUp() override
    {
        redis->command({"FLUSHALL"});
        ASSERT_EQ(db_server->sql("delete from rotaplan_record_plan; delete from rotaplan_record_plan_unhandled; "
                                 "delete from rotaplan_splice_task; delete from rotaplan_storage_cfg;"),
                  0);
    }
    // Registers a fake node by writing its load record, and returns the key, which is also the
    // name under which the store records the node for a plan. The internal address and port lead
    // to the fake; the external ones lead nowhere useful. A max of 0 means no limit: a node with
    // payload 50 and max 0 still gets plans.
    static std::string node(const std::string &host, const std::string &stamp, const FakeArchivist &a,
                            const std::string &idc, int payload, int max = 0)
    {
        std::string key = kPrefix + host + "-" + stamp;
        json v = {{"internal_addr", "127.0.0.1"}, {"internal_port", a.port()}, {"external_addr", "1.2.3.4"},
                  {"external_port", 80}, {"idc_id", idc}, {"payload", payload}, {"max", max}};
        // The record lives 60 seconds and nothing renews it, so a test must be done with its node
        // by then.
        redis->command({"SET", key, v.dump(), "EX", "60"});
        return key;
    }
    // Posts with a valid token and returns the parsed reply whatever its HTTP status. If no reply
    // comes, the failure is recorded and a null value returned, so reading "code" from it gives a
    // mismatch and not a crash.
    static json call(int port, const std::string &path, const json &body)
    {
        httplib::Client cli("127.0.0.1", port);
        auto r = cli.Post(path, {{"Authorization", "Bearer " + bearer()}}, body.dump(), "application/json");
        EXPECT_TRUE(r);
        if (!r) return json();
        return json::parse(r->body, nullptr, false);
    }
    // Ignores the result of the lookup: while no node is recorded, n stays empty and matches no
    // node key, which suits polling with eventually().
    static std::string recordedNode(const std::string &dev, int ch)
    {
        std::string idc, n;
        store->QueryArchivistByRecordPlan(dev, ch, idc, n);
        return n;
    }
    // An all-day plan with seven days of storage; the move test looks for that 7 in the body sent
    // to the node.
    static json plan(const std::string &dev, int ch, const std::string &idc)
    {
        return {{"device_id", dev}, {"channel_id", ch}, {"idc_id", idc}, {"stream_type", 0}, {"storage_days", 7},
                {"all_day", true}, {"time_sections", json::array()}};
    }

    static qorv::test::MariaDbServer *db_server;
    static qorv::test::RedisServer *redis;
    static qorv::test::RabbitMqServer *mq_server;
    static std::shared_ptr<svc::database::MysqlDB> db;
    static std::shared_ptr<svc::database::RedisPool> pool;
    static PlanStore *store;
};

// Static members need a definition outside the class; they hold nothing until SetUpTestSuite fills
// them.
qorv::test::MariaDbServer *RotaplanTest::db_server = nullptr;
qorv::test::RedisServer *RotaplanTest::redis = nullptr;
qorv::test::RabbitMqServer *RotaplanTest::mq_server = nullptr;
std::shared_ptr<svc::database::MysqlDB> RotaplanTest::db;
std::shared_ptr<svc::database::RedisPool> RotaplanTest::pool;
PlanStore *RotaplanTest::store = nullptr;

// A plain TEST, since the filter works on key strings alone and needs none of the servers. In the
// first case the stamps share 14 digits and go on with "5" and "123": compared as text "5" would
// win, compared as numbers the longer stamp does.
TEST(RotaplanNodes, TheNewestRecordPerAddressWinsByNumber)
{
    struct Case {
        std::vector<std::string> keys;
        std::vector<std::string> want;
    } cases[] = {
        // Two starts within one second: 5 ms is older than 123 ms.
        {{kPrefix + "10.0.0.1:80-202405311000005", kPrefix + "10.0.0.1:80-20240531100000123"},
         {kPrefix + "10.0.0.1:80-20240531100000123"}},
        {{kPrefix + "10.0.0.1:80-20240531100001001", kPrefix + "10.0.0.1:80-20240531100000999"},
         {kPrefix + "10.0.0.1:80-20240531100001001"}},
        // Host names with "-" are read; the stamp follows the last "-".
        {{kPrefix + "rec-01:80-20240531100000123", kPrefix + "rec-02:80-20240531100000123"},
         {kPrefix + "rec-01:80-20240531100000123", kPrefix + "rec-02:80-20240531100000123"}},
        // Not a stamp: dropped.
        {{kPrefix + "10.0.0.1:80", kPrefix + "10.0.0.1:80-abc", kPrefix + "-20240531100000123"}, {}},
    };
    for (const auto &c : cases) {
        auto got = filterUnexpiredAndDeadArchivist(c.keys);
        // The order of the filter's result is not part of the check, so it is sorted here; the
        // wanted lists must be written in sorted order.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.want);
    }
}

// Follows two channels of one device through start and move: the API stores the plans, the
// scheduler starts them on the node of the plan's IDC, and the move of the device must carry both
// channels over.
TEST_F(RotaplanTest, AMoveStopsTheOldNodeAndStartsOneInTheNewIDC)
{
    FakeArchivist a, b;
    node("rec-a", "20240531100000001", a, "CENTER", 0);
    const std::string kb = node("rec-b", "20240531100000002", b, "idc-9", 0);
    RecordPlanScheduler s(store, pool, "10.0.0.1", fast());
    s.Start();
    // Port 0 lets the system choose a free port, which Port() then tells.
    rotaplan::api::Api api(store, &s);
    ASSERT_TRUE(api.Start("127.0.0.1", 0).ok());
    // No IDC: "CENTER".
    ASSERT_EQ(call(api.Port(), "/v1/paas/rotaplan/record_plan/start", {{"channels", {plan("D2", 1, ""), plan("D2", 2, "")}}})["code"], 1000);
    // Both channels must be seen recording on the old node before the move; otherwise the later
    // check that it no longer records could pass without a stop ever being sent.
    ASSERT_TRUE(a.waitRecording("D2", 2, true, 10000));
    ASSERT_TRUE(a.waitRecording("D2", 1, true, 10000));
    ASSERT_EQ(call(api.Port(), "/v1/paas/rotaplan/record_plan/move", {{"devices", {{{"device_id", "D2"}, {"new_idc_id", "idc-9"}}}}})["code"], 1000);
    ASSERT_TRUE(b.waitRecording("D2", 1, true, 10000));
    ASSERT_TRUE(b.waitRecording("D2", 2, true, 10000));
    EXPECT_TRUE(a.waitRecording("D2", 1, false, 10000));
    // Polled, because the node seeing the start and the store naming the node are two separate
    // events.
    EXPECT_TRUE(eventually([&] { return recordedNode("D2", 2) == kb; }));
    // Our calls carry our own token and the plan's settings.
    auto calls = b.calls("/v1/paas/archivist/recordings/start");
    // Must end the test when there are no calls, as calls[0] is read next.
    ASSERT_FALSE(calls.empty());
    json claims;
    // substr(7) skips the seven characters of "Bearer ", leaving the bare token.
    ASSERT_TRUE(svc::utils::JwtParseHMAC(calls[0].authorization.substr(7), kKey, claims).ok());
    // Recording nodes know this service's calls by the issuer "sockgate".
    EXPECT_EQ(claims["qorvIss"], "sockgate");
    EXPECT_EQ(calls[0].body["channels"][0]["storage_days"], 7);
    s.Stop();
}

TEST_F(RotaplanTest, OnlyOneInstanceIsMasterEvenWithTheSameAddress)
{
    // The same address on purpose: the lock value tells who holds the lock, so two instances with
    // equal values would each take the other's lock for their own.
    RecordPlanScheduler s1(store, pool, "10.0.0.5", fast()), s2(store, pool, "10.0.0.5", fast());
    EXPECT_NE(s1.MasterValue(), s2.MasterValue());
    s1.Start();
    s2.Start();
    ASSERT_TRUE(eventually([&] { return s1.IsMaster() || s2.IsMaster(); }));
    // The roles are fixed once here; the rest of the test relies on the master keeping its lock
    // until it is stopped.
    RecordPlanScheduler &master = s1.IsMaster() ? s1 : s2;
    RecordPlanScheduler &follower = s1.IsMaster() ? s2 : s1;
    // The follower keeps trying every 50 ms; over 20 attempts it never wins.
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(follower.IsMaster());
        EXPECT_EQ(redis->command({"GET", kMasterLockKey}).str, master.MasterValue());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The master stops: it releases the lock and the follower takes over.
    master.Stop();
    ASSERT_TRUE(eventually([&] { return follower.IsMaster(); }));
    EXPECT_EQ(redis->command({"GET", kMasterLockKey}).str, follower.MasterValue());
    follower.Stop();
}

// Overwrites the lock key under a running master and expects three things: the exit callback runs,
// the instance stops being master, and the foreign value stays in Redis even though this instance
// was the last to hold the lock.
TEST_F(RotaplanTest, AMasterThatLosesItsLockStopsSchedulingAndAsksToEnd)
{
    SchedulerOptions o = fast();
    // Renewing every 100 ms makes the loss show quickly. Giving up after 2000 ms stays below the
    // 3000 ms expiry, so a master that can't renew steps down before its key can lapse and be
    // taken by another.
    o.lockTiming.expiry = std::chrono::milliseconds(3000);
    o.lockTiming.renew_pause = std::chrono::milliseconds(100);
    o.lockTiming.give_up_after = std::chrono::milliseconds(2000);
    RecordPlanScheduler s(store, pool, "10.0.0.7", o);
    std::atomic<bool> exited{false};
    // Set before Start, so that no loss of the lock can come before the callback is in place.
    s.SetExitCallback([&] { exited = true; });
    s.Start();
    ASSERT_TRUE(eventually([&] { return s.IsMaster(); }));
    // Another instance's value in the key: the next renewal sees it.
    redis->command({"SET", kMasterLockKey, "someone-else", "EX", "60"});
    ASSERT_TRUE(eventually([&] { return exited.load(); }));
    EXPECT_TRUE(eventually([&] { return !s.IsMaster(); }));
    // The other instance's lock is left alone.
    EXPECT_EQ(redis->command({"GET", kMasterLockKey}).str, "someone-else");
    s.Stop();
}

// The full node carries less load (10 against 50), so load alone would favour it; only its limit
// of 10 rules it out. The roomy node refuses at first, which shows the pauses between tries, and
// then accepts.
TEST_F(RotaplanTest, AFullNodeIsPassedOverAndAFailingStartBacksOff)
{
    FakeArchivist full, roomy;
    node("rec-full", "20240531100000001", full, "idc-1", 10, 10);
    const std::string kr = node("rec-roomy", "20240531100000002", roomy, "idc-1", 50, 0);
    roomy.setStartCode(1004);
    RecordPlanScheduler s(store, pool, "10.0.0.1", fast());
    s.Start();
    // Waits until the scheduler is ready to handle plans, so that the plan stored below meets a
    // scheduler that is already running its passes.
    ASSERT_TRUE(eventually([&] { return s.checkCanToHandleRecordPlan(); }));
    RecordPlan p;
    p.device_id = "D3";
    p.channel_id = 1;
    p.idc_id = "idc-1";
    ASSERT_TRUE(store->StartRecordPlan({p}).ok());
    ASSERT_TRUE(eventually([&] { return !roomy.calls("/v1/paas/archivist/recordings/start").empty(); }));
    // Taken once the first try has been seen, so the two seconds below begin at about that try.
    // The value only serves the failure message.
    const auto first = std::chrono::steady_clock::now();
    // Pauses of 200, 400, 800, 800 ms: at most five tries in two seconds
    // (a pass every 50 ms without them would make some forty).
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const size_t tries = roomy.calls("/v1/paas/archivist/recordings/start").size();
    // With the pauses above, tries fall at about 0, 200, 600 and 1400 ms, the next at 2200. At
    // least two shows that a refused plan is tried again; the upper bound of six leaves room for
    // timing.
    EXPECT_GE(tries, 2u);
    EXPECT_LE(tries, 6u) << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first).count() << " ms";
    EXPECT_TRUE(full.calls("/v1/paas/archivist/recordings/start").empty());
    // The reservation of a failed start is given back.
    EXPECT_EQ(s.Payload(kr), 50);
    roomy.setStartCode(1000);
    // Once the node accepts, the plan must start by itself: the waiting retry, at most about 800
    // ms away, picks it up without a new request.
    ASSERT_TRUE(roomy.waitRecording("D3", 1, true, 10000));
    s.Stop();
}

TEST_F(RotaplanTest, ApiChecksTokensBodiesAndBounds)
{
    // No scheduler is passed, so this API answers as an instance that isn't master. Checks and
    // store access must work all the same.
    rotaplan::api::Api api(store, nullptr);
    ASSERT_TRUE(api.Start("127.0.0.1", 0).ok());
    httplib::Client cli("127.0.0.1", api.Port());
    auto r = cli.Post("/v1/paas/rotaplan/record_plan/start", R"({"channels":[]})", "application/json");
    ASSERT_TRUE(r);
    // The empty list would be refused with 1004 (see below), so 21016 shows that the missing token
    // is noticed before the body is judged.
    EXPECT_EQ(json::parse(r->body)["code"], 21016);
    httplib::Headers h{{"Authorization", "Bearer " + bearer()}};
    json big = json::array();
    // 1001 entries, one over a limit of 1000. Each entry is well formed, so only the length can be
    // the reason for the refusal.
    for (int i = 0; i < 1001; ++i) big.push_back({{"device_id", "D"}, {"channel_id", i}});
    // Three bodies that can't be read as a request: broken JSON, a number given as a string, and a
    // list that is too long. They get status 422 with no body, unlike readable requests with
    // illegal values, which get a JSON reply with code 1004.
    for (const std::string &body : {std::string("{not json"), std::string(R"({"channels":[{"channel_id":"1"}]})"),
                                    json{{"channels", big}}.dump()}) {
        r = cli.Post("/v1/paas/rotaplan/record_plan/stop", h, body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 422) << body.substr(0, 40);
        EXPECT_TRUE(r->body.empty());
    }
    EXPECT_EQ(call(api.Port(), "/v1/paas/rotaplan/record_plan/start", {{"channels", json::array()}}), json({{"code", 1004}, {"msg", "illegal parameters"}, {"data", nullptr}}));
    // 101 and -1 are out of range, while 100 just below is accepted and must then be found in the
    // store.
    for (int v : {101, -1}) EXPECT_EQ(call(api.Port(), "/v1/paas/rotaplan/storage_cfg/set_threshold", {{"storage_threshold", v}})["code"], 1004);
    EXPECT_EQ(call(api.Port(), "/v1/paas/rotaplan/storage_cfg/set_threshold", {{"storage_threshold", 100}})["code"], 1000);
    int64_t t = 0;
    ASSERT_TRUE(store->GetStorageThreshold(t).ok());
    EXPECT_EQ(t, 100);
    // Device ids are values, never SQL.
    json q = call(api.Port(), "/v1/paas/rotaplan/record_plan/query_by_channel",
                  {{"channels", {{{"device_id", "x' or '1'='1"}, {"channel_id", 1}}}}});
    EXPECT_EQ(q["code"], 1000);
    EXPECT_TRUE(q["data"]["channels"].empty());
    for (const json &bad : {json{{"start_time", "2024"}, {"end_time", "20240531100000"}, {"page_index", 1}, {"page_size", 10}},
                            json{{"start_time", "20240531100000"}, {"end_time", "20240531100000"}, {"page_index", 1}, {"page_size", 10}, {"sort_by_time", "sideways"}},
                            json{{"start_time", "20240231100000"}, {"end_time", "20240531100000"}, {"page_index", 0}, {"page_size", 10}}})
        EXPECT_EQ(call(api.Port(), "/v1/paas/rotaplan/splice/query", bad)["code"], 1004) << bad.dump();
    // Only days of the calendar pass: 29 February in leap years alone.
    const struct {
        const char *start;
        int code;
    } days[] = {
        {"20230229100000", 1004}, {"19000229000000", 1004}, {"20240230000000", 1004}, {"20240431000000", 1004},
        {"20240531100060", 1004}, {"20240229100000", 1000}, {"20000229000000", 1000}, {"20241231235959", 1000},
    };
    // The end time lies after each start in the table, so the start time alone decides the code.
    // 1900 is refused because centuries are leap years only when divisible by 400, as 2000 is; a
    // seconds value of 60 is refused too.
    for (const auto &d : days)
        EXPECT_EQ(call(api.Port(), "/v1/paas/rotaplan/splice/query",
                       {{"start_time", d.start}, {"end_time", "20250101000000"}, {"page_index", 1}, {"page_size", 10}})["code"],
                  d.code)
            << d.start;
    // A follower knows no node: the empty splice reply.
    json s = call(api.Port(), "/v1/paas/rotaplan/device_record/start_splice",
                  {{"task_name", "t"}, {"record_list", {{{"device_id", "D"}, {"channel_id", 1}, {"start_time", "20240531100000"}, {"end_time", "20240531100500"}}}}});
    // Two codes are at work: the outer 1006 is this service's answer, while the inner object has
    // the form of a node's reply, with zero and empty values because no node was asked.
    EXPECT_EQ(s["code"], 1006);
    EXPECT_EQ(s["data"], json({{"code", 0}, {"msg", ""}, {"data", {{"task_id", ""}, {"task_status", 0}}}}));
}

// Takes one splice task through its life: handed to a node, stored as status 1, moved to 2 and 4
// by messages through the real broker, and deleted. The consumer hands each message to the API's
// own handler.
TEST_F(RotaplanTest, SpliceTasksGoToANodeAndFollowItsStatusMessages)
{
    FakeArchivist a;
    node("rec-a", "20240531100000001", a, "CENTER", 0);
    RecordPlanScheduler s(store, pool, "10.0.0.1", fast());
    s.Start();
    rotaplan::api::Api api(store, &s);
    ASSERT_TRUE(api.Start("127.0.0.1", 0).ok());
    // A splice request needs a known node, so wait until the scheduler has read the load record.
    ASSERT_TRUE(eventually([&] { return s.findArchivistNodeByIDC("CENTER") != nullptr; }));
    svc::mq::MqConsumer consumer;
    svc::mq::ConsumerOptions co;
    co.exchange = "paas.archivist.exchange";
    co.routingKeys = {"splice.recording"};
    co.queue = "paas.rotaplan.queue.test";
    // The consumer must be running before anything is published: a topic exchange drops messages
    // for which no queue is bound.
    ASSERT_TRUE(consumer.Start(mq_server->amqp_uri(), co, [&](const std::string &b) { return api.handleSpliceRecordingMqMessage(b); }).ok());

    ASSERT_EQ(call(api.Port(), "/v1/paas/rotaplan/storage_cfg/set_threshold", {{"storage_threshold", 80}})["code"], 1000);
    // The 5 given here must not reach the node; the stored threshold of 80 is what it has to
    // receive. No IDC is given either, and the node is sent "CENTER".
    json task = {{"task_name", "t1"}, {"storage_threshold", 5},
                 {"record_list", {{{"device_id", "D"}, {"channel_id", 1}, {"start_time", "20240531100000"}, {"end_time", "20240531100500"}}}}};
    json r = call(api.Port(), "/v1/paas/rotaplan/device_record/start_splice", task);
    ASSERT_EQ(r["code"], 1000) << r.dump();
    EXPECT_EQ(r["data"]["task_id"], "task-1");
    auto sent = a.calls("/v1/paas/archivist/splice/device_record/start");
    // Exactly one request may be sent, and sent[0] is read next.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body["storage_threshold"], 80);
    EXPECT_EQ(sent[0].body["idc_id"], "CENTER");
    // A node's refusal comes back as it was and stores nothing.
    a.setSpliceCode(1008);
    r = call(api.Port(), "/v1/paas/rotaplan/device_record/start_splice", task);
    EXPECT_EQ(r["code"], 1008);
    EXPECT_EQ(r["msg"], "exceed max duration");

    // The time range spans a century, so whatever is stored is found, and the total counts the
    // stored tasks. A total of 1 after two requests shows that the refused one left no row.
    auto query = [&] {
        return call(api.Port(), "/v1/paas/rotaplan/splice/query",
                    {{"start_time", "20000101000000"}, {"end_time", "20991231000000"}, {"page_index", 1}, {"page_size", 10}, {"sort_by_time", "DESC"}});
    };
    json q = query();
    ASSERT_EQ(q["code"], 1000);
    ASSERT_EQ(q["data"]["total"], 1);
    EXPECT_EQ(q["data"]["tasks"][0]["task_status"], 1);
    // 14 characters is the length of a time written like 20240531100000.
    EXPECT_EQ(q["data"]["tasks"][0]["create_time"].get<std::string>().size(), 14u);

    svc::mq::MqSender sender;
    ASSERT_TRUE(sender.Start(mq_server->amqp_uri()).ok());
    // An ASSERT in this lambda only leaves the lambda; the test goes on and fails at the wait that
    // follows.
    auto publish = [&](const json &data) {
        svc::mq::mqMessage m;
        m.message_id = 1;
        m.message_type = "splice_recording";
        m.message_source = "archivist";
        m.push_time = svc::mq::createPushTime();
        m.data = data;
        svc::mq::Message msg;
        ASSERT_TRUE(svc::mq::createMsg("paas.archivist.exchange", "topic", "splice.recording", m, msg).ok());
        ASSERT_TRUE(sender.Publish(std::move(msg)).ok());
    };
    publish({{"task_id", "task-1"}, {"task_status", 2}, {"task_status_desc", "running"}, {"archivist_restarted", false}, {"archivist_ip", "127.0.0.1"}, {"last_task_status", 1}});
    // Status 2 must be seen before the next message goes out. Sent together, the task could pass
    // from 1 to 4 between two polls and this wait would never succeed.
    ASSERT_TRUE(eventually([&] { return query()["data"]["tasks"][0]["task_status"] == 2; }));
    // A restart notice carries no task id. The task has to be found from the rest: the address,
    // which equals the internal address in the node's record, and last status 2, which the
    // previous message brought about.
    publish({{"task_id", ""}, {"task_status", 4}, {"task_status_desc", "error: service restarted"}, {"archivist_restarted", true}, {"archivist_ip", "127.0.0.1"}, {"last_task_status", 2}});
    ASSERT_TRUE(eventually([&] { return query()["data"]["tasks"][0]["task_status"] == 4; }));

    ASSERT_EQ(call(api.Port(), "/v1/paas/rotaplan/splice/delete", {{"task_id", "task-1"}}), json({{"code", 1000}, {"msg", "success"}}));
    EXPECT_EQ(query()["data"]["total"], 0);
    // Deleting the same task again finds nothing and is answered with 1006, not with success.
    EXPECT_EQ(call(api.Port(), "/v1/paas/rotaplan/splice/delete", {{"task_id", "task-1"}})["code"], 1006);
    sender.Stop();
    // The consumer's handler calls into the API, so it is stopped while the API still exists.
    consumer.Stop();
    s.Stop();
}

// Uses the consumer alone, without the API or the store: the handler fails each time, so the same
// message keeps coming back and the deliveries can be counted.
TEST_F(RotaplanTest, AMessageThatKeepsFailingIsRetriedWithAGrowingPause)
{
    svc::mq::MqConsumer consumer;
    svc::mq::ConsumerOptions co;
    co.exchange = "paas.archivist.exchange";
    co.routingKeys = {"splice.recording"};
    co.queue = "paas.rotaplan.queue.poison";
    co.firstRetryPause = std::chrono::milliseconds(200);
    co.maxRetryPause = std::chrono::milliseconds(800);
    // Atomic, since the handler counts deliveries while the test polls the number.
    std::atomic<int> seen{0};
    ASSERT_TRUE(consumer.Start(mq_server->amqp_uri(), co, [&](const std::string &) {
                            ++seen;
                            return svc::Error::New("database is down");
                        }).ok());
    svc::mq::MqSender sender;
    ASSERT_TRUE(sender.Start(mq_server->amqp_uri()).ok());
    svc::mq::Message msg;
    svc::mq::mqMessage m;
    // The content doesn't matter, as the handler never looks at it.
    m.data = {{"task_id", "x"}};
    ASSERT_TRUE(svc::mq::createMsg("paas.archivist.exchange", "topic", "splice.recording", m, msg).ok());
    ASSERT_TRUE(sender.Publish(std::move(msg)).ok());
    ASSERT_TRUE(eventually([&] { return seen.load() >= 1; }));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // 200 + 400 + 800 ms of pauses: a handful of deliveries, not thousands.
    EXPECT_GE(seen.load(), 2);
    // Deliveries fall at about 0, 200, 600 and 1400 ms, so around four are expected. The lower
    // bound shows that a failed message isn't dropped; the upper one shows that the pauses are
    // kept.
    EXPECT_LE(seen.load(), 6);
    sender.Stop();
    consumer.Stop();
}

}  // namespace
