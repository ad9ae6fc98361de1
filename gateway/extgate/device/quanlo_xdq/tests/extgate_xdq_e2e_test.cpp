// The extgate program with an Xdq camera behind the test SDK (loaded by
// its library name from LD_LIBRARY_PATH, as the vendor's would be), with
// the real key agent, Redis and RabbitMQ and scripted registry and alarm
// service: the camera added on the inner route logs in with the
// registry's credentials and comes online in Redis, answers its hardware
// information, streams real H.264 and AAC to a Tolm player, talks both
// ways (the player's G.711 reaches the SDK's voice input), reports an
// alarm by its name to the alarm service, goes offline when the SDK says
// it went away and comes back on the timer, and goes offline when deleted.
// The servers are started once for the program.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/jwt_helper.h"
#include "platform/stream_token.h"
#include "tolm/tolm_message.h"
#include "service/gateway_utils.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_qlpusdk/fake_qlpusdk.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/rabbitmq_server.h"
#include "tests/support/ready_wait.h"
#include "tests/support/redis_server.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_client.h"
#include "gateway/extgate/tests/extgate_program_rig.h"
#include "tolm/zuq_frame.h"

using qorv::test::ChildOptions;
using qorv::test::ChildProcess;
using qorv::test::KeldAgentProcess;
using qorv::test::RabbitMqServer;
using qorv::test::ReadySignal;
using qorv::test::RedisServer;
using qorv::test::StartWait;
using qorv::test::TempDir;
using qorv::test::TolmTestClient;

namespace {

const std::string kBinary = EXTGATE_BINARY;
const char kInterfaceSecret[] = "xdq-e2e-interface-secret";
const char kStreamSecret[] = "xdq-e2e-stream-secret";
const char kCamIp[] = "192.0.2.60";
const int kCamPort = 8000;
const char kCamPassword[] = "xdq-cam-secret-77";
const char kDev[] = "xdq-e2e-1";

// The registry's two routes the driver calls, and the alarm service's
// report route, each recording what it was sent.
struct ScriptedPeers {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> alarms;
    int authCalls = 0;

    void start()
    {
        server.Post(R"(/v1/paas/fleetreg/third_device/auth/(.*))", [this](const httplib::Request &req, httplib::Response &res) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++authCalls;
            }
            Json::Value v(Json::objectValue);
            v["code"] = 1000;
            v["msg"] = "";
            if (req.matches[1] == kDev) {
                v["data"]["username"] = "admin";
                v["data"]["password"] = kCamPassword;
            } else {
                v["code"] = 1002;
                v["msg"] = "Device not exist";
            }
            res.set_content(extgate::writer_json_to_string(v), "application/json");
        });
        server.Post("/v1/paas/fleetreg/third_device/get_device_list", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("{\"code\":1000,\"msg\":\"\",\"data\":{\"device_list\":[]}}", "application/json");
        });
        server.Post("/v1/paas/alertdesk/alarm/report", [this](const httplib::Request &req, httplib::Response &res) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                alarms.push_back(req.body);
            }
            cv.notify_all();
            res.set_content("{\"code\":1000,\"msg\":\"ok\",\"data\":{}}", "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    void stop()
    {
        server.stop();
        if (thread.joinable()) thread.join();
    }
};

struct Peers : extgate_test::Peers {
    ScriptedPeers scripted;
};
Peers *g_peers = nullptr;

class PeersEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_peers = std::make_unique<Peers>();
        ASSERT_EQ(m_peers->agent.start(), 0) << m_peers->agent.output();
        ASSERT_EQ(m_peers->redis.start(), 0);
        ASSERT_EQ(m_peers->mq.start(), 0);
        m_peers->scripted.start();
        ASSERT_GT(m_peers->scripted.port, 0);
        g_peers = m_peers.get();
    }
    void TearDown() override
    {
        g_peers = nullptr;
        if (m_peers) m_peers->scripted.stop();
        m_peers.reset();
    }

private:
    std::unique_ptr<Peers> m_peers;
};

const ::testing::Environment *const kEnv = ::testing::AddGlobalTestEnvironment(new PeersEnv);

