/*
 * Parses and builds PES headers and joins PES payload pieces into whole frames. A header reader
 * fills a pes_t with stream id, time stamps and payload length; pes_packet then appends each
 * payload piece to a packet_t and calls back once a frame is known to be complete. How the end is
 * known depends on the stream: a new access unit delimiter, the announced length, or a change of
 * DTS. The rest is byte-level help for that work: start code searches, key frame tests, time stamp
 * packing and the section CRC.
 */
#include "mpeg/mpeg-util.h"

#include <cstdlib>
#include <cstring>

#include "securec.h"

namespace {

// CRC-32 table, most significant bit first, built at compile time. Entry i is the remainder of
// byte i: for i = 1 seven shifts reach 0x80000000 and the eighth gives 0x04C11DB7.
struct CrcTable {
    uint32_t t[256];
    constexpr CrcTable() : t()
    {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
            t[i] = c;
        }
    }
};
constexpr CrcTable kCrc;

// Offset of the first 00 00 01 at or after `from`, or -1.
int find_start(const uint8_t *p, size_t bytes, size_t from)
{
    // Adding to i rather than subtracting from bytes keeps inputs shorter than 3 from wrapping
    // around.
    for (size_t i = from; i + 3 <= bytes; i++) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return (int)i;
    }
    return -1;
}

// Returns the offset of the first delimiter NAL, including all zero bytes before its start code,
// or -1. The byte after the start code must be present, so a start code at the very end is not
// reported until more data has been appended.
int find_aud(const uint8_t *p, size_t bytes, bool h265)
{
    size_t from = 0;
    for (;;) {
        int s = find_start(p, bytes, from);
        if (s < 0 || (size_t)s + 3 >= bytes) return -1;
        uint8_t h = p[s + 3];
        int type = h265 ? ((h >> 1) & 0x3F) : (h & 0x1F);
        if (type == (h265 ? 35 : 9)) {
            while (s > 0 && p[s - 1] == 0) s--;
            return s;
        }
        from = (size_t)s + 3;
    }
}

// Returns 0 or -12. If realloc fails, the old buffer stays owned by pkt and remains valid.
int packet_append(packet_t *pkt, const void *data, size_t size)
{
    if (size > MPEG_PES_MAX_PIECE) return -12;
    if (pkt->size + size > MPEG_PES_MAX_FRAME) {
        // A frame this large is not one we can deliver: start over.
        pkt->size = 0;
    }
    if (pkt->size + size > pkt->capacity) {
        // The extra 2048 bytes let several small transport packet payloads follow without another
        // realloc.
        size_t cap = pkt->size + size + 2048;
        void *p = realloc(pkt->data, cap);
        if (p == nullptr) return -12;
        pkt->data = (uint8_t *)p;
        pkt->capacity = cap;
    }
    if (size > 0 && memcpy_s(pkt->data + pkt->size, pkt->capacity - pkt->size, data, size) != EOK) return -12;
    pkt->size += size;
    return 0;
}

// Copies the header fields next to the buffered bytes, because a frame may be delivered after pes
// has been overwritten by the following header.
void packet_store(packet_t *pkt, const pes_t *pes)
{
    pkt->pts = pes->pts;
    pkt->dts = pes->dts;
    pkt->sid = pes->sid;
    pkt->codecid = pes->codecid;
    pkt->flags = pes->data_alignment_indicator ? MPEG_FLAG_IDR_FRAME : 0;
}

// Delivers one access unit that starts with its delimiter: the delimiter NAL
// is left out.
void deliver_au(const packet_t *pkt, const uint8_t *au, size_t n, mpeg_onpacket_t cb, void *param)
{
    if (n <= 5) return;
    // Offset 5 is past the start code and the NAL type byte for both 3-byte and 4-byte start
    // codes, so this search finds the NAL after the delimiter. A unit holding nothing else is
    // dropped.
    int s = h264_find_nalu(au + 5, n - 5);
    if (s < 0) return;
    // The pointer refers to the accumulator, which is reused afterwards, so the callback must copy
    // what it wants to keep.
    cb(param, pkt->sid, pkt->codecid, pkt->flags, pkt->pts, pkt->dts, au + 5 + s, n - 5 - (size_t)s);
}

void packet_pop(packet_t *pkt, size_t n)
{
    if (n >= pkt->size) {
        pkt->size = 0;
        return;
    }
    memmove(pkt->data, pkt->data + n, pkt->size - n);
    pkt->size -= n;
}

}  // namespace

// The result is byte-swapped: storing it low byte first puts the CRC's top byte first. The crc
// argument is in unswapped order, so a result cannot be passed back in to continue a sum.
uint32_t mpeg_crc32(uint32_t crc, const uint8_t *data, size_t len)
{
    for (size_t i = 0; i < len; i++) crc = (crc << 8) ^ kCrc.t[((crc >> 24) ^ data[i]) & 0xFF];
    return ((crc & 0xFF) << 24) | ((crc & 0xFF00) << 8) | ((crc >> 8) & 0xFF00) | (crc >> 24);
}

