// Fragmented-MP4 writer: timestamped samples of a few tracks (H.264 or
// H.265 video, AAC audio) become an initialisation segment (ftyp, moov) and
// media segments (styp, one sidx per track, moof, mdat) of the ISO base
// media file format.
//
// Every byte goes through the owner's four output operations; the writer
// seeks back to patch box sizes, always to a position it wrote within the
// same call, so the owner may take the bytes of a call and restart its sink
// at position 0 before the next one.
//
// Thread ownership: none inside; a writer is driven by one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mov/mov-buffer.h"

struct fmp4_writer_t;

// Segment option: every media segment starts with "styp" and carries sidx.
#define MOV_FLAG_SEGMENT 0x00000002

// Makes a writer over the output operations (copied); null when memory is
// short.
fmp4_writer_t *fmp4_writer_create(const struct mov_buffer_t *buffer, void *param, int flags);
// Writes the pending samples out as one more fragment, then frees.
void fmp4_writer_destroy(fmp4_writer_t *writer);

// Index of the new track, or -12.  object 0x21 (H.264) or 0x23 (H.265)
// with its decoder configuration record.
int fmp4_writer_add_video(fmp4_writer_t *writer, uint8_t object, int width, int height, const void *extra_data,
                          size_t extra_data_size);
// Index of the new track, or -12.  object 0x40 (AAC) with its
// AudioSpecificConfig.
int fmp4_writer_add_audio(fmp4_writer_t *writer, uint8_t object, int channel_count, int bits_per_sample,
                          int sample_rate, const void *extra_data, size_t extra_data_size);

// One sample: pts and dts in ms; flags bit 1 marks a key frame (a video key
// frame first writes the pending samples as a fragment).  Video data is one
// access unit of length-prefixed NAL units, AAC one raw frame.
// 0, -2 (no such track) or -12.
int fmp4_writer_write(fmp4_writer_t *writer, int track, const void *data, size_t bytes, int64_t pts, int64_t dts,
                      int flags);
// The initialisation segment of the tracks present; the latched output result.
int fmp4_writer_init_segment(fmp4_writer_t *writer);
// The pending samples as a fragment, ending the media segment; the latched
// output result.
int fmp4_writer_save_segment(fmp4_writer_t *writer);
