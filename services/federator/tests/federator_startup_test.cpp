// The gateway as a process: started from a "local" configuration whose
// secrets are fields opened by the real key agent, against a real Redis,
// RabbitMQ and MariaDB; answering send_cmd under the opened interface key;
// keeping its standard error in stack.log; ending on SIGTERM; and refusing
// to start without an interface key.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "federator/tests/federator_peers.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_config_center.h"
#include "tests/support/fake_fleetreg.h"
#include "tests/support/log_lines.h"
#include "tests/support/socket_wait.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/sipp_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "tests/sip_register_peer.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using nlohmann::json;
using qorv::test::ChildProcess;

const std::string kSecret = "federator-interface-secret-" + qorv::test::random_text(12);

class StartupTest : public federator_test::PeersTest<qorv::test::KeldAgentProcess> {
protected:
    // The sample configuration with this test's peers and encrypted fields.
    std::string writeConfig(int apiPort, const std::string &jwtClear)
    {
        YAML::Node y = YAML::LoadFile(qorv::test::source_dir() + "/services/federator/conf/federator.yaml");
        EXPECT_EQ(y["configuration_center"].as<std::string>(), "local");
        y["log"]["path"] = dir.path();
        y["keld_agent"]["sock"] = peers->agent.socket_path();
        y["sip_config"]["api_listening_port"] = apiPort;
        // Every listener on a free port: the sample's fixed SIP and vendor
        // ports may be held by other tests running beside this one.
        const int sipPort = qorv::test::free_udp_tcp_port();
        y["sip_config"]["lan_port"] = sipPort;
        y["sip_config"]["online_port"] = sipPort;
        y["sip_config"]["wan_port"] = qorv::test::free_udp_tcp_port();
        y["nvxpro"]["api_listening_port"] = qorv::test::free_tcp_port();
        y["nvxpro"]["event_listening_port"] = qorv::test::free_tcp_port();
        y["rabbitmq"]["username"] = peers->mq.user();
        y["rabbitmq"]["password"] = peers->agent.encrypt_field(peers->mq.password());
        y["rabbitmq"]["port"] = peers->mq.port();
        y["redis"]["password"] = peers->agent.encrypt_field(peers->redis.password());
        y["redis"]["port"] = peers->redis.port();
        y["mysql"]["username"] = peers->db.user();
        y["mysql"]["password"] = peers->agent.encrypt_field(peers->db.password());
        y["mysql"]["ip"] = peers->db.host();
        y["mysql"]["port"] = peers->db.port();
        y["mysql"]["dbname"] = peers->db.database();
        y["jwt"]["secret"] = jwtClear.empty() ? std::string() : peers->agent.encrypt_field(jwtClear);
        YAML::Emitter out;
        out << y;
        std::string path = dir.file("federator.yaml");
        EXPECT_TRUE(qorv::test::write_file(path, std::string(out.c_str()) + "\n"));
        return path;
    }
    static std::string bearer(const std::string &key)
    {
        json c;
        c["qorvExp"] = svc::utils::FormatRFC3339Local(time(nullptr) + 60);
        c["qorvIat"] = svc::utils::FormatRFC3339Local(time(nullptr));
        c["qorvIss"] = "unitdesk";
        std::string t;
        EXPECT_TRUE(svc::utils::JwtCreateToken(key, c, t).ok());
        return "Bearer " + t;
    }
    qorv::test::TempDir dir{"federator-startup"};
};

TEST_F(StartupTest, StartsFromEncryptedLocalConfigServesAndStopsOnSigterm)
{
    int port = qorv::test::free_tcp_port();
    std::string path = writeConfig(port, kSecret);
    qorv::test::ReadySignal ready;
    qorv::test::ChildOptions o;
    o.env.push_back(ready.env());
    ChildProcess p({FEDERATOR_BINARY, "-c", path}, o);
    ASSERT_EQ(ready.wait(p), qorv::test::StartWait::Ready) << p.out();

    httplib::Client cli("127.0.0.1", port);
    json body = {{"method", "play_start"}, {"request_id", "7"}, {"param", {{"session_id", "s"}}}};
    auto r = cli.Post("/v1/paas/das/devices/send_cmd/P1_D1", httplib::Headers{{"Authorization", bearer(kSecret)}},
                      body.dump(), "application/json");
    ASSERT_TRUE(r);
    // The key agent's clear key verified the token; no lower-platform
    // driver is in this build, so the platform is unknown.
    EXPECT_EQ(json::parse(r->body)["error"], json({{"errorcode", 1006}, {"message", "platform not exist"}}));
    r = cli.Post("/v1/paas/das/devices/send_cmd/P1_D1", httplib::Headers{{"Authorization", bearer("not-it")}},
                 body.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["error"]["errorcode"], 1000);

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(20000), 0);
    // Standard error went to stack.log from the service start on.
    std::string stack = qorv::test::read_file(dir.file("stack.log"));
    EXPECT_NE(stack.find("FEDERATOR Service version: 3.2.8.20240531"), std::string::npos) << stack;
    for (const std::string &secret : {kSecret, peers->redis.password(), peers->mq.password(), peers->db.password()}) {
        EXPECT_EQ(stack.find(secret), std::string::npos);
        EXPECT_EQ(p.out().find(secret), std::string::npos);
    }
}

