// psgate's configuration: its file layout and defaults, the values the
// shared framework code sees, secrets opened through the real KeldAgent,
// the configuration-centre namespaces and the delayed interface secret.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "psgate_config.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/test_env.h"

using qorv::test::KeldAgentProcess;
using qorv::test::TempDir;
using qorv::test::write_file;

namespace {

// Replaces the clock, so that the delay of a new interface secret can be stepped through without
// waiting. Tests move the time by differences; the start value has no meaning of its own.
class ClockedConfig : public PsgateConfig {
public:
    uint64_t now = 1700000000;

protected:
    uint64_t now_seconds() const override { return now; }
};

std::string write_yaml(TempDir &dir, const std::string &name, const std::string &text)
{
    std::string path = dir.file(name);
    // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
    // value. If the write fails, the path is still returned and the caller's load then shows the
    // trouble.
    EXPECT_TRUE(write_file(path, text));
    return path;
}

ApolloNamespace ns(const std::string &name, std::vector<ApolloProperty> props)
{
    ApolloNamespace n;
    n.namespace_name = name;
    n.properties = std::move(props);
    return n;
}

}  // namespace

// The file sets one key, so whatever else is read here is a default. These numbers are what a
// deployment gets when it leaves a key out, so changing one changes running servers.
TEST(PsgateConfig, AFileWithOnlyListenAddressesKeepsEveryDefault)
{
    TempDir dir;
    PsgateConfig cfg;
    ASSERT_EQ(cfg.load_config(write_yaml(dir, "a.yaml", "modules:\n  tolm:\n    listen_ip: 127.0.0.1,127.0.0.2\n")), 0);
    EXPECT_EQ(cfg.get_module_listen_ip("tolm"), "127.0.0.1,127.0.0.2");
    EXPECT_EQ(cfg.get_module_listen_ip("sip"), "");
    EXPECT_EQ(cfg.get_module_listen_port("tolm"), 7261);
    // The default port belongs to "tolm" alone; "sip" gets 0. The port range 30000 to 40000, by
    // contrast, is given even for a module name the file does not know.
    EXPECT_EQ(cfg.get_module_listen_port("sip"), 0);
    EXPECT_EQ(cfg.get_module_listen_start_port("x"), 30000);
    EXPECT_EQ(cfg.get_module_listen_end_port("sip"), 40000);
    EXPECT_EQ(cfg.get_http_server_port(), 7260);
    EXPECT_EQ(cfg.get_configuration_center(), "apollo");
    EXPECT_FALSE(cfg.get_enable_url_short_token());
    EXPECT_FALSE(cfg.get_system_deamom());
    EXPECT_EQ(cfg.get_duv_node_type(), 2);
    EXPECT_EQ(cfg.get_duv_net_type(), 1);
    EXPECT_EQ(cfg.get_duv_jwt_timeout(), 120);
    EXPECT_TRUE(cfg.get_duv_check_ssrc());
    EXPECT_TRUE(cfg.get_duv_calculate_lost_rate());
    EXPECT_EQ(cfg.get_server_client_timeout("live"), 30000);
    EXPECT_EQ(cfg.get_server_data_timeout("talk"), 15000);
    // A mode without settings of its own falls back to the general default instead of failing.
    EXPECT_EQ(cfg.get_server_device_timeout("nosuchmode"), 30000);
    EXPECT_EQ(cfg.get_elb_schema(), "http");
    std::string path;
    // Started at -1, which none of the expected values equals, so an output that is not filled in
    // shows up.
    int level = -1, mode = -1, size = -1;
    cfg.get_log_param(path, level, mode, size);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(mode, 1);
    // 100 * 1048576 bytes: the size is configured in mebibytes and handed out in bytes.
    EXPECT_EQ(size, 104857600);
    // What framework code reads through the shared getters.
    TolmConfig &shared = cfg;
    EXPECT_EQ(shared.get_server_client_timeout("live"), 30000);
    EXPECT_EQ(shared.get_server_data_timeout("vod"), 15000);
    // The text that get_module_listen_ip returned whole is split at its comma here.
    EXPECT_EQ(shared.get_listening_list("tolm"), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    EXPECT_EQ(shared.get_http_listen_port(), 7260);
    EXPECT_EQ(shared.get_jwt_timeout(), 120);
    EXPECT_TRUE(shared.get_agent_api_service_addr().empty());  // the framework's registration stays off
}

// Values are chosen away from the defaults, such as node_type 3 against 2 and jwt_timeout 60
// against 120, so a key that is not read is noticed.
TEST(PsgateConfig, EveryKeyIsRead)
{
    TempDir dir;
    PsgateConfig cfg;
    std::string y =
        "system:\n  daemon: \"off\"\n"
        "configuration_center: local\nenable_url_short_token: true\n"
        "elb:\n  addr: https://unitdesk.example\n"
        "paas_redis:\n  ip: 10.0.0.9\n  port: 6390\n"
        "log:\n  path: /tmp/x\n  level: debug\n  mode: console\n  size: 5\n"
        "psgate:\n  node_type: 3\n  net_type: 2\n  jwt_timeout: 60\n  check_ssrc: \"off\"\n"
        "  calculate_lost_rate: false\n"
        "apollo:\n  appid: app\n  cluster: c1\n  namespace: [paas.redis, global.jwt.interface]\n"
        "server:\n  talk:\n    device_timeout: 7\n    data_timeout: 3\n"
        "http:\n  addr: 127.0.0.1\n  port: 8000\n"
        "modules:\n  tolm:\n    wan_ip: 1.2.3.4\n    lan_ip: 10.1.1.1\n    listen: 9000\n"
        "  sip:\n    wan_ip: 5.6.7.8\n    lan_ip: 10.2.2.2\n    listen_start: 31000\n    listen_end: 32000\n"
        "agent_api_service:\n  agent_service_ip: 127.0.0.1\n  agent_service_port: 8790\n  service_name: psgate\n"
        "  idc_id: idc-7\n  operator: cmcc\n";
    ASSERT_EQ(cfg.load_config(write_yaml(dir, "b.yaml", y)), 0);
    EXPECT_EQ(cfg.get_configuration_center(), "local");
    EXPECT_TRUE(cfg.get_enable_url_short_token());
    EXPECT_EQ(cfg.get_elb_schema(), "https");
    EXPECT_EQ(cfg.get_unitdesk_server_addr(), "unitdesk.example");
    // The address names no port, so https supplies 443.
    EXPECT_EQ(cfg.get_unitdesk_server_port(), 443);
    // The file has no separate entry for the IDC agent; its address and port follow elb.addr.
    EXPECT_EQ(cfg.get_idc_agent_ip(), "unitdesk.example");
    EXPECT_EQ(cfg.get_idc_agent_port(), 443);
    EXPECT_EQ(cfg.get_paas_redis_ip(), "10.0.0.9");
    EXPECT_EQ(cfg.get_paas_redis_port(), 6390);
    std::string path;
    int level = -1, mode = -1, size = -1;
    cfg.get_log_param(path, level, mode, size);
    EXPECT_EQ(path, "/tmp/x");
    // "debug" becomes 4 and "console" becomes 2, and the size of 5 becomes 5242880 bytes.
    EXPECT_EQ(level, 4);
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(size, 5 * 1048576);
    EXPECT_EQ(cfg.get_duv_node_type(), 3);
    EXPECT_EQ(cfg.get_duv_net_type(), 2);
    EXPECT_EQ(cfg.get_duv_jwt_timeout(), 60);
    EXPECT_FALSE(cfg.get_duv_check_ssrc());
    EXPECT_FALSE(cfg.get_duv_calculate_lost_rate());
    EXPECT_EQ(cfg.ps_values()->apollo_namespaces, (std::vector<std::string>{"paas.redis", "global.jwt.interface"}));
    // The file gives seconds and the getters give milliseconds, so 7 becomes 7000. The client
    // timeout of "talk" is not in the file and keeps its 30000.
    EXPECT_EQ(cfg.get_server_device_timeout("talk"), 7000);
    EXPECT_EQ(cfg.get_server_data_timeout("talk"), 3000);
    EXPECT_EQ(cfg.get_server_client_timeout("talk"), 30000);
    EXPECT_EQ(cfg.get_http_server_addr(), "127.0.0.1");
    EXPECT_EQ(cfg.get_http_server_port(), 8000);
    EXPECT_EQ(cfg.get_module_wan_ip("tolm"), "1.2.3.4");
    EXPECT_EQ(cfg.get_module_lan_ip("sip"), "10.2.2.2");
    // A module missing from the file gives an empty address, not another module's.
    EXPECT_EQ(cfg.get_module_wan_ip("rtmp"), "");
    EXPECT_EQ(cfg.get_module_listen_port("tolm"), 9000);
    EXPECT_EQ(cfg.get_module_listen_start_port("sip"), 31000);
    EXPECT_EQ(cfg.get_module_listen_end_port("sip"), 32000);
    EXPECT_EQ(cfg.get_agent_service_ip(), "127.0.0.1");
    EXPECT_EQ(cfg.get_agent_service_port(), 8790);
    EXPECT_EQ(cfg.get_payload_service_name(), "psgate");
    EXPECT_EQ(cfg.get_payload_idc_id(), "idc-7");
    EXPECT_EQ(cfg.get_payload_operator(), "cmcc");
    // The same object seen through its base type: framework code must get the same converted
    // values, not a second copy left at its defaults.
    TolmConfig &shared = cfg;
    EXPECT_EQ(shared.get_server_device_timeout("talk"), 7000);
    EXPECT_EQ(shared.get_module_wan_ip("tolm"), "1.2.3.4");
    EXPECT_EQ(shared.get_module_listen_port("tolm"), 9000);
    EXPECT_TRUE(shared.IsEnableUrlShortToken());
}

// The admission limits of unidentified connections reach the framework's
// view of the configuration: absent (the framework's defaults stay), given,
// or refused when negative.
TEST(PsgateConfig, UnidentifiedLimits)
{
    struct Case {
        const char *name;
        const char *text;
        int ret, total, per_addr;
    } cases[] = {
        {"absent", "psgate:\n  node_type: 5\n", 0, -1, -1},
        {"both", "unidentified_limits:\n  total: 512\n  per_addr: 24\n", 0, 512, 24},
        {"negative", "unidentified_limits:\n  total: -1\n  per_addr: -2\n", -2, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A new configuration for each case, so limits set by one case cannot be mistaken for
        // those of the next.
        PsgateConfig cfg;
        int ret = cfg.load_config(write_yaml(dir, "u.yaml", c.text));
        EXPECT_EQ(ret, c.ret);
        if (ret != 0) continue;
        EXPECT_EQ(cfg.get_unidentified_total(), c.total);
        EXPECT_EQ(cfg.get_unidentified_per_addr(), c.per_addr);
    }
}

// Without a scheme the address counts as http. A missing port becomes 80 for http and 443 for
// https and grpc.
TEST(PsgateConfig, ElbAddressForms)
{
    const struct {
        const char *text;
        int rc;
        const char *scheme;
        const char *host;
        uint16_t port;
    } cases[] = {
        {"https://h.example", 0, "https", "h.example", 443},
        {"h.example:8080", 0, "http", "h.example", 8080},
        {"h.example", 0, "http", "h.example", 80},
        {"http://10.0.0.1:81", 0, "http", "10.0.0.1", 81},
        {"grpc://h", 0, "grpc", "h", 443},
        {"h:port", -1, "", "", 0},
        {"h:", -1, "", "", 0},
        {"h:70000", -1, "", "", 0},
    };
    for (const auto &c : cases) {
        std::string scheme, host;
        uint16_t port = 0;
        EXPECT_EQ(PsgateConfig::parse_elb_addr(c.text, scheme, host, port), c.rc) << c.text;
        // After a refused address the outputs are not compared, so the empty strings and 0 in
        // those rows are only fillers.
        if (c.rc != 0) continue;
        EXPECT_EQ(scheme, c.scheme) << c.text;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

// An empty text and the single letters "f" and "o" turn the check off, while "on" turns it on, so
// a comparison of the first letter alone would not be enough.
TEST(PsgateConfig, CheckSsrcTexts)
{
    for (const char *off : {"", "f", "FALSE", "False", "off", "o", "0", "OFF"})
        EXPECT_FALSE(PsgateConfig::parse_check_ssrc(off)) << off;
    for (const char *on : {"on", "true", "yes", "1", "enabled"}) EXPECT_TRUE(PsgateConfig::parse_check_ssrc(on)) << on;
}

TEST(PsgateConfig, BrokenFilesFailAndChangeNothing)
{
    TempDir dir;
    PsgateConfig cfg;
    // 5 is not the default of 2. Finding 5 after each failed load shows that the load neither
    // applied part of the new file nor reset the old values.
    ASSERT_EQ(cfg.load_config(write_yaml(dir, "ok.yaml", "psgate:\n  node_type: 5\n")), 0);
    const struct {
        const char *name;
        const char *text;
    } cases[] = {
        {"syntax.yaml", "psgate: [node_type: 1\n"},
        {"type.yaml", "psgate:\n  node_type: [1, 2]\n"},
        {"text_for_int.yaml", "http:\n  port: many\n"},
        {"elb.yaml", "elb:\n  addr: host:notaport\n"},
        {"timeout.yaml", "server:\n  live:\n    data_timeout: 3000000\n"},
    };
    for (const auto &c : cases) {
        // The reason for a failure is printed to standard output, so it has to be captured around
        // each load to be checked.
        testing::internal::CaptureStdout();
        EXPECT_EQ(cfg.load_config(write_yaml(dir, c.name, c.text)), -2) << c.name;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("load config file failed, "), std::string::npos) << c.name << out;
        EXPECT_EQ(cfg.get_duv_node_type(), 5) << c.name;
    }
    testing::internal::CaptureStdout();
    // A file that does not exist gives the same -2 as one that cannot be parsed.
    EXPECT_EQ(cfg.load_config(dir.file("missing.yaml")), -2);
    testing::internal::GetCapturedStdout();
}

// load_config takes level names exactly, so "INFO" is not recognised and the default 1 stays.
// log_level_changed reads the file again and ignores case, so the same text then gives 3.
TEST(PsgateConfig, LogLevelAtStartIsExactAndLaterWithoutCase)
{
    TempDir dir;
    PsgateConfig cfg;
    std::string path = write_yaml(dir, "log.yaml", "log:\n  level: INFO\n");
    ASSERT_EQ(cfg.load_config(path), 0);
    std::string p;
    int level = -1, mode = 0, size = 0;
    cfg.get_log_param(p, level, mode, size);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(cfg.log_level_changed(), 3);
    // A level is reported once; -1 means that there is nothing to apply.
    EXPECT_EQ(cfg.log_level_changed(), -1);
    ASSERT_TRUE(write_file(path, "log:\n  level: verbose\n"));
    // Unknown names and, further down, a file that no longer parses also give -1, so a bad edit
    // leaves the running level alone.
    EXPECT_EQ(cfg.log_level_changed(), -1);
    ASSERT_TRUE(write_file(path, "log:\n  level: Debug\n"));
    EXPECT_EQ(cfg.log_level_changed(), 4);
    ASSERT_TRUE(write_file(path, "log: [\n"));
    EXPECT_EQ(cfg.log_level_changed(), -1);
    PsgateConfig fresh;
    // Without an earlier load_config there is no file to look at.
    EXPECT_EQ(fresh.log_level_changed(), -1);
}

// Values from the centre are laid over those of the file, and what a namespace does not mention
// keeps its earlier value. A namespace psgate does not know is skipped without failing the pass.
TEST(PsgateConfig, NamespacesOverlayTheFile)
{
    TempDir dir;
    PsgateConfig cfg;
    ASSERT_EQ(cfg.load_config(write_yaml(dir, "c.yaml", "elb:\n  addr: 10.0.0.1:8080\n")), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(cfg.callbackOnLoadNamespaces({ns("global.elb.inside", {{"global.elb.inside.unitdesk", "udhost"}}),
                                            ns("some.other.namespace", {{"x", "y"}})}),
              0);
    EXPECT_EQ(cfg.get_unitdesk_server_addr(), "udhost");
    EXPECT_EQ(cfg.get_unitdesk_server_port(), 8080);  // no ":": the port stays
    EXPECT_EQ(cfg.get_elb_schema(), "http");
    EXPECT_EQ(cfg.callbackOnLoadNamespaces({ns("global.elb.inside", {{"global.elb.inside.unitdesk", "https://u2:9443"},
                                                                     {"global.elb.inside.selvane", "http://s:81"}})}),
              0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cfg.get_unitdesk_server_addr(), "u2");
    EXPECT_EQ(cfg.get_unitdesk_server_port(), 9443);
    EXPECT_EQ(cfg.get_elb_schema(), "https");
    EXPECT_EQ(cfg.get_selvane_server_addr(), "s");
    EXPECT_EQ(cfg.get_selvane_server_port(), 81);
}

// With "local" the call succeeds without doing anything, and no client is created, so callers must
// expect a null client.
TEST(PsgateConfig, CentreOffMeansNoCentreCall)
{
    TempDir dir;
    PsgateConfig cfg;
    ASSERT_EQ(cfg.load_config(write_yaml(dir, "l.yaml", "configuration_center: local\n")), 0);
    EXPECT_EQ(cfg.load_config_from_apollo(), 0);
    EXPECT_EQ(cfg.get_config_center_client(), nullptr);
}

// Gives each test its own key agent and directory. A fatal failure in SetUp makes gtest skip the
// test body, so no test runs without an agent.
class PsgateConfigSecrets : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(agent.start(), 0) << agent.output(); }
    KeldAgentProcess agent;
    TempDir dir;
};

// One jwt.secret serves as four values: the current and the old secret, for both streams and the
// interface. The fields are encrypted by the running agent, so the clear texts below show that the
// load had them opened.
TEST_F(PsgateConfigSecrets, FileSecretsAreOpenedByTheAgent)
{
    std::string jwt = agent.encrypt_field("stream-and-interface-secret");
    std::string redis = agent.encrypt_field("redis-pass");
    ASSERT_FALSE(jwt.empty());
    ASSERT_FALSE(redis.empty());
    std::string y = "unix:\n  addr: " + agent.socket_path() + "\njwt:\n  secret: " + jwt +
                    "\npaas_redis:\n  ip: 127.0.0.1\n  port: 1\n  passwd: " + redis + "\n";
    PsgateConfig cfg;
    ASSERT_EQ(cfg.load_config(write_yaml(dir, "s.yaml", y)), 0);
    EXPECT_EQ(cfg.get_duv_jwt_stream_current_passwd(), "stream-and-interface-secret");
    EXPECT_EQ(cfg.get_duv_jwt_stream_old_passwd(), "stream-and-interface-secret");
    EXPECT_EQ(cfg.get_duv_jwt_interface_current_encrypt_passwd(), "stream-and-interface-secret");
    EXPECT_EQ(cfg.get_duv_jwt_interface_old_passwd(), "stream-and-interface-secret");
    EXPECT_EQ(cfg.get_paas_redis_pwd(), "redis-pass");
    TolmConfig &shared = cfg;
    EXPECT_EQ(shared.get_paas_redis_passwd_decrypt(), "redis-pass");

    // A separate interface secret keeps player tokens from being service
    // credentials.
    std::string iface = agent.encrypt_field("service-only-secret");
    PsgateConfig cfg2;
    std::string y2 = "unix:\n  addr: " + agent.socket_path() + "\njwt:\n  secret: " + jwt +
                     "\n  interface_secret: " + iface + "\n";
    ASSERT_EQ(cfg2.load_config(write_yaml(dir, "s3.yaml", y2)), 0);
    // Setting interface_secret changes the interface side only; streams keep jwt.secret.
    EXPECT_EQ(cfg2.get_duv_jwt_stream_current_passwd(), "stream-and-interface-secret");
    EXPECT_EQ(cfg2.get_duv_jwt_interface_current_encrypt_passwd(), "service-only-secret");
}

// A field the agent cannot open gives -1, where a broken file gives -2. The node_type of 9 from
// the first file and the empty stream secret show that nothing of the second file was applied.
TEST_F(PsgateConfigSecrets, AFieldTheAgentRefusesFailsTheLoad)
{
    std::string foreign = agent.encrypt_foreign_field("x");
    ASSERT_FALSE(foreign.empty());
    PsgateConfig cfg;
    ASSERT_EQ(cfg.load_config(write_yaml(dir, "ok.yaml", "psgate:\n  node_type: 9\n")), 0);
    std::string y = "unix:\n  addr: " + agent.socket_path() + "\njwt:\n  secret: " + foreign + "\n";
    testing::internal::CaptureStdout();
    EXPECT_EQ(cfg.load_config(write_yaml(dir, "bad.yaml", y)), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("get_decrypt error:"), std::string::npos) << out;
    EXPECT_EQ(cfg.get_duv_node_type(), 9);
    EXPECT_TRUE(cfg.get_duv_jwt_stream_current_passwd().empty());
}

// A first interface secret takes effect at once, but a later one replaces it only after 600
// seconds. The order of the passes matters: i-1 has to be in use before i-2 can be delayed behind
// it.
TEST_F(PsgateConfigSecrets, CentreSecretsAndTheDelayedInterfaceSecret)
{
    ClockedConfig cfg;
    ASSERT_EQ(cfg.load_config(write_yaml(dir, "c.yaml", "unix:\n  addr: " + agent.socket_path() + "\n")), 0);
    // The capture runs until after the failing pass, so the text searched at the end also holds
    // the output of the passes before it.
    testing::internal::CaptureStdout();
    ASSERT_EQ(cfg.callbackOnLoadNamespaces(
                  {ns("paas.redis", {{"paas.redis.auth", agent.encrypt_field("centre-redis")},
                                     {"paas.redis.port", "6400"},
                                     {"paas.redis.addr", "10.9.9.9"}}),
                   ns("paas.jwt.stream", {{"paas.jwt.stream.secret.current", agent.encrypt_field("s-cur")},
                                          {"paas.jwt.stream.secret.old", agent.encrypt_field("s-old")}}),
                   ns("global.jwt.interface", {{"global.jwt.interface.secret.current", agent.encrypt_field("i-1")},
                                               {"global.jwt.interface.secret.old", agent.encrypt_field("i-0")}})}),
              0);
    EXPECT_EQ(cfg.get_paas_redis_ip(), "10.9.9.9");
    EXPECT_EQ(cfg.get_paas_redis_port(), 6400);
    EXPECT_EQ(cfg.get_paas_redis_pwd(), "centre-redis");
    EXPECT_EQ(cfg.get_duv_jwt_stream_current_passwd(), "s-cur");
    EXPECT_EQ(cfg.get_duv_jwt_stream_old_passwd(), "s-old");
    EXPECT_EQ(cfg.get_duv_jwt_interface_current_encrypt_passwd(), "i-1");  // the first one at once

    ASSERT_EQ(cfg.callbackOnLoadNamespaces(
                  {ns("global.jwt.interface", {{"global.jwt.interface.secret.current", agent.encrypt_field("i-2")},
                                               {"global.jwt.interface.secret.old", agent.encrypt_field("i-1")}})}),
              0);
    // Only the current secret is held back; the old one from the same namespace applies
    // immediately.
    EXPECT_EQ(cfg.get_duv_jwt_interface_old_passwd(), "i-1");
    // At 599 seconds the earlier secret still holds, and one second later, at exactly 600, the new
    // one is handed out.
    cfg.now += 599;
    EXPECT_EQ(cfg.get_duv_jwt_interface_current_encrypt_passwd(), "i-1");
    cfg.now += 1;
    EXPECT_EQ(cfg.get_duv_jwt_interface_current_encrypt_passwd(), "i-2");

    // A namespace whose secret the agent refuses fails the pass, names it,
    // and what it would have changed stays.
    EXPECT_EQ(cfg.callbackOnLoadNamespaces(
                  {ns("paas.redis", {{"paas.redis.auth", agent.encrypt_foreign_field("no")},
                                     {"paas.redis.addr", "10.0.0.66"}}),
                   ns("global.elb.inside", {{"global.elb.inside.unitdesk", "never-applied"}})}),
              -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("namespacen_name:paas.redis ,process error"), std::string::npos) << out;
    // Still the address from the first pass, so address and password cannot come from different
    // deliveries.
    EXPECT_EQ(cfg.get_paas_redis_ip(), "10.9.9.9");
    EXPECT_NE(cfg.get_unitdesk_server_addr(), "never-applied");
}

// Ties the shipped sample to the code: a key renamed in only one of the two shows up here. Editing
// these values in the sample means editing this test.
TEST(PsgateConfig, TheSampleConfigurationLoads)
{
    PsgateConfig cfg;
    ASSERT_EQ(cfg.load_config(qorv::test::source_dir() + "/media/psgate/conf/psgate.yaml"), 0);
    EXPECT_EQ(cfg.get_configuration_center(), "local");
    EXPECT_EQ(cfg.get_module_listen_port("tolm"), 7261);
    EXPECT_EQ(cfg.get_unitdesk_server_port(), 18080);
    // Equal to the unitdesk port, as in the test of every key, because both are taken from
    // elb.addr.
    EXPECT_EQ(cfg.get_idc_agent_port(), 18080);
    EXPECT_TRUE(cfg.get_duv_check_ssrc());
    EXPECT_EQ(cfg.ps_values()->apollo_namespaces.size(), 6u);
    EXPECT_EQ(cfg.get_server_data_timeout("down"), 15000);
}
