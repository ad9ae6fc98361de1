/*
 * Converts between raw RTP bytes and the unpacked packet record. Parsing bounds every variable
 * part before using it and leaves payload and extension pointing into the input, so that buffer
 * must outlive the record. Writing goes the other way: rtp_packet_serialize lets the header
 * function check the record and lay down the header, then copies the payload at the offset it
 * returns.
 */
#include "rtp/rtp-packet.h"

#include "rtp/rtp-util.h"
#include "securec.h"

int rtp_packet_deserialize(rtp_packet_t *pkt, const void *data, int bytes)
{
    if (pkt == nullptr || data == nullptr || bytes < RTP_FIXED_HEADER) return -1;
    const uint8_t *ptr = (const uint8_t *)data;
    uint32_t v = rtp_read_uint32(ptr);
    pkt->rtp.v = (v >> 30) & 0x03;
    pkt->rtp.p = (v >> 29) & 0x01;
    pkt->rtp.x = (v >> 28) & 0x01;
    pkt->rtp.cc = (v >> 24) & 0x0F;
    pkt->rtp.m = (v >> 23) & 0x01;
    pkt->rtp.pt = (v >> 16) & 0x7F;
    pkt->rtp.seq = v & 0xFFFF;
    pkt->rtp.timestamp = rtp_read_uint32(ptr + 4);
    pkt->rtp.ssrc = rtp_read_uint32(ptr + 8);
    pkt->extension = nullptr;
    pkt->extlen = 0;
    pkt->extprofile = 0;
    pkt->padlen = 0;
    if (pkt->rtp.v != RTP_VERSION) return -1;

    int hdrlen = RTP_FIXED_HEADER + (int)pkt->rtp.cc * 4;
    // Checked before the CSRC loop reads anything. With two CSRCs, an extension and padding, 12 +
    // 8 + 4 + 1 = 25 bytes are the least accepted.
    int need = hdrlen + (pkt->rtp.x ? 4 : 0) + (pkt->rtp.p ? 1 : 0);
    if (need > bytes) return -1;
    for (uint32_t i = 0; i < pkt->rtp.cc; i++) pkt->csrc[i] = rtp_read_uint32(ptr + 12 + i * 4);

    pkt->payload = ptr + hdrlen;
    pkt->payloadlen = bytes - hdrlen;
    if (pkt->rtp.x) {
        const uint8_t *rtpext = ptr + hdrlen;
        // The length word counts 32-bit words without its own 4-byte preamble: a value of 3 means
        // 12 data bytes, and 16 bytes leave the payload.
        int extlen = (int)rtp_read_uint16(rtpext + 2) * 4;
        if (extlen + 4 > pkt->payloadlen) return -1;
        pkt->extprofile = rtp_read_uint16(rtpext);
        pkt->extlen = (uint16_t)extlen;
        pkt->extension = rtpext + 4;
        pkt->payload = rtpext + 4 + extlen;
        pkt->payloadlen -= 4 + extlen;
    }
    if (pkt->rtp.p) {
        // The last byte of the packet gives the padding length, itself included. It is compared
        // with what remains after the extension, so padding cannot reach back into the header.
        uint8_t padding = ptr[bytes - 1];
        if ((int)padding > pkt->payloadlen) return -1;
        pkt->padlen = padding;
        pkt->payloadlen -= padding;
    }
    return 0;
}

int rtp_packet_serialize_header(const rtp_packet_t *pkt, void *data, int bytes)
{
    if (pkt == nullptr || pkt->rtp.v != RTP_VERSION || (pkt->extlen % 4) != 0 || pkt->rtp.cc > 15)
        return -1;
    int hdrlen = RTP_FIXED_HEADER + (int)pkt->rtp.cc * 4 + (pkt->rtp.x ? 4 : 0);
    if (data == nullptr || bytes < hdrlen + (pkt->rtp.x ? pkt->extlen : 0)) return -1;
    uint8_t *ptr = (uint8_t *)data;
    ptr[0] = (uint8_t)(0x80 | (pkt->rtp.p ? 0x20 : 0) | (pkt->rtp.x ? 0x10 : 0) | (pkt->rtp.cc & 0x0F));
    ptr[1] = (uint8_t)(((pkt->rtp.m & 1) << 7) | (pkt->rtp.pt & 0x7F));
    rtp_write_uint16(ptr + 2, (uint16_t)pkt->rtp.seq);
    rtp_write_uint32(ptr + 4, pkt->rtp.timestamp);
    rtp_write_uint32(ptr + 8, pkt->rtp.ssrc);
    for (uint32_t i = 0; i < pkt->rtp.cc; i++) rtp_write_uint32(ptr + 12 + i * 4, pkt->csrc[i]);
    if (pkt->rtp.x) {
        uint8_t *ext = ptr + 12 + pkt->rtp.cc * 4;
        rtp_write_uint16(ext, pkt->extprofile);
        rtp_write_uint16(ext + 2, (uint16_t)(pkt->extlen / 4));
        if (pkt->extlen > 0) {
            if (pkt->extension == nullptr) return -1;
            // hdrlen still excludes the extension data here, so bytes - hdrlen is exactly the room
            // behind the extension's two words.
            if (memcpy_s(ext + 4, (size_t)(bytes - hdrlen), pkt->extension, pkt->extlen) != EOK) return -1;
        }
        hdrlen += pkt->extlen;
    }
    return hdrlen;
}

int rtp_packet_serialize(const rtp_packet_t *pkt, void *data, int bytes)
{
    int hdrlen = rtp_packet_serialize_header(pkt, data, bytes);
    if (hdrlen < 0) return -1;
    // The header function checked room for the header only. A failure from here on leaves the
    // header already written in data.
    if (pkt->payloadlen < 0 || hdrlen + pkt->payloadlen > bytes) return -1;
    if (pkt->payloadlen > 0) {
        if (pkt->payload == nullptr) return -1;
        if (memcpy_s((uint8_t *)data + hdrlen, (size_t)(bytes - hdrlen), pkt->payload, (size_t)pkt->payloadlen) != EOK)
            return -1;
    }
    return hdrlen + pkt->payloadlen;
}
