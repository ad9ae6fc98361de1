#include "rtsp/rtsp_server_session.h"

#include <strings.h>
#include <sys/random.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/tolm_log.h"
#include "base/tolm_time.h"
#include "base/tolm_utils.h"
#include "net/http_parser.h"
#include "rtp/rtp.h"

namespace rtsp {

class RtspServerSession::Reader : public InterleavedReader {
public:
    explicit Reader(RtspServerSession &s) : m_s(s) {}
    TextState on_text(const uint8_t *data, size_t size) override { return m_s.read_text(data, size); }
    void on_frame(uint8_t channel, const uint8_t *data, size_t size) override
    {
        m_s.on_client_frame(channel, data, size);
    }
    size_t unread_text() const override { return m_s.m_run_used; }

private:
    RtspServerSession &m_s;
};

RtspServerSession::RtspServerSession(int log_id, const RtspServerLimits &limits) : m_log_id(log_id), m_limits(limits)
{
    memset(&m_session, 0, sizeof(m_session));
    m_parser = http_parser_create(HTTP_PARSER_REQUEST, 0);
    if (m_parser) {
        http_parser_set_log_id(m_parser, log_id);
        http_parser_set_max_content(m_parser, limits.max_request_content);
    }
}

RtspServerSession::~RtspServerSession()
{
    if (m_parser) http_parser_destroy(m_parser);
    m_parser = nullptr;
}

void RtspServerSession::on_client_frame(uint8_t, const uint8_t *, size_t) {}

size_t RtspServerSession::held_bytes() const
{
    return m_framer.held() + (m_parser ? http_parser_buffered(m_parser) : 0);
}

const char *RtspServerSession::request_header(const char *name) const
{
    return m_parser ? http_get_header_by_name(m_parser, name) : nullptr;
}

void RtspServerSession::forget_request()
{
    if (m_parser) http_parser_clear(m_parser);
    m_held = false;
    m_message_bytes = 0;
}

int RtspServerSession::feed(const uint8_t *data, size_t size, size_t *used)
{
    *used = 0;
    if (!m_parser) return RTSP_FEED_FAIL;
    if (m_held) {
        // Nothing is read behind a request that waits.
        return RTSP_FEED_WAIT;
    }
    m_stop = false;
    m_stop_result = RTSP_FEED_DONE;
    Reader reader(*this);
    *used = m_framer.feed_some(data, size, reader);
    if (m_framer.failed()) {
        // Once failed, the next connection's bytes need a new session.
        return RTSP_FEED_FAIL;
    }
    if (m_framer.stopped()) return m_stop_result;
    return RTSP_FEED_DONE;
}

void RtspServerSession::log_junk(const uint8_t *data, size_t size, const char *what)
{
    // A peer can repeat these at will: at most one line a second.
    size_t k = size < 60 ? size : 60;
    std::string top = k ? base64_encode(data, k) : std::string();
    TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_id, 1000, "rtsp %s, datalen: %zu, base64 top 60 bytes: %s", what, size,
                     top.c_str());
}

TextState RtspServerSession::read_text(const uint8_t *data, size_t size)
{
    const uint8_t *p = data;
    size_t n = size;
    // Line ends between requests are skipped, so that a "$" behind them
    // still starts a frame.
    if (http_parser_buffered(m_parser) == 0) {
        while (n > 0 && (*p == '\r' || *p == '\n')) {
            ++p;
            --n;
        }
        if (n == 0) return TextState::Between;
    }
    m_message_bytes += n;
    for (;;) {
        size_t bytes = n;
        int r = http_parser_input(m_parser, p, &bytes);
        n = 0;
        p = nullptr;
        if (r == HTTP_PARSER_MORE || r == HTTP_PARSER_BODY)
            return http_parser_buffered(m_parser) == 0 ? TextState::Between : TextState::InMessage;
        if (r != HTTP_PARSER_DONE) {
            // Malformed (or over the caps).  While playing, short junk is
            // skipped; otherwise the connection ends.
            const size_t junk = m_message_bytes;
            http_parser_clear(m_parser);
            m_message_bytes = 0;
            if (junk <= m_limits.tolerated_junk && m_state == RTSP_STATE_PLAY) {
                log_junk(data, size, "unknown bytes while playing, ignored");
                return TextState::Between;
            }
            log_junk(data, size, "malformed request");
            return TextState::Failed;
        }
        // `bytes` of the buffered input lie behind the message: the start
        // of the next one (always bytes of this run).
        const size_t behind = bytes;
        const size_t message_size = m_message_bytes - behind;
        // A client that asks again and again without reading its answers
        // would make them pile up: past a few outstanding it is closed.
        size_t outstanding = answers_unwritten();
        if (outstanding >= m_limits.max_answers_outstanding) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_id, 1000,
                             "rtsp player asks without reading its answers, %zu answers unwritten, conn will close",
                             outstanding);
            http_parser_clear(m_parser);
            m_message_bytes = 0;
            return TextState::Failed;
        }
        int ret = handle_request();
        if (ret == RTSP_ADMIT_WAIT) {
            // The request stays in the parser; what follows it is unread.
            m_held = true;
            m_stop_result = RTSP_FEED_WAIT;
            m_run_used = behind;
            m_message_bytes = 0;
            return TextState::Stop;
        }
        if (ret < 0 && answer_failed(ret, message_size) != 0) {
            http_parser_clear(m_parser);
            m_message_bytes = 0;
            return TextState::Failed;
        }
        if (!keep_reading()) {
            http_parser_clear(m_parser);
            m_message_bytes = 0;
            m_stop_result = RTSP_FEED_STOPPED;
            m_run_used = behind;
            return TextState::Stop;
        }
        m_message_bytes = behind;
        if (behind == 0) {
            http_parser_clear(m_parser);
            return TextState::Between;
        }
        // A second request behind the first, parsed from the buffer.
        http_parser_clear_parsed_data(m_parser);
    }
}

