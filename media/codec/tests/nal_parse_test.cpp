// NAL unit helpers and SPS readers on hand-built input: NAL header
// classification, start-code finders, emulation-prevention removal, and
// H.264 / H.265 SPS sizes for the chroma formats, field coding, cropping,
// emulation-prevention bytes and hostile or truncated parameter sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/tolm_log.h"
#include "codec/nal_parse.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes an RBSP bit by bit, with the Exp-Golomb codes of the standards.
class BitWriter {
public:
    // Bits fill each byte from the most significant end. m_bits counts the bits written so far, so
    // m_bits % 8 is the place inside the last byte.
    void bit(unsigned b)
    {
        // At a multiple of 8 the last byte is full, or there is none yet, so a zero byte is
        // appended first. Without this step back() would be called on an empty vector on the first
        // write.
        if (m_bits % 8 == 0) m_out.push_back(0);
        if (b) m_out.back() |= (uint8_t)(0x80u >> (m_bits % 8));
        m_bits++;
    }
    void bits(uint64_t v, int n)
    {
        // The highest of the n bits goes out first. With n == 0 the loop writes nothing, which
        // ue() needs for the value 0.
        for (int i = n - 1; i >= 0; --i) bit((unsigned)((v >> i) & 1u));
    }
    void ue(uint64_t v)
    {
        // A code is len zero bits followed by v + 1 in len + 1 bits. For v = 4 the code is 5
        // (binary 101) and len is 2, so 00101 is written; v = 0 gives the single bit 1.
        uint64_t code = v + 1;
        int len = 0;
        while ((code >> len) > 1) len++;
        bits(0, len);
        bits(code, len + 1);
    }
    // Signed values are mapped to unsigned ones in the order 0, 1, -1, 2, -2, which become 0, 1,
    // 2, 3, 4. A positive v takes the odd code 2v - 1, zero and negatives take the even code -2v.
    void se(int64_t v) { ue(v > 0 ? (uint64_t)(2 * v - 1) : (uint64_t)(-2 * v)); }
    // rbsp_trailing_bits
    Bytes finish()
    {
        // The stop bit is written even when the data already ends on a byte boundary, in which
        // case it adds a whole 0x80 byte. The last byte is therefore never zero. Call this once,
        // after the last field.
        bit(1);
        while (m_bits % 8) bit(0);
        return m_out;
    }

private:
    Bytes m_out;
    size_t m_bits = 0;
};

