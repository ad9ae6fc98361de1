// Goodbye packets (RTCP PT 203).
#include "rtp/rtp-internal.h"
#include "rtp/rtp-util.h"

int rtcp_bye_pack(rtp_context *ctx, uint8_t *ptr, int bytes)
{
    if (ptr == nullptr || bytes < 8) return 8;
    ptr[0] = 0x81;
    ptr[1] = RTCP_BYE;
    ptr[2] = 0x00;
    ptr[3] = 0x01;
    rtp_write_uint32(ptr + 4, ctx->self->ssrc);
    return 8;
}

void rtcp_bye_unpack(rtp_context *ctx, const rtcp_header_t *header, const uint8_t *ptr, int bytes)
{
    // The SSRC list follows the 4-byte header, so with rc 1 it ends at offset 8. A byte at that
    // offset, if present, is the length of the reason text.
    int end = 4 + (int)header->rc * 4;
    if (end > bytes) return;
    const uint8_t *reason = nullptr;
    int reason_len = 0;
    if (end < bytes) {
        reason_len = ptr[end];
        if (end + 1 + reason_len > bytes) return;  // the reason overruns the packet
        reason = ptr + end + 1;
    }
    for (uint32_t i = 0; i < header->rc; i++) {
        uint32_t ssrc = rtp_read_uint32(ptr + 4 + i * 4);
        if (ssrc == ctx->self->ssrc) continue;  // our own SSRC is not ours to remove
        // Neither result is checked, so the event below is raised even for an SSRC that was in
        // neither list.
        rtp_member_list_delete(ctx->senders, ssrc);
        rtp_member_list_delete(ctx->members, ssrc);
        rtcp_msg_t msg{};
        msg.type = RTCP_MSG_BYE;
        msg.ssrc = ssrc;
        // Borrowed from the packet buffer and bounded by bytes, not by a terminating zero; null
        // with length 0 when no reason was sent.
        msg.u.bye.reason = reason;
        msg.u.bye.bytes = reason_len;
        rtp_raise_event(ctx, &msg);
    }
}
