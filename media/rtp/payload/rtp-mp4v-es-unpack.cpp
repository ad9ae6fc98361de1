// MPEG-4 visual elementary stream unpacker: the marker ends a frame.
#include "rtp/payload/rtp-payload-helper.h"

namespace {

int rtp_decode_mp4v_es(void *p, const void *packet, int bytes)
{
    auto *helper = (rtp_payload_helper_t *)p;
    rtp_packet_t pkt;
    if (helper == nullptr || rtp_packet_deserialize(&pkt, packet, bytes) != 0 || pkt.payloadlen < 1) return -22;
    rtp_payload_check(helper, &pkt);
    if (helper->lost) return 0;
    int r = rtp_payload_write(helper, &pkt);
    if (r < 0) return r;
    if (pkt.rtp.m) rtp_payload_onframe(helper);
    return 1;
}

const rtp_payload_decode_t kMp4vDecode = {
    rtp_payload_helper_create,
    rtp_payload_helper_destroy,
    rtp_decode_mp4v_es,
};

}  // namespace

const struct rtp_payload_decode_t *rtp_mp4v_es_decode() { return &kMp4vDecode; }
