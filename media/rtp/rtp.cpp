// Session lifecycle, clocks and the public entry points.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/tolm_time.h"
#include "rtp/rtp-internal.h"
#include "rtp/rtp-packet.h"

namespace {
// Seconds between the NTP epoch (1900) and the Unix epoch (1970).
constexpr uint64_t kNtpUnixOffset = 2208988800ULL;
std::once_flag g_seed_once;
}  // namespace

// call_once keeps concurrent first callers from seeding twice. srand sets the process-wide
// generator, so other users of rand() share this sequence.
uint32_t rtp_ssrc()
{
    std::call_once(g_seed_once, [] { srand((unsigned)time(nullptr)); });
    // rand() yields 31 bits; two draws fill the 32.
    uint32_t hi = (uint32_t)rand();
    uint32_t lo = (uint32_t)rand();
    return (hi << 16) ^ lo;
}

uint64_t rtpclock() { return TolmTime::now().to_millsecond(); }

uint64_t clock2ntp(uint64_t clock) { return ntp64_from_us(clock * 1000ULL); }

uint64_t ntp2clock(uint64_t ntp)
{
    // The mask makes the subtraction wrap modulo 2^32, so NTP seconds that have rolled over past
    // 2036 still convert: 0 becomes 2085978496 Unix seconds.
    uint64_t secs = ((ntp >> 32) - kNtpUnixOffset) & 0xFFFFFFFFULL;
    uint64_t frac = ntp & 0xFFFFFFFFULL;
    // The fraction is in units of 1/2^32 second, so 0x80000000 gives 500 ms. The shift rounds
    // down, which can lose a millisecond on a round trip.
    return secs * 1000ULL + ((frac * 1000ULL) >> 32);
}

void rtp_raise_event(rtp_context *ctx, const rtcp_msg_t *msg)
{
    if (ctx->handler.on_rtcp) ctx->handler.on_rtcp(ctx->cbparam, msg);
}

// Finds a member or creates it, raising the member event only on creation. The handler runs
// synchronously, after the member is in the list. The returned pointer is borrowed: the caller
// gets no reference of its own.
rtp_member *rtp_member_fetch(rtp_context *ctx, uint32_t ssrc)
{
    rtp_member *member = rtp_member_list_find(ctx->members, ssrc);
    if (member) return member;
    // The local member added in rtp_create counts towards this limit. Known sources are still
    // found once it is reached; only new ones are refused.
    if (rtp_member_list_count(ctx->members) >= RTP_MAX_MEMBERS) return nullptr;
    member = rtp_member_create(ssrc);
    if (member == nullptr) return nullptr;
    int r = rtp_member_list_add(ctx->members, member);
    rtp_member_release(member);  // the list holds it now (or it is gone)
    if (r != 0) return nullptr;

    rtcp_msg_t msg{};
    msg.type = RTCP_MSG_MEMBER;
    msg.ssrc = ssrc;
    rtp_raise_event(ctx, &msg);
    return member;
}

// Goes through rtp_member_fetch first, so a source entered as a sender is also in the member list.
// If the second add fails, it stays a plain member.
rtp_member *rtp_sender_fetch(rtp_context *ctx, uint32_t ssrc)
{
    rtp_member *member = rtp_member_list_find(ctx->senders, ssrc);
    if (member) return member;
    member = rtp_member_fetch(ctx, ssrc);
    if (member == nullptr) return nullptr;
    if (rtp_member_list_add(ctx->senders, member) != 0) return nullptr;
    return member;
}

struct rtp_context *rtp_create(const struct rtp_event_t *handler, void *param, uint32_t ssrc, int frequency,
                               int bandwidth)
{
    auto *ctx = (rtp_context *)calloc(1, sizeof(rtp_context));
    if (ctx == nullptr) return nullptr;
    if (handler) ctx->handler = *handler;
    ctx->cbparam = param;
    ctx->self = rtp_member_create(ssrc);
    ctx->members = rtp_member_list_create();
    ctx->senders = rtp_member_list_create();
    if (ctx->self == nullptr || ctx->members == nullptr || ctx->senders == nullptr ||
        rtp_member_list_add(ctx->members, ctx->self) != 0) {
        // Any of the three pointers may still be null here, so the helpers that rtp_destroy calls
        // have to accept null.
        rtp_destroy(ctx);
        return nullptr;
    }
    // The RTCP share is 5 % of the session bandwidth, cut to whole bytes: 100000 gives 5000.
    ctx->rtcp_bw = (int)(bandwidth * 0.05);
    ctx->avg_rtcp_size = 0;
    ctx->frequency = frequency;
    // Stays set until the first rtp_rtcp_report call; until then the interval function is told
    // that this is the initial interval.
    ctx->init = 1;
    ctx->role = RTP_RECEIVER;
    return ctx;
}

int rtp_destroy(struct rtp_context *ctx)
{
    if (ctx == nullptr) return 0;
    rtp_member_list_destroy(ctx->members);
    rtp_member_list_destroy(ctx->senders);
    // Drops the session's own reference to the local member, separate from the one held by the
    // member list.
    rtp_member_release(ctx->self);
    free(ctx);
    return 0;
}

