// One RTSP client session without a socket; see rtsp_client_session.h.
#include "rtsp/rtsp_client_session.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/tolm_log.h"
#include "codec/mpeg4_aac.h"
#include "codec/nal_parse.h"
#include "net/http_parser.h"
#include "mpeg/mpeg-types.h"
#include "rtp/demux/rtp-es-demuxer.h"
#include "rtp/rtp-packet.h"
#include "rtp/rtp-queue.h"
#include "rtp/rtp.h"
#include "rtsp/rtsp_media.h"
#include "rtsp/sdp.h"
#include "rtsp/sdp_attr.h"

// Runs the client side of one RTSP connection without a socket or a clock of its own: the owner
// feeds in bytes, datagrams and the time, and requests, frames and events leave through m_sink.
// Replies drive the start: OPTIONS, DESCRIBE, one SETUP per chosen media, then PLAY, each sent
// from the handler of the reply before it. Received RTP goes through a reorder queue and a demuxer
// per media and comes out as frames. m_pending pairs replies with requests by CSeq. A sink may end
// the session from inside a callback, so code that goes on after one has to look at m_state again.
#define RTSP_LOG_INFO(fmt, ...) TOLM_LOG_INFO(0, "[rtsp][%d] " fmt, m_log_id __VA_OPT__(, ) __VA_ARGS__)
// The macros take m_log_id from the scope they are used in, so they work inside the session's
// members but not in the free functions here. __VA_OPT__ drops the comma when a message has no
// arguments.
#define RTSP_LOG_WARN(fmt, ...) TOLM_LOG_WARN(0, "[rtsp][%d] " fmt, m_log_id __VA_OPT__(, ) __VA_ARGS__)
#define RTSP_LOG_ERROR(fmt, ...) TOLM_LOG_ERROR(0, "[rtsp][%d] " fmt, m_log_id __VA_OPT__(, ) __VA_ARGS__)

namespace rtsp {

namespace {

// The feature tag of the ONVIF audio back channel (the ONVIF streaming
// standard's "Require" of DESCRIBE, SETUP and PLAY).
constexpr const char *kBackChannelTag = "www.onvif.org/ver20/backchannel";
// A request line, its headers and the caller's texts together.
constexpr size_t kMaxRequest = 8192;
// A caller's clock range text ("20240101T000000Z-" and a few more).
constexpr size_t kMaxClockText = 96;

// A CR or LF inside a value would end its header line early and let the rest stand as a line of
// its own, so texts that come from outside are tested with this before they go into a request or
// an answer. A NUL counts too, because C string functions would cut the text there.
bool has_line_break(const std::string &s)
{
    for (unsigned char c : s) {
        if (c == '\r' || c == '\n' || c == '\0') return true;
    }
    return false;
}

// A null on either side gives false, even when both are null, so the result of a header lookup can
// be passed in without a check.
bool iequals(const char *a, const char *b) { return a && b && strcasecmp(a, b) == 0; }

// Compares whole tokens, not substrings: in "OPTIONS, PLAY_NOTIFY" the token "PLAY" is not found,
// because the entry has 11 characters and the token 4. A null list, as from a header that is not
// there, holds no token.
bool icontains_token(const char *list, const char *token)
{
    if (list == nullptr) return false;
    size_t n = strlen(token);
    for (const char *p = list; *p;) {
        while (*p == ' ' || *p == ',' || *p == '\t') ++p;
        const char *s = p;
        while (*p && *p != ',' && *p != ' ' && *p != '\t') ++p;
        if ((size_t)(p - s) == n && strncasecmp(s, token, n) == 0) return true;
    }
    return false;
}

// Writes milliseconds as seconds with three decimals: 83456 gives "83.456" and 5 gives "0.005". It
// expects ms >= 0, since a negative remainder would put a second sign behind the point; seek_npt
// and position_range turn negative positions away first.
std::string format_ms(int64_t ms)
{
    char buf[48];
    snprintf(buf, sizeof(buf), "%" PRId64 ".%03" PRId64, ms / 1000, ms % 1000);
    return buf;
}

// One RTP packet kept by a reorder queue: the record first, so that the
// queue's packet pointer is the block's address.
struct QueuedPacket {
    rtp_packet_t pkt;
    size_t size;
    // The first byte of a tail of variable length; make_packet allocates the whole packet's size
    // on top of the struct.
    uint8_t data[1];
};

// Copies the packet because the queue may keep it long after the caller's buffer is gone. The
// header is parsed from the copy, so that whatever pkt refers to lives as long as the block. Null
// means out of memory or bytes that are not RTP; otherwise the caller owns one malloc block, to be
// released with a single free().
QueuedPacket *make_packet(const uint8_t *data, size_t size)
{
    auto *q = (QueuedPacket *)malloc(sizeof(QueuedPacket) + size);
    if (q == nullptr) return nullptr;
    memcpy(q->data, data, size);
    q->size = size;
    if (rtp_packet_deserialize(&q->pkt, q->data, (int)size) != 0) {
        free(q);
        return nullptr;
    }
    return q;
}

// Tells RTCP from RTP when both arrive on one port or channel. The second byte of RTCP is its
// packet type, for example 200 for a sender report; in RTP it is the marker bit and the payload
// type. Payload type 96 with the marker gives 224 and without it 96, both outside 192 to 223. The
// RTP types 64 to 95 with the marker fall inside that range and are taken for RTCP.
bool looks_like_rtcp(const uint8_t *data, size_t size)
{
    return size >= 8 && (data[0] >> 6) == 2 && data[1] >= 192 && data[1] <= 223;
}

}  // namespace

// These are the codes finish() is called with in this file, apart from 0, which raises no event.
// Events such as kEventPlaying, kEventNoBackChannel or kEventEndOfStream go through raise() and
// leave the session running. A new code given to finish() has to be listed here as well.
bool client_event_is_final(int code)
{
    return code == kEventClosed || code == kEventRequestFailed || code == kEventAuthFailed ||
           code == kEventTimeout || code == kEventRedirect;
}

// es_frame uses this to decide whether a key frame must carry a new record. Frame rates within
// 0.001 of each other count as equal, so rounding does not cause another record. The duration
// takes no part in the comparison.
bool MediaMetaData::operator==(const MediaMetaData &o) const
{
    return video_codec == o.video_codec && audio_codec == o.audio_codec && video_width == o.video_width &&
           video_height == o.video_height && audio_channels == o.audio_channels &&
           audio_sample_rate == o.audio_sample_rate && audio_sample_bits == o.audio_sample_bits &&
           std::fabs(video_framerate - o.video_framerate) <= 0.001;
}

// ---- URLs ----

bool parse_rtsp_url(const std::string &text, RtspUrl *out)
{
    // On a refusal the result may hold the parts read so far. url and log_url are written last,
    // after the checks, so callers use the result when true comes back.
    if (out == nullptr) return false;
    *out = RtspUrl();
    for (unsigned char c : text) {
        if (c <= ' ' || c == 0x7f) return false;  // no spaces or control bytes in a request line
    }
    size_t scheme_end = text.find("://");
    if (scheme_end == std::string::npos) return false;
    std::string scheme = text.substr(0, scheme_end);
    if (!iequals(scheme.c_str(), "rtsp") && !iequals(scheme.c_str(), "rtsps")) return false;
    size_t auth_begin = scheme_end + 3;
    size_t path_begin = text.find_first_of("/?#", auth_begin);
    if (path_begin == std::string::npos) path_begin = text.size();
    std::string authority = text.substr(auth_begin, path_begin - auth_begin);
    std::string rest = text.substr(path_begin);
    // User information: up to the last "@" of the authority (a password may
    // hold "@" when written by hand; "/" and "?" end the authority).
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        out->has_userinfo = true;
        // The name ends at the first colon, so a password may itself hold colons. "u" alone leaves
        // has_password false, and the constructor then keeps the password of the options; "u:"
        // gives an empty password that replaces it.
        size_t colon = userinfo.find(':');
        if (colon != std::string::npos) {
            out->username = userinfo.substr(0, colon);
            out->password = userinfo.substr(colon + 1);
            out->has_password = true;
        } else {
            out->username = userinfo;
        }
    }
    if (authority.empty()) return false;
    std::string host_port = authority;
    // An IPv6 address stands in brackets because it is full of colons itself: "[::1]:554" gives
    // the host "::1" and the port text "554". Behind the bracket nothing but a colon with the port
    // may follow.
    if (host_port[0] == '[') {
        size_t close = host_port.find(']');
        if (close == std::string::npos) return false;
        out->host = host_port.substr(1, close - 1);
        std::string after = host_port.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            host_port = after;
        } else {
            host_port.clear();
        }
        if (!host_port.empty()) host_port = host_port.substr(1);
    } else {
        size_t colon = host_port.rfind(':');
        if (colon != std::string::npos) {
            out->host = host_port.substr(0, colon);
            host_port = host_port.substr(colon + 1);
        } else {
            out->host = host_port;
            host_port.clear();
        }
    }
    if (out->host.empty() || out->host.size() > 255) return false;
    // An empty port text, as in "cam" or "cam:", leaves the port RtspUrl starts with. The limit of
    // five digits keeps the sum at 99999 or below, so it cannot overflow before the range check.
    if (!host_port.empty()) {
        if (host_port.size() > 5) return false;
        long port = 0;
        for (char c : host_port) {
            if (c < '0' || c > '9') return false;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) return false;
        out->port = (uint16_t)port;
    }
    out->url = scheme + "://" + authority + rest;
    size_t query = out->url.find_first_of("?#", scheme.size() + 3);
    out->log_url = query == std::string::npos ? out->url : out->url.substr(0, query);
    return true;
}

std::string redact_url(const std::string &text)
{
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t found = std::string::npos;
        // Comparing eight characters where seven are left stays in bounds: c_str() ends in a NUL
        // and strncasecmp stops there.
        for (size_t i = pos; i + 7 <= text.size(); ++i) {
            if (strncasecmp(text.c_str() + i, "rtsp://", 7) == 0 || strncasecmp(text.c_str() + i, "rtsps://", 8) == 0) {
                found = i;
                break;
            }
        }
        if (found == std::string::npos) {
            out.append(text, pos, std::string::npos);
            break;
        }
        out.append(text, pos, found - pos);
        size_t end = text.find_first_of(" \t\r\n\"'<>", found);
        if (end == std::string::npos) end = text.size();
        std::string url = text.substr(found, end - found);
        size_t scheme_end = url.find("://") + 3;
        size_t path = url.find_first_of("/?#", scheme_end);
        size_t at = url.rfind('@', path == std::string::npos ? std::string::npos : path);
        if (at != std::string::npos && at >= scheme_end) url.erase(scheme_end, at + 1 - scheme_end);
        size_t query = url.find_first_of("?#", scheme_end);
        if (query != std::string::npos) url.erase(query);
        out += url;
        pos = end;
    }
    return out;
}

// ---- the session's working state ----

enum class Purpose { Exchange, KeepAlive, Command, Teardown };

// A request before it is put on the wire. It holds no CSeq and no Authorization, which
// build_request adds, so the same record can be sent once more after a 401.
struct Request {
    std::string method;
    std::string uri;
    std::string headers;  // extra lines, each ending in CR LF
    bool with_session = false;
    bool with_body = false;
    // Decides what a failure means: an Exchange that is refused or unanswered ends the session, a
    // Command is reported to the caller as a result, an unanswered KeepAlive is dropped, and the
    // reply to a Teardown is of no interest.
    Purpose purpose = Purpose::Exchange;
    int media = -1;  // SETUP
    // Of use for a Command: it goes out with the request, is completed from the reply, a timeout
    // or the end of the session, and is handed to on_command_result.
    CommandResult cmd;
};

// One sent request that waits for its reply, filed in m_pending under its CSeq. A retry after a
// 401 makes a new entry with a new number.
struct RtspClientSession::Pending {
    Request req;
    uint32_t cseq = 0;
    uint64_t sent_ms = 0;
    // How often this request was already sent again after a 401. The count is handed on from
    // attempt to attempt, so a server that keeps refusing is given up at max_auth_answers.
    int auth_answers = 0;
};

