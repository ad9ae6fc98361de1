/*
 * Locates NAL units in Annex B buffers, strips their emulation-prevention bytes and reads picture
 * size and format from H.264 and H.265 sequence parameter sets. The SPS functions first make a
 * clean copy of the payload, then read it field by field through a bit reader. SPS fields have no
 * markers between them, so every unwanted field must still be consumed with its exact width.
 * Reading past the end yields 1 bits instead of an error, so code that needs a certain length
 * checks the bits left beforehand.
 */
#include "codec/nal_parse.h"

#include <stdio.h>
#include <stdlib.h>

#include "securec.h"

// ---------------------------------------------------------------------------
// Bit reader
// ---------------------------------------------------------------------------

void br_init(br_state *br, const uint8_t *data, size_t bytes)
{
    br->data = data;
    // The size is kept in bits, widened before the multiplication; null data gives an empty
    // reader.
    br->size = data ? (uint64_t)bytes * 8u : 0;
    br->pos = 0;
}

uint64_t br_bits_left(const br_state *br)
{
    return br->pos < br->size ? br->size - br->pos : 0;
}

unsigned br_get_bit(br_state *br)
{
    // The 1 returned past the end is what stops the zero count of an Exp-Golomb code, so a ue(v)
    // read from an exhausted reader gives 0. The position stays put.
    if (br->pos >= br->size) return 1;
    unsigned bit = (br->data[br->pos >> 3] >> (7 - (br->pos & 7))) & 1u;
    br->pos++;
    return bit;
}

uint32_t br_get_bits(br_state *br, int n)
{
    // More than 32 bits would not fit the result; the excess is not consumed either.
    if (n > 32) n = 32;
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | br_get_bit(br);
    return v;
}

void br_skip_bits(br_state *br, int n)
{
    for (int i = 0; i < n; ++i) (void)br_get_bit(br);
}

// Number of leading zero bits of an Exp-Golomb code, at most 32; the
// terminating 1 is consumed when it was seen.
static int br_leading_zeros(br_state *br)
{
    int zeros = 0;
    while (zeros < 32 && br_get_bit(br) == 0) zeros++;
    return zeros;
}

// The code is n zeros, a 1, then n more bits, with the value 2^n - 1 plus those bits: 00101 has
// two zeros and the tail 01, so 3 + 1 = 4. With 32 zeros the sum is at least 2^32 - 1 and is
// clamped to UINT32_MAX.
uint32_t br_get_ue(br_state *br)
{
    int zeros = br_leading_zeros(br);
    if (zeros == 0) return 0;
    uint64_t v = ((uint64_t)1 << zeros) - 1 + br_get_bits(br, zeros);
    return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

// Has to consume the same bits as br_get_ue, or every field after a skipped one would be misread.
void br_skip_ue(br_state *br)
{
    int zeros = br_leading_zeros(br);
    br_skip_bits(br, zeros);
}

// Maps 1, 2, 3, 4 to 1, -1, 2, -2. The result is 64 bits wide because the largest code gives 2^31,
// one more than an int32_t holds.
int64_t br_get_se(br_state *br)
{
    uint32_t k = br_get_ue(br);
    if (k & 1u) return (int64_t)((k >> 1) + 1);
    return -(int64_t)(k >> 1);
}

// ---------------------------------------------------------------------------
// NAL units
// ---------------------------------------------------------------------------

static int nal_type_of(int codec, uint8_t header, int *ok)
{
    *ok = 1;
    // H.264 keeps the type in the low five bits of the header (0x67 gives 7), H.265 in the six
    // bits below the top one (0x42 gives 33).
    if (codec == NAL_CODEC_H264) return header & 0x1F;
    if (codec == NAL_CODEC_H265) return (header >> 1) & 0x3F;
    *ok = 0;
    return -1;
}

// Returns 1 for H.265 and 0 otherwise. The H.264 reading is tried first and wins when the low five
// bits are 1 to 21. A null pointer and an H.265 type of 48 or more also give 0, the latter with
// the type still stored.
int judge_encodetype(uint8_t nal_byte, int *nal_type)
{
    if (!nal_type) {
        printf("%s input para error!\n", "judge_encodetype");
        return 0;
    }
    int h264_type = nal_byte & 0x1F;
    if (h264_type >= 1 && h264_type <= 21) {
        *nal_type = h264_type;
        return 0;
    }
    *nal_type = (nal_byte >> 1) & 0x3F;
    return *nal_type < 48 ? 1 : 0;
}

// Returns the last matching unit, not the first, as a pointer to its start code. Only 4-byte start
// codes count; a `nal_type` of 0 matches any type, and an unknown codec matches nothing.
const uint8_t *naluFind_ex(const uint8_t *data, int len, int nal_type, int unused, int codec)
{
    (void)unused;
    if (!data || len < 6) return nullptr;
    const uint8_t *found = nullptr;
    int i = 0;
    // The bound leaves room for the start code, the header byte and at least one byte behind it.
    while (i < len - 5) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
            int ok = 0;
            int type = nal_type_of(codec, data[i + 4], &ok);
            if (ok && (nal_type == 0 || type == nal_type)) found = data + i;
            i += 5;
            continue;
        }
        i++;
    }
    return found;
}

