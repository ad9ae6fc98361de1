// The platforms' catalogue queue: the platforms take turns one entry at a
// time, each in its own order; a platform past its share (entries or
// bytes) is refused while the others are still taken; what has not begun
// when the queue stops is dropped.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "catalog_queue.h"

namespace {

using federator::gb::CatalogQueue;
using namespace std::chrono_literals;

// Runs the queue on one worker whose first entry waits until opened.
struct Held {
    explicit Held(CatalogQueue::Limits l) : queue(l) {}
    void holdWith(const std::string &platform)
    {
        ASSERT_TRUE(queue.Queue(platform, [this] {
            entered.set_value();
            opened.wait();
        }, 1));
        ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(30s));
    }
    std::function<void()> record(const std::string &what)
    {
        return [this, what] {
            std::lock_guard<std::mutex> g(mu);
            ran.push_back(what);
        };
    }
    std::promise<void> entered, open;
    std::shared_future<void> opened = open.get_future().share();
    std::mutex mu;
    std::vector<std::string> ran;
    CatalogQueue queue;
};

CatalogQueue::Limits oneWorker(size_t entries, size_t bytes, size_t total)
{
    CatalogQueue::Limits l;
    l.workers = 1;
    l.perPlatformEntries = entries;
    l.perPlatformBytes = bytes;
    l.totalBytes = total;
    return l;
}

TEST(FederatorGbCatalogQueue, PlatformsTakeTurnsEachInItsOrder)
{
    Held h(oneWorker(8, 1000, 10000));
    h.holdWith("X");
    for (const char *e : {"A1", "A2", "A3"}) ASSERT_TRUE(h.queue.Queue("A", h.record(e), 1));
    ASSERT_TRUE(h.queue.Queue("B", h.record("B1"), 1));
    EXPECT_EQ(5u, h.queue.Queued());
    h.open.set_value();
    ASSERT_TRUE(h.queue.WaitIdle(30s));
    EXPECT_EQ((std::vector<std::string>{"A1", "B1", "A2", "A3"}), h.ran);
    EXPECT_EQ(0u, h.queue.Queued());
}

TEST(FederatorGbCatalogQueue, APlatformPastItsShareIsRefusedTheOthersTaken)
{
    Held h(oneWorker(2, 100, 250));
    h.holdWith("X");  // one entry of X, running
    EXPECT_TRUE(h.queue.Queue("X", h.record("X2"), 1));
    EXPECT_FALSE(h.queue.Queue("X", h.record("X3"), 1));  // two entries already
    EXPECT_TRUE(h.queue.Queue("Y", h.record("Y1"), 60));
    EXPECT_FALSE(h.queue.Queue("Y", h.record("Y2"), 50));  // 110 bytes for Y
    EXPECT_TRUE(h.queue.Queue("Y", h.record("Y3"), 40));
    EXPECT_TRUE(h.queue.Queue("Z", h.record("Z1"), 100));
    EXPECT_FALSE(h.queue.Queue("W", h.record("W1"), 50));  // 252 bytes in all
    EXPECT_TRUE(h.queue.Queue("W", h.record("W2"), 48));
    h.open.set_value();
    ASSERT_TRUE(h.queue.WaitIdle(30s));
    EXPECT_EQ((std::vector<std::string>{"Y1", "Z1", "W2", "X2", "Y3"}), h.ran);
    // Room again once run.
    EXPECT_TRUE(h.queue.Queue("X", h.record("X4"), 100));
    ASSERT_TRUE(h.queue.WaitIdle(30s));
}

TEST(FederatorGbCatalogQueue, StopDropsWhatHasNotBegun)
{
    Held h(oneWorker(1 << 30, 1u << 30, 1u << 30));
    h.holdWith("X");
    ASSERT_TRUE(h.queue.Queue("X", h.record("X2"), 1));
    ASSERT_TRUE(h.queue.Queue("Y", h.record("Y1"), 1));
    // Stop waits for the entry that runs; nothing after it runs.  The
    // first refusal tells that it has begun (until then Z queues as well).
    auto stopped = std::async(std::launch::async, [&] { h.queue.Stop(); });
    while (h.queue.Queue("Z", h.record("Z"), 0)) {
    }
    h.open.set_value();
    stopped.get();
    EXPECT_TRUE(h.ran.empty());
    EXPECT_EQ(0u, h.queue.Queued());
    EXPECT_FALSE(h.queue.Queue("Z", h.record("Z1"), 1));
}

}  // namespace
