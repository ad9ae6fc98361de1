// The elementary-stream demuxer over RTP: real H.264 / H.265 (one and
// several slices per picture), G.711 and AAC made by ffmpeg, packed by the
// stack's packers, fed in order, reordered, with a payload-type change, a
// loss and tight buffer caps; each access unit must come out whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "mpeg/mpeg-types.h"
#include "rtp/demux/rtp-es-demuxer.h"
#include "rtp/payload/rtp-payload.h"
#include "tests/support/test_media.h"
#include "tools/ps_camera/ps_camera.h"

using qorv::test::MediaFrame;
using qorv::test::MediaKind;

namespace {

using Bytes = std::vector<uint8_t>;
using Packets = std::vector<Bytes>;

struct Got {
    Bytes data;
    EsFrameKind kind;
    bool key;
    int codec;
    uint64_t ts;
    uint16_t width, height;
};

struct Collector : EsFrameSink {
    std::vector<Got> frames;
    int byes = 0;
    void on_es_frame(const EsFrameInfo &f) override
    {
        frames.push_back(Got{Bytes(f.data, f.data + f.bytes), f.kind, f.key, f.codec, f.timestamp_ms,
                             f.info->VideoInfo.width, f.info->VideoInfo.height});
    }
    void on_bye() override { byes++; }
};

struct PacketSink {
    Packets *out;
    static void *alloc(void *, int bytes) { return new uint8_t[(size_t)bytes]; }
    static void release(void *, void *p) { delete[] (uint8_t *)p; }
    static int packet(void *param, const void *data, int bytes, uint32_t, int)
    {
        auto *s = (PacketSink *)param;
        s->out->emplace_back((const uint8_t *)data, (const uint8_t *)data + bytes);
        return 0;
    }
};

// The frames packed with the stack's packer, one access unit or audio
// frame per input, RTP time = ms * clock / 1000 (starting high, so the
// 32-bit RTP time wraps within the stream).
Packets pack(const std::vector<MediaFrame> &frames, int pt, const char *name, int clock, int packet_size = 1434,
             std::vector<size_t> *frame_of = nullptr)
{
    Packets out;
    PacketSink ps{&out};
    rtp_payload_t h{&PacketSink::alloc, &PacketSink::release, &PacketSink::packet};
    rtp_packet_setsize(packet_size);
    rtp_payload_delegate_t *enc = rtp_payload_encode_create(pt, name, 65000, 0x1234, &h, &ps);
    rtp_packet_setsize(1434);
    EXPECT_NE(nullptr, enc);
    if (enc == nullptr) return out;
    const uint32_t base = 0xFFFFFFFFu - (uint32_t)clock;  // wraps after a second
    for (size_t i = 0; i < frames.size(); i++) {
        const size_t before = out.size();
        uint32_t ts = base + (uint32_t)(frames[i].timestamp_ms * (uint64_t)clock / 1000);
        EXPECT_EQ(0, rtp_payload_encode_input(enc, frames[i].data.data(), (int)frames[i].data.size(), ts));
        if (frame_of)
            for (size_t k = before; k < out.size(); k++) frame_of->push_back(i);
    }
    rtp_payload_encode_destroy(enc);
    return out;
}

// The NAL units of an Annex-B frame without delimiters, each as bytes.
std::vector<Bytes> nal_units(const Bytes &au, bool hevc)
{
    std::vector<Bytes> out;
    for (const auto &n : qorv::test::h264_nal_units(au.data(), au.size())) {
        const uint8_t h = au[n.offset];
        if (hevc ? ((h >> 1) & 0x3F) == 35 : (h & 0x1F) == 9) continue;
        Bytes b(au.begin() + (long)n.offset, au.begin() + (long)(n.offset + n.size));
        while (!b.empty() && b.back() == 0) b.pop_back();
        out.push_back(b);
    }
    return out;
}

bool is_sets(const Bytes &nal, bool hevc)
{
    int t = hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
    return hevc ? (t >= 32 && t <= 34) : (t == 7 || t == 8);
}

struct VideoCase {
    const char *name;
    bool hevc;
    int slices;
    int pt;
    const char *encoding;
    int packet_size;
    // Changes the packets on the way (reorder, loss, ...); may say which
    // source frames can no longer come out.
    std::function<void(Packets *, const std::vector<size_t> &frame_of, std::vector<bool> *lost)> mutate;
    std::function<void(RtpEsDemuxerOptions *)> options;
    bool strip_sets_after_first_key = false;
};

void run_video(const VideoCase &c)
{
    SCOPED_TRACE(c.name);
    qorv::test::H264Params p;
    p.slices = c.slices;
    p.duration_ms = 2000;
    std::vector<MediaFrame> frames = c.hevc ? qorv::test::h265_frames(p) : qorv::test::h264_frames(p);
    ASSERT_GT(frames.size(), 40u);
    // What each frame must come out as: its NAL units, with the parameter
    // sets of the stream in front of key frames.
    std::vector<std::vector<Bytes>> want;
    for (const auto &f : frames) want.push_back(nal_units(f.data, c.hevc));
    std::vector<MediaFrame> sent = frames;
    if (c.strip_sets_after_first_key) {
        bool first = true;
        for (size_t i = 0; i < sent.size(); i++) {
            if (!sent[i].key) continue;
            if (first) {
                first = false;
                continue;
            }
            Bytes out;
            for (const auto &n : nal_units(sent[i].data, c.hevc)) {
                if (is_sets(n, c.hevc)) continue;
                out.insert(out.end(), {0, 0, 0, 1});
                out.insert(out.end(), n.begin(), n.end());
            }
            sent[i].data = out;
        }
    }
    std::vector<size_t> frame_of;
    Packets pkts = pack(sent, c.pt, c.encoding, 90000, c.packet_size, &frame_of);
    ASSERT_FALSE(pkts.empty());
    std::vector<bool> lost(frames.size(), false);
    if (c.mutate) c.mutate(&pkts, frame_of, &lost);

    RtpEsDemuxerOptions o;
    if (c.options) c.options(&o);
    Collector sink;
    RtpEsDemuxer d(7, &sink, o);
    ASSERT_EQ(0, d.init(c.pt, 90000, c.encoding));
    for (const auto &pk : pkts) d.input(pk.data(), (int)pk.size());

    // Which source frames may come out: none from a loss until the next key.
    std::vector<size_t> expect;
    bool waiting = true;
    for (size_t i = 0; i < frames.size(); i++) {
        if (lost[i]) {
            waiting = true;
            continue;
        }
        if (frames[i].key) waiting = false;
        if (!waiting) expect.push_back(i);
    }
    ASSERT_EQ(expect.size(), sink.frames.size());
    const uint64_t t0 = sink.frames.empty() ? 0 : sink.frames[0].ts;
    for (size_t k = 0; k < expect.size(); k++) {
        const MediaFrame &f = frames[expect[k]];
        const Got &g = sink.frames[k];
        EXPECT_EQ(want[expect[k]], nal_units(g.data, c.hevc)) << "frame " << expect[k];
        EXPECT_EQ(f.key, g.key) << "frame " << expect[k];
        EXPECT_EQ(f.key ? ES_FRAME_KEY : ES_FRAME_VIDEO, g.kind);
        EXPECT_EQ(c.hevc ? PSI_STREAM_H265 : PSI_STREAM_H264, g.codec);
        // Monotonic across the RTP time's wrap, in the frames' own steps.
        EXPECT_EQ(f.timestamp_ms - frames[expect[0]].timestamp_ms, g.ts - t0) << "frame " << expect[k];
        EXPECT_EQ(320, g.width);
        EXPECT_EQ(240, g.height);
    }
}

}  // namespace

