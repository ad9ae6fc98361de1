// RtmpMediaCodec: FLV tag bodies of H.264, H.265, AAC and G.711 into Zuq
// frames, the devices' continued NAL units and split H.265 frames, and the
// bounds that keep device-declared lengths from growing buffers.
#include <gtest/gtest.h>

#include <memory>

#include "rtmp/rtmp_protocol_amf0.h"
#include "rtmp_media_codec.h"
#include "rtmp_publish_test_util.h"

using namespace rtmp_pub_test;
using devgate::RtmpMediaCodec;

namespace {

// The tests hand-build tag bodies, pass them to the demux methods of RtmpMediaCodec and compare
// the return code and the frames that frames() reads back from FakeHost. Calls on one codec build
// on each other: metadata gives the picture size, a sequence header the parameter sets or AAC
// configuration, and only then is frame data taken. Fixture tests share one codec for their whole
// length, while the table-driven cases make a new one per row. In the frames, type 250 is a key
// picture, 251 an inter picture and 249 audio.
const std::string kStart("\x00\x00\x00\x01", 4);
// The low five bits of the first byte give the NAL unit type: 0x67 is 7, a sequence parameter set,
// and 0x68 below is 8, a picture parameter set.
const std::string kSps("\x67\x42\x00\x1e\xab", 5);
const std::string kPps("\x68\xce\x38\x80", 4);

// Builds the tag that must precede H.264 frame data: an AVCDecoderConfigurationRecord with one SPS
// and one PPS. length_size is the width of the length in front of the NAL units in later tags.
std::string avc_sequence_header(int length_size = 4)
{
    std::string rec;
    rec += '\x01';
    rec += '\x42';
    rec += '\x00';
    rec += '\x1e';
    // The low two bits hold the width minus one, the upper six are reserved ones: 4 gives 0xFF, 2
    // gives 0xFD.
    rec += (char)(0xFC | (length_size - 1));
    // Three reserved one bits, then an SPS count of 1; the PPS count further down fills its whole
    // byte.
    rec += '\xE1';
    rec += be(kSps.size(), 2) + kSps;
    rec += '\x01';
    rec += be(kPps.size(), 2) + kPps;
    // 0x17 is a key frame of codec 7, the 0 after it marks a sequence header, and three bytes of
    // composition time follow. The explicit length keeps the zero bytes in the string.
    return std::string("\x17\x00\x00\x00\x00", 5) + rec;
}

// Writes 4-byte lengths whatever the sequence header said, so it only fits a codec that was given
// length_size 4.
std::string avc_nalus(bool key, const std::vector<std::string> &nalus)
{
    std::string tag = std::string(1, key ? '\x17' : '\x27') + std::string("\x01\x00\x00\x00", 4);
    for (const auto &n : nalus) tag += be(n.size(), 4) + n;
    return tag;
}

// Test payload behind a chosen NAL header byte; n must be at least 1. Neighbouring pattern bytes
// differ by 13, so two zeros never meet and no start code can appear inside by accident, while a
// lost or shifted piece shows in the comparison.
std::string bytes(char first, size_t n)
{
    std::string s(n, '\0');
    s[0] = first;
    for (size_t i = 1; i < n; ++i) s[i] = (char)(i * 13 + 1);
    return s;
}

// One host and one codec per test. host is declared before codec because the codec's constructor
// takes its address, and so it also outlives the codec.
class DevgateRtmpCodecTest : public ::testing::Test {
protected:
    DevgateRtmpCodecTest() : codec(&host, 1) {}

