// The per-stream hub fed with the frames a transport sends: nothing before
// the first key frame, H.264 with AAC or with G.711 (transcoded to AAC),
// H.265, a codec change in the middle, a frame rate without denominator,
// recordings rebased to 0 and finished with EXT-X-ENDLIST, and a live stream
// that loses its upstream side.  The segments are read back by ffprobe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dash_config.h"
#include "dash_source.h"
#include "fmp4/hls_fmp4_manager.h"
#include "hls/hls_manager.h"
#include "net/tolm_connection.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tolm/ostnet_message.h"
#include "tolm/tolm_message.h"

using namespace qorv::test;

namespace {

// The upstream side as the hub sees it: attached, never read.
class StubUpstream : public TolmConnection {
public:
    StubUpstream() : TolmConnection(-1, 77, CONN_TOLM, nullptr, false) {}
    int notify_device_client_online() override
    {
        ++key_requests;
        return 0;
    }
    int key_requests = 0;
    int start(TolmWorker *) override { return 0; }
    int start_client(TolmWorker *, const std::string &, const std::string &, const std::string &) override { return 0; }
    void conn_close() override {}
    int parse_message(char *, int) override { return 0; }
    int set_vod_start() override
    {
        ++starts;
        return 0;
    }
    int starts = 0;
};

ZuqEncodeInfo info_for(const MediaFrame &f, int video_codec, int audio_codec, uint32_t den = 1)
{
    ZuqEncodeInfo i{};
    i.infoType = ZUQ_INFO_VIDEO | ZUQ_INFO_AUDIO;
    i.VideoInfo.codecType = (uint32_t)video_codec;
    i.VideoInfo.frameRateNum = 25;
    i.VideoInfo.frameRateDen = den;
    i.VideoInfo.width = 320;
    i.VideoInfo.height = 240;
    i.AudioInfo.codecType = (uint32_t)audio_codec;
    i.AudioInfo.channelNum = 1;
    i.AudioInfo.sampleRate = f.kind == MediaKind::G711A ? 8000 : 16000;
    i.AudioInfo.bitWidth = 16;
    return i;
}

int feed(DashSource &s, const MediaFrame &f, int video_codec, int audio_codec, uint64_t offset = 0, uint32_t den = 1)
{
    ZuqFrameInfo fi{};
    bool audio = f.kind == MediaKind::AAC || f.kind == MediaKind::G711A;
    fi.frameType = audio ? FRAME_TYPE_A : (f.key ? FRAME_TYPE_I : FRAME_TYPE_P);
    std::vector<uint8_t> bytes = f.data;  // the hub may not keep the caller's buffer
    fi.pData = bytes.data();
    fi.frameLen = (uint32_t)bytes.size();
    fi.timestamp = f.timestamp_ms + offset;
    return s.send_frame_to_fragment(fi, info_for(f, video_codec, audio_codec, den), !audio && f.key);
}

std::vector<std::string> uris(const std::string &playlist)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < playlist.size()) {
        size_t nl = playlist.find('\n', pos);
        std::string line = playlist.substr(pos, nl - pos);
        pos = nl == std::string::npos ? playlist.size() : nl + 1;
        if (!line.empty() && line[0] != '#') out.push_back(line.substr(0, line.find('?')));
    }
    return out;
}

std::string bytes_of(OstnetSharedPtrMessage *m)
{
    std::string s = m ? std::string(m->data(), (size_t)m->data_len()) : std::string();
    delete m;
    return s;
}

class DashSourceTest : public ::testing::Test {
protected:
    std::string probe(const std::string &bytes, const char *ext)
    {
        std::string f = dir.file("in-" + std::to_string(++n) + ext);
        EXPECT_TRUE(write_file(f, bytes));
        std::string out = f + ".json";
        int rc = run_command("timeout 60 ffprobe -v error -show_streams -of json " + shell_quote(f) + " > " + out +
                             " 2> " + out + ".err");
        err = read_file(out + ".err");
        return rc == 0 ? read_file(out) : std::string();
    }
    TempDir dir{"qorv-dash-source"};
    DashConfig config;  // dash's defaults: 2 s segments, a 6 s live window
    int n = 0;
    std::string err;
};

H264Params video(int ms)
{
    H264Params p;
    p.duration_ms = ms;
    return p;
}

AacParams audio(int ms)
{
    AacParams p;
    p.duration_ms = ms;
    return p;
}

G711Params g711(int ms)
{
    G711Params p;
    p.duration_ms = ms;
    return p;
}

}  // namespace

