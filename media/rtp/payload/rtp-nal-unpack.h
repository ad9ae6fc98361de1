// The part of the H.264 (RFC 6184) and H.265 (RFC 7798) unpackers that does
// not depend on the codec: the unpacker's state, the sequence check, the
// reassembly of a NAL unit from fragmentation units within the handler's
// cap, and delivery.  A codec hands its NAL rules (the smallest payload it
// reads, the growth step of the reassembly buffer, and how it reads one
// payload: single units, aggregation and fragmentation packets) to
// rtp_nal_unpack_create; every NAL unit is delivered without a start code.
//
// Thread: an unpacker belongs to the thread that feeds it.
#pragma once

#include <cstdint>

#include "rtp/payload/rtp-payload.h"

struct rtp_nal_unpack_t;

struct rtp_nal_rules_t {
    int min_payload;  // shorter payloads are refused (-22)
    int grow_step;    // spare room added when the reassembly buffer grows
    // Reads one payload (at least min_payload bytes) with its timestamp:
    // 1 delivered or kept, 0 ignored, negative refused.
    int (*payload)(rtp_nal_unpack_t *unpacker, const uint8_t *ptr, int bytes, uint32_t timestamp);
};

// Delivers one NAL unit with the loss flag that is due, then clears it.
void rtp_nal_deliver(rtp_nal_unpack_t *unpacker, const uint8_t *nal, int bytes, uint32_t timestamp);

// Ends the unit being reassembled (a single unit or an aggregation packet
// came between fragments).
void rtp_nal_drop_unit(rtp_nal_unpack_t *unpacker);

// One fragmentation unit: `start` begins a unit whose header is `head`
// (`headlen` bytes, rebuilt by the codec from the payload and FU headers)
// and drops an unfinished one; a fragment without a unit in progress is
// refused (-22).  `data` is the fragment's part of the unit; `end` delivers
// it.  A unit beyond the handler's cap, or one the buffer cannot grow for,
// is lost (-12, the next delivery carries the loss flag).  1 otherwise.
int rtp_nal_fragment(rtp_nal_unpack_t *unpacker, bool start, bool end, const uint8_t *head, int headlen,
                     const uint8_t *data, int len, uint32_t timestamp);

// The decoder table's entries: a codec's create passes its rules (which
// live as long as the process); destroy and input are the same for both.
void *rtp_nal_unpack_create(struct rtp_payload_t *handler, void *param, const rtp_nal_rules_t *rules);
void rtp_nal_unpack_destroy(void *unpacker);
int rtp_nal_unpack_input(void *unpacker, const void *packet, int bytes);
