// bridgeline's configuration: every key's default and reading (a table of
// files), the modes, the secrets opened through a key agent (the test
// support's fake, which really decrypts), the reload of the log level, and
// the namespaces of the configuration centre with the interface-secret
// rotation on an injected clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "bridgeline_config.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/test_env.h"

using Brakmont::OvqConfig;
using qorv::test::FakeKeyAgent;
using qorv::test::TempDir;

namespace {

// Each test gets its own directory, key agent and file path, so files and request counts start
// fresh.
class BridgelineConfig : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(agent.start(), 0); }

    // Loads `yaml` (the agent's socket added) into a fresh object.
    int load(OvqConfig &cfg, const std::string &yaml, bool with_unix = true)
    {
        std::string text = yaml;
        // The added section begins with a line break, so `yaml` may end without one. It is a
        // top-level key, so a test's own text should not bring a second `unix` section.
        if (with_unix) text += "\nunix:\n  addr: " + agent.socket_path() + "\n";
        // Kept in the fixture because the reload tests rewrite this same file after loading it.
        path = dir.file("bridgeline.yaml");
        qorv::test::write_file(path, text);
        return cfg.LoadConfig(path);
    }
    // The quotes make YAML read the encrypted text as a plain string whatever characters it holds.
    // Encrypting does not count as a request to the agent, and it works while the agent is set to
    // hang or fail.
    std::string enc(const std::string &clear) { return "\"" + agent.encrypt_field(clear) + "\""; }

    TempDir dir{"qorv-blcfg"};
    FakeKeyAgent agent;
    std::string path;
};

TEST_F(BridgelineConfig, DefaultsOfAFileWithoutSections)
{
    OvqConfig cfg;
    // The one key here is not one that bridgeline knows, and an unknown key does not fail the
    // load.
    ASSERT_EQ(load(cfg, "other: 1\n"), 0);
    EXPECT_EQ(cfg.GetConfigurationInfo(), "apollo");
    EXPECT_FALSE(cfg.IsEnableUrlShortToken());
    EXPECT_EQ(cfg.GetRedisCfg().port, 6379);
    EXPECT_EQ(cfg.GetThreadNumCfg().sender_num, 1);
    EXPECT_EQ(cfg.GetThreadNumCfg().receiver_num, 1);
    EXPECT_EQ(cfg.GetThreadNumCfg().asyntask_num, 1);
    EXPECT_EQ(cfg.GetThreadNumCfg().rtsp_worker_num, 0);
    EXPECT_TRUE(cfg.GetTolmServerCfg().empty());
    EXPECT_EQ(cfg.GetPaasAddrCfg().port, 0);
    EXPECT_EQ(cfg.GetLogCfg().max_size, 0);
    EXPECT_EQ(cfg.GetOvqDuvCfg().addr_type, 0);
    EXPECT_EQ(cfg.GetNvxProSdkCfg().listen_start, 0);
    // An agent address is configured, but with no secret to open the agent is not contacted.
    EXPECT_EQ(agent.request_count(), 0);
}

// One key's reading: the file and what a getter shows.
struct KeyCase {
    const char *name;
    const char *yaml;
    // Takes the object as const, so a check can only read what the load has left behind.
    std::function<bool(const OvqConfig &)> check;
};

