// The registry checks of REGISTERs' digest answers that both gateways
// share: the guard's wait first, then a place among the checks in flight
// (per source address and in all) before the nonce is spent, a stale nonce
// refused without a place kept, the registry asked without a thread
// waiting on it (the verdict handed over later, from another thread), its
// verdict entered in the guard, and nothing admitted once stopping.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/registry_checks.h"
#include "stack/sip_clock.h"
#include "tests/support/socket_wait.h"

namespace {

using gb28181::gateway::RegistryCheckBounds;
using gb28181::gateway::RegistryChecks;
using gb28181::gateway::RegistryVerdict;
using Step = RegistryChecks::Step;
using namespace std::chrono_literals;

// A registry whose answers wait until released (then given from a thread
// of its own, as a client's loop gives them), and what followed them.
struct Registry {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int asked = 0;
    std::vector<std::pair<RegistryChecks::Verdict, RegistryVerdict>> held;
    std::vector<std::thread> answering;
    std::vector<std::pair<std::string, RegistryVerdict>> judged;
    ~Registry()
    {
        for (auto &t : answering) t.join();
    }
    RegistryChecks::Ask ask(RegistryVerdict v)
    {
        return [this, v](RegistryChecks::Verdict done) {
            std::lock_guard lk(m);
            ++asked;
            cv.notify_all();
            if (open)
                answering.emplace_back([done, v] { done(v); });
            else
                held.emplace_back(std::move(done), v);
        };
    }
    RegistryChecks::Then then(const std::string &id)
    {
        return [this, id](RegistryVerdict v, uint32_t) {
            std::lock_guard lk(m);
            judged.emplace_back(id, v);
            cv.notify_all();
        };
    }
    bool waitAsked(int n)
    {
        std::unique_lock lk(m);
        return cv.wait_for(lk, 20s, [&] { return asked >= n; });
    }
    bool waitJudged(size_t n)
    {
        std::unique_lock lk(m);
        return cv.wait_for(lk, 20s, [&] { return judged.size() >= n; });
    }
    void release()
    {
        std::lock_guard lk(m);
        open = true;
        for (auto &[done, v] : held) answering.emplace_back([done = std::move(done), v = v] { done(v); });
        held.clear();
        cv.notify_all();
    }
};

struct Rig {
    sip::stack::ManualClock clock;
    sip::digest::NonceStore nonces{60000, 1000, clock};
    sip::digest::GuessGuard guard;
    RegistryChecks checks;
    Registry registry;
    explicit Rig(RegistryCheckBounds b, sip::digest::GuessGuardOptions g = {})
        : guard(g, clock), checks(nonces, guard, b, "test-registry")
    {
    }
    ~Rig()
    {
        registry.release();
        checks.Stop();
    }
    // Every check admitted has finished, what follows its verdict included.
    bool idle()
    {
        return qorv::test::wait_for([this] { return checks.InFlight() == 0; }, 20000);
    }
    sip::AuthParam answer(const std::string &id)
    {
        sip::AuthParam a;
        a.Algorithm = "MD5";
        a.Username = id;
        a.Nonce = nonces.Issue(id);
        a.Response = std::string(32, 'a');
        return a;
    }
    RegistryChecks::Admission submit(const std::string &id, const std::string &source, const sip::AuthParam &a,
                                     RegistryVerdict v = RegistryVerdict::Refused)
    {
        return checks.Submit(id, source, a, registry.ask(v), registry.then(id));
    }
};

// Two places per address, three in all: the third of one address and the
// fourth of all are told to come back (503, the registry's Retry-After),
// keeping their nonces, which count once places are free again.
TEST(RegistryChecks, BoundsPerSourceAndInAllKeepTheNonceOfWhatIsRefused)
{
    Rig r({3, 2});
    struct Case {
        std::string id, source;
        Step step;
    } cases[] = {
        {"34020000001320000001", "10.0.0.1", Step::Checking}, {"34020000001320000002", "10.0.0.1", Step::Checking},
        {"34020000001320000003", "10.0.0.1", Step::Busy},     {"34020000001320000004", "10.0.0.2", Step::Checking},
        {"34020000001320000005", "10.0.0.3", Step::Busy},
    };
    std::vector<sip::AuthParam> busy;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        sip::AuthParam a = r.answer(c.id);
        RegistryChecks::Admission ad = r.submit(c.id, c.source, a);
        EXPECT_EQ(c.step, ad.step);
        if (ad.step == Step::Busy) {
            EXPECT_EQ(sip::digest::kRegistryUnavailableRetryAfter, ad.retry_after_s);
            busy.push_back(a);
        }
    }
    ASSERT_TRUE(r.registry.waitAsked(3));
    EXPECT_EQ(3u, r.checks.InFlight());
    r.registry.release();
    ASSERT_TRUE(r.registry.waitJudged(3));
    // What follows the verdict counts as in flight until it is done.
    EXPECT_TRUE(r.idle());
    // The refused ones come back with the same nonce and are judged.
    EXPECT_EQ(Step::Checking, r.submit(cases[2].id, cases[2].source, busy[0]).step);
    EXPECT_EQ(Step::Checking, r.submit(cases[4].id, cases[4].source, busy[1]).step);
    ASSERT_TRUE(r.registry.waitJudged(5));
}

