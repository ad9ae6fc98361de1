/*
 * Decodes G.711, 16-bit PCM or AAC audio and re-encodes it as mono in another of these formats,
 * handing the result to a callback. Each input packet goes through g711_acc_decode,
 * resample_and_encode and g711_acc_encode, which regroups samples into frames of the encoder's
 * size; encode_frame stamps them and deliver_packet passes the output on, all inside the caller's
 * call. AAC configuration has to be set before init_g711_acc_transcode, and g711_acc_clear_encoder
 * flushes the tail before g711_acc_transcode_destroy. The methods share one set of packets, frames
 * and counters without a lock, so calls on one object must not overlap.
 */
#include "transcode/g711_acc_transcode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "base/tolm_log.h"
#include "securec.h"

namespace {

// Sane bounds for the stream parameters handed in by a publisher.
constexpr int MAX_SAMPLE_RATE = 384000;
// Bounds both the configured source channels and those of each decoded frame, and sizes the
// downmix matrix in setup_resampler.
constexpr int MAX_CHANNELS = 8;

// The encoder's sample format: signed 16-bit interleaved when it takes that
// (the G.711 and PCM encoders), else its own first format (FFmpeg's AAC
// encoder only takes planar float).
AVSampleFormat pick_sample_format(const AVCodec *codec)
{
    // A codec without a format list states no restriction, so the 16-bit default is used.
    if (!codec->sample_fmts) return AV_SAMPLE_FMT_S16;
    for (const AVSampleFormat *f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
        if (*f == AV_SAMPLE_FMT_S16) return AV_SAMPLE_FMT_S16;
    }
    return codec->sample_fmts[0];
}

}  // namespace

// Only stores its arguments; the codecs are opened by init_g711_acc_transcode. The callback is
// borrowed, not freed here, and has to stay valid as long as output can be delivered. It may be
// null, in which case deliver_packet drops the output.
G711AccTranscode::G711AccTranscode(int log_handle, G711AccTranscodeCallback *callback)
    : m_log_handle(log_handle), m_callback(callback)
{
}

// Releases without flushing: samples still buffered in the resampler or encoder are lost unless
// g711_acc_clear_encoder ran first.
G711AccTranscode::~G711AccTranscode()
{
    g711_acc_transcode_destroy();
}

// Returns an FFmpeg codec id as an int, so that -1 can mark a type that is not supported;
// init_g711_acc_transcode tests for a negative value before casting back.
int G711AccTranscode::audio_codec_map(int codec)
{
    switch (codec) {
    case TRANSCODE_AUDIO_G711A:
        return AV_CODEC_ID_PCM_ALAW;
    case TRANSCODE_AUDIO_G711U:
        return AV_CODEC_ID_PCM_MULAW;
    case TRANSCODE_AUDIO_PCM:
        return AV_CODEC_ID_PCM_S16LE;
    case TRANSCODE_AUDIO_AAC:
        return AV_CODEC_ID_AAC;
    default:
        return -1;
    }
}

// Keeps a copy, so the caller's buffer may go away afterwards. The copy reaches the decoder only
// in init_g711_acc_transcode, so a change made on a running transcoder waits for the next destroy
// and init. A length of 0 with a non-null pointer clears the stored configuration.
int G711AccTranscode::set_acc_extradata(unsigned char *data, int len)
{
    if (!data || len < 0 || len > MAX_DECODER_CONFIG) {
        TOLM_LOG_ERROR(m_log_handle, "set_acc_extradata refused, len:%d data:%p", len, (void *)data);
        return -1;
    }
    if (len > 0 && memcpy_s(m_extradata, sizeof(m_extradata), data, (size_t)len) != EOK) return -1;
    m_extradata_len = len;
    TOLM_LOG_INFO(m_log_handle, "set_acc_extradata len:%d", len);
    return 0;
}

