/*
 * Opens TCP connections within a deadline, with a way to give up early. vrx_tcp_connect resolves
 * the host and tries its addresses in order, a fresh socket for each, and leaves the waiting to
 * vrx_tcp_connect_fd. That one starts a non-blocking connect and polls socket and wake descriptor
 * until there is a result, the deadline passes or the stop flag is set.
 */
#include "vrx_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vrx_stream.h"

namespace vrx {

int vrx_tcp_connect_fd(int fd, const sockaddr *addr, socklen_t addr_len, int64_t deadline_ms, int wake_fd,
                       const std::atomic<bool> *stop, std::string *why)
{
    auto stopped = [&] { return stop != nullptr && stop->load(); };
    // EINPROGRESS means the connect goes on in the background. An immediate success takes the same
    // path, as the socket is then writable at once.
    if (connect(fd, addr, addr_len) != 0 && errno != EINPROGRESS) {
        *why = strerror(errno);
        return -1;
    }
    for (;;) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
        if (stopped()) {
            *why = "connect aborted";
            return -1;
        }
        const int64_t left = deadline_ms - vrx_now_ms();
        if (left <= 0) {
            *why = "connect timed out";
            return -1;
        }
        int n = poll(p, wake_fd >= 0 ? 2 : 1, (int)left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || stopped()) {
            *why = "connect aborted";
            return -1;
        }
        if (n == 0) continue;
        if (p[0].revents == 0) {
            // Woken for something else (a frame queued meanwhile).
            uint64_t v;
            // Resets the eventfd; left readable, it would make poll return at once and the loop
            // spin.
            ssize_t r = read(wake_fd, &v, sizeof(v));
            (void)r;
            continue;
        }
        // Writable (or an error): established only when the pending
        // error is 0.
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err == 0) return 0;
        *why = strerror(err);
        return -1;
    }
}

int vrx_tcp_connect(const std::string &host, int port, int timeout_ms, int wake_fd, const std::atomic<bool> *stop,
                    int *out_fd, std::string *why)
{
    auto stopped = [&] { return stop != nullptr && stop->load(); };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) {
        *why = "host not resolved";
        return -1;
    }
    // Starts after the resolver, which it does not bound, and is shared by the addresses: of 5000
    // ms, one refused after 3000 leaves 2000 for the rest.
    const int64_t deadline = vrx_now_ms() + timeout_ms;
    int ret = -1;
    for (addrinfo *ai = res; ai != nullptr && ret != 0 && !stopped(); ai = ai->ai_next) {
        int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        ret = vrx_tcp_connect_fd(fd, ai->ai_addr, ai->ai_addrlen, deadline, wake_fd, stop, why);
        if (ret == 0) {
            *out_fd = fd;
        } else {
            close(fd);
        }
    }
    freeaddrinfo(res);
    if (ret == 0) {
        int one = 1;
        setsockopt(*out_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    return ret;
}

}  // namespace vrx
