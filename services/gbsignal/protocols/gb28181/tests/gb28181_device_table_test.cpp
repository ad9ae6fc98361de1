// The device table: each shard has its own lock, so a walk over the table
// (the periodic online check) holds up only the shard it is in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "device_table.h"

namespace {

using Table = gb28181::DeviceTable<int>;

std::shared_ptr<int> dev(int v) { return std::make_shared<int>(v); }

// An id, from the `from`th on, that falls in another shard than `id`.
std::string other_shard_id(const Table &t, const std::string &id, int from = 0)
{
    for (int i = from;; ++i) {
        std::string c = "3402000000132" + std::to_string(1000000 + i);
        if (t.ShardOf(c) != t.ShardOf(id)) return c;
    }
}

TEST(GbDeviceTable, PutFindTakeAndEraseOnlyTheSameDevice)
{
    Table t;
    auto a = dev(1), b = dev(2);
    EXPECT_EQ(nullptr, t.Put("34020000001320000001", a));
    EXPECT_EQ(a, t.Find("34020000001320000001"));
    // A device registering again replaces its old entry, which is returned.
    EXPECT_EQ(a, t.Put("34020000001320000001", b));
    EXPECT_EQ(b, t.Find("34020000001320000001"));
    // Only the device still held is erased.
    EXPECT_FALSE(t.EraseIf("34020000001320000001", a));
    EXPECT_EQ(1u, t.Size());
    EXPECT_TRUE(t.EraseIf("34020000001320000001", b));
    EXPECT_EQ(nullptr, t.Find("34020000001320000001"));
    EXPECT_EQ(nullptr, t.Take("34020000001320000001"));
    t.Put("34020000001320000002", a);
    EXPECT_EQ(a, t.Take("34020000001320000002"));
    EXPECT_EQ(0u, t.Size());
}

TEST(GbDeviceTable, WalksSeeEveryDeviceOnceAndSweepRemovesTheDropped)
{
    Table t;
    const int n = 1000;
    for (int i = 0; i < n; ++i) t.Put("3402000000132" + std::to_string(1000000 + i), dev(i));
    std::vector<std::shared_ptr<int>> all = t.Snapshot();
    ASSERT_EQ((size_t)n, all.size());
    std::vector<int> seen;
    for (auto &d : all) seen.push_back(*d);
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < n; ++i) ASSERT_EQ(i, seen[i]);

    int visited = 0;
    EXPECT_FALSE(t.Any([&](const std::shared_ptr<int> &) { return ++visited, false; }));
    EXPECT_EQ(n, visited);
    EXPECT_TRUE(t.Any([](const std::shared_ptr<int> &d) { return *d == 500; }));

    // The odd ones are dropped: returned, and gone from the table.
    std::vector<std::shared_ptr<int>> dropped = t.Sweep([](const std::shared_ptr<int> &d) { return *d % 2 == 0; });
    EXPECT_EQ((size_t)n / 2, dropped.size());
    for (auto &d : dropped) EXPECT_EQ(1, *d % 2);
    EXPECT_EQ((size_t)n / 2, t.Size());
    EXPECT_EQ(nullptr, t.Find("3402000000132" + std::to_string(1000000 + 1)));
    EXPECT_NE(nullptr, t.Find("3402000000132" + std::to_string(1000000 + 2)));
}

// A registration (a new device put in the table, and the lookups of a
// REGISTER) goes through while a sweep is held up in another shard: the
// sweep does not hold the whole table.
TEST(GbDeviceTable, RegistrationIsNotHeldUpByASweepInAnotherShard)
{
    Table t;
    const std::string held = "34020000001320000001";
    t.Put(held, dev(1));
    const std::string fresh = other_shard_id(t, held);
    const std::string known = other_shard_id(t, held, 500000);
    t.Put(known, dev(3));

    std::promise<void> inSweep, release;
    std::shared_future<void> released = release.get_future().share();
    std::thread sweeper([&] {
        bool first = true;
        t.Sweep([&](const std::shared_ptr<int> &d) {
            if (*d == 1 && first) {
                first = false;
                inSweep.set_value();
                released.wait();
            }
            return true;
        });
    });
    inSweep.get_future().wait();
    // While the sweep waits inside the first device's shard.
    auto reg = std::async(std::launch::async, [&] {
        bool found = t.Find(known) != nullptr;
        t.Put(fresh, dev(2));
        return found;
    });
    const bool done = reg.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    sweeper.join();
    ASSERT_TRUE(done) << "the registration waited for the sweep";
    EXPECT_TRUE(reg.get());
    EXPECT_NE(nullptr, t.Find(fresh));
}

}  // namespace