TEST(RtpEsDemuxer, VideoAccessUnitsComeOutWhole)
{
    auto swap_pairs = [](Packets *p, const std::vector<size_t> &, std::vector<bool> *) {
        for (size_t i = 0; i + 1 < p->size(); i += 2) std::swap((*p)[i], (*p)[i + 1]);
    };
    auto retype = [](Packets *p, const std::vector<size_t> &, std::vector<bool> *) {
        for (size_t i = p->size() / 2; i < p->size(); i++) (*p)[i][1] = (uint8_t)(((*p)[i][1] & 0x80) | 97);
    };
    auto lose_one = [](Packets *p, const std::vector<size_t> &frame_of, std::vector<bool> *lost) {
        // A packet of the 30th frame (a P frame inside the second GOP).
        for (size_t i = 0; i < p->size(); i++) {
            if (frame_of[i] == 30) {
                (*lost)[30] = true;
                p->erase(p->begin() + (long)i);
                return;
            }
        }
    };
    const std::vector<VideoCase> cases = {
        {"H.264 on payload type 108 is H.264 (the rtpmap decides)", false, 1, 108, "H264", 1434, nullptr, nullptr},
        {"H.264, four slices a picture, small packets, pairs swapped", false, 4, 96, "H264", 400, swap_pairs, nullptr},
        {"H.265 on payload type 99 is H.265", true, 1, 99, "H265", 1434, nullptr, nullptr},
        {"H.265 named HEVC, three slice segments", true, 3, 96, "HEVC", 600, nullptr, nullptr},
        {"a payload type change keeps the unpacker and every frame", false, 2, 96, "H264", 500, retype, nullptr},
        {"a lost packet drops its picture and what follows until a key frame", false, 1, 96, "H264", 700, lose_one,
         nullptr},
        {"key frames without parameter sets get the stored ones", false, 1, 96, "H264", 1434, nullptr, nullptr, true},
    };
    for (const auto &c : cases) run_video(c);
}

