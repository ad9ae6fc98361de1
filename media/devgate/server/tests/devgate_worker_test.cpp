// devgate's workers: the disconnect-order rule, orders applied by real
// worker threads to the connections they hold, and hubs removed after their
// last connection left.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/tolm_config.h"
#include "devgate_test_util.h"
#include "devgate_worker.h"
#include "net/tolm_server.h"
#include "stream/source.h"

using namespace dgtest;

namespace {

// Tests the disconnect rule first as a plain function over a table, then through a running
// DevgateWorker that holds fake connections. Orders and connections are handed over from the test
// thread and taken up by the worker's thread, so results are awaited by polling and not read
// straight after the call. The fixture stops the worker before its members go away, and each
// connection is observed through its Probe because the worker deletes it.
DisconnectDeviceInfo device_order(const std::string &dev)
{
    DisconnectDeviceInfo o;
    o.disconnect_type = DisconnectDeviceInfo::DEVICE;
    o.device_id = dev;
    return o;
}

// The three flags choose which play modes are hit, and an empty user means that no user filter
// applies.
DisconnectDeviceInfo channel_order(const std::string &dev, int ch, const std::string &user, bool live, bool vod,
                                   bool talk)
{
    DisconnectDeviceInfo o;
    o.disconnect_type = DisconnectDeviceInfo::CHANNEL;
    o.device_id = dev;
    o.channel_id = ch;
    o.user_id = user;
    o.disconnect_live = live;
    o.disconnect_vod = vod;
    o.disconnect_talk = talk;
    return o;
}

}  // namespace

// Each row pairs an order with the facts of one session; role 1 is the client side and role 0 the
// device side. The rows differ from a matching one in a single fact where possible, so a failure
// points at the condition that broke. Note the asymmetry: a live order spares the device side,
// while vod and talk orders close it too.
TEST(DevgateOrder, WhichSessionsAnOrderCloses)
{
    struct Case {
        const char *name;
        DisconnectDeviceInfo order;
        const char *device;
        const char *user;
        int channel;
        const char *mode;
        int role;
        bool closes;
    } cases[] = {
        {"device: client live", device_order("D"), "D", "u", 1, "live", 1, true},
        {"device: device side", device_order("D"), "D", "", 1, "live", 0, true},
        {"device: other device", device_order("D"), "E", "u", 1, "live", 1, false},
        {"device: empty id never matches", device_order(""), "", "u", 1, "live", 1, false},
        {"live: client", channel_order("D", 1, "", true, false, false), "D", "u", 1, "live", 1, true},
        {"live: device side stays", channel_order("D", 1, "", true, false, false), "D", "u", 1, "live", 0, false},
        {"live flag does not touch vod", channel_order("D", 1, "", true, false, false), "D", "u", 1, "vod", 1,
         false},
        {"vod: client", channel_order("D", 1, "", false, true, false), "D", "u", 1, "vod", 1, true},
        {"vod: device side too", channel_order("D", 1, "", false, true, false), "D", "u", 1, "vod", 0, true},
        {"talk: device side", channel_order("D", 1, "", false, false, true), "D", "u", 1, "talk", 0, true},
        {"other channel", channel_order("D", 2, "", true, true, true), "D", "u", 1, "live", 1, false},
        {"user filter: same", channel_order("D", 1, "u", true, false, false), "D", "u", 1, "live", 1, true},
        {"user filter: other", channel_order("D", 1, "v", true, false, false), "D", "u", 1, "live", 1, false},
        {"no flag", channel_order("D", 1, "", false, false, false), "D", "u", 1, "live", 1, false},
        {"down is never a channel target", channel_order("D", 1, "", true, true, true), "D", "u", 1, "down", 1,
         false},
    };
    // A type that is neither of the two known ones must close nothing, even though the device id
    // matches.
    DisconnectDeviceInfo unknown = device_order("D");
    unknown.disconnect_type = 3;
    EXPECT_FALSE(devgate_order_matches(unknown, "D", "u", 1, PlayMode::live, 1));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(devgate_order_matches(c.order, c.device, c.user, c.channel, play_mode_of(c.mode), c.role), c.closes);
    }
}

class DevgateWorkerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(worker.init(), 0); }
    // The worker's thread has to end here, while the server and the worker object still exist.
    void TearDown() override { worker.stop(); }

    // Keeps the socket pair and the probe alive for as long as the test holds it. The connection
    // itself is left out because the worker may delete it at any time.
    struct Held {
        std::unique_ptr<Pair> pair;
        std::shared_ptr<Probe> probe;
    };
    Held add(const std::string &dev, int ch, const std::string &user, const std::string &mode, int role)
    {
        Held h{std::make_unique<Pair>(), std::make_shared<Probe>()};
        auto *c = new FakeConn(h.pair->a, &server, h.probe);
        // The facts are set before the hand-over, since the worker thread may read them as soon as
        // it has the connection.
        c->set_facts(dev, ch, user, mode, role);
        worker.add_new_conn(c);
        // Returning only after the start means that an order sent next finds this connection
        // already registered.
        EXPECT_TRUE(wait_for([&] { return h.probe->started.load(); }, 2000));
        return h;
    }

    // Declared first because the server is built from it. Members are destroyed in reverse order:
    // the worker, then the server, then this.
    TolmConfig config;

    TolmServer server{config};  // outlives the worker's connections
    DevgateWorker worker{4100, framework_source_creator()};
};