    // The body is taken by value because the demux methods want a writable buffer. It is gone when
    // the call returns, so whatever the codec carries over to the next message has to be its own
    // copy.
    int call(int (RtmpMediaCodec::*fn)(char *, int, int64_t), std::string body, int64_t ts)
    {
        return (codec.*fn)(body.data(), (int)body.size(), ts);
    }
    // The codec number must match the tags that follow: 7 for 0x17 and 0x27, 13 for 0x1d and 0x2d.
    // The audio codec is fixed at 10, AAC.
    void metadata(double width, double height, double fps, double vcodec, double samplesize = 16,
                  double samplerate = 44100)
    {
        std::unique_ptr<vrx::VrxAmf0Object> md(vrx::VrxAmf0Any::object());
        md->set("width", vrx::VrxAmf0Any::number(width));
        md->set("height", vrx::VrxAmf0Any::number(height));
        md->set("framerate", vrx::VrxAmf0Any::number(fps));
        md->set("videocodecid", vrx::VrxAmf0Any::number(vcodec));
        md->set("audiocodecid", vrx::VrxAmf0Any::number(10));
        md->set("audiosamplesize", vrx::VrxAmf0Any::number(samplesize));
        md->set("audiosamplerate", vrx::VrxAmf0Any::number(samplerate));
        ASSERT_EQ(codec.metadata_demux(md.get()), 0);
    }

    FakeHost host;
    RtmpMediaCodec codec;
};

// The slices of one picture are one access unit: a decoder needs them
// together, so they leave as one key frame behind the parameter sets.
TEST_F(DevgateRtmpCodecTest, TwoIdrSlicesBecomeOneKeyFrameWithParameterSets)
{
    metadata(640, 480, 25, 7);
    ASSERT_EQ(call(&RtmpMediaCodec::video_avc_demux, avc_sequence_header(), 0), 0);
    EXPECT_EQ(codec.sps(), kSps);
    EXPECT_EQ(codec.pps(), kPps);
    EXPECT_EQ(codec.nalu_length_size(), 4);
    std::string s1 = bytes('\x65', 40), s2 = bytes('\x65', 33);
    ASSERT_EQ(call(&RtmpMediaCodec::video_avc_demux, avc_nalus(true, {s1, s2}), 40), 0);
    auto f = frames(host);
    ASSERT_EQ(f.size(), 1u);
    // The parameter sets come from the sequence header, not from this tag, and have their 4-byte
    // lengths replaced by start codes.
    const std::string prefix = kStart + kSps + kStart + kPps + kStart;
    EXPECT_EQ(f[0].type, 250u);
    EXPECT_TRUE(f[0].key);
    EXPECT_EQ(f[0].data, prefix + s1 + kStart + s2);
    EXPECT_EQ(f[0].ts, 40u);
    EXPECT_EQ(f[0].info.VideoInfo.codecType, ZUQ_VIDEO_CODEC_H264);
    EXPECT_EQ(f[0].info.VideoInfo.width, 640);
    EXPECT_EQ(f[0].info.VideoInfo.height, 480);
}

TEST_F(DevgateRtmpCodecTest, ParameterSetsAndSeiInsideATagGiveNoFrame)
{
    metadata(640, 480, 25, 7);
    ASSERT_EQ(call(&RtmpMediaCodec::video_avc_demux, avc_sequence_header(), 0), 0);
    // A tag flagged as key but without a slice makes no picture. Its SPS and PPS do not reappear
    // in the next frame, while the SEI is held back for it.
    ASSERT_EQ(call(&RtmpMediaCodec::video_avc_demux, avc_nalus(true, {kSps, kPps, bytes('\x06', 9)}), 0), 0);
    EXPECT_TRUE(frames(host).empty());
    // An inter slice leaves behind a 4-byte start code, the SEI that came
    // before it in front.
    std::string p = bytes('\x41', 20);
    ASSERT_EQ(call(&RtmpMediaCodec::video_avc_demux, avc_nalus(false, {p}), 80), 0);
    auto f = frames(host);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, 251u);
    EXPECT_FALSE(f[0].key);
    EXPECT_EQ(f[0].data, kStart + bytes('\x06', 9) + kStart + p);
}

