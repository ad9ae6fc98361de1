// The payload demuxer of a publishing RTMP connection: reads the FLV audio
// and video tag bodies (and an onMetaData object) that a client publishes.
//
// Its job in playhub is talk: published audio (AAC, G.711 A-law or mu-law,
// linear PCM) is converted to the device's talk format by the audio
// transcoder and handed on as Zuq audio frames inside Tolm frame messages
// (type 0x0102).  Published H.264 and H.265 video is parsed and checked (the
// sequence header kept, the picture size read from the SPS) but no video
// frame is passed on.
//
// Metadata and video are read by the shared publish demuxer
// (flv/flv_publish_demuxer.h) over the FLV tag parser, which checks
// everything a client sends against the bytes present; the NAL
// unit lengths of published video come from the client, so a NAL unit that
// continues into the next tag is reassembled only up to
// RTMP_DEMUX_MAX_NAL_SIZE bytes, and the reassembly buffer is never written
// past its end.
//
// Thread ownership: created and deleted with its connection and used only by
// the worker thread that owns that connection; it takes no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "flv/flv_publish_demuxer.h"
#include "tolm/zuq_frame.h"

class G711AccTranscoderManager;
namespace vrx {
class VrxAmf0Object;
}

// A video NAL unit needs the next tag to be complete.
constexpr int RTMP_DEMUX_NEED_MORE_DATA = 0x70000001;
// Longest published H.264 NAL unit that is reassembled across tags.
constexpr int RTMP_DEMUX_MAX_NAL_SIZE = 4 * 1024 * 1024;
// Capacity of the H.265 reassembly buffer.
constexpr int RTMP_DEMUX_HEVC_BUFFER_SIZE = 1048576;
// Output room for the talk frames of one audio tag.
constexpr int RTMP_DEMUX_TALK_BUFFER_SIZE = 4096;

// Where the demuxer sends the Tolm frame messages it makes: the connection
// that owns it.  The bytes stay the caller's; the receiver copies what it
// keeps.
// Thread ownership: the connection's worker thread.
class RtmpTalkSink {
public:
    virtual ~RtmpTalkSink() = default;
    // (message bytes, length, unused flag, Tolm message type)
    virtual int send_to_dev(char *data, int len, int flag, int tag) = 0;
};

// The shared publish demuxer with playhub's rules: audio is transcoded for
// the device's talk, video is parsed and checked and not passed on.
class RtmpMediaCodec : public flv::PublishDemuxer {
public:
    // playhub's limits, log texts and rules for the shared demuxer.
    static flv::PublishDemuxPolicy policy();

    RtmpMediaCodec(RtmpTalkSink *conn, int log_handle);
    ~RtmpMediaCodec() override;
    RtmpMediaCodec(const RtmpMediaCodec &) = delete;
    RtmpMediaCodec &operator=(const RtmpMediaCodec &) = delete;

    // Each demux operation takes a tag body (without the FLV tag header),
    // its length and the message timestamp in ms: 0 on success, negative on
    // error, RTMP_DEMUX_NEED_MORE_DATA when a video NAL unit waits for more.
    // A null body or a length of 0 or less gives 0 at once.
    virtual int metadata_demux(vrx::VrxAmf0Object *metadata);
    virtual int audio_aac_demux(char *data, int size, unsigned long timestamp);
    virtual int audio_pcm_demux(char *data, int size, unsigned long timestamp);
    virtual int video_avc_demux(char *data, int size, unsigned long timestamp);
    virtual int video_hevc_demux(char *data, int size, unsigned long timestamp);
    // The device's talk format: audio codec, sample rate (Hz), channels; the
    // fourth argument is not used.  A value of 0 or less (the device did not
    // say) keeps the current one.
    virtual int set_talk_info(int audio_codec, int sample_rate, int channels, int unused);

    // Sample rate in Hz to the Zuq sample-rate index (2 for an unknown rate).
    static int get_sample_rate_index(int sample_rate);

    // ---- state, for the connection and tests ----
    const ZuqEncodeInfo &get_published_info() const { return m_info; }
    const ZuqEncodeInfo &get_talk_info() const { return m_talk_info; }
    int get_sample_rate() const { return m_sample_rate; }
    int get_aac_channels() const { return m_aac_channels; }
    int get_sound_format() const { return m_sound_format; }
    int get_video_codec_id() const { return m_video_codec_id; }
    G711AccTranscoderManager *get_transcoder() const { return m_transcoder; }
    const std::vector<unsigned char> &get_aac_config() const { return m_aac_config; }
    std::vector<unsigned char> get_avc_annexb() const { return {m_avc_prefix.begin(), m_avc_prefix.end()}; }
    std::vector<unsigned char> get_video_sequence_header() const { return {m_video_sh.begin(), m_video_sh.end()}; }
    // Bytes held for a video unit waiting for more (0: nothing pending).
    int get_pending_video_bytes() const;
    bool is_metadata_seen() const { return m_metadata_seen; }

protected:
    void read_metadata_audio(const flv::FlvMetadata &md) override;
    void apply_metadata_audio() override;
    void log_video_info(int new_width, int new_height) override;
    void log_hevc_overflow(int collected, int more) override;
    void log_hevc_frame_too_long(int len) override;

private:
    struct AudioState {
        int channels;
        uint32_t codec;
        uint32_t rate_index;
    };
    AudioState audio_state() const;
    // Reads the first byte of an audio tag into the published info.
    void read_audio_header(uint8_t b, bool aac);
    // Keeps the transcoder when the published format is unchanged since
    // `before`, else makes and initialises a new one.
    void ensure_transcoder(const AudioState &before, int src_sample_rate, bool force);
    void refresh_talk_info();
    // Converts and sends one payload; the manager's result.
    int transcode_and_send(unsigned char *data, int size, unsigned long timestamp);

    RtmpTalkSink *m_conn;

    // Published audio: FLV sound format of the last tag, sample rate in Hz,
    // sample size in bits (metadata), AAC profile.
    int m_sound_format = 0;
    int m_sample_rate = 0;
    int m_sample_size = 0;
    int m_aac_object = 0;

    ZuqEncodeInfo m_talk_info;

    // Talk target.
    int m_talk_codec = 1;
    int m_talk_sample_rate = 8000;
    int m_talk_channels = 1;
    int m_talk_bit_rate = 64000;
    int m_talk_bit_width = 16;

    std::vector<unsigned char> m_aac_config;

    G711AccTranscoderManager *m_transcoder = nullptr;
    // Talk audio refused frame after frame: once per interval.
    TolmLogLimiter m_talk_log;
    std::vector<unsigned char> m_talk_out;  // the transcoder's output for one tag
};
