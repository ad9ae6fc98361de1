#include "onvif_rtsp_session.h"

#include <utility>

#include "extgate_seams.h"
#include "infra/Logging/Logger.h"
#include "infra/Utils/UrlLog.h"
#include "onvif_urls.h"

namespace extgate::onvif {

int32_t channelAudioCodec(int library_codec)
{
    switch (library_codec) {
    case RTSP_CODEC_G711A: return 1;
    case RTSP_CODEC_G711U: return 2;
    case RTSP_CODEC_AAC: return 3;
    default: return 0;
    }
}

OnvifStreamMeta channelMetaOf(const RtspMediaMetaData &m)
{
    OnvifStreamMeta out;
    out.video_codec = m.nVideoCodec;
    out.audio_codec = channelAudioCodec(m.nAudioCodec);
    out.width = m.nVideoWidth;
    out.height = m.nVideoHeight;
    out.audio_channels = m.nAudioChannels;
    out.audio_sample_rate = m.nAudioSampleRate;
    out.audio_bits_per_sample = m.nAudioSampleBits;
    out.frame_rate = m.dbVideoFramerate;
    out.duration = m.nDuration;
    out.ext_value = 0;
    return out;
}

namespace {

// The library's final events: after any of them the session delivers
// nothing more, so each counts as the session being lost (a DESCRIBE
// answered 404 ends in "request failed", not in "closed").
bool isSessionLost(int event)
{
    return event == RTSP_EVENT_CLOSED || event == RTSP_EVENT_REQUEST_FAILED || event == RTSP_EVENT_AUTH_FAILED ||
           event == RTSP_EVENT_DATA_TIMEOUT || event == RTSP_EVENT_REDIRECT;
}

}  // namespace

OnvifRtspSession::OnvifRtspSession(RtspChannelType type, OnvifRtspSink *sink, std::string log_name)
    : m_type(type), m_sink(sink), m_log(std::move(log_name))
{
    m_lastMeta.nAudioChannels = 1;
    m_lastMeta.nAudioSampleBits = 16;
}

OnvifRtspSession::~OnvifRtspSession()
{
    close();
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_stopping = true;
    }
    m_retryWake.notify_all();
    if (m_retryThread.joinable()) m_retryThread.join();
}

void OnvifRtspSession::setRetryPolicy(const RtspRetryPolicy &policy)
{
    std::lock_guard<std::mutex> l(m_lock);
    m_retry = policy;
}

void OnvifRtspSession::setRelayStartTime(uint64_t unix_seconds)
{
    std::lock_guard<std::mutex> l(m_lock);
    m_relayStart = unix_seconds;
}

bool OnvifRtspSession::isOpen()
{
    std::lock_guard<std::mutex> l(m_lock);
    return m_open && m_handle;
}

std::string OnvifRtspSession::url()
{
    std::lock_guard<std::mutex> l(m_lock);
    return m_url;
}

std::string OnvifRtspSession::sessionUrl()
{
    std::lock_guard<std::mutex> l(m_lock);
    return m_sessionUrl;
}

void OnvifRtspSession::enter()
{
    std::lock_guard<std::mutex> l(m_lock);
    ++m_busy;
}

void OnvifRtspSession::leave()
{
    std::lock_guard<std::mutex> l(m_lock);
    if (--m_busy == 0) m_idle.notify_all();
}

void *OnvifRtspSession::connectSession(const std::string &url)
{
    RTSP_Init(m_libLogLevel >= 0 ? m_libLogLevel : 2, "", "");
    std::string range, user, password;
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_type == RtspChannelType::Live) range = clockRangeOf(m_relayStart);
        user = m_user;
        password = m_password;
    }
    INFRA_LOG_DEBUG << m_log << " mediaChannelType: " << (int)m_type << " url:" << Brakmont::Infra::urlForLog(url);
    // Live: mode 0 plays the media; talk: mode 2, the media with the ONVIF
    // back channel (the camera's live mount is also its talk mount).
    void *h = RTSP_Connect(url.c_str(), user.c_str(), password.c_str(), "tcp",
                           m_type == RtspChannelType::Live ? 0 : 2, range.empty() ? nullptr : range.c_str());
    if (!h) INFRA_LOG_ERROR << m_log << " RTSP_Connect failed";
    return h;
}