TEST_F(DevgateRtmpCodecTest, NaluContinuedInTheNextMessageLeavesOnceAndTheRestIsANewTag)
{
    metadata(640, 480, 25, 7);
    ASSERT_EQ(call(&RtmpMediaCodec::video_avc_demux, avc_sequence_header(), 0), 0);
    std::string nal = bytes('\x41', 5000);
    // The length says 5000 but only 1000 bytes of the unit are in this message.
    std::string first = std::string("\x27\x01\x00\x00\x00", 5) + be(5000, 4) + nal.substr(0, 1000);
    EXPECT_EQ(call(&RtmpMediaCodec::video_avc_demux, first, 120), devgate::RTMP_CODEC_NEED_MORE);
    EXPECT_TRUE(frames(host).empty());
    // 4 bytes of start code plus the 1000 bytes received so far.
    EXPECT_EQ(codec.collected_length(), 1004);
    std::string next = bytes('\x41', 191);
    std::string tail = avc_nalus(false, {next});
    // 5 bytes of tag head, 4 of length and 191 of data.
    ASSERT_EQ(tail.size(), 200u);
    // The first 4000 bytes finish the open unit and the 200 behind them are parsed as a tag of
    // their own, giving 4200 in all.
    std::string second = nal.substr(1000) + tail;
    ASSERT_EQ(second.size(), 4200u);
    EXPECT_EQ(call(&RtmpMediaCodec::video_avc_demux, second, 160), 0);
    auto f = frames(host);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].data, kStart + nal);
    // The frame keeps the time of the message it began in, 120, not that of the one that completed
    // it, 160.
    EXPECT_EQ(f[0].ts, 120u);
    EXPECT_EQ(f[1].data, kStart + next);
    EXPECT_EQ(codec.collected_length(), 0);
}

TEST_F(DevgateRtmpCodecTest, KeyNaluContinuedCarriesTheParameterSets)
{
    metadata(640, 480, 25, 7);
    ASSERT_EQ(call(&RtmpMediaCodec::video_avc_demux, avc_sequence_header(), 0), 0);
    std::string nal = bytes('\x65', 300);
    std::string first = std::string("\x17\x01\x00\x00\x00", 5) + be(300, 4) + nal.substr(0, 100);
    // Only the message that opens the unit answers RTMP_CODEC_NEED_MORE; the first continuation
    // returns 0 although 100 of the 300 bytes are still missing.
    EXPECT_EQ(call(&RtmpMediaCodec::video_avc_demux, first, 0), devgate::RTMP_CODEC_NEED_MORE);
    // Continuation arrives in two messages.
    EXPECT_EQ(call(&RtmpMediaCodec::video_avc_demux, nal.substr(100, 100), 0), 0);
    EXPECT_EQ(call(&RtmpMediaCodec::video_avc_demux, nal.substr(200), 0), 0);
    auto f = frames(host);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, 250u);
    // The parameter sets appear once, in front of the whole unit, and the seams between the three
    // messages leave no trace.
    EXPECT_EQ(f[0].data, kStart + kSps + kStart + kPps + kStart + nal);
}

TEST_F(DevgateRtmpCodecTest, DeviceDeclaredLengthsAreBounded)
{
    metadata(640, 480, 25, 7);
    ASSERT_EQ(call(&RtmpMediaCodec::video_avc_demux, avc_sequence_header(), 0), 0);
    // A NAL unit announced larger than the bound is refused, not collected.
    std::string huge = std::string("\x27\x01\x00\x00\x00", 5) + be(RtmpMediaCodec::kMaxAvcNaluSize + 1, 4) + "abc";
    EXPECT_EQ(call(&RtmpMediaCodec::video_avc_demux, huge, 0), -1);
    // Nothing stays collected after the refusal, so the next message is read as a new tag and not
    // as the rest of this unit.
    EXPECT_EQ(codec.collected_length(), 0);
    // A length with the top bit set reads negative: the stream is not AVCC.
    std::string neg = std::string("\x27\x01\x00\x00\x00", 5) + be(0x80000000u, 4) + "abc";
    EXPECT_EQ(call(&RtmpMediaCodec::video_avc_demux, neg, 0), -1);
    // Normal input still works afterwards.
    EXPECT_EQ(call(&RtmpMediaCodec::video_avc_demux, avc_nalus(false, {bytes('\x41', 10)}), 0), 0);
    // One frame in all: the two refused tags sent nothing, and the sequence header survived them.
    EXPECT_EQ(frames(host).size(), 1u);
}

