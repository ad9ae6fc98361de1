// psgate's RTCP context: the stack's form plus the initial timestamp, the
// sender role and the zero-bandwidth guard.
#include <cstdlib>
#include <ctime>

#include "psgate_rtp.h"
#include "rtp/rtp-internal.h"
#include "rtp/rtp-member.h"

namespace psgate {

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

int rtp_rtcp_interval(rtp_context *ctx) { return ::rtp_rtcp_interval_by(ctx, &psgate::rtcp_interval); }

}  // namespace psgate
