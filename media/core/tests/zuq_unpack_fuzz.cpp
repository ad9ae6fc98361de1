// Randomized input for the Zuq unpacker.
//
// Whatever the bytes, unpacking must stay inside them; a frame that unpacks
// must point its data inside the source, and packing what was read back must
// give a frame that unpacks to the same description.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tolm/zuq_frame.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

void push_frame(std::vector<std::vector<uint8_t>> *out, uint32_t type, uint32_t info_type, uint32_t encrypt,
                uint32_t len)
{
    std::vector<unsigned char> data(len);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (unsigned char)(i * 3);
    if (len > 4) data[4] = 0x67;
    ZuqFrameInfo f{};
    f.frameType = type;
    f.pData = data.data();
    f.frameLen = len;
    f.encryptLen = len & ~15u;
    f.timestamp = 123456789;
    ZuqEncodeInfo e{};
    e.infoType = info_type;
    e.VideoInfo.codecType = 1;
    e.VideoInfo.frameRateNum = 25;
    e.VideoInfo.frameRateDen = 1;
    e.VideoInfo.width = 1920;
    e.VideoInfo.height = 1080;
    e.AudioInfo.codecType = 4;
    e.AudioInfo.channelNum = 2;
    e.AudioInfo.bitWidth = 16;
    e.AudioInfo.sampleRate = 44;
    e.EncryptInfo.EncryptType = encrypt;
    std::vector<uint8_t> buf(64 + len);
    int n = ZuqPackFrame(&f, &e, buf.data(), (uint32_t)buf.size());
    if (n > 0) {
        buf.resize((size_t)n);
        out->push_back(buf);
    }
}

void unpack_one(const uint8_t *data, size_t size);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    unpack_one(data, size);
    // Random bytes rarely make a plausible header; a second run fixes the
    // magic and makes the lengths fit the input, so that the extension walk
    // itself meets the random blocks.
    if (size >= (size_t)ZUQ_FRAME_BASE_HEADER_SIZE + 1) {
        std::vector<uint8_t> v(data, data + size);
        v[0] = 'z';
        v[1] = 'u';
        v[2] = 'q';
        size_t room = size - ZUQ_FRAME_BASE_HEADER_SIZE;
        size_t ext = v[16] % (room + 1);
        if (v[4] & 2) {
            // Blocks up to the very end of the input, with small tags and
            // lengths so that the walk visits many of them.
            ext = room < 255 ? room : 255;
            v.resize(ZUQ_FRAME_BASE_HEADER_SIZE + ext);
            room = ext;
            for (size_t i = ZUQ_FRAME_BASE_HEADER_SIZE; i < v.size(); ++i) v[i] = (uint8_t)(v[i] % 20);
        }
        v[16] = (uint8_t)ext;
        uint32_t len = (uint32_t)(room - ext);
        if (v[4] & 1) len = len ? len - 1 : 0;  // sometimes leave a trailing byte
        v[4] = (uint8_t)(len >> 24);
        v[5] = (uint8_t)(len >> 16);
        v[6] = (uint8_t)(len >> 8);
        v[7] = (uint8_t)len;
        unpack_one(v.data(), v.size());
    }
    return 0;
}

namespace {

void unpack_one(const uint8_t *data, size_t size)
{
    // Exactly sized heap copy: one byte too far is caught by the sanitizer.
    std::unique_ptr<unsigned char[]> src(new unsigned char[size ? size : 1]);
    if (size) memcpy(src.get(), data, size);
    ZuqFrameInfo f{};
    ZuqEncodeInfo e{};
    int n = ZuqUnpackFrame(src.get(), (uint32_t)size, &f, &e);
    if (n < 0) return;

    check((uint32_t)n == f.frameLen && f.frameLen > 0);
    check(f.pData >= src.get() + ZUQ_FRAME_BASE_HEADER_SIZE);
    check(f.pData + f.frameLen <= src.get() + size);
    check(f.reserved == 0 && f.encryptLen == 0);
    check((e.infoType & ~3u) == 0);
    (void)ZuqIsKeyFrame(&f, &e);

    // Pack what was read and read it again.
    int total = ZuqCalcFrameSize(f.frameType, 0, f.frameLen);
    if (total < 0) return;  // a type only readers accept
    std::vector<unsigned char> out((size_t)total);
    int packed = ZuqPackFrame(&f, &e, out.data(), (uint32_t)out.size());
    if (packed < 0) return;  // e.g. a key frame without both blocks
    check(packed == total);
    ZuqFrameInfo g{};
    ZuqEncodeInfo h{};
    check(ZuqUnpackFrame(out.data(), (uint32_t)packed, &g, &h) == n);
    check(g.frameType == f.frameType && g.frameLen == f.frameLen && g.timestamp == f.timestamp);
    check(memcmp(g.pData, f.pData, f.frameLen) == 0);
    if (f.frameType == FRAME_TYPE_I) {
        check(h.infoType == 3);
        check(h.VideoInfo.codecType == (e.VideoInfo.codecType & 0xff));
        check(h.VideoInfo.width == e.VideoInfo.width && h.VideoInfo.height == e.VideoInfo.height);
        check(h.VideoInfo.frameRateNum == e.VideoInfo.frameRateNum && h.VideoInfo.frameRateDen == 1000);
    }
    if (f.frameType == FRAME_TYPE_I || f.frameType == FRAME_TYPE_A) {
        check(h.infoType & ZUQ_INFO_AUDIO);
        check(h.AudioInfo.codecType == e.AudioInfo.codecType && h.AudioInfo.channelNum == e.AudioInfo.channelNum &&
              h.AudioInfo.bitWidth == e.AudioInfo.bitWidth && h.AudioInfo.sampleRate == e.AudioInfo.sampleRate);
    }
}

}  // namespace

extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    push_frame(out, 250, 3, 0, 40);
    push_frame(out, 250, 3, 1, 40);
    push_frame(out, 249, 2, 0, 20);
    push_frame(out, 249, 2, 1, 20);
    push_frame(out, 251, 0, 0, 100);
    push_frame(out, 252, 0, 0, 3);
    // A frame with a skipped block in front of the audio block.
    std::vector<uint8_t> odd = {'z', 'u', 'q', 249, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 5, 10,
                                0x09, 0x02, 0xAA, 0xBB, 0x11, 0x04, 1, 16, 1, 8, 0x77, 0x88};
    out->push_back(odd);
    return out->size();
}
