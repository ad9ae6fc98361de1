// Zuq frame packing and unpacking.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tolm/zuq_frame.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The defaults are the values the byte checks rely on: 25/1 is carried as 2500 (0x09C4), 1920 as
// 0x0780 and 1080 as 0x0438. EncryptInfo stays zero, so the headers carry no 0x12 block until a
// test sets EncryptType.
ZuqEncodeInfo video_audio_info(uint32_t num = 25, uint32_t den = 1, uint16_t w = 1920, uint16_t h = 1080)
{
    ZuqEncodeInfo info{};
    info.infoType = ZUQ_INFO_VIDEO | ZUQ_INFO_AUDIO;
    info.VideoInfo.codecType = ZUQ_VIDEO_CODEC_H264;
    info.VideoInfo.frameRateNum = num;
    info.VideoInfo.frameRateDen = den;
    info.VideoInfo.width = w;
    info.VideoInfo.height = h;
    info.AudioInfo.codecType = ZUQ_AUDIO_CODEC_G711A;
    info.AudioInfo.channelNum = 1;
    info.AudioInfo.sampleRate = 8;
    info.AudioInfo.bitWidth = 16;
    return info;
}

// The frame only borrows the bytes of data, so data must outlive it and must not be resized while
// the frame is in use. encryptLen stays 0.
ZuqFrameInfo frame_of(uint32_t type, Bytes &data, uint64_t ts = 0)
{
    ZuqFrameInfo f{};
    f.frameType = type;
    f.pData = data.data();
    f.frameLen = (uint32_t)data.size();
    f.timestamp = ts;
    return f;
}

// Builds a raw frame with a hand-made extension area.
Bytes raw_frame(uint8_t type, const Bytes &ext, const Bytes &data, uint32_t claimed_len)
{
    // The fixed part is 17 bytes: magic (3), type (1), big-endian length (4), big-endian timestamp
    // (8) and the length of the extension area (1). The claimed length is separate from
    // data.size() so that a test can make the two disagree. The extension length is a single byte,
    // so ext may hold at most 255 bytes.
    Bytes b = {'z', 'u', 'q', type};
    b.push_back((unsigned char)(claimed_len >> 24));
    b.push_back((unsigned char)(claimed_len >> 16));
    b.push_back((unsigned char)(claimed_len >> 8));
    b.push_back((unsigned char)claimed_len);
    for (int i = 0; i < 7; ++i) b.push_back(0);
    b.push_back(9);  // timestamp 9
    b.push_back((unsigned char)ext.size());
    b.insert(b.end(), ext.begin(), ext.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Unpacks from a heap copy of exactly the given size, so that a read past it
// is caught by the address sanitizer.
int unpack_exact(const Bytes &b, ZuqFrameInfo *f, ZuqEncodeInfo *e)
{
    // An empty source still gets a one-byte block, so the call sees a valid pointer with length 0
    // and tests the length, not the null check.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[b.size() ? b.size() : 1]);
    if (!b.empty()) memcpy(copy.get(), b.data(), b.size());
    int rc = ZuqUnpackFrame(copy.get(), (uint32_t)b.size(), f, e);
    if (rc >= 0) f->pData = nullptr;  // points into the copy, about to be freed
    return rc;
}

}  // namespace

TEST(ZuqFrame, HeaderSizeRule)
{
    // The sizes add up from blocks: 17 fixed bytes, 9 for video, 6 for audio and 8 for encryption.
    // A key frame (250) takes 17 + 9 + 6 = 32, or 40 encrypted; audio (249) takes 23 or 31. Types
    // 251 and 252 have no extension area, so the encrypt value changes nothing for them. Only the
    // value 1 adds the encryption block: 250 with 2 stays at 32.
    struct Case {
        uint32_t type, enc;
        int size;
    } cases[] = {
        {250, 0, 32}, {250, 1, 40}, {249, 0, 23}, {249, 1, 31}, {251, 0, 17}, {251, 1, 17},
        {252, 0, 17}, {252, 1, 17}, {253, 0, -1}, {248, 1, -1}, {0, 0, -1},   {250, 2, 32},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ZuqCalcFrameHeaderSize(c.type, c.enc), c.size) << c.type << "/" << c.enc;
    }
    EXPECT_EQ(ZuqCalcFrameSize(253, 0, 10), -1);
    EXPECT_EQ(ZuqCalcFrameSize(250, 0, 10), 42);
    EXPECT_EQ(ZuqCalcFrameSize(249, 1, 100), 131);
    // In 32 bits 17 + 0xffffffff would wrap to 16 and look like a small valid size, so the sum has
    // to be checked before it is returned.
    EXPECT_EQ(ZuqCalcFrameSize(251, 0, 0xffffffffu), -1);  // does not fit an int
}

