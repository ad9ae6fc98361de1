// Registrations while the registry cannot judge and while someone guesses
// passwords, over real SIP (our own UDP devices) against the real driver,
// with a stand-in registry on real HTTP: a camera whose digest the
// registry could not check is told to come back (503 with Retry-After), not
// refused as if its password were wrong; guesses back off after a few
// failures without reaching the registry, with a bounded summary in the
// log, while honest devices register at once.  The back-off runs on the
// test's clock.
#include <gtest/gtest.h>

#include "device_manager.h"
#include "gb_log_watch.h"
#include "gb_gateway_rig.h"
#include "gbsignal/config/config.h"
#include "gbsignal/service/framework/client/fleetreg_client.h"
#include "gbsignal/service/framework/client/mq_sender.h"
#include "gbsignal/service/framework/client/redis_client.h"
#include "log/log.h"
#include "stack/sip_clock.h"
#include "tests/sip_register_peer.h"
#include "tests/support/fake_fleetreg.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/sipp_process.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;
using Peer = sip::testutil::RegisterPeer;
namespace client = gbsignal::client;

const char *kGateway = gbtest::kGatewayId;
const std::string kCamera = "34020000001320000001";
const std::string kNeighbour = "34020000001320000002";
const std::string kPassword = "pw-" + qorv::test::random_text(8);

gbtest::LogWatch *g_log;
qorv::test::RabbitMqServer *g_mq;
qorv::test::RedisServer *g_redis;
qorv::test::FakeFleetreg *g_fleet;
std::string g_secret;

void pointGatewayAt(const qorv::test::FakeFleetreg &f)
{
    gbsignal::config::ServiceConfig &c = gbsignal::config::GetConfig();
    std::unique_lock lk(c.lock);
    c.FLEETREGAddr = f.address();
}

class RegisterGuardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        svc::log::SetLevel(0);
        g_log = new gbtest::LogWatch();
        g_mq = new qorv::test::RabbitMqServer();
        ASSERT_EQ(g_mq->start(), 0);
        g_redis = new qorv::test::RedisServer("redis-" + qorv::test::random_text(8));
        ASSERT_EQ(g_redis->start(), 0);
        g_fleet = new qorv::test::FakeFleetreg();
        ASSERT_EQ(g_fleet->start(), 0);
        for (const std::string &id : {kCamera, kNeighbour}) {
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
        o.digest_clock = &clock;
        o.guessing.free_failures = 5;
        o.guessing.base_ms = 1000;
        o.guessing.cap_ms = 8000;
        mgr = gb28181::NewDeviceManagerForTest(o);
        ASSERT_TRUE(mgr->Driver()->Init().ok());
    }
    void TearDown() override
    {
        if (mgr) mgr->Stop();
        g_fleet->set_status_override(0);
        pointGatewayAt(*g_fleet);
    }
    bool registered(const std::string &id)
    {
        std::shared_ptr<gbsignal::framework::Device> d;
        return mgr->Driver()->FindDevice(id, d).ok();
    }
    size_t checks()
    {
        size_t n = 0;
        for (const auto &r : g_fleet->requests())
            if (r.path == "auth") ++n;
        return n;
    }

    sip::stack::ManualClock clock;
    int sipPort = 0;
    std::unique_ptr<gb28181::DeviceManagerForTest> mgr;
};

