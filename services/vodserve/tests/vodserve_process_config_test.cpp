// The playback service's configuration: the YAML file and its defaults, the
// listening-address lists, the local completion through the real key agent
// (secrets opened, token keys, register-centre Redis, archivist address),
// and the configuration-centre handlers with the central-region rule.
#include <gtest/gtest.h>

#include "config/apollo_client.h"
#include "config/config.h"
#include "config/namespace_handlers.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/test_env.h"

namespace {

using namespace vodserve;

// Exercises the config functions directly, without starting the program. The plain tests pass
// their own ServiceConfig or plain strings, while the agent tests work on the one process-wide
// object behind GetConfig, so each of them resets it on entry and again at the end. Secrets are
// encrypted by a running key agent and must come back in clear, which needs the client's socket
// path: LoadConfigFromLocal gets it from the file, the other agent tests set it by hand. IDCID
// then decides whether a section given by the centre replaces the file's.
TEST(vodserve_process_config, ListeningIPs)
{
    struct Case {
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {"10.0.0.1", {"10.0.0.1"}},
        {"10.0.0.1, 10.0.0.2 ,10.0.0.3", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
        {"10.0.0.1, ,10.0.0.3", {"10.0.0.1", "", "10.0.0.3"}},
        {"10.0.0.1,,10.0.0.3", {"10.0.0.1", "10.0.0.3"}},
        {"", {}},
        {",,", {}},
    };
    for (const Case &c : cases) EXPECT_EQ(config::parseListeningIP(c.text), c.want) << c.text;
}

TEST(vodserve_process_config, YamlValuesAndKinds)
{
    config::ServiceConfig c;
    ASSERT_TRUE(config::UnmarshalServiceConfig("enable_url_short_token: true\nvod_token_expire_time: 30\n"
                                               "tolm_service: {listening_port: 9554, wan_addr: w}\n"
                                               "vosq: {enable_bucket_name_use_path_style: true}\n",
                                               c)
                    .ok());
    EXPECT_TRUE(c.EnableURLShortToken);
    EXPECT_EQ(c.VodTokenExpireTime, 30);
    EXPECT_EQ(c.TolmService.ListeningPort, 9554);
    EXPECT_EQ(c.TolmService.WanAddr, "w");
    EXPECT_TRUE(c.Vosq.EnableBucketNameUsePathStyle);
    // In turn: a word where a number belongs, a word that is no boolean, a list as the whole
    // document, a list as a section, and text that is not valid YAML. Each must be reported, not
    // replaced by a default.
    for (const char *bad : {"tolm_service: {listening_port: many}", "enable_url_short_token: perhaps", "[1, 2]",
                            "api_service: [1]", "a: b: c"}) {
        // A new object for each text, so nothing set by one bad document carries over to the next.
        config::ServiceConfig d;
        EXPECT_TRUE(config::UnmarshalServiceConfig(bad, d).failed()) << bad;
    }
}

TEST(vodserve_process_config, SampleFileReads)
{
    const std::string text = qorv::test::read_file(qorv::test::source_dir() + "/services/vodserve/conf/vodserve.yaml");
    // Stops here on an empty text, so the values below are checked only against a file that was
    // read.
    ASSERT_FALSE(text.empty());
    config::ServiceConfig c;
    ASSERT_TRUE(config::UnmarshalServiceConfig(text, c).ok());
    // These values are tied to the shipped sample: a change of its token time, port or namespace
    // list has to be made here too.
    EXPECT_TRUE(c.IsExactlyLocal());
    EXPECT_EQ(c.VodTokenExpireTime, 60);
    EXPECT_EQ(c.TolmService.ListeningPort, 9554);
    EXPECT_EQ(c.Apollo.Namespaces.size(), 13u);
}

TEST(vodserve_process_config, CentralRegion)
{
    // Letter case is ignored, but nothing is trimmed: "Center" matches and " CENTER" with its
    // leading blank does not.
    for (const char *c : {"CENTER", "center", "Center"}) EXPECT_TRUE(config::IsCenterRegion(c)) << c;
    for (const char *c : {"", "east", "CENTRE", " CENTER"}) EXPECT_FALSE(config::IsCenterRegion(c)) << c;
}

class vodserve_process_config_agent : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        agent = new qorv::test::KeldAgentProcess();
        ASSERT_EQ(agent->start(), 0) << agent->output();
    }
    static void TearDownTestSuite() { delete agent; }
    // Static because SetUpTestSuite runs before any fixture object exists; the tests of the suite
    // share this one agent.
    static qorv::test::KeldAgentProcess *agent;
    // Belongs to the single test, since gtest builds a new fixture object for each.
    qorv::test::TempDir dir;
};
qorv::test::KeldAgentProcess *vodserve_process_config_agent::agent = nullptr;

