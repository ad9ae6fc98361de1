// The key managers: namespaces built from their properties, reloads and
// effective times, the offline manager, and the four request operations.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "keldagent/service/rpc/key_manager.h"
#include "keldagent/tests/keldagent_test_util.h"
#include "keldagent/utils/keld_cipher.h"
#include "utils/crypto.h"

using keld::rpc::ApolloNamespace;
using keld::rpc::ApolloProperty;
using keld::rpc::ConfigurationField;
using keld::rpc::keyManager;
using keld::rpc::masterKey;

namespace {

// Holds the two root key components that all namespaces of a test share; component 1 and the salt
// belong to each namespace. A manager must be given this same pair through
// SetDeploymentComponents, or values made by rootField will not match its root key.
struct Deployment {
    std::string c2 = keldtest::RandomComponent();
    std::string c3 = keldtest::RandomComponent();
};

// Encrypts plain under the root key formed from c1, the deployment's pair and the salt. The result
// is dot-separated with the check part last; withCheck = false leaves that part out. EXPECT is
// used because ASSERT cannot be used in a function that returns a value.
std::string rootField(const Deployment &d, const std::string &c1, const std::string &salt, const std::string &plain,
                      bool withCheck = true)
{
    std::string text = keldtest::RootField(c1, d.c2, d.c3, salt, plain, withCheck);
    EXPECT_FALSE(text.empty());
    return text;
}

// Describes a namespace in plain form, which build() turns into encrypted properties. c1 and salt
// are drawn once per object, so repeated builds share one root key and can stand for a reload.
// Tests initialise it by position, so the order of name, c1 and salt matters.
struct KeyNamespace {
    std::string name;
    std::string c1 = keldtest::RandomComponent();
    std::string salt = keldtest::RandomComponent();
    std::vector<std::pair<std::string, std::string>> masterKeys;  // id, plain key
    // Left empty, no latest property is written and the namespace loads without a latest key.
    std::string latest;

    ApolloNamespace build(const Deployment &d) const
    {
        ApolloNamespace ns;
        ns.NamespaceName = name;
        // The salt must stay the second property: NamespacesThatDoNotBuild removes it by position
        // to get a namespace without one.
        ns.Properties.push_back({"root_key.component1", c1});
        ns.Properties.push_back({"root_key.salt", salt});
        // An unrelated property has to be skipped without failing the build.
        ns.Properties.push_back({"ignored.key", "x"});
        // Each master key is encrypted under the root key of its own namespace, so the value
        // cannot be moved to a namespace with another c1 or salt.
        for (const auto &mk : masterKeys) ns.Properties.push_back({"master_key." + mk.first, rootField(d, c1, salt, mk.second)});
        // The property name has to match what the manager reads, letter for letter; under another
        // spelling it would be skipped like ignored.key and no key would become latest.
        if (!latest.empty()) ns.Properties.push_back({"lastest_master_key_id", latest});
        return ns;
    }
};

// googletest creates a new fixture for each test, so components, configuration and managers are
// not shared between tests. managers is declared after cfg and is therefore destroyed first, which
// means no manager outlives the configuration it was built from.
class KeldAgentKeyManager : public ::testing::Test {
protected:
    // Tests that call start() fill cfg before calling this. The components are set here so that
    // they are in place before start() or addApolloNamespaces() needs a root key. Holding the
    // managers by unique_ptr keeps an earlier returned reference valid when a second manager makes
    // the vector grow.
    keyManager &manager(bool offline = false)
    {
        auto m = std::make_unique<keyManager>(offline, cfg);
        m->SetDeploymentComponents(dep.c2, dep.c3);
        managers.push_back(std::move(m));
        return *managers.back();
    }

    Deployment dep;
    keld::config::ServiceConfig cfg;
    std::vector<std::unique_ptr<keyManager>> managers;
};

std::string key32() { return keldtest::RandomComponent(32); }

}  // namespace

