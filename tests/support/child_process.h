// Child processes for tests: the real programs under test, the real servers
// they talk to (Redis, MariaDB, RabbitMQ, the key agent) and one-shot tools.
//
// A ChildProcess starts at construction.  Its standard output and error go
// to a pipe the owner pumps (wait_output, wait_exit, out), to a file, or to
// /dev/null; standard input is /dev/null.  The child never holds the test's
// other descriptors (a peer socket the test closes must really close), and
// it is sent `death_signal` if the test process dies first, so no server
// outlives a crashed test.  Destroying a ChildProcess that still runs kills
// it.
//
// Threads: a ChildProcess belongs to the thread that made it.  The death
// signal is tied to that thread (Linux sends it when the creating thread
// ends), so make servers from the test's own thread, not a short-lived
// helper thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qorv::test {

struct ChildOptions {
    enum class Output { Pipe, File, Null };
    Output output = Output::Pipe;
    std::string output_file;  // Output::File: appended to, created 0600
    std::string cwd;          // "" keeps the test's folder
    std::vector<std::pair<std::string, std::string>> env;  // set in the child
    std::vector<std::string> unset_env;                    // removed in the child
    bool search_path = false;  // look args[0] up in PATH
    int death_signal = SIGKILL;  // 0: the child may outlive the test
};

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string> &args, const std::string &cwd = "");
    ChildProcess(const std::vector<std::string> &args, const ChildOptions &options);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // False when fork failed (the process never existed).
    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // Reads what the pipe holds, waiting up to `ms` for the first bytes.
    void pump(int ms);
    bool wait_output(const std::string &text, int ms, size_t from = 0);
    // The exit status (128 + signal for a killed child), or -1000 when it
    // did not end within `ms`.
    int wait_exit(int ms);
    bool running();
    void signal(int sig);
    // SIGTERM, then SIGKILL after `grace_ms`; the exit status.
    int stop(int grace_ms);
    const std::string &out();

private:
    void check_exit();

    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_out;
    bool m_exited = false;
    int m_status = 0;
};

// SIGSTOP to a process, returning once every thread of it has stopped.
// The stop of a process with threads is not done when kill() returns: the
// first thread to run stops the others, and on a loaded machine another
// thread may serve a request meanwhile.  False when the process is gone or
// not all of it stopped within `ms`.
bool stop_process(pid_t pid, int ms = 10000);

// The threads of a process whose name (/proc/<pid>/task/<tid>/comm, at most
// 15 characters) is `name`; -1 when the process cannot be read.
int threads_named(pid_t pid, const std::string &name);
// Their thread ids (none when the process cannot be read).
std::vector<pid_t> thread_ids_named(pid_t pid, const std::string &name);

// How long a server the tests start (a broker, a database, the key agent)
// is waited for while it runs but does not answer yet.  On a loaded machine
// a start can take many times its usual few seconds, and killing a slow
// start to begin again only adds to the load; a server that ends instead is
// told apart at once.
constexpr int kServerStartLimitMs = 180000;

enum class StartWait { Ready, Ended, TimedOut };

// Asks ready() every poll_ms (ready() may itself wait) until it holds, the
// child ends or limit_ms has passed.
StartWait wait_until_ready(ChildProcess &child, const std::function<bool()> &ready, int poll_ms,
                           int limit_ms = kServerStartLimitMs);

// One start attempt as the start loops count it, waited for as above: 0
// ready, 1 ended (most likely a port was taken: worth another attempt on
// another port), -1 runs but never answered (said on stderr, naming `who`;
// not worth another).  Either way but 0 the caller stops what is left.
int start_attempt(ChildProcess &child, const std::function<bool()> &ready, int poll_ms, const char *who);

// Runs a program (looked up in PATH) with `input` on its standard input and
// gives its standard output (standard error too when `merge`) and its exit
// status.
std::string run_capture(const std::vector<std::string> &args, int *status, const std::string &input = "",
                        bool merge = false);

}  // namespace qorv::test