// Builds the whole chain: decoder, encoder, packets, resampler if needed, encoder frame. A failure
// returns at once and leaves what was allocated; m_init is still false then, and the next attempt
// or the destructor releases it.
int G711AccTranscode::init_g711_acc_transcode(int src_codec, int src_sample_rate, int src_channels, int src_bits,
                                              int dst_codec, int dst_bit_rate, int dst_sample_rate,
                                              int dst_channels)
{
    // A running transcoder keeps its settings: new parameters are ignored with a success result
    // until g711_acc_transcode_destroy is called.
    if (m_init) return 0;
    g711_acc_transcode_destroy();  // what an earlier failed attempt left
    int src_id = audio_codec_map(src_codec);
    int dst_id = audio_codec_map(dst_codec);
    if (src_id < 0 || dst_id < 0) {
        TOLM_LOG_ERROR(m_log_handle, "audio codec type error, src_codec:%d, dst_codec:%d", src_codec, dst_codec);
        return -1;
    }
    if (src_sample_rate <= 0 || src_sample_rate > MAX_SAMPLE_RATE || dst_sample_rate <= 0 ||
        dst_sample_rate > MAX_SAMPLE_RATE || src_channels <= 0 || src_channels > MAX_CHANNELS) {
        TOLM_LOG_ERROR(m_log_handle, "audio format error, src_sample_rate:%d, src_channels:%d, dst_sample_rate:%d",
                       src_sample_rate, src_channels, dst_sample_rate);
        return -1;
    }
    // The same format on both sides is passed through by the caller.
    if (src_codec == dst_codec && src_sample_rate == dst_sample_rate && src_channels == dst_channels) return 0;

    // The pass-through return above leaves m_init false, so g711_acc_transcode refuses data in
    // that case. dst_channels matters only in that comparison; from here on the output is mono
    // whatever it says.
    m_src_codec_id = src_id;
    m_dst_codec_id = dst_id;
    m_src_rate = src_sample_rate;
    m_dst_rate = dst_sample_rate;

    // Decoder.  16-bit AAC is asked for by name: FFmpeg's own AAC decoder,
    // fed raw AAC frames and the AudioSpecificConfig as extradata.
    if (src_codec == TRANSCODE_AUDIO_AAC && src_bits == 16)
        m_decoder = avcodec_find_decoder_by_name("aac");
    else
        m_decoder = avcodec_find_decoder((AVCodecID)src_id);
    if (!m_decoder) {
        TOLM_LOG_ERROR(m_log_handle, "Can not  find right decoder for codec:%d, %d", src_codec, src_id);
        return -1;
    }
    m_decoder_ctx = avcodec_alloc_context3(m_decoder);
    if (!m_decoder_ctx) {
        TOLM_LOG_ERROR(m_log_handle, "Can not  find right decoder context for codec:%d, %d", src_codec, src_id);
        return -1;
    }
    if (m_extradata_len > 0) {
        // FFmpeg requires zeroed padding after extradata because its bit readers may read past the
        // end. The block has to come from FFmpeg's allocator, since avcodec_free_context releases
        // it together with the context.
        m_decoder_ctx->extradata = (uint8_t *)av_mallocz((size_t)m_extradata_len + AV_INPUT_BUFFER_PADDING_SIZE);
        if (!m_decoder_ctx->extradata) {
            TOLM_LOG_ERROR(m_log_handle, "av_mallocz extradata failed, len:%d", m_extradata_len);
            return -1;
        }
        memcpy_s(m_decoder_ctx->extradata, (size_t)m_extradata_len, m_extradata, (size_t)m_extradata_len);
        m_decoder_ctx->extradata_size = m_extradata_len;
    }
    // G.711 and raw PCM carry no header, so the decoder can learn rate and channel count only from
    // here, before it is opened.
    m_decoder_ctx->sample_rate = src_sample_rate;
    av_channel_layout_default(&m_decoder_ctx->ch_layout, src_channels);
    // Input timestamps count samples at the source rate: at 8000 Hz, 8000 ticks are one second.
    m_decoder_ctx->pkt_timebase = AVRational{1, src_sample_rate};
    int ret = avcodec_open2(m_decoder_ctx, m_decoder, nullptr);
    if (ret < 0) {
        TOLM_LOG_ERROR(m_log_handle, "avcodec_open2 failed, ret:%d\n", ret);
        return -1;
    }

    // Encoder: mono at the target rate.
    m_encoder = avcodec_find_encoder((AVCodecID)dst_id);
    if (!m_encoder) {
        TOLM_LOG_ERROR(m_log_handle, "Can not  find right encoder for codec:%d, %d", dst_codec, dst_id);
        return -1;
    }
    m_encoder_ctx = avcodec_alloc_context3(m_encoder);
    if (!m_encoder_ctx) {
        TOLM_LOG_ERROR(m_log_handle, "Can not  find right encoder context for codec:%d, %d", dst_codec, dst_id);
        return -1;
    }
    // Zero or a negative value leaves the encoder's default bit rate in place.
    if (dst_bit_rate > 0) m_encoder_ctx->bit_rate = dst_bit_rate;
    m_encoder_ctx->sample_fmt = pick_sample_format(m_encoder);
    m_encoder_ctx->sample_rate = dst_sample_rate;
    av_channel_layout_default(&m_encoder_ctx->ch_layout, 1);
    m_encoder_ctx->cutoff = 0;
    // One tick per output sample, which lets encode_frame use its running sample count directly as
    // the pts.
    m_encoder_ctx->time_base = AVRational{1, dst_sample_rate};
    (void)av_opt_set_int(m_encoder_ctx, "cbr", 1, AV_OPT_SEARCH_CHILDREN);  // only where the encoder has it
    ret = avcodec_open2(m_encoder_ctx, m_encoder, nullptr);
    if (ret < 0) {
        TOLM_LOG_ERROR(m_log_handle, "avcodec_open2 failed\n");
        return -1;
    }

    m_in_packet = av_packet_alloc();
    m_out_packet = av_packet_alloc();
    if (!m_in_packet || !m_out_packet) {
        TOLM_LOG_ERROR(m_log_handle, "av_packet_alloc failed\n");
        return -1;
    }
    m_decoded_frame = av_frame_alloc();
    if (!m_decoded_frame) {
        TOLM_LOG_ERROR(m_log_handle, "av_frame_alloc failed\n");
        return -1;
    }

    // A resampler when the decoder's output differs from what the encoder
    // takes (rate, channels or sample format).  Decoded frames that turn out
    // different (an AAC stream unlike its configuration) set it up again.
    int dec_format = m_decoder_ctx->sample_fmt;
    // Read back from the opened context, not from the arguments, because opening an AAC decoder
    // with a configuration can change these values.
    int dec_channels = m_decoder_ctx->ch_layout.nb_channels;
    // If the decoder does not know its format or channels yet, nothing is set up here and
    // resample_and_encode does it on the first frame that needs converting.
    if (dec_format != AV_SAMPLE_FMT_NONE && dec_channels > 0 &&
        (dec_format != m_encoder_ctx->sample_fmt || m_decoder_ctx->sample_rate != m_encoder_ctx->sample_rate ||
         dec_channels != m_encoder_ctx->ch_layout.nb_channels)) {
        ret = setup_resampler(dec_format, m_decoder_ctx->sample_rate, dec_channels);
        if (ret != 0) return ret;
    }

    // The encoder frame: the encoder's frame size, or 40 ms of samples for
    // encoders that take any size.
    m_encoder_frame = av_frame_alloc();
    if (!m_encoder_frame) {
        TOLM_LOG_ERROR(m_log_handle, "av_frame_alloc failed\n");
        return -1;
    }
    // FFmpeg's AAC encoder normally reports 1024 samples. The PCM and G.711 encoders report 0, so
    // at 8000 Hz the frame becomes 8000 * 40 / 1000 = 320 samples.
    int samples = m_encoder_ctx->frame_size > 0 ? m_encoder_ctx->frame_size : dst_sample_rate * 40 / 1000;
    // The integer division gives 0 for rates below 25 Hz, and a frame buffer needs at least one
    // sample.
    if (samples <= 0) samples = 1;
    m_encoder_frame->format = m_encoder_ctx->sample_fmt;
    m_encoder_frame->sample_rate = m_encoder_ctx->sample_rate;
    av_channel_layout_copy(&m_encoder_frame->ch_layout, &m_encoder_ctx->ch_layout);
    m_encoder_frame->nb_samples = samples;
    ret = av_frame_get_buffer(m_encoder_frame, 0);
    if (ret < 0) {
        TOLM_LOG_ERROR(m_log_handle, "av_frame_get_buffer failed, ret:%d\n", ret);
        return -1;
    }
    // Size of a full frame, kept apart from m_encoder_frame->nb_samples, which is lowered for a
    // short last frame. For 320 samples of 16-bit mono, m_encoder_frame_bytes is 320 * 2 * 1 =
    // 640.
    m_encoder_frame_samples = samples;
    m_encoder_bps = av_get_bytes_per_sample(m_encoder_ctx->sample_fmt);
    m_encoder_frame_bytes = samples * m_encoder_bps * m_encoder_ctx->ch_layout.nb_channels;
    m_encoder_frame_fill = 0;
    m_first_ts_seen = false;
    m_running_ts = 0;
    m_config_sent = false;
    m_drained = false;
    // Set last, since the entry points use this flag as proof that all contexts and frames exist.
    m_init = true;
    return 0;
}

