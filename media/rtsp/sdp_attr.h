// Readers of the SDP "a=rtpmap" and "a=fmtp" attribute values: H.264
// (RFC 6184), H.265 (RFC 7798) and MPEG-4 generic (RFC 3640), and the
// decoding of the base64 parameter sets they carry.
//
// Plain functions over a zero-terminated value and a caller-owned record,
// returning 0 or -1.  Parameter names are matched without regard to case:
// a name selects the first key, in the order of the tables in sdp_attr.cpp,
// that it equals or begins (so a shortened name selects the first key it
// begins); unknown names are skipped.
//
// Thread ownership: none; the functions keep no state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Size of the encoding output of sdp_a_rtpmap (an encoding name of at most
// 63 characters).
#define SDP_A_RTPMAP_ENCODING_SIZE 64

// "96 H264/90000" or "97 MPEG4-GENERIC/44100/2": payload type, encoding
// name, clock rate and the optional encoding parameters (copied with
// `parameters_size`, empty when absent).  -1 without a blank, without the
// "/" behind the encoding, for a payload type that is not a number of 0-127,
// a rate that is not a number, or an encoding longer than 63 characters.
// Every output may be null; `encoding` needs SDP_A_RTPMAP_ENCODING_SIZE bytes.
int sdp_a_rtpmap(const char *value, int *payload, char *encoding, int *rate, char *parameters,
                 int parameters_size);

// ---- H.264 ----

enum {
    SDP_A_FMTP_H264_PROFILE_LEVEL_ID = 0x1,
    SDP_A_FMTP_H264_MAX_RECV_LEVEL = 0x2,
    SDP_A_FMTP_H264_MAX_MBPS = 0x4,
    SDP_A_FMTP_H264_MAX_SMBPS = 0x8,
    SDP_A_FMTP_H264_MAX_FS = 0x10,
    SDP_A_FMTP_H264_MAX_CPB = 0x20,
    SDP_A_FMTP_H264_MAX_DPB = 0x40,
    SDP_A_FMTP_H264_MAX_BR = 0x80,
    SDP_A_FMTP_H264_REDUNDANT_PIC_CAP = 0x100,
    SDP_A_FMTP_H264_SPROP_PARAMETER_SETS = 0x200,
    SDP_A_FMTP_H264_SPROP_LEVEL_PARAMETER_SETS = 0x400,
    SDP_A_FMTP_H264_USE_LEVEL_SRC_PARAMETER_SETS = 0x800,
    SDP_A_FMTP_H264_IN_BAND_PARAMETER_SETS = 0x1000,
    SDP_A_FMTP_H264_LEVEL_ASYMMETRY_ALLOWED = 0x2000,
    SDP_A_FMTP_H264_PACKETIZATION_MODE = 0x4000,
    SDP_A_FMTP_H264_SPROP_INTERLEAVING_DEPTH = 0x8000,
    SDP_A_FMTP_H264_SPROP_DEINT_BUF_REQ = 0x10000,
    SDP_A_FMTP_H264_DEINT_BUF_CAP = 0x20000,
    SDP_A_FMTP_H264_SPROP_INIT_BUF_TIME = 0x40000,
    SDP_A_FMTP_H264_SPROP_MAX_DON_DIFF = 0x80000,
    SDP_A_FMTP_H264_MAX_RCMD_NALU_SIZE = 0x100000,
    SDP_A_FMTP_H264_SAR_UNDERSTOOD = 0x200000,
    SDP_A_FMTP_H264_SAR_SUPPORTED = 0x400000,
};

typedef struct sdp_a_fmtp_h264_t {
    uint32_t flags;  // SDP_A_FMTP_H264_* of the parameters present
    char profile_level_id[7];  // exactly six hexadecimal characters
    int max_recv_level;
    int max_mbps;
    int max_smbps;
    int max_fs;
    int max_cpb;
    int max_dpb;
    int max_br;
    int redundant_pic_cap;
    char sprop_parameter_sets[512];        // comma-separated base64 NAL units
    char sprop_level_parameter_sets[128];
    int use_level_src_parameter_sets;
    int in_band_parameter_sets;
    int level_asymmetry_allowed;
    int packetization_mode;
    int sprop_interleaving_depth;
    int sprop_deint_buf_req;
    int deint_buf_cap;
    char sprop_init_buf_time[512];
    int sprop_max_don_diff;
    int max_rcmd_nalu_size;
    int sar_understood;
    int sar_supported;
} sdp_a_fmtp_h264_t;

