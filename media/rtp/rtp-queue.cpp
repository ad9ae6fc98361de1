#include "rtp/rtp-queue.h"

#include <cstdlib>

#include "rtp/rtp-queue-ring.h"

namespace {

constexpr int kGrow = 250;
// Bounds of the policy's counts (the jump list is held inline).
constexpr int kMaxRun = 16;

}  // namespace

// Thread: belongs to its reader's thread (see rtp-queue.h).
struct rtp_queue_t {
    rtp_queue_ring_t ring;
    rtp_queue_policy_t policy;

    bool started;          // the start packets have come
    uint16_t last_seq;     // the newest packet's
    uint16_t first_seq;    // what the reader expects next

    // The jump being confirmed: its length so far, the number that would
    // continue it, and (policy jump_keep) its packets.
    int jump_len;
    uint16_t jump_next;
    rtp_packet_t *jump[kMaxRun];

    int frequency;
    void (*freepkt)(void *param, rtp_packet_t *pkt);
    void *param;
};

rtp_queue_policy_t rtp_queue_policy_default(int threshold)
{
    rtp_queue_policy_t p{};
    p.start_count = 4;
    p.start_any_order = 0;
    p.jump_count = 5;
    p.jump_keep = 0;
    p.ahead_window = 1000;
    p.late_window = 999;
    p.stale_window = 65536;
    p.threshold = threshold;
    p.max_packets = RTP_QUEUE_MAX_PACKETS;
    return p;
}

rtp_queue_policy_t rtp_queue_policy_pull()
{
    rtp_queue_policy_t p{};
    p.start_count = 4;
    p.start_any_order = 1;
    p.jump_count = 4;
    p.jump_keep = 1;
    p.ahead_window = 1000;
    p.late_window = 32767;
    p.stale_window = 300;
    p.threshold = 100;
    p.max_packets = RTP_QUEUE_MAX_PACKETS;
    return p;
}

namespace {

rtp_packet_t *&item(rtp_queue_t *q, int i) { return rtp_queue_ring_at(&q->ring, i); }

int insert_at(rtp_queue_t *q, int index, rtp_packet_t *pkt)
{
    return rtp_queue_ring_insert(&q->ring, index, pkt, q->policy.max_packets, kGrow);
}

void release_jump(rtp_queue_t *q)
{
    if (q->policy.jump_keep) {
        for (int i = 0; i < q->jump_len; i++) q->freepkt(q->param, q->jump[i]);
    }
    q->jump_len = 0;
}

bool valid(const rtp_queue_policy_t &p)
{
    return p.start_count >= 1 && p.start_count <= kMaxRun && p.jump_count >= 1 && p.jump_count <= kMaxRun &&
           p.ahead_window >= 1 && p.ahead_window <= 32768 && p.late_window >= 0 && p.late_window <= 32767 &&
           p.stale_window >= 0 && p.max_packets >= 1 && p.max_packets <= RTP_QUEUE_MAX_PACKETS &&
           p.start_count <= p.max_packets;
}

// Before the queue has started: the start packets are held in the ring.
int write_start(rtp_queue_t *q, rtp_packet_t *pkt)
{
    const uint16_t seq = (uint16_t)pkt->rtp.seq;
    const int need = q->policy.start_count;
    if (!q->policy.start_any_order) {
        if (q->ring.size == 0 || seq != (uint16_t)(q->last_seq + 1)) rtp_queue_ring_clear(&q->ring, q->freepkt, q->param);
        int r = insert_at(q, q->ring.size, pkt);
        if (r < 0) return r;
        q->last_seq = seq;
    } else {
        // Kept sorted by number; "consecutive" does not wrap here.
        int at = 0;
        while (at < q->ring.size && (uint16_t)item(q, at)->rtp.seq < seq) at++;
        if (at < q->ring.size && (uint16_t)item(q, at)->rtp.seq == seq) return 0;
        int r = insert_at(q, at, pkt);
        if (r < 0) return r;
        if (q->ring.size < need) return 1;
        if ((int)(uint16_t)item(q, need - 1)->rtp.seq - (int)(uint16_t)item(q, 0)->rtp.seq != need - 1) {
            rtp_queue_ring_clear(&q->ring, q->freepkt, q->param);
            return 1;
        }
        q->last_seq = (uint16_t)item(q, need - 1)->rtp.seq;
    }
    if (q->ring.size >= need) {
        q->started = true;
        q->first_seq = (uint16_t)item(q, 0)->rtp.seq;
    }
    return 1;
}

// A packet that is neither the next one nor a late one: the start of a jump
// or its continuation.
int write_jump(rtp_queue_t *q, rtp_packet_t *pkt)
{
    const uint16_t seq = (uint16_t)pkt->rtp.seq;
    if (q->jump_len == 0 || seq != q->jump_next) release_jump(q);
    q->jump_next = (uint16_t)(seq + 1);
    if (q->jump_len + 1 < q->policy.jump_count) {
        if (q->policy.jump_keep) q->jump[q->jump_len] = pkt;
        q->jump_len++;
        return q->policy.jump_keep ? 1 : 0;
    }
    // Believed.
    if (!q->policy.jump_keep) {
        q->jump_len = 0;
        rtp_queue_reset(q);
        return write_start(q, pkt);
    }
    int r = 1;
    for (int i = 0; i < q->jump_len; i++) {
        if (r >= 0) r = insert_at(q, q->ring.size, q->jump[i]);
        if (r < 0) q->freepkt(q->param, q->jump[i]);
    }
    q->jump_len = 0;
    if (r < 0) return r;
    r = insert_at(q, q->ring.size, pkt);
    if (r < 0) return r;
    q->last_seq = seq;
    return 1;
}

}  // namespace

