// The gateway's configuration-centre namespaces: what each sets in the
// gateway's own record, which ones ask the key agent, and the delayed
// switch of the interface key.
#include <gtest/gtest.h>

#include "config/keld_agent_client.h"
#include "config/namespace_handlers.h"
#include "gbsignal/config/config.h"
#include "tests/support/fake_key_agent.h"

namespace {

namespace cfgns = gbsignal::config;
using svc::config::ApolloNamespace;

// Feeds namespaces to the configuration loader as if the configuration centre had sent them, then
// reads the result from the gateway's process-wide record. Encrypted values go through a fake key
// agent on a local socket, whose request counter shows whether a load asked it anything. The agent
// and the installed handlers last for the whole suite, while the record is reset before each test.
// The key-switch test also replaces the clock, so ten minutes pass without waiting.
class NamespaceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        agent = new qorv::test::FakeKeyAgent();
        ASSERT_EQ(agent->start(), 0);
        // The client needs the agent's socket path before the first load that carries an encrypted
        // value.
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
    static ApolloNamespace ns(const std::string &name, std::vector<svc::config::ApolloProperty> props)
    {
        ApolloNamespace n;
        n.NamespaceName = name;
        n.Properties = std::move(props);
        return n;
    }
    static qorv::test::FakeKeyAgent *agent;
};
qorv::test::FakeKeyAgent *NamespaceTest::agent = nullptr;

TEST_F(NamespaceTest, PlainNamespacesFillTheGatewaysRecord)
{
    // The agent is shared by the suite and its counter is not reset, so the tests compare against
    // a count taken at their start.
    int before = agent->request_count();
    // One load carries six namespaces. Those named collector.common and vosq have no field checked
    // below, but their presence must not make the load fail.
    ASSERT_TRUE(svc::config::handleLoadNamespaces(
                    {ns("global.elb.inside", {{"global.elb.inside.fleetreg", "10.0.0.1:80"},
                                              {"global.elb.inside.alertdesk", "10.0.0.2:80"}}),
                     ns("common", {{"jwt_interface_expire", "45"}}),
                     ns("api_service", {{"listening_port", "8061"}}),
                     ns("collector.common", {{"anything", "x"}}),
                     ns("vosq", {{"vosq.ak", "ignored"}}),
                     ns("global.rabbitmq.device", {{"global.rabbitmq.device.user", "mq-user"},
                                                   {"global.rabbitmq.device.addr", "10.0.0.3"},
                                                   {"global.rabbitmq.device.port", "5672"}})})
                    .ok());
    const cfgns::ServiceConfig &c = cfgns::GetConfig();
    EXPECT_EQ(c.FLEETREGAddr, "10.0.0.1:80");
    EXPECT_EQ(c.ALERTDESKAddr, "10.0.0.2:80");
    // Property values arrive as text, so this also checks the conversion: "45" becomes the number
    // 45.
    EXPECT_EQ(c.JWTKeyInterface.Expire.load(), 45);
    EXPECT_EQ(c.APIService.ListeningPort, 8061);
    EXPECT_EQ(c.Mq.UserName, "mq-user");
    EXPECT_EQ(c.Mq.Host, "10.0.0.3");
    EXPECT_EQ(c.Mq.Port, 5672);
    // Without a password the broker namespace makes no key-agent call.
    EXPECT_EQ(agent->request_count(), before);
}

TEST_F(NamespaceTest, SecretKeysAreOpenedByTheKeyAgent)
{
    int before = agent->request_count();
    // Two encrypted fields are spread over two namespaces, with a plain address and port beside
    // the second. The agent's count must rise by exactly 2, so the plain fields cost no request.
    ASSERT_TRUE(svc::config::handleLoadNamespaces(
                    {ns("global.rabbitmq.device", {{"global.rabbitmq.device.password", agent->encrypt_field("mq-pw")}}),
                     ns("paas.redis", {{"paas.redis.auth", agent->encrypt_field("redis-pw")},
                                       {"paas.redis.addr", "10.0.0.4"},
                                       {"paas.redis.port", "6380"}})})
                    .ok());
    const cfgns::ServiceConfig &c = cfgns::GetConfig();
    EXPECT_EQ(c.Mq.Password, "mq-pw");
    EXPECT_EQ(c.RedisGBSIGNAL.Password, "redis-pw");
    EXPECT_EQ(c.RedisGBSIGNAL.Host, "10.0.0.4");
    EXPECT_EQ(c.RedisGBSIGNAL.Port, 6380);
    EXPECT_EQ(agent->request_count(), before + 2);
    // A number that does not parse fails the load.
    EXPECT_TRUE(svc::config::handleLoadNamespaces({ns("api_service", {{"listening_port", "80x"}})}).failed());
}

TEST_F(NamespaceTest, InterfaceKeySwitchesTenMinutesAfterANewKey)
{
    int64_t now = 1700000000;
    // The clock reads the local variable, so adding to now moves the time seen by the loader.
    svc::config::SetTokenKeyClockForTest([&] { return now; });
    auto load = [&](const std::string &current, const std::string &old) {
        return svc::config::handleLoadNamespaces(
            {ns("global.jwt.interface", {{"global.jwt.interface.secret.current", agent->encrypt_field(current)},
                                         {"global.jwt.interface.secret.old", agent->encrypt_field(old)}})});
    };
    // A reference to the live record, so later loads and the switch show through it, while
    // Snapshot() has to be taken again to see a change.
    svc::config::JWTKeyConfig &k = cfgns::GetConfig().JWTKeyInterface;
    ASSERT_TRUE(load("key-1", "key-0").ok());
    EXPECT_EQ(k.Snapshot().Key, "key-1");  // the first key signs at once
    now += 10;
    ASSERT_TRUE(load("key-2", "key-1").ok());
    auto s = k.Snapshot();
    EXPECT_EQ(s.Key, "key-1");           // still signing with the old key
    EXPECT_EQ(s.KeyCurrent, "key-2");    // but accepting the new one at once
    // The second load happens at 1700000010, so the new key is due at 1700000610.
    EXPECT_EQ(s.effectiveTimestamp, now + 600);
    // The time is passed in here, so now stays put. The due second itself is still too early:
    // 1700000610 gives false and 1700000611 switches.
    EXPECT_FALSE(svc::config::SwitchTokenKeyIfDue(k, now + 600));
    EXPECT_TRUE(svc::config::SwitchTokenKeyIfDue(k, now + 601));
    EXPECT_EQ(k.Snapshot().Key, "key-2");
}

}  // namespace
