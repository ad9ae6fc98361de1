#include "rtsp/rtsp_player_connection.h"

#include <strings.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/tolm_log.h"
#include "loglimit/log_field.h"
#include "net/player_http.h"
#include "base/tolm_time.h"
#include "base/tolm_utils.h"
#include "codec/mpeg4_aac.h"
#include "config/tolm_config.h"
#include "flv/flv_tags.h"
#include "net/socket_utils.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "platform/media_url_token.h"
#include "rtp/payload/rtp-payload.h"
#include "rtp/rtp.h"
#include "securec.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

namespace {

constexpr int AUDIO_CODEC_G711A = 1;
constexpr int AUDIO_CODEC_G711U = 2;
constexpr int AUDIO_CODEC_AAC = 4;
constexpr int VIDEO_CODEC_H264 = 1;
constexpr int VIDEO_CODEC_H265 = 2;
constexpr size_t MAX_PENDING_AAC_WAIT = 50;

// Copies [b, e) into a std::string when it fits `room` (terminating zero
// counted); otherwise leaves it empty.
std::string fit(const char *b, const char *e, size_t room)
{
    if (e < b || (size_t)(e - b) + 1 > room) return std::string();
    return std::string(b, (size_t)(e - b));
}

// Positions of the start codes (3 or 4 bytes) of an Annex-B buffer: for each
// NAL unit its header offset and its length up to the next start code or the
// end of the buffer.
struct Nal {
    size_t off;
    size_t len;
};

size_t split_nals(const uint8_t *d, size_t n, Nal *out, size_t cap)
{
    size_t count = 0;
    size_t i = 0;
    size_t cur = (size_t)-1;
    while (i + 3 <= n) {
        size_t sc = 0;
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) sc = 3;
        else if (i + 4 <= n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) sc = 4;
        if (sc == 0) {
            ++i;
            continue;
        }
        if (cur != (size_t)-1 && count < cap) {
            out[count].off = cur;
            out[count].len = i - cur;
            ++count;
        }
        cur = i + sc;
        i += sc;
    }
    if (cur != (size_t)-1 && cur < n && count < cap) {
        out[count].off = cur;
        out[count].len = n - cur;
        ++count;
    }
    // A zero byte that begins the next 4-byte start code belongs to it, not
    // to the NAL unit before; trailing zero bytes are dropped likewise.
    for (size_t k = 0; k < count; ++k) {
        while (out[k].len > 1 && d[out[k].off + out[k].len - 1] == 0) out[k].len--;
    }
    return count;
}

// The RTP packets of the frame packed last on this thread: every RTSP player
// of a stream gets the same frame message from its Source, one player after
// the other on the stream's worker, so the first one packs it and the others
// copy the packets and write their own headers (channel, sequence number,
// timestamp, SSRC).  The entry holds a reference to the frame's shared
// bytes, so the key (their address) cannot be reused while it is kept.
//
// Thread: one per thread (thread_local); used by the worker that owns the
// players.
struct RtpPackShare {
    OstnetSharedPtrMessage *ref = nullptr;  // keeps the frame's bytes alive
    const uint8_t *frame = nullptr;
    uint32_t frame_len = 0;
    int payload = -1;
    bool complete = false;
    std::string bytes;                      // the packets, one after the other
    std::vector<uint32_t> lengths;
    uint64_t packed = 0;                    // frames packed on this thread

    ~RtpPackShare() { delete ref; }
    bool matches(const uint8_t *f, uint32_t len, int pt) const
    {
        return complete && ref && frame == f && frame_len == len && payload == pt;
    }
    void begin(OstnetSharedPtrMessage *msg, const uint8_t *f, uint32_t len, int pt)
    {
        delete ref;
        ref = msg ? msg->copy() : nullptr;
        frame = f;
        frame_len = len;
        payload = pt;
        complete = false;
        bytes.clear();
        lengths.clear();
        ++packed;
    }
};

thread_local RtpPackShare t_pack_share;
// The player whose packing is being recorded (this thread).
thread_local const void *t_pack_recorder = nullptr;

}  // namespace

uint64_t rtsp_rtp_frames_packed() { return t_pack_share.packed; }

// ---------------------------------------------------------------------------
// Helpers without a connection

int parse_connect_url(int log_handle, const char *url, RtspPlayUrl *out)
{
    if (!url || !out || !*url) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, log_handle, 1000, "connect failed, url is null");
        return -1;
    }
    *out = RtspPlayUrl();
    const char *end = url + strlen(url);
    const char *p = strstr(url, "://");
    if (!p) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, log_handle, 1000, "connect url failed, no protocol.");
        return -1;
    }
    out->protocol = fit(url, p, 8);
    const char *h = p + 3;
    const char *colon = nullptr;
    const char *slash = nullptr;
    for (const char *q = h; q < end; ++q) {
        if (*q == ':' && !colon) colon = q;
        if (*q == '/') {
            slash = q;
            break;
        }
    }
    if (colon && slash && colon > slash) colon = nullptr;
    if (!colon && !slash) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, log_handle, 1000, "connect url failed, no ip.");
        return -1;
    }
    if (colon) {
        out->host = fit(h, colon, 16);
        if (!slash) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, log_handle, 1000, "connect url failed, no server port.");
            return -1;
        }
        std::string port = fit(colon + 1, slash, 8);
        out->port = port.empty() ? 0 : atoi(port.c_str());
    } else {
        out->host = fit(h, slash, 16);
    }
    const char *m = slash + 1;
    const char *m_end = (const char *)memchr(m, '/', (size_t)(end - m));
    if (!m_end) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, log_handle, 1000, "connect url failed, no play mode.");
        return -1;
    }
    out->play_mode = fit(m, m_end, 8);
    const char *s = m_end + 1;
    const char *t = strstr(s, "?token=");
    if (!t) {
        out->stream_name = fit(s, end, 64);
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, log_handle, 1000, "connect url failed, no token.");
    } else {
        out->stream_name = fit(s, t, 64);
        const char *tok = t + 7;
        if (tok >= end) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, log_handle, 1000, "connect url failed, no token.");
            return -1;
        }
        out->token = fit(tok, end, 2048);
    }
    // Once per request until the player is identified: a refused player
    // could repeat it at will.
    TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_INFO, log_handle, 1000, "tolm core parse url ok, protocol:%s, playmode:%s, streamname:%s",
                     out->protocol.c_str(), out->play_mode.c_str(), out->stream_name.c_str());
    return 0;
}

std::string get_vod_speed(const char *text)
{
    if (!text) return "1";
    double v = strtod(text, nullptr);
    struct {
        double v;
        const char *s;
    } table[] = {{0, "0"},     {1, "1"},      {2, "2"},       {4, "4"},       {8, "8"},
                 {16, "16"},   {0.5, "1/2"},  {0.25, "1/4"},  {0.125, "1/8"}, {0.0625, "1/16"}};
    for (auto &e : table) {
        if (std::fabs(v - e.v) < 1e-8) return e.s;
    }
    return "1";
}

std::string vod_backward_speed(const char *text)
{
    const double v = text ? std::fabs(strtod(text, nullptr)) : 1;
    const std::string s = get_vod_speed(std::to_string(v).c_str());
    return "-" + (s == "0" ? std::string("1") : s);
}

double vod_speed_value(const std::string &speed)
{
    const size_t slash = speed.find('/');
    if (slash == std::string::npos) return strtod(speed.c_str(), nullptr);
    const double den = strtod(speed.c_str() + slash + 1, nullptr);
    return den != 0 ? strtod(speed.c_str(), nullptr) / den : 1;
}

uint64_t cal_range_sec(int log_handle, const std::string &start_time, const rtsp_header_range_t &range)
{
    int Y = 0, M = 0, D = 0, h = 0, mi = 0, s = 0;
    int64_t start_s = 0;
    int64_t day_s = 0;
    if (sscanf(start_time.c_str(), "%4d%2d%2d%2d%2d%2d", &Y, &M, &D, &h, &mi, &s) == 6) {
        struct tm tmv;
        memset_s(&tmv, sizeof(tmv), 0, sizeof(tmv));
        tmv.tm_year = Y - 1900;
        tmv.tm_mon = M - 1;
        tmv.tm_mday = D;
        tmv.tm_hour = h;
        tmv.tm_min = mi;
        tmv.tm_sec = s;
        tmv.tm_isdst = -1;
        time_t t = mktime(&tmv);
        if (t != (time_t)-1) start_s = (int64_t)t;
        day_s = (int64_t)h * 3600 + mi * 60 + s;
    }
    uint64_t out = 0;
    bool has_from = range.from_value == RTSP_RANGE_TIME_NORMAL;
    if ((range.type == RTSP_RANGE_SMPTE || range.type == RTSP_RANGE_SMPTE_25) && has_from) {
        out = (uint64_t)((start_s - day_s) * 1000) + range.from;
    } else if (range.type == RTSP_RANGE_NPT && has_from) {
        out = (uint64_t)(start_s * 1000) + range.from;
    } else if (range.type == RTSP_RANGE_CLOCK && has_from) {
        out = range.from;
    } else if (range.type != RTSP_RANGE_SMPTE && range.type != RTSP_RANGE_SMPTE_25 && range.type != RTSP_RANGE_NPT &&
               range.type != RTSP_RANGE_CLOCK) {
        out = range.time;
    }
    TOLM_LOG_DEBUG(log_handle, "range type: %d, from: %d, to: %d, time: %d, start: %s", range.type, (int)range.from,
                   (int)range.to, (int)range.time, start_time.c_str());
    return out;
}

