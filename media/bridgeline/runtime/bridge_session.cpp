/*
 * Runs one client connection from handshake to close. The handshake checks the token under the
 * current and then the old secret; accept_token, also reached later for a parked session, fills
 * m_info, derives the stream key, answers the client and admits the framer. The stream key then
 * picks the worker, where start() finds and joins the hub. From there on_message queues the
 * stream's data for the client, on_session_message turns the client's commands into calls on the
 * hub, and check_timeout closes a session that went silent. m_hub is null before the join, after a
 * failed one and after leave_hub, so each use tests it.
 */
#include "bridge_session.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "bridge_server.h"
#include "bridge_source.h"
#include "base/tolm_log.h"
#include "loglimit/log_limiter.h"
#include "media_session/bridge_messages.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "platform/media_url_token.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_shared_message.h"
#include "tolm/zuq_frame.h"

namespace Brakmont {

namespace {

// bridgeline takes every handshake role as a client.
bool any_role_is_client(int) { return true; }

// Recording pacing of a slow client: paused again at most every second while
// its queue stays full, resumed 2 s after the last pause, its frames dropped
// past 1000 queued.
constexpr uint64_t BRIDGE_VOD_REPAUSE_MS = 1000;
constexpr uint64_t BRIDGE_VOD_RESUME_MS = 2000;
constexpr size_t BRIDGE_VOD_DROP_QUEUED = 1000;
// What a session reads at once, and what may wait unparsed with it: a
// message that cannot fit ends the session.
constexpr size_t BRIDGE_READ_CAP = 1048576;

TransportClientPolicy make_policy()
{
    TransportClientPolicy p;
    p.is_client_role = any_role_is_client;
    p.empty_grant_live_only = true;
    p.live_clean_waits_key_frame = true;
    p.timeout_close = TransportClientPolicy::TimeoutClose::close_silently;
    p.vod_repause_ms = BRIDGE_VOD_REPAUSE_MS;
    p.vod_resume_ms = BRIDGE_VOD_RESUME_MS;
    p.vod_drop_queued = BRIDGE_VOD_DROP_QUEUED;
    return p;
}

}  // namespace

// Derives the key by which sessions share a hub. Device "cam7", channel 1, stream 0 gives the name
// "cam7_001_00". Live viewers all use that name and so meet on one stream; a recording or talk
// with link key "k9" uses "cam7_001_00_k9" and is shared by that link; without a link key the time
// and `self` are appended, which keeps the session on its own. Mode, link key and device fields
// must be set before the call.
void fill_session_keys(SessionInfo &s, unsigned long self, uint64_t nowMs)
{
    char base[160];
    snprintf(base, sizeof base, "%s_%03d_%02d", s.deviceId.c_str(), s.channelId, s.streamType);
    // The buffer holds up to 159 characters, of which the name keeps the first 128 at most.
    std::string name(base, std::min<size_t>(strnlen(base, sizeof base), 128));
    if (s.mode == PlayMode::live) {
        s.streamKey = name;
    } else if (!s.linkKey.empty()) {
        s.streamKey = name + "_" + s.linkKey;
    } else {
        s.streamKey = name + "_" + std::to_string(nowMs) + "_" + std::to_string(self);
    }
    // An id that is already there stays: accept_token puts the link key in it, so only sessions
    // without one get an id made up here.
    if (s.sessionId.empty()) s.sessionId = name + std::to_string(nowMs) + "_" + std::to_string(self);
}

const TransportClientPolicy &bridge_client_policy()
{
    // Built on the first call; later calls return the same object.
    static const TransportClientPolicy policy = make_policy();
    return policy;
}

TolmFramingPolicy bridge_session_framing()
{
    TolmFramingPolicy p;
    p.handshake_max_payload = (uint32_t)BRIDGE_READ_CAP;
    // The header counts towards the buffer: a payload of this size plus TOLM_HEADER_SIZE comes to
    // exactly the 1048576 bytes that may be buffered.
    p.max_payload = (uint32_t)(BRIDGE_READ_CAP - TOLM_HEADER_SIZE);
    p.max_buffered = BRIDGE_READ_CAP;
    return p;
}

BridgeTolmSession::BridgeTolmSession(int fd, int log_handle, ::TolmServer *server)
    : ::TransportTolmSession(fd, log_handle, server, bridge_session_framing(), bridge_client_policy()),
      m_conn_req_recv_time(local_time_17())
{
    // Only this session's own rules end it (check_timeout).
    m_recv_timeout = INT_MAX;
    m_send_timeout = INT_MAX;
    m_last_ping_ms = m_last_data_ms = get_current_ms();
    TOLM_LOG_INFO(m_log_handle, "[%d] TolmSession obj create ok ...", m_log_handle);
}

BridgeTolmSession::~BridgeTolmSession()
{
    // Covers a session destroyed without conn_close. After a close m_hub is null and the call does
    // nothing.
    leave_hub();
    TOLM_LOG_INFO(m_log_handle, "[%d] release session", m_log_handle);
    TOLM_LOG_INFO(m_log_handle, "[%d] TolmSession obj free ok ...", m_log_handle);
}

std::string BridgeTolmSession::prefix() const
{
    std::string out = "[";
    out.append(std::to_string(m_log_handle)).append("] ").append(m_info.playMode).append(" deviceId:").append(
        m_info.deviceId);
    return out;
}

int BridgeTolmSession::answer_handshake(int result)
{
    TolmMessagePayloadRes res;
    res.set_response_result(result);
    OstnetSharedPtrMessage *m = tolm_make_shared_message(res);
    return m ? add_send_data(m) : -1;
}

// ------------------------------------------------------------- handshake

TolmHandshakeOutcome BridgeTolmSession::on_handshake(const char *msg, int len, const TolmMessageHeader &hdr)
{
    TolmMessagePayloadHandshakeReq req;
    if (!req.decoder(msg + TOLM_HEADER_SIZE, len - TOLM_HEADER_SIZE, &hdr)) {
        TOLM_LOG_ERROR(m_log_handle, "[%d] handshake decoder error sockfd: %d", m_log_handle, m_fd);
        return TolmHandshakeOutcome::failed;
    }
    m_identity.token = req.get_jwt_token();
    // Kept in a member because a parked session is judged later, in accept_token, against the mode
    // asked for here. The mode set in m_info on the next line is provisional and gives way to the
    // token's.
    m_asked_mode = req.get_play_mode();
    m_info.SetPlayMode(m_asked_mode);
    m_info.accessType = ACCESS_TYPE_UNKNOWN;
    m_identity.device_id = req.get_stream_name();
    m_info.deviceId = m_identity.device_id;
    m_role = req.get_role();
    TOLM_LOG_INFO(m_log_handle, "[%d] tolm session stream name: %s", m_log_handle, m_identity.device_id.c_str());
    auto *server = dynamic_cast<BridgeMediaServer *>(m_server.get());
    MediaUrlTokenManager *store = m_server ? m_server->get_token_manager() : nullptr;
    if (!server || !store) return TolmHandshakeOutcome::failed;
    const std::pair<std::string, std::string> secrets = server->stream_secrets();
    TokenParam param;
    int first = store->VerifyToken(m_identity.device_id, m_identity.token, secrets.first, param);
    int second = -1;
    // The old secret is tried only after a plain failure (-1). A 0 from the current secret goes on
    // to parking. So -1 then 1 admits the client, -1 then 0 parks it, and -1 twice fails.
    if (first == -1 && !secrets.second.empty()) {
        // Starts from an empty record, so that nothing the failed first check may have filled in
        // reaches accept_token.
        param = TokenParam();
        second = store->VerifyToken(m_identity.device_id, m_identity.token, secrets.second, param);
    }
    if (first == 1 || second == 1)
        return accept_token(param) ? TolmHandshakeOutcome::admitted : TolmHandshakeOutcome::refused;
    if (first == 0 || second == 0) return TolmHandshakeOutcome::parked;
    TOLM_LOG_ERROR(m_log_handle, "[%d] handshake device=[%s] verify token failed", m_log_handle,
                   m_identity.device_id.c_str());
    return TolmHandshakeOutcome::failed;
}

// Runs for a token known at the handshake and, through BridgeMediaServer::OnNewToken, for one that
// arrives while the session is parked. False means the client got no success answer; the mode
// check comes first, so a token for another play mode leaves m_info as it was.
bool BridgeTolmSession::accept_token(const TokenParam &param)
{
    if (!m_client.token_grants(param.play_mode, m_asked_mode)) {
        TOLM_LOG_ERROR(m_log_handle, "[%d] token grants play mode [%s], asked [%s]", m_log_handle,
                       param.play_mode.c_str(), m_asked_mode.c_str());
        return false;
    }
    m_info.linkKey = param.link_key;
    // The link key doubles as the session id. When it is empty, fill_session_keys makes one up.
    m_info.sessionId = param.link_key;
    m_info.deviceId = param.device_id;
    // A negative channel or stream type counts as 0, so that a token without them leads to the
    // same stream key as one that names 0.
    m_info.channelId = param.channel_id < 0 ? 0 : param.channel_id;
    m_info.streamType = param.stream_type < 0 ? 0 : param.stream_type;
    m_info.accessMode = param.access_mode;
    m_info.startTime = param.start_time;
    m_info.endTime = param.end_time;
    // The token's description carries no push network type here: the device
    // is reached over the wide network.
    m_info.pushNetType = "WAN";
    // Has to come before fill_session_keys, which picks the form of the stream key by the mode. An
    // empty mode in the token means live.
    m_info.SetPlayMode(param.play_mode.empty() ? std::string("live") : param.play_mode);
    fill_session_keys(m_info, (unsigned long)(uintptr_t)this, unix_ms());
    TOLM_LOG_INFO(m_log_handle, "[%d] tolm session id: %s", m_log_handle,
                  session_id_log_form(m_info.sessionId).c_str());
    m_info.accessType = access_type_of(m_info.accessMode);
    if (!access_type_served(m_info.accessType)) {
        // Not answered: the identification limit ends the session.
        TOLM_LOG_ERROR(m_log_handle, "[%d] unspport access mode:%s", m_log_handle, m_info.accessMode.c_str());
        return false;
    }
    m_client.set_play_mode(m_info.playMode);
    m_identity.set_play_mode(m_info.playMode);
    m_identity.stream_name = m_info.streamKey;
    if (answer_handshake(0) != 0) return false;
    TOLM_LOG_INFO(m_log_handle, "[%d] handshake success, access mode=%s, play mode=%s, device id=%s, role=%d",
                  m_log_handle, m_info.accessMode.c_str(), m_info.playMode.c_str(), m_info.deviceId.c_str(), m_role);
    // Comes last, so that a session whose answer could not be queued is not admitted. Messages the
    // client sent right behind its handshake are parsed in start().
    m_framer.admit();
    return true;
}

// Logs only; the client is sent nothing. A null reason is logged as empty text.
void BridgeTolmSession::answer_token_refusal(const char *why)
{
    TOLM_LOG_WARN(m_log_handle, "[%d] token refused: %s", m_log_handle, (why ? why : ""));
}

int BridgeTolmSession::hand_over()
{
    // Uses the same key as OnNewToken does for a parked session, so both ways lead to the worker
    // chosen for this stream, where start() looks for the hub.
    return hand_over_to(m_info.streamKey);
}

// ----------------------------------------------------------------- start

int BridgeTolmSession::start(::TolmWorker *worker)
{
    m_worker = worker;
    const uint64_t now = worker ? worker->get_current_ms() : 0;
    // The clocks start afresh here, so that time spent parked or on the way to the worker does not
    // count against the heartbeat and data limits.
    m_last_recv_ms = m_last_send_ms = now;
    m_last_ping_ms = m_last_data_ms = now;
    m_client.reset_clocks(now);
    if (!worker) {
        conn_close();
        return -1;
    }
    // The lookup goes by play mode and stream key together. A source that is not a BridgeSource
    // counts as none, and the session is closed.
    BridgeSource *hub = dynamic_cast<BridgeSource *>(worker->find(m_info.playMode, m_info.streamKey));
    if (!hub) {
        TOLM_LOG_ERROR(m_log_handle, "[%d] no stream for %s", m_log_handle,
                       stream_key_log_form(m_info.streamKey).c_str());
        conn_close();
        return -1;
    }
    if (hub->join(this, m_info)) {
        // Set only after a successful join, so that leave_hub calls leave() only on a hub that
        // took this session in.
        m_hub = hub;
        // Comes before the framer is fed below, so that commands waiting behind the handshake
        // already reach the hub.
        set_source(m_hub);
    } else {
        // A stream that cannot start leaves the session without one: it
        // keeps what the source reported and ends by its client or its
        // time-outs.
        TOLM_LOG_ERROR(m_log_handle, "[%d] no stream for %s", m_log_handle,
                       stream_key_log_form(m_info.streamKey).c_str());
    }
    // What waited behind the handshake.
    if (m_framer.feed(*this, nullptr, 0) < 0) {
        conn_close();
        return -1;
    }
    return 0;
}

void BridgeTolmSession::leave_hub()
{
    if (!m_hub) return;
    BridgeSource *hub = m_hub;
    // Cleared before leave() is called: should that call lead back here, the second entry returns
    // at once and the hub is left only once.
    m_hub = nullptr;
    set_source(nullptr);
    hub->leave(this);
}

void BridgeTolmSession::conn_close()
{
    // May be called repeatedly: it returns only when both the socket and the hub are gone, and
    // otherwise clears up whichever is left.
    if (m_fd < 0 && !m_hub) return;
    TOLM_LOG_INFO(m_log_handle, "[%d] TolmSession Close enter...", m_log_handle);
    m_writable = false;
    leave_hub();
    clear_fd();
    TOLM_LOG_INFO(m_log_handle, "[%d] CTolmSession Close leave...", m_log_handle);
}

// ------------------------------------------------------- from the stream

int BridgeTolmSession::on_message(OstnetSharedPtrMessage *msg, bool is_key_frame)
{
    // A message for a closed session is dropped with 0, so that the sender does not take it for a
    // failure.
    if (!msg || m_fd < 0) return 0;
    if (msg->get_data_type() == TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME) {
        // Refreshed before the key-frame test below: a stream that delivers frames counts as alive
        // even while the client is still waiting for its first key frame.
        m_last_data_ms = get_current_ms();
        if (m_first_key_frame) {
            // Frames before the first key frame are dropped, since a decoder cannot build a
            // picture from them alone.
            if (!is_key_frame) return 0;
            TOLM_LOG_INFO(m_log_handle, "[%d] send frist I frame", m_log_handle);
            m_first_key_frame = false;
        }
    }
    return m_client.queue(msg, is_key_frame, !m_no_drop, m_hub) < 0 ? -1 : 0;
}

int BridgeTolmSession::send_trace(const std::string &text)
{
    if (m_trace_sent) return 0;
    // Set before the message is built, so one attempt is made per session; later calls return 0
    // without sending.
    m_trace_sent = true;
    TolmMessageStreamTraceInfo msg;
    msg.append_trace_info(text.data(), (int)text.size());
    OstnetSharedPtrMessage *m = tolm_make_shared_message(msg);
    if (!m || add_send_data(m) != 0) return -1;
    TOLM_LOG_INFO(m_log_handle, "[%d] sent StreamTraceInfo", m_log_handle);
    return 0;
}

// ------------------------------------------------------ from the client

int BridgeTolmSession::apply_speed(const std::string &speed)
{
    // A speed already in force is not sent to the device side again. m_applied_speed changes only
    // on success: after "2" worked and "4" failed it still holds "2", so a second "4" is tried
    // again while "2" returns 0 at once.
    if (!m_hub || speed == m_applied_speed) return 0;
    int r = m_hub->play_speed(speed, 1);
    if (r == 0) m_applied_speed = speed;
    return r;
}

// Returns -1 when a message it decodes is malformed or when the pong cannot be queued. Commands
// without a hub, the ignored types and unknown ones give 0, and so does a command the hub turns
// down.
int BridgeTolmSession::on_session_message(const char *msg, int len, const TolmMessageHeader &hdr)
{
    const char *payload = msg + TOLM_HEADER_SIZE;
    const int plen = len - TOLM_HEADER_SIZE;
    switch (hdr.nMsgType) {
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED: {
        TolmMessagePayloadPlaybackSpeedReq req;
        if (!req.decoder(payload, plen, &hdr)) {
            TOLM_LOG_ERROR(m_log_handle, "[%d] TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED decoder error!", m_log_handle);
            return -1;
        }
        TOLM_LOG_INFO(m_log_handle, "[%d] set vod speed:%s", m_log_handle, req.get_playback_speed());
        // The hub is tested first, so without a stream the request does not reach m_client either
        // and leaves its pacing state alone.
        if (m_hub && m_client.on_speed_request(req.get_playback_speed())) apply_speed(req.get_playback_speed());
        break;
    }
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP: {
        TolmMessagePayloadPlaybackSkipReq req;
        if (!req.decoder(payload, plen, &hdr)) {
            TOLM_LOG_ERROR(m_log_handle, "[%d] TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP decoder error!", m_log_handle);
            return -1;
        }
        TOLM_LOG_INFO(m_log_handle, "[%d] skip vod start pos:%d", m_log_handle, req.get_playback_skip_start_pos());
        if (m_hub) m_hub->play_skip(req.get_playback_skip_start_pos());
        break;
    }
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME: {
        TolmMessagePayloadPlaybackStartTimeReq req;
        if (!req.decoder(payload, plen, &hdr)) {
            TOLM_LOG_ERROR(m_log_handle, "[%d] TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME decoder error!", m_log_handle);
            return -1;
        }
        TOLM_LOG_INFO(m_log_handle, "[%d] vod start pos:%lu", m_log_handle, req.get_playback_start_pos());
        // Both positions go on divided by 1000, so a start position of 90500 reaches the hub as
        // 90.
        if (m_hub) m_hub->play_start_time(req.get_playback_start_pos() / 1000, req.get_playback_start_date_pos() / 1000);
        break;
    }
    case TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME:
        TOLM_LOG_INFO(m_log_handle, "%s request i frame", prefix().c_str());
        if (m_hub) m_hub->req_iframe(m_info.deviceId);
        break;
    // Logged only: the session has already joined its stream in start().
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START:
        TOLM_LOG_INFO(m_log_handle, "[%d] TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START", m_log_handle);
        break;
    case TOLM_MESSAGE_TYPE_CMD_TALK_START:
    case TOLM_MESSAGE_TYPE_CMD_TALK_STOP: {
        const bool start = hdr.nMsgType == TOLM_MESSAGE_TYPE_CMD_TALK_START;
        TOLM_LOG_INFO(m_log_handle, "%s%s", prefix().c_str(), (start ? " recv talk_start" : " recv talk_stop"));
        if (m_hub) start ? m_hub->talk_start(m_info.deviceId) : m_hub->talk_stop(m_info.deviceId);
        break;
    }
    case TOLM_MESSAGE_TYPE_HEARTBEAT_PING: {
        // Only a ping moves this clock once the session runs. Commands and audio do not, so a
        // client that sends frames but no pings still reaches the heartbeat limit.
        m_last_ping_ms = get_current_ms();
        TolmMessageHeartBeatPong pong;
        // Tells the client the limit, in seconds, that check_timeout applies to its pings.
        pong.set_heart_beat(kTimeoutS);
        OstnetSharedPtrMessage *m = tolm_make_shared_message(pong);
        if (!m || add_send_data(m) != 0) return -1;
        break;
    }
    case TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME: {
        TolmFrameData frame;
        if (!frame.decoder(payload, plen, &hdr)) {
            TOLM_LOG_ERROR(m_log_handle, "[%d] TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME decoder failed", m_log_handle);
            return -1;
        }
        if (!m_client.is_talk()) {
            // A viewer's own frames have nowhere to go: never sent back into
            // its stream.
            TOLM_LOG_DEBUG(m_log_handle, "[%d] frame from a non-talk client dropped", m_log_handle);
            break;
        }
        if (!m_hub) break;
        if (zuq_talk_law_differs(frame.get_encoder_info(), m_hub->talk_codec())) {
            // Sent before the client learnt the device's law.
            TOLM_LOG_DEBUG(m_log_handle, "[%d] talk audio in the other G.711 law dropped", m_log_handle);
            break;
        }
        // A reference taken from the local `frame`, to be used only within this case.
        const ZuqFrameInfo &fi = frame.get_frame_info();
        m_hub->talk_audio(0, fi.pData, (int)fi.frameLen, fi.timestamp);
        break;
    }
    // These types are ignored without a word; left to the default branch they would be logged as
    // errors.
    case 0x0101:
    case 0x0103:
    case 0x0104:
    case 0x0202:
    case 0x0204:
    case 0x0206:
    case 0x0207:
    case 0x0208:
    case 0x020A:
    case 0x020D:
    case 0x020F:
    case 0x0210:
    case 0x0212:
    case 0x0311:
        break;
    default:
        // Rate limited, because a client may repeat an unknown type with every message.
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_handle, qorv::LogLimiter::kDefaultIntervalMs,
                         "%srecv unknown type msg(%d)", prefix().c_str(), (int)hdr.nMsgType);
        break;
    }
    return 0;
}

