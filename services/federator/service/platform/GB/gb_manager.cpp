#include "gb_manager.h"

#include <chrono>
#include <ctime>

#include "federator/config/config.h"
#include "federator/service/service.h"
#include "federator/utils/utils.h"
#include "log/line_limiter.h"
#include "log/log.h"
#include "msg.h"
#include "rendezvous.h"
#include "utils/thread_policy.h"

namespace federator::gb {

namespace log = svc::log;
using sll = long long;
using gb28181::gateway::RegistryChecks;
using gb28181::gateway::RegistryVerdict;

namespace {

std::string deviceKeyOf(const std::string &platformID) { return platformID + "_" + platformID; }

sip::stack::Clock &digestClock(const ManagerDeps &d)
{
    return d.digestClock ? *d.digestClock : sip::stack::SteadyClock::Instance();
}

// Lines about refused registrations, which anyone who knows a platform id
// causes as fast as he sends: 10 per 10 s, the rest counted and reported
// with the next line let through.
bool mayLogRefusal(const char *tag)
{
    static svc::log::LineLimiter limiter(10, 10);
    return limiter.Admit(tag, "lines about refused registrations");
}

}  // namespace

// ---- platform record ----

PlatformGB28181::PlatformGB28181(const driver::PlatformFields &f, const std::string &serverID,
                                 const std::string &lanIP, int64_t now, std::shared_ptr<PlatformEnv> env)
    : m_env(env ? std::move(env) : std::make_shared<PlatformEnv>())
{
    if (!m_env->now) m_env->now = [] { return static_cast<int64_t>(::time(nullptr)); };
    static_cast<driver::PlatformFields &>(Info) = f;
    m_localSip.Username = serverID;
    m_localSip.IP = lanIP;
    m_localSip.Port = f.LocalSipPort;
    m_keepaliveTime.store(now);
}

sip::EndpointSip PlatformGB28181::NewEndpointSip(const std::string &user) const
{
    std::shared_lock<std::shared_mutex> g(Info.mu);
    sip::EndpointSip e;
    e.IP = Info.PlatformIP;
    e.Port = Info.PlatformPort;
    e.Username = user;
    return e;
}

int64_t PlatformGB28181::GetEndpointPort() const
{
    std::shared_lock<std::shared_mutex> g(Info.mu);
    return Info.PlatformPort;
}

std::string PlatformGB28181::EndpointIP() const
{
    std::shared_lock<std::shared_mutex> g(Info.mu);
    return Info.PlatformIP;
}

void PlatformGB28181::SetEndpointPort(int64_t task, int64_t port)
{
    std::unique_lock<std::shared_mutex> g(Info.mu);
    if (port <= 0 || port > 65535) {
        log::Warnf("tag:%lld platform:%s peer port invalid, value=%lld", sll(task), Info.PlatformID.c_str(), sll(port));
        return;
    }
    if (port == Info.PlatformPort) return;
    // Where requests go is the port the platform registered from: another
    // port of its address (another program on its host, an old NAT
    // mapping) does not move it; only a REGISTER does.  A port still
    // unknown (the registry named the address without one) is taken.
    if (Info.PlatformPort != 0) {
        log::Debugf("tag:%lld platform:%s request from port %lld, registered at %lld: port kept", sll(task),
                    Info.PlatformID.c_str(), sll(port), sll(Info.PlatformPort));
        return;
    }
    Info.PlatformPort = port;
    log::Infof("tag:%lld platform:%s port changed, new value=%lld", sll(task), Info.PlatformID.c_str(), sll(port));
}

void PlatformGB28181::BindService(sip::Service *s)
{
    std::unique_lock<std::shared_mutex> g(m_mu);
    m_sipSvr = s;
}

sip::Service *PlatformGB28181::BoundService() const
{
    std::shared_lock<std::shared_mutex> g(m_mu);
    return m_sipSvr;
}

void PlatformGB28181::SetLocalUser(const std::string &serverID)
{
    std::unique_lock<std::shared_mutex> g(m_mu);
    m_localSip.Username = serverID;
}

sip::LocalSip PlatformGB28181::Local() const
{
    std::shared_lock<std::shared_mutex> g(m_mu);
    return m_localSip;
}

std::string PlatformGB28181::StreamTransportMode() const
{
    std::shared_lock<std::shared_mutex> g(m_mu);
    return m_streamTransportMode;
}

void PlatformGB28181::SetStreamTransportMode(int64_t, const std::string &mode)
{
    std::unique_lock<std::shared_mutex> g(m_mu);
    m_streamTransportMode = mode;
}

// ---- dependencies and settings ----

ManagerDeps DefaultDeps()
{
    ManagerDeps d;
    d.registerAuth = [](const std::string &id, const fleetregclient::RegisterAuthRequest &r, ManagerDeps::AuthDone done) {
        fleetregclient::GetFleetregHandler().RegisterAuthThen(id, r, std::move(done));
    };
    d.platformInfo = [](const std::string &id, ManagerDeps::InfoDone done) {
        fleetregclient::GetFleetregHandler().GetPlatformInfoThen(id, std::move(done));
    };
    d.now = [] { return static_cast<int64_t>(::time(nullptr)); };
    d.inLan = [](const std::string &ip) { return service::Detector().CheckContains(ip); };
    d.reportAlarm = [](const alertdeskclient::AlarmReportRequest &r) {
        return alertdeskclient::GetAlertdeskHandler().ReportAlarm(&r);
    };
    return d;
}

ManagerSettings SettingsFromConfig()
{
    const config::ServiceConfig &c = config::GetConfig();
    std::shared_lock<std::shared_mutex> g(c.lock);
    ManagerSettings s;
    s.serverID = c.Sip.GBID;
    s.lanIP = c.LocalHost.LanIP;
    s.wanIP = c.LocalHost.WanIP;
    s.lanPort = c.Sip.LanPort;
    s.wanPort = c.Sip.WanPort;
    s.requestTimeout = c.Sip.RequestTimeout > 0 ? c.Sip.RequestTimeout : config::kDefaultRequestTimeout;
    s.reportInterval = c.ServiceParam.ReportFederatorInfoInterval > 0 ? c.ServiceParam.ReportFederatorInfoInterval
                                                                       : config::kDefaultReportInterval;
    s.enableGateway = c.Sip.EnableGateway;
    s.listenIPs = c.ListenIPList;
    const auto &sp = c.ServiceParam;
    s.mediaSessionTimeout = sp.MediaSessionTimeout > 0 ? sp.MediaSessionTimeout : config::kDefaultMediaSessionTimeout;
    s.checkPlatformStatusInterval =
        sp.CheckPlatformStatusInterval > 0 ? sp.CheckPlatformStatusInterval : config::kDefaultCheckPlatformStatusInterval;
    s.recordListTimeout = sp.GetRecordlistTimeout > 0 ? sp.GetRecordlistTimeout : s.requestTimeout;
    s.recordSource = c.Sip.RecordSource;
    s.talkTcpPassive = c.Sip.TalkTCPPassiveEnable;
    s.updateResourceTimeout =
        sp.UpdateResourceTimeout > 0 ? sp.UpdateResourceTimeout : config::kDefaultUpdateResourceTimeout;
    s.maxCatalogItems = sp.MaxCatalogItems > 0 ? sp.MaxCatalogItems : config::kDefaultMaxCatalogItems;
    s.answerKeepMs = c.Sip.AnswerKeepMs;
    return s;
}

// ---- manager ----

PlatformGB28181Manager::PlatformGB28181Manager(ManagerDeps deps, ManagerSettings settings)
    : m_deps(std::move(deps)),
      m_set(std::move(settings)),
      m_env(std::make_shared<PlatformEnv>()),
      m_nonces(60000, 200000, digestClock(m_deps)),
      m_guard(m_deps.guessing, digestClock(m_deps)),
      m_checks(m_nonces, m_guard, m_deps.registryChecks, "fed-registry")
{
    m_env->now = m_deps.now;
    m_env->requestTimeout = m_set.requestTimeout > 0 ? m_set.requestTimeout : config::kDefaultRequestTimeout;
    m_env->mediaSessionTimeout = m_set.mediaSessionTimeout;
    m_env->checkInterval = m_set.checkPlatformStatusInterval > 0 ? m_set.checkPlatformStatusInterval
                                                                 : config::kDefaultCheckPlatformStatusInterval;
    m_env->recordListTimeout = m_set.recordListTimeout > 0 ? m_set.recordListTimeout : m_env->requestTimeout;
    m_env->recordSource = m_set.recordSource;
    m_env->reportAlarm = m_deps.reportAlarm;
    m_env->talkTcpPassive = m_set.talkTcpPassive;
    m_env->updateResourceTimeout =
        m_set.updateResourceTimeout > 0 ? m_set.updateResourceTimeout : config::kDefaultUpdateResourceTimeout;
    m_env->maxCatalogItems = m_set.maxCatalogItems > 0 ? m_set.maxCatalogItems : config::kDefaultMaxCatalogItems;
    m_env->cameras.SetLimit(static_cast<size_t>(m_env->maxCatalogItems));
    for (size_t i = 0; i < kNoticeWorkers; ++i) m_workers.emplace_back([this] { serve(); });
}

bool PlatformGB28181Manager::post(std::function<void()> f)
{
    {
        std::lock_guard<std::mutex> g(m_workMu);
        if (m_workStop || m_work.size() >= kMaxQueuedNotices) return false;
        m_work.push_back(std::move(f));
    }
    m_workCv.notify_one();
    return true;
}

void PlatformGB28181Manager::serve()
{
    // Woken by a post from a SIP worker (a registration's subscriptions, a
    // notice): batch work, so that the poster finishes its request (the
    // REGISTER's 200 and its registry calls) before this one runs, instead
    // of being preempted at every hand-off.
    svc::utils::ScheduleAsBatchWork();
    std::unique_lock<std::mutex> g(m_workMu);
    for (;;) {
        m_workCv.wait(g, [this] { return m_workStop || !m_work.empty(); });
        if (m_work.empty()) return;  // stopping, nothing left
        auto f = std::move(m_work.front());
        m_work.pop_front();
        g.unlock();
        f();
        g.lock();
    }
}

PlatformGB28181Manager::~PlatformGB28181Manager() { Stop(); }

void PlatformGB28181Manager::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_stopMu);
        if (m_stopped) return;
        m_stopped = true;
        m_stop = true;
    }
    m_stopCv.notify_all();
    if (m_loop.joinable()) m_loop.join();
    for (auto &s : m_services) s->Stop();
    // Checks waiting on the registry end by its answer or the client's
    // time-out; a registration accepted meanwhile still posts its work.
    m_checks.Stop();
    {
        std::unique_lock<std::mutex> g(m_infoMu);
        m_infoCv.wait(g, [this] { return m_infoWaiting == 0; });
    }
    m_catalog.Stop();
    {
        std::lock_guard<std::mutex> g(m_workMu);
        m_workStop = true;
    }
    m_workCv.notify_all();
    for (auto &t : m_workers) t.join();
}

