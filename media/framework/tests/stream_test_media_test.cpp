// The media that every stream test feeds through the system: it must be cut
// exactly where ffmpeg's own parsers cut it, or later tests prove nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_env.h"
#include "tests/support/test_media.h"
#include "tolm/zuq_frame.h"

using namespace qorv::test;

namespace {

// Runs `cmd` in a shell and gives back its standard output. The exit status is not looked at: a
// command that cannot run simply yields no text, and the callers' count checks turn that into a
// test failure.
std::string capture(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Splits at newlines and drops empty lines, so that probe_packet_sizes() does not hand an empty
// string to std::stoul, which would throw.
std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l)) {
        if (!l.empty()) out.push_back(l);
    }
    return out;
}

// ffprobe's view of the video: (key flag, packet size) per frame.
struct ProbeFrame {
    bool key;
    size_t size;
};

// Asks ffprobe for one `key,size` line per video frame: "1,5321" becomes {true, 5321}. The path
// stands between single quotes in the shell command, so it must not hold one itself. A line that
// does not give both numbers is skipped, which shows up as a frame count that is too low.
std::vector<ProbeFrame> probe_video(const std::string &path)
{
    std::vector<ProbeFrame> out;
    for (const std::string &l :
         lines(capture("ffprobe -v error -select_streams v -show_entries frame=key_frame,pkt_size -of csv=p=0 '" +
                       path + "'"))) {
        int key = 0;
        unsigned long size = 0;
        if (sscanf(l.c_str(), "%d,%lu", &key, &size) == 2) out.push_back({key != 0, size});
    }
    return out;
}

// Packet sizes in the order ffprobe reports them. No stream is selected, so the file should hold a
// single one, or the packets of several would be mixed in one list.
std::vector<size_t> probe_packet_sizes(const std::string &path)
{
    std::vector<size_t> out;
    for (const std::string &l : lines(capture("ffprobe -v error -show_entries packet=size -of csv=p=0 '" + path + "'"))) {
        out.push_back(std::stoul(l));
    }
    return out;
}

std::vector<uint8_t> bytes_of(const std::string &path)
{
    std::string s = read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Joins the frames back to back in their order. Equality with bytes_of() then proves that the cut
// lost, added and moved no byte.
std::vector<uint8_t> concat(const std::vector<MediaFrame> &frames)
{
    std::vector<uint8_t> out;
    for (const MediaFrame &f : frames) out.insert(out.end(), f.data.begin(), f.data.end());
    return out;
}

// The NAL payloads of an Annex-B buffer, without their start codes.
std::vector<std::vector<uint8_t>> nal_payloads(const std::vector<uint8_t> &d)
{
    std::vector<std::vector<uint8_t>> out;
    // `offset` and `size` leave the start code out, so the same NAL unit gives an equal entry
    // whether a 3-byte or a 4-byte code stands before it.
    for (const NalUnit &n : h264_nal_units(d.data(), d.size())) {
        out.emplace_back(d.begin() + static_cast<long>(n.offset), d.begin() + static_cast<long>(n.offset + n.size));
    }
    return out;
}

}  // namespace

// Compares the cut with ffprobe's frame by frame, then the joined bytes with the file. The fixed
// numbers, 40 ms per frame and a key frame every 25 frames, also pin the generated file itself.
TEST(StreamTestMedia, H264AccessUnitsMatchFfprobe)
{
    H264Params p;
    std::string path = make_h264_file(p);
    ASSERT_FALSE(path.empty());
    std::vector<ProbeFrame> probe = probe_video(path);
    ASSERT_EQ(probe.size(), 100u);  // 4 s at 25 fps

    H264CutOptions with_aud;
    // ffprobe's packet sizes include the access unit delimiters, and the frames must add up to the
    // file again, so the delimiters are kept here. The default cut drops them.
    with_aud.keep_aud = true;
    const std::vector<MediaFrame> &frames = h264_frames(p, with_aud);
    // A different count ends the test here, before probe[i] could be read past its end.
    ASSERT_EQ(frames.size(), probe.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].data.size(), probe[i].size) << "frame " << i;
        EXPECT_EQ(frames[i].key, probe[i].key) << "frame " << i;
        // 1000 ms / 25 fps = 40 ms, so frame 25, the second key frame, is due at 1000 ms.
        EXPECT_EQ(frames[i].timestamp_ms, i * 40u) << "frame " << i;
        EXPECT_EQ(frames[i].key, i % 25 == 0) << "frame " << i;
    }
    // Cutting loses and adds nothing.
    EXPECT_EQ(concat(frames), bytes_of(path));
}

