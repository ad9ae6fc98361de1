// The vendor NvxPro driver as the gateway's service core sees it: the
// driver registered under "QuanLoNvxPro", its platforms behind the core's
// Platform interface, and the host that gives the manager the core's
// shared services (the registry client for the platform list and the
// transport mode, the login and logout notices on MQ, the service record
// in Redis).
//
// The operations the platform does not need (it keeps the streams itself
// and answers no device queries) succeed without doing anything.
//
// Threads: as the manager (any task); the driver and its scheduler live as
// long as the process (the registry holds them).
#pragma once

#include <memory>
#include <string>

#include "federator/service/driver/driver.h"
#include "nvxpro_manager.h"
#include "events.h"
#include "media.h"
#include "ptz.h"
#include "resource.h"
#include "scheduler.h"

namespace federator::nvxpro {

// NvxProHost over the core's clients and shared services.
class CoreHost : public NvxProHost {
public:
    Error GetPlatformList(const std::string &svrKey, std::vector<FleetregPlatform> &out) override;
    Error GetStreamTransportMode(const std::string &platformID, std::string &mode) override;
    Error NotifyLogin(int64_t task, const PlatformFields &info) override;
    Error NotifyLogout(int64_t task, const PlatformFields &info) override;
    Error ReportServiceInfo(const std::string &key, int64_t platforms) override;
};

// One vendor platform behind the core's Platform interface.  Info is a
// copy of the platform's settings taken when the platform was looked up:
// callers may change it in place, and UpdatedPlatformInfo hands the
// changed settings to the platform before it logs in again.
class NvxProPlatform : public driver::Platform, public driver::PlatformBase {
public:
    NvxProPlatform(std::shared_ptr<PlatformNvxPro> p, std::shared_ptr<PlatformResources> res,
                   std::shared_ptr<PlatformMedia> media, std::shared_ptr<PlatformControl> control);
    PlatformMedia &Media() { return *m_media; }
    PlatformResources &Resources() { return *m_res; }
    PlatformNvxPro &Vendor() { return *m_p; }

    driver::PlatformInfo *GetPlatformInfo() override { return &Info; }
    void SetStreamTransportMode(int64_t task, const std::string &mode) override;
    void UpdatedPlatformInfo(int64_t task) override;

    Error AddPatrol(int64_t, const std::string &, int64_t, int64_t &) override;
    Error AddPresetToPatrol(int64_t, const std::string &, const driver::PatrolInfo &) override;
    Error DelPatrol(int64_t, const std::string &, const driver::PatrolInfo &) override;
    Error DelPresetToPatrol(int64_t, const std::string &, const driver::PatrolInfo &) override;
    Error GetDeviceConfig(driver::DeviceConfig &) override;
    Error GetDeviceInfo(driver::DeviceInfo &) override;
    Error GetDeviceStatus(driver::DeviceStatus &) override;
    Error GetGuardInfo(int64_t, const std::string &, driver::PtzGuardInfo &) override;
    Error GetRecordList(const std::string &, const std::string &, const std::string &,
                        driver::RecordsList &) override;
    Error GetRtspAddr(driver::MediaSessParam &) override;
    Error HomePosition(int64_t, const std::string &, const driver::HomePositionCtl &) override;
    Error HomePositionSave(int64_t, const std::string &, const driver::HomePositionCtl &) override;
    Error Keepalive(const std::string &) override;
    Error PTZControl(int64_t, const std::string &, const driver::PTZControl &) override;
    Error PlayStart(const std::string &) override;
    Error PlaybackPause(const std::string &) override;
    Error PlaybackSkip(const std::string &, int64_t) override;
    Error PlaybackSpeed(const std::string &, const std::string &) override;
    Error PlaybackStop(const std::string &) override;
    Error QueryPatrolList(int64_t, const std::string &, int64_t, driver::PatrolList &) override;
    Error QueryPresetList(int64_t, const std::string &, driver::PresetList &) override;
    Error RealtimeStop(const std::string &) override;
    Error RebootDevice(const std::string &) override;
    Error ReqIFrame(const std::string &) override;
    Error SetDeviceAlarm(const std::string &, const std::string &) override;
    Error SetDeviceConfig(const driver::DeviceConfig &) override;
    Error SetDeviceGuard(const std::string &, const std::string &) override;
    Error SetDeviceRecord(const std::string &, const std::string &) override;
    Error SetPatrolStaySeconds(int64_t, const std::string &, const driver::PatrolInfo &) override;
    Error SetPreset(int64_t, const std::string &, const driver::PTZControl &, int64_t &) override;
    Error SetPlaybackAddr(driver::MediaSessParam &) override;
    Error SetRealtimeAddr(driver::MediaSessParam &) override;
    Error SetTalkAddr(driver::MediaSessParam &) override;
    Error SubscribeDeviceCatalog(const std::string &, int64_t) override;
    Error SubscribeDeviceEvent(const std::string &, int64_t) override;
    Error TalkStart(const std::string &) override;
    Error TalkStop(const std::string &) override;
    Error UpdatePlatformResource(int64_t, const std::string &) override;

private:
    std::shared_ptr<PlatformNvxPro> m_p;
    std::shared_ptr<PlatformResources> m_res;
    std::shared_ptr<PlatformMedia> m_media;
    std::shared_ptr<PlatformControl> m_control;
};

// The driver is also the resource mirrors' sink: notices through the core's
// sender, device records through its Redis client, tasks on its scheduler.
class NvxProDriver : public driver::Driver, public ResourceSink, public EventSink {
public:
    NvxProDriver(std::unique_ptr<NvxProHost> host, std::unique_ptr<Scheduler> sched, NvxProSettings settings,
                 ResourceSettings resources = {}, MediaSettings media = {});
    ~NvxProDriver() override;

