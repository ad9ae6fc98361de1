// H.265 unpacker (RFC 7798): single NAL units, aggregation packets and
// fragmentation units, over the NAL unpacker (rtp-nal-unpack.h).
#include "rtp/payload/rtp-nal-unpack.h"
#include "rtp/rtp-util.h"

namespace {

// DON fields are never in use (sprop-max-don-diff 0).
constexpr int kDonBytes = 0;

int rtp_h265_unpack_ap(rtp_nal_unpack_t *unpacker, const uint8_t *ptr, int bytes, uint32_t timestamp)
{
    ptr += 2 + kDonBytes;  // payload header and the first unit's DONL
    bytes -= 2 + kDonBytes;
    while (bytes > 2) {
        int len = rtp_read_uint16(ptr);
        ptr += 2;
        bytes -= 2;
        if (len < 2 || len > bytes) return -22;
        uint8_t type = (ptr[0] >> 1) & 0x3F;
        if (type > 40) return -22;
        rtp_nal_deliver(unpacker, ptr, len, timestamp);
        ptr += len;
        bytes -= len;
        // DOND of the next unit
        if (kDonBytes && bytes > 0) {
            ptr += 1;
            bytes -= 1;
        }
    }
    return 1;
}

int rtp_h265_unpack_fu(rtp_nal_unpack_t *unpacker, const uint8_t *ptr, int bytes, uint32_t timestamp)
{
    const int skip = 3 + kDonBytes;
    if (bytes < skip) return -22;
    uint8_t fuheader = ptr[2];
    // The unit's header: the FU type with the payload header's F bit, layer
    // id (checked to be 0) and temporal id.
    const uint8_t head[2] = {(uint8_t)((ptr[0] & 0x81) | ((fuheader << 1) & 0x7E)), ptr[1]};
    return rtp_nal_fragment(unpacker, (fuheader & 0x80) != 0, (fuheader & 0x40) != 0, head, 2, ptr + skip,
                            bytes - skip, timestamp);
}

int rtp_h265_unpack_payload(rtp_nal_unpack_t *unpacker, const uint8_t *ptr, int bytes, uint32_t timestamp)
{
    int layer = ((ptr[0] & 0x01) << 5) | ((ptr[1] >> 3) & 0x1F);
    int tid = ptr[1] & 0x07;
    if (layer != 0 || tid == 0) return -22;

    int type = (ptr[0] >> 1) & 0x3F;
    if (type <= 47) {
        rtp_nal_deliver(unpacker, ptr, bytes, timestamp);
        rtp_nal_drop_unit(unpacker);
        return 1;
    }
    switch (type) {
    case 48:
        return rtp_h265_unpack_ap(unpacker, ptr, bytes, timestamp);
    case 49:
        return rtp_h265_unpack_fu(unpacker, ptr, bytes, timestamp);
    case 50:  // PACI
        return -22;
    default:  // 51-63: unspecified, ignored
        return 0;
    }
}

const rtp_nal_rules_t kH265Rules = {3, 256002, rtp_h265_unpack_payload};

void *rtp_h265_unpack_create(struct rtp_payload_t *handler, void *param)
{
    return rtp_nal_unpack_create(handler, param, &kH265Rules);
}

const rtp_payload_decode_t kH265Decode = {
    rtp_h265_unpack_create,
    rtp_nal_unpack_destroy,
    rtp_nal_unpack_input,
};

}  // namespace

const struct rtp_payload_decode_t *rtp_h265_decode() { return &kH265Decode; }