int parse_aac_config(int log_handle, const uint8_t *b, size_t len, uint32_t *sample_rate, uint32_t *channels,
                     uint8_t config[2])
{
    if (!b || len < 2) return -1;
    mpeg4_adts_header_t adts;
    if (mpeg4_aac_adts_header_load(b, len, &adts) >= 0) {
        // The ADTS profile is the object type less one: 1 is AAC LC.
        if (adts.profile != 1 || adts.sampling_frequency_index > 12) return -1;
        // The SDP's config: the AudioSpecificConfig of AAC LC at the ADTS
        // header's rate and channels.
        mpeg4_aac_t aac{};
        aac.profile = 2;
        aac.sampling_frequency_index = adts.sampling_frequency_index;
        aac.channel_configuration = adts.channel_configuration;
        if (mpeg4_aac_audio_specific_config_save(&aac, config, 2) != 2) return -1;
        *channels = adts.channel_configuration <= 1 ? 1 : 2;
        *sample_rate = mpeg4_aac_audio_frequency_to(adts.sampling_frequency_index);
        TOLM_LOG_INFO(log_handle, "parsed ADTS, sampleRate:%u, channels:%u", *sample_rate, *channels);
        return 0;
    }
    flv::AacConfigHead head;
    if (!flv::read_aac_config_head(b, 2, &head) || head.object_type != 2 || head.frequency_index > 12) return -1;
    *channels = head.channel_config <= 1 ? 1 : 2;
    *sample_rate = mpeg4_aac_audio_frequency_to(head.frequency_index);
    config[0] = b[0];
    config[1] = b[1];
    TOLM_LOG_INFO(log_handle, "parsed AAC AudioSpecificConfig, sampleRate:%u, channels:%u", *sample_rate, *channels);
    return 0;
}

int find_sps_pps(int log_handle, const uint8_t *data, size_t len, const uint8_t **sps, size_t *sps_len,
                 const uint8_t **pps, size_t *pps_len)
{
    if (!data || len == 0) {
        TOLM_LOG_ERROR(log_handle, "find_sps_pps_vsp param error!");
        return -1;
    }
    Nal nals[64];
    size_t n = split_nals(data, len, nals, 64);
    *sps = *pps = nullptr;
    *sps_len = *pps_len = 0;
    for (size_t i = 0; i < n; ++i) {
        int type = data[nals[i].off] & 0x1F;
        if (type == 7 && !*sps) {
            *sps = data + nals[i].off;
            *sps_len = nals[i].len;
        } else if (type == 8 && !*pps) {
            *pps = data + nals[i].off;
            *pps_len = nals[i].len;
        }
        if (*sps && *pps) break;
    }
    if (!*sps || !*pps) {
        TOLM_LOG_ERROR(log_handle, "[RTSP] h264 find_sps_pps error");
        return -1;
    }
    if (*sps_len < 4) {
        TOLM_LOG_ERROR(log_handle, "[RTSP] h264 find_sps_pps error, sps:%p, (sps[0] & 0x1f):%d", (const void *)*sps,
                       (*sps)[0] & 0x1f);
        return -1;
    }
    return 0;
}

int find_sps_pps_vps(int log_handle, const uint8_t *data, size_t len, const uint8_t **vps, size_t *vps_len,
                     const uint8_t **sps, size_t *sps_len, const uint8_t **pps, size_t *pps_len)
{
    if (!data || len == 0) {
        TOLM_LOG_ERROR(log_handle, "find_sps_pps_vsp param error!");
        return -1;
    }
    Nal nals[64];
    size_t n = split_nals(data, len, nals, 64);
    *vps = *sps = *pps = nullptr;
    *vps_len = *sps_len = *pps_len = 0;
    for (size_t i = 0; i < n; ++i) {
        int type = (data[nals[i].off] >> 1) & 0x3F;
        const uint8_t **slot = nullptr;
        size_t *slot_len = nullptr;
        if (type == 32) slot = vps, slot_len = vps_len;
        else if (type == 33) slot = sps, slot_len = sps_len;
        else if (type == 34) slot = pps, slot_len = pps_len;
        if (slot && !*slot) {
            *slot = data + nals[i].off;
            *slot_len = nals[i].len;
        }
        if (*vps && *sps && *pps) break;
    }
    if (!*vps || !*sps || !*pps) {
        TOLM_LOG_ERROR(log_handle, "[RTSP] h265 find_sps_pps_vps error.");
        return -1;
    }
    return 0;
}

int rtsp_g711_frequency(uint32_t code)
{
    static const int table[10] = {4000, 8000, 11025, 16000, 20000, 22050, 24000, 32000, 44100, 48000};
    if (code >= 1 && code <= 10) return table[code - 1];
    return 8000;
}

// ---------------------------------------------------------------------------
// Construction and lifecycle

namespace {

rtsp::RtspServerLimits player_limits()
{
    rtsp::RtspServerLimits l;
    l.max_request_content = RTSP_MAX_REQUEST_CONTENT;
    l.max_answers_outstanding = RTSP_MAX_ANSWERS_OUTSTANDING;
    return l;
}

}  // namespace

RtspPlayerConnection::RtspPlayerConnection(int fd, int log_handle, TolmServer *server)
    : TolmPlayerConnection(fd, log_handle, CONN_RTSP, server, true), rtsp::RtspServerSession(log_handle, player_limits())
{
    m_role = TOLM_ROLE_CLIENT;
    memset_s(&m_frame, sizeof(m_frame), 0, sizeof(m_frame));
    memset_s(&m_encode_info, sizeof(m_encode_info), 0, sizeof(m_encode_info));
    m_send_buffer = new (std::nothrow) uint8_t[RTSP_SEND_BUFFER_SIZE];
    uint64_t now = server ? server->get_current_ms() : (uint64_t)get_system_ms();
    m_last_device_online = now;
    m_last_data = now;
    TOLM_LOG_DEBUG(m_log_handle, "RTSPConn construction, stfd_:%d", fd);
}

RtspPlayerConnection::~RtspPlayerConnection()
{
    m_identified = false;
    if (m_joined && m_source) {
        m_source->del_player(this);
        m_joined = false;
    }
    for (media_t &t : m_tracks) {
        if (t.rtp) rtp_destroy(t.rtp);
        if (t.packer) rtp_payload_encode_destroy(t.packer);
        t.rtp = nullptr;
        t.packer = nullptr;
    }
    release_pending();
    delete[] m_send_buffer;
    m_send_buffer = nullptr;
    TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_INFO, m_log_handle, TOLM_FRAME_LOG_MS, "RtspPlayerConnection destructor ended");
}

int RtspPlayerConnection::start(TolmWorker *worker)
{
    if (m_started) {
        TOLM_LOG_ERROR(m_log_handle, "rtsp connection started twice");
        abort();
    }
    m_started = true;
    m_worker = worker;
    worker->add_conn(this);
    uint64_t now = worker->get_current_ms();
    m_last_device_online = now;
    m_last_data = now;
    if (m_fd < 0) {
        TOLM_LOG_ERROR(m_log_handle, "rtspPlayer fd exception, return. fd: %d", m_fd);
        return -1;
    }
    bool held = m_token_wait;
    m_token_wait = false;
    if (held && !m_identified) {
        // The description of the token came (the server moved the
        // connection here) but does not allow this play: the request that
        // waited is refused, and the connection ends once that is written.
        reply_text(RTSP_STATUS_FORBIDDEN, m_refusal);
        m_refusal.clear();
        forget_request();
        clear_left_data();
        m_state = RTSP_STATE_BYE;
        return 0;
    }
    int ret = join_stream(worker);
    if (held && ret == 0 && m_fd >= 0) resume_held_request();
    return ret;
}

