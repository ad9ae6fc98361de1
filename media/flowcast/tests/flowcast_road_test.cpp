// flowcast behind the real first-level servers: the real psgate, fed as PS
// over RTP by the simulated camera (tools/ps_camera) that the unitdesk
// stand-in starts, and the real devgate, fed by Debian's ffmpeg pushing
// RTMP to the URL devgate hands out through unitdesk.  Debian's ffmpeg
// plays each source's HTTP-FLV URL through flowcast for 60 s: no error
// (-xerror), and the media time keeps up with the wall clock (a live
// stream can be neither much faster nor slower than real time).  A
// recording asked for by file comes through the playback service's
// stand-in and plays from a Tolm transport of recorded frames.
#include "flowcast_e2e_rig.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "media/devgate/server/tests/devgate_push_rig.h"
#include "media/psgate/tests/psgate_e2e_util.h"
#include "tests/support/fake_unitdesk.h"
#include "tests/support/tolm_test_client.h"

#ifndef DEVGATE_BINARY
#error "DEVGATE_BINARY must name the devgate program"
#endif

using namespace flowcast_e2e;

namespace {

// One flowcast and the psgate rig for the whole program; flowcast signs its
// pull tokens under the key psgate (and devgate) check.
FlowcastRig *rig = nullptr;
psgate_e2e::PsgateRig *psgate = nullptr;

class FlowcastRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        rig = new FlowcastRig();
        rig->stream_secret = psgate_e2e::kStreamSecret;
        rig->ok = rig->start();
    }
    static void TearDownTestSuite()
    {
        if (rig != nullptr && ::testing::UnitTest::GetInstance()->failed_test_count() > 0)
            fprintf(stderr, "---- flowcast output ----\n%s\n", rig->tail().c_str());
        delete psgate;
        psgate = nullptr;
        delete rig;
        rig = nullptr;
    }
    void SetUp() override
    {
        ASSERT_EQ(run_command("test -x /usr/bin/ffmpeg"), 0);
        ASSERT_TRUE(rig != nullptr && rig->ok) << (rig ? rig->output() : "");
    }
    void TearDown() override
    {
        if (rig == nullptr || !rig->ok) return;
        const std::string out = rig->output();
        for (const std::string &t : tokens) EXPECT_EQ(out.find(t), std::string::npos) << "token in the log";
    }

    // ffmpeg plays `url` for 60 s of media while `pump` keeps the upstream's
    // output drained; expects a clean decode in about real time.
    void play_60s(const std::string &url, const std::string &name, const std::function<void()> &pump)
    {
        const std::string err = rig->dir.file(name + ".err"), progress = rig->dir.file(name + ".progress"),
                          rc_file = rig->dir.file(name + ".rc");
        const std::string cmd = "timeout 150 /usr/bin/ffmpeg -nostdin -v error -xerror -i " + shell_quote(url) +
                                " -t 60 -progress " + shell_quote(progress) + " -f null - 2>" + shell_quote(err) +
                                "; echo $? > " + shell_quote(rc_file);
        const auto t0 = std::chrono::steady_clock::now();
        std::thread player([&] { run_command(cmd); });
        while (read_file(rc_file).empty()) {
            if (pump) pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        player.join();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_EQ(read_file(rc_file), "0\n") << read_file(err) << rig->tail();
        EXPECT_EQ(read_file(err), "") << "decode errors";
        // The last progress report's media time.
        const std::string p = read_file(progress);
        const size_t at = p.rfind("out_time_us=");
        ASSERT_NE(at, std::string::npos) << p;
        const double media = strtod(p.c_str() + at + 12, nullptr) / 1e6;
        EXPECT_GE(media, 59.0) << p.substr(at, 40);
        // The first key frame's group may arrive at once (the late-joiner
        // start); the rest comes at the camera's pace.
        EXPECT_GE(wall, 55.0) << "faster than the live source";
        EXPECT_LE(wall, 75.0) << "slower than real time";
        printf("%s: %.1f s of media in %.1f s wall time\n", name.c_str(), media, wall);
    }

    std::vector<std::string> tokens;
};

TEST_F(FlowcastRoad, FfmpegPlaysThePsgateCameraInRealTime)
{
    psgate = new psgate_e2e::PsgateRig();
    H264Params vp;
    vp.duration_ms = 4000;
    psgate->frames = interleave(h264_frames(vp), g711a_frames());
    psgate->send_opt.loop = true;
    ASSERT_EQ(psgate->start(), 0) << (psgate->psgate ? psgate->psgate->out() : "");

    std::string url = register_url(*rig, tokens, psgate_e2e::kDevice, "HTTP_FLV",
                                   "127.0.0.1:" + std::to_string(psgate->tolm_port), nullptr, nullptr, "T28181", 1, 0);
    ASSERT_FALSE(url.empty()) << rig->tail();
    play_60s(url, "psgate", [] { psgate->psgate->pump(0); });
    EXPECT_EQ(psgate->unitdesk.count("play_start"), 1);
}

