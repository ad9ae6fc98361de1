// The control side shared by the GB28181 device connections: client
// commands, unitdesk requests and answers, keep-alive, time-outs and the
// bookkeeping of recordings.
#include <cJSON.h>

#include <cstdio>
#include <cstring>

#include "audio_remuxer.h"
#include "base/tolm_log.h"
#include "base/tolm_time.h"
#include "net/socket_utils.h"
#include "gb28181_conn.h"
#include "net/http_client.h"
#include "net/tolm_worker.h"
#include "ps_session_settings.h"
#include "ps_source.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"
#include "transport/unitdesk_client.h"

namespace psgate {

namespace {

// "key":"value" with the value escaped for JSON.
std::string jstr(const char *key, const std::string &v)
{
    std::string out = "\"";
    out += key;
    out += "\":\"";
    for (char c : v) {
        // The unsigned copy matters where char is signed: a UTF-8 byte such as 0xE4 would
        // otherwise be negative, pass the test below 0x20 and be escaped as a control character.
        // As it is, bytes from 0x20 up are copied unchanged, apart from the quote and the
        // backslash, so UTF-8 text stays intact.
        unsigned char u = (unsigned char)c;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char b[8];
            snprintf(b, sizeof(b), "\\u%04x", u);
            out += b;
        } else {
            out += c;
        }
    }
    out += "\"";
    return out;
}

// The number goes out without quotes, unlike the values jstr writes, so unitdesk reads it as a
// JSON number.
std::string jnum(const char *key, long long v) { return std::string("\"") + key + "\":" + std::to_string(v); }

// Codes 102 to 104 are the texts "4", "8" and "16", the speeds at which playback_step thins the
// stream. "2" (101) and "100" (105) lie outside the range, which is why the speed switches below
// test for 105 separately.
bool is_high(int code) { return code >= 102 && code <= 104; }

}  // namespace

int get_vod_speed(const std::string &speed)
{
    // The codes are labels and do not rise with the speed: "1/16" is 109 while "16" is 104.
    // Compare them for equality or through is_high, not by size.
    static const struct {
        const char *text;
        int code;
    } kCodes[] = {{"0", 0},     {"1/16", 109}, {"1/8", 108}, {"1/4", 107}, {"1/2", 106}, {"1", 100},
                  {"2", 101},   {"4", 102},    {"8", 103},   {"16", 104},  {"100", 105}};
    // The whole text has to match, so "1.0" is unknown and gives 0, the same code as the pause
    // "0". Code that must tell a pause from an unknown text compares the text itself, as paused()
    // does.
    for (const auto &c : kCodes) {
        if (speed == c.text) return c.code;
    }
    return 0;
}

// A missing check_info is replaced by an empty one, so m_gb_check_info is never null after
// construction. The device data time-out depends on the transport: 6 s for UDP, 25 s for TCP.
Gb28181DeviceConn::Gb28181DeviceConn(const DeviceConnParams &p, ::TolmServer *server, bool udp)
    : psgate::TolmConnection(p.fd, p.log_handle, CONN_TOLM, server, false),
      m_udp(udp),
      m_cls(udp ? "GB28181UdpConn" : "GB28181ConnTcp"),
      m_local_port(p.port),
      m_gb_check_info(p.check_info ? p.check_info : std::make_shared<GbCkeckInfo>()),
      m_owner(p.owner),
      m_device_data_timeout(udp ? GB_UDP_DEVICE_DATA_TIMEOUT_MS : GB_TCP_DEVICE_DATA_TIMEOUT_MS)
{
    m_role = TOLM_ROLE_DEV;
    m_identity.set_play_mode(p.play_mode);
    m_identity.stream_name = p.stream_name;
    set_session_facts(p.device_id, p.channel_index, p.stream_id, p.session_id);
    // A helper manager starts listening without talk parameters: keep the
    // defaults then, but take the SSRC.
    if (p.owner != nullptr && dynamic_cast<TolmConnectionHelperManager *>(p.owner) != nullptr) {
        m_rtp_info = TALKINFO();
        m_rtp_info.ssrc = p.talk.ssrc;
    } else {
        m_rtp_info = p.talk;
    }
    // This value stays in use for talk, where it becomes the muxer's SSRC. In the other modes
    // start_common replaces it with the Source's.
    m_ssrc = m_rtp_info.ssrc;
    uint64_t now = get_system_ms();
    // The timers count from construction. Left at zero, they would make the first time-out pass
    // measure silence from the clock's origin and stop a stream that has just begun.
    m_client_check_ms = m_data_check_ms = m_last_keep_alive_ms = m_last_recv_keep_alive_ms = now;
    m_last_recv_ms = m_last_send_ms = now;
    m_recv_timeout = m_send_timeout = TOLM_DEFAULT_TIMEOUT_MS;
}

Gb28181DeviceConn::~Gb28181DeviceConn()
{
    m_worker = nullptr;
    // start_common normally has deleted the owner and cleared the pointer already. This delete
    // covers a connection that is destroyed without having got that far.
    delete m_owner;
    m_owner = nullptr;
    delete m_rtp_ps_demuxer;
    delete m_rtp_ps_muxer;
    delete m_audio_remuxer;
}

std::string Gb28181DeviceConn::get_cli_speed() const
{
    return m_cli_speed;
}

std::string Gb28181DeviceConn::get_req_speed() const
{
    return m_req_speed;
}