// Inserts emulation-prevention bytes the way an encoder does.
Bytes add_emulation_prevention(const Bytes &rbsp)
{
    Bytes out;
    // Counts the zero bytes that end the output so far, not the input. An inserted 3 breaks the
    // run, so the count restarts before the current byte is added.
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

bool contains(const Bytes &hay, const Bytes &needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// What an H.264 SPS holds that decides the picture size.
struct H264SpsFields {
    int profile_idc = 100;
    int chroma_format_idc = 1;     // written for the high profiles only
    bool separate_colour_plane = false;
    bool scaling_matrix = false;
    int poc_type = 0;
    int64_t offset_for_non_ref_pic = 0;   // poc type 1
    std::vector<int64_t> ref_offsets;     // poc type 1
    int width_mbs = 120;
    int height_map_units = 68;
    bool frame_mbs_only = true;
    bool crop = false;
    int crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
};

// Decides whether the chroma format, bit depth and scaling matrix fields are written at all. The
// parser under test has to choose the same way for the profiles used here, or it reads each later
// field from the wrong bit.
bool high_profile(int p)
{
    return p == 100 || p == 110 || p == 122 || p == 244 || p == 44 || p == 83 || p == 86 || p == 118 ||
           p == 128 || p == 138 || p == 139 || p == 134 || p == 135;
}

// The SPS RBSP behind the NAL header byte (no emulation prevention).
Bytes h264_sps_rbsp(const H264SpsFields &f)
{
    BitWriter w;
    w.bits((uint64_t)f.profile_idc, 8);
    w.bits(0, 8);   // constraint flags
    w.bits(40, 8);  // level_idc
    w.ue(0);        // seq_parameter_set_id
    if (high_profile(f.profile_idc)) {
        w.ue((uint64_t)f.chroma_format_idc);
        // This bit exists for 4:4:4 only; writing it for another chroma format would shift the
        // rest of the set.
        if (f.chroma_format_idc == 3) w.bit(f.separate_colour_plane);
        // Both bit depths are stored minus 8, so these zeros mean 8 bits for luma and chroma. The
        // single bit after them is the transform bypass flag.
        w.ue(0);
        w.ue(0);
        w.bit(0);
        w.bit(f.scaling_matrix);
        if (f.scaling_matrix) {
            // 4:4:4 carries four more 8x8 lists than the other formats. The first six lists have
            // 16 entries, the later ones 64.
            int lists = f.chroma_format_idc != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                // Even lists are written in full and odd ones as a lone 0 bit, so a reader has to
                // handle both forms within one set.
                bool present = (i % 2) == 0;
                w.bit(present);
                if (!present) continue;
                int size = i < 6 ? 16 : 64;
                // Entries are coded as differences from the one before, and the first one differs
                // from 8. List 0 starts 8, 15, 22, so its deltas are 0, 7, 7.
                int last = 8;
                for (int j = 0; j < size; ++j) {
                    // The values stay between 8 and 47. A value of 0 would end the list early for
                    // a decoder, and the entries still written after it would be taken for later
                    // fields.
                    int next = 8 + ((j * 7 + i) % 40);  // an arbitrary non-flat matrix
                    int delta = next - last;
                    if (delta > 127) delta -= 256;
                    if (delta < -128) delta += 256;
                    w.se(delta);
                    last = next;
                }
            }
        }
    }
    w.ue(0);  // log2_max_frame_num_minus4
    w.ue((uint64_t)f.poc_type);
    // Type 0 adds one field and type 1 adds the offsets and their cycle list. Any other type adds
    // nothing here, as type 2 requires.
    if (f.poc_type == 0) {
        w.ue(2);
    } else if (f.poc_type == 1) {
        w.bit(0);
        w.se(f.offset_for_non_ref_pic);
        // The same offset with its sign flipped gives a second long code, so a large offset
        // produces two long runs of zero bits.
        w.se(-f.offset_for_non_ref_pic);
        w.ue(f.ref_offsets.size());
        for (int64_t o : f.ref_offsets) w.se(o);
    }
    w.ue(4);  // max_num_ref_frames
    w.bit(0);
    // Sizes are stored minus one, so width_mbs and height_map_units have to be at least 1. At 0
    // the cast would turn -1 into a huge unsigned number.
    w.ue((uint64_t)(f.width_mbs - 1));
    w.ue((uint64_t)(f.height_map_units - 1));
    w.bit(f.frame_mbs_only);
    // The macroblock-adaptive flag is present only when field coding is possible, so field-coded
    // sets are one bit longer at this point.
    if (!f.frame_mbs_only) w.bit(1);
    w.bit(1);  // direct_8x8_inference_flag
    w.bit(f.crop);
    if (f.crop) {
        w.ue((uint64_t)f.crop_left);
        w.ue((uint64_t)f.crop_right);
        w.ue((uint64_t)f.crop_top);
        w.ue((uint64_t)f.crop_bottom);
    }
    w.bit(0);  // vui_parameters_present_flag
    return w.finish();
}

struct H264Case {
    const char *name;
    H264SpsFields f;
    int width, height;
};

// A short form for the table rows below. The crop flag is derived from the four values, so a row
// of zeros leaves the crop fields out instead of writing four zero codes.
H264SpsFields sps(int profile, int chroma, int wmbs, int hmap, bool fmo, int l, int r, int t, int b)
{
    H264SpsFields f;
    f.profile_idc = profile;
    f.chroma_format_idc = chroma;
    f.width_mbs = wmbs;
    f.height_map_units = hmap;
    f.frame_mbs_only = fmo;
    f.crop = l || r || t || b;
    f.crop_left = l;
    f.crop_right = r;
    f.crop_top = t;
    f.crop_bottom = b;
    return f;
}

// Runs fn at once and returns what it printed. GoogleTest allows one stdout capture at a time, so
// calls must not be nested.
std::string capture_stdout(const std::function<void()> &fn)
{
    testing::internal::CaptureStdout();
    fn();
    // stdout may be buffered, so it is flushed while the capture is still active; otherwise text
    // could be missing from the result.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(NalParse, JudgeEncodeTypeClassifiesHeaderBytes)
{
    // The result 1 means H.265, while 0 covers both H.264 and "neither". The type comes from the
    // low 5 bits for H.264 and from bits 1 to 6 for H.265: 0x67 & 0x1f is 7, and 0x40 >> 1 is 32.
    struct Case {
        uint8_t byte;
        int type;
        int result;
    } cases[] = {
        {0x67, 7, 0},   // H.264 SPS
        {0x68, 8, 0},   // H.264 PPS
        {0x65, 5, 0},   // H.264 IDR
        {0x41, 1, 0},   // H.264 non-IDR slice (also an H.265 type 32 byte pattern)
        {0x40, 32, 1},  // H.265 VPS
        {0x42, 2, 0},   // low 5 bits 2: taken as H.264 (data partition A)
        {0x44, 4, 0},
        {0x26, 6, 0},   // H.264 SEI
        {0x00, 0, 1},   // H.264 type 0 is unspecified: H.265 type 0
        {0x5E, 47, 1},  // low bits 30, H.265 type 47
        {0x60, 48, 0},  // H.265 type 48: unspecified, neither
        {0x7E, 63, 0},
    };
    for (const Case &c : cases) {
        // Starts at -1, which no row expects, so a call that fails to store a type shows up.
        int type = -1;
        EXPECT_EQ(c.result, judge_encodetype(c.byte, &type)) << std::hex << (int)c.byte;
        EXPECT_EQ(c.type, type) << std::hex << (int)c.byte;
    }
    // With a null type pointer the return value is 0, the same as for an H.264 byte, so only the
    // printed line tells the two apart.
    std::string printed = capture_stdout([] { EXPECT_EQ(0, judge_encodetype(0x67, nullptr)); });
    EXPECT_EQ("judge_encodetype input para error!\n", printed);
}

TEST(NalParse, NaluFindReturnsTheLastMatchingFourByteStartCode)
{
    // The three start codes begin at offsets 0, 9 and 17 and the buffer holds 28 bytes. The
    // expected pointers below refer to the start code, not to the header byte behind it.
    const Bytes frame = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0xab,  //
                         0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80,        //
                         0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0x11, 0x22};
    const uint8_t *d = frame.data();
    const int n = (int)frame.size();
    EXPECT_EQ(d + 17, naluFind_ex(d, n, 5, 0, NAL_CODEC_H264));
    // Type 0 matches any unit, so the result is the last start code in the buffer.
    EXPECT_EQ(d + 17, naluFind_ex(d, n, 0, 0, NAL_CODEC_H264));
    // The fourth argument is 99 here and 0 elsewhere, and the SPS is still found at offset 0.
    EXPECT_EQ(d + 0, naluFind_ex(d, n, 7, 99, NAL_CODEC_H264));
    EXPECT_EQ(d + 9, naluFind_ex(d, n, 8, 0, NAL_CODEC_H264));
    EXPECT_EQ(nullptr, naluFind_ex(d, n, 1, 0, NAL_CODEC_H264));
    EXPECT_EQ(nullptr, naluFind_ex(d, n, 5, 0, 2));  // unknown selector
    // Read as H.265, the header bytes 0x67, 0x68 and 0x65 give types 51, 52 and 50, so a search
    // for type 5 finds nothing.
    EXPECT_EQ(nullptr, naluFind_ex(d, n, 5, 0, NAL_CODEC_H265));
    EXPECT_EQ(nullptr, naluFind_ex(nullptr, n, 0, 0, NAL_CODEC_H264));
    EXPECT_EQ(nullptr, naluFind_ex(d, 5, 0, 0, NAL_CODEC_H264));
    // A start code that begins at length - 5 or later is not taken.
    EXPECT_EQ(d + 9, naluFind_ex(d, 22, 0, 0, NAL_CODEC_H264));
    // With a length of 22 the code at 17 sits exactly at length - 5 and is refused; one more byte
    // makes it acceptable.
    EXPECT_EQ(d + 17, naluFind_ex(d, 23, 0, 0, NAL_CODEC_H264));

    // H.265: VPS, SPS, PPS, IDR_W_RADL.
    const Bytes hevc = {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x42, 0x01, 0x01,
                        0, 0, 0, 1, 0x44, 0x01, 0xc1, 0, 0, 0, 1, 0x26, 0x01, 0xaf, 0x10};
    // The type sits in bits 1 to 6 of the first header byte: 0x42 >> 1 is 33 and 0x26 >> 1 is 19.
    EXPECT_EQ(hevc.data() + 7, naluFind_ex(hevc.data(), (int)hevc.size(), 33, 0, NAL_CODEC_H265));
    EXPECT_EQ(hevc.data() + 21, naluFind_ex(hevc.data(), (int)hevc.size(), 19, 0, NAL_CODEC_H265));

    // Only 4-byte start codes count: an IDR behind 00 00 01 is not found.
    const Bytes mixed = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x43};
    EXPECT_EQ(nullptr, naluFind_ex(mixed.data(), (int)mixed.size(), 5, 0, NAL_CODEC_H264));
    EXPECT_EQ(mixed.data(), naluFind_ex(mixed.data(), (int)mixed.size(), 0, 0, NAL_CODEC_H264));
}

