// The device-registry client against the real fleetreg program (with its
// real MariaDB, Redis and key agent): the registry finds this gateway by its
// health record, a camera added there comes back in the gateway's device
// list with its password opened, calls without the right bearer are
// refused; and the answer rules on a scripted registry (no device list, an
// error code without a message, an HTTP error, a missing port).
#include <gtest/gtest.h>

#include <httplib.h>

#include <ctime>
#include <string>
#include <thread>

#include "service/config_manager.h"
#include "service/fleetreg_client.h"
#include "service/peer_call.h"
#include "service/redis_records.h"
#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"
#include "thirdmiddleware/JsonUtils.h"

using namespace extgate;
using namespace qorv::test;

namespace {

// One secret ties three sides together: the registry's jwt section, the bearers made through
// settings() and call(), and the gateway configuration written in the camera test. Change it in
// one place only and the calls expected to succeed are refused.
const char *kSecret = "extgate-fleetreg-interface-key-0123";

// Local time as 19 characters plus the terminator, so the 32-byte buffer leaves room. It stamps
// the update_time of the health records.
std::string nowText()
{
    time_t t = time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The servers and the registry start once and are shared by every test here, so whatever one test
// adds to the registry is still there for the next. Tests vary the client side instead, by
// changing the FleetregSettings they pass.
class ExtgateFleetreg : public ::testing::Test {
protected:
    // The order matters: the agent needs its master key and must run before encrypt_field can seal
    // the passwords, and MariaDB and Redis must be up before their ports can go into the
    // registry's configuration. The health records are written before the registry is launched, as
    // its first scan looks for them.
    static void SetUpTestSuite()
    {
        dir = new TempDir("extgate-fleetreg");
        agent = new KeldAgentProcess();
        ASSERT_EQ(agent->set_master_key("mk-ext", "0123456789abcdef0123456789abcdef"), 0);
        ASSERT_EQ(agent->start(), 0);
        db = new MariaDbServer("extgate_fr", "fleetreg");
        ASSERT_EQ(db->start(), 0);
        redis = new RedisServer("redis-pw-ext");
        ASSERT_EQ(redis->start(), 0);

        // This gateway's health record, as its service registration writes
        // it: the registry's first scan at start-up finds the instance.
        RegisterRedisClient health;
        health.init(redis->host(), redis->port(), redis->password());
        ASSERT_EQ(health.connect(), 0);
        apiPort = free_tcp_port();
        // One record per protocol, both at the same address and port, so the registry can know
        // this gateway as an Onvif and as a QuanLoXDQIPDirect instance. Tests ask for devices
        // under either name.
        for (const char *proto : {"Onvif", "QuanLoXDQIPDirect"}) {
            Json::Value v(Json::objectValue);
            v["service_name"] = std::string("GBSIGNAL:") + proto;
            v["addr"] = "203.0.113.9";
            v["online_port"] = std::to_string(apiPort);
            v["local_http_ip"] = "127.0.0.1";
            v["local_http_port"] = std::to_string(apiPort);
            v["idc_id"] = "";
            v["accesss_protocol"] = proto;
            v["payload_device"] = "0";
            v["sip_server_id"] = "0";
            v["sip_server_domain"] = "";
            v["update_time"] = nowText();
            // Wrapping the literal in std::string makes this a comparison of text; two const char
            // pointers would be compared by address. The capitals go into the record's key, while
            // the value keeps the mixed-case name.
            std::string upper = proto == std::string("Onvif") ? "ONVIF" : "QUANLOXDQIPDIRECT";
            ASSERT_EQ(health.reportHealth(Brakmont::ThirdMiddleware::writerJsonToString(v), upper, "127.0.0.1"), 0);
        }

        port = free_tcp_port();
        // Passwords and the jwt secret go in sealed by the agent, whose socket is named in the
        // same file. The rabbitmq port is merely a free one: no broker is started for this suite.
        const std::string cfg =
            "configuration_center: local\n"
            "log:\n  level: 1\n  path: " + dir->path() + "/log\n"
            "api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " + std::to_string(port) + "\n"
            "keld_agent:\n  sock: " + agent->socket_path() + "\n"
            "mysql:\n  username: " + db->user() + "\n  password: " + agent->encrypt_field(db->password()) +
            "\n  ip: 127.0.0.1\n  port: " + std::to_string(db->port()) + "\n  dbname: " + db->database() + "\n"
            "redis:\n  password: " + agent->encrypt_field(redis->password()) + "\n  ip: 127.0.0.1\n  port: " +
            std::to_string(redis->port()) + "\n"
            "rabbitmq:\n  username: guest\n  password: " + agent->encrypt_field("guest") +
            "\n  ip: 127.0.0.1\n  port: " + std::to_string(free_tcp_port()) + "\n"
            "jwt:\n  secret: " + agent->encrypt_field(kSecret) + "\n"
            "access_ability:\n  third_device: true\n";
        const std::string path = dir->file("fleetreg.yaml");
        ASSERT_TRUE(write_file(path, cfg));
        registry = new ChildProcess({FLEETREG_BINARY, "-c", path});
        // The banner comes once at launch and once more when the API serves.
        ASSERT_TRUE(registry->wait_output("LaunchTime:", 60000)) << registry->out();
        // The second wait starts one character past the first banner. Starting at the banner
        // itself would match it again and return before the API serves.
        const size_t first = registry->out().find("LaunchTime:");
        ASSERT_TRUE(registry->wait_output("LaunchTime:", 60000, first + 1)) << registry->out();
    }
    static void TearDownTestSuite()
    {
        // The registry goes first because it uses all the others; the servers follow, and the
        // directory holding its configuration and log goes last. A member never reached by a
        // failed set-up is still null, and deleting null does nothing.
        delete registry;
        delete redis;
        delete db;
        delete agent;
        delete dir;
    }

    // Settings that the registry accepts by default. A test passes another secret, or overwrites
    // one field of the returned copy, to make a single thing wrong.
    static FleetregSettings settings(const std::string &secret = kSecret)
    {
        FleetregSettings s;
        s.registry_host = "127.0.0.1";
        s.registry_port = static_cast<unsigned>(port);
        s.listening_ip = "127.0.0.1";
        // Address and idc_id repeat what the health records say, and listening_ip is the address
        // given to reportHealth. Keep the two places in step.
        s.wan_addr = "203.0.113.9";
        s.idc_id = "";
        s.interface_secret = secret;
        s.issuer = "extgate";
        s.token_lifetime_s = 60;
        return s;
    }
    // A registry call as the device-management side makes it.
    static Json::Value call(const std::string &path, const Json::Value &body)
    {
        PeerPost p;
        p.host = "127.0.0.1";
        p.port = port;
        p.path = path;
        p.body = Brakmont::ThirdMiddleware::writerJsonToString(body);
        p.authorization = MakeInterfaceBearer(kSecret, "unitdesk", 60);
        Brakmont::Kirnet::HttpResponsePtr resp;
        if (PostJson(p, resp) != 0) return Json::Value();
        return Brakmont::ThirdMiddleware::readerStringToJson(resp->body);
    }

    static TempDir *dir;
    static KeldAgentProcess *agent;
    static MariaDbServer *db;
    static RedisServer *redis;
    static ChildProcess *registry;
    static int port, apiPort;
};

TempDir *ExtgateFleetreg::dir;
KeldAgentProcess *ExtgateFleetreg::agent;
MariaDbServer *ExtgateFleetreg::db;
RedisServer *ExtgateFleetreg::redis;
ChildProcess *ExtgateFleetreg::registry;
int ExtgateFleetreg::port, ExtgateFleetreg::apiPort;

TEST_F(ExtgateFleetreg, InstanceKeyIsTheProtocolInCapitalsAndTheApiAddress)
{
    EXPECT_EQ(GatewayInstanceKey("Onvif", "10.0.0.7"), "PAAS:GBSIGNAL:ONVIF:10.0.0.7");
    EXPECT_EQ(GatewayInstanceKey("QuanLoXDQIPDirect", "10.0.0.7"), "PAAS:GBSIGNAL:QUANLOXDQIPDIRECT:10.0.0.7");
}

TEST_F(ExtgateFleetreg, CameraAddedToTheRegistryComesBackInTheDeviceList)
{
    Json::Value add(Json::objectValue);
    add["username"] = "admin";
    add["password"] = "cam-secret-1";
    add["device_ip"] = "192.0.2.10";
    add["device_port"] = 8080;
    add["access_protocol"] = "Onvif";
    Json::Value r;
    // The registry serves before its first scan of the records has ended:
    // until then it knows no instance (1011) and the add is asked again.
    ASSERT_TRUE(wait_for(
        [&] {
            // The lambda stores each answer in r, so the check after the wait sees the last one. A
            // failed post leaves r null, which isObject() turns into another try; any code but
            // 1011 ends the wait, errors included.
            r = call("/v1/paas/fleetreg/third_device/add/cam-1", add);
            return r.isObject() && r["code"].asInt() != 1011;
        },
        30000));
    ASSERT_EQ(r["code"].asInt(), 1000) << Brakmont::ThirdMiddleware::writerJsonToString(r) << registry->out();

    FLEETREGGetDeviceListResp list;
    list.push_back({"kept", "", "", "", 1});  // the call appends
    ASSERT_EQ(FLEETREGClient::getDeviceList(settings(), "Onvif", list), 0) << registry->out();
    // One entry put in beforehand plus one camera makes two, with the earlier entry still at index
    // 0.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].device_id, "kept");
    EXPECT_EQ(list[1].device_id, "cam-1");
    EXPECT_EQ(list[1].username, "admin");
    // The password was sent to the registry in plain text and must come back as the same text.
    EXPECT_EQ(list[1].password, "cam-secret-1");
    EXPECT_EQ(list[1].device_ip, "192.0.2.10");
    EXPECT_EQ(list[1].device_port, 8080);

    FLEETREGGetDeviceAuthInfoResp auth;
    ASSERT_EQ(FLEETREGClient::getDeviceAuthInfo(settings(), "cam-1", "Onvif", auth), 0);
    EXPECT_EQ(auth.username, "admin");
    EXPECT_EQ(auth.password, "cam-secret-1");

    // The drivers' calls take their settings from the gateway's
    // configuration file, its secret opened by the key agent.
    const std::string cfg = "configuration_center: local\n"
                            "api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " + std::to_string(apiPort) +
                            "\nunix:\n  addr: " + agent->socket_path() +
                            "\nrabbitmq:\n  ip: 127.0.0.1\n  port: 5672\n  username: u\n  password: " +
                            agent->encrypt_field("mq-pw") + "\njwt:\n  secret: " + agent->encrypt_field(kSecret) +
                            "\nalertdesk:\n  addr: 127.0.0.1:1\nfleetreg:\n  addr: 127.0.0.1:" + std::to_string(port) +
                            "\nhost:\n  wan_addr: 203.0.113.9\n  service_name: extgate\n  jwt_timeout: 60\n";
    ASSERT_TRUE(write_file(dir->file("extgate.yaml"), cfg));
    // No secret opener is set here, so loading has to open the sealed values through the agent
    // socket given under unix in the file.
    extgate::CConfigManager config;
    ASSERT_EQ(config.loadLocalConfig(dir->file("extgate.yaml")), 0);
    FLEETREGGetDeviceListResp again;
    ASSERT_EQ(FLEETREGClient::getDeviceList(FleetregSettingsFromConfig(config), "Onvif", again), 0);
    // A fresh list this time, so only the camera is counted.
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].device_id, "cam-1");
}

