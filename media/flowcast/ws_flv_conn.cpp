/*
 * Serves FLV to a player over a websocket, from the HTTP upgrade request to the close frame. Bytes
 * enter at parse_message, which feeds the HTTP parser until the request is accepted and the frame
 * decoder afterwards. The 101 answer to a good request waits until start() finds a stream or the
 * source reports the device online. While m_worker is null the connection flushes its own output;
 * later it sets m_close_requested instead. The flags for accepted, answered, refused, close sent
 * and close received decide what may still be read or sent.
 */
#include "ws_flv_conn.h"

#include <strings.h>

#include <cstring>

#include "base/tolm_log.h"
#include "base/tolm_utils.h"
#include "flowcast_config.h"
#include "flowcast_server.h"
#include "flowcast_source.h"
#include "flv_httpd.h"
#include "net/http_parser.h"
#include "net/tolm_conn_httpd.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "tolm/ostnet_message.h"
#include "websocket/websocket_packet.h"

namespace {

// Finds `pattern` anywhere in a header value, ignoring case, so a list such as "keep-alive,
// Upgrade" matches "upgrade". A missing header arrives as null and does not match.
bool contains_nocase(const char *value, const char *pattern)
{
    if (value == nullptr) return false;
    size_t n = strlen(pattern);
    for (const char *p = value; *p != '\0'; ++p)
        if (strncasecmp(p, pattern, n) == 0) return true;
    return false;
}

}  // namespace

WebSocketConnection::WebSocketConnection(int fd, int log_handle, FlowcastServer *server)
    : FlvPlayerConn(fd, log_handle, server, FLOWCAST_KIND_WS_FLV), m_flowcast_config(server->flowcast_config())
{
    // Creation can fail without stopping the constructor; handle_ws_upgrade_request then returns
    // -1 on the first data.
    m_parser = http_parser_create(HTTP_PARSER_REQUEST, static_cast<uint32_t>(log_handle));
    if (m_parser != nullptr) {
        http_parser_set_log_id(m_parser, log_handle);
        http_parser_set_max_content(m_parser, FLOWCAST_WS_MAX_REQUEST);
    }
    if (m_flowcast_config.wss_uses_tls())
        set_certificate(m_flowcast_config.get_https_cert_path(), m_flowcast_config.get_https_key_path(),
                        m_flowcast_config.get_https_key_passwd());
    m_last_ping_ms = get_current_ms();
    TOLM_LOG_INFO(m_log_handle, "WebSocketConnection contruction success:%p", static_cast<void *>(this));
}

WebSocketConnection::~WebSocketConnection()
{
    http_parser_destroy(m_parser);
    TOLM_LOG_INFO(m_log_handle, "WebSocketConnection destruction success:%p", static_cast<void *>(this));
}

// Checks the headers a websocket handshake needs and returns 0 or -1. `key` is written after the
// last check has passed, so it is untouched on failure, and it may be null.
int WebSocketConnection::check_param_validity(http_parser_t *parser, std::string *key, int log_handle)
{
    if (parser == nullptr) {
        TOLM_LOG_ERROR(log_handle, "check_param_validity parse is nullptr");
        return -1;
    }
    const char *connection = http_get_header_by_name(parser, "Connection");
    if (!contains_nocase(connection, "upgrade")) {
        TOLM_LOG_ERROR(log_handle, "check_param_validity Connection is not upgrade or ipgrade");
        return -1;
    }
    if (!contains_nocase(http_get_header_by_name(parser, "Upgrade"), "websocket")) {
        TOLM_LOG_ERROR(log_handle, "check_param_validity Upgrade is not websocket");
        return -1;
    }
    const char *version = http_get_header_by_name(parser, "Sec-WebSocket-Version");
    if (version == nullptr || strcmp(version, "13") != 0) {
        TOLM_LOG_ERROR(log_handle, "check_param_validity Sec-WebSocket-Version is not 13");
        return -1;
    }
    const char *k = http_get_header_by_name(parser, "Sec-WebSocket-Key");
    if (k == nullptr) {
        TOLM_LOG_ERROR(log_handle, "check_param_validity Sec-WebSocket-Key is not exist");
        return -1;
    }
    // The key must be 16 bytes in base64. The decoded bytes are not kept: the accept value is
    // computed from the encoded text.
    if (base64_decode(k).size() != 16) {
        TOLM_LOG_ERROR(log_handle, "check_param_validity decoded Sec-WebSocket-Key len is not 16");
        return -1;
    }
    if (key != nullptr) *key = k;
    return 0;
}

