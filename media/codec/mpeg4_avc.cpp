/*
 * Converts H.264 between Annex B start codes and the length-prefixed units of MP4, and reads and
 * writes the AVC decoder configuration record. An mpeg4_avc_t collects the SPS and PPS on the way:
 * mpeg4_annexb_walk cuts the units out, convert_unit passes each to h264_update_avc and appends it
 * to the output, and write_record turns the collected sets into a record. The sets lie packed in
 * the one avc->data buffer, and the entries point into it. A plain copy of the structure would
 * therefore still point into the source.
 */
#include "codec/mpeg4_avc.h"

#include <string.h>

#include "codec/mpeg4_bits.h"
#include "securec.h"

namespace {

// Profiles whose SPS carries chroma format and bit depths, and whose record
// ends with the extension holding them.
bool high_profile(uint8_t profile)
{
    switch (profile) {
    case 44: case 83: case 86: case 100: case 110: case 118: case 122: case 128: case 134: case 138: case 139:
    case 244:
        return true;
    default:
        return false;
    }
}

// Copies up to `cap` bytes of the unit without emulation-prevention bytes.
size_t unescape(const uint8_t *p, size_t n, uint8_t *dst, size_t cap)
{
    // A 3 behind two zeros is dropped and the zero count starts again, so 00 00 03 01 becomes 00
    // 00 01. The cap counts bytes written, not bytes read.
    size_t out = 0;
    int zeros = 0;
    for (size_t i = 0; i < n && out < cap; ++i) {
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        dst[out++] = p[i];
    }
    return out;
}

// ue(v) from a bit cursor; -1 for 32 or more leading zeros or the end.
int64_t read_ue(mpeg4_bits_t *b)
{
    // Counts the zeros before the first 1 bit, then reads as many bits again. For 00101 that is
    // two zeros and the rest 01, which gives 4 - 1 + 1 = 4.
    int zeros = 0;
    while (mpeg4_bits_remain(b) > 0 && mpeg4_bits_read_n(b, 1) == 0) {
        if (++zeros >= 32) return -1;
    }
    if (b->error) return -1;
    const uint64_t rest = mpeg4_bits_read_n(b, zeros);
    if (b->error) return -1;
    return (int64_t)((1ull << zeros) - 1 + rest);
}

// Reads chroma format and bit depths of a High-profile SPS into the record.
void read_high_fields(mpeg4_avc_t *avc, const uint8_t *sps, size_t bytes)
{
    // Defaults are 4:2:0 with 8-bit samples. They stay in place for other profiles and whenever
    // parsing fails, because the parsed values are stored together at the very end.
    avc->chroma_format_idc = 1;
    avc->bit_depth_luma_minus8 = 0;
    avc->bit_depth_chroma_minus8 = 0;
    if (bytes < 5 || !high_profile(sps[1])) return;
    // The wanted fields stand near the front of the SPS, so a 64-byte prefix is enough.
    uint8_t rbsp[64];
    const size_t n = unescape(sps, bytes, rbsp, sizeof(rbsp));
    mpeg4_bits_t b;
    // Skips the unit header, profile, compatibility and level bytes. n - 4 cannot wrap: a High
    // profile byte is not zero, so the earliest byte unescape can drop is the fifth.
    mpeg4_bits_init(&b, rbsp + 4, n - 4);
    if (read_ue(&b) < 0) return;  // seq_parameter_set_id
    const int64_t chroma = read_ue(&b);
    if (chroma < 0 || chroma > 3) return;
    // This flag is present only for 4:4:4. Leaving it unread would shift both bit depths by one
    // bit.
    if (chroma == 3) mpeg4_bits_read_n(&b, 1);  // separate_colour_plane_flag
    const int64_t luma = read_ue(&b);
    const int64_t chroma_depth = read_ue(&b);
    if (b.error || luma < 0 || luma > 6 || chroma_depth < 0 || chroma_depth > 6) return;
    avc->chroma_format_idc = (uint8_t)chroma;
    avc->bit_depth_luma_minus8 = (uint8_t)luma;
    avc->bit_depth_chroma_minus8 = (uint8_t)chroma_depth;
}

// End of the stored bytes: behind whichever entry ends furthest in data.
size_t stored_end(const mpeg4_avc_t *avc)
{
    // SPS and PPS share the buffer in order of arrival, so the last entry of either list need not
    // be the last in memory. Returns 0 when nothing is stored.
    size_t end = 0;
    for (int i = 0; i < avc->nb_sps; ++i) {
        size_t e = (size_t)(avc->sps[i].data - avc->data) + avc->sps[i].bytes;
        if (e > end) end = e;
    }
    for (int i = 0; i < avc->nb_pps; ++i) {
        size_t e = (size_t)(avc->pps[i].data - avc->data) + avc->pps[i].bytes;
        if (e > end) end = e;
    }
    return end;
}

// The id follows four fixed bytes in an SPS and one in a PPS. An SPS too short to reach its id
// counts as id 0.
int64_t sps_id(const uint8_t *nalu, size_t bytes) { return bytes < 5 ? 0 : h264_read_ue(nalu, bytes, 4); }
int64_t pps_id(const uint8_t *nalu, size_t bytes) { return h264_read_ue(nalu, bytes, 1); }

// Replaces entry `e` by the unit: the bytes behind it move by the change
// in length.  False when there is no room.
bool replace_entry(mpeg4_avc_t *avc, mpeg4_avc_nalu_t *e, const uint8_t *nalu, size_t bytes)
{
    // The unit must not lie inside avc->data, since the move below could shift it before it is
    // copied.
    const size_t at = (size_t)(e->data - avc->data);
    const size_t old_end = at + e->bytes;
    const size_t end = stored_end(avc);
    if (bytes != e->bytes) {
        // Tested before anything is moved, so a refusal leaves the record as it was.
        if (end - e->bytes + bytes > sizeof(avc->data)) return false;
        memmove_s(avc->data + at + bytes, sizeof(avc->data) - at - bytes, avc->data + old_end, end - old_end);
        const ptrdiff_t diff = (ptrdiff_t)bytes - (ptrdiff_t)e->bytes;
        // Entries behind the old one follow their bytes. If a 10-byte set at offset 0 grows to 12,
        // a neighbour at offset 10 moves to 12. The replaced entry keeps its place, because stored
        // entries are never empty and it therefore starts before old_end.
        for (int i = 0; i < avc->nb_sps; ++i)
            if (avc->sps[i].data >= avc->data + old_end) avc->sps[i].data += diff;
        for (int i = 0; i < avc->nb_pps; ++i)
            if (avc->pps[i].data >= avc->data + old_end) avc->pps[i].data += diff;
    }
    memcpy_s(avc->data + at, sizeof(avc->data) - at, nalu, bytes);
    e->bytes = (uint16_t)bytes;
    return true;
}

// Adds a parameter set or replaces the one with the same id. A replaced set keeps its list
// position, so a stream that repeats its sets does not use up the buffer. Returns -1 when the list
// or the buffer is full.
int store(mpeg4_avc_t *avc, mpeg4_avc_nalu_t *list, uint8_t *count, int max, int64_t id, bool is_sps,
          const uint8_t *nalu, size_t bytes)
{
    // A stored set with the same id is replaced, wherever it stands.
    for (int i = 0; i < *count; ++i) {
        // Sets loaded from a configuration record had no id check, so this can be -1. That matches
        // nothing, as h264_update_avc passes only ids from 0 up.
        const int64_t other = is_sps ? sps_id(list[i].data, list[i].bytes) : pps_id(list[i].data, list[i].bytes);
        if (other == id) return replace_entry(avc, &list[i], nalu, bytes) ? 0 : -1;
    }
    if (*count >= max) return -1;
    const size_t free_at = stored_end(avc);
    if (free_at + bytes > sizeof(avc->data)) return -1;
    memcpy_s(avc->data + free_at, sizeof(avc->data) - free_at, nalu, bytes);
    list[*count].data = avc->data + free_at;
    list[*count].bytes = (uint16_t)bytes;
    ++*count;
    return 0;
}

// State handed through the walk's void pointer. written is both the output position and the final
// result, and failed is never reset during a walk.
struct Convert {
    mpeg4_avc_t *avc;
    uint8_t *out;
    size_t size;
    size_t written;
    bool failed;
};

// Appends one unit behind a 4-byte big-endian length. Parameter sets are written to the output as
// well as collected. A failure is only noted and the walk goes on, so later units still update
// avc.
int convert_unit(void *param, const uint8_t *nalu, size_t bytes)
{
    auto *c = (Convert *)param;
    const int r = h264_update_avc(c->avc, nalu, bytes);
    if (r < 0) {
        c->failed = true;
        return 0;
    }
    // Type 5 is an IDR slice, so one such unit marks the whole frame as a key frame.
    if (r == 5) c->avc->key_frame = 1;
    if (c->written + 4 + bytes > c->size) {
        c->failed = true;
        return 0;
    }
    uint8_t *p = c->out + c->written;
    p[0] = (uint8_t)(bytes >> 24);
    p[1] = (uint8_t)(bytes >> 16);
    p[2] = (uint8_t)(bytes >> 8);
    p[3] = (uint8_t)bytes;
    memcpy_s(p + 4, c->size - c->written - 4, nalu, bytes);
    c->written += 4 + bytes;
    return 0;
}

}  // namespace

