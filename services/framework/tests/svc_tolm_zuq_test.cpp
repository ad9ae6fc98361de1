// The control services' Zuq frame unpacking: header fields, extension
// blocks, the validity check, bounds, and frames packed by the media
// servers' own packer (the two families meet in this format).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "tests/support/test_media.h"
#include "tolm/zuq_codec.h"

namespace {

using svc::tolm::ZuqCodec;
using svc::tolm::ZuqEncodeInfo;
using svc::tolm::ZuqFrameInfo;
using Bytes = std::vector<uint8_t>;

void Put16(Bytes &b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void Put32(Bytes &b, uint32_t v)
{
    Put16(b, uint16_t(v >> 16));
    Put16(b, uint16_t(v));
}

// A frame written by hand: header, the given extension bytes, the data.
Bytes Frame(uint8_t type, uint32_t frameLen, uint64_t ts, const Bytes &ext, const Bytes &data, const char *magic = "zuq")
{
    Bytes f(magic, magic + 3);
    f.push_back(type);
    Put32(f, frameLen);
    Put32(f, uint32_t(ts >> 32));
    Put32(f, uint32_t(ts));
    f.push_back(uint8_t(ext.size()));
    f.insert(f.end(), ext.begin(), ext.end());
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

Bytes VideoBlock(uint8_t codec, uint16_t rate100, uint16_t w, uint16_t h)
{
    Bytes b = {0x10, 7, codec};
    Put16(b, rate100);
    Put16(b, w);
    Put16(b, h);
    return b;
}

Bytes AudioBlock(uint8_t channels, uint8_t bits, uint8_t codec, uint8_t rate) { return {0x11, 4, channels, bits, codec, rate}; }

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Error lines the codec writes while a test runs.
struct ErrorLines {
    std::mutex m;
    std::vector<std::string> lines;
    int id = 0;
    ErrorLines()
    {
        id = svc::log::AddObserver([this](int level, const std::string &text) {
            if (level != svc::log::kError) return;
            std::lock_guard<std::mutex> g(m);
            lines.push_back(text);
        });
    }
    ~ErrorLines() { svc::log::RemoveObserver(id); }
    bool Has(const std::string &needle)
    {
        std::lock_guard<std::mutex> g(m);
        for (const std::string &l : lines) {
            if (l.find(needle) != std::string::npos) return true;
        }
        return false;
    }
};

TEST(SvcZuqCodec, HeaderFieldsAndDataView)
{
    const Bytes data = {0xde, 0xad, 0xbe, 0xef, 0x01};
    const Bytes f = Frame(251, 777, 0x0102030405060708ull, {}, data);
    ZuqFrameInfo fi;
    fi.reserved = 11;
    fi.EncryptLen = 22;
    ZuqEncodeInfo ei;
    ZuqCodec codec;
    // The header's length is returned even when it differs from the data.
    EXPECT_EQ(codec.UnpackFrame(f, &fi, &ei), 777);
    EXPECT_EQ(fi.FrameType, 251u);
    EXPECT_EQ(fi.FrameLen, 777u);
    EXPECT_EQ(fi.Timestamp, 0x0102030405060708ull);
    ASSERT_EQ(fi.FrameData.size(), data.size());
    EXPECT_EQ(fi.FrameData.data(), f.data() + 17);  // a view, not a copy
    EXPECT_EQ(Bytes(fi.FrameData.begin(), fi.FrameData.end()), data);
    EXPECT_EQ(fi.reserved, 11u);
    EXPECT_EQ(fi.EncryptLen, 22u);
    EXPECT_EQ(ei.EncodeInfoType, 0u);
}

TEST(SvcZuqCodec, ExtensionBlocks)
{
    ZuqCodec codec;
    {
        // Video: the 16-bit rate is hundredths of a frame per second.
        const Bytes f = Frame(250, 4, 40, Concat({VideoBlock(1, 2500, 1920, 1080), AudioBlock(2, 16, 4, 11)}), {1, 2, 3, 4});
        ZuqFrameInfo fi;
        ZuqEncodeInfo ei;
        ASSERT_EQ(codec.UnpackFrame(f, &fi, &ei), 4);
        EXPECT_EQ(ei.EncodeInfoType & 1u, 1u);
        EXPECT_EQ(ei.VideoInfo.CodecType, 1u);
        EXPECT_EQ(ei.VideoInfo.FrameRateNum, 25000u);
        EXPECT_EQ(ei.VideoInfo.FrameRateDen, 1000u);
        EXPECT_EQ(ei.VideoInfo.Width, 1920u);
        EXPECT_EQ(ei.VideoInfo.Height, 1080u);
        EXPECT_EQ(ei.AudioInfo.ChannelNum, 2u);
        EXPECT_EQ(ei.AudioInfo.BitWidth, 16u);
        EXPECT_EQ(ei.AudioInfo.CodecType, 4u);
        EXPECT_EQ(ei.AudioInfo.SampleRate, 11u);
        EXPECT_EQ(Bytes(fi.FrameData.begin(), fi.FrameData.end()), (Bytes{1, 2, 3, 4}));
    }
    {
        // Only audio information: accepted whatever its values.
        const Bytes f = Frame(249, 2, 0, AudioBlock(0, 0, 0, 0), {9, 9});
        ZuqFrameInfo fi;
        ZuqEncodeInfo ei;
        EXPECT_EQ(codec.UnpackFrame(f, &fi, &ei), 2);
        EXPECT_EQ(ei.EncodeInfoType, 0u);
    }
    {
        // An unknown tag 0x20 with length 3 is stepped over as 5 bytes; the
        // video block behind it is found.
        const Bytes f = Frame(250, 1, 0, Concat({Bytes{0x20, 3, 0xaa, 0xbb, 0xcc}, VideoBlock(2, 1500, 640, 360)}), {7});
        ZuqFrameInfo fi;
        ZuqEncodeInfo ei;
        ASSERT_EQ(codec.UnpackFrame(f, &fi, &ei), 1);
        EXPECT_EQ(ei.VideoInfo.CodecType, 2u);
        EXPECT_EQ(ei.VideoInfo.FrameRateNum, 15000u);
        EXPECT_EQ(ei.VideoInfo.Width, 640u);
        EXPECT_EQ(ei.VideoInfo.Height, 360u);
        EXPECT_EQ(Bytes(fi.FrameData.begin(), fi.FrameData.end()), (Bytes{7}));
    }
    {
        // The encryption block as the media servers write it: type, key
        // index, 32-bit encrypted length; a block behind it is still found.
        Bytes enc = {0x12, 6, 1, 3};
        Put32(enc, 0x10);
        const Bytes f = Frame(249, 3, 0, Concat({enc, AudioBlock(1, 16, 4, 80)}), {1, 2, 3});
        ZuqFrameInfo fi;
        ZuqEncodeInfo ei;
        ASSERT_EQ(codec.UnpackFrame(f, &fi, &ei), 3);
        EXPECT_EQ(ei.EncryptInfo.EncryptType, 1u);
        EXPECT_EQ(ei.EncryptInfo.CwIndex, 3u);
        EXPECT_EQ(ei.AudioInfo.SampleRate, 80u);
        EXPECT_EQ(ei.EncodeInfoType, 0u);
    }
    {
        // The length byte of a video or audio block is not consulted.
        Bytes v = VideoBlock(1, 2500, 320, 240);
        v[1] = 0xee;
        const Bytes f = Frame(250, 1, 0, v, {5});
        ZuqFrameInfo fi;
        ZuqEncodeInfo ei;
        ASSERT_EQ(codec.UnpackFrame(f, &fi, &ei), 1);
        EXPECT_EQ(ei.VideoInfo.Width, 320u);
    }
}

TEST(SvcZuqCodec, RefusedFrames)
{
    struct Case {
        const char *name;
        Bytes frame;
        const char *line;  // the error line expected
    };
    Bytes shortExt = Frame(250, 1, 0, VideoBlock(1, 2500, 320, 240), {});
    shortExt[16] = 40;  // extension area beyond the data
    Bytes cutBlock = Frame(250, 1, 0, {}, {0x10, 7, 1, 0, 0x19});
    cutBlock[16] = 2;  // a video block that would reach past the end
    Bytes cutUnknown = Frame(250, 1, 0, {}, {0x33, 200, 1, 2});
    cutUnknown[16] = 2;
    Bytes cutTag = Frame(250, 1, 0, {}, {0x33});
    cutTag[16] = 1;  // a block without its length byte
    const std::vector<Case> cases = {
        {"17 bytes", Frame(250, 1, 0, {}, {}), "[ZuqCodec]UnpackFrame failed, invalid param"},
        {"empty", Bytes{}, "[ZuqCodec]UnpackFrame failed, invalid param"},
        {"magic abc", Frame(250, 1, 0, {}, {1}, "abc"), "[ZuqCodec]UnpackFrame failed, not zuq"},
        {"zero length", Frame(250, 0, 0, {}, {1}), "[ZuqCodec]CheckFrameValid failed, empty frame"},
        {"no data", Frame(250, 5, 0, {0x20, 0}, {}), "[ZuqCodec]CheckFrameValid failed, empty frame"},
        {"width 0", Frame(250, 1, 0, VideoBlock(1, 2500, 0, 240), {1}),
         "[ZuqCodec]CheckFrameValid failed, video param invalid, frame num: 25000, frame den: 1000, width: 0, height: 240"},
        {"rate 0", Frame(250, 1, 0, VideoBlock(1, 0, 320, 240), {1}),
         "[ZuqCodec]CheckFrameValid failed, video param invalid, frame num: 0, frame den: 1000, width: 320, height: 240"},
        {"extension beyond data", shortExt, "[ZuqCodec]UnpackFrame failed"},
        {"block beyond data", cutBlock, "[ZuqCodec]UnpackFrame failed"},
        {"unknown block beyond data", cutUnknown, "[ZuqCodec]UnpackFrame failed"},
        {"tag without length", cutTag, "[ZuqCodec]UnpackFrame failed"},
    };
    ZuqCodec codec;
    for (const Case &c : cases) {
        ErrorLines lines;
        ZuqFrameInfo fi;
        ZuqEncodeInfo ei;
        EXPECT_EQ(codec.UnpackFrame(c.frame, &fi, &ei), -1) << c.name;
        EXPECT_TRUE(lines.Has(c.line)) << c.name;
    }
    ErrorLines lines;
    const Bytes ok = Frame(250, 1, 0, {}, {1});
    ZuqFrameInfo fi;
    ZuqEncodeInfo ei;
    EXPECT_EQ(codec.UnpackFrame(ok, nullptr, &ei), -1);
    EXPECT_EQ(codec.UnpackFrame(ok, &fi, nullptr), -1);
    EXPECT_FALSE(codec.CheckFrameValid(nullptr, &ei));
    EXPECT_TRUE(lines.Has("[ZuqCodec]CheckFrameValid failed, invalid frame"));
}

TEST(SvcZuqCodec, SmallestFrameHasOneByteOfData)
{
    const Bytes f = Frame(251, 9, 0, {}, {0x42});
    ASSERT_EQ(f.size(), 18u);
    ZuqFrameInfo fi;
    ZuqEncodeInfo ei;
    EXPECT_EQ(ZuqCodec().UnpackFrame(f, &fi, &ei), 9);
    ASSERT_EQ(fi.FrameData.size(), 1u);
    EXPECT_EQ(fi.FrameData[0], 0x42);
}

TEST(SvcZuqCodec, CheckFrameValid)
{
    ZuqCodec codec;
    const uint8_t byte = 1;
    ZuqFrameInfo fi;
    fi.FrameLen = 1;
    fi.FrameData = std::span<const uint8_t>(&byte, 1);
    ZuqEncodeInfo ei;
    EXPECT_TRUE(codec.CheckFrameValid(&fi, &ei));
    ei.EncodeInfoType = 1;
    EXPECT_FALSE(codec.CheckFrameValid(&fi, &ei));
    ei.VideoInfo = {1, 25000, 1000, 320, 240};
    EXPECT_TRUE(codec.CheckFrameValid(&fi, &ei));
    ei.VideoInfo.Height = 0;
    EXPECT_FALSE(codec.CheckFrameValid(&fi, &ei));
    ei.EncodeInfoType = 2;  // only bit 0 means video
    EXPECT_TRUE(codec.CheckFrameValid(&fi, &ei));
}

// Frames packed by the media servers' packer, plain and with the
// encryption block.  Encrypted lengths whose low byte looks like a tag (0x10
// video, 0x11 audio) must not be mistaken for one.
TEST(SvcZuqCodec, FramesOfTheMediaServersPacker)
{
    const auto &video = qorv::test::h264_frames();
    const auto &audio = qorv::test::aac_frames();
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    qorv::test::ZuqStreamInfo info;
    info.width = 320;
    info.height = 240;
    info.fps = 25;
    const std::vector<const qorv::test::MediaFrame *> frames = {&video[0], &video[1], &video[2], &audio[0], &audio[1]};
    const std::vector<int> encryptedLengths = {-1, 0, 16, 17, 128, 0x1010, 0x11};
    ZuqCodec codec;
    for (const qorv::test::MediaFrame *mf : frames) {
        for (int enc : encryptedLengths) {
            const Bytes packed = qorv::test::make_zuq_frame(*mf, info, enc);
            ASSERT_FALSE(packed.empty());
            ZuqFrameInfo fi;
            ZuqEncodeInfo ei;
            const int type = qorv::test::zuq_frame_type(*mf);
            ASSERT_EQ(codec.UnpackFrame(packed, &fi, &ei), int64_t(mf->data.size())) << "type " << type << " enc " << enc;
            EXPECT_EQ(fi.FrameType, uint32_t(type));
            EXPECT_EQ(fi.Timestamp, mf->timestamp_ms);
            EXPECT_EQ(Bytes(fi.FrameData.begin(), fi.FrameData.end()), mf->data);
            if (type == 250) {
                EXPECT_EQ(ei.EncodeInfoType & 1u, 1u);
                EXPECT_EQ(ei.VideoInfo.FrameRateNum, 25000u);
                EXPECT_EQ(ei.VideoInfo.FrameRateDen, 1000u);
                EXPECT_EQ(ei.VideoInfo.Width, 320u);
                EXPECT_EQ(ei.VideoInfo.Height, 240u);
            } else {
                EXPECT_EQ(ei.EncodeInfoType & 1u, 0u) << "type " << type << " enc " << enc;
            }
            if (type == 250 || type == 249) {
                EXPECT_EQ(ei.AudioInfo.CodecType, uint32_t(info.audio_codec));
                EXPECT_EQ(ei.AudioInfo.ChannelNum, uint32_t(info.channels));
                EXPECT_EQ(ei.AudioInfo.BitWidth, uint32_t(info.bit_width));
                EXPECT_EQ(ei.EncryptInfo.EncryptType, enc >= 0 ? 1u : 0u);
            }
        }
    }
}

}  // namespace
