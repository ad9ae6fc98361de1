#include "tests/support/ready_wait.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "ready/ready_signal.h"

namespace qorv::test {

ReadySignal::ReadySignal()
{
    char tmpl[] = "/tmp/qorv-ready-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    m_dir = tmpl;
    m_path = m_dir + "/ready.sock";
    sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    if (m_path.size() >= sizeof(sa.sun_path)) return;
    memcpy(sa.sun_path, m_path.data(), m_path.size());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (bind(fd, (const sockaddr *)&sa, sizeof(sa)) != 0) {
        close(fd);
        return;
    }
    m_fd = fd;
}

ReadySignal::~ReadySignal()
{
    if (m_fd >= 0) close(m_fd);
    if (!m_path.empty()) unlink(m_path.c_str());
    if (!m_dir.empty()) rmdir(m_dir.c_str());
}

std::pair<std::string, std::string> ReadySignal::env() const { return {qorv::ready::kSocketVariable, m_path}; }

StartWait ReadySignal::wait(ChildProcess &child, int limit_ms)
{
    if (!m_message.empty()) return StartWait::Ready;
    if (m_fd < 0) return StartWait::TimedOut;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        // The datagram, or every 100 ms a look whether the child still runs
        // (its end sends nothing here); a piped child's output is drained
        // meanwhile so that it cannot block on a full pipe.
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1 && (p.revents & POLLIN)) {
            char buf[2048];
            ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
            if (n > 0) {
                m_message.assign(buf, (size_t)n);
                if (m_message.rfind("READY=1\n", 0) == 0) return StartWait::Ready;
                m_message.clear();
            }
        }
        child.pump(0);
        if (!child.running()) return StartWait::Ended;
        if (std::chrono::steady_clock::now() >= end) return StartWait::TimedOut;
    }
}

int ReadySignal::port(const std::string &kind) const
{
    const std::string key = "PORTS=";
    size_t at = m_message.find("\n" + key);
    if (at == std::string::npos) return -1;
    size_t line_end = m_message.find('\n', at + 1);
    std::string ports = m_message.substr(at + 1 + key.size(), line_end - (at + 1 + key.size()));
    size_t pos = 0;
    while (pos < ports.size()) {
        size_t comma = ports.find(',', pos);
        std::string item = ports.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t eq = item.find('=');
        if (eq != std::string::npos && item.substr(0, eq) == kind) return atoi(item.c_str() + eq + 1);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return -1;
}

}  // namespace qorv::test