// Position of the next start code at or after `from` (of its first zero; a
// zero byte in front of 00 00 01 makes it a 4-byte code), or -1.
static int next_start_code(const uint8_t *d, int len, int from)
{
    for (int i = from; i + 2 < len; ++i) {
        if (d[i + 2] > 1) {
            // With the loop's own step this advances three bytes, to the first position that can
            // still match.
            i += 2;  // none of i, i+1, i+2 can start 00 00 01
            continue;
        }
        // The preceding zero counts only when it lies at or after `from`, so the result is never
        // in front of it. For 00 00 00 01 at offset 10 the match is at 11 and 10 is returned.
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return (i > from && d[i - 1] == 0) ? i - 1 : i;
    }
    return -1;
}

// Finds the first non-empty unit at or after `offset`. The result is the distance from `offset` to
// the end of that unit, so a caller adds it to the offset to continue; 0 means no further unit, -1
// bad arguments. The unit's data points into the input and is not copied.
int analyze_nalu(int codec, const uint8_t *data, int len, int offset, nalu_info_t *nal)
{
    if (!data || !nal) {
        printf("%d: Input parameters is error!\n", 77);
        return -1;
    }
    if (len < 0 || offset < 0 || offset > len) return -1;
    int pos = offset;
    for (;;) {
        int sc = next_start_code(data, len, pos);
        if (sc < 0) return 0;
        // The third byte tells the two forms apart: it is 1 in 00 00 01 and 0 in 00 00 00 01.
        int begin = sc + ((data[sc + 2] == 1) ? 3 : 4);
        if (begin >= len) return 0;
        // The unit runs up to the next start code or the end of the buffer. Zeros beyond the one
        // that belongs to a 4-byte start code stay in the unit.
        int end = next_start_code(data, len, begin);
        if (end < 0) end = len;
        if (end == begin) {  // an empty unit: two start codes back to back
            pos = begin;
            continue;
        }
        int ok = 0;
        int type = nal_type_of(codec, data[begin], &ok);
        nal->type = ok ? (uint8_t)type : 0;
        nal->size = end - begin;
        nal->data = data + begin;
        return end - offset;
    }
}

