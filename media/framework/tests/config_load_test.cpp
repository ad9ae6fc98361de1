// Loading the YAML configuration file: every key, its default, its echo and
// the failures that end a load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/tolm_config.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/test_env.h"

using qorv::test::FakeKeyAgent;
using qorv::test::read_file;
using qorv::test::TempDir;
using qorv::test::write_file;

namespace {

// Writes YAML texts to a temp folder, loads them through TolmConfig and checks the getters, the
// trace printed on standard output, the return code and the error log. Most tests append a section
// to the minimal text below, so only that section departs from the defaults. The http section must
// stay last in it, because some cases append indented lines that continue it. The failure cases
// load a good file and then a bad one into the same object, since a failed load must change
// nothing. The ConfigSplit tests call the two splitting helpers directly.
const char kMinimal[] =
    "enable_url_short_token: false\n"
    "playhub:\n"
    "  region: north\n"
    "unix:\n"
    "  addr: /nonexistent/agent.sock\n"
    "http:\n"
    "  addr: 127.0.0.1\n"
    "  listen: 18080\n";

// One TolmConfig lives through a whole test, so repeated load() calls act as reloads of the same
// object. Tests that need untouched defaults for each row build their own TolmConfig instead.
class ConfigLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        // The default error log is relative to the working directory, so it is moved into the temp
        // folder to keep tests apart.
        cfg.set_load_error_log(dir.file("load-config-error.log"));
    }

    // Writes `text` to a file of the temp folder and loads it; the standard
    // output of the load is kept in `out`.
    int load(const std::string &text, const std::string &name = "playhub.yaml")
    {
        std::string path = dir.file(name);
        // An EXPECT, because googletest's ASSERT macros return without a value and cannot be used
        // in a function that returns int.
        EXPECT_TRUE(write_file(path, text));
        ::testing::internal::CaptureStdout();
        int ret = cfg.load_config(path);
        // The capture ends before the function returns, whatever the load gave, because googletest
        // allows only one capture of standard output at a time.
        out = ::testing::internal::GetCapturedStdout();
        return ret;
    }

    // Reads the whole log, which holds a line for each failed load of this test. It comes back
    // empty when no load has failed.
    std::string error_log() const { return read_file(dir.file("load-config-error.log")); }

    TempDir dir{"qorv-config"};
    TolmConfig cfg;
    std::string out;
};

TEST_F(ConfigLoad, MinimalFileTakesEveryDefault)
{
    // Only the keys in the minimal text are given, so apart from those the values below are what a
    // missing key yields.
    ASSERT_EQ(0, load(kMinimal));
    EXPECT_EQ("north", cfg.get_region());
    EXPECT_FALSE(cfg.IsEnableUrlShortToken());
    EXPECT_FALSE(cfg.get_system_deamom());
    EXPECT_EQ("", cfg.get_config_center());
    EXPECT_FALSE(cfg.is_local());  // no configuration_center: the centre is used
    EXPECT_EQ(0, cfg.get_node_type());
    EXPECT_EQ(0, cfg.get_net_type());
    EXPECT_EQ(0, cfg.get_jwt_timeout());
    EXPECT_EQ(-1, cfg.get_thread_pool_size());
    EXPECT_EQ("", cfg.get_service_name());
    EXPECT_EQ("", cfg.get_idc_id());
    EXPECT_EQ("", cfg.get_operator());
    EXPECT_EQ("", cfg.get_agent_api_service_addr());
    EXPECT_EQ(0, cfg.get_agent_api_service_port());
    // Intervals are held in milliseconds while the file gives seconds, so this default equals a
    // report_interval of 60.
    EXPECT_EQ(60000, cfg.get_bandwidth_report_interval());
    EXPECT_EQ(5000, cfg.get_bandwidth_collection_interval());
    EXPECT_EQ(1000, cfg.get_bandwidth_report_queue_maxsize());
    EXPECT_EQ(3, cfg.get_bandwidth_report_retry_maxcount());
    // Held in bytes; the file gives the size in units of 1048576 bytes.
    EXPECT_EQ(4ull * 1024 * 1024, cfg.get_bandwidth_report_stat_file_maxsize());
    EXPECT_FALSE(cfg.enable_flow_stat());
    EXPECT_FALSE(cfg.enable_ops_report());
    EXPECT_EQ("", cfg.get_ops_platform_addr());
    EXPECT_EQ(0, cfg.get_ops_platform_port());
    EXPECT_EQ(60000, cfg.get_ops_uploadinterval());
    EXPECT_EQ("/nonexistent/agent.sock", cfg.get_unix_addr());
    EXPECT_EQ("127.0.0.1", cfg.get_http_server_addr());
    EXPECT_EQ("127.0.0.1", cfg.get_http_listen_addr());
    EXPECT_EQ(18080, cfg.get_http_server_port());
    EXPECT_EQ(18080, cfg.get_http_listen_port());
    // The HTTP token timeout has a default of its own, 120, unlike playhub's jwt_timeout, which
    // stays 0 when absent.
    EXPECT_EQ(120, cfg.get_http_token_timeout());
    EXPECT_EQ("", cfg.get_http_server_cert_path());
    EXPECT_EQ("", cfg.get_http_server_key_path());
    EXPECT_EQ("", cfg.get_http_server_key_passwd_decrypted());
    EXPECT_EQ("service.paas.playhub", cfg.get_apollo_appid());
    EXPECT_EQ("default", cfg.get_apollo_cluster());
    EXPECT_EQ("./", cfg.get_apollo_cache_dir());
    EXPECT_EQ("", cfg.get_apollo_metadata());
    EXPECT_TRUE(cfg.get_apollo_namespaces().empty());
    EXPECT_EQ("", cfg.get_vodserve_server_addr());
    EXPECT_EQ(0, cfg.get_vodserve_server_port());
    EXPECT_EQ("", cfg.get_paas_redis_ip());
    EXPECT_EQ(0, cfg.get_paas_redis_port());
    EXPECT_TRUE(cfg.values()->m_server_cfg.empty());
    EXPECT_TRUE(cfg.values()->m_modules_cfg.empty());

    std::string path;
    // Starting from -1, which is none of the expected values, shows that each output is really
    // written.
    int level = -1, mode = -1, size = -1;
    EXPECT_EQ(0, cfg.get_log_param(path, level, mode, size));
    EXPECT_EQ(".", path);
    EXPECT_EQ(1, level);  // "error"
    EXPECT_EQ(1, mode);   // file
    // 100 * 1048576 bytes, the same result as "size: 100" in the file.
    EXPECT_EQ(104857600, size);
    EXPECT_EQ("", error_log());
}

