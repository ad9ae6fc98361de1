/*
 * Takes one HTTP request per connection through parsing, authentication, routing and token
 * storage, and answers it. parse_message counts the bytes and feeds HandleHttpRequest, which sends
 * nothing until the parser reports a finished or failed request; from there each path makes a
 * single reply. URLs built by GeneratorStreamUrl wait in m_url and m_inner_url until reply puts
 * them into a 200 answer. The answered connection then goes through the server's
 * tolm_connection_complete to the worker picked by the key "http".
 */
#include "psgate_httpd.h"

#include <cstring>

#include "base/tolm_log.h"
#include "net/http_parser.h"
#include "net/tolm_server.h"
#include "platform/jwt_helper.h"
#include "platform/media_url_token.h"
#include "psgate_config.h"
#include "psgate_server.h"
#include "securec.h"

std::string psgate_httpd_route(const std::string &uri)
{
    static const struct {
        const char *path;
        const char *mode;
    } routes[] = {
        {"/v1/paas/media/device/get_live_url", "live"},
        {"/v1/paas/psgate/device/get_live_url", "live"},
        {"/v1/paas/media/device/get_vod_url", "vod"},
        {"/v1/paas/psgate/device/get_vod_url", "vod"},
        {"/v1/paas/media/device/get_download_url", "down"},
        {"/v1/paas/psgate/device/get_download_url", "down"},
        {"/v1/paas/media/device/get_talk_url", "talk"},
        {"/v1/paas/psgate/device/get_talk_url", "talk"},
    };
    // The route may stand anywhere in the path, but never in the query: a
    // parameter value must not pick a route.
    std::string path = uri.substr(0, uri.find_first_of("?#"));
    // A substring match, first row wins: "/gw/v1/paas/media/device/get_vod_url?x=get_live_url" is
    // cut at the '?' and gives "vod".
    for (const auto &r : routes)
        if (path.find(r.path) != std::string::npos) return r.mode;
    return std::string();
}

PsgateHttpd::PsgateHttpd(int fd, int log_handle, PsgateServer *server)
    : TolmConnHttpd(fd, log_handle, server), m_psgate_config(server->psgate_config())
{
    m_ps_parser = http_parser_create(HTTP_PARSER_REQUEST, (uint32_t)log_handle);
    // Without a parser the object still exists, but HandleHttpRequest answers all input with -1.
    if (m_ps_parser) {
        http_parser_set_log_id(m_ps_parser, log_handle);
        http_parser_set_max_content(m_ps_parser, PSGATE_HTTPD_MAX_REQUEST);
    }
    TOLM_LOG_DEBUG(log_handle, "TolmConnHttpd construct, this:%p, sizeof(this):%d", (void *)this,
                   (int)sizeof(*this));
}

PsgateHttpd::~PsgateHttpd()
{
    http_parser_destroy(m_ps_parser);
    m_ps_parser = nullptr;
    TOLM_LOG_DEBUG(m_log_handle, "TolmConnHttpd destruct, this:%p", (void *)this);
}

int PsgateHttpd::parse_message(char *data, int len)
{
    if (len <= 0) return 0;
    // The sum is taken in 64 bits so that it cannot overflow int. m_received covers the whole
    // connection, ignored bytes after the request included: with 102000 received, 399 more are
    // accepted and 400 more give -1.
    if ((int64_t)m_received + len > PSGATE_HTTPD_MAX_REQUEST) {
        TOLM_LOG_ERROR(m_log_handle, "http read too longer, len=%d", m_received + len);
        return -1;
    }
    m_received += len;
    if (m_busy) {
        // One request per connection; what follows is not looked at (it may
        // hold tokens, so it is not logged either).
        TOLM_LOG_INFO(m_log_handle, "httpd connection http_lock:%d, len:%d", 1, len);
        return 0;
    }
    return HandleHttpRequest(data, len);
}

