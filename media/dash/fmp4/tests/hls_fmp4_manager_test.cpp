// Live HLS over fMP4 with real media: initialisation and media segments
// that ffprobe reads without complaint and whose boxes ffprobe's trace and
// mux.js list as ISO/IEC 14496-12 asks, an audio track declaring the
// stream's own AAC (or none without audio), version 7 playlists that ffmpeg
// plays and hls-parser accepts, and a new initialisation segment name with
// EXT-X-DISCONTINUITY on a codec change.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fmp4/hls_fmp4_manager.h"
#include "hls/tests/hls_packager_rig.h"
#include "tests/support/test_media.h"
#include "tolm/ostnet_message.h"

namespace {

using dash_test::Bytes;
using dash_test::h264;
using dash_test::h265;
using qorv::test::MediaFrame;
using qorv::test::MediaKind;

// Plugs the fMP4 manager into PackagerRun: the overrides supply input, finish, playlist and fetch,
// so the tests drive the manager through the shared feed and only touch m for what is specific to
// fMP4.
struct Fmp4Run : dash_test::PackagerRun {
    std::unique_ptr<HlsFmp4Manager> m;
    explicit Fmp4Run(int fragment_ms = 2000, int window_ms = 6000) : PackagerRun("m4s", {7, 12, 160})
    {
        // The callback captures this and hands each reported name to keep, so the run must stay at
        // one address for as long as m lives.
        m = std::make_unique<HlsFmp4Manager>(9, fragment_ms, window_ms, "D3_1_02",
                                             [this](const char *type, const std::string &n) { keep(type, n); });
        m->hls_fmp4_manager_init(0, 0, 0);
    }
    std::string playlist_text(const HlsM3u8::UriHook &hook = nullptr) override { return m->get_m3u8(hook); }
    void finish() override { m->hls_fmp4_finish(); }
    Bytes get(const std::string &name) override
    {
        // get_fmp4 hands over a raw pointer that the caller owns, so it is wrapped at once. A null
        // answer becomes empty Bytes, which is how the tests recognise a segment that cannot be
        // fetched.
        std::unique_ptr<OstnetSharedPtrMessage> msg(m->get_fmp4(name));
        if (!msg) return {};
        return Bytes(msg->data(), msg->data() + msg->data_len());
    }
    // Playlist, init segments and media segments into `dir`; each media
    // segment also as <name>.mp4 with its init in front (what ffprobe reads).
    std::string write_out(const std::string &dir)
    {
        // The text is fetched once and then both parsed and written, so the files on disk match
        // the playlist beside them.
        const std::string text = playlist_text();
        const dash_test::ParsedPlaylist p = dash_test::parse_playlist(text);
        for (const std::string &map : p.maps) {
            const Bytes b = get(map);
            dash_test::write_file(dir + "/" + map, b.data(), b.size());
        }
        // Media bytes come from the run's own segments member, but each init is fetched from the
        // manager now, so this has to run while the manager still holds every init the playlist
        // names.
        for (const auto &e : p.entries) {
            const Bytes &b = segments[e.uri];
            dash_test::write_file(dir + "/" + e.uri, b.data(), b.size());
            const Bytes init = get(e.map);
            dash_test::write_file(dir + "/" + e.uri + ".mp4", init.data(), init.size());
            // A media segment has no moov, so it cannot be read alone. The init must be written
            // first and the fragment appended, because the track descriptions have to precede the
            // moof that uses them.
            dash_test::append_file(dir + "/" + e.uri + ".mp4", b.data(), b.size());
        }
        dash_test::write_file(dir + "/playlist.m3u8", text.data(), text.size());
        return dir + "/playlist.m3u8";
    }

private:
    int input(int code, const uint8_t *data, int size, int64_t t, bool key, bool changed) override
    {
        // The one time t serves as both pts and dts, so these tests never exercise frames whose
        // display order differs from their decoding order.
        return m->hls_fmp4_manager_input_media(code, data, size, t, t, key, changed);
    }
};

// ffprobe -v trace names every box it reads ("type:'moof' parent:'root'").
std::vector<std::string> traced_boxes(const std::string &path)
{
    int status = 0;
    const std::string out =
        qorv::test::run_capture({"ffprobe", "-v", "trace", "-hide_banner", path}, &status, "", true);
    std::vector<std::string> boxes;
    // Sample entries are traced as "4CC=avc1".
    for (const char *marker : {"type:'", "4CC="}) {
        // Each marker searches from the start again, so the result is grouped by marker rather
        // than by file order, and repeated boxes stay in it. It suits membership checks, not
        // checks of order.
        size_t at = 0;
        while ((at = out.find(marker, at)) != std::string::npos) {
            // Stepping past the marker both reaches the name and keeps the loop moving: a "type:'"
            // found at 10 is 6 characters long, so the four characters from 16 are the box type.
            at += strlen(marker);
            boxes.push_back(out.substr(at, 4));
        }
    }
    return boxes;
}

// Order and repeats in `have` do not matter. `missing` receives just the first absent name and is
// left untouched on success; an empty `want` succeeds.
bool contains_all(const std::vector<std::string> &have, const std::vector<std::string> &want, std::string *missing)
{
    for (const std::string &w : want) {
        bool found = false;
        for (const std::string &h : have) found = found || h == w;
        if (!found) {
            *missing = w;
            return false;
        }
    }
    return true;
}

// Every listed media segment, behind its init, ffprobe reads cleanly.
void expect_clean(const std::string &dir, const dash_test::ParsedPlaylist &p, const std::string &must_have)
{
    // Reads the .mp4 copies, so write_out must have filled the directory first.
    for (const auto &e : p.entries) dash_test::expect_clean_file(dir + "/" + e.uri + ".mp4", must_have);
}

TEST(HlsFmp4Manager, H264WithAacDeclaresTheStreamsOwnAudio)
{
    const auto &video = h264(8);
    const auto &audio = dash_test::aac(8);  // 16000 Hz mono
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    Fmp4Run run;
    // Audio before the first video key frame is refused.
    EXPECT_LT(run.feed(audio[0]), 0);
    // At equal times the interleaving has to put the video key frame ahead of the audio, since
    // audio before it is refused and every frame here must return 0.
    for (const MediaFrame &f : qorv::test::interleave(video, audio)) EXPECT_EQ(run.feed(f), 0) << f.timestamp_ms;
    EXPECT_EQ(run.m->init_segment_name(), "D3_1_02-init.mp4");
    // Numbering starts at 0, so the count of completed segments is also the number of the one in
    // progress: with 3 completed, the announced name ends in -3.m4s.
    EXPECT_EQ(run.m->announced_name(), "D3_1_02-" + std::to_string(run.completed.size()) + ".m4s");
    run.finish();
    // 8 s of media in 2 s segments makes four; the last has no key frame after it and is ended by
    // finish.
    ASSERT_EQ(run.completed.size(), 4u);
    EXPECT_EQ(run.completed[0], "D3_1_02-0.m4s");

    const std::string text = run.playlist_text();
    const dash_test::ParsedPlaylist p = dash_test::parse_playlist(text);
    dash_test::expect_rfc8216_media_playlist(p, 7, "fmp4");
    EXPECT_EQ(p.maps, (std::vector<std::string>{"D3_1_02-init.mp4"}));
    // The last entry is left out because finish, not a key frame, ends it, so its duration need
    // not be exactly 2 s. Writing i + 1 < size also avoids unsigned wraparound on an empty list.
    for (size_t i = 0; i + 1 < p.entries.size(); ++i) EXPECT_NEAR(p.entries[i].duration, 2.0, 0.001) << i;

    const std::string dir = dash_test::make_temp_dir("fmp4_avc");
    const std::string playlist = run.write_out(dir);
    expect_clean(dir, p, "codec_name=h264");
    // The audio track says what the stream carries: AAC 16000 Hz mono.
    expect_clean(dir, p, "codec_name=aac|sample_rate=16000|channels=1");

    std::string missing;
    const std::vector<std::string> init_boxes = traced_boxes(dir + "/D3_1_02-init.mp4");
    EXPECT_TRUE(contains_all(init_boxes,
                             {"ftyp", "moov", "mvhd", "trak", "tkhd", "mdia", "mdhd", "hdlr", "minf", "vmhd", "smhd",
                              "dinf", "stbl", "stsd", "avc1", "avcC", "mp4a", "esds", "mvex", "trex"},
                             &missing))
        << missing;
    // ffprobe needs the copy with the init in front, so this list holds the init's boxes too; the
    // names asked for below are those of the fragment.
    const std::vector<std::string> seg_boxes = traced_boxes(dir + "/" + p.entries[1].uri + ".mp4");
    EXPECT_TRUE(contains_all(seg_boxes, {"styp", "sidx", "moof", "mfhd", "traf", "tfhd", "tfdt", "trun", "mdat"},
                             &missing))
        << missing;

    int status = -1;
    EXPECT_EQ(dash_test::ffmpeg_play_errors(playlist, &status), "");
    EXPECT_EQ(status, 0);
    // The Node checks run only where the module is installed, so a pass on a machine without it
    // says nothing about them.
    if (dash_test::have_node_module("hls-parser")) {
        EXPECT_EQ(dash_test::hls_parser_strict(text), "ok");
    }
    if (dash_test::have_node_module("mux.js")) {
        const std::string init = dash_test::muxjs_boxes(dir + "/D3_1_02-init.mp4");
        EXPECT_NE(init.find("ftyp,moov(mvhd,trak(tkhd,mdia(mdhd,hdlr,minf("), std::string::npos) << init;
        // There is one trex per track, so the pair stands for video and audio.
        EXPECT_NE(init.find("mvex(trex,trex)"), std::string::npos) << init;
        const std::string seg = dash_test::muxjs_boxes(dir + "/" + p.entries[1].uri);
        // The bare segment is given here, and the match must be at position 0: it has to open with
        // styp, with no init boxes ahead of it.
        EXPECT_EQ(seg.find("styp,sidx,sidx,moof(mfhd,traf(tfhd,tfdt,trun"), 0u) << seg;
        EXPECT_NE(seg.find("mdat"), std::string::npos) << seg;
    }
}

TEST(HlsFmp4Manager, G711TranscodedToAacIsDeclaredAsWhatTheEncoderMakes)
{
    Fmp4Run run;
    int audio_inputs = 0;
    // An ASSERT inside a helper only returns from that helper; this wrapper stops the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(dash_test::feed_g711_as_aac(run, h264(6), dash_test::g711a(6), 9, &audio_inputs));
    run.finish();
    // Guards against an empty success, where no audio reached the packager at all.
    EXPECT_GT(audio_inputs, 0);
    const dash_test::ParsedPlaylist p = run.playlist();
    ASSERT_FALSE(p.entries.empty());
    const std::string dir = dash_test::make_temp_dir("fmp4_g711");
    const std::string playlist = run.write_out(dir);
    // The init must declare the encoder's output, 44100 Hz mono, not the rate of the G.711 source.
    expect_clean(dir, p, "codec_name=aac|sample_rate=44100|channels=1");
    int status = -1;
    EXPECT_EQ(dash_test::ffmpeg_play_errors(playlist, &status), "");
}

TEST(HlsFmp4Manager, StreamWithoutAudioHasNoAudioTrack)
{
    const auto &video = h265(6);
    ASSERT_FALSE(video.empty());
    Fmp4Run run;
    for (const MediaFrame &f : video) EXPECT_EQ(run.feed(f), 0);
    run.finish();
    ASSERT_EQ(run.completed.size(), 3u);
    const dash_test::ParsedPlaylist p = run.playlist();
    const std::string dir = dash_test::make_temp_dir("fmp4_hevc");
    const std::string playlist = run.write_out(dir);
    expect_clean(dir, p, "codec_name=hevc");
    for (const auto &e : p.entries)
        EXPECT_EQ(dash_test::ffprobe_streams(dir + "/" + e.uri + ".mp4").find("aac"), std::string::npos);
    std::string missing;
    EXPECT_TRUE(contains_all(traced_boxes(dir + "/D3_1_02-init.mp4"), {"hvc1", "hvcC", "trex"}, &missing)) << missing;
    // contains_all can only prove presence, so the absence of an audio sample entry needs its own
    // loop.
    for (const std::string &b : traced_boxes(dir + "/D3_1_02-init.mp4")) EXPECT_NE(b, "mp4a");
    int status = -1;
    EXPECT_EQ(dash_test::ffmpeg_play_errors(playlist, &status), "");
}

TEST(HlsFmp4Manager, CodecChangeMakesANewInitSegmentBehindADiscontinuity)
{
    const auto &v264 = h264(4);
    const auto &v265 = h265(4);
    // The 30 s window holds all 8 s of media, so nothing leaves the playlist and an index into
    // entries is also an index into completed.
    Fmp4Run run(2000, 30000);
    for (const MediaFrame &f : v264) EXPECT_EQ(run.feed(f), 0);
    // Read before any H.265 goes in, because the manager reports the newest init name afterwards.
    const std::string first_init = run.m->init_segment_name();
    size_t first_after = 0;
    bool first = true;
    for (const MediaFrame &f : v265) {
        // The 4000 ms shift continues the clock where the 4 s H.264 clip stops, and only the first
        // H.265 frame carries the changed flag.
        EXPECT_EQ(run.feed(f, 4000, first), 0);
        // That first frame ends the last H.264 segment, so the count now is the index of the first
        // H.265 one. With two 2 s segments done it is 2: entries 0 and 1 keep the old init, and 2
        // onwards use the new one.
        if (first) first_after = run.completed.size();
        first = false;
    }
    run.finish();
    EXPECT_EQ(first_init, "D3_1_02-init.mp4");
    EXPECT_EQ(run.m->init_segment_name(), "D3_1_02-init-1.mp4");
    // The old init stays available while segments that need it are kept.
    EXPECT_FALSE(run.get(first_init).empty());

    const std::string text = run.playlist_text();
    const dash_test::ParsedPlaylist p = dash_test::parse_playlist(text);
    dash_test::expect_rfc8216_media_playlist(p, 7, "fmp4 change");
    EXPECT_EQ(p.maps, (std::vector<std::string>{"D3_1_02-init.mp4", "D3_1_02-init-1.mp4"}));
    ASSERT_EQ(p.entries.size(), run.completed.size());
    for (size_t i = 0; i < p.entries.size(); ++i) {
        // Compares every entry, so a discontinuity that is missing, repeated or one segment off
        // fails.
        EXPECT_EQ(p.entries[i].discontinuity, i == first_after) << i;
        EXPECT_EQ(p.entries[i].map, i < first_after ? first_init : "D3_1_02-init-1.mp4") << i;
    }
    const std::string dir = dash_test::make_temp_dir("fmp4_change");
    run.write_out(dir);
    EXPECT_NE(dash_test::ffprobe_streams(dir + "/" + p.entries[first_after - 1].uri + ".mp4").find("h264"),
              std::string::npos);
    EXPECT_NE(dash_test::ffprobe_streams(dir + "/" + p.entries[first_after].uri + ".mp4").find("hevc"),
              std::string::npos);
    if (dash_test::have_node_module("hls-parser")) {
        EXPECT_EQ(dash_test::hls_parser_strict(text), "ok");
    }
}

TEST(HlsFmp4Manager, AudioThatAppearsLateRebuildsTheTracks)
{
    const auto &video = h264(8);
    const auto &audio = dash_test::aac(8);
    Fmp4Run run;
    for (const MediaFrame &f : qorv::test::interleave(video, audio)) {
        // Without audio frames there is no audio configuration, so the first writer has a video
        // track only. The first AAC frame brings one, and it takes effect at the next key frame
        // with a second init.
        if (f.kind == MediaKind::AAC && f.timestamp_ms < 3000) continue;  // silent for 3 s
        run.feed(f);
    }
    run.finish();
    const dash_test::ParsedPlaylist p = run.playlist();
    ASSERT_EQ(p.maps.size(), 2u);
    const std::string dir = dash_test::make_temp_dir("fmp4_late");
    run.write_out(dir);
    // The front entry must predate the audio and the back one follow it, which shows that the old
    // segments are still paired with the init they were made for.
    EXPECT_EQ(dash_test::ffprobe_streams(dir + "/" + p.entries.front().uri + ".mp4").find("aac"), std::string::npos);
    EXPECT_NE(dash_test::ffprobe_streams(dir + "/" + p.entries.back().uri + ".mp4").find("aac"), std::string::npos);
    expect_clean(dir, p, "h264");
}

TEST(HlsFmp4Manager, KeepsTwentySegmentsAndRefusesSamplesBeforeTheTracks)
{
    Fmp4Run run(1000, 3000);
    EXPECT_EQ(run.m->get_fmp4("D3_1_02-init.mp4"), nullptr);  // nothing before the first segment
    const auto &video = h264(4);
    // P frames before any key frame: refused; so is a clock far outside
    // milliseconds of any real stream.
    EXPECT_LT(run.feed(video[1]), 0);
    // This refusal must leave no time base behind, since the same frame is fed again below at its
    // normal time and has to be accepted.
    EXPECT_LT(run.feed(video[0], 1LL << 60), 0);
    for (int lap = 0; lap < 6; ++lap)
        for (const MediaFrame &f : video) EXPECT_EQ(run.feed(f, lap * 4000), 0);
    // Six laps of 4 s give 24 s in 1 s segments. finish is not called, so the last one may still
    // be open, which leaves at least 23.
    ASSERT_GE(run.completed.size(), 23u);
    EXPECT_TRUE(run.get(run.completed[0]).empty());
    EXPECT_FALSE(run.get(run.completed.back()).empty());
    EXPECT_FALSE(run.get("D3_1_02-init.mp4").empty());  // never dropped while in use
    const dash_test::ParsedPlaylist p = run.playlist();
    // The playlist window is 3000 ms, thus three 1 s entries, far fewer than the segments that can
    // still be fetched.
    EXPECT_EQ(p.entries.size(), 3u);
    EXPECT_EQ(p.entries.back().uri, run.completed.back());
}

}  // namespace
