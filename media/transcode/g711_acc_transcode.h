// One audio conversion chain: decoder, optional resampler, encoder.
//
// Converts between the audio codecs of the Zuq encode-info numbering
// (1 G.711 A-law, 2 G.711 mu-law, 3 16-bit linear PCM, 4 AAC) with FFmpeg.
// AAC is raw AAC (no ADTS or LATM framing) described by its
// AudioSpecificConfig: the decoder takes it through set_acc_extradata, the
// encoder publishes its own through the callback (kind 0) before its first
// frame.  The encoder always produces mono audio at the target rate.
//
// Input timestamps are in units of the source sample rate; the frames
// delivered to the callback carry milliseconds.
//
// Thread ownership: one chain belongs to the object that made it (in
// playhub a G711AccTranscoderManager of one publishing connection) and is
// used by that object's thread only; nothing is locked.
#pragma once

#include <cstdint>

#include "base/tolm_log.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

// Audio codec numbers as carried in ZuqEncodeInfo.
enum {
    TRANSCODE_AUDIO_G711A = 1,
    TRANSCODE_AUDIO_G711U = 2,
    TRANSCODE_AUDIO_PCM = 3,
    TRANSCODE_AUDIO_AAC = 4,
};

class G711AccTranscode {
public:
    // Receiver of what the chain produces.
    //   kind 1: one encoded frame (timestamp in ms, duration in samples of
    //           the target rate);
    //   kind 0: codec configuration of the encoder's output (for AAC its
    //           AudioSpecificConfig); timestamp and duration are 0.
    class G711AccTranscodeCallback {
    public:
        virtual ~G711AccTranscodeCallback() = default;
        virtual void g711_acc_transcode_callback(int kind, unsigned char *data, int size, long timestamp,
                                                 long duration) = 0;
    };

    // Largest codec configuration kept.
    static constexpr int MAX_EXTRADATA = 256;
    // Largest configuration accepted for the decoder.  An AudioSpecificConfig
    // is usually 2 bytes, 5 with the explicit SBR signalling that FFmpeg's
    // encoder (and so every ffmpeg publisher) writes.
    static constexpr int MAX_DECODER_CONFIG = MAX_EXTRADATA;

    G711AccTranscode(int log_handle, G711AccTranscodeCallback *callback);
    ~G711AccTranscode();
    G711AccTranscode(const G711AccTranscode &) = delete;
    G711AccTranscode &operator=(const G711AccTranscode &) = delete;

    // Builds the chain.  0 on success, and also (leaving the chain
    // uninitialised) when source and target are the same format, which the
    // caller passes through; -1 or the resampler's error code on failure.
    // Does nothing when already initialised.
    int init_g711_acc_transcode(int src_codec, int src_sample_rate, int src_channels, int src_bits, int dst_codec,
                                int dst_bit_rate, int dst_sample_rate, int dst_channels);

    // Codec configuration for the decoder (AudioSpecificConfig for AAC), at
    // most MAX_DECODER_CONFIG bytes; used by the next init.  0 or -1 (the stored
    // configuration is kept on -1).
    int set_acc_extradata(unsigned char *data, int len);

    // One input packet with its timestamp in units of the source rate.
    // Encoded frames reach the callback during the call.  0 or -1.
    int g711_acc_transcode(unsigned char *data, int len, long timestamp);

    // The two halves of g711_acc_transcode.
    int g711_acc_decode(AVPacket *packet);
    int g711_acc_encode(AVFrame *frame);

    // Drains the chain at the end of a stream: the resampler's pending
    // samples, the partial encoder frame and the encoder's delayed frames
    // reach the callback.  The chain takes no more input afterwards.
    int g711_acc_clear_encoder();

    // Frees every FFmpeg object and clears the initialised flag.
    void g711_acc_transcode_destroy();

    // Zuq audio codec number -> FFmpeg codec id; -1 outside 1 to 4.
    static int audio_codec_map(int codec);

    bool is_initialised() const { return m_init; }

private:
    int setup_resampler(int in_format, int in_rate, int in_channels);
    int ensure_resampled_capacity(int samples);
    int resample_and_encode(AVFrame *frame);
    int receive_packets();
    void deliver_packet(AVPacket *packet);
    int encode_frame(AVFrame *frame);

    int m_log_handle;
    // Input refused, decoding and encoding failing frame after frame: each
    // written once per interval for this stream, with the count left out.
    TolmLogLimiter m_input_log, m_decode_log, m_encode_log;
    int m_src_codec_id = -1;  // FFmpeg codec ids
    int m_dst_codec_id = -1;
    int m_src_rate = 0;
    int m_dst_rate = 0;
    G711AccTranscodeCallback *m_callback;  // not owned
    bool m_init = false;

    const AVCodec *m_decoder = nullptr;
    AVCodecContext *m_decoder_ctx = nullptr;
    const AVCodec *m_encoder = nullptr;
    AVCodecContext *m_encoder_ctx = nullptr;
    AVPacket *m_in_packet = nullptr;
    AVPacket *m_out_packet = nullptr;
    AVFrame *m_decoded_frame = nullptr;
    AVFrame *m_resampled_frame = nullptr;
    AVFrame *m_encoder_frame = nullptr;
    SwrContext *m_resampler = nullptr;
    // What the resampler was set up for (format, rate, channels of its input).
    int m_swr_in_format = -1;
    int m_swr_in_rate = 0;
    int m_swr_in_channels = 0;

    bool m_first_ts_seen = false;
    int64_t m_running_ts = 0;        // first sample of the pending encoder frame, target-rate units
    int m_resampled_capacity = 0;    // samples
    int m_resampled_capacity_bytes = 0;
    int m_encoder_frame_bytes = 0;   // bytes of one full encoder frame
    int m_encoder_frame_fill = 0;    // bytes pending in the encoder frame
    int m_encoder_frame_samples = 0; // samples of one full encoder frame
    int m_encoder_bps = 0;           // bytes per sample of the encoder's format
    bool m_config_sent = false;      // the encoder's configuration reached the callback
    bool m_drained = false;

    unsigned char m_extradata[MAX_EXTRADATA] = {0};
    int m_extradata_len = 0;
};
