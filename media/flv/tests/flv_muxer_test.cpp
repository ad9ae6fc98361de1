// The muxer's NAL-unit input against its access-unit input over the same
// real H.264 and H.265 streams, the parameter sets a long H.265 stream
// repeats, and the FLV file writer's files as ffprobe reads them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "flv/flv_muxer.h"
#include "tests/support/test_media.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qorv::test::MediaFrame;

// One call of the muxer's callback, kept for comparison after the muxer is gone.
struct Tag {
    int type;
    int format;
    Bytes data;
    uint32_t timestamp;
};

// Muxer callback that copies the bytes, so the recorded tags do not depend on the muxer's buffer.
// It returns 0 so that the muxer call succeeds.
int record(void *param, int type, int format, const void *data, size_t bytes, uint32_t timestamp)
{
    auto *tags = static_cast<std::vector<Tag> *>(param);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    tags->push_back({type, format, Bytes(p, p + bytes), timestamp});
    return 0;
}


// The length-prefixed NAL units of a video frame tag.
std::vector<Bytes> units_of(const Bytes &tag)
{
    std::vector<Bytes> out;
    // Skips the byte with frame type and codec, the packet type byte and the three bytes of
    // composition time.
    size_t at = 5;
    while (at + 4 <= tag.size()) {
        // The length is big-endian: 00 00 01 02 is 258.
        size_t n = (size_t(tag[at]) << 24) | (size_t(tag[at + 1]) << 16) | (size_t(tag[at + 2]) << 8) | tag[at + 3];
        EXPECT_LE(at + 4 + n, tag.size());
        out.emplace_back(tag.begin() + at + 4, tag.begin() + at + 4 + n);
        at += 4 + n;
    }
    // The units must fill the tag exactly; one to three stray bytes end the loop and show up here.
    EXPECT_EQ(at, tag.size());
    return out;
}

// Feeds whole frames, one call each. Presentation and decoding time are the same, so the
// composition time is 0.
std::vector<Tag> by_access_units(const std::vector<MediaFrame> &frames, bool hevc)
{
    std::vector<Tag> tags;
    flv_muxer_t *m = flv_muxer_create(record, &tags);
    for (const MediaFrame &f : frames) {
        const uint32_t t = static_cast<uint32_t>(f.timestamp_ms);
        EXPECT_EQ(hevc ? flv_muxer_hevc(m, f.data.data(), f.data.size(), t, t)
                       : flv_muxer_avc(m, f.data.data(), f.data.size(), t, t),
                  0);
    }
    flv_muxer_destroy(m);
    return tags;
}

std::vector<Tag> by_nal_units(const std::vector<MediaFrame> &frames, bool hevc)
{
    std::vector<Tag> tags;
    flv_muxer_t *m = flv_muxer_create(record, &tags);
    for (const MediaFrame &f : frames) {
        const uint32_t t = static_cast<uint32_t>(f.timestamp_ms);
        // The H.264 splitter serves both codecs, since Annex B start codes are the same in H.265
        // and the unit headers are not needed for splitting.
        for (const qorv::test::NalUnit &u : qorv::test::h264_nal_units(f.data.data(), f.data.size())) {
            const uint8_t *p = f.data.data() + u.offset;
            EXPECT_EQ(hevc ? flv_muxer_hevc_nalu(m, p, u.size, t, t) : flv_muxer_h264_nalu(m, p, u.size, t, t), 0);
        }
    }
    flv_muxer_destroy(m);
    return tags;
}

TEST(FlvMuxerNalInput, H264GivesTheTagsOfTheAccessUnitInput)
{
    const auto &frames = qorv::test::h264_frames();
    ASSERT_FALSE(frames.empty());
    const std::vector<Tag> au = by_access_units(frames, false);
    const std::vector<Tag> nal = by_nal_units(frames, false);
    // One sequence header leads and each frame gives one tag.
    ASSERT_EQ(au.size(), frames.size() + 1);
    ASSERT_EQ(nal.size(), au.size());
    EXPECT_EQ(nal[0].format, FLV_VIDEO_AVCC);
    EXPECT_EQ(nal[0].data, au[0].data);
    for (size_t i = 1; i < au.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(nal[i].format, FLV_VIDEO_H264);
        EXPECT_EQ(nal[i].timestamp, au[i].timestamp);
        ASSERT_GE(nal[i].data.size(), 5u);
        // The five bytes before the units must agree even where the lists of units differ.
        EXPECT_EQ(Bytes(nal[i].data.begin(), nal[i].data.begin() + 5), Bytes(au[i].data.begin(), au[i].data.begin() + 5));
        // The access-unit input keeps the in-band SPS and PPS in the frame;
        // the NAL-unit input keeps them only for the sequence header.
        std::vector<Bytes> expected;
        // The low five bits of the first byte are the H.264 unit type: 0x67 gives 7 (SPS) and 0x68
        // gives 8 (PPS). Moving the units out is fine, as the list is a temporary that lives until
        // the loop ends.
        for (Bytes &u : units_of(au[i].data))
            if ((u[0] & 0x1F) != 7 && (u[0] & 0x1F) != 8) expected.push_back(std::move(u));
        EXPECT_EQ(units_of(nal[i].data), expected);
    }
    // The high half is the frame type, 1 for a key frame and 2 for an inter frame; the low half,
    // 7, is the codec H.264.
    EXPECT_EQ(nal[1].data[0], 0x17);
    EXPECT_EQ(nal[2].data[0], 0x27);
}

