// The registry's inner methods as the real fleetreg calls them: a camera
// added to fleetreg (real MariaDB, Redis and key agent) is assigned to this
// gateway from the record the gateway keeps in Redis, registers over SIP
// (sipp) with the digest fleetreg checks, and is then changed through
// fleetreg's own routes: a channel added and updated ("add_gb_channel",
// "update_gb_channel"), its transport and authentication switched
// ("update_device"), and the device deleted ("del_device").  Each change
// arrives on the gateway's inner send_cmd route with fleetreg's bearer
// token.  Waits are on the gateway's log lines and sipp.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "device_manager.h"
#include "gb_gateway_rig.h"
#include "gb_log_watch.h"
#include "gbsignal/config/config.h"
#include "gbsignal/service/framework/client/fleetreg_client.h"
#include "gbsignal/service/framework/client/mq_sender.h"
#include "gbsignal/service/framework/client/redis_client.h"
#include "gbsignal/service/restful/api.h"
#include "gbsignal/service/restful/handlers.h"
#include "log/log.h"
#include "tests/support/child_process.h"
#include "tests/support/fleetreg_config.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace client = gbsignal::client;

const std::string kScenarios = GB28181_SCENARIOS;
const char *kGateway = gbtest::kGatewayId;
const char *kCamera = "34020000001320000031";
const char *kChan1 = "34020000001310000031";
const char *kChan2 = "34020000001310000032";
const char *kChan3 = "34020000001310000033";
const char *kChan3b = "34020000001310000034";
const std::string kPassword = "cam-pass-" + qorv::test::random_text(8);
const std::string kSecret = "inner-interface-key-" + qorv::test::random_text(12);

class FleetregInnerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_NO_FATAL_FAILURE(gw.start_peers("gb-inner"));
        agent = new qorv::test::KeldAgentProcess();
        ASSERT_EQ(agent->set_master_key("mk-inner", "0123456789abcdef0123456789abcdef"), 0);
        ASSERT_EQ(agent->start(), 0);
        db = new qorv::test::MariaDbServer("fleetreg_inner", "fleetreg");
        ASSERT_EQ(db->start(), 0);

        // The gateway: its API, the GB28181 driver and its record in Redis.
        gw.sip_port = qorv::test::free_tcp_port();
        apiPort = qorv::test::free_tcp_port();
        fleetPort = qorv::test::free_tcp_port();
        gbtest::GatewaySettings gs;
        gs.mq = gw.mq;
        gs.redis = gw.redis;
        gs.fleetreg = "127.0.0.1:" + std::to_string(fleetPort);
        gs.interface_key = kSecret;
        gs.api_port = apiPort;
        gs.sip_port = gw.sip_port;
        gbtest::configure_gateway(gs);
        ASSERT_TRUE(client::Start().ok());
        gb28181::DriverOptions o;
        o.status_period = 200ms;
        o.catalog_idle = 3000ms;
        o.device_checker = false;
        o.sip.workers = 8;
        gw.mgr = gbtest::start_driver(o, &gw.sip_port);
        ASSERT_TRUE(gw.mgr);
        gbsignal::framework::InstallDrivers({{gbsignal::framework::kAccessProtocolGB28181, gw.mgr->Driver()}});
        ASSERT_TRUE(gbsignal::restful::GetRestful().StartOn("127.0.0.1", apiPort, false).ok());
        ASSERT_TRUE(gw.log->wait("Statistics[device],online:0", 20s));

        // The registry, which now sees the gateway's record.
        qorv::test::FleetregFile f(*agent, *db, *gw.redis, *gw.mq, kSecret, fleetPort,
                                   gw.dir->path() + "/fleetreg-log");
        f.log_level = 0;
        ASSERT_NO_FATAL_FAILURE(registry.start(FLEETREG_BINARY, f, *gw.dir));
        ASSERT_TRUE(registry.sees_gateway(60000)) << registry.log();
    }
    static void TearDownTestSuite()
    {
        delete camera;
        camera = nullptr;
        gbsignal::restful::GetRestful().Stop();
        gw.stop_gateway();
        registry.process.reset();
        delete db;
        delete agent;
        gw.stop_peers();
    }

    static json sendCmd(const std::string &method, const json &param)
    {
        json body = {{"method", method}, {"param", param}};
        return json::parse(
            gbsignal::restful::Methods().at(method).handler(gw.mgr->Driver(), kCamera, body.dump()).dump());
    }
    static std::string channelName(int index)
    {
        json r = sendCmd("chnosd_get_param", {{"channelid", index}});
        return r["error"]["errorcode"] == 0 ? r["result"]["channelName"].get<std::string>() : "-";
    }

    static gbtest::GatewaySuite gw;
    static qorv::test::KeldAgentProcess *agent;
    static qorv::test::MariaDbServer *db;
    static gbtest::RegistryProgram registry;
    static qorv::test::ChildProcess *camera;
    static int apiPort, fleetPort;
};
gbtest::GatewaySuite FleetregInnerTest::gw;
qorv::test::KeldAgentProcess *FleetregInnerTest::agent;
qorv::test::MariaDbServer *FleetregInnerTest::db;
gbtest::RegistryProgram FleetregInnerTest::registry;
qorv::test::ChildProcess *FleetregInnerTest::camera;
int FleetregInnerTest::apiPort, FleetregInnerTest::fleetPort;