// Two separate switches are at work: cfg.StartupMode makes an ordinary manager read its keys from
// the file, while the constructor flag makes the offline manager, which holds only the root key.
TEST_F(KeldAgentKeyManager, OfflineStartLoadsConfigFromTheFile)
{
    cfg.StartupMode = "offline";
    cfg.RootKey.Component1 = keldtest::RandomComponent();
    cfg.RootKey.Salt = keldtest::RandomComponent();
    const std::string mk = key32();
    cfg.MasterKey.MasterKeyID = "mk-1";
    // The value must be made with the c1 and salt stored in cfg, because start() derives the root
    // key of "config" from them.
    cfg.MasterKey.MasterKeyValue = rootField(dep, cfg.RootKey.Component1, cfg.RootKey.Salt, mk);
    keyManager &online = manager();
    ASSERT_TRUE(online.start().ok());

    std::vector<masterKey> list;
    ASSERT_TRUE(online.getMasterKeyList("config", list).ok());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Id, "mk-1");
    EXPECT_EQ(list[0].PlainData, mk);
    // The file's single master key becomes the latest one and has effective time 0, as on any
    // first load.
    EXPECT_TRUE(list[0].Latest);
    EXPECT_EQ(list[0].EffectiveTime, 0);

    const std::string field = rootField(dep, cfg.RootKey.Component1, cfg.RootKey.Salt, "opened!");
    std::vector<ConfigurationField> out;
    // No namespace is passed: configuration fields are opened with the root key of "config", not
    // with a master key.
    ASSERT_TRUE(online.decprytConfigurationFields({{"a", field}}, out).ok());
    EXPECT_EQ(out, (std::vector<ConfigurationField>{{"a", "opened!"}}));

    std::vector<ConfigurationField> enc, dec;
    ASSERT_TRUE(online.encrypt("config", {{"x", "text one"}, {"y", "text one"}}, enc).ok());
    ASSERT_EQ(enc.size(), 2u);
    // Both fields hold the same text, yet the results must differ, so that equal plain texts
    // cannot be recognised by their encrypted values.
    EXPECT_NE(enc[0].Value, enc[1].Value);
    ASSERT_TRUE(online.decrypt("config", enc, dec).ok());
    EXPECT_EQ(dec, (std::vector<ConfigurationField>{{"x", "text one"}, {"y", "text one"}}));

    // The offline manager holds the root key of the same file, no master key.
    keyManager &offline = manager(true);
    ASSERT_TRUE(offline.start().ok());
    ASSERT_TRUE(offline.decprytConfigurationFields({{"a", field}}, out).ok());
    EXPECT_EQ(out[0].Value, "opened!");
    ASSERT_TRUE(offline.getMasterKeyList("config", list).ok());
    // list still held one key from the first manager, so this also shows that the call clears its
    // output.
    EXPECT_TRUE(list.empty());
}

// A key id without a value does not stop the start. The "config" namespace exists with no master
// keys, so listing succeeds and only encrypt fails, with a message other than "invalid namespace".
TEST_F(KeldAgentKeyManager, OfflineWithoutAMasterKeyValue)
{
    cfg.StartupMode = "OFFLINE";
    cfg.RootKey.Component1 = keldtest::RandomComponent();
    cfg.RootKey.Salt = keldtest::RandomComponent();
    cfg.MasterKey.MasterKeyID = "mk-1";
    keyManager &m = manager();
    ASSERT_TRUE(m.start().ok());
    std::vector<masterKey> list;
    ASSERT_TRUE(m.getMasterKeyList("config", list).ok());
    EXPECT_TRUE(list.empty());
    std::vector<ConfigurationField> out;
    svc::Error err = m.encrypt("config", {{"a", "b"}}, out);
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.text(), "invalid latest master key ");
}

