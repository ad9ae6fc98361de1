// GB28181 device connection over TCP: RTP packets behind 2-byte big-endian
// lengths (RFC 4571), read by the worker's epoll loop, demultiplexed and
// fanned out at once; talk audio goes back with the same framing.
#include <cstring>

#include "base/tolm_log.h"
#include "base/tolm_time.h"
#include "gb28181_conn.h"
#include "net/tolm_worker.h"
#include "port_manager.h"
#include "ps_session_settings.h"
#include "ps_source.h"
#include "tolm/ostnet_message.h"

namespace psgate {

GB28181TcpConn::GB28181TcpConn(const DeviceConnParams &p, ::TolmServer *server) : Gb28181DeviceConn(p, server, false)
{
    TOLM_LOG_INFO(m_log_handle, "GB28181TcpConn construction, stream_name:%s, stfd_:%d, this:%p",
                  stream_name_log_form().c_str(), m_fd, (void *)this);
}

GB28181TcpConn::~GB28181TcpConn()
{
    TOLM_LOG_INFO(m_log_handle, "GB28181TcpConn destruction, stream_name:%s, stfd_:%d, this:%p",
                  stream_name_log_form().c_str(), m_fd, (void *)this);
}

int GB28181TcpConn::start(::TolmWorker *worker)
{
    if (start_common(worker, "GB28181ConnTcp") != 0) return -1;
    if (m_ps_source) m_ps_source->notify_client_device_online();
    return 0;
}

int GB28181TcpConn::on_read()
{
    m_reading_socket = true;
    int r = psgate::TolmConnection::on_read();
    m_reading_socket = false;
    return r;
}

int GB28181TcpConn::parse_message(char *data, int len)
{
    // A close while the chunk is parsed (a BYE, a framing overflow) is not
    // the camera hanging up.
    bool in_read_loop = m_reading_socket;
    m_reading_socket = false;
    int r = parse_chunk(data, len);
    if (in_read_loop && r >= 0 && !m_closed) m_reading_socket = true;
    return r;
}

int GB28181TcpConn::parse_chunk(char *data, int len)
{
    int k = get_left_data_size();
    if (k + len > GB_TCP_MAX_LEFT) {
        TOLM_LOG_WARN(m_log_handle, "GB28181ConnTcp read too longer, len=%d", k + len);
        return -1;
    }
    char *buf = data;
    int blen = len;
    if (k > 0) {
        // Join the kept tail and the new chunk into one window.
        char *left = nullptr;
        int ll = 0;
        get_left_data(&left, &ll);
        m_window.resize((size_t)(ll + len));
        memcpy(m_window.data(), left, (size_t)ll);
        memcpy(m_window.data() + ll, data, (size_t)len);
        clear_left_data();
        buf = m_window.data();
        blen = (int)m_window.size();
    }
    if (m_identity.mode != PlayMode::talk) m_last_send_ms = m_last_recv_ms;
    int r = parse_window(buf, blen);
    if (m_window.capacity() > 65536 * 4) {
        std::vector<char>().swap(m_window);
    }
    return r;
}

int GB28181TcpConn::parse_window(char *buf, int len)
{
    // Talk: what the camera sends over TCP is read and discarded.
    if (m_identity.mode == PlayMode::talk) return 0;
    bool check_ssrc = session_settings(m_server).check_ssrc;
    int pos = 0;
    while (pos < len) {
        if (len - pos < 2) break;
        const auto *p = (const uint8_t *)buf + pos;
        int l = (p[0] << 8) | p[1];
        if (len - pos - 2 < l) break;
        const uint8_t *pkt = p + 2;
        bool skip = false;
        if (l >= 12 && m_gb_check_info && m_gb_check_info->startCheck && m_gb_check_info->ssrc != 0 && check_ssrc) {
            uint32_t ssrc = ((uint32_t)pkt[8] << 24) | ((uint32_t)pkt[9] << 16) | ((uint32_t)pkt[10] << 8) | pkt[11];
            if (ssrc != m_gb_check_info->ssrc) {
                TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, 1000, "tcp ssrc check failed, m_gb_check_info->ssrc:%u, ssrc:%u, rtp_len:%d,",
                              m_gb_check_info->ssrc, ssrc, l);
                skip = true;
            }
        }
        if (!skip && m_rtp_ps_demuxer) {
            int r = m_rtp_ps_demuxer->rtp_demuxer_input(pkt, l);
            if (r < 0) {
                std::string s = "rtpdata:";
                char b[4];
                for (int i = 0; i < l && i < 32; i++) {
                    snprintf(b, sizeof(b), "%02x,", pkt[i]);
                    s += b;
                }
                TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, 1000,
                               "GB28181TcpConn process_recv_data rtp_data_input error, clear all data, recv again.%s",
                               s.c_str());
            }
        }
        if (m_closed) return 0;  // a BYE closed the connection
        pos += 2 + l;
    }
    if (pos < len) return save_left_data_to_buffer(buf + pos, len - pos) < 0 ? -1 : 0;
    return 0;
}

