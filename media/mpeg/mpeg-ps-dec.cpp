/*
 * Splits a program stream into packs, system headers and PES packets and hands the PES payloads to
 * pes_packet, which gets the user's callback. ps_demuxer_input finds a start code and dispatches
 * on its fourth byte; pes_run then walks consecutive PES packets, sending maps to psm_read,
 * directories to psd_read and the rest to the stream's entry in the psm table. That table and the
 * last pack header persist between calls, so input must arrive in order. Unconsumed bytes are not
 * stored here: the caller keeps them and passes them in again.
 */
#include <cstdlib>
#include <cstring>

#include "mpeg/mpeg-ps.h"
#include "mpeg/mpeg-util.h"

// Allocated with calloc, so members must stay plain data for which all zero bytes is a valid
// start. psm.streams holds each stream's partly collected frame as well as its type.
struct ps_demuxer_t {
    psm_t psm;
    psd_t psd;
    ps_pack_header_t pkhd;
    ps_system_header_t system;
    mpeg_onpacket_t onpacket;
    void *param;
};

namespace {

inline uint32_t be16(const uint8_t *p) { return ((uint32_t)p[0] << 8) | p[1]; }

// Finds the stream's entry or appends one, so media can be taken before a map has arrived. The
// type is then a guess from the id, 0xE0 giving H.264 and 0xC0 giving AAC, until psm_read
// overwrites it. Returns null when the table is full, and the pointer is good just until the table
// is next restarted.
pes_t *psm_fetch(psm_t *psm, uint8_t sid)
{
    for (int i = 0; i < psm->stream_count; i++) {
        if (psm->streams[i].sid == sid) return &psm->streams[i];
    }
    if (psm->stream_count >= PS_MAX_STREAMS) return nullptr;
    pes_t *pes = &psm->streams[psm->stream_count++];
    memset(pes, 0, sizeof(*pes));
    pes->sid = sid;
    pes->pts = pes->dts = PTS_NO_VALUE;
    if (sid >= 0xE0 && sid <= 0xEF) pes->codecid = PSI_STREAM_H264;
    else if (sid >= 0xC0 && sid <= 0xDF) pes->codecid = PSI_STREAM_AAC;
    return pes;
}

// A run of PES packets at `data`: the bytes of the complete packets walked,
// or a negative error.
int pes_run(ps_demuxer_t *ps, const uint8_t *data, size_t bytes)
{
    size_t i = 0;
    while (bytes - i > 5) {
        const uint8_t *p = data + i;
        if (p[0] != 0 || p[1] != 0 || p[2] != 1) break;
        uint8_t sid = p[3];
        // Pack-level units end the run; ps_demuxer_input dispatches them.
        if (sid == 0xB9 || sid == 0xBA || sid == 0xBB) break;
        // The length field counts the bytes after itself: a field of 10 means a packet of 16
        // bytes.
        size_t n = 6 + be16(p + 4);
        if (n > bytes - i) break;

        if (sid == 0xBC) {
            // The result is not needed: the walk advances by n, so a refused map does not lose the
            // packets behind it.
            psm_read(&ps->psm, p, n);
        } else if (sid == 0xFF) {
            psd_read(&ps->psd, p, n);
        } else if (sid == 0xBE || sid == 0xBF || sid == 0xF0 || sid == 0xF1 || sid == 0xF2 || sid == 0xF8) {
            // padding, private stream 2, ECM, EMM, DSMCC, H.222.1 type E
        } else {
            pes_t *pes = psm_fetch(&ps->psm, sid);
            if (pes != nullptr) {
                // The header form follows the latest pack header, so a pack must be read before
                // its packets.
                int h = ps->pkhd.mpeg2 ? pes_read_header(pes, p, n) : pes_read_mpeg1_header(pes, p, n);
                if (h > 0 && (size_t)h <= n) {
                    int r = pes_packet(&pes->pkt, pes, p + h, n - (size_t)h, ps->onpacket, ps->param);
                    if (r < 0) return r;
                }
            }
        }
        i += n;
    }
    // Zero means that not even one complete packet was there, which the caller takes as a request
    // for more bytes.
    return (int)i;
}

}  // namespace