TEST(ZuqFrame, NonKeyVideoFrameBytes)
{
    Bytes data(1000);
    // The pattern repeats only after 256 bytes, so a payload copied from a slightly wrong offset
    // does not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = (unsigned char)(i * 7);
    ZuqFrameInfo f = frame_of(251, data, 1);
    // A type 251 frame needs no stream description; an all-zero info is accepted.
    ZuqEncodeInfo info{};
    Bytes out(2000, 0xAA);
    ASSERT_EQ(ZuqPackFrame(&f, &info, out.data(), (uint32_t)out.size()), 1017);
    // 0xFB is type 251, 0x000003E8 is the length 1000, the next eight bytes are timestamp 1, and
    // the last byte says that the extension area is empty.
    const Bytes head = {'z', 'u', 'q', 0xFB, 0x00, 0x00, 0x03, 0xE8, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00};
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 17), head);
    EXPECT_EQ(0, memcmp(out.data() + 17, data.data(), data.size()));
    EXPECT_EQ(out[1017], 0xAA);  // nothing written behind the frame
}

TEST(ZuqFrame, KeyFrameVideoBlock)
{
    Bytes data = {0, 0, 0, 1, 0x67, 1, 2, 3};
    ZuqFrameInfo f = frame_of(250, data, 0x0102030405060708ULL);
    ZuqEncodeInfo info = video_audio_info();
    Bytes out(64);
    ASSERT_EQ(ZuqPackFrameHeader(&f, &info, out.data(), (uint32_t)out.size()), 32);
    EXPECT_EQ(out[16], 15);  // extension length: 9 + 6
    // Tag 0x10, length 7, codec 1, then big-endian 16-bit fields: rate 2500, width 1920, height
    // 1080. The length byte counts what follows it, so the whole block is 9 bytes.
    const Bytes video = {0x10, 0x07, 0x01, 0x09, 0xC4, 0x07, 0x80, 0x04, 0x38};
    EXPECT_EQ(Bytes(out.begin() + 17, out.begin() + 26), video);
    const Bytes audio = {0x11, 0x04, 1 /*channels*/, 16 /*bits*/, 1 /*codec*/, 8 /*rate code*/};
    EXPECT_EQ(Bytes(out.begin() + 26, out.begin() + 32), audio);
    // Eight different bytes, so a swapped or truncated timestamp shows at once.
    const Bytes ts = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 16), ts);

    // The buffer is exactly 32 + 8 bytes, which also shows that a perfect fit is accepted.
    Bytes packed(32 + data.size());
    ASSERT_EQ(ZuqPackFrame(&f, &info, packed.data(), (uint32_t)packed.size()), 40);
    ZuqFrameInfo g{};
    ZuqEncodeInfo e{};
    // Unpacking returns the payload length, not the number of bytes consumed. The payload is not
    // copied: g.pData points into packed, which has to live as long as g is used.
    ASSERT_EQ(ZuqUnpackFrame(packed.data(), (uint32_t)packed.size(), &g, &e), 8);
    EXPECT_EQ(g.frameType, 250u);
    EXPECT_EQ(g.pData, packed.data() + 32);
    EXPECT_EQ(g.frameLen, 8u);
    EXPECT_EQ(g.timestamp, 0x0102030405060708ULL);
    EXPECT_EQ(g.encryptLen, 0u);
    EXPECT_EQ(g.reserved, 0u);
    EXPECT_EQ(e.infoType, 3u);
    EXPECT_EQ(e.VideoInfo.codecType, 1u);
    // The rate does not come back as the 25/1 that went in. The stored 2500 is returned as
    // 25000/1000, so callers have to compare the ratio and not the two numbers.
    EXPECT_EQ(e.VideoInfo.frameRateNum, 25000u);
    EXPECT_EQ(e.VideoInfo.frameRateDen, 1000u);
    EXPECT_EQ(e.VideoInfo.width, 1920);
    EXPECT_EQ(e.VideoInfo.height, 1080);
    EXPECT_EQ(e.AudioInfo.channelNum, 1u);
    EXPECT_EQ(e.AudioInfo.bitWidth, 16u);
    EXPECT_EQ(e.AudioInfo.codecType, 1u);
    EXPECT_EQ(e.AudioInfo.sampleRate, 8u);
}

