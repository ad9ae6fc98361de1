// extgate's media server behind the real playhub: a device layer feeds
// ffmpeg-made H.264 and AAC into the media server, playhub (its secrets
// opened by the real key agent) pulls the camera's stream over Tolm from it
// with the player's media token, and Debian's ffprobe plays it over RTMP and
// RTSP.  Players that watch at the same time share one pull (the device is
// asked once), and the pull ends after the last player left.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ext_test_devices.h"
#include "media_session_manager.h"
#include "playtoken/jwt.h"
#include "tests/support/child_process.h"
#include "tests/support/keld_agent_process.h"
#include "tests/support/local_playhub.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

using qorv::test::ChildProcess;
using qorv::test::KeldAgentProcess;
using qorv::test::TempDir;

namespace {

const std::string kSecret = "extgate-playhub-stream-secret-0123456789";
const std::string kIfaceSecret = "extgate-playhub-iface-secret-01234567";

using qorv::test::text_tail;

class ExtMediaPlayhub : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        qorv::test::use_shanghai_time();
        agent = new KeldAgentProcess();
        ASSERT_EQ(agent->start(), 0);
        stream_field = new std::string(agent->encrypt_field(kSecret));
        iface_field = new std::string(agent->encrypt_field(kIfaceSecret));
        devices = new exttest::FakeDevices();
        media = new extmedia::MediaSessionManager(devices);
        devices->set_sink(media);
        media->set_stream_secrets(kSecret, "");
        extmedia::ExtMediaSettings s;
        s.listen_addr = "127.0.0.1";
        // Media JWTs only: no Redis is needed.
        s.configuration_center = "apollo";
        ASSERT_EQ(media->start(s), 0);
    }
    static void TearDownTestSuite()
    {
        devices->stop_all();
        delete media;
        delete devices;
        delete stream_field;
        delete iface_field;
        delete agent;
    }

    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_playhub()); }
    void TearDown() override { playhub.reset(); }

    void start_playhub()
    {
        qorv::test::LocalPlayhubOptions o;
        o.http_port = ph_http_port;
        o.rtmp_port = ph_rtmp_port;
        o.rtsp_port = ph_rtsp_port;
        o.agent_socket = agent->socket_path();
        o.stream_field = *stream_field;
        o.iface_field = *iface_field;
        o.log_dir = dir.file("phlogs");
        qorv::test::start_local_playhub(playhub, dir, o);
    }

    // Waits for a condition while playhub's output is drained.
    bool wait(const std::function<bool()> &cond, int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            playhub->pump(0);
            if (cond()) return true;
            playhub->pump(20);
        }
        return cond();
    }

    // The player's token: extgate's Tolm address is the stream's inner
    // address, from which playhub pulls.
    std::string player_jwt(const std::string &device, const std::string &link_key)
    {
        std::string inner = "127.0.0.1:" + std::to_string(media->tolm_port());
        nlohmann::json claims = {{"device_id", device},     {"channel_id", 1},
                                 {"stream_type", 0},        {"play_mode", "live"},
                                 {"access_mode", "PublicCloud"}, {"inner_addr", inner},
                                 {"user_id", "u1"},         {"link_key", link_key},
                                 {"expire_time", (long long)time(nullptr) + 300}};
        std::string jwt;
        playtoken::jwt_sign_hs256(kSecret, claims, jwt);
        return jwt;
    }

    struct Probe {
        std::string url;
        std::string out;
        std::string err;
        std::atomic<int> rc{-100};
        std::thread thread;
    };
    std::unique_ptr<Probe> probe(const std::string &url, const std::string &name, const std::string &extra = "")
    {
        auto p = std::make_unique<Probe>();
        p->url = url;
        p->out = dir.file(name + ".json");
        p->err = dir.file(name + ".err");
        Probe *raw = p.get();
        p->thread = std::thread([raw, extra] {
            raw->rc = qorv::test::run_command("timeout 60 ffprobe -v error " + extra +
                                              " -show_streams -of json \"" + raw->url + "\" > " + raw->out + " 2>" +
                                              raw->err);
        });
        return p;
    }
    void expect_h264_with_audio(Probe &p)
    {
        ASSERT_EQ(p.rc.load(), 0) << qorv::test::read_file(p.err) << "\n--- playhub (end) ---\n"
                                  << text_tail(playhub->out(), 6000);
        std::string json = qorv::test::read_file(p.out);
        EXPECT_NE(json.find("\"codec_name\": \"h264\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"width\": 320"), std::string::npos) << json;
        EXPECT_NE(json.find("\"height\": 240"), std::string::npos) << json;
        EXPECT_NE(json.find("\"codec_type\": \"audio\""), std::string::npos) << json;
    }

    static KeldAgentProcess *agent;
    static std::string *stream_field;
    static std::string *iface_field;
    static exttest::FakeDevices *devices;
    static extmedia::MediaSessionManager *media;
    TempDir dir{"qorv-extmedia-playhub"};
    int ph_http_port = qorv::test::free_tcp_port();
    int ph_rtmp_port = qorv::test::free_tcp_port();
    int ph_rtsp_port = qorv::test::free_tcp_port();
    std::unique_ptr<ChildProcess> playhub;
};

KeldAgentProcess *ExtMediaPlayhub::agent = nullptr;
std::string *ExtMediaPlayhub::stream_field = nullptr;
std::string *ExtMediaPlayhub::iface_field = nullptr;
exttest::FakeDevices *ExtMediaPlayhub::devices = nullptr;
extmedia::MediaSessionManager *ExtMediaPlayhub::media = nullptr;

// Two RTMP players and one RTSP player at the same time: playhub pulls the
// camera once from extgate, the device is asked once, and each player gets
// H.264 320x240 with audio; after they left, the device stream is stopped.
TEST_F(ExtMediaPlayhub, PlayersOverRtmpAndRtspShareOnePull)
{
    ASSERT_EQ(qorv::test::run_command("command -v ffprobe >/dev/null"), 0);
    const std::string dev = "PHCAM1";
    qorv::test::LogCapture quiet;  // keep the test's own output small
    std::string rtmp = "rtmp://127.0.0.1:" + std::to_string(ph_rtmp_port) + "/live/" + dev +
                       "?token=" + player_jwt(dev, "ph-link-1");
    std::string rtsp = "rtsp://127.0.0.1:" + std::to_string(ph_rtsp_port) + "/live/" + dev +
                       "?token=" + player_jwt(dev, "ph-link-1");
    auto a = probe(rtmp, "rtmp-a");
    auto b = probe(rtmp, "rtmp-b");
    auto c = probe(rtsp, "rtsp-c", "-rtsp_transport tcp");
    wait([&] { return a->rc != -100 && b->rc != -100 && c->rc != -100; }, 70000);
    a->thread.join();
    b->thread.join();
    c->thread.join();
    expect_h264_with_audio(*a);
    expect_h264_with_audio(*b);
    expect_h264_with_audio(*c);
    EXPECT_EQ(devices->count(dev, "set_realtime_addr"), 1u);
    // The last player left: playhub leaves extgate, which stops the device.
    EXPECT_TRUE(wait([&] { return devices->count(dev, "realtime_stop") == 1; }, 60000))
        << text_tail(playhub->out(), 4000);
    EXPECT_TRUE(wait([&] { return media->stream_of("ph-link-1").empty(); }, 5000));
}

}  // namespace