TEST_F(DevgateRtmpCodecTest, TwoByteNaluLengthsAreReadSigned)
{
    metadata(640, 480, 25, 7);
    ASSERT_EQ(call(&RtmpMediaCodec::video_avc_demux, avc_sequence_header(2), 0), 0);
    std::string p = bytes('\x41', 12);
    // Built by hand because avc_nalus() writes 4-byte lengths.
    std::string tag = std::string("\x27\x01\x00\x00\x00", 5) + be(p.size(), 2) + p;
    EXPECT_EQ(call(&RtmpMediaCodec::video_avc_demux, tag, 0), 0);
    auto f = frames(host);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].data, kStart + p);
    // 0x8000 is -32768 as a signed 16-bit number. Read unsigned it would be 32768, more than the
    // 12 bytes present, and could pass for a unit to be continued.
    std::string neg = std::string("\x27\x01\x00\x00\x00", 5) + be(0x8000, 2) + p;
    EXPECT_EQ(call(&RtmpMediaCodec::video_avc_demux, neg, 0), -1);
}

TEST_F(DevgateRtmpCodecTest, AacSequenceHeaderAndRawFrames)
{
    EXPECT_EQ(call(&RtmpMediaCodec::audio_aac_demux, std::string("\xaf\x01\x21\x10", 4), 0), -1)
        << "raw AAC before the sequence header";
    // 0x12 0x10 splits into 5 bits of object type (2, AAC LC), 4 bits of rate index (4, 44100 Hz)
    // and 4 bits of channels (2).
    ASSERT_EQ(call(&RtmpMediaCodec::audio_aac_demux, std::string("\xaf\x00\x12\x10", 4), 0), 0);
    // The profile is the object type minus one, the form the ADTS header uses.
    EXPECT_EQ(codec.aac_profile(), 1);
    EXPECT_EQ(codec.aac_sample_rate_index(), 4);
    EXPECT_EQ(codec.aac_channels(), 2);
    EXPECT_EQ(codec.aac_config(), std::string("\x12\x10", 2));
    std::string raw("\x21\x10\x05\x00\xa0", 5);
    ASSERT_EQ(call(&RtmpMediaCodec::audio_aac_demux, std::string("\xaf\x01", 2) + raw, 23), 0);
    auto f = frames(host);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, 249u);
    // The raw frame behind the ADTS header of its configuration: AAC LC,
    // 44100 Hz (index 4), two channels, 12 bytes in all.
    EXPECT_EQ(f[0].data, std::string("\xff\xf1\x50\x80\x01\x9f\xfc", 7) + raw);
    EXPECT_EQ(f[0].ts, 23u);
    EXPECT_EQ(f[0].info.AudioInfo.codecType, ZUQ_AUDIO_CODEC_AAC);
    EXPECT_EQ(f[0].info.AudioInfo.channelNum, 2u);
}