ps_demuxer_t *ps_demuxer_create(mpeg_onpacket_t onpacket, void *param)
{
    auto *ps = (ps_demuxer_t *)calloc(1, sizeof(ps_demuxer_t));
    if (ps == nullptr) return nullptr;
    // Packets that arrive before the first pack header are read as MPEG-2.
    ps->pkhd.mpeg2 = 1;
    ps->onpacket = onpacket;
    ps->param = param;
    return ps;
}

int ps_demuxer_destroy(ps_demuxer_t *ps)
{
    if (ps == nullptr) return 0;
    for (int i = 0; i < ps->psm.stream_count; i++) {
        // Frames still being collected are dropped here without reaching the callback.
        pes_packet_free(&ps->psm.streams[i].pkt);
        free(ps->psm.streams[i].esinfo);
    }
    free(ps);
    return 0;
}

int ps_demuxer_input(ps_demuxer_t *ps, const uint8_t *data, size_t bytes)
{
    // The upper limit keeps the consumed count representable in the int that is returned.
    if (ps == nullptr || (data == nullptr && bytes > 0) || bytes > 0x7FFFFFFF) return -22;
    size_t p;
    if (bytes <= 6) {
        p = 0;
    } else {
        p = bytes - 6;  // no start code: keep the tail for the next call
        // The last position tested is bytes - 7 and the kept tail starts at bytes - 6, so no
        // position is missed. With 100 bytes and no start code, 94 are consumed and a code split
        // over the boundary survives in the other 6.
        for (size_t i = 0; i + 7 <= bytes; i++) {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
                p = i;
                break;
            }
        }
    }
    while (bytes - p >= 4) {
        const uint8_t *s = data + p;
        // Sync was lost after a unit. The bytes up to here are consumed, and the scan at the top
        // of the next call looks for the following start code.
        if (s[0] != 0 || s[1] != 0 || s[2] != 1) return (int)p;
        int n;
        switch (s[3]) {
        case 0xBA: n = pack_header_read(&ps->pkhd, s, bytes - p); break;
        case 0xBB: n = system_header_read(&ps->system, s, bytes - p); break;
        case 0xB9: n = 4; break;
        default: n = pes_run(ps, s, bytes - p); break;
        }
        if (n < 0) return n;
        if (n == 0) return (int)p;  // incomplete: kept for the next call
        p += (size_t)n;
    }
    return (int)p;
}

int ps_demuxer_get_stream_info(ps_demuxer_t *ps, int *codecids, int count)
{
    if (ps == nullptr || codecids == nullptr || count < 1) return 0;
    int n = 0;
    for (int i = 0; i < ps->psm.stream_count && n < count; i++) codecids[n++] = ps->psm.streams[i].codecid;
    return n;
}

int pack_header_read(ps_pack_header_t *h, const uint8_t *d, size_t bytes)
{
    // 14 bytes are required before the form is known, so the 12-byte MPEG-1 header also waits for
    // two bytes beyond it.
    if (h == nullptr || d == nullptr || bytes < 14) return 0;
    // The top bits of byte 4 tell the forms apart: MPEG-2 begins with 01, as in 0x44, and MPEG-1
    // with 0010, as in 0x21, which is below 64.
    if (d[4] > 63) {
        h->mpeg2 = 1;
        h->system_clock_reference_base = ((uint64_t)((d[4] >> 3) & 0x07) << 30) | ((uint64_t)(d[4] & 0x03) << 28) |
                                         ((uint64_t)d[5] << 20) | ((uint64_t)((d[6] >> 3) & 0x1F) << 15) |
                                         ((uint64_t)(d[6] & 0x03) << 13) | ((uint64_t)d[7] << 5) |
                                         ((d[8] >> 3) & 0x1F);
        h->system_clock_reference_extension = ((uint32_t)(d[8] & 0x03) << 7) | ((d[9] >> 1) & 0x7F);
        h->program_mux_rate = ((uint32_t)d[10] << 14) | ((uint32_t)d[11] << 6) | ((d[12] >> 2) & 0x3F);
        // The low three bits of byte 13 give the stuffing length: 0xF8 makes a 14-byte header,
        // 0xFB one of 17.
        size_t n = 14 + (d[13] & 0x07);
        return n <= bytes ? (int)n : 0;
    }
    h->mpeg2 = 0;
    h->system_clock_reference_base = ((uint64_t)((d[4] >> 1) & 0x07) << 30) | ((uint64_t)d[5] << 22) |
                                     ((uint64_t)((d[6] >> 1) & 0x7F) << 15) | ((uint64_t)d[7] << 7) |
                                     ((d[8] >> 1) & 0x7F);
    h->system_clock_reference_extension = 0;
    h->program_mux_rate = (((uint32_t)d[9] & 0x7F) << 15) | ((uint32_t)d[10] << 7) | ((d[11] >> 1) & 0x7F);
    return 12;
}

