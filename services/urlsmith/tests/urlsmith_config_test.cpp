// urlsmith's configuration: the YAML file, the local-mode completion with
// secrets opened by the real key agent, and the configuration-centre
// namespaces (with a fake agent that counts the requests it gets).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/keld_agent_client.h"
#include "config/namespace_handlers.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/test_env.h"
#include "urlsmith/config/config.h"

namespace {

namespace cfgns = urlsmith::config;
using svc::config::ApolloNamespace;

ApolloNamespace ns(const std::string &name, std::vector<svc::config::ApolloProperty> props)
{
    ApolloNamespace n;
    n.NamespaceName = name;
    n.Properties = std::move(props);
    return n;
}

class LocalModeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        agent = new qorv::test::KeldAgentProcess();
        ASSERT_EQ(agent->start(), 0) << agent->output();
    }
    static void TearDownTestSuite()
    {
        delete agent;
        agent = nullptr;
    }
    void SetUp() override { cfgns::GetConfig().Reset(); }

    std::string file(const std::string &extra, int64_t expire, const std::string &keyPassword = "")
    {
        std::string y = "configuration_center: local\n"
                        "log: {level: 1, path: /tmp}\n"
                        "keld_agent: {sock: " + agent->socket_path() + "}\n"
                        "api_service: {listening_ip: 127.0.0.1, listening_port: 8090, key_password: '" +
                        keyPassword + "'}\n"
                        "redis: {ip: 10.1.1.1, port: 6390, password: '" + agent->encrypt_field("redis-pw") + "'}\n"
                        "redis_duv: {ip: 10.9.9.9, port: 1, password: x}\n"
                        "jwt: {secret: '" + agent->encrypt_field("the-jwt-secret") + "'}\n"
                        "jwtkeyinterfaceexpire: 999\n"
                        "url: {expire_seconds: " + std::to_string(expire) + ", enable_short_token: true}\n" + extra;
        std::string path = dir.file("urlsmith.yaml");
        qorv::test::write_file(path, y);
        return path;
    }

    static qorv::test::KeldAgentProcess *agent;
    qorv::test::TempDir dir;
};
qorv::test::KeldAgentProcess *LocalModeTest::agent = nullptr;

