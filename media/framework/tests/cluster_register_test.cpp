// Cluster registration and heartbeat against a scripted key agent on
// 127.0.0.1 that answers as the agent's register and heartbeat routes do,
// with the configuration from the sample file and the secrets opened by a
// key agent stand-in.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "config/tolm_config.h"
#include "net/tolm_conn_httpd.h"
#include "net/tolm_server.h"
#include "platform/http_cluster_manager.h"
#include "httpapi_test_util.h"
#include "httpc_test_util.h"
#include "token_test_util.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/test_env.h"

using httpctest::Reply;
using httpctest::TestHttpServer;
using qorv::test::FakeKeyAgent;
using qorv::test::TempDir;

namespace {

// Runs HttpClusterManager against a local HTTP server that records each request and gives a
// scripted answer, then checks the posts, the manager's state and the log. The fixture starts a
// fake key agent, and load() writes a YAML file whose secrets that agent encrypted and whose agent
// address the test chooses. A test calls load() before it builds a manager, because the URL and
// the token secret come from the loaded configuration. The comma expression here runs the time
// zone call during static initialization.
const bool kZoneSet = (token_test::use_shanghai_time(), true);
// load() encrypts this text into jwt_interface.cur_passwd and the tests verify bearer tokens with
// it, so both sides follow one constant.
const char *kIface = "cluster-iface-secret";

// Googletest builds a new fixture for each test, so the key agent and folder are fresh. The
// program-wide configuration that load() fills by default is not, which is why each test loads its
// own values first.
class ClusterTest : public ::testing::Test {
protected:
    // The agent must be up before load(), which puts its socket path and fields it encrypted into
    // the file.
    void SetUp() override { ASSERT_EQ(agent.start(), 0); }

    // Returns the loader's result, 0 on success. Without a fourth argument it replaces the
    // process's configuration.
    int load(int agent_port, const std::string &agent_ip = "127.0.0.1", bool tls_settings = false,
             TolmConfig &into = httpapitest::program_config())
    {
        std::map<std::string, std::string> sec;
        sec["unix"] = "unix:\n  addr: " + agent.socket_path() + "\n";
        sec["log"] = "log:\n  path: " + dir.path() + "\n  level: debug\n  mode: console\n  size: 10\n";
        sec["agent_api_service"] = "agent_api_service:\n  agent_service_ip: " + agent_ip +
                                   "\n  agent_service_port: " + std::to_string(agent_port) + "\n";
        sec["playhub"] = "playhub:\n  region: r1\n  node_type: 2\n  addr_type: 1\n  jwt_timeout: 120\n"
                         "  thread_pool_size: 1\n  service_name: PLAYHUB\n  idc_id: idc-7\n  operator: op\n";
        sec["modules"] =
            "modules:\n  rtmp:\n    listen: 1935\n    wan_ip: 198.51.100.9\n    lan_ip: 127.0.0.1\n"
            "    listening_ip: 127.0.0.1\n  rtsp:\n    listen: 554\n    wan_ip: 198.51.100.9\n"
            "    lan_ip: 127.0.0.1\n    listening_ip: 127.0.0.1\n";
        std::string http = "http:\n  addr: 127.0.0.1\n  listen: 18080\n  token_timeout: 120\n";
        // The files named here do not exist and the load still succeeds, so the settings alone are
        // enough for the scheme test.
        if (tls_settings)
            http += "  cert_path: /nonexistent/c.pem\n  key_path: /nonexistent/k.pem\n  key_passwd: \"" +
                    agent.encrypt_field("pass") + "\"\n";
        else
            http += "  cert_path: \"\"\n  key_path: \"\"\n  key_passwd: \"\"\n";
        sec["http"] = http;
        // The old secret differs from the current one, so a token signed with it would not verify
        // against kIface.
        sec["jwt_interface"] = "jwt_interface:\n  cur_passwd: \"" + agent.encrypt_field(kIface) +
                               "\"\n  old_passwd: \"" + agent.encrypt_field("old-iface") + "\"\n";
        into.set_load_error_log(dir.file("load-config-error.log"));
        // The file name depends on the target, so a test that loads both configurations keeps two
        // separate files.
        return httpapitest::load_config_text(dir.file(&into == &httpapitest::program_config() ? "cluster.yaml" : "own.yaml"),
                                             httpapitest::sample_config_with(sec), into);
    }

