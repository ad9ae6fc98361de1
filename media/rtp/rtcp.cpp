// Reception statistics (RFC 3550 appendix A.1), report blocks, compound RTCP
// input and the report interval (appendix A.7).
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <pthread.h>

#include "rtp/rtp-internal.h"
#include "rtp/rtp-packet.h"
#include "rtp/rtp-util.h"

namespace {

constexpr int kMaxDropout = 500;      // in-order distance still taken as in order
constexpr int kMaxMisorder = 100;     // 65536 - 65436
// The count field of the RTCP header is five bits wide, so 31 is the most one report can announce.
constexpr int kMaxReportBlocks = 31;

// Starts a fresh run at seq. The totals and the last-report snapshots are cleared together, since
// a stale snapshot would make the next interval's differences meaningless. The packet that caused
// the restart is not counted here; rtcp_input_rtp adds it afterwards.
void rtp_seq_init(rtp_member *sender, uint16_t seq)
{
    sender->rtp_seq = seq;
    sender->rtp_seq_base = seq;
    sender->rtp_seq_bad = 65537;  // no sequence number equals it + 1
    sender->rtp_seq_cycles = 0;
    sender->rtp_packets = 0;
    sender->rtp_bytes = 0;
    sender->jitter = 0.0;
    sender->rtp_packets0 = 0;
    sender->rtp_expected0 = 0;
}

// 1 when the packet is to be counted.
int rtp_seq_update(rtp_member *sender, uint16_t seq)
{
    // A new source must prove itself with consecutive numbers. For a new member receiving 10, 11,
    // 12: 10 does not follow the stored 0 and restarts the count at 2, 11 leaves 1, and 12 ends
    // probation and is the first packet counted.
    if (sender->rtp_probation) {
        if ((int)seq == (int)sender->rtp_seq + 1) {
            sender->rtp_probation--;
            sender->rtp_seq = seq;
            if (sender->rtp_probation == 0) {
                rtp_seq_init(sender, seq);
                return 1;
            }
        } else {
            sender->rtp_probation = 2;
            sender->rtp_seq = seq;
        }
        return 0;
    }

    // The 16-bit subtraction gives the forward distance across a wrap: from 65534 to 2 it is 4. As
    // 2 is below 65534, one cycle is added, and the extended number becomes 65538.
    uint16_t delta = (uint16_t)(seq - sender->rtp_seq);
    if (delta < kMaxDropout) {
        if (seq < sender->rtp_seq) sender->rtp_seq_cycles += 65536;  // wrapped
        sender->rtp_seq = seq;
    } else if (delta <= 65536 - kMaxMisorder) {
        // A large jump: believed only when the next packet follows it.
        if ((int)seq == sender->rtp_seq_bad) {
            rtp_seq_init(sender, seq);
        } else {
            // With 1000 as the highest, a jump to 5000 is not counted but stores 5001 here. If
            // 5001 comes next, the run restarts from it; a stray packet therefore cannot move the
            // statistics by itself.
            sender->rtp_seq_bad = (seq + 1) & 0xFFFF;
            return 0;
        }
    } else {
        // late or duplicate: counted, the highest stays
    }
    return 1;
}

}  // namespace

// Returns 1 when the packet was counted, 0 when the sequence check held it back, and -1 when it
// could not be parsed or no sender record was available.
int rtcp_input_rtp(rtp_context *ctx, const void *data, int bytes)
{
    rtp_packet_t pkt;
    if (rtp_packet_deserialize(&pkt, data, bytes) != 0) return -1;
    rtp_member *sender = rtp_sender_fetch(ctx, pkt.rtp.ssrc);
    if (sender == nullptr) return -1;
    if (rtp_seq_update(sender, (uint16_t)pkt.rtp.seq) == 0) return 0;

    uint64_t now = rtpclock();
    // The count is zero for the first packet of a run, which has no earlier arrival to compare
    // with.
    if (sender->rtp_packets > 0) {
        // Transit-time difference in RTP units.
        double elapsed = (double)ctx->frequency * (double)(int64_t)(now - sender->rtp_clock) / 1000.0;
        // The signed 32-bit cast keeps the timestamp step right when the RTP timestamp wraps, and
        // allows a negative step for a late packet.
        double d = elapsed - (double)(int32_t)(pkt.rtp.timestamp - sender->rtp_timestamp);
        // Running average with a gain of 1/16. At 90000 Hz, packets 50 ms apart (4500 units) whose
        // timestamps differ by 3600 give d = 900, which raises a jitter of 0 to 56.25.
        sender->jitter += (std::fabs(d) - sender->jitter) / 16.0;
    } else {
        sender->jitter = 0.0;
    }
    sender->rtp_bytes += (uint64_t)pkt.payloadlen;
    // Clock and timestamp are replaced only after the jitter step, which needs those of the
    // previous packet.
    sender->rtp_clock = now;
    sender->rtp_packets += 1;
    sender->rtp_timestamp = pkt.rtp.timestamp;
    return 1;
}