// The reception state of one received media.
struct MediaRx {
    RtspClientSession::Impl *impl = nullptr;
    int index = -1;
    int payload = -1;
    // Ticks per second of the RTP time stamps. pts_of divides by it, so make_receiver puts in a
    // usual rate when the SDP names none.
    int clock_rate = 90000;
    int codec = 0;
    bool video = false;
    bool audio = false;
    rtp_context *rtp = nullptr;
    rtp_queue_t *queue = nullptr;
    // Bytes of the packets now inside the queue. read_rtp adds on a write and subtracts on a read;
    // free_packet subtracts for packets the queue gives back itself.
    size_t queued_bytes = 0;
    bool received_any = false;
    // The source the media's RTP comes from (the SSRC of its latest packet
    // of the media's payload type): an RTCP BYE ends the media only when it
    // names that source.
    bool source_known = false;
    uint32_t source = 0;
    uint64_t next_report_ms = 0;
    bool lost = false;  // loss the session saw (its queue, a re-initialisation) to report with the next frame
    // time stamps unwrapped
    bool ts_started = false;
    uint32_t ts_last = 0;
    // The RTP time stamp carried on in 64 bits, in ticks, so that a wrap of the 32-bit value does
    // not show. ts_first is the point on the same scale that counts as time zero.
    uint64_t ts_ext = 0;
    uint64_t ts_first = 0;
    uint64_t ts_step = 0;  // the last forward step, for a jump
    // ONVIF metadata: one XML document per frame (the demuxer gathers it).
    bool metadata = false;
    // The frames of the media's ordered packets: the RTP library's
    // elementary-stream demuxer, without a queue or RTP session of its own
    // (the session's serve), for H.264, H.265, audio, program streams and
    // ONVIF metadata.
    struct EsSink : public EsFrameSink {
        MediaRx *rx = nullptr;
        void on_es_frame(const EsFrameInfo &f) override;
        void on_event(int note, int value) override;
    };
    EsSink es_sink;
    std::unique_ptr<RtpEsDemuxer> es;
    bool program_stream = false;  // "MP2P": the program's own time stamps
    bool ps_ts_started = false;
    uint64_t ps_ts_first = 0;

    MediaRx() = default;
    // The RTP context, the queue and es_sink keep this object's address, so it must stay where it
    // was made: it can be neither copied nor moved, and is passed on by its unique_ptr.
    MediaRx(const MediaRx &) = delete;
    MediaRx &operator=(const MediaRx &) = delete;
    // The queue is destroyed here, while the object is still whole, because free_packet writes
    // queued_bytes through the pointer the queue was given.
    ~MediaRx()
    {
        es.reset();
        if (queue) rtp_queue_destroy(queue);  // its packets go back through free_packet
        if (rtp) rtp_destroy(rtp);
    }
};

// The session's working state and the receiver of the framer's output: RTSP text goes on to
// read_text, an interleaved frame to read_interleaved.
struct RtspClientSession::Impl : public InterleavedReader {
    RtspClientSession *s = nullptr;
    http_parser_t *parser = nullptr;
    RtspInterleavedFramer framer;
    AuthState auth;
    uint32_t next_cseq = 1;
    // The session's time in milliseconds, as the owner last gave it. After start() it moves
    // forward through on_tick and advance_clock; input handlers stamp with this value, so their
    // times are as fresh as the owner's last call.
    uint64_t now = 0;
    uint64_t last_rx = 0;     // any byte or datagram from the server
    uint64_t last_media = 0;  // the last RTP packet, or the PLAY answer that (re)started the media
    uint64_t last_keepalive = 0;
    int keepalive_auth_failures = 0;
    // Whether keep-alives go as GET_PARAMETER. The Public header of the OPTIONS reply sets it; a
    // 405 or 501 to such a keep-alive clears it, and OPTIONS is used from then on.
    bool server_get_parameter = false;
    // Set when the server has granted the back channel's SETUP. PLAY requests carry the Require
    // header only then.
    bool talk_support = false;
    // Holds until a Session header names its own timeout; 60 seconds is also the default of the
    // RTSP standard.
    int session_timeout_ms = 60000;
    std::string content_base;
    std::string content_location;
    // The URI of the requests about the whole session: PLAY, PAUSE, TEARDOWN and a GET_PARAMETER
    // keep-alive. It is the request URL until read_sdp finds a session-level control.
    std::string aggregate;
    int setup_index = -1;  // the media whose SETUP is out
    // Indexes into m_media of the media to set up. setup_pos points at the one whose SETUP is out
    // and moves on with its reply.
    std::vector<int> setup_order;
    size_t setup_pos = 0;
    std::vector<std::unique_ptr<MediaRx>> rx;  // by media index (null when not received)
    std::map<int, std::pair<int, bool>> channels;  // interleaved channel -> (media, rtcp)
    bool meta_sent = false;
    // What the server's PLAY answers say of its pace: the rate (Scale times
    // Speed) and whether it ever answered with "Speed:"; and the position it
    // played at when last answered (npt seconds, or Unix seconds of a clock
    // range) with the time of that answer, from which the position now
    // follows at the rate.
    double rate = 1;
    bool speaks_speed = false;
    bool position_known = false;
    bool position_clock = false;
    double position_s = 0;
    uint64_t position_at = 0;
    bool paused = false;

    ~Impl() override { http_parser_destroy(parser); }

    TextState on_text(const uint8_t *data, size_t size) override { return s->read_text(data, size); }
    void on_frame(uint8_t channel, const uint8_t *data, size_t size) override
    {
        s->read_interleaved(channel, data, size);
    }
};

// ---- construction ----

RtspClientSession::RtspClientSession(const ClientOptions &options, Sink &sink, int log_id)
    : m_options(options), m_sink(sink), m_log_id(log_id), m_impl(std::make_unique<Impl>())
{
    // Nothing is reported from here: an unusable URL, credentials with line breaks or a missing
    // parser are noted in m_url_ok, and start() turns that into kEventRequestFailed.
    m_impl->s = this;
    m_url_ok = parse_rtsp_url(options.url, &m_url);
    if (m_url_ok) {
        // Credentials in the URL replace those of the options. A URL with a name but no password
        // keeps the password of the options.
        if (m_url.has_userinfo) {
            m_options.username = m_url.username;
            if (m_url.has_password) m_options.password = m_url.password;
        }
        if (has_line_break(m_options.username) || has_line_break(m_options.password)) m_url_ok = false;
    }
    if (m_options.max_media < 1) m_options.max_media = 1;
    // With a limit of 0 send_request would refuse even the first OPTIONS.
    if (m_options.max_pending_requests < 1) m_options.max_pending_requests = 1;
    m_impl->parser = http_parser_create(HTTP_PARSER_ANY, (uint32_t)log_id);
    if (m_impl->parser == nullptr) {
        m_url_ok = false;
    } else {
        http_parser_set_max_content(m_impl->parser, m_options.max_reply_body ? m_options.max_reply_body : 1);
        http_parser_set_log_id(m_impl->parser, log_id);
    }
    m_impl->aggregate = m_url.url;
    if (m_url_ok) {
        RTSP_LOG_INFO("session for %s (host %s, port %u, user %s, %s)", m_url.log_url.c_str(), m_url.host.c_str(),
                      m_url.port, m_options.username.empty() ? "none" : "given",
                      m_options.transport == Transport::Udp ? "udp" : "tcp");
    } else {
        // Not even a redacted form: a text that is no rtsp:// URL may hold
        // credentials anywhere.
        RTSP_LOG_ERROR("invalid rtsp url (%zu bytes) or credentials", options.url.size());
    }
}

RtspClientSession::~RtspClientSession() = default;

// ---- events and the end of the session ----

void RtspClientSession::raise(int code)
{
    // Silent once the session is finished, so that the final event stays the last one. The sink
    // may finish the session inside on_event, so a caller that goes on has to check m_state
    // afterwards.
    if (m_state == SessionState::Finished) return;
    m_last_event = code;
    m_sink.on_event(code);
}

// The one way into the Finished state; a second call does nothing. The sink sees a fixed order:
// the TEARDOWN if one is due, an aborted result for each waiting command, the final event, then
// close_connection. A code of 0 leaves the event out, and close is false when the connection is
// already gone.
void RtspClientSession::finish(int code, bool send_teardown, bool close)
{
    if (m_state == SessionState::Finished) return;
    SessionState before = m_state;
    // Finished before any callback: a sink that stops or commands the
    // session from inside one finds it ended.
    m_state = SessionState::Finished;
    // Commands waiting for an answer get one before the session goes quiet.
    std::vector<CommandResult> aborted;
    for (auto &kv : m_pending) {
        if (kv.second->req.purpose == Purpose::Command) {
            CommandResult r = kv.second->req.cmd;
            r.result = kResultAborted;
            aborted.push_back(r);
        }
    }
    m_pending.clear();
    // There is something to tear down once the server has given a session id. The request goes
    // straight to the sink, because send_request refuses a finished session, and nobody waits for
    // its reply.
    if (send_teardown && before != SessionState::Created && !m_session_id.empty()) {
        Request req;
        req.method = "TEARDOWN";
        req.uri = m_impl->aggregate;
        req.with_session = true;
        req.purpose = Purpose::Teardown;
        if (m_options.talk_mode > 0) req.headers = std::string("Require: ") + kBackChannelTag + "\r\n";
        std::string text = build_request(req, m_impl->next_cseq++);
        if (!text.empty()) m_sink.send_tcp((const uint8_t *)text.data(), text.size());
    }
    for (const CommandResult &r : aborted) m_sink.on_command_result(r);
    if (code != 0) {
        m_last_event = code;
        RTSP_LOG_INFO("session ends with event %d", code);
        m_sink.on_event(code);
    }
    m_pending.clear();
    if (close) m_sink.close_connection();
}

// ---- requests ----

std::string RtspClientSession::build_request(const Request &req, uint32_t cseq, int auth_answers)
{
    (void)auth_answers;
    // An empty result means the request must not be sent: it is longer than kMaxRequest, its URI
    // or the user agent holds a line break, or no Authorization value could be made. send_request
    // turns that into -1, and finish() leaves the TEARDOWN out.
    std::string text;
    text.reserve(512);
    text += req.method;
    text += ' ';
    text += req.uri;
    text += " RTSP/1.0\r\nCSeq: ";
    text += std::to_string(cseq);
    text += "\r\n";
    // The value is worked out anew for each request, because a Digest answer covers the method and
    // the URI and cannot be reused for another one.
    if (m_impl->auth.active()) {
        std::string value =
            m_impl->auth.authorization(m_options.username, m_options.password, req.method, req.uri, std::string_view());
        if (value.empty()) return std::string();
        text += "Authorization: " + value + "\r\n";
    }
    text += "User-Agent: " + m_options.user_agent + "\r\n";
    // Before the first SETUP reply there is no id yet, so the line is left out even when the
    // request asks for it.
    if (req.with_session && !m_session_id.empty()) text += "Session: " + m_session_id + "\r\n";
    text += req.headers;
    text += "\r\n";
    if (text.size() > kMaxRequest || has_line_break(req.uri) || has_line_break(m_options.user_agent)) {
        return std::string();
    }
    return text;
}

// Returns 0 when the request is queued, -12 when the session is over, -7 when too many requests
// wait, and -1 when the text cannot be built or the connection takes no more. In that last case
// the session has already been finished on return. A CSeq is used up only by a request that could
// be built.
int RtspClientSession::send_request(const Request &req, int auth_answers)
{
    if (m_state == SessionState::Finished) return -12;
    if (m_pending.size() >= m_options.max_pending_requests) {
        RTSP_LOG_WARN("%s not sent: %zu requests wait for their reply", req.method.c_str(), m_pending.size());
        return -7;
    }
    uint32_t cseq = m_impl->next_cseq;
    std::string text = build_request(req, cseq, auth_answers);
    if (text.empty()) {
        RTSP_LOG_ERROR("%s request cannot be built", req.method.c_str());
        return -1;
    }
    m_impl->next_cseq++;
    auto p = std::make_unique<Pending>();
    p->req = req;
    p->cseq = cseq;
    p->sent_ms = m_impl->now;
    p->auth_answers = auth_answers;
    if (p->req.purpose == Purpose::Command) p->req.cmd.cseq = cseq;
    // Filed before the send, so that the entry is there should the sink come back into the session
    // from inside send_tcp.
    m_pending[cseq] = std::move(p);
    if (!m_sink.send_tcp((const uint8_t *)text.data(), text.size())) {
        // The connection takes no more: nothing later could be sent either.
        RTSP_LOG_ERROR("%s cannot be queued for the server", req.method.c_str());
        // Taken out before finish(), which would otherwise report a command as aborted although
        // its caller already gets -1 for it.
        m_pending.erase(cseq);
        finish(kEventRequestFailed, false, true);
        return -1;
    }
    return 0;
}

// For the steps the session cannot go on without: when the request does not get out, the session
// ends. send_request may have ended it already, which the state check covers.
void RtspClientSession::exchange(const Request &req, int auth_answers)
{
    int r = send_request(req, auth_answers);
    if (r != 0 && m_state != SessionState::Finished) finish(kEventRequestFailed, true, true);
}

// ---- input ----

void RtspClientSession::start(uint64_t now_ms)
{
    m_impl->now = now_ms;
    m_start_ms = now_ms;
    m_impl->last_rx = now_ms;
    if (m_state != SessionState::Created) return;
    if (!m_url_ok) {
        m_state = SessionState::Negotiating;
        finish(kEventRequestFailed, false, true);
        return;
    }
    m_state = SessionState::Negotiating;
    raise(kEventConnected);
    // The owner may have stopped the session inside the event; no request must go out then.
    if (m_state == SessionState::Finished) return;
    // OPTIONS comes first because its reply decides how keep-alives are sent later.
    Request req;
    req.method = "OPTIONS";
    req.uri = m_url.url;
    exchange(req);
}

