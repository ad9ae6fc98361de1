#include "tests/support/keld_agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace qorv::test {

std::string keldagent_binary()
{
#ifdef QORV_KELDAGENT_BINARY
    return QORV_KELDAGENT_BINARY;
#else
    return "";
#endif
}

std::string keldtools_binary()
{
#ifdef QORV_KELDTOOLS_BINARY
    return QORV_KELDTOOLS_BINARY;
#else
    return "";
#endif
}

std::string random_component(size_t n) { return random_text(n); }

void RootKeyMaterial::write(const TempDir &dir)
{
    componentsFile = dir.file("root_key_components");
    write_file(componentsFile, component2 + "\n" + component3 + "\n");
    chmod(componentsFile.c_str(), 0600);
}

namespace {

// argv for execv/execvp out of a copy the child owns.
std::vector<char *> make_argv(std::vector<std::string> &copy)
{
    std::vector<char *> argv;
    for (auto &a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return argv;
}

int status_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

std::string run_capture(const std::vector<std::string> &args, int *status, const std::string &input, bool merge)
{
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
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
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

std::string keldtools_encrypt(const RootKeyMaterial &k, const std::string &plain)
{
    const std::string tool = keldtools_binary();
    if (tool.empty()) {
        fprintf(stderr, "keldtools_encrypt: the build names no KeldTools program\n");
        return "";
    }
    int status = -1;
    std::string out = run_capture({tool, "-role", "config", "-root_key.component1", k.component1, "-root_key.salt",
                                   k.salt, "-root_key.components_file", k.componentsFile, "-plaintext", plain},
                                  &status);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (status != 0 || out.empty() || out.rfind("error happened", 0) == 0) return "";
    return out;
}

ChildProcess::ChildProcess(const std::vector<std::string> &args, const std::string &cwd)
{
    int p[2];
    if (pipe(p) != 0) return;
    std::vector<std::string> copy = args;
    std::vector<char *> argv = make_argv(copy);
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
    if (m_pid < 0) {
        close(p[0]);
        return;
    }
    m_fd = p[0];
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess()
{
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
    pump(0);
    return m_out.find(text, from) != std::string::npos;
}

int ChildProcess::wait_exit(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_exited && std::chrono::steady_clock::now() < end) {
        pump(20);
        check_exit();
    }
    pump(0);
    return m_exited ? m_status : -1000;
}

bool ChildProcess::running()
{
    check_exit();
    return !m_exited && m_pid > 0;
}

void ChildProcess::signal(int sig)
{
    if (m_pid > 0 && !m_exited) kill(m_pid, sig);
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
    if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
        m_exited = true;
        m_status = status_of(st);
        pump(0);
    }
}

int connect_unix(const std::string &path)
{
    sockaddr_un a{};
    if (path.size() >= sizeof(a.sun_path)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool wait_for_unix_socket(const std::string &path, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        int fd = connect_unix(path);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string read_to_close(int fd, int ms, bool *closed)
{
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            if (closed) *closed = false;
            return out;
        }
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, left) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            if (closed) *closed = true;
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string raw_unix_exchange(const std::string &path, const std::string &bytes, int ms, bool *closed)
{
    int fd = connect_unix(path);
    if (fd < 0) return "<connect failed>";
    ssize_t w = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    (void)w;
    std::string r = read_to_close(fd, ms, closed);
    close(fd);
    return r;
}

KeldAgentProcess::KeldAgentProcess() : m_dir(std::make_unique<TempDir>("keld"))
{
    m_keys.write(*m_dir);
    m_socket_path = m_dir->file("keld.sock");
    m_output_path = m_dir->file("agent.out");
}

KeldAgentProcess::~KeldAgentProcess() { stop(); }

int KeldAgentProcess::start()
{
    if (m_pid > 0) return 0;
    const std::string agent = keldagent_binary();
    if (agent.empty()) {
        fprintf(stderr, "KeldAgentProcess: the build names no KeldAgent program\n");
        return -1;
    }
    std::string y;
    y += "log:\n  level: 1\n  path: " + m_dir->file("agent-logs") + "\n";
    y += "rpc_service:\n  sock: " + m_socket_path + "\n";
    y += "startup_mode: offline\nconfiguration_center: " + m_config_center + "\n";
    y += "root_key:\n  component1: " + m_keys.component1 + "\n  salt: " + m_keys.salt +
         "\n  components_file: " + m_keys.componentsFile + "\n";
    if (!m_master_key_id.empty())
        y += "master_key:\n  master_key_id: " + m_master_key_id + "\n  master_key_value: " + m_master_key_field + "\n";
    y += m_extra_yaml;
    const std::string config = m_dir->file("agent.yaml");
    if (!write_file(config, y)) {
        fprintf(stderr, "KeldAgentProcess: cannot write %s\n", config.c_str());
        return -1;
    }
    // The agent's output goes to a file, not a pipe: nobody has to drain it
    // while the test runs.
    std::vector<std::string> copy = {agent, "-c", config};
    std::vector<char *> argv = make_argv(copy);
    const std::string out = m_output_path;
    const std::string cwd = m_dir->path();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, 0);
            close(devnull);
        }
        // The agent outlives many of the test's sockets and pipes: it must
        // not hold them open (a peer would never see them close).
        close_range(3, ~0U, 0);
        if (chdir(cwd.c_str()) != 0) _exit(120);
        execv(argv[0], argv.data());
        _exit(121);
    }
    if (pid < 0) {
        fprintf(stderr, "KeldAgentProcess: fork failed\n");
        return -1;
    }
    m_pid = pid;
    m_status = -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (wait_for_unix_socket(m_socket_path, 50)) return 0;
        int st = 0;
        if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
            m_pid = -1;
            m_status = status_of(st);
            fprintf(stderr, "KeldAgentProcess: the agent ended with %d before its socket answered:\n%s\n", m_status,
                    output().c_str());
            return -1;
        }
    }
    fprintf(stderr, "KeldAgentProcess: the agent's socket did not answer in time:\n%s\n", output().c_str());
    stop();
    return -1;
}

int KeldAgentProcess::set_master_key(const std::string &id, const std::string &clear)
{
    std::string field = encrypt_field(clear);
    if (field.empty()) return -1;
    m_master_key_id = id;
    m_master_key_field = field;
    return 0;
}

int KeldAgentProcess::stop()
{
    if (m_pid <= 0) return -1;
    kill(m_pid, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int st = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &st, 0);
    }
    m_status = status_of(st);
    m_pid = -1;
    return m_status;
}

bool KeldAgentProcess::running()
{
    if (m_pid <= 0) return false;
    int st = 0;
    if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
        m_status = status_of(st);
        m_pid = -1;
        return false;
    }
    return true;
}

std::string KeldAgentProcess::encrypt_field(const std::string &clear) const { return keldtools_encrypt(m_keys, clear); }

std::string KeldAgentProcess::encrypt_foreign_field(const std::string &clear) const
{
    RootKeyMaterial other = m_keys;
    other.component1 = random_component();
    return keldtools_encrypt(other, clear);
}

std::string KeldAgentProcess::output() const { return read_file(m_output_path); }

}  // namespace qorv::test
