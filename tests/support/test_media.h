// Real media for tests: H.264 video, AAC audio and G.711 A-law audio made at
// test time with the system's ffmpeg (lavfi test sources), cached in the
// build tree, and cut into the frames a device would send: H.264 access
// units, ADTS frames and fixed blocks of G.711 samples, each with a
// timestamp in milliseconds.
//
// Threads: every function may be called from any thread; generation and the
// in-process cache are guarded by one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qorv::test {

enum class MediaKind {
    H264,
    AAC,
    G711A,
    H265,
};

struct MediaFrame {
    MediaKind kind = MediaKind::H264;
    std::vector<uint8_t> data;   // Annex-B access unit, ADTS frame (header included) or G.711 block
    uint64_t timestamp_ms = 0;   // from 0, in presentation order
    bool key = false;            // H.264: the access unit holds an IDR slice (and SPS/PPS)
};

struct H264Params {
    int width = 320;
    int height = 240;
    int fps = 25;
    int gop = 25;                // an IDR every `gop` frames, nothing in between
    int duration_ms = 4000;
    int slices = 1;              // slices (H.265: slice segments) per picture
};

struct AacParams {
    int sample_rate = 16000;
    int channels = 1;
    int bitrate = 32000;
    int duration_ms = 4000;
};

struct G711Params {
    int sample_rate = 8000;
    int duration_ms = 4000;
    int block_ms = 40;           // samples per block = sample_rate * block_ms / 1000
};

// How access units are cut.  By default the access unit delimiters (which
// libx264 is asked to write so that access units can be found reliably) are
// dropped, so a key frame starts with its SPS the way devices send it.
struct H264CutOptions {
    bool keep_aud = false;
    // Rewrite every 3-byte start code as 00 00 00 01.  Off by default:
    // libx264 mixes 3- and 4-byte start codes and consumers must cope.
    bool four_byte_start_codes = false;
};

// Elementary-stream files, made once and then reused from
// <build>/test_media/.  Return the path, or "" when ffmpeg failed.
std::string make_h264_file(const H264Params &p = H264Params());
std::string make_aac_file(const AacParams &p = AacParams());
std::string make_g711a_file(const G711Params &p = G711Params());

// One NAL unit inside an Annex-B buffer.
struct NalUnit {
    size_t start = 0;            // offset of its start code
    size_t start_code_len = 0;   // 3 or 4
    size_t offset = 0;           // offset of the NAL header byte
    size_t size = 0;             // bytes from the NAL header to the next start code (or the end)
    int type = 0;                // nal_unit_type (low 5 bits of the header)
};

// Every NAL unit of an Annex-B buffer (3- and 4-byte start codes).
std::vector<NalUnit> h264_nal_units(const uint8_t *data, size_t len);

// Cuts an Annex-B elementary stream into access units.  A new access unit
// starts at an access unit delimiter, or at an SPS, PPS or SEI, or at a slice
// whose first_mb_in_slice is 0, once the current unit already holds a slice.
// Timestamps are frame index * 1000 / fps (the stream has no B frames).
std::vector<MediaFrame> split_h264_access_units(const std::vector<uint8_t> &es, int fps,
                                                const H264CutOptions &opt = H264CutOptions());

// Fields of an ADTS header that the tests need.
struct AdtsHeader {
    int protection_absent = 1;
    int profile = 0;             // audio object type - 1
    int sample_rate_index = 0;
    int sample_rate = 0;         // 0 for a reserved index
    int channels = 0;
    int frame_length = 0;        // header included
    int header_length = 0;       // 7, or 9 with a CRC
    int raw_blocks = 1;          // number_of_raw_data_blocks_in_frame + 1
};

// Reads one ADTS header at `data`; false when the sync word, the layer, the
// sample rate index or the frame length (at least the header, at most the
// bytes present) is wrong.
bool parse_adts_header(const uint8_t *data, size_t len, AdtsHeader *out);

// One ADTS frame without CRC around `raw`: profile (audio object type - 1),
// sampling-frequency index and channel configuration as given.
std::vector<uint8_t> make_adts_frame(int profile, int sample_rate_index, int channels, const std::vector<uint8_t> &raw);

// Cuts an ADTS stream into its frames; each frame's timestamp is
// samples so far * 1000 / sample rate (1024 samples per raw block).  Returns
// an empty list when the stream is not a clean sequence of ADTS frames.
std::vector<MediaFrame> split_adts_frames(const std::vector<uint8_t> &es);

// Cuts raw A-law samples into blocks of `block_ms`; a shorter tail is dropped.
std::vector<MediaFrame> split_g711_blocks(const std::vector<uint8_t> &samples, int sample_rate,
                                          int block_ms);

// Made, cut and cached in memory: the usual way tests get media.
// An empty list means ffmpeg failed (the caller should fail the test).
const std::vector<MediaFrame> &h264_frames(const H264Params &p = H264Params(),
                                           const H264CutOptions &opt = H264CutOptions());
const std::vector<MediaFrame> &aac_frames(const AacParams &p = AacParams());
const std::vector<MediaFrame> &g711a_frames(const G711Params &p = G711Params());

// H.265 video made with libx265 (access unit delimiters, parameter sets
// repeated before every IDR, no B frames), cut at its delimiters, which are
// dropped.  `key` marks access units with an IDR slice.  Timestamps as for
// H.264.
std::string make_h265_file(const H264Params &p = H264Params());
const std::vector<MediaFrame> &h265_frames(const H264Params &p = H264Params());

// Video and audio merged by timestamp (video first on equal timestamps).
// With `audio_lead_ms` the audio goes that much earlier than the video of
// the same time (a device whose audio runs ahead; negative: behind).
std::vector<MediaFrame> interleave(const std::vector<MediaFrame> &video, const std::vector<MediaFrame> &audio,
                                   int64_t audio_lead_ms = 0);

// Zuq frame types for a media frame: 250 key frame, 251 other video,
// 249 audio.
int zuq_frame_type(const MediaFrame &f);

// What a Zuq key frame and audio frame announce about the stream.
struct ZuqStreamInfo {
    int video_codec = 1;         // 1 H.264
    int fps = 25;
    int width = 320;
    int height = 240;
    int audio_codec = 4;         // 1 G.711 A-law, 4 AAC
    int channels = 1;
    int sample_rate = 16000;     // carried truncated to 8 bits, as producers do
    int bit_width = 16;
};

// Packs one frame as a Zuq frame (header, blocks, data); empty on failure.
// With `encrypted_len` >= 0 the frame carries the encryption block with that
// length (key frames and audio frames only).
std::vector<uint8_t> make_zuq_frame(const MediaFrame &f, const ZuqStreamInfo &info, int encrypted_len = -1);

// The same as a whole Tolm frame message (0x0102: 6-byte header, then the
// packed frame); empty on failure.
std::vector<uint8_t> make_tolm_frame_message(const MediaFrame &f, const ZuqStreamInfo &info,
                                             int encrypted_len = -1);

}  // namespace qorv::test
