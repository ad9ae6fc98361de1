/*
 * Carries one client connection from its handshake to its close, for live viewing or for talk to
 * the device. on_handshake verifies the token and accept_token fixes the session's mode, ids and
 * keys; hand_over then names the channel's worker, where start joins the stream's ExtSource and
 * sends the device its first commands. From then on handle_message serves the client, on_message
 * queues what is meant for it, and device commands go through the joined source. The keys must be
 * set before the hand-over, and the source must stay joined until the last stop command is sent,
 * which conn_close and leave_source see to.
 */
#include "ext_session.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/tolm_log.h"
#include "loglimit/log_field.h"
#include "ext_frame_pack.h"
#include "ext_media_server.h"
#include "ext_session_host.h"
#include "ext_source.h"
#include "ext_worker.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "platform/media_url_token.h"
#include "tolm/tolm_shared_message.h"

namespace extmedia {

namespace {

// accept_token refuses any other role, and on_handshake reads a public key from these two alone.
bool is_client_role(int role) { return role == 1 || role == 3; }

TransportClientPolicy make_policy()
{
    TransportClientPolicy p;
    p.is_client_role = is_client_role;
    p.download_alias = false;
    p.empty_grant_admits_any = false;
    p.live_clean_waits_key_frame = true;
    p.download_ignores_full_speed = false;
    p.timeout_notice_is_abort = false;
    p.timeout_close = TransportClientPolicy::TimeoutClose::close_after_grace;
    p.grace_ms = EXT_TIMEOUT_CLOSE_AFTER_MS;
    return p;
}

// Session ids of sessions whose token names no link key.
std::atomic<uint64_t> g_session_counter{0};

// Wall-clock time, which can jump; it serves the request ids here, while the time-outs run on the
// worker's own clock.
uint64_t unix_ms()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Leaves `obj` to the caller, who still has to delete it. A failed print gives an empty string,
// which send_command later rejects as an empty body.
std::string print_json(cJSON *obj)
{
    char *text = cJSON_PrintUnformatted(obj);
    std::string out = text ? text : "";
    if (text) cJSON_free(text);
    return out;
}

}  // namespace

// One policy object for all sessions: the function-local static is built once, even when several
// threads ask first at the same moment, and lives to the end of the program, so sessions can hold
// a reference to it.
const TransportClientPolicy &ext_client_policy()
{
    static const TransportClientPolicy policy = make_policy();
    return policy;
}

TolmFramingPolicy ext_session_framing()
{
    TolmFramingPolicy p;
    p.handshake_max_payload = TOLM_MAX_JSON_PAYLOAD_LEN;
    p.max_payload = TOLM_MAX_PAYLOAD_LEN;
    p.max_buffered = (size_t)EXT_MAX_READ_LEFT;
    return p;
}

// Device "cam", channel 3, stream type 1 gives "cam_3_01". Two ints at their longest with both
// underscores take 24 characters, so the buffer does not truncate.
std::string ext_live_stream_key(const std::string &device_id, int channel, int stream_type)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "_%d_%02d", channel, stream_type);
    return device_id + buf;
}

// The session id stands where a live key has its stream type, so talk sessions with different ids
// get different streams: "cam_3_77" for session 77.
std::string ext_talk_stream_key(const std::string &device_id, int channel, const std::string &session_id)
{
    return device_id + "_" + std::to_string(channel) + "_" + session_id;
}

// Leaves out stream type and session id, so every live and talk stream of a channel hashes to the
// same worker. start_talk relies on this when it reads the live stream's hub directly.
std::string ext_worker_key(const std::string &device_id, int channel)
{
    return device_id + "_" + std::to_string(channel);
}

