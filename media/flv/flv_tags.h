// FLV audio and video tag bodies as RTMP publishers send them: the header
// byte of each tag kind, the AAC and AVC packet headers, the
// AVCDecoderConfigurationRecord, the AudioSpecificConfig, the NAL units of an
// AVC tag (length-prefixed) and the private H.265 framing of the maker's
// devices (codec id 13, packet types 10/11/12, Annex B behind two bytes).
//
// Plain functions over caller-owned bytes: nothing is copied or allocated,
// every result that points into the input stays inside [data, data + size),
// and every length read from the input is checked against the bytes present
// before anything is read behind it.  What a consumer does with a parsed tag
// (transcoding talk audio, making Zuq frames) and how it words its errors stays
// with that consumer; failures come back as status values it maps to its own
// log lines.
//
// Thread ownership: none; the functions keep no state.
#pragma once

#include <cstdint>

namespace flv {

// SoundFormat values (bits 7-4 of an audio tag's first byte).
constexpr int kSoundFormatAdpcm = 1;
constexpr int kSoundFormatG711A = 7;
constexpr int kSoundFormatG711U = 8;
constexpr int kSoundFormatAac = 10;

// FrameType values (bits 7-4 of a video tag's first byte).
constexpr int kFrameTypeKey = 1;
constexpr int kFrameTypeInter = 2;
constexpr int kFrameTypeInfo = 5;

// CodecID values (bits 3-0 of a video tag's first byte): AVC, and the id the
// maker's devices use for their private H.265 framing.
constexpr int kVideoCodecAvc = 7;
constexpr int kVideoCodecHevcPrivate = 13;

// AACPacketType and AVCPacketType values.
constexpr int kAacSequenceHeader = 0;
constexpr int kAacRaw = 1;
constexpr int kAvcSequenceHeader = 0;
constexpr int kAvcNalu = 1;

// Packet types of the private H.265 framing.
constexpr int kHevcParameterSets = 10;
constexpr int kHevcInterFrame = 11;
constexpr int kHevcKeyFrame = 12;

// Bytes in front of the body: the AVC tag's header byte, packet type and
// 24-bit composition time; the H.265 and AAC tags' header byte and packet
// type.
constexpr int kAvcTagHeaderSize = 5;
constexpr int kHevcTagHeaderSize = 2;
constexpr int kAacTagHeaderSize = 2;

// The first byte of an audio tag.
struct AudioTagHeader {
    int sound_format = 0;  // bits 7-4
    int sound_rate = 0;    // bits 3-2: 0 5.5 kHz, 1 11 kHz, 2 22 kHz, 3 44 kHz
    bool sample_16bit = false;  // bit 1
    bool stereo = false;        // bit 0
};
AudioTagHeader read_audio_tag_header(uint8_t first_byte);

// The first byte of a video tag.
struct VideoTagHeader {
    int frame_type = 0;  // bits 7-4
    int codec_id = 0;    // bits 3-0
};
VideoTagHeader read_video_tag_header(uint8_t first_byte);

// An AAC tag behind its header byte: the packet type and what follows it.
struct AacPacket {
    int packet_type = -1;
    const uint8_t *body = nullptr;
    int body_size = 0;
};
// False when the tag has no packet-type byte (fewer than 2 bytes).
bool read_aac_packet(const uint8_t *tag, int size, AacPacket *out);

// An AVC tag behind its header byte: packet type, composition time and body.
struct AvcPacket {
    int packet_type = -1;
    int32_t composition_time = 0;  // signed 24 bits
    const uint8_t *body = nullptr;
    int body_size = 0;
};
// False when the tag is shorter than kAvcTagHeaderSize.
bool read_avc_packet(const uint8_t *tag, int size, AvcPacket *out);

// A tag of the private H.265 framing behind its header byte.
struct HevcPacket {
    int packet_type = -1;
    const uint8_t *body = nullptr;  // Annex B for types 10-12
    int body_size = 0;
};
// False when the tag is shorter than kHevcTagHeaderSize.
bool read_hevc_packet(const uint8_t *tag, int size, HevcPacket *out);

// Whether a message of the private H.265 framing begins a new unit (a
// 00 00 00 01 start code right behind the two header bytes) rather than
// continuing the frame before it.
bool hevc_message_starts_unit(const uint8_t *data, int size);

// Whether bytes begin with the 4-byte start code 00 00 00 01.
bool starts_with_start_code(const uint8_t *data, int size);

// The SPS of an Annex-B parameter-set block of the private H.265 framing:
// the first NAL unit of type 33 behind a 00 00 01, up to the next
// 00 00 00 01 or the end of the block.  False when there is none.
bool find_hevc_sps(const uint8_t *data, int size, const uint8_t **sps, int *sps_size);

// The AVCDecoderConfigurationRecord of an AVC sequence header with exactly
// one SPS and one PPS (all our publishers send).
struct AvcDecoderConfig {
    uint8_t version = 0;
    uint8_t profile = 0;
    uint8_t compatibility = 0;
    uint8_t level = 0;
    int nalu_length_size = 4;  // 1 to 4
    const uint8_t *sps = nullptr;
    int sps_size = 0;
    const uint8_t *pps = nullptr;
    int pps_size = 0;
};

// Where a record falls short, in the order it is read.
enum class AvcConfigStatus {
    kOk,
    kShort,             // fewer than 6 bytes
    kSpsCount,          // SPS count other than 1
    kSpsLengthMissing,  // no 2-byte SPS length
    kSpsLengthZero,
    kSpsData,           // fewer SPS bytes than its length
    kPpsCount,          // no PPS count byte, or a count other than 1
    kPpsLengthMissing,
    kPpsLengthZero,
    kPpsData,
};
AvcConfigStatus parse_avc_decoder_config(const uint8_t *record, int size, AvcDecoderConfig *out);

// The first two bytes of an AudioSpecificConfig, read as the 5-bit object
// type, 4-bit sampling-frequency index and 4-bit channel configuration
// (no escapes): what an FLV AAC sequence header names in the common case.
struct AacConfigHead {
    int object_type = 0;       // 0 and 31 are not usable
    int frequency_index = 0;   // 0-12 indexed, 13-14 reserved, 15 explicit
    int channel_config = 0;
};
// False when fewer than 2 bytes are given.
bool read_aac_config_head(const uint8_t *config, int size, AacConfigHead *out);

// A whole AudioSpecificConfig: escaped object types, an explicit sampling
// frequency and explicit SBR/PS (object types 5 and 29, whose core object
// type and rate are reported).
struct AacConfig {
    int object_type = 0;  // the AAC core's object type
    int frequency_index = 0;
    int sample_rate = 0;  // Hz of the core
    int channel_config = 0;
    bool explicit_sbr = false;
};
// False when the bits run out, the rate is reserved or the object type is 0.
bool parse_aac_config(const uint8_t *config, int size, AacConfig *out);

// Sample rate in Hz of an MPEG-4 sampling-frequency index (0-12), 0 for any
// other index.
int aac_sample_rate(int frequency_index);

// The NAL-unit length at p, big-endian in `length_size` (1-4) bytes, taken
// as a signed number of its width for 1, 2 and 4 bytes (a length with the
// top bit set is negative: such a tag is not length-prefixed, typically
// Annex B sent as AVCC); a 3-byte length is never negative.
int64_t read_nalu_length(const uint8_t *p, int length_size);

// Walks the length-prefixed NAL units of an AVC NALU tag's body.
class AvcNaluReader {
public:
    enum Result {
        kUnit,          // a whole NAL unit: data, size
        kPartial,       // a NAL unit cut off by the end of the body: data,
                        // size (its declared length), available
        kEnd,           // the body is used up
        kLengthShort,   // fewer bytes left than a length field
        kLengthNegative,
    };
    struct Nalu {
        const uint8_t *data = nullptr;
        int64_t size = 0;
        int available = 0;
    };

