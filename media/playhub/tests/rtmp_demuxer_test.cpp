// The payload demuxer of publishing RTMP clients: FLV tags written by the
// real ffmpeg (-f flv) go in, Tolm talk frames in the device's talk format
// come out; published video is parsed and checked; hostile tags are refused
// without a write past any buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "muxer_test_util.h"
#include "rtmp/rtmp_kernel_stream.h"
#include "rtmp/rtmp_payload_demuxer.h"
#include "rtmp/rtmp_protocol_amf0.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tolm/tolm_message.h"
#include "transcode/g711_acc_transcoder_manager.h"

using namespace qorv::test;
using muxtest::FlvTag;

namespace {

using Bytes = std::vector<uint8_t>;

// The connection's side: keeps every Tolm message the demuxer sends.
class Sink : public RtmpTalkSink {
public:
    // Copies the bytes, so nothing here depends on how long the demuxer's buffer lives. msgs and
    // tags grow by one together: tags[i] belongs to msgs[i], and so to frames()[i]. A test that
    // needs this pairing after a clear must clear both.
    int send_to_dev(char *data, int len, int, int tag) override
    {
        msgs.emplace_back(data, data + len);
        tags.push_back(tag);
        return 0;
    }
    // The talk frames, decoded.
    struct Frame {
        uint32_t type;
        ZuqAudioInfo audio;
        uint32_t info_type;
        Bytes data;
        uint64_t ts;
    };
    // Decodes all stored messages again on each call, so the result is a snapshot. A message that
    // fails to decode marks the test as failed but still yields an entry, which keeps the indexes
    // in step with tags.
    std::vector<Frame> frames() const
    {
        std::vector<Frame> out;
        for (const auto &m : msgs) {
            TolmFrameData f;
            EXPECT_TRUE(f.decoder(m.data(), (int)m.size()));
            Frame fr;
            fr.type = f.get_frame_type();
            fr.audio = f.get_encoder_info().AudioInfo;
            fr.info_type = f.get_encoder_info().infoType;
            // The payload is copied because f ends with each pass of the loop while the Frame is
            // returned.
            fr.data.assign(f.get_frame_info().pData, f.get_frame_info().pData + f.get_frame_info().frameLen);
            fr.ts = f.get_frame_info().timestamp;
            out.push_back(fr);
        }
        return out;
    }
    std::vector<std::vector<char>> msgs;
    std::vector<int> tags;
};

// Builds a tag from header bytes and payload, as in cat({{0x72}, samples}). Parts are copied in
// order and an empty part adds nothing.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Takes the bytes by value, which gives the demuxer a writable copy of its own and leaves the
// caller's data unchanged. An empty vector becomes a null pointer with length 0. The result is the
// demuxer's own return code.
int demux(RtmpMediaCodec &c, int kind, Bytes b, unsigned long ts = 0)
{
    char *p = b.empty() ? nullptr : reinterpret_cast<char *>(b.data());
    switch (kind) {
    case 0:
        return c.audio_aac_demux(p, (int)b.size(), ts);
    case 1:
        return c.audio_pcm_demux(p, (int)b.size(), ts);
    case 2:
        return c.video_avc_demux(p, (int)b.size(), ts);
    default:
        return c.video_hevc_demux(p, (int)b.size(), ts);
    }
}
enum { AAC = 0, PCM = 1, AVC = 2, HEVC = 3 };

// G.711 A-law to linear (ITU-T G.711).
int alaw_to_linear(uint8_t a)
{
    // A-law is sent with every other bit inverted; the XOR undoes that. What remains is a sign
    // bit, three segment bits and four step bits.
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    int seg = (a & 0x70) >> 4;
    // Segment 0 is linear, with 8 as half a step. Higher segments add the implied leading bit
    // (0x100) and the half step, then double per segment. 0xD5 becomes 0x80 and gives +8; 0x2A
    // becomes 0x7F, segment 7, and gives -((240 + 264) << 6) = -32256.
    if (seg == 0) t += 8;
    else if (seg == 1) t += 0x108;
    else t = (t + 0x108) << (seg - 1);
    return (a & 0x80) ? t : -t;
}

// Zero crossings per second of A-law samples at 8000 Hz.
double crossings_per_second(const Bytes &alaw)
{
    int n = 0;
    int prev = 0;
    for (uint8_t b : alaw) {
        int v = alaw_to_linear(b);
        if (v == 0) continue;
        if (prev != 0 && ((prev < 0) != (v < 0))) ++n;
        prev = v;
    }
    return alaw.empty() ? 0 : n * 8000.0 / (double)alaw.size();
}

// An FLV file made by ffmpeg at test time; its tags.
std::vector<FlvTag> ffmpeg_flv(const TempDir &dir, const std::string &name, const std::string &args)
{
    std::string path = dir.file(name + ".flv");
    int rc = run_command("ffmpeg -nostdin -v error -y " + args + " -f flv " + path);
    EXPECT_EQ(rc, 0) << args;
    return muxtest::read_flv(read_file(path));
}

// Feeds the audio and video tags of an FLV file as the connection does.
struct FeedResult {
    int audio_tags = 0;
    int video_tags = 0;
    int failures = 0;
};
// Picks the demuxer from the first bytes of each tag. Tags other than audio (8) and video (9) are
// skipped, script data included, so onMetaData never reaches the codec here and all it learns
// comes from the media tags.
FeedResult feed(RtmpMediaCodec &c, std::vector<FlvTag> &tags)
{
    FeedResult r;
    for (auto &t : tags) {
        char *p = reinterpret_cast<char *>(t.body.data());
        int n = (int)t.body.size();
        int ret = 0;
        if (t.type == 8) {
            ++r.audio_tags;
            ret = VrxFlvCodec::audio_is_aac(p, n) ? c.audio_aac_demux(p, n, t.timestamp)
                                                  : c.audio_pcm_demux(p, n, t.timestamp);
        } else if (t.type == 9) {
            ++r.video_tags;
            ret = VrxFlvCodec::video_is_h264(p, n) ? c.video_avc_demux(p, n, t.timestamp)
                                                   : c.video_hevc_demux(p, n, t.timestamp);
        }
        // Only negative results count as failures; zero and positive codes pass.
        if (ret < 0) ++r.failures;
    }
    return r;
}

// ------------------------------------------------------------- real ffmpeg

TEST(RtmpDemuxRealMedia, PublishedAudioReachesTheDeviceAsALaw)
{
    TempDir dir("demux");
    struct Case {
        const char *name;
        const char *codec;
        // The FLV SoundFormat, the upper four bits of an audio tag's first byte: 10 is AAC, 7
        // A-law, 8 mu-law and 3 little-endian PCM.
        int sound_format;
    } cases[] = {
        {"aac", "-c:a aac -ar 16000", 10},
        {"alaw", "-c:a pcm_alaw -ar 8000", 7},
        {"mulaw", "-c:a pcm_mulaw -ar 8000", 8},
        {"pcm", "-c:a pcm_s16le -ar 8000", 3},
    };
    for (const auto &c : cases) {
        // The tone is generated at 8000 Hz, but the AAC case encodes at 16000 Hz, so that case
        // also needs resampling on the way back to the device's 8000 Hz.
        std::vector<FlvTag> tags = ffmpeg_flv(
            dir, c.name, std::string("-f lavfi -i sine=frequency=1000:sample_rate=8000 -t 2 -ac 1 ") + c.codec);
        ASSERT_FALSE(tags.empty()) << c.name;
        // Sink and codec are new for each case, so no transcoder or sequence header carries over.
        // The sink is declared first and so outlives the codec that holds its address.
        Sink sink;
        RtmpMediaCodec codec(&sink, 77);
        FeedResult r = feed(codec, tags);
        EXPECT_GT(r.audio_tags, 10) << c.name;
        EXPECT_EQ(r.failures, 0) << c.name;
        EXPECT_EQ(codec.get_sound_format(), c.sound_format) << c.name;

        std::vector<Sink::Frame> frames = sink.frames();
        ASSERT_FALSE(frames.empty()) << c.name;
        Bytes alaw;
        uint64_t last_ts = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            const auto &f = frames[i];
            EXPECT_EQ(sink.tags[i], TOLM_MESSAGE_TYPE_ZUQ_FRAME_FRAME);
            EXPECT_EQ(f.type, (uint32_t)FRAME_TYPE_A);
            EXPECT_EQ(f.info_type & ZUQ_INFO_AUDIO, ZUQ_INFO_AUDIO);
            EXPECT_EQ(f.audio.codecType, 1u);
            EXPECT_EQ(f.audio.sampleRate, 2u);  // index of 8000 Hz
            EXPECT_EQ(f.audio.channelNum, 1u);
            EXPECT_EQ(f.audio.bitWidth, 2u);
            // Equal timestamps are allowed, going back is not. Starting from 0 lets the first
            // frame pass with any value.
            EXPECT_GE(f.ts, last_ts);
            last_ts = f.ts;
            alaw.insert(alaw.end(), f.data.begin(), f.data.end());
        }
        // Two seconds of 8 kHz audio (AAC adds its encoder's priming and
        // last-frame padding), and the 1 kHz tone: about 2000 zero
        // crossings a second.
        EXPECT_GT(alaw.size(), 14000u) << c.name;
        EXPECT_LE(alaw.size(), 17000u) << c.name;
        // The tolerance is 3 percent. Audio sent at the wrong rate falls far outside it: 16 kHz
        // samples labelled as 8 kHz would measure about 1000.
        EXPECT_NEAR(crossings_per_second(alaw), 2000.0, 60.0) << c.name;
    }
}

