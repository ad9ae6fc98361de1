// The client side of a first-level transport's Tolm session: what every
// transport (psgate, devgate and the later ones) does alike for a consumer
// that opened one of its streams, whatever its device side is.
//
//  - the play mode, read once at the handshake into PlayMode;
//  - whether a token's play mode grants the mode and role a peer declares;
//  - the queue policy of what the stream sends the client: a live client
//    whose queue grows drops its queued frames and restarts at a key frame,
//    a playback or download client pauses the device side instead and has it
//    resumed at the client's own speed once its queue has drained;
//  - the client's playback speed requests;
//  - answers to the peer's own requests (pongs, talk-start answers), of which
//    a peer may leave only TRANSPORT_MAX_UNREAD_ANSWERS unread;
//  - event notices, at most one of the abort notices per session;
//  - the device and data time-outs and what a session does when they pass.
//
// A transport's session owns one TransportClientSession, bound to its
// connection (the send queue), and hands it the transport's differences as a
// TransportClientPolicy when it is built.  The session keeps its own
// handshake, device requests and message relay; it calls in here for the
// rules above.  The numbers of the queue policy are the transports' one set
// (transport/session_policy.h).
//
// Thread: the thread that owns the connection (the server thread for the
// handshake, then the stream's worker).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/play_mode.h"
#include "transport/session_policy.h"
#include "transport/tolm_session_framer.h"
#include "transport/transport_events.h"

class OstnetSharedPtrMessage;
class TolmConnection;
class TolmMessage;
class TransportSource;

// Stream types a client may move its live session to (0x0212).
constexpr int TRANSPORT_MAX_STREAM_TYPE = 10;
// Whether a client's stream type change moves its session: another type,
// and one that exists.
constexpr bool transport_stream_type_change_applies(int requested, int current)
{
    return requested != current && requested >= 0 && requested <= TRANSPORT_MAX_STREAM_TYPE;
}

// What tells one transport's client sessions from another's.
struct TransportClientPolicy {
    // The handshake roles that make a client (every other is refused or is
    // the transport's device side).  Null: role 1 only.
    bool (*is_client_role)(int role) = nullptr;
    // Whether "download" names a download as "down" does.
    bool download_alias = false;
    // What a token without a play mode grants: every mode (true) or live,
    // playback and download only (false: talk needs a token made for it).
    bool empty_grant_admits_any = false;
    // Whether such a token grants live only (wins over the above).
    bool empty_grant_live_only = false;
    // Whether a live clean-up also drops the frames up to the next key frame
    // (the one that caused it included), so that the client restarts at a
    // picture it can decode; otherwise only the queued frames go.
    bool live_clean_waits_key_frame = false;
    // Whether a download's speed request "100" (as fast as the device can)
    // is consumed: a download already runs at that speed.
    bool download_ignores_full_speed = false;
    // Whether the time-out notices count as abort notices (the first abort
    // notice of a session is the last one it gets).
    bool timeout_notice_is_abort = false;
    // What ends a session whose time-outs keep passing:
    //  - close_after_grace: every firing sends its notice; a firing more than
    //    grace_ms after the first notice closes the session;
    //  - close_when_notified: the first firing of a session that has had no
    //    failure notice yet sends its notice; a firing after a notice (of a
    //    time-out or a failure) closes it;
    //  - close_silently: the first firing closes the session, no notice.
    enum class TimeoutClose : uint8_t { close_after_grace, close_when_notified, close_silently };
    TimeoutClose timeout_close = TimeoutClose::close_when_notified;
    uint64_t grace_ms = 10000;
    // Pacing of a recording whose client reads slowly (queue and
    // resume_if_drained): a paused device side is paused again while the
    // queue stays full, at most every vod_repause_ms (UINT64_MAX: paused
    // once); it is resumed only vod_resume_ms after the last pause (0: as
    // soon as the queue has drained); past vod_drop_queued queued messages
    // the queued frames go even while paused (SIZE_MAX: never).
    uint64_t vod_repause_ms = UINT64_MAX;
    uint64_t vod_resume_ms = 0;
    size_t vod_drop_queued = SIZE_MAX;
};

// Whether a token granting `granted` (its play mode text, empty when it
// names none) admits a peer that declared `asked`, under `policy`.
bool transport_token_grants(const TransportClientPolicy &policy, const std::string &granted,
                            const std::string &asked);

// The framer's session side as every transport's Tolm session wires it
// (transport/tolm_session_framer.h): a session whose token is not known yet
// waits on its server under the protocol word "tolm" and its device id,
// faults are logged in one form, and the log handle and socket are its
// connection's.  The session derives from it (privately) and adds the
// handshake, the hand-over, its messages and whether it still reads.
class TransportFramedSession : public TolmFramedSession {
protected:
    explicit TransportFramedSession(TolmConnection &conn) : m_framed_conn(conn) {}
    TransportFramedSession(const TransportFramedSession &) = delete;
    TransportFramedSession &operator=(const TransportFramedSession &) = delete;

    int park() override;
    // Hands the admitted session to the worker of `worker_key`: the
    // handshake answer leaves first, since the worker may start the session
    // at once.  0, or -1.
    int hand_over_to(const std::string &worker_key);
    void on_framing_fault(TolmFramingFault fault, const TolmMessageHeader &hdr) override;
    int framing_log_handle() const override;
    int framing_fd() const override;

private:
    TolmConnection &m_framed_conn;
};