TEST_F(vodserve_process_config_agent, LocalCompletion)
{
    // A reference to the object LoadConfigFromLocal fills, so the checks below read the loaded
    // values through it.
    config::ServiceConfig &c = config::GetConfig();
    c.Reset();
    const std::string path = dir.file("v.yaml");
    // The register centre's password "x" and the two vosq keys are not encrypted fields, yet the
    // load has to succeed: the first gives way to the redis section, the others are left alone.
    // The empty key_password must pass as well.
    qorv::test::write_file(path, "configuration_center: local\n"
                                 "keld_agent: {sock: " + agent->socket_path() + "}\n"
                                 "tolm_service: {listening_ip: '1.1.1.1, 2.2.2.2'}\n"
                                 "websocket_service: {listening_ip: 0.0.0.0, cert_path: /c, key_password: ''}\n"
                                 "archivist: {listening_ip: 10.1.1.1, listening_port: 8092}\n"
                                 "redis: {ip: 10.2.2.2, port: 6380, password: '" + agent->encrypt_field("redis-pw") + "'}\n"
                                 "redis_global_register_center: {ip: 9.9.9.9, port: 1, password: x}\n"
                                 "jwt: {secret: '" + agent->encrypt_field("the-secret") + "'}\n"
                                 "vosq: {ak: not-a-field, sk: not-a-field}\n");
    ASSERT_TRUE(config::LoadConfigFromLocal(path).ok());
    // Neither this value nor the next two is in the file, so they show the defaults of a local
    // load.
    EXPECT_EQ(c.VodTokenExpireTime, 60);
    EXPECT_EQ(c.Rabbitmq.MsgHandlersMax, 2);
    EXPECT_EQ(c.Vosq.Provider, "local") << "and the vosq keys were not sent to the agent";
    EXPECT_EQ(c.Redis.Password, "redis-pw");
    EXPECT_EQ(c.RedisGlobalRegisterCenter.Host, "10.2.2.2") << "register centre = master_redis = redis";
    EXPECT_EQ(c.RedisGlobalRegisterCenter.Port, 6380);
    EXPECT_EQ(c.RedisGlobalRegisterCenter.Password, "redis-pw");
    // Joined from the section's listening_ip and listening_port.
    EXPECT_EQ(c.Archivist.FullAddr, "10.1.1.1:8092");
    // The single jwt secret of the file feeds both key sets, and the old key as well as the
    // current one.
    const auto s = c.JWTKeyPaasStream.Snapshot();
    const auto i = c.JWTKeyInterface.Snapshot();
    EXPECT_EQ(s.Key, "the-secret");
    EXPECT_EQ(s.KeyOld, "the-secret");
    EXPECT_EQ(i.KeyCurrent, "the-secret");
    EXPECT_EQ(i.Expire, 120);
    EXPECT_TRUE(c.JWT.Secret != "the-secret") << "the clear secret is not kept in the file's member";
    EXPECT_EQ(c.TolmService.ListeningIPList, (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
    c.Reset();
}

TEST_F(vodserve_process_config_agent, CentreHandlers)
{
    config::ServiceConfig &c = config::GetConfig();
    c.Reset();
    // No file is loaded in this test, so the agent's socket has to be set before a handler opens a
    // secret.
    svc::config::GetKeldAgentClient().SetSocketFileName(agent->socket_path());
    // Has to come before the first handleLoadNamespaces, which is given only names and properties
    // and relies on the installed handlers to place them.
    config::InstallNamespaceHandlers();
    // Builds a namespace in memory in the form handleLoadNamespaces takes, so no configuration
    // centre has to run.
    auto ns = [](std::string name, std::vector<std::pair<std::string, std::string>> kv) {
        svc::config::ApolloNamespace n;
        n.NamespaceName = std::move(name);
        for (auto &[k, v] : kv) n.Properties.push_back({k, v});
        return n;
    };
    c.IDCID = "east";
    c.Redis.Host = "file-redis";
    // The call succeeds although the value is not taken: a namespace passed over because of the
    // region is no error.
    ASSERT_TRUE(svc::config::handleLoadNamespaces({ns("paas.redis", {{"paas.redis.addr", "centre-redis"}})}).ok());
    EXPECT_EQ(c.Redis.Host, "file-redis") << "outside the central region the file's section stays";
    c.IDCID = "center";
    ASSERT_TRUE(svc::config::handleLoadNamespaces(
                    {ns("paas.redis", {{"paas.redis.addr", "centre-redis"}, {"paas.redis.auth", agent->encrypt_field("pw")}})})
                    .ok());
    EXPECT_EQ(c.Redis.Host, "centre-redis");
    EXPECT_EQ(c.Redis.Password, "pw");
    // Several namespaces go through in one call. The wan_addr property ends up in ExternalIP, the
    // archivist's address is taken whole, and the unknown property "x" of the last namespace does
    // not fail the load.
    ASSERT_TRUE(svc::config::handleLoadNamespaces(
                    {ns("websocket_service", {{"wan_addr", "ws.example"}, {"key_password", agent->encrypt_field("kp")}}),
                     ns("global.elb.inside", {{"global.elb.inside.archivist", "arch:1"}}),
                     ns("paas.jwt.cloudstorage", {{"x", "y"}})})
                    .ok());
    EXPECT_EQ(c.WebsocketService.ExternalIP, "ws.example");
    EXPECT_EQ(c.WebsocketService.KeyPassword, "kp");
    EXPECT_EQ(c.Archivist.FullAddr, "arch:1");
    c.TolmService.ListeningPort = 5;
    // A number that does not parse fails the namespace and keeps the port in use.
    EXPECT_TRUE(svc::config::handleLoadNamespaces({ns("tolm_service", {{"listening_port", "many"}})}).failed());
    EXPECT_EQ(c.TolmService.ListeningPort, 5);
    c.Reset();
}

TEST_F(vodserve_process_config_agent, FileSecretsAfterTheCentre)
{
    config::ServiceConfig &c = config::GetConfig();
    c.Reset();
    svc::config::GetKeldAgentClient().SetSocketFileName(agent->socket_path());
    // Encrypted once and used twice, so that the config below holds exactly the string recorded as
    // the file's.
    const std::string rcField = agent->encrypt_field("rc-pw");
    const config::FileSecrets file{rcField, agent->encrypt_field("file-ak"), "file-sk-field"};
    c.IDCID = "east";
    c.Redis.Password = agent->encrypt_field("redis-pw");
    c.APIService.KeyPassword = agent->encrypt_field("tls-pass");
    c.RedisGlobalRegisterCenter.Password = rcField;
    // Ak still equals the file's field and is therefore opened. Sk differs from "file-sk-field",
    // so it counts as the centre's value and stays as it is.
    c.Vosq.Ak = file.vosqAk;
    c.Vosq.Sk = "centre-sk";  // the centre's "vosq" namespace supplied it in clear
    ASSERT_TRUE(config::openFileSecretsAfterCentre(file).ok());
    EXPECT_EQ(c.Redis.Password, "redis-pw");
    EXPECT_EQ(c.APIService.KeyPassword, "tls-pass");
    EXPECT_EQ(c.RedisGlobalRegisterCenter.Password, "rc-pw");
    EXPECT_EQ(c.Vosq.Ak, "file-ak");
    EXPECT_EQ(c.Vosq.Sk, "centre-sk");

    // The central region: the regional secrets came from the centre.
    c.IDCID = "CENTER";
    // Were this handed to the agent it would be refused like the clear key password below, so
    // success shows that the Redis password is skipped here.
    c.Redis.Password = "clear-from-centre";
    c.RedisGlobalRegisterCenter.Password = rcField;
    c.APIService.KeyPassword.clear();
    c.Vosq = {};
    ASSERT_TRUE(config::openFileSecretsAfterCentre(file).ok());
    EXPECT_EQ(c.Redis.Password, "clear-from-centre");
    // Still the encrypted field, even though it equals the file's: in the central region the
    // region rule comes before that comparison.
    EXPECT_EQ(c.RedisGlobalRegisterCenter.Password, rcField);

    // A clear secret in the file is refused, not used.
    c.APIService.KeyPassword = "written-in-clear";
    EXPECT_TRUE(config::openFileSecretsAfterCentre(file).failed());
    c.Reset();
}

}  // namespace
