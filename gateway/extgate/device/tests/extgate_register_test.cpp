// The gateway's service registration against the real key agent (its HTTP
// API and service table), the health record in a real Redis, and the real
// fleetreg finding the instance by that record and assigning it a camera.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <string>

#include "device/service_register.h"
#include "service/fleetreg_client.h"
#include "service/gateway_utils.h"
#include "service/peer_call.h"
#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

using namespace extgate;
using namespace qorv::test;

namespace {

const std::string kSecret = "extgate-register-interface-key-0001";

// The media server's byte count, set by the test.
class CountingSink : public KeyedMediaSessionSink {
public:
    int SendMetaData(const std::string &, const std::string &, const TOLMMediaMetaData &, int) override { return 0; }
    int SendMediaData(const std::string &, const std::string &, int32_t, int32_t, const uint8_t *, int32_t, uint64_t,
                      const FrameTime *) override
    {
        return 0;
    }
    int MediaTransFormEvent(const std::string &, const std::string &, int32_t) override { return 0; }
    uint64_t GetAllSendBytes() override { return bytes.load(); }
    std::atomic<uint64_t> bytes{0};
};

class ExtgateRegister : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("TZ", "Asia/Shanghai", 1);
        tzset();
        redis = new RedisServer("reg-redis-pw");
        ASSERT_EQ(redis->start(), 0);
        agent = new KeldAgentProcess();
        ASSERT_EQ(agent->set_master_key("mk-reg", "0123456789abcdef0123456789abcdef"), 0);
        agentPort = free_tcp_port();
        agent->set_configuration_center("local");
        agent->set_extra_config("api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " +
                                std::to_string(agentPort) +
                                // The agent's own list of service kinds: extgate's two are in it.
                                "\nredis:\n  ip: 127.0.0.1\n  port: " + std::to_string(redis->port()) +
                                "\n  password: " + agent->encrypt_field("reg-redis-pw") +
                                "\njwt:\n  secret: " + agent->encrypt_field(kSecret) + "\n");
        ASSERT_EQ(agent->start(), 0) << agent->output();
        health = new RegisterRedisClient();
        health->init(redis->host(), redis->port(), redis->password());
        ASSERT_EQ(health->connect(), 0);
    }
    static void TearDownTestSuite()
    {
        delete health;
        delete agent;
        delete redis;
    }
    static ServiceRegisterSettings settings()
    {
        ServiceRegisterSettings s;
        s.service_name = "extgate";
        s.host_ip = "127.0.0.1";
        s.idc_id = "IDC-REG";
        s.op = "cmcc";
        s.addr_type = 2;
        s.node_type = 3;
        s.api_listening_ip = "127.0.0.1";
        s.api_listening_port = 8011;
        s.tolm_wan_addr = "198.51.100.4";
        s.tolm_listening_ip = "10.0.0.4";
        s.tolm_port = 9500;
        s.agent_ip = "127.0.0.1";
        s.agent_port = static_cast<uint16_t>(agentPort);
        s.interface_secret = kSecret;
        s.service_id = "02:00:00:00:00:01";
        return s;
    }

    static RedisServer *redis;
    static KeldAgentProcess *agent;
    static RegisterRedisClient *health;
    static int agentPort;
};

RedisServer *ExtgateRegister::redis;
KeldAgentProcess *ExtgateRegister::agent;
RegisterRedisClient *ExtgateRegister::health;
int ExtgateRegister::agentPort;

