// extgate on the whole road, every peer a real program started here: the
// real fleetreg (with its MariaDB) assigns the cameras to the gateway, the
// gateway registers its media server through the real key agent, urlsmith
// maps the ONVIF and Xdq access protocols to it and hands out the players'
// URLs, playhub pulls the stream from extgate's media server over Tolm and
// ffprobe/ffmpeg play it over RTMP and RTSP; dash (HLS) and flowcast
// (HTTP-FLV) pull the same way.  The ONVIF camera is the fake camera with
// GStreamer's RTSP server behind its stream URI; the Xdq camera plays on the
// test SDK, which the gateway opens by its library name.  Then the faults:
// a device removed mid-stream, a thousand devices added at once, the
// registry restarting: the gateway lives on and every device's state in
// Redis ends right.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/dash/tests/dash_e2e_rig.h"
#include "media/flowcast/tests/flowcast_e2e_rig.h"
#include "service/gateway_utils.h"
#include "service/peer_call.h"
#include "services/urlsmith/tests/urlsmith_e2e_rig.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_onvif_camera.h"
#include "tests/support/fake_qlpusdk/fake_qlpusdk.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/ready_wait.h"
#include "tests/support/rtsp_test_servers.h"
#include "tests/support/socket_wait.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"

using namespace qorv::test;