std::string PlatformGB28181Manager::ServerID() const
{
    std::shared_lock<std::shared_mutex> g(m_mu);
    return m_set.serverID;
}

size_t PlatformGB28181Manager::Count() const
{
    std::shared_lock<std::shared_mutex> g(m_mu);
    return m_platforms.size();
}

Error PlatformGB28181Manager::AddPlatform(int64_t task, const driver::PlatformFields *info)
{
    if (info == nullptr) return Error::New("invalid param");
    if (!msg::ValidDeviceID(info->PlatformID)) return Error::New("invalid param");
    std::unique_lock<std::shared_mutex> g(m_mu);
    if (m_platforms.count(info->PlatformID)) return Error::New("platform already exist");
    if (m_platforms.size() >= kMaxPlatforms) {
        log::Warnf("[%lld] platform:%s refused: %zu platforms", sll(task), info->PlatformID.c_str(), m_platforms.size());
        return Error::New("too many platforms");
    }
    const int64_t now = m_deps.now();
    auto p = std::make_shared<PlatformGB28181>(*info, m_set.serverID, m_set.lanIP, now, m_env);
    // The session timer: the manager's loop runs the check when it is due.
    p->nextSessionCheck.store(now + m_env->checkInterval);
    m_platforms[info->PlatformID] = std::move(p);
    return Error();
}

