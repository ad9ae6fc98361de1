// The GB28181 cascade driver: lower GB28181 platforms register with this
// gateway over SIP, keep themselves alive with Keepalive MESSAGEs and are
// dropped after 90 s of silence.
//
// The manager owns the table of platforms (bounded) and the SIP services;
// the digest of a REGISTER is judged by the registry alone (never by a
// password kept here).  A MESSAGE counts as a sign of life only when it
// comes from the address the platform registered from.
//
// Thread: SIP requests arrive on the SIP services' workers; the silence
// check and the service-record reporter run on threads of their own.  The
// manager lock guards the table, each platform's lock its address.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "federator/service/driver/driver.h"
#include "federator/service/fleetregclient/fleetreg_client.h"
#include "sip_service.h"

namespace federator::gb {

using svc::Error;

inline constexpr int64_t kSilenceLimit = 90;       // s without a sign of life
inline constexpr int64_t kSilenceCheckPeriod = 30;  // s
inline constexpr size_t kMaxPlatforms = 20000;     // table bound

class PlatformGB28181 : public driver::Platform, public driver::PlatformBase {
public:
    PlatformGB28181(const driver::PlatformFields &f, const std::string &serverID, const std::string &lanIP,
                    int64_t now);

    // Peer of a request to the platform (address read under its lock).
    sip::EndpointSip NewEndpointSip(const std::string &user) const;
    int64_t GetEndpointPort() const;
    void SetEndpointPort(int64_t task, int64_t port);
    std::string EndpointIP() const;
    void BindService(sip::Service *s);
    sip::Service *BoundService() const;
    void SetLocalUser(const std::string &serverID);
    sip::LocalSip Local() const;
    void Touch(int64_t now) { m_keepaliveTime.store(now); }
    int64_t KeepaliveTime() const { return m_keepaliveTime.load(); }
    uint64_t NextSN() { return ++m_baseMsgSN; }
    std::string StreamTransportMode() const;
    void SetStreamTransportMode(int64_t task, const std::string &mode) override;

    // ---- Platform: the operations of the later steps answer "not support" ----
    Error AddPatrol(int64_t, const std::string &, int64_t, int64_t &) override { return ns(); }
    Error AddPresetToPatrol(int64_t, const std::string &, const driver::PatrolInfo &) override { return ns(); }
    Error DelPatrol(int64_t, const std::string &, const driver::PatrolInfo &) override { return ns(); }
    Error DelPresetToPatrol(int64_t, const std::string &, const driver::PatrolInfo &) override { return ns(); }
    Error GetDeviceConfig(driver::DeviceConfig &) override { return ns(); }
    Error GetDeviceInfo(driver::DeviceInfo &) override { return ns(); }
    Error GetDeviceStatus(driver::DeviceStatus &) override { return ns(); }
    Error GetGuardInfo(int64_t, const std::string &, driver::PtzGuardInfo &) override { return ns(); }
    driver::PlatformInfo *GetPlatformInfo() override { return &Info; }
    Error GetRecordList(const std::string &, const std::string &, const std::string &,
                        driver::RecordsList &) override
    {
        return ns();
    }
    Error GetRtspAddr(driver::MediaSessParam &) override { return ns(); }
    Error HomePosition(int64_t, const std::string &, const driver::HomePositionCtl &) override { return ns(); }
    Error HomePositionSave(int64_t, const std::string &, const driver::HomePositionCtl &) override { return ns(); }
    Error Keepalive(const std::string &) override { return ns(); }
    Error PTZControl(int64_t, const std::string &, const driver::PTZControl &) override { return ns(); }
    Error PlayStart(const std::string &) override { return ns(); }
    Error PlaybackPause(const std::string &) override { return ns(); }
    Error PlaybackSkip(const std::string &, int64_t) override { return ns(); }
    Error PlaybackSpeed(const std::string &, const std::string &) override { return ns(); }
    Error PlaybackStop(const std::string &) override { return ns(); }
    Error QueryPatrolList(int64_t, const std::string &, int64_t, driver::PatrolList &) override { return ns(); }
    Error QueryPresetList(int64_t, const std::string &, driver::PresetList &) override { return ns(); }
    Error RealtimeStop(const std::string &) override { return ns(); }
    Error RebootDevice(const std::string &) override { return ns(); }
    Error ReqIFrame(const std::string &) override { return ns(); }
    Error SetDeviceAlarm(const std::string &, const std::string &) override { return ns(); }
    Error SetDeviceConfig(const driver::DeviceConfig &) override { return ns(); }
    Error SetDeviceGuard(const std::string &, const std::string &) override { return ns(); }
    Error SetDeviceRecord(const std::string &, const std::string &) override { return ns(); }
    Error SetPatrolStaySeconds(int64_t, const std::string &, const driver::PatrolInfo &) override { return ns(); }
    Error SetPlaybackAddr(driver::MediaSessParam &) override { return ns(); }
    Error SetRealtimeAddr(driver::MediaSessParam &) override { return ns(); }
    Error SetTalkAddr(driver::MediaSessParam &) override { return ns(); }
    Error SubscribeDeviceCatalog(const std::string &, int64_t) override { return ns(); }
    Error SubscribeDeviceEvent(const std::string &, int64_t) override { return ns(); }
    Error TalkStart(const std::string &) override { return ns(); }
    Error TalkStop(const std::string &) override { return ns(); }
    Error UpdatePlatformResource(int64_t, const std::string &) override { return ns(); }
    void UpdatedPlatformInfo(int64_t) override {}

private:
    static Error ns() { return Error::New("not support"); }
    mutable std::shared_mutex m_mu;  // address, sipSvr, localSip, streamTransportMode
    sip::Service *m_sipSvr = nullptr;
    sip::LocalSip m_localSip;
    std::string m_streamTransportMode;
    std::atomic<int64_t> m_keepaliveTime{0};
    std::atomic<uint64_t> m_baseMsgSN{1};
};

// What the manager needs from outside; tests replace them.
struct ManagerDeps {
    // The registry's digest check: no error exactly when accepted.
    std::function<Error(const std::string &platformID, const fleetregclient::RegisterAuthRequest &)> registerAuth;
    // The registry's stored data of a platform.
    std::function<Error(const std::string &platformID, fleetregclient::PlatformInfoRes &)> platformInfo;
    // Unix seconds.
    std::function<int64_t()> now;
    // Whether an address lies in the configured LAN ranges.
    std::function<bool(const std::string &)> inLan;
};
ManagerDeps DefaultDeps();

// Settings read at start (from the configuration by default).
struct ManagerSettings {
    std::string serverID, lanIP, wanIP;
    int64_t lanPort = 0, wanPort = 0, requestTimeout = 10, reportInterval = 30;
    bool enableGateway = false;
    std::vector<std::string> listenIPs;
};
ManagerSettings SettingsFromConfig();

class PlatformGB28181Manager : public driver::Driver {
public:
    PlatformGB28181Manager(ManagerDeps deps, ManagerSettings settings);
    ~PlatformGB28181Manager() override;

