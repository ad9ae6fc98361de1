// The gateway's driver of the vendor's NvxPro platforms: the table of this
// instance's platforms, restored from the registry at start, the service
// record kept alive in Redis, the periodic status check, and each
// platform's login lifecycle (login, user id, login notice, media transport
// mode, keepalive with its failure limit, the follow-up work of a login,
// removal with logout).
//
// What the driver needs of the gateway's service core (registry calls, MQ
// notices, the service record) comes through NvxProHost, so that the
// driver builds and is tested on its own; the core gives it its clients.
//
// Threads: the manager's lock guards the table (lookups and the status
// walk read a copy); each platform's lock guards its state.  No lock is
// held across a call to the platform or to the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "federator/service/driver/driver.h"
#include "federator/service/fleetregclient/fleetreg_client.h"
#include "scheduler.h"
#include "wrapper/open_api_wrapper.h"

namespace federator::nvxpro {

using driver::kAccessNvxPro;

class PlatformNvxPro;

// One entry of the registry's list of this instance's vendor platforms.
using FleetregPlatform = fleetregclient::PlatformListEntry;

class NvxProHost {
public:
    virtual ~NvxProHost() = default;
    virtual Error GetPlatformList(const std::string &svrKey, std::vector<FleetregPlatform> &out) = 0;
    // The platform's `stream_transport_mode` in the registry.
    virtual Error GetStreamTransportMode(const std::string &platformID, std::string &mode) = 0;
    // "platform.status.login" / "platform.status.logout" notices.
    virtual Error NotifyLogin(int64_t task, const PlatformFields &info) = 0;
    virtual Error NotifyLogout(int64_t task, const PlatformFields &info) = 0;
    // The service record under `key`, with the number of platforms.
    virtual Error ReportServiceInfo(const std::string &key, int64_t platforms) = 0;
    // The work that follows a completed login, no lock held: the first
    // mirroring of the platform's resources, the event-callback
    // registration and the subscriptions.
    virtual void AfterLogin(int64_t /*task*/, PlatformNvxPro & /*platform*/) {}
    // The platform stopped being logged in (three failed keepalives, or
    // `removed`): its cameras are to be marked offline and cleared where
    // the device tables are kept.
    virtual void AfterLogout(int64_t /*task*/, PlatformNvxPro & /*platform*/, bool /*removed*/) {}
    // The status check has looked at `platform` (logged in or not): the
    // work that runs with it, such as the expiry of media sessions.
    virtual void AfterStatusCheck(int64_t /*task*/, PlatformNvxPro & /*platform*/) {}
};

// n bytes from a cryptographic random source, or an error.
using RandomBytes = std::function<Error(size_t n, std::string &out)>;

// The three periods must be positive; the manager takes any other value as
// one second (with a warning).
struct NvxProSettings {
    int reportInterval = 60;     // service_param.report_federator_info_interval
    int checkInterval = 30;      // service_param.check_platform_status_interval
    int keepaliveInterval = 30;  // nvxpro.user_keepalive_interval
    std::string lanIP;           // local_host.lan_ip
    WrapperOptions wrapper;
    // Where the platforms' callback tokens come from (the system's
    // cryptographic source unless a test gives another).
    RandomBytes randomBytes;
};

// Characters of a platform's callback token: 16 random bytes in lower-case
// hexadecimal.
inline constexpr size_t kCallbackTokenBytes = 16;
// A token made from `random` (the system's source when empty), or an error.
Error MakeCallbackToken(const RandomBytes &random, std::string &out);

class PlatformNvxPro {
public:
    // The client is chosen by software version; "invalid software:%s".
    static Error Create(int64_t task, const PlatformFields &info, NvxProHost &host, Scheduler &sched,
                        const NvxProSettings &settings, std::shared_ptr<PlatformNvxPro> &out);
    ~PlatformNvxPro();

