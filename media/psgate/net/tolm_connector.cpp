/*
 * Sets up the sockets of media streams and passes each one, once a peer is found, to a handler
 * through connect_cb(status, media descriptor, RTCP descriptor); -1 in all three reports failure.
 * TolmConnector waits on a local port for a peer, while TolmClientConnector dials out. Both
 * register with an EpollEngine and move on from on_event_poll. m_fd marks ownership: it holds the
 * socket while the connector has it and turns -1 before the handler is called. On the UDP
 * listening side the datagram that chose the peer has already left the socket, so the new owner
 * must fetch it with get_udp_cache.
 */
#include "tolm_connector.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/tolm_log.h"
#include "psgate_rtp_datagram.h"
#include "securec.h"

namespace {

// Accepts only numeric IPv4 text, since inet_pton resolves no names; a host name or an empty
// string yields false. The family and port are filled in even then, so callers must test the
// result and not the struct.
bool make_addr(const std::string &ip, uint16_t port, sockaddr_in &addr)
{
    memset_s(&addr, sizeof(addr), 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    return inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) == 1;
}

}  // namespace

// Uses the wall clock because udp_check_one compares startUs with the kernel's SO_TIMESTAMP times,
// which are wall-clock too; a monotonic clock would not be comparable. The time is stored before
// the flag that makes it count. For example 12 s and 500 us become 12000500.
void GbCkeckInfo::mark_start()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    startUs = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
    startCheck = true;
}

// Errors that speak of one datagram or one remote host and leave an unconnected UDP socket usable.
// Zero is not among them, so a caller that may see "no error" has to treat that case itself, as
// on_event_poll does.
bool is_soft_udp_error(int err)
{
    switch (err) {
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    case ENONET:
    case EMSGSIZE:
    case ETIMEDOUT:
    case EPROTO:
        return true;
    default:
        return false;
    }
}

int ConnConnectorBase::set_socket_noblock(int fd)
{
    if (fd < 0)
        return -1;
    // The present flags are read first so that F_SETFL adds O_NONBLOCK without clearing the
    // others.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    return 0;
}

int ConnConnectorBase::set_socket_reuse(int fd)
{
    int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        return -1;
    return 0;
}

int ConnConnectorBase::set_socket_nodelay(int fd)
{
    int on = 1;
    if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0)
        return -1;
    return 0;
}

// Asks for 512 KiB to send and 2 MiB to receive. Linux limits such requests to its system-wide
// maximum without returning an error, so 0 does not prove that the full size was granted. If the
// send size is refused, the receive size is not tried.
int ConnConnectorBase::set_socket_buffer(int fd)
{
    if (fd < 0)
        return -1;
    int send_size = 524288;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_size, sizeof(send_size)) != 0)
        return -1;
    int recv_size = 2097152;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recv_size, sizeof(recv_size)) != 0)
        return -1;
    return 0;
}

// check_info is kept as a pointer and read again for every datagram, so changes made after
// construction (start, SSRC, close) take effect. It may be null, in which case m_ssrc is used and
// there is no start gate; otherwise it must outlive the connector's event handling.
TolmConnector::TolmConnector(int id, const std::string &transport, uint32_t ssrc, GbCkeckInfo *check_info,
                             bool check_ssrc)
    : m_id(id), m_transport(transport), m_ssrc(ssrc), m_check_info(check_info), m_check_ssrc(check_ssrc)
{
}

TolmConnector::~TolmConnector()
{
    m_peers.clear();
    TOLM_LOG_INFO(m_id, "tolm connector destroy");
}

