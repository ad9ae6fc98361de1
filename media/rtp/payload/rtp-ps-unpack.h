// The MPEG program stream over RTP ("MP2P", GB28181 cameras and the devices
// the gateway pulls): packets of one timestamp form a unit (a PS pack or a
// few), the marker bit or a new timestamp delivers it.  After a loss, and
// before the first unit, packets are passed over until one begins with a
// pack header (00 00 01 BA), so what comes out always starts at a pack.
//
// The pack collector differs from the frame collector of the other formats
// (rtp-payload-helper.h) in what it does at a gap: a packet of the unit
// being collected lost -> the unit is dropped; a new pack (or audio PES)
// right after the gap -> a clean restart; one packet missing between two
// units -> the collected unit is delivered as it went and the next is
// dropped.  Its loss flag and unit cap are a policy: psgate keeps its own
// flag value and fixed 8 MiB, the stack's table takes the handler's cap.
//
// Thread: a collector belongs to the unpacker that owns it.
#pragma once

#include <cstdint>

#include "rtp/payload/rtp-payload.h"
#include "rtp/rtp-packet.h"

struct rtp_ps_policy_t {
    int lost_flag;  // the flag bit a unit after a loss carries
    int max_unit;   // largest unit; 0: the handler's cap (rtp_payload_max_frame)
};

// The stack's policy: RTP_PAYLOAD_FLAG_PACKET_LOST, the handler's cap.
rtp_ps_policy_t rtp_ps_policy_default();

struct rtp_ps_collector_t {
    rtp_payload_t handler;
    void *cbparam;
    int drop;            // the rest of the current unit is dropped
    int flags;           // -1 until the first packet; lost_flag
    uint16_t seq;        // last sequence number
    uint32_t timestamp;  // timestamp of the unit being collected
    uint8_t *ptr;        // unit buffer (owned)
    int size;
    int capacity;
    int lost_flag;
    int max_unit;
};

// A collector with flags -1 (a null handler delivers nowhere); null when out
// of memory.
rtp_ps_collector_t *rtp_ps_collector_create(const rtp_payload_t *handler, void *cbparam,
                                            const rtp_ps_policy_t &policy);
void rtp_ps_collector_destroy(rtp_ps_collector_t *c);
// Sequence and timestamp bookkeeping of one packet before it joins the unit:
// 0 without a gap, -1 after a gap (see above for what the gap does).
int rtp_ps_collector_check(rtp_ps_collector_t *c, const rtp_packet_t *pkt);
// Appends the packet's payload; 0, or -12 (the unit is dropped as lost).
int rtp_ps_collector_write(rtp_ps_collector_t *c, const rtp_packet_t *pkt);
// Delivers the collected unit (when not empty) and empties it.
int rtp_ps_collector_onframe(rtp_ps_collector_t *c);

// The unpacker's input over a collector: -22 for a packet that does not
// parse, 1 for a packet taken, 0 for one passed over or after a gap.
// (Payload type 72 is an RTCP sender report on the RTP port: passed, 1.)
int rtp_ps_unpack_input(void *collector, const void *packet, int bytes);

// The unpacker table with the stack's policy.
const struct rtp_payload_decode_t *rtp_ps_decode();