TEST_F(ExtgateRegister, BodyAndHealthRecord)
{
    CountingSink sink;
    int64_t clock = 1000;
    ServiceRegister reg("Onvif", settings(), &sink, [] { return size_t(7); }, health);
    reg.setClock([&] { return clock; });
    ASSERT_EQ(reg.start(60000), 0);  // the timer stays out of the way
    clock += 5;
    sink.bytes = 640000;
    std::string text;
    ASSERT_EQ(reg.makeRegisterData("Onvif", text), 0);
    Json::Value b = reader_string_to_json(text);
    const std::pair<const char *, const char *> expected[] = {
        {"service_name", "GBSIGNAL:ONVIF"},
        {"service_id", "02:00:00:00:00:01"},
        {"service_ip", "127.0.0.1"},
        {"idc_id", "IDC-REG"},
        {"local_http_ip", "127.0.0.1"},
        {"local_http_port", "8011"},
        {"operator", "cmcc"},
        {"payload", "1000.000000"},  // 640 000 bytes in 5 s
        {"addr", "198.51.100.4"},    // no load balancer: the Tolm wan_addr
        {"lan_addr", "10.0.0.4"},
        {"addr_type", "2"},
        {"tcp_port", "9500"},
        {"tolm_tcp_port", "9500"},
        {"node_type", "3"},
        {"accesss_protocol", "Onvif"},
        {"online_port", "8011"},
        {"payload_device", "7"},
        {"sip_server_id", "0"},
        {"sip_server_domain", ""},
    };
    for (const auto &e : expected) EXPECT_EQ(b[e.first].asString(), e.second) << e.first;
    EXPECT_EQ(b.size(), 20u);
    EXPECT_TRUE(b["update_time"].isString());
    // Written in the local mode too: the registry's only way to find us.
    bool found = false;
    EXPECT_EQ(redis->get("PAAS:GBSIGNAL:ONVIF:127.0.0.1", &found), text);
    EXPECT_TRUE(found);
    EXPECT_LE(redis->ttl("PAAS:GBSIGNAL:ONVIF:127.0.0.1"), 20);

    ServiceRegisterSettings elb = settings();
    elb.elb_wan_addr = "203.0.113.77";
    ServiceRegister withElb("QuanLoXDQIPDirect", elb, nullptr, nullptr, nullptr);
    ASSERT_EQ(withElb.makeRegisterData("QuanLoXDQIPDirect", text), 0);
    b = reader_string_to_json(text);
    EXPECT_EQ(b["addr"].asString(), "203.0.113.77");
    EXPECT_EQ(b["service_name"].asString(), "GBSIGNAL:QUANLOXDQIPDIRECT");
    EXPECT_EQ(b["payload"].asString(), "0.000000");  // never started
    EXPECT_EQ(withElb.path("register"), "/v1/service/extgate/register");
}

// Before: the agent's default service kinds did not hold "GBSIGNAL:ONVIF",
// so it refused every registration of the gateway.
TEST_F(ExtgateRegister, RegistersThenSendsHeartbeats)
{
    ServiceRegister reg("Onvif", settings(), nullptr, nullptr, health);
    ASSERT_EQ(reg.start(100), 0);
    ASSERT_TRUE(wait_for([&] { return reg.registered(); }, 20000)) << agent->output();
    const int after = reg.reports();
    ASSERT_TRUE(wait_for([&] { return reg.reports() >= after + 2; }, 20000));
    reg.stop();
    EXPECT_TRUE(reg.registered());
    EXPECT_EQ(reg.doRegister("heartbeat"), 0);
}

// Before: any answer of the agent, a refusal too, counted as registered.
TEST_F(ExtgateRegister, RefusedOrUnreachableAgentIsAskedAgain)
{
    ServiceRegisterSettings wrong = settings();
    wrong.interface_secret = "not-the-agents-interface-key-0000";
    ServiceRegister refused("Onvif", wrong, nullptr, nullptr, nullptr);
    refused.OnTimer();
    refused.OnTimer();
    EXPECT_FALSE(refused.registered());
    EXPECT_EQ(refused.reports(), 2);

    ServiceRegisterSettings away = settings();
    away.agent_port = static_cast<uint16_t>(free_tcp_port());
    ServiceRegister unreachable("Onvif", away, nullptr, nullptr, nullptr);
    unreachable.OnTimer();
    unreachable.OnTimer();
    EXPECT_FALSE(unreachable.registered());
    EXPECT_EQ(unreachable.reports(), 2);

    ServiceRegisterSettings noKey = settings();
    noKey.interface_secret.clear();
    ServiceRegister unsigned_("Onvif", noKey, nullptr, nullptr, nullptr);
    EXPECT_EQ(unsigned_.doRegister("register"), -1);
}

TEST_F(ExtgateRegister, AgentElsewhereIsCalledOverHttps)
{
    EXPECT_FALSE(IsLoopbackHost("10.0.0.5"));
    EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
    EXPECT_TRUE(IsLoopbackHost("127.5.0.1"));
    EXPECT_TRUE(IsLoopbackHost("localhost"));
    struct Case {
        const char *host;
        bool tls, https;
    } cases[] = {{"127.0.0.1", false, false}, {"127.0.0.1", true, true}, {"10.0.0.5", false, true},
                 {"registry.example", false, true}};
    for (const Case &c : cases) EXPECT_EQ(PeerUsesHttps(c.host, c.tls), c.https) << c.host << " " << c.tls;
}

