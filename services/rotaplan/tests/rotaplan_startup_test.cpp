// The record-plan service as a process: started from a "local"
// configuration whose secrets are fields opened by the real key agent,
// against a real MariaDB, Redis and RabbitMQ; it becomes master, places a
// plan added over its API on a stand-in node whose load record is in Redis,
// and ends on SIGTERM.  The argument checks end it early.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <yaml-cpp/yaml.h>

#include <ctime>

#include "fake_archivist.h"
#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using nlohmann::json;
using qorv::test::ChildProcess;

// The random tail changes the secret from run to run. The same value goes encrypted into the
// configuration and is used plain to sign the token.
const std::string kSecret = "rotaplan-interface-secret-" + qorv::test::random_text(12);

// Neither run is given a configuration file, so both outcomes depend on the arguments alone and no
// key agent or server is started for them.
TEST(RotaplanStartup, ArgumentChecks)
{
    {
        ChildProcess p({ROTAPLAN_BINARY});
        EXPECT_NE(p.wait_exit(20000), 0);
        EXPECT_NE(p.out().find("invalid params"), std::string::npos) << p.out();
    }
    {
        ChildProcess p({ROTAPLAN_BINARY, "-v"});
        EXPECT_EQ(p.wait_exit(20000), 0);
        EXPECT_NE(p.out().find("version: "), std::string::npos) << p.out();
    }
}

// The order of the set-up matters: the agent has to run before fields can be encrypted, the
// servers before their ports and passwords can be written down, and the node's load record has to
// be in Redis before the service makes its first scan.
TEST(RotaplanStartup, LocalModePlacesAPlanAndStopsOnSigterm)
{
    qorv::test::KeldAgentProcess agent;
    ASSERT_EQ(agent.start(), 0);
    qorv::test::MariaDbServer db("rotaplan", "rotaplan");
    ASSERT_EQ(db.start(), 0);
    qorv::test::RedisServer redis("redis-" + qorv::test::random_text(10));
    ASSERT_EQ(redis.start(), 0);
    qorv::test::RabbitMqServer mq;
    ASSERT_EQ(mq.start(), 0);
    qorv::test::TempDir dir{"rotaplan-startup"};

    // The service's own configuration is the base and only selected values are replaced, so the
    // remaining fields are tried as they stand.
    YAML::Node y = YAML::LoadFile(qorv::test::source_dir() + "/services/rotaplan/conf/rotaplan.yaml");
    const int port = qorv::test::free_tcp_port();
    y["log"]["path"] = dir.file("logs");
    y["keld_agent"]["sock"] = agent.socket_path();
    y["api_service"]["listening_port"] = port;
    y["jwt"]["secret"] = agent.encrypt_field(kSecret);
    y["mysql"]["username"] = db.user();
    y["mysql"]["password"] = agent.encrypt_field(db.password());
    y["mysql"]["port"] = db.port();
    y["mysql"]["dbname"] = db.database();
    y["rabbitmq"]["username"] = mq.user();
    y["rabbitmq"]["password"] = agent.encrypt_field(mq.password());
    y["rabbitmq"]["port"] = mq.port();
    y["redis"]["password"] = agent.encrypt_field(redis.password());
    y["redis"]["port"] = redis.port();
    YAML::Emitter out;
    out << y;
    ASSERT_TRUE(qorv::test::write_file(dir.file("rotaplan.yaml"), std::string(out.c_str()) + "\n"));

    rotaplan_test::FakeArchivist node;
    json v = {{"internal_addr", "127.0.0.1"}, {"internal_port", node.port()}, {"idc_id", "CENTER"}, {"payload", 0}, {"max", 100}};
    // EX 60 lets Redis drop the record after 60 seconds; nothing here renews it, so the plan has
    // to be placed before then.
    redis.command({"SET", "PAAS:ARCHIVIST:RECORDER:rec-1:8080-20240531100000123", v.dump(), "EX", "60"});

    ChildProcess p({ROTAPLAN_BINARY, "-c", dir.file("rotaplan.yaml")});
    ASSERT_TRUE(p.wait_output("API service started successfully", 60000)) << p.out();
    json c;
    c["qorvExp"] = svc::utils::FormatRFC3339Local(time(nullptr) + 60);
    c["qorvIat"] = svc::utils::FormatRFC3339Local(time(nullptr));
    c["qorvIss"] = "bizsvc";
    std::string token;
    ASSERT_TRUE(svc::utils::JwtCreateToken(kSecret, c, token).ok());
    httplib::Client cli("127.0.0.1", port);
    // The extra pair of braces makes "channels" an array holding one object; without it the pairs
    // would become the object itself.
    json body = {{"channels", {{{"device_id", "D1"}, {"channel_id", 1}, {"storage_days", 3}, {"all_day", true}}}}};
    auto r = cli.Post("/v1/paas/rotaplan/record_plan/start", {{"Authorization", "Bearer " + token}}, body.dump(),
                      "application/json");
    // An empty result means that no HTTP answer came, so this has to stop the test before r->body
    // is read.
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["code"], 1000);
    // The first scan comes at once; the queue is read every second.
    EXPECT_TRUE(node.waitRecording("D1", 1, true, 20000)) << p.out();
    // Read before the signal, while the process is still running as master.
    EXPECT_FALSE(redis.command({"GET", "PAAS:ROTAPLAN:MASTER_LOCK"}).str.empty());
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(20000), 0) << p.out();
}

}  // namespace
