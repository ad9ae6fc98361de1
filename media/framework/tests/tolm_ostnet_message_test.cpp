// Shared message buffers: one payload in many send queues.
//
// Early frees show up as use-after-free and missing frees as leaks under the
// address sanitizer, so the tests read the payload through every surviving
// copy and delete every object.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "tolm/ostnet_message.h"

namespace {

char *make_bytes(int n, char fill)
{
    char *b = new char[(size_t)n];
    memset(b, fill, (size_t)n);
    return b;
}

}  // namespace

TEST(TolmOstnetMessage, PlainMessage)
{
    OstnetMessage empty;
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.data_len(), 0);
    char *b = make_bytes(10, 'a');
    OstnetMessage m(b, 10);
    EXPECT_EQ(m.data(), b);
    EXPECT_EQ(m.data_len(), 10);
    OstnetMessage none(nullptr, 5);
    EXPECT_EQ(none.data_len(), 0);
}

TEST(TolmOstnetMessage, EmptySharedMessage)
{
    OstnetSharedPtrMessage m;
    EXPECT_EQ(m.data(), nullptr);
    EXPECT_EQ(m.data_len(), 0);
    EXPECT_EQ(m.get_data_type(), 0);
    EXPECT_EQ(m.get_consumed(), 0);
    EXPECT_FALSE(m.has_payload());
    EXPECT_EQ(m.copy(), nullptr);
    EXPECT_EQ(m.create(nullptr, 4), -1);
    char *b = make_bytes(4, 'x');
    EXPECT_EQ(m.create(b, -1), -1);
    delete[] b;
}

TEST(TolmOstnetMessage, PayloadFreedAfterTheLastOwnerInAnyOrder)
{
    // The original and three queue copies, deleted in every order.
    std::vector<int> order = {0, 1, 2, 3};
    int orders = 0;
    do {
        auto *origin = new OstnetSharedPtrMessage;
        ASSERT_EQ(origin->create(make_bytes(100, 'f'), 100), 0);
        origin->set_data_type(0x0102);
        std::vector<OstnetSharedPtrMessage *> msgs = {origin};
        for (int i = 0; i < 3; ++i) msgs.push_back(origin->copy());
        for (auto *m : msgs) {
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->ref_count(), 4);
            EXPECT_EQ(m->data(), origin->data());  // one payload, not copied
        }
        int alive = 4;
        for (int idx : order) {
            delete msgs[(size_t)idx];
            msgs[(size_t)idx] = nullptr;
            --alive;
            for (auto *m : msgs) {
                if (!m) continue;
                EXPECT_EQ(m->ref_count(), alive);
                // Reading through a survivor would be a use-after-free if
                // the payload had gone early.
                EXPECT_EQ(m->data()[99], 'f');
                EXPECT_EQ(m->get_data_type(), 0x0102);
            }
        }
        ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(orders, 24);
}

TEST(TolmOstnetMessage, CopyKeepsTypeAndConsumed)
{
    OstnetSharedPtrMessage m;
    ASSERT_EQ(m.create(make_bytes(50, 'c'), 50), 0);
    m.set_data_type(0x0207);
    m.set_consumed(20);
    EXPECT_EQ(m.data_len(), 30);
    EXPECT_EQ(m.payload_size(), 50);
    OstnetSharedPtrMessage *c = m.copy();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->get_data_type(), 0x0207);
    EXPECT_EQ(c->get_consumed(), 20);
    EXPECT_EQ(c->data(), m.data());
    EXPECT_EQ(c->data_len(), 30);
    // Each copy counts its own progress.
    c->set_consumed(45);
    EXPECT_EQ(c->data_len(), 5);
    EXPECT_EQ(m.data_len(), 30);
    delete c;
}

