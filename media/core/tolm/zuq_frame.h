// Zuq frames: the maker's unit of audio and video on the wire and in frame
// files ("libTolm 0.8"), in the records the media servers pass around.  The
// bytes themselves are the wire library's (tolmwire/zuq.h); these functions
// keep the media servers' call shape over it.
//
// A packed frame is a 17-byte header, tag-length extension blocks, then the
// frame data; all integers are big-endian:
//
//   0  3  magic "zuq"
//   3  1  frame type (249 audio, 250 key frame, 251 other video, 252 other)
//   4  4  frame length (data only)
//   8  8  timestamp in milliseconds
//   16 1  extension length
//   17 .. blocks: 0x10 video information (9 bytes), 0x11 audio information
//         (6 bytes), 0x12 encryption information (8 bytes); readers skip
//         other tags by their length byte
//
// Plain functions over caller-owned records and buffers: nothing is
// allocated, and the unpacker reads only the bytes it is given.  Every
// function returns a negative value (-1) on failure.
// Thread: no shared state; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tolmwire/zuq.h"

enum ZUQ_FRAME_TYPE_E {
    FRAME_TYPE_A = tolmwire::zuq::kTypeAudio,      // 249, audio frame
    FRAME_TYPE_I = tolmwire::zuq::kTypeKey,        // 250, video key frame
    FRAME_TYPE_P = tolmwire::zuq::kTypeVideo,      // 251, video frame that is not a key frame
    FRAME_TYPE_OTHER = tolmwire::zuq::kTypeOther,  // 252, other frame
};

// Extension block tags.
constexpr uint8_t ZUQ_EXT_TAG_VIDEO = tolmwire::zuq::kTagVideo;
constexpr uint8_t ZUQ_EXT_TAG_AUDIO = tolmwire::zuq::kTagAudio;
constexpr uint8_t ZUQ_EXT_TAG_ENCRYPT = tolmwire::zuq::kTagEncrypt;

constexpr int ZUQ_FRAME_BASE_HEADER_SIZE = (int)tolmwire::zuq::kHeaderSize;
constexpr int ZUQ_EXT_VIDEO_SIZE = (int)tolmwire::zuq::kVideoBlockSize;
constexpr int ZUQ_EXT_AUDIO_SIZE = (int)tolmwire::zuq::kAudioBlockSize;
constexpr int ZUQ_EXT_ENCRYPT_SIZE = (int)tolmwire::zuq::kEncryptBlockSize;

// `infoType` bits of ZuqEncodeInfo.
constexpr uint32_t ZUQ_INFO_VIDEO = 1;
constexpr uint32_t ZUQ_INFO_AUDIO = 2;

// Codec codes used by the system.
constexpr uint32_t ZUQ_VIDEO_CODEC_H264 = tolmwire::zuq::kCodecH264;
constexpr uint32_t ZUQ_VIDEO_CODEC_H265 = tolmwire::zuq::kCodecH265;
constexpr uint32_t ZUQ_AUDIO_CODEC_G711A = 1;
constexpr uint32_t ZUQ_AUDIO_CODEC_G711U = 2;
constexpr uint32_t ZUQ_AUDIO_CODEC_AAC = 4;

// The frame description.  The data pointer of an unpacked frame points into
// the buffer that was unpacked; the record owns nothing.
struct ZuqFrameInfo {
    uint32_t frameType;
    unsigned char *pData;
    uint32_t frameLen;
    uint32_t reserved;    // always 0
    uint32_t encryptLen;  // what the 0x12 block carries when packing
    uint64_t timestamp;   // milliseconds
};

struct ZuqVideoInfo {
    uint32_t codecType;
    uint32_t frameRateNum;
    uint32_t frameRateDen;
    uint16_t width;
    uint16_t height;
};

struct ZuqAudioInfo {
    uint32_t codecType;
    uint32_t channelNum;
    uint32_t sampleRate;  // sample-rate code, copied from the source
    uint32_t bitWidth;
};

