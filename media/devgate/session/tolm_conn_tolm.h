// devgate's Tolm session: one class for both sides of a stream.  A client
// session (a player-facing server or the recorder that wants the stream) and
// a device session (the maker's device that feeds it) differ by the role of
// the handshake, and the role must be one the token allows: a one-time device
// token admits the device side only, a media token (JWT or short token) the
// client side only.
//
// Admission runs on the server thread; once admitted the session is handed to
// the worker of its device stream key, where it joins its Source, asks the
// device through unitdesk to connect back when needed, relays messages
// between the device and the clients, bounds its send queue by play mode and
// raises the time-out notices.
//
// Thread: the server thread until the hand-over, then the stream's worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "devgate_connection.h"
#include "devgate_messages.h"
#include "net/tolm_connection.h"
#include "tolm/tolm_message.h"
#include "transport/session_policy.h"
#include "transport/tolm_session_framer.h"
#include "transport/transport_client_session.h"

class TolmMessage;
struct cJSON;

namespace devgate {

class DevgateSource;

// Session states (m_status).
enum {
    TOLM_SESSION_HANDSHAKE = 0,
    TOLM_SESSION_ADMITTED = 1,
    TOLM_SESSION_NOTIFIED = 2,   // failed or notified: the next time-out closes
    TOLM_SESSION_CLOSED = 3,
};

// Results of the handshake step besides 0 (refused) and -1 (close).
constexpr int TOLM_SESSION_ADMIT = 0x71000002;
constexpr int TOLM_SESSION_VERIFY_PENDING = 0x71000003;

// Queue bounds: the transports' one policy (transport/session_policy.h) and
// devgate's talk marks.
constexpr int LIVE_KEY_FRAME_CLEAN = (int)TRANSPORT_LIVE_KEY_FRAME_CLEAN;
constexpr int LIVE_MAX_QUEUED = (int)TRANSPORT_LIVE_MAX_QUEUED;
constexpr int VOD_PAUSE_QUEUED = (int)TRANSPORT_VOD_PAUSE_QUEUED;
constexpr int VOD_RESUME_QUEUED = (int)TRANSPORT_VOD_RESUME_QUEUED;
constexpr int TALK_CLEAN_QUEUED = 75;
constexpr int TALK_RESUME_QUEUED = 9;
// Unparsed bytes a session may hold together with the read just taken: a
// message of the longest payload that is short of one byte, plus a whole
// read behind it (a smaller bound closes a sound device whose long frame
// arrives in pieces).
constexpr int SESSION_LEFTOVER_SIZE = TOLM_HEADER_SIZE + (int)DEVGATE_MAX_PAYLOAD_LEN + TOLM_READ_AREA_SIZE;
// The framing of devgate's sessions: every message, the handshake included,
// at most DEVGATE_MAX_PAYLOAD_LEN, and only the types devgate knows.
TolmFramingPolicy devgate_session_framing();
// Pongs a peer may have waiting for it (answered, not yet written to its
// socket) when it sends another ping; past it the peer is closed.
constexpr int TOLM_MAX_UNREAD_PONGS = (int)TRANSPORT_MAX_UNREAD_ANSWERS;
// Least time between two lines of a kind a peer can repeat (queue clean-ups).
constexpr int TOLM_SESSION_REPEAT_LOG_MS = 5000;
constexpr int UNITDESK_ERROR_OFFLINE = TRANSPORT_UNITDESK_ERROR_OFFLINE;
// How devgate's client sessions differ from other transports': role 1 is
// the client; "download" names a download too; a token without a play mode
// grants any; a live clean-up keeps the frame that caused it; the first
// time-out sends a notice, which counts as an abort notice, and the next
// one (or one after a failure notice) closes the session.
const TransportClientPolicy &devgate_client_policy();

class TolmConnTolm : public DevgateConnection, private TransportFramedSession {
public:
    TolmConnTolm(int fd, int log_handle, ::TolmServer *server);
    ~TolmConnTolm() override;