// Returns 0 when the port is open, -2 when the address cannot be parsed or bound, and -1 for other
// failures, so a caller can tell a port problem from the rest. On failure the socket is closed and
// the handler is not called from here.
int TolmConnector::udp_listen(EpollEngine *engine, const std::string &ip, uint16_t port,
                              CTolmConnectorHandler *handler, int64_t start_ms)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        TOLM_LOG_ERROR(m_id, "tolm connector connect failed, create, errno=%d, %s", errno, strerror(errno));
        return -1;
    }
    if (set_socket_noblock(fd) != 0) {
        close(fd);
        return -1;
    }
    TOLM_LOG_INFO(m_id, "tolm connector udp_listen, create socket=%d, ip:%s, port:%u, trans mode:%s", fd, ip.c_str(),
                  (unsigned)port, m_transport.c_str());
    // The address and the port above it are remembered because the RTCP socket is bound only when
    // a camera is accepted: media port 30000 gives RTCP port 30001.
    m_ip = ip;
    m_port = port;
    m_rtcp_port = static_cast<uint16_t>(port + 1);
    sockaddr_in addr;
    // An address that does not parse skips bind and gives the same -2 as a port already in use.
    if (!make_addr(ip, port, addr) || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        TOLM_LOG_ERROR(m_id, "udp bind ip:%s, port:%u error", ip.c_str(), (unsigned)port);
        close(fd);
        return -2;
    }
    // The kernel's receive time of each datagram tells those that came
    // before the stream's start from those after it.
    int on = 1;
    // The result is not needed: without timestamps received_us stays 0 in udp_check_one, and the
    // gate then rests on startCheck alone.
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on));
    // The engine is given the connector and not the descriptor, so m_fd and the handler have to be
    // in place before the registration below.
    m_fd = fd;
    m_engine = engine;
    m_handler = handler;
    m_start_ms = start_ms;
    // Registered for edge-triggered reading only.
    if (m_engine != nullptr && (m_engine->epoll_add_conn(this) != 0 || m_engine->epoll_monitor_read(this) != 0)) {
        // Also run when adding failed, and before close, so that the engine holds no entry for a
        // descriptor number the kernel may hand out again.
        m_engine->epoll_del_conn(this);
        close(m_fd);
        m_fd = -1;
        return -1;
    }
    return 0;
}

// Same return codes as udp_listen, with a failing listen reported as -1. No RTCP port is noted,
// because the TCP path hands over -1 in its place.
int TolmConnector::tcp_listen(EpollEngine *engine, const std::string &ip, uint16_t port,
                              CTolmConnectorHandler *handler, int64_t start_ms)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        TOLM_LOG_ERROR(m_id, "tolm connector connect failed, create, errno=%d, %s", errno, strerror(errno));
        return -1;
    }
    // Address reuse lets the port be bound again while connections of an earlier stream on it are
    // still in TIME_WAIT.
    if (set_socket_noblock(fd) != 0 || set_socket_reuse(fd) != 0) {
        close(fd);
        return -1;
    }
    TOLM_LOG_INFO(m_id, "tolm connector listen, create socket=%d, ip:%s, port:%u, trans mode:%s", fd, ip.c_str(),
                  (unsigned)port, m_transport.c_str());
    m_ip = ip;
    m_port = port;
    sockaddr_in addr;
    if (!make_addr(ip, port, addr) || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        TOLM_LOG_ERROR(m_id, "tcp bind ip:%s, port:%u error", ip.c_str(), (unsigned)port);
        close(fd);
        return -2;
    }
    // A short queue is enough, as on_tcp_check accepts a single connection and then closes the
    // listener.
    if (listen(fd, 3) != 0) {
        TOLM_LOG_ERROR(m_id, "tcp listen ip:%s, port:%u error", ip.c_str(), (unsigned)port);
        close(fd);
        return -1;
    }
    m_fd = fd;
    m_engine = engine;
    m_handler = handler;
    m_start_ms = start_ms;
    // Registered for edge-triggered reading only.
    if (m_engine != nullptr && (m_engine->epoll_add_conn(this) != 0 || m_engine->epoll_monitor_read(this) != 0)) {
        m_engine->epoll_del_conn(this);
        close(m_fd);
        m_fd = -1;
        return -1;
    }
    return 0;
}

// Gives the socket up without telling the handler, unlike fail(). After a hand-over m_fd is -1, so
// a late call does not touch the socket that now belongs to the handler.
void TolmConnector::stop()
{
    if (m_fd <= 0)
        return;
    if (m_engine != nullptr)
        m_engine->epoll_del_conn(this);
    close(m_fd);
    m_fd = -1;
}

