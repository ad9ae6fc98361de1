// What the HTTP-FLV, HTTPS-FLV and websocket-FLV players share: the join of
// the stream's hub on the worker, the start of the upstream pull (straight
// to the token's transport, or through the playback service for a
// recording), the start gate (nothing before the first key piece, then the
// stream's FLV header block first) and the time-out rule of a player that
// only receives.
//
// The hub frames every FLV piece once per kind of player (an HTTP chunk or
// a websocket binary frame) and hands the same shared message to every
// player of that kind.
//
// Thread ownership: the server thread until the connection is handed over,
// then the stream's worker, which also runs its hub.
#pragma once

#include <cstdint>
#include <string>

#include "net/player_http.h"

#include "net/tolm_tls_connection.h"

class FlowcastSource;

// Message type of the player pieces in the send queue, and of the HTTP
// OPTIONS answer.
constexpr int FLOWCAST_MSG_PLAYER_DATA = 0x0901;
constexpr int FLOWCAST_MSG_OPTIONS = 0x0902;

// Connection kinds of the players.
enum FlowcastPlayerKind {
    FLOWCAST_KIND_HTTP_FLV = 4,
    FLOWCAST_KIND_HTTPS_FLV = 5,
    FLOWCAST_KIND_WS_FLV = 6,
};

// The result of a token check that waits for a short token's description.
constexpr int FLOWCAST_TOKEN_WAIT = 0x70000003;

class FlvPlayerConn : public TolmTlsConnection {
public:
    FlvPlayerConn(int fd, int log_handle, TolmServer *server, int kind);
    ~FlvPlayerConn() override;

    int kind() const { return m_kind; }
    bool is_ws_conn() const { return m_kind == FLOWCAST_KIND_WS_FLV; }
    bool is_http_conn() const { return m_kind == FLOWCAST_KIND_HTTP_FLV || m_kind == FLOWCAST_KIND_HTTPS_FLV; }

    // One framed FLV piece from the hub; null ends an HTTP response.  `file`,
    // when given, is where the hub also wrote the piece's bytes (the same
    // bytes), so that a plain-TCP player sends them from there.
    virtual int on_media(OstnetSharedPtrMessage *piece, bool key, const TolmFileRef *file = nullptr);
    // The hub's device side is online / gone.
    virtual int notify_client_device_online() = 0;
    virtual int notify_client_device_offline() = 0;
    // Ends of a stream that a websocket can tell.
    virtual void notify_client_event(const std::string &text) { (void)text; }
    virtual void notify_client_vod_over() {}

    void TokenParamSync(const TokenParam &param) override;
    int connect_to_device() override;
    bool check_timeout() override;
    bool is_media_message(const OstnetSharedPtrMessage &msg) const override;
    int start_client(TolmWorker *worker, const std::string &stream_name, const std::string &token,
                     const std::string &play_mode) override;
    const std::string &get_format() const { return m_format; }
    // The next run of the hub this player takes (the hub's bookkeeping).
    uint64_t &run_cursor() { return m_run_cursor; }
    // Its turn in flowcast's send pass: it takes the hub's waiting runs.
    void on_send_pass_turn() override;
    bool is_waiting_gate() const { return m_wait_iframe || m_wait_flv_header; }

protected:
    // Splits "/<mode>/<device>[.<format>]?token=<token>" and checks the
    // token: 0, FLOWCAST_TOKEN_WAIT, or -1 with the reason in m_refusal.
    int handle_parse_uri(const char *uri);
    // Joins the hub on the worker; then the subclass's answer rules.  -1
    // when there is no hub.
    int join_source(TolmWorker *worker);
    // Starts the pull for a hub that has no device side: 0, or -1 when the
    // player must be refused.
    int start_upstream();
    void leave_source();
    // Queues a copy of a shared message; 0 or -1.  With `file` (the same
    // bytes in the hub's send file) a plain-TCP player queues the range
    // instead, joined to the run of ranges at the end of its queue (one
    // sendfile for what it gets in a pass, and no kernel copy of the bytes
    // per player); a TLS player encrypts its own copy.
    int queue_copy(OstnetSharedPtrMessage *msg, const TolmFileRef *file = nullptr);
    int queue_bytes(const std::string &bytes, int type = FLOWCAST_MSG_PLAYER_DATA);
    void send_acc_blank_frame();
    // The answer's "Date:" value.
    static std::string http_date();

    int m_kind;
    FlowcastSource *m_flv_source = nullptr;
    bool m_wait_flv_header = true;
    bool m_wait_iframe = true;
    int m_blank_count = 0;
    uint64_t m_run_cursor = 0;
    bool m_close_requested = false;
    std::string m_format;
    std::string m_origin;  // the request's Origin header
    // Why handle_parse_uri refused the request (what the player is told).
    PlayerRefusal m_refusal = PlayerRefusal::BadRequest;
};