    Error AddPlatform(int64_t task, const driver::PlatformFields *info) override;
    Error DeletePlatform(int64_t task, const std::string &platformID) override;
    Error FindPlatform(const std::string &platformID, std::shared_ptr<driver::Platform> &out) override;
    Error HandleIncomingEvent(const std::string &body) override;
    // SIP services on every listening address (UDP and TCP on the LAN and
    // WAN ports), then the silence check and the service-record reporter.
    Error Start() override;
    Error SetGB28181ServerID(int64_t task, const std::string &serverID) override;

    std::shared_ptr<PlatformGB28181> findPlatform(const std::string &platformID);
    // Every request of a lower platform (the SIP services' callback).
    void HandleSipIncomingMsg(sip::Service &svc, sip::IncomingRequestMsg &msg);
    void handleRegisterReq(int64_t task, sip::Service &svc, sip::IncomingRequestMsg &msg);
    // One pass of the silence check at `now`: the platforms silent for
    // kSilenceLimit seconds or more are removed; their ids are returned.
    std::vector<std::string> CheckSilence(int64_t now);
    size_t Count() const;
    std::string ServerID() const;

private:
    Error processAuth(sip::Service &svc, sip::IncomingRequestMsg &msg);
    void handleRecvRegister(int64_t task, PlatformGB28181 &p);
    void handleRecvUnRegister(int64_t task, PlatformGB28181 &p);
    void handleMessage(int64_t task, sip::Service &svc, sip::IncomingRequestMsg &msg);
    void handleNotify(int64_t task, sip::Service &svc, sip::IncomingRequestMsg &msg);
    void loop();

    ManagerDeps m_deps;
    ManagerSettings m_set;
    mutable std::shared_mutex m_mu;  // m_platforms, m_set.serverID
    std::map<std::string, std::shared_ptr<PlatformGB28181>> m_platforms;
    std::vector<std::unique_ptr<sip::Service>> m_services;
    std::string m_svrKey;
    std::mutex m_stopMu;
    std::condition_variable m_stopCv;
    bool m_stop = false;
    std::thread m_loop;
};

// The driver the program registers under "GBCascadePlatform".
std::shared_ptr<driver::Driver> NewGBCascadeDriver();

}  // namespace federator::gb
