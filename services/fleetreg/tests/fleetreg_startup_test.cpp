// The fleetreg program as operators run it: a local-mode YAML file whose
// secrets are fields of the real key agent, a real MariaDB (the program
// creates its tables) and a real Redis; and the start-up failures that end
// the process.
#include <gtest/gtest.h>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "config/jwt_key_config.h"
#include "http_client/http_client.h"
#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"

namespace {

using namespace qorv::test;

class FleetregStartup : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        agent = new KeldAgentProcess();
        ASSERT_EQ(agent->set_master_key("mk-start", "0123456789abcdef0123456789abcdef"), 0);
        ASSERT_EQ(agent->start(), 0);
        db = new MariaDbServer("fleetreg_start", "fleetreg");
        ASSERT_EQ(db->start(), 0);
        redis = new RedisServer("redis-pw-123");
        ASSERT_EQ(redis->start(), 0);
    }
    static void TearDownTestSuite()
    {
        delete redis;
        delete db;
        delete agent;
    }
    std::string Config(int port, const std::string &sock, const std::string &mysqlPassword)
    {
        return "configuration_center: local\n"
               "log:\n  level: 0\n  path: " + dir.path() + "/log\n"
               "api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " + std::to_string(port) + "\n"
               "keld_agent:\n  sock: " + sock + "\n"
               "mysql:\n  username: " + db->user() + "\n  password: " + mysqlPassword + "\n  ip: 127.0.0.1\n"
               "  port: " + std::to_string(db->port()) + "\n  dbname: " + db->database() + "\n"
               "redis:\n  password: " + agent->encrypt_field("redis-pw-123") + "\n  ip: 127.0.0.1\n  port: " +
               std::to_string(redis->port()) + "\n"
               "rabbitmq:\n  username: guest\n  password: " + agent->encrypt_field("guest") +
               "\n  ip: 127.0.0.1\n  port: 5672\n"
               "jwt:\n  secret: " + agent->encrypt_field(kSecret) + "\n"
               "access_ability:\n  third_device: true\n";
    }
    static constexpr const char *kSecret = "startup-interface-key-0123456789";
    static KeldAgentProcess *agent;
    static MariaDbServer *db;
    static RedisServer *redis;
    TempDir dir{"fleetreg-start"};
};
KeldAgentProcess *FleetregStartup::agent = nullptr;
MariaDbServer *FleetregStartup::db = nullptr;
RedisServer *FleetregStartup::redis = nullptr;

TEST_F(FleetregStartup, ServesWithSecretsOpenedByTheKeyAgent)
{
    const int port = free_tcp_port();
    const std::string path = dir.file("fleetreg.yaml");
    ASSERT_TRUE(write_file(path, Config(port, agent->socket_path(), agent->encrypt_field(db->password()))));
    ChildProcess p({FLEETREG_BINARY, "-c", path});
    // The banner is printed once at launch and once more when the API serves.
    ASSERT_TRUE(p.wait_output("LaunchTime:", 30000)) << p.out();
    const size_t first = p.out().find("LaunchTime:");
    ASSERT_TRUE(p.wait_output("LaunchTime:", 30000, first + 1)) << p.out();

    svc::config::JWTKeyConfig keys;
    keys.SetAll(kSecret, kSecret, kSecret);
    keys.Expire.store(60);
    svc::http_client::HTTPClient c;
    c.keys = &keys;
    nlohmann::json reply;
    svc::http_client::RequestResult r =
        c.DoRequest("POST", "http://127.0.0.1:" + std::to_string(port) + "/v1/paas/fleetreg/device/get_device_info/absent",
                    nullptr, nlohmann::ordered_json::object(), &reply);
    ASSERT_TRUE(r.err.ok()) << r.err.text() << p.out();
    EXPECT_EQ(reply, nlohmann::json::parse(R"({"code":1002,"msg":"Device not exist"})"));
    std::string out;
    ASSERT_EQ(db->sql("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE();", &out), 0);
    EXPECT_EQ(out, "7\n");
    // No secret reaches the output.
    p.pump(100);
    EXPECT_EQ(p.out().find(kSecret), std::string::npos);
    EXPECT_EQ(p.out().find(db->password()), std::string::npos);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(20000), 0) << p.out();
}

TEST_F(FleetregStartup, StartFailuresEndTheProcess)
{
    struct Case {
        const char *name;
        std::string config;
        const char *line;
    } cases[] = {
        {"key agent unreachable", Config(free_tcp_port(), dir.file("no-agent.sock"), agent->encrypt_field("x")),
         "Load local config failed. err:"},
        {"field of another site", Config(free_tcp_port(), agent->socket_path(), agent->encrypt_foreign_field("x")),
         "Load local config failed. err:"},
        {"wrong database password", Config(free_tcp_port(), agent->socket_path(), agent->encrypt_field("wrong")),
         "database failed"},
        {"not YAML", "log: [unclosed\n", "Load local config failed. err:"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("bad.yaml");
        ASSERT_TRUE(write_file(path, c.config));
        ChildProcess p({FLEETREG_BINARY, "-c", path});
        EXPECT_NE(p.wait_exit(60000), 0);
        EXPECT_NE(p.out().find(c.line), std::string::npos) << p.out();
    }
}

}  // namespace
