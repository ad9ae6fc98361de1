// The vendor platform manager against the fake NvxPro platform over HTTPS,
// with a manual clock: platforms added, restored from the registry and
// removed; logins, login notices, keepalive with its failure limit, the
// status check's new logins, re-login after the fake expires the session.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "log/log.h"
#include "nvxpro_manager.h"
#include "manual_scheduler.h"
#include "tests/support/fake_nvxpro.h"

using namespace federator::nvxpro;
using federator::nvxpro::test::ManualScheduler;
using qorv::test::FakeNvxPro;

namespace {

const char *kUser = "gateway";
const char *kPassword = "S3cret-Pa55-word";
// In seconds of the manual clock. Keepalives fall at 20, 40 and 60 s and status checks at 30 and
// 60 s, so a third failed keepalive lands on the second check; the tests that count either depend
// on this relation.
constexpr int kKeepalive = 20, kCheck = 30, kReport = 60;

// Records what the manager tells its host and fails on request. Each override takes mu; a call is
// recorded before its scripted failure is decided, so the vectors count attempts, refused ones
// included.
class FakeHost : public NvxProHost {
public:
    Error GetPlatformList(const std::string &key, std::vector<FleetregPlatform> &out) override
    {
        std::lock_guard<std::mutex> g(mu);
        listQueries.push_back(key);
        // With listFailures = 2 the first two queries fail and the third fills out, leaving three
        // entries in listQueries.
        if (listFailures > 0) {
            --listFailures;
            return Error::New("registry unreachable");
        }
        out = list;
        return Error();
    }
    Error GetStreamTransportMode(const std::string &id, std::string &mode) override
    {
        std::lock_guard<std::mutex> g(mu);
        modeQueries.push_back(id);
        if (modeFails) return Error::New("transportMode empty");
        mode = "UDP";
        return Error();
    }
    Error NotifyLogin(int64_t, const PlatformFields &info) override
    {
        // The hook is copied under the lock and called after it is released. A hook that deletes
        // the platform can lead back into NotifyLogout or AfterLogout, which lock mu again, and a
        // std::mutex locked twice by one thread deadlocks.
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> g(mu);
            logins.push_back(info.PlatformID);
            hook = onLogin;
            // A failing notice returns here, so the attempt is in logins but the hook does not
            // run.
            if (loginNoticeFails) return Error::New("mq: message buffer queue is full");
        }
        if (hook) hook();
        return Error();
    }
    Error NotifyLogout(int64_t, const PlatformFields &info) override
    {
        std::lock_guard<std::mutex> g(mu);
        logouts.push_back(info.PlatformID);
        return Error();
    }
    Error ReportServiceInfo(const std::string &key, int64_t n) override
    {
        std::lock_guard<std::mutex> g(mu);
        reports.emplace_back(key, n);
        return Error();
    }
    void AfterLogin(int64_t, PlatformNvxPro &p) override
    {
        std::lock_guard<std::mutex> g(mu);
        followUps.push_back(p.Info().PlatformID);
    }
    void AfterLogout(int64_t, PlatformNvxPro &p, bool removed) override
    {
        std::lock_guard<std::mutex> g(mu);
        // The suffix keeps the two ways of going offline apart: a deletion gives "plat-1:removed",
        // a platform given up after failed keepalives "plat-1:lost".
        offline.push_back(p.Info().PlatformID + (removed ? ":removed" : ":lost"));
    }

    std::mutex mu;
    std::vector<FleetregPlatform> list;
    int listFailures = 0;
    bool modeFails = false, loginNoticeFails = false;
    std::function<void()> onLogin;
    std::vector<std::string> listQueries, modeQueries, logins, logouts, followUps, offline;
    std::vector<std::pair<std::string, int64_t>> reports;
};

// Collects log text from construction to destruction, so it has to be created before the action
// whose messages a test counts.
class LogLines {
public:
    LogLines()
    {
        svc::log::SetLevel(0);
        m_id = svc::log::AddObserver([this](int, const std::string &m) {
            std::lock_guard<std::mutex> g(m_mu);
            m_text += m + "\n";
        });
    }
    // The observer holds this. The destructor's body runs before m_text and m_mu are destroyed, so
    // it is removed while they still exist.
    ~LogLines() { svc::log::RemoveObserver(m_id); }
    size_t count(const std::string &s)
    {
        std::lock_guard<std::mutex> g(m_mu);
        size_t n = 0;
        // Searches on from p + 1, so overlapping matches count as well: "aa" is found twice in
        // "aaa". Several hits within one message are counted separately.
        for (size_t p = m_text.find(s); p != std::string::npos; p = m_text.find(s, p + 1)) ++n;
        return n;
    }
    std::string text()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_text;
    }