TEST_F(BridgelineConfig, KeysAreReadAsTheirTypes)
{
    // Two rows rest on arithmetic. A max_size of 100 is multiplied by 1048576, which gives
    // 104857600. An http port of 65537 is one more than 65536, so its low 16 bits leave 1 and the
    // load still succeeds, whereas the ports in BadValuesFailTheLoad are refused.
    const KeyCase cases[] = {
        {"io counts below 1 become 1", "io_service:\n  sender_num: 0\n  receiver_num: -5\n  asyntask_num: 3\n",
         [](const OvqConfig &c) {
             // 0 and -5 are raised to 1 while 3 passes unchanged. The RTSP count has a different
             // floor: it is absent here and stays 0, which is a valid value for it.
             auto t = c.GetThreadNumCfg();
             return t.sender_num == 1 && t.receiver_num == 1 && t.asyntask_num == 3 && t.rtsp_worker_num == 0;
         }},
        {"RTSP workers as given", "io_service:\n  rtsp_worker_num: 4\n",
         [](const OvqConfig &c) { return c.GetThreadNumCfg().rtsp_worker_num == 4; }},
        {"RTSP workers below 0 leave the library's count", "io_service:\n  rtsp_worker_num: -3\n",
         [](const OvqConfig &c) { return c.GetThreadNumCfg().rtsp_worker_num == 0; }},
        {"short tokens only for exactly true", "enable_url_short_token: \"True\"\n",
         [](const OvqConfig &c) { return !c.IsEnableUrlShortToken(); }},
        {"short tokens 1", "enable_url_short_token: 1\n", [](const OvqConfig &c) { return !c.IsEnableUrlShortToken(); }},
        {"short tokens true", "enable_url_short_token: true\n",
         [](const OvqConfig &c) { return c.IsEnableUrlShortToken(); }},
        {"CENTER skips idc_agent", "host:\n  idc_id: CENTER\nidc_agent:\n  idc_agent_ip: 10.1.1.1\n  idc_agent_port: 80\n",
         [](const OvqConfig &c) { return c.GetIdcCfg().idc_agent_ip.empty() && c.GetIdcCfg().idc_agent_port == 0; }},
        {"center reads idc_agent", "host:\n  idc_id: center\nidc_agent:\n  idc_agent_ip: 10.1.1.1\n  idc_agent_port: 80\n",
         [](const OvqConfig &c) { return c.GetIdcCfg().idc_agent_ip == "10.1.1.1" && c.GetIdcCfg().idc_agent_port == 80; }},
        {"max_size in MiB", "log:\n  max_size: 100\n  level: info\n",
         [](const OvqConfig &c) { return c.GetLogCfg().max_size == 104857600 && c.GetLogCfg().level == "info"; }},
        {"tolm_server entries in order, port defaults to 0",
         "tolm_server:\n  - listen_addr: a\n    port: 9000\n  - listen_addr: b\n",
         [](const OvqConfig &c) {
             // The second entry does not take over the 9000 of the first; a missing port is 0 for
             // that entry alone.
             auto s = c.GetTolmServerCfg();
             return s.size() == 2 && s[0].port == 9000 && s[1].listen_addr == "b" && s[1].port == 0;
         }},
        {"entry address with scheme and port", "configuration_center: local\npaas_elb_addr: http://10.2.3.4:8088\n",
         [](const OvqConfig &c) {
             // The scheme is dropped from all three values, but `address` keeps host and port
             // joined.
             auto p = c.GetPaasAddrCfg();
             return p.host == "10.2.3.4" && p.port == 8088 && p.address == "10.2.3.4:8088";
         }},
        {"entry address without port", "configuration_center: local\npaas_elb_addr: unitdesk.local\n",
         [](const OvqConfig &c) { return c.GetPaasAddrCfg().host == "unitdesk.local" && c.GetPaasAddrCfg().port == 0; }},
        {"entry address with an empty port", "configuration_center: local\npaas_elb_addr: \"h:\"\n",
         [](const OvqConfig &c) { return c.GetPaasAddrCfg().host == "h" && c.GetPaasAddrCfg().port == 0; }},
        {"entry address only in local mode", "configuration_center: apollo\npaas_elb_addr: h:1\n",
         [](const OvqConfig &c) { return c.GetPaasAddrCfg().host.empty(); }},
        {"access entry with two kinds reads the first",
         "access_service:\n  - ovq_access:\n      oem_id: 7\n    nvxpro_access:\n      listen_start: 100\n"
         "  - nvxpro_access:\n      listen_start: 30000\n      listen_end: 30010\n",
         [](const OvqConfig &c) {
             // The first list entry holds both kinds and only its ovq_access is used, so
             // listen_start 100 is passed over. The 30000 comes from the second entry, where
             // nvxpro_access stands alone.
             return c.GetOvqParamCfg().oem_id == 7 && c.GetNvxProSdkCfg().listen_start == 30000 &&
                    c.GetNvxProSdkCfg().listen_end == 30010;
         }},
        {"http port keeps its low 16 bits", "http_server:\n  addr: 1.2.3.4\n  port: 65537\n",
         [](const OvqConfig &c) { return c.GetInnerHttpServerCfg().port == 1; }},
        {"apollo section only in apollo mode", "configuration_center: LOCAL\napollo:\n  appid: x\n",
         [](const OvqConfig &c) { return c.GetApolloCfg().appid.empty() && c.GetConfigurationInfo() == "LOCAL"; }},
        {"apollo namespaces", "configuration_center: Apollo\napollo:\n  appid: x\n  namespace:\n    - a\n    - b\n",
         [](const OvqConfig &c) {
             // The mode is compared without regard to case, so "Apollo" reads the section just as
             // "apollo" does, while GetConfigurationInfo() returns the spelling of the file, as
             // the "LOCAL" row shows.
             return c.GetApolloCfg().appid == "x" && c.GetApolloCfg().namespaces == std::vector<std::string>{"a", "b"};
         }},
        {"another mode reads neither", "configuration_center: none\napollo:\n  appid: x\njwt_stream:\n  cur_passwd: zz\n",
         [](const OvqConfig &c) { return c.GetApolloCfg().appid.empty() && c.GetJwtStreamCfg().cur_passwd.empty(); }},
    };
    for (const KeyCase &k : cases) {
        // A new object for each row, so a value read by one row cannot make a later one pass.
        OvqConfig cfg;
        ASSERT_EQ(load(cfg, k.yaml), 0) << k.name;
        EXPECT_TRUE(k.check(cfg)) << k.name;
    }
}

