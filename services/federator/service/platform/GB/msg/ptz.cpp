/*
 * Turns speeds and preset requests into command text through the shared encoder. Speeds out of
 * range are limited and still sent, whereas a wrong preset kind or number is logged and yields an
 * empty string, which callers have to check for.
 */
#include "ptz.h"

#include "log/log.h"
#include "manscdp/manscdp.h"

namespace federator::gb::msg {

namespace {
// Keeps the sign (the direction) and limits the magnitude to one byte.
int64_t clamp_speed(int64_t v)
{
    if (v > 255) return 255;
    if (v < -255) return -255;
    return v;
}
}  // namespace

std::string PtzParser::EncodePTZMove(int64_t pan, int64_t tilt, int64_t zoom) const
{
    return gb28181::manscdp::PTZEncodeMove(clamp_speed(pan), clamp_speed(tilt), clamp_speed(zoom));
}

std::string PtzParser::EncodePTZFi(int64_t focus, int64_t iris) const
{
    return gb28181::manscdp::PTZEncodeFi(clamp_speed(focus), clamp_speed(iris));
}

std::string PtzParser::EncodePreset(int64_t kind, int64_t presetNo) const
{
    using namespace gb28181::manscdp;
    if (kind != kPtzPresetSet && kind != kPtzPresetDelete && kind != kPtzPresetCall) {
        svc::log::Errorf("[EncodePreset] unknown preset type.");
        return {};
    }
    // Must run before the cast to unsigned below, where -1 would turn into a huge number. Both
    // ends, 0 and 255, are accepted.
    if (presetNo < 0 || presetNo > 255) {
        svc::log::Errorf("[EncodePreset] preset number %lld out of range.", static_cast<long long>(presetNo));
        return {};
    }
    return PTZEncodePreset(0, kind, static_cast<uint64_t>(presetNo));
}

const PtzParser &Ptz()
{
    static const PtzParser parser;
    return parser;
}

}  // namespace federator::gb::msg
