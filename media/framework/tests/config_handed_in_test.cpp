// Framework objects read the configuration they are handed, never the
// process's: the process configuration of this program is loaded with
// values no default has (short tokens on, a TLS HTTP API, a cluster agent,
// a bandwidth report interval), and each object is built once with no
// configuration (it must answer the defaults) and once with its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/tolm_config.h"
#include "net/tolm_connection.h"
#include "net/tolm_server.h"
#include "net/tolm_worker.h"
#include "config/apollo_client.h"
#include "platform/http_cluster_manager.h"
#include "platform/media_url_token.h"
#include "httpapi_test_util.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

using qorv::test::FakeKeyAgent;
using qorv::test::TempDir;

namespace {

class NoHandler : public MediaUrlTokenHandler {
public:
    int OnNewToken(const std::string &, const TokenParam &) override { return 0; }
};

class NoListener : public ConfigCenterClient::OnLoadNamesapce {
public:
    int callbackOnLoadNamespaces(std::vector<ApolloNamespace>) override { return 0; }
};

// A connection without a socket.
class BareConnection : public TolmConnection {
public:
    explicit BareConnection(TolmServer *server) : TolmConnection(-1, 1207, CONN_TOLM, server, false) {}
    int start(TolmWorker *) override { return 0; }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override { return 0; }
    void conn_close() override {}
    int parse_message(char *, int) override { return 0; }
};

class ConfigHandedIn : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_agent = new FakeKeyAgent();
        ASSERT_EQ(s_agent->start(), 0);
        s_dir = new TempDir("qorv-handed-in");
        httpapitest::program_config().set_load_error_log(s_dir->file("load-config-error.log"));
        s_process = httpapitest::load_config_text(s_dir->file("process.yaml"), file_text(true)) == 0;
        ASSERT_TRUE(s_process);
        // The process configuration now differs from every default the
        // objects below are checked against.
        ASSERT_TRUE(httpapitest::program_config().IsEnableUrlShortToken());
        ASSERT_EQ(httpapitest::program_config().centre_scheme(), "https");
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
        delete s_agent;
        s_agent = nullptr;
    }

    // A configuration file: with `differs`, the values no default has;
    // without, the minimal file (every default).
    static std::string file_text(bool differs)
    {
        std::string text = std::string("enable_url_short_token: ") + (differs ? "true" : "false") +
                           "\nplayhub:\n  region: r\nunix:\n  addr: " + s_agent->socket_path() +
                           "\nhttp:\n  addr: 127.0.0.1\n  listen: 18080\n";
        if (differs)
            text += "  cert_path: " + s_dir->file("none-cert.pem") + "\n  key_path: " + s_dir->file("none-key.pem") +
                    "\n  key_passwd: \"" + s_agent->encrypt_field("tls-pass") + "\"\nbandwidth:\n  report_interval: 7\n"
                    "agent_api_service:\n  agent_service_ip: 127.0.0.1\n  agent_service_port: 9077\n";
        return text;
    }

    static FakeKeyAgent *s_agent;
    static TempDir *s_dir;
    static bool s_process;
};

FakeKeyAgent *ConfigHandedIn::s_agent = nullptr;
TempDir *ConfigHandedIn::s_dir = nullptr;
bool ConfigHandedIn::s_process = false;

TEST_F(ConfigHandedIn, TheUnconfiguredObjectKeepsItsDefaultsAndRefusesToLoad)
{
    TolmConfig &none = tolm_unconfigured();
    EXPECT_NE(&none, &httpapitest::program_config());
    EXPECT_FALSE(none.IsEnableUrlShortToken());
    EXPECT_EQ(none.centre_scheme(), "http");
    EXPECT_EQ(none.get_bandwidth_report_interval(), 60000);
    EXPECT_EQ(none.load_config(s_dir->file("process.yaml")), -1);
    EXPECT_FALSE(none.IsEnableUrlShortToken());
    EXPECT_EQ(&none, &tolm_unconfigured());
}

// Mode -1 follows the configuration the manager is handed; with none, short
// tokens stay off whatever the process's file says.
TEST_F(ConfigHandedIn, TokenManagerFollowsOnlyTheConfigurationItIsHanded)
{
    NoHandler handler;
    MediaUrlTokenManager bare(1201, &handler);
    bare.set_short_token_mode(-1);
    EXPECT_FALSE(bare.uses_redis());

    httpapitest::OwnConfig own(file_text(false));
    ASSERT_EQ(own.loaded, 0);
    MediaUrlTokenManager following(1202, &handler);
    following.follow_configuration(&own.config);
    EXPECT_FALSE(following.uses_redis());
    // Read at each check: a reload of its own object reaches it.
    ASSERT_EQ(own.reload(file_text(true)), 0);
    EXPECT_TRUE(following.uses_redis());
}