TEST_F(BridgelineConfig, BadValuesFailTheLoad)
{
    // Each text breaks one thing: a port above 65535, a port below 0, a word where a number
    // belongs, a text in place of a section, a list in place of a text, a key with no value, a
    // number in place of a list, a bracket left open, and a number too large for a 32-bit int. The
    // last differs from a sender_num of 0 or -5, which is corrected instead of refused.
    const char *cases[] = {
        "agent_api_service:\n  agent_service_port: 70000\n",
        "tolm_server:\n  - port: -1\n",
        "host:\n  node_type: abc\n",
        "host: just-a-text\n",
        "log:\n  level: [a, b]\n",
        "log:\n  path:\n",
        "tolm_server: 5\n",
        "log: {level: info\n",
        "io_service:\n  sender_num: 99999999999\n",
    };
    for (const char *yaml : cases) {
        OvqConfig cfg;
        EXPECT_EQ(load(cfg, yaml), -1) << yaml;
    }
    OvqConfig cfg;
    // A file that cannot be found gives the same -1 as one that cannot be read as configuration.
    EXPECT_EQ(cfg.LoadConfig(dir.file("missing.yaml")), -1);
}

TEST_F(BridgelineConfig, LocalSecretsAreOpenedThroughTheAgent)
{
    OvqConfig cfg;
    std::string yaml = "configuration_center: local\n";
    // An empty secret is legal and stays empty: the load succeeds and the getter returns "".
    yaml += "jwt_stream:\n  cur_passwd: " + enc("stream-cur") + "\n  old_passwd: \"\"\n";
    yaml += "jwt_interface:\n  cur_passwd: " + enc("iface-cur") + "\n  old_passwd: " + enc("iface-old") + "\n";
    yaml += "paas_redis:\n  ip: 127.0.0.9\n  port: 6390\n  passwd: " + enc("redis-pw") + "\n";
    yaml += "http_server:\n  cert_path: /c.pem\n  key_path: /k.pem\n  key_passwd: " + enc("key-pw") + "\n";
    yaml += "access_service:\n  - ovq_access:\n      ak: " + enc("the-ak") + "\n      sk: " + enc("the-sk") + "\n";
    ASSERT_EQ(load(cfg, yaml), 0);
    EXPECT_EQ(cfg.GetJwtStreamCfg().cur_passwd, "stream-cur");
    EXPECT_EQ(cfg.GetJwtStreamCfg().old_passwd, "");
    EXPECT_EQ(cfg.GetJwtInterfaceCfg().cur_passwd, "iface-cur");
    EXPECT_EQ(cfg.GetJwtInterfaceCfg().old_passwd, "iface-old");
    EXPECT_EQ(cfg.GetRedisCfg().address, "127.0.0.9");
    EXPECT_EQ(cfg.GetRedisCfg().port, 6390);
    EXPECT_EQ(cfg.GetRedisCfg().password, "redis-pw");
    EXPECT_EQ(cfg.GetInnerHttpServerCfg().key_passwd, "key-pw");
    EXPECT_EQ(cfg.GetOvqParamCfg().ak, "the-ak");
    EXPECT_EQ(cfg.GetOvqParamCfg().sk, "the-sk");
    // One request for the whole list; the empty old stream secret not in it.
    EXPECT_EQ(agent.request_count(), 1);
    // The request carries the names of the fields, so a missing name shows that the field was left
    // out. Looking at the last request is enough, as there was only one.
    EXPECT_EQ(agent.last_request().find("jwt_stream.old_passwd"), std::string::npos);
}

