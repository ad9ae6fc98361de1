/*
 * Turns a play request into a chunked FLV response. parse_message feeds the parser, and a finished
 * request either waits for its token, is refused, or goes to the stream's worker, which calls
 * start. From there process_flv_request sends the head once the device has a stream, and on_media
 * lets pieces through only after that. The flags m_http_lock, m_head_sent, m_final_sent and
 * m_close_after_reply keep this order across calls from the parser, the worker and the hub.
 */
#include "flv_httpd.h"

#include <cstring>
#include <new>

#include "base/tolm_log.h"
#include "flowcast_config.h"
#include "flowcast_server.h"
#include "flowcast_source.h"
#include "net/http_parser.h"
#include "net/player_http.h"
#include "net/tolm_conn_httpd.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"

std::string flowcast_cors_lines(const FlowcastConfig &config, const std::string &origin, const char *methods)
{
    // The configured list is read only for the requests that name an origin.
    bool listed = !origin.empty() && tolm_cors_origin_listed(origin, config.get_cors_origins());
    std::string lines;
    tolm_append_cors_lines(lines, origin, listed);
    if (methods != nullptr) lines += std::string("Access-Control-Allow-Methods: ") + methods + "\r\n";
    return lines;
}

FlvHttpdConn::FlvHttpdConn(int fd, int log_handle, FlowcastServer *server, int kind)
    : FlvPlayerConn(fd, log_handle, server, kind), m_flowcast_config(server->flowcast_config())
{
    // A failed create does not stop construction; m_parser stays null and handle_http_request
    // answers each request with -1.
    m_parser = http_parser_create(HTTP_PARSER_REQUEST, static_cast<uint32_t>(log_handle));
    if (m_parser != nullptr) {
        http_parser_set_log_id(m_parser, log_handle);
        http_parser_set_max_content(m_parser, FLOWCAST_HTTP_MAX_READ);
    }
}

FlvHttpdConn::~FlvHttpdConn()
{
    http_parser_destroy(m_parser);
    TOLM_LOG_INFO(m_log_handle, "FlvHttpdConn destruction success:%p", static_cast<void *>(this));
}

FlvHttpSdConn::FlvHttpSdConn(int fd, int log_handle, FlowcastServer *server)
    : FlvHttpdConn(fd, log_handle, server, FLOWCAST_KIND_HTTPS_FLV)
{
    // The base constructor has already bound m_flowcast_config, so the paths can be read here.
    set_certificate(m_flowcast_config.get_https_cert_path(), m_flowcast_config.get_https_key_path(),
                    m_flowcast_config.get_https_key_passwd());
    TOLM_LOG_INFO(m_log_handle, "FlvHttpSdConn construction success:%p", static_cast<void *>(this));
}

FlvHttpSdConn::~FlvHttpSdConn() { TOLM_LOG_INFO(m_log_handle, "FlvHttpSdConn destruction success:%p", static_cast<void *>(this)); }

int FlvHttpdConn::parse_message(char *data, int len)
{
    // May repoint data and len at a buffer that also holds earlier bytes, so the length check
    // below applies to the sum: 4095 bytes pass, 4096 end in -1 without an HTTP answer.
    if (get_left_data_size() > 0 && move_left_data_to_new_buffer(&data, &len) != 0) return -1;
    if (m_close_after_reply || m_http_lock) {
        // A player says nothing more once its stream runs; what it sends
        // then (or after a refusal) is not read.
        return 0;
    }
    if (len > FLOWCAST_HTTP_MAX_READ) {
        TOLM_LOG_WARN(m_log_handle, "http read too longer, len=%d", len);
        return -1;
    }
    return handle_http_request(data, static_cast<size_t>(len));
}

