#include "nvxpro_manager.h"

#include <algorithm>
#include <cctype>

#include <openssl/crypto.h>

#include "log/log.h"
#include "utils/crypto.h"
#include "utils/encoding.h"

namespace federator::nvxpro {

namespace log = svc::log;

namespace {
constexpr int kRestoreRetrySeconds = 10;
constexpr int kKeepAliveFailLimit = 3;
constexpr const char *kRestoreTag = "[downloadPlatformListFromFleetreg]";
}  // namespace

// ---- one platform ----

PlatformNvxPro::PlatformNvxPro(NvxProHost &host, Scheduler &sched, const NvxProSettings &settings)
    : m_host(host), m_sched(sched), m_settings(settings)
{
}

PlatformNvxPro::~PlatformNvxPro()
{
    if (m_keepaliveTimer != 0) m_sched.Cancel(m_keepaliveTimer);
}

Error PlatformNvxPro::Create(int64_t task, const PlatformFields &info, NvxProHost &host, Scheduler &sched,
                             const NvxProSettings &settings, std::shared_ptr<PlatformNvxPro> &out)
{
    std::shared_ptr<PlatformNvxPro> p(new PlatformNvxPro(host, sched, settings));
    p->m_self = p;
    p->m_info = info;
    p->m_keepaliveTask = task;
    Error err = NewWrapper(info, settings.wrapper, p->m_wrapper);
    if (!err.ok()) return err;
    p->startLogin(task, false);
    out = std::move(p);
    return Error();
}

PlatformFields PlatformNvxPro::Info() const
{
    std::shared_lock<std::shared_mutex> g(m_infoLock);
    return m_info;
}

void PlatformNvxPro::SetInfo(const PlatformFields &info)
{
    std::unique_lock<std::shared_mutex> g(m_infoLock);
    m_info = info;
}

void PlatformNvxPro::SetStreamTransportMode(int64_t task, const std::string &mode)
{
    {
        std::unique_lock<std::shared_mutex> g(m_apiLock);
        m_streamTransportMode = mode;
    }
    log::Infof("%lld platform:%s set mode:%s success", (long long)task, Info().PlatformID.c_str(), mode.c_str());
}

std::string PlatformNvxPro::StreamTransportMode() const
{
    std::shared_lock<std::shared_mutex> g(m_apiLock);
    return m_streamTransportMode;
}

bool PlatformNvxPro::Logined() const
{
    std::shared_lock<std::shared_mutex> g(m_lock);
    return m_logined;
}

int64_t PlatformNvxPro::UserID() const
{
    std::shared_lock<std::shared_mutex> g(m_lock);
    return m_userID;
}

Error MakeCallbackToken(const RandomBytes &random, std::string &out)
{
    out.clear();
    std::string bytes;
    Error err = random ? random(kCallbackTokenBytes, bytes) : svc::utils::GenRandStringBytes(kCallbackTokenBytes, bytes);
    if (err.ok() && bytes.size() != kCallbackTokenBytes) err = Error::New("short read of the random source");
    if (!err.ok()) return err;
    out = svc::utils::HexEncode(bytes);
    return Error();
}

Error PlatformNvxPro::CallbackToken(std::string &out)
{
    std::lock_guard<std::mutex> g(m_tokenLock);
    if (m_callbackToken.empty()) {
        Error err = MakeCallbackToken(m_settings.randomBytes, m_callbackToken);
        if (!err.ok()) {
            m_callbackToken.clear();
            out.clear();
            return err;
        }
    }
    out = m_callbackToken;
    return Error();
}

bool PlatformNvxPro::IsCallbackToken(const std::string &token) const
{
    std::lock_guard<std::mutex> g(m_tokenLock);
    return !m_callbackToken.empty() && token.size() == m_callbackToken.size() &&
           CRYPTO_memcmp(token.data(), m_callbackToken.data(), token.size()) == 0;
}

bool PlatformNvxPro::KeepAliveRunning() const
{
    std::shared_lock<std::shared_mutex> g(m_lock);
    return m_keepAliveRunning;
}

void PlatformNvxPro::UpdatedPlatformInfo(int64_t task)
{
    PlatformFields info = Info();
    log::Infof("[%lld] platform:%s updated, ip:%s port:%lld user:%s", (long long)task, info.PlatformID.c_str(),
               info.PlatformIP.c_str(), (long long)info.PlatformPort, info.Username.c_str());
    login(task, true);
}

void PlatformNvxPro::startLogin(int64_t task, bool skipFleetreg)
{
    std::shared_ptr<PlatformNvxPro> self = m_self.lock();
    if (!self) return;
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        if (m_loginPending) {
            log::Infof("[%lld] platform:%s login already under way", (long long)task, Info().PlatformID.c_str());
            return;
        }
        m_loginPending = true;
    }
    m_sched.Run([self, task, skipFleetreg] {
        self->login(task, skipFleetreg);
        std::unique_lock<std::shared_mutex> g(self->m_lock);
        self->m_loginPending = false;
    });
}