int RtspPlayerConnection::join_stream(TolmWorker *worker)
{
    m_source = worker->find(m_identity.play_mode, m_identity.stream_name);
    if (!m_source) {
        TOLM_LOG_ERROR(m_log_handle, "rtsp no source for %s", m_identity.stream_name.c_str());
        conn_close();
        return -1;
    }
    m_source->add_player(this);
    m_joined = true;
    TOLM_LOG_INFO(m_log_handle, "m_source->is_device_online():%d, streamid:%s",
                  m_source->is_device_has_stream() ? 1 : 0, m_identity.stream_name.c_str());
    if (m_source->is_device_has_stream()) {
        m_source->notify_device_client_online();
        return 0;
    }
    if (m_identity.conn_duv_type == CONN_DUV_VODSERVE) {
        if (m_identity.file.empty()) {
            if (semd_cmd_get_vod_url_by_time() != 0) {
                TOLM_LOG_ERROR(m_log_handle, "notify rtsp player , semd_cmd_get_vod_url_by_time error, send bye.");
                conn_close();
                return -1;
            }
        } else if (semd_cmd_get_vod_url_by_file() != 0) {
            TOLM_LOG_ERROR(m_log_handle, "notify rtsp player , semd_cmd_get_vod_url_by_file error, send bye.");
            conn_close();
            return -1;
        }
        return 0;
    }
    if (generate_pull_url("rtsp") != 0) {
        TOLM_LOG_ERROR(m_log_handle, "notify rtsp player , generate_pull_url error, send bye.");
        conn_close();
        return -1;
    }
    if (connect_to_device() != 0) {
        TOLM_LOG_ERROR(m_log_handle, "notify rtsp player , connect_to_device error, send bye.");
        conn_close();
        return -1;
    }
    return 0;
}

void RtspPlayerConnection::resume_held_request()
{
    // The request is still in the session's parser, the connection
    // identified now.
    if (handle_held_request() != 0) {
        conn_close();
        return;
    }
    // What the player sent behind it (left-over input of the server thread).
    char *left = nullptr;
    int left_len = 0;
    get_left_data(&left, &left_len);
    if (left_len <= 0 || !left) return;
    std::string rest(left, (size_t)left_len);
    clear_left_data();
    if (parse_message(rest.data(), (int)rest.size()) < 0) conn_close();
}

int RtspPlayerConnection::start_client(TolmWorker *, const std::string &, const std::string &, const std::string &)
{
    return 0;
}

int RtspPlayerConnection::start_client(TolmWorker *, const std::string &, const std::string &, const std::string &,
                                       const std::string &, const std::string &, int, const std::string &)
{
    return 0;
}

int RtspPlayerConnection::connect_to_device()
{
    if (!m_source || !m_worker) return -1;
    if (m_source->open_upstream(upstream_request_of(*this, SubscriberKind::Rtsp)) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "rtsp ovqno=%s, CTolmConnectionHelp failed ", m_identity.stream_name.c_str());
        return -1;
    }
    return 0;
}

void RtspPlayerConnection::conn_close()
{
    if (m_token_wait && !is_handed_over() && m_fd >= 0 && !m_closing) {
        // The server stopped waiting for the token's description: the
        // request that waited learns why before the connection goes.
        m_closing = true;
        m_token_wait = false;
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS,
                         "rtsp token of %s not known in time, play refused", m_identity.stream_name.c_str());
        const PlayerRefusalAnswer a = tolm_player_refusal(PlayerRefusal::BadToken);
        std::string challenge;
        tolm_append_challenge_line(challenge, a.status);
        if (reply_text(a.status, a.text, challenge) == 0) send_timer();
    }
    if (m_joined && m_source) {
        TOLM_LOG_INFO(m_log_handle, "rtsp m_source:%p, m_role:%d, fd:%d, this:%p", (void *)m_source, m_role, m_fd,
                      (void *)this);
        m_source->del_player(this);
        m_joined = false;
        m_source = nullptr;
    }
    clear_fd();
}

int RtspPlayerConnection::process_http_client_resp(HttpClientResp *resp)
{
    return TolmPlayerConnection::process_http_client_resp(resp);
}

void RtspPlayerConnection::TokenParamSync(const TokenParam &param)
{
    // Called by identify for a token known at once, and by the server for
    // the description of a token a request waited for: the same rules.
    std::string mode = m_identity.play_mode;
    TolmPlayerConnection::TokenParamSync(param);
    m_identity.set_play_mode(mode);
    TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_INFO, m_log_handle, TOLM_FRAME_LOG_MS,
                     "handshake success, play mode=%s, device id=%s,  stfd_:%d",
                     qorv::log_field(m_identity.play_mode).c_str(), qorv::log_field(m_identity.device_id).c_str(),
                     m_fd);
    m_identified = claims_allow_play(param.play_mode);
}

bool RtspPlayerConnection::claims_allow_play(const std::string &token_play_mode)
{
    // The token says what it may be used for: a live token must not open
    // a recording, a talk channel or a download.
    if (!token_play_mode.empty() && token_play_mode != m_identity.play_mode) {
        // Any player may ask as often as it likes: the refusals of a play
        // are limited (one line per interval, with the count left out).
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS,
                         "play mode of the url (%s) differs from the token's (%s), refused",
                         qorv::log_field(m_identity.play_mode).c_str(), qorv::log_field(token_play_mode).c_str());
        m_refusal = tolm_player_refusal(PlayerRefusal::ModeNotAllowed).text;
        return false;
    }
    if (m_server && m_server->check_disconnect_user(m_identity.user_id)) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS, "user %s banned for 3 minutes",
                         qorv::log_field(m_identity.user_id).c_str());
        m_refusal = tolm_player_refusal(PlayerRefusal::UserBarred).text;
        return false;
    }
    if (m_identity.device_id.empty() || m_identity.channel_id.empty()) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                         "request uri m_device_id or m_channel_id is empty");
        m_refusal = tolm_player_refusal(PlayerRefusal::BadRequest).text;
        return false;
    }
    return true;
}

bool RtspPlayerConnection::is_media_message(const OstnetSharedPtrMessage &msg) const
{
    return msg.get_data_type() == RTSP_MSG_INTERLEAVED;
}

bool RtspPlayerConnection::check_and_enable_vod_down_talk_readable()
{
    if (m_identity.mode == PlayMode::vod && !m_player_paused && m_send_queue.size() <= 2 && m_source &&
        m_source->is_device_has_stream() && m_requested_speed != m_current_speed) {
        m_source->notify_device_vod_speed(m_requested_speed);
        m_current_speed = m_requested_speed;
    }
    return true;
}

int RtspPlayerConnection::notify_client_device_online() { return 0; }

int RtspPlayerConnection::notify_client_device_offline()
{
    TOLM_LOG_INFO(m_log_handle, "notify rtsp player , device is offline, send bye.");
    send_rtp_bye();
    m_state = RTSP_STATE_BYE;
    return 0;
}

void RtspPlayerConnection::age_timers(uint64_t device_ms, uint64_t data_ms)
{
    m_last_device_online = m_last_device_online > device_ms ? m_last_device_online - device_ms : 0;
    m_last_data = m_last_data > data_ms ? m_last_data - data_ms : 0;
}

// ---------------------------------------------------------------------------
// Reading

int RtspPlayerConnection::parse_message(char *data, int len)
{
    char *buf = data;
    int total = len;
    if (get_left_data_size() > 0) {
        if (move_left_data_to_new_buffer(&buf, &total) != 0) return -1;
    }
    if (total <= 0) {
        clear_left_data();
        return 0;
    }
    size_t used = 0;
    // A request that waits for its token is told to the server once.
    const bool waited = held_request();
    int ret = feed(reinterpret_cast<const uint8_t *>(buf), (size_t)total, &used);
    const bool tell_wait = ret == rtsp::RTSP_FEED_WAIT && !waited && m_server;
    if (ret == rtsp::RTSP_FEED_FAIL) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS, "rtsp recv interlaced msg failed, %d",
                         ret);
        return -1;
    }
    const int rest = total - (int)used;
    if (ret == rtsp::RTSP_FEED_DONE || m_fd < 0 || rest <= 0) {
        clear_left_data();
        if (tell_wait) m_server->TolmConnectionVerifyWait("rtsp", m_identity.stream_name, this);
        return 0;
    }
    // Handed to the worker, or a request waits for its token: what follows
    // is read after that (the worker reads it in front of its first bytes).
    if (save_left_data_to_buffer(buf + used, rest) != 0) return -1;
    if (tell_wait) m_server->TolmConnectionVerifyWait("rtsp", m_identity.stream_name, this);
    return 0;
}

bool RtspPlayerConnection::keep_reading() const
{
    // Handed to the worker: the worker reads what follows.
    if (is_handed_over() && !m_worker) return false;
    return m_fd >= 0;
}

int RtspPlayerConnection::send_answer(const char *data, size_t size, bool describe)
{
    return add_send_data(data, (int)size, describe ? RTSP_MSG_DESCRIBE_ANSWER : RTSP_MSG_ANSWER);
}

size_t RtspPlayerConnection::answers_unwritten() const { return get_queued_control_count(); }

int RtspPlayerConnection::admit_request(const char *, const char *uri)
{
    if (m_identified) return rtsp::RTSP_ADMIT_YES;
    int r = identify(uri);
    if (r == 1) return rtsp::RTSP_ADMIT_IGNORE;
    return r;
}

