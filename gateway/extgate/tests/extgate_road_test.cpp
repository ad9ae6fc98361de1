// The registry's road to a camera, through the real programs: extgate
// announces itself with its health record, the real fleetreg (with its
// MariaDB) takes a camera added there, assigns it to this instance and
// hands it over on the inner send_cmd route (bearer signed by the
// registry); the camera (the fake ONVIF camera) comes online in Redis.  A
// restarted extgate takes its cameras back from the registry's device list.
// One set of peers serves the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "service/gateway_utils.h"
#include "service/peer_call.h"
#include "tests/support/child_process.h"
#ifdef FAKE_QLPUSDK_DIR
#include "tests/support/fake_qlpusdk/fake_qlpusdk.h"
#endif
#include "tests/support/fake_onvif_camera.h"
#include "tests/support/fleetreg_config.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"

using namespace qorv::test;

namespace {

const char kSecret[] = "extgate-road-interface-key-0123456";

bool wait_until(const std::function<bool()> &cond, int ms)
{
    for (int waited = 0; waited < ms; waited += 50) {
        if (cond()) return true;
        usleep(50 * 1000);
    }
    return cond();
}

class ExtgateRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new TempDir("extgate-road");
        agent = new KeldAgentProcess();
        ASSERT_EQ(agent->set_master_key("mk-road", "0123456789abcdef0123456789abcdef"), 0);
        ASSERT_EQ(agent->start(), 0) << agent->output();
        db = new MariaDbServer("extgate_road", "fleetreg");
        ASSERT_EQ(db->start(), 0);
        redis = new RedisServer("road-redis-pw");
        ASSERT_EQ(redis->start(), 0);
        mq = new RabbitMqServer();
        ASSERT_EQ(mq->start(), 0);
        FakeOnvifOptions co;
        co.password = "road-cam-secret";
        cam = new FakeOnvifCamera(co);
        ASSERT_TRUE(cam->ready()) << cam->error();
        registry_port = free_tcp_port();
        api_port = free_tcp_port();
    }
    static void TearDownTestSuite()
    {
        delete registry;
        delete cam;
        delete mq;
        delete redis;
        delete db;
        delete agent;
        delete dir;
    }

    static std::string extgate_config(bool xdq = false)
    {
        return "configuration_center: local\nlog:\n  level: 2\n"
               "api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " +
               std::to_string(api_port) + "\nunix:\n  addr: " + agent->socket_path() +
               "\nrabbitmq:\n  ip: " + mq->host() + "\n  port: " + std::to_string(mq->port()) + "\n  username: " +
               mq->user() + "\n  password: \"" + agent->encrypt_field(mq->password()) +
               "\"\nredis:\n  ip: 127.0.0.1\n  port: " + std::to_string(redis->port()) + "\n  password: \"" +
               agent->encrypt_field(redis->password()) + "\"\njwt:\n  secret: \"" + agent->encrypt_field(kSecret) +
               "\"\nalertdesk:\n  addr: 127.0.0.1:1\nfleetreg:\n  addr: 127.0.0.1:" + std::to_string(registry_port) +
               "\nhost:\n  net_card: lo\n  wan_addr: 127.0.0.1\n  ip: 127.0.0.1\n  service_name: extgate\n"
               "  jwt_timeout: 60\ntolm:\n  wan_addr: 127.0.0.1\n  listening_ip: 127.0.0.1\n  tolm_port: " +
               std::to_string(free_tcp_port()) +
               "\naccess_protocol:\n  enable_quanlo_xdq: " + std::string(xdq ? "true" : "false") +
               "\n  enable_onvif: true\n";
    }

    static std::unique_ptr<ChildProcess> start_extgate(ReadySignal &ready, bool xdq = false,
                                                       const std::vector<std::pair<std::string, std::string>> &env = {})
    {
        std::string path = dir->file("extgate.yaml");
        std::ofstream(path) << extgate_config(xdq);
        ChildOptions o;
        o.env.push_back(ready.env());
        o.env.insert(o.env.end(), env.begin(), env.end());
        return std::make_unique<ChildProcess>(std::vector<std::string>{EXTGATE_BINARY, "-c", path}, o);
    }

    static void start_registry()
    {
        if (registry) return;
        qorv::test::FleetregFile regfile(*agent, *db, *redis, *mq, kSecret, registry_port,
                                         dir->path() + "/fleetreg-log");
        regfile.extra = "access_ability:\n  third_device: true\n";
        const std::string cfg = qorv::test::fleetreg_yaml(regfile);
        const std::string path = dir->file("fleetreg.yaml");
        std::ofstream(path) << cfg;
        registry = new ChildProcess({FLEETREG_BINARY, "-c", path});
        // The banner comes once at launch and once more when the API serves.
        ASSERT_TRUE(registry->wait_output("LaunchTime:", 60000)) << registry->out();
        const size_t first = registry->out().find("LaunchTime:");
        ASSERT_TRUE(registry->wait_output("LaunchTime:", 60000, first + 1)) << registry->out();
    }

    static Json::Value registry_call(const std::string &path, const Json::Value &body)
    {
        extgate::PeerPost p;
        p.host = "127.0.0.1";
        p.port = registry_port;
        p.path = path;
        p.body = extgate::writer_json_to_string(body);
        p.authorization = extgate::MakeInterfaceBearer(kSecret, "unitdesk", 60);
        p.timeout_s = 30;
        Brakmont::Kirnet::HttpResponsePtr resp;
        if (extgate::PostJson(p, resp) != 0 || !resp) return Json::Value();
        return extgate::reader_string_to_json(resp->body);
    }

    static std::string status_of(const std::string &id)
    {
        RedisTestReply r = redis->command({"HGET", "QORV:" + id, "device_status"});
        return r.ok ? r.str : std::string();
    }

    static TempDir *dir;
    static KeldAgentProcess *agent;
    static MariaDbServer *db;
    static RedisServer *redis;
    static RabbitMqServer *mq;
    static FakeOnvifCamera *cam;
    static ChildProcess *registry;
    static int registry_port, api_port;
};