// Wraps a command as method, request_id and param. The request id joins the time in milliseconds
// and the session id, for example "1700000000000-77". An empty result means the JSON could not be
// built.
std::string ext_device_command(const std::string &method, const std::string &session_id,
                               const std::string &param_json)
{
    cJSON *root = cJSON_CreateObject();
    if (!root) return std::string();
    cJSON_AddStringToObject(root, "method", method.c_str());
    std::string rid = std::to_string(unix_ms()) + "-" + session_id;
    cJSON_AddStringToObject(root, "request_id", rid.c_str());
    cJSON *param = cJSON_Parse(param_json.c_str());
    // Parameters that do not parse are replaced by an empty object, so the command still carries a
    // "param". The item now belongs to root and is freed with it.
    cJSON_AddItemToObject(root, "param", param ? param : cJSON_CreateObject());
    std::string out = print_json(root);
    cJSON_Delete(root);
    return out;
}

::TolmConnection *new_ext_session(int fd, int log_handle, ::TolmServer *server)
{
    return new (std::nothrow) ExtTolmSession(fd, log_handle, server);
}

ExtTolmSession::ExtTolmSession(int fd, int log_handle, ::TolmServer *server)
    : ::TransportTolmSession(fd, log_handle, server, ext_session_framing(), ext_client_policy())
{
}

// Covers a session destroyed without conn_close: its source was given this pointer in join and
// must not keep it. After a normal close m_ext_source is already null and nothing happens.
ExtTolmSession::~ExtTolmSession()
{
    if (m_ext_source) leave_source();
}

// Null without a server, without a host, or when the host is of another type; callers test for it.
ExtSessionHost *ExtTolmSession::host() const
{
    TransportHost *h = m_server ? m_server->get_transport_host() : nullptr;
    return dynamic_cast<ExtSessionHost *>(h);
}

// ------------------------------------------------------------- handshake

int ExtTolmSession::handshake_answer(int result)
{
    TolmMessagePayloadRes res;
    res.set_response_result(result);
    OstnetSharedPtrMessage *m = tolm_make_shared_message(res);
    if (!m) return -1;
    return add_send_data(m);
}

// Three results follow from the token check: positive goes on to accept_token, negative is
// answered with -1, and 0 parks the session without an answer until OnNewToken finds it.
TolmHandshakeOutcome ExtTolmSession::on_handshake(const char *msg, int len, const TolmMessageHeader &hdr)
{
    TolmMessagePayloadHandshakeReq req;
    if (!req.decoder(msg, len, nullptr)) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                         "[%d]handleHandshark decoder handshark req failed, type:%u", m_log_handle,
                         (unsigned)hdr.nMsgType);
        return TolmHandshakeOutcome::failed;
    }
    // Stored before the token is checked, because a parked session is completed later from these
    // fields: accept_token reads the role, the device and the mode asked for.
    m_identity.token = req.get_jwt_token();
    m_identity.set_play_mode(req.get_play_mode());
    m_role = req.get_role();
    m_identity.device_id = req.get_stream_name();
    if (is_client_role(m_role)) m_identity.public_key = req.get_public_key();
    ExtSessionHost *h = host();
    MediaUrlTokenManager *store = m_server ? m_server->get_token_manager() : nullptr;
    if (!h || !store) return TolmHandshakeOutcome::failed;
    TokenParam param;
    int ret = store->VerifyToken(m_identity.device_id, m_identity.token, h->stream_secret(true), param);
    if (ret < 0) {
        // The second secret is tried when the first one fails. The record is cleared in between,
        // so that nothing a failed check left there mixes with the second result.
        param = TokenParam();
        ret = store->VerifyToken(m_identity.device_id, m_identity.token, h->stream_secret(false), param);
    }
    if (ret > 0) {
        if (!accept_token(param)) return TolmHandshakeOutcome::refused;
        TOLM_LOG_DEBUG(m_log_handle, "[%d]handshake success, play mode:%s, device:%s, role:%d, fd:%d", m_log_handle,
                       m_identity.play_mode.c_str(), m_identity.device_id.c_str(), m_role, m_fd);
        return TolmHandshakeOutcome::admitted;
    }
    if (ret < 0) {
        handshake_answer(-1);
        TOLM_LOG_DEBUG(m_log_handle, "[%d]handshake failed, play mode:%s, device:%s, role:%d, fd:%d", m_log_handle,
                       m_identity.play_mode.c_str(), m_identity.device_id.c_str(), m_role, m_fd);
        return TolmHandshakeOutcome::refused;
    }
    TOLM_LOG_INFO(m_log_handle, "[%d]handshake waits for its token, device:%s", m_log_handle,
                  m_identity.device_id.c_str());
    return TolmHandshakeOutcome::parked;
}

