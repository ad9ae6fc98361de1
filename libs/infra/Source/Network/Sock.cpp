/*
 * Wraps TCP and UDP sockets for IPv4 and IPv6 behind objects that own one descriptor each. The
 * base class keeps the handle and the wanted blocking mode, and the derived ones create the
 * socket, or receive it from accept, and move data. Sending and receiving share one convention: a
 * positive count is progress, 0 mostly means nothing could be done now, and -1 is a failure. A
 * non-blocking connect is finished by asking getConnectStatus() later, and a datagram socket needs
 * open() before setRemote().
 */
#include "infra/Network/Sock.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "infra/Logging/Logger.h"

namespace Brakmont {
namespace Infra {

static const char *errText()
{
    // One buffer per thread, so messages formed at the same time do not overwrite each other.
    static thread_local char buf[128];
    return strerror_r(errno, buf, sizeof buf);
}

// These codes mean try again, not that the socket is broken. POSIX allows EAGAIN and EWOULDBLOCK
// to differ, so both are tested.
static bool transient(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// The outcome of a send-like call both socket kinds share: the bytes sent,
// 0 when the socket would block (or a signal came), -1 on failure (logged
// with `what`, except a peer that went away).
static int sendResult(ssize_t n, const char *what)
{
    if (n >= 0) return static_cast<int>(n);
    if (transient(errno)) return 0;
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a signal that could end
    // the process. That case is ordinary and stays out of the log.
    if (errno != EPIPE) INFRA_LOG_ERROR << what << errText();
    return -1;
}

// One gathered write of `count` pieces on a connected socket.
static int sendPieces(int fd, const struct iovec *iov, int count, const char *what)
{
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    // msghdr has no const field for the pieces, but sendmsg does not change them.
    msg.msg_iov = const_cast<struct iovec *>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    // On a stream the count may be less than the sum of the pieces, and the caller has to send the
    // rest.
    return sendResult(::sendmsg(fd, &msg, MSG_NOSIGNAL), what);
}

// ---- CSock ----

CSock::CSock() : m_handle(-1), m_type(SOCK_KIND_PLAIN), m_blocking(false) {}
// -1 marks an object without a socket. Sockets are non-blocking unless setBlockOpt(true) is
// called.
CSock::CSock(int type) : m_handle(-1), m_type(type), m_blocking(false) {}

CSock::~CSock()
{
    if (m_handle >= 0) close();
}

// May be called before there is a socket: the choice is remembered and applied when open(),
// connect() or attach() gets one.
void CSock::setBlockOpt(bool blocking)
{
    if (blocking == m_blocking) return;
    m_blocking = blocking;
    if (m_handle >= 0) set_block_opt();
}

int CSock::close()
{
    if (m_handle < 0) return -1;
    int r = ::close(m_handle);
    // Forgotten even if ::close reported an error, because Linux has released the number by then
    // and a second close could hit another file.
    m_handle = -1;
    if (r != 0) {
        INFRA_LOG_ERROR << "CSock Close Handle Failed:" << errText();
        return -1;
    }
    return 0;
}

// Takes over an existing descriptor and gives it this object's blocking mode. The object must hold
// none, so an earlier one has to be closed or detached first.
int CSock::attach(int handle)
{
    if (m_handle != -1) {
        INFRA_LOG_ERROR << "CSock Attach Handle Failed, Invalid Handle";
        return -1;
    }
    m_handle = handle;
    if (handle > 0 && set_block_opt() != 0) {
        INFRA_LOG_ERROR << "CSock Attach Handle And Set Block Failed";
        return -1;
    }
    return 0;
}

// Hands the descriptor to the caller, who must close it from then on; the destructor finds -1 and
// does nothing.
int CSock::detach()
{
    int h = m_handle;
    m_handle = -1;
    return h;
}

int CSock::getLocalAddr(CSockAddr &addr) const
{
    // sockaddr_storage is large enough for either address family.
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(m_handle, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) {
        INFRA_LOG_ERROR << "CSock getLocalAddr Failed:" << errText();
        return -1;
    }
    return addr.setAddr(reinterpret_cast<struct sockaddr *>(&ss));
}

int CSock::getRemoteAddr(CSockAddr &addr) const
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    // Fails on a socket that has no peer, such as a stream not yet connected.
    if (getpeername(m_handle, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) {
        INFRA_LOG_ERROR << "CSock getRemoteAddr Failed:" << errText();
        return -1;
    }
    return addr.setAddr(reinterpret_cast<struct sockaddr *>(&ss));
}

int CSock::set_block_opt()
{
    if (m_handle < 0) {
        INFRA_LOG_WARN << "CSock SetBlockOpt WARNF, Invalid Handle";
        return 0;
    }
    int flags = fcntl(m_handle, F_GETFL, 0);
    if (flags < 0) {
        INFRA_LOG_ERROR << "Set Socket Block Failed:" << errText();
        return -1;
    }
    // Changes the one flag and writes the others back as they were read.
    flags = m_blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(m_handle, F_SETFL, flags) < 0) {
        INFRA_LOG_ERROR << "Set Socket Block Failed! " << errText();
        return -1;
    }
    return 0;
}

// Any type other than IPv6 counts as IPv4, so CSockAcceptor::open() checks the type before relying
// on this.
static int familyOf(const CSockAddr &a) { return a.getType() == CSockAddr::SOCKADDR_IPV6 ? AF_INET6 : AF_INET; }

// The record of the address's own family, with that family's length.
struct SysAddr {
    struct sockaddr_storage ss;
    socklen_t len = 0;
    // Leaves len at 0 when the address cannot be written out, and the bind or connect that
    // receives it then fails.
    explicit SysAddr(const CSockAddr &a)
    {
        memset(&ss, 0, sizeof ss);
        len = static_cast<socklen_t>(a.getAddrLen());
        if (len == 0 || !a.getAddr(reinterpret_cast<struct sockaddr *>(&ss), static_cast<int>(len))) len = 0;
    }
    const struct sockaddr *sa() const { return reinterpret_cast<const struct sockaddr *>(&ss); }
};

// ---- CSockAcceptor ----

CSockAcceptor::CSockAcceptor() : CSock(SOCK_KIND_ACCEPTOR) {}
CSockAcceptor::~CSockAcceptor() {}

// Creates, binds and starts listening, closing an earlier socket first. The new descriptor stays
// in a local variable until it listens, so each failure before that closes it directly.
int CSockAcceptor::open(const CSockAddr &local)
{
    if (m_handle >= 0) close();
    if (local.getType() != CSockAddr::SOCKADDR_IPV4 && local.getType() != CSockAddr::SOCKADDR_IPV6) {
        INFRA_LOG_ERROR << "Invalid Local Addresst type:" << local.getType();
        return -1;
    }
    // SOCK_CLOEXEC keeps the descriptor from being inherited by programs started with exec.
    int fd = ::socket(familyOf(local), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        INFRA_LOG_ERROR << "CSockAcceptor Create Socket Failed:" << errText();
        return -1;
    }
    int on = 1;
    // Has to be set before bind. It lets a restarted server take its port while old connections
    // are still in TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        INFRA_LOG_ERROR << "CSockAcceptor Set Reuseaddr Failed:" << errText();
        ::close(fd);
        return -1;
    }
    SysAddr sa(local);
    if (::bind(fd, sa.sa(), sa.len) != 0) {
        INFRA_LOG_ERROR << "CSockAcceptor Bind Failed:" << errText();
        ::close(fd);
        return -1;
    }
    // The backlog is an upper wish; the kernel may hold it to its own limit.
    if (::listen(fd, 1024) != 0) {
        INFRA_LOG_ERROR << "CSockAcceptor listen failed!";
        ::close(fd);
        return -1;
    }
    m_handle = fd;
    if (set_block_opt() != 0) {
        INFRA_LOG_ERROR << "CSockAcceptor Set Block Opt Failed";
        close();
        return -1;
    }
    return 0;
}

int CSockAcceptor::accept(CSockStream &stream, CSockAddr *peer)
{
    // Checked before accept4, so a wrong argument does not take a waiting connection off the
    // queue.
    if (peer && peer->getType() != CSockAddr::SOCKADDR_IPV4 && peer->getType() != CSockAddr::SOCKADDR_IPV6) {
        INFRA_LOG_ERROR << "CSockAcceptor Invalid Local Addresst Type!";
        return -1;
    }
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    int fd = ::accept4(m_handle, reinterpret_cast<struct sockaddr *>(&ss), &len, SOCK_CLOEXEC);
    // On a non-blocking socket this is also the normal answer when nobody is waiting, hence the
    // debug level.
    if (fd < 0) {
        INFRA_LOG_DEBUG << "CSockAcceptor accpet RETURN -1, " << errText();
        return -1;
    }
    if (peer) peer->setAddr(reinterpret_cast<struct sockaddr *>(&ss));
    // The stream applies its own blocking mode here, since on Linux an accepted socket does not
    // inherit the listener's. The stream must not hold a socket already.
    if (stream.attach(fd) != 0) {
        ::close(fd);
        return -1;
    }
    return 0;
}

// The caller owns the returned stream and must delete it; nullptr means no connection was taken.
CSockStream *CSockAcceptor::accept(CSockAddr *peer)
{
    CSockStream *s = new CSockStream;
    if (accept(*s, peer) != 0) {
        INFRA_LOG_DEBUG << "CSockAcceptor accept Failed";
        delete s;
        return nullptr;
    }
    return s;
}

// ---- CSockStream ----

CSockStream::CSockStream() : CSock(SOCK_KIND_STREAM) {}
CSockStream::~CSockStream() {}

int CSockStream::connect(const CSockAddr &remote, const CSockAddr *local)
{
    if (m_handle >= 0) close();
    int fd = ::socket(familyOf(remote), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        INFRA_LOG_ERROR << "CSockStream Create Socket Failed: " << errText();
        return -1;
    }
    m_handle = fd;
    // Done before ::connect, so that a non-blocking object does not wait for the handshake.
    if (set_block_opt() != 0) {
        close();
        return -1;
    }
    // A local address is optional; without one the kernel picks the address and port.
    if (local) {
        SysAddr la(*local);
        if (::bind(fd, la.sa(), la.len) != 0) {
            INFRA_LOG_ERROR << "CSockStream Bind Failed:" << errText();
            close();
            return -1;
        }
    }
    SysAddr ra(remote);
    // EINPROGRESS is the usual answer of a non-blocking socket and counts as success. A return of
    // 0 therefore does not prove a connection: wait until the socket is writable, then call
    // getConnectStatus().
    if (::connect(fd, ra.sa(), ra.len) != 0 && errno != EINPROGRESS) {
        INFRA_LOG_ERROR << "CSockStream Connect Faield:" << errText();
        close();
        return -1;
    }
    return 0;
}

int CSockStream::getConnectStatus()
{
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR gives the result of the pending connect and clears it. It is also 0 while the
    // attempt is still running, so ask once the socket has become writable.
    if (getsockopt(m_handle, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        INFRA_LOG_ERROR << "CSockStream getConnectStatus getsockopt error:" << errText();
        return -2;
    }
    if (err != 0) {
        INFRA_LOG_ERROR << "CSockStream getConnectStatus Failed, Code:" << err;
        return -2;
    }
    return 0;
}

int CSockStream::setSockRecvBuf(int bytes)
{
    // Linux doubles the requested size and holds it to a system limit, so getSockRecvBuf() can
    // report another number than was set.
    int r = setsockopt(m_handle, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    if (r != 0) INFRA_LOG_ERROR << "CSockStream setSockRecvBuf Failed:" << errText();
    return r;
}

int CSockStream::setSockSendBuf(int bytes)
{
    int r = setsockopt(m_handle, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    if (r != 0) INFRA_LOG_ERROR << "CSockStream setSockSendBuf Failed:" << errText();
    return r;
}

static int getBuf(int fd, int opt)
{
    int v = 0;
    socklen_t len = sizeof v;
    if (getsockopt(fd, SOL_SOCKET, opt, &v, &len) != 0) {
        INFRA_LOG_ERROR << "CSockStream getsockopt Failed:" << errText();
        return -1;
    }
    return v;
}

int CSockStream::getSockRecvBuf() { return getBuf(m_handle, SO_RCVBUF); }
int CSockStream::getSockSendBuf() { return getBuf(m_handle, SO_SNDBUF); }

int CSockStream::setSockKeepAlive(bool on)
{
    int v = on ? 1 : 0;
    int r = setsockopt(m_handle, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v);
    if (r != 0) INFRA_LOG_ERROR << "CSockStream setSockKeepAlive Failed:" << errText();
    return r;
}

int CSockStream::setSockNoDelay(bool on)
{
    int v = on ? 1 : 0;
    // Turns off the Nagle algorithm, so small writes leave at once instead of being gathered.
    int r = setsockopt(m_handle, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
    if (r != 0) INFRA_LOG_ERROR << "CSockStream SetSockNoDelay Failed:" << errText();
    return r;
}

// The result may be smaller than len, and 0 when the socket would block; the caller keeps the
// unsent rest.
int CSockStream::send(const char *data, int len)
{
    if (!data || len < 0) return -1;
    return sendResult(::send(m_handle, data, static_cast<size_t>(len), MSG_NOSIGNAL), "Send Failed! error:");
}

int CSockStream::writeV(const struct iovec *iov, int count)
{
    if (!iov || count < 0) {
        INFRA_LOG_ERROR << "Invalid Param!";
        return -1;
    }
    return sendPieces(m_handle, iov, count, "WriteV Failed:");
}

int CSockStream::recv(char *buffer, int size)
{
    if (!buffer || size < 0) return -1;
    ssize_t n = ::recv(m_handle, buffer, static_cast<size_t>(size), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
        if (size == 0) return 0;
        // A read of 0 bytes means the peer closed the stream. It becomes -1 with ECONNRESET, so
        // that 0 is left to mean nothing has arrived yet. A requested size of 0 is answered before
        // this.
        errno = ECONNRESET;
        return -1;
    }
    if (transient(errno)) return 0;
    // A reset by the peer is reported through the result without a log line.
    if (errno != ECONNRESET) INFRA_LOG_ERROR << "Recv Failed:" << errText();
    return -1;
}

// ---- CSockDgram ----

CSockDgram::CSockDgram() : CSock(SOCK_KIND_DGRAM), m_remote(nullptr) {}
CSockDgram::~CSockDgram() { delete m_remote; }

int CSockDgram::open(const CSockAddr *local, bool reuse)
{
    // Reuse concerns a local port, so it makes no sense without a local address.
    if (reuse && !local) {
        INFRA_LOG_ERROR << "CSockDgram open Failed, Invalid Param";
        return -1;
    }
    if (m_handle >= 0) close();
    // The old remote belonged to the old socket, so setRemote() has to be called again after each
    // open().
    delete m_remote;
    m_remote = nullptr;
    // Without a local address the socket is IPv4.
    int fd = ::socket(local ? familyOf(*local) : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        INFRA_LOG_ERROR << "CSockDgram  Create Socket Failed:" << errText();
        return -1;
    }
    // Stored before the options are set, so after a later failure the descriptor remains with the
    // object until close(), the next open() or destruction.
    m_handle = fd;
    if (set_block_opt() != 0) return -1;
    int bufSize = 256000;
    // A refused buffer size is logged and passed over, because the socket works with the default
    // size too.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof bufSize) != 0)
        INFRA_LOG_ERROR << "CSockDgram UDP RECVBUF SetSockOpt Failed:" << errText();
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize) != 0)
        INFRA_LOG_ERROR << "CSockDgram UDP SNDBUF SetSockOpt Failed:" << errText();
    if (!local) return 0;
    // Port 0 asks the kernel for a free port, so there is nothing to share and the option is left
    // out.
    if (reuse && local->getPort() != 0) {
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            INFRA_LOG_ERROR << "CSockDgram Open Set REUSERADDR Failed:" << errText();
            return -1;
        }
    }
    SysAddr la(*local);
    if (::bind(fd, la.sa(), la.len) != 0) {
        INFRA_LOG_ERROR << "CSockDgram UDP Bind Failed:" << errText();
        return -1;
    }
    return 0;
}

int CSockDgram::setRemote(const CSockAddr *remote)
{
    if (!remote) {
        INFRA_LOG_ERROR << "CSockDgram setRemote Failed, Invalid Param";
        return -1;
    }
    if (!remote->isValid()) {
        INFRA_LOG_ERROR << "CSockDgram Get Remote Addr Failed";
        return -1;
    }
    delete m_remote;
    // Keeps its own copy, so the caller's address may go away afterwards.
    m_remote = new CSockAddr(*remote);
    SysAddr ra(*m_remote);
    // Connecting a datagram socket exchanges no packets. It fixes the peer, so writeV() needs no
    // address and datagrams from other senders are filtered out.
    if (::connect(m_handle, ra.sa(), ra.len) != 0 && errno != EINPROGRESS) {
        INFRA_LOG_ERROR << "CSockDgram UDP Connect Faield:" << errText();
        close();
        return -1;
    }
    return 0;
}

int CSockDgram::send(const char *data, int len, const CSockAddr *remote)
{
    if (!data || len <= 0) {
        INFRA_LOG_ERROR << "CSockDgram send Failed, Invalid Param";
        return -1;
    }
    // An address given here serves this one datagram; otherwise the one from setRemote() is used.
    if (!remote) {
        if (!m_remote) {
            INFRA_LOG_ERROR << "CSockDgram send Failed, RemoteAddr NOT SET";
            return -1;
        }
        remote = m_remote;
    }
    if (!remote->isValid()) {
        INFRA_LOG_ERROR << "CSockDgram send Failed, Inavlid Remote Addr";
        return -1;
    }
    SysAddr ra(*remote);
    return sendResult(::sendto(m_handle, data, static_cast<size_t>(len), MSG_NOSIGNAL, ra.sa(), ra.len),
                      "CSockDgram send Failed:");
}

int CSockDgram::writeV(const struct iovec *iov, int count)
{
    // sendPieces() passes no address, so a remote must have been set. The pieces leave together as
    // one datagram.
    if (!iov || !m_remote || count < 0) {
        INFRA_LOG_ERROR << "CSockDgram writeV Failed, Invalid Param";
        return -1;
    }
    return sendPieces(m_handle, iov, count, "Send Failed! ");
}

int CSockDgram::recv(char *buffer, int size, CSockAddr *sender)
{
    if (!buffer || size <= 0) {
        INFRA_LOG_ERROR << "CSockDgram recv Failed, Invalid Param";
        return -1;
    }
    // Tested before receiving, so a wrong argument does not use up a datagram. The sender object
    // must already carry an IPv4 or IPv6 type.
    if (sender && sender->getType() != CSockAddr::SOCKADDR_IPV4 && sender->getType() != CSockAddr::SOCKADDR_IPV6) {
        INFRA_LOG_ERROR << "CSockDgram Invalid Addr Type:" << sender->getType();
        return -1;
    }
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    // A datagram longer than size is cut, and the rest of it is lost.
    ssize_t n = ::recvfrom(m_handle, buffer, static_cast<size_t>(size), 0, reinterpret_cast<struct sockaddr *>(&ss), &len);
    if (n > 0) {
        if (sender) sender->setAddr(reinterpret_cast<struct sockaddr *>(&ss));
        return static_cast<int>(n);
    }
    // An empty datagram gives 0 as well, so the caller cannot tell it from an empty queue by the
    // result.
    if (n == 0) return 0;
    if (transient(errno)) return 0;
    INFRA_LOG_ERROR << "CSockDgram Recv From Failed:" << errText();
    return -1;
}

}  // namespace Infra
}  // namespace Brakmont
