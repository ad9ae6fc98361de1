/*
 * Gives the tests scratch directories, ports, shell commands and small text and file tools. A port
 * is claimed in two steps: a lock file settles which test program owns it, then a trial bind shows
 * whether some other program has it. Both range functions take g_port_lock before they call
 * claim_ports, which leaves its descriptors open on success because closing one gives the port up.
 * Failures come back as -1, false or an empty string, so callers must check the result.
 */
#include "tests/support/test_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace qorv::test {

std::string source_dir() { return QORV_SOURCE_DIR; }
std::string binary_dir() { return QORV_BINARY_DIR; }

TempDir::TempDir(const std::string &prefix, const std::string &base)
{
    const char *env = getenv("TMPDIR");
    // `base` wins over TMPDIR, and an empty TMPDIR counts as unset. The defaults give
    // /tmp/qorv-XXXXXX; mkdtemp replaces the X's in place, hence the writable, null-terminated
    // copy.
    std::string tmpl = (!base.empty() ? base : std::string(env && *env ? env : "/tmp")) + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) m_path = buf.data();
}

TempDir::~TempDir()
{
    if (!m_path.empty()) {
        // With the error_code a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
}

namespace {

// The trial socket is closed again at once, so this tells that the port is free now but does not
// hold it.
bool bindable(int type, int port)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// The address keeps port 0, which makes bind choose a free port; getsockname then reads it back.
int kernel_picked_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
        socklen_t len = sizeof(a);
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

}  // namespace

namespace {

// Claims the ports [base, base + count): a lock on one file per port, then
// a bind check for TCP and UDP.  On success the locked descriptors stay
// open for the rest of the process (children do not inherit them).
bool claim_ports(int base, int count)
{
    const std::string dir = "/tmp/qorv-test-ports";
    mkdir(dir.c_str(), 01777);
    // The umask cuts the mode given to mkdir, so it is set again: programs of other users must be
    // able to add files here too.
    chmod(dir.c_str(), 01777);
    std::vector<int> held;
    bool ok = true;
    for (int port = base; port < base + count && ok; ++port) {
        const std::string path = dir + "/" + std::to_string(port);
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            ok = false;
            break;
        }
        // Stored before the lock is tried, so that a refused file is closed below with the others.
        held.push_back(fd);
        // The lock belongs to this one open of the file, so a second open is refused even within
        // the same process: a port handed out once is not handed out again.
        ok = flock(fd, LOCK_EX | LOCK_NB) == 0 && bindable(SOCK_STREAM, port) && bindable(SOCK_DGRAM, port);
    }
    if (!ok)
        for (int fd : held) close(fd);
    return ok;
}

// Below the ephemeral range (32768 and up by default) and above the ports
// services of the machine usually hold.
constexpr int kLowPort = 12000, kHighPort = 32000;

std::mutex g_port_lock;

}  // namespace

bool claim_port_range_at(int base, int count)
{
    // The last port is base + count - 1, so base 65535 with count 1 still passes.
    if (base < 1 || count < 1 || base + count > 65536) return false;
    std::lock_guard<std::mutex> guard(g_port_lock);
    return claim_ports(base, count);
}

int free_port_range(int count, int step)
{
    if (count < 1 || step < 1 || count > kHighPort - kLowPort) return -1;
    static std::mt19937 rng{std::random_device{}()};
    std::lock_guard<std::mutex> guard(g_port_lock);
    // The number of possible bases: count 2 and step 2 give (20000 - 2) / 2 + 1 = 10000, the last
    // one 31998, so the range ends below kHighPort.
    const int slots = (kHighPort - kLowPort - count) / step + 1;
    // A random start spreads parallel programs over the range; wrapping round still tries each
    // slot once.
    const int first = std::uniform_int_distribution<int>(0, slots - 1)(rng);
    for (int i = 0; i < slots; ++i) {
        const int base = kLowPort + ((first + i) % slots) * step;
        if (claim_ports(base, count)) return base;
    }
    return -1;
}

int free_tcp_port()
{
    const int port = free_port_range(1, 1);
    return port > 0 ? port : kernel_picked_port();
}

int run_command(const std::string &cmd)
{
    int st = system(cmd.c_str());
    if (st == -1) return -1;
    // system returns a wait status, not an exit code; a shell ended by a signal gives -1 as well.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int run_command_while(const std::string &cmd, const std::function<void()> &meanwhile, int every_ms)
{
    std::mutex mu;
    std::condition_variable ended;
    bool done = false;
    int rc = -1;
    std::thread t([&] {
        const int status = run_command(cmd);
        std::lock_guard<std::mutex> g(mu);
        rc = status;
        done = true;
        ended.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu);
    while (!done) {
        // `meanwhile` runs without the lock, so the helper thread can store its result during a
        // slow call.
        lk.unlock();
        meanwhile();
        lk.lock();
        // No call follows the end of the command: what it wrote after the last call is left for
        // the caller to read.
        ended.wait_for(lk, std::chrono::milliseconds(every_ms), [&] { return done; });
    }
    lk.unlock();
    t.join();
    return rc;
}

std::string shell_quote(const std::string &s)
{
    // A quote cannot be escaped inside single quotes, so each one closes the text, adds \' and
    // opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char ch : s) {
        if (ch == '\'')
            out += "'\\''";
        else
            out.push_back(ch);
    }
    out.push_back('\'');
    return out;
}

std::string random_text(size_t n, const std::string &alphabet)
{
    std::string out;
    if (alphabet.empty()) return out;
    FILE *f = fopen("/dev/urandom", "rb");
    while (out.size() < n) {
        int c = f ? fgetc(f) : rand();
        if (c == EOF) c = rand();
        out.push_back(alphabet[(unsigned)c % alphabet.size()]);
    }
    if (f) fclose(f);
    return out;
}

size_t count_in(const std::string &text, const std::string &what)
{
    // An empty `what` is found at every position and would never move the search on.
    if (what.empty()) return 0;
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) return "";
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << data;
    return static_cast<bool>(f);
}

}  // namespace qorv::test