// Shared by the direct handshake and by OnNewToken for a parked session. The checks come first,
// and the identity and keys are written only when all of them pass; either way the client gets its
// answer from here.
bool ExtTolmSession::accept_token(const TokenParam &param)
{
    const std::string asked = m_identity.play_mode;
    const char *why = nullptr;
    // A mode named by the token takes precedence over the one the client asked for; an empty one
    // falls back to the client's.
    std::string mode = param.play_mode.empty() ? asked : param.play_mode;
    if (!is_client_role(m_role)) {
        why = "role is not a client's";
    } else if (!m_client.token_grants(param.play_mode, asked)) {
        why = "the token does not grant the mode asked for";
    } else {
        // Set before the tests below, since is_recording, is_live and is_talk answer for the mode
        // the client object holds.
        m_client.set_play_mode(mode);
        if (m_client.is_recording())
            why = "playback and download are not served by this gateway (its device layer has no playback)";
        else if (!m_client.is_live() && !m_client.is_talk())
            why = "unknown play mode";
        else if (param.channel_id < 0)
            why = "the token names no channel";
        else if (param.stream_type > EXT_MAX_STREAM_TYPE)
            why = "the token's stream type is out of range";
    }
    if (why) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                         "[%d]handshake refused: %s, asked:%s, token mode:%s, device:%s, role:%d", m_log_handle, why,
                         qorv::log_field(asked).c_str(), qorv::log_field(param.play_mode).c_str(),
                         qorv::log_field(m_identity.device_id).c_str(), m_role);
        handshake_answer(-1);
        return false;
    }
    m_identity.set_play_mode(mode);
    m_channel = param.channel_id;
    m_identity.channel_id = std::to_string(param.channel_id);
    // A live token without a stream type (negative) gets type 0. A talk session starts with 0 and
    // takes over the live stream's type in start_talk.
    m_identity.stream_type = m_client.is_live() ? (param.stream_type < 0 ? 0 : param.stream_type) : 0;
    m_identity.link_key = param.link_key;
    m_identity.user_id = param.user_id;
    m_identity.tenant_id = param.tenant_id;
    m_identity.start_time = param.start_time;
    m_identity.end_time = param.end_time;
    // A link key serves as the session id; otherwise the next counter value does, so two sessions
    // without link keys never get the same number. It is set before the stream key, which contains
    // it for talk.
    m_session_id = !param.link_key.empty() ? param.link_key : std::to_string(g_session_counter.fetch_add(1));
    m_worker_key = ext_worker_key(m_identity.device_id, m_channel);
    m_stream_key = m_client.is_live() ? ext_live_stream_key(m_identity.device_id, m_channel, m_identity.stream_type)
                                      : ext_talk_stream_key(m_identity.device_id, m_channel, m_session_id);
    m_identity.stream_name = m_stream_key;
    handshake_answer(0);
    // start closes a session that is not in this state, so it is set before the hand-over to a
    // worker.
    m_state = EXT_SESSION_RUNNING;
    m_framer.admit();
    return true;
}

// Sends the refusal from outside on_handshake, and also flushes the queue at once instead of
// leaving the answer to a later write. A null reason is logged as empty text.
void ExtTolmSession::answer_token_refusal(const char *why)
{
    TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS, "[%d]token refused: %s", m_log_handle,
                     why ? why : "");
    handshake_answer(-1);
    flush_send_queue();
}

// Uses the worker key and not the stream key, so that the session lands where the other streams of
// its channel run.
int ExtTolmSession::hand_over()
{
    return hand_over_to(m_worker_key);
}

