#include "device_manager.h"
#include "gbsignal/utils/log_ints.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "gb_device.h"
#include "gbsignal/config/config.h"
#include "gbsignal/service/framework/client/fleetreg_client.h"
#include "gbsignal/service/framework/client/redis_client.h"
#include "gbsignal/utils/utils.h"
#include "log/log.h"
#include "record_query.h"
#include "utils/encoding.h"

namespace gb28181 {

namespace log = svc::log;
namespace global = gbsignal::global;
namespace client = gbsignal::client;
using svc::Error;

namespace {

using gbsignal::utils::ull;
using gbsignal::utils::sll;
using gbsignal::utils::LogField;
using gbsignal::utils::MayLogUnauthenticated;
gbsignal::config::ServiceConfig &cfg() { return gbsignal::config::GetConfig(); }

// A body from outside as a log line shows it: a bounded, escaped prefix.
std::string bodyPrefix(const std::string &body) { return LogField(body, gbsignal::utils::kLoggedBodyPrefix); }

// The digest algorithms the registry computes: the header's name is
// forwarded only when it is one of them (the SIP layer writes "MD5" for a
// header without one).  Under any other name the registry would have no
// password to hash, so such a REGISTER is refused here.
bool knownDigestAlgorithm(const std::string &a)
{
    static const char *const kKnown[] = {"MD5", "md5", "SHA-256", "SHA256", "sha-256", "sha256", "MD5-sess",
                                         "SHA-256-sess"};
    for (const char *k : kKnown)
        if (a == k) return true;
    return false;
}
constexpr size_t kMaxNotifyTasks = 64;
// Registrations answered 503 for a full set-up queue (logged now and then).
std::atomic<uint64_t> g_busyRefusals{0};
// Lines about refused digests and the waits after them: anyone who knows
// an id causes them as fast as he sends, so they are bounded (10 per 10 s,
// the rest counted and reported with the next line).
bool mayLogRefusal(const char *tag)
{
    static svc::log::LineLimiter limiter(10, 10);
    return limiter.Admit(tag, "lines about refused registrations");
}

// The module's log lines go to the service's logger.
class ServiceLogger : public sip::LoggerInterface {
public:
    void Write(int level, const std::string &line) override { log::Write(level, line); }
    bool Enabled(int level) const override { return log::GetLevel() <= level; }
};

}  // namespace

namespace {
// Challenges waiting for their answer (each waits up to 60 s; one answered
// with a nonce count waits all of it): room for 16,000 a second, about
// 130 MB when full (NonceStore::kBytesPerNonce each).
constexpr size_t kWaitingNonces = 1000000;

sip::stack::Clock &digestClock(const DriverOptions &o)
{
    return o.digest_clock ? *o.digest_clock : sip::stack::SteadyClock::Instance();
}
}  // namespace

deviceManager::deviceManager(DriverOptions options)
    : m_opt(std::move(options)),
      m_nonces(60000, kWaitingNonces, digestClock(m_opt)),
      m_guard(m_opt.guessing, digestClock(m_opt)),
      m_checks(m_nonces, m_guard, m_opt.registry_checks, "gb-registry")
{
    m_tasks.Configure(m_opt.task_workers, m_opt.task_queue);
    m_setups.Configure(m_opt.setup_workers, m_opt.setup_queue);
    m_setups.RunInBackground(m_opt.setup_background);
    m_tasks.Name("gb-task");
    m_setups.Name("gb-setup");
}

deviceManager::~deviceManager() { Stop(); }

Error deviceManager::AddDevice(uint64_t, const fw::DeviceInfo &) { return {}; }
Error deviceManager::HandleIncomingEvent(const std::string &) { return {}; }

Error deviceManager::Init()
{
    std::string listening, lan, cidr, excludes;
    std::vector<int64_t> ports;
    int64_t requestTimeout;
    {
        std::shared_lock lk(cfg().lock);
        listening = cfg().NetworkInfo.ListeningIPs;
        lan = cfg().NetworkInfo.LanAddr;
        cidr = cfg().NetworkInfo.CIDR;
        excludes = cfg().NetworkInfo.Excludes;
        ports = cfg().GBSip.SipPorts;
        requestTimeout = cfg().GBOptionParam.RequestTimeout;
        if (cfg().GBSip.SipId.size() < 9)
            return svc::Errorf("gb_sip.sip_id \"%s\" is not a GB28181 id", cfg().GBSip.SipId.c_str());
    }
    if (requestTimeout <= 0) requestTimeout = gbsignal::config::kDefaultRequestTimeout;
    Error err = m_cidr.Init(cidr, excludes);
    if (err.failed()) return err;
    sip::SetModuleLogger(std::make_shared<ServiceLogger>());
    std::vector<std::string> addresses;
    for (size_t p = 0;;) {
        size_t e = listening.find(',', p);
        addresses.push_back(listening.substr(p, e == std::string::npos ? std::string::npos : e - p));
        if (e == std::string::npos) break;
        p = e + 1;
    }
    auto cb = [this](sip::Service &svc, sip::IncomingRequestMsg &msg) { onSipRequest(svc, msg); };
    for (auto &address : addresses) {
        for (int64_t port : ports) {
            Listener l{address, port};
            for (const char *transport : {"udp", "tcp"}) {
                auto svc = sip::NewService(m_opt.sip);
                svc->SetIncomingRequestMessageCallback(cb);
                err = svc->Start(address, "GBService", transport, port);
                if (err.failed()) {
                    log::Errorf("%s sip addr:%s:%lld start %s fail:%s", "[deviceManager]Init", address.c_str(),
                                sll(port), transport, err.c_str());
                    return err;
                }
                (strcmp(transport, "udp") == 0 ? l.udp : l.tcp) = svc.get();
                m_services.push_back(std::move(svc));
            }
            l.udp->SetRequestTimeoutTime(requestTimeout);
            m_listeners.push_back(l);
        }
    }
    auto every = [this](std::chrono::milliseconds period, std::function<void()> fn) {
        m_timers.push_back(std::make_unique<svc::utils::Timer>(period, std::move(fn)));
        m_timers.back()->Start();
    };
    every(m_opt.catalog_period, [this] { onTimerSyncDeviceCatalog(); });
    every(m_opt.status_period, [this] { onTimerCheckDeviceStatus(); });
    every(m_opt.stats_period, [this] { onTimerPrintSipStats(); });
    every(m_opt.media_period, [this] { onTimerMedia(); });
    every(m_opt.optimizer_period, [this] { onTimerSipOptimizer(); });
    if (m_opt.device_checker && client::GetRedisClient()) {
        m_checker = std::make_unique<redisDeviceChecker>(client::GetRedisClient()->SharedPool(), lan);
        m_checker->Start();
    }
    log::Infof("%s ok", "[deviceManager]Init");
    return {};
}

void deviceManager::Stop()
{
    if (m_stopped.exchange(true)) return;
    for (auto &t : m_timers) t->Stop();
    if (m_checker) m_checker->Stop();
    {
        std::lock_guard lk(m_flightMtx);  // set-up workers waiting for a place give up
        m_flightCv.notify_all();
    }
    for (auto &s : m_services) s->Stop();
    // Checks waiting on the registry end by its answer or the client's
    // time-out; what follows them may queue set-ups.
    m_checks.Stop();
    m_deadlines.Stop();
    m_setups.JoinAll();
    m_tasks.JoinAll();
}

void deviceManager::setUpBegun()
{
    std::unique_lock lk(m_flightMtx);
    size_t cap = std::max<size_t>(1, m_setups.Workers());
    m_flightCv.wait(lk, [&] { return m_stopped || m_setUpsInFlight.load() < cap; });
    ++m_setUpsInFlight;
}

void deviceManager::setUpEnded()
{
    {
        std::lock_guard lk(m_flightMtx);
        --m_setUpsInFlight;
    }
    m_flightCv.notify_one();
}

size_t deviceManager::DeviceCount()
{
    return m_devices.Size();
}

std::shared_ptr<gbDeviceImpl> deviceManager::findDevice(const std::string &id, bool remove)
{
    return remove ? m_devices.Take(id) : m_devices.Find(id);
}

Error deviceManager::FindDevice(const std::string &deviceId, std::shared_ptr<fw::Device> &out)
{
    auto d = findDevice(deviceId, false);
    if (!d) return global::ErrDeviceNotExist;
    out = d;
    return {};
}

Error deviceManager::DeleteDevice(uint64_t tag, const std::string &deviceId)
{
    auto d = findDevice(deviceId, true);
    if (!d) return global::ErrDeviceNotExist;
    d->uninit(tag);
    return {};
}

// ------------------------------------------------------------------ awaited answers

Error deviceManager::addWaiter(uint64_t sn, std::shared_ptr<ResponseWaiter> w)
{
    std::lock_guard lk(m_waitMtx);
    if (!m_waiters.emplace(sn, std::move(w)).second) return Error::New("request id already exist");
    return {};
}

void deviceManager::dropWaiter(uint64_t sn)
{
    std::lock_guard lk(m_waitMtx);
    m_waiters.erase(sn);
}

Error deviceManager::addCatalogSession(uint64_t sn, std::shared_ptr<CatalogSession> s)
{
    std::lock_guard lk(m_waitMtx);
    if (!m_catalogs.emplace(sn, std::move(s)).second) return global::ErrSessionAlreadyExist;
    return {};
}

void deviceManager::dropCatalogSession(uint64_t sn)
{
    std::lock_guard lk(m_waitMtx);
    m_catalogs.erase(sn);
}

std::shared_ptr<CatalogSession> deviceManager::getCatalogSession(uint64_t sn)
{
    std::lock_guard lk(m_waitMtx);
    auto it = m_catalogs.find(sn);
    return it == m_catalogs.end() ? nullptr : it->second;
}

bool deviceManager::ssrcInUse(const std::string &ssrc)
{
    // Every device with a media session is on the media list.
    for (auto &d : mediaDevices())
        if (d->hasSsrc(ssrc)) return true;
    return false;
}

// ------------------------------------------------------------------ dispatch

void deviceManager::answer(sip::Service &svc, const sip::IncomingRequestMsg &msg, int status)
{
    svc.SendSimplyResponse(msg.Tid, status, sip::EndpointSip{msg.EndpointPort, msg.EndpointIp, msg.Username}, "");
}

void deviceManager::onSipRequest(sip::Service &svc, sip::IncomingRequestMsg &msg)
{
    if (m_stopped) return;
    const std::string &m = msg.Method;
    // A request no handler below takes (SUBSCRIBE, INFO) is answered at
    // once: unanswered it would hold a transaction until it lapses.
    if (m != sip::methods::REGISTER && m != sip::methods::MESSAGE && m != sip::methods::NOTIFY &&
        m != sip::methods::INVITE && m != sip::methods::BYE && m != sip::methods::ACK)
        answer(svc, msg, 405);
    if (m == sip::methods::REGISTER)
        handleRegister(svc, msg);
    else if (m == sip::methods::MESSAGE)
        handleMessage(svc, msg);
    else if (m == sip::methods::NOTIFY)
        handleNotify(svc, msg);
    else if (m == sip::methods::INVITE)
        handleInvite(svc, msg);
    else if (m == sip::methods::BYE)
        handleBye(msg);
    else if (m == sip::methods::ACK)
        log::Debugf("%s dev:%s,did:%lld,cid:%lld,tid:%lld received ACK", "[sipIncomingMessageCallback]",
                    msg.Username.c_str(), sll(msg.Did), sll(msg.Cid), sll(msg.Tid));
    else if (MayLogUnauthenticated("[sipIncomingMessageCallback]"))
        log::Debugf("%s unknown method:%s,dev:%s,body:%s", "[sipIncomingMessageCallback]", LogField(m).c_str(),
                    LogField(msg.Username).c_str(), bodyPrefix(msg.Body).c_str());
}

bool deviceManager::refuseBadId(sip::Service &svc, const sip::IncomingRequestMsg &msg, const char *tag)
{
    // Ids name Redis keys, the registry's routes and log lines: anything
    // but a GB28181 id is refused before it reaches any of them.
    if (svc::utils::IsGB28181Id(msg.Username)) return false;
    if (MayLogUnauthenticated(tag))
        log::Warnf("%s from %s:%lld,id[%s] is not a GB28181 id, respond 400", tag, msg.EndpointIp.c_str(),
                   sll(msg.EndpointPort), LogField(msg.Username, 64).c_str());
    answer(svc, msg, 400);
    return true;
}

void deviceManager::handleRegister(sip::Service &svc, sip::IncomingRequestMsg &msg)
{
    const char *tagp = "[sipHandleRegisterReq]";
    if (refuseBadId(svc, msg, tagp)) return;
    std::string lan, wan, id;
    {
        std::shared_lock lk(cfg().lock);
        lan = cfg().NetworkInfo.LanAddr;
        wan = cfg().NetworkInfo.WanAddr;
        id = cfg().GBSip.SipId;
    }
    sip::LocalSip local{id, lan, svc.GetListenPort()};
    sip::EndpointSip peer{msg.EndpointPort, msg.EndpointIp, msg.Username};
    auto known = findDevice(msg.Username, false);
    if (!msg.Auth) {
        if (known) {
            auto [cip, cport] = known->getContactAddr();
            if (cip != msg.ContactFieldIP || cport != msg.ContactFieldPort) {
                log::Warnf("%s sip[Contact] not equal,the same online information maybe configured on multiple "
                           "devices,%s",
                           tagp, msg.Username.c_str());
                svc.SendRegisterResponse(msg.Tid, 400, local, peer);
                return;
            }
        }
        std::string nonce = m_nonces.Issue(msg.Username);
        Error err = svc.RespondRegisterUnauthorized(msg.Tid, msg.Rid, msg.EndpointPort, msg.Username, nonce);
        log::Debugf("%s tid:%lld,rid:%lld,dev:%s,respond 401 to the peer%s", tagp, sll(msg.Tid), sll(msg.Rid),
                    msg.Username.c_str(), err.failed() ? (", " + err.text()).c_str() : "");
        return;
    }
    // A new device is set up on the set-up pool; while its queue is full the
    // device is told to come back later, before its nonce is spent or the
    // registry asked.
    if (!known && msg.Expire != 0 && m_setups.Full()) {
        svc.SendRegisterResponse(msg.Tid, 503, local, peer);
        uint64_t n = g_busyRefusals.fetch_add(1) + 1;
        if (n == 1 || n % 1000 == 0)
            log::Warnf("%s dev:%s,set-up queue full (%zu waiting), respond 503, refused so far:%llu", tagp,
                       msg.Username.c_str(), m_setups.Running(), ull(n));
        return;
    }
    uint64_t tag = fw::NewTag();
    if (!knownDigestAlgorithm(msg.Auth->Algorithm)) {
        log::Warnf("%s tag:%llu,dev:%s,digest algorithm[%s] not supported, respond 400", tagp, ull(tag),
                   msg.Username.c_str(), LogField(msg.Auth->Algorithm, 32).c_str());
        svc.SendRegisterResponse(msg.Tid, 400, local, peer);
        return;
    }
    // The digest answer is judged without this worker waiting (see
    // gateway::RegistryChecks): a stalled registry and the REGISTERs
    // waiting on it never hold the workers that answer keepalives and the
    // registered devices' requests.
    client::OnlineAuthParam p;
    p.DeviceID = msg.Username;
    p.sip_server_ip = wan;
    p.sip_server_port = svc.GetListenPort();
    p.algorithm = msg.Auth->Algorithm;
    p.user_name = msg.Auth->Username;
    p.realm = msg.Auth->Realm;
    p.uri = msg.Auth->Uri;
    p.nonce = msg.Auth->Nonce;
    p.response = msg.Auth->Response;
    p.cnonce = msg.Auth->Cnonce;
    p.qop = msg.Auth->Qop;
    p.nc = msg.Auth->Qop.empty() ? std::string() : msg.Auth->Nc;
    auto ask = [tag, p = std::move(p)](gateway::RegistryChecks::Verdict verdict) {
        auto *fc = client::GetFleetregClient();
        if (!fc) return verdict(gateway::RegistryVerdict::Unavailable);
        fc->OnlineAuthVerdictThen(tag, p, [verdict = std::move(verdict)](client::AuthVerdict v) {
            switch (v) {
            case client::AuthVerdict::Accepted: return verdict(gateway::RegistryVerdict::Accepted);
            case client::AuthVerdict::Refused: return verdict(gateway::RegistryVerdict::Refused);
            default: return verdict(gateway::RegistryVerdict::Unavailable);
            }
        });
    };
    auto then = [this, &svc, msg, local, peer, tag](gateway::RegistryVerdict v, uint32_t failures) {
        registerJudged(svc, msg, local, peer, tag, v, failures);
    };
    const gateway::RegistryChecks::Admission a =
        m_checks.Submit(msg.Username, msg.EndpointIp, *msg.Auth, std::move(ask), std::move(then));
    switch (a.step) {
    case gateway::RegistryChecks::Step::Checking: return;
    case gateway::RegistryChecks::Step::Wait:
        // After a few failed digests of this id, or from this address,
        // further attempts wait (doubling, capped), answered at once without
        // spending the nonce or asking the registry.  The device's own
        // address waits only for its own failures.
        svc.RespondRegisterRetryAfter(msg.Tid, msg.EndpointPort, 503, a.retry_after_s);
        if (mayLogRefusal(tagp))
            log::Warnf("%s tag:%llu,dev:%s,from %s after failed digests, respond 503, retry after %lld ms", tagp,
                       ull(tag), msg.Username.c_str(), msg.EndpointIp.c_str(), sll(a.wait_ms));
        return;
    case gateway::RegistryChecks::Step::Busy:
        svc.RespondRegisterRetryAfter(msg.Tid, msg.EndpointPort, 503, a.retry_after_s);
        if (mayLogRefusal(tagp))
            log::Warnf("%s tag:%llu,dev:%s,from %s,registry checks in flight at their bound (%zu in all, %zu per "
                       "address), respond 503 registry unavailable",
                       tagp, ull(tag), msg.Username.c_str(), msg.EndpointIp.c_str(), m_checks.Bounds().in_flight,
                       m_checks.Bounds().per_source);
        return;
    case gateway::RegistryChecks::Step::Stale:
        // An unknown or used nonce gets a new challenge.
        if (MayLogUnauthenticated(tagp))
            log::Warnf("%s tag:%llu,dev:%s,stale or unknown nonce, challenge again", tagp, ull(tag),
                       msg.Username.c_str());
        svc.RespondRegisterUnauthorized(msg.Tid, msg.Rid, msg.EndpointPort, msg.Username, m_nonces.Issue(msg.Username));
        return;
    }
}

void deviceManager::registerJudged(sip::Service &svc, const sip::IncomingRequestMsg &msg, const sip::LocalSip &local,
                                   const sip::EndpointSip &peer, uint64_t tag, gateway::RegistryVerdict verdict,
                                   uint32_t failures)
{
    const char *tagp = "[sipHandleRegisterReq]";
    auto respond = [&](int status) {
        Error err = svc.SendRegisterResponse(msg.Tid, status, local, peer);
        if (err.failed())
            log::Warnf("%s tag:%llu,dev:%s,statusCode:%d respond fail:%s", tagp, ull(tag), msg.Username.c_str(), status,
                       err.c_str());
        return err.ok();
    };
    if (verdict == gateway::RegistryVerdict::Unavailable) {
        // Not the device's fault: told to come back, its failures not counted.
        Error err = svc.RespondRegisterRetryAfter(msg.Tid, msg.EndpointPort, 503,
                                                  sip::digest::kRegistryUnavailableRetryAfter);
        if (mayLogRefusal(tagp))
            log::Warnf("%s tag:%llu,dev:%s,statusCode:503 registry unavailable%s", tagp, ull(tag),
                       msg.Username.c_str(), err.failed() ? (", respond fail:" + err.text()).c_str() : "");
        return;
    }
    if (verdict == gateway::RegistryVerdict::Refused) {
        if (respond(400) && mayLogRefusal(tagp))
            log::Warnf("%s tag:%llu,dev:%s,statusCode:%d register auth fail (from %s, failures:%u)", tagp, ull(tag),
                       msg.Username.c_str(), 400, msg.EndpointIp.c_str(), failures);
        return;
    }
    if (m_stopped) return;
    if (msg.Expire == 0) {
        if (!respond(200)) return;
        Error e = DeleteDevice(tag, msg.Username);
        log::Infof("%s tag:%llu,dev:%s handle unregister,err:%s", tagp, ull(tag), msg.Username.c_str(),
                   e.failed() ? e.c_str() : "<nil>");
        return;
    }
    // The device is in the table (with its new address) before the 200
    // leaves: a camera sends its first keepalive the moment it is answered,
    // and that keepalive must find it.  Looked up again: the table may have
    // changed while the registry was asked.
    if (auto known = findDevice(msg.Username, false)) {
        fw::DeviceInfo info = known->getDeviceInfo();
        info.DeviceIP = msg.EndpointIp;
        info.DevicePort = msg.EndpointPort;
        known->updateDeviceInfo(tag, info, &svc);
        if (!respond(200)) return;
        log::Debugf("%s tag:%llu,dev:%s already exist,update status", tagp, ull(tag), msg.Username.c_str());
        return;
    }
    fw::DeviceInfo info;
    info.DeviceID = msg.Username;
    info.DeviceIP = msg.EndpointIp;
    info.DevicePort = msg.EndpointPort;
    info.AccessProtocol = fw::kAccessProtocolGB28181;
    auto dev = std::make_shared<gbDeviceImpl>(*this);
    dev->initDevice(tag, info, &svc, msg.ContactFieldIP, msg.ContactFieldPort);
    std::shared_ptr<gbDeviceImpl> replaced = m_devices.Put(info.DeviceID, dev);
    if (replaced) replaced->uninit(tag);
    if (!respond(200)) {
        // Not told it is registered: it will register again.
        m_devices.EraseIf(info.DeviceID, dev);
        dev->uninit(tag);
        return;
    }
    // Admitted before the check: queued even if other registrations filled
    // the queue meanwhile (by at most one per check in flight).
    if (m_opt.set_up_devices)
        m_setups.Run([this, dev, tag, id = info.DeviceID] {
            // One unregistered or replaced while its set-up waited is not set
            // up: its logout is out already and must not be followed by a login.
            if (findDevice(id, false) != dev) return;
            dev->initTask(tag);
        });
    log::Debugf("tag:%llu,dev:%s init finish", ull(tag), info.DeviceID.c_str());
    log::Infof("%s tag:%llu,dev:%s register success", tagp, ull(tag), msg.Username.c_str());
}

bool deviceManager::runPeerTask(std::function<void()> fn)
{
    return m_tasks.RunBounded(kMaxNotifyTasks, std::move(fn));
}

bool AnswerToOurQuery(std::string_view body)
{
    // Only the exact tags: any other spelling is left to a worker.
    if (body.find("<Response>") == std::string_view::npos) return false;
    return body.find("<CmdType>DeviceInfo</CmdType>") != std::string_view::npos ||
           body.find("<CmdType>Catalog</CmdType>") != std::string_view::npos;
}

void deviceManager::handleMessage(sip::Service &svc, sip::IncomingRequestMsg &msg)
{
    const char *tagp = "[sipHandleMessageReq]";
    if (refuseBadId(svc, msg, tagp)) return;
    manscdp::MsgBodyHeader head;
    // The document is kept for the answers decoded below, not read twice.
    manscdp::ParsedBody parsed;
    Error err = manscdp::DecodeMANSCDPHeader(msg.Body, &head, &parsed);
    if (err.failed()) {
        if (MayLogUnauthenticated(tagp))
            log::Warnf("%s dev:%s,invalid msg:%s, err:%s", tagp, msg.Username.c_str(), bodyPrefix(msg.Body).c_str(),
                       err.c_str());
        answer(svc, msg, 400);
        return;
    }
    const std::string &cmd = head.Common.CmdType;
    // The transport thread takes only the answers to our own queries; a body
    // that merely holds their tags somewhere is any other MESSAGE, whose
    // handling may wait (Redis, MQ, the registry) and so goes to the task
    // pool, as a bounded peer's task: when that is full, 503.
    if (msg.OnTransport && cmd != "Catalog" && cmd != "DeviceInfo") {
        sip::IncomingRequestMsg copy = msg;
        copy.OnTransport = false;
        if (!runPeerTask([this, &svc, copy = std::move(copy)]() mutable { handleMessage(svc, copy); }))
            answer(svc, msg, 503);
        return;
    }
    if (cmd == "Keepalive") {
        std::lock_guard lk(m_optMtx);
        ++m_keepalives[&svc];
    }
    auto dev = findDevice(msg.Username, false);
    // Requests from an address other than the registered one are answered
    // but neither move the device nor count as its own words.
    bool genuine = dev && dev->sourceMatches(msg.EndpointIp, msg.EndpointPort);
    if (cmd == "RecordInfo") {
        answer(svc, msg, 200);
        // The answer may come from the device asked or from one of its
        // channels, always from where the device registered.
        HandleRecordsResp(msg.Username, msg.Body, [&](const std::string &asked) {
            auto d = msg.Username == asked ? dev : findDevice(asked, false);
            return d && d->sourceMatches(msg.EndpointIp, msg.EndpointPort) &&
                   (msg.Username == asked || d->hasChannelId(msg.Username));
        });
        return;
    }
    if (cmd == "MediaStatus") {
        answer(svc, msg, 200);
        handleMediaStatus(msg, dev, genuine);
        return;
    }
    if (cmd == "DeviceConfig" || cmd == "PresetQuery") {
        answer(svc, msg, 200);
        std::shared_ptr<ResponseWaiter> w;
        {
            std::lock_guard lk(m_waitMtx);
            auto it = m_waiters.find(head.Common.SN);
            if (it != m_waiters.end()) w = it->second;
        }
        if ((!w || !genuine || !w->Done(msg.Username, msg.Body)) && MayLogUnauthenticated(tagp))
            log::Warnf("%s tag:%llu,[%s]request not exist,%s", tagp, ull(head.Common.SN), cmd.c_str(),
                       bodyPrefix(msg.Body).c_str());
        return;
    }
    if (!dev) {
        if (MayLogUnauthenticated(tagp))
            log::Debugf("%s,ignore dev:%s message:%s", tagp, msg.Username.c_str(), bodyPrefix(msg.Body).c_str());
        answer(svc, msg, 401);
        return;
    }
    if (!genuine) {
        log::Warnf("%s dev:%s,message from %s:%lld, not the registered address, ignored", tagp, msg.Username.c_str(),
                   msg.EndpointIp.c_str(), sll(msg.EndpointPort));
        answer(svc, msg, 200);
        return;
    }
    dev->updateDeviceAddr(0, msg.EndpointIp, msg.EndpointPort);
    answer(svc, msg, 200);
    if (cmd == "Catalog")
        dev->handleCatalogResp(msg, &parsed);
    else if (cmd == "Keepalive")
        dev->handleHeartbeat(msg);
    else if (cmd == "DeviceInfo")
        dev->handleDeviceInfo(msg, &parsed);
    else if (cmd == "Broadcast")
        dev->handleBroadcastResp(msg);
    else if (cmd == "Alarm")
        dev->handleAlarmNotify(msg);
    else
        log::Debugf("%s dev:%s,invalid cmdType,body:%s", tagp, msg.Username.c_str(), bodyPrefix(msg.Body).c_str());
}

void deviceManager::handleNotify(sip::Service &svc, sip::IncomingRequestMsg &msg)
{
    const char *tagp = "[sipHandleNotifyReq]";
    if (refuseBadId(svc, msg, tagp)) return;
    manscdp::MsgBodyHeader head;
    Error err = manscdp::DecodeMANSCDPHeader(msg.Body, &head);
    if (err.failed()) {
        if (MayLogUnauthenticated(tagp))
            log::Warnf("%s dev:%s,invalid msg:%s, err:%s", tagp, msg.Username.c_str(), bodyPrefix(msg.Body).c_str(),
                       err.c_str());
        answer(svc, msg, 400);
        return;
    }
    auto dev = findDevice(msg.Username, false);
    if (!dev) {
        if (MayLogUnauthenticated(tagp))
            log::Debugf("%s,dev:%s not exist,ignore message:%s", tagp, msg.Username.c_str(),
                        bodyPrefix(msg.Body).c_str());
        answer(svc, msg, 401);
        return;
    }
    if (!dev->sourceMatches(msg.EndpointIp, msg.EndpointPort)) {
        log::Warnf("%s dev:%s,notify from %s:%lld, not the registered address, ignored", tagp, msg.Username.c_str(),
                   msg.EndpointIp.c_str(), sll(msg.EndpointPort));
        answer(svc, msg, 200);
        return;
    }
    dev->updateDeviceAddr(0, msg.EndpointIp, msg.EndpointPort);
    answer(svc, msg, 200);
    if (head.Common.CmdType == "Catalog") {
        // On a task of its own so that the worker is free at once; when a
        // device floods us with notifications the worker does it itself.
        sip::IncomingRequestMsg copy = msg;
        if (!m_tasks.RunBounded(kMaxNotifyTasks, [dev, copy] { dev->handleCatalogNotify(copy); }))
            dev->handleCatalogNotify(msg);
    } else if (head.Common.CmdType == "Alarm") {
        sip::IncomingRequestMsg copy = msg;
        if (!m_tasks.RunBounded(kMaxNotifyTasks, [dev, copy] { dev->handleAlarmNotify(copy); }))
            dev->handleAlarmNotify(msg);
    } else {
        log::Debugf("%s dev:%s,invalid cmdType,body:%s", tagp, msg.Username.c_str(), bodyPrefix(msg.Body).c_str());
    }
}

void deviceManager::handleInvite(sip::Service &svc, sip::IncomingRequestMsg &msg)
{
    auto dev = findDevice(msg.Username, false);
    // An unknown device's call is refused at once, which frees its
    // transaction: a burst of calls from unknown ids must not fill the table.
    if (!dev) answer(svc, msg, 404);
    if (!dev) {
        if (MayLogUnauthenticated("[sipHandleInviteReq]"))
            log::Warnf("%s dev:%s,err:%s, body:%s", "[sipHandleInviteReq]", LogField(msg.Username, 64).c_str(),
                       global::ErrDeviceNotExist.c_str(), bodyPrefix(msg.Body).c_str());
        return;
    }
    // A call is the device's only when it comes from the address the device
    // registered from (the port may differ: over TCP a call can come on a
    // connection of its own).
    if (!dev->sourceIpMatches(msg.EndpointIp)) {
        log::Warnf("%s dev:%s,did:%lld,cid:%lld,invite from %s is not the device's address, declined",
                   "[sipHandleInviteReq]", msg.Username.c_str(), sll(msg.Did), sll(msg.Cid), msg.EndpointIp.c_str());
        svc.SendCallTerminate(msg.Did, msg.Cid);
        return;
    }
    dev->handleInviteReq(svc, msg);
}

void deviceManager::handleBye(sip::IncomingRequestMsg &msg)
{
    if (m_devices.Any([&](const std::shared_ptr<gbDeviceImpl> &d) { return d->handleByeReq(msg.Did, msg.Cid); }))
        return;
    log::Debugf("%s ignore BYE,Not found match media session,did:%lld,cid:%lld", "[deviceManager]handleBYEMessage",
                sll(msg.Did), sll(msg.Cid));
}

// ------------------------------------------------------------------ timers

void deviceManager::onTimerCheckDeviceStatus()
{
    std::map<sip::Service *, int64_t> counts;
    std::vector<std::shared_ptr<gbDeviceImpl>> dropped, resubscribe, realarm;
    size_t left;
    int64_t now = this->now();
    const int64_t timeout = gbDeviceImpl::DeviceTimeout();
    // Shard by shard: a registration waits for at most one shard's part.
    dropped = m_devices.Sweep([&](const std::shared_ptr<gbDeviceImpl> &d) {
        const gbDeviceImpl::StatusCheck c = d->statusAt(now, timeout);
        if (!c.online) return false;
        for (auto &l : m_listeners)
            if (l.port == c.port) {
                ++counts[l.udp];
                break;
            }
        if (c.resubscribe) resubscribe.push_back(d);
        if (c.realarm) realarm.push_back(d);
        return true;
    });
    left = m_devices.Size();
    writeServiceInfoToRedis(counts);
    std::string per;
    for (auto &l : m_listeners) per += svc::Sprintf("port%lld:%lld;", sll(l.port), sll(counts[l.udp]));
    log::Infof("Statistics[device],online:%zu(%s),offline:%zu", left, per.c_str(), dropped.size());
    if (!dropped.empty()) {
        uint64_t tag = fw::NewTag();
        for (auto &d : dropped) {
            d->uninit(tag);
            log::Infof("tag:%llu,delete offline dev:%s", ull(tag), d->id().c_str());
        }
    }
    // A renewal the full queue refuses stays due and is tried next pass.
    for (auto &d : resubscribe) {
        uint64_t tag = fw::NewTag();
        if (!m_tasks.TryRun([d, tag] { d->subscribeCatalog(tag); })) break;
    }
    for (auto &d : realarm) {
        uint64_t tag = fw::NewTag();
        if (!m_tasks.TryRun([d, tag] { d->subscribeAlarm(tag); })) break;
    }
}

void deviceManager::writeServiceInfoToRedis(const std::map<sip::Service *, int64_t> &counts)
{
    auto *r = client::GetRedisClient();
    if (!r) return;
    for (auto &l : m_listeners) {
        auto it = counts.find(l.udp);
        Error err = r->ReportServerInfo(client::GatewayRecordKey(l.address, l.port),
                                        client::MakeServerInfo(l.port, it == counts.end() ? 0 : it->second));
        if (err.failed()) log::Warnf("GB28181 report server info failed, %s", err.c_str());
    }
}

void deviceManager::onTimerSyncDeviceCatalog()
{
    uint64_t tag = fw::NewTag();
    log::Debugf("%s tag:%llu,start", "[deviceManager]onTimerSyncDeviceCatalog", ull(tag));
    std::vector<std::shared_ptr<gbDeviceImpl>> all = m_devices.Snapshot();
    for (auto &d : all) {
        if (m_stopped) break;
        d->queryCatalog(tag);
    }
    log::Debugf("%s tag:%llu,finish", "[deviceManager]onTimerSyncDeviceCatalog", ull(tag));
}

void deviceManager::onTimerPrintSipStats()
{
    std::string text;
    for (auto &l : m_listeners) {
        for (auto [kind, svc] : {std::pair<const char *, sip::Service *>{"udp", l.udp}, {"tcp", l.tcp}}) {
            sip::Statistics s = svc->GetStatistics();
            text += svc::Sprintf("%s:%lld->inmemory=(tr:%llu,reg:%llu,call:%llu,pub:%llu,sub:%llu,insub:%llu),"
                                 "average=(tr:%f,reg:%f,call:%f,pub:%f,sub:%f,insub:%f);",
                                 kind, sll(l.port), ull(s.AllocatedTransactions), ull(s.AllocatedRegistrations),
                                 ull(s.AllocatedCalls), ull(s.AllocatedPublications), ull(s.AllocatedSubscriptions),
                                 ull(s.AllocatedInsubscriptions), s.AverageTransactions, s.AverageReigstrations,
                                 s.AverageCalls, s.AveragePublications, s.AverageSubscriptions,
                                 s.AverageInsubscriptions);
        }
    }
    log::Infof("Statistics[sip](%s)", text.c_str());
}

void deviceManager::listForMedia(std::shared_ptr<gbDeviceImpl> d)
{
    std::lock_guard lk(m_mediaListMtx);
    const gbDeviceImpl *key = d.get();
    m_mediaList.emplace(key, std::move(d));
}

std::vector<std::shared_ptr<gbDeviceImpl>> deviceManager::mediaDevices()
{
    std::vector<std::shared_ptr<gbDeviceImpl>> listed;
    std::lock_guard lk(m_mediaListMtx);
    listed.reserve(m_mediaList.size());
    for (auto &kv : m_mediaList) listed.push_back(kv.second);
    return listed;
}

void deviceManager::onTimerMedia()
{
    std::vector<const gbDeviceImpl *> idle;
    for (auto &d : mediaDevices())
        if (!d->checkMediaSessions()) idle.push_back(d.get());
    if (idle.empty()) return;
    // A device that got a session again since its check stays listed.
    std::lock_guard lk(m_mediaListMtx);
    for (const gbDeviceImpl *d : idle) {
        auto it = m_mediaList.find(d);
        if (it != m_mediaList.end() && !it->second->mediaListed()) m_mediaList.erase(it);
    }
}

void deviceManager::onTimerSipOptimizer()
{
    std::map<sip::Service *, int64_t> taken;
    {
        std::lock_guard lk(m_optMtx);
        if (m_keepalives.empty()) return;
        taken.swap(m_keepalives);
    }
    std::string text;
    int64_t sum = 0;
    for (auto &[svc, n] : taken) {
        svc->SetSipMaxMessageToRead(n);
        text += svc::Sprintf("sipSvr:%p,msgNum:%lld;", static_cast<void *>(svc), sll(n));
        sum += n;
    }
    log::Infof("Statistics[SipOptimizer]=>[%lld](%s)", sll(sum), text.c_str());
}

// ------------------------------------------------------------------ factories

std::shared_ptr<fw::DeviceDriver> NewDeviceManager() { return std::make_shared<deviceManager>(DriverOptions{}); }

namespace {
class TestHandle : public DeviceManagerForTest {
public:
    explicit TestHandle(DriverOptions o) : m(std::make_shared<deviceManager>(std::move(o))) {}
    ~TestHandle() override { m->Stop(); }
    std::shared_ptr<fw::DeviceDriver> Driver() override { return m; }
    void Stop() override { m->Stop(); }
    size_t DeviceCount() override { return m->DeviceCount(); }
    bool TryRunTaskForTest(std::function<void()> fn) override { return m->setups().TryRun(std::move(fn)); }
    size_t SetUpsPending() override { return m->setUpsPending(); }
    bool RunPeerTaskForTest(std::function<void()> fn) override { return m->runPeerTask(std::move(fn)); }
    size_t RegistryChecksInFlight() override { return m->registryChecksInFlight(); }
    std::shared_ptr<deviceManager> m;
};
}  // namespace

std::unique_ptr<DeviceManagerForTest> NewDeviceManagerForTest(DriverOptions options)
{
    return std::make_unique<TestHandle>(std::move(options));
}

}  // namespace gb28181
