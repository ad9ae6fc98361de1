/*
 * Runs one RTSP client: it connects, feeds received bytes, datagrams and ticks to an
 * RtspClientSession, and carries out what the session asks for in return, such as sending, opening
 * UDP ports and handing events and frames to the user's callbacks. Calls from the user's threads
 * check their arguments and post a task, and the worker then drives the session. What those
 * threads read back is mirrored into atomics or guarded by m_meta_mutex, while m_cb_mutex covers
 * callbacks and m_talk_mutex the packing of talk audio. The object must be owned by a shared_ptr
 * before start(), since tasks and connections are given shared_from_this(). It may be let go once
 * m_live_conns has fallen to 0 and m_released is set.
 */
#include "core/rtsp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "base/tolm_log.h"
#include "core/rtsp_connections.h"
#include "core/rtsp_core.h"
#include "core/rtsp_host.h"
#include "net/ostnet_connector.h"
#include "net/socket_utils.h"
#include "net/tolm_worker.h"
#include "rtp/payload/rtp-payload.h"

namespace qorv::rtsplib {

namespace {

// Talk packets of a back channel whose SDP names no packet time.
constexpr int kDefaultTalkPtimeMs = 20;

// The data type of what the client queues on its RTSP connection (requests,
// answers, interleaved talk and RTCP): never media a slow peer may lose.
constexpr int kRtspBytesType = 0x2201;

uint32_t random_u32()
{
    // One generator for each thread, so that no lock is needed.
    static thread_local std::mt19937 gen{std::random_device{}()};
    return gen();
}

RtspMediaMetaData to_api(const rtsp::MediaMetaData &m)
{
    RtspMediaMetaData out{};
    out.nVideoCodec = m.video_codec;
    out.nAudioCodec = m.audio_codec;
    out.nVideoWidth = m.video_width;
    out.nVideoHeight = m.video_height;
    out.nAudioChannels = m.audio_channels;
    out.nAudioSampleRate = m.audio_sample_rate;
    out.nAudioSampleBits = m.audio_sample_bits;
    out.dbVideoFramerate = m.video_framerate;
    // A duration outside 1 to 0x7ffffffe is given as 0, which keeps the cast to int in range:
    // 3000000000 becomes 0 and not a negative number.
    out.nDuration = m.duration > 0 && m.duration < 0x7fffffff ? (int)m.duration : 0;
    return out;
}

// The server's address and a port as a socket address; false when `ip` is
// neither an IPv4 nor an IPv6 literal.
bool peer_address(const std::string &ip, uint16_t port, struct sockaddr_storage *out, socklen_t *len)
{
    // a4 and a6 are two views of the same cleared storage, and len tells the caller which one was
    // filled. A port of 0 will do when just the address family is wanted, as in open_udp.
    memset(out, 0, sizeof(*out));
    auto *a4 = (struct sockaddr_in *)out;
    auto *a6 = (struct sockaddr_in6 *)out;
    if (inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        *len = sizeof(*a4);
        return true;
    }
    if (inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        *len = sizeof(*a6);
        return true;
    }
    return false;
}

// One UDP socket of the server's address family bound to its any-address
// and `port`, non-blocking; -1 when the port is taken.
int bind_udp(int family, uint16_t port, int rcvbuf)
{
    int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_storage a;
    memset(&a, 0, sizeof(a));
    socklen_t len;
    if (family == AF_INET6) {
        auto *a6 = (struct sockaddr_in6 *)&a;
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        a6->sin6_addr = in6addr_any;
        len = sizeof(*a6);
    } else {
        auto *a4 = (struct sockaddr_in *)&a;
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        a4->sin_addr.s_addr = htonl(INADDR_ANY);
        len = sizeof(*a4);
    }
    // No address reuse is requested, so a port in use makes bind fail and open_udp moves on to its
    // next pair.
    if (::bind(fd, (struct sockaddr *)&a, len) != 0) {
        ::close(fd);
        return -1;
    }
    // With rcvbuf 0 the system's default size stays. The result is not checked, because a smaller
    // buffer is no reason to give up the socket.
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    return fd;
}

}  // namespace

// The outcome of the TCP connect, on the worker.
class RtspClient::Connector : public COstnetConnectHandler {
public:
    Connector(RtspClient *client, int log_handle) : m_client(client), m_connector(log_handle) {}
    COstnetConnector &connector() { return m_connector; }
    void connect_cb(int result, int fd) override
    {
        RtspClient *c = m_client;
        if (result == OSTNET_CONNECT_OK && fd >= 0) {
            // Cleared first, so that connect_to, if this runs inside its connect() call, does not
            // report the attempt as failed.
            c->m_connecting = false;
            std::shared_ptr<RtspClient> self = c->shared_from_this();
            // The connection's idle limit is twice the sum of the session's two timeouts, so the
            // session has time to act first: 10000 and 5000 ms give 30000 ms.
            const uint32_t idle = c->m_limits.session.data_timeout_ms + c->m_limits.session.request_timeout_ms;
            auto *conn = new RtspTcpConnection(fd, self, c->m_log_handle, idle * 2);
            // Counted before the worker gets the connection, so that the matching on_conn_gone
            // always finds it in the count.
            c->m_live_conns.fetch_add(1);
            c->m_conn = conn;
            c->m_host->worker().add_new_conn(conn);
            return;
        }
        c->connect_failed("refused", true);
    }

private:
    RtspClient *m_client;
    COstnetConnector m_connector;
};

// Only the exact spellings of the table are known. "1/4" gives 0.25 and "100" gives 16, while
// null, "3" or "0.5" fall back to normal speed, 1.
double convert_speed(const char *text)
{
    static const struct {
        const char *text;
        double speed;
    } table[] = {{"-1/16", -0.0625}, {"1/16", 0.0625}, {"-1/8", -0.125}, {"1/8", 0.125}, {"-1/4", -0.25},
                 {"1/4", 0.25},      {"-1/2", -0.5},   {"1/2", 0.5},     {"-1", -1},      {"1", 1},
                 {"-2", -2},         {"2", 2},         {"-4", -4},       {"4", 4},        {"-8", -8},
                 {"8", 8},           {"-16", -16},     {"16", 16},       {"100", 16}};
    if (!text) return 1;
    for (const auto &e : table)
        if (strcmp(e.text, text) == 0) return e.speed;
    return 1;
}

RtspClient::RtspClient(uint32_t id, void *handle, const ClientStart &start, const ClientLimits &limits,
                       int log_handle)
    : m_id(id), m_handle(handle), m_log_handle(log_handle), m_limits(limits), m_start(start)
{
    // The shared session limits serve as a template, over which the values of this one client are
    // written.
    rtsp::ClientOptions o = limits.session;
    o.url = start.url;
    o.username = start.user;
    o.password = start.password;
    o.transport = start.udp ? rtsp::Transport::Udp : rtsp::Transport::Tcp;
    o.talk_mode = start.mode;
    o.start_clock = start.start_clock;
    m_session = std::make_unique<rtsp::RtspClientSession>(o, *this, (int)id);
    // The credentials live in the session's options only.
    m_start.password.assign(m_start.password.size(), '\0');
    // clear() by itself would leave the characters in the string's buffer, hence the overwriting
    // before it. m_start.mode is kept, as push_audio and talk_meta still read it.
    m_start.password.clear();
    m_start.user.clear();
    m_start.url.clear();
}

RtspClient::~RtspClient()
{
    // Closes descriptors that open_udp bound and connect_udp never handed to a connection.
    close_udp();
    if (m_aac_packer) rtp_payload_encode_destroy(m_aac_packer);
    TOLM_LOG_INFO(m_log_handle, "[rtsp][%u] RtspClient released", m_id);
}

bool RtspClient::valid() const { return m_session && m_session->valid(); }

void RtspClient::start(RtspHost *host)
{
    m_host = host;
    m_tasks = host->tasks();
    // Resolving may block; it happens here, on the caller's thread, so that
    // no worker ever waits for a name server.
    std::string ip = tolm_dns_resolve(m_session->host());
    std::shared_ptr<RtspClient> self = shared_from_this();
    TOLM_LOG_INFO(m_log_handle, "[rtsp][%u] connecting %s (%s)", m_id, m_session->log_url().c_str(),
                  ip.empty() ? "not resolved" : "resolved");
    // The host knows the client before the first task can run. An unresolved name is posted like a
    // good one, so that its failure is reported from the worker too.
    host->adopt(self);
    m_tasks->post([self, ip]() { self->connect_to(ip); });
}

// Runs on the worker, for the first connection as well as after a redirect. Its failures go
// through connect_failed, which tells the user and settles the release.
void RtspClient::connect_to(const std::string &ip)
{
    if (m_closed.load()) {
        connect_failed("closed before connect");
        return;
    }
    if (ip.empty()) {
        connect_failed("host not resolved");
        return;
    }
    m_peer_ip = ip;
    // After a redirect this replaces the connector of the earlier connection, which had to stay
    // while its own callback ran.
    m_connector = std::make_unique<Connector>(this, m_log_handle);
    // Set before connect(), as the callback may run inside that call. The callback clears it, and
    // the test after the call then leaves an outcome already handled alone.
    m_connecting = true;
    // With the worker's clock at 50000 and a timeout of 10000 ms, check_connect gives up from
    // 60000 on.
    m_connect_deadline = m_host->worker().get_current_ms() + m_limits.connect_timeout_ms;
    m_host->watch_connect(shared_from_this());
    int r = m_connector->connector().connect(m_host->worker().get_engine(), ip, m_session->port(),
                                             m_connector.get());
    // A connect that fails at once reports through the callback, or not at
    // all when the socket could not even be made.
    if (r < 0 && m_connecting) connect_failed("connect", false);
}

// True tells on_event that the redirect is being followed, and the user then gets no event for it.
// False lets the event go out as usual.
bool RtspClient::follow_redirect()
{
    if (m_closed.load() || m_session->redirect_url().empty()) return false;
    // The count is not reset by a successful redirect, so the limit covers the client's whole
    // life: with a limit of 3, the fourth redirect is refused.
    if (m_redirects >= m_limits.max_redirects) {
        TOLM_LOG_ERROR(m_log_handle, "[rtsp][%u] redirected more than %d times; not followed", m_id,
                       m_limits.max_redirects);
        return false;
    }
    ++m_redirects;
    m_redirecting = true;
    // Copied, because start_redirect replaces the session that owns the text.
    m_redirect_url = m_session->redirect_url();
    // The session asked for its connection to close; the new one starts
    // once it is gone (on_tcp_closed).
    return true;
}

void RtspClient::start_redirect()
{
    m_redirecting = false;
    rtsp::RtspUrl target;
    if (!rtsp::parse_rtsp_url(m_redirect_url, &target)) {
        // Set before the event so that the user finds the client finished, and so that
        // on_conn_gone can release it when the last connection goes.
        m_finished.store(true);
        deliver_event(RTSP_EVENT_REDIRECT);
        return;
    }
    rtsp::ClientOptions o = m_session->options();
    // Host names do not depend on case: Cam.local and cam.local are the same host and keep the
    // credentials.
    const bool same_host = strcasecmp(target.host.c_str(), m_session->host().c_str()) == 0;
    o.url = m_redirect_url;
    if (!same_host) {
        // Another host never learns the credentials given for this one.
        o.password.assign(o.password.size(), '\0');
        o.password.clear();
        o.username.clear();
    }
    // This destroys the old session, so it must not happen inside one of that session's own calls.
    // follow_redirect is called from there and therefore only notes the URL; on_tcp_closed comes
    // here after the session's call has returned.
    m_session = std::make_unique<rtsp::RtspClientSession>(o, *this, (int)m_id);
    o.password.assign(o.password.size(), '\0');
    TOLM_LOG_INFO(m_log_handle, "[rtsp][%u] redirect %d to %s (%s)", m_id, m_redirects, m_session->log_url().c_str(),
                  same_host ? "same host" : "another host, without credentials");
    // These flags still describe the old connection. Left true, m_tcp_closed_seen would make
    // on_udp_datagram drop the new session's media and on_tcp_closed ignore the new connection's
    // end.
    m_tcp_closed_seen = false;
    m_close_requested = false;
    m_close_deadline = 0;
    const std::string host = m_session->host();
    struct in6_addr a6;
    struct in_addr a4;
    // A literal address needs no lookup and is connected to at once, on this thread.
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
        connect_to(host);
        return;
    }
    // A name is resolved on a thread of its own, as at the start no worker
    // waits for a name server.
    std::shared_ptr<RtspClient> self = shared_from_this();
    // Its answer goes to the client's own worker, or nowhere once that
    // worker has ended meanwhile.
    std::shared_ptr<RtspHost::Tasks> tasks = m_tasks;
    // std::thread throws when the system grants no thread, and the client must then end with an
    // event instead of waiting for an answer. The captured self keeps the client alive during the
    // lookup.
    try {
        std::thread([self, tasks, host]() {
            std::string ip = tolm_dns_resolve(host);
            tasks->post([self, ip]() { self->connect_to(ip); });
        }).detach();
    } catch (...) {
        connect_failed("no resolver thread");
    }
}

