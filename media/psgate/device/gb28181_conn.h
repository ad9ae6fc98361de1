// The device side of a psgate stream: a GB28181 camera's MPEG-PS over RTP,
// received over UDP (GB28181UdpConn) or TCP with the 2-byte length framing
// (GB28181TcpConn), turned into Zuq frames for the stream's clients, and
// the clients' playback and talk commands carried back to the camera
// through unitdesk (or, for talk audio, as PS over RTP on the media socket).
//
// Both classes share the control side in Gb28181DeviceConn: requests to
// unitdesk and their answers, keep-alive, the client, talk-data and
// keep-alive time-outs, and the bookkeeping of a recording (span, seeks,
// speed, key-frame wait, progress and end notices).
//
// Threads: a connection belongs to its stream's worker, which starts it,
// drives its send pass, delivers unitdesk's answers and client messages,
// closes and (once nothing refers to it) deletes it.  A UDP connection's
// media socket is read by one UDP receive thread of that worker, which hands
// the datagrams raw to the worker (UdpHandoff: a single-producer queue and an
// event descriptor on the worker's epoll); the demuxer, the playback state
// and the frame delivery run on the worker, so nothing of them is locked.
// What the receive thread itself touches (arrival time and bytes) is atomic,
// and it stops calling the connection once its channel was detached in
// conn_close.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connection_helper.h"
#include "ps_connection.h"
#include "rtp_ps_demuxer.h"
#include "rtp_ps_muxer.h"
#include "talk_info.h"
#include "udp_handoff.h"

class UdpRecvChannel;
class OstnetSharedPtrMessage;
class TolmMessage;

namespace psgate {

class PsgateSource;
class TolmAudioRemuxer;

// Speed code of a playback speed text ("1" 100, "4" 102, "0" 0, unknown 0).
int get_vod_speed(const std::string &speed);

// Longest request body sent to unitdesk by the device side.
constexpr size_t GB_CMD_BODY_MAX = 511;
// Largest left-over of the TCP framing kept between reads.
constexpr int GB_TCP_MAX_LEFT = 4194304;
// Time-outs of the device side.
constexpr int GB_KEEP_ALIVE_MS = 5000;
constexpr int GB_UDP_DEVICE_DATA_TIMEOUT_MS = 6000;
// 60 s would never be reached: the 30 s receive time-out closes the stream
// first (with an abort notice), so a TCP recording could never end cleanly.
// 25 s keeps TCP's longer patience and still lets the end notice go out.
constexpr int GB_TCP_DEVICE_DATA_TIMEOUT_MS = 25000;

class Gb28181DeviceConn : public psgate::TolmConnection, public RtpPsDemuxerHandler, public RtpPsMuxerHandler {
public:
    Gb28181DeviceConn(const DeviceConnParams &p, ::TolmServer *server, bool udp);
    ~Gb28181DeviceConn() override;

    bool is_gb28181_media_conn() const override { return true; }
    int start_client(::TolmWorker *, const std::string &, const std::string &, const std::string &) override
    {
        return -1;
    }

    // ---- control side ----
    int on_message(OstnetSharedPtrMessage *msg, bool is_key_frame) override;
    int notify_device_client_offline() override;
    int notify_device_client_online() override;
    int notify_device_vod_play_or_pause(const std::string &speed) override;
    int notify_client_device_offline() override { return 0; }
    int notify_client_device_online() override { return 0; }
    int notify_client_device_event(int type, int event) override;
    void set_gb28181_info(uint32_t ssrc, const std::string &trans_proto, const std::string &start_time,
                          const std::string &end_time) override;
    int process_http_client_resp(HttpClientResp *resp) override;
    bool check_and_enable_vod_down_talk_readable() override { return true; }

    // RtpPsDemuxerHandler
    void on_tolm_frame_callback(OstnetSharedPtrMessage &msg, bool key, int frame_type,
                                uint64_t timestamp_ms) override;
    void on_bye_callback() override;

