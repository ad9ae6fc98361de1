// A lower platform's registration judged by the real registry: fleetreg
// (real MariaDB, Redis, RabbitMQ and key agent) finds this gateway by its
// service record and stores the platform with its sealed password; sipp
// plays the platform over the real SIP layer.  The driver asks fleetreg for
// every digest: the right password is challenged and admitted, a forged one
// and a platform the registry does not know are challenged again.  The
// admitted platform's transport comes from the registry's row, it is online
// in Redis and announced on RabbitMQ, and goes offline (Redis and one
// logout notice) when its keepalives stop.  The silence check runs on the
// test's clock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "database/redis_pool.h"
#include "federator/config/config.h"
#include "federator/service/driver/driver.h"
#include "gb_manager.h"
#include "http_client/http_client.h"
#include "tests/sip_register_peer.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/child_process.h"
#include "tests/support/fleetreg_config.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/sipp_process.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace cfg = federator::config;
namespace driver = federator::driver;

const std::string kScenarios = QORV_GB_SCENARIOS;
const std::string kSecret = "gb-registry-key-" + qorv::test::random_text(12);
const std::string kServerID = "34020000002000000001";
const std::string kPlatform = "34020000002000000778";
const std::string kStranger = "34020000002000000779";  // never added to the registry
const std::string kPassword = "lower-platform-" + qorv::test::random_text(8);

struct Peers {
    qorv::test::TempDir dir{"fedgb-fleetreg"};
    qorv::test::KeldAgentProcess agent;
    std::unique_ptr<qorv::test::MariaDbServer> db;
    std::unique_ptr<qorv::test::RedisServer> redis;
    std::unique_ptr<qorv::test::RabbitMqServer> mq;
    std::unique_ptr<qorv::test::ChildProcess> fleetreg;
    int fleetPort = 0;
    std::string fleetLog() const { return qorv::test::read_file(dir.path() + "/fleetreg-log/fleetreg.log"); }
};

json registry(int port, const std::string &route, const json &body)
{
    svc::config::JWTKeyConfig keys;
    keys.SetAll(kSecret, kSecret, kSecret);
    keys.Expire = 60;
    svc::http_client::HTTPClient client;
    client.keys = &keys;
    json reply;
    client.DoRequest("POST", "http://127.0.0.1:" + std::to_string(port) + route, nullptr,
                     nlohmann::ordered_json::parse(body.dump()), &reply);
    return reply.is_object() ? reply : json::object();
}

qorv::test::SippOptions platform(int port, const std::string &scenario, const std::string &id,
                                 const std::string &password, const std::string &dir)
{
    qorv::test::SippOptions o;
    o.scenario = kScenarios + "/" + scenario;
    o.remote = "127.0.0.1:" + std::to_string(port);
    o.service = kServerID;
    o.keys = {{"dev", id}};
    o.auth_user = id;
    o.auth_password = password;
    o.trace = true;
    o.dir = dir;
    return o;
}