// Checks the default cut: a frame begins with a start code, holds no access unit delimiter, and
// carries SPS and PPS exactly when it is a key frame, so a receiver can start decoding at a key
// frame without earlier data.
TEST(StreamTestMedia, H264KeyFramesLookLikeDeviceFrames)
{
    const std::vector<MediaFrame> &frames = h264_frames();
    ASSERT_EQ(frames.size(), 100u);
    int keys = 0;
    bool saw_three_byte_code = false;
    for (size_t i = 0; i < frames.size(); ++i) {
        const MediaFrame &f = frames[i];
        EXPECT_EQ(f.kind, MediaKind::H264);
        std::vector<NalUnit> nals = h264_nal_units(f.data.data(), f.data.size());
        ASSERT_FALSE(nals.empty());
        EXPECT_EQ(nals.front().start, 0u) << "frame " << i << " must start with a start code";
        bool has_sps = false, has_pps = false, has_idr = false, has_aud = false;
        for (const NalUnit &n : nals) {
            // NAL unit types: 7 is SPS, 8 PPS, 5 an IDR slice, 9 an access unit delimiter. These
            // flags gather over the NAL units of one frame, while saw_three_byte_code gathers over
            // the whole stream.
            has_sps |= n.type == 7;
            has_pps |= n.type == 8;
            has_idr |= n.type == 5;
            has_aud |= n.type == 9;
            saw_three_byte_code |= n.start_code_len == 3;
        }
        EXPECT_FALSE(has_aud) << "frame " << i;
        EXPECT_EQ(has_idr, f.key) << "frame " << i;
        if (f.key) {
            ++keys;
            EXPECT_TRUE(has_sps && has_pps) << "frame " << i;
            // What a receiver checks to tell a real key frame: 4-byte start
            // code and an SPS right behind it.
            ASSERT_GE(f.data.size(), 5u);
            EXPECT_EQ(f.data[0], 0);
            EXPECT_EQ(f.data[1], 0);
            EXPECT_EQ(f.data[2], 0);
            EXPECT_EQ(f.data[3], 1);
            // The low five bits of the byte behind the start code are the NAL unit type: 0x67 &
            // 0x1f is 7. The bits above them are masked out because their value does not matter
            // here.
            EXPECT_EQ(f.data[4] & 0x1f, 7);
        } else {
            EXPECT_FALSE(has_sps || has_pps) << "frame " << i;
        }
    }
    // 100 frames with a key frame every 25 give frames 0, 25, 50 and 75.
    EXPECT_EQ(keys, 4);
    // libx264 writes slices behind 3-byte start codes; consumers must see that.
    EXPECT_TRUE(saw_three_byte_code);
}

TEST(StreamTestMedia, H264FourByteStartCodesKeepTheNalUnits)
{
    const std::vector<MediaFrame> &plain = h264_frames();
    H264CutOptions opt;
    opt.four_byte_start_codes = true;
    const std::vector<MediaFrame> &four = h264_frames(H264Params(), opt);
    ASSERT_EQ(plain.size(), four.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        for (const NalUnit &n : h264_nal_units(four[i].data.data(), four[i].data.size())) {
            EXPECT_EQ(n.start_code_len, 4u) << "frame " << i;
        }
        // Whole frames cannot be compared, since a frame grows by one byte for each 3-byte code
        // that is replaced. The payloads must agree in number, order and content.
        EXPECT_EQ(nal_payloads(four[i].data), nal_payloads(plain[i].data)) << "frame " << i;
    }
}

