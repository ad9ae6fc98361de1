// MPEG-4 visual elementary stream packer (RFC 6416): the frame cut into
// packets, the marker on the last one.
#include "rtp/payload/rtp-payload-packer.h"

namespace {

int rtp_mp4v_es_encode_input(void *p, const void *data, int bytes, uint32_t timestamp)
{
    auto *packer = (rtp_packer_t *)p;
    if (packer == nullptr || bytes < 0 || (data == nullptr && bytes > 0)) return -22;
    if (packer->has_frame && packer->pkt.rtp.timestamp == timestamp) return -22;  // one frame per timestamp
    packer->pkt.rtp.timestamp = timestamp;
    packer->has_frame = 1;
    return rtp_packer_send_split(packer, nullptr, 0, (const uint8_t *)data, bytes, packer->size - RTP_FIXED_HEADER,
                                 1);
}

const rtp_payload_encode_t kMp4vEncode = {
    rtp_packer_create,
    rtp_packer_destroy,
    rtp_packer_get_info,
    rtp_mp4v_es_encode_input,
};

}  // namespace

const struct rtp_payload_encode_t *rtp_mp4v_es_encode() { return &kMp4vEncode; }