TEST(TolmOstnetMessage, ConsumedCounts)
{
    struct {
        int consumed;
        int expected_consumed;
        int left;
    } cases[] = {{0, 0, 64}, {1, 1, 63}, {63, 63, 1}, {64, 64, 0}, {65, 64, 0}, {-3, 0, 64}};
    for (const auto &c : cases) {
        OstnetSharedPtrMessage m;
        char *b = make_bytes(64, 'z');
        ASSERT_EQ(m.create(b, 64), 0);
        m.set_consumed(c.consumed);
        EXPECT_EQ(m.get_consumed(), c.expected_consumed) << c.consumed;
        EXPECT_EQ(m.data_len(), c.left) << c.consumed;
        EXPECT_EQ(m.data(), b + c.expected_consumed) << c.consumed;
    }
}

TEST(TolmOstnetMessage, CreateFromPlainMessage)
{
    auto *plain = new OstnetMessage(make_bytes(8, 'p'), 8);
    char *bytes = plain->data();
    OstnetSharedPtrMessage shared;
    ASSERT_EQ(shared.create(plain), 0);
    EXPECT_EQ(plain->data(), nullptr);
    EXPECT_EQ(plain->data_len(), 0);
    delete plain;  // frees nothing: the bytes now belong to the shared payload
    EXPECT_EQ(shared.data(), bytes);
    EXPECT_EQ(shared.data_len(), 8);
    EXPECT_EQ(shared.data()[7], 'p');

    // A message that already has a payload takes nothing over.
    OstnetMessage other(make_bytes(3, 'o'), 3);
    EXPECT_EQ(shared.create(&other), -1);
    EXPECT_EQ(other.data_len(), 3);
    char *more = make_bytes(2, 'm');
    EXPECT_EQ(shared.create(more, 2), -1);
    delete[] more;
    EXPECT_EQ(shared.create(static_cast<OstnetMessage *>(nullptr)), -1);
    OstnetMessage empty;
    OstnetSharedPtrMessage fresh;
    EXPECT_EQ(fresh.create(&empty), -1);
}

TEST(TolmOstnetMessage, ZeroLengthPayload)
{
    OstnetSharedPtrMessage m;
    ASSERT_EQ(m.create(new char[1], 0), 0);
    EXPECT_TRUE(m.has_payload());
    EXPECT_EQ(m.data_len(), 0);
    OstnetSharedPtrMessage *c = m.copy();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->data_len(), 0);
    delete c;
}

TEST(TolmOstnetMessage, ThroughTheBaseClass)
{
    // Send queues hold the objects by their base; the virtual operations must
    // reach the shared form.
    OstnetSharedPtrMessage origin;
    ASSERT_EQ(origin.create(make_bytes(10, 'v'), 10), 0);
    origin.set_consumed(4);
    OstnetMessage *base = origin.copy();
    EXPECT_EQ(base->data_len(), 6);
    EXPECT_EQ(base->data(), origin.data());
    delete base;
    EXPECT_EQ(origin.ref_count(), 1);
}

TEST(TolmOstnetMessage, CopiesReleasedOnSeveralThreadsAtOnceLeaveTheCountRight)
{
    // Copies of one payload released by four threads at the same moment:
    // every release counts, so the payload outlives them all but the
    // original, and the original frees it once (a lost count frees it early,
    // or never, which the address sanitizer reports).
    constexpr int kThreads = 4;
    constexpr int kCopies = 256;
    for (int round = 0; round < 100; ++round) {
        OstnetSharedPtrMessage origin;
        ASSERT_EQ(origin.create(make_bytes(64, 'r'), 64), 0);
        std::vector<OstnetSharedPtrMessage *> copies[kThreads];
        for (auto &list : copies)
            for (int i = 0; i < kCopies; ++i) list.push_back(origin.copy());
        ASSERT_EQ(origin.ref_count(), 1 + kThreads * kCopies);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (auto &list : copies) {
            threads.emplace_back([&ready, &list] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                for (OstnetSharedPtrMessage *m : list) delete m;
            });
        }
        for (auto &t : threads) t.join();
        ASSERT_EQ(origin.ref_count(), 1) << "round " << round;
        EXPECT_EQ(origin.data()[63], 'r') << "round " << round;
    }
}