Error PlatformGB28181Manager::DeletePlatform(int64_t task, const std::string &platformID)
{
    std::shared_ptr<PlatformGB28181> p;
    {
        std::unique_lock<std::shared_mutex> g(m_mu);
        auto it = m_platforms.find(platformID);
        if (it == m_platforms.end()) return Error::New("platform not exist");
        p = it->second;
        m_platforms.erase(it);
    }
    // Removed first, so two removals racing mark it offline once.
    if (auto *r = driver::GetRedisClient()) {
        Error e = r->DeleteDevice(deviceKeyOf(platformID));
        if (e.failed())
            log::Errorf("%lld platform:%s delete from redis failed:%s", sll(task), platformID.c_str(), e.c_str());
    }
    camerasOffline(task, platformID);
    if (driver::GetSender()) {
        Error e = p->NotifyLogout(task, driver::kAccessGB28181);
        if (e.failed()) log::Errorf("[%lld] platform:%s logout notice failed:%s", sll(task), platformID.c_str(), e.c_str());
    }
    // Out of the table its session timer no longer runs; its calls end.
    p->DelMediaSessions(task);
    return Error();
}

std::shared_ptr<PlatformGB28181> PlatformGB28181Manager::findPlatform(const std::string &platformID)
{
    std::shared_lock<std::shared_mutex> g(m_mu);
    auto it = m_platforms.find(platformID);
    return it == m_platforms.end() ? nullptr : it->second;
}

Error PlatformGB28181Manager::FindPlatform(const std::string &platformID, std::shared_ptr<driver::Platform> &out)
{
    auto p = findPlatform(platformID);
    if (!p) return Error::New("not find");
    out = p;
    return Error();
}

Error PlatformGB28181Manager::HandleIncomingEvent(const std::string &) { return Error::New("not support"); }

Error PlatformGB28181Manager::SetGB28181ServerID(int64_t task, const std::string &serverID)
{
    std::unique_lock<std::shared_mutex> g(m_mu);
    m_set.serverID = serverID;
    if (auto *q = driver::GetSqlClient()) {
        Error e = q->SetServerID(driver::kAccessGB28181, serverID);
        if (e.failed())
            log::Errorf("%lld database DBSetConfigGBID gbid:%s failed:%s", sll(task), serverID.c_str(), e.c_str());
    }
    for (auto &kv : m_platforms) kv.second->SetLocalUser(serverID);
    if (auto *r = driver::GetRedisClient(); r && !m_svrKey.empty()) {
        Error e = r->ReportFEDERATORInfo(m_svrKey, static_cast<int64_t>(m_platforms.size()), driver::kAccessGB28181);
        if (e.failed())
            log::Errorf("[%lld] report federatorInfo to redis failed: %s", sll(task), e.c_str());
        else
            log::Infof("[%lld] report federatorInfo to redis success", sll(task));
    }
    return Error();
}

Error PlatformGB28181Manager::Start()
{
    if (auto *q = driver::GetSqlClient()) {
        std::string id;
        Error e = q->GetServerID(driver::kAccessGB28181, id);
        if (e.ok() && !id.empty()) {
            std::unique_lock<std::shared_mutex> g(m_mu);
            m_set.serverID = id;
            log::Infof("update gbid: %s", id.c_str());
        } else {
            log::Infof("DBGetConfigGBID %s", e.c_str());
        }
    }
    auto cb = [this](sip::Service &svc, sip::IncomingRequestMsg &msg) { HandleSipIncomingMsg(svc, msg); };
    std::vector<int64_t> ports;
    for (int64_t port : {m_set.lanPort, m_set.wanPort}) {
        // An unset port listens nowhere (a port chosen by the system could
        // not be told to the platforms); the same port twice once.
        if (port <= 0 || port > 65535) {
            log::Warnf("GB28181 cascade: sip port %lld not configured, not listened on", sll(port));
            continue;
        }
        if (ports.empty() || ports.front() != port) ports.push_back(port);
    }
    for (const std::string &ip : m_set.listenIPs) {
        for (int64_t port : ports) {
            for (const char *transport : {"udp", "tcp"}) {
                sip::ServiceOptions opt;
                opt.gb18030_declarations = true;
                opt.stack.timers.answer_keep_ms = m_set.answerKeepMs;
                auto s = sip::NewService(opt);
                s->SetIncomingRequestMessageCallback(cb);
                Error e = s->Start(ip, "federator_gb28181", transport, port);
                if (e.failed()) {
                    log::Errorf("SipServer ip: %s port: %lld start failed: %s", ip.c_str(), sll(port), e.c_str());
                    return e;
                }
                // After Start: starting puts the SIP module's own 5 s back.
                s->SetRequestTimeoutTime(m_set.requestTimeout);
                m_services.push_back(std::move(s));
            }
        }
    }
    m_svrKey = driver::ServiceRecordKey(driver::kAccessGB28181);
    m_loop = std::thread([this] { loop(); });
    return Error();
}

