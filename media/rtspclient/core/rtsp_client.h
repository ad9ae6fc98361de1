// One RTSP client of the library: the socket-free RtspClientSession on a
// worker's TCP connection (and, for RTP over UDP, a port pair per media),
// the caller's callbacks, and the talk packer of the back channel.
//
// Threads and lifetime:
//  - the client runs on one worker (its host: one of the library's, or the
//    caller's) from its start to its end;
//  - the session, the connections and the connector are touched on the
//    client's worker thread only; the API's threads hand work over with
//    the host's task queue and read a few mirrored facts (atomics);
//  - callbacks run on the worker under the client's callback lock; close()
//    takes that lock, so once it returns no callback runs (a callback that
//    closes its own client from inside the call is allowed: the lock is
//    recursive and the flag is seen at once);
//  - the client is shared (std::shared_ptr) by the core's table, by its
//    connections and by queued tasks; it becomes releasable once it is
//    stopped and its last connection object is gone, and the core then
//    drops it from its table.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/rtsp_host.h"
#include "rtp/payload/rtp-sample-cutter.h"
#include "rtsp/rtsp_client_session.h"
#include "rtsp_api.h"

class COstnetConnector;
struct rtp_payload_delegate_t;

namespace qorv::rtsplib {

class RtspTcpConnection;
class UdpClient;

// What the core gives every client: limits and pacing, as data.
struct ClientLimits {
    uint32_t connect_timeout_ms = 10000;   // a TCP connect that takes longer fails (event 2)
    // A closing connection waits at most this long for its last bytes (the
    // TEARDOWN) to be written.
    uint32_t close_linger_ms = 2000;
    uint64_t max_send_queue_bytes = 4u * 1024u * 1024u;  // requests and talk packets not yet written
    int max_early_events = RTSP_MAX_EARLY_EVENTS;
    // Local RTP/RTCP port pairs for RTP over UDP: an even port in
    // [udp_port_min, udp_port_max) and the next one; at most udp_port_tries
    // pairs are tried per medium.
    int udp_port_min = 20000;
    int udp_port_max = 60000;
    int udp_port_tries = 64;
    int udp_receive_buffer = 1024 * 1024;
    // Talk audio: one frame at most this long; at most this much waiting
    // for the worker; at most this much RTP payload per G.711 packet (whose
    // length is otherwise the back channel's packet time).
    int max_talk_frame = 64 * 1024;
    int max_talk_queued = 1024 * 1024;
    int talk_packet_payload = 1200;
    // Redirects (3xx with Location, or the server's REDIRECT) followed per
    // client; the one after them ends the client with event 35.  The
    // credentials go along only to the same host.
    int max_redirects = 3;
    // The session's own limits and time-outs (data time-out, requests,
    // keep-alive, reply sizes...).
    rtsp::ClientOptions session;
};

// Facts of a client's start, from RTSP_Connect.
struct ClientStart {
    std::string url;
    std::string user;
    std::string password;
    bool udp = false;
    int mode = 0;
    std::string start_clock;
};

// The caller's callback set.
struct Callbacks {
    RTSP_EventCallback event = nullptr;
    RTSP_CommandCallback command = nullptr;
    RTSP_FrameCallback frame = nullptr;
    RTSP_FrameCallbackV2 frame_v2 = nullptr;
    RTSP_LoopTaskCallback loop = nullptr;
    void *user = nullptr;
};

// The frame slot a registration writes: each registration sets the event,
// command and loop callbacks and the user pointer, and its own frame slot;
// the other frame slot keeps what it held.
enum class FrameSlot { OneTimeStamp, TwoTimeStamps };

class RtspClient : public std::enable_shared_from_this<RtspClient>, public rtsp::RtspClientSession::Sink {
public:
    RtspClient(uint32_t id, void *handle, const ClientStart &start, const ClientLimits &limits, int log_handle);
    ~RtspClient() override;
    RtspClient(const RtspClient &) = delete;
    RtspClient &operator=(const RtspClient &) = delete;

    uint32_t id() const { return m_id; }
    void *handle() const { return m_handle; }
    // Whether the URL parsed (checked by the core before it keeps the client).
    bool valid() const;
    // Resolves the host name (the caller's thread) and starts the connect
    // on the worker of `host`, which the client keeps for its lifetime.  A
    // name that does not resolve is reported as a failed connect (event 2)
    // on the worker, like a refused one.
    void start(RtspHost *host);

