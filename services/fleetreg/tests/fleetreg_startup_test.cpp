// The fleetreg program as operators run it: a local-mode YAML file whose
// secrets are fields of the real key agent, a real MariaDB (the program
// creates its tables) and a real Redis; centre mode, where the port, the
// token lifetime, MySQL, Redis and the interface keys come from the
// configuration centre's namespaces; and the start-up failures that end the
// process.
#include <gtest/gtest.h>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <dirent.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "config/jwt_key_config.h"
#include "config/keld_agent_client.h"
#include "fleetreg/core/fleetreg_config.h"
#include "fleetreg/core/migration.h"
#include "fleetreg/tests/fake_send_cmd_gateway.h"
#include "http_client/http_client.h"
#include "utils/jwt.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_config_center.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"

namespace {

using namespace qorv::test;

// The key agent, MariaDB and Redis are started once for the suite, and each test gets its own
// temporary directory. Tables and Redis keys therefore carry over from one test to the next, and a
// test that depends on a key being absent has to delete it first.
class FleetregStartup : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        agent = new KeldAgentProcess();
        // The id mk-start comes back later as the master_key_id of a stored device and as the
        // second value of the master key list.
        ASSERT_EQ(agent->set_master_key("mk-start", "0123456789abcdef0123456789abcdef"), 0);
        ASSERT_EQ(agent->start(), 0);
        db = new MariaDbServer("fleetreg_start", "fleetreg");
        ASSERT_EQ(db->start(), 0);
        // This password must match the one that the tests encrypt into their Redis settings.
        redis = new RedisServer("redis-pw-123");
        ASSERT_EQ(redis->start(), 0);
    }
    static void TearDownTestSuite()
    {
        delete redis;
        delete db;
        delete agent;
    }
    // Builds a complete local-mode file. The database password is written as given, so the caller
    // encrypts it, or passes a wrong or foreign field to make the start fail; the other secrets
    // are encrypted here. The first line must stay the configuration_center line, because a later
    // test replaces everything up to the first line break.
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
    // The second wait starts one character past the first banner, otherwise it would match the
    // same banner again and the request could go out before the API serves.
    const size_t first = p.out().find("LaunchTime:");
    ASSERT_TRUE(p.wait_output("LaunchTime:", 30000, first + 1)) << p.out();

    // The client signs its token with the plain form of the secret that the file holds encrypted,
    // so the request is accepted only if the program opened that field correctly.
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
    // Code 1002 is a normal answer of the registry for an unknown device, so the request got past
    // the token check and reached the lookup.
    EXPECT_EQ(reply, nlohmann::json::parse(R"({"code":1002,"msg":"Device not exist"})"));
    std::string out;
    // The database started without tables of its own making, so the count shows what the program
    // created at start.
    ASSERT_EQ(db->sql("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE();", &out), 0);
    EXPECT_EQ(out, "7\n");
    // No secret reaches the output.
    p.pump(100);
    // Only the plain secrets are searched for.
    EXPECT_EQ(p.out().find(kSecret), std::string::npos);
    EXPECT_EQ(p.out().find(db->password()), std::string::npos);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(20000), 0) << p.out();
}

// Every file under `dir`, one after the other.
std::string ReadLogs(const std::string &dir)
{
    // A directory that cannot be opened gives an empty string, so a caller that checks for the
    // absence of a text must first make sure that something was read.
    std::string all;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') all += read_file(dir + "/" + e->d_name);
        closedir(d);
    }
    return all;
}

