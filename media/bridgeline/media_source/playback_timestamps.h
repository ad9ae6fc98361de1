// Rebuilding the time stamps of a device's playback.  A device that plays
// a recording over RTSP sends frames whose time stamps are its RTP clock in
// milliseconds: they start anywhere, wrap around and jump where the
// recording has a gap or a seek took effect.  The playback source needs
// instead each frame's position inside the recording, counted from the
// playback start time, so that the viewer's position, the progress reports
// and the pacing follow the recording's own clock.
//
// PlaybackTimestamps keeps one running offset per medium (video, audio)
// from the playback start time, repairs wraps and discontinuities, and
// recognises the first real frame after a seek (the seek record below is
// shared with the speed and seek control, playback_control.h).
//
// Dates: the playback start and end times are texts of 14 ("YYYYMMDDhhmmss"),
// 19 or 25 characters, read as local time.  A text that does not name a real
// date-time is refused (playback_date_seconds gives false), never turned
// into a negative second.
//
// Thread: a PlaybackTimestamps belongs to the RTSP library's worker thread
// serving its client.  The seek record is shared with the viewers' threads
// and is read and cleared under its own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/tolm_log.h"

namespace Brakmont {

// A viewer's seek by time and its progress.
struct SeekRecord {
    std::mutex lock;
    bool pending = false;            // asked for by a viewer, not yet done
    bool inFlight = false;           // sent to the device
    bool identifying = false;        // the device answered: looking for the first new frame
    bool discontinuitySeen = false;  // a jump was seen while identifying
    int keyFrames = 0;               // key frames seen while identifying
    uint64_t sendTimeMs = 0;         // steady ms of the request
    uint64_t seekTime = 0;           // Unix seconds
    uint64_t startDateTime = 0;      // 14-digit local date-time, 0 for none (takes precedence)

    // Back to idle; the caller holds the lock.
    void ClearLocked()
    {
        pending = inFlight = identifying = discontinuitySeen = false;
        keyFrames = 0;
        sendTimeMs = 0;
    }
};

// A date-time text (14, 19 or 25 characters, local time) as Unix seconds;
// false when it is no real date-time.
bool playback_date_seconds(const std::string &text, int64_t *seconds);
// A 14-digit local date-time given as a number ("20240102030405").
bool playback_date_number_seconds(uint64_t digits, int64_t *seconds);
// Unix seconds as the 14 digits of a local date-time, year to seconds.
std::string local_date_14(int64_t seconds);
// Unix milliseconds as the 17 digits of a local date-time, year to milliseconds.
std::string local_date_17(uint64_t ms);

class PlaybackTimestamps {
public:
    // 2^32 ticks of a 90 kHz clock, and of 8 kHz less one, in ms.
    static constexpr uint64_t kVideoPeriodMs = 47721858;
    static constexpr uint64_t kAudioPeriodMs = 536870911;
    static constexpr uint64_t kVideoContinuityMs = 2050;
    static constexpr uint64_t kAudioContinuityMs = 1000;
    static constexpr uint64_t kAudioVideoToleranceMs = 1000;

    // The playback range in Unix milliseconds (start S, end E).
    struct Range {
        int64_t startMs = 0;
        int64_t endMs = 0;
    };

    explicit PlaybackTimestamps(std::string logPrefix = "") : m_logPrefix(std::move(logPrefix)) {}

    void SetLogPrefix(const std::string &prefix) { m_logPrefix = prefix; }

    // Where the library's time stamps wrap; 0 keeps the current value.
    void SetPeriods(uint64_t videoMs, uint64_t audioMs)
    {
        if (videoMs != 0) m_videoPeriod = videoMs;
        if (audioMs != 0) m_audioPeriod = audioMs;
    }

    // One video frame (type 1 key frame, 2/3 other video) of library time
    // stamp t.  deviceUtcSeconds: the frame's own time as carried by the
    // stream, 0 when it carries none.  Returns 0 to keep the frame, -1 to
    // drop it.  *reanchorSeconds is set (non-zero) when the frame re-anchors
    // the playback at the device's own time: the caller makes that second the
    // new playback start time (the offset is then 0).
    int Video(int frameType, uint64_t t, const Range &range, uint64_t deviceUtcSeconds, SeekRecord &seek,
              int64_t *reanchorSeconds);
    // One audio frame; always kept.
    int Audio(uint64_t t, const Range &range);

    // A seek was answered: both media start again.
    void ResetBases()
    {
        m_videoStarted = false;
        m_audioStarted = false;
    }
    // Audio was dropped (speed other than 1): it restarts from the video position.
    void ResetAudio() { m_audioStarted = false; }

    uint64_t VideoOffset() const { return m_videoOffset; }
    uint64_t AudioOffset() const { return m_audioOffset; }
    bool VideoStarted() const { return m_videoStarted; }
    // Log lines of repaired discontinuities since the start (tests, stats).
    int Repairs() const { return m_repairs; }

private:
    // The repair of a discontinuity without the device's own time.  Returns
    // the new offset; *ok false when no candidate keeps the frame inside the
    // range (the offset then stays).
    uint64_t RepairForward(uint64_t t, uint64_t L, uint64_t O, uint64_t W, const Range &range, bool *ok) const;
    uint64_t RepairBackward(uint64_t t, uint64_t L, uint64_t O, uint64_t W, const Range &range, bool *ok) const;

    std::string m_logPrefix;
    // "Started" is a flag of its own: a library whose clock starts at 0
    // gives a first frame of time stamp 0, which must not read as "not
    // started" on the next frame.
    bool m_videoStarted = false;
    bool m_audioStarted = false;
    uint64_t m_videoBase = 0;
    uint64_t m_lastVideo = 0;
    uint64_t m_videoOffset = 0;
    uint64_t m_videoPeriod = kVideoPeriodMs;
    uint64_t m_audioBase = 0;
    uint64_t m_lastAudio = 0;
    uint64_t m_audioOffset = 0;
    uint64_t m_audioPeriod = kAudioPeriodMs;
    int m_repairs = 0;
    // A device can break its clock on every frame: the repairs are logged
    // once per interval per track, with the count left out.
    TolmLogLimiter m_videoRepairLog, m_audioRepairLog;
};

}  // namespace Brakmont
