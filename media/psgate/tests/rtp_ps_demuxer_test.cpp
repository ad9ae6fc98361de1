// RTP-PS demuxer: PS over RTP from the test camera (real H.264 and G.711),
// in order, reordered, cut at odd sizes and with losses.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "rtp_lost_rate.h"
#include "rtp_ps_demuxer.h"
#include "tests/support/log_capture.h"
#include "tools/ps_camera/ps_camera.h"
#include "tests/support/test_media.h"
#include "tolm/tolm_message.h"

using qorv::test::MediaFrame;
using qorv::test::MediaKind;

namespace {

struct Out {
    uint32_t type;
    uint64_t ts;
    bool key;
    std::vector<uint8_t> data;
    ZuqEncodeInfo info;
};

class Collector : public RtpPsDemuxerHandler {
public:
    void on_tolm_frame_callback(OstnetSharedPtrMessage &msg, bool key, int frame_type, uint64_t ts) override
    {
        EXPECT_EQ(TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME, msg.get_data_type());
        TolmFrameData f;
        ASSERT_TRUE(f.decoder(msg.data(), msg.data_len()));
        const ZuqFrameInfo &fi = f.get_frame_info();
        EXPECT_EQ((uint32_t)frame_type, fi.frameType);
        EXPECT_EQ(ts, fi.timestamp);
        EXPECT_EQ(key, frame_type == 250);
        frames.push_back(Out{fi.frameType, fi.timestamp, key, std::vector<uint8_t>(fi.pData, fi.pData + fi.frameLen),
                             f.get_encoder_info()});
    }
    void on_bye_callback() override { byes++; }
    std::vector<Out> frames;
    int byes = 0;
};

std::vector<MediaFrame> media()
{
    return qorv::test::interleave(qorv::test::h264_frames(), qorv::test::g711a_frames());
}

std::vector<std::vector<uint8_t>> packets_of(const std::vector<MediaFrame> &frames, int max_payload,
                                            std::vector<size_t> *frame_of = nullptr, int video_type = 0x1B)
{
    qorv::test::PsCameraOptions o;
    o.max_payload = max_payload;
    o.video_stream_type = video_type;
    qorv::test::PsCamera cam(o);
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i < frames.size(); i++) {
        for (auto &p : cam.rtp_packets(frames[i])) {
            out.push_back(std::move(p));
            if (frame_of) frame_of->push_back(i);
        }
    }
    return out;
}

void feed(RtpPsDemuxer &d, const std::vector<std::vector<uint8_t>> &pkts)
{
    for (const auto &p : pkts) ASSERT_GE(d.rtp_demuxer_input(p.data(), (int)p.size()), 0);
}

// The frames a receiver must produce from `frames` when all arrive: every
// audio frame, every video frame but the last (it ends with the next one).
void expect_all(const std::vector<MediaFrame> &frames, const std::vector<Out> &got, uint32_t video_codec = 1)
{
    std::vector<const MediaFrame *> v, a;
    for (const auto &f : frames) (f.kind == MediaKind::H264 || f.kind == MediaKind::H265 ? v : a).push_back(&f);
    std::vector<const Out *> gv, ga;
    for (const auto &f : got) (f.type == 249 ? ga : gv).push_back(&f);
    ASSERT_EQ(v.size() - 1, gv.size());
    // Audio that arrives before the first key frame has set up the stream
    // description is dropped: here the one block that precedes the first
    // video frame's delivery.
    ASSERT_EQ(a.size() - 1, ga.size());
    size_t skip = a.size() - ga.size();
    for (size_t i = 0; i < ga.size(); i++) {
        EXPECT_EQ(a[i + skip]->timestamp_ms, ga[i]->ts) << i;
        EXPECT_EQ(a[i + skip]->data, ga[i]->data) << i;
        EXPECT_EQ(1u, ga[i]->info.AudioInfo.codecType);  // G.711 A-law
    }
}

}  // namespace