// `start` skips the header bytes. On success `*end` becomes the input position reached and
// `*dst_cap` the bytes written; on failure both keep their values, though `dst` may already be
// partly filled.
int nal_to_rbsp(int start, const uint8_t *nal, int *end, uint8_t *dst, int *dst_cap)
{
    if (!nal || !end || !dst || !dst_cap || start < 0 || *end < start || *dst_cap < 0) return -1;
    const int stop = *end;
    const int cap = *dst_cap;
    int zeros = 0;
    int written = 0;
    int i = start;
    for (; i < stop; ++i) {
        uint8_t b = nal[i];
        if (zeros >= 2) {
            // Inside a unit, two zeros may be followed by 03 or a larger byte only. 00, 01 or 02
            // there would imitate a start code or break the escaping, so the unit is rejected.
            if (b < 3) return -1;
            if (b == 3) {
                if (i + 1 >= stop) {  // a final emulation byte ends the unit
                    i++;
                    break;
                }
                // An escape is valid only in front of 00 to 03: 00 00 03 01 becomes 00 00 01,
                // while 00 00 03 04 is refused.
                if (nal[i + 1] > 3) return -1;
                zeros = 0;
                continue;
            }
        }
        if (written >= cap) return -1;
        dst[written++] = b;
        zeros = (b == 0) ? zeros + 1 : 0;
    }
    *end = i;
    *dst_cap = written;
    return written;
}

// ---------------------------------------------------------------------------
// H.264 SPS
// ---------------------------------------------------------------------------

// Bytes of an SPS that are looked at: every field read here lies well within
// them, so a huge unit from a hostile peer costs no huge copy.
static const int SPS_MAX_BYTES = 64 * 1024;

// Copies an RBSP without its emulation-prevention bytes (any 03 behind two
// zero bytes), the way a decoder reads a NAL unit.  Never fails.
static size_t strip_emulation_prevention(const uint8_t *src, size_t len, uint8_t *dst)
{
    // Unlike nal_to_rbsp this accepts malformed escapes. The output never outgrows the input, so
    // `dst` needs `len` bytes.
    size_t out = 0;
    int zeros = 0;
    for (size_t i = 0; i < len; ++i) {
        if (zeros >= 2 && src[i] == 3) {
            zeros = 0;
            continue;
        }
        dst[out++] = src[i];
        zeros = (src[i] == 0) ? zeros + 1 : 0;
    }
    return out;
}

// Profiles whose SPS carries chroma format, bit depths and scaling lists. A wrong answer here
// shifts every later field, the picture size included.
static int h264_has_chroma_info(uint32_t profile_idc)
{
    switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135: case 144:
        return 1;
    default:
        return 0;
    }
}

static void h264_skip_scaling_list(br_state *br, int entries)
{
    // The entries are not kept, but they must be followed: once `next` becomes 0 the list holds no
    // more deltas, so its coded length depends on its values.
    int64_t last = 8, next = 8;
    for (int j = 0; j < entries; ++j) {
        if (next != 0) {
            int64_t delta = br_get_se(br);
            // Wraps into 0 to 255 for negative sums too: 8 with a delta of -10 is -2 and becomes
            // 254.
            next = ((last + delta) % 256 + 256) % 256;
        }
        if (next != 0) last = next;
    }
}

// Clamps a computed picture dimension into 16 bits; 0 when it makes no sense.
static uint16_t dimension16(int64_t v)
{
    return (v > 0 && v <= 0xFFFF) ? (uint16_t)v : 0;
}

