// psgate's configuration-centre client against the fake centre: psgate's
// six namespaces arrive with exactly their keys (paas.redis and the
// register centre included), the reply's appId and cluster are checked, and
// the centre is asked over plain HTTP even when the HTTP API has TLS.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "config/apollo_client.h"
#include "psgate_config.h"
#include "tests/support/fake_config_center.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/test_env.h"

using qorv::test::FakeConfigCenter;
using qorv::test::KeldAgentProcess;
using qorv::test::TempDir;
using qorv::test::write_file;

namespace {

// Stands in for the configuration as the receiver of loaded namespaces and records what it is
// handed. The lock allows the callback to come from another thread than the one that reads the
// records.
class Listener final : public ConfigCenterClient::OnLoadNamesapce {
public:
    int callbackOnLoadNamespaces(std::vector<ApolloNamespace> namespaces) override
    {
        std::lock_guard<std::mutex> l(mu);
        // Deliveries are appended, not merged by name, so a namespace that arrives twice has two
        // records.
        for (auto &n : namespaces) got.push_back(n);
        return 0;
    }
    // The keys handed over for a namespace, in order; "-" when the
    // namespace was not handed over.
    std::string keys_of(const std::string &name)
    {
        std::lock_guard<std::mutex> l(mu);
        for (const auto &n : got) {
            // The first record of that name decides the result. A namespace delivered without
            // properties gives an empty text, which stays distinct from the "-" of one that did
            // not arrive.
            if (n.namespace_name != name) continue;
            std::string s;
            for (const auto &p : n.properties) s += p.key + "=" + p.value + ";";
            return s;
        }
        return "-";
    }
    std::mutex mu;
    std::vector<ApolloNamespace> got;
};

// The fake centre and the clients must use the same name, because a reply naming another
// application is refused.
const char *const kApp = "service.paas.psgate";

// The centre is given three keys that psgate does not take: global.register.center.extra,
// saas.redis.addr and global.elb.inside.vodserve. The exact comparison at the end fails if one of
// them gets through, or if a wanted key is lost.
TEST(PsgateApolloClient, LoadsPsgateNamespacesWithTheirKeysOnly)
{
    FakeConfigCenter center(kApp, "default");
    ASSERT_EQ(center.start(), 0);
    center.set_poll_timeout_ms(300);
    center.set_namespace("global.register.center", {{"global.register.center.addr", "rc"},
                                                    {"global.register.center.port", "6380"},
                                                    {"global.register.center.auth", "rca"},
                                                    {"global.register.center.extra", "x"}});
    center.set_namespace("paas.redis", {{"paas.redis.addr", "r"}, {"paas.redis.port", "6379"},
                                        {"paas.redis.auth", "ra"}, {"saas.redis.addr", "other"}});
    center.set_namespace("paas.jwt.stream", {{"paas.jwt.stream.secret.current", "c"},
                                             {"paas.jwt.stream.secret.old", "o"}});
    // Only the current secret is set, and the expected text holds only that one: a key the centre
    // does not have is left out, not delivered empty.
    center.set_namespace("global.jwt.interface", {{"global.jwt.interface.secret.current", "ic"}});
    center.set_namespace("global.elb.inside", {{"global.elb.inside.unitdesk", "u:1"},
                                               {"global.elb.inside.selvane", "s:2"},
                                               {"global.elb.inside.vodserve", "v:3"}});
    center.set_namespace("global.rabbitmq.device", {{"global.rabbitmq.device.user", "mq"},
                                                    {"global.rabbitmq.device.password", "mqp"},
                                                    {"global.rabbitmq.device.addr", "mqh"},
                                                    {"global.rabbitmq.device.port", "5672"}});

    // Declared before the client, which is handed its address and calls it, so the listener
    // outlives the client.
    Listener listener;
    {
        ApolloClient c(APOLLO_LOG_TAG, &listener, PsgateConfig::centre_profile_of_psgate());
        ASSERT_EQ(c.init_apollo(kApp, "default",
                                {"global.register.center", "paas.redis", "paas.jwt.stream", "global.jwt.interface",
                                 "global.elb.inside", "global.rabbitmq.device"},
                                "./", center.address()),
                  0);
        // The client is stopped and destroyed before the records are compared, so nothing more
        // arrives during the checks.
        c.stop();
    }
    struct Case {
        const char *name;
        const char *keys;
    };
    // The expected order is not the order in which the keys were set. The register centre got
    // addr, port, auth and is handed over as auth, port, addr, so a change of that order fails
    // here too.
    const Case cases[] = {
        {"global.register.center",
         "global.register.center.auth=rca;global.register.center.port=6380;global.register.center.addr=rc;"},
        {"paas.redis", "paas.redis.auth=ra;paas.redis.port=6379;paas.redis.addr=r;"},
        {"paas.jwt.stream", "paas.jwt.stream.secret.current=c;paas.jwt.stream.secret.old=o;"},
        {"global.jwt.interface", "global.jwt.interface.secret.current=ic;"},
        {"global.elb.inside", "global.elb.inside.unitdesk=u:1;global.elb.inside.selvane=s:2;"},
        {"global.rabbitmq.device",
         "global.rabbitmq.device.password=mqp;global.rabbitmq.device.user=mq;global.rabbitmq.device.addr=mqh;"
         "global.rabbitmq.device.port=5672;"},
    };
    for (const Case &k : cases) EXPECT_EQ(listener.keys_of(k.name), k.keys) << k.name;
}

TEST(PsgateApolloClient, RepliesOfAnotherAppOrClusterOrWithoutConfigurations)
{
    Listener listener;
    ApolloClient c(APOLLO_LOG_TAG, &listener, PsgateConfig::centre_profile_of_psgate());
    FakeConfigCenter center("app", "default");
    ASSERT_EQ(center.start(), 0);
    center.set_poll_timeout_ms(200);
    // No namespaces are asked for. The call gives the client the application "app" and the cluster
    // "default", against which parse_configs then checks the reply bodies; the client can be
    // stopped before that.
    ASSERT_EQ(c.init_apollo("app", "default", {}, "./", center.address()), 0);
    c.stop();
    struct Case {
        const char *what;
        std::string body;
        int rc;
        size_t records;
        size_t props;
    };
    // Two outcomes without records must be told apart: -1 refuses the reply, as for cluster "c2",
    // while 0 accepts a reply that has nothing to hand on. The "framework redis" case yields a
    // record but no properties, although its configurations hold a key.
    const Case cases[] = {
        {"not json", "[", -1, 0, 0},
        {"other app", R"({"appId":"x","cluster":"default","namespaceName":"paas.redis","configurations":{}})", -1, 0, 0},
        {"no app", R"({"cluster":"default","namespaceName":"paas.redis","configurations":{}})", -1, 0, 0},
        {"other cluster", R"({"appId":"app","cluster":"c2","namespaceName":"paas.redis","configurations":{}})", -1,
         0, 0},
        {"redis without configurations", R"({"appId":"app","cluster":"default","namespaceName":"paas.redis"})", 0, 0, 0},
        {"register centre without configurations",
         R"({"appId":"app","cluster":"default","namespaceName":"global.register.center"})", 0, 0, 0},
        {"elb without configurations", R"({"appId":"app","cluster":"default","namespaceName":"global.elb.inside"})",
         0, 0, 0},
        // Not psgate's namespaces: handed on without properties.
        {"framework redis", R"({"appId":"app","cluster":"default","namespaceName":"saas.redis",
                               "configurations":{"saas.redis.addr":"h"}})",
         0, 1, 0},
        {"other", R"({"appId":"app","cluster":"default","namespaceName":"common","configurations":{"k":"v"}})", 0, 1,
         0},
        {"good", R"({"appId":"app","cluster":"default","namespaceName":"paas.redis","releaseKey":"k7",
                     "configurations":{"paas.redis.addr":"h"}})",
         0, 1, 1},
    };
    for (const Case &k : cases) {
        std::vector<ApolloNamespace> out;
        EXPECT_EQ(c.parse_configs(k.body, out), k.rc) << k.what;
        // Fatal on a wrong count, because the next step reads out[0].
        ASSERT_EQ(out.size(), k.records) << k.what;
        if (k.records) { EXPECT_EQ(out[0].properties.size(), k.props) << k.what; }
    }
    // The key comes from the "good" case, the only body that carries a releaseKey, so this holds
    // only after the whole table has run.
    EXPECT_EQ(c.get_release_key("paas.redis"), "k7");
}

