// psgate's reorder queue.  Cameras restart their sequence numbers when they
// restart a stream, and GB28181 senders burst, so the queue starts on three
// consecutive packets, takes a jump only once four packets continue it, and
// refuses packets it has already read past.
#include <algorithm>
#include <cstdlib>

#include "psgate_rtp.h"
#include "rtp/rtp-queue-ring.h"

namespace psgate {

namespace {
constexpr int kProbes = 3;
constexpr int kJumpSlots = 4;
}  // namespace

struct rtp_queue_t {
    rtp_queue_ring_t ring;

    int probation;
    int cycles;
    uint16_t last_seq;      // newest accepted in order
    uint16_t expected_seq;  // next to release

    ::rtp_packet_t *probe[kProbes];
    int probe_count;

    ::rtp_packet_t *jump[kJumpSlots];
    int jump_count;
    uint16_t jump_next;

    int threshold;
    int frequency;
    void (*freepkt)(void *param, ::rtp_packet_t *pkt);
    void *param;
};

namespace {

::rtp_packet_t *&item(rtp_queue_t *q, int i) { return rtp_queue_ring_at(&q->ring, i); }

void release_jump(rtp_queue_t *q)
{
    for (int i = 0; i < q->jump_count; i++) q->freepkt(q->param, q->jump[i]);
    q->jump_count = 0;
}

void release_probes(rtp_queue_t *q)
{
    for (int i = 0; i < q->probe_count; i++) q->freepkt(q->param, q->probe[i]);
    q->probe_count = 0;
}

// Inserts at position index (0 = head); 1, -7 full, -12 out of memory.
int insert_at(rtp_queue_t *q, int index, ::rtp_packet_t *pkt)
{
    return rtp_queue_ring_insert(&q->ring, index, pkt, RTP_QUEUE_MAX, RTP_QUEUE_GROW);
}

int start_phase(rtp_queue_t *q, ::rtp_packet_t *pkt)
{
    uint16_t seq = (uint16_t)pkt->rtp.seq;
    for (int i = 0; i < q->probe_count; i++) {
        if ((uint16_t)q->probe[i]->rtp.seq == seq) return 0;
    }
    q->probe[q->probe_count++] = pkt;
    if (q->probe_count < kProbes) return 1;
    std::sort(q->probe, q->probe + kProbes,
              [](const ::rtp_packet_t *a, const ::rtp_packet_t *b) { return (uint16_t)a->rtp.seq < (uint16_t)b->rtp.seq; });
    bool consecutive = true;
    for (int i = 1; i < kProbes; i++) {
        if ((uint32_t)(uint16_t)q->probe[i]->rtp.seq != (uint32_t)(uint16_t)q->probe[i - 1]->rtp.seq + 1)
            consecutive = false;
    }
    if (!consecutive) {
        release_probes(q);
        return 1;
    }
    q->expected_seq = (uint16_t)q->probe[0]->rtp.seq;
    q->last_seq = (uint16_t)q->probe[kProbes - 1]->rtp.seq;
    for (int i = 0; i < kProbes; i++) {
        if (insert_at(q, q->ring.size, q->probe[i]) < 0) {
            // Only on memory exhaustion: drop the rest and probe again.
            for (int j = i; j < kProbes; j++) q->freepkt(q->param, q->probe[j]);
            q->probe_count = 0;
            return 1;
        }
    }
    q->probe_count = 0;
    q->probation = 0;
    return 1;
}

}  // namespace

rtp_queue_t *rtp_queue_create(int threshold, int frequency, void (*freepkt)(void *param, ::rtp_packet_t *pkt),
                              void *param)
{
    if (frequency <= 0 || freepkt == nullptr) return nullptr;
    auto *q = (rtp_queue_t *)calloc(1, sizeof(rtp_queue_t));
    if (q == nullptr) return nullptr;
    q->probation = kProbes;
    q->threshold = threshold;
    q->frequency = frequency;
    q->freepkt = freepkt;
    q->param = param;
    return q;
}

int rtp_queue_destroy(rtp_queue_t *q)
{
    if (q == nullptr) return 0;
    rtp_queue_ring_clear(&q->ring, q->freepkt, q->param);
    release_probes(q);
    release_jump(q);
    rtp_queue_ring_free(&q->ring);
    free(q);
    return 0;
}

int rtp_queue_size(const rtp_queue_t *q) { return q ? q->ring.size : 0; }

int rtp_queue_write(rtp_queue_t *q, ::rtp_packet_t *pkt)
{
    if (q == nullptr || pkt == nullptr) return -22;
    if (q->probation) return start_phase(q, pkt);

    uint16_t seq = (uint16_t)pkt->rtp.seq;
    uint16_t d = (uint16_t)(seq - q->last_seq);
    if (d >= 1 && d < RTP_QUEUE_AHEAD) {
        if (seq < q->last_seq) q->cycles += 65536;
        int r = insert_at(q, q->ring.size, pkt);
        if (r < 0) return r;
        release_jump(q);
        q->last_seq = seq;
        return 1;
    }
    if ((int16_t)d <= 0 && (int16_t)d >= (int16_t)(uint16_t)(q->expected_seq - q->last_seq)) {
        // Behind the newest but not yet read past: find its place among the
        // queued packets, which are ordered by distance behind the newest.
        int behind = (uint16_t)(q->last_seq - seq);
        int lo = 0, hi = q->ring.size;
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            int dm = (uint16_t)(q->last_seq - (uint16_t)item(q, mid)->rtp.seq);
            if (dm > behind)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo < q->ring.size && (uint16_t)item(q, lo)->rtp.seq == seq) return 0;
        int r = insert_at(q, lo, pkt);
        if (r < 0) return r;
        release_jump(q);
        return 1;
    }
    if ((uint16_t)(q->expected_seq - seq) < RTP_QUEUE_LATE) return 0;

    // A jump: believed once four packets in a row continue it.
    if (q->jump_count > 0 && seq == q->jump_next) {
        if (q->jump_count == kJumpSlots - 1) {
            int r = 1;
            for (int i = 0; i < q->jump_count; i++) {
                if (r >= 0) r = insert_at(q, q->ring.size, q->jump[i]);
                if (r < 0) q->freepkt(q->param, q->jump[i]);
            }
            q->jump_count = 0;
            if (r < 0) return r;
            r = insert_at(q, q->ring.size, pkt);
            q->last_seq = seq;
            return r;
        }
        q->jump[q->jump_count++] = pkt;
    } else {
        release_jump(q);
        q->jump[q->jump_count++] = pkt;
    }
    q->jump_next = (uint16_t)(seq + 1);
    return 1;
}

::rtp_packet_t *rtp_queue_read(rtp_queue_t *q)
{
    if (q == nullptr || q->ring.size == 0 || q->probation) return nullptr;
    ::rtp_packet_t *pkt = item(q, 0);
    if ((uint16_t)pkt->rtp.seq != q->expected_seq) {
        ::rtp_packet_t *newest = item(q, q->ring.size - 1);
        int32_t span = (int32_t)(newest->rtp.timestamp - pkt->rtp.timestamp);
        int per_ms = q->frequency / 1000 > 0 ? q->frequency / 1000 : 1;
        if (span / per_ms < q->threshold) return nullptr;
    }
    q->expected_seq = (uint16_t)(pkt->rtp.seq + 1);
    return rtp_queue_ring_pop(&q->ring);
}

}  // namespace psgate