extern "C" {

// Calls the handler for every non-empty unit, without its start code. Bytes before the first start
// code are skipped, and without any start code the result is 0. A nonzero answer from the handler
// ends the walk and is returned.
int mpeg4_annexb_walk(const uint8_t *p, size_t n, mpeg4_nalu_handler handler, void *param)
{
    if (p == nullptr || handler == nullptr) return 0;
    // Position of the first start code's 01 byte.
    // The 01 byte of a start code is looked for with memchr: frames are
    // large and start codes rare.
    auto next_start = [p, n](size_t from) -> size_t {
        // The two bytes in front of a hit are read below, so the search may not begin before index
        // 2.
        if (from < 2) from = 2;
        while (from + 1 < n) {
            // The last byte is left out of the search, so at least one byte follows every start
            // code that is found.
            const void *hit = memchr(p + from, 1, n - 1 - from);
            if (hit == nullptr) return n;
            const size_t i = (size_t)((const uint8_t *)hit - p);
            if (p[i - 1] == 0 && p[i - 2] == 0) return i;
            from = i + 1;
        }
        return n;
    };
    size_t sc = next_start(2);
    while (sc < n) {
        const size_t begin = sc + 1;
        // The 01 of the next start code needs two zeros before it, so it cannot stand earlier than
        // begin + 2.
        const size_t next = next_start(begin + 2 < n ? begin + 2 : n);
        // Cuts at the first zero of the next start code. The loop below then strips further zeros,
        // such as the extra one of a 4-byte start code: in 00 00 00 01 09 F0 00 00 00 01 65 the
        // first unit is 09 F0.
        size_t end = next < n ? next - 2 : n;
        if (end < begin) end = begin;
        while (end > begin && p[end - 1] == 0) --end;
        if (end > begin) {
            const int r = handler(param, p + begin, end - begin);
            if (r != 0) return r;
        }
        sc = next;
    }
    return 0;
}

// `from` is a byte offset, and the bytes are read as they stand, with emulation-prevention bytes
// still in.
int64_t h264_read_ue(const uint8_t *data, size_t bytes, size_t from)
{
    if (data == nullptr || from >= bytes) return -1;
    mpeg4_bits_t b;
    mpeg4_bits_init(&b, data + from, bytes - from);
    return read_ue(&b);
}

// Returns the unit type, or -1 for a parameter set that cannot be stored. Units other than SPS and
// PPS leave the record untouched.
int h264_update_avc(mpeg4_avc_t *avc, const uint8_t *nalu, size_t bytes)
{
    if (avc == nullptr || nalu == nullptr || bytes == 0) return -1;
    const int type = nalu[0] & 0x1F;
    if (type != 7 && type != 8) return type;
    // Entry lengths are kept in 16 bits, both here and in the configuration record.
    if (bytes > 0xFFFF) return -1;
    if (type == 7) {
        const int64_t id = sps_id(nalu, bytes);
        if (id < 0 || id >= 32 || bytes < 4) return -1;
        if (store(avc, avc->sps, &avc->nb_sps, 32, id, true, nalu, bytes) != 0) return -1;
        // The profile fields describe the first stored SPS, not necessarily the one just received.
        // An SPS that replaces the first refreshes them.
        if (avc->nb_sps >= 1) {
            const uint8_t *first = avc->sps[0].data;
            avc->profile = first[1];
            avc->compatibility = first[2];
            avc->level = first[3];
            read_high_fields(avc, first, avc->sps[0].bytes);
        }
        return type;
    }
    // A PPS of a single byte has no id, reads as -1 and is refused.
    const int64_t id = pps_id(nalu, bytes);
    if (id < 0 || id > 255) return -1;
    if (store(avc, avc->pps, &avc->nb_pps, 255, id, false, nalu, bytes) != 0) return -1;
    return type;
}

// Returns the bytes written, or 0 on failure and also when there is no unit. Each unit gains 4
// bytes and loses its start code, so with 3-byte start codes the output is one byte longer per
// unit than the input.
int mpeg4_annexbtomp4(mpeg4_avc_t *avc, const void *data, size_t bytes, void *out, size_t size)
{
    if (avc == nullptr || data == nullptr || out == nullptr) return 0;
    avc->key_frame = 0;
    // Matches the 4-byte lengths that convert_unit writes. Clearing the counts drops the sets of
    // an earlier call, so afterwards avc holds only those found in this data.
    avc->nalu = 4;
    avc->nb_sps = 0;
    avc->nb_pps = 0;
    Convert c{avc, (uint8_t *)out, size, 0, false};
    mpeg4_annexb_walk((const uint8_t *)data, bytes, convert_unit, &c);
    return c.failed ? 0 : (int)c.written;
}

}  // extern "C"