TEST_F(ConfigLoad, FullFileIsReadAndConverted)
{
    // Nearly every value differs from its default, so a key that was not read would show up as its
    // default below.
    const char text[] =
        "system:\n"
        "  deamon: \"on\"\n"
        "configuration_center: local\n"
        "enable_url_short_token: true\n"
        "playhub:\n"
        "  region: east\n"
        "  node_type: 3\n"
        "  addr_type: 2\n"
        "  jwt_timeout: 90\n"
        "  thread_pool_size: 6\n"
        "  service_name: PLAYHUB\n"
        "  idc_id: idc-7\n"
        "  operator: carrier-x\n"
        "agent_api_service:\n"
        "  agent_service_ip: 10.0.0.9\n"
        "  agent_service_port: 7070\n"
        "bandwidth:\n"
        "  enable: \"on\"\n"
        "  report_interval: 30\n"
        "  queue_maxsize: 500\n"
        "  stat_file_maxsize: 16\n"
        "  retry_maxcount: 5\n"
        "  collection_interval: 2\n"
        "log:\n"
        "  path: /var/log/playhub\n"
        "  level: debug\n"
        "  mode: console\n"
        "  size: 10\n"
        "server:\n"
        "  live:\n"
        "    device_timeout: 10\n"
        "    client_timeout: 20\n"
        "    data_timeout: 40\n"
        "  vod:\n"
        "    client_timeout: 5\n"
        "modules:\n"
        "  rtmp:\n"
        "    listen: 1935\n"
        "    wan_ip: 203.0.113.5\n"
        "    lan_ip: 192.168.1.5\n"
        "    listening_ip: \",192.168.1.5,,0.0.0.0,\"\n"
        "  rtsp:\n"
        "    listen: 8554\n"
        "    wan_ip: 203.0.113.6\n"
        "    lan_ip: 192.168.1.6\n"
        "    listening_ip: 192.168.1.6\n"
        "ops:\n"
        "  enable: \"on\"\n"
        "  addr: ops.example:9100\n"
        "  monitor_addr: mon.example\n"
        "  tags: a=b\n"
        "  upload_interval: 15\n"
        "unix:\n"
        "  addr: /run/keld/agent.sock\n"
        "http:\n"
        "  addr: 0.0.0.0\n"
        "  listen: 8443\n"
        "  token_timeout: 300\n"
        "  cert_path: /etc/playhub/cert.pem\n"
        "  key_path: /etc/playhub/key.pem\n"
        "  key_passwd: \"\"\n"
        "apollo:\n"
        "  appid: my.app\n"
        "  cluster: c1\n"
        "  cache_dir: /var/cache/apollo\n"
        "  meta_addr: apollo.example:8080\n"
        "  namespace:\n"
        "    - paas.jwt.stream\n"
        "    - global.jwt.interface\n"
        "paas_elb_addr: elb.example:9000\n"
        "vodserve:\n"
        "  ip: vod.example\n"
        "  port: 8000\n"
        "redis_address:\n"
        "  ip: 10.0.0.2\n"
        "  port: 6380\n";
    // The captured trace is the failure message, since it shows how far the load got.
    ASSERT_EQ(0, load(text)) << out;
    EXPECT_TRUE(cfg.get_system_deamom());
    EXPECT_EQ("local", cfg.get_config_center());
    EXPECT_TRUE(cfg.is_local());
    EXPECT_TRUE(cfg.IsEnableUrlShortToken());
    EXPECT_EQ("east", cfg.get_region());
    EXPECT_EQ(3, cfg.get_node_type());
    EXPECT_EQ(2, cfg.get_net_type());
    EXPECT_EQ(90, cfg.get_jwt_timeout());
    EXPECT_EQ(6, cfg.get_thread_pool_size());
    EXPECT_EQ("PLAYHUB", cfg.get_service_name());
    EXPECT_EQ("idc-7", cfg.get_idc_id());
    EXPECT_EQ("carrier-x", cfg.get_operator());
    EXPECT_EQ("10.0.0.9", cfg.get_agent_api_service_addr());
    EXPECT_EQ(7070, cfg.get_agent_api_service_port());
    EXPECT_TRUE(cfg.enable_flow_stat());
    // 30 seconds in the file become 30 * 1000 milliseconds.
    EXPECT_EQ(30000, cfg.get_bandwidth_report_interval());
    EXPECT_EQ(500, cfg.get_bandwidth_report_queue_maxsize());
    // 16 in the file becomes 16 * 1048576 = 16777216 bytes.
    EXPECT_EQ(16ull << 20, cfg.get_bandwidth_report_stat_file_maxsize());
    // Counts such as this one and queue_maxsize are kept as read, without scaling.
    EXPECT_EQ(5, cfg.get_bandwidth_report_retry_maxcount());
    EXPECT_EQ(2000, cfg.get_bandwidth_collection_interval());

    std::string path;
    int level = -1, mode = -1, size = -1;
    cfg.get_log_param(path, level, mode, size);
    EXPECT_EQ("/var/log/playhub", path);
    // The names become numbers: debug is level 4 and console is mode 2, against 1 and 1 for the
    // defaults.
    EXPECT_EQ(4, level);
    EXPECT_EQ(2, mode);
    EXPECT_EQ(10 * 1048576, size);

    EXPECT_EQ(10000, cfg.get_server_device_timeout("live"));
    EXPECT_EQ(20000, cfg.get_server_client_timeout("live"));
    EXPECT_EQ(40000, cfg.get_server_data_timeout("live"));
    // The vod entry sets only client_timeout, so its other two timeouts take the default of 30
    // seconds, just as a mode without an entry does.
    EXPECT_EQ(30000, cfg.get_server_device_timeout("vod"));
    EXPECT_EQ(5000, cfg.get_server_client_timeout("vod"));
    EXPECT_EQ(30000, cfg.get_server_data_timeout("talk"));  // no entry: the default

    EXPECT_EQ(1935, cfg.get_module_listen_port("rtmp"));
    EXPECT_EQ("203.0.113.5", cfg.get_module_wan_ip("rtmp"));
    EXPECT_EQ("192.168.1.5", cfg.get_module_lan_ip("rtmp"));
    EXPECT_EQ((std::vector<std::string>{"192.168.1.5", "0.0.0.0"}), cfg.get_listening_list("rtmp"));
    EXPECT_EQ((std::vector<std::string>{"192.168.1.6"}), cfg.get_listening_list("rtsp"));
    EXPECT_EQ(8554, cfg.get_module_listen_port("rtsp"));
    EXPECT_TRUE(cfg.get_listening_list("RTMP").empty());  // names are case-sensitive
    // Asking for a module that the file does not name is no error; it answers an empty address and
    // port 0.
    EXPECT_EQ("", cfg.get_module_lan_ip("hls"));
    EXPECT_EQ(0, cfg.get_module_listen_port("hls"));

    EXPECT_TRUE(cfg.enable_ops_report());
    // ops.addr is one text in the file, split at its colon into the host here and port 9100 below.
    EXPECT_EQ("ops.example", cfg.get_ops_platform_addr());
    EXPECT_EQ(9100, cfg.get_ops_platform_port());
    EXPECT_EQ("mon.example", cfg.get_ops_monitoraddr());
    EXPECT_EQ("a=b", cfg.get_ops_tags());
    EXPECT_EQ(15000, cfg.get_ops_uploadinterval());
    EXPECT_EQ("/run/keld/agent.sock", cfg.get_unix_addr());
    EXPECT_EQ("0.0.0.0", cfg.get_http_server_addr());
    EXPECT_EQ(8443, cfg.get_http_listen_port());
    EXPECT_EQ(300, cfg.get_http_token_timeout());
    EXPECT_EQ("/etc/playhub/cert.pem", cfg.get_http_server_cert_path());
    EXPECT_EQ("/etc/playhub/key.pem", cfg.get_http_server_key_path());
    EXPECT_EQ("my.app", cfg.get_apollo_appid());
    EXPECT_EQ("c1", cfg.get_apollo_cluster());
    EXPECT_EQ("/var/cache/apollo", cfg.get_apollo_cache_dir());
    EXPECT_EQ("apollo.example:8080", cfg.get_apollo_metadata());
    EXPECT_EQ((std::vector<std::string>{"paas.jwt.stream", "global.jwt.interface"}), cfg.get_apollo_namespaces());
    // vodserve.ip is set, so paas_elb_addr is not used.
    EXPECT_EQ("vod.example", cfg.get_vodserve_server_addr());
    EXPECT_EQ(8000, cfg.get_vodserve_server_port());
    EXPECT_EQ("10.0.0.2", cfg.get_paas_redis_ip());
    EXPECT_EQ(6380, cfg.get_paas_redis_port());
}

