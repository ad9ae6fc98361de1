// FLV audio and video tag bodies as our muxers send them: the header byte
// of an audio tag, the five bytes in front of an AVC or H.265 tag's body
// (header byte, packet type, composition time), the two in front of an AAC
// tag's body, and the sequence headers (AVC and HEVC decoder configuration
// records, AudioSpecificConfig) behind them.  The one writer of these bytes
// for every server that sends FLV, over RTMP or HTTP/WebSocket; flv_tags.h
// reads the same fields back.
//
// Plain functions over caller-owned bytes.
//
// Thread ownership: none; the functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flv/flv_tags.h"

struct mpeg4_avc_t;
struct mpeg4_hevc_t;
struct mpeg4_aac_t;

namespace flv {

// CodecID of H.265 as this system's own players read it (standard FLV has
// no H.265 codec id).
constexpr int kVideoCodecHevc = 12;
// SoundFormat of 16-bit linear PCM, little-endian.
constexpr int kSoundFormatPcmLe = 3;
// AVCPacketType of the end-of-sequence tag.
constexpr int kAvcEndOfSequence = 2;

// The first byte of an audio tag.
constexpr uint8_t audio_tag_header_byte(const AudioTagHeader &h)
{
    return static_cast<uint8_t>(((h.sound_format & 0x0F) << 4) | ((h.sound_rate & 3) << 2) |
                                (h.sample_16bit ? 2 : 0) | (h.stereo ? 1 : 0));
}

// The header byte of every AAC tag: 44 kHz, 16 bits, stereo, as FLV asks;
// players take the real parameters from the AudioSpecificConfig.
constexpr uint8_t kAacTagHeaderByte = audio_tag_header_byte({kSoundFormatAac, 3, true, true});

// The kAvcTagHeaderSize bytes in front of a video tag's body: frame type and
// codec id, packet type, composition time as signed 24 bits.
void write_video_tag_header(uint8_t *out, int frame_type, int codec_id, int packet_type, int32_t composition_time);

// The kAacTagHeaderSize bytes in front of an AAC tag's body.
void write_aac_tag_header(uint8_t *out, uint8_t header_byte, int packet_type);

// A video sequence header's body: the key-frame tag header of packet type 0
// and the decoder configuration record.  Its length, or -1 when the record
// cannot be written into out[0, size).
enum class AvcRecordForm {
    kFull,  // with the High-profile extension (chroma format, bit depths)
    kBase,  // without it, as playhub's RTMP players have always had it
};
int write_avc_sequence_header(const mpeg4_avc_t *avc, AvcRecordForm form, uint8_t *out, size_t size);
int write_hevc_sequence_header(const mpeg4_hevc_t *hevc, uint8_t *out, size_t size);

// An AAC sequence header's body: the header byte, packet type 0 and the
// AudioSpecificConfig.  Its length, or -1 when it does not fit.
int write_aac_sequence_header(uint8_t header_byte, const mpeg4_aac_t *aac, uint8_t *out, size_t size);

}  // namespace flv