// The object is the framework's configuration of the media server too: its
// framework getters answer the file's values, and two objects side by side
// each answer their own file (nothing process-wide).
TEST_F(BridgelineConfig, FrameworkFaceAnswersTheFile)
{
    OvqConfig cfg;
    std::string yaml = "configuration_center: LOCAL\nenable_url_short_token: true\n";
    yaml += "system:\n  daemon: \"on\"\n";
    yaml += "host:\n  node_type: 2\n  region: r-1\n  jwt_timeout: 77\n  service_name: bl-a\n  idc_id: IDC9\n"
            "  operator: op-a\n";
    yaml += "log:\n  path: /tmp/bl-logs\n  level: warn\n  max_size: 3\n";
    yaml += "agent_api_service:\n  agent_service_ip: 10.1.2.3\n  agent_service_port: 8301\n";
    yaml += "tolm_server:\n  - listen_addr: 0.0.0.0,127.0.0.1\n    wan_addr: 203.0.113.7\n    lan_addr: 10.0.0.7\n"
            "    port: 9107\n  - listen_addr: 0.0.0.0\n    wan_addr: 198.51.100.2\n    port: 9207\n";
    yaml += "http_server:\n  addr: 127.0.0.5\n  port: 9105\n  cert_path: /c.pem\n  key_path: /k.pem\n";
    yaml += "jwt_stream:\n  cur_passwd: " + enc("fw-stream") + "\n  old_passwd: " + enc("fw-stream-old") + "\n";
    yaml += "jwt_interface:\n  cur_passwd: " + enc("fw-iface") + "\n";
    yaml += "paas_redis:\n  ip: 127.0.0.8\n  port: 6388\n  passwd: " + enc("fw-redis") + "\n";
    ASSERT_EQ(load(cfg, yaml), 0);

    // The calls go through the base class, so the test sees what the framework would see, not
    // bridgeline's own getters.
    TolmConfig &fw = cfg;
    EXPECT_TRUE(fw.IsEnableUrlShortToken());
    EXPECT_TRUE(fw.is_local());
    EXPECT_TRUE(fw.get_system_deamom());
    EXPECT_EQ(fw.get_node_type(), 2);
    EXPECT_EQ(fw.get_region(), "r-1");
    EXPECT_EQ(fw.get_jwt_timeout(), 77);
    EXPECT_EQ(fw.get_service_name(), "bl-a");
    EXPECT_EQ(fw.get_idc_id(), "IDC9");
    EXPECT_EQ(fw.get_operator(), "op-a");
    std::string log_path;
    int level = 0, mode = 0, size = 0;
    fw.get_log_param(log_path, level, mode, size);
    EXPECT_EQ(log_path, "/tmp/bl-logs");
    EXPECT_EQ(level, 2);  // warn on the framework's scale
    // The framework gets the size in bytes, converted from the 3 MiB of the file.
    EXPECT_EQ(size, 3 * 1048576);
    EXPECT_EQ(fw.get_agent_api_service_addr(), "10.1.2.3");
    EXPECT_EQ(fw.get_agent_api_service_port(), 8301);
    EXPECT_EQ(fw.get_http_server_addr(), "127.0.0.5");
    EXPECT_EQ(fw.get_http_server_port(), 9105);
    EXPECT_EQ(fw.get_http_server_cert_path(), "/c.pem");
    EXPECT_EQ(fw.get_http_server_key_path(), "/k.pem");
    // The first Tolm listener is the module "tolm".
    EXPECT_EQ(fw.get_listening_list("tolm"), (std::vector<std::string>{"0.0.0.0", "127.0.0.1"}));
    EXPECT_EQ(fw.get_module_wan_ip("tolm"), "203.0.113.7");
    EXPECT_EQ(fw.get_module_lan_ip("tolm"), "10.0.0.7");
    EXPECT_EQ(fw.get_module_listen_port("tolm"), 9107);
    EXPECT_EQ(fw.get_unix_addr(), agent.socket_path());
    EXPECT_EQ(fw.get_paas_redis_ip(), "127.0.0.8");
    EXPECT_EQ(fw.get_paas_redis_port(), 6388);
    // The secrets as opened at load: the agent is not asked again.
    const int asked = agent.request_count();
    EXPECT_EQ(fw.get_jwt_stream_current_passwd(), "fw-stream");
    EXPECT_EQ(fw.get_jwt_stream_old_passwd(), "fw-stream-old");
    EXPECT_EQ(fw.get_jwt_interface_current_encrypt_passwd(), "fw-iface");
    EXPECT_EQ(fw.get_paas_redis_passwd_decrypt(), "fw-redis");
    // The four getters above return values already opened, so they work without the agent and cost
    // no round trip.
    EXPECT_EQ(agent.request_count(), asked);
    // bridgeline keeps no play-mode time-outs for the framework.
    EXPECT_EQ(fw.get_server_device_timeout("live"), 30000);

    // The level reload reaches the framework's face as well.
    qorv::test::write_file(path, "log:\n  level: debug\n");
    std::string word;
    ASSERT_EQ(cfg.ReloadConfig(word), 0);
    fw.get_log_param(log_path, level, mode, size);
    // "debug" is 4 on the scale where "warn" was 2, so the new level came through the same
    // conversion as the first.
    EXPECT_EQ(level, 4);

    // A second object answers its own file, the first keeps its own.
    OvqConfig other;
    ASSERT_EQ(load(other, "agent_api_service:\n  agent_service_ip: 10.9.9.9\n  agent_service_port: 1\n"), 0);
    EXPECT_EQ(static_cast<TolmConfig &>(other).get_agent_api_service_addr(), "10.9.9.9");
    EXPECT_FALSE(static_cast<TolmConfig &>(other).IsEnableUrlShortToken());
    EXPECT_EQ(fw.get_agent_api_service_addr(), "10.1.2.3");
}

