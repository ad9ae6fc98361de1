// Media channels: one open live or talk stream of one device, joining the
// device endpoint (a driver's: vendor SDK real play, RTSP for ONVIF) and the
// client endpoint (which hands everything to the gateway's media server
// through the stream's feed, MediaStreamFeed).  Frames, stream descriptions and
// stream events go up from the device endpoint; talk audio comes down from
// the device manager through the device object and the channel into the
// device endpoint.
//
// Every channel is named by the media server's session id of the player
// session that opened it; the same text is the key of the device's channel
// table and the key under which the media server finds the stream.
//
// Lifetime: a channel is always held by a shared pointer.  While it is open
// the device endpoint holds the channel (so it can push); closing breaks
// that cycle.  A closed channel is kept by the delayed releaser for 20 s
// more, so that a driver callback arriving late still finds live objects.
//
// Threads: the driver pushes on its own threads while commands open and
// close on others; the endpoint's channel pointer is guarded by the
// endpoint's own small lock (a push takes a copy and calls without it).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <condition_variable>
#include <utility>
#include <vector>

#include "device/device_cmd.h"
#include "extgate_seams.h"

namespace extgate {

enum DeviceMediaChannelType : int32_t {
    DEVICE_MEDIA_CHANNEL_NONE = 0,
    DEVICE_MEDIA_CHANNEL_LIVE = 1,
    DEVICE_MEDIA_CHANNEL_VOD = 2,  // a mode word only: no device opens one
    DEVICE_MEDIA_CHANNEL_TALK = 3,
};

// The media server's mode word of a channel type: "live", "vod", "talk",
// "unknown".
const std::string &MediaChannelModeWord(int32_t type);

// One record per channel, copied into the channel and both endpoints when
// the channel is built.
struct DeviceMediaChannelParamters {
    DeviceMediaChannelType mediaType = DEVICE_MEDIA_CHANNEL_LIVE;
    std::string sessionId;
    std::string deviceId;
    int32_t channelID = 0;
    std::string serverIp;    // live: server_ip of the command (empty when absent)
    int32_t serverPort = 0;  // live only
    int32_t transport = 0;   // live only
    int32_t streamID = 0;    // live only
};

// Kinds of an elementary frame (MEDIA_DATA_ES_FRAME).
enum DeviceMediaFrameType : int32_t {
    DEVICE_FRAME_AUDIO = 0,
    DEVICE_FRAME_VIDEO_KEY = 1,
    DEVICE_FRAME_VIDEO = 2,
    DEVICE_FRAME_VIDEO_B = 3,
    DEVICE_FRAME_EXT = 7,  // carries the metadata's 16-bit extension value
};

// One frame as a device endpoint hands it on; the record does not own the
// bytes, and the media server packs them before the call returns.
struct DeviceMediaFrame {
    int32_t dataType = MEDIA_DATA_ES_FRAME;  // MEDIA_DATA_TYPE
    int32_t frameType = DEVICE_FRAME_AUDIO;           // DeviceMediaFrameType
    const uint8_t *data = nullptr;
    int32_t length = 0;
    uint64_t timestamp = 0;  // presentation time, ms
    const FrameTime *frameTime = nullptr;  // may be null
};

// The stream description, field for field the media server's
// TOLMMediaMetaData.
struct DeviceMediaMetadata {
    int32_t videoCodec = 0;  // 0 none, 1 H.264, 2 H.265
    int32_t audioCodec = 0;  // 0 none, 1 G.711 A-law, 2 G.711 mu-law, 3 AAC
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
    int32_t sampleRate = 0;
    int32_t bitsPerSample = 0;
    double frameRate = 0.0;
    int64_t duration = 0;
    int32_t extValue = 0;  // low 16 bits travel in frames of kind 7
};

TOLMMediaMetaData ToTolmMetadata(const DeviceMediaMetadata &m);

// A stream event code (DeviceStreamEventCode): 0 online, 1 offline,
// 2 stream lost, 3 talk ready, 4 seek done, 0x10000 + reason, 0x20000 + reason.
using DeviceMediaStreamEvent = int32_t;

class DeviceMediaChannel;

class DeviceMediaChannelEndpoint {
public:
    virtual ~DeviceMediaChannelEndpoint();
    DeviceMediaChannelEndpoint() = default;
    DeviceMediaChannelEndpoint(const DeviceMediaChannelEndpoint &) = delete;
    DeviceMediaChannelEndpoint &operator=(const DeviceMediaChannelEndpoint &) = delete;

