// The platform drivers of the gateway and what they share.
//
// A driver serves one access protocol ("GBCascadePlatform": lower GB28181
// platforms; "QuanLoNvxPro": the vendor's NvxPro platforms) and holds its
// platforms; the HTTP API finds a driver by access protocol in the registry
// and a platform through the driver, and calls the platform's operations.
// The services every driver shares: the status notices on RabbitMQ (in the
// gateways' status envelope, exchange "device.status.exchange", "topic"),
// the device hashes "QORV:<id>" and the gateway's service record in Redis,
// the GB28181 server-id row in MySQL, the login and logout notices, the
// eight-direction PTZ code and the ordering of record files.
//
// Every failure of a driver operation is an error whose text the API may
// put into its reply.
//
// Threads: the registry is filled during start-up while the listeners may
// already take requests; it locks itself.  Drivers guard their own tables;
// each PlatformInfo carries its own read/write lock.  Sender, RedisClient
// and SqlClient may be used from any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/mysql.h"
#include "database/redis_pipeline.h"
#include "database/redis_pool.h"
#include "gateway/middleware.h"
#include "utils/error.h"

namespace federator::driver {

using svc::Error;

inline constexpr const char *kAccessGB28181 = "GBCascadePlatform";
inline constexpr const char *kAccessNvxPro = "QuanLoNvxPro";
inline constexpr const char *kStatusExchange = "device.status.exchange";
inline constexpr const char *kMessageSource = "federator";
inline constexpr const char *kKeyPlatformLogin = "platform.status.login";
inline constexpr const char *kKeyPlatformLogout = "platform.status.logout";
inline constexpr const char *kKeyDeviceChanged = "platform.status.device_changed_notice";
inline constexpr const char *kKeyOrgChanged = "platform.status.organization_changed_notice";
inline constexpr const char *kKeyResource = "platform.status.platform_resource_notice";
inline constexpr const char *kKeyChannelState = "device.status.channel_state_notice";
inline constexpr const char *kKeyChannelName = "device.status.channel_name_notice";
inline constexpr const char *kServiceRecordPrefix = "PAAS:FEDERATOR";
inline constexpr const char *kServerIDTable = "federator_gb28181_config";

// True for the two access-protocol codes.
bool ValidAccessProtocol(const std::string &code);

// ---- records passed across the interfaces ----

struct PlatformFields {
    std::string PlatformID, PlatformName, Model, Firmware, SoftwareVersion, Vendor, PlatformIP;
    int64_t PlatformPort = 0;
    std::string Username, Password;
    int64_t LocalSipPort = 0;
    std::string Network;  // "lan" or "wan" (GB28181 driver); empty otherwise
};

// One platform's settings with its own lock: writers take `mu` exclusively,
// readers of several fields shared (Read gives a copy).
struct PlatformInfo : PlatformFields {
    mutable std::shared_mutex mu;
    PlatformFields Read() const
    {
        std::shared_lock<std::shared_mutex> g(mu);
        return static_cast<const PlatformFields &>(*this);
    }
};

struct Addr {
    std::string IP;
    int64_t Port = 0;
};

struct MediaSessParam {
    // The GB28181 part.
    std::string ClientIP;
    int64_t ClientPort = 0;
    std::string StreamTransportMode, SSRC, SetupType, FlowDirection, AudioCode;
    uint8_t RtpPayload = 0;
    int64_t Cid = 0, Did = 0;
    std::string PlatformID, DeviceID, SessID, PlayMode, Transport;
    int64_t StreamID = 0;
    Addr DUVAddr;  // the media transport that receives (or sends) the media
    std::string RTSPUrl, StartTime, EndTime;
};

// PTZ type codes (PTZControl::Type).
enum PTZType : int64_t {
    kPTZMove = 0,
    kPTZStop = 1,
    kPTZFocusIris = 2,
    kPTZFocusIrisStop = 3,
    kPTZZoomZone = 4,
    kPTZPresetSet = 5,
    kPTZPresetDelete = 6,
    kPTZPresetLocate = 7,
    kPTZPatrolStart = 19,
    kPTZPatrolStop = 20,
};
// ZoomZoneCmd values.
inline constexpr int64_t kPTZDragZoomIn = 18;
inline constexpr int64_t kPTZDragZoomOut = 19;

struct PTZControl {
    int64_t Pan = 0, Tilt = 0, Zoom = 0;
    int64_t Focus = 0, Iris = 0;
    int64_t PresetNo = 0, PresetMoveSpeed = 0;
    std::string PresetName;
    int64_t X = 0, Y = 0, W = 0, H = 0, VideoWidth = 0, VideoHeight = 0, ZoomZoneCmd = 0;
    int64_t PatrolIndex = 0;
    int64_t Type = 0;
    // The eight directions and "none" from the signs of Pan and Tilt: 0 up,
    // 1 down, 2 right (Pan > 0), 3 left, 4 up-right, 5 down-right, 6
    // down-left, 7 up-left, 8 no direction.
    int64_t ParseEightDirectionPTZCmd() const;
};

struct PresetInfo {
    int64_t Index = 0;
    std::string Name;
    int64_t StaySeconds = 0;
};
struct PresetList {
    std::vector<PresetInfo> PresetInfos;
};
struct PatrolInfo {
    int64_t Index = 0;
    std::string Status;
    int64_t StaySeconds = 0;
    std::vector<PresetInfo> PresetList;
};
struct PatrolList {
    std::vector<PatrolInfo> PatrolInfos;
};
struct RecordFile {
    std::string FileName, StartTime, EndTime, RecordType;
    int64_t FileSize = 0;
};
struct RecordsList {
    int64_t SumNum = 0;
    std::vector<RecordFile> Files;
};
// Orders files by StartTime (fourteen digits), earliest first; a start
// time that does not read compares equal to every other.  Stable.
void SortRecordFiles(std::vector<RecordFile> &files);
// The ordering itself: true when a's start reads and is earlier than b's.
bool RecordFileLess(const RecordFile &a, const RecordFile &b);

struct DeviceInfo {
    std::string DeviceID, Name, Manufacturer, Model, Firmware;
};
struct DeviceStatus {
    std::string DeviceID, Online, Status, Encode, Record, DeviceTime;
};
struct DeviceConfigBasic {
    std::string Name, Expiration;
    int64_t HeartBeatInterval = 0, HeartBeatCount = 0;
};
struct DeviceConfig {
    std::string DeviceID, ConfigType;
    DeviceConfigBasic Basic;
};
struct PtzGuardInfo {
    int64_t PresetIndex = 0, WaitTime = 0;
    bool Enable = false;
};
struct HomePositionCtl {
    int64_t ResetTime = 0, PresetIndex = 0, ActionType = 0;
};

// An organisation node and a device of a platform as the resource and
// change notices carry them (ids are platform device ids).
struct PlatformOrgInfo {
    std::string org_id, org_name, parent_id;
};
struct PlatformDeviceInfo {
    std::string device_id, device_name;
    int64_t status = 0, type = 0;
    std::vector<std::string> ability;
    std::string parent_id, real_sn, DomainCode;
};
nlohmann::ordered_json ToJSON(const PlatformOrgInfo &o);
nlohmann::ordered_json ToJSON(const PlatformDeviceInfo &d);

// The JSON forms of the three records the API hands out as text (keys are
// the field names).
nlohmann::ordered_json ToJSON(const DeviceInfo &r);
nlohmann::ordered_json ToJSON(const DeviceStatus &r);
nlohmann::ordered_json ToJSON(const DeviceConfig &r);

// ---- the interfaces ----

// One platform.  Device ids reaching these operations have been checked
// by the API (no "_", no byte a SIP header, URL or Redis key could not
// carry).
class Platform {
public:
    virtual ~Platform() = default;
    virtual Error AddPatrol(int64_t task, const std::string &dev, int64_t channel, int64_t &patrolIndex) = 0;
    virtual Error AddPresetToPatrol(int64_t task, const std::string &dev, const PatrolInfo &p) = 0;
    virtual Error DelPatrol(int64_t task, const std::string &dev, const PatrolInfo &p) = 0;
    virtual Error DelPresetToPatrol(int64_t task, const std::string &dev, const PatrolInfo &p) = 0;
    virtual Error GetDeviceConfig(DeviceConfig &c) = 0;
    virtual Error GetDeviceInfo(DeviceInfo &i) = 0;
    virtual Error GetDeviceStatus(DeviceStatus &s) = 0;
    virtual Error GetGuardInfo(int64_t task, const std::string &dev, PtzGuardInfo &out) = 0;
    virtual PlatformInfo *GetPlatformInfo() = 0;
    virtual Error GetRecordList(const std::string &dev, const std::string &start, const std::string &end,
                                RecordsList &out) = 0;
    virtual Error GetRtspAddr(MediaSessParam &p) = 0;
    virtual Error HomePosition(int64_t task, const std::string &dev, const HomePositionCtl &c) = 0;
    virtual Error HomePositionSave(int64_t task, const std::string &dev, const HomePositionCtl &c) = 0;
    virtual Error Keepalive(const std::string &sess) = 0;
    virtual Error PTZControl(int64_t task, const std::string &dev, const driver::PTZControl &c) = 0;
    // Stores the preset of `c` and answers the number it is kept under: a
    // platform that numbers presets itself may choose another than the
    // one asked for.  By default the PTZ command with the asked number.
    virtual Error SetPreset(int64_t task, const std::string &dev, const driver::PTZControl &c, int64_t &stored)
    {
        stored = c.PresetNo;
        return PTZControl(task, dev, c);
    }
    virtual Error PlayStart(const std::string &sess) = 0;
    virtual Error PlaybackPause(const std::string &sess) = 0;
    virtual Error PlaybackSkip(const std::string &sess, int64_t offsetSeconds) = 0;
    virtual Error PlaybackSpeed(const std::string &sess, const std::string &speed) = 0;
    virtual Error PlaybackStop(const std::string &sess) = 0;
    virtual Error QueryPatrolList(int64_t task, const std::string &dev, int64_t patrolID, PatrolList &out) = 0;
    virtual Error QueryPresetList(int64_t task, const std::string &dev, PresetList &out) = 0;
    virtual Error RealtimeStop(const std::string &sess) = 0;
    virtual Error RebootDevice(const std::string &dev) = 0;
    virtual Error ReqIFrame(const std::string &dev) = 0;
    virtual Error SetDeviceAlarm(const std::string &dev, const std::string &cmd) = 0;
    virtual Error SetDeviceConfig(const DeviceConfig &c) = 0;
    virtual Error SetDeviceGuard(const std::string &dev, const std::string &cmd) = 0;
    virtual Error SetDeviceRecord(const std::string &dev, const std::string &cmd) = 0;
    virtual Error SetPatrolStaySeconds(int64_t task, const std::string &dev, const PatrolInfo &p) = 0;
    virtual Error SetPlaybackAddr(MediaSessParam &p) = 0;
    virtual Error SetRealtimeAddr(MediaSessParam &p) = 0;
    virtual void SetStreamTransportMode(int64_t task, const std::string &mode) = 0;
    virtual Error SetTalkAddr(MediaSessParam &p) = 0;
    virtual Error SubscribeDeviceCatalog(const std::string &platformID, int64_t expires) = 0;
    virtual Error SubscribeDeviceEvent(const std::string &dev, int64_t expires) = 0;
    virtual Error TalkStart(const std::string &sess) = 0;
    virtual Error TalkStop(const std::string &sess) = 0;
    virtual Error UpdatePlatformResource(int64_t task, const std::string &resourceTaskID) = 0;
    virtual void UpdatedPlatformInfo(int64_t task) = 0;
};

// The driver of one access protocol.
class Driver {
public:
    virtual ~Driver() = default;
    virtual Error AddPlatform(int64_t task, const PlatformFields *info) = 0;
    virtual Error DeletePlatform(int64_t task, const std::string &platformID) = 0;
    // The platform, or an error ("not find") and no platform.
    virtual Error FindPlatform(const std::string &platformID, std::shared_ptr<Platform> &out) = 0;
    // A body posted to the event route with no platform to take it for:
    // the drivers handle none.
    virtual Error HandleIncomingEvent(const std::string &body) = 0;
    // A body that platform `platformID` posted to the event route (the
    // route found the platform with AcceptEventFrom): handled as that
    // platform's event alone.  The default handles none ("not support").
    virtual Error HandlePlatformEvent(const std::string &platformID, const std::string &body);
    // Starts the driver's own work; called once by Init.
    virtual Error Start() = 0;
    // The gateway's GB28181 server id changed (the GB28181 driver only;
    // the others answer "not support").
    virtual Error SetGB28181ServerID(int64_t task, const std::string &serverID);
    // Whether the event route takes a post, and for which platform: true,
    // with that platform's id in `platformID`, when `token` (the "token"
    // query parameter of the address posted to) is the callback token of
    // one of this driver's platforms (compared in constant time) and
    // `address` (the poster's IP) is that platform's registered address.
    // The default refuses every poster.
    virtual bool AcceptEventFrom(const std::string &address, const std::string &token, std::string &platformID);
    // Ends the driver's own work (its threads and listeners) before the
    // process ends; the default has none.
    virtual void Stop() {}
};

// ---- the registry ----

void RegisterDriver(const std::string &accessProtocol, std::shared_ptr<Driver> d);
// The driver, or an error naming the protocol.
Error FindDriver(const std::string &accessProtocol, std::shared_ptr<Driver> &out);
std::vector<std::pair<std::string, std::shared_ptr<Driver>>> Drivers();
// Tests only.
void ClearDriversForTest();

// ---- shared services ----

// Status notices on RabbitMQ.
class Sender {
public:
    explicit Sender(std::unique_ptr<gb28181::gateway::MqWorker> worker) : m_worker(std::move(worker)) {}
    // `payload` in the envelope (source "federator"), queued; "mq: message
    // buffer queue is full" when 5000 wait.  Logins and logouts go ahead of
    // catalogue changes in the queue; a change counts against the share of
    // the platform `about` (empty: the payload's param.platform_id or
    // param.device_id).
    Error sendMessage(const std::string &exchange, const std::string &exchangeType, const std::string &routingKey,
                      const nlohmann::ordered_json &payload, const std::string &about = "");

private:
    std::unique_ptr<gb28181::gateway::MqWorker> m_worker;
};

// The broker URL of the configuration, user and password percent-encoded.
std::string BrokerURLFromConfig();

class RedisClient {
public:
    explicit RedisClient(std::shared_ptr<svc::database::RedisPool> pool);
    ~RedisClient();
    // HMSET "QORV:<id>" das_ip, das_port (the gateway's API address for the
    // protocol), device_ip, device_status, login_time (now), logout_time 0,
    // access_protocol; "invalid accessProto" for another code.
    Error AddDevice(const std::string &deviceID, const std::string &deviceIP, const std::string &accessProtocol,
                    int64_t status);
    // AddDevice (empty device address) for many devices at once, their
    // writes sent together and waited for: one round trip for the devices
    // of a catalogue answer instead of one each.  Each device whose write
    // failed is put into `failed` with its error; the first such error is
    // returned.
    struct DeviceState {
        std::string deviceID;
        int64_t status = 0;
    };
    Error AddDevices(const std::vector<DeviceState> &devices, const std::string &accessProtocol,
                     std::vector<std::pair<std::string, Error>> *failed = nullptr);
    // device_status 0 and logout_time now (the hash stays).
    Error DeleteDevice(const std::string &deviceID);
    // DeleteDevice for many devices at once, as AddDevices writes them.
    Error DeleteDevices(const std::vector<std::string> &deviceIDs,
                        std::vector<std::pair<std::string, Error>> *failed = nullptr);
    Error SetDeviceStatus(const std::string &deviceID, int64_t status);
    // SET key <service record> EX 2 x report interval.
    Error ReportFEDERATORInfo(const std::string &key, int64_t payload, const std::string &accessProtocol);
    svc::database::RedisPool &Pool() { return *m_pool; }

private:
    // `commands` (one per device of `deviceIDs`, in order) sent together
    // and waited for; the devices whose write failed into `failed`.
    Error callBatch(std::vector<std::vector<std::string>> commands, const std::vector<std::string> &deviceIDs,
                    std::vector<std::pair<std::string, Error>> *failed);

