// The port pool (even ports of the configured range, returned ports lent
// again only after a refill, 0 for an exhausted pool) and the polling I/O
// workers (log ids, one entry per object, polling until removed).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "manager/listen_port_manager.h"
#include "manager/ovq_poll_worker.h"

using Brakmont::ListenPortManager;
using Brakmont::OvqPollWorker;
using Brakmont::OvqTransWorkers;

namespace {

std::set<int> drain(ListenPortManager &pool)
{
    std::set<int> out;
    for (uint16_t p = pool.BorrowUdpPort(); p != 0; p = pool.BorrowUdpPort()) out.insert(p);
    return out;
}

TEST(BridgelinePortPool, RangesLendEvenPortsBelowTheEnd)
{
    struct Case {
        uint16_t first, end;
        std::set<int> lent;
        int init;
    } cases[] = {
        {10000, 10010, {10000, 10002, 10004, 10006, 10008}, 0},
        {10001, 10004, {10002}, 0},
        {65530, 65535, {65530, 65532, 65534}, 0},
        {65535, 65535, {}, -1},
        {0, 4, {2}, 0},  // 0 is never a port
        {5000, 5000, {}, -1},
        {5001, 5002, {}, -1},
    };
    for (const Case &c : cases) {
        ListenPortManager pool;
        EXPECT_EQ(pool.Init(c.first, c.end), c.init) << c.first << "-" << c.end;
        EXPECT_EQ(drain(pool), c.lent) << c.first << "-" << c.end;
    }
}

TEST(BridgelinePortPool, ExhaustedPoolAnswersZeroUntilAPortComesBack)
{
    ListenPortManager pool;
    ASSERT_EQ(pool.Init(20000, 20004), 0);
    std::set<int> all = drain(pool);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(pool.BorrowUdpPort(), 0);
    EXPECT_EQ(pool.BorrowUdpPort(), 0);
    pool.ReturnUdpPort(20002);
    EXPECT_EQ(pool.BorrowUdpPort(), 20002);
    EXPECT_EQ(pool.BorrowUdpPort(), 0);
    // Returning 0 (a failed borrow) adds nothing.
    pool.ReturnUdpPort(0);
    EXPECT_EQ(pool.BorrowUdpPort(), 0);
}

TEST(BridgelinePortPool, ReturnedPortWaitsForTheRefill)
{
    ListenPortManager pool;
    ASSERT_EQ(pool.Init(30000, 30006), 0);
    uint16_t a = pool.BorrowUdpPort();
    pool.ReturnUdpPort(a);
    pool.ReturnUdpPort(a);  // twice: lendable once
    std::set<int> rest = drain(pool);
    // The two ports still free come first, then the returned one once.
    EXPECT_EQ(rest.size(), 3u);
    EXPECT_EQ(pool.BorrowUdpPort(), 0);
    // The TCP half is filled alike and lends independently.
    std::set<int> tcp;
    for (uint16_t p = pool.BorrowTcpPort(); p != 0; p = pool.BorrowTcpPort()) tcp.insert(p);
    EXPECT_EQ(tcp, (std::set<int>{30000, 30002, 30004}));
}

TEST(BridgelinePortPool, ConcurrentBorrowersNeverShareAPort)
{
    ListenPortManager pool;
    ASSERT_EQ(pool.Init(40000, 42000), 0);
    std::vector<std::vector<int>> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&pool, &got, t] {
            for (uint16_t p = pool.BorrowUdpPort(); p != 0; p = pool.BorrowUdpPort()) got[t].push_back(p);
        });
    for (auto &th : threads) th.join();
    std::set<int> all;
    size_t total = 0;
    for (auto &g : got) {
        total += g.size();
        all.insert(g.begin(), g.end());
    }
    EXPECT_EQ(total, 1000u);
    EXPECT_EQ(all.size(), 1000u);
}

struct Polled {
    std::atomic<int> events{0};
    int result = 0;
    int OnEvent()
    {
        events++;
        return result;
    }
};

bool wait_for(const std::function<bool()> &cond, int ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(BridgelineWorkers, LogIdsFollowTheCounts)
{
    OvqTransWorkers<Polled, Polled> workers(10);
    ASSERT_EQ(workers.Init(3, 2), 0);
    ASSERT_EQ(workers.SenderCount(), 3u);
    ASSERT_EQ(workers.ReceiverCount(), 2u);
    EXPECT_EQ(workers.Sender(0)->LogId(), 10);
    EXPECT_EQ(workers.Sender(2)->LogId(), 12);
    EXPECT_EQ(workers.Receiver(0)->LogId(), 13);
    EXPECT_EQ(workers.Receiver(1)->LogId(), 14);
    std::set<int> picked;
    for (int i = 0; i < 200; i++) picked.insert(workers.GetOvqSender()->LogId());
    EXPECT_EQ(picked, (std::set<int>{10, 11, 12}));
    OvqTransWorkers<Polled, Polled> none(10);
    ASSERT_EQ(none.Init(0, -5), 0);  // at least one of each
    EXPECT_EQ(none.SenderCount(), 1u);
    EXPECT_EQ(none.ReceiverCount(), 1u);
}

TEST(BridgelineWorkers, ObjectPolledOnceUntilRemovedAndFailingOnesStay)
{
    OvqPollWorker<Polled> w(13, "ovqreceiver", 20);
    ASSERT_EQ(w.Start(), 0);
    auto ok = std::make_shared<Polled>();
    auto failing = std::make_shared<Polled>();
    failing->result = -1;
    w.Add(ok);
    w.Add(ok);
    w.Add(failing);
    EXPECT_EQ(w.Size(), 2u);
    EXPECT_EQ(w.Count(), 3);
    ASSERT_TRUE(wait_for([&] { return ok->events >= 3 && failing->events >= 3; }));
    // One OnEvent per pass, however often it was added.
    uint64_t passes = w.Passes();
    int events = ok->events;
    EXPECT_LE((uint64_t)events, passes + 1);
    w.Del(ok);
    EXPECT_EQ(w.Count(), 2);
    uint64_t after = w.Passes();
    int frozen = ok->events;
    ASSERT_TRUE(wait_for([&] { return w.Passes() >= after + 3; }));
    EXPECT_LE(ok->events, frozen + 1);  // at most the pass in progress
    EXPECT_GE(failing->events, 5);
}

}  // namespace