// The centre client asks with its own configuration's scheme (the listener
// that is a configuration object), never the process's.
TEST_F(ConfigHandedIn, CentreClientAsksWithTheSchemeOfItsOwnConfiguration)
{
    NoListener listener;
    EXPECT_EQ(ApolloClient(APOLLO_LOG_TAG, &listener).scheme(), "http");

    httpapitest::OwnConfig plain(file_text(false));
    ASSERT_EQ(plain.loaded, 0);
    EXPECT_EQ(ApolloClient(APOLLO_LOG_TAG, &plain.config).scheme(), "http");
    httpapitest::OwnConfig tls(file_text(true));
    ASSERT_EQ(tls.loaded, 0);
    EXPECT_EQ(ApolloClient(APOLLO_LOG_TAG, &tls.config).scheme(), "https");
    // A scheme it is built with, or its scheme source, comes first.
    EXPECT_EQ(ApolloClient(APOLLO_LOG_TAG, &tls.config, ApolloClient::framework_parsers(), "http").scheme(), "http");
    EXPECT_EQ(ApolloClient(APOLLO_LOG_TAG, &plain.config, CentreProfile{}, [] { return std::string("https"); }).scheme(),
              "https");
}

// A cluster manager without a server posts from the configuration it is
// built with; the no-configuration form (a variant's own posts) names no
// agent.
TEST_F(ConfigHandedIn, ClusterManagerPostsFromTheConfigurationItIsBuiltWith)
{
    HttpClusterManager bare(1203, nullptr);
    EXPECT_EQ(&bare.config(), &tolm_unconfigured());
    EXPECT_EQ(bare.report_url("register"), "http://:0/v1/service/playhub/register");
    HttpClusterManager unconfigured(1204, tolm_unconfigured());
    EXPECT_EQ(unconfigured.report_url("heartbeat"), "http://:0/v1/service/playhub/heartbeat");

    httpapitest::OwnConfig own(file_text(true));
    ASSERT_EQ(own.loaded, 0);
    HttpClusterManager with_own(1205, own.config);
    EXPECT_EQ(&with_own.config(), &own.config);
    EXPECT_EQ(with_own.report_url("register"), "http://127.0.0.1:9077/v1/service/playhub/register");
}

// A worker's HTTP client takes the TLS settings of the configuration the
// worker is handed (the files named here do not exist, so taking them shows
// as a refusal); a worker handed none starts it without TLS.
TEST_F(ConfigHandedIn, WorkerClientTakesTheTlsSettingsOfItsOwnConfiguration)
{
    httpapitest::OwnConfig tls(file_text(true));
    ASSERT_EQ(tls.loaded, 0);
    httpapitest::OwnConfig plain(file_text(false));
    ASSERT_EQ(plain.loaded, 0);
    struct Case {
        const char *name;
        TolmConfig *config;
        size_t refusals;
    } cases[] = {
        {"none handed", nullptr, 0},
        {"own without TLS", &plain.config, 0},
        {"own with TLS files", &tls.config, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qorv::test::LogCapture log;
        {
            TolmWorker worker(1206, false);
            if (c.config) worker.set_configuration(c.config);
            ASSERT_EQ(worker.init(), 0);
            EXPECT_EQ(worker.get_http_client()->uses_tls(), false);
            worker.stop();
        }
        EXPECT_EQ(log.count("http client TLS settings refused"), c.refusals) << log.text();
    }
}

// A connection reads its server's configuration; one built without a server
// reads the defaults.
TEST_F(ConfigHandedIn, ConnectionReadsItsServersConfigurationOrTheDefaults)
{
    BareConnection bare(nullptr);
    EXPECT_EQ(&bare.config(), &tolm_unconfigured());
    EXPECT_EQ(bare.config().get_bandwidth_report_interval(), 60000);
    EXPECT_FALSE(bare.config().IsEnableUrlShortToken());

    httpapitest::OwnConfig own(file_text(true));
    ASSERT_EQ(own.loaded, 0);
    TolmServer server(own.config);
    BareConnection served(&server);
    EXPECT_EQ(&served.config(), &own.config);
    EXPECT_EQ(served.config().get_bandwidth_report_interval(), 7000);
}

}  // namespace