private:
    int m_id = 0;
    std::mutex m_mu;
    std::string m_text;
};

// One fake server serves the whole suite, while the scheduler, the host and the manager are new
// for each test. mgr is declared last because it is built on host and sched and has to go before
// them.
class NvxProManager : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fake = new FakeNvxPro(kUser, kPassword);
        ASSERT_EQ(fake->start(), 0);
    }
    static void TearDownTestSuite()
    {
        delete fake;
        fake = nullptr;
    }
    void SetUp() override
    {
        // The fake outlives the single test, so what the previous one scripted is undone here.
        // Without clear_requests the login and keepalive counts would include earlier tests.
        fake->set_login_code(std::nullopt);
        fake->set_keepalive_code(std::nullopt);
        fake->set_password(kPassword);
        fake->clear_requests();
        NvxProSettings s;
        s.keepaliveInterval = kKeepalive;
        s.checkInterval = kCheck;
        s.reportInterval = kReport;
        s.lanIP = "10.1.2.3";
        s.wrapper.caCertFile = fake->ca_file();
        mgr = std::make_unique<PlatformNvxProManager>(host, sched, s);
    }
    // Ends the manager while the fake server is still up and before the fixture's host and
    // scheduler are destroyed.
    void TearDown() override { mgr.reset(); }
    PlatformFields info(const std::string &id, const std::string &version = kSoftwareV810)
    {
        PlatformFields i;
        i.PlatformID = id;
        i.PlatformIP = "127.0.0.1";
        i.PlatformPort = fake->port();
        i.Username = kUser;
        i.Password = kPassword;
        i.SoftwareVersion = version;
        return i;
    }
    // Adds a platform and runs the waiting tasks, so the login attempt is over on return, whether
    // it succeeded or not. The platform is found even after a refused login; a caller that needs
    // it online checks Logined itself.
    std::shared_ptr<PlatformNvxPro> add(const std::string &id)
    {
        PlatformFields i = info(id);
        // EXPECT rather than ASSERT: the fatal macros return without a value and so do not compile
        // in a function that returns one.
        EXPECT_TRUE(mgr->AddPlatform(1, &i).ok());
        sched.RunTasks();
        std::shared_ptr<PlatformNvxPro> p;
        EXPECT_TRUE(mgr->FindPlatform(id, p).ok());
        return p;
    }
    // Counts the requests that reached the fake since SetUp, including those it answered with an
    // error code.
    size_t keepalives() { return fake->count("/common/keepAlive"); }

    static FakeNvxPro *fake;
    ManualScheduler sched;
    FakeHost host;
    std::unique_ptr<PlatformNvxProManager> mgr;
};
FakeNvxPro *NvxProManager::fake = nullptr;

TEST_F(NvxProManager, AddedPlatformLogsInAnnouncesAndKeepsAlive)
{
    auto p = add("plat-1");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->Logined());
    EXPECT_EQ(p->UserID(), 4711);
    EXPECT_EQ(p->StreamTransportMode(), "UDP");
    EXPECT_EQ(host.logins, std::vector<std::string>{"plat-1"});
    EXPECT_EQ(host.modeQueries, std::vector<std::string>{"plat-1"});
    EXPECT_EQ(host.followUps, std::vector<std::string>{"plat-1"});
    EXPECT_TRUE(p->KeepAliveRunning());
    // The login arms the keepalive but sends none; the first goes out one full interval later, at
    // 20 s, and the second at 40 s.
    EXPECT_EQ(keepalives(), 0u);
    sched.Advance(kKeepalive);
    EXPECT_EQ(keepalives(), 1u);
    sched.Advance(kKeepalive);
    EXPECT_EQ(keepalives(), 2u);
}

TEST_F(NvxProManager, AddRefusals)
{
    EXPECT_EQ(mgr->AddPlatform(1, nullptr).text(), "invalid param");
    add("plat-1");
    PlatformFields again = info("plat-1");
    EXPECT_EQ(mgr->AddPlatform(1, &again).text(), "platform already exist");
    PlatformFields bad = info("plat-2", "V1");
    EXPECT_EQ(mgr->AddPlatform(1, &bad).text(), "invalid software:V1");
    // Neither refusal changes the table: the duplicate leaves the first record in place, and the
    // record with the unknown version is not stored.
    EXPECT_EQ(mgr->PlatformCount(), 1u);
    std::shared_ptr<PlatformNvxPro> p;
    EXPECT_EQ(mgr->FindPlatform("plat-2", p).text(), "not find");
}

