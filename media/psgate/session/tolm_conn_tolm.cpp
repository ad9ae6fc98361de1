/*
 * Runs a Tolm client session of psgate from handshake to close. Bytes enter at parse_message, and
 * the framer passes them to on_handshake or on_session_message. Once admitted, start joins the
 * source of the stream on a worker and, if no device side is online or on its way, opens a port
 * and asks unitdesk for one. Unitdesk's answers return through process_http_client_resp, where an
 * accepted set address leads to play_start or talk_start. The source pointer, the pending request
 * flag and the borrowed port are state that these steps share; leave_source, conn_close and the
 * destructor undo them.
 */
#include "tolm_conn_tolm.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/tolm_log.h"
#include "connection_helper.h"
#include "gb_udp_conn_close_mgr.h"
#include "net/http_client.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "platform/media_url_token.h"
#include "ps_messages.h"
#include "ps_session_settings.h"
#include "ps_source.h"
#include "securec.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_shared_message.h"
#include "tolm/tolm_message.h"
#include "tolm/tolm_reader.h"
#include "transport/unitdesk_client.h"

// Unparsed bytes: the longest message short of one byte plus a whole read.
static_assert((int64_t)psgate::PS_MAX_READ_LEFT >= TOLM_HEADER_SIZE + (int64_t)TOLM_MAX_PAYLOAD_LEN - 1 + TOLM_READ_AREA_SIZE,
              "the pending bound must hold a partial message of the longest payload and the next read");
// A JSON handshake split across reads, with a read behind it, is kept whole.
static_assert(TOLM_HEADER_SIZE + (int64_t)TOLM_MAX_JSON_PAYLOAD_LEN + TOLM_READ_AREA_SIZE <= psgate::PS_MAX_READ_LEFT,
              "a JSON handshake split across reads must fit the pending bound");

