// H.264 packer (RFC 6184): single NAL unit packets and FU-A fragments.
#include <cstdlib>

#include "base/tolm_log.h"
#include "rtp/payload/rtp-payload-internal.h"

namespace {

constexpr uint8_t kFuA = 28;
constexpr int kFuHeaderSize = 2;

// Thread: belongs to the thread that feeds it.
struct rtp_encode_h264_t {
    rtp_packer_t base;
};

void *rtp_h264_pack_create(int size, uint8_t pt, uint16_t seq, uint32_t ssrc, struct rtp_payload_t *handler,
                           void *param)
{
    auto *packer = (rtp_encode_h264_t *)calloc(1, sizeof(rtp_encode_h264_t));
    if (packer == nullptr) return nullptr;
    if (rtp_packer_init(&packer->base, size, pt, seq, ssrc, handler, param) != 0) {
        free(packer);
        return nullptr;
    }
    return packer;
}

int rtp_h264_pack_fu_a(rtp_encode_h264_t *packer, const uint8_t *nalu, int bytes, int marker)
{
    uint8_t head[kFuHeaderSize];
    head[0] = (uint8_t)((nalu[0] & 0xE0) | kFuA);
    uint8_t type = nalu[0] & 0x1F;
    uint8_t start = 0x80;
    // The NAL header itself is not sent: the FU indicator and header carry it.
    nalu += 1;
    bytes -= 1;
    int chunk = packer->base.size - RTP_FIXED_HEADER - kFuHeaderSize;
    while (bytes > 0) {
        int last = (bytes + RTP_FIXED_HEADER + kFuHeaderSize <= packer->base.size) ? 1 : 0;
        int n = last ? bytes : chunk;
        head[1] = (uint8_t)(start | (last ? 0x40 : 0) | type);
        int r = rtp_packer_send(&packer->base, head, kFuHeaderSize, nalu, n, last && marker ? 1 : 0);
        if (r != 0) return r;
        start = 0;
        nalu += n;
        bytes -= n;
    }
    return 0;
}

// marker: the unit is the last of the access unit (RFC 6184 5.1: the marker
// bit goes on the access unit's last packet, not on every slice).
int rtp_h264_pack_nalu(void *ctx, const uint8_t *nalu, int bytes, int marker)
{
    auto *packer = (rtp_encode_h264_t *)ctx;
    uint8_t type = nalu[0] & 0x1F;
    if (type == 0 || type >= 24)
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS,
                         "rtp_h264_pack_input nalu type(%d) check error, ignore", (int)type);
    if (bytes + RTP_FIXED_HEADER <= packer->base.size)
        return rtp_packer_send(&packer->base, nullptr, 0, nalu, bytes, marker);
    if (bytes < 2) return 0;
    return rtp_h264_pack_fu_a(packer, nalu, bytes, marker);
}

int rtp_h264_pack_input(void *p, const void *data, int bytes, uint32_t timestamp)
{
    auto *packer = (rtp_encode_h264_t *)p;
    if (packer == nullptr || (data == nullptr && bytes > 0) || bytes < 0) return -22;
    packer->base.pkt.rtp.timestamp = timestamp;
    packer->base.has_frame = 1;
    // A failed alloc ends the frame; the packets already sent stay sent.
    return rtp_foreach_nalu_last((const uint8_t *)data, bytes, rtp_h264_pack_nalu, packer);
}

const rtp_payload_encode_t kH264Encode = {
    rtp_h264_pack_create,
    rtp_packer_destroy,
    rtp_packer_get_info,
    rtp_h264_pack_input,
};

}  // namespace

const struct rtp_payload_encode_t *rtp_h264_encode() { return &kH264Encode; }