// Sends from the server's thread while no worker does it. The batch bound keeps one connection
// from holding that thread for long, and the loop also stops once the socket is closed or not
// writable. True means that nothing is left in the queue, in a send under way or in the buffer.
bool WebSocketConnection::flush_on_server_thread()
{
    for (int i = 0; i < TOLM_MAX_SEND_BATCHES && m_fd >= 0 && m_writable && (is_sending() || get_send_queue_size() > 0); ++i)
        do_real_send();
    return get_send_queue_size() == 0 && !is_sending() && get_buffered_bytes() == 0;
}

// Takes one read. -1 reports a failure to the caller, while 0 covers waiting for more, an ended
// connection and a failure whose close frame still has to go out.
int WebSocketConnection::parse_message(char *data, int len)
{
    // Bytes kept from the last read are joined in front of the new ones, and `data` and `len` then
    // describe the joined buffer.
    if (get_left_data_size() > 0 && move_left_data_to_new_buffer(&data, &len) != 0) return -1;
    if (m_refused || m_close_sent || m_close_received) return 0;  // nothing more is read
    int consumed = 0;
    if (!m_upgrade_accepted) {
        if (len > FLOWCAST_WS_MAX_REQUEST) {
            TOLM_LOG_WARN(m_log_handle, "http read too longer, len=%d", len);
            return -1;
        }
        int r = handle_ws_upgrade_request(data, len, &consumed);
        if (r != 1) return r;  // waiting, refused or handed over
        return 0;
    }
    size_t pos = 0;
    // One read can hold several frames. The socket and the close flag are tested again each time
    // because handling a frame can close the connection.
    while (pos < static_cast<size_t>(len) && m_fd >= 0 && !m_close_sent) {
        size_t used = 0;
        int r = on_recved_ws_data(reinterpret_cast<unsigned char *>(data) + pos, static_cast<size_t>(len) - pos, &used);
        if (r == WS_NEED_MORE_DATA) break;
        if (r < 0) return 0;  // the connection is failing; its close frame goes out first
        pos += used;
    }
    if (m_fd < 0) return 0;
    // An incomplete frame waits for the next read: of 10 bytes with a 6-byte ping in front, the
    // last 4 are saved. Once a close frame has gone out the rest is discarded instead.
    if (pos < static_cast<size_t>(len) && !m_close_sent) return save_left_data_to_buffer(data + pos, len - static_cast<int>(pos));
    clear_left_data();
    return 0;
}