// Type 1 is a run of records, each a 4-byte length in host order followed by the datagram, the
// layout ForEachUdpDatagram walks. Type 0 is the raw m_last buffer, used while no sender has been
// accepted. The matched sender comes first, then the first entry of the map. The pointer refers to
// the connector's own storage: copy or consume it before the connector is destroyed or takes
// another datagram.
const char *TolmConnector::get_udp_cache(int &len, int &type)
{
    const char *p = nullptr;
    auto it = m_matched.empty() ? m_peers.end() : m_peers.find(m_matched);
    if (it == m_peers.end() && !m_peers.empty())
        it = m_peers.begin();
    if (it != m_peers.end()) {
        p = it->second.data();
        len = static_cast<int>(it->second.size());
        type = 1;
    } else {
        p = m_last;
        len = m_last_len;
        type = 0;
    }
    TOLM_LOG_INFO(m_id, "get_udp_cache,pack_type:%d, p:%p, len:%d ", type, (const void *)p, len);
    return p;
}

void TolmConnector::on_event_poll(uint32_t events, IEpollHandler *handler)
{
    (void)handler;
    // Each step may hand over or fail the socket; a report ends the event.
    if (events & TOLM_EPOLL_READ) {
        // Reading comes before the error check, so datagrams queued ahead of an error still get
        // their chance to settle the peer.
        on_read();
        if (m_fd <= 0)
            return;
    }
    if (events & TOLM_EPOLL_ERROR) {
        // A UDP port's pending ICMP error (a sender that went away) is read
        // off and ignored.  The worker's time-out comes as an error event
        // with nothing pending: that one fails the connector.
        if (m_transport == "udp" && m_fd > 0) {
            int err = 0;
            socklen_t len = sizeof(err);
            // Reading SO_ERROR also clears it, so the same error does not come back with the next
            // event.
            if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = 0;
            // An error of 0 beside a read event means on_read has probably consumed the pending
            // error already, so the event is not taken for the time-out. Thus ECONNREFUSED is
            // ignored, 0 with a read event is ignored, and 0 with the error event alone goes on to
            // on_error. Ignored errors count in m_dropped along with datagrams.
            if (is_soft_udp_error(err) || (err == 0 && (events & TOLM_EPOLL_READ))) {
                ++m_dropped;
                TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_id, 1000, "udp connector socket error ignored, fd:%d, error:%d",
                                 m_fd, err);
                return;
            }
        }
        TOLM_LOG_ERROR(m_id, "epoll recv error event,m_fd:%d ,errno:%d ", m_fd, errno);
        on_error();
    }
}

void TolmConnector::on_read()
{
    if (m_fd <= 0)
        return;
    if (m_transport == "udp")
        on_udp_check();
    else if (m_transport == "tcp")
        on_tcp_check();
}

void TolmConnector::on_error()
{
    if (m_fd <= 0)
        return;
    fail();
}

// m_fd is cleared before the callback, so a handler that calls stop() from inside connect_cb finds
// nothing left to close. The engine entry goes first, while the descriptor is still open.
void TolmConnector::fail()
{
    if (m_engine != nullptr)
        m_engine->epoll_del_conn(this);
    close(m_fd);
    m_fd = -1;
    if (m_handler != nullptr)
        m_handler->connect_cb(-1, -1, -1);
}

// The limit bounds how long one event can hold the calling thread while datagrams keep pouring in.
// True from udp_check_one means one datagram or soft error was discarded and the socket is still
// ours. False covers an empty queue, a failure and a hand-over, after which m_fd may be -1 and
// must not be read again.
void TolmConnector::on_udp_check()
{
    for (int i = 0; i < CONNECTOR_READS_PER_EVENT; ++i) {
        if (!udp_check_one())
            return;
    }
}

