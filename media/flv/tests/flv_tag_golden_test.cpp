// The exact tag data the FLV muxer hands on for a table of hand-made inputs
// (H.264 and H.265 access units with and without composition time, AAC ADTS
// frames, onMetaData) and the end-of-sequence tag of the file writer.  The
// expected bytes are what players have been reading from us; any change to
// them is a change on the wire.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "flv/flv_muxer.h"
#include "flv/flv_tag_writer.h"
#include "flv/flv_tags.h"
#include "codec/mpeg4_aac.h"
#include "codec/mpeg4_avc.h"
#include "codec/mpeg4_hevc.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/test_media.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const Bytes &b) { return qorv::test::hex_bytes(b.data(), b.size()); }

// Joins the parts in the order given and adds nothing between them, so a test must list the start
// codes itself. An empty list gives an empty buffer.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every tag of a muxer as "type/format/timestamp:hex" lines.
int record(void *param, int type, int format, const void *data, size_t bytes, uint32_t timestamp)
{
    // The cast is unchecked: the pointer given to flv_muxer_create along with this callback must
    // be that of a std::string, and the string has to outlive the muxer. The tag bytes are turned
    // into text before returning, so no pointer to the muxer's data is kept.
    auto *out = static_cast<std::string *>(param);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    *out += std::to_string(type) + "/" + std::to_string(format) + "/" + std::to_string(timestamp) + ":" +
            hex(Bytes(p, p + bytes)) + "\n";
    return 0;
}

const Bytes SC = {0, 0, 0, 1};
// Bytes 1 to 3 (42 C0 1E) are seen twice in the expected sequence header: once in the fixed fields
// of the AVC record and again inside the stored parameter set.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xAB, 0xCD};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
// The low five bits of the first byte are the NAL type. 0x65 gives 5, an IDR slice, expected as a
// key frame tag (0x17); 0x41 in kSlice gives 1, expected as an inter frame tag (0x27).
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21, 0x42, 0x11, 0x99};
const Bytes kSlice = {0x41, 0x9A, 0x11, 0x22};

const Bytes kVps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00,
                    0x9E, 0x08, 0x00, 0x00, 0x03, 0x00, 0x00, 0x1E, 0x95, 0x98, 0x09};
// The 00 00 03 runs hold emulation prevention bytes. The expected record drops them in its profile
// fields (08000000, 9e0800000000) but keeps them in the stored copy of the parameter set, so
// changing these bytes touches both places.
const Bytes kHevcSps = {0x42, 0x01, 0x01, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x9E, 0x08, 0x00, 0x00, 0x03, 0x00,
                        0x00, 0x1E, 0x90, 0x04, 0x10, 0x20, 0xB2, 0xCA, 0xCD, 0x24, 0x99, 0x5E, 0x02, 0xDC, 0x08,
                        0x08, 0x00, 0x10, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x01, 0x90, 0x80};
const Bytes kHevcPps = {0x44, 0x01, 0xC1, 0x72, 0x86, 0x0C, 0x42, 0x24};
// HEVC keeps its NAL type in bits 1 to 6 of the first byte: 0x26 >> 1 is 19, an IDR picture, while
// kHevcTrail has 0x02 >> 1, which is 1.
const Bytes kHevcIdr = {0x26, 0x01, 0xAF, 0x12, 0x34};
const Bytes kHevcTrail = {0x02, 0x01, 0xD0, 0x56};

using qorv::test::make_adts_frame;

// One call into the muxer: kind picks the function, and data is a whole access unit with start
// codes or one ADTS frame. The dts becomes the tag timestamp and pts - dts the composition time. A
// pts below the dts is allowed: 30 and 80 give -50, written as ffffce in 24 bits.
struct Frame {
    enum Kind { kAvc, kHevc, kAac } kind;
    Bytes data;
    uint32_t pts;
    uint32_t dts;
};

// The expected text has one line per callback, in call order, each ending in a newline, so an
// extra, missing or reordered tag fails as surely as a wrong byte.
struct Case {
    const char *name;
    std::vector<Frame> frames;
    const char *expected;
};

}  // namespace