// Returns whether the connect still has to be watched. A close or a passed deadline ends the
// attempt here, for a connect in progress makes no callback of its own at that moment.
bool RtspClient::check_connect(uint64_t now)
{
    if (!m_connecting) return false;
    if (m_closed.load()) {
        connect_failed("closed while connecting");
        return false;
    }
    if (now >= m_connect_deadline) {
        connect_failed("connect timed out");
        return false;
    }
    return true;
}

void RtspClient::connect_failed(const char *why, bool from_connector)
{
    // A client that has finished with no connect under way has been reported already; a second
    // CLOSED event would follow without this.
    if (m_finished.load() && !m_connecting) return;
    m_connecting = false;
    // A connect still in progress is abandoned here (socket closed, out of
    // the engine); from inside its own callback the connector stays until
    // the client goes.
    if (!from_connector) m_connector.reset();
    TOLM_LOG_ERROR(m_log_handle, "[rtsp][%u] connect failed (%s): %s", m_id, why, m_session->log_url().c_str());
    m_finished.store(true);
    deliver_event(RTSP_EVENT_CLOSED);
    // Comes after the event, so the client cannot count as releasable before the event is
    // delivered or stored. If a connection is still counted, on_conn_gone does the release
    // instead.
    if (m_live_conns.load() == 0) m_released.store(true);
}

