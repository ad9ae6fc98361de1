// The gateway's configuration and shared services against real peers: the
// YAML file with its "local" secrets opened by a key agent (and the empty
// interface key refused), the configuration-centre namespaces from the fake
// centre, the status notices on RabbitMQ, the device hashes and the service
// record in Redis, the server-id row in MariaDB, and the registry and alarm
// clients against the registry stand-in and a recording alarm endpoint.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "config/keld_agent_client.h"
#include "config/namespace_handlers.h"
#include "database/redis_pool.h"
#include "federator/config/config.h"
#include "federator/service/alertdeskclient/alertdesk_client.h"
#include "federator/service/driver/driver.h"
#include "federator/service/fleetregclient/fleetreg_client.h"
#include "federator/tests/federator_peers.h"
#include "log/log.h"
#include "tests/support/amqp_test_client.h"
#include "tests/support/fake_config_center.h"
#include "tests/support/fake_fleetreg.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "utils/jwt.h"

namespace {

namespace cfg = federator::config;
namespace driver = federator::driver;
using nlohmann::json;


class ServicesTest : public federator_test::PeersTest<qorv::test::FakeKeyAgent> {
protected:
    static void TearDownTestSuite()
    {
        driver::SetServicesForTest(nullptr, nullptr, nullptr);
        svc::config::StopTokenKeySwitchTasksForTest();
        PeersTest::TearDownTestSuite();
    }