// What anyone who reaches the gateway's ports can send as fast as he likes
// leaves a bounded trace in its log files: 5,000 REGISTERs of a platform the
// registry does not know (no line each: the success line of a REGISTER is
// debug), 5,000 catalogue NOTIFYs of that platform and 5,000 vendor events
// with a token nobody was given (a line per interval each, the later one
// with the count of those left out; the lines and their counts hold every
// one of the flood).
TEST_F(StartupTest, StrangersFloodingTheSipAndEventPortsLeaveBoundedLines)
{
    qorv::test::FakeFleetreg registry;
    ASSERT_EQ(registry.start(), 0);
    const std::string path = writeConfig(qorv::test::free_tcp_port(), kSecret);
    YAML::Node y = YAML::LoadFile(path);
    y["log"]["level"] = 1;
    y["fleetreg"]["addr"] = registry.address();
    y["paas_elb_addr"] = registry.address();
    y["service_param"]["enable_nvxpro"] = true;
    const int sipPort = y["sip_config"]["lan_port"].as<int>();
    const int eventPort = y["nvxpro"]["event_listening_port"].as<int>();
    const std::string serverID = y["sip_config"]["gbid"].as<std::string>();
    {
        YAML::Emitter out;
        out << y;
        ASSERT_TRUE(qorv::test::write_file(path, std::string(out.c_str()) + "\n"));
    }
    qorv::test::ReadySignal ready;
    qorv::test::ChildOptions o;
    o.env.push_back(ready.env());
    ChildProcess p({FEDERATOR_BINARY, "-c", path}, o);
    ASSERT_EQ(ready.wait(p), qorv::test::StartWait::Ready) << p.out();
    ASSERT_TRUE(qorv::test::wait_for([&] { return bool(httplib::Client("127.0.0.1", eventPort).Get("/")); }, 20000));

    const std::string stranger = "34020000002000000999";
    sip::testutil::RegisterPeer peer(sipPort, serverID);
    const std::string notify =
        "<?xml version=\"1.0\"?>\r\n<Notify>\r\n<CmdType>Catalog</CmdType>\r\n<SN>1</SN>\r\n<DeviceID>" + stranger +
        "</DeviceID>\r\n<SumNum>1</SumNum>\r\n<DeviceList Num=\"1\">\r\n<Item>\r\n<DeviceID>" + stranger.substr(0, 10) +
        "1320000001</DeviceID>\r\n<Event>ADD</Event>\r\n</Item>\r\n</DeviceList>\r\n</Notify>\r\n";
    httplib::Client events("127.0.0.1", eventPort);
    events.set_keep_alive(true);
    events.set_tcp_nodelay(true);
    uint64_t registers = 0, notifies = 0, posted = 0;
    auto round = [&] {
        auto r = peer.registerOnce(stranger, "", 3600);
        EXPECT_EQ(r.status, 401) << r.text;
        ++registers;
        r = peer.request("NOTIFY", stranger, "Event: Catalog\r\nContent-Type: Application/MANSCDP+xml\r\n", notify);
        EXPECT_EQ(r.status, 403) << r.text;
        ++notifies;
        auto e = events.Post("/paas/federator/incoming_event/callback?token=guess-" + std::to_string(posted),
                             "{\"eventType\":\"x\",\"eventData\":\"y\"}", "application/json");
        EXPECT_TRUE(e && e->status == 403);
        ++posted;
    };
    constexpr uint64_t kFlood = 5000;
    const auto start = std::chrono::steady_clock::now();
    {
        // The REGISTERs from several sources at once (each answered with the
        // gateway's own challenge).
        constexpr int kSources = 8;
        std::vector<std::thread> sources;
        for (int s = 0; s < kSources; ++s)
            sources.emplace_back([&] {
                sip::testutil::RegisterPeer own(sipPort, serverID);
                for (uint64_t i = 0; i < kFlood / kSources; ++i)
                    EXPECT_EQ(own.registerOnce(stranger, "", 3600).status, 401);
            });
        for (std::thread &t : sources) t.join();
        registers += kFlood;
    }
    for (uint64_t i = 0; i < kFlood; ++i) {
        EXPECT_EQ(peer.request("NOTIFY", stranger, "Event: Catalog\r\nContent-Type: Application/MANSCDP+xml\r\n", notify)
                      .status,
                  403);
        ++notifies;
        auto e = events.Post("/paas/federator/incoming_event/callback?token=guess-" + std::to_string(posted),
                             "{\"eventType\":\"x\",\"eventData\":\"y\"}", "application/json");
        EXPECT_TRUE(e && e->status == 403);
        ++posted;
    }

    const std::string logs = dir.path();
    auto text = [&] { return qorv::test::files_under(logs); };
    const char *refused = "event from 127.0.0.1 refused";
    const std::string unknownText = "platform: " + stranger + " not exist (from";
    const char *unknown = unknownText.c_str();
    // One more of each until both refusals have written a line with the
    // count after the flood (the limit's interval after the previous line):
    // every one of the flood is in the lines then.
    const size_t refusedMark = qorv::test::lines_with(text(), refused).size();
    const size_t unknownMark = qorv::test::lines_with(text(), unknown).size();
    auto summarised = [&] {
        const std::string t = text();
        return qorv::test::any_left_out(qorv::test::lines_with(t, refused), refusedMark) &&
               qorv::test::any_left_out(qorv::test::lines_with(t, unknown), unknownMark);
    };
    for (int i = 0; i < 300 && !summarised(); ++i) {
        round();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const size_t bound = qorv::test::limited_lines_bound(std::chrono::steady_clock::now() - start);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(20000), 0);

    const std::string t = text();
    // No other statement on the way is written request by request either
    // (a burst-limited one may write ten lines an interval).
    const auto top = qorv::test::most_repeated(t);
    EXPECT_LE(top.first, 10 * bound) << top.second;
    EXPECT_TRUE(qorv::test::lines_with(t, "recv register_message").empty())
        << qorv::test::lines_with(t, "recv register_message").size() << " lines";
    struct Statement {
        const char *text;
        uint64_t sent;
    } statements[] = {{refused, posted}, {unknown, notifies}};
    for (const Statement &st : statements) {
        SCOPED_TRACE(st.text);
        const std::vector<std::string> lines = qorv::test::lines_with(t, st.text);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(qorv::test::any_left_out(lines)) << lines.back();
        EXPECT_LE(lines.size(), bound) << lines.back();
        EXPECT_GE(qorv::test::occurrences(lines), kFlood) << lines.back();
        EXPECT_LE(qorv::test::occurrences(lines), st.sent) << lines.back();
    }
    // A REGISTER without credentials is challenged by the gateway itself:
    // a stranger's flood never reaches the registry.
    EXPECT_EQ(registry.requests().size(), 0u) << registers << " REGISTERs";
}

