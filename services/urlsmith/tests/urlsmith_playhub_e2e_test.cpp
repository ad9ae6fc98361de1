// Live URLs end to end in local mode: the real playhub registers through the
// real KeldAgent into a real Redis, a first-level transport (a Tolm test
// source standing in for psgate, registered through the agent as psgate
// does) serves the stream, urlsmith reads both registrations and hands out
// RTMP and RTSP URLs whose short tokens playhub already holds, and Debian's
// ffprobe plays them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_server.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

#if !defined(URLSMITH_BINARY) || !defined(PLAYHUB_BINARY)
#error "the programs urlsmith and playhub must be named"
#endif

namespace {

using nlohmann::json;
using namespace qorv::test;

// One secret for the interface and the stream keys, as local mode has it.
const std::string kSecret = "e2e-local-mode-secret-0123456789";
const std::string kDevice = "34020000001320000001";

std::string bearer()
{
    std::string t;
    svc::utils::JwtCreateToken(kSecret, {{"qorvExp", svc::utils::FormatRFC3339Local(time(nullptr) + 120)}}, t);
    return "Bearer " + t;
}

class PlayhubE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(run_command("command -v ffprobe >/dev/null"), 0) << "ffprobe is needed";
        redis = new RedisServer("e2e-redis-pw");
        ASSERT_EQ(redis->start(), 0);
        agent = new KeldAgentProcess();
        agentPort = free_tcp_port();
        agent->set_configuration_center("local");
        agent->set_extra_config("api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " +
                                std::to_string(agentPort) +
                                "\n  media_server_kinds: [playhub, psgate, devgate]\nredis:\n  ip: 127.0.0.1\n  port: " +
                                std::to_string(redis->port()) + "\n  password: " + agent->encrypt_field("e2e-redis-pw") +
                                "\njwt:\n  secret: " + agent->encrypt_field(kSecret) + "\n");
        ASSERT_EQ(agent->start(), 0) << agent->output();
        dir = new TempDir();

        // The first level: a Tolm source that wants a pull token signed
        // under the stream secret.
        H264Params vp;
        vp.duration_ms = 60000;
        AacParams ap;
        ap.duration_ms = 60000;
        TolmTestServerOptions opt;
        opt.frames = interleave(h264_frames(vp), aac_frames(ap));
        opt.frame_interval_ms = 10;
        upstream = new TolmTestServer(opt);
        ASSERT_EQ(upstream->start(), 0);