    PlatformFields Info() const;
    // The API's platform update changes the settings in place before it
    // calls UpdatedPlatformInfo.
    void SetInfo(const PlatformFields &info);
    void SetStreamTransportMode(int64_t task, const std::string &mode);
    std::string StreamTransportMode() const;
    // Logs in again with the current settings (the registry is not asked
    // for the transport mode).  Runs in the caller's task.
    void UpdatedPlatformInfo(int64_t task);

    bool Logined() const;
    int64_t UserID() const;
    // The token of the event callback address this record registers with
    // its platform: made from the cryptographic source at the first call
    // and kept for the record's life, so that every registration (after
    // each login) gives the platform the same address.  Never logged.
    Error CallbackToken(std::string &out);
    // Whether `token` is this record's callback token (compared in
    // constant time); false before one was made.
    bool IsCallbackToken(const std::string &token) const;
    bool KeepAliveRunning() const;
    OpenAPIWrapper &Wrapper() { return *m_wrapper; }

    // Starts a login in a new task when the platform is not logged in;
    // answers whether it was.
    bool checkPlatformStatus(int64_t task);
    // Ends the platform: keepalive stopped, logout, logout notice.  No
    // later login of this record arms a keepalive.
    void uninitPlatform(int64_t task);

private:
    PlatformNvxPro(NvxProHost &host, Scheduler &sched, const NvxProSettings &settings);
    void startLogin(int64_t task, bool skipFleetreg);
    void login(int64_t task, bool skipFleetreg);
    void keepAlive(int64_t task);
    void stopKeepAliveLocked();

    NvxProHost &m_host;
    Scheduler &m_sched;
    NvxProSettings m_settings;
    std::unique_ptr<OpenAPIWrapper> m_wrapper;
    std::weak_ptr<PlatformNvxPro> m_self;

    mutable std::shared_mutex m_infoLock;
    PlatformFields m_info;

    mutable std::shared_mutex m_lock;
    bool m_logined = false;
    int64_t m_userID = 0;
    std::string m_taskID;
    bool m_keepAliveRunning = false;
    Scheduler::TimerID m_keepaliveTimer = 0;
    bool m_removed = false;
    // A login started by startLogin is queued or running: the status check
    // must not start another beside it (its 1 s pause can outlast a short
    // check period, and two logins end with two sessions and two notices).
    bool m_loginPending = false;
    int64_t m_keepaliveTask = 0;  // the task id of the record's creation
    int m_keepAliveFailCnt = 0;   // the keepalive action's alone

    mutable std::shared_mutex m_apiLock;
    std::string m_streamTransportMode = "TCP";

    mutable std::mutex m_tokenLock;
    std::string m_callbackToken;
};

class PlatformNvxProManager {
public:
    PlatformNvxProManager(NvxProHost &host, Scheduler &sched, NvxProSettings settings);
    ~PlatformNvxProManager();

    // Starts the restore from the registry, the service report and the
    // status check.  Never fails.
    Error Start();
    // "invalid param", "platform already exist", "invalid software:%s".
    Error AddPlatform(int64_t task, const PlatformFields *info);
    // "param platformID nil"; an unknown id is success.
    Error DeletePlatform(int64_t task, const std::string &platformID);
    // "not find".
    Error FindPlatform(const std::string &platformID, std::shared_ptr<PlatformNvxPro> &out);
    size_t PlatformCount() const;
    // The platforms of the table (a snapshot).
    std::vector<std::shared_ptr<PlatformNvxPro>> Platforms() const;
    const std::string &SvrKey() const { return m_svrKey; }

    // One pass of the status check and of the service report (the timers
    // call these).
    void checkPlatformNvxProStatus(int64_t task);
    void reportServiceInfo();

private:
    void downloadPlatformListFromFleetreg();

    NvxProHost &m_host;
    Scheduler &m_sched;
    NvxProSettings m_settings;
    std::string m_svrKey;
    mutable std::shared_mutex m_lock;
    std::map<std::string, std::shared_ptr<PlatformNvxPro>> m_platforms;
    std::vector<Scheduler::TimerID> m_timers;
    int64_t m_checkTask = 0;
};

}  // namespace federator::nvxpro