TEST_F(BridgelineConfig, UnopenableSecretFailsTheLoadAndStoresNothing)
{
    OvqConfig cfg;
    // A well-formed secret, but encrypted under a key the agent does not hold, so the agent is
    // reached and the opening itself fails. It is quoted by hand below because enc() would use the
    // agent's own key.
    std::string bad = FakeKeyAgent::encrypt_field_with_key(std::string(32, 'k'), "x", true);
    ASSERT_EQ(load(cfg, "configuration_center: local\njwt_stream:\n  cur_passwd: \"" + bad + "\"\n"), -1);
    EXPECT_TRUE(cfg.GetJwtStreamCfg().cur_passwd.empty());
    // A hung agent is given up after the bounded wait.
    agent.set_behaviour(FakeKeyAgent::Behaviour::Hang);
    OvqConfig hung;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(load(hung, "configuration_center: local\njwt_stream:\n  cur_passwd: " + enc("s") + "\n"), -1);
    // The 10 s is a ceiling for the test, not the length of the wait itself. It is measured on the
    // steady clock so that a change of system time cannot disturb it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(BridgelineConfig, ReloadReadsTheLevelOnly)
{
    OvqConfig cfg;
    ASSERT_EQ(load(cfg, "log:\n  level: info\nhost:\n  region: a\n"), 0);
    qorv::test::write_file(path, "log:\n  level: debug\nhost:\n  region: b\n");
    // `level` is both input and output: it is replaced when the file has a level and otherwise
    // keeps what the caller put in.
    std::string level = "info";
    EXPECT_EQ(cfg.ReloadConfig(level), 0);
    EXPECT_EQ(level, "debug");
    EXPECT_EQ(cfg.GetLogCfg().level, "debug");
    // The file now says region "b", but a reload takes nothing except the level, so the region
    // from the first load stays.
    EXPECT_EQ(cfg.GetOvqDuvCfg().region, "a");
    // No log section: read, level left as it was.
    qorv::test::write_file(path, "host:\n  region: c\n");
    level = "debug";
    EXPECT_EQ(cfg.ReloadConfig(level), 0);
    EXPECT_EQ(level, "debug");
    // Broken and missing files change nothing.
    qorv::test::write_file(path, "log: {level: [\n");
    EXPECT_EQ(cfg.ReloadConfig(level), -1);
    // A failed reload must not clear the level in effect; the same -1 is expected below once the
    // file is gone.
    EXPECT_EQ(cfg.GetLogCfg().level, "debug");
    unlink(path.c_str());
    EXPECT_EQ(cfg.ReloadConfig(level), -1);
}

// Time in seconds, moved by hand so that the ten-minute wait takes no real time. It outlives a
// single test, so a test that uses it sets its own start value.
int64_t g_now = 1000000;
int64_t test_clock() { return g_now; }

// Builds one namespace in the form the centre's callback receives, so the tests can deliver
// changes directly, without a centre running.
ApolloNamespace ns(const std::string &name, std::vector<ApolloProperty> props)
{
    ApolloNamespace n;
    n.namespace_name = name;
    n.properties = std::move(props);
    return n;
}

TEST_F(BridgelineConfig, InterfaceSecretRotationWaitsTenMinutes)
{
    OvqConfig cfg;
    ASSERT_EQ(load(cfg, "configuration_center: apollo\n"), 0);
    cfg.SetClock(test_clock);
    g_now = 1000000;
    const std::string key = "global.jwt.interface.secret.current";
    // With no secret in effect yet there is nothing to wait for, so the first one applies at once.
    // Each later arrival is held back.
    ASSERT_EQ(cfg.callbackOnLoadNamespaces({ns("global.jwt.interface", {{key, agent.encrypt_field("first")}})}), 0);
    EXPECT_EQ(cfg.GetJwtInterfaceCurEncryptPasswd(), "first");
    ASSERT_EQ(cfg.callbackOnLoadNamespaces({ns("global.jwt.interface", {{key, agent.encrypt_field("second")},
                                                                        {"global.jwt.interface.secret.old",
                                                                         agent.encrypt_field("older")}})}),
              0);
    // A caller that already switched is accepted at once.
    auto secrets = cfg.GetJwtInterfaceVerifySecrets();
    // The order is the secret in effect, the one waiting, then the old one. Verification accepts
    // the waiting secret already, while GetJwtInterfaceCurEncryptPasswd() goes on returning
    // "first" until the wait is over.
    EXPECT_EQ(secrets, (std::vector<std::string>{"first", "second", "older"}));
    // The second secret arrived at 1000000, so at 1000599 it is one second short of the 600 it has
    // to wait.
    g_now += 599;
    EXPECT_EQ(cfg.GetJwtInterfaceCurEncryptPasswd(), "first");
    // A third arrival restarts the wait.
    ASSERT_EQ(cfg.callbackOnLoadNamespaces({ns("global.jwt.interface", {{key, agent.encrypt_field("third")}})}), 0);
    // The third secret arrived at 1000599 and the clock now reads 1001198. That is 1198 s after
    // the second arrived but only 599 s after the third, so "first" still holds. Had the wait not
    // restarted, a new secret would be in effect here.
    g_now += 599;
    EXPECT_EQ(cfg.GetJwtInterfaceCurEncryptPasswd(), "first");
    EXPECT_EQ(cfg.GetJwtInterfaceCfg().cur_passwd, "first");
    // At 1001199 exactly 600 s have passed since the third arrival, and that is enough: the limit
    // is inclusive. "second" was replaced while it waited and does not come into effect.
    g_now += 1;
    EXPECT_EQ(cfg.GetJwtInterfaceCurEncryptPasswd(), "third");
    EXPECT_EQ(cfg.GetJwtInterfaceCfg().cur_passwd, "third");
    // The old secret came with the second delivery. The third did not mention it, and a key that
    // is absent leaves the stored value alone.
    EXPECT_EQ(cfg.GetJwtInterfaceCfg().old_passwd, "older");
}

TEST_F(BridgelineConfig, NamespaceWalkStopsAtTheFirstFailure)
{
    OvqConfig cfg;
    ASSERT_EQ(load(cfg, "configuration_center: apollo\nhost:\n  idc_id: IDC2\n"), 0);
    std::string bad = FakeKeyAgent::encrypt_field_with_key(std::string(32, 'q'), "x", true);
    // Namespaces are handled in the order given. The first is good, the second holds a secret the
    // agent cannot open, and the third would be good but comes after the failure.
    int ret = cfg.callbackOnLoadNamespaces({
        ns("global.elb.inside", {{"global.elb.inside.unitdesk", "https://10.9.9.9:7443"}}),
        ns("paas.jwt.stream", {{"paas.jwt.stream.secret.current", bad}}),
        ns("paas.redis", {{"paas.redis.addr", "10.7.7.7"}}),
    });
    EXPECT_EQ(ret, -1);
    // What was applied before the failure stays applied; the walk does not roll back. A caller
    // that gets -1 can therefore find some of the namespaces in effect.
    EXPECT_EQ(cfg.GetPaasAddrCfg().host, "10.9.9.9");
    EXPECT_EQ(cfg.GetPaasAddrCfg().port, 7443);
    EXPECT_TRUE(cfg.GetJwtStreamCfg().cur_passwd.empty());
    // The Redis namespace has nothing wrong with it, so an empty address shows that the walk ended
    // before reaching it.
    EXPECT_TRUE(cfg.GetRedisCfg().address.empty());
}

TEST_F(BridgelineConfig, RedisComesFromTheCentreAtEverySite)
{
    // Two namespaces can supply the Redis settings. They use the same key endings, addr, port and
    // auth, each behind its own prefix.
    struct Case {
        const char *ns_name;
        const char *prefix;
    } cases[] = {{"paas.redis", "paas.redis."}, {"global.register.center", "global.register.center."}};
    for (const Case &c : cases) {
        // A new object for each namespace, so the second case cannot pass on values left by the
        // first.
        OvqConfig cfg;
        ASSERT_EQ(load(cfg, "configuration_center: apollo\nhost:\n  idc_id: IDC7\n"), 0);
        std::string p = c.prefix;
        ASSERT_EQ(cfg.callbackOnLoadNamespaces({ns(c.ns_name, {{p + "addr", "10.3.3.3"},
                                                               {p + "port", "6380"},
                                                               {p + "auth", agent.encrypt_field("pw")}})}),
                  0)
            << c.ns_name;
        EXPECT_EQ(cfg.GetRedisCfg().address, "10.3.3.3") << c.ns_name;
        // The centre delivers the port as text, "6380", and the getter returns it as a number.
        EXPECT_EQ(cfg.GetRedisCfg().port, 6380) << c.ns_name;
        EXPECT_EQ(cfg.GetRedisCfg().password, "pw") << c.ns_name;
    }
}

}  // namespace

