/*
 * Turns encoded audio and video samples into fragmented MP4 output through caller-supplied buffer
 * callbacks. Samples are copied and queued per track, and each gets an offset in one payload
 * shared by the tracks, so call order across tracks becomes byte order in the "mdat". A video key
 * frame, a segment save or the destruction of the writer flushes the queue as one fragment: index
 * boxes, "moof", then the payload. Tracks are added first, because the initialisation segment
 * describes them and writes refer to them by index.
 */
#include "mov/fmp4-writer.h"

#include <cstdlib>
#include <ctime>
#include <new>

#include "mov/mov-internal.h"
#include "securec.h"

struct fmp4_writer_t {
    mov_t mov;
};

namespace {

// Must equal the bytes mov_write_sidx puts out, since the offsets of the index boxes are computed
// from it and not measured.
constexpr size_t kSidxSize = 52;
constexpr size_t kSampleGrowth = 1024;

// The fragment header values of the current track for this fragment.
void set_fragment_header(mov_track_t *t)
{
    t->tfhd.flags = MOV_TFHD_FLAG_DEFAULT_BASE_IS_MOOF | MOV_TFHD_FLAG_SAMPLE_DESCRIPTION_INDEX |
                    MOV_TFHD_FLAG_DEFAULT_DURATION | MOV_TFHD_FLAG_DEFAULT_SIZE | MOV_TFHD_FLAG_DEFAULT_FLAGS;
    t->tfhd.sample_description_index = 1;
    t->tfhd.default_sample_flags =
        t->handler_type == MOV_AUDIO ? MOV_TREX_FLAG_SAMPLE_DEPENDS_ON_I_PICTURE : MOV_TREX_FLAG_SAMPLE_NON_SYNC;
    // The first gap stands for the fragment: samples at dts 0 and 40 give 40. A lone sample has no
    // successor to measure against and gives 0.
    t->tfhd.default_sample_duration =
        t->sample_count > 1 ? (uint32_t)(t->samples[1].dts - t->samples[0].dts) : 0;
    t->tfhd.default_sample_size = t->sample_count > 0 ? (uint32_t)t->samples[0].bytes : 0;
}

// One pass of the "moof"; its size.
size_t write_moof(mov_t *mov, uint32_t base)
{
    // Both the "moof" and each "traf" start with a size of 0, patched once the box's end is known.
    const uint64_t moof_at = (uint64_t)mov_buffer_tell(mov);
    mov_buffer_w32(mov, 0);
    mov_buffer_w32(mov, MOV_TAG('m', 'o', 'o', 'f'));
    mov_write_mfhd(mov, mov->frag_seq);
    for (int i = 0; i < mov->track_count; ++i) {
        mov_track_t *t = &mov->tracks[i];
        if (t->sample_count == 0) continue;
        mov->track = t;
        const uint64_t traf_at = (uint64_t)mov_buffer_tell(mov);
        mov_buffer_w32(mov, 0);
        mov_buffer_w32(mov, MOV_TAG('t', 'r', 'a', 'f'));
        set_fragment_header(t);
        mov_write_tfhd(mov);
        mov_write_tfdt(mov);
        // One run per stretch of this track's samples that lie back to
        // back in the payload.
        size_t from = 0;
        for (size_t k = 1; k <= t->sample_count; ++k) {
            // A run ends where another track's bytes lie in between. With video at 0 (100 bytes),
            // audio at 100 (20 bytes) and video at 120, the second video sample starts a new run
            // because 120 is not 0 + 100.
            if (k == t->sample_count || t->samples[k].offset != t->samples[k - 1].offset + t->samples[k - 1].bytes) {
                mov_write_trun(mov, from, k - from, base);
                from = k;
            }
        }
        mov_write_size(mov, traf_at, (size_t)((uint64_t)mov_buffer_tell(mov) - traf_at));
    }
    const size_t size = (size_t)((uint64_t)mov_buffer_tell(mov) - moof_at);
    mov_write_size(mov, moof_at, size);
    return size;
}

// Writes all queued samples as one fragment and empties the queue. With no payload bytes pending
// it writes nothing and returns 0, so a flush on an empty queue is harmless.
int write_fragment(mov_t *mov)
{
    if (mov->pending_bytes == 0) return 0;
    // The flag stays set until the segment is saved, so a segment of several fragments gets a
    // single "styp", ahead of the first.
    if (!mov->header) {
        mov_write_styp(mov);
        mov->header = 1;
    }
    const int n = mov->track_count;
    for (int i = 0; i < n; ++i) {
        mov->track = &mov->tracks[i];
        // The argument is the distance from the end of this index box to the "moof": with two
        // tracks, 52 for the first and 0 for the second.
        mov_write_sidx(mov, kSidxSize * (uint64_t)(n - 1 - i));
    }
    mov->moof_offset = (uint64_t)mov_buffer_tell(mov);
    mov->frag_seq += 1;
    // The first pass only measures. The second overwrites it in place with the real payload base,
    // the "moof" size plus the 8-byte "mdat" header, so both passes must produce the same length.
    const size_t m = write_moof(mov, 0);
    mov_buffer_seek(mov, (int64_t)mov->moof_offset);
    write_moof(mov, (uint32_t)(m + 8));
    const uint32_t referenced = (uint32_t)((m + 8 + mov->pending_bytes) & 0x7FFFFFFF);
    for (int i = 0; i < n; ++i) {
        // Byte 40 of a "sidx" holds the reference's size, unknown until the "moof" was measured.
        // With two tracks the patches land 64 and 12 bytes before the "moof". The mask above keeps
        // the top bit 0, which marks a reference to media.
        const uint64_t at = mov->moof_offset - kSidxSize * (uint64_t)(n - i) + 40;
        mov_write_size(mov, at, referenced);
        mov->tracks[i].mdat_cursor = 0;
    }
    mov_buffer_w32(mov, (uint32_t)(mov->pending_bytes + 8));
    mov_buffer_w32(mov, MOV_TAG('m', 'd', 'a', 't'));
    uint64_t p = 0;
    while (p < mov->pending_bytes) {
        const uint64_t before = p;
        for (int i = 0; i < n; ++i) {
            mov_track_t *t = &mov->tracks[i];
            // Merges the tracks back into arrival order: a track writes as long as its next sample
            // starts exactly at p, then the next track is tried. Each buffer is freed once
            // written.
            while (t->mdat_cursor < t->sample_count && t->samples[t->mdat_cursor].offset == p) {
                mov_sample_t &s = t->samples[t->mdat_cursor];
                mov_buffer_write(mov, s.data, s.bytes);
                free(s.data);
                s.data = nullptr;
                p += s.bytes;
                t->mdat_cursor++;
            }
        }
        if (p == before) break;  // cannot happen with consistent offsets; never loop for ever
    }
    // Frees whatever the merge left unwritten; written samples are already null, so nothing is
    // freed twice.
    for (int i = 0; i < n; ++i) {
        mov_track_t *t = &mov->tracks[i];
        for (size_t k = 0; k < t->sample_count; ++k) {
            free(t->samples[k].data);
            t->samples[k].data = nullptr;
        }
        t->sample_count = 0;
        t->mdat_cursor = 0;
    }
    mov->pending_bytes = 0;
    return mov->io.error;
}

// Returns the new track's index, which fmp4_writer_write takes. The count and next track ID
// advance only after `add` succeeds; on failure the entry is cleared and stays uncounted.
template <typename Add>
int add_track(fmp4_writer_t *w, Add add)
{
    if (w == nullptr) return -22;
    mov_t *mov = &w->mov;
    mov_track_t *t = mov_add_track(mov);
    if (t == nullptr) return -12;
    if (add(t) != 0) {
        mov_free_track(t);
        *t = mov_track_t();
        return -12;
    }
    mov->mvhd.next_track_ID++;
    return mov->track_count++;
}

}  // namespace