    Error AddPlatform(int64_t task, const driver::PlatformFields *info) override;
    Error DeletePlatform(int64_t task, const std::string &platformID) override;
    Error FindPlatform(const std::string &platformID, std::shared_ptr<driver::Platform> &out) override;
    // A post without its platform is taken for none ("not support"): an
    // event's own domain code does not choose the platform.
    Error HandleIncomingEvent(const std::string &body) override;
    // A vendor event post of platform `platformID`: decoded and handled
    // for that platform when it lists the event's domain.  Decoding
    // failures are the error; an unknown code, an unknown platform, or a
    // domain the platform does not list (another platform's included) is
    // logged and dropped.
    Error HandlePlatformEvent(const std::string &platformID, const std::string &body) override;
    // The platform whose callback token `token` is, when `address` is its
    // registered address.
    bool AcceptEventFrom(const std::string &address, const std::string &token, std::string &platformID) override;
    // Refuses to start when no callback token can be made (no
    // cryptographic random source): the platforms' events could not be
    // told from forged ones.
    Error Start() override;

    PlatformNvxProManager &Manager() { return *m_manager; }

    Error PublishResourceNotice(const nlohmann::ordered_json &payload) override;
    Error AddDevice(const std::string &deviceID, int64_t status) override;
    Error DeleteDevice(const std::string &deviceID) override;
    Error SetDeviceStatus(const std::string &deviceID, int64_t status) override;
    Error PublishChangeNotice(const char *routingKey, const nlohmann::ordered_json &payload) override;
    Error ReportAlarm(const alertdeskclient::AlarmReportRequest &req) override;
    void RunTask(std::function<void()> fn) override;
    void SleepMs(int64_t ms) override;

private:
    class LoginHooks;
    // After a login: the platform's resources read once (digests kept, no
    // notices).  After a lost login or removal: its cameras offline.
    void afterLogin(int64_t task, PlatformNvxPro &p);
    void afterLogout(int64_t task, PlatformNvxPro &p, bool removed);
    // After each status check of `p`: its expired media sessions closed.
    void afterStatusCheck(int64_t task, PlatformNvxPro &p);
    // The platform's mirror, media side and camera control, made on first
    // use.
    struct Sides {
        std::weak_ptr<PlatformNvxPro> platform;
        std::shared_ptr<PlatformMedia> media;
        std::shared_ptr<PlatformControl> control;
    };
    std::shared_ptr<PlatformResources> resourcesOf(const std::shared_ptr<PlatformNvxPro> &p);
    Sides sidesOf(const std::shared_ptr<PlatformNvxPro> &p);

    // The platform whose domain table lists `code`, with its mirror.
    bool findPlatformByDomainCode(const std::string &code, std::shared_ptr<PlatformNvxPro> &p,
                                  std::shared_ptr<PlatformResources> &res);

    ResourceSettings m_resourceSettings;
    MediaSettings m_mediaSettings;
    std::mutex m_mediaLock;
    std::map<std::string, Sides> m_media;
    RandomBytes m_randomBytes;
    std::mutex m_resLock;
    std::map<std::string, std::pair<std::weak_ptr<PlatformNvxPro>, std::shared_ptr<PlatformResources>>> m_resources;
    // Declared so that the manager ends before the scheduler it uses, and
    // both before the host.
    std::unique_ptr<NvxProHost> m_host;
    std::unique_ptr<NvxProHost> m_hooks;  // m_host with the driver's login hooks
    std::unique_ptr<Scheduler> m_sched;
    std::unique_ptr<PlatformNvxProManager> m_manager;
};

// The driver's settings from the gateway's configuration (intervals not
// set take the core's defaults).
NvxProSettings SettingsFromConfig();
ResourceSettings ResourceSettingsFromConfig();
MediaSettings MediaSettingsFromConfig();

// The process's driver: the core's host, a thread scheduler, the settings
// of the configuration.  What main hands to SetDriverFactories.
std::shared_ptr<driver::Driver> NewNvxProDriver();

}  // namespace federator::nvxpro