int ExtTolmSession::on_session_message(const char *msg, int len, const TolmMessageHeader &hdr)
{
    return handle_message(msg, len, hdr.nMsgType);
}

// ----------------------------------------------------------------- start

int ExtTolmSession::start(::TolmWorker *worker)
{
    m_worker = worker;
    const uint64_t now = worker ? worker->get_current_ms() : 0;
    m_last_recv_ms = now;
    m_last_send_ms = now;
    m_client.reset_clocks(now);
    if (!worker || m_state != EXT_SESSION_RUNNING) {
        conn_close();
        return -1;
    }
    // The worker returns a base-class source; the cast gives null both for no source and for one
    // of another kind, and the session then closes.
    m_ext_source = dynamic_cast<ExtSource *>(worker->find(m_identity.play_mode, m_stream_key));
    if (!m_ext_source) {
        TOLM_LOG_ERROR(m_log_handle, "[%d]no source for %s", m_log_handle, stream_name_log_form().c_str());
        conn_close();
        return -1;
    }
    // The source is set and joined before start_live or start_talk, because their commands travel
    // through it.
    set_source(m_ext_source);
    m_ext_source->join(this);
    TOLM_LOG_INFO(m_log_handle, "[%d]tolm media starting, stream:%s, mode:%s", m_log_handle,
                  stream_name_log_form().c_str(), m_identity.play_mode.c_str());
    int ret = m_client.is_talk() ? start_talk() : start_live();
    if (ret != 0) {
        conn_close();
        return -1;
    }
    TOLM_LOG_INFO(m_log_handle, "[%d]Start sucess", m_log_handle);
    return 0;
}

// Parameters shared by the live commands. with_addr adds the address fields that set_realtime_addr
// carries, with an empty address and port 0. If no object can be made, "{}" is returned, so the
// command keeps valid JSON.
std::string ExtTolmSession::live_param(bool with_addr) const
{
    cJSON *p = cJSON_CreateObject();
    if (!p) return "{}";
    cJSON_AddStringToObject(p, "session_id", m_session_id.c_str());
    cJSON_AddStringToObject(p, "device_id", m_identity.device_id.c_str());
    cJSON_AddNumberToObject(p, "channel_index", m_channel);
    cJSON_AddNumberToObject(p, "stream_id", m_identity.stream_type);
    if (with_addr) {
        cJSON_AddStringToObject(p, "play_mode", "live");
        cJSON_AddStringToObject(p, "server_ip", "");
        cJSON_AddNumberToObject(p, "server_port", 0);
    }
    std::string out = print_json(p);
    cJSON_Delete(p);
    return out;
}

// Sends through the session's own source unless `via` names another, as start_talk does with the
// live stream's. `session_for_id` changes the request id alone; the parameters carry whatever
// session id the caller put in. `reply` is written whenever the command was handed to the source,
// even if that failed, and stays untouched when nothing was sent.
int ExtTolmSession::send_command(const std::string &method, const std::string &param_json, std::string *reply,
                                 ExtSource *via, const std::string &session_for_id)
{
    ExtSource *src = via ? via : m_ext_source;
    if (!src) {
        TOLM_LOG_ERROR(m_log_handle, "[%d]%s not sent: the session has no stream", m_log_handle, method.c_str());
        return -1;
    }
    std::string body = ext_device_command(method, session_for_id.empty() ? m_session_id : session_for_id, param_json);
    // An empty body means the JSON could not be built; the upper limit applies to the whole
    // command and not to its parameters alone.
    if (body.empty() || body.size() > EXT_MAX_COMMAND_LEN) {
        TOLM_LOG_ERROR(m_log_handle, "[%d]%s not sent: command of %zu bytes", m_log_handle, method.c_str(),
                       body.size());
        return -1;
    }
    std::string out;
    int ret = src->cmd_to_device(m_identity.device_id, method, body, out);
    if (ret != 0)
        TOLM_LOG_ERROR(m_log_handle, "[%d]send %s error:%d, resp:%.256s", m_log_handle, method.c_str(), ret,
                       out.c_str());
    if (reply) *reply = out;
    return ret;
}