// A port borrowed for a stream takes its camera only once the stream has
// started (the device's answer arrived and set startCheck): what arrives
// before (by the kernel's receive time, so also what was still queued when
// the answer came) is read off and dropped.  After the start only RTP can make a
// sender the camera: with the SSRC of the answer (and the check on) an RTP
// datagram carrying that SSRC; without one the first datagram that starts
// an MPEG-PS stream (a camera sends one with every frame, random bytes
// practically never do).  So neither a sender spraying the media ports nor
// one that sprayed before the start takes a stream, and a camera whose
// answer names no SSRC, even one that started sending before its answer
// reached us, still comes through with its next frame.
bool TolmConnector::udp_check_one()
{
    sockaddr_in from;
    socklen_t from_len = sizeof(from);
    ssize_t ret;
    int64_t received_us = 0;  // 0: not known
    // The message header is rebuilt for each attempt because recvmsg overwrites its name and
    // control lengths; a retry after EINTR must start with the full sizes.
    do {
        iovec iov{m_last, sizeof(m_last)};
        // Aligned for cmsghdr, since the CMSG macros access the buffer through that type.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ret = recvmsg(m_fd, &msg, MSG_DONTWAIT);
        from_len = msg.msg_namelen;
        if (ret >= 0) {
            for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
                    c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
                    timeval tv;
                    // Copied out instead of read through a cast, because the control data need not
                    // be aligned for a timeval.
                    memcpy(&tv, CMSG_DATA(c), sizeof(tv));
                    // Same unit and clock as GbCkeckInfo::mark_start, so the two values can be
                    // compared directly.
                    received_us = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
                }
            }
        }
    } while (ret < 0 && errno == EINTR);
    // An empty queue ends the event before the close flag is looked at, so close takes effect here
    // only when a read brought a datagram or an error.
    if (ret < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    if (m_check_info != nullptr && m_check_info->close) {
        TOLM_LOG_INFO(m_id, "on_udp_check read, m_gb_check_info->close ret:%d, ", (int)ret);
        fail();
        return false;
    }
    if (ret < 0) {
        // An ICMP error (a sender that went away) is reported on the next
        // read and cleared by it: the port keeps waiting for its camera.
        int err = errno;
        if (is_soft_udp_error(err)) {
            ++m_dropped;
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_id, 1000,
                             "on_udp_check read error ignored, fd:%d, errno:%d, dropped so far:%llu", m_fd, err,
                             (unsigned long long)m_dropped);
            // True lets the loop go on to the datagrams queued behind the error.
            return true;
        }
        TOLM_LOG_ERROR(m_id, "GB28181UdpConn connection on read error, fd:%d, errno:%d, ret:%d, ", m_fd, err,
                       (int)ret);
        fail();
        return false;
    }
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
    char keybuf[64] = {0};
    // The key joins address and port, so two senders on one host are separate peers with separate
    // caches.
    snprintf_s(keybuf, sizeof(keybuf), sizeof(keybuf) - 1, "%s_%u", ip, (unsigned)ntohs(from.sin_port));
    std::string key = keybuf;

    // With startUs at 5000000, a datagram stamped 4999999 is dropped and one stamped 5000000
    // passes. An unknown time (0) passes once startCheck is set.
    if (m_check_info != nullptr &&
        (!m_check_info->startCheck || (received_us != 0 && received_us < m_check_info->startUs))) {
        ++m_dropped;
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_INFO, m_id, 1000,
                         "on_udp_check read, m_gb_check_info->startCheck wait, ret:%d, peer:%s, dropped so far:%llu",
                         (int)ret, key.c_str(), (unsigned long long)m_dropped);
        return true;
    }
    const auto *d = reinterpret_cast<const uint8_t *>(m_last);
    const size_t n = static_cast<size_t>(ret);
    // When check_info is present its SSRC decides, even if it is 0; the constructor's value is not
    // a fallback for it.
    const uint32_t expected = m_check_info != nullptr ? m_check_info->ssrc : m_ssrc;
    // With the check on and 0x55 expected, only RTP carrying 0x55 is taken. With the check off, or
    // 0 expected, the SSRC is not compared and the datagram must instead start a PS stream.
    const bool ssrc_known = m_check_ssrc && expected != 0;
    const uint32_t ssrc = psgate::rtp_datagram_ssrc(d, n);
    if (psgate::rtp_datagram_kind(d, n) != psgate::RTP_DATAGRAM_RTP || (ssrc_known && ssrc != expected)) {
        ++m_dropped;
        if (ssrc_known && ssrc != 0)
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_id, 1000,
                             "ssrc check failed, check_ssrc:%u, ssrc:%u,  peer:%s, dropped so far:%llu", expected,
                             ssrc, key.c_str(), (unsigned long long)m_dropped);
        else
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_id, 1000,
                             "on_udp_check not rtp of the stream dropped, ret:%d, peer:%s, dropped so far:%llu",
                             (int)ret, key.c_str(), (unsigned long long)m_dropped);
        return true;
    }
    if (!ssrc_known && !psgate::rtp_datagram_starts_ps(d, n)) {
        // RTP that does not start a stream: nothing a demuxer could begin
        // with, and nothing that proves a camera.  Not kept, so that senders
        // of plausible RTP cost no memory.
        ++m_dropped;
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_INFO, m_id, 1000,
                         "on_udp_check rtp before a stream start dropped, ret:%d, peer:%s, ssrc:%u, dropped so far:%llu",
                         (int)ret, key.c_str(), ssrc, (unsigned long long)m_dropped);
        return true;
    }

    // The datagram has been taken out of the socket, so it is stored here for get_udp_cache;
    // dropping it would cost the stream its beginning. An existing entry is possible when an
    // earlier connect to this sender failed, and the new record then goes behind the old one.
    auto it = m_peers.find(key);
    if (it == m_peers.end())
        it = m_peers.emplace(key, std::string()).first;
    std::string *area = &it->second;
    {
        // The length goes in as a fixed 32-bit value in front of the bytes: a 1400-byte datagram
        // adds 1404 bytes to the area.
        int32_t len = static_cast<int32_t>(ret);
        area->append(reinterpret_cast<const char *>(&len), 4);
        area->append(m_last, static_cast<size_t>(ret));
    }
    m_matched = key;
    TOLM_LOG_INFO(m_id, "ssrc check success, ssrc:%u, peer:%s, data_len:%d, ", ssrc, key.c_str(), (int)area->size());

    m_last_len = static_cast<int>(ret);
    // From here on the kernel delivers only this sender's datagrams to the socket. Those of other
    // senders that were queued earlier stay readable, so the next owner still has to filter.
    if (connect(m_fd, reinterpret_cast<sockaddr *>(&from), from_len) != 0) {
        TOLM_LOG_ERROR(m_id, "udp connect failed. errno=%d", errno);
        return false;
    }
    TOLM_LOG_INFO(m_id, "udp connector peer rtp port:%u", (unsigned)ntohs(from.sin_port));

    // RTCP is optional: if its socket cannot be created or bound, rtcp is -1 and the media socket
    // is handed over all the same.
    int rtcp = socket(AF_INET, SOCK_DGRAM, 0);
    if (rtcp < 0) {
        TOLM_LOG_WARN(m_id, "tolm connector socket failed, errno=%d, %s", errno, strerror(errno));
    } else {
        sockaddr_in addr;
        set_socket_noblock(rtcp);
        if (!make_addr(m_ip, m_rtcp_port, addr) || bind(rtcp, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            TOLM_LOG_ERROR(m_id, "udp bind ip:%s, port:%u error", m_ip.c_str(), (unsigned)m_rtcp_port);
            close(rtcp);
            rtcp = -1;
        }
    }
    // The engine must let go of the connector while m_fd still names the socket, so this precedes
    // the reset below.
    if (m_engine != nullptr)
        m_engine->epoll_del_conn(this);
    int fd = m_fd;
    m_fd = -1;
    // Receive times served only the start gate, so the next owner is spared the control data.
    int off = 0;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &off, sizeof(off));
    set_socket_buffer(fd);
    set_socket_noblock(fd);
    // Both descriptors now belong to the handler, and closing them is its task.
    if (m_handler != nullptr)
        m_handler->connect_cb(1, fd, rtcp);
    // False although it succeeded: the loop in on_udp_check has to stop, as the connector no
    // longer has a socket.
    return false;
}