    // ---- API side (any thread) ----
    void set_callbacks(const Callbacks &cb, FrameSlot slot);
    // Stops the client: no callback after this returns; TEARDOWN and close
    // follow on the worker.
    void close();
    // Its worker has ended (RtspHost::end, on the ending thread once the
    // worker's thread has stopped): stopped at once, no callback after it,
    // the connect abandoned; releasable once its connections are gone.
    void abandon();
    bool running() const { return !m_closed.load() && !m_finished.load(); }
    // Whether the core may drop the client: its connections are gone, and
    // the caller closed it or has had every event (a client that failed
    // before its caller registered waits for the registration, so that
    // the failure is delivered).
    bool releasable() const;
    int reply_code() const { return m_reply_code.load(); }
    bool playing() const { return m_playing.load(); }
    int talk_meta(int *rate, int *channels, int *codec) const;
    int media_meta(RtspMediaMetaData *out) const;
    void enable_keepalive(bool on);
    int pause();
    int resume();
    int seek(int position_ms);
    int seek_clock(const std::string &clock);
    int scale(double value);
    int speed(double value);
    int push_audio(const uint8_t *data, int len, uint32_t ts);

    // ---- worker side ----
    // Connect time-out check; false once the client no longer waits for its
    // connect.
    bool check_connect(uint64_t now);
    void on_connected(RtspTcpConnection *conn, uint64_t now);
    // Input, read at `now` (the worker clock).
    void on_tcp_bytes(const uint8_t *data, size_t size, uint64_t now);
    void on_tcp_closed();
    void on_tick(uint64_t now);
    // A connection object of this client (TCP or UDP) is being deleted.
    void on_conn_gone(const void *conn);
    void on_udp_datagram(int media, bool rtcp, const uint8_t *data, size_t size, uint64_t now);
    // Whether ticks before next_tick_ms() would change nothing: no close
    // asked for or under way, no loop-task callback to call (it is called at
    // every tick while playing), the session not finished.
    bool tick_quiet() const;
    uint64_t next_tick_ms() const { return m_session->next_tick_ms(); }
    // Ticks the client had so far (tests: what its worker's passes cost).
    uint64_t ticks() const { return m_ticks.load(std::memory_order_relaxed); }
    // Whether the TCP connection should close now: asked for, and its last
    // bytes written or the linger bound (ClientLimits::close_linger_ms)
    // passed.
    bool close_due(uint64_t now, bool queue_empty) const
    {
        return m_close_requested && (queue_empty || now >= m_close_deadline);
    }
    int log_handle() const { return m_log_handle; }

    // ---- rtsp::RtspClientSession::Sink (worker) ----
    bool send_tcp(const uint8_t *data, size_t size) override;
    bool open_udp(int media, rtsp::UdpPorts *local) override;
    void connect_udp(int media, const rtsp::UdpPorts &server) override;
    bool send_udp(int media, bool rtcp, const uint8_t *data, size_t size) override;
    void on_event(int code) override;
    void on_command_result(const rtsp::CommandResult &result) override;
    void on_frame(const rtsp::ClientFrame &frame) override;
    void close_connection() override;

    // For the tests: events kept while no callback was registered.
    size_t early_events() const;

private:
    class Connector;
    struct UdpPair {
        int rtp_fd = -1;
        int rtcp_fd = -1;
        uint16_t rtp_port = 0;
        UdpClient *rtp = nullptr;
        UdpClient *rtcp = nullptr;
    };

