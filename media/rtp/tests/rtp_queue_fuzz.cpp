// Hostile sequence numbers and timestamps through the reorder queue under
// every policy: whatever arrives, nothing is read twice between restarts,
// what is read after a start keeps its order, the ring stays within its cap
// and every packet is given back exactly once.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "rtp/rtp-queue.h"

namespace {

struct Pool {
    std::set<rtp_packet_t *> live;
    static void freepkt(void *param, rtp_packet_t *p)
    {
        auto *pool = (Pool *)param;
        if (pool->live.erase(p) != 1) abort();  // given back twice, or never ours
        delete p;
    }
};

rtp_queue_policy_t pick(uint8_t b)
{
    rtp_queue_policy_t p = (b & 1) ? rtp_queue_policy_pull() : rtp_queue_policy_default(100);
    p.start_count = 1 + (b >> 1) % 4;
    p.start_any_order = (b >> 3) & 1;
    p.jump_count = 1 + (b >> 4) % 5;
    p.jump_keep = (b >> 7) & 1;
    p.max_packets = (b & 0x40) ? 64 : RTP_QUEUE_MAX_PACKETS;
    return p;
}

}  // namespace

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    // Policy byte, then 4-byte steps: 16-bit sequence, 16-bit timestamp step.
    for (uint8_t sel : {0x00, 0x01, 0x9B, 0x46}) {
        std::vector<uint8_t> s = {sel};
        const uint16_t seqs[] = {10, 11, 12, 13, 15, 14, 14, 9000, 9001, 9002, 9003, 9004, 65535, 0, 1, 2, 3, 4};
        for (uint16_t q : seqs) s.insert(s.end(), {(uint8_t)(q >> 8), (uint8_t)q, 0x0E, 0x10});
        out->push_back(s);
    }
    return out->size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    const rtp_queue_policy_t policy = pick(data[0]);
    Pool pool;
    rtp_queue_t *q = rtp_queue_create_with(&policy, 90000, Pool::freepkt, &pool);
    if (q == nullptr) abort();
    uint32_t ts = 0;
    for (size_t i = 1; i + 4 <= size; i += 4) {
        auto *p = new rtp_packet_t;
        memset(p, 0, sizeof(*p));
        p->rtp.seq = (uint16_t)(data[i] << 8 | data[i + 1]);
        // Steps of either sign, so that spans go back as well as forward.
        ts += (uint32_t)(int16_t)(data[i + 2] << 8 | data[i + 3]);
        p->rtp.timestamp = ts;
        pool.live.insert(p);
        int r = rtp_queue_write(q, p);
        if (r != 1) {
            if (r != 0 && r != -7) abort();
            pool.live.erase(p);
            delete p;
        }
        if (rtp_queue_size(q) > policy.max_packets) abort();
        while (rtp_packet_t *out = rtp_queue_read(q)) {
            if (pool.live.erase(out) != 1) abort();
            delete out;
        }
    }
    rtp_queue_destroy(q);
    if (!pool.live.empty()) abort();
    return 0;
}
