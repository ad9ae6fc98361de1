/*
 * Children are forked with their descriptors, environment and directory set up, and their output
 * is gathered in memory through a non-blocking pipe. No thread reads that pipe: the waiting calls
 * drain it through pump, and check_exit reaps the child once and stores its status for all later
 * calls. The rest builds on this or stands beside it: waiting for a server to answer, freezing a
 * process, finding threads by name, and running one command to its end.
 */
#include "tests/support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qorv::test {

namespace {

// A signal death maps to 128 plus its number, as in a shell: SIGKILL (9) gives 137.
int status_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// argv for exec out of a copy the child owns.
std::vector<char *> make_argv(std::vector<std::string> &copy)
{
    std::vector<char *> argv;
    // The pointers lead into the strings of `copy`, which must outlive the exec call and stay
    // unchanged.
    for (auto &a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string> &args, const std::string &cwd)
    : ChildProcess(args, [&] {
          ChildOptions o;
          o.cwd = cwd;
          return o;
      }())
{
}

ChildProcess::ChildProcess(const std::vector<std::string> &args, const ChildOptions &o)
{
    if (args.empty()) return;
    int p[2] = {-1, -1};
    if (o.output == ChildOptions::Output::Pipe && pipe(p) != 0) return;
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> copy = args;
    std::vector<char *> argv = make_argv(copy);
    std::vector<std::string> env_copy;
    // Inherited entries that are overridden or unset are left out, then the overrides are
    // appended. A name in both lists therefore ends up set, and no name appears twice because of
    // an override.
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto &kv : o.env) replaced = replaced || kv.first == name;
        for (const auto &u : o.unset_env) replaced = replaced || u == name;
        if (!replaced) env_copy.push_back(entry);
    }
    for (const auto &kv : o.env) env_copy.push_back(kv.first + "=" + kv.second);
    std::vector<char *> envp = make_argv(env_copy);
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == 0) {
        if (o.death_signal != 0) {
            prctl(PR_SET_PDEATHSIG, o.death_signal);
            // The death signal covers only a parent that dies after prctl. If it died between fork
            // and prctl, the parent pid has already changed, and the child leaves by itself.
            if (getppid() != parent) _exit(127);
        }
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        int out = -1;
        if (o.output == ChildOptions::Output::Pipe)
            out = p[1];
        else if (o.output == ChildOptions::Output::File)
            out = open(o.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        else
            out = open("/dev/null", O_WRONLY);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        // Closes the pipe's original ends and every descriptor inherited from the test, so that
        // the child holds no sockets or files of its parent. Output already lives on 1 and 2.
        close_range(3, ~0U, 0);
        // 120 means the directory could not be entered, 121 below that the program could not be
        // executed.
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(120);
        if (o.search_path)
            execvpe(argv[0], argv.data(), envp.data());
        else
            execve(argv[0], argv.data(), envp.data());
        _exit(121);
    }
    // The parent must give up its write end, or the pipe would never report end of file.
    if (p[1] >= 0) close(p[1]);
    if (m_pid < 0) {
        if (p[0] >= 0) close(p[0]);
        return;
    }
    if (p[0] >= 0) {
        m_fd = p[0];
        // pump reads until nothing is left; on a blocking descriptor its last read would hang
        // while the child is silent.
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        fcntl(m_fd, F_SETFD, FD_CLOEXEC);
    }
}

ChildProcess::~ChildProcess()
{
    // Once reaped, the pid may belong to another process, so it is signalled only while m_exited
    // is false. The wait after SIGKILL keeps a zombie from staying behind.
    if (m_pid > 0 && !m_exited) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_fd >= 0) close(m_fd);
}

void ChildProcess::pump(int ms)
{
    if (m_fd < 0) return;
    pollfd pf{m_fd, POLLIN, 0};
    // `ms` bounds only the wait for the first bytes; what is there is then read without waiting.
    if (poll(&pf, 1, ms) > 0) {
        char buf[8192];
        ssize_t n;
        while ((n = read(m_fd, buf, sizeof(buf))) > 0) m_out.append(buf, static_cast<size_t>(n));
    }
}

bool ChildProcess::wait_output(const std::string &text, int ms, size_t from)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (m_out.find(text, from) != std::string::npos) return true;
        if (m_exited) break;
        pump(20);
        check_exit();
    }
    // One last look, for text that came with the final read; it also makes a call with `ms` 0 a
    // plain check.
    pump(0);
    return m_out.find(text, from) != std::string::npos;
}

// Returns the exit status, -1 when there is no process, or -1000 when the child still runs after
// `ms`.
int ChildProcess::wait_exit(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        check_exit();
        if (m_exited || m_pid <= 0 || std::chrono::steady_clock::now() >= end) break;
        // The pipe is drained while waiting: a child blocked on a full pipe would never exit.
        if (m_fd >= 0)
            pump(20);
        else
            usleep(10000);
    }
    pump(0);
    if (m_pid <= 0) return -1;
    return m_exited ? m_status : -1000;
}

bool ChildProcess::running()
{
    check_exit();
    return !m_exited && m_pid > 0;
}