// The frames carry the stream's own AudioSpecificConfig on: ADTS headers made
// from it and the Zuq audio information's rate and channels taken from it,
// whatever the FLV tag header (ffmpeg writes 0xAF, 44 kHz stereo, for every
// AAC stream) and the metadata say.
TEST(DevgateRtmpCodecAac, FramesCarryTheConfigurationOfTheSequenceHeader)
{
    // config is the AudioSpecificConfig put into the sequence header. With adts false the frames
    // are expected without a header, and adts_head is not looked at.
    struct Case {
        const char *name;
        std::string config;
        bool adts;
        std::string adts_head;  // the first 4 header bytes (then the length)
        uint32_t rate_code;
        uint32_t channels;
    };
    // Worked through for "main 8000 mono": 0x0d 0x88 holds object type 1, rate index 11 and 1
    // channel. ADTS byte 2 packs profile 0 and index 11 into 0x2c, and byte 3 starts with the
    // channel bits, giving 0x40. The HE-AAC row expects rate code 7 and not the 10 of the 48000 Hz
    // row, so the information follows the 24 kHz core. In the explicit rate row, index 15
    // announces a 24-bit rate, 0x00AC44 = 44100, which ADTS has no field for.
    const std::vector<Case> cases = {
        // ffmpeg's native encoder, 44.1 kHz mono.
        {"lc 44100 mono", std::string("\x12\x08", 2), true, std::string("\xff\xf1\x50\x40", 4), 9, 1},
        {"lc 16000 mono", std::string("\x14\x08", 2), true, std::string("\xff\xf1\x60\x40", 4), 4, 1},
        {"lc 48000 stereo", std::string("\x11\x90", 2), true, std::string("\xff\xf1\x4c\x80", 4), 10, 2},
        {"main 8000 mono", std::string("\x0d\x88", 2), true, std::string("\xff\xf1\x2c\x40", 4), 2, 1},
        // HE-AAC signalled explicitly: 24 kHz core, 48 kHz out, stereo; ADTS
        // says the LC core and decoders find the SBR.
        {"he-aac explicit", std::string("\x2b\x11\x88", 3), true, std::string("\xff\xf1\x58\x80", 4), 7, 2},
        // An explicit rate and a channel configuration of 0 have no ADTS
        // form: the frames stay raw, the information still follows.
        {"explicit rate", std::string("\x17\x80\x56\x22\x08", 5), false, "", 9, 1},
        {"channels in a pce", std::string("\x12\x00\x00", 3), false, "", 9, 2},
    };
    const std::string raw("\x21\x10\x05\x00\xa0\x33", 6);
    for (const Case &c : cases) {
        FakeHost host;
        RtmpMediaCodec codec(&host, 1);
        std::unique_ptr<vrx::VrxAmf0Object> md(vrx::VrxAmf0Any::object());
        md->set("audiocodecid", vrx::VrxAmf0Any::number(10));
        // The metadata claims 44100 Hz and stereo for every row, so in the rows that differ the
        // expected values can only come from the sequence header.
        md->set("audiosamplerate", vrx::VrxAmf0Any::number(44100));
        md->set("audiosamplesize", vrx::VrxAmf0Any::number(16));
        md->set("stereo", vrx::VrxAmf0Any::boolean(true));
        ASSERT_EQ(codec.metadata_demux(md.get()), 0) << c.name;
        std::string sh = std::string("\xaf\x00", 2) + c.config;
        ASSERT_EQ(codec.audio_aac_demux(sh.data(), (int)sh.size(), 0), 0) << c.name;
        EXPECT_EQ(codec.aac_sent_as_adts(), c.adts) << c.name;
        std::string tag = std::string("\xaf\x01", 2) + raw;
        ASSERT_EQ(codec.audio_aac_demux(tag.data(), (int)tag.size(), 46), 0) << c.name;
        // Metadata arriving again does not undo the configuration.
        ASSERT_EQ(codec.metadata_demux(md.get()), 0) << c.name;
        // A second raw frame after the repeated metadata; the loop below holds both frames to the
        // same expectations.
        ASSERT_EQ(codec.audio_aac_demux(tag.data(), (int)tag.size(), 69), 0) << c.name;
        auto f = frames(host);
        ASSERT_EQ(f.size(), 2u) << c.name;
        for (const auto &fr : f) {
            EXPECT_EQ(fr.info.AudioInfo.codecType, ZUQ_AUDIO_CODEC_AAC) << c.name;
            EXPECT_EQ(fr.info.AudioInfo.sampleRate, c.rate_code) << c.name;
            EXPECT_EQ(fr.info.AudioInfo.channelNum, c.channels) << c.name;
            if (!c.adts) {
                EXPECT_EQ(fr.data, raw) << c.name;
                continue;
            }
            ASSERT_EQ(fr.data.size(), 7 + raw.size()) << c.name;
            EXPECT_EQ(fr.data.substr(0, 4), c.adts_head) << c.name;
            const uint8_t *h = (const uint8_t *)fr.data.data();
            // The 13-bit length is spread over 2 bits of byte 3, all of byte 4 and the top 3 bits
            // of byte 5, and it counts the header: 7 + 6 = 13 here. That is below 2048, so the two
            // length bits inside adts_head are zero.
            int frame_len = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
            EXPECT_EQ(frame_len, (int)fr.data.size()) << c.name;
            // The rest of the header, to the bit: buffer fullness 0x7FF
            // (variable rate) and one raw data block.
            EXPECT_EQ(h[5] & 0x1F, 0x1F) << c.name;
            // The low six bits of the buffer fullness, all ones, then two zero bits for the number
            // of raw blocks minus one.
            EXPECT_EQ(h[6], 0xFC) << c.name;
            EXPECT_EQ(fr.data.substr(7), raw) << c.name;
        }
    }
}

