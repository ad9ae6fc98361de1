// extgate's configuration file, its secrets, the configuration centre's
// namespaces and the live log level.  One real key agent serves the program.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/config_manager.h"
#include "service/fleetreg_client.h"
#include "tests/support/fake_config_center.h"
#include "tests/support/keld_agent_process.h"
#include "thirdmiddleware/ApolloClient.h"
#include "tests/support/test_env.h"

using namespace extgate;
using qorv::test::KeldAgentProcess;
using qorv::test::TempDir;

namespace {

// Borrowed from AgentEnv, which owns the process. It is null until the agent has started and again
// after TearDown, so tests that need the agent assert it first.
KeldAgentProcess *g_agent = nullptr;

class AgentEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_agent = std::make_unique<KeldAgentProcess>();
        // A failed start returns from SetUp here, so g_agent stays null and never points to an
        // agent that is not running. The agent's output goes into the failure message.
        ASSERT_EQ(m_agent->start(), 0) << m_agent->output();
        g_agent = m_agent.get();
    }
    void TearDown() override
    {
        // The borrowed pointer is cleared before the object behind it is destroyed, so it never
        // dangles.
        g_agent = nullptr;
        m_agent.reset();
    }

private:
    std::unique_ptr<KeldAgentProcess> m_agent;
};

// Initializing this constant registers the environment before main runs the tests. googletest
// takes ownership of the object, so nothing here deletes it.
const ::testing::Environment *const kEnv = ::testing::AddGlobalTestEnvironment(new AgentEnv);

// The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
// before the path is returned. Writing to a name already in use replaces the old text, which the
// log level test relies on.
std::string write_file(const TempDir &dir, const std::string &name, const std::string &text)
{
    std::string path = dir.file(name);
    std::ofstream(path) << text;
    return path;
}

// A stand-in opener: records what it was asked and answers "clear:<value>".
struct RecordingOpener {
    // Filled before the values are rewritten and before the result is looked at, so it holds the
    // fields as they stood in the configuration, also for a call that fails. It grows over all
    // calls made through this object.
    std::vector<ApolloProperty> asked;
    int result = 0;
    // The returned function keeps a pointer to this object, so the object must still be at the
    // same address whenever a manager opens secrets. Two managers may share it, as what it answers
    // depends only on the fields and on result.
    SecretOpener fn()
    {
        return [this](const std::string &, std::vector<ApolloProperty> &fields) {
            asked.insert(asked.end(), fields.begin(), fields.end());
            // Read at call time, not when fn() is called: a test can load with 0 and later set -1
            // to make the next opening fail. The fields are then left unchanged.
            if (result != 0) return result;
            for (ApolloProperty &f : fields) f.value = "clear:" + f.value;
            return 0;
        };
    }
    std::vector<std::string> keys() const
    {
        std::vector<std::string> k;
        for (const ApolloProperty &p : asked) k.push_back(p.key);
        return k;
    }
};

// A full local configuration whose sections carry different values, so that a value taken from the
// wrong section shows. The port 0x1f90 is 4096 + 3840 + 144 = 8080. Three fields hold secrets: the
// broker's password, the Redis password and jwt.secret.
const char kLocal[] = R"(configuration_center: local
log:
  level: 2
  path: /tmp/logs
  name: extgate
  streamenable: yes
api_service:
  listening_ip: 127.0.0.1
  listening_port: 0x1f90
  health_report_interval: 10
unix:
  addr: /tmp/agent.sock
rabbitmq:
  ip: 10.0.0.1
  port: 5672
  username: guest
  password: mqpass
redis:
  ip: 10.0.0.2
  port: 6379
  password: redispass
jwt:
  secret: shared
alertdesk:
  addr: 10.0.0.3:8080
fleetreg:
  addr: 10.0.0.4:9090
host:
  net_card: eth0
  wan_addr: 1.2.3.4
  idc_id: idc1
  jwt_timeout: 300
tolm:
  wan_addr: 1.2.3.4
  listening_ip: 0.0.0.0
  tolm_port: 9500
