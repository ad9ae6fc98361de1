// The HTTP control API connection of a media server: the play-URL service
// registers play tokens here and receives the play URLs, and clients ask the
// server to drop the players of given users.  Every request carries a bearer
// JWT signed with the interface secret.  Plain HTTP or HTTPS, by the
// certificate settings of the `http` section (see TolmTlsConnection).
//
// A connection serves one authenticated request: the reply announces
// "Connection: close", later bytes are ignored, and the socket is closed as
// soon as the reply is written.
//
// Thread ownership: the server thread; HTTP API connections never move to a
// worker.  The token manager, the configuration getters and the server's
// disconnect fan-out are called from that thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <string>

#include "base/tolm_utils.h"
#include "net/tolm_tls_connection.h"
#include "net/tolm_worker.h"

struct http_parser_t;
struct TokenParam;

// Longest request (header block and body) the API accepts.
constexpr int TOLM_HTTPD_MAX_REQUEST = 4095;
// Longest part of a play URL behind the address.
constexpr int TOLM_HTTPD_URL_TAIL_MAX = 2048;

// Platform result codes and their texts.
extern const std::map<int, std::string> Sys_Status;
// HTTP reason phrases of status lines (RFC 2616 section 6.1.1).
extern const std::map<int, std::string> Http_Status;
// The reason phrase of a status; "" outside the table.
const char *tolm_http_status_text(int status);

// "%s, %02d %s %4d %02d:%02d:%02d GMT"; the current UTC time when `tm` is
// null.  0, or -1 when the buffer is too small.
int http_date_rfc1123(char *buf, size_t size, const struct tm *tm);

// True when the bearer JWT verifies as HMAC under the secret and has not
// expired: either by an integer "expire_time" (Unix seconds) or by a
// "qorvExp" RFC 3339 text, whichever it carries.
bool tolm_verify_bearer_token(int log_tag, const std::string &secret, const std::string &token,
                              uint64_t now_unix);
// An RFC 3339 text ("YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)") as Unix
// seconds; 0 or -1.
int tolm_parse_rfc3339(const std::string &text, int64_t &unix_seconds);

// The route a request path selects.
enum TolmHttpdRoute {
    TOLM_HTTPD_ROUTE_NONE = 0,
    TOLM_HTTPD_ROUTE_DISCONNECT = 1,
    TOLM_HTTPD_ROUTE_LIVE = 2,
    TOLM_HTTPD_ROUTE_VOD = 3,
    TOLM_HTTPD_ROUTE_TALK = 4,
    TOLM_HTTPD_ROUTE_DOWN = 5,
};
// Routes are chosen by the path alone (the URI up to "?" or "#"), which must
// end with a route text; a query string never selects a route.
int tolm_httpd_match_route(const char *uri);
// The same for a server whose own routes carry another service word than
// "playhub" ("/v1/paas/<word>/disconnect", "/v1/paas/<word>/device/get_*_url";
// the "/v1/paas/media/device/" routes are shared by every server).
int tolm_httpd_match_route(const char *uri, const std::string &service_word);

class TolmConnHttpd : public TolmTlsConnection {
public:
    TolmConnHttpd(int fd, int log_handle, TolmServer *server);
    ~TolmConnHttpd() override;

    int parse_message(char *data, int len) override;
    int handle_http_request(const char *data, int len);
    int handle_left_message(const char *reason);

    // 0, -1 no token manager, -2 token rejected, -3 no URL possible.
    int HandleGetUrl(const std::string &mode, const std::string &body);
    // 0 or -3.  A server with other play-URL forms overrides it.
    virtual int GeneratorStreamUrl(TokenParam *param);
    // 0 or -1.
    int handle_disconnect(const std::string &body);

    int generate_common_resp_and_send(int http_status, int code, const std::string &msg);
    int send_http_response(int http_status, const std::string &body, bool close);

    int start(TolmWorker *worker) override;
    void conn_close() override;
    // Base dispatch; then a reply that said "Connection: close" and is
    // written closes the socket.
    void on_event_poll(uint32_t events, IEpollHandler *handler) override;
    int start_client(TolmWorker *worker, const std::string &stream_name, const std::string &token,
                     const std::string &play_mode) override;
    int start_client(TolmWorker *worker, const std::string &play_mode, const std::string &stream_name,
                     const std::string &token, const std::string &device_id, const std::string &channel_id,
                     int stream_type, const std::string &public_key) override;
    int notify_client_device_online() { return 0; }
    int notify_client_device_offline() { return 0; }

    const std::string &get_play_url() const { return m_play_url; }
    const std::string &get_inner_play_url() const { return m_inner_play_url; }
    bool is_request_busy() const { return m_http_lock; }

protected:
    // Serves a request that passed the method and bearer checks: the route
    // table of the server.  A server with other routes overrides it; the
    // answer is sent from here (the result is that of parse_message).
    virtual int dispatch_request(const std::string &uri, const std::string &body);
    // What a server with the same route table under paths of its own hands
    // to the base dispatch: the route of a URI (default: the "playhub"
    // words), the play-URL routes (default: HandleGetUrl) and the line
    // logged for a request that failed.
    virtual int match_route(const std::string &uri) const { return tolm_httpd_match_route(uri.c_str()); }
    virtual int serve_get_url(const std::string &mode, const std::string &body) { return HandleGetUrl(mode, body); }
    virtual void log_failed_request(const std::string &path);
    // The answer to the result of a route: 200 "Success" for 0, else a 500
    // whose message tells a refused token (-2) and bad parameters (-3) from
    // any other failure.
    int answer_route_result(int ret);
    // The play URLs that a success answer carries in `data`.
    void set_play_urls(const std::string &url, const std::string &inner_url)
    {
        m_play_url = url;
        m_inner_play_url = inner_url;
    }

private:
    int process_request();
    void close_if_reply_written();

    http_parser_t *m_parser = nullptr;
    int m_login = 0;
    int m_token_timeout = 120;
    bool m_http_lock = false;
    int m_read_len = 0;       // request bytes fed to the parser so far
    std::string m_play_url;
    std::string m_inner_play_url;
    bool m_replied = false;
    bool m_close_after_reply = false;
};

// Whether an Authorization header value uses the "Bearer" scheme (the
// scheme name in any case, then blanks); `token` gets what follows.
bool tolm_bearer_credentials(const char *header, std::string &token);