TEST(StreamTestMedia, H264CutterCases)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> es;
        size_t frames;
        std::vector<bool> keys;
    };
    // The byte behind a start code gives the type (0x65 IDR slice, 0x41 other slice, 0x67 SPS,
    // 0x68 PPS, 0x06 SEI). The next byte of a slice begins with first_mb_in_slice in Exp-Golomb
    // code: 0x88 and 0x9a start with bit 1, which is 0, a new picture; 0x40 starts with 010, which
    // is 1, a further slice of the same picture.
    const std::vector<Case> cases = {
        {"empty", {}, 0, {}},
        {"no start code", {1, 2, 3, 4, 5, 6}, 0, {}},
        {"parameter sets without a slice", {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2}, 0, {}},
        // SPS PPS IDR(first_mb 0) | P(first_mb 0)
        {"idr then p", {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x41, 0x9a}, 2,
         {true, false}},
        // two slices of one picture: the second has first_mb_in_slice != 0
        {"two slices one picture", {0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x65, 0x40, 0, 0, 1, 0x41, 0x9a}, 2,
         {true, false}},
        // an SEI after a slice opens the next access unit
        {"sei opens unit", {0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x06, 5, 0, 0, 1, 0x41, 0x9a}, 2, {false, false}},
        // a start code at the very end carries no NAL unit
        {"trailing start code", {0, 0, 1, 0x41, 0x9a, 0, 0, 1}, 1, {false}},
    };
    for (const Case &c : cases) {
        std::vector<MediaFrame> f = split_h264_access_units(c.es, 25);
        // `keys` has one entry per expected frame, so the count must be right before the loop
        // indexes it.
        ASSERT_EQ(f.size(), c.frames) << c.name;
        for (size_t i = 0; i < f.size(); ++i) {
            EXPECT_EQ(f[i].key, c.keys[i]) << c.name << " frame " << i;
            EXPECT_EQ(f[i].timestamp_ms, i * 40u) << c.name;
        }
    }
    // The bytes hold a valid slice, so only the frame rate of 0 can be the reason for the empty
    // result.
    EXPECT_TRUE(split_h264_access_units({0, 0, 1, 0x41, 0x9a}, 0).empty());
}

// Besides matching ffprobe's packet sizes, each frame must parse as ADTS on its own, and the
// length in its header must equal the size of the cut.
TEST(StreamTestMedia, AacFramesAreAdtsAndMatchFfprobe)
{
    AacParams p;
    std::string path = make_aac_file(p);
    ASSERT_FALSE(path.empty());
    std::vector<size_t> sizes = probe_packet_sizes(path);
    const std::vector<MediaFrame> &frames = aac_frames(p);
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames.size(), sizes.size());
    // 4 s of 1024-sample frames at 16 kHz, plus the encoder's priming frames.
    EXPECT_GE(frames.size(), 62u);
    // 4 s * 16000 / 1024 is 62.5 frames; the range leaves room for rounding and priming.
    EXPECT_LE(frames.size(), 66u);
    for (size_t i = 0; i < frames.size(); ++i) {
        const MediaFrame &f = frames[i];
        EXPECT_EQ(f.kind, MediaKind::AAC);
        EXPECT_EQ(f.data.size(), sizes[i]) << "frame " << i;
        // Seven bytes are an ADTS header without CRC; the check also covers the reads of the first
        // two bytes below.
        ASSERT_GE(f.data.size(), 7u);
        EXPECT_EQ(f.data[0], 0xff);
        EXPECT_EQ(f.data[1] & 0xf0, 0xf0);
        AdtsHeader h;
        ASSERT_TRUE(parse_adts_header(f.data.data(), f.data.size(), &h)) << "frame " << i;
        EXPECT_EQ(h.sample_rate, 16000);
        EXPECT_EQ(h.channels, 1);
        EXPECT_EQ(h.profile, 1);  // AAC LC
        EXPECT_EQ(static_cast<size_t>(h.frame_length), f.data.size());
        // 1024 samples at 16 kHz last 64 ms, so frame 3 is due at 192 ms. Multiplying before
        // dividing keeps the value exact.
        EXPECT_EQ(f.timestamp_ms, i * 1024u * 1000u / 16000u) << "frame " << i;
    }
    EXPECT_EQ(concat(frames), bytes_of(path));
}

