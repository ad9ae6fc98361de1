// The real playhub program: command line, start-up failures and their exit
// statuses, the reload and stop signals, and console versus file logging.
// Secrets are opened by the real key agent (KeldAgent) on a unix socket of
// the test, in fields made by the real KeldTools.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "playhub_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/local_playhub.h"
#include "tests/support/ready_wait.h"
#include "tests/support/test_env.h"

#ifndef PLAYHUB_BINARY
#error "PLAYHUB_BINARY must name the playhub program"
#endif

using qorv::test::accepts_tcp;
using qorv::test::KeldAgentProcess;
using qorv::test::free_tcp_port;
using qorv::test::read_file;
using qorv::test::TempDir;
using qorv::test::write_file;

using playhub_test::Proc;

namespace {

// What a case changes of the file.
using Options = qorv::test::LocalPlayhubOptions;

const char kUsage[] = "Param error\n\t-c xxxxxx config file path\n\t-v        get the exe version\n";

class PlayhubStartup : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(agent.start(), 0);
        opts.http_port = free_tcp_port();
        opts.rtmp_port = free_tcp_port();
        opts.rtsp_port = free_tcp_port();
        opts.agent_socket = agent.socket_path();
        opts.stream_field = agent.encrypt_field("stream-secret");
        opts.log_dir = dir.file("logs");
    }

    static std::string yaml(Options o) { return qorv::test::local_playhub_yaml(o); }
    std::string write_config(const Options &o)
    {
        std::string path = dir.file("playhub.yaml");
        EXPECT_TRUE(write_file(path, yaml(o)));
        return path;
    }

    // playhub on `o`'s file, told where to signal that it serves (`ready`).
    std::unique_ptr<qorv::test::ChildProcess> launch(Options &o)
    {
        std::unique_ptr<qorv::test::ChildProcess> p;
        EXPECT_TRUE(qorv::test::launch_local_playhub(p, dir, o, &ready));
        return p;
    }

    KeldAgentProcess agent;
    TempDir dir{"qorv-playhub-start"};
    Options opts;
    qorv::test::ReadySignal ready;
};

// When a file last changed, in ms since the epoch (0 when it cannot be read).
int64_t mtime_ms(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return (int64_t)st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The time of the first log line from `from` on that holds `text`, in ms
// since the epoch; the line starts "[YYYY-MM-DD HH:MM:SS.mmm]" in local time
// (the child shares the test's zone).  0 when there is none.
int64_t log_line_ms(const std::string &out, const std::string &text, size_t from)
{
    size_t at = out.find(text, from);
    if (at == std::string::npos) return 0;
    size_t begin = out.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    if (out.size() < begin + 25 || out[begin] != '[') return 0;
    std::string stamp = out.substr(begin + 1, 23);
    struct tm tm {};
    if (strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) return 0;
    tm.tm_isdst = -1;
    time_t secs = mktime(&tm);
    if (secs == (time_t)-1) return 0;
    return (int64_t)secs * 1000 + atoi(stamp.c_str() + 20);
}

}  // namespace

TEST_F(PlayhubStartup, CommandLine)
{
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{}, 0},
        {{"-c"}, 1},  // no path after -c
    };
    for (const Case &c : cases) {
        Proc p(c.args, dir.path());
        EXPECT_EQ(p.wait_exit(10000), c.status);
        EXPECT_EQ(p.out(), kUsage);
    }
    // An unknown word is ignored: the start goes on with an empty path, whose
    // load fails.
    {
        Proc p({"-x"}, dir.path());
        EXPECT_EQ(p.wait_exit(10000), 255);
        EXPECT_EQ(p.out().rfind("config file :\n", 0), 0u) << p.out();
        EXPECT_NE(p.out().find("load config file failed"), std::string::npos) << p.out();
    }
    // -v prints the version line only, with or without -c (the word after -c
    // is still looked at); no file is read.
    for (auto args : {std::vector<std::string>{"-v"}, std::vector<std::string>{"-c", "missing.yaml", "-v"},
                      std::vector<std::string>{"-c", "-v"}}) {
        Proc p(args, dir.path());
        EXPECT_EQ(p.wait_exit(10000), 0);
        const std::string &out = p.out();
        EXPECT_EQ(out.rfind("version:PLAYHUB v.1.0.0.20240415 build at:", 0), 0u) << out;
        EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
        EXPECT_EQ(out.find("config file"), std::string::npos);
    }
}

