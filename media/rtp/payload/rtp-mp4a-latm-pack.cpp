// MPEG-4 audio LATM packer (RFC 6416, MP4A-LATM with the stream mux config
// out of band): the first packet carries the PayloadLengthInfo, then the
// frame; the marker goes on the last packet.
#include "rtp/payload/rtp-payload-packer.h"

namespace {

constexpr int kMaxFrame = 102000;  // its length information stays below 400 bytes

int rtp_mp4a_latm_pack_input(void *p, const void *data, int bytes, uint32_t timestamp)
{
    auto *packer = (rtp_packer_t *)p;
    if (packer == nullptr || bytes < 0 || (data == nullptr && bytes > 0)) return -22;
    const uint8_t *ptr = (const uint8_t *)data;
    int adts = rtp_adts_header_length(ptr, bytes);
    if (adts > 0) {
        int frame_length = ((ptr[3] & 0x03) << 11) | (ptr[4] << 3) | ((ptr[5] >> 5) & 0x07);
        if (frame_length != bytes) return -22;
        ptr += adts;
        bytes -= adts;
    }
    if (bytes >= kMaxFrame) return -22;
    if (packer->has_frame && packer->pkt.rtp.timestamp == timestamp) return -22;

    uint8_t info[kMaxFrame / 255 + 1];
    int infolen = 0;
    for (int n = bytes; n >= 0; n -= 255) info[infolen++] = (uint8_t)(n >= 255 ? 0xFF : n);
    int first = packer->size - RTP_FIXED_HEADER - infolen;
    if (first <= 0) return -22;

    packer->pkt.rtp.timestamp = timestamp;
    packer->has_frame = 1;
    int n = bytes < first ? bytes : first;
    int r = rtp_packer_send(packer, info, infolen, ptr, n, n == bytes ? 1 : 0);
    if (r != 0) return r;
    return rtp_packer_send_split(packer, nullptr, 0, ptr + n, bytes - n, packer->size - RTP_FIXED_HEADER, 1);
}

const rtp_payload_encode_t kLatmEncode = {
    rtp_packer_create,
    rtp_packer_destroy,
    rtp_packer_get_info,
    rtp_mp4a_latm_pack_input,
};

}  // namespace

const struct rtp_payload_encode_t *rtp_mp4a_latm_encode() { return &kLatmEncode; }
