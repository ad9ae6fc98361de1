// The real psgate program: command line, exit statuses (a failed start is
// never status 0), listeners, signals that change nothing, and the log
// level that follows the file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/keld_agent_process.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "tests/support/tolm_test_client.h"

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

namespace {

// A process's resident memory in kB (/proc/<pid>/status VmRSS), -1 when it
// cannot be read.
long rss_kb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

// The number in the last "TolmServer has unidentify conns num:N" line of
// `out` from `from` on; -1 when there is none.
int last_unidentified_report(const std::string &out, size_t from)
{
    const std::string key = "TolmServer has unidentify conns num:";
    size_t at = out.rfind(key);
    if (at == std::string::npos || at < from) return -1;
    return atoi(out.c_str() + at + key.size());
}

}  // namespace

// A flood of Tolm connections that connect and close at once leaves
// nothing behind: each is deleted on the pass that sees it close (it used
// to stay for its ten seconds, and psgate grew by hundreds of megabytes
// that never came back), the count of unidentified connections psgate
// reports is back to about none, its memory stays near where it started,
// and an honest peer is answered during the flood and after it.
TEST(PsgateStartup, AConnectAndCloseFloodLeavesNothingBehind)
{
    TempDir dir;
    KeldAgentProcess agent;
    ASSERT_EQ(agent.start(), 0) << agent.output();
    const int tolm_port = free_tcp_port();
    std::string yaml = base_yaml(tolm_port, free_tcp_port(), "127.0.0.1") + "unix:\n  addr: " +
                       agent.socket_path() + "\njwt:\n  secret: " + agent.encrypt_field("a-secret") +
                       // The flood's connections close as soon as they
                       // open: no limit per address, so that all of them
                       // are taken in (the total stays 1,024).
                       "\nunidentified_limits:\n  per_addr: 0\n";
    yaml.replace(yaml.find("level: error"), 12, "level: info");
    const std::string cfg = dir.file("psgate.yaml");
    ASSERT_TRUE(write_file(cfg, yaml));
    qorv::test::ChildOptions co;
    co.cwd = dir.path();
    co.output = qorv::test::ChildOptions::Output::File;
    co.output_file = dir.file("psgate.out");
    // Memory freed is measured as freed: the address sanitizer's quarantine
    // would hold it back from reuse.
    const char *asan = getenv("ASAN_OPTIONS");
    co.env.push_back({"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"});
    ChildProcess p({PSGATE_BINARY, "-c", cfg}, co);
    auto output = [&] { return qorv::test::read_file(co.output_file); };
    auto wait_text = [&](const std::string &text, size_t from, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (output().find(text, from) != std::string::npos) return true;
            if (!p.running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    ASSERT_TRUE(wait_text("psgate listening", 0, 30000)) << output();

    // An honest peer speaks Tolm and is answered (its token is refused).
    auto honest_answered = [&] {
        qorv::test::TolmTestClient c;
        if (c.connect("127.0.0.1", (uint16_t)tolm_port, 10000) != 0) return false;
        return c.handshake("live", "DEV1", "not-a-token", 1, 20000) == -1;
    };
    ASSERT_TRUE(honest_answered()) << output();
    const long baseline_kb = rss_kb(p.pid());
    ASSERT_GT(baseline_kb, 0);

    // Connections that connect and close (reset: no TIME_WAIT left on
    // either side), from four addresses of their own (127.0.0.2 ...), with
    // an honest peer (127.0.0.1) among them.  The flood lasts until psgate
    // has reported its unidentified connections twice since it began: the
    // second report comes twenty seconds into it, when a connection kept
    // for its ten seconds would have ten seconds' worth beside it.
    constexpr int kThreads = 4;
    constexpr int kMaxEach = 100000;
    std::atomic<bool> stop{false};
    std::atomic<int> connected{0};
    const size_t flood_mark = output().size();
    std::vector<std::thread> flood;
    for (int t = 0; t < kThreads; ++t) {
        flood.emplace_back([&, t] {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x7F000002u + (uint32_t)t);
            for (int i = 0; i < kMaxEach && !stop.load(); ++i) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (bind(fd, (sockaddr *)&from, sizeof(from)) != 0) {
                    close(fd);
                    continue;
                }
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_port = htons((uint16_t)tolm_port);
                inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
                linger lg{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
                if (connect(fd, (sockaddr *)&sa, sizeof(sa)) == 0) connected++;
                close(fd);
            }
        });
    }
    // A peer that comes while a pass takes in a thousand of the flood's
    // may find the total full for that pass: it comes again, as a client
    // does, and is answered.
    bool answered_during = false;
    for (int i = 0; i < 20 && !answered_during; ++i) answered_during = honest_answered();
    EXPECT_TRUE(answered_during) << "during the flood";
    const std::string key = "TolmServer has unidentify conns num:";
    auto reports_since = [&](size_t from) {
        const std::string out = output();
        int n = 0;
        for (size_t at = out.find(key, from); at != std::string::npos; at = out.find(key, at + 1)) n++;
        return n;
    };
    const auto flood_end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (reports_since(flood_mark) < 2 && std::chrono::steady_clock::now() < flood_end && p.running())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int during = last_unidentified_report(output(), flood_mark);
    stop.store(true);
    for (std::thread &t : flood) t.join();
    ASSERT_GE(reports_since(flood_mark), 2) << output().substr(flood_mark);
    // What psgate holds never passes what it admits: the configured total
    // (1,024).  Kept for their ten seconds, closed ones were counted by the
    // ten thousand.
    EXPECT_GE(during, 0);
    EXPECT_LE(during, 1024) << connected.load() << " connections in the flood";
    EXPECT_GT(connected.load(), 1000);
    const size_t mark = output().size();

    // Behind the flood in the accept queue: once it is answered, psgate
    // has taken in and seen closed every connection before it.
    EXPECT_TRUE(honest_answered()) << "after the flood";
    const long after_kb = rss_kb(p.pid());
    EXPECT_LT(after_kb - baseline_kb, 20 * 1024) << "baseline " << baseline_kb << " kB, after " << after_kb << " kB";

    // psgate's own count, in its next report.
    ASSERT_TRUE(wait_text(key, mark, 30000)) << output().substr(mark);
    const int reported = last_unidentified_report(output(), mark);
    EXPECT_GE(reported, 0);
    EXPECT_LE(reported, 8);
    EXPECT_TRUE(p.running());
    p.signal(SIGTERM);
    p.wait_exit(10000);
}