void TolmConnector::on_tcp_check()
{
    sockaddr_in peer;
    socklen_t peer_len = sizeof(peer);
    int fd;
    do {
        // accept overwrites the length, so it is set again before each retry.
        peer_len = sizeof(peer);
        fd = accept(m_fd, reinterpret_cast<sockaddr *>(&peer), &peer_len);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
        TOLM_LOG_ERROR(m_id, "TolmConnector accept error, errno:%d", errno);
    char ip[INET_ADDRSTRLEN] = {0};
    if (fd >= 0)
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
    TOLM_LOG_INFO(m_id, "tolm connector on_tcp_check,fd=%d, transmode:%s remote_ip:%s", fd, m_transport.c_str(), ip);
    if (fd < 0) {
        TOLM_LOG_ERROR(m_id, "TolmConnector on_tcp_check error, ret:%d", fd);
        fail();
        return;
    }
    TOLM_LOG_INFO(m_id, "TolmConnector on_tcp_check success, ret:%d", fd);
    if (m_engine != nullptr)
        m_engine->epoll_del_conn(this);
    // Closing the listener ties the stream to this one connection; others still waiting in its
    // queue are dropped by the kernel.
    close(m_fd);
    m_fd = -1;
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, so it has to be
    // set again.
    set_socket_noblock(fd);
    set_socket_nodelay(fd);
    set_socket_buffer(fd);
    if (m_handler != nullptr)
        m_handler->connect_cb(1, fd, -1);
}

// Only reports the state; closing or failing the connector is left to the caller. Exactly
// CONNECTOR_TIMEOUT_MS after the start is still in time, one millisecond more is not. now_ms must
// come from the same clock as the start_ms given when the socket was opened.
bool TolmConnector::checkout_connector_timeout(int64_t now_ms)
{
    if (now_ms - m_start_ms <= CONNECTOR_TIMEOUT_MS)
        return false;
    TOLM_LOG_INFO(m_id, "checkout_connector_timeout| m_id:%d ,m_fd:%d ,m_cnnector_start_time:%u, cur_ms:%u, transmode:%s ",
                  m_id, m_fd, (unsigned)m_start_ms, (unsigned)now_ms, m_transport.c_str());
    return true;
}

TolmClientConnector::~TolmClientConnector()
{
    TOLM_LOG_INFO(m_id, "tolm client connector destroy");
}

// Returns a non-blocking descriptor that the caller owns, -2 if the local port cannot be bound, or
// -1 for other failures; each failure after creation closes the socket. A returned TCP descriptor
// may still be connecting.
int TolmClientConnector::open_socket(int type, const std::string &peer_ip, uint16_t peer_port,
                                     const std::string &local_ip, uint16_t local_port)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) {
        TOLM_LOG_ERROR(m_id, "tolm client connector connect failed, create, errno=%d, %s", errno, strerror(errno));
        return -1;
    }
    if (set_socket_noblock(fd) != 0) {
        close(fd);
        return -1;
    }
    if (type == SOCK_DGRAM)
        TOLM_LOG_INFO(m_id, "tolm client connector , create socket=%d, server addr:%s:%u, local addr:%s:%u", fd,
                      peer_ip.c_str(), (unsigned)peer_port, local_ip.c_str(), (unsigned)local_port);
    else
        TOLM_LOG_INFO(m_id, "tolm client connector conect, create socket=%d", fd);
    // Port 0 leaves the choice of the local port to the kernel at connect time.
    if (local_port != 0) {
        if (type == SOCK_STREAM && set_socket_reuse(fd) != 0) {
            close(fd);
            return -1;
        }
        sockaddr_in local;
        // Only the port is pinned; the wildcard leaves the source address to routing. The literal
        // parses, so the result needs no test.
        make_addr("0.0.0.0", local_port, local);
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) {
            TOLM_LOG_WARN(m_id, "tolm client connector bind local port:%u failed, errno=%d", (unsigned)local_port,
                          errno);
            close(fd);
            return -2;
        }
    }
    sockaddr_in peer;
    if (!make_addr(peer_ip, peer_port, peer)) {
        TOLM_LOG_ERROR(m_id, "connect failed. errno=%d, ip=%s, port=%d", EINVAL, peer_ip.c_str(), (int)peer_port);
        close(fd);
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof(peer)) != 0) {
        // A non-blocking TCP connect normally stops here with EINPROGRESS, and on_check learns the
        // outcome later. A UDP connect merely records the peer and finishes at once, so any error
        // there is final.
        if (type == SOCK_STREAM && errno == EINPROGRESS) {
            TOLM_LOG_INFO(m_id, "wait connect result, ip=%s, port=%d", peer_ip.c_str(), (int)peer_port);
        } else {
            if (type == SOCK_DGRAM)
                TOLM_LOG_ERROR(m_id, "udp connect failed. errno=%d", errno);
            else
                TOLM_LOG_ERROR(m_id, "connect failed. errno=%d, ip=%s, port=%d", errno, peer_ip.c_str(),
                               (int)peer_port);
            close(fd);
            return -1;
        }
    }
    return fd;
}

