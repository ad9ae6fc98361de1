// A Tolm client session of bridgeline on the framework's runtime: a
// second-level media server or a recorder that pulls a foreign camera's
// stream, plays back or downloads a recording, or talks to the camera.
//
// On the server thread it runs the handshake through the shared framer
// (TransportFramedSession): the play token is verified with the current
// stream secret, then the old one; a token that names a play mode admits
// that mode only, one that names none admits live only; a short token not
// yet known parks the session on the server until the inner HTTP API adds
// it (TolmServer::OnNewToken).  Admitted, it is handed to the worker of its
// stream key ("<device>_<channel %03d>_<stream type %02d>" for live, with
// the link key for the other modes), joins the stream's hub and from then
// on relays the client's playback and talk commands, talk audio and
// heartbeats to the hub, and queues what the hub sends it under the
// transports' queue policy (TransportClientSession with bridgeline's
// policy).  Time limits: identification 30 s, heartbeat 30 s, data 30 s
// while data is expected, a playback paused longer than 30 s.
//
// Thread: the server thread until the hand-over, then the stream's worker.
#pragma once

#include <cstdint>
#include <string>

#include "media_session/bridge_types.h"
#include "net/tolm_connection.h"
#include "transport/tolm_session_framer.h"
#include "transport/transport_client_session.h"
#include "transport/transport_tolm_session.h"

namespace Brakmont {

class BridgeSource;

// The stream key and, when it has none, the session id of a session's
// information: "<device>_<channel %03d>_<stream type %02d>" shared by every
// live viewer of a device channel; other modes add "_" and the link key, or
// without one the time and the session's number, a stream of its own.
void fill_session_keys(SessionInfo &s, unsigned long self, uint64_t nowMs);

// How bridgeline's client sessions differ from other transports'.
const TransportClientPolicy &bridge_client_policy();
TolmFramingPolicy bridge_session_framing();

class BridgeTolmSession : public ::TransportTolmSession {
public:
    static constexpr int kTimeoutS = 30;
    static constexpr uint64_t kPausedLimitMs = 30000;

    BridgeTolmSession(int fd, int log_handle, ::TolmServer *server);
    ~BridgeTolmSession() override;

    int start(::TolmWorker *worker) override;
    void conn_close() override;
    int on_message(OstnetSharedPtrMessage *msg, bool is_key_frame) override;
    bool check_timeout() override;
    void answer_token_refusal(const char *why) override;

    // Server thread: takes a verified token's claims and answers the
    // handshake; false when they do not admit the session (a mode the token
    // does not grant: nothing answered, or an access mode no source serves).
    bool accept_token(const TokenParam &param) override;
    // The play mode the client asked for: its handshake's (tests that admit
    // a session without a handshake name it here).
    void set_asked_mode(const std::string &mode) { m_asked_mode = mode; }

    // ---- called by the hub (worker thread) ----
    // The set-up trace, once per session.
    int send_trace(const std::string &text);
    // The source paces itself: the recording pacing is off.
    void set_no_drop_frames() { m_no_drop = true; }
    // The stream stopped under the session.
    void detach_stream() { m_hub = nullptr; set_source(nullptr); }

    const SessionInfo &info() const { return m_info; }
    // When the connection came (17 digits, the trace's).
    const std::string &conn_req_recv_time() const { return m_conn_req_recv_time; }

protected:
    TolmHandshakeOutcome on_handshake(const char *msg, int len, const TolmMessageHeader &hdr) override;
    int hand_over() override;
    int on_session_message(const char *msg, int len, const TolmMessageHeader &hdr) override;
    bool framing_open() const override { return m_fd >= 0; }

private:
    std::string prefix() const;
    int answer_handshake(int result);
    // The client's speed to the device (once per change).
    int apply_speed(const std::string &speed);
    bool paused() const;
    void leave_hub();

    SessionInfo m_info;
    std::string m_conn_req_recv_time;
    std::string m_asked_mode;
    std::string m_applied_speed;
    BridgeSource *m_hub = nullptr;
    bool m_no_drop = false;
    bool m_first_key_frame = true;
    bool m_trace_sent = false;
    bool m_was_paused = false;
    uint64_t m_paused_since_ms = 0;
    uint64_t m_last_ping_ms = 0;
    uint64_t m_last_data_ms = 0;
};

}  // namespace Brakmont
