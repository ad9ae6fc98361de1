// The migration worker over a real MariaDB, Redis (gateway records and the
// lock) and RabbitMQ (logout notices), with the real key agent's master key
// and a stand-in for the gateways' send_cmd route.  Passes are driven by
// hand, with an injected clock deciding which instances are dead.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/keld_agent_client.h"
#include "fleetreg/core/content_crypto.h"
#include "fleetreg/core/migration.h"
#include "fleetreg/tests/fake_send_cmd_gateway.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"

namespace {

using namespace qorv::test;
using fleetreg::test::FakeGateway;
using nlohmann::json;

class FleetregMigration : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        agent = new KeldAgentProcess();
        ASSERT_EQ(agent->set_master_key("mk-m", "0123456789abcdef0123456789abcdef"), 0);
        ASSERT_EQ(agent->start(), 0);
        svc::config::GetKeldAgentClient().SetSocketFileName(agent->socket_path());
        ASSERT_TRUE(svc::config::loadMasterKeyListFromAgentOnce("config", true).ok());
        db = new MariaDbServer("fleetreg_mig", "fleetreg");
        ASSERT_EQ(db->start(), 0);
        redis = new RedisServer();
        ASSERT_EQ(redis->start(), 0);
        mq = new RabbitMqServer();
        ASSERT_EQ(mq->start(), 0);
        gw = new FakeGateway();
        reg = new fleetreg::Registry();
        std::shared_ptr<svc::database::MysqlDB> h;
        ASSERT_TRUE(svc::database::OpenMysql(db->user(), db->password(), db->host(), db->port(), db->database(), 10, h)
                        .ok());
        reg->store = std::make_shared<fleetreg::store::Store>(h);
        ASSERT_TRUE(reg->store->CreateTables().ok());
        ASSERT_TRUE(svc::database::OpenRedisPool(redis->host(), redis->port(), "", reg->redis).ok());
        reg->options.Ability = {true, true, true, true};
        reg->monitor = std::make_shared<fleetreg::ServiceMonitor>();
        reg->notices = std::make_shared<fleetreg::gateway::NoticeQueue>();
        pub = std::make_shared<fleetreg::mq::DeviceStatusPublisher>();
        ASSERT_TRUE(pub->Start(fleetreg::mq::BrokerURI(mq->user(), mq->password(), mq->host(), mq->port())).ok());
        amqp = new AmqpTestClient();
        ASSERT_TRUE(amqp->open(*mq));
        ASSERT_TRUE(amqp->exchange(fleetreg::mq::kDeviceStatusExchange, "topic"));
        ASSERT_TRUE(amqp->queue("logout", fleetreg::mq::kDeviceStatusExchange, "device.status.logout"));
    }
    static void TearDownTestSuite()
    {
        pub->Stop();
        pub.reset();
        delete amqp;
        reg->monitor->Stop();
        reg->notices->Stop();
        delete reg;
        delete gw;
        delete mq;
        delete redis;
        delete db;
        svc::config::StopMasterKeyReload();
        delete agent;
    }
    void SetUp() override
    {
        db->sql("DELETE FROM fleetreg_third_device; DELETE FROM fleetreg_third_platform; "
                "DELETE FROM fleetreg_access_controller; DELETE FROM fleetreg_data_migration_service;");
        redis->command({"FLUSHALL"});
        worker = std::make_unique<fleetreg::DataMigrationWorker>(*reg, pub, "127.0.0.1:8091");
        fleetreg::MigrationTiming t;
        t.rowPause = std::chrono::milliseconds(0);
        worker->SetTimingForTest(t, svc::utils::RedisLockTiming{std::chrono::milliseconds(10000),
                                                                 std::chrono::milliseconds(200),
                                                                 std::chrono::milliseconds(8000)});
        worker->SetClockForTest([this] { return now; });
    }
    void TearDown() override { worker.reset(); }

    // A living instance record and the monitor's view of it.
    void Live(const std::string &key, const std::string &idc, int load)
    {
        json v{{"addr", "198.51.100.9"},  {"inner_online_ip", "10.9.9.9"},  {"online_port", "7000"},
               {"idc_id", idc},           {"accesss_protocol", "x"},        {"local_http_ip", "127.0.0.1"},
               {"local_http_port", std::to_string(gw->port())}, {"sip_server_id", ""}, {"sip_server_domain", ""},
               {"payload_device", std::to_string(load)},         {"update_time", "2024-05-31 10:00:00"}};
        ASSERT_TRUE(redis->set(key, v.dump()));
    }
    void Refresh()
    {
        if (!started) {
            reg->monitor->Start(reg->redis, reg->store, false, std::chrono::hours(1));
            while (reg->monitor->Cycles() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            started = true;
        } else {
            reg->monitor->RefreshOnce();
        }
    }
    void DeadService(const std::string &name, const std::string &proto, const std::string &time)
    {
        ASSERT_EQ(db->sql("INSERT INTO fleetreg_data_migration_service (server_name, access_protocol, migrate_status,"
                          " update_time) VALUES ('" + name + "','" + proto + "','not_need_migrate','" + time + "');"),
                  0);
    }
    void ThirdDevice(const std::string &table, const std::string &id, const std::string &proto,
                     const std::string &key, const std::string &idc, const std::string &password = "dev-pw")
    {
        fleetreg::crypto::SealedSecret s;
        ASSERT_TRUE(fleetreg::crypto::Seal(password, s).ok());
        ASSERT_EQ(db->sql("INSERT INTO " + table + " (device_id, username, password, device_ip, device_port, "
                          "extgate_ip, extgate_port, extgate_key, idc_id, access_protocol, migrate_status, "
                          "auth_password_iv, auth_password_work_key, auth_password_work_key_iv, master_key_id) VALUES ('" +
                          id + "','admin','" + s.Cipher + "','192.0.2.1',80,'old',1,'" + key + "','" + idc + "','" +
                          proto + "','not_need_migrate','" + s.Iv + "','" + s.WorkKey + "','" + s.WorkKeyIv + "','" +
                          s.MasterKeyId + "');"),
                  0);
    }
    std::string Row(const std::string &table, const std::string &id)
    {
        std::string out;
        db->sql("SELECT extgate_key, extgate_ip, migrate_status FROM " + table + " WHERE device_id = '" + id + "';",
                &out);
        return out;
    }
    // Local "YYYY-MM-DD hh:mm:ss" of now + d.
    std::string At(std::chrono::seconds d)
    {
        time_t s = std::chrono::system_clock::to_time_t(now + d);
        struct tm tm {};
        localtime_r(&s, &tm);
        char buf[32];
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        return buf;
    }

    static KeldAgentProcess *agent;
    static MariaDbServer *db;
    static RedisServer *redis;
    static RabbitMqServer *mq;
    static FakeGateway *gw;
    static fleetreg::Registry *reg;
    static std::shared_ptr<fleetreg::mq::DeviceStatusPublisher> pub;
    static AmqpTestClient *amqp;
    static bool started;
    std::unique_ptr<fleetreg::DataMigrationWorker> worker;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};
