/*
 * Gives one non-blocking IPv4 TCP socket blocking reads and writes with limits in microseconds.
 * create_socket comes first and clears an earlier abort, then connect, then the transfers. These
 * try the socket call at once and poll only when it would block, in short slices, so that the loop
 * keeps checking the abort flag and the limit. The wake eventfd is polled during connect only.
 */
#include "vrx_socket_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "vrx_socket.h"
#include "vrx_stream.h"

namespace vrx {

namespace {

// The longest a blocked read or write takes to notice an abort, and how far it may overrun its
// limit.
constexpr int kSliceMs = 200;
constexpr int kConnectMs = 5000;

int64_t now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// > 0 ready, 0 time ran out, < 0 error.
int wait_fd(int fd, short events, int timeout_ms)
{
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

}  // namespace

SimpleSocketStream::SimpleSocketStream() { m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

SimpleSocketStream::~SimpleSocketStream()
{
    if (m_fd >= 0) close(m_fd);
    if (m_wake >= 0) close(m_wake);
}

int SimpleSocketStream::create_socket()
{
    if (m_fd >= 0) close(m_fd);
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return VRX_ERROR_SOCKET_CREATE;
    // Lingering with zero seconds makes close reset the connection: unsent data is discarded and
    // the port does not stay in TIME_WAIT.
    linger l{1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    // Flag and counter are both cleared, so an abort meant for the former socket does not disturb
    // the new one.
    m_abort.store(false);
    uint64_t drained;
    if (m_wake >= 0 && ::read(m_wake, &drained, sizeof(drained)) < 0) {
        // Nothing was pending.
    }
    return 0;
}

int SimpleSocketStream::connect(const char *address, int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    // Takes a dotted IPv4 address only; a host name fails here, as nothing is resolved.
    if (m_fd < 0 || address == nullptr || inet_pton(AF_INET, address, &sa.sin_addr) != 1)
        return VRX_ERROR_SOCKET_CONNECT;
    std::string why;
    return vrx_tcp_connect_fd(m_fd, (const sockaddr *)&sa, sizeof(sa), vrx_now_ms() + kConnectMs, m_wake, &m_abort,
                              &why) == 0
               ? 0
               : VRX_ERROR_SOCKET_CONNECT;
}

// A negative time-out becomes 4294967295 us, about 71.6 minutes, not an endless wait. With 0 the
// transfer loops are not entered and report a time-out.
int64_t SimpleSocketStream::limit_us(int64_t timeout) const { return timeout < 0 ? 4294967295LL : timeout; }

// Returns what the first successful recv brings, which may be less than `size`; read_fully is for
// exact amounts.
int SimpleSocketStream::read(void *buf, size_t size, ssize_t *nread)
{
    const int64_t start = now_us(), limit = limit_us(m_recv_timeout);
    while (!m_abort.load() && now_us() - start < limit) {
        ssize_t n = recv(m_fd, buf, size, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            const int w = wait_fd(m_fd, POLLIN, kSliceMs);
            if (w < 0) return VRX_ERROR_SOCKET_READ;
            if (w == 0) continue;
            n = recv(m_fd, buf, size, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        }
        if (n == 0) {
            // recv sets no errno at the end of the stream, so one is supplied for callers that
            // look at it.
            errno = ECONNRESET;
            return VRX_ERROR_SOCKET_READ;
        }
        if (n < 0) return VRX_ERROR_SOCKET_READ;
        if (nread) *nread = n;
        m_recv_bytes += n;
        return 0;
    }
    return VRX_ERROR_SOCKET_TIMEOUT;
}

int SimpleSocketStream::read_fully(void *buf, size_t size, ssize_t *nread)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = 0;
        // Each read has the full receive limit, so the whole may take longer. On failure `nread`
        // tells how many bytes are already in the buffer.
        const int ret = read(static_cast<char *>(buf) + got, size - got, &n);
        if (ret != 0) {
            if (nread) *nread = (ssize_t)got;
            return ret;
        }
        got += (size_t)n;
    }
    if (nread) *nread = (ssize_t)got;
    return 0;
}

int SimpleSocketStream::write(void *buf, size_t size, ssize_t *nwrite)
{
    ssize_t sent = 0;
    if (nwrite) *nwrite = 0;
    // Unlike in read_fully, one limit covers the whole buffer, however many sends it takes.
    const int64_t start = now_us(), limit = limit_us(m_send_timeout);
    while (!m_abort.load() && now_us() - start < limit) {
        ssize_t n = send(m_fd, static_cast<const char *>(buf) + sent, size - (size_t)sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (wait_fd(m_fd, POLLOUT, kSliceMs) <= 0) continue;
            n = send(m_fd, static_cast<const char *>(buf) + sent, size - (size_t)sent, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        }
        if (n < 0) return VRX_ERROR_SOCKET_WRITE;
        sent += n;
        m_send_bytes += n;
        // Kept current after each send, so a time-out or error still tells how much went out.
        if (nwrite) *nwrite = sent;
        if ((size_t)sent == size) return 0;
    }
    return VRX_ERROR_SOCKET_TIMEOUT;
}

int SimpleSocketStream::writev(const iovec *iov, int iov_size, ssize_t *nwrite)
{
    ssize_t total = 0;
    if (nwrite) *nwrite = 0;
    for (int i = 0; i < iov_size; ++i) {
        ssize_t n = 0;
        // The buffers go out one after another, each with its own send limit. If the second of 12
        // and 100 bytes fails after 30, `nwrite` is 42.
        const int ret = write(iov[i].iov_base, iov[i].iov_len, &n);
        total += n;
        if (nwrite) *nwrite = total;
        if (ret != 0) return ret;
    }
    return 0;
}

void SimpleSocketStream::set_recv_cache_size(int bytes) { setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)); }
void SimpleSocketStream::set_send_cache_size(int bytes) { setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)); }

int SimpleSocketStream::wait_can_read(int timeout_ms) { return wait_fd(m_fd, POLLIN, timeout_ms); }

void SimpleSocketStream::abort()
{
    // Set before the wake-up, because a connect that wakes without seeing the flag goes on
    // waiting.
    m_abort.store(true);
    if (m_wake >= 0) {
        const uint64_t one = 1;
        if (::write(m_wake, &one, sizeof(one)) < 0) {
            // The counter is full: a wake is pending anyway.
        }
    }
}

// True for read and write failures, the end of the stream among them; a time-out or a failed
// connect does not count.
bool vrx_is_client_gracefully_close(int code)
{
    return code == VRX_ERROR_SOCKET_READ || code == VRX_ERROR_SOCKET_READ_FULLY || code == VRX_ERROR_SOCKET_WRITE;
}

bool vrx_is_system_control_error(int code) { return code == 2998 || code == 2999; }

}  // namespace vrx