// Feeds the parser and acts when the request is complete. `n` goes in as the number of bytes
// offered and comes back as the number not used, so 500 bytes with 20 left over give 480 consumed.
int WebSocketConnection::handle_ws_upgrade_request(char *data, int len, int *consumed)
{
    if (m_parser == nullptr) return -1;
    size_t n = static_cast<size_t>(len);
    int r = http_parser_input(m_parser, data, &n);
    // The bytes are not saved as left data here, so the parser sees each piece once and continues
    // from its own state.
    if (r == HTTP_PARSER_MORE) {
        TOLM_LOG_DEBUG(m_log_handle, "http_parser_input ret:%d, need more date", r);
        return 0;
    }
    if (r == HTTP_PARSER_BODY) return 0;
    if (r != HTTP_PARSER_DONE) {
        TOLM_LOG_WARN(m_log_handle, "http parse input error, ret:%d", r);
        return send_ws_upgrade_response(400, "bad request");
    }
    // Read before the checks below, because refusals also carry the CORS lines built from the
    // origin.
    const char *origin = http_get_header_by_name(m_parser, "Origin");
    m_origin = origin != nullptr ? origin : "";
    const char *method = http_get_request_method(m_parser);
    if (method == nullptr || strcmp(method, "GET") != 0) {
        TOLM_LOG_WARN(m_log_handle, "handle_http_request method not support");
        return send_ws_upgrade_response(405, "method not allowed");
    }
    // This stores m_key, which must happen before refuse_ws can be used: a refusal by close frame
    // first sends a 101 whose accept value comes from the key. Until here, errors are answered
    // with a plain HTTP status.
    if (check_param_validity(m_parser, &m_key, m_log_handle) != 0) {
        TOLM_LOG_WARN(m_log_handle, "check_param_validity failed");
        return send_ws_upgrade_response(400, "bad websocket upgrade");
    }
    int ret = handle_parse_uri(http_get_request_uri(m_parser));
    if (ret == FLOWCAST_TOKEN_WAIT) {
        // The server finishes the check; bytes that follow are frames.
        m_upgrade_accepted = true;
        m_server->TolmConnectionVerifyWait("ws", m_identity.device_id, this);
        return 0;
    }
    if (ret < 0) {
        TOLM_LOG_WARN(m_log_handle, "handle_parse_uri failed");
        return refuse_ws(m_refusal);
    }
    m_upgrade_accepted = true;
    *consumed = len - static_cast<int>(n);
    TOLM_LOG_INFO(m_log_handle, "data_len:%u, len:%u", static_cast<unsigned>(n), static_cast<unsigned>(len));
    // Frames sent right behind the request wait for the worker.
    if (n > 0 && save_left_data_to_buffer(data + *consumed, static_cast<int>(n)) != 0) return -1;
    return m_server->tolm_connection_complete("ws", m_identity.stream_name, this) == 0 ? 0 : -1;
}

// Ends a play request whose token check came out negative after the wait. `why` goes to the log
// alone; the player gets the fixed text for a bad token.
void WebSocketConnection::answer_token_refusal(const char *why)
{
    TOLM_LOG_WARN(m_log_handle, "play refused after its token wait: %s", why != nullptr ? why : "");
    refuse_ws(PlayerRefusal::BadToken);
}

// Completes the upgrade just to close it with a code and reason. It returns 0 while a worker or
// unsent bytes still need the connection, and -1 when sending the 101 failed or everything has
// already been flushed.
int WebSocketConnection::refuse_ws(PlayerRefusal why)
{
    // A browser's websocket cannot read the status of a refused upgrade;
    // it reads the close frame's code and reason.
    if (send_ws_upgrade_response(101) != 0) return -1;
    const PlayerRefusalAnswer a = tolm_player_refusal(why);
    send_ws_control_frame(WebSocketHeader::CLOSE, pack_ws_close_reason(tolm_player_refusal_ws_code(why), a.text));
    // From here parse_message, on_media and check_keep_alive leave the connection alone.
    m_refused = true;
    if (m_worker != nullptr) {
        m_close_requested = true;
        return 0;
    }
    return flush_on_server_thread() ? -1 : 0;
}

