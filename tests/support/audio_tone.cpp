/*
 * Audio is checked in two stages: ffmpeg turns a source into a raw file whose bytes become a
 * vector of samples, then a window of that vector is measured. The measurement sweeps one
 * single-frequency filter over the band and relates its strongest answer to the window's total
 * energy.
 */
#include "tests/support/audio_tone.h"

#include <cmath>
#include <cstring>

#include "tests/support/test_env.h"

namespace qorv::test {

bool decode_audio_s16(const std::string &input_args, const std::string &output_args, const std::string &pcm_path,
                      std::vector<int16_t> *samples)
{
    if (samples == nullptr) return false;
    samples->clear();
    if (run_command("ffmpeg -nostdin -hide_banner -loglevel error -y " + input_args + " " + output_args +
                    " -f s16le -c:a pcm_s16le " + shell_quote(pcm_path) + " </dev/null") != 0)
        return false;
    const std::string raw = read_file(pcm_path);
    // Two bytes make one sample, so an odd last byte is dropped: 5 bytes give 2 samples.
    samples->resize(raw.size() / 2);
    if (!samples->empty()) memcpy(samples->data(), raw.data(), samples->size() * 2);
    return true;
}

// Reads x[from + i] without a bounds check; analyse_tone checks the window before it calls.
double goertzel_power(const std::vector<int16_t> &x, size_t from, size_t n, double freq, int rate)
{
    double w = 2.0 * M_PI * freq / rate;
    double c = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        double s0 = x[from + i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

ToneCheck analyse_tone(const std::vector<int16_t> &x, int rate, size_t from, size_t n)
{
    ToneCheck t;
    if (rate <= 0 || n == 0 || x.size() < from + n) return t;
    double best = -1;
    double nyquist = rate / 2.0;
    // Coarse pass in 10 Hz steps, refined below to 0.5 Hz around the winner. At rate 8000 it tries
    // 100 to 3940 Hz.
    for (double f = 100; f < nyquist - 50; f += 10) {
        double p = goertzel_power(x, from, n, f, rate);
        if (p > best) best = p, t.peak_hz = f;
    }
    double coarse = t.peak_hz;
    for (double f = coarse - 10; f <= coarse + 10; f += 0.5) {
        double p = goertzel_power(x, from, n, f, rate);
        if (p > best) best = p, t.peak_hz = f;
    }
    double energy = 0;
    for (size_t i = 0; i < n; ++i) energy += (double)x[from + i] * x[from + i];
    t.rms = std::sqrt(energy / (double)n);
    // A pure sine of amplitude A has power (A*n/2)^2 and energy n*A^2/2, which makes this about 1.
    t.tone_fraction = energy > 0 ? 2.0 * best / ((double)n * energy) : 0;
    return t;
}

}  // namespace qorv::test
