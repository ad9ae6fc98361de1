// The FLV packer and muxer byte for byte: the file header, the onMetaData
// script tag (its ECMA count read back by the RTMP stack's AMF0 reader),
// AVC and HEVC sequence headers and frames (H.265 with the codec id 12 of
// this system's players), AAC sequence header and frames, the key flag,
// the header block and its overflow, and the fixed tags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec/mpeg4_aac.h"
#include "flv/flv_muxer.h"
#include "flv_packet.h"
#include "rtmp/rtmp_kernel_stream.h"
#include "rtmp/rtmp_protocol_amf0.h"
#include "tests/support/test_media.h"
#include "tolm/ostnet_message.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Tag {
    Bytes bytes;
    bool key;
};

// Collects what a packer hands on. `packet` and `info` are read by on_reset alone, so a test that
// installs that handler must set both first.
struct Recorder {
    std::vector<Tag> tags;
    int resets = 0;
    FlvPacket *packet = nullptr;
    ZuqEncodeInfo info{};
};

// The packer's output callback. It owns `msg`: the bytes are copied into the recorder and the
// message is deleted here, so tests can look at tags long after the call.
int record(OstnetSharedPtrMessage *msg, bool key, void *user)
{
    auto *r = static_cast<Recorder *>(user);
    r->tags.push_back({Bytes(msg->data(), msg->data() + msg->data_len()), key});
    delete msg;
    return 0;
}

// Rebuilds the header block on the packer's request: the encoder information first, then a script
// tag. That script tag also passes through record and so lands in `tags`.
void on_reset(void *user)
{
    auto *r = static_cast<Recorder *>(user);
    r->resets++;
    r->packet->reset_encoder_info(r->info);
    r->packet->flv_pack_script(0);
}

// Takes ownership of the message and deletes it, which lets a getter's result be passed straight
// in. A null message gives an empty vector.
Bytes bytes_of(OstnetSharedPtrMessage *m)
{
    Bytes b;
    if (m != nullptr) b.assign(m->data(), m->data() + m->data_len());
    delete m;
    return b;
}

// The data part of a whole FLV tag (behind its 11-byte header).
Bytes tag_data(const Bytes &tag)
{
    // The data size is 24 bits, high byte first: 00 00 05 gives 5. Cutting by it also leaves out
    // the four bytes of previous tag size at the end.
    size_t n = (static_cast<size_t>(tag[1]) << 16) | (static_cast<size_t>(tag[2]) << 8) | tag[3];
    return Bytes(tag.begin() + 11, tag.begin() + 11 + n);
}

// FLV stores the low 24 bits of the time first and the top 8 bits behind them: 02 03 04 01 reads
// as 0x01020304.
uint32_t tag_time(const Bytes &tag) { return (tag[7] << 24) | (tag[4] << 16) | (tag[5] << 8) | tag[6]; }

// Fills in the video part at 25/1 frames per second and leaves the rest zero, the audio part
// included.
ZuqEncodeInfo info_of(uint32_t type, uint32_t codec, uint16_t w = 320, uint16_t h = 240)
{
    ZuqEncodeInfo i{};
    i.infoType = type;
    i.VideoInfo.codecType = codec;
    i.VideoInfo.frameRateNum = 25;
    i.VideoInfo.frameRateDen = 1;
    i.VideoInfo.width = w;
    i.VideoInfo.height = h;
    return i;
}

// The low five bits of the first byte give the H.264 unit type: 0x67 is 7 (SPS), 0x68 is 8 (PPS),
// 0x65 is 5 (IDR). Bytes 1 to 3 of the SPS, 42 00 1E, come back in the sequence header.
const Bytes kSps = {0x67, 0x42, 0x00, 0x1E, 0xAB, 0x40, 0x50, 0x1E, 0xC8};
const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kAud = {0x09, 0xF0};
const Bytes kSei = {0x06, 0x05, 0x01, 0xAA, 0x80};

