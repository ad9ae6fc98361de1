/*
 * Wraps one frame into one pack: pack header, system header, stream map, then as many PES packets
 * as the frame needs. Streams must be registered with ps_muxer_add_stream first, which fills the
 * map and the system header side by side; ps_muxer_input finds the stream by the id returned
 * there. The whole pack is built in a single buffer from the user's alloc callback, passed to
 * write once, and released if a free callback was given. The record writers do not check space, so
 * the capacity computed in ps_muxer_input must cover them.
 */
#include <cstdlib>
#include <cstring>

#include "mpeg/mpeg-ps.h"
#include "mpeg/mpeg-util.h"
#include "securec.h"

// psm and system describe the same streams at the same indexes, and their stream counts have to
// grow together.
struct ps_muxer_t {
    psm_t psm;
    ps_pack_header_t pkhd;
    ps_system_header_t system;
    ps_muxer_func_t func;
    void *param;
};

namespace {

const uint8_t kH264Aud[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xE0};
const uint8_t kH265Aud[] = {0x00, 0x00, 0x00, 0x01, 0x46, 0x01, 0x50};

}  // namespace

// Writes the MPEG-2 form that pack_header_read takes apart, with marker bits between the pieces of
// the 33-bit clock. A base of 90000 gives bytes 4 to 8 as 44 00 16 FC 84. The result is a fixed 14
// bytes.
int pack_header_write(const ps_pack_header_t *h, uint8_t *d)
{
    uint64_t scr = h->system_clock_reference_base;
    uint32_t ext = h->system_clock_reference_extension;
    d[0] = 0x00;
    d[1] = 0x00;
    d[2] = 0x01;
    d[3] = 0xBA;
    d[4] = (uint8_t)(0x44 | (((scr >> 30) & 0x07) << 3) | ((scr >> 28) & 0x03));
    d[5] = (uint8_t)((scr >> 20) & 0xFF);
    d[6] = (uint8_t)((((scr >> 15) & 0x1F) << 3) | 0x04 | ((scr >> 13) & 0x03));
    d[7] = (uint8_t)((scr >> 5) & 0xFF);
    d[8] = (uint8_t)(((scr & 0x1F) << 3) | 0x04 | ((ext >> 7) & 0x03));
    d[9] = (uint8_t)(((ext & 0x7F) << 1) | 0x01);
    d[10] = (uint8_t)((h->program_mux_rate >> 14) & 0xFF);
    d[11] = (uint8_t)((h->program_mux_rate >> 6) & 0xFF);
    d[12] = (uint8_t)(((h->program_mux_rate & 0x3F) << 2) | 0x03);
    // The low three bits are zero: no stuffing bytes follow.
    d[13] = 0xF8;
    return 14;
}

int system_header_write(const ps_system_header_t *h, uint8_t *d)
{
    d[0] = 0x00;
    d[1] = 0x00;
    d[2] = 0x01;
    d[3] = 0xBB;
    d[6] = (uint8_t)(0x80 | ((h->rate_bound >> 15) & 0x7F));
    d[7] = (uint8_t)((h->rate_bound >> 7) & 0xFF);
    d[8] = (uint8_t)(((h->rate_bound & 0x7F) << 1) | 0x01);
    d[9] = (uint8_t)((h->audio_bound << 2) | (h->fixed_flag << 1) | h->CSPS_flag);
    d[10] = (uint8_t)((h->system_audio_lock_flag << 7) | (h->system_video_lock_flag << 6) | 0x20 | h->video_bound);
    d[11] = (uint8_t)((h->packet_rate_restriction_flag << 7) | 0x7F);
    int i = 12;
    for (int s = 0; s < h->stream_count && s < PS_MAX_STREAMS; s++) {
        d[i++] = h->streams[s].stream_id;
        d[i++] = (uint8_t)(0xC0 | (h->streams[s].buffer_bound_scale << 5) | ((h->streams[s].buffer_size_bound >> 8) & 0x1F));
        d[i++] = (uint8_t)(h->streams[s].buffer_size_bound & 0xFF);
    }
    // The length can be filled in once the stream loop has run; it leaves out the first 6 bytes.
    // One stream gives i = 15 and a length of 9.
    d[4] = (uint8_t)(((i - 6) >> 8) & 0xFF);
    d[5] = (uint8_t)((i - 6) & 0xFF);
    return i;
}