// The framer splits the bytes into RTSP text and "$" frames and calls back into this session while
// it reads, so a reply or a frame may finish the session during the feed. That is why m_state is
// checked before the bytes are called unreadable. Any bytes at all count as a sign of life.
void RtspClientSession::on_tcp_bytes(const uint8_t *data, size_t size)
{
    if (m_state == SessionState::Finished || m_state == SessionState::Created || data == nullptr || size == 0) return;
    m_impl->last_rx = m_impl->now;
    if (!m_impl->framer.feed(data, size, *m_impl) && m_state != SessionState::Finished) {
        RTSP_LOG_ERROR("unreadable bytes from the server (parser error %d)", http_parser_get_error(m_impl->parser));
        finish(kEventRequestFailed, true, true);
    }
}

// The connection is gone, so there is neither a TEARDOWN to send nor anything for the sink to
// close. Commands that still wait get their aborted result through finish().
void RtspClientSession::on_tcp_closed()
{
    if (m_state == SessionState::Finished) return;
    RTSP_LOG_INFO("connection closed");
    finish(kEventClosed, false, false);
}

// Datagrams for a media without a receiver, such as the back channel, are dropped before last_rx
// is touched and do not count as a sign of life. RTCP that arrives on the RTP port is recognised
// by its content.
void RtspClientSession::on_udp_datagram(int media, bool rtcp, const uint8_t *data, size_t size)
{
    if (m_state == SessionState::Finished || data == nullptr || size == 0) return;
    if (media < 0 || (size_t)media >= m_impl->rx.size() || !m_impl->rx[media]) return;
    m_impl->last_rx = m_impl->now;
    if (rtcp || looks_like_rtcp(data, size)) {
        read_rtcp(*m_impl->rx[media], data, size);
    } else {
        read_rtp(*m_impl->rx[media], data, size);
    }
}

// Feeds the parser and tells the framer where the text stands: Between messages, where a "$"
// starts an interleaved frame, or InMessage, where it is part of the text. One call may hold
// several messages, and each is handled before the next is parsed.
TextState RtspClientSession::read_text(const uint8_t *data, size_t size)
{
    http_parser_t *parser = m_impl->parser;
    const uint8_t *p = data;
    size_t n = size;
    // Line ends between messages (some servers write one after each
    // interleaved frame) are skipped, so that a "$" behind them still starts
    // a frame.
    if (http_parser_buffered(parser) == 0) {
        while (n > 0 && (*p == '\r' || *p == '\n')) {
            ++p;
            --n;
        }
        if (n == 0) return TextState::Between;
    }
    for (;;) {
        if (m_state == SessionState::Finished) return TextState::Between;
        size_t bytes = n;
        int r = http_parser_input(parser, p, &bytes);
        // The parser has taken the bytes, so further rounds pass none and parse what its buffer
        // still holds. Passing them again would feed the same bytes twice.
        n = 0;
        p = nullptr;
        if (r == HTTP_PARSER_DONE) {
            size_t behind = bytes;
            handle_message();
            // Cleared only after the handler ran, because the handlers read the message's headers
            // and body from the parser.
            http_parser_clear_parsed_data(parser);
            if (behind == 0) return TextState::Between;
            continue;  // a second message behind the first, parsed from the buffer
        }
        if (r == HTTP_PARSER_MORE || r == HTTP_PARSER_BODY) {
            return http_parser_buffered(parser) == 0 ? TextState::Between : TextState::InMessage;
        }
        return TextState::Failed;
    }
}

// Finds the request a reply belongs to and passes the reply to the handler for its purpose or
// method. A 401 is treated first, since it can come for an exchange, a command or a keep-alive
// alike.
void RtspClientSession::handle_message()
{
    http_parser_t *parser = m_impl->parser;
    if (http_parser_get_message_mode(parser) == HTTP_PARSER_REQUEST) {
        handle_server_request();
        return;
    }
    const char *cseq_text = http_get_header_by_name(parser, "CSeq");
    uint32_t cseq = 0;
    bool have_cseq = false;
    if (cseq_text != nullptr) {
        char *end = nullptr;
        unsigned long v = strtoul(cseq_text, &end, 10);
        // A number beyond 32 bits is refused rather than cut down: 4294967297 would otherwise turn
        // into 1 and could match a request that waits.
        have_cseq = end != cseq_text && v <= 0xffffffffUL;
        cseq = (uint32_t)v;
    }
    auto it = have_cseq ? m_pending.find(cseq) : m_pending.end();
    if (!have_cseq && m_pending.size() == 1) it = m_pending.begin();  // a server that leaves CSeq out
    if (it == m_pending.end()) {
        RTSP_LOG_WARN("reply %d with CSeq %s matches no request; dropped", http_get_status_code(parser),
                      cseq_text ? cseq_text : "(none)");
        return;
    }
    std::unique_ptr<Pending> pending = std::move(it->second);
    // Out of the map before the handler runs: the handler sends the next request, which needs room
    // under max_pending_requests and adds an entry of its own.
    m_pending.erase(it);
    int status = http_get_status_code(parser);
    RTSP_LOG_INFO("%s (CSeq %u) answered %d", pending->req.method.c_str(), pending->cseq, status);
    if (pending->req.purpose == Purpose::Teardown) return;
    if (status == 401) {
        on_unauthorized(*pending);
        return;
    }
    if (pending->req.purpose == Purpose::KeepAlive) {
        // An answer other than 401 ends the run of refusals, so on_unauthorized counts only those
        // in a row.
        m_impl->keepalive_auth_failures = 0;
        if ((status == 405 || status == 501) && pending->req.method == "GET_PARAMETER") {
            RTSP_LOG_WARN("GET_PARAMETER refused (%d); keep-alives go as OPTIONS", status);
            m_impl->server_get_parameter = false;
        }
        if (status == 454) {
            RTSP_LOG_ERROR("keep-alive: the server no longer knows the session");
            // No TEARDOWN here, since the server has just said it does not know the session.
            finish(kEventRequestFailed, false, true);
        }
        return;
    }
    const std::string &m = pending->req.method;
    if (m != "GET_PARAMETER") m_last_status = status;
    if (pending->req.purpose == Purpose::Command) {
        on_command_reply(*pending, status);
        return;
    }
    if (m == "OPTIONS") {
        on_options_reply(status);
    } else if (m == "DESCRIBE") {
        on_describe_reply(status);
    } else if (m == "SETUP") {
        on_setup_reply(*pending, status);
    } else if (m == "PLAY") {
        on_play_reply(status);
    }
}

// Answers a 401 by sending the same request again with credentials. Two counters limit this: a
// keep-alive is counted across the run of keep-alives, because each new one starts with no
// attempts of its own; other requests are counted per request.
void RtspClientSession::on_unauthorized(Pending &pending)
{
    http_parser_t *parser = m_impl->parser;
    if (pending.req.purpose == Purpose::KeepAlive) {
        // With a limit of 3, three refusals in a row are still answered and the fourth ends the
        // session.
        if (++m_impl->keepalive_auth_failures > m_options.max_keepalive_auth_failures) {
            RTSP_LOG_ERROR("keep-alive refused with 401 %d times in a row", m_impl->keepalive_auth_failures);
            finish(kEventAuthFailed, true, true);
            return;
        }
    } else if (pending.auth_answers >= m_options.max_auth_answers) {
        RTSP_LOG_ERROR("%s: credentials refused", pending.req.method.c_str());
        finish(kEventAuthFailed, true, true);
        return;
    }
    // A server may offer Basic and Digest on separate WWW-Authenticate lines, so the lines are
    // gathered before one is chosen. The views point into the parser's text and must be used
    // before the message is cleared.
    std::vector<std::string_view> values;
    int count = http_get_header_count(parser);
    for (int i = 0; i < count; ++i) {
        const char *name = nullptr, *value = nullptr;
        if (http_get_header(parser, i, &name, &value) == 0 && iequals(name, "WWW-Authenticate") && value) {
            values.emplace_back(value);
        }
    }
    if (m_options.username.empty() || values.empty() || !m_impl->auth.on_challenges(values)) {
        RTSP_LOG_ERROR("%s: 401 %s", pending.req.method.c_str(),
                       values.empty() ? "without a challenge"
                                      : (m_options.username.empty() ? "and no credentials" : "with no challenge we answer"));
        finish(kEventAuthFailed, true, true);
        return;
    }
    int r = send_request(pending.req, pending.auth_answers + 1);
    if (r != 0 && m_state != SessionState::Finished) {
        // The caller of a command was told 0 when it was first queued, so it now needs a result to
        // learn of the failure. A keep-alive that cannot be repeated is let go; another one falls
        // due later.
        if (pending.req.purpose == Purpose::Command) {
            CommandResult res = pending.req.cmd;
            res.result = kResultFailed;
            res.status = 401;
            m_sink.on_command_result(res);
        } else if (pending.req.purpose == Purpose::Exchange) {
            finish(kEventRequestFailed, true, true);
        }
    }
}

void RtspClientSession::on_options_reply(int status)
{
    http_parser_t *parser = m_impl->parser;
    if (status == 200) {
        const char *pub = http_get_header_by_name(parser, "Public");
        // A reply without Public counts as no GET_PARAMETER, so keep-alives then go as OPTIONS.
        m_impl->server_get_parameter = icontains_token(pub, "GET_PARAMETER");
        if (pub != nullptr && !icontains_token(pub, "DESCRIBE")) {
            RTSP_LOG_WARN("the server's Public lacks DESCRIBE; asking all the same");
        }
        Request req;
        req.method = "DESCRIBE";
        req.uri = m_url.url;
        req.headers = "Accept: application/sdp\r\n";
        if (m_options.talk_mode > 0) req.headers += std::string("Require: ") + kBackChannelTag + "\r\n";
        exchange(req);
        return;
    }
    if (redirect_reply(status)) return;
    RTSP_LOG_ERROR("OPTIONS refused with %d", status);
    finish(kEventRequestFailed, false, true);
}

// True means the session was ended with kEventRedirect. The new address is left in m_redirect for
// the owner; this session does not follow it. A 3xx without a usable rtsp URL gives false, and the
// caller treats it as a refusal.
bool RtspClientSession::redirect_reply(int status)
{
    if (status < 300 || status >= 400) return false;
    const char *location = http_get_location(m_impl->parser);
    RtspUrl target;
    if (location == nullptr || !parse_rtsp_url(location, &target)) return false;
    m_redirect = target.url;
    RTSP_LOG_INFO("redirected (%d) to %s", status, target.log_url.c_str());
    finish(kEventRedirect, false, true);
    return true;
}

void RtspClientSession::on_describe_reply(int status)
{
    http_parser_t *parser = m_impl->parser;
    if (status != 200) {
        if (redirect_reply(status)) return;
        // The owner learns that the back channel is the cause before the final event, which alone
        // would not tell it.
        if (status == 551 && m_options.talk_mode > 0) {
            RTSP_LOG_WARN("the server refuses the back channel (551)");
            raise(kEventNoBackChannel);
        }
        RTSP_LOG_ERROR("DESCRIBE refused with %d", status);
        finish(kEventRequestFailed, false, true);
        return;
    }
    const char *base = http_get_header_by_name(parser, "Content-Base");
    const char *location = http_get_header_by_name(parser, "Content-Location");
    // Kept for read_sdp, where the relative control URLs of the media are resolved against them
    // or, failing these, the request URL.
    m_impl->content_base = base ? base : "";
    m_impl->content_location = location ? location : "";
    const char *type = http_get_content_type(parser);
    // A reply without a type is taken as an SDP. Comparing the first 15 characters lets parameters
    // follow, as in "application/sdp; charset=utf-8".
    if (type != nullptr && strncasecmp(type, "application/sdp", 15) != 0) {
        RTSP_LOG_ERROR("DESCRIBE answered with %s, not an SDP", type);
        finish(kEventRequestFailed, true, true);
        return;
    }
    size_t length = 0;
    const char *body = (const char *)http_get_content_partial(parser, &length);
    m_sdp.assign(body ? body : "", body ? length : 0);
    if (!read_sdp()) {
        finish(kEventRequestFailed, true, true);
        return;
    }
    next_setup();
}

