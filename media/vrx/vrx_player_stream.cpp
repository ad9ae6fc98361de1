#include "vrx_player_stream.h"

namespace vrx {

PlayerStream::PlayerStream(const RtmpUrl &url, void *user, const PlayerTimeouts &timeouts)
    : StreamBase(url, user, false, timeouts)
{
}

void PlayerStream::on_metadata(const RtmpClientMetadata &m)
{
    VRX_METADATA md{};
    md.width = m.width;
    md.height = m.height;
    md.frameRateNum = m.frame_rate > 0 && m.frame_rate < 1000 ? (int)(m.frame_rate * 1000) : 0;
    md.frameRateDen = md.frameRateNum ? 1000 : 0;
    md.audioType = m.audio_codec_id == 7 ? VRX_DATATYPE_G711A
                   : m.audio_codec_id == 8 ? VRX_DATATYPE_G711U
                   : m.audio_codec_id == 10 ? VRX_DATATYPE_AAC
                                            : 0;
    md.sampleRate = m.audio_sample_rate;
    md.bitsPerSample = m.audio_sample_size;
    md.channels = m.audio_channels;
    md.publisherInfo = m.publisher_info.c_str();
    md.publisherVersion = m.publisher_version.c_str();
    md.duration = m.duration_ms;
    data(VRX_DATATYPE_METADATA, &md, (int)sizeof(md), 0);
    if (!m.aac_config.empty() && m.aac_config != m_sent_config) {
        m_sent_config = m.aac_config;
        data(VRX_DATATYPE_AAC_CONFIG, (void *)m_sent_config.data(), (int)m_sent_config.size(), 0);
    }
}

void PlayerStream::on_frame(const RtmpClientFrame &f)
{
    int type = 0;
    if (f.kind == RtmpFrameKind::Video) {
        type = f.key ? VRX_DATATYPE_H264_I : VRX_DATATYPE_H264_P;
    } else if (f.codec == 7) {
        type = VRX_DATATYPE_G711A;
    } else if (f.codec == 8) {
        type = VRX_DATATYPE_G711U;
    } else if (f.codec == 10) {
        type = VRX_DATATYPE_AAC;
    } else {
        return;
    }
    data(type, (void *)f.data, f.size, (int)f.timestamp);
}

}  // namespace vrx
