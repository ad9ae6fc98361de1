// What a test hears in decoded audio: ffmpeg decodes a stream or file to
// signed 16-bit samples, and a window of them is looked at for its level
// and its strongest frequency (Goertzel's filter swept over the band), so
// that a test can tell a tone from silence or noise.
//
// Threads: the functions keep no state; each may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qorv::test {

// Runs `ffmpeg <input_args> <output_args> -f s16le -c:a pcm_s16le <pcm_path>`
// (quietly, overwriting) and reads the samples, interleaved as ffmpeg wrote
// them; false when ffmpeg failed.  `input_args` names the input ("-i ...",
// with its format options), `output_args` may ask for a layout or a rate
// ("-ac 1 -ar 44100") or be empty.
bool decode_audio_s16(const std::string &input_args, const std::string &output_args, const std::string &pcm_path,
                      std::vector<int16_t> *samples);

// The power of `freq` in x[from, from + n) sampled at `rate`.
double goertzel_power(const std::vector<int16_t> &x, size_t from, size_t n, double freq, int rate);

struct ToneCheck {
    double peak_hz = 0;        // the strongest frequency, to 0.5 Hz
    double tone_fraction = 0;  // share of the window's energy at the peak
    double rms = 0;            // the window's level (full scale 32767)
};

// Looks at the mono samples x[from, from + n): all zero when the window is
// not inside x.
ToneCheck analyse_tone(const std::vector<int16_t> &x, int rate, size_t from, size_t n);

}  // namespace qorv::test
