// Application-defined packets (RTCP PT 204).
#include "rtp/rtp-internal.h"
#include "rtp/rtp-util.h"
#include "securec.h"

int rtcp_app_pack(rtp_context *ctx, uint8_t *ptr, int bytes, const char name[4], const void *app, int len)
{
    // Rounded up because the length field counts whole 32-bit words: 5 bytes of data occupy 8, so
    // need becomes 20.
    int padded = (len + 3) / 4 * 4;
    int need = 12 + padded;
    if (ptr == nullptr || bytes < need) return need;
    ptr[0] = 0x80;
    ptr[1] = RTCP_APP;
    // The field holds the packet's words minus one. For 5 data bytes that is 2 + 2 = 4, and (4 +
    // 1) * 4 gives back the 20 bytes.
    rtp_write_uint16(ptr + 2, (uint16_t)((len + 3) / 4 + 2));
    rtp_write_uint32(ptr + 4, ctx->self->ssrc);
    (void)memcpy_s(ptr + 8, 4, name, 4);
    if (len > 0) (void)memcpy_s(ptr + 12, (size_t)padded, app, (size_t)len);
    if (padded > len) (void)memset_s(ptr + 12 + len, (size_t)(padded - len), 0, (size_t)(padded - len));
    return need;
}

void rtcp_app_unpack(rtp_context *ctx, const rtcp_header_t *header, const uint8_t *ptr, int bytes)
{
    (void)header;
    if (bytes < 12) return;
    uint32_t ssrc = rtp_read_uint32(ptr + 4);
    rtp_member *member = rtp_member_fetch(ctx, ssrc);
    if (member == nullptr) return;
    rtcp_msg_t msg{};
    msg.type = RTCP_MSG_APP;
    msg.ssrc = ssrc;
    for (int i = 0; i < 4; i++) msg.u.app.name[i] = (char)ptr[8 + i];
    // Points into the received packet, so it is good only while that buffer lives; a handler that
    // keeps the data must copy it.
    msg.u.app.data = ptr + 12;
    msg.u.app.bytes = bytes - 12;
    rtp_raise_event(ctx, &msg);
}