TEST(FederatorGbFleetreg, RegistryJudgesTheDigestAndTheRegistrationReachesRedisAndTheBroker)
{
    Peers p;
    ASSERT_EQ(p.agent.set_master_key("mk-fedgb", "0123456789abcdef0123456789abcdef"), 0);
    ASSERT_EQ(p.agent.start(), 0);
    p.db = std::make_unique<qorv::test::MariaDbServer>("fleetreg_fedgb", "fleetreg");
    ASSERT_EQ(p.db->start(), 0);
    p.redis = std::make_unique<qorv::test::RedisServer>("redis-pw-" + qorv::test::random_text(8));
    ASSERT_EQ(p.redis->start(), 0);
    p.mq = std::make_unique<qorv::test::RabbitMqServer>();
    ASSERT_EQ(p.mq->start(), 0);
    qorv::test::AmqpTestClient amqp;
    ASSERT_TRUE(amqp.open(*p.mq));
    ASSERT_TRUE(amqp.exchange("device.status.exchange", "topic"));
    ASSERT_TRUE(amqp.queue("fedgb-login", "device.status.exchange", "platform.status.login"));
    ASSERT_TRUE(amqp.queue("fedgb-logout", "device.status.exchange", "platform.status.logout"));

    // The gateway's side in this process: configuration, notices and Redis.
    p.fleetPort = qorv::test::free_tcp_port();
    const int lanPort = qorv::test::free_udp_tcp_port();
    const int wanPort = qorv::test::free_udp_tcp_port();
    cfg::ServiceConfig &c = cfg::GetConfig();
    c.Reset();
    c.ConfigurationCenter = "local";
    c.Sip.GBID = kServerID;
    c.Sip.LanPort = lanPort;
    c.Sip.WanPort = wanPort;
    c.Sip.APIListeningIP = "127.0.0.1";
    c.Sip.APIListeningPort = qorv::test::free_tcp_port();
    c.LocalHost.LanIP = "127.0.0.1";
    c.LocalHost.WanIP = "127.0.0.1";
    c.ServiceParam.ReportFederatorInfoInterval = 300;
    c.Fleetreg.Addr = "127.0.0.1:" + std::to_string(p.fleetPort);
    c.JWTKeyInterface.SetAll(kSecret, kSecret, kSecret);
    c.JWTKeyInterface.Expire = 60;
    std::unique_ptr<gb28181::gateway::MqWorker> worker;
    ASSERT_TRUE(gb28181::gateway::CreateMqWorker(p.mq->amqp_uri(), worker).ok());
    auto pool = svc::database::ConnectRedis("127.0.0.1", p.redis->port(), p.redis->password());
    driver::SetServicesForTest(std::make_unique<driver::Sender>(std::move(worker)),
                               std::make_unique<driver::RedisClient>(pool), nullptr);
    struct Reset {
        ~Reset() { driver::SetServicesForTest(nullptr, nullptr, nullptr); }
    } reset;
    // The service record the registry places cascade platforms by.
    ASSERT_TRUE(driver::GetRedisClient()
                    ->ReportFEDERATORInfo(driver::ServiceRecordKey(driver::kAccessGB28181), 0, driver::kAccessGB28181)
                    .ok());

    // The registry.
    qorv::test::FleetregFile regfile(p.agent, *p.db, *p.redis, *p.mq, kSecret, p.fleetPort,
                                     p.dir.path() + "/fleetreg-log");
    regfile.log_level = 0;
    std::string conf = qorv::test::fleetreg_yaml(regfile);
    ASSERT_TRUE(qorv::test::write_file(p.dir.file("fleetreg.yaml"), conf));
    qorv::test::ChildOptions opt;
    opt.output = qorv::test::ChildOptions::Output::File;
    opt.output_file = p.dir.file("fleetreg.out");
    p.fleetreg = std::make_unique<qorv::test::ChildProcess>(
        std::vector<std::string>{FLEETREG_BINARY, "-c", p.dir.file("fleetreg.yaml")}, opt);
    ASSERT_TRUE(qorv::test::wait_for(
        [&] { return p.fleetLog().find("[ServiceMonitor]Start AccessServer Total:1") != std::string::npos; }, 60000))
        << qorv::test::read_file(opt.output_file) << p.fleetLog();

    // The platform added at the registry, placed on this gateway.
    json added = registry(p.fleetPort, "/v1/paas/fleetreg/cascaded_platform/add/" + kPlatform,
                          {{"sip_auth_password", kPassword},
                           {"platform_ip", "127.0.0.1"},
                           {"platform_port", 5060},
                           {"enable_auth", true},
                           {"stream_transport_mode", "TCP_PASSIVE"}});
    ASSERT_EQ(added.value("code", 0), 1000) << added.dump();
    EXPECT_EQ(added["data"]["sip_server_id"], kServerID) << added.dump();
    std::string row;
    ASSERT_EQ(p.db->sql("SELECT device_id, sip_auth_password FROM fleetreg_cascaded_platform", &row), 0);
    EXPECT_EQ(row.rfind(kPlatform + "\t", 0), 0u) << row;
    EXPECT_EQ(row.find(kPassword), std::string::npos) << "the registry keeps the password sealed";

    // The driver with the registry's digest check and platform read.
    std::atomic<int64_t> clock{2000000};
    federator::gb::ManagerDeps d = federator::gb::DefaultDeps();
    d.now = [&clock] { return clock.load(); };
    d.inLan = [](const std::string &ip) { return ip.rfind("127.", 0) == 0; };
    d.reportAlarm = nullptr;
    federator::gb::ManagerSettings s;
    s.serverID = kServerID;
    s.lanIP = s.wanIP = "127.0.0.1";
    s.lanPort = lanPort;
    s.wanPort = wanPort;
    s.listenIPs = {"127.0.0.1"};
    s.requestTimeout = 2;  // the platform answers no SUBSCRIBE
    s.reportInterval = 300;
    auto mgr = std::make_unique<federator::gb::PlatformGB28181Manager>(d, s);
    ASSERT_TRUE(mgr->Start().ok());

    // Refused by the registry: a forged digest, and a platform it does not
    // know even with the right password; both are challenged again.
    struct Refusal {
        std::string id, password, why;
    } refusals[] = {
        {kPlatform, "forged-" + kPassword, "OnlineAuth platform:" + kPlatform + " password mismatch"},
        {kStranger, kPassword, "OnlineAuth platform:" + kStranger + " not exist"},
    };
    for (const Refusal &r : refusals) {
        qorv::test::SippProcess sipp(platform(lanPort, "platform_refused.xml", r.id, r.password, p.dir.path()));
        ASSERT_EQ(0, sipp.wait_exit()) << sipp.output();
        EXPECT_FALSE(mgr->findPlatform(r.id)) << r.id;
        EXPECT_TRUE(qorv::test::wait_for([&] { return p.fleetLog().find(r.why) != std::string::npos; }, 10000))
            << r.why << "\n" << p.fleetLog();
    }
    EXPECT_EQ(0u, mgr->Count());
    EXPECT_FALSE(amqp.get("fedgb-login", 1s)) << "no login for a refused platform";

    // Admitted: challenged once, then the registry accepts the digest.
    qorv::test::SippProcess sipp(platform(lanPort, "platform_online.xml", kPlatform, kPassword, p.dir.path()));
    ASSERT_EQ(0, sipp.wait_exit()) << sipp.output() << p.fleetLog();
    auto rec = mgr->findPlatform(kPlatform);
    ASSERT_TRUE(rec);
    EXPECT_EQ(sipp.local_port(), rec->Info.Read().PlatformPort);
    EXPECT_EQ("lan", rec->Info.Read().Network);
    // Read from the registry's row after the answer to the REGISTER.
    EXPECT_TRUE(qorv::test::wait_for([&] { return rec->StreamTransportMode() == "TCP_PASSIVE"; }, 10000))
        << rec->StreamTransportMode();

    const std::string key = "QORV:" + kPlatform + "_" + kPlatform;
    auto hget = [&](const std::string &field) {
        svc::database::RedisReply r;
        EXPECT_TRUE(pool->Get().Do({"HGET", key, field}, r).ok());
        return r.str;
    };
    EXPECT_EQ("1", hget("device_status"));
    EXPECT_EQ("GBCascadePlatform", hget("access_protocol"));
    auto login = amqp.get("fedgb-login", 20s);
    ASSERT_TRUE(login);
    EXPECT_NE(login->body.find("\"device_id\":\"" + kPlatform + "\""), std::string::npos) << login->body;
    EXPECT_FALSE(amqp.get("fedgb-login", 1s)) << "one login";

    // Keepalives stop: kept at 89 s of silence, offline at 90 s.
    const int64_t last = rec->KeepaliveTime();
    EXPECT_TRUE(mgr->CheckSilence(last + 89).empty());
    EXPECT_EQ("1", hget("device_status"));
    auto removed = mgr->CheckSilence(last + 90);
    ASSERT_EQ(1u, removed.size());
    EXPECT_EQ(kPlatform, removed[0]);
    EXPECT_FALSE(mgr->findPlatform(kPlatform));
    EXPECT_EQ("0", hget("device_status"));
    auto logout = amqp.get("fedgb-logout", 20s);
    ASSERT_TRUE(logout);
    EXPECT_NE(logout->body.find(kPlatform), std::string::npos) << logout->body;
    EXPECT_FALSE(amqp.get("fedgb-logout", 1s)) << "one logout";

    // Back again after the silence: admitted by the registry once more.
    qorv::test::SippProcess again(platform(lanPort, "platform_online.xml", kPlatform, kPassword, p.dir.path()));
    ASSERT_EQ(0, again.wait_exit()) << again.output();
    EXPECT_TRUE(mgr->findPlatform(kPlatform));
    EXPECT_EQ("1", hget("device_status"));
    EXPECT_TRUE(amqp.get("fedgb-login", 20s));

    // MD5-sess with a client nonce and no qop (RFC 2617: HA1 =
    // MD5(MD5(user:realm:password):nonce:cnonce)) is admitted by the
    // registry too.
    using Peer = sip::testutil::RegisterPeer;
    using sip::testutil::DigestHex;
    Peer peer(lanPort, kServerID);
    const std::string cnonce = "0a4f113b";
    Peer::Answer ch = peer.registerOnce(kPlatform, "", 3600);
    ASSERT_EQ(401, ch.status) << ch.text;
    auto sess = [&](const std::string &realm, const std::string &nonce, const std::string &uri) {
        const std::string ha1 =
            DigestHex("MD5", DigestHex("MD5", kPlatform + ":" + realm + ":" + kPassword) + ":" + nonce + ":" + cnonce);
        return DigestHex("MD5", ha1 + ":" + nonce + ":" + DigestHex("MD5", "REGISTER:" + uri));
    };
    Peer::Answer r = peer.registerOnce(
        kPlatform, peer.authorization(kPlatform, ch.text, "MD5-sess", sess, ",cnonce=\"" + cnonce + "\""), 3600);
    EXPECT_EQ(200, r.status) << r.text << p.fleetLog();

    // The registry gone: the challenge is still ours to send, and the
    // digest answer is told to come back later, not challenged as if its
    // password were wrong.
    p.fleetreg->stop(5000);
    ch = peer.registerOnce(kPlatform, "", 3600);
    ASSERT_EQ(401, ch.status) << ch.text;
    r = peer.registerOnce(kPlatform, peer.authorization(kPlatform, ch.text, "MD5", Peer::Md5(kPlatform, kPassword)),
                          3600);
    EXPECT_EQ(503, r.status) << r.text;
    EXPECT_EQ("10", Peer::header(r.text, "Retry-After")) << r.text;

    mgr->Stop();
    // No password reached the registry's log.
    EXPECT_EQ(p.fleetLog().find(kPassword), std::string::npos);
}

}  // namespace
