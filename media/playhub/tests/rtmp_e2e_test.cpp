// playhub's RTMP side end to end with real players: Debian's ffprobe and
// ffmpeg open "rtmp://127.0.0.1:PORT/live/STREAM?token=JWT" while playhub
// pulls the stream over Tolm from a test transport that sends real H.264 and
// AAC or G.711 made by ffmpeg; several players watch one stream muxed once;
// a stream without audio gets silent A-law; a refused token ends the player;
// ffmpeg publishes a tone on a talk URL and the transport receives it as
// Tolm frames in the device's talk codec.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "playhub_source.h"
#include "rtmp_player_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/ffprobe_streams.h"
#include "tests/support/test_media.h"
#include "tests/support/tolm_test_server.h"
#include "tolm/tolm_message.h"
#include "tolm/zuq_frame.h"

using namespace rtmptest;
using namespace qorv::test;

namespace {

enum class Audio { None, Aac, G711 };

// Ten seconds at 25 pictures a second make 250 frames. The checks for more than 200 frames rest on
// this, so a shorter clip or a lower rate would fail them.
const H264Params kVideo{352, 288, 25, 25, 10000};

// Returns the video alone, or the video merged with ten seconds of AAC or A-law by interleave(),
// as a vector of its own that start_all() hands to the transport.
std::vector<MediaFrame> stream_frames(Audio audio)
{
    const std::vector<MediaFrame> &video = h264_frames(kVideo);
    if (audio == Audio::None) return video;
    if (audio == Audio::Aac) {
        AacParams ap;
        ap.duration_ms = 10000;
        return interleave(video, aac_frames(ap));
    }
    G711Params gp;
    gp.duration_ms = 10000;
    return interleave(video, g711a_frames(gp));
}

// The None case takes the else branch too: it announces codec 4 at 16000 Hz although no audio
// frame will follow. The no_audio probe still expects A-law at 8000 Hz, so the silence must not
// depend on what is announced here.
ZuqStreamInfo stream_info(Audio audio)
{
    ZuqStreamInfo info;
    info.width = kVideo.width;
    info.height = kVideo.height;
    info.fps = kVideo.fps;
    if (audio == Audio::G711) {
        info.audio_codec = 1;
        info.sample_rate = 8000;
        info.channels = 1;
    } else {
        info.audio_codec = 4;
        info.sample_rate = 16000;
        info.channels = 1;
    }
    return info;
}

// Pause between frames that sends about one second of media per second.
int frame_interval(Audio audio)
{
    // Video alone is 25 frames a second, so 40 ms. AAC at 16 kHz with 1024 samples a frame adds
    // about 15.6 frames, and 1000 / 40.6 gives 24 ms. The 20 ms for G.711 stand for 50 frames a
    // second, half of them audio.
    switch (audio) {
    case Audio::None: return 40;
    case Audio::Aac: return 24;
    default: return 20;
    }
}

// (size, checksum) of the video lines of a framecrc file.
std::vector<std::pair<std::string, std::string>> framecrc_lines(const std::string &text, int stream_index)
{
    // The timestamps are dropped on purpose: a player's clock differs from the reference file's,
    // so two pictures count as equal by size and checksum alone. With stream_index 1 the same
    // function reads the audio lines.
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string part;
        while (std::getline(ls, part, ',')) {
            // framecrc pads its columns with blanks. A field of blanks becomes an empty string and
            // is not skipped, so the later fields keep their index.
            size_t a = part.find_first_not_of(' ');
            f.push_back(a == std::string::npos ? std::string() : part.substr(a));
        }
        // The columns are stream, dts, pts, duration, size and checksum. From "0, 3, 3, 1, 152064,
        // 0x1a2b3c4d" the pair ("152064", "0x1a2b3c4d") is kept; a line with fewer than six fields
        // is passed over.
        if (f.size() < 6 || f[0] != std::to_string(stream_index)) continue;
        out.emplace_back(f[4], f[5]);
    }
    return out;
}

// Tries each start position in the whole. A player joins a running stream, so its first picture
// may be anywhere in the reference, but from there on a lost, repeated or damaged picture breaks
// the match.
bool is_contiguous_part_of(const std::vector<std::pair<std::string, std::string>> &part,
                           const std::vector<std::pair<std::string, std::string>> &whole)
{
    // An empty part would match at position 0, so it is refused here: a player that decoded
    // nothing must not pass.
    if (part.empty() || part.size() > whole.size()) return false;
    for (size_t start = 0; start + part.size() <= whole.size(); ++start) {
        bool same = true;
        for (size_t i = 0; i < part.size() && same; ++i) same = part[i] == whole[start + i];
        if (same) return true;
    }
    return false;
}