int RtspPlayerConnection::identify(const char *uri)
{
    RtspPlayUrl url;
    if (parse_connect_url(m_log_handle, uri, &url) != 0) return 1;  // no answer
    m_identity.set_play_mode(url.play_mode);
    m_identity.stream_name = url.stream_name;
    m_identity.token = url.token;
    MediaUrlTokenManager *tm = m_server ? m_server->get_token_manager() : nullptr;
    TolmConfig *cfg = &config();
    if (!tm || !cfg) return rtsp::RTSP_ADMIT_FAIL;
    TokenParam param;
    int r1 = tm->VerifyToken(m_identity.stream_name, m_identity.token, cfg->get_jwt_stream_current_passwd(), param);
    int r2 = -1;
    if (r1 < 0) {
        param = TokenParam();
        r2 = tm->VerifyToken(m_identity.stream_name, m_identity.token, cfg->get_jwt_stream_old_passwd(), param);
    }
    if (r1 > 0 || r2 > 0) {
        TokenParamSync(param);
        return m_identified ? rtsp::RTSP_ADMIT_YES : -RTSP_STATUS_FORBIDDEN;
    }
    if (r1 == 0 || r2 == 0) {
        // The server finds the connection by token and device when the
        // description arrives (OnNewToken); the device is the URL's stream.
        m_identity.device_id = m_identity.stream_name;
        m_token_wait = true;
        TOLM_LOG_INFO(m_log_handle, "handshake wait, play mode=%s, device id=%s,  stfd_:%d",
                      m_identity.play_mode.c_str(), m_identity.stream_name.c_str(), m_fd);
        return rtsp::RTSP_ADMIT_WAIT;
    }
    TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, 1000, "m_device_id:%s m_play_mode:%s handshark failed",
                     m_identity.stream_name.c_str(), m_identity.play_mode.c_str());
    const PlayerRefusalAnswer a =
        tolm_player_refusal(m_identity.token.empty() ? PlayerRefusal::MissingToken : PlayerRefusal::BadToken);
    m_refusal = a.text;
    m_refusal_headers.clear();
    tolm_append_challenge_line(m_refusal_headers, a.status);
    return -a.status;
}

int RtspPlayerConnection::on_describe(const char *)
{
    if (is_handed_over()) {
        // On the worker already (a second DESCRIBE, or the first one of a
        // player whose token came late): the SDP built, or the one the next
        // key frame builds.
        if (!m_sdp.empty()) return reply_describe(200, m_sdp);
        return 0;
    }
    TOLM_LOG_INFO(m_log_handle, "rtsp connection complete, sdp:%s", mask_token_url(m_sdp_url).c_str());
    if (!m_server || m_server->tolm_connection_complete("rtsp", m_identity.stream_name, this) != 0) return -1;
    return 0;
}

void RtspPlayerConnection::on_setup(int track, int rtp_channel, int rtcp_channel)
{
    for (int i = 0; i < m_track_count; ++i) {
        if (m_tracks[i].track == track) {
            m_tracks[i].rtp_channel = (uint8_t)rtp_channel;
            m_tracks[i].rtcp_channel = (uint8_t)rtcp_channel;
        }
    }
}

void RtspPlayerConnection::tell_device_speed(const std::string &speed)
{
    if (m_source) m_source->notify_device_vod_speed(speed);
}

void RtspPlayerConnection::on_play(const rtsp::RtspPlayRequest &req, rtsp::RtspPlayAnswer *answer)
{
    const char *asked = req.scale ? req.scale : req.speed;
    const bool backward = asked != nullptr && strtod(asked, nullptr) < 0;
    if (backward && (m_identity.mode != PlayMode::vod || m_identity.conn_duv_type != CONN_DUV_VODSERVE)) {
        // Only the recording service plays a recording backward; a live
        // stream or a device's own recording cannot, and is refused rather
        // than played forward as if it were asked.
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS,
                         "rtsp backward play refused, play mode:%s, scale:%s",
                         qorv::log_field(m_identity.play_mode).c_str(), qorv::log_field(asked).c_str());
        answer->status = 501;
        return;
    }
    const int64_t npt = req.have_range ? (int64_t)req.range.from : -1;
    if (req.have_range) TOLM_LOG_DEBUG(m_log_handle, "[PLAY] reply npt(range.from): %d", (int)npt);
    // The speed a recording plays at, backward too ("-2" steps back two
    // seconds of the recording each second): those of the speed table.
    if (m_identity.mode == PlayMode::vod && asked != nullptr) {
        const std::string s = backward ? vod_backward_speed(asked) : get_vod_speed(asked);
        m_requested_speed = s;
        // The answer names the scale the recording plays at, which is not
        // the asked one when that is not in the table.
        char line[64];
        snprintf_s(line, sizeof(line), sizeof(line) - 1, "Scale: %.3f\r\n", vod_speed_value(s));
        answer->headers = line;
    }
    // The first PLAY may ask a speed and a position too: its DESCRIBE
    // waited for the recording's stream, which then plays from there at
    // that speed (an answer naming them must not be a pretence).
    const bool first_with_stream = !m_playing && m_source != nullptr && m_source->is_device_has_stream();
    if (m_identity.mode == PlayMode::vod && (m_playing || first_with_stream)) {
        auto tell_asked_speed = [&] {
            if (asked == nullptr) return;
            m_current_speed = m_requested_speed;
            tell_device_speed(m_current_speed);
        };
        // Backward from a position: the seek goes first and the turn steps
        // back from it; turned first, the recording service would step back
        // from where the play stood until the seek came.
        if (!backward) tell_asked_speed();
        if (req.have_range && npt > 0) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_INFO, m_log_handle, 1000,
                             "[PLAY][VOD] filename: %s, startpos: %d, npt: %d, starttime:%s", m_identity.file.c_str(),
                             m_identity.start_pos, (int)npt, m_identity.start_time.c_str());
            if (m_source) {
                if (!m_identity.file.empty())
                    m_source->notify_device_vod_file_skip((int)npt);
                else
                    m_source->notify_device_vod_time_skip(
                        cal_range_sec(m_log_handle, m_identity.start_time, req.range));
                // The frames of the old position, held since DESCRIBE or
                // queued and unwritten, must not follow the answer that
                // names the new one: the player starts at its key frame.
                drop_queued_frames();
                release_pending();
                m_wait_seek_key_frame = true;
                // The playback service answers its seeks just ahead of the
                // new position's first frame; a device's own recording may
                // not answer, and its next key frame is taken.
                if (m_identity.conn_duv_type == CONN_DUV_VODSERVE && m_playing) {
                    ++m_seeks_unanswered;
                    m_seek_asked_ms = get_current_ms();
                }
            }
        }
        if (backward) tell_asked_speed();
        if (m_current_speed == "0") {
            m_current_speed = m_requested_speed;
            tell_device_speed(m_current_speed);
        }
        m_player_paused = m_current_speed == "0";
    }
    // A recording played backward from its first PLAY on has its tracks'
    // clocks count from below the first frame the stream brought (the start
    // of what is played) rather than from the first picture sent: the
    // timestamps then fall towards the start instead of below the first.
    // The pictures played backward may come stamped a little earlier than
    // the same pictures came going forward, so the clock starts that much
    // lower: fixed here, before RTP-Info names it, it never wraps round.
    int64_t backward_from = -1;
    if (m_identity.mode == PlayMode::vod && backward && m_first_frame_ts >= 0 && m_track_count > 0 &&
        m_tracks[0].first_ts < 0) {
        backward_from = m_first_frame_ts;
        if (req.have_range && npt > 0)
            backward_from = m_identity.file.empty()
                                ? (int64_t)cal_range_sec(m_log_handle, m_identity.start_time, req.range)
                                : m_first_frame_ts + npt;
        const int64_t origin =
            std::max<int64_t>(0, std::min(m_first_frame_ts, backward_from) - RTSP_BACKWARD_CLOCK_ROOM_MS);
        for (int i = 0; i < m_track_count; ++i) m_tracks[i].first_ts = origin;
    }
    // A resume (no Range) goes on from the last picture sent, which its
    // Range names: each track's RTP time of that moment, forward or
    // backward, not the mapping of the first PLAY.
    const bool resume = m_identity.mode == PlayMode::vod && !req.have_range && m_playing && m_track_count > 0 &&
                        m_tracks[0].last_ts >= 0;
    // A seek while playing goes on from the position sought (the key frame
    // at or before it comes first): each track's RTP time of that position.
    int64_t seek_to = -1;
    if (m_identity.mode == PlayMode::vod && backward_from < 0 && req.have_range && npt > 0 && m_playing &&
        m_first_frame_ts >= 0)
        seek_to = m_identity.file.empty() ? (int64_t)cal_range_sec(m_log_handle, m_identity.start_time, req.range)
                                          : m_first_frame_ts + npt;
    std::string info;
    for (int i = 0; i < m_track_count; ++i) {
        // Whoever packed the frames, the numbers are the track's own.
        uint16_t seq = m_tracks[i].next_seq;
        int64_t rel = (int64_t)m_tracks[i].ts_offset;
        if (backward_from >= 0) rel += backward_from - m_tracks[i].first_ts;
        else if (resume && m_tracks[i].first_ts >= 0) rel += m_tracks[0].last_ts - m_tracks[i].first_ts;
        else if (seek_to >= 0 && m_tracks[i].first_ts >= 0) rel += seek_to - m_tracks[i].first_ts;
        uint32_t rtptime = (uint32_t)((uint64_t)(rel * (int64_t)m_tracks[i].frequency / 1000) & 0xFFFFFFFFu);
        // The URL carries the play token, which may be longer than any
        // fixed buffer: the numbers after it must not be cut off.
        char nums[96];
        snprintf_s(nums, sizeof(nums), sizeof(nums) - 1, "/track%d;seq=%hu;rtptime=%u", m_tracks[i].track, seq,
                   rtptime);
        if (!info.empty()) info += ",";
        info += std::string("url=") + (req.uri ? req.uri : "") + nums;
    }
    m_rtp_info = info;
    answer->rtp_info = info;
    // A resume (no Range) goes on from the last picture sent.
    if (m_identity.mode == PlayMode::vod && !req.have_range && m_playing) answer->from_ms = played_position_ms();
    // After a TEARDOWN a live session starts again at the next key frame.
    if (req.after_teardown) m_wait_key_frame = true;
}