TEST_F(DevgateRtmpCodecTest, G711WithoutMetadataTakesDefaults)
{
    // Sound format 7 (A-law), mono, then stereo by the sound-type bit.
    std::string pcm(160, '\xd5');
    ASSERT_EQ(call(&RtmpMediaCodec::audio_pcm_demux, std::string("\x72", 1) + pcm, 20), 0);
    // 0x83 is sound format 8 (mu-law) with the sound-type bit set, so both codec and channel count
    // change from one tag to the next.
    ASSERT_EQ(call(&RtmpMediaCodec::audio_pcm_demux, std::string("\x83", 1) + pcm, 40), 0);
    auto f = frames(host);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].info.AudioInfo.codecType, ZUQ_AUDIO_CODEC_G711A);
    // Code 2 is what 8000 Hz has in the AAC table above.
    EXPECT_EQ(f[0].info.AudioInfo.sampleRate, 2u);
    EXPECT_EQ(f[0].info.AudioInfo.channelNum, 1u);
    // The format byte is taken off; the samples pass unchanged.
    EXPECT_EQ(f[0].data, pcm);
    EXPECT_EQ(f[1].info.AudioInfo.codecType, ZUQ_AUDIO_CODEC_G711U);
    EXPECT_EQ(f[1].info.AudioInfo.channelNum, 2u);
    // AAC does not go this way.
    EXPECT_EQ(call(&RtmpMediaCodec::audio_pcm_demux, std::string("\xaf\x01\x00", 3), 0), -1);
}

TEST_F(DevgateRtmpCodecTest, MetadataSampleRateCodeFollowsTheSampleSize)
{
    metadata(640, 480, 30, 7, 16, 44100);
    // The code comes from the sample size of 16: by rate, 44100 Hz is code 9 in the AAC table
    // above. It holds only until an AAC sequence header replaces it.
    EXPECT_EQ(codec.encode_info().AudioInfo.sampleRate, 4u);
    EXPECT_EQ(codec.encode_info().AudioInfo.codecType, ZUQ_AUDIO_CODEC_AAC);
    // The frame rate is kept as a fraction in hundredths: 30 becomes 3000/100.
    EXPECT_EQ(codec.encode_info().VideoInfo.frameRateNum, 3000u);
    EXPECT_EQ(codec.encode_info().VideoInfo.frameRateDen, 100u);
}

TEST_F(DevgateRtmpCodecTest, MetadataWithANewPictureSizeDropsTheSequenceHeader)
{
    metadata(640, 480, 25, 7);
    ASSERT_EQ(call(&RtmpMediaCodec::video_avc_demux, avc_sequence_header(), 0), 0);
    metadata(1280, 720, 25, 7);
    EXPECT_TRUE(codec.video_sequence_header().empty());
    // The old parameter sets describe another picture size, so frame data is refused until a new
    // sequence header comes.
    EXPECT_EQ(call(&RtmpMediaCodec::video_avc_demux, avc_nalus(false, {bytes('\x41', 10)}), 0), -1);
}

// The codec nibble is 13 and the second byte is the packet type: these tests use 10 for parameter
// sets, 12 for key and 11 for inter frame data. Unlike the H.264 tags, there is no composition
// time, and the units carry start codes instead of lengths.
std::string hevc(uint8_t packet_type, const std::string &annexb, bool key = true)
{
    return std::string(1, key ? '\x1d' : '\x2d') + std::string(1, (char)packet_type) + annexb;
}

