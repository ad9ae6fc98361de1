// One participant of an RTP session (reference counted).
// Thread: belongs to the session that holds it.
#pragma once

#include <cstdint>

#include "rtp/rtcp-header.h"

struct rtp_member {
    int32_t ref;  // 1 when created
    uint32_t ssrc;

    rtcp_sr_t rtcp_sr;               // last SR received from it
    rtcp_rb_t rtcp_rb;               // last report block about the local stream from it
    rtcp_sdes_item_t sdes[9];        // index = item type (1 CNAME ... 8 PRIV)
    uint64_t rtcp_clock;             // clock of its last SR or RR

    uint16_t rtp_seq;                // highest sequence number seen
    uint32_t rtp_timestamp;          // of the last RTP packet (received, or sent for the local member)
    uint64_t rtp_clock;              // clock of that packet
    uint32_t rtp_packets;            // packets (received, or sent)
    uint64_t rtp_bytes;              // payload octets (received, or sent)
    double jitter;

    uint32_t rtp_packets0;           // packets received at the last report
    uint32_t rtp_expected0;          // packets expected at the last report

    uint16_t rtp_probation;          // sequential packets still needed (2 when created)
    uint16_t rtp_seq_base;           // first sequence number of the validated run
    int rtp_seq_bad;                 // expected after a large jump
    int rtp_seq_cycles;              // sequence wraps, in units of 65536
};

// A new member with one reference, or null.
rtp_member *rtp_member_create(uint32_t ssrc);
void rtp_member_addref(rtp_member *member);
// Drops a reference; the member is freed with the last one.
void rtp_member_release(rtp_member *member);
// Keeps a copy of an SDES item value; 0, or -1 for 256 bytes or more, a bad
// item number or no memory.
int rtp_member_setvalue(rtp_member *member, int item, const uint8_t *data, int bytes);
