// H.265 unpacker (RFC 7798): single NAL units, aggregation packets and
// fragmentation units.  Every NAL unit is delivered without a start code.
#include <cstdlib>

#include "rtp/payload/rtp-payload-internal.h"
#include "rtp/rtp-util.h"
#include "securec.h"

namespace {

constexpr int kGrowStep = 256002;

// Thread: belongs to the thread that feeds it.
struct rtp_decode_h265_t {
    rtp_payload_t handler;
    void *cbparam;
    uint16_t seq;
    int flags;              // -1 before the first packet, then bit 0 = loss
    int using_donl_field;   // DON fields are never in use (sprop-max-don-diff 0)
    uint8_t *ptr;
    int size;
    int capacity;
};

void *rtp_h265_unpack_create(struct rtp_payload_t *handler, void *param)
{
    if (handler == nullptr || handler->packet == nullptr) return nullptr;
    auto *unpacker = (rtp_decode_h265_t *)calloc(1, sizeof(rtp_decode_h265_t));
    if (unpacker == nullptr) return nullptr;
    unpacker->handler = *handler;
    unpacker->cbparam = param;
    unpacker->flags = -1;
    return unpacker;
}

void rtp_h265_unpack_destroy(void *p)
{
    auto *unpacker = (rtp_decode_h265_t *)p;
    if (unpacker == nullptr) return;
    free(unpacker->ptr);
    free(unpacker);
}

void rtp_h265_deliver(rtp_decode_h265_t *unpacker, const uint8_t *nal, int bytes, uint32_t timestamp)
{
    unpacker->handler.packet(unpacker->cbparam, nal, bytes, timestamp, unpacker->flags);
    unpacker->flags = 0;
}

int rtp_h265_unpack_ap(rtp_decode_h265_t *unpacker, const uint8_t *ptr, int bytes, uint32_t timestamp)
{
    int don = unpacker->using_donl_field ? 2 : 0;
    ptr += 2 + don;  // payload header and the first unit's DONL
    bytes -= 2 + don;
    while (bytes > 2) {
        int len = rtp_read_uint16(ptr);
        ptr += 2;
        bytes -= 2;
        if (len < 2 || len > bytes) return -22;
        uint8_t type = (ptr[0] >> 1) & 0x3F;
        if (type > 40) return -22;
        rtp_h265_deliver(unpacker, ptr, len, timestamp);
        ptr += len;
        bytes -= len;
        // DOND of the next unit
        if (don && bytes > 0) {
            ptr += 1;
            bytes -= 1;
        }
    }
    return 1;
}

int rtp_h265_unpack_fu(rtp_decode_h265_t *unpacker, const uint8_t *ptr, int bytes, uint32_t timestamp)
{
    int skip = 3 + (unpacker->using_donl_field ? 2 : 0);
    if (bytes < skip) return -22;
    uint8_t fuheader = ptr[2];
    const uint8_t *data = ptr + skip;
    int len = bytes - skip;

    if (fuheader & 0x80) {
        unpacker->size = 0;  // an unfinished unit is dropped
    } else if (unpacker->size == 0) {
        return -22;
    }

    int need = unpacker->size + len + ((fuheader & 0x80) ? 2 : 0);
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
    if (fuheader & 0x80) {
        // The unit's header: the FU type with the payload header's F bit,
        // layer id (checked to be 0) and temporal id.
        unpacker->ptr[0] = (uint8_t)((ptr[0] & 0x81) | ((fuheader << 1) & 0x7E));
        unpacker->ptr[1] = ptr[1];
        unpacker->size = 2;
    }
    if (len > 0)
        (void)memcpy_s(unpacker->ptr + unpacker->size, (size_t)(unpacker->capacity - unpacker->size), data,
                       (size_t)len);
    unpacker->size += len;

    if (fuheader & 0x40) {
        rtp_h265_deliver(unpacker, unpacker->ptr, unpacker->size, timestamp);
        unpacker->size = 0;
    }
    return 1;
}

int rtp_h265_unpack_input(void *p, const void *packet, int bytes)
{
    auto *unpacker = (rtp_decode_h265_t *)p;
    rtp_packet_t pkt;
    if (unpacker == nullptr || rtp_packet_deserialize(&pkt, packet, bytes) != 0 || pkt.payloadlen < 3) return -22;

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
    int layer = ((ptr[0] & 0x01) << 5) | ((ptr[1] >> 3) & 0x1F);
    int tid = ptr[1] & 0x07;
    if (layer != 0 || tid == 0) return -22;

    int type = (ptr[0] >> 1) & 0x3F;
    if (type <= 47) {
        rtp_h265_deliver(unpacker, ptr, pkt.payloadlen, pkt.rtp.timestamp);
        unpacker->size = 0;
        return 1;
    }
    switch (type) {
    case 48:
        return rtp_h265_unpack_ap(unpacker, ptr, pkt.payloadlen, pkt.rtp.timestamp);
    case 49:
        return rtp_h265_unpack_fu(unpacker, ptr, pkt.payloadlen, pkt.rtp.timestamp);
    case 50:  // PACI
        return -22;
    default:  // 51-63: unspecified, ignored
        return 0;
    }
}

const rtp_payload_decode_t kH265Decode = {
    rtp_h265_unpack_create,
    rtp_h265_unpack_destroy,
    rtp_h265_unpack_input,
};

}  // namespace

const struct rtp_payload_decode_t *rtp_h265_decode() { return &kH265Decode; }
