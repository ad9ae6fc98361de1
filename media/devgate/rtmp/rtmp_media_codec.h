// RtmpMediaCodec: turns the FLV audio, video and metadata messages a device
// publishes over RTMP into Zuq frames (Tolm message 0x0102) for the stream's
// clients.  Besides standard FLV tag bodies it takes the two forms the
// maker's devices send: H.264 NAL units that run past the end of one RTMP
// message (completed by the next video messages) and H.265 as Annex B in a
// private two-byte framing, split over several messages.
//
// AAC leaves as ADTS frames, as every other transport's AAC does: the stream's
// clients (players, packagers) read the configuration from the ADTS header of
// each frame, and the Zuq audio information carries the configuration's own
// sample rate and channels, not what the FLV tag header claims (ffmpeg marks
// every AAC tag 44 kHz stereo, whatever the stream is).
//
// Everything it buffers is bounded: an H.264 NAL unit being collected may not
// exceed kMaxAvcNaluSize, an H.265 frame (with its parameter sets) not
// kHevcFrameBufferSize; input that would overrun them is dropped with an
// error line instead of being copied.
//
// Thread: one codec per publishing connection, used by that connection's
// thread only (the server thread before hand-over, then the stream's worker).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flv/flv_publish_demuxer.h"
#include "tolm/zuq_frame.h"

namespace vrx {
class VrxAmf0Object;
}

namespace devgate {

// Result of an H.264 demux whose NAL unit continues in the next message;
// not an error.
constexpr int RTMP_CODEC_NEED_MORE = 1;

// Zuq frame type of a video frame that is neither key nor inter frame.
constexpr uint32_t RTMP_ZUQ_FRAME_OTHER = flv::kZuqFrameOther;

// Where the codec sends its frames: the publishing connection.
class RtmpMediaSink {
public:
    virtual ~RtmpMediaSink() = default;
    // One encoded Tolm message (header and payload) of the given type for
    // every client of the stream; key_frame marks a key video frame.  Takes
    // over buf (allocated with new[]) in every case.  0 or -1.
    virtual int send_to_client(char *buf, int len, bool key_frame, int type) = 0;
};

// The shared publish demuxer with devgate's rules: every video frame and
// every audio tag leaves as a Zuq frame for the stream's clients.
class RtmpMediaCodec : public flv::PublishDemuxer {
public:
    static constexpr int kMaxAvcNaluSize = 4 * 1024 * 1024;
    static constexpr int kHevcFrameBufferSize = 1048576;
    static constexpr int kAvcPrefixCapacity = 512;

    // devgate's limits, log texts and rules for the shared demuxer.
    static flv::PublishDemuxPolicy policy();

    RtmpMediaCodec(RtmpMediaSink *sink, int log_handle);
    ~RtmpMediaCodec() override;
    RtmpMediaCodec(const RtmpMediaCodec &) = delete;
    RtmpMediaCodec &operator=(const RtmpMediaCodec &) = delete;

    // "onMetaData" object (not owned).  0.
    virtual int metadata_demux(vrx::VrxAmf0Object *metadata);
    // Each takes one RTMP message body and its timestamp in ms: 0 (done or
    // ignored), -1 (-2 for H.265 frame data before any parameter sets) on
    // failure, RTMP_CODEC_NEED_MORE for an H.264 NAL unit to be continued.
    // The body may be changed in place.
    virtual int audio_aac_demux(char *data, int size, int64_t timestamp);
    virtual int audio_pcm_demux(char *data, int size, int64_t timestamp);
    virtual int video_avc_demux(char *data, int size, int64_t timestamp);
    virtual int video_hevc_demux(char *data, int size, int64_t timestamp);

    // ---- what the codec learnt ----
    double duration() const { return m_duration; }
    double frame_rate() const { return m_frame_rate; }
    void set_frame_rate(double fps) { m_frame_rate = fps; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    int video_codec_id() const { return m_video_codec_id; }
    int audio_codec_id() const { return m_audio_codec_id; }
    int aac_sample_rate_index() const { return m_aac_sample_rate; }
    int aac_channels() const { return m_aac_channels; }
    // Sample rate (Hz) of the stored AudioSpecificConfig, 0 without one.
    int aac_sample_rate_hz() const { return m_aac_rate_hz; }
    // Whether raw AAC frames are sent behind an ADTS header (the stored
    // configuration has an ADTS form).
    bool aac_sent_as_adts() const { return m_aac_adts; }
    uint8_t aac_profile() const { return m_aac_profile; }
    uint8_t avc_profile() const { return m_avc_profile; }
    uint8_t avc_level() const { return m_avc_level; }
    int nalu_length_size() const { return m_nalu_length_size_minus_one + 1; }
    bool metadata_seen() const { return m_metadata_seen; }
    const ZuqEncodeInfo &encode_info() const { return m_info; }
    const std::string &sps() const { return m_sps; }
    const std::string &pps() const { return m_pps; }
    const std::string &video_sequence_header() const { return m_video_sh; }
    const std::string &aac_config() const { return m_aac_config; }
    // Bytes of an H.264 NAL unit or H.265 frame being collected (0: none).
    int collected_length() const { return m_collected; }

protected:
    int on_video_frame(uint32_t frame_type, const uint8_t *data, int len, int64_t timestamp) override;
    void read_metadata_audio(const flv::FlvMetadata &md) override;
    void apply_metadata_audio() override;
    void log_picture_change(int new_width, int new_height) override;
    void log_video_info(int new_width, int new_height) override;

private:
    int send_frame(uint32_t frame_type, const unsigned char *data, int len, int64_t timestamp);
    // The first byte of an audio tag: keeps its sound format (returned) and
    // takes the channel count and sample size from it.
    int read_audio_tag_head(uint8_t b0);
    // Reads the stored AudioSpecificConfig into the fields below; false when
    // it is not one.
    bool parse_aac_config();
    // The configuration's sample rate and channels into the Zuq audio
    // information (a no-op without a configuration).
    void apply_aac_config();
    int send_aac_frame(const char *raw, int len, int64_t timestamp);

    RtmpMediaSink *m_sink;

    // AAC sampling-frequency index, shared with the metadata audio sample
    // size (as the devices' players expect).
    int m_aac_sample_rate = 0;
    int m_audio_sample_rate = 0;
    uint8_t m_aac_profile = 0;
    std::string m_aac_config;
    // What the stored configuration says: the core sample rate (Hz) and its
    // index, the channel configuration, the ADTS profile (object type - 1).
    int m_aac_rate_hz = 0;
    int m_aac_freq_index = 0;
    int m_aac_channel_config = 0;
    int m_adts_profile = 0;
    bool m_aac_adts = false;
    // ADTS header and raw frame of the AAC frame being sent.
    std::vector<unsigned char> m_aac_frame;
};

}  // namespace devgate