    AvcNaluReader(const uint8_t *body, int size, int length_size);
    // The next unit.  After kPartial, kLengthShort or kLengthNegative the
    // reader is at its end.
    Result next(Nalu *out);
    // Bytes of the body read so far.
    int position() const { return m_pos; }

private:
    const uint8_t *m_body;
    int m_size;
    int m_length_size;
    int m_pos = 0;
};

// The FLV tags inside an RTMP aggregate message (type 22): each is an
// 11-byte tag header (type, 24-bit size, 24-bit timestamp and its high
// byte, 24-bit stream id), the body and the 4-byte previous-tag size.
struct FlvTag {
    uint8_t type = 0;
    int offset = 0;  // of the body, from the start of the message
    int size = 0;
    int64_t timestamp = 0;  // 31 bits, milliseconds
};

class FlvAggregateReader {
public:
    enum Result {
        kTag,
        kEnd,
        // Where a tag falls short, in the order it is read.
        kSizeMissing,
        kTimeMissing,
        kTimeHighMissing,
        kStreamIdMissing,
        kDataShort,
        kPreviousTagSizeMissing,
    };

    FlvAggregateReader(const uint8_t *message, int size);
    // The next tag.  After a shortfall the reader is at its end.
    Result next(FlvTag *out);
    // The text of a shortfall as the servers log it ("invalid aggregate
    // message type", ...), empty for kTag and kEnd.
    static const char *describe(Result result);

private:
    const uint8_t *m_data;
    int m_size;
    int m_pos = 0;
};

}  // namespace flv