// Holds one complete set-up per test: key agent, configuration, transport as the device side,
// playhub and the thread that runs it. A test calls start_all() first and then hands url() to its
// players.
class RtmpEndToEnd : public ::testing::Test {
protected:
    // The order matters: the configuration is written from the running key agent, the server is
    // initialized after that configuration is loaded, and the loop starts once the listener
    // exists.
    void start_all(Audio audio)
    {
        ASSERT_EQ(run_command("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null"), 0);
        ASSERT_EQ(agent.start(), 0);
        ASSERT_TRUE(load_test_config(agent, dir, 3, "warn"));
        TolmTestServerOptions opt;
        opt.frames = stream_frames(audio);
        ASSERT_GT(opt.frames.size(), 200u);
        opt.stream_info = stream_info(audio);
        opt.frame_interval_ms = frame_interval(audio);
        opt.send_media_password = true;
        opt.cipher = test_cipher(128, 64, -1);
        transport = std::make_unique<TolmTestServer>(opt);
        ASSERT_EQ(transport->start(), 0);
        ASSERT_EQ(server.initialize(), 0);
        // Port 0 lets the system pick a free port, so tests can run side by side. The real number
        // has to be read back before url() can build an address.
        ASSERT_EQ(server.listen_rtmp_stream("127.0.0.1", 0), 0);
        port = server.get_listener_port(TOLM_LISTENER_RTMP);
        loop = std::make_unique<ServerLoop>(server);
    }
    // Ends the loop while the server, the transport and the agent still exist.
    void TearDown() override { loop.reset(); }

    // The claims are taken by value, so the caller's copy stays as it was. inner_addr tells
    // playhub where to pull from, which needs the transport's port, so this works after
    // start_all() and not before. The mode goes into both the path and the token.
    std::string url(const std::string &mode, TokenClaims c)
    {
        c.play_mode = mode;
        c.inner_addr = "127.0.0.1:" + std::to_string(transport->port());
        return "rtmp://127.0.0.1:" + std::to_string(port) + "/" + mode + "/" + c.device_id +
               "?token=" + mint_token(c);
    }
    std::string url(const std::string &mode) { return url(mode, TokenClaims()); }

    FakeKeyAgent agent;
    TempDir dir{"qorv-rtmp-e2e"};
    std::unique_ptr<TolmTestServer> transport;
    TestRtmpServer server;
    uint16_t port = 0;
    // Declared last so that it is destroyed first, before the server it refers to.
    std::unique_ptr<ServerLoop> loop;
};

// What the transport sends and what ffprobe must then report. The sample rate is text because it
// is compared with the text of ffprobe's JSON.
struct ProbeCase {
    const char *name;
    Audio audio;
    const char *audio_codec;  // what the player sees
    const char *sample_rate;
};

class RtmpProbe : public RtmpEndToEnd, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(RtmpProbe, FfprobeSeesVideoOfTheRightSizeAndTheAudio)
{
    const ProbeCase &pc = GetParam();
    start_all(pc.audio);
    std::string out = dir.file("probe.json");
    // Errors go to a file of their own, so that a warning cannot spoil the JSON that is parsed
    // below.
    std::string cmd = "timeout 60 ffprobe -v error -show_streams -of json \"" + url("live") + "\" > " + out +
                      " 2>" + dir.file("probe.err");
    ASSERT_EQ(run_command(cmd), 0) << read_file(dir.file("probe.err"));
    std::string json = read_file(out);
    std::vector<ProbedStream> streams;
    std::string error;
    ASSERT_TRUE(parse_ffprobe_streams(json, &streams, &error)) << error << "\n" << json;
    const ProbedStream *video = find_probed_stream(streams, "video");
    ASSERT_NE(video, nullptr) << json;
    EXPECT_EQ(video->codec, "h264");
    EXPECT_EQ(video->width, kVideo.width);
    EXPECT_EQ(video->height, kVideo.height);
    // Audio is looked for in the no_audio case as well: there it is the silence playhub adds.
    const ProbedStream *audio = find_probed_stream(streams, "audio");
    ASSERT_NE(audio, nullptr) << json;
    EXPECT_EQ(audio->codec, pc.audio_codec);
    EXPECT_EQ(audio->sample_rate, pc.sample_rate);
    EXPECT_EQ(audio->channels, 1);
}