void RtspClient::on_connected(RtspTcpConnection *conn, uint64_t now)
{
    m_conn = conn;
    // close() may have come while the connection was being made. The session is then not started,
    // and a deadline of now leaves no time to linger.
    if (m_closed.load()) {
        m_close_requested = true;
        m_close_deadline = now;
        return;
    }
    m_session->start(now);
    mirror_state();
}

void RtspClient::on_tcp_bytes(const uint8_t *data, size_t size, uint64_t now)
{
    // The clock moves before the bytes are parsed, so that what the session times from them starts
    // at their arrival.
    m_session->advance_clock(now);
    m_session->on_tcp_bytes(data, size);
    mirror_state();
}

// Tells whether a connection may be left without ticks. A pending close, a redirect or a finished
// session still needs work, and a loop callback has to be called during play. The atomics spare
// taking m_cb_mutex here.
bool RtspClient::tick_quiet() const
{
    return !m_closed.load() && !m_close_requested && !m_redirecting && !m_session->finished() &&
           !(m_playing.load() && m_has_loop.load());
}

void RtspClient::wake_connection()
{
    if (m_conn) m_conn->wake_send_pass();
}

void RtspClient::on_tcp_closed()
{
    // A second call must not start the redirect again or tell the session twice.
    if (m_tcp_closed_seen) return;
    m_tcp_closed_seen = true;
    m_session->on_tcp_closed();
    m_conn = nullptr;
    // Done before a redirect is started, because open_udp refuses a media index whose pair is
    // still held.
    close_udp();
    if (m_redirecting && !m_closed.load()) {
        start_redirect();
        return;
    }
    m_finished.store(true);
    mirror_state();
}

