// flowcast behind the real first-level servers: the real psgate, fed as PS
// over RTP by the simulated camera (tools/ps_camera) that the unitdesk
// stand-in starts, and the real devgate, fed by Debian's ffmpeg pushing
// RTMP to the URL devgate hands out through unitdesk.  Each source's stream
// goes to every kind of player at once, through one pull: Debian's ffmpeg
// plays the HTTP-FLV and the HTTPS-FLV URL (a test certificate) for 60 s
// each with no error (-xerror) and with the media time keeping up with the
// wall clock (a live stream can be neither much faster nor slower than real
// time); GStreamer's souphttpsrc ! flvdemux decodes its video and audio;
// what flowcast sends a player is captured and passes flvmeta's check.  A
// recording asked for by file comes through the playback service's
// stand-in and plays from a Tolm transport of recorded frames.
#include "flowcast_e2e_rig.h"

#include <chrono>
#include <condition_variable>
#include <functional>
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

// One flowcast (HTTP-FLV and HTTPS-FLV) and the psgate rig for the whole
// program; flowcast signs its pull tokens under the key psgate (and
// devgate) check.
FlowcastRig *rig = nullptr;
psgate_e2e::PsgateRig *psgate = nullptr;

// Work run side by side on threads of its own; the test's thread waits for
// all of it while it keeps a child's output drained.  The work only
// records what happened: the test's thread checks it afterwards.
class SideBySide {
public:
    ~SideBySide()
    {
        for (std::thread &t : m_threads)
            if (t.joinable()) t.join();
    }
    void add(std::function<void()> work)
    {
        m_threads.emplace_back([this, work = std::move(work)] {
            work();
            std::lock_guard<std::mutex> g(m_lock);
            ++m_done;
            m_cond.notify_all();
        });
    }
    // Returns once every piece of work ended, calling `pump` between waits.
    void wait_all(const std::function<void()> &pump)
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> l(m_lock);
                m_cond.wait_for(l, std::chrono::milliseconds(100), [this] { return m_done == m_threads.size(); });
                if (m_done == m_threads.size()) break;
            }
            if (pump) pump();
        }
        for (std::thread &t : m_threads) t.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cond;
    size_t m_done = 0;
    std::vector<std::thread> m_threads;
};

// Debian's ffmpeg playing a URL for 60 s of media into nothing.
struct FfmpegPlay {
    std::string name, url;
    int rc = -1;
    double wall_s = 0;
    std::string err, progress;

    void run(const std::string &dir)
    {
        const std::string err_file = dir + "/" + name + ".err", progress_file = dir + "/" + name + ".progress";
        const auto t0 = std::chrono::steady_clock::now();
        rc = run_command("timeout 150 /usr/bin/ffmpeg -nostdin -v error -xerror -i " + shell_quote(url) + " -t 60 -progress " +
                         shell_quote(progress_file) + " -f null - 2>" + shell_quote(err_file));
        wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        err = read_file(err_file);
        progress = read_file(progress_file);
    }

    // A clean decode in about real time.
    void check() const
    {
        ASSERT_EQ(rc, 0) << name << ": " << err << rig->tail();
        EXPECT_EQ(err, "") << name << ": decode errors";
        // The last progress report's media time.
        const size_t at = progress.rfind("out_time_us=");
        ASSERT_NE(at, std::string::npos) << name << ": " << progress;
        const double media = strtod(progress.c_str() + at + 12, nullptr) / 1e6;
        EXPECT_GE(media, 59.0) << name << ": " << progress.substr(at, 40);
        // The first key frame's group may arrive at once (the late-joiner
        // start); the rest comes at the camera's pace.
        EXPECT_GE(wall_s, 55.0) << name << ": faster than the live source";
        EXPECT_LE(wall_s, 75.0) << name << ": slower than real time";
        printf("%s: %.1f s of media in %.1f s wall time\n", name.c_str(), media, wall_s);
    }
};

class FlowcastRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        rig = new FlowcastRig();
        rig->stream_secret = psgate_e2e::kStreamSecret;
        rig->https = true;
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
        ASSERT_NE(rig->output().find("Enable HTTPS"), std::string::npos) << rig->tail();
    }
    void TearDown() override
    {
        if (rig == nullptr || !rig->ok) return;
        const std::string out = rig->output();
        for (const std::string &t : tokens) EXPECT_EQ(out.find(t), std::string::npos) << "token in the log";
    }

    // Every player of one source's live stream at once, while `pump` keeps
    // the source's output drained: ffmpeg on the HTTP-FLV and the HTTPS-FLV
    // URL, GStreamer on the HTTP-FLV URL, and a capture of 10 s of what
    // flowcast sends for flvmeta.
    void play_everywhere(const std::string &device, int inner_port, const std::string &access_mode, int channel,
                         int stream_type, const std::string &name, const std::function<void()> &pump)
    {
        const std::string inner = "127.0.0.1:" + std::to_string(inner_port);
        const std::string http_url =
            register_url(*rig, tokens, device, "HTTP_FLV", inner, nullptr, nullptr, access_mode, channel, stream_type);
        ASSERT_FALSE(http_url.empty()) << rig->tail();
        std::string token;
        const std::string https_url =
            register_url(*rig, tokens, device, "HTTPS_FLV", inner, &token, nullptr, access_mode, channel, stream_type);
        ASSERT_EQ(https_url, "https://127.0.0.1:" + std::to_string(rig->https_port) + "/live/" + device + ".flv?token=" + token)
            << rig->tail();
        const std::string path = http_url.substr(http_url.find("/live/"));

        FfmpegPlay http{name + "-http", http_url}, https{name + "-https", https_url};
        GstDecode gst;
        std::string capture, capture_why, check_report;
        int check_rc = -1;
        const std::string capture_file = rig->dir.file(name + "-sent.flv");
        SideBySide work;
        work.add([&] { http.run(rig->dir.path()); });
        work.add([&] { https.run(rig->dir.path()); });
        work.add([&] { gst = gst_decode(http_url, 10, rig->dir.file(name + "-gst.txt")); });
        work.add([&] {
            capture = capture_http_flv(rig->fcast_port, path, 10000, 90000, &capture_why);
            if (!capture.empty() && write_file(capture_file, capture)) check_rc = flvmeta_check(capture_file, &check_report);
        });
        work.wait_all(pump);

        http.check();
        https.check();
        EXPECT_EQ(gst.status, 0) << gst.output.substr(0, 4000);
        // About 10 s of pictures and sound decoded.
        EXPECT_GE(gst.video_span_s, 8.0) << gst.output.substr(0, 4000);
        EXPECT_GE(gst.audio_span_s, 8.0) << gst.output.substr(0, 4000);
        EXPECT_NE(gst.video_caps.find("width=(int)320"), std::string::npos) << gst.video_caps;
        ASSERT_FALSE(capture.empty()) << capture_why;
        EXPECT_EQ(check_rc, 0) << check_report;
        printf("%s: GStreamer decoded %d pictures (%.1f s) and %d audio frames (%.1f s); flvmeta checked %zu bytes\n",
               name.c_str(), gst.video_frames, gst.video_span_s, gst.audio_frames, gst.audio_span_s, capture.size());
    }

    std::vector<std::string> tokens;
};

TEST_F(FlowcastRoad, EveryPlayerPlaysThePsgateCameraInRealTime)
{
    psgate = new psgate_e2e::PsgateRig();
    H264Params vp;
    vp.duration_ms = 4000;
    psgate->frames = interleave(h264_frames(vp), g711a_frames());
    psgate->send_opt.loop = true;
    ASSERT_EQ(psgate->start(), 0) << (psgate->psgate ? psgate->psgate->out() : "");

    play_everywhere(psgate_e2e::kDevice, psgate->tolm_port, "T28181", 1, 0, "psgate", [] { psgate->psgate->pump(0); });
    // One pull from psgate fed every player.
    EXPECT_EQ(psgate->unitdesk.count("play_start"), 1);
}

TEST_F(FlowcastRoad, EveryPlayerPlaysTheDevgateRtmpPushInRealTime)
{
    // devgate asks unitdesk to have the device push; the stand-in starts
    // ffmpeg towards the URL it names.
    devgate_e2e::DevgatePushRig dg;
    ASSERT_EQ(dg.start(rig->agent, rig->redis, rig->stream_secret, kInterfaceSecret, "pushcam"), 0) << dg.output();
    play_everywhere("pushcam", dg.tolm_port, "PublicCloud", 0, 0, "devgate", [] {});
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
