// KeldAgent's configuration record: the YAML keys, the start-up mode rule,
// master_redis, type errors and the settings of the socket and the API.
#include <gtest/gtest.h>

#include "keldagent/config/config.h"
#include "tests/support/test_env.h"

using keld::config::ParseConfig;
using keld::config::ServiceConfig;

// Each section carries values that differ from its neighbours' (ports 8790, 9000, 7000 and 6379,
// for instance), so a key bound to the wrong field shows up as a mismatch.
TEST(KeldAgentConfig, ReadsEveryKey)
{
    // The closing unknown_section has to be tolerated: the parse below still succeeds with a
    // section that no field reads.
    const char *text = R"(
log:
  level: 3
  path: /var/log/keld
rpc_service:
  sock: /run/keld/agent.sock
  allowed_users: [archivist, "1001"]
  allowed_groups: [qorv]
  read_timeout_ms: 2500
  max_connections: 8
api_service:
  listening_ip: 10.0.0.5
  listening_port: 8790
  media_server_kinds: [playhub, Dash]
configuration_center: local
startup_mode: offline
idc_id: center
root_key:
  component1: C1
  salt: S1
  components_file: /etc/keld/parts
master_key:
  master_key_id: mk1
  master_key_value: IV.DATA.CHECK
idc_agent:
  idc_agent_ip: 10.0.0.9
  idc_agent_port: 9000
tallydesk:
  ip: 10.0.0.7
  port: 7000
apollo:
  app_id: keld
  cluster: default
  default_namespace: namespaces
  cache_dir: /var/cache/keld
  meta_addr: http://apollo:8080
redis:
  password: P.W
  ip: 10.0.0.8
  port: 6379
jwt:
  secret: J.W
unknown_section:
  anything: 1
)";
    ServiceConfig c;
    // ASSERT ends the test on a failed parse, since the field checks below would only add noise.
    ASSERT_TRUE(ParseConfig(text, c).ok());
    EXPECT_EQ(c.Log.Level, 3);
    EXPECT_EQ(c.Log.Path, "/var/log/keld");
    EXPECT_EQ(c.RPCService.SocketFileName, "/run/keld/agent.sock");
    EXPECT_EQ(c.RPCService.AllowedUsers, (std::vector<std::string>{"archivist", "1001"}));
    EXPECT_EQ(c.RPCService.AllowedGroups, (std::vector<std::string>{"qorv"}));
    EXPECT_EQ(c.RPCService.ReadTimeoutMs, 2500);
    EXPECT_EQ(c.RPCService.MaxConnections, 8);
    EXPECT_EQ(c.APIService.ListeningIP, "10.0.0.5");
    EXPECT_EQ(c.APIService.ListeningPort, 8790);
    // The kinds are upper-cased while loading, and a list given in the file replaces the ten
    // default kinds instead of adding to them.
    EXPECT_EQ(c.APIService.MediaServerKinds, (std::vector<std::string>{"PLAYHUB", "DASH"}));
    EXPECT_EQ(c.ConfigurationCenter, "local");
    EXPECT_EQ(c.StartupMode, "offline");  // kept as written; readers upper-case it
    // The stored mode is lower-case here, so Online() must compare without regard to case.
    EXPECT_FALSE(c.Online());
    EXPECT_TRUE(c.CenterIDC());
    EXPECT_EQ(c.RootKey.Component1, "C1");
    EXPECT_EQ(c.RootKey.Salt, "S1");
    EXPECT_EQ(c.RootKey.ComponentsFile, "/etc/keld/parts");
    EXPECT_EQ(c.MasterKey.MasterKeyID, "mk1");
    EXPECT_EQ(c.MasterKey.MasterKeyValue, "IV.DATA.CHECK");
    EXPECT_EQ(c.IdcAgent.IP, "10.0.0.9");
    EXPECT_EQ(c.IdcAgent.Port, 9000);
    // The YAML names and the field names differ in places: tallydesk.ip lands in ListeningIP, and
    // redis.ip further down lands in Host.
    EXPECT_EQ(c.Tallydesk.ListeningIP, "10.0.0.7");
    EXPECT_EQ(c.Tallydesk.ListeningPort, 7000);
    EXPECT_EQ(c.Apollo.AppID, "keld");
    EXPECT_EQ(c.Apollo.Cluster, "default");
    EXPECT_EQ(c.Apollo.DefaultNamespace, "namespaces");
    EXPECT_EQ(c.Apollo.CacheDir, "/var/cache/keld");
    EXPECT_EQ(c.Apollo.MetaAddr, "http://apollo:8080");
    EXPECT_EQ(c.Redis.Password, "P.W");
    EXPECT_EQ(c.Redis.Host, "10.0.0.8");
    EXPECT_EQ(c.Redis.Port, 6379);
    EXPECT_EQ(c.JWT.Secret, "J.W");
    // No key in the text sets an expiry, so 60 is the default and survives a file that does have a
    // jwt section.
    EXPECT_EQ(c.JWTKeyInterface.Expire.load(), 60);
    // Only the configuration centre fills these.
    EXPECT_EQ(c.TallydeskFullAddr(), "");
    // Setting jwt.secret fills JWT.Secret alone; the key in the snapshot stays empty after a
    // parse.
    EXPECT_TRUE(c.JWTKeyInterface.Snapshot().Key.empty());
}