access_protocol:
  enable_quanlo_xdq: false
  enable_onvif: True
)";

}  // namespace

TEST(ExtgateConfig, LocalFileWithSecretsOpened)
{
    TempDir dir("extgate-cfg");
    std::string path = write_file(dir, "a.yaml", kLocal);
    CConfigManager c;
    RecordingOpener op;
    c.setSecretOpener(op.fn());
    ASSERT_EQ(c.loadLocalConfig(path), 0);
    EXPECT_EQ(c.getCfgCenter(), "local");
    EXPECT_EQ(c.getApiServiceCfg().listening_port, 8080);
    EXPECT_EQ(c.getGBSIGNALConfig().listening_ip, "127.0.0.1");
    EXPECT_EQ(c.getLogConfig().level, 2);
    EXPECT_TRUE(c.getLogConfig().streamenable);
    EXPECT_EQ(c.getMQCfg().password, "clear:mqpass");
    EXPECT_EQ(c.getRedisCfg().password, "clear:redispass");
    // One jwt.secret fills the current and old stream secrets and the current internal one. The
    // list of keys at the end shows that it is opened once, not once for each place it fills.
    EXPECT_EQ(c.getJwtStreamPwd().current, "clear:shared");
    EXPECT_EQ(c.getJwtStreamPwd().old, "clear:shared");
    EXPECT_EQ(c.getJwtInternalPwd().current, "clear:shared");
    EXPECT_EQ(c.getALERTDESKAddr().host, "10.0.0.3");
    EXPECT_EQ(c.getALERTDESKAddr().port, 8080);
    EXPECT_EQ(c.getTolmCfg().tolm_port, 9500);
    EXPECT_TRUE(c.getSvrCfg().enable_onvif);
    EXPECT_FALSE(c.getSvrCfg().enable_quanlo_xdq);
    // The comparison is exact, so it also fixes the order (broker, Redis, JWT) and rules out a
    // second request for the same field or a request for a plain one.
    EXPECT_EQ(op.keys(), (std::vector<std::string>{"rabbitmq.password", "redis.password", "jwt.secret"}));
}

// The registry is reached at its own address, never at the alarm
// service's (they used to be taken from the same `alertdesk.addr`).
TEST(ExtgateConfig, RegistryAddressIsTheRegistrys)
{
    TempDir dir("extgate-cfg");
    CConfigManager c;
    RecordingOpener op;
    c.setSecretOpener(op.fn());
    ASSERT_EQ(c.loadLocalConfig(write_file(dir, "a.yaml", kLocal)), 0);
    EXPECT_EQ(c.getGBSIGNALConfig().fleetreg_host, "10.0.0.4");
    EXPECT_EQ(c.getGBSIGNALConfig().fleetreg_port, 9090u);
}

// What is built from a configuration reads that object: two side by side
// each give their own registry and bearer (nothing process-wide).
TEST(ExtgateConfig, SettingsComeFromTheObjectTheyAreGiven)
{
    TempDir dir("extgate-cfg");
    std::string other = kLocal;
    const std::string from = "addr: 10.0.0.4:9090", to = "addr: 10.0.0.9:9191";
    // If kLocal no longer held this text, find would give npos and replace would throw. The test
    // then fails rather than comparing two equal configurations.
    other.replace(other.find(from), from.size(), to);
    other.replace(other.find("secret: shared"), std::string("secret: shared").size(), "secret: another");
    CConfigManager a, b;
    RecordingOpener op;
    a.setSecretOpener(op.fn());
    b.setSecretOpener(op.fn());
    ASSERT_EQ(a.loadLocalConfig(write_file(dir, "a.yaml", kLocal)), 0);
    // Both files are loaded before any settings are built. Were the values kept for the whole
    // process, the second load would overwrite the first and sa would show 10.0.0.9.
    ASSERT_EQ(b.loadLocalConfig(write_file(dir, "b.yaml", other)), 0);
    const FleetregSettings sa = FleetregSettingsFromConfig(a), sb = FleetregSettingsFromConfig(b);
    EXPECT_EQ(sa.registry_host, "10.0.0.4");
    EXPECT_EQ(sa.registry_port, 9090u);
    EXPECT_EQ(sa.interface_secret, "clear:shared");
    EXPECT_EQ(sb.registry_host, "10.0.0.9");
    EXPECT_EQ(sb.registry_port, 9191u);
    EXPECT_EQ(sb.interface_secret, "clear:another");
    EXPECT_EQ(sa.wan_addr, "1.2.3.4");
}