        startPlayhub();
        registerFirstLevel();
        startUrlsmith();
    }
    static void TearDownTestSuite()
    {
        if (heartbeat) {
            {
                std::lock_guard<std::mutex> g(beatMu);
                stopBeat = true;
            }
            beatCv.notify_all();
            heartbeat->join();
            delete heartbeat;
        }
        delete urlsmith;
        delete playhub;
        delete upstream;
        delete agent;
        delete redis;
        delete dir;
    }

    static void startPlayhub()
    {
        httpPort = free_tcp_port();
        rtmpPort = free_tcp_port();
        rtspPort = free_tcp_port();
        std::string y = "enable_url_short_token: true\nconfiguration_center: local\n"
                        "playhub:\n  region: test\n  jwt_timeout: 120\n  thread_pool_size: 2\n"
                        "  service_name: PLAYHUB\n  idc_id: idc-e2e\n";
        y += "agent_api_service:\n  agent_service_ip: 127.0.0.1\n  agent_service_port: " + std::to_string(agentPort) + "\n";
        y += "unix:\n  addr: " + agent->socket_path() + "\n";
        y += "http:\n  addr: 127.0.0.1\n  listen: " + std::to_string(httpPort) + "\n  token_timeout: 120\n";
        y += "log:\n  level: info\n  mode: console\n  path: " + dir->file("logs") + "\n";
        y += "modules:\n";
        y += "  rtmp:\n    listen: " + std::to_string(rtmpPort) +
             "\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listening_ip: \"127.0.0.1\"\n";
        y += "  rtsp:\n    listen: " + std::to_string(rtspPort) +
             "\n    wan_ip: 127.0.0.1\n    lan_ip: 127.0.0.1\n    listening_ip: \"127.0.0.1\"\n";
        y += "redis_address:\n  ip: 127.0.0.1\n  port: " + std::to_string(redis->port()) + "\n  passwd: \"" +
             agent->encrypt_field("e2e-redis-pw") + "\"\n";
        y += "jwt_stream:\n  cur_passwd: \"" + agent->encrypt_field(kSecret) + "\"\n";
        y += "jwt_interface:\n  cur_passwd: \"" + agent->encrypt_field(kSecret) + "\"\n";
        ASSERT_TRUE(write_file(dir->file("playhub.yaml"), y));
        playhub = new ChildProcess({PLAYHUB_BINARY, "-c", dir->file("playhub.yaml")}, dir->path());
        // playhub's own registration through the agent.
        bool found = false;
        for (int i = 0; i < 400 && !found; ++i) {
            redis->get("PAAS:PLAYHUB:127.0.0.1", &found);
            if (!found) playhub->pump(50);
        }
        ASSERT_TRUE(found) << playhub->out() << agent->output();
        // Its control API and the player listeners.
        bool up = false;
        for (int i = 0; i < 400 && !up; ++i) {
            up = canConnect(httpPort) && canConnect(rtmpPort) && canConnect(rtspPort);
            if (!up) playhub->pump(50);
        }
        ASSERT_TRUE(up) << playhub->out();
    }
    static bool canConnect(int port)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
        close(fd);
        return ok;
    }

    // What psgate sends the agent on start, then as its heartbeat every few
    // seconds (the agent keeps a record 15 s).
    static void registerFirstLevel()
    {
        postFirstLevel("register");
        heartbeat = new std::thread([] {
            std::unique_lock<std::mutex> g(beatMu);
            while (!beatCv.wait_for(g, std::chrono::seconds(3), [] { return stopBeat; })) {
                g.unlock();
                postFirstLevel("heartbeat");
                g.lock();
            }
        });
    }
    static void postFirstLevel(const std::string &what)
    {
        json body = {{"service_name", "psgate"}, {"service_ip", "127.0.0.1"}, {"addr", "127.0.0.1"},
                     {"lan_addr", "127.0.0.1"}, {"tcp_port", std::to_string(upstream->port())}, {"idc_id", "idc-e2e"},
                     {"local_http_ip", "127.0.0.1"}, {"local_http_port", "1"}, {"payload", "0"}};
        httplib::Client c("127.0.0.1", agentPort);
        auto res = c.Post(("/v1/service/psgate/" + what).c_str(), {{"Authorization", bearer()}}, body.dump(),
                          "application/json");
        EXPECT_TRUE(res && res->status == 200) << what;
    }

    static void startUrlsmith()
    {
        apiPort = free_tcp_port();
        std::string y = "configuration_center: local\n"
                        "log: {level: 1, path: " + dir->file("urlsmith-logs") + "}\n"
                        "keld_agent: {sock: " + agent->socket_path() + "}\n"
                        "api_service: {listening_ip: 127.0.0.1, listening_port: " + std::to_string(apiPort) + "}\n"
                        "redis: {ip: 127.0.0.1, port: " + std::to_string(redis->port()) + ", password: '" +
                        agent->encrypt_field("e2e-redis-pw") + "'}\n"
                        "jwt: {secret: '" + agent->encrypt_field(kSecret) + "'}\n"
                        "url: {expire_seconds: 600, enable_short_token: true, enable_local_create_url: true}\n"
                        "assign_second_level_protocols: [{protocol: RTMP, duv: PLAYHUB}, {protocol: RTSP, duv: PLAYHUB}]\n";
        ASSERT_TRUE(write_file(dir->file("urlsmith.yaml"), y));
        urlsmith = new ChildProcess({URLSMITH_BINARY, "-c", dir->file("urlsmith.yaml")}, dir->path());
        ASSERT_TRUE(urlsmith->wait_output("API service started successfully", 20000)) << urlsmith->out();
    }

    static json live(const std::string &protocol)
    {
        json body = {{"device_id", kDevice}, {"channel_id", 1}, {"access_protocol", "T28181"},
                     {"protocol_type", protocol}, {"stream_uuid", "viewer-1"}, {"idc_id", "idc-e2e"}};
        httplib::Client c("127.0.0.1", apiPort);
        c.set_read_timeout(40, 0);
        auto res = c.Post("/v1/paas/urlsmith/device/get_live_streaming", {{"Authorization", bearer()}}, body.dump(),
                          "application/json");
        EXPECT_TRUE(res);
        return res ? json::parse(res->body) : json();
    }

    static RedisServer *redis;
    static KeldAgentProcess *agent;
    static TempDir *dir;
    static TolmTestServer *upstream;
    static ChildProcess *playhub, *urlsmith;
    static int agentPort, httpPort, rtmpPort, rtspPort, apiPort;
    static std::thread *heartbeat;
    static std::mutex beatMu;
    static std::condition_variable beatCv;
    static bool stopBeat;
};
std::thread *PlayhubE2E::heartbeat = nullptr;
std::mutex PlayhubE2E::beatMu;
std::condition_variable PlayhubE2E::beatCv;
bool PlayhubE2E::stopBeat = false;
RedisServer *PlayhubE2E::redis = nullptr;
KeldAgentProcess *PlayhubE2E::agent = nullptr;
TempDir *PlayhubE2E::dir = nullptr;
TolmTestServer *PlayhubE2E::upstream = nullptr;
ChildProcess *PlayhubE2E::playhub = nullptr;
ChildProcess *PlayhubE2E::urlsmith = nullptr;
int PlayhubE2E::agentPort = 0, PlayhubE2E::httpPort = 0, PlayhubE2E::rtmpPort = 0, PlayhubE2E::rtspPort = 0,
    PlayhubE2E::apiPort = 0;

