// The common unpacker: every packet's payload is one frame.
#include <cstdlib>

#include "rtp/payload/rtp-payload-internal.h"

namespace {

// Thread: belongs to the thread that feeds it.
struct rtp_decode_common_t {
    rtp_payload_t handler;
    void *cbparam;
};

void *rtp_unpack_create(struct rtp_payload_t *handler, void *param)
{
    if (handler == nullptr || handler->packet == nullptr) return nullptr;
    auto *unpacker = (rtp_decode_common_t *)calloc(1, sizeof(rtp_decode_common_t));
    if (unpacker == nullptr) return nullptr;
    unpacker->handler = *handler;
    unpacker->cbparam = param;
    return unpacker;
}

void rtp_unpack_destroy(void *p) { free(p); }

int rtp_unpack_input(void *p, const void *packet, int bytes)
{
    auto *unpacker = (rtp_decode_common_t *)p;
    rtp_packet_t pkt;
    if (unpacker == nullptr || rtp_packet_deserialize(&pkt, packet, bytes) != 0 || pkt.payloadlen < 1) return -22;
    unpacker->handler.packet(unpacker->cbparam, pkt.payload, pkt.payloadlen, pkt.rtp.timestamp, 0);
    return 1;
}

const rtp_payload_decode_t kCommonDecode = {
    rtp_unpack_create,
    rtp_unpack_destroy,
    rtp_unpack_input,
};

}  // namespace

const struct rtp_payload_decode_t *rtp_common_decode() { return &kCommonDecode; }