TEST_F(NvxProManager, DeleteLogsOutAndStopsTheKeepalive)
{
    // Deleting an unknown id succeeds, so a repeated delete does no harm; an empty id is a
    // caller's error.
    EXPECT_TRUE(mgr->DeletePlatform(1, "nobody").ok());
    EXPECT_EQ(mgr->DeletePlatform(1, "").text(), "param platformID nil");
    add("plat-1");
    ASSERT_TRUE(mgr->DeletePlatform(1, "plat-1").ok());
    EXPECT_EQ(fake->count("/users/logout"), 1u);
    EXPECT_EQ(host.logouts, std::vector<std::string>{"plat-1"});
    EXPECT_EQ(host.offline, std::vector<std::string>{"plat-1:removed"});
    EXPECT_EQ(mgr->PlatformCount(), 0u);
    // The platform was deleted before its first interval ended. Five intervals (100 s) would show
    // a timer that was still armed.
    sched.Advance(5 * kKeepalive);
    EXPECT_EQ(keepalives(), 0u);
}

TEST_F(NvxProManager, ExpiredSessionIsLoggedInAgainByTheKeepalive)
{
    auto p = add("plat-1");
    // The fake drops the session but the client does not know yet; it learns of it from the answer
    // to its next keepalive, at 20 s.
    fake->expire_sessions();
    sched.Advance(kKeepalive);  // answered "session timeout": re-login
    // One login from add and one from the refused keepalive, without a status check, since Start
    // was not called here.
    EXPECT_EQ(fake->count("/loginInfo/login/v1.0"), 2u);
    sched.Advance(kKeepalive);  // the new cookie is live
    auto reqs = fake->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().path, "/common/keepAlive");
    EXPECT_EQ(reqs.back().header("Cookie"), fake->issued_cookies().back());
    EXPECT_TRUE(p->Logined());
    // The host is not told of an expiry that a new login repairs at once.
    EXPECT_TRUE(host.logouts.empty());
}

TEST_F(NvxProManager, ThreeFailedKeepalivesLogOutUntilTheStatusCheckLogsIn)
{
    LogLines lines;
    mgr->Start();
    auto p = add("plat-1");
    // An error code other than the session time-out: it counts towards the failure limit instead
    // of causing a new login.
    fake->set_keepalive_code(2130000000LL);
    // Status checks at 30 s and 60 s (the check's timer is older, so it
    // runs first at 60 s) both find the platform logged in.
    sched.Advance(3 * kKeepalive);
    EXPECT_EQ(keepalives(), 3u);
    EXPECT_FALSE(p->Logined());
    EXPECT_FALSE(p->KeepAliveRunning());
    EXPECT_EQ(host.logouts, std::vector<std::string>{"plat-1"});
    EXPECT_EQ(host.offline, std::vector<std::string>{"plat-1:lost"});
    EXPECT_EQ(lines.count("statistics[platform] online[1], offline[0]"), 2u);

    fake->set_keepalive_code(std::nullopt);
    const size_t loginsBefore = fake->count("/loginInfo/login/v1.0");
    // 60 % 30 is 0, so this advances a full 30 s, to 90 s. The expression also finds the next
    // check for periods that do not divide: 3 * 25 with a check of 30 gives 15 s, again 90 s.
    sched.Advance(kCheck - (3 * kKeepalive) % kCheck);  // the next status check
    EXPECT_EQ(lines.count("NOT login, try login"), 1u);
    // The statistics show the state the check found, so the platform is counted offline in the
    // very check that logs it in again.
    EXPECT_EQ(lines.count("statistics[platform] online[0], offline[1]"), 1u);
    EXPECT_EQ(keepalives(), 3u);  // no keepalive while logged out
    EXPECT_EQ(fake->count("/loginInfo/login/v1.0"), loginsBefore + 1);
    EXPECT_TRUE(p->Logined());
    EXPECT_TRUE(p->KeepAliveRunning());
    // The new login at 90 s starts a full interval of its own, so the fourth keepalive comes at
    // 110 s.
    sched.Advance(kKeepalive);
    EXPECT_EQ(keepalives(), 4u);
    EXPECT_EQ(host.logouts.size(), 1u);
}

