// VP9 unpacker: the payload descriptor (and a scalability structure) is
// skipped; B begins a frame and the marker ends it.
#include "rtp/payload/rtp-payload-helper.h"

namespace {

int rtp_decode_vp9(void *p, const void *packet, int bytes)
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
    if (desc & 0x80) {  // I: picture id, 7 or 15 bits
        if (pos >= len) return -22;
        pos += (data[pos] & 0x80) ? 2 : 1;
    }
    if (desc & 0x20) pos += (desc & 0x10) ? 1 : 2;  // L: layer indices (+ TL0PICIDX when not flexible)
    if ((desc & 0x50) == 0x50) {                       // F and P: up to three reference indices
        if (pos >= len) return -22;
        uint8_t pdiff = data[pos++];
        if (pdiff & 0x01) {
            if (pos >= len) return -22;
            pdiff = data[pos++];
            if (pdiff & 0x01) pos += 1;
        }
    }
    if (desc & 0x02) {  // V: scalability structure
        if (pos >= len) return -22;
        uint8_t ss = data[pos++];
        if (ss & 0x10) pos += ((ss >> 5) + 1) * 4;  // Y: width and height per spatial layer
        if (ss & 0x08) {                            // G: picture group description
            if (pos >= len) return -22;
            int groups = data[pos++];
            for (int i = 0; i < groups; i++) {
                if (pos >= len) return -22;
                uint8_t g = data[pos++];
                pos += (g >> 2) & 0x03;
            }
        }
    }
    if (pos >= len) return -22;

    if (desc & 0x08) rtp_payload_onframe(helper);  // B: beginning of a frame
    int r = rtp_payload_write_bytes(helper, data + pos, len - pos);
    if (r < 0) return r;
    if (pkt.rtp.m) rtp_payload_onframe(helper);
    return 1;
}

const rtp_payload_decode_t kVp9Decode = {
    rtp_payload_helper_create,
    rtp_payload_helper_destroy,
    rtp_decode_vp9,
};

}  // namespace

const struct rtp_payload_decode_t *rtp_vp9_decode() { return &kVp9Decode; }
