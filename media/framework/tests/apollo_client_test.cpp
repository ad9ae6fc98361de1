// The configuration-centre client against the fake Apollo centre of the test
// support (its load and long-poll notification routes), plugged into the
// process configuration with a key agent stand-in opening the secrets: the
// namespaces load at start and a changed secret takes effect without a
// restart.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/tolm_config.h"
#include "config/apollo_client.h"
#include "httpapi_test_util.h"
#include "httpc_test_util.h"
#include "token_test_util.h"
#include "tests/support/fake_config_center.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/test_env.h"

using qorv::test::FakeConfigCenter;
using qorv::test::FakeKeyAgent;
using qorv::test::TempDir;

namespace {

const bool kZoneSet = (token_test::use_shanghai_time(), true);

// Remembers every hand-over and answers as told.
class Listener final : public ConfigCenterClient::OnLoadNamesapce {
public:
    int callbackOnLoadNamespaces(std::vector<ApolloNamespace> namespaces) override
    {
        std::lock_guard<std::mutex> l(mu);
        calls.push_back(namespaces);
        return result;
    }
    std::vector<std::vector<ApolloNamespace>> snapshot()
    {
        std::lock_guard<std::mutex> l(mu);
        return calls;
    }
    std::mutex mu;
    std::vector<std::vector<ApolloNamespace>> calls;
    int result = 0;
};

class ApolloTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(agent.start(), 0);
        ASSERT_EQ(center.start(), 0);
        center.set_poll_timeout_ms(500);
    }

    int load_remote(const std::vector<std::string> &namespaces)
    {
        std::map<std::string, std::string> sec;
        sec["configuration_center"] = "configuration_center: apollo\n";
        sec["unix"] = "unix:\n  addr: " + agent.socket_path() + "\n";
        sec["log"] = "log:\n  path: " + dir.path() + "\n  level: debug\n  mode: console\n  size: 10\n";
        std::string ap = "apollo:\n  appid: " + center.app_id() + "\n  cluster: " + center.cluster() +
                         "\n  cache_dir: " + dir.path() + "\n  meta_addr: " + center.address() + "\n  namespace:\n";
        for (const auto &n : namespaces) ap += "    - " + n + "\n";
        sec["apollo"] = ap;
        return httpapitest::load_config_text(dir.file("apollo.yaml"), httpapitest::sample_config_with(sec));
    }

    FakeKeyAgent agent;
    FakeConfigCenter center{"service.paas.playhub", "default"};
    TempDir dir{"qorv-apollo"};
};

TEST_F(ApolloTest, NamespacesLoadAtStartAndAChangedSecretTakesEffectWithoutRestart)
{
    center.set_namespace("paas.jwt.stream", {{"paas.jwt.stream.secret.current", agent.encrypt_field("s-one+/=%2B")},
                                             {"paas.jwt.stream.secret.old", agent.encrypt_field("s-old")}});
    center.set_namespace("global.jwt.interface",
                         {{"global.jwt.interface.secret.current", agent.encrypt_field("i-one")},
                          {"global.jwt.interface.secret.old", agent.encrypt_field("i-old")}});
    ASSERT_EQ(load_remote({"paas.jwt.stream", "global.jwt.interface"}), 0);
    TolmConfig *cfg = &httpapitest::program_config();
    cfg->set_config_center_client(std::make_unique<ApolloClient>(APOLLO_LOG_TAG, cfg));
    ASSERT_EQ(cfg->load_config_from_apollo(), 0);
    // Values with "+", "/", "=" and "%" arrive unchanged.
    EXPECT_EQ(cfg->get_jwt_stream_current_passwd(), "s-one+/=%2B");
    EXPECT_EQ(cfg->get_jwt_stream_old_passwd(), "s-old");
    EXPECT_EQ(center.config_requests("paas.jwt.stream"), 1);
    EXPECT_EQ(center.config_requests("global.jwt.interface"), 1);

    center.set_property("paas.jwt.stream", "paas.jwt.stream.secret.current", agent.encrypt_field("s-two"));
    EXPECT_TRUE(httpctest::wait_until([&] { return cfg->get_jwt_stream_current_passwd() == "s-two"; }, 10000))
        << cfg->get_jwt_stream_current_passwd();
    std::string v;
    ASSERT_EQ(cfg->get_config_center_client()->get_property("paas.jwt.stream", "paas.jwt.stream.secret.current", v),
              0);
    EXPECT_FALSE(v.empty());
    EXPECT_NE(v, "s-two");  // the field as delivered, still encrypted
    // Stop following before the centre goes away.
    cfg->set_config_center_client(nullptr);
}

