// flowcast's configuration file (defaults, units, module lists, failures,
// the live log level), the control API's route and protocol tables, the
// registration record and the CORS rule.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "flowcast_config.h"
#include "flowcast_server.h"
#include "flv_httpd.h"
#include "tests/support/fake_config_center.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

using namespace qorv::test;

namespace {

// The configuration these tests load their files into (built here, as
// flowcast's main builds its own).
FlowcastConfig *cfg()
{
    // One object serves each test that goes through `cfg()`, so what one test loads is still there
    // when the next begins. A test has to load its own file before it checks a value.
    static FlowcastConfig config;
    return &config;
}

// Returns what `load_config` gives: 0 when the file was taken, -1 when it was refused. The file
// name is fixed, so a second call with the same `dir` overwrites the first file, which is how a
// test plays a reload. A failed write is recorded but does not stop the load.
int load(const TempDir &dir, const std::string &yaml)
{
    std::string path = dir.file("flowcast.yaml");
    EXPECT_TRUE(write_file(path, yaml));
    return cfg()->load_config(path);
}

TEST(FlowcastConfig, EmptyFileGivesTheDefaults)
{
    TempDir dir;
    ASSERT_EQ(load(dir, "{}\n"), 0);
    std::string path;
    // -1 is none of the values expected below, so an out parameter that `get_log_param` leaves
    // untouched fails its check.
    int level = -1, mode = -1, size = -1;
    cfg()->get_log_param(path, level, mode, size);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(mode, 1);
    // The size is held in bytes: 100 * 1048576 = 104857600.
    EXPECT_EQ(size, 104857600);
    EXPECT_EQ(cfg()->get_jwt_timeout(), 120);
    EXPECT_EQ(cfg()->get_server_client_timeout("live"), 30000);
    EXPECT_EQ(cfg()->get_http_token_timeout(), 120);
    EXPECT_EQ(cfg()->get_bandwidth_report_interval(), 60000);
    EXPECT_EQ(cfg()->get_bandwidth_report_queue_maxsize(), 1000);
    EXPECT_EQ(cfg()->get_bandwidth_report_stat_file_maxsize(), 4194304u);
    EXPECT_EQ(cfg()->get_bandwidth_report_retry_maxcount(), 3);
    EXPECT_FALSE(cfg()->enable_flow_stat());
    EXPECT_EQ(cfg()->get_unidentified_total(), FLOWCAST_UNIDENTIFIED_MAX);
    // A module the file does not name has no listening addresses and port 0, not an error.
    EXPECT_TRUE(cfg()->get_listening_list("fcast").empty());
    EXPECT_EQ(cfg()->get_module_listen_port("rtmp"), 0);
}

// The file and the getters use different units. `log.size` is in MiB and read back in bytes,
// `client_timeout` and `report_interval` are in seconds and read back in milliseconds,
// `stat_file_maxsize` is in KiB and read back in bytes. `jwt_timeout` comes back as written.
TEST(FlowcastConfig, KeysUnitsAndLists)
{
    TempDir dir;
    ASSERT_EQ(load(dir, "log:\n  level: INFO\n  mode: Console\n  size: 2\n"
                        "flowcast:\n  jwt_timeout: 30\n  service_name: fc\n  cors_origins: \"https://a.example,https://b.example\"\n"
                        "server:\n  live:\n    client_timeout: 45\n"
                        "paas_elb_addr: 10.0.0.5:8080\n"
                        "bandwidth:\n  enable: \"on\"\n  report_interval: 7\n  stat_file_maxsize: 8\n"
                        "modules:\n  fcast:\n    listen: 8080\n    listening_ip: \"0.0.0.0,,0.0.0.0,10.1.1.1\"\n    wan_ip: 1.2.3.4\n"
                        "  fcasts:\n    listen: 8443\n    cert_path: /c.pem\n    key_path: /k.pem\n"),
              0);
    std::string path;
    int level = -1, mode = -1, size = -1;
    cfg()->get_log_param(path, level, mode, size);
    EXPECT_EQ(level, 3);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(size, 2 * 1048576);
    EXPECT_EQ(cfg()->get_jwt_timeout(), 30);
    EXPECT_EQ(cfg()->get_service_name(), "fc");
    EXPECT_EQ(cfg()->get_server_client_timeout("live"), 45000);
    EXPECT_EQ(cfg()->get_vodserve_server_addr(), "10.0.0.5");
    EXPECT_EQ(cfg()->get_vodserve_server_port(), 8080);
    EXPECT_TRUE(cfg()->enable_flow_stat());
    EXPECT_EQ(cfg()->get_bandwidth_report_interval(), 7000);
    // 8 KiB in the file: 8 * 1024 = 8192 bytes.
    EXPECT_EQ(cfg()->get_bandwidth_report_stat_file_maxsize(), 8192u);
    EXPECT_EQ(cfg()->get_listening_list("fcast"), (std::vector<std::string>{"0.0.0.0", "10.1.1.1"}));
    EXPECT_EQ(cfg()->get_module_wan_ip("fcast"), "1.2.3.4");
    EXPECT_EQ(cfg()->get_https_cert_path(), "/c.pem");
    EXPECT_EQ(cfg()->get_cors_origins(), (std::vector<std::string>{"https://a.example", "https://b.example"}));
}

// TLS needs a port other than 0, a certificate and a key together. If one is absent,
// `init_ssl_prerequisites` gives -1, the port of `fcasts` reads 0 afterwards even where the file
// says 8443, as in the second row, and `wss_uses_tls` is false.
TEST(FlowcastConfig, KeyWithoutPassPhraseServesTls)
{
    struct Case {
        const char *fcasts;
        int ssl;
        uint16_t port;
    } cases[] = {
        // A key kept without a pass phrase is served as it is.
        {"  fcasts:\n    listen: 8443\n    cert_path: /c.pem\n    key_path: /k.pem\n", 0, 8443},
        {"  fcasts:\n    listen: 8443\n    cert_path: /c.pem\n", -1, 0},
        {"  fcasts:\n    listen: 0\n    cert_path: /c.pem\n    key_path: /k.pem\n", -1, 0},
    };
    for (const Case &k : cases) {
        TempDir dir;
        // A fresh object for each row, not `cfg()`: a certificate, key or port left from the row
        // before could decide the result.
        FlowcastConfig c;
        std::string path = dir.file("flowcast.yaml");
        ASSERT_TRUE(write_file(path, std::string("modules:\n") + k.fcasts));
        ASSERT_EQ(c.load_config(path), 0) << k.fcasts;
        EXPECT_EQ(c.init_ssl_prerequisites(), k.ssl) << k.fcasts;
        EXPECT_EQ(c.get_module_listen_port("fcasts"), k.port) << k.fcasts;
        EXPECT_EQ(c.wss_uses_tls(), k.ssl == 0) << k.fcasts;
    }
}

// The configuration centre's namespaces over the file: the token Redis of
// "global.register.center", the device broker of "global.rabbitmq.device"
// and the players' certificate of "https", secrets opened by the key agent.
class FlowcastCentre : public ::testing::Test {
protected:
    // The agent has to run before `load`, which asks it to encrypt the Redis password and writes
    // its socket path into the file.
    void SetUp() override { ASSERT_EQ(agent.start(), 0); }
    // `extra` is appended right after the keys of `modules.fcasts`, so it has to start with a
    // top-level key of its own or go on at that indentation. Each call rewrites the same file,
    // which makes a second call a reload.
    int load(FlowcastConfig &c, const std::string &extra)
    {
        std::string path = dir.file("flowcast-centre.yaml");
        EXPECT_TRUE(write_file(path, "unix:\n  addr: " + agent.socket_path() +
                                         "\nredis_address:\n  ip: file.redis\n  port: 7000\n  passwd: \"" +
                                         agent.encrypt_field("file-pass") +
                                         "\"\nmodules:\n  fcasts:\n    listen: 8443\n    cert_path: /file.pem\n"
                                         "    key_path: /file.key\n" + extra));
        return c.load_config(path);
    }
    qorv::test::FakeKeyAgent agent;
    TempDir dir;
};

TEST_F(FlowcastCentre, NamespacesReplaceTheFilesValues)
{
    FlowcastConfig c;
    ASSERT_EQ(load(c, ""), 0);
    EXPECT_EQ(c.get_paas_redis_ip(), "file.redis");
    // The file holds only the encrypted field; the getter gives the clear text, so this also shows
    // that the agent was reached over the socket named in the file.
    EXPECT_EQ(c.get_paas_redis_passwd_decrypt(), "file-pass");
    ApolloNamespace reg{"app", "global.register.center", "r1",
                        {{"global.register.center.addr", "10.1.2.3"},
                         {"global.register.center.port", "6390"},
                         {"global.register.center.auth", agent.encrypt_field("rc-pass")}}};
    ApolloNamespace mq{"app", "global.rabbitmq.device", "m1",
                       {{"global.rabbitmq.device.addr", "mq.inner"},
                        {"global.rabbitmq.device.port", "5671"},
                        {"global.rabbitmq.device.user", "dev"},
                        {"global.rabbitmq.device.password", agent.encrypt_field("mq-pass")}}};
    ApolloNamespace https{"app", "https", "h1",
                          {{"pemPath", "/centre.pem"}, {"keyPath", "/centre.key"},
                           {"keyPasswd", agent.encrypt_field("tls-pass")}}};
    // A namespace flowcast has no use for. It is handed over between the others to show that it
    // neither fails the call nor keeps those after it from being applied.
    ApolloNamespace other{"app", "common", "c1", {{"x", "y"}}};
    ASSERT_EQ(c.callbackOnLoadNamespaces({reg, other, mq, https}), 0);
    EXPECT_EQ(c.get_paas_redis_ip(), "10.1.2.3");
    EXPECT_EQ(c.get_paas_redis_port(), 6390);
    EXPECT_EQ(c.get_paas_redis_passwd_decrypt(), "rc-pass");
    TolmConfig::BrokerAccount b = c.get_rabbitmq_device();
    EXPECT_EQ(b.addr, "mq.inner");
    // Namespace values are strings, the ports too; the getter gives the number parsed from `5671`.
    EXPECT_EQ(b.port, 5671);
    EXPECT_EQ(b.user, "dev");
    EXPECT_EQ(b.password, "mq-pass");
    EXPECT_EQ(c.get_https_cert_path(), "/centre.pem");
    EXPECT_EQ(c.get_https_key_path(), "/centre.key");
    EXPECT_EQ(c.get_https_key_passwd(), "tls-pass");
    // The file has no pass phrase of its own: the centre's stays, and so do
    // the centre's files over a reload.
    EXPECT_EQ(c.init_ssl_prerequisites(), 0);
    EXPECT_EQ(c.get_https_key_passwd(), "tls-pass");
    // The file still says `/file.pem` and `file.redis`, so a load that let the file win would show
    // in the next two checks.
    ASSERT_EQ(load(c, ""), 0);
    EXPECT_EQ(c.get_https_cert_path(), "/centre.pem");
    EXPECT_EQ(c.get_paas_redis_ip(), "10.1.2.3");

    // A port that is not a number changes nothing; a secret the agent cannot
    // open fails the namespace and keeps the password in use.
    ApolloNamespace bad_port{"app", "global.register.center", "r2", {{"global.register.center.port", "63x"}}};
    // An unreadable port is no failure of the namespace: the call gives 0, unlike the unreadable
    // secrets below, and 6390 from the earlier release stays.
    EXPECT_EQ(c.callbackOnLoadNamespaces({bad_port}), 0);
    EXPECT_EQ(c.get_paas_redis_port(), 6390);
    // Each namespace keeps its secret under a different key, so the key is picked by name. The
    // namespace then carries that secret alone, and the -1 can come from nothing else.
    for (const char *name : {"global.register.center", "global.rabbitmq.device", "https"}) {
        const char *key = std::string(name) == "https" ? "keyPasswd"
                          : std::string(name) == "global.rabbitmq.device" ? "global.rabbitmq.device.password"
                                                                           : "global.register.center.auth";
        ApolloNamespace bad{"app", name, "x",
                            {{key, qorv::test::FakeKeyAgent::encrypt_field_with_key(std::string(32, 'k'), "x", true)}}};
        EXPECT_EQ(c.callbackOnLoadNamespaces({bad}), -1) << name;
    }
    // Read after all three failed calls, so a failure in one namespace is also shown not to touch
    // the secrets of the others.
    EXPECT_EQ(c.get_paas_redis_passwd_decrypt(), "rc-pass");
    EXPECT_EQ(c.get_rabbitmq_device().password, "mq-pass");
    EXPECT_EQ(c.get_https_key_passwd(), "tls-pass");
}

// The whole road: flowcast's own centre client hands over its namespaces.
TEST_F(FlowcastCentre, CentreClientDeliversFlowcastsNamespaces)
{
    qorv::test::FakeConfigCenter center("service.paas.flowcast", "default");
    ASSERT_EQ(center.start(), 0);
    center.set_poll_timeout_ms(300);
    // The namespaces are in place before the configuration asks for them, since the checks after
    // `load_config_from_apollo` read the values at once, without waiting.
    center.set_namespace("global.register.center", {{"global.register.center.addr", "10.1.2.3"},
                                                    {"global.register.center.port", "6390"},
                                                    {"global.register.center.auth", agent.encrypt_field("rc-pass")}});
    center.set_namespace("paas.jwt.stream", {{"paas.jwt.stream.secret.current", agent.encrypt_field("centre-s1")}});
    // This time the broker's namespace has no port and no user; the address and the password are
    // applied without them.
    center.set_namespace("global.rabbitmq.device", {{"global.rabbitmq.device.addr", "mq.inner"},
                                                    {"global.rabbitmq.device.password", agent.encrypt_field("mq-pass")}});
    // Without `keyPasswd` here or in the file, the key counts as one with no pass phrase, and
    // `init_ssl_prerequisites` still gives 0 below.
    center.set_namespace("https", {{"pemPath", "/centre.pem"}, {"keyPath", "/centre.key"}});
    FlowcastConfig c;
    // The file says which centre to ask, under which application and cluster, and for which
    // namespaces, so it has to be loaded before `load_config_from_apollo`. The client's cache goes
    // into the test's own directory.
    ASSERT_EQ(load(c, "configuration_center: apollo\napollo:\n  appid: service.paas.flowcast\n  cluster: default\n"
                      "  cache_dir: " + dir.path() + "\n  meta_addr: " + center.address() +
                      "\n  namespace: [global.register.center, paas.jwt.stream, global.rabbitmq.device, https]\n"),
              0);
    ASSERT_EQ(c.load_config_from_apollo(), 0);
    EXPECT_EQ(c.get_paas_redis_ip(), "10.1.2.3");
    EXPECT_EQ(c.get_paas_redis_port(), 6390);
    EXPECT_EQ(c.get_paas_redis_passwd_decrypt(), "rc-pass");
    EXPECT_EQ(c.get_jwt_stream_current_passwd(), "centre-s1");
    EXPECT_EQ(c.get_rabbitmq_device().addr, "mq.inner");
    EXPECT_EQ(c.get_rabbitmq_device().password, "mq-pass");
    EXPECT_EQ(c.get_https_cert_path(), "/centre.pem");
    EXPECT_EQ(c.init_ssl_prerequisites(), 0);
    // A later change is followed.
    center.set_property("https", "keyPath", "/centre2.key");
    // The change arrives with no further call from the test, so the getter is polled for up to 10
    // s instead of being read once.
    EXPECT_TRUE(qorv::test::wait_for([&] { return c.get_https_key_path() == "/centre2.key"; }, 10000));
    // The client goes on following the centre by itself, so it is stopped while both `c` and
    // `center` still exist. The cast gives null when there is no client of this type, and then
    // there is nothing to stop.
    if (auto *cc = dynamic_cast<ApolloClient *>(c.get_config_center_client())) cc->stop();
}

TEST(FlowcastConfig, BadValuesFailTheLoad)
{
    TempDir dir;
    // A good load first: `kept` is the mark by which the loop sees that a refused file changed
    // nothing.
    ASSERT_EQ(load(dir, "flowcast:\n  service_name: kept\n"), 0);
    // A port and a size that are no numbers, a list that is never closed, and a timeout too large
    // for its unit: 3000000 s would be 3000000000 ms, more than the 2147483647 a signed 32-bit
    // integer holds.
    for (const char *bad : {"modules:\n  fcast:\n    listen: abc\n", "log:\n  size: ten\n", "log: [1, 2\n",
                            "server:\n  live:\n    client_timeout: 3000000\n"}) {
        EXPECT_EQ(load(dir, bad), -1) << bad;
        EXPECT_FALSE(cfg()->load_error().empty());
        // The configuration in use stays.
        EXPECT_EQ(cfg()->get_service_name(), "kept");
    }
    EXPECT_EQ(cfg()->load_config(dir.file("missing.yaml")), -1);
}

// `log_level_changed` reads the file again by itself: it gives the new level once, and -1 as long
// as there is nothing new to apply. No `load_config` runs between the steps.
TEST(FlowcastConfig, LogLevelFollowsTheFile)
{
    TempDir dir;
    ASSERT_EQ(load(dir, "log:\n  level: error\n"), 0);
    EXPECT_EQ(cfg()->log_level_changed(), -1);
    write_file(dir.file("flowcast.yaml"), "log:\n  level: DEBUG\n");
    EXPECT_EQ(cfg()->log_level_changed(), 4);
    // The call before has already taken the new level over, so the same file no longer counts as a
    // change.
    EXPECT_EQ(cfg()->log_level_changed(), -1);
    write_file(dir.file("flowcast.yaml"), "log:\n  level: trace\n");
    EXPECT_EQ(cfg()->log_level_changed(), -1);
}

// A route is matched from the start of the path, with a trailing slash or a query allowed after
// it. A known path behind a prefix or inside a query value gives no route, and so does a service
// name other than the ones accepted.
TEST(FlowcastControlApi, RoutesAndProtocols)
{
    struct Route {
        const char *path;
        int route;
    } routes[] = {
        {"/v1/paas/flv/disconnect", TOLM_HTTPD_ROUTE_DISCONNECT},
        {"/v1/paas/fcast/device/get_vod_url", TOLM_HTTPD_ROUTE_VOD},
        {"/v1/paas/media/device/get_vod_url?x=1", TOLM_HTTPD_ROUTE_VOD},
        {"/v1/paas/media/device/get_live_url/", TOLM_HTTPD_ROUTE_LIVE},
        {"/v1/paas/fcast/device/get_download_url", TOLM_HTTPD_ROUTE_DOWN},
        {"/v1/paas/fcast/device/get_talk_url", TOLM_HTTPD_ROUTE_TALK},
        {"/x/v1/paas/flv/disconnect", TOLM_HTTPD_ROUTE_NONE},
        {"/v1/paas/playhub/device/get_live_url", TOLM_HTTPD_ROUTE_NONE},
        {"/?p=/v1/paas/flv/disconnect", TOLM_HTTPD_ROUTE_NONE},
    };
    for (const Route &r : routes) EXPECT_EQ(flowcast_match_route(r.path), r.route) << r.path;
    // Protocol names match in either case. `WS_FLV` and `WSS_FLV` share the module `wss` and
    // differ only in the scheme of the URL.
    struct Proto {
        const char *protocol;
        bool ok;
        const char *scheme, *module;
    } protos[] = {
        {"HTTP_FLV", true, "http", "fcast"}, {"https_flv", true, "https", "fcasts"}, {"WSS_FLV", true, "wss", "wss"},
        {"ws_flv", true, "ws", "wss"},       {"rtmp", false, "", ""},                 {"", false, "", ""},
    };
    for (const Proto &p : protos) {
        std::string scheme, module;
        EXPECT_EQ(flowcast_url_protocol(p.protocol, &scheme, &module), p.ok) << p.protocol;
        // For a refused protocol only the return value is checked; the two strings are not looked
        // at.
        if (p.ok) {
            EXPECT_EQ(scheme, p.scheme);
            EXPECT_EQ(module, p.module);
        }
    }
}

TEST(FlowcastControlApi, RegistrationRecordAndCors)
{
    TempDir dir;
    ASSERT_EQ(load(dir, "flowcast:\n  service_name: fc\n  idc_id: idc-9\n  cors_origins: \"https://ok.example\"\n"
                        "http:\n  addr: 10.0.0.1\n  listen: 9000\n"
                        "modules:\n  fcasts:\n    listen: 8443\n    wan_ip: 5.6.7.8\n    lan_ip: 10.0.0.8\n"
                        "  wss:\n    listen: 8444\n"),
              0);
    FlowcastClusterManager m(0, *cfg());
    cJSON *j = cJSON_Parse(m.cluster_report_data().c_str());
    ASSERT_NE(j, nullptr);
    // A JSON number would come back as `<missing>`, so the checks below also require the ports and
    // the payload to be written as strings.
    auto str = [j](const char *k) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(j, k);
        return cJSON_IsString(v) ? std::string(v->valuestring) : std::string("<missing>");
    };
    EXPECT_EQ(str("service_name"), "fc");
    // Only `fcasts` has addresses in this file, so the record's public and local addresses are
    // taken from that module.
    EXPECT_EQ(str("service_ip"), "5.6.7.8");
    EXPECT_EQ(str("addr"), "5.6.7.8");
    EXPECT_EQ(str("lan_addr"), "10.0.0.8");
    EXPECT_EQ(str("local_http_port"), "9000");
    // `fcast` is not in the file, so its port is reported as 0 and the field is still present.
    EXPECT_EQ(str("tcp_port"), "0");
    EXPECT_EQ(str("tls_port"), "8443");
    // There is one websocket listener, so both websocket fields carry its port.
    EXPECT_EQ(str("ws_tcp_port"), "8444");
    EXPECT_EQ(str("wss_tcp_port"), "8444");
    EXPECT_EQ(str("payload"), "0.00");
    // `str` reads from `j`, so the tree is freed only after its last use.
    cJSON_Delete(j);
    EXPECT_NE(m.report_url("register").find("/v1/service/flowcast/register"), std::string::npos);

