// Worker threads with real sockets: hand-over from another thread, deletion
// after close, disconnect orders, HTTP answers and the Source map.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <memory>
#include <vector>
#include <thread>

#include "config/tolm_config.h"
#include "net/http_client.h"
#include "net/tolm_connection.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "net_test_util.h"
#include "stream/source.h"

using namespace nettest;

namespace {

using Pair = qorv::test::LocalSocketPair;

}  // namespace

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(worker.init(), 0); }
    void TearDown() override { worker.stop(); }

    TolmConfig config;

    TolmServer server{config};  // outlives the worker's connections
    TolmWorker worker{4000, false};
};

TEST_F(WorkerTest, ConnectionQueuedFromAnotherThreadStartsOnTheWorker)
{
    Pair p;
    auto probe = std::make_shared<ConnProbe>();
    auto *conn = new TestConn(p.a, &server, probe);
    auto t0 = std::chrono::steady_clock::now();
    worker.add_new_conn(conn);
    ASSERT_TRUE(wait_for([&] { return probe->started.load(); }, 1000));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 200) << "not started within one loop pass";
    pthread_t start_thread;
    {
        std::lock_guard<std::mutex> l(probe->mu);
        start_thread = probe->start_thread;
        EXPECT_EQ(probe->start_worker, &worker);
    }
    EXPECT_FALSE(pthread_equal(start_thread, pthread_self()));
    EXPECT_TRUE(wait_for([&] { return worker.get_conn_count() == 1; }, 500));

    // Its socket is now served by the worker's engine, on the worker thread.
    ASSERT_EQ(write(p.b, "hello", 5), 5);
    ASSERT_TRUE(wait_for([&] { return probe->all_data() == "hello"; }, 1000));
    std::lock_guard<std::mutex> l(probe->mu);
    ASSERT_FALSE(probe->parse_threads.empty());
    EXPECT_TRUE(pthread_equal(probe->parse_threads.back(), start_thread));
}

TEST_F(WorkerTest, ClosedConnectionIsDeletedAndItsTypeCounterGoesDown)
{
    Pair p;
    auto probe = std::make_shared<ConnProbe>();
    auto *conn = new TestConn(p.a, &server, probe, CONN_RTSP);
    worker.add_new_conn(conn);
    ASSERT_TRUE(wait_for([&] { return worker.get_conn_count_by_type(CONN_RTSP) == 1; }, 1000));
    EXPECT_EQ(worker.get_conn_count(), 1);
    close(p.b);  // the peer goes away: the read of 0 closes the connection
    p.b = -1;
    ASSERT_TRUE(wait_for([&] { return probe->destroyed.load(); }, 1000));
    EXPECT_EQ(probe->closes.load(), 1);
    EXPECT_EQ(worker.get_conn_count(), 0);
    EXPECT_EQ(worker.get_conn_count_by_type(CONN_RTSP), 0);
}