// Turns the text in m_sdp into m_media and then picks the media to set up. On false the caller
// ends the session; on true setup_order has at least one entry and rx has one empty place per
// media.
bool RtspClientSession::read_sdp()
{
    // The readers below take a C string and would stop at an embedded NUL, so such a text is
    // refused as a whole.
    if (m_sdp.empty() || m_sdp.find('\0') != std::string::npos) {
        RTSP_LOG_ERROR("DESCRIBE reply without a usable SDP");
        return false;
    }
    // Called first without room, to count the media, then again with records of that number. The
    // limit is checked in between, so an SDP with a huge number of media allocates nothing.
    int count = rtsp_media_sdp(m_sdp.c_str(), nullptr, 0);
    if (count < 1 || count > m_options.max_media) {
        RTSP_LOG_ERROR("SDP with %d media refused (at most %d)", count, m_options.max_media);
        return false;
    }
    std::vector<rtsp_media_t> records((size_t)count);
    if (rtsp_media_sdp(m_sdp.c_str(), records.data(), count) != count) return false;
    // A second reading of the same text, for the attributes framerate and ptime. It may fail, and
    // those two are then left out. From here on a return has to destroy it first.
    sdp_t *sdp = sdp_parse(m_sdp.c_str());
    m_media.clear();
    m_back_channel = -1;
    for (int i = 0; i < count; ++i) {
        rtsp_media_t &r = records[(size_t)i];
        if (rtsp_media_set_url(&r, m_impl->content_base.c_str(), m_impl->content_location.c_str(), m_url.url.c_str()) !=
            0) {
            RTSP_LOG_ERROR("control URL of media %d does not fit", i);
            if (sdp) sdp_destroy(sdp);
            return false;
        }
        // A session-level control (resolved; "*" is the base) addresses
        // PLAY, PAUSE and TEARDOWN; without one the request URL does.
        if (i == 0 && r.session_uri[0] != '\0' && strcmp(r.session_uri, "*") != 0) m_impl->aggregate = r.session_uri;
        SessionMedia m;
        m.type = r.media;
        m.control = r.uri;
        if (r.format_count > 0) {
            // A back channel offers the formats it takes: the first one a
            // talk packer has (G.711, AAC) is the one to send; a received
            // media is read by its first format.
            int chosen = 0;
            if (rtsp_media_is_back_channel(&r)) {
                for (int k = 0; k < r.format_count; ++k) {
                    int codec = rtsp_media_codec(&r, &r.formats[k]);
                    if (codec == RTSP_AUDIO_PCMA || codec == RTSP_AUDIO_PCMU ||
                        (codec == RTSP_AUDIO_AAC && iequals(r.formats[k].encoding, "mpeg4-generic"))) {
                        chosen = k;
                        break;
                    }
                }
            }
            const rtsp_media_format_t &f = r.formats[chosen];
            m.payload = f.payload;
            m.encoding = f.encoding;
            m.clock_rate = f.rate;
            m.channels = f.channels;
            m.fmtp = f.fmtp;
            m.codec = rtsp_media_codec(&r, &f);
            // Payload types 0 and 8 are fixed by the RTP audio/video profile and need no rtpmap
            // line, so the SDP may give neither name nor clock for them. The demuxer is started by
            // name, hence the entry here.
            if (m.encoding.empty() && (m.payload == 0 || m.payload == 8)) {
                m.encoding = m.payload == 0 ? "PCMU" : "PCMA";
                if (m.clock_rate == 0) m.clock_rate = 8000;
            }
            if (m.clock_rate == 0 && m.payload == 18) m.clock_rate = 8000;
        }
        m.back_channel = rtsp_media_is_back_channel(&r) != 0;
        m.received = rtsp_media_is_received(&r) != 0;
        m.address = r.media_address;
        m.ports.assign(r.ports, r.ports + r.ports_count);
        if (sdp != nullptr) {
            const char *fr = sdp_media_attribute_find(sdp, i, "framerate");
            double rate = fr != nullptr ? atof(fr) : 0;
            // atof gives 0 for text that is no number, which the range check leaves out together
            // with negative and absurd rates.
            if (m.type == "video" && rate > 0 && rate <= 1000) m_meta.video_framerate = rate;
            const char *pt = sdp_media_attribute_find(sdp, i, "ptime");
            const int ptime = pt != nullptr ? atoi(pt) : 0;
            if (ptime >= 1 && ptime <= 1000) m.ptime_ms = ptime;
        }
        if (i == 0) {
            // A first media with the range "npt=now-" is live, and first_play then asks for "now"
            // instead of position 0.
            m_live_range = r.range.type == RTSP_RANGE_NPT && r.range.from_value == RTSP_RANGE_TIME_NOW;
            // The session's start and stop times come first, in whole seconds. Otherwise a range
            // with two real ends is used, whose values are milliseconds: "npt=0-83.5" gives 83500
            // and a duration of 83.
            if (r.stop_time > r.start_time && r.start_time != 0) {
                m_meta.duration = (int64_t)(r.stop_time - r.start_time);
            } else if (r.range.type == RTSP_RANGE_NPT && r.range.from_value == RTSP_RANGE_TIME_NORMAL &&
                       r.range.to_value == RTSP_RANGE_TIME_NORMAL && r.range.to > r.range.from) {
                m_meta.duration = (int64_t)((r.range.to - r.range.from) / 1000);
            }
        }
        // When the SDP offers several back channels, the first one counts and the others stay
        // unselected.
        if (m.back_channel && m_back_channel < 0) m_back_channel = i;
        m_media.push_back(std::move(m));
    }
    if (sdp) sdp_destroy(sdp);
    // Checked for UDP alone: over TCP the media come through the RTSP connection, whatever address
    // the SDP gives.
    if (m_options.transport == Transport::Udp) {
        for (const SessionMedia &m : m_media) {
            if (rtsp_addr_is_multicast(m.address.c_str())) {
                RTSP_LOG_ERROR("multicast media (%s) are not received", m.address.c_str());
                return false;
            }
        }
    }
    // Which media are set up.
    m_impl->setup_order.clear();
    for (int i = 0; i < count; ++i) {
        SessionMedia &m = m_media[(size_t)i];
        bool kind_ok = !iequals(m.type.c_str(), "text") && !iequals(m.type.c_str(), "application") &&
                       !iequals(m.type.c_str(), "message");
        // ONVIF metadata come as "application" media of their own format.
        if (m_options.metadata && iequals(m.type.c_str(), "application") &&
            iequals(m.encoding.c_str(), "vnd.onvif.metadata"))
            kind_ok = true;
        // talk_mode decides the choice: with 0 the received media are set up, with 1 the back
        // channel alone, with 2 both.
        if (m.back_channel) {
            m.selected = m_options.talk_mode > 0 && i == m_back_channel;
        } else {
            m.selected = m_options.talk_mode != 1 && m.received && kind_ok;
        }
        if (m.selected) m_impl->setup_order.push_back(i);
    }
    if (m_options.talk_mode > 0 && m_back_channel < 0) {
        RTSP_LOG_WARN("a back channel was asked for, the server offers none");
        raise(kEventNoBackChannel);
        if (m_state == SessionState::Finished) return false;
    }
    if (m_impl->setup_order.empty()) {
        RTSP_LOG_ERROR("no media to set up in the SDP");
        return false;
    }
    m_impl->rx.clear();
    // One place per media of the SDP, not per selected one, so that rx and m_media share their
    // index. A place stays null for a media that is not received.
    m_impl->rx.resize(m_media.size());
    m_impl->setup_pos = 0;
    RTSP_LOG_INFO("SDP with %d media, %zu set up, aggregate %s", count, m_impl->setup_order.size(),
                  redact_url(m_impl->aggregate).c_str());
    return true;
}

// Called anew after each SETUP reply, so that one SETUP is out at a time and the session id of the
// first reply can go into the later ones. When the list is done the first PLAY follows.
void RtspClientSession::next_setup()
{
    if (m_state == SessionState::Finished) return;
    if (m_impl->setup_pos >= m_impl->setup_order.size()) {
        first_play();
        return;
    }
    int i = m_impl->setup_order[m_impl->setup_pos];
    SessionMedia &m = m_media[(size_t)i];
    Request req;
    req.method = "SETUP";
    req.uri = m.control;
    req.with_session = true;
    req.media = i;
    char line[160];
    if (m_options.transport == Transport::Tcp) {
        // The channels follow from the media's index in the SDP, not from its place in
        // setup_order: media 0 asks for 0-1 and media 2 for 4-5, even if media 1 is not set up.
        snprintf(line, sizeof(line), "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n", 2 * i, 2 * i + 1);
    } else {
        UdpPorts ports;
        // The local ports have to be open before the request goes out, because the server is told
        // their numbers.
        if (!m_sink.open_udp(i, &ports) || ports.rtp == 0) {
            RTSP_LOG_ERROR("no local UDP port pair for media %d", i);
            finish(kEventRequestFailed, true, true);
            return;
        }
        m.client_ports = ports;
        snprintf(line, sizeof(line), "Transport: RTP/AVP;unicast;client_port=%u-%u\r\n", ports.rtp, ports.rtcp);
    }
    req.headers = line;
    // A back-channel session names the feature on every SETUP, not only the
    // back channel's: a server (GStreamer's ONVIF server) builds the
    // session's media at its first SETUP and leaves the back channel out
    // otherwise.
    if (m_options.talk_mode > 0) req.headers += std::string("Require: ") + kBackChannelTag + "\r\n";
    exchange(req);
}

void RtspClientSession::on_setup_reply(Pending &pending, int status)
{
    http_parser_t *parser = m_impl->parser;
    int i = pending.req.media;
    if (status != 200 || i < 0 || (size_t)i >= m_media.size()) {
        RTSP_LOG_ERROR("SETUP of media %d refused with %d%s", i, status,
                       status == 461 ? " (transport not supported)" : "");
        // A session that also receives media goes on without the back channel when that one is
        // refused. A 461 is about the transport, which the media share, so it ends the session
        // here too.
        if (i >= 0 && i == m_back_channel && m_options.talk_mode == 2 && status != 461) {
            // The other media may still play without the back channel.
            raise(kEventNoBackChannel);
            m_media[(size_t)i].selected = false;
            m_impl->setup_pos++;
            next_setup();
            return;
        }
        // A talk session whose back channel the server does not grant is
        // told so before the session ends.
        if (i >= 0 && i == m_back_channel && m_options.talk_mode > 0) raise(kEventNoBackChannel);
        if (m_state == SessionState::Finished) return;
        finish(kEventRequestFailed, true, true);
        return;
    }
    SessionMedia &m = m_media[(size_t)i];
    const char *session = http_get_header_by_name(parser, "Session");
    if (session != nullptr) {
        rtsp_header_session_t sh;
        memset(&sh, 0, sizeof(sh));
        if (rtsp_header_session(session, &sh) != 0 || sh.session[0] == '\0') {
            RTSP_LOG_ERROR("SETUP reply with an unusable Session");
            finish(kEventRequestFailed, true, true);
            return;
        }
        if (!m_session_id.empty() && m_session_id != sh.session) {
            RTSP_LOG_WARN("the server names another session for media %d; keeping %s", i, m_session_id.c_str());
        }
        // The first id the server names is kept for the whole session. The timeout may change with
        // a later reply; keepalive_interval takes half of it.
        if (m_session_id.empty()) m_session_id = sh.session;
        if (sh.timeout > 0) m_impl->session_timeout_ms = sh.timeout;
    } else if (m_session_id.empty()) {
        RTSP_LOG_ERROR("SETUP reply without Session");
        finish(kEventRequestFailed, true, true);
        return;
    }
    const char *transport = http_get_header_by_name(parser, "Transport");
    rtsp_header_transport_t t;
    memset(&t, 0, sizeof(t));
    // Marks the channels as not named, since 0 is a real channel number.
    t.interleaved[0] = t.interleaved[1] = -1;
    if (transport == nullptr || rtsp_header_transport(transport, &t) != 0) {
        RTSP_LOG_ERROR("SETUP reply without a usable Transport");
        finish(kEventRequestFailed, true, true);
        return;
    }
    if (m_options.transport == Transport::Tcp) {
        if (t.transport != RTSP_TRANSPORT_RTP_TCP) {
            RTSP_LOG_ERROR("asked for RTP over the RTSP connection, the server grants another transport");
            finish(kEventRequestFailed, true, true);
            return;
        }
        // A reply without "interleaved=" grants the channels asked for.
        bool granted = strcasestr(transport, "interleaved=") != nullptr;
        m.interleaved[0] = granted && t.interleaved[0] >= 0 && t.interleaved[0] <= 255 ? t.interleaved[0] : 2 * i;
        m.interleaved[1] = granted && t.interleaved[1] >= 0 && t.interleaved[1] <= 255 ? t.interleaved[1]
                                                                                       : m.interleaved[0] + 1;
        // A channel number has to fit the single byte of the frame header. With RTP on 255 the
        // RTCP channel would be 256, so both share 255; the map then holds the RTP entry alone,
        // and read_interleaved tells the two apart by content.
        if (m.interleaved[1] > 255) m.interleaved[1] = m.interleaved[0];
        m_impl->channels[m.interleaved[0]] = {i, false};
        if (m.interleaved[1] != m.interleaved[0]) m_impl->channels[m.interleaved[1]] = {i, true};
    } else {
        if (t.transport == RTSP_TRANSPORT_RTP_TCP || t.multicast == RTSP_TRANSPORT_MULTICAST) {
            RTSP_LOG_ERROR("asked for unicast RTP over UDP, the server grants another transport");
            finish(kEventRequestFailed, true, true);
            return;
        }
        m.server_ports.rtp = t.server_port[0];
        // A server that names one port means the pair, with RTCP on the next port. An RTP port of
        // 0 means it named none, and the local sockets are then not connected.
        m.server_ports.rtcp = t.server_port[1] ? t.server_port[1] : (uint16_t)(t.server_port[0] + 1);
        if (m.server_ports.rtp != 0) m_sink.connect_udp(i, m.server_ports);
    }
    m.ssrc = t.ssrc;
    m.setup_done = true;
    // The back channel gets no receiver, so its place in rx stays null, which the input functions
    // test for.
    if (!m.back_channel) make_receiver(i);
    else m_impl->talk_support = true;
    m_impl->setup_pos++;
    next_setup();
}