    // An origin on the list is repeated in the answer, because browsers refuse `*` for requests
    // with credentials. `Vary: Origin` keeps a cache from giving this answer to another origin. A
    // null method list leaves out the methods line.
    EXPECT_EQ(flowcast_cors_lines(*cfg(), "https://ok.example", nullptr),
              "Access-Control-Allow-Origin: https://ok.example\r\nAccess-Control-Allow-Credentials: true\r\nVary: Origin\r\n");
    // Any other page, or a request without Origin, may read without
    // credentials; so with no list at all.
    EXPECT_EQ(flowcast_cors_lines(*cfg(), "https://evil.example", "GET"),
              "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET\r\n");
    EXPECT_EQ(flowcast_cors_lines(*cfg(), "", nullptr), "Access-Control-Allow-Origin: *\r\n");
    // A `*` in the setting names no origin: the answer is the one for pages off the list, without
    // the credentials line.
    ASSERT_EQ(load(dir, "flowcast:\n  cors_origins: \"*\"\n"), 0);
    EXPECT_EQ(flowcast_cors_lines(*cfg(), "https://any.example", "GET"),
              "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET\r\n");
    // A load without `cors_origins` clears the list of the load before.
    ASSERT_EQ(load(dir, "flowcast:\n  service_name: fc\n"), 0);
    EXPECT_EQ(flowcast_cors_lines(*cfg(), "https://page.example", nullptr), "Access-Control-Allow-Origin: *\r\n");
}