TEST(FlvMuxerNalInput, H265GivesTheTagsOfTheAccessUnitInput)
{
    const auto &frames = qorv::test::h265_frames();
    ASSERT_FALSE(frames.empty());
    const std::vector<Tag> au = by_access_units(frames, true);
    const std::vector<Tag> nal = by_nal_units(frames, true);
    ASSERT_EQ(au.size(), frames.size() + 1);
    ASSERT_EQ(nal.size(), au.size());
    EXPECT_EQ(nal[0].format, FLV_VIDEO_HVCC);
    // Starts at 0 and compares whole bodies, unlike the H.264 test: both H.265 inputs must treat
    // parameter sets alike, in the sequence header and in the frames.
    for (size_t i = 0; i < au.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(nal[i].format, au[i].format);
        EXPECT_EQ(nal[i].timestamp, au[i].timestamp);
        EXPECT_EQ(nal[i].data, au[i].data);
    }
    // The low half 0xC is 12, the codec number commonly used for H.265 in FLV.
    EXPECT_EQ(nal[1].data[0], 0x1C);
    EXPECT_EQ(nal[2].data[0], 0x2C);
}

TEST(FlvMuxerNalInput, RepeatedH265ParameterSetsDoNotFillTheRecord)
{
    const auto &frames = qorv::test::h265_frames();
    ASSERT_FALSE(frames.empty());
    const MediaFrame &key = frames[0];
    std::vector<Tag> tags;
    flv_muxer_t *m = flv_muxer_create(record, &tags);
    // Far more parameter sets than the record holds at once, as a long
    // stream sends them before every key frame.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        for (const qorv::test::NalUnit &u : qorv::test::h264_nal_units(key.data.data(), key.data.size()))
            ASSERT_EQ(flv_muxer_hevc_nalu(m, key.data.data() + u.offset, u.size, 0, 0), 0);
    }
    flv_muxer_destroy(m);
    // One sequence header and 40 frames: sets that repeat unchanged must not bring out a new
    // header.
    ASSERT_EQ(tags.size(), 41u);
    EXPECT_EQ(tags[0].format, FLV_VIDEO_HVCC);
    // The last frame equals the first, so nothing piles up from round to round.
    EXPECT_EQ(tags[40].data, tags[1].data);
}

TEST(FlvMuxerNalInput, SlicesBeforeTheParameterSetsAreDropped)
{
    const auto &frames = qorv::test::h264_frames();
    ASSERT_GT(frames.size(), 2u);
    std::vector<Tag> tags;
    flv_muxer_t *m = flv_muxer_create(record, &tags);
    // Frame 1 is a P frame: no parameter sets seen yet, nothing goes out.
    for (const qorv::test::NalUnit &u : qorv::test::h264_nal_units(frames[1].data.data(), frames[1].data.size()))
        EXPECT_EQ(flv_muxer_h264_nalu(m, frames[1].data.data() + u.offset, u.size, 40, 40), 0);
    // The calls above returned 0, so a dropped slice is not reported as an error.
    EXPECT_TRUE(tags.empty());
    for (const qorv::test::NalUnit &u : qorv::test::h264_nal_units(frames[0].data.data(), frames[0].data.size()))
        EXPECT_EQ(flv_muxer_h264_nalu(m, frames[0].data.data() + u.offset, u.size, 1040, 1000), 0);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].format, FLV_VIDEO_AVCC);
    // The composition time is presentation minus decoding time, 1040 - 1000 = 40 = 0x28.
    EXPECT_EQ(Bytes(tags[1].data.begin(), tags[1].data.begin() + 5), (Bytes{0x17, 0x01, 0x00, 0x00, 0x28}));
    EXPECT_EQ(flv_muxer_h264_nalu(m, nullptr, 0, 0, 0), -1);
    flv_muxer_destroy(m);
}

// Carries the writer through the muxer's untyped parameter. It does not own the writer; the test
// destroys it.
struct FileSink {
    flv_writer_t *writer;
};

