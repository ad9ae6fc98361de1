// The query rendezvous: answers paired by platform and SN, bounded, every
// wait ended by its time-out.
#include <gtest/gtest.h>

#include <thread>

#include "rendezvous.h"

namespace {

using federator::gb::Rendezvous;
using namespace std::chrono_literals;

TEST(FederatorGbRendezvous, AnswersPairByPlatformAndSn)
{
    Rendezvous r(8);
    Rendezvous::Ticket a, b;
    ASSERT_TRUE(r.Expect("P1", 7, a).ok());
    ASSERT_TRUE(r.Expect("P2", 7, b).ok());  // same SN, another platform
    Rendezvous::Ticket dup;
    EXPECT_EQ("id already exist", r.Expect("P1", 7, dup).text());
    // An answer that overtakes the query's 200 finds its slot.
    ASSERT_TRUE(r.Push("P2", 7, "from P2").ok());
    EXPECT_EQ("id not exist", r.Push("P2", 7, "again").text());  // one answer per slot
    EXPECT_EQ("id not exist", r.Push("P3", 7, "stranger").text());
    std::thread t([&] { EXPECT_TRUE(r.Push("P1", 7, "from P1").ok()); });
    std::string got;
    ASSERT_TRUE(r.Wait(a, 30s, got).ok());
    EXPECT_EQ("from P1", got);
    ASSERT_TRUE(r.Wait(b, 30s, got).ok());
    EXPECT_EQ("from P2", got);
    t.join();
    EXPECT_EQ(0u, r.Size());
}

TEST(FederatorGbRendezvous, TimeoutFreesTheSlotAndLateAnswersAreDropped)
{
    Rendezvous r(2);
    Rendezvous::Ticket a, b, c;
    ASSERT_TRUE(r.Expect("P1", 1, a).ok());
    ASSERT_TRUE(r.Expect("P1", 2, b).ok());
    EXPECT_EQ("too many waiters", r.Expect("P1", 3, c).text());
    std::string got;
    EXPECT_EQ("wait timeout", r.Wait(a, 20ms, got).text());
    EXPECT_EQ("id not exist", r.Push("P1", 1, "late").text());
    r.Cancel(b);
    EXPECT_EQ(0u, r.Size());
    // The freed slots take new waits.
    ASSERT_TRUE(r.Expect("P1", 1, a).ok());
    ASSERT_TRUE(r.Push("P1", 1, "on time").ok());
    ASSERT_TRUE(r.Wait(a, 30s, got).ok());
    EXPECT_EQ("on time", got);
}

}  // namespace
