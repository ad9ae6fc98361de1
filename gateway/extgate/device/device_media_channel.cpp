#include "device/device_media_channel.h"

#include <chrono>
#include <ctime>

#include "device/device_log.h"

namespace extgate {

const std::string &MediaChannelModeWord(int32_t type)
{
    static const std::string kLive = "live";
    static const std::string kVod = "vod";
    static const std::string kTalk = "talk";
    static const std::string kUnknown = "unknown";
    switch (type) {
    case DEVICE_MEDIA_CHANNEL_LIVE:
        return kLive;
    case DEVICE_MEDIA_CHANNEL_VOD:
        return kVod;
    case DEVICE_MEDIA_CHANNEL_TALK:
        return kTalk;
    default:
        return kUnknown;
    }
}

TOLMMediaMetaData ToTolmMetadata(const DeviceMediaMetadata &m)
{
    TOLMMediaMetaData t;
    t.video_codec = m.videoCodec;
    t.audio_codec = m.audioCodec;
    t.width = m.width;
    t.height = m.height;
    t.audio_channels = m.channels;
    t.audio_sample_rate = m.sampleRate;
    t.audio_bits_per_sample = m.bitsPerSample;
    t.frame_rate = m.frameRate;
    t.duration = m.duration;
    t.ext_value = m.extValue;
    return t;
}

// ---- endpoints ------------------------------------------------------------

DeviceMediaChannelEndpoint::~DeviceMediaChannelEndpoint() = default;

void DeviceMediaChannelEndpoint::SetParameters(const DeviceMediaChannelParamters &p)
{
    if (&p != &m_params) m_params = p;
}

std::shared_ptr<DeviceMediaChannel> DeviceMediaChannelEndpoint::GetChannel() const
{
    std::lock_guard<std::mutex> lock(m_channelMutex);
    return m_channel;
}

void DeviceMediaChannelEndpoint::AttachChannel(const std::shared_ptr<DeviceMediaChannel> &channel)
{
    std::lock_guard<std::mutex> lock(m_channelMutex);
    m_channel = channel;
}

void DeviceMediaChannelEndpoint::DetachChannel()
{
    std::shared_ptr<DeviceMediaChannel> old;
    {
        std::lock_guard<std::mutex> lock(m_channelMutex);
        old.swap(m_channel);
    }
    // `old` may be the last handle: it goes here, outside the lock.
}

DeviceMediaChannelEndpointDevice::~DeviceMediaChannelEndpointDevice() = default;

int32_t DeviceMediaChannelEndpointDevice::OnOpenMediaChannel(DeviceCmdSetRealtimeAddr *) { return 0; }
int32_t DeviceMediaChannelEndpointDevice::OnOpenMediaChannel(DeviceCmdSetTalkAddr *) { return 0; }
int32_t DeviceMediaChannelEndpointDevice::OnCloseMediaChannel() { return 0; }

int32_t DeviceMediaChannelEndpointDevice::OnGetTalkRtspUrl(DeviceCmdGetTalkURL *, std::string &url)
{
    url = "rtsp";
    return 0;
}

int32_t DeviceMediaChannelEndpointDevice::OnTalkStart(DeviceCmdTalkStart *) { return 0; }
int32_t DeviceMediaChannelEndpointDevice::OnVoiceFromClient(DeviceCmdStreamSend *) { return 0; }

int32_t DeviceMediaChannelEndpointDevice::NotifyMediaMetadataUpdated(const DeviceMediaMetadata &metadata)
{
    std::shared_ptr<DeviceMediaChannel> channel = GetChannel();
    if (!channel) return 1;
    return channel->DeviceNotifyMediaMetadataUpdated(metadata);
}

int32_t DeviceMediaChannelEndpointDevice::SendFrame(const DeviceMediaFrame &frame)
{
    std::shared_ptr<DeviceMediaChannel> channel = GetChannel();
    if (!channel) return 1;
    return channel->DeviceSendFrame(frame);
}

int32_t DeviceMediaChannelEndpointDevice::NotifyEvent(DeviceMediaStreamEvent event)
{
    std::shared_ptr<DeviceMediaChannel> channel = GetChannel();
    if (!channel) return 1;
    return channel->DeviceNotifyEvent(event);
}

DeviceMediaChannelEndpointClient::~DeviceMediaChannelEndpointClient() = default;

void DeviceMediaChannelEndpointClient::OpenFeed()
{
    std::call_once(m_feedOnce, [this] {
        if (m_sink) m_feed = m_sink->OpenFeed(MediaChannelModeWord(m_params.mediaType), m_params.sessionId);
    });
}

MediaStreamFeed *DeviceMediaChannelEndpointClient::Feed()
{
    OpenFeed();
    return m_feed.get();
}

int32_t DeviceMediaChannelEndpointClient::OnMediaMetadataUpdated(const DeviceMediaMetadata &metadata)
{
    MediaStreamFeed *feed = Feed();
    return feed ? feed->Metadata(ToTolmMetadata(metadata), 0) : -1;
}

int32_t DeviceMediaChannelEndpointClient::OnFrame(const DeviceMediaFrame &frame)
{
    MediaStreamFeed *feed = Feed();
    return feed ? feed->Frame(frame.dataType, frame.frameType, frame.data, frame.length, frame.timestamp,
                              frame.frameTime)
                : -1;
}

int32_t DeviceMediaChannelEndpointClient::OnEvent(DeviceMediaStreamEvent event)
{
    MediaStreamFeed *feed = Feed();
    return feed ? feed->Event(event) : -1;
}

// ---- channels -------------------------------------------------------------

DeviceMediaChannel::DeviceMediaChannel(const std::string &name, const DeviceMediaChannelParamters &params,
                                       std::shared_ptr<DeviceMediaChannelEndpointClient> client,
                                       std::shared_ptr<DeviceMediaChannelEndpointDevice> device)
    : m_name(name), m_params(params), m_client(std::move(client)), m_device(std::move(device))
{
    if (m_client) m_client->SetParameters(m_params);
    if (m_device) m_device->SetParameters(m_params);
}

DeviceMediaChannel::~DeviceMediaChannel() = default;

DeviceMediaChannelType DeviceMediaChannel::GetMediaChannelType() const { return DEVICE_MEDIA_CHANNEL_NONE; }

int32_t DeviceMediaChannel::ClientDoGetTalkRtspUrl(DeviceCmdGetTalkURL *, std::string &url)
{
    url = "rtsp";
    return 0;
}

int32_t DeviceMediaChannel::ClientDoTalkStart(DeviceCmdTalkStart *) { return 0; }
int32_t DeviceMediaChannel::ClientSendVoiceToDevice(DeviceCmdStreamSend *) { return 0; }

void DeviceMediaChannel::SetParameters(const DeviceMediaChannelParamters &params)
{
    if (&params != &m_params) m_params = params;
}

int32_t DeviceMediaChannel::ClientOpenMediaChannel(DeviceCmdSetRealtimeAddr *cmd)
{
    if (!m_device) return 1;
    // The stream's feed before the driver can push anything.
    if (m_client) m_client->OpenFeed();
    m_device->AttachChannel(shared_from_this());
    return m_device->OnOpenMediaChannel(cmd);
}

int32_t DeviceMediaChannel::ClientOpenMediaChannel(DeviceCmdSetTalkAddr *cmd)
{
    if (!m_device) return 1;
    if (m_client) m_client->OpenFeed();
    m_device->AttachChannel(shared_from_this());
    return m_device->OnOpenMediaChannel(cmd);
}

int32_t DeviceMediaChannel::ClientCloseMediaChannel()
{
    if (!m_device) return 1;
    int32_t r = m_device->OnCloseMediaChannel();
    m_device->DetachChannel();
    return r;
}

void DeviceMediaChannel::ClientAbandonMediaChannel()
{
    if (m_device) m_device->DetachChannel();
}

int32_t DeviceMediaChannel::DeviceNotifyMediaMetadataUpdated(const DeviceMediaMetadata &metadata)
{
    if (!m_client) return 1;
    return m_client->OnMediaMetadataUpdated(metadata);
}

int32_t DeviceMediaChannel::DeviceSendFrame(const DeviceMediaFrame &frame)
{
    if (!m_client) return 1;
    return m_client->OnFrame(frame);
}

int32_t DeviceMediaChannel::DeviceNotifyEvent(DeviceMediaStreamEvent event)
{
    if (!m_client) return 1;
    return m_client->OnEvent(event);
}

DeviceLiveMediaChannel::~DeviceLiveMediaChannel()
{
    DEV_LOG_INFO << "DeviceLiveMediaChannel " << m_name << " destroyed";
}

int32_t DeviceLiveMediaChannel::ClientDoGetTalkRtspUrl(DeviceCmdGetTalkURL *cmd, std::string &url)
{
    if (!m_device) return 1;
    return m_device->OnGetTalkRtspUrl(cmd, url);
}

DeviceTalkMediaChannel::~DeviceTalkMediaChannel()
{
    DEV_LOG_INFO << "DeviceTalkMediaChannel " << m_name << " destroyed";
}

int32_t DeviceTalkMediaChannel::ClientDoTalkStart(DeviceCmdTalkStart *cmd)
{
    if (!m_device) return 1;
    return m_device->OnTalkStart(cmd);
}

int32_t DeviceTalkMediaChannel::ClientSendVoiceToDevice(DeviceCmdStreamSend *cmd)
{
    if (!m_device) return 1;
    return m_device->OnVoiceFromClient(cmd);
}

// ---- table ----------------------------------------------------------------

int DeviceMediaChannelTable::AddMediaChannel(const std::string &name, const DeviceMediaChannelPtr &channel)
{
    return m_channels.emplace(name, channel).second ? 0 : 1;
}

DeviceMediaChannelPtr DeviceMediaChannelTable::GetMediaChannel(const std::string &name) const
{
    auto it = m_channels.find(name);
    return it == m_channels.end() ? DeviceMediaChannelPtr() : it->second;
}

bool DeviceMediaChannelTable::CheckMediaChannelExists(const std::string &name) const
{
    return m_channels.count(name) != 0;
}

int DeviceMediaChannelTable::RemoveMediaChannel(const std::string &name)
{
    m_channels.erase(name);
    return 0;
}

int DeviceMediaChannelTable::RemoveAllMediaChannels()
{
    m_channels.clear();
    return 0;
}

void DeviceMediaChannelTable::GetAllMediaChannels(std::vector<DeviceMediaChannelPtr> &out) const
{
    for (const auto &e : m_channels) out.push_back(e.second);
}

// ---- delayed releaser -----------------------------------------------------

DeviceMediaChannelDelayedReleaser *DeviceMediaChannelDelayedReleaser::GetInstance()
{
    static DeviceMediaChannelDelayedReleaser releaser;
    static int started = releaser.Start();
    (void)started;
    return &releaser;
}

DeviceMediaChannelDelayedReleaser::DeviceMediaChannelDelayedReleaser(std::function<int64_t()> clock)
    : m_clock(std::move(clock))
{
}

DeviceMediaChannelDelayedReleaser::~DeviceMediaChannelDelayedReleaser()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
    std::list<std::pair<int64_t, DeviceMediaChannelPtr>> rest;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        rest.swap(m_list);
    }
}