namespace {

const std::string &kSecret = urlsmith_e2e::kSecret;  // interface and stream keys, local mode
const char kCamPassword[] = "road-onvif-cam-secret";
const char kXdqPassword[] = "road-xdq-cam-secret";
const char kXdqIp[] = "127.0.0.1";
const int kXdqPort = 37000;
// The cameras of the "thousand at once" case, in the test SDK's table.
const int kManyBase = 38000;
const int kMany = 1000;

urlsmith_e2e::Rig *g_rig = nullptr;
MariaDbServer *g_db = nullptr;
RabbitMqServer *g_mq = nullptr;
GstRtspServer *g_gst = nullptr;
FakeOnvifCamera *g_cam = nullptr;
TempDir *g_dir = nullptr;
ChildProcess *g_gate = nullptr;
ChildProcess *g_registry = nullptr;
dash_e2e::DashRig *g_dash = nullptr;
flowcast_e2e::FlowcastRig *g_flowcast = nullptr;
int g_api_port = 0, g_tolm_port = 0, g_registry_port = 0;
std::thread::id g_main_thread = std::this_thread::get_id();

// The programs that log to a pipe are read on the test's main thread while
// it waits: a full pipe would block their logging threads, and with them
// the program.
void pump_all()
{
    if (std::this_thread::get_id() != g_main_thread) return;
    for (ChildProcess *c : {g_gate, g_registry, g_rig ? g_rig->playhub : nullptr, g_rig ? g_rig->urlsmith : nullptr})
        if (c) c->pump(0);
}

bool wait_until(const std::function<bool()> &cond, int ms)
{
    return wait_for(
        [&] {
            pump_all();
            return cond();
        },
        ms, 50);
}

// A shell command run while the programs' output is read.
int run_pumping(const std::string &cmd) { return run_command_while(cmd, pump_all); }

size_t count_from(const std::string &text, const std::string &needle, size_t from)
{
    size_t n = 0;
    for (size_t at = text.find(needle, from); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

std::string gateway_config()
{
    KeldAgentProcess &agent = *g_rig->agent;
    return "configuration_center: local\nlog:\n  level: 2\n"
           "api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " + std::to_string(g_api_port) +
           "\nunix:\n  addr: " + agent.socket_path() +
           "\nrabbitmq:\n  ip: " + g_mq->host() + "\n  port: " + std::to_string(g_mq->port()) + "\n  username: " +
           g_mq->user() + "\n  password: \"" + agent.encrypt_field(g_mq->password()) +
           "\"\nredis:\n  ip: 127.0.0.1\n  port: " + std::to_string(g_rig->redis->port()) + "\n  password: \"" +
           agent.encrypt_field(urlsmith_e2e::kRedisPassword) + "\"\njwt:\n  secret: \"" + agent.encrypt_field(kSecret) +
           "\"\nalertdesk:\n  addr: 127.0.0.1:1\nfleetreg:\n  addr: 127.0.0.1:" + std::to_string(g_registry_port) +
           "\nhost:\n  net_card: lo\n  wan_addr: 127.0.0.1\n  ip: 127.0.0.1\n  service_name: extgate\n"
           // The registry hands a camera without a region to the "CENTER" one.
           "  jwt_timeout: 60\n  idc_id: CENTER" +
           // urlsmith finds the media server only under its own address.
           "\ntolm:\n  wan_addr: 127.0.0.1\n  listening_ip: 127.0.0.1\n  tolm_port: " + std::to_string(g_tolm_port) +
           "\nagent_api_service:\n  agent_service_ip: 127.0.0.1\n  agent_service_port: " +
           std::to_string(g_rig->agentPort) +
           "\naccess_protocol:\n  enable_quanlo_xdq: true\n  enable_onvif: true\n";
}

void start_registry()
{
    KeldAgentProcess &agent = *g_rig->agent;
    const std::string cfg =
        "configuration_center: local\n"
        "log:\n  level: 1\n  path: " + g_dir->path() + "/fleetreg-log\n"
        "api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " + std::to_string(g_registry_port) + "\n"
        "keld_agent:\n  sock: " + agent.socket_path() + "\n"
        "mysql:\n  username: " + g_db->user() + "\n  password: " + agent.encrypt_field(g_db->password()) +
        "\n  ip: 127.0.0.1\n  port: " + std::to_string(g_db->port()) + "\n  dbname: " + g_db->database() + "\n"
        "redis:\n  password: " + agent.encrypt_field(urlsmith_e2e::kRedisPassword) + "\n  ip: 127.0.0.1\n  port: " +
        std::to_string(g_rig->redis->port()) + "\n"
        "rabbitmq:\n  username: " + g_mq->user() + "\n  password: " + agent.encrypt_field(g_mq->password()) +
        "\n  ip: 127.0.0.1\n  port: " + std::to_string(g_mq->port()) + "\n"
        "jwt:\n  secret: " + agent.encrypt_field(kSecret) + "\n"
        "access_ability:\n  third_device: true\n";
    const std::string path = g_dir->file("fleetreg.yaml");
    std::ofstream(path) << cfg;
    g_registry = new ChildProcess({FLEETREG_BINARY, "-c", path});
    // The banner comes once at launch and once more when the API serves.
    ASSERT_TRUE(wait_until([] { return count_from(g_registry->out(), "LaunchTime:", 0) >= 2; }, 60000))
        << g_registry->out();
}

std::string registry_log()
{
    const std::string out = g_dir->file("fleetreg-log.txt");
    run_command("tail -n 40 " + shell_quote(g_dir->path()) + "/fleetreg-log/*.log > " + shell_quote(out) + " 2>&1");
    return read_file(out);
}

Json::Value post(int port, const std::string &path, const Json::Value &body, const std::string &issuer)
{
    extgate::PeerPost p;
    p.host = "127.0.0.1";
    p.port = port;
    p.path = path;
    p.body = extgate::writer_json_to_string(body);
    p.authorization = extgate::MakeInterfaceBearer(kSecret, issuer, 60);
    p.timeout_s = 30;
    Brakmont::Kirnet::HttpResponsePtr resp;
    if (extgate::PostJson(p, resp) != 0 || !resp) return Json::Value();
    return extgate::reader_string_to_json(resp->body);
}

std::string status_of(const std::string &id)
{
    RedisTestReply r = g_rig->redis->command({"HGET", "QORV:" + id, "device_status"});
    return r.ok ? r.str : std::string();
}

// Adds a camera to the registry, asking again while the registry has not yet
// seen the gateway's record of that protocol (1011).
Json::Value registry_add(const std::string &id, const std::string &protocol, const std::string &user,
                         const std::string &password, const std::string &ip, int port)
{
    Json::Value add(Json::objectValue);
    add["username"] = user;
    add["password"] = password;
    add["device_ip"] = ip;
    add["device_port"] = port;
    add["access_protocol"] = protocol;
    Json::Value r;
    wait_until(
        [&] {
            r = post(g_registry_port, "/v1/paas/fleetreg/third_device/add/" + id, add, "unitdesk");
            return r["code"].asInt() != 1011;
        },
        60000);
    return r;
}

// del_device on the gateway's inner route, as the registry sends it.
int gateway_delete(const std::string &id)
{
    Json::Value b(Json::objectValue);
    b["method"] = "del_device";
    b["param"] = Json::Value(Json::objectValue);
    Json::Value r = post(g_api_port, "/v1/paas/inner/access_service/send_cmd/" + id, b, "fleetreg");
    return r["error"]["errorcode"].isIntegral() ? r["error"]["errorcode"].asInt() : -1;
}

// Reboots a device through the das route (the platform's device command).
int gateway_reboot(const std::string &id)
{
    Json::Value b(Json::objectValue);
    b["method"] = "dev_reboot";
    b["request_id"] = "road-reboot-" + id;
    b["param"] = Json::Value(Json::objectValue);
    b["param"]["device_id"] = id;
    b["param"]["channelid"] = 0;
    Json::Value r = post(g_api_port, "/v1/paas/das/devices/send_cmd/" + id, b, "dash");
    return r["code"].isIntegral() ? r["code"].asInt() : -1;
}

// urlsmith's live URL of a device's channel for a player of `protocol`; the
// caller names the gateway by its address, as the platform does from the
// device's record.
std::string live_url(const std::string &device, const std::string &access, const std::string &protocol,
                     const std::string &viewer, const std::string &route = "get_live_streaming")
{
    nlohmann::json body = {{"device_id", device},        {"channel_id", 0},        {"access_protocol", access},
                           {"protocol_type", protocol}, {"stream_uuid", viewer}, {"idc_id", urlsmith_e2e::kIdc},
                           {"inner_ip", "127.0.0.1"}};
    httplib::Client c("127.0.0.1", g_rig->apiPort);
    c.set_read_timeout(40, 0);
    auto res = c.Post("/v1/paas/urlsmith/device/" + route, {{"Authorization", urlsmith_e2e::bearer()}}, body.dump(),
                      "application/json");
    if (!res) return "";
    nlohmann::json r = nlohmann::json::parse(res->body, nullptr, false);
    EXPECT_TRUE(r.is_object() && r["code"] == 1000) << res->body << g_rig->urlsmith_log();
    if (!r.is_object() || r["code"] != 1000 || !r["data"].is_object() || !r["data"]["url"].is_string()) return "";
    return r["data"]["url"];
}

// The codec names ffprobe reads from `url` ("" when it could not play).
std::string probe(const std::string &url, const std::string &name)
{
    const std::string out = g_dir->file("probe-" + name + ".txt");
    std::string cmd = "timeout 60 ffprobe -v error ";
    if (url.rfind("rtsp:", 0) == 0) cmd += "-rtsp_transport tcp ";
    cmd += "-show_entries stream=codec_name -of csv=p=0 " + shell_quote(url) + " > " + shell_quote(out) + " 2>&1";
    if (run_pumping(cmd) != 0) {
        ADD_FAILURE() << name << ": " << read_file(out);
        return "";
    }
    return read_file(out);
}

// The rig's Redis and key agent, the agent with a master key of its own:
// the registry opens its fields only under one.
void start_redis_and_agent(const std::string &kinds)
{
    g_rig->redis = new RedisServer(urlsmith_e2e::kRedisPassword);
    ASSERT_EQ(g_rig->redis->start(), 0);
    g_rig->agent = new KeldAgentProcess();
    ASSERT_EQ(g_rig->agent->set_master_key("mk-live-road", "0123456789abcdef0123456789abcdef"), 0);
    g_rig->agentPort = free_tcp_port();
    g_rig->agent->set_configuration_center("local");
    g_rig->agent->set_extra_config(
        "api_service:\n  listening_ip: 127.0.0.1\n  listening_port: " + std::to_string(g_rig->agentPort) +
        "\n  media_server_kinds: " + kinds + "\nredis:\n  ip: 127.0.0.1\n  port: " +
        std::to_string(g_rig->redis->port()) + "\n  password: " + g_rig->agent->encrypt_field(urlsmith_e2e::kRedisPassword) +
        "\njwt:\n  secret: " + g_rig->agent->encrypt_field(kSecret) + "\n");
    ASSERT_EQ(g_rig->agent->start(), 0) << g_rig->agent->output();
    g_rig->dir = new TempDir();
}

class ExtgateLiveRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(run_command("command -v ffprobe >/dev/null && command -v ffmpeg >/dev/null"), 0);
        g_dir = new TempDir("extgate-live-road");
        g_rig = new urlsmith_e2e::Rig();
        start_redis_and_agent("[playhub, 'GBSIGNAL:ONVIF', 'GBSIGNAL:QUANLOXDQIPDIRECT']");
        if (HasFatalFailure()) return;
        g_db = new MariaDbServer("extgate_live_road_" + std::to_string(getpid()), "fleetreg");
        ASSERT_EQ(g_db->start(), 0);
        g_mq = new RabbitMqServer();
        ASSERT_EQ(g_mq->start(), 0);
        GstRtspOptions go;
        g_gst = new GstRtspServer(go);
        ASSERT_TRUE(g_gst->ready()) << g_gst->error();
        FakeOnvifOptions co;
        co.password = kCamPassword;
        co.rtsp_base = "rtsp://127.0.0.1:" + std::to_string(g_gst->port());
        g_cam = new FakeOnvifCamera(co);
        ASSERT_TRUE(g_cam->ready()) << g_cam->error();

        // The test SDK's cameras: one playing real H.264 + AAC, and a
        // thousand more for the mass case.
        std::vector<fake_qlpu::Camera> cams;
        fake_qlpu::Camera cam;
        cam.ip = kXdqIp;
        cam.port = kXdqPort;
        cam.user = "admin";
        cam.password = kXdqPassword;
        cams.push_back(cam);
        for (int i = 0; i < kMany; i++) {
            fake_qlpu::Camera m = cam;
            m.port = kManyBase + i;
            cams.push_back(m);
        }
        const std::vector<fake_qlpu::Frame> frames = fake_qlpu::frames_of(interleave(h264_frames(), aac_frames()));
        ASSERT_FALSE(frames.empty());
        const std::string script = g_dir->file("sdk-script");
        ASSERT_EQ(fake_qlpu::write_script(script, cams, frames, 4000), 0);

        g_api_port = free_tcp_port();
        g_tolm_port = free_tcp_port();
        g_registry_port = free_tcp_port();
        // The registry first: the gateway's drivers restore their cameras
        // from it once at start; one that found it only later would add
        // again a camera a case has just removed from the gateway alone.
        start_registry();
        if (HasFatalFailure()) return;
        const std::string path = g_dir->file("extgate.yaml");
        std::ofstream(path) << gateway_config();
        ReadySignal ready;
        ChildOptions o;
        o.env.push_back(ready.env());
        o.env.push_back({"LD_LIBRARY_PATH", FAKE_QLPUSDK_DIR});
        o.env.push_back({"FAKE_QLPUSDK_SCRIPT", script});
        g_gate = new ChildProcess({EXTGATE_BINARY, "-c", path}, o);
        ASSERT_EQ(ready.wait(*g_gate), StartWait::Ready) << g_gate->out();
        // Both drivers' media-server registrations reach the agent's table.
        ASSERT_TRUE(g_rig->wait_registration("PAAS:GBSIGNAL:ONVIF:127.0.0.1", *g_gate)) << g_gate->out();
        ASSERT_TRUE(g_rig->wait_registration("PAAS:GBSIGNAL:QUANLOXDQIPDIRECT:127.0.0.1", *g_gate)) << g_gate->out();

        g_rig->start_playhub();
        if (HasFatalFailure()) return;
        g_rig->start_urlsmith(
            "[{protocol: Onvif, duv: 'GBSIGNAL:ONVIF'}, {protocol: QuanLoXDQIPDirect, duv: 'GBSIGNAL:QUANLOXDQIPDIRECT'}]");
        if (HasFatalFailure()) return;

        // dash and flowcast sign their pull tokens under the stream key the
        // gateway checks.
        g_dash = new dash_e2e::DashRig();
        g_dash->stream_secret = kSecret;
        ASSERT_TRUE(g_dash->start()) << g_dash->tail();
        g_flowcast = new flowcast_e2e::FlowcastRig();
        g_flowcast->stream_secret = kSecret;
        ASSERT_TRUE(g_flowcast->start()) << g_flowcast->tail();
    }
    static void TearDownTestSuite()
    {
        delete g_flowcast;
        delete g_dash;
        if (g_gate && g_gate->running()) {
            g_gate->signal(SIGTERM);
            EXPECT_EQ(g_gate->wait_exit(60000), 0) << g_gate->out();
        }
        delete g_gate;
        delete g_registry;
        delete g_rig;
        delete g_cam;
        delete g_gst;
        delete g_mq;
        delete g_db;
        delete g_dir;
    }
    void SetUp() override
    {
        if (!g_flowcast || !g_gate) GTEST_SKIP() << "the rig did not start";
    }
    void TearDown() override
    {
        // Whatever a case did, the gateway is still there.
        EXPECT_TRUE(g_gate->running()) << g_gate->out();
    }

    static std::string gate_out()
    {
        g_gate->pump(0);
        return g_gate->out();
    }
    static bool gate_seen(const std::string &text, int ms, size_t from)
    {
        return wait_until([&] { return gate_out().find(text, from) != std::string::npos; }, ms);
    }

    // The ONVIF camera, added through the registry once for the suite.
    static void onvif_online(const std::string &id)
    {
        if (status_of(id) == "1") return;
        Json::Value r = registry_add(id, "Onvif", "admin", kCamPassword, "127.0.0.1", g_cam->port());
        ASSERT_EQ(r["code"].asInt(), 1000) << extgate::writer_json_to_string(r) << registry_log() << gate_out();
        ASSERT_TRUE(wait_until([&] { return status_of(id) == "1"; }, 60000)) << gate_out();
    }
    static void xdq_online(const std::string &id, int port)
    {
        if (status_of(id) == "1") return;
        Json::Value r = registry_add(id, "QuanLoXDQIPDirect", "admin", kXdqPassword, kXdqIp, port);
        ASSERT_EQ(r["code"].asInt(), 1000) << extgate::writer_json_to_string(r) << registry_log() << gate_out();
        ASSERT_TRUE(wait_until([&] { return status_of(id) == "1"; }, 60000)) << gate_out();
    }

    std::vector<std::string> tokens;
};

// A player of each kind probes the ONVIF camera from urlsmith's URLs; then
// three players (two RTMP, one RTSP) play it at once for 60 s in real time:
// the gateway is asked for the stream once, and stops it after the last
// player left.
TEST_F(ExtgateLiveRoad, OnvifCameraPlaysFromUrlsmithsUrlsAndThePullIsShared)
{
    const std::string dev = "road-onvif-1";
    onvif_online(dev);
    if (HasFatalFailure()) return;
    for (const char *proto : {"rtmp", "rtsp"}) {
        SCOPED_TRACE(proto);
        const std::string url = live_url(dev, "Onvif", proto, std::string("viewer-probe-") + proto);
        ASSERT_FALSE(url.empty());
        const int port = std::string(proto) == "rtmp" ? g_rig->rtmpPort : g_rig->rtspPort;
        EXPECT_EQ(url.rfind(std::string(proto) + "://127.0.0.1:" + std::to_string(port) + "/live/" + dev + "?token=", 0),
                  0u)
            << url;
        const std::string streams = probe(url, dev + "-" + proto);
        EXPECT_NE(streams.find("h264"), std::string::npos) << streams << g_rig->playhub->out() << gate_out();
    }
    // The probes' pull has ended before the shared one starts.
    ASSERT_TRUE(wait_until([&] { return count_from(gate_out(), "\"method\":\"realtime_stop\"", 0) >= 1; }, 60000))
        << gate_out();

    const size_t mark = gate_out().size();
    const char *protos[] = {"rtmp", "rtmp", "rtsp"};
    std::string cmd;
    for (int i = 0; i < 3; i++) {
        const std::string url = live_url(dev, "Onvif", protos[i], "viewer-shared-" + std::to_string(i));
        ASSERT_FALSE(url.empty());
        const std::string base = g_dir->file("shared-" + std::to_string(i));
        cmd += "(timeout 150 ffmpeg -nostdin -v error ";
        if (std::string(protos[i]) == "rtsp") cmd += "-rtsp_transport tcp ";
        cmd += "-i " + shell_quote(url) + " -t 60 -f null - -progress " + shell_quote(base + ".progress") + " 2> " +
               shell_quote(base + ".err") + "; echo $? > " + shell_quote(base + ".rc") + ") & ";
    }
    cmd += "wait";
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(run_pumping(cmd), 0);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(protos[i] + std::string(" player ") + std::to_string(i));
        const std::string base = g_dir->file("shared-" + std::to_string(i));
        EXPECT_EQ(read_file(base + ".rc"), "0\n") << read_file(base + ".err");
        // The last out_time_us of the progress lines: 60 s of media played.
        const std::string progress = read_file(base + ".progress");
        const size_t at = progress.rfind("out_time_us=");
        ASSERT_NE(at, std::string::npos) << progress;
        const long long us = atoll(progress.c_str() + at + 12);
        EXPECT_GE(us, 59000000LL) << progress.substr(at);
    }
    // In real time: 60 s of media took at least about 60 s to arrive.
    EXPECT_GE(wall, 58.0);
    const std::string out = gate_out();
    EXPECT_EQ(count_from(out, "\"method\":\"set_realtime_addr\"", mark), 1u) << out.substr(mark);
    EXPECT_TRUE(gate_seen("\"method\":\"realtime_stop\"", 60000, mark)) << gate_out().substr(mark);
}

