// Small helpers of the connection tests: polling for a condition with a
// generous limit instead of sleeping a fixed time, and a local socket pair
// whose first end a connection under test owns.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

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

}  // namespace qorv::test