// Applies the same filter as rtcp_report_blocks_write, so the packers can size their buffer first.
// Sources still on probation have no counted packets and get no block.
int rtcp_report_block_count(rtp_context *ctx)
{
    int count = 0;
    int n = rtp_member_list_count(ctx->senders);
    for (int i = 0; i < n && i < kMaxReportBlocks; i++) {
        rtp_member *m = rtp_member_list_get(ctx->senders, i);
        if (m != ctx->self && m->rtp_packets > 0) count++;
    }
    return count;
}

int rtcp_report_blocks_write(rtp_context *ctx, uint8_t *ptr, int count, uint64_t now)
{
    int written = 0;
    int n = rtp_member_list_count(ctx->senders);
    for (int i = 0; i < n && i < kMaxReportBlocks && written < count; i++) {
        rtp_member *m = rtp_member_list_get(ctx->senders, i);
        if (m == ctx->self || m->rtp_packets == 0) continue;

        uint32_t extended = (uint32_t)m->rtp_seq + (uint32_t)m->rtp_seq_cycles;
        // Counts both ends of the run. With base 65530, one wrap and a highest number of 5,
        // extended is 65541 and expected is 12.
        uint32_t expected = extended - m->rtp_seq_base + 1;
        int64_t expected_interval = (int64_t)expected - m->rtp_expected0;
        int64_t received_interval = (int64_t)m->rtp_packets - m->rtp_packets0;
        int64_t lost_interval = expected_interval - received_interval;
        uint32_t fraction = 0;
        // Fixed point in 1/256 units: 5 lost of 100 expected gives 1280 / 100 = 12. Duplicates can
        // make the loss negative, which leaves the fraction at 0; the second test avoids dividing
        // by zero.
        if (lost_interval >= 0 && expected_interval != 0)
            fraction = (uint32_t)((lost_interval << 8) / expected_interval) & 0xFF;
        int64_t cumulative = (int64_t)expected - m->rtp_packets;
        // Kept within 0 and 0x7FFFFF so that it fits the 24 bits beside the fraction and never
        // reads as a negative number.
        if (cumulative < 0) cumulative = 0;
        if (cumulative > 0x7FFFFF) cumulative = 0x7FFFFF;

        // The middle 32 bits of the stored NTP time: 0x11223344 and 0x55667788 give 0x33445566. It
        // is zero while no SR has been stored.
        uint32_t lsr = ((m->rtcp_sr.ntpmsw & 0xFFFF) << 16) | ((m->rtcp_sr.ntplsw >> 16) & 0xFFFF);
        uint32_t dlsr = 0;
        if (lsr != 0) dlsr = (uint32_t)((float)(now - m->rtcp_clock) / 1000.0f * 65536.0f);

        uint8_t *b = ptr + written * 24;
        rtp_write_uint32(b, m->ssrc);
        rtp_write_uint32(b + 4, (fraction << 24) | (uint32_t)cumulative);
        rtp_write_uint32(b + 8, extended);
        rtp_write_uint32(b + 12, (uint32_t)m->jitter);
        rtp_write_uint32(b + 16, lsr);
        rtp_write_uint32(b + 20, dlsr);

        // Ends the interval for this source, so the next report measures from here. A block that
        // is written must therefore be sent, or its interval is lost to the peer.
        m->rtp_expected0 = expected;
        m->rtp_packets0 = m->rtp_packets;
        written++;
    }
    return written;
}

