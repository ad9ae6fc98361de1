// MPEG-4 audio LATM unpacker: AudioMuxElements of a PayloadLengthInfo (bytes
// summed while they are 0xFF) and the payload; an element longer than the
// packet continues in the following packets up to the marker (whose payload
// may then be as short as one byte).
#include "rtp/payload/rtp-payload-helper.h"

namespace {

int rtp_decode_mp4a_latm(void *p, const void *packet, int bytes)
{
    auto *helper = (rtp_payload_helper_t *)p;
    rtp_packet_t pkt;
    if (helper == nullptr || rtp_packet_deserialize(&pkt, packet, bytes) != 0 || pkt.payloadlen < 1) return -22;
    rtp_payload_check(helper, &pkt);
    if (helper->lost) return 0;

    const uint8_t *ptr = (const uint8_t *)pkt.payload;
    int left = pkt.payloadlen;
    if (helper->size > 0) {
        // The rest of an element begun in an earlier packet.
        int r = rtp_payload_write(helper, &pkt);
        if (r < 0) return r;
        if (pkt.rtp.m) rtp_payload_onframe(helper);
        return 1;
    }

    while (left > 0) {
        int len = 0;
        while (left > 0) {
            uint8_t b = *ptr++;
            left--;
            len += b;
            if (b != 0xFF) break;
        }
        if (len > left) {
            if (pkt.rtp.m) return -22;
            // The element's first part; the following packets carry the rest.
            int r = rtp_payload_write_bytes(helper, ptr, left);
            return r < 0 ? r : 1;
        }
        int r = rtp_payload_write_bytes(helper, ptr, len);
        if (r < 0) return r;
        ptr += len;
        left -= len;
        if (left > 0 || pkt.rtp.m) rtp_payload_onframe(helper);
    }
    return 1;
}

const rtp_payload_decode_t kLatmDecode = {
    rtp_payload_helper_create,
    rtp_payload_helper_destroy,
    rtp_decode_mp4a_latm,
};

}  // namespace

const struct rtp_payload_decode_t *rtp_mp4a_latm_decode() { return &kLatmDecode; }