int Gb28181DeviceConn::get_skip_state() const
{
    return m_skip_state;
}

bool Gb28181DeviceConn::get_vod_wait_i_frame() const
{
    return m_vod_wait_i_frame;
}

uint64_t Gb28181DeviceConn::get_first_frame_timestamp() const
{
    return m_first_frame_timestamp;
}

uint64_t Gb28181DeviceConn::get_last_frame_timestamp() const
{
    return m_last_frame_timestamp;
}

// Two speeds are checked because there are two ways to pause. A client's pause sets both to "0",
// while an accepted "playback_cache_pause" changes just m_req_speed and leaves m_cli_speed at,
// say, "1".
bool Gb28181DeviceConn::paused() const { return m_req_speed == "0" || m_cli_speed == "0"; }

// Attaches the connection to its worker and Source and builds the demuxer (and for talk the
// muxer). The order counts: the Source must have accepted the connection before events can reach
// the clients, and the mode's settings are taken from it. After -1 the caller must not go on with
// the start, as the connection is closed or was told to close.
int Gb28181DeviceConn::start_common(::TolmWorker *worker, const char *cls)
{
    TOLM_LOG_INFO(m_log_handle, "%s conn start success, m_ovqno:%s m_ssrc:%u", cls, stream_name_log_form().c_str(),
                  (unsigned)m_ssrc.load());
    m_worker = worker;
    worker->add_conn(this);
    // Deleting the creator stops and closes the stream's other sockets.
    delete m_owner;
    m_owner = nullptr;

    ::Source *base = worker->find(m_identity.play_mode, m_identity.stream_name);
    auto *src = dynamic_cast<PsgateSource *>(base);
    if (src == nullptr) {
        TOLM_LOG_ERROR(m_log_handle, "ovqno=%s, %s find source failed ", stream_name_log_form().c_str(),
                       m_udp ? "GB28181UdpConn" : "GB28181TcpConn");
        conn_close();
        return -1;
    }
    if (src->add_device_conn(this) != 0) {
        // The Source told this connection to close (a device side exists).
        TOLM_LOG_ERROR(m_log_handle, "%s conn start failed, close already, m_ovqno:%s, m_source:%p", cls,
                       stream_name_log_form().c_str(), (void *)src);
        if (m_fd >= 0 || m_local_port) conn_close();
        return -1;
    }
    // Set once the Source has accepted the connection, not before. notify_client_device_event,
    // send_to_clients and control_check_timeout all test this pointer, so on the failure paths
    // above nothing is sent to clients that belong to another device connection.
    m_ps_source = src;
    src->dec_pending();
    TOLM_LOG_INFO(m_log_handle, "%s conn start success, m_ovqno:%s, m_source:%p", cls, stream_name_log_form().c_str(),
                  (void *)src);
    // Descriptor 0 is refused as well as negative ones. The test comes after the Source is
    // attached because the offline event, with code 8, travels to the clients through it.
    if (m_fd < 1) {
        TOLM_LOG_ERROR(m_log_handle, "%s conn start failed, m_ovqno:%s, m_fd:%d", cls, stream_name_log_form().c_str(),
                       m_fd);
        notify_client_device_event(PS_EVENT_DEVICE_OFFLINE, 8);
        conn_close();
        return -1;
    }
    // A recording or a talk exists for its client, so it is closed if that client left while the
    // camera was connecting. A live stream goes on without clients until the client time-out in
    // control_check_timeout.
    if (m_identity.mode != PlayMode::live && src->get_tolm_client_count() == 0) {
        TOLM_LOG_INFO(m_log_handle, "%s conn check player disconnect,close this conction, m_ovqno:%s, m_fd:%d", cls,
                      stream_name_log_form().c_str(), m_fd);
        conn_close();
        return -1;
    }
    SessionSettings st = session_settings(m_server);
    SessionTimeouts to = st.timeouts_of(m_identity.play_mode);
    m_rtp_ps_demuxer = new RtpPsDemuxer(m_log_handle, this, st.calculate_lost_rate);
    m_rtp_ps_demuxer->set_stream_mode(m_identity.mode);
    int r;
    if (m_identity.mode == PlayMode::talk) {
        r = m_rtp_ps_demuxer->rtp_ps_demuxer_init(8, "G7221");
        if (r == 0) {
            m_rtp_ps_muxer = new RtpPsMuxer(m_log_handle, this);
            // A negative rtp_payload means that no payload type was set, and 8 is used in its
            // place.
            int pt = m_rtp_info.rtp_payload < 0 ? 8 : m_rtp_info.rtp_payload;
            r = m_rtp_ps_muxer->rtp_ps_muxer_init(pt, "MP2P", m_udp ? "udp" : "tcp", m_ssrc);
        }
        // Replaces the member's default of 15 s, with 30 s when the settings give no positive
        // value. control_check_timeout applies this time-out in talk mode alone.
        m_data_timeout = to.data_timeout > 0 ? to.data_timeout : 30000;
    } else {
        // Outside talk the Source holds the SSRC and the span. The confirmed start begins as the
        // requested one and is replaced when an answer from unitdesk names another, see
        // process_http_client_resp.
        m_ssrc = src->get_ssrc();
        m_identity.start_time = src->get_start_time();
        m_identity.end_time = src->get_end_time();
        m_confirmed_start_time = m_identity.start_time;
        r = m_rtp_ps_demuxer->rtp_ps_demuxer_init(99, "MP2P");
    }
    if (r != 0) {
        TOLM_LOG_ERROR(m_log_handle, "rtp ps muxer init error.");
        conn_close();
        return -1;
    }
    m_client_timeout = to.client_timeout > 0 ? to.client_timeout : 30000;
    return 0;
}

