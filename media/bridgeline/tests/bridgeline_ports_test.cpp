// The port pool: even ports of the configured range, returned ports lent
// again only after a refill, 0 for an exhausted pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "manager/listen_port_manager.h"

using Brakmont::ListenPortManager;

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

}  // namespace
