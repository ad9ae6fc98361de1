/*
 * Answers one JSON API request per connection, either handing out a play URL or asking the workers
 * to disconnect channels. Received bytes go through parse_message into the HTTP parser; a complete
 * request is checked for method and bearer token in process_request, then routed by
 * dispatch_request. Handlers report result codes, which become a JSON body in
 * generate_common_resp_and_send and an HTTP answer in send_http_response. That last step sets
 * m_replied and m_close_after_reply, which stop further parsing and let on_event_poll close the
 * connection once the answer has been written.
 */
#include "net/tolm_conn_httpd.h"

#include <strings.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/tolm_log.h"
#include "config/tolm_config.h"
#include "jsonint/checked_int.h"
#include "net/http_parser.h"
#include "net/tolm_server.h"
#include "platform/jwt_helper.h"
#include "platform/media_url_token.h"
#include "securec.h"

const std::map<int, std::string> Sys_Status = {
    {1000, "success"},
    {1001, "session is expired"},
    {1002, "request parameters formatting error"},
    {1003, "database error"},
    {1004, "illegal parameters"},
    {1005, "invalid handle"},
    {1006, "server internal error"},
    {21016, "token overdue"},
};

const std::map<int, std::string> Http_Status = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Requested range not satisfiable"},
    {417, "Expectation Failed"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "HTTP Version not supported"},
};

// The pointer leads into the constant map, so it stays valid after the call and must not be freed.
// A status the map does not list gives "", which leaves the reason phrase of the status line
// empty.
const char *tolm_http_status_text(int status)
{
    auto it = Http_Status.find(status);
    return it == Http_Status.end() ? "" : it->second.c_str();
}

// Writes tm, or the current UTC time when tm is null, in the form "Sun, 06 Nov 1994 08:49:37 GMT".
// That is 29 characters, so buf needs at least 30 bytes; a smaller one makes the call return -1.
int http_date_rfc1123(char *buf, size_t size, const struct tm *tm)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!buf || size == 0) return -1;
    struct tm now_tm;
    // Every answer carries the current second's text: each thread makes it
    // once a second.
    thread_local time_t s_second = (time_t)-1;
    thread_local char s_text[64];
    time_t now = (time_t)-1;
    if (!tm) {
        now = time(nullptr);
        // s_second starts at -1, the same value time() returns on failure. Without the second test
        // a failed clock would match the untouched cache and pass its empty text off as a date.
        if (now == s_second && now != (time_t)-1) return strcpy_s(buf, size, s_text) == EOK ? 0 : -1;
        if (!gmtime_r(&now, &now_tm)) return -1;
        tm = &now_tm;
    }
    // Both fields index the name tables below, so a caller's tm with values outside them is
    // refused first.
    if (tm->tm_wday < 0 || tm->tm_wday > 6 || tm->tm_mon < 0 || tm->tm_mon > 11) return -1;
    int n = snprintf_s(buf, size, size - 1, "%s, %02d %s %4d %02d:%02d:%02d GMT", days[tm->tm_wday], tm->tm_mday,
                       months[tm->tm_mon], tm->tm_year + 1900, tm->tm_hour, tm->tm_min, tm->tm_sec);
    if (n < 0) return -1;
    // now is still -1 when the caller passed its own tm, so only current-time texts enter the
    // cache. s_second moves on only after the text was stored, which keeps the pair consistent.
    if (now != (time_t)-1 && strcpy_s(s_text, sizeof(s_text), buf) == EOK) s_second = now;
    return 0;
}