// analyze_nalu returns how many bytes it moved past, counted from the offset passed in. The caller
// adds that to the offset to reach the next unit, and 0 ends the walk.
TEST(NalParse, AnalyzeNaluWalksThreeAndFourByteStartCodes)
{
    // SPS behind 4 bytes, PPS behind 4, SEI behind 3, IDR behind 3; then an
    // empty unit (two start codes back to back) and a last slice.
    const Bytes es = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f,  //
                      0, 0, 0, 1, 0x68, 0xee,              //
                      0, 0, 1, 0x06, 0x05, 0x01,           //
                      0, 0, 1, 0x65, 0x88, 0x80, 0x00, 0x40,  //
                      0, 0, 1, 0, 0, 1, 0x41, 0x9a};
    struct Want {
        // Offsets point at the header byte behind the start code, and sizes stop before the next
        // start code. The empty unit at 28 has no row: the walk steps over it and reports the
        // slice at 34.
        int type, offset, size;
    } want[] = {{7, 4, 4}, {8, 12, 2}, {6, 17, 3}, {5, 23, 5}, {1, 34, 2}};
    int offset = 0;
    size_t found = 0;
    for (;;) {
        nalu_info_t nal{};
        int n = analyze_nalu(NAL_CODEC_H264, es.data(), (int)es.size(), offset, &nal);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        // Stops the test before want is indexed past its end if the walk reports more units than
        // expected.
        ASSERT_LT(found, std::size(want));
        EXPECT_EQ(want[found].type, nal.type) << found;
        EXPECT_EQ(es.data() + want[found].offset, nal.data) << found;
        EXPECT_EQ(want[found].size, nal.size) << found;
        // The returned count has to end exactly where the unit ends. For the PPS, offset 8 plus 6
        // gives 14, which is also 12 + 2.
        EXPECT_EQ((int)(nal.data - es.data()) + nal.size, offset + n) << found;
        offset += n;
        found++;
    }
    EXPECT_EQ(std::size(want), found);

    // H.265 types from the same bytes.
    nalu_info_t nal{};
    const Bytes hevc = {0, 0, 0, 1, 0x42, 0x01, 0x01, 0x60};
    EXPECT_EQ(8, analyze_nalu(NAL_CODEC_H265, hevc.data(), (int)hevc.size(), 0, &nal));
    EXPECT_EQ(33, nal.type);
    EXPECT_EQ(4, nal.size);

    // Nothing found, bad arguments.
    const Bytes none = {0x11, 0x00, 0x00, 0x02, 0x00, 0x00};
    EXPECT_EQ(0, analyze_nalu(NAL_CODEC_H264, none.data(), (int)none.size(), 0, &nal));
    // A start code with no byte behind it does not count as a unit, so the result is 0 and not an
    // error.
    const Bytes trailing = {0x11, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(0, analyze_nalu(NAL_CODEC_H264, trailing.data(), (int)trailing.size(), 0, &nal));
    // An offset equal to the length is the normal end of a walk and gives 0. One past it, or a
    // negative offset, gives -1.
    EXPECT_EQ(0, analyze_nalu(NAL_CODEC_H264, es.data(), (int)es.size(), (int)es.size(), &nal));
    EXPECT_EQ(-1, analyze_nalu(NAL_CODEC_H264, es.data(), (int)es.size(), (int)es.size() + 1, &nal));
    EXPECT_EQ(-1, analyze_nalu(NAL_CODEC_H264, es.data(), (int)es.size(), -1, &nal));
    std::string printed = capture_stdout([&] {
        EXPECT_EQ(-1, analyze_nalu(NAL_CODEC_H264, nullptr, 10, 0, &nal));
        EXPECT_EQ(-1, analyze_nalu(NAL_CODEC_H264, es.data(), (int)es.size(), 0, nullptr));
    });
    EXPECT_EQ("77: Input parameters is error!\n77: Input parameters is error!\n", printed);
}

