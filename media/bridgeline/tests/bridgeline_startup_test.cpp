// The bridgeline program as operators run it: the command line and the
// start-up failures with their exit status, and a whole start in local mode
// with the real key agent opening the secrets and taking the registration
// (kept in a real Redis), the inner API serving, the log level followed on
// SIGUSR1, and SIGTERM ending the process with status 0.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/http_cluster_manager.h"
#include "platform/stream_token.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_config_center.h"
#include "tests/support/fake_key_agent.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
#include "tests/support/registration_agent.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"

using qorv::test::ChildProcess;
using qorv::test::RedisServer;
using qorv::test::TempDir;

namespace {

const std::string kBinary = BRIDGELINE_BINARY;
const char *kIface = "bl-interface-key";
// Not what the RTSP library would pick for any processor count (an even one).
constexpr int kRtspWorkers = 3;

TEST(BridgelineCommandLine, ExitStatusOfEachLine)
{
    TempDir dir("qorv-blcl");
    qorv::test::write_file(dir.file("upper.yaml"), "log:\n  level: INFO\n");
    qorv::test::write_file(dir.file("noports.yaml"),
                           "configuration_center: none\nlog:\n  level: info\n  path: " + dir.file("logs") + "\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *text;
    } cases[] = {
        {{}, 0, "Param error"},
        {{"-v"}, 0, "version: BRIDGELINE v"},
        {{"-c", "x.yaml", "-v"}, 0, "version: BRIDGELINE v"},
        {{"-c"}, 255, "Param error"},
        {{"word"}, 255, "config file: , load failed."},
        {{"-c", dir.file("missing.yaml")}, 255, "load failed."},
        {{"-c", dir.file("upper.yaml")}, 255, "log level invaild :INFO"},
        {{"-c", dir.file("missing.yaml"), "-c", dir.file("upper.yaml")}, 255, "log level invaild :INFO"},
        {{"-c", dir.file("noports.yaml")}, 255, "ListenPortManager init failed"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {kBinary};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildProcess p(args);
        EXPECT_EQ(p.wait_exit(30000), c.status) << c.text << "\n" << p.out();
        EXPECT_NE(p.out().find(c.text), std::string::npos) << c.text << "\n" << p.out();
    }
}

class BridgelineStartup : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(reg.start(kIface), 0) << reg.agent.output(); }
    std::string config(const std::string &level)
    {
        std::string y = "configuration_center: local\nenable_url_short_token: \"true\"\n";
        y += "unix:\n  addr: " + reg.agent.socket_path() + "\n";
        y += "log:\n  level: " + level + "\n  path: " + dir.file("logs") + "\n  filename: bridgeline\n";
        y += "host:\n  service_name: bridgeline\n  idc_id: idc-b\n  operator: cmcc\n  node_type: 2\n  jwt_timeout: 60\n";
        y += "jwt_stream:\n  cur_passwd: \"" + reg.agent.encrypt_field("bl-stream") + "\"\n";
        y += "jwt_interface:\n  cur_passwd: \"" + reg.agent.encrypt_field(kIface) + "\"\n";
        y += "paas_redis:\n  ip: 127.0.0.1\n  port: " + std::to_string(reg.redis.port()) + "\n  passwd: \"" +
             reg.agent.encrypt_field(reg.redis.password()) + "\"\n";
        y += "agent_api_service:\n  agent_service_ip: 127.0.0.1\n  agent_service_port: " +
             std::to_string(reg.api_port) + "\n";
        y += "http_server:\n  addr: 127.0.0.1\n  port: " + std::to_string(http_port) + "\n";
        y += "tolm_server:\n  - listen_addr: 127.0.0.1,127.0.0.1,\n    wan_addr: 127.0.0.7\n    lan_addr: 127.0.0.1\n"
             "    port: " + std::to_string(tolm_port) + "\n";
        y += "access_service:\n  - nvxpro_access:\n      listen_start: 31000\n      listen_end: 31010\n";
        y += "io_service:\n  rtsp_worker_num: " + std::to_string(kRtspWorkers) + "\n";
        qorv::test::write_file(dir.file("bridgeline.yaml"), y);
        return dir.file("bridgeline.yaml");
    }

    // The real key agent with its API on a free port and the
    // registrations in a real Redis.
    qorv::test::RegistrationAgent reg{"bl-redis-pass"};
    TempDir dir{"qorv-blstart"};
    int http_port = qorv::test::free_tcp_port();
    int tolm_port = qorv::test::free_tcp_port();
};