namespace {

// Writes the fixed fields, then both lists with 16-bit lengths. On -1 the output may already be
// partly written.
int write_record(const mpeg4_avc_t *avc, uint8_t *out, size_t size, bool high_extension)
{
    // The SPS count has only 5 bits, so 32 stored sets are too many for a record even though store
    // accepts them.
    if (avc == nullptr || out == nullptr || size < 7 || avc->nb_sps == 0 || avc->nb_sps > 31 ||
        avc->nb_pps == 0)
        return -1;
    const int nalu = avc->nalu >= 1 && avc->nalu <= 4 ? avc->nalu : 4;
    size_t pos = 0;
    out[pos++] = 1;
    out[pos++] = avc->profile;
    out[pos++] = avc->compatibility;
    out[pos++] = avc->level;
    // The upper bits are reserved ones. A length size of 4 gives FF here, and a single SPS gives
    // E1 in the next byte.
    out[pos++] = (uint8_t)(0xFC | (nalu - 1));
    out[pos++] = (uint8_t)(0xE0 | avc->nb_sps);
    // One byte stays reserved for the PPS count.
    for (int i = 0; i < avc->nb_sps; ++i) {
        const size_t n = avc->sps[i].bytes;
        if (pos + 2 + n + 1 > size) return -1;
        out[pos++] = (uint8_t)(n >> 8);
        out[pos++] = (uint8_t)n;
        memcpy_s(out + pos, size - pos, avc->sps[i].data, n);
        pos += n;
    }
    out[pos++] = avc->nb_pps;
    for (int i = 0; i < avc->nb_pps; ++i) {
        const size_t n = avc->pps[i].bytes;
        if (pos + 2 + n > size) return -1;
        out[pos++] = (uint8_t)(n >> 8);
        out[pos++] = (uint8_t)n;
        memcpy_s(out + pos, size - pos, avc->pps[i].data, n);
        pos += n;
    }
    // The extension is left out without an error when fewer than 4 bytes remain, and the returned
    // length is then 4 shorter. For 4:2:0 with 8-bit samples it is FD F8 F8 00.
    if (high_extension && high_profile(avc->profile) && size - pos >= 4) {
        out[pos++] = (uint8_t)(0xFC | (avc->chroma_format_idc & 3));
        out[pos++] = (uint8_t)(0xF8 | (avc->bit_depth_luma_minus8 & 7));
        out[pos++] = (uint8_t)(0xF8 | (avc->bit_depth_chroma_minus8 & 7));
        out[pos++] = 0;
    }
    return (int)pos;
}

}  // namespace