TEST_F(StartupTest, MalformedLanRangeEndsTheStartInStackLog)
{
    std::string path = writeConfig(qorv::test::free_tcp_port(), kSecret);
    YAML::Node y = YAML::LoadFile(path);
    y["network"]["cidr"] = "10.0.0.0/33";
    YAML::Emitter out;
    out << y;
    ASSERT_TRUE(qorv::test::write_file(path, std::string(out.c_str()) + "\n"));
    ChildProcess p({FEDERATOR_BINARY, "-c", path});
    EXPECT_EQ(p.wait_exit(30000), 1);
    // Standard error is stack.log by then: the reason is there, appended
    // after the version line of this start.
    std::string stack = qorv::test::read_file(dir.file("stack.log"));
    size_t version = stack.rfind("FEDERATOR Service version:");
    ASSERT_NE(version, std::string::npos) << stack;
    EXPECT_NE(stack.find("service start failed:InitService cidrDetector.Init failed, invalid CIDR address: 10.0.0.0/33",
                         version),
              std::string::npos)
        << stack;
}

TEST_F(StartupTest, EmptyInterfaceKeyRefusesToStart)
{
    std::string path = writeConfig(qorv::test::free_tcp_port(), "");
    ChildProcess p({FEDERATOR_BINARY, "-c", path});
    EXPECT_EQ(p.wait_exit(20000), 1);
    EXPECT_NE(p.out().find("jwt.secret is empty"), std::string::npos) << p.out();
}