int Gb28181DeviceConn::notify_device_client_offline()
{
    conn_close();
    return 0;
}

// An event raised before the Source is attached is dropped, and the 0 returned then does not mean
// that a client got it.
int Gb28181DeviceConn::notify_client_device_event(int type, int event)
{
    if (m_role == TOLM_ROLE_DEV && m_ps_source) return m_ps_source->notify_client_device_event(type, event);
    return 0;
}

// The transport text is ignored. A new span also discards a start time that unitdesk had confirmed
// for the old one, so progress and end are reckoned from the new start until another answer
// corrects it.
void Gb28181DeviceConn::set_gb28181_info(uint32_t ssrc, const std::string &, const std::string &start_time,
                                         const std::string &end_time)
{
    // The span texts are read by the playback step (worker thread).
    m_ssrc = ssrc;
    m_identity.start_time = start_time;
    m_confirmed_start_time = start_time;
    m_identity.end_time = end_time;
}

void Gb28181DeviceConn::on_bye_callback()
{
    // A camera's BYE ends the stream: on the worker thread for TCP, and
    // through an atomic flag the UDP send pass reads (the receive thread
    // must not close).
    if (m_udp) {
        m_bye = true;
    } else {
        conn_close();
    }
}

// Returns the fields without the enclosing braces, which send_cmd adds, so a caller can append
// more after a comma. With the span, the start sent is the confirmed one, not the one first
// requested.
std::string Gb28181DeviceConn::base_fields(bool with_span) const
{
    std::string s = jstr("session_id", m_session_id) + "," + jstr("device_id", m_identity.device_id) + "," +
                    jnum("channel_index", m_channel_index);
    if (with_span)
        s.append(",")
            .append(jstr("start_time", m_confirmed_start_time))
            .append(",")
            .append(jstr("end_time", m_identity.end_time));
    return s;
}

// A body over 511 bytes is refused whole, as a cut one would not be valid JSON. The extra text is
// no part of the body: the answer handler gets it as m_extra and reads the new speed from it. What
// -1 leads to is up to the caller: client commands close the connection, the cache speed and
// key-frame requests just report it.
int Gb28181DeviceConn::send_cmd(const std::string &method, const std::string &param_json, const std::string &extra)
{
    std::string body = unitdesk_cmd_body(method, "{" + param_json + "}", get_system_ms());
    if (body.size() > GB_CMD_BODY_MAX) {
        TOLM_LOG_ERROR(m_log_handle, "request too long for unitdesk, method:%s", method.c_str());
        return -1;
    }
    return send_cmd_to_unitdesk(body, method, extra);
}

// Turns a message into one that can be sent, which the caller then owns, or returns null after
// freeing whatever was allocated. Callers can hand the result straight to send_to_clients, which
// accepts null.
OstnetSharedPtrMessage *Gb28181DeviceConn::encode(::TolmMessage &m, const char *what)
{
    char *buf = nullptr;
    int len = 0;
    if (!m.encoder(buf, len) || buf == nullptr) {
        delete[] buf;
        TOLM_LOG_ERROR(m_log_handle, "%s", what);
        return nullptr;
    }
    auto *msg = new OstnetSharedPtrMessage();
    // A failed create leaves the encoder's buffer to be freed here; after a successful one the
    // message is answerable for it and it must not be freed again.
    if (msg->create(buf, len) != 0) {
        delete[] buf;
        delete msg;
        return nullptr;
    }
    msg->set_data_type(m.get_msg_type());
    return msg;
}

// Takes ownership: the message is deleted even when no Source is attached, and a caller must not
// touch it afterwards. The Source must be finished with the pointer when its call returns.
void Gb28181DeviceConn::send_to_clients(OstnetSharedPtrMessage *msg, bool key)
{
    if (msg == nullptr) return;
    if (m_ps_source) m_ps_source->send_to_all_client(msg, key);
    delete msg;
}

// Gives the span in seconds since the epoch, while frame timestamps and reset_start are in
// milliseconds, so callers multiply by 1000. The confirmed start is preferred to the requested
// one, and a text that yields no positive time counts as 0.
void Gb28181DeviceConn::span_seconds(uint64_t &s, uint64_t &e)
{
    const std::string &st = m_confirmed_start_time.empty() ? m_identity.start_time : m_confirmed_start_time;
    time_t ss = TolmTime::date_2_time(st.c_str());
    time_t ee = TolmTime::date_2_time(m_identity.end_time.c_str());
    s = ss > 0 ? (uint64_t)ss : 0;
    e = ee > 0 ? (uint64_t)ee : 0;
}

