// Receiver reports (RTCP PT 201).
#include "base/tolm_time.h"
#include "rtp/rtp-internal.h"
#include "rtp/rtp-util.h"

int rtcp_rr_pack(rtp_context *ctx, uint8_t *ptr, int bytes)
{
    int count = rtcp_report_block_count(ctx);
    int need = 8 + 24 * count;
    // This return has to come before the blocks are written: writing them closes the reporting
    // interval of each source covered, and a mere size query must leave those statistics alone.
    if (ptr == nullptr || bytes < need) return need;

    int written = rtcp_report_blocks_write(ctx, ptr + 8, count, rtpclock());
    ptr[0] = (uint8_t)(0x80 | written);
    ptr[1] = RTCP_RR;
    // One word for the SSRC and six per block. Two blocks give 13, and (13 + 1) * 4 = 56 bytes
    // matches 8 + 24 * 2.
    rtp_write_uint16(ptr + 2, (uint16_t)(1 + 6 * written));
    rtp_write_uint32(ptr + 4, ctx->self->ssrc);
    return 8 + 24 * written;
}

void rtcp_rr_unpack(rtp_context *ctx, const rtcp_header_t *header, const uint8_t *ptr, int bytes)
{
    if (bytes < 8 + (int)header->rc * 24) return;  // shorter than its blocks
    uint32_t ssrc = rtp_read_uint32(ptr + 4);
    rtp_member *member = rtp_member_fetch(ctx, ssrc);
    if (member == nullptr) return;
    member->rtcp_clock = rtpclock();
    for (uint32_t i = 0; i < header->rc; i++) rtcp_rb_unpack(ctx, member, ptr + 8 + i * 24);
}