TEST(ZuqFrame, FrameRateIsCarriedTimesHundred)
{
    Bytes data = {1, 2, 3};
    ZuqFrameInfo f = frame_of(250, data);
    ZuqEncodeInfo info = video_audio_info(30000, 1001, 640, 360);
    Bytes out(64);
    ASSERT_EQ(ZuqPackFrame(&f, &info, out.data(), (uint32_t)out.size()), 35);
    // The rate sits 3 bytes into the video block, after tag, length and codec, and the block
    // starts at 17. 30000 * 100 / 1001 gives 2997; reading it back gives 29970/1000, so the 1001
    // denominator is lost.
    EXPECT_EQ(out[20], 0x0B);  // 2997 = 0x0BB5
    EXPECT_EQ(out[21], 0xB5);
    ZuqFrameInfo g{};
    ZuqEncodeInfo e{};
    ASSERT_EQ(ZuqUnpackFrame(out.data(), 35, &g, &e), 3);
    EXPECT_EQ(e.VideoInfo.frameRateNum, 29970u);
    EXPECT_EQ(e.VideoInfo.frameRateDen, 1000u);
}

TEST(ZuqFrame, PackRefusals)
{
    // Each row spoils one thing in an otherwise packable frame. An info_type of 3 means video and
    // audio together.
    Bytes data = {1, 2, 3, 4};
    struct Case {
        const char *name;
        uint32_t type;
        uint32_t info_type;
        uint16_t width;
        uint32_t rate_den;
        bool null_data;
        uint32_t len_override;
    } cases[] = {
        {"key frame without audio", 250, ZUQ_INFO_VIDEO, 1920, 1, false, 0},
        {"key frame without video", 250, ZUQ_INFO_AUDIO, 1920, 1, false, 0},
        {"key frame with width 0", 250, 3, 0, 1, false, 0},
        {"key frame with rate denominator 0", 250, 3, 1920, 0, false, 0},
        {"audio frame without audio", 249, 0, 1920, 1, false, 0},
        {"unknown type", 253, 3, 1920, 1, false, 0},
        {"no data", 251, 0, 1920, 1, true, 0},
        {"zero length", 251, 0, 1920, 1, false, 1},
    };
    for (const auto &c : cases) {
        ZuqFrameInfo f = frame_of(c.type, data);
        if (c.null_data) f.pData = nullptr;
        // len_override is only a switch: any nonzero value sets the length to 0, since 0 in the
        // table means that the length is left alone.
        if (c.len_override) f.frameLen = 0;
        ZuqEncodeInfo info = video_audio_info();
        info.infoType = c.info_type;
        info.VideoInfo.width = c.width;
        info.VideoInfo.frameRateDen = c.rate_den;
        Bytes out(128, 0x55);
        EXPECT_EQ(ZuqPackFrameHeader(&f, &info, out.data(), (uint32_t)out.size()), -1) << c.name;
        EXPECT_EQ(ZuqPackFrame(&f, &info, out.data(), (uint32_t)out.size()), -1) << c.name;
        // A refusal must come before the first write, so a caller's buffer keeps its content after
        // -1.
        EXPECT_EQ(out, Bytes(128, 0x55)) << c.name << ": a failed call wrote to the destination";
    }
    // Null pointers.
    ZuqFrameInfo f = frame_of(251, data);
    // Type 251 packs with a zero info, so in the calls below the null pointer is the only reason
    // to refuse.
    ZuqEncodeInfo info{};
    unsigned char out[64];
    EXPECT_EQ(ZuqPackFrameHeader(nullptr, &info, out, sizeof(out)), -1);
    EXPECT_EQ(ZuqPackFrameHeader(&f, nullptr, out, sizeof(out)), -1);
    EXPECT_EQ(ZuqPackFrameHeader(&f, &info, nullptr, sizeof(out)), -1);
}