bool mpeg_stream_type_video(int type)
{
    switch (type) {
    case 0x01: case 0x02: case 0x10: case 0x1B: case 0x24: case 0x80: case 0xD1: case 0xEA: return true;
    default: return false;
    }
}

// Types in neither list make both tests false, so "not video" does not mean audio.
bool mpeg_stream_type_audio(int type)
{
    switch (type) {
    case 0x03: case 0x04: case 0x0F: case 0x11: case 0x1C: case 0x81: case 0x87: case 0x8A:
    case 0x90: case 0x91: case 0x92: case 0x93: case 0x99: case 0x9B: return true;
    default: return false;
    }
}

// Steps back over one zero at most, so 00 00 00 01 gives 0 rather than 1.
int h264_find_nalu(const uint8_t *p, size_t bytes)
{
    if (p == nullptr) return -1;
    int s = find_start(p, bytes, 0);
    if (s > 0 && p[s - 1] == 0) s--;
    return s;
}

int find_h264_access_unit_delimiter(const uint8_t *p, size_t bytes) { return p ? find_aud(p, bytes, false) : -1; }
int find_h265_access_unit_delimiter(const uint8_t *p, size_t bytes) { return p ? find_aud(p, bytes, true) : -1; }

// The first slice NAL (types 1 to 5) decides; parameter sets, SEI and delimiters before it are
// passed over. No slice at all gives false.
bool find_h264_keyframe(const uint8_t *p, size_t bytes)
{
    size_t from = 0;
    for (int s; p != nullptr && (s = find_start(p, bytes, from)) >= 0 && (size_t)s + 3 < bytes; from = s + 3) {
        int t = p[s + 3] & 0x1F;
        if (t >= 1 && t <= 5) return t == 5;
    }
    return false;
}

bool find_h265_keyframe(const uint8_t *p, size_t bytes)
{
    size_t from = 0;
    for (int s; p != nullptr && (s = find_start(p, bytes, from)) >= 0 && (size_t)s + 3 < bytes; from = s + 3) {
        uint8_t h = p[s + 3];
        // A clear 0x40 bit means a type below 32, that is, slice data. Header 0x26 is type 19 and
        // gives true, 0x02 is type 1 and gives false, while 0x40 (type 32) is skipped.
        if ((h & 0x40) == 0) {
            int t = (h >> 1) & 0x3F;
            return t >= 16 && t <= 23;
        }
    }
    return false;
}

// Joins 33 bits stored as 3, 8, 7, 8 and 7, dropping the marker bits without checking them. Needs
// 5 readable bytes.
int64_t mpeg_read_timestamp(const uint8_t *p)
{
    return ((int64_t)((p[0] >> 1) & 0x07) << 30) | ((int64_t)p[1] << 22) | ((int64_t)((p[2] >> 1) & 0x7F) << 15) |
           ((int64_t)p[3] << 7) | ((p[4] >> 1) & 0x7F);
}

// Inverse of mpeg_read_timestamp, with flag as the top four bits; bits above the 33rd are lost.
// Flag 2 and ts 90000 give 21 00 05 BF 21.
void mpeg_write_timestamp(uint8_t *p, int flag, int64_t ts)
{
    p[0] = (uint8_t)((flag << 4) | (((ts >> 30) & 0x07) << 1) | 0x01);
    p[1] = (uint8_t)((ts >> 22) & 0xFF);
    p[2] = (uint8_t)((((ts >> 15) & 0x7F) << 1) | 0x01);
    p[3] = (uint8_t)((ts >> 7) & 0xFF);
    p[4] = (uint8_t)(((ts & 0x7F) << 1) | 0x01);
}

