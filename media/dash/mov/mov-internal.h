// State of the fragmented-MP4 writer and its box serialisers: the writer
// context, its tracks with their single sample entry and pending samples,
// and one function per ISO/IEC 14496-12 box.
//
// Every serialiser writes one box at the current output position and
// returns its size; track-level ones read the context's current track.
// Output failures are latched in the context's io block (every later write
// is skipped; a seek always runs and its result replaces the latch).
//
// Thread ownership: none inside; a writer is driven by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "mov/mov-buffer.h"

#define MOV_TAG(a, b, c, d) (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))

#define MOV_OBJECT_H264 0x21
#define MOV_OBJECT_HEVC 0x23
#define MOV_OBJECT_MP4V 0x20
#define MOV_OBJECT_AAC 0x40
#define MOV_OBJECT_G711a 0xFD
#define MOV_OBJECT_G711u 0xFE
#define MOV_OBJECT_TEXT 0x08

#define MOV_VIDEO MOV_TAG('v', 'i', 'd', 'e')
#define MOV_AUDIO MOV_TAG('s', 'o', 'u', 'n')

#define MOV_AV_FLAG_KEYFREAME 0x0001

// Fragment header flags.
#define MOV_TFHD_FLAG_BASE_DATA_OFFSET 0x00000001
#define MOV_TFHD_FLAG_SAMPLE_DESCRIPTION_INDEX 0x00000002
#define MOV_TFHD_FLAG_DEFAULT_DURATION 0x00000008
#define MOV_TFHD_FLAG_DEFAULT_SIZE 0x00000010
#define MOV_TFHD_FLAG_DEFAULT_FLAGS 0x00000020
#define MOV_TFHD_FLAG_DEFAULT_BASE_IS_MOOF 0x00020000

#define MOV_TRUN_FLAG_DATA_OFFSET_PRESENT 0x00000001
#define MOV_TRUN_FLAG_FIRST_SAMPLE_FLAGS_PRESENT 0x00000004
#define MOV_TRUN_FLAG_SAMPLE_DURATION_PRESENT 0x00000100
#define MOV_TRUN_FLAG_SAMPLE_SIZE_PRESENT 0x00000200
#define MOV_TRUN_FLAG_SAMPLE_COMPOSITION_TIME_OFFSET_PRESENT 0x00000800

// Sample flags: a sync sample, and a sample that depends on others.
#define MOV_TREX_FLAG_SAMPLE_DEPENDS_ON_I_PICTURE 0x02000000
#define MOV_TREX_FLAG_SAMPLE_NON_SYNC 0x01010000

constexpr int64_t MOV_DTS_UNSET = std::numeric_limits<int64_t>::min();
// 1970-01-01 in seconds since 1904-01-01.
constexpr uint64_t MOV_1904_OFFSET = 2082844800ULL;

struct mov_sample_t {
    int flags = 0;
    int64_t pts = 0;
    int64_t dts = 0;
    uint8_t *data = nullptr;  // owned copy
    uint64_t offset = 0;      // inside the pending mdat payload
    uint64_t bytes = 0;
    uint32_t sample_description_index = 1;
};

struct mov_sample_entry_t {
    uint16_t data_reference_index = 1;
    uint8_t object_type_indication = 0;
    uint8_t stream_type = 0;  // 4 visual, 5 audio
    // audio
    uint16_t channelcount = 0;
    uint16_t samplesize = 0;
    uint32_t samplerate = 0;  // 16.16
    // video
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t horizresolution = 0x00480000;
    uint32_t vertresolution = 0x00480000;
    uint16_t frame_count = 1;
    uint16_t depth = 0x0018;
};

struct mov_tkhd_t {
    uint32_t flags = 3;
    uint32_t track_ID = 0;
    uint64_t creation_time = 0;
    uint64_t modification_time = 0;
    uint64_t duration = 0;
    int16_t layer = 0;
    int16_t alternate_group = 0;
    int16_t volume = 0;
    uint32_t width = 0;   // 16.16
    uint32_t height = 0;  // 16.16
};

struct mov_mdhd_t {
    uint32_t timescale = 1000;
    uint64_t duration = 0;
    uint64_t creation_time = 0;
    uint64_t modification_time = 0;
    uint32_t language = 0x55C4;  // "und"
};

struct mov_tfhd_t {
    uint32_t flags = 0;
    uint32_t sample_description_index = 1;
    uint32_t default_sample_duration = 0;
    uint32_t default_sample_size = 0;
    uint32_t default_sample_flags = 0;
};