TEST_F(ConfigLoad, EchoPrintsTheValueAsReadBeforeConversion)
{
    // Both keys are scaled after reading, so the echoed 60 and 100 differ from the stored 60000
    // and 104857600.
    std::string text = std::string(kMinimal) + "bandwidth:\n  report_interval: 60\nlog:\n  size: 100\n";
    ASSERT_EQ(0, load(text));
    EXPECT_EQ(60000, cfg.get_bandwidth_report_interval());
    std::string path;
    int level, mode, size;
    cfg.get_log_param(path, level, mode, size);
    EXPECT_EQ(104857600, size);

    // Each echo line: "load_config:<line>: YAML loading <trace name>: value".
    struct Echo {
        const char *trace_name;
        const char *value;
    };
    // Absent keys are echoed with their defaults, such as "disable" and -1, and the boolean false
    // is printed as 0.
    const Echo echoes[] = {
        {"m_bandwidth_reportinterval", "60"}, {"m_log_size", "100"},  {"m_enableUrlShortToken", "0"},
        {"m_playhub_region", "north"},        {"bandwidth_enable", "disable"}, {"m_http_ipaddr.second", "18080"},
        {"m_log_path", "."},                  {"m_playhub_threadpoolsize", "-1"},
    };
    for (const auto &e : echoes) {
        // The searched text starts after the source line number, which is left out here and
        // checked by itself below.
        std::string tail = std::string(": YAML loading <") + e.trace_name + ">: " + e.value + "\n";
        size_t pos = out.find(tail);
        ASSERT_NE(std::string::npos, pos) << e.trace_name << "\n" << out;
        // Searches back from the match for the previous newline. None is found when the echo is
        // the first line printed, so the next statement treats npos as the start of the output.
        size_t bol = out.rfind('\n', pos);
        std::string head = out.substr(bol == std::string::npos ? 0 : bol + 1, pos - (bol == std::string::npos ? 0 : bol + 1));
        // rfind with position 0 can only match at the start, so this is a prefix test.
        ASSERT_EQ(0u, head.rfind("load_config:", 0)) << head;
        std::string line_no = head.substr(strlen("load_config:"));
        EXPECT_FALSE(line_no.empty());
        // Any digits will do, so code may move within the loader without breaking this test.
        EXPECT_EQ(std::string::npos, line_no.find_first_not_of("0123456789")) << head;
    }
    // Keys without a trace line.
    EXPECT_EQ(std::string::npos, out.find("deamon"));
    // The namespaces are a list and have no single value to echo, so the word must not appear in
    // the trace at all.
    EXPECT_EQ(std::string::npos, out.find("namespace"));
}

