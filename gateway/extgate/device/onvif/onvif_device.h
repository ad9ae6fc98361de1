// COnvifDevice: one ONVIF camera or recorder behind extgate.
//
// init logs in with the device record's credentials, reads the identity and
// the video channels, sends the "login" notice and starts the device's
// event subscription (a pull point).  onTimer probes the device (one
// GetScopes): an answered probe clears the count of missed ones, the fourth
// missed probe in a row sends "logout"; while online it renews the pull
// point (or makes a new one when the renewal is refused), restarts a
// stalled pull chain, and every kChannelCheckTicks ticks reads the channels
// again and announces what was added, removed, changed state or renamed.
// Motion starts become "alarm_report" notices.  The PTZ and preset
// requests drive the channel's PTZ object; reboot, hardware information
// and the RTSP URL of a stream go to the device as well.
//
// Threads: the manager thread (init, onTimer, release), command threads
// (PTZ, reboot, hardware information, the media endpoint's URL) and the
// pull pump (alarm answers, next pulls) all use one ONVIF handle, which the
// library does not guard: every use holds m_handleLock (the pump only tries
// it and comes back later).  Notices are sent without that lock.  The
// device record is never written in place: init and the re-enumeration
// publish a new record (readers keep the copy they took).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ns_api.h"
#include "device/device.h"
#include "onvif_pull_pump.h"

namespace extgate {

// The motion starts in one pull answer's items: an "IsMotion" item that is
// true while `idle` reports a start and clears `idle`; a false one sets it
// again.  Items of other names change nothing.
int countMotionStarts(const std::vector<AlarmInfo_t> &items, bool &idle);

class COnvifDevice : public IDevice, public extgate::onvif::PullPumpClient {
public:
    // Re-read the channels every this many timer ticks (30 s each).
    static constexpr int kChannelCheckTicks = 10;
    // A pull chain whose last answer lies further back is restarted.
    static constexpr int64_t kPullStallSeconds = 120;
    // Missed probes in a row before the device counts as offline: the
    // fourth miss sends "logout".
    static constexpr int kOfflineAfterMisses = 3;

    COnvifDevice();
    ~COnvifDevice() override;

    int init() override;
    bool isTimerSet() override { return true; }
    int onTimer() override;
    // A removed device that was online says so (logout notice, Redis
    // status 0) before its channels close.
    int release() override;

    int requestPtzMoveStateGet(DeviceCmdPtzMoveStateGet *cmd) override;
    int requestPtzMoveStart(DeviceCmdPtzMoveStart *cmd) override;
    int requestPtzMoveStop(DeviceCmdPtzMoveStop *cmd) override;
    int requestPtzFiStart(DeviceCmdPtzFiStart *cmd) override;
    int requestPtzFiStop(DeviceCmdPtzFiStop *cmd) override;
    int requestPtzPresetsGet(DeviceCmdPtzPresetsGet *cmd) override;
    int requestPtzPresetSet(DeviceCmdPtzPresetSet *cmd) override;
    int requestPtzPresetDel(DeviceCmdPtzPresetDel *cmd) override;
    int requestPtzPresetLocate(DeviceCmdPtzPresetLocate *cmd) override;
    int requestPtzPositionCall(DeviceCmdPtzPositionCall *cmd) override;
    int requestPtzPositionGet(DeviceCmdPtzPositionGet *cmd) override;
    int requestPtzFocusParamGet(DeviceCmdPtzFocusParamGet *cmd) override;
    int getHWInfo(DeviceCmdGetHWInfo *cmd) override;
    int rebootDevice(DeviceCmdRebootDevice *cmd) override;

    // The RTSP URL of a stream of a channel; stream 1 falls back to stream 0
    // when the device has no sub-stream.  Empty when neither is known.
    std::string getRtspUrl(int channel, int stream);

    // Channels: the enumeration into `channels` (0, or -1 with `channels`
    // unchanged), and the re-enumeration with its notices (0).
    int getInputVedioChannels(std::map<std::string, DeviceChannel> &channels);
    int handleChannelsChanged();

    // Alarms.
    int subscribeAlarmInfo();
    int getAlarmPullPointSubscribe();
    int reSubscribeAlarmInfo();
    int renewAlarmSubscription();

    // Notices through the device's callbacks.
    void notifyOnline(int code);
    void notifyOffline();
    void notifyAlarm(int channel, const std::string &alarm_type);
    void notifyChannelStatusChanged(const std::map<std::string, DeviceChannel> &channels);
    void notifyChannelNameChanged(const std::map<std::string, DeviceChannel> &channels);

    // State, for the driver and tests.
    bool online() const { return m_online.load(); }
    int offlineChecks() const { return m_offlineChecks.load(); }
    bool alarmSubscribed();
    std::string pullPoint();
    // The Unix-seconds clock of the alarm chain (the wall clock by default).
    void setClock(std::function<int64_t()> now) { m_now = std::move(now); }

    // The pull pump's calls.
    bool pumpHandleAnswer(uint64_t generation, const std::string &reply) override;
    bool pumpSendPull(uint64_t generation) override;

private:
    // Each under m_handleLock.
    NvcDevice *createDevHandle(const DeviceInfo &info);
    int getDeviceHwinfo(DeviceInfo &info);
    int enumerateLocked(const DeviceInfo &info, std::map<std::string, DeviceChannel> &channels);
    int sendPullLocked(const std::string &id);
    int subscribeLocked(const std::string &id);
    void stopAlarmChainLocked(const std::string &id);
    int ptzFailed(int channel, int result, const std::string &extra = "");

    DeviceInfoPtr info() const { return getDeviceInfo(); }
    std::string id() const;
    int64_t now() const { return m_now ? m_now() : (int64_t)time(nullptr); }

    std::mutex m_handleLock;
    NvcDevice *m_onvifHandle = nullptr;
    std::string m_handleUrl;  // the device-service URL the handle was made for
    std::atomic<bool> m_online{false};
    std::atomic<int> m_offlineChecks{0};
    int m_timerTicks = 0;
    int m_channelCount = 0;

    // The alarm chain, under m_handleLock.
    std::string m_pullPoint;
    bool m_alarmSubscribed = false;
    int64_t m_lastPullMessagesTime = 0;
    bool m_motionIdle = true;
    uint64_t m_lastPullSentMs = 0;
    // Every pull sent or scheduled gets a new generation; an answer or a
    // scheduled pull of an older one (a chain that was restarted) is dropped.
    uint64_t m_pullGeneration = 0;
    uint64_t m_pumpTicket = 0;
    std::function<int64_t()> m_now;
};

}  // namespace extgate