TEST_F(DashSourceTest, H264WithAacMakesTsAndFmp4Segments)
{
    std::vector<MediaFrame> frames = interleave(h264_frames(video(9000)), aac_frames(audio(9000)));
    ASSERT_FALSE(frames.empty());
    DashSource s("live", "DSRC_1_01", nullptr, config);
    StubUpstream up;
    ASSERT_EQ(s.add_device_conn(&up), 0);
    // Audio before the first key frame reaches no packager.
    MediaFrame early = aac_frames(audio(9000))[0];
    EXPECT_EQ(feed(s, early, 1, 4), 0);
    EXPECT_EQ(s.get_ts_packager(), nullptr);
    for (const MediaFrame &f : frames) feed(s, f, 1, 4);
    std::string ts = s.get_hls_m3u8("t", "u");
    std::vector<std::string> names = uris(ts);
    ASSERT_GE(names.size(), 3u) << ts;
    std::string json = probe(bytes_of(s.get_hls_ts(names[1])), ".ts");
    EXPECT_NE(json.find("\"codec_name\": \"h264\""), std::string::npos) << err;
    EXPECT_NE(json.find("\"codec_name\": \"aac\""), std::string::npos) << err;
    EXPECT_TRUE(err.empty()) << err;

    std::string mp4 = s.get_hls_fmp4_m3u8("t", "u");
    ASSERT_NE(mp4.find("#EXT-X-MAP:URI=\"DSRC_1_01-init"), std::string::npos) << mp4;
    std::string init = s.get_fmp4_packager()->init_segment_name();
    std::vector<std::string> parts = uris(mp4);
    ASSERT_FALSE(parts.empty());
    json = probe(bytes_of(s.get_hls_fmp4(init)) + bytes_of(s.get_hls_fmp4(parts[0])), ".mp4");
    EXPECT_NE(json.find("\"codec_name\": \"h264\""), std::string::npos) << err;
    EXPECT_NE(json.find("\"codec_name\": \"aac\""), std::string::npos) << err;
    // The announced segment waits; a name never made does not.
    EXPECT_TRUE(s.is_need_to_wait_seg(s.get_ts_packager()->announced_name()));
    EXPECT_FALSE(s.is_need_to_wait_seg("DSRC_1_01-9999.ts"));
    EXPECT_EQ(s.get_hls_ts("DSRC_1_01-9999.ts"), nullptr);

    // The upstream side goes away: nothing is served any more.
    s.del_device_conn(&up);
    EXPECT_EQ(s.get_ts_packager(), nullptr);
    EXPECT_TRUE(s.get_hls_m3u8("t", "u").empty());
    EXPECT_TRUE(s.is_idle());
}

TEST_F(DashSourceTest, G711IsTranscodedToAac)
{
    std::vector<MediaFrame> frames = interleave(h264_frames(video(7000)), g711a_frames(g711(7000)));
    DashSource s("live", "DG711_1_01", nullptr, config);
    StubUpstream up;
    ASSERT_EQ(s.add_device_conn(&up), 0);
    for (const MediaFrame &f : frames) feed(s, f, 1, 1);
    std::vector<std::string> names = uris(s.get_hls_m3u8("t", "u"));
    ASSERT_GE(names.size(), 2u);
    std::string json = probe(bytes_of(s.get_hls_ts(names[1])), ".ts");
    EXPECT_NE(json.find("\"codec_name\": \"aac\""), std::string::npos) << err << json;
    EXPECT_NE(json.find("\"sample_rate\": \"44100\""), std::string::npos) << json;
    s.del_device_conn(&up);
}