namespace {

// The state letter of /proc/<pid>/task/<tid>/stat (after the name's
// closing parenthesis), or 0.
char thread_state(const std::string &stat_path)
{
    FILE *f = fopen(stat_path.c_str(), "r");
    if (!f) return 0;
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // The name may itself contain parentheses or spaces, so the last ')' is sought: "7 (a) b) S 1"
    // gives 'S'.
    const char *close = strrchr(buf, ')');
    return close && close[1] == ' ' ? close[2] : 0;
}

// True when every thread of the process is stopped (or a zombie).
bool all_threads_stopped(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    bool all = true, any = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const char st = thread_state(dir + "/" + e->d_name + "/stat");
        if (st == 0) continue;  // the thread ended meanwhile
        any = true;
        if (st != 'T' && st != 't' && st != 'Z') all = false;
    }
    closedir(d);
    return any && all;
}

}  // namespace

// kill returns before the threads have halted, so their states are polled until all are stopped.
// On a time-out SIGSTOP has still been sent, and no SIGCONT follows.
bool stop_process(pid_t pid, int ms)
{
    if (pid <= 0 || kill(pid, SIGSTOP) != 0) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!all_threads_stopped(pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

namespace {
// The threads of `pid` named `name` into `ids`; false when the process
// cannot be read.
bool find_threads_named(pid_t pid, const std::string &name, std::vector<pid_t> &ids)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        FILE *f = fopen((dir + "/" + e->d_name + "/comm").c_str(), "r");
        if (!f) continue;  // the thread ended meanwhile
        char buf[64];
        size_t len = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        while (len > 0 && buf[len - 1] == '\n') len--;
        // Linux keeps at most 15 characters of a thread name, so a longer `name` matches nothing.
        if (std::string(buf, len) == name) ids.push_back((pid_t)atol(e->d_name));
    }
    closedir(d);
    return true;
}
}  // namespace

std::vector<pid_t> thread_ids_named(pid_t pid, const std::string &name)
{
    std::vector<pid_t> ids;
    find_threads_named(pid, name, ids);
    return ids;
}

// -1 sets an unreadable process apart from one with no such thread; thread_ids_named returns an
// empty list for both.
int threads_named(pid_t pid, const std::string &name)
{
    std::vector<pid_t> ids;
    return find_threads_named(pid, name, ids) ? (int)ids.size() : -1;
}

void ChildProcess::signal(int sig)
{
    if (m_pid > 0 && !m_exited) kill(m_pid, sig);
}

// The wait after SIGKILL has its own 60 s limit, so -1000 can still come back if the child has not
// been reaped by then.
int ChildProcess::stop(int grace_ms)
{
    if (m_pid <= 0) return -1;
    signal(SIGTERM);
    int st = wait_exit(grace_ms);
    if (st == -1000) {
        signal(SIGKILL);
        st = wait_exit(60000);
    }
    return st;
}

const std::string &ChildProcess::out()
{
    pump(0);
    return m_out;
}

void ChildProcess::check_exit()
{
    if (m_exited || m_pid <= 0) return;
    int st = 0;
    // waitpid yields the status only once, hence the stored copy. The pump that follows fetches
    // output written just before the end.
    if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
        m_exited = true;
        m_status = status_of(st);
        pump(0);
    }
}

StartWait wait_until_ready(ChildProcess &child, const std::function<bool()> &ready, int poll_ms, int limit_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        // Tested before ready(), so that an answer from some other process is not credited to a
        // child that has already ended. The deadline comes last, which gives ready() at least one
        // try even with a limit of 0.
        if (!child.running()) return StartWait::Ended;
        if (ready()) return StartWait::Ready;
        if (std::chrono::steady_clock::now() >= deadline) return StartWait::TimedOut;
        if (poll_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
}

// 0 when ready, 1 when the child ended by itself, -1 when it runs without answering; only the last
// prints a message.
int start_attempt(ChildProcess &child, const std::function<bool()> &ready, int poll_ms, const char *who)
{
    switch (wait_until_ready(child, ready, poll_ms)) {
    case StartWait::Ready:
        return 0;
    case StartWait::Ended:
        return 1;
    case StartWait::TimedOut:
        break;
    }
    fprintf(stderr, "%s runs but did not answer in %d s\n", who, kServerStartLimitMs / 1000);
    return -1;
}

std::string run_capture(const std::vector<std::string> &args, int *status, const std::string &input, bool merge)
{
    // Stays -1 if a pipe or the fork fails; a command that cannot be executed gives 127 instead.
    if (status != nullptr) *status = -1;
    int out[2];
    int in[2];
    if (pipe(out) != 0) return "";
    if (pipe(in) != 0) {
        close(out[0]);
        close(out[1]);
        return "";
    }
    std::vector<std::string> copy = args;
    std::vector<char *> argv = make_argv(copy);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (merge) dup2(out[1], 2);
        close_range(3, ~0U, 0);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    // Without this the read loop below would wait forever, as the parent itself would hold the
    // write end open.
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return "";
    }
    size_t off = 0;
    while (off < input.size()) {
        ssize_t w = write(in[1], input.data() + off, input.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
    // Signals end of input; a command that reads its standard input to the end would not finish
    // otherwise.
    close(in[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (status != nullptr) *status = status_of(st);
    return text;
}

}  // namespace qorv::test
