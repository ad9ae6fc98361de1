// The real psgate program: command line, exit statuses (a failed start is
// never status 0), listeners, signals that change nothing, and the log
// level that follows the file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/keld_agent_process.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"

#ifndef PSGATE_BINARY
#error "PSGATE_BINARY must name the program"
#endif

using qorv::test::ChildProcess;
using qorv::test::free_tcp_port;
using qorv::test::KeldAgentProcess;
using qorv::test::RedisServer;
using qorv::test::TempDir;
using qorv::test::write_file;

namespace {

bool can_connect(const char *ip, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    bool ok = connect(fd, (sockaddr *)&sa, sizeof(sa)) == 0;
    close(fd);
    return ok;
}

std::string base_yaml(int tolm_port, int http_port, const std::string &listen_ip = "127.0.0.1,127.0.0.2")
{
    return "configuration_center: local\n"
           "log:\n  level: error\n  mode: console\n"
           "http:\n  addr: 127.0.0.1\n  port: " + std::to_string(http_port) + "\n"
           "modules:\n  tolm:\n    listen_ip: \"" + listen_ip + "\"\n    listen: " + std::to_string(tolm_port) +
           "\n    lan_ip: 127.0.0.1\n";
}

struct RunResult {
    int status;
    std::string out;
};

RunResult run_psgate(const std::vector<std::string> &args, const std::string &cwd)
{
    std::vector<std::string> argv{PSGATE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p(argv, cwd);
    int st = p.wait_exit(30000);
    return {st, p.out()};
}

}  // namespace

TEST(PsgateStartup, CommandLineAndFailedStarts)
{
    TempDir dir;
    std::string bad_yaml = dir.file("bad.yaml");
    ASSERT_TRUE(write_file(bad_yaml, "psgate: [\n"));
    std::string no_agent = dir.file("noagent.yaml");
    ASSERT_TRUE(write_file(no_agent, "configuration_center: local\nunix:\n  addr: " + dir.file("none.sock") +
                                         "\njwt:\n  secret: c2VjcmV0\n"));
    const struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *text;
    } cases[] = {
        {"no argument", {}, 0, "Param error\n\t-c xxxxxx config file path\n\t-v        get the exe version\n"},
        {"version wins", {"-c", dir.file("missing.yaml"), "-v"}, 0, "version:PSGATE v1.0.2.20240418  build at:"},
        {"-c without path", {"-c"}, 1, "Param error"},
        {"missing file", {"-c", dir.file("missing.yaml")}, 255, "load config file failed, "},
        {"yaml error", {"-c", bad_yaml}, 255, "load config file failed, "},
        {"secret not opened", {"-c", no_agent}, 1, "load config failed"},
    };
    for (const auto &c : cases) {
        RunResult r = run_psgate(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << c.name << "\n" << r.out;
        if (std::string(c.name) == "version wins") {
            EXPECT_EQ(r.out.find("config file :"), std::string::npos);
        }
        if (std::string(c.name) == "secret not opened") {
            EXPECT_NE(r.out.find("get_decrypt error:"), std::string::npos);
        }
    }
}

TEST(PsgateStartup, AListenerThatCannotOpenFailsTheStart)
{
    TempDir dir;
    int tolm_port = free_tcp_port();
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)tolm_port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(bind(taken, (sockaddr *)&sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    std::string cfg = dir.file("p.yaml");
    ASSERT_TRUE(write_file(cfg, base_yaml(tolm_port, free_tcp_port(), "127.0.0.1")));
    RunResult r = run_psgate({"-c", cfg}, dir.path());
    close(taken);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("server tolm listen ip(127.0.0.1) error"), std::string::npos) << r.out;

    // The HTTP API port taken: the same.
    int http_port = free_tcp_port();
    int taken2 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sa.sin_port = htons((uint16_t)http_port);
    ASSERT_EQ(bind(taken2, (sockaddr *)&sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(taken2, 1), 0);
    ASSERT_TRUE(write_file(cfg, base_yaml(free_tcp_port(), http_port, "127.0.0.1")));
    r = run_psgate({"-c", cfg}, dir.path());
    close(taken2);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("server tolm listen  error"), std::string::npos) << r.out;
}

TEST(PsgateStartup, ShortTokensWithoutTheirRedisFailTheServerStart)
{
    TempDir dir;
    KeldAgentProcess agent;
    ASSERT_EQ(agent.start(), 0) << agent.output();
    std::string cfg = dir.file("p.yaml");
    // Short tokens on, their Redis named, but nothing listens there: the
    // held-port keeper works on without it, the server's start fails.
    ASSERT_TRUE(write_file(cfg, base_yaml(free_tcp_port(), free_tcp_port(), "127.0.0.1") + "unix:\n  addr: " +
                                    agent.socket_path() + "\nenable_url_short_token: true\npaas_redis:\n  ip: 127.0.0.1\n"
                                    "  port: " + std::to_string(free_tcp_port()) + "\n  passwd: " +
                                    agent.encrypt_field("pw") + "\n"));
    RunResult r = run_psgate({"-c", cfg}, dir.path());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("server init error"), std::string::npos) << r.out;
}

