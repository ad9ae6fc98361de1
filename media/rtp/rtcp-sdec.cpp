// Source descriptions (RTCP PT 202).
#include "rtp/rtp-internal.h"
#include "rtp/rtp-util.h"
#include "securec.h"

namespace {

int sdes_item_size(const rtcp_sdes_item_t *item) { return item->data ? 2 + item->len : 0; }

uint8_t *sdes_item_write(uint8_t *p, const rtcp_sdes_item_t *item, int type)
{
    p[0] = (uint8_t)type;
    p[1] = item->len;
    if (item->len > 0) (void)memcpy_s(p + 2, item->len, item->data, item->len);
    return p + 2 + item->len;
}

}  // namespace

int rtcp_sdes_pack(rtp_context *ctx, uint8_t *ptr, int bytes)
{
    rtp_member *self = ctx->self;
    const rtcp_sdes_item_t *cname = &self->sdes[RTCP_SDES_CNAME];
    if (cname->data == nullptr) return 0;

    int item = 0;  // the item that takes its turn after the CNAME
    if (ctx->rtcp_cycle >= 3 && ctx->rtcp_cycle <= 21 && ctx->rtcp_cycle % 3 == 0) {
        item = ctx->rtcp_cycle / 3;
        if (self->sdes[item].data == nullptr) item = 0;
    }
    int items = sdes_item_size(cname) + (item ? sdes_item_size(&self->sdes[item]) : 0);
    // SSRC, items and at least one zero octet ending the list, padded to
    // a whole number of 32-bit words.
    int words = (8 + items + 1 + 3) / 4;
    int need = words * 4;
    if (ptr == nullptr || bytes < need) return need;

    ptr[0] = 0x81;
    ptr[1] = RTCP_SDES;
    rtp_write_uint16(ptr + 2, (uint16_t)(words - 1));
    rtp_write_uint32(ptr + 4, self->ssrc);
    uint8_t *p = sdes_item_write(ptr + 8, cname, RTCP_SDES_CNAME);
    if (item) p = sdes_item_write(p, &self->sdes[item], item);
    (void)memset_s(p, (size_t)(ptr + need - p), 0, (size_t)(ptr + need - p));
    ctx->rtcp_cycle = (ctx->rtcp_cycle + 1) % 24;
    return need;
}

void rtcp_sdes_unpack(rtp_context *ctx, const rtcp_header_t *header, const uint8_t *ptr, int bytes)
{
    (void)header;
    int pos = 4;
    while (bytes - pos >= 8) {
        uint32_t ssrc = rtp_read_uint32(ptr + pos);
        rtp_member *member = rtp_member_fetch(ctx, ssrc);
        pos += 4;
        while (pos < bytes) {
            uint8_t type = ptr[pos];
            if (type == RTCP_SDES_END) break;
            if (pos + 2 > bytes) return;
            int len = ptr[pos + 1];
            if (pos + 2 + len > bytes) return;  // runs past the packet
            if (member && type <= RTCP_SDES_NOTE) rtp_member_setvalue(member, type, ptr + pos + 2, len);
            pos += 2 + len;
        }
        // The next chunk starts at the next 32-bit boundary after the end octet.
        pos = (pos + 1 + 3) / 4 * 4;
    }
}