    // A "local" file with this test's peers and secrets encrypted for the
    // key agent; `jwtClear` is the interface key.
    std::string writeLocal(const std::string &jwtClear, const std::string &sipIP = "127.0.0.1")
    {
        std::string y = "configuration_center: local\n"
                        "log: {level: 1, path: " + dir.path() + "}\n"
                        "keld_agent: {sock: " + peers->agent.socket_path() + "}\n"
                        "paas_elb_addr: 127.0.0.1:1\n"
                        "sip_config: {gbid: \"34020000002000000001\", ip: \"" + sipIP + "\", online_port: 15060,"
                        " wan_port: 5061, enable_gateway: true, api_listening_ip: 10.9.9.9, api_listening_port: 8070}\n"
                        "local_host: {lan_ip: 10.1.2.3, wan_ip: 198.51.100.7}\n"
                        "service_param: {report_federator_info_interval: 30, enbale_gb28181: true}\n"
                        "nvxpro: {api_listening_ip: 10.8.8.8, api_listening_port: 8071, ca_cert_file: /etc/nvx-ca.pem}\n"
                        "mysql: {username: " + peers->db.user() + ", password: \"" + peers->agent.encrypt_field(peers->db.password()) +
                        "\", ip: \"" + peers->db.host() + "\", port: " + std::to_string(peers->db.port()) +
                        ", dbname: " + peers->db.database() + "}\n"
                        "redis: {password: \"" + peers->agent.encrypt_field(peers->redis.password()) +
                        "\", ip: 127.0.0.1, port: " + std::to_string(peers->redis.port()) + "}\n"
                        "rabbitmq: {username: \"" + peers->mq.user() + "\", password: \"" +
                        peers->agent.encrypt_field(peers->mq.password()) + "\", ip: 127.0.0.1, port: " +
                        std::to_string(peers->mq.port()) + "}\n"
                        "jwt: {secret: \"" + (jwtClear.empty() ? std::string() : peers->agent.encrypt_field(jwtClear)) +
                        "\"}\n";
        std::string path = dir.file("federator.yaml");
        EXPECT_TRUE(qorv::test::write_file(path, y));
        return path;
    }
    qorv::test::TempDir dir{"federator-services"};
};

TEST_F(ServicesTest, LocalFileOpensItsSecretsAndRefusesAnEmptyInterfaceKey)
{
    cfg::GetConfig().Reset();
    ASSERT_TRUE(cfg::LoadConfigFromLocal(writeLocal("the-interface-key")).ok());
    const cfg::ServiceConfig &c = cfg::GetConfig();
    EXPECT_EQ(c.Redis.Password, peers->redis.password());
    EXPECT_EQ(c.Rabbitmq.Password, peers->mq.password());
    EXPECT_EQ(c.Mysql.Password, peers->db.password());
    EXPECT_EQ(c.JWTKeyInterface.Snapshot().Key, "the-interface-key");
    EXPECT_EQ(c.JWTKeyInterface.Snapshot().KeyOld, "the-interface-key");
    EXPECT_EQ(c.Fleetreg.Addr, "127.0.0.1:1");
    EXPECT_EQ(c.ListenIPList, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(c.Sip.RequestTimeout, cfg::kDefaultRequestTimeout);
    // The bound of a platform's catalogue: its default when absent, else as set.
    EXPECT_EQ(c.ServiceParam.MaxCatalogItems, cfg::kDefaultMaxCatalogItems);
    cfg::ServiceConfig set;
    ASSERT_TRUE(cfg::UnmarshalServiceConfig("service_param: {max_catalog_items: 2500}\n", set).ok());
    cfg::ApplyDefaults(set);
    EXPECT_EQ(set.ServiceParam.MaxCatalogItems, 2500);

    for (const auto &[jwt, ip, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"", "127.0.0.1", "jwt.secret is empty"},
             {"k", " , ,", "listen ip empty"},
         }) {
        cfg::GetConfig().Reset();
        svc::Error err = cfg::LoadConfigFromLocal(writeLocal(jwt, ip));
        ASSERT_TRUE(err.failed()) << want;
        EXPECT_NE(err.text().find(want), std::string::npos) << err.text();
    }
    // The vendor driver's authorities' file is taken as it stands.
    cfg::GetConfig().Reset();
    ASSERT_TRUE(cfg::LoadConfigFromLocal(writeLocal("k")).ok());
    EXPECT_EQ(cfg::GetConfig().NvxPro.CACertFile, "/etc/nvx-ca.pem");
    cfg::GetConfig().Reset();
    ASSERT_TRUE(cfg::LoadConfigFromLocal(writeLocal("k", "10.0.0.1, 10.0.0.2")).ok());
    EXPECT_EQ(cfg::GetConfig().ListenIPList, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

TEST_F(ServicesTest, SharedServicesWriteRedisMysqlAndRabbitmq)
{
    cfg::GetConfig().Reset();
    ASSERT_TRUE(cfg::LoadConfigFromLocal(writeLocal("k")).ok());
    qorv::test::AmqpTestClient amqp;
    ASSERT_TRUE(amqp.open(peers->mq));
    ASSERT_TRUE(amqp.exchange("device.status.exchange", "topic"));
    ASSERT_TRUE(amqp.queue("federator-login", "device.status.exchange", "platform.status.login"));
    driver::ClearDriversForTest();
    ASSERT_TRUE(driver::Init().ok());

    // Login notice in the envelope, the payload's texts unescaped.
    driver::PlatformBase p;
    p.Info.PlatformID = "P1";
    p.Info.PlatformName = "north & <west>";
    p.Info.PlatformIP = "10.5.5.5";
    p.Info.PlatformPort = 5060;
    gb28181::gateway::SetMessageCounterForTest(0);
    ASSERT_TRUE(p.NotifyLogin(1, driver::kAccessGB28181).ok());
    auto got = amqp.get("federator-login", std::chrono::seconds(20));
    ASSERT_TRUE(got);
    EXPECT_NE(got->body.find("north & <west>"), std::string::npos) << got->body;
    json env = json::parse(got->body);
    EXPECT_EQ(env["message_id"], 1);
    EXPECT_EQ(env["message_type"], "platform.status.login");
    EXPECT_EQ(env["message_source"], "federator");
    EXPECT_EQ(env["data"], json::parse(R"({"method":"login","param":{"device_id":"P1","device_name":"north & <west>",)"
                                       R"("access_protocol":"GBCascadePlatform","ip":"10.5.5.5","port":"5060"}})"));

    // Device hashes.
    driver::RedisClient *rc = driver::GetRedisClient();
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(rc->AddDevice("D1", "10.5.5.6", "T28181", 1).text(), "invalid accessProto");
    ASSERT_TRUE(rc->AddDevice("D1", "10.5.5.6", driver::kAccessGB28181, 1).ok());
    auto pool = svc::database::ConnectRedis("127.0.0.1", peers->redis.port(), peers->redis.password());
    svc::database::RedisReply r;
    ASSERT_TRUE(pool->Get().Do({"HGETALL", "QORV:D1"}, r).ok());
    std::map<std::string, std::string> h;
    for (size_t i = 0; i + 1 < r.elements.size(); i += 2) h[r.elements[i].str] = r.elements[i + 1].str;
    EXPECT_EQ(h["das_ip"], "10.9.9.9");
    EXPECT_EQ(h["das_port"], "8070");
    EXPECT_EQ(h["device_ip"], "10.5.5.6");
    EXPECT_EQ(h["device_status"], "1");
    EXPECT_EQ(h["logout_time"], "0");
    EXPECT_EQ(h["access_protocol"], "GBCascadePlatform");
    ASSERT_TRUE(rc->DeleteDevice("D2").ok());
    ASSERT_TRUE(pool->Get().Do({"HGET", "QORV:D2", "device_status"}, r).ok());
    EXPECT_EQ(r.str, "0");

    // Many at once (a catalogue answer's devices): each written as AddDevice
    // writes one; a key Redis refuses fails that device alone.
    ASSERT_TRUE(pool->Get().Do({"SET", "QORV:D4", "not a hash"}, r).ok());
    std::vector<std::pair<std::string, svc::Error>> failed;
    svc::Error e = rc->AddDevices({{"D3", 1}, {"D4", 1}, {"D5", 0}}, driver::kAccessGB28181, &failed);
    EXPECT_NE(e.text().find("WRONGTYPE"), std::string::npos) << e.text();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].first, "D4");
    for (const auto &[dev, status] : {std::pair<std::string, std::string>{"D3", "1"}, {"D5", "0"}}) {
        ASSERT_TRUE(pool->Get().Do({"HGETALL", "QORV:" + dev}, r).ok());
        std::map<std::string, std::string> b;
        for (size_t i = 0; i + 1 < r.elements.size(); i += 2) b[r.elements[i].str] = r.elements[i + 1].str;
        EXPECT_EQ(b["das_ip"], "10.9.9.9") << dev;
        EXPECT_EQ(b["das_port"], "8070") << dev;
        EXPECT_EQ(b["device_ip"], "") << dev;
        EXPECT_EQ(b["device_status"], status) << dev;
        EXPECT_EQ(b["logout_time"], "0") << dev;
        EXPECT_EQ(b["access_protocol"], "GBCascadePlatform") << dev;
        EXPECT_FALSE(b["login_time"].empty()) << dev;
    }
    failed.clear();
    EXPECT_EQ(rc->AddDevices({{"D6", 1}, {"D7", 1}}, "T28181", &failed).text(), "invalid accessProto");
    EXPECT_EQ(failed.size(), 2u);
    EXPECT_TRUE(rc->AddDevices({}, driver::kAccessGB28181).ok());

    // The service record, under its upper-case key, living two periods.
    const std::string key = driver::ServiceRecordKey(driver::kAccessGB28181);
    EXPECT_EQ(key, "PAAS:FEDERATOR:GBCASCADEPLATFORM:10.1.2.3");
    ASSERT_TRUE(rc->ReportFEDERATORInfo(key, 3, driver::kAccessGB28181).ok());
    ASSERT_TRUE(pool->Get().Do({"GET", key}, r).ok());
    json rec = json::parse(r.str);
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(rec["online_port"], "15060");  // enable_gateway
    EXPECT_EQ(rec["sip_server_domain"], "3402000000");
    EXPECT_EQ(rec["payload_device"], "3");
    EXPECT_EQ(rec["local_http_ip"], "10.9.9.9");
    EXPECT_EQ(r.str.find("{\"accesss_protocol\":\"GBCascadePlatform\",\"inner_online_ip\":\"10.1.2.3\",\"addr\":"), 0u);
    ASSERT_TRUE(pool->Get().Do({"TTL", key}, r).ok());
    EXPECT_GT(r.integer, 50);
    EXPECT_LE(r.integer, 60);

    // The server-id row: replaced, not added; a protocol without one fails.
    driver::SqlClient *sql = driver::GetSqlClient();
    ASSERT_NE(sql, nullptr);
    std::string id;
    EXPECT_EQ(sql->GetServerID(driver::kAccessNvxPro, id).text(), "gbid not found");
    ASSERT_TRUE(sql->SetServerID(driver::kAccessGB28181, "34020000002000000001").ok());
    ASSERT_TRUE(sql->SetServerID(driver::kAccessGB28181, "34020000002000000002").ok());
    ASSERT_TRUE(sql->GetServerID(driver::kAccessGB28181, id).ok());
    EXPECT_EQ(id, "34020000002000000002");
    // A hostile protocol text stays a value.
    EXPECT_EQ(sql->GetServerID("x' or '1'='1", id).text(), "gbid not found");
}

TEST_F(ServicesTest, NamespacesFromTheCentreOverlayTheRecord)
{
    cfg::GetConfig().Reset();
    qorv::test::FakeConfigCenter centre("federator", "default");
    ASSERT_EQ(centre.start(), 0);
    federator_test::CentreSettings settings;
    settings.db_name = "fed";
    settings.db_user = "u1";
    settings.db_password = peers->agent.encrypt_field("mysql-pw");
    settings.db_addr = "10.0.0.10";
    settings.db_port = "3307";
    settings.redis_auth = peers->agent.encrypt_field("redis-pw");
    settings.redis_addr = "10.0.0.11";
    settings.redis_port = "6380";
    settings.key_current = peers->agent.encrypt_field("key-cur");
    settings.key_old = peers->agent.encrypt_field("key-old");
    settings.fleetreg = "10.0.0.12:8080";
    settings.alertdesk = "10.0.0.14:8080";
    settings.mq_user = "mq";
    settings.mq_addr = "10.0.0.13";
    settings.mq_port = "5673";
    settings.sip_server_id = "34020000002000000077";
    federator_test::serve_namespaces(centre, settings);
    centre.set_namespace("api_service", {{"listening_port", "1"}});
    cfg::ServiceConfig &c = cfg::GetConfig();
    c.KeldAgent.Sock = peers->agent.socket_path();
    c.Apollo.AppID = "federator";
    c.Apollo.Cluster = "default";
    c.Apollo.Namespaces = {"mysql", "paas.mysql", "paas.redis", "global.jwt.interface", "global.elb.inside",
                           "global.rabbitmq.device", "global.device.access", "api_service"};
    c.Apollo.CacheDir = dir.path();
    c.Apollo.MetaAddr = centre.address();
    ASSERT_TRUE(cfg::LoadConfigFromApollo().ok());
    EXPECT_EQ(c.Mysql.Name, "fed");
    EXPECT_EQ(c.Mysql.UserName, "u1");
    EXPECT_EQ(c.Mysql.Password, "mysql-pw");
    EXPECT_EQ(c.Mysql.Host, "10.0.0.10");
    EXPECT_EQ(c.Mysql.Port, 3307);
    EXPECT_EQ(c.Redis.Password, "redis-pw");
    EXPECT_EQ(c.Redis.Port, 6380);
    EXPECT_EQ(c.Fleetreg.Addr, "10.0.0.12:8080");
    EXPECT_EQ(cfg::TakeSnapshot().alertdeskAddr, "10.0.0.14:8080");
    EXPECT_EQ(c.Rabbitmq.UserName, "mq");
    EXPECT_EQ(c.Rabbitmq.Port, 5673);
    EXPECT_EQ(c.Sip.GBID, "34020000002000000077");
    svc::config::JWTKeyConfig::Keys k = c.JWTKeyInterface.Snapshot();
    EXPECT_EQ(k.Key, "key-cur");  // the first load signs at once
    EXPECT_EQ(k.KeyOld, "key-old");
    EXPECT_EQ(k.Expire, 60);
}

TEST_F(ServicesTest, RegistryClientAgainstTheStandIn)
{
    cfg::GetConfig().Reset();
    cfg::GetConfig().JWTKeyInterface.SetAll("client-key", "client-key", "client-key");
    qorv::test::FakeFleetreg reg;
    ASSERT_EQ(reg.start(), 0);
    reg.set_bearer_secret("client-key");
    qorv::test::FleetregDevice dev;
    dev.password = "pw";
    reg.add_device("34020000002000000101", dev);
    cfg::GetConfig().Fleetreg.Addr = reg.address();

    federator::fleetregclient::RegisterAuthRequest a;
    a.sip_server_ip = "127.0.0.1";
    a.sip_server_port = 5060;
    a.algorithm = "MD5";
    a.user_name = "34020000002000000101";
    a.realm = "3402000000";
    a.uri = "sip:34020000002000000001@3402000000";
    a.nonce = "n1";
    a.access_protocol = "T28181";
    a.response = qorv::test::sip_digest_response("MD5", a.user_name, a.realm, "pw", "REGISTER", a.uri, a.nonce);
    auto &h = federator::fleetregclient::GetFleetregHandler();
    EXPECT_TRUE(h.RegisterAuth("34020000002000000101", a).ok());
    a.response = std::string(32, '0');
    svc::Error err = h.RegisterAuth("34020000002000000101", a);
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.text().rfind("RegisterAuth failed, url: http://" + reg.address() + "/v1/paas/fleetreg/auth/", 0), 0u)
        << err.text();
    // The refusal names the platform and the registry's answer; the digest
    // answer it was asked about (which gives the password away offline) is
    // never in an error text, which is logged.
    EXPECT_NE(err.text().find("platform: 34020000002000000101 code: 1009"), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find(std::string(32, '0')), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find("\"nonce\""), std::string::npos) << err.text();
    // Every request carried a token the stand-in verified, with its expiry 60 s ahead.
    ASSERT_EQ(reg.requests().size(), 2u);
    std::string token = reg.requests()[0].authorization.substr(7);
    json claims;
    ASSERT_TRUE(svc::utils::JwtParseHMAC(token, "client-key", claims).ok());
    EXPECT_EQ(claims["qorvIss"], "federator");
    // A hostile id never reaches the URL.
    EXPECT_TRUE(h.RegisterAuth("../x?y", a).failed());
    EXPECT_EQ(reg.requests().size(), 2u);
    // A refused status carries it in the error text.
    federator::fleetregclient::PlatformInfoRes info;
    err = h.GetPlatformInfoFromFleetreg("P1", info);
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.text().rfind("HttpRequest code: 404 url: ", 0), 0u) << err.text();
    // An unreachable registry: status 500.
    cfg::GetConfig().Fleetreg.Addr = "127.0.0.1:" + std::to_string(qorv::test::free_tcp_port());
    err = h.RegisterAuth("34020000002000000101", a);
    EXPECT_EQ(err.text().rfind("HttpRequest code: 500", 0), 0u) << err.text();
    EXPECT_EQ(err.text().find(std::string(32, '0')), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("body: <withheld>"), std::string::npos) << err.text();
}