TEST(ZuqFrame, DestinationTooSmall)
{
    Bytes data(10, 0x11);
    ZuqFrameInfo f = frame_of(250, data);
    ZuqEncodeInfo info = video_audio_info();
    Bytes out(41, 0x55);
    EXPECT_EQ(ZuqPackFrameHeader(&f, &info, out.data(), 31), -1);
    EXPECT_EQ(out, Bytes(41, 0x55));
    // The 32-byte header alone would fit into 41 bytes. The whole size, 32 + 10, has to be checked
    // before the header is written, or the next check would find a half-written frame.
    EXPECT_EQ(ZuqPackFrame(&f, &info, out.data(), 41), -1);  // needs 42
    EXPECT_EQ(out, Bytes(41, 0x55));
    EXPECT_EQ(ZuqPackFrameHeader(&f, &info, out.data(), 32), 32);
}

TEST(ZuqFrame, EncryptedAudioFrame)
{
    Bytes data(100, 0x22);
    ZuqFrameInfo f = frame_of(249, data);
    // The encrypted length is separate from the frame length: 96 (0x60) goes into the last four
    // bytes of the 0x12 block, while the frame length stays 100.
    f.encryptLen = 96;
    ZuqEncodeInfo info{};
    info.infoType = ZUQ_INFO_AUDIO;
    info.AudioInfo.codecType = ZUQ_AUDIO_CODEC_AAC;
    info.AudioInfo.channelNum = 2;
    info.AudioInfo.bitWidth = 16;
    info.AudioInfo.sampleRate = 44;
    info.EncryptInfo.EncryptType = 1;
    info.EncryptInfo.CwIndex = 5;
    Bytes out(200);
    ASSERT_EQ(ZuqPackFrame(&f, &info, out.data(), (uint32_t)out.size()), 131);
    EXPECT_EQ(out[16], 14);
    // The audio block comes first: tag 0x11, length 4, 2 channels, 16 bits, codec 4, rate 44. The
    // encryption block follows: tag 0x12, length 6, type 1, index 5 and the big-endian encrypted
    // length. Together they are 6 + 8 = 14 bytes, so the payload starts at 17 + 14 = 31.
    const Bytes blocks = {0x11, 0x04, 2, 16, 4, 44, 0x12, 0x06, 0x01, 0x05, 0x00, 0x00, 0x00, 0x60};
    EXPECT_EQ(Bytes(out.begin() + 17, out.begin() + 31), blocks);
    // The reader skips the 0x12 block and finds the audio block before it.
    ZuqFrameInfo g{};
    ZuqEncodeInfo e{};
    ASSERT_EQ(ZuqUnpackFrame(out.data(), 131, &g, &e), 100);
    EXPECT_EQ(e.infoType, ZUQ_INFO_AUDIO);
    EXPECT_EQ(e.AudioInfo.codecType, 4u);
    EXPECT_EQ(e.AudioInfo.channelNum, 2u);
    EXPECT_EQ(g.pData, out.data() + 31);
    EXPECT_EQ(e.EncryptInfo.EncryptType, 0u);  // the 0x12 block is not read back
}