// The first client of a stream opens the device session and starts the stream; a later one finds
// it present and asks for a key frame alone.
int ExtTolmSession::start_live()
{
    ExtSessionHost *h = host();
    if (!h) return -1;
    if (h->has_stream(m_stream_key)) {
        TOLM_LOG_INFO(m_log_handle, "[%d]Start, device is online or has send start cmd to device, do nothing but wait",
                      m_log_handle);
        // The result is not checked: the stream is already there, and a refused request costs this
        // client a wait for the next key frame but does not end its session.
        send_command("req_i_frame", live_param(false));
        return 0;
    }
    TOLM_LOG_INFO(m_log_handle, "[%d]first connect device, m_play_mode:%s, m_stream_name:%s", m_log_handle,
                  m_identity.play_mode.c_str(), stream_name_log_form().c_str());
    if (m_ext_source->open_device_session(h, m_session_id, false) != 0) return -1;
    // The address goes first, and the || means play_start is not sent when the address command
    // fails.
    if (send_command("set_realtime_addr", live_param(true)) != 0 || send_command("play_start", live_param(false)) != 0) {
        TOLM_LOG_ERROR(m_log_handle, "[%d]Send addr to client sdk error", m_log_handle);
        return -1;
    }
    return 0;
}

// Talk needs a live stream on the same channel. The talk URL is asked for through that stream's
// hub under its session id, then given to the device under this session's own id.
int ExtTolmSession::start_talk()
{
    ExtSessionHost *h = host();
    auto *w = dynamic_cast<ExtWorker *>(m_worker.get());
    if (!h || !w) return -1;
    int live_type = -1;
    // Types 0 and 1 are tried in that order and the first present wins, so with both running type
    // 0 is used.
    for (int t = 0; t <= 1 && live_type < 0; t++)
        if (h->has_stream(ext_live_stream_key(m_identity.device_id, m_channel, t))) live_type = t;
    if (live_type < 0) {
        TOLM_LOG_ERROR(m_log_handle, "[%d]Can not found live stream", m_log_handle);
        return -1;
    }
    m_live_stream_key = ext_live_stream_key(m_identity.device_id, m_channel, live_type);
    // Talk sessions run on the worker of the channel, which owns the live
    // stream's hub too: it is read on its own thread.
    ExtSource *live = w->find_source(m_live_stream_key);
    // A hub with an empty session id counts as no live stream, since get_talk_url below has to
    // name that session.
    if (!live || live->session_id().empty()) {
        TOLM_LOG_ERROR(m_log_handle, "[%d]Not found live stream for talk", m_log_handle);
        return -1;
    }
    // The talk stream key holds no stream type, so changing the type here leaves the key valid.
    m_identity.stream_type = live_type;
    if (m_ext_source->open_device_session(h, m_session_id, true) != 0) return -1;
    cJSON *p = cJSON_CreateObject();
    if (!p) return -1;
    cJSON_AddStringToObject(p, "session_id", live->session_id().c_str());
    cJSON_AddStringToObject(p, "device_id", m_identity.device_id.c_str());
    cJSON_AddNumberToObject(p, "channel_index", m_channel);
    cJSON_AddNumberToObject(p, "stream_id", m_identity.stream_type);
    cJSON_AddStringToObject(p, "server_ip", "");
    cJSON_AddNumberToObject(p, "server_port", 0);
    std::string url;
    int ret = send_command("get_talk_url", print_json(p), &url, live, live->session_id());
    cJSON_Delete(p);
    // A command that succeeds with an empty reply is a failure too: without a URL there is nothing
    // to pass on in set_talk_addr.
    if (ret != 0 || url.empty()) {
        TOLM_LOG_ERROR(m_log_handle, "[%d]Can not get talk URL", m_log_handle);
        return -1;
    }
    p = cJSON_CreateObject();
    if (!p) return -1;
    cJSON_AddStringToObject(p, "session_id", m_session_id.c_str());
    cJSON_AddStringToObject(p, "device_id", m_identity.device_id.c_str());
    cJSON_AddNumberToObject(p, "channel_index", m_channel);
    cJSON_AddNumberToObject(p, "stream_id", m_identity.stream_type);
    cJSON_AddStringToObject(p, "server_ip", "");
    cJSON_AddNumberToObject(p, "server_port", 0);
    cJSON_AddStringToObject(p, "talk_url", url.c_str());
    send_command("set_talk_addr", print_json(p));
    cJSON_Delete(p);
    return 0;
}