TEST(FlvTagGolden, MuxerTagsAreTheBytesPlayersRead)
{
    // Formats 512, 513 and 256 mark the sequence headers, which come ahead of the first media tag.
    // In media tags each start code gives way to a four-byte length. AVC key frames still carry
    // their parameter sets there, whereas the HEVC key frame has just the IDR unit. AAC tags lose
    // the ADTS header and keep the payload after af01.
    const Case cases[] = {
        {"avc key, inter, b-frame",
         {{Frame::kAvc, cat({SC, kSps, SC, kPps, SC, kIdr}), 40, 0},
          {Frame::kAvc, cat({SC, kSlice}), 120, 40},
          {Frame::kAvc, cat({SC, kSlice}), 30, 80}},
         "9/512/0:17000000000142c01effe100066742c01eabcd01000468ce3c80\n"
         "9/7/0:1701000028000000066742c01eabcd0000000468ce3c800000000765888421421199\n"
         "9/7/40:270100005000000004419a1122\n"
         "9/7/80:2701ffffce00000004419a1122\n"},
        {"hevc key and trail",
         {{Frame::kHevc, cat({SC, kVps, SC, kHevcSps, SC, kHevcPps, SC, kHevcIdr}), 0, 0},
          {Frame::kHevc, cat({SC, kHevcTrail}), 80, 40}},
         "9/513/0:1c000000000104080000009e08000000001ef000fcfff8f800000f03a00001001740010c01ffff0408000003009e0800000300001e959809a10001002c4201010408000003009e0800000300001e90041020b2cacd24995e02dc080800100000030010000003019080a2000100084401c172860c4224\n"
         "9/12/0:1c01000000000000052601af1234\n"
         "9/12/40:2c01000028000000040201d056\n"},
        {"aac lc 44.1 kHz stereo, then 16 kHz mono",
         {{Frame::kAac, make_adts_frame(1, 4, 2, {0x21, 0x10, 0x05}), 0, 0},
          {Frame::kAac, make_adts_frame(1, 4, 2, {0x21, 0x10, 0x06, 0x07}), 23, 23},
          {Frame::kAac, make_adts_frame(1, 8, 1, {0x01, 0x02}), 46, 46}},
         "8/256/0:af001210\n"
         "8/160/0:af01211005\n"
         "8/160/23:af0121100607\n"
         "8/160/46:af010102\n"},
    };
    for (const Case &c : cases) {
        std::string got;
        // A fresh muxer for each case, because the sequence headers depend on what the muxer has
        // already been fed; a shared one would make the cases depend on their order.
        flv_muxer_t *m = flv_muxer_create(record, &got);
        ASSERT_NE(m, nullptr);
        for (const Frame &f : c.frames) {
            const int r = f.kind == Frame::kAvc    ? flv_muxer_avc(m, f.data.data(), f.data.size(), f.pts, f.dts)
                          : f.kind == Frame::kHevc ? flv_muxer_hevc(m, f.data.data(), f.data.size(), f.pts, f.dts)
                                                   : flv_muxer_aac(m, f.data.data(), f.data.size(), f.pts, f.dts);
            // A failed frame does not end the test here, so the remaining frames are still fed and
            // the muxer is still destroyed.
            EXPECT_EQ(r, 0) << c.name;
        }
        flv_muxer_destroy(m);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(FlvTagGolden, MetadataScriptData)
{
    flv_metadata_t md;
    md.audiocodecid = 10;
    md.audiodatarate = 64;
    md.audiosamplerate = 44100;
    md.audiosamplesize = 16;
    md.stereo = 1;
    md.videocodecid = 7;
    md.videodatarate = 512.5;
    md.framerate = 25;
    md.width = 640;
    md.height = 360;
    md.duration = 12.5;
    std::string got;
    flv_muxer_t *m = flv_muxer_create(record, &got);
    ASSERT_EQ(flv_muxer_metadata(m, &md), 0);
    flv_muxer_destroy(m);
    // After the name string comes an array with count 0x0e, which must match the 14 entries that
    // follow; adding a property changes both. Numbers are big-endian doubles, so a width of 640 is
    // 4084000000000000. The entries hasAudio, hasVideo and encoder are not set through md above,
    // and 000009 closes the array.
    EXPECT_EQ(got, "18/18/0:02000a6f6e4d65746144617461080000000e0008686173417564696f0101000c617564696f636f6465636964004024000000000000000d617564696f6461746172617465004050000000000000000f617564696f73616d706c65726174650040e5888000000000000f617564696f73616d706c6573697a65004030000000000000000673746572656f01010008686173566964656f0101000c766964656f636f646563696400401c000000000000000d766964656f646174617261746500408004000000000000096672616d657261746500403900000000000000066865696768740040768000000000000005776964746800408400000000000000086475726174696f6e0040290000000000000007656e636f6465720200066c6962666c76000009\n");
}

TEST(FlvTagGolden, FileEndsWithTheEndOfSequenceTag)
{
    // A writable array, not a pointer to a literal, since mkstemp replaces the X characters in
    // place. It also creates the file, and the descriptor is closed because the writer opens it by
    // name.
    char path[] = "/tmp/flv_golden_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    flv_writer_t *w = flv_writer_create(path);
    ASSERT_NE(w, nullptr);
    const Bytes tag = {0xAF, 0x01, 0x21};
    EXPECT_EQ(flv_writer_input(w, FLV_TYPE_AUDIO, tag.data(), tag.size(), 7), 0);
    // Must come before the file is read back: the closing video tag (17 02 00 00 00) is expected
    // after the one audio tag that was put in.
    flv_writer_destroy(w);
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. Stream buffer iterators also skip no whitespace bytes.
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    // Each tag is followed by its size including the 11-byte tag header: 11 + 3 gives 0000000e for
    // the audio tag, and 11 + 5 gives 00000010 for the end-of-sequence tag.
    EXPECT_EQ(hex(file), "464c56010500000009000000000800000300000700000000af01210000000e0900000500000000000000170200000000000010");
}

TEST(FlvTagWriter, HeadersAreWhatTheParsersReadBack)
{
    // Every audio header byte: written from its fields, read back the same.
    for (int b = 0; b < 256; ++b) {
        const flv::AudioTagHeader h = flv::read_audio_tag_header(static_cast<uint8_t>(b));
        EXPECT_EQ(flv::audio_tag_header_byte(h), b);
    }
    // The first byte holds the frame type in its high half and the codec in its low half. The
    // composition time is a signed 24-bit big-endian value, so -10 becomes FF FF F6 and 0x7FFFFF
    // is the largest that fits.
    struct Case {
        int frame_type, codec, packet_type;
        int32_t cts;
        Bytes bytes;
    } cases[] = {
        {flv::kFrameTypeKey, flv::kVideoCodecAvc, flv::kAvcNalu, 0, {0x17, 0x01, 0x00, 0x00, 0x00}},
        {flv::kFrameTypeInter, flv::kVideoCodecAvc, flv::kAvcNalu, 40, {0x27, 0x01, 0x00, 0x00, 0x28}},
        {flv::kFrameTypeInter, flv::kVideoCodecHevc, flv::kAvcNalu, -10, {0x2C, 0x01, 0xFF, 0xFF, 0xF6}},
        {flv::kFrameTypeKey, flv::kVideoCodecHevc, flv::kAvcSequenceHeader, 0, {0x1C, 0x00, 0x00, 0x00, 0x00}},
        {flv::kFrameTypeKey, flv::kVideoCodecAvc, flv::kAvcEndOfSequence, 0, {0x17, 0x02, 0x00, 0x00, 0x00}},
        {flv::kFrameTypeInter, flv::kVideoCodecAvc, flv::kAvcNalu, 0x7FFFFF, {0x27, 0x01, 0x7F, 0xFF, 0xFF}},
    };
    for (const Case &c : cases) {
        Bytes out(flv::kAvcTagHeaderSize);
        flv::write_video_tag_header(out.data(), c.frame_type, c.codec, c.packet_type, c.cts);
        EXPECT_EQ(out, c.bytes) << c.cts;
        const flv::VideoTagHeader v = flv::read_video_tag_header(out[0]);
        EXPECT_EQ(v.frame_type, c.frame_type);
        EXPECT_EQ(v.codec_id, c.codec);
        flv::AvcPacket p;
        // The buffer ends right after the five header bytes, so the parser has to accept a packet
        // without payload. It must also extend the sign, or -10 would come back as a large
        // positive number.
        ASSERT_TRUE(flv::read_avc_packet(out.data(), static_cast<int>(out.size()), &p));
        EXPECT_EQ(p.packet_type, c.packet_type);
        EXPECT_EQ(p.composition_time, c.cts);
    }
}

TEST(FlvTagWriter, SequenceHeadersRefuseWhatDoesNotFit)
{
    mpeg4_avc_t avc{};  // no parameter sets: no AVC record
    uint8_t out[64];
    EXPECT_EQ(flv::write_avc_sequence_header(&avc, flv::AvcRecordForm::kFull, out, sizeof out), -1);
    EXPECT_EQ(flv::write_avc_sequence_header(&avc, flv::AvcRecordForm::kBase, out, 4), -1);
    mpeg4_hevc_t hevc{};
    EXPECT_EQ(flv::write_hevc_sequence_header(&hevc, out, 10), -1);  // no room for the record
    EXPECT_EQ(flv::write_hevc_sequence_header(&hevc, out, 4), -1);   // nor for the tag header
    mpeg4_aac_t aac{};
    aac.profile = 2;
    aac.sampling_frequency_index = 4;
    aac.channel_configuration = 2;
    EXPECT_EQ(flv::write_aac_sequence_header(0xAF, &aac, out, 3), -1);
    // Four bytes are needed, two of tag header and two of configuration, which is why a size of 3
    // is refused above. Profile 2, index 4 and two channels pack as 2 << 3 | 4 >> 1 = 0x12 and (4
    // & 1) << 7 | 2 << 3 = 0x10. The assert stops the test before the next line reads bytes that
    // were never written.
    ASSERT_EQ(flv::write_aac_sequence_header(0xAF, &aac, out, sizeof out), 4);
    EXPECT_EQ(Bytes(out, out + 4), Bytes({0xAF, 0x00, 0x12, 0x10}));
}
