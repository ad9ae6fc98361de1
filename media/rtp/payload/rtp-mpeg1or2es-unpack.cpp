// MPEG-1/2 audio and video elementary stream unpacker (RFC 2250): the
// payload headers are removed; a video packet with the marker ends a frame,
// audio frames end when the timestamp changes.
#include "rtp/payload/rtp-payload-helper.h"

namespace {

int rtp_decode_mpeg2es(void *p, const void *packet, int bytes)
{
    auto *helper = (rtp_payload_helper_t *)p;
    rtp_packet_t pkt;
    if (helper == nullptr || rtp_packet_deserialize(&pkt, packet, bytes) != 0 || pkt.payloadlen < 5) return -22;
    if (pkt.rtp.pt != RTP_PAYLOAD_MPA && pkt.rtp.pt != RTP_PAYLOAD_MPV) return -22;
    rtp_payload_check(helper, &pkt);
    if (helper->lost) return 0;

    const uint8_t *ptr = (const uint8_t *)pkt.payload;
    // Video with T set carries the MPEG-2 video-specific header extension.
    int skip = (pkt.rtp.pt == RTP_PAYLOAD_MPV && (ptr[0] & 0x04)) ? 8 : 4;
    if (pkt.payloadlen <= skip) return -22;
    int r = rtp_payload_write_bytes(helper, ptr + skip, pkt.payloadlen - skip);
    if (r < 0) return r;
    if (pkt.rtp.pt == RTP_PAYLOAD_MPV && pkt.rtp.m) rtp_payload_onframe(helper);
    return 1;
}

const rtp_payload_decode_t kMpeg2esDecode = {
    rtp_payload_helper_create,
    rtp_payload_helper_destroy,
    rtp_decode_mpeg2es,
};

}  // namespace

const struct rtp_payload_decode_t *rtp_mpeg1or2es_decode() { return &kMpeg2esDecode; }
