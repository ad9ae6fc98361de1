// The registry's part in a lower platform's registration, over real SIP
// (our own UDP platforms) against the real cascade driver and its real
// registry client, with a stand-in registry on real HTTP that counts what
// it is asked and can be held (a stalled registry): a REGISTER without
// credentials is challenged here without asking the registry; REGISTERs
// waiting on a stalled registry are bounded (per source address and in
// all, the rest told to come back) and never delay the keepalives of
// registered platforms; and a genuine REGISTER the registry refuses or
// cannot judge leaves no digest answer in the log.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "federator/config/config.h"
#include "gb_manager.h"
#include "log/log.h"
#include "tests/sip_register_peer.h"
#include "tests/support/fake_fleetreg.h"
#include "tests/support/log_watch.h"
#include "tests/support/sipp_process.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;
using federator::gb::PlatformGB28181Manager;
using Peer = sip::testutil::RegisterPeer;
namespace cfg = federator::config;

const std::string kServerID = "34020000002000000001";
const std::string kPassword = "cascade-" + qorv::test::random_text(8);
const std::string kSecret = "registry-key-" + qorv::test::random_text(8);
// Bounds of the checks in flight in these tests.
constexpr size_t kInFlight = 6;
constexpr size_t kPerSource = 2;

qorv::test::LogWatch *g_log;
qorv::test::FakeFleetreg *g_fleet;

std::string keepalive(const std::string &id, int sn)
{
    return "<?xml version=\"1.0\"?>\r\n<Notify>\r\n<CmdType>Keepalive</CmdType>\r\n<SN>" + std::to_string(sn) +
           "</SN>\r\n<DeviceID>" + id + "</DeviceID>\r\n<Status>OK</Status>\r\n</Notify>\r\n";
}

void pointAt(const std::string &address)
{
    cfg::ServiceConfig &c = cfg::GetConfig();
    std::unique_lock<std::shared_mutex> g(c.lock);
    c.Fleetreg.Addr = address;
}

class FederatorGbRegistryChecks : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        svc::log::SetLevel(0);  // every line, debug too, is looked at
        g_log = new qorv::test::LogWatch();
        g_fleet = new qorv::test::FakeFleetreg();
        ASSERT_EQ(g_fleet->start(), 0);
        g_fleet->set_bearer_secret(kSecret);
    }
    static void TearDownTestSuite()
    {
        delete g_fleet;
        delete g_log;
    }
    void SetUp() override
    {
        cfg::ServiceConfig &c = cfg::GetConfig();
        c.Reset();
        c.ConfigurationCenter = "local";
        c.JWTKeyInterface.SetAll(kSecret, kSecret, kSecret);
        c.JWTKeyInterface.Expire = 60;
        pointAt(g_fleet->address());
        // The production registry client and its HTTP calls.
        federator::gb::ManagerDeps d = federator::gb::DefaultDeps();
        d.platformInfo = federator::gb::ManagerDeps::InfoAtOnce([](const std::string &, federator::fleetregclient::PlatformInfoRes &) {
            return svc::Error::New("transportMode empty");
        });
        d.inLan = [](const std::string &) { return true; };
        d.reportAlarm = nullptr;
        d.registryChecks.in_flight = kInFlight;
        d.registryChecks.per_source = kPerSource;
        federator::gb::ManagerSettings s;
        s.serverID = kServerID;
        s.lanIP = s.wanIP = "127.0.0.1";
        s.lanPort = lanPort;
        s.wanPort = qorv::test::free_udp_tcp_port();
        s.listenIPs = {"127.0.0.1"};
        s.requestTimeout = 2;
        mgr = std::make_unique<PlatformGB28181Manager>(d, s);
        ASSERT_TRUE(mgr->Start().ok());
    }
    void TearDown() override
    {
        g_fleet->release();
        g_fleet->set_status_override(0);
        if (mgr) mgr->Stop();
        pointAt(g_fleet->address());
    }
    size_t checks()
    {
        size_t n = 0;
        for (const auto &r : g_fleet->requests())
            if (r.path == "auth") ++n;
        return n;
    }

    int lanPort = qorv::test::free_udp_tcp_port();
    std::unique_ptr<PlatformGB28181Manager> mgr;
};