bool OnvifRtspSession::adopt(void *h)
{
    if (!h) return false;
    bool keep = false;
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_open && !m_handle) {
            m_handle = h;
            keep = true;
        }
    }
    if (!keep) {
        RTSP_Close(h);  // closed, or replaced, while connecting
        return false;
    }
    if (RTSP_RegisteCallback(h, &OnvifRtspSession::eventCallback, &OnvifRtspSession::frameCallback, this) == 0)
        return true;
    INFRA_LOG_ERROR << m_log << " RTSP_RegisteCallback failed";
    bool mine;
    {
        std::lock_guard<std::mutex> l(m_lock);
        mine = m_handle == h;
        if (mine) m_handle = nullptr;
    }
    // A close that took the handle meanwhile has closed it.
    if (mine) RTSP_Close(h);
    return false;
}

int OnvifRtspSession::open(const std::string &given_url, const std::string &user, const std::string &password)
{
    std::string url;
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_handle) {
            INFRA_LOG_ERROR << m_log << " a session is already open";
            return -1;
        }
        m_user = user;
        m_password = password;
        m_lost = false;
        m_retryPending = false;
        m_waitKeyFrame = false;
        if (m_type == RtspChannelType::Live) {
            m_url = given_url;
            if (m_altUrl.empty()) m_altUrl = nextSubStreamUrl(given_url);
            url = (m_notFound > 0 && !m_altUrl.empty()) ? m_altUrl : m_url;
        } else {
            m_url = talkUrlOf(given_url);
            url = m_url;
        }
        m_sessionUrl = url;
        m_open = true;
        ++m_busy;  // until the handle is stored and registered
    }
    // Events raised before the registration are kept by the library and
    // delivered after it, so none is lost to the gap.
    const bool kept = adopt(connectSession(url));
    if (!kept) {
        std::lock_guard<std::mutex> l(m_lock);
        if (!m_handle) m_open = false;
    }
    leave();
    return kept ? 0 : -1;
}

int OnvifRtspSession::close()
{
    void *h = nullptr;
    bool was_open = false;
    {
        std::lock_guard<std::mutex> l(m_lock);
        h = m_handle;
        was_open = m_open;
        m_handle = nullptr;
        m_open = false;
        // No retry starts any more; one that is connecting now sees the
        // session closed.
        m_retryPending = false;
        m_lost = false;
    }
    // Waits for a callback of the handle that is running now; after it no
    // callback of that handle starts.
    if (h) RTSP_Close(h);
    {
        // A restart running on a library thread has let go of its old
        // handle and may be connecting a new one: it sees the session
        // closed and closes what it made.  Wait for it and for callbacks
        // of handles already dropped.
        std::unique_lock<std::mutex> l(m_lock);
        m_idle.wait(l, [this]() { return m_busy == 0; });
    }
    return (h || was_open) ? 0 : -1;
}

int OnvifRtspSession::talkStart()
{
    void *h;
    {
        std::lock_guard<std::mutex> l(m_lock);
        h = m_handle;
    }
    return announceTalkFormat(h);
}

int OnvifRtspSession::announceTalkFormat(void *h)
{
    int rate = -1, channels = -1, codec = -1;
    int r = h ? RTSP_GetTalkAudioMeta(h, &rate, &channels, &codec) : RTSP_ERR_HANDLE;
    if (r < 0) {
        INFRA_LOG_ERROR << m_log << " talk RTSP_GetTalkAudioMeta failed, ret=" << r;
        return r;
    }
    INFRA_LOG_INFO << m_log << " rtsp get talk audio meta sampleRate : " << rate << " channel: " << channels
                   << " codecId : " << codec << " onvif success!";
    OnvifStreamMeta meta;
    meta.video_codec = 0;
    meta.audio_codec = channelAudioCodec(codec);
    meta.width = 0;
    meta.height = 0;
    meta.audio_channels = channels;
    meta.audio_sample_rate = rate;
    meta.audio_bits_per_sample = 16;
    meta.frame_rate = 0;
    if (m_sink) m_sink->onStreamMeta(meta);
    INFRA_LOG_INFO << m_log << " NotifyMediaMetadataUpdated";
    return 0;
}

