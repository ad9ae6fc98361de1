// dash's registration record and address: "/v1/service/dash/<action>" on
// the key agent, the hls module's addresses and ports, "dash" as issuer.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <unistd.h>

#include <sys/socket.h>

#include <memory>
#include <string>

#include "dash_cluster_manager.h"
#include "dash_config.h"
#include "dash_httpd.h"
#include "dash_server.h"
#include "tests/support/test_env.h"

using namespace qorv::test;

// Loads one YAML file and compares the request URLs and the JSON record built from it, then
// changes the same configuration and builds the record again.
TEST(DashRegister, RecordAndUrl)
{
    TempDir dir("qorv-dash-register");
    std::string path = dir.file("dash.yaml");
    // Two different ports are configured so that a mix-up shows: http.listen (20397) must come out
    // as local_http_port, modules.hls.listen (8080) as tcp_port.
    ASSERT_TRUE(write_file(path, "dash:\n  service_name: DASH-A\n  idc_id: idc-9\n  net_type: 3\n  node_type: 4\n"
                                 "  operator: op-1\nhttp:\n  addr: 10.0.0.5\n  listen: 20397\n"
                                 "modules:\n  hls:\n    wan_ip: 1.2.3.4\n    lan_ip: 10.0.0.5\n    listen: 8080\n"
                                 "    listen_tls: 8443\nagent_api_service:\n  agent_service_ip: 127.0.0.1\n"
                                 "  agent_service_port: 12001\n"));
    DashConfig config;
    ASSERT_EQ(config.load_config(path), 0);
    // The manager is built once and used for both records. The second one differs only because
    // config changed in between, so a manager working from a snapshot taken here would fail at the
    // end.
    DashClusterManager m(1, nullptr, config);
    EXPECT_EQ(m.report_url("register"), "http://127.0.0.1:12001/v1/service/dash/register");
    EXPECT_EQ(m.report_url("heartbeat"), "http://127.0.0.1:12001/v1/service/dash/heartbeat");
    EXPECT_EQ(m.token_issuer(), "dash");
    std::string text = m.cluster_report_data();
    cJSON *j = cJSON_Parse(text.c_str());
    ASSERT_NE(j, nullptr) << text;
    // Every expected value is a JSON string, ports and types included. The WAN address appears
    // twice, as service_ip and addr.
    struct Field {
        const char *key, *value;
    } fields[] = {
        {"service_name", "DASH-A"}, {"service_ip", "1.2.3.4"}, {"idc_id", "idc-9"}, {"local_http_ip", "10.0.0.5"},
        {"local_http_port", "20397"}, {"operator", "op-1"}, {"payload", "0.00"}, {"addr", "1.2.3.4"},
        {"lan_addr", "10.0.0.5"}, {"addr_type", "3"}, {"tcp_port", "8080"}, {"tls_port", "8443"}, {"node_type", "4"},
    };
    for (const Field &f : fields) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(j, f.key);
        // This must be an ASSERT: the next line dereferences v, and cJSON_IsString is false for a
        // missing key as well as for a number.
        ASSERT_TRUE(cJSON_IsString(v)) << f.key;
        EXPECT_STREQ(v->valuestring, f.value) << f.key;
    }
    // The YAML sets no service_id, so only its presence as a string is checked.
    EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItemCaseSensitive(j, "service_id")));
    cJSON_Delete(j);
    // Once HTTPS is switched off for want of a certificate, no TLS port is announced.
    config.init_ssl_prerequisites();
    // The temporary string lives until the end of this statement, which is enough because
    // cJSON_Parse copies what it keeps.
    j = cJSON_Parse(m.cluster_report_data().c_str());
    ASSERT_NE(j, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(j, "tls_port")->valuestring, "0");
    cJSON_Delete(j);
}

TEST(DashMemoryCheck, ResidentSetFromTheStatusFile)
{
    // Results are in kB: "3 MB" is 3 * 1024 = 3072 and "2 GB" is 2 * 1024 * 1024 = 2097152. The
    // name matches in either case, a VmPeak line ahead of it is passed over, and text without the
    // field gives 0.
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
    // A pid that names no process reads as 0, not as an error.
    EXPECT_EQ(dash_read_rss_kb(-5), 0u);
    // Nothing served: every check trims; otherwise only a large change does.
    DashConfig config;
    DashServer server(config);
    EXPECT_TRUE(server.CheckAndRevertSystemMem(true));
    EXPECT_FALSE(server.CheckAndRevertSystemMem(false));
}

// Two servers in one process, each built with its own configuration: the
// play URLs of each server's control API name its own addresses and port.
TEST(DashServerConfig, EachServerReadsTheConfigurationItWasBuiltWith)
{
    TempDir dir("qorv-dash-two");
    struct Server {
        const char *file, *yaml;
    } files[] = {
        {"first.yaml", "modules:\n  hls:\n    wan_ip: 1.1.1.1\n    lan_ip: 10.1.1.1\n    listen: 8081\n"},
        {"second.yaml", "modules:\n  hls:\n    wan_ip: 2.2.2.2\n    lan_ip: 10.2.2.2\n    listen: 8082\n"},
    };
    // Declared before the servers, so destroyed after them: each server refers to its element for
    // as long as it lives.
    DashConfig configs[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(write_file(dir.file(files[i].file), files[i].yaml));
        ASSERT_EQ(configs[i].load_config(dir.file(files[i].file)), 0);
    }
    DashServer first(configs[0]);
    DashServer second(configs[1]);
    // Addresses are compared, not contents, so a server holding an equal copy would fail.
    EXPECT_EQ(&first.dash_config(), &configs[0]);
    EXPECT_EQ(&second.dash_config(), &configs[1]);
    // The url column carries the wan_ip and inner the lan_ip, both with that server's own listen
    // port.
    struct Case {
        const char *name;
        DashServer *server;
        const char *url, *inner;
    } cases[] = {
        {"first server", &first, "http://1.1.1.1:8081/live/DEV1.m3u8?token=tok",
         "http://10.1.1.1:8081/live/DEV1.m3u8?token=tok"},
        {"second server", &second, "http://2.2.2.2:8082/live/DEV1.m3u8?token=tok",
         "http://10.2.2.2:8082/live/DEV1.m3u8?token=tok"},
    };
    for (const Case &c : cases) {
        int sv[2];
        // A socket pair gives the connection a real stream descriptor without opening a port.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // Closes before deleting. As the unique_ptr's deleter it also runs when an ASSERT leaves
        // the test early.
        auto closed_and_deleted = [](TolmConnection *conn) {
            conn->conn_close();
            delete conn;
        };
        std::unique_ptr<TolmConnection, decltype(closed_and_deleted)> conn(
            c.server->create_connection(DASH_LISTENER_HTTP, sv[0], 3), closed_and_deleted);
        // The cast proves that the HTTP listener type yields the control API's connection class;
        // api only borrows what conn owns.
        auto *api = dynamic_cast<DashHttpd *>(conn.get());
        ASSERT_NE(api, nullptr) << c.name;
        TokenParam param;
        param.protocol_type = "HLS";
        param.play_mode = "live";
        param.device_id = "DEV1";
        param.url_token = "tok";
        // The two getters below read what this call stored in api, so it has to come first.
        EXPECT_EQ(api->GeneratorStreamUrl(&param), 0) << c.name;
        EXPECT_EQ(api->get_play_url(), c.url) << c.name;
        EXPECT_EQ(api->get_inner_play_url(), c.inner) << c.name;
        // Only the test's end is closed here; sv[0] was handed to the connection, which is closed
        // when conn leaves scope.
        close(sv[1]);
    }
}
