// The gateway as a process: started from a "local" configuration whose
// secrets are fields opened by the real key agent, against a real Redis and
// RabbitMQ; answering send_cmd; ending on SIGTERM; and the start-up
// failures that end it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <dirent.h>
#include <yaml-cpp/yaml.h>

#include "tests/support/child_process.h"
#include "tests/support/fake_config_center.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using nlohmann::json;
using qorv::test::ChildProcess;

// Shared by the whole suite and created once in SetUpTestSuite. They stay null until then, and an
// ASSERT that fails there returns early and leaves the later ones null, which the deletes in
// TearDownTestSuite accept.
qorv::test::KeldAgentProcess *g_agent = nullptr;
qorv::test::RedisServer *g_redis = nullptr;
qorv::test::RabbitMqServer *g_mq = nullptr;
// The random tail makes the value unique to a run, so finding it in a log or on the console can
// only mean the gateway wrote it there.
const std::string kSecret = "gbsignal-interface-secret-" + qorv::test::random_text(12);

// Each test launches its own gateway process, while the key agent, Redis and RabbitMQ are started
// once for all of them. GoogleTest builds a new fixture object per test, so `dir`, and with it the
// configuration and the logs, is not shared between tests.
class StartupTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_agent = new qorv::test::KeldAgentProcess();
        ASSERT_EQ(g_agent->start(), 0);
        g_redis = new qorv::test::RedisServer("redis-" + qorv::test::random_text(10));
        ASSERT_EQ(g_redis->start(), 0);
        g_mq = new qorv::test::RabbitMqServer();
        ASSERT_EQ(g_mq->start(), 0);
    }
    static void TearDownTestSuite()
    {
        // Reverse order of creation, with the key agent last.
        delete g_mq;
        delete g_redis;
        delete g_agent;
    }

    // The sample configuration with this test's addresses, ports and
    // encrypted fields; `mqPort` 0 takes the test broker's.
    std::string writeConfig(int apiPort, int mqPort = 0)
    {
        // Encrypted by the same agent whose socket goes into the configuration below, so the
        // gateway can have these fields opened again.
        std::string redisPw = g_agent->encrypt_field(g_redis->password());
        std::string mqPw = g_agent->encrypt_field(g_mq->password());
        std::string jwt = g_agent->encrypt_field(kSecret);
        // EXPECT rather than ASSERT because the ASSERT macros return without a value and do not
        // compile in a function that returns a string. A failure here is recorded, but the file is
        // still written.
        EXPECT_FALSE(redisPw.empty() || mqPw.empty() || jwt.empty());
        YAML::Node y = YAML::LoadFile(qorv::test::source_dir() + "/services/gbsignal/conf/gbsignal.yaml");
        // Pins the sample to local mode. The test of the centre mode writes its own file from
        // scratch.
        EXPECT_EQ(y["configuration_center"].as<std::string>(), "local");
        y["log"]["path"] = dir.file("logs");
        y["keld_agent"]["sock"] = g_agent->socket_path();
        y["api_service"]["listening_port"] = apiPort;
        // With no driver, a command whose token is accepted ends in code 1011, so the tests can
        // tell a verified token from a refused one without a device.
        y["access_ability"]["support_gb28181"] = false;
        // No server of this suite stands behind this address.
        y["paas_elb_addr"] = "127.0.0.1:1";
        y["rabbitmq"]["username"] = g_mq->user();
        y["rabbitmq"]["password"] = mqPw;
        y["rabbitmq"]["port"] = mqPort ? mqPort : g_mq->port();
        y["redis"]["password"] = redisPw;
        y["redis"]["port"] = g_redis->port();
        y["jwt"]["secret"] = jwt;
        YAML::Emitter out;
        out << y;
        std::string path = dir.file("gbsignal.yaml");
        EXPECT_TRUE(qorv::test::write_file(path, std::string(out.c_str()) + "\n"));
        return path;
    }
    // A token with fixed claims, issued now and expiring in 60 seconds. Only the signing key
    // differs between calls, so a different answer from the gateway comes down to the key.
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
    // Joins every .log file of this test in directory order, which is unspecified, so search the
    // result for single lines and not for an order across files. A directory that does not exist
    // gives an empty string.
    std::string logs()
    {
        std::string all;
        DIR *d = opendir(dir.file("logs").c_str());
        if (!d) return all;
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // The length test comes first because size() - 4 would wrap round for a shorter name.
            // It also leaves out a file called just ".log".
            if (n.size() > 4 && n.substr(n.size() - 4) == ".log") all += qorv::test::read_file(dir.file("logs/" + n));
        }
        closedir(d);
        return all;
    }
    qorv::test::TempDir dir{"gbsignal-startup"};
};

