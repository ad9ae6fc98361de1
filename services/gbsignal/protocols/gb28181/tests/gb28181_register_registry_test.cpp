// The registry's part in a camera's registration, over real SIP (our own
// UDP devices) against the real driver, with a stand-in registry on real
// HTTP that counts what it is asked and can be held (a stalled registry):
// a REGISTER without credentials is challenged here without asking the
// registry, known id or not; REGISTERs waiting on a stalled registry are
// bounded (per source address and in all, the rest told to come back) and
// never delay the keepalives of registered cameras; and a refused or
// unjudged REGISTER leaves no digest answer in the log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "device_manager.h"
#include "gb_gateway_rig.h"
#include "gb_log_watch.h"
#include "gbsignal/config/config.h"
#include "gbsignal/service/framework/client/fleetreg_client.h"
#include "gbsignal/service/framework/client/mq_sender.h"
#include "gbsignal/service/framework/client/redis_client.h"
#include "log/log.h"
#include "tests/sip_register_peer.h"
#include "tests/support/fake_fleetreg.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/sipp_process.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;
using Peer = sip::testutil::RegisterPeer;
namespace client = gbsignal::client;

const char *kGateway = gbtest::kGatewayId;
const std::string kPassword = "pw-" + qorv::test::random_text(8);
// Cameras the registry holds.
const std::vector<std::string> kCameras = {"34020000001320000001", "34020000001320000002", "34020000001320000003"};
// Bounds of the checks in flight in these tests.
constexpr size_t kInFlight = 6;
constexpr size_t kPerSource = 2;

gbtest::LogWatch *g_log;
qorv::test::RabbitMqServer *g_mq;
qorv::test::RedisServer *g_redis;
qorv::test::FakeFleetreg *g_fleet;
std::string g_secret;

std::string keepalive(const std::string &id, int sn)
{
    return "<?xml version=\"1.0\"?>\r\n<Notify>\r\n<CmdType>Keepalive</CmdType>\r\n<SN>" + std::to_string(sn) +
           "</SN>\r\n<DeviceID>" + id + "</DeviceID>\r\n<Status>OK</Status>\r\n</Notify>\r\n";
}

class RegisterRegistryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        svc::log::SetLevel(0);  // every line, debug too, is looked at
        g_log = new gbtest::LogWatch();
        g_mq = new qorv::test::RabbitMqServer();
        ASSERT_EQ(g_mq->start(), 0);
        g_redis = new qorv::test::RedisServer("redis-" + qorv::test::random_text(8));
        ASSERT_EQ(g_redis->start(), 0);
        g_fleet = new qorv::test::FakeFleetreg();
        ASSERT_EQ(g_fleet->start(), 0);
        for (const std::string &id : kCameras) {
            qorv::test::FleetregDevice d;
            d.password = kPassword;
            g_fleet->add_device(id, d);
        }
        g_secret = qorv::test::random_text(16);
    }
    static void TearDownTestSuite()
    {
        client::SetMqSender(nullptr);
        client::SetRedisClient(nullptr);
        delete g_fleet;
        delete g_redis;
        delete g_mq;
        delete g_log;
    }
    void SetUp() override
    {
        sipPort = qorv::test::free_udp_tcp_port();
        gbtest::GatewaySettings gs;
        gs.mq = g_mq;
        gs.redis = g_redis;
        gs.fleetreg = g_fleet->address();
        gs.interface_key = g_secret;
        gs.sip_port = sipPort;
        gbtest::configure_gateway(gs);
        ASSERT_TRUE(client::Start().ok());
        gb28181::DriverOptions o;
        o.device_checker = false;
        o.set_up_devices = false;  // registration alone is under test
        o.registry_checks.in_flight = kInFlight;
        o.registry_checks.per_source = kPerSource;
        mgr = gbtest::start_driver(o, &sipPort, qorv::test::free_udp_tcp_port);
        ASSERT_TRUE(mgr);
    }
    void TearDown() override
    {
        g_fleet->release();
        g_fleet->set_status_override(0);
        if (mgr) mgr->Stop();
    }
    size_t checks()
    {
        size_t n = 0;
        for (const auto &r : g_fleet->requests())
            if (r.path == "auth") ++n;
        return n;
    }
    bool registered(const std::string &id)
    {
        std::shared_ptr<gbsignal::framework::Device> d;
        return mgr->Driver()->FindDevice(id, d).ok();
    }

    int sipPort = 0;
    std::unique_ptr<gb28181::DeviceManagerForTest> mgr;
};