void RtspClient::on_tick(uint64_t now)
{
    // A plain load and store replaces an atomic increment; this counts correctly as long as a
    // single thread ticks the client.
    m_ticks.store(m_ticks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // Catches a close() whose posted task has not run yet, so the teardown does not wait for it.
    if (m_closed.load() && !m_close_requested) stop_on_worker();
    m_session->on_tick(now);
    mirror_state();
    if (m_playing.load() && !m_closed.load()) {
        std::lock_guard<std::recursive_mutex> lock(m_cb_mutex);
        // m_closed is tested again under the lock, as close() on another thread may have gone
        // through since the first test.
        if (!m_closed.load() && m_cb.loop) m_cb.loop(m_handle, m_cb.user);
    }
}

void RtspClient::on_conn_gone(const void *conn)
{
    // Connections are compared by address here and not used. After on_tcp_closed m_conn is null or
    // belongs to a new connection, so an old one that goes after a redirect does not finish the
    // client.
    if (conn == m_conn) {
        m_conn = nullptr;
        m_finished.store(true);
    }
    for (UdpPair &p : m_udp) {
        if (conn == p.rtp) p.rtp = nullptr;
        if (conn == p.rtcp) p.rtcp = nullptr;
    }
    // fetch_sub returns the count before the step, so 1 means the last one has gone. With one
    // media over UDP, the TCP, RTP and RTCP connections make 3, and the third to go releases the
    // client.
    if (m_live_conns.fetch_sub(1) == 1 && (m_finished.load() || m_closed.load())) m_released.store(true);
}

void RtspClient::on_udp_datagram(int media, bool rtcp, const uint8_t *data, size_t size, uint64_t now)
{
    // Once the TCP connection is closed the session has ended; datagrams still under way are
    // dropped.
    if (m_tcp_closed_seen) return;
    m_session->advance_clock(now);
    m_session->on_udp_datagram(media, rtcp, data, size);
    mirror_state();
    if (m_conn) m_conn->recheck_quiet();
}

// Copies what other threads may ask from the session into atomics and locked fields. It has to
// follow the calls that can change the session, or those threads go on seeing the old state.
void RtspClient::mirror_state()
{
    m_reply_code.store(m_session->last_status());
    // Paused counts as playing, since post_command would otherwise refuse the very resume() that
    // ends a pause.
    m_playing.store(m_session->state() == rtsp::SessionState::Playing ||
                    m_session->state() == rtsp::SessionState::Paused);
    // A session that finished because of a redirect does not finish the client.
    if (m_session->finished() && !m_redirecting) m_finished.store(true);
    // Refreshed from the session until a frame has brought its own record, which then takes
    // precedence.
    if (!m_meta_from_frame && m_meta_known && m_session->state() != rtsp::SessionState::Created) {
        // The media set up so far (their codecs and audio parameters).
        std::lock_guard<std::mutex> lock(m_meta_mutex);
        m_meta = to_api(m_session->metadata());
    }
    // Done once, when the media list first appears. The talk fields are written under the same
    // lock that push_audio and talk_meta read them under.
    if (!m_meta_known && !m_session->media().empty()) {
        std::lock_guard<std::mutex> lock(m_meta_mutex);
        m_meta = to_api(m_session->metadata());
        m_meta_known = true;
        int bc = m_session->back_channel();
        if (bc >= 0 && bc < (int)m_session->media().size()) {
            const rtsp::SessionMedia &m = m_session->media()[bc];
            m_back_channel = true;
            m_talk_rate = m.clock_rate;
            // A channel count of 0 is taken as mono, so that the packet size worked out from it is
            // not 0.
            m_talk_channels = m.channels > 0 ? m.channels : 1;
            m_talk_codec = m.codec;
            m_talk_payload = m.payload;
            m_talk_ptime = m.ptime_ms > 0 ? m.ptime_ms : kDefaultTalkPtimeMs;
        }
    }
    // Waits for play because the sequence number may come from the server's RTP-Info. An
    // m_talk_ssrc of 0 means not chosen yet; the "| 1u" keeps a random one from being 0 and chosen
    // again.
    if (m_back_channel && m_talk_ssrc == 0 && m_playing.load()) {
        std::lock_guard<std::mutex> lock(m_meta_mutex);
        int bc = m_session->back_channel();
        if (bc >= 0 && bc < (int)m_session->media().size()) {
            const rtsp::SessionMedia &m = m_session->media()[bc];
            m_talk_ssrc = m.ssrc ? m.ssrc : (random_u32() | 1u);
            m_talk_seq_start = m.has_rtp_info ? (uint16_t)m.rtp_info_seq : (uint16_t)random_u32();
        }
    }
}

void RtspClient::stop_on_worker()
{
    // The deadline is set by the first request alone, so repeated calls do not prolong the linger
    // time.
    if (!m_close_requested && m_host)
        m_close_deadline = m_host->worker().get_current_ms() + m_limits.close_linger_ms;
    m_close_requested = true;
    // No connection stands yet, so there is nothing to send a TEARDOWN on.
    if (m_connecting) {
        connect_failed("closed while connecting");
        return;
    }
    if (m_session && !m_session->finished()) m_session->teardown();
    // Its send passes see the close through (close_due).
    wake_connection();
    // Without a TCP connection no later close will finish the client, so it is done here. UDP
    // connections still counted put off the release to on_conn_gone.
    if (!m_conn) {
        m_finished.store(true);
        if (m_live_conns.load() == 0) m_released.store(true);
    }
}

// Each half of a pair is either a raw descriptor owned by the client or a connection the worker
// knows, which is asked to close. The reset makes a second call harmless; the later on_conn_gone
// finds no match and just lowers the count.
void RtspClient::close_udp()
{
    for (UdpPair &p : m_udp) {
        if (p.rtp) p.rtp->conn_close();
        else if (p.rtp_fd >= 0) ::close(p.rtp_fd);
        if (p.rtcp) p.rtcp->conn_close();
        else if (p.rtcp_fd >= 0) ::close(p.rtcp_fd);
        p = UdpPair();
    }
}

// ---- callbacks ----

void RtspClient::set_callbacks(const Callbacks &cb, FrameSlot slot)
{
    std::lock_guard<std::recursive_mutex> lock(m_cb_mutex);
    if (m_closed.load()) return;
    // After a failed request or login the callbacks are gone for good, and a new registration is
    // ignored.
    if (m_cb_forgotten) return;
    // Copied field by field, as assigning the whole record would wipe the frame callback set
    // earlier through the other slot.
    m_cb.event = cb.event;
    m_cb.command = cb.command;
    m_cb.loop = cb.loop;
    m_cb.user = cb.user;
    callbacks_changed_locked();
    // When both frame slots are set, the one-time-stamp callback is used.
    if (slot == FrameSlot::OneTimeStamp) m_cb.frame = cb.frame;
    else m_cb.frame_v2 = cb.frame_v2;
    m_cb_set = true;
    if (cb.loop && m_tasks) {
        // Played already and left alone as quiet: ticked again from now on.
        std::shared_ptr<RtspClient> self = shared_from_this();
        m_tasks->post([self]() { self->wake_connection(); });
    }
    if (!m_early.empty() && m_tasks) {
        // Delivered on the worker like every other event.
        std::shared_ptr<RtspClient> self = shared_from_this();
        m_tasks->post([self]() {
            std::lock_guard<std::recursive_mutex> l(self->m_cb_mutex);
            self->flush_early_events_locked();
        });
    }
}

void RtspClient::flush_early_events_locked()
{
    // The conditions are tested anew for each event, because a callback may call close(), which
    // empties the queue. The event is popped before the call, so a nested delivery does not repeat
    // it.
    while (!m_early.empty() && m_cb_set && !m_closed.load() && !m_cb_forgotten) {
        int code = m_early.front();
        m_early.pop_front();
        if (m_cb.event) m_cb.event(m_handle, code, m_cb.user);
        if (code == RTSP_EVENT_REQUEST_FAILED || code == RTSP_EVENT_AUTH_FAILED) {
            m_cb_forgotten = true;
            m_cb = Callbacks();
            callbacks_changed_locked();
            m_early.clear();
        }
    }
}

// A client whose connect failed before set_callbacks still holds its CLOSED event, and is kept
// until a registration has received it. After close() nobody waits for events, so m_released is
// enough.
bool RtspClient::releasable() const
{
    if (!m_released.load()) return false;
    if (m_closed.load()) return true;
    std::lock_guard<std::recursive_mutex> lock(m_cb_mutex);
    return (m_cb_set || m_cb_forgotten) && m_early.empty();
}

size_t RtspClient::early_events() const
{
    std::lock_guard<std::recursive_mutex> lock(m_cb_mutex);
    return m_early.size();
}

void RtspClient::deliver_event(int code)
{
    // Held during the callback, which is what makes close() on another thread wait for it to
    // return. Being recursive, it lets the callback call back into the client.
    std::lock_guard<std::recursive_mutex> lock(m_cb_mutex);
    if (m_closed.load() || m_cb_forgotten) {
        TOLM_LOG_INFO(m_log_handle, "[rtsp][%u] event %d not delivered (stopped)", m_id, code);
        return;
    }
    if (!m_cb_set) {
        // When the queue is full the newest event is lost and the older ones are kept.
        if ((int)m_early.size() < m_limits.max_early_events) m_early.push_back(code);
        else TOLM_LOG_WARN(m_log_handle, "[rtsp][%u] event %d dropped: too many before registration", m_id, code);
        return;
    }
    // Events stored earlier go out before this one, even if the task posted by set_callbacks has
    // not run.
    flush_early_events_locked();
    // One of those callbacks may have closed the client or been a final failure.
    if (m_cb_forgotten || m_closed.load()) return;
    if (m_cb.event) m_cb.event(m_handle, code, m_cb.user);
    if (code == RTSP_EVENT_REQUEST_FAILED || code == RTSP_EVENT_AUTH_FAILED) {
        m_cb_forgotten = true;
        m_cb = Callbacks();
        callbacks_changed_locked();
    }
}

void RtspClient::close()
{
    // Must precede the flag below: flush_talk does nothing once m_closed is set, and its packets
    // have to be queued ahead of stop_on_worker.
    flush_talk();
    {
        // Waits for a callback running on the worker; from inside a
        // callback of this client the lock is already held and the flag is
        // seen by every later delivery.
        std::lock_guard<std::recursive_mutex> lock(m_cb_mutex);
        if (m_closed.exchange(true)) return;
        m_cb = Callbacks();
        callbacks_changed_locked();
        m_early.clear();
    }
    // Never started, so no worker holds anything and the client can be released at once.
    if (!m_tasks) {
        m_released.store(true);
        return;
    }
    // Once its worker has ended the client has ended with it (abandon).
    std::shared_ptr<RtspClient> self = shared_from_this();
    m_tasks->post([self]() { self->stop_on_worker(); });
}

// Does on the calling thread what stop_on_worker does in a task, as an ended worker runs no more
// tasks. No TEARDOWN is sent.
void RtspClient::abandon()
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_cb_mutex);
        m_closed.store(true);
        m_cb = Callbacks();
        callbacks_changed_locked();
        m_early.clear();
    }
    // A connect in progress leaves the engine now, while it still stands;
    // sockets not yet handed to the worker are closed.  The connections the
    // worker held are gone already (they told the client so).
    m_connecting = false;
    m_connector.reset();
    close_udp();
    m_finished.store(true);
    if (m_live_conns.load() == 0) m_released.store(true);
    TOLM_LOG_INFO(m_log_handle, "[rtsp][%u] ended with its worker", m_id);
}

