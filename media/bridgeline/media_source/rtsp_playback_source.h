// The playback source of bridgeline's streams: a time range of a device's
// own recordings over RTSP (access types 11 ONVIF, 12 NvxLite, 13 NvxPro).
// It asks unitdesk for the device's playback URL, rebuilds each frame's
// time stamp as its absolute time inside the recording
// (playback_timestamps.h), queues the packed frames and releases them to the
// stream at the pace of the playback speed, reports the play position once a
// second and the end of the recording, and relays the viewer's speed, pause
// and seek by time to the device (playback_control.h).
//
// The device usually sends faster than real time: past 500 queued frames the
// source pauses the device itself and resumes it at the viewer's speed once
// the queue has drained to 25 frames; past 100 such frames it drops what
// arrives.
//
// Threads: frames, events, command answers and loop ticks arrive on the RTSP
// library's worker serving the client, one at a time; the queue, the pacing,
// the time stamps and the device's speed live there.  Viewers' commands come
// on the sessions' threads (playback_control.h guards what they share);
// answers of unitdesk on the HTTP task threads; IsPaused / NotifyStop on the
// release thread (the paused state is an atomic).  The playback start and
// end texts are under the base's lock (the keep-alive reads them).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "media_source/playback_control.h"
#include "media_source/playback_timestamps.h"
#include "media_source/rtsp_source.h"

namespace Brakmont {

// The send queue and its pacing: frames leave when the wall time since the
// run started, times the speed, has reached their offset from the run's
// first frame.
class PlaybackPacer {
public:
    using Send = std::function<void(const StreamFramePtr &)>;

    explicit PlaybackPacer(uint64_t (*wallClock)() = nullptr);

    void Push(const StreamFramePtr &f) { m_queue.push_back(f); }
    size_t Size() const { return m_queue.size(); }
    // A speed came into force or a seek was answered.
    void Restart();
    // Releases what is due at speed s; audio goes out only when audioPasses
    // (else it is discarded).  Speed 0 releases nothing.
    void Check(float s, bool audioPasses, const Send &send);
    // Everything, in order.
    void Flush(const Send &send);
    void Clear() { m_queue.clear(); }

private:
    uint64_t now() const;

    uint64_t (*m_clock)();
    std::deque<StreamFramePtr> m_queue;
    uint64_t m_base = 0;      // time stamp of the run's first frame; 0: no run
    uint64_t m_last = 0;      // time stamp of the last frame released
    uint64_t m_lastSend = 0;  // wall ms of the last frame taken off
    uint64_t m_wallBase;      // wall ms at which the run started
};

class RtspSourceVod : public RtspSource {
public:
    static constexpr size_t kPauseQueue = 500;
    static constexpr size_t kResumeQueue = 25;
    static constexpr uint32_t kDropCount = 100;

    RtspSourceVod(int logId, SourceFeed &stream, int accessType);
    ~RtspSourceVod() override;

    int Start(const SessionInfo &info) override;
    void HandleHttpResponse(unsigned int id, const Kirnet::HttpResponsePtr &resp, const std::string &method) override;
    int PushCmdPlaySpeed(const std::string &speed, int extra) override;
    int PushCmdPlayStartTime(uint64_t seekTime, uint64_t startDateTime) override;
    int PushCmdPlaySkip(int) override { return 0; }
    int PushCmdTalkStart(const std::string &) override { return 0; }
    int PushCmdTalkStop(const std::string &) override { return 0; }

    // For checks from the worker thread (and tests).
    size_t QueuedFrames() const { return m_pacer.Size(); }
    uint32_t BufferFullCount() const { return m_bufferFull; }
    PlaybackControl &Control() { return m_control; }

protected:
    bool IsPaused() override;
    void NotifyStop() override;
    void HandleRtspEvent(int event) override;
    void HandleRtspCmdResp(int command, int result, void *data) override;
    void HandleStream(int frameType, const unsigned char *data, int len, uint64_t ts,
                      const RtspMediaMetaData *meta) override;
    void HandleRtspLoopTask() override;
    bool WantsLoopTask() const override { return true; }

private:
    struct Device : PlaybackDevice {
        explicit Device(RtspSourceVod &s) : src(s) {}
        bool Open() override;
        int Speed(const std::string &speed) override;
        int Pause() override;
        int SkipByDateTime(const std::string &clock) override;
        RtspSourceVod &src;
    };

    void *Handle();
    // The playback range from the current texts; false when one is no
    // date-time.
    bool CurrentRange(PlaybackTimestamps::Range *range);
    void SetStartText(const std::string &text);
    void CheckSendQueue();
    void SendFrame(const StreamFramePtr &frame);
    void TimingSendProgress(uint64_t t);
    void UpdatePaused();

    Device m_device;
    PlaybackControl m_control;
    PlaybackTimestamps m_timestamps;
    PlaybackPacer m_pacer;
    bool m_videoStarted = false;
    uint32_t m_bufferFull = 0;
    std::atomic<bool> m_paused{false};
    // The device announced the end of the recording: the close that
    // follows (an RTCP BYE is always followed by one) is no abort.
    std::atomic<bool> m_recordingOver{false};
    uint64_t m_lastProgressMs = 0;
    // Cache of the range texts and their seconds (worker thread).
    std::string m_rangeStartText, m_rangeEndText;
    PlaybackTimestamps::Range m_range{};
    bool m_rangeOk = false;
};

}  // namespace Brakmont