// The Xdq camera of the test SDK the same way, over RTMP and RTSP.
TEST_F(ExtgateLiveRoad, XdqCameraPlaysFromUrlsmithsUrls)
{
    const std::string dev = "road-xdq-1";
    xdq_online(dev, kXdqPort);
    if (HasFatalFailure()) return;
    for (const char *proto : {"rtmp", "rtsp"}) {
        SCOPED_TRACE(proto);
        const std::string url = live_url(dev, "QuanLoXDQIPDirect", proto, std::string("viewer-xdq-") + proto);
        ASSERT_FALSE(url.empty());
        const std::string streams = probe(url, dev + "-" + proto);
        EXPECT_NE(streams.find("h264"), std::string::npos) << streams << g_rig->playhub->out() << gate_out();
        EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
    }
}

// dash's HLS and flowcast's HTTP-FLV pull the ONVIF camera from the gateway.
TEST_F(ExtgateLiveRoad, OnvifCameraPlaysFromDashAndFlowcast)
{
    const std::string dev = "road-onvif-1";
    onvif_online(dev);
    if (HasFatalFailure()) return;
    const std::string inner = "127.0.0.1:" + std::to_string(g_tolm_port);

    const std::string hls = dash_e2e::register_live_url(*g_dash, tokens, dev, "Onvif", 0, 0, inner);
    ASSERT_FALSE(hls.empty()) << g_dash->tail();
    const std::string list = g_dir->file("road.m3u8");
    ASSERT_TRUE(dash_e2e::fetch(hls, list)) << g_dash->tail() << gate_out();
    const std::vector<std::string> uris = dash_e2e::playlist_uris(read_file(list));
    ASSERT_FALSE(uris.empty()) << read_file(list);
    int probed = 0;
    for (size_t i = 0; i < uris.size(); ++i) {
        const std::string seg = g_dir->file("road-" + std::to_string(i) + ".ts");
        // A segment listed a moment ago may have left the window since.
        if (!dash_e2e::fetch(dash_e2e::resolve(hls, uris[i]), seg)) continue;
        ++probed;
        std::string errors;
        const std::string streams = dash_e2e::probe_streams(seg, &errors);
        EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams << errors;
    }
    EXPECT_GE(probed, 1);

    const std::string flv = flowcast_e2e::register_url(*g_flowcast, tokens, dev, "HTTP_FLV", inner, nullptr, nullptr,
                                                       "Onvif", 0, 0);
    ASSERT_FALSE(flv.empty()) << g_flowcast->tail();
    const std::string streams = probe(flv, dev + "-flv");
    EXPECT_NE(streams.find("h264"), std::string::npos) << streams << g_flowcast->tail() << gate_out();
}

