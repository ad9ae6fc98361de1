// Player kinds for the stream hub's own tests.  The hub knows no kind of its
// own; these give it the rules of the kinds the servers bring: a packaged
// kind like playhub's RTMP players, a kind handed the frames themselves like
// its RTSP players, and an HTTP API connection, which keeps the stream while
// it is there but whose leaving tells nobody.
#pragma once

#include "stream/source.h"

namespace streamtest {

inline constexpr PlayerRules PACKAGED_PLAYER{
    .name = "m_rtmp_players",
    .frames_direct = false,
    .takes_talk_format = true,
    .takes_vod_over = true,
    .starts_vod_transfer = true,
    .subscriber = true,
    .online_line = "notify_client_device_online RtmpPlayerConnection",
    .offline_line = "source delete tolm connection, notify rtmp player",
};

inline constexpr PlayerRules DIRECT_PLAYER{
    .name = "m_rtsp_players",
    .frames_direct = true,
    .takes_talk_format = false,
    .takes_vod_over = false,
    .starts_vod_transfer = true,
    .subscriber = true,
    .online_line = "notify_client_device_online RtspPlayerConnection",
    .offline_line = "source delete rtmp connection, notify rtsp player",
};

inline constexpr PlayerRules HTTP_API_CONN{
    .name = "m_tolm_https",
    .frames_direct = false,
    .takes_talk_format = false,
    .takes_vod_over = false,
    .starts_vod_transfer = false,
    .subscriber = false,
    .online_line = "notify_client_device_online TolmConnHttpd",
    .offline_line = "source delete tolm connection, notify httpd",
};

}  // namespace streamtest