// `sps` starts at profile_idc, behind the NAL header byte. The result is 0 even when a dimension
// is unusable; that dimension is then 0, so callers have to test the values as well.
int h264_parse_sps(const uint8_t *sps, int len, uint16_t *width, uint16_t *height)
{
    if (!sps || len <= 0 || !width || !height) return -1;
    if (len > SPS_MAX_BYTES) len = SPS_MAX_BYTES;
    uint8_t *rbsp = (uint8_t *)malloc((size_t)len);
    if (!rbsp) return -1;
    size_t rbsp_len = strip_emulation_prevention(sps, (size_t)len, rbsp);

    br_state br;
    br_init(&br, rbsp, rbsp_len);
    uint32_t profile_idc = br_get_bits(&br, 8);
    br_skip_bits(&br, 16);  // constraint flags, level_idc
    br_skip_ue(&br);        // seq_parameter_set_id

    uint32_t chroma_format_idc = 1;
    unsigned separate_colour_plane = 0;
    if (h264_has_chroma_info(profile_idc)) {
        chroma_format_idc = br_get_ue(&br);
        if (chroma_format_idc == 3) separate_colour_plane = br_get_bit(&br);
        br_skip_ue(&br);        // bit_depth_luma_minus8
        br_skip_ue(&br);        // bit_depth_chroma_minus8
        br_skip_bits(&br, 1);   // qpprime_y_zero_transform_bypass_flag
        if (br_get_bit(&br)) {  // seq_scaling_matrix_present_flag
            // The first six lists are 4x4 with 16 entries, the rest 8x8 with 64; 4:4:4 has four
            // more of the latter.
            int lists = (chroma_format_idc != 3) ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                if (br_get_bit(&br)) h264_skip_scaling_list(&br, i < 6 ? 16 : 64);
            }
        }
    }

    br_skip_ue(&br);  // log2_max_frame_num_minus4
    uint32_t poc_type = br_get_ue(&br);
    if (poc_type == 0) {
        br_skip_ue(&br);  // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
        br_skip_bits(&br, 1);  // delta_pic_order_always_zero_flag
        br_skip_ue(&br);       // offset_for_non_ref_pic
        br_skip_ue(&br);       // offset_for_top_to_bottom_field
        uint32_t cycle = br_get_ue(&br);
        if (cycle > 255) cycle = 255;  // the largest count a valid SPS holds
        for (uint32_t i = 0; i < cycle; ++i) br_skip_ue(&br);
    }

    br_skip_ue(&br);       // max_num_ref_frames
    br_skip_bits(&br, 1);  // gaps_in_frame_num_value_allowed_flag
    // Sizes are coded in 16-pixel macroblocks minus 1, so 119 gives 1920. 64-bit arithmetic keeps
    // the largest code from overflowing.
    int64_t w = ((int64_t)br_get_ue(&br) + 1) * 16;
    int64_t map_units = (int64_t)br_get_ue(&br) + 1;
    unsigned frame_mbs_only = br_get_bit(&br);
    // Without frame_mbs_only a map unit covers two macroblock rows, hence the factor 2. 68 units
    // of frame coding give 1088 lines.
    int64_t h = map_units * 16 * (2 - (int64_t)frame_mbs_only);
    if (!frame_mbs_only) br_skip_bits(&br, 1);  // mb_adaptive_frame_field_flag
    br_skip_bits(&br, 1);                       // direct_8x8_inference_flag

    if (br_get_bit(&br)) {  // frame_cropping_flag
        int64_t left = br_get_ue(&br);
        int64_t right = br_get_ue(&br);
        int64_t top = br_get_ue(&br);
        int64_t bottom = br_get_ue(&br);
        // Crop units follow the chroma sampling (4:2:0 -> 2 x 2, 4:2:2 ->
        // 2 x 1, 4:4:4 and monochrome -> 1 x 1), the vertical unit doubled
        // for field coding.
        int64_t sub_w = 1, sub_h = 1;
        if (!separate_colour_plane && chroma_format_idc == 1) sub_w = 2, sub_h = 2;
        if (!separate_colour_plane && chroma_format_idc == 2) sub_w = 2, sub_h = 1;
        // Continuing with 1088 lines of 4:2:0 frame coding, a bottom offset of 4 removes 2 * 4 = 8
        // and leaves 1080. Excessive cropping goes negative, which dimension16 turns into 0.
        w -= sub_w * (left + right);
        h -= sub_h * (2 - (int64_t)frame_mbs_only) * (top + bottom);
    }
    free(rbsp);
    *width = dimension16(w);
    *height = dimension16(h);
    return 0;
}

// ---------------------------------------------------------------------------
// H.265 SPS
// ---------------------------------------------------------------------------