// Talk from a player: while the camera's live stream plays, ffmpeg publishes
// G.711 in the camera's own law to the RTMP talk URL urlsmith gives; playhub
// talks to the gateway over Tolm, the gateway to the camera's back channel
// (GStreamer's talk mount behind the fake camera's stream URI).  What the
// camera receives is a stretch of the published audio: a mu-law back channel
// gets mu-law, as the gateway's talk stream description tells playhub (its
// default is A-law); what playhub sent in A-law before that description
// reached it is dropped by the gateway.
TEST_F(ExtgateLiveRoad, OnvifTalkReachesTheCamerasBackChannel)
{
    struct Case {
        const char *law;     // the back channel's codec
        const char *ffmpeg;  // ffmpeg's name of the same law
        const char *device;
    };
    const Case cases[] = {{"pcma", "alaw", "road-onvif-talk"}, {"pcmu", "mulaw", "road-onvif-talk-mu"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.law);
        const std::string law = k.ffmpeg;
        GstRtspOptions go;
        go.talk_codec = k.law;
        GstRtspServer gst(go);
        ASSERT_TRUE(gst.ready()) << gst.error();
        FakeOnvifOptions co;
        co.password = kCamPassword;
        co.rtsp_base = "rtsp://127.0.0.1:" + std::to_string(gst.port());
        co.rtsp_path = "talk";
        FakeOnvifCamera cam(co);
        ASSERT_TRUE(cam.ready()) << cam.error();
        const std::string dev = k.device;
        Json::Value r = registry_add(dev, "Onvif", "admin", kCamPassword, "127.0.0.1", cam.port());
        ASSERT_EQ(r["code"].asInt(), 1000) << extgate::writer_json_to_string(r) << registry_log();
        ASSERT_TRUE(wait_until([&] { return status_of(dev) == "1"; }, 60000)) << gate_out();

        // The live stream the talk goes over.
        const std::string live = live_url(dev, "Onvif", "rtmp", "viewer-talk-live-" + law);
        ASSERT_FALSE(live.empty());
        const std::string base = g_dir->file("talk-live-" + law);
        ChildProcess player({"/bin/sh", "-c",
                             "exec timeout 120 ffmpeg -nostdin -v error -i " + shell_quote(live) +
                                 " -f null - -progress " + shell_quote(base + ".progress") + " 2> " +
                                 shell_quote(base + ".err")});
        ASSERT_TRUE(
            wait_until([&] { return read_file(base + ".progress").find("frame=") != std::string::npos; }, 60000))
            << read_file(base + ".err") << gate_out();

        // 3 s of a 1 kHz tone in the camera's law, published in real time.
        const std::string tone = g_dir->file("tone." + law);
        ASSERT_EQ(run_command("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=8000 -t 3 -ac 1 -c:a pcm_" +
                              law + " -f " + law + " " + shell_quote(tone)),
                  0);
        const std::string sent = read_file(tone);
        ASSERT_EQ(sent.size(), 24000u);
        const std::string talk = live_url(dev, "Onvif", "rtmp", "viewer-talk-" + law, "get_intercom_streaming");
        ASSERT_FALSE(talk.empty());
        EXPECT_NE(talk.find("/talk/" + dev + "?token="), std::string::npos) << talk;
        const std::string err = g_dir->file("publish-" + law + ".err");
        EXPECT_EQ(run_pumping("timeout 60 ffmpeg -nostdin -v error -re -f " + law + " -ar 8000 -ac 1 -i " +
                              shell_quote(tone) + " -c:a copy -f flv " + shell_quote(talk) + " 2> " + shell_quote(err)),
                  0)
            << read_file(err) << g_rig->playhub->out();
        // The camera got most of the tone (the first pieces may go before the
        // back channel is open, the last by the close), in order and whole.
        std::string got;
        EXPECT_TRUE(wait_until([&] { return (got = read_file(gst.talk_file())).size() >= 16000; }, 20000))
            << got.size() << " bytes\n" << gate_out() << "\ncamera:\n" << gst.output();
        ASSERT_FALSE(got.empty());
        EXPECT_NE(sent.find(got), std::string::npos) << "the camera's audio is a stretch of what was published ("
                                                     << got.size() << " bytes)\n"
                                                     << g_rig->playhub->out() << "\ngateway:\n" << gate_out()
                                                     << "\ncamera:\n" << gst.output();
        player.signal(SIGTERM);
        player.wait_exit(30000);
        EXPECT_EQ(gateway_delete(dev), 0);
        EXPECT_TRUE(wait_until([&] { return status_of(dev) == "0"; }, 30000));
    }
}