TempDir *ExtgateRoad::dir;
KeldAgentProcess *ExtgateRoad::agent;
MariaDbServer *ExtgateRoad::db;
RedisServer *ExtgateRoad::redis;
RabbitMqServer *ExtgateRoad::mq;
FakeOnvifCamera *ExtgateRoad::cam;
ChildProcess *ExtgateRoad::registry;
int ExtgateRoad::registry_port, ExtgateRoad::api_port;

}  // namespace

TEST_F(ExtgateRoad, CameraAddedToTheRegistryReachesTheGatewayAndComesBackAfterARestart)
{
    ReadySignal ready;
    auto gw = start_extgate(ready);
    ASSERT_EQ(ready.wait(*gw), StartWait::Ready) << gw->out();
    // The instance's health record, by which the registry finds it.
    const std::string health = "PAAS:GBSIGNAL:ONVIF:127.0.0.1";
    ASSERT_TRUE(wait_until([&] { return redis->command({"EXISTS", health}).integer == 1; }, 30000)) << gw->out();

    start_registry();
    Json::Value add(Json::objectValue);
    add["username"] = "admin";
    add["password"] = "road-cam-secret";
    add["device_ip"] = "127.0.0.1";
    add["device_port"] = cam->port();
    add["access_protocol"] = "Onvif";
    Json::Value r = registry_call("/v1/paas/fleetreg/third_device/add/cam-road-1", add);
    ASSERT_EQ(r["code"].asInt(), 1000) << extgate::writer_json_to_string(r) << registry->out();
    ASSERT_TRUE(wait_until([&] { return status_of("cam-road-1") == "1"; }, 60000)) << gw->out();
    // The order came on the inner route; the camera's password is not logged.
    EXPECT_TRUE(gw->wait_output("cam-road-1:add_device errorcode:0", 10000)) << gw->out();
    EXPECT_EQ(gw->out().find("road-cam-secret"), std::string::npos);

    // A search asked of the registry runs on this instance's driver (no
    // range: the whole segment) and is answered through the registry.
    Json::Value search(Json::objectValue);
    search["access_protocol"] = "Onvif";
    r = registry_call("/v1/paas/fleetreg/third_device/search_third_device", search);
    EXPECT_EQ(r["code"].asInt(), 1000) << extgate::writer_json_to_string(r) << registry->out();
    EXPECT_TRUE(gw->wait_output("placeholder:search_device errorcode:0", 10000)) << gw->out();

    // Restarted, the gateway asks the registry for its cameras.
    gw->signal(SIGTERM);
    ASSERT_EQ(gw->wait_exit(60000), 0) << gw->out();
    ASSERT_EQ(redis->command({"HSET", "QORV:cam-road-1", "device_status", "0"}).ok, true);
    ReadySignal ready2;
    auto gw2 = start_extgate(ready2);
    ASSERT_EQ(ready2.wait(*gw2), StartWait::Ready) << gw2->out();
    ASSERT_TRUE(wait_until([&] { return status_of("cam-road-1") == "1"; }, 60000)) << gw2->out();
    EXPECT_TRUE(gw2->wait_output("Restore Onvif success end", 10000)) << gw2->out();
    gw2->signal(SIGTERM);
    EXPECT_EQ(gw2->wait_exit(60000), 0) << gw2->out();
}

