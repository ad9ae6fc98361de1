#include "rtp/rtp-queue.h"

#include <cstdlib>

#include "rtp/rtp-queue-ring.h"

namespace {

constexpr int kProbation = 3;
constexpr int kMaxDropout = 1000;
constexpr int kMaxMisorder = 1000;
constexpr int kGrow = 250;
constexpr int kBadCount = 3;

}  // namespace

// Thread: belongs to its reader's thread (see rtp-queue.h).
struct rtp_queue_t {
    rtp_queue_ring_t ring;

    int probation;
    int cycles;
    uint16_t last_seq;     // the newest packet's
    uint16_t first_seq;    // what the reader expects next

    int bad_count;
    uint16_t bad_seq;

    int threshold;
    int frequency;
    void (*freepkt)(void *param, rtp_packet_t *pkt);
    void *param;
};

namespace {

rtp_packet_t *&item(rtp_queue_t *q, int i) { return rtp_queue_ring_at(&q->ring, i); }

void rtp_queue_reset(rtp_queue_t *q)
{
    rtp_queue_ring_clear(&q->ring, q->freepkt, q->param);
    q->probation = kProbation;
    q->bad_count = 0;
}

// Inserts at position `index` (0 = oldest); 1, or a negative error.
int rtp_queue_insert(rtp_queue_t *q, int index, rtp_packet_t *pkt)
{
    return rtp_queue_ring_insert(&q->ring, index, pkt, RTP_QUEUE_MAX_PACKETS, kGrow);
}

}  // namespace

struct rtp_queue_t *rtp_queue_create(int threshold, int frequency, void (*freepkt)(void *param, rtp_packet_t *pkt),
                                     void *param)
{
    if (frequency <= 0 || freepkt == nullptr) return nullptr;
    auto *q = (rtp_queue_t *)calloc(1, sizeof(rtp_queue_t));
    if (q == nullptr) return nullptr;
    q->probation = kProbation;
    q->threshold = threshold;
    q->frequency = frequency;
    q->freepkt = freepkt;
    q->param = param;
    return q;
}

int rtp_queue_destroy(struct rtp_queue_t *q)
{
    if (q == nullptr) return 0;
    rtp_queue_reset(q);
    rtp_queue_ring_free(&q->ring);
    free(q);
    return 0;
}

int rtp_queue_write(struct rtp_queue_t *q, rtp_packet_t *pkt)
{
    if (q == nullptr || pkt == nullptr) return 0;
    uint16_t seq = (uint16_t)pkt->rtp.seq;

    if (q->probation) {
        if (q->ring.size > 0 && (int)seq == (int)q->last_seq + 1) {
            q->probation--;
            if (q->probation == 0) q->first_seq = (uint16_t)item(q, 0)->rtp.seq;
        } else {
            rtp_queue_reset(q);
        }
        q->last_seq = seq;
        return rtp_queue_insert(q, q->ring.size, pkt);
    }

    uint16_t delta = (uint16_t)(seq - q->last_seq);
    if (delta == 0) return 0;  // a duplicate of the newest
    if (delta < kMaxDropout) {
        if (seq < q->last_seq) q->cycles += 65536;
        int r = rtp_queue_insert(q, q->ring.size, pkt);
        if (r < 0) return r;
        q->bad_count = 0;
        q->last_seq = seq;
        return 1;
    }

    if (delta > 65536 - kMaxMisorder) {
        // Late: at most 999 behind the newest.
        int behind = 65536 - delta;
        // How far the reader's next expected number is behind the newest
        // (-1 when everything queued so far has been read).
        int first_behind = (int16_t)(uint16_t)(q->last_seq - q->first_seq);
        if (behind > first_behind) return 0;  // already read past
        // Queued packets are in order, their distance behind the newest
        // falling from the oldest to the newest.
        int lo = 0, hi = q->ring.size;
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            int d = (uint16_t)(q->last_seq - item(q, mid)->rtp.seq);
            if (d > behind) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        if (lo < q->ring.size && (uint16_t)(q->last_seq - item(q, lo)->rtp.seq) == behind) return 0;  // duplicate
        int r = rtp_queue_insert(q, lo, pkt);
        if (r < 0) return r;
        q->bad_count = 0;
        return 1;
    }

    // A jump: believed once enough consecutive packets follow it.
    if (seq == q->bad_seq) {
        q->bad_count++;
        if (q->bad_count > kBadCount) {
            rtp_queue_reset(q);
            q->last_seq = seq;
            return rtp_queue_insert(q, q->ring.size, pkt);
        }
    } else {
        q->bad_count = 0;
    }
    q->bad_seq = (uint16_t)(seq + 1);
    return 0;
}

rtp_packet_t *rtp_queue_read(struct rtp_queue_t *q)
{
    if (q == nullptr || q->ring.size == 0 || q->probation) return nullptr;
    rtp_packet_t *pkt = item(q, 0);
    if ((uint16_t)pkt->rtp.seq != q->first_seq) {
        // A gap: wait until the queued span reaches the threshold.
        rtp_packet_t *newest = item(q, q->ring.size - 1);
        uint32_t span = newest->rtp.timestamp - pkt->rtp.timestamp;
        if ((uint64_t)span * 1000ULL / (uint64_t)q->frequency < (uint64_t)(q->threshold > 0 ? q->threshold : 0))
            return nullptr;
    }
    q->first_seq = (uint16_t)(pkt->rtp.seq + 1);
    return rtp_queue_ring_pop(&q->ring);
}
