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

struct Pool {
    int freed = 0;
    std::set<rtp_packet_t *> live;
    rtp_packet_t *make(uint16_t seq, uint32_t ts)
    {
        auto *p = new rtp_packet_t;
        memset(p, 0, sizeof(*p));
        p->rtp.v = 2;
        p->rtp.seq = seq;
        p->rtp.timestamp = ts;
        live.insert(p);
        return p;
    }
    void drop(rtp_packet_t *p)
    {
        live.erase(p);
        delete p;
    }
    static void freepkt(void *param, rtp_packet_t *p)
    {
        auto *pool = (Pool *)param;
        pool->freed++;
        pool->drop(p);
    }
    ~Pool()
    {
        for (rtp_packet_t *p : live) delete p;
    }
};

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
        if (r != 1) pool.drop(p);
        return r;
    }
    int write(uint16_t seq) { return write(seq, (uint32_t)seq * 900u); }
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
    EXPECT_EQ(std::vector<int>({104}), t.drain());
    EXPECT_EQ(1, t.write(105));
    EXPECT_EQ(1, t.write(106));
    EXPECT_EQ(std::vector<int>({105, 106, 107}), t.drain());
}

TEST(RtpQueue, ShuffledWindowComesOutSorted)
{
    Queue t(1000000);
    for (uint16_t s = 0; s < 4; s++) t.write(s);
    t.drain();
    std::vector<uint16_t> seqs;
    for (uint16_t s = 4; s < 504; s++) seqs.push_back(s);
    std::mt19937 rng(7);
    // Shuffle within windows of 20 packets: late by at most 19.
    for (size_t i = 0; i + 20 <= seqs.size(); i += 20) std::shuffle(seqs.begin() + i, seqs.begin() + i + 20, rng);
    std::vector<int> out;
    for (uint16_t s : seqs) {
        EXPECT_EQ(1, t.write(s)) << s;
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
        EXPECT_EQ(-7, t.write((uint16_t)(5 + 3000)));
        EXPECT_EQ(0, t.write(4));  // 3000 behind the newest: not a late packet any more
        rtp_queue_destroy(t.q);
        t.q = nullptr;
        EXPECT_EQ(3000, t.pool.freed);
        EXPECT_TRUE(t.pool.live.empty());
    }
    EXPECT_EQ(nullptr, rtp_queue_create(100, 0, Pool::freepkt, nullptr));
    EXPECT_EQ(nullptr, rtp_queue_create(100, 8000, nullptr, nullptr));
}

}  // namespace