KeldAgentProcess *FleetregMigration::agent = nullptr;
MariaDbServer *FleetregMigration::db = nullptr;
RedisServer *FleetregMigration::redis = nullptr;
RabbitMqServer *FleetregMigration::mq = nullptr;
FakeGateway *FleetregMigration::gw = nullptr;
fleetreg::Registry *FleetregMigration::reg = nullptr;
std::shared_ptr<fleetreg::mq::DeviceStatusPublisher> FleetregMigration::pub;
AmqpTestClient *FleetregMigration::amqp = nullptr;
bool FleetregMigration::started = false;

TEST_F(FleetregMigration, DevicesOfADeadInstanceMoveWithinTheirIdc)
{
    const std::string dead = "PAAS:GBSIGNAL:QUANLOXDQIPDIRECT:10.0.0.1:5060";
    DeadService(dead, "QuanLoXDQIPDirect", At(std::chrono::seconds(-181)));
    DeadService("PAAS:GBSIGNAL:QUANLOXDQIPDIRECT:10.0.0.2:5060", "QuanLoXDQIPDirect", At(std::chrono::seconds(-170)));
    ThirdDevice("fleetreg_third_device", "m-1", "QuanLoXDQIPDirect", dead, "IDC-A");
    ThirdDevice("fleetreg_third_device", "m-2", "QuanLoXDQIPDirect", dead, "IDC-B");
    ThirdDevice("fleetreg_third_device", "m-dahua", "Dahua", dead, "IDC-A");
    ThirdDevice("fleetreg_third_device", "m-other", "QuanLoXDQIPDirect", "PAAS:GBSIGNAL:QUANLOXDQIPDIRECT:10.0.0.2:5060",
                "IDC-A");
    // Two living instances in IDC-A (the lighter one is chosen), one in IDC-C.
    Live("PAAS:GBSIGNAL:QUANLOXDQIPDIRECT:10.0.0.3:5060", "IDC-A", 50);
    Live("PAAS:GBSIGNAL:QUANLOXDQIPDIRECT:10.0.0.4:5060", "IDC-A", 7);
    Live("PAAS:GBSIGNAL:QUANLOXDQIPDIRECT:10.0.0.5:5060", "IDC-C", 0);
    Refresh();
    ASSERT_TRUE(worker->TakeLock().ok());
    const size_t sent = gw->Count();
    ASSERT_TRUE(worker->RunPass());
    EXPECT_EQ(worker->LastPass().marked, 2);
    EXPECT_EQ(worker->LastPass().moved, 1);
    EXPECT_EQ(worker->LastPass().failed, 1);
    EXPECT_EQ(Row("fleetreg_third_device", "m-1"),
              "PAAS:GBSIGNAL:QUANLOXDQIPDIRECT:10.0.0.4:5060\t198.51.100.9\tmigrate_finish\n");
    // No living instance in IDC-B: the device stays where it was, marked failed.
    EXPECT_EQ(Row("fleetreg_third_device", "m-2"), dead + "\told\tmigrate_fail\n");
    EXPECT_EQ(Row("fleetreg_third_device", "m-dahua"), dead + "\told\tnot_need_migrate\n");
    EXPECT_EQ(Row("fleetreg_third_device", "m-other"),
              "PAAS:GBSIGNAL:QUANLOXDQIPDIRECT:10.0.0.2:5060\told\tnot_need_migrate\n");
    std::string state;
    db->sql("SELECT server_name, migrate_status FROM fleetreg_data_migration_service ORDER BY server_name;", &state);
    EXPECT_EQ(state, dead + "\tmigrate_finish\nPAAS:GBSIGNAL:QUANLOXDQIPDIRECT:10.0.0.2:5060\tnot_need_migrate\n");
    FakeGateway::Got got;
    ASSERT_TRUE(gw->WaitFor(sent + 1, got));
    EXPECT_EQ(got.id, "m-1");
    EXPECT_EQ(got.body["method"], "add_device");
    EXPECT_EQ(got.body["param"]["password"], "dev-pw");
    EXPECT_EQ(gw->Count(), sent + 1);
    auto logout = amqp->get("logout", std::chrono::seconds(20));
    ASSERT_TRUE(logout.has_value());
    json j = json::parse(logout->body);
    EXPECT_EQ(j["data"]["param"]["device_id"], "m-2");

    // The next pass retries the failed row without a second notice; once an
    // instance lives in its IDC, it moves.
    ASSERT_TRUE(worker->RunPass());
    EXPECT_EQ(Row("fleetreg_third_device", "m-2"), dead + "\told\tmigrate_fail\n");
    Live("PAAS:GBSIGNAL:QUANLOXDQIPDIRECT:10.0.0.6:5060", "IDC-B", 1);
    Refresh();
    ASSERT_TRUE(worker->RunPass());
    EXPECT_EQ(Row("fleetreg_third_device", "m-2"),
              "PAAS:GBSIGNAL:QUANLOXDQIPDIRECT:10.0.0.6:5060\t198.51.100.9\tmigrate_finish\n");
    EXPECT_FALSE(amqp->get("logout", std::chrono::milliseconds(300)).has_value());
}

