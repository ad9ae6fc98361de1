// Lower platforms registering with the cascade driver: sipp plays the
// platform over real SIP; the registry's digest check is a stand-in that
// computes the MD5 digest with the platform's password; the clock of the
// keepalive-silence check is the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "database/redis_pool.h"
#include "gb_manager.h"
#include "gb_registry_stand_in.h"
#include "log/log.h"
#include "rendezvous.h"
#include "stack/sip_clock.h"
#include "tests/sip_register_peer.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/sipp_process.h"
#include "tests/support/test_env.h"

namespace {

using federator::gb::PlatformGB28181Manager;
namespace fr = federator::fleetregclient;

const std::string kScenarios = QORV_GB_SCENARIOS;
const std::string kServerID = "34020000002000000001";
const std::string kPlatform = "34020000002000000777";
const std::string kPassword = "cascade-secret-1";

struct Gateway {
    gbtest::RegistryStandIn registry{kPassword};
    std::atomic<int64_t> clock{1000000};
    // The clock of the challenges' nonces and of the back-off after failed
    // digests.
    sip::stack::ManualClock digestClock;
    int lanPort = qorv::test::free_udp_tcp_port();
    int wanPort = qorv::test::free_udp_tcp_port();
    std::unique_ptr<PlatformGB28181Manager> mgr;
    explicit Gateway(int64_t requestTimeout = 2)
    {
        federator::gb::ManagerDeps d;
        d.registerAuth = federator::gb::ManagerDeps::AnsweredAtOnce([this](const std::string &id, const fr::RegisterAuthRequest &r, bool *unavailable) {
            return registry.check(id, r, unavailable);
        });
        d.platformInfo = federator::gb::ManagerDeps::InfoAtOnce([](const std::string &, fr::PlatformInfoRes &) {
            return svc::Error::New("transportMode empty");
        });
        d.now = [this] { return clock.load(); };
        d.inLan = [](const std::string &ip) { return ip.rfind("127.", 0) == 0; };
        d.digestClock = &digestClock;
        d.guessing.free_failures = 5;
        d.guessing.base_ms = 1000;
        d.guessing.cap_ms = 8000;
        federator::gb::ManagerSettings s;
        s.serverID = kServerID;
        s.lanIP = s.wanIP = "127.0.0.1";
        s.lanPort = lanPort;
        s.wanPort = wanPort;
        s.listenIPs = {"127.0.0.1"};
        // These platforms answer no SUBSCRIBE: the subscriptions after the
        // registration end by this time-out.
        s.requestTimeout = requestTimeout;
        mgr = std::make_unique<PlatformGB28181Manager>(d, s);
    }
};

qorv::test::SippOptions platformOptions(const Gateway &g, int port, const std::string &scenario,
                                        const std::string &password, const std::string &dir)
{
    qorv::test::SippOptions o;
    o.scenario = kScenarios + "/" + scenario;
    o.remote = "127.0.0.1:" + std::to_string(port);
    o.service = kServerID;
    o.keys = {{"dev", kPlatform}};
    o.auth_user = kPlatform;
    o.auth_password = password;
    o.trace = true;
    o.dir = dir;
    (void)g;
    return o;
}

// Registers with a correct digest, keeps alive once, then falls silent:
// removed at exactly 90 s of silence, not at 89.
TEST(FederatorGbRegistration, DigestAdmittedThenSilenceRemovesThePlatform)
{
    Gateway g;
    ASSERT_TRUE(g.mgr->Start().ok());
    qorv::test::TempDir dir("fedgb-online");
    qorv::test::SippProcess p(platformOptions(g, g.lanPort, "platform_online.xml", kPassword, dir.path()));
    ASSERT_EQ(0, p.wait_exit()) << p.output();

    auto rec = g.mgr->findPlatform(kPlatform);
    ASSERT_TRUE(rec);
    auto f = rec->Info.Read();
    EXPECT_EQ("127.0.0.1", f.PlatformIP);
    EXPECT_EQ(p.local_port(), f.PlatformPort);
    EXPECT_EQ(g.lanPort, f.LocalSipPort);
    EXPECT_EQ("lan", f.Network);
    EXPECT_EQ(kPlatform, f.PlatformName);
    EXPECT_EQ("UDP", rec->StreamTransportMode());
    {
        std::lock_guard<std::mutex> l(g.registry.mu);
        // Only the digest answer was asked: the first REGISTER (no
        // credentials) was challenged here.
        ASSERT_EQ(1u, g.registry.asked.size());
        EXPECT_FALSE(g.registry.asked[0].response.empty());
        EXPECT_EQ("GBCascadePlatform", g.registry.asked[0].access_protocol);
        EXPECT_EQ(g.lanPort, g.registry.asked[0].sip_server_port);
        EXPECT_EQ(kPlatform, g.registry.asked[0].realm);  // the challenge's realm is the platform's id
    }

    // The keepalive arrived after the registration: silence counts from it.
    const int64_t last = rec->KeepaliveTime();
    EXPECT_TRUE(g.mgr->CheckSilence(last + 89).empty());
    ASSERT_TRUE(g.mgr->findPlatform(kPlatform));
    auto removed = g.mgr->CheckSilence(last + 90);
    ASSERT_EQ(1u, removed.size());
    EXPECT_EQ(kPlatform, removed[0]);
    EXPECT_FALSE(g.mgr->findPlatform(kPlatform));
}

// Wrong password, and the same on the WAN port: no record; a REGISTER on
// the WAN port is "wan" whatever the address.
TEST(FederatorGbRegistration, ForgedDigestIsChallengedAgainAndWanPortIsWan)
{
    Gateway g;
    ASSERT_TRUE(g.mgr->Start().ok());
    qorv::test::TempDir dir("fedgb-refused");
    {
        qorv::test::SippProcess p(platformOptions(g, g.lanPort, "platform_refused.xml", "not-the-password", dir.path()));
        ASSERT_EQ(0, p.wait_exit()) << p.output();
        EXPECT_FALSE(g.mgr->findPlatform(kPlatform));
        EXPECT_EQ(0u, g.mgr->Count());
    }
    qorv::test::SippProcess p(platformOptions(g, g.wanPort, "platform_online.xml", kPassword, dir.path()));
    ASSERT_EQ(0, p.wait_exit()) << p.output();
    auto rec = g.mgr->findPlatform(kPlatform);
    ASSERT_TRUE(rec);
    EXPECT_EQ("wan", rec->Info.Read().Network);
}

// A MESSAGE naming a registered platform's id from another address is not
// a sign of life; one from the platform's address is, but moves its port
// only while that is unknown (a REGISTER moves it).
TEST(FederatorGbRegistration, KeepaliveFromAnotherAddressIsNotASignOfLife)
{
    Gateway g;
    federator::driver::PlatformFields f;
    f.PlatformID = kPlatform;
    f.PlatformIP = "10.1.2.3";
    f.PlatformPort = 5060;
    ASSERT_TRUE(g.mgr->AddPlatform(1, &f).ok());
    EXPECT_EQ("platform already exist", g.mgr->AddPlatform(1, &f).text());
    auto rec = g.mgr->findPlatform(kPlatform);
    ASSERT_TRUE(rec);
    auto svc = sip::NewService();
    struct Case {
        std::string ip;
        int64_t port;
        bool alive;
        int64_t portAfter;
    } cases[] = {
        {"10.9.9.9", 5070, false, 5060},  // forged sender: nothing changes
        {"10.1.2.3", 0, true, 5060},      // port 0 leaves the port
        {"10.1.2.3", 5080, true, 5060},   // its address, another port: the registered port stays
        {"10.1.2.3", 5090, true, 5090},   // the same while its port is unknown: taken
    };
    for (const Case &c : cases) {
        if (c.port == 5090) {
            // The registry named the platform's address without a port.
            std::unique_lock<std::shared_mutex> l(rec->Info.mu);
            rec->Info.PlatformPort = 0;
        }
        const int64_t before = rec->KeepaliveTime();
        g.clock += 10;
        sip::IncomingRequestMsg m;
        m.Method = sip::methods::MESSAGE;
        m.Username = kPlatform;
        m.EndpointIp = c.ip;
        m.EndpointPort = c.port;
        m.Body = "<?xml version=\"1.0\"?><Notify><CmdType>Keepalive</CmdType><SN>1</SN><DeviceID>" + kPlatform +
                 "</DeviceID><Status>OK</Status></Notify>";
        g.mgr->HandleSipIncomingMsg(*svc, m);
        EXPECT_EQ(c.alive ? g.clock.load() : before, rec->KeepaliveTime()) << c.ip << ":" << c.port;
        EXPECT_EQ(c.portAfter, rec->GetEndpointPort()) << c.ip << ":" << c.port;
    }
    // An answer to a query reaches the waiter of this platform's SN only
    // when the platform itself sends it.
    federator::gb::Rendezvous::Ticket t;
    ASSERT_TRUE(federator::gb::Queries().Expect(kPlatform, 41, t).ok());
    for (const char *ip : {"10.9.9.9", "10.1.2.3"}) {
        sip::IncomingRequestMsg m;
        m.Method = sip::methods::MESSAGE;
        m.Username = kPlatform;
        m.EndpointIp = ip;
        m.EndpointPort = 5080;
        m.Body = std::string("<?xml version=\"1.0\"?><Response><CmdType>DeviceInfo</CmdType><SN>41</SN><DeviceID>") +
                 kPlatform + "</DeviceID><Result>OK</Result><Manufacturer>" + ip + "</Manufacturer></Response>";
        g.mgr->HandleSipIncomingMsg(*svc, m);
    }
    std::string answer;
    ASSERT_TRUE(federator::gb::Queries().Wait(t, std::chrono::seconds(30), answer).ok());
    EXPECT_NE(answer.find("10.1.2.3"), std::string::npos) << answer;
    EXPECT_EQ("not support", g.mgr->HandleIncomingEvent("<x/>").text());
    EXPECT_EQ("platform not exist", g.mgr->DeletePlatform(1, "34020000002000000999").text());
}

// The platform's own record in Redis and its notices on the broker: online
// and a login at registration, offline and one logout when silence removes it.
TEST(FederatorGbRegistration, RegistrationAndSilenceReachRedisAndTheBroker)
{
    qorv::test::RedisServer redis("redis-" + qorv::test::random_text(10));
    ASSERT_EQ(redis.start(), 0);
    qorv::test::RabbitMqServer mq;
    ASSERT_EQ(mq.start(), 0);
    qorv::test::AmqpTestClient amqp;
    ASSERT_TRUE(amqp.open(mq));
    ASSERT_TRUE(amqp.exchange("device.status.exchange", "topic"));
    ASSERT_TRUE(amqp.queue("gb-login", "device.status.exchange", "platform.status.login"));
    ASSERT_TRUE(amqp.queue("gb-logout", "device.status.exchange", "platform.status.logout"));
    std::unique_ptr<gb28181::gateway::MqWorker> worker;
    ASSERT_TRUE(gb28181::gateway::CreateMqWorker(mq.amqp_uri(), worker).ok());
    auto pool = svc::database::ConnectRedis("127.0.0.1", redis.port(), redis.password());
    federator::driver::SetServicesForTest(std::make_unique<federator::driver::Sender>(std::move(worker)),
                                          std::make_unique<federator::driver::RedisClient>(pool), nullptr);
    struct Reset {
        ~Reset() { federator::driver::SetServicesForTest(nullptr, nullptr, nullptr); }
    } reset;

    Gateway g;
    ASSERT_TRUE(g.mgr->Start().ok());
    qorv::test::TempDir dir("fedgb-redis");
    qorv::test::SippProcess p(platformOptions(g, g.lanPort, "platform_online.xml", kPassword, dir.path()));
    ASSERT_EQ(0, p.wait_exit()) << p.output();

    const std::string key = "QORV:" + kPlatform + "_" + kPlatform;
    svc::database::RedisReply r;
    ASSERT_TRUE(pool->Get().Do({"HGET", key, "device_status"}, r).ok());
    EXPECT_EQ("1", r.str);
    ASSERT_TRUE(pool->Get().Do({"HGET", key, "access_protocol"}, r).ok());
    EXPECT_EQ("GBCascadePlatform", r.str);
    auto login = amqp.get("gb-login", std::chrono::seconds(20));
    ASSERT_TRUE(login);
    EXPECT_NE(login->body.find("\"device_id\":\"" + kPlatform + "\""), std::string::npos) << login->body;

    auto rec = g.mgr->findPlatform(kPlatform);
    ASSERT_TRUE(rec);
    ASSERT_EQ(1u, g.mgr->CheckSilence(rec->KeepaliveTime() + 90).size());
    EXPECT_TRUE(g.mgr->CheckSilence(rec->KeepaliveTime() + 200).empty());
    ASSERT_TRUE(pool->Get().Do({"HGET", key, "device_status"}, r).ok());
    EXPECT_EQ("0", r.str);
    auto logout = amqp.get("gb-logout", std::chrono::seconds(20));
    ASSERT_TRUE(logout);
    EXPECT_NE(logout->body.find(kPlatform), std::string::npos) << logout->body;
    // Exactly one logout: a second notice would be queued behind the first.
    EXPECT_FALSE(amqp.get("gb-logout", std::chrono::seconds(1)));
}

using Peer = sip::testutil::RegisterPeer;
const std::string kOtherPlatform = "34020000002000000778";

bool challengeForm(const std::string &answer)
{
    const std::string n = Peer::param(answer, "nonce");
    if (n.size() != 16) return false;
    for (char c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '1' && c <= '9'))) return false;
    return Peer::param(answer, "realm") == kPlatform || Peer::param(answer, "realm") == kOtherPlatform;
}