// Reads exactly n decimal digits at pos; signs and blanks are refused. It checks the range itself,
// so callers may pass a pos near or past the end. out is written only on success.
static bool read_digits(const std::string &t, size_t pos, size_t n, int &out)
{
    if (pos + n > t.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; i++) {
        char c = t[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// Takes a date, a time, an optional fraction and a mandatory zone. "2024-01-01T08:00:00+08:00" is
// first read as if it were UTC, 1704096000, then the offset of 28800 is subtracted, giving
// 1704067200. unix_seconds is left alone when -1 is returned.
int tolm_parse_rfc3339(const std::string &text, int64_t &unix_seconds)
{
    int y, mo, d, h, mi, s;
    // The shortest form is 19 characters of date and time plus "Z". This minimum also makes the
    // fixed separator positions up to index 16 readable without further checks.
    if (text.size() < 20 || text.size() > 64) return -1;
    if (!read_digits(text, 0, 4, y) || text[4] != '-' || !read_digits(text, 5, 2, mo) || text[7] != '-' ||
        !read_digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
        !read_digits(text, 11, 2, h) || text[13] != ':' || !read_digits(text, 14, 2, mi) || text[16] != ':' ||
        !read_digits(text, 17, 2, s))
        return -1;
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return -1;
    size_t p = 19;
    if (p < text.size() && text[p] == '.') {
        p++;
        size_t start = p;
        while (p < text.size() && text[p] >= '0' && text[p] <= '9') p++;
        // A dot needs at least one digit after it. The digits are only stepped over, so the result
        // is in whole seconds.
        if (p == start) return -1;
    }
    int offset = 0;
    if (p < text.size() && (text[p] == 'Z' || text[p] == 'z')) {
        p++;
    } else if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
        int oh, om;
        // The length test has to stand before text[p + 3] is read, as the text may end right after
        // the hour digits.
        if (!read_digits(text, p + 1, 2, oh) || p + 3 >= text.size() || text[p + 3] != ':' ||
            !read_digits(text, p + 4, 2, om) || oh > 23 || om > 59)
            return -1;
        offset = (oh * 3600 + om * 60) * (text[p] == '-' ? -1 : 1);
        // Steps over the sign, two hour digits, the colon and two minute digits.
        p += 6;
    } else {
        return -1;
    }
    // Anything left after the zone makes the whole text invalid.
    if (p != text.size()) return -1;
    struct tm tm;
    memset_s(&tm, sizeof(tm), 0, sizeof(tm));
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    time_t t = timegm(&tm);
    if (t == (time_t)-1) return -1;
    unix_seconds = (int64_t)t - offset;
    return 0;
}

// The signature is checked before any claim is read. An empty secret verifies nothing, so a
// password that is not configured cannot match a token. now_unix comes from the caller, which lets
// several secrets be tried against the same moment.
bool tolm_verify_bearer_token(int log_tag, const std::string &secret, const std::string &token, uint64_t now_unix)
{
    if (secret.empty() || token.empty() || token.size() > JWT_MAX_TOKEN_LEN) return false;
    JwtClaims jwt;
    if (jwt_decode_verified(token, secret, jwt) != 0) return false;
    bool ok = false;
    // An integer expire_time (the media servers' own form) or the
    // system-wide qorvExp text; a token without either never verifies.
    long long exp = jwt_grant_int_or_zero(jwt, "expire_time");
    // A positive expire_time decides alone, and qorvExp is then not looked at. Zero or a negative
    // number falls through to the text claim.
    if (exp > 0) {
        // The last second still counts here: expire_time 100 passes at 100 and fails at 101. The
        // qorvExp branch below already fails at the equal second.
        ok = (uint64_t)exp >= now_unix;
        if (!ok) TOLM_LOG_ERROR(log_tag, "cur_utc_time:%llu, expire_time:%lld", (unsigned long long)now_unix, exp);
    } else {
        const char *qexp = jwt_grant_text(jwt, "qorvExp");
        int64_t when = 0;
        if (qexp && tolm_parse_rfc3339(qexp, when) == 0) {
            ok = when > (int64_t)now_unix;
            if (!ok) TOLM_LOG_ERROR(log_tag, "bearer token expired, qorvExp:%s", qexp);
        } else {
            TOLM_LOG_ERROR(log_tag, "bearer token has no valid expiry claim");
        }
    }
    return ok;
}

// Gets the token by skipping the scheme word and the blanks around what follows: "bearer  abc "
// gives "abc". The scheme is matched without regard to case. On a false return token is empty,
// except that nothing the caller had in it before is kept either way.
bool tolm_bearer_credentials(const char *header, std::string &token)
{
    token.clear();
    if (!header) return false;
    static const char kScheme[] = "Bearer";
    const size_t n = sizeof(kScheme) - 1;
    if (strncasecmp(header, kScheme, n) != 0) return false;
    const char *p = header + n;
    // A blank must follow the scheme, otherwise "Bearerabc" would be taken as the token "abc".
    if (*p != ' ' && *p != '\t') return false;
    while (*p == ' ' || *p == '\t') p++;
    token.assign(p);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.pop_back();
    return !token.empty();
}

int tolm_httpd_match_route(const char *uri) { return tolm_httpd_match_route(uri, "playhub"); }

// Each get_*_url route exists under the shared "media" word and under the server's own word;
// disconnect exists under the own word only. The first match in table order wins.
int tolm_httpd_match_route(const char *uri, const std::string &word)
{
    const std::string own = "/v1/paas/" + word;
    const struct {
        std::string text;
        int route;
    } routes[] = {
        {own + "/disconnect", TOLM_HTTPD_ROUTE_DISCONNECT},
        {"/v1/paas/media/device/get_live_url", TOLM_HTTPD_ROUTE_LIVE},
        {own + "/device/get_live_url", TOLM_HTTPD_ROUTE_LIVE},
        {"/v1/paas/media/device/get_vod_url", TOLM_HTTPD_ROUTE_VOD},
        {own + "/device/get_vod_url", TOLM_HTTPD_ROUTE_VOD},
        {"/v1/paas/media/device/get_talk_url", TOLM_HTTPD_ROUTE_TALK},
        {own + "/device/get_talk_url", TOLM_HTTPD_ROUTE_TALK},
        {"/v1/paas/media/device/get_download_url", TOLM_HTTPD_ROUTE_DOWN},
        {own + "/device/get_download_url", TOLM_HTTPD_ROUTE_DOWN},
    };
    if (!uri) return TOLM_HTTPD_ROUTE_NONE;
    std::string path(uri);
    // The query and fragment have to go before the comparison, since it looks at the end of the
    // path.
    size_t q = path.find_first_of("?#");
    if (q != std::string::npos) path.resize(q);
    // A trailing "/" is the same resource.
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    for (const auto &r : routes) {
        size_t n = r.text.size();
        // Only the end of the path is compared, so a prefix in front is accepted:
        // "/gw/v1/paas/playhub/disconnect?x=1" still finds the disconnect route. As every text
        // starts with "/", the prefix can only end at a segment border.
        if (path.size() >= n && path.compare(path.size() - n, n, r.text) == 0) return r.route;
    }
    return TOLM_HTTPD_ROUTE_NONE;
}

TolmConnHttpd::TolmConnHttpd(int fd, int log_handle, TolmServer *server)
    : TolmTlsConnection(fd, log_handle, CONN_HTTPD, server)
{
    TolmConfig *cfg = &config();
    std::string cert = cfg->get_http_server_cert_path();
    std::string key = cfg->get_http_server_key_path();
    std::string pass = cfg->get_http_server_key_passwd_decrypted();
    // One configured value is enough to call set_certificate; with all three empty the call is
    // left out.
    if (!cert.empty() || !key.empty() || !pass.empty()) set_certificate(cert, key, pass);
    m_token_timeout = cfg->get_http_token_timeout();
    m_parser = http_parser_create(HTTP_PARSER_REQUEST, (uint32_t)log_handle);
    // A parser that could not be created is not fatal here; handle_http_request tests for it and
    // returns -1.
    if (m_parser) {
        http_parser_set_log_id(m_parser, log_handle);
        http_parser_set_max_content(m_parser, TOLM_HTTPD_MAX_REQUEST);
    }
}

TolmConnHttpd::~TolmConnHttpd()
{
    http_parser_destroy(m_parser);
    m_parser = nullptr;
}

// Entry point for received bytes. Requests may arrive in pieces, so m_read_len adds up the pieces
// and the limit applies to headers and body together, beside the parser's own limit on the
// content.
int TolmConnHttpd::parse_message(char *data, int len)
{
    if (len <= 0) return 0;
    if (m_http_lock || m_replied) {
        // One request per connection: whatever follows the answered one is
        // not looked at (its bytes may hold tokens, so they are not logged).
        // A peer can repeat it: rate-limited.
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_INFO, m_log_handle, 10000, "httpd connection http_lock:%d, len:%d, ignored",
                         m_http_lock ? 1 : 0, len);
        return 0;
    }
    // The sum is made in 64 bits, so a large len cannot wrap it below the limit.
    if ((int64_t)m_read_len + len > TOLM_HTTPD_MAX_REQUEST) {
        TOLM_LOG_ERROR(m_log_handle, "http read too longer, len=%d", m_read_len + len);
        return -1;
    }
    m_read_len += len;
    return handle_http_request(data, len);
}

int TolmConnHttpd::handle_left_message(const char *reason)
{
    char *data = nullptr;
    int len = 0;
    get_left_data(&data, &len);
    TOLM_LOG_INFO(m_log_handle, "rehandle message :%s, len:%d", reason ? reason : "", len);
    if (!data || len <= 0) return 0;
    // The bytes are copied before clear_left_data, so parsing does not depend on what that call
    // does to the buffer.
    std::string copy(data, (size_t)len);
    clear_left_data();
    return handle_http_request(copy.data(), (int)copy.size());
}

// Feeds one piece to the parser. 0 means the connection goes on, either waiting for more input or
// with an answer on its way; a malformed request therefore returns 0 after its 400 is queued, so
// that the peer can still receive it.
int TolmConnHttpd::handle_http_request(const char *data, int len)
{
    // The request is not logged: it carries the bearer JWT and play tokens.
    TOLM_LOG_DEBUG(m_log_handle, "fd:%d,len:%d", m_fd, len);
    if (!m_parser) {
        TOLM_LOG_ERROR(m_log_handle, "http parser missing, fd:%d", m_fd);
        return -1;
    }
    size_t n = (size_t)len;
    int ret = http_parser_input(m_parser, data, &n);
    if (ret == HTTP_PARSER_MORE) {
        TOLM_LOG_DEBUG(m_log_handle, "http_parser_input ret:%d, need more date", ret);
        return 0;
    }
    if (ret == HTTP_PARSER_BODY) return 0;
    if (ret != HTTP_PARSER_DONE) {
        TOLM_LOG_ERROR(m_log_handle, "http parse input error, ret:%d", ret);
        generate_common_resp_and_send(400, 1002, "http request parse failed");
        return 0;
    }
    return process_request();
}

// Runs the checks from cheap to costly: request line, method, credentials, then signatures. Each
// failure queues its own answer and returns 0, and no body is looked at before the token has been
// verified.
int TolmConnHttpd::process_request()
{
    const char *method = http_get_request_method(m_parser);
    const char *uri = http_get_request_uri(m_parser);
    if (!method || !uri) {
        generate_common_resp_and_send(400, 1002, "http request parse failed");
        return 0;
    }
    if (strcmp(method, "GET") != 0 && strcmp(method, "POST") != 0) {
        generate_common_resp_and_send(405, 1002, "request method invalid");
        return 0;
    }
    const char *auth = http_get_header_by_name(m_parser, "Authorization");
    if (!auth) {
        generate_common_resp_and_send(401, 4000, "No Authorization information");
        return 0;
    }
    // Only the bearer scheme: "Basic" or any other word is no credential.
    std::string token;
    if (!tolm_bearer_credentials(auth, token)) {
        generate_common_resp_and_send(401, 4000, "No bear token");
        return 0;
    }
    TolmConfig *cfg = &config();
    uint64_t now = jwt_unix_now();
    // The old password is tried after the current one, so tokens signed before a password change
    // keep working while the old one stays configured. Both tries use the same now.
    if (!tolm_verify_bearer_token(m_log_handle, cfg->get_jwt_interface_current_encrypt_passwd(), token, now) &&
        !tolm_verify_bearer_token(m_log_handle, cfg->get_jwt_interface_old_passwd(), token, now)) {
        TOLM_LOG_ERROR(m_log_handle, "bear token verify failed, token:%s", mask_token_text(token).c_str());
        generate_common_resp_and_send(401, 21016, "Bear token verify failed");
        return 0;
    }
    // From here on parse_message ignores further input, even before an answer has been queued.
    // Refused requests get the same effect from m_replied.
    m_http_lock = true;
    const char *content = static_cast<const char *>(http_get_content(m_parser));
    std::string body;
    if (content) {
        int64_t clen = http_get_content_length(m_parser);
        // The body is taken by its length, not up to a zero byte. A missing or empty content
        // leaves it "", which the handlers receive as such.
        if (clen > 0) body.assign(content, (size_t)clen);
    }
    return dispatch_request(uri, body);
}

int TolmConnHttpd::dispatch_request(const std::string &uri_text, const std::string &body)
{
    // Only the failure log uses this copy; without the query, parameters of the request stay out
    // of the log.
    std::string path(uri_text);
    size_t q = path.find('?');
    if (q != std::string::npos) path.resize(q);

    int route = match_route(uri_text);
    const char *mode = nullptr;
    // Disconnect answers for itself. The other routes only choose the mode name, which ends up as
    // the first path segment of the play URL, and share one way through serve_get_url and
    // answer_route_result.
    switch (route) {
    case TOLM_HTTPD_ROUTE_DISCONNECT:
        if (handle_disconnect(body) == 0) {
            generate_common_resp_and_send(200, 1000, "Success");
        } else {
            log_failed_request(path);
            generate_common_resp_and_send(500, 1006, "Server internal error");
        }
        return 0;
    case TOLM_HTTPD_ROUTE_LIVE: mode = "live"; break;
    case TOLM_HTTPD_ROUTE_VOD: mode = "vod"; break;
    case TOLM_HTTPD_ROUTE_TALK: mode = "talk"; break;
    case TOLM_HTTPD_ROUTE_DOWN: mode = "down"; break;
    default:
        generate_common_resp_and_send(404, 4000, "Can not find path.");
        return 0;
    }
    int ret = serve_get_url(mode, body);
    if (ret != 0) log_failed_request(path);
    return answer_route_result(ret);
}

void TolmConnHttpd::log_failed_request(const std::string &path)
{
    TOLM_LOG_ERROR(m_log_handle, "handle http request:%s error.", path.c_str());
}

// Turns the codes of HandleGetUrl into answers: -2 means no token could be added, -3 that no URL
// could be built, any other non-zero value an internal error. It returns 0 even then, because the
// failure has been answered.
int TolmConnHttpd::answer_route_result(int ret)
{
    if (ret == 0)
        generate_common_resp_and_send(200, 1000, "Success");
    else if (ret == -2)
        generate_common_resp_and_send(500, 1006, "Add token failed, verify token failed or token repeat!");
    else if (ret == -3)
        generate_common_resp_and_send(500, 1006, "Request param invaild");
    else
        generate_common_resp_and_send(500, 1006, "Server internal error");
    return 0;
}

// Registers the play token described by the body and, if asked for, builds its URLs. Returns 0, -1
// without a token manager, -2 when neither password lets the token be added, or -3 when the URL
// cannot be built.
int TolmConnHttpd::HandleGetUrl(const std::string &mode, const std::string &body)
{
    MediaUrlTokenManager *mgr = m_server ? m_server->get_token_manager() : nullptr;
    if (!mgr) return -1;
    TolmConfig *cfg = &config();
    TokenParam *param = mgr->AddUrlToken(body, cfg->get_jwt_stream_current_passwd());
    if (!param) param = mgr->AddUrlToken(body, cfg->get_jwt_stream_old_passwd());
    if (!param) return -2;
    // The mode must be set before GeneratorStreamUrl, which writes it into the URL.
    param->play_mode = mode;
    // Without a URL request m_play_url stays empty, and the success answer then carries no "data"
    // object.
    if (!param->need_create_url) return 0;
    return GeneratorStreamUrl(param) == 0 ? 0 : -3;
}

int TolmConnHttpd::GeneratorStreamUrl(TokenParam *param)
{
    if (!param) return -3;
    std::string proto;
    if (strcasecmp(param->protocol_type.c_str(), "rtmp") == 0)
        proto = "rtmp";
    else if (strcasecmp(param->protocol_type.c_str(), "rtsp") == 0)
        proto = "rtsp";
    else
        return -3;
    // The description was checked when the token was added; a URL is never
    // built from an id that could split it.
    if (!tolm_url_id_valid(param->device_id) || !tolm_url_id_valid(param->url_token, 2048)) return -3;
    TolmConfig *cfg = &config();
    std::string wan = cfg->get_module_wan_ip(proto);
    std::string lan = cfg->get_module_lan_ip(proto);
    uint16_t port = cfg->get_module_listen_port(proto);
    char tail[TOLM_HTTPD_URL_TAIL_MAX + 1];
    int n = snprintf_s(tail, sizeof(tail), sizeof(tail) - 1, ":%u/%s/%s?token=%s", (unsigned)port,
                       param->play_mode.c_str(), param->device_id.c_str(), param->url_token.c_str());
    // snprintf_s returns a negative number when the text does not fit, so a URL with a cut token
    // is never handed out. The members are set only after this test.
    if (n < 0) {
        TOLM_LOG_ERROR(m_log_handle, "play url too long, device:%s", param->device_id.c_str());
        return -3;
    }
    m_play_url = proto + "://" + wan + tail;
    m_inner_play_url = proto + "://" + lan + tail;
    TOLM_LOG_INFO(m_log_handle, "generate play url:%s, inner url:%s", mask_token_url(m_play_url).c_str(),
                  mask_token_url(m_inner_play_url).c_str());
    return 0;
}

// Collects the device, channel and user of each usable entry and passes the list to the workers
// through the server. Only a body that is no JSON object or lacks the "channels" array is a
// failure.
int TolmConnHttpd::handle_disconnect(const std::string &body)
{
    cJSON *root = cJSON_ParseWithLength(body.data(), body.size());
    if (!root || !cJSON_IsObject(root)) {
        TOLM_LOG_ERROR(m_log_handle, "invalid http req body, is not json");
        // cJSON_Delete accepts null, so this covers both a failed parse and a root of another
        // type.
        cJSON_Delete(root);
        return -1;
    }
    cJSON *channels = cJSON_GetObjectItemCaseSensitive(root, "channels");
    if (!cJSON_IsArray(channels)) {
        TOLM_LOG_ERROR(m_log_handle, "invalid http req body, has no field <channels>");
        cJSON_Delete(root);
        return -1;
    }
    std::list<_DisconnectChannelInfo> infos;
    cJSON *item = nullptr;
    cJSON_ArrayForEach(item, channels)
    {
        cJSON *dev = cJSON_GetObjectItemCaseSensitive(item, "device_id");
        cJSON *chn = cJSON_GetObjectItemCaseSensitive(item, "channel_id");
        cJSON *usr = cJSON_GetObjectItemCaseSensitive(item, "user_id");
        // An entry with a missing or mistyped field is skipped and the rest still count. The
        // answer is a success even when no entry remains; the workers are then not called.
        if (!cJSON_IsString(dev) || !cJSON_IsNumber(chn) || !cJSON_IsString(usr)) continue;
        // A channel that is no whole number inside 64 bits names no channel.
        long long channel = 0;
        if (!qorv::DoubleToInt(chn->valuedouble, channel)) continue;
        _DisconnectChannelInfo info;
        info.device_id = dev->valuestring;
        char num[32];
        // The request gives the channel as a number while the list carries decimal text, so 3
        // becomes "3".
        snprintf_s(num, sizeof(num), sizeof(num) - 1, "%lld", channel);
        info.channel_id = num;
        info.user_id = usr->valuestring;
        infos.push_back(info);
    }
    TOLM_LOG_INFO(m_log_handle, "handle_disconnect channel_cnt:%d", cJSON_GetArraySize(channels));
    // The tree may go now: the strings in infos are copies, and the array size was read for the
    // log before this.
    cJSON_Delete(root);
    if (m_server && !infos.empty()) m_server->send_disconnect_info_to_all_works(infos);
    return 0;
}

// Wraps code and msg as {"code":1000,"msg":"Success"} and sends it with the HTTP status. The play
// URLs are added only to a 200 answer and only if GeneratorStreamUrl has filled them. The
// connection is always marked for closing.
int TolmConnHttpd::generate_common_resp_and_send(int http_status, int code, const std::string &msg)
{
    cJSON *root = cJSON_CreateObject();
    if (!root) return -1;
    cJSON_AddNumberToObject(root, "code", code);
    cJSON_AddStringToObject(root, "msg", msg.c_str());
    if (http_status == 200 && !m_play_url.empty()) {
        cJSON *data = cJSON_AddObjectToObject(root, "data");
        if (data) {
            cJSON_AddStringToObject(data, "url", m_play_url.c_str());
            cJSON_AddStringToObject(data, "inner_url", m_inner_play_url.c_str());
        }
    }
    char *text = cJSON_PrintUnformatted(root);
    // The printed text is a buffer of its own, so the tree can be deleted first; the text is
    // released with cJSON_free after being copied.
    cJSON_Delete(root);
    if (!text) return -1;
    std::string body(text);
    cJSON_free(text);
    return send_http_response(http_status, body, true);
}

int TolmConnHttpd::send_http_response(int http_status, const std::string &body, bool close)
{
    // Zeroed so that a failed date leaves an empty header value instead of unset bytes.
    char date[64] = {0};
    http_date_rfc1123(date, sizeof(date), nullptr);
    std::string resp = "HTTP/1.1 " + std::to_string(http_status) + " " + tolm_http_status_text(http_status) + "\r\n";
    resp += std::string("Date: ") + date + "\r\n";
    resp += "Content-Type: application/json; charset=utf-8\r\n";
    resp += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    resp += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    resp += "\r\n";
    resp += body;
    // Set before the bytes are handed over, so input arriving later is ignored whatever
    // add_send_data returns.
    m_replied = true;
    if (close) m_close_after_reply = true;
    // Play URLs contain the token, so the body is replaced by a fixed text once they exist.
    TOLM_LOG_INFO(m_log_handle, "http response status:%d, fd:%d, body:%s", http_status, m_fd,
                  m_play_url.empty() ? body.c_str() : "(play urls)");
    return add_send_data(resp.data(), (int)resp.size(), 1);
}

// Binds the connection to its worker, once. A second start or a null worker is a programming error
// and ends the process.
int TolmConnHttpd::start(TolmWorker *worker)
{
    if (m_login) {
        TOLM_LOG_ERROR(m_log_handle, "http connection started twice, m_login:%d", m_login);
        abort();
    }
    if (!worker) {
        TOLM_LOG_ERROR(m_log_handle, "http connection start without m_worker");
        abort();
    }
    m_worker = worker;
    worker->add_conn(this);
    TOLM_LOG_INFO(m_log_handle, "http started, m_worker:%p, m_login:%d, m_stream_name:%s", (void *)worker, m_login,
                  m_identity.stream_name.c_str());
    m_login = 1;
    return 0;
}

void TolmConnHttpd::on_event_poll(uint32_t events, IEpollHandler *handler)
{
    TolmTlsConnection::on_event_poll(events, handler);
    // The API connection never leaves this thread, so it is still ours.
    close_if_reply_written();
}

// Closes only when nothing of the answer is left in the queue, in a running send or in the buffer;
// closing earlier could cut the answer. If bytes remain, the next poll event tries again. A
// negative m_fd means the connection is already closed.
void TolmConnHttpd::close_if_reply_written()
{
    if (!m_close_after_reply || m_fd < 0) return;
    if (!m_send_queue.empty() || is_sending() || get_buffered_bytes() > 0) return;
    TOLM_LOG_DEBUG(m_log_handle, "http reply written, connection closed, fd:%d", m_fd);
    conn_close();
}

void TolmConnHttpd::conn_close()
{
    if (m_source) {
        TOLM_LOG_INFO(m_log_handle, "m_source:%p, m_role:%d, fd:%d, this:%p", (void *)m_source, m_role, m_fd,
                      (void *)this);
        // Only the reference is dropped; the source is not deleted here.
        m_source = nullptr;
    }
    m_worker = nullptr;
    TolmTlsConnection::conn_close();
}

// Both start_client forms ignore their arguments and report success, since this connection only
// answers requests and opens none.
int TolmConnHttpd::start_client(TolmWorker *, const std::string &, const std::string &, const std::string &)
{
    return 0;
}

int TolmConnHttpd::start_client(TolmWorker *, const std::string &, const std::string &, const std::string &,
                                const std::string &, const std::string &, int, const std::string &)
{
    return 0;
}
