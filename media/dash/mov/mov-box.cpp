/*
 * Serialises the boxes of an ISO base media file through the owner's write, seek and tell
 * operations, and sets up the tracks those boxes describe. Writers whose length is known in
 * advance emit the size first, while containers write a zero size and patch it once their children
 * are out. mov->track is the shared cursor: mov_write_moov and mov_write_mvex step it through the
 * tracks, but the media segment writers take it as it stands, so it must be set before each call.
 * Write results land in mov->io.error rather than in return values, and the sizes returned are the
 * declared box sizes. A track has to be added, then filled as video or audio, before its boxes can
 * be written.
 */
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mov/mov-internal.h"
#include "securec.h"

namespace {

// Unity transform shared by mvhd and tkhd. The first two diagonal terms are 16.16 fixed point and
// the last is 2.30, which is why 1.0 appears as two different values.
const uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

void write_matrix(mov_t *mov)
{
    for (uint32_t v : kMatrix) mov_buffer_w32(mov, v);
}

// Box header with a zero size, to be patched; returns its position.
uint64_t begin_box(mov_t *mov, uint32_t type)
{
    const uint64_t at = (uint64_t)mov_buffer_tell(mov);
    mov_buffer_w32(mov, 0);
    mov_buffer_w32(mov, type);
    return at;
}

// Takes everything written since begin_box returned `at` as the box, header included, so it must
// run when the output stands just past the last child. Nested boxes each keep their own start
// position, and a parent has to be closed after its children or its size leaves them out.
size_t end_box(mov_t *mov, uint64_t at)
{
    const size_t size = (size_t)((uint64_t)mov_buffer_tell(mov) - at);
    mov_write_size(mov, at, size);
    return size;
}

// A descriptor tag with its length in the four-byte form.
void write_descriptor(mov_t *mov, uint8_t tag, uint32_t len)
{
    // Each length byte carries seven bits, most significant first, and the top bit says that
    // another byte follows. Length 300 comes out as 80 80 82 2C, since 300 = 2 * 128 + 44. Padding
    // to four bytes makes each descriptor header five bytes long whatever the length, and the sums
    // in mov_write_esds count on that.
    mov_buffer_w8(mov, tag);
    mov_buffer_w8(mov, (uint8_t)(0x80 | ((len >> 21) & 0x7F)));
    mov_buffer_w8(mov, (uint8_t)(0x80 | ((len >> 14) & 0x7F)));
    mov_buffer_w8(mov, (uint8_t)(0x80 | ((len >> 7) & 0x7F)));
    mov_buffer_w8(mov, (uint8_t)(len & 0x7F));
}

// Serves the sample tables that consist of nothing but a count and its entries. They stay empty in
// the initialisation segment because the samples are described by the trun boxes of the fragments.
size_t write_fixed_empty(mov_t *mov, uint32_t type)
{
    mov_buffer_w32(mov, 16);
    mov_buffer_w32(mov, type);
    mov_buffer_w32(mov, 0);  // version, flags
    mov_buffer_w32(mov, 0);  // entry count
    return 16;
}

}  // namespace

// Output primitives.

void mov_buffer_write(mov_t *mov, const void *data, size_t bytes)
{
    // While an error is set, data is dropped, which lets the box writers run on without checking
    // each field. An empty write never reaches the owner's callback, so a configuration record of
    // zero bytes is fine here.
    if (mov->io.error != 0 || bytes == 0) return;
    const int r = mov->io.ops.write(mov->io.param, data, bytes);
    if (r != 0) mov->io.error = r;
}

void mov_buffer_w8(mov_t *mov, uint8_t v) { mov_buffer_write(mov, &v, 1); }

// The integer writers build their bytes by shifting, so the output is big-endian, as the file
// format demands, on any host: 0x1234 is sent as 12 34.
void mov_buffer_w16(mov_t *mov, uint16_t v)
{
    const uint8_t b[2] = {(uint8_t)(v >> 8), (uint8_t)v};
    mov_buffer_write(mov, b, 2);
}

