/*
 * Muxes video and audio samples into fragmented MP4 in a memory buffer and hands out finished
 * segments through a callback. The set_*_config methods only store the wanted format; a video key
 * frame compares it with the format in use, decides whether to cut the segment and, if needed,
 * builds a new writer. save_segment writes the initialisation segment first when the current
 * writer has none yet, then the media segment. The writer reaches m_buffer through the
 * mov_buffer_* functions, where m_offset is the position and m_bytes the end of the valid data.
 * m_raw_bytes above 0 means a segment is in progress.
 */
#include "fmp4/hls_fmp4_media.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "base/tolm_log.h"
#include "base/tolm_time.h"
#include "mov/fmp4-writer.h"
#include "securec.h"

namespace {

int64_t now_ms() { return (int64_t)TolmTime::now().to_millsecond(); }

}  // namespace

HlsFmp4Media::HlsFmp4Media(int log_id, HlsFmp4SegmentCallback *callback, const std::string &name, int fragment_ms)
    : m_log_id(log_id), m_callback(callback), m_name(name), m_fragment_ms(fragment_ms > 0 ? fragment_ms : 1000),
      m_plan(m_fragment_ms)
{
}

HlsFmp4Media::~HlsFmp4Media() { destroy_writer(); }

// Discards what is in the buffer, so input_video saves the segment in progress before coming here.
// The track numbers return to -1, by which emit_init and input_audio see that the next writer has
// no audio track yet.
void HlsFmp4Media::destroy_writer()
{
    if (m_writer == nullptr) return;
    // Whatever is still pending was saved by flush(); the writer's own last
    // fragment goes into a buffer that is dropped.
    m_bytes = m_offset = 0;
    fmp4_writer_destroy(m_writer);
    m_writer = nullptr;
    m_bytes = m_offset = 0;
    m_video_track = m_audio_track = -1;
}

// Takes effect at the next key frame, when input_video finds it different from m_video_cur. Until
// then frames go on under the old record.
void HlsFmp4Media::set_video_config(uint8_t object, const uint8_t *record, size_t size, int width, int height)
{
    m_video_next.object = object;
    m_video_next.record.assign(record, record + size);
    m_video_next.width = width;
    m_video_next.height = height;
}

// Used at once if the writer has no audio track and its initialisation segment is not out;
// otherwise it waits for the rebuild at a key frame.
void HlsFmp4Media::set_audio_config(const uint8_t *asc, size_t size, int channels, int sample_rate)
{
    m_audio_next.object = kObjectAac;
    m_audio_next.record.assign(asc, asc + size);
    m_audio_next.channels = channels;
    m_audio_next.sample_rate = sample_rate;
}

// Creates a writer with the video track alone. Audio joins later, from input_audio or emit_init,
// so a silent stream declares none.
int HlsFmp4Media::make_writer()
{
    static const mov_buffer_t kOps = {mov_buffer_read, mov_buffer_write, mov_buffer_seek, mov_buffer_tell};
    m_writer = fmp4_writer_create(&kOps, this, MOV_FLAG_SEGMENT);
    if (m_writer == nullptr) {
        TOLM_LOG_ERROR(m_log_id, "fmp4_writer_create error.");
        return -1;
    }
    // Keeps what this writer was built with, for the comparison at later key frames.
    m_video_cur = m_video_next;
    m_video_track = fmp4_writer_add_video(m_writer, m_video_cur.object, m_video_cur.width, m_video_cur.height,
                                          m_video_cur.record.data(), m_video_cur.record.size());
    if (m_video_track < 0) {
        destroy_writer();
        return -1;
    }
    m_audio_cur = TrackConfig();
    // Makes the next save_segment write an initialisation segment for this writer; the new
    // generation gives it a name of its own, such as "cam-init-1.mp4" for generation 1.
    m_init_done = false;
    ++m_init_generation;
    return 0;
}