// Returns 0 to keep the connection and a negative value to have it closed. On return from the
// parser, n tells whether bytes are left behind the finished request.
int FlvHttpdConn::handle_http_request(const char *data, size_t len)
{
    if (m_parser == nullptr) return -1;
    size_t n = len;
    int r = http_parser_input(m_parser, data, &n);
    // The parser keeps the partial request, so a request split over several reads goes on with the
    // next one.
    if (r == HTTP_PARSER_MORE) {
        TOLM_LOG_DEBUG(m_log_handle, "http_parser_input ret:%d, need more date", r);
        return 0;
    }
    if (r == HTTP_PARSER_BODY) return 0;
    if (r != HTTP_PARSER_DONE) {
        TOLM_LOG_WARN(m_log_handle, "http parse input error, ret:%d", r);
        return send_http_refusal(PlayerRefusal::BadRequest);
    }
    const char *method = http_get_request_method(m_parser);
    const char *origin = http_get_header_by_name(m_parser, "Origin");
    // Copied before the method check, because send_http_refusal builds its CORS lines from
    // m_origin. The copy also outlives the clearing of the parser below.
    m_origin = origin != nullptr ? origin : "";
    if (method == nullptr || (strcmp(method, "GET") != 0 && strcmp(method, "POST") != 0 && strcmp(method, "OPTIONS") != 0)) {
        TOLM_LOG_WARN(m_log_handle, "handle_http_request method error");
        return send_http_refusal(PlayerRefusal::MethodNotAllowed);
    }
    if (strcmp(method, "OPTIONS") == 0) {
        send_http_options_response();
        // Without this the next request on the kept connection would meet the state of the
        // finished OPTIONS.
        http_parser_clear_parsed_data(m_parser);
        if (n == 0) return 0;
        // A request pipelined behind the OPTIONS is already buffered.
        return handle_http_request(nullptr, 0);
    }
    int ret = handle_parse_uri(http_get_request_uri(m_parser));
    if (ret == FLOWCAST_TOKEN_WAIT) {
        // Set while the token is pending, so that parse_message ignores further bytes and no
        // second request starts. A refusal arrives later through answer_token_refusal.
        m_http_lock = true;
        m_server->TolmConnectionVerifyWait("http", m_identity.device_id, this);
        return 0;
    }
    if (ret < 0) {
        TOLM_LOG_WARN(m_log_handle, "handle_parse_uri");
        return send_http_refusal(m_refusal);
    }
    TOLM_LOG_INFO(m_log_handle, "m_stream_name:%s, m_format:%s", stream_name_log_form().c_str(), m_format.c_str());
    m_http_lock = true;
    if (m_started) {
        process_flv_request();
        return 0;
    }
    // All players of one stream meet on the worker its name hashes to.
    return m_server->tolm_connection_complete("http", m_identity.stream_name, this) == 0 ? 0 : -1;
}

// A failed join closes the connection and returns -1. A failed pull returns 0 instead, which keeps
// the connection so that the queued refusal can still be written.
int FlvHttpdConn::start(TolmWorker *worker)
{
    if (join_source(worker) != 0) {
        conn_close();
        return -1;
    }
    m_started = true;
    m_http_lock = true;
    if (m_fd < 0) return 0;
    m_last_recv_ms = m_last_send_ms = worker->get_current_ms();
    if (m_flv_source->is_device_has_stream()) {
        TOLM_LOG_INFO(m_log_handle, "notify_device_client_online m_play_mode:%s m_stream_name:%s",
                      m_identity.play_mode.c_str(), stream_name_log_form().c_str());
        m_flv_source->notify_device_client_online();
        process_flv_request();
        return 0;
    }
    if (start_upstream() != 0) {
        send_http_refusal(PlayerRefusal::StreamNotFound);
        return 0;
    }
    // Sends nothing if the pull has not brought the device online yet; notify_client_device_online
    // then makes the same call later.
    process_flv_request();
    return 0;
}

// May be called repeatedly, from the request, start or the online notice: m_head_sent lets the
// head out once.
void FlvHttpdConn::process_flv_request()
{
    if (m_flv_source != nullptr && m_flv_source->is_device_has_stream() && !m_head_sent) send_http_chunked_response_header(200);
}

int FlvHttpdConn::notify_client_device_online()
{
    process_flv_request();
    return 0;
}

int FlvHttpdConn::notify_client_device_offline()
{
    TOLM_LOG_WARN(m_log_handle, "flv notify_client_device_offline, close connection directly.");
    // Only before the head can a status still be sent. Afterwards the connection just closes
    // without the last chunk, which tells the client that the body is incomplete.
    if (!m_head_sent) send_http_refusal(PlayerRefusal::StreamNotFound);
    m_close_requested = true;
    return 0;
}