// nal_to_rbsp uses end and cap in both directions. On entry they hold the end index of the source
// and the room in the destination; on success they hold the index where reading stopped and the
// bytes written.
TEST(NalParse, NalToRbspRemovesEmulationPrevention)
{
    struct Case {
        const char *name;
        Bytes in;
        int start;
        int result;  // bytes written or -1
        Bytes out;
        // An index into the whole input, not a count from start: the row that starts at 2 reads
        // four bytes and ends at 6.
        int end;
    } cases[] = {
        {"escaped 01", {0, 0, 3, 1}, 0, 3, {0, 0, 1}, 4},
        {"forbidden 02", {0, 0, 2}, 0, -1, {}, 0},
        {"forbidden 00", {0x11, 0, 0, 0}, 0, -1, {}, 0},
        {"start code inside", {0x11, 0, 0, 1, 0x22}, 0, -1, {}, 0},
        {"escape before a byte above 3", {0, 0, 3, 4}, 0, -1, {}, 0},
        {"final escape dropped", {0x5, 0, 0, 3}, 0, 3, {0x5, 0, 0}, 4},
        {"two escapes", {0, 0, 3, 0, 0, 3, 3}, 0, 5, {0, 0, 0, 0, 3}, 7},
        {"no escapes", {0x11, 0x22, 0x33}, 0, 3, {0x11, 0x22, 0x33}, 3},
        {"from an offset", {0xaa, 0xbb, 0, 0, 3, 2}, 2, 3, {0, 0, 2}, 6},
        {"a single zero pair is kept", {0, 0, 4, 0, 5}, 0, 5, {0, 0, 4, 0, 5}, 5},
    };
    for (const Case &c : cases) {
        uint8_t dst[16] = {0};
        int end = (int)c.in.size();
        int cap = sizeof(dst);
        int r = nal_to_rbsp(c.start, c.in.data(), &end, dst, &cap);
        EXPECT_EQ(c.result, r) << c.name;
        // The output and both updated values are compared only on success; for a refused input the
        // test fixes the result alone.
        if (r >= 0) {
            EXPECT_EQ(c.out, Bytes(dst, dst + cap)) << c.name;
            EXPECT_EQ(c.end, end) << c.name;
        }
    }
    // The destination's capacity bounds the copy.
    const Bytes in = {1, 2, 3, 4, 5};
    uint8_t dst[4];
    int end = 5, cap = 4;
    EXPECT_EQ(-1, nal_to_rbsp(0, in.data(), &end, dst, &cap));
    // Both variables are set again before the next call because the function may have changed
    // them.
    end = 5;
    cap = 5;
    uint8_t dst5[5];
    EXPECT_EQ(5, nal_to_rbsp(0, in.data(), &end, dst5, &cap));
    end = 5;
    EXPECT_EQ(-1, nal_to_rbsp(0, in.data(), &end, nullptr, &cap));
    end = 2;
    cap = 5;
    EXPECT_EQ(-1, nal_to_rbsp(3, in.data(), &end, dst5, &cap));  // end before start
}

TEST(NalParse, BitReaderIsBoundedAndReadsOnesPastTheEnd)
{
    const uint8_t data[] = {0xA5, 0x00};  // 1010 0101 0000 0000
    br_state br;
    // The length is given in bytes, while the reader's position and br_bits_left count bits.
    br_init(&br, data, sizeof(data));
    EXPECT_EQ(0xAu, br_get_bits(&br, 4));
    EXPECT_EQ(12u, br_bits_left(&br));
    EXPECT_EQ(1u, br_get_ue(&br));  // 010
    EXPECT_EQ(0u, br_get_ue(&br));  // 1
    // Eight zero bits, then the end: the code ends at the 1-bits past the
    // end and reads as 2^8 - 1 + 0xFF.
    EXPECT_EQ(510u, br_get_ue(&br));
    EXPECT_EQ(0u, br_bits_left(&br));
    EXPECT_EQ(1u, br_get_bit(&br));
    EXPECT_EQ(0u, br_get_ue(&br));
    // Asking for 40 bits past the end still gives a full 32-bit value of ones.
    EXPECT_EQ(0xFFFFFFFFu, br_get_bits(&br, 40));

    // 40 zero bits then a 1: at most 32 zeros are counted; the value
    // saturates instead of wrapping.
    const uint8_t zeros[] = {0, 0, 0, 0, 0, 0x80, 0xff, 0xff, 0xff, 0xff};
    br_init(&br, zeros, sizeof(zeros));
    EXPECT_EQ(0xFFFFFFFFu, br_get_ue(&br));
    // The position shows that a long run of zeros moves the reader by a bounded amount: 64 of the
    // 80 bits, not to the end of the data.
    EXPECT_EQ(64u, br.pos);

    // Signed values: 1 -> 0, 010 -> 1, 011 -> -1, 00100 -> 2, 00101 -> -2.
    BitWriter w;
    // A round trip through the writer's se(). The larger values need codes of 21 bits, so they
    // cross byte boundaries.
    for (int64_t v : {0, 1, -1, 2, -2, 1000, -1000}) w.se(v);
    Bytes b = w.finish();
    br_init(&br, b.data(), b.size());
    for (int64_t v : {0, 1, -1, 2, -2, 1000, -1000}) EXPECT_EQ(v, br_get_se(&br));
}