int system_header_read(ps_system_header_t *h, const uint8_t *d, size_t bytes)
{
    if (h == nullptr || d == nullptr || bytes < 12) return 0;
    size_t len = be16(d + 4) + 6;
    if (len > bytes) return 0;  // incomplete
    // Too short for the fixed fields: the unit is stepped over and h keeps its earlier values.
    if (len < 12) return (int)len;
    h->rate_bound = (((uint32_t)d[6] & 0x7F) << 15) | ((uint32_t)d[7] << 7) | ((d[8] >> 1) & 0x7F);
    h->audio_bound = (d[9] >> 2) & 0x3F;
    h->fixed_flag = (d[9] >> 1) & 0x01;
    h->CSPS_flag = d[9] & 0x01;
    h->system_audio_lock_flag = (d[10] >> 7) & 0x01;
    h->system_video_lock_flag = (d[10] >> 6) & 0x01;
    h->video_bound = d[10] & 0x1F;
    h->packet_rate_restriction_flag = (d[11] >> 7) & 0x01;
    h->stream_count = 0;
    size_t i = 12;
    while (i + 3 <= len && (d[i] & 0x80) && h->stream_count < PS_MAX_STREAMS) {
        size_t w = d[i] == 0xB7 ? 5 : 3;
        if (i + w > len) break;
        ps_stream_header_t *s = &h->streams[h->stream_count++];
        s->stream_id = d[i];
        // Scale and size sit in the entry's last two bytes. E0 E1 90 gives scale 1 and size 0x190,
        // which is 400.
        s->buffer_bound_scale = (d[i + w - 2] >> 5) & 0x01;
        s->buffer_size_bound = (uint16_t)(((d[i + w - 2] & 0x1F) << 8) | d[i + w - 1]);
        i += w;
    }
    return (int)len;
}