TEST_F(PlayhubStartup, MissingRequiredKeyEndsTheLoadWithItsMessage)
{
    Options o = opts;
    o.agent_socket.clear();
    std::string path = write_config(o);
    Proc p({"-c", path}, dir.path());
    EXPECT_EQ(p.wait_exit(20000), 255);
    EXPECT_NE(p.out().find("config file :" + path), std::string::npos);
    EXPECT_NE(p.out().find("load config file failed"), std::string::npos) << p.out();
    std::string err = read_file(dir.file("load-config-error.log"));
    EXPECT_NE(err.find("load config file failed"), std::string::npos);
    EXPECT_NE(err.find("m_unix_host"), std::string::npos) << err;
}

TEST_F(PlayhubStartup, FailedStartsExitNonZero)
{
    struct Case {
        const char *what;
        std::function<void(Options &)> change;
        int status;
        const char *text;
    };
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, (sockaddr *)&sa, sizeof(sa)), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t len = sizeof(sa);
    getsockname(busy, (sockaddr *)&sa, &len);
    int busy_port = ntohs(sa.sin_port);
    const Case cases[] = {
        {"no secret", [](Options &o) { o.stream_field.clear(); }, 255, "load_config_from_apollo error, exit!!!"},
        {"empty rtmp list", [](Options &o) { o.rtmp_listening = ","; }, 255, "listening_ip is empty, exit!!!"},
        {"http port taken", [&](Options &o) { o.http_port = busy_port; }, 1, "server http listen port("},
        {"rtmp lan_ip port taken", [&](Options &o) { o.rtmp_port = busy_port; }, 1, "server rtmp listen host error"},
        {"rtsp lan_ip port taken", [&](Options &o) { o.rtsp_port = busy_port; }, 1, "server rtsp listen host error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Options o = opts;
        c.change(o);
        Proc p({"-c", write_config(o)}, dir.path());
        EXPECT_EQ(p.wait_exit(30000), c.status);
        EXPECT_NE(p.out().find(c.text), std::string::npos) << p.out();
    }
    close(busy);
}

TEST_F(PlayhubStartup, StartsOpensItsListenersAndStopsOnSigusr2)
{
    Options o = opts;
    // An extra address that cannot be bound does not stop the start.
    o.rtmp_listening = "127.0.0.1,192.0.2.1";
    auto started = launch(o);
    ASSERT_TRUE(started);
    qorv::test::ChildProcess &p = *started;
    ASSERT_TRUE(p.wait_output("tolm playhub version:PLAYHUB v.1.0.0.20240415 startting.", 30000)) << p.out();
    ASSERT_TRUE(p.wait_output("tolm server workers number: 2", 10000)) << p.out();
    ASSERT_EQ(ready.wait(p, 30000), qorv::test::StartWait::Ready) << p.out();
    const bool up = accepts_tcp(o.http_port) && accepts_tcp(o.rtmp_port) && accepts_tcp(o.rtsp_port);
    EXPECT_TRUE(up) << "listeners not open";
    // The log lines carry the line prefixes: [time][thread][LEVEL][handle][file:line].
    EXPECT_NE(p.out().find("][INFO][0][main.cpp:"), std::string::npos);
    auto t0 = std::chrono::steady_clock::now();
    p.signal(SIGUSR2);
    EXPECT_EQ(p.wait_exit(10000), 0) << p.out();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 5000);
    EXPECT_NE(p.out().find("close the process"), std::string::npos);
    EXPECT_NE(p.out().find("tolm duv finish."), std::string::npos);
}

