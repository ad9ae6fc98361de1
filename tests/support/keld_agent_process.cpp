/*
 * Runs a real key agent as a child process and gives tests the tools to talk to it. The
 * constructor writes the root-key file, which both the agent's configuration and each KeldTools
 * run point to, so fields can be made before the agent starts. start() assembles the YAML from the
 * settings gathered so far, launches the program and waits for its readiness signal; stop() ends
 * it and leaves the keys and paths in place for another start. The socket helpers work on their
 * own, with a deadline in milliseconds where they wait.
 */
#include "tests/support/keld_agent_process.h"
#include "tests/support/ready_wait.h"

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
    // One component per line, 2 before 3; component 1 and the salt are not in the file and travel
    // separately, on the command line or in the YAML.
    write_file(componentsFile, component2 + "\n" + component3 + "\n");
    chmod(componentsFile.c_str(), 0600);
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
    // A run counts as failed on a non-zero status, on empty output, or on output that begins with
    // the error text, even if the status is 0. The line ends are stripped first, so output of bare
    // newlines is also a failure.
    if (status != 0 || out.empty() || out.rfind("error happened", 0) == 0) return "";
    return out;
}

int connect_unix(const std::string &path)
{
    sockaddr_un a{};
    // The path must leave room for its terminating NUL, which the memcpy below copies too: with a
    // 108-byte sun_path, 107 characters fit and 108 are refused.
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

// Each successful probe is a real connection, closed at once without sending anything, so the
// listener sees one empty client. With `ms` at 0 or below the loop normally ends before a first
// try.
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
        // The time left is worked out anew on each turn, so `ms` limits the whole read and a peer
        // that keeps trickling bytes cannot extend it.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            if (closed) *closed = false;
            return out;
        }
        pollfd pf{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline decides
        // whether to go on.
        if (poll(&pf, 1, left) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        // A read error, such as a connection reset, is reported as closed just like an orderly
        // end.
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
    // No read takes place here, so `closed` keeps whatever value the caller gave it.
    if (fd < 0) return "<connect failed>";
    // MSG_NOSIGNAL turns a write to a peer that has already hung up into an error instead of a
    // SIGPIPE that would end the test program. The result is ignored because the peer's answer or
    // close is what the caller looks at.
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

// Appends its sections to the extra YAML, whereas set_extra_config replaces that text; when both
// are used, set_extra_config has to come first.
void KeldAgentProcess::serve_api(int api_port, int redis_port, const std::string &redis_password,
                                 const std::string &jwt_secret)
{
    m_config_center = "local";
    m_extra_yaml += "idc_id: center\n";
    m_extra_yaml += "api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " + std::to_string(api_port) + "\n";
    m_extra_yaml += "redis:\n  ip: 127.0.0.1\n  port: " + std::to_string(redis_port) + "\n  password: \"" +
                    encrypt_field(redis_password) + "\"\n";
    m_extra_yaml += "jwt:\n  secret: \"" + encrypt_field(jwt_secret) + "\"\n";
}

int KeldAgentProcess::start()
{
    // An agent already running is left as it is, so settings changed since its start take effect
    // only after stop() and a new start().
    if (m_proc && m_proc->running()) return 0;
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
    ChildOptions o;
    o.output = ChildOptions::Output::File;
    o.output_file = m_output_path;
    o.cwd = m_dir->path();
    // The agent's readiness signal comes once its socket listens.
    ReadySignal ready;
    // The variable must be in the options before the child is created, since the child gets its
    // environment at launch.
    o.env.push_back(ready.env());
    m_proc = std::make_unique<ChildProcess>(std::vector<std::string>{agent, "-c", config}, o);
    if (!m_proc->started()) {
        fprintf(stderr, "KeldAgentProcess: fork failed\n");
        m_proc.reset();
        return -1;
    }
    switch (ready.wait(*m_proc)) {
    case StartWait::Ready:
        return 0;
    case StartWait::Ended: {
        // The status is collected before the ChildProcess is dropped; the output can still be read
        // afterwards because it lives in a file.
        const int status = m_proc->wait_exit(0);
        m_proc.reset();
        fprintf(stderr, "KeldAgentProcess: the agent ended with %d before its socket answered:\n%s\n", status,
                output().c_str());
        return -1;
    }
    case StartWait::TimedOut:
        // Leaves the switch for the code below, which stops the agent that is still running, so a
        // failed start keeps no child.
        break;
    }
    fprintf(stderr, "KeldAgentProcess: the agent's socket did not answer in time:\n%s\n", output().c_str());
    stop();
    return -1;
}

int KeldAgentProcess::set_master_key(const std::string &id, const std::string &clear)
{
    std::string field = encrypt_field(clear);
    // Returning before the assignments keeps the earlier id and value together when encryption
    // fails.
    if (field.empty()) return -1;
    m_master_key_id = id;
    m_master_key_field = field;
    return 0;
}

int KeldAgentProcess::stop()
{
    if (!m_proc) return -1;
    const int status = m_proc->stop(10000);
    // Dropping the ended child makes a second stop(), including the destructor's, return -1
    // without doing anything.
    m_proc.reset();
    return status;
}

bool KeldAgentProcess::running() { return m_proc && m_proc->running(); }

std::string KeldAgentProcess::encrypt_field(const std::string &clear) const { return keldtools_encrypt(m_keys, clear); }

std::string KeldAgentProcess::encrypt_foreign_field(const std::string &clear) const
{
    // Only component 1 differs in the copy; the salt and the components file stay the agent's own,
    // so the mismatch comes from that one part.
    RootKeyMaterial other = m_keys;
    other.component1 = random_component();
    return keldtools_encrypt(other, clear);
}

std::string KeldAgentProcess::output() const { return read_file(m_output_path); }

}  // namespace qorv::test