TEST(RtpPsDemuxer, InitChoices)
{
    struct Case {
        int pt;
        const char *name;
        int want;
    } cases[] = {{99, "PS", 0}, {96, "MP2P", 0}, {8, "G7221", 0}, {96, "H264", -1}, {8, "PCMA", -1}};
    for (const auto &c : cases) {
        Collector h;
        RtpPsDemuxer d(1000, &h);
        EXPECT_EQ(c.want, d.rtp_ps_demuxer_init(c.pt, c.name)) << c.pt << " " << c.name;
    }
}

TEST(RtpPsDemuxer, ShortPacketAndRtcp)
{
    Collector h;
    RtpPsDemuxer d(1000, &h);
    ASSERT_EQ(0, d.rtp_ps_demuxer_init(96, "MP2P"));
    const uint8_t five[5] = {0x80, 0x60, 0, 1, 0};
    EXPECT_EQ(-1, d.rtp_demuxer_input(five, 5));
    // A compound RTCP packet: an empty receiver report (201), then a BYE.
    const uint8_t rr_bye[16] = {0x80, 201, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44,
                                0x81, 203, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(201, d.rtp_demuxer_input(rr_bye, sizeof(rr_bye)));
    EXPECT_EQ(1, h.byes);
    // An RTCP packet below the RTP header size is refused like any short packet.
    EXPECT_EQ(-1, d.rtp_demuxer_input(rr_bye + 8, 8));
    // Version 1 is not RTP.
    uint8_t bad[20] = {0x40, 0x60};
    EXPECT_EQ(-1, d.rtp_demuxer_input(bad, sizeof(bad)));
    uint8_t buf[512];
    EXPECT_EQ(0, d.rtp_demuxer_rtcp(buf, sizeof(buf)));  // not due yet
}

TEST(RtpPsDemuxer, InOrderAndOddPacketSizes)
{
    auto frames = media();
    ASSERT_FALSE(frames.empty());
    for (int max_payload : {1400, 333, 64}) {
        Collector h;
        RtpPsDemuxer d(1000, &h);
        ASSERT_EQ(0, d.rtp_ps_demuxer_init(96, "MP2P"));
        feed(d, packets_of(frames, max_payload));
        expect_all(frames, h.frames);
        EXPECT_EQ(96, d.rtp_pt());
        // 25 frames a second, estimated over the stream.
        EXPECT_EQ(2500u, d.encode_info().VideoInfo.frameRateNum);
        EXPECT_EQ(100u, d.encode_info().VideoInfo.frameRateDen);
        EXPECT_EQ(3u, d.encode_info().infoType);
    }
}

TEST(RtpPsDemuxer, ReorderedPacketsComeOutInOrder)
{
    auto frames = media();
    auto pkts = packets_of(frames, 500);
    std::mt19937 rng(42);
    // Shuffle within windows of 6 packets, the start left in order.
    for (size_t i = 8; i + 6 < pkts.size(); i += 6) std::shuffle(pkts.begin() + (long)i, pkts.begin() + (long)i + 6, rng);
    Collector h;
    RtpPsDemuxer d(1000, &h);
    ASSERT_EQ(0, d.rtp_ps_demuxer_init(96, "MP2P"));
    feed(d, pkts);
    expect_all(frames, h.frames);
}

TEST(RtpPsDemuxer, VideoWaitsForFirstKeyFrame)
{
    auto all = media();
    // Start in the middle of the first GOP: the first 5 video frames are gone.
    std::vector<MediaFrame> frames;
    int video = 0;
    for (const auto &f : all) {
        if (f.kind == MediaKind::H264 && video++ < 5) continue;
        if (video <= 5) continue;
        frames.push_back(f);
    }
    ASSERT_FALSE(frames.front().key);
    uint64_t first_key = 0;
    for (const auto &f : frames) {
        if (f.key) {
            first_key = f.timestamp_ms;
            break;
        }
    }
    ASSERT_GT(first_key, 0u);
    for (const char *mode : {"live", "talk"}) {
        Collector h;
        RtpPsDemuxer d(1000, &h);
        ASSERT_EQ(0, d.rtp_ps_demuxer_init(96, "MP2P"));
        d.set_stream_mode(play_mode_of(mode));
        feed(d, packets_of(frames, 1400));
        ASSERT_FALSE(h.frames.empty());
        bool talk = std::string(mode) == "talk";
        size_t audio_before = 0;
        bool seen_key = false;
        for (const auto &f : h.frames) {
            if (f.type != 249) {
                if (!seen_key) {
                    EXPECT_EQ(250u, f.type) << mode;
                    EXPECT_EQ(first_key, f.ts) << mode;
                }
                seen_key = true;
            } else if (!seen_key) {
                audio_before++;
            }
        }
        EXPECT_TRUE(seen_key);
        // At the start nothing passes before the key frame that sets up
        // the stream description, in either mode.
        EXPECT_EQ(0u, audio_before) << talk;
    }
}

TEST(RtpPsDemuxer, LossInsideFrameWaitsForNextKeyFrame)
{
    auto frames = media();
    std::vector<size_t> frame_of;
    auto pkts = packets_of(frames, 300, &frame_of);
    // Drop the second packet of the 10th video frame (a P frame).
    size_t target = 0;
    int video = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        if (frames[i].kind == MediaKind::H264 && ++video == 10) target = i;
    }
    ASSERT_FALSE(frames[target].key);
    size_t drop = std::find(frame_of.begin(), frame_of.end(), target) - frame_of.begin() + 1;
    ASSERT_EQ(target, frame_of[drop]);
    pkts.erase(pkts.begin() + (long)drop);

    Collector h;
    RtpPsDemuxer d(1000, &h);
    ASSERT_EQ(0, d.rtp_ps_demuxer_init(96, "MP2P"));
    feed(d, pkts);

    uint64_t lost_ts = frames[target].timestamp_ms;
    uint64_t next_key = 0;
    for (size_t i = target; i < frames.size(); i++) {
        if (frames[i].key) {
            next_key = frames[i].timestamp_ms;
            break;
        }
    }
    ASSERT_GT(next_key, lost_ts);
    std::map<uint64_t, const MediaFrame *> src;
    for (const auto &f : frames)
        if (f.kind == MediaKind::H264) src[f.timestamp_ms] = &f;
    size_t after_key = 0, audio = 0, audio_in_gap = 0;
    for (const auto &f : h.frames) {
        if (f.type == 249) {
            audio++;
            // A live stream keeps its audio while video waits.
            if (f.ts > lost_ts + 40 && f.ts < next_key) audio_in_gap++;
            continue;
        }
        // No damaged or undecodable video between the loss and the next key frame.
        EXPECT_FALSE(f.ts >= lost_ts && f.ts < next_key) << f.ts;
        ASSERT_TRUE(src.count(f.ts));
        EXPECT_EQ(src[f.ts]->data, f.data);
        if (f.ts >= next_key) after_key++;
    }
    EXPECT_GT(after_key, 20u);
    EXPECT_GT(audio, 90u);
    EXPECT_GT(audio_in_gap, 5u);
}

