// The protocol-independent contract between the gateway's command API and
// the protocol drivers that talk to the devices.
//
// The command API picks a DeviceDriver by access protocol (GetDriver), asks
// it for a Device by id (FindDevice) and calls one Device operation with a
// parameter record defined here; it never touches a protocol itself.  The
// GB28181 device manager is the one driver ("T28181"); each device it holds
// implements Device and embeds an EventNotifier (event_notifier.h) that
// publishes its status notices and keeps its Redis record.
//
// A protocol library plugs in by implementing both interfaces:
//
//     class deviceManager : public framework::DeviceDriver { ... };
//     class gbDeviceImpl : public framework::EventNotifier, public framework::Device { ... };
//
// and offering `std::shared_ptr<framework::DeviceDriver> NewDeviceManager()`
// in "gbsignal/protocols/gb28181/device_manager.h" (library target
// gbsignal_gb28181, namespace gb28181),
// which the start-up registers under "T28181".
//
// Errors: an operation's failure text is copied into the reply's message,
// so drivers use the shared values of global/errors.h ("Device not exist",
// "Channel not exist", "Session not exist", ...) where they apply.
//
// Threads: every send_cmd request runs on its own HTTP worker thread, so
// device operations of one device run concurrently with each other and with
// the driver's own protocol threads; each device locks its own state.  The
// registry is published once during start-up and only read afterwards.  The
// tag counter is changed by atomic increment only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gbsignal/global/errors.h"
#include "utils/error.h"
#include "utils/play_mode.h"

namespace gbsignal::framework {

using Error = svc::Error;

// ---- trace tag ----

// A fresh tag: the process-wide 32-bit counter after its increment (the
// first tag is 1; it wraps to 0 after 4294967295), widened to 64 bits.
uint64_t NewTag();

// ---- records ----

struct DeviceInfo {
    std::string DeviceID;
    int64_t ChannelID = 0;
    std::string DeviceName;
    std::string Model;
    std::string Firmware;
    std::string SoftwareVersion;
    std::string DevType;
    std::string Vendor;
    std::string AccessProtocol;
    std::string DeviceIP;
    int64_t DevicePort = 0;
    std::string Username;
    std::string Password;  // never logged
    std::string StreamTransportMode;
    bool EnableAuth = false;
};

enum DeviceControlType : int64_t { kRebootDevice = 0, kRebootChannel = 1 };

struct DeviceCtrlParam {
    int64_t Cmd = 0;  // DeviceControlType; others fail "unknown CMD type:%d"
    int64_t ChannelID = 0;
};

enum DeviceConfigType : int64_t {
    kGetDeviceName = 0,
    kSetDeviceName = 1,
    kGetChannelName = 2,
    kSetChannelName = 3,
    kAddChannels = 4,
    kUpdateChannels = 5,
    kUpdateSettings = 6,
};

struct DeviceConfigParam {
    std::vector<global::ChannelIDIndexPair> InOperateChannels;
    std::vector<global::ChannelOperateResult> OutOperateChannels;
    int64_t Type = 0;  // DeviceConfigType; others fail "unknown CMD type:%d"
    int64_t ChannelID = 0;
    std::string DeviceName;
    std::string ChannelName;
    std::optional<std::string> StreamTransportMode;
    std::optional<bool> EnableAuth;
};

struct addr {
    std::string InnerIP;
    std::string IP;
    int64_t Port = 0;
};

// One media session (live, playback, download or talk).  The first group is
// filled by the device for the reply, the rest by the command API.
struct MediaSessParam {
    std::string ClientIP;
    int64_t ClientPort = 0;
    std::string StreamTransportMode;
    std::string SSRC;
    std::string SetupType;
    std::string FlowDirection;
    std::string AudioCode;
    uint8_t RtpPayload = 0;