int RtspServerSession::handle_held_request()
{
    if (!m_held) return 0;
    m_held = false;
    int ret = handle_request();
    if (ret == RTSP_ADMIT_WAIT) {
        m_held = true;
        return 0;
    }
    http_parser_clear(m_parser);
    m_message_bytes = 0;
    if (ret < 0 && answer_failed(ret, 0) != 0) return -1;
    return 0;
}

int RtspServerSession::answer_failed(int ret, size_t message_size)
{
    if (ret == -401 || ret == -403) {
        // A refused play is told why.
        std::string why, headers;
        why.swap(m_refusal);
        headers.swap(m_refusal_headers);
        return reply_text(-ret, why, headers);
    }
    TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_id, 1000, "rtsp request not handled (%d), %zu bytes", ret,
                     message_size);
    if (m_state != RTSP_STATE_PLAY || message_size >= m_limits.tolerated_junk) return reply(501);
    return 0;
}

int RtspServerSession::handle_request()
{
    char proto[17] = {0};
    int major = 0, minor = 0;
    if (http_get_version(m_parser, proto, &major, &minor) != 0) return RTSP_ADMIT_FAIL;
    if (major != 1 && minor != 0) return reply(505) == 0 ? 0 : RTSP_ADMIT_FAIL;
    const char *cs = http_get_header_by_name(m_parser, "CSeq");
    if (!cs) return reply(400) == 0 ? 0 : RTSP_ADMIT_FAIL;
    m_cseq = (uint32_t)strtoul(cs, nullptr, 10);
    const char *sess = http_get_header_by_name(m_parser, "Session");
    if (sess) {
        rtsp_header_session_t s;
        if (rtsp_header_session(sess, &s) == 0) m_session = s;
    }
    const char *method = http_get_request_method(m_parser);
    const char *uri = http_get_request_uri(m_parser);
    if (!method || !uri) return RTSP_ADMIT_FAIL;
    TOLM_LOG_DEBUG(m_log_id, "[RTSP] handle method: %s", method);
    int admit = admit_request(method, uri);
    if (admit == RTSP_ADMIT_IGNORE) return 0;
    if (admit != RTSP_ADMIT_YES) return admit;
    if (strcasecmp(method, "OPTIONS") == 0) return do_options();
    if (strcasecmp(method, "DESCRIBE") == 0) return do_describe(uri);
    if (strcasecmp(method, "SETUP") == 0) return do_setup(uri);
    if (strcasecmp(method, "PLAY") == 0) return do_play(uri);
    if (strcasecmp(method, "PAUSE") == 0) return do_pause();
    if (strcasecmp(method, "TEARDOWN") == 0) return do_teardown();
    if (strcasecmp(method, "GET_PARAMETER") == 0 || strcasecmp(method, "SET_PARAMETER") == 0) return do_parameter();
    if (strcasecmp(method, "ANNOUNCE") == 0 || strcasecmp(method, "RECORD") == 0) return 0;
    return RTSP_ADMIT_FAIL;
}

int RtspServerSession::do_options()
{
    m_state = RTSP_STATE_OPTIONS;
    std::string line = "Public: " + m_limits.public_methods + "\r\n";
    return reply(200, line.c_str()) == 0 ? 0 : RTSP_ADMIT_FAIL;
}