    // ---- for tests and reports ----
    std::string get_cli_speed() const;
    std::string get_req_speed() const;
    int get_skip_state() const;
    bool get_vod_wait_i_frame() const;
    uint64_t get_first_frame_timestamp() const;
    uint64_t get_last_frame_timestamp() const;
    bool playback_over_sent() const { return m_playback_over_sent; }
    uint32_t get_ssrc() const { return m_ssrc; }
    int get_device_data_timeout() const { return m_device_data_timeout; }
    bool is_closed() const { return m_closed; }
    int get_recv_timeout() const { return m_recv_timeout; }
    uint16_t get_local_port() const { return m_local_port; }
    const TALKINFO &get_talk_info() const { return m_rtp_info; }
    RtpPsDemuxer *get_demuxer() const { return m_rtp_ps_demuxer; }

    // The answer handling by method (public so that tests can drive it).
    using psgate::TolmConnection::handle_https_resp;
    int handle_https_resp(const std::string &method, int errorcode, const std::string &message,
                          const std::string &extra);
    // The close reason for the Source: 1 playback over, 0 offline.
    int close_reason();

protected:
    // Common start steps 1 to 8: 0 to go on, -1 when the connection closed.
    int start_common(::TolmWorker *worker, const char *cls);
    // Delivers one frame or notice to the clients (UDP: queued for the
    // worker; TCP: at once).  Takes ownership of msg.
    virtual void deliver(OstnetSharedPtrMessage *msg, bool key) = 0;
    // Talk audio from a client.
    void talk_input(OstnetSharedPtrMessage *msg);
    // The control part of the send pass (time-outs and keep-alive).
    void control_check_timeout();
    int keep_alive();
    int send_cmd(const std::string &method, const std::string &param_json, const std::string &extra);
    std::string base_fields(bool with_span) const;
    // The playback step: false when the frame is dropped; a notice to send
    // ahead of the frame is put in *notice.
    bool playback_step(bool key, int frame_type, uint64_t ts, uint64_t now, OstnetSharedPtrMessage **notice);
    void span_seconds(uint64_t &s, uint64_t &e);
    void send_to_clients(OstnetSharedPtrMessage *msg, bool key);
    OstnetSharedPtrMessage *encode(::TolmMessage &m, const char *what);
    bool paused() const;

    bool m_udp;
    const char *m_cls;  // class name in log lines
    PsgateSource *m_ps_source = nullptr;
    uint16_t m_local_port;
    RtpPsDemuxer *m_rtp_ps_demuxer = nullptr;
    RtpPsMuxer *m_rtp_ps_muxer = nullptr;
    TolmAudioRemuxer *m_audio_remuxer = nullptr;
    std::atomic<uint32_t> m_ssrc{0};
    std::shared_ptr<GbCkeckInfo> m_gb_check_info;
    TALKINFO m_rtp_info;
    MediaPortOwner *m_owner = nullptr;

    // Control and playback state (worker thread).
    std::string m_req_speed = "1";
    std::string m_cli_speed = "1";
    bool m_vod_wait_i_frame = false;
    int m_skip_state = -1;
    uint64_t reset_start = 0;
    uint64_t m_skip_pos_ms = 0;
    bool m_reset_start_valid = false;
    uint64_t m_first_frame_timestamp = 0;
    uint64_t m_last_frame_timestamp = 0;
    uint64_t m_prev_frame_timestamp = 0;
    uint64_t m_rebase_ts = 0;
    uint64_t m_rebase_last = 0;
    uint64_t m_last_progress_ms = 0;
    bool m_progress_started = false;
    bool m_playback_over_sent = false;

    uint64_t m_client_check_ms = 0;
    int m_client_timeout = 30000;
    uint64_t m_data_check_ms = 0;
    int m_data_timeout = 15000;
    uint64_t m_last_keep_alive_ms = 0;
    uint64_t m_last_recv_keep_alive_ms = 0;
    int m_keep_alive_timeout = GB_KEEP_ALIVE_MS;
    int m_device_data_timeout;
    std::atomic<bool> m_bye{false};
    bool m_closed = false;            // conn_close ran (worker thread)
};

class GB28181UdpConn : public Gb28181DeviceConn {
public:
    GB28181UdpConn(const DeviceConnParams &p, ::TolmServer *server);
    ~GB28181UdpConn() override;

    int get_conn_fd() override { return m_rtcp_fd; }
    // The RTCP socket's events: a pending socket error (ICMP after a
    // datagram to a peer that went away) is read off and ignored, it never
    // ends the stream.
    void on_event_poll(uint32_t events, IEpollHandler *handler) override;
    int start(::TolmWorker *worker) override;
    void conn_close() override;
    int on_read() override;  // the RTCP socket
    int parse_message(char *data, int len) override;
    bool check_timeout() override;  // the UDP send pass
    void on_rtp_packet_callback(OstnetSharedPtrMessage &msg, bool flag) override;

