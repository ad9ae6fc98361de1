// SPS sizes and NAL unit walking on real encoder output: libx264 and libx265
// streams made by ffmpeg at test time at several sizes, chroma formats and
// codings, including sizes that need cropping.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/nal_parse.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"

using qorv::test::read_file;
using qorv::test::run_command;
using qorv::test::TempDir;

namespace {

// Both strings go into a shell command unquoted, so extra may hold several options separated by
// spaces.
struct EncodeCase {
    int width;
    int height;
    const char *pix_fmt;
    const char *extra;  // further encoder options
};

// Returns the raw stream of two synthetic frames; an empty vector means the command failed. The
// file name leaves out extra, so cases that differ only there, such as the two 1920x1080 yuv420p
// ones, share a file: -y overwrites it, and the bytes are read back before the next run.
std::vector<uint8_t> encode(const TempDir &dir, const char *encoder, const EncodeCase &c)
{
    bool hevc = std::string(encoder) == "libx265";
    std::string out = dir.file(std::string(encoder) + "_" + std::to_string(c.width) + "x" + std::to_string(c.height) +
                               "_" + c.pix_fmt + (hevc ? ".hevc" : ".h264"));
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=" +
                      std::to_string(c.width) + "x" + std::to_string(c.height) +
                      ":rate=25 -frames:v 2 -pix_fmt " + c.pix_fmt + " -c:v " + encoder + " " + c.extra +
                      (hevc ? " -f hevc '" : " -f h264 '") + out + "'";
    if (run_command(cmd) != 0) return {};
    std::string bytes = read_file(out);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string describe(const EncodeCase &c)
{
    return std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.pix_fmt + " " + c.extra;
}

}  // namespace

TEST(NalSpsEncoder, H264SizesFromLibx264)
{
    // H.264 codes whole 16x16 macroblocks and trims the rest by cropping: 1080 rows are stored as
    // 68 * 16 = 1088 with 8 cropped away. An odd size needs chroma that is not subsampled in that
    // direction, hence 853x479 in 4:4:4 and 642x361, odd in height only, in 4:2:2.
    const EncodeCase cases[] = {
        {1920, 1080, "yuv420p", ""},
        {352, 288, "yuv420p", ""},
        {1280, 720, "yuv420p", ""},
        {1366, 768, "yuv420p", ""},
        {854, 480, "yuv420p", ""},
        {642, 362, "yuv420p", ""},
        {176, 144, "yuv420p", "-profile:v baseline"},
        {1918, 1078, "yuv420p", "-profile:v main"},
        {1920, 1080, "yuv420p", "-flags +ildct+ilme -x264-params interlaced=1"},
        {1278, 718, "yuv420p", "-x264-params cqm=jvt"},
        {853, 479, "yuv444p", ""},
        {1920, 1080, "yuv444p", "-x264-params cqm=jvt"},
        {642, 361, "yuv422p", ""},
        {1280, 720, "yuv420p10le", ""},
    };
    TempDir dir("nal_x264");
    for (const EncodeCase &c : cases) {
        std::vector<uint8_t> es = encode(dir, "libx264", c);
        ASSERT_FALSE(es.empty()) << "ffmpeg failed for " << describe(c);
        int sps_seen = 0;
        for (const auto &n : qorv::test::h264_nal_units(es.data(), es.size())) {
            // Type 7 is the SPS. h264_parse_sps gets the bytes behind the one-byte NAL header, so
            // a unit must hold at least one more byte.
            if (n.type != 7 || n.size < 2) continue;
            sps_seen++;
            uint16_t w = 0, h = 0;
            ASSERT_EQ(0, h264_parse_sps(es.data() + n.offset + 1, (int)n.size - 1, &w, &h)) << describe(c);
            EXPECT_EQ(c.width, w) << describe(c);
            EXPECT_EQ(c.height, h) << describe(c);
        }
        // Only the first of the two frames is a key frame, so one SPS is expected; zero would mean
        // the size checks never ran.
        EXPECT_EQ(1, sps_seen) << describe(c);
    }
}

TEST(NalSpsEncoder, H265SizesFromLibx265)
{
    const EncodeCase cases[] = {
        {1920, 1080, "yuv420p", ""},
        {352, 288, "yuv420p", ""},
        {1280, 720, "yuv420p", ""},
        {1366, 768, "yuv420p", ""},
        {642, 362, "yuv420p", ""},
        {854, 480, "yuv420p", "-x265-params log-level=error:temporal-layers=1"},
        {853, 479, "yuv444p", ""},
        {642, 361, "yuv422p", ""},
        {1280, 720, "yuv420p10le", ""},
    };
    TempDir dir("nal_x265");
    for (const EncodeCase &c : cases) {
        EncodeCase quiet = c;
        // Only an empty extra is replaced, so a case with its own -x265-params must carry
        // log-level=error itself.
        if (std::string(c.extra).empty()) quiet.extra = "-x265-params log-level=error";
        std::vector<uint8_t> es = encode(dir, "libx265", quiet);
        ASSERT_FALSE(es.empty()) << "ffmpeg failed for " << describe(c);
        int sps_seen = 0;
        for (const auto &n : qorv::test::h264_nal_units(es.data(), es.size())) {
            // An H.265 header has two bytes, with the type in bits 1 to 6 of the first: 0x42 >> 1
            // is 33, the SPS. Unlike the H.264 reader, h265_parse_sps is handed the unit with its
            // header.
            if (n.size < 3 || ((es[n.offset] >> 1) & 0x3F) != 33) continue;
            sps_seen++;
            int16_t w = 0, h = 0;
            ASSERT_EQ(0, h265_parse_sps(es.data() + n.offset, (int)n.size, &w, &h)) << describe(c);
            EXPECT_EQ(c.width, w) << describe(c);
            EXPECT_EQ(c.height, h) << describe(c);
        }
        EXPECT_EQ(1, sps_seen) << describe(c);
    }
}

TEST(NalSpsEncoder, TemporalLayersGiveTwoSubLayers)
{
    TempDir dir("nal_x265_tl");
    std::vector<uint8_t> es =
        encode(dir, "libx265", {854, 480, "yuv420p", "-x265-params log-level=error:temporal-layers=1"});
    ASSERT_FALSE(es.empty());
    // Stays false if no SPS turns up, which would otherwise let the test pass without checking
    // anything.
    bool checked = false;
    for (const auto &n : qorv::test::h264_nal_units(es.data(), es.size())) {
        if (n.size < 3 || ((es[n.offset] >> 1) & 0x3F) != 33) continue;
        // Removing emulation-prevention bytes can only shorten the data, so the unit's own size is
        // enough room.
        std::vector<uint8_t> rbsp(n.size);
        int end = (int)n.size, cap = (int)n.size;
        // Start 2 skips the NAL header. cap goes in as the room in rbsp and comes back as the
        // bytes written, the length br_init needs.
        ASSERT_GT(nal_to_rbsp(2, es.data() + n.offset, &end, rbsp.data(), &cap), 0);
        br_state br;
        br_init(&br, rbsp.data(), (size_t)cap);
        H265Sps sps{};
        ASSERT_EQ(0, hevc_parse_sps(&br, &sps));
        EXPECT_EQ(2, sps.max_sub_layers);
        EXPECT_EQ(1, sps.general_ptl.profile_idc);  // Main
        EXPECT_EQ(1, sps.chroma_format_idc);
        checked = true;
    }
    EXPECT_TRUE(checked);
}

TEST(NalSpsEncoder, AnalyzeNaluFindsEveryUnitOfRealStreams)
{
    TempDir dir("nal_walk");
    struct Stream {
        const char *encoder;
        int codec;
        EncodeCase c;
    } streams[] = {
        {"libx264", NAL_CODEC_H264, {640, 360, "yuv420p", "-g 1"}},
        {"libx265", NAL_CODEC_H265, {640, 360, "yuv420p", "-x265-params log-level=error"}},
    };
    for (const Stream &s : streams) {
        std::vector<uint8_t> es = encode(dir, s.encoder, s.c);
        ASSERT_FALSE(es.empty()) << s.encoder;
        std::vector<qorv::test::NalUnit> want;
        for (const auto &n : qorv::test::h264_nal_units(es.data(), es.size()))
            if (n.size > 0) want.push_back(n);
        ASSERT_GE(want.size(), 4u) << s.encoder;

        size_t i = 0;
        int offset = 0;
        for (;;) {
            nalu_info_t nal{};
            int r = analyze_nalu(s.codec, es.data(), (int)es.size(), offset, &nal);
            ASSERT_GE(r, 0);
            if (r == 0) break;
            // Must stop here when the walk reports too many units, since want[i] is read next.
            ASSERT_LT(i, want.size()) << s.encoder;
            int type = s.codec == NAL_CODEC_H264 ? (es[want[i].offset] & 0x1F) : ((es[want[i].offset] >> 1) & 0x3F);
            EXPECT_EQ(es.data() + want[i].offset, nal.data) << s.encoder << " unit " << i;
            EXPECT_EQ((int)want[i].size, nal.size) << s.encoder << " unit " << i;
            EXPECT_EQ(type, nal.type) << s.encoder << " unit " << i;
            // r counts from offset to the end of the unit, start code included: a 20-byte unit
            // behind a 4-byte code at offset 0 gives 24.
            offset += r;
            i++;
        }
        EXPECT_EQ(want.size(), i) << s.encoder;
    }
}