void PlatformGB28181Manager::loop()
{
    int64_t nextReport = m_deps.now() + m_set.reportInterval;
    int64_t nextCheck = m_deps.now() + kSilenceCheckPeriod;
    std::unique_lock<std::mutex> g(m_stopMu);
    while (!m_stop) {
        m_stopCv.wait_for(g, std::chrono::seconds(1));
        if (m_stop) break;
        g.unlock();
        int64_t now = m_deps.now();
        if (now >= nextCheck) {
            CheckSilence(now);
            nextCheck = now + kSilenceCheckPeriod;
        }
        CheckSessions(now);
        std::vector<std::shared_ptr<PlatformGB28181>> all;
        {
            std::shared_lock<std::shared_mutex> lk(m_mu);
            for (auto &kv : m_platforms) all.push_back(kv.second);
        }
        for (auto &p : all) {
            p->RefreshSubscriptions(now);
            p->checkCatalogTask(utils::GetTaskid(), now);
        }
        if (now >= nextReport) {
            if (auto *r = driver::GetRedisClient())
                r->ReportFEDERATORInfo(m_svrKey, static_cast<int64_t>(Count()), driver::kAccessGB28181);
            nextReport = now + m_set.reportInterval;
        }
        g.lock();
    }
}

std::vector<std::string> PlatformGB28181Manager::CheckSilence(int64_t now)
{
    std::vector<std::shared_ptr<PlatformGB28181>> snapshot;
    {
        std::shared_lock<std::shared_mutex> g(m_mu);
        for (auto &kv : m_platforms) snapshot.push_back(kv.second);
    }
    std::vector<std::string> removed;
    for (auto &p : snapshot) {
        if (now - p->KeepaliveTime() < kSilenceLimit) continue;
        const std::string id = p->Info.Read().PlatformID;
        int64_t task = utils::GetTaskid();
        log::Infof("[monitor] taskid[%lld] platform: %s delete because of heartbeat timeout", sll(task), id.c_str());
        if (DeletePlatform(task, id).ok()) removed.push_back(id);
    }
    return removed;
}

void PlatformGB28181Manager::CheckSessions(int64_t now)
{
    std::vector<std::shared_ptr<PlatformGB28181>> due;
    {
        std::shared_lock<std::shared_mutex> g(m_mu);
        for (auto &kv : m_platforms)
            if (kv.second->nextSessionCheck.load() <= now) due.push_back(kv.second);
    }
    for (auto &p : due) {
        p->checkMediaSessionStatus(utils::GetTaskid(), now);
        // Counted from the end of this run, as a timer re-armed after it.
        p->nextSessionCheck.store(m_deps.now() + m_env->checkInterval);
    }
}

// ---- incoming requests ----

namespace {

Error checkReadAnswer(const std::string &cmd, const std::string &body)
{
    namespace m = gb28181::manscdp;
    if (cmd == "DeviceInfo") {
        m::DeviceInfoResp r;
        return m::DecodeDeviceInfoResp(body, &r);
    }
    if (cmd == "DeviceStatus") {
        m::DeviceStatusResp r;
        return m::DecodeDeviceStatusResp(body, &r);
    }
    m::ConfigDownloadResp r;
    return m::DecodeConfigDownloadResp(body, &r);
}

void answer(sip::Service &svc, const sip::IncomingRequestMsg &msg, int64_t status)
{
    svc.SendSimplyResponse(msg.Tid, status, sip::EndpointSip{msg.EndpointPort, msg.EndpointIp, msg.Username}, "");
}

}  // namespace

void PlatformGB28181Manager::HandleSipIncomingMsg(sip::Service &svc, sip::IncomingRequestMsg &msg)
{
    int64_t task = utils::GetTaskid();
    if (!msg::ValidDeviceID(msg.Username)) {
        static qorv::LogLimiter limit;
        log::Limitedf(log::kWarn, limit, "[%lld] %s from %s:%lld with an invalid sender id refused", sll(task),
                      log::LogField(msg.Method).c_str(), msg.EndpointIp.c_str(), sll(msg.EndpointPort));
        if (msg.Method != sip::methods::ACK) answer(svc, msg, 400);
        return;
    }
    if (msg.Method == sip::methods::REGISTER) {
        handleRegisterReq(task, svc, msg);
    } else if (msg.Method == sip::methods::MESSAGE) {
        handleMessage(task, svc, msg);
    } else if (msg.Method == sip::methods::NOTIFY) {
        handleNotify(task, svc, msg);
    } else if (msg.Method == sip::methods::BYE) {
        handleInviteBye(task, msg);
    } else if (msg.Method == sip::methods::INVITE) {
        handleTalkInvite(task, svc, msg);
    } else if (msg.Method == sip::methods::ACK) {
        handleTalkAck(task, msg);
    } else {
        static qorv::LogLimiter limit;
        log::Limitedf(log::kError, limit, "[%lld] %s from %s: Unknown method", sll(task),
                      log::LogField(msg.Method).c_str(), msg.Username.c_str());
    }
}