int64_t RtspPlayerConnection::played_position_ms() const
{
    if (m_track_count <= 0 || m_tracks[0].last_ts < 0) return -1;
    // Positions count from the start of the asked range for a recording by
    // time (as a seek's Range does) and from the file's first frame for one
    // by file.
    int64_t origin = m_first_frame_ts;
    if (m_identity.file.empty()) {
        rtsp_header_range_t start{};
        start.type = RTSP_RANGE_NPT;
        start.from_value = RTSP_RANGE_TIME_NORMAL;
        start.from = 0;
        origin = (int64_t)cal_range_sec(m_log_handle, m_identity.start_time, start);
    }
    if (origin < 0 || m_tracks[0].last_ts < origin) return 0;
    return m_tracks[0].last_ts - origin;
}

void RtspPlayerConnection::on_pause()
{
    if (m_identity.mode == PlayMode::vod) {
        m_current_speed = "0";
        m_player_paused = true;
        tell_device_speed("0");
    }
}

void RtspPlayerConnection::on_teardown()
{
    // The session ends: no media goes out after the answer, not even what
    // is queued and unwritten; frames that come are dropped, not held.  A
    // new SETUP and PLAY start it again (at a key frame for live).
    drop_queued_frames();
    release_pending();
    TOLM_LOG_DEBUG(m_log_handle, "rtsp teardown, media stopped, stfd_:%d", m_fd);
}

// ---------------------------------------------------------------------------
// Media

bool RtspPlayerConnection::audio_named(const ZuqEncodeInfo &info)
{
    return (info.infoType & ZUQ_INFO_AUDIO) && info.AudioInfo.codecType != 0;
}

bool RtspPlayerConnection::audio_is_aac() const
{
    return m_encode_info_known && (m_encode_info.infoType & ZUQ_INFO_AUDIO) &&
           m_encode_info.AudioInfo.codecType == (uint32_t)AUDIO_CODEC_AAC;
}

void RtspPlayerConnection::release_pending()
{
    for (OstnetSharedPtrMessage *m : m_pending) delete m;
    m_pending.clear();
}

void RtspPlayerConnection::hold_pending(OstnetSharedPtrMessage *msg)
{
    OstnetSharedPtrMessage *c = msg->copy();
    if (c) m_pending.push_back(c);
}

void RtspPlayerConnection::notify_client_seek_answered()
{
    // What follows is of the new position; an answer nobody waits for (a
    // seek given up on, or the first PLAY's) changes nothing.
    if (m_seeks_unanswered > 0) --m_seeks_unanswered;
}

bool RtspPlayerConnection::awaits_seek_answer()
{
    if (m_seeks_unanswered == 0) return false;
    if (get_current_ms() - m_seek_asked_ms < RTSP_SEEK_ANSWER_WAIT_MS) return true;
    TOLM_LOG_WARN(m_log_handle, "no answer to %u seek(s) in %u ms, frames are sent again", m_seeks_unanswered,
                  (unsigned)RTSP_SEEK_ANSWER_WAIT_MS);
    m_seeks_unanswered = 0;
    return false;
}

int RtspPlayerConnection::on_message(OstnetSharedPtrMessage *msg, bool is_key_frame)
{
    if (!msg) return -1;
    m_last_data = get_current_ms();
    if (msg->get_data_type() == TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME && awaits_seek_answer()) return 0;
    if (m_identity.mode == PlayMode::live) {
        if (is_key_frame) {
            if (m_send_queue.size() > m_max_queued) {
                TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS,
                                 "rtsp store too much frames, here need clean,bi_frame:%d, msg type:%d, m_messages size:%d",
                                 is_key_frame ? 1 : 0, msg->get_data_type(), (int)m_send_queue.size());
                drop_queued_frames();
                release_pending();
            }
            m_wait_key_frame = false;
        } else if (m_wait_key_frame && msg->get_data_type() == TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME) {
            return 0;
        }
    } else if (m_identity.mode == PlayMode::vod) {
        if (m_send_queue.size() > m_max_queued) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS,
                             "rtsp vod store too much frames, here need clean,bi_frame:%d,m_messages size:%d",
                             is_key_frame ? 1 : 0, (int)m_send_queue.size());
            m_current_speed = "0";
            tell_device_speed("0");
        }
    }
    if (m_playing && (!audio_is_aac() || m_aac_config_known || m_audio_muted) && !m_pending.empty()) {
        std::list<OstnetSharedPtrMessage *> held;
        held.swap(m_pending);
        for (OstnetSharedPtrMessage *m : held) {
            parse_tolm_frame(m);
            delete m;
        }
    }
    return parse_tolm_frame(msg);
}

