#include "rtp/payload/rtp-nal-unpack.h"

#include <cstdlib>

#include "rtp/payload/rtp-payload-internal.h"
#include "securec.h"

struct rtp_nal_unpack_t {
    rtp_payload_t handler;
    void *cbparam;
    const rtp_nal_rules_t *rules;
    uint16_t seq;   // last sequence number
    int flags;      // -1 before the first packet, then bit 0 = loss
    uint8_t *ptr;   // NAL unit being reassembled from fragments
    int size;
    int capacity;
};

void *rtp_nal_unpack_create(struct rtp_payload_t *handler, void *param, const rtp_nal_rules_t *rules)
{
    if (handler == nullptr || handler->packet == nullptr || rules == nullptr) return nullptr;
    auto *unpacker = (rtp_nal_unpack_t *)calloc(1, sizeof(rtp_nal_unpack_t));
    if (unpacker == nullptr) return nullptr;
    unpacker->handler = *handler;
    unpacker->cbparam = param;
    unpacker->rules = rules;
    unpacker->flags = -1;
    return unpacker;
}

void rtp_nal_unpack_destroy(void *p)
{
    auto *unpacker = (rtp_nal_unpack_t *)p;
    if (unpacker == nullptr) return;
    free(unpacker->ptr);
    free(unpacker);
}

void rtp_nal_deliver(rtp_nal_unpack_t *unpacker, const uint8_t *nal, int bytes, uint32_t timestamp)
{
    unpacker->handler.packet(unpacker->cbparam, nal, bytes, timestamp, unpacker->flags);
    unpacker->flags = 0;
}

void rtp_nal_drop_unit(rtp_nal_unpack_t *unpacker) { unpacker->size = 0; }

int rtp_nal_fragment(rtp_nal_unpack_t *unpacker, bool start, bool end, const uint8_t *head, int headlen,
                     const uint8_t *data, int len, uint32_t timestamp)
{
    if (start)
        unpacker->size = 0;  // an unfinished unit is dropped
    else if (unpacker->size == 0)
        return -22;  // no unit in progress (its start was lost)

    int need = unpacker->size + len + (start ? headlen : 0);
    if (need > rtp_payload_max_frame(&unpacker->handler)) {
        // Beyond the cap (whatever room the buffer has): the unit is lost.
        unpacker->flags = RTP_PAYLOAD_FLAG_PACKET_LOST;
        unpacker->size = 0;
        return -12;
    }
    if (need > unpacker->capacity) {
        const int grow = unpacker->rules->grow_step;
        void *p = realloc(unpacker->ptr, (size_t)need + grow);
        if (p == nullptr) {
            unpacker->flags = RTP_PAYLOAD_FLAG_PACKET_LOST;
            unpacker->size = 0;
            return -12;
        }
        unpacker->ptr = (uint8_t *)p;
        unpacker->capacity = need + grow;
    }
    if (start) {
        (void)memcpy_s(unpacker->ptr, (size_t)unpacker->capacity, head, (size_t)headlen);
        unpacker->size = headlen;
    }
    if (len > 0)
        (void)memcpy_s(unpacker->ptr + unpacker->size, (size_t)(unpacker->capacity - unpacker->size), data,
                       (size_t)len);
    unpacker->size += len;

    if (end) {
        rtp_nal_deliver(unpacker, unpacker->ptr, unpacker->size, timestamp);
        unpacker->size = 0;
    }
    return 1;
}

int rtp_nal_unpack_input(void *p, const void *packet, int bytes)
{
    auto *unpacker = (rtp_nal_unpack_t *)p;
    rtp_packet_t pkt;
    if (unpacker == nullptr || rtp_packet_deserialize(&pkt, packet, bytes) != 0 ||
        pkt.payloadlen < unpacker->rules->min_payload)
        return -22;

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
    return unpacker->rules->payload(unpacker, (const uint8_t *)pkt.payload, pkt.payloadlen, pkt.rtp.timestamp);
}
