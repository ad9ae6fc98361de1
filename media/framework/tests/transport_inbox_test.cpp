// The transports' worker inbox: what it refuses by each of its bounds, one
// wake-up per batch, entries in the order they came, and pushes from many
// threads against one taker.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "transport/transport_inbox.h"

namespace {

struct Item {
    int seq = 0;
    std::string data;
};

TEST(TransportInbox, EachBoundRefusesWhatPassesItAndCountsTheDrop)
{
    struct Case {
        const char *name;
        TransportInboxBounds bounds;
        // Frames of `frame_bytes` pushed until one is refused ...
        uint64_t frame_bytes;
        size_t frames_taken;
        // ... then whether an entry that is not a frame still goes in.
        bool other_after;
    };
    const Case cases[] = {
        {"frame count", {10, 3, 1000}, 1, 3, true},
        {"frame bytes", {10, 100, 250}, 100, 2, true},
        {"all entries", {4, 100, 1000}, 1, 4, false},
        {"one frame larger than the bytes", {10, 100, 50}, 51, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TransportInbox<Item> inbox(c.bounds);
        size_t taken = 0;
        for (;;) {
            TransportInboxPush r = inbox.push(Item{(int)taken, std::string(c.frame_bytes, 'f')}, true, c.frame_bytes);
            if (!r.queued) {
                EXPECT_EQ(r.entries, taken);
                EXPECT_EQ(r.frame_bytes, taken * c.frame_bytes);
                break;
            }
            taken++;
            ASSERT_LE(taken, 1000u);
        }
        EXPECT_EQ(taken, c.frames_taken);
        EXPECT_EQ(inbox.dropped(), 1u);
        EXPECT_EQ(inbox.push(Item{-1, "event"}, false, 0).queued, c.other_after);
        EXPECT_EQ(inbox.dropped(), c.other_after ? 1u : 2u);
        // Taking empties it: the bounds start again.
        inbox.take();
        EXPECT_TRUE(inbox.push(Item{0, "again"}, true, 1).queued);
    }
}

TEST(TransportInbox, OnlyThePushThatFindsItTakenWakesAndOrderIsKept)
{
    TransportInbox<Item> inbox({100, 100, 1 << 20});
    EXPECT_FALSE(inbox.pending());
    EXPECT_TRUE(inbox.push(Item{1, "a"}, true, 1).wake);
    EXPECT_TRUE(inbox.pending());
    EXPECT_FALSE(inbox.push(Item{2, "b"}, false, 0).wake);
    EXPECT_FALSE(inbox.push(Item{3, "c"}, true, 1).wake);
    std::vector<Item> got = inbox.take();
    EXPECT_FALSE(inbox.pending());
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(got[i].seq, i + 1);
    EXPECT_TRUE(inbox.take().empty());
    // The next batch wakes again.
    EXPECT_TRUE(inbox.push(Item{4, "d"}, true, 1).wake);
    inbox.clear();
    EXPECT_FALSE(inbox.pending());
    EXPECT_TRUE(inbox.push(Item{5, "e"}, true, 1).wake);
}

// A taker that keeps its vector: each batch comes whole and in order into
// it, what it held before is gone, the bounds count afresh, and the room
// stays with the taker and the inbox (once both have grown, a batch grows
// neither again).
TEST(TransportInbox, TakingIntoAKeptVectorReusesItsRoom)
{
    TransportInbox<Item> inbox({100, 4, 1 << 20});
    std::vector<Item> kept;
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 4; i++) EXPECT_TRUE(inbox.push(Item{round * 10 + i, "f"}, true, 1).queued);
        EXPECT_FALSE(inbox.push(Item{99, "over"}, true, 1).queued) << "frame bound, round " << round;
        inbox.take(kept);
        EXPECT_FALSE(inbox.pending());
        ASSERT_EQ(kept.size(), 4u);
        for (int i = 0; i < 4; i++) EXPECT_EQ(kept[i].seq, round * 10 + i);
    }
    const Item *room = kept.data();
    inbox.take(kept);
    EXPECT_TRUE(kept.empty());
    // The two traded their storage twice: the taker has its own back.
    inbox.push(Item{1, "a"}, true, 1);
    inbox.take(kept);
    EXPECT_EQ(kept.data(), room);
    EXPECT_EQ(inbox.dropped(), 3u);
}

// Each stream served adds its allowance to every bound, from the next push
// on; with fewer streams the bounds shrink again (what is queued stays).
TEST(TransportInbox, EachStreamServedWidensTheBoundsByItsAllowance)
{
    struct Case {
        const char *name;
        size_t streams;
        uint64_t frame_bytes;
        size_t frames_taken;
    };
    // Base: 3 frames, 300 bytes, 6 entries; each stream 2 frames, 100 bytes.
    const Case cases[] = {
        {"no stream: the base frame count", 0, 1, 3},
        {"no stream: the base bytes", 0, 100, 3},
        {"five streams: 3 + 5 x 2 frames", 5, 1, 13},
        {"five streams: 300 + 5 x 100 bytes", 5, 100, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TransportInbox<Item> inbox({6, 3, 300, 2, 100});
        inbox.set_streams(c.streams);
        size_t taken = 0;
        while (inbox.push(Item{(int)taken, "f"}, true, c.frame_bytes).queued) {
            taken++;
            ASSERT_LE(taken, 1000u);
        }
        EXPECT_EQ(taken, c.frames_taken);
        // The entries' bound grew with the frames': the other kinds still
        // have their room.
        EXPECT_TRUE(inbox.push(Item{-1, "event"}, false, 0).queued);
    }
    TransportInbox<Item> inbox({6, 3, 300, 2, 100});
    inbox.set_streams(2);
    for (int i = 0; i < 7; i++) EXPECT_TRUE(inbox.push(Item{i, "f"}, true, 1).queued);
    inbox.set_streams(0);
    EXPECT_FALSE(inbox.push(Item{7, "f"}, true, 1).queued);
    EXPECT_EQ(inbox.take().size(), 7u);
    EXPECT_EQ(inbox.dropped(), 1u);
}

TEST(TransportInbox, PushersOnManyThreadsLoseNothingWithinTheBounds)
{
    constexpr int kThreads = 4, kEach = 5000;
    TransportInbox<Item> inbox({kThreads * kEach, kThreads * kEach, 1ull << 30});
    std::atomic<int> wakes{0};
    std::atomic<int> done{0};
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; t++)
        pushers.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++)
                if (inbox.push(Item{t * kEach + i, "x"}, true, 1).wake) wakes.fetch_add(1);
            done.fetch_add(1);
        });
    // The taker keeps taking while they push: each batch begins with the one
    // push that woke it, and per pusher the order holds.
    std::vector<int> last(kThreads, -1);
    size_t seen = 0;
    int batches = 0;
    for (;;) {
        const bool finished = done.load() == kThreads;
        std::vector<Item> batch = inbox.take();
        if (!batch.empty()) batches++;
        for (const Item &it : batch) {
            const int t = it.seq / kEach;
            EXPECT_GT(it.seq, last[t]);
            last[t] = it.seq;
        }
        seen += batch.size();
        if (finished && batch.empty()) break;
    }
    for (std::thread &p : pushers) p.join();
    const size_t rest = inbox.take().size();
    if (rest > 0) batches++;
    seen += rest;
    EXPECT_EQ(seen, (size_t)kThreads * kEach);
    EXPECT_EQ(inbox.dropped(), 0u);
    EXPECT_EQ(wakes.load(), batches);
}

}  // namespace