// Builds the reception chain of one media: the RTP context for reports, the reorder queue and, for
// known formats, the demuxer with its parameters from the SDP. It also adds the media to m_meta.
// announce_sdp calls it again to replace a receiver. The callbacks are given the address of the
// MediaRx, which stays the same when the unique_ptr is moved into place at the end.
void RtspClientSession::make_receiver(int i)
{
    SessionMedia &m = m_media[(size_t)i];
    auto rx = std::make_unique<MediaRx>();
    rx->impl = m_impl.get();
    rx->index = i;
    rx->payload = m.payload;
    rx->clock_rate = m.clock_rate > 0 ? m.clock_rate : (m.type == "audio" ? 8000 : 90000);
    rx->codec = m.codec;
    rx->video = m.type == "video" && (m.codec == RTSP_VIDEO_H264 || m.codec == RTSP_VIDEO_H265);
    rx->audio = m.type == "audio" && m.codec != RTSP_CODEC_UNKNOWN;
    rtp_event_t handler;
    handler.on_rtcp = [](void *param, const rtcp_msg_t *msg) {
        auto *r = (MediaRx *)param;
        if (msg->type == RTCP_MSG_BYE) r->impl->s->on_bye(r->index, msg->ssrc);
    };
    rx->rtp = rtp_create(&handler, rx.get(), rtp_ssrc(), rx->clock_rate, 64 * 1024);
    rx->queue = make_queue(*rx);
    rx->metadata = iequals(m.type.c_str(), "application") && iequals(m.encoding.c_str(), "vnd.onvif.metadata");
    rx->program_stream = iequals(m.encoding.c_str(), "MP2P");
    // A program stream may hold both video and audio, so the kind of its frames comes from the
    // demuxer with each frame and not from the media line.
    if (rx->program_stream) rx->video = rx->audio = false;
    if (rx->program_stream || rx->video || rx->audio || rx->metadata) {
        RtpEsDemuxerOptions o;
        o.own_queue = false;
        o.access_unit_limit = m_options.max_frame_bytes;
        o.ps_store_limit = m_options.max_frame_bytes;
        if (!rx->program_stream) {
            // Every picture is handed on as it came, a damaged one with its
            // loss said; only the SDP's parameter sets are put in front of
            // key frames without them.
            o.hold_until_key = false;
            o.stream_parameter_sets = false;
            o.other_audio = rx->audio;
        }
        std::string name = rx->program_stream ? "MP2P" : m.encoding;
        if (rx->video && name.empty()) name = m.codec == RTSP_VIDEO_H264 ? "H264" : "H265";
        rx->es_sink.rx = rx.get();
        rx->es = std::make_unique<RtpEsDemuxer>(m_log_id, &rx->es_sink, o);
        if (rx->es->init(m.payload, rx->clock_rate, name) != 0) {
            if (rx->program_stream) {
                RTSP_LOG_WARN("media %d: the program stream demultiplexer did not start; its packets go out as RTP", i);
            } else {
                RTSP_LOG_WARN("media %d: no unpacker for %s/%d; its packets go out as RTP", i, m.encoding.c_str(),
                              m.payload);
            }
            // Without a demuxer deliver_rtp still hands the raw packets to on_rtp. The flags are
            // cleared so that m_meta names no codec for which no frames come.
            rx->es.reset();
            rx->program_stream = rx->video = rx->audio = false;
        }
    }
    // If video is still set here the demuxer has started, so es is not null. The parameter sets of
    // the SDP let a decoder begin on a stream that does not repeat them in band.
    if (rx->video && !m.fmtp.empty()) {
        uint8_t buf[2048];
        int n = -1;
        if (m.codec == RTSP_VIDEO_H264) {
            sdp_a_fmtp_h264_t f;
            int pt = 0;
            memset(&f, 0, sizeof(f));
            if (sdp_a_fmtp_h264(m.fmtp.c_str(), &pt, &f) == 0 && f.sprop_parameter_sets[0]) {
                n = sdp_sprop_decode(f.sprop_parameter_sets, buf, sizeof(buf));
            }
        } else {
            sdp_a_fmtp_h265_t f;
            int pt = 0;
            memset(&f, 0, sizeof(f));
            if (sdp_a_fmtp_h265(m.fmtp.c_str(), &pt, &f) == 0) {
                std::vector<uint8_t> sets;
                for (const char *list : {f.sprop_vps, f.sprop_sps, f.sprop_pps}) {
                    if (list[0] == '\0') continue;
                    int k = sdp_sprop_decode(list, buf, sizeof(buf));
                    if (k > 0) sets.insert(sets.end(), buf, buf + k);
                }
                // The VPS, SPS and PPS lists are gathered in that order and must fit the 2048
                // bytes together; otherwise the sets are left out as a whole rather than cut.
                if (!sets.empty() && sets.size() <= sizeof(buf)) {
                    memcpy(buf, sets.data(), sets.size());
                    n = (int)sets.size();
                }
            }
        }
        if (n > 0) rx->es->set_parameter_sets(buf, (size_t)n);
    }
    const mpeg4_aac_t *aac = nullptr;
    if (rx->audio && m.codec == RTSP_AUDIO_AAC && iequals(m.encoding.c_str(), "mpeg4-generic")) {
        sdp_a_fmtp_mpeg4_t f;
        int pt = 0;
        memset(&f, 0, sizeof(f));
        if (sdp_a_fmtp_mpeg4(m.fmtp.c_str(), &pt, &f) == 0 && f.config[0]) {
            uint8_t asc[64];
            size_t len = 0;
            const char *c = f.config;
            // The config is hex text, two digits a byte: "1210" gives 0x12 and 0x10. A single
            // digit left at the end is not used, and 64 bytes are the limit.
            while (c[0] && c[1] && len < sizeof(asc)) {
                char hex[3] = {c[0], c[1], 0};
                char *end = nullptr;
                asc[len++] = (uint8_t)strtoul(hex, &end, 16);
                if (*end) break;
                c += 2;
            }
            if (rx->es->set_aac_config(asc, len)) aac = rx->es->aac();
        }
    }
    if (rx->video) {
        m_meta.video_codec = m.codec;
        if (m_meta.video_framerate <= 0) m_meta.video_framerate = 25;
    }
    if (rx->audio) {
        m_meta.audio_codec = m.codec;
        // What the AAC config says is preferred to the channels and clock of the rtpmap line.
        // Without a config those are used, with one channel if none is named.
        m_meta.audio_channels = aac ? aac->channels : (m.channels > 0 ? m.channels : 1);
        m_meta.audio_sample_rate = aac ? (int)aac->sampling_frequency : rx->clock_rate;
        m_meta.audio_sample_bits = 16;
    }
    m_impl->rx[(size_t)i] = std::move(rx);
}

// Starts the media once the SETUPs are answered. The start position is the caller's clock time if
// given, else "now" for a live range, else position 0.
void RtspClientSession::first_play()
{
    Request req;
    req.method = "PLAY";
    req.uri = m_impl->aggregate;
    req.with_session = true;
    if (!m_options.start_clock.empty()) {
        // The text goes into a header as it is, so its length and line breaks are checked before
        // it is put there.
        if (m_options.start_clock.size() > kMaxClockText || has_line_break(m_options.start_clock)) {
            RTSP_LOG_ERROR("start clock text refused");
            finish(kEventRequestFailed, true, true);
            return;
        }
        req.headers = "Range: clock=" + m_options.start_clock + "\r\n";
    } else if (m_live_range) {
        req.headers = "Range: npt=now-\r\n";
    } else {
        req.headers = "Range: npt=0.000-\r\n";
    }
    // An initial_scale of 0 means none was asked for, and the server then plays at its normal
    // rate.
    if (std::fabs(m_options.initial_scale) >= 0.001) {
        char line[64];
        snprintf(line, sizeof(line), "Scale: %f\r\n", m_options.initial_scale);
        req.headers += line;
    }
    if (m_options.talk_mode > 0 && m_impl->talk_support) {
        req.headers += std::string("Require: ") + kBackChannelTag + "\r\n";
    }
    exchange(req);
}

// Notes for each selected media which RTP time stands for the start of the played range; pts_of
// counts from there. The list is split at ",url=" and not at each comma, because a URL may hold
// commas itself. Sixteen entries are read at most.
void RtspClientSession::read_rtp_info()
{
    const char *info = http_get_header_by_name(m_impl->parser, "RTP-Info");
    if (info == nullptr) return;
    std::string all(info);
    size_t pos = 0;
    for (int n = 0; n < 16 && pos < all.size(); ++n) {
        // Entries are separated by "," before the next "url=".
        size_t next = all.find(",url=", pos);
        size_t next2 = all.find(", url=", pos);
        // npos is the largest value, so the smaller of the two is the nearer separator, also when
        // one of them was not found.
        if (next2 < next) next = next2;
        std::string entry = all.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        pos = next == std::string::npos ? all.size() : next + 1;
        while (!entry.empty() && entry[0] == ' ') entry.erase(0, 1);
        rtsp_header_rtp_info_t ri;
        memset(&ri, 0, sizeof(ri));
        if (rtsp_header_rtp_info(entry.c_str(), &ri) != 0) continue;
        for (SessionMedia &m : m_media) {
            if (!m.selected) continue;
            // The absolute control URL, or a relative one as its last path part(s).
            size_t ul = strlen(ri.url);
            bool match = m.control == ri.url ||
                         (ul > 0 && m.control.size() > ul && m.control.compare(m.control.size() - ul, ul, ri.url) == 0 &&
                          m.control[m.control.size() - ul - 1] == '/');
            if (match) {
                m.has_rtp_info = true;
                m.rtp_info_seq = (uint32_t)ri.seq;
                m.rtp_info_rtptime = (uint32_t)ri.rtptime;
            }
        }
    }
}

void RtspClientSession::on_play_reply(int status)
{
    if (status != 200) {
        RTSP_LOG_ERROR("PLAY refused with %d", status);
        if (m_options.talk_mode > 0 && m_impl->talk_support) raise(kEventNoBackChannel);
        finish(kEventRequestFailed, true, true);
        return;
    }
    read_rtp_info();
    note_play_answer(0, 0, nullptr);
    m_state = SessionState::Playing;
    // The silence watch and the keep-alive start counting here, so that the time spent on the
    // negotiation is not taken for silence.
    m_impl->last_keepalive = m_impl->now;
    m_impl->last_rx = m_impl->now;
    m_impl->last_media = m_impl->now;
    RTSP_LOG_INFO("playing");
    if (m_diag.playing_ms < 0) m_diag.playing_ms = (int64_t)(m_impl->now - m_start_ms);
    if (m_options.talk_mode > 0 && m_impl->talk_support) raise(kEventTalkReady);
    if (m_state != SessionState::Finished) raise(kEventPlaying);
}

// A 2xx is a success; 455 and 459 say that the server does not allow the command in this state or
// on this URL; the rest is a failure. A command that fails leaves the session and its state as
// they were.
void RtspClientSession::on_command_reply(Pending &pending, int status)
{
    http_parser_t *parser = m_impl->parser;
    CommandResult r = pending.req.cmd;
    r.status = status;
    r.result = status >= 200 && status < 300 ? kResultOk
               : (status == 459 || status == 455) ? kResultNotAllowed
                                                  : kResultFailed;
    const char *v = http_get_header_by_name(parser, "Scale");
    if (v) r.reply_scale = v;
    v = http_get_header_by_name(parser, "Speed");
    if (v) r.reply_speed = v;
    v = http_get_header_by_name(parser, "Range");
    if (v) r.reply_range = v;
    // Starts as the value asked for. note_play_answer replaces it with the rate the server now
    // plays at, which may differ.
    r.answered = r.value;
    if (r.result == kResultOk) note_play_answer(r.code, r.value, &r.answered);
    if (r.result == kResultOk) {
        if (r.code == kCmdPause) {
            m_state = SessionState::Paused;
        } else {
            // No media came during the pause, so without a new start the silence watch would end
            // the session at the first tick after a long one. A PLAY while already playing does
            // not move last_media, so commands cannot hide that the media have stopped.
            if (m_state == SessionState::Paused) m_impl->last_media = m_impl->now;
            m_state = SessionState::Playing;
            read_rtp_info();
        }
    }
    RTSP_LOG_INFO("command %d: %d (status %d)", r.code, r.result, status);
    m_sink.on_command_result(r);
}

namespace {

// A rate named by a Scale or Speed header; false when it is none.
bool read_rate(const char *text, double *out)
{
    if (text == nullptr) return false;
    char *end = nullptr;
    const double v = strtod(text, &end);
    // A rate near 0 would stand still and is refused, as are infinities and values beyond 1024.
    // Negative rates mean playing backwards and pass.
    if (end == text || !std::isfinite(v) || std::fabs(v) < 0.0001 || std::fabs(v) > 1024) return false;
    *out = v;
    return true;
}

// Rates come from decimal text and from products, so they are compared with a tolerance.
bool same_rate(double a, double b) { return std::fabs(a - b) < 0.0001; }

}  // namespace