TEST_F(ConfigLoad, EncryptedFieldsAreEchoedByAShortPrefixOnly)
{
    const std::string field = "QUJDREVGR0hJSktMTU5PUA==.c2VjcmV0LWNpcGhlci10ZXh0LWJ5dGVz";
    std::string text = std::string(kMinimal) + "jwt_stream:\n  cur_passwd: \"" + field + "\"\nredis_address:\n  passwd: \"" +
                       field + "\"\n";
    // The minimal file names a socket that does not exist and the load still succeeds, so it does
    // not depend on the key agent to open these two fields.
    ASSERT_EQ(0, load(text));
    EXPECT_EQ(std::string::npos, out.find(field));
    // The first eight characters and "..." let a reader tell which value was loaded without
    // printing the field.
    EXPECT_NE(std::string::npos, out.find("<m_jwt_stream_passwd_current_encrypted>: " + field.substr(0, 8) + "...\n"))
        << out;
    // Only the echo is shortened; the stored value is the complete encrypted text.
    EXPECT_EQ(field, cfg.values()->m_jwt_stream_passwd_current_encrypted);
    EXPECT_EQ(field, cfg.values()->m_paas_redis_auth_encrypted);
}

struct FailureCase {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    const char *name;
    std::string text;
    // A fragment is enough: it is searched for anywhere in the error log.
    const char *trace;  // expected in the failure message
};

// Deriving from the fixture gives each case its own folder and TolmConfig, while
// WithParamInterface supplies the text to load.
class ConfigLoadFailure : public ConfigLoad, public ::testing::WithParamInterface<FailureCase> {};

// Removes the first match only and returns the text unchanged if there is none. The line must
// therefore be spelled exactly as in kMinimal or kModules, with indentation and newline; otherwise
// the case loads a good file and fails at the expected -1.
std::string without(const std::string &text, const std::string &line)
{
    std::string out = text;
    size_t pos = out.find(line);
    if (pos != std::string::npos) out.erase(pos, line.size());
    return out;
}

// A complete module entry. The cases below take one required line out of it, and the good file
// uses it whole.
const std::string kModules =
    "modules:\n"
    "  rtmp:\n"
    "    listen: 1935\n"
    "    wan_ip: 1.2.3.4\n"
    "    lan_ip: 10.0.0.1\n"
    "    listening_ip: 10.0.0.1\n";