TEST(ExtgateConfig, FilesThatDoNotLoad)
{
    // One row is one file, with the expected return of loadLocalConfig. Accepted rows stand beside
    // similar refused ones: a null centre is allowed but a null text key is not, and 010 is octal
    // 8 while 08 has a digit octal lacks. 65536 is one more than a 16-bit port can hold.
    struct Case {
        const char *what;
        std::string text;
        int result;
    } cases[] = {
        {"empty document", "", 1},
        {"not YAML", "a: [1, 2", 1},
        {"no configuration_center", "log:\n  level: 1\n", 1},
        {"null centre is apollo", "configuration_center:\n", 0},
        {"text key null", "configuration_center: local\nlog:\n  path:\n", 1},
        {"port out of range", "configuration_center: local\ntolm:\n  tolm_port: 65536\n", 1},
        {"octal port", "configuration_center: local\ntolm:\n  tolm_port: 010\n", 0},
        {"bad octal", "configuration_center: local\ntolm:\n  tolm_port: 08\n", 1},
        {"trailing junk", "configuration_center: local\nlog:\n  level: 2x\n", 1},
        {"section is a scalar", "configuration_center: local\nlog: 3\n", 1},
        {"bad boolean", "configuration_center: local\nlog:\n  streamenable: maybe\n", 1},
        {"access without onvif", "configuration_center: local\naccess_protocol:\n  enable_quanlo_xdq: true\n", 1},
        {"alertdesk without port", "configuration_center: local\nalertdesk:\n  addr: host\n", 1},
        {"alertdesk port not a number", "configuration_center: local\nalertdesk:\n  addr: 'host:x1'\n", 1},
        {"master without ip", "configuration_center: local\nmaster_rabbitmq:\n  port: 1\n", 1},
    };
    TempDir dir("extgate-cfg");
    for (const Case &c : cases) {
        // A new manager for each row keeps a value from an accepted file from hiding a fault in
        // the next one. The file name can be reused because write_file replaces the text.
        CConfigManager cfg;
        RecordingOpener op;
        cfg.setSecretOpener(op.fn());
        EXPECT_EQ(cfg.loadLocalConfig(write_file(dir, "c.yaml", c.text)), c.result) << c.what;
    }
    CConfigManager cfg;
    // An empty path and a file that does not exist are reported by the same return value as bad
    // content, not by an exception. There is nothing to open, so no opener is set.
    EXPECT_EQ(cfg.loadLocalConfig(""), 1);
    EXPECT_EQ(cfg.loadLocalConfig(dir.file("missing.yaml")), 1);
}

