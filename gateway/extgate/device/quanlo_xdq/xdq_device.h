// CQuanloXdqDevice: one Quanlo Xdq camera driven through the vendor SDK.
//
// init fetches the camera's credentials from the registry, logs in with the
// SDK, reads the device name, describes the camera as one video channel,
// subscribes to its alarms and reports the login; the device manager's
// timer logs an offline camera in again.  The SDK's device-state events
// 4 to 7 (the camera went away) log it out and report it offline; release,
// when the device is removed, logs it out and reports it offline.
//
// Callbacks from the SDK never carry a pointer to this object: the alarm
// subscription's user value and the state events name the SDK login id,
// and the device is looked up by it in the device manager, so a callback
// that arrives after the logout (or after the object is gone) finds
// nothing and is dropped.
//
// The login id is the object's own (the manager may replace the device
// description at any time); login, logout and the online flag change under
// one lock, so a logout racing from an SDK thread and the manager thread
// logs out once and reports the camera offline once.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "device/device.h"
#include "qlpu_sdk.h"
#include "xdq_driver.h"

namespace extgate {

class CQuanloXdqDevice : public IDevice {
public:
    explicit CQuanloXdqDevice(const xdq::XdqDriverOptions &options, xdq::QlpuSdk &sdk = xdq::qlpuSdk());
    ~CQuanloXdqDevice() override;

    int init() override;
    int release() override;
    bool isTimerSet() override { return true; }
    int onTimer() override;

    int requestPtzAbilityGet(DeviceCmdPtzAbilityGet *cmd) override;
    int requestPtzMoveStateGet(DeviceCmdPtzMoveStateGet *cmd) override;
    int requestPtzMoveStart(DeviceCmdPtzMoveStart *cmd) override;
    int requestPtzMoveStop(DeviceCmdPtzMoveStop *cmd) override;
    int requestPtzFiStart(DeviceCmdPtzFiStart *cmd) override;
    int requestPtzFiStop(DeviceCmdPtzFiStop *cmd) override;
    int requestPtzPresetsGet(DeviceCmdPtzPresetsGet *cmd) override;
    int requestPtzPresetSet(DeviceCmdPtzPresetSet *cmd) override;
    int requestPtzPresetDel(DeviceCmdPtzPresetDel *cmd) override;
    int requestPtzPresetLocate(DeviceCmdPtzPresetLocate *cmd) override;
    int requestPtzFocusParamGet(DeviceCmdPtzFocusParamGet *cmd) override;
    int requestPtzZoomZone(DeviceCmdPtzZoomZone *cmd) override;
    int getHWInfo(DeviceCmdGetHWInfo *cmd) override;
    int rebootDevice(DeviceCmdRebootDevice *cmd) override;

    virtual int notifyOffline();
    virtual int notifyOnline(int code);
    virtual int notifyAlarm(int channel, const std::string &alarmType);

    // The registry's credentials into the description: 0, or 1.
    int getDevLoginInfo();
    // Logs the camera out (when logged in) and reports it offline (when it
    // was online); what notifyOffline answered, or 0.
    int LogoutOnDeviceException();

    int32_t loginId() const { return m_loginId.load(); }
    bool isOnline() const { return m_statusOnline.load(); }

    // The SDK's process-wide start: 0 ready, 1 not (logged).
    static int InitSDK(const xdq::XdqDriverOptions &options, xdq::QlpuSdk &sdk = xdq::qlpuSdk());
    // The callbacks registered with the SDK.
    static int s_funcGetAlarmInfoCallBack(QlpuAlarmReport *report, void *user);
    static int s_funcGetEventInfoCallBack(QlpuEventRecord *event);
    void funcGetAlarmInfoCallBack(const QlpuAlarmReport &report);
    void funcGetEventInfoCallBack(uint64_t channel, int32_t type);

private:
    // The channel index of a PTZ command as an SDK channel; -1 (logged)
    // for one this camera does not have.
    int64_t ptzChannel(int32_t channelid, const char *what);
    int ptzControl(const QlpuPtzControl &rec, const char *what);
    int logoutLocked(bool report);

    xdq::XdqDriverOptions m_options;
    xdq::QlpuSdk &m_sdk;
    std::mutex m_loginMutex;  // login, logout, m_loginId, m_statusOnline
    std::atomic<int32_t> m_loginId{0};
    std::atomic<bool> m_statusOnline{false};
};

// The driver's find-device predicate: `context` is an SDK login id.
bool QuanloXdqGetDeviceByLoginID(void *context, const std::shared_ptr<IDevice> &device);

}  // namespace extgate
