// The transports' feed: the worker hands each posted entry to the hub of
// its feed id in the order posted and drops (frees) what no hub takes; a
// feed's gate refuses posts once closed and its close waits for a post
// under way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "transport/transport_feed.h"

namespace {

std::atomic<int> g_alive{0};

struct Payload {
    Payload() { g_alive++; }
    ~Payload() { g_alive--; }
};

struct Entry {
    uint64_t feed_id = 0;
    int seq = 0;
    std::unique_ptr<Payload> payload = std::make_unique<Payload>();
    bool is_frame() const { return true; }
    uint64_t frame_bytes() const { return 10; }
};

struct Hub {
    std::vector<int> got;
    void on_feed(Entry &e) { got.push_back(e.seq); }
};

using Worker = TransportFeedWorker<Entry, Hub>;

Entry entry(uint64_t feed, int seq)
{
    Entry e;
    e.feed_id = feed;
    e.seq = seq;
    return e;
}

TEST(TransportFeed, EachEntryGoesToTheHubOfItsFeedInOrderAndTheRestIsFreed)
{
    auto worker = std::make_unique<Worker>(5, nullptr, TransportInboxBounds{100, 100, 100000}, "test");
    Worker &w = *worker;
    Hub a, b;
    const uint64_t fa = transport_next_feed_id(), fb = transport_next_feed_id(), gone = transport_next_feed_id();
    EXPECT_NE(fa, fb);
    w.register_hub(fa, &a);
    w.register_hub(fb, &b);
    for (int i = 0; i < 6; i++) ASSERT_TRUE(w.post(entry(i % 3 == 0 ? fa : i % 3 == 1 ? fb : gone, i)));
    EXPECT_EQ(g_alive.load(), 6);
    w.dispatch_inbox();
    EXPECT_EQ(a.got, (std::vector<int>{0, 3}));
    EXPECT_EQ(b.got, (std::vector<int>{1, 4}));
    // Taken, handed over and freed on the worker's pass, the unclaimed too.
    EXPECT_EQ(g_alive.load(), 0);
    // A hub that went (its stream ended) takes nothing more of its feed.
    w.unregister_hub(fa);
    ASSERT_TRUE(w.post(entry(fa, 7)));
    w.dispatch_inbox();
    EXPECT_EQ(a.got.size(), 2u);
    EXPECT_EQ(g_alive.load(), 0);
    // What waits when the worker goes is freed with it.
    ASSERT_TRUE(w.post(entry(fb, 8)));
    EXPECT_EQ(g_alive.load(), 1);
    worker.reset();
    EXPECT_EQ(g_alive.load(), 0);
}

TEST(TransportFeed, AClosedGateRefusesAndItsCloseWaitsForAPostUnderWay)
{
    TransportFeedGate gate;
    {
        TransportFeedGate::Pass p(gate);
        EXPECT_TRUE(p.open());
    }
    std::atomic<bool> inside{false}, release{false}, closed_returned{false};
    std::thread poster([&] {
        TransportFeedGate::Pass p(gate);
        EXPECT_TRUE(p.open());
        inside = true;
        while (!release) std::this_thread::yield();
    });
    while (!inside) std::this_thread::yield();
    std::thread closer([&] {
        gate.close();
        closed_returned = true;
    });
    while (!gate.closed()) std::this_thread::yield();
    // The poster is still inside: the close has not returned (a wait that
    // can only make this pass wrongly, never fail it wrongly).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(closed_returned.load());
    release = true;
    poster.join();
    closer.join();
    EXPECT_TRUE(closed_returned.load());
    TransportFeedGate::Pass late(gate);
    EXPECT_FALSE(late.open());
}

}  // namespace
