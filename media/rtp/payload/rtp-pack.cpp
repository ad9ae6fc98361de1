// The common packer: the frame as it is, cut into packets (G.711, G.722,
// G.729, Opus, G.726, G.722.1), and the generic helpers of the simple packers.
#include <cstdlib>

#include "rtp/payload/rtp-payload-packer.h"

void *rtp_packer_create(int size, uint8_t payload, uint16_t seq, uint32_t ssrc, struct rtp_payload_t *handler,
                        void *cbparam)
{
    auto *packer = (rtp_packer_t *)calloc(1, sizeof(rtp_packer_t));
    if (packer == nullptr) return nullptr;
    if (rtp_packer_init(packer, size, payload, seq, ssrc, handler, cbparam) != 0) {
        free(packer);
        return nullptr;
    }
    return packer;
}

int rtp_packer_send_split(rtp_packer_t *packer, const uint8_t *head, int headlen, const uint8_t *data, int bytes,
                          int chunk, int marker)
{
    if (chunk <= 0) return -22;
    while (bytes > 0) {
        int n = bytes < chunk ? bytes : chunk;
        int r = rtp_packer_send(packer, head, headlen, data, n, (marker && n == bytes) ? 1 : 0);
        if (r != 0) return r;
        data += n;
        bytes -= n;
    }
    return 0;
}

int rtp_adts_header_length(const uint8_t *data, int bytes)
{
    if (bytes <= 7 || data[0] != 0xFF || data[1] < 0xF0) return 0;
    int len = (data[1] & 0x01) ? 7 : 9;  // protection_absent clear: a 16-bit CRC follows
    return bytes > len ? len : 0;
}

namespace {

int rtp_pack_input(void *p, const void *data, int bytes, uint32_t timestamp)
{
    auto *packer = (rtp_packer_t *)p;
    if (packer == nullptr || bytes < 0 || (data == nullptr && bytes > 0)) return -22;
    packer->pkt.rtp.timestamp = timestamp;
    packer->has_frame = 1;
    return rtp_packer_send_split(packer, nullptr, 0, (const uint8_t *)data, bytes, packer->size - RTP_FIXED_HEADER,
                                 0);
}

const rtp_payload_encode_t kCommonEncode = {
    rtp_packer_create,
    rtp_packer_destroy,
    rtp_packer_get_info,
    rtp_pack_input,
};

}  // namespace

const struct rtp_payload_encode_t *rtp_common_encode() { return &kCommonEncode; }
