// devgate's configuration: its file layout read through the devgate getters
// and, mapped, through the framework's; the configuration-centre namespaces;
// the live log-level check; secrets opened by the real key agent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/apollo_client.h"
#include "devgate_config.h"
#include "tests/support/fake_config_center.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

using qorv::test::FakeConfigCenter;
using qorv::test::KeldAgentProcess;
using qorv::test::TempDir;
using qorv::test::write_file;

namespace {

// Keeps a configuration file in a directory of its own for as long as the object lives. The path
// stays known after loading, so a test can rewrite the file under a configuration that has already
// read it.
class ConfigFile {
public:
    // Overwrites the file at each call and passes on the result of load_config: 0 when loaded, -1
    // when refused.
    int load(DevgateConfig &cfg, const std::string &text)
    {
        path = dir.file("devgate.yaml");
        write_file(path, text);
        return cfg.load_config(path);
    }
    TempDir dir{"qorv-dgcfg"};
    std::string path;
};

// A clock that the test moves.
class ClockedConfig : public DevgateConfig {
public:
    // In seconds. The starting value does not matter, only the distance a test moves it.
    uint64_t now = 1000000;

protected:
    // Replaces the clock the configuration asks for the time, so a delay of minutes can be crossed
    // without sleeping.
    uint64_t now_seconds() const override { return now; }
};

// The values avoid the defaults where the tests compare them, so a getter that fell back would be
// noticed: the live time-outs are 10, 20 and 40 while the default is 30 seconds. unitdesk and
// paas_elb_addr are both present to show which wins, and the vod section and the rtmp module are
// left out to show what their absence gives.
const char *kFull = R"(system:
  daemon: "off"
log:
  path: /tmp/dg-logs/
  level: info
  mode: console
  size: 10
devgate:
  idc_id: idc-9
  service_name: DEVGATE
  operator: cmcc
  addr_type: 2
  node_type: 3
  jwt_timeout: 120
configuration_center: local
unitdesk:
  ip: 10.0.0.5
  port: 8443
paas_elb_addr: 10.9.9.9:7000
idc_agent:
  idc_agent_ip: 10.0.0.6
  idc_agent_port: 9000
agent_api_service:
  agent_service_ip: 127.0.0.1
  agent_service_port: 8089
mix_business:
  http_server_ip: 10.0.0.7
  http_server_port: 8000
http:
  local_http_ip: 127.0.0.1
  local_http_port: 18081
redis_address:
  ip: 10.0.0.8
  port: 6380
server:
  live:
    device_timeout: 10
    client_timeout: 20
    device_data_timeout: 40
modules:
  tolm:
    lan_ip: 127.0.0.1
    wan_ip: 198.51.100.4
    listen: 9001
enable_url_short_token: true
)";

}  // namespace