// The program with the Xdq driver alone, the scripted peers as its registry
// and its alarm service.
extgate_test::ProgramConfig config()
{
    extgate_test::ProgramConfig c;
    c.onvif = false;
    c.xdq = true;
    c.interface_secret = kInterfaceSecret;
    c.stream_secret = kStreamSecret;
    c.alertdesk_addr = c.fleetreg_addr = "127.0.0.1:" + std::to_string(g_peers->scripted.port);
    return c;
}

std::string bearer() { return extgate_test::bearer(kInterfaceSecret); }

std::string media_jwt(const std::string &device, const std::string &link_key)
{
    return extgate_test::media_jwt(device, link_key, kStreamSecret);
}

// Polls the device hash, which the gateway writes from its device events
// (no event of the test announces it).
bool wait_status(const std::string &status, int ms)
{
    return extgate_test::wait_status(g_peers->redis, kDev, status, ms);
}

Json::Value post_json(httplib::Client &http, const std::string &path, const std::string &body)
{
    httplib::Headers h = {{"Authorization", bearer()}};
    auto r = http.Post(path, h, body, "application/json");
    if (!r) return Json::Value();
    return extgate::reader_string_to_json(r->body);
}

// The test SDK's script: the camera, and real media cut into frames.
std::string write_script(const TempDir &dir)
{
    fake_qlpu::Camera cam;
    cam.ip = kCamIp;
    cam.port = kCamPort;
    cam.user = "admin";
    cam.password = kCamPassword;
    cam.name = "e2e-cam";
    const std::vector<fake_qlpu::Frame> frames =
        fake_qlpu::frames_of(qorv::test::interleave(qorv::test::h264_frames(), qorv::test::aac_frames()));
    const std::string path = dir.file("sdk-script");
    EXPECT_FALSE(frames.empty());
    EXPECT_EQ(fake_qlpu::write_script(path, {cam}, frames, 4000), 0);
    return path;
}

}  // namespace