// Keeps a model of where the server is playing: position_s was right at position_at and moves at
// rate since then. The position must be brought forward before the rate changes: 10 s noted at
// rate 2 becomes 20 s when the next answer comes 5000 ms later. Changing the rate first would
// apply the new pace to time already played.
void RtspClientSession::note_play_answer(int code, double asked, double *answered)
{
    Impl &im = *m_impl;
    const uint64_t now = im.now;
    // The position up to now at the old pace.
    if (im.position_known && !im.paused) im.position_s += (double)(now - im.position_at) / 1000.0 * im.rate;
    im.position_at = now;
    // A paused position stands still, so only the time of the pause is noted; the rate is kept for
    // the resume.
    if (code == kCmdPause) {
        im.paused = true;
        return;
    }
    im.paused = false;
    double scale = 1, speed = 1;
    const bool has_scale = read_rate(http_get_header_by_name(im.parser, "Scale"), &scale);
    const bool has_speed = read_rate(http_get_header_by_name(im.parser, "Speed"), &speed);
    if (has_speed) im.speaks_speed = true;
    double rate;
    if (has_scale || has_speed) {
        // Scale and Speed work together, and a header that is missing counts as 1: Scale 2 with
        // Speed 2 gives a rate of 4.
        rate = scale * speed;
    } else if (code == kCmdScale || code == kCmdSpeed) {
        rate = asked;  // taken as asked
    } else if (code == kCmdPlay) {
        rate = im.rate;  // a resume goes on at the pace it had
    } else {
        rate = 1;  // a seek or the first PLAY without a rate plays at 1
    }
    im.rate = rate;
    if (answered) *answered = rate;
    const char *range = http_get_header_by_name(im.parser, "Range");
    rtsp_header_range_t r;
    memset(&r, 0, sizeof(r));
    // A Range that starts with a real time corrects the computed position. One that starts with
    // "now" gives no number, and the computed value goes on.
    if (range != nullptr && rtsp_header_range(range, &r) == 0 && r.from_value == RTSP_RANGE_TIME_NORMAL &&
        (r.type == RTSP_RANGE_NPT || r.type == RTSP_RANGE_CLOCK)) {
        im.position_known = true;
        im.position_clock = r.type == RTSP_RANGE_CLOCK;
        im.position_s = (double)r.from / 1000.0;
    }
}

// Gives a Range header for the position the server should have reached, computed as in
// note_play_answer but without changing the state. An empty text means the position is not known
// or not usable, and the header is then left out.
std::string RtspClientSession::position_range() const
{
    const Impl &im = *m_impl;
    if (!im.position_known) return "";
    double pos = im.position_s;
    if (!im.paused) pos += (double)(im.now - im.position_at) / 1000.0 * im.rate;
    // Written as a negation so that a NaN is refused as well. Playing backwards past the start
    // gives a negative position, which ends here too.
    if (!(pos >= 0) || pos > 1e11) return "";
    const int64_t ms = (int64_t)(pos * 1000.0);
    if (!im.position_clock) return "Range: npt=" + format_ms(ms) + "-\r\n";
    const time_t secs = (time_t)(ms / 1000);
    struct tm tm;
    if (gmtime_r(&secs, &tm) == nullptr) return "";
    char buf[80];
    // The position counts Unix seconds here: 1704067200.250 becomes "20240101T000000.250Z-".
    snprintf(buf, sizeof(buf), "Range: clock=%04d%02d%02dT%02d%02d%02d.%03dZ-\r\n", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(ms % 1000));
    return buf;
}

// A 0 for scale or speed means that it was not asked for. The callers refuse 0 as a value, so the
// two cannot be mixed up.
std::string RtspClientSession::rate_headers(double scale, double speed) const
{
    const Impl &im = *m_impl;
    char line[64];
    std::string out;
    if (scale != 0) {
        snprintf(line, sizeof(line), "Scale: %f\r\n", scale);
        out += line;
    }
    // A Speed command names its speed; a Scale command names Speed 1 to a
    // server that paces by Speed.
    if (speed == 0 && im.speaks_speed) speed = 1;
    if (speed != 0) {
        snprintf(line, sizeof(line), "Speed: %f\r\n", speed);
        out += line;
    }
    const double target = (scale != 0 ? scale : 1) * (speed != 0 ? speed : 1);
    // Going back to normal speed on a server that paces by Speed also names the position. After
    // speed(4), scale(1) sends Scale 1, Speed 1 and, if the position is known, the Range computed
    // at rate 4. While the rate is already 1 no Range is added, which would be a needless seek.
    if (im.speaks_speed && same_rate(target, 1) && !same_rate(im.rate, 1)) out += position_range();
    return out;
}

// ---- the server's requests ----

void RtspClientSession::handle_server_request()
{
    http_parser_t *parser = m_impl->parser;
    const char *method = http_get_request_method(parser);
    const char *cseq = http_get_header_by_name(parser, "CSeq");
    size_t length = 0;
    const char *body = (const char *)http_get_content_partial(parser, &length);
    std::string answer = "200 OK";
    std::string extra;
    bool end_of_stream = false;
    std::string redirect;
    // A message without a method cannot be answered in a useful way, so nothing is sent.
    if (method == nullptr) return;
    RTSP_LOG_INFO("server request %s", method);
    if (iequals(method, "OPTIONS")) {
        extra = "Public: OPTIONS, GET_PARAMETER, SET_PARAMETER, ANNOUNCE, PLAY_NOTIFY, REDIRECT\r\n";
    } else if (iequals(method, "GET_PARAMETER")) {
        // Nothing to report: an empty 200 (a keep-alive of the server's).
    } else if (iequals(method, "SET_PARAMETER")) {
        // An empty SET_PARAMETER is used as a ping and gets the 200; one with content names
        // parameters this client does not have.
        if (length > 0) answer = "451 Parameter Not Understood";
    } else if (iequals(method, "ANNOUNCE")) {
        const char *type = http_get_content_type(parser);
        if (type != nullptr && strncasecmp(type, "application/sdp", 15) == 0) {
            RTSP_LOG_INFO("the server announces a new SDP (%zu bytes)", length);
            announce_sdp(std::string(body ? body : "", body ? length : 0));
        } else if (body != nullptr && length >= 16 && memcmp(body, "QL_ANNOUNCE_QUIT", 16) == 0) {
            end_of_stream = true;
        }
    } else if (iequals(method, "PLAY_NOTIFY")) {
        const char *reason = http_get_header_by_name(parser, "Notify-Reason");
        if (reason == nullptr) reason = http_get_header_by_name(parser, "Notify_Reason");
        if (reason != nullptr && strncasecmp(reason, "end-of-stream", 13) == 0) end_of_stream = true;
    } else if (iequals(method, "REDIRECT")) {
        const char *location = http_get_location(parser);
        RtspUrl target;
        if (location != nullptr && parse_rtsp_url(location, &target)) redirect = target.url;
    } else {
        answer = "501 Not Implemented";
    }
    std::string text = "RTSP/1.0 " + answer + "\r\n";
    // The number is sent back as the text it came in, since the server has to recognise it. A text
    // with a line break is left out.
    if (cseq != nullptr && !has_line_break(cseq)) text += std::string("CSeq: ") + cseq + "\r\n";
    text += "User-Agent: " + m_options.user_agent + "\r\n";
    if (!m_session_id.empty()) text += "Session: " + m_session_id + "\r\n";
    text += extra + "\r\n";
    if (!m_sink.send_tcp((const uint8_t *)text.data(), text.size())) {
        finish(kEventRequestFailed, false, true);
        return;
    }
    // What the request causes comes after the answer has gone out, because a redirect closes the
    // connection. The announced end of the stream raises an event but does not finish the session
    // by itself.
    if (end_of_stream) {
        RTSP_LOG_WARN("the server announces the end of the stream");
        raise(kEventEndOfStream);
    }
    if (!redirect.empty()) {
        m_redirect = redirect;
        finish(kEventRedirect, true, true);
    }
}

// Takes an SDP with exactly one media and applies its first format to the first received media of
// the same type. Other texts are ignored and change nothing.
void RtspClientSession::announce_sdp(const std::string &text)
{
    int count = rtsp_media_sdp(text.c_str(), nullptr, 0);
    if (count != 1 || text.find('\0') != std::string::npos) return;
    std::vector<rtsp_media_t> one(1);  // a record is large (sixteen formats): not on the stack
    rtsp_media_t &record = one[0];
    if (rtsp_media_sdp(text.c_str(), &record, 1) != 1 || record.format_count < 1) return;
    // The media of the same type takes the new parameters.  The same
    // format keeps its unpacker (a new payload type is read by it); another
    // format (codec, encoding or clock) re-initialises the media's receiver
    // for it, its time line going on where it was.
    for (size_t i = 0; i < m_media.size(); ++i) {
        SessionMedia &m = m_media[i];
        if (m.type != record.media || !m_impl->rx[i]) continue;
        const rtsp_media_format_t &f = record.formats[0];
        const int codec = rtsp_media_codec(&record, &f);
        std::string encoding = f.encoding;
        int rate = f.rate;
        if (encoding.empty() && (f.payload == 0 || f.payload == 8)) {
            encoding = f.payload == 0 ? "PCMU" : "PCMA";
            if (rate == 0) rate = 8000;
        }
        if (codec != m.codec || !iequals(encoding.c_str(), m.encoding.c_str()) || (rate > 0 && rate != m.clock_rate)) {
            RTSP_LOG_INFO("media %zu re-initialised for the announced format %s/%d (payload %d)", i, encoding.c_str(),
                          rate, f.payload);
            // The old receiver is kept until the end of the block, because its state is copied
            // into the new one below.
            std::unique_ptr<MediaRx> old = std::move(m_impl->rx[i]);
            m.payload = f.payload;
            m.encoding = encoding;
            m.clock_rate = rate;
            m.channels = f.channels;
            m.fmtp = f.fmtp;
            m.codec = codec;
            make_receiver((int)i);
            MediaRx &rx = *m_impl->rx[i];
            rx.received_any = old->received_any;
            rx.next_report_ms = old->next_report_ms;
            // A frame half gathered in the old demuxer goes down with it, so the next frame has to
            // carry the loss mark.
            rx.lost = old->lost || (old->es && (old->es->loss_pending() || old->es->assembling()));
            // The unwrapped time counts ticks of the old clock, so it can go on only at the same
            // rate; otherwise pts_of starts a new count.
            if (old->ts_started && old->clock_rate == rx.clock_rate) {
                rx.ts_started = true;
                rx.ts_last = old->ts_last;
                rx.ts_ext = old->ts_ext;
                rx.ts_first = old->ts_first;
                rx.ts_step = old->ts_step;
            }
            return;
        }
        m.fmtp = f.fmtp;
        m.payload = f.payload;
        m_impl->rx[i]->payload = f.payload;
        if (m.codec == RTSP_VIDEO_H264) {
            sdp_a_fmtp_h264_t fm;
            int pt = 0;
            memset(&fm, 0, sizeof(fm));
            uint8_t buf[2048];
            if (sdp_a_fmtp_h264(m.fmtp.c_str(), &pt, &fm) == 0 && fm.sprop_parameter_sets[0]) {
                int n = sdp_sprop_decode(fm.sprop_parameter_sets, buf, sizeof(buf));
                if (n > 0 && m_impl->rx[i]->es) m_impl->rx[i]->es->set_parameter_sets(buf, (size_t)n);
            }
        }
        return;
    }
}

// ---- media ----

void RtspClientSession::read_interleaved(uint8_t channel, const uint8_t *data, size_t size)
{
    if (m_state == SessionState::Finished || size == 0) return;
    auto it = m_impl->channels.find(channel);
    if (it == m_impl->channels.end()) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, 0, 10000, "[rtsp][%d] interleaved frame on unknown channel %u dropped",
                         m_log_id, channel);
        return;
    }
    int media = it->second.first;
    if (!m_impl->rx[(size_t)media]) return;  // the back channel's RTCP
    MediaRx &rx = *m_impl->rx[(size_t)media];
    // The map says what a channel was granted for, and the content check covers servers that send
    // RTCP on the RTP channel.
    if (it->second.second || looks_like_rtcp(data, size)) {
        read_rtcp(rx, data, size);
    } else {
        read_rtp(rx, data, size);
    }
}

// False for a session that only talks; its silence is then measured by what the server sends at
// all.
bool RtspClientSession::receives_media() const
{
    for (const auto &r : m_impl->rx)
        if (r) return true;
    return false;
}

// A BYE inside the packet comes back through the handler set in make_receiver, so the session may
// be finished when this returns. The receivers stay alive then, since finish() does not destroy
// them.
void RtspClientSession::read_rtcp(MediaRx &rx, const uint8_t *data, size_t size)
{
    if (rx.rtp) rtp_onreceived_rtcp(rx.rtp, data, (int)size);
}