TEST(StreamTestMedia, AdtsHeaderCases)
{
    // 0xFFF1: MPEG-4, layer 0, no CRC; profile LC, 16 kHz (index 8), mono,
    // frame length 10.
    const std::vector<uint8_t> good = {0xff, 0xf1, 0x60, 0x40, 0x01, 0x5f, 0xfc, 0xaa, 0xbb, 0xcc};
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        bool ok;
    };
    // Except for "short", which is cut to six bytes, each bad case spoils one header field. The
    // frame length is spread over bytes 3 to 5: 0x40, 0x01, 0x5f give (1 << 3) + (0x5f >> 5) = 10.
    // With 0x7f it is 11, one more than the ten bytes present; with 0x00, 0xbf it is 5, less than
    // the header's own 7. In "reserved rate", 0x7c sets the rate index to 15.
    std::vector<Case> cases = {
        {"good", good, true},
        {"short", {0xff, 0xf1, 0x60, 0x40, 0x01, 0x5f}, false},
        {"no sync", {0xfe, 0xf1, 0x60, 0x40, 0x01, 0x5f, 0xfc, 0, 0, 0}, false},
        {"layer set", {0xff, 0xf3, 0x60, 0x40, 0x01, 0x5f, 0xfc, 0, 0, 0}, false},
        {"reserved rate", {0xff, 0xf1, 0x7c, 0x40, 0x01, 0x5f, 0xfc, 0, 0, 0}, false},
        {"longer than present", {0xff, 0xf1, 0x60, 0x40, 0x01, 0x7f, 0xfc, 0, 0, 0}, false},
        {"shorter than header", {0xff, 0xf1, 0x60, 0x40, 0x00, 0xbf, 0xfc, 0, 0, 0}, false},
    };
    for (const Case &c : cases) {
        AdtsHeader h;
        EXPECT_EQ(parse_adts_header(c.bytes.data(), c.bytes.size(), &h), c.ok) << c.name;
    }
    AdtsHeader h;
    ASSERT_TRUE(parse_adts_header(good.data(), good.size(), &h));
    EXPECT_EQ(h.frame_length, 10);
    EXPECT_EQ(h.sample_rate, 16000);
    EXPECT_EQ(h.channels, 1);
    EXPECT_EQ(h.header_length, 7);
    // The length of 10 would be enough for a header, so it is the null pointer that has to be
    // refused.
    EXPECT_FALSE(parse_adts_header(nullptr, 10, &h));

    // A stream with garbage behind a good frame is refused as a whole.
    std::vector<uint8_t> es = good;
    // One stray byte is too short for a header; the good frame before it must not be returned
    // either.
    es.push_back(0x00);
    EXPECT_TRUE(split_adts_frames(es).empty());
    EXPECT_EQ(split_adts_frames(good).size(), 1u);
}

// 8000 samples/s * 40 ms gives 320 one-byte samples per block, and 32000 / 320 gives the 100
// blocks, with no tail left over, so the joined blocks equal the file.
TEST(StreamTestMedia, G711Blocks)
{
    G711Params p;
    std::string path = make_g711a_file(p);
    ASSERT_FALSE(path.empty());
    std::vector<uint8_t> raw = bytes_of(path);
    EXPECT_EQ(raw.size(), 32000u);  // 4 s of 8 kHz, one byte per sample
    const std::vector<MediaFrame> &frames = g711a_frames(p);
    ASSERT_EQ(frames.size(), 100u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].kind, MediaKind::G711A);
        EXPECT_EQ(frames[i].data.size(), 320u);
        EXPECT_EQ(frames[i].timestamp_ms, i * 40u);
    }
    EXPECT_EQ(concat(frames), raw);
    // A tail shorter than a block is dropped.
    std::vector<uint8_t> odd(330, 0xd5);
    // 330 bytes are one block of 320 and a tail of 10. A block length of 0 ms below must give no
    // blocks at all.
    EXPECT_EQ(split_g711_blocks(odd, 8000, 40).size(), 1u);
    EXPECT_TRUE(split_g711_blocks(odd, 8000, 0).empty());
}