struct mov_track_t {
    uint32_t tag = 0;
    uint32_t handler_type = 0;
    const char *handler_descr = "";
    uint8_t *extra_data = nullptr;  // owned copy (size + 1 allocated)
    size_t extra_data_size = 0;
    mov_tkhd_t tkhd;
    mov_mdhd_t mdhd;
    mov_tfhd_t tfhd;
    mov_sample_entry_t *stsd = nullptr;  // exactly one entry, owned
    uint32_t stsd_count = 0;
    mov_sample_t *samples = nullptr;  // owned array
    size_t sample_count = 0;
    size_t sample_capacity = 0;
    int64_t start_dts = MOV_DTS_UNSET;
    size_t mdat_cursor = 0;
};

struct mov_ftyp_t {
    uint32_t major_brand = 0;
    uint32_t minor_version = 0;
    uint32_t compatible_brands[8] = {0};
    int brands_count = 0;
};

struct mov_mvhd_t {
    uint32_t timescale = 1000;
    uint64_t duration = 0;
    uint64_t creation_time = 0;
    uint64_t modification_time = 0;
    uint32_t next_track_ID = 1;
};

struct mov_io_t {
    mov_buffer_t ops{};
    void *param = nullptr;
    int error = 0;
};

struct mov_t {
    mov_io_t io;
    mov_ftyp_t ftyp;
    mov_mvhd_t mvhd;
    int flags = 0;
    uint64_t moof_offset = 0;
    mov_track_t *track = nullptr;  // current
    mov_track_t *tracks = nullptr;  // owned array
    int track_count = 0;
    uint64_t pending_bytes = 0;
    int header = 0;
    uint32_t frag_seq = 0;
};

// Output primitives (big-endian).
void mov_buffer_w8(mov_t *mov, uint8_t v);
void mov_buffer_w16(mov_t *mov, uint16_t v);
void mov_buffer_w24(mov_t *mov, uint32_t v);
void mov_buffer_w32(mov_t *mov, uint32_t v);
void mov_buffer_w64(mov_t *mov, uint64_t v);
void mov_buffer_write(mov_t *mov, const void *data, size_t bytes);
void mov_buffer_zero(mov_t *mov, size_t bytes);
int mov_buffer_seek(mov_t *mov, int64_t position);
int64_t mov_buffer_tell(mov_t *mov);
// Patches the u32 size at `position` and returns to where the output was.
void mov_write_size(mov_t *mov, uint64_t position, size_t size);

// Sample-entry code of an object type indication, 0 when there is none.
uint32_t mov_object_to_tag(uint8_t object);

// Track set-up.
mov_track_t *mov_add_track(mov_t *mov);
int mov_add_video(mov_track_t *track, const mov_mvhd_t *mvhd, uint32_t timescale, uint8_t object, int width,
                  int height, const void *extra_data, size_t extra_data_size);
int mov_add_audio(mov_track_t *track, const mov_mvhd_t *mvhd, uint32_t timescale, uint8_t object,
                  int channel_count, int bits_per_sample, int sample_rate, const void *extra_data,
                  size_t extra_data_size);
void mov_free_track(mov_track_t *track);

// Boxes.
size_t mov_write_ftyp(mov_t *mov);
size_t mov_write_styp(mov_t *mov);
size_t mov_write_moov(mov_t *mov);
size_t mov_write_mvhd(mov_t *mov);
size_t mov_write_trak(mov_t *mov);
size_t mov_write_tkhd(mov_t *mov);
size_t mov_write_mdia(mov_t *mov);
size_t mov_write_mdhd(mov_t *mov);
size_t mov_write_hdlr(mov_t *mov);
size_t mov_write_minf(mov_t *mov);
size_t mov_write_vmhd(mov_t *mov);
size_t mov_write_smhd(mov_t *mov);
size_t mov_write_dinf(mov_t *mov);
size_t mov_write_dref(mov_t *mov);
size_t mov_write_stbl(mov_t *mov);
size_t mov_write_stsd(mov_t *mov);
size_t mov_write_avcc(mov_t *mov);
size_t mov_write_hvcc(mov_t *mov);
size_t mov_write_esds(mov_t *mov);
size_t mov_write_stts(mov_t *mov);
size_t mov_write_stss(mov_t *mov);
size_t mov_write_stsc(mov_t *mov);
size_t mov_write_stsz(mov_t *mov);
size_t mov_write_stco(mov_t *mov);
size_t mov_write_mvex(mov_t *mov);
size_t mov_write_trex(mov_t *mov);
size_t mov_write_sidx(mov_t *mov, uint64_t first_offset);
size_t mov_write_mfhd(mov_t *mov, uint32_t sequence_number);
size_t mov_write_tfhd(mov_t *mov);
size_t mov_write_tfdt(mov_t *mov);
size_t mov_write_trun(mov_t *mov, size_t from, size_t count, uint32_t data_offset_base);