struct rtp_queue_t *rtp_queue_create_with(const rtp_queue_policy_t *policy, int frequency,
                                          void (*freepkt)(void *param, rtp_packet_t *pkt), void *param)
{
    if (policy == nullptr || !valid(*policy) || frequency <= 0 || freepkt == nullptr) return nullptr;
    auto *q = (rtp_queue_t *)calloc(1, sizeof(rtp_queue_t));
    if (q == nullptr) return nullptr;
    q->policy = *policy;
    q->frequency = frequency;
    q->freepkt = freepkt;
    q->param = param;
    return q;
}

struct rtp_queue_t *rtp_queue_create(int threshold, int frequency, void (*freepkt)(void *param, rtp_packet_t *pkt),
                                     void *param)
{
    rtp_queue_policy_t p = rtp_queue_policy_default(threshold);
    return rtp_queue_create_with(&p, frequency, freepkt, param);
}

void rtp_queue_reset(struct rtp_queue_t *q)
{
    if (q == nullptr) return;
    release_jump(q);
    rtp_queue_ring_clear(&q->ring, q->freepkt, q->param);
    q->started = false;
}

int rtp_queue_destroy(struct rtp_queue_t *q)
{
    if (q == nullptr) return 0;
    rtp_queue_reset(q);
    rtp_queue_ring_free(&q->ring);
    free(q);
    return 0;
}

int rtp_queue_size(const struct rtp_queue_t *q) { return q != nullptr && q->started ? q->ring.size : 0; }

int rtp_queue_write(struct rtp_queue_t *q, rtp_packet_t *pkt)
{
    if (q == nullptr || pkt == nullptr) return -22;
    if (!q->started) return write_start(q, pkt);

    const uint16_t seq = (uint16_t)pkt->rtp.seq;
    const int ahead = (uint16_t)(seq - q->last_seq);
    if (ahead >= 1 && ahead < q->policy.ahead_window) {
        int r = insert_at(q, q->ring.size, pkt);
        if (r < 0) return r;
        release_jump(q);
        q->last_seq = seq;
        return 1;
    }

    const int behind = (uint16_t)(q->last_seq - seq);
    if (behind <= q->policy.late_window) {
        // How far the reader's next number is behind the newest (-1 when
        // everything queued so far has been read).
        const int unread = (int16_t)(uint16_t)(q->last_seq - q->first_seq);
        if (behind <= unread) {
            // Queued packets are in order, their distance behind the newest
            // falling from the oldest to the newest.
            int lo = 0, hi = q->ring.size;
            while (lo < hi) {
                int mid = (lo + hi) / 2;
                int dm = (uint16_t)(q->last_seq - (uint16_t)item(q, mid)->rtp.seq);
                if (dm > behind)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            if (lo < q->ring.size && (uint16_t)item(q, lo)->rtp.seq == seq) return 0;  // duplicate
            int r = insert_at(q, lo, pkt);
            if (r < 0) return r;
            release_jump(q);
            return 1;
        }
        if ((int)(uint16_t)(q->first_seq - seq) < q->policy.stale_window) return 0;  // read past already
    }
    return write_jump(q, pkt);
}

rtp_packet_t *rtp_queue_read(struct rtp_queue_t *q)
{
    if (q == nullptr || q->ring.size == 0 || !q->started) return nullptr;
    rtp_packet_t *pkt = item(q, 0);
    if ((uint16_t)pkt->rtp.seq != q->first_seq) {
        // A gap: wait until the queued span reaches the threshold.  A span
        // that goes backwards (B-frames stamped in presentation order) has
        // not reached it.
        rtp_packet_t *newest = item(q, q->ring.size - 1);
        int64_t span = (int32_t)(newest->rtp.timestamp - pkt->rtp.timestamp);
        if (span * 1000 / q->frequency < (int64_t)q->policy.threshold) return nullptr;
    }
    q->first_seq = (uint16_t)(pkt->rtp.seq + 1);
    return rtp_queue_ring_pop(&q->ring);
}
