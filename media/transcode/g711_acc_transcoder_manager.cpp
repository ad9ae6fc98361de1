/*
 * Turns one input packet per call into encoded frames laid back to back in the caller's buffer.
 * init_transcode only records parameters, and the first packet whose formats differ builds the
 * chain, so a decoder configuration has to be stored before that packet. Within a conversion or a
 * flush, begin_call sets the buffer and empties the lists, the chain calls back synchronously to
 * append bytes, sizes and timestamps, and the lists are then swapped out to the caller. Equal
 * formats skip the chain altogether.
 */
#include "transcode/g711_acc_transcoder_manager.h"

#include <cstring>
#include <new>

#include "base/tolm_log.h"
#include "securec.h"

G711AccTranscoderManager::G711AccTranscoderManager(int log_handle) : m_log_handle(log_handle) {}

G711AccTranscoderManager::~G711AccTranscoderManager()
{
    delete m_transcoder;
}

int G711AccTranscoderManager::init_transcode(int src_codec, int src_sample_rate, int src_channels, int src_bits,
                                             int dst_codec, int dst_bit_rate, int dst_sample_rate, int dst_channels)
{
    m_src_codec = src_codec;
    m_src_sample_rate = src_sample_rate;
    m_src_channels = src_channels;
    m_src_bits = src_bits;
    m_dst_codec = dst_codec;
    m_dst_bit_rate = dst_bit_rate;
    m_dst_sample_rate = dst_sample_rate;
    m_dst_channels = dst_channels;
    TOLM_LOG_INFO(m_log_handle,
                  "G711AccTranscoderManager init_transcode src_codec:%d, src_sample_rate:%d,src_channels:%d, "
                  "dst_codec:%d, dst_sample_rate：%d, dst_channels:%d, dst_bitrate:%d",
                  src_codec, src_sample_rate, src_channels, dst_codec, dst_sample_rate, dst_channels, dst_bit_rate);
    // Whatever the old chain still holds is discarded, so a wanted tail has to be flushed first.
    // The decoder configuration in m_extradata survives and goes to the next chain.
    delete m_transcoder;
    m_transcoder = nullptr;
    m_out_extradata_len = 0;
    return 0;
}

int G711AccTranscoderManager::set_acc_extradata(unsigned char *data, int len)
{
    if (!data || len < 0 || len > G711AccTranscode::MAX_DECODER_CONFIG) {
        TOLM_LOG_ERROR(m_log_handle, "set_acc_extradata refused, len:%d data:%p", len, (void *)data);
        return -1;
    }
    // Length 0 skips the copy and clears the stored configuration. An existing chain is not told
    // of new bytes; they count from the next one built.
    if (len > 0 && memcpy_s(m_extradata, sizeof(m_extradata), data, (size_t)len) != EOK) return -1;
    m_extradata_len = len;
    return 0;
}

int G711AccTranscoderManager::get_acc_extradata(unsigned char *data, int &len)
{
    const unsigned char *src = m_out_extradata_len > 0 ? m_out_extradata : m_extradata;
    int src_len = m_out_extradata_len > 0 ? m_out_extradata_len : m_extradata_len;
    // With nothing stored, src_len is 0 and the call succeeds, setting len to 0.
    if (!data || len < src_len) return -1;
    if (src_len > 0 && memcpy_s(data, (size_t)len, src, (size_t)src_len) != EOK) return -1;
    len = src_len;
    return 0;
}

void G711AccTranscoderManager::begin_call(unsigned char *out, int out_capacity)
{
    m_out = out;
    m_out_len = 0;
    m_out_capacity = (out && out_capacity > 0) ? out_capacity : 0;
    m_frame_sizes.clear();
    m_frame_timestamps.clear();
}

void G711AccTranscoderManager::g711_acc_transcode_callback(int kind, unsigned char *data, int size, long timestamp,
                                                           long duration)
{
    (void)duration;
    if (!data || size <= 0) return;
    if (kind == 0) {
        if (size > G711AccTranscode::MAX_EXTRADATA) {
            TOLM_LOG_LIMITED_BY(m_config_log, TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS,
                                "encoder configuration too long, size:%d", size);
            return;
        }
        if (size != m_out_extradata_len || memcmp(m_out_extradata, data, (size_t)size) != 0) {
            memcpy_s(m_out_extradata, sizeof(m_out_extradata), data, (size_t)size);
            m_out_extradata_len = size;
            TOLM_LOG_INFO(m_log_handle, "encoder configuration len:%d", size);
        }
        return;
    }
    if (kind != 1) return;
    // A frame is taken whole or dropped, and a drop does not change the call's return value. With
    // 700 bytes of room and two 640-byte frames, the second finds 60 left and is dropped.
    if (!m_out || size > m_out_capacity - m_out_len) {
        TOLM_LOG_LIMITED_BY(m_drop_log, TOLM_LOG_LEVEL_WARN, m_log_handle, TOLM_FRAME_LOG_MS,
                            "transcoded frame dropped, size:%d, room:%d", size, m_out_capacity - m_out_len);
        return;
    }
    memcpy_s(m_out + m_out_len, (size_t)(m_out_capacity - m_out_len), data, (size_t)size);
    m_out_len += size;
    m_frame_sizes.push_back(size);
    m_frame_timestamps.push_back(timestamp);
}

