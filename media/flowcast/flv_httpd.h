// The HTTP-FLV player: one GET (or POST) of "/<mode>/<device>[.flv]?token=..."
// answered by an endless chunked "video/x-flv" response, one chunk per FLV
// piece; and FlvHttpSdConn, the same player over TLS.
//
// The request is parsed on the server thread; once its token names a stream
// the connection moves to the stream's worker, joins the hub and starts the
// upstream pull when the stream has none.  The response head goes out when
// the device side is online (at once when it already is).  OPTIONS requests
// are answered and the connection waits for the next request.  Requests
// that fail (parse, method, URI, token, banned user, pull) get 400 with
// "Connection: close" and the connection closes once it is written.
//
// No log line carries the request, its token or the play URL.
//
// Thread ownership: the server thread until the hand-over, then the worker.
#pragma once

#include <string>

#include "flv_player_conn.h"

class FlowcastConfig;
class FlowcastServer;
struct http_parser_t;

// Longest request taken in one read (with bytes left from earlier reads).
constexpr int FLOWCAST_HTTP_MAX_READ = 4095;

class FlvHttpdConn : public FlvPlayerConn {
public:
    // `server` is the one that accepted the player (never null); its
    // configuration gives the origins and the certificate.
    FlvHttpdConn(int fd, int log_handle, FlowcastServer *server, int kind = FLOWCAST_KIND_HTTP_FLV);
    ~FlvHttpdConn() override;

    int start(TolmWorker *worker) override;
    void conn_close() override;
    // The token's record never came, or came and was refused.
    void answer_token_refusal(const char *why) override;
    int parse_message(char *data, int len) override;
    int on_media(OstnetSharedPtrMessage *piece, bool key, const TolmFileRef *file = nullptr) override;
    int notify_client_device_online() override;
    int notify_client_device_offline() override;

    bool head_sent() const { return m_head_sent; }

protected:
    int handle_http_request(const char *data, size_t len);
    // The refusal's status and text, then the connection closes.
    int send_http_refusal(PlayerRefusal why);
    int send_http_chunked_response_header(int status);
    int send_http_options_response();
    void process_flv_request();
    void close_after_reply();
    bool reply_written() const;

    FlowcastConfig &m_flowcast_config;
    http_parser_t *m_parser = nullptr;
    bool m_started = false;
    bool m_http_lock = false;     // a stream request is being answered
    bool m_head_sent = false;
    bool m_final_sent = false;
    bool m_close_after_reply = false;
};

class FlvHttpSdConn : public FlvHttpdConn {
public:
    FlvHttpSdConn(int fd, int log_handle, FlowcastServer *server);
    ~FlvHttpSdConn() override;
};

// Access-Control lines of an answer for the request's Origin: an origin of
// the list `config` gives is named back (with credentials); every other request
// gets "*" (readable without credentials).  With `methods`, also the
// Allow-Methods line.
std::string flowcast_cors_lines(const FlowcastConfig &config, const std::string &origin, const char *methods);