// Replaces the resampler with one that turns the given input into the encoder's format. Needs an
// open encoder context. It runs at init and again from resample_and_encode whenever the decoded
// format, rate or channel count changes; 0 means success, a negative value failure.
int G711AccTranscode::setup_resampler(int in_format, int in_rate, int in_channels)
{
    // Freeing the old context also discards the samples it still held. The format stays at -1,
    // which matches no decoded frame, until everything below has succeeded, so after a failure the
    // next frame that needs converting tries again.
    swr_free(&m_resampler);
    m_swr_in_format = -1;
    AVChannelLayout in_layout;
    av_channel_layout_default(&in_layout, in_channels);
    int ret = swr_alloc_set_opts2(&m_resampler, &m_encoder_ctx->ch_layout, m_encoder_ctx->sample_fmt,
                                  m_encoder_ctx->sample_rate, &in_layout, (AVSampleFormat)in_format, in_rate, 0,
                                  nullptr);
    av_channel_layout_uninit(&in_layout);
    if (ret < 0 || !m_resampler) {
        TOLM_LOG_ERROR(m_log_handle, "swr_alloc error\n");
        return -1;
    }
    // Mono output is the average of the input channels, whatever the
    // output's sample format (FFmpeg's own downmix level differs between
    // integer and float output).
    if (m_encoder_ctx->ch_layout.nb_channels == 1 && in_channels > 1) {
        // One weight per input channel for the single output row. Stereo gets 0.5 and 0.5, so
        // samples 1000 and 3000 become 2000. The weights add up to 1, which keeps the mix within
        // the input's range, and they must be set before swr_init.
        double matrix[MAX_CHANNELS];
        for (int i = 0; i < in_channels; ++i) matrix[i] = 1.0 / in_channels;
        ret = swr_set_matrix(m_resampler, matrix, in_channels);
        if (ret < 0) {
            TOLM_LOG_ERROR(m_log_handle, "swr_set_matrix error, ret:%d\n", ret);
            swr_free(&m_resampler);
            return ret;
        }
    }
    ret = swr_init(m_resampler);
    if (ret < 0) {
        TOLM_LOG_ERROR(m_log_handle, "swr_init error, ret:%d\n", ret);
        swr_free(&m_resampler);
        return ret;
    }
    // The output frame outlives a change of resampler: its layout depends only on the encoder,
    // which stays the same. Its buffer is allocated later by ensure_resampled_capacity.
    if (!m_resampled_frame) {
        m_resampled_frame = av_frame_alloc();
        if (!m_resampled_frame) {
            TOLM_LOG_ERROR(m_log_handle, "av_frame_alloc failed\n");
            return -1;
        }
    }
    m_swr_in_format = in_format;
    m_swr_in_rate = in_rate;
    m_swr_in_channels = in_channels;
    return 0;
}