// The cases cover missing required keys, values of the wrong type, ports outside 0 to 65535,
// address texts without a usable port, and broken syntax. Two overflow only after scaling: 3000000
// seconds are 3000000000 milliseconds, above the int limit of 2147483647, and a log size of 4096
// is 4096 * 1048576 = 4294967296 bytes. ops.addr is required only because ops.enable is "on".
// Loading playhub.yaml is not part of a case: the texts here are written to bad.yaml.
INSTANTIATE_TEST_SUITE_P(
    RequiredKeys, ConfigLoadFailure,
    ::testing::Values(
        FailureCase{"short_token", without(kMinimal, "enable_url_short_token: false\n"),
                    "YAML loading <m_enableUrlShortToken>: IsStrick: true nodename: \"enable_url_short_token\" default: true"},
        FailureCase{"region", without(kMinimal, "  region: north\n"),
                    "YAML loading <m_playhub_region>: IsStrick: true nodename: \"region\" default: \"\""},
        FailureCase{"unix_addr", without(kMinimal, "unix:\n  addr: /nonexistent/agent.sock\n"),
                    "YAML loading <m_unix_host>: IsStrick: true nodename: \"addr\""},
        FailureCase{"http_addr", without(kMinimal, "  addr: 127.0.0.1\n"), "<m_http_ipaddr.first>: IsStrick: true"},
        FailureCase{"http_listen", without(kMinimal, "  listen: 18080\n"), "<m_http_ipaddr.second>: IsStrick: true"},
        FailureCase{"lan_ip", std::string(kMinimal) + without(kModules, "    lan_ip: 10.0.0.1\n"),
                    "<cfg.lan_ip>: IsStrick: true nodename: \"lan_ip\""},
        FailureCase{"listening_ip", std::string(kMinimal) + without(kModules, "    listening_ip: 10.0.0.1\n"),
                    "<ip_list>: IsStrick: true"},
        FailureCase{"ops_addr", std::string(kMinimal) + "ops:\n  enable: \"on\"\n  monitor_addr: m\n  tags: t\n",
                    "YAML loading <ops_addr>: IsStrick: m_enable_ops_report nodename: \"addr\""},
        FailureCase{"short_token_not_bool", without(kMinimal, "enable_url_short_token: false\n") +
                                                "enable_url_short_token: maybe\n",
                    "<m_enableUrlShortToken>"},
        FailureCase{"redis_port_text", std::string(kMinimal) + "redis_address:\n  port: abc\n",
                    "<m_paas_redis_addr.second>: IsStrick: false nodename: \"port\" default: 0"},
        FailureCase{"http_port_too_big", without(kMinimal, "  listen: 18080\n") + "  listen: 70000\n",
                    "<m_http_ipaddr.second>"},
        FailureCase{"http_port_negative", without(kMinimal, "  listen: 18080\n") + "  listen: -1\n",
                    "<m_http_ipaddr.second>"},
        FailureCase{"node_type_text", std::string(kMinimal) + "bandwidth:\n  queue_maxsize: lots\n",
                    "<m_bandwidth_queue_maxsize>"},
        FailureCase{"log_path_map", std::string(kMinimal) + "log:\n  path:\n    a: b\n", "<m_log_path>"},
        FailureCase{"ops_port_text", std::string(kMinimal) + "ops:\n  addr: host:abc\n", "yaml exception: the port of ops.addr"},
        FailureCase{"elb_port_text", std::string(kMinimal) + "paas_elb_addr: \"host:\"\n", "the port of paas_elb_addr"},
        FailureCase{"interval_overflow", std::string(kMinimal) + "bandwidth:\n  report_interval: 3000000\n",
                    "bandwidth.report_interval is out of range"},
        FailureCase{"log_size_overflow", std::string(kMinimal) + "log:\n  size: 4096\n", "log.size is out of range"},
        FailureCase{"syntax", std::string(kMinimal) + "http: [unclosed\n", "load config file failed"}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

TEST_P(ConfigLoadFailure, EndsTheLoadWithItsMessage)
{
    // A good file first: a failed load must leave it in force.
    ASSERT_EQ(0, load(std::string(kMinimal) + kModules, "good.yaml"));
    // Confirms the starting state, as the checks at the end mean nothing unless these values were
    // in force before the bad file.
    ASSERT_EQ(1935, cfg.get_module_listen_port("rtmp"));

    std::string path = dir.file("bad.yaml");
    ASSERT_TRUE(write_file(path, GetParam().text));
    ::testing::internal::CaptureStdout();
    // Loads into the same cfg as the good file, so any value written before the failure would show
    // below.
    EXPECT_EQ(-1, cfg.load_config(path));
    std::string printed = ::testing::internal::GetCapturedStdout();

    std::string log = error_log();
    // The log holds this one failure, since the good load wrote nothing to it.
    EXPECT_NE(std::string::npos, log.find(GetParam().trace)) << log;
    EXPECT_NE(std::string::npos, log.find("load config file failed, ")) << log;
    EXPECT_NE(std::string::npos, log.find("yaml exception: ")) << log;
    EXPECT_EQ('[', log[0]);
    EXPECT_EQ('\n', log.back());
    // The same message is printed.
    EXPECT_NE(std::string::npos, printed.find(log)) << printed;
    // The configuration is the one loaded before.
    EXPECT_EQ("north", cfg.get_region());
    EXPECT_EQ(18080, cfg.get_http_listen_port());
    // Most of the bad files have no modules section, so there 1935 can come only from the good
    // file. It shows that the old values stay as a whole, not just for keys read before the
    // failure.
    EXPECT_EQ(1935, cfg.get_module_listen_port("rtmp"));
}

TEST_F(ConfigLoad, MissingFileFailsAndAppendsToTheErrorLogInTheWorkingDirectory)
{
    // The default location is relative to the working directory.
    TolmConfig plain;
    // A separate object is used because SetUp has already moved the log of cfg elsewhere.
    EXPECT_EQ("./load-config-error.log", plain.get_load_error_log());
    char old_cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(old_cwd, sizeof(old_cwd)));
    // The working directory belongs to the whole process, so the old one is saved first and
    // restored before the results are checked.
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    ::testing::internal::CaptureStdout();
    int first = plain.load_config(dir.file("missing.yaml"));
    // The second failure must add to the log and not overwrite it.
    int second = plain.load_config(dir.file("missing.yaml"));
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, chdir(old_cwd));

    EXPECT_EQ(-1, first);
    EXPECT_EQ(-1, second);
    std::string log = read_file(dir.file("load-config-error.log"));
    // Two failures, two lines, each with the reader's message.
    size_t n1 = log.find("bad file");
    ASSERT_NE(std::string::npos, n1) << log;
    EXPECT_NE(std::string::npos, log.find("bad file", n1 + 1)) << log;
    // One newline for each failure: the message spans a single line.
    EXPECT_EQ(2, std::count(log.begin(), log.end(), '\n'));
    EXPECT_NE(std::string::npos, printed.find("load config file failed"));
}

TEST_F(ConfigLoad, MessageIsCutAt1023Characters)
{
    // Longer than the limit by itself, so the message is cut wherever the region text begins in
    // it.
    std::string long_region(3000, 'r');
    // A region that is a mapping fails; its trace stays short, so make the
    // message long through the ops address instead.
    std::string text = std::string(kMinimal) + "ops:\n  addr: \"h:" + long_region + "\"\n";
    // The part after the colon is no number, so the load fails and the message repeats the long
    // text.
    ASSERT_EQ(-1, load(text));
    std::string log = error_log();
    // The newline counts towards the limit: 1022 characters of text and then the newline, so a cut
    // message still ends its line.
    EXPECT_EQ(1023u, log.size());
    EXPECT_EQ('\n', log.back());
}