void RtspClientSession::on_bye(int media, uint32_t ssrc)
{
    // A BYE names the sources that leave; one that does not name the
    // media's own (a stray or corrupted RTCP packet, another sender of the
    // session) does not end it.  Before any RTP the server's "ssrc=" of
    // SETUP names it; with neither, the BYE is taken.
    const MediaRx *rx = media >= 0 && (size_t)media < m_impl->rx.size() ? m_impl->rx[(size_t)media].get() : nullptr;
    const bool known = rx && rx->source_known;
    const uint32_t from = known ? rx->source : (size_t)media < m_media.size() ? m_media[(size_t)media].ssrc : 0;
    if ((known || from != 0) && ssrc != from) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, 0, 10000,
                         "[rtsp][%d] media %d: RTCP BYE for source %08X, not the media's %08X; ignored", m_log_id,
                         media, ssrc, from);
        return;
    }
    RTSP_LOG_INFO("the server ends media %d (RTCP BYE)", media);
    // A server ends a finite stream (a recording, a file) this way: the
    // owner learns of the end before the close, so that a playback can end
    // as such rather than as a lost connection.
    raise(kEventEndOfStream);
    // The end of one media ends the whole session, also when others still run. If the sink has
    // already stopped the session in the event above, this does nothing.
    finish(kEventClosed, true, true);
}

rtp_queue_t *RtspClientSession::make_queue(MediaRx &rx) const
{
    // A pulled stream's rules: packets reordered from the very first one
    // on, a gap waited for reorder_wait_ms, and a camera that restarts its
    // sequence believed on the fourth packet of the new run with all four
    // kept, so that a restart costs no packet.
    rtp_queue_policy_t policy = rtp_queue_policy_pull();
    policy.threshold = m_options.reorder_wait_ms;
    return rtp_queue_create_with(&policy, rx.clock_rate, &RtspClientSession::free_packet, &rx);
}

// Called by the queue for packets it gives back itself, for instance when it is destroyed. Packets
// taken out with rtp_queue_read are freed by read_rtp instead. The cast works because pkt is the
// first member of the block, and std::min keeps the unsigned count from wrapping below 0.
void RtspClientSession::free_packet(void *param, rtp_packet_t *pkt)
{
    auto *rx = (MediaRx *)param;
    auto *q = (QueuedPacket *)pkt;
    rx->queued_bytes -= std::min(rx->queued_bytes, q->size);
    free(q);
}

// Counts the packet for the receiver reports, puts a copy into the reorder queue and then hands on
// what the queue releases in order. The RTP context sees packets as they arrive, before the
// reordering, so that its figures describe the network.
void RtspClientSession::read_rtp(MediaRx &rx, const uint8_t *data, size_t size)
{
    if (rx.rtp) rtp_onreceived(rx.rtp, data, (int)size);
    QueuedPacket *q = make_packet(data, size);
    if (q == nullptr) return;  // not RTP
    if (rx.payload < 0 || q->pkt.rtp.pt == (uint32_t)rx.payload) {
        rx.source = q->pkt.rtp.ssrc;
        rx.source_known = true;
    }
    m_impl->last_media = m_impl->now;
    if (!rx.received_any) {
        rx.received_any = true;
        rx.next_report_ms = m_impl->now + 1000;
        if (m_diag.first_rtp_ms < 0) m_diag.first_rtp_ms = (int64_t)(m_impl->now - m_start_ms);
    }
    // Checked before the new packet goes in, so the queue stays within the limit. Its content is
    // given up, this packet becomes the first of a new queue, and the next frame is marked as
    // lost.
    if (rx.queued_bytes + size > m_options.max_queued_rtp_bytes) {
        // A gap the queue waits for while the bytes pile up: given up.
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, 0, TOLM_FRAME_LOG_MS,
                         "[rtsp][%d] media %d: %zu bytes wait in the reorder queue; dropped", m_log_id, rx.index,
                         rx.queued_bytes);
        rtp_queue_destroy(rx.queue);
        rx.queue = make_queue(rx);
        rx.queued_bytes = 0;
        rx.lost = true;
    }
    if (rx.queue == nullptr) {
        free(q);
        return;
    }
    int r = rtp_queue_write(rx.queue, &q->pkt);
    // A result of 1 means the queue owns the block now. Otherwise it is still ours and has to be
    // freed here.
    if (r == 1) {
        rx.queued_bytes += size;
    } else {
        free(q);
    }
    rtp_packet_t *pkt;
    // One packet may release several: with 6 and 7 waiting for 5, the arrival of 5 hands out all
    // three. The state is checked on each round because a frame's callback may end the session.
    while (m_state != SessionState::Finished && rx.queue && (pkt = rtp_queue_read(rx.queue)) != nullptr) {
        auto *p = (QueuedPacket *)pkt;
        rx.queued_bytes -= std::min(rx.queued_bytes, p->size);
        deliver_rtp(rx, p->pkt, p->data, p->size);
        free(p);
    }
}

// The sink gets the raw packet first, whatever its payload type, and may end the session there.
// Unpacking follows for media that have a demuxer.
void RtspClientSession::deliver_rtp(MediaRx &rx, const rtp_packet_t &pkt, const uint8_t *data, size_t size)
{
    m_sink.on_rtp(rx.index, data, size);
    if (m_state == SessionState::Finished) return;
    if (rx.es == nullptr) return;
    // Another format of the media (comfort noise, ...) is not unpacked; a
    // program stream's packets all are.
    if (!rx.program_stream && (int)pkt.rtp.pt != rx.payload) return;
    rx.es->unpack(pkt, data, (int)size);
}

void MediaRx::EsSink::on_es_frame(const EsFrameInfo &f) { rx->impl->s->es_frame(*rx, f); }

void MediaRx::EsSink::on_event(int note, int value) { rx->impl->s->es_note(*rx, note, value); }

// Keeps the first note of each kind for the whole session, so a stream that repeats it does not
// fill the log. es_frame adds the texts to its line about the first key frame.
void RtspClientSession::es_note(MediaRx &rx, int note, int value)
{
    if (note == ES_NOTE_FIRST_NOT_KEY && m_diag.first_not_key.empty()) {
        m_diag.first_not_key = ClientDiagnostics::kFirstNotKey;
        m_diag.first_not_key_nal = value;
        RTSP_LOG_WARN("media %d: NAL type %d: %s", rx.index, value, ClientDiagnostics::kFirstNotKey);
    } else if (note == ES_NOTE_START_DISCARDED && m_diag.start_discarded.empty()) {
        m_diag.start_discarded = ClientDiagnostics::kStartDiscarded;
        RTSP_LOG_WARN("media %d: %s", rx.index, ClientDiagnostics::kStartDiscarded);
    }
}

// Turns a demuxed frame into a ClientFrame for the sink, without copying the data. There are two
// paths: for a plain media the codec and kind come from the receiver and the time from the RTP
// stamps; for a program stream all three come with the frame.
void RtspClientSession::es_frame(MediaRx &rx, const EsFrameInfo &e)
{
    if (m_state == SessionState::Finished || e.data == nullptr || e.bytes == 0) return;
    if (!rx.program_stream) {
        ClientFrame f;
        f.media = rx.index;
        if (e.kind == ES_FRAME_METADATA)
            f.type = kFrameMetadata;
        else
            f.type = rx.audio ? kFrameAudio : (e.key ? kFrameVideoKey : kFrameVideo);
        f.codec = rx.codec;
        f.data = e.data;
        f.size = e.bytes;
        f.rtp_timestamp = e.rtp_timestamp;
        f.pts_ms = pts_of(rx, e.rtp_timestamp);
        // Loss may have been seen by the session's own queue or by the demuxer. The session's mark
        // is cleared once told, so one loss marks one frame.
        f.lost = rx.lost || e.lost;
        rx.lost = false;
        if (e.key && m_diag.first_key_ms < 0) {
            m_diag.first_key_ms = (int64_t)(m_impl->now - m_start_ms);
            RTSP_LOG_INFO("first key frame after %" PRId64 " ms (playing after %" PRId64 " ms, first RTP after %" PRId64
                          " ms)%s%s%s%s",
                          m_diag.first_key_ms, m_diag.playing_ms, m_diag.first_rtp_ms,
                          m_diag.first_not_key.empty() ? "" : "; ", m_diag.first_not_key.c_str(),
                          m_diag.start_discarded.empty() ? "" : "; ", m_diag.start_discarded.c_str());
        }
        // The picture size is read from this key frame first, so that the record is complete when
        // it goes out. It goes with the first key frame and again when something in it has
        // changed; the pointer refers to a member, not to a local copy.
        if (e.key && rx.video) {
            update_picture_size(rx, e.data, e.bytes);
            if (!m_impl->meta_sent || !(m_meta == m_meta_sent)) {
                m_impl->meta_sent = true;
                m_meta_sent = m_meta;
                f.metadata = &m_meta_sent;
            }
        }
        m_sink.on_frame(f);
        return;
    }
    ClientFrame f;
    switch (e.kind) {
    case ES_FRAME_AUDIO: f.type = kFrameAudio; break;
    case ES_FRAME_KEY: f.type = kFrameVideoKey; break;
    case ES_FRAME_VIDEO: f.type = kFrameVideo; break;
    default: return;  // no media kind
    }
    switch (e.codec) {
    case PSI_STREAM_H264: f.codec = RTSP_VIDEO_H264; break;
    case PSI_STREAM_H265: f.codec = RTSP_VIDEO_H265; break;
    case PSI_STREAM_AAC: f.codec = RTSP_AUDIO_AAC; break;
    case PSI_STREAM_AUDIO_G711A: f.codec = RTSP_AUDIO_PCMA; break;
    case PSI_STREAM_AUDIO_G711U: f.codec = RTSP_AUDIO_PCMU; break;
    default: f.codec = RTSP_CODEC_UNKNOWN; break;
    }
    // The program's own clock (PES time stamps), from its first frame on.
    if (!rx.ps_ts_started) {
        rx.ps_ts_started = true;
        rx.ps_ts_first = e.timestamp_ms;
    }
    f.media = rx.index;
    // Counts from the first frame's stamp: after a start at 5000 a stamp of 5040 gives 40, and
    // 4960 gives 0 instead of wrapping to a huge number.
    f.pts_ms = e.timestamp_ms >= rx.ps_ts_first ? e.timestamp_ms - rx.ps_ts_first : 0;
    f.data = e.data;
    f.size = e.bytes;
    f.lost = rx.lost;
    rx.lost = false;
    // A program stream's frames carry no media record (the SDP does not
    // describe what the program holds).
    m_sink.on_frame(f);
}

// Turns a 32-bit RTP time stamp into milliseconds since the start. The step from the last stamp is
// taken as a signed 32-bit difference, which survives the wrap: from 0xFFFFFFF0 to 0x90 is a step
// of 160. Steps add up in 64 bits, and the result is scaled by the clock rate.
uint64_t RtspClientSession::pts_of(MediaRx &rx, uint32_t ts)
{
    if (!rx.ts_started) {
        rx.ts_started = true;
        rx.ts_last = ts;
        rx.ts_ext = (uint64_t)1 << 32;  // room below for a start before the first packet
        rx.ts_first = rx.ts_ext;
        // The PLAY reply's RTP-Info says which RTP time stands for the start
        // of the range: every media counts from there, so audio and video
        // keep their offset.  A far-off value is not believed.
        const SessionMedia &m = m_media[(size_t)rx.index];
        // How far the first packet lies behind the start of the range. With an rtptime of 9000, a
        // first stamp of 18000 and a clock of 90000 it is 9000 ticks, so the first frame gets 100
        // ms and not 0. Up to ten seconds are believed.
        int32_t since = (int32_t)(ts - m.rtp_info_rtptime);
        if (m.has_rtp_info && since >= 0 && since <= 10 * rx.clock_rate) rx.ts_first = rx.ts_ext - (uint64_t)since;
    } else {
        int32_t delta = (int32_t)(ts - rx.ts_last);
        int64_t limit = 10LL * rx.clock_rate;
        if (delta > limit || delta < -limit) {
            // The server's clock jumped (a restart, a splice, a hostile
            // server): time goes on from where it was by one usual step, so
            // the caller's time stamps stay monotonic.
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, 0, 10000, "[rtsp][%d] media %d: RTP time jumps by %d; followed on",
                             m_log_id, rx.index, (int)delta);
            // The usual step is the last forward one. Before there was one, a 25th of a second is
            // taken, at least one tick, so that time moves on in either case.
            rx.ts_ext += rx.ts_step > 0 ? rx.ts_step : (uint64_t)(rx.clock_rate / 25 > 0 ? rx.clock_rate / 25 : 1);
        } else {
            rx.ts_ext = (uint64_t)((int64_t)rx.ts_ext + delta);
            if (delta > 0) rx.ts_step = (uint64_t)delta;
        }
        // Follows the server's clock even after a jump, so that the next step is measured on the
        // new time line and is small again.
        rx.ts_last = ts;
    }
    int64_t d = (int64_t)(rx.ts_ext - rx.ts_first);
    if (d < 0) d = 0;  // before the first packet (B-frames' order): clamp
    return (uint64_t)d * 1000ULL / (uint64_t)rx.clock_rate;
}