void PlatformGB28181Manager::handleNotify(int64_t task, sip::Service &svc, sip::IncomingRequestMsg &msg)
{
    gb28181::manscdp::MsgBodyHeader head;
    Error e = msg::DecodeManscdpHeader(&msg.Body, &head);
    if (e.failed()) {
        static qorv::LogLimiter limit;
        log::Limitedf(log::kWarn, limit, "[%lld] platform: %s decodeManscdp failed: %s", sll(task),
                      msg.Username.c_str(), e.c_str());
        answer(svc, msg, 400);
        return;
    }
    auto p = findPlatform(msg.Username);
    if (!p || p->EndpointIP() != msg.EndpointIp) {
        static qorv::LogLimiter limit;
        log::Limitedf(log::kWarn, limit, "[%lld] platform: %s not exist (from %s)", sll(task), msg.Username.c_str(),
                      msg.EndpointIp.c_str());
        answer(svc, msg, 403);
        return;
    }
    // A NOTIFY is no sign of life (its port is taken only while unknown).
    p->SetEndpointPort(task, msg.EndpointPort);
    answer(svc, msg, 200);
    const std::string &cmd = head.Common.CmdType;
    std::function<void()> work;
    if (cmd == "Alarm") {
        work = [p, task, body = msg.Body] { p->handleRecvAlarmNotify(task, body); };
    } else if (cmd == "Catalog") {
        // In the platform's catalogue queue, in order with its answers (a
        // full queue drops it, the platform has its 200).
        queueCatalog(task, p, "notice", [p, task, body = msg.Body] { p->handleRecvCatalogNotify(task, body); },
                     msg.Body.size());
        return;
    } else {
        static qorv::LogLimiter limit;
        log::Limitedf(log::kWarn, limit, "[%lld] %s recv invalid cmdType: %s", sll(task), msg.Username.c_str(),
                      log::LogField(cmd).c_str());
        return;
    }
    // Off the SIP worker: the report waits on the alarm service.  A full
    // queue drops the notice with a log line (the platform has its 200).
    if (!post(std::move(work))) {
        static qorv::LogLimiter limit;
        log::Limitedf(log::kError, limit, "[%lld] platform: %s %s notice dropped: queue full", sll(task),
                      msg.Username.c_str(), cmd.c_str());
    }
}

void PlatformGB28181Manager::handleMessage(int64_t task, sip::Service &svc, sip::IncomingRequestMsg &msg)
{
    gb28181::manscdp::MsgBodyHeader head;
    Error e = msg::DecodeManscdpHeader(&msg.Body, &head);
    if (e.failed()) {
        static qorv::LogLimiter limit;
        log::Limitedf(log::kWarn, limit, "[%lld] platform:%s undecodable MESSAGE: %s", sll(task), msg.Username.c_str(),
                      e.c_str());
        answer(svc, msg, 400);
        return;
    }
    const std::string &cmd = head.Common.CmdType;
    // Answers that recorders may send from a channel's id: taken from any
    // sender id, paired with their query by SN and the platform's address.
    if (cmd == "RecordInfo" || cmd == "PresetQuery" || cmd == "DeviceControl") {
        answer(svc, msg, 200);
        if (cmd == "RecordInfo") handleRecordListResp(task, msg);
        if (cmd == "PresetQuery") handleRecvPresetList(task, msg);
        return;
    }
    auto p = findPlatform(msg.Username);
    if (!p) {
        // No record is made from a MESSAGE: a platform joins by REGISTER.
        answer(svc, msg, 403);
        return;
    }
    // The SIP id alone is not proof: a MESSAGE from another address never
    // keeps a platform alive nor moves it.
    if (p->EndpointIP() != msg.EndpointIp) {
        static qorv::LogLimiter limit;
        log::Limitedf(log::kWarn, limit, "[%lld] platform:%s MESSAGE from %s, registered at %s: refused", sll(task),
                      msg.Username.c_str(), msg.EndpointIp.c_str(), p->EndpointIP().c_str());
        answer(svc, msg, 403);
        return;
    }
    p->SetEndpointPort(task, msg.EndpointPort);
    p->Touch(m_deps.now());
    if (cmd == "Catalog") {
        // Taken (200) into the platform's catalogue queue, or refused (503)
        // when its share of the queue is full: the worker never waits on
        // the catalogue, which another platform may flood.
        const size_t bytes = msg.Body.size();
        const bool queued =
            queueCatalog(task, p, "answer", [p, task, body = msg.Body] { p->handleRecvCatalog(task, body); }, bytes);
        answer(svc, msg, queued ? 200 : 503);
        return;
    }
    answer(svc, msg, 200);
    if (cmd == "Keepalive" || cmd == "Broadcast") return;
    // The answer of a device read: decoded here (an undecodable one is
    // dropped and its read times out), then to the waiter of this
    // platform's SN.
    const unsigned long long sn = head.Common.SN;
    if (cmd == "DeviceInfo" || cmd == "DeviceStatus" || cmd == "ConfigDownload") {
        if (Error d = checkReadAnswer(cmd, msg.Body); d.failed()) {
            static qorv::LogLimiter limit;
            log::Limitedf(log::kError, limit, "[api] platform:%s unmarshal:%s failed:%s", msg.Username.c_str(),
                          log::LogField(msg.Body, 512).c_str(), d.c_str());
            return;
        }
        // The answer itself only at debug, cut: a platform may send
        // answers nobody asked for as fast as it likes.
        log::Debugf("[%llu] platform: %s recv %s: %s", sn, msg.Username.c_str(), cmd.c_str(),
                    log::LogField(msg.Body, 512).c_str());
        e = Queries().Push(msg.Username, head.Common.SN, msg.Body);
        if (e.failed()) {
            static qorv::LogLimiter limit;
            log::Limitedf(log::kWarn, limit, "[%llu] device:%s push msg failed:%s", sn,
                          log::LogField(head.Common.DeviceID).c_str(), e.c_str());
        }
        return;
    }
    static qorv::LogLimiter limit;
    log::Limitedf(log::kWarn, limit, "%s recv invalid cmdType: %s", msg.Username.c_str(), log::LogField(cmd).c_str());
}

bool PlatformGB28181Manager::queueCatalog(int64_t task, const std::shared_ptr<PlatformGB28181> &p,
                                          const std::string &what, std::function<void()> work, size_t bytes)
{
    const std::string id = p->ID();
    if (m_catalog.Queue(id, std::move(work), bytes)) return true;
    const uint64_t n = ++m_catalogRefused;
    if (n == 1 || n % 1000 == 0)
        log::Warnf("[%lld] platform: %s catalogue %s refused: its queue is full (refused so far: %llu)", sll(task),
                   id.c_str(), what.c_str(), static_cast<unsigned long long>(n));
    return false;
}

