// The whole road of a live view with real programs: Debian's ffprobe plays
// the stream over RTMP from playhub, which pulls it over Tolm from psgate,
// which receives it as PS over RTP from the simulated camera that unitdesk
// (a stand-in) started towards psgate's media port.

#include "psgate_e2e_util.h"
#include "tests/support/ffprobe_streams.h"
#include "tests/support/local_playhub.h"

using namespace psgate_e2e;

namespace {

std::string pull_token(int tolm_port)
{
    long long exp = (long long)time(nullptr) + 600;
    std::string grants = "{\"device_id\":\"" + std::string(kDevice) +
                         "\",\"channel_id\":1,\"stream_type\":0,\"play_mode\":\"live\",\"access_mode\":\"T28181\","
                         "\"inner_addr\":\"127.0.0.1:" + std::to_string(tolm_port) +
                         "\",\"user_id\":\"user-1\",\"tenant_id\":\"tenant-1\",\"link_key\":\"lk-e2e\","
                         "\"expire_time\":" + std::to_string(exp) + "}";
    char *t = generate_jwt_token(0, grants.c_str(), kStreamSecret, (int)strlen(kStreamSecret));
    std::string out = t ? t : "";
    jwt_token_free(t);
    return out;
}

}  // namespace

TEST(PsgatePlayhubE2E, FfprobePlaysTheCameraThroughPlayhubAndPsgate)
{
    ASSERT_EQ(run_command("command -v ffprobe >/dev/null"), 0);
    PsgateRig rig;
    H264Params vp;
    vp.duration_ms = 4000;
    rig.frames = interleave(h264_frames(vp), g711a_frames());
    rig.send_opt.loop = true;
    ASSERT_EQ(rig.start(), 0) << (rig.psgate ? rig.psgate->out() : "");

    LocalPlayhubOptions o;
    o.agent_socket = rig.agent->socket_path();
    o.stream_field = rig.agent->encrypt_field(kStreamSecret);
    o.log_level = "error";
    o.limit_ms = 20000;
    std::unique_ptr<ChildProcess> started;
    ASSERT_NO_FATAL_FAILURE(start_local_playhub(started, rig.dir, o));
    ChildProcess &playhub = *started;
    const int rtmp_port = o.rtmp_port;

    std::string url = "rtmp://127.0.0.1:" + std::to_string(rtmp_port) + "/live/" + kDevice +
                      "?token=" + pull_token(rig.tolm_port);
    std::string out = rig.dir.file("probe.json");
    // ffprobe runs in the background so that both servers' output keeps
    // being drained while it plays.
    std::string cmd = "timeout 60 ffprobe -v error -show_streams -of json \"" + url + "\" > " + out + " 2>" +
                      rig.dir.file("probe.err") + "; echo $? > " + rig.dir.file("probe.rc");
    std::thread probe([&] { run_command(cmd); });
    bool done = poll_until(
        [&] {
            playhub.pump(0);
            return !read_file(rig.dir.file("probe.rc")).empty();
        },
        70000, rig.psgate.get());
    probe.join();
    ASSERT_TRUE(done);
    ASSERT_EQ(read_file(rig.dir.file("probe.rc")), "0\n")
        << read_file(rig.dir.file("probe.err")) << "\nplayhub:\n" << playhub.out() << "\npsgate:\n" << rig.psgate->out();
    EXPECT_EQ(rig.unitdesk.count("play_start"), 1);

    std::string json = read_file(out);
    std::vector<ProbedStream> streams;
    std::string error;
    ASSERT_TRUE(parse_ffprobe_streams(json, &streams, &error)) << error << "\n" << json;
    const ProbedStream *video = find_probed_stream(streams, "video");
    ASSERT_NE(video, nullptr) << json;
    EXPECT_EQ(video->codec, "h264");
    EXPECT_EQ(video->width, vp.width);
    EXPECT_EQ(video->height, vp.height);
    EXPECT_NE(find_probed_stream(streams, "audio"), nullptr) << json;
}