void PlatformNvxPro::login(int64_t task, bool skipFleetreg)
{
    static const char *tag = "[login]";
    const PlatformFields info = Info();
    Error err = m_wrapper->Login(task, info.PlatformIP, info.Username, info.Password, info.PlatformPort,
                                 info.PlatformID);
    if (!err.ok()) {
        log::Errorf("[%lld] %s platform:%s login fail, err:%s", (long long)task, tag, info.PlatformID.c_str(),
                    err.c_str());
        Error n = m_host.NotifyLogout(task, info);
        if (!n.ok()) log::Errorf("[%lld] notifyLogout failed: %s", (long long)task, n.c_str());
        std::unique_lock<std::shared_mutex> g(m_lock);
        m_logined = false;
        return;
    }
    // The user id is asked without the record's lock, so that other users
    // of the record do not wait for the platform; only the store takes it.
    int64_t uid = 0;
    err = m_wrapper->GetUserID(uid);
    if (!err.ok())
        log::Errorf("[%lld] %s platform:%s getUserID fail, err:%s", (long long)task, tag, info.PlatformID.c_str(),
                    err.c_str());
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        m_userID = uid;
    }
    m_sched.Sleep(1);
    err = m_host.NotifyLogin(task, info);
    if (!err.ok()) {
        log::Errorf("[%lld] notifyLogin failed: %s", (long long)task, err.c_str());
        return;
    }
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        if (m_removed) return;  // removed while this login ran: nothing is armed
        m_logined = true;
    }
    if (!skipFleetreg) {
        std::string mode;
        err = m_host.GetStreamTransportMode(info.PlatformID, mode);
        if (!err.ok()) {
            log::Errorf("[%lld] platform: %s %s", (long long)task, info.PlatformID.c_str(), err.c_str());
            mode = "TCP";
        }
        SetStreamTransportMode(task, mode);
    }
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        if (m_removed) return;
        // One keepalive per record: arming replaces the one armed before.
        stopKeepAliveLocked();
        std::weak_ptr<PlatformNvxPro> weak = m_self;
        const int64_t ktask = m_keepaliveTask;
        m_keepaliveTimer = m_sched.Every(m_settings.keepaliveInterval, [weak, ktask] {
            if (auto p = weak.lock()) p->keepAlive(ktask);
        });
        m_keepAliveRunning = true;
    }
    m_host.AfterLogin(task, *this);
}

void PlatformNvxPro::stopKeepAliveLocked()
{
    if (m_keepaliveTimer != 0) m_sched.Cancel(m_keepaliveTimer);
    m_keepaliveTimer = 0;
    m_keepAliveRunning = false;
}

void PlatformNvxPro::keepAlive(int64_t task)
{
    const PlatformFields info = Info();
    Error err = m_wrapper->KeepAlive(task);
    if (err.ok()) {
        m_keepAliveFailCnt = 0;
        return;
    }
    ++m_keepAliveFailCnt;
    log::Errorf("[%lld] platform:%s keepAlive failed:%s failCnt:%d", (long long)task, info.PlatformID.c_str(),
                err.c_str(), m_keepAliveFailCnt);
    if (m_keepAliveFailCnt < kKeepAliveFailLimit) return;
    m_keepAliveFailCnt = 0;
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        m_logined = false;
    }
    Error n = m_host.NotifyLogout(task, info);
    if (!n.ok()) log::Errorf("[%lld] notifyLogout failed: %s", (long long)task, n.c_str());
    {
        // Stopped from within its own action: the scheduler does not re-arm
        // a cancelled timer, so this was the last keepalive until a new login.
        std::unique_lock<std::shared_mutex> g(m_lock);
        stopKeepAliveLocked();
    }
    m_host.AfterLogout(task, *this, false);
}

