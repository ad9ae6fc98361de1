// H.264 unpacker (RFC 6184): single NAL units, STAP-A/B, MTAP16/24 and
// FU-A/B, over the NAL unpacker (rtp-nal-unpack.h).
#include "rtp/payload/rtp-nal-unpack.h"
#include "rtp/rtp-util.h"

namespace {

// STAP-A/B and MTAP16/24: units of a 16-bit size and the NAL unit; the MTAP
// units also carry a DON difference (1 byte) and a timestamp offset (2 or 3
// bytes) between the size and the NAL unit.
int rtp_h264_unpack_stap(rtp_nal_unpack_t *unpacker, const uint8_t *ptr, int bytes, uint32_t timestamp, int don,
                         int tsoffset)
{
    if (bytes < 1 + don) return -22;
    ptr += 1 + don;
    bytes -= 1 + don;
    int extra = tsoffset ? 1 + tsoffset : 0;
    while (bytes > 2) {
        int len = rtp_read_uint16(ptr);
        ptr += 2;
        bytes -= 2;
        if (len < 1 || len + extra > bytes) return -22;
        uint32_t ts = timestamp;
        if (tsoffset == 2) ts += rtp_read_uint16(ptr + 1);
        if (tsoffset == 3) ts += rtp_read_uint24(ptr + 1);
        ptr += extra;
        bytes -= extra;
        uint8_t type = ptr[0] & 0x1F;
        if (type < 1 || type > 23) return -22;
        rtp_nal_deliver(unpacker, ptr, len, ts);
        ptr += len;
        bytes -= len;
    }
    return 1;
}

int rtp_h264_unpack_fu(rtp_nal_unpack_t *unpacker, const uint8_t *ptr, int bytes, uint32_t timestamp, int don)
{
    if (bytes < 2 + don) return -22;
    uint8_t fuheader = ptr[1];
    const bool start = (fuheader & 0x80) != 0;
    if (start) {
        uint8_t type = fuheader & 0x1F;
        if (type < 1 || type > 23) {
            rtp_nal_drop_unit(unpacker);
            return -22;
        }
    }
    // The unit's header: the FU indicator's F and NRI bits with the FU type.
    const uint8_t head = (uint8_t)((ptr[0] & 0xE0) | (fuheader & 0x1F));
    return rtp_nal_fragment(unpacker, start, (fuheader & 0x40) != 0, &head, 1, ptr + 2 + don, bytes - 2 - don,
                            timestamp);
}

int rtp_h264_unpack_payload(rtp_nal_unpack_t *unpacker, const uint8_t *ptr, int bytes, uint32_t timestamp)
{
    uint8_t type = ptr[0] & 0x1F;
    switch (type) {
    case 0:
    case 31:
        return -22;
    case 24:  // STAP-A
        return rtp_h264_unpack_stap(unpacker, ptr, bytes, timestamp, 0, 0);
    case 25:  // STAP-B
        return rtp_h264_unpack_stap(unpacker, ptr, bytes, timestamp, 2, 0);
    case 26:  // MTAP16
        return rtp_h264_unpack_stap(unpacker, ptr, bytes, timestamp, 2, 2);
    case 27:  // MTAP24
        return rtp_h264_unpack_stap(unpacker, ptr, bytes, timestamp, 2, 3);
    case 28:  // FU-A
        return rtp_h264_unpack_fu(unpacker, ptr, bytes, timestamp, 0);
    case 29:  // FU-B
        return rtp_h264_unpack_fu(unpacker, ptr, bytes, timestamp, 2);
    default:  // 1-23 and 30: one NAL unit
        rtp_nal_deliver(unpacker, ptr, bytes, timestamp);
        rtp_nal_drop_unit(unpacker);
        return 1;
    }
}

const rtp_nal_rules_t kH264Rules = {1, 128001, rtp_h264_unpack_payload};

void *rtp_h264_unpack_create(struct rtp_payload_t *handler, void *param)
{
    return rtp_nal_unpack_create(handler, param, &kH264Rules);
}

const rtp_payload_decode_t kH264Decode = {
    rtp_h264_unpack_create,
    rtp_nal_unpack_destroy,
    rtp_nal_unpack_input,
};

}  // namespace

const struct rtp_payload_decode_t *rtp_h264_decode() { return &kH264Decode; }
