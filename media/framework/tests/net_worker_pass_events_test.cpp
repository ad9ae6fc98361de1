// A worker whose send pass also serves what is ready every few connections
// (TolmWorkerPolicy::events_every_conns): a read and a hand-over that arrive
// while the pass is busy with one connection are served before the pass
// reaches the next one, not after the pass.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "config/tolm_config.h"
#include "net/socket_connection.h"
#include "net/tolm_connection.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "net_test_util.h"

using namespace nettest;

namespace {

using Pair = qorv::test::LocalSocketPair;

// Runs the test's steps on the worker thread: at each connection's turn in
// the first send pass that begins once armed.
class StepWorker : public TolmWorker {
public:
    explicit StepWorker(const TolmWorkerPolicy &policy) : TolmWorker(4100, false, nullptr, policy) {}

    std::atomic<bool> armed{false};
    std::atomic<bool> done{false};
    std::function<void(TolmConnection *)> step;  // set before init

protected:
    void on_send_pass_begin() override
    {
        if (armed.load() && !done.load() && !m_in_pass) m_in_pass = true;
    }
    void on_send_pass_conn(SocketConnection *conn) override
    {
        if (m_in_pass && step) step(dynamic_cast<TolmConnection *>(conn));
    }
    void on_send_pass_end() override
    {
        if (!m_in_pass) return;
        m_in_pass = false;
        done.store(true);
    }

private:
    bool m_in_pass = false;  // worker thread
};

struct Case {
    const char *name;
    uint32_t every;
    bool served_in_pass;
};

class WorkerPassEvents : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(WorkerPassEvents, AReadAndAHandOverDuringAPassAreServedBeforeTheNextConnection)
{
    const Case &c = GetParam();
    // Everything the worker thread touches is declared before the worker,
    // whose destruction stops the thread first.
    TolmConfig config;
    TolmServer server{config};
    Pair pa, pb, pz;
    auto probe_a = std::make_shared<ConnProbe>();
    auto probe_b = std::make_shared<ConnProbe>();
    auto probe_z = std::make_shared<ConnProbe>();
    // The first of a and b the pass comes to writes to the other one's peer
    // and hands z over; at the other one's turn the test looks at both.
    TolmConnection *first = nullptr;
    std::atomic<bool> other_read{false}, z_started{false}, checked{false};
    TolmWorkerPolicy policy;
    policy.events_every_conns = c.every;
    StepWorker worker(policy);
    auto *a = new TestConn(pa.a, &server, probe_a);
    auto *b = new TestConn(pb.a, &server, probe_b);
    auto *z = new TestConn(pz.a, &server, probe_z);
    worker.step = [&](TolmConnection *conn) {
        if (conn != a && conn != b) return;
        if (first == nullptr) {
            first = conn;
            ASSERT_EQ(write(conn == a ? pb.b : pa.b, "ping", 4), 4);
            worker.add_new_conn(z);
            return;
        }
        if (conn == first || checked.load()) return;
        other_read.store((conn == a ? probe_a : probe_b)->all_data() == "ping");
        z_started.store(probe_z->started.load());
        checked.store(true);
    };
    ASSERT_EQ(worker.init(), 0);
    worker.add_new_conn(a);
    worker.add_new_conn(b);
    ASSERT_TRUE(wait_for([&] { return probe_a->started.load() && probe_b->started.load(); }, 2000));
    worker.armed.store(true);
    ASSERT_TRUE(wait_for([&] { return worker.done.load(); }, 2000));
    ASSERT_TRUE(checked.load()) << "the pass did not come to both connections";
    EXPECT_EQ(other_read.load(), c.served_in_pass);
    EXPECT_EQ(z_started.load(), c.served_in_pass);
    // Served by the end in either case.
    EXPECT_TRUE(wait_for([&] { return probe_z->started.load(); }, 2000));
    worker.stop();
}

INSTANTIATE_TEST_SUITE_P(Policies, WorkerPassEvents,
                         ::testing::Values(Case{"EveryConnection", 1, true}, Case{"OnlyBetweenPasses", 0, false}),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

namespace {

// A plain socket: no stream, no role, no token, nothing of the Tolm
// exchange.  It answers each read with the bytes read and closes on "bye".
class EchoSocket : public SocketConnection {
public:
    EchoSocket(int fd, std::atomic<int> *started, std::atomic<int> *deleted)
        : SocketConnection(fd, 4101, CONN_RTSP, nullptr), m_started(started), m_deleted(deleted)
    {
    }
    ~EchoSocket() override { m_deleted->fetch_add(1); }
    int start(TolmWorker *worker) override
    {
        m_worker = worker;
        m_last_recv_ms = get_current_ms();
        m_last_send_ms = m_last_recv_ms;
        m_started->fetch_add(1);
        return m_fd < 0 ? -1 : 0;
    }
    void conn_close() override
    {
        clear_fd();
        if (TolmWorker *w = get_worker()) w->wake_for_send_pass(this);
    }
    int parse_message(char *data, int len) override
    {
        if (std::string(data, (size_t)len) == "bye") return -1;
        return add_send_data(data, len, 0x2201);
    }

private:
    std::atomic<int> *m_started;
    std::atomic<int> *m_deleted;
};

static_assert(!std::is_base_of_v<TolmConnection, EchoSocket>, "a plain socket carries no stream");

} // namespace

// The worker serves a plain socket as it serves a stream connection: starts
// it, reads it from its engine, writes what it queued in its send pass, and
// deletes it once it closed, while a stream connection beside it lives on.
TEST(WorkerPlainSocket, IsStartedReadWrittenAndDeletedLikeAnyConnection)
{
    TolmConfig config;
    TolmServer server{config};
    Pair pe, pt;
    std::atomic<int> started{0}, deleted{0};
    auto probe = std::make_shared<ConnProbe>();
    TolmWorkerPolicy policy;
    StepWorker worker(policy);
    ASSERT_EQ(worker.init(), 0);
    auto *echo = new EchoSocket(pe.a, &started, &deleted);
    auto *stream = new TestConn(pt.a, &server, probe);
    worker.add_new_conn(echo);
    worker.add_new_conn(stream);
    ASSERT_TRUE(wait_for([&] { return started.load() == 1 && probe->started.load(); }, 2000));
    ASSERT_EQ(write(pe.b, "hello", 5), 5);
    EXPECT_EQ(read_some(pe.b, 5, 2000), "hello");
    ASSERT_EQ(write(pe.b, "bye", 3), 3);
    ASSERT_TRUE(wait_for([&] { return deleted.load() == 1; }, 2000)) << "the closed plain socket was not deleted";
    // Its peer sees the close.
    EXPECT_TRUE(peer_closed(pe.b, 2000));
    // The stream connection beside it lives on.
    ASSERT_EQ(write(pt.b, "ping", 4), 4);
    EXPECT_TRUE(wait_for([&] { return probe->all_data() == "ping"; }, 2000));
    worker.stop();
}
