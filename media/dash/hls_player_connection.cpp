#include "hls_player_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "base/tolm_log.h"
#include "base/tolm_secret.h"
#include "base/tolm_time.h"
#include "dash_config.h"
#include "dash_server.h"
#include "dash_source.h"
#include "dash_worker.h"
#include "net/http_parser.h"
#include "net/connection_host.h"
#include "net/player_http.h"
#include "net/tolm_conn_httpd.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "platform/jwt_helper.h"
#include "platform/media_url_token.h"
#include "securec.h"
#include "token_ipcheck.h"
#include "tolm/ostnet_message.h"

namespace {

bool contains(const std::string &s, const char *needle) { return s.find(needle) != std::string::npos; }

std::string peer_ip(int fd)
{
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    if (fd < 0 || getpeername(fd, (sockaddr *)&a, &n) != 0 || a.sin_family != AF_INET) return std::string();
    char text[INET_ADDRSTRLEN] = {0};
    if (!inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text))) return std::string();
    return text;
}

// 64-bit FNV-1a of a text, as 16 hexadecimal digits.
std::string digest_hex(const std::string &text)
{
    uint64_t h = dash_text_digest(text);
    char out[17];
    snprintf_s(out, sizeof(out), sizeof(out) - 1, "%016llx", (unsigned long long)h);
    return out;
}

int64_t unix_now() { return (int64_t)time(nullptr); }