// Reads one file through two families of getters, devgate's own and the framework's, which must
// agree. A key mapped for only one of them would leave the shared classes with other settings than
// devgate.
TEST(DevgateConfig, FileValuesThroughDevgateAndFrameworkGetters)
{
    ConfigFile f;
    DevgateConfig cfg;
    ASSERT_EQ(f.load(cfg, kFull), 0) << cfg.load_error();
    EXPECT_EQ(cfg.get_duv_idc_id(), "idc-9");
    EXPECT_EQ(cfg.get_duv_service_name(), "DEVGATE");
    EXPECT_EQ(cfg.get_duv_operator(), "cmcc");
    // The file key is addr_type although the getter speaks of a net type.
    EXPECT_EQ(cfg.get_duv_net_type(), 2);
    EXPECT_EQ(cfg.get_duv_node_type(), 3);
    EXPECT_EQ(cfg.get_duv_jwt_timeout(), 120);
    // The unitdesk section wins over paas_elb_addr.
    EXPECT_EQ(cfg.get_unitdesk_server_addr(), "10.0.0.5");
    EXPECT_EQ(cfg.get_unitdesk_server_port(), 8443);
    EXPECT_EQ(cfg.get_idc_agent_addr(), "10.0.0.6");
    EXPECT_EQ(cfg.get_idc_agent_port(), 9000);
    EXPECT_EQ(cfg.GetMixBusinessServerAddr(), "10.0.0.7");
    EXPECT_EQ(cfg.GetMixBusinessServerPort(), 8000);
    // The file gives seconds and the getters return milliseconds: 10 becomes 10000.
    EXPECT_EQ(cfg.get_devgate_device_timeout("live"), 10000);
    EXPECT_EQ(cfg.get_devgate_client_timeout("live"), 20000);
    EXPECT_EQ(cfg.get_devgate_data_timeout("live"), 40000);
    // A mode without its own section has the defaults.
    EXPECT_EQ(cfg.get_devgate_device_timeout("vod"), 30000);
    EXPECT_EQ(cfg.get_devgate_data_timeout("vod"), 30000);
    EXPECT_EQ(cfg.get_devgate_module_listen_port("tolm"), 9001);
    EXPECT_EQ(cfg.get_devgate_module_wan_ip("tolm"), "198.51.100.4");
    // No rtmp module: port 0, so no RTMP listener.
    EXPECT_EQ(cfg.get_devgate_module_listen_port("rtmp"), 0);

    std::string path;
    int level = 0, mode = 0, size = 0;
    cfg.get_devgate_log_param(path, level, mode, size);
    EXPECT_EQ(path, "/tmp/dg-logs/");
    // At load, "info" is level 3 and "console" is mode 2. The size is given in units of 1048576
    // bytes, so 10 becomes 10485760.
    EXPECT_EQ(level, 3);
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(size, 10485760);

    // The shared classes read the same settings through the framework.
    EXPECT_EQ(cfg.get_http_server_addr(), "127.0.0.1");
    EXPECT_EQ(cfg.get_http_server_port(), 18081);
    EXPECT_EQ(cfg.get_agent_api_service_addr(), "127.0.0.1");
    EXPECT_EQ(cfg.get_agent_api_service_port(), 8089);
    EXPECT_EQ(cfg.get_jwt_timeout(), 120);
    EXPECT_EQ(cfg.get_paas_redis_ip(), "10.0.0.8");
    EXPECT_EQ(cfg.get_paas_redis_port(), 6380);
    EXPECT_TRUE(cfg.IsEnableUrlShortToken());
    EXPECT_TRUE(cfg.is_local());
    EXPECT_EQ(cfg.get_server_device_timeout("live"), 10000);
    EXPECT_EQ(cfg.get_module_listen_port("tolm"), 9001);
    // The quoted text "off" reads as false.
    EXPECT_FALSE(cfg.get_system_deamom());
}