TEST_F(FleetregMigration, RefusedAddsAndDeletedDevicesAreNotMoved)
{
    const std::string dead = "PAAS:GBSIGNAL:ACCESSCTRL:10.0.0.1:5060";
    DeadService(dead, "AccessCtrl", At(std::chrono::seconds(-600)));
    ThirdDevice("fleetreg_access_controller", "c-1", "AccessCtrl", dead, "");
    ThirdDevice("fleetreg_access_controller", "c-2", "AccessCtrl", dead, "");
    // No access-controller gateway lives: every row fails and stays on its
    // old instance.
    Refresh();
    ASSERT_TRUE(worker->TakeLock().ok());
    worker->AddDeletedDevices({"c-2"});
    ASSERT_TRUE(worker->RunPass());
    EXPECT_EQ(Row("fleetreg_access_controller", "c-1"), dead + "\told\tmigrate_fail\n");
    EXPECT_EQ(Row("fleetreg_access_controller", "c-2"), dead + "\told\tneed_migrate\n");
    auto logout = amqp->get("logout", std::chrono::seconds(20));
    ASSERT_TRUE(logout.has_value());
    EXPECT_EQ(json::parse(logout->body)["data"]["param"]["device_id"], "c-1");
}

// An access-controller gateway is recorded by the monitor like the other
// migratable kinds (a grid gateway is not); once its record is gone and its
// row is older than 180 s, its controllers move to a living one.
TEST_F(FleetregMigration, AccessControllersLeaveADeadControllerGateway)
{
    const std::string old = "PAAS:GBSIGNAL:ACCESSCTRL:10.0.0.1:9100";
    const std::string next = "PAAS:GBSIGNAL:ACCESSCTRL:10.0.0.2:9100";
    auto record = [](const std::string &proto) {
        return json{{"addr", "198.51.100.9"}, {"inner_online_ip", "10.9.9.9"}, {"online_port", "7000"},
                    {"idc_id", ""}, {"accesss_protocol", proto}, {"local_http_ip", "127.0.0.1"},
                    {"local_http_port", std::to_string(gw->port())}, {"sip_server_id", ""}, {"sip_server_domain", ""},
                    {"payload_device", "0"}, {"update_time", "2024-05-31 10:00:00"}}
            .dump();
    };
    ASSERT_TRUE(redis->set(old, record("AccessCtrl")));
    ASSERT_TRUE(redis->set("PAAS:GBSIGNAL:GDW517GRID:10.0.0.3:5060", record("GDW517Grid")));
    {
        fleetreg::ServiceMonitor recorder;
        recorder.SetScanPause(std::chrono::milliseconds(0));
        recorder.Start(reg->redis, reg->store, true, std::chrono::hours(1));
        while (recorder.Cycles() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        recorder.Stop();
    }
    std::string booked;
    db->sql("SELECT server_name, access_protocol, migrate_status FROM fleetreg_data_migration_service;", &booked);
    EXPECT_EQ(booked, old + "\tAccessCtrl\tnot_need_migrate\n");
    ThirdDevice("fleetreg_access_controller", "c-a", "AccessCtrl", old, "");
    ThirdDevice("fleetreg_access_controller", "c-b", "AccessCtrl", old, "");

    // The old gateway stops; another one lives.  Its row ages past 180 s.
    ASSERT_TRUE(redis->command({"DEL", old}).ok);
    ASSERT_TRUE(redis->set(next, record("AccessCtrl")));
    Refresh();
    now += std::chrono::seconds(600);
    ASSERT_TRUE(worker->TakeLock().ok());
    const size_t sent = gw->Count();
    ASSERT_TRUE(worker->RunPass());
    EXPECT_EQ(worker->LastPass().marked, 2);
    EXPECT_EQ(worker->LastPass().moved, 2);
    for (const char *id : {"c-a", "c-b"})
        EXPECT_EQ(Row("fleetreg_access_controller", id), next + "\t198.51.100.9\tmigrate_finish\n") << id;
    db->sql("SELECT server_name, migrate_status FROM fleetreg_data_migration_service;", &booked);
    EXPECT_EQ(booked, old + "\tmigrate_finish\n");
    FakeGateway::Got got;
    ASSERT_TRUE(gw->WaitFor(sent + 2, got));
    EXPECT_EQ(got.body["method"], "add_device");
    EXPECT_EQ(got.body["param"]["password"], "dev-pw");
    EXPECT_EQ(got.body["param"]["access_protocol"], "AccessCtrl");
}

TEST_F(FleetregMigration, GatewayRefusalLeavesTheRowUnmoved)
{
    const std::string dead = "PAAS:GBSIGNAL:ONVIF:10.0.0.1";
    DeadService(dead, "Onvif", At(std::chrono::seconds(-600)));
    ThirdDevice("fleetreg_third_device", "o-1", "Onvif", dead, "");
    Live("PAAS:GBSIGNAL:ONVIF:10.0.0.7", "", 0);
    Refresh();
    ASSERT_TRUE(worker->TakeLock().ok());
    gw->answer = 1014;
    ASSERT_TRUE(worker->RunPass());
    gw->answer = 0;
    EXPECT_EQ(Row("fleetreg_third_device", "o-1"), dead + "\told\tmigrate_fail\n");
    ASSERT_TRUE(amqp->get("logout", std::chrono::seconds(20)).has_value());
    ASSERT_TRUE(worker->RunPass());
    EXPECT_EQ(Row("fleetreg_third_device", "o-1"),
              "PAAS:GBSIGNALOnvif:10.0.0.7:" + std::to_string(gw->port()) + "\t198.51.100.9\tmigrate_finish\n");
}

TEST_F(FleetregMigration, APassStopsWhenItsLockIsLost)
{
    const std::string dead = "PAAS:FEDERATOR:QUANLONVXPRO:10.0.0.1:5060";
    DeadService(dead, "QuanLoNvxPro", At(std::chrono::seconds(-600)));
    ASSERT_TRUE(worker->TakeLock().ok());
    // Another instance took the key over.
    ASSERT_TRUE(redis->set(fleetreg::kMigrationLockKey, "10.1.1.1:8091"));
    EXPECT_FALSE(worker->RunPass());
    std::string state;
    db->sql("SELECT migrate_status FROM fleetreg_data_migration_service;", &state);
    EXPECT_EQ(state, "not_need_migrate\n");
    // A second worker cannot take the lock while it is held.
    fleetreg::DataMigrationWorker other(*reg, pub, "127.0.0.2:8091");
    EXPECT_TRUE(other.TakeLock().failed());
}

TEST_F(FleetregMigration, LosingTheLockMidPassStopsBeforeTheNextRow)
{
    const std::string dead = "PAAS:GBSIGNAL:ONVIF:10.0.0.1";
    DeadService(dead, "Onvif", At(std::chrono::seconds(-600)));
    ThirdDevice("fleetreg_third_device", "l-1", "Onvif", dead, "");
    ThirdDevice("fleetreg_third_device", "l-2", "Onvif", dead, "");
    Live("PAAS:GBSIGNAL:ONVIF:10.0.0.8", "", 0);
    Refresh();
    fleetreg::MigrationTiming t;
    t.rowPause = std::chrono::milliseconds(2000);  // room for the takeover between rows
    worker->SetTimingForTest(t, svc::utils::RedisLockTiming{std::chrono::milliseconds(10000),
                                                             std::chrono::milliseconds(200),
                                                             std::chrono::milliseconds(8000)});
    ASSERT_TRUE(worker->TakeLock().ok());
    const size_t sent = gw->Count();
    bool held = true;
    std::thread pass([&] { held = worker->RunPass(); });
    FakeGateway::Got got;
    ASSERT_TRUE(gw->WaitFor(sent + 1, got));  // the first row is being moved
    ASSERT_TRUE(redis->set(fleetreg::kMigrationLockKey, "10.1.1.1:8091"));
    pass.join();
    EXPECT_FALSE(held);
    EXPECT_EQ(gw->Count(), sent + 1);
    std::string moved;
    db->sql("SELECT COUNT(*) FROM fleetreg_third_device WHERE migrate_status = 'migrate_finish';", &moved);
    EXPECT_EQ(moved, "1\n");
    std::string waiting;
    db->sql("SELECT COUNT(*) FROM fleetreg_third_device WHERE migrate_status = 'need_migrate';", &waiting);
    EXPECT_EQ(waiting, "1\n");
}

}  // namespace
