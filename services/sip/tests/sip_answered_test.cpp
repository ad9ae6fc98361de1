// The store of answers kept for copies of finished requests: exact bytes
// back, the oldest first at their time and under the bound, memory given
// back block by block.
#include <gtest/gtest.h>

#include <string>

#include "stack/sip_answered.h"

using sip::stack::AnsweredRequests;

namespace {

std::string key_of(int i) { return "z9hG4bK" + std::to_string(i) + "|10.1.1.1:5062|REGISTER"; }
std::string answer_of(int i) { return "SIP/2.0 200 OK\r\nCSeq: " + std::to_string(i) + " REGISTER\r\n\r\n"; }
size_t bytes_of(int i) { return AnsweredRequests::RecordBytes(key_of(i).size(), 8, answer_of(i).size()); }

TEST(SipAnsweredRequests, AKeptAnswerComesBackWholeUntilItsTime)
{
    AnsweredRequests a(1 << 20);
    ASSERT_TRUE(a.Keep(key_of(1), 11, "10.1.1.1", 5062, answer_of(1), 1000));
    ASSERT_TRUE(a.Keep(key_of(2), 12, "10.1.1.2", 5063, "", 1000));  // a request dropped: only its key
    AnsweredRequests::Kept k;
    ASSERT_TRUE(a.Find(key_of(1), 999, &k));
    EXPECT_EQ(key_of(1), k.key);
    EXPECT_EQ("10.1.1.1", k.host);
    EXPECT_EQ(5062, k.port);
    EXPECT_EQ(answer_of(1), k.answer);
    EXPECT_EQ(11, k.tid);
    ASSERT_TRUE(a.Find(key_of(2), 999, &k));
    EXPECT_TRUE(k.answer.empty());
    EXPECT_EQ("10.1.1.2", k.host);
    EXPECT_FALSE(a.Find(key_of(3), 999, &k));
    EXPECT_TRUE(a.HasTid(12));
    EXPECT_FALSE(a.HasTid(13));
    EXPECT_EQ(2u, a.size());
    EXPECT_EQ(bytes_of(1) + AnsweredRequests::RecordBytes(key_of(2).size(), 8, 0), a.bytes());
    // At its time it is gone, key and id.
    EXPECT_FALSE(a.Find(key_of(1), 1000, &k));
    EXPECT_FALSE(a.HasTid(11));
    EXPECT_EQ(0u, a.size());
    EXPECT_EQ(0u, a.bytes());
    EXPECT_EQ(0u, a.evicted());
}

// The bound counts the records' bytes: each case keeps N records under a
// bound of B records' room and checks which are left.
TEST(SipAnsweredRequests, TheBoundSendsTheOldestFirst)
{
    struct Case {
        const char *name;
        int room;   // the bound, in records
        int kept;   // records offered
        int left;   // the newest ones left
    };
    const Case cases[] = {
        {"under the bound", 10, 5, 5},
        {"at the bound", 10, 10, 10},
        {"over the bound", 10, 25, 10},
        {"a bound of one record", 1, 3, 1},
    };
    for (const Case &c : cases) {
        // Records of one size: keys and answers of ids 100..999 have equal lengths.
        AnsweredRequests a(bytes_of(100) * c.room);
        for (int i = 0; i < c.kept; ++i)
            ASSERT_TRUE(a.Keep(key_of(100 + i), 100 + i, "10.1.1.1", 5062, answer_of(100 + i), 5000)) << c.name;
        EXPECT_EQ((size_t)c.left, a.size()) << c.name;
        EXPECT_LE(a.bytes(), bytes_of(100) * c.room) << c.name;
        EXPECT_EQ((uint64_t)(c.kept - c.left), a.evicted()) << c.name;
        for (int i = 0; i < c.kept; ++i) {
            bool newest = i >= c.kept - c.left;
            EXPECT_EQ(newest, a.Find(key_of(100 + i), 0, nullptr)) << c.name << " record " << i;
            EXPECT_EQ(newest, a.HasTid(100 + i)) << c.name << " record " << i;
        }
    }
    // A record larger than the whole bound is not kept, and takes nothing.
    AnsweredRequests small(bytes_of(100));
    ASSERT_TRUE(small.Keep(key_of(100), 1, "h", 1, answer_of(100), 10));
    EXPECT_FALSE(small.Keep(key_of(101), 2, "h", 1, std::string(2 * bytes_of(100), 'x'), 10));
    EXPECT_TRUE(small.Find(key_of(100), 0, nullptr));
    EXPECT_EQ(0u, small.evicted());
}

// Answers leave in the order they were kept as their times come, and the
// blocks they filled are given back; a record larger than a block gets one
// of its own.
TEST(SipAnsweredRequests, RecordsLapseInOrderAndTheirBlocksAreFreed)
{
    AnsweredRequests a(size_t(64) << 20);
    const std::string big(3 << 20, 'b');
    for (int i = 0; i < 30000; ++i)
        ASSERT_TRUE(a.Keep(key_of(100000 + i), i + 1, "10.1.1.1", 5062, answer_of(i), i));
    ASSERT_TRUE(a.Keep("big", 999999, "10.1.1.1", 5062, big, 30000));
    const size_t full = a.block_bytes();
    EXPECT_GE(full, big.size() + 30000 * (key_of(100000).size() + answer_of(0).size()));
    a.Expire(14999);  // the first 15,000 have lapsed
    EXPECT_EQ(15001u, a.size());
    EXPECT_FALSE(a.Find(key_of(100000 + 14999), 14999, nullptr));
    EXPECT_TRUE(a.Find(key_of(100000 + 15000), 14999, nullptr));
    EXPECT_LT(a.block_bytes(), full);
    AnsweredRequests::Kept k;
    ASSERT_TRUE(a.Find("big", 29999, &k));
    EXPECT_EQ(big, k.answer);
    a.Expire(30000);
    EXPECT_EQ(0u, a.size());
    EXPECT_EQ(0u, a.bytes());
    EXPECT_LE(a.block_bytes(), size_t(1) << 20);  // one block stays for what comes next
    // And the store takes new records as before.
    ASSERT_TRUE(a.Keep(key_of(7), 7, "10.1.1.1", 5062, answer_of(7), 40000));
    ASSERT_TRUE(a.Find(key_of(7), 30001, &k));
    EXPECT_EQ(answer_of(7), k.answer);
}

// A key kept a second time (its first record still waiting out its time)
// is found with the newer record, also after the older one and its block
// are gone: the index never views freed bytes.
TEST(SipAnsweredRequests, AKeyKeptAgainOutlivesItsOlderRecord)
{
    AnsweredRequests a(8 << 20);
    const std::string big(2 << 20, 'x');  // a block of its own
    ASSERT_TRUE(a.Keep(key_of(1), 11, "10.1.1.1", 5062, big, 1000));
    ASSERT_TRUE(a.Keep(key_of(1), 12, "10.1.1.1", 5062, answer_of(1), 2000));
    AnsweredRequests::Kept k;
    ASSERT_TRUE(a.Find(key_of(1), 999, &k));
    EXPECT_EQ(12, k.tid);
    a.Expire(1500);  // the older record goes, and its block with it
    EXPECT_FALSE(a.HasTid(11));
    ASSERT_TRUE(a.Find(key_of(1), 1500, &k));
    EXPECT_EQ(12, k.tid);
    EXPECT_EQ(answer_of(1), k.answer);
    EXPECT_FALSE(a.Find(key_of(1), 2000, &k));
    EXPECT_EQ(0u, a.size());
}

}  // namespace