namespace psgate {

namespace {

// A null object, a missing key and a value that is not a string all give an empty string, so
// callers need only one test.
std::string jtext(const cJSON *obj, const char *key)
{
    const cJSON *v = obj ? cJSON_GetObjectItemCaseSensitive(obj, key) : nullptr;
    return (cJSON_IsString(v) && v->valuestring) ? std::string(v->valuestring) : std::string();
}

// Accepts a number or a non-empty string, so both 5060 and "5060" give 5060. The default is used
// only when the key is missing, empty or of another type. A string without leading digits, such as
// "abc", gives 0 and not the default.
int jint(const cJSON *obj, const char *key, int def)
{
    const cJSON *v = obj ? cJSON_GetObjectItemCaseSensitive(obj, key) : nullptr;
    if (cJSON_IsNumber(v)) return v->valueint;
    if (cJSON_IsString(v) && v->valuestring && *v->valuestring) return atoi(v->valuestring);
    return def;
}

// The base is fixed at 10, so a leading zero does not turn the text into octal: "0100000001" gives
// 100000001. Empty text gives 0.
uint32_t ssrc_of(const std::string &text)
{
    if (text.empty()) return 0;
    return (uint32_t)strtoul(text.c_str(), nullptr, 10);
}

// Roles 1 and 3 are clients. Role 0 is handled as the device side in HandsharkResponse and
// leave_source, and token_allows refuses every role but these two.
bool is_client_role(int role) { return role == 1 || role == 3; }

TransportClientPolicy make_ps_client_policy()
{
    TransportClientPolicy p;
    p.is_client_role = is_client_role;
    p.download_alias = false;
    p.empty_grant_admits_any = false;
    p.live_clean_waits_key_frame = true;
    p.download_ignores_full_speed = true;
    p.timeout_notice_is_abort = false;
    p.timeout_close = TransportClientPolicy::TimeoutClose::close_after_grace;
    p.grace_ms = PS_TIMEOUT_CLOSE_AFTER_MS;
    return p;
}

}  // namespace

// The policy is built on first use, which the language makes thread-safe, and the reference stays
// valid for the rest of the program.
const TransportClientPolicy &ps_client_policy()
{
    static const TransportClientPolicy policy = make_ps_client_policy();
    return policy;
}

// The role is tested first, so a peer with role 0 is refused whatever modes its token grants.
bool token_allows(const std::string &token_mode, const std::string &declared_mode, int role)
{
    return is_client_role(role) && transport_token_grants(ps_client_policy(), token_mode, declared_mode);
}

::TolmConnection *new_tolm_session(int fd, int log_handle, ::TolmServer *server)
{
    // Returns null when memory runs out instead of throwing, so the caller has to test the result.
    return new (std::nothrow) TolmConnTolm(fd, log_handle, server);
}

// The check state is shared by pointer, because the port helpers and device connections made later
// hold the same object. They see the ssrc and the close mark that this session sets in it.
TolmConnTolm::TolmConnTolm(int fd, int log_handle, ::TolmServer *server)
    : TolmConnection(fd, log_handle, CONN_TOLM, server, true),
      TransportFramedSession(static_cast<::TolmConnection &>(*this)),
      m_gb_check_info(std::make_shared<GbCkeckInfo>())
{
    TOLM_LOG_INFO(m_log_handle, "TolmConnTolm construct fd:%d, this:%p", fd, (void *)this);
}

TolmConnTolm::~TolmConnTolm()
{
    // A session that was closed before has no source any more, and this step is skipped.
    if (m_ps_source) leave_source();
    // A port still held here was borrowed for talk and never passed to a helper or manager. Those
    // set m_borrow_port to -1 when they take it over, so no port is given back twice.
    if (m_borrow_port > 0) {
        TOLM_LOG_INFO(m_log_handle, "return tcp port m_borrow_port:%d", m_borrow_port);
        ::TolmConnectionHelper::return_tcp_port((uint16_t)m_borrow_port);
        m_borrow_port = -1;
    }
    TOLM_LOG_INFO(m_log_handle, "TolmConnTolm destruct ovqno=%s, this:%p", stream_name_log_form().c_str(),
                  (void *)this);
}

// ---------------------------------------------------------------- sending

int TolmConnTolm::queue_message(TolmMessage &msg)
{
    // Encoding can fail and give null, which is reported as -1; otherwise the result of the send
    // queue is passed on.
    OstnetSharedPtrMessage *m = tolm_make_shared_message(msg);
    if (!m) return -1;
    return add_send_data(m);
}

// A result of 0 accepts and -1 refuses. Only role 0 gets the server's RSA public key along with
// the answer.
int TolmConnTolm::HandsharkResponse(int result)
{
    psgate::TolmMessagePayloadRes res;
    res.set_response_result(result);
    if (m_role == 0 && m_server) {
        std::string key = m_server->get_rsa_public_key();
        res.set_public_key(key.data(), (int)key.size());
    }
    return queue_message(res);
}

// -------------------------------------------------------------- admission

void TolmConnTolm::MediaSessionInfoSync(const TokenParam *param)
{
    // Admits or refuses a session whose token has been verified. The declared mode and role were
    // stored by on_handshake, so they must be in place before this runs. It returns nothing, and a
    // caller learns the outcome from m_state. A null parameter changes nothing.
    if (!param) return;
    m_token_play_mode = param->play_mode;
    if (!token_allows(param->play_mode, m_identity.play_mode, m_role)) {
        // The token does not grant what the peer asked for.
        TOLM_LOG_ERROR(m_log_handle, "[tolm]handshake refused, play mode=%s not allowed by token mode=%s, role:%d",
                       m_identity.play_mode.c_str(), param->play_mode.c_str(), m_role);
        // The order matters: the refusal is queued, then send_timer runs, and only then does
        // conn_close clear the descriptor, after which nothing could be sent.
        HandsharkResponse(-1);
        send_timer();
        conn_close();
        return;
    }
    // The base class takes over the token's parameters before the peer is told of success. The
    // state becomes running last but one, as on_message turns away whatever comes before that, and
    // the framer then leaves the handshake stage.
    TolmConnection::MediaSessionInfoSync(param);
    HandsharkResponse(0);
    m_state = PS_SESSION_RUNNING;
    m_framer.admit();
}

TolmFramingPolicy ps_session_framing()
{
    // Before admission a peer may send no more than the JSON limit, and the larger payload limit
    // holds afterwards. The buffer bound is tied to both limits by the static assertions above, so
    // raising a limit without the bound stops the build.
    TolmFramingPolicy p;
    p.handshake_max_payload = TOLM_MAX_JSON_PAYLOAD_LEN;
    p.max_payload = TOLM_MAX_PAYLOAD_LEN;
    p.max_buffered = (size_t)PS_MAX_READ_LEFT;
    return p;
}

// A positive token result leads to admitted, or to failed if the modes do not agree. A negative
// one sends a refusal and gives refused. Zero means that the token is not known yet: nothing is
// sent, and the session is parked until its description arrives.
TolmHandshakeOutcome TolmConnTolm::on_handshake(const char *msg, int len, const TolmMessageHeader &hdr)
{
    (void)len;
    HandshakeRequest req;
    if (!decode_handshake_request(msg + TOLM_HEADER_SIZE, (int)hdr.nPayloadLength, req)) {
        // The payload carries the token, so a fixed text is logged in its place.
        TOLM_LOG_ERROR(m_log_handle, "[tolm]%s, handshake pPayloadBuff=%s decoder error stfd_:%d",
                       stream_name_log_form().c_str(), "(not shown)", m_fd);
        return TolmHandshakeOutcome::failed;
    }
    // All of this is stored before the token is checked. A parked session is admitted later
    // through MediaSessionInfoSync, which has only these members to compare with the token.
    m_identity.token = req.token;
    m_identity.set_play_mode(req.mode);
    // The client part takes the mode from the identity after the identity has set it, so the two
    // cannot differ.
    m_client.set_play_mode(m_identity.play_mode);
    m_role = req.role;
    // What the peer sends as stream name serves as the device id, and the token is checked against
    // it.
    m_identity.device_id = req.stream_name;
    if (is_client_role(m_role)) {
        m_client_public_key = req.public_key;
        m_identity.public_key = req.public_key;
    }
    SessionSettings st = session_settings(m_server);
    MediaUrlTokenManager *store = m_server ? m_server->get_token_manager() : nullptr;
    TokenParam param;
    // Starting from -1 means that a session without a server or a token store is refused.
    int ret = -1;
    if (store) {
        // The old secret is tried only after a clear refusal. A token signed with the old secret
        // gives -1 on the first call and can still pass on the second, while a result of 0 is kept
        // and the session waits.
        ret = store->VerifyToken(m_identity.device_id, m_identity.token, st.stream_secret_current, param);
        if (ret < 0) ret = store->VerifyToken(m_identity.device_id, m_identity.token, st.stream_secret_old, param);
    }
    if (ret > 0) {
        MediaSessionInfoSync(&param);
        // MediaSessionInfoSync may have refused the mode and closed the connection, and the state
        // is the only sign of that.
        if (m_state != PS_SESSION_RUNNING) return TolmHandshakeOutcome::failed;
        TOLM_LOG_INFO(m_log_handle, "[tolm]%s handshake success, play mode=%s, device id=%s, role:%d, stfd_:%d",
                      stream_name_log_form().c_str(), m_identity.play_mode.c_str(), m_identity.device_id.c_str(),
                      m_role, m_fd);
        return TolmHandshakeOutcome::admitted;
    }
    if (ret < 0) {
        HandsharkResponse(-1);
        TOLM_LOG_ERROR(m_log_handle, "[tolm]handshake failed, play mode=%s, device id=%s, role:%d, stfd_:%d",
                       m_identity.play_mode.c_str(), m_identity.device_id.c_str(), m_role, m_fd);
        return TolmHandshakeOutcome::refused;
    }
    TOLM_LOG_INFO(m_log_handle, "[tolm]handshake wait for token, device id=%s", m_identity.device_id.c_str());
    return TolmHandshakeOutcome::parked;
}

int TolmConnTolm::hand_over() { return hand_over_to(m_stream_key); }

int TolmConnTolm::parse_message(char *data, int len) { return m_framer.feed(*this, data, len); }

int TolmConnTolm::on_session_message(const char *msg, int len, const TolmMessageHeader &hdr)
{
    return recv_interlacd_message(msg, len, hdr.nMsgType);
}

// ----------------------------------------------------------------- relay

int TolmConnTolm::recv_interlacd_message(const char *msg, int len, uint16_t type)
{
    // The message starts with its header, so the payload length is what remains of len. A result
    // of 0 covers both handled and ignored messages; -1 means that a message could not be decoded,
    // copied or answered, or that a restart failed.
    const char *payload = msg + TOLM_HEADER_SIZE;
    const int plen = len - TOLM_HEADER_SIZE;
    // Copies the whole message with its header, since it is forwarded unchanged. Each branch that
    // calls this owns the copy and deletes it after send_to_device has returned.
    auto copy_msg = [&]() { return tolm_make_bytes_message(msg, len, type); };
    const bool client = is_client_role(m_role);
    switch (type) {
    case TOLM_MESSAGE_TYPE_ZUQ_FRAME_META_DATA:
        return 0;
    case TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME: {
        TolmFrameData fd;
        // Decoding comes before any test of role or mode, so a malformed frame is an error even
        // from a client whose frames would be dropped.
        if (!fd.decoder(msg, len)) {
            TOLM_LOG_ERROR(m_log_handle, "TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME decoder failed");
            return -1;
        }
        // The count is logged at frames 0, 250, 500 and so on.
        if (m_frame_count % 250 == 0)
            TOLM_LOG_INFO(m_log_handle, "tolm has proccess frame num:%d", (int)m_frame_count);
        m_frame_count++;
        // Only a talk session speaks to the device; other clients' frames
        // are not passed on.
        if (!client || !m_client.is_talk() || !m_ps_source) return 0;
        OstnetSharedPtrMessage *m = copy_msg();
        if (!m) return -1;
        m_ps_source->send_to_device(m, type, this);
        delete m;
        return 0;
    }
    case TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD: {
        TolmUserData ud(TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD);
        // The message is decoded only to reject a malformed one; its content is not used.
        if (!ud.decoder(msg, len)) {
            TOLM_LOG_ERROR(m_log_handle,
                           "TOLM_MESSAGE_TYPE_ZUQ_MEDIA_ECRYPT_PASSWD decoder failed, m_read_buf_pos - "
                           "m_cur_parsed_pos - 6:%d, m_payload_len:%d",
                           plen, plen);
            return -1;
        }
        // Only a device side delivers a password; psgate admits none over
        // Tolm, so a client's is ignored.
        return 0;
    }
    case TOLM_MESSAGE_TYPE_ZUQ_USER_MSG: {
        TolmUserData ud;
        if (!ud.decoder(msg, len)) {
            TOLM_LOG_ERROR(m_log_handle, "TOLM_MESSAGE_TYPE_ZUQ_USER_MSG decoder failed");
            return -1;
        }
        // Unlike frames and playback commands, user messages are passed on in every play mode, as
        // long as the session has a source.
        if (!m_ps_source) return 0;
        OstnetSharedPtrMessage *m = copy_msg();
        if (!m) return -1;
        m_ps_source->send_to_device(m, type, this);
        delete m;
        return 0;
    }
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED: {
        std::string speed;
        if (!decode_playback_speed(payload, plen, speed)) {
            TOLM_LOG_ERROR(m_log_handle, "TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED decoder failed");
            return -1;
        }
        // A request that on_speed_request does not want passed on ends here. Otherwise it falls
        // through and is forwarded like the commands below, where the test for a recording still
        // applies to it.
        if (!m_client.on_speed_request(speed)) return 0;
    }
        [[fallthrough]];
    // Three rules decide what reaches the device: 0x020E passes only in a talk session, 0x0209
    // passes in any mode, and the rest pass only for recordings. For example, 0x0203 from a live
    // client is dropped with result 0, so the connection stays up.
    case 0x0202: case 0x0203: case 0x0204: case 0x0205: case 0x0206: case 0x0207:
    case 0x0208: case 0x0209: case 0x020A: case 0x020B: case 0x020E: case 0x0210: {
        // The payload has no terminating zero, so the length is given to the format and the text
        // is cut at 256 bytes.
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_INFO, m_log_handle, 1000, "set to device cmd type:%d, body:%.*s", type, plen > 256 ? 256 : plen, payload);
        if (!m_ps_source) return 0;
        // Playback control belongs to recordings; talk stop to talk.
        if (type == 0x020E ? !m_client.is_talk() : (type != 0x0209 && !m_client.is_recording())) return 0;
        OstnetSharedPtrMessage *m = copy_msg();
        if (!m) return -1;
        m_ps_source->send_to_device(m, type, this);
        delete m;
        return 0;
    }
    case TOLM_MESSAGE_TYPE_CMD_TALK_START: {
        // While the device side is not online the request gets no answer and is not treated as an
        // error.
        if (!m_ps_source || !m_ps_source->is_device_online()) return 0;
        int codec;
        // The RTP payload type decides first, with 0 for G.711 u-law and 8 for A-law. Only for
        // other values does the codec name count: 97 with "PCMU" gives 2, and 97 with a name not
        // listed here gives 1.
        if (m_talk.rtp_payload == 0) codec = 2;
        else if (m_talk.rtp_payload == 8) codec = 1;
        else if (strcasecmp(m_talk.audio_codec.c_str(), "g711u") == 0 ||
                 strcasecmp(m_talk.audio_codec.c_str(), "pcmu") == 0)
            codec = 2;
        else codec = 1;
        // The sample rate, bit width and channel count are fixed, and only the codec varies with
        // the device's answer.
        std::string info = "{\"audio_codec\":" + std::to_string(codec) +
                           ", \"sample\":8000,\"bitwidth\":16,\"channel\":1}";
        psgate::TolmMessageTalkStartResp resp;
        resp.set_response_result(0);
        resp.set_talk_infomation(info.data(), (int)info.size());
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_INFO, m_log_handle, 1000, "talk start resp:%s", info.c_str());
        if (m_client.answer(resp, "talk start") != 0) {
            TOLM_LOG_ERROR(m_log_handle, "send_common_cmd_res:%d encode failed", TOLM_MESSAGE_TYPE_CMD_TALK_START_RES);
            return -1;
        }
        return 0;
    }
    case TOLM_MESSAGE_TYPE_CMD_LIVE_STREAM_TYPE_CHANGED: {
        TolmMessagePayloadLiveStreamTypeChange ch;
        if (!ch.decoder(msg, len)) {
            TOLM_LOG_ERROR(m_log_handle, "TOLM_MESSAGE_TYPE_CMD_LIVE_STREAM_TYPE_CHANGED decoder failed");
            return -1;
        }
        int st = ch.get_stream_type();
        // The new type is stored before restart, because restart builds the name of the new stream
        // from m_stream_id. A session that is not live fails in restart, and the error is passed
        // up.
        if (transport_stream_type_change_applies(st, m_stream_id)) {
            m_stream_id = st;
            m_identity.stream_type = st;
            if (restart() < 0) {
                TOLM_LOG_ERROR(m_log_handle, "restart error!");
                return -1;
            }
        }
        return 0;
    }
    case TOLM_MESSAGE_TYPE_HEARTBEAT_PING:
        return m_client.answer_ping();
    default:
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS, "%s %s recv unknown type(%d) msg.",
                         m_identity.play_mode.c_str(), stream_name_log_form().c_str(), type);
        // Unknown types are logged and ignored; a result of -1 would report them as a failure.
        return 0;
    }
}