// Makes m_resampled_frame hold at least the given number of samples. The buffer only grows, so a
// steady stream stops allocating once its largest frame has been seen. Its contents are not kept
// when it grows.
int G711AccTranscode::ensure_resampled_capacity(int samples)
{
    if (samples <= m_resampled_capacity) return 0;
    // av_frame_get_buffer expects a frame without buffers. The unref also resets format, rate and
    // layout, which is why they are filled in again. With the capacity at 0, a failed allocation
    // is not mistaken for a usable buffer by the next call.
    av_frame_unref(m_resampled_frame);
    m_resampled_capacity = 0;
    m_resampled_capacity_bytes = 0;
    m_resampled_frame->format = m_encoder_ctx->sample_fmt;
    m_resampled_frame->sample_rate = m_encoder_ctx->sample_rate;
    av_channel_layout_copy(&m_resampled_frame->ch_layout, &m_encoder_ctx->ch_layout);
    m_resampled_frame->nb_samples = samples;
    int ret = av_frame_get_buffer(m_resampled_frame, 0);
    if (ret < 0) {
        TOLM_LOG_ERROR(m_log_handle, "av_frame_get_buffer error, ret:%d\n", ret);
        return -1;
    }
    m_resampled_capacity = samples;
    m_resampled_capacity_bytes = samples * m_encoder_bps * m_encoder_ctx->ch_layout.nb_channels;
    return 0;
}

