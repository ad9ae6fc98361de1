// The video parameter sets of a key frame: SPS and PPS (H.264) or VPS, SPS
// and PPS (H.265), found by their start codes wherever they stand in the
// access unit (behind delimiters or SEI too), copied out each behind a
// 00 00 00 01 start code in the order found.
//
// Plain functions; nothing is kept or logged.  Thread ownership: none.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Codec numbers of the stream hubs.
enum {
    VIDEO_EXTRADATA_H264 = 1,
    VIDEO_EXTRADATA_H265 = 2,
};

#ifdef __cplusplus
extern "C" {
#endif

// `out_len` in: the capacity of out; on success: the bytes written.
// 0, or -1: missing arguments, a frame of 4 bytes or less, a capacity of 12
// or less, another codec, a parameter set missing, or a result longer than
// the capacity (out and out_len untouched then).
int find_video_extradata(int codec, const uint8_t *data, int len, uint8_t *out, int *out_len);
int find_avc_extradata(const uint8_t *data, int len, uint8_t *out, int *out_len);
int find_hevc_extradata(const uint8_t *data, int len, uint8_t *out, int *out_len);

#ifdef __cplusplus
}
#endif