fmp4_writer_t *fmp4_writer_create(const struct mov_buffer_t *buffer, void *param, int flags)
{
    if (buffer == nullptr) return nullptr;
    auto *w = new (std::nothrow) fmp4_writer_t();
    if (w == nullptr) return nullptr;
    mov_t *mov = &w->mov;
    mov->io.ops = *buffer;
    // Kept as a bare pointer: it must stay valid until fmp4_writer_destroy, which may still write.
    mov->io.param = param;
    mov->flags = flags;
    mov->ftyp.major_brand = MOV_TAG('m', 's', 'd', 'h');
    mov->ftyp.minor_version = 0;
    mov->ftyp.compatible_brands[0] = MOV_TAG('i', 's', 'o', 'm');
    mov->ftyp.compatible_brands[1] = MOV_TAG('m', 'p', '4', '2');
    mov->ftyp.compatible_brands[2] = MOV_TAG('m', 's', 'd', 'h');
    mov->ftyp.compatible_brands[3] = MOV_TAG('m', 's', 'i', 'x');
    mov->ftyp.brands_count = 4;
    mov->mvhd.timescale = 1000;
    mov->mvhd.duration = 0;
    // MP4 times count from 1904, Unix time from 1970.
    mov->mvhd.creation_time = (uint64_t)time(nullptr) + MOV_1904_OFFSET;
    mov->mvhd.modification_time = mov->mvhd.creation_time;
    mov->mvhd.next_track_ID = 1;
    return w;
}

