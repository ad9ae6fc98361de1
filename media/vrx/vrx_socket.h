// The library's TCP connect: the host resolved by the system resolver, a
// non-blocking connect to each of its addresses in turn within one limit
// on the monotonic clock, established only when the socket's pending error
// is 0, abortable through a wake descriptor and a stop flag.  Waits use
// poll.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace vrx {

// 0 with the connected non-blocking socket in *fd (TCP_NODELAY set), or
// -1 with the reason in *why.  `wake_fd` (may be -1) is polled beside the
// socket; when it wakes and *stop is set, the connect gives up; otherwise
// its counter is drained and the wait goes on.
int vrx_tcp_connect(const std::string &host, int port, int timeout_ms, int wake_fd, const std::atomic<bool> *stop,
                    int *fd, std::string *why);
// The same wait for one address on a non-blocking socket the caller made
// (and keeps, also on failure), until `deadline_ms` of vrx_now_ms().
int vrx_tcp_connect_fd(int fd, const sockaddr *addr, socklen_t addr_len, int64_t deadline_ms, int wake_fd,
                       const std::atomic<bool> *stop, std::string *why);

}  // namespace vrx