int TolmConnTolm::on_message(OstnetSharedPtrMessage *msg, bool is_key_frame)
{
    // Nothing is queued for a session that is still waiting for its token or is already closed.
    if (!msg || m_state != PS_SESSION_RUNNING || m_fd < 0) return -1;
    return m_client.queue(msg, is_key_frame, is_client_role(m_role), m_ps_source);
}

// The result is the same in every case and tells the caller nothing about whether anything was
// resumed.
bool TolmConnTolm::check_and_enable_vod_down_talk_readable()
{
    m_client.resume_if_drained(is_client_role(m_role), m_ps_source);
    return true;
}

void TolmConnTolm::check_keep_alive()
{
    TolmConnection::check_keep_alive();
    // The check of the base class may have closed the connection, so the descriptor is tested
    // again before the client part is touched.
    if (m_fd >= 0) check_and_enable_vod_down_talk_readable();
}

bool TolmConnTolm::check_timeout()
{
    // Returns true whenever a time-out led to an action, even if the connection stays open for
    // now; only the close action ends it here. A session without a source has nothing to wait for
    // and never times out in this method.
    if (!m_ps_source || !is_client_role(m_role) || m_fd < 0) return false;
    auto action = m_client.check_timeouts(get_current_ms(), m_ps_source->is_device_online(), m_device_timeout,
                                          m_date_timeout, false);
    if (action == TransportClientSession::TimeoutAction::none) return false;
    if (action == TransportClientSession::TimeoutAction::close) conn_close();
    return true;
}