// Takes one encoded packet with its timestamp in source samples. Success does not mean that output
// was produced: samples may still be waiting for a full encoder frame. Callbacks run before this
// returns.
int G711AccTranscode::g711_acc_transcode(unsigned char *data, int len, long timestamp)
{
    if (!data || len <= 0 || !m_init) {
        TOLM_LOG_LIMITED_BY(m_input_log, TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                            "m_bInit:%d len:%d data:%p", m_init ? 1 : 0, len, (void *)data);
        return -1;
    }
    // The packet only points at the caller's bytes and has no reference-counted buffer, so it
    // never frees them.
    m_in_packet->data = data;
    m_in_packet->size = len;
    m_in_packet->pts = timestamp;
    m_in_packet->dts = timestamp;
    int ret = g711_acc_decode(m_in_packet);
    av_packet_unref(m_in_packet);  // the bytes are the caller's: only the fields are reset
    return ret;
}

// One packet may yield no frame, one or several, so frames are fetched until the decoder asks for
// more input. Emptying it this way leaves it ready to accept the next packet.
int G711AccTranscode::g711_acc_decode(AVPacket *packet)
{
    int ret = avcodec_send_packet(m_decoder_ctx, packet);
    if (ret < 0) {
        TOLM_LOG_LIMITED_BY(m_decode_log, TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                            "avcodec_send_packet failed, ret:%d\n", ret);
        return -1;
    }
    for (;;) {
        ret = avcodec_receive_frame(m_decoder_ctx, m_decoded_frame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
        if (ret < 0) {
            TOLM_LOG_LIMITED_BY(m_decode_log, TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                                "avcodec_receive_frame failed, ret:%d\n", ret);
            return -1;
        }
        // A format without a sample size cannot be converted or copied, so the frame is released
        // and the packet fails.
        int data_size = av_get_bytes_per_sample((AVSampleFormat)m_decoded_frame->format);
        if (data_size <= 0) {
            TOLM_LOG_LIMITED_BY(m_decode_log, TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                                "av_get_bytes_per_sample failed, dateSize:%d\n", data_size);
            av_frame_unref(m_decoded_frame);
            return -1;
        }
        ret = resample_and_encode(m_decoded_frame);
        av_frame_unref(m_decoded_frame);
        if (ret < 0) return -1;
    }
}

// Hands a decoded frame to g711_acc_encode, directly if it already has the encoder's format, rate
// and channel count, otherwise through the resampler. Empty frames are skipped with success.
int G711AccTranscode::resample_and_encode(AVFrame *frame)
{
    if (!m_first_ts_seen) {
        // The output's clock starts at the first decoded frame; from then on
        // it counts the samples handed to the encoder.
        m_first_ts_seen = true;
        int64_t pts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE) pts = 0;
        // Converts from source to target samples: a first pts of 16000 at 8000 Hz becomes 88200 at
        // 44100 Hz, both two seconds. Later input timestamps are not read, so a gap in them does
        // not appear in the output.
        m_running_ts = av_rescale_q(pts, AVRational{1, m_src_rate}, AVRational{1, m_dst_rate});
    }
    int channels = frame->ch_layout.nb_channels;
    if (channels <= 0 || frame->sample_rate <= 0 || frame->nb_samples <= 0) return 0;
    // A stream may change its layout in band (an AAC program config element
    // can name dozens of channels): past the configured bound the frame is
    // refused, as such a stream is refused at set-up.
    if (channels > MAX_CHANNELS) {
        TOLM_LOG_LIMITED_BY(m_encode_log, TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                            "decoded frame has %d channels, more than %d, dropped\n", channels, MAX_CHANNELS);
        return -1;
    }
    if (frame->format == m_encoder_ctx->sample_fmt && frame->sample_rate == m_encoder_ctx->sample_rate &&
        channels == m_encoder_ctx->ch_layout.nb_channels) {
        return g711_acc_encode(frame);
    }
    // Compared for each frame, because a stream can change its rate or channels while running.
    if (!m_resampler || frame->format != m_swr_in_format || frame->sample_rate != m_swr_in_rate ||
        channels != m_swr_in_channels) {
        int ret = setup_resampler(frame->format, frame->sample_rate, channels);
        if (ret != 0) return -1;
    }
    // An upper estimate of the output: samples still held from earlier calls plus the new ones,
    // scaled to the output rate and rounded up. With 16 held and 160 new at 8000 Hz, 176 * 44100 /
    // 8000 = 970.2 gives 971.
    int64_t needed = av_rescale_rnd(swr_get_delay(m_resampler, frame->sample_rate) + frame->nb_samples,
                                    m_encoder_ctx->sample_rate, frame->sample_rate, AV_ROUND_UP);
    if (needed <= 0) return 0;
    if (needed > MAX_SAMPLE_RATE) needed = MAX_SAMPLE_RATE;  // one second of output at most per frame
    if (ensure_resampled_capacity((int)needed) != 0) return -1;
    // The full capacity is offered, which may exceed the estimate. Output that does not fit stays
    // buffered in the resampler for the next call. A result of 0 is normal while its filter is
    // still filling.
    int converted = swr_convert(m_resampler, m_resampled_frame->data, m_resampled_capacity,
                                (const uint8_t **)frame->extended_data, frame->nb_samples);
    if (converted < 0) {
        TOLM_LOG_LIMITED_BY(m_encode_log, TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                            "Error while converting\n");
        return -1;
    }
    if (converted == 0) return 0;
    int bytes = av_samples_get_buffer_size(nullptr, m_encoder_ctx->ch_layout.nb_channels, converted,
                                           m_encoder_ctx->sample_fmt, 1);
    if (bytes < 0) {
        TOLM_LOG_LIMITED_BY(m_encode_log, TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                            "av_samples_get_buffer_size error, ret:%d\n", bytes);
        return -1;
    }
    // The frame briefly describes only the converted samples, as g711_acc_encode takes its length
    // from nb_samples; afterwards it describes the whole buffer again. The samples are copied out,
    // so the encoder never holds a reference to this frame.
    m_resampled_frame->nb_samples = converted;
    int ret = g711_acc_encode(m_resampled_frame);
    m_resampled_frame->nb_samples = m_resampled_capacity;
    return ret;
}