// A platform registered over real SIP from 127.0.0.1 with the right
// password; its REGISTER (the Authorization that got the 200) is returned.
std::string registerGenuine(Gateway &g, Peer &peer, const std::string &id = kPlatform)
{
    Peer::Answer c = peer.registerOnce(id, "", 3600);
    EXPECT_EQ(401, c.status) << c.text;
    const std::string auth = peer.authorization(id, c.text, "MD5", Peer::Md5(id, kPassword));
    Peer::Answer ok = peer.registerOnce(id, auth, 3600);
    EXPECT_EQ(200, ok.status) << ok.text;
    EXPECT_TRUE(g.mgr->findPlatform(id));
    return auth;
}

// Every way of answering a challenge without having it for this platform
// now is refused with 401 and a fresh challenge, before the registry is
// asked: a replayed Authorization from another port or another address,
// another platform's nonce, a nonce never sent, an empty nonce; so is an
// unregister replayed, or sent without credentials.  The platform stays as
// it registered.
TEST(FederatorGbRegistration, NoncesAreBoundToThePlatformFreshAndUsedOnce)
{
    Gateway g;
    ASSERT_TRUE(g.mgr->Start().ok());
    Peer genuine(g.lanPort, kServerID);
    const std::string captured = registerGenuine(g, genuine);
    const std::string usedNonce = Peer::param(captured, "nonce");
    // Another platform's challenge, not answered by it yet.
    Peer other(g.lanPort, kServerID, "127.0.0.3");
    Peer::Answer otherChallenge = other.registerOnce(kOtherPlatform, "", 3600);
    ASSERT_EQ(401, otherChallenge.status);
    auto withNonce = [&](const std::string &nonce) {
        return "Digest username=\"" + kPlatform + "\",realm=\"" + kPlatform + "\",nonce=\"" + nonce + "\",uri=\"" +
               genuine.uri() + "\",response=\"" + Peer::Md5(kPlatform, kPassword)(kPlatform, nonce, genuine.uri()) +
               "\",algorithm=MD5";
    };
    struct Attack {
        const char *name;
        const char *from;
        std::string authorization;
        int expires;
    } attacks[] = {
        {"replay from another port", "127.0.0.1", captured, 3600},
        {"replay from another address", "127.0.0.2", captured, 3600},
        {"logout replayed from another address", "127.0.0.2", captured, 0},
        {"logout replayed from the platform's address", "127.0.0.1", captured, 0},
        {"another platform's nonce", "127.0.0.2", withNonce(Peer::param(otherChallenge.text, "nonce")), 3600},
        {"a nonce never sent", "127.0.0.2", withNonce("AAAAAAAAAAAAAAAA"), 3600},
        {"an empty nonce", "127.0.0.2", withNonce(""), 3600},
        {"logout without credentials", "127.0.0.2", "", 0},
    };
    const size_t asked = g.registry.count();
    for (const Attack &a : attacks) {
        SCOPED_TRACE(a.name);
        Peer attacker(g.lanPort, kServerID, a.from);
        Peer::Answer r = attacker.registerOnce(kPlatform, a.authorization, a.expires);
        EXPECT_EQ(401, r.status) << r.text;
        EXPECT_TRUE(challengeForm(r.text)) << r.text;
        EXPECT_NE(usedNonce, Peer::param(r.text, "nonce"));
        auto rec = g.mgr->findPlatform(kPlatform);
        ASSERT_TRUE(rec);
        EXPECT_EQ("127.0.0.1", rec->Info.Read().PlatformIP);
        EXPECT_EQ(genuine.port(), rec->GetEndpointPort());
    }
    EXPECT_EQ(asked, g.registry.count());  // none of them reached the registry
    // Refused under another id, the other platform's nonce is still its own.
    Peer::Answer r = other.registerOnce(
        kOtherPlatform, other.authorization(kOtherPlatform, otherChallenge.text, "MD5", Peer::Md5(kOtherPlatform, kPassword)),
        3600);
    EXPECT_EQ(200, r.status) << r.text;
    // The platform's own unregister, with a digest of a fresh challenge.
    Peer::Answer c = genuine.registerOnce(kPlatform, "", 0);
    ASSERT_EQ(401, c.status);
    r = genuine.registerOnce(kPlatform, genuine.authorization(kPlatform, c.text, "MD5", Peer::Md5(kPlatform, kPassword)), 0);
    EXPECT_EQ(200, r.status) << r.text;
}