class TransportClientSession {
public:
    TransportClientSession(TolmConnection &conn, const TransportClientPolicy &policy);
    ~TransportClientSession();
    TransportClientSession(const TransportClientSession &) = delete;
    TransportClientSession &operator=(const TransportClientSession &) = delete;

    const TransportClientPolicy &policy() const { return m_policy; }
    // The clock of the recording pacing (milliseconds); null: the
    // connection's.  For tests of the pacing's times.
    void set_clock(uint64_t (*clock)()) { m_clock = clock; }

    // ---- admission ----
    // Reads the play mode the peer declared (once, at its handshake).
    void set_play_mode(const std::string &text) { m_mode = play_mode_of(text, m_policy.download_alias); }
    PlayMode mode() const { return m_mode; }
    bool is_live() const { return m_mode == PlayMode::live; }
    bool is_talk() const { return m_mode == PlayMode::talk; }
    bool is_recording() const { return play_mode_is_recording(m_mode); }
    bool is_client_role(int role) const;
    // transport_token_grants under this session's policy.
    bool token_grants(const std::string &granted, const std::string &asked) const
    {
        return transport_token_grants(m_policy, granted, asked);
    }

    // ---- what the stream sends the client ----
    // The queue policy, then a shared copy of `msg` queued: 0, 0 when the
    // policy dropped it, or -1 (no copy, or the queue refused it).  `client`
    // is whether the session is the stream's client (only a client has the
    // playback rules); `source` is the stream's hub (may be null).
    int queue(OstnetSharedPtrMessage *msg, bool is_key_frame, bool client, TransportSource *source);
    bool waiting_key_frame() const { return m_wait_key_frame; }
    // The stream starts again (another stream type): from a key frame.
    void wait_key_frame() { m_wait_key_frame = true; }
    // A playback or download client whose queue has drained (to
    // TRANSPORT_VOD_RESUME_QUEUED) has its device side play at the client's
    // speed again when it was paused for it.  Every send pass.
    void resume_if_drained(bool client, TransportSource *source);

    // ---- playback speed ----
    // A speed request of the client: false when it is consumed (a download
    // at full speed, by policy), true when it becomes the client's speed and
    // goes on to the device.
    bool on_speed_request(const std::string &speed);
    const std::string &vod_speed() const { return m_vod_speed; }
    const std::string &vod_control_speed() const { return m_vod_control_speed; }

    // ---- answers to the peer's requests ----
    // Queues `msg` as an answer: 0, or -1 when the peer already left
    // TRANSPORT_MAX_UNREAD_ANSWERS answers unread or the queue refused it
    // (the session is to close).  `request` names the request in the log.
    int answer(TolmMessage &msg, const char *request);
    // A pong to a ping.
    int answer_ping();
    // Answers queued and not yet written out (or dropped with the queue).
    int unread_answers() const { return *m_unread_answers; }

    // ---- notices ----
    // Queues an event notice of `type` carrying `event`; an abort notice
    // after the session's first one is only logged.  0, or -1.
    int notice(uint16_t type, int32_t event);
    bool abort_sent() const { return m_abort_sent; }

    // ---- time-outs ----
    // Clocks of the device and data checks, reset when the session starts
    // on its worker or moves to another stream.
    void reset_clocks(uint64_t now_ms);
    // Every arrival from the stream counts as data (queue does this).
    void touch_data(uint64_t now_ms) { m_data_clock = now_ms; }
    // Whether no data came for more than `timeout_ms` (resets the clock when
    // it fires).  A paused recording never times out.
    bool data_timed_out(uint64_t now_ms, int timeout_ms);
    // Whether the stream had no device side for more than `timeout_ms`.
    bool device_timed_out(uint64_t now_ms, bool device_online, int timeout_ms);

    enum class TimeoutAction : uint8_t {
        none,      // nothing fired
        notified,  // a notice was queued (or dropped, see the policy)
        close,     // the session is to close
    };
    // The client's checks of a send pass: the device time-out, and unless
    // the session talks the data time-out, which wins when both fire; then
    // the notice and the closing rule of the policy.  `notified` is whether
    // the session already sent a failure notice (close_when_notified).
    TimeoutAction check_timeouts(uint64_t now_ms, bool device_online, int device_timeout_ms, int data_timeout_ms,
                                 bool notified);
    // What a fired time-out `event` does under the policy's closing rule.
    TimeoutAction on_timeout_event(uint16_t event, uint64_t now_ms, bool notified);

private:
    TolmConnection &m_conn;
    TransportClientPolicy m_policy;
    PlayMode m_mode = PlayMode::other;
    bool m_wait_key_frame = true;
    std::string m_vod_speed = "1";
    std::string m_vod_control_speed = "1";
    bool m_abort_sent = false;
    uint64_t m_device_clock = 0;
    uint64_t m_data_clock = 0;
    uint64_t m_first_timeout_notice_ms = 0;
    // When the device side was last paused or resumed for the queue.
    uint64_t m_vod_ctrl_ms = 0;
    uint64_t (*m_clock)() = nullptr;
    uint64_t now_ms() const;
    // Shared with the queued answers, which count themselves out when the
    // framework releases them (written, dropped or freed with the queue), so
    // that the count stays right for answers that outlive the session.
    std::shared_ptr<int> m_unread_answers = std::make_shared<int>(0);
};
