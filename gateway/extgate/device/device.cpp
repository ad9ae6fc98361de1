/*
 * Opens, looks up, uses and closes the device's media channels, which are kept per session id in
 * m_mediaChannelTable. An open joins a client endpoint and a driver-made device endpoint in one
 * channel, enters it in the table and only then opens it, taking the entry back if that fails.
 * Talk requests fetch the channel by session id, so the talk address request has to come before
 * them. A close works in the opposite order: the entry goes first, then the channel is closed and
 * passed to DeviceMediaChannelDelayedReleaser.
 */
#include "device/device.h"

#include <vector>

#include "device/device_driver.h"
#include "device/device_log.h"
#include "infra/Utils/LogField.h"

namespace extgate {

namespace {

using Brakmont::Infra::logField;

const char *kOpenTag = "IDevice::OpenDeviceMediaChannel";
const char *kTalkAddrTag = "IDevice::requestSetTalkAddr";
const char *kCloseTag = "IDevice::CloseDeviceMediaChannel";
const char *kLiveStopTag = "IDevice::requestLiveStop";
const char *kTalkStopTag = "IDevice::requestTalkStop";
const char *kTalkStartTag = "IDevice::requestTalkStart";
const char *kSendTalkTag = "IDevice::requestSendTalkAudio";
const char *kTalkUrlTag = "IDevice::requestGetTalkURL";
const char *kReleaseTag = "IDevice::release";

// A device without a description yields an empty id, so the log lines also work before
// setDeviceInfo has been called.
std::string idOf(const DeviceInfoPtr &info) { return info ? info->device_id : std::string(); }

}  // namespace

// Unlike endMediaChannels, this sends no offline notice and passes nothing to the delayed
// releaser. Where players must be told, release() or endMediaChannels() has to run before the last
// handle goes.
IDevice::~IDevice()
{
    // A channel still in the table is held by its own device endpoint:
    // take it back so that both go with the table.
    std::vector<DeviceMediaChannelPtr> channels;
    m_mediaChannelTable.GetAllMediaChannels(channels);
    for (const auto &channel : channels) channel->ClientAbandonMediaChannel();
}

DeviceInfoPtr IDevice::getDeviceInfo() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deviceInfo;
}

void IDevice::setDeviceInfo(const DeviceInfoPtr &info)
{
    // Declared outside the locked block so that, if this was the last handle, the old description
    // is destroyed after m_mutex is released.
    DeviceInfoPtr old;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        old = m_deviceInfo;
        m_deviceInfo = info;
    }
}

DeviceDriver *IDevice::getDriver() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_driver;
}

// The pointer is stored without ownership. OpenDeviceMediaChannel calls the driver after dropping
// m_mutex, so the driver must outlive any open still running, even when another one is set here.
void IDevice::setDriver(DeviceDriver *driver)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_driver = driver;
}

// Takes m_mutex through getDeviceInfo. That mutex is not recursive, so a caller already holding it
// would deadlock.
std::string IDevice::deviceId() const { return idOf(getDeviceInfo()); }