// A REGISTER captured and sent again ten minutes later from another
// address (on the nonces' clock), after the platform's record went with its
// silence, used to be taken: a record at the sender's address, its login
// and subscriptions there.  Refused now, as is a challenge answered after
// the nonce's lifetime.
TEST(FederatorGbRegistration, RegisterReplayedTenMinutesLaterFromElsewhereIsRefused)
{
    Gateway g;
    ASSERT_TRUE(g.mgr->Start().ok());
    Peer genuine(g.lanPort, kServerID);
    const std::string captured = registerGenuine(g, genuine);
    auto rec = g.mgr->findPlatform(kPlatform);
    ASSERT_TRUE(rec);
    ASSERT_EQ(1u, g.mgr->CheckSilence(rec->KeepaliveTime() + 90).size());
    g.digestClock.Advance(10 * 60 * 1000);
    Peer attacker(g.lanPort, kServerID, "127.0.0.2");
    Peer::Answer r = attacker.registerOnce(kPlatform, captured, 3600);
    EXPECT_EQ(401, r.status) << r.text;
    EXPECT_FALSE(g.mgr->findPlatform(kPlatform));
    // A challenge answered only after its nonce's lifetime: a new one.
    Peer::Answer c = genuine.registerOnce(kPlatform, "", 3600);
    ASSERT_EQ(401, c.status);
    g.digestClock.Advance(60001);
    r = genuine.registerOnce(kPlatform, genuine.authorization(kPlatform, c.text, "MD5", Peer::Md5(kPlatform, kPassword)),
                             3600);
    EXPECT_EQ(401, r.status) << r.text;
    EXPECT_NE(Peer::param(c.text, "nonce"), Peer::param(r.text, "nonce"));
    EXPECT_FALSE(g.mgr->findPlatform(kPlatform));
    // Answered in time, the same platform is taken at its own address.
    r = genuine.registerOnce(kPlatform, genuine.authorization(kPlatform, r.text, "MD5", Peer::Md5(kPlatform, kPassword)),
                             3600);
    EXPECT_EQ(200, r.status) << r.text;
    rec = g.mgr->findPlatform(kPlatform);
    ASSERT_TRUE(rec);
    EXPECT_EQ("127.0.0.1", rec->Info.Read().PlatformIP);
}