TEST_F(StartupTest, StartsFromEncryptedLocalConfigServesAndStopsOnSigterm)
{
    int port = qorv::test::free_tcp_port();
    std::string path = writeConfig(port);
    ChildProcess p({GBSIGNAL_BINARY, "-c", path});
    ASSERT_TRUE(p.wait_output("LaunchTime", 20000)) << p.out();
    // 10 is the length of "LaunchTime". If the word starts at offset 200, the next search begins
    // at 210 and cannot find the same banner again.
    size_t first = p.out().find("LaunchTime") + 10;
    // The banner again once every client and the driver registry are up.
    ASSERT_TRUE(p.wait_output("LaunchTime", 60000, first)) << p.out();

    // Connects only after the second banner, when the service is ready for requests.
    httplib::Client cli("127.0.0.1", port);
    json body = {{"method", "set_realtime_addr"}, {"request_id", "1"}, {"param", {{"session_id", "s"}}}};
    httplib::Headers good{{"Authorization", bearer(kSecret)}};
    auto r = cli.Post("/v1/paas/das/devices/send_cmd/34020000001320000001", good, body.dump(), "application/json");
    ASSERT_TRUE(r);
    // GB28181 is switched off: no driver, but the key agent's clear key verified the token.
    EXPECT_EQ(json::parse(r->body), json({{"code", 1011}, {"msg", "Not found device driver"}}));
    // Same request and claims, signed with another key. The 1006 it gets shows that the 1011 above
    // depended on the signature being checked.
    httplib::Headers wrong{{"Authorization", bearer("not-the-secret")}};
    r = cli.Post("/v1/paas/das/devices/send_cmd/34020000001320000001", wrong, body.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["code"], 1006);

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(20000), 0);
    EXPECT_NE(p.out().find("Received signal: "), std::string::npos) << p.out();
    // Read after the process has exited, so lines written during shutdown are included and nothing
    // is still being added.
    std::string l = logs();
    EXPECT_NE(l.find("[initMethods] success"), std::string::npos);
    EXPECT_NE(l.find("mq start success"), std::string::npos);
    EXPECT_NE(l.find("redis start success"), std::string::npos);
    // No opened secret reaches the log files or the console.
    for (const std::string &secret : {kSecret, g_redis->password(), g_mq->password()}) {
        EXPECT_EQ(l.find(secret), std::string::npos);
        EXPECT_EQ(p.out().find(secret), std::string::npos);
    }
}

TEST_F(StartupTest, MissingConfigurationEndsWith255)
{
    // The fixture's directory is new and nothing creates this file in it. An exit status keeps
    // only eight bits, so 255 is also what -1 looks like to the parent.
    ChildProcess p({GBSIGNAL_BINARY, "-c", dir.file("absent.yaml")});
    EXPECT_EQ(p.wait_exit(20000), 255);
    EXPECT_NE(p.out().find("Load local config failed. err:"), std::string::npos) << p.out();
}

TEST_F(StartupTest, UnreachableBrokerEndsTheStart)
{
    // The second free port has no listener and, being non-zero, replaces the test broker's.
    // Everything else in the file is valid, which ties the failure to the broker.
    std::string path = writeConfig(qorv::test::free_tcp_port(), qorv::test::free_tcp_port());
    ChildProcess p({GBSIGNAL_BINARY, "-c", path});
    EXPECT_EQ(p.wait_exit(60000), 255);
    EXPECT_NE(p.out().find("Servier start fail:createMqWorker failed:"), std::string::npos) << p.out();
}