int FlvHttpdConn::on_media(OstnetSharedPtrMessage *piece, bool key, const TolmFileRef *file)
{
    // Bytes ahead of the head or behind the last chunk would break the response, so such pieces
    // are dropped and count as success.
    if (!m_head_sent || m_final_sent) return 0;
    if (piece == nullptr) {
        // The end of the response: the last chunk.
        m_final_sent = true;
        return queue_bytes("0\r\n\r\n");
    }
    return FlvPlayerConn::on_media(piece, key, file);
}

int FlvHttpdConn::send_http_chunked_response_header(int status)
{
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + tolm_http_status_text(status) + "\r\n";
    head += "Date: " + http_date() + "\r\n";
    head += flowcast_cors_lines(m_flowcast_config, m_origin, nullptr);
    head += "P3P: CP=CAO PSA OUR\r\nContent-Type: video/x-flv\r\nTransfer-Encoding: chunked\r\n\r\n";
    m_head_sent = true;
    return queue_bytes(head);
}

void FlvHttpdConn::answer_token_refusal(const char *why)
{
    TOLM_LOG_WARN(m_log_handle, "play refused after its token wait: %s", why != nullptr ? why : "");
    send_http_refusal(PlayerRefusal::BadToken);
}

// On the server thread the result is -1 once everything is written, and 0 while bytes remain, so
// that the rest can still go out. With a worker it is 0.
int FlvHttpdConn::send_http_refusal(PlayerRefusal why)
{
    const PlayerRefusalAnswer a = tolm_player_refusal(why);
    const std::string body = std::string(a.text) + "\n";
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + tolm_http_status_text(a.status) + "\r\n";
    head += "Date: " + http_date() + "\r\n";
    head += flowcast_cors_lines(m_flowcast_config, m_origin, "GET, POST, PUT");
    tolm_append_challenge_line(head, a.status);
    head += "P3P: CP=CAO PSA OUR\r\nContent-Type: text/plain; charset=utf-8\r\n";
    // The size includes the newline added to the text: 9 characters of text give 10.
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    int r = queue_bytes(head + body);
    (void)r;
    // Must follow the queueing, since without a worker it writes the queue within this call.
    close_after_reply();
    // Written: the negative result makes the read path close the socket.
    return m_worker == nullptr && reply_written() ? -1 : 0;
}

int FlvHttpdConn::send_http_options_response()
{
    std::string head = "HTTP/1.1 200 OK\r\nDate: " + http_date() + "\r\n";
    head += flowcast_cors_lines(m_flowcast_config, m_origin, "GET, POST, OPTIONS");
    // The zero length marks where the answer ends, so the client can send its next request on the
    // same connection.
    head += "Connection: keep-alive\r\nContent-Length: 0\r\n";
    if (!m_origin.empty()) head += "Access-Control-Allow-Headers: *\r\nAccess-Control-Max-Age: 36000\r\n";
    head += "\r\n";
    TOLM_LOG_INFO(m_log_handle, "options resp, len:%d", static_cast<int>(head.size()));
    return queue_bytes(head, FLOWCAST_MSG_OPTIONS);
}

// Without a worker the loop stops at the batch limit, a closed or unwritable socket, or when
// nothing is left to send; a slow client therefore cannot hold the server thread.
void FlvHttpdConn::close_after_reply()
{
    m_close_after_reply = true;
    if (m_worker != nullptr) {
        // The send pass writes the answer, then check_timeout closes.
        m_close_requested = true;
        return;
    }
    // On the server thread: write the refusal at once; the caller's
    // negative result then closes the connection.
    for (int i = 0; i < TOLM_MAX_SEND_BATCHES && m_fd >= 0 && m_writable && (is_sending() || get_send_queue_size() > 0); ++i)
        do_real_send();
}

bool FlvHttpdConn::reply_written() const
{
    // An empty queue is not enough: a message may be partly sent or bytes may still sit in the
    // buffer, and closing then would cut the answer short.
    return get_send_queue_size() == 0 && !is_sending() && get_buffered_bytes() == 0;
}

void FlvHttpdConn::conn_close()
{
    m_started = false;
    // Leaves the hub before the socket closes, so that the hub does not hand pieces to a closed
    // connection.
    leave_source();
    TolmTlsConnection::conn_close();
}