int OnvifRtspSession::pushTalkAudio(const uint8_t *data, int len, uint64_t timestamp)
{
    void *h;
    {
        std::lock_guard<std::mutex> l(m_lock);
        h = m_handle;
    }
    if (!h) return RTSP_ERR_HANDLE;
    std::lock_guard<std::mutex> p(m_pushLock);
    return RTSP_PushAudioFrame(h, data, len, (unsigned int)(timestamp & 0xFFFFFFFFu));
}

void OnvifRtspSession::eventCallback(void *handle, int event, void *user)
{
    if (!user) {
        INFRA_LOG_ERROR << "rtsp event callback data is null";
        return;
    }
    static_cast<OnvifRtspSession *>(user)->onEvent(handle, event);
}

void OnvifRtspSession::frameCallback(void *handle, int type, const unsigned char *data, int len, unsigned long ts,
                                     RtspMediaMetaData *meta, void *user)
{
    if (!user) {
        INFRA_LOG_ERROR << "rtsp frame callback data is null";
        return;
    }
    static_cast<OnvifRtspSession *>(user)->onFrame(handle, type, data, len, ts, meta);
}

void OnvifRtspSession::onEvent(void *handle, int event)
{
    INFRA_LOG_INFO << m_log << " event callback event_type=" << event;
    if (event == RTSP_EVENT_TALK_READY) {
        INFRA_LOG_INFO << m_log << " backchannel ready";
        bool report = false;
        {
            std::lock_guard<std::mutex> l(m_lock);
            if (handle != m_handle) return;
            if (!m_talkReadySent) report = m_talkReadySent = true;
        }
        if (report && m_sink) {
            m_sink->onStreamEvent(3);
            // The talk client learns the format it must send with the
            // readiness, not only when it asks for talk start: a player that
            // asked before the back channel played would never hear it.
            announceTalkFormat(handle);
        }
        return;
    }
    if (!isSessionLost(event)) return;
    const int reply = RTSP_GetReplyCode(handle);
    bool do_restart = false;
    int32_t report = 0;
    {
        std::lock_guard<std::mutex> l(m_lock);
        // A handle the session let go of (closed by the gateway or
        // replaced by a restart) reports nothing.
        if (handle != m_handle || !m_open) return;
        if (m_type == RtspChannelType::Live) {
            if (reply == 404) {
                INFRA_LOG_ERROR << m_log << " RTSP_reply_404";
                ++m_notFound;
            }
            m_handle = nullptr;
            ++m_busy;
            report = liveLostLocked();
        } else {
            ++m_retries;
            do_restart = m_retries <= 1;
            if (do_restart) {
                m_handle = nullptr;
                ++m_busy;
            }
        }
    }
    if (m_type == RtspChannelType::Live) {
        // From inside the lost handle's own callback: no wait.
        RTSP_Close(handle);
        if (report && m_sink) m_sink->onStreamEvent(report);
        leave();
        return;
    }
    if (!do_restart) {
        if (m_sink) m_sink->onStreamEvent(STREAM_EVENT_STREAM_LOST);
        return;
    }
    restart(handle);
}

// The back channel's one restart, from inside the lost handle's callback.
void OnvifRtspSession::restart(void *old_handle)
{
    // From inside the old handle's own callback: no wait.
    RTSP_Close(old_handle);
    std::string url;
    {
        std::lock_guard<std::mutex> l(m_lock);
        url = m_url;
        m_sessionUrl = url;
    }
    INFRA_LOG_INFO << m_log << " restarting the session";
    void *h = connectSession(url);
    bool closed;
    {
        std::lock_guard<std::mutex> l(m_lock);
        closed = !m_open;
    }
    // A restart that got no session is a loss like any other: the channel
    // hears of it instead of waiting on a stream that never comes.
    if (!adopt(h) && !closed && m_sink) m_sink->onStreamEvent(STREAM_EVENT_STREAM_LOST);
    leave();
}