int PsgateHttpd::reply(int status, int code, const std::string &msg)
{
    // A token stored without need_create_url leaves m_url empty, and its 200 answer then carries
    // no play URLs.
    if (status == 200 && !m_url.empty()) set_play_urls(m_url, m_inner_url);
    return generate_common_resp_and_send(status, code, msg) < 0 ? -1 : 0;
}

int PsgateHttpd::HandleHttpRequest(const char *data, int len)
{
    if (!m_ps_parser) return -1;
    size_t n = (size_t)len;
    int ret = http_parser_input(m_ps_parser, data, &n);
    // The parser keeps its state between calls, so a request split over several reads continues
    // here; no reply is due yet.
    if (ret == HTTP_PARSER_MORE || ret == HTTP_PARSER_BODY) return 0;
    // Set for a failed parse as well as a finished one, and before the answer, so later bytes
    // can't start a second request.
    m_busy = true;
    int rc = 0;
    if (ret != HTTP_PARSER_DONE) {
        TOLM_LOG_ERROR(m_log_handle, "http parse input error, ret:%d", ret);
        rc = reply(400, 1002, "http request parse failed");
    } else {
        const char *method = http_get_request_method(m_ps_parser);
        const char *uri = http_get_request_uri(m_ps_parser);
        const char *auth = http_get_header_by_name(m_ps_parser, "Authorization");
        // The checks run from method to header to bearer scheme to signature. Route and body are
        // looked at only after the signature holds, so a POST without a valid token gets 401 even
        // for an unknown path, not 404.
        if (!method || !uri) {
            rc = reply(400, 1002, "http request parse failed");
        } else if (strcmp(method, "POST") != 0) {
            TOLM_LOG_ERROR(m_log_handle, "handle_http_request method(%s) error", method);
            rc = reply(405, 4000, "request method invalid");
        } else if (!auth) {
            // The request carries token descriptions: it is not logged.
            TOLM_LOG_ERROR(m_log_handle, "http_get_header_by_name Authorization failed, jwtToken is null");
            rc = reply(401, 4000, "Unauthorized");
        } else if (std::string token; !tolm_bearer_credentials(auth, token)) {
            // Only the bearer scheme: "Basic" or any other word is no credential.
            rc = reply(401, 4000, "No bear token");
        } else {
            PsgateConfig *cfg = &m_psgate_config;
            uint64_t now = jwt_unix_now();
            std::string cur = cfg->get_duv_jwt_interface_current_encrypt_passwd();
            std::string old = cfg->get_duv_jwt_interface_old_passwd();
            // The old secret is tried only when the current one fails, so a caller still signing
            // with the old one is accepted during a change of secrets. Both tries use the same
            // time.
            bool ok = tolm_verify_bearer_token(m_log_handle, cur, token, now) ||
                      tolm_verify_bearer_token(m_log_handle, old, token, now);
            // The local copies of the secrets are wiped as soon as the check is done, whatever its
            // result. The guard skips empty strings, as memset_s reports a destination size of 0
            // as an error.
            if (!cur.empty()) memset_s(&cur[0], cur.size(), 0, cur.size());
            if (!old.empty()) memset_s(&old[0], old.size(), 0, old.size());
            if (!ok) {
                rc = reply(401, 21016, "Bear token verify failed");
            } else {
                std::string body;
                const char *content = static_cast<const char *>(http_get_content(m_ps_parser));
                int64_t clen = http_get_content_length(m_ps_parser);
                // The copy goes by length, not up to a zero byte. A request without content passes
                // on an empty body.
                if (content && clen > 0) body.assign(content, (size_t)clen);
                rc = HandleHttpRestfulRequest(uri, body);
            }
        }
    }
    // A reply that could not be sent skips the hand-over and reports -1 to the caller of
    // parse_message.
    if (rc < 0) return -1;
    // Answered on the server thread: the reply is sent by the worker that
    // serves the API connections.
    if (!m_ps_login && m_server && !is_handed_over())
        m_server->tolm_connection_complete("http", "http", this);
    // After the hand-over the connection belongs to a worker, so no member may be touched from
    // here on.
    return 0;
}