// Samples still queued are written out first, so the buffer callbacks must still work here.
void fmp4_writer_destroy(fmp4_writer_t *w)
{
    if (w == nullptr) return;
    mov_t *mov = &w->mov;
    write_fragment(mov);
    mov->header = 0;
    for (int i = 0; i < mov->track_count; ++i) mov_free_track(&mov->tracks[i]);
    // A track whose set-up failed is not counted but may hold its entry.
    delete[] mov->tracks;
    delete w;
}

int fmp4_writer_add_video(fmp4_writer_t *w, uint8_t object, int width, int height, const void *extra_data,
                          size_t extra_data_size)
{
    return add_track(w, [&](mov_track_t *t) {
        return mov_add_video(t, &w->mov.mvhd, 1000, object, width, height, extra_data, extra_data_size);
    });
}

int fmp4_writer_add_audio(fmp4_writer_t *w, uint8_t object, int channel_count, int bits_per_sample,
                          int sample_rate, const void *extra_data, size_t extra_data_size)
{
    return add_track(w, [&](mov_track_t *t) {
        return mov_add_audio(t, &w->mov.mvhd, 1000, object, channel_count, bits_per_sample, sample_rate,
                             extra_data, extra_data_size);
    });
}

int fmp4_writer_write(fmp4_writer_t *w, int track, const void *data, size_t bytes, int64_t pts, int64_t dts,
                      int flags)
{
    if (w == nullptr) return -22;
    mov_t *mov = &w->mov;
    if (track < 0 || track >= mov->track_count) return -2;
    mov_track_t *t = &mov->tracks[track];
    // Flushing before the slot is chosen resets the counts, so the key frame becomes sample 0 of
    // its track in the new fragment.
    if (t->handler_type == MOV_VIDEO && (flags & MOV_AV_FLAG_KEYFREAME)) write_fragment(mov);
    // Grows one slot early: a capacity of 1024 becomes 2048 at 1023 samples. The data pointers
    // move to the new array, so only the old array is released.
    if (t->sample_count + 1 >= t->sample_capacity) {
        const size_t cap = t->sample_capacity + kSampleGrowth;
        auto *grown = new (std::nothrow) mov_sample_t[cap];
        if (grown == nullptr) return -12;
        for (size_t i = 0; i < t->sample_count; ++i) grown[i] = t->samples[i];
        delete[] t->samples;
        t->samples = grown;
        t->sample_capacity = cap;
    }
    mov_sample_t &s = t->samples[t->sample_count];
    s.flags = flags;
    // Track times are milliseconds (time scale 1000): no scaling then.
    const int64_t scale = (int64_t)t->mdhd.timescale;
    // With a time scale of 90000, 40 ms becomes 3600; the division drops fractions.
    s.pts = scale == 1000 ? pts : pts * scale / 1000;
    s.dts = scale == 1000 ? dts : dts * scale / 1000;
    s.offset = mov->pending_bytes;
    s.bytes = bytes;
    s.sample_description_index = 1;
    // At least one byte is requested, so null means failure even for an empty sample. The counters
    // move only afterwards, so a failed sample leaves the queue as it was.
    s.data = (uint8_t *)malloc(bytes > 0 ? bytes : 1);
    if (s.data == nullptr) return -12;
    if (bytes > 0) memcpy_s(s.data, bytes, data, bytes);
    if (t->start_dts == MOV_DTS_UNSET) t->start_dts = s.dts;
    mov->pending_bytes += bytes;
    t->sample_count++;
    return 0;
}

int fmp4_writer_init_segment(fmp4_writer_t *w)
{
    if (w == nullptr) return -22;
    mov_write_ftyp(&w->mov);
    mov_write_moov(&w->mov);
    return w->mov.io.error;
}

// Ends the segment: clearing the flag makes the next fragment open with a new "styp".
int fmp4_writer_save_segment(fmp4_writer_t *w)
{
    if (w == nullptr) return -22;
    write_fragment(&w->mov);
    w->mov.header = 0;
    return w->mov.io.error;
}