int HlsFmp4Media::emit_init()
{
    // The audio track is declared only for a stream whose audio has been
    // seen by the time the first segment is complete.
    if (m_audio_track < 0 && m_audio_next.object != 0) {
        m_audio_cur = m_audio_next;
        m_audio_track = fmp4_writer_add_audio(m_writer, m_audio_cur.object, m_audio_cur.channels, 16,
                                              m_audio_cur.sample_rate, m_audio_cur.record.data(),
                                              m_audio_cur.record.size());
        // The stream goes on without audio. As m_audio_cur now differs from the wanted format, the
        // next key frame rebuilds the writer and tries again.
        if (m_audio_track < 0) m_audio_cur = TrackConfig();
    }
    // Fragments of the segment in progress may already sit in the buffer
    // (one per group of pictures): they are set aside while the
    // initialisation segment is written, then put back.
    std::vector<uint8_t> held(m_buffer.begin(), m_buffer.begin() + (ptrdiff_t)m_bytes);
    m_bytes = m_offset = 0;
    const int r = fmp4_writer_init_segment(m_writer);
    if (r == 0 && m_callback) {
        char name[600];
        if (m_init_generation == 0) snprintf(name, sizeof(name), "%s-init.mp4", m_name.c_str());
        else snprintf(name, sizeof(name), "%s-init-%d.mp4", m_name.c_str(), m_init_generation);
        // The sequence -1 tells the receiver that this is an initialisation segment, without times
        // of its own.
        m_callback->on_hls_fmp4_segment(m_buffer.data(), (size_t)m_bytes, 0, 0, 0, name, -1);
    }
    m_bytes = m_offset = 0;
    // Writing through mov_buffer_write also moves the position behind the restored bytes, where
    // the writer goes on. This happens on failure too, and with m_init_done still false a later
    // save_segment tries again.
    if (!held.empty()) mov_buffer_write(this, held.data(), held.size());
    if (r != 0) return r;
    m_init_done = true;
    return 0;
}

// Finishes the segment in progress, if there is one, and passes it to the callback. end_dts is
// where its duration ends, on the rebased time scale.
int HlsFmp4Media::save_segment(int64_t end_dts)
{
    if (m_writer == nullptr || m_raw_bytes == 0) return 0;
    if (!m_init_done) {
        const int r = emit_init();
        if (r != 0) return r;
    }
    const int r = fmp4_writer_save_segment(m_writer);
    // Kept aside because the members are reset before the callback. Resetting them ahead of the
    // error check lets the next sample open a new segment even after a failed save.
    const int64_t pts = m_pts;
    const int64_t dts = m_dts;
    int64_t duration = end_dts - m_dts;
    if (duration < 0) duration = 0;
    m_pts = m_dts = kUnset;
    m_raw_bytes = 0;
    if (r != 0) {
        TOLM_LOG_ERROR(m_log_id, "fmp4_writer_save_segment error, ret:%d", r);
        // The failed segment's bytes are dropped without taking a number, so the next good segment
        // gets the number this one would have had.
        m_bytes = m_offset = 0;
        return -r;
    }
    // Counted up before the callback, so a name is not used again even if the receiver reports an
    // error.
    const int64_t seq = m_segment_counter++;
    char name[600];
    snprintf(name, sizeof(name), "%s-%" PRId64 ".m4s", m_name.c_str(), seq);
    int cr = 0;
    if (m_callback) cr = m_callback->on_hls_fmp4_segment(m_buffer.data(), (size_t)m_bytes, pts, dts, duration, name, seq);
    // Remembered as the size estimate for the next buffer. The swap gives the memory back, which
    // clear() would not do.
    m_last_segment = m_bytes;
    m_bytes = m_offset = 0;
    std::vector<uint8_t>().swap(m_buffer);
    return cr;
}

int HlsFmp4Media::flush()
{
    // No following frame is known, so the duration runs to the last dts: a segment from 4000 whose
    // last frame is at 5960 counts 1960 ms, where a key frame at 6000 would have made it 2000.
    return save_segment(m_dts_last);
}