TEST_F(FlowcastRoad, FfmpegPlaysTheDevgateRtmpPushInRealTime)
{
    // devgate asks unitdesk to have the device push; the stand-in starts
    // ffmpeg towards the URL it names.
    devgate_e2e::DevgatePushRig dg;
    ASSERT_EQ(dg.start(rig->agent, rig->redis, rig->stream_secret, kInterfaceSecret, "pushcam"), 0) << dg.output();
    const int dg_tolm = dg.tolm_port;

    std::string url = register_url(*rig, tokens, "pushcam", "HTTP_FLV", "127.0.0.1:" + std::to_string(dg_tolm), nullptr,
                                   nullptr, "PublicCloud", 0, 0);
    ASSERT_FALSE(url.empty()) << rig->tail();
    play_60s(url, "devgate", [] {});
    EXPECT_GE(dg.unitdesk.count("set_realtime_addr"), 1);
}

TEST_F(FlowcastRoad, RecordingByFileComesThroughThePlaybackService)
{
    // The recording: a transport of recorded frames that takes the playback
    // service's own pull token.
    auto up = upstream(false, 6000);
    std::string grants = "{\"device_id\":\"FCREC01\",\"expire_time\":" + std::to_string(time(nullptr) + 600) + "}";
    char *jwt = generate_jwt_token(0, grants.c_str(), kStreamSecret, static_cast<int>(strlen(kStreamSecret)));
    ASSERT_NE(jwt, nullptr);
    const std::string vod_token = jwt;
    jwt_token_free(jwt);
    tokens.push_back(vod_token);
    FakeVodserve vodserve(rig->vodserve_port,
                          "tolm://127.0.0.1:" + std::to_string(up->port()) + "/vod/FCREC01?token=" + vod_token);
    ASSERT_TRUE(vodserve.ok());

    std::string token;
    ASSERT_EQ(StreamToken::GenerateToken(token, rig->stream_secret, 600), 0);
    tokens.push_back(token);
    const std::string body = "{\"device_id\":\"FCREC01\",\"channel_id\":1,\"stream_type\":1,\"access_mode\":\"VODSERVE\","
                             "\"protocol_type\":\"HTTP_FLV\",\"user_id\":\"user-4\",\"tenant_id\":\"tenant-1\","
                             "\"vod_type\":\"file\",\"record_type\":\"cloud\",\"file\":\"rec-20261219-100000.mp4\","
                             "\"link_key\":\"lk-rec\",\"url_token\":\"" + token +
                             "\",\"url_expire_seconds\":600,\"url_once\":false,\"need_create_url\":true}";
    const std::string bfile = rig->dir.file("body-rec.json"), out = rig->dir.file("answer-rec.json");
    ASSERT_TRUE(write_file(bfile, body));
    ASSERT_EQ(run_command("curl -s -m 10 -X POST -H " + shell_quote("Authorization: " + bearer()) + " --data-binary @" + bfile +
                          " -o " + out + " http://127.0.0.1:" + std::to_string(rig->http_port) + "/v1/paas/fcast/device/get_vod_url"),
              0);
    const std::string url = "http://127.0.0.1:" + std::to_string(rig->fcast_port) + "/vod/FCREC01.flv?token=" + token;
    ASSERT_NE(read_file(out).find(url), std::string::npos) << read_file(out);

    // ffmpeg copies 4 s of the recording without an error; it decodes.
    const std::string file = rig->dir.file("rec.flv");
    ASSERT_EQ(run_command("timeout 90 /usr/bin/ffmpeg -nostdin -v error -xerror -y -i " + shell_quote(url) +
                          " -t 4 -c copy -f flv " + shell_quote(file) + " 2>" + file + ".err"),
              0)
        << read_file(file + ".err") << rig->tail();
    EXPECT_EQ(read_file(file + ".err"), "");
    const std::string frames = rig->dir.file("rec-frames.txt");
    ASSERT_EQ(run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                          shell_quote(file) + " > " + frames),
              0);
    EXPECT_GE(atoi(read_file(frames).c_str()), 50);
    // The lookup asked by file, under a bearer token, for a Tolm URL; the
    // transport was asked for the recording with the service's token.
    const std::string req = vodserve.request();
    EXPECT_EQ(req.rfind("POST /v1/paas/vodserve/vod/get_url_by_file HTTP/1.1", 0), 0u) << req;
    EXPECT_NE(req.find("Authorization: Bearer "), std::string::npos);
    EXPECT_NE(req.find("\"file_name\": \"rec-20261219-100000.mp4\""), std::string::npos) << req;
    ASSERT_TRUE(up->wait_until([&] { return !up->handshakes().empty(); }, 10000));
    EXPECT_EQ(up->handshakes()[0].token, vod_token);
    EXPECT_EQ(up->handshakes()[0].mode, "vod");
}

}  // namespace
