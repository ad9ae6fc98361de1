// extgate's device hashes and health record against a real Redis: the
// fields a login writes, a logout that only marks the device offline, the
// health record's key and expiry, and a Redis that stops answering -- the
// gateway lives on and the device hash catches up once Redis is back.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "service/config_manager.h"
#include "service/redis_records.h"
#include "tests/support/redis_server.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

using namespace extgate;
using qorv::test::RedisServer;

namespace {

class ExtgateRecords : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        redis = new RedisServer("pw-records");
        ASSERT_EQ(redis->start(), 0);
    }
    static void TearDownTestSuite() { delete redis; }

    static std::string field(const std::string &key, const std::string &name)
    {
        auto r = redis->command({"HGET", key, name});
        return r.str;
    }
    static long long fieldCount(const std::string &key) { return redis->command({"HLEN", key}).integer; }

    static void connect(RegisterRedisClient &c)
    {
        c.init(redis->host(), redis->port(), redis->password());
        ASSERT_EQ(c.connect(), 0);
    }
    // The tests run the maintenance passes themselves.
    static void connect(DeviceRedisClient &c)
    {
        c.init(redis->host(), redis->port(), redis->password());
        c.setMaintenancePeriod(0);
        ASSERT_EQ(c.connect(), 0);
    }

    static RedisServer *redis;
};

RedisServer *ExtgateRecords::redis;

TEST_F(ExtgateRecords, LoginWritesTheEightFieldsAndASecondLoginOverwritesThem)
{
    DeviceRedisClient c;
    c.setGateway("10.1.2.3", 8011, "IDC-7");
    connect(c);
    const time_t before = time(nullptr);
    ASSERT_EQ(c.addDevice("dev-a", "192.168.1.20", "Onvif", 1), 0);
    const std::string key = "QORV:dev-a";
    EXPECT_EQ(fieldCount(key), 8);
    EXPECT_EQ(field(key, "das_ip"), "10.1.2.3");
    EXPECT_EQ(field(key, "das_port"), "8011");
    EXPECT_EQ(field(key, "device_ip"), "192.168.1.20");
    EXPECT_EQ(field(key, "device_status"), "1");
    EXPECT_EQ(field(key, "idc_id"), "IDC-7");
    EXPECT_EQ(field(key, "access_protocol"), "Onvif");
    EXPECT_EQ(field(key, "das_support_tolm"), "1");
    long long login = std::stoll(field(key, "login_time"));
    EXPECT_GE(login, before);
    EXPECT_LE(login, time(nullptr));
    EXPECT_EQ(redis->ttl(key), -1);  // no expiry
    EXPECT_EQ(c.GetDeviceAccessProtocol("dev-a"), "Onvif");

    c.setGateway("10.9.9.9", 9000, "IDC-8");
    ASSERT_EQ(c.addDevice("dev-a", "192.168.1.21", "QuanLoXDQIPDirect", 1), 0);
    EXPECT_EQ(fieldCount(key), 8);
    EXPECT_EQ(field(key, "das_ip"), "10.9.9.9");
    EXPECT_EQ(field(key, "das_port"), "9000");
    EXPECT_EQ(field(key, "device_ip"), "192.168.1.21");
    EXPECT_EQ(field(key, "idc_id"), "IDC-8");
    EXPECT_EQ(field(key, "access_protocol"), "QuanLoXDQIPDirect");
}

TEST_F(ExtgateRecords, LogoutOnlyMarksTheDeviceOffline)
{
    DeviceRedisClient c;
    c.setGateway("10.1.2.3", 8011, "");
    connect(c);
    ASSERT_EQ(c.addDevice("dev-b", "192.168.1.30", "Onvif", 1), 0);
    ASSERT_EQ(c.deleteDevice("dev-b"), 0);
    EXPECT_EQ(fieldCount("QORV:dev-b"), 8);
    EXPECT_EQ(field("QORV:dev-b", "device_status"), "0");
    EXPECT_EQ(field("QORV:dev-b", "device_ip"), "192.168.1.30");
    // A device that never logged in gets a hash holding only the status.
    ASSERT_EQ(c.deleteDevice("dev-never"), 0);
    EXPECT_EQ(fieldCount("QORV:dev-never"), 1);
    EXPECT_EQ(field("QORV:dev-never", "device_status"), "0");
    EXPECT_EQ(c.GetDeviceAccessProtocol("dev-unknown"), "");
}