// Shifts video times so that the first accepted frame is at 0; with a first dts of 90000, 90040
// becomes 40. The base is kept across new writers, and the clock time noted with it serves
// rebase_audio.
int64_t HlsFmp4Media::rebase_video(int64_t dts)
{
    if (m_video_base == kUnset) {
        m_video_base = dts;
        m_video_base_time = now_ms();
        TOLM_LOG_INFO(m_log_id, "m_video_dts_base init, dts:%" PRId64, dts);
    }
    return dts - m_video_base;
}

int64_t HlsFmp4Media::rebase_audio(int64_t dts)
{
    if (m_audio_base == kUnset) {
        const int64_t now = now_ms();
        // Audio has its own clock. If it starts within 2000 ms of the video it begins at 0; if
        // later, it begins at the time elapsed. A first dts of 700000 arriving 5000 ms after the
        // video gives base 695000 and so time 5000. The video base is set by then, since
        // input_audio needs a writer and only input_video makes one.
        m_audio_base = now - m_video_base_time <= 2000 ? dts : dts + m_video_base_time - now;
        TOLM_LOG_INFO(m_log_id, "m_auido_dts_base init, dts:%" PRId64, m_audio_base);
    }
    return dts - m_audio_base;
}

int HlsFmp4Media::input_video(const uint8_t *data, size_t bytes, int64_t pts, int64_t dts, bool key)
{
    // Null or empty input is a request to finish the segment in progress.
    if (data == nullptr || bytes == 0) return flush();
    // Checked before rebasing, so that frames refused at the start don't fix the time base.
    if (m_writer == nullptr && (!key || m_video_next.object == 0)) return -1;
    const int64_t rdts = rebase_video(dts);
    // The dts base is used for pts as well, which keeps the distance between the two.
    const int64_t rpts = pts - m_video_base;
    if (key) {
        // A changed configuration, or audio that appeared after the tracks
        // were fixed, needs a new writer and initialisation segment.
        const bool audio_changed = m_audio_next.object != 0 &&
                                   (m_init_done ? m_audio_next != m_audio_cur : false);
        const bool rebuild = m_writer == nullptr || m_video_next != m_video_cur || audio_changed;
        // Measured on every key frame, the first of a segment too.
        const bool planned = m_plan.key_frame_cuts(m_raw_bytes > 0 ? m_dts : kUnset, rdts);
        // Besides the plan, a full buffer, a new configuration or a dts more than a fragment
        // behind the latest one forces a cut. With 1000 ms fragments and a latest dts of 9000, a
        // key frame at 7999 cuts and one at 8000 does not.
        const bool due = m_raw_bytes > 0 && (planned || m_bytes >= kByteLimit || rebuild ||
                                             rdts < m_dts_last - m_fragment_ms);
        if (due) {
            // A key frame up to 100 ms after the latest dts closes the segment without a gap: 5960
            // and then 6000 ends it at 6000. If it comes at 9000, the segment ends at 5960 and the
            // pause is not counted.
            const int64_t end = rdts >= m_dts_last && rdts <= m_dts_last + 100 ? rdts : m_dts_last;
            const int r = save_segment(end);
            // A failed save loses that segment at most; the key frame is still taken and opens the
            // next one.
            if (r != 0)
                TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, m_log_id, TOLM_FRAME_LOG_MS,
                                 "hls_fmp4_save_segment error, ret:%d", r);
        }
        if (rebuild) {
            // Comes after the save, because the old samples belong to the old configuration and
            // destroy_writer drops the buffer.
            destroy_writer();
            if (make_writer() != 0) return -1;
        }
    }
    if (m_writer == nullptr) return -1;
    // The first sample of either track fixes the segment's start times.
    if (m_raw_bytes == 0) {
        m_pts = rpts;
        m_dts = rdts;
    }
    // The highest dts of both tracks, which flush and the cut above use as the end of the segment.
    if (m_dts_last == kUnset || rdts > m_dts_last) m_dts_last = rdts;
    m_last_video_dts = rdts;
    m_raw_bytes += (int64_t)bytes;
    return fmp4_writer_write(m_writer, m_video_track, data, bytes, rpts, rdts, key ? 1 : 0);
}