// Cuts or joins incoming samples into frames of exactly the encoder's size, keeping the remainder
// for the next call. With 1024-sample float frames (4096 bytes), a first input of 882 samples
// fills 3528 bytes; a second one adds 568, sends the frame and leaves 2960 bytes, or 740 samples.
int G711AccTranscode::g711_acc_encode(AVFrame *frame)
{
    if (!m_init || !frame) return -1;
    int bps = av_get_bytes_per_sample(m_encoder_ctx->sample_fmt);
    if (bps < 1) {
        TOLM_LOG_LIMITED_BY(m_encode_log, TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                            "av_get_bytes_per_sample failed, sample_fmt:%d\n", m_encoder_ctx->sample_fmt);
        return -1;
    }
    int channels = m_encoder_ctx->ch_layout.nb_channels;
    if (frame->format != m_encoder_ctx->sample_fmt || frame->ch_layout.nb_channels != channels) {
        TOLM_LOG_LIMITED_BY(m_encode_log, TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                            "encoder frame format mismatch, format:%d, channels:%d", frame->format,
                            frame->ch_layout.nb_channels);
        return -1;
    }
    // The encoder is mono, so all samples lie in the first plane whether the
    // format is planar or not.
    const int total = frame->nb_samples * bps * channels;
    const uint8_t *src = frame->data[0];
    int offset = 0;
    while (offset < total) {
        // The encoder may still hold a reference to the buffer sent last, so a new frame starts by
        // obtaining a private one; writing without it could change samples not yet encoded.
        // nb_samples has to be at full size first, because a fresh copy is sized by it. Later
        // pieces of the same frame need no check.
        if (m_encoder_frame_fill == 0) {
            m_encoder_frame->nb_samples = m_encoder_frame_samples;
            int ret = av_frame_make_writable(m_encoder_frame);
            if (ret < 0) {
                TOLM_LOG_LIMITED_BY(m_encode_log, TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                                    "av_frame_make_writable failed, ret:%d\n", ret);
                return -1;
            }
        }
        // Always above 0, since a full frame resets the fill to 0 below; each round therefore
        // makes progress.
        int room = m_encoder_frame_bytes - m_encoder_frame_fill;
        int n = total - offset < room ? total - offset : room;
        if (memcpy_s(m_encoder_frame->data[0] + m_encoder_frame_fill, (size_t)room, src + offset, (size_t)n) != EOK)
            return -1;
        m_encoder_frame_fill += n;
        offset += n;
        if (m_encoder_frame_fill == m_encoder_frame_bytes) {
            m_encoder_frame->nb_samples = m_encoder_frame_fill / bps / channels;
            // Reset before encoding, so that a frame the encoder refuses is dropped and the next
            // call starts a new one instead of finding no room.
            m_encoder_frame_fill = 0;
            if (encode_frame(m_encoder_frame) < 0) return -1;
        }
    }
    return 0;
}

