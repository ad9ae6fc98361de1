// The living-instance table read from a real Redis: which records make a
// living instance, the server names, and the choice of instance.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "database/redis_pool.h"
#include "fleetreg/core/service_monitor.h"
#include "tests/support/redis_server.h"

namespace {

using fleetreg::AccessServerInfo;
using fleetreg::ServiceMonitor;
using nlohmann::json;

// All fields are strings, the load included, so a test can pass a load that does not parse. The
// defaults give a record that counts as living, and each test spoils one value at a time. The
// addresses inside are the same for every record, so instances are told apart by their Redis key,
// which comes back as ServerName.
json Record(const std::string &load, const std::string &idc = "", const std::string &port = "8080",
            const std::string &time = "2024-05-31 10:00:00")
{
    return json{{"addr", "198.51.100.1"},     {"inner_online_ip", "10.1.1.1"}, {"online_port", "5060"},
                {"idc_id", idc},              {"accesss_protocol", "T28181"},  {"local_http_ip", "10.1.1.1"},
                {"local_http_port", port},    {"sip_server_id", "sid"},        {"sip_server_domain", "dom"},
                {"payload_device", load},     {"update_time", time}};
}

// One Redis serves the whole suite, while gtest builds a new fixture object for each test, so each
// test has its own pool and a monitor that has not run a cycle yet.
class FleetregMonitor : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        redis = new qorv::test::RedisServer();
        ASSERT_EQ(redis->start(), 0);
    }
    static void TearDownTestSuite() { delete redis; }
    void SetUp() override
    {
        // The server outlives the single test, so records left by an earlier one would be counted
        // as living instances here.
        ASSERT_TRUE(redis->command({"FLUSHALL"}).ok);
        ASSERT_TRUE(svc::database::OpenRedisPool(redis->host(), redis->port(), "", pool).ok());
    }
    void Put(const std::string &key, const json &v) { ASSERT_TRUE(redis->set(key, v.dump())); }
    // The first call in a test starts the monitor and waits until its first cycle is counted.
    // Later calls run one pass on the test's own thread, so the table is up to date when Refresh
    // returns. Records must be put before the call that is meant to see them.
    void Refresh()
    {
        const uint64_t n = monitor.Cycles();
        if (n == 0) {
            // Set before Start so that the very first pass already scans without pauses.
            monitor.SetScanPause(std::chrono::milliseconds(0));
            // With an hour between cycles, the background worker does not run a second pass in the
            // middle of a test.
            monitor.Start(pool, nullptr, false, std::chrono::hours(1));
            while (monitor.Cycles() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } else {
            monitor.RefreshOnce();
        }
    }
    static qorv::test::RedisServer *redis;
    std::shared_ptr<svc::database::RedisPool> pool;
    // Declared after pool, so it is destroyed before the fixture lets go of its own reference to
    // the pool.
    ServiceMonitor monitor;
};
qorv::test::RedisServer *FleetregMonitor::redis = nullptr;

// Five records sit under the T28181 prefix, but only the first two are living. The other three
// each break one rule, and two of them carry no load or a lower one, so a wrongly accepted record
// would change the minimum or the count.
TEST_F(FleetregMonitor, LeastLoadedLivingInstanceWhateverItsIdc)
{
    Put("PAAS:GBSIGNAL:T28181:10.1.1.1:5060", Record("30", "IDC-A"));
    Put("PAAS:GBSIGNAL:T28181:10.1.1.2:5060", Record("12", "IDC-B"));
    Put("PAAS:GBSIGNAL:T28181:10.1.1.3:5060", Record("not-a-number"));
    // A load of 1 would beat 12, so this record would be chosen if its time, written in another
    // format, were accepted.
    Put("PAAS:GBSIGNAL:T28181:10.1.1.4:5060", Record("1", "", "8080", "31/05/2024"));
    // This body is valid JSON but not an object, so parsing alone is not enough to make a record.
    Put("PAAS:GBSIGNAL:T28181:10.1.1.5:5060", json("a JSON string, not a record"));
    Put("PAAS:GBSIGNAL:HIKIPDIRECT:10.1.1.6:5060", Record("0"));  // not a monitored protocol
    Refresh();
    AccessServerInfo s;
    ASSERT_TRUE(monitor.GetMinPayloadGBSIGNAL("T28181", s).ok());
    EXPECT_EQ(s.ServerName, "PAAS:GBSIGNAL:T28181:10.1.1.2:5060");
    EXPECT_EQ(s.payloadDevice, 12);
    ASSERT_TRUE(monitor.GetMinPayloadGBSIGNAL("", s).ok());  // empty means T28181
    EXPECT_EQ(s.ServerName, "PAAS:GBSIGNAL:T28181:10.1.1.2:5060");
    // Loads 30 and 12 remain; the unreadable load, the unreadable time and the bare string are
    // left out.
    EXPECT_EQ(monitor.GetServiceList("T28181").size(), 2u);
    // The HikIPDirect lookup fails even though a record with load 0 was put under HIKIPDIRECT.
    for (const char *p : {"GDW517Grid", "AccessCtrl", "HikIPDirect"})
        EXPECT_EQ(monitor.GetMinPayloadGBSIGNAL(p, s).text(), "unavailable server") << p;
    EXPECT_TRUE(monitor.GetServiceList("HikIPDirect").empty());
    // Here the IDC decides, not the load: IDC-A gives the instance with load 30 although 12 is
    // available in IDC-B.
    ASSERT_TRUE(monitor.GetGbsignalByIdcId("T28181", "IDC-A", s).ok());
    EXPECT_EQ(s.ServerName, "PAAS:GBSIGNAL:T28181:10.1.1.1:5060");
    // Two different failures: T28181 has living instances but none in IDC-Z, while Onvif has no
    // instance whatever the IDC, so its text names the protocol instead.
    EXPECT_EQ(monitor.GetGbsignalByIdcId("T28181", "IDC-Z", s).text(), "no matching service exists,IDC-Z");
    EXPECT_EQ(monitor.GetGbsignalByIdcId("Onvif", "", s).text(), "access service:Onvif none at all");
}