// A platform's genuine REGISTER that the registry refuses, answers with a
// server error, or cannot be reached: no line of the log, at any level,
// holds the digest's response, the nonce it answers, or a request body
// holding them.  The platform's id and the outcome are what is logged.
// (First of the suite: the refusal lines are bounded per 10 s, and the
// other tests refuse many.)
TEST_F(FederatorGbRegistryChecks, RefusedOrUnjudgedRegisterLeavesNoDigestInTheLog)
{
    const std::string id = "34020000002000000401";
    struct Case {
        const char *name;
        int status_override;
        bool stopped;
        int answer;
    } cases[] = {
        {"refused", 0, false, 401},
        {"server error", 500, false, 503},
        {"unavailable", 503, false, 503},
        {"nothing listening", 0, true, 503},
    };
    Peer p(lanPort, kServerID);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qorv::test::FakeFleetreg gone;
        if (c.stopped) {
            ASSERT_EQ(gone.start(), 0);
            gone.stop();
            pointAt(gone.address());
        }
        g_fleet->set_status_override(c.status_override);
        const size_t from = g_log->mark();
        Peer::Answer ch = p.registerOnce(id, "", 3600);
        ASSERT_EQ(401, ch.status) << ch.text;
        const std::string nonce = Peer::param(ch.text, "nonce");
        const std::string response = Peer::Md5(id, kPassword)(id, nonce, p.uri());
        Peer::Answer r = p.registerOnce(id, p.authorization(id, ch.text, "MD5", Peer::Md5(id, kPassword)), 3600);
        EXPECT_EQ(c.answer, r.status) << r.text;
        // Everything the check logs is written once it has finished.
        EXPECT_TRUE(qorv::test::wait_for([&] { return mgr->RegistryChecksInFlight() == 0; }, 10000, 5));
        for (const std::string &secret : {response, nonce, std::string("\"response\"")})
            EXPECT_TRUE(g_log->matching(secret, from).empty()) << secret << " in: " << g_log->matching(secret, from)[0];
        g_fleet->set_status_override(0);
        pointAt(g_fleet->address());
    }
    EXPECT_EQ(0u, mgr->Count());
}

// A REGISTER without credentials, a registration's or an unregister's, is
// answered 401 with a fresh nonce of ours and the id as realm, whatever the
// id: the registry is not asked (it used to be, for every such REGISTER),
// so the challenge costs it nothing and tells nothing of which ids exist.
// The answer to the challenge is what the registry is asked.
TEST_F(FederatorGbRegistryChecks, RegisterWithoutCredentialsIsChallengedWithoutAskingTheRegistry)
{
    const size_t before = checks();
    std::map<std::string, std::string> nonces;
    for (const std::string &id : {std::string("34020000002000000201"), std::string("34020000002000000999")}) {
        SCOPED_TRACE(id);
        Peer p(lanPort, kServerID, "127.0.0.2");
        for (int expires : {3600, 3600, 0}) {
            Peer::Answer a = p.registerOnce(id, "", expires);
            ASSERT_EQ(401, a.status) << a.text;
            EXPECT_EQ(id, Peer::param(a.text, "realm")) << a.text;
            const std::string nonce = Peer::param(a.text, "nonce");
            EXPECT_EQ(16u, nonce.size()) << a.text;
            EXPECT_TRUE(nonces.emplace(nonce, id).second) << "a nonce given twice: " << nonce;
        }
    }
    EXPECT_EQ(before, checks());
    EXPECT_EQ(0u, mgr->Count());
    Peer p(lanPort, kServerID);
    const std::string id = "34020000002000000201";
    Peer::Answer r = p.registerWith(id, "MD5", 3600, Peer::Md5(id, kPassword));
    // The stand-in knows no lower platform: refused, challenged again.
    EXPECT_EQ(401, r.status) << r.text;
    ASSERT_TRUE(g_fleet->wait_requests(before + 1, 10000));
    EXPECT_EQ(before + 1, checks());
    const nlohmann::json asked = g_fleet->requests().back().json;
    EXPECT_EQ(id, asked.value("user_name", ""));
    EXPECT_EQ(32u, asked.value("response", "").size()) << asked.dump();
}