struct ZuqEncryptInfo {
    uint32_t EncryptType;  // 1 = the frame carries the 0x12 block
    uint32_t CwIndex;      // key index carried in the 0x12 block
};

struct ZuqEncodeInfo {
    uint32_t infoType;  // ZUQ_INFO_VIDEO | ZUQ_INFO_AUDIO
    ZuqVideoInfo VideoInfo;
    ZuqAudioInfo AudioInfo;
    ZuqEncryptInfo EncryptInfo;
};

// Whether talk audio described by `info` is G.711 of the other law than the
// device's talk codec `talk_codec` (a Zuq audio codec number, 0 while the
// device has told none).  A player that learns the device's law late sends
// its first pieces in its default law: put on the device they are noise.
// Anything that is not a G.711 law on both sides is not judged here.
inline bool zuq_talk_law_differs(const ZuqEncodeInfo &info, uint32_t talk_codec)
{
    auto g711 = [](uint32_t c) { return c == ZUQ_AUDIO_CODEC_G711A || c == ZUQ_AUDIO_CODEC_G711U; };
    const uint32_t sent = (info.infoType & ZUQ_INFO_AUDIO) != 0 ? info.AudioInfo.codecType : 0;
    return g711(sent) && g711(talk_codec) && sent != talk_codec;
}

// "libTolm 0.8 (<build date> <build time>)".
const char *ZuqGetVersion();

// Header plus extension blocks for a frame type: 250 -> 32 (40 encrypted),
// 249 -> 23 (31 encrypted), 251/252 -> 17, other types -1.  Only encryption
// type 1 counts as encrypted.
int ZuqCalcFrameHeaderSize(uint32_t frameType, uint32_t encryptType);

// Header size plus frame length, or -1 (unknown type, or the sum does not fit
// an int).
int ZuqCalcFrameSize(uint32_t frameType, uint32_t encryptType, uint32_t frameLen);

// 0 when the frame can be packed: a data pointer, a non-zero frame length and,
// with video information present, a non-zero frame rate and picture size.
int ZuqCheckParam(const ZuqFrameInfo *pFrameInfo, const ZuqEncodeInfo *pEncodeInfo);

// Writes the header and its blocks to `pZuqHeader`; returns the bytes written
// (17 plus the extension length).  A failed call writes nothing.
int ZuqPackFrameHeader(const ZuqFrameInfo *pFrameInfo, const ZuqEncodeInfo *pEncodeInfo,
                       unsigned char *pZuqHeader, uint32_t nZuqHeaderSize);

// Header, blocks and the frame data; returns the total size.
int ZuqPackFrame(const ZuqFrameInfo *pFrameInfo, const ZuqEncodeInfo *pEncodeInfo, unsigned char *pDst,
                 uint32_t nDstSize);

// Parses a packed frame of `nSrcLen` bytes.  Blocks are read only inside the
// extension area; a block 0x10 or 0x11 that does not fit there, a frame that
// claims more bytes than are present, or a wrong magic fails.  The frame
// description's data pointer points into `pSrc` (the caller decides whether
// it may write through it).  Returns the frame length.
int ZuqUnpackFrame(const unsigned char *pSrc, uint32_t nSrcLen, ZuqFrameInfo *pFrameInfo,
                   ZuqEncodeInfo *pEncodeInfo);

// Whether a frame starts a decodable picture for the players: type 250 whose
// first NAL unit (behind a 4-byte start code) is an H.264 sequence parameter
// set (7) or an H.265 video parameter set (32).  Other codecs' type-250
// frames count as key frames.  A type-250 frame of an H.264/H.265 stream too
// short to hold the NAL header byte counts as not a key frame; nothing is
// read past the frame.
bool ZuqIsKeyFrame(const ZuqFrameInfo *pFrameInfo, const ZuqEncodeInfo *pEncodeInfo);

// Byte-order helpers: convert between host and network (big-endian) order.
uint16_t to_big_endian16(uint16_t v);
uint32_t to_big_endian32(uint32_t v);
uint64_t to_big_endian64(uint64_t v);
