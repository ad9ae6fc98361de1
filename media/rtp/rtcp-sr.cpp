// Sender reports (RTCP PT 200).
#include "base/tolm_time.h"
#include "rtp/rtp-internal.h"
#include "rtp/rtp-util.h"

int rtcp_sr_pack(rtp_context *ctx, uint8_t *ptr, int bytes)
{
    int count = rtcp_report_block_count(ctx);
    int need = 28 + 24 * count;
    if (ptr == nullptr || bytes < need) return need;

    uint64_t now_us = TolmTime::now().value();
    // Milliseconds, which is why the timestamp step below divides by 1000: at a 90000 Hz clock, 40
    // ms after the last packet adds 3600 to its timestamp. The microsecond value is kept for the
    // NTP conversion.
    uint64_t now = now_us / 1000;
    uint64_t ntp = ntp64_from_us(now_us);
    rtp_member *self = ctx->self;
    // The RTP time of now: the last packet's timestamp moved on by the
    // time elapsed since it was sent.
    uint32_t timestamp =
        self->rtp_timestamp + (uint32_t)((int64_t)ctx->frequency * (int64_t)(now - self->rtp_clock) / 1000);

    int written = rtcp_report_blocks_write(ctx, ptr + 28, count, now);
    ptr[0] = (uint8_t)(0x80 | written);
    ptr[1] = RTCP_SR;
    // Six words follow the header word before the blocks, and each block adds six: one block gives
    // 12, so (12 + 1) * 4 = 52 = 28 + 24.
    rtp_write_uint16(ptr + 2, (uint16_t)(6 + 6 * written));
    rtp_write_uint32(ptr + 4, self->ssrc);
    rtp_write_uint32(ptr + 8, (uint32_t)(ntp >> 32));
    rtp_write_uint32(ptr + 12, (uint32_t)ntp);
    rtp_write_uint32(ptr + 16, timestamp);
    rtp_write_uint32(ptr + 20, self->rtp_packets);
    rtp_write_uint32(ptr + 24, (uint32_t)self->rtp_bytes);
    return 28 + 24 * written;
}

void rtcp_sr_unpack(rtp_context *ctx, const rtcp_header_t *header, const uint8_t *ptr, int bytes)
{
    if (bytes < 28 + (int)header->rc * 24) return;  // shorter than its blocks
    uint32_t ssrc = rtp_read_uint32(ptr + 4);
    // Fetched as a sender, not just a member, so a source can enter the senders list through its
    // report before its RTP has been counted.
    rtp_member *sender = rtp_sender_fetch(ctx, ssrc);
    if (sender == nullptr) return;
    sender->rtcp_clock = rtpclock();
    sender->rtcp_sr.ssrc = ssrc;
    // Both NTP halves are stored whole; rtcp_report_blocks_write later cuts the LSR field out of
    // them.
    sender->rtcp_sr.ntpmsw = rtp_read_uint32(ptr + 8);
    sender->rtcp_sr.ntplsw = rtp_read_uint32(ptr + 12);
    sender->rtcp_sr.rtpts = rtp_read_uint32(ptr + 16);
    sender->rtcp_sr.spc = rtp_read_uint32(ptr + 20);
    sender->rtcp_sr.soc = rtp_read_uint32(ptr + 24);
    for (uint32_t i = 0; i < header->rc; i++) rtcp_rb_unpack(ctx, sender, ptr + 28 + i * 24);
}
