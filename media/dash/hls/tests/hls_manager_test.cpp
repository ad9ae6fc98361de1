// Live HLS over MPEG-TS with real media: H.264 and H.265 made by ffmpeg,
// AAC and G.711 transcoded to AAC, cut into segments that ffprobe reads
// without complaint, listed in playlists that ffmpeg plays and hls-parser
// (strict) accepts; codec changes and gaps carry EXT-X-DISCONTINUITY on the
// first segment after them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hls/hls_manager.h"
#include "hls/tests/hls_packager_rig.h"
#include "tests/support/test_media.h"
#include "tolm/ostnet_message.h"

namespace {

using dash_test::aac;
using dash_test::Bytes;
using dash_test::h264;
using dash_test::h265;
using qorv::test::MediaFrame;

// Runs a TS packager and keeps what it hands out.
struct TsRun : dash_test::PackagerRun {
    std::unique_ptr<HlsManager> m;
    explicit TsRun(int fragment_ms = 2000, int window_ms = 6000, const std::string &name = "D1_2_01")
        : PackagerRun("ts", {27, 36, 15})
    {
        m = std::make_unique<HlsManager>(7, fragment_ms, window_ms, name,
                                         [this](const char *type, const std::string &n) { keep(type, n); });
    }
    std::string playlist_text(const HlsM3u8::UriHook &hook = nullptr) override { return m->get_m3u8(hook); }
    void finish() override { m->hls_finish(); }
    Bytes get(const std::string &name) override
    {
        std::unique_ptr<OstnetSharedPtrMessage> msg(m->get_ts(name));
        if (!msg) return {};
        return Bytes(msg->data(), msg->data() + msg->data_len());
    }
    // Writes every segment and the playlist (bare URIs) into `dir`.
    std::string write_out(const std::string &dir)
    {
        for (const auto &[n, b] : segments) dash_test::write_file(dir + "/" + n, b.data(), b.size());
        const std::string text = playlist_text();
        dash_test::write_file(dir + "/playlist.m3u8", text.data(), text.size());
        return dir + "/playlist.m3u8";
    }

private:
    int input(int code, const uint8_t *data, int size, int64_t t, bool key, bool changed) override
    {
        return m->hls_input_media(code, data, size, t, t, key, changed);
    }
};

// Every segment ffprobe reads cleanly, whole TS packets, with the stream.
void expect_clean_segments(const std::string &dir, const TsRun &run, const std::string &streams_must_have)
{
    for (const auto &[n, b] : run.segments) {
        dash_test::expect_clean_file(dir + "/" + n, streams_must_have);
        EXPECT_EQ(b.size() % 188, 0u) << n;
    }
}

// A stream whose key frames come 1 s apart and then 3 s apart: the target
// duration chosen at the start (2 s, the fragment) stays, and no segment
// grows beyond it.
TEST(HlsManager, TargetDurationHoldsWhenKeyFramesComeLater)
{
    qorv::test::H264Params a;
    a.duration_ms = 4000;
    qorv::test::H264Params b;
    b.duration_ms = 9000;
    b.gop = 75;
    const auto &first = qorv::test::h264_frames(a);
    const auto &second = qorv::test::h264_frames(b);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    TsRun run;
    ASSERT_EQ(run.m->hls_manager_int(27), 0);
    std::set<long> targets;
    size_t listed = 0;
    auto check = [&] {
        if (run.completed.size() == listed) return;
        listed = run.completed.size();
        const dash_test::ParsedPlaylist p = run.playlist();
        targets.insert(p.target_duration);
        for (const auto &e : p.entries)
            EXPECT_LE(std::lround(e.duration), p.target_duration) << e.uri << " " << e.duration;
    };
    for (const MediaFrame &f : first) {
        EXPECT_EQ(run.feed(f), 0);
        check();
    }
    for (const MediaFrame &f : second) {
        EXPECT_EQ(run.feed(f, 4000), 0);
        check();
    }
    run.finish();
    check();
    EXPECT_GE(run.completed.size(), 6u);
    EXPECT_EQ(targets, (std::set<long>{2})) << "the target duration changed";
}

TEST(HlsManager, H264WithAacMakesCleanSegmentsAndPlaylist)
{
    const auto &video = h264(8);
    const auto &audio = aac(8);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    TsRun run;
    ASSERT_EQ(run.m->hls_manager_int(27), 0);
    for (const MediaFrame &f : qorv::test::interleave(video, audio)) EXPECT_EQ(run.feed(f), 0);
    // The segment in progress is announced, not listed.
    const std::string in_production = run.m->announced_name();
    EXPECT_EQ(in_production, "D1_2_01-" + std::to_string(run.completed.size()) + ".ts");
    dash_test::ParsedPlaylist p = run.playlist();
    for (const auto &e : p.entries) EXPECT_NE(e.uri, in_production);

    run.finish();
    ASSERT_EQ(run.completed.size(), 4u);  // 2 s segments at the 1 s key frames
    EXPECT_EQ(run.completed[0], "D1_2_01-0.ts");
    p = run.playlist();
    dash_test::expect_rfc8216_media_playlist(p, 3, "ts");
    EXPECT_TRUE(p.end_list);
    ASSERT_GE(p.entries.size(), 3u);
    // Real durations: the segments before the last are 2 s each; the last
    // lasts to the end of its last frame, which the target covers.
    for (size_t i = 0; i + 1 < p.entries.size(); ++i) EXPECT_NEAR(p.entries[i].duration, 2.0, 0.001) << i;
    EXPECT_GE(p.entries.back().duration, 2.0);
    // The target chosen at the start holds the last one too (rounded).
    EXPECT_EQ(p.target_duration, 2);
    EXPECT_LE(std::lround(p.entries.back().duration), p.target_duration);
    for (const auto &e : p.entries) EXPECT_FALSE(e.discontinuity);

    const std::string dir = dash_test::make_temp_dir("hls_ts");
    const std::string playlist = run.write_out(dir);
    expect_clean_segments(dir, run, "codec_name=h264");
    expect_clean_segments(dir, run, "codec_name=aac");
    int status = -1;
    const std::string errors = dash_test::ffmpeg_play_errors(playlist, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
}

// Transcoded audio reaches the packager later than the video of the same
// time (the encoder buffers), and a recording ends with a flush: each
// entry still lasts from its segment's start to the next one's, and the
// last one to the end of its last frame.
TEST(HlsManager, DurationsAreRealWhenAudioArrivesLate)
{
    const auto &video = h264(8);
    const auto &audio = aac(8);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    struct Lag {
        int lag_ms;
    } cases[] = {{0}, {150}, {400}};
    for (const Lag &c : cases) {
        std::vector<std::pair<int64_t, const MediaFrame *>> order;
        for (const MediaFrame &f : video) order.emplace_back((int64_t)f.timestamp_ms, &f);
        for (const MediaFrame &f : audio) order.emplace_back((int64_t)f.timestamp_ms + c.lag_ms, &f);
        std::stable_sort(order.begin(), order.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        TsRun run(2000, 0);  // every segment stays listed
        ASSERT_EQ(run.m->hls_manager_int(27), 0);
        for (const auto &[at, f] : order) EXPECT_EQ(run.feed(*f), 0) << c.lag_ms;
        run.finish();
        const dash_test::ParsedPlaylist p = run.playlist();
        ASSERT_EQ(p.entries.size(), 4u) << c.lag_ms;
        double total = 0;
        for (size_t i = 0; i + 1 < p.entries.size(); ++i) {
            EXPECT_NEAR(p.entries[i].duration, 2.0, 0.001) << "lag " << c.lag_ms << " entry " << i;
            total += p.entries[i].duration;
        }
        // 200 frames at 25 frames/s; the encoder's last AAC frames may end
        // a little after the last picture.
        EXPECT_GE(p.entries.back().duration, 2.0) << c.lag_ms;
        EXPECT_LE(p.entries.back().duration, 2.1) << c.lag_ms;
        total += p.entries.back().duration;
        EXPECT_GE(total, 8.0) << c.lag_ms;
    }
}

TEST(HlsManager, H265SegmentsAreClean)
{
    const auto &video = h265(6);
    ASSERT_FALSE(video.empty());
    TsRun run;
    ASSERT_EQ(run.m->hls_manager_int(36), 0);
    for (const MediaFrame &f : video) EXPECT_EQ(run.feed(f), 0);
    run.finish();
    ASSERT_EQ(run.completed.size(), 3u);
    const std::string dir = dash_test::make_temp_dir("hls_h265");
    const std::string playlist = run.write_out(dir);
    expect_clean_segments(dir, run, "codec_name=hevc");
    int status = -1;
    EXPECT_EQ(dash_test::ffmpeg_play_errors(playlist, &status), "");
    EXPECT_EQ(status, 0);
}

TEST(HlsManager, G711TranscodedToAacIsPlayable)
{
    TsRun run;
    ASSERT_EQ(run.m->hls_manager_int(27), 0);
    int audio_calls = 0;
    ASSERT_NO_FATAL_FAILURE(dash_test::feed_g711_as_aac(run, h264(6), dash_test::g711a(6), 7, &audio_calls));
    run.finish();
    EXPECT_GT(audio_calls, 50);
    const std::string dir = dash_test::make_temp_dir("hls_g711");
    const std::string playlist = run.write_out(dir);
    expect_clean_segments(dir, run, "sample_rate=44100");
    int status = -1;
    EXPECT_EQ(dash_test::ffmpeg_play_errors(playlist, &status), "");
}

TEST(HlsManager, CodecChangeAndGapsMarkTheFirstSegmentAfterThem)
{
    const auto &v264 = h264(4);
    const auto &v265 = h265(4);
    TsRun run(2000, 30000);
    ASSERT_EQ(run.m->hls_manager_int(27), 0);
    for (const MediaFrame &f : v264) EXPECT_EQ(run.feed(f), 0);
    // The index the first segment after an event will have: the segment in
    // progress is finished by the first frame after it.
    size_t before_change = 0;
    bool first = true;
    for (const MediaFrame &f : v265) {
        EXPECT_EQ(run.feed(f, 4000, first && f.key), 0);
        if (first) before_change = run.completed.size();
        first = false;
    }
    size_t before_gap = 0;
    first = true;
    for (const MediaFrame &f : v265) {
        EXPECT_EQ(run.feed(f, 8000 + 10000), 0);  // 10 s with nothing
        if (first) before_gap = run.completed.size();
        first = false;
    }
    run.finish();

    const dash_test::ParsedPlaylist p = run.playlist();
    dash_test::expect_rfc8216_media_playlist(p, 3, "ts change");
    ASSERT_EQ(p.entries.size(), run.completed.size());
    for (size_t i = 0; i < p.entries.size(); ++i) {
        const bool expected = i == before_change || i == before_gap;
        EXPECT_EQ(p.entries[i].discontinuity, expected) << i << " " << p.entries[i].uri;
    }
    // The segment before the change ends at the last H.264 frame.
    EXPECT_LE(p.entries[before_change - 1].duration, 2.0);
    const std::string dir = dash_test::make_temp_dir("hls_change");
    run.write_out(dir);
    int status = -1;
    EXPECT_EQ(dash_test::ffprobe_errors(dir + "/" + run.completed[before_change - 1], &status), "");
    EXPECT_EQ(dash_test::ffprobe_errors(dir + "/" + run.completed[before_change], &status), "");
    EXPECT_NE(dash_test::ffprobe_streams(dir + "/" + run.completed[before_change - 1]).find("h264"), std::string::npos);
    EXPECT_NE(dash_test::ffprobe_streams(dir + "/" + run.completed[before_change]).find("hevc"), std::string::npos);
    if (dash_test::have_node_module("hls-parser")) {
        EXPECT_EQ(dash_test::hls_parser_strict(run.playlist_text()), "ok");
    }
}

// Access unit delimiters: the muxer adds one only to frames that do not
// carry their own, so every access unit has exactly one.
TEST(HlsManager, EveryAccessUnitHasOneDelimiter)
{
    qorv::test::H264Params p;
    p.duration_ms = 3000;
    qorv::test::H264CutOptions with;
    with.keep_aud = true;
    for (bool keep : {false, true}) {
        const auto &video = keep ? qorv::test::h264_frames(p, with) : qorv::test::h264_frames(p);
        ASSERT_FALSE(video.empty());
        TsRun run;
        ASSERT_EQ(run.m->hls_manager_int(27), 0);
        for (const MediaFrame &f : video) EXPECT_EQ(run.feed(f), 0);
        run.finish();
        size_t delimiters = 0;
        for (const auto &[n, b] : run.segments) {
            // Each PES starts in a packet of its own, so the delimiter is
            // never split across packets.
            for (size_t i = 0; i + 5 < b.size(); ++i)
                if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1 && b[i + 4] == 0x09) ++delimiters;
        }
        EXPECT_EQ(delimiters, video.size()) << (keep ? "frames with delimiters" : "frames without");
    }
}

TEST(HlsManager, AnotherVideoCodecIsAChangeEvenUnannounced)
{
    TsRun run(2000, 30000);
    ASSERT_EQ(run.m->hls_manager_int(27), 0);
    for (const MediaFrame &f : h264(4)) run.feed(f);
    size_t first_after = 0;
    bool first = true;
    for (const MediaFrame &f : h265(4)) {
        run.feed(f, 4000, false);
        if (first) first_after = run.completed.size();
        first = false;
    }
    run.finish();
    const dash_test::ParsedPlaylist p = run.playlist();
    ASSERT_GT(p.entries.size(), first_after);
    EXPECT_TRUE(p.entries[first_after].discontinuity);
    const std::string dir = dash_test::make_temp_dir("hls_flip");
    run.write_out(dir);
    EXPECT_NE(dash_test::ffprobe_streams(dir + "/" + run.completed[first_after]).find("hevc"), std::string::npos);
}

TEST(HlsManager, KeepsTwentySegmentsAndTheWindowSlides)
{
    const auto &video = h264(4);
    TsRun run(1000, 3000);
    ASSERT_EQ(run.m->hls_manager_int(27), 0);
    for (int lap = 0; lap < 6; ++lap)
        for (const MediaFrame &f : video) EXPECT_EQ(run.feed(f, lap * 4000), 0);
    ASSERT_GE(run.completed.size(), 23u);
    std::unique_ptr<OstnetSharedPtrMessage> old(run.m->get_ts(run.completed[0]));
    EXPECT_EQ(old, nullptr);
    std::unique_ptr<OstnetSharedPtrMessage> kept(run.m->get_ts(run.completed.back()));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->ref_count(), 2);  // shares the kept bytes
    EXPECT_EQ(run.m->get_ts("D1_2_01-999.ts"), nullptr);
    const dash_test::ParsedPlaylist p = run.playlist();
    // 1 s segments, 3 s window: three entries, ending with the newest finished one.
    EXPECT_EQ(p.entries.size(), 3u);
    EXPECT_EQ(p.entries.back().uri, run.completed.back());
    EXPECT_EQ(p.media_sequence, (long)run.completed.size() - 3);
    // Every listed segment is still kept.
    for (const auto &e : p.entries) {
        std::unique_ptr<OstnetSharedPtrMessage> m(run.m->get_ts(e.uri));
        EXPECT_NE(m, nullptr) << e.uri;
    }
}

TEST(HlsManager, SegmentUrisCarryTheViewersTokens)
{
    const auto &video = h264(8);
    TsRun run;
    ASSERT_EQ(run.m->hls_manager_int(27), 0);
    for (const MediaFrame &f : video) run.feed(f);
    auto hook = [](const std::string &name, int64_t expire) {
        return name + "?token=eyJhbGciOiJIUzI1NiJ9.e30." + std::to_string(expire);
    };
    const std::string text = run.playlist_text(hook);
    const dash_test::ParsedPlaylist p = dash_test::parse_playlist(text);
    ASSERT_FALSE(p.entries.empty());
    for (const auto &e : p.entries) EXPECT_NE(e.uri.find(".ts?token=eyJ"), std::string::npos) << e.uri;
    if (dash_test::have_node_module("hls-parser")) {
        EXPECT_EQ(dash_test::hls_parser_strict(text), "ok");
    }
}

TEST(HlsManager, RefusesWhatItCannotPackage)
{
    TsRun run;
    const Bytes junk = {1, 2, 3, 4, 5};
    EXPECT_EQ(run.m->hls_input_media(27, junk.data(), (int)junk.size(), 0, 0, true, false), -1);  // not initialised
    EXPECT_EQ(run.m->hls_manager_int(99), -1);
    ASSERT_EQ(run.m->hls_manager_int(27), 0);
    EXPECT_EQ(run.m->hls_input_media(15, junk.data(), (int)junk.size(), 0, 0, false, false), -1);  // not ADTS
    EXPECT_EQ(run.m->hls_input_media(99, junk.data(), (int)junk.size(), 0, 0, false, false), 0);   // ignored
    // A clock far outside milliseconds of any real stream.
    const MediaFrame &key = h264(1).front();
    EXPECT_EQ(run.m->hls_input_media(27, key.data.data(), (int)key.data.size(), 1LL << 60, 1LL << 60, true, false), -1);
    EXPECT_EQ(run.m->hls_input_media(27, key.data.data(), (int)key.data.size(), -(1LL << 60), 0, true, false), -1);
    EXPECT_TRUE(run.completed.empty());
}

}  // namespace
