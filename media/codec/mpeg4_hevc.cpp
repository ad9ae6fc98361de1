/*
 * Splits an Annex B access unit into parameter sets, which go into the caller's record, and other
 * units, which go to the output behind a 4-byte length. The conversion clears the record, then the
 * Annex B walk hands each unit to one handler that either stores or writes it. Stored sets lie
 * back to back in the record's data, and the entries point into that array. Saving the
 * configuration record afterwards only reads what the last conversion or explicit stores left
 * there.
 */
#include "codec/mpeg4_hevc.h"

#include "codec/mpeg4_avc.h"
#include "codec/nal_parse.h"
#include "securec.h"

namespace {

// Walk state handed to convert_unit through the handler's void pointer. `written` is both the next
// output offset and the final result; `failed` is never reset once set, so one bad unit voids the
// whole conversion.
struct Convert {
    mpeg4_hevc_t *hevc;
    uint8_t *out;
    size_t size;
    size_t written;
    bool failed;
};

// The general profile, tier and level of a VPS (its profile_tier_level
// starts at byte 6 of the unit without emulation-prevention bytes).
void read_vps_ptl(mpeg4_hevc_t *h, const uint8_t *p, size_t n)
{
    // 18 bytes are the 6 in front of profile_tier_level plus its 12 general bytes: 1 for space,
    // tier and profile, 4 of compatibility flags, 6 of constraint flags and 1 for the level.
    uint8_t rbsp[18];
    size_t out = 0;
    int zeros = 0;
    for (size_t i = 0; i < n && out < sizeof(rbsp); ++i) {
        // A 03 behind two zeros is dropped and the count starts again, so 00 00 03 01 becomes 00
        // 00 01. Without this the fixed offsets below would shift.
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        rbsp[out++] = p[i];
    }
    // A VPS too short to hold the level leaves all these fields as they were.
    if (out < 18) return;
    h->general_profile_space = (uint8_t)(rbsp[6] >> 6);
    h->general_tier_flag = (uint8_t)((rbsp[6] >> 5) & 1);
    h->general_profile_idc = (uint8_t)(rbsp[6] & 0x1F);
    h->general_profile_compatibility_flags =
        ((uint32_t)rbsp[7] << 24) | ((uint32_t)rbsp[8] << 16) | ((uint32_t)rbsp[9] << 8) | rbsp[10];
    uint64_t c = 0;
    for (int i = 11; i <= 16; ++i) c = (c << 8) | rbsp[i];
    h->general_constraint_indicator_flags = c;
    h->general_level_idc = rbsp[17];
}

// Chroma format and bit depths of an SPS NAL unit (two header bytes
// first).  An SPS that cannot be read leaves the record's values as they
// are (4:2:0, 8 bits after the reset of each conversion); so does a depth
// the record's 3 bits cannot hold.
void read_sps_format(mpeg4_hevc_t *h, const uint8_t *p, size_t n)
{
    uint8_t rbsp[256];
    int end = n < sizeof(rbsp) ? (int)n : (int)sizeof(rbsp);
    int cap = (int)sizeof(rbsp);
    // The converter starts behind the two header bytes and overwrites `cap` with the number of
    // bytes produced, which is the length the bit reader gets. Only the first 256 bytes of a
    // longer SPS are looked at.
    if (n < 3 || nal_to_rbsp(2, p, &end, rbsp, &cap) < 0) return;
    br_state br;
    br_init(&br, rbsp, (size_t)cap);
    H265Sps sps;
    memset_s(&sps, sizeof(sps), 0, sizeof(sps));
    if (hevc_parse_sps(&br, &sps) != 0) return;
    // Both depths are checked before the first assignment, so the three format fields change
    // together or not at all.
    if (sps.bit_depth_luma_minus8 > 7 || sps.bit_depth_chroma_minus8 > 7) return;
    // The parser reports the chroma array type (0 for separate colour
    // planes); the record wants the coded chroma_format_idc.
    h->chromaFormat = (uint8_t)(sps.separate_colour_plane_flag ? 3 : sps.chroma_format_idc);
    h->bitDepthLumaMinus8 = (uint8_t)sps.bit_depth_luma_minus8;
    h->bitDepthChromaMinus8 = (uint8_t)sps.bit_depth_chroma_minus8;
}

bool has_type(const mpeg4_hevc_t *h, int type)
{
    for (int i = 0; i < h->numOfNalus; ++i)
        if (h->nalu[i].type == type) return true;
    return false;
}

// Appends one set without looking for duplicates. The room checks come first, so a refused set
// changes neither the entries nor the profile and format fields.
bool store(mpeg4_hevc_t *h, int type, const uint8_t *p, size_t n)
{
    if (h->numOfNalus >= 64 || n > 0xFFFF) return false;
    size_t at = 0;
    if (h->numOfNalus > 0) {
        const mpeg4_hevc_nalu_t &prev = h->nalu[h->numOfNalus - 1];
        // The next free offset is the end of the last entry: a set at offset 24 with 40 bytes puts
        // the next one at 64. This holds only while entries are appended in order.
        at = (size_t)(prev.data - h->data) + prev.bytes;
    }
    if (at + n >= sizeof(h->data)) return false;  // one byte to spare
    if (type == 32) {
        if (n > 3) {
            // Byte 3 of a VPS ends with three bits of sub-layer count minus 1 and the nesting
            // flag: 0x05 gives 3 layers, nested. With several VPS units the largest count is kept.
            const uint8_t layers = (uint8_t)(((p[3] >> 1) & 7) + 1);
            if (layers > h->numTemporalLayers) h->numTemporalLayers = layers;
            if (p[3] & 1) h->temporalIdNested = 1;
        }
        read_vps_ptl(h, p, n);
    }
    // The first SPS of the access unit describes the picture format.
    if (type == 33 && !has_type(h, 33)) read_sps_format(h, p, n);
    memcpy_s(h->data + at, sizeof(h->data) - at, p, n);
    mpeg4_hevc_nalu_t &e = h->nalu[h->numOfNalus++];
    // convert_unit keeps parameter sets out of the samples, which is what a completeness of 1
    // declares to a reader.
    e.array_completeness = 1;
    e.type = (uint8_t)type;
    e.bytes = (uint16_t)n;
    e.data = h->data + at;
    return true;
}

// Returns 0 even after a failure, so the walk goes on and later parameter sets are still stored.
// Reading p[0] relies on the walk skipping empty units.
int convert_unit(void *param, const uint8_t *p, size_t n)
{
    auto *c = (Convert *)param;
    const int type = (p[0] >> 1) & 0x3F;
    if (type >= 16 && type <= 23) c->hevc->constantFrameRate = 4;
    if (type >= 32 && type <= 34) {
        if (!store(c->hevc, type, p, n)) c->failed = true;
        return 0;
    }
    if (c->written + 4 + n > c->size) {
        c->failed = true;
        return 0;
    }
    uint8_t *o = c->out + c->written;
    // Big-endian length in 4 bytes, matching the lengthSizeMinusOne of 3 that the clear puts in
    // the record.
    o[0] = (uint8_t)(n >> 24);
    o[1] = (uint8_t)(n >> 16);
    o[2] = (uint8_t)(n >> 8);
    o[3] = (uint8_t)n;
    memcpy_s(o + 4, c->size - c->written - 4, p, n);
    c->written += 4 + n;
    return 0;
}

}  // namespace

