// The websocket-FLV player: an upgrade request on
// "/<mode>/<device>[.flv]?token=..." (RFC 6455 opening handshake, version
// 13) answered 101 once the stream's device side is online, then one FLV
// piece per binary frame, a ping every 15 s, and close frames for the ends
// of a stream (1000 "vod over", 1011 with a device event's text).
//
// Frames from the player are judged as RFC 6455 asks of a server: an
// unmasked frame, reserved bits, a reserved opcode, a fragmented or
// over-long control frame or an over-long frame fail the connection (close
// 1002 or 1009, then the socket closes).  Pings are answered with a pong
// carrying the same payload; a close is answered and ends the connection;
// data the player sends is not used.  Failed upgrades get 400 (405 for a
// method other than GET) without any upgrade header.
//
// Thread ownership: the server thread until the hand-over, then the worker.
#pragma once

#include <string>
#include <vector>

#include "flv_player_conn.h"
#include "websocket/websocket_packet.h"

class FlowcastConfig;
class FlowcastServer;
struct http_parser_t;
class WebSocketPacket;

constexpr uint64_t FLOWCAST_WS_PING_MS = 15000;
// Longest frame a player may send (it sends only control frames).
constexpr uint64_t FLOWCAST_WS_MAX_IN_FRAME = 4096;
constexpr int FLOWCAST_WS_MAX_REQUEST = 4095;
// Close status of a stream ended by a device event: 1011, an unexpected
// condition (1006 may not be sent in a close frame, RFC 6455 7.4.1).
constexpr uint16_t FLOWCAST_WS_CLOSE_EVENT = 1011;

class WebSocketConnection : public FlvPlayerConn {
public:
    // `server` is the one that accepted the player (never null); its
    // configuration gives the origins and, for wss, the certificate.
    WebSocketConnection(int fd, int log_handle, FlowcastServer *server);
    ~WebSocketConnection() override;

    int start(TolmWorker *worker) override;
    void conn_close() override;
    // The token's record never came, or came and was refused.
    void answer_token_refusal(const char *why) override;
    void check_keep_alive() override;
    int parse_message(char *data, int len) override;
    int on_media(OstnetSharedPtrMessage *piece, bool key, const TolmFileRef *file = nullptr) override;
    int notify_client_device_online() override;
    int notify_client_device_offline() override;
    void notify_client_event(const std::string &text) override;
    void notify_client_vod_over() override;

    bool upgrade_answered() const { return m_upgrade_answered; }
    bool close_sent() const { return m_close_sent; }

    // The upgrade request's header checks (0 or -1).
    static int check_param_validity(http_parser_t *parser, std::string *key, int log_handle);

private:
    int handle_ws_upgrade_request(char *data, int len, int *consumed);
    // 101, or a refused upgrade (the status with `text` as body).
    int send_ws_upgrade_response(int status, const char *text = nullptr);
    // A well-formed upgrade that cannot be served: 101, then a close
    // frame that says why.
    int refuse_ws(PlayerRefusal why);
    int on_recved_ws_data(unsigned char *data, size_t len, size_t *used);
    void fail_connection(uint16_t code, const char *why);
    int send_ws_control_frame(int type, const std::string &payload);
    // Writes at once on the server thread; 0 when all is written.
    bool flush_on_server_thread();

    FlowcastConfig &m_flowcast_config;
    http_parser_t *m_parser = nullptr;
    bool m_upgrade_accepted = false;
    bool m_upgrade_answered = false;
    bool m_refused = false;
    bool m_started = false;
    std::string m_key;
    bool m_close_received = false;
    bool m_close_sent = false;
    uint64_t m_last_ping_ms = 0;
    std::vector<uint8_t> m_continuation;
    WebSocketMessageTracker m_messages;  // the order of the player's data frames
};