// The Access-Control-Allow-Origin line of the answer a player connection
// of `server` gives to an OPTIONS request from `origin`.
std::string allowed_origin_of(FlowcastServer &server, const std::string &origin)
{
    int sv[2];
    // A connected pair stands in for a player's connection, so no port is needed: the server's
    // connection works on `sv[0]` and the test reads the answer from `sv[1]`. Failures return a
    // text in angle brackets, which equals no expected origin and shows up in the test's message.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return "<no socket>";
    // The connection has to be closed before it is deleted; as the deleter of `conn`, this happens
    // on each return once a connection exists.
    auto closed_and_deleted = [](TolmConnection *c) {
        c->conn_close();
        delete c;
    };
    std::unique_ptr<TolmConnection, decltype(closed_and_deleted)> conn(
        server.create_connection(FLOWCAST_LISTENER_FLV_HTTP, sv[0], 5), closed_and_deleted);
    if (!conn) {
        // Here no connection took `sv[0]` over, so both ends are closed by hand. Further down only
        // `sv[1]` is.
        close(sv[0]);
        close(sv[1]);
        return "<no connection>";
    }
    std::string request = "OPTIONS /live/DEV1 HTTP/1.1\r\nHost: x\r\nOrigin: " + origin + "\r\n\r\n";
    int parsed = conn->parse_message(&request[0], static_cast<int>(request.size()));
    // The answer may still be in the connection's queue. Everything runs on one thread, so it has
    // to be sent before the blocking `read` below.
    conn->flush_send_queue();
    std::string answer;
    char buf[2048];
    while (parsed >= 0 && answer.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(sv[1], buf, sizeof(buf));
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    close(sv[1]);
    const std::string name = "Access-Control-Allow-Origin: ";
    size_t at = answer.find(name);
    if (at == std::string::npos) return "<none>";
    // Moves from the start of the header's name to its value; with `Access-Control-Allow-Origin:
    // *` the text up to the line end is then just `*`.
    at += name.size();
    return answer.substr(at, answer.find("\r\n", at) - at);
}

// Two servers in one process, each built with its own configuration: each
// player connection answers with the origin list of its own server only.
TEST(FlowcastServerConfig, EachServerReadsTheConfigurationItWasBuiltWith)
{
    TempDir dir;
    // Both configurations are declared before the servers, so they are destroyed after them. The
    // servers refer to these very objects, as the address checks below show.
    FlowcastConfig first_config;
    FlowcastConfig second_config;
    ASSERT_TRUE(write_file(dir.file("first.yaml"), "flowcast:\n  cors_origins: \"https://first.example\"\n"));
    ASSERT_TRUE(write_file(dir.file("second.yaml"), "flowcast:\n  cors_origins: \"https://second.example\"\n"));
    ASSERT_EQ(first_config.load_config(dir.file("first.yaml")), 0);
    ASSERT_EQ(second_config.load_config(dir.file("second.yaml")), 0);
    FlowcastServer first(first_config);
    FlowcastServer second(second_config);
    EXPECT_EQ(&first.flowcast_config(), &first_config);
    EXPECT_EQ(&second.flowcast_config(), &second_config);
    // Each server is asked for both origins. Were one configuration shared by the process, one of
    // the servers would answer `*` to its own origin and repeat the other's.
    struct Case {
        const char *name;
        FlowcastServer *server;
        const char *origin;
        const char *allowed;
    } cases[] = {
        {"first server, its own origin", &first, "https://first.example", "https://first.example"},
        {"first server, the other's origin", &first, "https://second.example", "*"},
        {"second server, its own origin", &second, "https://second.example", "https://second.example"},
        {"second server, the other's origin", &second, "https://first.example", "*"},
    };
    for (const Case &c : cases) EXPECT_EQ(allowed_origin_of(*c.server, c.origin), c.allowed) << c.name;
}

}  // namespace