int32_t OnvifRtspSession::liveLostLocked()
{
    const auto now = std::chrono::steady_clock::now();
    int32_t report = 0;
    if (!m_lost) {
        m_lost = true;
        m_lostAt = now;
        m_nextDelayMs = m_retry.first_delay_ms > 0 ? m_retry.first_delay_ms : 1;
        report = STREAM_EVENT_STREAM_LOST;
    }
    const auto at = now + std::chrono::milliseconds(m_nextDelayMs);
    if (at - m_lostAt > std::chrono::milliseconds(m_retry.give_up_after_ms)) {
        INFRA_LOG_ERROR << m_log << " the stream stayed lost for "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lostAt).count()
                        << " ms, given up";
        m_lost = false;
        m_retryPending = false;
        return STREAM_EVENT_OPEN_FAILED | STREAM_DETAIL_DEVICE_OFFLINE;
    }
    INFRA_LOG_WARN << m_log << " the stream is lost, retrying in " << m_nextDelayMs << " ms";
    m_retryAt = at;
    m_retryPending = true;
    const int longest = m_retry.max_delay_ms > m_nextDelayMs ? m_retry.max_delay_ms : m_nextDelayMs;
    m_nextDelayMs = m_nextDelayMs > longest / 2 ? longest : m_nextDelayMs * 2;
    if (!m_retryThread.joinable()) m_retryThread = std::thread([this]() { retryLoop(); });
    m_retryWake.notify_all();
    return report;
}

void OnvifRtspSession::retryLoop()
{
    std::unique_lock<std::mutex> l(m_lock);
    for (;;) {
        m_retryWake.wait(l, [this]() { return m_stopping || m_retryPending; });
        if (m_stopping) return;
        const auto at = m_retryAt;
        m_retryWake.wait_until(l, at, [this, at]() { return m_stopping || !m_retryPending || m_retryAt != at; });
        if (m_stopping) return;
        if (!m_retryPending || m_retryAt != at) continue;
        m_retryPending = false;
        if (!m_open || m_handle) continue;
        ++m_busy;
        l.unlock();
        retryLive();
        l.lock();
    }
}

void OnvifRtspSession::retryLive()
{
    std::string url;
    {
        std::lock_guard<std::mutex> l(m_lock);
        url = (m_notFound > 0 && !m_altUrl.empty()) ? m_altUrl : m_url;
        m_sessionUrl = url;
        m_waitKeyFrame = true;
    }
    INFRA_LOG_INFO << m_log << " restarting the session";
    int32_t report = 0;
    if (!adopt(connectSession(url))) {
        // No session: a loss like any other, tried again or given up.
        std::lock_guard<std::mutex> l(m_lock);
        if (m_open && !m_handle) report = liveLostLocked();
    }
    if (report && m_sink) m_sink->onStreamEvent(report);
    leave();
}

void OnvifRtspSession::onFrame(void *handle, int type, const unsigned char *data, int len, unsigned long ts,
                               RtspMediaMetaData *meta)
{
    if (m_type == RtspChannelType::Talk) return;  // the back channel's own media is not wanted
    if (type < 0 || type > 3) {
        if (type != RTSP_FRAME_METADATA) INFRA_LOG_ERROR << m_log << " Recv unkown frame_type=" << type;
        return;
    }
    bool video_changed = false, audio_changed = false;
    RtspMediaMetaData announce{};
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (handle != m_handle) return;
        if (m_lost) {
            INFRA_LOG_INFO << m_log << " the stream is back";
            m_lost = false;
        }
        // The players' pictures after a retry start at a key frame: a
        // picture that refers to the lost session's cannot be decoded.
        if (m_waitKeyFrame && type != RTSP_FRAME_AUDIO) {
            if (type != RTSP_FRAME_VIDEO_KEY) return;
            m_waitKeyFrame = false;
        }
        if (type == RTSP_FRAME_VIDEO_KEY && meta) {
            if (meta->nVideoCodec != 0 && meta->nVideoCodec != m_lastMeta.nVideoCodec) video_changed = true;
            if (meta->nAudioCodec != 0 && meta->nAudioCodec != m_lastMeta.nAudioCodec) audio_changed = true;
            if (video_changed || audio_changed) {
                m_lastMeta = *meta;
                announce = *meta;
            }
        }
        ++m_busy;
    }
    // One announcement for a change of either codec, then the frame once:
    // the key frame that brought the change is not sent twice.
    if ((video_changed || audio_changed) && m_sink) m_sink->onStreamMeta(channelMetaOf(announce));
    if (m_sink && data && len > 0) m_sink->onFrame(type, data, len, (uint64_t)ts);
    leave();
}

}  // namespace extgate::onvif