int Gb28181DeviceConn::on_message(OstnetSharedPtrMessage *msg, bool)
{
    if (msg == nullptr || msg->data_len() <= 0) return 0;
    TolmMessageHeader hdr;
    if (!::TolmMessage::decode_header(msg->data(), msg->data_len(), &hdr)) return 0;
    // Refreshed by any message with a readable header, even one that is ignored below. In talk
    // mode this is what keeps the 782 time-out from firing, so a client that sends audio or
    // commands holds the session open.
    m_data_check_ms = get_current_ms();
    // Commands reach the camera only in the modes they belong to: playback
    // control for recordings, talk commands for talk.
    bool recording = play_mode_is_recording(m_identity.mode);
    switch (hdr.nMsgType) {
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED:
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP:
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME:
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START:
        if (!recording) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS,
                             "ovqno=%s, playback command 0x%04x ignored in mode %s", stream_name_log_form().c_str(),
                             hdr.nMsgType, m_identity.play_mode.c_str());
            return 0;
        }
        break;
    case TOLM_MESSAGE_TYPE_CMD_TALK_START:
    case TOLM_MESSAGE_TYPE_CMD_TALK_STOP:
        if (m_identity.mode != PlayMode::talk) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS,
                             "ovqno=%s, talk command 0x%04x ignored in mode %s", stream_name_log_form().c_str(),
                             hdr.nMsgType, m_identity.play_mode.c_str());
            return 0;
        }
        break;
    default:
        break;
    }
    switch (hdr.nMsgType) {
    case TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME:
        talk_input(msg);
        return 0;
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED: {
        TolmMessagePayloadPlaybackSpeedReq req;
        if (!req.decoder(msg->data(), msg->data_len())) return 0;
        std::string speed = req.get_playback_speed();
        std::string method;
        {
            // m_cli_speed changes when unitdesk's answer arrives, not when the request leaves, so
            // a repeat is dropped here once the speed is in force. Nothing about the playback
            // state may change before that answer, because a refused request leaves the old speed
            // running.
            if (speed == m_cli_speed) return 0;
        }
        std::string param = base_fields(true);
        if (speed == "0") {
            method = "playback_pause";
        } else {
            method = "playback_speed";
            param.append(",").append(jstr("speed", speed));
        }
        // The speed is passed as the extra text too. For a pause this is the one place it appears,
        // and without it the answer handler would not set the speeds to "0".
        if (send_cmd(method, param, speed) != 0) {
            conn_close();
            TOLM_LOG_ERROR(m_log_handle, "payload:%s send to unitdesk failed.", method.c_str());
            return -1;
        }
        return 0;
    }
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP:
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME: {
        uint64_t pos = 0;
        if (hdr.nMsgType == TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP) {
            // A player's seek (RTMP, RTSP) gives its position in the replay,
            // in milliseconds from its start; the camera is asked by time, so
            // the position becomes the time it falls on.
            TolmMessagePayloadPlaybackSkipReq req;
            if (!req.decoder(msg->data(), msg->data_len())) return 0;
            int32_t offset = req.get_playback_skip_start_pos();
            uint64_t s, e;
            {
                span_seconds(s, e);
            }
            // A negative offset counts as the start of the recording. With a start of 1700000000 s
            // and an offset of 90000 ms, pos is 1700000090000, and the request below carries
            // start_pos "1700000090".
            pos = s * 1000 + (offset > 0 ? (uint64_t)offset : 0);
        } else {
            TolmMessagePayloadPlaybackStartTimeReq req;
            if (!req.decoder(msg->data(), msg->data_len())) return 0;
            pos = req.get_playback_start_pos();
        }
        {
            // m_skip_state is -1 with no seek under way, 0 while the answer is awaited, 1 once
            // accepted and 2 once refused. It returns to -1 with a later video frame in
            // playback_step. A second seek before that is dropped, since it would overwrite
            // m_skip_pos_ms, which the answer to the first one still needs.
            if (m_skip_state != -1) {
                TOLM_LOG_ERROR(m_log_handle, "playback skip is in progress, ignore this. linkid: %s, device_id: %s",
                               m_session_id.c_str(), m_identity.device_id.c_str());
                return 0;
            }
            m_skip_state = 0;
            m_skip_pos_ms = pos;
            uint64_t s, e;
            span_seconds(s, e);
            TOLM_LOG_INFO(m_log_handle,
                          "vod_start_time:%llu first_frame_timestamp:%llu last_frame_timestamp:%llu start_pos:%llu",
                          (unsigned long long)(s * 1000), (unsigned long long)m_first_frame_timestamp,
                          (unsigned long long)m_last_frame_timestamp, (unsigned long long)pos);
        }
        std::string param = base_fields(true) + "," + jstr("start_pos", std::to_string(pos / 1000));
        if (send_cmd("playback_skip", param, "") != 0) {
            conn_close();
            TOLM_LOG_ERROR(m_log_handle, "payload:%s send to unitdesk failed.", "playback_skip");
            return -1;
        }
        return 0;
    }
    // Answered from the known span without asking unitdesk. The duration is in milliseconds: a
    // recording of 60 s gives 60000.
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START: {
        time_t s = TolmTime::date_2_time(m_identity.start_time.c_str());
        time_t e = TolmTime::date_2_time(m_identity.end_time.c_str());
        TolmMessagePayloadPlaybackFileDuration d;
        d.set_playback_file_duration((int32_t)((e - s) * 1000));
        send_to_clients(encode(d, "TolmMessagePayloadPlaybackFileDuration encoder error"), false);
        return 0;
    }
    // The client gets result 0 at once and unitdesk is not asked. A talk stop works the other way
    // round: its response goes out when unitdesk has answered "talk_stop".
    case TOLM_MESSAGE_TYPE_CMD_TALK_START: {
        TolmMessagePayloadRes res;
        res.set_msg_type(TOLM_MESSAGE_TYPE_CMD_TALK_START_RES);
        res.set_response_result(0);
        OstnetSharedPtrMessage *m = encode(res, "send_common_cmd_res encode failed");
        if (m == nullptr) {
            TOLM_LOG_ERROR(m_log_handle, "send_common_cmd_res:%d encode failed", 525);
            conn_close();
            return -1;
        }
        send_to_clients(m, false);
        return 0;
    }
    case TOLM_MESSAGE_TYPE_CMD_TALK_STOP:
        // Not marked as the stop: the close sends "talk_stop" once more.
        if (send_cmd("talk_stop", base_fields(false), "") != 0) {
            conn_close();
            TOLM_LOG_ERROR(m_log_handle, "payload:%s send to unitdesk failed.", "talk_stop");
            return -1;
        }
        return 0;
    default:
        return 0;
    }
}