// The type alone decides how command is cast: it must point to a DeviceCmdSetRealtimeAddr for live
// and a DeviceCmdSetTalkAddr for talk. Callers must go by the result and not by channel, because
// after a failed ClientOpenMediaChannel it still refers to the channel that was dropped.
int IDevice::OpenDeviceMediaChannel(const std::string &sessionId, DeviceMediaChannelType type, void *command,
                                    DeviceMediaChannelPtr &channel)
{
    DeviceInfoPtr info;
    DeviceDriver *driver;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        info = m_deviceInfo;
        driver = m_driver;
    }
    const std::string devId = idOf(info);
    const char *tag = type == DEVICE_MEDIA_CHANNEL_TALK ? kTalkAddrTag : kOpenTag;

    auto client = std::make_shared<DeviceMediaChannelEndpointClient>(m_mediaSink);
    // A driver may leave this callback empty; the open then fails before the table is touched.
    if (!driver || !driver->createMediaChannelEndpoint) {
        DEV_LOG_WARN << tag << " dev " << devId << " media channel " << logField(sessionId)
                     << " callback on creating device endpoint is null";
        return 1;
    }
    // Refusing every other type here lets the code below treat "not live" as talk.
    if (!command || (type != DEVICE_MEDIA_CHANNEL_LIVE && type != DEVICE_MEDIA_CHANNEL_TALK)) return 1;
    {
        // A session that has its channel gets no second driver endpoint
        // (checked again at the insertion, which decides a race).
        std::lock_guard<std::mutex> lock(m_mediaChannelTable.mutex());
        if (m_mediaChannelTable.CheckMediaChannelExists(sessionId)) {
            DEV_LOG_WARN << tag << " dev " << devId << " media channel " << logField(sessionId) << " alaready exists";
            return 1;
        }
    }
    // The driver is called with neither mutex held, so a slow one does not block the lookups of
    // other sessions. The price is that the table can change meanwhile.
    std::shared_ptr<DeviceMediaChannelEndpointDevice> endpoint = driver->createMediaChannelEndpoint();
    if (!endpoint) {
        DEV_LOG_WARN << tag << " dev " << devId << " media channel " << logField(sessionId)
                     << " driver made no device endpoint";
        return 1;
    }

    DeviceMediaChannelParamters params;
    params.mediaType = type;
    if (type == DEVICE_MEDIA_CHANNEL_LIVE) {
        auto *cmd = static_cast<DeviceCmdSetRealtimeAddr *>(command);
        // The table key is the sessionId argument, while this copy comes from the command. They
        // agree because requestLive and requestTalkAddr pass cmd->session_id as the key.
        params.sessionId = cmd->session_id;
        params.deviceId = cmd->device_id;
        params.channelID = cmd->channel_index;
        params.streamID = cmd->stream_id;
        params.serverIp = cmd->server_ip;
        params.serverPort = cmd->server_port;
        params.transport = cmd->transport;
        channel = std::make_shared<DeviceLiveMediaChannel>(sessionId, params, client, endpoint);
    } else {
        // Stream id, server address and transport are not set for talk and keep the defaults of
        // the parameter type. The talk URL is not copied either; it reaches the channel with the
        // command in ClientOpenMediaChannel.
        auto *cmd = static_cast<DeviceCmdSetTalkAddr *>(command);
        params.sessionId = cmd->session_id;
        params.deviceId = cmd->device_id;
        params.channelID = cmd->channel_index;
        channel = std::make_shared<DeviceTalkMediaChannel>(sessionId, params, client, endpoint);
    }

    {
        // Check and insertion share one lock hold. If two opens for "s1" both passed the first
        // check, the one that locks first adds its channel; the other finds it here, drops its own
        // unopened channel and returns 1.
        std::lock_guard<std::mutex> lock(m_mediaChannelTable.mutex());
        if (m_mediaChannelTable.CheckMediaChannelExists(sessionId)) {
            // The first channel of the session stays as it is.
            channel.reset();
            DEV_LOG_WARN << tag << " dev " << devId << " media channel " << logField(sessionId) << " alaready exists";
            return 1;
        }
        if (m_mediaChannelTable.AddMediaChannel(sessionId, channel) != 0) {
            channel.reset();
            DEV_LOG_WARN << tag << " dev " << devId << " media channel " << logField(sessionId)
                         << " added to m_mediaChannelTable failed";
            return 1;
        }
    }

    // The channel is already in the table but the lock is free, so other sessions are not held up
    // by a slow open. It also means that a lookup or a close can reach this channel before its
    // open has finished.
    int r = type == DEVICE_MEDIA_CHANNEL_LIVE
                ? channel->ClientOpenMediaChannel(static_cast<DeviceCmdSetRealtimeAddr *>(command))
                : channel->ClientOpenMediaChannel(static_cast<DeviceCmdSetTalkAddr *>(command));
    if (r != 0) {
        DEV_LOG_WARN << tag << " dev " << devId << " media channel " << logField(sessionId)
                     << " ClientOpenMediaChannel failed, ret=" << r;
        {
            // During the open another thread may have closed this session and opened it again. The
            // table then holds a different pointer, and the comparison leaves that newer channel
            // alone.
            std::lock_guard<std::mutex> lock(m_mediaChannelTable.mutex());
            // Only our own entry goes: a close may already have taken it.
            if (m_mediaChannelTable.GetMediaChannel(sessionId) == channel)
                m_mediaChannelTable.RemoveMediaChannel(sessionId);
        }
        // The endpoint must not keep the channel (and itself) alive.
        channel->ClientAbandonMediaChannel();
        return 1;
    }
    DEV_LOG_INFO << tag << " dev " << devId << " media channel " << logField(channel->GetName()) << " opend ok";
    return 0;
}

