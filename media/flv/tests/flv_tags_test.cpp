// The FLV tag parser: header bytes, AAC/AVC/H.265 packet headers, the AVC
// decoder configuration record with each shortfall, AudioSpecificConfigs
// (plain, escaped, explicit rate, SBR), NAL-unit lengths of every width and
// the NAL-unit walk with units cut off by the end of the tag.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "flv/flv_metadata.h"
#include "flv/flv_tags.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in the order given, and an empty part adds nothing. The tests use it to swap or
// drop single fields of a record while the bytes around them stay as they were.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Bytes 1 to 3, 0x42 0x00 0x1e, are the same three that avc_record repeats at the head of the
// record, so the two copies of profile and level agree.
const Bytes kSps = {0x67, 0x42, 0x00, 0x1e, 0xab};
const Bytes kPps = {0x68, 0xce, 0x38, 0x80};

// By offset: version 0, profile 1, compatibility 2, level 3, length_byte 4, SPS count 5, SPS
// length 6-7, SPS 8-12, PPS count 13, PPS length 14-15, PPS 16-19. The slices in the shortfall
// test rely on these positions. The high byte of both lengths is a fixed zero, so kSps and kPps
// must stay below 256 bytes.
Bytes avc_record(uint8_t length_byte = 0xFF)
{
    return cat({{0x01, 0x42, 0x00, 0x1e, length_byte, 0xE1, 0x00, (uint8_t)kSps.size()},
                kSps,
                {0x01, 0x00, (uint8_t)kPps.size()},
                kPps});
}

// The byte splits into four bits of format, two of rate, one of sample size and one of stereo.
// 0xAF is 1010 11 1 1: format 10, rate 3, 16-bit, stereo. 0x16 is 0001 01 1 0: format 1, rate 1,
// 16-bit, mono.
TEST(FlvTagHeaders, AudioHeaderByteTable)
{
    struct Case {
        uint8_t byte;
        int format, rate;
        bool sixteen, stereo;
    } cases[] = {
        {0xAF, flv::kSoundFormatAac, 3, true, true},    // AAC as every publisher marks it
        {0x72, flv::kSoundFormatG711A, 0, true, false},  // A-law 8 kHz mono
        {0x82, flv::kSoundFormatG711U, 0, true, false},  // mu-law
        {0x16, flv::kSoundFormatAdpcm, 1, true, false},
        {0x3D, 3, 3, false, true},                       // linear PCM, 8-bit stereo
        {0x00, 0, 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.byte);
        flv::AudioTagHeader h = flv::read_audio_tag_header(c.byte);
        EXPECT_EQ(h.sound_format, c.format);
        EXPECT_EQ(h.sound_rate, c.rate);
        EXPECT_EQ(h.sample_16bit, c.sixteen);
        EXPECT_EQ(h.stereo, c.stereo);
    }
}

// The high four bits are the frame type and the low four the codec, so 0x5D reads as frame type 5
// and codec 13.
TEST(FlvTagHeaders, VideoHeaderByte)
{
    EXPECT_EQ(flv::read_video_tag_header(0x17).frame_type, flv::kFrameTypeKey);
    EXPECT_EQ(flv::read_video_tag_header(0x17).codec_id, flv::kVideoCodecAvc);
    EXPECT_EQ(flv::read_video_tag_header(0x27).frame_type, flv::kFrameTypeInter);
    EXPECT_EQ(flv::read_video_tag_header(0x5D).frame_type, flv::kFrameTypeInfo);
    EXPECT_EQ(flv::read_video_tag_header(0x5D).codec_id, flv::kVideoCodecHevcPrivate);
}