TEST(ZuqFrame, EncryptedKeyFrameHeader)
{
    Bytes data(10, 1);
    ZuqFrameInfo f = frame_of(250, data);
    f.encryptLen = 0x01020304;
    ZuqEncodeInfo info = video_audio_info();
    info.EncryptInfo.EncryptType = 1;
    Bytes out(64);
    ASSERT_EQ(ZuqPackFrameHeader(&f, &info, out.data(), (uint32_t)out.size()), 40);
    // 9 + 6 + 8 = 23, with the blocks in the fixed order video (at 17), audio (at 26), encryption
    // (at 32).
    EXPECT_EQ(out[16], 23);
    EXPECT_EQ(out[17], 0x10);
    EXPECT_EQ(out[26], 0x11);
    const Bytes enc = {0x12, 0x06, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(Bytes(out.begin() + 32, out.begin() + 40), enc);
}

TEST(ZuqFrame, UnpackSkipsUnknownBlocks)
{
    const Bytes data = {9, 9, 9};
    const Bytes audio = {0x11, 0x04, 1, 16, 2, 8};
    struct Case {
        const char *name;
        Bytes ext;
    } cases[] = {
        {"0x12 before audio", {0x12, 0x06, 1, 0, 0, 0, 0, 0x10}},
        {"0x09 before audio", {0x09, 0x02, 0xAB, 0xCD}},
        {"0x13 of length 0 before audio", {0x13, 0x00}},
    };
    for (auto c : cases) {
        Bytes ext = c.ext;
        // The audio block stands right behind the unknown one, so it is found only if the reader
        // steps over exactly 2 + length bytes: 8, 4 and 2 in these rows. The zero-length block
        // still has to move the walk forward by its tag and length byte.
        ext.insert(ext.end(), audio.begin(), audio.end());
        Bytes b = raw_frame(249, ext, data, (uint32_t)data.size());
        ZuqFrameInfo f{};
        ZuqEncodeInfo e{};
        ASSERT_EQ(unpack_exact(b, &f, &e), 3) << c.name;
        EXPECT_EQ(e.infoType, ZUQ_INFO_AUDIO) << c.name;
        EXPECT_EQ(e.AudioInfo.codecType, 2u) << c.name;
        EXPECT_EQ(f.timestamp, 9u) << c.name;
    }
}

TEST(ZuqFrame, UnpackRefusesBrokenInput)
{
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Bytes video = {0x10, 0x07, 1, 0x09, 0xC4, 0x07, 0x80, 0x04, 0x38};
    Bytes good = raw_frame(251, {}, data, 10);
    ZuqFrameInfo f{};
    ZuqEncodeInfo e{};
    // The unspoiled frame must unpack first; otherwise the refusals of the cases made from it
    // would prove nothing.
    ASSERT_EQ(unpack_exact(good, &f, &e), 10);

    // The 16-byte source is one short of the fixed header. For the length near 4 GiB, 17 +
    // 0xfffffff0 wraps to 1 in 32 bits, which a plain comparison with the 27 bytes present would
    // accept.
    struct Case {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"16-byte source", Bytes(good.begin(), good.begin() + 16)},
        {"empty source", {}},
        {"wrong magic", [&] { Bytes b = good; b[2] = 'x'; return b; }()},
        {"one byte short", Bytes(good.begin(), good.end() - 1)},
        {"length claims more than present", raw_frame(251, {}, data, 11)},
        {"length near 4 GiB", raw_frame(251, {}, data, 0xfffffff0u)},
        {"zero frame length", raw_frame(251, {}, {}, 0)},
        // Blocks cut short by the end of the extension area are refused, not
        // read into the frame data or past the source.
        {"video block cut at area end, no data", raw_frame(250, Bytes(video.begin(), video.begin() + 5), {}, 0)},
        {"video block cut at area end", raw_frame(250, Bytes(video.begin(), video.begin() + 5), data, 10)},
        {"audio block cut at area end", raw_frame(249, {0x11, 0x04, 1, 16}, data, 10)},
        {"tag without length byte", raw_frame(251, {0x13}, data, 10)},
        {"video block with zero size", raw_frame(250, {0x10, 0x07, 1, 0x09, 0xC4, 0x00, 0x00, 0x04, 0x38}, data, 10)},
        {"video block with zero rate", raw_frame(250, {0x10, 0x07, 1, 0x00, 0x00, 0x07, 0x80, 0x04, 0x38}, data, 10)},
    };
    for (const auto &c : cases) {
        ZuqFrameInfo g{};
        ZuqEncodeInfo i{};
        EXPECT_EQ(unpack_exact(c.bytes, &g, &i), -1) << c.name;
    }
    // 20 is more than the fixed header needs, so the null source is what gets refused.
    EXPECT_EQ(ZuqUnpackFrame(nullptr, 20, &f, &e), -1);
    EXPECT_EQ(ZuqUnpackFrame(good.data(), (uint32_t)good.size(), nullptr, &e), -1);
    EXPECT_EQ(ZuqUnpackFrame(good.data(), (uint32_t)good.size(), &f, nullptr), -1);
}