// Expected sizes are macroblocks times 16 minus the crop in its units. For 4:2:0 the unit is 2
// each way: 86 * 16 - 5 * 2 = 1366. Field coding doubles both vertical factors: 34 * 2 * 16 - 2 *
// 4 = 1080.
TEST(NalParse, H264SpsSizesForChromaFormatsFieldCodingAndCropping)
{
    const H264Case cases[] = {
        {"1080p baseline, bottom crop 4", sps(66, 1, 120, 68, true, 0, 0, 0, 4), 1920, 1080},
        {"720p high, no crop", sps(100, 1, 80, 45, true, 0, 0, 0, 0), 1280, 720},
        {"CIF main", sps(77, 1, 22, 18, true, 0, 0, 0, 0), 352, 288},
        {"1366x768 high, right crop", sps(100, 1, 86, 48, true, 0, 5, 0, 0), 1366, 768},
        {"crop on all sides", sps(100, 1, 41, 23, true, 1, 2, 3, 4), 656 - 6, 368 - 14},
        {"1080i: field coding doubles map units and the crop unit", sps(100, 1, 120, 34, false, 0, 0, 0, 2), 1920,
         1080},
        {"4:2:2: vertical crop unit 1", sps(122, 2, 120, 68, true, 0, 0, 0, 8), 1920, 1080},
        {"4:4:4: crop units 1", sps(244, 3, 86, 30, true, 0, 10, 0, 1), 1366, 479},
        {"monochrome: crop units 1", sps(100, 0, 40, 30, true, 0, 3, 0, 3), 637, 477},
        {"CAVLC 4:4:4 intra profile 44 carries chroma info", sps(44, 3, 54, 30, true, 0, 11, 0, 1), 853, 479},
    };
    for (const H264Case &c : cases) {
        // h264_parse_sps is handed data that starts at profile_idc, without the NAL header byte.
        // h265_parse_sps, in contrast, gets its two header bytes as well.
        Bytes nal = add_emulation_prevention(h264_sps_rbsp(c.f));
        uint16_t w = 0, h = 0;
        ASSERT_EQ(0, h264_parse_sps(nal.data(), (int)nal.size(), &w, &h)) << c.name;
        EXPECT_EQ(c.width, w) << c.name;
        EXPECT_EQ(c.height, h) << c.name;
    }

    // 4:4:4 coded as separate colour planes has no chroma arrays: crop
    // units are 1 as well.
    H264SpsFields f = sps(244, 3, 86, 48, true, 0, 5, 0, 0);
    // The extra flag bit comes before the size fields, so this also checks that it is consumed.
    // The width is 86 * 16 - 5 = 1371.
    f.separate_colour_plane = true;
    Bytes nal = add_emulation_prevention(h264_sps_rbsp(f));
    uint16_t w = 0, h = 0;
    ASSERT_EQ(0, h264_parse_sps(nal.data(), (int)nal.size(), &w, &h));
    EXPECT_EQ(1371, w);
    EXPECT_EQ(768, h);
}

// The size comes after the lists, so 1280 x 720 is read back only if every list was skipped to the
// exact bit. The two chroma formats cover sets of 8 and of 12 lists.
TEST(NalParse, H264SpsWithScalingMatricesIsSkippedCorrectly)
{
    for (int chroma : {1, 3}) {
        H264SpsFields f = sps(chroma == 3 ? 244 : 100, chroma, 80, 45, true, 0, 0, 0, 0);
        f.scaling_matrix = true;
        Bytes nal = add_emulation_prevention(h264_sps_rbsp(f));
        uint16_t w = 0, h = 0;
        ASSERT_EQ(0, h264_parse_sps(nal.data(), (int)nal.size(), &w, &h));
        EXPECT_EQ(1280, w) << chroma;
        EXPECT_EQ(720, h) << chroma;
    }
}

TEST(NalParse, H264SpsWithEmulationPreventionBytesBeforeTheSize)
{
    // Picture order count type 1 with large offsets: their long Exp-Golomb
    // codes are runs of zero bits that the encoder escapes with 00 00 03
    // ahead of the size fields.
    H264SpsFields f = sps(100, 1, 120, 68, true, 0, 0, 0, 4);
    f.poc_type = 1;
    // The value -2^30 maps to the unsigned 2^31, whose code opens with 31 zero bits. Wherever such
    // a run starts, it covers at least two whole zero bytes.
    f.offset_for_non_ref_pic = -(int64_t)1 << 30;
    f.ref_offsets = {(int64_t)1 << 29, -((int64_t)1 << 28), 1 << 20};
    Bytes rbsp = h264_sps_rbsp(f);
    Bytes nal = add_emulation_prevention(rbsp);
    // Guards the test itself: without an escape in the data, a parser that ignores escapes would
    // pass as well.
    ASSERT_TRUE(contains(nal, Bytes{0, 0, 3})) << "the SPS must need emulation prevention";
    ASSERT_GT(nal.size(), rbsp.size());
    uint16_t w = 0, h = 0;
    ASSERT_EQ(0, h264_parse_sps(nal.data(), (int)nal.size(), &w, &h));
    EXPECT_EQ(1920, w);
    EXPECT_EQ(1080, h);
}