INSTANTIATE_TEST_SUITE_P(Streams, RtmpProbe,
                         ::testing::Values(ProbeCase{"aac", Audio::Aac, "aac", "16000"},
                                           ProbeCase{"g711", Audio::G711, "pcm_alaw", "8000"},
                                           ProbeCase{"no_audio", Audio::None, "pcm_alaw", "8000"}),
                         [](const ::testing::TestParamInfo<ProbeCase> &i) { return std::string(i.param.name); });

// The in-house RTMP client library's player (the rtmp_pull tool over it)
// pulls the stream: every picture whole and in Annex B, read clean by
// ffprobe, with the audio beside it.
TEST_F(RtmpEndToEnd, VrxPlayerPullsTheStream)
{
    start_all(Audio::G711);
    TempDir out("vrx_pull");
    const std::string v = out.file("v.h264"), a = out.file("a.alaw");
    // The tool is given 60 seconds and the test waits 90, so a stalled pull should end by the
    // tool's own limit, with its output at hand for the failure message.
    ChildProcess pull({RTMP_PULL_BINARY, "--video", v, "--audio", a, "--frames", "50", "--seconds", "60", url("live")});
    ASSERT_EQ(pull.wait_exit(90000), 0) << pull.out();
    int status = 0;
    // With -count_frames ffprobe decodes the whole file, so nb_read_frames counts pictures that
    // could be read and not just packets.
    const std::string vj = run_capture({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                        "stream=codec_name,width,height,nb_read_frames", "-of", "json", v},
                                       &status, "", true);
    std::vector<ProbedStream> vs;
    std::string error;
    ASSERT_TRUE(parse_ffprobe_streams(vj, &vs, &error)) << error << "\n" << vj;
    ASSERT_EQ(vs.size(), 1u);
    EXPECT_EQ(vs[0].codec, "h264");
    EXPECT_EQ(vs[0].width, kVideo.width);
    EXPECT_EQ(vs[0].height, kVideo.height);
    EXPECT_NE(vj.find("\"nb_read_frames\": \"50\""), std::string::npos) << vj;
    EXPECT_GT(read_file(a).size(), 0u) << pull.out();
}