TEST_F(PlayhubE2E, FfprobePlaysTheURLs)
{
    struct Case {
        const char *protocol;
        std::string prefix;
    } cases[] = {
        {"rtmp", "rtmp://127.0.0.1:" + std::to_string(rtmpPort) + "/live/" + kDevice + "?token="},
        {"rtsp", "rtsp://127.0.0.1:" + std::to_string(rtspPort) + "/live/" + kDevice + "?token="},
    };
    bool first = true;
    for (const auto &c : cases) {
        // The source serves one puller at a time: playhub lets go of it once
        // the previous player left.
        if (!first) {
            EXPECT_TRUE(upstream->wait_client_gone(90000));
        }
        first = false;
        json r = live(c.protocol);
        ASSERT_EQ(r["code"], 1000) << r << urlsmith->out() << read_file(dir->file("urlsmith-logs/urlsmith.log"));
        const std::string url = r["data"]["url"];
        EXPECT_EQ(url.rfind(c.prefix, 0), 0u) << url;
        const std::string out = dir->file(std::string("probe-") + c.protocol + ".json");
        std::string cmd = "timeout 60 ffprobe -v error -show_streams -of json " + shell_quote(url) + " > " +
                          shell_quote(out) + " 2>&1";
        if (std::string(c.protocol) == "rtsp") cmd = "timeout 60 ffprobe -v error -rtsp_transport tcp -show_streams -of json " +
                                                     shell_quote(url) + " > " + shell_quote(out) + " 2>&1";
        EXPECT_EQ(run_command(cmd), 0) << read_file(out) << playhub->out();
        json probe = json::parse(read_file(out), nullptr, false);
        ASSERT_TRUE(probe.is_object()) << read_file(out);
        bool video = false;
        for (const auto &s : probe["streams"]) video = video || s.value("codec_name", "") == "h264";
        EXPECT_TRUE(video) << read_file(out);
    }
    // A token playhub never heard of is refused: the player gets nothing.
    const std::string forged = cases[0].prefix + "00000000000000000000000000000000_4102444800_0123456789abcdef0123";
    EXPECT_NE(run_command("timeout 30 ffprobe -v error " + shell_quote(forged) + " >/dev/null 2>&1"), 0);
}

}  // namespace