// The member is the one that sent the report, not the one it describes. The caller must have
// checked that 24 bytes are readable.
void rtcp_rb_unpack(rtp_context *ctx, rtp_member *member, const uint8_t *ptr)
{
    uint32_t ssrc = rtp_read_uint32(ptr);
    if (ssrc != ctx->self->ssrc) return;  // only blocks about the local stream are kept
    member->rtcp_rb.ssrc = ssrc;
    member->rtcp_rb.fraction = ptr[4];
    member->rtcp_rb.cumulative = rtp_read_uint24(ptr + 5);
    member->rtcp_rb.exthsn = rtp_read_uint32(ptr + 8);
    member->rtcp_rb.jitter = rtp_read_uint32(ptr + 12);
    member->rtcp_rb.lsr = rtp_read_uint32(ptr + 16);
    member->rtcp_rb.dlsr = rtp_read_uint32(ptr + 20);
}

int rtcp_input_rtcp(rtp_context *ctx, const void *data, int bytes)
{
    if (data == nullptr || bytes <= 0) return 0;
    const uint8_t *ptr = (const uint8_t *)data;
    while (bytes > 4) {
        rtcp_header_t header;
        uint32_t v = rtp_read_uint32(ptr);
        header.v = (v >> 30) & 0x03;
        header.p = (v >> 29) & 0x01;
        header.rc = (v >> 24) & 0x1F;
        header.pt = (v >> 16) & 0xFF;
        header.length = v & 0xFFFF;
        int len = ((int)header.length + 1) * 4;
        // A bad version or an overlong length ends the loop, as the next header can no longer be
        // located. Packets already handled keep their effect.
        if (header.v != 2 || len > bytes) break;

        int content = len;
        if (header.p) {
            // The last octet gives the padding size, itself included: a 32-byte packet ending in 4
            // has 28 bytes of content. Padding that would eat into the header yields -1, and the
            // packet is skipped.
            int padding = ptr[len - 1];
            content = (padding <= len - 4) ? len - padding : -1;
        }
        if (content >= 4) {
            switch (header.pt) {
            case RTCP_SR:
                rtcp_sr_unpack(ctx, &header, ptr, content);
                break;
            case RTCP_RR:
                rtcp_rr_unpack(ctx, &header, ptr, content);
                break;
            case RTCP_SDES:
                rtcp_sdes_unpack(ctx, &header, ptr, content);
                break;
            case RTCP_BYE:
                rtcp_bye_unpack(ctx, &header, ptr, content);
                break;
            case RTCP_APP:
                rtcp_app_unpack(ctx, &header, ptr, content);
                break;
            default:
                break;
            }
        }
        ctx->avg_rtcp_size = (int)(len / 16.0 + ctx->avg_rtcp_size * 15.0 / 16.0);
        ptr += len;
        bytes -= len;
    }
    return 0;
}

double rtcp_interval(int members, int senders, double rtcp_bw, int we_sent, double avg_rtcp_size, int initial)
{
    const double rtcp_min_time = initial ? 2.5 : 5.0;
    const double compensation = 2.71828 - 1.5;  // e - 3/2
    int n = members;
    // While senders are at most a quarter of the members, they share 25 % of the bandwidth and the
    // receivers 75 %. Above that, all share it equally.
    if (senders <= members * 0.25) {
        if (we_sent) {
            rtcp_bw *= 0.25;
            n = senders;
        } else {
            rtcp_bw *= 0.75;
            n -= senders;
        }
    }
    double t = rtcp_min_time;
    if (rtcp_bw > 0 && n > 0) {
        // Octets divided by octets per second. A receiver among 100 members with 10 senders,
        // bandwidth 1000 and average size 100 gets 100 * 90 / 750 = 12 seconds.
        double d = avg_rtcp_size * n / rtcp_bw;
        if (d > t) t = d;
    }
    // Randomised to between 0.5 and 1.5 times, so that members spread out.
    static thread_local unsigned short xsubi[3] = {0, 0, 0};
    // The generator state is per thread, so erand48 needs no lock; the thread id in the seed keeps
    // threads started in the same second apart.
    static thread_local bool seeded = false;
    if (!seeded) {
        uint64_t seed = (uint64_t)time(nullptr) ^ (uint64_t)pthread_self();
        xsubi[0] = (unsigned short)seed;
        xsubi[1] = (unsigned short)(seed >> 16);
        xsubi[2] = (unsigned short)(seed >> 32);
        seeded = true;
    }
    t = t * (erand48(xsubi) + 0.5);
    return t / compensation;
}