// The registry stalls while REGISTERs with fresh nonces and any digest come
// from several addresses, more than the SIP service has workers: the
// registered platforms' keepalives are all answered at once; kPerSource
// checks per address and kInFlight in all wait on the registry, the other
// REGISTERs are told to come back (503, Retry-After), and once the
// registry answers, those that waited are challenged again.
TEST_F(FederatorGbRegistryChecks, StalledRegistryDelaysNoKeepaliveAndBoundsTheChecksWaiting)
{
    const std::vector<std::string> ids = {"34020000002000000301", "34020000002000000302", "34020000002000000303"};
    std::vector<std::unique_ptr<Peer>> platforms;
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string host = "127.0.1." + std::to_string(i + 1);
        platforms.push_back(std::make_unique<Peer>(lanPort, kServerID, host.c_str()));
        federator::driver::PlatformFields f;
        f.PlatformID = ids[i];
        f.PlatformIP = host;
        f.PlatformPort = platforms.back()->port();
        ASSERT_TRUE(mgr->AddPlatform(1, &f).ok());
    }
    const size_t before = checks();
    g_fleet->hold();

    constexpr int kSources = 5, kPerAddress = 30;
    std::mutex mu;
    std::map<int, int> statuses;  // final status of the digest REGISTER -> count
    std::map<std::string, std::string> retryAfter;
    std::atomic<int> answered{0};
    std::vector<std::thread> attackers;
    for (int s = 0; s < kSources; ++s)
        for (int k = 0; k < kPerAddress; ++k)
            attackers.emplace_back([&, s, k] {
                const std::string host = "127.0.2." + std::to_string(s + 1);
                char id[32];
                snprintf(id, sizeof id, "340200000020001%02d%03d", s, k);
                Peer p(lanPort, kServerID, host.c_str());
                // A fresh nonce, a made-up digest.
                Peer::Answer r = p.registerWith(id, "MD5", 3600, Peer::Md5(id, "guess"));
                std::lock_guard lk(mu);
                ++statuses[r.status];
                if (r.status == 503) retryAfter[Peer::header(r.text, "Retry-After")] = r.text;
                ++answered;
            });
    const int attempts = kSources * kPerAddress;
    EXPECT_TRUE(g_fleet->wait_requests(before + kInFlight, 30000));
    EXPECT_TRUE(qorv::test::wait_for([&] { return answered.load() >= attempts - int(kInFlight); }, 30000, 10))
        << answered.load();

    // Seven keepalives in a row from each registered platform, each
    // answered within its usual time.
    int late = 0;
    for (int round = 0; round < 7; ++round)
        for (size_t i = 0; i < platforms.size(); ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            Peer::Answer a = platforms[i]->message(ids[i], keepalive(ids[i], round + 1));
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
            EXPECT_EQ(200, a.status) << ids[i] << " round " << round << ": " << a.text;
            if (ms > 5000) ++late;
        }
    EXPECT_EQ(0, late);
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(attempts - int(kInFlight), statuses[503]);
        for (const auto &[value, text] : retryAfter) EXPECT_EQ("10", value) << text;
    }
    EXPECT_EQ(before + kInFlight, checks());

    g_fleet->release();
    for (auto &t : attackers) t.join();
    std::lock_guard lk(mu);
    EXPECT_EQ(int(kInFlight), statuses[401]) << "the waiting ones get a fresh challenge";
    EXPECT_EQ(attempts, statuses[503] + statuses[401]);
}

}  // namespace
