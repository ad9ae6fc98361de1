#include "onvif_endpoint.h"

#include "infra/Logging/Logger.h"
#include "infra/Utils/UrlLog.h"
#include "onvif_device.h"
#include "onvif_driver.h"

namespace extgate {

using extgate::onvif::OnvifRtspSession;
using extgate::onvif::RtspChannelType;

DeviceMediaChannelEndpointOnvif::~DeviceMediaChannelEndpointOnvif()
{
    std::unique_ptr<OnvifRtspSession> s;
    {
        std::lock_guard<std::mutex> l(m_lock);
        s = std::move(m_session);
    }
    // Closes an open session and waits for its callbacks to end.
    s.reset();
}

void DeviceMediaChannelEndpointOnvif::setRelayStartTime(uint64_t unix_seconds)
{
    std::lock_guard<std::mutex> l(m_lock);
    m_relayStart = unix_seconds;
    if (m_session) m_session->setRelayStartTime(unix_seconds);
}

OnvifRtspSession *DeviceMediaChannelEndpointOnvif::session(RtspChannelType type, const std::string &log)
{
    std::lock_guard<std::mutex> l(m_lock);
    if (!m_session) {
        m_session = std::make_unique<OnvifRtspSession>(type, this, log);
        const extgate::onvif::OnvifDriverOptions options = extgate::onvif::onvifDriverOptions();
        m_session->setLibraryLogLevel(options.rtsp_log_level);
        m_session->setRetryPolicy(options.rtsp_retry);
        m_session->setRelayStartTime(m_relayStart);
    }
    return m_session.get();
}

int32_t DeviceMediaChannelEndpointOnvif::OnOpenMediaChannel(DeviceCmdSetRealtimeAddr *cmd)
{
    if (!cmd) return -1;
    auto dev = extgate::onvif::findOnvifDevice(cmd->device_id);
    if (!dev) {
        INFRA_LOG_ERROR << "not find device, cmd->deviceID: " << cmd->device_id;
        return 202;
    }
    const DeviceMediaChannelParamters &p = GetParameters();
    INFRA_LOG_INFO << "media_" << cmd->device_id << " mediaChannelType: " << (int)p.mediaType
                   << " channelID: " << cmd->channel_index << " streamID:" << cmd->stream_id;
    const std::string url = dev->getRtspUrl(cmd->channel_index, cmd->stream_id);
    if (url.empty()) {
        INFRA_LOG_ERROR << "dev sn:" << cmd->device_id << " chnID:" << cmd->channel_index
                        << " streamID:" << cmd->stream_id << " Get failed";
        return -1;
    }
    DeviceInfoPtr info = dev->getDeviceInfo();
    OnvifRtspSession *s = session(RtspChannelType::Live,
                                  "dev sn:" + cmd->device_id + " chnID:" + std::to_string(cmd->channel_index));
    if (s->open(url, info ? info->username : "", info ? info->password : "") != 0) {
        INFRA_LOG_ERROR << "dev sn:" << cmd->device_id << " chnID:" << cmd->channel_index
                        << " streamID:" << cmd->stream_id << " OpenRtsp failed";
        return -1;
    }
    return 0;
}

int32_t DeviceMediaChannelEndpointOnvif::OnOpenMediaChannel(DeviceCmdSetTalkAddr *cmd)
{
    if (!cmd) return -1;
    auto dev = extgate::onvif::findOnvifDevice(cmd->device_id);
    if (!dev) {
        INFRA_LOG_ERROR << "not find device, cmd->deviceID: " << cmd->device_id;
        return 202;
    }
    INFRA_LOG_INFO << "media_" << cmd->device_id << "_" << cmd->channel_index
                   << " mediaChannelType: " << (int)GetParameters().mediaType;
    DeviceInfoPtr info = dev->getDeviceInfo();
    OnvifRtspSession *s = session(RtspChannelType::Talk,
                                  "dev sn:" + cmd->device_id + " chnID:" + std::to_string(cmd->channel_index));
    if (cmd->talk_url.empty() || s->open(cmd->talk_url, info ? info->username : "", info ? info->password : "") != 0) {
        INFRA_LOG_ERROR << "dev sn:" << cmd->device_id << " chnID:" << cmd->channel_index << " OpenRtspTalk failed";
        return -1;
    }
    return 0;
}

int32_t DeviceMediaChannelEndpointOnvif::OnCloseMediaChannel()
{
    const DeviceMediaChannelParamters &p = GetParameters();
    OnvifRtspSession *s;
    {
        std::lock_guard<std::mutex> l(m_lock);
        s = m_session.get();
    }
    INFRA_LOG_INFO << "media_" << p.deviceId << " mediaChannelType: " << (int)p.mediaType
                   << " channelID: " << p.channelID << " open:" << (s && s->isOpen());
    if (!s || s->close() != 0) {
        INFRA_LOG_ERROR << "media_" << p.deviceId << " mediaChannelType: " << (int)p.mediaType
                        << " channelID: " << p.channelID << " m_rtspHandle_is_null";
        return -1;
    }
    return 0;
}

int32_t DeviceMediaChannelEndpointOnvif::OnGetTalkRtspUrl(DeviceCmdGetTalkURL *cmd, std::string &url)
{
    std::string live;
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_session) live = m_session->url();
    }
    INFRA_LOG_INFO << "dev sn:" << (cmd ? cmd->device_id : "") << " chnID:" << (cmd ? cmd->channel_index : 0)
                   << " url:" << Brakmont::Infra::urlForLog(live);
    url = live;
    return 0;
}