// Profile, tier and compatibility part of a profile_tier_level record (88
// bits); the caller checked that they are present.
static void hevc_read_ptl(br_state *br, H265ProfileTierLevel *ptl)
{
    ptl->profile_space = (uint8_t)br_get_bits(br, 2);
    ptl->tier_flag = (uint8_t)br_get_bit(br);
    ptl->profile_idc = (uint8_t)br_get_bits(br, 5);
    for (int i = 0; i < 32; ++i) {
        ptl->profile_compatibility_flag[i] = (uint8_t)br_get_bit(br);
        // A profile of 0 is replaced by the lowest compatibility flag set above index 0; once it
        // is non-zero, later flags no longer change it.
        if (ptl->profile_idc == 0 && i > 0 && ptl->profile_compatibility_flag[i]) ptl->profile_idc = (uint8_t)i;
    }
    ptl->progressive_source_flag = (uint8_t)br_get_bit(br);
    ptl->interlaced_source_flag = (uint8_t)br_get_bit(br);
    ptl->non_packed_constraint_flag = (uint8_t)br_get_bit(br);
    ptl->frame_only_constraint_flag = (uint8_t)br_get_bit(br);
    br_skip_bits(br, 44);  // reserved / further constraint flags
}

// Expects the reader behind the two NAL header bytes, on data without emulation-prevention bytes.
// On -1 the structure may be partly filled, so its contents count only after a result of 0.
int hevc_parse_sps(br_state *br, H265Sps *sps)
{
    if (!br || !sps) return -1;
    sps->vps_id = br_get_bits(br, 4);
    if (sps->vps_id > 15) {
        printf("VPS id out of range: %u\n", sps->vps_id);
        return -1;
    }
    sps->max_sub_layers = (int)br_get_bits(br, 3) + 1;
    // The count is coded minus 1 in three bits, so only the code 7, giving 8, is refused.
    if (sps->max_sub_layers > 7) {
        printf("sps_max_sub_layers out of range: %d\n", sps->max_sub_layers);
        return -1;
    }
    br_skip_bits(br, 1);  // sps_temporal_id_nesting_flag

    if (br_bits_left(br) < 88) {
        printf("PTL information too short\n");
        return -1;
    }
    hevc_read_ptl(br, &sps->general_ptl);
    // 24 bits are the level byte plus the 16 bits of flags and padding that follow when there are
    // sub-layers.
    if (br_bits_left(br) < 24) {
        printf("PTL information too short\n");
        return -1;
    }
    sps->general_ptl.level_idc = (uint8_t)br_get_bits(br, 8);

    const int sub_layers = sps->max_sub_layers - 1;
    // The flags of all sub-layers come before the first sub-layer's data, so they are collected
    // here and used in a second loop.
    for (int i = 0; i < sub_layers; ++i) {
        sps->sub_layer_profile_present_flag[i] = (uint8_t)br_get_bit(br);
        sps->sub_layer_level_present_flag[i] = (uint8_t)br_get_bit(br);
    }
    if (sub_layers > 0) {
        // The flag pairs are padded to eight: two sub-layers leave six pairs to skip.
        for (int i = sub_layers; i < 8; ++i) br_skip_bits(br, 2);  // reserved_zero_2bits
    }
    for (int i = 0; i < sub_layers; ++i) {
        if (sps->sub_layer_profile_present_flag[i]) {
            if (br_bits_left(br) < 88) {
                printf("PTL information for sublayer %i too short\n", i);
                return -1;
            }
            hevc_read_ptl(br, &sps->sub_layer_ptl[i]);
        }
        if (sps->sub_layer_level_present_flag[i]) {
            if (br_bits_left(br) < 8) {
                printf("Not enough data for sublayer %i level_idc\n", i);
                return -1;
            }
            sps->sub_layer_ptl[i].level_idc = (uint8_t)br_get_bits(br, 8);
        }
    }

    uint32_t sps_id = br_get_ue(br);
    if (sps_id > 31) {
        printf("SPS id out of range: %d\n", (int)(sps_id > 0x7FFFFFFF ? 0x7FFFFFFF : sps_id));
        return -1;
    }
    sps->sps_id = sps_id;
    uint32_t chroma = br_get_ue(br);
    if (chroma > 3) {
        printf("chroma_format_idc %d is invalid\n", (int)(chroma > 0x7FFFFFFF ? 0x7FFFFFFF : chroma));
        return -1;
    }
    sps->chroma_format_idc = (int)chroma;
    sps->separate_colour_plane_flag = 0;
    if (chroma == 3) {
        sps->separate_colour_plane_flag = (int)br_get_bit(br);
        // Separately coded planes are treated like monochrome, which makes the crop units below 1
        // x 1. A caller that wants the coded 3 has to check the plane flag.
        if (sps->separate_colour_plane_flag) sps->chroma_format_idc = 0;
    }
    sps->width = br_get_ue(br);
    sps->height = br_get_ue(br);

    sps->conf_win_left = sps->conf_win_right = sps->conf_win_top = sps->conf_win_bottom = 0;
    if (br_get_bit(br)) {  // conformance_window_flag
        // Offsets count in chroma samples: 4:2:0 -> 2 x 2, 4:2:2 -> 2 x 1,
        // 4:4:4 and monochrome -> 1 x 1.
        uint64_t sub_w = (sps->chroma_format_idc == 1 || sps->chroma_format_idc == 2) ? 2 : 1;
        uint64_t sub_h = (sps->chroma_format_idc == 1) ? 2 : 1;
        // Each declarator is evaluated in full before the next, so the offsets are read in stream
        // order: left, right, top, bottom.
        uint64_t l = br_get_ue(br), r = br_get_ue(br), t = br_get_ue(br), b = br_get_ue(br);
        // Scaling can double a 32-bit code, so the product is formed in 64 bits and clamped.
        sps->conf_win_left = (uint32_t)(l * sub_w > UINT32_MAX ? UINT32_MAX : l * sub_w);
        sps->conf_win_right = (uint32_t)(r * sub_w > UINT32_MAX ? UINT32_MAX : r * sub_w);
        sps->conf_win_top = (uint32_t)(t * sub_h > UINT32_MAX ? UINT32_MAX : t * sub_h);
        sps->conf_win_bottom = (uint32_t)(b * sub_h > UINT32_MAX ? UINT32_MAX : b * sub_h);
    }
    sps->bit_depth_luma_minus8 = br_get_ue(br);
    sps->bit_depth_chroma_minus8 = br_get_ue(br);
    return 0;
}