// -------------------------------------------------------------- messages

int ExtTolmSession::handle_message(const char *msg, int len, uint16_t type)
{
    switch (type) {
    case TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME: {
        TolmFrameData fd;
        if (!fd.decoder(msg, len)) {
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                             "[%d]TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME decoder error!", m_log_handle);
            return -1;
        }
        if (!m_client.is_talk()) return 0;
        // Marked before the codec check, so a client whose audio is dropped for its law still
        // counts as sending data.
        m_client.touch_data(get_current_ms());
        // m_talk_codec comes from notify_talk_metadata, once the device has reported its talk
        // audio successfully.
        if (zuq_talk_law_differs(fd.get_encoder_info(), m_talk_codec)) {
            // Sent before the client learnt the device's law.
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, 5000, "[%d]talk audio in the other G.711 law dropped",
                             m_log_handle);
            return 0;
        }
        const ZuqFrameInfo &fi = fd.get_frame_info();
        return talk_audio(fi.pData, fi.frameLen, fi.timestamp) < 0 ? -1 : 0;
    }
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START:
        if (send_command("play_start", live_param(false)) != 0) return -1;
        return 0;
    case TOLM_MESSAGE_TYPE_CMD_TALK_START: {
        TOLM_LOG_INFO(m_log_handle, "[%d] recv talk start cmd", m_log_handle);
        if (!m_client.is_talk()) return 0;
        cJSON *p = cJSON_CreateObject();
        if (!p) return -1;
        cJSON_AddStringToObject(p, "session_id", m_session_id.c_str());
        cJSON_AddStringToObject(p, "device_id", m_identity.device_id.c_str());
        cJSON_AddNumberToObject(p, "channel_index", m_channel);
        cJSON_AddStringToObject(p, "server_ip", "");
        cJSON_AddNumberToObject(p, "server_port", 0);
        send_command("talk_start", print_json(p));
        cJSON_Delete(p);
        return 0;
    }
    case TOLM_MESSAGE_TYPE_CMD_TALK_STOP: {
        TolmMessagePayloadRes res;
        res.set_msg_type(TOLM_MESSAGE_TYPE_CMD_TALK_STOP_RES);
        res.set_response_result(0);
        // The client is answered before the device is told to stop. The later conn_close sends no
        // second talk_stop, because zero_client_close remembers the first.
        if (m_client.answer(res, "talk stop") != 0) return -1;
        if (m_client.is_talk()) zero_client_close(m_session_id);
        return 0;
    }
    // The gateway's own type for a live stream-type change; the platform's
    // 0x0212 is not one here and falls to the unknown types below.
    case EXT_MESSAGE_TYPE_LIVE_STREAM_TYPE_CHANGE: {
        TolmMessagePayloadLiveStreamTypeChange ch;
        if (!ch.decoder(msg, len)) {
            TOLM_LOG_ERROR(m_log_handle, "[%d]stream type change decoder error!", m_log_handle);
            return -1;
        }
        const int st = ch.get_stream_type();
        // A change that does not apply is passed over without an error, and so is one sent in a
        // talk session; the running stream goes on untouched.
        if (m_client.is_live() && transport_stream_type_change_applies(st, m_identity.stream_type)) {
            if (restart(st) != 0) {
                TOLM_LOG_ERROR(m_log_handle, "[%d]restart error!", m_log_handle);
                return -1;
            }
        }
        TOLM_LOG_INFO(m_log_handle, "[%d]resrtart stream type: %d", m_log_handle, st);
        return 0;
    }
    case TOLM_MESSAGE_TYPE_HEARTBEAT_PING:
        return m_client.answer_ping();
    case 0x0101: case 0x0103: case 0x0104: case 0x0201: case 0x0202: case 0x0203: case 0x0204: case 0x0205:
    case 0x0206: case 0x0207: case 0x0208: case 0x0209: case 0x020A: case 0x0210:
        // Playback control and the device-side messages have no meaning for
        // a live or talk session of this gateway.
        return 0;
    default:
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS, "[%d] recv unknown type:%d",
                         m_log_handle, type);
        return 0;
    }
}

