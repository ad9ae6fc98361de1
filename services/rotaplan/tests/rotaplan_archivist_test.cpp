// The record-plan service with real archivist nodes: two archivist
// processes of one IDC (their load records written by themselves into the
// real Redis) recording from Tolm test servers that unitdesk's stand-in
// names, two scheduler instances electing one master over the Redis lock,
// a plan placed on the less loaded node and moved to the other when the
// first dies, and splice tasks forwarded to a node whose status messages on
// RabbitMQ the service follows.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <filesystem>

#include "http_client/http_client.h"
#include "mq/archivist_mq.h"
#include "mq/mq_consumer.h"
#include "rotaplan/config/config.h"
#include "rotaplan/service/api/api.h"
#include "rotaplan/service/recorder/plan_store.h"
#include "rotaplan/service/recorder/scheduler.h"
#include "tests/support/archivist_node.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_server.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using nlohmann::json;
using namespace rotaplan::recorder;
using qorv::test::wait_for;

const std::string kKey = "rotaplan-archivist-interface-key-" + qorv::test::random_text(8);
const std::string kIDC = "idc-r1";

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

json post(int port, const std::string &path, const json &body)
{
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(30, 0);
    auto r = cli.Post(path, {{"Authorization", "Bearer " + bearer()}}, body.dump(), "application/json");
    if (!r) return json();
    return json::parse(r->body, nullptr, false);
}

// unitdesk's stream-URL routes: each device's live stream is one Tolm test
// server; playback is refused (a splice then fails on the node), once the
// test lets the answer go.
class Unitdesk {
public:
    std::map<std::string, int> livePorts;  // device -> Tolm port, set before start

    void holdPlayback(bool hold)
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_hold = hold;
        m_cv.notify_all();
    }
    int playbackAsks() const { return m_asks.load(); }

    int start()
    {
        m_srv.Post("/v1/paas/unitdesk/device/get_livestream_url", [this](const httplib::Request &r, httplib::Response &w) {
            json req = json::parse(r.body, nullptr, false);
            std::string dev = req.is_object() ? req.value("device_id", "") : "";
            auto it = livePorts.find(dev);
            json a = it == livePorts.end()
                         ? json{{"code", 4001}, {"msg", "device offline"}, {"data", {{"tolm_url", ""}}}}
                         : json{{"code", 1000}, {"msg", "success"},
                                {"data", {{"tolm_url", "tolm://127.0.0.1:" + std::to_string(it->second) + "/live/" +
                                                           dev + "_1?token=t"}}}};
            w.set_content(a.dump(), "application/json");
        });
        m_srv.Post("/v1/paas/unitdesk/device/get_recording_playback_url_by_time",
                   [this](const httplib::Request &, httplib::Response &w) {
                       ++m_asks;
                       std::unique_lock<std::mutex> g(m_mu);
                       m_cv.wait_for(g, std::chrono::seconds(30), [this] { return !m_hold; });
                       w.set_content(json{{"code", 4001}, {"msg", "no recording on the device"}}.dump(), "application/json");
                   });
        m_port = m_srv.bind_to_any_port("127.0.0.1");
        if (m_port <= 0) return -1;
        m_thread = std::thread([this] { m_srv.listen_after_bind(); });
        return wait_for([this] { return m_srv.is_running(); }, 5000) ? 0 : -1;
    }
    ~Unitdesk()
    {
        m_srv.stop();
        if (m_thread.joinable()) m_thread.join();
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    httplib::Server m_srv;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_hold = false;
    std::atomic<int> m_asks{0};
};

std::unique_ptr<qorv::test::TolmTestServer> liveSource()
{
    qorv::test::H264Params vp;
    vp.duration_ms = 60000;
    qorv::test::G711Params ap;
    ap.duration_ms = 60000;
    qorv::test::TolmTestServerOptions so;
    so.frames = qorv::test::interleave(qorv::test::h264_frames(vp), qorv::test::g711a_frames(ap));
    so.frame_interval_ms = 10;
    so.stream_info.audio_codec = 1;
    so.stream_info.sample_rate = 8000;
    return std::make_unique<qorv::test::TolmTestServer>(so);
}

qorv::test::KeldAgentProcess *g_agent;
qorv::test::MariaDbServer *g_db;
qorv::test::RedisServer *g_redis;
qorv::test::RabbitMqServer *g_mq;
Unitdesk *g_unitdesk;
std::unique_ptr<qorv::test::TolmTestServer> g_loadSrc, g_planSrc;
qorv::test::ArchivistNode *g_a, *g_b;
std::shared_ptr<svc::database::MysqlDB> g_mysql;
std::shared_ptr<svc::database::RedisPool> g_pool;
PlanStore *g_store;