TEST_F(PlayhubStartup, Sigusr1ReloadsTheLevelAndTheLevelIsFollowedEveryFiveSeconds)
{
    Options o = opts;
    o.log_level = "error";
    const std::string path = dir.file("playhub.yaml");
    auto started = launch(o);
    ASSERT_TRUE(started);
    qorv::test::ChildProcess &p = *started;
    ASSERT_TRUE(p.wait_output("config file :", 20000));
    // At level error the start-up info lines are not written: they come
    // before the listeners, so once it serves they would be out.
    ASSERT_EQ(ready.wait(p, 20000), qorv::test::StartWait::Ready) << p.out();
    ASSERT_TRUE(accepts_tcp(o.http_port));
    p.pump(0);
    EXPECT_EQ(p.out().find("tolm playhub version:"), std::string::npos);

    o.log_level = "info";
    ASSERT_TRUE(write_file(path, yaml(o)));
    size_t mark = p.out().size();
    p.signal(SIGUSR1);
    EXPECT_TRUE(p.wait_output("reload config", 20000, mark)) << p.out();
    EXPECT_TRUE(p.wait_output("config reloaded, log level:3", 20000, mark)) << p.out();
    // The reload took the level: the periodic check finds nothing new.
    EXPECT_EQ(p.out().find("Console log level switch", mark), std::string::npos);

    // A change of the file is taken at the next check, within five seconds
    // of it (and the thread's 100 ms naps), and not before five seconds have
    // passed since the check before.  Measured between the file's own time
    // of change and the server's log lines, whenever the test sees them.
    auto change_level = [&](const std::string &level, const std::string &line, int64_t *switched_ms) {
        o.log_level = level;
        // Whole or not at all: a check never reads half a file.
        ASSERT_TRUE(write_file(path + ".new", yaml(o)));
        ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
        int64_t changed_ms = mtime_ms(path);
        ASSERT_GT(changed_ms, 0);
        ASSERT_TRUE(p.wait_output(line, 30000, mark)) << p.out();
        *switched_ms = log_line_ms(p.out(), line, mark);
        ASSERT_GT(*switched_ms, 0) << p.out();
        EXPECT_GE(*switched_ms, changed_ms - 50) << "switched before the file changed";
        EXPECT_LE(*switched_ms - changed_ms, 8000) << p.out();
    };
    int64_t to_debug = 0, to_info = 0;
    change_level("debug", "Console log level switch from 3 to 4", &to_debug);
    change_level("info", "Console log level switch from 4 to 3", &to_info);
    EXPECT_GE(to_info - to_debug, 4900) << "the level is checked more often than every five seconds";
    p.signal(SIGUSR2);
    EXPECT_EQ(p.wait_exit(10000), 0);
}

TEST_F(PlayhubStartup, LogModeFilesWritesRotatingFilesInsteadOfTheConsole)
{
    Options o = opts;
    o.log_mode = "file";
    auto started = launch(o);
    ASSERT_TRUE(started);
    qorv::test::ChildProcess &p = *started;
    ASSERT_TRUE(p.wait_output("config file :", 20000));
    ASSERT_EQ(ready.wait(p, 20000), qorv::test::StartWait::Ready) << p.out();
    ASSERT_TRUE(accepts_tcp(o.http_port));
    p.signal(SIGUSR2);
    EXPECT_EQ(p.wait_exit(10000), 0);
    EXPECT_EQ(p.out().find("tolm playhub version:"), std::string::npos) << "log lines went to the console";

    std::string found;
    if (DIR *d = opendir(dir.file("logs").c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("qorv_playhub_", 0) == 0 && n.size() > 13 + 9 && n.substr(n.size() - 9) == "_0000.log")
                found = n;
        }
        closedir(d);
    }
    ASSERT_FALSE(found.empty()) << "no log file qorv_playhub_<period>_0000.log";
    std::string text = read_file(dir.file("logs") + "/" + found);
    EXPECT_NE(text.find("tolm playhub version:PLAYHUB v.1.0.0.20240415 startting."), std::string::npos);
    EXPECT_NE(text.find("][INFO][0][main.cpp:"), std::string::npos);
    EXPECT_NE(text.find("][ERROR][0][main.cpp:"), std::string::npos);  // "tolm duv finish."
}