void append_decimal(std::string &out, long long v)
{
    char digits[24];
    size_t n = 0;
    const bool neg = v < 0;
    unsigned long long u = neg ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    do {
        digits[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (neg) out.push_back('-');
    while (n > 0) out.push_back(digits[--n]);
}

// The "expire_time" claim of a JWT that verifies under `key`; 0 otherwise.
uint64_t jwt_expiry(const std::string &token, const std::string &key)
{
    if (token.find('.') == std::string::npos) return 0;
    JwtClaims jwt;
    if (jwt_decode_verified(token, key, jwt) != 0) return 0;
    long long exp = 0;
    return jwt_grant_int(jwt, "expire_time", exp) && exp > 0 ? (uint64_t)exp : 0;
}
// Each segment request compares expiries with it: the conversion is made
// once a second per thread.
int64_t utc_now()
{
    thread_local int64_t s_unix = -1;
    thread_local int64_t s_utc = 0;
    TolmTime now = TolmTime::now();
    const int64_t unix_s = (int64_t)now.to_second();
    if (unix_s != s_unix) {
        s_utc = now.to_utc_second();
        s_unix = unix_s;
    }
    return s_utc;
}

}  // namespace

int dash_verify_play_token(TolmServer *server, const std::string &name, const std::string &token, TokenParam &out)
{
    MediaUrlTokenManager *mgr = server ? server->get_token_manager() : nullptr;
    if (!mgr) return -1;
    TolmConfig *cfg = &server->config();
    std::string key = cfg->get_jwt_stream_current_passwd();
    int r1 = mgr->VerifyToken(name, token, key, out);
    int r2 = -1;
    if (r1 < 0) {
        tolm_wipe(key);
        out = TokenParam();
        key = cfg->get_jwt_stream_old_passwd();
        r2 = mgr->VerifyToken(name, token, key, out);
    }
    // A play JWT's expiry is its own claim (a short token's record carries
    // it).
    if ((r1 > 0 || r2 > 0) && out.expire_unix_time == 0) out.expire_unix_time = jwt_expiry(token, key);
    tolm_wipe(key);
    if (r1 > 0 || r2 > 0) return 1;
    if (r1 == 0 || r2 == 0) return 0;
    return -1;
}

std::string dash_stream_name(PlayMode play_mode, const std::string &device_id,
                             const std::string &channel_id, int stream_type, const std::string &link_key)
{
    char buf[129];
    int n;
    if (play_mode == PlayMode::live)
        n = snprintf_s(buf, sizeof(buf), sizeof(buf) - 1, "%s_%s_%02d", device_id.c_str(), channel_id.c_str(),
                       stream_type < 0 ? 0 : stream_type);
    else
        n = snprintf_s(buf, sizeof(buf), sizeof(buf) - 1, "%s_%s_%s", device_id.c_str(), channel_id.c_str(),
                       digest_hex(link_key).c_str());
    return n < 0 ? std::string() : std::string(buf);
}

std::string dash_segment_stream(const std::string &segment_name)
{
    auto digits_from = [&](size_t from, size_t to) {
        if (from >= to) return false;
        for (size_t i = from; i < to; ++i)
            if (segment_name[i] < '0' || segment_name[i] > '9') return false;
        return true;
    };
    std::string s = segment_name;
    size_t dash = s.rfind('-');
    if (dash == std::string::npos || dash == 0) return s;
    if (s.compare(dash + 1, std::string::npos, "init") == 0) return s.substr(0, dash);
    if (!digits_from(dash + 1, s.size())) return s;
    // "<stream>-init-<g>" or "<stream>-<n>"
    static const std::string kInit = "-init";
    if (dash >= kInit.size() + 1 && s.compare(dash - kInit.size(), kInit.size(), kInit) == 0)
        return s.substr(0, dash - kInit.size());
    return s.substr(0, dash);
}

std::string dash_hide_tokens(const std::string &text)
{
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t t = text.find("token=", pos);
        if (t == std::string::npos) break;
        out.append(text, pos, t + 6 - pos);
        out += "***";
        // A plain loop: find_first_of looks each byte up in the set with a
        // call of its own, and every request's line passes through here.
        size_t end = t + 6;
        while (end < text.size()) {
            const char c = text[end];
            if (c == '&' || c == ' ' || c == '\r' || c == '\n' || c == '"') break;
            ++end;
        }
        pos = end;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

bool dash_split_uri(const std::string &uri_in, DashRequestUri &out)
{
    out = DashRequestUri();
    std::string uri = uri_in;
    size_t t = uri.find("?token=");
    if (t != std::string::npos) {
        out.token = uri.substr(t + 7);
        size_t amp = out.token.find('&');
        if (amp != std::string::npos) out.token.resize(amp);
        uri.resize(t);
    }
    size_t q = uri.find_first_of("?#");
    if (q != std::string::npos) uri.resize(q);
    size_t slash = uri.rfind('/');
    if (slash == std::string::npos) return false;
    out.app = uri.substr(slash + 1);
    size_t prev = slash == 0 ? std::string::npos : uri.rfind('/', slash - 1);
    out.mode = prev == std::string::npos ? uri.substr(0, slash) : uri.substr(prev + 1, slash - prev - 1);
    size_t dot = out.app.find('.');
    if (dot == std::string::npos || dot == 0) return false;
    out.name = out.app.substr(0, dot);
    out.format = out.app.substr(dot + 1);
    return !out.format.empty();
}

HlsPlayerConnection::HlsPlayerConnection(int fd, int log_handle, DashServer *server, bool tls)
    : TolmTlsConnection(fd, log_handle, CONN_HTTPD, server), m_tls(tls), m_dash_server(server)
{
    m_role = TOLM_ROLE_CLIENT;
    m_parser = http_parser_create(HTTP_PARSER_REQUEST, (uint32_t)log_handle);
    if (m_parser) {
        http_parser_set_log_id(m_parser, log_handle);
        http_parser_set_max_content(m_parser, DASH_MAX_REQUEST);
    }
    m_client_ip = peer_ip(fd);
    if (!tls) limit_unsent(fd);
    if (tls) {
        const DashConfig *cfg = &m_dash_server->dash_config();
        std::string pass = cfg->get_https_key_passwd();
        set_certificate(cfg->get_https_cert_path(), cfg->get_https_key_path(), pass);
        tolm_wipe(pass);
        TOLM_LOG_INFO(m_log_handle, "TolmConnHlsFileHttpsd_construct|fd:%d, this:%p, m_role:%d, ", fd, (void *)this,
                      m_role);
    } else {
        TOLM_LOG_INFO(m_log_handle, "TolmConnHlsFileHttpd_construct|fd:%d, this:%p, m_role:%d, ", fd, (void *)this,
                      m_role);
    }
}

HlsPlayerConnection::~HlsPlayerConnection()
{
    if (m_attached) {
        DashSource *s = dash_source();
        if (s) s->del_hls_file_http_conn(this);
        m_attached = false;
        m_source = nullptr;
    }
    TOLM_LOG_INFO(m_log_handle, "%s|fd:%d, this:%p, m_role:%d, ",
                  m_tls ? "TolmConnHlsFileHttpsd_destruct" : "TolmConnHlsFileHttpd_destruct", m_fd, (void *)this,
                  m_role);
    close_pipe();
    http_parser_destroy(m_parser);
    tolm_wipe(m_request_token);
    tolm_wipe(m_verified_token);
    tolm_wipe(m_ask_token);
}

DashSource *HlsPlayerConnection::dash_source() const { return static_cast<DashSource *>(m_source); }

int HlsPlayerConnection::start_client(TolmWorker *, const std::string &, const std::string &, const std::string &)
{
    return 0;
}

void HlsPlayerConnection::conn_close()
{
    if (m_attached) {
        TOLM_LOG_INFO(m_log_handle, "m_source: %p, m_role: %d, fd: %d, this: %p", (void *)m_source, m_role, m_fd,
                      (void *)this);
        DashSource *s = dash_source();
        m_attached = false;
        if (s) s->del_hls_file_http_conn(this);
        m_source = nullptr;
    }
    close_pipe();
    if (m_fd >= 0) {
        TolmTlsConnection::conn_close();
        TOLM_LOG_INFO(m_log_handle, "conn_close|m_role:%d, fd:%d, this:%p", m_role, m_fd, (void *)this);
    }
    // The next send pass deletes it.
    wake_send_pass();
}

bool HlsPlayerConnection::is_quiet() const
{
    return m_fd >= 0 && !m_tls && !m_closing && !m_splice && !m_sending && !m_need_monitor_write &&
           !m_queue_overflow && get_send_queue_size() == 0;
}

void HlsPlayerConnection::wake_send_pass()
{
    if (m_worker != nullptr) m_worker->wake_for_send_pass(this);
}

int HlsPlayerConnection::parse_message(char *data, int len)
{
    if (len <= 0) return 0;
    if (m_closing) return 0;  // answered with close: nothing more is read
    size_t buffered = m_parser ? http_parser_buffered(m_parser) : 0;
    if ((int64_t)buffered + (int64_t)m_pending.size() + len > DASH_MAX_REQUEST) {
        TOLM_LOG_ERROR(m_log_handle, "http read too longer, len=%d", (int)(buffered + m_pending.size()) + len);
        return -1;
    }
    if (m_in_progress) {
        // Kept for after the answer; the bytes may hold tokens: not logged.
        TOLM_LOG_INFO(m_log_handle, "httpd connection http_lock: %d, len: %d, data: %s", 1, len, "***");
        m_pending.append(data, (size_t)len);
        return 0;
    }
    return feed(data, len);
}

int HlsPlayerConnection::feed(const char *data, int len)
{
    if (!m_parser) return -1;
    size_t n = (size_t)len;
    int ret = http_parser_input(m_parser, data, &n);
    if (ret == HTTP_PARSER_MORE || ret == HTTP_PARSER_BODY) {
        TOLM_LOG_DEBUG(m_log_handle, "http_parser_input ret: %d, need more data", ret);
        return 0;
    }
    if (ret != HTTP_PARSER_DONE) {
        ++m_req_seq;
        return refuse(PlayerRefusal::BadRequest, "http parse input error");
    }
    m_behind = n;  // pipelined bytes behind this request
    return handle_request();
}

int HlsPlayerConnection::refuse(PlayerRefusal answer, const char *why)
{
    TOLM_LOG_ERROR(m_log_handle, "%s", why);
    m_format.clear();
    const PlayerRefusalAnswer a = tolm_player_refusal(answer);
    const size_t n = strlen(a.text) + 1;
    char *bytes = new char[n];
    memcpy_s(bytes, n, a.text, n - 1);
    bytes[n - 1] = '\n';
    OstnetSharedPtrMessage *msg = new OstnetSharedPtrMessage();
    msg->create(bytes, (int)n);
    m_text_answer = true;
    return send_http_response(a.status, msg, true);
}

int HlsPlayerConnection::handle_request()
{
    ++m_req_seq;
    const char *method = http_get_request_method(m_parser);
    const char *uri_c = http_get_request_uri(m_parser);
    std::string m = method ? method : "";
    std::string uri = uri_c ? uri_c : "";
    const char *origin = http_get_header_by_name(m_parser, "Origin");
    m_origin = origin ? origin : "";
    m_head = m == "HEAD";
    if (m != "GET" && m != "POST" && m != "HEAD" && m != "OPTIONS") {
        TOLM_LOG_ERROR(m_log_handle, "handle_http_request method(%s) error", m.size() > 16 ? "(long)" : m.c_str());
        return refuse(PlayerRefusal::MethodNotAllowed, "handle_http_request method not allowed");
    }
    if (m == "OPTIONS") return send_http_options_response();
    if (!contains(uri, "live") && !contains(uri, "vod"))
        return refuse(PlayerRefusal::StreamNotFound, "handle_http_request uri names no play mode");
    if (handle_parse_uri(uri) != 0) return refuse(m_refusal, "handle_parse_uri failed");
    if (m_token_verified) return continue_request();
    if (m_worker != nullptr) return ask_token_store();
    // A short token the control API has not registered yet: the server
    // resumes the connection when it is (OnNewToken), or closes it after
    // the 10 s of an unidentified connection.
    TOLM_LOG_INFO(m_log_handle, "short token not registered yet, wait, fd:%d", m_fd);
    m_in_progress = true;
    m_parked = true;
    return m_server->TolmConnectionVerifyWait("http", m_identity.device_id, this);
}

int HlsPlayerConnection::ask_token_store()
{
    DashServer *server = dynamic_cast<DashServer *>(m_server.get());
    DashWorker *worker = dynamic_cast<DashWorker *>(m_worker.get());
    if (!server || !worker) return refuse(PlayerRefusal::BadToken, "parse token: *** cannot be checked");
    // Nothing else is answered meanwhile: later requests wait behind it.
    m_in_progress = true;
    m_await_verdict = true;
    TOLM_LOG_INFO(m_log_handle, "short token new to the connection, asked the token store, fd:%d", m_fd);
    DashTokenAsk ask;
    ask.worker = worker;
    ask.conn_id = get_conn_id();
    ask.name = m_ask_name;
    ask.token = m_ask_token;
    server->ask_token_check(std::move(ask));
    return 0;
}

void HlsPlayerConnection::on_token_verdict(int result, const TokenParam &param)
{
    if (!m_await_verdict || m_fd < 0) return;
    m_await_verdict = false;
    if (result == DashTokenVerdict::DROPPED) {
        TOLM_LOG_WARN(m_log_handle, "short token of the request not admitted, close, fd:%d", m_fd);
        conn_close();
        return;
    }
    if (result != DashTokenVerdict::ADMITTED) {
        refuse(PlayerRefusal::BadToken, "handle_parse_uri failed");
        write_now();
        return;
    }
    m_request_token = m_ask_token;
    m_identity.token = m_ask_token;
    tolm_wipe(m_ask_token);
    TokenParamSync(param);
    if (m_identity.device_id.empty() || m_identity.channel_id.empty()) {
        refuse(PlayerRefusal::BadToken, "request uri: *** is invalid");
        write_now();
        return;
    }
    if (continue_request() < 0) {
        conn_close();
        return;
    }
    write_now();
}

void HlsPlayerConnection::answer_token_refusal(const char *why)
{
    refuse(PlayerRefusal::BadToken, why != nullptr ? why : "the token was refused after its wait");
    flush_send_queue();
}

void HlsPlayerConnection::write_now()
{
    // Only the worker writes outside its send pass (the server thread's
    // writes follow each read in the base class).
    if (!m_worker) return;
    int batches = 0;
    while (m_fd >= 0 && m_writable && (m_sending || get_send_queue_size() > 0 || m_splice) &&
           batches < TOLM_MAX_SEND_BATCHES) {
        do_real_send();
        ++batches;
    }
    // What the socket did not take (or a close due once it is written) is
    // the send pass's.
    if (!is_quiet()) wake_send_pass();
}

void HlsPlayerConnection::on_event_poll(uint32_t events, IEpollHandler *handler)
{
    // Read on the worker here, before the base may hand the connection to
    // a worker (after which this thread must not touch it).
    TolmWorker *worker = m_worker;
    TolmTlsConnection::on_event_poll(events, handler);
    // On the worker: what a read answered, or what the socket can take now
    // that it is writable again, leaves at once, not in the next send pass.
    if (worker != nullptr && m_worker == worker) write_now();
}

int HlsPlayerConnection::handle_parse_uri(const std::string &uri)
{
    DashRequestUri u;
    m_refusal = PlayerRefusal::StreamNotFound;
    if (!dash_split_uri(uri, u)) return -1;
    TOLM_LOG_INFO(m_log_handle, "http request uri:%s, req_seq:%u, rsp_seq:%u, this:%p ", dash_hide_tokens(uri).c_str(),
                  (unsigned)m_req_seq, (unsigned)m_rsp_seq, (void *)this);
    const PlayMode mode = play_mode_of(u.mode);
    if (mode != PlayMode::live && mode != PlayMode::vod) return -1;
    m_app = u.app;
    m_format = u.format;
    TOLM_LOG_DEBUG(m_log_handle, "stream_name:%s m_format:%s m_play_mode:%s  m_app:%s", u.name.c_str(),
                   m_format.c_str(), u.mode.c_str(), m_app.c_str());
    if ((m_format == "m3u8" || m_format == "ts" || m_format == "m4s" || m_format == "mp4") && u.token.empty()) {
        m_refusal = PlayerRefusal::MissingToken;
        return -1;
    }
    if (m_format == "m3u8") {
        m_refusal = PlayerRefusal::BadToken;
        // A reload on the worker with the play token this connection was
        // admitted with needs no new check.
        if (m_worker != nullptr && u.token == m_verified_token && u.name == m_identity.device_id) return 0;
        m_identity.set_play_mode(u.mode);
        if (m_worker != nullptr && u.token.find('.') == std::string::npos) {
            // A short token new to this connection: the token store (on the
            // server thread) decides, as for a new connection's request.
            m_ask_name = u.name;
            m_ask_token = u.token;
            m_token_verified = false;
            return 0;
        }
        m_request_token = u.token;
        m_identity.token = u.token;
        TokenParam param;
        int r = dash_verify_play_token(m_server, u.name, u.token, param);
        if (r > 0) {
            TokenParamSync(param);
            if (m_identity.device_id.empty() || m_identity.channel_id.empty()) {
                TOLM_LOG_ERROR(m_log_handle, "request uri: %s is invalid", dash_hide_tokens(uri).c_str());
                return -1;
            }
            return 0;
        }
        if (r == 0 && m_worker == nullptr) {
            // Resumed by the server when the token is registered; it finds
            // the connection by token and device id.
            m_token_verified = false;
            m_identity.device_id = u.name;
            return 0;
        }
        TOLM_LOG_ERROR(m_log_handle, "parse token: %s is invalid", "***");
        return -1;
    }
    if (m_format == "ts" || m_format == "m4s" || m_format == "mp4") {
        std::string stream = dash_segment_stream(u.name);
        SegmentTokenClaims c;
        bool ok = check_segment_token(u.token, stream, &c);
        if (!ok) {
            m_refusal = PlayerRefusal::BadToken;
            TOLM_LOG_ERROR(m_log_handle, "parse token:%s is invalid", "***");
            return -1;
        }
        m_identity.set_play_mode(u.mode);
        m_identity.tenant_id = c.tenant_id;
        m_identity.user_id = c.user_id;
        m_segment_expire = c.expire_time;
        m_token_verified = true;
        m_identity.stream_name = stream;
        size_t us = stream.find('_');
        m_identity.device_id = us == std::string::npos ? stream : stream.substr(0, us);
        TOLM_LOG_DEBUG(m_log_handle, "handle_parse_uri stream_name:%s, device_id:%s", m_identity.stream_name.c_str(),
                       m_identity.device_id.c_str());
        return 0;
    }
    // No other file is served: DASH manifests and media are never made.
    return -1;
}

bool HlsPlayerConnection::check_segment_token(const std::string &token, const std::string &stream,
                                              SegmentTokenClaims *c)
{
    TolmConfig *cfg = &config();
    const int64_t now = utc_now();
    DashWorker *w = m_worker != nullptr ? dynamic_cast<DashWorker *>(m_worker.get()) : nullptr;
    DashSegmentTokenCache *cache = w != nullptr ? w->get_segment_tokens() : nullptr;
    if (cache) {
        if (cache->need_secrets(now)) {
            std::string cur = cfg->get_jwt_stream_current_passwd();
            std::string old = cfg->get_jwt_stream_old_passwd();
            cache->set_secrets(dash_text_digest(cur), dash_text_digest(old), now);
            tolm_wipe(cur);
            tolm_wipe(old);
        }
        if (cache->find(token, stream, now, c)) return true;
    }
    std::string key = cfg->get_jwt_stream_current_passwd();
    bool ok = verify_ts_token(m_log_handle, key, token, stream, now, c);
    if (!ok) {
        tolm_wipe(key);
        key = cfg->get_jwt_stream_old_passwd();
        ok = verify_ts_token(m_log_handle, key, token, stream, now, c);
    }
    if (ok && cache) cache->remember(token, *c, dash_text_digest(key), now);
    tolm_wipe(key);
    return ok;
}

void HlsPlayerConnection::TokenParamSync(const TokenParam &param)
{
    TolmTlsConnection::TokenParamSync(param);
    m_param = param;
    m_has_param = true;
    m_identity.stream_name = dash_stream_name(m_identity.mode, m_identity.device_id, m_identity.channel_id,
                                              m_identity.stream_type, m_identity.link_key);
    m_expire_time = (int64_t)param.expire_unix_time;
    m_verified_token = m_identity.token;
    m_token_verified = true;
    TOLM_LOG_INFO(m_log_handle, "m_stream_name:%s, m_expire_time:%ld, m_stream_type:%d", m_identity.stream_name.c_str(),
                  (long)m_expire_time, m_identity.stream_type);
}

void HlsPlayerConnection::prepare_request()
{
    const char *ua = http_get_header_by_name(m_parser, "User-Agent");
    std::string agent = ua ? ua : "";
    m_is_ios_client = (contains(agent, "iPhone") || contains(agent, "iPad") || contains(agent, "Mac OS")) &&
                      !contains(agent, "Android") && !contains(agent, "android");
    char proto[17] = {0};
    int major = 1, minor = 0;
    http_get_version(m_parser, proto, &major, &minor);
    const char *conn = http_get_header_by_name(m_parser, "Connection");
    bool keep = major == 1 && minor == 1 && (!conn || strcasecmp(conn, "keep-alive") == 0);
    m_close = !keep;
    m_in_progress = true;
    m_m3u8_rsped = false;
}

int HlsPlayerConnection::continue_request()
{
    prepare_request();
    if (!m_attached) {
        if (m_worker != nullptr) return refuse(PlayerRefusal::BadRequest, "request on a worker without stream");
        if (m_server->check_disconnect_user(m_identity.user_id)) {
            TOLM_LOG_WARN(m_log_handle, "check_disconn_info disconnected userid:%s", m_identity.user_id.c_str());
            return refuse(PlayerRefusal::UserBarred, "the user was disconnected a moment ago");
        }
        return m_server->tolm_connection_complete("http", m_identity.stream_name, this);
    }
    DashSource *source = dash_source();
    if (source && source->get_stream_name() != m_identity.stream_name) return switch_stream();
    if (check_expiry() != 0) return 0;
    if (source && source->has_media()) return process_request();
    return start_stream();
}

int HlsPlayerConnection::check_expiry()
{
    // Play tokens carry Unix seconds (the framework's token store), segment
    // tokens the playlist's clock; neither is accepted once expired.
    bool ok;
    const char *why;
    if (m_format == "m3u8") {
        ok = m_expire_time > unix_now();
        why = "m3u8 token or ip is invlid";
        DashWorker *w = dynamic_cast<DashWorker *>(m_worker.get());
        if (ok && w && w->get_token_ip_mgr()) {
            w->get_token_ip_mgr()->add_m3u8_token(m_verified_token);
            w->get_token_ip_mgr()->add_ip(m_client_ip);
        }
    } else {
        ok = m_segment_expire > utc_now();
        why = "ts token is invlid";
    }
    if (ok) return 0;
    TOLM_LOG_ERROR(m_log_handle,
                   "hls/dash file http start, TokenIpcheckMgr::check_ is invalid|format=%s|expire_time=%ld|ip=%s|"
                   "token=%s|msg=%s",
                   m_format.c_str(), (long)(m_format == "m3u8" ? m_expire_time : m_segment_expire), m_client_ip.c_str(),
                   "***", why);
    refuse(PlayerRefusal::BadToken, "the token has expired");
    return -1;
}

int HlsPlayerConnection::start(TolmWorker *worker)
{
    if (m_worker != nullptr || worker == nullptr) abort();
    m_worker = worker;
    worker->add_conn(this);
    if (m_fd < 0) {
        TOLM_LOG_WARN(m_log_handle, "TolmConnHlsFileHttpsd::start|conn has been closed, fd:%d, this:%p, ", m_fd,
                      (void *)this);
        return 0;
    }
    if (m_parked) {
        // Resumed by the server once its short token was registered.
        m_parked = false;
        prepare_request();
    }
    return attach_and_serve();
}

int HlsPlayerConnection::attach_and_serve()
{
    Source *found = m_worker->find(m_identity.play_mode, m_identity.stream_name);
    DashSource *source = dynamic_cast<DashSource *>(found);
    if (!source) {
        conn_close();
        return -1;
    }
    m_source = source;
    m_attached = true;
    source->add_hls_file_http_conn(this);
    if (check_expiry() != 0) return 0;
    TOLM_LOG_INFO(m_log_handle, "hls/dash file http start, play mode: %s", m_identity.play_mode.c_str());
    if (source->has_media()) return process_request();
    return start_stream();
}

int HlsPlayerConnection::switch_stream()
{
    DashSource *old = dash_source();
    TOLM_LOG_ERROR(m_log_handle, "handle_http_request invalid request for diffrent stream name:%s,%s",
                   old ? old->stream_name_log_form().c_str() : "", m_identity.stream_name.c_str());
    TolmWorker *target = m_server ? m_server->get_worker(m_identity.stream_name) : nullptr;
    if (!target) return refuse(PlayerRefusal::StreamNotFound, "no worker for the stream");
    if (target == m_worker) {
        // The other stream lives on this worker too: leave one hub, join the other.
        m_attached = false;
        if (old) old->del_hls_file_http_conn(this);
        m_source = nullptr;
        return attach_and_serve();
    }
    // Another worker owns the stream: the socket goes on in a connection of
    // that worker, with this request.  A TLS session cannot leave its
    // object, and bytes already read behind the request stay with this one:
    // such a player is asked to reconnect.
    if (m_tls || m_behind > 0 || !m_pending.empty())
        return refuse(PlayerRefusal::BadRequest, "request for another stream cannot move");
    int fd = dup(m_fd);
    if (fd < 0) return refuse(PlayerRefusal::BadRequest, "request for another stream cannot move");
    HlsPlayerConnection *moved = new (std::nothrow) HlsPlayerConnection(fd, m_server->take_handles(2), m_dash_server, false);
    if (!moved) {
        ::close(fd);
        return refuse(PlayerRefusal::BadRequest, "request for another stream cannot move");
    }
    moved->adopt(*this);
    conn_close();  // leaves the old hub; the socket lives on in `moved`
    moved->set_handed_over(true);
    target->add_new_conn(moved);
    return 0;
}

void HlsPlayerConnection::adopt(const HlsPlayerConnection &o)
{
    // The whole stream identity as one value; then what only an HLS player
    // keeps.
    m_identity = o.m_identity;
    m_param = o.m_param;
    m_has_param = o.m_has_param;
    m_request_token = o.m_request_token;
    m_verified_token = o.m_verified_token;
    m_expire_time = o.m_expire_time;
    m_segment_expire = o.m_segment_expire;
    m_format = o.m_format;
    m_app = o.m_app;
    m_origin = o.m_origin;
    m_close = o.m_close;
    m_head = o.m_head;
    m_is_ios_client = o.m_is_ios_client;
    m_client_ip = o.m_client_ip;
    m_token_verified = true;
    m_in_progress = true;
    m_m3u8_rsped = false;
    m_req_seq = o.m_req_seq;
    m_rsp_seq = o.m_rsp_seq;
}

int HlsPlayerConnection::start_stream()
{
    DashSource *source = dash_source();
    if (m_format != "m3u8") {
        TOLM_LOG_ERROR(m_log_handle,
                       "device is not online,reqinfo m_app:%s, m_format:%s, m_play_mode:%s, m_stream_name:%s, ",
                       m_app.c_str(), m_format.c_str(), m_identity.play_mode.c_str(), m_identity.stream_name.c_str());
        return refuse(PlayerRefusal::StreamNotFound, "no stream for the segment");
    }
    if (source->get_connecting() > 0 || source->is_device_has_stream()) return process_request();
    if (m_identity.conn_duv_type == CONN_DUV_VODSERVE) {
        // The playback service names the pull URL; by time or by file, as
        // the token says.
        int r = m_identity.vod_type == "time" || m_identity.vod_type.empty() ? semd_cmd_get_vod_url_by_time()
                                                                             : semd_cmd_get_vod_url_by_file();
        if (r != 0) {
            return refuse(PlayerRefusal::StreamNotFound,
                          "notify hls/fmp4 player, semd_cmd_get_vod_url_by_time error, send bye.");
        }
        return process_request();
    }
    if (m_identity.inner_addr.empty()) {
        TOLM_LOG_ERROR(m_log_handle, "get_duv_server,m_channel_id: %s, m_inner_addr: %s, m_format:%s",
                       m_identity.channel_id.c_str(), m_identity.inner_addr.c_str(), m_format.c_str());
        return refuse(PlayerRefusal::StreamNotFound, "no transport address for the stream");
    }
    if (m_verified_token.find('.') != std::string::npos) {
        m_identity.pull_url = "tolm://" + m_identity.inner_addr + "/" + m_identity.play_mode + "/" +
                              m_identity.device_id + "?token=" + m_verified_token;
    } else if (generate_pull_url() != 0) {
        TOLM_LOG_ERROR(m_log_handle, "get_duv_server, generate stream token error, deviceid: %s",
                       m_identity.device_id.c_str());
        return refuse(PlayerRefusal::StreamNotFound, "no pull token for the stream");
    }
    if (connect_to_device() != 0) {
        TOLM_LOG_ERROR(m_log_handle, "connect_to_device failed m_play_mode: %s m_stream_name: %s",
                       m_identity.play_mode.c_str(), m_identity.stream_name.c_str());
        return refuse(PlayerRefusal::StreamNotFound, "the transport cannot be reached");
    }
    return process_request();
}

int HlsPlayerConnection::connect_to_device()
{
    DashSource *source = dash_source();
    if (!source || !m_worker) return -1;
    if (source->open_upstream(upstream_request_of(*this, SubscriberKind::Hls)) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "ovqno=%s, CTolmConnectionHelp failed ", m_identity.stream_name.c_str());
        return -1;
    }
    return 0;
}

int HlsPlayerConnection::process_request()
{
    DashSource *source = dash_source();
    if (!source) return -1;
    if (m_format == "m3u8") {
        // A player asking for its playlist again has fetched what it wanted.
        source->fetch_end(this);
        m_held_since_ms = dash_pace_clock_ms();
        // Answered at the next segment completion, or now when the
        // recording is finished.
        if (source->is_finished()) return answer_playlist();
        return 0;
    }
    if (m_format == "ts") return answer_segment(false);
    if (m_format == "m4s" || m_format == "mp4") return answer_segment(true);
    TOLM_LOG_WARN(m_log_handle, "send_http_response_404 m_format:%s, m_m3u8_rsped:%d, m_app:%s,", m_format.c_str(),
                  m_m3u8_rsped ? 1 : 0, m_app.c_str());
    return send_http_response(404, nullptr, true);
}

int HlsPlayerConnection::answer_segment(bool fmp4)
{
    DashSource *source = dash_source();
    m_wait_seg = false;
    OstnetSharedPtrMessage *msg = fmp4 ? source->get_hls_fmp4(m_app) : source->get_hls_ts(m_app);
    if (msg && msg->data_len() >= DASH_SPLICE_MIN && can_splice()) {
        std::shared_ptr<const DashMappedSegment> seg = source->get_mapped_segment(m_app, fmp4);
        if (seg) {
            delete msg;
            return send_spliced_response(std::move(seg));
        }
    }
    if (msg) {
        // A copied body is queued whole: the fetch is over as far as the
        // pacing of playlist answers goes.
        source->fetch_end(this);
        return send_http_response(200, msg, m_close);
    }
    if (source->is_need_to_wait_seg(m_app)) {
        m_wait_seg = true;
        TOLM_LOG_DEBUG(m_log_handle, "process_request_wait_seg m_format:%s, m_m3u8_rsped:%d, m_app:%s,",
                       m_format.c_str(), m_m3u8_rsped ? 1 : 0, m_app.c_str());
        return 0;
    }
    source->fetch_end(this);
    TOLM_LOG_WARN(m_log_handle, "send_http_response_404 m_format:%s, m_m3u8_rsped:%d, m_app:%s,", m_format.c_str(),
                  m_m3u8_rsped ? 1 : 0, m_app.c_str());
    return send_http_response(404, nullptr, true);
}

bool HlsPlayerConnection::is_held_playlist() const
{
    return m_in_progress && !m_closing && m_fd >= 0 && !m_await_verdict && !m_parked && m_format == "m3u8" &&
           !m_m3u8_rsped;
}

void HlsPlayerConnection::release_held_playlist()
{
    DashSource *source = dash_source();
    if (!source || !is_held_playlist()) return;
    // Counted from now: the segment request follows the answer.
    source->fetch_begin(this);
    int r = answer_playlist();
    if (r < 0) {
        conn_close();
        return;
    }
    if (!m_m3u8_rsped) source->fetch_end(this);  // nothing listed yet: held for the next completion
    write_now();
}

int HlsPlayerConnection::answer_playlist()
{
    DashSource *source = dash_source();
    std::string text = m_is_ios_client && source->is_h265()
                           ? source->get_hls_fmp4_m3u8(m_identity.tenant_id, m_identity.user_id)
                           : source->get_hls_m3u8(m_identity.tenant_id, m_identity.user_id);
    if (text.empty() && !source->is_finished()) return 0;  // nothing listed yet: the next completion
    TOLM_LOG_DEBUG(m_log_handle, "process_m3u8_request, m_format:%s, m3u8_len:%d, m3u8:***", m_format.c_str(),
                   (int)text.size());
    m_m3u8_rsped = true;
    if (text.empty()) return send_http_response(404, nullptr, true);
    char *bytes = new char[text.size()];
    memcpy_s(bytes, text.size(), text.data(), text.size());
    OstnetSharedPtrMessage *msg = new OstnetSharedPtrMessage();
    msg->create(bytes, (int)text.size());
    return send_http_response(200, msg, m_close);
}

int HlsPlayerConnection::notify_segment_complete(const char *type, const std::string &name)
{
    TOLM_LOG_DEBUG(m_log_handle, "process_request, m_format:%s, m_m3u8_rsped:%d, file_type:%s, file_name:%s",
                   m_format.c_str(), m_m3u8_rsped ? 1 : 0, type ? type : "", name.c_str());
    if (!m_in_progress || m_closing || m_fd < 0) return 0;
    std::string t = type ? type : "";
    int r = 0;
    if (m_format == "m3u8" && !m_m3u8_rsped) r = answer_playlist();
    else if (m_format == "ts" && t == "ts" && m_wait_seg) r = answer_segment(false);
    else if ((m_format == "m4s" || m_format == "mp4") && t == "m4s" && m_wait_seg) r = answer_segment(true);
    else return 0;
    if (r < 0) {
        conn_close();
        return 0;
    }
    // The whole audience is woken at once: each answer goes out now, as far
    // as the socket takes it, rather than all together in the next pass.
    write_now();
    return 0;
}

bool HlsPlayerConnection::check_timeout()
{
    // An answer with close is written: the connection ends.
    if (m_closing && m_fd >= 0 && get_send_queue_size() == 0 && !is_sending() && !m_splice) {
        conn_close();
        return true;
    }
    // A body the socket can take more of, should the last write have
    // stopped short of it.
    if (m_splice && m_fd >= 0 && m_writable) write_now();
    return false;
}

int HlsPlayerConnection::notify_client_device_offline()
{
    TOLM_LOG_WARN(m_log_handle, "dash notify_client_device_offline, close connection directly.");
    conn_close();
    return 0;
}

int HlsPlayerConnection::notify_http_live_stream_codec_change()
{
    if (!m_is_ios_client) return 0;
    TOLM_LOG_WARN(m_log_handle, "on_live_fmp4_stream_codec_change,is_ios_client close connection directly.this:%p, fd:%d",
                  (void *)this, m_fd);
    conn_close();
    return 0;
}

bool HlsPlayerConnection::origin_allowed() const
{
    // Most players send no Origin: the configured list is read only for
    // those that do.
    if (m_origin.empty()) return false;
    return tolm_cors_origin_listed(m_origin, m_dash_server->dash_config().get_cors_origins());
}

std::string HlsPlayerConnection::http_head(int status, int body_len, bool has_body, bool close)
{
    // Built up in one buffer without temporaries: every answer makes one.
    std::string h;
    h.reserve(320 + m_origin.size());
    h.append("HTTP/1.1 ", 9);
    append_decimal(h, status);
    h.push_back(' ');
    h.append(tolm_http_status_text(status));
    h.append("\r\n", 2);
    char date[64];
    if (http_date_rfc1123(date, sizeof(date), nullptr) == 0) {
        h.append("Date: ", 6);
        h.append(date);
        h.append("\r\n", 2);
    }
    if (m_format == "m3u8") h.append("Content-Type: application/vnd.apple.mpegURL\r\n");
    if (m_text_answer) h.append("Content-Type: text/plain; charset=utf-8\r\n");
    // Browsers may read the answers of the origins the configuration names
    // (with their credentials); any other page only without credentials.
    tolm_append_cors_lines(h, m_origin, origin_allowed());
    tolm_append_challenge_line(h, status);
    h.append("P3P: CP=CAO PSA OUR\r\nContent-Length: ");
    append_decimal(h, has_body ? body_len : 0);
    h.append("\r\n", 2);
    if (close) h.append("Connection: close\r\n");
    h.append("\r\n", 2);
    return h;
}

int HlsPlayerConnection::send_http_response(int status, OstnetSharedPtrMessage *body, bool close)
{
    int body_len = body ? body->data_len() : 0;
    std::string h = http_head(status, body_len, body != nullptr, close);
    ++m_rsp_seq;
    TOLM_LOG_INFO(m_log_handle,
                  "send_http_response|m_role:%d, fd:%d, this:%p, req_seq:%u, rsp_seq:%u, status_code:%d, close:%d, "
                  "pmsglen:%d,respheadlen:%d",
                  m_role, m_fd, (void *)this, (unsigned)m_req_seq, (unsigned)m_rsp_seq, status, close ? 1 : 0, body_len,
                  (int)h.size());
    add_send_data(h.data(), (int)h.size(), DASH_MSG_ANSWER);
    wake_send_pass();
    if (body) {
        if (body_len == 0 || m_head) {
            delete body;
        } else {
            body->set_data_type(DASH_MSG_ANSWER);
            add_send_data(body);
        }
    }
    m_m3u8_rsped = true;
    if (close) {
        m_closing = true;
        m_pending.clear();
        return 0;
    }
    return after_answer();
}

bool HlsPlayerConnection::can_splice()
{
    return !m_head && m_worker && m_fd >= 0 && !tls_enabled();
}

void HlsPlayerConnection::set_cork(bool on)
{
    if (m_corked == on || m_fd < 0) return;
    int v = on ? 1 : 0;
    // Without it a socket that frees window space between two pieces of the
    // body (an acknowledgement processed while the pages go in) sends the
    // part-filled last packet at once: under load about one packet in ten
    // went out as a small piece. Released once the whole body is in.
    if (setsockopt(m_fd, IPPROTO_TCP, TCP_CORK, &v, sizeof(v)) == 0) m_corked = on;
}

void HlsPlayerConnection::limit_unsent(int fd)
{
    if (fd < 0) return;
    // At a segment's completion the whole audience fetches at once. Without
    // a limit a segment body goes into its socket in one call and counts as
    // sent at once, so every player's transfer runs in the kernel at the
    // same time, each as slowly as its reader gets round to it; a pacing
    // congestion control (BBR) then holds back nearly every packet with a
    // timer of its own. With it the body goes in as the socket empties,
    // the fetch counts as in flight until then, and the players' transfers
    // follow one another at full speed.
    int v = DASH_UNSENT_LIMIT;
    setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof(v));
}

