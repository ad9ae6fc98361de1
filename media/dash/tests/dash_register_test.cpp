// dash's registration record and address: "/v1/service/dash/<action>" on
// the key agent, the hls module's addresses and ports, "dash" as issuer.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <unistd.h>

#include <string>

#include "dash_cluster_manager.h"
#include "dash_config.h"
#include "dash_server.h"
#include "tests/support/test_env.h"

using namespace qorv::test;

TEST(DashRegister, RecordAndUrl)
{
    TempDir dir("qorv-dash-register");
    std::string path = dir.file("dash.yaml");
    ASSERT_TRUE(write_file(path, "dash:\n  service_name: DASH-A\n  idc_id: idc-9\n  net_type: 3\n  node_type: 4\n"
                                 "  operator: op-1\nhttp:\n  addr: 10.0.0.5\n  listen: 20397\n"
                                 "modules:\n  hls:\n    wan_ip: 1.2.3.4\n    lan_ip: 10.0.0.5\n    listen: 8080\n"
                                 "    listen_tls: 8443\nagent_api_service:\n  agent_service_ip: 127.0.0.1\n"
                                 "  agent_service_port: 12001\n"));
    ASSERT_EQ(get_dash_config()->load_config(path), 0);
    DashClusterManager m(1, nullptr);
    EXPECT_EQ(m.report_url("register"), "http://127.0.0.1:12001/v1/service/dash/register");
    EXPECT_EQ(m.report_url("heartbeat"), "http://127.0.0.1:12001/v1/service/dash/heartbeat");
    EXPECT_EQ(m.token_issuer(), "dash");
    std::string text = m.cluster_report_data();
    cJSON *j = cJSON_Parse(text.c_str());
    ASSERT_NE(j, nullptr) << text;
    struct Field {
        const char *key, *value;
    } fields[] = {
        {"service_name", "DASH-A"}, {"service_ip", "1.2.3.4"}, {"idc_id", "idc-9"}, {"local_http_ip", "10.0.0.5"},
        {"local_http_port", "20397"}, {"operator", "op-1"}, {"payload", "0.00"}, {"addr", "1.2.3.4"},
        {"lan_addr", "10.0.0.5"}, {"addr_type", "3"}, {"tcp_port", "8080"}, {"tls_port", "8443"}, {"node_type", "4"},
    };
    for (const Field &f : fields) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(j, f.key);
        ASSERT_TRUE(cJSON_IsString(v)) << f.key;
        EXPECT_STREQ(v->valuestring, f.value) << f.key;
    }
    EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItemCaseSensitive(j, "service_id")));
    cJSON_Delete(j);
    // Once HTTPS is switched off for want of a certificate, no TLS port is announced.
    get_dash_config()->init_ssl_prerequisites();
    j = cJSON_Parse(m.cluster_report_data().c_str());
    ASSERT_NE(j, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(j, "tls_port")->valuestring, "0");
    cJSON_Delete(j);
}

TEST(DashMemoryCheck, ResidentSetFromTheStatusFile)
{
    struct Case {
        const char *text;
        uint64_t kb;
    } cases[] = {
        {"Name:\tdash\nVmPeak:\t  9000 kB\nVmRSS:\t  12345 kB\n", 12345},
        {"vmrss: 3 MB\n", 3072},
        {"VmRSS:  2 GB\n", 2097152},
        {"Name: x\n", 0},
        {"", 0},
    };
    for (const Case &k : cases) EXPECT_EQ(dash_rss_kb_from_status(k.text), k.kb) << k.text;
    EXPECT_GT(dash_read_rss_kb((int)getpid()), 0u);
    EXPECT_EQ(dash_read_rss_kb(-5), 0u);
    // Nothing served: every check trims; otherwise only a large change does.
    DashServer server;
    EXPECT_TRUE(server.CheckAndRevertSystemMem(true));
    EXPECT_FALSE(server.CheckAndRevertSystemMem(false));
}
