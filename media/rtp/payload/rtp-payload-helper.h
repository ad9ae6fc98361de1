// The frame collector shared by the unpackers of the formats that carry a
// frame in packets of one timestamp: packets of one timestamp form a frame,
// a new timestamp delivers the previous frame, and a sequence gap drops the
// frame in progress (and every further packet of its timestamp); the next
// delivered frame carries RTP_PAYLOAD_FLAG_PACKET_LOST.
//
// Thread: belongs to the unpacker that owns it.
#pragma once

#include <cstdint>

#include "rtp/payload/rtp-payload.h"
#include "rtp/rtp-packet.h"

struct rtp_payload_helper_t {
    rtp_payload_t handler;
    void *cbparam;

    int flags;          // -1 before the first packet; bit 0 = loss
    uint16_t seq;       // last sequence number
    uint32_t timestamp; // last timestamp
    int lost;           // the frame being collected lost a packet

    uint8_t *ptr;       // frame buffer
    int size;
    int capacity;
};

// Decoder create and destroy of every format that uses the collector.
void *rtp_payload_helper_create(struct rtp_payload_t *handler, void *cbparam);
void rtp_payload_helper_destroy(void *helper);

// Sequence and timestamp bookkeeping for one packet (may deliver the previous
// frame).  Afterwards helper->lost says whether the packet is to be dropped.
int rtp_payload_check(rtp_payload_helper_t *helper, const rtp_packet_t *pkt);
// Appends the packet's payload; 0, or -12 when the buffer cannot grow.
int rtp_payload_write(rtp_payload_helper_t *helper, const rtp_packet_t *pkt);
// Appends bytes (used by formats that strip payload headers).
int rtp_payload_write_bytes(rtp_payload_helper_t *helper, const void *data, int bytes);
// Delivers the collected frame unless it is lost; clears buffer and mark.
int rtp_payload_onframe(rtp_payload_helper_t *helper);
