// MPEG-2 transport and program stream packer: the stream bytes as they are;
// for payload type 33 every packet carries whole 188-byte transport packets.
#include <cstdlib>

#include "rtp/payload/rtp-payload-packer.h"

namespace {

constexpr int kTsPacket = 188;

void *rtp_ts_pack_create(int size, uint8_t payload, uint16_t seq, uint32_t ssrc, struct rtp_payload_t *handler,
                         void *cbparam)
{
    if (payload == RTP_PAYLOAD_MP2T) {
        size = RTP_FIXED_HEADER + (size - RTP_FIXED_HEADER) / kTsPacket * kTsPacket;
        if (size < 64) return nullptr;
    }
    return rtp_packer_create(size, payload, seq, ssrc, handler, cbparam);
}

int rtp_ts_pack_input(void *p, const void *data, int bytes, uint32_t timestamp)
{
    auto *packer = (rtp_packer_t *)p;
    if (packer == nullptr || bytes < 0 || (data == nullptr && bytes > 0)) return -22;
    packer->pkt.rtp.timestamp = timestamp;
    packer->has_frame = 1;
    return rtp_packer_send_split(packer, nullptr, 0, (const uint8_t *)data, bytes, packer->size - RTP_FIXED_HEADER,
                                 0);
}

const rtp_payload_encode_t kTsEncode = {
    rtp_ts_pack_create,
    rtp_packer_destroy,
    rtp_packer_get_info,
    rtp_ts_pack_input,
};

}  // namespace

const struct rtp_payload_encode_t *rtp_ts_encode() { return &kTsEncode; }