// Hands the writer's result back to the muxer. The format is not passed on, as the body already
// carries it.
int to_file(void *param, int type, int, const void *data, size_t bytes, uint32_t timestamp)
{
    return flv_writer_input(static_cast<FileSink *>(param)->writer, type, data, bytes, timestamp);
}

// Collects what the command prints on standard output; errors appear only if the command redirects
// them. The exit status is not looked at, and a pipe that cannot be opened gives an empty string,
// so judge by the text.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

TEST(FlvWriter, FileOfMuxedTagsIsReadBackByFfprobe)
{
    const auto &video = qorv::test::h264_frames();
    const auto &audio = qorv::test::aac_frames();
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/flv_writer_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/out.flv";

    FileSink sink{flv_writer_create(path.c_str())};
    ASSERT_NE(sink.writer, nullptr);
    flv_muxer_t *m = flv_muxer_create(to_file, &sink);
    flv_metadata_t md;
    // 10 and 7 are FLV's codec numbers for AAC and H.264, the same 7 that ends the tag byte 0x17.
    md.audiocodecid = 10;
    md.audiosamplerate = 16000;
    md.audiosamplesize = 16;
    md.videocodecid = 7;
    md.framerate = 25;
    md.width = 320;
    md.height = 240;
    ASSERT_EQ(flv_muxer_metadata(m, &md), 0);
    for (const MediaFrame &f : qorv::test::interleave(video, audio)) {
        const uint32_t t = static_cast<uint32_t>(f.timestamp_ms);
        if (f.kind == qorv::test::MediaKind::H264)
            ASSERT_EQ(flv_muxer_avc(m, f.data.data(), f.data.size(), t, t), 0);
        else
            ASSERT_EQ(flv_muxer_aac(m, f.data.data(), f.data.size(), t, t), 0);
    }
    // The muxer goes first because its callback uses the writer. The writer must be gone before
    // the file is read, so that the closing tag and buffered data are in it.
    flv_muxer_destroy(m);
    flv_writer_destroy(sink.writer);

    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 13 bytes of header and 20 of closing tag make 33, so a larger file holds at least some media
    // data.
    ASSERT_GT(file.size(), 33u);
    // Flag 5 is audio (4) plus video (1), 9 is the header's size, and the last four zeros are the
    // tag size before the first tag.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 13), (Bytes{'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0}));
    // The closing tag is an H.264 end of sequence: 11 header bytes, 5 body bytes and the four-byte
    // tag size 11 + 5 = 0x10.
    EXPECT_EQ(Bytes(file.end() - 20, file.end()),
              (Bytes{9, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0x17, 2, 0, 0, 0, 0, 0, 0, 0x10}));

    // ffprobe counts the packets by reading the whole file. An audio stream has no width, so its
    // line is just codec and count.
    const std::string probe = run("ffprobe -v error -count_packets -show_entries stream=codec_name,width,nb_read_packets "
                                  "-of csv=p=0 '" + path + "' 2>&1");
    EXPECT_NE(probe.find("h264,320," + std::to_string(video.size())), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac," + std::to_string(audio.size())), std::string::npos) << probe;
    unlink(path.c_str());
    rmdir(dir);
}

TEST(FlvWriter, RefusesWhatItCannotWrite)
{
    EXPECT_EQ(flv_writer_create("/nonexistent-dir/x.flv"), nullptr);
    EXPECT_EQ(flv_writer_create(nullptr), nullptr);
    flv_writer_destroy(nullptr);
    char dir[] = "/tmp/flv_writer_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/t.flv";
    flv_writer_t *w = flv_writer_create(path.c_str());
    ASSERT_NE(w, nullptr);
    const Bytes data = {1, 2, 3};
    // Type 0x28 must come out as 8, without its higher bit. The timestamp is stored as its low 24
    // bits, 02 03 04, and then the top byte 01.
    EXPECT_EQ(flv_writer_input(w, 0x28, data.data(), data.size(), 0x01020304), 0);
    // The size field has 24 bits, so 1 << 24 is the first size that does not fit. It must be
    // refused before the data is touched, as the buffer holds three bytes.
    EXPECT_EQ(flv_writer_input(w, 9, data.data(), 1u << 24, 0), -1);
    flv_writer_destroy(w);
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // File header, tag header, data, tag size and closing tag; the refused call has added nothing.
    ASSERT_EQ(file.size(), 13u + 11 + 3 + 4 + 20);
    EXPECT_EQ(Bytes(file.begin() + 13, file.begin() + 13 + 18),
              (Bytes{8, 0, 0, 3, 0x02, 0x03, 0x04, 0x01, 0, 0, 0, 1, 2, 3, 0, 0, 0, 14}));
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
