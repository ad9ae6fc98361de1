// The 8-byte front-end control command (16 upper-case hex digits) the
// cascade driver puts into PTZCmd, on the shared encoder.  Unlike the
// device gateway's callers, the cascade passes speeds from its HTTP API as
// they come, so a speed beyond one byte is clamped to 255 (the zoom speed
// to 15) instead of wrapping round to a slow one.
//
// Threads: stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace federator::gb::msg {

class PtzParser {
public:
    std::string EncodePTZMove(int64_t pan, int64_t tilt, int64_t zoom) const;
    std::string EncodePTZFi(int64_t focus, int64_t iris) const;
    // kind 4 stores a preset, 5 deletes it, 6 goes to it; any other kind is
    // logged and gives an empty text.  A preset number beyond one byte is
    // refused the same way (it would name another preset).
    std::string EncodePreset(int64_t kind, int64_t presetNo) const;
};

// The one instance every caller uses.
const PtzParser &Ptz();

}  // namespace federator::gb::msg
