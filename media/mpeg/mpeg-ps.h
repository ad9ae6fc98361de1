// MPEG-2 program stream (and the MPEG-1 system stream's pack and PES forms):
// a demultiplexer that turns PS bytes into elementary-stream frames and a
// multiplexer that turns one frame into one PS pack.
//
// Thread: a demultiplexer or multiplexer is used by one thread at a time
// (the worker that owns the device connection); nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpeg/mpeg-types.h"

struct ps_demuxer_t;
struct ps_muxer_t;

struct ps_muxer_func_t {
    // A buffer of at least `bytes` bytes, or null.
    void *(*alloc)(void *param, size_t bytes);
    void (*free)(void *param, void *packet);
    // One finished pack.
    int (*write)(void *param, int stream, void *packet, size_t bytes);
};

// Null when out of memory.
ps_demuxer_t *ps_demuxer_create(mpeg_onpacket_t onpacket, void *param);
int ps_demuxer_destroy(ps_demuxer_t *ps);
// Parses every complete unit of `data`.  Returns the bytes consumed: an
// incomplete pack, header or PES at the end is left unconsumed so that the
// caller can hand it in again with the bytes that follow.  Negative on a
// bad argument or when memory runs out.
int ps_demuxer_input(ps_demuxer_t *ps, const uint8_t *data, size_t bytes);
// Stream types of the known streams, in table order; how many were written.
int ps_demuxer_get_stream_info(ps_demuxer_t *ps, int *codecids, int count);

ps_muxer_t *ps_muxer_create(const ps_muxer_func_t *func, void *param);
int ps_muxer_destroy(ps_muxer_t *ps);
// The new stream's stream_id, or -1 (unknown type, 16 streams, no memory).
int ps_muxer_add_stream(ps_muxer_t *ps, int codecid, const void *extra, size_t bytes);
// Writes one pack.  0, -1 unknown stream_id, -12 no output buffer, -22 bad
// argument.  flags: MPEG_FLAG_IDR_FRAME, MPEG_FLAG_H264_H265_WITH_AUD.
int ps_muxer_input(ps_muxer_t *ps, int stream, int flags, int64_t pts, int64_t dts, const void *data, size_t bytes);

// Record readers (bytes used, 0 when incomplete or malformed) and writers
// (bytes written).
int pack_header_read(ps_pack_header_t *h, const uint8_t *data, size_t bytes);
int pack_header_write(const ps_pack_header_t *h, uint8_t *data);
int system_header_read(ps_system_header_t *h, const uint8_t *data, size_t bytes);
int system_header_write(const ps_system_header_t *h, uint8_t *data);
int psm_read(psm_t *psm, const uint8_t *data, size_t bytes);
int psm_write(const psm_t *psm, uint8_t *data);
int psd_read(psd_t *psd, const uint8_t *data, size_t bytes);
