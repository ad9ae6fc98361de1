#include "xdq_rules.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace extgate::xdq {

int64_t SdkChannel(int32_t channel_index)
{
    if (channel_index < 0 || channel_index > 20000000) return -1;
    return static_cast<int64_t>(channel_index + 1) * 100 + 1;
}

uint64_t PtzSpeedStep(int32_t value)
{
    int64_t v = std::llabs(static_cast<int64_t>(value));
    if (v > 255) v = 255;
    return static_cast<uint64_t>(v * 10 / 255 + 1);
}

QlpuPtzControl PtzMoveRecord(uint64_t channel, int32_t pan_left, int32_t tilt_up, int32_t zoom_in)
{
    QlpuPtzControl r{};
    r.channel = channel;
    if (pan_left != 0) {
        if (pan_left > 0)
            r.code = tilt_up > 0 ? PTZ_LEFT_UP : tilt_up < 0 ? PTZ_LEFT_DOWN : PTZ_LEFT;
        else
            r.code = tilt_up > 0 ? PTZ_RIGHT_UP : tilt_up < 0 ? PTZ_RIGHT_DOWN : PTZ_RIGHT;
        r.param1 = 2;
        r.param2 = PtzSpeedStep(pan_left);
    } else if (tilt_up != 0) {
        r.code = tilt_up > 0 ? PTZ_UP : PTZ_DOWN;
        r.param1 = 2;
        r.param2 = PtzSpeedStep(tilt_up);
    }
    if (zoom_in != 0) {
        r.code = zoom_in > 0 ? PTZ_ZOOM_IN : PTZ_ZOOM_OUT;
        r.param1 = 2;
        r.param2 = PtzSpeedStep(zoom_in);
    }
    return r;
}

QlpuPtzControl PtzFocusIrisRecord(uint64_t channel, int32_t focus_far, int32_t iris_open)
{
    QlpuPtzControl r{};
    r.channel = channel;
    if (focus_far != 0) {
        r.code = focus_far > 0 ? PTZ_FOCUS_FAR : PTZ_FOCUS_NEAR;
        r.param1 = 2;
        r.param2 = PtzSpeedStep(focus_far);
    }
    if (iris_open != 0) r.code = iris_open > 0 ? PTZ_IRIS_OPEN : PTZ_IRIS_CLOSE;
    return r;
}

QlpuPtzControl PtzZoomZoneRecord(uint64_t channel, int32_t cmd, int32_t x, int32_t y, int32_t w, int32_t h)
{
    auto clamp = [](int32_t v, int32_t lo, int32_t hi) { return std::min(std::max(v, lo), hi); };
    const double X = clamp(x, -2047, 2047) + 2047.0;
    const double Y = 2047.0 - clamp(y, -2047, 2047);
    const double W = clamp(w, 0, 4094), H = clamp(h, 0, 4094);
    auto cut = [](double v, double max) {
        // Truncated toward zero like the camera's own arithmetic, then
        // kept on its grid.
        long t = static_cast<long>(v);
        return static_cast<uint64_t>(std::min<long>(std::max<long>(t, 0), static_cast<long>(max)));
    };
    const uint64_t top = cut((Y - H * 0.5) * 288 / 4094, 288);
    const uint64_t bottom = cut((Y + H * 0.5) * 288 / 4094, 288);
    const uint64_t left = cut((X - W * 0.5) * 352 / 4094, 352);
    const uint64_t right = cut((X + W * 0.5) * 352 / 4094, 352);
    auto corner = [](uint64_t vertical, uint64_t horizontal) { return (vertical & 0xFFFF) | ((horizontal & 0xFFFF) << 16); };
    QlpuPtzControl r{};
    r.channel = channel;
    r.code = PTZ_ZONE;
    if (cmd == 192) {
        r.param1 = corner(top, left);
        r.param2 = corner(bottom, right);
    } else {
        r.param1 = corner(bottom, right);
        r.param2 = corner(top, left);
    }
    return r;
}

std::string AlarmWord(int32_t t)
{
    switch (t) {
    case 2: return "disk_storage_full";
    case 3: return "video_lost";
    case 4: return "motion_detection";
    case 6: return "video_cover_detect";
    case 9: return "high_temperature";
    case 11: return "over_line_alarm";
    case 15: return "region_invasion_alarm";
    case 16: return "linger_alarm";
    case 17: return "unattended_baggage_detect";
    case 104: return "quick_move_detect";
    case 404: return "retrograde_detect";
    default: return std::string();
    }
}

int32_t RealPlayErrorEvent(int e)
{
    int detail = 4;
    if (e == 10015)
        detail = 1;
    else if (e == 15 || e == 10109)
        detail = 5;
    else if (e == 10114)
        detail = 7;
    return 0x10000 + detail;
}

int SdkLogLevel(int level)
{
    if (level == 0 || level == 1) return 2;
    if (level == 3) return 1;
    return 0;
}

int32_t AudioCodecOfSdkType(int32_t t)
{
    switch (t) {
    case 0:
    case 20: return 2;
    case 8:
    case 19: return 1;
    case 37: return 3;
    default: return 0;
    }
}

int32_t TalkCodecOfEncodeMode(int32_t m)
{
    if (m == 8 || m == 19) return 1;
    if (m == 37) return 3;
    return 2;
}

int32_t UsableSampleRate(int32_t hz)
{
    switch (hz) {
    case 8000:
    case 11025:
    case 12000:
    case 16000:
    case 22050:
    case 24000:
    case 32000:
    case 44100:
    case 48000: return hz;
    default: return 8000;
    }
}

int32_t TalkRateOfCode(int32_t code)
{
    static const int32_t rates[] = {8000, 12000, 16000, 24000, 48000, 22050, 32000, 44100};
    return code >= 0 && code < 8 ? rates[code] : 8000;
}

uint64_t AudioTimestampMs(uint64_t samples, int32_t sample_rate)
{
    if (sample_rate <= 0) sample_rate = 8000;
    // Split to keep the product within 64 bits for any sample count.
    const uint64_t r = static_cast<uint64_t>(sample_rate);
    return samples / r * 1000 + samples % r * 1000 / r;
}

std::string FieldText(const char *field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

std::string FileNameSafe(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (out.size() >= 64) break;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || (c == '.' && !out.empty());
        out.push_back(ok ? c : '_');
    }
    return out.empty() ? std::string("_") : out;
}

}  // namespace extgate::xdq