int DeviceMediaChannelDelayedReleaser::Start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable() || m_stop) return 0;
    m_thread = std::thread([this] { Run(); });
    return 0;
}

int64_t DeviceMediaChannelDelayedReleaser::Now() const
{
    if (m_clock) return m_clock();
    return static_cast<int64_t>(::time(nullptr));
}

void DeviceMediaChannelDelayedReleaser::AddDeviceMediaChannel(const DeviceMediaChannelPtr &channel)
{
    if (!channel) return;
    // Taken under the lock, so that release times never decrease along the
    // list and a pass can stop at the first entry not yet due.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_list.emplace_back(Now() + kHoldSeconds, channel);
}

size_t DeviceMediaChannelDelayedReleaser::ReleaseDue(int64_t now)
{
    std::list<std::pair<int64_t, DeviceMediaChannelPtr>> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_list.begin();
        while (it != m_list.end() && it->first < now) ++it;
        due.splice(due.begin(), m_list, m_list.begin(), it);
    }
    // The channels (often their last handles) go outside the lock: their
    // destructors log and may close driver sessions.
    for (auto &e : due) {
        DEV_LOG_INFO << "DeviceMediaChannelDelayedReleaser dev " << e.second->GetParameters().deviceId
                     << " media channel " << e.second->GetName() << " released";
        e.second.reset();
    }
    return due.size();
}

size_t DeviceMediaChannelDelayedReleaser::Pending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_list.size();
}

void DeviceMediaChannelDelayedReleaser::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        lock.unlock();
        ReleaseDue(Now());
        lock.lock();
        m_wake.wait_for(lock, std::chrono::milliseconds(kPassMilliseconds), [this] { return m_stop; });
    }
}

}  // namespace extgate