// Zero means the attempt is registered, not that it succeeded: the outcome comes through
// connect_cb from on_check or on_error. Negative results are those of open_socket, or -1 when the
// engine refuses, and bring no callback from here.
int TolmClientConnector::udp_connect(EpollEngine *engine, const std::string &peer_ip, uint16_t peer_port,
                                     const std::string &local_ip, uint16_t local_port,
                                     CTolmConnectorHandler *handler, int64_t start_ms)
{
    int fd = open_socket(SOCK_DGRAM, peer_ip, peer_port, local_ip, local_port);
    if (fd < 0)
        return fd;
    m_fd = fd;
    m_engine = engine;
    m_handler = handler;
    m_start_ms = start_ms;
    if (m_engine != nullptr && m_engine->epoll_add_conn(this) != 0) {
        close(m_fd);
        m_fd = -1;
        return -1;
    }
    return 0;
}

// Differs from udp_connect only in the socket type; the handshake may still be running when it
// returns 0.
int TolmClientConnector::tcp_connect(EpollEngine *engine, const std::string &peer_ip, uint16_t peer_port,
                                     const std::string &local_ip, uint16_t local_port,
                                     CTolmConnectorHandler *handler, int64_t start_ms)
{
    int fd = open_socket(SOCK_STREAM, peer_ip, peer_port, local_ip, local_port);
    if (fd < 0)
        return fd;
    m_fd = fd;
    m_engine = engine;
    m_handler = handler;
    m_start_ms = start_ms;
    if (m_engine != nullptr && m_engine->epoll_add_conn(this) != 0) {
        close(m_fd);
        m_fd = -1;
        return -1;
    }
    return 0;
}

