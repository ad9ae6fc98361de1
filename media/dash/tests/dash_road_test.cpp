// dash behind the real first-level servers: the real psgate, fed as PS over
// RTP by the simulated camera (tools/ps_camera, H.265 with G.711 A-law) that
// the unitdesk stand-in starts, and the real devgate, fed by Debian's ffmpeg
// pushing RTMP (H.264 with AAC).  The camera's stream is played as HLS over
// fMP4 (an Apple player's playlist of an H.265 stream) and the pushed one as
// HLS over MPEG-TS: Debian's ffmpeg decodes each for 60 s without an error
// (-xerror) while its media time keeps up with the wall clock.  Every
// playlist passes npm hls-parser in strict mode, ffprobe reads the
// segments, and mux.js finds the boxes of the fMP4 init and media segments.
// A recording of the camera made by the real archivist is played through
// the real playback service (vodserve) as a finished playlist.
#include "dash_e2e_rig.h"

#include "media/devgate/server/tests/devgate_push_rig.h"
#include "media/psgate/tests/psgate_e2e_util.h"
#include "services/vodserve/tests/vodserve_e2e_rig.h"
#include "tests/support/test_media.h"

using namespace dash_e2e;
using namespace qorv::test;

namespace {

constexpr int kPlaySeconds = 60;

// One dash for the whole program; its pull tokens are signed under the key
// psgate and devgate check.
DashRig *rig = nullptr;

class DashRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        rig = new DashRig();
        rig->stream_secret = psgate_e2e::kStreamSecret;
        // The playback service checks dash's requests under its own key.
        rig->interface_secret = vod_e2e::kInterfaceSecret;
        rig->ok = rig->start();
    }
    static void TearDownTestSuite()
    {
        if (rig != nullptr && ::testing::UnitTest::GetInstance()->failed_test_count() > 0)
            fprintf(stderr, "---- dash output ----\n%s\n", rig->tail().c_str());
        delete rig;
        rig = nullptr;
    }
    void SetUp() override
    {
        ASSERT_EQ(run_command("test -x /usr/bin/ffmpeg"), 0);
        ASSERT_TRUE(rig != nullptr && rig->ok) << (rig ? rig->log() : "");
        if (!dash_test::have_node_module("hls-parser") || !dash_test::have_node_module("mux.js"))
            GTEST_SKIP() << "npm hls-parser and mux.js are not installed (scripts/install-deps.sh)";
    }
    void TearDown() override
    {
        if (rig == nullptr || !rig->ok) return;
        const std::string out = rig->log();
        for (const std::string &t : tokens) EXPECT_EQ(out.find(t), std::string::npos) << "token in the log";
    }

    // The playlist at `url` as `agent` sees it; checked by hls-parser.
    std::string playlist(const std::string &url, const std::string &name, const std::string &agent = "")
    {
        const std::string file = rig->dir.file(name + ".m3u8");
        EXPECT_TRUE(fetch(url, file, agent)) << name << "\n" << rig->tail();
        const std::string text = read_file(file);
        EXPECT_EQ(dash_test::hls_parser_strict(text), "ok") << text;
        EXPECT_NE(text.find("#EXT-X-TARGETDURATION:"), std::string::npos) << text;
        EXPECT_EQ(text.find("#EXT-X-ENDLIST"), std::string::npos) << "a live playlist has no end\n" << text;
        return text;
    }

    // Fetches every TS segment of a playlist; ffprobe reads each and finds
    // `video` and AAC audio.
    void check_ts_segments(const std::string &url, const std::string &text, const std::string &video)
    {
        const std::vector<std::string> uris = playlist_uris(text);
        ASSERT_FALSE(uris.empty()) << text;
        int n = 0;
        for (const std::string &u : uris) {
            ASSERT_NE(u.find(".ts?token="), std::string::npos) << u;
            const std::string file = rig->dir.file("seg-" + std::to_string(++m_files) + ".ts");
            // A segment listed a moment ago may have left the window since.
            if (!fetch(resolve(url, u), file)) continue;
            ++n;
            std::string errors;
            const std::string streams = probe_streams(file, &errors);
            EXPECT_EQ(errors, "") << u;
            EXPECT_NE(streams.find("codec_name=" + video), std::string::npos) << u << "\n" << streams;
            EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << u << "\n" << streams;
        }
        EXPECT_GE(n, 1);
    }

    // ffmpeg's 60 s against the wall clock: no error, all the media, and
    // neither faster than the live source (but for the segments a player
    // finds listed when it joins) nor slower than real time.
    void expect_real_time(const PlayResult &r, const std::string &first_playlist, const std::string &name)
    {
        ASSERT_EQ(r.rc, "0\n") << r.errors << rig->tail();
        EXPECT_EQ(r.errors, "") << "decode errors";
        EXPECT_GE(r.media, kPlaySeconds - 1.0);
        const double target = atof(first_playlist.c_str() + first_playlist.find("#EXT-X-TARGETDURATION:") + 22);
        // ffmpeg joins three segments before the live edge.
        const double lead = 3 * target;
        EXPECT_GE(r.wall, kPlaySeconds - lead - 3) << "faster than the live source";
        EXPECT_LE(r.wall, kPlaySeconds + 2 * target + 5) << "slower than real time";
        // The window moved on meanwhile, still a valid live playlist.
        const std::string later = playlist(m_url, "later-" + std::to_string(++m_files), m_agent);
        const auto sequence = [](const std::string &t) {
            const size_t at = t.find("#EXT-X-MEDIA-SEQUENCE:");
            return at == std::string::npos ? -1L : atol(t.c_str() + at + 22);
        };
        EXPECT_GT(sequence(later), sequence(first_playlist)) << later;
        printf("%s: %.1f s of media in %.1f s wall time (target duration %.0f s)\n", name.c_str(), r.media, r.wall,
               target);
    }

    std::vector<std::string> tokens;
    int m_files = 0;
    std::string m_url, m_agent;  // what expect_real_time reloads
};