// A camera removed, or rebooted (it goes offline but stays added), while a
// player plays it: offline in Redis, logged out, and the player's stream
// ends at once -- the gateway tells the media server the stream ended and
// playhub's pull gets the device-offline notice, rather than waiting out
// the media server's data time-out.  Both drivers.
TEST_F(ExtgateLiveRoad, DeviceRemovedMidStream)
{
    struct Case {
        const char *device, *access, *logout;
        bool reboot;  // offline by a reboot instead of the removal
    };
    const Case cases[] = {
        {"road-xdq-gone", "QuanLoXDQIPDirect", "logout success", false},
        {"road-onvif-gone", "Onvif", "drivierNotifyEventDeviceOffline dev:road-onvif-gone", false},
        {"road-xdq-reboot", "QuanLoXDQIPDirect", "logout success", true},
        {"road-onvif-reboot", "Onvif", "drivierNotifyEventDeviceOffline dev:road-onvif-reboot", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        const std::string dev = c.device;
        if (std::string(c.access) == "Onvif") onvif_online(dev);
        else xdq_online(dev, kManyBase + kMany - 1);
        if (HasFatalFailure()) return;
        const std::string url = live_url(dev, c.access, "rtmp", std::string("viewer-") + c.device);
        ASSERT_FALSE(url.empty());
        const size_t mark = gate_out().size();
        const std::string base = g_dir->file(dev);
        ChildProcess player({"/bin/sh", "-c",
                             "exec timeout 300 ffmpeg -nostdin -v error -i " + shell_quote(url) + " -f null - -progress " +
                                 shell_quote(base + ".progress") + " 2> " + shell_quote(base + ".err")});
        // Playing: the progress file shows frames.
        ASSERT_TRUE(wait_until([&] { return read_file(base + ".progress").find("frame=") != std::string::npos; }, 60000))
            << read_file(base + ".err") << gate_out().substr(mark);
        const auto removed = std::chrono::steady_clock::now();
        if (c.reboot) {
            EXPECT_EQ(gateway_reboot(dev), 0);
        } else {
            EXPECT_EQ(gateway_delete(dev), 0);
        }
        // The player's stream ends on the stream-end notice, before the
        // media server's no-data notice (10 s without data) could end it.
        EXPECT_TRUE(wait_until([&] { return !player.running(); }, 90000)) << "the player still plays a removed camera";
        const auto ended_s =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - removed).count();
        // (A rebooted camera's 0 may already be its next login's 1: its
        // logout notice says it went offline.)
        if (!c.reboot) {
            EXPECT_TRUE(wait_until([&] { return status_of(dev) == "0"; }, 30000)) << gate_out().substr(mark);
        }
        EXPECT_TRUE(gate_seen(c.logout, 30000, mark)) << gate_out().substr(mark);
        // The media server forgets the stream once its player left ...
        EXPECT_TRUE(gate_seen("streamName:" + dev + "_0_00 success.", 60000, mark)) << gate_out().substr(mark);
        // ... which it logs after the notice it sent (the gateway's output
        // is written in blocks, so the lines are read only now).
        const std::string after = gate_out().substr(mark);
        EXPECT_NE(after.find("SendStreamEvent  event:1"), std::string::npos) << after;
        EXPECT_EQ(after.find("check timeout type(782)"), std::string::npos)
            << "the stream ended on the no-data notice, " << ended_s << " s after the removal: " << after;
        if (c.reboot) {
            // Still the gateway's: logged in again once it answers; then removed.
            EXPECT_TRUE(wait_until([&] { return status_of(dev) == "1"; }, 90000)) << gate_out().substr(mark);
            EXPECT_EQ(gateway_delete(dev), 0);
            EXPECT_TRUE(wait_until([&] { return status_of(dev) == "0"; }, 30000)) << gate_out().substr(mark);
        }
    }
}