// Stamps a frame, sends it and collects the resulting packets at once, which keeps the encoder
// able to accept the next frame.
int G711AccTranscode::encode_frame(AVFrame *frame)
{
    frame->pts = m_running_ts;
    // Advanced even if the send below fails, so a lost frame leaves a gap and later audio keeps
    // its time. Starting at 0 with 1024-sample frames, the stamps are 0, 1024, 2048.
    m_running_ts += frame->nb_samples;
    int ret = avcodec_send_frame(m_encoder_ctx, frame);
    frame->nb_samples = m_encoder_frame_samples;
    if (ret < 0) {
        TOLM_LOG_LIMITED_BY(m_encode_log, TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                            "avcodec_send_frame failed, ret:%d, AV_SAMPLE_FMT_S16:%d\n", ret, AV_SAMPLE_FMT_S16);
        return -1;
    }
    ret = receive_packets();
    if (ret < 0) {
        TOLM_LOG_LIMITED_BY(m_encode_log, TOLM_LOG_LEVEL_ERROR, m_log_handle, TOLM_FRAME_LOG_MS,
                            "avcodec_receive_packet failed, ret:%d\n", ret);
        return -1;
    }
    return 0;
}

// 0 when the encoder wants more input or is done, else the FFmpeg error.
int G711AccTranscode::receive_packets()
{
    for (;;) {
        int ret = avcodec_receive_packet(m_encoder_ctx, m_out_packet);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
        if (ret < 0) return ret;
        // The bytes are valid only during the callback, because the packet is released right after
        // it; a receiver that needs them longer must copy them.
        deliver_packet(m_out_packet);
        av_packet_unref(m_out_packet);
    }
}

// The first callback argument tells the kinds apart: 0 is codec configuration, 1 is encoded audio.
// Configuration is sent ahead of the audio packet it came with.
void G711AccTranscode::deliver_packet(AVPacket *packet)
{
    if (!m_callback) return;
    size_t side_size = 0;
    uint8_t *side = av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, &side_size);
    // Configuration attached to a packet is forwarded each time it appears, while the one stored
    // at open goes out once at most. Encoders with neither, such as G.711, deliver audio only.
    if (side && side_size > 0 && side_size <= (size_t)MAX_EXTRADATA) {
        m_callback->g711_acc_transcode_callback(0, side, (int)side_size, 0, 0);
        m_config_sent = true;
    } else if (!m_config_sent && m_encoder_ctx->extradata && m_encoder_ctx->extradata_size > 0 &&
               m_encoder_ctx->extradata_size <= MAX_EXTRADATA) {
        // Encoders that publish their configuration only at open (FFmpeg's
        // AAC encoder) have it delivered ahead of their first frame.
        m_callback->g711_acc_transcode_callback(0, m_encoder_ctx->extradata, m_encoder_ctx->extradata_size, 0, 0);
        m_config_sent = true;
    }
    int64_t ts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (ts == AV_NOPTS_VALUE) ts = 0;
    // Target-rate samples to milliseconds, rounded to nearest: at 44100 Hz, 1024 gives 23 and 2048
    // gives 46. Each value comes from the full sample count, so rounding errors do not add up.
    int64_t ms = av_rescale_q(ts, AVRational{1, m_dst_rate}, AVRational{1, 1000});
    packet->pts = ms;
    packet->dts = ms;
    // The duration is passed on as the encoder set it, without the conversion to milliseconds.
    m_callback->g711_acc_transcode_callback(1, packet->data, packet->size, (long)ms, (long)packet->duration);
}