TEST(RtmpDemuxRealMedia, ALawIsPassedThroughUnchanged)
{
    TempDir dir("demux");
    std::vector<FlvTag> tags =
        ffmpeg_flv(dir, "alaw", "-f lavfi -i sine=frequency=1000:sample_rate=8000 -t 1 -ac 1 -c:a pcm_alaw");
    Sink sink;
    RtmpMediaCodec codec(&sink, 77);
    Bytes published;
    for (auto &t : tags) {
        if (t.type != 8) continue;
        // The first body byte is the FLV audio header; the rest are the samples.
        published.insert(published.end(), t.body.begin() + 1, t.body.end());
        ASSERT_EQ(demux(codec, PCM, t.body, t.timestamp), 0);
    }
    Bytes got;
    for (const auto &f : sink.frames()) got.insert(got.end(), f.data.begin(), f.data.end());
    // Compares the joined bytes, so the demuxer is free to cut the audio into frames of other
    // sizes than the tags had.
    EXPECT_EQ(got, published);
}

TEST(RtmpDemuxRealMedia, TalkTargetAac)
{
    TempDir dir("demux");
    std::vector<FlvTag> tags =
        ffmpeg_flv(dir, "alaw", "-f lavfi -i sine=frequency=1000:sample_rate=8000 -t 2 -ac 1 -c:a pcm_alaw");
    Sink sink;
    RtmpMediaCodec codec(&sink, 77);
    // Codec type, rate in Hz, channels and bits per sample. The frames carry the rate as an index
    // instead, where 16000 Hz is 4. The call comes before the first tag so that all the audio goes
    // to the AAC target.
    codec.set_talk_info(4, 16000, 1, 16);
    FeedResult r = feed(codec, tags);
    EXPECT_EQ(r.failures, 0);
    std::vector<Sink::Frame> frames = sink.frames();
    // 2 s at 16 kHz is 31 frames of 1024 samples; the encoder keeps a
    // little back.
    EXPECT_GE(frames.size(), 25u);
    EXPECT_LE(frames.size(), 33u);
    for (const auto &f : frames) {
        EXPECT_EQ(f.audio.codecType, 4u);
        EXPECT_EQ(f.audio.sampleRate, 4u);
        EXPECT_EQ(f.audio.channelNum, 1u);
        EXPECT_FALSE(f.data.empty());
    }
}

