// The media servers' program shell: the order of its steps and the exit
// status of each way a start can end (version asked, file refused, daemon,
// configuration centre refused, the server's own result), with a
// configuration whose load and overlay answer as each case asks; and a
// program that does steps its own way (command line, file, loggers,
// overlay, services, readiness ports and a wait on the main thread).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/media_program.h"
#include "config/tolm_config.h"
#include "net/tolm_server.h"
#include "ready/ready_signal.h"
#include "tests/support/test_env.h"

using qorv::test::TempDir;

namespace {

// Answers the load and the overlay as told; the centre is "local" so no
// client is built.
class ScriptedConfig : public TolmConfig {
public:
    // Any value but 0 makes load_config() return it without publishing new values.
    int load_result = 0;
    int centre_result = 0;
    // Borrowed: run() points it at its own list before the shell starts, and it is valid only
    // during that call.
    std::vector<std::string> *steps = nullptr;
    int load_config(const std::string &path) override
    {
        // Recorded before the result is decided, so a refused load still appears among the steps.
        steps->push_back("load " + path);
        if (load_result == 0) {
            // The change is made on a copy of the current values and then published, so every
            // other setting keeps its value.
            auto v = std::make_shared<Values>(*values());
            v->m_playhub_configuration_center = "local";
            v->m_is_local = true;
            publish_values(v);
        }
        return load_result;
    }
    int load_config_from_apollo() override
    {
        steps->push_back("centre");
        return centre_result;
    }
};

struct Outcome {
    int status;
    std::string steps;
};

// Takes the program by value, so the hooks added here stay out of the caller's object. They refer
// to locals of this function, which is sound because the shell runs to its end inside this call.
Outcome run(ScriptedConfig &cfg, MediaProgram p, std::vector<const char *> args)
{
    std::vector<std::string> steps;
    cfg.steps = &steps;
    p.config = &cfg;
    // A case that waits for signals keeps its setting; every other one is switched to NotCaught.
    if (p.user_signals != MediaProgram::UserSignals::Waited) p.user_signals = MediaProgram::UserSignals::NotCaught;
    p.log_config_line = false;
    TempDir dir;
    std::string logs = dir.path();
    p.log_param = [logs](std::string &path, int &level, int &mode, int &size) {
        path = logs;
        level = 1;
        mode = 2;  // console: no files
        size = 1048576;
    };
    p.before_start = [&] { steps.push_back("start"); };
    // before_log leaves the mark "signals" and before_centre the mark "logger", so the logger step
    // lies between the two: "signals;own logger;logger;own centre".
    p.before_log = [&] { steps.push_back("signals"); };
    p.before_centre = [&] { steps.push_back("logger"); };
    p.after_centre = [&] { steps.push_back("after centre"); };
    p.on_centre_failed = [&] { steps.push_back("centre failed"); };
    // The cases list only what follows the program name, so the case without arguments runs with
    // an argc of 1.
    args.insert(args.begin(), "media_program_test");
    std::vector<char *> argv;
    for (const char *a : args) argv.push_back(const_cast<char *>(a));
    // argv ends with a null pointer as it does for main(). The count passed below comes from
    // `args` and leaves it out.
    argv.push_back(nullptr);
    Outcome r;
    r.status = tolm_run_media_program((int)args.size(), argv.data(), p);
    for (const std::string &s : steps) r.steps += s + ";";
    return r;
}

TEST(MediaProgram, StepsAndExitStatuses)
{
    struct Case {
        const char *what;
        std::vector<const char *> args;
        int load_result;
        bool load_hook;
        int centre_result;
        int expect_status;
        const char *expect_steps;
    } cases[] = {
        {"version asked", {"-v"}, 0, false, 0, 0, "start;"},
        {"no arguments: usage", {}, 0, false, 0, 0, "start;"},
        {"file refused, the program's status", {"-c", "a.yaml"}, -1, false, 0, 251, "start;load a.yaml;"},
        {"file refused, the hook decides", {"-c", "a.yaml"}, -2, true, 0, 7, "start;load a.yaml;hook -2;"},
        {"centre refused", {"-c", "a.yaml"}, 0, false, -1, 252,
         "start;load a.yaml;signals;logger;centre;centre failed;"},
        {"the server's result", {"-c", "a.yaml"}, 0, false, 0, 42,
         "start;load a.yaml;signals;logger;centre;after centre;serve;"},
    };
    for (const Case &k : cases) {
        ScriptedConfig cfg;
        cfg.load_result = k.load_result;
        cfg.centre_result = k.centre_result;
        MediaProgram p;
        p.version = "TEST v1";
        p.load_failed_status = 251;
        p.centre_failed_status = 252;
        // With no hook the status is load_failed_status, 251. With the hook its own 7 wins,
        // although 251 is still set.
        if (k.load_hook)
            p.on_load_failed = [&cfg](int result, const std::string &) {
                cfg.steps->push_back("hook " + std::to_string(result));
                return 7;
            };
        // The 42 matches none of the configured statuses, so seeing it as the exit status shows
        // that serve's result is passed through.
        p.serve = [&cfg](MediaShell &shell) {
            cfg.steps->push_back("serve");
            EXPECT_EQ(shell.config(), &cfg);
            return 42;
        };
        Outcome r = run(cfg, p, k.args);
        EXPECT_EQ(r.status, k.expect_status) << k.what;
        // The exact list also proves what did not run: a refused centre ends with "centre
        // failed;", with neither "after centre" nor "serve".
        EXPECT_EQ(r.steps, k.expect_steps) << k.what;
    }
}

// A bound readiness socket named in the environment; the signal is read
// without waiting (the shell sends it before the program's wait runs).
class ReadySocket {
public:
    explicit ReadySocket(const std::string &path) : m_path(path)
    {
        // A datagram socket holds the sent message whole until it is read, so ports() can fetch it
        // later without a second thread.
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa;
        memset(&sa, 0, sizeof(sa));
        sa.sun_family = AF_UNIX;
        memcpy(sa.sun_path, path.data(), path.size());
        EXPECT_EQ(bind(m_fd, (const sockaddr *)&sa, sizeof(sa)), 0);
        // The environment belongs to the whole process, so only one ReadySocket can be in use at a
        // time.
        setenv(qorv::ready::kSocketVariable, path.c_str(), 1);
    }
    ~ReadySocket()
    {
        unsetenv(qorv::ready::kSocketVariable);
        close(m_fd);
        // Closing a bound Unix socket leaves its file behind, so it is removed separately.
        unlink(m_path.c_str());
    }
    // The PORTS line of the signal already sent, or "none".
    std::string ports() const
    {
        char buf[512];
        ssize_t n = recv(m_fd, buf, sizeof(buf) - 1, MSG_DONTWAIT);
        // "none" means that no signal has arrived; "" means that one arrived without a PORTS line.
        if (n <= 0) return "none";
        std::string m(buf, (size_t)n);
        size_t at = m.find("PORTS=");
        // 6 is the length of "PORTS=". For "PORTS=http=7001,tolm=7002" at offset 0 the newline is
        // at 25, which gives 25 - 0 - 6 = 19 characters. With no newline the count is huge and
        // substr stops at the end of the message.
        return at == std::string::npos ? "" : m.substr(at + 6, m.find('\n', at) - at - 6);
    }

private:
    std::string m_path;
    int m_fd = -1;
};

// The calling thread's signal mask, put back at the end.
class MaskGuard {
public:
    // With a null new set the call changes nothing and only stores the current mask.
    MaskGuard() { pthread_sigmask(SIG_SETMASK, nullptr, &m_old); }
    ~MaskGuard() { pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }

private:
    sigset_t m_old;
};

TEST(MediaProgram, OwnStepsKeepTheOrderAndTheirStatuses)
{
    // The steps shared by every case that gets as far as the loggers.
    const std::string own = "start;own command line;own load f;own daemon;signals;own logger;";
    struct Case {
        const char *what;
        const char *failing;  // the program's step that fails, or ""
        int expect_status;
        std::string expect_steps;
    } cases[] = {
        {"own command line ends the start", "command line", 3, "start;own command line;"},
        {"own file refused", "load", 251, "start;own command line;own load f;"},
        {"own loggers refused", "logger", 253, own},
        {"own overlay refused: the shell's is not asked", "centre", 252, own + "logger;own centre;centre failed;"},
        {"own services refused", "prepare", 254, own + "logger;own centre;after centre;own prepare;"},
        {"own wait with its readiness ports", "", 0,
         own + "logger;own centre;after centre;own prepare;serve;before loop;ready http=7001,tolm=7002;wait;tick;"
               "stop 15;served 0;"},
    };
    TempDir dir;
    for (const Case &k : cases) {
        MaskGuard mask;
        // `k` refers into the array, so the subtraction gives the case's index and each case binds
        // its own path, "ready-0" for the first.
        ReadySocket ready(dir.file("ready-" + std::to_string(&k - cases)));
        ScriptedConfig cfg;
        // Looks up cfg.steps at the time of the call, because run() sets it only after these hooks
        // have been built.
        auto step = [&](const std::string &s) { cfg.steps->push_back(s); };
        auto fails = [&](const char *name) { return std::string(k.failing) == name; };
        MediaProgram p;
        p.load_failed_status = 251;
        p.centre_failed_status = 252;
        p.logger_failed_status = 253;
        p.prepare_failed_status = 254;
        p.user_signals = MediaProgram::UserSignals::Waited;
        // The exit code is written even when the start goes on, and counts only when the hook
        // returns false: the refused load still ends with 251, not 3. The file name "f" turns up
        // again in "own load f".
        p.command_line = [&](int, char **, std::string &file, int &exit_code) {
            step("own command line");
            file = "f";
            exit_code = 3;
            return !fails("command line");
        };
        // This hook stands in for the configuration's own load, so no "load f" from ScriptedConfig
        // appears in the expected steps.
        p.load = [&](const std::string &path) {
            step("own load " + path);
            return fails("load") ? -1 : 0;
        };
        p.daemon = [&] {
            step("own daemon");
            return false;
        };
        p.logger = [&] {
            step("own logger");
            return fails("logger") ? -1 : 0;
        };
        p.centre = [&] {
            step("own centre");
            return fails("centre") ? -1 : 0;
        };
        // Runs after the centre and before serve; a failure here ends with 254 and no server is
        // built.
        p.prepare = [&] {
            step("own prepare");
            return fails("prepare") ? -1 : 0;
        };
        // shell.run() covers everything from "before loop" to "stop 15", and returns only once the
        // wait hook below has finished.
        p.serve = [&](MediaShell &shell) {
            step("serve");
            TolmServer server(cfg);
            int r = shell.run(server, [&] { step("before loop"); });
            step("served " + std::to_string(r));
            return r;
        };
        p.ready_ports = [] { return std::vector<std::pair<std::string, int>>{{"http", 7001}, {"tolm", 7002}}; };
        p.wait = [&](MediaShell &) {
            // Had the shell not sent its signal before calling this hook, the step would read
            // "ready none".
            step("ready " + ready.ports());
            step("wait");
            // Taken in signal order: the reload first, then the stop.
            raise(SIGUSR1);
            // Both signals must be blocked here so that they stay pending; an unblocked SIGTERM
            // would end the test process. raise() aims at the calling thread, so the wait has to
            // run on this same thread.
            raise(SIGTERM);
            // The period is far longer than the test takes, so the single "tick" comes from
            // SIGUSR1 and not from the period running out.
            int sig = MediaShell::wait_for_stop(60000, [&] { step("tick"); });
            step("stop " + std::to_string(sig));
            return 0;
        };
        Outcome r = run(cfg, p, {"-x"});
        EXPECT_EQ(r.status, k.expect_status) << k.what;
        EXPECT_EQ(r.steps, k.expect_steps) << k.what;
    }
}

// The wait's period runs by itself when no signal comes.
TEST(MediaProgram, WaitRunsItsPeriodUntilAStop)
{
    MaskGuard mask;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    // Blocked first, so that the SIGINT raised below stays pending for the wait instead of ending
    // the process.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
    int ticks = 0;
    // Each period of 1 that passes without a signal runs the callback. The third run raises
    // SIGINT, which the next wait takes, so the count stays at exactly 3: the stop itself runs no
    // further tick.
    int sig = MediaShell::wait_for_stop(1, [&] {
        if (++ticks == 3) raise(SIGINT);
    });
    EXPECT_EQ(sig, SIGINT);
    EXPECT_EQ(ticks, 3);
}

}  // namespace