// ---- Sink ----

bool RtspClient::send_tcp(const uint8_t *data, size_t size)
{
    // A message is queued whole or refused. With a limit of 1048576 and 1048000 bytes waiting, 576
    // more are taken and 600 are not.
    if (!m_conn || m_conn->get_fd() < 0) return false;
    if (m_conn->get_queued_bytes() + size > m_limits.max_send_queue_bytes) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                         "[rtsp][%u] send queue full (%llu bytes)", m_id,
                         (unsigned long long)m_conn->get_queued_bytes());
        return false;
    }
    const bool queued = m_conn->add_send_data(reinterpret_cast<const char *>(data), (int)size, kRtspBytesType) == 0;
    // Written by the next send pass, which may otherwise leave a quiet
    // connection alone.
    wake_connection();
    return queued;
}

bool RtspClient::open_udp(int media, rtsp::UdpPorts *local)
{
    // The upper bound keeps a large index from growing m_udp without limit.
    if (media < 0 || media >= 64) return false;
    if ((int)m_udp.size() <= media) m_udp.resize((size_t)media + 1);
    // Taken after the resize, which may move the elements.
    UdpPair &p = m_udp[(size_t)media];
    if (p.rtp_fd >= 0 || p.rtp) return false;
    // RTP gets an even port and RTCP the next one. For 20001 to 20010, lo becomes 20000 and there
    // are 5 pairs, the last being 20008 and 20009.
    const int lo = m_limits.udp_port_min & ~1, hi = m_limits.udp_port_max;
    const int pairs = (hi - lo) / 2;
    if (pairs <= 0) return false;
    // A random start spreads the clients of many processes over the range;
    // the search is bounded by udp_port_tries pairs.
    struct sockaddr_storage peer;
    socklen_t peer_len = 0;
    // Only the family is needed here; the server's ports are not known until connect_udp.
    const int family = peer_address(m_peer_ip, 0, &peer, &peer_len) ? peer.ss_family : AF_INET;
    int k = (int)(random_u32() % (uint32_t)pairs);
    for (int t = 0; t < m_limits.udp_port_tries; t++, k = (k + 1) % pairs) {
        const uint16_t port = (uint16_t)(lo + 2 * k);
        int a = bind_udp(family, port, m_limits.udp_receive_buffer);
        if (a < 0) continue;
        int b = bind_udp(family, (uint16_t)(port + 1), 0);
        // A pair is of use only when both ports are free, so the first is given back. Nothing is
        // stored in p until both are bound.
        if (b < 0) {
            ::close(a);
            continue;
        }
        p.rtp_fd = a;
        p.rtcp_fd = b;
        p.rtp_port = port;
        local->rtp = port;
        local->rtcp = (uint16_t)(port + 1);
        return true;
    }
    TOLM_LOG_ERROR(m_log_handle, "[rtsp][%u] no free UDP port pair for media %d after %d tries", m_id, media,
                   m_limits.udp_port_tries);
    return false;
}

