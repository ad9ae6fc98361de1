// The reorder queue for received RTP packets: probation, reordering of late
// packets, duplicates, loss released after the wait threshold, sequence
// restarts, wrap-around and its size limit.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "rtp/rtp-queue.h"

namespace {

// Tracks who owns each packet. A packet is in live from make until drop, whether the queue, the
// reader or a refused write ends its life, so an empty set after the queue is destroyed means
// everything came back.
struct Pool {
    // Counts only packets the queue itself released through freepkt. Packets that were refused or
    // read go through drop and leave it alone, so a test can tell the two apart.
    int freed = 0;
    std::set<rtp_packet_t *> live;
    rtp_packet_t *make(uint16_t seq, uint32_t ts)
    {
        auto *p = new rtp_packet_t;
        // new leaves the fields of this plain struct unset, so they are zeroed before the few the
        // tests care about are filled in.
        memset(p, 0, sizeof(*p));
        p->rtp.v = 2;
        p->rtp.seq = seq;
        p->rtp.timestamp = ts;
        live.insert(p);
        return p;
    }
    // The packet must still be in live: the result of erase is not looked at, and delete runs
    // either way.
    void drop(rtp_packet_t *p)
    {
        live.erase(p);
        delete p;
    }
    static void freepkt(void *param, rtp_packet_t *p)
    {
        // param is the pointer given when the queue was created, so it has to be a Pool that
        // outlives the queue.
        auto *pool = (Pool *)param;
        pool->freed++;
        pool->drop(p);
    }
    // Deletes what is left when a test ends early. It does not go through drop, which would erase
    // from the set while this loop walks it.
    ~Pool()
    {
        for (rtp_packet_t *p : live) delete p;
    }
};

// Pairs a queue with its pool. The destructor body runs before members are destroyed, so the
// packets released by rtp_queue_destroy still find a living pool.
struct Queue {
    Pool pool;
    rtp_queue_t *q;
    // 90 kHz, 100 ms wait
    explicit Queue(int threshold = 100, int frequency = 90000)
    {
        q = rtp_queue_create(threshold, frequency, Pool::freepkt, &pool);
    }
    ~Queue() { rtp_queue_destroy(q); }
    // Writes seq with a timestamp of seq * 900 (10 ms per packet); a packet
    // the queue does not take goes back to the pool.
    int write(uint16_t seq, uint32_t ts)
    {
        rtp_packet_t *p = pool.make(seq, ts);
        int r = rtp_queue_write(q, p);
        // Only a result of 1 passes ownership to the queue. After 0 or -7 the packet is still the
        // caller's and has to be dropped here, without touching freed.
        if (r != 1) pool.drop(p);
        return r;
    }
    // Sequence 10 gets timestamp 9000. The timestamp starts again from 0 when seq wraps, so a test
    // that crosses the wrap passes its own.
    int write(uint16_t seq) { return write(seq, (uint32_t)seq * 900u); }
    // Reads until the queue has nothing ready, which may leave packets waiting behind a gap. A
    // packet that is read belongs to the reader, hence the drop.
    std::vector<int> drain()
    {
        std::vector<int> out;
        while (rtp_packet_t *p = rtp_queue_read(q)) {
            out.push_back((int)p->rtp.seq);
            pool.drop(p);
        }
        return out;
    }
};

TEST(RtpQueue, ProbationThenInOrder)
{
    Queue t;
    ASSERT_NE(nullptr, t.q);
    // Packets in probation are already taken, with result 1, although none can be read before the
    // fourth.
    EXPECT_EQ(1, t.write(10));
    EXPECT_TRUE(t.drain().empty());
    EXPECT_EQ(1, t.write(11));
    EXPECT_EQ(1, t.write(12));
    EXPECT_TRUE(t.drain().empty());
    EXPECT_EQ(1, t.write(13));  // probation over
    EXPECT_EQ(std::vector<int>({10, 11, 12, 13}), t.drain());
    EXPECT_EQ(1, t.write(14));
    EXPECT_EQ(std::vector<int>({14}), t.drain());
}

TEST(RtpQueue, ProbationRestartsOnAGap)
{
    Queue t;
    t.write(10);
    t.write(11);
    t.write(20);  // not consecutive: the queue starts over from 20
    // 10 and 11 had been taken, so the queue gives them back through the callback. 20 counts as
    // the first of the new run, and 21 to 23 complete the four.
    EXPECT_EQ(2, t.pool.freed);
    t.write(21);
    t.write(22);
    t.write(23);
    EXPECT_EQ(std::vector<int>({20, 21, 22, 23}), t.drain());
}

TEST(RtpQueue, LatePacketsAreReordered)
{
    Queue t;
    for (uint16_t s = 100; s < 104; s++) t.write(s);
    EXPECT_EQ(4u, t.drain().size());
    // 104 107 105 106 arrive; the reader gets them in order.
    EXPECT_EQ(1, t.write(104));
    EXPECT_EQ(1, t.write(107));
    // 104 follows 103 directly and is read at once, while 107 stays queued behind the missing 105
    // and 106.
    EXPECT_EQ(std::vector<int>({104}), t.drain());
    EXPECT_EQ(1, t.write(105));
    EXPECT_EQ(1, t.write(106));
    EXPECT_EQ(std::vector<int>({105, 106, 107}), t.drain());
}

TEST(RtpQueue, ShuffledWindowComesOutSorted)
{
    // A wait of 1000 s, far above the 5 s that 500 packets span, so no gap is given up and
    // reordering alone decides the output.
    Queue t(1000000);
    // The first four go in unshuffled to finish probation; the shuffled part starts at 4.
    for (uint16_t s = 0; s < 4; s++) t.write(s);
    t.drain();
    std::vector<uint16_t> seqs;
    for (uint16_t s = 4; s < 504; s++) seqs.push_back(s);
    // The fixed seed keeps runs repeatable, though std::shuffle may give another order with
    // another standard library. The checks hold for whichever order comes out.
    std::mt19937 rng(7);
    // Shuffle within windows of 20 packets: late by at most 19.
    for (size_t i = 0; i + 20 <= seqs.size(); i += 20) std::shuffle(seqs.begin() + i, seqs.begin() + i + 20, rng);
    std::vector<int> out;
    for (uint16_t s : seqs) {
        EXPECT_EQ(1, t.write(s)) << s;
        // Draining after each write makes an early release visible: a packet let out past a gap
        // would put the output out of order.
        for (int r : t.drain()) out.push_back(r);
    }
    ASSERT_EQ(500u, out.size());
    for (size_t i = 0; i < out.size(); i++) EXPECT_EQ((int)(4 + i), out[i]);
}

TEST(RtpQueue, DuplicatesAndPacketsAlreadyReadPastAreRefused)
{
    Queue t;
    for (uint16_t s = 50; s < 54; s++) t.write(s);
    EXPECT_EQ(4u, t.drain().size());
    EXPECT_EQ(0, t.write(53));  // the newest again
    EXPECT_EQ(0, t.write(51));  // read already
    EXPECT_EQ(1, t.write(56));
    EXPECT_EQ(1, t.write(55));
    EXPECT_EQ(0, t.write(55));  // queued already
    EXPECT_EQ(0, t.write(56));
    EXPECT_EQ(1, t.write(54));
    EXPECT_EQ(std::vector<int>({54, 55, 56}), t.drain());
    EXPECT_EQ(0, t.write(54));
    EXPECT_EQ(0, t.pool.freed);  // refused packets stay the caller's
}

TEST(RtpQueue, GapIsGivenUpOnceTheSpanReachesTheThreshold)
{
    Queue t(100, 90000);
    for (uint16_t s = 0; s < 4; s++) t.write(s);
    t.drain();
    // 4 is lost; 5.. arrive 10 ms apart.
    EXPECT_EQ(1, t.write(5));
    for (uint16_t s = 6; s < 15; s++) {
        EXPECT_EQ(1, t.write(s));
        EXPECT_TRUE(t.drain().empty()) << "span " << (s - 5) * 10 << " ms";
    }
    EXPECT_EQ(1, t.write(15));  // 100 ms after 5
    std::vector<int> expect;
    // The span runs from the oldest queued packet, not from the lost one: 5 has timestamp 4500 and
    // 15 has 13500, and 9000 ticks at 90 kHz are exactly 100 ms. At 14 it is still 90 ms.
    for (int s = 5; s <= 15; s++) expect.push_back(s);
    EXPECT_EQ(expect, t.drain());
    EXPECT_EQ(0, t.write(4));  // too late now
}

TEST(RtpQueue, JumpIsBelievedAfterFiveConsecutivePackets)
{
    Queue t;
    for (uint16_t s = 1000; s < 1004; s++) t.write(s);
    t.drain();
    t.write(1004);
    const uint16_t j = 1004 + 5000;
    EXPECT_EQ(0, t.write(j));
    EXPECT_EQ(0, t.write(j + 1));
    EXPECT_EQ(0, t.write(j + 2));
    EXPECT_EQ(0, t.write(j + 3));
    EXPECT_EQ(1, t.write(j + 4));  // the fifth restarts the queue
    // The four refused jump packets were dropped by write and are not counted here. That is also
    // why reading later begins at j + 4, which counts as the first packet of the new probation.
    EXPECT_EQ(1, t.pool.freed);    // 1004 was still queued
    EXPECT_TRUE(t.drain().empty());  // in probation again
    t.write(j + 5);
    t.write(j + 6);
    t.write(j + 7);
    EXPECT_EQ(std::vector<int>({j + 4, j + 5, j + 6, j + 7}), t.drain());
}

TEST(RtpQueue, InterruptedJumpIsNotBelieved)
{
    Queue t;
    for (uint16_t s = 1; s < 5; s++) t.write(s);
    t.drain();
    EXPECT_EQ(0, t.write(3000));
    EXPECT_EQ(0, t.write(3001));
    // Breaks the run after two jump packets. If it did not reset the count, 3004 would be the
    // fifth and return 1 instead of 0.
    EXPECT_EQ(1, t.write(5));  // the old stream goes on
    EXPECT_EQ(0, t.write(3002));
    EXPECT_EQ(0, t.write(3003));
    EXPECT_EQ(0, t.write(3004));
    EXPECT_EQ(std::vector<int>({5}), t.drain());
}

TEST(RtpQueue, SequenceWrap)
{
    Queue t;
    std::vector<int> expect;
    for (uint32_t s = 65530; s < 65546; s++) {
        // The timestamp uses the unwrapped s, so it keeps rising by 900 while the sequence goes
        // from 65535 to 0. The loop ends at 65545, which is sequence 9.
        EXPECT_EQ(1, t.write((uint16_t)s, s * 900u));
        expect.push_back((int)(uint16_t)s);
    }
    EXPECT_EQ(expect, t.drain());
    // Late packets just after the wrap (the newest read was 9).
    EXPECT_EQ(1, t.write(12, 12 * 900u));
    EXPECT_EQ(1, t.write(11, 11 * 900u));
    EXPECT_EQ(1, t.write(10, 10 * 900u));
    EXPECT_EQ(std::vector<int>({10, 11, 12}), t.drain());
}

TEST(RtpQueue, FullQueueAndReleaseOnDestroy)
{
    {
        // A wait of about 12 days, so only the size limit can end the filling.
        Queue t(1 << 30);
        for (uint16_t s = 0; s < 4; s++) t.write(s);
        t.drain();
        // 4 never arrives, so nothing is read while the queue fills.
        int stored = 0;
        for (uint32_t s = 5; s < 5 + 3000; s++) {
            int r = t.write((uint16_t)s);
            if (r == 1) stored++;
            if (r == -7) break;
        }
        EXPECT_EQ(3000, stored);
        // The ring holds 5 to 3004 and refuses 3005 with a result of its own, unlike the 0 for a
        // duplicate or stale packet.
        EXPECT_EQ(-7, t.write((uint16_t)(5 + 3000)));
        EXPECT_EQ(0, t.write(4));  // 3000 behind the newest: not a late packet any more
        // Destroyed by hand so that the pool can be checked while it still exists. Clearing t.q
        // keeps the destructor from being handed the same queue again.
        rtp_queue_destroy(t.q);
        t.q = nullptr;
        // Exactly the stored packets: the first four were read, and the refused ones went back
        // through drop.
        EXPECT_EQ(3000, t.pool.freed);
        EXPECT_TRUE(t.pool.live.empty());
    }
    EXPECT_EQ(nullptr, rtp_queue_create(100, 0, Pool::freepkt, nullptr));
    EXPECT_EQ(nullptr, rtp_queue_create(100, 8000, nullptr, nullptr));
}

}  // namespace