TEST_F(ApolloTest, CycleRules)
{
    center.set_namespace("paas.jwt.stream", {{"paas.jwt.stream.secret.current", "a"}});
    center.set_namespace("common", {{"k", "v"}});
    ASSERT_EQ(load_remote({"paas.jwt.stream"}), 0);  // plain http settings

    Listener listener;
    {
        ApolloClient c(APOLLO_LOG_TAG, &listener);
        ASSERT_EQ(c.init_apollo("service.paas.playhub", "default", {"paas.jwt.stream", "common", "common"}, "./",
                                center.address()),
                  0);
        c.stop();
        auto calls = listener.snapshot();
        ASSERT_EQ(calls.size(), 2u);  // one list of one record per namespace
        std::map<std::string, ApolloNamespace> got;
        for (auto &call : calls) {
            ASSERT_EQ(call.size(), 1u);
            got[call[0].namespace_name] = call[0];
        }
        ASSERT_EQ(got["paas.jwt.stream"].properties.size(), 1u);
        EXPECT_EQ(got["paas.jwt.stream"].properties[0].key, "paas.jwt.stream.secret.current");
        EXPECT_EQ(got["paas.jwt.stream"].properties[0].value, "a");
        EXPECT_TRUE(got["common"].properties.empty());  // not a namespace with known keys
        EXPECT_EQ(c.notification_id("common"), center.notification_id("common"));
        EXPECT_FALSE(c.get_release_key("common").empty());

        // Nothing changed: the poll answers 304, the cycle succeeds, no
        // configs request.
        int before = center.config_requests("common");
        EXPECT_EQ(c.process_apollo_req(), 0);
        EXPECT_EQ(center.config_requests("common"), before);
    }

    // A foreign app id fails the first cycle.
    {
        ApolloClient c(APOLLO_LOG_TAG, &listener);
        EXPECT_NE(c.init_apollo("other.app", "default", {"paas.jwt.stream"}, "./", center.address()), 0);
    }
    // An unreachable centre fails the first cycle.
    {
        httpctest::RefusingPort refusing;
        ApolloClient c(APOLLO_LOG_TAG, &listener);
        EXPECT_NE(c.init_apollo("service.paas.playhub", "default", {"paas.jwt.stream"}, "./",
                                "127.0.0.1:" + std::to_string(refusing.port())),
                  0);
    }
    // A failing listener: the namespace is asked for again in the next
    // cycle instead of being skipped until the next release.
    {
        Listener failing;
        failing.result = -1;
        ApolloClient c(APOLLO_LOG_TAG, &failing);
        EXPECT_NE(c.init_apollo("service.paas.playhub", "default", {"paas.jwt.stream"}, "./", center.address()), 0);
        failing.result = 0;
        EXPECT_EQ(c.process_apollo_req(), 0);
        auto calls = failing.snapshot();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1][0].properties[0].value, "a");
    }
}

// A namespace name is sent as a JSON string in the long poll's list: a name
// with a quote or a backslash still makes a list the centre can read.
TEST_F(ApolloTest, ANamespaceNameWithAQuoteIsSentAsAJsonString)
{
    const std::string odd = "odd\"name\\x";
    center.set_namespace(odd, {{"k", "v"}});
    Listener listener;
    ApolloClient c(APOLLO_LOG_TAG, &listener, ApolloClient::framework_parsers(), "http");
    ASSERT_EQ(c.init_apollo("service.paas.playhub", "default", {odd}, "./", center.address()), 0);
    c.stop();
    auto calls = listener.snapshot();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 1u);
    EXPECT_EQ(calls[0][0].namespace_name, odd);
    EXPECT_EQ(c.notification_id(odd), center.notification_id(odd));
}