    // The channel's parameters, copied in when the channel is built.
    const DeviceMediaChannelParamters &GetParameters() const { return m_params; }
    void SetParameters(const DeviceMediaChannelParamters &p);

    // The channel while it is open, else empty.
    std::shared_ptr<DeviceMediaChannel> GetChannel() const;

protected:
    friend class DeviceMediaChannel;
    void AttachChannel(const std::shared_ptr<DeviceMediaChannel> &channel);
    void DetachChannel();

    DeviceMediaChannelParamters m_params;

private:
    mutable std::mutex m_channelMutex;
    std::shared_ptr<DeviceMediaChannel> m_channel;
};

// The base of every driver's endpoint.  The base operations do nothing and
// answer 0; OnGetTalkRtspUrl answers the placeholder "rtsp", which tells the
// media server that talk on this device needs no URL of its own.
class DeviceMediaChannelEndpointDevice : public DeviceMediaChannelEndpoint {
public:
    ~DeviceMediaChannelEndpointDevice() override;

    virtual int32_t OnOpenMediaChannel(DeviceCmdSetRealtimeAddr *cmd);
    virtual int32_t OnOpenMediaChannel(DeviceCmdSetTalkAddr *cmd);
    virtual int32_t OnCloseMediaChannel();
    virtual int32_t OnGetTalkRtspUrl(DeviceCmdGetTalkURL *cmd, std::string &url);
    virtual int32_t OnTalkStart(DeviceCmdTalkStart *cmd);
    virtual int32_t OnVoiceFromClient(DeviceCmdStreamSend *cmd);

    // For the driver, on any thread.  1 when the channel is not open (the
    // item is dropped), else the media server's result (0, or -1 when it
    // has no such session or is not running).
    int32_t NotifyMediaMetadataUpdated(const DeviceMediaMetadata &metadata);
    int32_t SendFrame(const DeviceMediaFrame &frame);
    int32_t NotifyEvent(DeviceMediaStreamEvent event);
};

// Hands what the device produces to the media server through the feed of
// the channel's stream, which it opens once (by the channel's mode word and
// session id) when the channel opens, or at its first item when that comes
// first; from then on an item goes straight to the stream.  Without a media
// server or a feed every call answers -1.
class DeviceMediaChannelEndpointClient : public DeviceMediaChannelEndpoint {
public:
    explicit DeviceMediaChannelEndpointClient(MediaSessionSink *sink) : m_sink(sink) {}
    ~DeviceMediaChannelEndpointClient() override;

    // Opens the feed (once; later calls do nothing).  Any thread.
    void OpenFeed();

    int32_t OnMediaMetadataUpdated(const DeviceMediaMetadata &metadata);
    int32_t OnFrame(const DeviceMediaFrame &frame);
    int32_t OnEvent(DeviceMediaStreamEvent event);

private:
    MediaStreamFeed *Feed();

    MediaSessionSink *m_sink;
    std::once_flag m_feedOnce;
    std::shared_ptr<MediaStreamFeed> m_feed;
};

class DeviceMediaChannel : public std::enable_shared_from_this<DeviceMediaChannel> {
public:
    DeviceMediaChannel(const std::string &name, const DeviceMediaChannelParamters &params,
                       std::shared_ptr<DeviceMediaChannelEndpointClient> client,
                       std::shared_ptr<DeviceMediaChannelEndpointDevice> device);
    virtual ~DeviceMediaChannel();
    DeviceMediaChannel(const DeviceMediaChannel &) = delete;
    DeviceMediaChannel &operator=(const DeviceMediaChannel &) = delete;

    virtual DeviceMediaChannelType GetMediaChannelType() const;
    virtual int32_t ClientDoGetTalkRtspUrl(DeviceCmdGetTalkURL *cmd, std::string &url);
    virtual int32_t ClientDoTalkStart(DeviceCmdTalkStart *cmd);
    virtual int32_t ClientSendVoiceToDevice(DeviceCmdStreamSend *cmd);

    const std::string &GetName() const { return m_name; }
    const DeviceMediaChannelParamters &GetParameters() const { return m_params; }
    void SetParameters(const DeviceMediaChannelParamters &params);
    const std::shared_ptr<DeviceMediaChannelEndpointClient> &GetClientEndpoint() const { return m_client; }
    const std::shared_ptr<DeviceMediaChannelEndpointDevice> &GetDeviceEndpoint() const { return m_device; }

