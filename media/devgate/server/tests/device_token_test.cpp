// One-time device tokens: their form, one admission each, expiry, the sweep
// and the store's lock under workers adding while the server consumes.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device_token_manager.h"

using devgate::StreamInfo;
using devgate::TokenManager;

namespace {

// Tests the one-time token store mostly with a clock moved by hand, so that expiry can be hit to
// the exact millisecond without sleeping. Entries are added with an absolute expiry, taken out at
// most once by FindUuidAndDelete, and otherwise removed by CheckUuidTimeout. The last test uses
// the plain store and the real clock, since it is about threads and not about time.
class ClockedStore : public TokenManager {
public:
    ClockedStore() : TokenManager(0) {}
    uint64_t now = 1700000000000ull;

protected:
    uint64_t now_ms() const override { return now; }
};

// The key is derived from the stream name, so "first" comes back with "first_key" and a test can
// tell which entry it received.
StreamInfo info(const std::string &stream, uint64_t expire_ms, int log_id = 7)
{
    StreamInfo i;
    i.logID = log_id;
    i.expire_ms = expire_ms;
    i.deviceId = "DEV1";
    i.playMode = "live";
    i.streamName = stream;
    i.deviceStreamKey = stream + "_key";
    return i;
}

}  // namespace

TEST(DeviceToken, Is32UpperCaseHexDigitsAndFresh)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; i++) {
        std::string t = devgate::GenerateGuid();
        ASSERT_EQ(t.size(), 32u);
        for (char c : t) EXPECT_TRUE(isdigit((unsigned char)c) || (c >= 'A' && c <= 'F')) << t;
        EXPECT_EQ(t.find('.'), std::string::npos);
        EXPECT_EQ(t.find('_'), std::string::npos);
        // insert reports false in second when the value was already in the set, which here means a
        // repeated token.
        EXPECT_TRUE(seen.insert(t).second) << "repeated token " << t;
    }
}

TEST(DeviceToken, AdmitsOnceAndKeepsTheFirstEntry)
{
    ClockedStore s;
    EXPECT_EQ(s.AddUuid("T1", info("first", s.now + 5000)), 0);
    // Adding a known token again still returns 0, but changes nothing: the size stays 1 and the
    // first data is what comes out.
    EXPECT_EQ(s.AddUuid("T1", info("second", s.now + 5000)), 0);
    EXPECT_EQ(s.size(), 1u);
    StreamInfo out;
    ASSERT_TRUE(s.FindUuidAndDelete("T1", out));
    EXPECT_EQ(out.streamName, "first");
    EXPECT_EQ(out.deviceStreamKey, "first_key");
    EXPECT_EQ(out.logID, 7);
    // Filled beforehand to show that a lookup without a match leaves the output alone. An expired
    // token differs: it also returns false, but has filled the output.
    StreamInfo untouched;
    untouched.streamName = "untouched";
    EXPECT_FALSE(s.FindUuidAndDelete("T1", untouched));  // the second handshake finds nothing
    EXPECT_EQ(untouched.streamName, "untouched");
    EXPECT_FALSE(s.FindUuidAndDelete("UNKNOWN", untouched));
}

TEST(DeviceToken, ExpiredTokenIsConsumedAndRefusedBeforeTheSweep)
{
    ClockedStore s;
    s.AddUuid("T2", info("s", s.now + 1000));
    s.now += 1000;  // at the expiry: no longer fresh
    StreamInfo out;
    EXPECT_FALSE(s.FindUuidAndDelete("T2", out));
    EXPECT_EQ(out.streamName, "s");  // it was found, and is gone now
    EXPECT_EQ(s.size(), 0u);
}

TEST(DeviceToken, SweepErasesOnlyEntriesAtOrPastTheirExpiry)
{
    ClockedStore s;
    s.AddUuid("A", info("a", s.now + 100));
    s.AddUuid("B", info("b", s.now + 200));
    s.AddUuid("C", info("c", s.now + 300));
    // A is now 100 ms past its expiry, B exactly at it, and C has 100 ms left, so only C survives.
    s.now += 200;
    s.CheckUuidTimeout();
    EXPECT_EQ(s.size(), 1u);
    StreamInfo out;
    EXPECT_TRUE(s.FindUuidAndDelete("C", out));
}

TEST(DeviceToken, StoreIsBounded)
{
    ClockedStore s;
    for (size_t i = 0; i < devgate::DEVICE_TOKEN_LIMIT; i++)
        ASSERT_EQ(s.AddUuid("K" + std::to_string(i), info("x", s.now + 1000)), 0);
    // The token must be new, because a known one would return 0 even in a full store.
    EXPECT_EQ(s.AddUuid("ONE-TOO-MANY", info("x", s.now + 1000)), -1);
    s.now += 1000;
    // The sweep is what frees the room; afterwards a new token is accepted again.
    s.CheckUuidTimeout();
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.AddUuid("AFTER", info("x", s.now + 1000)), 0);
}

TEST(DeviceToken, WorkersAddWhileTheServerConsumes)
{
    TokenManager s(0);
    constexpr int kPerThread = 2000;
    std::vector<std::thread> adders;
    for (int t = 0; t < 4; t++) {
        adders.emplace_back([&s, t] {
            for (int i = 0; i < kPerThread; i++)
                s.AddUuid("W" + std::to_string(t) + "-" + std::to_string(i),
                          info("x", devgate::device_token_now_ms() + 60000));
        });
    }
    std::atomic<int> consumed{0};
    std::thread consumer([&] {
        // The round limit ends the consumer even if it outruns the adders; tokens it missed simply
        // stay in the store.
        for (int round = 0; round < 50 && consumed.load() < 4 * kPerThread; round++) {
            for (int t = 0; t < 4; t++)
                for (int i = 0; i < kPerThread; i++) {
                    StreamInfo out;
                    if (s.FindUuidAndDelete("W" + std::to_string(t) + "-" + std::to_string(i), out)) consumed++;
                }
            s.CheckUuidTimeout();
        }
    });
    for (auto &a : adders) a.join();
    consumer.join();
    // Every token was admitted at most once; the rest are still stored.
    EXPECT_EQ((size_t)consumed.load() + s.size(), (size_t)4 * kPerThread);
}
