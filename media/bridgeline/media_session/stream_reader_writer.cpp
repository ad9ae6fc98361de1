#include "media_session/stream_reader_writer.h"

#include <cerrno>
#include <algorithm>
#include <new>

#include "infra/Logging/Logger.h"
#include "transport/session_policy.h"

namespace Brakmont {

MediaStreamReader::MediaStreamReader(int logId, SockPtr sock) : IOReader(logId), m_sock(std::move(sock))
{
    m_data.reset(new (std::nothrow) unsigned char[m_size]);
    if (!m_data) INFRA_LOG_ERROR << "[" << m_logId << "] StartRead new m_data error.";
}

MediaStreamReader::~MediaStreamReader() { INFRA_LOG_INFO << "[" << m_logId << "] MediaStreamReader obj free ok..."; }

int MediaStreamReader::StartRead()
{
    m_data.reset(new (std::nothrow) unsigned char[m_size]);
    if (!m_data) {
        INFRA_LOG_ERROR << "[" << m_logId << "] StartRead new ptr  error.";
        return -1;
    }
    return 0;
}

int MediaStreamReader::OnRead()
{
    if (!m_sock) return 0;
    if (!m_sock->isValid()) {
        INFRA_LOG_WARN << "[" << m_logId << "] OnRead m_sock is invalid.";
        return -2;
    }
    if (!m_data) return -1;
    int n = m_sock->recv(reinterpret_cast<char *>(m_data.get()), m_size);
    if (n > 0) {
        m_lastReadTime = steady_ms();
        if (m_dataHandler) m_dataHandler(m_data.get(), n);
        return 0;
    }
    if (n == 0) return 0;
    int e = errno;
    INFRA_LOG_ERROR << "[" << m_logId << "] OnRead recv error. ret:" << n << ", sockfd:" << m_sock->getHandle()
                    << ", errno:" << e;
    return e == EBADF ? -2 : -1;
}

MediaStreamWriter::MediaStreamWriter(int logId, SockPtr sock) : IOWriter(logId), m_sock(std::move(sock)) {}

MediaStreamWriter::~MediaStreamWriter() { INFRA_LOG_DEBUG << "[" << m_logId << "] MediaStreamWriter obj free ok..."; }

void MediaStreamWriter::SetDropFrameMode(PlayMode mode)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_dropFrameMode = mode;
}

int MediaStreamWriter::InputMsgSafety(const StreamFramePtr &msg)
{
    if (!msg) return -1;
    std::lock_guard<std::mutex> g(m_mutex);
    m_inputFrames.push_back(msg);
    return 0;
}

int MediaStreamWriter::OnWrite()
{
    if (m_sock && !m_sock->isValid()) {
        INFRA_LOG_WARN << "[" << m_logId << "] OnWrite m_sock is invalid";
        return -2;
    }
    processDropFrame();
    if (m_sendFrames.empty() && m_iovOffset >= m_iovBytes) return 0;
    int r = doSendFrame();
    if (r < 0) {
        INFRA_LOG_ERROR << "[" << m_logId << "] OnWrite processSendFrame error, ret:" << r;
        return r;
    }
    return 0;
}

void MediaStreamWriter::processDropFrame()
{
    std::vector<StreamFramePtr> batch;
    PlayMode mode;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        batch.swap(m_inputFrames);
        mode = m_dropFrameMode;
    }
    const size_t n = batch.size();
    // Playback and download pace the device instead of dropping.
    const bool recording = play_mode_is_recording(mode);
    for (size_t i = 0; i < n; ++i) {
        StreamFramePtr &p = batch[i];
        // What waits for the peer: this message and the rest of the batch,
        // and what is queued already.
        const size_t total = (n - i) + m_sendFrames.size();
        const bool examined = p->isMedia();
        if (mode == PlayMode::live) {
            if (examined) {
                const size_t limit = p->isKeyFrame() ? TRANSPORT_LIVE_KEY_FRAME_CLEAN : TRANSPORT_LIVE_MAX_QUEUED;
                if (total > limit && dropFrames() > 0) m_startDropFlag = true;
            }
            if (m_startDropFlag && examined) {
                if (p->isKeyFrame()) {
                    m_startDropFlag = false;
                    m_sendFrames.push_back(std::move(p));
                } else {
                    INFRA_LOG_DEBUG << "[" << m_logId << "] wait I frame, drop this frame";
                }
                continue;
            }
            m_sendFrames.push_back(std::move(p));
        } else if (recording && !m_noDropFrames.load()) {
            const uint64_t t = now();
            if (examined && total > TRANSPORT_VOD_PAUSE_QUEUED) {
                if (m_pauseCount == 0) {
                    m_lastCtrlTime = t;
                    INFRA_LOG_WARN << "[" << m_logId << "] send pause to device";
                    ++m_pauseCount;
                    if (m_playbackCtrl) m_playbackCtrl(1);
                } else if (t - m_lastCtrlTime > kRepauseMs) {
                    m_lastCtrlTime = t;
                    ++m_pauseCount;
                    if (m_playbackCtrl) m_playbackCtrl(1);
                }
                if (total > kVodDropQueued) {
                    INFRA_LOG_LIMITED_BY(Infra::LOG_WARN, m_vodFullLog.Admit((int64_t)t))
                        << "[" << m_logId << "] buffer full, need drop frames!";
                    dropFrames();
                }
            } else if (m_pauseCount > 0 && total <= TRANSPORT_VOD_RESUME_QUEUED && t - m_lastCtrlTime > kResumeMs) {
                m_lastCtrlTime = t;
                INFRA_LOG_WARN << "[" << m_logId << "] send restore to device";
                int r = m_playbackCtrl ? m_playbackCtrl(0) : 0;
                if (r >= 0) m_pauseCount = 0;
            }
            m_sendFrames.push_back(std::move(p));
        } else {
            m_sendFrames.push_back(std::move(p));
        }
    }
    // A drained queue resumes a paused playback even when nothing arrives
    // (the source is paused, so nothing will).
    if (n == 0 && recording && !m_noDropFrames.load() && m_pauseCount > 0 &&
        m_sendFrames.size() <= TRANSPORT_VOD_RESUME_QUEUED && now() - m_lastCtrlTime > kResumeMs) {
        m_lastCtrlTime = now();
        INFRA_LOG_WARN << "[" << m_logId << "] send restore to device";
        int r = m_playbackCtrl ? m_playbackCtrl(0) : 0;
        if (r >= 0) m_pauseCount = 0;
    }
}