TEST(RtpEsDemuxer, CapsBoundWhatIsHeld)
{
    qorv::test::H264Params p;
    p.duration_ms = 2000;
    const auto &frames = qorv::test::h264_frames(p);
    ASSERT_FALSE(frames.empty());
    size_t biggest_key = 0;
    for (const auto &f : frames) {
        if (f.key && f.data.size() > biggest_key) biggest_key = f.data.size();
    }
    Packets pkts = pack(frames, 96, "H264", 90000);
    const struct {
        const char *name;
        size_t access_unit_limit, parameter_set_limit;
        bool video_expected;
    } cases[] = {
        {"an access unit cap below the key frames: nothing leaves, nothing grows", 1000, 65536, false},
        {"a parameter-set cap of 8 bytes keeps no sets, frames still leave", 10 * 1024 * 1024, 8, true},
        {"room for every key frame", biggest_key + 64, 65536, true},
    };
    for (const auto &c : cases) {
        RtpEsDemuxerOptions o;
        o.access_unit_limit = c.access_unit_limit;
        o.parameter_set_limit = c.parameter_set_limit;
        Collector sink;
        RtpEsDemuxer d(7, &sink, o);
        ASSERT_EQ(0, d.init(96, 90000, "H264"));
        for (const auto &pk : pkts) d.input(pk.data(), (int)pk.size());
        EXPECT_EQ(c.video_expected, !sink.frames.empty()) << c.name;
        for (const auto &g : sink.frames) {
            EXPECT_LE(g.data.size(), c.access_unit_limit) << c.name;
        }
        if (!c.video_expected) {
            EXPECT_TRUE(d.need_key_frame()) << c.name;
        }
    }
}