TEST_F(KeldAgentKeyManager, StartRefusals)
{
    struct Case {
        const char *mode, *center;
        const char *error;  // nullptr: success
    };
    // The error names the centre in upper case however it was written. "abc" takes the online path
    // because ParseConfig stores it as ONLINE. The offline row gets a root key error instead, so
    // the centre is not what stops an offline start.
    const Case cases[] = {
        {"ONLINE", "NACOS", "configuration center not support NACOS"},
        {"online", "nacos", "configuration center not support NACOS"},
        {"abc", "Nacos", "configuration center not support NACOS"},
        {"offline", "NACOS", "invalid size of root key componet"},  // the file's root key is empty
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.center);
        keld::config::ServiceConfig local;
        // Going through ParseConfig instead of setting the fields applies the start-up mode rule
        // to each row.
        ASSERT_TRUE(keld::config::ParseConfig(std::string("startup_mode: ") + c.mode + "\nconfiguration_center: " +
                                                  c.center + "\n",
                                              local)
                        .ok());
        keyManager m(false, local);
        m.SetDeploymentComponents(dep.c2, dep.c3);
        svc::Error err = m.start();
        ASSERT_TRUE(err.failed());
        EXPECT_EQ(err.text(), c.error);
    }
    // The offline manager with a component of 127 bytes stays empty, and
    // that is no failure.
    cfg.RootKey.Component1 = keldtest::RandomComponent(127);
    cfg.RootKey.Salt = keldtest::RandomComponent();
    keyManager &off = manager(true);
    ASSERT_TRUE(off.start().ok());
    std::vector<ConfigurationField> out;
    svc::Error err = off.decprytConfigurationFields({{"a", "b.c"}}, out);
    ASSERT_TRUE(err.failed());
    // This error shows that no "config" namespace was installed, even though start() succeeded.
    EXPECT_EQ(err.text(), "invalid namespace");
}

// A namespace that fails to build must leave the manager as it was. One good namespace is loaded
// first, and each bad one then reuses its name "nacos", so a partial replacement would be noticed.
TEST_F(KeldAgentKeyManager, NamespacesThatDoNotBuild)
{
    keyManager &m = manager();
    KeyNamespace good{"nacos"};
    good.masterKeys = {{"k1", key32()}};
    good.latest = "k1";
    ASSERT_TRUE(m.addApolloNamespaces({good.build(dep)}).ok());
    const std::string before = m.getKeyGenerator("nacos")->masterKeyList()[0].PlainData;

    // Reuses the c1 and salt of the good namespace, so its root key is the same and the appended
    // property is the only possible cause of failure.
    auto withProperty = [&](const std::string &key, const std::string &value) {
        KeyNamespace ns{"nacos", good.c1, good.salt};
        ApolloNamespace a = ns.build(dep);
        a.Properties.push_back({key, value});
        return a;
    };
    const std::string k1 = rootField(dep, good.c1, good.salt, key32());
    struct Case {
        const char *what;
        ApolloNamespace ns;
        const char *error;
    };
    KeyNamespace noSalt{"nacos"};
    ApolloNamespace noSaltNs = noSalt.build(dep);
    // Index 1 is the salt, following the order in which build() adds the properties.
    noSaltNs.Properties.erase(noSaltNs.Properties.begin() + 1);
    // The bad check row keeps everything up to the last dot and swaps the check: IV.DATA.CHECK
    // becomes IV.DATA.AAAA. A null error means that the load must fail but its text is left open.
    const Case cases[] = {
        {"latest names no key", withProperty("lastest_master_key_id", "k9"), "invalid latest master key id k9"},
        {"one part", withProperty("master_key.k2", "onlyonepart"), "invalid value"},
        {"not base64url", withProperty("master_key.k2", "a*b.c"), nullptr},
        {"bad check", withProperty("master_key.k2", k1.substr(0, k1.rfind('.') + 1) + "AAAA"), "verification failed"},
        {"no salt", noSaltNs, "invalid size of root key componet"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        svc::Error err = m.addApolloNamespaces({c.ns});
        ASSERT_TRUE(err.failed());
        if (c.error) {
            EXPECT_EQ(err.text(), c.error);
        }
        // The generator loaded before keeps serving.
        EXPECT_EQ(m.getKeyGenerator("nacos")->masterKeyList()[0].PlainData, before);
    }

    // A batch whose second namespace fails installs neither.
    KeyNamespace first{"first"};
    svc::Error err = m.addApolloNamespaces({first.build(dep), noSaltNs});
    ASSERT_TRUE(err.failed());
    // The first namespace is valid by itself, so its absence proves that the whole batch is built
    // before anything is installed. A name that is not loaded gives a null generator.
    EXPECT_EQ(m.getKeyGenerator("first"), nullptr);
}

TEST_F(KeldAgentKeyManager, MasterKeyPropertiesAndLatest)
{
    keyManager &m = manager();
    // Without a latest id the keys load, none latest.
    KeyNamespace a{"a"};
    a.masterKeys = {{"k1", key32()}, {"k2", key32()}};
    ASSERT_TRUE(m.addApolloNamespaces({a.build(dep)}).ok());
    std::vector<masterKey> list;
    ASSERT_TRUE(m.getMasterKeyList("a", list).ok());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Id, "k1");
    EXPECT_EQ(list[1].Id, "k2");
    EXPECT_FALSE(list[0].Latest || list[1].Latest);

    // A fourth part of a master-key value is ignored; a key id may hold "."
    // (it loads, but its texts cannot be read back).
    KeyNamespace b{"b"};
    ApolloNamespace bn = b.build(dep);
    const std::string plain = key32();
    // The id is all that follows the leading "master_key.", so "master_key.v1.2" gives the id
    // "v1.2".
    bn.Properties.push_back({"master_key.v1.2", rootField(dep, b.c1, b.salt, plain) + ".extra"});
    bn.Properties.push_back({"lastest_master_key_id", "v1.2"});
    ASSERT_TRUE(m.addApolloNamespaces({bn}).ok());
    ASSERT_TRUE(m.getMasterKeyList("b", list).ok());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Id, "v1.2");
    EXPECT_EQ(list[0].PlainData, plain);
    std::vector<ConfigurationField> enc, dec;
    ASSERT_TRUE(m.encrypt("b", {{"x", "y"}}, enc).ok());
    // An encrypted text starts with the key id and a dot. An id that contains a dot itself makes
    // that prefix ambiguous, so encrypt succeeds but the result is refused here.
    svc::Error err = m.decrypt("b", enc, dec);
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.text(), "invalid encrypted");

    // Any key of the namespace opens texts, not only the latest.
    KeyNamespace c{"c"};
    c.masterKeys = {{"old", key32()}, {"new", key32()}};
    c.latest = "old";
    ASSERT_TRUE(m.addApolloNamespaces({c.build(dep)}).ok());
    ASSERT_TRUE(m.encrypt("c", {{"x", "made under old"}}, enc).ok());
    // rfind with position 0 can match only at the start, so this is a "begins with" check on the
    // key id.
    EXPECT_EQ(enc[0].Value.rfind("old.", 0), 0u);
    c.latest = "new";
    // Adding a namespace under a loaded name replaces it. "old" is still among the keys but no
    // longer the latest, and the text made earlier must still open.
    ASSERT_TRUE(m.addApolloNamespaces({c.build(dep)}).ok());
    ASSERT_TRUE(m.decrypt("c", enc, dec).ok());
    EXPECT_EQ(dec[0].Value, "made under old");
}