int RtspServerSession::do_describe(const char *uri)
{
    if (m_state != RTSP_STATE_INIT && m_state != RTSP_STATE_OPTIONS) {
        TOLM_LOG_ERROR(m_log_id, "v status error, m_satate:%d", m_state);
        return RTSP_ADMIT_FAIL;
    }
    m_state = RTSP_STATE_DESCRIBE;
    m_sdp_url = uri;
    m_describe_pending = true;
    return on_describe(uri) == 0 ? 0 : RTSP_ADMIT_FAIL;
}

void RtspServerSession::make_session_id()
{
    // An unguessable id; it must not reveal anything about the process.
    uint8_t r[8];
    if (getrandom(r, sizeof(r), 0) != (ssize_t)sizeof(r)) {
        uint32_t a = rtp_ssrc(), b = rtp_ssrc();
        memcpy(r, &a, 4);
        memcpy(r + 4, &b, 4);
    }
    for (size_t i = 0; i < sizeof(r); ++i) snprintf(m_session.session + i * 2, 3, "%02X", r[i]);
    m_session.session[16] = 0;
    m_session.timeout = m_limits.session_timeout_ms;
}

int RtspServerSession::do_setup(const char *uri)
{
    if (m_state != RTSP_STATE_DESCRIBE && m_state != RTSP_STATE_SETUP && m_state != RTSP_STATE_SETUP_AGAIN) {
        TOLM_LOG_ERROR(m_log_id, "rtsp_server_setup status error, m_satate:%d", m_state);
        return RTSP_ADMIT_FAIL;
    }
    m_state = (m_state == RTSP_STATE_DESCRIBE) ? RTSP_STATE_SETUP : RTSP_STATE_SETUP_AGAIN;
    const char *tr = http_get_header_by_name(m_parser, "Transport");
    rtsp_header_transport_t transports[16];
    memset(transports, 0, sizeof(transports));
    int count = tr ? rtsp_header_transport_ex(tr, transports, 16) : 0;
    if (count <= 0) return reply(461) == 0 ? 0 : RTSP_ADMIT_FAIL;
    if (m_session.session[0] == 0) make_session_id();
    rtsp_header_transport_t *t = nullptr;
    for (int i = 0; i < count && i < 16; ++i) {
        if (transports[i].transport == RTSP_TRANSPORT_RTP_UDP || transports[i].transport == RTSP_TRANSPORT_RTP_TCP) {
            t = &transports[i];
            break;
        }
    }
    if (!t) return reply(461, "Transport: \r\n") == 0 ? 0 : RTSP_ADMIT_FAIL;
    if (t->transport == RTSP_TRANSPORT_RTP_UDP) {
        // Media go interleaved on the RTSP connection only.
        TOLM_LOG_WARN(m_log_id, "[RTSP][Transport] unsupport UDP protocol");
        return reply(461, "Transport: \r\n") == 0 ? 0 : RTSP_ADMIT_FAIL;
    }
    int a = t->interleaved[0], b = t->interleaved[1];
    if (a == b || a < 0 || a > 255 || b < 0 || b > 255) {
        a = (int)(m_next_channel & 0xFF);
        b = (int)((m_next_channel + 1) & 0xFF);
        m_next_channel += 2;
    } else {
        // Channels the client chose are taken: a later SETUP without
        // channels gets the pair behind them, not one already in use.
        const uint32_t top = (uint32_t)(a > b ? a : b);
        if (top + 1 > m_next_channel) m_next_channel = (top + 2) & ~1u;
    }
    // The track: the number behind the last "track" of the URI (clients put
    // the control attribute at the end), else the text after the path start.
    int track = -1;
    const char *p = nullptr;
    for (const char *q = strstr(uri, "track"); q; q = strstr(q + 1, "track")) p = q;
    if (p) {
        track = atoi(p + 5);
    } else {
        const char *s = strchr(uri, '/');
        if (s && strlen(s) > 6) track = atoi(s + 6);
    }
    on_setup(track, a, b);
    char line[128];
    snprintf(line, sizeof(line), "Transport: RTP/AVP/TCP;interleaved=%d-%d\r\n", a, b);
    return reply(200, line) == 0 ? 0 : RTSP_ADMIT_FAIL;
}