TEST_F(DevgateWorkerTest, ChannelOrderClosesLiveClientsButNotTheDeviceSession)
{
    // The five sessions differ from the order's target in one fact each, apart from the two
    // clients: dev_live in role, other_ch in channel, and vod_dev in mode as well as role.
    Held dev_live = add("D", 1, "", "live", 0);
    Held client_a = add("D", 1, "ua", "live", 1);
    Held client_b = add("D", 1, "ub", "live", 1);
    Held other_ch = add("D", 2, "ua", "live", 1);
    Held vod_dev = add("D", 1, "", "vod", 0);
    ASSERT_TRUE(wait_for([&] { return worker.get_conn_count() == 5; }, 2000));

    // No user is named, so both clients on channel 1 are closed whatever their user: 5 connections
    // become 3.
    worker.AddDisconnectEvent(channel_order("D", 1, "", true, false, false));
    ASSERT_TRUE(wait_for([&] { return client_a.probe->destroyed && client_b.probe->destroyed; }, 2000));
    EXPECT_EQ(client_a.probe->closes.load(), 1);
    EXPECT_FALSE(dev_live.probe->destroyed);
    EXPECT_FALSE(other_ch.probe->destroyed);
    EXPECT_FALSE(vod_dev.probe->destroyed);
    // Polled, because the worker may lower its count only after the destructor has set the flag.
    EXPECT_TRUE(wait_for([&] { return worker.get_conn_count() == 3; }, 1000));

    // A device order closes every session of the device, both sides, all modes.
    worker.AddDisconnectEvent(device_order("D"));
    ASSERT_TRUE(wait_for(
        [&] { return dev_live.probe->destroyed && other_ch.probe->destroyed && vod_dev.probe->destroyed; }, 2000));
    EXPECT_TRUE(wait_for([&] { return worker.get_conn_count() == 0; }, 1000));
}

TEST_F(DevgateWorkerTest, OrderActsOnlyOnTheConnectionsHeldDuringOnePass)
{
    // No connection has this device id yet, so the order finds nothing to close.
    worker.AddDisconnectEvent(device_order("LATE"));
    // Give the worker a few passes to take and drop the order.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // It would match the earlier order in full. If orders stayed queued, a device that reconnects
    // would be thrown out by an old one, and the second pause gives the worker time to show that.
    Held late = add("LATE", 1, "u", "live", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(late.probe->destroyed);
    EXPECT_EQ(late.probe->closes.load(), 0);
}

TEST_F(DevgateWorkerTest, UnusedHubGoesAboutFiveSecondsAfterItsLastConnectionLeft)
{
    // Built by hand instead of through add(), because on_start must be installed before the worker
    // gets the connection.
    Held h{std::make_unique<Pair>(), std::make_shared<Probe>()};
    auto *c = new FakeConn(h.pair->a, &server, h.probe);
    std::atomic<bool> found{false};
    // The lookup has to create the hub, since nothing else in this test does; a null result would
    // leave the later count of 0 without meaning.
    c->on_start = [&](FakeConn *self) {
        // On the worker thread, as a session does in its start.
        found = self->get_worker()->find("live", "S1") != nullptr;
    };
    worker.add_new_conn(c);
    ASSERT_TRUE(wait_for([&] { return h.probe->started.load(); }, 2000));
    // Safe to read once started is set, because start() runs the hook before it sets that flag.
    EXPECT_TRUE(found.load());
    close(h.pair->b);  // the peer goes: the connection closes and is deleted
    h.pair->b = -1;
    ASSERT_TRUE(wait_for([&] { return h.probe->destroyed.load(); }, 2000));
    // The hub had no device and no client: it is removed by the next
    // collections (each 5 s apart), well within 12 s.
    EXPECT_TRUE(wait_for([&] { return worker.get_source_count() == 0; }, 12000));
}

TEST_F(DevgateWorkerTest, ReceivedBytesAddUp)
{
    // The second call must add to the first and not replace it: 100 + 6400000 = 6400100.
    worker.calc_recv_data_bytes(100);
    worker.calc_recv_data_bytes(6400000);
    EXPECT_EQ(worker.get_recv_data_bytes(), 6400100u);
}
