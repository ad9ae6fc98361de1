// The real playhub opens its encrypted stream secret through the real
// KeldAgent: the secret is a field that the real KeldTools encrypted under
// the site's root key.  playhub starts, opens its listeners and stops on
// SIGUSR2 with status 0; a field under another root key, or no agent at all,
// ends its start.
#include <gtest/gtest.h>

#include "keldagent/tests/keldagent_test_util.h"
#include "tests/support/local_playhub.h"

#if !defined(KELDAGENT_BINARY) || !defined(PLAYHUB_BINARY) || !defined(KELDTOOLS_BINARY)
#error "the programs KeldAgent, KeldTools and playhub must be named"
#endif

using keldtest::Proc;
using keldtest::RootKeyMaterial;
using qorv::test::accepts_tcp;
using qorv::test::TempDir;
using qorv::test::write_file;

namespace {

class KeldAgentPlayhub : public ::testing::Test {
protected:
    void SetUp() override
    {
        keys.write(dir);
        sock = dir.file("keld.sock");
        std::string y;
        y += "log:\n  level: 1\n  path: " + dir.file("agent-logs") + "\n";
        y += "rpc_service:\n  sock: " + sock + "\n";
        y += "startup_mode: offline\nconfiguration_center: remote\n";
        y += "root_key:\n  component1: " + keys.component1 + "\n  salt: " + keys.salt +
             "\n  components_file: " + keys.componentsFile + "\n";
        ASSERT_TRUE(write_file(dir.file("agent.yaml"), y));
    }

    std::unique_ptr<Proc> startAgent()
    {
        auto a = std::make_unique<Proc>(std::vector<std::string>{KELDAGENT_BINARY, "-c", dir.file("agent.yaml")},
                                        dir.path());
        EXPECT_TRUE(keldtest::WaitForSocket(sock, 20000)) << a->out();
        return a;
    }

    // playhub with `secretField` as its stream key, through the agent.
    qorv::test::LocalPlayhubOptions playhubOptions(const std::string &secretField)
    {
        qorv::test::LocalPlayhubOptions o;
        o.agent_socket = sock;
        o.stream_field = secretField;
        o.log_dir = dir.file("playhub-logs");
        return o;
    }
    // Started without waiting: the start is to fail.
    std::unique_ptr<Proc> launchPlayhub(const std::string &secretField)
    {
        qorv::test::LocalPlayhubOptions o = playhubOptions(secretField);
        std::unique_ptr<Proc> p;
        EXPECT_TRUE(qorv::test::launch_local_playhub(p, dir, o));
        return p;
    }

    TempDir dir{"keldagent-playhub"};
    RootKeyMaterial keys;
    std::string sock;
};

}  // namespace

TEST_F(KeldAgentPlayhub, OpensItsStreamSecretThroughTheAgentAndStopsOnSigusr2)
{
    auto agent = startAgent();
    const std::string field = keldtest::ToolEncrypt(keys, "stream-secret-of-the-site");
    ASSERT_FALSE(field.empty());
    qorv::test::LocalPlayhubOptions o = playhubOptions(field);
    std::unique_ptr<Proc> started;
    qorv::test::start_local_playhub(started, dir, o);  // once it signals that it serves
    Proc &p = *started;
    ASSERT_TRUE(p.wait_output("startting.", 30000)) << p.out();
    const bool up = accepts_tcp(o.http_port) && accepts_tcp(o.rtmp_port) && accepts_tcp(o.rtsp_port);
    EXPECT_TRUE(up) << "listeners not open\n" << p.out();
    EXPECT_EQ(p.out().find("stream-secret-of-the-site"), std::string::npos);
    p.signal(SIGUSR2);
    EXPECT_EQ(p.wait_exit(10000), 0) << p.out();
    EXPECT_TRUE(agent->running());
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(10000), 0);
}

TEST_F(KeldAgentPlayhub, WithoutTheAgentOrUnderAnotherRootKeyTheStartFails)
{
    // Under another site's component 1 the agent refuses the field.
    {
        auto agent = startAgent();
        const std::string foreign =
            keldtest::ToolEncryptWith(keys, keldtest::RandomComponent(), keys.salt, "stream-secret-of-the-site");
        ASSERT_FALSE(foreign.empty());
        std::unique_ptr<Proc> p = launchPlayhub(foreign);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->wait_exit(30000), 255) << p->out();
        EXPECT_NE(p->out().find("load_config_from_apollo error, exit!!!"), std::string::npos) << p->out();
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->wait_exit(10000), 0);
    }
    // No agent listening on the socket.
    std::unique_ptr<Proc> p = launchPlayhub(keldtest::ToolEncrypt(keys, "stream-secret-of-the-site"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait_exit(30000), 255) << p->out();
    EXPECT_NE(p->out().find("load_config_from_apollo error, exit!!!"), std::string::npos) << p->out();
}