void RtspClient::connect_udp(int media, const rtsp::UdpPorts &server)
{
    if (media < 0 || media >= (int)m_udp.size()) return;
    UdpPair &p = m_udp[(size_t)media];
    // The pair was never opened or has been handed over already.
    if (p.rtp_fd < 0 || p.rtcp_fd < 0) return;
    struct sockaddr_storage a;
    socklen_t len = 0;
    if (!peer_address(m_peer_ip, 0, &a, &len)) return;
    // Connected sockets take datagrams from the server's ports only, and
    // send only there.
    if (server.rtp && peer_address(m_peer_ip, server.rtp, &a, &len)) ::connect(p.rtp_fd, (struct sockaddr *)&a, len);
    // For a port of 0 the connect is skipped and the socket accepts any sender.
    if (server.rtcp && peer_address(m_peer_ip, server.rtcp, &a, &len))
        ::connect(p.rtcp_fd, (struct sockaddr *)&a, len);
    std::shared_ptr<RtspClient> self = shared_from_this();
    p.rtp = new UdpClient(p.rtp_fd, self, media, false, m_log_handle);
    p.rtcp = new UdpClient(p.rtcp_fd, self, media, true, m_log_handle);
    // The descriptors now belong to the two connections; -1 keeps close_udp from closing them a
    // second time.
    p.rtp_fd = p.rtcp_fd = -1;
    m_live_conns.fetch_add(2);
    m_host->worker().add_new_conn(p.rtp);
    m_host->worker().add_new_conn(p.rtcp);
}

bool RtspClient::send_udp(int media, bool rtcp, const uint8_t *data, size_t size)
{
    if (media < 0 || media >= (int)m_udp.size()) return false;
    // Null before connect_udp and after the connection has gone; the send then reports failure.
    UdpClient *c = rtcp ? m_udp[(size_t)media].rtcp : m_udp[(size_t)media].rtp;
    return c && c->send_datagram(data, size);
}

void RtspClient::on_event(int code)
{
    TOLM_LOG_INFO(m_log_handle, "[rtsp][%u] event %d", m_id, code);
    if (code == rtsp::kEventRedirect && follow_redirect()) return;
    // Set before the callback, as is the mirrored reply code, so a user who asks from inside the
    // callback sees the state that belongs to the event.
    if (rtsp::client_event_is_final(code)) m_finished.store(true);
    mirror_state();
    deliver_event(code);
}

// What data points to depends on the code: a float for scale and speed, an int in milliseconds for
// seek, characters for a clock seek, otherwise null. It refers to locals here, so it is valid only
// during the callback.
void RtspClient::on_command_result(const rtsp::CommandResult &r)
{
    std::lock_guard<std::recursive_mutex> lock(m_cb_mutex);
    if (m_closed.load() || !m_cb.command) return;
    // Speed answers carry the rate the server says it plays at.
    float f = (float)r.answered;
    int pos = (int)r.position_ms;
    std::string clock = r.clock;
    void *data = nullptr;
    switch (r.code) {
    case rtsp::kCmdScale:
    case rtsp::kCmdSpeed: data = &f; break;
    case rtsp::kCmdSeek: data = &pos; break;
    case rtsp::kCmdSeekClock: data = clock.data(); break;
    default: break;
    }
    m_cb.command(m_handle, r.code, r.result, data, m_cb.user);
}

void RtspClient::on_frame(const rtsp::ClientFrame &f)
{
    // m_meta_mutex is taken further down while this lock is held. Code that holds m_meta_mutex
    // must therefore not take m_cb_mutex, or two threads could block each other.
    std::lock_guard<std::recursive_mutex> lock(m_cb_mutex);
    if (m_closed.load() || (!m_cb.frame && !m_cb.frame_v2)) return;
    RtspMediaMetaData *meta = nullptr;
    if (f.metadata) {
        // Kept in a member, apart from m_meta, so that the pointer given to the callback is not to
        // a record other threads read under the lock.
        m_frame_meta = to_api(*f.metadata);
        meta = &m_frame_meta;
        m_meta_from_frame = true;
        std::lock_guard<std::mutex> l(m_meta_mutex);
        m_meta = m_frame_meta;
    } else if (!m_meta_from_frame && m_session) {
        // No frame carried the record yet: the session's, for a caller that
        // asks from inside this callback.
        std::lock_guard<std::mutex> l(m_meta_mutex);
        m_meta = to_api(m_session->metadata());
        m_meta_known = true;
    }
    if (m_cb.frame)
        m_cb.frame(m_handle, f.type, f.data, (int)f.size, (unsigned long)f.pts_ms, meta, m_cb.user);
    else
        m_cb.frame_v2(m_handle, f.type, f.data, (int)f.size, (unsigned long)f.pts_ms, 0, meta, m_cb.user);
}

void RtspClient::close_connection()
{
    // Bytes already queued get the linger time to leave before the connection is closed.
    if (!m_close_requested && m_host)
        m_close_deadline = m_host->worker().get_current_ms() + m_limits.close_linger_ms;
    m_close_requested = true;
    if (m_redirecting) return;  // a new connection follows
    m_finished.store(true);
    // With a connection still counted, on_conn_gone does the release.
    if (!m_conn && m_live_conns.load() == 0) m_released.store(true);
}

// ---- API side ----

