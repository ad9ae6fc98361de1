// KeldAgent in online operation against a stand-in of the configuration
// centre (the routes the real one serves): the directory of key namespaces,
// the interface token keys with their delayed switch, the Nacos settings,
// the collection service's address, and the changes that follow.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "keldagent/service/rpc/key_manager.h"
#include "keldagent/tests/keldagent_test_util.h"
#include "log/log.h"
#include "tests/support/fake_config_center.h"

using keldtest::RootKeyMaterial;
using nlohmann::json;
using qorv::test::FakeConfigCenter;
using qorv::test::TempDir;

namespace {

// Collects log lines so that a test can wait for the agent to have handled
// a change.
class LogWatch {
public:
    LogWatch()
    {
        m_id = svc::log::AddObserver([this](int, const std::string &line) {
            std::lock_guard<std::mutex> g(m_mu);
            m_lines.push_back(line);
        });
    }
    ~LogWatch() { svc::log::RemoveObserver(m_id); }
    bool waitFor(const std::string &text, int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (seen(text)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return seen(text);
    }
    bool seen(const std::string &text)
    {
        std::lock_guard<std::mutex> g(m_mu);
        for (size_t i = m_from; i < m_lines.size(); ++i) {
            if (m_lines[i].find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Only lines after this point count.
    void mark()
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_from = m_lines.size();
    }
    std::string all()
    {
        std::lock_guard<std::mutex> g(m_mu);
        std::string s;
        for (const auto &l : m_lines) s += l + "\n";
        return s;
    }

private:
    int m_id = 0;
    std::mutex m_mu;
    std::vector<std::string> m_lines;
    size_t m_from = 0;
};

template <class F> bool eventually(F f, int ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
}

class KeldAgentApollo : public ::testing::Test {
protected:
    void SetUp() override
    {
        center.set_poll_timeout_ms(500);
        ASSERT_EQ(center.start(), 0);
        // The key namespaces first, then their directory.
        configNs = {{"root_key.component1", keys.component1},
                    {"root_key.salt", keys.salt},
                    {"master_key.c1", keldtest::RootField(keys, configMaster)},
                    {"lastest_master_key_id", "c1"}};
        center.set_namespace("config", configNs);
        nacosNs = namespaceWithKey("n1", nacosMaster);
        center.set_namespace("nacos", nacosNs);
        center.set_namespace("namespaces", {{"config", "1"}, {"nacos", "1"}});
        center.set_namespace("global.jwt.interface",
                             {{"global.jwt.interface.secret.current", keldtest::RootField(keys, "jwt-current-1")},
                              {"global.jwt.interface.secret.old", keldtest::RootField(keys, "jwt-old-0")}});
        center.set_namespace("global.nacos", {{"global.nacos.addr", "10.0.0.3"},
                                              {"global.nacos.port", "8848"},
                                              {"global.nacos.user", "nacos-user"},
                                              {"global.nacos.password", keldtest::RootField(keys, "nacos-pass")},
                                              {"global.nacos.namespace_id", "ns-1"},
                                              {"global.nacos.group", "MEDIA"},
                                              {"global.nacos.other", "ignored"}});
        center.set_namespace("global.elb.inside", {{"global.elb.inside.tallydesk", "10.0.0.4:9100"},
                                                   {"global.elb.inside.unitdesk", "10.0.0.5:80"}});
        cfg.StartupMode = "ONLINE";
        cfg.ConfigurationCenter = "apollo";
        cfg.Apollo.AppID = center.app_id();
        cfg.Apollo.Cluster = center.cluster();
        cfg.Apollo.DefaultNamespace = "namespaces";
        cfg.Apollo.CacheDir = dir.path();
        cfg.Apollo.MetaAddr = "http://" + center.address();
    }

    // A key namespace with its own root key and one latest master key.
    FakeConfigCenter::Properties namespaceWithKey(const std::string &id, const std::string &plain)
    {
        const std::string c1 = keldtest::RandomComponent();
        const std::string salt = keldtest::RandomComponent();
        return {{"root_key.component1", c1},
                {"root_key.salt", salt},
                {"master_key." + id, keldtest::RootField(c1, keys.component2, keys.component3, salt, plain)},
                {"lastest_master_key_id", id}};
    }

    keld::rpc::keyManager &startManager()
    {
        mgr = std::make_unique<keld::rpc::keyManager>(false, cfg);
        mgr->SetDeploymentComponents(keys.component2, keys.component3);
        mgr->apolloClient().SetClockForTest([this] { return (int64_t)time(nullptr) + clockOffset.load(); });
        svc::Error err = mgr->start();
        EXPECT_TRUE(err.ok()) << err.text();
        return *mgr;
    }
    void TearDown() override
    {
        if (mgr) mgr->Stop();
    }

    std::string latestKey(const std::string &ns)
    {
        std::vector<keld::rpc::masterKey> list;
        if (mgr->getMasterKeyList(ns, list).failed()) return "";
        for (const auto &k : list) {
            if (k.Latest) return k.PlainData;
        }
        return "";
    }

    FakeConfigCenter center{"keld-test", "default"};
    TempDir dir{"keldagent-apollo"};
    RootKeyMaterial keys;
    std::string configMaster = keldtest::RandomComponent(32);
    std::string nacosMaster = keldtest::RandomComponent(32);
    FakeConfigCenter::Properties configNs, nacosNs;
    keld::config::ServiceConfig cfg;
    std::unique_ptr<keld::rpc::keyManager> mgr;
    std::atomic<int64_t> clockOffset{0};
};

}  // namespace

TEST_F(KeldAgentApollo, StartLoadsTheDirectoryAndTheGlobalNamespaces)
{
    LogWatch watch;
    keld::rpc::keyManager &m = startManager();
    EXPECT_EQ(latestKey("config"), configMaster);
    EXPECT_EQ(latestKey("nacos"), nacosMaster);
    std::vector<keld::rpc::ConfigurationField> out;
    ASSERT_TRUE(m.decprytConfigurationFields({{"f", keldtest::RootField(keys, "field!")}}, out).ok());
    EXPECT_EQ(out[0].Value, "field!");

    auto k = cfg.JWTKeyInterface.Snapshot();
    EXPECT_EQ(k.KeyCurrent, "jwt-current-1");
    EXPECT_EQ(k.KeyOld, "jwt-old-0");
    EXPECT_EQ(k.Key, "jwt-current-1");  // the first load signs at once
    EXPECT_EQ(k.effectiveTimestamp, 0);
    EXPECT_TRUE(m.apolloClient().switchTaskRunning());

    keld::config::nacosConfig n = cfg.NacosRegister();
    EXPECT_EQ(n.IP, "10.0.0.3");
    EXPECT_EQ(n.Port, 8848);
    EXPECT_EQ(n.Username, "nacos-user");
    EXPECT_EQ(n.Password, "nacos-pass");
    EXPECT_EQ(n.NamesapceID, "ns-1");
    EXPECT_EQ(n.Group, "MEDIA");
    EXPECT_EQ(n.Scheme, "");
    EXPECT_EQ(cfg.TallydeskFullAddr(), "10.0.0.4:9100");
    // Neither the opened values nor the root-key material reached the log.
    const std::string log = watch.all();
    EXPECT_NE(log.find("[keyManager] start"), std::string::npos);
    for (const std::string &secret : {std::string("jwt-current-1"), std::string("nacos-pass"), keys.component1,
                                      keys.salt, configMaster, nacosMaster})
        EXPECT_EQ(log.find(secret), std::string::npos);
    // The cache file probe left a private file.
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/.keld-test_default").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(KeldAgentApollo, ANewInterfaceKeySignsOnly600sAfterLoading)
{
    keld::rpc::keyManager &m = startManager();
    (void)m;
    center.set_namespace("global.jwt.interface",
                         {{"global.jwt.interface.secret.current", keldtest::RootField(keys, "jwt-current-2")},
                          {"global.jwt.interface.secret.old", keldtest::RootField(keys, "jwt-current-1")}});
    ASSERT_TRUE(eventually([&] { return cfg.JWTKeyInterface.Snapshot().KeyCurrent == "jwt-current-2"; }));
    auto k = cfg.JWTKeyInterface.Snapshot();
    EXPECT_EQ(k.KeyOld, "jwt-current-1");
    EXPECT_EQ(k.Key, "jwt-current-1");  // receivers first
    const int64_t now = time(nullptr);
    EXPECT_GE(k.effectiveTimestamp, now + 598);
    EXPECT_LE(k.effectiveTimestamp, now + 601);
    // Still not after a few checks of the switch task.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(cfg.JWTKeyInterface.Snapshot().Key, "jwt-current-1");
    // 601 s later the switch task makes it the signing key and parks.
    clockOffset = 601;
    ASSERT_TRUE(eventually([&] { return cfg.JWTKeyInterface.Snapshot().Key == "jwt-current-2"; }, 5000));
    EXPECT_GE(cfg.JWTKeyInterface.Snapshot().effectiveTimestamp, now + 864000000);
}

TEST_F(KeldAgentApollo, ChangesOfTheOtherNamespaces)
{
    LogWatch watch;
    keld::rpc::keyManager &m = startManager();

    // A new name in the directory is loaded soon after.
    const std::string extraMaster = keldtest::RandomComponent(32);
    center.set_namespace("extra", namespaceWithKey("e1", extraMaster));
    center.set_property("namespaces", "extra", "1");
    ASSERT_TRUE(eventually([&] { return latestKey("extra") == extraMaster; })) << watch.all();

    // A key namespace reloaded: its latest key is to be used 600 s later.
    const std::string nacos2 = keldtest::RandomComponent(32);
    center.set_namespace("nacos", namespaceWithKey("n2", nacos2));
    ASSERT_TRUE(eventually([&] { return latestKey("nacos") == nacos2; }));
    std::vector<keld::rpc::masterKey> list;
    ASSERT_TRUE(m.getMasterKeyList("nacos", list).ok());
    EXPECT_GE(list[0].EffectiveTime, (int64_t)time(nullptr) + 598);

    // A key namespace that no longer builds: the loaded keys stay.
    watch.mark();
    center.remove_property("nacos", "root_key.salt");
    ASSERT_TRUE(watch.waitFor("[ApolloClient] handleEvent failed", 10000)) << watch.all();
    EXPECT_EQ(latestKey("nacos"), nacos2);
    // A name removed from the directory stays loaded.
    center.remove_property("namespaces", "extra");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(latestKey("extra"), extraMaster);

    // The collection service's address follows; a namespace without it keeps
    // the address.
    center.set_property("global.elb.inside", "global.elb.inside.tallydesk", "10.0.0.44:9100");
    ASSERT_TRUE(eventually([&] { return cfg.TallydeskFullAddr() == "10.0.0.44:9100"; }));
    watch.mark();
    center.remove_property("global.elb.inside", "global.elb.inside.tallydesk");
    ASSERT_TRUE(watch.waitFor("handleNamespaceGlobalELBInside ok", 10000));
    EXPECT_EQ(cfg.TallydeskFullAddr(), "10.0.0.44:9100");

    // A Nacos port that is not a number fails the namespace and sets 0.
    watch.mark();
    center.set_property("global.nacos", "global.nacos.port", "abc");
    ASSERT_TRUE(eventually([&] { return cfg.NacosRegister().Port == 0; }));
    ASSERT_TRUE(watch.waitFor("handleNamespaceGlobalNacos failed", 5000));
    // A token key that does not open leaves the keys as they were.
    watch.mark();
    center.set_property("global.jwt.interface", "global.jwt.interface.secret.current", "broken.field.x");
    ASSERT_TRUE(watch.waitFor("handleNamespaceGlobalJWTInterface failed", 10000));
    EXPECT_EQ(cfg.JWTKeyInterface.Snapshot().KeyCurrent, "jwt-current-1");
}

// One load walks its names in turn: the global namespaces go to their
// handlers at once, every other name is collected for the load callback
// after the last name, and the first handler that fails ends the walk (the
// names after it are not handled and the callback is not called).
TEST_F(KeldAgentApollo, ALoadWalksItsNamesAndStopsAtTheFirstFailingHandler)
{
    LogWatch watch;
    startManager();
    // The centre's cache gets a Nacos port that fails its handler and a new
    // collection service address; then the change events stop, so that
    // only the loads below apply what the cache holds.
    center.set_property("global.nacos", "global.nacos.port", "abc");
    center.set_property("global.elb.inside", "global.elb.inside.tallydesk", "10.0.0.77:9100");
    ASSERT_TRUE(eventually([&] { return cfg.NacosRegister().Port == 0; })) << watch.all();
    ASSERT_TRUE(eventually([&] { return cfg.TallydeskFullAddr() == "10.0.0.77:9100"; })) << watch.all();
    keld::rpc::ApolloClient &client = mgr->apolloClient();
    client.Stop();
    std::vector<std::string> collected;
    client.callbackOnLoadNamespaces = [&collected](const std::vector<svc::config::ApolloNamespace> &list) {
        for (const svc::config::ApolloNamespace &ns : list) collected.push_back(ns.NamespaceName);
        return svc::Error();
    };

    struct Case {
        const char *what;
        std::vector<std::string> names;
        bool fails;
        bool address_taken;
        std::vector<std::string> collected;
    };
    const Case cases[] = {
        {"a global namespace", {"global.elb.inside"}, false, true, {}},
        {"names without a handler", {"no.such.one", "config"}, false, false, {"no.such.one", "config"}},
        {"both kinds in order", {"no.such.one", "global.elb.inside", "config"}, false, true, {"no.such.one", "config"}},
        {"a failing handler first", {"config", "global.nacos", "global.elb.inside"}, true, false, {}},
        {"a failing handler last", {"global.elb.inside", "global.nacos"}, true, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cfg.SetTallydeskFullAddr("10.0.0.1:1");
        collected.clear();
        svc::Error err = client.loadNamespaceProperties(c.names);
        EXPECT_EQ(err.failed(), c.fails) << err.text();
        EXPECT_EQ(cfg.TallydeskFullAddr(), c.address_taken ? "10.0.0.77:9100" : "10.0.0.1:1");
        EXPECT_EQ(collected, c.collected);
    }
}

TEST_F(KeldAgentApollo, StartFailures)
{
    struct Case {
        const char *what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"a directory name that is no key namespace",
         [&] { center.set_property("namespaces", "global.nacos.extra", "1"); }},
        {"an interface key that does not open",
         [&] { center.set_property("global.jwt.interface", "global.jwt.interface.secret.current", "x.y"); }},
        {"no config namespace to open the global ones", [&] { center.set_namespace("namespaces", {{"nacos", "1"}}); }},
        {"a missing cache directory", [&] { cfg.Apollo.CacheDir = dir.file("missing/deeper"); }},
        {"an unreachable centre",
         [&] { cfg.Apollo.MetaAddr = "http://127.0.0.1:" + std::to_string(qorv::test::free_tcp_port()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir cache{"keldagent-apollo-cache"};
        cfg.Apollo.CacheDir = cache.path();
        cfg.Apollo.MetaAddr = "http://" + center.address();
        center.set_namespace("namespaces", {{"config", "1"}, {"nacos", "1"}});
        center.set_namespace("global.jwt.interface",
                             {{"global.jwt.interface.secret.current", keldtest::RootField(keys, "jwt-current-1")}});
        c.change();
        keld::config::ServiceConfig local;
        local.StartupMode = "ONLINE";
        local.Apollo = cfg.Apollo;
        keld::rpc::keyManager m(false, local);
        m.SetDeploymentComponents(keys.component2, keys.component3);
        EXPECT_TRUE(m.start().failed());
        m.Stop();
    }
}

#ifdef KELDAGENT_BINARY
// The real program: master keys from the centre over the socket, and the
// default namespace "nacos" of encrypt and decrypt.
TEST_F(KeldAgentApollo, TheProgramServesTheCentresNamespaces)
{
    keys.write(dir);
    // A registry that needs no login, so that the API starts without one.
    center.set_namespace("global.nacos", {{"global.nacos.addr", "127.0.0.1"},
                                          {"global.nacos.port", std::to_string(qorv::test::free_tcp_port())}});
    const std::string sock = dir.file("agent.sock");
    const std::string script = dir.file("client.py");
    ASSERT_TRUE(qorv::test::write_file(script, keldtest::kPythonClient));
    std::string y;
    y += "log:\n  level: 1\n  path: " + dir.file("logs") + "\n";
    y += "rpc_service:\n  sock: " + sock + "\n";
    y += "api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " + std::to_string(qorv::test::free_tcp_port()) +
         "\n";
    y += "startup_mode: online\nconfiguration_center: apollo\nidc_id: center\n";
    y += "root_key:\n  components_file: " + keys.componentsFile + "\n";
    y += "apollo:\n  app_id: " + center.app_id() + "\n  cluster: " + center.cluster() +
         "\n  default_namespace: namespaces\n  cache_dir: " + dir.path() + "\n  meta_addr: http://" + center.address() +
         "\n";
    ASSERT_TRUE(qorv::test::write_file(dir.file("agent.yaml"), y));
    keldtest::Proc agent({KELDAGENT_BINARY, "-c", dir.file("agent.yaml")}, dir.path());
    ASSERT_TRUE(keldtest::WaitForSocket(sock, 30000)) << agent.out();
    auto ask = [&](const json &req) {
        int st = -1;
        std::string out = keldtest::RunCapture({"python3", script, sock, req.dump()}, &st);
        return json::parse(out, nullptr, false);
    };
    json list = ask({{"method", "/v1/keld_agent/get_master_key_list"}, {"id", "7"}, {"params", {{"namespace", "nacos"}}}});
    EXPECT_EQ(list["result"]["master_key_llst"],
              json::array({{{"mk_id", "n1"}, {"mk_data", nacosMaster}, {"latest", true}, {"effective_time", 0}}}));
    json enc = ask({{"method", "/v1/keld_agent/encrypt"}, {"id", "8"},
                    {"params", {{"fields", {{{"key", "a"}, {"value", "under nacos"}}}}}}});
    const std::string text = enc["result"]["fields"][0].value("value", "");
    EXPECT_EQ(text.rfind("n1.", 0), 0u) << enc;
    json dec = ask({{"method", "/v1/keld_agent/decrypt"}, {"id", "9"}, {"namespace", ""},
                    {"params", {{"fields", {{{"key", "a"}, {"value", text}}}}}}});
    EXPECT_EQ(dec["result"]["fields"][0].value("value", ""), "under nacos") << dec;
    // The offline method opens nothing here: the file has no root key.
    json off = ask({{"method", "/v1/keld_agent/decpryt_configuration_fields_by_offline"}, {"id", "10"},
                    {"params", {{"fields", {{{"key", "a"}, {"value", keldtest::RootField(keys, "x")}}}}}}});
    EXPECT_EQ(off["error"]["code"], 1001);
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(10000), 0) << agent.out();
    EXPECT_NE(agent.out().find("keys:"), std::string::npos);
}
#endif
