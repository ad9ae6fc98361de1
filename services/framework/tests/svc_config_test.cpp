// The service configuration record: the YAML file, its defaults, and the
// "local" completion through the real key agent (KeldAgent, fields made by
// KeldTools).  What the client sends is read off the test key agent, and so
// are the failures only it can stage.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/keld_agent_client.h"
#include "config/service_config.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/test_env.h"

using namespace svc;
using namespace svc::config;
using qorv::test::FakeKeyAgent;
using qorv::test::KeldAgentProcess;
using qorv::test::TempDir;
using qorv::test::write_file;

namespace {

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StopMasterKeyReload();
        GetConfig().Reset();
        ASSERT_EQ(agent.set_master_key("mk1", "key-data"), 0);
        ASSERT_EQ(agent.start(), 0);
    }
    void TearDown() override
    {
        StopMasterKeyReload();
        agent.stop();
        GetConfig().Reset();
    }
    std::string write(const std::string &text)
    {
        std::string p = dir.file("config.yaml");
        EXPECT_TRUE(write_file(p, text));
        return p;
    }
    KeldAgentProcess agent;
    TempDir dir{"svccfg"};
};

// The same with the test key agent, which shows the requests it read and
// stages what the real agent never answers.
class ConfigFakeAgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StopMasterKeyReload();
        GetConfig().Reset();
        ASSERT_EQ(agent.start(), 0);
        agent.set_master_keys("config", {{"mk1", "key-data", true, 0}});
    }
    void TearDown() override
    {
        StopMasterKeyReload();
        agent.stop();
        GetConfig().Reset();
    }
    std::string write(const std::string &text)
    {
        std::string p = dir.file("config.yaml");
        EXPECT_TRUE(write_file(p, text));
        return p;
    }
    FakeKeyAgent agent;
    TempDir dir{"svccfg"};
};

TEST_F(ConfigTest, CentreModeFileWithDefaults)
{
    std::string path = write(R"(
log:
  level: 1
  path: /var/log/archivist
record:
  max: 500
api_service:
  listening_ip: 0.0.0.0
  listening_port: 8080
  lan_addr: 10.1.2.3
  wan_addr: 1.2.3.4
  cert_path: /c.pem
  key_path: /k.pem
device_stream_gateway: {listening_ip: 0.0.0.0, listening_port: 9000, external_ip: 5.6.7.8}
gc_interval: -5
trace_port: 6060
recording_storage_mode: cloud
device_record_max_concurrent_connections: 4
splice_max_concurrent_pulls: 12
idc_id: IDC1
keld_agent: {sock: /run/keld.sock}
paas_elb_addr: elb:80
urlsmith: {ip: u.host, port: 81}
unitdesk: {ip: d.host, port: 82}
jwt: {secret: enc-jwt}
apollo:
  app_id: archivist
  cluster: default
  namespaces: [common, paas.mysql, global.jwt.interface]
  cache_dir: /tmp/apollo
  meta_addr: http://meta:8080
mysql: {username: u, password: enc-p, ip: db, port: 3306, dbname: rec, max_connections: 0}
rabbitmq: {username: mq, password: enc-mq, ip: mq.host, port: 5672}
master_rabbitmq: {ip: ""}
redis: {password: enc-r, ip: r.host, port: 6379}
vosq:
  provider: quanlo
  ak: enc-ak
  bucket: b1
  iam_endpint: iam.host
  buckets: {30days: b30, 7days: b7}
unknown_key: {anything: [1, 2]}
)");
    // Centre mode: the agent is not asked here, so the load succeeds with no
    // agent running.
    agent.stop();
    ASSERT_TRUE(LoadConfigFromLocal(path).ok());
    const ServiceConfig &c = GetConfig();
    EXPECT_EQ(c.Log.Level, 1);
    EXPECT_EQ(c.Log.Path, "/var/log/archivist");
    EXPECT_EQ(c.ConfigurationCenter, "");
    EXPECT_EQ(c.Record.Max, 500);
    EXPECT_EQ(c.APIService.ListeningPort, 8080);
    EXPECT_EQ(c.APIService.LanAddr, "10.1.2.3");
    EXPECT_EQ(c.DeviceStreamGateway.ExternalIP, "5.6.7.8");
    EXPECT_EQ(c.GCInterval, 30);
    EXPECT_EQ(c.TracePort, 6060);
    EXPECT_EQ(c.TolmPullerRole, 3);
    EXPECT_EQ(c.DeviceRecorMaxConcurrentConnections, 4);
    EXPECT_EQ(c.SpliceMaxConcurrentPulls, 12);
    EXPECT_EQ(c.KeldAgent.Sock, "/run/keld.sock");
    EXPECT_EQ(c.Urlsmith.ListeningIP, "u.host");
    EXPECT_EQ(c.Unitdesk.ListeningPort, 82);
    EXPECT_EQ(c.Urlsmith.FullAddr, "");  // only local mode fills it
    EXPECT_EQ(c.JWT.Secret, "enc-jwt");
    EXPECT_EQ(c.Apollo.Namespaces, (std::vector<std::string>{"common", "paas.mysql", "global.jwt.interface"}));
    EXPECT_EQ(c.Apollo.MetaAddr, "http://meta:8080");
    EXPECT_EQ(c.Database.MaxConnections, 100);
    EXPECT_EQ(c.Database.Name, "rec");
    EXPECT_EQ(c.Rabbitmq.MsgHandlersMax, 2);
    EXPECT_EQ(c.MasterRabbitmq.MsgHandlersMax, 0);
    EXPECT_EQ(c.MasterRabbitmq.Host, "");  // not copied outside local mode
    EXPECT_EQ(c.Redis.Port, 6379);
    EXPECT_EQ(c.Vosq.VosqProvider, "quanlo");
    EXPECT_EQ(c.Vosq.IAMEndpoint, "iam.host");
    EXPECT_EQ(c.Vosq.Buckets.at("30days"), "b30");
    EXPECT_EQ(c.ConfigDir, dir.path());
    EXPECT_EQ(c.JWTKeyInterface.Snapshot().Key, "");
}