// Returns the header size, which is the payload's offset, or 0 when the data is short or
// malformed. Fields are stored as they are parsed, so pes may be partly changed after a 0.
int pes_read_header(pes_t *pes, const uint8_t *data, size_t bytes)
{
    if (pes == nullptr || data == nullptr || bytes < 9) return 0;
    pes->sid = data[3];
    uint32_t packet_len = ((uint32_t)data[4] << 8) | data[5];
    pes->PES_scrambling_control = (data[6] >> 4) & 0x03;
    pes->PES_priority = (data[6] >> 3) & 0x01;
    pes->data_alignment_indicator = (data[6] >> 2) & 0x01;
    pes->copyright = (data[6] >> 1) & 0x01;
    pes->original_or_copy = data[6] & 0x01;
    pes->PTS_DTS_flags = (data[7] >> 6) & 0x03;
    pes->ESCR_flag = (data[7] >> 5) & 0x01;
    pes->ES_rate_flag = (data[7] >> 4) & 0x01;
    pes->DSM_trick_mode_flag = (data[7] >> 3) & 0x01;
    pes->additional_copy_info_flag = (data[7] >> 2) & 0x01;
    pes->PES_CRC_flag = (data[7] >> 1) & 0x01;
    pes->PES_extension_flag = data[7] & 0x01;
    pes->PES_header_data_length = data[8];
    size_t hlen = 9 + (size_t)data[8];
    if (bytes < hlen) return 0;
    // A packet length too short for its own header is malformed.
    if (packet_len != 0 && packet_len < 3 + (uint32_t)data[8]) return 0;

    size_t i = 9;
    // Without a PTS the earlier pts and dts stay in pes, so a continuing frame keeps its time.
    if (pes->PTS_DTS_flags & 0x02) {
        if (i + 5 > hlen) return 0;
        pes->pts = mpeg_read_timestamp(data + i);
        i += 5;
        if (pes->PTS_DTS_flags & 0x01) {
            if (i + 5 > hlen) return 0;
            pes->dts = mpeg_read_timestamp(data + i);
            i += 5;
        } else {
            pes->dts = pes->pts;
        }
    }
    if (pes->ESCR_flag && i + 6 <= hlen) {
        const uint8_t *e = data + i;
        pes->ESCR_base = ((int64_t)((e[0] >> 3) & 0x07) << 30) | ((int64_t)(e[0] & 0x03) << 28) |
                         ((int64_t)e[1] << 20) | ((int64_t)((e[2] >> 3) & 0x1F) << 15) |
                         ((int64_t)(e[2] & 0x03) << 13) | ((int64_t)e[3] << 5) | ((e[4] >> 3) & 0x1F);
        pes->ESCR_extension = ((uint32_t)(e[4] & 0x03) << 7) | ((e[5] >> 1) & 0x7F);
        i += 6;
    }
    if (pes->ES_rate_flag && i + 3 <= hlen) {
        pes->ES_rate = (((uint32_t)data[i] & 0x7F) << 15) | ((uint32_t)data[i + 1] << 7) | ((data[i + 2] >> 1) & 0x7F);
    }
    // The packet length also counts 3 fixed bytes and the optional header: length 100 with 5
    // header bytes leaves 92.
    pes->len = packet_len ? packet_len - 3 - data[8] : 0;
    return (int)hlen;
}

int pes_read_mpeg1_header(pes_t *pes, const uint8_t *data, size_t bytes)
{
    if (pes == nullptr || data == nullptr || bytes < 7) return 0;
    pes->sid = data[3];
    uint32_t packet_len = ((uint32_t)data[4] << 8) | data[5];
    size_t i = 6;
    while (i < bytes && data[i] == 0xFF && i < 6 + 16) i++;
    if (i >= bytes) return 0;
    if ((data[i] & 0xC0) == 0x40) i += 2;  // STD buffer scale and size
    if (i >= bytes) return 0;
    if ((data[i] & 0xF0) == 0x20) {
        if (i + 5 > bytes) return 0;
        pes->pts = pes->dts = mpeg_read_timestamp(data + i);
        i += 5;
    } else if ((data[i] & 0xF0) == 0x30) {
        if (i + 10 > bytes) return 0;
        pes->pts = mpeg_read_timestamp(data + i);
        pes->dts = mpeg_read_timestamp(data + i + 5);
        i += 10;
    } else {
        i += 1;  // 0x0F: no time stamps
    }
    // The length field counts from offset 6, so the header must end by packet_len + 6. With length
    // 20 and just a PTS, i is 11 and 15 payload bytes remain.
    if (i > packet_len + 6) return 0;
    pes->len = packet_len ? packet_len + 6 - (uint32_t)i : 0;
    // MPEG-1 headers have no such bit; clearing it stops an older value from marking this frame as
    // a key frame.
    pes->data_alignment_indicator = 0;
    return (int)i;
}

int pes_write_header(const pes_t *pes, uint8_t *data, size_t bytes)
{
    if (pes == nullptr || data == nullptr || bytes <= 8) return 0;
    bool has_pts = pes->pts != PTS_NO_VALUE;
    // A DTS equal to the PTS is left out, and pes_read_header restores it by copying the PTS.
    bool has_dts = has_pts && pes->dts != PTS_NO_VALUE && pes->dts != pes->pts;
    size_t hdl = has_pts ? (has_dts ? 10 : 5) : 0;
    if (bytes < 9 + hdl) return 0;
    data[0] = 0x00;
    data[1] = 0x00;
    data[2] = 0x01;
    data[3] = pes->sid;
    // The length stays 0 here, which pes_read_header takes as unbounded.
    data[4] = 0x00;
    data[5] = 0x00;
    data[6] = pes->data_alignment_indicator ? 0x84 : 0x80;
    data[7] = has_pts ? (has_dts ? 0xC0 : 0x80) : 0x00;
    data[8] = (uint8_t)hdl;
    if (has_pts) mpeg_write_timestamp(data + 9, has_dts ? 3 : 2, pes->pts);
    if (has_dts) mpeg_write_timestamp(data + 14, 1, pes->dts);
    return (int)(9 + hdl);
}