void HlsPlayerConnection::close_pipe()
{
    set_cork(false);
    m_splice.reset();
    m_splice_off = 0;
    m_splice_head.clear();
    m_splice_head_off = 0;
}

int HlsPlayerConnection::send_spliced_response(std::shared_ptr<const DashMappedSegment> seg)
{
    std::string h = http_head(200, (int)seg->size(), true, m_close);
    ++m_rsp_seq;
    TOLM_LOG_INFO(m_log_handle,
                  "send_http_response|m_role:%d, fd:%d, this:%p, req_seq:%u, rsp_seq:%u, status_code:%d, close:%d, "
                  "pmsglen:%d,respheadlen:%d",
                  m_role, m_fd, (void *)this, (unsigned)m_req_seq, (unsigned)m_rsp_seq, 200, m_close ? 1 : 0,
                  (int)seg->size(), (int)h.size());
    // The header is written ahead of the body with more to follow, so that
    // both leave in the same packets.
    m_splice_head = std::move(h);
    m_splice_head_off = 0;
    m_splice = std::move(seg);
    m_splice_off = 0;
    wake_send_pass();
    ++m_spliced_answers;
    m_m3u8_rsped = true;
    if (m_close) {
        m_closing = true;
        m_pending.clear();
    }
    // The next request is taken up once the body is in the socket.
    return 0;
}