bool PlatformNvxPro::checkPlatformStatus(int64_t task)
{
    bool logined = false, removed = false;
    {
        std::shared_lock<std::shared_mutex> g(m_lock);
        logined = m_logined;
        removed = m_removed;
    }
    if (!logined && !removed) {
        log::Warnf("[%lld] %s platform:%s NOT login, try login", (long long)task, "[checkPlatformStatus]",
                   Info().PlatformID.c_str());
        startLogin(GetTaskid(), false);
    }
    return logined;
}

void PlatformNvxPro::uninitPlatform(int64_t task)
{
    const PlatformFields info = Info();
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        m_removed = true;
        stopKeepAliveLocked();
    }
    Error err = m_wrapper->Logout(task);
    if (!err.ok())
        log::Warnf("[%lld] %s platform:%s logout fail, err:%s", (long long)task, "[uninitPlatform]",
                   info.PlatformID.c_str(), err.c_str());
    Error n = m_host.NotifyLogout(task, info);
    if (!n.ok()) log::Errorf("[%lld] notifyLogout failed: %s", (long long)task, n.c_str());
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        m_logined = false;
    }
    m_host.AfterLogout(task, *this, true);
}

// ---- the manager ----

PlatformNvxProManager::PlatformNvxProManager(NvxProHost &host, Scheduler &sched, NvxProSettings settings)
    : m_host(host), m_sched(sched), m_settings(std::move(settings))
{
    // A period of zero or less would fire without pause: such a setting is
    // taken as one second, and said so.
    for (auto [name, v] : {std::pair<const char *, int *>{"report_federator_info_interval", &m_settings.reportInterval},
                           {"check_platform_status_interval", &m_settings.checkInterval},
                           {"user_keepalive_interval", &m_settings.keepaliveInterval}}) {
        if (*v > 0) continue;
        log::Warnf("[PlatformNvxProManager] %s is %d, not positive: 1 s is used", name, *v);
        *v = 1;
    }
    std::string key = std::string("PAAS:FEDERATOR:") + kAccessNvxPro + ":" + m_settings.lanIP;
    for (auto &c : key) c = (char)std::toupper((unsigned char)c);
    m_svrKey = key;
}

PlatformNvxProManager::~PlatformNvxProManager()
{
    std::vector<Scheduler::TimerID> timers;
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        timers.swap(m_timers);
    }
    for (auto id : timers) m_sched.Cancel(id);
}

Error PlatformNvxProManager::Start()
{
    m_sched.Run([this] { downloadPlatformListFromFleetreg(); });
    log::Infof("[reportServiceInfo] report interval:%d", m_settings.reportInterval);
    m_checkTask = GetTaskid();
    log::Infof("[%lld] [monitor] %s entry, check interval:%d", (long long)m_checkTask, "[checkPlatformNvxProStatus]",
               m_settings.checkInterval);
    std::unique_lock<std::shared_mutex> g(m_lock);
    m_timers.push_back(m_sched.Every(m_settings.reportInterval, [this] { reportServiceInfo(); }));
    m_timers.push_back(m_sched.Every(m_settings.checkInterval, [this] { checkPlatformNvxProStatus(m_checkTask); }));
    return Error();
}