// The sequence holds four failures but no three in a row, so the limit is not reached. A count
// that ignored the success would hit three at the fourth keepalive.
TEST_F(NvxProManager, SuccessBetweenFailuresResetsTheCount)
{
    auto p = add("plat-1");
    for (bool fail : {true, true, false, true, true}) {
        fake->set_keepalive_code(fail ? std::optional<long long>(2130000000LL) : std::nullopt);
        sched.Advance(kKeepalive);
    }
    EXPECT_EQ(keepalives(), 5u);
    EXPECT_TRUE(p->Logined());
    EXPECT_TRUE(host.logouts.empty());
    EXPECT_TRUE(host.offline.empty());
}

TEST_F(NvxProManager, RefusedLoginIsRetriedAndAnUpdatedPasswordLogsIn)
{
    mgr->Start();
    fake->set_password("changed-on-the-platform");
    auto p = add("plat-1");
    EXPECT_FALSE(p->Logined());
    EXPECT_FALSE(p->KeepAliveRunning());
    // A refused login is reported to the host as a logout although the platform was never online.
    EXPECT_EQ(host.logouts.size(), 1u);
    sched.Advance(kCheck);  // retried, refused again: one more logout notice
    EXPECT_EQ(host.logouts.size(), 2u);
    EXPECT_EQ(fake->count("/loginInfo/login/v1.0"), 2u);

    PlatformFields i = p->Info();
    i.Password = "changed-on-the-platform";
    p->SetInfo(i);
    // Logs in during the call itself: Logined is checked next without running the scheduler.
    p->UpdatedPlatformInfo(7);
    EXPECT_TRUE(p->Logined());
    EXPECT_TRUE(host.modeQueries.empty());  // an update does not ask the registry
    // The host would have answered "UDP", but the refused logins did not get as far as asking, so
    // the default stands.
    EXPECT_EQ(p->StreamTransportMode(), "TCP");
}

TEST_F(NvxProManager, FailedLoginNoticeLeavesThePlatformLoggedOut)
{
    mgr->Start();
    host.loginNoticeFails = true;
    auto p = add("plat-1");
    EXPECT_FALSE(p->Logined());
    EXPECT_FALSE(p->KeepAliveRunning());
    EXPECT_TRUE(host.followUps.empty());
    host.loginNoticeFails = false;
    // The status check repeats the whole login, notice included, which makes two entries in
    // logins: the failed notice and the accepted one.
    sched.Advance(kCheck);
    EXPECT_TRUE(p->Logined());
    EXPECT_TRUE(p->KeepAliveRunning());
    EXPECT_EQ(host.logins.size(), 2u);
}

TEST_F(NvxProManager, TransportModeFallsBackToTCP)
{
    // The host's normal answer is "UDP", so "TCP" here can only come from the fallback. The
    // missing mode does not fail the login.
    host.modeFails = true;
    auto p = add("plat-1");
    EXPECT_TRUE(p->Logined());
    EXPECT_EQ(p->StreamTransportMode(), "TCP");
}

// A status check that falls within a running login (a check period shorter
// than the login's pause) starts no second login beside it.
TEST_F(NvxProManager, StatusCheckDuringALoginStartsNoOther)
{
    std::shared_ptr<PlatformNvxPro> running;
    // The host calls this from NotifyLogin, when the platform has accepted the login but the
    // record does not count as logged in yet.
    host.onLogin = [&] {
        ASSERT_TRUE(mgr->FindPlatform("plat-1", running).ok());
        EXPECT_FALSE(running->checkPlatformStatus(3));  // not logged in yet
    };
    PlatformFields i = info("plat-1");
    ASSERT_TRUE(mgr->AddPlatform(1, &i).ok());
    sched.RunTasks();
    // The hook refers to locals of this test, and the second login below would run it again.
    host.onLogin = nullptr;
    EXPECT_EQ(fake->count("/loginInfo/login/v1.0"), 1u);
    EXPECT_EQ(host.logins.size(), 1u);
    // An ASSERT inside the hook leaves only the hook, so the pointer is tested again before it is
    // used.
    ASSERT_TRUE(running);
    EXPECT_TRUE(running->Logined());
    // Once it has ended, a check of a logged-out record logs in again.
    fake->set_keepalive_code(42);
    sched.Advance(3 * kKeepalive);
    EXPECT_FALSE(running->Logined());
    fake->set_keepalive_code(std::nullopt);
    // Called directly because Start was not called and no check timer runs; the login it asks for
    // is done by RunTasks.
    running->checkPlatformStatus(4);
    sched.RunTasks();
    EXPECT_TRUE(running->Logined());
    EXPECT_EQ(fake->count("/loginInfo/login/v1.0"), 2u);
}

