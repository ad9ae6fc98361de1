// The mode of a play session, read once from the text that names it (a
// request's "play_mode", a route, a stored session, a Tolm handshake) and
// compared as this value from then on.  Whoever sends the mode on or logs
// it writes its text (PlayModeText), or keeps the text it was given when
// that may name no mode.
#pragma once

#include <cstdint>
#include <string_view>

namespace svc {

// `other` is any text that names none of the modes.
enum class PlayMode : uint8_t { live, vod, down, talk, other };

// The mode `text` names: "live", "vod", "down" (a download) or "talk";
// anything else is `other`.
constexpr PlayMode ParsePlayMode(std::string_view text)
{
    if (text == "live") return PlayMode::live;
    if (text == "vod") return PlayMode::vod;
    if (text == "down") return PlayMode::down;
    if (text == "talk") return PlayMode::talk;
    return PlayMode::other;
}

// The wire text of a mode; "" for `other`.
constexpr const char *PlayModeText(PlayMode mode)
{
    switch (mode) {
    case PlayMode::live: return "live";
    case PlayMode::vod: return "vod";
    case PlayMode::down: return "down";
    case PlayMode::talk: return "talk";
    case PlayMode::other: break;
    }
    return "";
}

// A recording the device plays back: a playback or a download.
constexpr bool IsRecording(PlayMode mode) { return mode == PlayMode::vod || mode == PlayMode::down; }

}  // namespace svc