    std::shared_ptr<svc::database::RedisPool> m_pool;
    std::unique_ptr<svc::database::RedisPipeline> m_pipe;  // the batches of AddDevices
};

// The service record as JSON text (keys in their fixed order).
Error BuildServiceRecord(int64_t payload, const std::string &accessProtocol, std::string &out);
// "PAAS:FEDERATOR:<PROTOCOL>:<LAN IP>" in capitals.
std::string ServiceRecordKey(const std::string &accessProtocol);

class SqlClient {
public:
    explicit SqlClient(std::shared_ptr<svc::database::MysqlDB> db) : m_db(std::move(db)) {}
    Error SetServerID(const std::string &accessProtocol, const std::string &gbid);
    // "gbid not found" when the protocol has no row.
    Error GetServerID(const std::string &accessProtocol, std::string &gbid);

private:
    std::shared_ptr<svc::database::MysqlDB> m_db;
};

// The part both platform kinds embed.
class PlatformBase {
public:
    PlatformInfo Info;
    PlatformInfo *GetPlatformInfo() { return &Info; }
    Error NotifyLogin(int64_t task, const std::string &accessProtocol);
    Error NotifyLogout(int64_t task, const std::string &accessProtocol);
};

// The process-wide services (set by Init; nullptr before).
Sender *GetSender();
RedisClient *GetRedisClient();
SqlClient *GetSqlClient();
// Tests only: installs services made by the test.
void SetServicesForTest(std::unique_ptr<Sender> s, std::unique_ptr<RedisClient> r, std::unique_ptr<SqlClient> q);

// Opens MQ, Redis and MySQL and starts every registered driver.
Error Init();

}  // namespace federator::driver