TEST_F(DevgateRtmpCodecTest, HevcFrameSplitOverThreeMessagesLeavesWhenTheNextUnitStarts)
{
    metadata(1920, 1080, 25, 13);
    // In H.265 the type sits above the lowest bit of the first byte: 0x40, 0x42 and 0x44 give 32,
    // 33 and 34 (VPS, SPS, PPS), and 0x26 below gives 19, an IDR slice.
    std::string vps = kStart + bytes('\x40', 12), sps = kStart + bytes('\x42', 20), pps = kStart + bytes('\x44', 6);
    ASSERT_EQ(call(&RtmpMediaCodec::video_hevc_demux, hevc(10, vps + sps + pps), 0), 0);
    std::string part1 = kStart + bytes('\x26', 100);
    // It starts with 0x1d, just like a key tag, but no packet head or start code follows. The
    // codec has to keep it whole, its first byte included, as the expected frame shows.
    std::string part2 = bytes('\x1d', 80);  // pure continuation
    std::string part3 = bytes('\x1d', 60);
    ASSERT_EQ(call(&RtmpMediaCodec::video_hevc_demux, hevc(12, part1), 1000), 0);
    ASSERT_EQ(call(&RtmpMediaCodec::video_hevc_demux, part2, 1001), 0);
    ASSERT_EQ(call(&RtmpMediaCodec::video_hevc_demux, part3, 1002), 0);
    // With no length in the stream, the end of a frame is known only when the next unit begins, so
    // the picture is still being held.
    EXPECT_TRUE(frames(host).empty());
    std::string inter = kStart + bytes('\x02', 30);
    ASSERT_EQ(call(&RtmpMediaCodec::video_hevc_demux, hevc(11, inter, false), 1040), 0);
    auto f = frames(host);
    // Only the key picture has left; the inter picture that pushed it out is now the one held.
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, 250u);
    // The time of the first part, not of the later pieces or of the unit that released it.
    EXPECT_EQ(f[0].ts, 1000u);
    EXPECT_EQ(f[0].data, vps + sps + pps + part1 + part2 + part3);
    EXPECT_EQ(f[0].info.VideoInfo.codecType, ZUQ_VIDEO_CODEC_H265);
}

TEST_F(DevgateRtmpCodecTest, HevcBoundsAndOrder)
{
    metadata(1920, 1080, 25, 13);
    // Frame data before any parameter sets closes the connection (-2).
    EXPECT_EQ(call(&RtmpMediaCodec::video_hevc_demux, hevc(12, kStart + bytes('\x26', 10)), 0), -2);
    ASSERT_EQ(call(&RtmpMediaCodec::video_hevc_demux, hevc(10, kStart + bytes('\x42', 20)), 0), 0);
    // Frame data without a start code is not trusted.
    EXPECT_EQ(call(&RtmpMediaCodec::video_hevc_demux, hevc(12, bytes('\x26', 10)), 0), -1);
    // A frame that would outgrow its buffer is dropped, not copied.
    ASSERT_EQ(call(&RtmpMediaCodec::video_hevc_demux, hevc(12, kStart + bytes('\x26', 10)), 0), 0);
    // One piece fits: 14 + 600000 = 600014 bytes. The second would make 1200014, so the whole
    // frame is dropped and the collected length returns to 0.
    std::string big = bytes('\x1d', 600000);
    EXPECT_EQ(call(&RtmpMediaCodec::video_hevc_demux, big, 0), 0);
    EXPECT_EQ(call(&RtmpMediaCodec::video_hevc_demux, big, 0), -1);
    EXPECT_EQ(codec.collected_length(), 0);
    // The next unit is handled normally.
    ASSERT_EQ(call(&RtmpMediaCodec::video_hevc_demux, hevc(11, kStart + bytes('\x02', 10), false), 0), 0);
    ASSERT_EQ(call(&RtmpMediaCodec::video_hevc_demux, hevc(11, kStart + bytes('\x02', 10), false), 40), 0);
    // The second inter unit released the first and is itself still held. The dropped key frame
    // never shows up.
    EXPECT_EQ(frames(host).size(), 1u);
}