// An address without a colon leaves the port at 0. A unitdesk section hides paas_elb_addr as a
// whole, not key by key: with only an ip given, the port is 0 and not the 1 of the other entry. A
// log section without a size gives 100 units of 1048576 bytes, which is 104857600.
TEST(DevgateConfig, EdgeCasesOfTheFile)
{
    struct Case {
        const char *name;
        const char *text;
        std::string host;
        uint16_t port;
        int log_size;
    } cases[] = {
        // Without a log section the caller's size (0 here) stays.
        {"elb without colon", "paas_elb_addr: ud.example\n", "ud.example", 0, 0},
        {"elb with port", "paas_elb_addr: ud.example:81\n", "ud.example", 81, 0},
        {"unitdesk section hides elb", "unitdesk:\n  ip: a\npaas_elb_addr: b:1\n", "a", 0, 0},
        {"log size default", "log:\n  level: warn\n", "", 0, 104857600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ConfigFile f;
        DevgateConfig cfg;
        ASSERT_EQ(f.load(cfg, c.text), 0) << cfg.load_error();
        EXPECT_EQ(cfg.get_unitdesk_server_addr(), c.host);
        EXPECT_EQ(cfg.get_unitdesk_server_port(), c.port);
        std::string path;
        // The outputs start at known values, because the call leaves them untouched when the file
        // has no log section.
        int level = 0, mode = 0, size = 0;
        cfg.get_devgate_log_param(path, level, mode, size);
        EXPECT_EQ(size, c.log_size);
    }
    // Without a log section the caller's values stay.
    ConfigFile f;
    DevgateConfig cfg;
    ASSERT_EQ(f.load(cfg, "devgate:\n  idc_id: x\n"), 0);
    std::string path = "keep";
    int level = 0, mode = 0, size = 0;
    cfg.get_devgate_log_param(path, level, mode, size);
    EXPECT_EQ(path, "keep");
    EXPECT_EQ(level, 0);
}

// The last two rows fit an int as written but not after conversion: 4096 * 1048576 is 4294967296
// bytes and 3000000 seconds are 3000000000 ms, both above 2147483647. A listen value of 70000 is
// above the port limit of 65535. Such files must be refused and not loaded with a wrapped number.
TEST(DevgateConfig, BadFilesAreRefusedWithTheParserMessage)
{
    struct Case {
        const char *name;
        const char *text;
        const char *message_part;
    } cases[] = {
        {"syntax", "devgate: [unclosed\n", ""},
        {"port not a number", "http:\n  local_http_port: eighty\n", "bad conversion"},
        {"port too large", "modules:\n  tolm:\n    listen: 70000\n", "bad conversion"},
        {"log size overflows", "log:\n  size: 4096\n", "log.size"},
        {"time-out overflows", "server:\n  vod:\n    client_timeout: 3000000\n", "server.vod"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ConfigFile f;
        DevgateConfig cfg;
        EXPECT_EQ(f.load(cfg, c.text), -1);
        EXPECT_FALSE(cfg.load_error().empty());
        // The syntax row has an empty message part, which find matches at 0, so for it only the
        // check for a non-empty error counts.
        EXPECT_NE(cfg.load_error().find(c.message_part), std::string::npos) << cfg.load_error();
    }
    DevgateConfig cfg;
    // A missing file fails in the same way as a bad one, with -1 and an error text.
    EXPECT_EQ(cfg.load_config("/nonexistent/devgate.yaml"), -1);
    EXPECT_FALSE(cfg.load_error().empty());
}

// log_level_changed reads the file again and returns the new level, or -1 when there is nothing to
// apply. The test rewrites the file between the calls without loading it again, so the order of
// the steps matters: each result is relative to the level left by the step before.
TEST(DevgateConfig, LogLevelNamesAtStartAreExactLaterChecksIgnoreCase)
{
    ConfigFile f;
    DevgateConfig cfg;
    ASSERT_EQ(f.load(cfg, "log:\n  level: DEBUG\n"), 0);
    std::string path;
    int level = -1, mode = 0, size = 0;
    cfg.get_devgate_log_param(path, level, mode, size);
    EXPECT_EQ(level, 1);  // "DEBUG" is not a name at start
    EXPECT_EQ(cfg.log_level_changed(), 4);  // the same text found later is debug
    EXPECT_EQ(cfg.log_level_changed(), -1);  // no change since
    write_file(f.path, "log:\n  level: Info\n");
    // Mixed case is accepted here as well, and 4 to 3 is a change, so the new level is returned
    // once.
    EXPECT_EQ(cfg.log_level_changed(), 3);
    write_file(f.path, "log:\n  level: loud\n");
    EXPECT_EQ(cfg.log_level_changed(), -1);  // unknown text keeps the level
    write_file(f.path, "devgate:\n  idc_id: x\n");
    EXPECT_EQ(cfg.log_level_changed(), -1);  // no log section
    write_file(f.path, "log: [broken\n");
    // A file that does not parse is treated like one without a change, so a broken edit does not
    // disturb the running level.
    EXPECT_EQ(cfg.log_level_changed(), -1);
}

// Calls the callback directly, without a client, to show what each namespace may change. The
// property keys repeat the namespace name as a prefix.
TEST(DevgateConfig, CentreNamespacesMoveAddressesOnly)
{
    ConfigFile f;
    DevgateConfig cfg;
    ASSERT_EQ(f.load(cfg, kFull), 0);
    ApolloNamespace elb{"app", "global.elb.inside", "r1", {{"global.elb.inside.unitdesk", "ud.inner:8080"}}};
    ApolloNamespace reg{"app",
                        "global.register.center",
                        "r1",
                        {{"global.register.center.addr", "redis.inner"}, {"global.register.center.port", "6390"}}};
    ApolloNamespace other{"app", "saas.redis", "r1", {{"x", "y"}}};
    // An unrelated namespace in the same batch is not an error: the call returns 0 and the other
    // two are still applied.
    EXPECT_EQ(cfg.callbackOnLoadNamespaces({elb, reg, other}), 0);
    EXPECT_EQ(cfg.get_unitdesk_server_addr(), "ud.inner");
    EXPECT_EQ(cfg.get_unitdesk_server_port(), 8080);
    EXPECT_EQ(cfg.get_redis_ip(), "redis.inner");
    EXPECT_EQ(cfg.get_redis_port(), 6390);
    // The framework's getters follow.
    EXPECT_EQ(cfg.get_paas_redis_ip(), "redis.inner");
    EXPECT_EQ(cfg.get_paas_redis_port(), 6390);
    // A host without a port keeps the port.
    ApolloNamespace host_only{"app", "global.elb.inside", "r2", {{"global.elb.inside.unitdesk", "ud2"}}};
    EXPECT_EQ(cfg.callbackOnLoadNamespaces({host_only}), 0);
    EXPECT_EQ(cfg.get_unitdesk_server_addr(), "ud2");
    // The port that stays is 8080 from the earlier centre value, not 8443 from the file.
    EXPECT_EQ(cfg.get_unitdesk_server_port(), 8080);
    // Other file values are untouched by the overlay.
    EXPECT_EQ(cfg.get_duv_idc_id(), "idc-9");
}

// gtest makes a new fixture object for each test, so each has its own agent. Fields must be
// encrypted by the agent whose socket the file names; encrypt_foreign_field makes one that this
// agent refuses.
class DevgateConfigSecrets : public ::testing::Test {
protected:
    // A fatal failure here keeps gtest from running the test body, so no test goes on without an
    // agent.
    void SetUp() override { ASSERT_EQ(agent.start(), 0); }
    // Builds a local-mode file with the two current secrets, either of which may be empty. LOCAL
    // is in capitals to show that the case does not matter, and no old secrets are written, so the
    // getter for the old stream secret has to return an empty string.
    std::string file(const std::string &cur, const std::string &iface)
    {
        return "configuration_center: LOCAL\nunix:\n  addr: " + agent.socket_path() +
               "\njwt_stream:\n  cur_passwd: \"" + cur + "\"\njwt_interface:\n  cur_passwd: \"" + iface + "\"\n";
    }
    KeldAgentProcess agent;
};

// In all three blocks load_config succeeds, and a missing or refused stream secret shows only in
// load_config_from_apollo. A caller therefore has to check both results.
TEST_F(DevgateConfigSecrets, LocalModeNeedsAStreamSecretTheAgentOpens)
{
    {
        ConfigFile f;
        DevgateConfig cfg;
        ASSERT_EQ(f.load(cfg, file(agent.encrypt_field("stream-secret-1"), agent.encrypt_field("iface-1"))), 0);
        EXPECT_EQ(cfg.load_config_from_apollo(), 0);
        EXPECT_EQ(cfg.get_duv_jwt_stream_current_passwd(), "stream-secret-1");
        EXPECT_EQ(cfg.get_duv_jwt_interface_current_encrypt_passwd(), "iface-1");
        EXPECT_EQ(cfg.get_duv_jwt_stream_old_passwd(), "");
    }
    {
        ConfigFile f;
        DevgateConfig cfg;
        ASSERT_EQ(f.load(cfg, file("", "")), 0);
        EXPECT_EQ(cfg.load_config_from_apollo(), -1);  // "LOCAL" in capitals is local too
    }
    {
        ConfigFile f;
        DevgateConfig cfg;
        ASSERT_EQ(f.load(cfg, file(agent.encrypt_foreign_field("x"), "")), 0);
        EXPECT_EQ(cfg.load_config_from_apollo(), -1);  // a field the agent refuses
    }
}

// The second callback brings a new current secret together with the former one as old. The current
// getter keeps returning the former secret until the delay has passed, and nothing but the clock
// moves in between, so the switch is decided when the getter is called.
TEST_F(DevgateConfigSecrets, NewInterfaceSecretSignsOnlyAfterTheCommonDelay)
{
    ConfigFile f;
    ClockedConfig cfg;
    ASSERT_EQ(f.load(cfg, "configuration_center: apollo\nunix:\n  addr: " + agent.socket_path() + "\n"), 0);
    ApolloNamespace first{"app", "global.jwt.interface", "r1",
                          {{"global.jwt.interface.secret.current", agent.encrypt_field("iface-A")}}};
    ASSERT_EQ(cfg.callbackOnLoadNamespaces({first}), 0);
    // The first secret is returned at once, without a delay, as there is no earlier one to go on
    // with.
    EXPECT_EQ(cfg.get_duv_jwt_interface_current_encrypt_passwd(), "iface-A");
    ApolloNamespace second{"app", "global.jwt.interface", "r2",
                           {{"global.jwt.interface.secret.current", agent.encrypt_field("iface-B")},
                            {"global.jwt.interface.secret.old", agent.encrypt_field("iface-A")}}};
    ASSERT_EQ(cfg.callbackOnLoadNamespaces({second}), 0);
    EXPECT_EQ(cfg.get_duv_jwt_interface_old_passwd(), "iface-A");
    cfg.now += 10;  // devgate's former 9 s are not enough
    EXPECT_EQ(cfg.get_duv_jwt_interface_current_encrypt_passwd(), "iface-A");
    // The clock now stands 10 + 589 = 599 seconds after the second callback, still too early. Two
    // more make 601, so the switch lies between these two points.
    cfg.now += 589;
    EXPECT_EQ(cfg.get_duv_jwt_interface_current_encrypt_passwd(), "iface-A");
    cfg.now += 2;
    EXPECT_EQ(cfg.get_duv_jwt_interface_current_encrypt_passwd(), "iface-B");
}

// The file's password is readable right after loading and is replaced once the centre delivers
// one.
TEST_F(DevgateConfigSecrets, RedisPasswordFromTheCentreWinsOverTheFile)
{
    ConfigFile f;
    DevgateConfig cfg;
    ASSERT_EQ(f.load(cfg, "configuration_center: apollo\nunix:\n  addr: " + agent.socket_path() +
                              "\nredis_address:\n  passwd: \"" + agent.encrypt_field("file-pass") + "\"\n"),
              0);
    EXPECT_EQ(cfg.get_paas_redis_passwd_decrypt(), "file-pass");
    ApolloNamespace reg{"app",
                        "global.register.center",
                        "r1",
                        {{"global.register.center.auth", agent.encrypt_field("centre-pass")},
                         {"global.register.center.addr", "r.inner"}}};
    ASSERT_EQ(cfg.callbackOnLoadNamespaces({reg}), 0);
    EXPECT_EQ(cfg.get_paas_redis_passwd_decrypt(), "centre-pass");
    ApolloNamespace bad{"app", "global.register.center", "r2",
                        {{"global.register.center.auth", agent.encrypt_foreign_field("y")}}};
    // A password the agent refuses makes the whole callback fail, so it is reported and not passed
    // over like an unrelated namespace.
    EXPECT_EQ(cfg.callbackOnLoadNamespaces({bad}), -1);
}

// The whole road from the configuration centre: devgate's client hands the
// register centre's Redis (address, port and the password the key agent
// opens) to the configuration, next to the stream secret and unitdesk, and
// follows a later change; a namespace that is not devgate's changes nothing.
TEST_F(DevgateConfigSecrets, CentreClientDeliversTheRegisterCentreAndFollowsIt)
{
    // The application id and the cluster must match the appid and cluster written to the file
    // below, as the client asks the centre for its namespaces under them.
    FakeConfigCenter center("service.paas.devgate", "default");
    ASSERT_EQ(center.start(), 0);
    // Keeps the centre from holding a waiting request for long.
    center.set_poll_timeout_ms(300);
    center.set_namespace("global.register.center", {{"global.register.center.addr", "10.1.2.3"},
                                                    {"global.register.center.port", "6390"},
                                                    {"global.register.center.auth", agent.encrypt_field("rc-pass")}});
    center.set_namespace("paas.jwt.stream", {{"paas.jwt.stream.secret.current", agent.encrypt_field("centre-s1")}});
    center.set_namespace("global.elb.inside", {{"global.elb.inside.unitdesk", "ud.inner:8080"}});
    // This namespace is also listed in the file, so it is among those the client asks for. Were it
    // taken for devgate's, the Redis getters would show its address and port 1.
    center.set_namespace("saas.redis", {{"saas.redis.addr", "not-devgates"}, {"saas.redis.port", "1"}});

    ConfigFile f;
    DevgateConfig cfg;
    // The file names another Redis and has no stream secret, so the values checked below can only
    // have come from the centre. The cache directory is the test's own, which keeps namespaces
    // cached by another run out of the result.
    ASSERT_EQ(f.load(cfg, "configuration_center: apollo\nunix:\n  addr: " + agent.socket_path() +
                              "\napollo:\n  appid: service.paas.devgate\n  cluster: default\n  cache_dir: " +
                              f.dir.path() + "\n  meta_addr: " + center.address() +
                              "\n  namespace: [global.register.center, paas.jwt.stream, global.elb.inside, "
                              "saas.redis]\nredis_address:\n  ip: file.redis\n  port: 7000\n"),
              0);
    ASSERT_EQ(cfg.load_config_from_apollo(), 0);
    // Shows that the configuration made a real centre client and did not settle for the local
    // mode.
    EXPECT_NE(dynamic_cast<ApolloClient *>(cfg.get_config_center_client()), nullptr);
    EXPECT_EQ(cfg.get_redis_ip(), "10.1.2.3");
    EXPECT_EQ(cfg.get_redis_port(), 6390);
    EXPECT_EQ(cfg.get_paas_redis_ip(), "10.1.2.3");
    EXPECT_EQ(cfg.get_paas_redis_port(), 6390);
    EXPECT_EQ(cfg.get_paas_redis_passwd_decrypt(), "rc-pass");
    EXPECT_EQ(cfg.get_duv_jwt_stream_current_passwd(), "centre-s1");
    EXPECT_EQ(cfg.get_unitdesk_server_addr(), "ud.inner");
    EXPECT_EQ(cfg.get_unitdesk_server_port(), 8080);

    center.set_property("global.register.center", "global.register.center.addr", "10.9.9.9");
    // The change arrives through the client's own polling and not through a call made here, so the
    // test waits for it, up to 10 seconds. Only the address was changed, and the port has to
    // survive the update.
    EXPECT_TRUE(qorv::test::wait_for([&] { return cfg.get_redis_ip() == "10.9.9.9"; }, 10000));
    EXPECT_EQ(cfg.get_redis_port(), 6390);
    // Ends the client's polling while the centre, the file and the configuration all still exist.
    if (auto *cc = dynamic_cast<ApolloClient *>(cfg.get_config_center_client())) cc->stop();
}

// Ties the test to the sample file, so a change of its ports, time-out or namespace list has to be
// made here too. No key agent runs in this test: load_config alone must accept the sample without
// one.
TEST(DevgateConfig, SampleFileLoads)
{
    DevgateConfig cfg;
    ASSERT_EQ(cfg.load_config(qorv::test::source_dir() + "/media/devgate/conf/devgate.yaml"), 0) << cfg.load_error();
    EXPECT_EQ(cfg.get_duv_service_name(), "DEVGATE");
    EXPECT_EQ(cfg.get_devgate_module_listen_port("tolm"), 19001);
    EXPECT_EQ(cfg.get_devgate_module_listen_port("rtmp"), 19935);
    EXPECT_EQ(cfg.get_http_server_port(), 19080);
    EXPECT_EQ(cfg.get_duv_jwt_timeout(), 120);
    EXPECT_TRUE(cfg.is_local());
    EXPECT_EQ(cfg.get_apollo_namespaces().size(), 4u);
}

// Unlike the stream secret, the pass phrase of the TLS key is opened inside load_config, so a
// field the agent refuses already fails there.
TEST_F(DevgateConfigSecrets, TlsPassPhraseThatCannotBeOpenedFailsTheLoad)
{
    {
        ConfigFile f;
        DevgateConfig cfg;
        ASSERT_EQ(f.load(cfg, "unix:\n  addr: " + agent.socket_path() +
                                  "\nhttp:\n  cert_path: /c.pem\n  key_path: /k.pem\n  key_passwd: \"" +
                                  agent.encrypt_field("tls-pass") + "\"\n"),
                  0);
        EXPECT_EQ(cfg.get_http_server_key_passwd_decrypted(), "tls-pass");
    }
    {
        ConfigFile f;
        DevgateConfig cfg;
        EXPECT_EQ(f.load(cfg, "unix:\n  addr: " + agent.socket_path() +
                                  "\nhttp:\n  cert_path: /c.pem\n  key_path: /k.pem\n  key_passwd: \"" +
                                  agent.encrypt_foreign_field("tls-pass") + "\"\n"),
                  -1);
        // The error names the key at fault, and the getter returns an empty string, not the
        // encrypted text.
        EXPECT_NE(cfg.load_error().find("http.key_passwd"), std::string::npos);
        EXPECT_EQ(cfg.get_http_server_key_passwd_decrypted(), "");
    }
}