// Unix seconds of an RFC 3339 claim ("2026-01-02T03:04:05+08:00"), offset
// ignored: the claims of one token share it.
int64_t ClaimSeconds(const nlohmann::json &claims, const char *name)
{
    // Zeroed first because strptime fills only the fields that its format names.
    struct tm tm {};
    // A missing claim becomes an empty string, which strptime refuses, so the result is -1.
    const std::string v = claims.value(name, "");
    if (strptime(v.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return -1;
    // The local time is read as if it were UTC. A single value is thus shifted by the offset, but
    // the difference of two claims with the same offset is exact.
    return (int64_t)timegm(&tm);
}

// The file and the centre give different values for the same settings, and those of the file
// cannot work. Each later check then proves one source: the port, the database, Redis, the
// interface key or the token lifetime. The broker is the exception, as its settings come from the
// file alone.
TEST_F(FleetregStartup, CentreModeTakesItsSettingsFromTheNamespaces)
{
    RabbitMqServer mq;
    ASSERT_EQ(mq.start(), 0);
    fleetreg::test::FakeGateway gw;
    // The application id and cluster must match the apollo section of the file written below.
    qorv::test::FakeConfigCenter centre("fleetreg", "default");
    ASSERT_EQ(centre.start(), 0);
    const int port = free_tcp_port();  // the centre's, not the file's
    const std::string key1 = "centre-key-one-" + random_text(12);
    const std::string key2 = "centre-key-two-" + random_text(12);
    centre.set_namespace("api_service", {{"listening_port", std::to_string(port)}});
    centre.set_namespace("common", {{"jwt_interface_expire", "45"}});
    // The database name comes from the mysql namespace, while user, address, port and password
    // come from paas.mysql, so both must be read and merged.
    centre.set_namespace("mysql", {{"dbname", db->database()}});
    centre.set_namespace("paas.mysql", {{"paas.mysql.user", db->user()},
                                        {"paas.mysql.addr", "127.0.0.1"},
                                        {"paas.mysql.port", std::to_string(db->port())},
                                        {"paas.mysql.password", agent->encrypt_field(db->password())}});
    // Current and old start out as the same key, so key2 is unknown to the program until it is
    // published further down.
    centre.set_namespace("global.jwt.interface", {{"global.jwt.interface.secret.current", agent->encrypt_field(key1)},
                                                  {"global.jwt.interface.secret.old", agent->encrypt_field(key1)}});
    centre.set_namespace("paas.redis", {{"paas.redis.addr", "127.0.0.1"},
                                        {"paas.redis.port", std::to_string(redis->port())},
                                        {"paas.redis.auth", agent->encrypt_field("redis-pw-123")}});
    // Redis is shared by the suite; with the lock gone, a holder found later can only have been
    // written after this point.
    ASSERT_TRUE(redis->command({"DEL", fleetreg::kMigrationLockKey}).ok);
    // local_http_ip and local_http_port point at the fake gateway, so the registry's notices for
    // devices assigned to this instance arrive there.
    const nlohmann::json gateway{{"addr", "203.0.113.9"}, {"inner_online_ip", "10.0.0.9"}, {"online_port", "5060"},
                                 {"idc_id", ""}, {"local_http_ip", "127.0.0.1"},
                                 {"local_http_port", std::to_string(gw.port())},
                                 {"sip_server_id", "34020000002000000009"}, {"sip_server_domain", "3402000000"},
                                 {"payload_device", "0"}, {"update_time", "2024-05-31 10:00:00"}};
    ASSERT_TRUE(redis->set("PAAS:GBSIGNAL:T28181:10.0.0.9:5060", gateway.dump()));

    // The file's own addresses lead nowhere: only the centre's can work.
    const std::string logDir = dir.path() + "/centre-log";
    // enable_data_migration switches on the worker whose lock is checked below. The namespaces
    // list has to name each namespace set above. The listening port here is a second free port, so
    // an answer on the centre's port shows which one won.
    const std::string y =
        "configuration_center: apollo\n"
        "log:\n  level: 0\n  path: " + logDir + "\n"
        "api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " + std::to_string(free_tcp_port()) + "\n"
        "keld_agent:\n  sock: " + agent->socket_path() + "\n"
        "mysql:\n  username: nobody\n  password: x\n  ip: 127.0.0.1\n  port: 1\n  dbname: nowhere\n"
        "redis:\n  password: x\n  ip: 127.0.0.1\n  port: 1\n"
        "rabbitmq:\n  username: " + mq.user() + "\n  password: " + agent->encrypt_field(mq.password()) +
        "\n  ip: 127.0.0.1\n  port: " + std::to_string(mq.port()) + "\n"
        "function_option:\n  enable_data_migration: true\n"
        "apollo:\n  app_id: fleetreg\n  cluster: default\n  cache_dir: " + dir.path() + "\n  meta_addr: " +
        centre.address() + "\n  namespaces: [api_service, common, mysql, paas.mysql, global.jwt.interface, paas.redis]\n";
    const std::string path = dir.file("centre.yaml");
    ASSERT_TRUE(write_file(path, y));
    ChildProcess p({FLEETREG_BINARY, "-c", path});
    ASSERT_TRUE(p.wait_output("LaunchTime:", 30000)) << p.out();
    const size_t first = p.out().find("LaunchTime:");
    ASSERT_TRUE(p.wait_output("LaunchTime:", 60000, first + 1)) << p.out();

    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1/paas/fleetreg/";
    // Sends one request signed with the given key and returns the code of the reply, or -1 if the
    // request failed or the reply has no code. Each call builds its own client and keys, so trying
    // one key leaves nothing behind for the next.
    auto call = [&](const std::string &key, const std::string &route, const nlohmann::ordered_json &body) {
        svc::config::JWTKeyConfig keys;
        keys.SetAll(key, key, key);
        keys.Expire.store(60);
        svc::http_client::HTTPClient c;
        c.keys = &keys;
        nlohmann::json reply;
        svc::http_client::RequestResult r = c.DoRequest("POST", base + route, nullptr, body, &reply);
        return r.err.ok() ? reply.value("code", -1) : -1;
    };
    const std::string id = "34020000001320" + random_text(6, "0123456789");  // a GB28181 id: 20 digits
    // The same request under two keys: key1 passes the token check and ends at the unknown device
    // with 1002, while key2 is turned away with 1006.
    EXPECT_EQ(call(key1, "device/get_device_info/" + id, nlohmann::ordered_json::object()), 1002) << p.out();
    EXPECT_EQ(call(key2, "device/get_device_info/" + id, nlohmann::ordered_json::object()), 1006);
    // The add finds the gateway in the centre's Redis and seals the password
    // under the key agent's master key in the centre's database.
    EXPECT_EQ(call(key1, "device/add/" + id, {{"sip_auth_password", "centre-dev-pw"}}), 1000);
    std::string row;
    // The comparison in the query yields 0 when the stored password differs from the plain text.
    // The other two columns show that the gateway from Redis was assigned and which master key was
    // used.
    ASSERT_EQ(db->sql("SELECT gbsignal_port, master_key_id, sip_auth_password = 'centre-dev-pw' FROM fleetreg_gb_device "
                      "WHERE device_id = '" + id + "';", &row),
              0);
    EXPECT_EQ(row, std::to_string(gw.port()) + "\tmk-start\t0\n");
    // The migration worker holds its lock in the centre's Redis under the
    // centre's port, so the broker (its password opened by the key agent)
    // was reached too.
    std::string holder;
    // Waits up to about 20 s (400 rounds of 50 ms), as the worker takes its lock some time after
    // the API begins to serve. Pumping in between keeps reading the child's output.
    for (int i = 0; i < 400 && holder.empty(); ++i) {
        holder = redis->command({"GET", fleetreg::kMigrationLockKey}).str;
        if (holder.empty()) p.pump(50);
    }
    EXPECT_EQ(holder, "127.0.0.1:" + std::to_string(port));

    // Notices to the gateway carry a token of the centre's key and lifetime.
    auto notice = [&](size_t n, nlohmann::json &claims, const std::string &key) {
        EXPECT_EQ(call(key, "device/update/" + id, {{"stream_transport_mode", n % 2 ? "TCP_PASSIVE" : "UDP"}}), 1000);
        fleetreg::test::FakeGateway::Got got;
        if (!gw.WaitFor(n, got)) return std::string();
        return got.authorization.substr(got.authorization.find(' ') + 1);
    };
    nlohmann::json claims;
    std::string token = notice(1, claims, key1);
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(svc::utils::JwtParseHMAC(token, key1, claims).ok());
    // 45 is jwt_interface_expire from the common namespace; the 60 used in call applies only to
    // the test's own tokens.
    EXPECT_EQ(ClaimSeconds(claims, "qorvExp") - ClaimSeconds(claims, "qorvIat"), 45);

    // A key published at run time is accepted at once, the previous one as
    // the old key; outgoing tokens stay on the previous key for 600 s.
    centre.set_property("global.jwt.interface", "global.jwt.interface.secret.current", agent->encrypt_field(key2));
    int got = 0;
    // The change takes a moment to arrive, so the request is repeated for up to about 15 s. The
    // code is now 1000, not 1002, because the device has been added.
    for (int i = 0; i < 300 && (got = call(key2, "device/get_device_info/" + id, {})) != 1000; ++i) p.pump(50);
    EXPECT_EQ(got, 1000);
    // key1 must still be accepted, so callers that have not yet switched are not cut off.
    EXPECT_EQ(call(key1, "device/get_device_info/" + id, {}), 1000);
    token = notice(2, claims, key2);
    ASSERT_FALSE(token.empty());
    // The request was signed with key2 but the notice is still signed with key1, so a gateway that
    // has not yet learnt the new key can verify it.
    EXPECT_TRUE(svc::utils::JwtParseHMAC(token, key1, claims).ok());
    EXPECT_TRUE(svc::utils::JwtParseHMAC(token, key2, claims).failed());

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(20000), 0) << p.out();
    // Read after the process has ended, so lines written during shutdown are searched too.
    const std::string logs = ReadLogs(logDir);
    // Proves that the logs were found and read; the searches for secrets below would also succeed
    // on an empty string.
    EXPECT_NE(logs.find("Http Server"), std::string::npos);
    for (const std::string &secret : {key1, key2, db->password(), std::string("redis-pw-123"), mq.password(),
                                      std::string("centre-dev-pw")}) {
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
        EXPECT_EQ(p.out().find(secret), std::string::npos) << secret;
    }
}

TEST_F(FleetregStartup, StartFailuresEndTheProcess)
{
    qorv::test::FakeConfigCenter down("fleetreg", "default");
    ASSERT_EQ(down.start(), 0);
    // The centre listens but answers with failures, so the process meets an error reply rather
    // than a refused connection.
    down.set_failing(true);
    // Turns the local file into one for the centre: the first line is replaced up to, but not
    // including, its line break, and an apollo section is added at the end. The local settings
    // stay valid, so a start that took the local path would not fail at loading.
    auto centreFile = [&](const std::string &mode) {
        std::string y = Config(free_tcp_port(), agent->socket_path(), agent->encrypt_field(db->password()));
        y.replace(0, y.find('\n'), "configuration_center: " + mode);
        return y + "apollo:\n  app_id: fleetreg\n  cluster: default\n  cache_dir: " + dir.path() +
               "\n  meta_addr: " + down.address() + "\n  namespaces: [common]\n";
    };
    // Each row breaks one thing and names the output expected, which shows at which stage the
    // start stopped. The wrong database password is encrypted properly, so the file loads and the
    // failure comes only from the database; a field of another site fails already while loading.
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
        // "Local" is not "local": the centre is consulted, and it is down.
        {"centre mode by letter case", centreFile("Local"), "load apollo config failed, err:"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("bad.yaml");
        ASSERT_TRUE(write_file(path, c.config));
        ChildProcess p({FLEETREG_BINARY, "-c", path});
        // Both checks are needed: a non-zero exit alone could come from some other failure, and
        // the line alone would not show that the process ended.
        EXPECT_NE(p.wait_exit(60000), 0);
        EXPECT_NE(p.out().find(c.line), std::string::npos) << p.out();
    }
}

// The registry reads its master keys again every 10 s, not at the
// framework's 3 s: the load of the file sets the period before the first
// pass, and that pass has the agent's key in the table.
TEST_F(FleetregStartup, TheMasterKeysAreReadAgainEveryTenSeconds)
{
    const std::string path = dir.file("inproc.yaml");
    ASSERT_TRUE(write_file(path, Config(free_tcp_port(), agent->socket_path(), agent->encrypt_field(db->password()))));
    // The configuration is loaded inside the test process here, as the interval can be read only
    // there. The other tests run the program as a child, so the default is still in place at this
    // point.
    ASSERT_EQ(svc::config::MasterKeyReloadInterval(), std::chrono::seconds(3));
    ASSERT_TRUE(fleetreg::config::LoadConfigFromLocal(path).ok());
    EXPECT_EQ(svc::config::MasterKeyReloadInterval(), std::chrono::seconds(10));
    EXPECT_EQ(svc::config::GetMasterKeyList().second, "mk-start");
    // Ends the periodic reading that the load started in this process, before the suite's teardown
    // deletes the key agent it reads from.
    svc::config::StopMasterKeyReload();
}

}  // namespace