TEST(ExtgateConfig, ModesAndSources)
{
    TempDir dir("extgate-cfg");
    {
        // Outside the local mode no secret of the broker or Redis is read.
        CConfigManager c;
        RecordingOpener op;
        c.setSecretOpener(op.fn());
        // The centre's key is present without a value, which the loader reads as "apollo". The
        // redis section does hold a password, so the empty request list below shows that it was
        // passed over, not that it was missing.
        ASSERT_EQ(c.loadLocalConfig(write_file(dir, "n.yaml",
                                               "configuration_center:\nredis:\n  password: x\napollo:\n  host: h\n"
                                               "  port: 8080\n  appid: extgate\n  namespaces: [paas.redis, "
                                               "paas.jwt.stream]\n")),
                  0);
        EXPECT_EQ(c.getCfgCenter(), "apollo");
        EXPECT_TRUE(op.asked.empty());
        EXPECT_EQ(c.getApolloCfg().namespaces, (std::vector<std::string>{"paas.redis", "paas.jwt.stream"}));
        EXPECT_EQ(c.getApolloCfg().port, 8080u);
    }
    // The master sections win over the plain ones, unless the master
    // broker's address is empty (then both plain ones are used); no secret
    // is opened for fields that are absent or empty.
    const struct {
        // mq_ip and redis_ip are the addresses expected after the load. The second row has a
        // usable master_redis at r1 and still expects s2: the master broker's address decides for
        // both, so the sources are never mixed as s1 with r1.
        const char *file;
        const char *text;
        const char *mq_ip;
        const char *redis_ip;
    } masters[] = {
        {"m.yaml",
         "configuration_center: local\nmaster_rabbitmq:\n  ip: m1\n"
         "master_redis:\n  ip: r1\nrabbitmq:\n  ip: s1\nredis:\n  ip: s2\n",
         "m1", "r1"},
        {"e.yaml",
         "configuration_center: local\nmaster_rabbitmq:\n  ip: ''\n"
         "master_redis:\n  ip: r1\nrabbitmq:\n  ip: s1\nredis:\n  ip: s2\n"
         "api_service:\n  key_passwd: ''\n",
         "s1", "s2"},
    };
    for (const auto &r : masters) {
        SCOPED_TRACE(r.file);
        CConfigManager c;
        RecordingOpener op;
        c.setSecretOpener(op.fn());
        ASSERT_EQ(c.loadLocalConfig(write_file(dir, r.file, r.text)), 0);
        EXPECT_EQ(c.getMQCfg().ip, r.mq_ip);
        EXPECT_EQ(c.getRedisCfg().ip, r.redis_ip);
        // Neither row has a broker or Redis password, and the second has a key_passwd that is
        // present but empty. An empty value must be skipped, not sent to the opener.
        EXPECT_TRUE(op.asked.empty());
    }
    {
        // The separate pairs replace what jwt.secret gave.
        CConfigManager c;
        RecordingOpener op;
        c.setSecretOpener(op.fn());
        ASSERT_EQ(c.loadLocalConfig(write_file(dir, "j.yaml",
                                               "configuration_center: local\njwt:\n  secret: one\n"
                                               "jwt_interface:\n  cur_passwd: iface\n")),
                  0);
        // jwt.secret is applied first and fills all the pairs. jwt_interface then brings only
        // cur_passwd, so just the internal current secret becomes "clear:iface", while the
        // internal old one keeps "clear:one".
        EXPECT_EQ(c.getJwtStreamPwd().current, "clear:one");
        EXPECT_EQ(c.getJwtInternalPwd().current, "clear:iface");
        EXPECT_EQ(c.getJwtInternalPwd().old, "clear:one");
    }
    {
        // An opener failure fails the load and keeps nothing.
        CConfigManager c;
        RecordingOpener op;
        // The YAML itself is valid and the same text loads in other tests, so the refusal can come
        // only from the opener. The checks look at plain fields, the centre and the Redis address,
        // to show that these are not kept either.
        op.result = -1;
        c.setSecretOpener(op.fn());
        EXPECT_EQ(c.loadLocalConfig(write_file(dir, "f.yaml", kLocal)), 1);
        EXPECT_EQ(c.getCfgCenter(), "");
        EXPECT_EQ(c.getRedisCfg().ip, "");
    }
}

