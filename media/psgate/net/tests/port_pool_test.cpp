// The media port pool: range filling, borrowing order, returns and counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "port_manager.h"

namespace {

// Empties the pool by borrowing until it gets 0, the value that means no port is left. Nothing is
// returned, so the pool stays empty afterwards. Sorting makes the result independent of the order
// in which the pool lends its ports.
std::vector<uint16_t> drain(PortManager &pool)
{
    std::vector<uint16_t> ports;
    for (uint16_t p = pool.borrow_tcp_port(); p != 0; p = pool.borrow_tcp_port())
        ports.push_back(p);
    std::sort(ports.begin(), ports.end());
    return ports;
}

// The end is exclusive and an odd start moves up to the next even port: 30001 to 30010 gives 30002
// through 30008, without 30010.
struct RangeCase {
    uint16_t start;
    uint16_t end;
    std::vector<uint16_t> ports;
};

TEST(PortPool, FillsEvenPortsOfTheRange)
{
    const RangeCase cases[] = {
        {30001, 30010, {30002, 30004, 30006, 30008}},
        {30000, 30004, {30000, 30002}},
        {30000, 30001, {30000}},
        {30000, 30000, {}},
        {65530, 65535, {65530, 65532, 65534}},
    };
    for (const RangeCase &c : cases) {
        PortManager pool(c.start, c.end);
        // The count has to be read before drain(), which takes it down to 0.
        EXPECT_EQ(pool.get_port_num(), (int)c.ports.size()) << c.start << "-" << c.end;
        EXPECT_EQ(drain(pool), c.ports) << c.start << "-" << c.end;
        EXPECT_EQ(pool.get_port_num(), 0);
    }
}

TEST(PortPool, ThirdBorrowFailsAndReturnedPortComesBack)
{
    PortManager pool(30000, 30004);
    uint16_t a = pool.borrow_tcp_port();
    uint16_t b = pool.borrow_tcp_port();
    EXPECT_NE(a, 0);
    EXPECT_NE(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(pool.borrow_tcp_port(), 0);
    // The range holds just 30000 and 30002 and both are out, so 30002 is a valid return whichever
    // of a and b it was.
    pool.return_tcp_port(30002);
    EXPECT_EQ(pool.borrow_tcp_port(), 30002);
    EXPECT_EQ(pool.borrow_tcp_port(), 0);
}

TEST(PortPool, ReturnedPortWaitsWhileFreePortsRemain)
{
    PortManager pool(30000, 30010);  // 5 ports
    uint16_t first = pool.borrow_tcp_port();
    pool.return_tcp_port(first);
    std::set<uint16_t> next;
    // Four of the five ports were never lent. They must all go out before the returned one, which
    // the fifth borrow then gets.
    for (int i = 0; i < 4; ++i)
        next.insert(pool.borrow_tcp_port());
    EXPECT_EQ(next.count(first), 0u);
    EXPECT_EQ(next.count(0), 0u);
    EXPECT_EQ(pool.borrow_tcp_port(), first);
}

TEST(PortPool, CountAfterBorrowsAndReturns)
{
    PortManager pool(30000, 30010);
    uint16_t a = pool.borrow_tcp_port();
    pool.borrow_tcp_port();
    pool.return_tcp_port(a);
    // Five ports, less two borrowed, plus one returned.
    EXPECT_EQ(pool.get_port_num(), 4);
    pool.return_tcp_port(a);  // twice: one entry
    EXPECT_EQ(pool.get_port_num(), 4);
}

TEST(PortPool, HelperRefusesPortsZeroAnd65535)
{
    PortManager pool(30000, 30002);
    EXPECT_EQ(pool.borrow_tcp_port(), 30000);
    // The only port is on loan, so a count above 0 would show that one of these two values had
    // been taken in.
    TolmConnectionHelper::return_tcp_port(&pool, 0);
    TolmConnectionHelper::return_tcp_port(&pool, 65535);
    EXPECT_EQ(pool.get_port_num(), 0);
    TolmConnectionHelper::return_tcp_port(&pool, 30000);
    EXPECT_EQ(pool.get_port_num(), 1);
}

TEST(PortPool, HelperBorrowWithoutKeeperTakesAnyPort)
{
    PortManager pool(30000, 30002);
    EXPECT_EQ(TolmConnectionHelper::borrow_tcp_port(&pool, nullptr), 30000);
    EXPECT_EQ(TolmConnectionHelper::borrow_tcp_port(&pool, nullptr), 0);
}

TEST(PortPool, ConcurrentBorrowsNeverShareAPort)
{
    PortManager pool(30000, 32000);  // 1000 ports
    // Sized before the threads start, and each thread appends only to its own element, so the
    // vectors need no lock.
    std::vector<std::vector<uint16_t>> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pool, &got, t] {
            for (int i = 0; i < 250; ++i)
                got[t].push_back(pool.borrow_tcp_port());
        });
    }
    for (auto &th : threads)
        th.join();
    std::set<uint16_t> all;
    for (auto &v : got)
        all.insert(v.begin(), v.end());
    // Four threads times 250 borrows is exactly the pool's size, so a port lent twice would leave
    // fewer than 1000 distinct values.
    EXPECT_EQ(all.size(), 1000u);
    EXPECT_EQ(all.count(0), 0u);
}

}  // namespace