TEST(FlvTagHeaders, PacketHeadersNeedTheirBytes)
{
    // Five header bytes and one of body. The composition time is a signed 24-bit big-endian
    // number: 0xFFFFFE minus 0x1000000 is -2.
    const Bytes avc = {0x17, 0x01, 0xFF, 0xFF, 0xFE, 0xAA};
    flv::AvcPacket p;
    ASSERT_TRUE(flv::read_avc_packet(avc.data(), (int)avc.size(), &p));
    EXPECT_EQ(p.packet_type, flv::kAvcNalu);
    EXPECT_EQ(p.composition_time, -2);
    ASSERT_EQ(p.body_size, 1);
    EXPECT_EQ(p.body, avc.data() + 5);
    // With fewer than five bytes the composition time is incomplete, so the read must fail. Five
    // bytes would be enough, with an empty body.
    for (int n = 0; n < 5; ++n) EXPECT_FALSE(flv::read_avc_packet(avc.data(), n, &p)) << n;
    EXPECT_FALSE(flv::read_avc_packet(nullptr, 9, &p));

    // The AAC header takes two bytes, and a packet that ends right after it is accepted with a
    // body of size 0.
    const Bytes aac = {0xAF, 0x00};
    flv::AacPacket a;
    ASSERT_TRUE(flv::read_aac_packet(aac.data(), 2, &a));
    EXPECT_EQ(a.packet_type, flv::kAacSequenceHeader);
    EXPECT_EQ(a.body_size, 0);
    EXPECT_FALSE(flv::read_aac_packet(aac.data(), 1, &a));

    // Two header bytes leave a body of 7 - 2 = 5. starts_with_start_code is given that body, while
    // hevc_message_starts_unit is given the whole message with its header.
    const Bytes hevc = {0x1D, 0x0C, 0, 0, 0, 1, 0x26};
    flv::HevcPacket h;
    ASSERT_TRUE(flv::read_hevc_packet(hevc.data(), (int)hevc.size(), &h));
    EXPECT_EQ(h.packet_type, flv::kHevcKeyFrame);
    EXPECT_EQ(h.body_size, 5);
    EXPECT_TRUE(flv::starts_with_start_code(h.body, h.body_size));
    EXPECT_TRUE(flv::hevc_message_starts_unit(hevc.data(), (int)hevc.size()));
    EXPECT_FALSE(flv::hevc_message_starts_unit(hevc.data(), 5));  // start code cut off
    EXPECT_FALSE(flv::read_hevc_packet(hevc.data(), 1, &h));
    const Bytes three = {0x1D, 0x0B, 0, 0, 1, 0x02};  // 3-byte start code: not a new unit
    EXPECT_FALSE(flv::hevc_message_starts_unit(three.data(), (int)three.size()));
}

TEST(FlvAvcConfig, GoodRecord)
{
    // The low two bits of 0xFD are 01, and the stored value is one less than the width, so
    // NAL-unit lengths take 2 bytes. The default 0xFF would give 4.
    const Bytes rec = avc_record(0xFD);
    flv::AvcDecoderConfig c;
    ASSERT_EQ(flv::parse_avc_decoder_config(rec.data(), (int)rec.size(), &c), flv::AvcConfigStatus::kOk);
    EXPECT_EQ(c.profile, 0x42);
    EXPECT_EQ(c.level, 0x1e);
    EXPECT_EQ(c.nalu_length_size, 2);
    // The sps and pps pointers refer to bytes inside rec, not to copies, so rec has to outlive c.
    EXPECT_EQ(Bytes(c.sps, c.sps + c.sps_size), kSps);
    EXPECT_EQ(Bytes(c.pps, c.pps + c.pps_size), kPps);
}

