// A catalogue query's session collects the answer's parts from the moment
// it is entered, before the query goes out: parts that arrive before the
// asking task starts to wait are kept, a complete answer ends the wait at
// once, and a split answer ends after its last part's idle time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "device_manager.h"
#include "gb_device.h"

namespace {

using namespace std::chrono_literals;

gb28181::manscdp::CatalogResp part(int64_t sum, std::initializer_list<const char *> ids)
{
    gb28181::manscdp::CatalogResp r;
    r.Common.CmdType = "Catalog";
    r.Common.SN = 7;
    r.SumNum = sum;
    for (const char *id : ids) {
        gb28181::manscdp::CatalogDeviceListItem i;
        i.DeviceID = id;
        r.Items.push_back(i);
    }
    return r;
}

TEST(CatalogSessionTest, AnswerBeforeTheWaitIsKept)
{
    struct Case {
        const char *name;
        std::vector<gb28181::manscdp::CatalogResp> before;  // arrive before Wait
        size_t items;
        bool quick;  // complete: Wait returns without the idle time
    } cases[] = {
        {"whole answer in one part", {part(2, {"34020000001310000001", "34020000001310000002"})}, 2, true},
        {"split answer, both parts", {part(2, {"34020000001310000001"}), part(2, {"34020000001310000002"})}, 2, true},
        {"split answer, last part missing", {part(3, {"34020000001310000001"})}, 1, false},
        {"empty catalogue", {part(0, {})}, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gb28181::CatalogSession s("34020000001320000001", 1);
        for (const auto &p : c.before) EXPECT_TRUE(s.Append(p));
        auto t0 = std::chrono::steady_clock::now();
        gb28181::manscdp::CatalogResp got = s.Wait(c.quick ? 60s : 200ms);
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(got.Items.size(), c.items);
        EXPECT_EQ(got.Common.CmdType, "Catalog");
        if (c.quick) EXPECT_LT(took, 30s);
        else EXPECT_GE(took, 200ms);
        // Once over, a late part is not taken into it.
        EXPECT_FALSE(s.Append(part(3, {"34020000001310000003"})));
    }
}

TEST(CatalogSessionTest, PartsDuringTheWaitComplete)
{
    gb28181::CatalogSession s("34020000001320000001", 1);
    ASSERT_TRUE(s.Append(part(2, {"34020000001310000001"})));
    std::thread late([&] { s.Append(part(2, {"34020000001310000002"})); });
    gb28181::manscdp::CatalogResp got = s.Wait(60s);
    late.join();
    EXPECT_EQ(got.Items.size(), 2u);
}

// The same session without a waiting thread: what was gathered goes to the
// function once, at once when the answer is already complete, from the part
// that completes it, or when nothing came for the idle time (a part meanwhile
// starts the idle time again); a late part is not taken in.
TEST(CatalogSessionTest, ThenHandsTheAnswerOnOnce)
{
    struct Case {
        const char *name;
        std::vector<gb28181::manscdp::CatalogResp> before, after;  // around Then
        size_t items;
        bool idle;  // ended by the idle time, not by the last part
    } cases[] = {
        {"complete before Then", {part(1, {"34020000001310000001"})}, {}, 1, false},
        {"completed after Then", {part(2, {"34020000001310000001"})}, {part(2, {"34020000001310000002"})}, 2, false},
        {"last part missing", {}, {part(3, {"34020000001310000001"}), part(3, {"34020000001310000002"})}, 2, true},
        {"no answer", {}, {}, 0, true},
    };
    sip::Deadlines deadlines;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto s = std::make_shared<gb28181::CatalogSession>("34020000001320000001", 1);
        for (const auto &p : c.before) EXPECT_TRUE(s->Append(p));
        std::promise<gb28181::manscdp::CatalogResp> got;
        std::atomic<int> calls{0};
        const auto idle = c.idle ? 300ms : 60s;
        auto t0 = std::chrono::steady_clock::now();
        s->Then(deadlines, idle, [&](gb28181::manscdp::CatalogResp r) {
            if (++calls == 1) got.set_value(std::move(r));
        });
        for (const auto &p : c.after) EXPECT_TRUE(s->Append(p));
        auto answer = got.get_future();
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(answer.get().Items.size(), c.items);
        if (c.idle) {
            EXPECT_GE(took, idle);
        }
        EXPECT_FALSE(s->Append(part(3, {"34020000001310000003"})));
        EXPECT_EQ(calls.load(), 1);
    }
    // Shut down with a session still open: its idle check is dropped unrun
    // and nothing more is taken on.
    auto open = std::make_shared<gb28181::CatalogSession>("34020000001320000001", 1);
    std::atomic<int> ran{0};
    const size_t pending = deadlines.Pending();  // the idle checks of the sessions above that completed
    open->Then(deadlines, 60s, [&](gb28181::manscdp::CatalogResp) { ++ran; });
    EXPECT_EQ(deadlines.Pending(), pending + 1);
    deadlines.Stop();
    EXPECT_EQ(deadlines.Pending(), 0u);
    EXPECT_FALSE(deadlines.At(std::chrono::steady_clock::now(), [&] { ++ran; }));
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace

// Which MESSAGEs the SIP transport thread hands to the driver itself: the
// answers to our DeviceInfo and Catalog queries only, in the exact tags;
// keepalives (which write Redis) and everything else go to a worker.
TEST(CatalogSessionTest, OnlyAnswersToOurQueriesAreHandledOnTheTransport)
{
    const struct {
        const char *body;
        bool on_transport;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Response>\r\n<CmdType>Catalog</CmdType>\r\n<SN>1</SN>", true},
        {"<Response><CmdType>DeviceInfo</CmdType><SN>2</SN></Response>", true},
        {"<Notify><CmdType>Keepalive</CmdType><SN>3</SN></Notify>", false},
        {"<Notify><CmdType>Catalog</CmdType><SN>4</SN></Notify>", false},
        {"<Query><CmdType>Catalog</CmdType><SN>5</SN></Query>", false},
        {"<Response><CmdType>RecordInfo</CmdType><SN>6</SN></Response>", false},
        {"<Response><CmdType>DeviceStatus</CmdType><SN>7</SN></Response>", false},
        {"<Response><CmdType> Catalog </CmdType></Response>", false},
        {"<Response><CmdType>CatalogX</CmdType></Response>", false},
        {"", false},
    };
    for (auto &c : cases) EXPECT_EQ(c.on_transport, gb28181::AnswerToOurQuery(c.body)) << c.body;
}