// Audio with a timestamp goes to the device as it came. With timestamp 0 it passes through m_talk,
// which hands back pieces with timestamps of their own. Empty data, or a session without a source,
// is ignored.
int ExtTolmSession::talk_audio(const uint8_t *data, uint32_t len, uint64_t timestamp)
{
    if (!m_ext_source || !data || len == 0) return 0;
    if (timestamp != 0) {
        m_ext_source->talk_audio_to_device(m_identity.device_id, m_session_id, data, len, timestamp);
        return 0;
    }
    m_talk.push(data, len, [this](const uint8_t *piece, size_t n, uint32_t ts) {
        m_ext_source->talk_audio_to_device(m_identity.device_id, m_session_id, piece, (uint32_t)n, ts);
    });
    return 0;
}

// Moves a live session to another stream type on the same worker: from type 0 to 1 the stream key
// goes from "cam_3_00" to "cam_3_01", while the worker key stays "cam_3", so no hand-over is
// needed.
int ExtTolmSession::restart(int stream_type)
{
    if (!m_client.is_live() || !m_worker) return -1;
    // Frames still queued belong to the old stream, and the new one cannot be decoded from the
    // middle of a picture group, so the queue is emptied and the client waits for a key frame.
    drop_queued_frames();
    m_client.wait_key_frame();
    // Must come before the type changes: leaving as the last client sends realtime_stop, which
    // takes its stream_id from m_identity and has to name the old stream.
    leave_source();
    m_identity.stream_type = stream_type;
    m_stream_key = ext_live_stream_key(m_identity.device_id, m_channel, m_identity.stream_type);
    m_identity.stream_name = m_stream_key;
    m_client.reset_clocks(get_current_ms());
    m_ext_source = dynamic_cast<ExtSource *>(m_worker->find(m_identity.play_mode, m_stream_key));
    if (!m_ext_source) return -1;
    set_source(m_ext_source);
    m_ext_source->join(this);
    // The new stream type is requested from the device unless another
    // client has it already.
    return start_live();
}

// Refuses with -1 a null message, and any message for a session that is not running or has lost
// its descriptor, so nothing is queued after conn_close.
int ExtTolmSession::on_message(OstnetSharedPtrMessage *msg, bool is_key_frame)
{
    if (!msg || m_state != EXT_SESSION_RUNNING || m_fd < 0) return -1;
    return m_client.queue(msg, is_key_frame, true, m_ext_source);
}

// Returns true when a time-out led to some action, whether a notice or the close, and false when
// nothing was due or the session has no source or descriptor.
bool ExtTolmSession::check_timeout()
{
    if (!m_ext_source || m_fd < 0) return false;
    if (m_ext_source->device_stream_lost()) {
        // The device is getting its stream back: no "no data" notice, which
        // would end the player's stream, while it does.
        m_client.reset_clocks(get_current_ms());
        return false;
    }
    auto action = m_client.check_timeouts(get_current_ms(), true, INT_MAX, EXT_DATA_TIMEOUT_MS, false);
    if (action == TransportClientSession::TimeoutAction::none) return false;
    if (action == TransportClientSession::TimeoutAction::close) conn_close();
    return true;
}

// ---------------------------------------------------------------- notices