void TolmClientConnector::on_event_poll(uint32_t events, IEpollHandler *handler)
{
    (void)handler;
    // A failed connect can raise read or write together with error. Such an event goes to
    // on_check, which reads the actual cause from SO_ERROR; an error event alone goes straight to
    // on_error.
    if (events & (TOLM_EPOLL_READ | TOLM_EPOLL_WRITE)) {
        if (m_fd >= 0)
            on_check();
    } else if (events & TOLM_EPOLL_ERROR) {
        on_error();
    }
}

void TolmClientConnector::on_check()
{
    int err = 0;
    socklen_t len = sizeof(err);
    // Being writable does not prove that a TCP connect succeeded; SO_ERROR is 0 only if it did. If
    // the query itself fails, its errno is taken as the connect error.
    if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    // Done for both outcomes, since the attempt is decided here and the socket is then either
    // closed or given away.
    if (m_engine != nullptr)
        m_engine->epoll_del_conn(this);
    bool udp = m_transport == "udp";
    if (err != 0) {
        if (udp)
            TOLM_LOG_ERROR(m_id, "udp check connect failed, err:%d", err);
        else
            TOLM_LOG_ERROR(m_id, "tcp check connect failed, err:%d", err);
        close(m_fd);
        m_fd = -1;
        if (m_handler != nullptr)
            m_handler->connect_cb(-1, -1, -1);
        return;
    }
    TOLM_LOG_INFO(m_id, udp ? "udp check connect success" : "tcp check connect success");
    // Ownership moves to the handler. The last argument is -1 because the dialling side opens no
    // RTCP socket.
    int fd = m_fd;
    m_fd = -1;
    set_socket_buffer(fd);
    if (m_handler != nullptr)
        m_handler->connect_cb(1, fd, -1);
}

// The guard keeps an error event that arrives after the result from reporting a second outcome or
// closing a descriptor that was handed over.
void TolmClientConnector::on_error()
{
    if (m_fd < 0)
        return;
    if (m_engine != nullptr)
        m_engine->epoll_del_conn(this);
    close(m_fd);
    m_fd = -1;
    if (m_handler != nullptr)
        m_handler->connect_cb(-1, -1, -1);
}