int IDevice::CloseDeviceMediaChannel(const std::string &sessionId)
{
    const std::string devId = deviceId();
    DeviceMediaChannelPtr channel;
    {
        // Lookup and removal are one step under the lock, so of two closes racing for a session
        // one gets the channel and the other returns 1.
        std::lock_guard<std::mutex> lock(m_mediaChannelTable.mutex());
        channel = m_mediaChannelTable.GetMediaChannel(sessionId);
        if (channel) m_mediaChannelTable.RemoveMediaChannel(sessionId);
    }
    if (!channel) {
        DEV_LOG_WARN << kCloseTag << " dev " << devId << " media channel " << logField(sessionId) << " does not exists";
        return 1;
    }
    // The entry is already gone, so after a failure here a second call would not reach this
    // channel: it finds no entry and returns 1.
    int r = channel->ClientCloseMediaChannel();
    if (r != 0) {
        DEV_LOG_WARN << kCloseTag << " dev " << devId << " media channel " << logField(sessionId)
                     << " ClientCloseMediaChannel failed, ret=" << r;
        return 1;
    }
    // The handover comes last, when the channel is closed and no new table lookup can return it.
    DeviceMediaChannelDelayedReleaser::GetInstance()->AddDeviceMediaChannel(channel);
    DEV_LOG_INFO << kCloseTag << " dev " << devId << " media channel " << logField(sessionId) << " closed ok";
    return 0;
}

// Answers 0 even if closing a channel failed, which is only logged, so the manager's retry ends at
// the first call. A driver that overrides this has to call it, or endMediaChannels, to keep the
// channels from being left open.
int IDevice::release()
{
    endMediaChannels();
    return 0;
}

void IDevice::endMediaChannels()
{
    // The table is emptied in one lock hold and the work is done on this copy. A close arriving
    // meanwhile finds no entry, and a second run has nothing left to do. A channel added after the
    // lock is released is not covered.
    std::vector<DeviceMediaChannelPtr> channels;
    {
        std::lock_guard<std::mutex> lock(m_mediaChannelTable.mutex());
        m_mediaChannelTable.GetAllMediaChannels(channels);
        m_mediaChannelTable.RemoveAllMediaChannels();
    }
    const std::string devId = deviceId();
    for (const auto &channel : channels) {
        // A failed close does not end the loop: this channel still gets its notice and goes to the
        // releaser, and the remaining ones are handled too.
        int r = channel->ClientCloseMediaChannel();
        if (r != 0)
            DEV_LOG_WARN << kReleaseTag << " media channel " << logField(channel->GetName())
                         << " ClientCloseMediaChannel failed, ret=" << r;
        DEV_LOG_INFO << kReleaseTag << " dev " << devId << " media channel " << logField(channel->GetName()) << " closed ok";
        // The device is gone: its players are told their stream ended now,
        // rather than finding out from their data time-out.  After the close,
        // so nothing of the device follows the notice.
        channel->DeviceNotifyEvent(STREAM_EVENT_DEVICE_OFFLINE);
        DeviceMediaChannelDelayedReleaser::GetInstance()->AddDeviceMediaChannel(channel);
    }
}

int IDevice::requestLive(DeviceCmdSetRealtimeAddr *cmd)
{
    if (!cmd) return 1;
    // Needed only as the output argument. The table keeps the channel once this handle goes out of
    // scope.
    DeviceMediaChannelPtr channel;
    int r = OpenDeviceMediaChannel(cmd->session_id, DEVICE_MEDIA_CHANNEL_LIVE, cmd, channel);
    if (r != 0) {
        DEV_LOG_WARN << kOpenTag << " dev " << cmd->device_id << " media channel " << logField(cmd->session_id)
                     << " OpenDeviceMediaChannel failed, ret=" << r;
        return 1;
    }
    return 0;
}

// Live and talk channels share one table, so a session id that already has a live channel is
// refused here as a duplicate.
int IDevice::requestTalkAddr(DeviceCmdSetTalkAddr *cmd)
{
    if (!cmd) return 1;
    DeviceMediaChannelPtr channel;
    int r = OpenDeviceMediaChannel(cmd->session_id, DEVICE_MEDIA_CHANNEL_TALK, cmd, channel);
    if (r != 0) {
        DEV_LOG_WARN << kTalkAddrTag << " dev " << cmd->device_id << " media channel " << logField(cmd->session_id)
                     << " OpenDeviceMediaChannel failed, ret=" << r;
        return 1;
    }
    return 0;
}

// The session id alone selects the channel; stream_id and channel_index play no part.
int IDevice::requestLiveStop(DeviceCmdRealtimeStop *cmd)
{
    if (!cmd) return 1;
    int r = CloseDeviceMediaChannel(cmd->session_id);
    if (r != 0) {
        DEV_LOG_WARN << kLiveStopTag << " dev " << cmd->device_id << " media channel " << logField(cmd->session_id)
                     << " CloseDeviceMediaChannel failed, ret=" << r;
        return 1;
    }
    return 0;
}