TEST_F(LocalModeTest, SecretsAreOpenedAndLocalDefaultsApplied)
{
    ASSERT_TRUE(cfgns::LoadConfigFromLocal(file(
                                               "assign_first_level_protocols: [{protocol: GB, duv: PSGATE}]\n"
                                               "assign_second_level_protocols: [{protocol: RTMP, duv: PLAYHUB}, "
                                               "{protocol: RTSP, duv: PLAYHUB}]\n"
                                               "idcdevices: [{idcId: idc-a, deviceSn: dev-1}]\n"
                                               "idcprovinces: [{idcId: idc-b, provinceList: [p1, p2], weight: 3}]\n",
                                               60, agent->encrypt_field("pass-phrase")))
                    .ok());
    const cfgns::ServiceConfig &c = cfgns::GetConfig();
    EXPECT_TRUE(c.IsLocalMode());
    // The register centre is the `redis` section, with the opened password.
    EXPECT_EQ(c.RedisDUV.Host, "10.1.1.1");
    EXPECT_EQ(c.RedisDUV.Port, 6390);
    EXPECT_EQ(c.RedisDUV.Password, "redis-pw");
    EXPECT_EQ(c.APIService.KeyPassword, "pass-phrase");
    auto stream = c.JWTKeyPaasStream.Snapshot();
    auto iface = c.JWTKeyInterface.Snapshot();
    for (const auto &k : {stream, iface}) {
        EXPECT_EQ(k.Key, "the-jwt-secret");
        EXPECT_EQ(k.KeyCurrent, "the-jwt-secret");
        EXPECT_EQ(k.KeyOld, "the-jwt-secret");
        EXPECT_EQ(k.effectiveTimestamp, 0);
    }
    EXPECT_EQ(iface.Expire, 60) << "local mode signs outgoing tokens for 60 s whatever the file says";
    EXPECT_EQ(c.URL.ExpireSeconds, 180);
    EXPECT_TRUE(c.URL.EnableShortToken);
    ASSERT_EQ(c.AssignSecondLevelProtocols.size(), 2u);
    EXPECT_EQ(c.AssignSecondLevelProtocols[1].Protocol, "RTSP");
    EXPECT_EQ(c.AssignFirstLevelProtocols[0].DUV, "PSGATE");
    ASSERT_EQ(c.IDCDevices.size(), 1u);
    EXPECT_EQ(c.IDCDevices[0].DeviceID, "dev-1");
    ASSERT_EQ(c.IDCProvinces.size(), 1u);
    EXPECT_EQ(c.IDCProvinces[0].Provices, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(c.IDCProvinces[0].Weight, 3);
}

TEST_F(LocalModeTest, LongEnoughURLLifetimeStays)
{
    ASSERT_TRUE(cfgns::LoadConfigFromLocal(file("", 300)).ok());
    EXPECT_EQ(cfgns::GetConfig().URL.ExpireSeconds, 300);
    EXPECT_EQ(cfgns::GetConfig().APIService.KeyPassword, "");
}

TEST_F(LocalModeTest, FailuresAreReturned)
{
    struct Case {
        const char *name;
        std::string yaml;
    } cases[] = {
        {"a field of another site", "configuration_center: local\nkeld_agent: {sock: " + agent->socket_path() +
                                        "}\njwt: {secret: '" + agent->encrypt_foreign_field("x") + "'}\n"},
        {"no agent", "configuration_center: local\nkeld_agent: {sock: " + dir.file("none.sock") + "}\n"},
        {"wrong type", "configuration_center: local\nduv_max_assigned: many\n"},
        {"not yaml", "configuration_center: [local\n"},
        {"list of scalars", "assign_first_level_protocols: [a, b]\n"},
    };
    for (const auto &c : cases) {
        cfgns::GetConfig().Reset();
        std::string path = dir.file("bad.yaml");
        qorv::test::write_file(path, c.yaml);
        EXPECT_TRUE(cfgns::LoadConfigFromLocal(path).failed()) << c.name;
    }
    EXPECT_TRUE(cfgns::LoadConfigFromLocal(dir.file("missing.yaml")).failed());
}

TEST_F(LocalModeTest, OtherModesOpenNothingFromTheFile)
{
    for (const char *mode : {"Local", "LOCAL", "apollo", ""}) {
        cfgns::GetConfig().Reset();
        std::string path = dir.file("centre.yaml");
        qorv::test::write_file(path, std::string("configuration_center: '") + mode +
                                         "'\nkeld_agent: {sock: /nonexistent}\nurl: {expire_seconds: 60}\n");
        ASSERT_TRUE(cfgns::LoadConfigFromLocal(path).ok()) << mode;
        EXPECT_EQ(cfgns::GetConfig().URL.ExpireSeconds, 60) << mode;
        EXPECT_EQ(cfgns::GetConfig().IsLocalMode(), std::string(mode) == "Local" || std::string(mode) == "LOCAL");
    }
}

// ---- namespaces ----

class NamespaceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        agent = new qorv::test::FakeKeyAgent();
        ASSERT_EQ(agent->start(), 0);
        svc::config::GetKeldAgentClient().SetSocketFileName(agent->socket_path());
        cfgns::InstallNamespaceHandlers();
    }
    static void TearDownTestSuite()
    {
        svc::config::StopTokenKeySwitchTasksForTest();
        svc::config::SetTokenKeyClockForTest(nullptr);
        delete agent;
    }
    void SetUp() override { cfgns::GetConfig().Reset(); }
    static qorv::test::FakeKeyAgent *agent;
};
qorv::test::FakeKeyAgent *NamespaceTest::agent = nullptr;