TEST(NalParse, H264SpsHostileAndTruncatedInput)
{
    // Values other than 0 make a write by a refused call visible, as the check for 7 below shows.
    uint16_t w = 7, h = 7;
    EXPECT_EQ(-1, h264_parse_sps(nullptr, 10, &w, &h));
    const uint8_t three[] = {0x42, 0x00, 0x1e};
    EXPECT_EQ(-1, h264_parse_sps(three, 0, &w, &h));
    EXPECT_EQ(-1, h264_parse_sps(three, 3, nullptr, &h));
    EXPECT_EQ(7, w);
    // Missing bits read as 1: Exp-Golomb values are 0, so a three-byte SPS
    // gives one macroblock.
    ASSERT_EQ(0, h264_parse_sps(three, 3, &w, &h));
    EXPECT_EQ(16, w);
    EXPECT_EQ(16, h);

    // A picture-order cycle count far beyond what an SPS may hold, then
    // nothing: bounded, no read past the data.
    BitWriter bw;
    bw.bits(66, 8);
    // Sixteen zero bits stand for the constraint flags and the level.
    bw.bits(0, 16);
    bw.ue(0);
    bw.ue(0);
    bw.ue(1);  // poc type 1
    bw.bit(0);
    bw.se(0);
    bw.se(0);
    // The count claims billions of offsets while the data ends right behind it. The call is
    // expected to return 0, and the size it reports is left unchecked.
    bw.ue(0xFFFFFFF0u);
    Bytes hostile = bw.finish();
    ASSERT_EQ(0, h264_parse_sps(hostile.data(), (int)hostile.size(), &w, &h));

    // A crop larger than the picture does not wrap around.
    Bytes big_crop = add_emulation_prevention(h264_sps_rbsp(sps(100, 1, 2, 2, true, 0, 100, 0, 0)));
    ASSERT_EQ(0, h264_parse_sps(big_crop.data(), (int)big_crop.size(), &w, &h));
    // The picture is 32 pixels wide and the crop takes 200. The width is held at 0, where plain
    // 16-bit arithmetic would give 65368; the uncropped height stays 32.
    EXPECT_EQ(0, w);
    EXPECT_EQ(32, h);
}

// ---------------------------------------------------------------------------
// H.265

namespace {

// Width and height are in pixels here, unlike the macroblock counts of H.264. The conf values are
// in chroma units and are written only when conf is set.
struct H265SpsFields {
    int vps_id = 0;
    int max_sub_layers_minus1 = 0;
    int profile_idc = 1;
    int compat_flag = 1;  // the compatibility flag that is set
    std::vector<std::pair<bool, bool>> sub_layer_present;  // profile, level
    int sps_id = 0;
    int chroma_format_idc = 1;
    bool separate_colour_plane = false;
    int width = 1920, height = 1080;
    bool conf = false;
    int conf_l = 0, conf_r = 0, conf_t = 0, conf_b = 0;
};

// Writes exactly 88 bits, or 11 bytes: 8 for space, tier and profile, 32 compatibility flags, 4
// source flags and 44 zero bits. The byte counts used to cut parameter sets depend on this length.
void write_ptl_profile(BitWriter &w, int profile_idc, int compat_flag)
{
    w.bits(0, 2);                   // profile space
    w.bit(0);                       // tier
    w.bits((uint64_t)profile_idc, 5);
    // Two neighbouring flags are set, so a reader that derives the profile from them has to take
    // the first one.
    for (int i = 0; i < 32; ++i) w.bit(i == compat_flag || i == compat_flag + 1);
    w.bit(1);  // progressive
    w.bit(0);  // interlaced
    w.bit(0);  // non-packed
    w.bit(1);  // frame only
    // These zeros include several whole zero bytes, so a set that is not cut short contains at
    // least one escape.
    w.bits(0, 44);
}

// The whole SPS NAL unit: two header bytes, then the escaped RBSP (cut to
// `rbsp_cut` bytes before escaping when given).
Bytes h265_sps_nal(const H265SpsFields &f, size_t rbsp_cut = SIZE_MAX)
{
    BitWriter w;
    w.bits((uint64_t)f.vps_id, 4);
    w.bits((uint64_t)f.max_sub_layers_minus1, 3);
    w.bit(1);
    write_ptl_profile(w, f.profile_idc, f.compat_flag);
    w.bits(120, 8);  // general level
    int subs = f.max_sub_layers_minus1;
    for (int i = 0; i < subs; ++i) {
        // Sub-layers without an entry in the vector count as having neither a profile nor a level,
        // so the vector may be shorter than the sub-layer count.
        auto p = i < (int)f.sub_layer_present.size() ? f.sub_layer_present[i] : std::make_pair(false, false);
        w.bit(p.first);
        w.bit(p.second);
    }
    // Pads the flag pairs to eight entries, which makes them 16 bits for any count from 1 to 7.
    // Without sub-layers neither the flags nor the padding are present.
    if (subs > 0)
        for (int i = subs; i < 8; ++i) w.bits(0, 2);
    // The records come in a second loop because the format puts the flags of all sub-layers ahead
    // of the first record.
    for (int i = 0; i < subs; ++i) {
        auto p = i < (int)f.sub_layer_present.size() ? f.sub_layer_present[i] : std::make_pair(false, false);
        if (p.first) write_ptl_profile(w, f.profile_idc, f.compat_flag);
        if (p.second) w.bits(90, 8);
    }
    w.ue((uint64_t)f.sps_id);
    w.ue((uint64_t)f.chroma_format_idc);
    if (f.chroma_format_idc == 3) w.bit(f.separate_colour_plane);
    w.ue((uint64_t)f.width);
    w.ue((uint64_t)f.height);
    w.bit(f.conf);
    if (f.conf) {
        w.ue((uint64_t)f.conf_l);
        w.ue((uint64_t)f.conf_r);
        w.ue((uint64_t)f.conf_t);
        w.ue((uint64_t)f.conf_b);
    }
    w.ue(0);  // bit_depth_luma_minus8: the rest of a real SPS follows
    w.ue(0);
    Bytes nal = {0x42, 0x01};
    Bytes rbsp = w.finish();
    // The cut is made on the unescaped bytes, so a limit counts RBSP bytes and does not depend on
    // where escapes fall. The default limit leaves the set whole.
    if (rbsp.size() > rbsp_cut) rbsp.resize(rbsp_cut);
    Bytes body = add_emulation_prevention(rbsp);
    nal.insert(nal.end(), body.begin(), body.end());
    return nal;
}

}  // namespace