TEST_F(DashSourceTest, CodecChangeAndZeroFrameRateDenominator)
{
    H264Params vp = video(5000);
    std::vector<MediaFrame> h264 = h264_frames(vp);
    std::vector<MediaFrame> h265 = h265_frames(vp);
    ASSERT_FALSE(h265.empty());
    // libx265 starts its later GOPs with CRA pictures behind repeated
    // parameter sets: random access points a device marks as key frames.
    for (MediaFrame &f : h265)
        for (const NalUnit &u : h264_nal_units(f.data.data(), f.data.size()))
            if (((f.data[u.offset] >> 1) & 0x3F) == 21) f.key = true;
    DashSource s("live", "DCHG_1_01", nullptr, config);
    StubUpstream up;
    ASSERT_EQ(s.add_device_conn(&up), 0);
    // The first key frame carries a frame rate without denominator.
    for (const MediaFrame &f : h264) feed(s, f, 1, 4, 0, 0);
    ASSERT_NE(s.get_fmp4_packager(), nullptr);
    std::string first_init = s.get_fmp4_packager()->init_segment_name();
    for (const MediaFrame &f : h265) feed(s, f, 2, 4, 5000, 1);
    EXPECT_TRUE(s.is_h265());
    // The first segment after the change is marked.
    std::string ts = s.get_hls_m3u8("t", "u");
    EXPECT_NE(ts.find("#EXT-X-DISCONTINUITY\n"), std::string::npos) << ts;
    for (const MediaFrame &f : h265) feed(s, f, 2, 4, 10000, 1);
    ts = s.get_hls_m3u8("t", "u");
    std::string mp4 = s.get_hls_fmp4_m3u8("t", "u");
    EXPECT_NE(s.get_fmp4_packager()->init_segment_name(), first_init);
    std::vector<std::string> names = uris(ts);
    ASSERT_FALSE(names.empty());
    std::string json = probe(bytes_of(s.get_hls_ts(names.back())), ".ts");
    EXPECT_NE(json.find("\"codec_name\": \"hevc\""), std::string::npos) << err << ts;
    s.del_device_conn(&up);
}

TEST_F(DashSourceTest, RecordingIsRebasedStartedOnceAndFinished)
{
    std::vector<MediaFrame> frames = interleave(h264_frames(video(5000)), aac_frames(audio(5000)));
    DashSource s("vod", "DVOD_1_abc", nullptr, config);
    StubUpstream up;
    ASSERT_EQ(s.add_device_conn(&up), 0);
    // The first ready notice starts the transfer, later ones do not.
    for (int i = 0; i < 3; ++i) {
        OstnetSharedPtrMessage ready;
        char *b = new char[6]{0x02, 0x0A, 0, 0, 0, 0};
        ready.create(b, 6);
        ready.set_data_type(TOLM_MESSAGE_TYPE_CMD_VOD_DOWN_READY);
        s.send_to_all_client(&ready, false);
    }
    EXPECT_EQ(up.starts, 1);
    // A recording that starts far from 0 on its own clock.
    for (const MediaFrame &f : frames) feed(s, f, 1, 4, 1700000000000ull);
    std::string before = s.get_hls_m3u8("t", "u");
    EXPECT_EQ(before.find("#EXT-X-ENDLIST"), std::string::npos);
    OstnetSharedPtrMessage over;
    char *b = new char[6]{0x02, 0x08, 0, 0, 0, 0};
    over.create(b, 6);
    over.set_data_type(TOLM_MESSAGE_TYPE_CMD_PLAYBACK_FILE_OVER);
    s.send_to_all_client(&over, false);
    EXPECT_TRUE(s.is_finished());
    std::string after = s.get_hls_m3u8("t", "u");
    EXPECT_NE(after.find("#EXT-X-ENDLIST"), std::string::npos) << after;
    // The whole recording is listed: about 5 s.
    double total = 0;
    for (size_t p = after.find("#EXTINF:"); p != std::string::npos; p = after.find("#EXTINF:", p + 1))
        total += atof(after.c_str() + p + 8);
    EXPECT_NEAR(total, 5.0, 0.5) << after;
    // It stays served once the upstream side is gone.
    s.del_device_conn(&up);
    EXPECT_FALSE(s.get_hls_m3u8("t", "u").empty());
    std::vector<std::string> names = uris(after);
    ASSERT_FALSE(names.empty());
    EXPECT_FALSE(bytes_of(s.get_hls_ts(names[0])).empty());
}

TEST_F(DashSourceTest, LiveStreamWithoutKeyFramesIsAskedForOne)
{
    // Key frames every 5 s: one request after each 2.4 s without one.
    H264Params p = video(10000);
    p.gop = 125;
    std::vector<MediaFrame> frames = h264_frames(p);
    ASSERT_FALSE(frames.empty());
    DashSource s("live", "DKEY_1_01", nullptr, config);
    StubUpstream up;
    ASSERT_EQ(s.add_device_conn(&up), 0);
    for (const MediaFrame &f : frames) feed(s, f, 1, 4);
    EXPECT_EQ(up.key_requests, 4);
    EXPECT_EQ(s.get_key_frame_requests(), 4);
    // Key frames every second: never.
    DashSource quick("live", "DKEY_1_02", nullptr, config);
    StubUpstream up2;
    ASSERT_EQ(quick.add_device_conn(&up2), 0);
    for (const MediaFrame &f : h264_frames(video(10000))) feed(quick, f, 1, 4);
    EXPECT_EQ(up2.key_requests, 0);
    s.del_device_conn(&up);
    quick.del_device_conn(&up2);
}