TEST_F(StartupTest, MissingConfigurationEndsTheStart)
{
    ChildProcess p({FEDERATOR_BINARY, "-c", dir.file("absent.yaml")});
    EXPECT_EQ(p.wait_exit(20000), 1);
    EXPECT_NE(p.out().find("LoadConfigFromLocal faild,"), std::string::npos) << p.out();
}

TEST_F(StartupTest, CentreModeTakesItsSettingsAndKeyFromTheNamespaces)
{
    qorv::test::FakeConfigCenter centre("federator", "default");
    ASSERT_EQ(centre.start(), 0);
    const std::string key = "centre-key-" + qorv::test::random_text(10);
    federator_test::CentreSettings c;
    c.db_name = peers->db.database();
    c.db_user = peers->db.user();
    c.db_password = peers->agent.encrypt_field(peers->db.password());
    c.db_addr = peers->db.host();
    c.db_port = std::to_string(peers->db.port());
    c.redis_auth = peers->agent.encrypt_field(peers->redis.password());
    c.redis_addr = "127.0.0.1";
    c.redis_port = std::to_string(peers->redis.port());
    c.mq_user = peers->mq.user();
    c.mq_password = peers->agent.encrypt_field(peers->mq.password());
    c.mq_addr = "127.0.0.1";
    c.mq_port = std::to_string(peers->mq.port());
    c.key_current = peers->agent.encrypt_field(key);
    c.key_old = peers->agent.encrypt_field(key);
    c.fleetreg = "127.0.0.1:1";
    c.sip_server_id = "34020000002000000055";
    federator_test::serve_namespaces(centre, c);
    const int port = qorv::test::free_tcp_port();
    std::string y;
    y += "configuration_center: apollo\n";
    y += "log:\n  level: 1\n  path: " + dir.path() + "\n";
    y += "keld_agent:\n  sock: " + peers->agent.socket_path() + "\n";
    y += "sip_config:\n  ip: 127.0.0.1\n  api_listening_ip: 127.0.0.1\n  api_listening_port: " + std::to_string(port) + "\n";
    y += "local_host:\n  lan_ip: 127.0.0.1\n";
    y += "service_param:\n  enbale_gb28181: true\n";
    y += "apollo:\n  app_id: federator\n  cluster: default\n  cache_dir: " + dir.path() + "\n  meta_addr: " +
         centre.address() + "\n  namespaces: [mysql, paas.mysql, paas.redis, global.rabbitmq.device, "
                            "global.jwt.interface, global.elb.inside, global.device.access]\n";
    const std::string path = dir.file("centre.yaml");
    ASSERT_TRUE(qorv::test::write_file(path, y));
    qorv::test::ReadySignal ready;
    qorv::test::ChildOptions o;
    o.env.push_back(ready.env());
    ChildProcess p({FEDERATOR_BINARY, "-c", path}, o);
    ASSERT_EQ(ready.wait(p), qorv::test::StartWait::Ready) << p.out() << qorv::test::read_file(dir.file("stack.log"));

    httplib::Client cli("127.0.0.1", port);
    json body = {{"method", "play_start"}, {"request_id", "7"}};
    auto code = [&](const std::string &k) {
        auto r = cli.Post("/v1/paas/das/devices/send_cmd/P1_D1", httplib::Headers{{"Authorization", bearer(k)}},
                          body.dump(), "application/json");
        return r ? json::parse(r->body)["error"]["errorcode"].get<int>() : -1;
    };
    EXPECT_EQ(code(key), 1006);  // the centre's key verified; no platform behind it
    EXPECT_EQ(code(kSecret), 1000);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(20000), 0);
    std::string stack = qorv::test::read_file(dir.file("stack.log"));
    for (const std::string &secret : {key, peers->redis.password(), peers->mq.password(), peers->db.password()}) {
        EXPECT_EQ(stack.find(secret), std::string::npos);
        EXPECT_EQ(p.out().find(secret), std::string::npos);
    }
}

}  // namespace