Error PlatformGB28181Manager::processAuth(sip::Service &svc, sip::IncomingRequestMsg &msg)
{
    // A refusal: a fresh challenge, its nonce kept for this platform id.
    auto challenge = [&](const std::string &why) {
        Error r = svc.RespondRegisterUnauthorized(msg.Tid, msg.Rid, msg.EndpointPort, msg.Username,
                                                  m_nonces.Issue(msg.Username));
        if (r.failed()) log::Errorf("platform: %s 401 not sent: %s", msg.Username.c_str(), r.c_str());
        return Error::New("Auth empty, so send 401: " + why);
    };
    auto retryLater = [&](int64_t seconds, const std::string &why) {
        Error r = svc.RespondRegisterRetryAfter(msg.Tid, msg.EndpointPort, 503, seconds);
        if (r.failed()) log::Errorf("platform: %s 503 not sent: %s", msg.Username.c_str(), r.c_str());
        return Error::New("send 503: " + why);
    };
    // After a few failed digests of this id, or from this address, its
    // REGISTERs wait (the platform's own address only for its own
    // failures): answered at once, a nonce kept, the registry not asked.
    if (int64_t wait = m_guard.Wait(msg.Username, msg.EndpointIp); wait > 0)
        return retryLater(sip::digest::RetryAfterSeconds(wait), "failed digests, wait " + std::to_string(wait) + " ms");
    // Without credentials there is nothing for the registry to judge: the
    // challenge is ours, its nonce from our store, and the same whether the
    // platform id is known or not.  Only a complete answer to a live
    // nonce is asked of the registry.
    if (!msg.Auth) return challenge(msg.Expire == 0 ? "unregister without credentials" : "no credentials");
    fleetregclient::RegisterAuthRequest req;
    {
        std::shared_lock<std::shared_mutex> g(m_mu);
        req.sip_server_ip = m_set.wanIP;
    }
    req.sip_server_port = svc.GetListenPort();
    req.access_protocol = driver::kAccessGB28181;
    req.algorithm = msg.Auth->Algorithm.empty() ? "MD5" : msg.Auth->Algorithm;
    req.user_name = msg.Auth->Username;
    req.realm = msg.Auth->Realm;
    req.uri = msg.Auth->Uri;
    req.nonce = msg.Auth->Nonce;
    req.response = msg.Auth->Response;
    req.cnonce = msg.Auth->Cnonce;
    req.qop = msg.Auth->Qop;
    req.nc = msg.Auth->Qop.empty() ? std::string() : msg.Auth->Nc;
    // The registry is asked without this SIP worker waiting on it (see
    // gb28181::gateway::RegistryChecks); the rest of the registration
    // follows on a check thread.  Its refusal is told by the platform id and outcome
    // alone: the error never holds the digest.
    auto why = std::make_shared<std::string>();
    auto ask = [this, why, id = msg.Username, req = std::move(req)](RegistryChecks::Verdict verdict) {
        m_deps.registerAuth(id, req, [why, verdict = std::move(verdict)](const Error &e, bool unavailable) {
            if (e.ok()) return verdict(RegistryVerdict::Accepted);
            *why = e.text();
            verdict(unavailable ? RegistryVerdict::Unavailable : RegistryVerdict::Refused);
        });
    };
    auto then = [this, why, &svc, msg](RegistryVerdict v, uint32_t) {
        const int64_t task = utils::GetTaskid();
        if (v == RegistryVerdict::Accepted) {
            registerAccepted(task, svc, msg);
            return;
        }
        auto refusedLater = [&](const std::string &reason) {
            if (mayLogRefusal("[reg]"))
                log::Warnf("[%lld] platform: %s auth failed: %s", sll(task), msg.Username.c_str(), reason.c_str());
        };
        // No verdict (the registry unreachable or failing): not the
        // platform's fault; it is told to come back.
        if (v == RegistryVerdict::Unavailable) {
            Error r = svc.RespondRegisterRetryAfter(msg.Tid, msg.EndpointPort, 503,
                                                    sip::digest::kRegistryUnavailableRetryAfter);
            if (r.failed()) log::Errorf("platform: %s 503 not sent: %s", msg.Username.c_str(), r.c_str());
            refusedLater("send 503: registry unavailable: " + *why);
            return;
        }
        Error r = svc.RespondRegisterUnauthorized(msg.Tid, msg.Rid, msg.EndpointPort, msg.Username,
                                                  m_nonces.Issue(msg.Username));
        if (r.failed()) log::Errorf("platform: %s 401 not sent: %s", msg.Username.c_str(), r.c_str());
        refusedLater("Auth empty, so send 401: " + *why);
    };
    const RegistryChecks::Admission a =
        m_checks.Submit(msg.Username, msg.EndpointIp, *msg.Auth, std::move(ask), std::move(then));
    switch (a.step) {
    case RegistryChecks::Step::Checking: return Error();
    case RegistryChecks::Step::Wait:
        return retryLater(a.retry_after_s, "failed digests, wait " + std::to_string(a.wait_ms) + " ms");
    case RegistryChecks::Step::Busy:
        return retryLater(a.retry_after_s, "registry unavailable: checks in flight at their bound");
    case RegistryChecks::Step::Stale:
        // The nonce must be one sent to this platform, fresh, and not used
        // before (with qop: a nonce count higher than any taken): a
        // captured REGISTER replayed, another platform's nonce or one never
        // sent is challenged afresh.
        break;
    }
    return challenge("stale or unknown nonce");
}

void PlatformGB28181Manager::handleRegisterReq(int64_t task, sip::Service &svc, sip::IncomingRequestMsg &msg)
{
    const bool unreg = msg.Expire == 0;
    // Every REGISTER, from anyone: a debug line (refusals have their own,
    // limited line).
    log::Debugf(unreg ? "[%lld] [unreg] platform:%s recv register_message" : "[%lld] [reg] platform:%s recv register_message",
                sll(task), msg.Username.c_str());
    Error e = processAuth(svc, msg);
    if (e.failed()) {
        if (mayLogRefusal("[reg]"))
            log::Warnf("[%lld] platform: %s auth failed: %s", sll(task), msg.Username.c_str(), e.c_str());
        return;
    }
    // The registry judges the digest on a check thread; once it accepts,
    // the registration goes on there (registerAccepted).
}

