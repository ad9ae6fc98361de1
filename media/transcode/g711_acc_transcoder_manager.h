// The audio conversion of one stream: parameters, a chain made on first use,
// pass-through when source and target formats are equal, and the encoded
// frames of each call collected into the caller's buffer.
//
// Thread ownership: one manager belongs to one connection (in playhub the
// payload demuxer of a publishing RTMP connection) and is used by that
// connection's worker thread only; nothing is locked.
#pragma once

#include <list>

#include "transcode/g711_acc_transcode.h"

class G711AccTranscoderManager : public G711AccTranscode::G711AccTranscodeCallback {
public:
    explicit G711AccTranscoderManager(int log_handle);
    ~G711AccTranscoderManager() override;
    G711AccTranscoderManager(const G711AccTranscoderManager &) = delete;
    G711AccTranscoderManager &operator=(const G711AccTranscoderManager &) = delete;

    // Receives the chain's output during audio_aac_transcode.
    void g711_acc_transcode_callback(int kind, unsigned char *data, int size, long timestamp,
                                     long duration) override;

    // Converts one input packet (timestamp in ms).  The encoded frames are
    // written back to back into `out` (capacity `out_capacity` bytes; a frame
    // that does not fit is dropped) and their sizes and timestamps (ms) are
    // handed back in the two lists, which are replaced.  0 or -1.
    virtual int audio_aac_transcode(unsigned char *in, int in_len, long in_timestamp_ms, unsigned char *out,
                                    int out_capacity, std::list<int> &frame_sizes,
                                    std::list<long> &frame_timestamps);

    // Stores the stream's parameters (codecs in the Zuq numbering); an
    // existing chain is deleted and made again at the next call.  0.
    int init_transcode(int src_codec, int src_sample_rate, int src_channels, int src_bits, int dst_codec,
                       int dst_bit_rate, int dst_sample_rate, int dst_channels);

    // The decoder's codec configuration (at most
    // G711AccTranscode::MAX_DECODER_CONFIG bytes): 0 or -1, the
    // stored configuration kept on -1.
    int set_acc_extradata(unsigned char *data, int len);
    // The stored configuration, which the encoder's own replaces once it has
    // published one: -1 when `data` is null or `len` (in: capacity, out:
    // length) is too small.
    int get_acc_extradata(unsigned char *data, int &len);

    // Drains the chain (see G711AccTranscode::g711_acc_clear_encoder) into
    // the caller's buffer and lists like audio_aac_transcode.  0 or -1.
    int flush_transcode(unsigned char *out, int out_capacity, std::list<int> &frame_sizes,
                        std::list<long> &frame_timestamps);

private:
    void begin_call(unsigned char *out, int out_capacity);
    int make_transcoder();

    int m_log_handle;
    // Output that does not fit, frame after frame: once per interval.
    TolmLogLimiter m_config_log, m_drop_log;
    G711AccTranscode *m_transcoder = nullptr;  // owned; null until first use
    int m_src_codec = 0;
    int m_src_sample_rate = 0;
    int m_src_channels = 0;
    int m_src_bits = 0;
    int m_dst_codec = 0;
    int m_dst_sample_rate = 0;
    int m_dst_channels = 0;
    int m_dst_bit_rate = 0;
    // The decoder's configuration as set by the caller, and the one the
    // encoder published for its output (which get_acc_extradata prefers).
    unsigned char m_extradata[G711AccTranscode::MAX_EXTRADATA] = {0};
    int m_extradata_len = 0;
    unsigned char m_out_extradata[G711AccTranscode::MAX_EXTRADATA] = {0};
    int m_out_extradata_len = 0;

    // During one call.
    unsigned char *m_out = nullptr;
    int m_out_len = 0;
    int m_out_capacity = 0;
    std::list<int> m_frame_sizes;
    std::list<long> m_frame_timestamps;
};