// Builds and queues the answer to the upgrade request. Status 101 opens the websocket; for other
// statuses the text becomes a short body and the connection is on its way to closing.
int WebSocketConnection::send_ws_upgrade_response(int status, const char *text)
{
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + tolm_http_status_text(status) + "\r\n";
    head += "Date: " + http_date() + "\r\n";
    head += flowcast_cors_lines(m_flowcast_config, m_origin, "GET");
    if (status == 101) {
        head += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
        std::string accept = websocket_accept_key(m_key);
        if (accept.empty()) TOLM_LOG_ERROR(m_log_handle, "sha1_hash failed");
        head += "Sec-WebSocket-Accept: " + accept + "\r\n";
    } else {
        const std::string body = std::string(text != nullptr ? text : tolm_http_status_text(status)) + "\n";
        // The length includes the added newline: "bad request" is sent as 12 bytes. This branch
        // writes its own blank line, so the one below is for 101 alone.
        head += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body;
    }
    if (status == 101) head += "\r\n";
    // Set for refusals too, so that the notify methods do not send a second HTTP answer.
    m_upgrade_answered = true;
    if (queue_bytes(head) != 0) return -1;
    if (status == 101) {
        // The ping interval counts from the answer, not from the time the connection was accepted.
        m_last_ping_ms = get_current_ms();
        return 0;
    }
    m_refused = true;
    if (m_worker != nullptr) {
        m_close_requested = true;
        return 0;
    }
    return flush_on_server_thread() ? -1 : 0;
}

// Runs when a worker takes the connection over. It joins the source first, and a failed join
// closes the connection.
int WebSocketConnection::start(TolmWorker *worker)
{
    if (join_source(worker) != 0) {
        conn_close();
        return -1;
    }
    m_started = true;
    if (m_fd < 0) return 0;
    m_last_recv_ms = m_last_send_ms = worker->get_current_ms();
    m_last_ping_ms = m_last_send_ms;
    // With a stream present the player is answered at once. Otherwise start_upstream asks for one
    // and the answer stays open until notify_client_device_online or notify_client_device_offline;
    // a failed request is refused here.
    if (m_flv_source->is_device_has_stream()) {
        TOLM_LOG_INFO(m_log_handle, "notify_device_client_online m_play_mode:%s m_stream_name:%s",
                      m_identity.play_mode.c_str(), stream_name_log_form().c_str());
        m_flv_source->notify_device_client_online();
        send_ws_upgrade_response(101);
        return 0;
    }
    if (start_upstream() != 0) refuse_ws(PlayerRefusal::StreamNotFound);
    return 0;
}

int WebSocketConnection::notify_client_device_online()
{
    // A repeated notice does nothing, since the 101 may be sent just once.
    if (!m_upgrade_answered) send_ws_upgrade_response(101);
    return 0;
}

int WebSocketConnection::notify_client_device_offline()
{
    TOLM_LOG_WARN(m_log_handle, "flv notify_client_device_offline, close connection directly.");
    // A player still waiting for its answer gets a refusal that includes the 101; one already
    // upgraded gets a close frame with 1001, the code for an endpoint going away.
    if (!m_upgrade_answered) {
        refuse_ws(PlayerRefusal::StreamNotFound);
        return 0;
    }
    send_ws_control_frame(WebSocketHeader::CLOSE, pack_ws_close_reason(1001, "device offline"));
    m_close_requested = true;
    return 0;
}

void WebSocketConnection::notify_client_event(const std::string &text)
{
    // Without the 101 a frame would reach a client that still expects an HTTP response, so the
    // event is dropped.
    if (!m_upgrade_answered) return;
    send_ws_control_frame(WebSocketHeader::CLOSE, pack_ws_close_reason(FLOWCAST_WS_CLOSE_EVENT, text));
    m_close_requested = true;
}

void WebSocketConnection::notify_client_vod_over()
{
    if (!m_upgrade_answered) return;
    // 1000 is the normal closure code: the recording ended and nothing failed.
    send_ws_control_frame(WebSocketHeader::CLOSE, pack_ws_close_reason(1000, "vod over"));
    m_close_requested = true;
}

