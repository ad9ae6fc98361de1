// Helpers of the KeldAgent tests: a deployment's root-key material, the real
// KeldTools and KeldAgent programs as child processes, a raw unix-socket
// exchange and bearer tokens as the media servers send them.
#pragma once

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
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "keldagent/service/rpc/key_generator.h"
#include "keldagent/utils/keld_cipher.h"
#include "tests/support/test_env.h"
#include "utils/crypto.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace keldtest {

// 128 random letters and digits.
inline std::string RandomComponent(size_t n = 128)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::mt19937_64 gen(rd());
    std::uniform_int_distribution<int> pick(0, 61);
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(alphabet[pick(gen)]);
    return s;
}

// The root-key material of one test deployment: components 2 and 3 in a
// private file, component 1 and the salt of the namespace "config".
struct RootKeyMaterial {
    std::string component1 = RandomComponent();
    std::string salt = RandomComponent();
    std::string component2 = RandomComponent();
    std::string component3 = RandomComponent();
    std::string componentsFile;

    void write(const qorv::test::TempDir &dir)
    {
        componentsFile = dir.file("root_key_components");
        qorv::test::write_file(componentsFile, component2 + "\n" + component3 + "\n");
        chmod(componentsFile.c_str(), 0600);
    }
};

// A text in the root-key field form under the root key of (c1, c2, c3,
// salt), the way KeldTools writes it (in-process, for tests that need many).
inline std::string RootField(const std::string &c1, const std::string &c2, const std::string &c3,
                             const std::string &salt, const std::string &plain, bool withCheck = true)
{
    keld::rpc::keyGenertor g;
    if (g.init(c1, c2, c3, salt).failed()) return "";
    std::string iv;
    if (svc::utils::GenRandStringBytes(16, iv).failed()) return "";
    std::string cipher;
    if (g.encrytDataByRootKey(plain, iv, cipher).failed()) return "";
    std::string text = keld::utils::Base64URLEncode(iv) + "." + keld::utils::Base64URLEncode(cipher);
    if (withCheck) text += "." + keld::rpc::RootKeyCheckText(plain);
    return text;
}
inline std::string RootField(const RootKeyMaterial &k, const std::string &plain)
{
    return RootField(k.component1, k.component2, k.component3, k.salt, plain);
}

// Runs a program, gives its standard output (standard error is dropped into
// the same capture when `merge`), and its exit status.
inline std::string RunCapture(const std::vector<std::string> &args, int *status, const std::string &input = "",
                              bool merge = false)
{
    int out[2];
    int in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (merge) dup2(out[1], 2);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        std::vector<char *> argv;
        std::vector<std::string> copy = args;
        for (auto &a : copy) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (!input.empty()) {
        ssize_t w = write(in[1], input.data(), input.size());
        (void)w;
    }
    close(in[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return text;
}

#ifdef KELDTOOLS_BINARY
// A configuration field made by the real KeldTools (its one output line).
inline std::string ToolEncrypt(const RootKeyMaterial &k, const std::string &plain)
{
    int status = -1;
    std::string out = RunCapture({KELDTOOLS_BINARY, "-role", "config", "-root_key.component1", k.component1,
                                  "-root_key.salt", k.salt, "-root_key.components_file", k.componentsFile,
                                  "-plaintext", plain},
                                 &status);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (status != 0 || out.rfind("error happened", 0) == 0) return "";
    return out;
}
// The same with another component 1 and salt (a master key's value in a
// key namespace, or a field of another namespace).
inline std::string ToolEncryptWith(const RootKeyMaterial &k, const std::string &c1, const std::string &salt,
                                   const std::string &plain)
{
    RootKeyMaterial other = k;
    other.component1 = c1;
    other.salt = salt;
    return ToolEncrypt(other, plain);
}
#endif

// A child process whose standard output and error are collected.
class Proc {
public:
    Proc(const std::vector<std::string> &args, const std::string &cwd = "")
    {
        int p[2];
        if (pipe(p) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(p[1], 1);
            dup2(p[1], 2);
            close(p[0]);
            close(p[1]);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(120);
            std::vector<std::string> copy = args;
            std::vector<char *> argv;
            for (auto &a : copy) argv.push_back(&a[0]);
            argv.push_back(nullptr);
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
    Proc(const Proc &) = delete;
    Proc &operator=(const Proc &) = delete;

    pid_t pid() const { return m_pid; }
    void pump(int ms)
    {
        if (m_fd < 0) return;
        pollfd pf{m_fd, POLLIN, 0};
        if (poll(&pf, 1, ms) > 0) {
            char buf[8192];
            ssize_t n;
            while ((n = read(m_fd, buf, sizeof(buf))) > 0) m_out.append(buf, static_cast<size_t>(n));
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
    // The exit status, or -1000 when it did not end in time.
    int wait_exit(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!m_exited && std::chrono::steady_clock::now() < end) {
            pump(20);
            check_exit();
        }
        pump(0);
        return m_exited ? m_status : -1000;
    }
    bool running()
    {
        check_exit();
        return !m_exited;
    }
    void signal(int sig) { kill(m_pid, sig); }
    const std::string &out()
    {
        pump(0);
        return m_out;
    }

private:
    void check_exit()
    {
        if (m_exited || m_pid <= 0) return;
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

// Waits until something accepts connections on the unix socket.
inline bool WaitForSocket(const std::string &path, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

inline int ConnectUnix(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer writes until it closes, or until `ms` pass
// (`closed` tells which).
inline std::string ReadToClose(int fd, int ms, bool *closed = nullptr)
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

// One exchange written by hand: the bytes sent as they are.
inline std::string RawExchange(const std::string &path, const std::string &bytes, int ms = 5000, bool *closed = nullptr)
{
    int fd = ConnectUnix(path);
    if (fd < 0) return "<connect failed>";
    ssize_t w = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    (void)w;
    std::string r = ReadToClose(fd, ms, closed);
    close(fd);
    return r;
}

// A bearer token as the media servers send it.
inline std::string Token(const std::string &key, int expiresIn = 60, const std::string &issuer = "playhub")
{
    time_t now = time(nullptr);
    nlohmann::json claims;
    claims["qorvExp"] = svc::utils::FormatRFC3339Local(now + expiresIn);
    claims["qorvIat"] = svc::utils::FormatRFC3339Local(now);
    claims["qorvIss"] = issuer;
    std::string token;
    svc::utils::JwtCreateToken(key, claims, token);
    return token;
}

// The python3 client that is not ours: sends one JSON line to the socket
// and prints the whole reply (until the agent closes).
inline const char *kPythonClient = R"PY(
import socket, sys
path, line = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
s.connect(path)
s.sendall(line.encode() + b"\n")
data = b""
while True:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
sys.stdout.write(data.decode())
)PY";

}  // namespace keldtest