// A REGISTER without credentials is answered 401 with a fresh nonce of
// ours and the id as realm, the same for an id the registry holds and one
// it does not: the registry is not asked, so the challenge tells nothing
// of which ids exist and costs the registry nothing.
TEST_F(RegisterRegistryTest, RegisterWithoutCredentialsIsChallengedWithoutAskingTheRegistry)
{
    const size_t before = checks();
    std::map<std::string, std::string> nonces;
    for (const std::string &id : {kCameras[0], std::string("34020000001320000999")}) {
        SCOPED_TRACE(id);
        Peer p(sipPort, kGateway, "127.0.0.2");
        for (int i = 0; i < 3; ++i) {
            Peer::Answer a = p.registerOnce(id, "", 3600);
            ASSERT_EQ(401, a.status) << a.text;
            EXPECT_EQ(id, Peer::param(a.text, "realm")) << a.text;
            const std::string nonce = Peer::param(a.text, "nonce");
            EXPECT_EQ(16u, nonce.size()) << a.text;
            EXPECT_TRUE(nonces.emplace(nonce, id).second) << "a nonce given twice: " << nonce;
        }
    }
    EXPECT_EQ(before, checks());
    // A complete answer to a live nonce is what the registry is asked.
    Peer cam(sipPort, kGateway);
    Peer::Answer r = cam.registerWith(kCameras[0], "MD5", 3600, Peer::Md5(kCameras[0], kPassword));
    EXPECT_EQ(200, r.status) << r.text;
    EXPECT_EQ(before + 1, checks());
}

// The registry stalls while REGISTERs with fresh nonces and any digest come
// from several addresses, far more than the SIP workers: the registered
// cameras' keepalives are all answered at once; kPerSource checks per
// address and kInFlight in all wait on the registry, the other REGISTERs
// are told to come back (503, Retry-After), and once the registry answers,
// those that waited get its refusal.
TEST_F(RegisterRegistryTest, StalledRegistryDelaysNoKeepaliveAndBoundsTheChecksWaiting)
{
    std::vector<std::unique_ptr<Peer>> cams;
    for (size_t i = 0; i < kCameras.size(); ++i) {
        const std::string host = "127.0.1." + std::to_string(i + 1);
        cams.push_back(std::make_unique<Peer>(sipPort, kGateway, host.c_str()));
        Peer::Answer r = cams.back()->registerWith(kCameras[i], "MD5", 3600, Peer::Md5(kCameras[i], kPassword));
        ASSERT_EQ(200, r.status) << r.text;
    }
    const size_t before = checks();
    g_fleet->hold();

    // More REGISTERs than the service has SIP workers (100), from five
    // addresses, each with a fresh nonce and a made-up digest.
    constexpr int kSources = 5, kPerAddress = 30;
    std::mutex mu;
    std::map<int, int> statuses;  // final status -> count
    std::map<std::string, std::string> retryAfter;
    std::atomic<int> answered{0};
    std::vector<std::thread> attackers;
    for (int s = 0; s < kSources; ++s)
        for (int k = 0; k < kPerAddress; ++k)
            attackers.emplace_back([&, s, k] {
                const std::string host = "127.0.2." + std::to_string(s + 1);
                char id[32];
                snprintf(id, sizeof id, "340200000013201%02d%03d", s, k);
                Peer p(sipPort, kGateway, host.c_str());
                Peer::Answer r = p.registerWith(id, "MD5", 3600, Peer::Md5(id, "guess"));
                std::lock_guard lk(mu);
                ++statuses[r.status];
                if (r.status == 503) retryAfter[Peer::header(r.text, "Retry-After")] = r.text;
                ++answered;
            });
    const int attempts = kSources * kPerAddress;
    // Everything beyond the bound is answered at once; what is admitted
    // waits on the registry.
    EXPECT_TRUE(g_fleet->wait_requests(before + kInFlight, 30000));
    EXPECT_TRUE(qorv::test::wait_for([&] { return answered.load() >= attempts - int(kInFlight); }, 30000, 10))
        << answered.load();

    // Seven keepalives in a row from each registered camera, each answered
    // within its usual time.
    int late = 0;
    for (int round = 0; round < 7; ++round)
        for (size_t i = 0; i < cams.size(); ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            Peer::Answer a = cams[i]->message(kCameras[i], keepalive(kCameras[i], round + 1));
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
            EXPECT_EQ(200, a.status) << kCameras[i] << " round " << round << ": " << a.text;
            if (ms > 5000) ++late;
        }
    EXPECT_EQ(0, late);
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(attempts - int(kInFlight), statuses[503]);
        for (const auto &[value, text] : retryAfter) EXPECT_EQ("10", value) << text;
    }
    // Exactly the bound reached the registry while it stalled.
    EXPECT_EQ(before + kInFlight, checks());

    g_fleet->release();
    for (auto &t : attackers) t.join();
    std::lock_guard lk(mu);
    EXPECT_EQ(int(kInFlight), statuses[400]) << "the waiting ones get the registry's refusal";
    EXPECT_EQ(attempts, statuses[503] + statuses[400]);
    for (const std::string &id : kCameras) EXPECT_TRUE(registered(id)) << id;
}