TEST(RtmpDemuxRealMedia, PublishedH264IsParsedButNotPassedOn)
{
    TempDir dir("demux");
    std::vector<FlvTag> tags =
        ffmpeg_flv(dir, "h264", "-f lavfi -i testsrc=size=352x288:rate=25 -t 2 -c:v libx264 -pix_fmt yuv420p -an");
    Sink sink;
    RtmpMediaCodec codec(&sink, 77);
    FeedResult r = feed(codec, tags);
    EXPECT_GE(r.video_tags, 51);  // the sequence header, 50 frames (and ffmpeg's end-of-sequence tag)
    EXPECT_EQ(r.failures, 0);
    EXPECT_TRUE(sink.msgs.empty());
    // The feed drops script tags, so the codec id, picture size and frame rate checked here can
    // come only from the video tags themselves.
    EXPECT_EQ(codec.get_video_codec_id(), 7);
    EXPECT_EQ(codec.get_published_info().VideoInfo.codecType, 1u);
    EXPECT_EQ(codec.get_published_info().VideoInfo.width, 352);
    EXPECT_EQ(codec.get_published_info().VideoInfo.height, 288);
    // The rate is kept as a fraction: 2500 / 100 is 25 frames a second.
    EXPECT_EQ(codec.get_published_info().VideoInfo.frameRateNum, 2500u);
    EXPECT_EQ(codec.get_published_info().VideoInfo.frameRateDen, 100u);
    const Bytes &annexb = codec.get_avc_annexb();
    ASSERT_GT(annexb.size(), 10u);
    // A four-byte start code followed by 0x67, whose low five bits are 7, the SPS. The parameter
    // sets are thus kept in Annex-B form, not with the length prefixes they had in the tag.
    EXPECT_EQ(Bytes(annexb.begin(), annexb.begin() + 5), Bytes({0, 0, 0, 1, 0x67}));
    // Each NAL unit was complete within its tag, so nothing waits for more data.
    EXPECT_EQ(codec.get_pending_video_bytes(), 0);
}

// The NAL units of an Annex-B buffer (3- and 4-byte start codes).
std::vector<Bytes> nal_units(const Bytes &es)
{
    std::vector<Bytes> out;
    for (const auto &n : h264_nal_units(es.data(), es.size())) {
        out.emplace_back(es.begin() + (long)n.offset, es.begin() + (long)(n.offset + n.size));
    }
    return out;
}

TEST(RtmpDemuxRealMedia, PublishedH265SequenceHeaderGivesThePictureSize)
{
    TempDir dir("demux");
    std::string path = dir.file("v.hevc");
    ASSERT_EQ(run_command("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=640x360:rate=25 -t 1 -c:v libx265 "
                          "-x265-params log-level=none -pix_fmt yuv420p -f hevc " +
                          path),
              0);
    std::string raw = read_file(path);
    std::vector<Bytes> nals = nal_units(Bytes(raw.begin(), raw.end()));
    ASSERT_GT(nals.size(), 4u);
    // VPS, SPS and PPS as the sequence header, then the frames.
    Bytes seq = {0x1D, 10};
    size_t i = 0;
    for (; i < nals.size(); ++i) {
        // The H.265 unit type is in bits 1 to 6 of the first byte: 0x40 gives 32 (VPS), 0x42 gives
        // 33 (SPS) and 0x44 gives 34 (PPS). The first unit of another type ends the header, and i
        // stays there for the frame loop below.
        int type = (nals[i][0] >> 1) & 0x3F;
        if (type != 32 && type != 33 && type != 34) break;
        seq = cat({seq, {0, 0, 0, 1}, nals[i]});
    }
    Sink sink;
    RtmpMediaCodec codec(&sink, 77);
    ASSERT_EQ(demux(codec, HEVC, seq), 0);
    EXPECT_EQ(codec.get_video_codec_id(), 13);
    EXPECT_EQ(codec.get_published_info().VideoInfo.codecType, 2u);
    EXPECT_EQ(codec.get_published_info().VideoInfo.width, 640);
    EXPECT_EQ(codec.get_published_info().VideoInfo.height, 360);
    int frames = 0;
    for (; i < nals.size(); ++i) {
        int type = (nals[i][0] >> 1) & 0x3F;
        // Types above 31 carry no picture data, such as SEI, and are left out of the tags.
        if (type > 31) continue;
        // Types 16 to 31 are random access pictures and get kind 12, the others 11. The payload
        // keeps its start code, where an AVC tag would have a length.
        Bytes tag = cat({{0x1D, (uint8_t)(type >= 16 ? 12 : 11)}, {0, 0, 0, 1}, nals[i]});
        ASSERT_EQ(demux(codec, HEVC, tag), 0);
        ++frames;
    }
    // One second at 25 frames a second gives 25 pictures, each with at least one slice unit.
    EXPECT_GT(frames, 20);
    EXPECT_TRUE(sink.msgs.empty());
}

// ------------------------------------------------------------- audio edges