// Changes the speed on the stream's own account rather than by a client's command. It uses the
// playback_cache_* methods, and a failed send is returned to the caller without closing the
// connection.
int Gb28181DeviceConn::notify_device_vod_play_or_pause(const std::string &speed)
{
    std::string method;
    {
        TOLM_LOG_WARN(m_log_handle, "notify_device_vod_play_or_pause speed:%s, m_cli_speed:%s", speed.c_str(),
                      m_cli_speed.c_str());
        // Compared with m_req_speed, not m_cli_speed. After a cache pause at normal speed
        // m_cli_speed is still "1", so a resume at "1" would look like a repeat and the camera
        // would stay paused.
        if (speed == m_req_speed) return 0;
    }
    std::string param = base_fields(true);
    if (speed == "0") {
        method = "playback_cache_pause";
    } else {
        method = "playback_cache_speed";
        param.append(",").append(jstr("speed", speed));
    }
    if (send_cmd(method, param, speed) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "notify_device_vod_play_or_pause payload:%s send to unitdesk failed.",
                       method.c_str());
        return -1;
    }
    return 0;
}

int Gb28181DeviceConn::notify_device_client_online()
{
    // A client that joins a running live stream can't decode until a key frame comes, so the
    // camera is asked for one. Recordings need nothing here.
    if (m_identity.mode == PlayMode::live) {
        std::string param = base_fields(false) + "," + jnum("stream_id", m_stream_id);
        if (send_cmd("req_i_frame", param, "") != 0) {
            TOLM_LOG_ERROR(m_log_handle, "notify_device_client_online payload:%s send to unitdesk failed.",
                           "req_i_frame");
            return -1;
        }
    } else if (m_identity.mode == PlayMode::talk) {
        TOLM_LOG_WARN(m_log_handle, "Cannot be here when talk");
    }
    return 0;
}

int Gb28181DeviceConn::process_http_client_resp(HttpClientResp *resp)
{
    // Answers meant for another connection, and those that arrive once a close is requested, must
    // not change the state. This function itself asks for a close through m_close_requested and
    // does not call conn_close.
    if (resp == nullptr || resp->m_conn != this || m_close_requested) return 0;
    const std::string &req_method = resp->m_api_method;
    if (resp->m_resp_status != 200) {
        if (m_udp)
            TOLM_LOG_ERROR(m_log_handle, "TolmConnTolm http resp error. status:%d, method\xEF\xBC\x9A%s, body:%s",
                           resp->m_resp_status, req_method.c_str(), resp->m_body.c_str());
        else
            TOLM_LOG_ERROR(m_log_handle, "TolmConnTolm http resp error. status:%d, method:%s, body:%s",
                           resp->m_resp_status, req_method.c_str(), resp->m_body.c_str());
        // A failed keep-alive is tolerated, but it does not advance m_last_recv_keep_alive_ms, so
        // a run of them still ends the stream through keep_alive(). Any other request that fails
        // at HTTP level ends it here.
        if (req_method != "keep_alive") m_close_requested = true;
        return 0;
    }
    UnitdeskAnswer answer(resp->m_resp_status, resp->m_body.data(), resp->m_body.size());
    if (!answer.is_object()) {
        TOLM_LOG_ERROR(m_log_handle, "TolmConnTolm http resp parse error. status:%d, body:%s", resp->m_resp_status,
                       resp->m_body.c_str());
        return 0;
    }
    // Taken before the answer is handled, so it applies even if that reports an error. A text that
    // is not 14 characters long, or an absent one, leaves the confirmed start as it was; the
    // requested start in m_identity is kept either way.
    const std::string st = answer.result_string("start_time");
    if (st.size() == 14 && play_mode_is_recording(m_identity.mode)) {
        if (m_identity.start_time != st)
            TOLM_LOG_INFO(m_log_handle, "update vod start time:%s , prev start time:%s", st.c_str(),
                          m_identity.start_time.c_str());
        m_confirmed_start_time = st;
    }
    if (handle_https_resp(answer.method(), answer.errorcode(), answer.message(), resp->m_extra) < 0) {
        TOLM_LOG_ERROR(m_log_handle, "TolmConnTolm handle http resp error.connection will close, body:%s",
                       resp->m_body.c_str());
        m_close_requested = true;
    }
    return 0;
}