int PsgateHttpd::HandleHttpRestfulRequest(const std::string &uri, const std::string &body)
{
    // Used for the log lines only, which keeps the query parameters out of the log; the route
    // lookup cuts the URI itself.
    std::string path = uri.substr(0, uri.find('?'));
    std::string mode = psgate_httpd_route(uri);
    if (mode.empty()) {
        TOLM_LOG_ERROR(m_log_handle, "Can not find right path, uri:%s", path.c_str());
        return reply(404, 4000, "Not found");
    }
    int ret = HandleGetUrl(mode, body);
    TOLM_LOG_INFO(m_log_handle, "uri:%s, ret:%d", path.c_str(), ret);
    // HandleGetUrl's 0 becomes 200, -2 becomes 505 and anything else 500. The two errors share
    // code 1006, so a client tells them apart by status or message.
    if (ret == 0) return reply(200, 1000, "Success");
    TOLM_LOG_ERROR(m_log_handle, "handle http request:%s error.", path.c_str());
    if (ret == -2) return reply(505, 1006, "Server not support");
    return reply(500, 1006, "Server internal error");
}

int PsgateHttpd::HandleGetUrl(const std::string &mode, const std::string &body)
{
    PsgateConfig *cfg = &m_psgate_config;
    if (!cfg->get_enable_url_short_token()) return -2;
    MediaUrlTokenManager *mgr = m_server ? m_server->get_token_manager() : nullptr;
    if (!mgr) return -1;
    // As with the bearer token, the current secret goes first and the old one is the fallback;
    // here it is the stream secret, not the interface secret.
    TokenParam *param = mgr->AddUrlToken(body, cfg->get_duv_jwt_stream_current_passwd());
    if (!param) param = mgr->AddUrlToken(body, cfg->get_duv_jwt_stream_old_passwd());
    if (!param) return -1;
    // The mode comes from the route, not from the body, and must be set before the URL is built
    // because it is part of the URL's path.
    param->play_mode = mode;
    if (param->need_create_url) GeneratorStreamUrl(*param);
    return 0;
}

void PsgateHttpd::GeneratorStreamUrl(const TokenParam &param)
{
    const PsgateConfig *cfg = &m_psgate_config;
    char tail[TOLM_HTTPD_URL_TAIL_MAX + 1];
    // Both URLs share this tail and differ only in the host: port 9000, mode "live", device "d1"
    // and token "abc" give ":9000/live/d1?token=abc". A tail that does not fit yields a negative
    // result, and neither URL is set.
    int n = snprintf_s(tail, sizeof(tail), sizeof(tail) - 1, ":%u/%s/%s?token=%s",
                       (unsigned)cfg->get_module_listen_port("tolm"), param.play_mode.c_str(),
                       param.device_id.c_str(), param.url_token.c_str());
    if (n < 0) {
        TOLM_LOG_ERROR(m_log_handle, "play url too long, device:%s", param.device_id.c_str());
        return;
    }
    m_url = "tolm://" + cfg->get_module_wan_ip("tolm") + tail;
    m_inner_url = "tolm://" + cfg->get_module_lan_ip("tolm") + tail;
    TOLM_LOG_INFO(m_log_handle, "generate play url:%s", mask_token_url(m_url).c_str());
}

int PsgateHttpd::start(TolmWorker *worker)
{
    int ret = TolmConnHttpd::start(worker);
    // Marks that a worker now runs the connection; HandleHttpRequest checks it so as not to hand
    // the connection over again.
    m_ps_login = 1;
    TOLM_LOG_INFO(m_log_handle, "http started, m_worker:%p, m_login:%d", (void *)worker, m_ps_login);
    return ret;
}

void PsgateHttpd::conn_close()
{
    // Cleared first, so is_logged_in() is already false while the base class closes the
    // connection.
    m_ps_login = 0;
    TolmConnHttpd::conn_close();
}