TEST_F(ExtgateFleetreg, NothingAssignedIsAnEmptyList)
{
    // No test adds a camera for this protocol, so the result does not depend on the order of the
    // tests. Having no devices is success (0), distinct from a failed call (1).
    FLEETREGGetDeviceListResp list;
    EXPECT_EQ(FLEETREGClient::getDeviceList(settings(), "QuanLoXDQIPDirect", list), 0);
    EXPECT_TRUE(list.empty());
}

// Before: the calls carried no bearer, and the registry refuses every such
// call.  A token under another secret is refused the same way.
TEST_F(ExtgateFleetreg, CallsWithoutTheRegistrysSecretAreRefused)
{
    FLEETREGGetDeviceListResp list;
    EXPECT_EQ(FLEETREGClient::getDeviceList(settings("another-secret-0123456789"), "Onvif", list), 1);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(FLEETREGClient::getDeviceList(settings(""), "Onvif", list), 1);
    // Filled beforehand so that a failed call that wrote to its output would show.
    FLEETREGGetDeviceAuthInfoResp auth{"u", "p"};
    // The secret is right here; the failure comes from the device id.
    EXPECT_EQ(FLEETREGClient::getDeviceAuthInfo(settings(), "no-such", "Onvif", auth), 1);
    EXPECT_EQ(auth.username, "u");  // unchanged
    EXPECT_EQ(FLEETREGClient::getDeviceAuthInfo(settings(), "../x", "Onvif", auth), 1);
}

