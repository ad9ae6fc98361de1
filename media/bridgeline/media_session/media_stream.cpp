#include "media_session/media_stream.h"

#include <cstring>
#include <vector>

#include "infra/Logging/Logger.h"
#include "media_session/bridge_messages.h"
#include "media_session/media_session.h"
#include "media_session/stream_manager.h"
#include "tolm/tolm_message.h"

namespace Brakmont {

MediaStream::MediaStream(int logId, const std::string &streamKey, MediaSessionManager * /*manager*/, SourceFactory factory)
    : m_logId(logId),
      m_streamKey(streamKey),
      m_lastSinkTime(unix_ms()),
      m_factory(factory ? std::move(factory) : SourceFactory(make_default_source))
{
    memset(m_talkBuf, 0, sizeof m_talkBuf);
    INFRA_LOG_INFO << "[" << m_logId << "] MediaStream constructor ended";
}

MediaStream::~MediaStream()
{
    {
        std::lock_guard<std::mutex> g(m_sourceMutex);
        m_source.reset();
    }
    INFRA_LOG_INFO << "[" << m_logId << "] MediaStream destructor ended";
}

int MediaStream::Start(const SessionInfo &info)
{
    struct Done {
        std::atomic<bool> &flag;
        ~Done() { flag.store(true); }
    } done{m_started};
    std::shared_ptr<MediaSource> source;
    {
        std::lock_guard<std::mutex> g(m_sourceMutex);
        if (m_source) {
            INFRA_LOG_WARN << "[" << m_logId << "] MediaStream::Start already";
            return 0;
        }
        {
            std::lock_guard<std::mutex> gi(m_infoMutex);
            m_sessionInfo = info;
        }
        INFRA_LOG_INFO << "[" << m_logId << "] MediaStream Start ... playMode: " << info.playMode
                       << "; linkid: " << session_id_log_form(info.sessionId);
        m_source = m_factory(m_logId, info, *this);
        source = m_source;
    }
    if (!source) {
        INFRA_LOG_ERROR << "[" << m_logId << "] MediaStream::Start source alloc error";
        return -1;
    }
    // The first session registered before the source existed: its request
    // time opens the source's trace.
    std::string connReq;
    {
        std::lock_guard<std::mutex> g(m_sinkMutex);
        for (auto &kv : m_sinks)
            if (!kv.second.empty()) {
                connReq = (*kv.second.begin())->ConnReqRecvTime();
                break;
            }
    }
    if (!connReq.empty()) source->SetTrace(&TolmTraceInfo::conn_req_recv_time, connReq);
    int r = source->Start(info);
    if (r < 0) {
        INFRA_LOG_ERROR << "[" << m_logId << "] MediaStream::Start source start error:" << r;
        return -1;
    }
    return 0;
}

void MediaStream::Stop()
{
    INFRA_LOG_INFO << "[" << m_logId << "] Stop mediaStream linkid:" << stream_key_log_form(m_streamKey);
    // The source ends its device side (it may close a connection and wait
    // for the library's callbacks) without the stream's locks held.
    std::shared_ptr<MediaSource> source = Source();
    uint64_t delay = 0;
    if (source) {
        source->NotifyDestroy();
        delay = (uint64_t)source->GetDelayReleaseMillisecond();
    }
    ClearSession();
    m_releaseTime.store(unix_ms() + delay);
}

void MediaStream::Release()
{
    INFRA_LOG_INFO << "[" << m_logId << "] Release mediaStream linkid:" << stream_key_log_form(m_streamKey);
    std::shared_ptr<MediaSource> gone;
    {
        std::lock_guard<std::mutex> g(m_sourceMutex);
        gone.swap(m_source);
    }
    // The source is destroyed here, outside the lock, when this was its last
    // reference.
}

std::shared_ptr<MediaSource> MediaStream::Source() const
{
    std::lock_guard<std::mutex> g(m_sourceMutex);
    return m_source;
}

SessionInfo MediaStream::Info() const
{
    std::lock_guard<std::mutex> g(m_infoMutex);
    return m_sessionInfo;
}

int MediaStream::CheckSourceValid()
{
    std::shared_ptr<MediaSource> s = Source();
    if (!s || s->GetSourceStatus() == SOURCE_STATE_ENDED) return 0;
    return 1;
}

int MediaStream::CheckSessionTimeout()
{
    if (GetSessionsNum() > 0) {
        m_lastSinkTime.store(now());
        return 0;
    }
    if (Info().mode != PlayMode::live) return 1;
    if (now() - m_lastSinkTime.load() > kLiveReserveMs) {
        INFRA_LOG_WARN << "[" << m_logId << "]Media stream check session timeout";
        return 1;
    }
    return 0;
}

void MediaStream::RegisterSink(int type, const std::shared_ptr<MediaSession> &session)
{
    if (!session) return;
    {
        std::lock_guard<std::mutex> g(m_sinkMutex);
        m_sinks[type].insert(session);
    }
    INFRA_LOG_INFO << "[" << m_logId << "] registerSink success, sink:" << (const void *)session.get();
    m_firstKeyFramePending.store(true);
    std::shared_ptr<MediaSource> s = Source();
    if (s) s->SetTrace(&TolmTraceInfo::conn_req_recv_time, session->ConnReqRecvTime());
}

void MediaStream::UnregisterSink(int type, const std::string &sink, const std::shared_ptr<MediaSession> &session)
{
    std::lock_guard<std::mutex> g(m_sinkMutex);
    auto it = m_sinks.find(type);
    if (it == m_sinks.end()) return;
    if (it->second.erase(session) > 0)
        INFRA_LOG_INFO << "[" << m_logId << "] erase sink session success, type: " << type << "; sink: " << sink;
}

int MediaStream::GetSessionsNum()
{
    std::lock_guard<std::mutex> g(m_sinkMutex);
    size_t n = 0;
    for (auto &kv : m_sinks) n += kv.second.size();
    return (int)n;
}

void MediaStream::ClearSession()
{
    std::map<int, std::set<std::shared_ptr<MediaSession>>> gone;
    {
        std::lock_guard<std::mutex> g(m_sinkMutex);
        gone.swap(m_sinks);
    }
    for (auto &kv : gone) {
        for (auto &s : kv.second) {
            s->DetachMediaStream();
            INFRA_LOG_WARN << "[" << m_logId << "] session set not null, sessionId: " << session_id_log_form(s->SessionId());
        }
    }
}

void MediaStream::SendToSinks(const StreamFramePtr &frame, int msgType, int event)
{
    if (!frame) return;
    std::lock_guard<std::mutex> g(m_sinkMutex);
    for (auto &kv : m_sinks)
        for (auto &s : kv.second) s->PushEvent(msgType, event, frame);
}

int MediaStream::OnCmdDeviceReadyFromSource()
{
    std::unique_ptr<TolmMessage> msg = source_device_ready_message();
    if (msg) SendToSinks(StreamFrame::FromMessage(*msg), msg->get_msg_type(), 0);
    INFRA_LOG_INFO << "linkid:[" << stream_key_log_form(m_streamKey) << "] Sent device_ready";
    return 0;
}

int MediaStream::OnCmdTalkStopRespFromSource()
{
    std::unique_ptr<TolmMessage> msg = source_talk_stop_answer();
    if (msg) SendToSinks(StreamFrame::FromMessage(*msg), msg->get_msg_type(), 0);
    INFRA_LOG_INFO << "linkid:[" << stream_key_log_form(m_streamKey) << "] Sent talk_stop_response";
    return 0;
}

int MediaStream::OnCmdPlayProgressFromSource(int duration, int curTime, uint64_t curDateTime)
{
    std::unique_ptr<TolmMessage> msg = source_progress_message(duration, curTime, curDateTime);
    if (msg) SendToSinks(StreamFrame::FromMessage(*msg), msg->get_msg_type(), 0);
    INFRA_LOG_DEBUG << "linkid:[" << stream_key_log_form(m_streamKey) << "] Sent vod_progress";
    return 0;
}

int MediaStream::OnCmdPlayOverFromSource(int duration)
{
    std::unique_ptr<TolmMessage> msg = source_play_over_message(duration);
    if (msg) SendToSinks(StreamFrame::FromMessage(*msg), msg->get_msg_type(), 0);
    INFRA_LOG_INFO << "linkid:[" << stream_key_log_form(m_streamKey) << "] Sent play over";
    return 0;
}

int MediaStream::OnCmdTalkStartRespFromSource(int sampleRate, int channels, int codec)
{
    std::unique_ptr<TolmMessage> msg = source_talk_start_answer(m_logId, sampleRate, channels, codec);
    m_talkCodec.store((uint32_t)codec);
    if (msg) SendToSinks(StreamFrame::FromMessage(*msg), msg->get_msg_type(), 0);
    INFRA_LOG_INFO << "linkid:[" << stream_key_log_form(m_streamKey) << "] Sent talk_metadata";
    return 0;
}

int MediaStream::OnEventFromSource(int msgType, int event)
{
    INFRA_LOG_DEBUG << "[" << m_logId << "] start push event msg to client";
    std::unique_ptr<TolmMessage> msg = source_event_message(msgType, event);
    StreamFramePtr f = msg ? StreamFrame::FromMessage(*msg) : nullptr;
    if (!f) {
        INFRA_LOG_ERROR << "[" << m_logId << "] zuq event encoder failed";
        return -1;
    }
    SendToSinks(f, msgType, event);
    return 0;
}

int MediaStream::OnFrameFromSource(const StreamFramePtr &frame)
{
    if (!frame) return 0;
    {
        std::lock_guard<std::mutex> g(m_sinkMutex);
        for (auto &kv : m_sinks)
            for (auto &s : kv.second) s->PushFrame(frame);
    }
    if (frame->isKeyFrame()) {
        bool pending = true;
        if (m_firstKeyFramePending.compare_exchange_strong(pending, false)) return 1;
    }
    return 0;
}

int MediaStream::OnCmdNoDropFramesFromSource()
{
    std::lock_guard<std::mutex> g(m_sinkMutex);
    for (auto &kv : m_sinks)
        for (auto &s : kv.second) s->SetNoDropFrames();
    return 0;
}

void MediaStream::SendTraceInfo(const std::string &text)
{
    std::lock_guard<std::mutex> g(m_sinkMutex);
    for (auto &kv : m_sinks)
        for (auto &s : kv.second) s->SendTraceInfo(text);
}

int MediaStream::SendToUnitdesk(unsigned int id, const std::string &deviceId, const std::string &streamKey,
                                const std::string &userAgent, const std::string &method, const std::string &uri,
                                const std::string &body, const std::map<std::string, std::string> &headers,
                                const std::map<std::string, std::string> &query, bool needCallback,
                                unsigned int timeout)
{
    if (m_streamManager == nullptr) return -1;
    return m_streamManager->SendMessageToPASS(id, deviceId, streamKey, userAgent, method, uri, body, headers, query,
                                              needCallback, timeout);
}

void MediaStream::HttpResponseAsynCallback(unsigned int id, const Kirnet::HttpResponsePtr &resp,
                                           const std::string &method)
{
    std::shared_ptr<MediaSource> s = Source();
    if (s) s->HandleHttpResponse(id, resp, method);
}

int MediaStream::OnCmdPlaySpeedFromSink(const std::string &speed, int extra)
{
    std::shared_ptr<MediaSource> s = Source();
    return s ? s->PushCmdPlaySpeed(speed, extra) : -1;
}

int MediaStream::OnCmdPlaySkipFromSink(int pos)
{
    std::shared_ptr<MediaSource> s = Source();
    return s ? s->PushCmdPlaySkip(pos) : -1;
}

int MediaStream::OnCmdPlayStartTimeFromSink(uint64_t start, uint64_t startDate)
{
    std::shared_ptr<MediaSource> s = Source();
    return s ? s->PushCmdPlayStartTime(start, startDate) : -1;
}

int MediaStream::OnCmdTalkStartFromSink(const std::string &req)
{
    std::shared_ptr<MediaSource> s = Source();
    return s ? s->PushCmdTalkStart(req) : -1;
}

int MediaStream::OnCmdTalkStopFromSink(const std::string &req)
{
    std::shared_ptr<MediaSource> s = Source();
    if (!s) return -1;
    FlushTalk(*s, FRAME_TYPE_A);  // the end of the talk before its stop
    return s->PushCmdTalkStop(req);
}

void MediaStream::FlushTalk(MediaSource &s, int type)
{
    std::lock_guard<std::mutex> g(m_talkMutex);
    if (m_talkBufLen == 0) return;
    s.PushFrame(type, m_talkBuf, (int)m_talkBufLen, m_talkTimestamp);
    m_talkTimestamp += m_talkBufLen * 20 / kTalkPacket;
    m_talkBufLen = 0;
}

int MediaStream::OnCmdReqIframeFromSink(const std::string &req)
{
    std::shared_ptr<MediaSource> s = Source();
    return s ? s->PushCmdReqIframe(req) : -1;
}

int MediaStream::OnEventFromSink(int event, int code)
{
    std::shared_ptr<MediaSource> s = Source();
    return s ? s->PushEvent(event, code) : -1;
}

int MediaStream::OnFrameFromSink(int type, const unsigned char *data, int len, uint64_t ts)
{
    std::shared_ptr<MediaSource> s = Source();
    if (!s) return -1;
    if (ts != 0) {
        // Audio held from frames without a time stamp goes first: it comes
        // before this frame.
        FlushTalk(*s, type);
        return s->PushFrame(type, data, len, ts);
    }
    if (len <= 0 || data == nullptr) return 0;
    std::lock_guard<std::mutex> g(m_talkMutex);
    while (m_talkBufLen + (uint32_t)len > (uint32_t)kTalkPacket) {
        uint32_t take = kTalkPacket - m_talkBufLen;
        memcpy(m_talkBuf + m_talkBufLen, data, take);
        s->PushFrame(type, m_talkBuf, kTalkPacket, m_talkTimestamp);
        m_talkTimestamp += 20;
        m_talkBufLen = 0;
        data += take;
        len -= (int)take;
    }
    memcpy(m_talkBuf + m_talkBufLen, data, (size_t)len);
    m_talkBufLen += (uint32_t)len;
    if (m_talkBufLen == (uint32_t)kTalkPacket) {
        s->PushFrame(type, m_talkBuf, kTalkPacket, m_talkTimestamp);
        m_talkTimestamp += 20;
        m_talkBufLen = 0;
    }
    return 0;
}

}  // namespace Brakmont
