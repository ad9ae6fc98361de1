#include "rtp/payload/rtp-payload-helper.h"

#include <cstdlib>

#include "rtp/payload/rtp-payload-internal.h"
#include "securec.h"

namespace {
constexpr int kGrowStep = 8000;
}

void *rtp_payload_helper_create(struct rtp_payload_t *handler, void *cbparam)
{
    if (handler == nullptr || handler->packet == nullptr) return nullptr;
    auto *helper = (rtp_payload_helper_t *)calloc(1, sizeof(rtp_payload_helper_t));
    if (helper == nullptr) return nullptr;
    helper->handler = *handler;
    helper->cbparam = cbparam;
    helper->flags = -1;
    return helper;
}

void rtp_payload_helper_destroy(void *p)
{
    auto *helper = (rtp_payload_helper_t *)p;
    if (helper == nullptr) return;
    free(helper->ptr);
    free(helper);
}

int rtp_payload_check(rtp_payload_helper_t *helper, const rtp_packet_t *pkt)
{
    uint16_t seq = (uint16_t)pkt->rtp.seq;
    if (helper->flags == -1) {
        helper->flags = 0;
        helper->seq = (uint16_t)(seq - 1);
        helper->timestamp = pkt->rtp.timestamp + 1;
    }
    if ((uint16_t)(helper->seq + 1) != seq) {
        // A gap: the frame in progress cannot be completed.
        helper->flags |= RTP_PAYLOAD_FLAG_PACKET_LOST;
        helper->size = 0;
        helper->lost = 1;
        helper->timestamp = pkt->rtp.timestamp;
    }
    helper->seq = seq;
    if (helper->timestamp != pkt->rtp.timestamp) rtp_payload_onframe(helper);
    helper->timestamp = pkt->rtp.timestamp;
    return 0;
}

int rtp_payload_write_bytes(rtp_payload_helper_t *helper, const void *data, int bytes)
{
    if (bytes <= 0) return 0;
    if ((int64_t)helper->size + bytes > rtp_payload_max_frame(&helper->handler)) {
        // Beyond the cap (whatever room the buffer has): the frame is lost.
        helper->flags |= RTP_PAYLOAD_FLAG_PACKET_LOST;
        helper->lost = 1;
        helper->size = 0;
        return -12;
    }
    if (helper->size + bytes > helper->capacity) {
        int64_t want = (int64_t)helper->size + bytes + kGrowStep;
        void *p = nullptr;
        if (want <= rtp_payload_max_frame(&helper->handler) + kGrowStep) p = realloc(helper->ptr, (size_t)want);
        if (p == nullptr) {
            helper->flags |= RTP_PAYLOAD_FLAG_PACKET_LOST;
            helper->lost = 1;
            helper->size = 0;
            return -12;
        }
        helper->ptr = (uint8_t *)p;
        helper->capacity = (int)want;
    }
    (void)memcpy_s(helper->ptr + helper->size, (size_t)(helper->capacity - helper->size), data, (size_t)bytes);
    helper->size += bytes;
    return 0;
}

int rtp_payload_write(rtp_payload_helper_t *helper, const rtp_packet_t *pkt)
{
    return rtp_payload_write_bytes(helper, pkt->payload, pkt->payloadlen);
}

int rtp_payload_onframe(rtp_payload_helper_t *helper)
{
    if (helper->size > 0 && !helper->lost) {
        helper->handler.packet(helper->cbparam, helper->ptr, helper->size, helper->timestamp,
                               helper->flags > 0 ? helper->flags : 0);
        helper->flags &= ~RTP_PAYLOAD_FLAG_PACKET_LOST;
    }
    helper->lost = 0;
    helper->size = 0;
    return 0;
}