// With the HTTP API on TLS the framework's client would ask the centre over
// HTTPS; psgate's keeps to plain HTTP, and the whole road (centre -> key
// agent -> psgate's getters) delivers the centre's Redis and register
// centre.
TEST(PsgateApolloClient, PlainHttpEvenWithTlsApiAndValuesReachTheConfiguration)
{
    KeldAgentProcess agent;
    ASSERT_EQ(agent.start(), 0) << agent.output();
    std::string pass = agent.encrypt_field("key-pass");
    // The centre will hold the password in encrypted form; the clear text is expected only at the
    // end, from psgate's getter.
    std::string redis_auth = agent.encrypt_field("centre-redis-pass");
    ASSERT_FALSE(pass.empty());
    ASSERT_FALSE(redis_auth.empty());
    FakeConfigCenter center(kApp, "default");
    ASSERT_EQ(center.start(), 0);
    center.set_poll_timeout_ms(300);
    center.set_namespace("paas.redis",
                         {{"paas.redis.addr", "10.1.2.3"}, {"paas.redis.port", "6390"}, {"paas.redis.auth", redis_auth}});

    TempDir dir;
    std::string path = dir.file("tls.yaml");
    // The certificate and key are only named here and no files are written at those paths. The
    // load still has to succeed, since only the settings matter to this test.
    ASSERT_TRUE(write_file(path, "unix:\n  addr: " + agent.socket_path() + "\nhttp:\n  addr: 127.0.0.1\n  port: 1\n"
                                     "  cert_path: " + dir.file("c.pem") + "\n  key_path: " + dir.file("k.pem") +
                                     "\n  key_passwd: " + pass + "\nconfiguration_center: local\n"));
    // The configuration (what the framework client built over it reads its
    // scheme from) now has a TLS HTTP API.
    PsgateConfig config;
    ASSERT_EQ(config.load_config(path), 0);
    ApolloClient framework(APOLLO_LOG_TAG, &config);
    // Checks the premise: if this client did not choose https, its failure below would say nothing
    // about the scheme.
    ASSERT_EQ(framework.scheme(), "https");

    Listener listener;
    // Both clients get the same application, cluster, namespace and address. The framework's fails
    // because it speaks TLS to a plain HTTP centre, and psgate's succeeds through the profile it
    // is built with.
    EXPECT_NE(framework.init_apollo(kApp, "default", {"paas.redis"}, "./", center.address()), 0);
    ApolloClient own(APOLLO_LOG_TAG, &listener, PsgateConfig::centre_profile_of_psgate());
    EXPECT_EQ(own.init_apollo(kApp, "default", {"paas.redis"}, "./", center.address()), 0);
    own.stop();

    std::string conf = dir.file("centre.yaml");
    // This file has no paas_redis section, so the address, port and password checked below can
    // only have come from the centre.
    ASSERT_TRUE(write_file(conf, "unix:\n  addr: " + agent.socket_path() + "\nconfiguration_center: apollo\n"
                                     "apollo:\n  appid: " + std::string(kApp) + "\n  cluster: default\n"
                                     "  cache_dir: " + dir.path() + "\n  meta_addr: " + center.address() +
                                     "\n  namespace: [paas.redis]\n"));
    PsgateConfig cfg;
    // The file must be loaded first, because it names the centre's address, the application and
    // the key agent's socket that the next call depends on.
    ASSERT_EQ(cfg.load_config(conf), 0);
    ASSERT_EQ(cfg.load_config_from_apollo(), 0);
    EXPECT_EQ(cfg.get_paas_redis_ip(), "10.1.2.3");
    EXPECT_EQ(cfg.get_paas_redis_port(), 6390);
    EXPECT_EQ(cfg.get_paas_redis_pwd(), "centre-redis-pass");
    // Leave the process configuration as the other tests of this program
    // expect it: stop the centre thread before the centre goes.
    if (auto *cc = dynamic_cast<ApolloClient *>(cfg.get_config_center_client())) cc->stop();
}

}  // namespace
