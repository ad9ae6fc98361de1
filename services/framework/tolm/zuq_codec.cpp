#include "tolm/zuq_codec.h"

#include <cstring>

#include "tolm/pio/pio.h"
#include "log/log.h"

namespace svc::tolm {

namespace {

const char *const kUnpackTag = "[ZuqCodec]UnpackFrame";
const char *const kCheckTag = "[ZuqCodec]CheckFrameValid";

// Fixed block sizes of the video and audio tags (tag and length byte
// included); their length byte is not consulted.
constexpr size_t kVideoBlockSize = 9;
constexpr size_t kAudioBlockSize = 6;

}  // namespace

int64_t ZuqCodec::UnpackFrame(std::span<const uint8_t> data, ZuqFrameInfo *frame, ZuqEncodeInfo *encode) const
{
    if (data.size() <= kZuqHeaderSize || frame == nullptr || encode == nullptr) {
        log::Errorf("%s failed, invalid param", kUnpackTag);
        return -1;
    }
    const uint8_t *p = data.data();
    if (memcmp(p, "zuq", 3) != 0) {
        log::Errorf("%s failed, not zuq", kUnpackTag);
        return -1;
    }
    const size_t extEnd = kZuqHeaderSize + p[16];
    if (extEnd > data.size()) {
        log::Errorf("%s failed, extension length %u beyond frame size %zu", kUnpackTag, p[16],
                data.size());
        return -1;
    }
    frame->FrameType = p[3];
    frame->FrameLen = pio::U32BE(p + 4);
    frame->Timestamp = pio::U64BE(p + 8);
    frame->FrameData = data.subspan(extEnd);

    size_t off = kZuqHeaderSize;
    while (off < extEnd) {
        if (off + 2 > data.size()) {
            log::Errorf("%s failed, extension block at %zu beyond frame size %zu", kUnpackTag, off,
                    data.size());
            return -1;
        }
        const uint8_t tag = p[off];
        size_t blockSize = 0;
        switch (tag) {
        case kZuqTagVideo:
            blockSize = kVideoBlockSize;
            break;
        case kZuqTagAudio:
            blockSize = kAudioBlockSize;
            break;
        default:
            // The encryption block too: the media servers write it as 8
            // bytes (type, key index, 32-bit encrypted length), so a fixed
            // size would misread every block behind it.
            blockSize = size_t(p[off + 1]) + 2;
            break;
        }
        if (off + blockSize > data.size()) {
            log::Errorf("%s failed, extension block at %zu beyond frame size %zu", kUnpackTag, off,
                    data.size());
            return -1;
        }
        const uint8_t *b = p + off;
        if (tag == kZuqTagVideo) {
            encode->EncodeInfoType |= kZuqEncodeInfoVideo;
            encode->VideoInfo.CodecType = b[2];
            encode->VideoInfo.FrameRateNum = uint32_t(pio::U16BE(b + 3)) * 10;
            encode->VideoInfo.FrameRateDen = 1000;
            encode->VideoInfo.Width = pio::U16BE(b + 5);
            encode->VideoInfo.Height = pio::U16BE(b + 7);
        } else if (tag == kZuqTagAudio) {
            encode->AudioInfo.ChannelNum = b[2];
            encode->AudioInfo.BitWidth = b[3];
            encode->AudioInfo.CodecType = b[4];
            encode->AudioInfo.SampleRate = b[5];
        } else if (tag == kZuqTagEncrypt) {
            const size_t valueLen = blockSize - 2;
            if (valueLen >= 1) encode->EncryptInfo.EncryptType = b[2];
            if (valueLen >= 2) encode->EncryptInfo.CwIndex = b[3];
        }
        off += blockSize;
    }

    if (!CheckFrameValid(frame, encode)) return -1;
    return frame->FrameLen;
}

bool ZuqCodec::CheckFrameValid(const ZuqFrameInfo *frame, const ZuqEncodeInfo *encode) const
{
    if (frame == nullptr || encode == nullptr) {
        log::Errorf("%s failed, invalid frame", kCheckTag);
        return false;
    }
    if (frame->FrameLen == 0 || frame->FrameData.empty()) {
        log::Errorf("%s failed, empty frame", kCheckTag);
        return false;
    }
    if ((encode->EncodeInfoType & kZuqEncodeInfoVideo) == 0) return true;
    const ZuqVideoInfo &v = encode->VideoInfo;
    if (v.FrameRateNum != 0 && v.FrameRateDen != 0 && v.Width != 0 && v.Height != 0) return true;
    log::Errorf("%s failed, video param invalid, frame num: %u, frame den: %u, width: %u, height: %u",
            kCheckTag, v.FrameRateNum, v.FrameRateDen, v.Width, v.Height);
    return false;
}

}  // namespace svc::tolm