void PlatformNvxProManager::downloadPlatformListFromFleetreg()
{
    std::vector<FleetregPlatform> list;
    Error err = m_host.GetPlatformList(m_svrKey, list);
    if (!err.ok()) {
        // The registry's error may hold the answer it got, which carries
        // passwords: only that it failed is logged.
        log::Errorf("%s svrKey:%s, err:%s", kRestoreTag, m_svrKey.c_str(), "platform list query failed");
        std::unique_lock<std::shared_mutex> g(m_lock);
        m_timers.push_back(m_sched.After(kRestoreRetrySeconds, [this] { downloadPlatformListFromFleetreg(); }));
        return;
    }
    if (list.empty()) {
        log::Infof("%s svrKey:%s, platform num: 0 in fleetreg", kRestoreTag, m_svrKey.c_str());
        return;
    }
    for (const auto &e : list) {
        int64_t task = GetTaskid();
        log::Infof("[api] taskid[%lld] restorePlatform platform:%s begin", (long long)task, e.device_id.c_str());
        PlatformFields info;
        info.PlatformID = e.device_id;
        info.PlatformIP = e.device_ip;
        info.PlatformPort = e.device_port;
        info.SoftwareVersion = e.software_version;
        info.Username = e.username;
        info.Password = e.password;
        err = AddPlatform(task, &info);
        if (!err.ok())
            log::Errorf("[%lld] %s add platform:%s %s fail, err:%s", (long long)task, kRestoreTag, e.device_id.c_str(),
                        kAccessNvxPro, err.c_str());
    }
    log::Infof("%s finished, platform num:%zu", kRestoreTag, list.size());
}

void PlatformNvxProManager::reportServiceInfo()
{
    Error err = m_host.ReportServiceInfo(m_svrKey, (int64_t)PlatformCount());
    if (!err.ok()) log::Errorf("[reportServiceInfo] %s fail, err:%s", m_svrKey.c_str(), err.c_str());
}

void PlatformNvxProManager::checkPlatformNvxProStatus(int64_t task)
{
    std::vector<std::shared_ptr<PlatformNvxPro>> copy;
    {
        std::shared_lock<std::shared_mutex> g(m_lock);
        for (const auto &kv : m_platforms) copy.push_back(kv.second);
    }
    int online = 0, offline = 0;
    for (const auto &p : copy) {
        (p->checkPlatformStatus(task) ? online : offline)++;
        m_host.AfterStatusCheck(task, *p);
    }
    log::Debugf("[%lld] %s statistics[platform] online[%d], offline[%d]", (long long)task,
                "[checkPlatformNvxProStatus]", online, offline);
}

Error PlatformNvxProManager::AddPlatform(int64_t task, const PlatformFields *info)
{
    if (info == nullptr) return Error::New("invalid param");
    {
        std::shared_lock<std::shared_mutex> g(m_lock);
        if (m_platforms.count(info->PlatformID)) return Error::New("platform already exist");
    }
    std::shared_ptr<PlatformNvxPro> p;
    Error err = PlatformNvxPro::Create(task, *info, m_host, m_sched, m_settings, p);
    if (!err.ok()) return err;
    std::unique_lock<std::shared_mutex> g(m_lock);
    auto [it, fresh] = m_platforms.emplace(info->PlatformID, p);
    if (!fresh) {
        // Another task added the same id meanwhile: this record goes away.
        g.unlock();
        p->uninitPlatform(task);
        return Error::New("platform already exist");
    }
    return Error();
}

Error PlatformNvxProManager::DeletePlatform(int64_t task, const std::string &platformID)
{
    if (platformID.empty()) return Error::New("param platformID nil");
    std::shared_ptr<PlatformNvxPro> p;
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        auto it = m_platforms.find(platformID);
        if (it == m_platforms.end()) {
            g.unlock();
            log::Warnf("[%lld] %s platform:%s not exist", (long long)task, "[DeletePlatform]", platformID.c_str());
            return Error();
        }
        p = it->second;
        m_platforms.erase(it);
    }
    p->uninitPlatform(task);
    return Error();
}

Error PlatformNvxProManager::FindPlatform(const std::string &platformID, std::shared_ptr<PlatformNvxPro> &out)
{
    std::shared_lock<std::shared_mutex> g(m_lock);
    auto it = m_platforms.find(platformID);
    if (it == m_platforms.end()) return Error::New("not find");
    out = it->second;
    return Error();
}

std::vector<std::shared_ptr<PlatformNvxPro>> PlatformNvxProManager::Platforms() const
{
    std::shared_lock<std::shared_mutex> g(m_lock);
    std::vector<std::shared_ptr<PlatformNvxPro>> out;
    out.reserve(m_platforms.size());
    for (const auto &[id, p] : m_platforms) out.push_back(p);
    return out;
}

size_t PlatformNvxProManager::PlatformCount() const
{
    std::shared_lock<std::shared_mutex> g(m_lock);
    return m_platforms.size();
}

}  // namespace federator::nvxpro
