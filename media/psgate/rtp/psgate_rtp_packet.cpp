// psgate's RTP header parser and its RTCP context: the stack's forms plus
// the padding length, the sender role and the zero-bandwidth guard.
#include <cstdlib>
#include <ctime>

#include "psgate_rtp.h"
#include "rtp-internal.h"
#include "rtp-member-list.h"
#include "rtp-member.h"

namespace psgate {

namespace {

// The casts come before the shifts because a byte promotes to int, and 0x80 or more shifted by 24
// would not fit a signed int.
uint32_t be32(const uint8_t *p) { return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3]; }
uint16_t be16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }

}  // namespace

// payload and extension point into data, so the datagram must outlive pkt; the CSRCs are copied.
// After -1 the record may be partly filled and must not be used.
int rtp_packet_deserialize(rtp_packet_t *pkt, const void *data, int bytes)
{
    if (pkt == nullptr || data == nullptr || bytes < RTP_FIXED_HEADER) return -1;
    const uint8_t *ptr = (const uint8_t *)data;
    // The first word holds all flags: 0x80E01234 gives version 2, marker 1, type 96, sequence
    // 0x1234.
    uint32_t v = be32(ptr);
    pkt->rtp.v = (v >> 30) & 0x03;
    pkt->rtp.p = (v >> 29) & 0x01;
    pkt->rtp.x = (v >> 28) & 0x01;
    pkt->rtp.cc = (v >> 24) & 0x0F;
    pkt->rtp.m = (v >> 23) & 0x01;
    pkt->rtp.pt = (v >> 16) & 0x7F;
    pkt->rtp.seq = v & 0xFFFF;
    pkt->rtp.timestamp = be32(ptr + 4);
    pkt->rtp.ssrc = be32(ptr + 8);
    pkt->padlen = 0;
    pkt->extension = nullptr;
    pkt->extlen = 0;
    pkt->extprofile = 0;
    if (pkt->rtp.v != RTP_VERSION) return -1;

    int hdrlen = RTP_FIXED_HEADER + (int)pkt->rtp.cc * 4;
    // Covers the CSRCs, the extension's fixed part and the padding count before they are read: two
    // CSRCs and an extension need 12 + 8 + 4 = 24 bytes.
    if (hdrlen + (pkt->rtp.x ? 4 : 0) + (pkt->rtp.p ? 1 : 0) > bytes) return -1;
    for (uint32_t i = 0; i < pkt->rtp.cc; i++) pkt->csrc[i] = be32(ptr + 12 + i * 4);
    pkt->payload = ptr + hdrlen;
    pkt->payloadlen = bytes - hdrlen;
    if (pkt->rtp.x) {
        const uint8_t *ext = ptr + hdrlen;
        // The field counts 32-bit words after the 4-byte extension header: 3 means 12 bytes, 16
        // with the header.
        int extlen = (int)be16(ext + 2) * 4;
        if (pkt->payloadlen < extlen + 4) return -1;
        pkt->extprofile = be16(ext);
        pkt->extlen = (uint16_t)extlen;
        pkt->extension = ext + 4;
        pkt->payload = ext + 4 + extlen;
        pkt->payloadlen -= 4 + extlen;
    }
    if (pkt->rtp.p) {
        uint8_t padding = ptr[bytes - 1];
        // Checked after the extension is taken off, so padding cannot reach back into the headers.
        // Padding equal to the rest leaves an empty payload.
        if (pkt->payloadlen < (int)padding) return -1;
        pkt->padlen = padding;
        pkt->payloadlen -= padding;
    }
    return 0;
}

rtp_context *rtp_create(const rtp_event_t *handler, void *param, uint32_t ssrc, uint32_t timestamp, int frequency,
                        int bandwidth, int sender)
{
    rtp_context *ctx = ::rtp_create(handler, param, ssrc, frequency, bandwidth);
    if (ctx == nullptr) return nullptr;
    ctx->self->rtp_timestamp = timestamp;
    ctx->self->rtp_clock = rtpclock();
    ctx->role = sender ? RTP_SENDER : RTP_RECEIVER;
    return ctx;
}

double rtcp_interval(int members, int senders, double rtcp_bw, int we_sent, double avg_rtcp_size, int initial)
{
    // A zero bandwidth would make the interval infinite (or NaN).
    if (rtcp_bw < 1e-8) rtcp_bw = 1;
    return ::rtcp_interval(members, senders, rtcp_bw, we_sent, avg_rtcp_size, initial);
}

int rtp_rtcp_interval(rtp_context *ctx)
{
    if (ctx == nullptr) return 0;
    uint64_t now = rtpclock();
    // Counts as having sent only while rtp_clock is less than 10000 ticks old.
    int we_sent = (ctx->role == RTP_SENDER && ctx->self->rtp_packets > 0 && now < ctx->self->rtp_clock + 10000) ? 1 : 0;
    int senders = rtp_member_list_count(ctx->senders) + (ctx->role == RTP_SENDER ? 1 : 0);
    double interval = rtcp_interval(rtp_member_list_count(ctx->members), senders, ctx->rtcp_bw, we_sent,
                                    ctx->avg_rtcp_size, ctx->init);
    // Seconds to whole milliseconds, fraction cut off: 2.5 gives 2500.
    return (int)(interval * 1000);
}

}  // namespace psgate