TEST(PsgateStartup, ServesIgnoresSignalsAndFollowsTheLogLevel)
{
    TempDir dir;
    KeldAgentProcess agent;
    ASSERT_EQ(agent.start(), 0) << agent.output();
    RedisServer redis("held-pw");
    ASSERT_EQ(redis.start(), 0);
    int tolm_port = free_tcp_port();
    int http_port = free_tcp_port();
    std::string cfg = dir.file("psgate.yaml");
    std::string yaml = base_yaml(tolm_port, http_port) + "unix:\n  addr: " + agent.socket_path() +
                       "\njwt:\n  secret: " + agent.encrypt_field("a-secret") +
                       "\npaas_redis:\n  ip: 127.0.0.1\n  port: " + std::to_string(redis.port()) +
                       "\n  passwd: " + agent.encrypt_field("held-pw") + "\nenable_url_short_token: true\n";
    ASSERT_TRUE(write_file(cfg, yaml));
    ChildProcess p({PSGATE_BINARY, "-c", cfg}, dir.path());
    ASSERT_TRUE(p.wait_output("psgate listening", 30000)) << p.out();
    EXPECT_TRUE(can_connect("127.0.0.1", tolm_port));
    EXPECT_TRUE(can_connect("127.0.0.2", tolm_port));
    EXPECT_TRUE(can_connect("127.0.0.1", http_port));

    p.signal(SIGUSR1);
    p.signal(SIGUSR2);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(p.running()) << p.out();
    EXPECT_TRUE(can_connect("127.0.0.1", tolm_port));

    // Hostile bytes on both listeners: the connections end, the process stays.
    for (int port : {tolm_port, http_port}) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        ASSERT_EQ(connect(fd, (sockaddr *)&sa, sizeof(sa)), 0);
        std::string junk = qorv::test::random_text(65536);
        junk[0] = '\x01';
        junk[1] = '\x02';
        send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        close(fd);
    }
    EXPECT_TRUE(p.running()) << p.out();
    EXPECT_TRUE(can_connect("127.0.0.1", tolm_port));
    EXPECT_TRUE(can_connect("127.0.0.1", http_port));

    size_t mark = p.out().size();
    std::string debug_yaml = yaml;
    debug_yaml.replace(debug_yaml.find("level: error"), 12, "level: DEBUG");
    ASSERT_TRUE(write_file(cfg, debug_yaml));
    EXPECT_TRUE(p.wait_output("Console log level switch from 1 to 4", 15000, mark)) << p.out().substr(mark);
    EXPECT_TRUE(p.running());
    p.signal(SIGTERM);
    p.wait_exit(10000);
}