TEST_F(StartupTest, SecretTheKeyAgentCannotOpenEndsTheStart)
{
    std::string path = writeConfig(qorv::test::free_tcp_port());
    YAML::Node y = YAML::LoadFile(path);
    // Only this field is replaced. The Redis and RabbitMQ passwords can still be opened, so the
    // failure belongs to the JWT secret.
    y["jwt"]["secret"] = g_agent->encrypt_foreign_field("x");
    YAML::Emitter out;
    out << y;
    ASSERT_TRUE(qorv::test::write_file(path, std::string(out.c_str()) + "\n"));
    ChildProcess p({GBSIGNAL_BINARY, "-c", path});
    EXPECT_EQ(p.wait_exit(20000), 255);
    // Both messages are expected: the decryption failure as the cause, then the failed load that
    // it leads to.
    EXPECT_NE(p.out().find("DecryptApolloProperties failed"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("Load local config failed. err:"), std::string::npos) << p.out();
}

TEST_F(StartupTest, CentreModeTakesItsSettingsAndKeysFromTheNamespaces)
{
    // Application and cluster must match `app_id` and `cluster` in the YAML below. The namespaces
    // are filled before the gateway starts, because it reads its settings from them during
    // start-up.
    qorv::test::FakeConfigCenter centre("gbsignal", "default");
    ASSERT_EQ(centre.start(), 0);
    const std::string key1 = "centre-key-one-" + qorv::test::random_text(8);
    const std::string key2 = "centre-key-two-" + qorv::test::random_text(8);
    centre.set_namespace("paas.redis", {{"paas.redis.auth", g_agent->encrypt_field(g_redis->password())},
                                        {"paas.redis.addr", "127.0.0.1"},
                                        {"paas.redis.port", std::to_string(g_redis->port())}});
    centre.set_namespace("global.rabbitmq.device", {{"global.rabbitmq.device.user", g_mq->user()},
                                                    {"global.rabbitmq.device.password", g_agent->encrypt_field(g_mq->password())},
                                                    {"global.rabbitmq.device.addr", "127.0.0.1"},
                                                    {"global.rabbitmq.device.port", std::to_string(g_mq->port())}});
    // Current and old both hold key1, so key2 is refused at first. When only the current one is
    // replaced later, key1 is still there as the old one.
    centre.set_namespace("global.jwt.interface", {{"global.jwt.interface.secret.current", g_agent->encrypt_field(key1)},
                                                  {"global.jwt.interface.secret.old", g_agent->encrypt_field(key1)}});
    centre.set_namespace("global.elb.inside", {{"global.elb.inside.fleetreg", "127.0.0.1:1"}});
    centre.set_namespace("common", {{"jwt_interface_expire", "60"}});
    int port = qorv::test::free_tcp_port();
    std::string y;
    y += "configuration_center: apollo\n";
    y += "log:\n  level: 1\n  path: " + dir.file("logs") + "\n";
    y += "keld_agent:\n  sock: " + g_agent->socket_path() + "\n";
    y += "api_service:\n  listening_port: " + std::to_string(port) + "\n";
    y += "network:\n  lan_addr: 127.0.0.1\n";
    // The list also names `vosq`, for which this test sets no values.
    y += "apollo:\n  app_id: gbsignal\n  cluster: default\n  cache_dir: " + dir.path() + "\n  meta_addr: " +
         centre.address() + "\n  namespaces: [paas.redis, global.rabbitmq.device, global.jwt.interface, "
                            "global.elb.inside, common, vosq]\n";
    std::string path = dir.file("centre.yaml");
    ASSERT_TRUE(qorv::test::write_file(path, y));
    ChildProcess p({GBSIGNAL_BINARY, "-c", path});
    ASSERT_TRUE(p.wait_output("LaunchTime", 20000)) << p.out();
    size_t first = p.out().find("LaunchTime") + 10;
    ASSERT_TRUE(p.wait_output("LaunchTime", 60000, first)) << p.out();

    httplib::Client cli("127.0.0.1", port);
    std::string body = R"({"method":"stop_connect","request_id":"1"})";
    const std::string route = "/v1/paas/das/devices/send_cmd/34020000001320000001";
    // Signs a fresh token on each call, so a long wait cannot run into its expiry. A request that
    // gets no response gives -1, which equals neither of the expected codes.
    auto code = [&](const std::string &key) {
        auto r = cli.Post(route, httplib::Headers{{"Authorization", bearer(key)}}, body, "application/json");
        return r ? json::parse(r->body)["code"].get<int>() : -1;
    };
    EXPECT_EQ(code(key1), 1011);  // the centre's key verifies (no driver behind it)
    EXPECT_EQ(code(key2), 1006);
    // A new key published at run time is accepted at once.
    centre.set_property("global.jwt.interface", "global.jwt.interface.secret.current", g_agent->encrypt_field(key2));
    int got = 0;
    // The change takes a moment to reach the gateway, so the request is repeated up to 300 times
    // with 50 ms between tries, about 15 seconds of waiting, and stops at the first 1011. `got`
    // keeps the last answer for the check below.
    for (int i = 0; i < 300 && (got = code(key2)) != 1011; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got, 1011);
    EXPECT_EQ(code(key1), 1011);  // the previous key stays valid as the old one
    EXPECT_EQ(p.stop(20000), 0);
    std::string l = logs();
    // key2 is included because it arrived while the gateway was running, a different path from the
    // secrets read at start-up.
    for (const std::string &secret : {key1, key2, g_redis->password(), g_mq->password()}) {
        EXPECT_EQ(l.find(secret), std::string::npos);
        EXPECT_EQ(p.out().find(secret), std::string::npos);
    }
}

}  // namespace