TEST(RtmpDemuxAudio, AacSequenceHeader)
{
    Sink sink;
    RtmpMediaCodec codec(&sink, 77);
    // AAC LC, 44100 Hz (index 4), channel configuration 2.
    ASSERT_EQ(demux(codec, AAC, {0xAF, 0x00, 0x12, 0x10}), 0);
    // In bits, 0x12 0x10 is 00010 0100 0010 000: object type 2, frequency index 4, two channels.
    EXPECT_EQ(codec.get_sample_rate(), 44100);
    // The device's rate index has its own numbering: 44100 Hz is 9 here but 4 in the AAC header.
    EXPECT_EQ(codec.get_published_info().AudioInfo.sampleRate, 9u);
    EXPECT_EQ(codec.get_published_info().AudioInfo.channelNum, 2u);
    EXPECT_EQ(codec.get_published_info().AudioInfo.codecType, 4u);
    EXPECT_EQ(codec.get_aac_channels(), 2);
    EXPECT_EQ(codec.get_aac_config(), Bytes({0x12, 0x10}));
    G711AccTranscoderManager *t = codec.get_transcoder();
    ASSERT_NE(t, nullptr);
    unsigned char cfg[16];
    // Goes in as the size of cfg and comes back as the number of bytes written, which the
    // comparison below relies on.
    int len = sizeof(cfg);
    ASSERT_EQ(t->get_acc_extradata(cfg, len), 0);
    EXPECT_EQ(Bytes(cfg, cfg + len), Bytes({0x12, 0x10}));

    // The same header again keeps the transcoder.
    ASSERT_EQ(demux(codec, AAC, {0xAF, 0x00, 0x12, 0x10}), 0);
    EXPECT_EQ(codec.get_transcoder(), t);

    // Broken headers fail and keep the transcoder and the configuration.
    struct Bad {
        const char *name;
        // The first five bits are the object type, the next four the frequency index. 0x02 starts
        // with 00000 (type 0) and 0xFA with 11111 (type 31); 0x17 0x90 reads 00010 1111 0010,
        // which is type 2 with index 15.
        Bytes tag;
    } bad[] = {
        {"object type 0", {0xAF, 0x00, 0x02, 0x10}},
        {"object type 31", {0xAF, 0x00, 0xFA, 0x10}},
        {"one byte", {0xAF, 0x00, 0x12}},
        {"no packet type", {0xAF}},
        {"reserved frequency index", {0xAF, 0x00, 0x17, 0x90}},
    };
    for (const auto &b : bad) {
        // All the bad headers go to the same codec, so this also shows that one refusal does not
        // affect the next.
        EXPECT_EQ(demux(codec, AAC, b.tag), -1) << b.name;
        EXPECT_EQ(codec.get_transcoder(), t) << b.name;
        EXPECT_EQ(codec.get_aac_config(), Bytes({0x12, 0x10})) << b.name;
    }
    EXPECT_TRUE(sink.msgs.empty());
    // Other packet types are ignored.
    EXPECT_EQ(demux(codec, AAC, {0xAF, 0x05, 0x01}), 0);
}

TEST(RtmpDemuxAudio, RawAacBeforeItsSequenceHeaderFails)
{
    Sink sink;
    RtmpMediaCodec codec(&sink, 77);
    // Packet type 1 is raw AAC. Without the configuration from packet type 0 it cannot be decoded,
    // so the tag is refused and not kept for later.
    EXPECT_EQ(demux(codec, AAC, {0xAF, 0x01, 0x21, 0x10, 0x05}), -1);
    EXPECT_TRUE(sink.msgs.empty());
}

TEST(RtmpDemuxAudio, ALawTagReachesAnALawDeviceUnchanged)
{
    Sink sink;
    RtmpMediaCodec codec(&sink, 77);
    Bytes samples(160);
    // As 7 is odd, the 160 values are all different modulo 256, so a lost, repeated or swapped
    // sample shows up in the comparison.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = (uint8_t)(0xD5 ^ (i * 7));
    ASSERT_EQ(demux(codec, PCM, cat({{0x72}, samples}), 1234), 0);
    std::vector<Sink::Frame> frames = sink.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, samples);
    EXPECT_EQ(frames[0].audio.codecType, 1u);
    EXPECT_EQ(codec.get_published_info().AudioInfo.codecType, 1u);
    EXPECT_EQ(codec.get_published_info().AudioInfo.sampleRate, 2u);
    EXPECT_EQ(codec.get_published_info().AudioInfo.bitWidth, 2u);
    EXPECT_EQ(codec.get_published_info().AudioInfo.channelNum, 1u);
    // A header byte alone sends nothing.
    EXPECT_EQ(demux(codec, PCM, {0x72}), 0);
    EXPECT_EQ(sink.msgs.size(), 1u);
}

TEST(RtmpDemuxAudio, HeaderByteTable)
{
    struct Case {
        int kind;
        uint8_t byte;
        // The header byte is four bits of format, two of rate, one of sample size and one of
        // channels. 0x61 is format 6, rate 0, 8 bits, stereo: codec 3, two channels, width 1. The
        // AAC path turns the rate bits into an index (0xAA has rate 2, 22050 Hz, index 6); the PCM
        // path gives index 2 (8000 Hz) even for 0x3F, whose rate bits are 3.
        uint32_t codec, channels, bit_width, rate_index;
    } cases[] = {
        {PCM, 0x72, 1, 1, 2, 2}, {PCM, 0x82, 2, 1, 2, 2}, {PCM, 0x3F, 3, 2, 2, 2}, {PCM, 0x10, 3, 1, 1, 2},
        {PCM, 0x61, 3, 2, 1, 2}, {AAC, 0xAF, 4, 2, 2, 9}, {AAC, 0xA2, 4, 1, 2, 1}, {AAC, 0xA6, 4, 1, 2, 3},
        {AAC, 0xAA, 4, 1, 2, 6}, {AAC, 0x1E, 3, 1, 2, 9},
    };
    for (const auto &c : cases) {
        Sink sink;
        RtmpMediaCodec codec(&sink, 77);
        // The packet type 5 is ignored by the AAC path; the PCM path sends
        // the two bytes on.
        demux(codec, c.kind, {c.byte, 0x05, 0x05});
        const ZuqAudioInfo &a = codec.get_published_info().AudioInfo;
        EXPECT_EQ(a.codecType, c.codec) << std::hex << (int)c.byte;
        EXPECT_EQ(a.channelNum, c.channels) << std::hex << (int)c.byte;
        EXPECT_EQ(a.bitWidth, c.bit_width) << std::hex << (int)c.byte;
        EXPECT_EQ(a.sampleRate, c.rate_index) << std::hex << (int)c.byte;
        EXPECT_EQ(codec.get_sound_format(), c.byte >> 4);
    }
}