int HlsPlayerConnection::do_real_send()
{
    int r = TolmTlsConnection::do_real_send();
    if (r < 0 || m_fd < 0 || !m_splice) return r;
    // The header (and whatever was queued before it) goes first.
    if (!m_writable || is_sending() || get_send_queue_size() > 0) return r;
    return splice_body();
}

int HlsPlayerConnection::splice_body()
{
    while (m_splice && m_fd >= 0) {
        ssize_t n = 0;
        const bool head = m_splice_head_off < m_splice_head.size();
        if (head) {
            set_cork(true);
            n = ::send(m_fd, m_splice_head.data() + m_splice_head_off, m_splice_head.size() - m_splice_head_off,
                       MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
        } else if (m_splice_off < m_splice->size()) {
            const size_t rest = m_splice->size() - m_splice_off;
            if (m_splice->fd() >= 0) {
                // The segment file's pages go to the socket by reference.
                off_t at = (off_t)m_splice_off;
                n = sendfile(m_fd, m_splice->fd(), &at, rest);
            } else {
                n = ::send(m_fd, m_splice->data() + m_splice_off, rest, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        } else {
            set_cork(false);
            m_splice.reset();
            m_splice_off = 0;
            m_splice_head.clear();
            m_splice_head_off = 0;
            if (DashSource *source = dash_source()) source->fetch_end(this);
            // The answer is out: the next request may be taken up.
            if (m_closing) return 0;
            int r = after_answer();
            if (r < 0) {
                conn_close();
                return -1;
            }
            return 0;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket is full: the rest goes when it is writable.
            m_writable = false;
            monitor_writeable();
            return 0;
        }
        if (n <= 0) {
            TOLM_LOG_ERROR(m_log_handle, "send segment failed, fd:%d, errno:%d, conn close", m_fd, errno);
            conn_close();
            return -1;
        }
        if (head) m_splice_head_off += (size_t)n;
        else m_splice_off += (size_t)n;
        m_sent_bytes += (uint64_t)n;
        if (m_worker) m_worker->add_sent_bytes((uint64_t)n);
        m_last_send_ms = get_current_ms();
    }
    return 0;
}

int HlsPlayerConnection::after_answer()
{
    m_in_progress = false;
    m_wait_seg = false;
    if (!m_parser) return -1;
    http_parser_clear_parsed_data(m_parser);
    // A pipelined request already buffered by the parser comes first, then
    // what arrived while the answer was being made.
    std::string pending;
    pending.swap(m_pending);
    if (!pending.empty()) TOLM_LOG_INFO(m_log_handle, "rehandle message :%s, data:%s", "left", "***");
    if (http_parser_buffered(m_parser) > 0) {
        int r = feed(nullptr, 0);
        if (r < 0) return r;
        if (m_in_progress || m_closing) {
            m_pending = pending + m_pending;
            return 0;
        }
    }
    if (pending.empty()) return 0;
    return feed(pending.data(), (int)pending.size());
}

int HlsPlayerConnection::send_http_options_response()
{
    std::string h = "HTTP/1.1 200 OK\r\n";
    char date[64];
    if (http_date_rfc1123(date, sizeof(date), nullptr) == 0) h += std::string("Date: ") + date + "\r\n";
    if (origin_allowed())
        h += "Access-Control-Allow-Origin: " + m_origin + "\r\nAccess-Control-Allow-Credentials: true\r\nVary: Origin\r\n";
    else
        h += "Access-Control-Allow-Origin: *\r\n";
    h += "Connection: keep-alive\r\nContent-Length: 0\r\nAccess-Control-Allow-Headers: *\r\n"
         "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Max-Age: 36000\r\n\r\n";
    TOLM_LOG_INFO(m_log_handle, "options resp:%s", h.c_str());
    add_send_data(h.data(), (int)h.size(), DASH_MSG_PREFLIGHT);
    wake_send_pass();
    return after_answer();
}