// Adds audio to the segment in progress. Audio neither creates a writer nor cuts a segment; both
// wait for a video key frame.
int HlsFmp4Media::input_audio(const uint8_t *data, size_t bytes, int64_t pts, int64_t dts)
{
    if (m_writer == nullptr || data == nullptr || bytes == 0 || m_audio_next.object == 0) return -1;
    if (m_audio_track < 0) {
        if (m_init_done) return -1;  // declared without audio: waits for the next key frame's rebuild
        // Not declared yet: the track joins those the initialisation segment
        // will declare when the first segment completes.
        m_audio_cur = m_audio_next;
        m_audio_track = fmp4_writer_add_audio(m_writer, m_audio_cur.object, m_audio_cur.channels, 16,
                                              m_audio_cur.sample_rate, m_audio_cur.record.data(),
                                              m_audio_cur.record.size());
        if (m_audio_track < 0) {
            // With the track still at -1, the next audio frame tries to add it again.
            m_audio_cur = TrackConfig();
            return -1;
        }
    }
    if (m_audio_next != m_audio_cur) return -1;  // another format: waits for the rebuild
    const int64_t rdts = rebase_audio(dts);
    const int64_t rpts = pts - m_audio_base;
    if (m_raw_bytes == 0) {
        m_pts = rpts;
        m_dts = rdts;
    }
    if (m_dts_last == kUnset || rdts > m_dts_last) m_dts_last = rdts;
    m_raw_bytes += (int64_t)bytes;
    return fmp4_writer_write(m_writer, m_audio_track, data, bytes, rpts, rdts, 0);
}

int HlsFmp4Media::mov_buffer_read(void *param, void *data, uint64_t bytes)
{
    auto *m = (HlsFmp4Media *)param;
    // A read past the valid data fails as a whole instead of returning part of it.
    if (m->m_offset + bytes > m->m_bytes) return E2BIG;
    memcpy_s(data, bytes, m->m_buffer.data() + m->m_offset, bytes);
    return 0;
}

// Writes at the current position, which after a seek may lie inside data already written, and
// grows the buffer as needed. Failures are returned as positive error codes.
int HlsFmp4Media::mov_buffer_write(void *param, const void *data, uint64_t bytes)
{
    auto *m = (HlsFmp4Media *)param;
    if (m->m_offset + bytes > kByteLimit) return E2BIG;
    if (m->m_offset + bytes > m->m_buffer.size()) {
        const uint64_t need = m->m_offset + bytes;
        // An allocation failure is turned into an error code, so that no exception passes through
        // the writer that called this.
        try {
            if (need > m->m_buffer.capacity()) {
                // About the last segment's size at once, then doubling.
                uint64_t cap = std::max<uint64_t>({need, (uint64_t)m->m_buffer.capacity() * 2,
                                                   m->m_last_segment + m->m_last_segment / 8, 65536});
                if (cap > kByteLimit) cap = kByteLimit;
                m->m_buffer.reserve(cap);
            }
            m->m_buffer.resize(need);
        } catch (...) {
            return ENOMEM;
        }
    }
    memcpy_s(m->m_buffer.data() + m->m_offset, m->m_buffer.size() - m->m_offset, data, bytes);
    m->m_offset += bytes;
    // Overwriting earlier bytes must not shorten the data: with 1000 valid bytes, 4 written at
    // position 0 leave m_bytes at 1000.
    if (m->m_offset > m->m_bytes) m->m_bytes = m->m_offset;
    return 0;
}

int HlsFmp4Media::mov_buffer_seek(void *param, int64_t offset)
{
    auto *m = (HlsFmp4Media *)param;
    if (offset < 0 || (uint64_t)offset >= kByteLimit) return E2BIG;
    // Moves the position alone; it may lie beyond m_bytes, and the buffer grows at the next write.
    m->m_offset = (uint64_t)offset;
    return 0;
}

int64_t HlsFmp4Media::mov_buffer_tell(void *param) { return (int64_t)((HlsFmp4Media *)param)->m_offset; }
