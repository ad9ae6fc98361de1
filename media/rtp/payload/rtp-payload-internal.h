// Shared state and the packet cycle of the packers.
//
// Thread: a packer belongs to the thread that feeds it.
#pragma once

#include <cstdint>

#include "rtp/payload/rtp-payload.h"
#include "rtp/rtp-packet.h"

// The unpackers refuse to reassemble a NAL unit or a frame beyond their
// handler's cap (rtp_payload_max_frame, rtp-payload.h), so a sender cannot
// make them grow a buffer without bound.

// The smallest packet size a packer accepts: the RTP header plus room for a
// payload header and at least one payload byte.
#define RTP_PAYLOAD_MIN_PACKET_SIZE 32

struct rtp_packer_t {
    rtp_packet_t pkt;        // template: version 2, payload type, marker, seq, timestamp, SSRC
    rtp_payload_t handler;
    void *cbparam;
    int size;                // maximum packet size, RTP header included
    int has_frame;           // a frame was taken (its timestamp is pkt.rtp.timestamp)
};

// Initialises a zeroed packer; -22 when the size is too small.
int rtp_packer_init(rtp_packer_t *packer, int size, uint8_t payload, uint16_t seq, uint32_t ssrc,
                    const rtp_payload_t *handler, void *cbparam);

// Sends one packet: RTP header (the template with `marker`), then `head`
// (a payload header, may be empty), then `data`.  The sequence number
// advances after the packet.  0, or -12 when alloc failed (nothing sent).
int rtp_packer_send(rtp_packer_t *packer, const uint8_t *head, int headlen, const uint8_t *data, int datalen,
                    int marker);

void rtp_packer_get_info(void *packer, uint16_t *seq, uint32_t *timestamp);

// Frees a packer made by one of the generic creators.
void rtp_packer_destroy(void *packer);

// Finds the next start code 00 00 01 at or after `p`; returns the address
// behind it, or null when there is none.
const uint8_t *rtp_find_startcode(const uint8_t *p, const uint8_t *end);

// Iterates the NAL units of an Annex-B frame: each unit runs from behind a
// start code to the byte before the next start code (or the end), with
// trailing zero bytes removed.  A frame without any start code is one unit.
// Calls fn(ctx, nal, bytes) for every non-empty unit; stops at the first
// non-zero result and returns it.
int rtp_foreach_nalu(const uint8_t *data, int bytes, int (*fn)(void *ctx, const uint8_t *nal, int bytes),
                     void *ctx);
// The same, telling fn which unit is the frame's last (last = 1): the
// packers put the marker bit on the last packet of the access unit only.
int rtp_foreach_nalu_last(const uint8_t *data, int bytes,
                          int (*fn)(void *ctx, const uint8_t *nal, int bytes, int last), void *ctx);