TEST_F(NamespaceTest, PlainNamespacesFillTheRecord)
{
    const int before = agent->request_count();
    ASSERT_TRUE(svc::config::handleLoadNamespaces(
                    {ns("api_service", {{"listening_port", "8061"}}),
                     ns("common", {{"duv_max_assigned", "3"}, {"jwt_interface_expire", "45"}}),
                     ns("ipip", {{"ipdb_path", "/d/city.ipdb"}, {"ipdb_version", ""}}),
                     ns("idc", {{"idc_proxy", "10.0.0.5:80"},
                                {"idc_provinces", R"([{"idcid":"a","provices":["x","y"],"weight":2}])"},
                                {"idc_devices", R"([{"IDCID":"b","deviceSn":"d1"}])"}}),
                     ns("protocol", {{"assign_second_level_protocols", R"([{"protocol":"RTMP","duv":"PLAYHUB"}])"}}),
                     ns("url", {{"expire_seconds", "60"}, {"enable_once", "T"}, {"enable_local_create_url", "1"}}),
                     ns("global.elb.inside", {{"global.elb.inside.vodserve", "http://v:1"},
                                              {"global.elb.inside.unitdesk", "http://u:2"},
                                              {"global.elb.inside.extunitdesk", "http://e:3"}}),
                     ns("saas.rabbitmq", {{"saas.rabbitmq.user", "mq"}, {"saas.rabbitmq.port", "5672"}}),
                     ns("paas.redis", {{"anything", "x"}})})
                    .ok());
    const cfgns::Settings s = cfgns::Snapshot();
    EXPECT_EQ(cfgns::GetConfig().APIService.ListeningPort, 8061);
    EXPECT_EQ(s.DUVMaxAssigned, 3);
    EXPECT_EQ(cfgns::GetConfig().JWTKeyInterface.Expire.load(), 45);
    EXPECT_EQ(s.IPIP.IPDBPath, "/d/city.ipdb");
    EXPECT_EQ(s.IDCProxyAddr, "10.0.0.5:80");
    ASSERT_EQ(s.IDCProvinces.size(), 1u);
    EXPECT_EQ(s.IDCProvinces[0].IDCID, "a");
    EXPECT_EQ(s.IDCProvinces[0].Provices, (std::vector<std::string>{"x", "y"}));
    ASSERT_EQ(s.IDCDevices.size(), 1u);
    EXPECT_EQ(s.IDCDevices[0].IDCID, "b");
    EXPECT_EQ(s.IDCDevices[0].DeviceID, "") << "keys match member names, not the file's keys";
    ASSERT_EQ(s.AssignSecondLevelProtocols.size(), 1u);
    EXPECT_EQ(s.AssignSecondLevelProtocols[0].DUV, "PLAYHUB");
    EXPECT_EQ(s.URL.ExpireSeconds, 60) << "the local minimum is not applied to the centre's value";
    EXPECT_TRUE(s.URL.EnableOnce);
    EXPECT_TRUE(s.URL.EnableLocalCreateURL);
    EXPECT_EQ(s.VODSERVE.FullAddr, "http://v:1");
    EXPECT_EQ(s.UNITDESK.FullAddr, "http://u:2");
    EXPECT_EQ(s.EXTUNITDESK.FullAddr, "http://e:3");
    EXPECT_EQ(s.Rabbitmq.UserName, "mq");
    EXPECT_EQ(s.Rabbitmq.Port, 5672);
    EXPECT_EQ(agent->request_count(), before) << "no namespace here holds a secret";
}

TEST_F(NamespaceTest, BadValuesFailTheHandlerAndStopIt)
{
    struct Case {
        const char *name;
        ApolloNamespace n;
        std::function<void(const cfgns::Settings &)> check;
    } cases[] = {
        {"bool", ns("url", {{"expire_seconds", "77"}, {"enable_once", "yes"}, {"enable_local_create_url", "true"}}),
         [](const cfgns::Settings &s) {
             EXPECT_EQ(s.URL.ExpireSeconds, 77);
             EXPECT_FALSE(s.URL.EnableOnce);
             EXPECT_FALSE(s.URL.EnableLocalCreateURL) << "keys after the bad one are not applied";
         }},
        // A number that does not parse keeps the value in force.
        {"number", ns("common", {{"duv_max_assigned", "abc"}}),
         [](const cfgns::Settings &s) { EXPECT_EQ(s.DUVMaxAssigned, 9); }},
        {"number out of range", ns("common", {{"duv_max_assigned", "99999999999999999999"}}),
         [](const cfgns::Settings &s) { EXPECT_EQ(s.DUVMaxAssigned, 9); }},
        {"number seconds", ns("url", {{"expire_seconds", "60s"}}),
         [](const cfgns::Settings &s) { EXPECT_EQ(s.URL.ExpireSeconds, 55); }},
        {"number seconds empty", ns("url", {{"expire_seconds", ""}}),
         [](const cfgns::Settings &s) { EXPECT_EQ(s.URL.ExpireSeconds, 55); }},
        {"json", ns("protocol", {{"assign_first_level_protocols", "[{"}}),
         [](const cfgns::Settings &s) { EXPECT_TRUE(s.AssignFirstLevelProtocols.empty()); }},
        {"json type", ns("idc", {{"idc_devices", R"([{"IDCID":7}])"}}),
         [](const cfgns::Settings &s) { EXPECT_TRUE(s.IDCDevices.empty()); }},
    };
    for (auto &c : cases) {
        cfgns::GetConfig().Reset();
        {
            std::unique_lock<std::shared_mutex> g(cfgns::GetConfig().lock);
            cfgns::GetConfig().DUVMaxAssigned = 9;
            cfgns::GetConfig().URL.ExpireSeconds = 55;
        }
        EXPECT_TRUE(svc::config::handleLoadNamespaces({c.n}).failed()) << c.name;
        if (std::string(c.name).rfind("number", 0) != 0) {
            std::unique_lock<std::shared_mutex> g(cfgns::GetConfig().lock);
            cfgns::GetConfig().DUVMaxAssigned = 0;
        }
        c.check(cfgns::Snapshot());
    }
}