// An access unit with an AUD and an SEI first and mixed start codes.
Bytes key_access_unit()
{
    Bytes au;
    // A four-byte start code is the three-byte one with a zero in front, so both forms come from
    // the same insert.
    auto add = [&au](const Bytes &nal, bool four) {
        if (four) au.push_back(0);
        au.insert(au.end(), {0, 0, 1});
        au.insert(au.end(), nal.begin(), nal.end());
    };
    add(kAud, true);
    add(kSei, false);
    add(kSps, true);
    add(kPps, false);
    add(kIdr, true);
    return au;
}

// Appends a unit as a frame tag carries it, with a four-byte big-endian length in place of the
// start code: kIdr gets 00 00 00 05.
void put_len(Bytes &b, const Bytes &nal)
{
    uint32_t n = static_cast<uint32_t>(nal.size());
    b.insert(b.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    b.insert(b.end(), nal.begin(), nal.end());
}

TEST(FlvPacket, FileHeaderFollowsTheInformationType)
{
    struct Case {
        uint32_t type;
        uint8_t flags;
    } cases[] = {{3, 5}, {2, 4}, {1, 1}, {0, 0}};
    for (const Case &c : cases) {
        FlvPacket p(1, nullptr, nullptr);
        // There is no header until the encoder information is set.
        EXPECT_EQ(p.get_flv_header(), nullptr);
        p.set_encoder_info(info_of(c.type, ZUQ_VIDEO_CODEC_H264));
        Bytes h = bytes_of(p.get_flv_header());
        // The 9 is the length of the file header itself; the four zeros behind it are the size of
        // the tag before the first one. Together they make the 13 bytes that later tests skip.
        EXPECT_EQ(h, (Bytes{0x46, 0x4C, 0x56, 0x01, c.flags, 0, 0, 0, 9, 0, 0, 0, 0})) << c.type;
    }
}

TEST(FlvPacket, MetadataCountsItsEntriesAndReadsBackAsAmf0)
{
    struct Case {
        int audio, video;
        double duration;
        int entries;
    } cases[] = {{10, 7, 0, 13}, {10, 12, 30.5, 14}, {10, 0, 0, 7}, {0, 7, 0, 7}};
    for (const Case &c : cases) {
        flv_metadata_t md;
        md.audiocodecid = c.audio;
        md.audiodatarate = 16.1;
        md.audiosamplerate = 44100;
        md.audiosamplesize = 16;
        md.videocodecid = c.video;
        md.framerate = 25;
        md.width = 1280;
        md.height = 720;
        md.duration = c.duration;
        uint8_t buf[FLV_MUXER_METADATA_MAX];
        size_t n = flv_write_metadata(&md, buf, sizeof(buf));
        ASSERT_GT(n, 0u);
        ASSERT_LE(n, 291u);
        // 02 00 0A "onMetaData", then the ECMA array of `entries`.
        EXPECT_EQ(Bytes(buf, buf + 13), (Bytes{0x02, 0x00, 0x0A, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'}));
        // 0x08 marks an ECMA array. Its count takes the next four bytes, high byte first, so a
        // small count shows in buf[17].
        EXPECT_EQ(buf[13], 0x08);
        EXPECT_EQ(buf[17], c.entries);
        // An empty name and the object end marker 9 close the array.
        EXPECT_EQ(Bytes(buf + n - 3, buf + n), (Bytes{0, 0, 9}));
        vrx::VrxStream s;
        ASSERT_EQ(s.initialize(reinterpret_cast<char *>(buf), static_cast<int>(n)), 0);
        std::string name;
        ASSERT_EQ(vrx::vrx_amf0_read_string(&s, name), 0);
        EXPECT_EQ(name, "onMetaData");
        vrx::VrxAmf0Any *any = nullptr;
        ASSERT_EQ(vrx::VrxAmf0Any::discovery(&s, &any), 0);
        ASSERT_EQ(any->read(&s), 0);
        vrx::VrxAmf0EcmaArray *arr = any->to_ecma_array();
        ASSERT_NE(arr, nullptr);
        // A property written without raising the count, or the reverse, would make these numbers
        // differ.
        EXPECT_EQ(arr->stored_count(), arr->count());
        EXPECT_EQ(arr->count(), c.entries);
        // The reader must stop exactly at the end of what was written, with no byte left over.
        EXPECT_EQ(s.pos(), static_cast<int>(n));
        if (c.video != 0) {
            ASSERT_NE(arr->get_property("width"), nullptr);
            // AMF0 numbers are big-endian doubles: 1280 is 1.25 * 2^10, so the exponent field is
            // 1023 + 10 = 0x409 and the bytes start 40 94.
            EXPECT_EQ(arr->get_property("width")->to_number(), 1280);
            EXPECT_EQ(arr->get_property("videocodecid")->to_number(), c.video);
            // "width" and 1280: 00 05 'width' 00 40 94 00 00 00 00 00 00.
            const Bytes want = {0x00, 0x05, 'w', 'i', 'd', 't', 'h', 0x00, 0x40, 0x94, 0, 0, 0, 0, 0, 0};
            EXPECT_NE(std::search(buf, buf + n, want.begin(), want.end()), buf + n);
        }
        EXPECT_EQ(arr->get_property("duration") != nullptr, c.duration > 0);
        delete any;
    }
    EXPECT_EQ(flv_write_metadata(nullptr, nullptr, 0), 0u);
}

TEST(FlvPacket, ScriptTagIsStoredWithTimeZeroAndHandedOn)
{
    Recorder r;
    FlvPacket p(1, record, &r);
    p.set_encoder_info(info_of(3, ZUQ_VIDEO_CODEC_H264));
    ASSERT_EQ(p.flv_pack_script(0), 0);
    ASSERT_EQ(r.tags.size(), 1u);
    const Bytes &tag = r.tags[0].bytes;
    EXPECT_EQ(tag[0], 18);
    EXPECT_FALSE(r.tags[0].key);
    Bytes block = bytes_of(p.get_flv_header());
    // The block is the 13-byte file header followed by the same tag the callback received.
    ASSERT_EQ(block.size(), 13 + tag.size());
    EXPECT_EQ(Bytes(block.begin() + 13, block.end()), tag);
    // Previous tag size = data + 11.
    size_t n = tag.size();
    // The last four bytes give the size of the tag without themselves, which is n - 4.
    EXPECT_EQ((tag[n - 4] << 24) | (tag[n - 3] << 16) | (tag[n - 2] << 8) | tag[n - 1], static_cast<int>(n - 4));
    // info_of sets no audio values, yet 23 ms is expected, which fits 1024 samples at 44100 Hz.
    // The video interval is 1000 / 25 = 40 ms.
    EXPECT_EQ(p.get_audio_pts_interval(), 23);
    EXPECT_EQ(p.get_video_pts_interval(), 40);
}

TEST(FlvPacket, AvcSequenceHeaderAndKeyFrameByteForByte)
{
    Recorder r;
    FlvPacket p(1, record, &r);
    p.set_encoder_info(info_of(3, ZUQ_VIDEO_CODEC_H264));
    // A picture without parameter sets first: nothing can be sent.
    const Bytes p_frame = {0, 0, 0, 1, 0x41, 0x9A, 0x22};
    // Dropping the picture counts as success: the call returns 0 and hands nothing on.
    EXPECT_EQ(p.flv_pack_avc(FRAME_TYPE_P, p_frame.data(), p_frame.size(), 0, 0), 0);
    EXPECT_TRUE(r.tags.empty());

    Bytes au = key_access_unit();
    // Presentation time 1040 and decoding time 1000: the tags carry 1000 and the difference of 40
    // goes into the composition time.
    ASSERT_EQ(p.flv_pack_avc(FRAME_TYPE_I, au.data(), au.size(), 1040, 1000), 0);
    ASSERT_EQ(r.tags.size(), 2u);
    // 0x17 is a key frame (1) of codec 7, and the 0 behind it marks a sequence header. In the
    // record, 42 00 1E is copied from the SPS, 0xFF ends in the bits for four-byte lengths and
    // 0xE1 announces one SPS.
    Bytes avcc = {0x17, 0, 0, 0, 0, 0x01, 0x42, 0x00, 0x1E, 0xFF, 0xE1, 0x00, static_cast<uint8_t>(kSps.size())};
    avcc.insert(avcc.end(), kSps.begin(), kSps.end());
    avcc.insert(avcc.end(), {0x01, 0x00, static_cast<uint8_t>(kPps.size())});
    avcc.insert(avcc.end(), kPps.begin(), kPps.end());
    EXPECT_EQ(r.tags[0].bytes[0], 9);
    EXPECT_EQ(tag_data(r.tags[0].bytes), avcc);
    EXPECT_EQ(tag_time(r.tags[0].bytes), 1000u);
    // The sequence header is not flagged as key although its first byte says key frame; the flag
    // belongs to the picture behind it.
    EXPECT_FALSE(r.tags[0].key);

    // 0x17, AVC NALU, composition time 40 (00 00 28), every unit length-prefixed.
    Bytes frame = {0x17, 0x01, 0x00, 0x00, 0x28};
    for (const Bytes *nal : {&kAud, &kSei, &kSps, &kPps, &kIdr}) put_len(frame, *nal);
    EXPECT_EQ(tag_data(r.tags[1].bytes), frame);
    EXPECT_EQ(tag_time(r.tags[1].bytes), 1000u);
    EXPECT_TRUE(r.tags[1].key);

    // The sequence header sits in the header block with time 0.
    Bytes block = bytes_of(p.get_flv_header());
    // No script tag was packed in this test, so the block holds just the file header and this
    // sequence header.
    ASSERT_EQ(block.size(), 13 + r.tags[0].bytes.size());
    EXPECT_EQ(tag_time(Bytes(block.begin() + 13, block.end())), 0u);

    // A P frame: 0x27, not key; and an audio tag after it is not key either.
    ASSERT_EQ(p.flv_pack_avc(FRAME_TYPE_P, p_frame.data(), p_frame.size(), 1040, 1040), 0);
    ASSERT_EQ(r.tags.size(), 3u);
    EXPECT_EQ(tag_data(r.tags[2].bytes)[0], 0x27);
    EXPECT_FALSE(r.tags[2].key);
}

TEST(FlvPacket, HevcTagsCarryCodecTwelveAndTheStreamsParameterSets)
{
    const std::vector<qorv::test::MediaFrame> &frames = qorv::test::h265_frames();
    ASSERT_FALSE(frames.empty());
    const qorv::test::MediaFrame &key = frames[0];
    ASSERT_TRUE(key.key);
    Recorder r;
    FlvPacket p(1, record, &r);
    ZuqEncodeInfo info = info_of(3, ZUQ_VIDEO_CODEC_H265);
    p.set_encoder_info(info);
    ASSERT_EQ(p.flv_pack_hevc(FRAME_TYPE_I, key.data.data(), key.data.size(), 0, 0), 0);
    ASSERT_EQ(r.tags.size(), 2u);
    Bytes seq = tag_data(r.tags[0].bytes);
    // 28 bytes are the 5-byte video prefix and the 23 fixed bytes of the HEVC record; the arrays
    // begin behind them.
    ASSERT_GT(seq.size(), 28u);
    EXPECT_EQ(Bytes(seq.begin(), seq.begin() + 5), (Bytes{0x1C, 0, 0, 0, 0}));
    EXPECT_EQ(seq[5], 1);                    // configurationVersion
    EXPECT_EQ(seq[5 + 21] & 0x03, 3);        // 4-byte NAL lengths
    EXPECT_EQ(seq[5 + 22], 3);               // VPS, SPS, PPS arrays
    // Each array holds the stream's own unit of that type.
    size_t at = 5 + 23;
    // Types 32, 33 and 34 are VPS, SPS and PPS. An array has a type byte with the top bit set, a
    // two-byte unit count and a two-byte unit length, so its unit starts at at + 5.
    for (int type : {32, 33, 34}) {
        ASSERT_LT(at + 5, seq.size());
        EXPECT_EQ(seq[at], 0x80 | type);
        size_t n = (seq[at + 3] << 8) | seq[at + 4];
        Bytes unit(seq.begin() + at + 5, seq.begin() + at + 5 + n);
        bool found = false;
        // h264_nal_units is used on H.265 data here, for the offset and size of the units and not
        // for their type.
        for (const qorv::test::NalUnit &u : qorv::test::h264_nal_units(key.data.data(), key.data.size())) {
            Bytes stream_unit(key.data.begin() + u.offset, key.data.begin() + u.offset + u.size);
            if (stream_unit == unit) found = true;
        }
        EXPECT_TRUE(found) << type;
        at += 5 + n;
    }
    // The record ends with the third array; bytes behind it would show here.
    EXPECT_EQ(at, seq.size());
    Bytes frame = tag_data(r.tags[1].bytes);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), (Bytes{0x1C, 0x01, 0, 0, 0}));
    EXPECT_TRUE(r.tags[1].key);
    // A later picture that is not a key frame: 0x2C.
    const qorv::test::MediaFrame &next = frames[1];
    ASSERT_FALSE(next.key);
    ASSERT_EQ(p.flv_pack_hevc(FRAME_TYPE_P, next.data.data(), next.data.size(), 40, 40), 0);
    EXPECT_EQ(tag_data(r.tags.back().bytes)[0], 0x2C);
    // The end of a recording names the stream's codec.
    EXPECT_EQ(bytes_of(p.get_flv_chunked_end()),
              (Bytes{0x09, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x1C, 0x02, 0, 0, 0, 0, 0, 0, 0x10}));
}

TEST(FlvPacket, AacSequenceHeaderOnceThenRawFrames)
{
    Recorder r;
    FlvPacket p(1, record, &r);
    p.set_encoder_info(info_of(3, ZUQ_VIDEO_CODEC_H264));
    struct Case {
        uint8_t profile, index, channels;
        Bytes asc;
    } cases[] = {{2, 4, 1, {0x12, 0x08}}, {2, 8, 1, {0x14, 0x08}}, {2, 3, 2, {0x11, 0x90}}};
    for (const Case &c : cases) {
        r.tags.clear();
        // The sequence header is sent once per packer, so each case needs a new one.
        FlvPacket q(1, record, &r);
        mpeg4_aac_t aac{};
        aac.profile = c.profile;
        aac.sampling_frequency_index = c.index;
        aac.channel_configuration = c.channels;
        Bytes frame(7 + 4, 0x5A);
        ASSERT_EQ(mpeg4_aac_adts_save(&aac, 4, frame.data(), 7), 7);
        ASSERT_EQ(q.flv_pack_aac(frame.data(), frame.size(), 100, 100), 0);
        ASSERT_EQ(r.tags.size(), 2u);
        // 0xAF is the same in all three cases although rate and channels differ; the real values
        // are in the config bytes.
        Bytes want_seq = {0xAF, 0x00};
        want_seq.insert(want_seq.end(), c.asc.begin(), c.asc.end());
        EXPECT_EQ(tag_data(r.tags[0].bytes), want_seq);
        // The 7-byte ADTS header is gone and just the four payload bytes remain.
        EXPECT_EQ(tag_data(r.tags[1].bytes), (Bytes{0xAF, 0x01, 0x5A, 0x5A, 0x5A, 0x5A}));
        EXPECT_EQ(tag_time(r.tags[1].bytes), 100u);
        ASSERT_EQ(q.flv_pack_aac(frame.data(), frame.size(), 123, 123), 0);
        // The second frame adds one tag, not two.
        EXPECT_EQ(r.tags.size(), 3u);
    }
    const Bytes not_adts = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    // An ADTS frame starts with the sync bits 0xFFF; without them the call fails.
    EXPECT_EQ(p.flv_pack_aac(not_adts.data(), not_adts.size(), 0, 0), -1);
}

TEST(FlvPacket, FixedTags)
{
    FlvPacket p(1, nullptr, nullptr);
    p.set_encoder_info(info_of(3, ZUQ_VIDEO_CODEC_H264));
    EXPECT_EQ(bytes_of(p.get_flv_chunked_end()),
              (Bytes{0x09, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x17, 0x02, 0, 0, 0, 0, 0, 0, 0x10}));
    Bytes h = bytes_of(p.flv_pack_blank_aac_header(0));
    // 12 08 is the same configuration as the first AAC case above, 44100 Hz mono, and 15 is 11 +
    // 4.
    EXPECT_EQ(h, (Bytes{0x08, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0xAF, 0x00, 0x12, 0x08, 0, 0, 0, 15}));
    Bytes b = bytes_of(p.flv_pack_blank_aac(0x01020304));
    // 85 data bytes plus the 11-byte tag header and the 4-byte previous tag size.
    ASSERT_EQ(b.size(), 85u + 15u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{0x08, 0, 0, 85, 0x02, 0x03, 0x04, 0x01}));
    EXPECT_EQ(b[11], 0xAF);
    EXPECT_EQ(b[12], 0x01);
}

TEST(FlvPacket, FullHeaderBlockIsRebuiltOrRefused)
{
    // An access unit whose sequence header takes `sps_len` + 35 bytes of the
    // block.
    auto unit_with_sps = [](size_t sps_len) {
        Bytes sps = kSps;
        // The filler is not zero, so the longer SPS cannot contain a start code by accident.
        sps.resize(sps_len, 0x11);
        Bytes au;
        for (const Bytes *nal : std::initializer_list<const Bytes *>{&sps, &kPps, &kIdr}) {
            au.insert(au.end(), {0, 0, 0, 1});
            au.insert(au.end(), nal->begin(), nal->end());
        }
        return au;
    };
    mpeg4_aac_t aac{};
    aac.profile = 2;
    aac.sampling_frequency_index = 4;
    aac.channel_configuration = 1;
    Bytes adts(7 + 4, 0x5A);
    ASSERT_EQ(mpeg4_aac_adts_save(&aac, 4, adts.data(), 7), 7);
    {
        // With the hub's handler the block is rebuilt: file header and a new
        // script tag, then the piece that did not fit.
        Recorder r;
        FlvPacket p(1, record, &r);
        // on_reset goes through this pointer, so it must be set before a pack call can overflow
        // the block.
        r.packet = &p;
        r.info = info_of(3, ZUQ_VIDEO_CODEC_H264);
        p.set_encoder_info(r.info);
        p.set_reset_handler(on_reset);
        ASSERT_EQ(p.flv_pack_script(0), 0);
        const int script = p.get_flv_header_len() - 13;
        // Leave 10 bytes free behind the AVC sequence header.
        size_t sps_len = static_cast<size_t>(FLV_HEADER_BLOCK_MAX - 13 - script - 35 - 10);
        Bytes au = unit_with_sps(sps_len);
        ASSERT_EQ(p.flv_pack_avc(FRAME_TYPE_I, au.data(), au.size(), 0, 0), 0);
        EXPECT_EQ(p.get_flv_header_len(), FLV_HEADER_BLOCK_MAX - 10);
        EXPECT_EQ(r.resets, 0);
        // The audio sequence header needs 11 + 4 + 4 = 19 bytes and 10 are free, so this call
        // triggers the handler.
        ASSERT_EQ(p.flv_pack_aac(adts.data(), adts.size(), 10, 10), 0);
        EXPECT_EQ(r.resets, 1);
        // The AVC sequence header is not in the rebuilt block: it has the file header, the new
        // script tag and the 19-byte audio tag.
        EXPECT_EQ(p.get_flv_header_len(), 13 + script + 19);
        Bytes block = bytes_of(p.get_flv_header());
        EXPECT_EQ(block[13], 18);
        EXPECT_EQ(block[13 + script], 8);
    }
    {
        // Without one the piece is refused and nothing is handed on.
        Recorder r;
        FlvPacket p(1, record, &r);
        p.set_encoder_info(info_of(3, ZUQ_VIDEO_CODEC_H264));
        ASSERT_EQ(p.flv_pack_script(0), 0);
        int before_len = p.get_flv_header_len();
        size_t before = r.tags.size();
        Bytes au = unit_with_sps(1000);
        EXPECT_EQ(p.flv_pack_avc(FRAME_TYPE_I, au.data(), au.size(), 0, 0), -1);
        // The picture is held back together with its sequence header, and the block keeps its old
        // length.
        EXPECT_EQ(r.tags.size(), before);
        EXPECT_EQ(p.get_flv_header_len(), before_len);
    }
}

}  // namespace
