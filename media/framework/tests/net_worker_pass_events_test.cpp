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

#include "config/tolm_config.h"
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
    void on_send_pass_conn(TolmConnection *conn) override
    {
        if (m_in_pass && step) step(conn);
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
