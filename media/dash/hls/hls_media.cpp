/*
 * Multiplexes frames into one growing buffer of transport stream packets and decides before each
 * frame whether the buffer is a finished segment. hls_media_input moves time stamps onto a time
 * line starting near zero, applies the cut rules, and hands the frame to the muxer of the active
 * codec. That muxer writes through the alloc and write callbacks straight into the buffer. cut
 * passes the buffer to the handler and empties it for reuse. Throughout, m_bytes above zero means
 * that a segment is in progress. hls_media_init must come first, and a codec change needs a flush
 * before it.
 */
#include "hls/hls_media.h"

#include <cinttypes>
#include <cstdlib>

#include "base/tolm_log.h"
#include "base/tolm_time.h"
#include "mpeg/mpeg-ts.h"
#include "mpeg/mpeg-types.h"

namespace {

constexpr int kStreamH264 = PSI_STREAM_H264;
constexpr int kStreamH265 = PSI_STREAM_H265;

bool is_video(int stream_type) { return stream_type == kStreamH264 || stream_type == kStreamH265; }

int64_t now_ms() { return (int64_t)TolmTime::now().to_millsecond(); }

// Whether an access unit starts with its own access unit delimiter, so
// that the muxer must not add one.
bool starts_with_aud(int stream_type, const uint8_t *p, size_t n)
{
    // Accepts a start code of two or more zeros and a 1, then reads the NAL type. 00 00 00 01 09
    // stops at i = 3 and gives H.264 type 9; for H.265 a header byte of 0x46 gives 0x46 >> 1 = 35.
    size_t i = 0;
    while (i < n && i < 4 && p[i] == 0) ++i;
    if (i < 2 || i >= n || p[i] != 1 || i + 1 >= n) return false;
    const uint8_t h = p[i + 1];
    return stream_type == kStreamH264 ? (h & 0x1F) == 9 : ((h >> 1) & 0x3F) == 35;
}

}  // namespace

HlsMedia::HlsMedia(HlsMediaHandle *handle, int log_id) : m_handle(handle), m_id(log_id) {}

HlsMedia::~HlsMedia() { hls_media_destroy(); }

// Leaves every pointer null and the sizes zero, so it can run again: init calls it first and on
// failure, and the destructor calls it last.
int HlsMedia::hls_media_destroy()
{
    if (m_h264_ts) mpeg_ts_destroy(m_h264_ts);
    if (m_h265_ts) mpeg_ts_destroy(m_h265_ts);
    m_h264_ts = m_h265_ts = m_cur_ts = nullptr;
    free(m_ptr);
    m_ptr = nullptr;
    m_bytes = m_capacity = 0;
    return 0;
}

int HlsMedia::hls_media_init(int fragment_ms, int video_stream_type)
{
    if (fragment_ms <= 0) return -1;
    hls_media_destroy();
    static const mpeg_ts_func_t kFuncs = {hls_ts_alloc, hls_ts_free, hls_ts_write};
    m_h264_ts = mpeg_ts_create(&kFuncs, this);
    if (m_h264_ts == nullptr) {
        TOLM_LOG_ERROR(m_id, "mpeg_ts_create avc failed.");
        return -1;
    }
    m_h265_ts = mpeg_ts_create(&kFuncs, this);
    if (m_h265_ts == nullptr) {
        TOLM_LOG_ERROR(m_id, "mpeg_ts_create hevc failed.");
        hls_media_destroy();
        return -1;
    }
    // Both muxers get their video stream now, each with its own pid, so a codec change only has to
    // select the other pair.
    m_h264_video_pid = mpeg_ts_add_stream(m_h264_ts, kStreamH264, nullptr, 0);
    m_h265_video_pid = mpeg_ts_add_stream(m_h265_ts, kStreamH265, nullptr, 0);
    if (video_stream_type == kStreamH264) {
        m_cur_ts = m_h264_ts;
        m_video_pid = m_h264_video_pid;
    } else if (video_stream_type == kStreamH265) {
        m_cur_ts = m_h265_ts;
        m_video_pid = m_h265_video_pid;
    } else {
        TOLM_LOG_ERROR(m_id, "Unsupported video encoding.");
        hls_media_destroy();
        return -1;
    }
    m_duration = fragment_ms;
    // A new plan forgets the chosen target and the measured key-frame interval.
    m_plan = HlsCutPlan(fragment_ms);
    m_pts = m_dts = m_dts_last = m_seg_end = m_video_base_dts = m_audio_base_dts = kUnset;
    m_video_step = m_audio_step = 0;
    m_have_video_dts = m_have_audio_dts = false;
    return 0;
}