int RtspClient::talk_meta(int *rate, int *channels, int *codec) const
{
    // Without talk mode the answer is -1 whatever the server offers. The three outputs are
    // optional and may be null.
    if (m_start.mode <= 0) return -1;
    std::lock_guard<std::mutex> lock(m_meta_mutex);
    if (!m_back_channel) return -1;
    if (rate) *rate = m_talk_rate;
    if (channels) *channels = m_talk_channels;
    if (codec) *codec = m_talk_codec;
    return 0;
}

int RtspClient::media_meta(RtspMediaMetaData *out) const
{
    std::lock_guard<std::mutex> lock(m_meta_mutex);
    if (!m_meta_known || !out) return -1;
    *out = m_meta;
    return 0;
}

// Returns 0 once the task is posted, not once the command has worked; a refusal by the session is
// just logged. fn runs later on the worker, so it has to capture by value.
template <class F>
int RtspClient::post_command(F fn)
{
    if (!m_playing.load()) return RTSP_ERR_NOT_PLAYING;
    std::shared_ptr<RtspClient> self = shared_from_this();
    const bool posted = m_tasks->post([self, fn]() {
        // The state is tested again, since the client may have closed between the post and this
        // run.
        if (self->m_closed.load() || !self->m_session || self->m_session->finished()) return;
        int r = fn(*self->m_session);
        if (r != 0) TOLM_LOG_WARN(self->m_log_handle, "[rtsp][%u] command not sent: %d", self->m_id, r);
        self->mirror_state();
    });
    return posted ? 0 : -1;
}

// Unlike post_command this does not ask for play, so it can be used from start() on, which sets
// m_tasks.
void RtspClient::enable_keepalive(bool on)
{
    std::shared_ptr<RtspClient> self = shared_from_this();
    m_tasks->post([self, on]() {
        if (self->m_session) self->m_session->set_keepalive(on);
        self->wake_connection();
    });
}

int RtspClient::pause()
{
    return post_command([](rtsp::RtspClientSession &s) { return s.pause(); });
}

int RtspClient::resume()
{
    // Resuming is a plain PLAY, without a new position.
    return post_command([](rtsp::RtspClientSession &s) { return s.play(); });
}

int RtspClient::seek(int position_ms)
{
    if (position_ms < 0) return -1;
    return post_command([position_ms](rtsp::RtspClientSession &s) { return s.seek_npt(position_ms); });
}

int RtspClient::seek_clock(const std::string &clock)
{
    if (clock.empty() || clock.size() > 63) return -1;
    return post_command([clock](rtsp::RtspClientSession &s) { return s.seek_clock(clock); });
}

int RtspClient::scale(double value)
{
    // Written as a negated range so that NaN, for which both comparisons are false, is refused.
    // Negative values pass, but those too near 0 do not.
    if (!(value >= -16 && value <= 16) || std::fabs(value) < 0.001) return -1;
    return post_command([value](rtsp::RtspClientSession &s) { return s.scale(value); });
}

int RtspClient::speed(double value)
{
    // Unlike scale, speed has to be above 0: -1 is refused here, and so is NaN.
    if (!(value > 0 && value <= 16)) return -1;
    return post_command([value](rtsp::RtspClientSession &s) { return s.speed(value); });
}

// ---- talk ----

RtspClient::TalkPacking RtspClient::talk_packing_locked() const
{
    // The caller holds m_meta_mutex; the copy returned can be used after it is released.
    TalkPacking t;
    t.payload = m_talk_payload;
    t.ssrc = m_talk_ssrc;
    t.channels = m_talk_channels > 0 ? m_talk_channels : 1;
    // The packet time the back channel asks for (a G.711 byte is one sample
    // of one channel), at most talk_packet_payload bytes.
    const int cap = m_limits.talk_packet_payload > 0 ? m_limits.talk_packet_payload : 1200;
    const int64_t rate = m_talk_rate > 0 ? m_talk_rate : 8000;
    // At 8000 Hz, 20 ms and one channel this is 160 bytes. At 48000 Hz and two channels it would
    // be 1920, which a cap of 1200 cuts down.
    int64_t bytes = rate * m_talk_ptime / 1000 * t.channels;
    if (bytes > cap) bytes = cap;
    t.packet_bytes = (size_t)(bytes > 0 ? bytes : 1);
    return t;
}

void RtspClient::pack_g711(const TalkPacking &t, const uint8_t *data, int len, uint32_t ts, bool flush,
                           std::vector<std::vector<uint8_t>> *out)
{
    // What does not fill a packet waits for the next frame (or the close).
    if (!m_talk_cutter_set) {
        // The packet size is fixed by the first audio; later calls do not change it.
        m_talk_cutter.reset(t.packet_bytes, t.channels);
        m_talk_cutter_set = true;
    }
    // Marker bit and payload type: type 8 gives 0x88.
    const uint8_t pt = (uint8_t)(0x80 | (t.payload & 0x7f));
    auto packet = [&](const uint8_t *payload, size_t n, uint32_t stamp) {
        std::vector<uint8_t> p(12 + n);
        // Version 2 with no padding, extension or contributing sources, hence a header of exactly
        // 12 bytes: 160 bytes of audio make a packet of 172. The fields below are in network byte
        // order.
        p[0] = 0x80;
        p[1] = pt;
        p[2] = (uint8_t)(m_talk_seq >> 8);
        p[3] = (uint8_t)m_talk_seq;
        p[4] = (uint8_t)(stamp >> 24);
        p[5] = (uint8_t)(stamp >> 16);
        p[6] = (uint8_t)(stamp >> 8);
        p[7] = (uint8_t)stamp;
        p[8] = (uint8_t)(t.ssrc >> 24);
        p[9] = (uint8_t)(t.ssrc >> 16);
        p[10] = (uint8_t)(t.ssrc >> 8);
        p[11] = (uint8_t)t.ssrc;
        memcpy(p.data() + 12, payload, n);
        m_talk_seq++;
        out->push_back(std::move(p));
    };
    if (len > 0) m_talk_cutter.push(data, (size_t)len, ts, packet);
    if (flush) m_talk_cutter.flush(packet);
}