// The gateways of access controllers and grid devices announce themselves
// under the same prefix as the others; each kind is found under its own
// code only, least-loaded first.
TEST_F(FleetregMonitor, AccessControllerAndGridGatewaysAreLiving)
{
    Put("PAAS:GBSIGNAL:ACCESSCTRL:10.3.0.1:9100", Record("7", "IDC-A"));
    Put("PAAS:GBSIGNAL:ACCESSCTRL:10.3.0.2:9100", Record("3", "IDC-B"));
    Put("PAAS:GBSIGNAL:GDW517GRID:10.3.0.3:5060", Record("9"));
    Put("PAAS:GBSIGNAL:GDW517GRID:10.3.0.4:5060", Record("bad"));  // not living
    // Load 0 is lower than those of the other kinds, so it would win their lookups if the kinds
    // were mixed in one list.
    Put("PAAS:GBSIGNAL:T28181:10.3.0.5:5060", Record("0"));
    Refresh();
    struct Case {
        // The protocol as callers spell it; the keys above hold the same code in upper case, for
        // example AccessCtrl and ACCESSCTRL.
        const char *proto;
        const char *least;
        size_t living;
    } cases[] = {
        {"AccessCtrl", "PAAS:GBSIGNAL:ACCESSCTRL:10.3.0.2:9100", 2},
        {"GDW517Grid", "PAAS:GBSIGNAL:GDW517GRID:10.3.0.3:5060", 1},
        {"T28181", "PAAS:GBSIGNAL:T28181:10.3.0.5:5060", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.proto);
        AccessServerInfo s;
        ASSERT_TRUE(monitor.GetMinPayloadGBSIGNAL(c.proto, s).ok());
        EXPECT_EQ(s.ServerName, c.least);
        EXPECT_EQ(monitor.GetServiceList(c.proto).size(), c.living);
    }
    AccessServerInfo s;
    // IDC-A holds load 7 and IDC-B load 3, so a lookup that ignored the IDC would return the other
    // gateway.
    ASSERT_TRUE(monitor.GetGbsignalByIdcId("AccessCtrl", "IDC-A", s).ok());
    EXPECT_EQ(s.ServerName, "PAAS:GBSIGNAL:ACCESSCTRL:10.3.0.1:9100");
    EXPECT_EQ(fleetreg::ServiceMonitor::ServiceKeyPrefixes().size(), 8u);
}

TEST_F(FleetregMonitor, ServerNamesAndExpiry)
{
    Put("PAAS:GBSIGNAL:ONVIF:10.1.2.3", Record("1", "", "8080"));
    Put("PAAS:GBSIGNAL:ONVIF:10.1.2.3:extra", Record("1"));  // five parts: ignored
    Put("PAAS:FEDERATOR:GBCASCADEPLATFORM:10.9.9.9:5061", Record("4"));
    Refresh();
    std::string ip;
    int64_t port = 0;
    // In a server name the protocol follows the prefix without a colon, and in the callers'
    // spelling: PAAS:GBSIGNAL, then Onvif, then address and port.
    ASSERT_TRUE(monitor.GetServerLanAddr("Onvif", "PAAS:GBSIGNALOnvif:10.1.2.3:8080", ip, port).ok());
    EXPECT_EQ(port, 8080);
    EXPECT_EQ(monitor.GetServiceList("Onvif").size(), 1u);
    AccessServerInfo s;
    ASSERT_TRUE(monitor.GetMinPayloadGBSIGNAL("GBCascadePlatform", s).ok());
    // The record was put with an empty idc_id, yet the instance is listed under CENTER.
    EXPECT_EQ(s.IdcId, "CENTER");
    // A record that expired is gone after the next cycle.
    ASSERT_TRUE(redis->command({"DEL", "PAAS:GBSIGNAL:ONVIF:10.1.2.3"}).ok);
    // The second call goes through RefreshOnce, which must drop entries it no longer finds rather
    // than only add new ones.
    Refresh();
    EXPECT_EQ(monitor.GetServerLanAddr("Onvif", "PAAS:GBSIGNALOnvif:10.1.2.3:8080", ip, port).text(),
              "svrName:not found");
}

TEST_F(FleetregMonitor, ManyRecordsOverSeveralScanPages)
{
    for (int i = 0; i < 2500; ++i)
        Put("PAAS:GBSIGNAL:T28181:10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":5060",
            Record(std::to_string(1000 + i)));
    Refresh();
    AccessServerInfo s;
    ASSERT_TRUE(monitor.GetMinPayloadGBSIGNAL("T28181", s).ok());
    EXPECT_EQ(s.payloadDevice, 1000);
    // The exact count shows that no scan page was lost and that no key was listed twice.
    EXPECT_EQ(monitor.GetServiceList("T28181").size(), 2500u);
}

}  // namespace