TEST(RtmpDemuxAudio, TalkTargetChanges)
{
    Sink sink;
    RtmpMediaCodec codec(&sink, 77);
    EXPECT_EQ(codec.get_talk_info().AudioInfo.codecType, 1u);
    EXPECT_EQ(codec.get_talk_info().AudioInfo.sampleRate, 2u);
    ASSERT_EQ(demux(codec, PCM, cat({{0x72}, Bytes(160, 0xD5)})), 0);
    G711AccTranscoderManager *t = codec.get_transcoder();
    ASSERT_NE(t, nullptr);
    // The transcoder is made by the first audio tag and depends on the target. Equal pointers
    // before and after show that a repeated target does not rebuild it, which would lose the audio
    // it holds back.
    codec.set_talk_info(1, 8000, 1, 16);  // the same target
    EXPECT_EQ(codec.get_transcoder(), t);
    codec.set_talk_info(0, 0, 0, 0);  // the device said nothing: kept
    EXPECT_EQ(codec.get_transcoder(), t);
    EXPECT_EQ(codec.get_talk_info().AudioInfo.codecType, 1u);
    codec.set_talk_info(2, 16000, 1, 16);
    // A new target drops the old transcoder at once; another is made only when the next audio tag
    // arrives.
    EXPECT_EQ(codec.get_transcoder(), nullptr);
    EXPECT_EQ(codec.get_talk_info().infoType & ZUQ_INFO_AUDIO, ZUQ_INFO_AUDIO);
    EXPECT_EQ(codec.get_talk_info().AudioInfo.codecType, 2u);
    EXPECT_EQ(codec.get_talk_info().AudioInfo.sampleRate, 4u);
    EXPECT_EQ(codec.get_talk_info().AudioInfo.bitWidth, 2u);
    // The next tag makes a transcoder for the new target: 8 kHz A-law to
    // 16 kHz mu-law.
    sink.msgs.clear();
    Bytes samples(800, 0xD5);
    ASSERT_EQ(demux(codec, PCM, cat({{0x72}, samples})), 0);
    EXPECT_NE(codec.get_transcoder(), nullptr);
    size_t total = 0;
    for (const auto &f : sink.frames()) {
        EXPECT_EQ(f.audio.codecType, 2u);
        total += f.data.size();
    }
    // 800 samples at 8 kHz are 100 ms, or 1600 bytes of mu-law at 16 kHz. The lower bound allows
    // for samples the resampler holds back, yet exceeds the 800 bytes that would come out without
    // resampling.
    EXPECT_GT(total, 1000u);
}

TEST(RtmpDemuxAudio, SampleRateIndex)
{
    const int rates[] = {4000, 8000, 11025, 16000, 20000, 22050, 24000, 32000, 44100, 48000};
    // Indexes start at 1 and follow the order of this list, so 4000 Hz is 1 and 48000 Hz is 10.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(RtmpMediaCodec::get_sample_rate_index(rates[i]), i + 1);
    // Rates not in the list, zero and negative ones included, fall back to 2, the index of 8000
    // Hz.
    for (int r : {0, -1, 7350, 12000, 96000}) EXPECT_EQ(RtmpMediaCodec::get_sample_rate_index(r), 2);
}

TEST(RtmpDemuxAudio, EmptyTagsAreNothing)
{
    Sink sink;
    RtmpMediaCodec codec(&sink, 77);
    for (int kind : {AAC, PCM, AVC, HEVC}) {
        EXPECT_EQ(demux(codec, kind, {}), 0);
        char b = 0;
        // Called directly because demux() takes the length from a vector: it can pass neither a
        // negative length nor a valid pointer with length 0.
        int ret = kind == AAC ? codec.audio_aac_demux(&b, -5, 0)
                  : kind == PCM ? codec.audio_pcm_demux(&b, 0, 0)
                  : kind == AVC ? codec.video_avc_demux(&b, -1, 0)
                                : codec.video_hevc_demux(&b, 0, 0);
        EXPECT_EQ(ret, 0);
    }
    EXPECT_TRUE(sink.msgs.empty());
}

// ------------------------------------------------------------- video edges

// The SPS and PPS of real 320x240 libx264 output.
struct ParamSets {
    Bytes sps;
    Bytes pps;
};
// Built on first use and kept until the program ends, so the returned reference stays valid. Both
// sets are empty if no test media could be made; check them before indexing into them.
const ParamSets &param_sets()
{
    static const ParamSets ps = [] {
        ParamSets p;
        const auto &frames = h264_frames();
        if (frames.empty()) return p;
        for (const auto &n : h264_nal_units(frames[0].data.data(), frames[0].data.size())) {
            Bytes b(frames[0].data.begin() + (long)n.offset, frames[0].data.begin() + (long)(n.offset + n.size));
            // Takes only the first SPS and the first PPS of the first frame.
            if (n.type == 7 && p.sps.empty()) p.sps = b;
            if (n.type == 8 && p.pps.empty()) p.pps = b;
        }
        return p;
    }();
    return ps;
}
#define SPS (param_sets().sps)
#define PPS (param_sets().pps)