// Drops the queued media frames from the first one on; control messages
// (answers, notices) stay in their order.
int MediaStreamWriter::dropFrames()
{
    size_t cut = 0;
    while (cut < m_sendFrames.size() && !m_sendFrames[cut]->isMedia()) ++cut;
    if (cut == m_sendFrames.size()) return 0;
    INFRA_LOG_LIMITED_BY(Infra::LOG_WARN, m_dropLog.Admit((int64_t)now()))
        << "[" << m_logId << "] index is 0, startDropFlas set true";
    std::vector<StreamFramePtr> kept(m_sendFrames.begin(), m_sendFrames.begin() + (long)cut);
    int removed = 0;
    for (size_t i = cut; i < m_sendFrames.size(); ++i) {
        if (m_sendFrames[i]->isMedia()) {
            ++removed;
        } else {
            kept.push_back(std::move(m_sendFrames[i]));
        }
    }
    INFRA_LOG_DEBUG << "[" << m_logId << "] success, wait I frame start, dropped " << removed;
    m_sendFrames.swap(kept);
    return removed;
}

int MediaStreamWriter::doSendFrame()
{
    int r;
    if (m_iovOffset < m_iovBytes) {
        INFRA_LOG_DEBUG << "[" << m_logId << "] send the rest of frame, m_iovOffset: " << m_iovOffset
                        << ", m_iovBytes: " << m_iovBytes;
        r = preSendFrame();
    } else {
        size_t take = std::min<size_t>(kMaxIov, m_sendFrames.size());
        m_iovCnt = 0;
        m_iovBytes = 0;
        m_iovOffset = 0;
        for (size_t i = 0; i < take; ++i) {
            const StreamFramePtr &f = m_sendFrames[i];
            m_iov[m_iovCnt].iov_base = const_cast<char *>(f->data());
            m_iov[m_iovCnt].iov_len = (size_t)f->data_len();
            m_iovBytes += f->data_len();
            ++m_iovCnt;
            m_savedMsg.push_back(f);
        }
        m_sendFrames.erase(m_sendFrames.begin(), m_sendFrames.begin() + (long)take);
        if (m_iovCnt == 0) return 0;
        r = sendFrame(m_iov, m_iovCnt);
    }
    if (r < 0) {
        INFRA_LOG_ERROR << "[" << m_logId << "] doSendFrame error,ret:" << r;
        return r;
    }
    m_iovOffset += r;
    if (m_iovOffset >= m_iovBytes) {
        m_iovCnt = 0;
        m_iovBytes = 0;
        m_iovOffset = 0;
        freeSavedMsg();
    }
    return 0;
}

int MediaStreamWriter::preSendFrame()
{
    if (m_iovOffset >= m_iovBytes) {
        INFRA_LOG_WARN << "[" << m_logId << "] preSendFrame cannot be here, m_iovOffset" << m_iovOffset
                       << ", m_iovBytes:" << m_iovBytes << ", m_iovCnt:" << m_iovCnt;
        return 0;
    }
    int skip = m_iovOffset;
    int first = 0;
    while (first < m_iovCnt && skip >= (int)m_iov[first].iov_len) {
        skip -= (int)m_iov[first].iov_len;
        ++first;
    }
    struct iovec rest[kMaxIov];
    int cnt = 0;
    for (int i = first; i < m_iovCnt; ++i, ++cnt) {
        rest[cnt] = m_iov[i];
        if (i == first) {
            rest[cnt].iov_base = static_cast<char *>(m_iov[i].iov_base) + skip;
            rest[cnt].iov_len = m_iov[i].iov_len - (size_t)skip;
        }
    }
    return sendFrame(rest, cnt);
}

int MediaStreamWriter::sendFrame(const struct iovec *iov, int cnt)
{
    if (!m_sock) {
        INFRA_LOG_ERROR << "[" << m_logId << "] sendFrame sock is null";
        return -1;
    }
    if (iov == nullptr || cnt <= 0) {
        INFRA_LOG_ERROR << "[" << m_logId << "] sendFrame iov is null, cnt: " << cnt;
        return -1;
    }
    int r = m_sock->writeV(iov, cnt);
    if (r >= 0) return r;
    int e = errno;
    INFRA_LOG_ERROR << "[" << m_logId << "] sendFrame writeV error, sockfd: " << m_sock->getHandle() << ", ret:" << r
                    << ", errno:" << e;
    return (e == EBADF || e == EPIPE) ? -2 : -1;
}

}  // namespace Brakmont