// A first load leaves the effective time at 0. Loading the same name again sets the latest key's
// time to the current time plus 600 seconds and leaves the other keys alone.
TEST_F(KeldAgentKeyManager, AReloadGivesTheLatestKeyAnEffectiveTime600sAhead)
{
    keyManager &m = manager();
    KeyNamespace ns{"orvane"};
    ns.masterKeys = {{"k1", key32()}, {"k2", key32()}};
    ns.latest = "k2";
    ASSERT_TRUE(m.addApolloNamespaces({ns.build(dep)}).ok());
    std::vector<masterKey> list;
    ASSERT_TRUE(m.getMasterKeyList("orvane", list).ok());
    EXPECT_EQ(list[1].EffectiveTime, 0);

    // An unchanged latest key moves too.
    const int64_t t0 = time(nullptr);
    ASSERT_TRUE(m.addApolloNamespaces({ns.build(dep)}).ok());
    const int64_t t1 = time(nullptr);
    ASSERT_TRUE(m.getMasterKeyList("orvane", list).ok());
    EXPECT_EQ(list[0].EffectiveTime, 0);
    EXPECT_GE(list[1].EffectiveTime, t0 + 600);
    EXPECT_LE(list[1].EffectiveTime, t1 + 600);
    EXPECT_TRUE(list[1].Latest);
}