// Empty text is a valid configuration and leaves the defaults in place, unlike a document whose
// root is a list, which is refused further down.
TEST(KeldAgentConfig, DefaultsOfAnEmptyFile)
{
    ServiceConfig c;
    ASSERT_TRUE(ParseConfig("", c).ok());
    EXPECT_EQ(c.StartupMode, "ONLINE");
    EXPECT_TRUE(c.Online());
    EXPECT_EQ(c.RPCService.ReadTimeoutMs, 5000);
    EXPECT_EQ(c.RPCService.MaxConnections, 32);
    // Vector equality also pins the order of the kinds, not just the set of them.
    EXPECT_EQ(c.APIService.MediaServerKinds,
              (std::vector<std::string>{"PLAYHUB", "PSGATE", "DEVGATE", "DASH", "FLOWCAST", "BRIDGELINE", "EXTGATE",
                                        "VODSERVE", "GBSIGNAL:ONVIF", "GBSIGNAL:QUANLOXDQIPDIRECT"}));
    EXPECT_EQ(c.RootKey.ComponentsFile, "/etc/keld/root_key_components");
    EXPECT_EQ(c.JWTKeyInterface.Expire.load(), 60);
}

// Only the word "offline", in any letter case, selects offline mode, and it is stored as written.
// Other values are stored as the literal "ONLINE", so a typing error such as "off line" starts
// online and raises no error.
TEST(KeldAgentConfig, StartupMode)
{
    struct Case {
        const char *value;
        const char *stored;
        bool online;
    };
    const Case cases[] = {
        {"offline", "offline", false}, {"OFFLINE", "OFFLINE", false}, {"OffLine", "OffLine", false},
        {"Online", "ONLINE", true},    {"online", "ONLINE", true},    {"\"\"", "ONLINE", true},
        {"abc", "ONLINE", true},       {"off line", "ONLINE", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // A fresh record for each row keeps a mode stored by one case from reaching the next.
        ServiceConfig cfg;
        ASSERT_TRUE(ParseConfig(std::string("startup_mode: ") + c.value + "\n", cfg).ok());
        EXPECT_EQ(cfg.StartupMode, c.stored);
        EXPECT_EQ(cfg.Online(), c.online);
    }
}

// The two sections are never merged. If master_redis has an ip, all three fields come from it; if
// not, it is ignored as a whole, even when it has a password and a port.
TEST(KeldAgentConfig, MasterRedisReplacesTheWholeRedisSection)
{
    struct Case {
        const char *what;
        const char *text;
        const char *password, *ip;
        int64_t port;
    };
    // In the first row the port ends as 0, not 6379: master_redis wins through its ip, and its
    // missing port is not filled from redis. In the third row port 7000 is dropped because there
    // is no ip.
    const Case cases[] = {
        {"master with ip and no port", "redis: {password: a, ip: 1.1.1.1, port: 6379}\nmaster_redis: {password: b, ip: 2.2.2.2}\n",
         "b", "2.2.2.2", 0},
        {"master with everything", "redis: {password: a, ip: 1.1.1.1, port: 6379}\nmaster_redis: {password: b, ip: 2.2.2.2, port: 7000}\n",
         "b", "2.2.2.2", 7000},
        {"master without ip", "redis: {password: a, ip: 1.1.1.1, port: 6379}\nmaster_redis: {password: b, port: 7000}\n",
         "a", "1.1.1.1", 6379},
        {"no master", "redis: {password: a, ip: 1.1.1.1, port: 6379}\n", "a", "1.1.1.1", 6379},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ServiceConfig cfg;
        ASSERT_TRUE(ParseConfig(c.text, cfg).ok());
        EXPECT_EQ(cfg.Redis.Password, c.password);
        EXPECT_EQ(cfg.Redis.Host, c.ip);
        EXPECT_EQ(cfg.Redis.Port, c.port);
    }
}

TEST(KeldAgentConfig, WrongKindsFailTheLoadWithoutShowingSecrets)
{
    // The rows cover a word or a list where a number belongs, and a list where a section belongs.
    // None of them may fall back to a default.
    const char *cases[] = {
        "log:\n  level: high\n",
        "api_service:\n  listening_port: [1]\n",
        "rpc_service:\n  max_connections: many\n",
        "idc_agent:\n  idc_agent_port: x\n",
        "rpc_service: [a, b]\n",
        "log: {level: 1\n",  // not YAML
        "- a\n- b\n",         // not a mapping
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        ServiceConfig cfg;
        EXPECT_TRUE(ParseConfig(text, cfg).failed());
    }
    // A secret of a wrong kind is not quoted in the error.
    ServiceConfig cfg;
    // component1 expects a single string, so the list makes the parse fail while the secret is at
    // hand. Error texts tend to reach logs, which is why the value must not appear in them.
    svc::Error err = ParseConfig("root_key:\n  component1: [topsecretvalue]\n", cfg);
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.text().find("topsecretvalue"), std::string::npos) << err.text();
}

// LoadConfig fills the process-wide record that GetConfig returns, whereas ParseConfig writes to
// the caller's record. Nothing here resets the shared record afterwards.
TEST(KeldAgentConfig, LoadConfigAndLogLevel)
{
    qorv::test::TempDir dir("keldagent-config");
    // A missing file is an error, although an empty text is not.
    EXPECT_TRUE(keld::config::LoadConfig(dir.file("missing.yaml")).failed());
    // Starting from -1 proves that the 2 comes from the parse.
    int64_t level = -1;
    ASSERT_TRUE(keld::config::ParseLogLevel("log:\n  level: 2\n", level).ok());
    EXPECT_EQ(level, 2);
    EXPECT_TRUE(keld::config::ParseLogLevel("log:\n  level: x\n", level).failed());
    ASSERT_TRUE(qorv::test::write_file(dir.file("a.yaml"), "idc_id: east\nlog:\n  level: 4\n"));
    ASSERT_TRUE(keld::config::LoadConfig(dir.file("a.yaml")).ok());
    EXPECT_EQ(keld::config::GetConfig().Log.Level, 4);
    EXPECT_FALSE(keld::config::GetConfig().CenterIDC());
}
