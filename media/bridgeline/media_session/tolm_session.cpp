/*
 * Serves one client connection that speaks the TOLM message protocol, from handshake to shutdown.
 * Received bytes are cut into whole messages: the first must be a handshake carrying a token, and
 * later ones become stream commands, talk audio or heartbeat replies. The token is either settled
 * at once or left pending until a result is posted, and the session is announced to its manager
 * and handlers only after the handshake answer is queued. An atomic status steers this path, while
 * separate mutexes cover session info, speed, the posted token and closing. Start must run once a
 * shared_ptr owns the session, because its callbacks hold weak references.
 */
#include "media_session/tolm_session.h"

#include <sys/socket.h>

#include <cstring>
#include <new>

#include "infra/Logging/Logger.h"
#include "media_session/bridge_messages.h"
#include "media_session/media_stream.h"
#include "media_session/session_manager.h"
#include "tolm/tolm_message.h"

namespace Brakmont {

// An empty grant covers live viewing only, so asking for live passes and asking for any other mode
// fails. A non-empty grant is compared as plain text with what the client asked, not through
// play_mode_of, so a different spelling of the same mode is refused.
bool token_grants_play_mode(const std::string &granted, const std::string &asked)
{
    if (granted.empty()) return play_mode_of(asked) == PlayMode::live;
    return granted == asked;
}

// The initial status sends the first received bytes to the handshake. The leftover buffer is
// allocated without throwing; if that fails the object still exists, and processData returns an
// error only when it has to keep or join a partial message.
TolmSession::TolmSession(int logId, SockPtr sock, const TolmSessionContext *ctx)
    : MediaSession(logId), m_ctx(ctx), m_sock(std::move(sock))
{
    m_status.store(SESSION_CONNECTED);
    m_priData.reset(new (std::nothrow) unsigned char[m_priDataCap]);
    if (!m_priData) INFRA_LOG_ERROR << "[" << m_logId << "] TolmSession new data failed";
    INFRA_LOG_INFO << "[" << m_logId << "] TolmSession obj create ok ...";
}

TolmSession::~TolmSession() { INFRA_LOG_INFO << "[" << m_logId << "] TolmSession obj free ok ..."; }

std::string TolmSession::Prefix() const
{
    SessionInfo info = InfoCopy();
    // Appended piece by piece: GCC 12 misreads a chain of "+" on a short
    // literal as an overlapping copy in optimised builds.
    std::string out = "[";
    out.append(std::to_string(m_logId)).append("] ").append(info.playMode).append(" deviceId:").append(info.deviceId);
    return out;
}

// Builds the writer and reader, wires their callbacks, then hands them to the workers. Returns -1
// if the socket, the context or a worker is missing, and in that case neither connection has been
// registered.
int TolmSession::Start()
{
    if (!m_sock || !m_ctx || !m_ctx->workers) return -1;
    INFRA_LOG_INFO << "[" << m_logId << "] CTolmSession InitIO sock:" << m_sock->getHandle();
    // The session owns the writer and reader, so their callbacks must not own the session, or the
    // reference cycle would keep all three alive. Each callback locks the weak pointer first and
    // does nothing, or returns 0, once the session is gone.
    std::weak_ptr<MediaSession> self = weak_from_this();
    auto writer = std::make_shared<MediaStreamWriter>(m_logId, m_sock);
    writer->m_errorHandler = [self](int ec) {
        if (auto s = self.lock()) s->WriterErrorProc(ec);
    };
    writer->m_playbackCtrl = [self](int ctrl) {
        auto s = self.lock();
        return s ? static_cast<TolmSession *>(s.get())->PlaybackCtrl(ctrl) : 0;
    };
    auto reader = std::make_shared<MediaStreamReader>(m_logId, m_sock);
    reader->m_dataHandler = [self](unsigned char *data, int len) {
        if (auto s = self.lock()) s->ReaderProc(data, len);
    };
    reader->m_errorHandler = [self](int ec) {
        if (auto s = self.lock()) s->ReaderErrorProc(ec);
    };
    reader->m_pollHandler = [self]() {
        if (auto s = self.lock()) static_cast<TolmSession *>(s.get())->TakePostedToken();
    };
    // Callbacks and members are set before registration below, so a worker never sees a
    // half-prepared connection.
    m_writer = writer;
    m_reader = reader;
    m_sender = m_ctx->workers->GetOvqSender();
    m_receiver = m_ctx->workers->GetOvqReceiver();
    if (!m_sender || !m_receiver) return -1;
    m_sender->AddWriteSessionConn(m_writer);
    m_receiver->AddReadSessionConn(m_reader);
    INFRA_LOG_INFO << "[" << m_logId << "] sender worker LogId:" << m_sender->LogId()
                   << ", receiver worker LogId:" << m_receiver->LogId();
    return 0;
}

// Splits received bytes into messages and keeps an unfinished tail for the next call. With 10
// bytes kept and 20 arriving, total is 30; if the first message takes 24, the remaining 6 move to
// the front and m_priDataLen becomes 6. A negative result means the stream cannot be continued.
int TolmSession::processData(unsigned char *data, int len)
{
    if (data == nullptr || len <= 0) return 0;
    // Checked against kept plus new bytes before any copy, so both the append and the later saving
    // of the tail fit in the buffer.
    if (m_priDataLen + len > m_priDataCap) {
        INFRA_LOG_ERROR << "[" << m_logId << "] processData recv too long, m_priDataLen:" << m_priDataLen
                        << ", len:" << len << ", m_priDataCap:" << m_priDataCap;
        return -1;
    }
    unsigned char *buf = data;
    int total = len;
    if (m_priDataLen > 0) {
        INFRA_LOG_DEBUG << "[" << m_logId << "] exist left data, m_priDataLen:" << m_priDataLen;
        if (!m_priData) return -1;
        // New bytes are appended to the kept ones because the parsers need each message in one
        // contiguous block. Without kept bytes, parsing runs directly on the caller's data and
        // nothing is copied.
        memcpy(m_priData.get() + m_priDataLen, data, (size_t)len);
        m_priDataLen += len;
        buf = m_priData.get();
        total = m_priDataLen;
    }
    int off = 0;
    while (off < total) {
        int r = processRecvData(buf + off, total - off);
        if (r < 0) return r;
        // Zero means the message is still incomplete, so the loop stops and the tail is kept.
        if (r == 0) break;
        off += r;
        // A message may have led to Close; whatever follows it in the buffer is then discarded
        // instead of parsed.
        if (IsClosed()) {
            m_priDataLen = 0;
            return 0;
        }
    }
    const int rest = total - off;
    if (rest == 0) {
        m_priDataLen = 0;
        return 0;
    }
    if (!m_priData) return -1;
    if (buf == m_priData.get()) {
        // Source and destination can overlap inside the same buffer, hence memmove. When off is 0
        // the tail already sits at the front.
        if (off > 0) memmove(m_priData.get(), m_priData.get() + off, (size_t)rest);
    } else {
        memcpy(m_priData.get(), buf + off, (size_t)rest);
    }
    m_priDataLen = rest;
    return 0;
}

// Returns the bytes consumed, 0 when more are needed, or a negative value on error. Only
// SESSION_CONNECTED leads to the handshake; a session waiting for its token already takes the
// ordinary message path.
int TolmSession::processRecvData(unsigned char *data, int len)
{
    if (m_status.load() != SESSION_CONNECTED) {
        int r = ParseTolmMessage(data, len);
        if (r < 0) INFRA_LOG_ERROR << "[" << m_logId << "] parse_tolm_message error.";
        return r;
    }
    INFRA_LOG_INFO << "[" << m_logId << "] processprocessRecvData handshake data.";
    int r = HandleHandshake(data, len);
    if (r < 0) {
        INFRA_LOG_ERROR << "[" << m_logId << "] handle handshake error.";
    } else if (r == 0) {
        // A consumed handshake does not always mean an answered one. With a pending token the
        // status is SESSION_WAIT_TOKEN here, and TakePostedToken completes the handshake later.
        INFRA_LOG_DEBUG << "[" << m_logId << "] need more data.";
    } else if (m_status.load() == SESSION_ANSWERED) {
        HandshakeComplete();
    }
    return r;
}

// Decodes the first message, records what the client asked for and checks its token. The payload
// limit is tested before the completeness test, so an oversized announcement fails at once instead
// of being waited for.
int TolmSession::HandleHandshake(unsigned char *data, int len)
{
    TolmMessageHeader hdr;
    const char *bytes = reinterpret_cast<const char *>(data);
    if (!TolmMessage::decode_header(bytes, len, &hdr)) {
        INFRA_LOG_ERROR << "[" << m_logId << "] handle_handshake decoder failed, buf len:" << len
                        << "; sockfd: " << (m_sock ? m_sock->getHandle() : -1);
        return -1;
    }
    if (hdr.nPayloadLength > kMaxHandshakePayload) {
        INFRA_LOG_WARN << "[" << m_logId
                       << "] recv head payload size is too long, may be there is an error happend, size:"
                       << hdr.nPayloadLength;
        return -1;
    }
    // Widened to 64 bits so that a large payload length plus the header size cannot wrap around.
    if ((uint64_t)len < (uint64_t)hdr.nPayloadLength + TOLM_HEADER_SIZE) {
        INFRA_LOG_INFO << "[" << m_logId << "] handle_handshake need more data. pBuf len:" << len
                       << "; less than header payload_len+6:" << hdr.nPayloadLength;
        return 0;
    }
    TolmMessagePayloadHandshakeReq req;
    if (hdr.nMsgType != TOLM_MESSAGE_TYPE_HANDSHAKE_REQ ||
        !req.decoder(bytes + TOLM_HEADER_SIZE, (int)hdr.nPayloadLength, &hdr)) {
        INFRA_LOG_ERROR << "[" << m_logId << "] handshake decoder error sockfd: " << (m_sock ? m_sock->getHandle() : -1);
        return -1;
    }
    {
        // The lock ends with this block because VerifyToken and HandshakeResponse can take
        // m_infoMutex again further down, and a std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> g(m_infoMutex);
        m_token = req.get_jwt_token();
        m_askedMode = req.get_play_mode();
        m_sessionInfo.SetPlayMode(m_askedMode);
        m_sessionInfo.accessType = ACCESS_TYPE_UNKNOWN;
        m_streamName = req.get_stream_name();
        m_sessionInfo.deviceId = m_streamName;
    }
    INFRA_LOG_INFO << "[" << m_logId << "] tolm session stream name: " << m_streamName;
    if (VerifyToken(m_token) != 0) {
        INFRA_LOG_ERROR << "[" << m_logId << "] handshake device=[" << m_streamName << "] verify token failed";
        return -1;
    }
    m_role = req.get_role();
    if (m_answerNow && HandshakeResponse() != 0) {
        // A refused access mode is not answered; the identification limit
        // (or the client's next message) ends the session.
    }
    return (int)hdr.nPayloadLength + TOLM_HEADER_SIZE;
}

// Applies an accepted token, whether it was verified at once or posted later. The play mode is
// checked first, so a refused token leaves the session info unchanged.
bool TolmSession::TakeToken(const TokenParam &param)
{
    if (!token_grants_play_mode(param.play_mode, m_askedMode)) {
        INFRA_LOG_ERROR << "[" << m_logId << "] token grants play mode [" << param.play_mode << "], asked ["
                        << m_askedMode << "]";
        return false;
    }
    MediaSessionInfoSync(param);
    std::lock_guard<std::mutex> g(m_infoMutex);
    // An empty grant is stored as live, matching the rule in token_grants_play_mode.
    m_sessionInfo.SetPlayMode(param.play_mode.empty() ? std::string("live") : param.play_mode);
    return true;
}

// Manager result 1 accepts the token, 0 leaves it pending, and -1 rejects it for the secret used.
// This method returns 0 for both accepted and pending; m_answerNow tells HandleHandshake which of
// the two happened.
int TolmSession::VerifyToken(const std::string &token)
{
    if (!m_ctx || !m_ctx->manager) return -1;
    std::pair<std::string, std::string> secrets;
    if (m_ctx->stream_secrets) secrets = m_ctx->stream_secrets();
    TokenParam param;
    int first = m_ctx->manager->VerifyToken(m_streamName, token, secrets.first, param);
    int second = -1;
    // The second secret is tried only after a definite -1 and only if it is set; a pending first
    // result is never retried. The parameters are reset so nothing from the failed attempt carries
    // over.
    if (first == -1 && !secrets.second.empty()) {
        param = TokenParam();
        second = m_ctx->manager->VerifyToken(m_streamName, token, secrets.second, param);
    }
    if (first == 1 || second == 1) {
        if (!TakeToken(param)) return -1;
        m_answerNow = true;
        return 0;
    }
    if (first == 0 || second == 0) {
        m_answerNow = false;
        m_status.store(SESSION_WAIT_TOKEN);
        return 0;
    }
    return -1;
}

// Queues the success reply and marks the session answered. The access type is derived under the
// lock, and the rest works on a copy so that the lock is not held while queueing. For an access
// type that is not served it returns -1 with no reply and the status unchanged.
int TolmSession::HandshakeResponse()
{
    SessionInfo info;
    {
        std::lock_guard<std::mutex> g(m_infoMutex);
        m_sessionInfo.accessType = access_type_of(m_sessionInfo.accessMode);
        info = m_sessionInfo;
    }
    if (!access_type_served(info.accessType)) {
        INFRA_LOG_ERROR << "[" << m_logId << "] unspport access mode:" << info.accessMode;
        return -1;
    }
    TolmMessagePayloadRes res;
    res.set_response_result(0);
    Queue(StreamFrame::FromMessage(res));
    INFRA_LOG_INFO << "[" << m_logId << "] handshake success, access mode=" << info.accessMode
                   << ", play mode=" << info.playMode << ", device id=" << info.deviceId << ", role=" << m_role;
    m_status.store(SESSION_ANSWERED);
    return 0;
}

// Runs after a successful HandshakeResponse, from processRecvData or TakePostedToken. The writer's
// drop mode is set before the manager and add_handler learn of the session.
void TolmSession::HandshakeComplete()
{
    SessionInfo info = InfoCopy();
    if (m_writer) m_writer->SetDropFrameMode(info.mode);
    MediaSessionPtr self = shared_from_this();
    if (m_ctx && m_ctx->manager) m_ctx->manager->OnSessionIdentify(self);
    if (m_ctx && m_ctx->add_handler) m_ctx->add_handler(info.streamKey, info, self);
}

// Only stores the result; the reader's poll callback acts on it through TakePostedToken. A second
// post before that poll replaces the first.
void TolmSession::PostToken(const TokenParam &info)
{
    std::lock_guard<std::mutex> g(m_postMutex);
    m_posted = info;
    m_hasPosted = true;
}

void TolmSession::TakePostedToken()
{
    TokenParam param;
    {
        // The token is copied out and the lock released before it is acted on, so PostToken is not
        // held up by the handshake or by Close.
        std::lock_guard<std::mutex> g(m_postMutex);
        if (!m_hasPosted) return;
        m_hasPosted = false;
        param = m_posted;
    }
    // A token picked up in any other status is dropped, having already been cleared above, so it
    // cannot answer a session twice or revive a closed one.
    if (m_status.load() != SESSION_WAIT_TOKEN) return;
    if (!TakeToken(param)) {
        Close();
        return;
    }
    if (HandshakeResponse() == 0) HandshakeComplete();
}

// Handles one message after the handshake. Returns its full size including the header, 0 to wait
// for more bytes, or -1 for a message that cannot be decoded or is too long.
int TolmSession::ParseTolmMessage(unsigned char *data, int len)
{
    if (data == nullptr) return -1;
    const char *bytes = reinterpret_cast<const char *>(data);
    TolmMessageHeader hdr;
    if (!TolmMessage::decode_header(bytes, len, &hdr)) return 0;
    if ((uint64_t)len < (uint64_t)hdr.nPayloadLength + TOLM_HEADER_SIZE) {
        // A message that can never fit the receive buffer ends the session.
        if ((uint64_t)hdr.nPayloadLength + TOLM_HEADER_SIZE > (uint64_t)m_priDataCap) {
            INFRA_LOG_ERROR << "[" << m_logId << "] message too long, payload:" << hdr.nPayloadLength;
            return -1;
        }
        return 0;
    }
    // The completeness test above bounds this sum by len, so the conversion to int cannot
    // overflow.
    const int whole = (int)hdr.nPayloadLength + TOLM_HEADER_SIZE;
    const char *payload = bytes + TOLM_HEADER_SIZE;
    const int plen = (int)hdr.nPayloadLength;
    switch (hdr.nMsgType) {
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED: {
        TolmMessagePayloadPlaybackSpeedReq req;
        if (!req.decoder(payload, plen, &hdr)) {
            INFRA_LOG_ERROR << "[" << m_logId << "] TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SPEED decoder error!";
            return -1;
        }
        INFRA_LOG_INFO << "[" << m_logId << "] set vod speed:" << req.get_playback_speed();
        if (Bound() && !IsClosed()) {
            {
                // The client's wish is remembered separately from the applied speed so
                // PlaybackCtrl can restore it after a pause. The block ends before SendSpeed,
                // which locks the same mutex.
                std::lock_guard<std::mutex> g(m_speedMutex);
                m_requestedSpeed = req.get_playback_speed();
            }
            SendSpeed(req.get_playback_speed());
        }
        break;
    }
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP: {
        TolmMessagePayloadPlaybackSkipReq req;
        if (!req.decoder(payload, plen, &hdr)) {
            INFRA_LOG_ERROR << "[" << m_logId << "] TOLM_MESSAGE_TYPE_CMD_PLAYBACK_SKIP decoder error!";
            return -1;
        }
        INFRA_LOG_INFO << "[" << m_logId << "] skip vod start pos:" << req.get_playback_skip_start_pos();
        sessionCmd cmd;
        cmd.type = SESSION_CMD_SKIP;
        cmd.skipPos = req.get_playback_skip_start_pos();
        SendCmd(cmd);
        break;
    }
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME: {
        TolmMessagePayloadPlaybackStartTimeReq req;
        if (!req.decoder(payload, plen, &hdr)) {
            INFRA_LOG_ERROR << "[" << m_logId << "] TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START_TIME decoder error!";
            return -1;
        }
        INFRA_LOG_INFO << "[" << m_logId << "] vod start pos:" << req.get_playback_start_pos();
        sessionCmd cmd;
        cmd.type = SESSION_CMD_SEEK;
        // Positions arrive in thousandths of the unit the command uses, so 90000 becomes 90.
        cmd.startTime = req.get_playback_start_pos() / 1000;
        cmd.startDateTime = req.get_playback_start_date_pos() / 1000;
        SendCmd(cmd);
        break;
    }
    case TOLM_MESSAGE_TYPE_CMD_LIVE_REQ_I_FRAME: {
        INFRA_LOG_INFO << Prefix() << " request i frame";
        sessionCmd cmd;
        cmd.type = SESSION_CMD_KEY_FRAME;
        cmd.deviceId = InfoCopy().deviceId;
        SendCmd(cmd);
        break;
    }
    case TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START:
        INFRA_LOG_INFO << "[" << m_logId << "] TOLM_MESSAGE_TYPE_CMD_PLAYBACK_START";
        break;
    case TOLM_MESSAGE_TYPE_CMD_TALK_START:
    case TOLM_MESSAGE_TYPE_CMD_TALK_STOP: {
        const bool start = hdr.nMsgType == TOLM_MESSAGE_TYPE_CMD_TALK_START;
        INFRA_LOG_INFO << Prefix() << (start ? " recv talk_start" : " recv talk_stop");
        sessionCmd cmd;
        cmd.type = start ? SESSION_CMD_TALK_START : SESSION_CMD_TALK_STOP;
        cmd.deviceId = InfoCopy().deviceId;
        SendCmd(cmd);
        break;
    }
    case TOLM_MESSAGE_TYPE_HEARTBEAT_PING: {
        // Of the messages handled here, only the ping refreshes the time that CheckConnTimeout
        // measures. The pong carries kTimeoutS, the same limit that check applies, so the client
        // can learn how often it must ping.
        m_lastSessionTime.store(Now());
        TolmMessageHeartBeatPong pong;
        pong.set_heart_beat(kTimeoutS);
        Queue(StreamFrame::FromMessage(pong));
        break;
    }
    case TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME: {
        TolmFrameData frame;
        if (!frame.decoder(payload, plen, &hdr)) {
            INFRA_LOG_ERROR << "[" << m_logId << "] TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME decoder failed";
            return -1;
        }
        if (InfoCopy().mode == PlayMode::talk) {
            const StreamPtr stream = BoundStream();
            // Without a bound stream there is no device codec to compare with, so the comparison
            // is skipped.
            if (stream && zuq_talk_law_differs(frame.get_encoder_info(), stream->TalkCodec())) {
                // Sent before the client learnt the device's law.
                INFRA_LOG_DEBUG << "[" << m_logId << "] talk audio in the other G.711 law dropped";
                break;
            }
            const ZuqFrameInfo &fi = frame.get_frame_info();
            SendFrameToStream(0, fi.pData, fi.frameLen, fi.timestamp);
        } else {
            // A viewer's own frames have nowhere to go: they are never sent
            // back into its stream.
            INFRA_LOG_DEBUG << "[" << m_logId << "] frame from a non-talk client dropped";
        }
        break;
    }
    // These types are consumed without action. Removing one from the list would send it to the
    // default branch, where it is logged as unknown, but the session would continue either way.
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
        // Logging is rate-limited so that a client repeating an unknown type cannot flood the log.
        // The message is still skipped by its full length, which keeps parsing aligned with the
        // next one.
        INFRA_LOG_LIMITED(Infra::LOG_ERROR, qorv::LogLimiter::kDefaultIntervalMs)
            << Prefix() << "recv unknown type msg(" << (int)hdr.nMsgType << ")";
        break;
    }
    return whole;
}

// Sends a speed only when it differs from the last one applied. The applied value changes only
// after SendCmd returns 0, so a failed speed can be sent again. The mutex is held throughout, so
// concurrent callers cannot interleave the command and the recorded state.
int TolmSession::SendSpeed(const std::string &speed)
{
    if (!Bound() || IsClosed()) return 0;
    std::lock_guard<std::mutex> g(m_speedMutex);
    if (speed == m_appliedSpeed) return 0;
    sessionCmd cmd;
    cmd.type = SESSION_CMD_SPEED;
    cmd.speed = speed.c_str();
    int r = SendCmd(cmd);
    if (r == 0) {
        m_appliedSpeed = speed;
        const bool paused = speed == "0";
        // The pause start is stored before the paused flag. In the opposite order,
        // CheckDataTimeout could see the flag together with an old start time and end the session
        // too early.
        if (paused && !m_paused.load()) m_pausedSince.store(Now());
        m_paused.store(paused);
    }
    return r;
}

// Called through the writer's callback: 1 pauses by sending speed "0", and any other value returns
// to the speed the client last requested. If the client asked for "2", the sequence 1 then 0 sends
// "0" and then "2"; if it had asked for "0" itself, the stream stays paused.
int TolmSession::PlaybackCtrl(int ctrl)
{
    if (!Bound() || IsClosed()) return 0;
    if (ctrl == 1) return SendSpeed("0");
    std::string speed;
    {
        std::lock_guard<std::mutex> g(m_speedMutex);
        speed = m_requestedSpeed;
    }
    return SendSpeed(speed);
}

// Does nothing before Start has set the writer, or for a null frame. The local shared_ptr keeps
// the writer alive during the call.
void TolmSession::Queue(const StreamFramePtr &frame)
{
    std::shared_ptr<IOWriter> w = m_writer;
    if (w && frame) w->InputMsgSafety(frame);
}

// Drops frames until the first key frame, since a decoder cannot start from a frame that depends
// on earlier ones.
int TolmSession::PushFrame(const StreamFramePtr &frame)
{
    if (!frame) return 0;
    // Updated before the key frame test, so a stream that is delivering frames does not time out
    // while the session waits for a key frame.
    m_lastDataTime.store(Now());
    if (m_firstKeyFrame.load()) {
        if (!frame->isKeyFrame()) return 0;
        INFRA_LOG_INFO << "[" << m_logId << "] send frist I frame";
    }
    Queue(frame);
    m_firstKeyFrame.store(false);
    return 0;
}

int TolmSession::PushEvent(int event, int value, const StreamFramePtr &frame)
{
    (void)event;
    (void)value;
    Queue(frame);
    return 0;
}

int TolmSession::PushCmd(const StreamFramePtr &frame)
{
    Queue(frame);
    return 0;
}

int TolmSession::SendTraceInfo(const std::string &text)
{
    bool expected = false;
    // The atomic exchange lets exactly one caller through, even from several threads, so the trace
    // goes out at most once per session.
    if (!m_traceSent.compare_exchange_strong(expected, true)) return 0;
    TolmMessageStreamTraceInfo msg;
    msg.append_trace_info(text.data(), (int)text.size());
    Queue(StreamFrame::FromMessage(msg));
    INFRA_LOG_INFO << "[" << m_logId << "] sent StreamTraceInfo";
    return 0;
}

bool TolmSession::CheckAuthTimeout()
{
    if (m_lastAuthTime.load() + kAuthLimitMs < Now()) {
        INFRA_LOG_ERROR << "[" << m_logId << "] m_lastAuthTime:" << m_lastAuthTime.load();
        return true;
    }
    return false;
}

bool TolmSession::CheckConnTimeout()
{
    const uint64_t now = Now();
    if (now - m_lastSessionTime.load() > (uint64_t)kTimeoutS * 1000) {
        INFRA_LOG_ERROR << "[" << m_logId << "] m_curTime: " << now << "; m_lastSessionTime: " << m_lastSessionTime.load();
        return true;
    }
    return false;
}

// Ends sessions that stop receiving frames. Paused and talk sessions may rightly get none, so
// while attached their data clock is moved forward, which gives a resumed stream a full kTimeoutS
// before it can expire. A pause has its own limit, and a detached session gets no exemption.
bool TolmSession::CheckDataTimeout()
{
    const uint64_t now = Now();
    const bool talk = InfoCopy().mode == PlayMode::talk;
    if (!Detached() && (m_paused.load() || talk)) {
        if (m_paused.load() && now - m_pausedSince.load() > kPausedLimitMs) {
            INFRA_LOG_ERROR << "[" << m_logId << "] paused longer than " << kPausedLimitMs << " ms";
            return true;
        }
        m_lastDataTime.store(now);
        return false;
    }
    if (m_lastDataTime.load() + (uint64_t)kTimeoutS * 1000 < now) {
        INFRA_LOG_ERROR << "[" << m_logId << "] CheckDataTimeout m_curTime:" << now
                        << " m_lastDataTime:" << m_lastDataTime.load();
        return true;
    }
    return false;
}

bool TolmSession::CheckStatus()
{
    if (IsClosed()) {
        INFRA_LOG_INFO << "[" << m_logId << "] m_status:" << m_status.load();
        return true;
    }
    return false;
}

void TolmSession::CheckStatusClose()
{
    if (CheckConnTimeout() || CheckDataTimeout()) Close();
}

// Only code -2 closes the session; other codes are just logged.
void TolmSession::WriterErrorProc(int ec)
{
    INFRA_LOG_WARN << "[" << m_logId << "] WriterErrorProc ec:" << ec;
    if (ec == -2) Close();
}

// Close sets the status early but releases the socket last. Requiring an empty m_sock, read under
// the same mutex, keeps the session from being destroyed while Close is still working.
bool TolmSession::ShouldBeDestroyed(uint64_t nowUnixMs)
{
    std::lock_guard<std::mutex> g(m_closeMutex);
    return MediaSession::ShouldBeDestroyed(nowUnixMs) && !m_sock;
}

// The first caller does the work; later callers return at once, possibly before it has finished.
// Do not call this from the destructor, where shared_from_this would throw.
void TolmSession::Close()
{
    INFRA_LOG_INFO << "[" << m_logId << "] TolmSession Close enter...";
    {
        std::lock_guard<std::mutex> g(m_closeMutex);
        if (m_status.load() == SESSION_CLOSED) {
            INFRA_LOG_INFO << "[" << m_logId << "] TolmSession Close leave...";
            return;
        }
        m_status.store(SESSION_CLOSED);
    }
    // Deregistration and remove_handler run outside m_closeMutex, so a handler that calls Close or
    // ShouldBeDestroyed on this session does not deadlock.
    if (m_sender && m_writer) m_sender->DelWriteSessionConn(m_writer);
    if (m_receiver && m_reader) m_receiver->DelReadSessionConn(m_reader);
    SessionInfo info = InfoCopy();
    if (!info.sessionId.empty() && m_ctx && m_ctx->remove_handler) {
        MediaSessionPtr self = shared_from_this();
        m_ctx->remove_handler(info.sessionId, info, self);
    }
    INFRA_LOG_INFO << "[" << m_logId << "] delete socket";
    {
        std::lock_guard<std::mutex> g(m_closeMutex);
        // The reader and writer may still be in a pass on their threads:
        // the connection ends now, the descriptor goes with the last holder.
        if (m_sock && m_sock->isValid()) ::shutdown(m_sock->getHandle(), SHUT_RDWR);
        m_sock.reset();
    }
    INFRA_LOG_INFO << "[" << m_logId << "] CTolmSession Close leave...";
}

}  // namespace Brakmont