// Encodes and queues a ping, pong or close frame. It returns -1 for other types, for a closed
// socket and after a close in either direction, so callers need not check for that.
int WebSocketConnection::send_ws_control_frame(int type, const std::string &payload)
{
    if (m_close_received || m_close_sent || m_fd < 0) return -1;
    if (type != WebSocketHeader::CLOSE && type != WebSocketHeader::PING && type != WebSocketHeader::PONG) return -1;
    // Set before encoding and queueing, so no later control frame can follow a close, even when
    // queueing it fails.
    if (type == WebSocketHeader::CLOSE) m_close_sent = true;
    size_t len = payload.size();
    // Control frames have a payload limit in the protocol. A longer payload is cut to it and still
    // sent.
    if (len > WS_MAX_CONTROL_PAYLOAD) {
        TOLM_LOG_WARN(m_log_handle, "send_ws_control_frame len:%d > maxControlFramePayloadSize:%d", static_cast<int>(len),
                      static_cast<int>(WS_MAX_CONTROL_PAYLOAD));
        len = WS_MAX_CONTROL_PAYLOAD;
    }
    WebSocketHeader h;
    h.m_type = type;
    unsigned char *out = nullptr;
    size_t out_len = 0;
    if (!WebSocketPacket::encode(h, reinterpret_cast<const unsigned char *>(payload.data()), len, &out, &out_len)) return -1;
    // encode allocates `out`; it is freed here after queueing, whatever add_send_data returned.
    int r = add_send_data(reinterpret_cast<char *>(out), static_cast<int>(out_len), FLOWCAST_MSG_PLAYER_DATA);
    delete[] out;
    return r;
}

// Ends the connection after a protocol error. `why` is for the log, and the peer gets the code
// with an empty reason.
void WebSocketConnection::fail_connection(uint16_t code, const char *why)
{
    TOLM_LOG_WARN(m_log_handle, "stream:%s websocket protocol error: %s, close %u", stream_name_log_form().c_str(), why,
                  static_cast<unsigned>(code));
    send_ws_control_frame(WebSocketHeader::CLOSE, pack_ws_close_reason(code, ""));
    m_close_requested = true;
    // Without a worker there is nobody to act on m_close_requested, so the connection is closed
    // here as soon as the close frame is out.
    if (m_worker == nullptr && flush_on_server_thread()) conn_close();
}

