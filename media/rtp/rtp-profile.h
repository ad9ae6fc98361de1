// The static payload types of RFC 3551 (0-34).
// Thread: read-only table.
#pragma once

#include <cstdint>

enum { RTP_TYPE_AUDIO = 1, RTP_TYPE_VIDEO = 2, RTP_TYPE_SYSTEM = 3 };

struct rtp_profile_t {
    int payload;
    int avtype;          // 1 audio, 2 video, 3 audio and video
    int channels;
    int frequency;
    char name[32];       // encoding name
};

// The entry of a static payload type, or null for reserved, unassigned and
// dynamic types.
const struct rtp_profile_t *rtp_profile_find(int payload);