namespace {

// One step of a policy case: write a packet (and expect the result), or read
// everything and expect those numbers.
struct Step {
    // A write step uses seq, ts and result; a read step uses only the read list.
    char op;  // 'w' write, 'r' read all
    int seq;
    uint32_t ts;
    int result;
    std::vector<int> read;
};

// With ts left at 0 the queued span stays 0 and no gap is given up by time, so such cases test
// sequence numbers alone. Cases about waiting pass timestamps.
Step W(int seq, int result, uint32_t ts = 0) { return Step{'w', seq, ts, result, {}}; }
Step R(std::vector<int> read) { return Step{'r', 0, 0, 0, std::move(read)}; }

struct PolicyCase {
    const char *name;
    rtp_queue_policy_t policy;
    std::vector<Step> steps;
};

rtp_queue_policy_t camera_like()
{
    rtp_queue_policy_t p = rtp_queue_policy_pull();
    p.start_count = 3;
    p.start_any_order = 1;
    p.threshold = 300;
    return p;
}

// Six slots and a practically endless wait. In its case 6 to 11 fill the ring behind the missing
// 5; then 12 is refused with -7, and so is 5, even though it would close the gap.
rtp_queue_policy_t small_ring()
{
    rtp_queue_policy_t p = rtp_queue_policy_pull();
    p.max_packets = 6;
    p.threshold = 1 << 30;
    return p;
}

}  // namespace