// The real key agent opens fields made by the real KeldTools; a field it
// cannot open fails the load.
TEST(ExtgateConfig, RealKeyAgentOpensTheFields)
{
    ASSERT_TRUE(g_agent);
    // The encrypted text differs from the clear one, so getting "redis-clear" back later proves
    // that the field really went through the agent.
    std::string field = g_agent->encrypt_field("redis-clear");
    ASSERT_FALSE(field.empty());
    TempDir dir("extgate-cfg");
    std::string text = "configuration_center: local\nunix:\n  addr: " + g_agent->socket_path() +
                       "\nredis:\n  ip: 127.0.0.1\n  password: \"" + field + "\"\n";
    // No opener is set on the managers in this test, so the built-in one is used. It reaches the
    // agent through the socket named by unix.addr in the same file.
    CConfigManager c;
    ASSERT_EQ(c.loadLocalConfig(write_file(dir, "k.yaml", text)), 0);
    EXPECT_EQ(c.getRedisCfg().password, "redis-clear");

    // A field the running agent cannot open: the agent answers, but the load must still be
    // refused.
    std::string foreign = g_agent->encrypt_foreign_field("x");
    std::string bad = "configuration_center: local\nunix:\n  addr: " + g_agent->socket_path() +
                      "\nredis:\n  password: \"" + foreign + "\"\n";
    CConfigManager d;
    EXPECT_EQ(d.loadLocalConfig(write_file(dir, "b.yaml", bad)), 1);
    // The same good field as in the first load, but with a socket path where nothing listens. Only
    // the missing agent can make this load fail.
    std::string nosock = "configuration_center: local\nunix:\n  addr: " + dir.file("none.sock") +
                         "\nredis:\n  password: \"" + field + "\"\n";
    CConfigManager e;
    EXPECT_EQ(e.loadLocalConfig(write_file(dir, "s.yaml", nosock)), 1);
}

// The steps build on each other in one manager, so their order matters: later checks rely on
// values set by earlier deliveries. The callback is called directly, without a centre or a second
// thread.
TEST(ExtgateConfig, CentreNamespaces)
{
    CConfigManager c;
    RecordingOpener op;
    c.setSecretOpener(op.fn());
    TempDir dir("extgate-cfg");
    ASSERT_EQ(c.loadLocalConfig(write_file(dir, "n.yaml", "configuration_center: apollo\n")), 0);

    // Addresses need no key agent.
    c.load_apollo_config_callback({{"extgate", "global.elb.inside", "k1",
                                    R"({"global.elb.inside.fleetreg":"10.1.1.1:8080","global.elb.inside.alertdesk":"10.1.1.2:81x"})"}});
    EXPECT_EQ(c.getGBSIGNALConfig().fleetreg_host, "10.1.1.1");
    EXPECT_EQ(c.getGBSIGNALConfig().fleetreg_port, 8080u);
    // The delivered port is "81x": the digits before the first other character are used. A port
    // that starts with a letter, such as host:x1 in the table of refused files, is not accepted
    // there.
    EXPECT_EQ(c.getALERTDESKAddr().port, 81);
    EXPECT_TRUE(op.asked.empty());

    // Redis changes only together with its password.
    c.load_apollo_config_callback({{"extgate", "paas.redis", "k2", R"({"paas.redis.addr":"r","paas.redis.port":"6380"})"}});
    EXPECT_EQ(c.getRedisCfg().ip, "");
    c.load_apollo_config_callback(
        {{"extgate", "paas.redis", "k3", R"({"paas.redis.addr":"r","paas.redis.port":"6380","paas.redis.auth":"enc"})"}});
    EXPECT_EQ(c.getRedisCfg().ip, "r");
    EXPECT_EQ(c.getRedisCfg().port, 6380);
    EXPECT_EQ(c.getRedisCfg().password, "clear:enc");

    // Current before old, one per delivery.
    c.load_apollo_config_callback({{"extgate", "global.jwt.interface", "k4",
                                    R"({"global.jwt.interface.secret.current":"c","global.jwt.interface.secret.old":"o"})"}});
    // The delivery holds both secrets, but only the current one is taken and old stays empty. An
    // old secret is taken when it comes without a current one, as the stream namespace in the next
    // delivery shows.
    EXPECT_EQ(c.getJwtInternalPwd().current, "clear:c");
    EXPECT_EQ(c.getJwtInternalPwd().old, "");
    // Two namespaces in one call: both must be applied. The broker's port comes as the JSON string
    // "5673" and is turned into a number.
    c.load_apollo_config_callback({{"extgate", "paas.jwt.stream", "k5", R"({"paas.jwt.stream.secret.old":"so"})"},
                                   {"extgate", "global.rabbitmq.device", "k6",
                                    R"({"global.rabbitmq.device.addr":"mq","global.rabbitmq.device.port":"5673","global.rabbitmq.device.user":"u","global.rabbitmq.device.password":"p"})"}});
    EXPECT_EQ(c.getJwtStreamPwd().old, "clear:so");
    EXPECT_EQ(c.getMQCfg().ip, "mq");
    EXPECT_EQ(c.getMQCfg().port, 5673);
    EXPECT_EQ(c.getMQCfg().password, "clear:p");

    // A secret that does not open leaves everything as it was; bad JSON too.
    op.result = -1;
    // The recording opener now fails, and this delivery also carries a new address. That the
    // address remains "r" shows the secret is opened before any field of the namespace is stored.
    c.load_apollo_config_callback({{"extgate", "paas.redis", "k7", R"({"paas.redis.addr":"other","paas.redis.auth":"x"})"}});
    c.load_apollo_config_callback({{"extgate", "paas.redis", "k8", "not json"}});
    EXPECT_EQ(c.getRedisCfg().ip, "r");
    EXPECT_EQ(c.getRedisCfg().password, "clear:enc");
}

