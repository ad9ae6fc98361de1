// The numbers an "onMetaData" script object of a published stream carries,
// each present only when the object has it as an AMF0 number (the RTMP
// stack reads them from its decoded AMF0 object).  What a consumer makes of
// them (units, defaults, which field feeds which code) stays with the
// consumer.
//
// Thread ownership: none; plain values.
#pragma once

#include <optional>

namespace flv {

struct FlvMetadata {
    std::optional<double> duration;
    std::optional<double> width;
    std::optional<double> height;
    std::optional<double> framerate;
    std::optional<double> videocodecid;
    std::optional<double> videodatarate;
    std::optional<double> audiocodecid;
    std::optional<double> audiodatarate;
    std::optional<double> audiosamplerate;
    std::optional<double> audiosamplesize;
};

// A metadata number as an int: truncated, clamped to the int range, 0 for
// NaN (a publisher's number is not trusted to fit).
int metadata_int(double value);

}  // namespace flv
