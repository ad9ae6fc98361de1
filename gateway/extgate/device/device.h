// IDevice, the base class of every device of another maker that extgate
// drives: one object per device id, created by the driver of the device's
// access protocol (device_driver.h), held by the device manager and handed
// to the command handlers.  It fixes, for every driver:
//   - the life-cycle hooks that the manager thread calls (init until it
//     succeeds, release until it succeeds, a periodic timer) and their
//     intervals;
//   - the request operations behind the device commands (PTZ, presets,
//     hardware information, keep-alive, reboot);
//   - the device's media channels (live and talk), kept in a table keyed by
//     the command's session id.
//
// Base request operations: the ability queries answer 0 with nothing
// filled (the device reports no abilities); every other operation answers
// DEVICE_REQ_NOT_SUPPORTED, so a command reaches "success" only when a
// driver really carried it out.  requestKeepAlive answers 0 (there is
// nothing to refresh on a device).
//
// Locks: m_mutex guards the description handle and the driver pointer only
// (copy the handle, work on the copy).  The channel table's lock is held
// around table operations only, never while a channel or an endpoint is
// called.  Lock order: manager lock, then a device's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "device/device_cmd.h"
#include "device/device_event.h"
#include "device/device_info.h"
#include "device/device_media_channel.h"
#include "extgate_seams.h"

namespace extgate {

struct DeviceDriver;

class IDevice {
public:
    IDevice() = default;
    virtual ~IDevice();
    IDevice(const IDevice &) = delete;
    IDevice &operator=(const IDevice &) = delete;

    // ---- life cycle (the manager thread only) ----
    virtual int init() { return 0; }
    // Closes every media channel and tells the media server each stream
    // ended (its players get the stream-end notice at once); 0.
    virtual int release();
    virtual int getInitRetryInterval() { return 60000; }
    virtual int getReleaseRetryInterval() { return 60000; }
    virtual bool isTimerSet() { return false; }
    virtual int getTimerInterval() { return 30000; }
    virtual int onTimer() { return 0; }

    // ---- request operations: 0 success, another value a failure ----
    virtual int requestPtzAbilityGetBasic(DeviceCmdPtzAbilityGetBasic *) { return DEVICE_REQ_OK; }
    virtual int requestPtzAbilityGet(DeviceCmdPtzAbilityGet *) { return DEVICE_REQ_OK; }
    virtual int requestPtzMoveStateGet(DeviceCmdPtzMoveStateGet *) { return DEVICE_REQ_NOT_SUPPORTED; }
    virtual int requestPtzMoveStart(DeviceCmdPtzMoveStart *) { return DEVICE_REQ_NOT_SUPPORTED; }
    virtual int requestPtzMoveStop(DeviceCmdPtzMoveStop *) { return DEVICE_REQ_NOT_SUPPORTED; }
    virtual int requestPtzFiStart(DeviceCmdPtzFiStart *) { return DEVICE_REQ_NOT_SUPPORTED; }
    virtual int requestPtzFiStop(DeviceCmdPtzFiStop *) { return DEVICE_REQ_NOT_SUPPORTED; }
    virtual int requestPtzPresetsGet(DeviceCmdPtzPresetsGet *) { return DEVICE_REQ_NOT_SUPPORTED; }
    virtual int requestPtzPresetSet(DeviceCmdPtzPresetSet *) { return DEVICE_REQ_NOT_SUPPORTED; }
    virtual int requestPtzPresetDel(DeviceCmdPtzPresetDel *) { return DEVICE_REQ_NOT_SUPPORTED; }
    virtual int requestPtzPresetLocate(DeviceCmdPtzPresetLocate *) { return DEVICE_REQ_NOT_SUPPORTED; }
    virtual int requestPtzPositionCall(DeviceCmdPtzPositionCall *) { return DEVICE_REQ_NOT_SUPPORTED; }
    virtual int requestPtzPositionGet(DeviceCmdPtzPositionGet *) { return DEVICE_REQ_NOT_SUPPORTED; }
    virtual int requestPtzFocusParamGet(DeviceCmdPtzFocusParamGet *) { return DEVICE_REQ_NOT_SUPPORTED; }
    virtual int requestPtzZoomZone(DeviceCmdPtzZoomZone *) { return DEVICE_REQ_NOT_SUPPORTED; }
    virtual int getHWInfo(DeviceCmdGetHWInfo *) { return DEVICE_REQ_NOT_SUPPORTED; }
    virtual int requestKeepAlive(DeviceCmdKeepAlive *) { return DEVICE_REQ_OK; }
    virtual int rebootDevice(DeviceCmdRebootDevice *) { return DEVICE_REQ_NOT_SUPPORTED; }

    // Closes every open media channel and tells the media server each of
    // those streams ended because the device is gone (its players get the
    // device-offline notice at once, not their data time-out).  For a
    // device removed, and for one that went offline while it stays added.
    void endMediaChannels();

    // ---- media channels: 0 success, 1 failure (logged) ----
    int OpenDeviceMediaChannel(const std::string &sessionId, DeviceMediaChannelType type, void *command,
                               DeviceMediaChannelPtr &channel);
    int CloseDeviceMediaChannel(const std::string &sessionId);
    int requestLive(DeviceCmdSetRealtimeAddr *cmd);
    int requestTalkAddr(DeviceCmdSetTalkAddr *cmd);
    int requestLiveStop(DeviceCmdRealtimeStop *cmd);
    int requestTalkStop(DeviceCmdTalkStop *cmd);
    int requestTalkStart(DeviceCmdTalkStart *cmd);
    int requestSendTalkAudio(DeviceCmdStreamSend *cmd);
    // The session's talk URL; empty on any failure.
    std::string requestGetTalkURL(DeviceCmdGetTalkURL *cmd);
    // The open channel of a session (empty when none).
    DeviceMediaChannelPtr getMediaChannel(const std::string &sessionId);
    size_t mediaChannelCount();

    // ---- what the manager sets before the device is initialised ----
    DeviceInfoPtr getDeviceInfo() const;
    void setDeviceInfo(const DeviceInfoPtr &info);
    DeviceDriver *getDriver() const;
    void setDriver(DeviceDriver *driver);
    // The event callbacks and the media server; set once, before the first
    // init, and read without a lock afterwards.
    void setEventCallbacks(const DeviceEventCallbacks &callbacks) { m_events = callbacks; }
    const DeviceEventCallbacks &eventCallbacks() const { return m_events; }
    void setMediaSessionSink(MediaSessionSink *sink) { m_mediaSink = sink; }
    MediaSessionSink *mediaSessionSink() const { return m_mediaSink; }

    // The device id of the current description ("" before it is set).
    std::string deviceId() const;

protected:
    mutable std::mutex m_mutex;
    DeviceInfoPtr m_deviceInfo;
    DeviceDriver *m_driver = nullptr;
    // The drivers raise events only through these (each may be empty).
    DeviceEventCallbacks m_events;
    MediaSessionSink *m_mediaSink = nullptr;
    DeviceMediaChannelTable m_mediaChannelTable;
};

using IDevicePtr = std::shared_ptr<IDevice>;

}  // namespace extgate
