// H.264 / H.265 NAL units and sequence parameter sets.
//
// Plain functions over Annex-B byte streams (NAL units behind the start codes
// 00 00 00 01 or 00 00 01) and over SPS NAL units: telling H.264 from H.265
// by a NAL header byte, finding NAL units, removing emulation-prevention
// bytes and reading the picture size from an SPS.
//
// Nothing here keeps state or logs through the process logger; the few
// complaints of the SPS readers go to standard output.  Every reader is
// bounded by the bytes it is given: a truncated or hostile SPS gives a
// wrong size or an error, never a read past its data.
//
// Thread ownership: none; every function works on caller-owned memory and
// may be called from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Codec selectors of naluFind_ex and analyze_nalu.
enum {
    NAL_CODEC_H264 = 0,  // NAL type = first byte & 0x1F
    NAL_CODEC_H265 = 1,  // NAL type = (first byte >> 1) & 0x3F
};

// One NAL unit found by analyze_nalu.
typedef struct nalu_info_t {
    uint8_t type;         // NAL unit type (by the codec selector)
    int size;             // bytes from the NAL header to the end of the unit
    const uint8_t *data;  // the NAL header byte (behind the start code)
} nalu_info_t;

// A bit reader over a byte array, most significant bit first.  Reading at or
// past the end yields 1-bits without advancing, so an Exp-Golomb value read
// from exhausted data is 0.
typedef struct br_state {
    const uint8_t *data;  // not owned
    uint64_t size;        // in bits
    uint64_t pos;         // current bit position
} br_state;

void br_init(br_state *br, const uint8_t *data, size_t bytes);
uint64_t br_bits_left(const br_state *br);
unsigned br_get_bit(br_state *br);
// n single-bit reads (n is capped at 32), the first bit most significant.
uint32_t br_get_bits(br_state *br, int n);
void br_skip_bits(br_state *br, int n);
// Unsigned Exp-Golomb: at most 32 leading zero bits are counted; a value
// that does not fit 32 bits saturates at UINT32_MAX.
uint32_t br_get_ue(br_state *br);
void br_skip_ue(br_state *br);
// Signed Exp-Golomb (k odd -> (k + 1) / 2, k even -> -k / 2).
int64_t br_get_se(br_state *br);

// The part of an H.265 SPS that is read.
struct H265ProfileTierLevel {
    uint8_t profile_space;      // 2 bits
    uint8_t tier_flag;          // 1 bit
    uint8_t profile_idc;        // 5 bits
    uint8_t profile_compatibility_flag[32];
    uint8_t level_idc;          // 8 bits
    uint8_t progressive_source_flag;
    uint8_t interlaced_source_flag;
    uint8_t non_packed_constraint_flag;
    uint8_t frame_only_constraint_flag;
};

struct H265Sps {
    unsigned vps_id;
    int chroma_format_idc;
    int separate_colour_plane_flag;
    int max_sub_layers;
    H265ProfileTierLevel general_ptl;
    H265ProfileTierLevel sub_layer_ptl[7];
    uint8_t sub_layer_profile_present_flag[7];
    uint8_t sub_layer_level_present_flag[7];
    unsigned sps_id;
    uint32_t width;   // pic_width_in_luma_samples
    uint32_t height;  // pic_height_in_luma_samples
    // Conformance (cropping) window, in luma samples; 0 when the SPS has none.
    uint32_t conf_win_left;
    uint32_t conf_win_right;
    uint32_t conf_win_top;
    uint32_t conf_win_bottom;
    // bit_depth_luma_minus8 and bit_depth_chroma_minus8 as coded (valid: 0
    // to 8; the picture size does not depend on them, so they are not
    // checked here).
    uint32_t bit_depth_luma_minus8;
    uint32_t bit_depth_chroma_minus8;
};

#ifdef __cplusplus
extern "C" {
#endif

// Takes `nal_byte` as an H.264 NAL header when its low 5 bits are 1 to 21
// (result 0, *nal_type = that type); otherwise as an H.265 header:
// *nal_type = (byte >> 1) & 0x3F and the result is 1 when that is below 48.
int judge_encodetype(uint8_t nal_byte, int *nal_type);

// Parses the picture size of an H.264 SPS.  `sps` is the SPS without its
// one-byte NAL header; emulation-prevention bytes are removed before reading.
// The size is the cropped (display) size.  Returns 0, or -1 for missing
// arguments (then nothing is written).
int h264_parse_sps(const uint8_t *sps, int len, uint16_t *width, uint16_t *height);

// Parses the picture size of an H.265 SPS NAL unit, its two-byte NAL header
// included.  The size is the picture size less the conformance window.
// Returns 0, or -1 (nothing written) when the unit cannot be converted or
// parsed.
int h265_parse_sps(const uint8_t *nal, int size, int16_t *width, int16_t *height);

// Finds the next NAL unit from byte `offset` on: behind a 3- or 4-byte start
// code, ending at the next start code or at the end of the data.  Fills *nal
// and returns the bytes from `offset` to the end of that unit (so that a
// caller may loop with offset += result); 0 when there is none, -1 for
// missing or invalid arguments.
int analyze_nalu(int codec, const uint8_t *data, int len, int offset, nalu_info_t *nal);

#ifdef __cplusplus
}
#endif

// Returns the 4-byte start code 00 00 00 01 of the last NAL unit of type
// `nal_type` (0 = any type), or null.  Only 4-byte start codes are taken, so
// that the caller may skip 4 bytes to reach the NAL header.  `unused` is
// ignored; `codec` is a NAL_CODEC_ selector (any other matches nothing).
const uint8_t *naluFind_ex(const uint8_t *data, int len, int nal_type, int unused, int codec);

// Copies nal[start .. *end) to dst without emulation-prevention bytes
// (00 00 03 -> 00 00).  Fails with -1 on a forbidden sequence (00 00 followed
// by 00, 01 or 02, or 00 00 03 followed by a byte above 3) and when dst
// (capacity *dst_cap) is too small; a final 00 00 03 drops the 3.  On success
// *end gets the position reached, *dst_cap the bytes written, which is also
// the result.
int nal_to_rbsp(int start, const uint8_t *nal, int *end, uint8_t *dst, int *dst_cap);

// Reads an H.265 SPS from its payload (behind the NAL header, without
// emulation-prevention bytes) up to the bit depths behind the conformance
// window.  0 or -1.
int hevc_parse_sps(br_state *br, H265Sps *sps);