TEST_F(ExtgateFleetreg, UnreachableRegistryFails)
{
    FleetregSettings s = settings();
    // A port on which nothing listens. The caller gets the same 1 as for a refusal.
    s.registry_port = static_cast<unsigned>(free_tcp_port());
    FLEETREGGetDeviceListResp list;
    EXPECT_EQ(FLEETREGClient::getDeviceList(s, "Onvif", list), 1);
}

// The answer rules, on a scripted registry.
TEST_F(ExtgateFleetreg, AnswerRules)
{
    // result is the expected return value and devices the expected list length. firstPort counts
    // only when devices is not 0: in "port missing" device a has no port and must read 0, though b
    // has 554. A null or absent device_list means no devices, but absent data, an absent code or a
    // list of another type is a failure, and HTTP 500 fails even with code 1000 in its body.
    struct Case {
        const char *name;
        int status;
        const char *body;
        int result;
        size_t devices;
        int firstPort;
    } cases[] = {
        {"null list", 200, R"({"code":1000,"msg":"Success","data":{"device_list":null}})", 0, 0, 0},
        {"no list", 200, R"({"code":1000,"data":{}})", 0, 0, 0},
        {"no data", 200, R"({"code":1000})", 1, 0, 0},
        {"error code without msg", 200, R"({"code":1003})", 1, 0, 0},
        {"no code", 200, R"({"data":{"device_list":[]}})", 1, 0, 0},
        {"not JSON", 200, "<html>", 1, 0, 0},
        {"http 500", 500, R"({"code":1000,"data":{"device_list":[{"device_id":"x"}]}})", 1, 0, 0},
        {"port missing", 200, R"({"code":1000,"data":{"device_list":[{"device_id":"a","device_ip":"1.2.3.4"},{"device_id":"b","device_port":554}]}})", 0, 2, 0},
        {"list not a list", 200, R"({"code":1000,"data":{"device_list":{"device_id":"a"}}})", 1, 0, 0},
        // Codes past int are no success (and must not throw out of the reader).
        {"code past int", 200, R"({"code":5000000000,"data":{"device_list":[]}})", 1, 0, 0},
        {"code 1e54", 200, R"({"code":1e54,"data":{"device_list":[]}})", 1, 0, 0},
        {"code past 64 bits", 200, R"({"code":18446744073709551615,"data":{"device_list":[]}})", 1, 0, 0},
        {"code written as 1000.0", 200, R"({"code":1000.0,"data":{"device_list":[]}})", 0, 0, 0},
    };
    httplib::Server srv;
    std::string body;
    int status = 200;
    std::string auth;
    // The handler reads body and status by reference and leaves the header in auth. The loop sets
    // both before each call and reads auth after it returns, so one server can play every case.
    srv.Post("/v1/paas/fleetreg/third_device/get_device_list", [&](const httplib::Request &req, httplib::Response &w) {
        auth = req.get_header_value("Authorization");
        w.status = status;
        w.set_content(body, "application/json");
    });
    // Binding first makes the port known before the thread starts to listen.
    int p = srv.bind_to_any_port("127.0.0.1");
    std::thread t([&] { srv.listen_after_bind(); });
    ASSERT_TRUE(qorv::test::wait_for([&] { return srv.is_running(); }, 10000));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        body = c.body;
        status = c.status;
        FleetregSettings s = settings();
        s.registry_port = static_cast<unsigned>(p);
        FLEETREGGetDeviceListResp list;
        EXPECT_EQ(FLEETREGClient::getDeviceList(s, "Onvif", list), c.result);
        EXPECT_EQ(list.size(), c.devices);
        // Guards list[0], which does not exist when no device is expected.
        if (c.devices) {
            EXPECT_EQ(list[0].device_port, c.firstPort);
        }
        // rfind from position 0 gives 0 only if the header starts with "Bearer "; a missing header
        // gives npos.
        EXPECT_EQ(auth.rfind("Bearer ", 0), 0u);
    }
    // stop() makes listen_after_bind() return; without it the join would wait for ever. The join
    // comes before srv and the captured variables go out of scope.
    srv.stop();
    t.join();
}

}  // namespace
