// The process shell, run as a real child process: argument check, version,
// "-c", start-up failures, local and centre mode, the profiling server, and
// the stop on SIGINT and SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/fake_key_agent.h"
#include "tests/support/test_env.h"
#include "utils/http_request.h"

using qorv::test::FakeKeyAgent;
using qorv::test::read_file;
using qorv::test::TempDir;
using qorv::test::write_file;

namespace {

// The probe is looked for below the directory that binary_dir() gives, so it has to be built
// before these tests run; when it is not there, execve in spawn fails and the child ends with 98.
std::string probe_path() { return qorv::test::binary_dir() + "/services/framework/svc_shell_probe"; }

// One probe process and the file that holds its stderr. There is no destructor: wait_exit is what
// reaps the process, so a test calls it once for each child it spawns.
struct Child {
    pid_t pid = -1;
    std::string err_file;
    int status = -1;

    // Exit code, or 128 + signal.
    int wait_exit(int timeout_ms = 20000)
    {
        // The steady clock keeps the deadline right when the host's wall clock is set during a
        // test.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            // With WNOHANG the call returns 0 while the child still runs, so the loop can get back
            // to the deadline; a blocking wait would hang the test along with a hung probe.
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                // A probe killed by SIGTERM (15) gives 143, which cannot pass for the 0 of an
                // orderly stop.
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Past the deadline the child is killed and then reaped with a blocking wait, so no
        // process or zombie outlives the test. The -1 returned is no possible exit status, so the
        // caller's comparison fails.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    std::string stderr_text() const { return read_file(err_file); }
};

// Starts the probe in dir and returns at once; the caller waits. Children spawned in the same dir
// share stderr.txt, which each start truncates, and the marks file, which spawn does not clear. So
// read one child's stderr before spawning the next.
Child spawn(const TempDir &dir, const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    Child c;
    c.err_file = dir.file("stderr.txt");
    std::vector<std::string> argv_s = {probe_path()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These entries and the caller's are the whole environment of the probe. Nothing is inherited
    // from the test process, so the host's own variables cannot change a result.
    std::vector<std::string> env_s = {"PROBE_MARKS=" + dir.file("marks"), "TZ=Asia/Shanghai", "PATH=/usr/bin:/bin"};
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char *> argv, envp;
    // The pointers refer into argv_s and env_s, so neither vector may change between here and
    // execve. Both pointer lists must end with a null pointer.
    for (auto &s : argv_s) argv.push_back(const_cast<char *>(s.c_str()));
    argv.push_back(nullptr);
    for (auto &s : env_s) envp.push_back(const_cast<char *>(s.c_str()));
    envp.push_back(nullptr);
    std::string cwd = dir.path();
    pid_t pid = fork();
    if (pid == 0) {
        FILE *f = fopen(c.err_file.c_str(), "w");
        // Descriptor 2 stays open across execve and so becomes the probe's stderr. Its stdout is
        // still that of the test.
        if (f) dup2(fileno(f), 2);
        // _exit skips the exit handlers and stdio buffers that fork copied from the test process.
        // The codes 99 (no working directory) and 98 (execve failed) differ from each status the
        // tests expect: 0, 1, 2 and 255.
        if (chdir(cwd.c_str()) != 0) _exit(99);
        execve(argv[0], argv.data(), envp.data());
        _exit(98);
    }
    c.pid = pid;
    return c;
}

// Polls the marks file until the mark stands at the end of a line, or gives false on timeout. The
// added newline keeps a half-written line from matching.
bool wait_for_mark(const TempDir &dir, const std::string &mark, int timeout_ms = 15000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (read_file(dir.file("marks")).find(mark + "\n") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The passwords are encrypted by the agent passed in, and keld_agent.sock points to the same one,
// so the text is only of use to a probe that can reach that agent while it runs.
std::string local_config(const FakeKeyAgent &agent, const TempDir &dir, int trace_port = 0)
{
    return "configuration_center: local\n"
           "log: {level: 1, path: " + dir.file("logs") + "}\n"
           "keld_agent: {sock: " + agent.socket_path() + "}\n"
           "api_service: {lan_addr: 10.9.9.9}\n"
           "trace_port: " + std::to_string(trace_port) + "\n"
           "jwt: {secret: " + agent.encrypt_field("jwt-key") + "}\n"
           "mysql: {password: " + agent.encrypt_field("a") + "}\n"
           "rabbitmq: {password: " + agent.encrypt_field("b") + "}\n"
           "redis: {password: " + agent.encrypt_field("c") + "}\n";
}

// The rows fix where "-v" counts: as the first argument it prints the version with status 0,
// whatever follows, but after "-c x.yaml" it is an undefined flag with status 2.
TEST(Shell, ArgumentCheckAndVersion)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;    // must appear on stderr
        std::string absent;  // must not
    } cases[] = {
        {{}, 1, "check args failed, invalid params", "Service Version"},
        {{"-v"}, 0, "version: 9.9.9.20240101(baseline-1.0.22.20220810)\n", "Service Version"},
        {{"-v", "-c", "x.yaml"}, 0, "version: 9.9.9.20240101(baseline-1.0.22.20220810)", "LoadConfigFromLocal"},
        {{"-c", "x.yaml", "-v"}, 2, "flag provided but not defined: -v", "version:"},
        {{"-x"}, 2, "Usage of svc_shell_probe:", "version:"},
        {{"-h"}, 0, "config file path (default \"./config.yaml\")", "LoadConfigFromLocal"},
        {{"-c"}, 2, "flag needs an argument: -c", "LoadConfigFromLocal"},
    };
    for (const auto &c : cases) {
        TempDir dir("svcshell");
        Child ch = spawn(dir, c.args);
        EXPECT_EQ(ch.wait_exit(), c.status) << c.text;
        std::string err = ch.stderr_text();
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
        EXPECT_EQ(err.find(c.absent), std::string::npos) << err;
        // No marks at all: none of these command lines got as far as loading from the centre or
        // starting the service.
        EXPECT_EQ(read_file(dir.file("marks")), "");
    }
}

TEST(Shell, StartUpFailuresEndWithStatusOne)
{
    TempDir dir("svcshell");
    Child ch = spawn(dir, {"-c", dir.file("missing.yaml")});
    EXPECT_EQ(ch.wait_exit(), 1);
    std::string err = ch.stderr_text();
    EXPECT_NE(err.find("Service Version 1.0.22.20220810-9.9.9.20240101, Starttime "), std::string::npos) << err;
    EXPECT_NE(err.find("LoadConfigFromLocal faild, open " + dir.file("missing.yaml")), std::string::npos) << err;

    // The default "-c" is ./config.yaml in the working directory.
    Child def = spawn(dir, {"--"});
    // The "--" ends the flags without setting one. It is needed because an empty argument list is
    // refused earlier, by the argument check.
    EXPECT_EQ(def.wait_exit(), 1);
    EXPECT_NE(def.stderr_text().find("LoadConfigFromLocal faild, open ./config.yaml"), std::string::npos)
        << def.stderr_text();

    // Centre mode whose loader fails.
    ASSERT_TRUE(write_file(dir.file("c.yaml"), "log: {level: 1, path: " + dir.file("logs") + "}\n"));
    // The file has no configuration_center entry, and without "local" there the probe turns to the
    // centre after reading it.
    Child centre = spawn(dir, {"-c", dir.file("c.yaml")}, {"PROBE_APOLLO_FAIL=1"});
    EXPECT_EQ(centre.wait_exit(), 1);
    err = centre.stderr_text();
    EXPECT_NE(err.find("LoadConfigFromLocal success"), std::string::npos) << err;
    EXPECT_NE(err.find("LoadConfigFromApollo faild, centre unreachable"), std::string::npos) << err;
    // The loader was called but the service never started. As the marks file is shared by all
    // three children, this also shows that the first two left no mark.
    EXPECT_EQ(read_file(dir.file("marks")), "apollo\n");
}

TEST(Shell, LocalModeRunsUntilSIGTERM)
{
    TempDir dir("svcshell");
    FakeKeyAgent agent;
    agent.set_master_keys("config", {{"mk", "data", true, 0}});
    ASSERT_EQ(agent.start(), 0);
    int trace_port = qorv::test::free_tcp_port();
    ASSERT_TRUE(write_file(dir.file("config.yaml"), local_config(agent, dir, trace_port)));
    Child ch = spawn(dir, {"-c", dir.file("config.yaml")}, {"PROBE_SLOW_STOP=1"});
    // Signals are sent only after this mark; an earlier one could arrive before start-up was over.
    ASSERT_TRUE(wait_for_mark(dir, "started")) << ch.stderr_text();

    // The profiling server listens on loopback, not on the LAN address.
    svc::utils::HTTPClient http;
    http.SetConnectTimeout(2);
    http.SetResponseTimeout(5);
    svc::utils::HTTPResult r =
        http.Do("GET", "http://127.0.0.1:" + std::to_string(trace_port) + "/debug/pprof/cmdline", nullptr, nullptr);
    EXPECT_EQ(r.status, 200);
    // The reply is the command line of the serving process, so the probe's name in it proves that
    // the child answered and not some other listener on that port.
    EXPECT_NE(r.body.find("svc_shell_probe"), std::string::npos);

    kill(ch.pid, SIGTERM);
    // Two SIGTERMs sent back to back can merge into one while the first is pending. The pause lets
    // the first be taken, so the second really comes during the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(ch.pid, SIGTERM);  // a second one during the stop is ignored
    EXPECT_EQ(ch.wait_exit(), 0);
    std::string err = ch.stderr_text();
    EXPECT_NE(err.find("LoadConfigFromLocal success"), std::string::npos) << err;
    EXPECT_EQ(err.find("LoadConfigFromApollo"), std::string::npos) << err;
    EXPECT_NE(err.find("Got signal: Terminated"), std::string::npos) << err;
    EXPECT_NE(err.find("Exit..."), std::string::npos) << err;
    // The whole file is compared: "stopped" stands there once in spite of two signals, and no
    // "apollo" shows that local mode left the centre alone.
    EXPECT_EQ(read_file(dir.file("marks")), "started\nstopped\n");
    // "jwt-key" is the plain text of the secret that local_config encrypted; it may show up
    // neither on stderr nor, below, in the log file.
    EXPECT_EQ(err.find("jwt-key"), std::string::npos);

    std::string logged = read_file(dir.file("logs/svc_shell_probe.log"));
    EXPECT_NE(logged.find("[INFO] Service Version 1.0.22.20220810-9.9.9.20240101, Starttime "), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("[INFO] [configMonitorWrapper]Start started"), std::string::npos) << logged;
    EXPECT_NE(logged.find("[INFO] [probe]Start running"), std::string::npos) << logged;
    EXPECT_NE(logged.find("[INFO] Got signal: Terminated"), std::string::npos) << logged;
    EXPECT_NE(logged.find("[INFO] Exit..."), std::string::npos) << logged;
    EXPECT_EQ(logged.find("jwt-key"), std::string::npos);
}

// Needs no key agent, as the file holds no encrypted field. The marks pin the order: the centre's
// configuration is loaded before the service starts.
TEST(Shell, CentreModeRunsUntilSIGINT)
{
    TempDir dir("svcshell");
    ASSERT_TRUE(write_file(dir.file("config.yaml"), "log: {level: 1, path: " + dir.file("logs") + "}\n"));
    Child ch = spawn(dir, {"-c", dir.file("config.yaml")});
    ASSERT_TRUE(wait_for_mark(dir, "started")) << ch.stderr_text();
    kill(ch.pid, SIGINT);
    EXPECT_EQ(ch.wait_exit(), 0);
    std::string err = ch.stderr_text();
    EXPECT_NE(err.find("LoadConfigFromApollo success"), std::string::npos) << err;
    EXPECT_NE(err.find("Got signal: Interrupt"), std::string::npos) << err;
    EXPECT_EQ(read_file(dir.file("marks")), "apollo\nstarted\nstopped\n");
}

// A service with words and steps of its own: no argument check, a bare
// start line, a bare failure line with status 1, a levelled one with the
// service's fatal status, the monitor after the centre, its own end.
TEST(Shell, OwnWordsAndFailures)
{
    struct Case {
        std::vector<std::string> args;
        bool centre_fails;
        int status;
        // In the first row the leading "\n" ties the match to the start of a line, so a level tag
        // before "load config" would fail it.
        std::string text;    // must appear on stderr
        std::string absent;  // must not
        std::string marks;
    } cases[] = {
        {{}, false, 1, "\nload config faild, open ./config.yaml", "check args", ""},
        {{"-v"}, false, 2, "flag provided but not defined: -v", "version:", ""},
        {{"-c", "c.yaml"}, true, 255, "[FATAL] centre faild, centre unreachable", "LoadConfigFromApollo", "logger\napollo\n"},
    };
    for (const auto &c : cases) {
        TempDir dir("svcshell");
        // Written for each row but named only by the last one. The first row falls back to
        // ./config.yaml, which does not exist in the fresh directory.
        ASSERT_TRUE(write_file(dir.file("c.yaml"), "log: {level: 1, path: " + dir.file("logs") + "}\n"));
        std::vector<std::string> env = {"PROBE_OWN=1"};
        if (c.centre_fails) env.push_back("PROBE_APOLLO_FAIL=1");
        Child ch = spawn(dir, c.args, env);
        EXPECT_EQ(ch.wait_exit(), c.status) << c.text;
        std::string err = ch.stderr_text();
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
        EXPECT_EQ(err.find(c.absent), std::string::npos) << err;
        if (c.status != 2) {
            // rfind from position 0 can match only at 0, so this means "stderr begins with the
            // start line". The row with status 2 is left out because its flag error ends the probe
            // before that line.
            EXPECT_EQ(err.rfind("PROBE Version 9.9.9, Starttime ", 0), 0u) << err;
        }
        EXPECT_EQ(read_file(dir.file("marks")), c.marks);
    }
}

TEST(Shell, OwnOrderAndEnd)
{
    TempDir dir("svcshell");
    ASSERT_TRUE(write_file(dir.file("config.yaml"), "log: {level: 1, path: " + dir.file("logs") + "}\n"));
    Child ch = spawn(dir, {"-c", dir.file("config.yaml")}, {"PROBE_OWN=1"});
    ASSERT_TRUE(wait_for_mark(dir, "started")) << ch.stderr_text();
    kill(ch.pid, SIGTERM);
    EXPECT_EQ(ch.wait_exit(), 0);
    // The monitor after the centre; the service's own end instead of Stop.
    EXPECT_EQ(read_file(dir.file("marks")),
              "logger\napollo\nmonitor " + dir.file("config.yaml") + "\nstarted\nexit " + std::to_string(SIGTERM) + "\n");
    std::string err = ch.stderr_text();
    const std::string line = "PROBE Version 9.9.9, Starttime ";
    size_t first = err.find(line);
    ASSERT_EQ(first, 0u) << err;
    // The search starts behind the first hit and wants a newline in front, so only a second start
    // line on a line of its own satisfies it.
    EXPECT_NE(err.find("\n" + line, first + 1), std::string::npos) << err;  // once more after the start
    EXPECT_EQ(err.find("LoadConfigFromLocal success"), std::string::npos) << err;
    EXPECT_EQ(err.find("LoadConfigFromApollo success"), std::string::npos) << err;
    EXPECT_EQ(err.find("Exit..."), std::string::npos) << err;
    // With PROBE_OWN the log file has another name than in local mode, where it is
    // svc_shell_probe.log.
    std::string logged = read_file(dir.file("logs/probeown.log"));
    EXPECT_NE(logged.find("[INFO] " + line), std::string::npos) << logged;
}

}  // namespace
