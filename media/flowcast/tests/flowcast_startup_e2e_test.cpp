// The flowcast program's start and end: usage and version texts, a player
// listener that cannot be opened on its module's LAN address fails the
// start, no listening address at all fails it too, SIGUSR1 leaves the
// server running and SIGUSR2 stops it with status 0.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/test_env.h"

#ifndef FLOWCAST_BINARY
#error "FLOWCAST_BINARY must name the flowcast program"
#endif

using namespace qorv::test;

namespace {

// One agent process serves the whole suite, while each test has its own temporary directory and
// file counter, so configuration files of different tests cannot meet.
class FlowcastStartup : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The start result is kept instead of asserted here; SetUp asserts it, so a failed agent
        // start fails each test before its body runs.
        agent = new KeldAgentProcess();
        ok = agent->start() == 0;
    }
    static void TearDownTestSuite()
    {
        delete agent;
        agent = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(ok); }

    // Writes a complete configuration file and returns its path. `modules` goes in unchanged at
    // the end, so it must be top-level YAML that begins with its own "modules:" line.
    std::string config(int http_port, const std::string &modules)
    {
        std::string y = "configuration_center: local\n";
        y += "unix:\n  addr: " + agent->socket_path() + "\n";
        y += "http:\n  addr: 127.0.0.1\n  listen: " + std::to_string(http_port) + "\n";
        y += "log:\n  level: info\n  mode: console\n";
        y += "jwt_stream:\n  cur_passwd: \"" + agent->encrypt_field("startup-stream-secret") + "\"\n";
        y += modules;
        // The counter rises before use: a test's first file is flowcast-1.yaml and its second
        // flowcast-2.yaml, so a second case overwrites nothing.
        std::string path = dir.file("flowcast-" + std::to_string(++count) + ".yaml");
        EXPECT_TRUE(write_file(path, y));
        return path;
    }

    static KeldAgentProcess *agent;
    static bool ok;
    TempDir dir;
    int count = 0;
};

KeldAgentProcess *FlowcastStartup::agent = nullptr;
bool FlowcastStartup::ok = false;

TEST_F(FlowcastStartup, UsageAndVersion)
{
    ChildProcess none(std::vector<std::string>{FLOWCAST_BINARY});
    EXPECT_EQ(none.wait_exit(20000), 0);
    ChildProcess version(std::vector<std::string>{FLOWCAST_BINARY, "-v"});
    EXPECT_EQ(version.wait_exit(20000), 0);
    EXPECT_NE(version.out().find("version:FLOWCAST"), std::string::npos) << version.out();
    EXPECT_NE(version.out().find(" build at:"), std::string::npos);
}

TEST_F(FlowcastStartup, ListenerRulesDecideTheStart)
{
    // A port held by someone else on the module's LAN address.
    int held = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind takes a free one; getsockname below reads back which.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(held, 1), 0);
    socklen_t len = sizeof(sa);
    getsockname(held, reinterpret_cast<sockaddr *>(&sa), &len);
    int held_port = ntohs(sa.sin_port);
    struct Case {
        const char *what;
        std::string modules;
        // An exit status keeps just eight bits, so 255 is also how a -1 would appear.
        int status;
        const char *text;
    } cases[] = {
        {"busy LAN address", "modules:\n  fcast:\n    listen: " + std::to_string(held_port) +
                                 "\n    lan_ip: 127.0.0.1\n    listening_ip: \"127.0.0.1\"\n",
         1, "server http+flv listen port(127.0.0.1:"},
        {"no listening address", "modules:\n  fcast:\n    listen: " + std::to_string(free_tcp_port()) + "\n", 255,
         "listening_ip is empty, exit!!!"},
    };
    for (const Case &c : cases) {
        // A fresh HTTP port per case leaves the module's listener as the thing under test.
        ChildProcess p(std::vector<std::string>{FLOWCAST_BINARY, "-c", config(free_tcp_port(), c.modules)});
        EXPECT_EQ(p.wait_exit(30000), c.status) << c.what << p.out();
        EXPECT_NE(p.out().find(c.text), std::string::npos) << c.what << p.out();
    }
    // The socket must stay open until the first case has ended, or its port would be free to bind.
    close(held);
}

TEST_F(FlowcastStartup, OnlyWebsocketListenerAndSignals)
{
    int wss = free_tcp_port();
    ChildProcess p(std::vector<std::string>{FLOWCAST_BINARY, "-c",
                                            config(free_tcp_port(), "modules:\n  wss:\n    listen: " + std::to_string(wss) +
                                                                        "\n    lan_ip: 127.0.0.1\n    listening_ip: \"127.0.0.1\"\n")});
    // The signals must wait for this line: the default action of SIGUSR1 and SIGUSR2 ends a
    // process, so one sent before the handlers exist would kill the child.
    ASSERT_TRUE(p.wait_output("flowcast listening", 30000)) << p.out();
    EXPECT_NE(p.out().find("fcast:0 fcasts:0 wss:" + std::to_string(wss)), std::string::npos) << p.out();
    p.signal(SIGUSR1);
    ASSERT_TRUE(p.wait_output("reload config", 10000));
    // Checked after the log line, so the signal has been handled by then and survival means
    // something.
    EXPECT_TRUE(p.running());
    p.signal(SIGUSR2);
    EXPECT_EQ(p.wait_exit(30000), 0) << p.out();
}

}  // namespace