// One delivery of several namespaces is walked in order: each known name
// to its handler, an unknown one passed over, and a namespace whose secret
// does not open skipped alone (the walk goes on with the next one).
TEST(ExtgateConfig, ADeliveryIsWalkedNamespaceByNamespace)
{
    const CentreNamespace elb{"extgate", "global.elb.inside", "k1", R"({"global.elb.inside.fleetreg":"10.2.2.2:9000"})"};
    const CentreNamespace stream{"extgate", "paas.jwt.stream", "k2", R"({"paas.jwt.stream.secret.current":"s"})"};
    // Its name is unknown, but its keys belong to known namespaces. If handlers were chosen by key
    // and not by name, the value "u" would reach the opener and show up in asked.
    const CentreNamespace unknown{"extgate", "other.namespace", "k3",
                                  R"({"paas.jwt.stream.secret.current":"u","paas.redis.auth":"u"})"};
    // The value "refused" is what the opener below turns down, so this namespace fails while
    // others in the same delivery can succeed.
    const CentreNamespace redis{"extgate", "paas.redis", "k4", R"({"paas.redis.addr":"r","paas.redis.auth":"refused"})"};
    struct Case {
        const char *what;
        std::vector<CentreNamespace> list;
        std::string fleetreg_host;
        std::string stream_current;
        std::vector<std::string> asked;
    };
    // In the third row Redis comes first and is refused, then the address and the stream secret
    // are still applied. The list of asked keys therefore has two entries, with paas.redis.auth
    // first; the address namespace adds none because it holds no secret.
    const Case cases[] = {
        {"known namespaces", {elb, stream}, "10.2.2.2", "clear:s", {"paas.jwt.stream.secret.current"}},
        {"an unknown namespace is passed over", {unknown, stream}, "", "clear:s", {"paas.jwt.stream.secret.current"}},
        {"a secret that does not open skips its namespace only",
         {redis, elb, stream},
         "10.2.2.2",
         "clear:s",
         {"paas.redis.auth", "paas.jwt.stream.secret.current"}},
        {"nothing delivered", {}, "", "", {}},
    };
    TempDir dir("extgate-cfg");
    const std::string path = write_file(dir, "w.yaml", "configuration_center: apollo\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CConfigManager m;
        std::vector<std::string> asked;
        m.setSecretOpener([&asked](const std::string &, std::vector<ApolloProperty> &fields) {
            for (ApolloProperty &f : fields) {
                // Recorded before the check for "refused", so a key that was turned down is still
                // listed and the walk's order can be compared.
                asked.push_back(f.key);
                if (f.value == "refused") return -1;
                f.value = "clear:" + f.value;
            }
            return 0;
        });
        ASSERT_EQ(m.loadLocalConfig(path), 0);
        m.load_apollo_config_callback(c.list);
        EXPECT_EQ(m.getGBSIGNALConfig().fleetreg_host, c.fleetreg_host);
        EXPECT_EQ(m.getJwtStreamPwd().current, c.stream_current);
        // Holds for all rows, since the Redis namespace appears only with a secret that is
        // refused. Its address "r" must not be stored without the password.
        EXPECT_EQ(m.getRedisCfg().ip, "");
        EXPECT_EQ(asked, c.asked);
    }
}

