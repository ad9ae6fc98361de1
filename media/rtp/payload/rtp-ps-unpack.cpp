#include "rtp/payload/rtp-ps-unpack.h"

#include <cstdlib>
#include <cstring>

#include "base/tolm_log.h"
#include "securec.h"

namespace {

constexpr int kGrowStep = 8000;

bool begins(const uint8_t *p, int n, uint8_t b3)
{
    return n >= 5 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == b3;
}

// A gap in the sequence: a debug line of the process logger.  (Printed to
// standard output per packet it would let a sender flood the console.)
void print_gap(const char *prefix, const rtp_ps_collector_t *h, const rtp_packet_t *pkt)
{
    TOLM_LOG_DEBUG(0,
                   "%s~~~seq no in order, drop, helper->flags:%d, helper->timestamp:%u, helper->seq:%d, "
                   "pkt->rtp.seq:%d, pkt->rtp.timestamp:%u",
                   prefix, h->flags, h->timestamp, (int)h->seq, (int)pkt->rtp.seq, pkt->rtp.timestamp);
}

void mark_lost(rtp_ps_collector_t *h)
{
    h->flags = (h->flags < 0 ? 0 : h->flags) | h->lost_flag;
    h->drop = 1;
    h->size = 0;
}

}  // namespace

rtp_ps_policy_t rtp_ps_policy_default() { return rtp_ps_policy_t{RTP_PAYLOAD_FLAG_PACKET_LOST, 0}; }

rtp_ps_collector_t *rtp_ps_collector_create(const rtp_payload_t *handler, void *cbparam,
                                            const rtp_ps_policy_t &policy)
{
    auto *h = (rtp_ps_collector_t *)calloc(1, sizeof(rtp_ps_collector_t));
    if (h == nullptr) return nullptr;
    if (handler) h->handler = *handler;
    h->cbparam = cbparam;
    h->flags = -1;
    h->lost_flag = policy.lost_flag;
    h->max_unit = policy.max_unit > 0 ? policy.max_unit : rtp_payload_max_frame(&h->handler);
    return h;
}

void rtp_ps_collector_destroy(rtp_ps_collector_t *h)
{
    if (h == nullptr) return;
    free(h->ptr);
    free(h);
}

int rtp_ps_collector_onframe(rtp_ps_collector_t *h)
{
    if (h->size > 0) {
        if (h->handler.packet) h->handler.packet(h->cbparam, h->ptr, h->size, h->timestamp, h->flags < 0 ? 0 : h->flags);
        if (h->flags > 0) h->flags &= ~h->lost_flag;
    }
    h->drop = 0;
    h->size = 0;
    return 0;
}

int rtp_ps_collector_check(rtp_ps_collector_t *h, const rtp_packet_t *pkt)
{
    uint16_t seq = (uint16_t)pkt->rtp.seq;
    if (h->flags == -1) {
        h->flags = 0;
        h->seq = (uint16_t)(seq - 1);
        h->timestamp = pkt->rtp.timestamp + 1;
    }
    if ((uint16_t)(h->seq + 1) != seq) {
        const auto *pl = (const uint8_t *)pkt->payload;
        if (pkt->rtp.timestamp == h->timestamp) {
            // A packet of this unit is missing: the unit is lost.
            print_gap("4", h, pkt);
            h->flags |= h->lost_flag;
            h->drop = 1;
            h->size = 0;
        } else if (pkt->payloadlen >= 5 && (begins(pl, pkt->payloadlen, 0xBA) || begins(pl, pkt->payloadlen, 0xC0))) {
            // A new pack right after the gap: a clean restart.
            print_gap("1", h, pkt);
            h->drop = 0;
            h->flags &= ~h->lost_flag;
            h->size = 0;
        } else if ((uint16_t)(h->seq + 2) == seq) {
            // One packet missing between two units: the collected unit is
            // whole as far as it went, the new one is not.
            print_gap("2", h, pkt);
            rtp_ps_collector_onframe(h);
            h->flags |= h->lost_flag;
            h->drop = 1;
        } else {
            print_gap("3", h, pkt);
            h->flags |= h->lost_flag;
            h->drop = 1;
            h->size = 0;
        }
        h->seq = seq;
        h->timestamp = pkt->rtp.timestamp;
        return -1;
    }
    h->seq = seq;
    if (pkt->rtp.timestamp != h->timestamp) {
        rtp_ps_collector_onframe(h);
        h->timestamp = pkt->rtp.timestamp;
    }
    return 0;
}

int rtp_ps_collector_write(rtp_ps_collector_t *h, const rtp_packet_t *pkt)
{
    if (pkt->payloadlen <= 0) return 0;
    if ((int64_t)h->size + pkt->payloadlen > h->max_unit) {
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS, "rtp_payload_write unit too large, dropped");
        mark_lost(h);
        return -12;
    }
    if (h->size + pkt->payloadlen > h->capacity) {
        int cap = h->size + pkt->payloadlen + kGrowStep;
        void *p = realloc(h->ptr, (size_t)cap);
        if (p == nullptr) {
            mark_lost(h);
            TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS, "rtp_payload_write malloc error");
            return -12;
        }
        h->ptr = (uint8_t *)p;
        h->capacity = cap;
    }
    int ret = memcpy_s(h->ptr + h->size, (size_t)(h->capacity - h->size), pkt->payload, (size_t)pkt->payloadlen);
    if (ret != 0) {
        mark_lost(h);
        TOLM_LOG_LIMITED(TOLM_LOG_LEVEL_ERROR, 0, TOLM_FRAME_LOG_MS, "rtp_payload_write memcpy_s error, ret:%d", ret);
        return -12;
    }
    h->size += pkt->payloadlen;
    return 0;
}

int rtp_ps_unpack_input(void *p, const void *packet, int bytes)
{
    auto *h = (rtp_ps_collector_t *)p;
    rtp_packet_t pkt;
    if (h == nullptr || rtp_packet_deserialize(&pkt, packet, bytes) != 0) return -22;
    if (pkt.rtp.pt == 72) return 1;  // an RTCP sender report seen as RTP
    const auto *pl = (const uint8_t *)pkt.payload;
    if (h->flags == -1 || (h->flags & h->lost_flag)) {
        bool pack = pkt.payloadlen >= 6 && pl[0] == 0 && pl[1] == 0 && pl[2] == 1 && pl[3] == 0xBA;
        if (!pack) return 0;
        if (h->flags > 0) h->flags &= ~h->lost_flag;
    }
    int gap = rtp_ps_collector_check(h, &pkt);
    if (h->drop) {
        h->drop = 0;
        return 0;
    }
    int r = rtp_ps_collector_write(h, &pkt);
    if (r < 0) return r;
    if (pkt.rtp.m) rtp_ps_collector_onframe(h);
    return gap == 0 ? 1 : 0;
}

namespace {

void *ps_create(struct rtp_payload_t *handler, void *param)
{
    return rtp_ps_collector_create(handler, param, rtp_ps_policy_default());
}
void ps_destroy(void *p) { rtp_ps_collector_destroy((rtp_ps_collector_t *)p); }

const rtp_payload_decode_t kPs = {ps_create, ps_destroy, rtp_ps_unpack_input};

}  // namespace

const rtp_payload_decode_t *rtp_ps_decode() { return &kPs; }