TEST_F(ConfigLoad, OpsOffLoadsWithoutItsAddress)
{
    // The same section with "on" fails for want of addr, as the ops_addr case shows. Switched off,
    // the missing address is read as empty with port 0.
    ASSERT_EQ(0, load(std::string(kMinimal) + "ops:\n  enable: \"off\"\n  monitor_addr: m\n"));
    EXPECT_FALSE(cfg.enable_ops_report());
    EXPECT_EQ("", cfg.get_ops_platform_addr());
    EXPECT_EQ(0, cfg.get_ops_platform_port());
}

TEST_F(ConfigLoad, FlagsTakeOnlyTheirExactText)
{
    struct Case {
        const char *yaml;
        bool flow;
        bool local;
    };
    // Only "on" and "local" count, in lower case. Other words, such as "enable" or "Local", are
    // accepted without an error and leave the flag false.
    const Case cases[] = {
        {"bandwidth:\n  enable: enable\n", false, false},
        {"bandwidth:\n  enable: \"on\"\n", true, false},
        {"bandwidth:\n  enable: \"ON\"\n", false, false},
        {"configuration_center: local\n", false, true},
        {"configuration_center: apollo\n", false, false},
        {"configuration_center: \"\"\n", false, false},
        {"configuration_center: Local\n", false, false},
    };
    for (const auto &c : cases) {
        // A new object for each row, so that a flag set by one row cannot carry over into the
        // next.
        TolmConfig one;
        one.set_load_error_log(dir.file("load-config-error.log"));
        std::string path = dir.file("flags.yaml");
        ASSERT_TRUE(write_file(path, std::string(kMinimal) + c.yaml));
        ::testing::internal::CaptureStdout();
        int ret = one.load_config(path);
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(0, ret) << c.yaml;
        EXPECT_EQ(c.flow, one.enable_flow_stat()) << c.yaml;
        EXPECT_EQ(c.local, one.is_local()) << c.yaml;
    }
}

TEST_F(ConfigLoad, DaemonFlag)
{
    // The order of these loads matters: this one sets the flag, so that the next can show it being
    // kept.
    ASSERT_EQ(0, load(std::string(kMinimal) + "system:\n  deamon: \"on\"\n"));
    EXPECT_TRUE(cfg.get_system_deamom());
    // No `system` section: the flag stays as it was.
    ASSERT_EQ(0, load(kMinimal));
    EXPECT_TRUE(cfg.get_system_deamom());
    // A section without "on" turns it off.
    ASSERT_EQ(0, load(std::string(kMinimal) + "system:\n  deamon: yes\n"));
    EXPECT_FALSE(cfg.get_system_deamom());
    // A section that lacks the key counts as "off", unlike a file that lacks the section.
    ASSERT_EQ(0, load(std::string(kMinimal) + "system:\n  other: 1\n"));
    EXPECT_FALSE(cfg.get_system_deamom());
}

TEST_F(ConfigLoad, PlaybackServiceAddressFallsBackToTheElbAddress)
{
    struct Case {
        const char *yaml;
        const char *host;
        uint16_t port;
    };
    // The port text is read as a leading number: " +8081tail" gives 8081 and "1:2" gives 1. It is
    // then cut to 16 bits without an error, so 70000 becomes 4464 and -1 becomes 65535, whereas
    // http.listen refuses such values. vodserve.ip decides the source of both parts: with it, a
    // missing vodserve.port is 0 and not the 9 of the other address; without it, vodserve.port is
    // ignored.
    const Case cases[] = {
        {"paas_elb_addr: elb.local\n", "elb.local", 0},
        {"paas_elb_addr: \"elb.local:8080\"\n", "elb.local", 8080},
        {"paas_elb_addr: \"elb.local: +8081tail\"\n", "elb.local", 8081},
        {"paas_elb_addr: \"elb.local:70000\"\n", "elb.local", (uint16_t)(70000 & 0xffff)},
        {"paas_elb_addr: \"elb.local:-1\"\n", "elb.local", 65535},
        {"paas_elb_addr: \"elb.local:1:2\"\n", "elb.local", 1},
        {"paas_elb_addr: elb.local:9\nvodserve:\n  ip: vod.local\n", "vod.local", 0},
        {"paas_elb_addr: elb.local:9\nvodserve:\n  ip: vod.local\n  port: 7\n", "vod.local", 7},
        {"paas_elb_addr: elb.local:9\nvodserve:\n  port: 7\n", "elb.local", 9},
    };
    for (const auto &c : cases) {
        // A new object for each row keeps an address from an earlier row out of the result.
        TolmConfig one;
        one.set_load_error_log(dir.file("load-config-error.log"));
        std::string path = dir.file("elb.yaml");
        ASSERT_TRUE(write_file(path, std::string(kMinimal) + c.yaml));
        ::testing::internal::CaptureStdout();
        int ret = one.load_config(path);
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(0, ret) << c.yaml;
        EXPECT_EQ(c.host, one.get_vodserve_server_addr()) << c.yaml;
        EXPECT_EQ(c.port, one.get_vodserve_server_port()) << c.yaml;
    }
}