// `nal` includes the two header bytes. Width and height are written only on success; every failure
// leaves them untouched.
int h265_parse_sps(const uint8_t *nal, int size, int16_t *width, int16_t *height)
{
    if (!nal || size <= 0 || !width || !height) return -1;
    if (size > SPS_MAX_BYTES) size = SPS_MAX_BYTES;
    uint8_t *rbsp = (uint8_t *)malloc((size_t)size);
    if (!rbsp) return -1;
    int end = size;
    int cap = size;
    // Also refuses a one-byte unit, whose end lies in front of the start offset 2.
    if (nal_to_rbsp(2, nal, &end, rbsp, &cap) < 0) {
        free(rbsp);
        return -1;
    }
    br_state br;
    br_init(&br, rbsp, (size_t)cap);
    H265Sps sps;
    memset_s(&sps, sizeof(sps), 0, sizeof(sps));
    int ret = hevc_parse_sps(&br, &sps);
    // Freed before the result is tested, so both outcomes release the copy; `sps` holds nothing
    // that points into it.
    free(rbsp);
    if (ret != 0) return -1;

    // Signed 64-bit differences let a window larger than the picture go negative and fail the
    // range check instead of wrapping.
    int64_t w = (int64_t)sps.width - (int64_t)sps.conf_win_left - (int64_t)sps.conf_win_right;
    int64_t h = (int64_t)sps.height - (int64_t)sps.conf_win_top - (int64_t)sps.conf_win_bottom;
    if (w <= 0 || w > INT16_MAX || h <= 0 || h > INT16_MAX) {
        printf("picture size out of range: %lld x %lld\n", (long long)w, (long long)h);
        return -1;
    }
    *width = (int16_t)w;
    *height = (int16_t)h;
    return 0;
}
