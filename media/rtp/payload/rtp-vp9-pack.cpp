// VP9 packer (RTP payload format for VP9): a one-byte payload descriptor with
// B (start of frame) on the first packet and E (end of frame) on the last.
#include "rtp/payload/rtp-payload-packer.h"

namespace {

int rtp_vp9_pack_input(void *p, const void *data, int bytes, uint32_t timestamp)
{
    auto *packer = (rtp_packer_t *)p;
    if (packer == nullptr || bytes < 0 || (data == nullptr && bytes > 0)) return -22;
    packer->pkt.rtp.timestamp = timestamp;
    packer->has_frame = 1;
    const uint8_t *ptr = (const uint8_t *)data;
    int chunk = packer->size - RTP_FIXED_HEADER - 1;
    uint8_t start = 0x08;
    while (bytes > 0) {
        int n = bytes < chunk ? bytes : chunk;
        int last = n == bytes ? 1 : 0;
        uint8_t descriptor = (uint8_t)(start | (last ? 0x04 : 0));
        if (rtp_packer_send(packer, &descriptor, 1, ptr, n, last) != 0) return -12;
        start = 0;
        ptr += n;
        bytes -= n;
    }
    return 0;
}

const rtp_payload_encode_t kVp9Encode = {
    rtp_packer_create,
    rtp_packer_destroy,
    rtp_packer_get_info,
    rtp_vp9_pack_input,
};

}  // namespace

const struct rtp_payload_encode_t *rtp_vp9_encode() { return &kVp9Encode; }
