// The small decisions of the shell, each as a table: the command line, the
// log-level words, the listener lists, the agent's scheme and the report
// body the registration posts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "bridgeline_main.h"
#include "manager/cluster_manager.h"
#include "tests/support/test_env.h"

using namespace Brakmont;

namespace {

// Feeds fixed inputs to the shell's parsing and formatting functions and compares the results,
// with no server started. Most tests loop over a table, so a new case is usually one more row. In
// the command line table the last -c wins, a -c without a value asks for usage while keeping an
// earlier -v, and unknown words or options are ignored without asking for usage.
TEST(BridgelineForms, CommandLine)
{
    struct Case {
        std::vector<const char *> argv;
        bool usage, version;
        const char *config;
    } cases[] = {
        {{"bl"}, true, false, ""},
        {{"bl", "-c", "a.yaml"}, false, false, "a.yaml"},
        {{"bl", "-c", "a.yaml", "-c", "b.yaml"}, false, false, "b.yaml"},
        {{"bl", "-c", "a.yaml", "-v"}, false, true, "a.yaml"},
        {{"bl", "-v", "-c"}, true, true, ""},
        {{"bl", "word"}, false, false, ""},
        {{"bl", "-C", "x"}, false, false, ""},
    };
    for (const Case &c : cases) {
        CommandLine cl = ParseCommandLine((int)c.argv.size(), c.argv.data());
        EXPECT_EQ(cl.usage, c.usage) << c.argv.size();
        EXPECT_EQ(cl.version, c.version) << c.argv.size();
        EXPECT_EQ(cl.config, c.config) << c.argv.size();
    }
    EXPECT_EQ(VersionLine().rfind("version: BRIDGELINE v", 0), 0u);
}

TEST(BridgelineForms, LogLevels)
{
    // Matching is exact: upper case, an empty word or a trailing blank gives -1.
    const std::pair<const char *, int> cases[] = {{"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3},
                                                  {"error", 4}, {"fatal", 5}, {"INFO", -1}, {"", -1}, {"info ", -1}};
    for (const auto &c : cases) EXPECT_EQ(ParseLogLevel(c.first), c.second) << c.first;
    // The framework has fewer levels, so the ends fold together: trace (0) becomes DEBUG and fatal
    // (5) becomes ERROR.
    EXPECT_EQ(FrameworkLogLevel(0), TOLM_LOG_LEVEL_DEBUG);
    EXPECT_EQ(FrameworkLogLevel(2), TOLM_LOG_LEVEL_INFO);
    EXPECT_EQ(FrameworkLogLevel(3), TOLM_LOG_LEVEL_WARN);
    EXPECT_EQ(FrameworkLogLevel(5), TOLM_LOG_LEVEL_ERROR);
}

TEST(BridgelineForms, ListenerLists)
{
    struct Case {
        std::vector<ServerAddrCfg> servers;
        std::vector<std::string> addrs;
        std::vector<uint16_t> ports;
    } cases[] = {
        {{{",10.0.0.1,,10.0.0.2,10.0.0.1,", "", "", 9000}}, {"10.0.0.1", "10.0.0.2"}, {9000, 9000}},
        {{{"10.0.0.1", "", "", 9000}, {"10.0.0.1", "", "", 9001}}, {"10.0.0.1", "10.0.0.1"}, {9000, 9001}},
        {{{"", "", "", 9000}}, {}, {}},
        {{}, {}, {}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> addrs;
        std::vector<uint16_t> ports;
        BuildListenerLists(c.servers, addrs, ports);
        EXPECT_EQ(addrs, c.addrs);
        EXPECT_EQ(ports, c.ports);
    }
}

TEST(BridgelineForms, AgentSchemeKeepsTheBearerOffPlainHttpOffThisHost)
{
    const std::pair<const char *, const char *> cases[] = {
        {"127.0.0.1", "http"}, {"127.0.0.2", "http"}, {"localhost", "http"}, {"::1", "http"},
        {"10.0.0.1", "https"}, {"agent.example", "https"}, {"128.0.0.1", "https"}, {"", "https"},
    };
    for (const auto &c : cases) EXPECT_EQ(Brakmont::HttpClusterManager::AgentScheme(c.first), c.second) << c.first;
}

// Each reporter reads the configuration it was built with.
TEST(BridgelineForms, ReporterReadsItsOwnConfiguration)
{
    qorv::test::TempDir dir("qorv-blforms");
    const std::pair<const char *, const char *> files[] = {
        {"a.yaml", "agent_api_service:\n  agent_service_ip: 127.0.0.1\n  agent_service_port: 8301\n"},
        {"b.yaml", "agent_api_service:\n  agent_service_ip: 10.2.2.2\n  agent_service_port: 8302\n"},
    };
    // Both files are loaded before either reporter is asked, so settings shared between objects
    // would make ra answer with the values of b.
    OvqConfig a, b;
    qorv::test::write_file(dir.file(files[0].first), files[0].second);
    qorv::test::write_file(dir.file(files[1].first), files[1].second);
    ASSERT_EQ(a.LoadConfig(dir.file(files[0].first)), 0);
    ASSERT_EQ(b.LoadConfig(dir.file(files[1].first)), 0);
    Brakmont::HttpClusterManager ra(1, a), rb(1, b);
    EXPECT_EQ(ra.report_url("register"), "http://127.0.0.1:8301/v1/service/bridgeline/register");
    EXPECT_EQ(rb.report_url("heartbeat"), "https://10.2.2.2:8302/v1/service/bridgeline/heartbeat");
}

TEST(BridgelineForms, ReportBody)
{
    OvqConfig::Values v;
    v.duv.service_name = "bridgeline";
    // The quote inside the value checks that the body is escaped; unescaped it would break the
    // parse below.
    v.duv.idc_id = "idc\"1";
    v.duv.op = "cmcc";
    v.duv.node_type = 3;
    v.http.addr = "10.0.0.3";
    v.http.port = 9101;
    v.tolm_servers.push_back({"0.0.0.0", "203.0.113.1", "10.0.0.1", 9100});
    // A second listener that must not appear: the expected addresses and port are those of the
    // first.
    v.tolm_servers.push_back({"0.0.0.0", "198.51.100.1", "10.0.0.2", 9200});
    std::string body = Brakmont::HttpClusterManager::ReportBody(v, "aa:bb:cc:dd:ee:ff");
    nlohmann::json j = nlohmann::json::parse(body);
    // Every value is a string, including ports and node_type. The first listener's wan_addr
    // appears twice, as service_ip and as addr.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"service_name", "bridgeline"}, {"service_id", "aa:bb:cc:dd:ee:ff"}, {"service_ip", "203.0.113.1"},
        {"idc_id", "idc\"1"},           {"local_http_ip", "10.0.0.3"},       {"local_http_port", "9101"},
        {"operator", "cmcc"},           {"addr", "203.0.113.1"},             {"lan_addr", "10.0.0.1"},
        {"addr_type", "0"},             {"tcp_port", "9100"},                {"node_type", "3"},
    };
    // Equal sizes rule out additional members, which the loop over the expected names would not
    // notice.
    ASSERT_EQ(j.size(), want.size());
    for (const auto &w : want) EXPECT_EQ(j[w.first], w.second) << w.first;
    // Members in the order of the table.
    size_t last = 0;
    // Order is checked on the raw text because the parsed json object sorts its keys. The
    // surrounding quotes keep addr from matching inside lan_addr or addr_type.
    for (const auto &w : want) {
        size_t at = body.find("\"" + w.first + "\"");
        ASSERT_NE(at, std::string::npos);
        EXPECT_GE(at, last) << w.first;
        last = at;
    }
}

}  // namespace
