// The session record and the RTCP building blocks behind rtp.h.
// Thread: as rtp.h.
#pragma once

#include <cstdint>

#include "rtp/rtp-member-list.h"
#include "rtp/rtp-member.h"
#include "rtp/rtp.h"

// A session tracks at most this many members; more SSRCs from the wire are
// ignored so that a peer cannot grow the lists without bound.
#define RTP_MAX_MEMBERS 1024

struct rtp_context {
    rtp_event_t handler;
    void *cbparam;

    void *members;       // the local member first
    void *senders;       // members that sent RTP or an SR
    rtp_member *self;

    int avg_rtcp_size;   // octets
    int rtcp_bw;         // 5 % of the session bandwidth
    int rtcp_cycle;      // 0-23: SDES item rotation
    int frequency;       // RTP clock rate
    int init;            // 1 until the first report is built
    int role;            // RTP_SENDER or RTP_RECEIVER
};

rtp_member *rtp_member_fetch(rtp_context *ctx, uint32_t ssrc);
rtp_member *rtp_sender_fetch(rtp_context *ctx, uint32_t ssrc);

int rtcp_input_rtp(rtp_context *ctx, const void *data, int bytes);
int rtcp_input_rtcp(rtp_context *ctx, const void *data, int bytes);

// Each returns the bytes it needs and writes nothing when `bytes` is smaller.
int rtcp_sr_pack(rtp_context *ctx, uint8_t *data, int bytes);
int rtcp_rr_pack(rtp_context *ctx, uint8_t *data, int bytes);
int rtcp_sdes_pack(rtp_context *ctx, uint8_t *data, int bytes);
int rtcp_bye_pack(rtp_context *ctx, uint8_t *data, int bytes);
int rtcp_app_pack(rtp_context *ctx, uint8_t *data, int bytes, const char name[4], const void *app, int len);

// Report blocks of the SR and RR: their count, and writing them (24 bytes
// each) with the statistics snapshot they consume.
int rtcp_report_block_count(rtp_context *ctx);
int rtcp_report_blocks_write(rtp_context *ctx, uint8_t *data, int count, uint64_t now);

// Input of one RTCP packet of a compound packet (`ptr` at its header,
// `bytes` its length without padding).
void rtcp_sr_unpack(rtp_context *ctx, const rtcp_header_t *header, const uint8_t *ptr, int bytes);
void rtcp_rr_unpack(rtp_context *ctx, const rtcp_header_t *header, const uint8_t *ptr, int bytes);
void rtcp_sdes_unpack(rtp_context *ctx, const rtcp_header_t *header, const uint8_t *ptr, int bytes);
void rtcp_bye_unpack(rtp_context *ctx, const rtcp_header_t *header, const uint8_t *ptr, int bytes);
void rtcp_app_unpack(rtp_context *ctx, const rtcp_header_t *header, const uint8_t *ptr, int bytes);

// A report block about the local SSRC, read into the member.
void rtcp_rb_unpack(rtp_context *ctx, rtp_member *member, const uint8_t *ptr);

// RFC 3550 appendix A.7, in seconds.
double rtcp_interval(int members, int senders, double rtcp_bw, int we_sent, double avg_rtcp_size, int initial);

void rtp_raise_event(rtp_context *ctx, const rtcp_msg_t *msg);