TEST_F(ServicesTest, AlarmClientChecksTheAnswersCode)
{
    cfg::GetConfig().Reset();
    cfg::GetConfig().JWTKeyInterface.SetAll("client-key", "client-key", "client-key");
    cfg::GetConfig().ConfigurationCenter = "local";
    httplib::Server srv;
    std::mutex mu;
    std::vector<json> bodies;
    std::vector<std::string> auths;
    std::string answer = R"({"errorcode":{"errorcode":0}})";
    srv.Post("/v1/paas/alertdesk/alarm/report", [&](const httplib::Request &r, httplib::Response &w) {
        std::lock_guard<std::mutex> g(mu);
        bodies.push_back(json::parse(r.body, nullptr, false));
        auths.push_back(r.get_header_value("Authorization"));
        w.set_content(answer, "application/json");
    });
    int port = srv.bind_to_any_port("127.0.0.1");
    std::thread t([&] { srv.listen_after_bind(); });
    cfg::GetConfig().PaasELBAddr = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(federator::alertdeskclient::AlertdeskBase(), "http://127.0.0.1:" + std::to_string(port));

    auto &h = federator::alertdeskclient::GetAlertdeskHandler();
    EXPECT_EQ(h.ReportAlarm(nullptr).text(), "alarm req nil");
    federator::alertdeskclient::AlarmReportRequest a;
    a.param.device_id = "D1";
    a.param.channel_id = 2;
    a.param.alarm_type = "motion";
    EXPECT_TRUE(h.ReportAlarm(&a).ok());
    {
        std::lock_guard<std::mutex> g(mu);
        answer = R"({"errorcode":{"errorcode":7}})";
    }
    svc::Error err = h.ReportAlarm(&a);
    EXPECT_EQ(err.text().rfind("ReportAlarm failed, url: ", 0), 0u) << err.text();
    srv.stop();
    t.join();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["method"], "alarm_report");
    EXPECT_EQ(bodies[0]["param"]["access_protocol"], "");  // always carried
    EXPECT_EQ(bodies[0]["param"]["channel_id"], 2);
    EXPECT_EQ(auths[0].rfind("Bearer ", 0), 0u);
    // With a configuration centre the alarm service is called over https.
    cfg::GetConfig().ConfigurationCenter = "apollo";
    EXPECT_EQ(federator::alertdeskclient::AlertdeskBase().rfind("https://", 0), 0u);
}