// "96 packetization-mode=1;profile-level-id=42e01e;sprop-parameter-sets=..."
// -1 without the leading payload type and blank, for a parameter without
// "=", a profile-level-id that is not six characters, or a text longer than
// its field.
int sdp_a_fmtp_h264(const char *value, int *payload, sdp_a_fmtp_h264_t *fmtp);

// ---- H.265 ----

enum {
    SDP_A_FMTP_H265_SPROP_VPS = 0x1,
    SDP_A_FMTP_H265_SPROP_SPS = 0x2,
    SDP_A_FMTP_H265_SPROP_PPS = 0x4,
    SDP_A_FMTP_H265_SPROP_SEI = 0x8,
};

typedef struct sdp_a_fmtp_h265_t {
    uint32_t flags;  // SDP_A_FMTP_H265_* of the parameter sets present
    char sprop_vps[512];  // comma-separated base64 NAL units
    char sprop_sps[512];
    char sprop_pps[512];
    char sprop_sei[512];
} sdp_a_fmtp_h265_t;

// Every parameter must contain "="; the parameter sets are kept, other
// parameters are skipped.  -1 also for a parameter-set text longer than its
// field.
int sdp_a_fmtp_h265(const char *value, int *payload, sdp_a_fmtp_h265_t *fmtp);

// ---- MPEG-4 generic ----

enum {
    SDP_A_FMTP_MPEG4_OBJECT_TYPE = 0x1,
    SDP_A_FMTP_MPEG4_CONSTANT_SIZE = 0x2,
    SDP_A_FMTP_MPEG4_CONSTANT_DURATION = 0x4,
    SDP_A_FMTP_MPEG4_MAX_DISPLACEMENT = 0x8,
    SDP_A_FMTP_MPEG4_DEINTERLEAVE_BUFFER_SIZE = 0x10,
    SDP_A_FMTP_MPEG4_SIZE_LENGTH = 0x20,
    SDP_A_FMTP_MPEG4_INDEX_LENGTH = 0x40,
    SDP_A_FMTP_MPEG4_INDEX_DELTA_LENGTH = 0x80,
    SDP_A_FMTP_MPEG4_CTS_DELTA_LENGTH = 0x100,
    SDP_A_FMTP_MPEG4_DTS_DELTA_LENGTH = 0x200,
    SDP_A_FMTP_MPEG4_RANDOM_ACCESS_INDICATION = 0x400,
    SDP_A_FMTP_MPEG4_STREAM_STATE_INDICATION = 0x800,
    SDP_A_FMTP_MPEG4_AUXILIARY_DATA_SIZE_LENGTH = 0x1000,
};

enum {
    SDP_A_FMTP_MPEG4_MODE_UNKNOWN = 0,
    SDP_A_FMTP_MPEG4_MODE_GENERIC = 1,
    SDP_A_FMTP_MPEG4_MODE_CELP_CBR = 2,
    SDP_A_FMTP_MPEG4_MODE_CELP_VBR = 3,
    SDP_A_FMTP_MPEG4_MODE_AAC_LBR = 4,
    SDP_A_FMTP_MPEG4_MODE_AAC_HBR = 5,
};

typedef struct sdp_a_fmtp_mpeg4_t {
    uint32_t flags;  // SDP_A_FMTP_MPEG4_* of the numeric parameters present
    int stream_type;
    char profile_level_id[7];
    char config[512];  // hexadecimal AudioSpecificConfig
    int mode;          // SDP_A_FMTP_MPEG4_MODE_*
    int object_type;
    int constant_size;
    int constant_duration;
    int max_displacement;
    int deinterleave_buffer_size;
    int size_length;
    int index_length;
    int index_delta_length;
    int cts_delta_length;
    int dts_delta_length;
    int random_access_indication;
    int stream_state_indication;
    int auxiliary_data_size_length;
} sdp_a_fmtp_mpeg4_t;

int sdp_a_fmtp_mpeg4(const char *value, int *payload, sdp_a_fmtp_mpeg4_t *fmtp);

// Decodes a comma-separated list of base64 NAL units (sprop-parameter-sets,
// sprop-vps, ...) into Annex-B form, each unit behind 00 00 00 01, into
// out[0..capacity).  Returns the number of bytes written, or -1 when an item
// is not base64, is empty, or the result does not fit.
int sdp_sprop_decode(const char *text, uint8_t *out, size_t capacity);

#ifdef __cplusplus
}
#endif