// A registrar at a high rate keeps hundreds of thousands of answers; a
// table that grows moves all its entries at once under the stack's lock,
// so no one table may hold more than a small share of them, and every
// record stays found by its key and its id.
TEST(SipAnsweredRequests, AGrowingStoreMovesOnlyASmallShareAtOnce)
{
    const int n = 64000;
    AnsweredRequests a(size_t(1) << 30);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(a.Keep(key_of(i), 100000 + i, "10.1.1.1", 5062, answer_of(i), 1000 + i));
    EXPECT_EQ((size_t)n, a.size());
    EXPECT_LE(a.largest_index_table(), (size_t)n / 16) << "one table holds most of the index";
    AnsweredRequests::Kept k;
    for (int i = 0; i < n; i += 997) {
        ASSERT_TRUE(a.Find(key_of(i), 999, &k)) << i;
        EXPECT_EQ(100000 + i, k.tid);
        EXPECT_EQ(answer_of(i), k.answer);
        EXPECT_TRUE(a.HasTid(100000 + i)) << i;
    }
    // Up to half lapse: exactly those are gone, from both indexes.
    EXPECT_FALSE(a.Find(key_of(n / 2), 1000 + n / 2, &k));
    EXPECT_FALSE(a.HasTid(100000 + n / 2));
    EXPECT_TRUE(a.Find(key_of(n / 2 + 1), 1000 + n / 2, &k));
    EXPECT_TRUE(a.HasTid(100000 + n / 2 + 1));
    EXPECT_EQ((size_t)(n - n / 2 - 1), a.size());
    a.Expire(1000 + n);
    EXPECT_EQ(0u, a.size());
    EXPECT_EQ(0u, a.largest_index_table());
    EXPECT_EQ(0u, a.bytes());
}

namespace {

// After a flood its fall is reported once the blocks are down to a quarter
// of their peak, and again when the last record has gone; a store that
// stays full (records lapsing as new ones come) reports nothing.
TEST(SipAnsweredRequests, AFallFromThePeakIsReportedOnceItIsFar)
{
    const std::string big(100 << 10, 'a');
    AnsweredRequests a(64 << 20);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(a.Keep(key_of(i), i, "10.1.1.1", 5062, big, 1000 + i));
    EXPECT_EQ(0u, a.TakeReleased(8 << 20));
    // Steady: as many lapse as come.
    for (int i = 200; i < 260; ++i) {
        a.Expire(1000 + i - 200);
        ASSERT_TRUE(a.Keep(key_of(i), i, "10.1.1.1", 5062, big, 1000 + i));
        EXPECT_EQ(0u, a.TakeReleased(8 << 20)) << i;
    }
    const size_t now = a.block_bytes();  // the peak was this or a block more
    // Most of it gone (below a quarter, and 8 MB at least): reported once.
    a.Expire(1000 + 60 + 180);
    const size_t fall = a.TakeReleased(8 << 20);
    EXPECT_GE(fall, now - a.block_bytes());
    EXPECT_LE(fall, now + (2 << 20) - a.block_bytes());
    EXPECT_EQ(0u, a.TakeReleased(8 << 20));
    // The rest gone: reported too.
    a.Expire(2000);
    EXPECT_EQ(0u, a.size());
    EXPECT_GT(a.TakeReleased(8 << 20), 0u);
    EXPECT_EQ(0u, a.TakeReleased(8 << 20));
}

}  // namespace