void PlatformGB28181Manager::registerAccepted(int64_t task, sip::Service &svc, const sip::IncomingRequestMsg &msg)
{
    const bool unreg = msg.Expire == 0;
    auto send200 = [&]() {
        sip::LocalSip local;
        local.Username = ServerID();
        local.IP = m_set.lanIP;
        local.Port = svc.GetListenPort();
        sip::EndpointSip peer;
        peer.IP = msg.EndpointIp;
        peer.Port = msg.EndpointPort;
        peer.Username = msg.Username;
        Error r = svc.SendRegisterResponse(msg.Tid, 200, local, peer);
        if (r.failed())
            log::Errorf("[%lld] platform: %s ip: %s port: %lld respond %s fail: %s", sll(task), msg.Username.c_str(),
                        msg.EndpointIp.c_str(), sll(msg.EndpointPort), unreg ? "unregister" : "register", r.c_str());
        return r.ok();
    };
    auto p = findPlatform(msg.Username);
    if (unreg) {
        if (!send200()) return;
        if (!p) {
            log::Infof("[%lld] platform: %s not found", sll(task), msg.Username.c_str());
            return;
        }
        handleRecvUnRegister(task, *p);
        return;
    }
    // The record is made before the 200 goes out: a platform sends its
    // first keepalive as soon as it has the 200, and that MESSAGE may be
    // handled on another worker before this one goes on.
    bool created = false;
    if (p) {
        if (p->EndpointIP() != msg.EndpointIp) {
            send200();
            log::Warnf("%lld platform:%s already exist existPlatformIP:%s newPlatformIP:%s", sll(task),
                       msg.Username.c_str(), p->EndpointIP().c_str(), msg.EndpointIp.c_str());
            return;
        }
        std::unique_lock<std::shared_mutex> g(p->Info.mu);
        p->Info.PlatformPort = msg.EndpointPort;
    } else {
        driver::PlatformFields f;
        f.PlatformID = msg.Username;
        f.PlatformIP = msg.EndpointIp;
        f.PlatformPort = msg.EndpointPort;
        f.LocalSipPort = svc.GetListenPort();
        const bool lanPort = svc.GetListenPort() == m_set.lanPort;
        f.Network = lanPort && (m_set.enableGateway || m_deps.inLan(msg.EndpointIp)) ? "lan" : "wan";
        log::Infof("%lld platform:%s network:%s", sll(task), f.PlatformID.c_str(), f.Network.c_str());
        Error e = AddPlatform(task, &f);
        if (e.failed()) {
            log::Errorf("[%lld] platform: %s add failed: %s", sll(task), f.PlatformID.c_str(), e.c_str());
            return;
        }
        created = true;
    }
    p = findPlatform(msg.Username);
    if (!p) {
        log::Warnf("%lld platform:%s not find", sll(task), msg.Username.c_str());
        return;
    }
    p->BindService(&svc);
    if (!send200()) {
        // Not admitted after all: a record made for this REGISTER goes
        // again without notices (none were sent).
        if (created) {
            std::unique_lock<std::shared_mutex> g(m_mu);
            auto it = m_platforms.find(msg.Username);
            if (it != m_platforms.end() && it->second == p) m_platforms.erase(it);
        }
        return;
    }
    handleRecvRegister(task, *p);
}

void PlatformGB28181Manager::handleRecvRegister(int64_t task, PlatformGB28181 &p)
{
    const std::string id = p.Info.Read().PlatformID;
    log::Infof("[%lld] recv platform: %s register req", sll(task), id.c_str());
    {
        std::unique_lock<std::shared_mutex> g(p.Info.mu);
        p.Info.PlatformName = id;
    }
    if (auto *r = driver::GetRedisClient()) {
        Error e = r->AddDevice(deviceKeyOf(id), "", driver::kAccessGB28181, 1);
        if (e.failed()) log::Errorf("%lld platform:%s write redis failed:%s", sll(task), id.c_str(), e.c_str());
    }
    camerasOnline(task, id);
    if (driver::GetSender()) {
        Error e = p.NotifyLogin(task, driver::kAccessGB28181);
        if (e.failed()) {
            // Every accepted registration of a flood can fail here the same
            // way (the buffer full): counted, not written one by one.
            static qorv::LogLimiter limit;
            log::Limitedf(log::kError, limit, "[%lld] platform:%s login notice failed:%s", sll(task), id.c_str(),
                          e.c_str());
        }
    }
    // The platform's settings in the registry, asked without this thread
    // waiting: the rest follows on the answer.
    auto self = findPlatform(id);
    if (!self) return;
    {
        std::lock_guard<std::mutex> g(m_infoMu);
        ++m_infoWaiting;
    }
    m_deps.platformInfo(id, [this, self, task, id](const Error &e, const fleetregclient::PlatformInfoRes &res) {
        platformInfoCame(task, self, id, e, res);
        std::lock_guard<std::mutex> g(m_infoMu);
        if (--m_infoWaiting == 0) m_infoCv.notify_all();
    });
}