// ---------------------------------------------------------------- notices

int TolmConnTolm::send_notify_event(int type, int event) { return m_client.notice((uint16_t)type, event); }

int TolmConnTolm::notify_client_device_offline()
{
    TOLM_LOG_INFO(m_log_handle, "tolm notify client device is offline.");
    return send_notify_event(PS_NOTICE_DEVICE_ABORT, PS_NOTICE_DEVICE_ABORT);
}

int TolmConnTolm::notify_client_device_playback_over()
{
    TOLM_LOG_INFO(m_log_handle, "tolm notify client device playback over.");
    TolmMessagePayloadPlaybackFileOver over;
    if (queue_message(over) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "notify_client_device_playback_over encode failed");
        return -1;
    }
    return 0;
}

int TolmConnTolm::notify_client_device_online()
{
    if (m_ps_source) m_ps_source->dec_pending();
    // With the flag cleared, leave_source will neither lower the pending count for this request
    // again nor send a stream stop for it.
    m_device_request = false;
    // Recording and talk clients are told that the device is ready. A live client gets no message
    // here and simply starts to receive frames.
    if (m_client.is_recording() || m_client.is_talk()) {
        if (m_client.is_talk())
            TOLM_LOG_INFO(m_log_handle, "TolmConnTolm notify_client_device_online success. talk.");
        else
            TOLM_LOG_INFO(m_log_handle, "TolmConnTolm notify_client_device_online success., for vod device ready.");
        TolmMessageVodDownReady ready;
        return queue_message(ready) == 0 ? 0 : -1;
    }
    return 0;
}

// The message is made anew for each client, because it is built with that client's own public key.
// Null means that there is nothing to send, and start does not count it as a failure.
OstnetSharedPtrMessage *TolmConnTolm::get_client_media_passwd_msg()
{
    if (!m_ps_source) return nullptr;
    return make_media_passwd_message(m_client_public_key, m_ps_source->get_media_passwd());
}

// Brings a session straight to the state that the handshake and start would leave: mode set in
// both places, framer admitted, source joined. No worker is set, so restart fails after leaving
// the source.
void TolmConnTolm::set_running_for_test(const std::string &mode, int role, psgate::PsgateSource *source)
{
    m_identity.set_play_mode(mode);
    m_client.set_play_mode(mode);
    m_role = role;
    m_state = PS_SESSION_RUNNING;
    m_framer.admit();
    m_ps_source = source;
    set_source(source);
    m_client.reset_clocks(get_current_ms());
    if (source) source->add_tolm_client_conn(this);
}

// ------------------------------------------------------- start on worker

int TolmConnTolm::start(::TolmWorker *worker)
{
    // The worker and its list come first, so the connection is known to the worker even if a later
    // step fails.
    m_worker = worker;
    if (!worker) return -1;
    worker->add_conn(this);
    if (m_fd < 0) {
        TOLM_LOG_WARN(m_log_handle, "ovqno=%s TolmConnTolm start with closed socket", stream_name_log_form().c_str());
        return -1;
    }
    // The time spent waiting for a token or for the move to this worker must not count towards the
    // time-outs.
    m_client.reset_clocks(get_current_ms());
    ::Source *s = worker->find(m_identity.play_mode, m_identity.stream_name);
    // The cast gives null both when no source was found and when it is of another kind.
    m_ps_source = dynamic_cast<psgate::PsgateSource *>(s);
    if (!m_ps_source) {
        TOLM_LOG_ERROR(m_log_handle, "ovqno=%s, TolmConnTolm find source failed ", stream_name_log_form().c_str());
        conn_close();
        return -1;
    }
    set_source(m_ps_source);
    SessionSettings st = session_settings(m_server);
    SessionTimeouts to = st.timeouts_of(m_identity.play_mode);
    if (!is_client_role(m_role)) {
        // Not admitted by the handshake; nothing to join.
        m_ps_source = nullptr;
        // The source is cleared before closing because this session never joined it. With it still
        // set, leave_source would take a role 0 session off the source as its device side.
        set_source(nullptr);
        conn_close();
        return -1;
    }
    m_device_timeout = to.device_timeout;
    // A talk session keeps the data time-out it already had, as only the device time-out is taken
    // over for it.
    if (!m_client.is_talk()) m_date_timeout = to.data_timeout;
    m_ps_source->add_tolm_client_conn(this);
    int ret = 0;
    // Talk always asks for a device side of its own. The other modes share one: the first viewer
    // finds nothing online and a pending count of 0, and sets the device side up, which raises the
    // count to 1. A second viewer then finds 1 and only waits.
    if (m_client.is_talk()) {
        ret = send_device_request();
    } else {
        TOLM_LOG_INFO(m_log_handle, "m_source->is_device_online():%d, is_dev_listening:%d, streamid:%s",
                      m_ps_source->is_device_online() ? 1 : 0, m_ps_source->get_pending(),
                      stream_name_log_form().c_str());
        if (m_ps_source->is_device_online()) {
            // With the device already online, the password message would not come by itself, so it
            // is sent at once where there is one.
            m_ps_source->notify_device_client_online();
            OstnetSharedPtrMessage *pw = get_client_media_passwd_msg();
            if (pw && add_send_data(pw) != 0) ret = -1;
        } else if (m_ps_source->get_pending() <= 0) {
            ret = setup_device_side();
        }
    }
    // Bytes that came behind the handshake wait for no further read.
    if (ret == 0 && m_framer.buffered() > 0) ret = m_framer.feed(*this, nullptr, 0);
    // conn_close also takes the session off the source and withdraws a request that is still
    // pending.
    if (ret != 0) {
        conn_close();
        return -1;
    }
    return 0;
}

