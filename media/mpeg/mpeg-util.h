// Helpers shared by the program-stream and transport-stream code: CRC-32,
// the stream-type classifiers, the H.264/H.265 start-code, delimiter and
// key-frame finders, PES header readers and writers, the descriptor walker
// and the PES accumulator that turns PES payloads into frames.
//
// Results follow one rule: negative errno values (-22 bad input, -12 no
// memory), 0 for nothing done or more data needed, positive counts.
// Thread: no global state (the CRC table is constant); no locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpeg/mpeg-types.h"

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, no reflection, no final XOR), with
// its bytes swapped so that storing it least significant byte first gives
// the standard big-endian bytes.  Callers pass 0xFFFFFFFF as initial value.
uint32_t mpeg_crc32(uint32_t crc, const uint8_t *data, size_t len);

bool mpeg_stream_type_video(int type);
bool mpeg_stream_type_audio(int type);

// Offset of the first 00 00 01 (extended back over one preceding zero), or -1.
int h264_find_nalu(const uint8_t *p, size_t bytes);
// Offset of the first access unit delimiter's start code (extended back over
// all preceding zeros), or -1.
int find_h264_access_unit_delimiter(const uint8_t *p, size_t bytes);
int find_h265_access_unit_delimiter(const uint8_t *p, size_t bytes);
// Whether the first slice NAL of the buffer is a key frame.
bool find_h264_keyframe(const uint8_t *p, size_t bytes);
bool find_h265_keyframe(const uint8_t *p, size_t bytes);

// Reads the 5-byte PTS/DTS form; the value in 90 kHz units.
int64_t mpeg_read_timestamp(const uint8_t *p);
// Writes the 5-byte form with prefix `flag` (2, 3 or 1).
void mpeg_write_timestamp(uint8_t *p, int flag, int64_t ts);

// MPEG-2 PES header at `data` (the 00 00 01 prefix): header bytes, 0 when
// incomplete or malformed.
int pes_read_header(pes_t *pes, const uint8_t *data, size_t bytes);
// MPEG-1 form of the same.
int pes_read_mpeg1_header(pes_t *pes, const uint8_t *data, size_t bytes);
// Writes prefix, length placeholder, flags and time stamps; the header
// length, or 0 when `bytes` is too small.
int pes_write_header(const pes_t *pes, uint8_t *data, size_t bytes);

// One descriptor: the bytes it takes (all that remain when it is cut).
int mpeg_elment_descriptor(const uint8_t *data, size_t bytes);

// Adds one PES payload to the stream's accumulator and delivers the frames
// it completes.  0, or -12 when memory runs out.
int pes_packet(packet_t *pkt, pes_t *pes, const void *data, size_t size, mpeg_onpacket_t onpacket, void *param);
// Frees the accumulator's buffer.
void pes_packet_free(packet_t *pkt);