TEST_F(RtmpEndToEnd, SeveralFfmpegPlayersDecodeOneStreamMuxedOnce)
{
    start_all(Audio::Aac);
    // The reference: the same H.264 decoded from its file.
    std::string h264 = make_h264_file(kVideo);
    ASSERT_FALSE(h264.empty());
    // passthrough keeps ffmpeg from repeating or dropping pictures to hold a steady rate. Without
    // it, here or in the players, the two lists could not be compared one to one.
    ASSERT_EQ(run_command("ffmpeg -v error -y -i " + h264 + " -fps_mode passthrough -f framecrc " + dir.file("ref.crc")), 0);
    auto reference = framecrc_lines(read_file(dir.file("ref.crc")), 0);
    ASSERT_GT(reference.size(), 200u);

    const int kPlayers = 3;
    std::vector<std::thread> players;
    // Each thread writes its own element and the vector is never resized, so no lock is needed;
    // the values are read after the joins. The -1 cannot be mistaken for success.
    std::vector<int> status(kPlayers, -1);
    for (int i = 0; i < kPlayers; ++i) {
        // Each player gets a URL with a token minted for it, as playhub refuses a token that was
        // already used.
        std::string u = url("live");
        std::string crc = dir.file("p" + std::to_string(i) + ".crc");
        std::string err = dir.file("p" + std::to_string(i) + ".err");
        players.emplace_back([i, u, crc, err, &status]() {
            status[(size_t)i] = run_command("timeout 60 ffmpeg -v error -y -i \"" + u + "\" -t 3 -fps_mode passthrough -f framecrc " + crc +
                                            " 2>" + err);
        });
    }
    // While they play: one device side, one Source with three RTMP players,
    // each frame muxed once.
    WorkerTasks tasks(server, "DEVRTMP_1_01");
    uint64_t muxed = 0;
    size_t most_players = 0;
    bool complex_handshake = true;
    // Polls for at least 4 seconds (200 times 20 ms) unless all three players are seen sooner. The
    // highest count is kept, since the players need not come and go together.
    for (int k = 0; k < 200 && most_players < (size_t)kPlayers; ++k) {
        ASSERT_TRUE(tasks.run([&](TolmWorker *w) {
            PlayhubSource *src = dynamic_cast<PlayhubSource *>(w->find("live", "DEVRTMP_1_01"));
            if (!src) return;
            most_players = std::max(most_players, src->get_player_count(RTMP_PLAYER_RULES));
            muxed = src->get_muxed_frames();
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(most_players, (size_t)kPlayers);
    // ffmpeg uses the complex handshake: every connection answered it so.
    ASSERT_TRUE(tasks.run([&](TolmWorker *) {
        for (size_t i = 0; i < server.conn_count(); ++i) {
            // The destroyed flag is looked at before conn(i) is used, because a connection that
            // has ended can no longer be asked.
            auto p = server.probe(i);
            if (p && !p->destroyed.load() && !server.conn(i)->is_try_complex_handshake()) complex_handshake = false;
        }
    }));
    EXPECT_TRUE(complex_handshake);
    for (auto &t : players) t.join();
    ASSERT_TRUE(tasks.run([&](TolmWorker *w) {
        PlayhubSource *src = dynamic_cast<PlayhubSource *>(w->find("live", "DEVRTMP_1_01"));
        if (src) muxed = src->get_muxed_frames();
    }));
    EXPECT_EQ(transport->connection_count(), 1);
    EXPECT_GT(muxed, 0u);
    // Muxing per player would bring the count towards three times the frames sent. The muxed count
    // is read first and the sent count can only grow, so frames still arriving cannot break the
    // comparison.
    EXPECT_LE(muxed, transport->frames_sent());

    for (int i = 0; i < kPlayers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(status[(size_t)i], 0) << read_file(dir.file("p" + std::to_string(i) + ".err"));
        std::string crc = read_file(dir.file("p" + std::to_string(i) + ".crc"));
        auto video = framecrc_lines(crc, 0);
        auto audio = framecrc_lines(crc, 1);
        // Three seconds of output (its clock is the arrival time: a loaded
        // machine delivers fewer pictures in it), every picture bit-exact.
        EXPECT_GE(video.size(), 30u);
        EXPECT_TRUE(is_contiguous_part_of(video, reference)) << crc.substr(0, 2000);
        // A decoded 4:2:0 picture takes one and a half bytes a pixel: 352 * 288 * 3 / 2 = 152064.
        for (const auto &v : video) EXPECT_EQ(v.first, std::to_string(kVideo.width * kVideo.height * 3 / 2));
        // And the AAC audio decodes (16 kHz, 1024 samples per frame).
        EXPECT_GE(audio.size(), 15u);
    }
}

TEST_F(RtmpEndToEnd, RefusedTokenEndsThePlayer)
{
    start_all(Audio::Aac);
    TokenClaims expired;
    expired.expire_offset_s = -60;
    // Both outputs go into one file here, since the reason for the refusal is printed as an error
    // and is searched for below.
    std::string cmd = "timeout 30 ffprobe -v error -show_streams -of json \"" + url("live", expired) + "\" > " +
                      dir.file("p.json") + " 2>&1";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(run_command(cmd), 0);
    // timeout would also give a non-zero status after 30 seconds. Ending within 20 shows that the
    // player was turned away and not killed while waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    // The refusal comes before any pull: the device side was never contacted.
    EXPECT_EQ(transport->connection_count(), 0);
    // The player reads why: the server's error status, not a bare close.
    const std::string said = read_file(dir.file("p.json"));
    EXPECT_NE(said.find("play refused: the token is invalid, expired or already used"), std::string::npos) << said;
    EXPECT_EQ(said.find("Unexpected reply"), std::string::npos) << said;
    // A good player afterwards is served.
    ASSERT_EQ(run_command("timeout 60 ffprobe -v error -show_streams -of json \"" + url("live") + "\" > " +
                          dir.file("ok.json") + " 2>&1"),
              0);
    EXPECT_NE(read_file(dir.file("ok.json")).find("\"h264\""), std::string::npos);
}

struct TalkCase {
    const char *name;
    const char *publish_codec;  // ffmpeg encoder
    int device_codec;           // what the device asks for (0: it says nothing)
    int device_rate;
    uint32_t want_codec;  // Zuq codec of the frames the device gets
};

class RtmpTalk : public RtmpEndToEnd, public ::testing::WithParamInterface<TalkCase> {};

// A-law sample to linear.
int alaw_to_linear(uint8_t a)
{
    // A-law is sent with its even bits inverted; this undoes it.
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    int seg = (a & 0x70) >> 4;
    if (seg == 0) t += 8;
    else if (seg == 1) t += 0x108;
    else {
        t += 0x108;
        t <<= seg - 1;
    }
    // In A-law a set sign bit means a positive sample.
    return (a & 0x80) ? t : -t;
}

TEST_P(RtmpTalk, PublishedToneReachesTheDeviceInItsTalkCodec)
{
    const TalkCase &tc = GetParam();
    start_all(Audio::Aac);
    std::string u = url("talk");
    // -re makes ffmpeg publish at the speed of real time. Without it the three seconds could be
    // over before the device has named its codec.
    std::string cmd = "timeout 60 ffmpeg -v error -re -f lavfi -i sine=frequency=1000:sample_rate=8000 -t 3 -c:a " +
                      std::string(tc.publish_codec) + " -ac 1 -f flv \"" + u + "\" 2>" + dir.file("pub.err");
    std::thread publisher;
    int status = -1;
    publisher = std::thread([&]() { status = run_command(cmd); });
    if (tc.device_codec != 0) {
        // The device tells which audio it takes for talk.
        ASSERT_TRUE(transport->wait_received(TOLM_MESSAGE_TYPE_CMD_TALK_START, 1, 10000));
        std::string info = "{\"method\":\"audio_codec_info\",\"param\":{\"audio_code\":" +
                           std::to_string(tc.device_codec) + ",\"sample\":" + std::to_string(tc.device_rate) +
                           ",\"channel\":1,\"bitwidth\":16}}";
        TolmUserData msg(TOLM_MESSAGE_TYPE_ZUQ_USER_MSG);
        ASSERT_TRUE(msg.set_user_data(info.data(), static_cast<int>(info.size())));
        ASSERT_EQ(transport->send_message(msg), 0);
    }
    // The thread writes status and reads cmd by reference, so it has to be joined before status is
    // looked at.
    publisher.join();
    EXPECT_EQ(status, 0) << read_file(dir.file("pub.err"));
    ASSERT_TRUE(transport->wait_received(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME, 10, 5000));
    // Gives the last frames on their way time to arrive before the received messages are gone
    // through.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(transport->handshakes().empty());
    EXPECT_EQ(transport->handshakes()[0].mode, "talk");

    std::vector<uint8_t> samples;
    size_t frames = 0, wanted = 0;
    for (const TolmTestMessage &m : transport->received()) {
        if (m.type != TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME) continue;
        TolmFrameData f;
        ASSERT_TRUE(f.decoder(reinterpret_cast<const char *>(m.bytes.data()), static_cast<int>(m.bytes.size())));
        EXPECT_EQ(f.get_frame_type(), 249u);
        ++frames;
        // Frames sent before the device named its codec may be in another one. They count as
        // frames, but their bytes must not be mixed into the samples.
        if (f.get_encoder_info().AudioInfo.codecType != tc.want_codec) continue;
        ++wanted;
        const ZuqFrameInfo &fi = f.get_frame_info();
        samples.insert(samples.end(), fi.pData, fi.pData + fi.frameLen);
    }
    ASSERT_GT(frames, 10u);
    // Once the device named its codec every later frame is in it.
    EXPECT_GE(wanted, tc.device_codec == 0 ? frames : 5u);
    if (tc.want_codec == 1) {
        // At least 1.5 s of 8 kHz A-law carrying the 1 kHz tone: about 2000
        // zero crossings a second and a real amplitude.
        ASSERT_GE(samples.size(), 12000u);
        int crossings = 0, peak = 0;
        int prev = alaw_to_linear(samples[0]);
        for (size_t i = 1; i < samples.size(); ++i) {
            int v = alaw_to_linear(samples[i]);
            // A sine changes sign twice a cycle, hence 2000 for 1 kHz. Full three seconds would be
            // 24000 samples with 6000 crossings: 6000 * 8000 / 24000 = 2000.
            if ((prev < 0) != (v < 0)) ++crossings;
            peak = std::max(peak, std::abs(v));
            prev = v;
        }
        double per_second = crossings * 8000.0 / (double)samples.size();
        EXPECT_NEAR(per_second, 2000.0, 150.0);
        // Silent A-law decodes to +8 or -8, so this tells a real tone from silence that merely
        // changes sign.
        EXPECT_GT(peak, 1000);
    } else {
        // AAC bytes are not samples and no decoder runs here, so just their amount is checked.
        EXPECT_GT(samples.size(), 500u);
    }
}

// In the first three cases the device names no codec and A-law is the default whatever ffmpeg
// publishes. The last one asks for AAC at 16000 Hz while A-law at 8000 Hz comes in, so both codec
// and rate have to be converted.
INSTANTIATE_TEST_SUITE_P(
    Codecs, RtmpTalk,
    ::testing::Values(TalkCase{"aac_to_alaw", "aac", 0, 0, 1}, TalkCase{"alaw_to_alaw", "pcm_alaw", 0, 0, 1},
                      TalkCase{"pcm_to_alaw", "pcm_s16le", 0, 0, 1}, TalkCase{"alaw_to_aac", "pcm_alaw", 4, 16000, 4}),
    [](const ::testing::TestParamInfo<TalkCase> &i) { return std::string(i.param.name); });

}  // namespace