    int64_t ChannelID = 0;
    std::string SessID;
    svc::PlayMode PlayMode = svc::PlayMode::other;
    int64_t StreamID = 0;
    addr DUVAddr;
    std::string RTSPUrl;
    std::string StartTime;
    std::string EndTime;
};

struct MediaKeepaliveParam {
    std::string SessID;
    std::string RecordStartTime;  // may be replaced by the device
};

enum PlaybackCtrlType : int64_t { kPlaybackPause = 0, kPlaybackSkip = 1, kPlaybackStop = 2, kPlaybackSpeed = 3 };

struct PlaybackCtrlParam {
    int64_t CtrlType = 0;
    int64_t ChannelID = 0;
    std::string SessId;
    std::string Speed;
    uint64_t StartPos = 0;
    std::string StartTime;
    std::string EndTime;
};

struct RecordQueryParam {
    int64_t ChannelID = 0;
    std::string StartTime;  // 14 digits
    std::string EndTime;
};

struct RecordFile {
    std::string FileName;
    std::string StartTime;  // 14 digits
    std::string EndTime;
    std::string RecordType;
    int64_t FileSize = 0;
};

struct RecordsList {
    int64_t SumNum = 0;
    struct {
        std::vector<RecordFile> Files;
    } RecordList;
};

// Ascending start time; a start time that is not 14 digits compares equal
// to every other (Less false both ways).
bool RecordFileLess(const RecordFile &a, const RecordFile &b);
void SortRecordFiles(std::vector<RecordFile> &files);

struct PTZMoveFICtrlParam {
    int64_t Pan = 0, Tilt = 0, Zoom = 0, Focus = 0, Iris = 0, ChannelID = 0, Type = 0;
};
struct PTZPresetCtrlParam {
    int64_t Type = 0, ChannelID = 0, PresetNo = 0, MoveSpeed = 0;
    std::string PresetName;
};
struct PTZGuardParam {
    int64_t Type = 0, ChannelID = 0;
    bool Enable = false;
    int64_t StaySecond = 0, PresetNo = 0;
};
struct PTZPatrolCtrlParam {
    int64_t Type = 0, ChannelID = 0, PatrolId = 0, PresetNo = 0, PresetIndex = 0, StaySecond = 0, Speed = 0;
};
struct PTZZoomZoneParam {
    int64_t ChannelID = 0, X = 0, Y = 0, W = 0, H = 0, VideoWidth = 0, VideoHeight = 0, Cmd = 0;
};
struct PTZPresetItem {
    int64_t PresetNo = 0;
    std::string PresetName;
};
struct PTZPresetList {
    std::vector<PTZPresetItem> Presets;
};
struct PTZPatrolPresetItem {
    int64_t PresetNo = 0;
    std::string Name;
    int64_t StaySecond = 0;
};
struct PTZPatrolItem {
    int64_t PatrolId = 0;
    bool Started = false;
    int64_t Speed = 0;
    int64_t StaySecond = 0;
    std::map<int64_t, PTZPatrolPresetItem> PresetList;
};
struct PTZPatrolList {
    std::vector<PTZPatrolItem> Patrols;
};

// ---- operation sets ----

// One device held by a driver.  A Device obtained from FindDevice stays
// valid (shared ownership) for the request that obtained it even when the
// driver drops the device meanwhile.
class Device {
public:
    virtual ~Device() = default;
    virtual Error DeviceConfigure(uint64_t tag, DeviceConfigParam &param) = 0;
    virtual Error DeviceControl(uint64_t tag, const DeviceCtrlParam &param) = 0;
    virtual Error DownloadStop(const std::string &sessionId) = 0;
    virtual Error GetRecordList(uint64_t tag, const RecordQueryParam &param, RecordsList &out) = 0;
    virtual Error GetRtspAddr(MediaSessParam &param) = 0;
    virtual Error MediaAllClose(uint64_t tag) = 0;
    virtual Error MediaKeepalive(MediaKeepaliveParam &param) = 0;
    virtual Error PTZGuardCtrl(uint64_t tag, const PTZGuardParam &param) = 0;
    virtual Error PTZMoveFICtrl(uint64_t tag, const PTZMoveFICtrlParam &param) = 0;
    virtual Error PTZPatrolCtrl(uint64_t tag, PTZPatrolCtrlParam &param) = 0;
    virtual Error PTZPresetCtrl(uint64_t tag, const PTZPresetCtrlParam &param) = 0;
    virtual Error PTZQueryPatrols(uint64_t tag, int64_t channelIndex, int64_t patrolId, PTZPatrolList &out) = 0;
    virtual Error PTZQueryPresets(uint64_t tag, int64_t channelIndex, PTZPresetList &out) = 0;
    virtual Error PTZZoomZoneCtrl(uint64_t tag, const PTZZoomZoneParam &param) = 0;
    virtual Error PlayStart(const std::string &sessionId) = 0;
    virtual Error PlaybackCtrl(const PlaybackCtrlParam &param) = 0;
    virtual Error RealtimeStop(const std::string &sessionId) = 0;
    virtual Error ReqIFrame(const std::string &sessionId) = 0;
    virtual Error SetDownloadAddr(uint64_t tag, MediaSessParam &param) = 0;
    virtual Error SetPlaybackAddr(uint64_t tag, MediaSessParam &param) = 0;
    virtual Error SetRealtimeAddr(uint64_t tag, MediaSessParam &param) = 0;
    virtual Error SetTalkAddr(uint64_t tag, MediaSessParam &param) = 0;
    virtual Error TalkStart(uint64_t tag, const std::string &sessionId) = 0;
    virtual Error TalkStop(const std::string &sessionId) = 0;
};

// One driver per access protocol.
class DeviceDriver {
public:
    virtual ~DeviceDriver() = default;
    virtual Error AddDevice(uint64_t tag, const DeviceInfo &info) = 0;
    // Removes and tears down the device; "Device not exist" when not held.
    virtual Error DeleteDevice(uint64_t tag, const std::string &deviceId) = 0;
    // "Device not exist" when not held.
    virtual Error FindDevice(const std::string &deviceId, std::shared_ptr<Device> &out) = 0;
    virtual Error HandleIncomingEvent(const std::string &bytes) = 0;
    virtual Error Init() = 0;
};

// ---- registry ----

using DriverRegistry = std::map<std::string, std::shared_ptr<DeviceDriver>>;

inline constexpr const char *kAccessProtocolGB28181 = "T28181";

// Publishes the registry in one atomic step (start-up only).
void InstallDrivers(DriverRegistry registry);
// One entry added to a copy of the current registry, then published.
void RegisterDriver(const std::string &accessProtocol, std::shared_ptr<DeviceDriver> driver);
// The driver, or "Unavailable driver".
Error GetDriver(const std::string &accessProtocol, std::shared_ptr<DeviceDriver> &out);
// Init of every registered driver; a failure ends the process with the
// fatal line "[initFramework] protocol:%s,init fail:%v".  Returns no error.
Error initFramework();

// Tests only: the fatal path of initFramework replaced by returning the
// driver's error.
Error initFrameworkNoFatalForTest();

}  // namespace gbsignal::framework