TEST_F(ExtgateRecords, HealthRecordKeyAndExpiry)
{
    struct Case {
        std::string first, second, key;
    } cases[] = {
        {"ONVIF", "10.0.0.5", "PAAS:GBSIGNAL:ONVIF:10.0.0.5"},
        {"QUANLOXDQIPDIRECT", "a:b", "PAAS:GBSIGNAL:QUANLOXDQIPDIRECT:a:b"},
    };
    RegisterRedisClient c;
    connect(c);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.key);
        ASSERT_EQ(c.reportHealth("{\"v\":1}", k.first, k.second), 0);
        EXPECT_EQ(redis->get(k.key), "{\"v\":1}");
        long long ttl = redis->ttl(k.key);
        EXPECT_GT(ttl, 15);
        EXPECT_LE(ttl, 20);
    }
}

// Before: a reconnect that failed wrote a FATAL line, which ends the
// process, and the login was lost.  Now the write fails, the gateway goes
// on, and the device hash is written once Redis answers again.
TEST_F(ExtgateRecords, RedisThatStopsAnsweringNeitherEndsTheGatewayNorLosesTheLogin)
{
    DeviceRedisClient c;
    c.setGateway("10.1.2.3", 8011, "");
    connect(c);
    c.setReplyTimeout(300);
    RegisterRedisClient h;
    connect(h);
    h.setReplyTimeout(300);

    redis->suspend();
    EXPECT_EQ(c.addDevice("dev-c", "192.168.1.40", "Onvif", 1), 1);
    EXPECT_EQ(c.deleteDevice("dev-d"), 1);
    EXPECT_EQ(h.reportHealth("x", "ONVIF", "10.0.0.6"), 1);
    EXPECT_EQ(c.pendingCount(), 2u);
    EXPECT_EQ(c.retryPending(), 2u);
    redis->resume();

    EXPECT_EQ(c.retryPending(), 0u);
    EXPECT_EQ(field("QORV:dev-c", "device_status"), "1");
    EXPECT_EQ(field("QORV:dev-c", "device_ip"), "192.168.1.40");
    EXPECT_EQ(field("QORV:dev-d", "device_status"), "0");
    EXPECT_EQ(h.reportHealth("x", "ONVIF", "10.0.0.6"), 0);
    EXPECT_EQ(redis->get("PAAS:GBSIGNAL:ONVIF:10.0.0.6"), "x");
}

// A write waiting for a device is superseded by the device's next one: a
// logout that could not be written must not overwrite a later login.
TEST_F(ExtgateRecords, LaterWriteSupersedesTheWaitingOne)
{
    DeviceRedisClient c;
    c.setGateway("10.1.2.3", 8011, "");
    connect(c);
    c.setReplyTimeout(300);
    c.setAwayPause(0);  // the next write tries Redis again at once
    ASSERT_EQ(c.addDevice("dev-e", "192.168.1.50", "Onvif", 1), 0);
    redis->suspend();
    EXPECT_EQ(c.deleteDevice("dev-e"), 1);
    redis->resume();
    ASSERT_EQ(c.addDevice("dev-e", "192.168.1.50", "Onvif", 1), 0);
    EXPECT_EQ(c.pendingCount(), 0u);
    EXPECT_EQ(field("QORV:dev-e", "device_status"), "1");
}

}  // namespace

