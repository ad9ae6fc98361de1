// One RTSP session of an ONVIF camera's media channel, over the RTSP client
// library: a live pull (RTP interleaved on the RTSP connection) or the
// camera's ONVIF audio back channel.  It hands every frame and every change
// of the stream's codecs to its sink and reports talk ready once when the
// back channel plays, followed by the back channel's audio format (the talk
// client is told both before it starts talking).
//
// A lost live stream is tried again while the channel stays open (its
// players wait): after a back-off that starts at the retry policy's first
// delay and doubles up to its longest, the first retry on the next
// sub-stream when the camera answered 404.  The sink hears of the loss
// once (2) when the waiting begins; once pictures come again the next loss
// starts a fresh wait, and the first video the players get after a retry is
// a key frame.  A stream still lost when the policy's bound has passed is
// ended: the sink hears STREAM_EVENT_OPEN_FAILED with the device-offline
// detail and nothing is tried any more.  Closing the session (the last
// player left) stops the retries.  A back channel is restarted once in its
// life and a loss it does not restart is reported (2).
//
// Lifetime and threads: open, close, talkStart and pushTalkAudio run on the
// device command threads; the library's callbacks (and a back channel's
// restart inside them) on its worker threads; a live stream's retries on
// the session's own retry thread, started at its first loss and ended by
// the destructor.  The state is guarded by one lock that is never held
// across a call into the library that can wait for a callback (RTSP_Close,
// RTSP_Connect), and close() (the destructor too) returns only when no
// callback or retry of this session runs any more, so the sink may go away
// after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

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
    // 2 the stream is lost, 3 talk ready, STREAM_EVENT_OPEN_FAILED plus
    // STREAM_DETAIL_DEVICE_OFFLINE a live stream that stayed lost.
    virtual void onStreamEvent(int32_t code) = 0;
};

// How a lost live stream is tried again.
struct RtspRetryPolicy {
    int first_delay_ms = 1000;  // from the loss to the first retry
    int max_delay_ms = 8000;    // the doubling delay stops growing here
    // From the loss: a retry that would start later is not made, and the
    // players are ended instead -- with the device-offline reason, before
    // the media servers that pull from the gateway give up on their own
    // (their data time-out, 30 s).
    int give_up_after_ms = 20000;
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
    void setRetryPolicy(const RtspRetryPolicy &policy);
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
    // Connects (without the lock); the handle or null.
    void *connectSession(const std::string &url);
    // Keeps `h` (null: none) as the session's handle when the session is
    // open and has none, and registers the callbacks; a handle it does not
    // keep is closed.  Whether it kept it.
    bool adopt(void *h);
    // The back channel's audio format of `handle` to the sink: 0, or the
    // library's negative result.
    int announceTalkFormat(void *handle);
    void restart(void *old_handle);
    // A live stream is lost (its session ended or a retry got none), under
    // the lock: the next retry is scheduled, or the stream is given up.
    // What to tell the sink (0: nothing).
    int32_t liveLostLocked();
    void retryLoop();
    // One retry of a live stream from the retry thread.
    void retryLive();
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

    // Live retries.
    RtspRetryPolicy m_retry;
    std::condition_variable m_retryWake;
    std::thread m_retryThread;
    bool m_stopping = false;
    bool m_retryPending = false;
    std::chrono::steady_clock::time_point m_retryAt{};
    std::chrono::steady_clock::time_point m_lostAt{};
    bool m_lost = false;       // waiting for the stream to come back
    int m_nextDelayMs = 0;
    bool m_waitKeyFrame = false;  // video after a retry starts at a key frame
};

}  // namespace extgate::onvif
