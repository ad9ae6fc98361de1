#include "tolm/zuq_codec.h"

#include "log/log.h"
#include "tolmwire/zuq.h"

namespace svc::tolm {

namespace {

const char *const kUnpackTag = "[ZuqCodec]UnpackFrame";
const char *const kCheckTag = "[ZuqCodec]CheckFrameValid";

// What the wire read of the frame goes into: only what the frame carries
// (the records are the caller's, fresh).
void Fill(const tolmwire::ZuqFrame &f, ZuqFrameInfo *frame, ZuqEncodeInfo *encode)
{
    frame->FrameType = f.type;
    frame->FrameLen = f.frame_len;
    frame->Timestamp = f.timestamp;
    frame->FrameData = f.data;
    if (f.has_video) {
        encode->EncodeInfoType |= kZuqEncodeInfoVideo;
        encode->VideoInfo.CodecType = f.video.codec;
        encode->VideoInfo.FrameRateNum = uint32_t(f.video.rate100) * 10;
        encode->VideoInfo.FrameRateDen = 1000;
        encode->VideoInfo.Width = f.video.width;
        encode->VideoInfo.Height = f.video.height;
    }
    if (f.has_audio) {
        encode->AudioInfo.ChannelNum = f.audio.channels;
        encode->AudioInfo.BitWidth = f.audio.bit_width;
        encode->AudioInfo.CodecType = f.audio.codec;
        encode->AudioInfo.SampleRate = f.audio.sample_rate;
    }
    if (f.has_encrypt) {
        if (f.encrypt.value_len >= 1) encode->EncryptInfo.EncryptType = f.encrypt.type;
        if (f.encrypt.value_len >= 2) encode->EncryptInfo.CwIndex = f.encrypt.key_index;
    }
}

}  // namespace

int64_t ZuqCodec::UnpackFrame(std::span<const uint8_t> data, ZuqFrameInfo *frame, ZuqEncodeInfo *encode) const
{
    if (frame == nullptr || encode == nullptr) {
        log::Errorf("%s failed, invalid param", kUnpackTag);
        return -1;
    }
    // The first piece of a frame message: the data is what follows the
    // blocks up to the end of the piece, and the blocks are bounded by the
    // piece (the encryption block is 8 bytes as the media servers write it,
    // so it is stepped over by its length byte).
    tolmwire::ZuqFrame f;
    const tolmwire::ZuqError err = tolmwire::zuq_decode(data, tolmwire::kFirstPiece, &f);
    switch (err) {
    case tolmwire::ZuqError::short_input:
        log::Errorf("%s failed, invalid param", kUnpackTag);
        return -1;
    case tolmwire::ZuqError::bad_magic:
        log::Errorf("%s failed, not zuq", kUnpackTag);
        return -1;
    case tolmwire::ZuqError::ext_overrun:
        log::Errorf("%s failed, extension length %u beyond frame size %zu", kUnpackTag, data[16], data.size());
        return -1;
    case tolmwire::ZuqError::block_overrun:
        Fill(f, frame, encode);
        log::Errorf("%s failed, extension block beyond frame size %zu", kUnpackTag, data.size());
        return -1;
    default:
        break;
    }
    Fill(f, frame, encode);
    // The empty and video checks are this codec's own, in its own words.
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