TEST(StreamTestMedia, InterleaveByTimestamp)
{
    const std::vector<MediaFrame> &v = h264_frames();
    const std::vector<MediaFrame> &a = aac_frames();
    std::vector<MediaFrame> all = interleave(v, a);
    ASSERT_EQ(all.size(), v.size() + a.size());
    // Equal neighbours are allowed: video comes every 40 ms and audio every 64 ms, so both are due
    // at 0 and again at 320 ms.
    for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].timestamp_ms, all[i].timestamp_ms);
    EXPECT_EQ(all.front().kind, MediaKind::H264);  // video first on equal timestamps
    // The frame types follow kind and key flag: 250 for a video key frame, 251 for another video
    // frame, 249 for audio.
    EXPECT_EQ(zuq_frame_type(v[0]), 250);
    EXPECT_EQ(zuq_frame_type(v[1]), 251);
    EXPECT_EQ(zuq_frame_type(a[0]), 249);
}

// Wraps frames of each type, unpacks them again and compares type, timestamp and payload; then
// checks the Tolm message built around the same Zuq frame.
TEST(StreamTestMedia, ZuqFramesCarryTheMediaUnchanged)
{
    const std::vector<MediaFrame> &v = h264_frames();
    const std::vector<MediaFrame> &a = aac_frames();
    ASSERT_FALSE(v.empty());
    ASSERT_FALSE(a.empty());
    ZuqStreamInfo info;
    struct Case {
        const char *name;
        const MediaFrame *frame;
        int encrypted_len;
        uint32_t type;
        int header;
    };
    // `header` is what the Zuq frame adds to the media. The encryption block takes 8 more bytes,
    // 32 to 40 for a key frame and 23 to 31 for audio, while a P frame stays at 17 even when a
    // length is given. v[25] serves as the second key frame.
    const std::vector<Case> cases = {
        {"key frame", &v[0], -1, 250, 32},
        {"p frame", &v[1], -1, 251, 17},
        {"audio", &a[3], -1, 249, 23},
        {"key frame with encryption block", &v[25], 128, 250, 40},
        {"audio with encryption block", &a[4], 96, 249, 31},
        {"p frame ignores encryption block", &v[2], 64, 251, 17},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> z = make_zuq_frame(*c.frame, info, c.encrypted_len);
        ASSERT_EQ(z.size(), c.frame->data.size() + static_cast<size_t>(c.header)) << c.name;
        EXPECT_EQ(z[0], 'z');
        EXPECT_EQ(z[1], 'u');
        EXPECT_EQ(z[2], 'q');
        EXPECT_EQ(z[3], c.type) << c.name;
        ZuqFrameInfo fi{};
        ZuqEncodeInfo ei{};
        // Unpacking returns the payload length. The test stops on a mismatch, before pData and
        // frameLen are used.
        ASSERT_EQ(ZuqUnpackFrame(z.data(), static_cast<uint32_t>(z.size()), &fi, &ei),
                  static_cast<int>(c.frame->data.size()))
            << c.name;
        EXPECT_EQ(fi.frameType, c.type);
        EXPECT_EQ(fi.timestamp, c.frame->timestamp_ms) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(fi.pData, fi.pData + fi.frameLen), c.frame->data) << c.name;
        if (c.type == 250) {
            EXPECT_EQ(ei.VideoInfo.codecType, 1u);
            EXPECT_EQ(ei.VideoInfo.width, 320);
            EXPECT_EQ(ei.VideoInfo.height, 240);
        }
        // Audio details are checked in key frames as well as in audio frames; for a P frame
        // neither audio nor video details are looked at.
        if (c.type != 251) {
            EXPECT_EQ(ei.AudioInfo.codecType, 4u) << c.name;
        }

        std::vector<uint8_t> m = make_tolm_frame_message(*c.frame, info, c.encrypted_len);
        ASSERT_EQ(m.size(), z.size() + 6) << c.name;
        EXPECT_EQ(m[0], 0x01);
        EXPECT_EQ(m[1], 0x02);
        // The six extra bytes are a 2-byte type and a 4-byte big-endian length that counts only
        // the body: a Zuq frame of 1032 bytes gives 0, 0, 4, 8. The casts come before the shifts
        // because a byte would otherwise be promoted to signed int, where a high byte shifted by
        // 24 reaches the sign bit.
        uint32_t len = (uint32_t(m[2]) << 24) | (uint32_t(m[3]) << 16) | (uint32_t(m[4]) << 8) | m[5];
        EXPECT_EQ(len, z.size());
        EXPECT_EQ(std::vector<uint8_t>(m.begin() + 6, m.end()), z) << c.name;
    }
}