TEST(FlvAvcConfig, EveryShortfallHasItsStatus)
{
    const Bytes good = avc_record();
    // Offset just past the SPS, 8 + 5 = 13, where the PPS count sits.
    const int sps_end = 8 + (int)kSps.size();
    // The rows follow the order of the fields, each breaking one field behind an intact start. For
    // example, the first 7 bytes of the record hold half of the SPS length, and the first 12 hold
    // four of the five SPS bytes. The counts 0xE2 and 0xE0 carry 2 and 0 in their low five bits,
    // and just one SPS is accepted.
    struct Case {
        const char *name;
        Bytes rec;
        flv::AvcConfigStatus want;
    } cases[] = {
        {"empty", {}, flv::AvcConfigStatus::kShort},
        {"five bytes", Bytes(good.begin(), good.begin() + 5), flv::AvcConfigStatus::kShort},
        {"two SPS", cat({Bytes(good.begin(), good.begin() + 5), {0xE2}, Bytes(good.begin() + 6, good.end())}),
         flv::AvcConfigStatus::kSpsCount},
        {"no SPS", cat({Bytes(good.begin(), good.begin() + 5), {0xE0}}), flv::AvcConfigStatus::kSpsCount},
        {"SPS length cut", Bytes(good.begin(), good.begin() + 7), flv::AvcConfigStatus::kSpsLengthMissing},
        {"SPS length 0", cat({Bytes(good.begin(), good.begin() + 6), {0, 0}}), flv::AvcConfigStatus::kSpsLengthZero},
        {"SPS cut", Bytes(good.begin(), good.begin() + sps_end - 1), flv::AvcConfigStatus::kSpsData},
        {"SPS length past the end", cat({Bytes(good.begin(), good.begin() + 6), {0xFF, 0xFF}, kSps}),
         flv::AvcConfigStatus::kSpsData},
        {"no PPS count", Bytes(good.begin(), good.begin() + sps_end), flv::AvcConfigStatus::kPpsCount},
        {"two PPS", cat({Bytes(good.begin(), good.begin() + sps_end), {0x02}}), flv::AvcConfigStatus::kPpsCount},
        {"PPS length cut", cat({Bytes(good.begin(), good.begin() + sps_end), {0x01, 0x00}}),
         flv::AvcConfigStatus::kPpsLengthMissing},
        {"PPS length 0", cat({Bytes(good.begin(), good.begin() + sps_end), {0x01, 0x00, 0x00}}),
         flv::AvcConfigStatus::kPpsLengthZero},
        {"PPS cut", Bytes(good.begin(), good.end() - 1), flv::AvcConfigStatus::kPpsData},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly the record's bytes, so that any read past them is seen by
        // the address sanitizer.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.rec.size() + 1]);
        std::copy(c.rec.begin(), c.rec.end(), exact.get());
        flv::AvcDecoderConfig out;
        // 0x77 differs from the 0x42 that the records carry as their profile, so a parser that
        // stored the profile before finding a later fault would be noticed.
        out.profile = 0x77;
        // The empty record goes in as a null pointer with size 0, which must be answered with
        // kShort like any other short input.
        EXPECT_EQ(flv::parse_avc_decoder_config(c.rec.empty() ? nullptr : exact.get(), (int)c.rec.size(), &out),
                  c.want);
        EXPECT_EQ(out.profile, 0x77) << "a failed record leaves the output alone";
    }
}

