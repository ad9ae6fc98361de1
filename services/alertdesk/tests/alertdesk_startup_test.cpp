// The alarm service as a process: started from a "local" configuration whose
// secrets are fields opened by the real key agent, against a real MariaDB and
// RabbitMQ; a report posted the way a gateway posts it ends up on the broker;
// SIGTERM ends it; the start-up failures end it early.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <yaml-cpp/yaml.h>

#include <ctime>
#include <functional>

#include "tests/support/amqp_test_client.h"
#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/test_env.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using nlohmann::json;
using qorv::test::ChildProcess;

// Shared by the tests of the suite: set in SetUpTestSuite, deleted in TearDownTestSuite, null
// outside that span.
qorv::test::KeldAgentProcess *g_agent = nullptr;
qorv::test::MariaDbServer *g_db = nullptr;
qorv::test::RabbitMqServer *g_mq = nullptr;
// Random for each run. writeConfig seals it into the configuration and bearer() signs with it, so
// service and test agree on one key.
const std::string kSecret = "alertdesk-interface-secret-" + qorv::test::random_text(12);

class StartupTest : public ::testing::Test {
protected:
    // A failed ASSERT returns at once, which leaves the later pointers null; the teardown copes
    // with that because deleting null does nothing.
    static void SetUpTestSuite()
    {
        g_agent = new qorv::test::KeldAgentProcess();
        ASSERT_EQ(g_agent->start(), 0);
        g_db = new qorv::test::MariaDbServer("alertdesk", "alertdesk");
        ASSERT_EQ(g_db->start(), 0);
        g_mq = new qorv::test::RabbitMqServer();
        ASSERT_EQ(g_mq->start(), 0);
    }
    static void TearDownTestSuite()
    {
        delete g_mq;
        delete g_db;
        delete g_agent;
    }

    // Takes the repository's own configuration as the base, overrides what ties it to this run and
    // writes the result into the test's directory. An empty jwtField means "seal kSecret"; any
    // other text goes into the file as it stands, which is how a test plants a field the agent
    // cannot open.
    std::string writeConfig(int apiPort, const std::string &jwtField = "",
                            const std::function<void(YAML::Node &)> &edit = nullptr)
    {
        std::string dbPw = g_agent->encrypt_field(g_db->password());
        std::string mqPw = g_agent->encrypt_field(g_mq->password());
        std::string jwt = jwtField.empty() ? g_agent->encrypt_field(kSecret) : jwtField;
        // EXPECT, not ASSERT, in this helper: a fatal assertion can only return from a void
        // function, and this one returns the path.
        EXPECT_FALSE(dbPw.empty() || mqPw.empty() || jwt.empty());
        YAML::Node y = YAML::LoadFile(qorv::test::source_dir() + "/services/alertdesk/conf/alertdesk.yaml");
        // The tests rely on local mode but do not set it, so a shipped file with another value
        // shows up here and not as an obscure start failure.
        EXPECT_EQ(y["configuration_center"].as<std::string>(), "local");
        y["log"]["path"] = dir.file("logs");
        y["log"]["level"] = 1;
        y["keld_agent"]["sock"] = g_agent->socket_path();
        y["api_service"]["listening_port"] = apiPort;
        y["mysql"]["username"] = g_db->user();
        y["mysql"]["password"] = dbPw;
        y["mysql"]["port"] = g_db->port();
        y["mysql"]["dbname"] = g_db->database();
        y["rabbitmq"]["username"] = g_mq->user();
        y["rabbitmq"]["password"] = mqPw;
        y["rabbitmq"]["port"] = g_mq->port();
        y["rabbitmq"]["tls"] = false;
        y["jwt"]["secret"] = jwt;
        // Runs after the overrides above, so a test can replace any of them or add sections of its
        // own.
        if (edit) edit(y);
        YAML::Emitter out;
        out << y;
        std::string path = dir.file("alertdesk.yaml");
        EXPECT_TRUE(qorv::test::write_file(path, std::string(out.c_str()) + "\n"));
        return path;
    }
    // Builds a token that expires 60 seconds after it is made, so call this right before the
    // request and do not keep the result across a slow start.
    static std::string bearer()
    {
        json c;
        c["qorvExp"] = svc::utils::FormatRFC3339Local(time(nullptr) + 60);
        c["qorvIat"] = svc::utils::FormatRFC3339Local(time(nullptr));
        c["qorvIss"] = "gbsignal";
        std::string t;
        EXPECT_TRUE(svc::utils::JwtCreateToken(kSecret, c, t).ok());
        return "Bearer " + t;
    }
    // gtest builds a new fixture object for each test, so configuration, logs and keys of one test
    // do not mix with another's. Calls of writeConfig within one test overwrite the same
    // alertdesk.yaml.
    qorv::test::TempDir dir{"alertdesk-startup"};
};