TEST(RtpEsDemuxer, AudioFrames)
{
    {
        SCOPED_TRACE("G.711 A-law: each packet one frame");
        const auto &g711 = qorv::test::g711a_frames();
        ASSERT_FALSE(g711.empty());
        Packets pkts = pack(g711, 8, "PCMA", 8000);
        Collector sink;
        RtpEsDemuxer d(7, &sink);
        ASSERT_EQ(0, d.init(8, 8000, "PCMA"));
        for (const auto &pk : pkts) d.input(pk.data(), (int)pk.size());
        ASSERT_EQ(g711.size(), sink.frames.size());
        for (size_t i = 0; i < g711.size(); i++) {
            EXPECT_EQ(g711[i].data, sink.frames[i].data) << i;
            EXPECT_EQ(ES_FRAME_AUDIO, sink.frames[i].kind);
            EXPECT_EQ(PSI_STREAM_AUDIO_G711A, sink.frames[i].codec);
            EXPECT_EQ(g711[i].timestamp_ms - g711[0].timestamp_ms, sink.frames[i].ts - sink.frames[0].ts) << i;
        }
        EXPECT_EQ(1u, d.encode_info().AudioInfo.codecType);
    }
    {
        SCOPED_TRACE("AAC over MPEG4-GENERIC: the ADTS header put back");
        qorv::test::AacParams ap;
        ap.sample_rate = 16000;
        ap.channels = 1;
        const auto &aac = qorv::test::aac_frames(ap);
        ASSERT_FALSE(aac.empty());
        Packets pkts = pack(aac, 97, "MPEG4-GENERIC", 16000);
        Collector sink;
        RtpEsDemuxer d(7, &sink);
        ASSERT_EQ(0, d.init(97, 16000, "mpeg4-generic"));
        d.set_aac(16000, 1);
        for (const auto &pk : pkts) d.input(pk.data(), (int)pk.size());
        ASSERT_EQ(aac.size(), sink.frames.size());
        for (size_t i = 0; i < aac.size(); i++) {
            qorv::test::AdtsHeader want, got;
            ASSERT_TRUE(qorv::test::parse_adts_header(aac[i].data.data(), aac[i].data.size(), &want));
            ASSERT_TRUE(qorv::test::parse_adts_header(sink.frames[i].data.data(), sink.frames[i].data.size(), &got));
            EXPECT_EQ(want.sample_rate_index, got.sample_rate_index);
            EXPECT_EQ(want.channels, got.channels);
            EXPECT_EQ(want.profile, got.profile);
            EXPECT_EQ(want.frame_length - want.header_length, got.frame_length - got.header_length);
            EXPECT_EQ(Bytes(aac[i].data.begin() + want.header_length, aac[i].data.end()),
                      Bytes(sink.frames[i].data.begin() + got.header_length, sink.frames[i].data.end()));
            EXPECT_EQ(PSI_STREAM_AAC, sink.frames[i].codec);
        }
        // The header of a 100-byte unit at 16000 Hz, mono.
        Bytes unit(100, 0x11);
        Packets one = pack({MediaFrame{MediaKind::AAC, unit, 5000, false}}, 97, "MPEG4-GENERIC", 16000);
        // A sequence far ahead: a new queue's worth of packets (four to start).
        Collector s2;
        RtpEsDemuxer d2(7, &s2);
        ASSERT_EQ(0, d2.init(97, 16000, "MPEG4-GENERIC"));
        d2.set_aac(16000, 1);
        for (int k = 0; k < 4; k++) {
            Bytes pk = one[0];
            pk[3] = (uint8_t)(pk[3] + k);
            d2.input(pk.data(), (int)pk.size());
        }
        ASSERT_FALSE(s2.frames.empty());
        const Bytes head(s2.frames[0].data.begin(), s2.frames[0].data.begin() + 7);
        EXPECT_EQ((Bytes{0xFF, 0xF1, 0x60, 0x40, 0x0D, 0x7F, 0xFC}), head);
    }
}