TEST(NalParse, H265SpsSizesAndConformanceWindow)
{
    struct Case {
        const char *name;
        H265SpsFields f;
        int width, height;
    };
    // The window flag follows from the four values, so a row of zeros writes a set without window
    // fields.
    auto make = [](int chroma, int w, int h, int l, int r, int t, int b) {
        H265SpsFields f;
        f.chroma_format_idc = chroma;
        f.width = w;
        f.height = h;
        f.conf = l || r || t || b;
        f.conf_l = l;
        f.conf_r = r;
        f.conf_t = t;
        f.conf_b = b;
        return f;
    };
    // The window is scaled by the chroma subsampling: 2 each way for 4:2:0, 2 across and 1 down
    // for 4:2:2, and 1 otherwise. For 4:2:2 this gives 648 - 3 * 2 = 642 and 368 - 7 = 361.
    Case cases[] = {
        {"1080p", make(1, 1920, 1080, 0, 0, 0, 0), 1920, 1080},
        {"4:2:0 window in chroma units", make(1, 1368, 768, 0, 1, 0, 0), 1366, 768},
        {"4:2:0 window on every side", make(1, 656, 368, 1, 2, 3, 4), 650, 354},
        {"4:2:2 vertical unit 1", make(2, 648, 368, 0, 3, 0, 7), 642, 361},
        {"4:4:4 units 1", make(3, 856, 480, 0, 3, 0, 1), 853, 479},
        {"monochrome units 1", make(0, 640, 480, 2, 0, 0, 1), 638, 479},
    };
    for (const Case &c : cases) {
        Bytes nal = h265_sps_nal(c.f);
        ASSERT_TRUE(contains(nal, Bytes{0, 0, 3})) << c.name << ": the reserved PTL bits need escaping";
        // The H.265 reader stores signed 16-bit sizes, whereas the H.264 one takes uint16_t.
        int16_t w = 0, h = 0;
        ASSERT_EQ(0, h265_parse_sps(nal.data(), (int)nal.size(), &w, &h)) << c.name;
        EXPECT_EQ(c.width, w) << c.name;
        EXPECT_EQ(c.height, h) << c.name;
    }
}

TEST(NalParse, H265SpsSubLayersAndProfileFromCompatibilityFlags)
{
    H265SpsFields f;
    f.max_sub_layers_minus1 = 3;
    // The three entries cover profile with level, level alone and profile alone. The records
    // differ in length (12, 1 and 11 bytes), so the size is right only if each flag pair is
    // honoured.
    f.sub_layer_present = {{true, true}, {false, true}, {true, false}};
    // A profile of 0 leaves the compatibility flags to decide. Flags 2 and 3 are set, so 2 is
    // expected.
    f.profile_idc = 0;
    f.compat_flag = 2;
    f.width = 1280;
    f.height = 720;
    Bytes nal = h265_sps_nal(f);

    uint8_t rbsp[256];
    int end = (int)nal.size(), cap = sizeof(rbsp);
    // Conversion starts at 2 to leave out the NAL header, because hevc_parse_sps expects the
    // reader at the first RBSP byte. On return cap is the converted length, which then bounds the
    // reader.
    ASSERT_GT(nal_to_rbsp(2, nal.data(), &end, rbsp, &cap), 0);
    br_state br;
    br_init(&br, rbsp, (size_t)cap);
    H265Sps s{};
    ASSERT_EQ(0, hevc_parse_sps(&br, &s));
    EXPECT_EQ(4, s.max_sub_layers);
    EXPECT_EQ(2, s.general_ptl.profile_idc);  // first compatibility flag after flag 0
    EXPECT_EQ(120, s.general_ptl.level_idc);
    EXPECT_EQ(1, s.general_ptl.progressive_source_flag);
    EXPECT_EQ(1, s.general_ptl.frame_only_constraint_flag);
    EXPECT_EQ(1, s.sub_layer_profile_present_flag[0]);
    EXPECT_EQ(0, s.sub_layer_profile_present_flag[1]);
    EXPECT_EQ(90, s.sub_layer_ptl[0].level_idc);
    EXPECT_EQ(90, s.sub_layer_ptl[1].level_idc);
    EXPECT_EQ(2, s.sub_layer_ptl[2].profile_idc);
    EXPECT_EQ(1, s.chroma_format_idc);
    EXPECT_EQ(1280u, s.width);
    EXPECT_EQ(720u, s.height);

    int16_t w = 0, h = 0;
    ASSERT_EQ(0, h265_parse_sps(nal.data(), (int)nal.size(), &w, &h));
    EXPECT_EQ(1280, w);
    EXPECT_EQ(720, h);

    // Separate colour planes make the chroma format 0.
    H265SpsFields planes;
    planes.chroma_format_idc = 3;
    planes.separate_colour_plane = true;
    nal = h265_sps_nal(planes);
    // The first conversion replaced both values, so the input length and the full buffer capacity
    // have to be restored.
    end = (int)nal.size();
    cap = sizeof(rbsp);
    ASSERT_GT(nal_to_rbsp(2, nal.data(), &end, rbsp, &cap), 0);
    br_init(&br, rbsp, (size_t)cap);
    ASSERT_EQ(0, hevc_parse_sps(&br, &s));
    EXPECT_EQ(0, s.chroma_format_idc);
    EXPECT_EQ(1, s.separate_colour_plane_flag);
}