// The top eight bits of v are silently dropped, so the value has to fit in 24 bits.
void mov_buffer_w24(mov_t *mov, uint32_t v)
{
    const uint8_t b[3] = {(uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    mov_buffer_write(mov, b, 3);
}

void mov_buffer_w32(mov_t *mov, uint32_t v)
{
    const uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    mov_buffer_write(mov, b, 4);
}

void mov_buffer_w64(mov_t *mov, uint64_t v)
{
    mov_buffer_w32(mov, (uint32_t)(v >> 32));
    mov_buffer_w32(mov, (uint32_t)v);
}

// Sends the zeros in pieces of at most 64 bytes: a request for 100 becomes writes of 64 and 36.
void mov_buffer_zero(mov_t *mov, size_t bytes)
{
    static const uint8_t zeros[64] = {0};
    while (bytes > 0) {
        const size_t n = bytes < sizeof(zeros) ? bytes : sizeof(zeros);
        mov_buffer_write(mov, zeros, n);
        bytes -= n;
    }
}

int mov_buffer_seek(mov_t *mov, int64_t position)
{
    mov->io.error = mov->io.ops.seek(mov->io.param, position);
    return mov->io.error;
}

int64_t mov_buffer_tell(mov_t *mov) { return mov->io.ops.tell(mov->io.param); }

// Overwrites the four size bytes at the start of a box and returns to where the output stood. The
// current position has to be read before the first seek, or the following box would land on top of
// content already written. The size field is 32 bits wide, so a box patched this way must stay
// below 4 GiB.
void mov_write_size(mov_t *mov, uint64_t position, size_t size)
{
    const int64_t here = mov_buffer_tell(mov);
    mov_buffer_seek(mov, (int64_t)position);
    mov_buffer_w32(mov, (uint32_t)size);
    mov_buffer_seek(mov, here);
}

// Gives the sample entry type for a codec, or 0 for an object it does not know. mov_add_video and
// mov_add_audio store the result unchecked, so their callers need to pass an object listed here.
uint32_t mov_object_to_tag(uint8_t object)
{
    switch (object) {
    case MOV_OBJECT_H264: return MOV_TAG('a', 'v', 'c', '1');
    case MOV_OBJECT_HEVC: return MOV_TAG('h', 'v', 'c', '1');
    case MOV_OBJECT_MP4V: return MOV_TAG('m', 'p', '4', 'v');
    case MOV_OBJECT_AAC: return MOV_TAG('m', 'p', '4', 'a');
    case MOV_OBJECT_G711a: return MOV_TAG('a', 'l', 'a', 'w');
    case MOV_OBJECT_G711u: return MOV_TAG('u', 'l', 'a', 'w');
    case MOV_OBJECT_TEXT: return MOV_TAG('t', 'x', '3', 'g');
    default: return 0;
    }
}

// Track set-up.

mov_track_t *mov_add_track(mov_t *mov)
{
    // Both allocations are made before the track list is touched, so on failure the existing
    // tracks remain as they were. The array is replaced on each call, and any mov_track_t pointer
    // taken earlier dangles afterwards.
    auto *grown = new (std::nothrow) mov_track_t[(size_t)mov->track_count + 1];
    if (grown == nullptr) return nullptr;
    auto *entry = new (std::nothrow) mov_sample_entry_t();
    if (entry == nullptr) {
        delete[] grown;
        return nullptr;
    }
    for (int i = 0; i < mov->track_count; ++i) grown[i] = mov->tracks[i];  // owned pointers move along
    delete[] mov->tracks;
    mov->tracks = grown;
    // The new slot lies just past the counted tracks and track_count is not raised here. The
    // caller has to raise it once set-up has succeeded; until then the loops over the tracks skip
    // the slot, and another call would not carry it over.
    mov_track_t *track = &mov->tracks[mov->track_count];
    track->start_dts = MOV_DTS_UNSET;
    track->stsd = entry;
    mov->track = track;
    return track;
}

static int copy_extra(mov_track_t *track, const void *extra_data, size_t size)
{
    // The extra byte keeps the request non-zero for an empty record, so a null result can only
    // mean that memory is short. The old record is released after the copy is complete, which
    // leaves the track unchanged when -12 is returned.
    auto *copy = (uint8_t *)malloc(size + 1);
    if (copy == nullptr) return -12;
    if (size > 0) memcpy_s(copy, size + 1, extra_data, size);
    copy[size] = 0;
    free(track->extra_data);
    track->extra_data = copy;
    track->extra_data_size = size;
    return 0;
}

static void fill_headers(mov_track_t *track, const mov_mvhd_t *mvhd, uint32_t timescale)
{
    track->tkhd.flags = 3;
    // Only reads the next track ID. The caller must advance it in the mvhd before adding another
    // track, or two tracks would share an ID.
    track->tkhd.track_ID = mvhd->next_track_ID;
    track->tkhd.creation_time = mvhd->creation_time;
    track->tkhd.modification_time = mvhd->modification_time;
    track->tkhd.duration = 0;
    track->tkhd.layer = 0;
    track->mdhd.timescale = timescale;
    track->mdhd.duration = 0;
    track->mdhd.creation_time = mvhd->creation_time;
    track->mdhd.modification_time = mvhd->modification_time;
    track->mdhd.language = 0x55C4;
    track->stsd_count = 1;
    track->mdat_cursor = 0;
}

// The track must come from mov_add_track, which supplies the sample entry filled in here. A result
// of -12 means only the configuration copy failed: the headers are already set, and the caller
// still has to release the track or leave it uncounted.
int mov_add_video(mov_track_t *track, const mov_mvhd_t *mvhd, uint32_t timescale, uint8_t object, int width,
                  int height, const void *extra_data, size_t extra_data_size)
{
    mov_sample_entry_t *e = track->stsd;
    // Points at the one entry that mov_write_dref writes; these indices start at 1.
    e->data_reference_index = 1;
    e->object_type_indication = object;
    e->stream_type = 4;
    e->width = (uint16_t)width;
    e->height = (uint16_t)height;
    e->horizresolution = 0x00480000;
    e->vertresolution = 0x00480000;
    e->frame_count = 1;
    e->depth = 0x0018;
    track->tag = mov_object_to_tag(object);
    track->handler_type = MOV_VIDEO;
    track->handler_descr = "VideoHandler";
    fill_headers(track, mvhd, timescale);
    track->tkhd.volume = 0;
    // tkhd holds the size as 16.16 fixed point, so a width of 1920 is stored as 0x07800000, while
    // the sample entry above takes the plain 16-bit number. mov_write_stbl also reads these fields
    // to decide about stss.
    track->tkhd.width = (uint32_t)width << 16;
    track->tkhd.height = (uint32_t)height << 16;
    return copy_extra(track, extra_data, extra_data_size);
}

int mov_add_audio(mov_track_t *track, const mov_mvhd_t *mvhd, uint32_t timescale, uint8_t object,
                  int channel_count, int bits_per_sample, int sample_rate, const void *extra_data,
                  size_t extra_data_size)
{
    mov_sample_entry_t *e = track->stsd;
    e->data_reference_index = 1;
    e->object_type_indication = object;
    e->stream_type = 5;
    e->channelcount = (uint16_t)channel_count;
    e->samplesize = (uint16_t)bits_per_sample;
    // The rate is 16.16 fixed point with only 16 bits for the whole part: 48000 becomes
    // 0xBB800000, while 96000 does not fit and is stored as 0. For AAC the real rate is still
    // carried by the AudioSpecificConfig in the esds box.
    e->samplerate = sample_rate > 0 && sample_rate <= 65535 ? (uint32_t)sample_rate << 16 : 0;
    track->tag = mov_object_to_tag(object);
    track->handler_type = MOV_AUDIO;
    track->handler_descr = "SoundHandler";
    fill_headers(track, mvhd, timescale);
    track->tkhd.volume = 0x0100;
    track->tkhd.width = 0;
    track->tkhd.height = 0;
    return copy_extra(track, extra_data, extra_data_size);
}

// Releases what the track owns but not the track itself, which is an element of the mov->tracks
// array. The sample payloads and the configuration record come from malloc, the sample array and
// the entry from new, so the matching release differs. Pointers and counts are cleared, so a
// second call finds nothing to release.
void mov_free_track(mov_track_t *track)
{
    for (size_t i = 0; i < track->sample_count; ++i) free(track->samples[i].data);
    delete[] track->samples;
    track->samples = nullptr;
    track->sample_count = track->sample_capacity = 0;
    delete track->stsd;
    track->stsd = nullptr;
    free(track->extra_data);
    track->extra_data = nullptr;
}

// Boxes of the initialisation segment.

static size_t write_brands(mov_t *mov, uint32_t type)
{
    // Covers size, type, major brand and minor version, then four bytes for each compatible brand;
    // three brands give 28.
    const size_t size = 16 + 4 * (size_t)mov->ftyp.brands_count;
    mov_buffer_w32(mov, (uint32_t)size);
    mov_buffer_w32(mov, type);
    mov_buffer_w32(mov, mov->ftyp.major_brand);
    mov_buffer_w32(mov, mov->ftyp.minor_version);
    for (int i = 0; i < mov->ftyp.brands_count; ++i) mov_buffer_w32(mov, mov->ftyp.compatible_brands[i]);
    return size;
}

size_t mov_write_ftyp(mov_t *mov) { return write_brands(mov, MOV_TAG('f', 't', 'y', 'p')); }
size_t mov_write_styp(mov_t *mov) { return write_brands(mov, MOV_TAG('s', 't', 'y', 'p')); }

// Can be called with samples pending, as each track's count is hidden only while its trak is
// written and then put back. The trak boxes come before mvex, whose loop moves mov->track again
// and leaves it on the last track.
size_t mov_write_moov(mov_t *mov)
{
    const uint64_t at = begin_box(mov, MOV_TAG('m', 'o', 'o', 'v'));
    mov_write_mvhd(mov);
    for (int i = 0; i < mov->track_count; ++i) {
        mov->track = &mov->tracks[i];
        // The initialisation segment describes no samples.
        const size_t count = mov->track->sample_count;
        mov->track->sample_count = 0;
        mov_write_trak(mov);
        mov->track->sample_count = count;
    }
    mov_write_mvex(mov);
    return end_box(mov, at);
}

size_t mov_write_mvhd(mov_t *mov)
{
    mov_buffer_w32(mov, 108);
    mov_buffer_w32(mov, MOV_TAG('m', 'v', 'h', 'd'));
    mov_buffer_w32(mov, 0);
    // Version 0 of the box has 32-bit time fields, so the wider values are cut to their low half.
    // The same holds for tkhd and mdhd, whose fixed sizes depend on it.
    mov_buffer_w32(mov, (uint32_t)mov->mvhd.creation_time);
    mov_buffer_w32(mov, (uint32_t)mov->mvhd.modification_time);
    mov_buffer_w32(mov, mov->mvhd.timescale);
    mov_buffer_w32(mov, (uint32_t)mov->mvhd.duration);
    mov_buffer_w32(mov, 0x00010000);
    mov_buffer_w16(mov, 0x0100);
    mov_buffer_zero(mov, 10);
    write_matrix(mov);
    mov_buffer_zero(mov, 24);
    mov_buffer_w32(mov, mov->mvhd.next_track_ID);
    return 108;
}

size_t mov_write_trak(mov_t *mov)
{
    const uint64_t at = begin_box(mov, MOV_TAG('t', 'r', 'a', 'k'));
    mov_write_tkhd(mov);
    mov_write_mdia(mov);
    return end_box(mov, at);
}

size_t mov_write_tkhd(mov_t *mov)
{
    const mov_tkhd_t &t = mov->track->tkhd;
    mov_buffer_w32(mov, 92);
    mov_buffer_w32(mov, MOV_TAG('t', 'k', 'h', 'd'));
    mov_buffer_w32(mov, t.flags & 0xFFFFFF);  // version 0
    mov_buffer_w32(mov, (uint32_t)t.creation_time);
    mov_buffer_w32(mov, (uint32_t)t.modification_time);
    mov_buffer_w32(mov, t.track_ID);
    mov_buffer_w32(mov, 0);
    mov_buffer_w32(mov, (uint32_t)t.duration);
    mov_buffer_zero(mov, 8);
    mov_buffer_w16(mov, (uint16_t)t.layer);
    mov_buffer_w16(mov, (uint16_t)t.alternate_group);
    mov_buffer_w16(mov, (uint16_t)t.volume);
    mov_buffer_w16(mov, 0);
    write_matrix(mov);
    mov_buffer_w32(mov, t.width);
    mov_buffer_w32(mov, t.height);
    return 92;
}

size_t mov_write_mdia(mov_t *mov)
{
    const uint64_t at = begin_box(mov, MOV_TAG('m', 'd', 'i', 'a'));
    mov_write_mdhd(mov);
    mov_write_hdlr(mov);
    mov_write_minf(mov);
    return end_box(mov, at);
}

size_t mov_write_mdhd(mov_t *mov)
{
    const mov_mdhd_t &m = mov->track->mdhd;
    mov_buffer_w32(mov, 32);
    mov_buffer_w32(mov, MOV_TAG('m', 'd', 'h', 'd'));
    mov_buffer_w32(mov, 0);
    mov_buffer_w32(mov, (uint32_t)m.creation_time);
    mov_buffer_w32(mov, (uint32_t)m.modification_time);
    mov_buffer_w32(mov, m.timescale);
    mov_buffer_w32(mov, (uint32_t)m.duration);
    mov_buffer_w16(mov, (uint16_t)(m.language & 0x7FFF));
    mov_buffer_w16(mov, 0);
    return 32;
}

size_t mov_write_hdlr(mov_t *mov)
{
    const char *name = mov->track->handler_descr;
    const size_t len = strlen(name);
    // The 33 bytes are the 8-byte header, 24 bytes of fixed fields and the terminating zero of the
    // name, which is why the write below sends len + 1 bytes. "VideoHandler" gives a box of 45
    // bytes.
    const size_t size = 33 + len;
    mov_buffer_w32(mov, (uint32_t)size);
    mov_buffer_w32(mov, MOV_TAG('h', 'd', 'l', 'r'));
    mov_buffer_w32(mov, 0);
    mov_buffer_w32(mov, 0);
    mov_buffer_w32(mov, mov->track->handler_type);
    mov_buffer_zero(mov, 12);
    mov_buffer_write(mov, name, len + 1);
    return size;
}

size_t mov_write_minf(mov_t *mov)
{
    const uint64_t at = begin_box(mov, MOV_TAG('m', 'i', 'n', 'f'));
    // Any handler other than video is treated as sound, here and in mov_write_stsd. A further
    // track kind needs a branch in both places.
    if (mov->track->handler_type == MOV_VIDEO) mov_write_vmhd(mov);
    else mov_write_smhd(mov);
    mov_write_dinf(mov);
    mov_write_stbl(mov);
    return end_box(mov, at);
}

size_t mov_write_vmhd(mov_t *mov)
{
    mov_buffer_w32(mov, 20);
    mov_buffer_w32(mov, MOV_TAG('v', 'm', 'h', 'd'));
    mov_buffer_w32(mov, 1);
    mov_buffer_zero(mov, 8);
    return 20;
}

size_t mov_write_smhd(mov_t *mov)
{
    mov_buffer_w32(mov, 16);
    mov_buffer_w32(mov, MOV_TAG('s', 'm', 'h', 'd'));
    mov_buffer_w32(mov, 0);
    mov_buffer_w16(mov, 0);
    mov_buffer_w16(mov, 0);
    return 16;
}

size_t mov_write_dinf(mov_t *mov)
{
    // The size is this box's 8-byte header plus the 28 bytes of dref, so the two constants have to
    // change together.
    mov_buffer_w32(mov, 36);
    mov_buffer_w32(mov, MOV_TAG('d', 'i', 'n', 'f'));
    mov_write_dref(mov);
    return 36;
}

size_t mov_write_dref(mov_t *mov)
{
    mov_buffer_w32(mov, 28);
    mov_buffer_w32(mov, MOV_TAG('d', 'r', 'e', 'f'));
    mov_buffer_w32(mov, 0);
    mov_buffer_w32(mov, 1);
    mov_buffer_w32(mov, 12);
    mov_buffer_w32(mov, MOV_TAG('u', 'r', 'l', ' '));
    mov_buffer_w32(mov, 1);  // media in the same file
    return 28;
}

size_t mov_write_stbl(mov_t *mov)
{
    const uint64_t at = begin_box(mov, MOV_TAG('s', 't', 'b', 'l'));
    mov_write_stsd(mov);
    mov_write_stts(mov);
    // Audio tracks have zero dimensions in tkhd and so get no stss, which the format reads as
    // every sample being a sync sample. For video the empty table is written out.
    if (mov->track->tkhd.width != 0 && mov->track->tkhd.height != 0) mov_write_stss(mov);
    mov_write_stsc(mov);
    mov_write_stsz(mov);
    mov_write_stco(mov);
    return end_box(mov, at);
}

static size_t write_video_entry(mov_t *mov, const mov_sample_entry_t *e)
{
    const uint64_t at = begin_box(mov, mov->track->tag);
    mov_buffer_zero(mov, 6);
    mov_buffer_w16(mov, e->data_reference_index);
    mov_buffer_w16(mov, 0);
    mov_buffer_w16(mov, 0);
    mov_buffer_zero(mov, 12);
    mov_buffer_w16(mov, e->width);
    mov_buffer_w16(mov, e->height);
    mov_buffer_w32(mov, e->horizresolution);
    mov_buffer_w32(mov, e->vertresolution);
    mov_buffer_w32(mov, 0);
    mov_buffer_w16(mov, e->frame_count);
    mov_buffer_zero(mov, 32);
    mov_buffer_w16(mov, e->depth);
    mov_buffer_w16(mov, 0xFFFF);
    // The decoder configuration goes inside the sample entry, after its fixed fields, so it must
    // be written before end_box for the entry's size to cover it.
    if (e->object_type_indication == MOV_OBJECT_H264) mov_write_avcc(mov);
    else if (e->object_type_indication == MOV_OBJECT_HEVC) mov_write_hvcc(mov);
    else if (e->object_type_indication == MOV_OBJECT_MP4V) mov_write_esds(mov);
    return end_box(mov, at);
}

static size_t write_audio_entry(mov_t *mov, const mov_sample_entry_t *e)
{
    const uint64_t at = begin_box(mov, mov->track->tag);
    mov_buffer_zero(mov, 6);
    mov_buffer_w16(mov, e->data_reference_index);
    mov_buffer_zero(mov, 8);
    mov_buffer_w16(mov, e->channelcount);
    mov_buffer_w16(mov, e->samplesize);
    mov_buffer_w16(mov, 0);
    mov_buffer_w16(mov, 0);
    mov_buffer_w32(mov, e->samplerate);
    // Only AAC carries a descriptor box; the G.711 entries end with the sample rate.
    if (e->object_type_indication == MOV_OBJECT_AAC) mov_write_esds(mov);
    return end_box(mov, at);
}

size_t mov_write_stsd(mov_t *mov)
{
    const uint64_t at = begin_box(mov, MOV_TAG('s', 't', 's', 'd'));
    mov_buffer_w32(mov, 0);
    mov_buffer_w32(mov, mov->track->stsd_count);
    if (mov->track->handler_type == MOV_VIDEO) write_video_entry(mov, mov->track->stsd);
    else write_audio_entry(mov, mov->track->stsd);
    return end_box(mov, at);
}

// Copies the record unchanged, so extra_data must already be in the layout of the avcC or hvcC
// payload and not a run of start-code NAL units. The size adds the 8-byte box header.
static size_t write_config_box(mov_t *mov, uint32_t type)
{
    const size_t size = mov->track->extra_data_size + 8;
    mov_buffer_w32(mov, (uint32_t)size);
    mov_buffer_w32(mov, type);
    mov_buffer_write(mov, mov->track->extra_data, mov->track->extra_data_size);
    return size;
}

size_t mov_write_avcc(mov_t *mov) { return write_config_box(mov, MOV_TAG('a', 'v', 'c', 'C')); }
size_t mov_write_hvcc(mov_t *mov) { return write_config_box(mov, MOV_TAG('h', 'v', 'c', 'C')); }

size_t mov_write_esds(mov_t *mov)
{
    const uint32_t e = (uint32_t)mov->track->extra_data_size;
    // Lengths are computed up front because the descriptors nest. The decoder configuration has 13
    // bytes of fields, plus 5 + e for the nested tag 5 if there is a record. The outer one adds 3
    // bytes of its own, the 5-byte header of tag 4 and 6 bytes for tag 6. With a 2-byte
    // AudioSpecificConfig, dc_len is 20, es_len 34 and the box 51 bytes. Any field added below has
    // to be counted here too.
    const uint32_t es_len = e > 0 ? e + 32 : 27;
    const uint32_t dc_len = e > 0 ? e + 18 : 13;
    const size_t size = 12 + 5 + es_len;
    mov_buffer_w32(mov, (uint32_t)size);
    mov_buffer_w32(mov, MOV_TAG('e', 's', 'd', 's'));
    mov_buffer_w32(mov, 0);
    write_descriptor(mov, 3, es_len);
    mov_buffer_w16(mov, (uint16_t)mov->track->tkhd.track_ID);
    mov_buffer_w8(mov, 0);
    write_descriptor(mov, 4, dc_len);
    mov_buffer_w8(mov, mov->track->stsd->object_type_indication);
    // The stream type sits in the upper six bits, above an upstream bit of 0 and a reserved bit of
    // 1. Audio, type 5, gives 0x15, and video, type 4, gives 0x11.
    mov_buffer_w8(mov, (uint8_t)(mov->track->stsd->stream_type * 4 + 1));
    mov_buffer_w24(mov, 0);
    mov_buffer_w32(mov, 88360);
    mov_buffer_w32(mov, 88360);
    // Without a record, tag 5 is left out altogether, matching the shorter lengths chosen above.
    if (e > 0) {
        write_descriptor(mov, 5, e);
        mov_buffer_write(mov, mov->track->extra_data, e);
    }
    write_descriptor(mov, 6, 1);
    mov_buffer_w8(mov, 2);
    return size;
}

size_t mov_write_stts(mov_t *mov) { return write_fixed_empty(mov, MOV_TAG('s', 't', 't', 's')); }
size_t mov_write_stss(mov_t *mov) { return write_fixed_empty(mov, MOV_TAG('s', 't', 's', 's')); }
size_t mov_write_stsc(mov_t *mov) { return write_fixed_empty(mov, MOV_TAG('s', 't', 's', 'c')); }
size_t mov_write_stco(mov_t *mov) { return write_fixed_empty(mov, MOV_TAG('s', 't', 'c', 'o')); }

// Not made by write_fixed_empty because stsz has a common sample size ahead of its count, which
// makes it four bytes longer.
size_t mov_write_stsz(mov_t *mov)
{
    mov_buffer_w32(mov, 20);
    mov_buffer_w32(mov, MOV_TAG('s', 't', 's', 'z'));
    mov_buffer_w32(mov, 0);
    mov_buffer_w32(mov, 0);
    mov_buffer_w32(mov, 0);
    return 20;
}

// Its presence tells a player that fragments follow. Each track needs its own trex, or its
// fragments would have no defaults to refer to.
size_t mov_write_mvex(mov_t *mov)
{
    const uint64_t at = begin_box(mov, MOV_TAG('m', 'v', 'e', 'x'));
    for (int i = 0; i < mov->track_count; ++i) {
        mov->track = &mov->tracks[i];
        mov_write_trex(mov);
    }
    return end_box(mov, at);
}

size_t mov_write_trex(mov_t *mov)
{
    mov_buffer_w32(mov, 32);
    mov_buffer_w32(mov, MOV_TAG('t', 'r', 'e', 'x'));
    mov_buffer_w32(mov, 0);
    mov_buffer_w32(mov, mov->track->tkhd.track_ID);
    // Selects the first, and here only, sample description. The default duration, size and flags
    // after it are zero, so real values have to come from the tfhd or trun of each fragment.
    mov_buffer_w32(mov, 1);
    mov_buffer_w32(mov, 0);
    mov_buffer_w32(mov, 0);
    mov_buffer_w32(mov, 0);
    return 32;
}

// Boxes of the media segments.

size_t mov_write_sidx(mov_t *mov, uint64_t first_offset)
{
    const mov_track_t *t = mov->track;
    const int64_t earliest = t->sample_count > 0 ? t->samples[0].pts : 0;
    const int64_t duration = t->sample_count > 0 ? t->samples[t->sample_count - 1].dts - t->samples[0].dts : 0;
    mov_buffer_w32(mov, 52);
    mov_buffer_w32(mov, MOV_TAG('s', 'i', 'd', 'x'));
    mov_buffer_w32(mov, 0x01000000);  // version 1
    mov_buffer_w32(mov, t->tkhd.track_ID);
    mov_buffer_w32(mov, t->mdhd.timescale);
    mov_buffer_w64(mov, (uint64_t)earliest);
    // The format counts this offset from the end of this sidx. When several are written in a row,
    // an earlier one therefore has to include the 52 bytes of each sidx that follows it.
    mov_buffer_w64(mov, first_offset);
    mov_buffer_w16(mov, 0);
    mov_buffer_w16(mov, 1);
    // This word lies 40 bytes into the box, so code that patches the referenced size depends on
    // the field order above staying as it is.
    mov_buffer_w32(mov, 0);  // reference type 0, referenced size patched later
    mov_buffer_w32(mov, (uint32_t)duration);
    mov_buffer_w32(mov, 0x81000000);
    return 52;
}

size_t mov_write_mfhd(mov_t *mov, uint32_t sequence_number)
{
    mov_buffer_w32(mov, 16);
    mov_buffer_w32(mov, MOV_TAG('m', 'f', 'h', 'd'));
    mov_buffer_w32(mov, 0);
    mov_buffer_w32(mov, sequence_number);
    return 16;
}

size_t mov_write_tfhd(mov_t *mov)
{
    const mov_tfhd_t &f = mov->track->tfhd;
    size_t size = 16;
    // Each of these optional fields takes four bytes and the base data offset takes eight. Default
    // duration, size and flags together give 16 + 12 = 28 bytes.
    for (uint32_t bit : {MOV_TFHD_FLAG_SAMPLE_DESCRIPTION_INDEX, MOV_TFHD_FLAG_DEFAULT_DURATION,
                         MOV_TFHD_FLAG_DEFAULT_SIZE, MOV_TFHD_FLAG_DEFAULT_FLAGS})
        if (f.flags & bit) size += 4;
    if (f.flags & MOV_TFHD_FLAG_BASE_DATA_OFFSET) size += 8;
    mov_buffer_w32(mov, (uint32_t)size);
    mov_buffer_w32(mov, MOV_TAG('t', 'f', 'h', 'd'));
    mov_buffer_w32(mov, f.flags & 0xFFFFFF);
    mov_buffer_w32(mov, mov->track->tkhd.track_ID);
    // The format fixes the order of the optional fields, and a reader finds them by the flags
    // alone, so these tests must stay in this sequence and agree with the size sum above.
    if (f.flags & MOV_TFHD_FLAG_BASE_DATA_OFFSET) mov_buffer_w64(mov, 0);
    if (f.flags & MOV_TFHD_FLAG_SAMPLE_DESCRIPTION_INDEX) mov_buffer_w32(mov, mov->track->stsd->data_reference_index);
    if (f.flags & MOV_TFHD_FLAG_DEFAULT_DURATION) mov_buffer_w32(mov, f.default_sample_duration);
    if (f.flags & MOV_TFHD_FLAG_DEFAULT_SIZE) mov_buffer_w32(mov, f.default_sample_size);
    if (f.flags & MOV_TFHD_FLAG_DEFAULT_FLAGS) mov_buffer_w32(mov, f.default_sample_flags);
    return size;
}

size_t mov_write_tfdt(mov_t *mov)
{
    const mov_track_t *t = mov->track;
    const int64_t first = t->sample_count > 0 ? t->samples[0].dts : 0;
    // Decode time is counted from the track's start_dts, which must hold a real time by now and
    // not MOV_DTS_UNSET. With start_dts 5000 and a first dts of 7000 the fragment starts at 2000.
    const uint64_t time = (uint64_t)(first - t->start_dts);
    // Times beyond 31 bits switch to the 64-bit version of the box; at 1000 ticks per second that
    // happens after about 24.8 days. The box then grows from 16 to 20 bytes, so the size of the
    // enclosing box must not be assumed constant.
    if (time > 2147483647ULL) {
        mov_buffer_w32(mov, 20);
        mov_buffer_w32(mov, MOV_TAG('t', 'f', 'd', 't'));
        mov_buffer_w32(mov, 0x01000000);
        mov_buffer_w64(mov, time);
        return 20;
    }
    mov_buffer_w32(mov, 16);
    mov_buffer_w32(mov, MOV_TAG('t', 'f', 'd', 't'));
    mov_buffer_w32(mov, 0);
    mov_buffer_w32(mov, (uint32_t)time);
    return 16;
}

// A sample lasts until the next dts. The last one has no successor and borrows the previous
// duration, and a lone sample gets 0. For dts 0, 40 and 90 the results are 40, 50 and 50. The
// index runs over all of the track's pending samples, so the last sample of a run is still
// measured up to the first of the next run.
static int64_t sample_duration(const mov_track_t *t, size_t i)
{
    if (i + 1 < t->sample_count) return t->samples[i + 1].dts - t->samples[i].dts;
    if (i > 0) return t->samples[i].dts - t->samples[i - 1].dts;
    return 0;
}

// Describes samples from to from + count - 1, which must all exist. The tfhd defaults have to be
// final before this call, since they decide which columns appear. The box length does not depend
// on data_offset_base, so writing the same run again with another base gives a box of equal size.
size_t mov_write_trun(mov_t *mov, size_t from, size_t count, uint32_t data_offset_base)
{
    const mov_track_t *t = mov->track;
    if (count == 0) return 0;
    uint32_t flags = MOV_TRUN_FLAG_DATA_OFFSET_PRESENT;
    // Only the first sample is checked for the key flag. A key frame further into the run gets the
    // default flags of the track, so a run has to begin at a key frame for it to be marked.
    if (t->samples[from].flags & MOV_AV_FLAG_KEYFREAME) flags |= MOV_TRUN_FLAG_FIRST_SAMPLE_FLAGS_PRESENT;
    for (size_t i = from; i < from + count; ++i) {
        const mov_sample_t &s = t->samples[i];
        // A column is either present for the whole run or absent, so one sample that differs from
        // the default makes every sample carry the field.
        if (s.bytes != t->tfhd.default_sample_size) flags |= MOV_TRUN_FLAG_SAMPLE_SIZE_PRESENT;
        if ((uint32_t)sample_duration(t, i) != t->tfhd.default_sample_duration)
            flags |= MOV_TRUN_FLAG_SAMPLE_DURATION_PRESENT;
        if (s.pts != s.dts) flags |= MOV_TRUN_FLAG_SAMPLE_COMPOSITION_TIME_OFFSET_PRESENT;
    }
    // The fixed 20 bytes are the header, version and flags, count and data offset. Three samples
    // with varying sizes, default durations, pts equal to dts and a leading key frame give 20 + 4
    // + 3 * 4 = 36 bytes.
    size_t size = 20;
    if (flags & MOV_TRUN_FLAG_FIRST_SAMPLE_FLAGS_PRESENT) size += 4;
    size_t per = 0;
    if (flags & MOV_TRUN_FLAG_SAMPLE_DURATION_PRESENT) per += 4;
    if (flags & MOV_TRUN_FLAG_SAMPLE_SIZE_PRESENT) per += 4;
    if (flags & MOV_TRUN_FLAG_SAMPLE_COMPOSITION_TIME_OFFSET_PRESENT) per += 4;
    size += per * count;
    mov_buffer_w32(mov, (uint32_t)size);
    mov_buffer_w32(mov, MOV_TAG('t', 'r', 'u', 'n'));
    // Version 1 makes the composition offsets signed, which lets a pts lie before its dts.
    mov_buffer_w32(mov, 0x01000000 | flags);
    mov_buffer_w32(mov, (uint32_t)count);
    // Only the first sample's position is given; a reader finds the others by adding up sizes. The
    // samples of one run must therefore lie back to back in the media data, in this order.
    mov_buffer_w32(mov, (uint32_t)(data_offset_base + t->samples[from].offset));
    if (flags & MOV_TRUN_FLAG_FIRST_SAMPLE_FLAGS_PRESENT) mov_buffer_w32(mov, MOV_TREX_FLAG_SAMPLE_DEPENDS_ON_I_PICTURE);
    for (size_t i = from; i < from + count; ++i) {
        const mov_sample_t &s = t->samples[i];
        if (flags & MOV_TRUN_FLAG_SAMPLE_DURATION_PRESENT) mov_buffer_w32(mov, (uint32_t)sample_duration(t, i));
        if (flags & MOV_TRUN_FLAG_SAMPLE_SIZE_PRESENT) mov_buffer_w32(mov, (uint32_t)s.bytes);
        if (flags & MOV_TRUN_FLAG_SAMPLE_COMPOSITION_TIME_OFFSET_PRESENT)
            mov_buffer_w32(mov, (uint32_t)(int32_t)(s.pts - s.dts));
    }
    return size;
}