int psm_write(const psm_t *psm, uint8_t *d)
{
    d[0] = 0x00;
    d[1] = 0x00;
    d[2] = 0x01;
    d[3] = 0xBC;
    d[6] = (uint8_t)(0xC0 | (psm->ver & 0x1F));
    d[7] = 0x01;
    d[8] = 0x00;  // program_stream_info_length
    d[9] = 0x00;
    int i = 12;
    for (int s = 0; s < psm->stream_count && s < PS_MAX_STREAMS; s++) {
        const pes_t *pes = &psm->streams[s];
        d[i++] = pes->codecid;
        d[i++] = pes->sid;
        d[i++] = (uint8_t)(pes->esinfo_len >> 8);
        d[i++] = (uint8_t)(pes->esinfo_len & 0xFF);
        // The length is already written, so esinfo must be set whenever esinfo_len is not 0, or
        // the map would announce bytes it lacks. ps_muxer_add_stream sets the two together.
        if (pes->esinfo_len > 0 && pes->esinfo != nullptr) {
            memcpy(d + i, pes->esinfo, pes->esinfo_len);
            i += pes->esinfo_len;
        }
    }
    d[10] = (uint8_t)(((i - 12) >> 8) & 0xFF);
    d[11] = (uint8_t)((i - 12) & 0xFF);
    // Counts from byte 6 and includes the CRC still to come. One stream without extra data gives i
    // = 16, a length of 14 and 20 bytes in all.
    int len = i + 4 - 6;
    d[4] = (uint8_t)((len >> 8) & 0xFF);
    d[5] = (uint8_t)(len & 0xFF);
    // Both length fields must be in place before this, because the CRC covers them.
    uint32_t crc = mpeg_crc32(0xFFFFFFFF, d, (size_t)i);
    // Stored least significant byte first: the standard big-endian bytes.
    d[i++] = (uint8_t)(crc & 0xFF);
    d[i++] = (uint8_t)((crc >> 8) & 0xFF);
    d[i++] = (uint8_t)((crc >> 16) & 0xFF);
    d[i++] = (uint8_t)((crc >> 24) & 0xFF);
    return i;
}

ps_muxer_t *ps_muxer_create(const ps_muxer_func_t *func, void *param)
{
    // The free callback may be null; alloc and write may not.
    if (func == nullptr || func->alloc == nullptr || func->write == nullptr) return nullptr;
    auto *ps = (ps_muxer_t *)calloc(1, sizeof(ps_muxer_t));
    if (ps == nullptr) return nullptr;
    ps->system.rate_bound = 26234;
    ps->func = *func;
    ps->param = param;
    return ps;
}

int ps_muxer_destroy(ps_muxer_t *ps)
{
    if (ps == nullptr) return 0;
    for (int i = 0; i < ps->psm.stream_count; i++) free(ps->psm.streams[i].esinfo);
    free(ps);
    return 0;
}

int ps_muxer_add_stream(ps_muxer_t *ps, int codecid, const void *extra, size_t bytes)
{
    if (ps == nullptr || ps->psm.stream_count >= PS_MAX_STREAMS || bytes > 32) return -1;
    // The slot is filled before it is counted, so on a failed allocation the stream stays out of
    // both tables.
    pes_t *pes = &ps->psm.streams[ps->psm.stream_count];
    memset(pes, 0, sizeof(*pes));
    ps_stream_header_t *sh = &ps->system.streams[ps->system.stream_count];
    if (mpeg_stream_type_video(codecid)) {
        // Ids follow the order of adding within each kind: the first video stream is 0xE0, the
        // second 0xE1, while audio starts at 0xC0.
        pes->sid = (uint8_t)(0xE0 + (ps->system.video_bound & 0x0F));
        ps->system.video_bound = (ps->system.video_bound + 1) & 0x1F;
        sh->buffer_bound_scale = 1;
        sh->buffer_size_bound = 400;
    } else if (mpeg_stream_type_audio(codecid)) {
        pes->sid = (uint8_t)(0xC0 + (ps->system.audio_bound % 32));
        ps->system.audio_bound = (ps->system.audio_bound + 1) & 0x3F;
        sh->buffer_bound_scale = 0;
        sh->buffer_size_bound = 32;
    } else {
        return -1;
    }
    if (extra != nullptr && bytes > 0) {
        pes->esinfo = (uint8_t *)malloc(bytes);
        if (pes->esinfo == nullptr) return -1;
        memcpy(pes->esinfo, extra, bytes);
        pes->esinfo_len = (uint16_t)bytes;
    }
    pes->codecid = (uint8_t)codecid;
    pes->pts = pes->dts = PTS_NO_VALUE;
    sh->stream_id = pes->sid;
    ps->system.stream_count++;
    ps->psm.stream_count++;
    // A new version number tells a receiver that the map has changed; it wraps from 31 to 0.
    ps->psm.ver = (ps->psm.ver + 1) % 32;
    return pes->sid;
}

