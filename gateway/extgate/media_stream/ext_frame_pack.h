// How extgate packs what its drivers deliver into the Tolm frames its
// clients read: the stream description the drivers give (TOLMMediaMetaData)
// as the frame's encode information, the drivers' frame kinds as Zuq frame
// types, and the talk parameters a talk client is told.
//
// Thread: plain functions.
#pragma once

#include <cstdint>
#include <string>

#include "extgate_seams.h"
#include "tolm/zuq_frame.h"

class OstnetSharedPtrMessage;

namespace extmedia {

// Picture size a description without one is packed with.
constexpr int EXT_DEFAULT_WIDTH = 1280;
constexpr int EXT_DEFAULT_HEIGHT = 720;

// extgate's own Zuq frame type: a device frame of kind 7, sent as the
// 17-byte base header, one extension block (tag 0x13, length 2, a 16-bit
// big-endian value from the stream description) and the data.  Readers
// step over the block by its length.
constexpr uint32_t EXT_FRAME_TYPE_EXT = 253;
constexpr uint8_t EXT_ZUQ_TAG_EXT_VALUE = 0x13;
constexpr uint32_t EXT_ZUQ_EXT_HEADER_SIZE = 21;

// The Zuq sample-rate code of a rate in Hz (0 for one without a code), and
// the bit-width code of a sample size in bits (0 likewise).
uint32_t zuq_sample_rate_code(int hz);
uint32_t zuq_bit_width_code(int bits);

// The encode information of a stream description: video present when its
// video codec is set, audio when its audio codec is; codecs mapped to the
// Zuq codes (video 1-5 pass, audio 1 G.711A, 2 G.711U, 3 AAC -> 4, 6 -> 5),
// frame rate as rate x 10000 / 10000 (0 without a rate: video does not
// pack then), a missing size defaulted.
ZuqEncodeInfo encode_info_of(const extgate::TOLMMediaMetaData &md);

// The Zuq frame type of a driver's frame kind: 1 key frame (250), 2 and 3
// other video (251, 252), 4 to 6 audio (249), 7 extgate's own type (253);
// any other kind is taken as audio.
uint32_t zuq_type_of_frame_kind(int32_t frame_kind);
// The value a type-253 frame carries: the low 16 bits of the description's
// last field (the drivers leave it 0).
uint16_t ext_value_of(const extgate::TOLMMediaMetaData &md);

// One frame as a shared Tolm frame message (0x0102) for every client of a
// stream: null when it does not pack (no data, or video without a size).
// `ext_value` is carried by type 253 only.
OstnetSharedPtrMessage *make_frame_message(const ZuqEncodeInfo &info, uint32_t zuq_type, const uint8_t *data,
                                           uint32_t len, uint64_t timestamp_ms, uint16_t ext_value = 0);

// The text of a talk-start answer's "param": the talk audio a client is to
// send, {"audio_codec":c, "sample":hz, "bitwidth":bits, "channel":n}.
std::string talk_param_text(int audio_codec, int sample_rate, int bit_width, int channels);

}  // namespace extmedia
