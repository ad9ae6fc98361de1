// The section readers of the media servers' configuration: each section read
// from a table of YAML texts (absent, empty, null, wrong type, out of range)
// over the defaults handed in, and the framework's snapshot built from the
// sections.
#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "config/config_sections.h"
#include "config/tolm_config.h"

using namespace sections;

namespace {

// What one read gave: the record as text, or "error: <message>".
template <typename Read>
std::string outcome(Read read)
{
    // A section's own error keeps its message, because the tables check its wording. An exception
    // from the YAML library becomes a fixed word, so the expected values do not depend on the
    // library's text.
    try {
        return read();
    } catch (const SectionError &e) {
        return std::string("error: ") + e.what();
    } catch (const YAML::Exception &) {
        return "error: yaml";
    }
}

std::string text(const LogSection &s)
{
    return s.path + "|" + std::to_string(s.level) + "|" + std::to_string(s.mode) + "|" + std::to_string(s.size);
}

TEST(ConfigSections, LogSection)
{
    // No value here equals a default, which shows where a result came from: a missing path falls
    // back to this record, but level, mode and size go to 1, 1 and 104857600 instead of 4, 2 and
    // 5.
    LogSection previous;
    previous.path = "/prev";
    previous.level = 4;
    previous.mode = 2;
    previous.size = 5;
    // The size is given in units of 1048576 bytes: 2 becomes 2097152, and 2047 becomes 2146435072.
    // 2048 would be 2147483648, one more than a signed 32-bit integer holds, and is refused. A key
    // with a null value empties the path but gives the defaults for the rest. Level names match in
    // any case unless exact names are asked for, where INFO falls back to 1; the mode name Console
    // is not recognised.
    struct Case {
        const char *yaml;
        const char *expect;
        bool exact = false;  // LogRules::exact_level_names
    } cases[] = {
        {"{}", "/prev|1|1|104857600"},
        {"path: /var/log\nlevel: INFO\nmode: console\nsize: 2", "/var/log|3|2|2097152"},
        {"level: INFO", "/prev|1|1|104857600", true},
        {"level: info", "/prev|3|1|104857600", true},
        {"level: Debug", "/prev|1|1|104857600", true},
        {"level:", "/prev|1|1|104857600", true},
        {"path:\nlevel:\nmode:\nsize:", "|1|1|104857600"},
        {"level: verbose\nmode: Console", "/prev|1|1|104857600"},
        {"level: nolog", "/prev|0|1|104857600"},
        {"size: 2047", "/prev|1|1|2146435072"},
        {"size: 2048", "error: log.size is out of range"},
        {"size: -1", "error: log.size is out of range"},
        {"size: ten", "error: yaml"},
    };
    for (const Case &k : cases) {
        YAML::Node n = YAML::Load(k.yaml);
        // Built anew for each row, so the exact flag of one row does not reach the next.
        LogRules rules;
        rules.exact_level_names = k.exact;
        EXPECT_EQ(outcome([&] { return text(LogSection::read(n, previous, rules)); }), k.expect)
            << k.yaml << (k.exact ? " (exact names)" : "");
    }
    // No section at all, or a plain value: all defaults.
    EXPECT_EQ(text(LogSection::read(YAML::Node(), previous)), "/prev|1|1|104857600");
    EXPECT_EQ(text(LogSection::read(YAML::Load("plain"), previous)), "/prev|1|1|104857600");
}

TEST(ConfigSections, HttpApiAndClusterAgentAndTokenRedis)
{
    HttpApiSection http_defaults;
    // Only the port is set by the caller; the 120 expected for token_timeout is the record's own
    // default.
    http_defaults.port = 20397;
    // Key names are a parameter because the same section is spelled in two ways. With these keys
    // the port is read from "port", which the default keys ignore in favour of "listen".
    HttpApiSection::Keys other_keys;
    other_keys.port = "port";
    auto http = [](const HttpApiSection &s) {
        return s.addr + "|" + std::to_string(s.port) + "|" + std::to_string(s.token_timeout) + "|" + s.cert_path + "|" +
               s.key_path + "|" + s.key_passwd_enc;
    };
    // 70000 does not fit a port and already fails in the conversion, so it gives the YAML error
    // and not a range message as log.size does. A null listen counts as missing and keeps 20397.
    struct Case {
        const char *yaml;
        bool other;
        const char *expect;
    } cases[] = {
        {"{}", false, "|20397|120|||"},
        {"addr: 10.0.0.1\nlisten: 9000\ntoken_timeout: 30\ncert_path: /c\nkey_path: /k\nkey_passwd: enc", false,
         "10.0.0.1|9000|30|/c|/k|enc"},
        {"listen:", false, "|20397|120|||"},
        {"port: 9000", false, "|20397|120|||"},
        {"port: 9000", true, "|9000|120|||"},
        {"listen: 70000", false, "error: yaml"},
        {"listen: [1, 2]", false, "error: yaml"},
        {"token_timeout: soon", false, "error: yaml"},
    };
    for (const Case &k : cases) {
        YAML::Node n = YAML::Load(k.yaml);
        EXPECT_EQ(outcome([&] { return http(HttpApiSection::read(n, http_defaults, k.other ? other_keys : HttpApiSection::Keys{})); }),
                  k.expect)
            << k.yaml;
    }

    ClusterAgentSection agent_defaults{"", 12000};
    // A missing section returns the caller's defaults and does not throw.
    EXPECT_EQ(ClusterAgentSection::read(YAML::Node(), agent_defaults).port, 12000);
    ClusterAgentSection a = ClusterAgentSection::read(YAML::Load("agent_service_ip: 1.2.3.4\nagent_service_port: 80"),
                                                      agent_defaults);
    EXPECT_EQ(a.ip + ":" + std::to_string(a.port), "1.2.3.4:80");
    EXPECT_EQ(outcome([] { return std::to_string(ClusterAgentSection::read(YAML::Load("agent_service_port: -3"), {}).port); }),
              "error: yaml");

    TokenRedisSection r = TokenRedisSection::read(YAML::Load("ip: r.inner\nport: 6390\npasswd: enc"), {"x", 6379, "old"});
    EXPECT_EQ(r.ip + ":" + std::to_string(r.port) + ":" + r.passwd_enc, "r.inner:6390:enc");
    // Null and missing differ here: the null password replaces "old" with an empty text, while the
    // absent ip and port keep their defaults.
    r = TokenRedisSection::read(YAML::Load("passwd:"), {"x", 6379, "old"});
    EXPECT_EQ(r.ip + ":" + std::to_string(r.port) + ":" + r.passwd_enc, "x:6379:");
}

TEST(ConfigSections, ModulesAndPlayModes)
{
    // A comma follows each address, so the number of commas is the length of the list and an empty
    // list leaves nothing before the first bar.
    auto module = [](const ModuleSection &m) {
        std::string list;
        for (const std::string &ip : m.listening) list += ip + ",";
        return list + "|" + m.wan_ip + "|" + m.lan_ip + "|" + std::to_string(m.listen);
    };
    const ModuleSection::Keys plain;
    ModuleSection::Keys once;
    once.drop_repeats = true;
    ModuleSection::Keys listen_ip;
    listen_ip.listening = "listen_ip";
    struct ModuleCase {
        const char *yaml;
        // A reference to one of the key sets above, which must therefore outlive the table.
        const ModuleSection::Keys &keys;
        const char *expect;
    } modules[] = {
        {"{}", plain, "|||0"},
        {"listening_ip: \"0.0.0.0,,0.0.0.0,10.1.1.1\"\nwan_ip: w\nlan_ip: l\nlisten: 8080", plain,
         "0.0.0.0,0.0.0.0,10.1.1.1,|w|l|8080"},
        {"listening_ip: \"0.0.0.0,,0.0.0.0,10.1.1.1\"", once, "0.0.0.0,10.1.1.1,|||0"},
        {"listen_ip: 10.0.0.1\nlistening_ip: 10.0.0.2", listen_ip, "10.0.0.1,|||0"},
        {"listening_ip:", plain, "|||0"},
        {"listen: abc", plain, "error: yaml"},
    };
    for (const ModuleCase &k : modules) {
        YAML::Node n = YAML::Load(k.yaml);
        EXPECT_EQ(outcome([&] { return module(ModuleSection::read(n, {}, k.keys)); }), k.expect) << k.yaml;
    }

    auto times = [](const PlayModeTimeouts &t) {
        return std::to_string(t.device_timeout) + "|" + std::to_string(t.client_timeout) + "|" +
               std::to_string(t.data_timeout);
    };
    // These defaults are already in milliseconds, while the file gives seconds: 5 in the YAML is
    // read as 5000.
    PlayModeTimeouts dash_defaults{30000, 30000, 15000};
    const PlayModeTimeouts::Keys plain_keys;
    PlayModeTimeouts::Keys device_data;
    // Renames just one key. With it data_timeout is ignored and the default of 15000 stays.
    device_data.data = "device_data_timeout";
    // 3000000 seconds would be 3000000000 milliseconds, beyond a signed 32-bit integer, so it is
    // refused before it can overflow. The message names the key that was really read,
    // device_data_timeout in the renamed case.
    struct ModeCase {
        const char *yaml;
        const PlayModeTimeouts::Keys &keys;
        const char *expect;
    } modes[] = {
        {"{}", plain_keys, "30000|30000|15000"},
        {"device_timeout: 5\nclient_timeout: 6\ndata_timeout: 7", plain_keys, "5000|6000|7000"},
        {"data_timeout: 7", device_data, "30000|30000|15000"},
        {"device_data_timeout: 7", device_data, "30000|30000|7000"},
        {"client_timeout:", plain_keys, "30000|30000|15000"},
        {"client_timeout: 3000000", plain_keys, "error: server.live.client_timeout is out of range"},
        {"device_data_timeout: -1", device_data, "error: server.live.device_data_timeout is out of range"},
        {"device_timeout: soon", plain_keys, "error: yaml"},
    };
    for (const ModeCase &k : modes) {
        YAML::Node n = YAML::Load(k.yaml);
        // The "server.live" argument is used for messages; the node passed in is already the
        // section itself.
        EXPECT_EQ(outcome([&] { return times(PlayModeTimeouts::read(n, dash_defaults, "server.live", k.keys)); }),
                  k.expect)
            << k.yaml;
    }
}

TEST(ConfigSections, KeyAgentAndCentre)
{
    EXPECT_EQ(KeyAgentSection::read(YAML::Load("addr: /run/keld.sock"), {"/old"}).unix_addr, "/run/keld.sock");
    EXPECT_EQ(KeyAgentSection::read(YAML::Node(), {"/old"}).unix_addr, "/old");
    EXPECT_EQ(outcome([] {
                  // The slash and 108 letters make 109 bytes, one more than the limit.
                  return KeyAgentSection::read(YAML::Load("addr: /" + std::string(108, 'a')), {}).unix_addr;
              }),
              "error: unix.addr is longer than 108 bytes");

    // Names are put in brackets so that one empty name, shown as [], can be told from an empty
    // list, which shows nothing.
    auto centre = [](const CentreSection &c) {
        std::string names;
        for (const std::string &n : c.namespaces) names += "[" + n + "]";
        return c.configuration_center + "|" + c.appid + "|" + c.cluster + "|" + c.cache_dir + "|" + c.meta_addr + "|" +
               names + "|" + (c.is_local() ? "local" : "centre");
    };
    CentreSection previous{"apollo", "app0", "c0", "/cache", "meta:1", {"n0"}};
    // For the namespace list, a plain value such as "one" is ignored and n0 stays, but an empty
    // list does replace it. A null entry is the caller's choice: kept as an empty name it gives
    // [x][][y], and as the end of the list it gives [x]. Only a centre named "local" counts as
    // local mode.
    struct Case {
        const char *yaml;
        CentreSection::NullName null_name;
        const char *expect;
    } cases[] = {
        {"{}", CentreSection::NullName::Empty, "apollo|app0|c0|/cache|meta:1|[n0]|centre"},
        {"configuration_center: local", CentreSection::NullName::Empty, "local|app0|c0|/cache|meta:1|[n0]|local"},
        {"apollo:\n  appid: a\n  cluster: c\n  cache_dir: d\n  meta_addr: m\n  namespace: [x, y]",
         CentreSection::NullName::Empty, "apollo|a|c|d|m|[x][y]|centre"},
        {"apollo:\n  namespace: [x, ~, y]", CentreSection::NullName::Empty, "apollo|app0|c0|/cache|meta:1|[x][][y]|centre"},
        {"apollo:\n  namespace: [x, ~, y]", CentreSection::NullName::EndsTheList,
         "apollo|app0|c0|/cache|meta:1|[x]|centre"},
        {"apollo:\n  namespace: one", CentreSection::NullName::Empty, "apollo|app0|c0|/cache|meta:1|[n0]|centre"},
        {"apollo:\n  namespace: []", CentreSection::NullName::Empty, "apollo|app0|c0|/cache|meta:1||centre"},
        {"apollo:\n  namespace: [[nested]]", CentreSection::NullName::Empty, "error: yaml"},
    };
    for (const Case &k : cases) {
        YAML::Node n = YAML::Load(k.yaml);
        EXPECT_EQ(outcome([&] { return centre(CentreSection::read(n, previous, k.null_name)); }), k.expect) << k.yaml;
    }
}

// The framework's getters answer what the sections hold.
class SectionsConfig : public TolmConfig {
public:
    // Works on a copy of the current values and publishes it as a whole, so anyone holding the
    // former snapshot keeps an unchanged one.
    void take(const MediaSections &s)
    {
        auto v = std::make_shared<Values>(*values());
        apply_sections(s, *v);
        publish_values(v);
    }
};

TEST(ConfigSections, TheFrameworksGettersReadTheSections)
{
    MediaSections s;
    // The size here is in bytes and comes back as 2048: the multiplication belongs to reading the
    // YAML, not to the getters.
    s.log = LogSection{"/logs", 3, 2, 2048};
    s.http = HttpApiSection{"10.0.0.1", 9000, 30, "/c", "/k", "enc"};
    s.modules["fcast"] = ModuleSection{{"0.0.0.0", "10.1.1.1"}, "w", "l", 8080};
    s.modes["live"] = PlayModeTimeouts{1000, 2000, 3000};
    s.key_agent.unix_addr = "/run/k.sock";
    s.token_redis = TokenRedisSection{"r", 6390, "renc"};
    s.cluster_agent = ClusterAgentSection{"a", 12000};
    s.centre = CentreSection{"local", "app", "c", "/d", "m", {"n1"}};
    SectionsConfig c;
    c.take(s);
    std::string path;
    int level = 0, mode = 0, size = 0;
    c.get_log_param(path, level, mode, size);
    EXPECT_EQ(path + "|" + std::to_string(level) + "|" + std::to_string(mode) + "|" + std::to_string(size),
              "/logs|3|2|2048");
    EXPECT_EQ(c.get_http_listen_addr(), "10.0.0.1");
    EXPECT_EQ(c.get_http_listen_port(), 9000);
    EXPECT_EQ(c.get_http_token_timeout(), 30);
    EXPECT_EQ(c.get_http_server_cert_path(), "/c");
    EXPECT_EQ(c.get_listening_list("fcast"), (std::vector<std::string>{"0.0.0.0", "10.1.1.1"}));
    EXPECT_EQ(c.get_module_wan_ip("fcast"), "w");
    EXPECT_EQ(c.get_module_listen_port("fcast"), 8080);
    // "rtmp" was never put into the sections, and an unknown module answers 0 instead of failing.
    EXPECT_EQ(c.get_module_listen_port("rtmp"), 0);
    EXPECT_EQ(c.get_server_data_timeout("live"), 3000);
    // "vod" has no entry either; for a play mode the fallback is 30000 milliseconds, not zero.
    EXPECT_EQ(c.get_server_client_timeout("vod"), 30000);
    EXPECT_EQ(c.get_unix_addr(), "/run/k.sock");
    EXPECT_EQ(c.get_paas_redis_ip(), "r");
    EXPECT_EQ(c.get_paas_redis_port(), 6390);
    EXPECT_EQ(c.get_agent_api_service_port(), 12000);
    EXPECT_TRUE(c.is_local());
    EXPECT_EQ(c.get_apollo_namespaces(), (std::vector<std::string>{"n1"}));
}

}  // namespace