int RtspServerSession::do_play(const char *uri)
{
    if (m_state != RTSP_STATE_SETUP && m_state != RTSP_STATE_SETUP_AGAIN && m_state != RTSP_STATE_PLAY) {
        TOLM_LOG_ERROR(m_log_id, "rtsp_server_play status error, m_satate:%d", m_state);
        return RTSP_ADMIT_FAIL;
    }
    const int state_before = m_state;
    m_state = RTSP_STATE_PLAY;
    RtspPlayRequest req;
    req.uri = uri;
    req.scale = http_get_header_by_name(m_parser, "scale");
    req.speed = http_get_header_by_name(m_parser, "speed");
    const char *range_text = http_get_header_by_name(m_parser, "range");
    if (m_session.session[0] == 0) return reply(454) == 0 ? 0 : RTSP_ADMIT_FAIL;
    req.have_range = range_text && rtsp_header_range(range_text, &req.range) == 0;
    req.after_teardown = m_torn_down;
    RtspPlayAnswer answer;
    on_play(req, &answer);
    if (answer.status != 0 && answer.status != 200) {
        m_state = state_before;
        return reply(answer.status) == 0 ? 0 : RTSP_ADMIT_FAIL;
    }
    m_playing = true;
    m_torn_down = false;
    // Without a usable Range the stream plays from where the session says
    // it goes on, else from the start: "npt=0.000-".
    const int64_t npt = req.have_range ? (int64_t)req.range.from : answer.from_ms;
    float start_s = npt >= 0 ? (float)npt / 1000.0f : 0.0f;
    char line[64];
    snprintf(line, sizeof(line), "Range: npt=%.3f-\r\n", (double)start_s);
    std::string headers = line;
    headers += answer.headers;
    if (!answer.rtp_info.empty()) headers += "RTP-Info: " + answer.rtp_info + "\r\n";
    return reply(200, headers.c_str()) == 0 ? 0 : RTSP_ADMIT_FAIL;
}

int RtspServerSession::do_pause()
{
    if (m_session.session[0] == 0) return reply(454) == 0 ? 0 : RTSP_ADMIT_FAIL;
    on_pause();
    return reply(200) == 0 ? 0 : RTSP_ADMIT_FAIL;
}

int RtspServerSession::do_teardown()
{
    if (m_state != RTSP_STATE_PLAY) {
        TOLM_LOG_ERROR(m_log_id, "rtsp_server_teardown status error, m_satate:%d", m_state);
        return RTSP_ADMIT_FAIL;
    }
    if (m_session.session[0] == 0) return reply(454) == 0 ? 0 : RTSP_ADMIT_FAIL;
    m_state = RTSP_STATE_INIT;
    m_playing = false;
    m_torn_down = true;
    on_teardown();
    return reply(200) == 0 ? 0 : RTSP_ADMIT_FAIL;
}

int RtspServerSession::do_parameter()
{
    std::string headers;
    const char *names[] = {"Content-Type", "Content-Encoding", "Content-Language"};
    for (const char *n : names) {
        const char *v = http_get_header_by_name(m_parser, n);
        if (v) headers += std::string(n) + ": " + v + "\r\n";
    }
    return reply(200, headers.c_str()) == 0 ? 0 : RTSP_ADMIT_FAIL;
}

int RtspServerSession::reply(int code, const char *headers) { return answer(code, headers ? headers : "", ""); }

int RtspServerSession::reply_text(int code, const std::string &text, const std::string &headers)
{
    return answer(code, headers + "Content-Type: text/plain\r\n",
                  (text.empty() ? std::string(rtsp_reason_phrase(code)) : text) + "\n");
}

int RtspServerSession::answer(int code, const std::string &headers, const std::string &body)
{
    char date[64] = {0};
    rfc822_datetime_format(time(nullptr), date, sizeof(date));
    auto head = [&](int status) {
        return "RTSP/1.0 " + std::to_string(status) + " " + rtsp_reason_phrase(status) + "\r\nCSeq: " +
               std::to_string(m_cseq) + "\r\nDate: " + date + "\r\n";
    };
    std::string msg = head(code);
    if (m_session.session[0]) msg += std::string("Session: ") + m_session.session + "\r\n";
    msg += headers;
    msg += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (msg.size() > m_limits.max_reply) msg = head(513) + "Content-Length: 0\r\n\r\n";
    return send_answer(msg.data(), msg.size(), false);
}

int RtspServerSession::reply_describe(int code, const std::string &sdp)
{
    m_describe_pending = false;
    if (code != 200) return reply(code);
    char date[64] = {0};
    rfc822_datetime_format(time(nullptr), date, sizeof(date));
    // Session part: the session name is the request URI without its query,
    // so the token does not travel back in the description.
    std::string name = m_sdp_url.substr(0, m_sdp_url.find('?'));
    uint64_t ntp1 = ntp64_now();
    uint64_t ntp2 = ntp64_now();
    char head[96];
    snprintf(head, sizeof(head), "v=0\no=- %llu %llu IN IP4 0.0.0.0\ns=", (unsigned long long)ntp2,
             (unsigned long long)ntp1);
    std::string body = std::string(head) + name +
                       "\nc=IN IP4 0.0.0.0\nt=0 0\na=range:npt=now-\na=recvonly\na=control:*\n" + sdp;
    std::string msg = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(m_cseq) + "\r\nDate: " + date +
                      "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    return send_answer(msg.data(), msg.size(), true);
}

}  // namespace rtsp