TEST_F(StartupTest, LocalModeReportIsPublishedAndSigtermEndsTheService)
{
    qorv::test::AmqpTestClient reader;
    ASSERT_TRUE(reader.open(*g_mq));
    ASSERT_TRUE(reader.exchange("device.alarm.exchange", "topic"));
    // The queue has to be bound before the report is posted: a topic exchange drops a message that
    // no bound queue matches, and the read further down would find nothing.
    ASSERT_TRUE(reader.queue("startup_q", "device.alarm.exchange", "device.alarm.device"));

    int port = qorv::test::free_tcp_port();
    ChildProcess p({ALERTDESK_BINARY, "-c", writeConfig(port), "-v", "2", "-logtostderr"});
    // A request sent before this line appears could meet a port nobody listens on yet.
    ASSERT_TRUE(p.wait_output("API service started successfully", 60000)) << p.out();

    httplib::Client cli("127.0.0.1", port);
    json body = {{"method", "ALARM_REPORT"},
                 {"param", {{"device_id", "34020000001320000001"}, {"channel_id", 1}, {"alarm_type", "motion"},
                            {"alarm_status", "START"}, {"alarm_uuid", "u-1"}, {"user_param", "x"}}}};
    auto r = cli.Post("/v1/paas/alertdesk/alarm/report", {{"Authorization", bearer()}}, body.dump(), "application/json");
    ASSERT_TRUE(r);
    json reply = json::parse(r->body);
    EXPECT_EQ(reply["errorcode"]["errorcode"], 0);
    EXPECT_EQ(reply["result"]["alarm_uuid"], "u-1");
    // The HTTP reply alone does not prove delivery, so the message is read back from the broker,
    // with up to ten seconds to arrive.
    auto got = reader.get("startup_q", std::chrono::seconds(10));
    ASSERT_TRUE(got);
    EXPECT_EQ(json::parse(got->body)["data"]["alarm_uuid"], "u-1");
    // Without the token: refused.
    r = cli.Post("/v1/paas/alertdesk/alarm/report", body.dump(), "application/json");
    ASSERT_TRUE(r);
    // A refusal has its code at the top level of the body, while a report's reply nests it under
    // "errorcode".
    EXPECT_EQ(json::parse(r->body)["code"], 21016);
    // The tables exist now.
    std::string out;
    ASSERT_EQ(g_db->sql("show tables", &out), 0);
    EXPECT_NE(out.find("alertdesk_alarm_interval"), std::string::npos);

    p.signal(SIGTERM);
    // Exit code 0 shows the service handled the signal and returned; SIGTERM's default action
    // would have killed it without a normal exit.
    EXPECT_EQ(p.wait_exit(20000), 0) << p.out();
}

// The HTTPS key's pass phrase is an encrypted field the key agent opens:
// with it the service serves HTTPS; the pass phrase in clear in the file is
// not taken (the agent cannot open it and the start fails).
TEST_F(StartupTest, HttpsKeyPassPhraseIsOpenedByTheKeyAgent)
{
    // Random, so finding it in the output later cannot be a coincidence. It goes unquoted into a
    // shell command and must contain nothing the shell interprets.
    const std::string phrase = "pp-" + qorv::test::random_text(12);
    ASSERT_EQ(qorv::test::run_command("cd " + dir.path() + " && openssl genrsa -aes128 -passout pass:" + phrase +
                                      " -traditional -out key.pem 2048 >/dev/null 2>&1 && openssl req -x509 -new -key "
                                      "key.pem -passin pass:" + phrase +
                                      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 2 -out cert.pem "
                                      ">/dev/null 2>&1"),
              0);
    struct Case {
        const char *name;
        std::string field;
        bool serves;
    } cases[] = {
        {"encrypted", g_agent->encrypt_field(phrase), true},
        {"in clear", phrase, false},
    };
    for (const Case &c : cases) {
        const int port = qorv::test::free_tcp_port();
        // The lambda captures c and dir by reference; that holds because writeConfig runs it
        // before returning, ahead of the child's start.
        ChildProcess p({ALERTDESK_BINARY, "-c", writeConfig(port, "", [&](YAML::Node &y) {
                            y["api_service"]["cert_path"] = dir.file("cert.pem");
                            y["api_service"]["key_path"] = dir.file("key.pem");
                            y["api_service"]["key_password"] = c.field;
                        }),
                        "-v", "2", "-logtostderr"});
        if (!c.serves) {
            EXPECT_NE(p.wait_exit(30000), 0) << c.name;
            // Matched letter for letter against the service's output, so the spelling here has to
            // follow the service's.
            EXPECT_NE(p.out().find("load config faild"), std::string::npos) << c.name << ": " << p.out();
            EXPECT_EQ(p.out().find(phrase), std::string::npos) << "the pass phrase reached a log line";
            continue;
        }
        ASSERT_TRUE(p.wait_output("API service started successfully", 60000)) << c.name << ": " << p.out();
        httplib::SSLClient cli("127.0.0.1", port);
        // The certificate is self-signed and therefore acts as its own authority; with
        // verification on, a server using another certificate fails the request.
        cli.set_ca_cert_path(dir.file("cert.pem"));
        cli.enable_server_certificate_verification(true);
        auto r = cli.Post("/v1/paas/alertdesk/alarm/report", "{}", "application/json");
        ASSERT_TRUE(r) << c.name << ": " << httplib::to_string(r.error());
        EXPECT_EQ(json::parse(r->body)["code"], 21016) << r->body;  // answered over TLS: no token
        EXPECT_EQ(p.out().find(phrase), std::string::npos) << "the pass phrase reached a log line";
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait_exit(20000), 0) << p.out();
    }
}

TEST_F(StartupTest, StartUpFailuresEndTheProcess)
{
    {
        ChildProcess p({ALERTDESK_BINARY, "-bogus"});
        // An unknown option ends with its own code, 2, and a usage text, before any configuration
        // is read from a path.
        EXPECT_EQ(p.wait_exit(20000), 2);
        EXPECT_NE(p.out().find("config file path"), std::string::npos) << p.out();
    }
    {
        // A field the key agent cannot open stops the service before its logger.
        ChildProcess p({ALERTDESK_BINARY, "-c", writeConfig(qorv::test::free_tcp_port(), "not-a-field")});
        int rc = p.wait_exit(30000);
        EXPECT_NE(rc, 0);
        EXPECT_NE(rc, -1000);
        EXPECT_NE(p.out().find("load config faild"), std::string::npos) << p.out();
    }
}

}  // namespace
