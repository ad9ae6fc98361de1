// One RTSP session of an ONVIF camera's media channel, over the RTSP client
// library: a live pull (RTP interleaved on the RTSP connection) or the
// camera's ONVIF audio back channel.  It hands every frame and every change
// of the stream's codecs to its sink, restarts a lost session once in its
// life (a live URL that the camera answered with 404 on the next
// sub-stream), reports talk ready once when the back channel plays, followed
// by the back channel's audio format (the talk client is told both before it
// starts talking), and reports a loss it does not restart.
//
// Lifetime and threads: open, close, talkStart and pushTalkAudio run on the
// device command threads; the library's callbacks (and the restart inside
// them) on its worker threads.  The state is guarded by one lock that is
// never held across a call into the library that can wait for a callback
// (RTSP_Close, RTSP_Connect), and close() (the destructor too) returns only
// when no callback of this session runs any more, so the sink may go away
// after it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "rtsp_api.h"

namespace extgate::onvif {

enum class RtspChannelType : int32_t { Live = 1, Talk = 3 };

// The codec facts of a stream as the channel takes them.
struct OnvifStreamMeta {
    int32_t video_codec = 0;  // 1 H.264, 2 H.265
    int32_t audio_codec = 0;  // 1 G.711 A-law, 2 G.711 mu-law, 3 AAC
    int32_t width = 0;
    int32_t height = 0;
    int32_t audio_channels = 1;
    int32_t audio_sample_rate = 0;
    int32_t audio_bits_per_sample = 16;
    double frame_rate = 0;
    int64_t duration = 0;
    int32_t ext_value = 0;
};

// The library's audio codec numbers in the channel's (AAC 4 becomes 3).
int32_t channelAudioCodec(int library_codec);
OnvifStreamMeta channelMetaOf(const RtspMediaMetaData &m);

// Where the session's output goes (the media channel).  Called on the
// library's worker threads, never under the session's lock.
class OnvifRtspSink {
public:
    virtual ~OnvifRtspSink() = default;
    virtual void onStreamMeta(const OnvifStreamMeta &meta) = 0;
    // kind: 0 audio, 1 key frame, 2 other video; the bytes are the
    // library's and valid during the call only.
    virtual void onFrame(int32_t kind, const uint8_t *data, int32_t size, uint64_t timestamp) = 0;
    // 2 the stream is lost, 3 talk ready.
    virtual void onStreamEvent(int32_t code) = 0;
};

struct RtspSessionLimits {
    // Library log level for RTSP_Init (negative: the library's default).
    int library_log_level = -1;
};

class OnvifRtspSession {
public:
    OnvifRtspSession(RtspChannelType type, OnvifRtspSink *sink, std::string log_name);
    ~OnvifRtspSession();
    OnvifRtspSession(const OnvifRtspSession &) = delete;
    OnvifRtspSession &operator=(const OnvifRtspSession &) = delete;

    void setLibraryLogLevel(int level) { m_libLogLevel = level; }
    // Start of the range a live pull asks for (0, the default: live, no
    // range).
    void setRelayStartTime(uint64_t unix_seconds);

    // Opens the live pull (Live) or the back channel (Talk); 0, or -1 when
    // the library gives no session (nothing kept open then) or one is open.
    int open(const std::string &url, const std::string &user, const std::string &password);
    // 0 when a session was open and is now closed, -1 when none was.
    int close();
    // The back channel's audio format announced to the sink: 0, or the
    // library's negative result.
    int talkStart();
    int pushTalkAudio(const uint8_t *data, int len, uint64_t timestamp);

    bool isOpen();
    std::string url();
    // The URL the latest session was started on (the fallback after a 404).
    std::string sessionUrl();

private:
    static void eventCallback(void *handle, int event, void *user);
    static void frameCallback(void *handle, int type, const unsigned char *data, int len, unsigned long ts,
                              RtspMediaMetaData *meta, void *user);
    void onEvent(void *handle, int event);
    void onFrame(void *handle, int type, const unsigned char *data, int len, unsigned long ts,
                 RtspMediaMetaData *meta);
    // Connects and registers (without the lock); the handle or null.
    void *connectSession(const std::string &url);
    // The back channel's audio format of `handle` to the sink: 0, or the
    // library's negative result.
    int announceTalkFormat(void *handle);
    void restart(void *old_handle);
    void enter();
    void leave();

    const RtspChannelType m_type;
    OnvifRtspSink *m_sink;
    const std::string m_log;
    int m_libLogLevel = -1;

    std::mutex m_lock;
    std::condition_variable m_idle;
    int m_busy = 0;  // callbacks and restarts running
    void *m_handle = nullptr;
    bool m_open = false;
    bool m_talkReadySent = false;
    int m_retries = 0;
    int m_notFound = 0;
    uint64_t m_relayStart = 0;
    std::string m_url, m_altUrl, m_sessionUrl, m_user, m_password;
    RtspMediaMetaData m_lastMeta{};
    std::mutex m_pushLock;
};

}  // namespace extgate::onvif