int RtspPlayerConnection::parse_tolm_frame(OstnetSharedPtrMessage *msg)
{
    // The frame the device side is handing out comes decoded.
    const TolmFrameData *decoded = m_source != nullptr ? m_source->decoded_of(msg) : nullptr;
    TolmFrameData own;
    if (decoded == nullptr) {
        TolmMessage head;
        const char *bytes = msg->data();
        int len = msg->data_len();
        if (!head.decoder(bytes, len)) {
            TOLM_LOG_ERROR(m_log_handle, "rtsp decoder tolm message failed.");
            return -1;
        }
        if (head.get_msg_type() != TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME) {
            TOLM_LOG_DEBUG(m_log_handle, "rtsp recv tolm msg(type:%d), ignore.", head.get_msg_type());
            return 0;
        }
        if (!own.decoder(bytes, len)) {
            TOLM_LOG_ERROR(m_log_handle, "rtsp decoder tolm frame message failed.");
            return -1;
        }
        decoded = &own;
    }
    const TolmFrameData &frame = *decoded;
    m_frame = frame.get_frame_info();
    if (m_first_frame_ts < 0) m_first_frame_ts = (int64_t)m_frame.timestamp;
    m_frame_msg = msg;
    const ZuqEncodeInfo &info = frame.get_encoder_info();
    bool key = m_frame.frameType == FRAME_TYPE_I;
    if (!m_encode_info_known && key) {
        m_encode_info = info;
        m_encode_info_known = true;
        TOLM_LOG_INFO(m_log_handle, "media_info videoCodec:%u, audioCodec:%u", m_encode_info.VideoInfo.codecType,
                      m_encode_info.AudioInfo.codecType);
        // Audio frames held before the first key frame (a recording starts
        // where it starts) may be the ones that carry the configuration.
        if (audio_is_aac()) take_aac_config_from_held();
        if (!audio_named(m_encode_info) && m_sdp.empty() && !m_playing && !m_audio_muted) {
            m_audio_wait = true;
            m_audio_wait_from = m_frame.timestamp;
            TOLM_LOG_INFO(m_log_handle, "[RTSP][SDP] key frame names no audio codec, description waits for audio");
            // An audio frame held before the key frame may have named it.
            for (OstnetSharedPtrMessage *held : m_pending) {
                TolmFrameData f;
                if (!f.decoder(held->data(), held->data_len())) continue;
                if (f.get_frame_info().frameType != FRAME_TYPE_A || !audio_named(f.get_encoder_info())) continue;
                adopt_late_audio(f.get_encoder_info().AudioInfo);
                if (audio_is_aac()) take_aac_config_from_held();
                break;
            }
        }
    } else if (m_audio_wait) {
        settle_audio_wait(info, key);
    }
    if (audio_is_aac() && !m_aac_config_known && !m_audio_muted) {
        if (m_frame.frameType == FRAME_TYPE_A && m_frame.pData && m_frame.frameLen >= 2) {
            uint32_t rate = 0, ch = 0;
            if (parse_aac_config(m_log_handle, m_frame.pData, m_frame.frameLen, &rate, &ch, m_aac_config) == 0) {
                m_aac_sample_rate = rate;
                m_aac_channels = ch;
                m_aac_config_known = true;
                // The key frame that came before the audio configuration is
                // held: the description need not wait for the next one.
                if (m_sdp.empty()) build_sdp_from_held_key_frame();
            }
        }
        if (!m_aac_config_known) {
            if (m_pending.size() <= MAX_PENDING_AAC_WAIT) {
                hold_pending(msg);
                return 0;
            }
            TOLM_LOG_WARN(m_log_handle, "AAC frame not received, automatically set to mute!");
            m_audio_muted = true;
        }
    }
    if (m_sdp.empty() && key && !m_audio_wait) {
        if (build_tracks_and_sdp() != 0) return -1;
    }
    if (m_playing && m_wait_seek_key_frame) {
        if (!key) return 0;
        m_wait_seek_key_frame = false;
    }
    if (m_playing) {
        if (key) {
            if (info.VideoInfo.codecType != m_encode_info.VideoInfo.codecType ||
                info.VideoInfo.width != m_encode_info.VideoInfo.width ||
                info.VideoInfo.height != m_encode_info.VideoInfo.height) {
                TOLM_LOG_WARN(m_log_handle,
                              "[RTSP][SDP] video info changed, conn will stop, codecType:%d:%d, height:%d:%d, "
                              "width:%d:%d",
                              m_encode_info.VideoInfo.codecType, info.VideoInfo.codecType, m_encode_info.VideoInfo.height,
                              info.VideoInfo.height, m_encode_info.VideoInfo.width, info.VideoInfo.width);
                m_state = RTSP_STATE_BYE;
                return 0;
            }
            if ((info.infoType & ZUQ_INFO_AUDIO) && !m_audio_muted &&
                info.AudioInfo.codecType != m_encode_info.AudioInfo.codecType &&
                !(m_audio_named_late && !audio_named(info))) {
                TOLM_LOG_WARN(m_log_handle, "[RTSP][SDP] audio info changed, stop send audio frame, codecType:%d:%d",
                              m_encode_info.AudioInfo.codecType, info.AudioInfo.codecType);
                m_audio_muted = true;
            }
        }
        uint32_t ft = m_frame.frameType;
        if (ft >= FRAME_TYPE_I && ft <= FRAME_TYPE_OTHER) {
            if (m_track_count > 0 && (m_encode_info.infoType & ZUQ_INFO_VIDEO)) return rtp_pack_frames(0);
        } else if (ft == FRAME_TYPE_A && !m_audio_muted) {
            for (int i = 0; i < m_track_count; ++i) {
                if (strcmp(m_tracks[i].encoding, "H264") != 0 && strcmp(m_tracks[i].encoding, "H265") != 0)
                    return rtp_pack_frames(i);
            }
        }
        return 0;
    }
    // A torn-down session holds nothing: the player may never play again.
    if (m_torn_down) return 0;
    // Held until PLAY.  A live player that has not played yet restarts its
    // hold at each key frame once the hold is long; any other player that
    // holds this much without playing is ended at the next time-out pass.
    if (m_identity.mode == PlayMode::live && key && m_pending.size() > m_max_queued) release_pending();
    if (m_pending.size() >= RTSP_MAX_PENDING) {
        if (m_state != RTSP_STATE_BYE)
            TOLM_LOG_WARN(m_log_handle, "rtsp %zu frames held without PLAY, conn will stop", m_pending.size());
        m_state = RTSP_STATE_BYE;
        return 0;
    }
    hold_pending(msg);
    return 0;
}

void RtspPlayerConnection::settle_audio_wait(const ZuqEncodeInfo &info, bool key)
{
    if (m_frame.frameType == FRAME_TYPE_A && audio_named(info)) {
        // The stream's audio codec, named by its first audio frame: the
        // description gets the audio track (AAC once its configuration is
        // known, which builds the description from the held key frame).
        adopt_late_audio(info.AudioInfo);
        if (!audio_is_aac() && m_sdp.empty()) build_sdp_from_held_key_frame();
        return;
    }
    const bool media_time_passed = m_frame.timestamp >= m_audio_wait_from &&
                                   m_frame.timestamp - m_audio_wait_from >= RTSP_AUDIO_WAIT_MS;
    // A player that already plays (it did not wait for the description)
    // cannot be made to wait.
    if (!key && !media_time_passed && !m_playing) return;
    m_audio_wait = false;
    TOLM_LOG_INFO(m_log_handle, "[RTSP][SDP] no audio codec named, described without audio");
    // The current key frame describes the stream when it is one; otherwise
    // the held first key frame does.
    if (!key && m_sdp.empty()) build_sdp_from_held_key_frame();
}

void RtspPlayerConnection::adopt_late_audio(const ZuqAudioInfo &audio)
{
    m_audio_wait = false;
    m_audio_named_late = true;
    m_encode_info.infoType |= ZUQ_INFO_AUDIO;
    m_encode_info.AudioInfo = audio;
    TOLM_LOG_INFO(m_log_handle, "[RTSP][SDP] audio codec %u named by the first audio frame", audio.codecType);
}

void RtspPlayerConnection::take_aac_config_from_held()
{
    for (OstnetSharedPtrMessage *held : m_pending) {
        if (m_aac_config_known) return;
        TolmFrameData f;
        if (!f.decoder(held->data(), held->data_len())) continue;
        const ZuqFrameInfo &fi = f.get_frame_info();
        if (fi.frameType != FRAME_TYPE_A || !fi.pData || fi.frameLen < 2) continue;
        uint32_t rate = 0, ch = 0;
        if (parse_aac_config(m_log_handle, fi.pData, fi.frameLen, &rate, &ch, m_aac_config) == 0) {
            m_aac_sample_rate = rate;
            m_aac_channels = ch;
            m_aac_config_known = true;
        }
    }
}

void RtspPlayerConnection::build_sdp_from_held_key_frame()
{
    for (OstnetSharedPtrMessage *held : m_pending) {
        TolmFrameData kf;
        if (!kf.decoder(held->data(), held->data_len())) continue;
        if (kf.get_frame_info().frameType != FRAME_TYPE_I) continue;
        ZuqFrameInfo saved = m_frame;
        m_frame = kf.get_frame_info();
        build_tracks_and_sdp();
        m_frame = saved;
        return;
    }
}

int RtspPlayerConnection::create_track_session(media_t *m)
{
    rtp_payload_t handler;
    handler.alloc = &RtspPlayerConnection::rtp_send_alloc;
    handler.free = &RtspPlayerConnection::rtp_send_free;
    handler.packet = &RtspPlayerConnection::rtp_send_packet;
    m->packer = rtp_payload_encode_create(m->payload, m->encoding, (uint16_t)m->ts_offset, m->ssrc, &handler, m);
    rtp_event_t ev;
    ev.on_rtcp = [](void *, const rtcp_msg_t *) {};
    m->rtp = rtp_create(&ev, this, m->ssrc, m->frequency, m->bandwidth);
    if (!m->packer || !m->rtp) {
        TOLM_LOG_ERROR(m_log_handle, "rtsp track %d: packer or RTP session not created (%s)", m->track, m->encoding);
        return -1;
    }
    return 0;
}