// The admission limits of unidentified connections: not configured (-1,
// the server keeps its own), a limit, 0 for none; a negative one fails the
// load.
TEST_F(ConfigLoad, UnidentifiedLimits)
{
    struct Case {
        const char *name;
        const char *text;
        // For a failing row only "not 0" is checked, so its -2 is a marker and not the expected
        // code, and its two limits are not compared.
        int ret, total, per_addr;
    } cases[] = {
        {"absent", "", 0, -1, -1},
        {"both", "unidentified_limits:\n  total: 2048\n  per_addr: 16\n", 0, 2048, 16},
        {"per address only", "unidentified_limits:\n  per_addr: 8\n", 0, -1, 8},
        {"no limit", "unidentified_limits:\n  total: 0\n  per_addr: 0\n", 0, 0, 0},
        {"negative", "unidentified_limits:\n  per_addr: -5\n", -2, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The "absent" row needs an object that has never been loaded, or it could see the limits
        // of another row.
        TolmConfig fresh;
        fresh.set_load_error_log(dir.file("load-config-error.log"));
        std::string path = dir.file(std::string("limits-") + c.name + ".yaml");
        ASSERT_TRUE(write_file(path, std::string(kMinimal) + c.text));
        ::testing::internal::CaptureStdout();
        int ret = fresh.load_config(path);
        out = ::testing::internal::GetCapturedStdout();
        if (c.ret != 0) {
            EXPECT_NE(ret, 0);
            // The capture has already ended at this point, so leaving the row early does not
            // disturb the next one.
            continue;
        }
        ASSERT_EQ(ret, 0) << out;
        EXPECT_EQ(fresh.get_unidentified_total(), c.total);
        // The two limits are independent: with only per_addr given, total stays at -1.
        EXPECT_EQ(fresh.get_unidentified_per_addr(), c.per_addr);
    }
}

TEST(ConfigSplit, HostAndPort)
{
    struct Case {
        const char *text;
        int ret;
        const char *host;
        uint16_t port;
    };
    // Without a colon the port is 0. A number must fit an int and is then cut to 16 bits: 65536
    // gives 0, 2147483647 gives 65535, and 2147483648 fails. Spaces and tabs before the number are
    // skipped and text after it is ignored, but a colon followed by no digits is a failure.
    const Case cases[] = {
        {"", 0, "", 0},
        {"a", 0, "a", 0},
        {"a:1", 0, "a", 1},
        {":80", 0, "", 80},
        {"a: \t 12x", 0, "a", 12},
        {"a:65536", 0, "a", 0},
        {"a:2147483647", 0, "a", 65535},
        {"a:2147483648", -1, "", 0},
        {"a:", -1, "", 0},
        {"a:x1", -1, "", 0},
        {"a:+", -1, "", 0},
        {"[::1]:80", -1, "", 0},  // the first ":" splits: ":1]:80" is no port
    };
    for (const auto &c : cases) {
        // Starting values that no row expects, so that an output left unwritten on success is
        // noticed.
        std::string host = "unset";
        uint16_t port = 4242;
        int ret = tolm_split_host_port(c.text, host, port);
        EXPECT_EQ(c.ret, ret) << c.text;
        // After a failure host and port are not checked, so the tests promise nothing about them
        // and callers should look at the return value first.
        if (ret == 0 && c.ret == 0) {
            EXPECT_EQ(c.host, host) << c.text;
            EXPECT_EQ(c.port, port) << c.text;
        }
    }
}

TEST(ConfigSplit, ListeningList)
{
    struct Case {
        const char *text;
        std::vector<std::string> list;
    };
    // Empty pieces vanish, so "," gives an empty list and not two empty names.
    const Case cases[] = {
        {"", {}},
        {",", {}},
        {"a", {"a"}},
        {",a,,b,", {"a", "b"}},
        {" a , b", {" a ", " b"}},  // nothing is trimmed
    };
    for (const auto &c : cases) EXPECT_EQ(c.list, tolm_split_listening_list(c.text)) << c.text;
}

TEST_F(ConfigLoad, RedisPortWithoutValueIsZeroWithoutTraceLine)
{
    // A key with nothing after the colon is a YAML null, which is taken as port 0. Text such as
    // "abc" in the same place ends the load, as the redis_port_text case shows.
    ASSERT_EQ(0, load(std::string(kMinimal) + "redis_address:\n  ip: 10.1.1.1\n  port:\n"));
    EXPECT_EQ("10.1.1.1", cfg.get_paas_redis_ip());
    EXPECT_EQ(0, cfg.get_paas_redis_port());
    // The missing trace line is the visible difference from a port that is given as 0 or left to
    // its default.
    EXPECT_EQ(std::string::npos, out.find("<m_paas_redis_addr.second>")) << out;
    EXPECT_NE(std::string::npos, out.find("<m_paas_redis_addr.first>: 10.1.1.1"));
}

TEST_F(ConfigLoad, EmptyTextValueIsTheEmptyText)
{
    // Both an empty value and "~" are YAML nulls. A key that is present but null gives the empty
    // text and not the default, so the path becomes "" instead of ".".
    ASSERT_EQ(0, load(std::string(kMinimal) + "log:\n  path:\n  level: ~\nconfiguration_center:\n"));
    std::string path = "unset";
    int level, mode, size;
    cfg.get_log_param(path, level, mode, size);
    EXPECT_EQ("", path);
    EXPECT_EQ(1, level);  // "" is no level name
    EXPECT_EQ("", cfg.get_config_center());
}

TEST_F(ConfigLoad, UnknownLevelNameGivesLevelOne)
{
    struct Case {
        const char *name;
        int level;
        const char *kept;  // the level the configuration holds
    };
    // Names are matched exactly and in lower case: "DEBUG" is as unknown as "trace". Both give
    // level 1 and are stored as "error".
    const Case cases[] = {{"nolog", 0, "nolog"}, {"error", 1, "error"}, {"warn", 2, "warn"},
                          {"info", 3, "info"},   {"debug", 4, "debug"}, {"DEBUG", 1, "error"},
                          {"trace", 1, "error"}, {"", 1, "error"}};
    for (const auto &c : cases) {
        // The same object is loaded again for every row, so a level kept from the previous row
        // would show as a mismatch.
        ASSERT_EQ(0, load(std::string(kMinimal) + "log:\n  level: \"" + c.name + "\"\n"));
        std::string path;
        int level = -1, mode, size;
        cfg.get_log_param(path, level, mode, size);
        EXPECT_EQ(c.level, level) << c.name;
        // An unknown name is held as the level it stands for, so that a
        // later re-read of the level compares against the level in effect.
        EXPECT_EQ(c.kept, cfg.values()->m_log_level) << c.name;
    }
    // In effect "error" (from "DEBUG"): a file now naming "error" is no
    // change of level.
    ASSERT_EQ(0, load(std::string(kMinimal) + "log:\n  level: DEBUG\n"));
    // Rewrites the file that load() has just read, under its default name, without loading it.
    // log_level_changed() must find the new text there by itself.
    ASSERT_TRUE(write_file(dir.file("playhub.yaml"), std::string(kMinimal) + "log:\n  level: error\n"));
    ::testing::internal::CaptureStdout();
    // -1 means no change. Had "DEBUG" been stored as written, comparing it with "error" would
    // report one.
    EXPECT_EQ(-1, cfg.log_level_changed());
    ::testing::internal::GetCapturedStdout();
}

TEST_F(ConfigLoad, NamespaceListIsReadOnlyFromASequence)
{
    // A single text in place of a list is ignored without failing the load, so the list is simply
    // empty.
    ASSERT_EQ(0, load(std::string(kMinimal) + "apollo:\n  namespace: paas.jwt.stream\n"));
    EXPECT_TRUE(cfg.get_apollo_namespaces().empty());
    // The flow form [a, b] is a sequence just like the dashed lines in the full file.
    ASSERT_EQ(0, load(std::string(kMinimal) + "apollo:\n  namespace: [a, b]\n"));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), cfg.get_apollo_namespaces());
    // A reload replaces the list instead of growing it.
    ASSERT_EQ(0, load(std::string(kMinimal) + "apollo:\n  namespace: [a, b]\n"));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), cfg.get_apollo_namespaces());
}