// The packer writes straight into a new element of the list that push_audio set up, so nothing is
// copied. Outside such a call m_aac_out is null and the request is refused.
void *RtspClient::aac_alloc(void *param, int bytes)
{
    RtspClient *c = static_cast<RtspClient *>(param);
    if (!c->m_aac_out || bytes <= 0 || bytes > 65535) return nullptr;
    c->m_aac_out->emplace_back((size_t)bytes);
    return c->m_aac_out->back().data();
}

// The buffers belong to the packet list and go with it, so there is nothing to free.
void RtspClient::aac_free(void *, void *) {}

int RtspClient::aac_packet(void *param, const void *packet, int bytes, uint32_t, int)
{
    RtspClient *c = static_cast<RtspClient *>(param);
    if (!c->m_aac_out || c->m_aac_out->empty()) return -1;
    std::vector<uint8_t> &last = c->m_aac_out->back();
    // Only the buffer handed out last is accepted. It may have been asked for larger than needed:
    // 1400 bytes requested and 300 used leave a packet of 300.
    if (packet != last.data() || bytes <= 0 || (size_t)bytes > last.size()) return -1;
    last.resize((size_t)bytes);
    c->m_aac_bytes += (size_t)bytes;
    return 0;
}

// Runs on the caller's thread: it packs the audio and leaves the sending to the worker. It gives
// 22 when talk was not asked for at the start and 21 when there is no back channel.
int RtspClient::push_audio(const uint8_t *data, int len, uint32_t ts)
{
    if (m_start.mode <= 0) return 22;
    if (!m_playing.load()) return RTSP_ERR_NOT_PLAYING;
    if (m_closed.load() || m_finished.load()) return -1;
    if (!data || len <= 0 || len > m_limits.max_talk_frame) return -1;
    uint32_t ssrc;
    int codec, payload;
    uint16_t seq_start;
    TalkPacking packing;
    {
        // The values are copied and the lock is released before m_talk_mutex is taken, so the two
        // are not nested.
        std::lock_guard<std::mutex> lock(m_meta_mutex);
        if (!m_back_channel) return 21;
        ssrc = m_talk_ssrc;
        codec = m_talk_codec;
        payload = m_talk_payload;
        seq_start = m_talk_seq_start;
        packing = talk_packing_locked();
    }
    std::lock_guard<std::mutex> talk(m_talk_mutex);
    // The starting number is used once; later packets count on from there.
    if (!m_talk_seq_set) {
        m_talk_seq = seq_start;
        m_talk_seq_set = true;
    }
    std::vector<std::vector<uint8_t>> packets;
    if (codec == RTSP_CODEC_AAC) {
        if (!m_aac_packer) {
            struct rtp_payload_t h = {&RtspClient::aac_alloc, &RtspClient::aac_free, &RtspClient::aac_packet};
            m_aac_packer = rtp_payload_encode_create(payload, "mpeg4-generic", m_talk_seq, ssrc, &h, this);
            if (!m_aac_packer) return -1;
        }
        m_aac_out = &packets;
        int r = rtp_payload_encode_input(m_aac_packer, data, len, ts);
        // Points to a local list, so it must not outlast the call.
        m_aac_out = nullptr;
        if (r != 0) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                             "[rtsp][%u] talk AAC packing failed: %d", m_id, r);
            return -1;
        }
    } else {
        pack_g711(packing, data, len, ts, false, &packets);
    }
    size_t bytes = 0;
    for (const auto &p : packets) bytes += p.size();
    return queue_talk(std::move(packets), bytes);
}

void RtspClient::flush_talk()
{
    // Audio that cannot be sent any more is left where it is.
    if (m_closed.load() || m_finished.load() || !m_playing.load()) return;
    TalkPacking packing;
    {
        std::lock_guard<std::mutex> lock(m_meta_mutex);
        packing = talk_packing_locked();
    }
    std::vector<std::vector<uint8_t>> packets;
    {
        std::lock_guard<std::mutex> talk(m_talk_mutex);
        // Nothing is held back, as is the case with AAC, which does not use the cutter.
        if (m_talk_cutter.held() == 0) return;
        pack_g711(packing, nullptr, 0, 0, true, &packets);
    }
    size_t bytes = 0;
    for (const auto &p : packets) bytes += p.size();
    queue_talk(std::move(packets), bytes);
}

int RtspClient::queue_talk(std::vector<std::vector<uint8_t>> packets, size_t bytes)
{
    if (packets.empty()) return 0;
    // Counts bytes that wait for the worker: with a limit of 64000 and 63900 waiting, a packet of
    // 172 is refused. The frame is dropped whole.
    if (m_talk_queued.load() + (int)bytes > m_limits.max_talk_queued) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS,
                         "[rtsp][%u] talk frame dropped: %d bytes wait already", m_id, m_talk_queued.load());
        return -1;
    }
    m_talk_queued.fetch_add((int)bytes);
    std::shared_ptr<RtspClient> self = shared_from_this();
    // Shared so that copying the task copies a pointer and not the packets.
    auto shared = std::make_shared<std::vector<std::vector<uint8_t>>>(std::move(packets));
    const bool posted = m_tasks->post([self, shared, bytes]() {
        // Taken off first, before the early return, so the count also falls when nothing is sent.
        self->m_talk_queued.fetch_sub((int)bytes);
        // Audio taken before a close still goes out: the close's TEARDOWN
        // is queued behind it.
        if (!self->m_session || self->m_session->finished()) return;
        const int bc = self->m_session->back_channel();
        for (const auto &p : *shared) {
            int r = self->m_session->send_media_packet(bc, false, p.data(), p.size());
            if (r != 0) {
                TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, self->m_log_handle, TOLM_FRAME_LOG_MS,
                                 "[rtsp][%u] talk packet not sent: %d", self->m_id, r);
                // The rest of the frame is dropped after a failed packet.
                break;
            }
        }
    });
    if (posted) return 0;
    // The task will not run, so its bytes are taken off here.
    m_talk_queued.fetch_sub((int)bytes);
    return -1;
}

}  // namespace qorv::rtsplib
