// VP8 packer (RFC 7741): a one-byte payload descriptor, S set on the first
// packet of the frame (partition 0).
#include "rtp/payload/rtp-payload-packer.h"

namespace {

int rtp_vp8_pack_input(void *p, const void *data, int bytes, uint32_t timestamp)
{
    auto *packer = (rtp_packer_t *)p;
    if (packer == nullptr || bytes < 0 || (data == nullptr && bytes > 0)) return -22;
    packer->pkt.rtp.timestamp = timestamp;
    packer->has_frame = 1;
    const uint8_t *ptr = (const uint8_t *)data;
    int chunk = packer->size - RTP_FIXED_HEADER - 1;
    uint8_t descriptor = 0x10;
    while (bytes > 0) {
        int n = bytes < chunk ? bytes : chunk;
        if (rtp_packer_send(packer, &descriptor, 1, ptr, n, n == bytes ? 1 : 0) != 0) return -12;
        descriptor = 0x00;
        ptr += n;
        bytes -= n;
    }
    return 0;
}

const rtp_payload_encode_t kVp8Encode = {
    rtp_packer_create,
    rtp_packer_destroy,
    rtp_packer_get_info,
    rtp_vp8_pack_input,
};

}  // namespace

const struct rtp_payload_encode_t *rtp_vp8_encode() { return &kVp8Encode; }
