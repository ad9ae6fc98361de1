// The output operations a fragmented-MP4 writer is given by its owner.
// Each takes the owner's opaque parameter first and returns 0 on success or
// a positive error number (tell returns the position).
#pragma once

#include <cstdint>

struct mov_buffer_t {
    int (*read)(void *param, void *data, uint64_t bytes);
    int (*write)(void *param, const void *data, uint64_t bytes);
    int (*seek)(void *param, int64_t offset);
    int64_t (*tell)(void *param);
};