// ------------------------------------------------------------- time-outs

bool BridgeTolmSession::paused() const
{
    // Either speed being "0" counts as paused. The comparison is by text, so "0.0" would not.
    return m_client.vod_speed() == "0" || m_client.vod_control_speed() == "0";
}

// Returns true only when this call closed the session. The heartbeat is checked first and applies
// to every session; after it, a paused or talking session with a hub is exempt from the data
// limit, though a pause has a limit of its own.
bool BridgeTolmSession::check_timeout()
{
    if (m_fd < 0) return false;
    const uint64_t now = get_current_ms();
    // A drained recording has its device side play again.
    m_client.resume_if_drained(!m_no_drop, m_hub);
    const char *why = nullptr;
    if (now - m_last_ping_ms > (uint64_t)kTimeoutS * 1000) {
        TOLM_LOG_ERROR(m_log_handle, "[%d] m_curTime: %lu; m_lastSessionTime: %lu", m_log_handle, now, m_last_ping_ms);
        why = "heartbeat";
    } else if (m_hub && (paused() || m_client.is_talk())) {
        const bool p = paused();
        // Notes the start of a pause on the first check that sees it. Later checks of the same
        // pause keep that time, so its whole length is measured.
        if (p && !m_was_paused) m_paused_since_ms = now;
        m_was_paused = p;
        if (p && now - m_paused_since_ms > kPausedLimitMs) {
            TOLM_LOG_ERROR(m_log_handle, "[%d] paused longer than %lu ms", m_log_handle, kPausedLimitMs);
            why = "paused";
        } else {
            // A paused or talking client is not expected to receive frames, so its data clock
            // moves along. With a pause last seen at 80000 ms, the data limit counts from 80000
            // and not from the last frame before the pause.
            m_last_data_ms = now;
        }
    } else {
        // Ends the pause on record, so that the next one is timed from its own start.
        m_was_paused = false;
        // Also ends a session whose join failed: without a hub neither pause nor talk holds the
        // data clock, and no frames arrive to move it.
        if (m_last_data_ms + (uint64_t)kTimeoutS * 1000 < now) {
            TOLM_LOG_ERROR(m_log_handle, "[%d] CheckDataTimeout m_curTime:%lu m_lastDataTime:%lu", m_log_handle, now,
                           m_last_data_ms);
            why = "data";
        }
    }
    if (!why) return false;
    // bridgeline's time-outs close at once, without a notice.
    conn_close();
    return true;
}

}  // namespace Brakmont
