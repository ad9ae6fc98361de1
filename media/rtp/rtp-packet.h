// RTP packets (fixed header, CSRC list, header extension, padding): parsing
// and writing over caller-owned buffers.  A parsed packet's payload and
// extension point into the buffer that was parsed; nothing is allocated.
//
// Thread: no shared state; a packet record belongs to its caller.
#pragma once

#include <cstddef>
#include <cstdint>

#define RTP_VERSION 2
#define RTP_FIXED_HEADER 12

// Fixed header fields, held unpacked.
struct rtp_header_t {
    uint32_t v;          // 2 bits
    uint32_t p;          // 1 bit, padding
    uint32_t x;          // 1 bit, extension
    uint32_t cc;         // 4 bits, CSRC count
    uint32_t m;          // 1 bit, marker
    uint32_t pt;         // 7 bits, payload type
    uint32_t seq;        // 16 bits
    uint32_t timestamp;  // 32 bits
    uint32_t ssrc;       // 32 bits
};

struct rtp_packet_t {
    rtp_header_t rtp;
    uint32_t csrc[16];
    const void *extension;  // extension data (behind the profile and length words)
    uint16_t extlen;        // extension data length in bytes
    uint16_t extprofile;    // profile word of the extension
    const void *payload;
    int payloadlen;
    uint8_t padlen;         // padding bytes removed from the payload (0 without the P bit)
};

// Parses one RTP packet; 0, or -1 when it is malformed (fewer than 12 bytes,
// version other than 2, fewer bytes than the fixed header with its CSRCs plus
// 4 with the extension bit and 1 with the padding bit, an extension or a
// padding longer than what follows).  The padding length is recorded.
int rtp_packet_deserialize(rtp_packet_t *pkt, const void *data, int bytes);

// Writes the header (fixed part, CSRCs and the extension); the number of
// bytes written, or -1 when the packet is not version 2, its extension
// length is not a multiple of 4 or the buffer is too small.
int rtp_packet_serialize_header(const rtp_packet_t *pkt, void *data, int bytes);

// Writes header and payload (never padding); the bytes written, or -1.
int rtp_packet_serialize(const rtp_packet_t *pkt, void *data, int bytes);