// A registry that cannot be reached has not refused anyone: the platform
// is told to come back (503 with Retry-After), not challenged as if its
// password were wrong, and that counts as no failure of its own.
TEST(FederatorGbRegistration, UnreachableRegistryIsAnswered503WithRetryAfter)
{
    Gateway g;
    ASSERT_TRUE(g.mgr->Start().ok());
    Peer p(g.lanPort, kServerID);
    Peer::Answer c = p.registerOnce(kPlatform, "", 3600);
    ASSERT_EQ(401, c.status);
    g.registry.down = true;
    for (int i = 0; i < 8; ++i) {
        // The challenge needs no registry; the digest answer does.
        if (i > 0) {
            c = p.registerOnce(kPlatform, "", 3600);
            ASSERT_EQ(401, c.status) << c.text;
        }
        Peer::Answer r =
            p.registerOnce(kPlatform, p.authorization(kPlatform, c.text, "MD5", Peer::Md5(kPlatform, kPassword)), 3600);
        EXPECT_EQ(503, r.status) << r.text;
        EXPECT_EQ("10", Peer::header(r.text, "Retry-After")) << r.text;
    }
    EXPECT_FALSE(g.mgr->findPlatform(kPlatform));
    g.registry.down = false;
    Peer::Answer r = p.registerWith(kPlatform, "MD5", 3600, Peer::Md5(kPlatform, kPassword));
    EXPECT_EQ(200, r.status) << r.text;
    // A wrong password stays a refusal: 401 and a fresh challenge.
    Peer q(g.lanPort, kServerID, "127.0.0.3");
    r = q.registerWith(kOtherPlatform, "MD5", 3600, Peer::Md5(kOtherPlatform, "not-the-password"));
    EXPECT_EQ(401, r.status) << r.text;
}