// May be called for every audio frame; after the first success it does nothing. Audio is added to
// both muxers so that it survives a codec change, and m_audio_pid follows the active one.
int HlsMedia::hls_media_init_audio(int audio_stream_type)
{
    if (m_audio_pid >= 0 || m_h264_ts == nullptr) return 0;
    m_h264_audio_pid = mpeg_ts_add_stream(m_h264_ts, audio_stream_type, nullptr, 0);
    m_h265_audio_pid = mpeg_ts_add_stream(m_h265_ts, audio_stream_type, nullptr, 0);
    m_audio_pid = m_cur_ts == m_h265_ts ? m_h265_audio_pid : m_h264_audio_pid;
    return 0;
}

// Switches muxer and pids together, as a pid belongs to the muxer that gave it. Audio stays off if
// it was never added. The buffer is not touched, so the caller flushes first; otherwise one
// segment would mix packets of two muxers.
int HlsMedia::hls_media_codec_changed(int video_stream_type)
{
    if (video_stream_type == kStreamH264 && m_h264_ts) {
        m_cur_ts = m_h264_ts;
        m_video_pid = m_h264_video_pid;
        if (m_audio_pid >= 0) m_audio_pid = m_h264_audio_pid;
    } else if (video_stream_type == kStreamH265 && m_h265_ts) {
        m_cur_ts = m_h265_ts;
        m_video_pid = m_h265_video_pid;
        if (m_audio_pid >= 0) m_audio_pid = m_h265_audio_pid;
    }
    if (m_cur_ts) mpeg_ts_reset(m_cur_ts);
    return 0;
}

int64_t HlsMedia::segment_end() const
{
    if (m_seg_end == kUnset) return m_dts_last == kUnset ? m_dts : m_dts_last;
    return m_seg_end;
}

// The handler gets a pointer into the reused buffer, so it must copy the bytes before it returns.
// They are discarded afterwards even when it reports an error. The reset makes the muxer begin the
// next segment with its program tables, so that it can be played alone.
int HlsMedia::cut(int64_t end)
{
    int64_t duration = end - m_dts;
    if (duration < 0) duration = 0;
    const int r = m_handle ? m_handle->hls_media_handler(m_ptr, m_bytes, m_pts, m_dts, duration) : 0;
    m_bytes = 0;
    if (m_cur_ts) mpeg_ts_reset(m_cur_ts);
    if (r != 0) TOLM_LOG_ERROR(m_id, "hls_media_handler error. ret:%d", r);
    return r;
}

