// psgate's HTTP play-URL API: the play-URL scheduler posts a short stream
// token's description (with a bearer JWT signed with the interface secret)
// before it hands the URL to a client; psgate stores it in its token store
// and, when asked, answers the stream's tolm:// URLs.  Four routes, one per
// play mode, each under "/v1/paas/media/device/" and
// "/v1/paas/psgate/device/".  POST only; one request per connection.
//
// Threads: the server thread until the request was answered, then the
// connection moves to the worker that serves every HTTP API connection
// ("http"), which sends the reply and ends the connection.
#pragma once

#include <string>

#include "net/tolm_conn_httpd.h"

class PsgateConfig;
class PsgateServer;

struct http_parser_t;

// Longest request (head and body) accepted.
constexpr int PSGATE_HTTPD_MAX_REQUEST = 102399;

// The play mode a request path selects ("live", "vod", "down", "talk"), or
// "" when no route matches.  The route text may stand anywhere in the path.
std::string psgate_httpd_route(const std::string &uri);

class PsgateHttpd : public TolmConnHttpd {
public:
    // `server` accepted the request (never null); its configuration gives
    // the secrets, the short-token switch and the play URLs.
    PsgateHttpd(int fd, int log_handle, PsgateServer *server);
    ~PsgateHttpd() override;

    int parse_message(char *data, int len) override;
    int start(TolmWorker *worker) override;
    void conn_close() override;

    // 0 stored; -1 no token store or the token was refused; -2 short tokens
    // are off.
    int HandleGetUrl(const std::string &mode, const std::string &body);
    using TolmConnHttpd::GeneratorStreamUrl;
    void GeneratorStreamUrl(const TokenParam &param);

    bool is_logged_in() const { return m_ps_login != 0; }

private:
    int HandleHttpRequest(const char *data, int len);
    int HandleHttpRestfulRequest(const std::string &uri, const std::string &body);
    int reply(int status, int code, const std::string &msg);

    PsgateConfig &m_psgate_config;
    http_parser_t *m_ps_parser = nullptr;
    int m_ps_login = 0;
    bool m_busy = false;
    int m_received = 0;
    std::string m_url;
    std::string m_inner_url;
};
