// MPEG-1/2 audio and video elementary stream packer (RFC 2250): payload type
// 14 (audio, a 4-byte header with the fragment offset) and payload type 32
// (video, the 4-byte video-specific header, units cut at start codes).
#include <cstdlib>

#include "rtp/payload/rtp-payload-packer.h"
#include "rtp/rtp-util.h"
#include "securec.h"

namespace {

constexpr int kHeaderSize = 4;

// The header fields that a frame's picture and sequence headers give.
struct mpeg2_video_header_t {
    int temporal_reference;   // 10 bits
    int picture_coding_type;  // 3 bits: 1 I, 2 P, 3 B
    int fbv, bfc, ffv, ffc;   // full-pel flags and f-codes (backward, forward)
    int s;                    // a sequence or GOP header is in the unit
};

// Thread: belongs to the thread that feeds it.
struct rtp_encode_mpeg2es_t {
    rtp_packer_t base;
    int first_packet;  // the audio marker goes on the packer's very first packet
};

void *rtp_mpeg2es_pack_create(int size, uint8_t payload, uint16_t seq, uint32_t ssrc, struct rtp_payload_t *handler,
                              void *cbparam)
{
    if (payload != RTP_PAYLOAD_MPA && payload != RTP_PAYLOAD_MPV) return nullptr;
    auto *packer = (rtp_encode_mpeg2es_t *)calloc(1, sizeof(rtp_encode_mpeg2es_t));
    if (packer == nullptr) return nullptr;
    if (rtp_packer_init(&packer->base, size, payload, seq, ssrc, handler, cbparam) != 0) {
        free(packer);
        return nullptr;
    }
    packer->first_packet = payload == RTP_PAYLOAD_MPA ? 1 : 0;
    packer->base.pkt.rtp.m = packer->first_packet;
    return packer;
}

int rtp_mpeg2es_pack_audio(rtp_encode_mpeg2es_t *packer, const uint8_t *data, int bytes)
{
    int chunk = packer->base.size - RTP_FIXED_HEADER - kHeaderSize;
    int offset = 0;
    while (offset < bytes) {
        int n = bytes - offset < chunk ? bytes - offset : chunk;
        uint8_t head[kHeaderSize] = {0, 0, 0, 0};
        rtp_write_uint16(head + 2, (uint16_t)offset);
        int r = rtp_packer_send(&packer->base, head, kHeaderSize, data + offset, n, packer->first_packet);
        if (r != 0) return r;
        packer->first_packet = 0;
        offset += n;
    }
    return 0;
}

// Finds the next start code at or after `pos` with its code byte present;
// the offset of its first zero, or `bytes`.
int mpeg2_next_startcode(const uint8_t *data, int bytes, int pos)
{
    for (int i = pos; i + 4 <= bytes; i++) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    }
    return bytes;
}

// Reads the header of the unit at `pos` (a start code) into `h`.
void mpeg2_parse_header(const uint8_t *data, int bytes, int pos, mpeg2_video_header_t *h)
{
    if (pos + 4 > bytes || data[pos] != 0 || data[pos + 1] != 0 || data[pos + 2] != 1) return;
    uint8_t code = data[pos + 3];
    if (code == 0xB3 || code == 0xB8) {
        h->s = 1;
    } else if (code == 0x00 && pos + 9 <= bytes) {
        const uint8_t *p = data + pos + 4;
        h->temporal_reference = (p[0] << 2) | (p[1] >> 6);
        h->picture_coding_type = (p[1] >> 3) & 0x07;
        h->ffv = h->ffc = h->fbv = h->bfc = 0;
        if (h->picture_coding_type == 2 || h->picture_coding_type == 3) {
            h->ffv = (p[3] >> 2) & 0x01;
            h->ffc = ((p[3] & 0x03) << 1) | (p[4] >> 7);
        }
        if (h->picture_coding_type == 3) {
            h->fbv = (p[4] >> 6) & 0x01;
            h->bfc = (p[4] >> 3) & 0x07;
        }
    }
}

int rtp_mpeg2es_pack_slice(rtp_encode_mpeg2es_t *packer, const uint8_t *data, int bytes)
{
    mpeg2_video_header_t h;
    (void)memset_s(&h, sizeof(h), 0, sizeof(h));
    int chunk = packer->base.size - RTP_FIXED_HEADER - kHeaderSize;
    int pos = 0;
    while (pos < bytes) {
        h.s = 0;
        mpeg2_parse_header(data, bytes, pos, &h);
        int end;
        if (bytes - pos <= chunk) {
            // The rest of the frame is one step; its picture header (behind a
            // sequence or GOP header) still gives the header fields.
            end = bytes;
            for (int sc = mpeg2_next_startcode(data, bytes, pos + 3); sc < bytes;
                 sc = mpeg2_next_startcode(data, bytes, sc + 3))
                mpeg2_parse_header(data, bytes, sc, &h);
        } else {
            // Whole units while the group fits; a single larger unit is cut.
            end = mpeg2_next_startcode(data, bytes, pos + 3);
            while (end < bytes) {
                int next = mpeg2_next_startcode(data, bytes, end + 3);
                if (next - pos > chunk) break;
                mpeg2_parse_header(data, bytes, end, &h);
                end = next;
            }
        }
        int step_bytes = end - pos;
        int first = 1;
        while (step_bytes > 0) {
            int n = step_bytes < chunk ? step_bytes : chunk;
            int last = n == step_bytes;
            uint8_t head[kHeaderSize];
            head[0] = (uint8_t)((h.temporal_reference >> 8) & 0x03);
            head[1] = (uint8_t)(h.temporal_reference & 0xFF);
            head[2] = (uint8_t)((first && h.s ? 0x20 : 0) | (first ? 0x10 : 0) | (last ? 0x08 : 0) |
                                (h.picture_coding_type & 0x07));
            head[3] = (uint8_t)((h.fbv << 7) | ((h.bfc & 0x07) << 4) | (h.ffv << 3) | (h.ffc & 0x07));
            int r = rtp_packer_send(&packer->base, head, kHeaderSize, data + pos, n, (last && end == bytes) ? 1 : 0);
            if (r != 0) return r;
            first = 0;
            pos += n;
            step_bytes -= n;
        }
    }
    return 0;
}

int rtp_mpeg2es_pack_input(void *p, const void *data, int bytes, uint32_t timestamp)
{
    auto *packer = (rtp_encode_mpeg2es_t *)p;
    if (packer == nullptr || bytes < 0 || (data == nullptr && bytes > 0)) return -22;
    if (packer->base.has_frame && packer->base.pkt.rtp.timestamp == timestamp) return -22;
    packer->base.pkt.rtp.timestamp = timestamp;
    packer->base.has_frame = 1;
    if (packer->base.pkt.rtp.pt == RTP_PAYLOAD_MPA) return rtp_mpeg2es_pack_audio(packer, (const uint8_t *)data, bytes);
    return rtp_mpeg2es_pack_slice(packer, (const uint8_t *)data, bytes);
}

const rtp_payload_encode_t kMpeg2esEncode = {
    rtp_mpeg2es_pack_create,
    rtp_packer_destroy,
    rtp_packer_get_info,
    rtp_mpeg2es_pack_input,
};

}  // namespace

const struct rtp_payload_encode_t *rtp_mpeg1or2es_encode() { return &kMpeg2esEncode; }