int TolmConnTolm::setup_device_side()
{
    // A held UDP socket of this stream (live) is taken over as it is.
    if (m_client.is_live()) {
        // The host is tested before the keeper is asked, so a held socket is not fetched when
        // there is nobody to build a connection on it. If no socket is held, the normal way below
        // is taken.
        UdpConnInfo info;
        GBUdpConnCloseMgr *keeper = GBUdpConnCloseMgr::get_instance();
        SessionHost *host = session_host(m_server);
        if (keeper && host && keeper->GetUdpConnInfo(m_identity.stream_name, info) && info.fd >= 0) {
            // The session takes the id kept with the held socket, so the device connection and
            // later commands to unitdesk name the stream that is already running.
            m_session_id = info.streamUuid;
            m_identity.link_key = m_session_id;
            m_talk.ssrc = 0;
            DeviceConnParams p;
            p.transport = "udp";
            p.fd = info.fd;
            p.log_handle = m_log_handle + 1;
            p.stream_name = m_identity.stream_name;
            p.device_id = m_identity.device_id;
            p.channel_index = m_channel_index;
            p.stream_id = m_stream_id;
            p.session_id = m_session_id;
            p.play_mode = m_identity.play_mode;
            p.talk = m_talk;
            p.check_info = m_gb_check_info;
            p.port = info.localPort;
            // On this way no port is opened, no request goes to unitdesk and the pending count
            // stays as it is, because the device is already sending to this socket.
            p.resumed = true;
            ::TolmConnection *conn = host->make_device_conn(p, m_server);
            if (conn) {
                TOLM_LOG_INFO(m_log_handle, "ovqno=%s resume held udp socket port:%u", stream_name_log_form().c_str(),
                              info.localPort);
                m_worker->add_new_conn(conn);
                return 0;
            }
            TOLM_LOG_ERROR(m_log_handle, "ovqno=%s resume of held udp socket failed", stream_name_log_form().c_str());
            return -1;
        }
    }
    // Listening comes before the request, since the request tells the device which port to use and
    // reads it from m_listen_port.
    int ret = start_connection_helper_namager();
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "ovqno=%s, start_connection_helper_namager failed, ret:%d",
                       stream_name_log_form().c_str(), ret);
        return -1;
    }
    return send_device_request();
}

int TolmConnTolm::start_connection_helper_namager()
{
    StreamIdentity ident{m_identity.stream_name, m_identity.device_id, m_channel_index, m_stream_id,
                         m_session_id,           m_identity.play_mode, m_identity.mode};
    // From a successful start_listen on, the manager is left to run and not deleted here. On the
    // failing ways it is still this method's to delete.
    auto *mgr = new TolmConnectionHelperManager(m_log_handle + 1, ident, 0, m_gb_check_info, m_server);
    std::string addrs = session_settings(m_server).tolm_listen_ip;
    // Each port that cannot be listened on is returned before the next one is borrowed, so at most
    // one is held at a time. An empty pool ends the search at once with -1, and running out of
    // attempts gives -2; the caller treats both alike.
    for (int i = 0; i < PS_PORT_ATTEMPTS; ++i) {
        uint16_t port = ::TolmConnectionHelper::borrow_tcp_port();
        if (port == 0) {
            TOLM_LOG_ERROR(m_log_handle, " borrow_tcp_port error");
            delete mgr;
            return -1;
        }
        if (mgr->start_listen(m_worker, addrs, port) == 0) {
            TOLM_LOG_INFO(m_log_handle, "TolmConnTolm borrow_tcp_port:%d", port);
            // The port now belongs to the manager (and its device connection).
            m_listen_port = port;
            return 0;
        }
        TOLM_LOG_ERROR(m_log_handle, "ovqno=%s, TolmConnectionHelperManager start failed,m_borrow_port:%d ",
                       stream_name_log_form().c_str(), port);
        ::TolmConnectionHelper::return_tcp_port(port);
    }
    delete mgr;
    return -2;
}