// A camera that stops answering (its process frozen) while a player plays
// it: after its missed probes it is offline in Redis, its player's stream
// ends, and the gateway lives on; thawed, the camera comes back online.
TEST_F(ExtgateLiveRoad, CameraThatStopsAnsweringGoesOfflineAndComesBack)
{
    const std::string pidFile = g_dir->file("frozen-cam.pid");
    FakeOnvifOptions co;
    co.password = kCamPassword;
    co.rtsp_base = "rtsp://127.0.0.1:" + std::to_string(g_gst->port());
    // The camera's process id, for SIGSTOP and SIGCONT.
    co.launcher = {"/bin/sh", "-c", "echo $$ > " + shell_quote(pidFile) + "; exec \"$@\"", "sh"};
    FakeOnvifCamera cam(co);
    ASSERT_TRUE(cam.ready()) << cam.error();
    const pid_t pid = (pid_t)atoi(read_file(pidFile).c_str());
    ASSERT_GT(pid, 0);
    const std::string dev = "road-onvif-frozen";
    Json::Value r = registry_add(dev, "Onvif", "admin", kCamPassword, "127.0.0.1", cam.port());
    ASSERT_EQ(r["code"].asInt(), 1000) << extgate::writer_json_to_string(r) << registry_log();
    ASSERT_TRUE(wait_until([&] { return status_of(dev) == "1"; }, 60000)) << gate_out();

    const std::string url = live_url(dev, "Onvif", "rtmp", "viewer-frozen");
    ASSERT_FALSE(url.empty());
    const std::string base = g_dir->file("frozen");
    ChildProcess player({"/bin/sh", "-c",
                         "exec timeout 600 ffmpeg -nostdin -v error -i " + shell_quote(url) + " -f null - -progress " +
                             shell_quote(base + ".progress") + " 2> " + shell_quote(base + ".err")});
    ASSERT_TRUE(wait_until([&] { return read_file(base + ".progress").find("frame=") != std::string::npos; }, 60000))
        << read_file(base + ".err") << gate_out();

    // The camera's control side stops answering (its media, GStreamer's,
    // goes on: the gateway's liveness is the ONVIF probe).
    const size_t mark = gate_out().size();
    ASSERT_TRUE(stop_process(pid));
    // Four probes 30 s apart, each waiting for its answer.
    const bool offline = wait_until([&] { return status_of(dev) == "0"; }, 240000);
    kill(pid, SIGCONT);
    EXPECT_TRUE(offline) << gate_out().substr(mark);
    // Its player's stream ends with it (the media still flowed: nothing
    // else would end it).
    EXPECT_TRUE(wait_until([&] { return !player.running(); }, 30000))
        << "the player still plays a camera that went offline" << gate_out().substr(mark);
    EXPECT_TRUE(gate_seen("SendStreamEvent  event:1", 30000, mark)) << gate_out().substr(mark);
    // Thawed, the camera is logged in again.
    EXPECT_TRUE(wait_until([&] { return status_of(dev) == "1"; }, 180000)) << gate_out().substr(mark);
    player.signal(SIGTERM);
    wait_until([&] { return !player.running(); }, 30000);
    EXPECT_EQ(gateway_delete(dev), 0);
    EXPECT_TRUE(wait_until([&] { return status_of(dev) == "0"; }, 30000));
}

