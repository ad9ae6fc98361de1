// The FLV muxer: elementary-stream input to the data part of FLV tags.
//
// AAC ADTS frames become audio tags, H.264 and H.265 Annex-B access units
// video tags, a metadata record the onMetaData script tag.  Each codec's
// sequence header (decoder configuration) is emitted once before the first
// frame of that codec, and again after flv_muxer_reset.  Every tag's data
// goes to the handler given at creation, which wraps it into a whole FLV
// tag; the data is valid only during the call.
//
// H.265 video tags carry the codec id 12 that this system's own players
// read; standard FLV players know no H.265 codec id.
//
// Thread ownership: a muxer belongs to one packer and is used by the worker
// thread that owns its stream; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>

// FLV tag types and the format codes handed to the handler with them.
enum {
    FLV_TYPE_AUDIO = 8,
    FLV_TYPE_VIDEO = 9,
    FLV_TYPE_SCRIPT = 18,
};
enum {
    FLV_AUDIO_ASC = 0x100,   // AAC sequence header
    FLV_AUDIO_AAC = 0xA0,    // AAC raw frame (10 << 4)
    FLV_VIDEO_AVCC = 0x200,  // AVC sequence header
    FLV_VIDEO_H264 = 7,
    FLV_VIDEO_HVCC = 0x201,  // HEVC sequence header
    FLV_VIDEO_H265 = 12,
    FLV_SCRIPT_METADATA = 18,
};
// "Not enough memory", as the C library numbers it.
constexpr int FLV_MUXER_ENOMEM = 12;
// Largest onMetaData data written.
constexpr size_t FLV_MUXER_METADATA_MAX = 1024;

typedef int (*flv_muxer_handler)(void *param, int type, int format, const void *data, size_t bytes,
                                 uint32_t timestamp);

struct flv_metadata_t {
    int audiocodecid = 0;
    double audiodatarate = 0;  // kbit/s
    int audiosamplerate = 0;
    int audiosamplesize = 0;
    int stereo = 0;
    int videocodecid = 0;
    double videodatarate = 0;  // kbit/s
    double framerate = 0;
    int width = 0;
    int height = 0;
    double duration = 0;  // seconds; written only above 0.0001
};

struct flv_muxer_t;

flv_muxer_t *flv_muxer_create(flv_muxer_handler handler, void *param);
void flv_muxer_destroy(flv_muxer_t *muxer);
// Both sequence headers go out again before the next frame of their codec.
int flv_muxer_reset(flv_muxer_t *muxer);
// One ADTS frame: 0 or the handler's result, FLV_MUXER_ENOMEM, -1 for an
// unreadable header.
int flv_muxer_aac(flv_muxer_t *muxer, const void *data, size_t bytes, uint32_t pts, uint32_t dts);
// One Annex-B access unit: 0 (also when held back until the parameter sets
// have been seen) or the handler's result, FLV_MUXER_ENOMEM when nothing
// could be converted, -1 when the decoder configuration cannot be written.
int flv_muxer_avc(flv_muxer_t *muxer, const void *data, size_t bytes, uint32_t pts, uint32_t dts);
int flv_muxer_hevc(flv_muxer_t *muxer, const void *data, size_t bytes, uint32_t pts, uint32_t dts);
// The onMetaData script data; -1 for a null record.
int flv_muxer_metadata(flv_muxer_t *muxer, const flv_metadata_t *metadata);

// NAL-unit input: one NAL unit without start code per call.  Parameter sets
// are kept for the sequence header and not sent; the other units collect
// until a picture's slice (H.264 types 1 to 5, H.265 types below 32) ends
// the access unit, which then goes out as one tag.  Results as for the
// access-unit input; -1 for a parameter set that cannot be stored.
int flv_muxer_h264_nalu(flv_muxer_t *muxer, const void *nalu, size_t bytes, uint32_t pts, uint32_t dts);
int flv_muxer_hevc_nalu(flv_muxer_t *muxer, const void *nalu, size_t bytes, uint32_t pts, uint32_t dts);

// A minimal FLV file writer: the file header (audio and video flags), each
// tag as given, and the end-of-sequence tag on destroy.
struct flv_writer_t;
// Creates or truncates the file; null when it cannot be opened or written.
flv_writer_t *flv_writer_create(const char *path);
// One tag (type masked to 5 bits, data of at most 2^24 - 1 bytes); 0, or
// non-zero once the file has seen a write error (-1 for a refused tag).
int flv_writer_input(flv_writer_t *writer, int type, const void *data, size_t bytes, uint32_t timestamp);
// Writes the end-of-sequence tag and closes the file; null is allowed.
void flv_writer_destroy(flv_writer_t *writer);

// Writes the onMetaData script data into out[0, size): its length, or 0
// when it does not fit.  (flv_muxer_metadata's body; tests read it.)
size_t flv_write_metadata(const flv_metadata_t *metadata, uint8_t *out, size_t size);
