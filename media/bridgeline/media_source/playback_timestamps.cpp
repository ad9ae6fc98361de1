/*
 * Turns the millisecond timestamps of video and audio frames into running offsets from the
 * playback start, and converts between local date-times and Unix seconds. Video and Audio compare
 * a frame with the previous one of their kind: a small step, also across the counter's wrap, is
 * added to the offset, while a jump goes to the repair guesses or, for video, to the device's own
 * time if given. After a seek, Video rejects frames until it finds the key frame to restart from,
 * using the SeekRecord shared with the playback control. Audio is held close to the video offset.
 */
#include "media_source/playback_timestamps.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "base/tolm_time.h"
#include "base/tolm_log.h"

namespace Brakmont {

namespace {

// The difference or sum taken modulo 2^32, widened again.
inline uint64_t u32(uint64_t v) { return (uint64_t)(uint32_t)v; }

// Second 60 is let through for leap seconds, and mktime then folds it: 12:00:60 becomes 12:01:00,
// but 23:59:60 moves to the next day and fails the day check in playback_date_seconds.
bool valid_fields(int year, int month, int day, int hour, int minute, int second)
{
    return year >= 1970 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour >= 0 &&
           hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 60;
}

}  // namespace

bool playback_date_seconds(const std::string &text, int64_t *seconds)
{
    const size_t n = text.size();
    if (n != 14 && n != 19 && n != 25) return false;
    if (n == 14)
        for (char c : text)
            if (c < '0' || c > '9') return false;
    // The starting values lie outside the accepted ranges, so a field the parser leaves untouched
    // is refused by valid_fields; 0 would pass as an hour, hence -1.
    int year = 0, month = 0, day = 0, hour = -1, minute = -1, second = -1;
    if (TolmTime::data_time_string_to_int(text.c_str(), year, month, day, hour, minute, second) != 0) return false;
    if (!valid_fields(year, month, day, hour, minute, second)) return false;
    struct tm tmv;
    memset(&tmv, 0, sizeof(tmv));
    tmv.tm_year = year - 1900;
    tmv.tm_mon = month - 1;
    tmv.tm_mday = day;
    tmv.tm_hour = hour;
    tmv.tm_min = minute;
    tmv.tm_sec = second;
    // Lets mktime work out whether daylight saving time applies on that date.
    tmv.tm_isdst = -1;
    const time_t t = mktime(&tmv);
    // mktime folds a 31st of a short month into the next: not a real date.
    if (t < 0 || tmv.tm_mday != day || tmv.tm_mon != month - 1) return false;
    *seconds = (int64_t)t;
    return true;
}

// The number is written without leading zeros and must still have an accepted length: 20240101
// gives 8 characters and is refused.
bool playback_date_number_seconds(uint64_t digits, int64_t *seconds)
{
    return playback_date_seconds(std::to_string(digits), seconds);
}

std::string local_date_14(int64_t seconds)
{
    time_t t = (time_t)seconds;
    struct tm tmv;
    if (localtime_r(&t, &tmv) == nullptr) return std::string();
    char buf[32];
    snprintf(buf, sizeof(buf), "%04d%02d%02d%02d%02d%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
             tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return buf;
}

// The milliseconds are padded to three digits so that the length stays fixed: 1005 ms gives the
// date of second 1 followed by "005". An empty date is passed on as empty.
std::string local_date_17(uint64_t ms)
{
    std::string s = local_date_14((int64_t)(ms / 1000));
    if (s.empty()) return s;
    char buf[8];
    snprintf(buf, sizeof(buf), "%03u", (unsigned)(ms % 1000));
    return s + buf;
}

// Tries guesses in order and takes the first that ends before the range's end: the plain step, the
// step with one period added, then t counted from zero. With S 0, E 100000, L 1000, O 5000 and t
// 61000 the first guess gives 65000 and is taken. If none fits, ok is false and the offset stays
// as it was.
uint64_t PlaybackTimestamps::RepairForward(uint64_t t, uint64_t L, uint64_t O, uint64_t W, const Range &range,
                                           bool *ok) const
{
    const int64_t S = range.startMs, E = range.endMs;
    *ok = true;
    uint64_t c = O + u32(t - L);
    if (S + (int64_t)c < E) return c;
    c = O + u32(W + t - L);
    if (S + (int64_t)c < E) return c;
    if (S + (int64_t)t < E) return O + t;
    *ok = false;
    return O;
}

// Tells a wrapped counter from a restarted one by what fits the range. With W 100000, L 20000, t
// 1000, O 50000 and a range of 60000 ms, a wrap would give 131000 and is too far, so the counter
// is taken to have restarted at zero and the result is 51000.
uint64_t PlaybackTimestamps::RepairBackward(uint64_t t, uint64_t L, uint64_t O, uint64_t W, const Range &range,
                                            bool *ok) const
{
    const int64_t S = range.startMs, E = range.endMs;
    *ok = true;
    const uint64_t d = W + t - L;
    if (S + (int64_t)(O + d) < E) return O + d;
    if (S + (int64_t)(O + t) < E) return O + t;
    *ok = false;
    return O;
}

// Returns 0 for a frame to use and -1 for one to reject while a seek is being identified. A
// non-zero reanchorSeconds tells the caller that offsets now count from that time.
int PlaybackTimestamps::Video(int frameType, uint64_t t, const Range &range, uint64_t deviceUtcSeconds,
                              SeekRecord &seek, int64_t *reanchorSeconds)
{
    *reanchorSeconds = 0;
    const uint64_t W = m_videoPeriod;
    const uint64_t L = m_lastVideo;
    {
        std::lock_guard<std::mutex> g(seek.lock);
        if (seek.identifying) {
            // A backward step counts as a jump only if it is also too large when read as a wrap,
            // so an ordinary wrap is not mistaken for the seek.
            const bool disc = t > L + kVideoContinuityMs || (t < L && u32(W + t - L) > kVideoContinuityMs);
            TOLM_LOG_INFO(0,
                          "%s[control]Now we trying to identify media frame which is skipped by start time. "
                          "frameType:%d, timeStamp:%lu, m_lastVideoFrameTimestamp:%lu, isTimestampDiscontinuous:%s",
                          m_logPrefix.c_str(), frameType, t, L, (disc ? "true" : "false"));
            if (disc) {
                seek.discontinuitySeen = true;
                m_videoBase = t;
            }
            if (frameType != 1) {
                m_lastVideo = t;
                return -1;
            }
            ++seek.keyFrames;
            if (!seek.discontinuitySeen) {
                // The first key frame after the answer is taken to come from
                // before the seek.
                if (seek.keyFrames < 2) return -1;
                m_videoBase = t;
            } else if (!m_videoStarted || seek.keyFrames > 1) {
                m_videoBase = t;
            }
            m_videoStarted = true;
            m_lastVideo = t;
            // Ends the identification and frees the record for the viewer's next seek.
            seek.ClearLocked();
            m_videoOffset = 0;
            TOLM_LOG_INFO(0, "%s[control]Now we known media frame which is skipped by start time.",
                          m_logPrefix.c_str());
            return 0;
        }
    }
    if (!m_videoStarted) {
        m_videoStarted = true;
        m_videoOffset = 0;
        m_videoBase = m_lastVideo = t;
        return 0;
    }
    const bool cont = (t >= L && t <= L + kVideoContinuityMs) || (t < L && t + W - L <= kVideoContinuityMs);
    if (cont) {
        // For t below L the period is added: with W 100000, L 99990 and t 30 the step is 40. An
        // equal timestamp adds 0.
        m_videoOffset += t < L ? t + W - L : u32(t - L);
        m_lastVideo = t;
        return 0;
    }
    if (deviceUtcSeconds != 0) {
        // From here on frames count from the device's own time.
        *reanchorSeconds = (int64_t)deviceUtcSeconds;
        m_videoBase = t;
        m_videoOffset = 0;
        m_lastVideo = t;
        return 0;
    }
    bool ok;
    ++m_repairs;
    if (t > L + kVideoContinuityMs) {
        m_videoOffset = RepairForward(t, L, m_videoOffset, W, range, &ok);
        TOLM_LOG_LIMITED_BY(
            m_videoRepairLog, TOLM_LOG_LEVEL_WARN, 0, TOLM_FRAME_LOG_MS,
            "%sTimeStamp is discontinuous, timeStamp:%lu, m_lastFrameTimestamp:%lu, nVideoUtcTimestamp:%lu%s",
            m_logPrefix.c_str(), t, L, deviceUtcSeconds, (ok ? "." : ". Maybe result timestamp rebuild failed."));
    } else {
        m_videoOffset = RepairBackward(t, L, m_videoOffset, W, range, &ok);
        TOLM_LOG_LIMITED_BY(
            m_videoRepairLog, TOLM_LOG_LEVEL_WARN, 0, TOLM_FRAME_LOG_MS,
            "%sTimeStamp is discontinuous, deltaTimeStamp:%lu, timeStamp:%lu, m_lastFrameTimestamp:%lu%s",
            m_logPrefix.c_str(), (W + t - L), t, L, (ok ? "." : ". Maybe result timestamp rebuild failed."));
    }
    // Taken over even when the repair failed, so the next frame is measured against the new
    // counter position and can be continuous again.
    m_lastVideo = t;
    return 0;
}

// Does not look at the seek record. When Video resets its offset to 0 after a seek, the tolerance
// check at the end brings audio along.
int PlaybackTimestamps::Audio(uint64_t t, const Range &range)
{
    const uint64_t W = m_audioPeriod;
    const uint64_t L = m_lastAudio;
    if (!m_audioStarted) {
        m_audioStarted = true;
        m_audioBase = m_lastAudio = t;
        // Starts level with the video, since audio may begin later and its counter need not match
        // the video's.
        m_audioOffset = m_videoOffset;
    } else {
        const bool cont = t == L || (t > L && t <= L + kAudioContinuityMs) ||
                          (t < L && t + W - L <= kAudioContinuityMs);
        if (cont) {
            // Across the wrap this yields a value near 2^32, which the
            // tolerance check below replaces with the video offset.
            m_audioOffset += u32(t - L);
        } else {
            bool ok;
            ++m_repairs;
            if (t > L + kAudioContinuityMs) {
                m_audioOffset = RepairForward(t, L, m_audioOffset, W, range, &ok);
                TOLM_LOG_LIMITED_BY(m_audioRepairLog, TOLM_LOG_LEVEL_WARN, 0, TOLM_FRAME_LOG_MS,
                                    "%sAudio TimeStamp is discontinuous, timeStamp:%lu, m_lastFrameTimestamp:%lu%s",
                                    m_logPrefix.c_str(), t, L, (ok ? "." : ". Maybe result timestamp rebuild failed."));
            } else {
                m_audioOffset = RepairBackward(t, L, m_audioOffset, W, range, &ok);
                TOLM_LOG_LIMITED_BY(
                    m_audioRepairLog, TOLM_LOG_LEVEL_WARN, 0, TOLM_FRAME_LOG_MS,
                    "%sAudio TimeStamp is discontinuous, deltaTimeStamp:%lu, timeStamp:%lu, m_lastFrameTimestamp:%lu%s",
                    m_logPrefix.c_str(), (W + t - L), t, L, (ok ? "." : ". Maybe result timestamp rebuild failed."));
            }
        }
        m_lastAudio = t;
    }
    // Both comparisons add the tolerance instead of subtracting it, because the offsets are
    // unsigned and a difference near the start would wrap to a huge value.
    if (m_audioOffset > m_videoOffset + kAudioVideoToleranceMs ||
        m_audioOffset + kAudioVideoToleranceMs < m_videoOffset)
        m_audioOffset = m_videoOffset;
    return 0;
}

}  // namespace Brakmont