int HlsMedia::hls_media_input(int stream_type, const uint8_t *data, size_t bytes, int64_t pts, int64_t dts,
                              int flags)
{
    if (m_cur_ts == nullptr) return -1;
    const bool video = is_video(stream_type);
    if (data == nullptr || bytes == 0) {
        // A flush: the segment in progress ends at its last frame.
        if (m_bytes > 0) return cut(segment_end());
        return 0;
    }
    int64_t rdts = 0;
    int64_t rpts = 0;
    if (video) {
        if (m_video_base_dts == kUnset) {
            m_video_base_dts = dts;
            m_video_base_time = now_ms();
        }
        rdts = dts - m_video_base_dts;
        // Subtracting the dts base from the pts as well keeps the distance between them: a first
        // frame with dts 1000 and pts 1080 becomes 0 and 80.
        rpts = pts - m_video_base_dts;
        const int64_t step = rdts - m_last_video_dts;
        // The step serves as the length of a frame, so repeated or backward stamps and gaps above
        // one second leave the last good value in place.
        if (m_have_video_dts && step > 0 && step <= 1000) m_video_step = step;
        m_have_video_dts = true;
        m_last_video_dts = rdts;
    } else {
        if (m_audio_base_dts == kUnset) {
            const int64_t now = now_ms();
            // Audio that starts late begins at the wall-clock time elapsed
            // since the first video frame; audio ahead of any video starts
            // its own time line.
            m_audio_base_dts = m_video_base_dts == kUnset || now - m_video_base_time <= m_duration
                                   ? dts
                                   : dts + m_video_base_time - now;
        }
        // With 2000 ms fragments, first audio at dts 700 arriving 5000 ms after the first video
        // gets the base 700 - 5000 = -4300 and starts at 5000. Arriving within 2000 ms, it would
        // start at 0.
        rdts = dts - m_audio_base_dts;
        rpts = pts - m_audio_base_dts;
        const int64_t step = rdts - m_last_audio_dts;
        if (m_have_audio_dts && step > 0 && step <= 1000) m_audio_step = step;
        m_have_audio_dts = true;
        m_last_audio_dts = rdts;
    }

    if (m_dts_last != kUnset && rdts >= m_dts_last + m_duration) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_id, TOLM_FRAME_LOG_MS,
                         "DTS skip a long jump, avtype:%d, dts:%" PRId64 ", m_dts_last:%" PRId64 ", m_duration:%d",
                         stream_type, rdts, m_dts_last, (int)m_duration);
    }
    // Only a jump back forces a cut; a jump ahead is just logged above and left to the rules
    // below. With 2000 ms fragments and a last dts of 10000, a frame below 8000 is forced.
    const bool forced = m_dts_last != kUnset && rdts + m_duration < m_dts_last;
    bool rule = false;
    if (video && (flags & 0x8000)) {
        // Measured on every key frame, the first of a segment too.
        const bool planned = m_plan.key_frame_cuts(m_bytes > 0 ? m_dts : kUnset, rdts);
        // The plan is asked before m_bytes is tested, because its interval measurement needs every
        // key frame, even one that opens the stream.
        rule = m_bytes > 0 && (planned || m_bytes >= kByteLimit);
    } else if (m_bytes > 0) {
        if (m_video_missing) {
            // A segment opened by audio has no key frame to wait for, so time alone cuts it. The
            // first video frame that joins it clears m_video_missing, and the video rules take
            // over.
            rule = rdts >= m_dts + m_duration;
        } else if (video && m_plan.over_limit(m_dts, rdts + m_video_step)) {
            // No key frame came in time: the segment still keeps to the
            // playlist's target duration.
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_WARN, m_id, TOLM_FRAME_LOG_MS,
                             "no key frame within the target duration of %d s, segment cut at dts:%" PRId64,
                             m_plan.target_s(), rdts);
            rule = true;
        } else if (m_bytes >= kByteLimit) {
            rule = true;  // a segment that never reaches a key frame is still bounded
        }
    }
    bool started = m_bytes == 0;
    if ((forced || rule) && m_bytes > 0) {
        // A segment ends where the next one starts, unless time jumped: then
        // at its own last frame's end.
        const bool adjoining = !forced && m_seg_end != kUnset && rdts >= m_seg_end - 100 && rdts <= m_seg_end + 100;
        // If the last frame was due to end at 2000 and the next arrives at 2010, the segment ends
        // at 2010, so listed durations add up without drift. Beyond 100 ms either way the
        // difference counts as a gap and is not added to the segment.
        const int64_t end = adjoining ? rdts : segment_end();
        const int r = cut(end);
        if (r != 0) return r;
        started = true;
    }
    if (started) {
        // The frame that caused the cut belongs to the new segment, so its own stamps are the
        // start, and whether it is video decides which cut rule applies first.
        m_pts = rpts;
        m_dts = rdts;
        m_seg_end = kUnset;
        m_bytes = 0;
        m_video_missing = !video;
    } else if (video) {
        m_video_missing = false;
    }
    m_dts_last = rdts;
    const int64_t frame_end = rdts + (video ? m_video_step : m_audio_step);
    // Audio and video interleave, so the furthest end counts: video ending at 2000 is not
    // shortened by audio that ends at 1980.
    if (m_seg_end == kUnset || frame_end > m_seg_end) m_seg_end = frame_end;

    int pid = video ? m_video_pid : m_audio_pid;
    // Audio that arrives before hls_media_init_audio has taken part in the timing above but is not
    // written.
    if (pid < 0) return 0;
    int mflags = 0;
    if (video) {
        if (flags & 0x8000) mflags |= MPEG_FLAG_IDR_FRAME;
        if (starts_with_aud(stream_type, data, bytes)) mflags |= MPEG_FLAG_H264_H265_WITH_AUD;
    }
    m_alloc_failed = false;
    // PES time stamps have 33 bits and wrap.
    const int64_t pts90 = (int64_t)(((uint64_t)rpts * 90u) & 0x1FFFFFFFFull);
    // The unsigned product also handles negative times: -40 ms is -3600 ticks, which the mask
    // turns into 2^33 - 3600, the value just before the wrap.
    const int64_t dts90 = (int64_t)(((uint64_t)rdts * 90u) & 0x1FFFFFFFFull);
    return mpeg_ts_write(m_cur_ts, pid, mflags, pts90, dts90, data, bytes);
}