void GB28181TcpConn::deliver(OstnetSharedPtrMessage *msg, bool key) { send_to_clients(msg, key); }

void GB28181TcpConn::on_rtp_packet_callback(OstnetSharedPtrMessage &msg, bool)
{
    if (msg.data_len() <= 0) return;
    OstnetSharedPtrMessage *c = msg.copy();
    if (c) add_send_data(c);
}

bool GB28181TcpConn::check_timeout()
{
    control_check_timeout();
    if (m_fd < 0) return true;
    // The base's send pass would close a silent camera as well, but without
    // telling the clients why.
    uint64_t now = get_current_ms();
    if (m_last_recv_ms + (uint64_t)m_recv_timeout < now || m_last_send_ms + (uint64_t)m_send_timeout < now) {
        TOLM_LOG_ERROR(m_log_handle,
                       "tolm connection on send. timeout, fd:%d, cur_ms:%llu, m_last_send_ms:%llu, "
                       "m_send_timeout:%d, m_last_recv_ms:%llu, m_recv_timeout:%d",
                       m_fd, (unsigned long long)now, (unsigned long long)m_last_send_ms, m_send_timeout,
                       (unsigned long long)m_last_recv_ms, m_recv_timeout);
        notify_client_device_event(PS_EVENT_DEVICE_TIMEOUT, PS_EVENT_DEVICE_TIMEOUT);
        conn_close();
    }
    return true;
}

void GB28181TcpConn::conn_close()
{
    // The camera ended the connection or its socket failed.
    if (m_reading_socket && !m_closed) {
        m_reading_socket = false;
        notify_client_device_event(PS_EVENT_DEVICE_OFFLINE, PS_EVENT_TCP_PEER_CLOSED);
    }
    m_closed = true;
    send_stream_stop();
    m_writable = false;
    if (m_ps_source) {
        TOLM_LOG_INFO(m_log_handle, "GB28181ConnTcp conn_close , m_role:%d, fd:%d, ovqno:%s", m_role, m_fd,
                      stream_name_log_form().c_str());
        PsgateSource *src = m_ps_source;
        m_ps_source = nullptr;
        m_source = nullptr;
        int reason = close_reason();
        src->del_device_conn(this, reason);
        uint64_t s, e;
        if (play_mode_is_recording(m_identity.mode)) {
            span_seconds(s, e);
            TOLM_LOG_INFO(m_log_handle,
                          "time_start:%llu time_end:%llu first_frame_timestamp:%llu last_frame_timestamp:%llu",
                          (unsigned long long)(s * 1000), (unsigned long long)(e * 1000),
                          (unsigned long long)m_first_frame_timestamp, (unsigned long long)m_last_frame_timestamp);
        }
    }
    clear_fd();
    if (m_local_port) {
        ::TolmConnectionHelper::return_tcp_port(m_local_port);
        m_local_port = 0;
    }
}

::TolmConnection *new_device_conn(const DeviceConnParams &params, ::TolmServer *server)
{
    if (params.transport == "tcp") return new GB28181TcpConn(params, server);
    return new GB28181UdpConn(params, server);
}

}  // namespace psgate