int RtspPlayerConnection::build_tracks_and_sdp()
{
    auto init_track = [this](media_t *m, int bandwidth) {
        m->track = m_track_count;
        m->rtcp_clock = 0;
        m->ssrc = rtp_ssrc();
        m->bandwidth = bandwidth;
        m->data = this;
        m->ts_offset = rtp_ssrc() % 100;
        m->next_seq = (uint16_t)m->ts_offset;
        m->first_ts = m->last_ts = -1;
        m->rtp_channel = (uint8_t)(m_track_count * 2);
        m->rtcp_channel = (uint8_t)(m_track_count * 2 + 1);
    };
    if (m_encode_info.infoType & ZUQ_INFO_VIDEO) {
        media_t *m = &m_tracks[m_track_count];
        init_track(m, 4194304);
        if (m_encode_info.VideoInfo.codecType == VIDEO_CODEC_H264) {
            m->payload = 97;
            strcpy_s(m->encoding, sizeof(m->encoding), "H264");
        } else if (m_encode_info.VideoInfo.codecType == VIDEO_CODEC_H265) {
            m->payload = 98;
            strcpy_s(m->encoding, sizeof(m->encoding), "H265");
        } else {
            TOLM_LOG_WARN(m_log_handle, "[RTSP] unsupport video codecType:%u", m_encode_info.VideoInfo.codecType);
            if (m_describe_pending) reply_describe(400, m_sdp);
            return -1;
        }
        m->frequency = 90000;
        if (h264_h265_sdp_create(m) != 0) {
            m_sdp.clear();
            if (m_describe_pending) reply_describe(400, m_sdp);
            return -1;
        }
        if (create_track_session(m) != 0) {
            m_sdp.clear();
            if (m_describe_pending) reply_describe(400, m_sdp);
            return -1;
        }
        m_track_count++;
    }
    uint32_t acodec = m_encode_info.AudioInfo.codecType;
    if (!(m_encode_info.infoType & ZUQ_INFO_AUDIO) ||
        (acodec != AUDIO_CODEC_G711A && acodec != AUDIO_CODEC_G711U && acodec != AUDIO_CODEC_AAC)) {
        if (!m_audio_muted) TOLM_LOG_WARN(m_log_handle, "[RTSP] unsupport audio codecType:%u", acodec);
        m_audio_muted = true;
    }
    if (!m_audio_muted && m_track_count < 2) {
        media_t *m = &m_tracks[m_track_count];
        init_track(m, 131072);
        if (acodec == AUDIO_CODEC_G711A) {
            m->payload = 8;
            strcpy_s(m->encoding, sizeof(m->encoding), "G711A");
            m->frequency = rtsp_g711_frequency(m_encode_info.AudioInfo.sampleRate);
        } else if (acodec == AUDIO_CODEC_G711U) {
            m->payload = 0;
            strcpy_s(m->encoding, sizeof(m->encoding), "G711U");
            m->frequency = rtsp_g711_frequency(m_encode_info.AudioInfo.sampleRate);
        } else {
            m->payload = 100;
            strcpy_s(m->encoding, sizeof(m->encoding), "MPEG4-GENERIC");
            m->frequency = (int)m_aac_sample_rate;
            m_encode_info.AudioInfo.sampleRate = m_aac_sample_rate;
            m_encode_info.AudioInfo.channelNum = m_aac_channels;
        }
        if (m->frequency <= 0 || audio_sdp_create(m) != 0) {
            m_audio_muted = true;
        } else if (create_track_session(m) != 0) {
            m_audio_muted = true;
        } else {
            m_max_queued = 375;
            m_track_count++;
        }
    }
    TOLM_LOG_INFO(m_log_handle, "[RTSP][SDP] current rtsp source track num: %d, fd: %d", m_track_count, m_fd);
    if (!m_sdp.empty() && m_describe_pending) return reply_describe(200, m_sdp);
    return 0;
}

int RtspPlayerConnection::h264_h265_sdp_create(media_t *m)
{
    const uint8_t *data = m_frame.pData;
    size_t len = m_frame.frameLen;
    char head[512];
    std::string block;
    if (m->payload == 97) {
        const uint8_t *sps = nullptr, *pps = nullptr;
        size_t sps_len = 0, pps_len = 0;
        if (find_sps_pps(m_log_handle, data, len, &sps, &sps_len, &pps, &pps_len) != 0) return -1;
        TOLM_LOG_INFO(m_log_handle, "[RTSP] H264 sps_len:%d, pps_len:%d, ts:%llu", (int)sps_len, (int)pps_len,
                      (unsigned long long)m_frame.timestamp);
        snprintf_s(head, sizeof(head), sizeof(head) - 1,
                   "m=video 0 RTP/AVP %d\na=rtpmap:%d H264/90000\na=fmtp:%d profile-level-id=%02X%02X%02X;"
                   "packetization-mode=1;sprop-parameter-sets=",
                   97, 97, 97, sps[1], sps[2], sps[3]);
        block = std::string(head) + base64_encode(sps, sps_len) + "," + base64_encode(pps, pps_len) + "\n";
    } else {
        const uint8_t *vps = nullptr, *sps = nullptr, *pps = nullptr;
        size_t vps_len = 0, sps_len = 0, pps_len = 0;
        if (find_sps_pps_vps(m_log_handle, data, len, &vps, &vps_len, &sps, &sps_len, &pps, &pps_len) != 0) return -1;
        TOLM_LOG_INFO(m_log_handle, "[RTSP] h265 recv vps sps pps length(%d, %d, %d)", (int)vps_len, (int)sps_len,
                      (int)pps_len);
        snprintf_s(head, sizeof(head), sizeof(head) - 1, "m=video 0 RTP/AVP %d\na=rtpmap:%d H265/90000\na=fmtp:%d", 98,
                   98, 98);
        block = std::string(head) + " sprop-vps=" + base64_encode(vps, vps_len) + "; sprop-sps=" +
                base64_encode(sps, sps_len) + "; sprop-pps=" + base64_encode(pps, pps_len) + "\n";
    }
    block += "a=control:track" + std::to_string(m->track) + "\n";
    TOLM_LOG_INFO(m_log_handle, "[RTSP][SDP] video:\n%s", block.c_str());
    m_sdp += block;
    return 0;
}

int RtspPlayerConnection::audio_sdp_create(media_t *m)
{
    uint32_t codec = m_encode_info.AudioInfo.codecType;
    TOLM_LOG_DEBUG(m_log_handle, "[RTSP] audio_sdp_create m_encode_info.AudioInfo.codecType:%d", (int)codec);
    const char *name = nullptr;
    if (codec == AUDIO_CODEC_G711A) name = "PCMA";
    else if (codec == AUDIO_CODEC_G711U) name = "PCMU";
    else if (codec == AUDIO_CODEC_AAC) name = "mpeg4-generic";
    if (!name) {
        TOLM_LOG_WARN(m_log_handle, "[RTSP] audio_sdp_create unknow audio codectype:%d", (int)codec);
        return -1;
    }
    uint32_t channels = m_encode_info.AudioInfo.channelNum ? m_encode_info.AudioInfo.channelNum : 1;
    char block[512];
    int n = snprintf_s(block, sizeof(block), sizeof(block) - 1,
                       "m=audio 0 RTP/AVP %d\na=rtpmap:%d %s/%d/%u\na=control:track%d\n", m->payload, m->payload, name,
                       m->frequency, channels, m->track);
    if (n < 0) return -1;
    std::string out(block, (size_t)n);
    if (codec == AUDIO_CODEC_AAC) {
        n = snprintf_s(block, sizeof(block), sizeof(block) - 1,
                       "a=fmtp:%d profile-level-id=15; streamtype=5; mode=AAC-hbr; config=%02x%02x; SizeLength=13; "
                       "IndexLength=3; IndexDeltaLength=3; Profile=1;\n",
                       m->payload, m_aac_config[0], m_aac_config[1]);
        if (n < 0) return -1;
        out.append(block, (size_t)n);
    }
    TOLM_LOG_INFO(m_log_handle, "[RTSP][SDP] audio:\n%s", out.c_str());
    m_sdp += out;
    return 0;
}

int RtspPlayerConnection::flush_send_buffer()
{
    if (m_send_buffer_used <= 0) return 0;
    int r = add_send_data(reinterpret_cast<const char *>(m_send_buffer), m_send_buffer_used, RTSP_MSG_INTERLEAVED);
    m_send_buffer_used = 0;
    return r;
}

int RtspPlayerConnection::rtp_pack_frames(int track)
{
    if (track < 0 || track >= m_track_count) return 0;
    media_t *m = &m_tracks[track];
    if (!m->packer || !m_frame.pData || m_frame.frameLen == 0) return 0;
    int64_t ts = (int64_t)m_frame.timestamp;
    m->last_ts = ts;
    if (m->first_ts < 0) m->first_ts = ts;
    int64_t rel = ts + (int64_t)m->ts_offset - m->first_ts;
    uint32_t rtp_ts = (uint32_t)((uint64_t)(rel * (int64_t)m->frequency / 1000) & 0xFFFFFFFFu);
    if (m_media_clock_wall == 0) {
        m_media_clock_wall = rtpclock();
        m_media_clock_ms = ts;
    }
    m->frame_rtp_ts = rtp_ts;
    m->frame_clock = (uint64_t)((int64_t)m_media_clock_wall + (ts - m_media_clock_ms));
    if (m->rtcp_clock == 0 && m->rtp != nullptr) {
        // A player maps a track's timestamps by its sender reports once one
        // came and by its first packet before that: a report ahead of the
        // first packet leaves nothing to map twice.
        rtp_sender_clock(m->rtp, rtp_ts, m->frame_clock);
        send_rtcp(m, get_current_ms(), true);
    }
    RtpPackShare &share = t_pack_share;
    if (share.matches(m_frame.pData, m_frame.frameLen, m->payload)) {
        // Packed for another player of the stream already: its packets with
        // this player's headers.
        size_t pos = 0;
        for (uint32_t len : share.lengths) {
            uint8_t *dst = static_cast<uint8_t *>(rtp_send_alloc(m, (int)len));
            if (!dst || pos + len > share.bytes.size()) return -1;
            memcpy_s(dst, len, share.bytes.data() + pos, len);
            pos += len;
            dst[4] = (uint8_t)(rtp_ts >> 24);
            dst[5] = (uint8_t)(rtp_ts >> 16);
            dst[6] = (uint8_t)(rtp_ts >> 8);
            dst[7] = (uint8_t)rtp_ts;
            dst[8] = (uint8_t)(m->ssrc >> 24);
            dst[9] = (uint8_t)(m->ssrc >> 16);
            dst[10] = (uint8_t)(m->ssrc >> 8);
            dst[11] = (uint8_t)m->ssrc;
            if (rtp_send_packet(m, dst, (int)len, rtp_ts, 0) != 0) return -1;
        }
        return flush_send_buffer();
    }
    share.begin(m_frame_msg, m_frame.pData, m_frame.frameLen, m->payload);
    t_pack_recorder = m;
    int r = rtp_payload_encode_input(m->packer, m_frame.pData, (int)m_frame.frameLen, rtp_ts);
    t_pack_recorder = nullptr;
    share.complete = r >= 0 && share.ref != nullptr;
    if (r < 0) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                         "rtp_payload_encode_input error, ret:%d", r);
        return -1;
    }
    return flush_send_buffer();
}