extern "C" {

int mpeg4_avc_decoder_configuration_record_save(const mpeg4_avc_t *avc, uint8_t *out, size_t size)
{
    return write_record(avc, out, size, true);
}

// Leaves out the extension even for a High profile.
int mpeg4_avc_decoder_configuration_record_save_base(const mpeg4_avc_t *avc, uint8_t *out, size_t size)
{
    return write_record(avc, out, size, false);
}

// Fills the record and returns the bytes consumed. On -1 from a truncated list it keeps the sets
// read so far, with counts that match them.
int mpeg4_avc_decoder_configuration_record_load(const uint8_t *p, size_t n, mpeg4_avc_t *avc)
{
    if (p == nullptr || avc == nullptr || n < 7 || p[0] != 1) return -1;
    memset_s(avc, sizeof(*avc), 0, sizeof(*avc));
    avc->profile = p[1];
    avc->compatibility = p[2];
    avc->level = p[3];
    avc->nalu = (uint8_t)((p[4] & 3) + 1);
    size_t pos = 5;
    size_t used = 0;
    // Copies one length-prefixed set to the end of the used part of avc->data. pos moves only
    // after its bytes are known to exist, so n - pos cannot wrap.
    auto take = [&](mpeg4_avc_nalu_t *e) -> bool {
        if (n - pos < 2) return false;
        const size_t len = ((size_t)p[pos] << 8) | p[pos + 1];
        pos += 2;
        // Empty sets are refused, which keeps the rule replace_entry relies on that entries have a
        // length.
        if (len == 0 || n - pos < len || used + len > sizeof(avc->data)) return false;
        memcpy_s(avc->data + used, sizeof(avc->data) - used, p + pos, len);
        e->data = avc->data + used;
        e->bytes = (uint16_t)len;
        used += len;
        pos += len;
        return true;
    };
    const int sps = p[pos++] & 0x1F;
    for (int i = 0; i < sps; ++i) {
        if (!take(&avc->sps[i])) return -1;
        avc->nb_sps++;
    }
    if (pos >= n) return -1;
    const int pps = p[pos++];
    if (pps > 255) return -1;
    for (int i = 0; i < pps; ++i) {
        if (!take(&avc->pps[i])) return -1;
        avc->nb_pps++;
    }
    // These bytes are optional: a High profile record that ends after its PPS list is still
    // accepted.
    if (high_profile(avc->profile) && n - pos >= 4) {
        avc->chroma_format_idc = p[pos] & 3;
        avc->bit_depth_luma_minus8 = p[pos + 1] & 7;
        avc->bit_depth_chroma_minus8 = p[pos + 2] & 7;
        pos += 4 + 0;  // SPS extensions (p[pos + 3]) are not kept
    }
    return (int)pos;
}

}  // extern "C"
