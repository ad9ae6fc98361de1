// A device whose encoder codes each picture in several slices, pushed over
// RTMP to the real devgate (Debian's ffmpeg with libx264 `slices=4`), and
// every player-facing server pulling it at once: playhub's RTMP and RTSP
// players, flowcast's HTTP-FLV player and dash's HLS player.  Each player
// is Debian's ffmpeg decoding the stream; it must log no error at all and
// keep up with the wall clock (a stream cut into slices as frames of their
// own decodes with thousands of concealment lines, and far slower than
// real time).
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "media/dash/tests/dash_e2e_rig.h"
#include "media/devgate/server/tests/devgate_push_rig.h"
#include "media/flowcast/tests/flowcast_e2e_rig.h"
#include "platform/jwt_helper.h"
#include "tests/support/child_process.h"
#include "tests/support/local_playhub.h"
#include "tests/support/test_env.h"

#ifndef PLAYHUB_BINARY
#error "PLAYHUB_BINARY must name the playhub program"
#endif

using namespace qorv::test;

namespace {

constexpr int kPlaySeconds = 10;
constexpr char kDevice[] = "slicecam";

// Debian's ffmpeg decoding `seconds` of `url` into nothing: what it logged
// at error level, and how much media it decoded in how long.
struct Decode {
    std::string name, url, extra;
    int rc = -1;
    std::string errors;
    double media = 0, wall = 0;

    void run(const std::string &dir, int seconds)
    {
        const std::string err = dir + "/" + name + ".err", progress = dir + "/" + name + ".progress";
        const auto t0 = std::chrono::steady_clock::now();
        rc = run_command("timeout " + std::to_string(seconds * 4 + 60) + " /usr/bin/ffmpeg -nostdin -v error " + extra +
                         " -i " + shell_quote(url) + " -t " + std::to_string(seconds) + " -progress " +
                         shell_quote(progress) + " -f null - 2>" + shell_quote(err));
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        errors = read_file(err);
        const std::string p = read_file(progress);
        const size_t at = p.rfind("out_time_us=");
        if (at != std::string::npos) media = strtod(p.c_str() + at + 12, nullptr) / 1e6;
    }
    int error_lines() const
    {
        int n = 0;
        for (char c : errors) n += c == '\n';
        return n + (!errors.empty() && errors.back() != '\n');
    }
};

// A play token of playhub's for the device's live stream behind `inner`.
std::string playhub_token(const std::string &secret, const std::string &inner)
{
    const std::string claims = std::string("{\"device_id\":\"") + kDevice +
                               "\",\"access_mode\":\"PublicCloud\",\"inner_addr\":\"" + inner +
                               "\",\"channel_id\":0,\"stream_type\":0,\"play_mode\":\"live\",\"user_id\":\"u1\","
                               "\"expire_time\":" + std::to_string(time(nullptr) + 600) + "}";
    char *t = generate_jwt_token(0, claims.c_str(), secret.data(), (int)secret.size());
    std::string out = t ? t : "";
    jwt_token_free(t);
    return out;
}

}  // namespace

TEST(MultiSliceRoad, EveryPlayerDecodesAPushedMultiSliceStreamClean)
{
    ASSERT_EQ(run_command("test -x /usr/bin/ffmpeg"), 0);
    dash_e2e::DashRig dash;
    ASSERT_TRUE(dash.start()) << dash.tail();
    flowcast_e2e::FlowcastRig flowcast;
    flowcast.stream_secret = dash.stream_secret;
    ASSERT_TRUE(flowcast.start()) << flowcast.tail();

    devgate_e2e::DevgatePushRig devgate;
    devgate.x264_params = getenv("X264P") ? getenv("X264P") : "slices=4";
    devgate.push_seconds = 300;
    ASSERT_EQ(devgate.start(dash.agent, dash.redis, dash.stream_secret, dash.interface_secret, kDevice), 0)
        << devgate.output();
    const std::string inner = "127.0.0.1:" + std::to_string(devgate.tolm_port);

    // playhub, pulling from devgate under the same stream key.
    TempDir dir{"qorv-multislice"};
    LocalPlayhubOptions o;
    o.agent_socket = dash.agent.socket_path();
    o.stream_field = dash.agent.encrypt_field(dash.stream_secret);
    o.iface_field = dash.agent.encrypt_field(dash.interface_secret);
    o.log_level = "warn";
    o.console = dir.file("playhub.out");
    o.limit_ms = 60000;
    std::unique_ptr<ChildProcess> started;
    ASSERT_NO_FATAL_FAILURE(start_local_playhub(started, dir, o));
    ChildProcess &playhub = *started;
    const int ph_rtmp = o.rtmp_port, ph_rtsp = o.rtsp_port;
    ASSERT_TRUE(playhub.running()) << read_file(dir.file("playhub.out"));

    std::vector<std::string> tokens;
    const std::string token = playhub_token(dash.stream_secret, inner);
    const std::string flv_url =
        flowcast_e2e::register_url(flowcast, tokens, kDevice, "HTTP_FLV", inner, nullptr, nullptr, "PublicCloud", 0, 0);
    ASSERT_FALSE(flv_url.empty()) << flowcast.tail();
    const std::string hls_url = dash_e2e::register_live_url(dash, tokens, kDevice, "PublicCloud", 0, 0, inner);
    ASSERT_FALSE(hls_url.empty()) << dash.tail();

    std::vector<Decode> players = {
        {"rtmp", "rtmp://127.0.0.1:" + std::to_string(ph_rtmp) + "/live/" + kDevice + "?token=" + token, ""},
        {"rtsp", "rtsp://127.0.0.1:" + std::to_string(ph_rtsp) + "/live/" + kDevice + "?token=" + token,
         "-rtsp_transport tcp"},
        {"http-flv", flv_url, ""},
        {"hls", hls_url, ""},
    };
    std::vector<std::thread> threads;
    for (Decode &d : players) threads.emplace_back([&d, &dir] { d.run(dir.path(), kPlaySeconds); });
    for (std::thread &t : threads) t.join();

    for (const Decode &d : players) {
        EXPECT_EQ(d.rc, 0) << d.name << ": " << d.errors.substr(0, 2000);
        EXPECT_EQ(d.error_lines(), 0) << d.name << " logged errors:\n" << d.errors.substr(0, 2000);
        EXPECT_GE(d.media, kPlaySeconds - 1.0) << d.name;
        // A live stream: no player can take much longer than the media.
        EXPECT_LE(d.wall, kPlaySeconds + 25.0) << d.name << ": slower than real time";
        printf("%s: %.1f s of media in %.1f s, %d error lines\n", d.name.c_str(), d.media, d.wall, d.error_lines());
    }
    if (HasFailure()) {
        fprintf(stderr, "---- devgate ----\n%s\n---- playhub ----\n%s\n", devgate.output().c_str(),
                read_file(dir.file("playhub.out")).c_str());
    }
}