// Password guessing from one address: five refusals, then every attempt
// waits (503 with the wait as Retry-After) without reaching the registry,
// and only a bounded summary is logged.  Meanwhile the platform itself
// (from its own address) and another platform register at once.
TEST(FederatorGbRegistration, GuessingBacksOffWhileHonestPlatformsRegister)
{
    Gateway g;
    ASSERT_TRUE(g.mgr->Start().ok());
    std::atomic<int> refusalLines{0};
    int observer = svc::log::AddObserver([&](int, const std::string &m) {
        if (m.find("auth failed") != std::string::npos || m.find("held back") != std::string::npos) ++refusalLines;
    });
    struct Remove {
        int id;
        ~Remove() { svc::log::RemoveObserver(id); }
    } remove{observer};
    Peer genuine(g.lanPort, kServerID);
    registerGenuine(g, genuine);
    Peer guesser(g.lanPort, kServerID, "127.0.0.2");
    const size_t asked = g.registry.count();
    int refused = 0, waited = 0;
    for (int i = 0; i < 60; ++i) {
        Peer::Answer r = guesser.registerWith(kPlatform, "MD5", 3600, Peer::Md5(kPlatform, "guess-" + std::to_string(i)));
        if (r.status == 401) ++refused;
        if (r.status == 503) {
            ++waited;
            EXPECT_EQ("1", Peer::header(r.text, "Retry-After")) << r.text;
        }
        // The platform refreshes its registration from its own address.
        if (i % 20 == 10) {
            Peer::Answer own = genuine.registerWith(kPlatform, "MD5", 3600, Peer::Md5(kPlatform, kPassword));
            EXPECT_EQ(200, own.status) << own.text;
        }
    }
    EXPECT_EQ(5, refused);
    EXPECT_EQ(55, waited);
    // Each refused guess cost the digest's check (its challenge none); the
    // waiting ones nothing.  (3 refreshes of the platform: 3 more.)
    EXPECT_EQ(asked + 5 + 3, g.registry.count());
    // Another platform registers from its address during the flood.
    Peer other(g.lanPort, kServerID, "127.0.0.3");
    Peer::Answer r = other.registerWith(kOtherPlatform, "MD5", 3600, Peer::Md5(kOtherPlatform, kPassword));
    EXPECT_EQ(200, r.status) << r.text;
    // The wait doubles with each failure once it is over, and the log holds
    // a bounded summary, not a line per guess.
    g.digestClock.Advance(1000);
    r = guesser.registerWith(kPlatform, "MD5", 3600, Peer::Md5(kPlatform, "guess-again"));
    EXPECT_EQ(401, r.status) << r.text;
    r = guesser.registerOnce(kPlatform, "", 3600);
    EXPECT_EQ(503, r.status) << r.text;
    EXPECT_EQ("2", Peer::header(r.text, "Retry-After")) << r.text;
    // (At most 10 lines per 10 s and a count: far fewer than the 130 events
    // even when the test runs slowly across several of those intervals.)
    EXPECT_LT(refusalLines.load(), 40);
}

}  // namespace