// A camera's genuine REGISTER that the registry refuses (its stored
// password differs), answers with a server error, or cannot be reached:
// no line of the log, at any level, holds the digest's response, and none
// the nonce with it.
TEST_F(RegisterRegistryTest, RefusedOrUnjudgedRegisterLeavesNoDigestInTheLog)
{
    const std::string id = "34020000001320000042";
    qorv::test::FleetregDevice d;
    d.password = "registry-side-" + qorv::test::random_text(6);
    g_fleet->add_device(id, d);
    struct Case {
        const char *name;
        int status_override;
        bool stopped;
        int answer;
    } cases[] = {
        {"refused", 0, false, 400},
        {"server error", 500, false, 503},
        {"nothing listening", 0, true, 503},
    };
    Peer cam(sipPort, kGateway);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qorv::test::FakeFleetreg gone;
        if (c.stopped) {
            ASSERT_EQ(gone.start(), 0);
            gone.stop();
            std::unique_lock lk(gbsignal::config::GetConfig().lock);
            gbsignal::config::GetConfig().FLEETREGAddr = gone.address();
        }
        g_fleet->set_status_override(c.status_override);
        const size_t from = g_log->mark();
        Peer::Answer ch = cam.registerOnce(id, "", 3600);
        ASSERT_EQ(401, ch.status) << ch.text;
        const std::string nonce = Peer::param(ch.text, "nonce");
        const std::string response = Peer::Md5(id, kPassword)(id, nonce, cam.uri());
        Peer::Answer r = cam.registerOnce(id, cam.authorization(id, ch.text, "MD5", Peer::Md5(id, kPassword)), 3600);
        EXPECT_EQ(c.answer, r.status) << r.text;
        // Everything the check logs is written once it has finished.
        EXPECT_TRUE(qorv::test::wait_for([&] { return mgr->RegistryChecksInFlight() == 0; }, 10000, 5));
        EXPECT_TRUE(g_log->matching(response, from).empty()) << g_log->matching(response, from)[0];
        EXPECT_TRUE(g_log->matching("\"response\"", from).empty()) << g_log->matching("\"response\"", from)[0];
        EXPECT_TRUE(g_log->matching(nonce, from).empty()) << g_log->matching(nonce, from)[0];
        g_fleet->set_status_override(0);
        std::unique_lock lk(gbsignal::config::GetConfig().lock);
        gbsignal::config::GetConfig().FLEETREGAddr = g_fleet->address();
    }
    EXPECT_FALSE(registered(id));
}

}  // namespace
