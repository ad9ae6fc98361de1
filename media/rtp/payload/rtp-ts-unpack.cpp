// MPEG-2 transport and program stream unpacker: packets of one timestamp are
// one frame; a packet with the marker bit starts a new frame.
#include "rtp/payload/rtp-payload-helper.h"

namespace {

int rtp_ts_unpack_input(void *p, const void *packet, int bytes)
{
    auto *helper = (rtp_payload_helper_t *)p;
    rtp_packet_t pkt;
    if (helper == nullptr || rtp_packet_deserialize(&pkt, packet, bytes) != 0 || pkt.payloadlen < 0) return -22;

    if (pkt.rtp.m) {
        // The marker starts over: what was collected is dropped.
        helper->size = 0;
        helper->lost = 0;
        helper->flags = (helper->flags < 0 ? 0 : helper->flags) | RTP_PAYLOAD_FLAG_PACKET_LOST;
        helper->seq = (uint16_t)pkt.rtp.seq;
        helper->timestamp = pkt.rtp.timestamp;
    } else {
        rtp_payload_check(helper, &pkt);
        if (helper->lost) return 0;
    }
    int r = rtp_payload_write(helper, &pkt);
    return r < 0 ? r : 1;
}

const rtp_payload_decode_t kTsDecode = {
    rtp_payload_helper_create,
    rtp_payload_helper_destroy,
    rtp_ts_unpack_input,
};

}  // namespace

const struct rtp_payload_decode_t *rtp_ts_decode() { return &kTsDecode; }