// Five FLV bytes (key frame and AVC, packet type 0, composition time), then the decoder
// configuration: version, three bytes copied from the SPS, 0xFF for four-byte NAL lengths, and the
// sets with their counts. The SPS must have at least four bytes, and each set fewer than 256,
// since the high length byte is fixed at 0. The SPS length is at offset 11 and the SPS at 13; the
// cut cases below depend on these offsets.
Bytes avc_config(int sps_count = 1, int pps_count = 1)
{
    Bytes c = {0x17, 0x00, 0, 0, 0, 0x01, SPS[1], SPS[2], SPS[3], 0xFF, (uint8_t)(0xE0 | sps_count)};
    for (int i = 0; i < sps_count; ++i) c = cat({c, {0x00, (uint8_t)SPS.size()}, SPS});
    c.push_back((uint8_t)pps_count);
    for (int i = 0; i < pps_count; ++i) c = cat({c, {0x00, (uint8_t)PPS.size()}, PPS});
    return c;
}

// Big-endian length in front of each NAL unit of an AVC tag: be32(2) is 00 00 00 02.
Bytes be32(uint32_t v) { return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v}; }

TEST(RtmpDemuxVideo, SequenceHeaderShortfallsFail)
{
    ASSERT_GT(SPS.size(), 4u);
    ASSERT_FALSE(PPS.empty());
    Bytes good = avc_config();
    struct Case {
        const char *name;
        Bytes tag;
    } cases[] = {
        {"two SPS", avc_config(2, 1)},
        {"no SPS", avc_config(0, 1)},
        {"two PPS", avc_config(1, 2)},
        {"five bytes", Bytes(good.begin(), good.begin() + 10)},
        {"no SPS length", Bytes(good.begin(), good.begin() + 12)},
        {"SPS length 0", cat({Bytes(good.begin(), good.begin() + 11), {0, 0}})},
        {"SPS cut", Bytes(good.begin(), good.begin() + 16)},
        {"no PPS count", Bytes(good.begin(), good.begin() + 13 + (long)SPS.size())},
        {"no PPS length", Bytes(good.begin(), good.begin() + 15 + (long)SPS.size())},
        {"PPS cut", Bytes(good.begin(), good.end() - 1)},
        {"not AVC", cat({{0x12}, Bytes(good.begin() + 1, good.end())})},
        {"no packet type", {0x17, 0x00, 0x00}},
    };
    // Each bad header is tried twice, on a new codec and after a good header. This shows that it
    // neither leaves a partial header behind nor replaces a valid one.
    for (const auto &c : cases) {
        Sink sink;
        RtmpMediaCodec codec(&sink, 77);
        EXPECT_EQ(demux(codec, AVC, c.tag), -1) << c.name;
        EXPECT_TRUE(codec.get_video_sequence_header().empty()) << c.name;
        // A good header after the bad one is taken.
        ASSERT_EQ(demux(codec, AVC, good), 0) << c.name;
        // What is stored starts at the configuration version, after the five FLV bytes.
        EXPECT_EQ(codec.get_video_sequence_header(), Bytes(good.begin() + 5, good.end())) << c.name;
        // ... and a bad one later leaves it in place.
        EXPECT_EQ(demux(codec, AVC, c.tag), -1) << c.name;
        EXPECT_EQ(codec.get_video_sequence_header(), Bytes(good.begin() + 5, good.end())) << c.name;
    }
    Sink sink;
    RtmpMediaCodec codec(&sink, 77);
    ASSERT_EQ(demux(codec, AVC, good), 0);
    EXPECT_EQ(codec.get_published_info().VideoInfo.width, 320);
    EXPECT_EQ(codec.get_published_info().VideoInfo.height, 240);
    EXPECT_EQ(codec.get_avc_annexb(), cat({{0, 0, 0, 1}, SPS, {0, 0, 0, 1}, PPS}));
}

TEST(RtmpDemuxVideo, FramesOfTheWrongKind)
{
    Sink sink;
    RtmpMediaCodec codec(&sink, 77);
    EXPECT_EQ(demux(codec, AVC, {0x57, 0x01, 0, 0, 0, 0xFF, 0xFF}), 0);  // FrameType 5: information frame
    EXPECT_EQ(demux(codec, AVC, {0x1C, 0x01, 0, 0, 0}), -1);            // not AVC
    EXPECT_EQ(demux(codec, AVC, cat({{0x27, 0x01, 0, 0, 0}, be32(2), {0x41, 0x9A}})), -1);  // no header yet
    EXPECT_EQ(demux(codec, AVC, {0x27, 0x01}), -1);                      // cut before the composition time
    ASSERT_EQ(demux(codec, AVC, avc_config()), 0);
    EXPECT_EQ(demux(codec, AVC, {0x27, 0x05, 0, 0, 0, 0x99}), 0);        // other packet types are ignored
    // Two units in one tag, of two bytes and one byte, must use up the payload exactly.
    EXPECT_EQ(demux(codec, AVC, cat({{0x27, 0x01, 0, 0, 0}, be32(2), {0x41, 0x9A}, be32(1), {0x41}})), 0);
    EXPECT_EQ(demux(codec, AVC, cat({{0x27, 0x01, 0, 0, 0}, {0x00, 0x00}})), -1);  // a cut length
    EXPECT_EQ(demux(codec, AVC, cat({{0x27, 0x01, 0, 0, 0}, be32(0x80000000u), {0x41}})), -1);  // Annex-B?
    EXPECT_EQ(codec.get_pending_video_bytes(), 0);
    EXPECT_TRUE(sink.msgs.empty());
}