TEST(ExtgateConfig, LiveLogLevelFollowsTheFile)
{
    TempDir dir("extgate-cfg");
    std::string path = write_file(dir, "l.yaml", "configuration_center: local\nlog:\n  level: 1\n");
    // This static call returns the level itself, here 1, and -1 when the file cannot be read. It
    // needs no manager and no opener.
    EXPECT_EQ(CConfigManager::loadLogConfig(path), 1);
    EXPECT_EQ(CConfigManager::loadLogConfig(dir.file("none.yaml")), -1);
    CConfigManager c;
    ASSERT_EQ(c.loadLocalConfig(path), 0);

    // Guards applied, which the callback fills from another thread while this one waits.
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> applied;
    c.startHotLog(
        path,
        [&](int level) {
            std::lock_guard<std::mutex> l(m);
            applied.push_back(level);
            cv.notify_all();
        },
        20);
    // Waits until at least n levels were applied. The condition is checked before sleeping, so a
    // call made before the wait began is not lost, and after 20 seconds the result is false, so a
    // missing change fails the test instead of hanging it.
    auto wait_for = [&](size_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return applied.size() >= n; });
    };
    write_file(dir, "l.yaml", "configuration_center: local\nlog:\n  level: 3\n");
    ASSERT_TRUE(wait_for(1));
    // Read straight after the callback was seen, without a further wait: the manager must have
    // stored the new level before it calls the callback.
    EXPECT_EQ(c.getLogConfig().level, 3);
    // The same level again, a file without `log`, and a broken file change
    // nothing; the next real change is the second call.
    write_file(dir, "l.yaml", "configuration_center: local\nlog:\n  level: 3\n");
    write_file(dir, "l.yaml", "configuration_center: local\n");
    write_file(dir, "l.yaml", "log: [\n");
    // The files may replace each other before they are looked at, so the test does not count on
    // each one being read. It requires only that none of them adds an entry and that the last
    // level, 4, arrives.
    write_file(dir, "l.yaml", "configuration_center: local\nlog:\n  level: 4\n");
    ASSERT_TRUE(wait_for(2));
    // Following ends before the list is compared and while the locals used by the callback still
    // exist.
    c.stopHotLog();
    std::lock_guard<std::mutex> l(m);
    // The starting level 1 is absent because only changes are reported, and a repeated 3 or a
    // value from the broken file would appear between the two entries.
    EXPECT_EQ(applied, (std::vector<int>{3, 4}));
}