TEST(ApolloParse, ConfigsReplies)
{
    Listener listener;
    ApolloClient c(APOLLO_LOG_TAG, &listener);
    // Not started; parse_configs needs only the app id and cluster, which
    // init_apollo stores before its first request fails.
    httpctest::RefusingPort refusing;
    c.init_apollo("app", "default", {}, "./", "127.0.0.1:" + std::to_string(refusing.port()));
    struct Case {
        const char *name;
        std::string body;
        int rc;
        size_t records;
        size_t props;
    };
    const Case cases[] = {
        {"not json", "{", -1, 0, 0},
        {"other app", "{\"appId\":\"x\",\"cluster\":\"default\",\"namespaceName\":\"common\"}", -1, 0, 0},
        {"other cluster", "{\"appId\":\"app\",\"cluster\":\"c2\",\"namespaceName\":\"common\"}", -1, 0, 0},
        {"stream without configurations",
         "{\"appId\":\"app\",\"cluster\":\"default\",\"namespaceName\":\"paas.jwt.stream\",\"releaseKey\":\"r1\"}", 0,
         0, 0},
        {"redis keys", "{\"appId\":\"app\",\"cluster\":\"default\",\"namespaceName\":\"saas.redis\",\"releaseKey\":"
                       "\"r2\",\"configurations\":{\"saas.redis.addr\":\"h\",\"saas.redis.port\":\"6379\",\"x\":\"y\"}}",
         0, 1, 2},
        {"elb", "{\"appId\":\"app\",\"cluster\":\"default\",\"namespaceName\":\"global.elb.inside\",\"configurations\":"
                "{\"global.elb.inside.vodserve\":\"v:1\",\"global.elb.inside.urlsmith\":\"u:2\"}}",
         0, 1, 2},
    };
    for (const Case &k : cases) {
        std::vector<ApolloNamespace> out;
        EXPECT_EQ(c.parse_configs(k.body, out), k.rc) << k.name;
        ASSERT_EQ(out.size(), k.records) << k.name;
        if (k.records) {
            EXPECT_EQ(out[0].properties.size(), k.props) << k.name;
        }
    }
    EXPECT_EQ(c.get_release_key("paas.jwt.stream"), "r1");
    EXPECT_EQ(c.get_release_key("saas.redis"), "r2");
    std::vector<std::string> names;
    EXPECT_EQ(c.parse_notifications("{}", names), -1);
    EXPECT_EQ(c.parse_notifications("[{\"namespaceName\":\"n1\",\"notificationId\":7}]", names), 0);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(c.notification_id("n1"), 7);
}

// A server's own build of the client: its table and its scheme.
class OwnBuild : public ApolloClient {
public:
    using ApolloClient::ApolloClient;
    using ApolloClient::request_scheme;
};

int parse_own(const void *configurations, ApolloNamespace &ns)
{
    if (!configurations) return -1;
    ns.properties.push_back({"own.key", "seen"});
    return 0;
}

TEST(ApolloParse, AServersTableNamesTheNamespacesThatBecomeProperties)
{
    Listener listener;
    OwnBuild c(APOLLO_LOG_TAG, &listener, {{"own.ns", parse_own}, {"paas.jwt.stream", ApolloClient::parse_apollo_config_jwt_stream}},
               "http");
    httpctest::RefusingPort refusing;
    c.init_apollo("app", "default", {}, "./", "127.0.0.1:" + std::to_string(refusing.port()));
    auto reply = [](const std::string &name, const std::string &conf) {
        std::string r = "{\"appId\":\"app\",\"cluster\":\"default\",\"namespaceName\":\"" + name + "\"";
        if (!conf.empty()) r += ",\"configurations\":" + conf;
        return r + "}";
    };
    struct Case {
        const char *name;
        std::string body;
        size_t records;
        size_t props;
    };
    const Case cases[] = {
        {"own namespace", reply("own.ns", "{\"x\":\"y\"}"), 1, 1},
        {"own parser refuses: left out", reply("own.ns", ""), 0, 0},
        {"shared parser in the table", reply("paas.jwt.stream", "{\"paas.jwt.stream.secret.old\":\"o\"}"), 1, 1},
        {"framework namespace not in the table", reply("saas.redis", "{\"saas.redis.addr\":\"h\"}"), 1, 0},
        {"unknown namespace", reply("common", "{\"k\":\"v\"}"), 1, 0},
    };
    for (const Case &k : cases) {
        std::vector<ApolloNamespace> out;
        EXPECT_EQ(c.parse_configs(k.body, out), 0) << k.name;
        ASSERT_EQ(out.size(), k.records) << k.name;
        if (k.records) {
            EXPECT_EQ(out[0].properties.size(), k.props) << k.name;
        }
    }
    EXPECT_EQ(c.request_scheme(), "http");
    // No scheme of its own and a listener that is no configuration object:
    // plain HTTP.
    OwnBuild framework_scheme(APOLLO_LOG_TAG, &listener, ApolloClient::framework_parsers());
    EXPECT_EQ(framework_scheme.request_scheme(), "http");
}

}  // namespace