// The same kinds of traffic through the queue under each policy: what is
// taken, refused and read, in order.
TEST(RtpQueuePolicy, TableOfPolicies)
{
    // The table shows where the two differ. On a jump, def refuses four packets and keeps only the
    // fifth, while pull takes each one and keeps the whole run. On a gap at the start, def counts
    // again from the packet after it, while pull gives all four back.
    const rtp_queue_policy_t def = rtp_queue_policy_default(100), pull = rtp_queue_policy_pull();
    // Limits are tested on both sides. With 25 at 900, 26 at 9899 is one tick short of 100 ms and
    // 27 at 9900 reaches it. After reading 1003 the next is 1004: 705 is 299 behind and refused,
    // 704 is 300 behind and held as a possible jump. After 4, 1004 is 1000 ahead and held aside,
    // so 1003 is read once 1005 stretches the span, but 1004 is not.
    const std::vector<PolicyCase> cases = {
        // Starting.
        {"pull: four in order start it", pull, {W(10, 1), W(11, 1), W(12, 1), R({}), W(13, 1), R({10, 11, 12, 13})}},
        {"pull: reordered from the first packet on", pull, {W(11, 1), W(10, 1), W(13, 1), W(12, 1), R({10, 11, 12, 13})}},
        {"pull: four not consecutive are all given back", pull,
         {W(10, 1), W(12, 1), W(13, 1), W(14, 1), R({}), W(20, 1), W(21, 1), W(22, 1), W(23, 1), R({20, 21, 22, 23})}},
        {"default: a gap restarts the count", def,
         {W(10, 1), W(12, 1), W(13, 1), W(14, 1), R({}), W(15, 1), R({12, 13, 14, 15})}},
        {"camera-like: three in any order", camera_like(), {W(12, 1), W(10, 1), W(12, 0), W(11, 1), R({10, 11, 12})}},
        {"camera-like: not consecutive, all given back", camera_like(),
         {W(10, 1), W(12, 1), W(13, 1), R({}), W(20, 1), W(21, 1), W(22, 1), R({20, 21, 22})}},
        {"default: the start may span the wrap", def, {W(65534, 1), W(65535, 1), W(0, 1), W(1, 1), R({65534, 65535, 0, 1})}},
        // Late packets and duplicates.
        {"pull: a late head is read at once", pull,
         {W(16, 1), W(17, 1), W(18, 1), W(19, 1), R({16, 17, 18, 19}), W(21, 1), W(22, 1), R({}), W(20, 1),
          R({20, 21, 22})}},
        {"pull: duplicate of a queued packet", pull,
         {W(1, 1), W(2, 1), W(3, 1), W(4, 1), W(6, 1), W(6, 0), W(4, 0), R({1, 2, 3, 4}), W(5, 1), W(5, 0),
          R({5, 6})}},
        {"pull: read past by fewer than 300 is stale", pull,
         {W(1000, 1), W(1001, 1), W(1002, 1), W(1003, 1), R({1000, 1001, 1002, 1003}), W(1002, 0), W(705, 0),
          W(704, 1), W(1004, 1), R({1004})}},
        {"default: late within 999 of the newest only", def,
         {W(5000, 1), W(5001, 1), W(5002, 1), W(5003, 1), R({5000, 5001, 5002, 5003}), W(4990, 0), W(3000, 0),
          W(5004, 1), R({5004})}},
        // Loss: a gap is given up once the queued span reaches the threshold.
        {"pull: 100 ms at 90 kHz", pull,
         {W(20, 1, 0), W(21, 1, 0), W(22, 1, 0), W(23, 1, 0), R({20, 21, 22, 23}), W(25, 1, 900), W(26, 1, 9899),
          R({}), W(27, 1, 9900), R({25, 26, 27}), W(24, 0)}},
        {"pull: timestamps going back do not end the wait", pull,
         {W(1, 1, 90000), W(2, 1, 90000), W(3, 1, 90000), W(4, 1, 90000), R({1, 2, 3, 4}), W(6, 1, 90000),
          W(7, 1, 0), R({})}},
        // Sequence wrap while running.
        {"pull: across the wrap, reversed", pull,
         {W(65532, 1), W(65533, 1), W(65534, 1), W(65535, 1), R({65532, 65533, 65534, 65535}), W(2, 1), W(1, 1),
          W(0, 1), R({0, 1, 2})}},
        // Jumps.
        {"pull: a restart is believed on its fourth packet, all kept", pull,
         {W(5000, 1), W(5001, 1), W(5002, 1), W(5003, 1), R({5000, 5001, 5002, 5003}), W(100, 1, 9000),
          W(101, 1, 9000), W(102, 1, 9000), R({}), W(103, 1, 9000), R({}), W(104, 1, 18000),
          R({100, 101, 102, 103, 104})}},
        {"pull: an interrupted jump is dropped", pull,
         {W(1, 1), W(2, 1), W(3, 1), W(4, 1), R({1, 2, 3, 4}), W(3000, 1), W(3001, 1), W(5, 1), W(3002, 1),
          W(3003, 1), W(3004, 1), R({5})}},
        {"default: a jump restarts the queue on its fifth packet", def,
         {W(1, 1), W(2, 1), W(3, 1), W(4, 1), R({1, 2, 3, 4}), W(9000, 0), W(9001, 0), W(9002, 0), W(9003, 0),
          W(9004, 1), R({}), W(9005, 1), W(9006, 1), W(9007, 1), R({9004, 9005, 9006, 9007})}},
        {"pull: 1000 ahead is a jump, 999 is a gap", pull,
         {W(1, 1), W(2, 1), W(3, 1), W(4, 1), R({1, 2, 3, 4}), W(1004, 1), W(1003, 1, 0), W(1005, 1, 9000), R({1003})}},
        // Bounds.
        {"pull: a full ring refuses", small_ring(),
         {W(1, 1), W(2, 1), W(3, 1), W(4, 1), R({1, 2, 3, 4}), W(6, 1), W(7, 1), W(8, 1), W(9, 1), W(10, 1),
          W(11, 1), W(12, -7), W(5, -7)}},
    };
    for (const PolicyCase &c : cases) {
        Pool pool;
        rtp_queue_t *q = rtp_queue_create_with(&c.policy, 90000, Pool::freepkt, &pool);
        // ASSERT leaves the whole test, so later cases do not run; the EXPECT checks below let the
        // remaining steps and cases go on.
        ASSERT_NE(nullptr, q) << c.name;
        int step = 0;
        for (const Step &s : c.steps) {
            step++;
            if (s.op == 'w') {
                rtp_packet_t *p = pool.make((uint16_t)s.seq, s.ts);
                int r = rtp_queue_write(q, p);
                if (r != 1) pool.drop(p);
                // The message takes the number from the step, since p may already be deleted here.
                EXPECT_EQ(s.result, r) << c.name << ", step " << step << ", seq " << s.seq;
            } else {
                std::vector<int> out;
                while (rtp_packet_t *p = rtp_queue_read(q)) {
                    out.push_back((int)p->rtp.seq);
                    pool.drop(p);
                }
                EXPECT_EQ(s.read, out) << c.name << ", step " << step;
            }
        }
        rtp_queue_destroy(q);
        // Also covers jump packets held aside, which were answered with 1 and may not have been
        // read.
        EXPECT_TRUE(pool.live.empty()) << c.name << ": every held packet is given back";
    }
}