TEST_F(NvxProManager, RemovedWhileLoggingInArmsNoKeepalive)
{
    // Deletes the platform from within its own login notice. The login then has to notice the
    // removal: no follow-up and no keepalive timer for a record that is gone.
    host.onLogin = [this] { EXPECT_TRUE(mgr->DeletePlatform(2, "plat-1").ok()); };
    PlatformFields i = info("plat-1");
    ASSERT_TRUE(mgr->AddPlatform(1, &i).ok());
    sched.RunTasks();
    host.onLogin = nullptr;
    EXPECT_EQ(mgr->PlatformCount(), 0u);
    EXPECT_TRUE(host.followUps.empty());
    sched.Advance(5 * kKeepalive);
    EXPECT_EQ(keepalives(), 0u);
}

TEST_F(NvxProManager, RestoreRetriesTheRegistryThenAddsItsPlatforms)
{
    LogLines lines;
    host.listFailures = 2;
    host.list = {{"plat-a", kUser, kPassword, "127.0.0.1", fake->port(), kSoftwareV810},
                 {"plat-b", kUser, kPassword, "127.0.0.1", fake->port(), "V1"},
                 {"plat-c", kUser, kPassword, "127.0.0.1", fake->port(), kSoftwareV900}};
    mgr->Start();
    // The first query runs at once, at 0 s; after a failure the next follows 10 s later, so the
    // queries fall at 0, 10 and 20 s.
    sched.RunTasks();
    EXPECT_EQ(host.listQueries.size(), 1u);
    EXPECT_EQ(mgr->PlatformCount(), 0u);
    sched.Advance(10);
    EXPECT_EQ(host.listQueries.size(), 2u);
    sched.Advance(10);
    EXPECT_EQ(host.listQueries.size(), 3u);
    EXPECT_EQ(host.listQueries.back(), "PAAS:FEDERATOR:QUANLONVXPRO:10.1.2.3");
    EXPECT_EQ(mgr->PlatformCount(), 2u);  // the V1 entry is refused
    EXPECT_EQ(lines.count("invalid software:V1"), 1u);
    // The number logged is the length of the registry's list, 3, not the 2 platforms that were
    // added.
    EXPECT_EQ(lines.count("finished, platform num:3"), 1u);
    // The list entries carry the password, so this covers the text logged on the restore path
    // since before Start.
    EXPECT_EQ(lines.text().find(kPassword), std::string::npos);
    sched.Advance(10);
    EXPECT_EQ(host.listQueries.size(), 3u);  // done: no more queries
}

TEST_F(NvxProManager, EmptyRegistryListAddsNothing)
{
    LogLines lines;
    mgr->Start();
    sched.RunTasks();
    // An empty list is a valid answer, not a failure.
    EXPECT_EQ(mgr->PlatformCount(), 0u);
    EXPECT_EQ(lines.count("platform num: 0 in fleetreg"), 1u);
}

TEST_F(NvxProManager, ServiceRecordEveryReportInterval)
{
    mgr->Start();
    add("plat-1");
    // One second short of the interval: the first record is due at 60 s and not at the start.
    sched.Advance(kReport - 1);
    EXPECT_TRUE(host.reports.empty());
    sched.Advance(1);
    ASSERT_EQ(host.reports.size(), 1u);
    EXPECT_EQ(host.reports[0].first, "PAAS:FEDERATOR:QUANLONVXPRO:10.1.2.3");
    EXPECT_EQ(host.reports[0].second, 1);
}

}  // namespace

namespace {

TEST_F(NvxProManager, PeriodsThatAreNotPositiveAreOneSecond)
{
    NvxProSettings s;
    s.keepaliveInterval = 0;
    s.checkInterval = -5;
    s.reportInterval = 0;
    s.wrapper.caCertFile = fake->ca_file();
    // Observes before the manager is built, because the constructor itself reports the replaced
    // periods.
    LogLines lines;
    // Replaces the manager from SetUp, which was never started. The settings give 0, -5 and 0, so
    // each of the three periods is reported once.
    mgr = std::make_unique<PlatformNvxProManager>(host, sched, s);
    EXPECT_EQ(lines.count("not positive: 1 s is used"), 3u);
    mgr->Start();
    add("plat-1");
    // With every period at 1 s, keepalive, report and status check each run at 1 s and at 2 s.
    sched.Advance(2);
    EXPECT_EQ(keepalives(), 2u);
    EXPECT_EQ(host.reports.size(), 2u);
    EXPECT_EQ(lines.count("statistics[platform] online[1], offline[0]"), 2u);
}

}  // namespace