TEST(ZuqFrame, UnpackEdgesOfTheExtensionArea)
{
    const Bytes data = {1, 2, 3};
    // A skipped block whose length runs past the area ends the walk; the data
    // still starts right behind the area.
    Bytes b = raw_frame(251, {0x13, 0x20, 0, 0}, data, 3);
    ZuqFrameInfo f{};
    ZuqEncodeInfo e{};
    // The copy is made by hand because unpack_exact clears pData, which is checked here.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[b.size()]);
    memcpy(copy.get(), b.data(), b.size());
    ASSERT_EQ(ZuqUnpackFrame(copy.get(), (uint32_t)b.size(), &f, &e), 3);
    // 17 header bytes plus the 4-byte area. The block claims 0x20 bytes where 2 are left; an
    // unknown block may overrun like this, while a video or audio block cut short is refused.
    EXPECT_EQ(f.pData, copy.get() + 21);
    EXPECT_EQ(e.infoType, 0u);

    // A video block's length byte is not trusted: the block is taken at its
    // fixed size.
    Bytes odd = raw_frame(250, {0x10, 0x02, 2, 0x0A, 0x28, 0x05, 0x00, 0x02, 0xD0, 0x11, 0x04, 1, 16, 1, 8}, data, 3);
    // The length byte says 2 instead of 7. A walk that followed it would take 0x28 for the next
    // tag and miss the audio block; infoType 3 shows that the reader moved on by the full 9 bytes.
    ASSERT_EQ(unpack_exact(odd, &f, &e), 3);
    EXPECT_EQ(e.infoType, 3u);
    EXPECT_EQ(e.VideoInfo.codecType, 2u);
    EXPECT_EQ(e.VideoInfo.frameRateNum, 26000u);
    EXPECT_EQ(e.VideoInfo.width, 1280);
    EXPECT_EQ(e.VideoInfo.height, 720);

    // Bytes behind the frame are allowed (the frame says its own length).
    Bytes longer = raw_frame(251, {}, data, 3);
    longer.push_back(0xEE);
    EXPECT_EQ(unpack_exact(longer, &f, &e), 3);

    // A reader accepts any type byte.
    Bytes other = raw_frame(253, {}, data, 3);
    // The packer refuses type 253, so a successful unpack does not prove that the type is a known
    // one.
    ASSERT_EQ(unpack_exact(other, &f, &e), 3);
    EXPECT_EQ(f.frameType, 253u);
}

TEST(ZuqFrame, RoundTripTable)
{
    // The encrypt column becomes EncryptType, and header is the size expected in front of the
    // payload. The row {249, 3, 1, 31} offers video info too, but an audio frame carries only its
    // audio block, so only audio comes back.
    struct Case {
        uint32_t type;
        uint32_t info_type;
        uint32_t encrypt;
        int header;
    } cases[] = {
        {250, 3, 0, 32}, {250, 3, 1, 40}, {249, 2, 0, 23}, {249, 3, 1, 31}, {251, 0, 0, 17}, {252, 0, 1, 17},
    };
    for (const auto &c : cases) {
        Bytes data(333);
        for (size_t i = 0; i < data.size(); ++i) data[i] = (unsigned char)(i ^ c.type);
        // The timestamp is larger than 32 bits can hold, so both halves of the field are
        // exercised.
        ZuqFrameInfo f = frame_of(c.type, data, 1234567890123ULL);
        ZuqEncodeInfo info = video_audio_info(15, 1, 352, 288);
        info.infoType = c.info_type;
        info.EncryptInfo.EncryptType = c.encrypt;
        Bytes out(1000);
        int n = ZuqPackFrame(&f, &info, out.data(), (uint32_t)out.size());
        // This has to stop the test on failure, because n is the source length for the unpack
        // below.
        ASSERT_EQ(n, c.header + 333) << c.type;
        ZuqFrameInfo g{};
        ZuqEncodeInfo e{};
        ASSERT_EQ(ZuqUnpackFrame(out.data(), (uint32_t)n, &g, &e), 333) << c.type;
        EXPECT_EQ(g.frameType, c.type);
        EXPECT_EQ(g.timestamp, 1234567890123ULL);
        EXPECT_EQ(0, memcmp(g.pData, data.data(), data.size()));
        EXPECT_EQ(g.pData, out.data() + c.header);
        if (c.type == 250) {
            EXPECT_EQ(e.infoType, 3u);
            EXPECT_EQ(e.VideoInfo.width, 352);
        } else if (c.type == 249) {
            EXPECT_EQ(e.infoType, ZUQ_INFO_AUDIO);
        } else {
            EXPECT_EQ(e.infoType, 0u);
        }
    }
}