int ps_muxer_input(ps_muxer_t *ps, int stream, int flags, int64_t pts, int64_t dts, const void *data, size_t bytes)
{
    if (ps == nullptr || (data == nullptr && bytes > 0) || bytes > 0x7FFFFFFF) return -22;
    pes_t *pes = nullptr;
    for (int i = 0; i < ps->psm.stream_count; i++) {
        if (ps->psm.streams[i].sid == stream) pes = &ps->psm.streams[i];
    }
    if (pes == nullptr) return -1;
    pes->pts = pts;
    pes->dts = dts;
    pes->data_alignment_indicator = (flags & MPEG_FLAG_IDR_FRAME) ? 1 : 0;

    // Allows 64 bytes of overhead per 65535 bytes of data, and 1024 for the headers in front.
    // 100000 bytes ask for 100000 + 2 * 64 + 1024 = 101152.
    size_t cap = bytes + (bytes / 65535 + 1) * 64 + 1024;
    auto *out = (uint8_t *)ps->func.alloc(ps->param, cap);
    if (out == nullptr) return -12;

    int64_t ref = dts != PTS_NO_VALUE ? dts : (pts != PTS_NO_VALUE ? pts : 0);
    // The clock runs 3600 ticks of 90 kHz, or 40 ms, behind the decoding time, so that data
    // arrives before it is due. The mask keeps 33 bits: a reference of 0 wraps to 2^33 - 3600.
    ps->pkhd.system_clock_reference_base = (uint64_t)(ref - 3600) & 0x1FFFFFFFFull;
    ps->pkhd.system_clock_reference_extension = 0;
    ps->pkhd.program_mux_rate = 6106;
    size_t n = (size_t)pack_header_write(&ps->pkhd, out);
    n += (size_t)system_header_write(&ps->system, out + n);
    n += (size_t)psm_write(&ps->psm, out + n);

    const uint8_t *p = (const uint8_t *)data;
    size_t left = bytes;
    bool first = true;
    // The body runs before the test, so an empty frame still gets a PES packet.
    do {
        int h = pes_write_header(pes, out + n, cap - n);
        if (h <= 0) break;
        uint8_t *head = out + n;
        n += (size_t)h;
        size_t extra = 0;
        if (first && !(flags & MPEG_FLAG_H264_H265_WITH_AUD)) {
            if (pes->codecid == PSI_STREAM_H264) extra = sizeof(kH264Aud);
            else if (pes->codecid == PSI_STREAM_H265) extra = sizeof(kH265Aud);
            if (extra > 0) memcpy(out + n, pes->codecid == PSI_STREAM_H264 ? kH264Aud : kH265Aud, extra);
            n += extra;
        }
        // 65541 is the 6 bytes outside the length field plus its maximum of 65535. With a 19-byte
        // header and no delimiter the room is 65522, so a 70000-byte frame leaves 4478 bytes for a
        // second packet, whose length is 19 + 4478 - 6 = 4491.
        size_t room = 65541 - (size_t)h - extra;
        size_t take = left <= room ? left : room;
        size_t plen = left <= room ? (size_t)h + extra + take - 6 : 0xFFFF;
        head[4] = (uint8_t)((plen >> 8) & 0xFF);
        head[5] = (uint8_t)(plen & 0xFF);
        if (take > 0) memcpy(out + n, p, take);
        n += take;
        p += take;
        left -= take;
        first = false;
    } while (left > 0);

    ps->func.write(ps->param, stream, out, n);
    // The buffer goes back as soon as write returns, so a write callback that needs the bytes
    // later has to copy them.
    if (ps->func.free) ps->func.free(ps->param, out);
    return 0;
}
