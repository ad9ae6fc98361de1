// MPEG-2 transport stream: PAT, PMT and SDT sections, a demultiplexer that
// turns 188-byte packets into elementary-stream frames and a multiplexer
// that cuts frames into packets (with PAT/PMT every 400 ms and a PCR on the
// PCR stream).
//
// Thread: a demultiplexer or multiplexer is used by one thread at a time;
// nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpeg/mpeg-types.h"

#define TS_PACKET_SIZE 188

struct ts_demuxer_t;
struct mpeg_ts_t;

struct mpeg_ts_func_t {
    void *(*alloc)(void *param, size_t bytes);
    void (*free)(void *param, void *packet);
    int (*write)(void *param, const void *packet, size_t bytes);
};

int pat_read(pat_t *pat, const uint8_t *data, size_t bytes);
int pat_write(const pat_t *pat, uint8_t *data);
pmt_t *pat_find(pat_t *pat, uint16_t pn);
int pmt_read(pmt_t *pmt, const uint8_t *data, size_t bytes);
int pmt_write(const pmt_t *pmt, uint8_t *data);
int sdt_read(pat_t *pat, const uint8_t *data, size_t bytes);
// 6 bytes: the PCR (27 MHz) as base and extension.
int pcr_write(uint8_t *data, int64_t pcr);

ts_demuxer_t *ts_demuxer_create(mpeg_onpacket_t onpacket, void *param);
int ts_demuxer_destroy(ts_demuxer_t *ts);
// One 188-byte packet: 0, or negative (bad argument, no memory).
int ts_demuxer_input(ts_demuxer_t *ts, const uint8_t *data, size_t bytes);
// Delivers the last access unit of every H.264/H.265 stream.
int ts_demuxer_flush(ts_demuxer_t *ts);
int ts_demuxer_getservice(ts_demuxer_t *ts, int program, char *provider, int nprovider, char *name, int nname);

mpeg_ts_t *mpeg_ts_create(const mpeg_ts_func_t *func, void *param);
int mpeg_ts_destroy(mpeg_ts_t *ts);
// The new stream's PID, -1 after 4 streams, -12 when the info cannot be kept.
int mpeg_ts_add_stream(mpeg_ts_t *ts, int codecid, const void *extra, size_t bytes);
// 0, -2 unknown PID.  flags: MPEG_FLAG_IDR_FRAME, MPEG_FLAG_H264_H265_WITH_AUD.
int mpeg_ts_write(mpeg_ts_t *ts, int pid, int flags, int64_t pts, int64_t dts, const void *data, size_t bytes);
// PAT and PMT go out with the next write.
int mpeg_ts_reset(mpeg_ts_t *ts);