// Tells unitdesk where the device should send its media. The parameters are deleted here only on
// the ways out before make_cmd_body; once passed to it they are no longer touched.
int TolmConnTolm::send_device_request()
{
    SessionSettings st = session_settings(m_server);
    cJSON *param = cJSON_CreateObject();
    if (!param) return -1;
    cJSON_AddStringToObject(param, "session_id", m_session_id.c_str());
    cJSON_AddStringToObject(param, "device_id", m_identity.device_id.c_str());
    cJSON_AddNumberToObject(param, "channel_index", m_channel_index);
    std::string method;
    int port;
    const PlayMode mode = m_client.mode();
    if (mode == PlayMode::talk) {
        uint16_t p = ::TolmConnectionHelper::borrow_tcp_port();
        if (p == 0) {
            TOLM_LOG_ERROR(m_log_handle, " borrow_tcp_port error");
            cJSON_Delete(param);
            return -1;
        }
        // The port is only borrowed here and nothing listens on it yet. It stays in m_borrow_port
        // until the answer to set_talk_addr or talk_start shows who needs it, and the destructor
        // returns it if nobody does.
        m_borrow_port = p;
        port = p;
        method = "set_talk_addr";
        cJSON_AddStringToObject(param, "server_ip", st.sip_wan_ip.c_str());
        cJSON_AddStringToObject(param, "inner_server_ip", st.sip_lan_ip.c_str());
        cJSON_AddNumberToObject(param, "server_port", port);
    } else if (mode == PlayMode::live || play_mode_is_recording(mode)) {
        // This port was set by start_connection_helper_namager, which therefore must have
        // succeeded for this session before.
        port = m_listen_port;
        // Live gives set_realtime_addr, vod gives set_playback_addr, and the remaining recording
        // mode gives set_download_addr. handle_https_resp matches its answers against the same
        // names.
        method = mode == PlayMode::live
                     ? "set_realtime_addr"
                     : (mode == PlayMode::vod ? "set_playback_addr" : "set_download_addr");
        cJSON_AddNumberToObject(param, "stream_id", m_stream_id);
        cJSON_AddStringToObject(param, "play_mode", m_identity.play_mode.c_str());
        cJSON_AddStringToObject(param, "server_ip", st.sip_wan_ip.c_str());
        cJSON_AddStringToObject(param, "inner_server_ip", st.sip_lan_ip.c_str());
        cJSON_AddNumberToObject(param, "server_port", port);
        if (mode != PlayMode::live) {
            cJSON_AddStringToObject(param, "start_time", m_identity.start_time.c_str());
            cJSON_AddStringToObject(param, "end_time", m_identity.end_time.c_str());
        }
    } else {
        TOLM_LOG_ERROR(m_log_handle, "ovqno=%s, TolmConnTolm invalid play mode:%s ", stream_name_log_form().c_str(),
                       m_identity.play_mode.c_str());
        cJSON_Delete(param);
        return -1;
    }
    std::string body = make_cmd_body(method, param);
    if (send_cmd_to_unitdesk(body, method, "") != 0) {
        TOLM_LOG_ERROR(m_log_handle, "ovqno=%s, TolmConnTolm send_cmd_to_unitdesk failed ",
                       stream_name_log_form().c_str());
        return -1;
    }
    // The count goes up only after the command was accepted for sending. The flag records that
    // this session raised it, and the error paths and leave_source lower it only while the flag is
    // set. Talk is left out, so it does not keep viewers from setting up their own device side.
    if (mode != PlayMode::talk) {
        m_device_request = true;
        m_ps_source->inc_pending();
    }
    return 0;
}

// Serves both play_start and talk_start. Neither repeats an address, since unitdesk got it with
// the set address request under the same session id.
int TolmConnTolm::send_play_or_talk_start(const std::string &method)
{
    cJSON *param = cJSON_CreateObject();
    if (!param) return -1;
    cJSON_AddStringToObject(param, "session_id", m_session_id.c_str());
    cJSON_AddStringToObject(param, "device_id", m_identity.device_id.c_str());
    cJSON_AddNumberToObject(param, "channel_index", m_channel_index);
    std::string body = make_cmd_body(method, param);
    if (send_cmd_to_unitdesk(body, method, "") != 0) {
        TOLM_LOG_ERROR(m_log_handle, "ovqno=%s, handle_https_resp send_cmd_to_unitdesk failed ",
                       stream_name_log_form().c_str());
        return -1;
    }
    return 0;
}

int TolmConnTolm::start_connection_helper_namager_for_talk()
{
    StreamIdentity ident{m_identity.stream_name, m_identity.device_id, m_channel_index, m_stream_id,
                         m_session_id,           m_identity.play_mode, m_identity.mode};
    auto *mgr = new TolmConnectionHelperManager(m_log_handle + 1, ident, m_talk, m_gb_check_info, m_server);
    std::string addrs = session_settings(m_server).tolm_listen_ip;
    // The port must be the one borrowed in send_device_request, because the device has already
    // been told of it. A session without such a port fails before anything is started.
    if (m_borrow_port <= 0 || mgr->start_listen(m_worker, m_talk.trans_proto, addrs, (uint16_t)m_borrow_port) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "ovqno=%s, TolmConnectionHelperManager start failed, m_borrow_port:%d ",
                       stream_name_log_form().c_str(), m_borrow_port);
        // Setting the member to -1 after the return keeps the destructor from giving the same port
        // back again.
        if (m_borrow_port > 0) ::TolmConnectionHelper::return_tcp_port((uint16_t)m_borrow_port);
        m_borrow_port = -1;
        delete mgr;
        return -1;
    }
    // The port belongs to the manager now.
    m_borrow_port = -1;
    return 0;
}

// ------------------------------------------------------ unitdesk answers

int TolmConnTolm::process_http_client_resp(HttpClientResp *resp)
{
    if (!resp) return -1;
    // Any status other than 200 ends the session through request_close. Lowering the count at once
    // lets the next client set up a device side, and clearing the flag keeps leave_source from
    // lowering it again.
    if (resp->m_resp_status != 200) {
        TOLM_LOG_ERROR(m_log_handle, "TolmConnTolm http resp error. status:%d, body:%.*s", resp->m_resp_status,
                       (int)(resp->m_body.size() > 512 ? 512 : resp->m_body.size()), resp->m_body.c_str());
        request_close();
        if (m_device_request && m_ps_source) {
            m_ps_source->dec_pending();
            m_device_request = false;
        }
        return -1;
    }
    TOLM_LOG_INFO(m_log_handle, "resp.resp_body.c_str():%.*s",
                  (int)(resp->m_body.size() > 1024 ? 1024 : resp->m_body.size()), resp->m_body.c_str());
    UnitdeskAnswer answer(resp->m_resp_status, resp->m_body.data(), resp->m_body.size());
    if (!answer.is_object()) {
        TOLM_LOG_ERROR(m_log_handle, "TolmConnTolm http resp parse error. status:%d, body:%.*s", resp->m_resp_status,
                       (int)(resp->m_body.size() > 512 ? 512 : resp->m_body.size()), resp->m_body.c_str());
        return 0;
    }
    // An answer that names no method is matched by the method of the request it belongs to.
    std::string method = answer.method().empty() ? resp->m_api_method : answer.method();
    int ret = handle_https_resp(method, answer.errorcode(), answer.message(), answer.result());
    // A negative result stands for a step that cannot go on, and it gets the same treatment as a
    // bad status.
    if (ret < 0) {
        TOLM_LOG_ERROR(m_log_handle, "TolmConnTolm handle http resp error.connection will close, method:%s",
                       method.c_str());
        request_close();
        if (m_device_request && m_ps_source) {
            m_ps_source->dec_pending();
            m_device_request = false;
        }
        return -1;
    }
    return 0;
}