TEST_F(KeldAgentKeyManager, RequestOperations)
{
    keyManager &m = manager();
    KeyNamespace other{"nacos"};
    other.masterKeys = {{"n1", key32()}};
    other.latest = "n1";
    ASSERT_TRUE(m.addApolloNamespaces({other.build(dep)}).ok());
    std::vector<ConfigurationField> out;
    // Without "config" no field opens, whatever else is loaded.
    svc::Error err = m.decprytConfigurationFields({{"a", "b.c"}}, out);
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.text(), "invalid namespace");

    KeyNamespace config{"config"};
    // "config" has no master keys here, which is enough: opening configuration fields needs only
    // its root key.
    ASSERT_TRUE(m.addApolloNamespaces({config.build(dep)}).ok());
    const std::string f1 = rootField(dep, config.c1, config.salt, "one");
    // A value without a check part is accepted, but one with an empty check is not: IV.DATA opens,
    // while IV.DATA. with its trailing dot fails verification in the table below.
    const std::string f2 = rootField(dep, config.c1, config.salt, "two", false);
    // Made under the root key of "nacos". The deployment pair is the same, but c1 and salt differ,
    // so "config" cannot open it.
    const std::string foreign = rootField(dep, other.c1, other.salt, "three");
    ASSERT_TRUE(m.decprytConfigurationFields({{"a", f1}, {"b", f2}}, out).ok());
    EXPECT_EQ(out, (std::vector<ConfigurationField>{{"a", "one"}, {"b", "two"}}));

    struct Case {
        const char *what;
        std::vector<ConfigurationField> fields;
        const char *error;
    };
    const Case cases[] = {
        {"third of five fails", {{"a", f1}, {"b", f1}, {"c", foreign}, {"d", f1}, {"e", f1}}, nullptr},
        {"empty check part", {{"a", f1.substr(0, f1.rfind('.') + 1)}}, "verification failed"},
        {"one part", {{"a", "nodots"}}, "invalid value"},
        {"bad base64", {{"a", "!!.??"}}, "invalid value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The stale entry shows that a failed call empties the output, so a caller cannot mistake
        // old data for a result.
        out = {{"stale", "x"}};
        err = m.decprytConfigurationFields(c.fields, out);
        ASSERT_TRUE(err.failed());
        if (c.error) {
            EXPECT_EQ(err.text(), c.error);
        }
        EXPECT_TRUE(out.empty());
    }

    std::vector<masterKey> list;
    EXPECT_EQ(m.getMasterKeyList("", list).text(), "invalid namespace");
    EXPECT_EQ(m.getMasterKeyList("missing", list).text(), "invalid namespace");
    EXPECT_EQ(m.encrypt("missing", {{"a", "b"}}, out).text(), "invalid namespace");
    EXPECT_EQ(m.decrypt("missing", {{"a", "b"}}, out).text(), "invalid namespace");

    // The default namespace of the RPC holds master keys here.
    ASSERT_TRUE(m.encrypt("nacos", {{"a", "secret text"}}, out).ok());
    std::vector<ConfigurationField> back;
    ASSERT_TRUE(m.decrypt("nacos", {{"a", out[0].Value}, {"empty", ""}}, back).ok());
    EXPECT_EQ(back, (std::vector<ConfigurationField>{{"a", "secret text"}, {"empty", ""}}));
    // The prefix names a key that exists, so the failure has to come from the data after it.
    err = m.decrypt("nacos", {{"a", "n1.zz.AAAA"}}, back);
    EXPECT_TRUE(err.failed());
}

// Four threads open the same field while the main thread replaces "config" ten times. A reader
// must never see the namespace missing or half built.
TEST_F(KeldAgentKeyManager, RequestsKeepWorkingWhileNamespacesReload)
{
    keyManager &m = manager();
    KeyNamespace config{"config"};
    config.masterKeys = {{"k1", key32()}};
    config.latest = "k1";
    ASSERT_TRUE(m.addApolloNamespaces({config.build(dep)}).ok());
    // One value can serve for the whole run because every build reuses the same c1 and salt, so
    // the root key does not change between reloads.
    const std::string field = rootField(dep, config.c1, config.salt, "steady");
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, done{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                std::vector<ConfigurationField> out;
                // out[0] is read only if the call succeeded, since || skips the right side after a
                // failure and out is then empty.
                if (m.decprytConfigurationFields({{"a", field}}, out).failed() || out[0].Value != "steady") failures++;
                done++;
            }
        });
    }
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(m.addApolloNamespaces({config.build(dep)}).ok());
    // The flag must be set before the joins, as the readers loop until they see it. Joining here
    // also ends the threads before the locals they captured by reference go away.
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Without at least one completed read, zero failures would prove nothing.
    EXPECT_GT(done.load(), 0);
}