// A registration's subscriptions, the catalogue's and then the alarms', hold
// no thread of the driver while they wait: with several platforms leaving
// theirs unanswered, every platform registering meanwhile gets its
// catalogue's SUBSCRIBE at once, before any of them times out.  Each
// outcome is logged and noted as before, per platform in the same order:
// an answer or the time-out of the catalogue's, then the alarms' SUBSCRIBE
// and its outcome.
TEST(FederatorGbRegistration, RegistrationSubscriptionsWaitOnNoThread)
{
    Gateway g(3);
    ASSERT_TRUE(g.mgr->Start().ok());
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    int observer = svc::log::AddObserver([&](int, const std::string &m) {
        if (m.find("SubscribeDevice") == std::string::npos) return;
        std::lock_guard<std::mutex> l(mu);
        lines.push_back(m);
        cv.notify_all();
    });
    struct Remove {
        int id;
        ~Remove() { svc::log::RemoveObserver(id); }
    } remove{observer};

    // More platforms than the driver has threads for notices.
    const size_t n = 8;
    std::vector<std::string> ids;
    std::vector<std::unique_ptr<Peer>> peers;
    for (size_t i = 0; i < n; ++i) {
        ids.push_back("34020000002000000" + std::to_string(801 + i));
        peers.push_back(std::make_unique<Peer>(g.lanPort, kServerID));
        registerGenuine(g, *peers[i], ids[i]);
    }
    std::vector<std::string> catalogue(n);
    for (size_t i = 0; i < n; ++i) {
        catalogue[i] = peers[i]->nextRequest("SUBSCRIBE", "<CmdType>Catalog</CmdType>");
        ASSERT_FALSE(catalogue[i].empty()) << ids[i];
    }
    {
        std::lock_guard<std::mutex> l(mu);
        for (const std::string &line : lines)
            EXPECT_EQ(std::string::npos, line.find("status: -2")) << "timed out before the last catalogue: " << line;
    }

    // The first platform accepts the catalogue's and refuses the alarms';
    // the second lets the catalogue's time out and accepts the alarms'.
    peers[0]->reply(catalogue[0], 200);
    const std::string alarm0 = peers[0]->nextRequest("SUBSCRIBE", "<CmdType>Alarm</CmdType>");
    ASSERT_FALSE(alarm0.empty());
    peers[0]->reply(alarm0, 486);
    const std::string alarm1 = peers[1]->nextRequest("SUBSCRIBE", "<CmdType>Alarm</CmdType>");
    ASSERT_FALSE(alarm1.empty());
    peers[1]->reply(alarm1, 200);

    // What each line says of one platform, in the order logged.
    auto steps = [&](const std::string &id) {
        std::vector<std::string> out;
        for (const std::string &line : lines) {
            if (line.find(id) == std::string::npos) continue;
            const bool alarm = line.find("SubscribeDeviceEvent") != std::string::npos;
            std::string what = alarm ? "alarm " : "catalogue ";
            if (line.find("[api]") == 0) what += "asked";
            else if (line.find(" recv status: 200") != std::string::npos) what += "200";
            else if (line.find(" status: 486 failed: <nil>") != std::string::npos) what += "486";
            else if (line.find(" status: -2 failed: <nil>") != std::string::npos) what += "timed out";
            else if (line.find("failed:send sip failed") != std::string::npos) what += "reported failed";
            else what += "? " + line;
            out.push_back(what);
        }
        return out;
    };
    const std::vector<std::string> first = {"catalogue asked", "catalogue 200", "alarm asked", "alarm 486",
                                            "alarm reported failed"};
    const std::vector<std::string> second = {"catalogue asked", "catalogue timed out", "catalogue reported failed",
                                             "alarm asked", "alarm 200"};
    {
        std::unique_lock<std::mutex> l(mu);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20),
                                [&] { return steps(ids[0]) == first && steps(ids[1]) == second; }))
            << ::testing::PrintToString(steps(ids[0])) << " " << ::testing::PrintToString(steps(ids[1]));
    }
    // Noted for renewal: an accepted subscription near the end of its
    // year, a failed one a minute on.
    const int64_t now = g.clock.load();
    auto due = [&](const std::string &id) {
        std::vector<std::string> kinds;
        for (const auto &sub : g.mgr->findPlatform(id)->dueSubscriptions(now + 60)) kinds.push_back(sub.kind);
        return kinds;
    };
    EXPECT_EQ(std::vector<std::string>{"alarm"}, due(ids[0]));
    EXPECT_EQ(std::vector<std::string>{"catalog"}, due(ids[1]));
}