    void deliver_event(int code);
    void flush_early_events_locked();
    void connect_failed(const char *why, bool from_connector = false);
    // On the worker: the TCP connect to the resolved address ("" when the
    // host did not resolve).
    void connect_to(const std::string &ip);
    // Whether a redirect the session ended with is followed (event 35 is
    // then not delivered).
    bool follow_redirect();
    // The old connection is gone: a new session for the redirect target.
    void start_redirect();
    void mirror_state();
    // Callbacks set or cleared (under m_cb_mutex).
    void callbacks_changed_locked() { m_has_loop.store(m_cb.loop != nullptr); }
    // The TCP connection's next send pass visits it (worker thread): it has
    // something to write, or its ticks are due again.
    void wake_connection();
    void stop_on_worker();
    void close_udp();
    int queue_talk(std::vector<std::vector<uint8_t>> packets, size_t bytes);
    // How talk packets are made: payload type, SSRC, channels and the G.711
    // bytes of one packet.  From the back channel's facts (m_meta_mutex).
    struct TalkPacking {
        int payload = 0;
        uint32_t ssrc = 0;
        int channels = 1;
        size_t packet_bytes = 160;
    };
    TalkPacking talk_packing_locked() const;
    // Cuts G.711 into packets of the back channel's packet time; `flush`
    // also sends what waits for a whole packet.  Under m_talk_mutex.
    void pack_g711(const TalkPacking &t, const uint8_t *data, int len, uint32_t ts, bool flush,
                   std::vector<std::vector<uint8_t>> *out);
    // Sends the talk audio still waiting for a whole packet (at the close).
    void flush_talk();
    // Runs `fn` on the worker with the session if the client still has one.
    template <class F>
    int post_command(F fn);

    const uint32_t m_id;
    void *const m_handle;
    const int m_log_handle;
    ClientLimits m_limits;
    ClientStart m_start;
    // The worker's side of the host (its thread only) and its task queue
    // (any thread, and safe after the host ended).
    RtspHost *m_host = nullptr;
    std::shared_ptr<RtspHost::Tasks> m_tasks;

    // Worker-thread state.
    std::unique_ptr<rtsp::RtspClientSession> m_session;
    std::string m_peer_ip;
    std::unique_ptr<Connector> m_connector;
    uint64_t m_connect_deadline = 0;
    bool m_connecting = false;
    RtspTcpConnection *m_conn = nullptr;
    bool m_close_requested = false;
    uint64_t m_close_deadline = 0;
    bool m_tcp_closed_seen = false;
    int m_redirects = 0;
    bool m_redirecting = false;  // between the redirect and the new session
    std::string m_redirect_url;
    std::vector<UdpPair> m_udp;
    RtspMediaMetaData m_frame_meta{};

    // Callbacks and the events kept until they exist.
    mutable std::recursive_mutex m_cb_mutex;
    Callbacks m_cb;
    // Whether m_cb has a loop-task callback (read by the worker's send pass
    // without the lock).
    std::atomic<bool> m_has_loop{false};
    std::atomic<uint64_t> m_ticks{0};
    bool m_cb_set = false;
    bool m_cb_forgotten = false;  // after a final event
    std::deque<int> m_early;

    // Mirrored for the API's threads.
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_released{false};
    std::atomic<bool> m_playing{false};
    std::atomic<int> m_reply_code{0};
    std::atomic<int> m_live_conns{0};
    std::atomic<int> m_talk_queued{0};
    mutable std::mutex m_meta_mutex;
    RtspMediaMetaData m_meta{};
    bool m_meta_known = false;
    // Worker side: a frame has carried the record.  Until then the record is
    // the session's (its SDP and media set-up), so that a stream without
    // video key frames (audio only) has one too.
    bool m_meta_from_frame = false;
    int m_talk_rate = 0, m_talk_channels = 0, m_talk_codec = 0, m_talk_payload = -1;
    int m_talk_ptime = 20;  // ms per talk packet: the back channel's a=ptime
    bool m_back_channel = false;
    uint32_t m_talk_ssrc = 0;
    uint16_t m_talk_seq_start = 0;

    // Talk packing (the caller's thread, one at a time).
    std::mutex m_talk_mutex;
    bool m_talk_seq_set = false;
    uint16_t m_talk_seq = 0;
    RtpSampleCutter m_talk_cutter;
    bool m_talk_cutter_set = false;
    rtp_payload_delegate_t *m_aac_packer = nullptr;
    std::vector<std::vector<uint8_t>> *m_aac_out = nullptr;
    size_t m_aac_bytes = 0;
    static void *aac_alloc(void *param, int bytes);
    static void aac_free(void *param, void *packet);
    static int aac_packet(void *param, const void *packet, int bytes, uint32_t ts, int flags);
};

// Converts the speed texts of the API ("1/16" .. "16", "-1/16" .. "-16",
// "100" for 16); any other text is 1.
double convert_speed(const char *text);

}  // namespace qorv::rtsplib