TEST(RtpPsDemuxer, ByeReachesHandler)
{
    Collector h;
    RtpPsDemuxer d(1000, &h);
    ASSERT_EQ(0, d.rtp_ps_demuxer_init(96, "MP2P"));
    auto pkts = packets_of(media(), 1400);
    pkts.resize(10);
    feed(d, pkts);
    const uint8_t sr_bye[] = {0x80, 200, 0x00, 0x06, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0, 0, 0, 0,
                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              0x81, 203, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(200, d.rtp_demuxer_input(sr_bye, sizeof(sr_bye)));
    EXPECT_EQ(1, h.byes);
}

// Cameras send RTCP all along: each event is said at debug level only.
TEST(RtpPsDemuxer, RtcpEventsAreNoError)
{
    qorv::test::LogCapture log;
    const uint8_t sr_bye[] = {0x80, 200, 0x00, 0x06, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0, 0, 0, 0,
                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              0x81, 203, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
    for (int level : {TOLM_LOG_LEVEL_INFO, TOLM_LOG_LEVEL_DEBUG}) {
        log.set_log_level(level);
        Collector h;
        RtpPsDemuxer d(1000, &h);
        ASSERT_EQ(0, d.rtp_ps_demuxer_init(96, "MP2P"));
        auto pkts = packets_of(media(), 1400);
        pkts.resize(10);
        feed(d, pkts);
        log.clear();
        EXPECT_EQ(200, d.rtp_demuxer_input(sr_bye, sizeof(sr_bye)));
        EXPECT_EQ(1, h.byes);
        if (level == TOLM_LOG_LEVEL_DEBUG) EXPECT_GE(log.count("rtp get a rtcp event"), 1u);
        else EXPECT_EQ(log.count("rtp get a rtcp event"), 0u);
    }
}

TEST(RtpPsDemuxer, H265OverRtp)
{
    const auto &h265 = qorv::test::h265_frames();
    ASSERT_GT(h265.size(), 50u);
    ASSERT_TRUE(h265.front().key);
    auto frames = qorv::test::interleave(h265, qorv::test::g711a_frames());
    Collector h;
    RtpPsDemuxer d(1000, &h);
    ASSERT_EQ(0, d.rtp_ps_demuxer_init(99, "PS"));
    auto pkts = packets_of(frames, 777, nullptr, 0x24);
    std::mt19937 rng(3);
    for (size_t i = 8; i + 5 < pkts.size(); i += 5) std::shuffle(pkts.begin() + (long)i, pkts.begin() + (long)i + 5, rng);
    feed(d, pkts);
    expect_all(frames, h.frames, 2);
}

TEST(RtpPsDemuxer, SpsSizes)
{
    // The real streams' parameter sets.
    const auto &h264 = qorv::test::h264_frames();
    const auto &h265 = qorv::test::h265_frames();
    ASSERT_FALSE(h264.empty());
    ASSERT_FALSE(h265.empty());
    uint16_t w = 0, hgt = 0;
    ASSERT_EQ(0, h264_sps_size(h264[0].data.data(), h264[0].data.size(), &w, &hgt));
    EXPECT_EQ(320, w);
    EXPECT_EQ(240, hgt);
    w = hgt = 0;
    ASSERT_EQ(0, h265_sps_size(h265[0].data.data(), h265[0].data.size(), &w, &hgt));
    EXPECT_EQ(320, w);
    EXPECT_EQ(240, hgt);
    EXPECT_TRUE(is_h264_i_frame(h264[0].data.data(), h264[0].data.size()));
    EXPECT_FALSE(is_h264_i_frame(h264[1].data.data(), h264[1].data.size()));
    EXPECT_NE(0, is_h265_i_frame(h265[0].data.data(), h265[0].data.size()));
    EXPECT_EQ(0, is_h265_i_frame(h265[1].data.data(), h265[1].data.size()));
    // Truncated or missing parameter sets are refused, not read past.
    const uint8_t cut[] = {0, 0, 0, 1, 0x67, 0x42};
    EXPECT_EQ(-1, h264_sps_size(cut, sizeof(cut), &w, &hgt));
    const uint8_t none[] = {0, 0, 0, 1, 0x41, 0x9A, 0x22};
    EXPECT_EQ(-1, h264_sps_size(none, sizeof(none), &w, &hgt));
    EXPECT_EQ(-1, h265_sps_size(none, sizeof(none), &w, &hgt));
}

namespace {

// One Dahua frame: 24-byte header, extension blocks, payload, 8-byte tail.
std::vector<uint8_t> dahua_frame(uint8_t type, uint16_t counter, const std::vector<uint8_t> &ext,
                                 const std::vector<uint8_t> &payload)
{
    // 2026-12-18 10:00:05 camera local time.
    uint32_t dt = 5u | (0u << 6) | (10u << 12) | (18u << 17) | (12u << 22) | (26u << 26);
    std::vector<uint8_t> f = {'D', 'H', 'A', 'V', type, 0, 0, 0, 0, 0, 0, 0};
    uint32_t len = (uint32_t)(24 + ext.size() + payload.size() + 8);
    for (int i = 0; i < 4; i++) f.push_back((uint8_t)(len >> (8 * i)));
    for (int i = 0; i < 4; i++) f.push_back((uint8_t)(dt >> (8 * i)));
    f.push_back((uint8_t)counter);
    f.push_back((uint8_t)(counter >> 8));
    f.push_back((uint8_t)ext.size());
    f.push_back(0);
    f.insert(f.end(), ext.begin(), ext.end());
    f.insert(f.end(), payload.begin(), payload.end());
    f.insert(f.end(), {'d', 'h', 'a', 'v', 0, 0, 0, 0});
    return f;
}

std::vector<uint8_t> rtp(uint16_t seq, uint8_t pt, const uint8_t *p, size_t n)
{
    std::vector<uint8_t> o = {0x80, pt, (uint8_t)(seq >> 8), (uint8_t)seq, 0, 0, 0, 1, 1, 2, 3, 4};
    o.insert(o.end(), p, p + n);
    return o;
}

}  // namespace

TEST(RtpPsDemuxer, DahuaPayload)
{
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    Collector h;
    RtpPsDemuxer d(1000, &h);
    ASSERT_EQ(0, d.rtp_ps_demuxer_init(96, "MP2P"));
    const char hello[] = "HVAG\x01\x02 dahua private";
    auto first = rtp(100, 40, (const uint8_t *)hello, sizeof(hello) - 1);
    EXPECT_EQ(0, d.rtp_demuxer_input(first.data(), (int)first.size()));
    EXPECT_EQ("dahua", d.encoding());
    EXPECT_TRUE(h.frames.empty());

    std::vector<uint8_t> key_payload(3000), p_payload(700), audio(320, 0xD5);
    for (size_t i = 0; i < key_payload.size(); i++) key_payload[i] = (uint8_t)(i * 7);
    for (size_t i = 0; i < p_payload.size(); i++) p_payload[i] = (uint8_t)(i * 3);
    std::vector<std::vector<uint8_t>> frames = {
        dahua_frame(0xFC, 0, {}, p_payload),  // before the key frame: waits
        dahua_frame(0xF0, 10, {0x83, 1, 14, 7}, audio),
        dahua_frame(0xFD, 40, {0x80, 0, 40, 30, 0x81, 0, 12, 25}, key_payload),
        dahua_frame(0xFC, 80, {}, p_payload),
        dahua_frame(0xF0, 50, {0x83, 1, 10, 0}, audio),
        // An extension longer than the frame: dropped, and video waits again.
        [&] {
            auto f = dahua_frame(0xFC, 120, {}, {1, 2, 3, 4, 5, 6, 7, 8});
            f[22] = 200;
            return f;
        }(),
        dahua_frame(0xFC, 160, {}, p_payload),
    };
    uint16_t seq = 101;
    for (const auto &f : frames) {
        // Each frame over three packets.
        size_t a = f.size() / 3, b = 2 * f.size() / 3;
        for (auto [from, to] : {std::pair<size_t, size_t>{0, a}, {a, b}, {b, f.size()}}) {
            auto p = rtp(seq++, 96, f.data() + from, to - from);
            ASSERT_GE(d.rtp_demuxer_input(p.data(), (int)p.size()), 0);
        }
    }
    // 2026-12-18 10:00:05 in Shanghai is 02:00:05 UTC.
    struct tm utc = {};
    utc.tm_year = 126;
    utc.tm_mon = 11;
    utc.tm_mday = 18;
    utc.tm_hour = 2;
    utc.tm_sec = 5;
    uint64_t wall = (uint64_t)timegm(&utc) * 1000;
    // The audio block before the key frame cannot be packed while the picture
    // size is unknown; the P frame before it waits for it; the P frame after
    // the bad one waits for the next key frame.
    ASSERT_EQ(3u, h.frames.size());
    EXPECT_EQ(250u, h.frames[0].type);
    EXPECT_EQ(key_payload, h.frames[0].data);
    EXPECT_EQ(wall + 40, h.frames[0].ts);  // smoothed by the millisecond counter
    EXPECT_EQ(320, h.frames[0].info.VideoInfo.width);
    EXPECT_EQ(240, h.frames[0].info.VideoInfo.height);
    EXPECT_EQ(2u, h.frames[0].info.VideoInfo.codecType);
    EXPECT_EQ(8u, h.frames[0].info.AudioInfo.sampleRate);  // Dahua index 7
    EXPECT_EQ(251u, h.frames[1].type);
    EXPECT_EQ(p_payload, h.frames[1].data);
    EXPECT_EQ(wall + 80, h.frames[1].ts);
    EXPECT_EQ(249u, h.frames[2].type);
    EXPECT_EQ(audio, h.frames[2].data);
    EXPECT_EQ(wall + 40, h.frames[2].ts);
    EXPECT_EQ(2u, h.frames[2].info.AudioInfo.codecType);  // codec 10: G.711 mu-law
    EXPECT_EQ(2u, h.frames[2].info.AudioInfo.sampleRate);  // index 0
    EXPECT_EQ(2500u, d.encode_info().VideoInfo.frameRateNum);
    EXPECT_EQ(100u, d.encode_info().VideoInfo.frameRateDen);
}

// The receive path strips RTP padding (the P bit and its trailing count) so
// the PS units stay whole; duplicates and a stray packet ahead of the stream
// (the reorder queue starts only on three consecutive packets) change
// nothing in what comes out.
TEST(RtpPsDemuxer, PaddingDuplicatesAndAStrayFirstPacket)
{
    auto frames = media();
    auto pkts = packets_of(frames, 700);
    ASSERT_GT(pkts.size(), 20u);
    for (size_t i = 0; i < pkts.size(); i += 2) {
        auto &p = pkts[i];
        p[0] |= 0x20;
        p.insert(p.end(), {0xEE, 0xEE, 0xEE, 0x04});
    }
    std::vector<std::vector<uint8_t>> fed;
    // A packet far away from the stream's numbers: probed and released.
    std::vector<uint8_t> stray = pkts[5];
    uint16_t far = (uint16_t)(((stray[2] << 8) | stray[3]) + 30000);
    stray[2] = (uint8_t)(far >> 8);
    stray[3] = (uint8_t)far;
    fed.push_back(stray);
    // Every seventh packet twice: the queue takes it once.
    for (size_t i = 0; i < pkts.size(); i++) {
        fed.push_back(pkts[i]);
        if (i % 7 == 3) fed.push_back(pkts[i]);
    }
    Collector h;
    RtpPsDemuxer d(1000, &h);
    ASSERT_EQ(0, d.rtp_ps_demuxer_init(96, "MP2P"));
    feed(d, fed);
    // The stray packet spoiled the first probe (stray, first, second): those
    // are released, so the stream starts at its third packet and the units
    // before the next pack header are lost with them.
    std::vector<Out> clean_run;
    {
        Collector c;
        RtpPsDemuxer ref(1000, &c);
        ASSERT_EQ(0, ref.rtp_ps_demuxer_init(96, "MP2P"));
        std::vector<std::vector<uint8_t>> tail(pkts.begin() + 2, pkts.end());
        feed(ref, tail);
        clean_run = c.frames;
    }
    ASSERT_FALSE(clean_run.empty());
    ASSERT_EQ(clean_run.size(), h.frames.size());
    for (size_t i = 0; i < clean_run.size(); i++) {
        EXPECT_EQ(clean_run[i].type, h.frames[i].type) << i;
        EXPECT_EQ(clean_run[i].ts, h.frames[i].ts) << i;
        EXPECT_EQ(clean_run[i].data, h.frames[i].data) << i;
    }
    // Without the stray packet, padding and duplicates leave every frame whole.
    Collector all;
    RtpPsDemuxer d2(1000, &all);
    ASSERT_EQ(0, d2.rtp_ps_demuxer_init(96, "MP2P"));
    feed(d2, std::vector<std::vector<uint8_t>>(fed.begin() + 1, fed.end()));
    expect_all(frames, all.frames);
}

// The loss counter follows the stream's sequence numbers when the setting is
// on: every tenth packet lost gives a window loss of 10 %, logged when the
// demuxer ends.  Off, nothing is counted.
TEST(RtpPsDemuxer, LossRateIsCountedWhenSwitchedOn)
{
    qorv::test::PsCameraOptions o;
    o.max_payload = 300;
    o.first_seq = 1000;  // one window, no wrap
    qorv::test::PsCamera cam(o);
    std::vector<std::vector<uint8_t>> pkts;
    for (const auto &f : media())
        for (auto &p : cam.rtp_packets(f)) pkts.push_back(std::move(p));
    ASSERT_GT(pkts.size(), 200u);
    pkts.resize(200);
    std::vector<std::vector<uint8_t>> kept;
    for (size_t i = 0; i < pkts.size(); i++)
        if (i % 10 != 5) kept.push_back(pkts[i]);  // 20 of 200 lost, none at the ends
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        qorv::test::LogCapture log;
        {
            Collector h;
            RtpPsDemuxer d(1000, &h, on);
            ASSERT_EQ(0, d.rtp_ps_demuxer_init(96, "MP2P"));
            EXPECT_EQ(on, d.lost_rate() != nullptr);
            for (const auto &p : kept) d.rtp_demuxer_input(p.data(), (int)p.size());
            if (on) {
                EXPECT_EQ(d.lost_rate()->GetLastSeq() - d.lost_rate()->GetStartSeq(), 199);
            }
        }
        EXPECT_EQ(on ? 1u : 0u, log.count("deal_lost_rate2,rtp_lost_rate:10,")) << log.text().substr(0, 2000);
    }
}

// A picture coded in several slices (H.264) or slice segments (H.265) is
// one access unit: it leaves as one frame holding every NAL unit, whether
// the camera packs the frame in one PES packet or each NAL unit in one.
TEST(RtpPsDemuxer, EverySliceOfAPictureLeavesInOneFrame)
{
    const qorv::test::H264Params multi{320, 240, 25, 25, 2000, 4};
    struct Case {
        const char *name;
        bool hevc;
        bool pes_per_nal_unit;
    } cases[] = {{"h264, one PES a frame", false, false},
                 {"h264, one PES a NAL unit", false, true},
                 {"h265, one PES a frame", true, false},
                 {"h265, one PES a NAL unit", true, true}};
    for (const Case &c : cases) {
        const auto &video = c.hevc ? qorv::test::h265_frames(multi) : qorv::test::h264_frames(multi);
        ASSERT_GT(video.size(), 40u) << c.name;
        size_t slices = 0;
        for (const auto &u : qorv::test::h264_nal_units(video[1].data.data(), video[1].data.size())) {
            const uint8_t b = video[1].data[u.offset];
            slices += c.hevc ? ((b >> 1) & 0x3F) < 32 : (u.type == 1 || u.type == 5);
        }
        ASSERT_EQ(slices, 4u) << c.name << ": the source has four slices a picture";
        qorv::test::PsCameraOptions o;
        o.video_stream_type = c.hevc ? 0x24 : 0x1B;
        o.pes_per_nal_unit = c.pes_per_nal_unit;
        qorv::test::PsCamera cam(o);
        Collector h;
        RtpPsDemuxer d(1000, &h);
        ASSERT_EQ(0, d.rtp_ps_demuxer_init(96, "MP2P"));
        for (const auto &f : video) feed(d, cam.rtp_packets(f));
        // Every frame but the last, which ends with the next one.
        ASSERT_EQ(h.frames.size(), video.size() - 1) << c.name << ": one frame a picture";
        for (size_t i = 0; i < h.frames.size(); i++) {
            EXPECT_EQ(h.frames[i].key, video[i].key) << c.name << " " << i;
            EXPECT_EQ(h.frames[i].ts, video[i].timestamp_ms) << c.name << " " << i;
            EXPECT_TRUE(h.frames[i].data == video[i].data) << c.name << ": picture " << i << " is not whole ("
                                                           << h.frames[i].data.size() << " of "
                                                           << video[i].data.size() << " bytes)";
        }
    }
}
