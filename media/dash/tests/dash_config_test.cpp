// dash's configuration file: defaults, the keys of each section, the hls
// module behind both module names, the time-out table that keeps its first
// values, the playback service's address, and files that are refused.
#include <gtest/gtest.h>

#include <string>

#include "dash_config.h"
#include "tests/support/test_env.h"

using namespace qorv::test;

namespace {

// Each test writes a small YAML text to a temporary file, has DashConfig load it and compares what
// the getters return with the expected values. A load returns 0 when the file is accepted and -1
// when it is refused. Values outlive a load, so table-driven tests make a new DashConfig for each
// row, while the reload and refusal tests keep one object on purpose to see what survives.
// GoogleTest builds a new fixture for each test, so the directory and the file counter are not
// shared between tests.
class DashConfigTest : public ::testing::Test {
protected:
    // The counter goes up before the name is built, so the first file is dash-1.yaml and a second
    // load in the same test reads another path. A failed write is recorded but does not stop the
    // load; the caller asserts on the returned status.
    int load(DashConfig &c, const std::string &yaml)
    {
        std::string path = dir.file("dash-" + std::to_string(++n) + ".yaml");
        EXPECT_TRUE(write_file(path, yaml));
        return c.load_config(path);
    }
    TempDir dir{"qorv-dash-config"};
    int n = 0;
};

}  // namespace

TEST_F(DashConfigTest, EmptyFileKeepsEveryDefault)
{
    DashConfig c;
    ASSERT_EQ(load(c, ""), 0);
    auto v = c.dash_values();
    EXPECT_EQ(v->node_type, 1);
    EXPECT_EQ(v->net_type, 2);
    EXPECT_EQ(v->jwt_timeout, 120);
    EXPECT_EQ(v->service_name, "DASH");
    EXPECT_EQ(v->thread_pool_size, 0);
    EXPECT_EQ(c.get_http_server_port(), 20397);
    EXPECT_EQ(c.get_http_token_timeout(), 120);
    EXPECT_EQ(c.get_hls_window_size(), 6);
    EXPECT_EQ(c.get_hls_fragment_size(), 2);
    EXPECT_EQ(c.get_dash_fragment_num(), 2);
    EXPECT_EQ(c.get_agent_api_service_port(), 12000);
    EXPECT_EQ(c.get_paas_redis_port(), 6379);
    EXPECT_EQ(v->bandwidth_report_interval_ms, 60000);
    EXPECT_FALSE(c.enable_flow_stat());
    EXPECT_EQ(c.get_config_center(), "");  // absent: the configuration centre
    // Time-outs are read back in milliseconds, and each kind of stream has its own entry. The data
    // time-out checked here is 15 s, against 30 s for the device and client ones.
    EXPECT_EQ(c.get_server_device_timeout("live"), 30000);
    EXPECT_EQ(c.get_server_client_timeout("vod"), 30000);
    EXPECT_EQ(c.get_server_data_timeout("talk"), 15000);
    EXPECT_EQ(c.get_server_client_timeout("playback"), 30000);
    EXPECT_TRUE(c.get_cors_origins().empty());
}

TEST_F(DashConfigTest, LogLevelsAndModes)
{
    // Level names match in either case. An absent level and an unknown name both give 1, and the
    // mode "both" gives the same 1 as no mode. The size key counts units of 1048576 bytes: 10
    // becomes 10485760, and the default 104857600 is 100 of them.
    struct Case {
        const char *yaml;
        int level, mode, size;
    } cases[] = {
        {"log:\n  level: INFO\n", 3, 1, 104857600},
        {"log:\n  level: debug\n  mode: console\n  size: 10\n", 4, 2, 10 * 1048576},
        {"log:\n  level: verbose\n  mode: both\n", 1, 1, 104857600},
        {"log:\n  path: /tmp\n", 1, 1, 104857600},
        {"log:\n  level: nolog\n", 0, 1, 104857600},
    };
    for (const Case &k : cases) {
        DashConfig c;
        ASSERT_EQ(load(c, k.yaml), 0) << k.yaml;
        std::string path;
        // No row expects -1, so an output that the getter left unwritten would fail the
        // comparison.
        int level = -1, mode = -1, size = -1;
        c.get_dash_log_param(path, level, mode, size);
        EXPECT_EQ(level, k.level) << k.yaml;
        EXPECT_EQ(mode, k.mode) << k.yaml;
        EXPECT_EQ(size, k.size) << k.yaml;
    }
}