int Gb28181DeviceConn::handle_https_resp(const std::string &method, int errorcode, const std::string &message,
                                         const std::string &extra)
{
    if (errorcode != 0) {
        TOLM_LOG_ERROR(m_log_handle, "Https request %s failed, error:%d, msg:%s", method.c_str(), errorcode,
                       message.c_str());
        // A refused seek does not end the replay. State 2 is cleared by the next video frame with
        // the time base untouched, and new seeks are ignored until then.
        if (method == "playback_skip") {
            m_skip_state = 2;
            return 0;
        }
        // These failures leave the stream usable: the speeds have not been changed yet, so
        // playback goes on as before. A method not listed, such as "talk_stop", returns -1, on
        // which process_http_client_resp requests the close.
        static const char *kTolerated[] = {"keep_alive",   "req_i_frame",          "playback_pause",
                                           "playback_speed", "playback_cache_pause", "playback_cache_speed"};
        for (const char *t : kTolerated) {
            if (method == t) return 0;
        }
        return -1;
    }
    uint64_t now = get_current_ms();
    if (method == "realtime_stop" || method == "playback_stop") {
        if (m_udp) m_close_requested = true;
    } else if (method == "playback_pause" || method == "playback_speed") {
        if (!extra.empty() && get_vod_speed(extra) != get_vod_speed(m_cli_speed)) {
            int oldc = get_vod_speed(m_cli_speed), newc = get_vod_speed(extra);
            TOLM_LOG_WARN(m_log_handle, "vod speed switch from %d to %d", oldc, newc);
            // At high speed playback_step drops all but frames of type 250, so the frames that
            // follow a slowdown may depend on ones the client never got. From "4" to "1" (102 to
            // 100) the wait is set; from "4" to "8" (102 to 103) it is not. From "4" to "0" it is
            // set too and lasts through the pause until a key frame comes.
            if (is_high(oldc) && !is_high(newc) && newc != 105) {
                TOLM_LOG_WARN(m_log_handle, "high speed to low speed need to wait i frame");
                m_vod_wait_i_frame = true;
            }
            m_req_speed = extra;
            m_cli_speed = extra;
        }
    } else if (method == "playback_skip") {
        // Frames from before the seek may still be arriving, and those after it need a key frame
        // to start from. State 1 then makes the next video frame let through the new time base,
        // and reset_start holds the moment in the recording that this base stands for.
        m_vod_wait_i_frame = true;
        m_skip_state = 1;
        reset_start = m_skip_pos_ms;
        m_reset_start_valid = true;
    } else if (method == "keep_alive") {
        m_last_recv_keep_alive_ms = now;
        bool p;
        {
            p = paused();
        }
        // A paused camera sends no media, so an answered keep-alive counts as a sign of life. The
        // keep-alive interval of 5 s is shorter than the 6 s UDP device data time-out, which lets
        // these refreshes bridge a pause.
        if (p) {
            if (m_udp) m_data_check_ms = now;
            else m_last_send_ms = now;
            m_last_recv_ms = now;
        }
    } else if (method == "talk_stop") {
        TolmMessagePayloadRes res;
        res.set_msg_type(TOLM_MESSAGE_TYPE_CMD_TALK_STOP_RES);
        res.set_response_result(0);
        OstnetSharedPtrMessage *m = encode(res, "send_common_cmd_res encode failed");
        if (m == nullptr) {
            TOLM_LOG_ERROR(m_log_handle, "send_common_cmd_res:%d encode failed", 527);
            return -1;
        }
        send_to_clients(m, false);
        if (m_udp) m_close_requested = true;
    } else if (method == "playback_cache_pause") {
        // m_cli_speed is left alone on purpose: it remembers the speed the client chose, while
        // paused() already reports the pause through m_req_speed.
        if (!extra.empty()) m_req_speed = extra;
    } else if (method == "playback_cache_speed") {
        if (!extra.empty()) {
            m_req_speed = extra;
            // A resume at the speed held before the cache pause finds both equal, so no key frame
            // is waited for and the picture continues where it stopped.
            if (m_req_speed != m_cli_speed) {
                int oldc = get_vod_speed(m_cli_speed), newc = get_vod_speed(m_req_speed);
                TOLM_LOG_WARN(m_log_handle, "playback_cache_speed vod speed switch from %d to %d", oldc, newc);
                if (is_high(oldc) && !is_high(newc) && newc != 105) {
                    TOLM_LOG_WARN(m_log_handle, "high speed to low speed need to wait i frame");
                    m_vod_wait_i_frame = true;
                }
                m_cli_speed = m_req_speed;
            }
        }
    }
    return 0;
}