// Looks through the frame's NAL units for the first sequence parameter set and takes the picture
// size from it. One that cannot be read leaves the old size. The bound of 64 units limits the work
// spent on one key frame.
void RtspClientSession::update_picture_size(const MediaRx &rx, const uint8_t *p, size_t size)
{
    int len = (int)size;
    int offset = 0;
    nalu_info_t nal;
    int codec = rx.codec == RTSP_VIDEO_H264 ? NAL_CODEC_H264 : NAL_CODEC_H265;
    for (int guard = 0; guard < 64; ++guard) {
        int r = analyze_nalu(codec, p, len, offset, &nal);
        if (r <= 0) break;
        offset += r;
        if (codec == NAL_CODEC_H264 && nal.type == 7 && nal.size > 1) {
            uint16_t w = 0, h = 0;
            // Type 7 is the H.264 sequence parameter set, and its one-byte NAL header is skipped
            // here; the H.265 parser below is given the unit with its header.
            if (h264_parse_sps(nal.data + 1, nal.size - 1, &w, &h) == 0 && w && h) {
                m_meta.video_width = w;
                m_meta.video_height = h;
            }
            return;
        }
        if (codec == NAL_CODEC_H265 && nal.type == 33) {
            int16_t w = 0, h = 0;
            if (h265_parse_sps(nal.data, nal.size, &w, &h) == 0 && w > 0 && h > 0) {
                m_meta.video_width = w;
                m_meta.video_height = h;
            }
            return;
        }
    }
}

// ---- the clock ----

void RtspClientSession::advance_clock(uint64_t now_ms)
{
    // Sets the time for input that follows, without the timed work of on_tick. An earlier time is
    // ignored, so that differences such as now - sent_ms, which are unsigned, cannot wrap.
    if (now_ms > m_impl->now) m_impl->now = now_ms;
}

// The caller's interval, but at most half the server's session timeout, so that a keep-alive
// arrives well before it runs out, and at least one second. With an interval of 25000, a timeout
// of 60000 gives 25000, one of 10000 gives 5000, and one of 1000 gives 1000.
uint64_t RtspClientSession::keepalive_interval() const
{
    uint64_t interval = m_options.keepalive_interval_ms;
    if (m_impl->session_timeout_ms > 0 && (uint64_t)m_impl->session_timeout_ms / 2 < interval) {
        interval = (uint64_t)m_impl->session_timeout_ms / 2;
    }
    return interval < 1000 ? 1000 : interval;
}

// The earliest time at which on_tick has something to do; UINT64_MAX means nothing is due. The
// conditions have to mirror those of on_tick: a deadline missing here is served late, and one that
// on_tick does not act on would stay in the past and wake the owner again and again.
uint64_t RtspClientSession::next_tick_ms() const
{
    uint64_t due = UINT64_MAX;
    if (m_state == SessionState::Finished || m_state == SessionState::Created) return due;
    bool keepalive_out = false;
    for (const auto &kv : m_pending) {
        due = std::min(due, kv.second->sent_ms + m_options.request_timeout_ms);
        keepalive_out = keepalive_out || kv.second->req.purpose == Purpose::KeepAlive;
    }
    const bool live = m_state == SessionState::Playing || m_state == SessionState::Paused;
    if (!live) return due;
    const bool watched = m_state == SessionState::Playing || m_options.keepalive;
    const bool by_media = m_state == SessionState::Playing && receives_media();
    if (watched) due = std::min(due, (by_media ? m_impl->last_media : m_impl->last_rx) + m_options.data_timeout_ms);
    // While a keep-alive waits for its reply on_tick sends no other, so its deadline is left out;
    // the request timeout above covers that time.
    if (m_options.keepalive && !keepalive_out) due = std::min(due, m_impl->last_keepalive + keepalive_interval());
    for (const auto &r : m_impl->rx) {
        if (r && r->rtp && r->received_any) due = std::min(due, r->next_report_ms);
    }
    return due;
}

// The owner's clock call. It handles unanswered requests first, then silence, then the keep-alive
// and the receiver reports, so that nothing more is sent on a connection just found dead.
void RtspClientSession::on_tick(uint64_t now_ms)
{
    if (now_ms > m_impl->now) m_impl->now = now_ms;
    uint64_t now = m_impl->now;
    if (m_state == SessionState::Finished || m_state == SessionState::Created) return;
    // Requests without reply.
    std::vector<uint32_t> expired;
    // The numbers are collected first, because the entries are erased below and a sink told of a
    // timeout may send new commands. Each number is then looked up again for the same reason.
    for (auto &kv : m_pending) {
        if (now - kv.second->sent_ms >= m_options.request_timeout_ms) expired.push_back(kv.first);
    }
    for (uint32_t cseq : expired) {
        auto it = m_pending.find(cseq);
        if (it == m_pending.end()) continue;
        std::unique_ptr<Pending> p = std::move(it->second);
        m_pending.erase(it);
        RTSP_LOG_WARN("%s (CSeq %u) unanswered after %u ms", p->req.method.c_str(), cseq, m_options.request_timeout_ms);
        // An unanswered exchange ends the session, an unanswered command is reported and the
        // session goes on. An unanswered keep-alive is dropped, which makes room for the next one.
        if (p->req.purpose == Purpose::Exchange) {
            finish(kEventTimeout, true, true);
            return;
        }
        if (p->req.purpose == Purpose::Command) {
            CommandResult r = p->req.cmd;
            r.result = kResultTimeout;
            m_sink.on_command_result(r);
            if (m_state == SessionState::Finished) return;
        }
    }
    bool live = m_state == SessionState::Playing || m_state == SessionState::Paused;
    if (!live) return;
    // Silence: while playing the media keep coming, while paused the
    // keep-alive replies do.  A server that still answers keep-alives but
    // sends no media is dead to its viewer all the same, so while playing
    // only RTP counts; a talk session receives no media and is watched by
    // what the server answers.
    bool watched = m_state == SessionState::Playing || m_options.keepalive;
    bool by_media = m_state == SessionState::Playing && receives_media();
    uint64_t last = by_media ? m_impl->last_media : m_impl->last_rx;
    if (watched && now - last >= m_options.data_timeout_ms) {
        if (by_media) RTSP_LOG_ERROR("no media received for %" PRIu64 " ms", now - last);
        else RTSP_LOG_ERROR("nothing received for %" PRIu64 " ms", now - last);
        finish(kEventTimeout, true, true);
        return;
    }
    // Keep-alive.
    const uint64_t interval = keepalive_interval();
    if (m_options.keepalive && now - m_impl->last_keepalive >= interval) {
        bool waiting = false;
        for (auto &kv : m_pending) waiting = waiting || kv.second->req.purpose == Purpose::KeepAlive;
        if (!waiting) {
            m_impl->last_keepalive = now;
            Request req;
            req.method = m_impl->server_get_parameter ? "GET_PARAMETER" : "OPTIONS";
            // GET_PARAMETER concerns the session and names the aggregate URI; OPTIONS goes to the
            // request URL, as at the start.
            req.uri = m_impl->server_get_parameter ? m_impl->aggregate : m_url.url;
            req.with_session = true;
            req.purpose = Purpose::KeepAlive;
            send_request(req);
        }
    }
    // Receiver reports.
    for (auto &r : m_impl->rx) {
        if (!r || !r->rtp || !r->received_any || now < r->next_report_ms) continue;
        uint8_t buf[512];
        int n = rtp_rtcp_report(r->rtp, buf, sizeof(buf));
        if (n > 0 && n <= (int)sizeof(buf)) send_media_packet(r->index, true, buf, (size_t)n);
        // The library proposes the interval; it is kept between one and five seconds, so that
        // reports neither flood the connection nor stay away for long.
        int next = rtp_rtcp_interval(r->rtp);
        if (next < 1000) next = 1000;
        if (next > 5000) next = 5000;
        r->next_report_ms = now + (uint64_t)next;
        if (m_state == SessionState::Finished) return;
    }
}

// What the session holds in memory for its stream: unparsed text, a partial interleaved frame,
// packets in the reorder queues and frames being gathered in the demuxers.
size_t RtspClientSession::held_bytes() const
{
    size_t n = http_parser_buffered(m_impl->parser) + m_impl->framer.held();
    for (const auto &r : m_impl->rx) {
        if (r) n += r->queued_bytes + (r->es ? r->es->held_bytes() : 0);
    }
    return n;
}

// ---- caller commands ----

int RtspClientSession::command(Request &req)
{
    // Commands need a session whose first PLAY was answered. A return of 0 says the request is on
    // its way, and the outcome comes later through on_command_result; with another return no
    // result follows.
    if (m_state != SessionState::Playing && m_state != SessionState::Paused) return -12;
    if (m_options.talk_mode > 0 && m_impl->talk_support && req.method == "PLAY") {
        req.headers += std::string("Require: ") + kBackChannelTag + "\r\n";
    }
    req.uri = m_impl->aggregate;
    req.with_session = true;
    req.purpose = Purpose::Command;
    int r = send_request(req);
    if (r == -12 || r == -7) return r;
    return r == 0 ? 0 : -1;
}

int RtspClientSession::pause()
{
    Request req;
    req.method = "PAUSE";
    req.cmd.code = kCmdPause;
    return command(req);
}

// Without a Range header, so the server resumes where it was paused, as the RTSP standard has it.
int RtspClientSession::play()
{
    Request req;
    req.method = "PLAY";
    req.cmd.code = kCmdPlay;
    return command(req);
}

// 83456 sends "Range: npt=83.456-", which is open at the end, so the server plays on from there.
// The upper bound of 10^12 ms keeps absurd positions out of the request.
int RtspClientSession::seek_npt(int64_t position_ms)
{
    if (position_ms < 0 || position_ms > (int64_t)1000 * 1000 * 1000 * 1000) return -1;
    Request req;
    req.method = "PLAY";
    req.cmd.code = kCmdSeek;
    req.cmd.position_ms = position_ms;
    req.headers = "Range: npt=" + format_ms(position_ms) + "-\r\n";
    return command(req);
}

int RtspClientSession::seek_clock(const std::string &clock)
{
    if (clock.empty() || clock.size() > kMaxClockText) return -1;
    for (unsigned char c : clock) {
        // The permitted characters are those of a clock range, which leaves out line breaks, so
        // the text cannot add headers of its own.
        if (!(isdigit(c) || c == 'T' || c == 'Z' || c == '-' || c == '.' || c == ':' || c == '+')) return -1;
    }
    Request req;
    req.method = "PLAY";
    req.cmd.code = kCmdSeekClock;
    req.cmd.clock = clock;
    // A single time is made an open range: "20240101T000000Z" is sent with a "-" behind it. A text
    // that already has one is sent as it is.
    req.headers = "Range: clock=" + clock + (clock.find('-') == std::string::npos ? "-" : "") + "\r\n";
    return command(req);
}

int RtspClientSession::scale(double value)
{
    // The negated comparison also refuses a NaN. Negative values play backwards; values around 0
    // are refused, because rate_headers reads 0 as not asked for.
    if (!(value >= -16 && value <= 16) || std::fabs(value) < 0.001) return -1;
    Request req;
    req.method = "PLAY";
    req.cmd.code = kCmdScale;
    req.cmd.value = value;
    req.headers = rate_headers(value, 0);
    return command(req);
}

int RtspClientSession::speed(double value)
{
    // Unlike a scale, a speed has to be positive, since it says how fast the data are delivered
    // and not in which direction. A NaN is refused by the negated test.
    if (!(value > 0 && value <= 16)) return -1;
    Request req;
    req.method = "PLAY";
    req.cmd.code = kCmdSpeed;
    req.cmd.value = value;
    req.headers = rate_headers(0, value);
    return command(req);
}

// The caller's own stop: with code 0 the sink gets no final event, but waiting commands still get
// their aborted result before the connection is closed.
int RtspClientSession::teardown()
{
    if (m_state == SessionState::Finished) return -12;
    RTSP_LOG_INFO("teardown");
    finish(0, true, true);
    return 0;
}

// Sends one RTP or RTCP packet to the server the way the media was set up; on_tick sends its
// receiver reports through it. Returns 0 when sent, -12 when the session is over or the media not
// set up, -7 when the packet is too large, and -1 for empty input or a sink that takes no more.
int RtspClientSession::send_media_packet(int media, bool rtcp, const uint8_t *data, size_t size)
{
    if (m_state == SessionState::Finished || media < 0 || (size_t)media >= m_media.size()) return -12;
    const SessionMedia &m = m_media[(size_t)media];
    if (!m.setup_done) return -12;
    if (data == nullptr || size == 0) return -1;
    if (m_options.transport == Transport::Tcp) {
        int channel = m.interleaved[rtcp ? 1 : 0];
        if (channel < 0) return -12;
        if (size > RtspInterleavedFramer::kMaxFrame) return -7;
        // Header and packet go into one buffer and out in one call, so that no request can get
        // between the four header bytes and the data they announce.
        std::vector<uint8_t> frame(size + 4);
        RtspInterleavedFramer::write_header((uint8_t)channel, size, frame.data());
        memcpy(frame.data() + 4, data, size);
        if (!m_sink.send_tcp(frame.data(), frame.size())) return -1;
        return 0;
    }
    // The largest payload of a UDP datagram over IPv4: 65535 less 20 bytes of IP header and 8 of
    // UDP header.
    if (size > 65507) return -7;
    return m_sink.send_udp(media, rtcp, data, size) ? 0 : -1;
}

}  // namespace rtsp