TEST_F(DashRoad, PsgateCameraH265WithG711PlaysAsFmp4InRealTime)
{
    psgate_e2e::PsgateRig psgate;
    H264Params vp;
    vp.duration_ms = 4000;
    std::vector<MediaFrame> video = h265_frames(vp);
    ASSERT_FALSE(video.empty());
    // libx265 starts its later GOPs with CRA pictures behind repeated
    // parameter sets: random access points a camera marks as key frames.
    for (MediaFrame &f : video)
        for (const NalUnit &u : h264_nal_units(f.data.data(), f.data.size()))
            if (((f.data[u.offset] >> 1) & 0x3F) == 21) f.key = true;
    G711Params gp;
    gp.duration_ms = 4000;
    psgate.frames = interleave(video, g711a_frames(gp));
    psgate.cam_opt.video_stream_type = 0x24;
    psgate.send_opt.loop = true;
    ASSERT_EQ(psgate.start(), 0) << (psgate.psgate ? psgate.psgate->out() : "");

    const std::string url = register_live_url(*rig, tokens, psgate_e2e::kDevice, "T28181", 1, 0,
                                              "127.0.0.1:" + std::to_string(psgate.tolm_port));
    ASSERT_FALSE(url.empty()) << rig->tail();
    const std::string fmp4 = playlist(url, "camera-fmp4", kAppleAgent);
    psgate.psgate->pump(0);
    EXPECT_EQ(psgate.unitdesk.count("play_start"), 1);
    EXPECT_NE(fmp4.find("#EXT-X-VERSION:7"), std::string::npos) << fmp4;
    const std::string init = map_uri(fmp4);
    ASSERT_NE(init.find(".mp4?token="), std::string::npos) << fmp4;
    const std::vector<std::string> uris = playlist_uris(fmp4);
    ASSERT_FALSE(uris.empty()) << fmp4;
    ASSERT_NE(uris.back().find(".m4s?token="), std::string::npos) << uris.back();

    // The init segment holds the movie's boxes, a media segment its
    // fragment's; ffprobe reads the two together: H.265, and the camera's
    // G.711 turned into AAC (44.1 kHz mono, what the transcoder makes).
    const std::string init_file = rig->dir.file("init.mp4"), media_file = rig->dir.file("media.m4s");
    ASSERT_TRUE(fetch(resolve(url, init), init_file, kAppleAgent));
    ASSERT_TRUE(fetch(resolve(url, uris.back()), media_file, kAppleAgent));
    const std::string init_boxes = dash_test::muxjs_boxes(init_file);
    for (const char *box : {"ftyp", "moov(", "mvhd", "trak(", "tkhd", "mdhd", "hdlr", "stsd", "mvex(", "trex"})
        EXPECT_NE(init_boxes.find(box), std::string::npos) << box << " in " << init_boxes;
    // mux.js does not list the sample entries; ffprobe's trace shows their
    // configuration boxes, and the entries are H.265 and AAC.
    int status = 0;
    const std::string trace = run_capture({"ffprobe", "-v", "trace", init_file}, &status, "", true);
    for (const char *box : {"type:'hvcC' parent:'stsd'", "type:'esds' parent:'stsd'", "type:'mvex' parent:'moov'"})
        EXPECT_NE(trace.find(box), std::string::npos) << box;
    const std::string tags =
        run_capture({"ffprobe", "-v", "error", "-show_entries", "stream=codec_tag_string", "-of", "csv=p=0", init_file},
                    &status);
    EXPECT_EQ(tags, "hvc1\nmp4a\n");
    const std::string media_boxes = dash_test::muxjs_boxes(media_file);
    for (const char *box : {"moof(", "mfhd", "traf(", "tfhd", "tfdt", "trun", "mdat"})
        EXPECT_NE(media_boxes.find(box), std::string::npos) << box << " in " << media_boxes;
    const std::string both = rig->dir.file("init-media.mp4");
    ASSERT_TRUE(qorv::test::write_file(both, read_file(init_file) + read_file(media_file)));
    std::string errors;
    const std::string streams = probe_streams(both, &errors);
    EXPECT_EQ(errors, "");
    EXPECT_NE(streams.find("codec_name=hevc"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=aac|sample_rate=44100|channels=1"), std::string::npos) << streams;

    // Any other player gets the same stream over MPEG-TS.
    check_ts_segments(url, playlist(url, "camera-ts"), "hevc");

    m_url = url;
    m_agent = kAppleAgent;
    const PlayResult r = play_live(*rig, url, "camera-fmp4", kPlaySeconds, kAppleAgent, [&] { psgate.psgate->pump(0); });
    expect_real_time(r, fmp4, "psgate camera, fMP4");
}

TEST_F(DashRoad, DevgateRtmpPushPlaysAsTsInRealTime)
{
    devgate_e2e::DevgatePushRig devgate;
    devgate.push_seconds = kPlaySeconds + 60;
    ASSERT_EQ(devgate.start(rig->agent, rig->redis, rig->stream_secret, rig->interface_secret, "pushcam"), 0)
        << devgate.output();

    const std::string url =
        register_live_url(*rig, tokens, "pushcam", "PublicCloud", 0, 0, "127.0.0.1:" + std::to_string(devgate.tolm_port));
    ASSERT_FALSE(url.empty()) << rig->tail();
    const std::string ts = playlist(url, "push-ts");
    EXPECT_TRUE(devgate.pushing()) << devgate.output();
    EXPECT_GE(devgate.unitdesk.count("set_realtime_addr"), 1);
    check_ts_segments(url, ts, "h264");
    // An Apple player of an H.264 stream is given the same TS playlist.
    const std::string apple = playlist(url, "push-apple", kAppleAgent);
    EXPECT_EQ(apple.find("#EXT-X-MAP"), std::string::npos) << apple;

    m_url = url;
    const PlayResult r = play_live(*rig, url, "push-ts", kPlaySeconds);
    expect_real_time(r, ts, "devgate RTMP push, TS");
}

TEST_F(DashRoad, RecordingThroughThePlaybackServiceIsAFinishedPlaylist)
{
    // archivist records the camera behind psgate; vodserve, whose URL
    // route dash asks, finds the recording through archivist.
    vod_e2e::Stack stack;
    stack.vodApiPort = rig->vodserve_port;
    stack.setUp();
    ASSERT_FALSE(HasFatalFailure()) << stack.diagnostics();
    std::map<std::string, std::string> row;
    stack.recordCamera(8000, row);
    ASSERT_FALSE(HasFatalFailure());
    const std::string start = vod_e2e::digits(row.at("start_time"), -1), end = vod_e2e::digits(row.at("end_time"), 1);
    ASSERT_FALSE(start.empty() || end.empty());

    const std::string claims = "{\"device_id\":\"" + std::string(psgate_e2e::kDevice) +
                               "\",\"channel_id\":1,\"stream_type\":0,\"access_mode\":\"VODSERVE\",\"play_mode\":\"vod\","
                               "\"type\":\"time\",\"record_type\":\"cloud\",\"user_id\":\"user-1\",\"tenant_id\":\"tenant-1\","
                               "\"link_key\":\"lk-dash-vod\",\"start_time\":\"" + start + "\",\"end_time\":\"" + end +
                               "\",\"expire_time\":" + std::to_string(time(nullptr) + 600) + "}";
    char *t = generate_jwt_token(0, claims.c_str(), rig->stream_secret.data(), (int)rig->stream_secret.size());
    ASSERT_NE(t, nullptr);
    const std::string jwt = t;
    jwt_token_free(t);
    tokens.push_back(jwt);
    const std::string url = "http://127.0.0.1:" + std::to_string(rig->hls_port) + "/vod/" + psgate_e2e::kDevice +
                            ".m3u8?token=" + jwt;
    // The first answer waits for the first segment; reloads show the end
    // once vodserve has sent the whole recording (at its own pace).
    std::string text;
    const auto t0 = std::chrono::steady_clock::now();
    while (text.find("#EXT-X-ENDLIST") == std::string::npos &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(90)) {
        const std::string file = rig->dir.file("vod.m3u8");
        if (fetch(url, file)) text = read_file(file);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_NE(text.find("#EXT-X-ENDLIST"), std::string::npos) << text << rig->tail() << stack.diagnostics();
    EXPECT_EQ(dash_test::hls_parser_strict(text), "ok") << text;
    const std::vector<std::string> uris = playlist_uris(text);
    ASSERT_FALSE(uris.empty()) << text;
    int status = 0;
    double listed = 0;
    for (size_t at = text.find("#EXTINF:"); at != std::string::npos; at = text.find("#EXTINF:", at + 1))
        listed += atof(text.c_str() + at + 8);
    // The whole recording is listed (it spans at least the 8 s of frame
    // time asked for), each entry with its segment's real duration: all
    // together as long as the media from the first segment's first frame
    // to the end of the last one's last.
    EXPECT_GE(listed, 7.9) << text;
    double first = -1, last_end = 0;
    for (const std::string &u : uris) {
        const std::string file = rig->dir.file("vod-" + std::to_string(++m_files) + ".ts");
        ASSERT_TRUE(fetch(resolve(url, u), file)) << u;
        const std::string times = run_capture({"ffprobe", "-v", "error", "-show_entries", "packet=pts_time,duration_time",
                                               "-of", "csv=p=0", file},
                                              &status);
        for (size_t at = 0; at < times.size();) {
            size_t nl = times.find('\n', at);
            const std::string line = times.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            at = nl == std::string::npos ? times.size() : nl + 1;
            if (line.find(',') == std::string::npos) continue;
            const double pts = atof(line.c_str()), dur = atof(line.c_str() + line.find(',') + 1);
            if (first < 0 || pts < first) first = pts;
            if (pts + dur > last_end) last_end = pts + dur;
        }
        std::string errors;
        const std::string streams = probe_streams(file, &errors);
        EXPECT_EQ(errors, "") << u;
        EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << u << "\n" << streams;
        EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << u << "\n" << streams;
    }
    EXPECT_NEAR(listed, last_end - first, 0.1) << text;
    // ffmpeg plays the finished playlist to its end without an error.
    const std::string errors = run_capture({"timeout", "120", "/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-xerror",
                                            "-i", url, "-f", "null", "-"},
                                           &status, "", true);
    EXPECT_EQ(status, 0) << errors;
    // The recording keeps the times it was recorded with, which never go
    // back: ffmpeg notes nothing.
    EXPECT_EQ(errors, "");
    printf("recording through vodserve: %zu segments, %.1f s listed\n", uris.size(), listed);
}

}  // namespace
