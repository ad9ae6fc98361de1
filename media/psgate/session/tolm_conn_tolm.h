// A Tolm client session of psgate: a player-facing server, a recorder or
// another consumer that opened a stream.  On the server thread it runs the
// handshake with the token check; the play mode and role it declares must be
// ones its token allows (a device-side role and talk need a token made for
// them).  Once admitted it is handed to the worker of its stream key, joins
// the stream's Source and, when the stream has no device side yet, has
// unitdesk make the camera send media to a borrowed port.  Afterwards it
// relays frames and commands, keeps its send queue bounded, and raises the
// time-out and event notices.
//
// Thread: the server thread until the hand-over, then the stream's worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/tolm_connection.h"
#include "ps_connection.h"
#include "talk_info.h"
#include "tolm/tolm_message.h"
#include "tolm_connector.h"
#include "transport/session_policy.h"
#include "transport/tolm_session_framer.h"
#include "transport/transport_client_session.h"

class TolmMessage;
class HttpClientResp;
struct cJSON;

namespace psgate {

class PsgateSource;
class TolmConnectionHelperManager;

enum {
    PS_SESSION_HANDSHAKE = 0,
    PS_SESSION_RUNNING = 1,
    PS_SESSION_CLOSED = 2,
};

// Queue policy: the transports' one (transport/session_policy.h).
constexpr size_t PS_LIVE_KEY_FRAME_CLEAN = TRANSPORT_LIVE_KEY_FRAME_CLEAN;
constexpr size_t PS_LIVE_MAX_QUEUED = TRANSPORT_LIVE_MAX_QUEUED;
constexpr size_t PS_VOD_PAUSE_QUEUED = TRANSPORT_VOD_PAUSE_QUEUED;
constexpr size_t PS_VOD_RESUME_QUEUED = TRANSPORT_VOD_RESUME_QUEUED;
// Bytes a session may hold unparsed together with the read just taken: a
// message of the longest payload that is short of one byte, plus a whole
// read behind it (a smaller bound closes a sound peer whose long message
// arrives in pieces).
constexpr int PS_MAX_READ_LEFT = TOLM_HEADER_SIZE + (int)TOLM_MAX_PAYLOAD_LEN + TOLM_READ_AREA_SIZE;
// The framing of psgate's client sessions: a handshake is JSON, later
// messages may be as long as Tolm allows, and every type reaches the session
// (it skips the ones it does not know).
TolmFramingPolicy ps_session_framing();
constexpr uint64_t PS_TIMEOUT_CLOSE_AFTER_MS = 10000;
constexpr int PS_PORT_ATTEMPTS = 10;
// Answers to a peer's own requests it may leave unread, i.e. that its
// socket has not taken yet; a request past them closes the session.
constexpr size_t PS_MAX_UNREAD_ANSWERS = TRANSPORT_MAX_UNREAD_ANSWERS;

// Event notices (transport/transport_events.h).
constexpr int PS_NOTICE_NO_DEVICE = TRANSPORT_EVENT_NO_DEVICE;
constexpr int PS_NOTICE_NO_DATA = TRANSPORT_EVENT_NO_DATA;
constexpr int PS_NOTICE_DEVICE_ABORT = TRANSPORT_EVENT_DEVICE_ABORT;
constexpr int PS_NOTICE_ABORT_0305 = TRANSPORT_EVENT_DEVICE_KEEPALIVE_LOST;

// How psgate's client sessions differ from other transports': roles 1 and 3
// are clients; a token without a play mode grants live, playback and
// download (talk needs a token made for it); a live clean-up restarts the
// client at the next key frame; a download's speed "100" is consumed; every
// time-out firing sends its notice and one more than PS_TIMEOUT_CLOSE_AFTER_MS
// after the first closes the session.
const TransportClientPolicy &ps_client_policy();

// Whether a token's play mode admits the mode and role a peer declares.
// Role 0 (device side) is never admitted by a play token in psgate: its
// device sides are the camera connections.  Role 1 and 3 need the token's
// play mode (an empty token mode admits live, playback and download).
bool token_allows(const std::string &token_mode, const std::string &declared_mode, int role);

class TolmConnTolm : public TolmConnection, private TransportFramedSession {
public:
    TolmConnTolm(int fd, int log_handle, ::TolmServer *server);
    ~TolmConnTolm() override;

