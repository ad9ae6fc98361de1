// Centre mode against the project's fake configuration centre, with the
// secrets opened by a key agent: the namespaces are loaded at start, the
// Redis address comes from the centre, a stream secret changed while
// running is applied, and a centre that refuses at start fails the start.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "bridgeline_config.h"
#include "tests/support/fake_config_center.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/test_env.h"

using Brakmont::OvqConfig;
using qorv::test::FakeConfigCenter;
using qorv::test::FakeKeyAgent;

namespace {

// The condition is tested before the clock, so it runs at least once, and then about every 20 ms.
// The steady clock keeps the limit right if the system time is changed. Centre changes arrive on
// another thread, which is why the tests poll rather than check once.
bool wait_until(const std::function<bool()> &cond, int ms = 20000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class BridgelineCentre : public ::testing::Test {
protected:
    // googletest builds a new fixture for each test, so changes made to the agent or the centre in
    // one test do not reach the next. A fatal failure in here skips the test body.
    void SetUp() override
    {
        ASSERT_EQ(agent.start(), 0);
        // A short poll keeps the tests quick: the default 20 s of wait_until() covers many polls
        // of 500 ms.
        centre.set_poll_timeout_ms(500);
        centre.set_namespace("paas.jwt.stream", {{"paas.jwt.stream.secret.current", agent.encrypt_field("s-1")},
                                                 {"paas.jwt.stream.secret.old", agent.encrypt_field("s-0")}});
        centre.set_namespace("global.jwt.interface",
                             {{"global.jwt.interface.secret.current", agent.encrypt_field("i-1")}});
        centre.set_namespace("global.elb.inside", {{"global.elb.inside.unitdesk", "http://10.5.5.5:8090"}});
        centre.set_namespace("global.register.center", {{"global.register.center.addr", "10.6.6.6"},
                                                        {"global.register.center.port", "6381"},
                                                        {"global.register.center.auth", agent.encrypt_field("rp")}});
        ASSERT_EQ(centre.start(), 0);
    }
    // Writes a start file that names the same four namespaces SetUp() filled, and returns its
    // path. `meta` is a parameter so that a test can point the configuration at an address where
    // the centre does not answer.
    std::string yaml(const std::string &meta)
    {
        std::string y = "configuration_center: apollo\nhost:\n  service_name: bridgeline\n  idc_id: IDC3\n";
        y += "unix:\n  addr: " + agent.socket_path() + "\n";
        y += "apollo:\n  appid: " + centre.app_id() + "\n  cluster: " + centre.cluster() + "\n  meta_addr: " + meta +
             "\n  namespace:\n    - paas.jwt.stream\n    - global.jwt.interface\n    - global.elb.inside\n"
             "    - global.register.center\n";
        qorv::test::write_file(dir.file("bl.yaml"), y);
        return dir.file("bl.yaml");
    }

    FakeKeyAgent agent;
    FakeConfigCenter centre;
    qorv::test::TempDir dir{"qorv-blcentre"};
};

TEST_F(BridgelineCentre, NamespacesAtStartAndAChangedSecretWhileRunning)
{
    OvqConfig cfg;
    // Starting takes two steps: the file gives the address of the centre and of the key agent, and
    // only the second call fetches the namespaces.
    ASSERT_EQ(cfg.LoadConfig(yaml(centre.address())), 0);
    ASSERT_EQ(cfg.LoadConfigFromApollo(), 0);
    EXPECT_EQ(cfg.GetJwtStreamCfg().cur_passwd, "s-1");
    EXPECT_EQ(cfg.GetJwtStreamCfg().old_passwd, "s-0");
    EXPECT_EQ(cfg.GetJwtInterfaceCfg().cur_passwd, "i-1");
    EXPECT_EQ(cfg.GetPaasAddrCfg().host, "10.5.5.5");
    EXPECT_EQ(cfg.GetPaasAddrCfg().port, 8090);
    EXPECT_EQ(cfg.GetRedisCfg().address, "10.6.6.6");
    EXPECT_EQ(cfg.GetRedisCfg().port, 6381);
    EXPECT_EQ(cfg.GetRedisCfg().password, "rp");

    // The framework's face of the object answers the namespaces too.
    TolmConfig &fw = cfg;
    EXPECT_EQ(fw.get_jwt_stream_current_passwd(), "s-1");
    EXPECT_EQ(fw.get_paas_redis_ip(), "10.6.6.6");
    EXPECT_EQ(fw.get_paas_redis_port(), 6381);
    EXPECT_EQ(fw.get_paas_redis_passwd_decrypt(), "rp");

    centre.set_property("paas.jwt.stream", "paas.jwt.stream.secret.current", agent.encrypt_field("s-2"));
    EXPECT_TRUE(wait_until([&] { return cfg.GetJwtStreamCfg().cur_passwd == "s-2"; }));
    // No second wait is needed, because `fw` refers to the same object as `cfg`.
    EXPECT_EQ(fw.get_jwt_stream_current_passwd(), "s-2");
    // A value holding "+" and "%41" arrives as written (no URL decoding).
    centre.set_property("global.elb.inside", "global.elb.inside.unitdesk", "http://a+b%41:1");
    // URL decoding would have turned the "+" into a space and "%41" into "A", giving "a bA" as the
    // host.
    EXPECT_TRUE(wait_until([&] { return cfg.GetPaasAddrCfg().host == "a+b%41"; }));
    cfg.StopCentre();
}

TEST_F(BridgelineCentre, ChangeMissedWhileTheAgentFailedIsFetchedAgain)
{
    OvqConfig cfg;
    ASSERT_EQ(cfg.LoadConfig(yaml(centre.address())), 0);
    ASSERT_EQ(cfg.LoadConfigFromApollo(), 0);
    ASSERT_EQ(cfg.GetJwtStreamCfg().cur_passwd, "s-1");
    // The key agent fails while the new secret arrives: nothing is applied.
    agent.set_behaviour(FakeKeyAgent::Behaviour::CloseWithoutReply);
    // Both counters are read before the change, so what they gain afterwards is due to it.
    int asked = centre.config_requests("paas.jwt.stream");
    int opened = agent.request_count();
    centre.set_property("paas.jwt.stream", "paas.jwt.stream.secret.current", agent.encrypt_field("s-3"));
    // The agent must have been asked before the next check means anything; until then the old
    // secret would still be in place merely because the new one had not arrived.
    ASSERT_TRUE(wait_until([&] { return agent.request_count() > opened; }));
    EXPECT_EQ(cfg.GetJwtStreamCfg().cur_passwd, "s-1");
    // Once the agent answers again the same change is fetched and applied,
    // although the centre has not changed since.
    agent.set_behaviour(FakeKeyAgent::Behaviour::Normal);
    EXPECT_TRUE(wait_until([&] { return cfg.GetJwtStreamCfg().cur_passwd == "s-3"; }));
    // At least two more fetches are required: the one whose secret could not be opened and the one
    // that repeated it. Starting from 1, the count has to reach 3.
    EXPECT_GT(centre.config_requests("paas.jwt.stream"), asked + 1);
    cfg.StopCentre();
}

TEST_F(BridgelineCentre, RefusingCentreOrBadAddressFailsTheStart)
{
    {
        // The file itself loads, as the address is not tried at that point; the failure comes from
        // the step that contacts the centre.
        OvqConfig cfg;
        ASSERT_EQ(cfg.LoadConfig(yaml("127.0.0.1")), 0);
        EXPECT_NE(cfg.LoadConfigFromApollo(), 0);
    }
    // Now the address is right and the centre itself refuses, which must fail the start just the
    // same and leave no secret stored.
    centre.set_failing(true);
    OvqConfig cfg;
    ASSERT_EQ(cfg.LoadConfig(yaml(centre.address())), 0);
    EXPECT_NE(cfg.LoadConfigFromApollo(), 0);
    EXPECT_TRUE(cfg.GetJwtStreamCfg().cur_passwd.empty());
}

TEST_F(BridgelineCentre, NoAppIdStartsNothing)
{
    OvqConfig cfg;
    qorv::test::write_file(dir.file("plain.yaml"), "configuration_center: apollo\n");
    ASSERT_EQ(cfg.LoadConfig(dir.file("plain.yaml")), 0);
    // With no appid there is nothing to fetch, and that counts as success, unlike a centre that
    // refuses.
    EXPECT_EQ(cfg.LoadConfigFromApollo(), 0);
    EXPECT_EQ(centre.notification_requests(), 0);
}

}  // namespace
