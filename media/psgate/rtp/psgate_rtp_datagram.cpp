#include "psgate_rtp_datagram.h"

#include <cstring>

namespace psgate {

namespace {

uint32_t be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Offset and length of an RTP datagram's payload; false when the header
// does not fit the datagram.
bool rtp_payload_span(const uint8_t *d, size_t len, size_t &off, size_t &plen)
{
    if (len < 12 || (d[0] >> 6) != 2) return false;
    size_t pos = 12 + 4u * (d[0] & 0x0F);
    if (pos > len) return false;
    if (d[0] & 0x10) {
        if (pos + 4 > len) return false;
        size_t words = (size_t(d[pos + 2]) << 8) | d[pos + 3];
        pos += 4 + 4 * words;
        if (pos > len) return false;
    }
    size_t end = len;
    if (d[0] & 0x20) {
        size_t pad = d[len - 1];
        if (pad == 0 || pad > end - pos) return false;
        end -= pad;
    }
    off = pos;
    plen = end - pos;
    return true;
}

}  // namespace

RtpDatagramKind rtp_datagram_kind(const uint8_t *data, size_t len)
{
    if (data == nullptr || len < 8 || (data[0] >> 6) != 2) return RTP_DATAGRAM_OTHER;
    // The receive path hands 192..210 to the RTCP context (RTP payload
    // types 64..82 with the marker set would look the same; no camera
    // uses them).
    if (data[1] >= 192 && data[1] <= 210) return RTP_DATAGRAM_RTCP;
    size_t off = 0, plen = 0;
    return rtp_payload_span(data, len, off, plen) ? RTP_DATAGRAM_RTP : RTP_DATAGRAM_OTHER;
}

uint32_t rtp_datagram_ssrc(const uint8_t *data, size_t len)
{
    switch (rtp_datagram_kind(data, len)) {
    case RTP_DATAGRAM_RTP:
        return be32(data + 8);
    case RTP_DATAGRAM_RTCP:
        return be32(data + 4);
    default:
        return 0;
    }
}

bool rtp_datagram_starts_ps(const uint8_t *data, size_t len)
{
    if (rtp_datagram_kind(data, len) != RTP_DATAGRAM_RTP) return false;
    size_t off = 0, plen = 0;
    if (!rtp_payload_span(data, len, off, plen) || plen < 4) return false;
    const uint8_t *p = data + off;
    if (memcmp(p, "HVAG", 4) == 0 || memcmp(p, "IMKH", 4) == 0) return true;
    if (p[0] != 0 || p[1] != 0 || p[2] != 1) return false;
    return p[3] == 0xBA || p[3] == 0xBB || p[3] == 0xBC || (p[3] >= 0xC0 && p[3] <= 0xEF);
}

}  // namespace psgate