TEST(RtpEsDemuxer, UnknownEncodingAndRtcp)
{
    Collector sink;
    {
        RtpEsDemuxer d(7, &sink);
        EXPECT_EQ(-1, d.init(96, 90000, "VP8"));  // no frames are made of it here
    }
    RtpEsDemuxer d(7, &sink);
    ASSERT_EQ(0, d.init(96, 90000, "H264"));
    // RTCP is not queued: its type comes back.
    const uint8_t rr[] = {0x80, 201, 0, 1, 0, 0, 0, 1};
    Bytes bye = {0x81, 203, 0, 1, 0, 0, 0x12, 0x34};
    EXPECT_EQ(-1, d.input(rr, (int)sizeof(rr)));  // shorter than an RTP header
    Bytes sr = {0x80, 200, 0, 6, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(200, d.input(sr.data(), (int)sr.size()));
    Bytes compound = sr;
    compound.insert(compound.end(), bye.begin(), bye.end());
    EXPECT_EQ(200, d.input(compound.data(), (int)compound.size()));
    EXPECT_EQ(1, sink.byes);
}

// A bare program stream (a device that hands over its PS bytes as they
// come, no RTP) goes through the same store and demultiplexer: cut at odd
// places, the access units still come out whole, from the first key frame.
TEST(RtpEsDemuxer, BareProgramStreamInPieces)
{
    qorv::test::H264Params vp;
    vp.duration_ms = 2000;
    const auto &video = qorv::test::h264_frames(vp);
    qorv::test::PsCameraOptions opt;
    qorv::test::PsCamera cam(opt);
    Bytes ps;
    for (const auto &f : video) {
        Bytes one = cam.ps_pack(f);
        ps.insert(ps.end(), one.begin(), one.end());
    }
    Collector sink;
    RtpEsDemuxer d(1, &sink);
    ASSERT_EQ(d.init(99, 90000, "MP2P"), 0);
    for (size_t off = 0, step = 1; off < ps.size(); off += step, step = step * 7 % 3001 + 1)
        ASSERT_EQ(d.input_ps(ps.data() + off, std::min(step, ps.size() - off)), 0);
    // The last frame waits for the next pack header to be known complete.
    ASSERT_GE(sink.frames.size(), video.size() - 1);
    EXPECT_TRUE(sink.frames[0].key);
    for (size_t i = 0; i + 1 < video.size(); i++) {
        EXPECT_EQ(sink.frames[i].data, video[i].data) << i;
        EXPECT_EQ(sink.frames[i].ts, video[i].timestamp_ms) << i;
    }
    EXPECT_EQ(sink.frames[0].width, 320);
    // Only a program-stream demuxer takes PS bytes.
    RtpEsDemuxer h264(1, &sink);
    ASSERT_EQ(h264.init(96, 90000, "H264"), 0);
    EXPECT_EQ(h264.input_ps(ps.data(), ps.size()), -1);
    EXPECT_EQ(d.input_ps(nullptr, 10), -1);
}

namespace {

// One RTP packet of payload type `pt` carrying `payload` as it stands.
Bytes rtp(uint16_t seq, uint32_t ts, bool marker, const Bytes &payload, uint8_t pt = 96)
{
    Bytes p = {0x80,
               (uint8_t)(pt | (marker ? 0x80 : 0)),
               (uint8_t)(seq >> 8),
               (uint8_t)seq,
               (uint8_t)(ts >> 24),
               (uint8_t)(ts >> 16),
               (uint8_t)(ts >> 8),
               (uint8_t)ts,
               0x01,
               0x02,
               0x03,
               0x04};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// An AAC unit in an RFC 3640 packet (one 16-bit AU header: 13-bit size).
Bytes aac_payload(const Bytes &unit)
{
    Bytes p = {0x00, 0x10, (uint8_t)(unit.size() >> 5), (uint8_t)((unit.size() & 0x1F) << 3)};
    p.insert(p.end(), unit.begin(), unit.end());
    return p;
}

Bytes annex_b(std::initializer_list<Bytes> nals)
{
    Bytes out;
    for (const auto &n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

struct Frame {
    Bytes data;
    bool key;
    bool lost;
    uint32_t rtp_ts;
};

struct FrameCollector : EsFrameSink {
    std::vector<Frame> frames;
    std::vector<std::pair<int, int>> notes;
    void on_es_frame(const EsFrameInfo &f) override
    {
        frames.push_back(Frame{Bytes(f.data, f.data + f.bytes), f.key, f.lost, f.rtp_timestamp});
    }
    void on_event(int note, int value) override { notes.emplace_back(note, value); }
};

const Bytes kSps = {0x67, 0x42, 0x00, 0x1E, 0xAB};
const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};
const Bytes kSdpSps = {0x67, 0x42, 0x00, 0x1F, 0xCD};  // the SDP's sets differ from the stream's
const Bytes kSdpPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21};
const Bytes kIdrB = {0x65, 0x00, 0x42, 0x43};
const Bytes kP1a = {0x41, 0x9A, 0x01};
const Bytes kP2 = {0x41, 0x9A, 0x02};
const Bytes kPa = {0x41, 0x9A, 0x0A};
const Bytes kPb = {0x41, 0x00, 0x0B};

}  // namespace

// What an owner of the demuxer chooses (RtpEsDemuxerOptions and the SDP's
// parameters), shown on packets fed in order without the demuxer's own
// queue, as the RTSP client feeds them.
TEST(RtpEsDemuxer, OwnerOptions)
{
    auto keep = [](RtpEsDemuxerOptions *o) {
        o->hold_until_key = false;
        o->stream_parameter_sets = false;
    };
    // Pictures 0 (IDR with its sets), 3000 (two slices, the second lost),
    // 6000 (P) and 9000 (IDR without sets).
    const Packets lossy = {rtp(1, 0, false, kSps), rtp(2, 0, false, kPps), rtp(3, 0, true, kIdr),
                           rtp(4, 3000, false, kP1a), rtp(6, 6000, true, kP2), rtp(7, 9000, true, kIdr)};
    const Bytes key0 = annex_b({kSps, kPps, kIdr});
    const Bytes sdp_sets = annex_b({kSdpSps, kSdpPps});
    // The AudioSpecificConfig of AAC Main (object type 1) at 48 kHz, stereo.
    const Bytes main_config = {0x09, 0x90};
    const Bytes unit(100, 0x11);
    Bytes adts_main = {0xFF, 0xF1, 0x0C, 0x80, 0x0D, 0x7F, 0xFC};
    adts_main.insert(adts_main.end(), unit.begin(), unit.end());
    Bytes adts_lc = {0xFF, 0xF1, 0x4C, 0x80, 0x0D, 0x7F, 0xFC};
    adts_lc.insert(adts_lc.end(), unit.begin(), unit.end());
    const Bytes g726(40, 0x5A);

    const struct {
        const char *name;
        std::function<void(RtpEsDemuxerOptions *)> options;
        int pt;
        int clock;
        const char *encoding;
        std::function<void(RtpEsDemuxer &)> prepare;
        Packets packets;
        std::vector<Frame> want;
    } cases[] = {
        {"a damaged picture is dropped, and what follows until a key frame (the default)", nullptr, 96, 90000, "H264",
         nullptr, lossy, {{key0, true, false, 0}, {key0, true, true, 9000}}},
        {"a damaged picture is kept with its loss said, nothing waits for a key frame", keep, 96, 90000, "H264",
         nullptr, lossy,
         {{key0, true, false, 0},
          {annex_b({kP1a}), false, true, 3000},
          {annex_b({kP2}), false, false, 6000},
          {annex_b({kIdr}), true, false, 9000}}},
        {"the SDP's parameter sets go before the first IDR, not before one with its own", keep, 96, 90000, "H264",
         [&](RtpEsDemuxer &d) { d.set_parameter_sets(sdp_sets.data(), sdp_sets.size()); },
         {rtp(1, 0, true, kIdr), rtp(2, 3000, true, kP2), rtp(3, 6000, false, kSps), rtp(4, 6000, false, kPps),
          rtp(5, 6000, true, kIdr), rtp(6, 9000, true, kIdr)},
         {{annex_b({kSdpSps, kSdpPps, kIdr}), true, false, 0},
          {annex_b({kP2}), false, false, 3000},
          {key0, true, false, 6000},
          {annex_b({kSdpSps, kSdpPps, kIdr}), true, false, 9000}}},
        {"the stream's own sets replace the SDP's when the options say so", nullptr, 96, 90000, "H264",
         [&](RtpEsDemuxer &d) { d.set_parameter_sets(sdp_sets.data(), sdp_sets.size()); },
         {rtp(1, 0, true, kIdr), rtp(2, 3000, false, kSps), rtp(3, 3000, false, kPps), rtp(4, 3000, true, kIdr),
          rtp(5, 6000, true, kIdr)},
         {{annex_b({kSdpSps, kSdpPps, kIdr}), true, false, 0},
          {key0, true, false, 3000},
          {key0, true, false, 6000}}},
        {"a server that marks every slice: pictures end at a new time stamp from then on", keep, 96, 90000, "H264",
         nullptr,
         {rtp(1, 0, false, kSps), rtp(2, 0, false, kPps), rtp(3, 0, true, kIdr), rtp(4, 0, true, kIdrB),
          rtp(5, 3000, true, kPa), rtp(6, 3000, true, kPb), rtp(7, 6000, true, kP2)},
         {{key0, true, false, 0}, {annex_b({kIdrB}), true, true, 0}, {annex_b({kPa, kPb}), false, false, 3000}}},
        {"AAC with a config that is not AAC LC: the ADTS header says its object type", nullptr, 97, 48000,
         "mpeg4-generic", [&](RtpEsDemuxer &d) { ASSERT_TRUE(d.set_aac_config(main_config.data(), main_config.size())); },
         {rtp(1, 1024, true, aac_payload(unit), 97)}, {{adts_main, false, false, 1024}}},
        {"AAC with a rate and channels only: AAC LC", nullptr, 97, 48000, "mpeg4-generic",
         [](RtpEsDemuxer &d) { d.set_aac(48000, 2); }, {rtp(1, 1024, true, aac_payload(unit), 97)},
         {{adts_lc, false, false, 1024}}},
        {"another audio format on a dynamic type: one frame per packet", [](RtpEsDemuxerOptions *o) { o->other_audio = true; },
         97, 8000, "G726-32", nullptr, {rtp(1, 160, false, g726, 97), rtp(2, 320, false, g726, 97)},
         {{g726, false, false, 160}, {g726, false, false, 320}}},
        {"a format the table does not know: the sample format's one frame per packet",
         [](RtpEsDemuxerOptions *o) { o->other_audio = true; }, 98, 16000, "L16", nullptr,
         {rtp(9, 320, false, g726, 98)}, {{g726, false, false, 320}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RtpEsDemuxerOptions o;
        o.own_queue = false;
        if (c.options) c.options(&o);
        FrameCollector sink;
        RtpEsDemuxer d(7, &sink, o);
        ASSERT_EQ(0, d.init(c.pt, c.clock, c.encoding));
        if (c.prepare) c.prepare(d);
        for (const auto &p : c.packets) d.unpack(p.data(), (int)p.size());
        ASSERT_EQ(c.want.size(), sink.frames.size());
        for (size_t i = 0; i < c.want.size(); i++) {
            EXPECT_EQ(c.want[i].data, sink.frames[i].data) << "frame " << i;
            EXPECT_EQ(c.want[i].key, sink.frames[i].key) << "frame " << i;
            EXPECT_EQ(c.want[i].lost, sink.frames[i].lost) << "frame " << i;
            EXPECT_EQ(c.want[i].rtp_ts, sink.frames[i].rtp_ts) << "frame " << i;
        }
        // Without a queue of its own the demuxer sends no receiver reports.
        uint8_t rr[256];
        EXPECT_EQ(0, d.rtcp_report(rr, (int)sizeof(rr)));
    }
    // Other audio formats only when the owner takes them.
    FrameCollector sink;
    RtpEsDemuxer d(7, &sink);
    EXPECT_EQ(-1, d.init(97, 8000, "G726-32"));
}

// The notes on a stream's start: a unit before the first parameter sets,
// and a fragment dropped because its unit's start was lost; each once.
TEST(RtpEsDemuxer, StreamStartNotes)
{
    RtpEsDemuxerOptions o;
    o.own_queue = false;
    o.hold_until_key = false;
    FrameCollector sink;
    RtpEsDemuxer d(7, &sink, o);
    ASSERT_EQ(0, d.init(96, 90000, "H264"));
    const Bytes fu_middle = {0x7C, 0x05, 0x11, 0x22};  // FU-A of an IDR, neither start nor end
    for (const Bytes &p : {rtp(1, 0, true, kP2), rtp(2, 3000, false, fu_middle), rtp(3, 3000, false, fu_middle),
                           rtp(4, 6000, true, kP1a)})
        d.unpack(p.data(), (int)p.size());
    const std::vector<std::pair<int, int>> want = {{ES_NOTE_FIRST_NOT_KEY, 1}, {ES_NOTE_START_DISCARDED, 0}};
    EXPECT_EQ(want, sink.notes);
    // The P slice before the sets is handed on (nothing waits); the
    // fragments of the picture whose start was lost make no frame.
    ASSERT_EQ(2u, sink.frames.size());
    EXPECT_EQ(annex_b({kP2}), sink.frames[0].data);
    EXPECT_EQ(annex_b({kP1a}), sink.frames[1].data);
}

// ONVIF metadata ("vnd.onvif.metadata"): the packets of one XML document
// (one time stamp, the last one marked) come out as one metadata frame; a
// document whose marked packet never came is dropped and the loss said
// with the next one; a document over the access-unit cap is dropped.
TEST(RtpEsDemuxer, OnvifMetadataDocuments)
{
    struct Doc {
        std::string text;
        EsFrameKind kind;
        bool lost;
        uint64_t ts;
    };
    struct Sink : EsFrameSink {
        std::vector<Doc> docs;
        void on_es_frame(const EsFrameInfo &f) override
        {
            docs.push_back(Doc{std::string(f.data, f.data + f.bytes), f.kind, f.lost, f.timestamp_ms});
        }
    } sink;
    RtpEsDemuxerOptions o;
    o.own_queue = false;
    o.access_unit_limit = 70;
    RtpEsDemuxer d(7, &sink, o);
    ASSERT_EQ(0, d.init(107, 90000, "vnd.onvif.metadata"));
    auto text = [](const std::string &s) { return Bytes(s.begin(), s.end()); };
    const std::string a1 = "<tt:MetadataStream><tt:Event>", a2 = "motion</tt:Event></tt:MetadataStream>";
    const std::string b = "<tt:MetadataStream/>", cut = "<tt:MetadataStream><tt:Ev";
    const std::string big(80, 'x');
    for (const Bytes &p : {rtp(1, 9000, false, text(a1)), rtp(2, 9000, true, text(a2)),
                           rtp(3, 18000, false, text(cut)),  // its end never comes
                           rtp(4, 27000, true, text(b)), rtp(5, 36000, true, text(big)),  // over the cap
                           rtp(6, 45000, true, text(b))})
        d.unpack(p.data(), (int)p.size());
    ASSERT_EQ(3u, sink.docs.size());
    EXPECT_EQ(a1 + a2, sink.docs[0].text);
    EXPECT_FALSE(sink.docs[0].lost);
    EXPECT_EQ(b, sink.docs[1].text);
    EXPECT_TRUE(sink.docs[1].lost);
    EXPECT_EQ(b, sink.docs[2].text);
    EXPECT_TRUE(sink.docs[2].lost);
    for (const Doc &doc : sink.docs) EXPECT_EQ(ES_FRAME_METADATA, doc.kind);
    EXPECT_EQ(200u, sink.docs[1].ts - sink.docs[0].ts);
    EXPECT_EQ(200u, sink.docs[2].ts - sink.docs[1].ts);
    EXPECT_FALSE(d.assembling());
}