TEST_F(BridgelineStartup, ServesRegistersFollowsTheLevelAndStopsOnSigterm)
{
    qorv::test::ReadySignal ready;
    qorv::test::ChildOptions o;
    o.env.push_back(ready.env());
    std::string path = config("info");
    ChildProcess bl({kBinary, "-c", path}, o);
    ASSERT_EQ(ready.wait(bl), qorv::test::StartWait::Ready) << bl.out();
    EXPECT_EQ(ready.port("http"), http_port);
    EXPECT_NE(bl.out().find("logger init success"), std::string::npos);
    // The RTSP library runs the workers the settings ask for (each names
    // its thread on its first pass).
    EXPECT_TRUE(qorv::test::wait_for(
        [&] { return qorv::test::threads_named(bl.pid(), "rtsp worker") == kRtspWorkers; }, 20000))
        << qorv::test::threads_named(bl.pid(), "rtsp worker") << " RTSP workers";
    // Core files keep the limit the program was given (a dump would hold
    // the opened secrets); open files are raised.
    auto limit_line = [](const std::string &limits, const std::string &name) {
        size_t at = limits.find(name);
        return at == std::string::npos ? std::string() : limits.substr(at, limits.find('\n', at) - at);
    };
    std::string mine = qorv::test::read_file("/proc/self/limits");
    std::string its = qorv::test::read_file("/proc/" + std::to_string(bl.pid()) + "/limits");
    EXPECT_EQ(limit_line(its, "Max core file size"), limit_line(mine, "Max core file size"));
    EXPECT_NE(limit_line(its, "Max open files"), "");
    // One listener for the repeated address.
    EXPECT_NE(bl.out().find("listenAddr=127.0.0.1;port=" + std::to_string(tolm_port)), std::string::npos);

    // The registration reaches the agent.
    const std::string key = "PAAS:BRIDGELINE:127.0.0.7";
    nlohmann::json rec = reg.wait_record(bl, key, 30000);
    ASSERT_FALSE(rec.is_null()) << bl.out() << reg.agent.output();
    ASSERT_TRUE(rec.is_object()) << rec.dump();
    EXPECT_EQ(rec.value("service_name", ""), "bridgeline");
    EXPECT_EQ(rec.value("idc_id", ""), "idc-b");
    EXPECT_EQ(rec.value("operator", ""), "cmcc");
    EXPECT_EQ(rec.value("lan_addr", ""), "127.0.0.1");
    EXPECT_EQ(rec.value("tcp_port", ""), std::to_string(tolm_port));
    EXPECT_EQ(rec.value("local_http_port", ""), std::to_string(http_port));
    EXPECT_EQ(rec.value("node_type", ""), "2");

    // The inner API answers a caller without a bearer with 401.
    httplib::Client c("127.0.0.1", http_port);
    auto r = c.Post("/v1/paas/media/device/get_live_url", "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);

    // A new level is applied at once on SIGUSR1.
    qorv::test::write_file(path, qorv::test::read_file(path).replace(qorv::test::read_file(path).find("level: info"),
                                                                    11, "level: debug"));
    bl.signal(SIGUSR1);
    EXPECT_TRUE(bl.wait_output("LogLevel changed:debug", 10000)) << bl.out();
    // Without a signal the file is read again within five seconds; a word
    // that names no level is reported and the level stays.
    auto set_level = [&](const std::string &from, const std::string &to) {
        std::string text = qorv::test::read_file(path);
        text.replace(text.find("level: " + from), 7 + from.size(), "level: " + to);
        qorv::test::write_file(path, text);
    };
    set_level("debug", "verbose");
    EXPECT_TRUE(bl.wait_output("log level invaild :verbose", 12000)) << bl.out();
    set_level("verbose", "warn");
    EXPECT_TRUE(bl.wait_output("LogLevel changed:warn", 12000)) << bl.out();
    // Some ten seconds after the registration the agent's record (15 s of
    // life) is still fresh: heartbeats renewed it.
    EXPECT_GE(reg.redis.ttl(key), 6) << bl.out();
    // Secrets never reach the log.
    EXPECT_EQ(bl.out().find(kIface), std::string::npos);
    EXPECT_EQ(bl.out().find("bl-stream"), std::string::npos);

    bl.signal(SIGTERM);
    EXPECT_EQ(bl.wait_exit(20000), 0) << bl.out();
}

TEST_F(BridgelineStartup, Sigusr2StopsWithStatusZero)
{
    qorv::test::ReadySignal ready;
    qorv::test::ChildOptions o;
    o.env.push_back(ready.env());
    ChildProcess bl({kBinary, "-c", config("info")}, o);
    ASSERT_EQ(ready.wait(bl), qorv::test::StartWait::Ready) << bl.out();
    bl.signal(SIGUSR2);
    EXPECT_EQ(bl.wait_exit(20000), 0) << bl.out();
}

// The program logs through two families (the media framework's logger and
// the in-house one): both write one file, the one the log settings name.
TEST_F(BridgelineStartup, BothLoggersWriteTheOneFileTheSettingsName)
{
    qorv::test::ReadySignal ready;
    qorv::test::ChildOptions o;
    o.env.push_back(ready.env());
    ChildProcess bl({kBinary, "-c", config("info")}, o);
    ASSERT_EQ(ready.wait(bl), qorv::test::StartWait::Ready) << bl.out();
    bl.signal(SIGTERM);
    EXPECT_EQ(bl.wait_exit(20000), 0) << bl.out();
    // The RTMP library's day files ("2024-06-17_new.log") are its own.
    const std::regex rtmp_day(R"(\d{4}-\d{2}-\d{2}_(new|\d+)\.log)");
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(dir.file("logs"))) {
        const std::string name = e.path().filename().string();
        if (!std::regex_match(name, rtmp_day)) files.push_back(name);
    }
    ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files);
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(bridgeline-\d{8}_1\.log)"))) << files[0];
    const std::string text = qorv::test::read_file(dir.file("logs") + "/" + files[0]);
    // A line of each: the start-up shell's and the HTTP server's.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\]\[INFO\]\[0\]\[main\.cpp:\d+\]\[0\] logger init success\n)")))
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\d{6}Z +\d+ INFO  <HttpServer\.cpp:\d+> \w+ add route uri:)")))
        << text;
}