// Every accepted registration of a flood fails its notice the same way
// when the broker cannot be reached: the failures are counted, and the log
// gets a line an interval, not one per platform.
TEST(PlatformNoticeLog, FailedNoticesOfAFloodAreCountedNotWrittenEach)
{
    qorv::test::TempDir logs{"federator-notice-log"};
    ASSERT_TRUE(svc::log::Init(svc::log::kInfo, logs.path(), true, 64 << 20, "federator_notice").ok());
    driver::SetServicesForTest(nullptr, nullptr, nullptr);
    driver::PlatformBase p;
    p.Info.PlatformID = "P1";
    constexpr int kNotices = 3000;
    int failed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kNotices; ++i) {
        if (p.NotifyLogin(i, driver::kAccessGB28181).failed()) ++failed;
        if (p.NotifyLogout(i, driver::kAccessGB28181).failed()) ++failed;
    }
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    svc::log::Flush();
    const std::string file = svc::log::CurrentFile();
    svc::log::Close();
    EXPECT_EQ(failed, 2 * kNotices);
    std::ifstream in(file);
    ASSERT_TRUE(in.good()) << file;
    int login = 0, logout = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("send mq[login]") != std::string::npos && line.find("fail") != std::string::npos) ++login;
        if (line.find("send mq[logout]") != std::string::npos && line.find("fail") != std::string::npos) ++logout;
    }
    // The limiter's default lets a few lines through at once and then one an
    // interval (seconds): far below one a notice however slow the run.
    EXPECT_GE(login, 1);
    EXPECT_GE(logout, 1);
    const int bound = 20 + static_cast<int>(ran) * 10;
    EXPECT_LE(login, bound) << ran << " s";
    EXPECT_LE(logout, bound) << ran << " s";
}

}  // namespace