int G711AccTranscoderManager::make_transcoder()
{
    m_transcoder = new (std::nothrow) G711AccTranscode(m_log_handle, this);
    if (!m_transcoder) {
        TOLM_LOG_ERROR(m_log_handle, "VrxAacTranscode::InitTranceCode. actual=%d, ret=%d", m_src_codec, -1);
        return -1;
    }
    // Has to precede the init call, which is where the chain uses the configuration.
    if (m_extradata_len > 0) (void)m_transcoder->set_acc_extradata(m_extradata, m_extradata_len);
    int ret = m_transcoder->init_g711_acc_transcode(m_src_codec, m_src_sample_rate, m_src_channels, m_src_bits,
                                                    m_dst_codec, m_dst_bit_rate, m_dst_sample_rate, m_dst_channels);
    // The failed chain stays in m_transcoder, so later packets go to it and are refused until
    // init_transcode deletes it.
    if (ret != 0) {
        TOLM_LOG_ERROR(m_log_handle, "VrxAacTranscode::InitTranceCode. actual=%d, ret=%d", m_src_codec, ret);
        return -1;
    }
    return 0;
}

int G711AccTranscoderManager::audio_aac_transcode(unsigned char *in, int in_len, long in_timestamp_ms,
                                                  unsigned char *out, int out_capacity,
                                                  std::list<int> &frame_sizes, std::list<long> &frame_timestamps)
{
    begin_call(out, out_capacity);
    int ret = 0;
    // Bit depth and bit rate take no part in this comparison.
    if (m_dst_codec == m_src_codec && m_dst_sample_rate == m_src_sample_rate && m_dst_channels == m_src_channels) {
        // Same format: the input is the output.
        if (!in || in_len <= 0) {
            ret = -1;
        } else if (in_len <= m_out_capacity) {
            // Input longer than the room leaves ret at 0 and both lists empty.
            memcpy_s(m_out, (size_t)m_out_capacity, in, (size_t)in_len);
            m_out_len = in_len;
            m_frame_sizes.push_back(in_len);
            m_frame_timestamps.push_back(in_timestamp_ms);
        }
    } else if (!m_transcoder && make_transcoder() != 0) {
        ret = -1;
    } else {
        // The chain counts time in samples of the source rate.
        int rate = m_src_sample_rate > 0 ? m_src_sample_rate : 8000;
        // The product needs 64 bits: 123456 ms at 44100 Hz is 5444409600 before the division,
        // giving 5444409 samples.
        long ts = (long)((long long)in_timestamp_ms * rate / 1000);
        ret = m_transcoder->g711_acc_transcode(in, in_len, ts);
    }
    // The swap hands the caller's old entries to the members, where the clear calls below discard
    // them.
    frame_sizes.swap(m_frame_sizes);
    frame_timestamps.swap(m_frame_timestamps);
    m_frame_sizes.clear();
    m_frame_timestamps.clear();
    // With m_out null, a frame arriving outside a call is dropped instead of being written to a
    // buffer the caller may have released.
    m_out = nullptr;
    return ret;
}

int G711AccTranscoderManager::flush_transcode(unsigned char *out, int out_capacity, std::list<int> &frame_sizes,
                                              std::list<long> &frame_timestamps)
{
    begin_call(out, out_capacity);
    int ret = 0;
    // No chain, or one that failed to initialise, counts as nothing to drain: 0 with empty lists.
    if (m_transcoder && m_transcoder->is_initialised()) ret = m_transcoder->g711_acc_clear_encoder();
    frame_sizes.swap(m_frame_sizes);
    frame_timestamps.swap(m_frame_timestamps);
    m_frame_sizes.clear();
    m_frame_timestamps.clear();
    m_out = nullptr;
    return ret;
}
