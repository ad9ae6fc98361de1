// Unpacks one Zuq frame as a Tolm frame message carries it: a 17-byte
// header (magic "zuq", frame type, frame length, timestamp in ms, extension
// length E), E bytes of extension blocks and the frame data up to the end of
// the input.  Each block is a tag, a length byte and a value: video
// information 0x10 (9 bytes) and audio information 0x11 (6 bytes) are taken
// at their fixed sizes; the encryption block 0x12 (type, key index,
// encrypted length: 8 bytes as the media servers write it) and any other tag
// are stepped over by their length byte + 2.  The bytes are read by the wire
// library (tolmwire/zuq.h) under its first-piece rules; the records and the
// log lines are the services'.
//
// Thread: ZuqCodec holds no state; any number of tasks may use one at once.
#pragma once

#include <cstdint>
#include <span>

#include "tolmwire/zuq.h"

namespace svc::tolm {

struct ZuqFrameInfo {
    uint32_t FrameType = 0;              // 249 audio, 250 key frame, 251 other video, 252
    std::span<const uint8_t> FrameData;  // view of the input from 17 + E to its end
    uint32_t FrameLen = 0;               // from the header
    uint32_t reserved = 0;
    uint32_t EncryptLen = 0;
    uint64_t Timestamp = 0;  // milliseconds
};

struct ZuqVideoInfo {
    uint32_t CodecType = 0;
    uint32_t FrameRateNum = 0;  // frames per second = FrameRateNum / FrameRateDen
    uint32_t FrameRateDen = 0;
    uint32_t Width = 0;
    uint32_t Height = 0;
};

struct ZuqAudioInfo {
    uint32_t CodecType = 0;
    uint32_t ChannelNum = 0;
    uint32_t SampleRate = 0;
    uint32_t BitWidth = 0;
};

struct ZuqEncryptInfo {
    uint32_t EncryptType = 0;  // 1: the frame's first bytes are encrypted
    uint32_t CwIndex = 0;      // key index
};

constexpr uint32_t kZuqEncodeInfoVideo = 1;  // bit 0 of EncodeInfoType

struct ZuqEncodeInfo {
    uint32_t EncodeInfoType = 0;
    ZuqVideoInfo VideoInfo;
    ZuqAudioInfo AudioInfo;
    ZuqEncryptInfo EncryptInfo;
};

constexpr size_t kZuqHeaderSize = tolmwire::zuq::kHeaderSize;
constexpr uint8_t kZuqTagVideo = tolmwire::zuq::kTagVideo;
constexpr uint8_t kZuqTagAudio = tolmwire::zuq::kTagAudio;
constexpr uint8_t kZuqTagEncrypt = tolmwire::zuq::kTagEncrypt;

class ZuqCodec {
public:
    // Fills `frame` (FrameType, FrameData, FrameLen, Timestamp; the other
    // fields keep what the caller put there) and `encode` (only what the
    // frame carries: pass a fresh record).  Returns the frame length of the
    // header when the frame is accepted, otherwise -1.  Never reads beyond
    // `data`.
    int64_t UnpackFrame(std::span<const uint8_t> data, ZuqFrameInfo *frame, ZuqEncodeInfo *encode) const;
    bool CheckFrameValid(const ZuqFrameInfo *frame, const ZuqEncodeInfo *encode) const;
};

}  // namespace svc::tolm