// A thousand cameras handed over by the registry at once come online, each
// with its own record; removed at once, every one ends offline.  Meanwhile
// the registry restarts: the cameras stay online, and a camera added after
// it is back reaches the gateway.
TEST_F(ExtgateLiveRoad, AThousandDevicesAddedAtOnceAndARegistryRestart)
{
    std::atomic<int> refused{0}, finished{0};
    std::vector<std::thread> adders;
    const int kThreads = 8;
    const auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < kThreads; t++) {
        adders.emplace_back([t, &refused, &finished] {
            for (int i = t; i < kMany - 1; i += kThreads) {
                Json::Value r = registry_add("road-many-" + std::to_string(i), "QuanLoXDQIPDirect", "admin", kXdqPassword,
                                             kXdqIp, kManyBase + i);
                if (r["code"].asInt() != 1000) refused++;
            }
            finished++;
        });
    }
    wait_until([&] { return finished == kThreads; }, 900000);
    for (auto &a : adders) a.join();
    const double added_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(refused.load(), 0);
    auto count_status = [](const std::string &want) {
        int n = 0;
        for (int i = 0; i < kMany - 1; i++)
            if (status_of("road-many-" + std::to_string(i)) == want) n++;
        return n;
    };
    int online = 0;
    EXPECT_TRUE(wait_until([&] { return (online = count_status("1")) == kMany - 1; }, 180000))
        << online << " online\n" << gate_out().substr(gate_out().size() > 20000 ? gate_out().size() - 20000 : 0);
    const double online_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    RecordProperty("added_s", std::to_string(added_s));
    RecordProperty("online_s", std::to_string(online_s));
    printf("1000 at once: added through the registry in %.1f s, all online after %.1f s\n", added_s, online_s);

    // The registry goes away and comes back on its port.
    g_registry->signal(SIGTERM);
    EXPECT_NE(g_registry->wait_exit(60000), -1000);
    delete g_registry;
    g_registry = nullptr;
    start_registry();
    ASSERT_TRUE(g_registry);
    EXPECT_EQ(count_status("1"), kMany - 1);
    xdq_online("road-after-restart", kXdqPort);

    // All removed at once.
    std::vector<std::thread> removers;
    std::atomic<int> failed{0}, removed{0};
    for (int t = 0; t < kThreads; t++) {
        removers.emplace_back([t, &failed, &removed] {
            for (int i = t; i < kMany - 1; i += kThreads)
                if (gateway_delete("road-many-" + std::to_string(i)) != 0) failed++;
            removed++;
        });
    }
    wait_until([&] { return removed == kThreads; }, 600000);
    for (auto &r : removers) r.join();
    EXPECT_EQ(failed.load(), 0);
    int offline = 0;
    EXPECT_TRUE(wait_until([&] { return (offline = count_status("0")) == kMany - 1; }, 180000)) << offline << " offline";
    EXPECT_EQ(status_of("road-after-restart"), "1");
}

}  // namespace