// Platforms that never answer their SUBSCRIBEs hold at most the driver's
// few slots for subscriptions under way, each until its time-out: at no
// moment are more of them outstanding, and every one of the others is
// still sent, the catalogue's before the alarms' for each platform, as
// the time-outs free the slots.
TEST(FederatorGbRegistration, SubscriptionsUnderWayAreBounded)
{
    Gateway g;
    ASSERT_TRUE(g.mgr->Start().ok());
    const size_t n = 40;
    static_assert(n > 2 * federator::gb::kSubscriptionChains, "more silent platforms than slots, twice over");
    std::mutex mu;
    std::condition_variable cv;
    // Outstanding: asked (logged before it is sent) and not yet ended by
    // its time-out (logged before its slot is freed).
    size_t asked = 0, ended = 0, mostOutstanding = 0;
    int observer = svc::log::AddObserver([&](int, const std::string &m) {
        if (m.find("SubscribeDevice") == std::string::npos) return;
        std::lock_guard<std::mutex> l(mu);
        if (m.find("[api]") == 0) ++asked;
        else if (m.find(" status: -2 failed: <nil>") != std::string::npos) ++ended;
        else return;
        mostOutstanding = std::max(mostOutstanding, asked - ended);
        cv.notify_all();
    });
    struct Remove {
        int id;
        ~Remove() { svc::log::RemoveObserver(id); }
    } remove{observer};

    std::vector<std::unique_ptr<Peer>> peers;
    for (size_t i = 0; i < n; ++i) {
        peers.push_back(std::make_unique<Peer>(g.lanPort, kServerID));
        registerGenuine(g, *peers[i], "34020000002000000" + std::to_string(900 + i));
    }
    {
        std::unique_lock<std::mutex> l(mu);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(120), [&] { return ended == 2 * n; }))
            << "asked " << asked << " ended " << ended;
        EXPECT_EQ(2 * n, asked);
        EXPECT_LE(mostOutstanding, federator::gb::kSubscriptionChains);
    }
    for (size_t i = 0; i < n; ++i) {
        EXPECT_FALSE(peers[i]->nextRequest("SUBSCRIBE", "<CmdType>Catalog</CmdType>").empty()) << i;
        EXPECT_FALSE(peers[i]->nextRequest("SUBSCRIBE", "<CmdType>Alarm</CmdType>").empty()) << i;
    }
}