// Ends the stream by emptying the stages in data order: resampler, partial frame, encoder.
// Failures in the first two are ignored so that the encoder is still flushed. Afterwards the
// encoder takes no more frames; a new stream needs destroy and init.
int G711AccTranscode::g711_acc_clear_encoder()
{
    if (!m_init) {
        TOLM_LOG_ERROR(m_log_handle, "ClearEncoder not init\n");
        return -1;
    }
    if (m_drained) return 0;
    // Samples still inside the resampler.
    if (m_resampler && m_swr_in_rate > 0) {
        // The delay is measured at the input rate and scaled to output samples. The added 16 keep
        // the request above 0 even with no delay, so a real buffer exists for the call below.
        int64_t pending = av_rescale_rnd(swr_get_delay(m_resampler, m_swr_in_rate), m_encoder_ctx->sample_rate,
                                         m_swr_in_rate, AV_ROUND_UP) + 16;
        if (pending > MAX_SAMPLE_RATE) pending = MAX_SAMPLE_RATE;
        if (ensure_resampled_capacity((int)pending) == 0) {
            // Null input tells the resampler to give out what it still holds.
            int converted = swr_convert(m_resampler, m_resampled_frame->data, m_resampled_capacity, nullptr, 0);
            if (converted > 0) {
                m_resampled_frame->nb_samples = converted;
                (void)g711_acc_encode(m_resampled_frame);
                m_resampled_frame->nb_samples = m_resampled_capacity;
            }
        }
    }
    // The partial encoder frame, where the encoder takes a short last frame.
    int caps = m_encoder->capabilities;
    // With 200 bytes of 16-bit mono filled, a last frame of 100 samples is sent. An encoder with
    // neither capability accepts only full frames, so for it the remainder is discarded below.
    if (m_encoder_frame_fill > 0 && (caps & (AV_CODEC_CAP_VARIABLE_FRAME_SIZE | AV_CODEC_CAP_SMALL_LAST_FRAME))) {
        m_encoder_frame->nb_samples = m_encoder_frame_fill / m_encoder_bps / m_encoder_ctx->ch_layout.nb_channels;
        m_encoder_frame_fill = 0;
        if (m_encoder_frame->nb_samples > 0) (void)encode_frame(m_encoder_frame);
    }
    m_encoder_frame_fill = 0;
    // Set before the flush is sent, so a repeated call returns 0 and does not send a second end
    // marker, whatever the result here.
    m_drained = true;
    // A null frame marks the end of input; receive_packets then collects what the encoder was
    // holding until it reports end of stream.
    int ret = avcodec_send_frame(m_encoder_ctx, nullptr);
    if (ret < 0) {
        TOLM_LOG_ERROR(m_log_handle, "ClearEncoder avcodec_send_frame failed, ret:%d, AV_SAMPLE_FMT_S16:%d\n", ret,
                       AV_SAMPLE_FMT_S16);
        return -1;
    }
    ret = receive_packets();
    if (ret < 0) {
        TOLM_LOG_ERROR(m_log_handle, "ClearEncoder avcodec_receive_packet failed, ret:%d\n", ret);
        return -1;
    }
    return 0;
}

// Returns the object to its state before init. It may run repeatedly or on a half-built chain,
// since the FFmpeg free functions accept null pointers and reset them. The log handle, callback
// and stored AAC configuration are kept, so a following init can use them again.
void G711AccTranscode::g711_acc_transcode_destroy()
{
    avcodec_free_context(&m_decoder_ctx);
    avcodec_free_context(&m_encoder_ctx);
    av_packet_free(&m_in_packet);
    av_packet_free(&m_out_packet);
    av_frame_free(&m_decoded_frame);
    av_frame_free(&m_resampled_frame);
    av_frame_free(&m_encoder_frame);
    swr_free(&m_resampler);
    m_decoder = nullptr;
    m_encoder = nullptr;
    // The counters and flags have to be cleared along with the objects they describe: a leftover
    // capacity, for example, would make ensure_resampled_capacity skip allocating for a new frame.
    m_swr_in_format = -1;
    m_swr_in_rate = 0;
    m_swr_in_channels = 0;
    m_first_ts_seen = false;
    m_running_ts = 0;
    m_resampled_capacity = 0;
    m_resampled_capacity_bytes = 0;
    m_encoder_frame_bytes = 0;
    m_encoder_frame_fill = 0;
    m_encoder_frame_samples = 0;
    m_encoder_bps = 0;
    m_config_sent = false;
    m_drained = false;
    m_init = false;
}