namespace {

// A Redis that comes back without its data (restarted without persistence:
// the keys gone, every connection dropped) gets every device hash again from
// the maintenance pass, with the devices' own login times.
TEST_F(ExtgateRecords, DeviceHashesComeBackAfterRedisLostThem)
{
    DeviceRedisClient c;
    c.setGateway("10.1.2.3", 8011, "IDC-9");
    connect(c);
    ASSERT_EQ(c.addDevice("dev-r1", "192.168.2.1", "Onvif", 1), 0);
    ASSERT_EQ(c.addDevice("dev-r2", "192.168.2.2", "QuanLoXDQIPDirect", 1), 0);
    ASSERT_EQ(c.deleteDevice("dev-r3"), 0);
    const std::string login1 = field("QORV:dev-r1", "login_time");
    EXPECT_EQ(c.maintain(), 0u);  // nothing lost: nothing written

    ASSERT_TRUE(redis->command({"FLUSHALL"}).ok);
    redis->command({"CLIENT", "KILL", "TYPE", "normal"});
    EXPECT_EQ(c.maintain(), 3u);
    EXPECT_EQ(fieldCount("QORV:dev-r1"), 8);
    EXPECT_EQ(field("QORV:dev-r1", "login_time"), login1);
    EXPECT_EQ(field("QORV:dev-r1", "idc_id"), "IDC-9");
    EXPECT_EQ(field("QORV:dev-r2", "access_protocol"), "QuanLoXDQIPDirect");
    EXPECT_EQ(field("QORV:dev-r3", "device_status"), "0");
    EXPECT_EQ(fieldCount("QORV:dev-r3"), 1);
}

}  // namespace

namespace {

// A client the program did not give the gateway fields takes them from the
// gateway's configuration.
TEST_F(ExtgateRecords, GatewayFieldsDefaultToTheConfiguration)
{
    qorv::test::TempDir dir("extgate-records-cfg");
    const std::string path = dir.file("extgate.yaml");
    ASSERT_TRUE(qorv::test::write_file(path, "configuration_center: local\n"
                                             "api_service:\n  listening_ip: 10.4.4.4\n  listening_port: 8123\n"
                                             "rabbitmq:\n  ip: 127.0.0.1\n  port: 5672\n  username: u\n  password: p\n"
                                             "jwt:\n  secret: s\nalertdesk:\n  addr: 127.0.0.1:1\n"
                                             "host:\n  idc_id: IDC-CFG\n"));
    extgate::CConfigManager cfg;
    cfg.setSecretOpener([](const std::string &, std::vector<ApolloProperty> &) { return 0; });
    ASSERT_EQ(cfg.loadLocalConfig(path), 0);
    DeviceRedisClient c(&cfg);
    connect(c);
    ASSERT_EQ(c.addDevice("dev-cfg", "192.168.3.1", "Onvif", 1), 0);
    EXPECT_EQ(field("QORV:dev-cfg", "das_ip"), "10.4.4.4");
    EXPECT_EQ(field("QORV:dev-cfg", "das_port"), "8123");
    EXPECT_EQ(field("QORV:dev-cfg", "idc_id"), "IDC-CFG");
}

}  // namespace