TEST_F(ConfigLoad, DuplicateModeKeepsTheFirstEntry)
{
    // YAML asks for unique keys, but a repeated one does not end this load. The first entry wins,
    // so the result is 1000 and not 2000.
    ASSERT_EQ(0, load(std::string(kMinimal) + "server:\n  live:\n    device_timeout: 1\n  live:\n    device_timeout: 2\n"));
    EXPECT_EQ(1000, cfg.get_server_device_timeout("live"));
}

TEST_F(ConfigLoad, EmptyKeyPassphraseMakesNoKeyAgentCall)
{
    FakeKeyAgent agent;
    // The agent is running and reachable, so a count of 0 below means that no call was made, not
    // that one failed.
    ASSERT_EQ(0, agent.start());
    std::string text = std::string("enable_url_short_token: false\nplayhub:\n  region: r\nunix:\n  addr: ") +
                       agent.socket_path() + "\nhttp:\n  addr: a\n  listen: 1\n  key_passwd: \"\"\n";
    ASSERT_EQ(0, load(text));
    EXPECT_EQ(0, agent.request_count());
    EXPECT_EQ("", cfg.get_http_server_key_passwd_decrypted());
}

TEST_F(ConfigLoad, KeyPassphraseIsOpenedAtEachLoad)
{
    FakeKeyAgent agent;
    ASSERT_EQ(0, agent.start());
    // The text ends inside the http section, so an indented key_passwd line can be appended to it.
    std::string base = std::string("enable_url_short_token: false\nplayhub:\n  region: r\nunix:\n  addr: ") +
                       agent.socket_path() + "\nhttp:\n  addr: a\n  listen: 1\n";
    // The fake agent encrypts the phrase itself, so it is able to open the field again during the
    // load.
    ASSERT_EQ(0, load(base + "  key_passwd: \"" + agent.encrypt_field("tls-pass-1") + "\"\n"));
    EXPECT_EQ(1, agent.request_count());
    EXPECT_EQ("tls-pass-1", cfg.get_http_server_key_passwd_decrypted());
    // The request names the configuration key that the secret belongs to.
    EXPECT_NE(std::string::npos, agent.last_request().find("\"key\":\"key_passwd\""));
    // The opened phrase must not reach the trace on standard output.
    EXPECT_EQ(std::string::npos, out.find("tls-pass-1"));

    ASSERT_EQ(0, load(base + "  key_passwd: \"" + agent.encrypt_field("tls-pass-2") + "\"\n"));
    // The count grows with every load that has a phrase: the opened text is not reused from the
    // load before.
    EXPECT_EQ(2, agent.request_count());
    EXPECT_EQ("tls-pass-2", cfg.get_http_server_key_passwd_decrypted());

    // Emptied: the opened pass phrase stays as it was, no call.
    ASSERT_EQ(0, load(base));
    EXPECT_EQ(2, agent.request_count());
    EXPECT_EQ("tls-pass-2", cfg.get_http_server_key_passwd_decrypted());

    // A pass phrase the agent cannot open fails the load and keeps the
    // previous configuration.
    std::string foreign = FakeKeyAgent::encrypt_field_with_key(std::string(32, 'k'), "x", true);
    // The count of requests is not checked here, only that the failure leaves the phrase opened
    // earlier in force.
    EXPECT_EQ(-1, load(base + "  key_passwd: \"" + foreign + "\"\n"));
    EXPECT_EQ("tls-pass-2", cfg.get_http_server_key_passwd_decrypted());
    EXPECT_NE(std::string::npos, error_log().find("http.key_passwd could not be opened"));
    // The two texts go to different places: the error log names the key, while this line appears
    // on standard output.
    EXPECT_NE(std::string::npos, out.find("key_passwd get_decrypt passwd error, exit!"));
}

}  // namespace
