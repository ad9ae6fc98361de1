#include "nvxpro_driver.h"

#include <shared_mutex>
#include <thread>

#include "federator/config/config.h"
#include "federator/service/fleetregclient/fleetreg_client.h"
#include "federator/utils/utils.h"
#include "log/log.h"

namespace federator::nvxpro {

namespace log = svc::log;

namespace {

// The platform as its media side reads it.
class MediaView : public MediaPlatform {
public:
    explicit MediaView(std::shared_ptr<PlatformNvxPro> p) : m_p(std::move(p)) {}
    PlatformFields Info() const override { return m_p->Info(); }
    std::string StreamTransportMode() const override { return m_p->StreamTransportMode(); }

private:
    std::shared_ptr<PlatformNvxPro> m_p;
};

// The core's notices read the platform record they are sent for.
Error notice(bool login, int64_t task, const PlatformFields &info)
{
    driver::PlatformBase b;
    static_cast<PlatformFields &>(b.Info) = info;
    return login ? b.NotifyLogin(task, kAccessNvxPro) : b.NotifyLogout(task, kAccessNvxPro);
}

}  // namespace

// ---- host ----

Error CoreHost::GetPlatformList(const std::string &svrKey, std::vector<FleetregPlatform> &out)
{
    fleetregclient::getPlatformListResp resp;
    Error err = fleetregclient::GetFleetregHandler().GetPlatformList(svrKey, resp);
    if (err.failed()) return err;
    out = std::move(resp.device_list);
    return Error();
}

Error CoreHost::GetStreamTransportMode(const std::string &platformID, std::string &mode)
{
    fleetregclient::PlatformInfoRes res;
    Error err = fleetregclient::GetFleetregHandler().GetPlatformInfoFromFleetreg(platformID, res);
    if (err.failed()) return err;
    mode = res.stream_transport_mode;
    return Error();
}

Error CoreHost::NotifyLogin(int64_t task, const PlatformFields &info)
{
    return notice(true, task, info);
}

Error CoreHost::NotifyLogout(int64_t task, const PlatformFields &info)
{
    return notice(false, task, info);
}

Error CoreHost::ReportServiceInfo(const std::string &key, int64_t platforms)
{
    driver::RedisClient *r = driver::GetRedisClient();
    if (!r) return Error::New("redis client not started");
    return r->ReportFEDERATORInfo(key, platforms, kAccessNvxPro);
}

// ---- platform ----

NvxProPlatform::NvxProPlatform(std::shared_ptr<PlatformNvxPro> p, std::shared_ptr<PlatformResources> res,
                               std::shared_ptr<PlatformMedia> media, std::shared_ptr<PlatformControl> control)
    : m_p(std::move(p)), m_res(std::move(res)), m_media(std::move(media)), m_control(std::move(control))
{
    static_cast<PlatformFields &>(Info) = m_p->Info();
}

void NvxProPlatform::SetStreamTransportMode(int64_t task, const std::string &mode)
{
    m_p->SetStreamTransportMode(task, mode);
}

void NvxProPlatform::UpdatedPlatformInfo(int64_t task)
{
    m_p->SetInfo(Info.Read());
    m_p->UpdatedPlatformInfo(task);
}

// The channel number of a new patrol does not matter to the platform.
Error NvxProPlatform::AddPatrol(int64_t task, const std::string &dev, int64_t, int64_t &number)
{
    return m_control->AddPatrol(task, dev, number);
}
Error NvxProPlatform::AddPresetToPatrol(int64_t task, const std::string &dev, const driver::PatrolInfo &p)
{
    return m_control->AddPresetToPatrol(task, dev, p);
}
Error NvxProPlatform::DelPatrol(int64_t task, const std::string &dev, const driver::PatrolInfo &p)
{
    return m_control->DelPatrol(task, dev, p);
}
Error NvxProPlatform::DelPresetToPatrol(int64_t task, const std::string &dev, const driver::PatrolInfo &p)
{
    return m_control->DelPresetToPatrol(task, dev, p);
}
// The platform answers none of these itself: accepted without effect.
Error NvxProPlatform::GetDeviceConfig(driver::DeviceConfig &) { return Error(); }
Error NvxProPlatform::GetDeviceInfo(driver::DeviceInfo &) { return Error(); }
Error NvxProPlatform::GetDeviceStatus(driver::DeviceStatus &) { return Error(); }
Error NvxProPlatform::GetGuardInfo(int64_t task, const std::string &dev, driver::PtzGuardInfo &g)
{
    return m_control->GetGuardInfo(task, dev, g);
}
Error NvxProPlatform::GetRecordList(const std::string &digest, const std::string &start, const std::string &end,
                                    driver::RecordsList &out)
{
    return m_media->GetRecordList(digest, start, end, out);
}
Error NvxProPlatform::GetRtspAddr(driver::MediaSessParam &p) { return m_media->GetRtspAddr(&p); }
Error NvxProPlatform::HomePosition(int64_t task, const std::string &dev, const driver::HomePositionCtl &h)
{
    return m_control->HomePosition(task, dev, h);
}
Error NvxProPlatform::HomePositionSave(int64_t task, const std::string &dev, const driver::HomePositionCtl &h)
{
    return m_control->HomePositionSave(task, dev, h);
}
Error NvxProPlatform::Keepalive(const std::string &sess) { return m_media->Keepalive(sess); }
Error NvxProPlatform::PTZControl(int64_t task, const std::string &dev, const driver::PTZControl &c)
{
    return m_control->PTZControl(task, dev, c);
}
Error NvxProPlatform::SetPreset(int64_t task, const std::string &dev, const driver::PTZControl &c, int64_t &stored)
{
    return m_control->AddPreset(task, dev, c, stored);
}
Error NvxProPlatform::PlayStart(const std::string &) { return Error(); }
Error NvxProPlatform::PlaybackPause(const std::string &) { return Error(); }
Error NvxProPlatform::PlaybackSkip(const std::string &, int64_t) { return Error(); }
Error NvxProPlatform::PlaybackSpeed(const std::string &, const std::string &) { return Error(); }
Error NvxProPlatform::PlaybackStop(const std::string &sess) { return m_media->PlaybackStop(sess); }
Error NvxProPlatform::QueryPatrolList(int64_t task, const std::string &dev, int64_t number, driver::PatrolList &out)
{
    return m_control->QueryPatrolList(task, dev, number, out);
}
Error NvxProPlatform::QueryPresetList(int64_t task, const std::string &dev, driver::PresetList &out)
{
    return m_control->QueryPresetList(task, dev, out);
}
Error NvxProPlatform::RealtimeStop(const std::string &sess) { return m_media->RealtimeStop(sess); }
Error NvxProPlatform::RebootDevice(const std::string &dev) { return m_control->RebootDevice(dev); }
Error NvxProPlatform::ReqIFrame(const std::string &) { return Error(); }
Error NvxProPlatform::SetDeviceAlarm(const std::string &, const std::string &) { return Error(); }
Error NvxProPlatform::SetDeviceConfig(const driver::DeviceConfig &) { return Error(); }
Error NvxProPlatform::SetDeviceGuard(const std::string &, const std::string &) { return Error(); }
Error NvxProPlatform::SetDeviceRecord(const std::string &, const std::string &) { return Error(); }
Error NvxProPlatform::SetPatrolStaySeconds(int64_t task, const std::string &dev, const driver::PatrolInfo &p)
{
    return m_control->SetPatrolStaySeconds(task, dev, p);
}
Error NvxProPlatform::SetPlaybackAddr(driver::MediaSessParam &) { return Error(); }
Error NvxProPlatform::SetRealtimeAddr(driver::MediaSessParam &) { return Error(); }
Error NvxProPlatform::SetTalkAddr(driver::MediaSessParam &p) { return m_media->SetTalkAddr(&p); }
Error NvxProPlatform::SubscribeDeviceCatalog(const std::string &, int64_t) { return Error(); }
Error NvxProPlatform::SubscribeDeviceEvent(const std::string &, int64_t) { return Error(); }
Error NvxProPlatform::TalkStart(const std::string &) { return Error(); }
Error NvxProPlatform::TalkStop(const std::string &sess) { return m_media->TalkStop(sess); }
Error NvxProPlatform::UpdatePlatformResource(int64_t task, const std::string &resourceTaskID)
{
    PlatformFields f = Info.Read();
    return m_res->UpdatePlatformResource(task, NoticeHeader{resourceTaskID, f.PlatformID, f.PlatformName});
}

// ---- driver ----

// The manager's host: the given one, with the driver's own work after a
// login and a logout before the given host's.
class NvxProDriver::LoginHooks : public NvxProHost {
public:
    LoginHooks(NvxProHost &inner, NvxProDriver &d) : m_inner(inner), m_d(d) {}
    Error GetPlatformList(const std::string &k, std::vector<FleetregPlatform> &out) override
    {
        return m_inner.GetPlatformList(k, out);
    }
    Error GetStreamTransportMode(const std::string &id, std::string &mode) override
    {
        return m_inner.GetStreamTransportMode(id, mode);
    }
    Error NotifyLogin(int64_t t, const PlatformFields &i) override { return m_inner.NotifyLogin(t, i); }
    Error NotifyLogout(int64_t t, const PlatformFields &i) override { return m_inner.NotifyLogout(t, i); }
    Error ReportServiceInfo(const std::string &k, int64_t n) override { return m_inner.ReportServiceInfo(k, n); }
    void AfterLogin(int64_t t, PlatformNvxPro &p) override
    {
        m_d.afterLogin(t, p);
        m_inner.AfterLogin(t, p);
    }
    void AfterLogout(int64_t t, PlatformNvxPro &p, bool removed) override
    {
        m_d.afterLogout(t, p, removed);
        m_inner.AfterLogout(t, p, removed);
    }
    void AfterStatusCheck(int64_t t, PlatformNvxPro &p) override
    {
        m_d.afterStatusCheck(t, p);
        m_inner.AfterStatusCheck(t, p);
    }

private:
    NvxProHost &m_inner;
    NvxProDriver &m_d;
};

NvxProDriver::NvxProDriver(std::unique_ptr<NvxProHost> host, std::unique_ptr<Scheduler> sched,
                           NvxProSettings settings, ResourceSettings resources, MediaSettings media)
    : m_resourceSettings(std::move(resources)),
      m_mediaSettings(std::move(media)),
      m_randomBytes(settings.randomBytes),
      m_host(std::move(host)),
      m_sched(std::move(sched))
{
    m_hooks = std::make_unique<LoginHooks>(*m_host, *this);
    m_manager = std::make_unique<PlatformNvxProManager>(*m_hooks, *m_sched, std::move(settings));
}

NvxProDriver::~NvxProDriver()
{
    // The mirrors and media sides hold their platforms: they go while the
    // scheduler the platforms' timers use still exists.
    {
        std::lock_guard<std::mutex> g(m_mediaLock);
        m_media.clear();
    }
    std::lock_guard<std::mutex> g(m_resLock);
    m_resources.clear();
}

Error NvxProDriver::AddPlatform(int64_t task, const driver::PlatformFields *info)
{
    return m_manager->AddPlatform(task, info);
}

Error NvxProDriver::DeletePlatform(int64_t task, const std::string &platformID)
{
    // What the platform still holds open for us is handed back while the
    // login lasts.
    std::shared_ptr<PlatformMedia> media;
    {
        std::lock_guard<std::mutex> g(m_mediaLock);
        auto it = m_media.find(platformID);
        if (it != m_media.end()) {
            media = it->second.media;
            m_media.erase(it);
        }
    }
    if (media) media->closeAll(task);
    Error err = m_manager->DeletePlatform(task, platformID);
    if (err.failed()) return err;
    // The removed platform's cameras go offline and leave the table.
    std::shared_ptr<PlatformResources> res;
    {
        std::lock_guard<std::mutex> g(m_resLock);
        auto it = m_resources.find(platformID);
        if (it != m_resources.end()) {
            res = it->second.second;
            m_resources.erase(it);
        }
    }
    if (res) res->clearDevices(task);
    return Error();
}

void NvxProDriver::afterLogin(int64_t task, PlatformNvxPro &p)
{
    const std::string id = p.Info().PlatformID;
    std::shared_ptr<PlatformNvxPro> sp;
    if (m_manager->FindPlatform(id, sp).failed() || sp.get() != &p) return;  // removed meanwhile
    auto res = resourcesOf(sp);
    Listing l;
    Error err = res->getOrgansAndDevices(task, id, l);
    if (err.failed()) {
        log::Errorf("[%lld] platform:%s resources after login failed: %s", (long long)task, id.c_str(), err.c_str());
    } else {
        // The cameras are entered at once (Redis record and the platform's
        // table), so that they play and steer after a login without a
        // resource upload being asked; no notice goes out for them.
        FixDeviceParents(id, l);
        for (const auto &d : l.devices) res->addDevice(task, d);
    }
    std::string token;
    err = sp->CallbackToken(token);
    if (err.failed()) {
        // An address without its token would only be refused: none is
        // registered, and the subscriptions wait for the next login.
        log::Errorf("[%lld] platform:%s no event callback token, nothing registered: %s", (long long)task,
                    id.c_str(), err.c_str());
        return;
    }
    std::string url;
    {
        const config::ServiceConfig &c = config::GetConfig();
        std::shared_lock<std::shared_mutex> g(c.lock);
        url = CallbackURL(c.NvxPro.EventListeningEnableSSL, c.APIService.CertPath, c.LocalHost.WanIP,
                          c.NvxPro.EventListeningPort, token);
    }
    RegisterAndSubscribe(task, id, sp->Wrapper(), sp->UserID(), res->DomainCodes(), url);
}

void NvxProDriver::afterLogout(int64_t task, PlatformNvxPro &p, bool removed)
{
    // A removal clears the mirror in DeletePlatform (the record has left the
    // table by now); a lost login keeps the mirror, its cameras offline.
    if (removed) return;
    std::shared_ptr<PlatformResources> res;
    {
        std::lock_guard<std::mutex> g(m_resLock);
        auto it = m_resources.find(p.Info().PlatformID);
        if (it != m_resources.end() && it->second.first.lock().get() == &p) res = it->second.second;
    }
    if (res) res->clearDevices(task);
}

void NvxProDriver::afterStatusCheck(int64_t task, PlatformNvxPro &p)
{
    std::shared_ptr<PlatformMedia> media;
    {
        std::lock_guard<std::mutex> g(m_mediaLock);
        auto it = m_media.find(p.Info().PlatformID);
        if (it != m_media.end() && it->second.platform.lock().get() == &p) media = it->second.media;
    }
    if (media) media->checkMediaSessionStatus(task);
}

NvxProDriver::Sides NvxProDriver::sidesOf(const std::shared_ptr<PlatformNvxPro> &p)
{
    std::shared_ptr<PlatformResources> res = resourcesOf(p);
    const std::string id = p->Info().PlatformID;
    std::lock_guard<std::mutex> g(m_mediaLock);
    auto it = m_media.find(id);
    if (it != m_media.end() && it->second.platform.lock() == p) return it->second;
    auto view = std::make_shared<MediaView>(p);
    Sides s{p, std::make_shared<PlatformMedia>(p->Wrapper(), res, view, m_mediaSettings, p),
            std::make_shared<PlatformControl>(p->Wrapper(), res, view, p)};
    m_media[id] = s;
    return s;
}

std::shared_ptr<PlatformResources> NvxProDriver::resourcesOf(const std::shared_ptr<PlatformNvxPro> &p)
{
    const std::string id = p->Info().PlatformID;
    std::lock_guard<std::mutex> g(m_resLock);
    auto it = m_resources.find(id);
    // A record added again under the same id gets a mirror of its own.
    if (it != m_resources.end() && it->second.first.lock() == p) return it->second.second;
    auto res = std::make_shared<PlatformResources>(p->Wrapper(), *this, m_resourceSettings, p);
    m_resources[id] = {p, res};
    return res;
}

Error NvxProDriver::PublishResourceNotice(const nlohmann::ordered_json &payload)
{
    driver::Sender *s = driver::GetSender();
    if (!s) return Error::New("mq sender not started");
    return s->sendMessage(driver::kStatusExchange, "topic", driver::kKeyResource, payload);
}

Error NvxProDriver::AddDevice(const std::string &deviceID, int64_t status)
{
    driver::RedisClient *r = driver::GetRedisClient();
    if (!r) return Error::New("redis client not started");
    return r->AddDevice(deviceID, "", kAccessNvxPro, status);
}

Error NvxProDriver::DeleteDevice(const std::string &deviceID)
{
    driver::RedisClient *r = driver::GetRedisClient();
    if (!r) return Error::New("redis client not started");
    return r->DeleteDevice(deviceID);
}

Error NvxProDriver::SetDeviceStatus(const std::string &deviceID, int64_t status)
{
    driver::RedisClient *r = driver::GetRedisClient();
    if (!r) return Error::New("redis client not started");
    return r->SetDeviceStatus(deviceID, status);
}

void NvxProDriver::RunTask(std::function<void()> fn) { m_sched->Run(std::move(fn)); }

void NvxProDriver::SleepMs(int64_t ms)
{
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Error NvxProDriver::FindPlatform(const std::string &platformID, std::shared_ptr<driver::Platform> &out)
{
    out.reset();
    std::shared_ptr<PlatformNvxPro> p;
    Error err = m_manager->FindPlatform(platformID, p);
    if (err.failed()) return err;
    auto res = resourcesOf(p);
    Sides sides = sidesOf(p);
    out = std::make_shared<NvxProPlatform>(std::move(p), std::move(res), std::move(sides.media),
                                           std::move(sides.control));
    return Error();
}

bool NvxProDriver::findPlatformByDomainCode(const std::string &code, std::shared_ptr<PlatformNvxPro> &p,
                                           std::shared_ptr<PlatformResources> &res)
{
    if (code.empty()) return false;
    std::vector<std::pair<std::shared_ptr<PlatformNvxPro>, std::shared_ptr<PlatformResources>>> all;
    {
        std::lock_guard<std::mutex> g(m_resLock);
        for (auto &[id, entry] : m_resources)
            if (auto sp = entry.first.lock()) all.emplace_back(sp, entry.second);
    }
    for (auto &[sp, r] : all) {
        if (r->HasDomain(code)) {
            p = sp;
            res = r;
            return true;
        }
    }
    return false;
}

Error NvxProDriver::HandleIncomingEvent(const std::string &) { return Error::New("not support"); }

Error NvxProDriver::HandlePlatformEvent(const std::string &platformID, const std::string &body)
{
    const char *name = "HandleIncomingEvent";
    const int64_t task = utils::GetTaskid();
    log::Infof("[event] %lld %s recv event:%s", (long long)task, name, LoggableEvent(body).c_str());
    DecodedEvent ev;
    Error err = DecodeEvent(body, ev);
    if (err.failed()) {
        log::Errorf("%lld %s decode fail,err:%s, event:%s", (long long)task, name, err.c_str(),
                    LoggableEvent(body).c_str());
        return err;
    }
    if (ev.kind == EventKind::kUnknown) {
        log::Warnf("%lld %s unknown eventType:%s, event:%s", (long long)task, name,
                   LoggableEvent(ev.eventType).c_str(), LoggableEvent(body).c_str());
        return {};
    }
    std::shared_ptr<PlatformNvxPro> p;
    if (m_manager->FindPlatform(platformID, p).failed()) {
        log::Warnf("%lld %s event no match platform, event:%s", (long long)task, name, LoggableEvent(body).c_str());
        return {};
    }
    std::shared_ptr<PlatformResources> res = resourcesOf(p);
    const std::string &code = ev.DomainCode();
    if (code.empty() || !res->HasDomain(code)) {
        // Whose domain it is decides nothing: a platform posts for its own
        // domains only.  One that names another's is worth a word of its own.
        std::shared_ptr<PlatformNvxPro> owner;
        std::shared_ptr<PlatformResources> ownerRes;
        if (findPlatformByDomainCode(code, owner, ownerRes) && owner != p)
            log::Warnf("%lld %s platform:%s event names the domain of platform %s: refused", (long long)task, name,
                       platformID.c_str(), owner->Info().PlatformID.c_str());
        else
            log::Warnf("%lld %s event no match platform, event:%s", (long long)task, name,
                       LoggableEvent(body).c_str());
        return {};
    }
    const PlatformFields info = p->Info();
    EventPlatform ep{info.PlatformID, info.PlatformName, *res};
    if (ev.kind == EventKind::kAlarm) HandleAlarm(task, ep, ev.alarm, *this);
    else HandleCameraInfoChange(task, ep, ev.change, *this);
    return {};
}

bool NvxProDriver::AcceptEventFrom(const std::string &address, const std::string &token, std::string &platformID)
{
    platformID.clear();
    if (address.empty() || token.empty()) return false;
    // Every platform's token is compared, so that the time taken does not
    // tell which one came close.
    bool found = false;
    for (const auto &p : m_manager->Platforms()) {
        const bool mine = p->IsCallbackToken(token);
        if (mine && !found) {
            const PlatformFields info = p->Info();
            if (info.PlatformIP == address) {
                platformID = info.PlatformID;
                found = true;
            }
        }
    }
    return found;
}

Error NvxProDriver::PublishChangeNotice(const char *routingKey, const nlohmann::ordered_json &payload)
{
    driver::Sender *s = driver::GetSender();
    if (!s) return Error::New("mq sender not started");
    return s->sendMessage(driver::kStatusExchange, "topic", routingKey, payload);
}

Error NvxProDriver::ReportAlarm(const alertdeskclient::AlarmReportRequest &req)
{
    return alertdeskclient::AlertdeskHandler().ReportAlarm(&req);
}

Error NvxProDriver::Start()
{
    std::string probe;
    Error err = MakeCallbackToken(m_randomBytes, probe);
    if (err.failed())
        return svc::Errorf("nvxpro: no cryptographic random source for the event callback tokens (%s): the "
                           "platforms' events could not be told from forged ones",
                           err.c_str());
    return m_manager->Start();
}

NvxProSettings SettingsFromConfig()
{
    NvxProSettings s;
    const config::ServiceConfig &c = config::GetConfig();
    std::shared_lock<std::shared_mutex> g(c.lock);
    s.reportInterval = static_cast<int>(c.ServiceParam.ReportFederatorInfoInterval > 0
                                            ? c.ServiceParam.ReportFederatorInfoInterval
                                            : config::kDefaultReportInterval);
    s.checkInterval = static_cast<int>(c.ServiceParam.CheckPlatformStatusInterval > 0
                                           ? c.ServiceParam.CheckPlatformStatusInterval
                                           : config::kDefaultCheckPlatformStatusInterval);
    if (c.NvxPro.UserKeepaliveInterval > 0) s.keepaliveInterval = static_cast<int>(c.NvxPro.UserKeepaliveInterval);
    s.lanIP = c.LocalHost.LanIP;
    s.wrapper.caCertFile = c.NvxPro.CACertFile;
    return s;
}

ResourceSettings ResourceSettingsFromConfig()
{
    ResourceSettings s;
    const config::ServiceConfig &c = config::GetConfig();
    std::shared_lock<std::shared_mutex> g(c.lock);
    s.paging.perQuery = c.NvxPro.PerQueryDevicesNum;
    s.batch = c.ServiceParam.OrgsTreeSingleSendNum > 0 ? c.ServiceParam.OrgsTreeSingleSendNum
                                                       : config::kDefaultOrgsTreeSingleSendNum;
    s.pauseMs = c.ServiceParam.OrgsTreeSendInterval > 0 ? c.ServiceParam.OrgsTreeSendInterval : 0;
    return s;
}

MediaSettings MediaSettingsFromConfig()
{
    MediaSettings s;
    const config::ServiceConfig &c = config::GetConfig();
    std::shared_lock<std::shared_mutex> g(c.lock);
    s.recordSource = c.NvxPro.RecordSource;
    s.sessionTimeout = c.ServiceParam.MediaSessionTimeout > 0 ? c.ServiceParam.MediaSessionTimeout
                                                              : config::kDefaultMediaSessionTimeout;
    return s;
}

std::shared_ptr<driver::Driver> NewNvxProDriver()
{
    return std::make_shared<NvxProDriver>(std::make_unique<CoreHost>(), std::make_unique<ThreadScheduler>(),
                                          SettingsFromConfig(), ResourceSettingsFromConfig(),
                                          MediaSettingsFromConfig());
}

}  // namespace federator::nvxpro
