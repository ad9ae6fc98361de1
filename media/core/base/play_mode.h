// The mode of a play session, read once from the text that names it (a
// token's or description's "play_mode", a play URL's path, a handshake's
// mode field) and compared as this value from then on.  The text itself
// stays with whoever logs it or sends it on.
#pragma once

#include <cstdint>
#include <string_view>

// `other` is any text that names none of the modes served.
enum class PlayMode : uint8_t { live, vod, down, talk, other };

// The mode `text` names: "live", "vod", "down", "talk"; with
// `download_alias` also "download" for a download (what some clients call
// it; tokens say "down").  Anything else is `other`.
constexpr PlayMode play_mode_of(std::string_view text, bool download_alias = false)
{
    if (text == "live") return PlayMode::live;
    if (text == "vod") return PlayMode::vod;
    if (text == "down") return PlayMode::down;
    if (text == "talk") return PlayMode::talk;
    if (download_alias && text == "download") return PlayMode::down;
    return PlayMode::other;
}

// A recording the device plays back: a playback or a download.
constexpr bool play_mode_is_recording(PlayMode m) { return m == PlayMode::vod || m == PlayMode::down; }