    void MediaSessionInfoSync(const TokenParam *param) override;
    int start(::TolmWorker *worker) override;
    void conn_close() override;
    int process_http_client_resp(HttpClientResp *resp) override;
    int on_message(OstnetSharedPtrMessage *msg, bool is_key_frame) override;
    int notify_client_device_offline() override;
    int notify_client_device_online() override;
    int notify_client_device_event(int type, int event) override { return send_notify_event(type, event); }
    bool check_timeout() override;
    bool check_and_enable_vod_down_talk_readable() override;
    int parse_message(char *data, int len) override;

    int send_notify_event(int type, int event);
    int notify_client_device_playback_over();
    int notify_client_talk_readble(bool) { return 0; }
    int HandsharkResponse(int result);
    int restart();
    // unitdesk's answer: method, error code and message, result object.
    using TolmConnection::handle_https_resp;
    int handle_https_resp(const std::string &method, int error_code, const std::string &message,
                          const cJSON *result);

    // ---- accessors for the server and tests ----
    int get_state() const { return m_state; }
    psgate::PsgateSource *get_ps_source() const { return m_ps_source; }
    bool is_waiting_key_frame() const { return m_client.waiting_key_frame(); }
    bool has_device_request() const { return m_device_request; }
    int get_borrow_port() const { return m_borrow_port; }
    const TALKINFO &get_talk_info() const { return m_talk; }
    std::shared_ptr<GbCkeckInfo> get_check_info() const { return m_gb_check_info; }
    const std::string &get_vod_speed() const { return m_client.vod_speed(); }
    const std::string &get_vod_control_speed() const { return m_client.vod_control_speed(); }
    bool has_sent_abort_notify() const { return m_client.abort_sent(); }
    PlayMode get_mode() const { return m_client.mode(); }
    const std::string &get_client_public_key() const { return m_client_public_key; }
    int get_device_timeout() const { return m_device_timeout; }
    int get_data_timeout() const { return m_date_timeout; }
    // The verified token's play mode (what the token allows).
    const std::string &get_token_play_mode() const { return m_token_play_mode; }

    // Tests: a running session of the given mode and role joined to a
    // Source without handshake or worker.
    void set_running_for_test(const std::string &mode, int role, psgate::PsgateSource *source);

    void set_client_public_key(const std::string &key) { m_client_public_key = key; }

    // Media password for this client: a new 0x0103 message, or null.
    OstnetSharedPtrMessage *get_client_media_passwd_msg();

private:
    // The framer's session side (transport/tolm_session_framer.h).
    TolmHandshakeOutcome on_handshake(const char *msg, int len, const TolmMessageHeader &hdr) override;
    int hand_over() override;
    int on_session_message(const char *msg, int len, const TolmMessageHeader &hdr) override;
    bool framing_open() const override { return m_fd >= 0 && m_state != PS_SESSION_CLOSED; }

    int recv_interlacd_message(const char *msg, int len, uint16_t type);
    void check_keep_alive() override;
    int queue_message(TolmMessage &msg);
    int setup_device_side();
    int start_connection_helper_namager();
    int start_connection_helper_namager_for_talk();
    int send_device_request();
    int send_play_or_talk_start(const std::string &method);
    void leave_source();

    int m_state = PS_SESSION_HANDSHAKE;
    bool m_device_request = false;
    psgate::PsgateSource *m_ps_source = nullptr;
    int m_borrow_port = -1;
    // The port a manager listens on for this session's stream start.
    int m_listen_port = 0;
    TALKINFO m_talk;
    std::shared_ptr<GbCkeckInfo> m_gb_check_info;
    std::string m_client_public_key;
    std::string m_token_play_mode;
    int m_device_timeout = 30000;
    int m_date_timeout = 15000;
    // The read side: unparsed bytes between reads and the handshake phase.
    TolmSessionFramer m_framer{ps_session_framing()};
    // The client rules every transport shares, with psgate's policy.
    TransportClientSession m_client{*this, ps_client_policy()};
    uint64_t m_frame_count = 0;
};

// The maker the server's Tolm listener uses.
::TolmConnection *new_tolm_session(int fd, int log_handle, ::TolmServer *server);

}  // namespace psgate