// Entries are applied as they are read, so a map refused half-way with 0 leaves its earlier
// entries in the table. Streams the map does not name stay as they were, unless the full table
// restarts.
int psm_read(psm_t *psm, const uint8_t *d, size_t bytes)
{
    // 16 bytes is a map with no descriptors and no streams: 6 of start code and length, 2 of
    // flags, two 2-byte lengths and the 4-byte CRC.
    if (psm == nullptr || d == nullptr || bytes < 16) return 0;
    size_t len = be16(d + 4) + 6;
    if (len > bytes || len < 16) return 0;
    psm->ver = d[6] & 0x1F;
    size_t info_len = be16(d + 8);
    if (10 + info_len + 2 > len) return 0;
    size_t i = 10 + info_len;
    size_t map_len = be16(d + i);
    i += 2;
    size_t end = len - 4;  // CRC_32
    // The smaller limit wins, so an overlong map length cannot make CRC bytes look like entries.
    if (i + map_len < end) end = i + map_len;
    int entries = 0;
    int listed = 0;  // streams of the table this map has named so far
    for (int s = 0; s < psm->stream_count; s++) psm->streams[s].listed_now = 0;
    while (i + 4 <= end && entries < PS_MAX_STREAMS) {
        uint8_t type = d[i], sid = d[i + 1];
        size_t es_len = be16(d + i + 2);
        if (i + 4 + es_len > end) return 0;
        const uint8_t *info = d + i + 4;
        size_t k = 0;
        if (sid == 0xFD && !(d[6] & 0x40)) {
            if (es_len < 3 || !(info[0] & 0x80)) return 0;
            k = 3;
        }
        while (k < es_len) {
            // A descriptor cut by the end of the info breaks the map.
            if (es_len - k < 2 || (size_t)info[k + 1] + 2 > es_len - k) return 0;
            int n = mpeg_elment_descriptor(info + k, es_len - k);
            if (n <= 0) return 0;
            k += (size_t)n;
        }
        // The descriptors have to end exactly on es_len; one that runs past it refuses the map.
        if (k != es_len) return 0;

        pes_t *pes = nullptr;
        for (int s = 0; s < psm->stream_count; s++) {
            if (psm->streams[s].sid == sid) pes = &psm->streams[s];
        }
        if (pes == nullptr && psm->stream_count >= PS_MAX_STREAMS && listed < psm->stream_count) {
            // The table is full of streams earlier maps named: it restarts
            // with this stream.  (A map that itself names more streams than
            // the table holds keeps its first ones.)
            for (int s = 0; s < psm->stream_count; s++) {
                pes_packet_free(&psm->streams[s].pkt);
                free(psm->streams[s].esinfo);
            }
            // Lowering the count is enough, because psm_fetch zeroes a slot before reusing it and
            // the freed pointers left there are not followed.
            psm->stream_count = 0;
            listed = 0;
        }
        if (pes == nullptr) {
            pes = psm_fetch(psm, sid);
            if (pes != nullptr) listed++;
        } else if (!pes->listed_now) {
            // Counted once per map: a stream id repeated in the same map finds listed_now set and
            // does not raise the count.
            listed++;
        }
        if (pes != nullptr) {
            pes->codecid = type;
            pes->listed_now = 1;
        }
        i += 4 + es_len;
        entries++;
    }
    return (int)len;
}

int psd_read(psd_t *psd, const uint8_t *d, size_t bytes)
{
    if (psd == nullptr || d == nullptr || bytes < 6) return 0;
    size_t len = be16(d + 4) + 6;
    if (len > bytes || len < 20) return 0;
    // The lowest bit is a marker, not part of the count: 0x0005 means two units.
    uint32_t units = (((uint32_t)d[6] << 8) | d[7]) >> 1;
    auto off45 = [](const uint8_t *p) {
        return ((uint64_t)(p[0] >> 1) << 30) | ((uint64_t)p[1] << 22) | ((uint64_t)(p[2] >> 1) << 15) |
               ((uint64_t)p[3] << 7) | (p[4] >> 1);
    };
    psd->prev_directory_offset = off45(d + 8);
    psd->next_directory_offset = off45(d + 14);
    psd->count = 0;
    size_t i = 20;
    // Three limits apply: the 16 slots of psd, the announced count, and whole 18-byte entries
    // inside the packet. Units beyond them are left out, yet the full length is still returned.
    while (psd->count < 16 && (uint32_t)psd->count < units && i + 18 <= len) {
        psd_entry_t *u = &psd->units[psd->count++];
        const uint8_t *p = d + i;
        u->packet_stream_id = p[0];
        u->offset_sign = p[1] >> 7;
        u->header_position_offset = ((uint64_t)(p[1] & 0x7F) << 37) | ((uint64_t)(p[2] >> 1) << 30) |
                                    ((uint64_t)p[3] << 22) | ((uint64_t)(p[4] >> 1) << 15) |
                                    ((uint64_t)p[5] << 7) | (p[6] >> 1);
        u->reference_offset = (uint16_t)((p[7] << 8) | p[8]);
        u->packet_stream_id_extension = (p[9] >> 4) & 0x07;
        u->pts = mpeg_read_timestamp(p + 10);
        u->bytes_to_read = ((uint32_t)p[15] << 15) | ((uint32_t)(p[16] >> 1) << 8) | p[17];
        u->intra_coded_indicator = (p[17] >> 6) & 1;
        u->coding_parameters_indicator = (p[17] >> 4) & 3;
        i += 18;
    }
    return (int)len;
}
