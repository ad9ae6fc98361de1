// FLV files through the library's flat functions: the bytes written, the
// tags of a file ffmpeg made read back and written again identical in
// content (ffprobe sees the same packets), the ends and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flv/flv_file.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "vrx_flv.h"

namespace {

using namespace qorv::test;
using namespace vrx;

std::string hex(const std::string &s)
{
    static const char *d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
        out += ' ';
    }
    if (!out.empty()) out.pop_back();
    return out;
}

TEST(VrxFlv, TagsAreWrittenAsLaidOut)
{
    TempDir dir("vrx_flv");
    struct Case {
        const char *name;
        char type;
        uint32_t time;
        std::string tag;  // the tag's bytes after the 13 of the file start
    };
    const Case cases[] = {
        {"audio at 1000", 8, 1000, "08 00 00 04 00 03 E8 00 00 00 00 61 62 63 64 00 00 00 0F"},
        {"the top bit dropped", 8, 0x80000000u + 1000, "08 00 00 04 00 03 E8 00 00 00 00 61 62 63 64 00 00 00 0F"},
        {"past 24 bits", 9, (1u << 24) + 1000, "09 00 00 04 00 03 E8 01 00 00 00 61 62 63 64 00 00 00 0F"},
        {"script data at time 0", 18, 5000, "12 00 00 04 00 00 00 00 00 00 00 61 62 63 64 00 00 00 0F"},
        {"any other type is script data", 3, 5000, "12 00 00 04 00 00 00 00 00 00 00 61 62 63 64 00 00 00 0F"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("t" + std::to_string(n++) + ".flv");
        vrx_flv_t f = vrx_flv_open_write(path.c_str());
        ASSERT_NE(f, nullptr);
        char header[9] = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9};
        ASSERT_EQ(vrx_flv_write_header(f, header), 0);
        char data[] = "abcd";
        ASSERT_EQ(vrx_flv_write_tag(f, c.type, (int32_t)c.time, data, 4), 0);
        vrx_flv_close(f);
        const std::string bytes = read_file(path);
        ASSERT_EQ(bytes.size(), 13u + 19u);
        EXPECT_EQ(hex(bytes.substr(0, 13)), "46 4C 56 01 05 00 00 00 09 00 00 00 00");
        EXPECT_EQ(hex(bytes.substr(13)), c.tag);
    }
    EXPECT_EQ(vrx_flv_size_tag(0), 15);
    // A payload too long for the 24-bit size field is refused, not cut.
    flv::FileWriter w;
    ASSERT_EQ(w.open(dir.file("big.flv")), 0);
    flv::FlvEncoder e;
    ASSERT_EQ(e.initialize(&w), 0);
    ASSERT_EQ(e.write_header(), 0);
    std::string huge(1u << 24, 'x');
    EXPECT_EQ(e.write_video(0, huge.data(), (int)huge.size()), flv::kFlvTagTooLarge);
    EXPECT_EQ(w.tellg(), 13);
}