TEST(XdqProgram, CameraThroughTheSdkEndToEnd)
{
    ASSERT_TRUE(g_peers);
    TempDir dir("extgate-xdq-e2e");
    const extgate_test::ProgramConfig pc = config();
    const int api_port = pc.api_port;
    const int tolm_port = pc.tolm_port;
    const std::string cfg = pc.write(dir, *g_peers);
    const std::string control = dir.file("sdk-control");
    std::string sdk_dir = FAKE_QLPUSDK_PATH;
    sdk_dir = sdk_dir.substr(0, sdk_dir.rfind('/'));

    ReadySignal ready;
    ChildOptions o;
    o.env.push_back(ready.env());
    o.env.push_back({"LD_LIBRARY_PATH", sdk_dir});
    o.env.push_back({"FAKE_QLPUSDK_SCRIPT", write_script(dir)});
    o.env.push_back({"FAKE_QLPUSDK_CONTROL", control});
    const std::string voice = dir.file("sdk-voice");
    o.env.push_back({"FAKE_QLPUSDK_VOICE_FILE", voice});
    ChildProcess p({kBinary, "-c", cfg}, o);
    ASSERT_EQ(ready.wait(p), StartWait::Ready) << p.out();

    httplib::Client http("127.0.0.1", api_port);
    http.set_connection_timeout(5);
    http.set_read_timeout(30);
    const std::string inner = std::string("/v1/paas/inner/access_service/send_cmd/") + kDev;
    Json::Value v = post_json(http, inner,
                              "{\"method\":\"add_device\",\"param\":{\"access_protocol\":\"QuanLoXDQIPDirect\","
                              "\"device_ip\":\"" + std::string(kCamIp) + "\",\"device_port\":" +
                                  std::to_string(kCamPort) +
                                  ",\"username\":\"admin\",\"password\":\"stale-password\"}}");
    EXPECT_EQ(v["error"]["errorcode"].asInt(), 0) << extgate::writer_json_to_string(v);
    // The camera logs in with the registry's credentials, not the caller's.
    ASSERT_TRUE(wait_status("1", 60000)) << p.out();
    qorv::test::RedisTestReply proto = g_peers->redis.command({"HGET", std::string("QORV:") + kDev, "access_protocol"});
    EXPECT_EQ(proto.str, "QuanLoXDQIPDirect");

    v = post_json(http, std::string("/v1/paas/das/devices/send_cmd/") + kDev,
                  "{\"method\":\"dev_get_hwinfo\",\"request_id\":\"r1\",\"param\":{\"device_id\":\"" +
                      std::string(kDev) + "\"}}");
    EXPECT_NE(extgate::writer_json_to_string(v).find("XDQ-IPC-200"), std::string::npos)
        << extgate::writer_json_to_string(v);

    // Live: a Tolm player gets the camera's frames from a key frame on.
    {
        TolmTestClient c;
        ASSERT_EQ(c.connect("127.0.0.1", tolm_port), 0);
        ASSERT_EQ(c.handshake("live", kDev, media_jwt(kDev, "xdq-link-1")), 0) << p.out();
        ASSERT_TRUE(c.wait_until([&] { return c.frames().size() >= 40; }, 20000)) << p.out();
        auto frames = c.frames();
        EXPECT_EQ(frames.front().frame_type, (uint32_t)FRAME_TYPE_I);
        size_t audio = 0;
        for (const auto &f : frames) audio += f.frame_type == (uint32_t)FRAME_TYPE_A;
        EXPECT_GT(audio, 0u);

        // Talk on top of the live view: a talk player (its token from the
        // talk URL route) gets talk ready from the camera, every byte it
        // sends reaches the camera's voice input, and the camera's audio
        // comes back.
        {
            std::string token;
            ASSERT_EQ(StreamToken::GenerateToken(token, kStreamSecret, 600), 0);
            Json::Value r = post_json(http, "/v1/paas/media/device/get_talk_url",
                                      "{\"device_id\":\"" + std::string(kDev) +
                                          "\",\"channel_id\":0,\"stream_type\":0,\"url_token\":\"" + token +
                                          "\",\"url_once\":false,\"url_expire_seconds\":60,\"need_create_url\":true}");
            ASSERT_EQ(r["code"].asInt(), 1000) << extgate::writer_json_to_string(r);
            TolmTestClient talk;
            ASSERT_EQ(talk.connect("127.0.0.1", tolm_port), 0);
            ASSERT_EQ(talk.handshake("talk", kDev, token), 0);
            ASSERT_TRUE(talk.wait_for(TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY, 1, 30000)) << p.out();
            TolmMessage start(TOLM_MESSAGE_TYPE_CMD_TALK_START);
            ASSERT_EQ(talk.send_message(start), 0);
            const std::string sent = extgate_test::send_talk_audio(talk);
            ASSERT_FALSE(sent.empty());
            auto received = [&] { return qorv::test::read_file(voice); };
            EXPECT_TRUE(talk.wait_until([&] { return received() == sent; }, 30000))
                << received().size() << " of " << sent.size() << "\n" << p.out();
            EXPECT_TRUE(talk.wait_until([&] { return !talk.frames().empty(); }, 30000)) << p.out();
            talk.close();
        }

        c.close();
    }

    // An alarm of the camera reaches the alarm service by its name.
    ASSERT_EQ(fake_qlpu::send_control(control, std::string("alarm ") + kCamIp + ":" + std::to_string(kCamPort) + " 4"),
              0);
    {
        std::unique_lock<std::mutex> lock(g_peers->scripted.mutex);
        ASSERT_TRUE(g_peers->scripted.cv.wait_for(lock, std::chrono::seconds(20),
                                                  [] { return !g_peers->scripted.alarms.empty(); }))
            << p.out();
        EXPECT_NE(g_peers->scripted.alarms[0].find("motion_detection"), std::string::npos)
            << g_peers->scripted.alarms[0];
    }

    // The SDK reports the camera gone: offline; the timer logs it in again.
    ASSERT_EQ(fake_qlpu::send_control(control, std::string("event ") + kCamIp + ":" + std::to_string(kCamPort) + " 6"),
              0);
    ASSERT_TRUE(wait_status("0", 20000)) << p.out();
    ASSERT_TRUE(wait_status("1", 70000)) << p.out();

    v = post_json(http, inner, "{\"method\":\"del_device\",\"param\":{}}");
    EXPECT_EQ(v["error"]["errorcode"].asInt(), 0);
    ASSERT_TRUE(wait_status("0", 20000)) << p.out();
    EXPECT_NE(p.out().find("logout success"), std::string::npos);

    // The camera's password never reaches the log.
    EXPECT_EQ(p.out().find(kCamPassword), std::string::npos);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(30000), 0) << p.out();
}