// The client tells the registry's refusal from no verdict at all; the
// driver answers a camera 503 with Retry-After for the latter, 400 for the
// former, and the camera registers once the registry is back.
TEST_F(RegisterGuardTest, RegistryThatCannotJudgeIsAnswered503WithRetryAfter)
{
    client::OnlineAuthParam p;
    p.DeviceID = kCamera;
    p.user_name = kCamera;
    p.realm = kCamera;
    p.uri = "sip:x";
    p.nonce = "n";
    p.response = qorv::test::sip_digest_response("MD5", kCamera, kCamera, kPassword, "REGISTER", "sip:x", "n");
    client::fleetregClient *fc = client::GetFleetregClient();
    ASSERT_TRUE(fc);
    EXPECT_EQ(client::AuthVerdict::Accepted, fc->OnlineAuthVerdict(1, p));
    client::OnlineAuthParam wrong = p;
    wrong.response = std::string(32, '0');
    EXPECT_EQ(client::AuthVerdict::Refused, fc->OnlineAuthVerdict(2, wrong));

    Peer cam(sipPort, kGateway);
    struct Case {
        const char *name;
        int status_override;  // the registry's HTTP status (0 its usual answers)
        bool stopped;
        client::AuthVerdict verdict;
    } cases[] = {
        {"server error", 500, false, client::AuthVerdict::Unavailable},
        {"unavailable", 503, false, client::AuthVerdict::Unavailable},
        {"nothing listening", 0, true, client::AuthVerdict::Unavailable},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qorv::test::FakeFleetreg gone;
        if (c.stopped) {
            ASSERT_EQ(gone.start(), 0);
            gone.stop();
            pointGatewayAt(gone);
        }
        g_fleet->set_status_override(c.status_override);
        EXPECT_EQ(c.verdict, fc->OnlineAuthVerdict(3, p));
        Peer::Answer r = cam.registerWith(kCamera, "MD5", 3600, Peer::Md5(kCamera, kPassword));
        EXPECT_EQ(503, r.status) << r.text;
        EXPECT_EQ("10", Peer::header(r.text, "Retry-After")) << r.text;
        EXPECT_FALSE(registered(kCamera));
        g_fleet->set_status_override(0);
        pointGatewayAt(*g_fleet);
    }
    EXPECT_TRUE(g_log->any("dev:" + kCamera + ",statusCode:503 registry unavailable"));
    // A wrong password stays 400; the right one, the registry back, 200
    // (the unjudged attempts counted as no failures of the camera's).
    Peer::Answer r = cam.registerWith(kCamera, "MD5", 3600, Peer::Md5(kCamera, "not-the-password"));
    EXPECT_EQ(400, r.status) << r.text;
    r = cam.registerWith(kCamera, "MD5", 3600, Peer::Md5(kCamera, kPassword));
    EXPECT_EQ(200, r.status) << r.text;
    EXPECT_TRUE(registered(kCamera));
}

// Password guessing for a registered camera's id from another address:
// five refusals, then each attempt waits (503, the wait as Retry-After)
// without reaching the registry, and the log holds a bounded summary.
// During the flood the camera refreshes its registration from its own
// address, and a neighbour registers, each at once.
TEST_F(RegisterGuardTest, GuessingBacksOffWhileHonestDevicesRegister)
{
    Peer cam(sipPort, kGateway);
    Peer::Answer r = cam.registerWith(kCamera, "MD5", 3600, Peer::Md5(kCamera, kPassword));
    ASSERT_EQ(200, r.status) << r.text;
    Peer guesser(sipPort, kGateway, "127.0.0.2");
    // It declares the camera's Contact, as a guesser who has seen it would.
    guesser.setContact("127.0.0.1:" + std::to_string(cam.port()));
    const size_t before = checks();
    const size_t lines = g_log->mark();
    int refused = 0, waited = 0;
    for (int i = 0; i < 60; ++i) {
        r = guesser.registerWith(kCamera, "MD5", 3600, Peer::Md5(kCamera, "guess-" + std::to_string(i)));
        if (r.status == 400) ++refused;
        if (r.status == 503) {
            ++waited;
            EXPECT_EQ("1", Peer::header(r.text, "Retry-After")) << r.text;
        }
        if (i % 20 == 10) {
            Peer::Answer own = cam.registerWith(kCamera, "MD5", 3600, Peer::Md5(kCamera, kPassword));
            EXPECT_EQ(200, own.status) << own.text;
        }
    }
    EXPECT_EQ(5, refused);
    EXPECT_EQ(55, waited);
    // Five refused guesses and three refreshes reached the registry.
    EXPECT_EQ(before + 5 + 3, checks());
    Peer neighbour(sipPort, kGateway, "127.0.0.3");
    r = neighbour.registerWith(kNeighbour, "MD5", 3600, Peer::Md5(kNeighbour, kPassword));
    EXPECT_EQ(200, r.status) << r.text;
    // After the wait the next guess is judged, and the wait doubles.
    clock.Advance(1000);
    r = guesser.registerWith(kCamera, "MD5", 3600, Peer::Md5(kCamera, "guess-again"));
    EXPECT_EQ(400, r.status) << r.text;
    r = guesser.registerWith(kCamera, "MD5", 3600, Peer::Md5(kCamera, "and-again"));
    EXPECT_EQ(503, r.status) << r.text;
    EXPECT_EQ("2", Peer::header(r.text, "Retry-After")) << r.text;
    // A line per guess would be over 60; the summary is at most 10 lines
    // per 10 s and a count (a slow run may span a few such intervals).
    const size_t summary = g_log->matching("register auth fail", lines).size() +
                           g_log->matching("after failed digests", lines).size();
    EXPECT_GE(summary, 1u);
    EXPECT_LT(summary, 40u);
    EXPECT_TRUE(registered(kCamera));
}

}  // namespace