class Servers : public ::testing::Environment {
public:
    void SetUp() override
    {
        svc::http_client::SetIssuer("rotaplan");
        auto &c = rotaplan::config::GetConfig();
        c.Reset();
        c.JWTKeyInterface.SetAll(kKey, kKey, kKey);
        c.JWTKeyInterface.Expire = 120;

        g_agent = new qorv::test::KeldAgentProcess();
        ASSERT_EQ(g_agent->set_master_key("mk1", std::string(32, 'm')), 0);
        ASSERT_EQ(g_agent->start(), 0);
        g_db = new qorv::test::MariaDbServer("rotaplan_nodes", "rotaplan");
        ASSERT_EQ(g_db->start(), 0);
        ASSERT_EQ(qorv::test::create_archivist_tables(*g_db), 0);
        g_redis = new qorv::test::RedisServer("redis-" + qorv::test::random_text(10));
        ASSERT_EQ(g_redis->start(), 0);
        g_mq = new qorv::test::RabbitMqServer();
        ASSERT_EQ(g_mq->start(), 0);
        g_loadSrc = liveSource();
        ASSERT_EQ(g_loadSrc->start(), 0);
        g_planSrc = liveSource();
        ASSERT_EQ(g_planSrc->start(), 0);
        g_unitdesk = new Unitdesk();
        g_unitdesk->livePorts = {{"devLoad", g_loadSrc->port()}, {"devPlan", g_planSrc->port()}};
        ASSERT_EQ(g_unitdesk->start(), 0);

        qorv::test::ArchivistNodeOptions o;
        o.binary = ARCHIVIST_BINARY;
        o.agent = g_agent;
        o.db = g_db;
        o.redis = g_redis;
        o.mq = g_mq;
        o.unitdeskAddr = g_unitdesk->addr();
        o.interfaceKey = kKey;
        o.idc = kIDC;
        g_a = new qorv::test::ArchivistNode(o, "a");
        ASSERT_EQ(g_a->start(), 0) << g_a->output();
        g_b = new qorv::test::ArchivistNode(o, "b");
        ASSERT_EQ(g_b->start(), 0) << g_b->output();

        ASSERT_TRUE(svc::database::OpenMysql(g_db->user(), g_db->password(), g_db->host(), g_db->port(),
                                             g_db->database(), 10, g_mysql)
                        .ok());
        g_store = new PlanStore(g_mysql);
        ASSERT_TRUE(g_store->CreateTables().ok());
        ASSERT_TRUE(svc::database::OpenRedisPool(g_redis->host(), g_redis->port(), g_redis->password(), g_pool).ok());
    }
    void TearDown() override
    {
        delete g_store;
        g_mysql.reset();
        g_pool.reset();
        delete g_a;
        delete g_b;
        delete g_unitdesk;
        g_loadSrc.reset();
        g_planSrc.reset();
        delete g_mq;
        delete g_redis;
        delete g_db;
        delete g_agent;
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Servers);

SchedulerOptions fast()
{
    SchedulerOptions o;
    o.scanPeriod = std::chrono::milliseconds(200);
    o.passPause = std::chrono::milliseconds(100);
    o.lockRetry = std::chrono::milliseconds(100);
    o.firstRetryPause = std::chrono::milliseconds(200);
    o.maxRetryPause = std::chrono::milliseconds(1000);
    return o;
}

bool nodeRecords(const qorv::test::ArchivistNode &n, const std::string &dev)
{
    json r = post(n.port(), "/v1/paas/archivist/recordings/check_tasks_exists",
                  {{"channels", {{{"device_id", dev}, {"channel_id", 1}}}}});
    return r.is_object() && r.value("code", 0) == 1000 && r["data"]["channels"].is_array() &&
           r["data"]["channels"].size() == 1 && r["data"]["channels"][0].value("exists", false);
}

int64_t reportedPayload(const qorv::test::ArchivistNode &n)
{
    std::string v = g_redis->get(n.recordKey());
    json j = json::parse(v, nullptr, false);
    return j.is_object() ? j.value("payload", (int64_t)-1) : -1;
}

// The node writes the device's recording: an index file below its own disk
// folder holds at least one line (written after the frames it points at).
bool nodeWritesRecording(const qorv::test::ArchivistNode &n, const std::string &dev)
{
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(n.diskDir(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string p = it->path().string();
        if (p.find("/" + dev + "/") != std::string::npos && p.size() > 4 && p.compare(p.size() - 4, 4, ".qdf") == 0 &&
            qorv::test::read_file(p).find('\n') != std::string::npos)
            return true;
    }
    return false;
}

TEST(RotaplanWithArchivist, APlanRecordsOnTheLessLoadedNodeAndResumesOnTheOtherWhenItDies)
{
    // Node b carries one recording of its own: a is the less loaded.
    ASSERT_EQ(post(g_b->port(), "/v1/paas/archivist/recordings/start",
                   {{"channels", {{{"device_id", "devLoad"}, {"channel_id", 1}, {"stream_type", 0}, {"storage_days", 7},
                                   {"all_day", true}, {"time_sections", json::array()}}}}})
                  .value("code", 0),
              1000);
    ASSERT_TRUE(wait_for([] { return reportedPayload(*g_b) == 1; }, 20000)) << g_redis->get(g_b->recordKey());
    EXPECT_EQ(reportedPayload(*g_a), 0);

    RecordPlanScheduler s1(g_store, g_pool, "127.0.0.1", fast()), s2(g_store, g_pool, "127.0.0.1", fast());
    s1.Start();
    s2.Start();
    ASSERT_TRUE(wait_for([&] { return s1.IsMaster() || s2.IsMaster(); }, 10000));
    RecordPlanScheduler *master = s1.IsMaster() ? &s1 : &s2;
    RecordPlanScheduler *follower = master == &s1 ? &s2 : &s1;
    ASSERT_TRUE(wait_for([&] { return master->checkCanToHandleRecordPlan(); }, 10000));
    rotaplan::api::Api api(g_store, follower);
    ASSERT_TRUE(api.Start("127.0.0.1", 0).ok());

    json plan = {{"device_id", "devPlan"}, {"channel_id", 1}, {"idc_id", kIDC}, {"stream_type", 0}, {"storage_days", 7},
                 {"all_day", true}, {"time_sections", json::array()}};
    // Added through the follower's API: the master schedules it.
    json r = post(api.Port(), "/v1/paas/rotaplan/record_plan/start", {{"channels", {plan}}});
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump();
    ASSERT_TRUE(wait_for([] { return nodeRecords(*g_a, "devPlan"); }, 20000)) << g_a->output();
    EXPECT_FALSE(nodeRecords(*g_b, "devPlan"));
    ASSERT_TRUE(wait_for([] { return nodeWritesRecording(*g_a, "devPlan"); }, 30000)) << g_a->output();
    std::string idc, nodeKey;
    ASSERT_TRUE(g_store->QueryArchivistByRecordPlan("devPlan", 1, idc, nodeKey).ok());
    EXPECT_EQ(nodeKey, g_a->recordKey());
    EXPECT_TRUE(master->IsMaster());
    EXPECT_FALSE(follower->IsMaster());
    EXPECT_FALSE(follower->checkCanToHandleRecordPlan());

    // The master ends: the other instance takes the lock, and only it.
    master->Stop();
    ASSERT_TRUE(wait_for([&] { return follower->IsMaster() && follower->checkCanToHandleRecordPlan(); }, 20000));
    EXPECT_EQ(g_redis->get(kMasterLockKey), follower->MasterValue());

    // Node a dies; its record lives on for its 60 s, shortened here to the
    // moment it runs out.
    const std::string deadKey = g_a->recordKey();
    g_a->kill();
    g_redis->command({"PEXPIRE", deadKey, "200"});
    ASSERT_TRUE(wait_for([] { return nodeRecords(*g_b, "devPlan"); }, 30000)) << g_b->output();
    ASSERT_TRUE(wait_for([] { return nodeWritesRecording(*g_b, "devPlan"); }, 30000)) << g_b->output();
    EXPECT_TRUE(wait_for(
        [&] {
            std::string i, k;
            return g_store->QueryArchivistByRecordPlan("devPlan", 1, i, k).ok() && k == g_b->recordKey();
        },
        10000));
    // b now carries both recordings, in its own words.
    EXPECT_TRUE(wait_for([] { return reportedPayload(*g_b) == 2; }, 20000)) << g_redis->get(g_b->recordKey());

    // Stopping the plan stops the recording on b.
    r = post(api.Port(), "/v1/paas/rotaplan/record_plan/stop", {{"channels", {{{"device_id", "devPlan"}, {"channel_id", 1}}}}});
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump();
    EXPECT_TRUE(wait_for([] { return !nodeRecords(*g_b, "devPlan"); }, 20000));
    EXPECT_TRUE(nodeRecords(*g_b, "devLoad"));
    api.Stop();
    follower->Stop();
}

TEST(RotaplanWithArchivist, SpliceTasksGoToANodeAndFollowItsStatusMessages)
{
    // Node a may be gone (the test above); b is the node of the IDC then.
    RecordPlanScheduler s(g_store, g_pool, "127.0.0.1", fast());
    s.Start();
    rotaplan::api::Api api(g_store, &s);
    ASSERT_TRUE(api.Start("127.0.0.1", 0).ok());
    ASSERT_TRUE(wait_for([&] { return s.IsMaster() && s.findArchivistNodeByIDC(kIDC) != nullptr; }, 20000));
    // The service's own queue on the nodes' exchange, bound with the key
    // the nodes publish splice status under.
    svc::mq::MqConsumer consumer;
    svc::mq::ConsumerOptions co;
    co.exchange = "paas.archivist.exchange";
    co.routingKeys = {"splice.recording"};
    co.queue = "paas.rotaplan.queue.nodes";
    ASSERT_EQ(std::string(svc::mq::kSpliceRecordingRoutingKey), co.routingKeys[0]);
    ASSERT_TRUE(consumer.Start(g_mq->amqp_uri(), co, [&](const std::string &b) { return api.handleSpliceRecordingMqMessage(b); }).ok());

    auto query = [&] {
        return post(api.Port(), "/v1/paas/rotaplan/splice/query",
                    {{"start_time", "20000101000000"}, {"end_time", "20991231000000"}, {"page_index", 1}, {"page_size", 10},
                     {"sort_by_time", "DESC"}});
    };
    auto nodeQuery = [&](int port) {
        return post(port, "/v1/paas/archivist/splice/query",
                    {{"start_time", "20000101000000"}, {"end_time", "20991231000000"}, {"page_index", 1}, {"page_size", 10}});
    };
    json task = {{"task_name", "clip"}, {"idc_id", kIDC},
                 {"record_list", {{{"device_id", "devSplice"}, {"channel_id", 1}, {"start_time", "20240531100000"},
                                   {"end_time", "20240531100500"}}}}};
    // The node's puller waits on unitdesk's answer: the task is stored as
    // the node first reports it, and its end comes only as a message.
    g_unitdesk->holdPlayback(true);
    const int asksBefore = g_unitdesk->playbackAsks();
    json r = post(api.Port(), "/v1/paas/rotaplan/device_record/start_splice", task);
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump();
    const std::string id = r["data"].value("task_id", "");
    ASSERT_FALSE(id.empty()) << r.dump();
    const int64_t first = r["data"].value("task_status", (int64_t)0);
    EXPECT_NE(first, 4) << r.dump();
    json q = query();
    ASSERT_EQ(q["data"]["total"], 1) << q.dump();
    EXPECT_NE(q["data"]["tasks"][0]["task_status"], 4);
    // The nodes share their database: b answers for the task wherever it runs.
    json nq = nodeQuery(g_b->port());
    ASSERT_EQ(nq.value("code", 0), 1000) << nq.dump();
    EXPECT_NE(nq["data"]["tasks"].dump().find(id), std::string::npos) << nq.dump();
    ASSERT_TRUE(wait_for([&] { return g_unitdesk->playbackAsks() > asksBefore; }, 20000));
    EXPECT_NE(query()["data"]["tasks"][0]["task_status"], 4);
    // unitdesk has no playback for it: the node fails the task and says so
    // on the exchange; the service's row follows.
    g_unitdesk->holdPlayback(false);
    ASSERT_TRUE(wait_for(
        [&] {
            json q = query();
            return q["data"]["total"] == 1 && q["data"]["tasks"][0]["task_id"] == id && q["data"]["tasks"][0]["task_status"] == 4;
        },
        30000))
        << query().dump();

    // A span over the node's limit is refused by the node and stored nowhere.
    json tooLong = task;
    tooLong["record_list"][0]["end_time"] = "20240531103000";
    r = post(api.Port(), "/v1/paas/rotaplan/device_record/start_splice", tooLong);
    EXPECT_EQ(r.value("code", 0), 1008) << r.dump();
    EXPECT_EQ(r.value("msg", ""), "exceed max duration") << r.dump();
    EXPECT_EQ(query()["data"]["total"], 1);

    r = post(api.Port(), "/v1/paas/rotaplan/splice/delete", {{"task_id", id}});
    EXPECT_EQ(r.value("code", 0), 1000) << r.dump();
    EXPECT_EQ(query()["data"]["total"], 0);
    EXPECT_EQ(nodeQuery(g_b->port())["data"]["total"], 0);
    consumer.Stop();
    api.Stop();
    s.Stop();
}

}  // namespace
