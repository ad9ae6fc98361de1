// The RTP/RTCP session of one RTP stream (RFC 3550): sender and receiver
// statistics, SR/RR/SDES/BYE/APP packets, the report interval, clocks and
// SSRC generation.
//
// Clock values are milliseconds since 1970 (rtpclock()).  Every function
// works on a caller-owned session; nothing is locked.
// Thread: a session belongs to one thread at a time (for the RTSP player,
// its worker); the event handler is called synchronously from
// rtp_onreceived_rtcp and from member creation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtp/rtcp-header.h"

enum { RTP_SENDER = 1, RTP_RECEIVER = 2 };

// Events given to the session's handler.
enum {
    RTCP_MSG_MEMBER = 0,  // a new member appeared
    RTCP_MSG_BYE = 2,
    RTCP_MSG_APP = 3,
};

struct rtcp_msg_t {
    int type;
    uint32_t ssrc;
    union {
        struct {
            const void *reason;  // may be null
            int bytes;
        } bye;
        struct {
            char name[4];
            const void *data;
            int bytes;
        } app;
    } u;
};

struct rtp_event_t {
    void (*on_rtcp)(void *param, const struct rtcp_msg_t *msg);
};

struct rtp_context;

// A random 32-bit value (the C library generator, seeded once with the time).
uint32_t rtp_ssrc();
// Milliseconds since 1970.
uint64_t rtpclock();
// 64-bit NTP timestamp of a clock value, and back.
uint64_t clock2ntp(uint64_t clock);
uint64_t ntp2clock(uint64_t ntp);

// A session (receiver until the first rtp_onsend), or null.  The handler may
// be null; it is copied.  bandwidth: the session bandwidth in bytes per
// second (RTCP gets 5 %).
struct rtp_context *rtp_create(const struct rtp_event_t *handler, void *param, uint32_t ssrc, int frequency,
                               int bandwidth);
int rtp_destroy(struct rtp_context *ctx);

// Records one RTP packet sent; 0, or -1 when it does not parse.
int rtp_onsend(struct rtp_context *ctx, const void *data, int bytes);
// A sender whose RTP time follows its media rather than the moments it
// sends (a burst of older frames, paced playback): the RTP timestamp
// `timestamp` stands for the clock value `clock`, and its sender reports
// map their own time to RTP time from there.  Makes the session a sender.
int rtp_sender_clock(struct rtp_context *ctx, uint32_t timestamp, uint64_t clock);
// One RTP packet received: 1 counted, 0 not counted (source not validated,
// or a jump), -1 when it does not parse or memory runs out.
int rtp_onreceived(struct rtp_context *ctx, const void *data, int bytes);
// A compound RTCP packet received; 0.
int rtp_onreceived_rtcp(struct rtp_context *ctx, const void *rtcp, int bytes);

// Packs an SR (sender) or RR (receiver) followed by an SDES when room is
// left.  The length written; when the buffer is too small for the SR or RR,
// the length it needs and nothing written.
int rtp_rtcp_report(struct rtp_context *ctx, void *data, int bytes);
// Packs a BYE of the local SSRC: 8 (written only when bytes >= 8).
int rtp_rtcp_bye(struct rtp_context *ctx, void *data, int bytes);
// Packs an APP packet (name: 4 characters); its length, written only when it
// fits.
int rtp_rtcp_app(struct rtp_context *ctx, void *data, int bytes, const char name[4], const void *app, int len);
// Milliseconds until the next report.
int rtp_rtcp_interval(struct rtp_context *ctx);
// The same over another interval computation in seconds (the arguments of
// RFC 3550 A.7); rtp_rtcp_interval uses the stack's own.
typedef double (*rtcp_interval_fn)(int members, int senders, double rtcp_bw, int we_sent, double avg_rtcp_size,
                                   int initial);
int rtp_rtcp_interval_by(struct rtp_context *ctx, rtcp_interval_fn interval);

// The member's CNAME or NAME item (data and length, data not zero-terminated),
// or null when the member or the item is unknown.
const struct rtcp_sdes_item_t *rtp_get_cname(struct rtp_context *ctx, uint32_t ssrc);
const struct rtcp_sdes_item_t *rtp_get_name(struct rtp_context *ctx, uint32_t ssrc);
// Sets the local CNAME and NAME from zero-terminated texts (either may be
// null; texts of 256 bytes or more are not taken); 0.
int rtp_set_info(struct rtp_context *ctx, const char *cname, const char *name);