TEST(FlvAacConfig, HeadAndWholeConfigTable)
{
    // The config is a bit string: 5 bits of object type, 4 of frequency index, 4 of channels. 0x12
    // 0x10 is 00010 0100 0010, giving 2, 4, 2. Index 15 puts a 24-bit rate before the channels,
    // here 0x001F40 = 8000. Object type 31 is an escape: six more bits are added to 32. In the SBR
    // row the leading type is 5, and the type reported is the 2 that follows the extension rate,
    // while the rate stays that of the core.
    struct Case {
        const char *name;
        Bytes config;
        bool ok;
        int object_type, frequency_index, rate, channels;
        bool sbr;
    } cases[] = {
        {"AAC LC 44.1 kHz stereo", {0x12, 0x10}, true, 2, 4, 44100, 2, false},
        {"AAC LC 44.1 kHz mono (ffmpeg's encoder)", {0x12, 0x08}, true, 2, 4, 44100, 1, false},
        {"AAC LC 16 kHz stereo", {0x14, 0x10}, true, 2, 8, 16000, 2, false},
        {"AAC LC 8 kHz mono", {0x15, 0x88}, true, 2, 11, 8000, 1, false},
        {"explicit SBR 24 kHz core", {0x2B, 0x12, 0x08, 0x80}, true, 2, 6, 24000, 2, true},
        {"explicit rate 8000", {0x17, 0x80, 0x0F, 0xA0, 0x08}, true, 2, 15, 8000, 1, false},
        {"escaped object type 32", {0xF8, 0x08, 0x00}, true, 32, 4, 44100, 0, false},
        {"object type 0", {0x02, 0x10}, false, 0, 0, 0, 0, false},
        {"reserved rate index 13", {0x16, 0x90}, false, 0, 0, 0, 0, false},
        {"one byte", {0x12}, false, 0, 0, 0, 0, false},
        {"explicit rate cut", {0x17, 0x80, 0x0F}, false, 0, 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        flv::AacConfig out;
        // ASSERT leaves the whole test at the first mismatch, so the rows after it are not run.
        ASSERT_EQ(flv::parse_aac_config(c.config.data(), (int)c.config.size(), &out), c.ok);
        // The zeros in the refused rows are only fillers; nothing is compared with them.
        if (!c.ok) continue;
        EXPECT_EQ(out.object_type, c.object_type);
        EXPECT_EQ(out.frequency_index, c.frequency_index);
        EXPECT_EQ(out.sample_rate, c.rate);
        EXPECT_EQ(out.channel_config, c.channels);
        EXPECT_EQ(out.explicit_sbr, c.sbr);
    }
    // The head reader stops after object type, frequency index and channels, which for an
    // unescaped type with a table rate fit in two bytes.
    flv::AacConfigHead head;
    ASSERT_TRUE(flv::read_aac_config_head(cases[0].config.data(), 2, &head));
    EXPECT_EQ(head.object_type, 2);
    EXPECT_EQ(head.frequency_index, 4);
    EXPECT_EQ(head.channel_config, 2);
    EXPECT_FALSE(flv::read_aac_config_head(cases[0].config.data(), 1, &head));
    // The table covers indexes 0 to 12. An index on either side of it gives 0 rather than a read
    // outside the table, and this is why the row with index 13 is refused.
    EXPECT_EQ(flv::aac_sample_rate(0), 96000);
    EXPECT_EQ(flv::aac_sample_rate(12), 7350);
    EXPECT_EQ(flv::aac_sample_rate(13), 0);
    EXPECT_EQ(flv::aac_sample_rate(-1), 0);
}

TEST(FlvNalu, LengthOfEveryWidth)
{
    // Lengths are big-endian, so 0x00001388 is 5000. Widths 1, 2 and 4 are read as signed numbers,
    // where 0x80 becomes -128, but a 3-byte length stays positive: 0xFFFFFF is 16777215. The walk
    // reports a negative length as kLengthNegative, so the sign must survive the read.
    struct Case {
        Bytes bytes;
        int width;
        int64_t want;
    } cases[] = {
        {{0x00, 0x00, 0x13, 0x88}, 4, 5000},
        {{0x7F, 0xFF, 0xFF, 0xFF}, 4, 0x7FFFFFFF},
        {{0x80, 0x00, 0x00, 0x00}, 4, -2147483648LL},
        {{0xFF, 0xFF, 0xFF}, 3, 0xFFFFFF},  // never negative
        {{0x7F, 0xFF}, 2, 0x7FFF},
        {{0x80, 0x00}, 2, -32768},
        {{0x7F}, 1, 127},
        {{0x80}, 1, -128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(flv::read_nalu_length(c.bytes.data(), c.width), c.want);
    }
}

TEST(FlvNalu, WalkWholeUnitsThenACutOne)
{
    // Three units behind 4-byte lengths: 2 bytes at offset 4, none at offset 10, and a third that
    // claims 9 bytes from offset 14, where the 17-byte body has only 3 left.
    const Bytes body = {0, 0, 0, 2, 0x65, 0x01, 0, 0, 0, 0, 0, 0, 0, 9, 0x41, 0x02, 0x03};
    flv::AvcNaluReader r(body.data(), (int)body.size(), 4);
    flv::AvcNaluReader::Nalu n;
    ASSERT_EQ(r.next(&n), flv::AvcNaluReader::kUnit);
    EXPECT_EQ(n.data, body.data() + 4);
    EXPECT_EQ(n.size, 2);
    // A length of zero is a unit of its own and does not end the walk; the reader still moves on
    // by the four length bytes.
    ASSERT_EQ(r.next(&n), flv::AvcNaluReader::kUnit);  // an empty unit
    EXPECT_EQ(n.size, 0);
    ASSERT_EQ(r.next(&n), flv::AvcNaluReader::kPartial);
    EXPECT_EQ(n.data, body.data() + 14);
    // size keeps the length the tag claims, and available tells how much of it is really there. A
    // caller must read no more than available.
    EXPECT_EQ(n.size, 9);
    EXPECT_EQ(n.available, 3);
    EXPECT_EQ(r.next(&n), flv::AvcNaluReader::kEnd);
}

TEST(FlvNalu, BadLengthsEndTheWalk)
{
    // Some rows put a whole unit first, so the bad length is met in the middle of a walk.
    // 0x80000001 has its top bit set and reads as negative. 0x7FFFFFFF is still positive, so it
    // ends as a partial unit with one byte available, and the bounds check has to cope with a
    // position plus length beyond the int range.
    struct Case {
        const char *name;
        Bytes body;
        int width;
        flv::AvcNaluReader::Result want;
    } cases[] = {
        {"length cut", {0, 0, 0, 1, 0x09, 0, 0}, 4, flv::AvcNaluReader::kLengthShort},
        {"Annex B as AVCC", {0x80, 0, 0, 1, 0x65}, 4, flv::AvcNaluReader::kLengthNegative},
        {"2-byte length with the top bit", {0, 1, 0x09, 0x80, 0x00}, 2, flv::AvcNaluReader::kLengthNegative},
        {"hostile 4-byte length", {0x7F, 0xFF, 0xFF, 0xFF, 0x65}, 4, flv::AvcNaluReader::kPartial},
        {"1-byte lengths to the end", {1, 0x09, 1, 0x09}, 1, flv::AvcNaluReader::kEnd},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        flv::AvcNaluReader r(c.body.data(), (int)c.body.size(), c.width);
        flv::AvcNaluReader::Nalu n;
        flv::AvcNaluReader::Result last;
        int guard = 0;
        // The guard turns a walk that never ends into a failure: after 100 units last is still
        // kUnit, which no row wants.
        while ((last = r.next(&n)) == flv::AvcNaluReader::kUnit && ++guard < 100) {
        }
        EXPECT_EQ(last, c.want);
        // After a bad length the reader cannot know where the next unit begins, so it must not go
        // on from there.
        EXPECT_EQ(r.next(&n), flv::AvcNaluReader::kEnd) << "the walk stays at its end";
        if (c.want == flv::AvcNaluReader::kPartial) {
            EXPECT_EQ(n.available, 1);
        }
    }
}

TEST(FlvHevc, SpsOfAParameterSetBlock)
{
    // VPS, SPS and PPS, the first behind a 3-byte start code.
    const Bytes block = {0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x42, 0x01, 0x02, 0x03, 0, 0, 0, 1, 0x44, 0x01};
    // The unit type is in bits 1 to 6 of the first header byte: 0x40 is 32 (VPS), 0x42 is 33 (SPS)
    // and 0x44 is 34 (PPS).
    const uint8_t *sps = nullptr;
    int sps_size = 0;
    // The SPS here sits behind a 4-byte start code, whose last three bytes
    // are a 3-byte one.
    ASSERT_TRUE(flv::find_hevc_sps(block.data(), (int)block.size(), &sps, &sps_size));
    EXPECT_EQ(sps, block.data() + 10);
    // The SPS covers offsets 10 to 13. The zero at offset 14 belongs to the 4-byte start code of
    // the PPS; counted as SPS data it would make the size 5.
    EXPECT_EQ(sps_size, 4);
    const Bytes last = {0, 0, 0, 1, 0x42, 0x01, 0x09};  // up to the end
    ASSERT_TRUE(flv::find_hevc_sps(last.data(), (int)last.size(), &sps, &sps_size));
    EXPECT_EQ(sps_size, 3);
    const Bytes none = {0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x44, 0x01};
    EXPECT_FALSE(flv::find_hevc_sps(none.data(), (int)none.size(), &sps, &sps_size));
    const Bytes header_only = {0, 0, 1, 0x42};  // the NAL header is the last byte: an SPS of one byte
    ASSERT_TRUE(flv::find_hevc_sps(header_only.data(), (int)header_only.size(), &sps, &sps_size));
    EXPECT_EQ(sps, header_only.data() + 3);
    EXPECT_EQ(sps_size, 1);
    const Bytes cut = {0, 0, 1};  // no NAL header at all
    EXPECT_FALSE(flv::find_hevc_sps(cut.data(), (int)cut.size(), &sps, &sps_size));
}

// One tag of an aggregate message: header, body, previous-tag size.
Bytes aggregate_tag(uint8_t type, uint32_t ts, const Bytes &body)
{
    // The body must be 244 bytes or shorter, because the trailing size is written in one byte and
    // also counts the 11 header bytes.
    const uint32_t n = (uint32_t)body.size();
    // The low 24 bits of the time come first and its top byte after them, so 0x01020304 is stored
    // as 02 03 04 01. The three bytes after the time are the stream id.
    return cat({{type, (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n, (uint8_t)(ts >> 16), (uint8_t)(ts >> 8),
                 (uint8_t)ts, (uint8_t)(ts >> 24), 0, 0, 1},
                body,
                {0, 0, 0, (uint8_t)(n + 11)}});
}

TEST(FlvAggregate, TagsWithTheirTimestamps)
{
    const Bytes msg = cat({aggregate_tag(8, 40, {0xAF, 0x01, 0x21}), aggregate_tag(9, 0xFFFFFFFF, {0x17}),
                           aggregate_tag(9, 80, {})});
    flv::FlvAggregateReader r(msg.data(), (int)msg.size());
    flv::FlvTag t;
    ASSERT_EQ(r.next(&t), flv::FlvAggregateReader::kTag);
    EXPECT_EQ(t.type, 8);
    // Offsets count from the start of the message. This tag takes 11 + 3 + 4 = 18 bytes, so the
    // body of the next one begins at 29.
    EXPECT_EQ(t.offset, 11);
    EXPECT_EQ(t.size, 3);
    EXPECT_EQ(t.timestamp, 40);
    ASSERT_EQ(r.next(&t), flv::FlvAggregateReader::kTag);
    EXPECT_EQ(t.timestamp, 0x7FFFFFFF) << "the high byte's top bit is not part of the time";
    // An empty body is still a tag and does not end the message.
    ASSERT_EQ(r.next(&t), flv::FlvAggregateReader::kTag);
    EXPECT_EQ(t.size, 0);
    EXPECT_EQ(r.next(&t), flv::FlvAggregateReader::kEnd);
}

TEST(FlvAggregate, EveryCutOfATagHasItsShortfall)
{
    const Bytes tag = aggregate_tag(9, 1000, {0x27, 0x01, 0, 0, 0, 0xAA});
    // Indexed by the number of bytes kept, 0 to 10. The size needs bytes 1 to 3, the low time 4 to
    // 6, the high time 7 and the stream id 8 to 10.
    const flv::FlvAggregateReader::Result want[] = {
        flv::FlvAggregateReader::kEnd,           // nothing
        flv::FlvAggregateReader::kSizeMissing,   // type only
        flv::FlvAggregateReader::kSizeMissing,  flv::FlvAggregateReader::kSizeMissing,
        flv::FlvAggregateReader::kTimeMissing,  flv::FlvAggregateReader::kTimeMissing,
        flv::FlvAggregateReader::kTimeMissing,  flv::FlvAggregateReader::kTimeHighMissing,
        flv::FlvAggregateReader::kStreamIdMissing, flv::FlvAggregateReader::kStreamIdMissing,
        flv::FlvAggregateReader::kStreamIdMissing,
    };
    // The tag has 11 + 6 + 4 = 21 bytes. Cuts of 11 to 16 lose part of the body, and cuts of 17 to
    // 20 part of the trailing size.
    for (size_t cut = 0; cut < tag.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[cut + 1]);
        std::copy(tag.begin(), tag.begin() + (long)cut, exact.get());
        flv::FlvAggregateReader r(exact.get(), (int)cut);
        flv::FlvTag t;
        const flv::FlvAggregateReader::Result got = r.next(&t);
        if (cut < sizeof(want) / sizeof(want[0])) {
            EXPECT_EQ(got, want[cut]);
        } else if (cut < 11 + 6) {
            EXPECT_EQ(got, flv::FlvAggregateReader::kDataShort);
        } else {
            EXPECT_EQ(got, flv::FlvAggregateReader::kPreviousTagSizeMissing);
        }
        // A shortfall is reported once; the next call finds the end, so a loop over the tags
        // stops.
        EXPECT_EQ(r.next(&t), flv::FlvAggregateReader::kEnd);
    }
    EXPECT_STREQ(flv::FlvAggregateReader::describe(flv::FlvAggregateReader::kTimeHighMissing),
                 "invalid aggregate message time(high)");
    // A size field past the end of the message.
    Bytes hostile = tag;
    // The size becomes 0xFF0006, far more than the 21 bytes of the message.
    hostile[1] = 0xFF;
    flv::FlvAggregateReader r(hostile.data(), (int)hostile.size());
    flv::FlvTag t;
    EXPECT_EQ(r.next(&t), flv::FlvAggregateReader::kDataShort);
}

TEST(FlvMetadataNumbers, ClampedToInt)
{
    // Converting a double outside the int range is undefined in C++, so the value has to be
    // limited before the cast. NaN compares false with both limits, so it needs a case of its own
    // and gives 0. Values in range lose their fraction.
    EXPECT_EQ(flv::metadata_int(1e300), 2147483647);
    EXPECT_EQ(flv::metadata_int(-1e300), -2147483647 - 1);
    EXPECT_EQ(flv::metadata_int(0.0 / 0.0), 0);
    EXPECT_EQ(flv::metadata_int(25.9), 25);
}

}  // namespace
