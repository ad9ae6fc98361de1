// The translations between the gateway's device commands and the Xdq SDK's
// records and numbers, kept free of SDK calls so that each rule can be
// checked on its own.
#pragma once

#include <cstdint>
#include <string>

#include "qlpu_sdk_api.h"

namespace extgate::xdq {

// The SDK names a camera's video inputs 101, 201, 301, ... (input n is
// n * 100 + 1).  Our channel indexes count from 0.  -1 for an index that
// names no SDK channel (negative, or beyond the 32-bit SDK numbering).
int64_t SdkChannel(int32_t channel_index);

// Speed step of a PTZ speed value: |v| * 10 / 255 + 1, bounded to 1..11
// (values beyond +-255 move at the top speed).
uint64_t PtzSpeedStep(int32_t value);

// The control record of a pan/tilt/zoom move: pan and tilt by the signs of
// pan_left and tilt_up, a zoom replacing them (one call moves one thing);
// code 0 when all three are 0.
QlpuPtzControl PtzMoveRecord(uint64_t channel, int32_t pan_left, int32_t tilt_up, int32_t zoom_in);
// The control record of a focus / iris move (iris replaces focus's code).
QlpuPtzControl PtzFocusIrisRecord(uint64_t channel, int32_t focus_far, int32_t iris_open);
// The control record of a zoom to a zone (code 33): the zone's centre x, y
// and size w, h on the -2047..2047 grid of the players, mapped onto the
// camera's 352 x 288 grid; cmd 192 zooms in (first corner top-left), any
// other out.  Inputs beyond the grid are clamped to it.
QlpuPtzControl PtzZoomZoneRecord(uint64_t channel, int32_t cmd, int32_t x, int32_t y, int32_t w, int32_t h);

enum PtzCode : uint64_t {
    PTZ_STOP = 1,
    PTZ_UP = 2,
    PTZ_DOWN = 3,
    PTZ_LEFT = 4,
    PTZ_LEFT_UP = 5,
    PTZ_LEFT_DOWN = 6,
    PTZ_RIGHT = 7,
    PTZ_RIGHT_UP = 8,
    PTZ_RIGHT_DOWN = 9,
    PTZ_IRIS_OPEN = 19,
    PTZ_IRIS_CLOSE = 20,
    PTZ_ZOOM_OUT = 21,
    PTZ_ZOOM_IN = 22,
    PTZ_ZOOM_STOP = 23,
    PTZ_FOCUS_FAR = 24,
    PTZ_FOCUS_NEAR = 25,
    PTZ_FI_STOP = 26,
    PTZ_ZONE = 33,
};

enum PresetOp : int32_t { PRESET_SET = 1, PRESET_DELETE = 3, PRESET_GOTO = 4 };

// The alarm word of an SDK alarm type ("motion_detection", ...); empty for
// a type that has none.
std::string AlarmWord(int32_t sdk_alarm_type);

// The stream event for a failed real play: 0x10000 plus a detail.
int32_t RealPlayErrorEvent(int sdk_error);

// The SDK's log level for the gateway's (0/1 -> 2, 3 -> 1, else 0).
int SdkLogLevel(int gateway_level);

// The media server's audio codec for an SDK audio type (1 G.711 A-law,
// 2 G.711 mu-law, 3 AAC), or 0 for a type it has no codec for.
int32_t AudioCodecOfSdkType(int32_t audio_type);
// The talk codec for the talk encoding the device reports (A-law 1, AAC 3,
// anything else mu-law 2).
int32_t TalkCodecOfEncodeMode(int32_t encode_mode);
// A reported sample rate the media server can carry, else 8000.
int32_t UsableSampleRate(int32_t hz);
// The talk sample rate of a rate code (0 8000, 1 12000, 2 16000, 3 24000,
// 4 48000, 5 22050, 6 32000, 7 44100, other 8000).
int32_t TalkRateOfCode(int32_t code);
// Milliseconds of an audio timestamp counted on the codec's sample clock.
uint64_t AudioTimestampMs(uint64_t samples, int32_t sample_rate);
// Milliseconds of a video timestamp on the 90 kHz clock.
inline uint64_t VideoTimestampMs(uint64_t ticks) { return ticks / 90; }

// The text of an SDK character field: up to its first NUL, at most `size`
// bytes.
std::string FieldText(const char *field, size_t size);

// A device id as it may appear in a file name: letters, digits, '-', '_'
// and '.' kept (a leading '.' becomes '_'), anything else '_', at most 64
// characters.
std::string FileNameSafe(const std::string &text);

}  // namespace extgate::xdq
