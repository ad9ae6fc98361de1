/*
 * Reads and writes transport streams in 188-byte packets. The demuxer learns programs from the PAT
 * and streams from each PMT, then routes payload by PID into pes_packet; packets of a PID not yet
 * listed are ignored, so tables have to come first. The muxer has one program: mpeg_ts_add_stream
 * fills its PMT, and mpeg_ts_write sends the tables when due, followed by the frame cut into
 * packets. Both sides keep their state in a pat_t tree, which pat_clear releases.
 */
#include "mpeg/mpeg-ts.h"

#include <cstdlib>
#include <cstring>

#include "mpeg/mpeg-util.h"
#include "securec.h"

// calloc provides the zeroed start. Partly collected frames live in the streams under pat, so
// dropping a program or stream drops its unfinished frame too.
struct ts_demuxer_t {
    pat_t pat;
    mpeg_onpacket_t onpacket;
    void *param;
};

struct mpeg_ts_t {
    pat_t pat;
    int h26x_with_aud;
    int64_t pat_period;  // DTS of the last PAT/PMT, 0 = never
    mpeg_ts_func_t func;
    void *param;
    // Scratch space for one section at a time: each table is sent before the next is built here.
    uint8_t payload[1024];
};

namespace {

inline uint32_t be16(const uint8_t *p) { return ((uint32_t)p[0] << 8) | p[1]; }

// Used in two directions: the writer puts them before a frame, and ts_demuxer_flush feeds them in
// as if another frame had begun.
const uint8_t kH264Aud[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
const uint8_t kH265Aud[] = {0x00, 0x00, 0x00, 0x01, 0x46, 0x01, 0x50};

// Appends the CRC of d[0..n), low byte first, so the buffer needs four bytes beyond n and the
// section length must already be written.
void put_crc(uint8_t *d, size_t n)
{
    uint32_t crc = mpeg_crc32(0xFFFFFFFF, d, n);
    d[n] = (uint8_t)(crc & 0xFF);
    d[n + 1] = (uint8_t)((crc >> 8) & 0xFF);
    d[n + 2] = (uint8_t)((crc >> 16) & 0xFF);
    d[n + 3] = (uint8_t)((crc >> 24) & 0xFF);
}

// Resetting the count is what retires the entries; pmt_read and mpeg_ts_add_stream zero a slot
// before using it again.
void pmt_clear_streams(pmt_t *pmt)
{
    for (int i = 0; i < pmt->stream_count; i++) {
        pes_packet_free(&pmt->streams[i].pkt);
        free(pmt->streams[i].esinfo);
        pmt->streams[i].esinfo = nullptr;
    }
    pmt->stream_count = 0;
}

void pat_clear(pat_t *pat)
{
    for (int i = 0; i < pat->pmt_count; i++) {
        pmt_clear_streams(&pat->pmts[i]);
        free(pat->pmts[i].pminfo);
        pat->pmts[i].pminfo = nullptr;
    }
    pat->pmt_count = 0;
}

}  // namespace

int pat_read(pat_t *pat, const uint8_t *d, size_t bytes)
{
    if (pat == nullptr || d == nullptr || bytes < 12 || d[0] != 0x00 || !(d[1] & 0x80)) return 0;
    size_t len = ((d[1] & 0x0F) << 8) | d[2];
    // The length counts from byte 3. Its minimum of 9 is the 5 remaining header bytes plus the
    // CRC, which is a PAT without programs.
    if (len + 3 > bytes || len < 9) return 0;
    pat->tsid = be16(d + 3);
    uint32_t ver = (d[5] >> 1) & 0x1F;
    // A PAT is repeated often, so the same version keeps the programs and their streams. A new one
    // discards everything, unfinished frames included.
    if (ver != pat->ver) {
        pat_clear(pat);
        pat->ver = ver;
    }
    // Stops before the CRC. A length of 13 means 16 bytes in all, with a single entry at offset 8.
    for (size_t i = 8; i + 4 <= len + 3 - 4; i += 4) {
        uint32_t pn = be16(d + i), pid = be16(d + i + 2) & 0x1FFF;
        // Program number 0 points to the network information table, not to a PMT.
        if (pn == 0) continue;
        int k = 0;
        for (; k < pat->pmt_count; k++) {
            if (pat->pmts[k].pid == pid) break;
        }
        if (k < pat->pmt_count) {
            pat->pmts[k].pn = pn;
        } else if (pat->pmt_count < TS_MAX_PROGRAMS) {
            pmt_t *pmt = &pat->pmts[pat->pmt_count++];
            memset(pmt, 0, sizeof(*pmt));
            pmt->pid = pid;
            pmt->pn = pn;
            // A version read from a section has 5 bits, so this value cannot equal it and the
            // first PMT counts as new.
            pmt->ver = 0xFFFFFFFF;
            // PID 0x1FFF stands for no PCR.
            pmt->PCR_PID = 0x1FFF;
        }
    }
    return 0;
}

int pat_write(const pat_t *pat, uint8_t *d)
{
    // Counts from byte 3 and includes the CRC: one program gives 13, and 16 bytes are returned.
    uint32_t len = (uint32_t)pat->pmt_count * 4 + 9;
    d[0] = 0x00;
    d[1] = (uint8_t)(0xB0 | ((len >> 8) & 0x0F));
    d[2] = (uint8_t)(len & 0xFF);
    d[3] = (uint8_t)(pat->tsid >> 8);
    d[4] = (uint8_t)(pat->tsid & 0xFF);
    d[5] = (uint8_t)(0xC1 | ((pat->ver & 0x1F) << 1));
    d[6] = 0x00;
    d[7] = 0x00;
    size_t i = 8;
    for (int k = 0; k < pat->pmt_count; k++) {
        d[i++] = (uint8_t)(pat->pmts[k].pn >> 8);
        d[i++] = (uint8_t)(pat->pmts[k].pn & 0xFF);
        d[i++] = (uint8_t)(0xE0 | ((pat->pmts[k].pid >> 8) & 0x1F));
        d[i++] = (uint8_t)(pat->pmts[k].pid & 0xFF);
    }
    put_crc(d, i);
    return (int)(i + 4);
}

pmt_t *pat_find(pat_t *pat, uint16_t pn)
{
    for (int i = 0; pat != nullptr && i < pat->pmt_count; i++) {
        if (pat->pmts[i].pn == pn) return &pat->pmts[i];
    }
    return nullptr;
}

// Accepts a PMT that consists of a single section, with both section numbers 0. Returns 0 in every
// case, so the result says nothing about success; the effect shows in pmt.
int pmt_read(pmt_t *pmt, const uint8_t *d, size_t bytes)
{
    if (pmt == nullptr || d == nullptr || bytes < 16 || d[0] != 0x02 || !(d[1] & 0x80) || d[6] != 0 || d[7] != 0)
        return 0;
    size_t len = ((d[1] & 0x0F) << 8) | d[2];
    if (len + 3 > bytes || len < 13) return 0;
    pmt->pn = be16(d + 3);
    uint32_t ver = (d[5] >> 1) & 0x1F;
    // With an unchanged version the streams are updated in place, which keeps the frames they are
    // collecting across repeated PMTs.
    if (ver != pmt->ver) {
        pmt_clear_streams(pmt);
        pmt->ver = ver;
    }
    pmt->PCR_PID = be16(d + 8) & 0x1FFF;
    size_t info = be16(d + 10) & 0x0FFF;
    size_t end = len + 3 - 4;
    // A program info length that runs past the section puts i beyond end, and the loop below does
    // not start.
    size_t i = 12 + info;
    while (i + 5 <= end) {
        uint8_t type = d[i];
        uint32_t pid = be16(d + i + 1) & 0x1FFF;
        size_t es = be16(d + i + 3) & 0x0FFF;
        if (i + 5 + es > end) break;
        int k = 0;
        for (; k < pmt->stream_count; k++) {
            if (pmt->streams[k].pid == pid) break;
        }
        pes_t *pes = nullptr;
        if (k < pmt->stream_count) {
            pes = &pmt->streams[k];
        } else if (pmt->stream_count < TS_MAX_STREAMS) {
            pes = &pmt->streams[pmt->stream_count++];
            memset(pes, 0, sizeof(*pes));
            // Without this the zeroed fields would read as a real timestamp of 0.
            pes->pts = pes->dts = PTS_NO_VALUE;
        }
        // With the table full the entry is skipped, but the walk goes on so that streams already
        // known later in the section are still updated.
        if (pes != nullptr) {
            pes->pn = (uint16_t)pmt->pn;
            pes->pid = (uint16_t)pid;
            pes->codecid = type;
            pes->esinfo_len = (uint16_t)es;
        }
        i += 5 + es;
    }
    return 0;
}

int pmt_write(const pmt_t *pmt, uint8_t *d)
{
    d[0] = 0x02;
    d[3] = (uint8_t)(pmt->pn >> 8);
    d[4] = (uint8_t)(pmt->pn & 0xFF);
    d[5] = (uint8_t)(0xC1 | ((pmt->ver & 0x1F) << 1));
    d[6] = 0x00;
    d[7] = 0x00;
    d[8] = (uint8_t)(0xE0 | ((pmt->PCR_PID >> 8) & 0x1F));
    d[9] = (uint8_t)(pmt->PCR_PID & 0xFF);
    uint32_t info = (pmt->pminfo_len > 0 && pmt->pminfo_len < 1024 && pmt->pminfo) ? pmt->pminfo_len : 0;
    d[10] = (uint8_t)(0xF0 | ((info >> 8) & 0x0F));
    d[11] = (uint8_t)(info & 0xFF);
    size_t i = 12;
    if (info) {
        memcpy(d + i, pmt->pminfo, info);
        i += info;
    }
    for (int k = 0; k < pmt->stream_count; k++) {
        const pes_t *s = &pmt->streams[k];
        // Keeps the section below 1012 bytes, so the CRC still fits the 1024-byte scratch buffer;
        // the streams from this one on are left out.
        if (i + 5 + s->esinfo_len >= 1012) break;
        d[i++] = s->codecid;
        d[i++] = (uint8_t)(0xE0 | ((s->pid >> 8) & 0x1F));
        d[i++] = (uint8_t)(s->pid & 0xFF);
        d[i++] = (uint8_t)(0xF0 | ((s->esinfo_len >> 8) & 0x0F));
        d[i++] = (uint8_t)(s->esinfo_len & 0xFF);
        if (s->esinfo_len && s->esinfo) {
            memcpy(d + i, s->esinfo, s->esinfo_len);
            i += s->esinfo_len;
        }
    }
    // Counts everything after the length field, CRC included. One stream without descriptors gives
    // i = 17, a length of 18 and 21 bytes in all.
    size_t len = i + 4 - 3;
    d[1] = (uint8_t)(0xB0 | ((len >> 8) & 0x0F));
    d[2] = (uint8_t)(len & 0xFF);
    put_crc(d, i);
    return (int)(len + 3);
}

// Copies provider and service names into the programs already known, taking the service id as the
// program number. A table that comes before the PAT therefore has no effect, and the names arrive
// with a later repetition.
int sdt_read(pat_t *pat, const uint8_t *d, size_t bytes)
{
    if (pat == nullptr || d == nullptr || bytes < 15 || d[0] != 0x42) return 0;
    size_t len = ((d[1] & 0x0F) << 8) | d[2];
    if (len + 3 > bytes || len < 12) return 0;
    size_t end = len + 3 - 4;
    for (size_t i = 11; i + 5 <= end;) {
        uint32_t sid = be16(d + i);
        size_t loop = be16(d + i + 3) & 0x0FFF;
        if (i + 5 + loop > end) break;
        pmt_t *pmt = pat_find(pat, (uint16_t)sid);
        for (size_t k = i + 5; pmt && k + 2 <= i + 5 + loop;) {
            uint8_t tag = d[k];
            size_t dl = d[k + 1];
            if (k + 2 + dl > i + 5 + loop) break;
            // Service descriptor: a type byte, then provider and name, each behind its own length
            // byte. Provider 3 and name 5 characters long need dl = 3 + 3 + 5 = 11.
            if (tag == 0x48 && dl >= 3) {
                const uint8_t *p = d + k + 2;
                size_t n1 = p[1];
                // Makes sure that the name's length byte at p[2 + n1] lies inside the descriptor
                // before it is read.
                if (3 + n1 <= dl) {
                    size_t n2 = p[2 + n1];
                    // Room is taken as 63 characters and a terminator. A longer text is not cut:
                    // the earlier value stays.
                    if (n1 <= 63 && 3 + n1 + n2 <= dl) {
                        memcpy(pmt->provider, p + 2, n1);
                        pmt->provider[n1] = 0;
                    }
                    if (n2 <= 63 && 3 + n1 + n2 <= dl) {
                        memcpy(pmt->name, p + 3 + n1, n2);
                        pmt->name[n2] = 0;
                    }
                }
            }
            k += 2 + dl;
        }
        i += 5 + loop;
    }
    return 0;
}

// Splits a 27 MHz clock into a 33-bit count of 90 kHz ticks and a remainder below 300. 27000000
// gives 90000 and 0, written as 00 00 AF C8 7E 00; the 0x7E holds the reserved bits between the
// two.
int pcr_write(uint8_t *d, int64_t pcr)
{
    int64_t base = pcr / 300, ext = pcr % 300;
    d[0] = (uint8_t)((base >> 25) & 0xFF);
    d[1] = (uint8_t)((base >> 17) & 0xFF);
    d[2] = (uint8_t)((base >> 9) & 0xFF);
    d[3] = (uint8_t)((base >> 1) & 0xFF);
    d[4] = (uint8_t)(((base & 1) << 7) | 0x7E | ((ext >> 8) & 0x01));
    d[5] = (uint8_t)(ext & 0xFF);
    return 6;
}

ts_demuxer_t *ts_demuxer_create(mpeg_onpacket_t onpacket, void *param)
{
    auto *ts = (ts_demuxer_t *)calloc(1, sizeof(ts_demuxer_t));
    if (ts == nullptr) return nullptr;
    // Not a possible 5-bit version, so the first PAT is taken as a change.
    ts->pat.ver = 0xFFFFFFFF;
    ts->onpacket = onpacket;
    ts->param = param;
    return ts;
}

// Held frames are released without a callback; call ts_demuxer_flush first if the last ones are
// wanted.
int ts_demuxer_destroy(ts_demuxer_t *ts)
{
    if (ts == nullptr) return 0;
    pat_clear(&ts->pat);
    free(ts);
    return 0;
}

// Takes exactly one packet per call, so the caller splits the stream at packet boundaries. A
// packet that carries nothing usable returns 0; other values come from pes_packet or from bad
// arguments.
int ts_demuxer_input(ts_demuxer_t *ts, const uint8_t *d, size_t bytes)
{
    if (ts == nullptr || d == nullptr || bytes != TS_PACKET_SIZE) return -22;
    int pusi = (d[1] >> 6) & 1;
    uint32_t pid = ((d[1] & 0x1F) << 8) | d[2];
    int afc = (d[3] >> 4) & 3;
    size_t i = 4;
    // Bit 2 announces an adaptation field, whose length byte does not count itself: a length of 7
    // puts the payload at offset 12.
    if (afc & 2) i = 5 + (size_t)d[4];
    if (!(afc & 1) || i >= bytes) return 0;

    if (pid == 0x00 || pid == 0x11) {
        // A packet that starts a section has a one-byte pointer field in front of it.
        size_t s = i + (pusi ? 1 : 0);
        if (s >= bytes) return 0;
        if (pid == 0) pat_read(&ts->pat, d + s, bytes - s);
        else sdt_read(&ts->pat, d + s, bytes - s);
        return 0;
    }
    for (int k = 0; k < ts->pat.pmt_count; k++) {
        pmt_t *pmt = &ts->pat.pmts[k];
        // The program's own PID is compared before its streams, and the return ends the walk over
        // a table that pmt_read may just have rebuilt.
        if (pmt->pid == pid) {
            size_t s = i + (pusi ? 1 : 0);
            if (s < bytes) pmt_read(pmt, d + s, bytes - s);
            return 0;
        }
        for (int j = 0; j < pmt->stream_count; j++) {
            pes_t *pes = &pmt->streams[j];
            if (pes->pid != pid) continue;
            if (pusi) {
                // 9 bytes is the fixed part of a PES header. Without it or the start code the
                // packet is dropped.
                if (bytes - i < 9 || d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) return 0;
                int h = pes_read_header(pes, d + i, bytes - i);
                if (h <= 0) return 0;
                i += (size_t)h;
            }
            // A continuation packet comes straight here and uses the timestamps that the last PES
            // header left in pes.
            return pes_packet(&pes->pkt, pes, d + i, bytes - i, ts->onpacket, ts->param);
        }
    }
    return 0;
}

// The end of a frame shows when the next one begins, so the last frame of each stream stays held.
// A delimiter is fed in here to stand for that next frame; codecs other than H.264 and H.265 are
// left alone.
int ts_demuxer_flush(ts_demuxer_t *ts)
{
    if (ts == nullptr) return -22;
    for (int k = 0; k < ts->pat.pmt_count; k++) {
        pmt_t *pmt = &ts->pat.pmts[k];
        for (int j = 0; j < pmt->stream_count; j++) {
            pes_t *pes = &pmt->streams[j];
            if (pes->pkt.size <= 4) continue;
            if (pes->codecid == PSI_STREAM_H264)
                pes_packet(&pes->pkt, pes, kH264Aud, sizeof(kH264Aud), ts->onpacket, ts->param);
            else if (pes->codecid == PSI_STREAM_H265)
                pes_packet(&pes->pkt, pes, kH265Aud, sizeof(kH265Aud), ts->onpacket, ts->param);
        }
    }
    return 0;
}

// Either buffer may be null when not wanted. Text that does not fit is cut and still terminated,
// and a program for which no names have arrived gives empty strings.
int ts_demuxer_getservice(ts_demuxer_t *ts, int program, char *provider, int nprovider, char *name, int nname)
{
    if (ts == nullptr) return -1;
    pmt_t *pmt = pat_find(&ts->pat, (uint16_t)program);
    if (pmt == nullptr) return -1;
    if (provider && nprovider > 0) snprintf(provider, (size_t)nprovider, "%s", pmt->provider);
    if (name && nname > 0) snprintf(name, (size_t)nname, "%s", pmt->name);
    return 0;
}

mpeg_ts_t *mpeg_ts_create(const mpeg_ts_func_t *func, void *param)
{
    if (func == nullptr || func->alloc == nullptr || func->write == nullptr) return nullptr;
    auto *ts = (mpeg_ts_t *)calloc(1, sizeof(mpeg_ts_t));
    if (ts == nullptr) return nullptr;
    ts->pat.tsid = 1;
    ts->pat.pmt_count = 1;
    ts->pat.pmts[0].pid = 0x100;
    ts->pat.pmts[0].pn = 1;
    // No stream carries the PCR yet; the first mpeg_ts_write picks one.
    ts->pat.pmts[0].PCR_PID = 0x1FFF;
    ts->func = *func;
    ts->param = param;
    return ts;
}

int mpeg_ts_destroy(mpeg_ts_t *ts)
{
    if (ts == nullptr) return 0;
    pat_clear(&ts->pat);
    free(ts);
    return 0;
}

// Returns the PID to pass to mpeg_ts_write: 0x101 for the first stream, 0x102 for the second. The
// extra bytes are copied, up to 256, and belong to the stream until pat_clear frees them.
int mpeg_ts_add_stream(mpeg_ts_t *ts, int codecid, const void *extra, size_t bytes)
{
    if (ts == nullptr) return -22;
    pmt_t *pmt = &ts->pat.pmts[0];
    if (pmt->stream_count >= TS_MAX_STREAMS) return -1;
    pes_t *pes = &pmt->streams[pmt->stream_count];
    memset(pes, 0, sizeof(*pes));
    if (extra != nullptr && bytes > 0) {
        if (bytes > 256) return -12;
        pes->esinfo = (uint8_t *)malloc(bytes);
        if (pes->esinfo == nullptr) return -12;
        memcpy(pes->esinfo, extra, bytes);
        pes->esinfo_len = (uint16_t)bytes;
    }
    pes->pid = (uint16_t)(0x101 + pmt->stream_count);
    pes->pn = (uint16_t)pmt->pn;
    pes->codecid = (uint8_t)codecid;
    // Streams of one kind share a stream id here, since the PID already tells them apart; 0xBD is
    // private stream 1.
    pes->sid = mpeg_stream_type_video(codecid) ? 0xE0 : (mpeg_stream_type_audio(codecid) ? 0xC0 : 0xBD);
    pes->pts = pes->dts = PTS_NO_VALUE;
    // Counted last, so a failed allocation leaves the stream list unchanged.
    pmt->stream_count++;
    pmt->ver = (pmt->ver + 1) % 32;
    // The next write repeats the tables, so the new stream is announced before its data.
    ts->pat_period = 0;
    return pes->pid;
}

// Makes the next mpeg_ts_write begin with PAT and PMT; streams, counters and the PCR choice stay.
int mpeg_ts_reset(mpeg_ts_t *ts)
{
    if (ts == nullptr) return -22;
    ts->pat_period = 0;
    return 0;
}

namespace {

void write_section(mpeg_ts_t *ts, uint32_t pid, uint32_t *cc, const uint8_t *sec, size_t n)
{
    // A section goes into exactly one packet: 188 bytes less the 4-byte header and the pointer
    // byte leave 183.
    if (n > 183) return;
    auto *p = (uint8_t *)ts->func.alloc(ts->param, TS_PACKET_SIZE);
    if (p == nullptr) return;
    p[0] = 0x47;
    p[1] = (uint8_t)(0x40 | ((pid >> 8) & 0x1F));
    p[2] = (uint8_t)(pid & 0xFF);
    // The counter belongs to the PID, so every table has its own, and it moves on just when a
    // packet was really allocated.
    p[3] = (uint8_t)(0x10 | (*cc & 0x0F));
    *cc = (*cc + 1) % 16;
    // Pointer field 0: the section starts with the next byte. The rest is filled with 0xFF, which
    // a reader takes as stuffing.
    p[4] = 0x00;
    memcpy(p + 5, sec, n);
    memset(p + 5 + n, 0xFF, TS_PACKET_SIZE - 5 - n);
    ts->func.write(ts->param, p, TS_PACKET_SIZE);
    if (ts->func.free) ts->func.free(ts->param, p);
}

}  // namespace

// Sends one frame as a single PES packet spread over transport packets, with the tables in front
// when they are due. Each packet has its own alloc, write and free, so the write callback must be
// done with the bytes when it returns.
int mpeg_ts_write(mpeg_ts_t *ts, int pid, int flags, int64_t pts, int64_t dts, const void *data, size_t bytes)
{
    if (ts == nullptr || (data == nullptr && bytes > 0)) return -22;
    pmt_t *pmt = nullptr;
    pes_t *pes = nullptr;
    for (int k = 0; k < ts->pat.pmt_count && !pes; k++) {
        for (int j = 0; j < ts->pat.pmts[k].stream_count; j++) {
            if (ts->pat.pmts[k].streams[j].pid == pid) {
                pmt = &ts->pat.pmts[k];
                pes = &pmt->streams[j];
                break;
            }
        }
    }
    if (pes == nullptr) return -2;
    pes->pts = pts;
    pes->dts = dts;
    pes->data_alignment_indicator = (flags & MPEG_FLAG_IDR_FRAME) ? 1 : 0;
    ts->h26x_with_aud = (flags & MPEG_FLAG_H264_H265_WITH_AUD) ? 1 : 0;

    // The first stream written supplies the PCR, and a video stream takes it over from audio. The
    // PMT names the PCR PID, so a change forces the tables out before this frame.
    if (pmt->PCR_PID == 0x1FFF || (pes->sid >= 0xE0 && pmt->PCR_PID != pes->pid)) {
        if (pmt->PCR_PID == 0x1FFF || pes->sid >= 0xE0) {
            pmt->PCR_PID = pes->pid;
            ts->pat_period = 0;
        }
    }
    int64_t ref = dts != PTS_NO_VALUE ? dts : pts;
    // Tables go out again after 36000 ticks of 90 kHz, or 400 ms: sent at 90000, they are next due
    // at 126000.
    if (ts->pat_period == 0 || ref >= ts->pat_period + 36000) {
        // 0 means never sent, so a reference time of 0 is stored as 1; otherwise the tables would
        // go out again on the next write.
        ts->pat_period = ref == 0 ? 1 : ref;
        int n = pat_write(&ts->pat, ts->payload);
        write_section(ts, 0, &ts->pat.cc, ts->payload, (size_t)n);
        for (int k = 0; k < ts->pat.pmt_count; k++) {
            n = pmt_write(&ts->pat.pmts[k], ts->payload);
            write_section(ts, ts->pat.pmts[k].pid, &ts->pat.pmts[k].cc, ts->payload, (size_t)n);
        }
    }

    const uint8_t *src = (const uint8_t *)data;
    size_t left = bytes;
    bool first = true;
    // Testing first lets an empty frame still produce a packet with its PES header.
    while (first || left > 0) {
        auto *p = (uint8_t *)ts->func.alloc(ts->param, TS_PACKET_SIZE);
        if (p == nullptr) return 0;
        p[0] = 0x47;
        p[1] = (uint8_t)((first ? 0x40 : 0x00) | ((pes->pid >> 8) & 0x1F));
        p[2] = (uint8_t)(pes->pid & 0xFF);
        p[3] = (uint8_t)(0x10 | (pes->cc & 0x0F));
        pes->cc = (uint8_t)((pes->cc + 1) % 16);
        size_t i = 4;
        bool af = false;
        if (first && (pmt->PCR_PID == pes->pid || (pes->data_alignment_indicator && pts != PTS_NO_VALUE))) {
            af = true;
            p[3] |= 0x20;
            // This length covers the flags byte alone; the PCR adds 6, making it 7 and moving the
            // PES header to offset 12.
            p[4] = 1;  // adaptation field length so far
            p[5] = 0;
            i = 6;
            if (pmt->PCR_PID == pes->pid) {
                p[5] |= 0x10;
                // The 90 kHz time times 300 is the 27 MHz value pcr_write expects, so the
                // extension comes out as 0.
                pcr_write(p + 6, (ref != PTS_NO_VALUE ? ref : 0) * 300);
                p[4] += 6;
                i += 6;
            }
            // Random access indicator: a decoder can start at this packet.
            if (pes->data_alignment_indicator && pts != PTS_NO_VALUE) p[5] |= 0x40;
        }
        // Remembered because the PES length is patched relative to it and stuffing may shift the
        // header.
        size_t hstart = i;
        if (first) {
            int h = pes_write_header(pes, p + i, TS_PACKET_SIZE - i);
            if (h <= 0) {
                if (ts->func.free) ts->func.free(ts->param, p);
                return 0;
            }
            i += (size_t)h;
            size_t aud = 0;
            if (!ts->h26x_with_aud && pes->codecid == PSI_STREAM_H264) {
                memcpy(p + i, kH264Aud, sizeof(kH264Aud));
                aud = sizeof(kH264Aud);
            } else if (!ts->h26x_with_aud && pes->codecid == PSI_STREAM_H265) {
                memcpy(p + i, kH265Aud, sizeof(kH265Aud));
                aud = sizeof(kH265Aud);
            }
            i += aud;
            size_t plen = bytes + (size_t)h + aud - 6;
            // The field has 16 bits, and 0 leaves the length open, which transport streams allow
            // for video. A 1000-byte frame with a 19-byte header and a 6-byte delimiter gives
            // 1019.
            if (plen > 0xFFFF) plen = 0;
            p[hstart + 4] = (uint8_t)((plen >> 8) & 0xFF);
            p[hstart + 5] = (uint8_t)(plen & 0xFF);
        }
        size_t room = TS_PACKET_SIZE - i;
        // The packet must be exactly 188 bytes, so the last one is padded before its data is
        // copied.
        if (left < room) {
            // Stuffing goes into the adaptation field, in front of the data.
            size_t stuff = room - left;
            size_t moved = i - hstart;  // PES header of the first packet, or 0
            uint8_t tmp[TS_PACKET_SIZE];
            // The PES header and delimiter are set aside because the fill below overwrites their
            // place.
            memcpy(tmp, p + hstart, moved);
            size_t at;
            if (af) {
                at = 5 + p[4];
                memmove(p + at + stuff, p + at, hstart - at);  // nothing after the AF but the PES header
                memset(p + at, 0xFF, stuff);
                // The length must grow with the fill, or a reader would take stuffing for payload.
                // With a PCR and 50 bytes of stuffing it goes from 7 to 57, and the header moves
                // from 12 to 62.
                p[4] = (uint8_t)(p[4] + stuff);
                hstart = 5 + p[4];
            } else {
                p[3] |= 0x20;
                // One byte is just the length byte with value 0. From two on, a flags byte follows
                // and the rest is fill: 10 bytes are a length of 9, the flags and 8 of 0xFF, and
                // the payload starts at 14.
                if (stuff == 1) {
                    p[4] = 0;
                } else {
                    p[4] = (uint8_t)(stuff - 1);
                    p[5] = 0;
                    memset(p + 6, 0xFF, stuff - 2);
                }
                hstart = 4 + stuff;
            }
            memcpy(p + hstart, tmp, moved);
            i = hstart + moved;
        }
        // After stuffing, the remaining data equals the remaining space, so the packet ends up
        // full in either case.
        size_t take = left < TS_PACKET_SIZE - i ? left : TS_PACKET_SIZE - i;
        if (take) memcpy(p + i, src, take);
        src += take;
        left -= take;
        ts->func.write(ts->param, p, TS_PACKET_SIZE);
        if (ts->func.free) ts->func.free(ts->param, p);
        first = false;
    }
    return 0;
}