extern "C" {

int hevc_annexbtomp4(mpeg4_hevc_t *h, const void *data, size_t bytes, void *out, size_t size)
{
    if (h == nullptr || data == nullptr || out == nullptr) return 0;
    // Must come before the walk: it also removes the IRAP mark of the previous access unit, which
    // convert_unit only ever sets.
    hevc_parameter_sets_clear(h);
    Convert c{h, (uint8_t *)out, size, 0, false};
    mpeg4_annexb_walk((const uint8_t *)data, bytes, convert_unit, &c);
    return c.failed ? 0 : (int)c.written;
}

void hevc_parameter_sets_clear(mpeg4_hevc_t *h)
{
    if (h == nullptr) return;
    h->configurationVersion = 1;
    h->general_profile_compatibility_flags = 0xFFFFFFFF;
    h->general_constraint_indicator_flags = 0xFFFFFFFFFFull;
    h->min_spatial_segmentation_idc = 0;
    // 1 means 4:2:0, the value that stays when no SPS can be read.
    h->chromaFormat = 1;
    h->bitDepthLumaMinus8 = 0;
    h->bitDepthChromaMinus8 = 0;
    h->avgFrameRate = 0;
    h->constantFrameRate = 0;
    h->numTemporalLayers = 0;
    h->temporalIdNested = 0;
    h->lengthSizeMinusOne = 3;
    h->numOfNalus = 0;
}

// Nothing is cleared here, so a caller starting a new group of sets calls
// hevc_parameter_sets_clear first; a set stored twice appears twice in the saved record.
int hevc_parameter_set_store(mpeg4_hevc_t *h, const uint8_t *nalu, size_t bytes)
{
    if (h == nullptr || nalu == nullptr || bytes == 0) return -1;
    const int type = (nalu[0] >> 1) & 0x3F;
    if (type < 32 || type > 34) return -1;
    return store(h, type, nalu, bytes) ? type : -1;
}

int mpeg4_hevc_has_parameter_sets(const mpeg4_hevc_t *h)
{
    if (h == nullptr) return 0;
    bool vps = false, sps = false, pps = false;
    for (int i = 0; i < h->numOfNalus; ++i) {
        vps = vps || h->nalu[i].type == 32;
        sps = sps || h->nalu[i].type == 33;
        pps = pps || h->nalu[i].type == 34;
    }
    return vps && sps && pps;
}

int mpeg4_hevc_decoder_configuration_record_save(const mpeg4_hevc_t *h, uint8_t *out, size_t size)
{
    // 23 bytes are the fixed part up to and including the array count, so the writes before the
    // loop need no further checks.
    if (h == nullptr || out == nullptr || size < 23) return 0;
    size_t pos = 0;
    out[pos++] = 1;
    out[pos++] = (uint8_t)(((h->general_profile_space & 3) << 6) | ((h->general_tier_flag & 1) << 5) |
                           (h->general_profile_idc & 0x1F));
    for (int s = 24; s >= 0; s -= 8) out[pos++] = (uint8_t)(h->general_profile_compatibility_flags >> s);
    for (int s = 40; s >= 0; s -= 8) out[pos++] = (uint8_t)(h->general_constraint_indicator_flags >> s);
    out[pos++] = h->general_level_idc;
    // The reserved bits around the short fields are written as ones, here the four above a 12-bit
    // value.
    const uint16_t seg = (uint16_t)(0xF000 | (h->min_spatial_segmentation_idc & 0x0FFF));
    out[pos++] = (uint8_t)(seg >> 8);
    out[pos++] = (uint8_t)seg;
    out[pos++] = (uint8_t)(0xFC | (h->parallelismType & 3));
    out[pos++] = (uint8_t)(0xFC | (h->chromaFormat & 3));
    out[pos++] = (uint8_t)(0xF8 | (h->bitDepthLumaMinus8 & 7));
    out[pos++] = (uint8_t)(0xF8 | (h->bitDepthChromaMinus8 & 7));
    out[pos++] = (uint8_t)(h->avgFrameRate >> 8);
    out[pos++] = (uint8_t)h->avgFrameRate;
    // The mask of 3 drops the IRAP mark (value 4), which therefore never reaches the written
    // record.
    out[pos++] = (uint8_t)(((h->constantFrameRate & 3) << 6) | ((h->numTemporalLayers & 7) << 3) |
                           ((h->temporalIdNested & 1) << 2) | (h->lengthSizeMinusOne & 3));
    // The place of the array count is kept free and filled in last, because types without an entry
    // get no array.
    const size_t arrays_at = pos++;
    uint8_t arrays = 0;
    static const uint8_t kOrder[] = {32, 33, 34, 39, 40};
    for (uint8_t type : kOrder) {
        int count = 0;
        uint8_t completeness = 0;
        for (int i = 0; i < h->numOfNalus; ++i) {
            if (h->nalu[i].type != type) continue;
            ++count;
            completeness = h->nalu[i].array_completeness;
        }
        if (count == 0) continue;
        // A result of 0 from here on can leave a partly written record in `out`. One 24-byte VPS
        // needs 3 bytes of array header, 2 of length and its 24 bytes, 29 in all.
        if (pos + 3 > size) return 0;
        out[pos++] = (uint8_t)(((completeness & 1) << 7) | (type & 0x3F));
        out[pos++] = (uint8_t)(count >> 8);
        out[pos++] = (uint8_t)count;
        for (int i = 0; i < h->numOfNalus; ++i) {
            if (h->nalu[i].type != type) continue;
            const size_t n = h->nalu[i].bytes;
            if (pos + 2 + n > size) return 0;
            out[pos++] = (uint8_t)(n >> 8);
            out[pos++] = (uint8_t)n;
            memcpy_s(out + pos, size - pos, h->nalu[i].data, n);
            pos += n;
        }
        ++arrays;
    }
    out[arrays_at] = arrays;
    return (int)pos;
}

}  // extern "C"