TEST(RtpQueuePolicy, BadPoliciesAreRefused)
{
    Pool pool;
    // Each entry spoils one field of the pull policy, which the table above creates queues with,
    // so a refusal can only come from that field.
    const struct {
        const char *name;
        void (*change)(rtp_queue_policy_t *);
    } cases[] = {
        {"no start packets", [](rtp_queue_policy_t *p) { p->start_count = 0; }},
        {"a jump of no packets", [](rtp_queue_policy_t *p) { p->jump_count = 0; }},
        {"too many jump packets held", [](rtp_queue_policy_t *p) { p->jump_count = 1000; }},
        {"an empty ring", [](rtp_queue_policy_t *p) { p->max_packets = 0; }},
        {"a ring beyond the cap", [](rtp_queue_policy_t *p) { p->max_packets = RTP_QUEUE_MAX_PACKETS + 1; }},
        {"a late window past half the numbers", [](rtp_queue_policy_t *p) { p->late_window = 40000; }},
    };
    for (const auto &c : cases) {
        rtp_queue_policy_t p = rtp_queue_policy_pull();
        c.change(&p);
        EXPECT_EQ(nullptr, rtp_queue_create_with(&p, 90000, Pool::freepkt, &pool)) << c.name;
    }
    // A missing policy is refused too, rather than replaced by a default.
    EXPECT_EQ(nullptr, rtp_queue_create_with(nullptr, 90000, Pool::freepkt, &pool));
}