TEST(VrxFlv, OpeningAndEnds)
{
    TempDir dir("vrx_flv");
    EXPECT_EQ(vrx_flv_open_read(dir.file("missing.flv").c_str()), nullptr);
    write_file(dir.file("text.flv"), "this is not a video file");
    vrx_flv_t f = vrx_flv_open_read(dir.file("text.flv").c_str());
    ASSERT_NE(f, nullptr);
    char header[9];
    EXPECT_EQ(vrx_flv_read_header(f, header), flv::kFlvNotFlvHeader);
    vrx_flv_close(f);
    vrx_flv_close(nullptr);
    // A header and nothing else: the first tag header read is the end.
    write_file(dir.file("empty.flv"), std::string("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13));
    f = vrx_flv_open_read(dir.file("empty.flv").c_str());
    ASSERT_EQ(vrx_flv_read_header(f, header), 0);
    char type;
    int32_t size;
    uint32_t time;
    const int r = vrx_flv_read_tag_header(f, &type, &size, &time);
    EXPECT_EQ(r, 1046);
    EXPECT_TRUE(vrx_flv_is_eof(r));
    // A handle opened for reading does not write, nor one for writing read.
    char data[1] = {0};
    EXPECT_EQ(vrx_flv_write_tag(f, 8, 0, data, 1), flv::kFlvFileNotOpen);
    vrx_flv_close(f);
    vrx_flv_t w = vrx_flv_open_write(dir.file("w.flv").c_str());
    EXPECT_EQ(vrx_flv_read_header(w, header), flv::kFlvFileNotOpen);
    EXPECT_EQ(vrx_flv_tellg(w), -1);
    vrx_flv_close(w);

    char seq[] = {0x17, 0x00}, key[] = {0x17, 0x01}, inter[] = {0x27, 0x01};
    EXPECT_TRUE(vrx_flv_is_sequence_header(seq, 2));
    EXPECT_TRUE(vrx_flv_is_keyframe(seq, 2));
    EXPECT_FALSE(vrx_flv_is_sequence_header(key, 2));
    EXPECT_FALSE(vrx_flv_is_sequence_header(inter, 2));
    EXPECT_FALSE(vrx_flv_is_keyframe(inter, 2));
    EXPECT_FALSE(vrx_flv_is_keyframe(key, 0));
}

std::string probe_packets(const std::string &file)
{
    int status = 0;
    return run_capture({"ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts,size,flags", "-of",
                        "csv=p=0", file},
                       &status, "", true);
}

// A file ffmpeg made (H.264 + AAC), read tag by tag and written again:
// ffprobe reads the copy clean with the same packets.
TEST(VrxFlv, FfmpegFileReadAndWrittenAgain)
{
    TempDir dir("vrx_flv");
    H264Params vp;
    vp.duration_ms = 2000;
    AacParams ap;
    ap.duration_ms = 2000;
    const std::string video = make_h264_file(vp), audio = make_aac_file(ap);
    const std::string src = dir.file("src.flv"), copy = dir.file("copy.flv");
    int status = 0;
    run_capture({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "h264", "-framerate", "25", "-i", video,
                 "-i", audio, "-c", "copy", "-f", "flv", src},
                &status);
    ASSERT_EQ(status, 0);
    vrx_flv_t in = vrx_flv_open_read(src.c_str());
    ASSERT_NE(in, nullptr);
    vrx_flv_t out = vrx_flv_open_write(copy.c_str());
    ASSERT_NE(out, nullptr);
    char header[9];
    ASSERT_EQ(vrx_flv_read_header(in, header), 0);
    ASSERT_EQ(vrx_flv_write_header(out, header), 0);
    int tags = 0, ret = 0, sequence_headers = 0;
    for (;;) {
        char type;
        int32_t size;
        uint32_t time;
        if ((ret = vrx_flv_read_tag_header(in, &type, &size, &time)) != 0) break;
        std::vector<char> body((size_t)size);
        ASSERT_EQ(vrx_flv_read_tag_data(in, body.data(), size), 0);
        if (type == 9 && vrx_flv_is_sequence_header(body.data(), size)) ++sequence_headers;
        ASSERT_EQ(vrx_flv_write_tag(out, type, (int32_t)time, body.data(), size), 0);
        ++tags;
    }
    EXPECT_TRUE(vrx_flv_is_eof(ret));
    vrx_flv_close(in);
    vrx_flv_close(out);
    EXPECT_GT(tags, 50);
    EXPECT_EQ(sequence_headers, 1);
    const std::string a = probe_packets(src), b = probe_packets(copy);
    EXPECT_NE(a.find("video"), std::string::npos);
    EXPECT_NE(a.find("audio"), std::string::npos);
    EXPECT_EQ(a, b);  // an error line of ffprobe would differ too

    // The recorded-file decoder finds the leading sequence headers.
    flv::FileReader r;
    ASSERT_EQ(r.open(copy), 0);
    flv::FlvVodStreamDecoder d;
    ASSERT_EQ(d.initialize(&r), 0);
    char ext[13];
    ASSERT_EQ(d.read_header_ext(ext), 0);
    int64_t start = -1;
    int span = 0;
    ASSERT_EQ(d.read_sequence_header_summary(&start, &span), 0);
    EXPECT_GT(start, 13);  // behind the script tag
    EXPECT_EQ(r.tellg(), start);
    char first[11];
    size_t got = 0;
    ASSERT_EQ(r.read(first, sizeof first, &got), 0);
    EXPECT_TRUE(first[0] == 8 || first[0] == 9);
    EXPECT_GT(span, 0);
    EXPECT_EQ(d.lseek(r.filesize()), flv::kFlvFileEof);
}

}  // namespace