// Decides on one frame of a recording and keeps its clock; other modes pass everything. The order
// matters: the key-frame wait comes first, then the time bookkeeping, then the high-speed
// thinning, so video frames thinned out still move the position. A progress notice is made just
// for a video frame that is let through.
bool Gb28181DeviceConn::playback_step(bool key, int frame_type, uint64_t ts, uint64_t now,
                                      OstnetSharedPtrMessage **notice)
{
    *notice = nullptr;
    if (!play_mode_is_recording(m_identity.mode)) return true;
    bool video = frame_type == 250 || frame_type == 251;
    auto first_frame = [&] {
        if (video && m_first_frame_timestamp == 0) {
            m_first_frame_timestamp = ts;
            m_prev_frame_timestamp = ts;
            if (m_udp) {
                m_rebase_ts = 0;
                m_rebase_last = 0;
            }
        }
    };
    // For UDP the first video frame sets the time base even if the key-frame wait then drops it.
    // For TCP, further down, a frame has to pass the wait first. A first timestamp of 0 means that
    // none is set yet.
    if (m_udp) first_frame();
    if (m_vod_wait_i_frame) {
        if (!key) {
            TOLM_LOG_WARN(m_log_handle, "m_vod_wait_i_frame:%d, wait for vod i frame, timestamp:%lu",
                          (int)m_vod_wait_i_frame, (unsigned long)ts);
            return false;
        }
        TOLM_LOG_WARN(m_log_handle, "m_vod_wait_i_frame:%d, i frame comes, timestamp:%lu", (int)m_vod_wait_i_frame,
                      (unsigned long)ts);
        m_vod_wait_i_frame = false;
    }
    if (!m_udp) first_frame();
    if (video) {
        if (m_skip_state == 1) {
            m_rebase_ts = 0;
            m_rebase_last = 0;
            m_first_frame_timestamp = ts;
            m_skip_state = -1;
        } else {
            if (m_skip_state == 2) m_skip_state = -1;
            // A timestamp more than 2 s behind the previous one is taken as the camera restarting
            // its clock; smaller steps back are let be. If 50000 is followed by 1000, m_rebase_ts
            // becomes 1000 and m_rebase_last 50000, so this frame counts as 50000 and the next, at
            // 1040, as 50040. The position never falls back to the start.
            if (ts + 2000 < m_prev_frame_timestamp) {
                m_rebase_ts = ts;
                m_rebase_last = m_last_frame_timestamp;
            }
        }
        m_prev_frame_timestamp = ts;
        m_last_frame_timestamp = ts + m_rebase_last - m_rebase_ts;
    }
    int code = get_vod_speed(m_cli_speed);
    // Over UDP this applies to all recordings, over TCP to the vod mode alone. Audio is dropped as
    // well, since its type is not 250.
    if (is_high(code) && frame_type != 250 && (m_udp || m_identity.mode == PlayMode::vod)) return false;
    if (!video) return true;
    // The first video frame just starts the progress clock, so the first notice follows one
    // interval later.
    if (!m_progress_started) {
        m_progress_started = true;
        m_last_progress_ms = now;
        return true;
    }
    uint64_t interval = code == 101 ? 490 : is_high(code) ? 1 : 1000;
    if (now > m_last_progress_ms + interval) {
        m_last_progress_ms = now;
        uint64_t s, e;
        span_seconds(s, e);
        // Without an accepted seek this is worked out anew each time, because an answer from
        // unitdesk may have moved the confirmed start meanwhile.
        if (!(m_reset_start_valid && reset_start != 0)) reset_start = s * 1000;
        TolmMessagePayloadPlaybackProgressInfo info;
        info.set_playback_file_duration((int32_t)((e - s) * 1000));
        // The date is the base moment plus the media time passed since the base frame. After a
        // seek to 1700000090000, with a first timestamp of 5000 and a last of 8000, it is
        // 1700000093000.
        info.set_playback_cur_date_time(reset_start + m_last_frame_timestamp - m_first_frame_timestamp);
        info.set_playback_cur_time((int32_t)(m_last_frame_timestamp - m_first_frame_timestamp));
        TOLM_LOG_INFO(m_log_handle,
                      "timestamp:%lu,m_first_frame_timestamp:%lu, m_last_frame_timestamp:%lu, time_start:%lu, "
                      "reset_start:%llu, time_end:%lu",
                      (unsigned long)ts, (unsigned long)m_first_frame_timestamp,
                      (unsigned long)m_last_frame_timestamp, (unsigned long)s, (unsigned long long)reset_start,
                      (unsigned long)e);
        *notice = encode(info, "TolmMessagePayloadPlaybackProgressInfo encoder error.");
    }
    return true;
}

void Gb28181DeviceConn::on_tolm_frame_callback(OstnetSharedPtrMessage &msg, bool key, int frame_type,
                                               uint64_t timestamp_ms)
{
    OstnetSharedPtrMessage *notice = nullptr;
    {
        if (!playback_step(key, frame_type, timestamp_ms, get_system_ms(), &notice)) return;
    }
    // The notice goes ahead of the frame it was worked out from. deliver takes ownership of what
    // it gets, so the frame, which belongs to the demuxer, is passed as a copy; if the copy fails,
    // this frame is skipped.
    if (notice) deliver(notice, false);
    OstnetSharedPtrMessage *copy = msg.copy();
    if (copy) deliver(copy, key);
}

// Tells a recording that played to its end from a camera that dropped out, with 5 s of tolerance.
// For a span of 3600 s without a seek, 3595000 ms of media are enough; after a seek to 3000 s,
// 595000. The sums are signed because a seek into the last 5 s makes the wanted length negative,
// which then counts as over even without a frame.
int Gb28181DeviceConn::close_reason()
{
    if (!play_mode_is_recording(m_identity.mode)) return PS_DEVICE_LEFT_CLOSED;
    uint64_t s, e;
    span_seconds(s, e);
    uint64_t rs = (m_reset_start_valid && reset_start != 0) ? reset_start : s * 1000;
    int64_t got = (int64_t)(m_last_frame_timestamp - m_first_frame_timestamp);
    int64_t want = (int64_t)(e * 1000) - (int64_t)rs - 5000;
    return got >= want ? PS_DEVICE_LEFT_PLAYBACK_OVER : PS_DEVICE_LEFT_CLOSED;
}

