// One media stream: one source (the pull of a device) fanned out to every
// session that watches the same stream key.  Towards the sessions it hands
// on each frame, event and answer of the source, one encoded message shared
// by all; towards the source it forwards its sessions' playback and talk
// commands and talk audio (cut into 160-byte pieces of 20 ms when the
// session gives no time stamp; what is held of such audio goes to the
// source before a frame with a time stamp and before the talk stop, so that
// no byte stays behind).
//
// Lifetime: held by shared pointers (the stream manager's table and release
// list, and a source callback or session command under way); sessions hold
// it weakly.  Stopped once by the manager, released and deleted by it at
// least the source's release delay later.
//
// Threads: source callbacks on the source's threads, sink commands on the
// sessions' threads, checks / Stop / Release on the manager's release
// thread, HTTP answers on its task threads.  The sink lock guards the
// session table and is held while the sessions are called (they only
// queue); the source lock guards the source reference only.  Lock
// order: sink lock, then a writer's queue lock; no lock of the stream is held
// while the source is told to end.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "kirnet/http/HttpTypes.h"
#include "media_session/bridge_types.h"
#include "media_source/media_source.h"

namespace Brakmont {

class MediaSession;
class MediaSessionManager;
class MediaStreamManger;

class MediaStream : public SourceFeed, public std::enable_shared_from_this<MediaStream> {
public:
    // A live stream outlives its last session by this long.
    static constexpr uint64_t kLiveReserveMs = 10000;
    static constexpr int kTalkPacket = 160;

    MediaStream(int logId, const std::string &streamKey, MediaSessionManager *manager, SourceFactory factory);
    ~MediaStream() override;
    MediaStream(const MediaStream &) = delete;
    MediaStream &operator=(const MediaStream &) = delete;

    int Start(const SessionInfo &info);
    void Stop();
    void Release();
    // 0 when the stream has no source or the source ended.
    int CheckSourceValid();
    // 1 when the stream has been without sessions too long.
    int CheckSessionTimeout();

    // ---- sinks ----
    void RegisterSink(int type, const std::shared_ptr<MediaSession> &session);
    void UnregisterSink(int type, const std::string &sink, const std::shared_ptr<MediaSession> &session);
    int GetSessionsNum();
    void ClearSession();

    // ---- from the source (SourceFeed) ----
    int OnCmdDeviceReadyFromSource() override;
    int OnCmdPlayProgressFromSource(int duration, int curTime, uint64_t curDateTime) override;
    int OnCmdPlayOverFromSource(int duration) override;
    int OnCmdNoDropFramesFromSource() override;
    int OnCmdTalkStartRespFromSource(int sampleRate, int channels, int codec) override;
    int OnCmdTalkStopRespFromSource() override;
    int OnEventFromSource(int msgType, int event) override;
    // 1 when this frame is the first key frame since a session registered.
    int OnFrameFromSource(const StreamFramePtr &frame) override;
    void SendTraceInfo(const std::string &text) override;
    // Through the stream manager's task threads; -1 without one.
    int SendToUnitdesk(unsigned int id, const std::string &deviceId, const std::string &streamKey,
                       const std::string &userAgent, const std::string &method, const std::string &uri,
                       const std::string &body, const std::map<std::string, std::string> &headers,
                       const std::map<std::string, std::string> &query, bool needCallback,
                       unsigned int timeout) override;
    void HttpResponseAsynCallback(unsigned int id, const Kirnet::HttpResponsePtr &resp, const std::string &method);

    // ---- from the sinks ----
    virtual int OnCmdPlaySpeedFromSink(const std::string &speed, int extra);
    virtual int OnCmdPlaySkipFromSink(int pos);
    virtual int OnCmdPlayStartTimeFromSink(uint64_t start, uint64_t startDate);
    virtual int OnCmdTalkStartFromSink(const std::string &req);
    virtual int OnCmdTalkStopFromSink(const std::string &req);
    virtual int OnCmdReqIframeFromSink(const std::string &req);
    virtual int OnEventFromSink(int event, int code);
    virtual int OnFrameFromSink(int type, const unsigned char *data, int len, uint64_t ts);

    int LogId() const { return m_logId; }
    // The talk codec the stream's talk-start answer named (Zuq audio codec
    // number); 0 before any answer.
    uint32_t TalkCodec() const { return m_talkCodec.load(); }
    // The manager that owns the stream (its sources queue their requests to
    // unitdesk there); set before Start.
    void SetStreamManager(MediaStreamManger *m) { m_streamManager = m; }
    MediaStreamManger *StreamManager() const { return m_streamManager; }
    const std::string &StreamKey() const { return m_streamKey; }
    // Copies of what Start took (the manager's talk look-up).
    SessionInfo Info() const;
    uint64_t ReleaseTime() const { return m_releaseTime.load(); }
    bool Stopped() const { return m_releaseTime.load() != 0; }
    // Start has returned (whatever it gave): before that a missing source
    // is one still being made, not a failed one.
    bool Started() const { return m_started.load(); }
    std::shared_ptr<MediaSource> Source() const;
    // Test clock for the session checks (Unix milliseconds); null: real.
    void SetClock(uint64_t (*clock)())
    {
        m_clock.store(clock);
        m_lastSinkTime.store(now());
    }

private:
    void SendToSinks(const StreamFramePtr &frame, int msgType, int event);
    uint64_t now() const
    {
        uint64_t (*c)() = m_clock.load();
        return c ? c() : unix_ms();
    }

    int m_logId;
    std::atomic<bool> m_firstKeyFramePending{false};
    std::string m_streamKey;
    mutable std::mutex m_infoMutex;
    SessionInfo m_sessionInfo;
    std::mutex m_sinkMutex;
    std::map<int, std::set<std::shared_ptr<MediaSession>>> m_sinks;
    mutable std::mutex m_sourceMutex;
    std::shared_ptr<MediaSource> m_source;
    std::atomic<uint64_t> m_lastSinkTime;
    std::atomic<uint64_t> m_releaseTime{0};
    std::atomic<bool> m_started{false};
    MediaStreamManger *m_streamManager = nullptr;
    SourceFactory m_factory;
    // Talk audio of the one talking session (its receive thread only).
    // Talk re-chunking: several sessions of one talk link may send, so the
    // buffer has one owner at a time (held while a piece goes to the source).
    std::mutex m_talkMutex;
    // Hands the held talk bytes (fewer than a piece) to the source.
    void FlushTalk(MediaSource &s, int type);
    uint32_t m_talkTimestamp = 0;
    unsigned char m_talkBuf[kTalkPacket];
    uint32_t m_talkBufLen = 0;
    std::atomic<uint64_t (*)()> m_clock{nullptr};
    std::atomic<uint32_t> m_talkCodec{0};
};

using MediaStreamPtr = std::shared_ptr<MediaStream>;

}  // namespace Brakmont