void *RtspPlayerConnection::rtp_send_alloc(void *param, int bytes)
{
    media_t *m = static_cast<media_t *>(param);
    RtspPlayerConnection *c = m ? m->data : nullptr;
    if (!c || !c->m_send_buffer || bytes <= 0 || bytes > RTSP_MAX_PACKET_ALLOC) return nullptr;
    if (c->m_send_buffer_used + bytes + 4 > RTSP_SEND_BUFFER_SIZE) {
        TOLM_LOG_DEBUG(c->m_log_handle, "send rtp buffer to message list ahead of finish packing RTP packet");
        c->flush_send_buffer();
    }
    return c->m_send_buffer + c->m_send_buffer_used + 4;
}

void RtspPlayerConnection::rtp_send_free(void *, void *) {}

int RtspPlayerConnection::rtp_send_packet(void *param, const void *packet, int bytes, uint32_t, int)
{
    media_t *m = static_cast<media_t *>(param);
    RtspPlayerConnection *c = m ? m->data : nullptr;
    if (!c || !c->m_send_buffer) return -1;
    uint8_t *p = c->m_send_buffer + c->m_send_buffer_used;
    if ((const uint8_t *)packet != p + 4 || bytes <= 0 || c->m_send_buffer_used + bytes + 4 > RTSP_SEND_BUFFER_SIZE)
        return -1;
    if (bytes < 12) return -1;
    if (t_pack_recorder == m) {
        t_pack_share.bytes.append(static_cast<const char *>(packet), (size_t)bytes);
        t_pack_share.lengths.push_back((uint32_t)bytes);
    }
    p[0] = '$';
    p[1] = m->rtp_channel;
    p[2] = (uint8_t)((bytes >> 8) & 0xFF);
    p[3] = (uint8_t)(bytes & 0xFF);
    p[4 + 2] = (uint8_t)(m->next_seq >> 8);
    p[4 + 3] = (uint8_t)m->next_seq;
    m->next_seq++;
    c->m_send_buffer_used += bytes + 4;
    rtp_onsend(m->rtp, packet, bytes);
    // The packet's time is its frame's on the media clock, not its sending.
    rtp_sender_clock(m->rtp, m->frame_rtp_ts, m->frame_clock);
    c->send_rtcp(m, c->get_current_ms());
    return 0;
}

void RtspPlayerConnection::send_rtcp(media_t *m, uint64_t now, bool first)
{
    int interval = rtp_rtcp_interval(m->rtp);
    if (!first && m->rtcp_clock == 0) {
        m->rtcp_clock = 1;
        return;
    }
    if (!first && now < m->rtcp_clock) return;
    int len = rtp_rtcp_report(m->rtp, nullptr, 0);
    if (len <= 0 || len > 1024) return;
    if (m_send_buffer_used + len + 4 > RTSP_SEND_BUFFER_SIZE) flush_send_buffer();
    uint8_t *p = m_send_buffer + m_send_buffer_used;
    memset_s(p, (size_t)len + 4, 0, (size_t)len + 4);
    int w = rtp_rtcp_report(m->rtp, p + 4, len);
    if (w <= 0 || w > len) return;
    p[0] = '$';
    p[1] = m->rtcp_channel;
    p[2] = (uint8_t)((w >> 8) & 0xFF);
    p[3] = (uint8_t)(w & 0xFF);
    m_send_buffer_used += w + 4;
    if (m->track == 0)
        TOLM_LOG_DEBUG(m_log_handle, "[rtcp] clock: %uld, interval: %d, rtcp-clock:%uld, rtcp-pkt-size:%d",
                       (unsigned)now, interval, (unsigned)m->rtcp_clock, w);
    m->rtcp_clock = now + (uint64_t)(interval > 0 ? interval : 0);
}

int RtspPlayerConnection::send_rtp_frame(media_t *m, uint8_t *packet, int bytes)
{
    packet[0] = '$';
    packet[1] = m->rtcp_channel;
    packet[2] = (uint8_t)((bytes >> 8) & 0xFF);
    packet[3] = (uint8_t)(bytes & 0xFF);
    TOLM_LOG_DEBUG(m_log_handle, "send_rtp_frame 1  p:%p, data:%p", (void *)packet, (void *)(packet + 4));
    return add_send_data(reinterpret_cast<const char *>(packet), bytes + 4, RTSP_MSG_INTERLEAVED);
}

void RtspPlayerConnection::send_rtp_bye()
{
    for (int i = 0; i < m_track_count; ++i) {
        media_t *m = &m_tracks[i];
        if (!m->rtp) continue;
        uint8_t area[1028];
        // One compound packet (RFC 3550 6.1): a sender report with its SDES
        // first, then the BYE.  Players drop an RTCP packet that is a BYE
        // alone (ffmpeg reads none under 12 bytes), and would wait on.
        const int room = (int)sizeof(area) - 4;
        int n = rtp_rtcp_report(m->rtp, area + 4, room);
        if (n <= 0 || n > room) n = 0;
        const int bye = rtp_rtcp_bye(m->rtp, area + 4 + n, room - n);
        if (bye <= 0 || bye > room - n) continue;
        n += bye;
        TOLM_LOG_INFO(m_log_handle, "send bye.");
        send_rtp_frame(m, area, n);
    }
}

// ---------------------------------------------------------------------------
// Time-outs

bool RtspPlayerConnection::check_device_timeout(uint64_t now)
{
    if (m_source && m_source->is_device_has_stream()) {
        m_last_device_online = now;
        return false;
    }
    if (now > m_last_device_online && now - m_last_device_online > m_device_timeout) {
        m_last_device_online = now;
        return true;
    }
    return false;
}

bool RtspPlayerConnection::check_data_timeout(uint64_t now)
{
    if (m_identity.mode == PlayMode::vod && m_current_speed == "0") {
        m_last_send_ms = now;
        // The flow control lifts only its own pause, back to the speed the
        // player asked for; a pause of the player holds until its PLAY.
        if (!m_player_paused && m_send_queue.size() <= 124) {
            m_current_speed = m_requested_speed == "0" ? "1" : m_requested_speed;
            tell_device_speed(m_current_speed);
            TOLM_LOG_INFO(m_log_handle, "[vod] resume recv stream...");
        }
        return false;
    }
    if (now > m_last_data && now - m_last_data > m_data_timeout) {
        m_last_data = now;
        return true;
    }
    return false;
}

bool RtspPlayerConnection::check_timeout()
{
    if (!m_joined || !m_source) {
        // Not joined (start failed or the stream was left): only the BYE
        // state matters.
        if (m_started && m_state == RTSP_STATE_BYE && m_fd >= 0) {
            TOLM_LOG_ERROR(m_log_handle, "rtsp checktimeout(type:%d), close conn.", -1);
            conn_close();
            return true;
        }
        return false;
    }
    uint64_t now = get_current_ms();
    int type = 0;
    if (check_device_timeout(now)) type = RTSP_TIMEOUT_DEVICE;
    if (m_identity.mode != PlayMode::talk && check_data_timeout(now)) type = RTSP_TIMEOUT_DATA;
    if (type == 0 && m_state == RTSP_STATE_BYE) type = -1;
    // The base's own receive time-out counts from the last send: players
    // need not send anything while they watch.
    m_last_recv_ms = m_last_send_ms;
    if (type != 0) {
        TOLM_LOG_ERROR(m_log_handle, "rtsp checktimeout(type:%d), close conn.", type);
        conn_close();
        return true;
    }
    return false;
}
