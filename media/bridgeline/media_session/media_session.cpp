#include "media_session/media_session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "infra/Logging/Logger.h"
#include "platform/media_url_token.h"

namespace Brakmont {

void fill_session_keys(SessionInfo &s, unsigned long self, uint64_t nowMs)
{
    char base[160];
    snprintf(base, sizeof base, "%s_%03d_%02d", s.deviceId.c_str(), s.channelId, s.streamType);
    std::string name(base, std::min<size_t>(strnlen(base, sizeof base), 128));
    if (s.mode == PlayMode::live) {
        s.streamKey = name;
    } else if (!s.linkKey.empty()) {
        s.streamKey = name + "_" + s.linkKey;
    } else {
        s.streamKey = name + "_" + std::to_string(nowMs) + "_" + std::to_string(self);
    }
    if (s.sessionId.empty()) s.sessionId = name + std::to_string(nowMs) + "_" + std::to_string(self);
}

MediaSession::MediaSession(int logId)
    : m_logId(logId),
      m_connReqRecvTime(local_time_17()),
      m_lastAuthTime(steady_ms()),
      m_lastDataTime(steady_ms()),
      m_lastSessionTime(steady_ms())
{
}

MediaSession::~MediaSession() = default;

void MediaSession::RegisterSinkHandle(FrameHandle frame, EventHandle event, CmdHandle cmd, const StreamPtr &stream)
{
    std::lock_guard<std::mutex> g(m_infoMutex);
    m_sinkFrameHandle = std::move(frame);
    m_sinkEventHandle = std::move(event);
    m_sinkCmdHandle = std::move(cmd);
    m_mediaStream = stream;
    m_detached.store(false);
}

void MediaSession::ReaderProc(unsigned char *data, int len)
{
    if (IsClosed()) return;
    int r = processData(data, len);
    if (r < 0) {
        INFRA_LOG_WARN << "[" << m_logId << "] processData ret < 0; ret:" << r;
        Close();
    }
}

void MediaSession::ReaderErrorProc(int ec)
{
    INFRA_LOG_WARN << "[" << m_logId << "] session read error, sessionid:" << session_id_log_form(SessionId()) << ",errorcode:" << ec;
    Close();
}

void MediaSession::WriterErrorProc(int ec)
{
    INFRA_LOG_WARN << "[" << m_logId << "] session writer error, sessionid:" << session_id_log_form(SessionId()) << ",errorcode:" << ec;
    Close();
}

void MediaSession::DetachMediaStream()
{
    {
        std::lock_guard<std::mutex> g(m_infoMutex);
        m_mediaStream.reset();
        m_sinkFrameHandle = nullptr;
        m_sinkEventHandle = nullptr;
        m_sinkCmdHandle = nullptr;
    }
    m_detached.store(true);
}

void MediaSession::MediaSessionInfoSync(const TokenParam &info)
{
    std::lock_guard<std::mutex> g(m_infoMutex);
    SessionInfo &s = m_sessionInfo;
    s.linkKey = info.link_key;
    s.sessionId = info.link_key;
    s.deviceId = info.device_id;
    s.channelId = info.channel_id < 0 ? 0 : info.channel_id;
    s.streamType = info.stream_type < 0 ? 0 : info.stream_type;
    s.accessMode = info.access_mode;
    s.startTime = info.start_time;
    s.endTime = info.end_time;
    // The token's description carries no push network type here: the
    // device is reached over the wide network unless the token says so.
    s.pushNetType = "WAN";
    fill_session_keys(s, (unsigned long)(uintptr_t)this, unix_ms());
    INFRA_LOG_INFO << "[" << m_logId << "] tolm session id: " << session_id_log_form(s.sessionId);
}

bool MediaSession::ShouldBeDestroyed(uint64_t nowUnixMs)
{
    uint64_t t = m_delayDestroyTime.load();
    return t != 0 && t < nowUnixMs;
}

void MediaSession::SetDelayDestroyTime()
{
    uint64_t expected = 0;
    m_delayDestroyTime.compare_exchange_strong(expected, unix_ms() + kDestroyDelayMs);
}

SessionInfo MediaSession::InfoCopy() const
{
    std::lock_guard<std::mutex> g(m_infoMutex);
    return m_sessionInfo;
}

std::string MediaSession::SessionId() const
{
    std::lock_guard<std::mutex> g(m_infoMutex);
    return m_sessionInfo.sessionId;
}

bool MediaSession::WaitsFor(const std::string &token, const std::string &deviceId) const
{
    std::lock_guard<std::mutex> g(m_infoMutex);
    return m_status.load() == SESSION_WAIT_TOKEN && m_token == token && m_sessionInfo.deviceId == deviceId;
}

MediaSession::StreamPtr MediaSession::BoundStream() const
{
    std::lock_guard<std::mutex> g(m_infoMutex);
    return m_mediaStream.lock();
}

bool MediaSession::Bound() const
{
    std::lock_guard<std::mutex> g(m_infoMutex);
    return static_cast<bool>(m_sinkCmdHandle) && !m_mediaStream.expired();
}

void MediaSession::SetNoDropFrames()
{
    std::shared_ptr<IOWriter> w = m_writer;
    if (w) w->m_noDropFrames.store(true);
}

void MediaSession::SetClock(uint64_t (*clock)())
{
    m_clock.store(clock);
    m_lastAuthTime.store(Now());
    m_lastDataTime.store(Now());
    m_lastSessionTime.store(Now());
}

int MediaSession::SendCmd(sessionCmd &cmd)
{
    CmdHandle h;
    StreamPtr s;
    {
        std::lock_guard<std::mutex> g(m_infoMutex);
        h = m_sinkCmdHandle;
        s = m_mediaStream.lock();
    }
    if (!h || !s || IsClosed()) return 0;
    return h(s, cmd);
}

int MediaSession::SendFrameToStream(int type, const unsigned char *data, unsigned int len, uint64_t ts)
{
    FrameHandle h;
    StreamPtr s;
    {
        std::lock_guard<std::mutex> g(m_infoMutex);
        h = m_sinkFrameHandle;
        s = m_mediaStream.lock();
    }
    if (!h || !s || IsClosed()) return 0;
    return h(s, type, data, len, ts);
}

}  // namespace Brakmont