TEST_F(DashConfigTest, HlsModuleAnswersForBothNames)
{
    DashConfig c;
    ASSERT_EQ(load(c, "modules:\n  hls:\n    wan_ip: 1.2.3.4\n    lan_ip: 10.0.0.1\n    listen_ip: \"10.0.0.1,,127.0.0.1\"\n"
                      "    listen: 8080\n    listen_tls: 8443\n    hls_window_size: 9\n    hls_fragment_size: 3\n"
                      "    cors_origins: \"https://a.example,https://b.example\"\n"
                      "  dash:\n    wan_ip: 9.9.9.9\n    dash_fragment_num: 4\n    dash_path: /d\n"),
              0);
    for (const char *name : {"hls", "dash"}) {
        EXPECT_EQ(c.get_dash_module_wan_ip(name), "1.2.3.4") << name;
        EXPECT_EQ(c.get_dash_module_lan_ip(name), "10.0.0.1") << name;
        EXPECT_EQ(c.get_dash_module_listen_port(name), 8080) << name;
        EXPECT_EQ(c.get_module_listen_tls_port(name), 8443) << name;
        EXPECT_EQ(c.get_module_wan_ip(name), "1.2.3.4") << name;  // the framework's getters too
    }
    // A module name that is not configured gives port 0 rather than an error.
    EXPECT_EQ(c.get_dash_module_listen_port("rtmp"), 0);
    EXPECT_EQ(c.get_module_listen_ip("hls"), "10.0.0.1,,127.0.0.1");
    // The getter returns the text as written; the split drops the empty item between the two
    // commas, so three fields become two addresses.
    EXPECT_EQ(tolm_split_listening_list(c.get_module_listen_ip("hls")),
              (std::vector<std::string>{"10.0.0.1", "127.0.0.1"}));
    EXPECT_EQ(c.get_hls_window_size(), 9);
    EXPECT_EQ(c.get_hls_fragment_size(), 3);
    EXPECT_EQ(c.get_dash_fragment_num(), 4);
    EXPECT_EQ(c.get_dash_path(), "/d");
    EXPECT_EQ(c.get_cors_origins(), (std::vector<std::string>{"https://a.example", "https://b.example"}));
}

TEST_F(DashConfigTest, TimeoutsKeepTheirFirstValuesAndAbsentKeysStay)
{
    DashConfig c;
    ASSERT_EQ(load(c, "server:\n  live:\n    client_timeout: 5\n    data_timeout: 7\n"
                      "dash:\n  idc_id: idc-1\n  jwt_timeout: 60\nunix:\n  addr: /tmp/a.sock\nbandwidth:\n  enable: \"on\"\n"),
              0);
    // The file gives seconds and the getter milliseconds: 5 becomes 5000.
    EXPECT_EQ(c.get_server_client_timeout("live"), 5000);
    EXPECT_EQ(c.get_server_data_timeout("live"), 7000);
    EXPECT_TRUE(c.enable_flow_stat());
    EXPECT_EQ(c.get_unix_addr(), "/tmp/a.sock");
    // A reload: the time-outs stay, absent keys keep their values, except
    // the key agent's socket and the data-usage switch.
    ASSERT_EQ(load(c, "server:\n  live:\n    client_timeout: 8\n"), 0);
    // Had the second file's 8 been taken, this would read 8000.
    EXPECT_EQ(c.get_server_client_timeout("live"), 5000);
    EXPECT_EQ(c.get_idc_id(), "idc-1");
    EXPECT_EQ(c.get_jwt_timeout(), 60);
    EXPECT_EQ(c.get_unix_addr(), "");
    EXPECT_FALSE(c.enable_flow_stat());
}

TEST_F(DashConfigTest, PlaybackServiceAddress)
{
    // An ip under vodserve wins over paas_elb_addr, and the port is not borrowed from the loser:
    // the second row gives port 0, not 7000. Without vodserve the combined address is split at its
    // colon, and with no colon the port is 0.
    struct Case {
        const char *yaml;
        const char *ip;
        uint16_t port;
    } cases[] = {
        {"vodserve:\n  ip: 10.1.1.1\n  port: 9000\n", "10.1.1.1", 9000},
        {"vodserve:\n  ip: 10.1.1.1\npaas_elb_addr: \"10.2.2.2:7000\"\n", "10.1.1.1", 0},
        {"paas_elb_addr: \"10.2.2.2:7000\"\n", "10.2.2.2", 7000},
        {"paas_elb_addr: \"10.2.2.2\"\n", "10.2.2.2", 0},
        {"", "", 0},
    };
    for (const Case &k : cases) {
        DashConfig c;
        ASSERT_EQ(load(c, k.yaml), 0) << k.yaml;
        EXPECT_EQ(c.get_vodserve_server_addr(), k.ip) << k.yaml;
        EXPECT_EQ(c.get_vodserve_server_port(), k.port) << k.yaml;
    }
}