// Gives the muxer the next free place in the segment buffer itself, so packets need no second
// copy. The place is taken only when hls_ts_write confirms it. Growing may move the buffer, so a
// pointer from an earlier call must not be kept.
void *HlsMedia::hls_ts_alloc(void *param, size_t bytes)
{
    auto *m = (HlsMedia *)param;
    if (bytes != TS_PACKET_SIZE) return nullptr;
    if (m->m_capacity - m->m_bytes < TS_PACKET_SIZE) {
        // Past the cut size only the frame that crossed it is still taken.
        if (m->m_capacity > kByteLimit) {
            m->m_alloc_failed = true;
            return nullptr;
        }
        // Grows by a quarter in whole packets, at least kGrowStep, and never beyond kByteLimit +
        // kGrowStep. While the capacity is at or under kByteLimit, that leaves a step of at least
        // kGrowStep.
        size_t step = m->m_capacity / 4 / TS_PACKET_SIZE * TS_PACKET_SIZE;
        if (step < kGrowStep) step = kGrowStep;
        if (m->m_capacity + step > kByteLimit + kGrowStep) step = kByteLimit + kGrowStep - m->m_capacity;
        // Kept in a separate pointer because a failed realloc leaves the old block valid, with the
        // segment so far still in it.
        auto *grown = (uint8_t *)realloc(m->m_ptr, m->m_capacity + step);
        if (grown == nullptr) {
            m->m_alloc_failed = true;
            return nullptr;
        }
        m->m_ptr = grown;
        m->m_capacity += step;
    }
    return m->m_ptr + m->m_bytes;
}

// Nothing to release: packets lie inside m_ptr, which hls_media_destroy frees as a whole.
void HlsMedia::hls_ts_free(void *param, void *packet)
{
    (void)param;
    (void)packet;
}

int HlsMedia::hls_ts_write(void *param, const void *packet, size_t bytes)
{
    auto *m = (HlsMedia *)param;
    // Accepts only the place last handed out, so packets stay contiguous and in order; a refused
    // one leaves m_bytes unchanged.
    if (bytes != TS_PACKET_SIZE || packet != m->m_ptr + m->m_bytes) return -1;
    m->m_bytes += TS_PACKET_SIZE;
    return 0;
}