// The registry reads the health record the registration writes and
// assigns the instance the cameras of its protocol.
TEST_F(ExtgateRegister, FleetregFindsTheInstanceByItsHealthRecord)
{
    TempDir dir("extgate-reg-fr");
    MariaDbServer db("extgate_reg", "fleetreg");
    ASSERT_EQ(db.start(), 0);
    ServiceRegisterSettings s = settings();
    s.idc_id = "";
    ServiceRegister reg("Onvif", s, nullptr, [] { return size_t(0); }, health);
    std::string text;
    ASSERT_EQ(reg.makeRegisterData("Onvif", text), 0);

    const int port = free_tcp_port();
    const std::string cfg =
        "configuration_center: local\nlog:\n  level: 1\n  path: " + dir.path() + "/log\n"
        "api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " + std::to_string(port) + "\n"
        "keld_agent:\n  sock: " + agent->socket_path() + "\n"
        "mysql:\n  username: " + db.user() + "\n  password: " + agent->encrypt_field(db.password()) +
        "\n  ip: 127.0.0.1\n  port: " + std::to_string(db.port()) + "\n  dbname: " + db.database() + "\n"
        "redis:\n  password: " + agent->encrypt_field(redis->password()) + "\n  ip: 127.0.0.1\n  port: " +
        std::to_string(redis->port()) + "\n"
        "rabbitmq:\n  username: guest\n  password: " + agent->encrypt_field("guest") +
        "\n  ip: 127.0.0.1\n  port: " + std::to_string(free_tcp_port()) + "\n"
        "jwt:\n  secret: " + agent->encrypt_field(kSecret) + "\naccess_ability:\n  third_device: true\n";
    ASSERT_TRUE(write_file(dir.file("fleetreg.yaml"), cfg));
    ChildProcess registry({FLEETREG_BINARY, "-c", dir.file("fleetreg.yaml")});
    ASSERT_TRUE(registry.wait_output("LaunchTime:", 60000)) << registry.out();
    const size_t first = registry.out().find("LaunchTime:");
    ASSERT_TRUE(registry.wait_output("LaunchTime:", 60000, first + 1)) << registry.out();

    PeerPost add;
    add.host = "127.0.0.1";
    add.port = port;
    add.path = "/v1/paas/fleetreg/third_device/add/cam-r1";
    add.body = R"({"username":"admin","password":"pw-r1","device_ip":"192.0.2.31","device_port":80,"access_protocol":"Onvif"})";
    add.authorization = MakeInterfaceBearer(kSecret, "unitdesk", 60);
    Brakmont::Kirnet::HttpResponsePtr resp;
    Json::Value r;
    // The registry serves before its first scan of the records has ended:
    // until then it knows no instance (1011) and the add is asked again.
    ASSERT_TRUE(wait_for(
        [&] {
            if (PostJson(add, resp) != 0) return false;
            r = reader_string_to_json(resp->body);
            return r["code"].asInt() != 1011;
        },
        30000))
        << registry.out();
    EXPECT_EQ(r["code"].asInt(), 1000) << resp->body << registry.out();
    EXPECT_EQ(r["data"]["online_ip"].asString(), "198.51.100.4");

    // And the gateway's own device list now holds the camera, its password
    // opened by the registry.
    FleetregSettings fs;
    fs.registry_host = "127.0.0.1";
    fs.registry_port = static_cast<unsigned>(port);
    fs.listening_ip = s.api_listening_ip;
    fs.interface_secret = kSecret;
    fs.issuer = "extgate";
    FLEETREGGetDeviceListResp list;
    ASSERT_EQ(FLEETREGClient::getDeviceList(fs, "Onvif", list), 0) << registry.out();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].device_id, "cam-r1");
    EXPECT_EQ(list[0].password, "pw-r1");
    EXPECT_EQ(list[0].device_ip, "192.0.2.31");
    EXPECT_EQ(list[0].device_port, 80);
}

}  // namespace
