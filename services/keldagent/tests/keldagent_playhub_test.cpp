// The real playhub opens its encrypted stream secret through the real
// KeldAgent: the secret is a field that the real KeldTools encrypted under
// the site's root key.  playhub starts, opens its listeners and stops on
// SIGUSR2 with status 0; a field under another root key, or no agent at all,
// ends its start.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "keldagent/tests/keldagent_test_util.h"

#if !defined(KELDAGENT_BINARY) || !defined(PLAYHUB_BINARY) || !defined(KELDTOOLS_BINARY)
#error "the programs KeldAgent, KeldTools and playhub must be named"
#endif

using keldtest::Proc;
using keldtest::RootKeyMaterial;
using qorv::test::free_tcp_port;
using qorv::test::TempDir;
using qorv::test::write_file;

namespace {

bool canConnect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
}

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
        httpPort = free_tcp_port();
        rtmpPort = free_tcp_port();
        rtspPort = free_tcp_port();
    }

    std::unique_ptr<Proc> startAgent()
    {
        auto a = std::make_unique<Proc>(std::vector<std::string>{KELDAGENT_BINARY, "-c", dir.file("agent.yaml")},
                                        dir.path());
        EXPECT_TRUE(keldtest::WaitForSocket(sock, 20000)) << a->out();
        return a;
    }

    std::string playhubConfig(const std::string &secretField)
    {
        std::string y = "enable_url_short_token: false\n"
                        "configuration_center: local\n"
                        "playhub:\n"
                        "  region: test\n"
                        "  thread_pool_size: 2\n";
        y += "unix:\n  addr: " + sock + "\n";
        y += "http:\n  addr: 127.0.0.1\n  listen: " + std::to_string(httpPort) + "\n";
        y += "log:\n  level: info\n  mode: console\n  path: " + dir.file("playhub-logs") + "\n";
        y += "modules:\n";
        y += "  rtmp:\n    listen: " + std::to_string(rtmpPort) +
             "\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listening_ip: \"127.0.0.1\"\n";
        y += "  rtsp:\n    listen: " + std::to_string(rtspPort) +
             "\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listening_ip: \"127.0.0.1\"\n";
        y += "jwt_stream:\n  cur_passwd: \"" + secretField + "\"\n";
        std::string path = dir.file("playhub.yaml");
        EXPECT_TRUE(write_file(path, y));
        return path;
    }

    TempDir dir{"keldagent-playhub"};
    RootKeyMaterial keys;
    std::string sock;
    int httpPort = 0, rtmpPort = 0, rtspPort = 0;
};

}  // namespace

TEST_F(KeldAgentPlayhub, OpensItsStreamSecretThroughTheAgentAndStopsOnSigusr2)
{
    auto agent = startAgent();
    const std::string field = keldtest::ToolEncrypt(keys, "stream-secret-of-the-site");
    ASSERT_FALSE(field.empty());
    Proc p({PLAYHUB_BINARY, "-c", playhubConfig(field)}, dir.path());
    ASSERT_TRUE(p.wait_output("startting.", 30000)) << p.out();
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        up = canConnect(httpPort) && canConnect(rtmpPort) && canConnect(rtspPort);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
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
        Proc p({PLAYHUB_BINARY, "-c", playhubConfig(foreign)}, dir.path());
        EXPECT_EQ(p.wait_exit(30000), 255) << p.out();
        EXPECT_NE(p.out().find("load_config_from_apollo error, exit!!!"), std::string::npos) << p.out();
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->wait_exit(10000), 0);
    }
    // No agent listening on the socket.
    Proc p({PLAYHUB_BINARY, "-c", playhubConfig(keldtest::ToolEncrypt(keys, "stream-secret-of-the-site"))},
           dir.path());
    EXPECT_EQ(p.wait_exit(30000), 255) << p.out();
    EXPECT_NE(p.out().find("load_config_from_apollo error, exit!!!"), std::string::npos) << p.out();
}