    // Hands the device endpoint this channel, then opens it.
    int32_t ClientOpenMediaChannel(DeviceCmdSetRealtimeAddr *cmd);
    int32_t ClientOpenMediaChannel(DeviceCmdSetTalkAddr *cmd);
    // Closes the device endpoint and takes the channel back from it,
    // whatever the close answered.
    int32_t ClientCloseMediaChannel();
    // After a failed open: takes the channel back from the device endpoint
    // without asking it to close.
    void ClientAbandonMediaChannel();

    int32_t DeviceNotifyMediaMetadataUpdated(const DeviceMediaMetadata &metadata);
    int32_t DeviceSendFrame(const DeviceMediaFrame &frame);
    int32_t DeviceNotifyEvent(DeviceMediaStreamEvent event);

protected:
    std::string m_name;
    DeviceMediaChannelParamters m_params;
    std::shared_ptr<DeviceMediaChannelEndpointClient> m_client;
    std::shared_ptr<DeviceMediaChannelEndpointDevice> m_device;
};

class DeviceLiveMediaChannel : public DeviceMediaChannel {
public:
    using DeviceMediaChannel::DeviceMediaChannel;
    ~DeviceLiveMediaChannel() override;
    DeviceMediaChannelType GetMediaChannelType() const override { return DEVICE_MEDIA_CHANNEL_LIVE; }
    int32_t ClientDoGetTalkRtspUrl(DeviceCmdGetTalkURL *cmd, std::string &url) override;
};

class DeviceTalkMediaChannel : public DeviceMediaChannel {
public:
    using DeviceMediaChannel::DeviceMediaChannel;
    ~DeviceTalkMediaChannel() override;
    DeviceMediaChannelType GetMediaChannelType() const override { return DEVICE_MEDIA_CHANNEL_TALK; }
    int32_t ClientDoTalkStart(DeviceCmdTalkStart *cmd) override;
    int32_t ClientSendVoiceToDevice(DeviceCmdStreamSend *cmd) override;
};

using DeviceMediaChannelPtr = std::shared_ptr<DeviceMediaChannel>;

// A device's open channels by name.  Takes no lock itself: its owner (the
// device object) holds mutex() around each call.
class DeviceMediaChannelTable {
public:
    std::mutex &mutex() { return m_mutex; }
    // 0 added, 1 a channel of that name exists (nothing changed).
    int AddMediaChannel(const std::string &name, const DeviceMediaChannelPtr &channel);
    DeviceMediaChannelPtr GetMediaChannel(const std::string &name) const;
    bool CheckMediaChannelExists(const std::string &name) const;
    int RemoveMediaChannel(const std::string &name);  // 0, also for an unknown name
    int RemoveAllMediaChannels();
    void GetAllMediaChannels(std::vector<DeviceMediaChannelPtr> &out) const;  // name order
    size_t size() const { return m_channels.size(); }

private:
    std::map<std::string, DeviceMediaChannelPtr> m_channels;
    std::mutex m_mutex;
};

// Keeps closed channels alive for a while before dropping them, on one
// thread that wakes every 10 s.  One process-wide instance (GetInstance);
// tests make their own and drive ReleaseDue with their own clock.
class DeviceMediaChannelDelayedReleaser {
public:
    static constexpr int64_t kHoldSeconds = 20;
    static constexpr int kPassMilliseconds = 10000;

    static DeviceMediaChannelDelayedReleaser *GetInstance();  // started on first use

    // clock: Unix seconds (the wall clock when empty).
    explicit DeviceMediaChannelDelayedReleaser(std::function<int64_t()> clock = {});
    ~DeviceMediaChannelDelayedReleaser();  // stops the thread, drops every queued channel
    DeviceMediaChannelDelayedReleaser(const DeviceMediaChannelDelayedReleaser &) = delete;
    DeviceMediaChannelDelayedReleaser &operator=(const DeviceMediaChannelDelayedReleaser &) = delete;

    int Start();  // 0; a second call does nothing
    void AddDeviceMediaChannel(const DeviceMediaChannelPtr &channel);
    // One pass: drops, from the front, every channel whose release time is
    // earlier than `now`; answers how many.
    size_t ReleaseDue(int64_t now);
    size_t Pending() const;

private:
    void Run();
    int64_t Now() const;

    std::function<int64_t()> m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::list<std::pair<int64_t, DeviceMediaChannelPtr>> m_list;
    std::thread m_thread;
    bool m_stop = false;
};

}  // namespace extgate