int Gb28181DeviceConn::keep_alive()
{
    uint64_t now = get_current_ms();
    // A pass that sends a request returns without judging the answers; that is left to the passes
    // in between.
    if (m_last_keep_alive_ms + (uint64_t)m_keep_alive_timeout < now) {
        m_last_keep_alive_ms = now;
        std::string param = base_fields(false) + "," + jnum("stream_id", m_stream_id) + "," +
                            jstr("start_time", m_confirmed_start_time) + "," + jstr("end_time", m_identity.end_time);
        if (send_cmd("keep_alive", param, "") != 0) {
            TOLM_LOG_ERROR(m_log_handle, "payload:%s send to unitdesk failed.", "keep_alive");
            return -1;
        }
        return 0;
    }
    // Measured against the last request, not the present time, so silence counts only as far as
    // requests went out. With the last answer and request both at 0 ms, requests follow at about
    // 5001, 10002 and 15003; 15000 is below 15003, so the pass after the third unanswered one
    // returns -1.
    if (m_last_recv_keep_alive_ms + 3ull * (uint64_t)m_keep_alive_timeout < m_last_keep_alive_ms) {
        TOLM_LOG_ERROR(m_log_handle,
                       "keep alive timeout, m_last_recv_keep_alive_ms:%lu, m_last_keep_alive_ms:%lu, "
                       "m_keep_alive_timeout:%d",
                       (unsigned long)m_last_recv_keep_alive_ms, (unsigned long)m_last_keep_alive_ms,
                       m_keep_alive_timeout);
        return -1;
    }
    return 0;
}

// Runs on each send pass. Several time-outs may fall due together, and the last one found is the
// type logged: keep-alive (773) over talk data (782) over missing clients (779). Each of them
// leads to the same stream stop.
void Gb28181DeviceConn::control_check_timeout()
{
    if (m_ps_source == nullptr) return;
    uint64_t now = get_current_ms();
    int type = 0;
    if (m_ps_source->get_tolm_client_count() > 0) {
        m_client_check_ms = now;
    } else if (m_client_check_ms + (uint64_t)m_client_timeout < now) {
        // Restarting the timer keeps the passes that follow from reporting the same time-out again
        // while the stop is under way.
        m_client_check_ms = now;
        type = 779;
    }
    if (m_identity.mode == PlayMode::talk) {
        if (m_data_check_ms + (uint64_t)m_data_timeout < now) {
            m_data_check_ms = now;
            type = 782;
        }
        // In talk the audio goes towards the camera, which may send nothing back, so its silence
        // is not measured by itself: the receive time simply follows the send time.
        m_last_recv_ms = m_last_send_ms;
    }
    if (keep_alive() != 0) type = 773;
    if (play_mode_is_recording(m_identity.mode) && !m_playback_over_sent &&
        m_last_recv_ms + (uint64_t)m_device_data_timeout < now) {
        bool over;
        uint64_t s, e;
        {
            span_seconds(s, e);
            if (!(m_reset_start_valid && reset_start != 0)) reset_start = s * 1000;
            // Silence means the end only within 5 s of it. For a span of 600 s, 596000 ms of media
            // gives 601000 against 600000 and the notice goes out; 590000 gives 595000 and the
            // silence is left to the other time-outs.
            over = m_last_frame_timestamp - m_first_frame_timestamp + 5000 >= e * 1000 - reset_start;
        }
        if (over) {
            TolmMessagePayloadPlaybackFileOver fo;
            fo.set_playback_file_duration((int32_t)(e - s));
            OstnetSharedPtrMessage *m = encode(fo, "notify_client_device_playback_over encode failed");
            // m_playback_over_sent is still false here, so a later pass tries the notice again.
            // Once it has gone out, the flag keeps it from being repeated.
            if (m == nullptr) return;
            send_to_clients(m, false);
            TOLM_LOG_INFO(m_log_handle, "data timeout, vod send playback over.");
            m_playback_over_sent = true;
        }
    }
    if (type != 0) {
        TOLM_LOG_INFO(m_log_handle, m_udp ? "GB28181UdpConn check timeout type(%d)." : "GB28181ConnTcp check timeout type(%d).",
                      type);
        send_stream_stop();
        return;
    }
    // A paused TCP camera is silent by request, so both times are refreshed on each pass. UDP
    // relies on the answered keep-alives for this, see handle_https_resp.
    if (!m_udp && play_mode_is_recording(m_identity.mode)) {
        bool p;
        {
            p = paused();
        }
        if (p) m_last_recv_ms = m_last_send_ms = now;
    }
}

void Gb28181DeviceConn::talk_input(OstnetSharedPtrMessage *msg)
{
    if (m_rtp_ps_muxer == nullptr) return;  // every mode but talk drops client frames
    if (m_audio_remuxer) {
        // The remuxer is given a copy because msg stays with the caller. One frame written may
        // yield none, one or several converted frames, hence the loop; each is owned here and
        // deleted once the muxer has read it, whether or not that worked.
        OstnetSharedPtrMessage *c = msg->copy();
        if (c == nullptr) return;
        m_audio_remuxer->Write(c);
        for (OstnetSharedPtrMessage *out; (out = m_audio_remuxer->Read()) != nullptr;) {
            int r = m_rtp_ps_muxer->tolm_frame_input(*out, TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
            delete out;
            if (r != 0) {
                TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS, "tolm to ps rtp error");
                break;
            }
        }
        return;
    }
    if (m_rtp_ps_muxer->tolm_frame_input(*msg, TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME) != 0)
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS, "tolm to ps rtp error");
}

}  // namespace psgate