// Handles one frame from the client. It returns 0 when the frame was handled, WS_NEED_MORE_DATA
// when it is incomplete and -1 when the connection is failing. `used` is not set for an incomplete
// or too large frame.
int WebSocketConnection::on_recved_ws_data(unsigned char *data, size_t len, size_t *used)
{
    WebSocketPacket p;
    int n = p.decode(data, len, FLOWCAST_WS_MAX_IN_FRAME);
    if (n == WS_NEED_MORE_DATA) return WS_NEED_MORE_DATA;
    if (n == WS_FRAME_TOO_LARGE) {
        // 1009 is the code for a message too big to process; the 1002 used below means protocol
        // error.
        fail_connection(1009, "frame too large");
        return -1;
    }
    *used = static_cast<size_t>(n);
    // Clients have to mask their frames, so an unmasked one is refused like the other malformed
    // kinds.
    switch (p.check_client_frame()) {
    case WS_FRAME_OK:
        break;
    case WS_FRAME_UNMASKED:
        fail_connection(1002, "unmasked client frame");
        return -1;
    case WS_FRAME_RSV_SET:
        fail_connection(1002, "reserved bits set");
        return -1;
    case WS_FRAME_BAD_OPCODE:
        fail_connection(1002, "reserved opcode");
        return -1;
    case WS_FRAME_BAD_CONTROL:
        fail_connection(1002, "fragmented or over-long control frame");
        return -1;
    default:
        // check_client_frame judges the frame alone; the close payload and
        // the order of data frames are judged below.
        fail_connection(1002, "refused frame");
        return -1;
    }
    std::string payload(reinterpret_cast<char *>(p.m_payload), static_cast<size_t>(p.m_payload_len));
    switch (p.m_type) {
    case WebSocketHeader::PING:
        TOLM_LOG_DEBUG(m_log_handle, "stream:%s recved ping payload:%u", stream_name_log_form().c_str(),
                       static_cast<unsigned>(p.m_payload_len));
        // A pong repeats the payload of the ping it answers.
        send_ws_control_frame(WebSocketHeader::PONG, payload);
        break;
    case WebSocketHeader::PONG:
        TOLM_LOG_DEBUG(m_log_handle, "stream:%s recved pong", stream_name_log_form().c_str());
        break;
    case WebSocketHeader::CLOSE: {
        // The status is two bytes, high byte first: 03 E8 is 1000. A close frame may also have no
        // payload and so no code.
        if (payload.size() >= 2) {
            int code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
            TOLM_LOG_INFO(m_log_handle, "stream:%s recved close, code:%d", stream_name_log_form().c_str(), code);
        }
        // A code no peer may send (or a reason that is not UTF-8) is a
        // protocol error, answered as one and not echoed.
        WebSocketFrameError bad = ws_check_close_payload(p.m_payload, static_cast<size_t>(p.m_payload_len));
        if (bad != WS_FRAME_OK) {
            fail_connection(ws_frame_error_close_code(bad), "invalid close frame");
            // Must follow fail_connection: send_ws_control_frame sends nothing once
            // m_close_received is set, so the close frame would be lost. The same order is kept
            // for the ordinary answer below.
            m_close_received = true;
            return -1;
        }
        // Answer with the same status, then the connection ends.
        send_ws_control_frame(WebSocketHeader::CLOSE, payload.substr(0, payload.size() >= 2 ? 2 : 0));
        m_close_received = true;
        m_close_requested = true;
        break;
    }
    case WebSocketHeader::TEXT:
    case WebSocketHeader::BINARY:
    case WebSocketHeader::CONTINUATION: {
        // m_messages follows which message is open across frames, so a continuation without a
        // start and a new start inside an open message are both caught here.
        WebSocketFrameError order = m_messages.take(p);
        if (order == WS_FRAME_NO_MESSAGE) {
            fail_connection(1002, "continuation frame without a message");
            return -1;
        }
        if (order == WS_FRAME_MESSAGE_OPEN) {
            fail_connection(1002, "new message before the last one ended");
            return -1;
        }
        // A player sends no media; a fragmented message is collected up to
        // the continuation bound and dropped.
        if (p.m_type != WebSocketHeader::CONTINUATION) m_continuation.clear();
        // Going over the bound drops what was collected and does not fail the connection; later
        // fragments start collecting from empty.
        if (m_continuation.size() + payload.size() > FLOWCAST_WS_MAX_IN_FRAME) m_continuation.clear();
        else m_continuation.insert(m_continuation.end(), payload.begin(), payload.end());
        if (p.m_fin) m_continuation.clear();
        break;
    }
    default:
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS, "stream:%s not support opcode:%d",
                         stream_name_log_form().c_str(), p.m_type);
        break;
    }
    return 0;
}

// Sends a ping when FLOWCAST_WS_PING_MS has passed since the last one or since the upgrade answer.
// Connections that are unanswered, refused, closing or without a worker are skipped.
void WebSocketConnection::check_keep_alive()
{
    if (!m_upgrade_answered || m_refused || m_close_sent || m_worker == nullptr) return;
    uint64_t now = get_current_ms();
    // Adding to the old time instead of subtracting it from `now` avoids an unsigned wrap if the
    // clock reads earlier than the last ping.
    if (now >= m_last_ping_ms + FLOWCAST_WS_PING_MS) {
        send_ws_control_frame(WebSocketHeader::PING, std::string());
        m_last_ping_ms = now;
    }
}

// Lets media through just while the websocket is open. A piece that comes before the 101 or after
// a close is dropped and reported as 0, so it does not count as a send error.
int WebSocketConnection::on_media(OstnetSharedPtrMessage *piece, bool key, const TolmFileRef *file)
{
    if (piece == nullptr || m_close_received || m_close_sent || !m_upgrade_answered || m_refused) return 0;
    return FlvPlayerConn::on_media(piece, key, file);
}

void WebSocketConnection::conn_close()
{
    m_started = false;
    // The source is left before the base class closes the connection, so it no longer holds a
    // player whose socket is gone.
    leave_source();
    TolmTlsConnection::conn_close();
}