TEST(RtmpDemuxVideo, NalUnitLongerThanItsTagIsCompletedByTheNext)
{
    Sink sink;
    RtmpMediaCodec codec(&sink, 77);
    ASSERT_EQ(demux(codec, AVC, avc_config()), 0);
    Bytes nal(3000, 0x5A);
    nal[0] = 0x41;
    Bytes tag = cat({{0x27, 0x01, 0, 0, 0}, be32((uint32_t)nal.size()), Bytes(nal.begin(), nal.begin() + 1000)});
    EXPECT_EQ(demux(codec, AVC, tag), RTMP_DEMUX_NEED_MORE_DATA);
    // The pending buffer holds the parameter sets in Annex-B form and four more bytes ahead of the
    // unit, so the expected sizes count from there.
    const int header = (int)codec.get_avc_annexb().size() + 4;
    EXPECT_EQ(codec.get_pending_video_bytes(), header + 1000);
    // Not enough yet: kept.
    EXPECT_EQ(demux(codec, AVC, Bytes(nal.begin() + 1000, nal.begin() + 2500)), 0);
    EXPECT_EQ(codec.get_pending_video_bytes(), header + 2500);
    // The rest completes it; what follows is a tag of its own (here a
    // complete P frame).
    Bytes next = cat({{0x27, 0x01, 0, 0, 0}, be32(2), {0x41, 0x9A}});
    // 500 bytes are still missing. The demuxer must take exactly those and parse the 11 bytes
    // after them as a new tag.
    EXPECT_EQ(demux(codec, AVC, cat({Bytes(nal.begin() + 2500, nal.end()), next})), 0);
    EXPECT_EQ(codec.get_pending_video_bytes(), 0);
    // The following part may itself run past its tag.
    Bytes again = cat({{0x27, 0x01, 0, 0, 0}, be32(100), {0x41, 0x9A}});
    EXPECT_EQ(demux(codec, AVC, again), RTMP_DEMUX_NEED_MORE_DATA);
    // The unit claims 100 bytes and the tag holds two. The parameter sets are put in front again,
    // as for the first unit.
    EXPECT_EQ(codec.get_pending_video_bytes(), header + 2);
    EXPECT_TRUE(sink.msgs.empty());
}

TEST(RtmpDemuxVideo, HostileNalLengthReservesNothing)
{
    Sink sink;
    RtmpMediaCodec codec(&sink, 77);
    ASSERT_EQ(demux(codec, AVC, avc_config()), 0);
    // 0x7FFFFFFF is the largest positive 32-bit int, so adding anything to it in int arithmetic
    // would overflow. The second value is one above the limit and pins down the exact bound.
    for (uint32_t len : {0x7FFFFFFFu, (uint32_t)RTMP_DEMUX_MAX_NAL_SIZE + 1u}) {
        EXPECT_EQ(demux(codec, AVC, cat({{0x27, 0x01, 0, 0, 0}, be32(len), {0x41, 0x9A}})), -1);
        EXPECT_EQ(codec.get_pending_video_bytes(), 0);
    }
    // The largest one allowed is reassembled in a buffer of its size; more
    // bytes than it needs are never written into it.
    ASSERT_EQ(demux(codec, AVC, cat({{0x27, 0x01, 0, 0, 0}, be32((uint32_t)RTMP_DEMUX_MAX_NAL_SIZE), {0x41}})),
              RTMP_DEMUX_NEED_MORE_DATA);
    // The sizes depend on RTMP_DEMUX_MAX_NAL_SIZE: the first byte and three chunks of 1 MiB must
    // fall short of it, and the tail must go past it. Adjust them if the limit changes.
    Bytes chunk(1 << 20, 0x5A);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(demux(codec, AVC, chunk), 0);
    // The bytes beyond the unit are parsed as a tag of their own, and
    // refused (0x11 is not an AVC tag).
    Bytes tail((1 << 20) + 4096, 0x11);
    EXPECT_EQ(demux(codec, AVC, tail), -1);
    EXPECT_EQ(codec.get_pending_video_bytes(), 0);
}

