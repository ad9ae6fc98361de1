// H.264 unpacker (RFC 6184): single NAL units, STAP-A/B, MTAP16/24 and
// FU-A/B.  Every NAL unit is delivered without a start code.
#include <cstdlib>

#include "rtp/payload/rtp-payload-internal.h"
#include "rtp/rtp-util.h"
#include "securec.h"

namespace {

constexpr int kGrowStep = 128001;

// Thread: belongs to the thread that feeds it.
struct rtp_decode_h264_t {
    rtp_payload_t handler;
    void *cbparam;
    uint16_t seq;   // last sequence number
    int flags;      // -1 before the first packet, then bit 0 = loss
    uint8_t *ptr;   // NAL unit being reassembled from fragments
    int size;
    int capacity;
};

void *rtp_h264_unpack_create(struct rtp_payload_t *handler, void *param)
{
    if (handler == nullptr || handler->packet == nullptr) return nullptr;
    auto *unpacker = (rtp_decode_h264_t *)calloc(1, sizeof(rtp_decode_h264_t));
    if (unpacker == nullptr) return nullptr;
    unpacker->handler = *handler;
    unpacker->cbparam = param;
    unpacker->flags = -1;
    return unpacker;
}

void rtp_h264_unpack_destroy(void *p)
{
    auto *unpacker = (rtp_decode_h264_t *)p;
    if (unpacker == nullptr) return;
    free(unpacker->ptr);
    free(unpacker);
}

void rtp_h264_deliver(rtp_decode_h264_t *unpacker, const uint8_t *nal, int bytes, uint32_t timestamp)
{
    unpacker->handler.packet(unpacker->cbparam, nal, bytes, timestamp, unpacker->flags);
    unpacker->flags = 0;
}

// STAP-A/B and MTAP16/24: units of a 16-bit size and the NAL unit; the MTAP
// units also carry a DON difference (1 byte) and a timestamp offset (2 or 3
// bytes) between the size and the NAL unit.
int rtp_h264_unpack_stap(rtp_decode_h264_t *unpacker, const uint8_t *ptr, int bytes, uint32_t timestamp, int don,
                         int tsoffset)
{
    if (bytes < 1 + don) return -22;
    ptr += 1 + don;
    bytes -= 1 + don;
    int extra = tsoffset ? 1 + tsoffset : 0;
    while (bytes > 2) {
        int len = rtp_read_uint16(ptr);
        ptr += 2;
        bytes -= 2;
        if (len < 1 || len + extra > bytes) return -22;
        uint32_t ts = timestamp;
        if (tsoffset == 2) ts += rtp_read_uint16(ptr + 1);
        if (tsoffset == 3) ts += rtp_read_uint24(ptr + 1);
        ptr += extra;
        bytes -= extra;
        uint8_t type = ptr[0] & 0x1F;
        if (type < 1 || type > 23) return -22;
        rtp_h264_deliver(unpacker, ptr, len, ts);
        ptr += len;
        bytes -= len;
    }
    return 1;
}

int rtp_h264_unpack_fu(rtp_decode_h264_t *unpacker, const uint8_t *ptr, int bytes, uint32_t timestamp, int don)
{
    if (bytes < 2 + don) return -22;
    uint8_t fuheader = ptr[1];
    const uint8_t *data = ptr + 2 + don;
    int len = bytes - 2 - don;

    if (fuheader & 0x80) {
        unpacker->size = 0;  // an unfinished unit is dropped
        uint8_t type = fuheader & 0x1F;
        if (type < 1 || type > 23) return -22;
    } else if (unpacker->size == 0) {
        return -22;  // no unit in progress (its start was lost)
    }

    int need = unpacker->size + len + ((fuheader & 0x80) ? 1 : 0);
    if (need > rtp_payload_max_frame(&unpacker->handler)) {
        // Beyond the cap (whatever room the buffer has): the unit is lost.
        unpacker->flags = RTP_PAYLOAD_FLAG_PACKET_LOST;
        unpacker->size = 0;
        return -12;
    }
    if (need > unpacker->capacity) {
        void *p = nullptr;
        if (need <= rtp_payload_max_frame(&unpacker->handler)) p = realloc(unpacker->ptr, (size_t)need + kGrowStep);
        if (p == nullptr) {
            unpacker->flags = RTP_PAYLOAD_FLAG_PACKET_LOST;
            unpacker->size = 0;
            return -12;
        }
        unpacker->ptr = (uint8_t *)p;
        unpacker->capacity = need + kGrowStep;
    }
    if (fuheader & 0x80) unpacker->ptr[unpacker->size++] = (uint8_t)((ptr[0] & 0xE0) | (fuheader & 0x1F));
    if (len > 0)
        (void)memcpy_s(unpacker->ptr + unpacker->size, (size_t)(unpacker->capacity - unpacker->size), data,
                       (size_t)len);
    unpacker->size += len;

    if (fuheader & 0x40) {
        rtp_h264_deliver(unpacker, unpacker->ptr, unpacker->size, timestamp);
        unpacker->size = 0;
    }
    return 1;
}

int rtp_h264_unpack_input(void *p, const void *packet, int bytes)
{
    auto *unpacker = (rtp_decode_h264_t *)p;
    rtp_packet_t pkt;
    if (unpacker == nullptr || rtp_packet_deserialize(&pkt, packet, bytes) != 0 || pkt.payloadlen < 1) return -22;

    uint16_t seq = (uint16_t)pkt.rtp.seq;
    if (unpacker->flags == -1) {
        unpacker->flags = 0;
        unpacker->seq = (uint16_t)(seq - 1);
    }
    if ((uint16_t)(unpacker->seq + 1) != seq) {
        unpacker->flags = RTP_PAYLOAD_FLAG_PACKET_LOST;
        unpacker->size = 0;
    }
    unpacker->seq = seq;

    const uint8_t *ptr = (const uint8_t *)pkt.payload;
    uint8_t type = ptr[0] & 0x1F;
    switch (type) {
    case 0:
    case 31:
        return -22;
    case 24:  // STAP-A
        return rtp_h264_unpack_stap(unpacker, ptr, pkt.payloadlen, pkt.rtp.timestamp, 0, 0);
    case 25:  // STAP-B
        return rtp_h264_unpack_stap(unpacker, ptr, pkt.payloadlen, pkt.rtp.timestamp, 2, 0);
    case 26:  // MTAP16
        return rtp_h264_unpack_stap(unpacker, ptr, pkt.payloadlen, pkt.rtp.timestamp, 2, 2);
    case 27:  // MTAP24
        return rtp_h264_unpack_stap(unpacker, ptr, pkt.payloadlen, pkt.rtp.timestamp, 2, 3);
    case 28:  // FU-A
        return rtp_h264_unpack_fu(unpacker, ptr, pkt.payloadlen, pkt.rtp.timestamp, 0);
    case 29:  // FU-B
        return rtp_h264_unpack_fu(unpacker, ptr, pkt.payloadlen, pkt.rtp.timestamp, 2);
    default:  // 1-23 and 30: one NAL unit
        rtp_h264_deliver(unpacker, ptr, pkt.payloadlen, pkt.rtp.timestamp);
        unpacker->size = 0;
        return 1;
    }
}

const rtp_payload_decode_t kH264Decode = {
    rtp_h264_unpack_create,
    rtp_h264_unpack_destroy,
    rtp_h264_unpack_input,
};

}  // namespace

const struct rtp_payload_decode_t *rtp_h264_decode() { return &kH264Decode; }