// A silent platform's SUBSCRIBE waits the configured request time-out, not
// the SIP module's own 5 s (which starting a service puts back).
TEST(FederatorGbRegistration, SubscriptionsWaitTheConfiguredRequestTimeout)
{
    Gateway g(1);
    ASSERT_TRUE(g.mgr->Start().ok());
    std::mutex mu;
    std::condition_variable cv;
    std::chrono::steady_clock::time_point asked{}, ended{};
    int observer = svc::log::AddObserver([&](int, const std::string &m) {
        if (m.find("SubscribeDeviceCatalog") == std::string::npos) return;
        std::lock_guard<std::mutex> l(mu);
        if (m.find("[api]") == 0) asked = std::chrono::steady_clock::now();
        else if (m.find(" status: -2 failed: <nil>") != std::string::npos) ended = std::chrono::steady_clock::now();
        cv.notify_all();
    });
    struct Remove {
        int id;
        ~Remove() { svc::log::RemoveObserver(id); }
    } remove{observer};
    Peer peer(g.lanPort, kServerID);
    registerGenuine(g, peer, "34020000002000000950");
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return ended.time_since_epoch().count() != 0; }));
    ASSERT_NE(0, asked.time_since_epoch().count());
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(ended - asked).count();
    EXPECT_GE(waited, 900);
    EXPECT_LT(waited, 4000) << "the SIP module's default 5 s was used";
}