// A nonce never issued, one issued to another id, one already spent, and a
// counted answer without its count are challenged afresh; none holds a
// place or reaches the registry.
TEST(RegistryChecks, StaleNoncesAreRefusedWithoutAPlaceOrARegistryCall)
{
    Rig r({1, 1});
    const std::string id = "34020000001320000001";
    sip::AuthParam spent = r.answer(id);
    EXPECT_EQ(Step::Checking, r.submit(id, "10.0.0.1", spent, RegistryVerdict::Accepted).step);
    r.registry.release();
    ASSERT_TRUE(r.registry.waitJudged(1));
    EXPECT_TRUE(r.idle());
    sip::AuthParam unknown = spent;
    unknown.Nonce = "AAAAAAAAAAAAAAAA";
    sip::AuthParam others = r.answer("34020000001320000002");
    sip::AuthParam uncounted = r.answer(id);
    uncounted.Qop = "auth";
    for (const sip::AuthParam *a : {&unknown, &others, &spent, &uncounted}) {
        EXPECT_EQ(Step::Stale, r.submit(id, "10.0.0.1", *a).step) << a->Nonce;
        EXPECT_EQ(0u, r.checks.InFlight());
    }
    EXPECT_EQ(1, r.registry.asked);
    // The other id's nonce is still its own.
    EXPECT_EQ(Step::Checking, r.submit("34020000001320000002", "10.0.0.9", others).step);
}

// A refusal counts for the guard: after the free failures the id waits
// (503 with the wait), before any place is taken; an unjudged check counts
// as nothing; an acceptance clears the id's count from its home.
TEST(RegistryChecks, VerdictsEnterTheGuard)
{
    sip::digest::GuessGuardOptions g;
    g.free_failures = 2;
    g.base_ms = 4000;
    Rig r({4, 4}, g);
    r.registry.release();
    const std::string id = "34020000001320000001";
    size_t judged = 0;
    auto judge = [&](RegistryVerdict v) {
        RegistryChecks::Admission a = r.submit(id, "10.0.0.5", r.answer(id), v);
        if (a.step == Step::Checking) {
            EXPECT_TRUE(r.registry.waitJudged(++judged));
        }
        EXPECT_TRUE(r.idle());
        return a;
    };
    EXPECT_EQ(Step::Checking, judge(RegistryVerdict::Unavailable).step);
    EXPECT_EQ(Step::Checking, judge(RegistryVerdict::Unavailable).step);
    EXPECT_EQ(Step::Checking, judge(RegistryVerdict::Refused).step);
    EXPECT_EQ(Step::Checking, judge(RegistryVerdict::Refused).step);
    RegistryChecks::Admission w = judge(RegistryVerdict::Accepted);
    EXPECT_EQ(Step::Wait, w.step);
    EXPECT_EQ(4000, w.wait_ms);
    EXPECT_EQ(4, w.retry_after_s);
    const int asked = r.registry.asked;
    r.clock.Advance(4000);
    EXPECT_EQ(Step::Checking, judge(RegistryVerdict::Accepted).step);
    EXPECT_EQ(asked + 1, r.registry.asked);
    // Its home address is clear again.
    EXPECT_EQ(Step::Checking, judge(RegistryVerdict::Accepted).step);
}

// Checks waiting on a stalled registry hold no thread each: 200 of them
// wait with the process's threads as they were (a thread per check before),
// and once the registry answers all 200 are judged on the pool's two.
TEST(RegistryChecks, ChecksWaitingOnTheRegistryHoldNoThread)
{
    auto threads = [] {
        size_t n = 0;
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
            (void)e;
            ++n;
        }
        return n;
    };
    RegistryCheckBounds b;
    b.in_flight = 200;
    b.per_source = 200;
    b.threads = 2;
    Rig r(b);
    const size_t before = threads();
    for (int i = 0; i < 200; ++i) {
        const std::string id = "340200000013200" + std::to_string(10000 + i);
        ASSERT_EQ(Step::Checking, r.submit(id, "10.0.0.1", r.answer(id), RegistryVerdict::Accepted).step);
    }
    ASSERT_TRUE(r.registry.waitAsked(200));
    EXPECT_EQ(200u, r.checks.InFlight());
    EXPECT_LE(threads(), before + 2);
    r.registry.release();
    ASSERT_TRUE(r.registry.waitJudged(200));
    EXPECT_TRUE(r.idle());
}

TEST(RegistryChecks, NothingIsAdmittedOnceStopped)
{
    Rig r({4, 4});
    r.registry.release();
    r.checks.Stop();
    const std::string id = "34020000001320000001";
    sip::AuthParam a = r.answer(id);
    EXPECT_EQ(Step::Busy, r.submit(id, "10.0.0.1", a).step);
    EXPECT_EQ(0, r.registry.asked);
    EXPECT_EQ(0u, r.checks.InFlight());
}

}  // namespace
