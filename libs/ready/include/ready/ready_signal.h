// The one readiness signal of every server of the system, media servers and
// control services alike: once a server serves (its listeners are open, its
// start-up is over) it sends one datagram to the AF_UNIX datagram socket
// named by the environment variable QORV_READY_SOCKET, when that is set:
//
//     READY=1
//     NAME=<program>
//     PID=<process id>
//     PORTS=<kind>=<port>,<kind>=<port>     (the ports it listens on, if known)
//
// one "KEY=value" line each, in the manner of sd_notify.  Whoever started
// the server (a test, a supervisor) binds that socket first and waits on
// it instead of on the server's own log lines.  Without the variable
// nothing is sent.  The variable is removed from the environment once the
// signal went, so programs the server starts do not signal in its name.
//
// Threads: call from the thread that finished the start-up; once.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qorv::ready {

inline constexpr const char *kSocketVariable = "QORV_READY_SOCKET";

// The datagram's text.
inline std::string ready_message(const std::string &name, long pid,
                                 const std::vector<std::pair<std::string, int>> &ports)
{
    std::string m = "READY=1\nNAME=" + name + "\nPID=" + std::to_string(pid) + "\n";
    if (!ports.empty()) {
        m += "PORTS=";
        for (size_t i = 0; i < ports.size(); ++i) {
            if (i) m += ",";
            m += ports[i].first + "=" + std::to_string(ports[i].second);
        }
        m += "\n";
    }
    return m;
}

// Sends the signal to the socket at `path`; true when it was sent.  For a
// program that takes the variable out of its environment before it starts
// components that would signal on their own, and signals once it is whole.
inline bool signal_ready_to(const std::string &path, const std::string &name,
                            const std::vector<std::pair<std::string, int>> &ports = {})
{
    if (path.empty()) return false;
    sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path)) return false;
    memcpy(sa.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const std::string m = ready_message(name, (long)getpid(), ports);
    bool sent = sendto(fd, m.data(), m.size(), MSG_NOSIGNAL, (const sockaddr *)&sa, sizeof(sa)) == (ssize_t)m.size();
    close(fd);
    return sent;
}

// Sends the signal; true when it was sent, false when no socket is named or
// the send failed (a server goes on either way).
inline bool signal_ready(const std::string &name, const std::vector<std::pair<std::string, int>> &ports = {})
{
    const char *path = getenv(kSocketVariable);
    if (path == nullptr || *path == '\0') return false;
    bool sent = signal_ready_to(path, name, ports);
    unsetenv(kSocketVariable);
    return sent;
}

}  // namespace qorv::ready
