// Player kinds for the stream hub's own tests.  The hub knows no kind of its
// own; these give it rules like those of the kinds the servers bring: a
// packaged kind like playhub's RTMP players, a kind handed the frames
// themselves like its RTSP players, and an HTTP API connection, which keeps
// the stream while it is there but whose leaving tells nobody.
#pragma once

#include "stream/source.h"

namespace streamtest {

inline constexpr PlayerRules PACKAGED_PLAYER{
    .name = "packaged players",
    .takes_talk_format = true,
    .takes_vod_over = true,
    .starts_vod_transfer = true,
    .subscriber = true,
    .online_line = "packaged player told device up",
    .offline_line = "packaged player told device gone",
};

inline constexpr PlayerRules DIRECT_PLAYER{
    .name = "direct players",
    .frames_direct = true,
    .starts_vod_transfer = true,
    .subscriber = true,
    .online_line = "direct player told device up",
    .offline_line = "direct player told device gone",
};

inline constexpr PlayerRules HTTP_API_CONN{
    .name = "http api connections",
    .online_line = "http api connection told device up",
    .offline_line = "http api connection told device gone",
};

}  // namespace streamtest