// Returns how many bytes to step over, header included: a length byte of 4 gives 6. A truncated
// descriptor consumes all that is left, so a walk cannot pass the end.
int mpeg_elment_descriptor(const uint8_t *data, size_t bytes)
{
    if (data == nullptr || bytes < 2) return (int)bytes;
    size_t len = data[1];
    if (bytes < len + 2) return (int)bytes;
    // Tags 0x02-0x04, 0x0A, 0x0B, 0x1B, 0x1C, 0x25, 0x26, 0x28, 0x2A, 0x2B,
    // 0x30 and 0x31 are known; none of their contents is needed here.
    return (int)(len + 2);
}

// Returns 0, -22 for bad arguments or -12 when a piece cannot be stored. Incomplete data stays in
// pkt until a later call.
int pes_packet(packet_t *pkt, pes_t *pes, const void *data, size_t size, mpeg_onpacket_t onpacket, void *param)
{
    if (pkt == nullptr || pes == nullptr || (data == nullptr && size > 0)) return -22;
    const uint8_t *in = (const uint8_t *)data;
    bool avc = pes->codecid == PSI_STREAM_H264, hevc = pes->codecid == PSI_STREAM_H265;

    if (avc || hevc) {
        // Delimiter mode is chosen by the start of the buffered unit, or by the new piece while 3
        // bytes or fewer are held.
        const uint8_t *probe = pkt->size > 3 ? pkt->data : in;
        size_t plen = pkt->size > 3 ? pkt->size : size;
        if (plen > 10) plen = 10;
        if (probe != nullptr && find_aud(probe, plen, hevc) == 0) {
            size_t old = pkt->size;
            int r = packet_append(pkt, in, size);
            if (r < 0) return r;
            // A restart happens when old + size exceeds 8 MB; as size is at most 4 MB, old was
            // larger than the new size, which makes this test sufficient.
            if (pkt->size < old) old = 0;  // the accumulator was cut and restarted
            if (old > 0) {
                // A start code may straddle two pieces. Going back 3 bytes covers each delimiter
                // whose type byte has just arrived.
                size_t from = old >= 3 ? old - 3 : 0;
                int off = find_aud(pkt->data + from, pkt->size - from, hevc);
                if (off < 0) return 0;  // the access unit goes on
                size_t n = from + (size_t)off;
                if (onpacket) deliver_au(pkt, pkt->data, n, onpacket, param);
                packet_pop(pkt, n);
            }
            // Must follow the delivery above: the finished unit needs its own time stamps, and the
            // remaining bytes take those of the new header.
            packet_store(pkt, pes);
            for (;;) {
                if (pkt->size <= 5) break;
                // Starts past the unit's own delimiter, which would otherwise match again. The
                // last unit stays buffered because its end is not yet known.
                int off = find_aud(pkt->data + 5, pkt->size - 5, hevc);
                if (off < 0) break;
                size_t n = 5 + (size_t)off;
                if (onpacket) deliver_au(pkt, pkt->data, n, onpacket, param);
                packet_pop(pkt, n);
            }
            return 0;
        }
    } else if (pes->len > 0) {
        int r = packet_append(pkt, in, size);
        if (r < 0) return r;
        // With len 400, pieces of 170, 184 and 46 bytes deliver on the third. Bytes beyond len are
        // discarded with the reset.
        if (pkt->size >= pes->len) {
            if (onpacket)
                onpacket(param, pes->sid, pes->codecid, pes->data_alignment_indicator ? MPEG_FLAG_IDR_FRAME : 0,
                         pes->pts, pes->dts, pkt->data, pes->len);
            pkt->size = 0;
        }
        return 0;
    }

    // With neither delimiter nor length, a changed DTS shows that the buffered frame ended; it is
    // delivered with its stored fields before the new piece is added.
    if (pkt->size > 0 && pkt->dts != pes->dts) {
        if (onpacket) onpacket(param, pkt->sid, pkt->codecid, pkt->flags, pkt->pts, pkt->dts, pkt->data, pkt->size);
        pkt->size = 0;
    }
    int r = packet_append(pkt, in, size);
    if (r < 0) return r;
    packet_store(pkt, pes);
    return 0;
}

// Frees the buffer but not the packet_t, which is left empty and can be filled or freed again.
void pes_packet_free(packet_t *pkt)
{
    if (pkt == nullptr) return;
    free(pkt->data);
    pkt->data = nullptr;
    pkt->size = pkt->capacity = 0;
}