// A short or odd tag body with the demux method it goes to and the return code wanted from it.
struct Truncated {
    const char *name;
    int kind;  // 0 avc, 1 hevc, 2 aac, 3 pcm
    std::string body;
    int expect;
};

TEST_F(DevgateRtmpCodecTest, TruncatedTagsFailCleanly)
{
    metadata(640, 480, 25, 7);
    // Most rows stop just before a field the parser needs: "avc sps data cut" announces 9 bytes
    // and has 1. Others hold values it must refuse, such as 0xe2 for two SPS or AAC object types 0
    // and 31. The two rows expecting 0 are no errors: frame type 5 (0x57) carries no picture, and
    // a lone G.711 format byte is simply an empty packet.
    const Truncated cases[] = {
        {"avc frame type only", 0, std::string("\x17", 1), -1},
        {"avc without cts", 0, std::string("\x17\x00\x00", 3), -1},
        {"avc header under 6 bytes", 0, std::string("\x17\x00\x00\x00\x00\x01\x42", 7), -1},
        {"avc two sps", 0, std::string("\x17\x00\x00\x00\x00\x01\x42\x00\x1e\xff\xe2", 11), -1},
        {"avc sps size cut", 0, std::string("\x17\x00\x00\x00\x00\x01\x42\x00\x1e\xff\xe1\x00", 12), -1},
        {"avc sps size 0", 0, std::string("\x17\x00\x00\x00\x00\x01\x42\x00\x1e\xff\xe1\x00\x00", 13), -1},
        {"avc sps data cut", 0, std::string("\x17\x00\x00\x00\x00\x01\x42\x00\x1e\xff\xe1\x00\x09\x67", 14), -1},
        {"avc no pps", 0, std::string("\x17\x00\x00\x00\x00\x01\x42\x00\x1e\xff\xe1\x00\x01\x67", 14), -1},
        {"avc other codec", 0, std::string("\x12\x00\x00\x00\x00", 5), -1},
        {"avc info frame", 0, std::string("\x57\x00", 2), 0},
        {"avc nalus before header", 0, std::string("\x27\x01\x00\x00\x00\x00", 6), -1},
        {"hevc codec byte only", 1, std::string("\x1d", 1), -1},
        {"hevc wrong codec", 1, std::string("\x17\x0a", 2), -1},
        {"hevc no sps", 1, std::string("\x1d\x0a\x00\x00\x00\x01\x40\x01", 8), -1},
        {"aac format only", 2, std::string("\xaf", 1), -1},
        {"aac header 1 byte", 2, std::string("\xaf\x00\x12", 3), -1},
        {"aac object 0", 2, std::string("\xaf\x00\x00\x10", 4), -1},
        {"aac object 31", 2, std::string("\xaf\x00\xf8\x10", 4), -1},
        {"aac not aac", 2, std::string("\x72\x00", 2), -1},
        {"pcm format byte only", 3, std::string("\x72", 1), 0},
    };
    for (const auto &c : cases) {
        // A codec without metadata or headers, so no row profits from an earlier one and "before
        // header" really is before.
        FakeHost h;
        RtmpMediaCodec fresh(&h, 1);
        std::string b = c.body;
        int ret = 0;
        switch (c.kind) {
        case 0: ret = fresh.video_avc_demux(b.data(), (int)b.size(), 0); break;
        case 1: ret = fresh.video_hevc_demux(b.data(), (int)b.size(), 0); break;
        case 2: ret = fresh.audio_aac_demux(b.data(), (int)b.size(), 0); break;
        default: ret = fresh.audio_pcm_demux(b.data(), (int)b.size(), 0); break;
        }
        EXPECT_EQ(ret, c.expect) << c.name;
        // This holds for the rows returning 0 too: nothing to play means no frame, not an empty
        // one.
        EXPECT_TRUE(h.sent.empty()) << c.name;
    }
    // Empty input is no error.
    EXPECT_EQ(codec.video_avc_demux(nullptr, 0, 0), 0);
    // The length is tested before the pointer is read, so null with length 0 is allowed.
    EXPECT_EQ(codec.audio_aac_demux(nullptr, 0, 0), 0);
}

}  // namespace
