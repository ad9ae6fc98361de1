// mpeg4-generic AAC packer (RFC 3640, AAC-hbr): every packet carries the
// AU-headers-length (16 bits) and one AU header with the whole access unit's
// size (13 bits) and index 0; a long unit is fragmented behind that header.
#include "rtp/payload/rtp-payload-packer.h"

namespace {

constexpr int kAuHeaderSection = 4;
constexpr int kMaxAuSize = 0x1FFF;  // 13-bit AU-size

int rtp_mpeg4_generic_pack_input(void *p, const void *data, int bytes, uint32_t timestamp)
{
    auto *packer = (rtp_packer_t *)p;
    if (packer == nullptr || bytes < 0 || (data == nullptr && bytes > 0)) return -22;
    const uint8_t *ptr = (const uint8_t *)data;
    int adts = rtp_adts_header_length(ptr, bytes);
    ptr += adts;
    bytes -= adts;
    if (bytes > kMaxAuSize) return -22;

    packer->pkt.rtp.timestamp = timestamp;
    packer->has_frame = 1;
    uint8_t head[kAuHeaderSection];
    head[0] = 0x00;
    head[1] = 0x10;  // 16 bits of AU headers
    head[2] = (uint8_t)((bytes >> 5) & 0xFF);
    head[3] = (uint8_t)((bytes & 0x1F) << 3);
    return rtp_packer_send_split(packer, head, kAuHeaderSection, ptr, bytes,
                                 packer->size - RTP_FIXED_HEADER - kAuHeaderSection, 1);
}

const rtp_payload_encode_t kMpeg4GenericEncode = {
    rtp_packer_create,
    rtp_packer_destroy,
    rtp_packer_get_info,
    rtp_mpeg4_generic_pack_input,
};

}  // namespace

const struct rtp_payload_encode_t *rtp_mpeg4_generic_encode() { return &kMpeg4GenericEncode; }
