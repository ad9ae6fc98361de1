// GB28181 device connection over UDP: the media socket is read by a UDP
// receive thread, which hands the datagrams raw to the worker; the worker
// demultiplexes them when the handoff wakes it and hands each frame to the
// clients at once, sends talk audio and RTCP reports, and watches the
// time-outs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "audio_remuxer.h"
#include "base/tolm_log.h"
#include "base/tolm_time.h"
#include "net/socket_utils.h"
#include "gb28181_conn.h"
#include "gb_udp_conn_close_mgr.h"
#include "net/epoll_engine.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "port_manager.h"
#include "psgate_rtp_datagram.h"
#include "tolm_connector.h"
#include "ps_source.h"
#include "psgate_worker.h"
#include "tolm/ostnet_message.h"
#include "udp_recv_manager.h"

namespace psgate {

namespace {

std::string hex_dump(const uint8_t *d, int n)
{
    std::string s = "rtpdata:";
    char b[4];
    for (int i = 0; i < n && i < 32; i++) {
        snprintf(b, sizeof(b), "%02x,", d[i]);
        s += b;
    }
    return s;
}

std::string addr_ip(const sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    return ip;
}

}  // namespace

GB28181UdpConn::GB28181UdpConn(const DeviceConnParams &p, ::TolmServer *server)
    : Gb28181DeviceConn(p, server, true), m_rtcp_fd(p.fd2)
{
    m_media_fd = p.fd;
    if (p.cache && p.cache_len > 0) set_recvd_cache_data(p.cache, p.cache_len, p.cache_type);
    if (m_fd > 0 && m_local_port != 0) {
        auto *info = new UdpConnInfo();
        info->id = m_log_handle;
        info->fd = m_fd;
        info->localPort = m_local_port;
        sockaddr_in la{}, pa{};
        socklen_t ll = sizeof(la), pl = sizeof(pa);
        if (getsockname(m_fd, (sockaddr *)&la, &ll) == 0) info->localIp = addr_ip(la);
        if (getpeername(m_fd, (sockaddr *)&pa, &pl) == 0 && pa.sin_family == AF_INET) {
            m_media_peer_addr = pa.sin_addr.s_addr;
            info->peerIp = addr_ip(pa);
            info->peerPort = ntohs(pa.sin_port);
        }
        info->streamName = m_identity.stream_name;
        info->streamUuid = m_session_id;
        info->closeTime = info->lastRecvTime = (uint32_t)time(nullptr);
        TOLM_LOG_INFO(m_log_handle,
                      "GB28181UdpConn add,stream_uuid:%s, fd:%d, local_port:%u, ip:%s, close_time:%u, "
                      "last_recv_time:%u, is_in_redis:%d, start_check:%d",
                      info->uuid_log_form().c_str(), info->fd, (unsigned)info->localPort, info->peerIp.c_str(),
                      info->closeTime, info->lastRecvTime, info->isInRedis, info->startCheck);
        GBUdpConnCloseMgr::get_instance()->Add(info);
    }
    m_rx_ms = get_system_ms();
    TOLM_LOG_INFO(m_log_handle, "GB28181UdpConn construction, stream_name:%s, stfd_:%d, this:%p",
                  stream_name_log_form().c_str(), m_fd, (void *)this);
}

GB28181UdpConn::~GB28181UdpConn()
{
    if (m_channel) m_channel->Detach();
    unregister_wake();
    if (m_rtcp_fd >= 0) ::close(m_rtcp_fd);
    m_rtcp_fd = -1;
    TOLM_LOG_INFO(m_log_handle, "GB28181UdpConn destruction, stream_name:%s, stfd_:%d, this:%p",
                  stream_name_log_form().c_str(), m_fd, (void *)this);
}

void GB28181UdpConn::set_recvd_cache_data(const char *data, int len, int type)
{
    if (data == nullptr || len < 1) return;
    m_cache.assign(data, data + len);
    m_cache_packed = type == 1;
}

int GB28181UdpConn::start(::TolmWorker *worker)
{
    if (start_common(worker, "GB28181UdpConn") != 0) return -1;
    auto *pw = dynamic_cast<PsgateWorker *>(worker);
    UdpRecvManager *rm = pw ? pw->get_udp_recver(m_identity.stream_name) : nullptr;
    m_wake_group = pw ? pw->udp_wake_group() : nullptr;
    if (m_wake_group != nullptr)
        m_handoff.reset(new (std::nothrow)
                            UdpHandoff(m_wake_group, &GB28181UdpConn::handoff_ready, this, UDP_RECV_BUF_SIZE));
    if (m_handoff == nullptr) {
        TOLM_LOG_ERROR(m_log_handle, "GB28181UdpConn handoff to the worker cannot be set up.");
        m_wake_group = nullptr;
        send_stream_stop();
        conn_close();
        return -1;
    }
    m_channel = std::make_shared<UdpRecvChannel>(m_fd, &GB28181UdpConn::udp_recv_take, this,
                                                 &GB28181UdpConn::udp_recv_pass_end);
    uint32_t expected = m_gb_check_info ? m_gb_check_info->ssrc : 0;
    if (rm == nullptr ||
        rm->RegisterRecvInfo(m_log_handle, m_channel, m_identity.device_id, m_identity.stream_name, expected) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "RegisterRecvInfo error.");
        send_stream_stop();
        conn_close();
        return -1;
    }
    if (m_ps_source) m_ps_source->notify_client_device_online();
    return 0;
}