// Segments given to player sockets by reference live in read-only mappings
// of their own: the same bytes as the packager's, one mapping per segment,
// only the newest few kept, and a holder's mapping outlives the stream.
TEST_F(DashSourceTest, MappedSegmentsHoldThePackagersBytes)
{
    std::vector<MediaFrame> frames = interleave(h264_frames(video(30000)), aac_frames(audio(30000)));
    ASSERT_FALSE(frames.empty());
    DashSource s("live", "DMAP_1_01", nullptr, config);
    StubUpstream up;
    ASSERT_EQ(s.add_device_conn(&up), 0);
    for (const MediaFrame &f : frames) feed(s, f, 1, 4);
    std::vector<std::string> names = uris(s.get_hls_m3u8("t", "u"));
    ASSERT_FALSE(names.empty());
    const std::string &last = names.back();
    const int newest = atoi(last.c_str() + last.rfind('-') + 1);
    ASSERT_GT(newest, (int)DASH_MAPPED_LIMIT + 1) << last;

    std::shared_ptr<const DashMappedSegment> held = s.get_mapped_segment(last, false);
    ASSERT_TRUE(held);
    std::string bytes = bytes_of(s.get_hls_ts(last));
    ASSERT_EQ(std::string(held->data(), held->size()), bytes);
    // Kept in a sealed file whose bytes nothing can change any more.
    ASSERT_GE(held->fd(), 0);
    const int seals = fcntl(held->fd(), F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW), F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW);
    EXPECT_LT(pwrite(held->fd(), "x", 1, 0), 0);
    EXPECT_NE(ftruncate(held->fd(), 0), 0);
    EXPECT_EQ(s.get_mapped_segment(last, false).get(), held.get());
    EXPECT_EQ(s.get_mapped_segment("DMAP_1_01-99999.ts", false), nullptr);
    for (int seq = newest - 1; seq > newest - 12 && seq > 0; --seq) {
        std::string name = "DMAP_1_01-" + std::to_string(seq) + ".ts";
        std::shared_ptr<const DashMappedSegment> m = s.get_mapped_segment(name, false);
        if (!m) continue;
        EXPECT_EQ(std::string(m->data(), m->size()), bytes_of(s.get_hls_ts(name))) << name;
        EXPECT_LE(s.get_mapped_count(), DASH_MAPPED_LIMIT);
    }
    // The stream goes; what a player still sends stays readable.
    s.del_device_conn(&up);
    EXPECT_EQ(s.get_mapped_count(), 0u);
    EXPECT_EQ(std::string(held->data(), held->size()), bytes);
}

// Reloads are answered from the text rendered for the viewer until the
// playlist changes: the same text while nothing changed, the new segments
// as soon as they are listed, and each kind and viewer on its own.
TEST_F(DashSourceTest, ReloadsGetTheRenderedTextUntilAnotherSegmentIsListed)
{
    std::vector<MediaFrame> frames = interleave(h264_frames(video(12000)), aac_frames(audio(12000)));
    DashSource s("live", "DSRC_4_01", nullptr, config);
    StubUpstream up;
    ASSERT_EQ(s.add_device_conn(&up), 0);
    const size_t half = frames.size() / 2;
    for (size_t i = 0; i < half; ++i) feed(s, frames[i], 1, 4);
    const std::string ts = s.get_hls_m3u8("t", "u");
    const std::string mp4 = s.get_hls_fmp4_m3u8("t", "u");
    ASSERT_FALSE(uris(ts).empty()) << ts;
    EXPECT_EQ(s.get_hls_m3u8("t", "u"), ts);
    EXPECT_EQ(s.get_hls_fmp4_m3u8("t", "u"), mp4);
    EXPECT_NE(ts, mp4);
    EXPECT_EQ(s.get_hls_m3u8("t2", "u2"), ts) << "without a stream secret no viewer's URIs differ";
    for (size_t i = half; i < frames.size(); ++i) feed(s, frames[i], 1, 4);
    const std::string later = s.get_hls_m3u8("t", "u");
    EXPECT_NE(later, ts);
    EXPECT_EQ(uris(later).back(), s.get_ts_packager()->playlist().entries().back().name);
    EXPECT_NE(s.get_hls_fmp4_m3u8("t", "u"), mp4);
    s.del_device_conn(&up);
}