namespace {

// Readers on other threads copy out of the snapshot in effect while the
// centre's thread rewrites it: each value read is one that was written
// whole (a reader holding a reference into a replaced record would read
// freed memory, which the sanitizer reports).
TEST_F(BridgelineConfig, ReadersTakeWholeValuesWhileNamespacesArrive)
{
    OvqConfig cfg;
    ASSERT_EQ(load(cfg, "configuration_center: apollo\n"), 0);
    std::atomic<bool> stop{false};
    // Readers only count mismatches; the test thread checks the total once they have finished.
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&] {
            while (!stop) {
                // Host and port come from a single call. Two calls could fall on either side of an
                // update and show a mismatch even though each value was whole.
                Brakmont::PaasAddrCfg p = cfg.GetPaasAddrCfg();
                // Every address written is "h<n>:<n>" with the same n.
                if (!p.host.empty() && p.host.substr(1) != std::to_string(p.port)) bad++;
            }
        });
    // Each round replaces both host and port, so a read that mixed two rounds would show numbers
    // that differ.
    for (int i = 1; i <= 2000; i++) {
        std::string n = std::to_string(i);
        ASSERT_EQ(cfg.callbackOnLoadNamespaces(
                      {ns("global.elb.inside", {{"global.elb.inside.unitdesk", "http://h" + n + ":" + n}})}),
                  0);
    }
    // Must come before the joins, since the readers loop until they see it.
    stop = true;
    for (auto &r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
    // The last delivery is in effect as soon as its callback has returned.
    EXPECT_EQ(cfg.GetPaasAddrCfg().host, "h2000");
}

}  // namespace