TEST_F(FleetregInnerTest, RegistryChangesReachTheGatewayThroughItsInnerMethods)
{
    // Added to the registry: assigned to this gateway.
    json r = registry.call(std::string("/v1/paas/fleetreg/device/add/") + kCamera,
                      {{"sip_auth_password", kPassword},
                       {"stream_transport_mode", "UDP"},
                       {"channel_total", 2},
                       {"channels", {{{"channel_index", 1}, {"channel_id", kChan1}},
                                     {{"channel_index", 2}, {"channel_id", kChan2}}}}});
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump();

    // The camera registers with the digest the registry checks and is set
    // up with the registry's channels.
    camera = new qorv::test::ChildProcess(
        {"sipp", "127.0.0.1:" + std::to_string(gw.sip_port), "-sf", kScenarios + "/camera_register_retry.xml", "-oocsf",
         kScenarios + "/camera_answers.xml", "-i", "127.0.0.1", "-p", std::to_string(qorv::test::free_tcp_port()),
         "-cp", std::to_string(qorv::test::free_tcp_port()), "-m", "1", "-nostdin", "-s", kGateway, "-key", "dev",
         kCamera, "-key", "service", kGateway, "-key", "chan1", kChan1, "-key", "chan2", kChan2, "-au", kCamera,
         "-ap", kPassword, "-timeout", "120s", "-timeout_error"},
        [] {
            qorv::test::ChildOptions o;
            o.search_path = true;
            o.output = qorv::test::ChildOptions::Output::Null;
            return o;
        }());
    ASSERT_TRUE(gw.log->wait(std::string("dev:") + kCamera + " register success", 60s));
    ASSERT_TRUE(gw.log->wait(std::string("dev:") + kCamera + " send login ok", 60s));
    EXPECT_EQ(channelName(1), "Door");
    EXPECT_EQ(channelName(3), "-");

    // A channel added in the registry.
    size_t mark = gw.log->mark();
    r = registry.call(std::string("/v1/paas/fleetreg/channel/add/") + kCamera,
                 {{"channels", {{{"channel_index", 3}, {"channel_id", kChan3}}}}});
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump();
    ASSERT_TRUE(gw.log->wait(std::string("[api][accessGRPCOperateGBChannel] tag:"), 20s, mark));
    ASSERT_TRUE(gw.log->wait(std::string(",dev:") + kCamera + " ok", 20s, mark));
    EXPECT_EQ(channelName(3), kChan3);

    // Its id changed in the registry.
    mark = gw.log->mark();
    r = registry.call(std::string("/v1/paas/fleetreg/channel/update/") + kCamera,
                 {{"channels", {{{"channel_index", 3}, {"channel_id", kChan3b}}}}});
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump();
    ASSERT_TRUE(gw.log->wait("[updateGBChannel]", 20s, mark));
    ASSERT_TRUE(qorv::test::wait_for([] { return channelName(3) == kChan3b; }, 20000));

    // Transport and authentication switched in the registry.
    mark = gw.log->mark();
    r = registry.call(std::string("/v1/paas/fleetreg/device/update/") + kCamera,
                 {{"stream_transport_mode", "TCP"}, {"enable_auth", false}});
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump();
    EXPECT_TRUE(gw.log->wait("streamTransportMode[UDP->TCP],enableAuth[true->false]", 20s, mark));
    EXPECT_TRUE(gw.log->wait(std::string(",dev:") + kCamera + ",update_device ok", 20s, mark));

    // Deleted in the registry: gone from the gateway, offline in Redis.
    mark = gw.log->mark();
    r = registry.call("/v1/paas/fleetreg/device/delete", {{"devices", {kCamera}}});
    ASSERT_EQ(r.value("code", 0), 1000) << r.dump();
    ASSERT_TRUE(gw.log->wait(std::string(",dev:") + kCamera + ",del_device ok", 20s, mark));
    std::shared_ptr<gbsignal::framework::Device> d;
    EXPECT_TRUE(gw.mgr->Driver()->FindDevice(kCamera, d).failed());
    client::RedisDeviceInfo rec;
    ASSERT_TRUE(client::GetRedisClient()->GetDeviceInfo(kCamera, rec).ok());
    EXPECT_EQ(rec.DeviceStatus, 0);
    // No password reached the gateway's log.
    EXPECT_FALSE(gw.log->any(kPassword));
}

}  // namespace