    int start(::TolmWorker *worker) override;
    void conn_close() override;
    int process_http_client_resp(HttpClientResp *resp) override;
    int on_message(OstnetSharedPtrMessage *msg, bool is_key_frame) override;
    int notify_device_client_offline() override;
    int notify_device_client_online() override;
    int notify_device_vod_play_or_pause(const std::string &speed) override;
    bool check_timeout() override;
    bool check_and_enable_vod_down_talk_readable() override;
    bool is_over_limit() override { return m_over_limit; }
    void MediaSessionInfoSync(const TokenParam *param) override;
    int parse_message(char *data, int len) override;
    // A short token refused after its Redis lookup: the handshake refusal
    // a refusal found at once gets.
    void answer_token_refusal(const char *why) override;

    // Client-side notices called by the Source.
    int notify_client_device_offline();
    int notify_client_device_online();
    int notify_client_talk_readble(bool flag);

    // Queues the handshake answer (the server's public key for a device).
    int HandsharkResponse(int result);
    int restart();
    int get_conn_status() const { return m_status; }

    // New messages for this client (the caller owns them); null when there
    // is nothing to send.
    OstnetSharedPtrMessage *get_device_limit_msg();
    OstnetSharedPtrMessage *get_client_media_passwd_msg();

    // Device request bodies (JSON, at most 2048 characters).
    std::string generator_live_request(const std::string &method);
    std::string generator_vod_request(const std::string &method);
    std::string generator_talk_start_request(const std::string &method);
    void AddUuid();

    // ---- for tests and the server ----
    const std::string &get_one_time_token() const { return m_uuid; }
    bool is_rtmp_push() const { return m_rtmp_push; }
    const std::string &get_vod_speed() const { return m_client.vod_speed(); }
    const std::string &get_vod_control_speed() const { return m_client.vod_control_speed(); }
    devgate::DevgateSource *get_devgate_source() const { return m_dsource; }
    bool is_waiting_key_frame() const { return m_client.waiting_key_frame(); }
    PlayMode get_mode() const { return m_client.mode(); }
    // Pongs queued for the peer and not yet written out.
    int get_unread_pongs() const { return m_client.unread_answers(); }


private:
    // The framer's session side (transport/tolm_session_framer.h).
    TolmHandshakeOutcome on_handshake(const char *msg, int len, const TolmMessageHeader &hdr) override;
    int hand_over() override;
    int on_session_message(const char *msg, int len, const TolmMessageHeader &hdr) override;
    bool framing_open() const override { return m_fd >= 0 && m_status != TOLM_SESSION_CLOSED; }

protected:
    // Protected so that tests can set up a session without a socket.
    // A whole handshake message: TOLM_SESSION_ADMIT, TOLM_SESSION_VERIFY_PENDING,
    // 0 (refused and answered) or -1 (close).
    int handle_handshake(const char *msg, int len, const TolmMessageHeader &hdr);
    int recv_interlacd_message(const char *msg, int len, const TolmMessageHeader &hdr);
    // Tests: a session admitted without a handshake (in the play mode set).
    void admit_for_test()
    {
        m_client.set_play_mode(m_identity.play_mode);
        m_framer.admit();
    }
    using DevgateConnection::handle_https_resp;
    int handle_https_resp(const std::string &method, int error_code);
    int make_device_request(bool restarting);
    std::string device_request_body(const std::string &method, bool with_stream_id, bool vod);
    void forward_from_client(const char *msg, int len, uint16_t type);
    void forward_to_clients(const char *msg, int len, uint16_t type, bool key_frame);
    int queue_notice(uint16_t type, int32_t event);
    void leave_source();

    devgate::DevgateSource *m_dsource = nullptr;
    bool m_first_key_frame = true;
    int m_device_timeout = 30000;
    // A device session's clock of the stream's clients.
    uint64_t m_client_mark_ms;
    int m_client_timeout = 30000;
    int m_data_timeout = 15000;
    // The read side: unparsed bytes between reads and the handshake phase.
    TolmSessionFramer m_framer{devgate_session_framing()};
    // The client rules every transport shares, with devgate's policy (a
    // device session uses its data clock and notices too).
    TransportClientSession m_client{*this, devgate_client_policy()};
    std::string m_uuid;
    bool m_rtmp_push = false;
    int m_status = TOLM_SESSION_HANDSHAKE;
    bool m_over_limit = false;
    bool m_close_when_sent = false;   // the device left: close once the notice is out
};

}  // namespace devgate

// The maker behind both Tolm listeners of devgate's server (the role and the
// token decide the side, not the listener).
::TolmConnection *devgate_new_tolm_session(int fd, int log_handle, ::TolmServer *server, int kind);