TEST_F(WorkerTest, DisconnectOrderClosesEveryPlayerOfTheUserButNotDeviceSuppliers)
{
    struct Player {
        const char *device, *user;
        int role;
        bool closes;
    };
    const Player players[] = {
        {"dev1", "U", TOLM_ROLE_CLIENT, true},
        {"dev2", "U", TOLM_ROLE_CLIENT, true},  // another device, same user
        {"dev3", "U", TOLM_ROLE_DEV, false},    // supplies media: never disconnected this way
        {"dev1", "V", TOLM_ROLE_CLIENT, false},
    };
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::shared_ptr<ConnProbe>> probes;
    for (const Player &s : players) {
        pairs.push_back(std::make_unique<Pair>());
        probes.push_back(std::make_shared<ConnProbe>());
        auto *conn = new TestConn(pairs.back()->a, &server, probes.back());
        conn->set_identity(s.device, "1", s.user, "lk");
        conn->set_role(s.role);
        worker.add_new_conn(conn);
    }
    ASSERT_TRUE(wait_for([&] { return worker.get_conn_count() == 4; }, 1000));
    worker.add_disconnect_events({{"dev1", "1", "U"}});
    ASSERT_TRUE(wait_for([&] { return probes[0]->destroyed && probes[1]->destroyed; }, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (size_t i = 0; i < probes.size(); i++) {
        EXPECT_EQ(probes[i]->destroyed.load(), players[i].closes) << i;
        EXPECT_EQ(probes[i]->closes.load(), players[i].closes ? 1 : 0) << i;
    }
    EXPECT_EQ(worker.get_conn_count(), 2);
}

TEST_F(WorkerTest, HttpAnswerReachesOnlyTheConnectionWithItsAddressAndLinkKey)
{
    Pair p;
    auto probe = std::make_shared<ConnProbe>();
    auto *conn = new TestConn(p.a, &server, probe);
    conn->set_identity("dev", "1", "U", "LK1");
    worker.add_new_conn(conn);
    ASSERT_TRUE(wait_for([&] { return probe->started.load(); }, 1000));

    auto make = [&](TolmConnection *to, const char *link) {
        auto *r = new HttpClientResp();
        r->m_conn = to;
        r->m_resp_status = 200;
        r->m_link_key = link;
        r->m_api_method = "get_url_by_time";
        r->m_body = "{\"code\":1000,\"msg\":\"ok\",\"data\":{\"url\":\"tolm://10.0.0.5:9000/vod/dev?token=x\"}}";
        return r;
    };
    // A stale link key (a new connection at the address of a deleted one)
    // and an address no connection has: both dropped.
    int other;
    worker.get_http_client()->add_resp_msg(make(conn, "OLD"));
    worker.get_http_client()->add_resp_msg(make(reinterpret_cast<TolmConnection *>(&other), "LK1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(probe->connect_calls.load(), 0);
    worker.get_http_client()->add_resp_msg(make(conn, "LK1"));
    ASSERT_TRUE(wait_for([&] { return probe->connect_calls.load() == 1; }, 1000));
    EXPECT_EQ(probe->closes.load(), 0);
}

TEST(WorkerSourceTest, SourceIsReusedAndRemovedAfterItWasIdleForAWhile)
{
    TolmConfig config;
    TolmServer server{config};
    TolmWorker worker(4100, false, framework_source_creator());
    worker.set_source_idle_timeout(200, 20);
    ASSERT_EQ(worker.init(), 0);

    // Source lookups run on the worker thread, from the connections' start.
    struct Seen {
        std::atomic<Source *> source{nullptr};
        std::atomic<int> count_before{-1};
    };
    auto start_with = [&](std::shared_ptr<Seen> seen, std::function<void(TestConn *, Source *)> extra) {
        Pair *p = new Pair();
        auto probe = std::make_shared<ConnProbe>();
        auto *conn = new TestConn(p->a, &server, probe);
        conn->on_start = [&worker, seen, extra](TestConn *c) {
            seen->count_before = (int)worker.get_source_count();
            Source *s = worker.find("live", "S1");
            seen->source = s;
            if (extra) extra(c, s);
        };
        worker.add_new_conn(conn);
        EXPECT_TRUE(wait_for([&] { return probe->started.load(); }, 1000));
        return std::unique_ptr<Pair>(p);
    };

    auto a = std::make_shared<Seen>(), b = std::make_shared<Seen>();
    auto pa = start_with(a, nullptr);
    auto pb = start_with(b, nullptr);
    ASSERT_NE(a->source.load(), nullptr);
    EXPECT_EQ(a->source.load(), b->source.load()) << "one Source per stream name";
    EXPECT_EQ(a->count_before.load(), 0);
    EXPECT_EQ(b->count_before.load(), 1);
    EXPECT_EQ(a->source.load()->get_stream_name(), "S1");
    EXPECT_EQ(a->source.load()->get_play_mode(), "live");

    // Nobody joined it: after the idle time it is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto c = std::make_shared<Seen>();
    auto pc = start_with(c, [](TestConn *conn, Source *s) { s->add_device_conn(conn); });
    EXPECT_EQ(c->count_before.load(), 0) << "the idle Source was not removed";

    // A Source with a device side stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto d = std::make_shared<Seen>();
    auto pd = start_with(d, nullptr);
    EXPECT_EQ(d->count_before.load(), 1);
    EXPECT_EQ(d->source.load(), c->source.load());
    worker.stop();
}

TEST(WorkerSourceTest, TheWorkerMakesItsHubsOnlyWithTheMakerItWasGiven)
{
    // Without a maker the worker keeps no hubs; with one, it asks it once
    // per stream name, with the play mode, the name and itself.
    TolmWorker bare(4150, false);
    EXPECT_EQ(bare.find("live", "S1"), nullptr);
    EXPECT_EQ(bare.get_source_count(), 0u);

    std::vector<std::string> asked;
    TolmWorker *asked_by = nullptr;
    auto maker = [&](const std::string &mode, const std::string &name, TolmWorker *w) -> WorkerStream * {
        asked.push_back(mode + "/" + name);
        asked_by = w;
        return framework_source_creator()(mode, name, w);
    };
    TolmWorker made(4151, false, maker);
    Source *s1 = made.find("vod", "S1");
    ASSERT_NE(s1, nullptr);
    EXPECT_EQ(made.find("vod", "S1"), s1);
    EXPECT_NE(made.find("live", "S2"), s1);
    EXPECT_EQ(asked, (std::vector<std::string>{"vod/S1", "live/S2"}));
    EXPECT_EQ(asked_by, &made);
    EXPECT_EQ(s1->get_worker(), &made);
    EXPECT_EQ(made.get_source_count(), 2u);
}

TEST_F(WorkerTest, FailedOutgoingConnectionIsStartedWithoutSocketAndDisposed)
{
    auto probe = std::make_shared<ConnProbe>();
    auto *conn = new TestConn(-1, &server, probe, CONN_TOLM);
    worker.add_bad_conn(conn);
    ASSERT_TRUE(wait_for([&] { return probe->destroyed.load(); }, 1000));
    EXPECT_TRUE(probe->started.load());
    EXPECT_EQ(worker.get_conn_count(), 0);
    EXPECT_EQ(worker.get_conn_count_by_type(CONN_TOLM), 0);
}

TEST(HttpClientQueueTest, RequestsAndAnswersAreSwappedOutWhole)
{
    // Not started: a running client thread would take the requests itself
    // the moment they are queued, and this looks at the queue alone.
    HttpClient client(7);
    for (int i = 0; i < 3; i++) {
        auto *m = new HttpClientMsg();
        m->m_api_method = "m" + std::to_string(i);
        client.add_new_msg(m);
    }
    EXPECT_EQ(client.pending_msg_count(), 3u);
    std::list<HttpClientMsg *> msgs;
    client.take_new_msgs(msgs);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs.front()->m_api_method, "m0");
    EXPECT_EQ(msgs.front()->m_client, &client);
    EXPECT_EQ(client.pending_msg_count(), 0u);
    for (auto *m : msgs) delete m;

    auto *r = new HttpClientResp();
    r->m_resp_status = 404;
    client.add_resp_msg(r);
    std::list<HttpClientResp *> resps;
    client.get_resp_msgs(resps);
    ASSERT_EQ(resps.size(), 1u);
    EXPECT_EQ(resps.front()->m_resp_status, 404);
    delete resps.front();
    resps.clear();
    client.get_resp_msgs(resps);
    EXPECT_TRUE(resps.empty());

    client.stop();
    client.add_new_msg(new HttpClientMsg());  // dropped (and freed) after stop
    EXPECT_EQ(client.pending_msg_count(), 0u);
}

TEST_F(WorkerTest, HttpAnswerGoesByConnectionIdNeverToALaterConnectionAtTheSameAddress)
{
    auto make = [](TolmConnection *to, uint64_t id, const char *link) {
        auto *r = new HttpClientResp();
        r->m_conn = to;
        r->m_conn_id = id;
        r->m_resp_status = 200;
        r->m_link_key = link;
        r->m_api_method = "get_url_by_time";
        r->m_body = "{\"code\":1000,\"msg\":\"ok\",\"data\":{\"url\":\"tolm://10.0.0.5:9000/vod/dev?token=x\"}}";
        return r;
    };
    // The first connection asks, then goes away before its answer comes.
    Pair p1;
    auto gone = std::make_shared<ConnProbe>();
    auto *first = new TestConn(p1.a, &server, gone);
    first->set_identity("dev", "1", "U", "LK");
    const uint64_t first_id = first->get_conn_id();
    worker.add_new_conn(first);
    ASSERT_TRUE(wait_for([&] { return gone->started.load(); }, 1000));
    close(p1.b);
    p1.b = -1;
    ASSERT_TRUE(wait_for([&] { return gone->destroyed.load(); }, 1000));

    // A new connection of the same link key (it may well sit at the same
    // address): the late answer names the old id and must not reach it.
    Pair p2;
    auto probe = std::make_shared<ConnProbe>();
    auto *second = new TestConn(p2.a, &server, probe);
    second->set_identity("dev", "1", "U", "LK");
    EXPECT_NE(second->get_conn_id(), first_id) << "ids are never reused";
    worker.add_new_conn(second);
    ASSERT_TRUE(wait_for([&] { return probe->started.load(); }, 1000));
    worker.get_http_client()->add_resp_msg(make(second, first_id, "LK"));
    // The answer for the second connection comes after the stale one: once
    // it arrived, the stale one was dropped.
    worker.get_http_client()->add_resp_msg(make(second, second->get_conn_id(), "LK"));
    ASSERT_TRUE(wait_for([&] { return probe->connect_calls.load() >= 1; }, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(probe->connect_calls.load(), 1);
    EXPECT_EQ(probe->closes.load(), 0);
}

TEST(WorkerIdleTest, IdleWorkerSleepsAndWakesForNewWork)
{
    TolmConfig config;
    TolmServer server{config};
    TolmWorker worker(4500, false);
    ASSERT_EQ(worker.init(), 0);
    ASSERT_TRUE(wait_for([&] { return worker.get_loop_passes() >= 1; }, 1000));
    // Nothing is due: a worker that polled every 15 ms would make about 20
    // passes here; a load on the machine can only make fewer.
    uint64_t before = worker.get_loop_passes();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(worker.get_loop_passes() - before, 2u);
    // Queued work still starts (the wake-up ends the sleep; how fast is
    // ConnectionQueuedFromAnotherThreadStartsOnTheWorker's matter), and a
    // worker with a connection to serve runs its send passes again.
    Pair p;
    auto probe = std::make_shared<ConnProbe>();
    worker.add_new_conn(new TestConn(p.a, &server, probe));
    ASSERT_TRUE(wait_for([&] { return probe->started.load(); }, 2000));
    before = worker.get_loop_passes();
    EXPECT_TRUE(wait_for([&] { return worker.get_loop_passes() - before >= 5; }, 2000));
    // A stop ends the sleep as well.
    worker.stop();
    EXPECT_FALSE(worker.is_running());
}

// One peer that asks (a byte here, a ping in a session) and never reads its
// answers, beside one that reads: the flooder is closed and deleted by the
// framework although its session ignores every queueing result, what the
// worker's connections hold stays under the bound of answers all along, and
// the reading peer goes on being answered.
TEST_F(WorkerTest, PeerThatAsksWithoutReadingIsClosedAndTheOtherIsStillAnswered)
{
    auto answer_each_byte = [](TestConn *c, char *, int len) {
        const char pong[8] = {0x04, 0x02, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < len; i++) c->add_send_data(pong, 8, 0x0402);  // result ignored on purpose
        return 0;
    };
    TcpPair bad_pair, good_pair;
    ASSERT_TRUE(make_tcp_pair(&bad_pair, 4096, 4096));
    ASSERT_TRUE(make_tcp_pair(&good_pair));
    auto bad_probe = std::make_shared<ConnProbe>(), good_probe = std::make_shared<ConnProbe>();
    auto *bad = new TestConn(bad_pair.a, &server, bad_probe);
    auto *good = new TestConn(good_pair.a, &server, good_probe);
    bad_pair.a = good_pair.a = -1;  // the connections' now
    bad->parser = answer_each_byte;
    good->parser = answer_each_byte;
    worker.add_new_conn(bad);
    worker.add_new_conn(good);
    ASSERT_TRUE(wait_for([&] { return bad_probe->started.load() && good_probe->started.load(); }, 2000));

    const uint64_t bound = (uint64_t)TOLM_MAX_QUEUED_CONTROLS * (8 + TOLM_QUEUED_MESSAGE_OVERHEAD);
    fcntl(bad_pair.b, F_SETFL, fcntl(bad_pair.b, F_GETFL) | O_NONBLOCK);
    std::string flood(64 * 1024, 'p');
    size_t sent = 0;
    uint64_t most = 0;
    // At most 16 MiB of requests (4 M answers without the bound), never a
    // read; the time limit is only a guard.
    auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!bad_probe->destroyed.load() && sent < 16u * 1024u * 1024u && std::chrono::steady_clock::now() < guard) {
        ssize_t n = send(bad_pair.b, flood.data(), flood.size(), MSG_NOSIGNAL);
        if (n > 0) sent += (size_t)n;
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;  // reset: closed
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        most = std::max(most, worker.get_queued_bytes());
    }
    EXPECT_TRUE(wait_for([&] { return bad_probe->destroyed.load(); }, 5000)) << "sent " << sent;
    EXPECT_EQ(bad_probe->closes.load(), 1);
    EXPECT_LE(most, bound) << "queued by the worker's connections";
    EXPECT_GT(sent, (size_t)TOLM_MAX_QUEUED_CONTROLS);

    // The reading peer is answered as before.
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(send(good_pair.b, "abc", 3, MSG_NOSIGNAL), 3);
        EXPECT_EQ(read_some(good_pair.b, 24, 3000).size(), 24u) << round;
    }
    EXPECT_FALSE(good_probe->destroyed.load());
    EXPECT_TRUE(wait_for([&] { return worker.get_conn_count() == 1; }, 1000));
}

namespace {

// Counts the answers that reach it.
class AnswerConn : public TestConn {
public:
    using TestConn::TestConn;
    int process_http_client_resp(HttpClientResp *) override
    {
        answers++;
        return 0;
    }
    int answers = 0;
};

}  // namespace

// What becomes of a closed connection with a request still out, by policy
// and role.  The framework's default deletes it in the send pass that finds
// it closed; a policy that keeps closed connections while they are
// referenced keeps it (out of the counts) until its answer was handled,
// hands that answer to a closed session but not to a closed device side,
// and deletes it in the housekeeping pass after.  The passes run by hand on
// a worker without a thread.
TEST(WorkerPolicyTest, AClosedConnectionWithARequestOutIsKeptOnlyUnderThatPolicy)
{
    const struct {
        const char *name;
        bool keep;
        int role;
        int answers;
    } cases[] = {
        {"default deletes at once", false, TOLM_ROLE_CLIENT, 0},
        {"kept session gets its answer", true, TOLM_ROLE_CLIENT, 1},
        {"kept device side does not", true, TOLM_ROLE_DEV, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TolmConfig config;
        TolmServer server{config};
        TolmWorkerPolicy policy;
        policy.keep_closed_while_referenced = c.keep;
        TolmWorker worker(4800, false, nullptr, policy);
        Pair p;
        auto probe = std::make_shared<ConnProbe>();
        auto *conn = new AnswerConn(p.a, &server, probe, CONN_TOLM);
        conn->set_identity("dev", "1", "U", "LK");
        conn->set_role(c.role);
        const uint64_t id = conn->get_conn_id();
        conn->start(&worker);
        ASSERT_EQ(conn->queue_http_request(new HttpClientMsg()), 0);

        conn->conn_close();
        worker.do_send();
        EXPECT_EQ(worker.get_conn_count(), 0);
        EXPECT_EQ(worker.get_conn_count_by_type(CONN_TOLM), 0);
        EXPECT_EQ(probe->destroyed.load(), !c.keep);
        EXPECT_EQ(worker.get_delayed_count(), c.keep ? 1u : 0u);
        worker.run_check_pass();
        EXPECT_EQ(probe->destroyed.load(), !c.keep) << "deleted while its request was out";

        auto *resp = new HttpClientResp();
        resp->m_conn = conn;
        resp->m_conn_id = id;
        resp->m_link_key = "LK";
        resp->m_resp_status = 200;
        worker.get_http_client()->add_resp_msg(resp);
        worker.deliver_http_answers();
        if (c.keep) {
            EXPECT_EQ(conn->answers, c.answers);
        }
        worker.run_check_pass();
        EXPECT_TRUE(probe->destroyed.load());
        EXPECT_EQ(worker.get_delayed_count(), 0u);
    }
}

// A variant's pace: while it serves a connection, a worker built with a
// pause before each wait makes its passes no faster than the pause allows,
// and its idle loop still sleeps (the housekeeping is its only timer).
TEST(WorkerPolicyTest, ABusyPauseSpacesThePassesAndAnIdleWorkerStillSleeps)
{
    TolmConfig config;
    TolmServer server{config};
    TolmWorkerPolicy policy;
    policy.busy_pause_ms = 20;
    policy.busy_wait_ms = 0;
    policy.send_pass_ms = 10;
    TolmWorker worker(4900, false, nullptr, policy);
    ASSERT_EQ(worker.init(), 0);
    ASSERT_TRUE(wait_for([&] { return worker.get_loop_passes() >= 1; }, 1000));
    uint64_t before = worker.get_loop_passes();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(worker.get_loop_passes() - before, 2u) << "an idle worker polls";

    Pair p;
    auto probe = std::make_shared<ConnProbe>();
    worker.add_new_conn(new TestConn(p.a, &server, probe));
    ASSERT_TRUE(wait_for([&] { return worker.get_conn_count() == 1; }, 2000));
    // Busy with a wait of 0: without the pause this loop would spin; with it
    // a pass takes at least 20 ms however fast the machine is.
    before = worker.get_loop_passes();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for([&] { return worker.get_loop_passes() - before >= 5; }, 3000));
    uint64_t passes = worker.get_loop_passes() - before;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LE(passes, (uint64_t)(ms / 20 + 2)) << passes << " passes in " << ms << " ms";
    worker.stop();
}

namespace {

// A connection that says whether it is quiet and counts the send passes
// that visit it (each visit runs its keep-alive check).
class QuietConn : public TestConn {
public:
    QuietConn(int fd, TolmServer *server, std::shared_ptr<ConnProbe> probe) : TestConn(fd, server, std::move(probe))
    {
        keep_alive = [this](TestConn *) { visits++; };
    }
    bool is_quiet() const override { return quiet && get_fd() >= 0; }
    bool quiet = true;
    int visits = 0;
};

}  // namespace

// Under a policy that skips quiet connections the send pass visits only
// the others, new ones and woken ones; it still walks every connection
// when its period is over and at the very pass where a quiet one's
// time-out passes, so that time-outs close as they do when every pass
// visits every connection.  Passes run by hand with the worker's clock set.
TEST(WorkerPolicyTest, QuietConnectionsAreVisitedWhenWokenOrDueAndTimeOutOnTime)
{
    TolmConfig config;
    TolmServer server{config};
    TolmWorkerPolicy policy;
    policy.send_pass_skips_quiet = true;
    policy.quiet_walk_ms = 1000;
    TolmWorker worker(5000, false, nullptr, policy);
    server.set_current_ms(0);  // the connections' clocks start at 0
    Pair pa, pb, pc;
    auto pra = std::make_shared<ConnProbe>(), prb = std::make_shared<ConnProbe>(), prc = std::make_shared<ConnProbe>();
    auto *quiet = new QuietConn(pa.a, &server, pra);
    auto *busy = new QuietConn(pb.a, &server, prb);
    busy->quiet = false;
    auto *timed = new QuietConn(pc.a, &server, prc);
    timed->set_timeouts(300, 60000);  // its receive time-out passes after 300 ms
    worker.set_current_ms(0);
    for (QuietConn *c : {quiet, busy, timed}) c->start(&worker);

    worker.do_send();  // new connections: all visited
    EXPECT_EQ(quiet->visits, 1);
    EXPECT_EQ(busy->visits, 1);
    EXPECT_EQ(timed->visits, 1);

    worker.set_current_ms(100);
    worker.do_send();
    EXPECT_EQ(quiet->visits, 1) << "a quiet connection was visited";
    EXPECT_EQ(busy->visits, 2);

    worker.wake_for_send_pass(quiet);
    worker.wake_for_send_pass(busy);  // not quiet: visited once, as always
    worker.set_current_ms(150);
    worker.do_send();
    EXPECT_EQ(quiet->visits, 2) << "a woken connection was not visited";
    EXPECT_EQ(busy->visits, 3);

    worker.set_current_ms(300);  // the time-out has not passed yet
    worker.do_send();
    EXPECT_EQ(prc->closes.load(), 0);
    EXPECT_EQ(timed->visits, 1);
    worker.set_current_ms(301);  // now it has: the pass walks everyone
    worker.do_send();
    EXPECT_EQ(prc->closes.load(), 1);
    EXPECT_TRUE(prc->destroyed.load());
    EXPECT_EQ(quiet->visits, 3);
    EXPECT_EQ(worker.get_conn_count(), 2);

    // Closed while quiet: deleted by the pass after it was woken.
    worker.set_current_ms(400);
    quiet->conn_close();
    worker.wake_for_send_pass(quiet);
    worker.do_send();
    EXPECT_TRUE(pra->destroyed.load());
    EXPECT_EQ(worker.get_conn_count(), 1);

    // A connection that stops being quiet between walks waits for the
    // next walk unless woken: the period bounds that wait.
    auto prd = std::make_shared<ConnProbe>();
    Pair pd;
    auto *late = new QuietConn(pd.a, &server, prd);
    late->start(&worker);
    worker.set_current_ms(500);
    worker.do_send();
    EXPECT_EQ(late->visits, 1);
    worker.set_current_ms(1300);
    worker.do_send();
    EXPECT_EQ(late->visits, 1);
    worker.set_current_ms(1302);  // a period after the walk at 301
    worker.do_send();
    EXPECT_EQ(late->visits, 2);
    EXPECT_EQ(busy->visits, 9);
}

namespace {

// A quiet connection with a timer of its own: due every `period` ms from
// its last visit on (as a keep-alive or a receiver report is).
class TimerConn : public QuietConn {
public:
    TimerConn(int fd, TolmServer *server, std::shared_ptr<ConnProbe> probe, uint64_t period)
        : QuietConn(fd, server, std::move(probe)), period(period)
    {
        keep_alive = [this](TestConn *) {
            visits++;
            last_visit = get_current_ms();
        };
    }
    uint64_t visit_due_ms() const override { return std::min(timeout_due_ms(), last_visit + period); }
    uint64_t period;
    uint64_t last_visit = 0;
};

}  // namespace

// With visit_due_alone a pass visits the quiet connections whose own time
// has come and no other: with many connections each due every few seconds
// the passes do not turn into walks of them all.  Time-outs still close on
// time, and the period's walk still visits everyone.
TEST(WorkerPolicyTest, QuietConnectionsDueAreVisitedAlone)
{
    TolmConfig config;
    TolmServer server{config};
    TolmWorkerPolicy policy;
    policy.send_pass_skips_quiet = true;
    policy.visit_due_alone = true;
    policy.quiet_walk_ms = 1000;
    TolmWorker worker(5100, false, nullptr, policy);
    server.set_current_ms(0);
    worker.set_current_ms(0);
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::shared_ptr<ConnProbe>> probes;
    auto pair = [&]() {
        pairs.push_back(std::make_unique<Pair>());
        return pairs.back()->a;
    };
    auto probe = [&]() {
        probes.push_back(std::make_shared<ConnProbe>());
        return probes.back();
    };
    std::vector<QuietConn *> quiet;
    for (int i = 0; i < 20; ++i) quiet.push_back(new QuietConn(pair(), &server, probe()));
    auto *timer = new TimerConn(pair(), &server, probe(), 100);
    auto timedProbe = probe();
    auto *timed = new QuietConn(pair(), &server, timedProbe);
    timed->set_timeouts(300, 60000);
    for (QuietConn *c : quiet) c->start(&worker);
    timer->start(&worker);
    timed->start(&worker);

    worker.do_send();  // new: all visited once
    auto quiet_visits = [&]() {
        int n = 0;
        for (QuietConn *c : quiet) n += c->visits;
        return n;
    };
    EXPECT_EQ(quiet_visits(), 20);
    EXPECT_EQ(timer->visits, 1);

    // Every 30 ms up to 990: the timer's connection at 100, 200, ... alone;
    // the time-out closes at the pass after 300.
    for (uint64_t t = 30; t < 1000; t += 30) {
        worker.set_current_ms(t);
        worker.do_send();
    }
    EXPECT_EQ(quiet_visits(), 20) << "quiet connections were walked for another's time";
    EXPECT_EQ(timer->visits, 1 + 8) << "its own time: visited at 120, 240, ..., 960 (every due it set)";
    EXPECT_EQ(timedProbe->closes.load(), 1);
    EXPECT_TRUE(timedProbe->destroyed.load());
    EXPECT_EQ(worker.get_conn_count(), 21);

    // The period's walk.
    worker.set_current_ms(1001);
    worker.do_send();
    EXPECT_EQ(quiet_visits(), 40);
    EXPECT_EQ(timer->visits, 10);

    // Woken between: visited at the next pass, alone.
    worker.wake_for_send_pass(quiet[3]);
    worker.set_current_ms(1031);
    worker.do_send();
    EXPECT_EQ(quiet[3]->visits, 3);
    EXPECT_EQ(quiet_visits(), 41);
}

namespace {

// A variant with an inbox of its own (one flag here): posters queue work on
// other threads, the loop pass takes it, and the send passes are counted so
// that the test can tell which pass took what.
class InboxWorker : public TolmWorker {
public:
    explicit InboxWorker(int log) : TolmWorker(log, false) {}

    // A poster: queues, then wakes the worker as the variants do.
    bool post()
    {
        posted_at_send.store(send_passes.load());
        pending.store(true);
        return wake_unless_passing_soon();
    }

    std::atomic<bool> pending{false};
    std::atomic<uint64_t> taken{0};
    std::atomic<uint64_t> send_passes{0};
    std::atomic<uint64_t> posted_at_send{0};
    std::atomic<uint64_t> taken_at_send{0};

protected:
    bool has_pending_work() const override { return pending.load(); }
    void on_loop_pass(uint64_t) override
    {
        if (!pending.exchange(false)) return;
        taken_at_send.store(send_passes.load());
        taken.fetch_add(1);
    }
    void on_send_pass_begin() override { send_passes.fetch_add(1); }
};

}  // namespace

// While a worker serves connections it passes at least once before each
// send pass, and what it queues for them leaves no sooner than that pass:
// work posted for it then rides on that pass without a wake-up of its own
// (posters on a camera library's threads would otherwise wake it for
// nearly every frame).  A worker with nothing to serve sleeps long and is
// woken.
TEST(WorkerWakeTest, PostsRideOnTheBusyPaceAndWakeOnlyASleepingWorker)
{
    TolmConfig config;
    TolmServer server{config};
    InboxWorker worker(5100);
    ASSERT_EQ(worker.init(), 0);
    ASSERT_TRUE(wait_for([&] { return worker.get_loop_passes() >= 1; }, 1000));

    // Idle: woken.  A post that lands while the worker is still in the
    // bookkeeping of a pass rides on that pass instead, so of a few posts
    // at least one finds it asleep.
    const uint64_t idle_wakeups = worker.get_engine()->get_wakeups();
    int woke = 0;
    for (int i = 0; i < 3; i++) {
        const uint64_t before = worker.taken.load();
        if (worker.post()) woke++;
        ASSERT_TRUE(wait_for([&] { return worker.taken.load() > before; }, 3000));
    }
    EXPECT_GE(woke, 1);
    EXPECT_GE(worker.get_engine()->get_wakeups(), idle_wakeups + (uint64_t)woke);

    // Serving a connection: no post wakes it, and each is taken before the
    // send pass after the one running when it was posted.
    Pair p;
    auto probe = std::make_shared<ConnProbe>();
    worker.add_new_conn(new TestConn(p.a, &server, probe));
    ASSERT_TRUE(wait_for([&] { return worker.get_conn_count() == 1; }, 2000));
    // The pass that started it has set the pace.
    const uint64_t passes = worker.get_loop_passes();
    ASSERT_TRUE(wait_for([&] { return worker.get_loop_passes() >= passes + 2; }, 2000));
    const uint64_t busy_wakeups = worker.get_engine()->get_wakeups();
    for (int i = 0; i < 20; i++) {
        const uint64_t before = worker.taken.load();
        EXPECT_FALSE(worker.post()) << "post " << i;
        ASSERT_TRUE(wait_for([&] { return worker.taken.load() > before; }, 3000));
        EXPECT_LE(worker.taken_at_send.load(), worker.posted_at_send.load() + 1) << "post " << i;
    }
    EXPECT_EQ(worker.get_engine()->get_wakeups(), busy_wakeups);
    worker.stop();
}