// Each refusal is tied to its printed message, so a set rejected by a different check than
// intended also fails the test.
TEST(NalParse, H265SpsRefusesBrokenParameterSets)
{
    struct Case {
        const char *name;
        Bytes nal;
        const char *printed;
    };
    H265SpsFields eight;
    eight.max_sub_layers_minus1 = 7;
    H265SpsFields bad_sps_id;
    bad_sps_id.sps_id = 32;
    H265SpsFields bad_chroma;
    bad_chroma.chroma_format_idc = 4;
    H265SpsFields sub;
    sub.max_sub_layers_minus1 = 1;
    sub.sub_layer_present = {{true, true}};
    // RBSP bytes: 1 (ids) + 11 (general record) + 1 (level) + 2 (sub-layer
    // flags), then the sub-layer record (11) and level (1).
    Bytes sub_cut = h265_sps_nal(sub, 15 + 6);
    H265SpsFields lvl;
    lvl.max_sub_layers_minus1 = 1;
    lvl.sub_layer_present = {{false, true}};
    // The 15 bytes end right behind the flags, so the level byte that the flag announces is
    // absent.
    Bytes lvl_cut = h265_sps_nal(lvl, 15);
    Bytes full = h265_sps_nal(H265SpsFields());

    // The general part takes 13 bytes, yet a set cut at 14 is still refused as too short, while 15
    // gets as far as the sub-layer checks. With only the header, the missing bits read as ones: 7
    // + 1 gives the 8 in the message.
    Case cases[] = {
        {"eight sub-layers", h265_sps_nal(eight), "sps_max_sub_layers out of range: 8\n"},
        {"sps id above 31", h265_sps_nal(bad_sps_id), "SPS id out of range: 32\n"},
        {"chroma format 4", h265_sps_nal(bad_chroma), "chroma_format_idc 4 is invalid\n"},
        {"general PTL cut", h265_sps_nal(H265SpsFields(), 9), "PTL information too short\n"},
        {"general level cut", h265_sps_nal(H265SpsFields(), 14), "PTL information too short\n"},
        {"sub-layer PTL cut", sub_cut, "PTL information for sublayer 0 too short\n"},
        {"sub-layer level cut", lvl_cut, "Not enough data for sublayer 0 level_idc\n"},
        {"header only", Bytes{0x42, 0x01}, "sps_max_sub_layers out of range: 8\n"},
        {"forbidden 00 00 01 inside", Bytes{0x42, 0x01, 0x01, 0x00, 0x00, 0x01, 0x60}, ""},
    };
    for (const Case &c : cases) {
        // Marker values show that a refused set leaves both outputs untouched.
        int16_t w = 111, h = 222;
        int r = 0;
        std::string printed =
            capture_stdout([&] { r = h265_parse_sps(c.nal.data(), (int)c.nal.size(), &w, &h); });
        EXPECT_EQ(-1, r) << c.name;
        EXPECT_EQ(c.printed, printed) << c.name;
        EXPECT_EQ(111, w) << c.name;
        EXPECT_EQ(222, h) << c.name;
    }

    int16_t w = 0, h = 0;
    EXPECT_EQ(-1, h265_parse_sps(nullptr, 10, &w, &h));
    EXPECT_EQ(-1, h265_parse_sps(full.data(), 0, &w, &h));
    // This set is complete, so the null output pointer is the only reason for the refusal.
    EXPECT_EQ(-1, h265_parse_sps(full.data(), (int)full.size(), &w, nullptr));
}

TEST(NalParse, HugeParameterSetsAreReadFromTheirStart)
{
    // A peer may hand over a unit of any length: only its start is copied,
    // and forbidden bytes far behind the fields do not matter.
    Bytes h264 = add_emulation_prevention(h264_sps_rbsp(sps(100, 1, 120, 68, true, 0, 0, 0, 4)));
    // Adds 300 KiB of zeros. Three zeros in a row are forbidden inside a unit, so converting the
    // whole buffer would fail.
    h264.resize(h264.size() + 300 * 1024, 0x00);
    uint16_t w = 0, h = 0;
    ASSERT_EQ(0, h264_parse_sps(h264.data(), (int)h264.size(), &w, &h));
    EXPECT_EQ(1920, w);
    EXPECT_EQ(1080, h);

    Bytes h265 = h265_sps_nal(H265SpsFields());
    // The filler 0x55 is valid in a unit, which leaves the three bytes inserted at the very end as
    // the only forbidden sequence.
    h265.resize(h265.size() + 300 * 1024, 0x55);
    h265.insert(h265.end(), {0x00, 0x00, 0x01});  // would fail the conversion if it were read
    int16_t sw = 0, sh = 0;
    ASSERT_EQ(0, h265_parse_sps(h265.data(), (int)h265.size(), &sw, &sh));
    EXPECT_EQ(1920, sw);
    EXPECT_EQ(1080, sh);
}