// Ends in the same close as a live stop. Repeating it for a session returns 1, because the first
// stop removed the entry.
int IDevice::requestTalkStop(DeviceCmdTalkStop *cmd)
{
    if (!cmd) return 1;
    int r = CloseDeviceMediaChannel(cmd->session_id);
    if (r != 0) {
        DEV_LOG_WARN << kTalkStopTag << " dev " << cmd->device_id << " media channel " << logField(cmd->session_id)
                     << " CloseDeviceMediaChannel failed, ret=" << r;
        return 1;
    }
    return 0;
}

// The returned handle keeps the channel object alive after the lock is released, so a caller may
// still be working on a channel that another thread has just closed.
DeviceMediaChannelPtr IDevice::getMediaChannel(const std::string &sessionId)
{
    std::lock_guard<std::mutex> lock(m_mediaChannelTable.mutex());
    return m_mediaChannelTable.GetMediaChannel(sessionId);
}

// Counts table entries, including channels whose open is still running. The number can be out of
// date as soon as the lock is released.
size_t IDevice::mediaChannelCount()
{
    std::lock_guard<std::mutex> lock(m_mediaChannelTable.mutex());
    return m_mediaChannelTable.size();
}

int IDevice::requestTalkStart(DeviceCmdTalkStart *cmd)
{
    if (!cmd) return 1;
    DeviceMediaChannelPtr channel = getMediaChannel(cmd->session_id);
    if (!channel) {
        DEV_LOG_WARN << kTalkStartTag << " dev " << cmd->device_id << " media channel " << logField(cmd->session_id)
                     << " does not exists";
        return 1;
    }
    // The table does not separate the two kinds, so a live session's id would otherwise reach the
    // talk call below.
    if (channel->GetMediaChannelType() != DEVICE_MEDIA_CHANNEL_TALK) {
        DEV_LOG_WARN << kTalkStartTag << " dev " << cmd->device_id << " media channel " << logField(cmd->session_id)
                     << " is not talk";
        return 1;
    }
    int r = channel->ClientDoTalkStart(cmd);
    if (r != 0) {
        DEV_LOG_WARN << kTalkStartTag << " dev " << cmd->device_id << " media channel " << logField(cmd->session_id)
                     << " ClientDoTalkStart failed, ret=" << r;
        return 1;
    }
    DEV_LOG_DEBUG << kTalkStartTag << " dev " << cmd->device_id << " media channel " << logField(cmd->session_id) << " ok";
    return 0;
}

// Runs once per audio frame, which is why success leaves no log line here. The frame bytes are
// borrowed, so they must stay valid until this returns.
int IDevice::requestSendTalkAudio(DeviceCmdStreamSend *cmd)
{
    if (!cmd) return 1;
    DeviceMediaChannelPtr channel = getMediaChannel(cmd->session_id);
    if (!channel) {
        DEV_LOG_WARN << kSendTalkTag << " dev " << cmd->device_id << " media channel " << logField(cmd->session_id)
                     << " does not exists";
        return 1;
    }
    if (channel->GetMediaChannelType() != DEVICE_MEDIA_CHANNEL_TALK) {
        DEV_LOG_WARN << kSendTalkTag << " dev " << cmd->device_id << " media channel " << logField(cmd->session_id)
                     << " is not talk";
        return 1;
    }
    int r = channel->ClientSendVoiceToDevice(cmd);
    if (r != 0) {
        DEV_LOG_WARN << kSendTalkTag << " dev " << cmd->device_id << " media channel " << logField(cmd->session_id)
                     << " ClientSendVoiceToDevice failed, ret=" << r;
        return 1;
    }
    return 0;
}

// There is no result code, so callers must test for an empty string. The channel type is not
// checked here; the answer for a live channel is left to ClientDoGetTalkRtspUrl.
std::string IDevice::requestGetTalkURL(DeviceCmdGetTalkURL *cmd)
{
    if (!cmd) return std::string();
    DeviceMediaChannelPtr channel = getMediaChannel(cmd->session_id);
    if (!channel) {
        DEV_LOG_WARN << kTalkUrlTag << " dev " << cmd->device_id << " media channel " << logField(cmd->session_id)
                     << " does not exists";
        return std::string();
    }
    std::string url;
    int r = channel->ClientDoGetTalkRtspUrl(cmd, url);
    // A new empty string is returned instead of url, so nothing that a failed call may have
    // written there gets out.
    if (r != 0) {
        DEV_LOG_WARN << kTalkUrlTag << " dev " << cmd->device_id << " media channel " << logField(cmd->session_id)
                     << " ClientDoGetTalkRtspUrl failed, ret=" << r;
        return std::string();
    }
    DEV_LOG_DEBUG << kTalkUrlTag << " dev " << cmd->device_id << " media channel " << logField(cmd->session_id) << " ok";
    return url;
}

}  // namespace extgate