void GB28181UdpConn::udp_recv_take(UdpRecvBuffer &buf, int len, void *conn)
{
    auto *self = static_cast<GB28181UdpConn *>(conn);
    if (self == nullptr || self->m_handoff == nullptr) return;
    if (len > 0) {
        self->m_rx_ms = get_system_ms();
        self->m_rx_bytes += (uint64_t)len;
    }
    // The buffer itself goes to the worker, which demultiplexes in place; a
    // drained one comes back in its place (len 0: only that).
    if (!self->m_handoff->PushBuffer(buf, len, false))
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, self->m_log_handle, 1000,
                         "GB28181UdpConn worker behind: a block of %d bytes dropped, %llu so far", len,
                         (unsigned long long)self->handoff_dropped());
}

void GB28181UdpConn::udp_recv_pass_end(void *conn)
{
    auto *self = static_cast<GB28181UdpConn *>(conn);
    if (self != nullptr && self->m_handoff) self->m_handoff->Wake();
}

void GB28181UdpConn::handoff_ready(void *conn)
{
    static_cast<GB28181UdpConn *>(conn)->dispatch_msg_to_clients();
}

void GB28181UdpConn::unregister_wake()
{
    // The channel is detached first, so no receive thread posts the handoff
    // again.
    if (m_wake_group != nullptr && m_handoff) m_wake_group->Forget(m_handoff.get());
    m_wake_group = nullptr;
}

int GB28181UdpConn::demux_one(const uint8_t *d, int n, bool log_error)
{
    int r = m_rtp_ps_demuxer ? m_rtp_ps_demuxer->rtp_demuxer_input(d, n) : -1;
    if (r < 0 && log_error)
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, 1000, "GB28181UdpConn parse_message paser rtp error. ret:%d,len:%d,buf:%s", r, n,
                       hex_dump(d, n).c_str());
    return r;
}