TEST(RtmpDemuxVideo, HevcTags)
{
    Sink sink;
    RtmpMediaCodec codec(&sink, 77);
    const Bytes frame = {0, 0, 0, 1, 0x02, 0x01, 0xD0, 0x11};
    // A frame before the sequence header has its own code, -2, while malformed tags give -1.
    EXPECT_EQ(demux(codec, HEVC, cat({{0x1D, 11}, frame})), -2);  // no sequence header yet
    EXPECT_EQ(demux(codec, HEVC, {0x17, 10, 0, 0, 0, 1}), -1);   // not HEVC
    EXPECT_EQ(demux(codec, HEVC, {0x1D}), -1);
    // 0x40 is unit type 32, a VPS. Without metadata the header needs an SPS, the source of the
    // picture size.
    EXPECT_EQ(demux(codec, HEVC, {0x1D, 10, 0, 0, 0, 1, 0x40, 0x01}), -1);  // no SPS in it
    EXPECT_TRUE(codec.get_video_sequence_header().empty());

    // With metadata seen the SPS is not looked for.
    std::unique_ptr<vrx::VrxAmf0Object> meta(vrx::VrxAmf0Any::object());
    meta->set("videocodecid", vrx::VrxAmf0Any::number(13));
    ASSERT_EQ(codec.metadata_demux(meta.get()), 0);
    ASSERT_EQ(demux(codec, HEVC, {0x1D, 10, 0, 0, 0, 1, 0x40, 0x01}), 0);
    EXPECT_EQ(demux(codec, HEVC, cat({{0x1D, 11}, {0, 0, 1, 0x02, 0x01}})), -1);  // payload without 00 00 00 01
    ASSERT_EQ(demux(codec, HEVC, cat({{0x1D, 11}, frame})), 0);
    // Unlike an AVC unit, an HEVC frame has no length in front, so even a complete one stays
    // pending until the next frame begins.
    EXPECT_EQ(codec.get_pending_video_bytes(), (int)frame.size());
    // A continuation is appended; a new frame ends the pending one.
    ASSERT_EQ(demux(codec, HEVC, Bytes(100, 0x33)), 0);
    EXPECT_EQ(codec.get_pending_video_bytes(), (int)frame.size() + 100);
    ASSERT_EQ(demux(codec, HEVC, cat({{0x1D, 12}, frame})), 0);
    EXPECT_EQ(codec.get_pending_video_bytes(), (int)frame.size());
    // Pending data may not grow past the buffer.
    Bytes big(600000, 0x33);
    ASSERT_EQ(demux(codec, HEVC, big), 0);
    // One block of 600000 bytes fits behind the frame, two do not. The tag that would overflow is
    // refused and the pending data is dropped with it.
    EXPECT_EQ(demux(codec, HEVC, big), -1);
    EXPECT_EQ(codec.get_pending_video_bytes(), 0);
    // With its start code this payload is four bytes larger than the whole buffer, so it cannot
    // fit even when nothing is pending.
    Bytes huge = cat({{0x1D, 12}, {0, 0, 0, 1}, Bytes(RTMP_DEMUX_HEVC_BUFFER_SIZE, 0x33)});
    EXPECT_EQ(demux(codec, HEVC, huge), -1);
    EXPECT_EQ(demux(codec, HEVC, {0x1D, 13, 1, 2}), 0);  // other kinds are ignored
    EXPECT_TRUE(sink.msgs.empty());
}

TEST(RtmpDemuxMetadata, OnMetaDataDescribesThePublishedStream)
{
    Sink sink;
    RtmpMediaCodec codec(&sink, 77);
    ASSERT_EQ(demux(codec, AVC, avc_config()), 0);
    ASSERT_FALSE(codec.get_video_sequence_header().empty());
    std::unique_ptr<vrx::VrxAmf0Object> meta(vrx::VrxAmf0Any::object());
    meta->set("duration", vrx::VrxAmf0Any::number(12));
    meta->set("width", vrx::VrxAmf0Any::number(640));
    meta->set("height", vrx::VrxAmf0Any::number(480));
    meta->set("framerate", vrx::VrxAmf0Any::number(30));
    meta->set("videocodecid", vrx::VrxAmf0Any::number(7));
    meta->set("audiocodecid", vrx::VrxAmf0Any::number(7));
    meta->set("audiosamplerate", vrx::VrxAmf0Any::number(16000));
    meta->set("audiosamplesize", vrx::VrxAmf0Any::number(16));
    // A value of the wrong type must not make the whole metadata fail.
    meta->set("audiodatarate", vrx::VrxAmf0Any::str("not a number"));
    ASSERT_EQ(codec.metadata_demux(meta.get()), 0);
    EXPECT_TRUE(codec.is_metadata_seen());
    // Another picture size: the old sequence header goes.
    EXPECT_TRUE(codec.get_video_sequence_header().empty());
    const ZuqEncodeInfo &i = codec.get_published_info();
    EXPECT_EQ(i.infoType, ZUQ_INFO_VIDEO | ZUQ_INFO_AUDIO);
    EXPECT_EQ(i.VideoInfo.codecType, 1u);
    EXPECT_EQ(i.VideoInfo.width, 640);
    EXPECT_EQ(i.VideoInfo.height, 480);
    EXPECT_EQ(i.VideoInfo.frameRateNum, 3000u);
    EXPECT_EQ(i.VideoInfo.frameRateDen, 100u);
    EXPECT_EQ(i.AudioInfo.codecType, 1u);
    EXPECT_EQ(i.AudioInfo.sampleRate, 4u);
    EXPECT_EQ(i.AudioInfo.bitWidth, 2u);
    // No key for the channel count was set, so this is mono by default.
    EXPECT_EQ(i.AudioInfo.channelNum, 1u);
    // With metadata seen, the PCM path keeps the announced rate.
    ASSERT_EQ(demux(codec, PCM, {0x72, 0xD5, 0xD5}), 0);
    // Without metadata this tag would set index 2, as the header byte table shows; 4 is the
    // announced 16000 Hz.
    EXPECT_EQ(codec.get_published_info().AudioInfo.sampleRate, 4u);
    // The same size again keeps a new header.
    ASSERT_EQ(demux(codec, AVC, avc_config()), 0);
    ASSERT_EQ(codec.metadata_demux(meta.get()), 0);
    // The SPS in this header says 320x240 and the metadata 640x480, yet the header stays:
    // repeating the same metadata does not count as a change of size.
    EXPECT_FALSE(codec.get_video_sequence_header().empty());
    // Missing keys: the picture size and codec become 0.
    std::unique_ptr<vrx::VrxAmf0Object> empty(vrx::VrxAmf0Any::object());
    ASSERT_EQ(codec.metadata_demux(empty.get()), 0);
    EXPECT_EQ(codec.get_published_info().VideoInfo.width, 0);
    EXPECT_EQ(codec.get_video_codec_id(), 0);
    // An empty object is valid metadata, a null pointer is an error.
    EXPECT_EQ(codec.metadata_demux(nullptr), -1);
}

}  // namespace