void PlatformGB28181Manager::platformInfoCame(int64_t task, const std::shared_ptr<PlatformGB28181> &self,
                                              const std::string &id, const Error &e,
                                              const fleetregclient::PlatformInfoRes &res)
{
    PlatformGB28181 &p = *self;
    if (e.failed()) {
        log::Warnf("[%lld] platform: %s %s", sll(task), id.c_str(), e.c_str());
        p.SetStreamTransportMode(task, "UDP");
    } else {
        if (!res.platform_ip.empty() && res.platform_port == 0) {
            std::unique_lock<std::shared_mutex> g(p.Info.mu);
            p.Info.PlatformIP = res.platform_ip;
            p.Info.PlatformPort = 0;
        }
        p.SetStreamTransportMode(task, res.stream_transport_mode.empty() ? "UDP" : res.stream_transport_mode);
    }
    driver::PlatformFields f = p.Info.Read();
    log::Infof("[%lld] platform: %s get ip:%s port:%lld streamType: %s", sll(task), id.c_str(), f.PlatformIP.c_str(),
               sll(f.PlatformPort), p.StreamTransportMode().c_str());
    // A year's subscription to its catalogue and alarms (renewed at each
    // REGISTER), one after the other.  Each is built and sent on a notice
    // worker (batch work: the REGISTERs being answered go first), and no
    // thread waits for the platform's answers: the catalogue's answer (or
    // time-out) hands the alarms' subscription back to a notice worker.  The
    // chain holds the platform until it ends, and one of the few slots for
    // chains under way (see startChain).
    auto alarms = [this, self, task, id] {
        self->SubscribeDeviceEventThen(id, kRegisterSubscription, [this, self, task, id](Error ae) {
            if (ae.failed())
                log::Errorf("[%lld] platform:%s SubscribeDeviceEvent failed:%s", sll(task), id.c_str(), ae.c_str());
            chainEnded();
        });
    };
    auto full = [task, id] { log::Errorf("[%lld] platform:%s subscriptions not sent: queue full", sll(task), id.c_str()); };
    auto start = [this, self, task, id, alarms, full] {
        bool queued = post([this, self, task, id, alarms] {
            self->SubscribeDeviceCatalogThen(id, kRegisterSubscription, [this, task, id, alarms](Error se) {
                if (se.failed())
                    log::Errorf("[%lld] platform:%s SubscribeDeviceCatalog failed:%s", sll(task), id.c_str(),
                                se.c_str());
                // A full queue (or a stopping driver) does not drop the rest
                // of a chain already begun: it goes on here.
                if (!post(alarms)) alarms();
            });
        });
        if (!queued) full();
        return queued;
    };
    if (!startChain(std::move(start))) full();
}

bool PlatformGB28181Manager::startChain(std::function<bool()> start)
{
    {
        std::lock_guard<std::mutex> g(m_chainMu);
        if (m_chainsRunning >= kSubscriptionChains) {
            if (m_chainsWaiting.size() >= kMaxQueuedNotices) return false;
            m_chainsWaiting.push_back(std::move(start));
            return true;
        }
        ++m_chainsRunning;
    }
    if (!start()) chainEnded();
    return true;
}

void PlatformGB28181Manager::chainEnded()
{
    // The slot passes to the next chain waiting; one that cannot begin
    // (logged by it) passes it on in turn.
    for (;;) {
        std::function<bool()> next;
        {
            std::lock_guard<std::mutex> g(m_chainMu);
            if (m_chainsWaiting.empty()) {
                --m_chainsRunning;
                return;
            }
            next = std::move(m_chainsWaiting.front());
            m_chainsWaiting.pop_front();
        }
        if (next()) return;
    }
}

void PlatformGB28181Manager::handleRecvUnRegister(int64_t task, PlatformGB28181 &p)
{
    const std::string id = p.Info.Read().PlatformID;
    log::Infof("[%lld] recv platform: %s unregister req", sll(task), id.c_str());
    if (auto *r = driver::GetRedisClient()) {
        Error e = r->DeleteDevice(deviceKeyOf(id));
        if (e.failed()) log::Errorf("%lld platform:%s delete from redis failed:%s", sll(task), id.c_str(), e.c_str());
    }
    camerasOffline(task, id);
    if (driver::GetSender()) p.NotifyLogout(task, driver::kAccessGB28181);
}

namespace {

// The first failure of a batch of camera records and how many failed: one
// line however many cameras a platform has.
void logCameraFailures(int64_t task, const std::string &platformID, const char *what,
                       const std::vector<std::pair<std::string, Error>> &failed)
{
    if (failed.empty()) return;
    log::Errorf("%lld platform:%s %zu cameras not marked %s in redis, first %s: %s", sll(task), platformID.c_str(),
                failed.size(), what, failed.front().first.c_str(), failed.front().second.c_str());
}

}  // namespace

void PlatformGB28181Manager::camerasOffline(int64_t task, const std::string &platformID)
{
    const std::vector<std::string> ids = m_env->cameras.Leave(platformID);
    auto *r = driver::GetRedisClient();
    if (ids.empty() || !r) return;
    std::vector<std::pair<std::string, Error>> failed;
    r->DeleteDevices(ids, &failed);
    logCameraFailures(task, platformID, "offline", failed);
    log::Infof("[%lld] platform:%s %zu cameras offline with it", sll(task), platformID.c_str(), ids.size());
}

void PlatformGB28181Manager::camerasOnline(int64_t task, const std::string &platformID)
{
    const std::vector<std::string> ids = m_env->cameras.Return(platformID);
    auto *r = driver::GetRedisClient();
    if (ids.empty() || !r) return;
    std::vector<driver::RedisClient::DeviceState> online;
    online.reserve(ids.size());
    for (const auto &id : ids) online.push_back({id, 1});
    std::vector<std::pair<std::string, Error>> failed;
    r->AddDevices(online, driver::kAccessGB28181, &failed);
    logCameraFailures(task, platformID, "online", failed);
    log::Infof("[%lld] platform:%s back: %zu cameras online again", sll(task), platformID.c_str(), ids.size());
}

std::shared_ptr<driver::Driver> NewGBCascadeDriver()
{
    return std::make_shared<PlatformGB28181Manager>(DefaultDeps(), SettingsFromConfig());
}

}  // namespace federator::gb