int TolmConnTolm::handle_https_resp(const std::string &method, int error_code, const std::string &message,
                                    const cJSON *result)
{
    // The answer can arrive after the client has gone; without a worker or an open socket no step
    // below could be carried out.
    if (!m_worker || m_fd < 0) {
        TOLM_LOG_ERROR(m_log_handle, "TolmConnTolm method:%s failed, close the connection. fd:%d", method.c_str(),
                       m_fd);
        return -1;
    }
    // Who hears of the error depends on the mode. An error code 5 for set_playback_addr goes to
    // the client as the event of an abort notice, and the result 0 keeps the session open. The
    // same code for a live stream gives -1, and the caller closes the session.
    if (error_code != 0) {
        TOLM_LOG_ERROR(m_log_handle, "TolmConnTolm method:%s failed, close the connection. code:%d message:%s",
                       method.c_str(), error_code, message.c_str());
        if (m_client.is_recording() || method == "set_talk_addr" || method == "talk_start") {
            // The request did not get a device side; the client decides.
            if (m_device_request && m_ps_source) {
                m_ps_source->dec_pending();
                m_device_request = false;
            }
            if (send_notify_event(PS_NOTICE_DEVICE_ABORT, error_code) != 0) {
                TOLM_LOG_ERROR(m_log_handle,
                               "TolmConnTolm TOLM_MESSAGE_CMD_SERVER_DEVICE_ABORT encoder failed, close the "
                               "connection.error_code:%d",
                               error_code);
                return -1;
            }
            return 0;
        }
        return -1;
    }
    if (method == "set_realtime_addr" || method == "set_playback_addr" || method == "set_download_addr") {
        m_device_request = false;
        std::string proto = jtext(result, "trans_proto");
        uint32_t ssrc = ssrc_of(jtext(result, "ssrc"));
        // For recordings unitdesk may answer with another start time than the client asked for,
        // and that one is used. An empty or missing value keeps the requested time, and live
        // sessions do not look at the answer's value.
        std::string start = m_identity.start_time;
        if (m_client.is_recording()) {
            std::string s = jtext(result, "start_time");
            if (!s.empty()) start = s;
        }
        m_confirmed_start_time = start;
        // The ssrc has to be in the shared check state before play_start goes out, since the
        // device may begin to send as soon as it is told to. The port helpers made earlier hold
        // the same object.
        m_gb_check_info->ssrc = ssrc;
        m_gb_check_info->mark_start();
        if (m_ps_source) m_ps_source->set_gb28181_info(ssrc, proto, start, m_identity.end_time);
        return send_play_or_talk_start("play_start");
    }
    if (method == "set_talk_addr") {
        m_talk.device_id = m_identity.device_id;
        m_talk.client_addr = jtext(result, "client_addr");
        // A missing port becomes -1 and is caught by the test below, while a missing transport
        // counts as udp.
        m_talk.client_port = jint(result, "client_port", -1);
        std::string proto = jtext(result, "trans_proto");
        m_talk.trans_proto = proto.empty() ? "udp" : proto;
        m_talk.ssrc = ssrc_of(jtext(result, "ssrc"));
        m_talk.audio_codec = jtext(result, "audio_codec");
        m_talk.rtp_payload = jint(result, "rtp_payload", 0);
        m_talk.setup_type = jtext(result, "setup_type");
        m_talk.flow_direction = jtext(result, "flow_direction");
        m_talk.packet_len = TALK_DEFAULT_PACKET_LEN;
        m_gb_check_info->ssrc = m_talk.ssrc;
        m_gb_check_info->mark_start();
        // Without an address and a positive port there is no peer for the talk stream. Unitdesk
        // has already accepted the request, so it is told to stop before the session fails.
        if (m_talk.client_port <= 0 || m_talk.client_addr.empty()) {
            send_stream_stop();
            TOLM_LOG_ERROR(m_log_handle, "start talk resp invalid, port:%d, ip:%s", m_talk.client_port,
                           m_talk.client_addr.empty() ? "ip empty" : m_talk.client_addr.c_str());
            return -1;
        }
        TOLM_LOG_INFO(m_log_handle, "flow_direction=%s, setup_type=%s, ip:%s", m_talk.flow_direction.c_str(),
                      m_talk.setup_type.c_str(), m_talk.client_addr.c_str());
        // The direction, setup type and transport decide who connects. Direction sendrecv always
        // listens; the one-way directions listen for tcp with an active device and connect for udp
        // or a passive device.
        const std::string &fd = m_talk.flow_direction;
        const bool tcp = m_talk.trans_proto == "tcp";
        if (fd == "sendrecv") {
            if (start_connection_helper_namager_for_talk() != 0) {
                TOLM_LOG_ERROR(m_log_handle, "ovqno=%s, set_talk_addr sendrecv start listen falied ",
                               stream_name_log_form().c_str());
                send_stream_stop();
                return -1;
            }
        } else if (fd == "recvonly" || fd == "sendonly") {
            // An active device opens the tcp connection itself, so the port must be listening
            // before talk_start is sent.
            if (m_talk.setup_type == "active" && tcp) {
                TOLM_LOG_INFO(m_log_handle, "active mode, ip:%s", m_talk.client_addr.c_str());
                if (start_connection_helper_namager_for_talk() != 0) {
                    TOLM_LOG_ERROR(m_log_handle, "ovqno=%s, set_talk_addr recvonly or sendonly start listen failed ",
                                   stream_name_log_form().c_str());
                    send_stream_stop();
                    return -1;
                }
            } else if ((m_talk.setup_type == "passive" && tcp) || m_talk.trans_proto == "udp") {
                TOLM_LOG_INFO(m_log_handle, "passive mode, ip:%s, talk_start first", m_talk.client_addr.c_str());
            } else {
                // This is reached, for example, by tcp with an empty setup type: nobody would then
                // open the connection.
                send_stream_stop();
                TOLM_LOG_ERROR(m_log_handle, "start talk resp invalid, setup_type=%s, ip=%s",
                               m_talk.setup_type.c_str(), m_talk.client_addr.c_str());
                return -1;
            }
        } else {
            send_stream_stop();
            TOLM_LOG_ERROR(m_log_handle, "start talk resp invalid, flow_direction=%s, ip=%s", fd.c_str(),
                           m_talk.client_addr.c_str());
            return -1;
        }
        // On the listening ways the port is ready by now. On the others the connection is made
        // only when the answer to this command arrives.
        return send_play_or_talk_start("talk_start");
    }
    if (method == "talk_start") {
        const std::string &fd = m_talk.flow_direction;
        const bool tcp = m_talk.trans_proto == "tcp";
        // The same condition picked the wait in the set_talk_addr step. The outgoing connection is
        // thus made just for the sessions that have no listener yet, and the other sessions need
        // nothing more.
        if ((fd == "recvonly" || fd == "sendonly") &&
            ((m_talk.setup_type == "passive" && tcp) || m_talk.trans_proto == "udp")) {
            StreamIdentity ident{m_identity.stream_name, m_identity.device_id, m_channel_index, m_stream_id,
                                 m_session_id,           m_identity.play_mode, m_identity.mode};
            auto *h = new TolmConnectionHelper(m_log_handle + 1, m_talk.trans_proto, ident, m_talk, m_gb_check_info,
                                               m_server);
            // The local port is the one announced in send_device_request, so the device sees the
            // stream come from the port it was told about. It is 0 if no port is held.
            uint16_t local = m_borrow_port > 0 ? (uint16_t)m_borrow_port : 0;
            if (h->start_connect(m_worker, m_talk.client_addr, (uint16_t)m_talk.client_port, local) != 0) {
                // The borrowed port stays in the member on this way, and the destructor returns
                // it.
                delete h;
                send_stream_stop();
                TOLM_LOG_ERROR(m_log_handle,
                               "ovqno=%s, TolmConnTolm start connect failed, ip:%s, port:%u, local_port:%u ",
                               stream_name_log_form().c_str(), m_talk.client_addr.c_str(), (unsigned)m_talk.client_port,
                               (unsigned)local);
                return -1;
            }
            // The port belongs to the helper (and its connection) now.
            m_borrow_port = -1;
        }
        return 0;
    }
    // Answers to other methods, such as play_start, need no further step.
    return 0;
}