    // Receive-thread entry registered with the UDP receive manager: the
    // receive buffer goes to the worker through the handoff, a drained one
    // comes back in its place.
    static void udp_recv_take(std::unique_ptr<char[]> &buf, int len, void *conn);
    // The end of the receive thread's pass: the worker is woken once.
    static void udp_recv_pass_end(void *conn);
    void set_recvd_cache_data(const char *data, int len, int type);
    void clear_fd_udp();

    int get_rtcp_fd() const { return m_rtcp_fd; }
    bool rtcp_connected() const { return m_rtcp_connected; }
    // Datagrams and socket errors the RTCP socket dropped.
    uint64_t rtcp_dropped_count() const { return m_rtcp_dropped.load(); }
    // Blocks the receive thread handed over that the worker has not read yet.
    size_t frame_queue_size();
    // Reads the handed-over blocks now (the worker does it when the handoff's
    // descriptor wakes it; tests without a worker call it).
    void dispatch_msg_to_clients();
    // Blocks dropped because the worker fell too far behind.
    uint64_t handoff_dropped() const { return m_handoff ? m_handoff->Dropped() : 0; }

protected:
    void deliver(OstnetSharedPtrMessage *msg, bool key) override;

private:
    int demux_one(const uint8_t *d, int n, bool log_error);
    void unregister_wake();
    void apply_talk_learning();
    int udp_send();
    void rtcp_send();

    // The RTCP socket takes as its peer only an RTCP sender at the address
    // of the media peer (when that is known, which it is once the port took
    // its camera).
    void rtcp_drop(const char *why, int err);

    int m_rtcp_fd;
    bool m_rtcp_connected = false;
    in_addr_t m_media_peer_addr = 0;  // network order; 0 unknown
    std::atomic<uint64_t> m_rtcp_dropped{0};
    std::shared_ptr<UdpRecvChannel> m_channel;
    std::atomic<int> m_media_fd{-1};
    std::atomic<uint64_t> m_rx_ms{0};
    std::atomic<uint64_t> m_rx_bytes{0};
    // The receive thread's blocks on their way to the worker, which is
    // woken through its one wake-up group for all its connections.
    static void handoff_ready(void *conn);
    std::unique_ptr<UdpHandoff> m_handoff;
    UdpWakeGroup *m_wake_group = nullptr;
    bool m_cache_packed = false;
    std::vector<char> m_cache;
    // Talk: what the demuxer learned of the camera's packets.
    int m_learned_pt = -1;
    int m_learned_audio_len = -1;
    // Talk datagrams waiting to go to the camera (worker thread).
    std::vector<std::vector<uint8_t>> m_talk_out;
    size_t m_talk_pos = 0;
};

class GB28181TcpConn : public Gb28181DeviceConn {
public:
    GB28181TcpConn(const DeviceConnParams &p, ::TolmServer *server);
    ~GB28181TcpConn() override;

    int start(::TolmWorker *worker) override;
    void conn_close() override;
    // The base read loop; a camera that hangs up or whose socket fails is
    // reported to the clients as (783, 6) before the stream closes.
    int on_read() override;
    int parse_message(char *data, int len) override;
    // Playback control and time-outs; a camera silent for the receive
    // time-out is reported to the clients as (782, 782) and closed.
    bool check_timeout() override;
    void on_rtp_packet_callback(OstnetSharedPtrMessage &msg, bool flag) override;

protected:
    void deliver(OstnetSharedPtrMessage *msg, bool key) override;

private:
    int parse_chunk(char *data, int len);
    int parse_window(char *buf, int len);
    std::vector<char> m_window;  // left-over + chunk when they are joined
    // Set while the base read loop waits on the socket (not while a chunk
    // is parsed): a close then is the camera's end of the connection.
    bool m_reading_socket = false;
};

// The device connection the media-port helpers get through psgate's session
// host (SessionHost::make_device_conn): a UDP or TCP device connection from
// the parameters.
::TolmConnection *new_device_conn(const DeviceConnParams &params, ::TolmServer *server);

}  // namespace psgate
