// Small helpers of the connection tests: polling for a condition with a
// generous limit instead of sleeping a fixed time, and a local socket pair
// whose first end a connection under test owns.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qorv::test {

// Polls `cond` every `every_ms` until it holds; its last answer after
// `timeout_ms`.  A costly condition (a query of a peer) asks less often.
inline bool wait_for(const std::function<bool()> &cond, int timeout_ms, int every_ms = 5)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
    }
    return cond();
}

// A connected AF_UNIX stream pair.  `a` is non-blocking and belongs to the
// connection it is given to (which closes it); `b` is the test's peer end,
// closed here.  Both stay -1 when no pair could be made.
struct LocalSocketPair {
    int a = -1, b = -1;
    LocalSocketPair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
            fcntl(a, F_SETFL, fcntl(a, F_GETFL) | O_NONBLOCK);
        }
    }
    ~LocalSocketPair()
    {
        if (b >= 0) close(b);
    }
    LocalSocketPair(const LocalSocketPair &) = delete;
    LocalSocketPair &operator=(const LocalSocketPair &) = delete;
};

// One end of an AF_UNIX stream pair whose peer end is closed at once: a real
// socket for a connection that must have one but never talks; -1 on failure.
inline int lone_socket()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
    close(sv[1]);
    return sv[0];
}

// A blocking TCP connection to 127.0.0.1:port from `source`, an address of
// the loopback net (127.0.0.2 is another peer to the server than
// 127.0.0.1); -1 when it cannot be made.
inline int tcp_connect_from(const char *source, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, source, &from.sin_addr) != 1 || inet_pton(AF_INET, "127.0.0.1", &to.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Appends what the peer sends to `got` until it closes (true) or is silent
// for `ms` (false).
inline bool read_until_closed(int fd, std::string &got, int ms)
{
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
        got.append(buf, static_cast<size_t>(n));
    }
}

// Waits until the peer has closed at least `want` of `fds` (what it sent
// before is read and dropped) or `ms` have passed; the closed ones are
// closed here too and set to -1.  How many the peer closed.
inline size_t wait_peer_closes(std::vector<int> &fds, size_t want, int ms)
{
    size_t closed = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (closed < want && std::chrono::steady_clock::now() < end) {
        std::vector<pollfd> polled;
        std::vector<size_t> which;
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i] >= 0) {
                polled.push_back({fds[i], POLLIN, 0});
                which.push_back(i);
            }
        if (polled.empty() || poll(polled.data(), polled.size(), 100) <= 0) continue;
        for (size_t k = 0; k < polled.size(); ++k) {
            char buf[512];
            if (!polled[k].revents || recv(polled[k].fd, buf, sizeof buf, 0) > 0) continue;
            close(polled[k].fd);
            fds[which[k]] = -1;
            ++closed;
        }
    }
    return closed;
}

}  // namespace qorv::test