#ifdef FAKE_QLPUSDK_DIR
// A vendor camera the same way: the gateway opens the vendor SDK by its
// library name (the test SDK, found through LD_LIBRARY_PATH), the registry
// assigns the camera added there to the instance's Xdq record, and the
// driver logs the camera in with the credentials the registry gives.
TEST_F(ExtgateRoad, XdqCameraAddedToTheRegistryLogsInThroughTheSdk)
{
    fake_qlpu::Camera camera;
    camera.ip = "127.0.0.1";
    camera.port = 18000 + (getpid() % 1000);
    camera.user = "admin";
    camera.password = "xdq-road-secret";
    const std::string script = dir->file("xdq.script");
    ASSERT_EQ(fake_qlpu::write_script(script, {camera}, {}, 1000), 0);

    ReadySignal ready;
    auto gw = start_extgate(ready, true, {{"LD_LIBRARY_PATH", FAKE_QLPUSDK_DIR}, {"FAKE_QLPUSDK_SCRIPT", script}});
    ASSERT_EQ(ready.wait(*gw), StartWait::Ready) << gw->out();
    const std::string health = "PAAS:GBSIGNAL:QUANLOXDQIPDIRECT:127.0.0.1";
    ASSERT_TRUE(wait_until([&] { return redis->command({"EXISTS", health}).integer == 1; }, 30000)) << gw->out();
    start_registry();

    Json::Value add(Json::objectValue);
    add["username"] = camera.user;
    add["password"] = camera.password;
    add["device_ip"] = camera.ip;
    add["device_port"] = camera.port;
    add["access_protocol"] = "QuanLoXDQIPDirect";
    // The registry learns of the instance's Xdq record on its next scan.
    Json::Value r;
    ASSERT_TRUE(wait_until(
        [&] {
            r = registry_call("/v1/paas/fleetreg/third_device/add/xdq-road-1", add);
            return r["code"].asInt() == 1000 || status_of("xdq-road-1") == "1";
        },
        60000))
        << extgate::writer_json_to_string(r) << registry->out();
    ASSERT_TRUE(wait_until([&] { return status_of("xdq-road-1") == "1"; }, 60000)) << gw->out();
    EXPECT_EQ(gw->out().find("xdq-road-secret"), std::string::npos);
    gw->signal(SIGTERM);
    EXPECT_EQ(gw->wait_exit(60000), 0) << gw->out();
}
#endif