int rtp_onsend(struct rtp_context *ctx, const void *data, int bytes)
{
    if (ctx == nullptr) return -1;
    // Set before parsing, so even a packet that fails to parse turns the session into a sender.
    ctx->role = RTP_SENDER;
    rtp_packet_t pkt;
    if (rtp_packet_deserialize(&pkt, data, bytes) != 0) return -1;
    // Clock and timestamp are stored as a pair, tying one moment to one RTP time. The byte count
    // below takes the payload alone, without header, extension or padding.
    ctx->self->rtp_clock = rtpclock();
    ctx->self->rtp_timestamp = pkt.rtp.timestamp;
    ctx->self->rtp_packets += 1;
    ctx->self->rtp_bytes += (uint64_t)pkt.payloadlen;
    return 0;
}

// Replaces the clock and timestamp pair without counting a packet. rtp_onsend overwrites the same
// pair, so call this after it for the mapping to hold in the next report.
int rtp_sender_clock(struct rtp_context *ctx, uint32_t timestamp, uint64_t clock)
{
    if (ctx == nullptr) return -1;
    ctx->role = RTP_SENDER;
    ctx->self->rtp_timestamp = timestamp;
    ctx->self->rtp_clock = clock;
    return 0;
}

int rtp_onreceived(struct rtp_context *ctx, const void *data, int bytes)
{
    if (ctx == nullptr) return -1;
    return rtcp_input_rtp(ctx, data, bytes);
}

int rtp_onreceived_rtcp(struct rtp_context *ctx, const void *rtcp, int bytes)
{
    if (ctx == nullptr) return -1;
    return rtcp_input_rtcp(ctx, rtcp, bytes);
}

int rtp_rtcp_report(struct rtp_context *ctx, void *data, int bytes)
{
    if (ctx == nullptr) return 0;
    // With no buffer the room is zero, which turns the call into a query for the length needed.
    if (data == nullptr) bytes = 0;
    auto *ptr = (uint8_t *)data;
    int n = ctx->role == RTP_SENDER ? rtcp_sr_pack(ctx, ptr, bytes) : rtcp_rr_pack(ctx, ptr, bytes);
    ctx->init = 0;
    if (n > bytes) return n;  // too small: the length it needs
    if (n < bytes) {
        int sdes = rtcp_sdes_pack(ctx, ptr + n, bytes - n);
        // The SDES is optional: with 50 bytes, a 32-byte report and a 24-byte SDES, only the
        // report's 32 are returned.
        if (sdes <= bytes - n) n += sdes;
    }
    return n;
}

int rtp_rtcp_bye(struct rtp_context *ctx, void *data, int bytes)
{
    if (ctx == nullptr) return 0;
    return rtcp_bye_pack(ctx, (uint8_t *)data, data ? bytes : 0);
}

int rtp_rtcp_app(struct rtp_context *ctx, void *data, int bytes, const char name[4], const void *app, int len)
{
    if (ctx == nullptr || name == nullptr || len < 0 || (app == nullptr && len > 0)) return 0;
    return rtcp_app_pack(ctx, (uint8_t *)data, data ? bytes : 0, name, app, len);
}

int rtp_rtcp_interval(struct rtp_context *ctx) { return rtp_rtcp_interval_by(ctx, rtcp_interval); }

int rtp_rtcp_interval_by(struct rtp_context *ctx, rtcp_interval_fn interval_of)
{
    if (ctx == nullptr || interval_of == nullptr) return 0;
    uint64_t now = rtpclock();
    // The local side counts as having sent only if a packet was recorded and its clock value is
    // less than 10 seconds old.
    int we_sent = (ctx->role == RTP_SENDER && ctx->self->rtp_packets > 0 && now < ctx->self->rtp_clock + 10000) ? 1 : 0;
    // The local sender is added by role, on top of the entries in the sender list.
    int senders = rtp_member_list_count(ctx->senders) + (ctx->role == RTP_SENDER ? 1 : 0);
    double interval = interval_of(rtp_member_list_count(ctx->members), senders, ctx->rtcp_bw, we_sent,
                                  ctx->avg_rtcp_size, ctx->init);
    // Seconds to milliseconds, fraction dropped: 2.5 becomes 2500.
    return (int)(interval * 1000);
}

// The item index is not range-checked, so callers must pass a valid SDES constant. The result
// points into the member's record and must not be used after that member is gone.
static const struct rtcp_sdes_item_t *rtp_get_item(struct rtp_context *ctx, uint32_t ssrc, int item)
{
    if (ctx == nullptr) return nullptr;
    rtp_member *member = rtp_member_list_find(ctx->members, ssrc);
    if (member == nullptr || member->sdes[item].data == nullptr) return nullptr;
    return &member->sdes[item];
}

const struct rtcp_sdes_item_t *rtp_get_cname(struct rtp_context *ctx, uint32_t ssrc)
{
    return rtp_get_item(ctx, ssrc, RTCP_SDES_CNAME);
}

const struct rtcp_sdes_item_t *rtp_get_name(struct rtp_context *ctx, uint32_t ssrc)
{
    return rtp_get_item(ctx, ssrc, RTCP_SDES_NAME);
}

int rtp_set_info(struct rtp_context *ctx, const char *cname, const char *name)
{
    if (ctx == nullptr) return 0;
    // strnlen stops at 256, so an overlong text is passed on with length 256 rather than being
    // scanned to its end. A null argument leaves that item as it was.
    if (cname) rtp_member_setvalue(ctx->self, RTCP_SDES_CNAME, (const uint8_t *)cname, (int)strnlen(cname, 256));
    if (name) rtp_member_setvalue(ctx->self, RTCP_SDES_NAME, (const uint8_t *)name, (int)strnlen(name, 256));
    return 0;
}