TEST_F(ConfigTest, DefaultsTable)
{
    struct Case {
        std::string yaml;
        int64_t gc, maxconn, handlers, role;
    } cases[] = {
        {"gc_interval: 0", 30, 100, 2, 3},
        {"gc_interval: 1", 1, 100, 2, 3},
        {"gc_interval: 45\nmysql: {max_connections: 7}\nrabbitmq: {msg_handlers_max: 5}\ntolm_puller_role: 1", 45, 7, 5,
         1},
        {"mysql: {max_connections: -1}", 30, -1, 2, 3},
        {"", 30, 100, 2, 3},
    };
    for (const auto &c : cases) {
        GetConfig().Reset();
        ASSERT_TRUE(LoadConfigFromLocal(write(c.yaml)).ok()) << c.yaml;
        EXPECT_EQ(GetConfig().GCInterval, c.gc) << c.yaml;
        EXPECT_EQ(GetConfig().Database.MaxConnections, c.maxconn) << c.yaml;
        EXPECT_EQ(GetConfig().Rabbitmq.MsgHandlersMax, c.handlers) << c.yaml;
        EXPECT_EQ(GetConfig().TolmPullerRole, c.role) << c.yaml;
    }
}

TEST_F(ConfigTest, FileAndYamlErrors)
{
    Error err = LoadConfigFromLocal(dir.file("missing.yaml"));
    EXPECT_NE(err.text().find("missing.yaml"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("No such file"), std::string::npos) << err.text();

    struct Case {
        std::string yaml;
        std::string want;
    } cases[] = {
        {"log: {level: abc}", "log.level"},
        {"mysql:\n  port: [1]", "mysql.port"},
        {"log: [1, 2]", "log"},
        {"apollo: {namespaces: text}", "apollo.namespaces"},
        {"key: [unclosed", "yaml: line"},
        {"- a\n- b", "cannot unmarshal"},
    };
    for (const auto &c : cases) {
        err = LoadConfigFromLocal(write(c.yaml));
        EXPECT_FALSE(err.ok()) << c.yaml;
        EXPECT_NE(err.text().find(c.want), std::string::npos) << c.yaml << " -> " << err.text();
    }
}

TEST_F(ConfigTest, LocalModeOpensTheSecretFields)
{
    std::string sock = agent.socket_path();
    std::string path = write("configuration_center: local\n"
                             "keld_agent: {sock: " + sock + "}\n"
                             "paas_elb_addr: 10.0.0.9:8000\n"
                             "jwt: {secret: " + agent.encrypt_field("the-jwt-key") + "}\n"
                             "mysql: {username: u, password: " + agent.encrypt_field("db-pass") + ", ip: db, port: 3306}\n"
                             "rabbitmq: {username: mq, password: " + agent.encrypt_field("mq-pass") + ", ip: mq, port: 5672}\n"
                             "redis: {password: " + agent.encrypt_field("redis-pass") + ", ip: r1, port: 6379}\n"
                             "master_redis: {password: " + agent.encrypt_field("master-redis-pass") + ", ip: r2, port: 6380}\n"
                             "redis_device: {password: other, ip: r3, port: 1}\n"
                             "redis_global_register_center: {ip: r4, port: 2}\n"
                             "api_service: {key_password: " + agent.encrypt_field("tls-pass") + "}\n"
                             "vosq: {ak: not-sent, sk: not-sent}\n");
    Error err = LoadConfigFromLocal(path);
    ASSERT_TRUE(err.ok()) << err.text();
    const ServiceConfig &c = GetConfig();
    EXPECT_EQ(c.Database.Password, "db-pass");
    EXPECT_EQ(c.Rabbitmq.Password, "mq-pass");
    EXPECT_EQ(c.Redis.Password, "redis-pass");
    EXPECT_EQ(c.MasterRedis.Password, "master-redis-pass");
    EXPECT_EQ(c.MasterRabbitmq.Host, "mq");  // the broker of `rabbitmq`
    EXPECT_EQ(c.MasterRabbitmq.UserName, "mq");
    EXPECT_EQ(c.MasterRabbitmq.Port, 5672);
    EXPECT_EQ(c.MasterRabbitmq.Password, "mq-pass");
    EXPECT_EQ(c.MasterRabbitmq.MsgHandlersMax, 0);
    for (const redisConfig *r : {&c.RedisDevice, &c.GlobalRegisterCenter}) {
        EXPECT_EQ(r->Host, "r2");
        EXPECT_EQ(r->Port, 6380);
        EXPECT_EQ(r->Password, "master-redis-pass");
    }
    EXPECT_EQ(c.APIService.KeyPassword, "tls-pass");
    EXPECT_EQ(c.Vosq.VosqProvider, "local");
    EXPECT_EQ(c.Vosq.Ak, "not-sent");
    EXPECT_NE(c.JWT.Secret, "the-jwt-key");  // the file's text stays
    EXPECT_EQ(c.Urlsmith.FullAddr, "10.0.0.9:8000");
    EXPECT_EQ(c.Unitdesk.FullAddr, "10.0.0.9:8000");
    for (const JWTKeyConfig *k : {&c.JWTKeyInterface, &c.JWTKeyPaasStream, &c.JWTKeyPaasCloudstorage}) {
        auto s = k->Snapshot();
        EXPECT_EQ(s.Key, "the-jwt-key");
        EXPECT_EQ(s.KeyCurrent, "the-jwt-key");
        EXPECT_EQ(s.KeyOld, "the-jwt-key");
        EXPECT_EQ(s.effectiveTimestamp, 0);
    }
    EXPECT_EQ(c.JWTKeyInterface.Expire.load(), 60);
    EXPECT_EQ(GetMasterKeyList().second, "mk1");
}

TEST_F(ConfigTest, LocalModeSendsStorageSecretsForARealProvider)
{
    std::string path = write("configuration_center: local\n"
                             "keld_agent: {sock: " + agent.socket_path() + "}\n"
                             "mysql: {password: " + agent.encrypt_field("p") + "}\n"
                             "rabbitmq: {password: " + agent.encrypt_field("p") + "}\n"
                             "redis: {password: " + agent.encrypt_field("p") + "}\n"
                             "jwt: {secret: " + agent.encrypt_field("j") + "}\n"
                             "vosq: {provider: quanlo, ak: " + agent.encrypt_field("AK") + ", sk: " +
                             agent.encrypt_field("SK") + "}\n");
    ASSERT_TRUE(LoadConfigFromLocal(path).ok());
    EXPECT_EQ(GetConfig().Vosq.Ak, "AK");
    EXPECT_EQ(GetConfig().Vosq.Sk, "SK");
    EXPECT_EQ(GetConfig().Vosq.IAMPassword, "");
}

TEST_F(ConfigTest, LocalModeFailsOnAFieldOfAnotherSiteOrWithoutTheAgent)
{
    std::string base = "configuration_center: local\nkeld_agent: {sock: " + agent.socket_path() + "}\n";
    // Under another site's root key the agent refuses the field, and the
    // whole call fails without the secret in its text.
    const std::string foreign = agent.encrypt_foreign_field("db-pass-of-another-site");
    ASSERT_FALSE(foreign.empty());
    Error err = LoadConfigFromLocal(write(base + "mysql: {password: " + foreign + "}\n"));
    EXPECT_FALSE(err.ok());
    EXPECT_NE(err.text().find("request failed"), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find("db-pass-of-another-site"), std::string::npos) << err.text();

    // The agent not running.
    StopMasterKeyReload();
    GetConfig().Reset();
    EXPECT_EQ(agent.stop(), 0);
    err = LoadConfigFromLocal(write(base + "mysql: {password: " + agent.encrypt_field("db-pass") + "}\n"));
    EXPECT_NE(err.text().find("dial unix"), std::string::npos) << err.text();
}

TEST_F(ConfigFakeAgentTest, LocalModeSendsTheSecretFieldsInOneRequest)
{
    std::string sock = agent.socket_path();
    std::string path = write("configuration_center: local\n"
                             "keld_agent: {sock: " + sock + "}\n"
                             "paas_elb_addr: 10.0.0.9:8000\n"
                             "jwt: {secret: " + agent.encrypt_field("the-jwt-key") + "}\n"
                             "mysql: {username: u, password: " + agent.encrypt_field("db-pass") + ", ip: db, port: 3306}\n"
                             "rabbitmq: {username: mq, password: " + agent.encrypt_field("mq-pass") + ", ip: mq, port: 5672}\n"
                             "redis: {password: " + agent.encrypt_field("redis-pass") + ", ip: r1, port: 6379}\n"
                             "master_redis: {password: " + agent.encrypt_field("master-redis-pass") + ", ip: r2, port: 6380}\n"
                             "redis_device: {password: other, ip: r3, port: 1}\n"
                             "redis_global_register_center: {ip: r4, port: 2}\n"
                             "api_service: {key_password: " + agent.encrypt_field("tls-pass") + "}\n"
                             "vosq: {ak: not-sent, sk: not-sent}\n");
    Error err = LoadConfigFromLocal(path);
    ASSERT_TRUE(err.ok()) << err.text();
    // The one decryption request, keys in their order, the rabbitmq password
    // sent once for each broker, no storage secret.
    auto req = nlohmann::json::parse(agent.last_request());
    std::vector<std::string> keys;
    for (auto &f : req["params"]["fields"]) keys.push_back(f["key"]);
    EXPECT_EQ(keys, (std::vector<std::string>{"mysql.password", "rabbitmq.password", "redis.password",
                                              "master_rabbitmq.password", "master_redis.password", "jwt.secret",
                                              "api.key.password"}));
    EXPECT_EQ(req["params"]["fields"][1]["value"], req["params"]["fields"][3]["value"]);
}

TEST_F(ConfigFakeAgentTest, LocalModeSendsStorageSecretsInTheRequest)
{
    std::string path = write("configuration_center: local\n"
                             "keld_agent: {sock: " + agent.socket_path() + "}\n"
                             "mysql: {password: " + agent.encrypt_field("p") + "}\n"
                             "rabbitmq: {password: " + agent.encrypt_field("p") + "}\n"
                             "redis: {password: " + agent.encrypt_field("p") + "}\n"
                             "jwt: {secret: " + agent.encrypt_field("j") + "}\n"
                             "vosq: {provider: quanlo, ak: " + agent.encrypt_field("AK") + ", sk: " +
                             agent.encrypt_field("SK") + "}\n");
    ASSERT_TRUE(LoadConfigFromLocal(path).ok());
    auto req = nlohmann::json::parse(agent.last_request());
    std::vector<std::string> keys;
    for (auto &f : req["params"]["fields"]) keys.push_back(f["key"]);
    EXPECT_EQ(keys.size(), 8u);
    EXPECT_EQ(keys[6], "vosq.ak");
    EXPECT_EQ(keys[7], "vosq.sk");
}

TEST_F(ConfigFakeAgentTest, LocalModeFailuresAreReturned)
{
    std::string base = "configuration_center: local\nkeld_agent: {sock: " + agent.socket_path() + "}\n";
    // No master keys for "config".
    agent.remove_master_keys("config");
    testing::internal::CaptureStderr();
    Error err = LoadConfigFromLocal(write(base));
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.text(), "1001: request failed");
    EXPECT_NE(printed.find("fillDefaultConfigFromLocal loadMasterKeyListFromAgent 1001: request failed"),
              std::string::npos)
        << printed;

    // A field the agent cannot open fails the whole call.
    StopMasterKeyReload();
    GetConfig().Reset();
    agent.set_master_keys("config", {{"mk1", "k", true, 0}});
    testing::internal::CaptureStderr();
    err = LoadConfigFromLocal(write(base + "mysql: {password: not-a-field}\n"));
    printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.text(), "1001: request failed");
    EXPECT_NE(printed.find("[config] fillConfigDefaultFromLocal keldAgentClient.DecryptApolloProperties failed, "
                           "1001: request failed"),
              std::string::npos)
        << printed;

    // The agent not running.
    StopMasterKeyReload();
    GetConfig().Reset();
    agent.stop();
    err = LoadConfigFromLocal(write(base));
    EXPECT_NE(err.text().find("dial unix"), std::string::npos) << err.text();
}

TEST(ConfigDirOf, Table)
{
    struct Case {
        const char *path, *dir;
    } cases[] = {{"./config.yaml", "."}, {"config.yaml", "."}, {"/etc/svc/config.yaml", "/etc/svc"},
                 {"/config.yaml", "/"}, {"a/b/", "a/b"}};
    for (const auto &c : cases) EXPECT_EQ(ConfigDirOf(c.path), c.dir) << c.path;
}

}  // namespace