TEST(ZuqFrame, KeyFrameFlag)
{
    // The type alone does not make a key frame for H.264 and H.265: the byte after the 4-byte
    // start code must also be a parameter set. In H.264 0x67 & 0x1F is 7 (SPS) and 0x65 & 0x1F is
    // 5 (IDR); in H.265 0x40 >> 1 is 32 (VPS) and 0x26 >> 1 is 19 (IDR). Frames too short to hold
    // that byte give false, and for another codec the type decides.
    struct Case {
        const char *name;
        uint32_t type;
        uint32_t codec;
        Bytes data;
        bool key;
    } cases[] = {
        {"H.264 SPS first", 250, 1, {0, 0, 0, 1, 0x67, 0x42}, true},
        {"H.264 IDR first", 250, 1, {0, 0, 0, 1, 0x65, 0x88}, false},
        {"H.265 VPS first", 250, 2, {0, 0, 0, 1, 0x40, 0x01}, true},
        {"H.265 IDR first", 250, 2, {0, 0, 0, 1, 0x26, 0x01}, false},
        {"H.264 key frame of 4 bytes", 250, 1, {0, 0, 0, 1}, false},
        {"H.265 key frame of 1 byte", 250, 2, {0}, false},
        {"other codec", 250, 9, {1}, true},
        {"not a key frame type", 251, 1, {0, 0, 0, 1, 0x67}, false},
        {"audio", 249, 1, {0, 0, 0, 1, 0x67}, false},
    };
    for (const auto &c : cases) {
        // Exactly sized heap copy: a read past the frame would be caught.
        std::unique_ptr<unsigned char[]> d(new unsigned char[c.data.size()]);
        memcpy(d.get(), c.data.data(), c.data.size());
        ZuqFrameInfo f{};
        f.frameType = c.type;
        f.pData = d.get();
        f.frameLen = (uint32_t)c.data.size();
        // Only the codec is set; infoType stays 0 and the answer does not depend on it.
        ZuqEncodeInfo e{};
        e.VideoInfo.codecType = c.codec;
        EXPECT_EQ(ZuqIsKeyFrame(&f, &e), c.key) << c.name;
    }
    EXPECT_FALSE(ZuqIsKeyFrame(nullptr, nullptr));
}

TEST(ZuqFrame, VersionAndByteOrder)
{
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // text in the brackets open.
    EXPECT_EQ(std::string(ZuqGetVersion()).rfind("libTolm 0.8 (", 0), 0u);
    EXPECT_EQ(std::string(ZuqGetVersion()).back(), ')');
    EXPECT_EQ(to_big_endian16(0x1234), htons(0x1234));
    EXPECT_EQ(to_big_endian32(0x12345678u), htonl(0x12345678u));
    const uint64_t v = 0x0102030405060708ULL;
    // Looking at the bytes in memory makes the check independent of the host's own order: the most
    // significant byte, 1, must come first.
    uint64_t be = to_big_endian64(v);
    unsigned char b[8];
    memcpy(b, &be, 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(b[i], i + 1);
    // The conversion is its own inverse, so the same function also turns big-endian values back.
    EXPECT_EQ(to_big_endian64(be), v);
}
