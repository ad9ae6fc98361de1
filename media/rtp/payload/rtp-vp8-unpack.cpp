// VP8 unpacker (RFC 7741): the payload descriptor is skipped; the start of
// partition 0 begins a frame and the marker ends it.
#include "rtp/payload/rtp-payload-helper.h"

namespace {

int rtp_decode_vp8(void *p, const void *packet, int bytes)
{
    auto *helper = (rtp_payload_helper_t *)p;
    rtp_packet_t pkt;
    if (helper == nullptr || rtp_packet_deserialize(&pkt, packet, bytes) != 0 || pkt.payloadlen < 1) return -22;
    rtp_payload_check(helper, &pkt);
    if (helper->lost) return 0;

    const uint8_t *data = (const uint8_t *)pkt.payload;
    const int len = pkt.payloadlen;
    int pos = 0;
    uint8_t desc = data[pos++];
    if (desc & 0x80) {  // X: extended control bits
        if (pos >= len) return -22;
        uint8_t ext = data[pos++];
        if (ext & 0x80) {  // I: picture id, 7 or 15 bits
            if (pos >= len) return -22;
            pos += (data[pos] & 0x80) ? 2 : 1;
        }
        if (ext & 0x40) pos += 1;  // L: TL0PICIDX
        if (ext & 0x30) pos += 1;  // T or K: TID/Y/KEYIDX
    }
    if (pos >= len) return -22;

    // S with partition index 0 is the first packet of a frame.
    if ((desc & 0x10) && (desc & 0x0F) == 0) rtp_payload_onframe(helper);
    int r = rtp_payload_write_bytes(helper, data + pos, len - pos);
    if (r < 0) return r;
    if (pkt.rtp.m) rtp_payload_onframe(helper);
    return 1;
}

const rtp_payload_decode_t kVp8Decode = {
    rtp_payload_helper_create,
    rtp_payload_helper_destroy,
    rtp_decode_vp8,
};

}  // namespace

const struct rtp_payload_decode_t *rtp_vp8_decode() { return &kVp8Decode; }
