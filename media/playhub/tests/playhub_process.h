// The real playhub program as a child process for the tests that start it:
// its standard output and error are read through one pipe.  The test
// program is built with PLAYHUB_BINARY naming the binary.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace playhub_test {

// A child process with its standard output and error in one pipe.
class Proc {
public:
    Proc(const std::vector<std::string> &args, const std::string &cwd)
    {
        int p[2];
        if (pipe(p) != 0) return;
        std::vector<std::string> argv_s;
        argv_s.push_back(PLAYHUB_BINARY);
        for (const auto &a : args) argv_s.push_back(a);
        std::vector<char *> argv;
        for (auto &s : argv_s) argv.push_back(&s[0]);
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(p[1], 1);
            dup2(p[1], 2);
            close(p[0]);
            close(p[1]);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(120);
            execv(argv[0], argv.data());
            _exit(121);
        }
        close(p[1]);
        m_fd = p[0];
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~Proc()
    {
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_fd >= 0) close(m_fd);
    }

    void pump(int ms)
    {
        pollfd pf{m_fd, POLLIN, 0};
        if (m_fd >= 0 && poll(&pf, 1, ms) > 0) {
            char buf[8192];
            ssize_t n;
            while ((n = read(m_fd, buf, sizeof(buf))) > 0) m_out.append(buf, (size_t)n);
        }
    }
    bool wait_output(const std::string &text, int ms, size_t from = 0)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (m_out.find(text, from) != std::string::npos) return true;
            if (m_exited) break;
            pump(20);
            check_exit();
        }
        pump(0);
        return m_out.find(text, from) != std::string::npos;
    }
    // The exit status, or -1000 when it did not end in time (then killed).
    int wait_exit(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!m_exited && std::chrono::steady_clock::now() < end) {
            pump(20);
            check_exit();
        }
        pump(0);
        if (!m_exited) return -1000;
        return m_status;
    }
    void signal(int sig) { kill(m_pid, sig); }
    const std::string &out() const { return m_out; }

private:
    void check_exit()
    {
        if (m_exited) return;
        int st = 0;
        if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
            m_exited = true;
            m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pump(0);
        }
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_out;
    bool m_exited = false;
    int m_status = 0;
};

}  // namespace playhub_test
