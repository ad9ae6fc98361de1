#include "core/rtsp_connections.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/tolm_log.h"
#include "core/rtsp_client.h"
#include "net/tolm_worker.h"

namespace qorv::rtsplib {

namespace {
// Datagrams read per readiness event of one UDP socket: the rest wait for
// the next pass of the (level-triggered) engine, so one busy socket cannot
// hold the worker.
constexpr int kDatagramsPerEvent = 64;
constexpr size_t kDatagramMax = 65536;

void wake_for_send_pass(SocketConnection *conn)
{
    if (TolmWorker *w = conn->get_worker()) w->wake_for_send_pass(conn);
}
}  // namespace

RtspTcpConnection::RtspTcpConnection(int fd, std::shared_ptr<RtspClient> client, int log_handle,
                                     uint32_t idle_timeout_ms)
    : SocketConnection(fd, log_handle, CONN_RTSP, nullptr), m_client(std::move(client))
{
    // The session raises its own data time-out; the framework's idle limit
    // is only the last resort behind it.
    m_recv_timeout = (int)idle_timeout_ms;
    m_send_timeout = (int)idle_timeout_ms;
}

RtspTcpConnection::~RtspTcpConnection()
{
    if (m_client) m_client->on_conn_gone(this);
}

int RtspTcpConnection::start(TolmWorker *worker)
{
    m_worker = worker;
    m_last_recv_ms = get_current_ms();
    m_last_send_ms = m_last_recv_ms;
    if (m_fd < 0) return -1;
    m_client->on_connected(this, get_current_ms());
    return 0;
}

void RtspTcpConnection::conn_close()
{
    clear_fd();
    // The next send pass deletes it.
    wake_send_pass();
    if (m_closed) return;
    m_closed = true;
    m_client->on_tcp_closed();
}

int RtspTcpConnection::parse_message(char *data, int len)
{
    if (len <= 0) return 0;
    m_client->on_tcp_bytes(reinterpret_cast<const uint8_t *>(data), (size_t)len, get_current_ms());
    recheck_quiet();
    return 0;
}

bool RtspTcpConnection::is_quiet() const
{
    return m_fd >= 0 && !m_closed && !m_sending && !m_need_monitor_write && !m_queue_overflow &&
           get_send_queue_size() == 0 && m_client->tick_quiet();
}

uint64_t RtspTcpConnection::due_now() const { return std::min(timeout_due_ms(), m_client->next_tick_ms()); }

uint64_t RtspTcpConnection::visit_due_ms() const
{
    m_due_given = due_now();
    return m_due_given;
}

void RtspTcpConnection::wake_send_pass() { wake_for_send_pass(this); }

void RtspTcpConnection::recheck_quiet()
{
    if (!is_quiet() || due_now() < m_due_given) wake_send_pass();
}

bool RtspTcpConnection::check_timeout()
{
    if (m_fd < 0) return false;
    // Asked at every send pass that visits it and after every read: the
    // session is ticked only when that can change something.
    const uint64_t now = get_current_ms();
    if (m_client->tick_quiet() && now < m_client->next_tick_ms()) return false;
    m_client->on_tick(now);
    if (m_client->close_due(get_current_ms(), get_send_queue_size() == 0 && !is_sending())) conn_close();
    return false;
}

UdpClient::UdpClient(int fd, std::shared_ptr<RtspClient> client, int media, bool rtcp, int log_handle)
    : SocketConnection(fd, log_handle, CONN_RTSP, nullptr), m_client(std::move(client)), m_media(media), m_rtcp(rtcp)
{
    // Silence on a UDP port is the session's matter (its data time-out),
    // and nothing is sent through the queue: no idle limit here.
    m_recv_timeout = 0x7fffffff;
    m_send_timeout = 0x7fffffff;
}

UdpClient::~UdpClient()
{
    if (m_client) m_client->on_conn_gone(this);
}

int UdpClient::start(TolmWorker *worker)
{
    m_worker = worker;
    return m_fd < 0 ? -1 : 0;
}

void UdpClient::conn_close()
{
    clear_fd();
    // The next send pass deletes it.
    wake_for_send_pass(this);
}

int UdpClient::on_read()
{
    int size = 0;
    char *buf = get_comm_read_buf(&size);
    if (!buf || size <= 0) return -1;
    if ((size_t)size > kDatagramMax) size = (int)kDatagramMax;
    for (int i = 0; i < kDatagramsPerEvent && m_fd >= 0; i++) {
        ssize_t n = ::recv(m_fd, buf, (size_t)size, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            // A connected UDP socket reports an ICMP refusal here: the
            // server's port is closed for now; that is no reason to stop
            // listening (the session's data time-out decides).
            if (errno == ECONNREFUSED) continue;
            TOLM_LOG_ERROR(m_log_handle, "[rtsp][%u] udp read error, media:%d, errno:%d", m_client->id(), m_media,
                           errno);
            conn_close();
            return -1;
        }
        m_recv_bytes += (uint64_t)n;
        m_last_recv_ms = get_current_ms();
        m_client->on_udp_datagram(m_media, m_rtcp, reinterpret_cast<const uint8_t *>(buf), (size_t)n,
                                  get_current_ms());
    }
    return 0;
}

int UdpClient::parse_message(char *, int) { return 0; }

bool UdpClient::check_timeout()
{
    m_last_send_ms = get_current_ms();
    m_last_recv_ms = m_last_send_ms;
    return false;
}

bool UdpClient::send_datagram(const uint8_t *data, size_t size)
{
    if (m_fd < 0) return false;
    ssize_t n;
    do {
        n = ::send(m_fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n == (ssize_t)size) m_sent_bytes += (uint64_t)n;
    return n == (ssize_t)size;
}

}  // namespace qorv::rtsplib
