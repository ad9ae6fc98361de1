// Records of the MPEG-2 systems layer (ISO/IEC 13818-1) shared by the
// program-stream and transport-stream code: elementary streams, the frame
// accumulator, pack and system headers, the program stream map and the
// PAT/PMT tables.
//
// Thread: plain records owned by their caller; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>

// Stream types: the standard's values and the platform's G.711 types.
#define PSI_STREAM_MPEG1 0x01
#define PSI_STREAM_MPEG2 0x02
#define PSI_STREAM_AAC 0x0F
#define PSI_STREAM_H264 0x1B
#define PSI_STREAM_H265 0x24
#define PSI_STREAM_AUDIO_G711A 0x90
#define PSI_STREAM_AUDIO_G711U 0x91

// A time stamp that is not present.
#define PTS_NO_VALUE INT64_MIN

// Frame flag: key frame (from the PES data_alignment_indicator).
#define MPEG_FLAG_IDR_FRAME 0x0001
// Input flag: the data already starts with an access unit delimiter.
#define MPEG_FLAG_H264_H265_WITH_AUD 0x8000

// The largest single piece appended to a frame accumulator, and the largest
// frame an accumulator grows to: a stream that never ends a frame is cut
// there instead of growing without bound.
#define MPEG_PES_MAX_PIECE (4 * 1024 * 1024)
#define MPEG_PES_MAX_FRAME (8 * 1024 * 1024)

#define PS_MAX_STREAMS 16
#define TS_MAX_STREAMS 4
#define TS_MAX_PROGRAMS 4

// Called with every complete elementary-stream frame.
typedef int (*mpeg_onpacket_t)(void *param, int stream, int codecid, int flags, int64_t pts, int64_t dts,
                               const void *data, size_t bytes);

// Frame accumulator of one stream.
struct packet_t {
    uint8_t sid;
    uint8_t codecid;
    int flags;
    int64_t pts;
    int64_t dts;
    uint8_t *data;  // owned (malloc)
    size_t size;
    size_t capacity;
};

struct pes_t {
    uint16_t pn;   // program number
    uint16_t pid;
    uint8_t sid;   // stream_id
    uint8_t codecid;  // stream type
    uint8_t cc;    // continuity counter
    uint8_t listed_now;  // PS: named by the program stream map being read
    uint8_t *esinfo;  // owned (malloc)
    uint16_t esinfo_len;

    uint32_t len;  // payload length, 0 = unbounded
    uint32_t PES_scrambling_control : 2;
    uint32_t PES_priority : 1;
    uint32_t data_alignment_indicator : 1;
    uint32_t copyright : 1;
    uint32_t original_or_copy : 1;
    uint32_t PTS_DTS_flags : 2;
    uint32_t ESCR_flag : 1;
    uint32_t ES_rate_flag : 1;
    uint32_t DSM_trick_mode_flag : 1;
    uint32_t additional_copy_info_flag : 1;
    uint32_t PES_CRC_flag : 1;
    uint32_t PES_extension_flag : 1;
    uint32_t PES_header_data_length : 8;

    int64_t pts;
    int64_t dts;
    int64_t ESCR_base;
    uint32_t ESCR_extension;
    uint32_t ES_rate;

    packet_t pkt;
};

struct ps_pack_header_t {
    int mpeg2;
    uint64_t system_clock_reference_base;
    uint32_t system_clock_reference_extension;
    uint32_t program_mux_rate;
};

struct ps_stream_header_t {
    uint8_t stream_id;
    uint8_t buffer_bound_scale;
    uint16_t buffer_size_bound;
};

struct ps_system_header_t {
    uint32_t rate_bound;
    uint32_t audio_bound;
    uint32_t fixed_flag;
    uint32_t CSPS_flag;
    uint32_t system_audio_lock_flag;
    uint32_t system_video_lock_flag;
    uint32_t video_bound;
    uint32_t packet_rate_restriction_flag;
    int stream_count;
    ps_stream_header_t streams[PS_MAX_STREAMS];
};

struct psm_t {
    uint32_t ver;
    pes_t streams[PS_MAX_STREAMS];
    int stream_count;
};

struct psd_entry_t {
    uint8_t packet_stream_id;
    uint8_t offset_sign;
    uint64_t header_position_offset;
    uint16_t reference_offset;
    uint8_t packet_stream_id_extension;
    int64_t pts;
    uint32_t bytes_to_read;
    uint8_t intra_coded_indicator;
    uint8_t coding_parameters_indicator;
};

struct psd_t {
    uint64_t prev_directory_offset;
    uint64_t next_directory_offset;
    int count;
    psd_entry_t units[16];
};

struct pmt_t {
    uint32_t pid;
    uint32_t pn;
    uint32_t ver;
    uint32_t cc;
    uint32_t PCR_PID;
    uint32_t pminfo_len;
    uint8_t *pminfo;  // owned (malloc)
    char provider[64];
    char name[64];
    int stream_count;
    pes_t streams[TS_MAX_STREAMS];
};

struct pat_t {
    uint32_t tsid;
    uint32_t ver;
    uint32_t cc;
    int pmt_count;
    pmt_t pmts[TS_MAX_PROGRAMS];
};