int32_t DeviceMediaChannelEndpointOnvif::OnTalkStart(DeviceCmdTalkStart *)
{
    OnvifRtspSession *s;
    {
        std::lock_guard<std::mutex> l(m_lock);
        s = m_session.get();
    }
    return s ? s->talkStart() : -1;
}

int32_t DeviceMediaChannelEndpointOnvif::OnVoiceFromClient(DeviceCmdStreamSend *cmd)
{
    if (!cmd || !cmd->data || cmd->length <= 0) return -1;
    OnvifRtspSession *s;
    {
        std::lock_guard<std::mutex> l(m_lock);
        s = m_session.get();
    }
    return s ? s->pushTalkAudio(cmd->data, cmd->length, cmd->timestamp) : -1;
}

void DeviceMediaChannelEndpointOnvif::onStreamMeta(const extgate::onvif::OnvifStreamMeta &m)
{
    DeviceMediaMetadata d;
    d.videoCodec = m.video_codec;
    d.audioCodec = m.audio_codec;
    d.width = m.width;
    d.height = m.height;
    d.channels = m.audio_channels;
    d.sampleRate = m.audio_sample_rate;
    d.bitsPerSample = m.audio_bits_per_sample;
    d.frameRate = m.frame_rate;
    d.duration = m.duration;
    d.extValue = m.ext_value;
    INFRA_LOG_INFO << "send metadata: videoCode=" << d.videoCodec << ", height=" << d.height << ", width=" << d.width
                   << ", frameRate=" << d.frameRate << " audioCode=" << d.audioCodec << " sampleRate=" << d.sampleRate;
    NotifyMediaMetadataUpdated(d);
}

void DeviceMediaChannelEndpointOnvif::onFrame(int32_t kind, const uint8_t *data, int32_t size, uint64_t timestamp)
{
    if (GetParameters().mediaType != DEVICE_MEDIA_CHANNEL_LIVE) return;
    DeviceMediaFrame f;
    f.dataType = extgate::MEDIA_DATA_ES_FRAME;
    f.frameType = kind;
    f.data = data;
    f.length = size;
    f.timestamp = timestamp;
    f.frameTime = nullptr;
    SendFrame(f);
}

void DeviceMediaChannelEndpointOnvif::onStreamEvent(int32_t code)
{
    INFRA_LOG_INFO << "dev sn:" << GetParameters().deviceId << " event: " << code;
    NotifyEvent(code);
}

}  // namespace extgate
