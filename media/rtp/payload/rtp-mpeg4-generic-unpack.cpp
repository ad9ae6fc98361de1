// mpeg4-generic AAC unpacker (RFC 3640, AAC-hbr: 13-bit AU-size, 3-bit
// index): each access unit is delivered as a frame; a packet with a single
// AU header whose unit does not fit is a fragment of that unit.
#include "rtp/payload/rtp-payload-helper.h"
#include "rtp/rtp-util.h"

namespace {

int rtp_decode_mpeg4_generic(void *p, const void *packet, int bytes)
{
    auto *helper = (rtp_payload_helper_t *)p;
    rtp_packet_t pkt;
    if (helper == nullptr || rtp_packet_deserialize(&pkt, packet, bytes) != 0 || pkt.payloadlen < 4) return -22;
    rtp_payload_check(helper, &pkt);
    if (helper->lost) return 0;

    const uint8_t *ptr = (const uint8_t *)pkt.payload;
    int bits = rtp_read_uint16(ptr);
    int header_bytes = (bits + 7) / 8;
    if (header_bytes < 2 || (header_bytes % 2) != 0 || 2 + header_bytes > pkt.payloadlen) return -22;
    int count = header_bytes / 2;
    const uint8_t *au = ptr + 2 + header_bytes;
    int left = pkt.payloadlen - 2 - header_bytes;

    if (count == 1) {
        int size = rtp_read_uint16(ptr + 2) >> 3;
        if (size > left || helper->size > 0) {
            // A fragment of one access unit: every fragment names the whole
            // unit's size; the marker ends the unit.
            if (helper->size + left > size) {
                helper->size = 0;
                return -22;
            }
            int r = rtp_payload_write_bytes(helper, au, left);
            if (r < 0) return r;
            if (pkt.rtp.m) {
                if (helper->size != size) {
                    helper->size = 0;
                    return -22;
                }
                rtp_payload_onframe(helper);
            }
            return 1;
        }
    }

    for (int i = 0; i < count; i++) {
        int size = rtp_read_uint16(ptr + 2 + i * 2) >> 3;
        if (size > left) return -22;
        int r = rtp_payload_write_bytes(helper, au, size);
        if (r < 0) return r;
        if (count > 1 || pkt.rtp.m) rtp_payload_onframe(helper);
        au += size;
        left -= size;
    }
    return 1;
}

const rtp_payload_decode_t kMpeg4GenericDecode = {
    rtp_payload_helper_create,
    rtp_payload_helper_destroy,
    rtp_decode_mpeg4_generic,
};

}  // namespace

const struct rtp_payload_decode_t *rtp_mpeg4_generic_decode() { return &kMpeg4GenericDecode; }