    // The HTTP status is 200 for a refusal too; the outcome is the "code" in the body, 1000 for
    // success and 1001 for a failure. The message goes in unescaped, so it must hold no quotes.
    static std::string agent_answer(int code, const char *msg)
    {
        return TestHttpServer::answer(200, "{\"code\":" + std::to_string(code) + ",\"msg\":\"" + msg +
                                               "\",\"data\":{}}",
                                      "Content-Type: application/json;charset=UTF-8\r\n");
    }
    static std::string first_line(const std::string &req) { return req.substr(0, req.find("\r\n")); }
    // Gives the text after the blank line that ends the headers, or an empty string if that line
    // is absent.
    static std::string body_of(const std::string &req)
    {
        size_t p = req.find("\r\n\r\n");
        return p == std::string::npos ? std::string() : req.substr(p + 4);
    }
    // Returns an empty string when the header is missing, which then fails the token check. The
    // match is case-sensitive.
    static std::string bearer_of(const std::string &req)
    {
        size_t p = req.find("Authorization: Bearer ");
        if (p == std::string::npos) return std::string();
        p += strlen("Authorization: Bearer ");
        return req.substr(p, req.find("\r\n", p) - p);
    }

    FakeKeyAgent agent;
    TempDir dir{"qorv-cluster"};
};

TEST_F(ClusterTest, RegistersUntilTheAgentTakesItThenHeartbeats)
{
    TestHttpServer agent_http;
    std::atomic<int> registers{0};
    agent_http.set_responder([&](const std::string &req) {
        Reply r;
        // The space after the action ends the path in the request line, so only a post to that
        // action matches.
        if (req.find("/register ") != std::string::npos) {
            // The first attempt is refused as the agent does on a Redis
            // failure; the registration must be tried again.
            r.pieces = {registers++ == 0 ? agent_answer(1001, "request failed") : agent_answer(1000, "success")};
        } else {
            r.pieces = {TestHttpServer::answer(500, "oops")};  // heartbeat trouble is only a warning
        }
        return r;
    });
    // The server starts before load() because its port is written into the file.
    ASSERT_TRUE(agent_http.start());
    ASSERT_EQ(load(agent_http.port()), 0);

    token_test::LogCapture log;
    HttpClusterManager mgr(1001, httpapitest::program_config());
    EXPECT_EQ(mgr.report_url("register"),
              "http://127.0.0.1:" + std::to_string(agent_http.port()) + "/v1/service/playhub/register");
    ASSERT_EQ(mgr.start(), 0);
    EXPECT_EQ(mgr.start(), 0);  // started once
    // Waiting for two heartbeats shows that the 500 answered to the first does not end the cycle.
    // The 15 seconds are only an upper bound.
    ASSERT_TRUE(httpctest::wait_until(
        [&] {
            int hb = 0;
            for (auto &r : agent_http.requests())
                if (r.find("/heartbeat ") != std::string::npos) hb++;
            return hb >= 2;
        },
        15000));
    mgr.stop();
    EXPECT_TRUE(mgr.is_registered());
    auto reqs = agent_http.requests();
    // One refused registration, one accepted and at least two heartbeats make four.
    ASSERT_GE(reqs.size(), 4u);
    EXPECT_EQ(first_line(reqs[0]), "POST /v1/service/playhub/register HTTP/1.1");
    EXPECT_EQ(first_line(reqs[1]), "POST /v1/service/playhub/register HTTP/1.1");
    EXPECT_EQ(first_line(reqs[2]), "POST /v1/service/playhub/heartbeat HTTP/1.1");
    // No further registration may appear: failing heartbeats do not send the manager back to
    // registering.
    for (size_t i = 3; i < reqs.size(); i++) EXPECT_EQ(first_line(reqs[i]), "POST /v1/service/playhub/heartbeat HTTP/1.1");
    for (const auto &r : reqs) {
        EXPECT_TRUE(tolm_verify_bearer_token(0, kIface, bearer_of(r), (uint64_t)time(nullptr)));
        EXPECT_NE(r.find("Content-Type: application/json\r\n"), std::string::npos);
    }
    EXPECT_FALSE(log.contains("cluster_report heartbeat error"));

    // The service record: every value a JSON string, in order.
    cJSON *j = cJSON_Parse(body_of(reqs[0]).c_str());
    ASSERT_NE(j, nullptr);
    // service_id has no row here because its value is not fixed; the loop below checks its place
    // and type. tcp_port repeats the RTMP port.
    const char *want[][2] = {
        {"service_name", "PLAYHUB"}, {"service_ip", "198.51.100.9"}, {"idc_id", "idc-7"},
        {"local_http_ip", "127.0.0.1"}, {"local_http_port", "18080"}, {"operator", "op"},
        {"payload", "0.00"}, {"addr", "198.51.100.9"}, {"lan_addr", "127.0.0.1"}, {"addr_type", "1"},
        {"tcp_port", "1935"}, {"rtmp_tcp_port", "1935"}, {"rtsp_tcp_port", "554"}, {"node_type", "2"},
    };
    for (auto &w : want) {
        cJSON *v = cJSON_GetObjectItemCaseSensitive(j, w[0]);
        // An ASSERT, because a missing field gives a null item that the next line would
        // dereference.
        ASSERT_TRUE(cJSON_IsString(v)) << w[0];
        EXPECT_STREQ(v->valuestring, w[1]) << w[0];
    }
    const char *order[] = {"service_name", "service_id", "service_ip", "idc_id", "local_http_ip",
                           "local_http_port", "operator", "payload", "addr", "lan_addr", "addr_type",
                           "tcp_port", "rtmp_tcp_port", "rtsp_tcp_port", "node_type"};
    int idx = 0;
    cJSON *it = nullptr;
    cJSON_ArrayForEach(it, j)
    {
        // Stops before order[idx] is read past its end if the record gains a field; the count
        // after the loop catches a lost one.
        ASSERT_LT(idx, 15);
        EXPECT_STREQ(it->string, order[idx]);
        EXPECT_TRUE(cJSON_IsString(it)) << it->string;
        idx++;
    }
    EXPECT_EQ(idx, 15);
    cJSON_Delete(j);
}

// A manager built with a server posts from that server's configuration
// object (the agent it names, its interface secret), not from the process's.
TEST_F(ClusterTest, PostsFromTheConfigurationOfItsServer)
{
    TestHttpServer agent_http;
    agent_http.set_responder([&](const std::string &) {
        Reply r;
        r.pieces = {agent_answer(1000, "success")};
        return r;
    });
    ASSERT_TRUE(agent_http.start());
    // A post made from the process's configuration would go to port 9 and leave the recorded list
    // empty.
    ASSERT_EQ(load(9), 0);  // the process's configuration names another agent
    TolmConfig own;
    ASSERT_EQ(load(agent_http.port(), "127.0.0.1", false, own), 0);
    TolmServer server{own};
    HttpClusterManager mgr(1001, &server);
    // Comparing addresses shows that the manager refers to this very object, so `own` must outlive
    // the server and the manager.
    EXPECT_EQ(&mgr.config(), &own);
    EXPECT_EQ(mgr.report_url("register"),
              "http://127.0.0.1:" + std::to_string(agent_http.port()) + "/v1/service/playhub/register");
    // Called without start(), this makes a single post and returns its result.
    ASSERT_EQ(mgr.cluster_report("register"), 0);
    // This is the code from the answer's body, not the HTTP status 200.
    EXPECT_EQ(mgr.last_code(), 1000);
    auto reqs = agent_http.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(tolm_verify_bearer_token(0, kIface, bearer_of(reqs[0]), (uint64_t)time(nullptr)));
}

TEST_F(ClusterTest, AgentDownRetriesRegisterEverySecondWithoutHeartbeats)
{
    httpctest::RefusingPort refusing;
    ASSERT_EQ(load(refusing.port()), 0);
    token_test::LogCapture log;
    HttpClusterManager mgr(1001, httpapitest::program_config());
    ASSERT_EQ(mgr.start(), 0);
    // Attempts at about 0, 1 and 2 seconds give three; the bounds of 2 and 4 below leave room for
    // a slow machine.
    httpctest::sleep_ms(2500);
    mgr.stop();
    EXPECT_FALSE(mgr.is_registered());
    // About one attempt a second, and never a heartbeat.
    std::string text = log.text();
    size_t attempts = 0;
    for (size_t p = text.find("cluster register failed"); p != std::string::npos;
         p = text.find("cluster register failed", p + 1))
        attempts++;
    EXPECT_GE(attempts, 2u);
    EXPECT_LE(attempts, 4u);
    EXPECT_EQ(text.find("heartbeat"), std::string::npos);
    // A direct post also reports the failure. It comes after the log text was copied, so it cannot
    // upset the heartbeat check above.
    EXPECT_EQ(mgr.cluster_report("heartbeat"), -1);
}

TEST_F(ClusterTest, SchemeFollowsTheAgentAddressAndTheTlsSettings)
{
    struct Case {
        const char *ip;
        bool tls;
        const char *scheme;
    };
    const Case cases[] = {
        {"127.0.0.1", true, "http"},
        {"127.0.0.2", true, "https"},
        {"127.0.0.2", false, "http"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(load(9, c.ip, c.tls), 0);
        HttpClusterManager mgr(1001, httpapitest::program_config());
        EXPECT_EQ(mgr.report_url("heartbeat"),
                  std::string(c.scheme) + "://" + c.ip + ":9/v1/service/playhub/heartbeat")
            << c.ip << " " << c.tls;
    }
}

}  // namespace