TEST_F(DashConfigTest, BadFilesAreRefusedAndThePreviousConfigurationStays)
{
    DashConfig c;
    ASSERT_EQ(load(c, "dash:\n  idc_id: kept\n"), 0);
    // One fault per file: a port above 65535, text for a number, a zero fragment length, two
    // values too large once converted, and broken YAML. A log size of 4096 would be 4294967296
    // bytes, and 3000000 s would be 3000000000 ms; both exceed a signed 32-bit integer.
    const char *bad[] = {
        "http:\n  listen: 70000\n",
        "dash:\n  node_type: many\n",
        "modules:\n  hls:\n    hls_fragment_size: 0\n",
        "log:\n  size: 4096\n",
        "server:\n  live:\n    client_timeout: 3000000\n",
        "a: [unclosed\n",
    };
    for (const char *yaml : bad) {
        EXPECT_EQ(load(c, yaml), -1) << yaml;
        EXPECT_FALSE(c.load_error().empty()) << yaml;
        // The same object takes all the refused files in turn, so a partly applied one would show
        // here.
        EXPECT_EQ(c.get_idc_id(), "kept") << yaml;
    }
    EXPECT_EQ(c.load_config(dir.file("missing.yaml")), -1);
}

TEST_F(DashConfigTest, HttpsNeedsCertificateAndKey)
{
    {
        DashConfig c;
        ASSERT_EQ(load(c, "modules:\n  hls:\n    listen_tls: 8443\nhttps_cert:\n  cert_path: /c.pem\n"), 0);
        // The certificate has no key beside it, so the check fails and also sets the TLS port to
        // 0.
        EXPECT_EQ(c.init_ssl_prerequisites(), -1);
        EXPECT_EQ(c.get_module_listen_tls_port("hls"), 0);
        // A reload does not bring the disabled port back.
        ASSERT_EQ(load(c, "modules:\n  hls:\n    listen_tls: 8443\n"), 0);
        EXPECT_EQ(c.get_module_listen_tls_port("hls"), 0);
    }
    {
        DashConfig c;
        ASSERT_EQ(load(c, "modules:\n  hls:\n    listen_tls: 8443\nhttps_cert:\n  cert_path: /c.pem\n  key_path: /k.pem\n"),
                  0);
        EXPECT_EQ(c.init_ssl_prerequisites(), 0);
        EXPECT_EQ(c.get_module_listen_tls_port("hls"), 8443);
        EXPECT_EQ(c.get_https_cert_path(), "/c.pem");
        EXPECT_EQ(c.get_https_key_path(), "/k.pem");
    }
    {
        DashConfig c;
        ASSERT_EQ(load(c, ""), 0);
        // With no HTTPS settings at all the result is -1 too, so that value alone does not tell a
        // missing key from HTTPS that was never configured.
        EXPECT_EQ(c.init_ssl_prerequisites(), -1);
    }
}

TEST_F(DashConfigTest, HttpsNamespaceReplacesThePaths)
{
    DashConfig c;
    ASSERT_EQ(load(c, "https_cert:\n  cert_path: /file.pem\n  key_path: /file.key\n"), 0);
    ApolloNamespace ns;
    ns.namespace_name = "https";
    // Only the key path is given, so the certificate path must remain the one from the file.
    ns.properties = {{"keyPath", "/centre.key"}};
    ASSERT_EQ(c.callbackOnLoadNamespaces({ns}), 0);
    EXPECT_EQ(c.get_https_key_path(), "/centre.key");
    EXPECT_EQ(c.get_https_cert_path(), "/file.pem");
    // Other namespaces are passed over.
    ApolloNamespace other;
    other.namespace_name = "paas.redis";
    other.properties = {{"x", "y"}};
    EXPECT_EQ(c.callbackOnLoadNamespaces({other}), 0);
}

TEST_F(DashConfigTest, LogLevelChangeIsSeenOnce)
{
    DashConfig c;
    // The path is fixed instead of coming from load(), because log_level_changed() reads again the
    // file that load_config() was given.
    std::string path = dir.file("level.yaml");
    ASSERT_TRUE(write_file(path, "log:\n  level: info\n"));
    ASSERT_EQ(c.load_config(path), 0);
    EXPECT_EQ(c.log_level_changed(), -1);
    ASSERT_TRUE(write_file(path, "log:\n  level: DEBUG\n"));
    EXPECT_EQ(c.log_level_changed(), 4);
    // The call before has already taken over level 4, so the unchanged file now gives -1.
    EXPECT_EQ(c.log_level_changed(), -1);
    // In a first load this name gives level 1; here it must not count as a change.
    ASSERT_TRUE(write_file(path, "log:\n  level: verbose\n"));
    EXPECT_EQ(c.log_level_changed(), -1);  // an unknown name keeps the level
    EXPECT_EQ(c.get_config_file(), path);
}

TEST_F(DashConfigTest, SampleFileLoads)
{
    DashConfig c;
    // These expectations repeat values of the sample file, so an edit to those settings there has
    // to be matched here.
    ASSERT_EQ(c.load_config(source_dir() + "/media/dash/conf/dash.yaml"), 0) << c.load_error();
    EXPECT_EQ(c.get_config_center(), "local");
    EXPECT_EQ(c.get_dash_module_listen_port("hls"), 18080);
    EXPECT_EQ(c.get_http_server_port(), 20397);
    EXPECT_EQ(c.get_vodserve_server_port(), 20400);
    EXPECT_EQ(c.get_apollo_namespaces().size(), 4u);
}
