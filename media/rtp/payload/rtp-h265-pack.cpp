// H.265 packer (RFC 7798): single NAL unit packets and fragmentation units.
#include <cstdlib>

#include "rtp/payload/rtp-payload-internal.h"

namespace {

constexpr uint8_t kFu = 49;
constexpr int kFuHeaderSize = 3;  // payload header (2) + FU header (1)

void *rtp_h265_pack_create(int size, uint8_t pt, uint16_t seq, uint32_t ssrc, struct rtp_payload_t *handler,
                           void *param)
{
    auto *packer = (rtp_packer_t *)calloc(1, sizeof(rtp_packer_t));
    if (packer == nullptr) return nullptr;
    if (rtp_packer_init(packer, size, pt, seq, ssrc, handler, param) != 0) {
        free(packer);
        return nullptr;
    }
    return packer;
}

int rtp_h265_pack_fu(rtp_packer_t *packer, const uint8_t *nalu, int bytes, int marker)
{
    uint8_t head[kFuHeaderSize];
    // The payload header keeps the unit's F bit, layer id and temporal id
    // (0x62 0x01 for the usual layer 0, temporal id 1) with the type FU.
    head[0] = (uint8_t)((nalu[0] & 0x81) | (kFu << 1));
    head[1] = nalu[1];
    uint8_t type = (nalu[0] >> 1) & 0x3F;
    uint8_t start = 0x80;
    nalu += 2;
    bytes -= 2;
    int chunk = packer->size - RTP_FIXED_HEADER - kFuHeaderSize;
    while (bytes > 0) {
        int last = (bytes + RTP_FIXED_HEADER + kFuHeaderSize <= packer->size) ? 1 : 0;
        int n = last ? bytes : chunk;
        head[2] = (uint8_t)(start | (last ? 0x40 : 0) | type);
        int r = rtp_packer_send(packer, head, kFuHeaderSize, nalu, n, last && marker ? 1 : 0);
        if (r != 0) return r;
        start = 0;
        nalu += n;
        bytes -= n;
    }
    return 0;
}

// marker: the unit is the last of the access unit (RFC 7798 4.1).
int rtp_h265_pack_nalu(void *ctx, const uint8_t *nalu, int bytes, int marker)
{
    auto *packer = (rtp_packer_t *)ctx;
    if (bytes + RTP_FIXED_HEADER <= packer->size)
        return rtp_packer_send(packer, nullptr, 0, nalu, bytes, marker);
    if (bytes < 3) return 0;
    return rtp_h265_pack_fu(packer, nalu, bytes, marker);
}

int rtp_h265_pack_input(void *p, const void *data, int bytes, uint32_t timestamp)
{
    auto *packer = (rtp_packer_t *)p;
    if (packer == nullptr || (data == nullptr && bytes > 0) || bytes < 0) return -22;
    packer->pkt.rtp.timestamp = timestamp;
    packer->has_frame = 1;
    return rtp_foreach_nalu_last((const uint8_t *)data, bytes, rtp_h265_pack_nalu, packer);
}

const rtp_payload_encode_t kH265Encode = {
    rtp_h265_pack_create,
    rtp_packer_destroy,
    rtp_packer_get_info,
    rtp_h265_pack_input,
};

}  // namespace

const struct rtp_payload_encode_t *rtp_h265_encode() { return &kH265Encode; }