namespace {

// Before: during an outage every device write waited through its own
// command and reconnect time-outs (a thousand logins, a thousand rounds).
// Now the first write finds Redis away and the following ones wait for the
// maintenance pass at once; it writes them all when Redis is back.
TEST_F(ExtgateRecords, OutageCostsOneRoundNotOnePerDevice)
{
    DeviceRedisClient c;
    c.setGateway("10.1.2.3", 8011, "");
    connect(c);
    c.setReplyTimeout(300);
    c.setAwayPause(60000);
    const unsigned long before = c.connectAttempts();
    redis->suspend();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(c.addDevice("dev-o" + std::to_string(i), "192.168.4.1", "Onvif", 1), 1);
    EXPECT_EQ(c.connectAttempts() - before, 1u);
    EXPECT_EQ(c.pendingCount(), 20u);
    redis->resume();
    EXPECT_EQ(c.maintain(), 20u);
    EXPECT_EQ(c.pendingCount(), 0u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(field("QORV:dev-o" + std::to_string(i), "device_status"), "1") << i;
}

}  // namespace

namespace {

// The program only connects the client: the maintenance pass runs from
// then on, by itself.
TEST_F(ExtgateRecords, MaintenanceStartsWithTheConnection)
{
    DeviceRedisClient c;
    c.setGateway("10.1.2.3", 8011, "");
    c.init(redis->host(), redis->port(), redis->password());
    c.setMaintenancePeriod(50);
    ASSERT_EQ(c.connect(), 0);
    ASSERT_EQ(c.addDevice("dev-m", "192.168.5.1", "Onvif", 1), 0);
    redis->command({"DEL", "QORV:dev-m"});
    EXPECT_TRUE(qorv::test::wait_for([&] { return field("QORV:dev-m", "device_status") == "1"; }, 20000));
    EXPECT_EQ(c.startMaintenance(), -1);  // runs already
}

}  // namespace

namespace {

// A gateway that ended without its logouts left its devices online: at
// the next start the hashes that name it (and only those) say offline.
TEST_F(ExtgateRecords, HashesLeftOnlineByAnEarlierRunAreMarkedOfflineAtStart)
{
    struct Case {
        const char *id, *das_ip, *das_port, *status, *after;
    } cases[] = {
        {"stale-own", "10.7.7.7", "8077", "1", "0"},
        {"stale-other-port", "10.7.7.7", "8078", "1", "1"},
        {"stale-other-host", "10.7.7.8", "8077", "1", "1"},
        {"own-offline", "10.7.7.7", "8077", "0", "0"},
    };
    for (const Case &k : cases)
        ASSERT_TRUE(redis->command({"HSET", std::string("QORV:") + k.id, "das_ip", k.das_ip, "das_port", k.das_port,
                                    "device_status", k.status})
                        .ok);
    // A key of the prefix that is no hash is left alone.
    ASSERT_TRUE(redis->command({"SET", "QORV:not-a-hash", "x"}).ok);
    DeviceRedisClient c;
    c.setGateway("10.7.7.7", 8077, "");
    connect(c);
    EXPECT_EQ(c.markStaleDevicesOffline(), 1u);
    for (const Case &k : cases) EXPECT_EQ(field(std::string("QORV:") + k.id, "device_status"), k.after) << k.id;
    EXPECT_EQ(redis->command({"GET", "QORV:not-a-hash"}).str, "x");
    EXPECT_EQ(c.markStaleDevicesOffline(), 0u);
}

// At a clean stop every device the gateway last wrote online says offline;
// the others keep what they said.
TEST_F(ExtgateRecords, DevicesWrittenOnlineAreMarkedOfflineAtStop)
{
    DeviceRedisClient c;
    c.setGateway("10.8.8.8", 8088, "");
    connect(c);
    ASSERT_EQ(c.addDevice("stop-online", "192.168.5.1", "Onvif", 1), 0);
    ASSERT_EQ(c.addDevice("stop-refused", "192.168.5.2", "Onvif", 0), 0);
    ASSERT_EQ(c.addDevice("stop-gone", "192.168.5.3", "Onvif", 1), 0);
    ASSERT_EQ(c.deleteDevice("stop-gone"), 0);
    EXPECT_EQ(c.markKnownDevicesOffline(), 1u);
    EXPECT_EQ(field("QORV:stop-online", "device_status"), "0");
    EXPECT_EQ(field("QORV:stop-online", "device_ip"), "192.168.5.1");
    EXPECT_EQ(field("QORV:stop-refused", "device_status"), "0");
    EXPECT_EQ(field("QORV:stop-gone", "device_status"), "0");
    // The maintenance pass that writes lost hashes again writes them offline.
    ASSERT_TRUE(redis->command({"DEL", "QORV:stop-online"}).ok);
    c.maintain();
    c.maintain();
    c.maintain();
    EXPECT_EQ(field("QORV:stop-online", "device_status"), "0");
    EXPECT_EQ(c.markKnownDevicesOffline(), 0u);
}

}  // namespace