// Outside the local mode the namespaces come from the configuration
// centre (the stand-in centre, the real key agent for the secret), and a
// later change reaches the configuration and its listener.
TEST(ExtgateConfig, CentreLoadAndFollow)
{
    ASSERT_TRUE(g_agent);
    qorv::test::FakeConfigCenter centre("extgate", "default");
    ASSERT_EQ(centre.start(), 0);
    centre.set_poll_timeout_ms(200);
    // Both namespaces are in place before loadApolloConfig is called, so the first load can find
    // them. The stream secret is encrypted by the real agent, and no opener is set on the manager.
    centre.set_namespace("global.elb.inside", {{"global.elb.inside.fleetreg", "10.9.9.9:7001"}});
    centre.set_namespace("paas.jwt.stream",
                         {{"paas.jwt.stream.secret.current", g_agent->encrypt_field("centre-stream-secret")}});

    TempDir dir("extgate-cfg");
    // Built only after the centre and the agent have started, since the port and the socket path
    // are known from then on.
    std::string text = "configuration_center: apollo\nunix:\n  addr: " + g_agent->socket_path() +
                       "\napollo:\n  host: 127.0.0.1\n  port: " + std::to_string(centre.port()) +
                       "\n  appid: extgate\n  cluster: default\n  namespaces: [global.elb.inside, paas.jwt.stream]\n";
    CConfigManager c;
    ASSERT_EQ(c.loadLocalConfig(write_file(dir, "centre.yaml", text)), 0);
    std::mutex m;
    std::condition_variable cv;
    int changes = 0;
    // Runs on the centre's thread, so the counter is changed under the lock. It is set before
    // loadApolloConfig so that no change can slip by without a listener.
    c.setChangeListener([&] {
        std::lock_guard<std::mutex> l(m);
        changes++;
        cv.notify_all();
    });
    // The client is one object shared by the whole process, not a part of c, which is why it has
    // to be set up and stopped separately.
    Brakmont::ThirdMiddleware::CApolloClient::instance()->setPauses(20, 20);
    // The centre's thread calls into `c`: it ends before `c` does, also
    // when an assertion leaves early.
    struct StopCentre {
        // Declared after the mutex, the condition variable and the counter, so it is destroyed
        // before them too, and the listener never uses a local that is gone.
        ~StopCentre() { Brakmont::ThirdMiddleware::CApolloClient::instance()->stop(); }
    } stop_centre;
    // Returns 0 with the first values already applied: the checks that follow do not wait.
    ASSERT_EQ(c.loadApolloConfig(), 0);
    EXPECT_EQ(c.getGBSIGNALConfig().fleetreg_host, "10.9.9.9");
    EXPECT_EQ(c.getGBSIGNALConfig().fleetreg_port, 7001u);
    EXPECT_EQ(c.getJwtStreamPwd().current, "centre-stream-secret");

    int before;
    {
        std::lock_guard<std::mutex> l(m);
        // The first load may already have called the listener, so the test takes the current count
        // and later waits for a higher one instead of expecting a fixed number.
        before = changes;
    }
    centre.set_property("global.elb.inside", "global.elb.inside.fleetreg", "10.9.9.8:7002");
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return changes > before; }));
    }
    // No further wait is needed, because the new address must be stored before the listener is
    // told. Host and port both change, so a half-applied address would show.
    EXPECT_EQ(c.getGBSIGNALConfig().fleetreg_host, "10.9.9.8");
    EXPECT_EQ(c.getGBSIGNALConfig().fleetreg_port, 7002u);
}

// The sample configuration shipped with the program loads.
TEST(ExtgateConfig, SampleConfigurationLoads)
{
    CConfigManager c;
    RecordingOpener op;
    c.setSecretOpener(op.fn());
    // The expectations below repeat values from the sample file, so a change to its ports,
    // switches or secrets has to be made here as well.
    ASSERT_EQ(c.loadLocalConfig(std::string(QORV_SOURCE_DIR) + "/gateway/extgate/conf/extgate.yaml"), 0);
    EXPECT_EQ(c.getCfgCenter(), "local");
    EXPECT_EQ(c.getApiServiceCfg().listening_port, 9200);
    EXPECT_FALSE(c.getApiServiceCfg().tls());
    EXPECT_EQ(c.getGBSIGNALConfig().fleetreg_port, 8320u);
    EXPECT_EQ(c.getALERTDESKAddr().port, 8310);
    EXPECT_EQ(c.getTolmCfg().tolm_port, 9210);
    EXPECT_TRUE(c.getSvrCfg().enable_onvif);
    EXPECT_FALSE(c.getSvrCfg().enable_quanlo_xdq);
    EXPECT_EQ(c.getApolloCfg().namespaces.size(), 0u);  // read only outside the local mode
    // Only the filled secrets went to the key agent.
    EXPECT_EQ(op.keys(), (std::vector<std::string>{"rabbitmq.password", "jwt.secret"}));
}