// --------------------------------------------------------------- restart

int TolmConnTolm::restart()
{
    // Moves a live session to another stream of the same device without a new handshake. The order
    // is to drop what is queued, leave the old source, build the new name, and then join and set
    // up as start does.
    if (!m_client.is_live()) {
        TOLM_LOG_ERROR(m_log_handle, "TolmConnTolm restart must be live mode, current mode:%s",
                       m_identity.play_mode.c_str());
        return -1;
    }
    // The queued messages belong to the old stream and to this queue, so they are deleted here.
    // Waiting for a key frame keeps the client from getting frames of the new stream that it
    // cannot decode yet.
    for (auto *m : m_send_queue) delete m;
    m_send_queue.clear();
    m_client.wait_key_frame();
    // Leaving must come before the new check state and the new name, since it works on the old
    // stream: it may mark that stream closed and withdraw its request.
    leave_source();
    // The old stream keeps its own check state (leaving it may have marked
    // it closed); the new stream's port helpers get a fresh one.
    m_gb_check_info = std::make_shared<GbCkeckInfo>();
    m_client.reset_clocks(get_current_ms());
    char buf[512];
    // The name joins device, channel and a stream number of at least two digits: device "D1",
    // channel 2 and stream 1 give "D1_2_01". It is then cut to the longest stream name allowed.
    snprintf(buf, sizeof(buf), "%s_%d_%02d", m_identity.device_id.c_str(), m_channel_index, m_stream_id);
    m_identity.stream_name = std::string(buf).substr(0, PS_STREAM_NAME_MAX);
    if (!m_worker) return -1;
    m_ps_source = dynamic_cast<psgate::PsgateSource *>(m_worker->find(m_identity.play_mode, m_identity.stream_name));
    if (!m_ps_source) return -1;
    set_source(m_ps_source);
    m_ps_source->add_tolm_client_conn(this);
    TOLM_LOG_INFO(m_log_handle, "m_source->is_device_online():%d, streamid:%s", m_ps_source->is_device_online() ? 1 : 0,
                  stream_name_log_form().c_str());
    if (m_ps_source->is_device_online()) {
        m_ps_source->notify_device_client_online();
        return 0;
    }
    // Another client has already asked for this device side, so this one only waits for it.
    if (m_ps_source->get_pending() > 0) return 0;
    // Leaving the old stream may have sent a stop, and the mark of that must not carry over to the
    // new stream.
    m_stop_sent = false;
    if (setup_device_side() != 0) {
        conn_close();
        return -1;
    }
    return 0;
}

// ------------------------------------------------------------------ close

void TolmConnTolm::leave_source()
{
    // Runs from conn_close, restart and the destructor, and a second call finds no source and does
    // nothing.
    if (!m_ps_source) return;
    psgate::PsgateSource *s = m_ps_source;
    // Both pointers are cleared before the source is called, so a close that comes back to this
    // session during the call stops at the test above.
    m_ps_source = nullptr;
    set_source(nullptr);
    if (is_client_role(m_role)) {
        s->del_tolm_client_conn(this);
        // The last client to leave marks the shared check state closed, and the helpers and device
        // connections holding the same object can see it.
        if (s->get_tolm_client_count() == 0) m_gb_check_info->close = true;
        // The request is still open, so the count must come down or later clients would wait for a
        // device side nobody is setting up. Unitdesk is also told to stop the stream.
        if (m_device_request) {
            s->dec_pending();
            m_device_request = false;
            send_stream_stop();
        }
    } else if (m_role == 0) {
        s->del_device_conn(this, PS_DEVICE_LEFT_CLOSED);
    }
}

void TolmConnTolm::conn_close()
{
    // Both conditions are needed for the early return: a session whose descriptor is already gone
    // but whose state is not closed still has to leave its source.
    if (m_state == PS_SESSION_CLOSED && m_fd < 0) return;
    TOLM_LOG_INFO(m_log_handle, "TolmConnTolm conn_close");
    m_writable = false;
    // The source is left while the session still has its descriptor and state; both are given up
    // only afterwards.
    leave_source();
    clear_fd();
    m_state = PS_SESSION_CLOSED;
}

}  // namespace psgate