TEST_F(NamespaceTest, SecretNamespacesAskTheAgent)
{
    int before = agent->request_count();
    ASSERT_TRUE(svc::config::handleLoadNamespaces(
                    {ns("global.register.center", {{"global.register.center.addr", "10.2.2.2"},
                                                   {"global.register.center.port", "6381"},
                                                   {"global.register.center.auth", agent->encrypt_field("rc-pw")}}),
                     ns("saas.rabbitmq", {{"saas.rabbitmq.password", agent->encrypt_field("mq-pw")}}),
                     ns("global.nacos", {{"global.nacos.addr", "10.3.3.3"},
                                         {"global.nacos.port", "8848"},
                                         {"global.nacos.user", "nacos"},
                                         {"global.nacos.namespace_id", "ns1"},
                                         {"global.nacos.group", "G"},
                                         {"global.nacos.password", agent->encrypt_field("nacos-pw")}})})
                    .ok());
    EXPECT_EQ(agent->request_count(), before + 3);
    cfgns::Settings s = cfgns::Snapshot();
    EXPECT_EQ(s.RedisDUV.Host, "10.2.2.2");
    EXPECT_EQ(s.RedisDUV.Port, 6381);
    EXPECT_EQ(s.RedisDUV.Password, "rc-pw");
    EXPECT_EQ(s.Rabbitmq.Password, "mq-pw");
    EXPECT_EQ(s.Nacos.Host, "10.3.3.3");
    EXPECT_EQ(s.Nacos.Port, 8848);
    EXPECT_EQ(s.Nacos.Username, "nacos");
    EXPECT_EQ(s.Nacos.NamespaceID, "ns1");
    EXPECT_EQ(s.Nacos.Group, "G");
    EXPECT_EQ(s.Nacos.Password, "nacos-pw");
    // The Nacos namespace asks the agent on every run, even without a password.
    before = agent->request_count();
    svc::config::handleLoadNamespaces({ns("global.nacos", {{"global.nacos.group", "H"}})});
    EXPECT_EQ(agent->request_count(), before + 1);
    EXPECT_EQ(cfgns::Snapshot().Nacos.Group, "H");
}

TEST_F(NamespaceTest, TokenKeysSwitchAfterTheDelay)
{
    int64_t now = 1'700'000'000;
    svc::config::SetTokenKeyClockForTest([&] { return now; });
    ASSERT_TRUE(svc::config::handleLoadNamespaces(
                    {ns("global.jwt.interface",
                        {{"global.jwt.interface.secret.current", agent->encrypt_field("k1")}}),
                     ns("paas.jwt.stream", {{"paas.jwt.stream.secret.current", agent->encrypt_field("s1")}})})
                    .ok());
    EXPECT_EQ(cfgns::GetConfig().JWTKeyInterface.Snapshot().Key, "k1") << "the first key signs at once";
    EXPECT_EQ(cfgns::GetConfig().JWTKeyPaasStream.Snapshot().Key, "s1");
    ASSERT_TRUE(svc::config::handleLoadNamespaces(
                    {ns("paas.jwt.stream", {{"paas.jwt.stream.secret.current", agent->encrypt_field("s2")},
                                            {"paas.jwt.stream.secret.old", agent->encrypt_field("s1")}})})
                    .ok());
    auto k = cfgns::GetConfig().JWTKeyPaasStream.Snapshot();
    EXPECT_EQ(k.Key, "s1");
    EXPECT_EQ(k.KeyCurrent, "s2");
    EXPECT_EQ(k.effectiveTimestamp, now + 600);
    EXPECT_FALSE(svc::config::SwitchTokenKeyIfDue(cfgns::GetConfig().JWTKeyPaasStream, now + 600));
    EXPECT_TRUE(svc::config::SwitchTokenKeyIfDue(cfgns::GetConfig().JWTKeyPaasStream, now + 601));
    EXPECT_EQ(cfgns::GetConfig().JWTKeyPaasStream.Snapshot().Key, "s2");
}

}  // namespace
