// Zuq frames: the maker's unit of audio and video inside a Tolm frame
// message (and in the recording files).
//
// A packed frame is a 17-byte header, tag-length extension blocks, then the
// frame data; all integers are big-endian:
//
//   0  3  magic "zuq"
//   3  1  frame type (249 audio, 250 key frame, 251 other video, 252 other)
//   4  4  frame length (data only)
//   8  8  timestamp in milliseconds
//   16 1  extension length E
//   17 E  blocks: 0x10 video (codec, frame rate in hundredths of a frame
//         per second u16, width u16, height u16: 9 bytes), 0x11 audio
//         (channels, bit width, codec, sample-rate code: 6 bytes), 0x12
//         encryption (type, key index, encrypted length u32: 8 bytes);
//         video and audio blocks are taken at their fixed sizes whatever
//         their length byte says, other tags are stepped over by it
//
// The two readers of the system differ in how far they trust a frame, and
// say so with ZuqRules: the media servers take a frame whole (its data is
// exactly the frame length the header gives, every block inside the
// extension area), the control services take the first piece of a frame
// message (the data is what follows the blocks up to the end of the piece).
//
// Plain functions over caller-owned bytes: nothing is allocated, nothing is
// read outside the bytes given.  Thread: no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tolmwire {

namespace zuq {
constexpr uint8_t kTypeAudio = 249;
constexpr uint8_t kTypeKey = 250;
constexpr uint8_t kTypeVideo = 251;
constexpr uint8_t kTypeOther = 252;

constexpr uint8_t kTagVideo = 0x10;
constexpr uint8_t kTagAudio = 0x11;
constexpr uint8_t kTagEncrypt = 0x12;

constexpr size_t kHeaderSize = 17;
constexpr size_t kVideoBlockSize = 9;
constexpr size_t kAudioBlockSize = 6;
constexpr size_t kEncryptBlockSize = 8;
// Header and all three blocks.
constexpr size_t kMaxHeaderSize = kHeaderSize + kVideoBlockSize + kAudioBlockSize + kEncryptBlockSize;

constexpr uint8_t kCodecH264 = 1;
constexpr uint8_t kCodecH265 = 2;
}  // namespace zuq

struct ZuqVideo {
    uint8_t codec = 0;
    uint16_t rate100 = 0;  // frames per second times 100
    uint16_t width = 0;
    uint16_t height = 0;
};

struct ZuqAudio {
    uint8_t channels = 0;
    uint8_t bit_width = 0;
    uint8_t codec = 0;
    uint8_t sample_rate = 0;  // sample-rate code
};

struct ZuqEncrypt {
    uint8_t value_len = 0;  // value bytes the block carries (6 as written here)
    uint8_t type = 0;       // 1: the frame's first bytes are encrypted
    uint8_t key_index = 0;
    uint32_t encrypted_len = 0;
};

// A frame as it is on the wire.  `data` views the bytes decoded.
struct ZuqFrame {
    uint8_t type = 0;
    uint32_t frame_len = 0;  // from the header
    uint64_t timestamp = 0;  // milliseconds
    uint8_t ext_len = 0;
    bool has_video = false;
    bool has_audio = false;
    bool has_encrypt = false;
    ZuqVideo video;
    ZuqAudio audio;
    ZuqEncrypt encrypt;
    std::span<const uint8_t> data;
};

struct ZuqRules {
    // Blocks must lie inside the extension area (else inside the input);
    // a video or audio block cut off there is refused, another block
    // running past the area ends the walk.
    bool blocks_in_extension = true;
    // The data is exactly frame_len bytes and all of it is present (else
    // the data is everything behind the blocks).
    bool whole_data = true;
};
// The media servers' rules and the control services' (first piece of a
// frame message).
constexpr ZuqRules kWholeFrame{true, true};
constexpr ZuqRules kFirstPiece{false, false};

enum class ZuqError {
    none = 0,
    short_input,    // fewer than 18 bytes, or no bytes
    bad_magic,      // not "zuq"
    ext_overrun,    // the extension area is longer than the input
    block_overrun,  // a block reaches past its bound
    data_short,     // whole data asked and fewer bytes present than the frame length
    empty,          // no frame length or no data
    bad_video,      // a video block with a zero frame rate or picture size
};
const char *zuq_error_text(ZuqError e);

// Decodes the frame at the front of `in`.  On failure `out` keeps what was
// read before the fault (header fields once the extension area is known to
// fit, and the blocks read), so a caller may report it.
ZuqError zuq_decode(std::span<const uint8_t> in, const ZuqRules &rules, ZuqFrame *out);

// Size of the header and the blocks `f` says it has.
size_t zuq_header_size(const ZuqFrame &f);
// Header and blocks for a frame type as the media servers pack it: 250 gets
// video and audio, 249 audio, 251/252 none; the encryption block follows
// the audio block when `encrypted`.  -1 for another type.
int zuq_header_size(uint32_t type, bool encrypted);

// Writes the header and the blocks `f` has (video, audio, encryption, in
// that order) into `out`; returns the bytes written, 0 (nothing written)
// when `cap` is too small.  `f.data` is not read.
size_t zuq_encode_header(const ZuqFrame &f, uint8_t *out, size_t cap);

// Whether a frame starts a decodable picture for the players: type 250
// whose first NAL unit (behind a 4-byte start code) is an H.264 sequence
// parameter set (7) or an H.265 video parameter set (32).  Other codecs'
// key frames count as key frames; a key frame of H.264/H.265 too short to
// hold the NAL header byte does not.
bool zuq_starts_picture(uint32_t type, uint32_t codec, std::span<const uint8_t> data);

}  // namespace tolmwire