TEST_F(BridgelineStartup, UnreachableRedisWithShortTokensFailsTheStart)
{
    std::string path = config("info");
    reg.redis.stop();
    ChildProcess bl({kBinary, "-c", path});
    EXPECT_EQ(bl.wait_exit(30000), 255) << bl.out();
    EXPECT_NE(bl.out().find("TolmServer start error"), std::string::npos) << bl.out();
}

// Centre mode: the Redis address and the secrets come from the centre (the
// file names neither), and a stream secret changed in the centre while the
// program runs is the one its inner API checks descriptions with.
TEST(BridgelineCentreMode, SecretsAndRedisFromTheCentreFollowedWhileRunning)
{
    RedisServer redis;
    ASSERT_EQ(redis.start(), 0);
    qorv::test::FakeKeyAgent agent;
    ASSERT_EQ(agent.start(), 0);
    qorv::test::FakeConfigCenter centre;
    centre.set_poll_timeout_ms(500);
    centre.set_namespace("paas.jwt.stream", {{"paas.jwt.stream.secret.current", agent.encrypt_field("centre-s1")}});
    centre.set_namespace("global.jwt.interface",
                         {{"global.jwt.interface.secret.current", agent.encrypt_field("centre-iface")}});
    centre.set_namespace("global.register.center", {{"global.register.center.addr", "127.0.0.1"},
                                                    {"global.register.center.port", std::to_string(redis.port())}});
    ASSERT_EQ(centre.start(), 0);
    TempDir dir("qorv-blcentremode");
    int http_port = qorv::test::free_tcp_port();
    std::string y = "configuration_center: apollo\nenable_url_short_token: \"true\"\n";
    y += "unix:\n  addr: " + agent.socket_path() + "\n";
    y += "log:\n  level: info\n  path: " + dir.file("logs") + "\n";
    y += "host:\n  service_name: bridgeline\n  idc_id: IDC9\n";
    y += "apollo:\n  appid: " + centre.app_id() + "\n  cluster: " + centre.cluster() + "\n  meta_addr: " +
         centre.address() + "\n  namespace:\n    - paas.jwt.stream\n    - global.jwt.interface\n"
         "    - global.register.center\n";
    y += "http_server:\n  addr: 127.0.0.1\n  port: " + std::to_string(http_port) + "\n";
    y += "tolm_server:\n  - listen_addr: 127.0.0.1\n    wan_addr: 127.0.0.1\n    lan_addr: 127.0.0.1\n    port: " +
         std::to_string(qorv::test::free_tcp_port()) + "\n";
    y += "agent_api_service:\n  agent_service_ip: 127.0.0.1\n  agent_service_port: " +
         std::to_string(qorv::test::free_tcp_port()) + "\n";
    y += "access_service:\n  - nvxpro_access:\n      listen_start: 33000\n      listen_end: 33010\n";
    qorv::test::write_file(dir.file("bl.yaml"), y);
    qorv::test::ReadySignal ready;
    qorv::test::ChildOptions o;
    o.env.push_back(ready.env());
    ChildProcess bl({kBinary, "-c", dir.file("bl.yaml")}, o);
    ASSERT_EQ(ready.wait(bl), qorv::test::StartWait::Ready) << bl.out();

    auto post = [&](const std::string &stream_secret) {
        std::string token;
        EXPECT_EQ(StreamToken::GenerateToken(token, stream_secret, 300), 0);
        nlohmann::json d = {{"url_token", token}, {"device_id", "cam-c"}, {"channel_id", 0}, {"url_expire_seconds", 60}};
        httplib::Client c("127.0.0.1", http_port);
        httplib::Headers h = {
            {"Authorization", "Bearer " + tolm_make_interface_token_with(0, "centre-iface", 60, "urlsmith")}};
        auto r = c.Post("/v1/paas/media/device/get_live_url", h, d.dump(), "application/json");
        return r ? r->status : -1;
    };
    EXPECT_EQ(post("centre-s1"), 200) << bl.out();
    EXPECT_EQ(post("centre-s2"), 500);
    centre.set_property("paas.jwt.stream", "paas.jwt.stream.secret.current", agent.encrypt_field("centre-s2"));
    EXPECT_TRUE(qorv::test::wait_for([&] { return post("centre-s2") == 200; }, 20000, 100)) << bl.out();
    bl.signal(SIGTERM);
    EXPECT_EQ(bl.wait_exit(20000), 0) << bl.out();
}

}  // namespace