int ExtTolmSession::notify_talk_ready()
{
    TOLM_LOG_INFO(m_log_handle, "[%d]notify talk ready", m_log_handle);
    TolmMessagePayloadRes res;
    res.set_msg_type(TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY);
    res.set_response_result(0);
    OstnetSharedPtrMessage *m = tolm_make_shared_message(res);
    return m ? add_send_data(m) : -1;
}

int ExtTolmSession::notify_talk_metadata(int audio_codec, int sample_rate, int bit_width, int channels,
                                         int32_t result)
{
    TOLM_LOG_INFO(m_log_handle, "[%d]notify talk media metadata", m_log_handle);
    // Kept only from a successful result that names a codec; a failed answer leaves the earlier
    // value, which handle_message compares incoming talk audio with.
    if (result == 0 && audio_codec > 0) m_talk_codec = (uint32_t)audio_codec;
    TolmMessageTalkStartResp resp;
    resp.set_response_result(result);
    std::string param = talk_param_text(audio_codec, sample_rate, bit_width, channels);
    resp.set_talk_param(param.data(), (int)param.size());
    OstnetSharedPtrMessage *m = tolm_make_shared_message(resp);
    return m ? add_send_data(m) : -1;
}

// Sends the device the stop that fits the mode. For talk it is talk_stop, once per session and
// under the session's own id, whatever id was passed. For live it is realtime_stop for the id
// passed in, since the device session may have been opened by another client; an empty id means
// this session's own.
void ExtTolmSession::zero_client_close(const std::string &session_id)
{
    TOLM_LOG_WARN(m_log_handle, "[%d]ZeroClientClose, session:%s", m_log_handle, session_id.c_str());
    if (m_client.is_talk()) {
        if (m_talk_stopped) return;
        // Set before the command goes out, so the talk-stop message followed by conn_close, or a
        // call made while the command is under way, sends it once.
        m_talk_stopped = true;
        cJSON *p = cJSON_CreateObject();
        if (!p) return;
        cJSON_AddStringToObject(p, "session_id", m_session_id.c_str());
        cJSON_AddStringToObject(p, "device_id", m_identity.device_id.c_str());
        cJSON_AddNumberToObject(p, "channel_index", m_channel);
        send_command("talk_stop", print_json(p));
        cJSON_Delete(p);
        return;
    }
    cJSON *p = cJSON_CreateObject();
    if (!p) return;
    const std::string sid = session_id.empty() ? m_session_id : session_id;
    cJSON_AddStringToObject(p, "session_id", sid.c_str());
    cJSON_AddStringToObject(p, "device_id", m_identity.device_id.c_str());
    cJSON_AddNumberToObject(p, "channel_index", m_channel);
    cJSON_AddNumberToObject(p, "stream_id", m_identity.stream_type);
    send_command("realtime_stop", print_json(p), nullptr, nullptr, sid);
    cJSON_Delete(p);
}

// ------------------------------------------------------------------ close

void ExtTolmSession::leave_source()
{
    if (!m_ext_source) return;
    ExtSource *s = m_ext_source;
    // Commands of the leave (the stop of the last client) still go through
    // the hub, so it is forgotten only afterwards.
    s->leave(this);
    m_ext_source = nullptr;
    set_source(nullptr);
}

// May be called more than once: after a full close the state and the descriptor both say so, and
// it returns at once. A session refused before it started also passes through here, with no source
// to leave.
void ExtTolmSession::conn_close()
{
    if (m_state == EXT_SESSION_CLOSED && m_fd < 0) return;
    // Every connection, a stranger's too, ends here: limited.
    TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS, "[%d]ConnClose, fd:%d", m_log_handle, m_fd);
    m_writable = false;
    // The talk stop needs the source to travel through, so it is sent before leave_source lets go
    // of it.
    if (m_client.is_talk() && m_ext_source) zero_client_close(m_session_id);
    leave_source();
    clear_fd();
    m_state = EXT_SESSION_CLOSED;
}

}  // namespace extmedia