// Worker thread (a block the receive thread handed over).  The block is
// packed: datagrams behind 4-byte host-order lengths, with padding entries
// between them; an entry that runs past the end ends the block.
int GB28181UdpConn::parse_message(char *data, int len)
{
    if (!m_cache.empty()) {
        const auto *c = (const uint8_t *)m_cache.data();
        int cl = (int)m_cache.size();
        if (m_cache_packed) {
            TOLM_LOG_INFO(m_log_handle, "parse_message BuffUnPackMgr ,saved_data:%p, saved_len:%d ", (void *)c, cl);
            ForEachUdpDatagram((const char *)c, cl,
                               [this](const char *d, int n) { demux_one((const uint8_t *)d, n, true); });
            m_cache_packed = false;
        } else if (cl >= 8) {
            TOLM_LOG_INFO(m_log_handle, "GB28181UdpConn seq:%u, %02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x",
                          (unsigned)((c[2] << 8) | c[3]), c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
            int r = demux_one(c, cl, false);
            if (r < 0)
                TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                                 "GB28181UdpConn parse_message paser rtp error. ret:%d, %s", r,
                                 hex_dump(c, cl).c_str());
        }
        m_cache.clear();
        m_cache.shrink_to_fit();
    }
    ForEachUdpDatagram(data, len, [this](const char *p, int n) {
        const auto *d = (const uint8_t *)p;
        if (n >= 8)
            TOLM_LOG_DEBUG(m_log_handle, "GB28181UdpConn seq:%u,len:%d,buf:%02x,%02x,%02x,%02x,%02x,%02x,%02x,%02x",
                           (unsigned)((d[2] << 8) | d[3]), n, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
        demux_one(d, n, true);
    });
    if (m_identity.mode == PlayMode::talk && m_rtp_ps_demuxer) {
        m_learned_pt = m_rtp_ps_demuxer->rtp_pt();
        m_learned_audio_len = m_rtp_ps_demuxer->audio_rtp_len();
    }
    return 0;
}

void GB28181UdpConn::deliver(OstnetSharedPtrMessage *msg, bool key)
{
    // Worker thread: to the clients at once.
    if (m_ps_source) m_ps_source->send_to_all_client(msg, key);
    delete msg;
}

size_t GB28181UdpConn::frame_queue_size() { return m_handoff ? m_handoff->Queued() : 0; }

void GB28181UdpConn::dispatch_msg_to_clients()
{
    if (m_handoff == nullptr) return;
    m_handoff->Drain([this](char *data, int len) {
        if (!m_closed) parse_message(data, len);
    });
    apply_talk_learning();
}

// Worker thread: rebuilds the talk objects from what the demuxer learned of
// the camera's packets.
void GB28181UdpConn::apply_talk_learning()
{
    if (m_identity.mode != PlayMode::talk) return;
    int pt = m_learned_pt;
    if (pt >= 0 && pt != m_rtp_info.rtp_payload && ((pt < 96) != (m_rtp_info.rtp_payload < 96))) {
        TOLM_LOG_INFO(m_log_handle, "notify_talkinfo , m_rtp_info.rtp_payload:%d, pt:%d,", m_rtp_info.rtp_payload, pt);
        delete m_rtp_ps_muxer;
        m_rtp_ps_muxer = new RtpPsMuxer(m_log_handle, this);
        if (m_rtp_ps_muxer->rtp_ps_muxer_init(pt, "MP2P", "udp", m_ssrc) != 0) {
            TOLM_LOG_ERROR(m_log_handle, "notify_talkinfo rtp_ps_muxer_init error.");
            delete m_rtp_ps_muxer;
            m_rtp_ps_muxer = nullptr;
            m_close_requested = true;
            return;
        }
        m_rtp_info.rtp_payload = pt;
    }
    int alen = m_learned_audio_len;
    if (alen > 4 && alen != m_rtp_info.packet_len) {
        TOLM_LOG_INFO(m_log_handle, "notify_talkinfo talk, m_rtp_info.audio_len:%d, audio_len:%d,",
                      m_rtp_info.packet_len, alen);
        delete m_audio_remuxer;
        m_audio_remuxer = new TolmAudioRemuxer(m_log_handle);
        m_audio_remuxer->SetOutPktLen(alen);
        m_rtp_info.packet_len = alen;
    }
}

void GB28181UdpConn::on_rtp_packet_callback(OstnetSharedPtrMessage &msg, bool)
{
    int n = msg.data_len();
    if (n <= 0) return;
    const auto *d = (const uint8_t *)msg.data();
    m_talk_out.emplace_back(d, d + n);
}

int GB28181UdpConn::udp_send()
{
    while (m_talk_pos < m_talk_out.size()) {
        const std::vector<uint8_t> &dg = m_talk_out[m_talk_pos];
        ssize_t w;
        do {
            w = ::send(m_fd, dg.data(), dg.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (w < 0 && errno == EINTR);
        if (w < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // A camera that is not listening yet answers ICMP: not fatal.
            if (errno == ECONNREFUSED) {
                m_talk_pos++;
                continue;
            }
            TOLM_LOG_ERROR(m_log_handle, "GB28181UdpConn connection on sendto error, fd:%d, errno:%d, ret:%d, ", m_fd,
                           errno, (int)w);
            return -1;
        }
        m_sent_bytes += (uint64_t)w;
        m_talk_pos++;
    }
    if (m_talk_pos > 0) {
        m_talk_out.erase(m_talk_out.begin(), m_talk_out.begin() + (long)m_talk_pos);
        m_talk_pos = 0;
        m_last_send_ms = get_current_ms();
    }
    return 0;
}

void GB28181UdpConn::rtcp_send()
{
    if (m_rtcp_fd <= 0 || !m_rtcp_connected || m_rtp_ps_demuxer == nullptr) return;
    uint8_t buf[32768];
    int n = m_rtp_ps_demuxer->rtp_demuxer_rtcp(buf, sizeof(buf));
    if (n <= 0) return;
    for (;;) {
        // A receiver report every few seconds per stream: debugging only.
        TOLM_LOG_DEBUG(m_log_handle, "GB28181UdpConn on_rtcp_send, len:%d", n);
        ssize_t w = ::send(m_rtcp_fd, buf, (size_t)n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w >= 0) return;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            TOLM_LOG_WARN(m_log_handle, "rtcp send cannot be here");
            return;
        }
        TOLM_LOG_ERROR(m_log_handle, "GB28181UdpConn connection on send rtcp error, fd:%d, errno:%d, ret:%d, ",
                       m_rtcp_fd, errno, (int)w);
        return;
    }
}

void GB28181UdpConn::rtcp_drop(const char *why, int err)
{
    uint64_t n = ++m_rtcp_dropped;
    // One line a second for the whole process, however many streams are
    // sprayed: a peer cannot drive the log.
    TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, 1000,
                     "GB28181UdpConn rtcp datagram dropped (%s, errno:%d), fd:%d, %llu on this socket", why, err,
                     m_rtcp_fd, (unsigned long long)n);
}

void GB28181UdpConn::on_event_poll(uint32_t events, IEpollHandler *handler)
{
    if ((events & TOLM_EPOLL_ERROR) && handler == this && m_rtcp_fd > 0) {
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(m_rtcp_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        // A pending error that a read took first shows as none here.
        if (err == 0 || is_soft_udp_error(err)) {
            if (err != 0) rtcp_drop("socket error", err);
            events &= ~TOLM_EPOLL_ERROR;
        }
    }
    if (events != 0) psgate::TolmConnection::on_event_poll(events, handler);
}

int GB28181UdpConn::on_read()
{
    if (m_rtcp_fd <= 0) return 0;
    for (;;) {
        char buf[2048];
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        ssize_t n;
        if (!m_rtcp_connected)
            n = recvfrom(m_rtcp_fd, buf, sizeof(buf), MSG_DONTWAIT, (sockaddr *)&from, &fl);
        else
            n = recv(m_rtcp_fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        if (n < 0 && is_soft_udp_error(errno)) {
            // ICMP news about an earlier report (the peer went away): the
            // read cleared it, the socket goes on.
            rtcp_drop("socket error", errno);
            continue;
        }
        if (n <= 0) {
            int err = errno;
            if (n < 0)
                TOLM_LOG_ERROR(m_log_handle, "GB28181UdpConn rtcp connection on read error, fd:%d, errno:%d, ret:%d, ",
                               m_rtcp_fd, err, (int)n);
            if (n == 0) continue;  // an empty datagram
            TOLM_LOG_ERROR(m_log_handle, "GB28181UdpConn rtcp connection on read error, close, fd:%d, ret:%d, errno:%d, ",
                           m_rtcp_fd, (int)n, err);
            EpollEngine *e = m_worker ? m_worker->get_engine() : nullptr;
            if (e) e->epoll_del_conn(this);
            ::close(m_rtcp_fd);
            m_rtcp_fd = -1;
            return 0;
        }
        if (psgate::rtp_datagram_kind((const uint8_t *)buf, (size_t)n) != psgate::RTP_DATAGRAM_RTCP) {
            rtcp_drop("not rtcp", 0);
            continue;
        }
        if (!m_rtcp_connected) {
            if (from.sin_family != AF_INET || (m_media_peer_addr != 0 && from.sin_addr.s_addr != m_media_peer_addr)) {
                rtcp_drop("not from the media peer", 0);
                continue;
            }
            if (connect(m_rtcp_fd, (sockaddr *)&from, fl) == 0) m_rtcp_connected = true;
        }
        m_rx_bytes += (uint64_t)n;
        m_rx_ms = get_system_ms();
    }
}

// The UDP send pass, run from the base's send pass (send_timer) while the
// media socket is open.
bool GB28181UdpConn::check_timeout()
{
    if (m_fd < 0) return false;
    if (m_bye.load() || (m_channel && m_channel->IsClosed())) m_close_requested = true;
    if (m_close_requested) {
        conn_close();
        return true;
    }
    uint64_t now = get_current_ms();
    m_last_recv_ms = m_rx_ms.load();
    m_recv_bytes = m_rx_bytes.load();
    apply_talk_learning();
    if (m_close_requested) {
        conn_close();
        return true;
    }
    if (m_writable && udp_send() != 0) {
        TOLM_LOG_ERROR(m_log_handle, "udp send message data failed, fd:%d, conn close", m_fd);
        conn_close();
        return true;
    }
    if (m_rtcp_fd > 0) rtcp_send();
    control_check_timeout();
    if (m_fd < 0) return true;
    if (m_identity.mode == PlayMode::talk) {
        m_last_recv_ms = m_last_send_ms;
    } else {
        m_last_send_ms = m_last_recv_ms;
    }
    if (play_mode_is_recording(m_identity.mode)) {
        if (paused()) {
            m_last_recv_ms = m_last_send_ms = now;
            m_rx_ms = now;
        }
    }
    if (m_last_recv_ms + (uint64_t)m_recv_timeout < now || m_last_send_ms + (uint64_t)m_send_timeout < now) {
        TOLM_LOG_ERROR(m_log_handle,
                       "tolm tls connection on send. timeout, fd:%d, cur_ms:%llu, m_last_send_ms:%llu, "
                       "m_send_timeout:%d, m_last_recv_ms:%llu, m_recv_timeout:%d",
                       m_fd, (unsigned long long)now, (unsigned long long)m_last_send_ms, m_send_timeout,
                       (unsigned long long)m_last_recv_ms, m_recv_timeout);
        notify_client_device_event(PS_EVENT_DEVICE_TIMEOUT, PS_EVENT_DEVICE_TIMEOUT);
        conn_close();
    }
    return true;
}

void GB28181UdpConn::clear_fd_udp()
{
    EpollEngine *e = nullptr;
    if (m_worker) e = m_worker->get_engine();
    else if (m_server) e = m_server->get_engine();
    if (e && m_rtcp_fd >= 0) e->epoll_del_conn(this);
    m_writable = false;
}

void GB28181UdpConn::conn_close()
{
    // Datagrams that arrived before the close still reach the clients.
    if (!m_closed && m_ps_source) dispatch_msg_to_clients();
    m_closed = true;
    send_stream_stop();
    m_writable = false;
    // From here on the receive thread no longer calls this connection.
    if (m_channel) m_channel->Detach();
    unregister_wake();
    if (m_ps_source) {
        TOLM_LOG_INFO(m_log_handle, "GB28181UdpConn conn_close , m_role:%d, fd:%d, ovqno:%s", m_role, m_fd,
                      stream_name_log_form().c_str());
        PsgateSource *src = m_ps_source;
        m_ps_source = nullptr;
        m_source = nullptr;
        src->del_device_conn(this, close_reason());
    }
    clear_fd_udp();
    if (m_rtcp_fd >= 0) {
        ::close(m_rtcp_fd);
        m_rtcp_fd = -1;
    }
    if (m_fd >= 0) {
        TOLM_LOG_INFO(m_log_handle, "set_start_check,stream_uuid:%s, fd:%d, local_port:%u, ip:%s,",
                      mask_token_text(m_session_id).c_str(), m_fd, (unsigned)m_local_port, "");
        if (!GBUdpConnCloseMgr::get_instance()->SetStartCheck(m_fd, m_local_port, 1)) {
            // Not on record (no port): nobody else will close it.
            ::close(m_fd);
            if (m_local_port) ::TolmConnectionHelper::return_tcp_port(m_local_port);
        }
        m_fd = -1;
        m_media_fd = -1;
        m_local_port = 0;
    } else if (m_local_port) {
        ::TolmConnectionHelper::return_tcp_port(m_local_port);
        m_local_port = 0;
    }
}

}  // namespace psgate
