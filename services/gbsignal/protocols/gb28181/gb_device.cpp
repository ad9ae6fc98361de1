/*
 * Carries one registered device from set-up to logout. initTask loads the channels from the
 * registry, then runs DeviceInfo, two subscriptions and the catalogue query as a chain of
 * callbacks ending in sendLogin. Login sets m_sentLogined, which the DeviceInfo and catalogue
 * answers check before they announce a change. Device data and channels are kept under the device
 * lock, calls in m_sessions under m_mediaMtx. Both locks are held just to copy or change state;
 * requests and notices go out afterwards, from copies. Channels come from the registry or
 * configuration requests, and the catalogue merely updates them.
 */
#include "gb_device.h"
#include "gbsignal/utils/log_ints.h"
#include "gbsignal/utils/utils.h"

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>
#include <future>

#include "gbsignal/config/config.h"
#include "gbsignal/service/framework/client/fleetreg_client.h"
#include "gbsignal/service/framework/client/redis_client.h"
#include "log/log.h"
#include "record_query.h"

namespace gb28181 {

namespace log = svc::log;
namespace global = gbsignal::global;
namespace client = gbsignal::client;
using svc::Error;

namespace {

using gbsignal::utils::ull;
using gbsignal::utils::sll;
// Each channel is announced with the same three abilities, whatever the device reports. The static
// list is built once, on first use, which the language makes safe between threads.
const std::vector<std::string> &abilities()
{
    static const std::vector<std::string> a = {"ptz", "localstorage", "talk"};
    return a;
}
gbsignal::config::ServiceConfig &cfg() { return gbsignal::config::GetConfig(); }
std::string sipId()
{
    std::shared_lock lk(cfg().lock);
    return cfg().GBSip.SipId;
}
bool billing()
{
    std::shared_lock lk(cfg().lock);
    return cfg().GBoptionFunc.SupportBilling;
}
// In seconds, like the keepalive times it is compared with. A zero taken as it stands would turn a
// device offline one second after its last keepalive, hence the default for zero and below.
int64_t deviceTimeout()
{
    std::shared_lock lk(cfg().lock);
    int64_t t = cfg().GBOptionParam.DeviceStatusTimeout;
    return t > 0 ? t : gbsignal::config::kDefaultDeviceStatusTimeout;
}
int64_t requestTimeout()
{
    std::shared_lock lk(cfg().lock);
    int64_t t = cfg().GBOptionParam.RequestTimeout;
    return t > 0 ? t : gbsignal::config::kDefaultRequestTimeout;
}
int64_t mediaTimeout()
{
    std::shared_lock lk(cfg().lock);
    int64_t t = cfg().GBOptionParam.MediaSessionTimeout;
    return t > 0 ? t : gbsignal::config::kDefaultMediaSessionTimeout;
}

// The name is passed apart from the channel because parseCatalog announces the name in the answer
// before it stores that name in the channel.
client::ChannelStatelItem stateItem(const gbVideoChannel &c, const std::string &name)
{
    return {c.index, c.status, name, abilities()};
}

}  // namespace

// ------------------------------------------------------------------ helpers

gbVideoChannel NewChannel(int64_t index, const std::string &id, const std::string &deviceId)
{
    gbVideoChannel c;
    c.index = index;
    c.id = id;
    // The id stands in for the name until a catalogue answer or notice brings one.
    c.name = id;
    // An id of "disable" marks a channel switched off in the configuration. Any other channel
    // starts offline and turns online when the device says so.
    c.status = id == "disable" ? kChannelDisabled : kChannelOffline;
    c.audioID = deviceId;
    return c;
}

// Reads digits 11 to 13 of the id, the type code: 111 is a DVR, 118 an NVR, anything else an IPC.
// 34020000001180000001 has 118 there and gives NVR. The length check also keeps id[12] in range.
std::string DevTypeFromId(const std::string &id)
{
    if (id.size() >= 13 && id.compare(10, 2, "11") == 0) {
        if (id[12] == '1') return "DVR";
        if (id[12] == '8') return "NVR";
    }
    return "IPC";
}

// Tells whether the set of channels, or which of them are disabled, differs; online against
// offline does not count. Stored {1 online, 2 offline} against {1 offline, 2 online} is unchanged,
// while 2 turning disabled is a change. The callers build `current` from the channel table, so its
// indexes are unique, and with equal sizes finding each of them also proves that no stored channel
// is gone.
bool ConfiguredSetChanged(const std::vector<global::ChannelIDStatusPair> &stored,
                          const std::vector<global::ChannelIDStatusPair> &current)
{
    if (stored.size() != current.size()) return true;
    for (auto &c : current) {
        auto it = std::find_if(stored.begin(), stored.end(),
                               [&](const global::ChannelIDStatusPair &s) { return s.channel_id == c.channel_id; });
        if (it == stored.end()) return true;
        bool same = it->channel_state == c.channel_state ||
                    (it->channel_state != kChannelDisabled && c.channel_state != kChannelDisabled);
        if (!same) return true;
    }
    return false;
}

// Returns false for a message from another device, which leaves the waiter open for the right one,
// and for a second or late answer. The first accepted body is the one Wait hands out.
bool ResponseWaiter::Done(const std::string &sender, std::string body)
{
    if (sender != m_deviceId) return false;
    {
        std::lock_guard lk(m_mtx);
        if (m_done) return false;
        m_done = true;
        m_body = std::move(body);
    }
    m_cv.notify_all();
    return true;
}

// Hands the gathered catalogue to `fn` when it is complete or has been idle too long. Whoever sets
// m_done under the lock also takes m_then, so Append and the timer cannot both call it. Wait
// closes a session without calling m_then, so a session should be used with Then or with Wait, not
// both.
void CatalogSession::Then(sip::Deadlines &deadlines, std::chrono::milliseconds idle, Fn fn)
{
    manscdp::CatalogResp acc;
    bool done;
    {
        std::lock_guard lk(m_mtx);
        done = m_done;
        if (!done) {
            // The idle time starts here, not when the session was made, so the time the query took
            // to send is not counted.
            m_last = std::chrono::steady_clock::now();
            m_then = std::move(fn);
        } else {
            acc = m_acc;
        }
    }
    if (done) return fn(std::move(acc));  // complete before anyone asked
    checkIdle(deadlines, idle);
}

// Runs once from Then and again from each timer. With an idle time of 3000 ms, a start at 0 and a
// part at 2000, the timer at 3000 finds the end moved to 5000 and sets itself for then. Parts need
// not touch the timer; they just move m_last.
void CatalogSession::checkIdle(sip::Deadlines &deadlines, std::chrono::milliseconds idle)
{
    Fn then;
    manscdp::CatalogResp acc;
    std::chrono::steady_clock::time_point due;
    {
        std::lock_guard lk(m_mtx);
        if (m_done) return;
        due = m_last + idle;
        if (std::chrono::steady_clock::now() >= due) {
            m_done = true;
            log::Infof("tag:%llu,catalog sess timeout,sum:%lld,recv:%zu", ull(m_tag), sll(m_acc.SumNum),
                       m_acc.Items.size());
            then = std::move(m_then);
            acc = m_acc;
        }
    }
    if (then) return then(std::move(acc));
    // A part came meanwhile: idle counts from it.
    auto self = shared_from_this();
    // The captured `self` keeps the session alive until the timer runs. `deadlines` is held by
    // reference and has to outlive its timers.
    if (!deadlines.At(due, [self, &deadlines, idle] { self->checkIdle(deadlines, idle); })) {
        // Shutting down: what was gathered is all there is.
        {
            std::lock_guard lk(m_mtx);
            // The lock was free while the timer was refused, so Append may have completed the
            // session and called the function already.
            if (m_done) return;
            m_done = true;
            then = std::move(m_then);
            acc = m_acc;
        }
        if (then) then(std::move(acc));
    }
}

Error ResponseWaiter::Wait(std::chrono::milliseconds timeout, std::string *body)
{
    std::unique_lock lk(m_mtx);
    // The predicate covers an answer that came before this wait began as well as wake-ups without
    // an answer.
    if (!m_cv.wait_for(lk, timeout, [this] { return m_done; })) {
        m_done = true;  // a late answer finds it closed
        return global::ErrRequestTimeout;
    }
    *body = m_body;
    return {};
}

// Adds one part of a split answer. With SumNum 5 and parts of 2, 2 and 1 items, the count goes 2,
// 4, 5 and the third part completes it; a SumNum of 0 completes at once. False means the session
// was already closed, and handleCatalogResp then treats the part as an answer nobody waits for.
bool CatalogSession::Append(const manscdp::CatalogResp &part)
{
    bool complete;
    Fn then;
    manscdp::CatalogResp acc;
    {
        std::lock_guard lk(m_mtx);
        if (m_done) return false;
        m_acc.Common = part.Common;
        // The total is taken from the latest part, so the count below is compared with what the
        // device said last.
        m_acc.SumNum = part.SumNum;
        for (auto &i : part.Items) {
            // Bounds the memory one answer can take. Items past the bound are dropped, and if the
            // device announced more than that, the session ends by idle time instead of by count.
            if (m_acc.Items.size() >= manscdp::kMaxItems) break;
            m_acc.Items.push_back(i);
        }
        m_last = std::chrono::steady_clock::now();
        complete = static_cast<int64_t>(m_acc.Items.size()) >= m_acc.SumNum;
        if (complete) {
            m_done = true;
            log::Debugf("tag:%llu,sess:%llu,catalog sum:%lld received finished", ull(m_tag), ull(part.Common.SN),
                       sll(m_acc.SumNum));
            then = std::move(m_then);
            // The copy is made just for a waiting function. Wait reads m_acc itself, and a Then
            // that comes later finds m_done and copies it there.
            if (then) acc = m_acc;
        } else {
            log::Debugf("tag:%llu,sessID:%llu,catalog sum:%lld,continue to receive[%zu]", ull(m_tag),
                        ull(part.Common.SN), sll(m_acc.SumNum), m_acc.Items.size());
        }
    }
    m_cv.notify_all();
    // Called after the lock is released and on the thread that brought the part, which may be a
    // SIP transport thread, so the function must be short.
    if (then) then(std::move(acc));
    return true;
}

// Blocks until the catalogue is complete or no part has come for `idle`, and returns what there
// is, possibly nothing. The lock is free during the wait, so Append can move m_last; a time-out
// that finds it moved goes round again with the later deadline.
manscdp::CatalogResp CatalogSession::Wait(std::chrono::milliseconds idle)
{
    std::unique_lock lk(m_mtx);
    m_last = std::chrono::steady_clock::now();
    while (!m_done) {
        auto deadline = m_last + idle;
        if (m_cv.wait_until(lk, deadline, [this] { return m_done; })) break;
        if (std::chrono::steady_clock::now() >= m_last + idle) {
            m_done = true;
            log::Infof("tag:%llu,catalog sess timeout,sum:%lld,recv:%zu", ull(m_tag), sll(m_acc.SumNum),
                       m_acc.Items.size());
        }
    }
    return m_acc;
}

// ------------------------------------------------------------------ lifecycle

void gbDeviceImpl::initDevice(uint64_t tag, const fw::DeviceInfo &info, sip::Service *svc,
                              const std::string &contactIp, int64_t contactPort)
{
    // The fields below are written without the device lock, so this has to run before other
    // threads can reach the device.
    std::string lan;
    {
        // The scope ends before sipId() is called further down, because that takes the same lock
        // and one thread must not hold a shared lock twice.
        std::shared_lock lk(cfg().lock);
        lan = cfg().NetworkInfo.LanAddr;
    }
    m_id = info.DeviceID;
    m_sipSvr = svc;
    m_mediaSvr = svc;
    m_localSip = {sipId(), lan, svc ? svc->GetListenPort() : 0};
    m_contactIp = contactIp;
    m_contactPort = contactPort;
    Info = info;
    // The device's id serves as its name until handleDeviceInfo or a catalogue notice brings a
    // real one.
    Info.DeviceName = info.DeviceID;
    Info.DevType = DevTypeFromId(info.DeviceID);
    Info.AccessProtocol = fw::kAccessProtocolGB28181;
    // A fresh device counts as just heard from, so the online check does not drop it before its
    // first keepalive. The 120 second gap in queryCatalog starts here too.
    m_latestKeepaliveTime = m_latestQueryCatalogTime = m_mgr.now();
    // Decides later which media address setupStream offers: the inner one for LAN, the outer one
    // for WAN.
    m_networkType = m_mgr.cidr().CheckContains(info.DeviceIP) ? "LAN" : "WAN";
}

// The order matters: the registry's channels must be in the table before the catalogue answer,
// since parseCatalog updates known channels and ignores others. The registry call blocks this
// thread; the steps after it run from callbacks. A failed DeviceInfo query or catalogue
// subscription is logged and the chain goes on, so the login still follows. setUpBegun is matched
// by setUpEnded in queryCatalogThenLogin.
void gbDeviceImpl::initTask(uint64_t tag)
{
    m_mgr.setUpBegun();
    createChannelByFLEETREG(tag);
    // Each callback holds `self`, which keeps the device alive through the chain even if it leaves
    // the device table meanwhile.
    auto self = shared_from_this();
    queryDeviceInfo(tag, [self, tag] {
        self->subscribeAlarm(tag, [self, tag] {
            self->subscribeCatalog(tag, [self, tag] { self->queryCatalogThenLogin(tag); });
        });
    });
}

// The logout notice and the removal of the record run on the caller's thread, in that order.
// Ending the calls means a SIP request for each, so that goes to the task pool, where `self` keeps
// the device alive until it is done.
void gbDeviceImpl::uninit(uint64_t tag)
{
    NotifyLogout(tag);
    DeleteDeviceFromRedis(tag, getDeviceInfo());
    auto self = shared_from_this();
    m_mgr.tasks().Run([self, tag] { self->closeAllMediaSession(tag); });
}

// Returns a copy, so the caller can read it without the lock while messages go on changing the
// original.
fw::DeviceInfo gbDeviceImpl::getDeviceInfo() const
{
    RLock();
    fw::DeviceInfo i = Info;
    RUnlock();
    return i;
}

int64_t gbDeviceImpl::DeviceTimeout() { return deviceTimeout(); }

// Copies what it needs under one lock and works it out afterwards. With a timeout of 60 and the
// last keepalive at 100, the device is online at 160 and offline at 161. With subscriptions of
// 3600 seconds, renewal is due 2400 seconds after the last attempt, and not before the login was
// sent.
gbDeviceImpl::StatusCheck gbDeviceImpl::statusAt(int64_t now, int64_t timeout) const
{
    StatusCheck c;
    const int64_t exp = m_mgr.options().subscribe_expires;
    RLock();
    const int64_t last = m_latestKeepaliveTime, port = m_localSip.Port, at = m_subscribedAt,
                  alarm_at = m_alarmSubscribedAt;
    const bool logined = m_sentLogined;
    sip::Service *svc = m_sipSvr;
    RUnlock();
    c.online = now - last <= timeout;
    // The port the service really listens on wins over the one noted at registration, which serves
    // when there is no service.
    c.port = svc ? svc->GetListenPort() : port;
    // Both subscriptions are renewed at two thirds of their lifetime; a
    // failed one is retried then too.
    c.resubscribe = logined && now - at >= exp * 2 / 3;
    c.realarm = logined && now - alarm_at >= exp * 2 / 3;
    return c;
}

// An empty address matches nothing, not even a device whose own address is still empty.
bool gbDeviceImpl::sourceIpMatches(const std::string &ip) const
{
    RLock();
    bool same = !ip.empty() && Info.DeviceIP == ip;
    RUnlock();
    return same;
}

bool gbDeviceImpl::sourceMatches(const std::string &ip, int64_t port) const
{
    RLock();
    bool same = Info.DeviceIP == ip && Info.DevicePort == port;
    RUnlock();
    return same;
}

// An incomplete address is ignored as a whole and does not count as a sign of life either. This
// differs from handleHeartbeat, which takes the address and the port separately and refreshes the
// keepalive time in any case.
void gbDeviceImpl::updateDeviceAddr(uint64_t tag, const std::string &ip, int64_t port)
{
    if (ip.empty() || port == 0) {
        log::Warnf("tag:%llu,dev:%s,peer addr invalid", ull(tag), m_id.c_str());
        return;
    }
    Lock();
    bool changed = Info.DeviceIP != ip || Info.DevicePort != port;
    Info.DeviceIP = ip;
    Info.DevicePort = port;
    m_latestKeepaliveTime = m_mgr.now();
    Unlock();
    if (changed) log::Infof("tag:%llu,dev:%s addr changed", ull(tag), m_id.c_str());
}

// For a device that registers again. An empty transport mode keeps the one already known, and the
// service is replaced because later requests to the device go out through m_sipSvr.
// updateDeviceAddr takes the lock itself, so it is called before Lock().
void gbDeviceImpl::updateDeviceInfo(uint64_t tag, const fw::DeviceInfo &info, sip::Service *svc)
{
    updateDeviceAddr(tag, info.DeviceIP, info.DevicePort);
    Lock();
    if (!info.StreamTransportMode.empty()) Info.StreamTransportMode = info.StreamTransportMode;
    m_sipSvr = svc;
    std::string mode = Info.StreamTransportMode;
    Unlock();
    // Queued rather than awaited. The callback holds copies of the tag and id instead of the
    // device, which may be gone when the write finishes.
    if (auto *r = client::GetRedisClient())
        r->QueueUpdateDevice(m_id, [tag, id = m_id](const Error &err) {
            if (err.failed())
                log::Warnf("%s tag:%llu,dev:%s update fail:%s to redis", "[updateDeviceInfo]", ull(tag), id.c_str(),
                           err.c_str());
        });
    log::Debugf("%s tag:%llu,streamTransportMode:%s ok", "[updateDeviceInfo]", ull(tag), mode.c_str());
}

// Takes over a new address or port from the message's sender, so requests keep reaching a device
// whose address has changed. A missing half is skipped and logged, while the other half and the
// keepalive time are still updated.
void gbDeviceImpl::handleHeartbeat(const sip::IncomingRequestMsg &msg)
{
    bool invalid = msg.EndpointIp.empty() || msg.EndpointPort == 0;
    bool changed = false;
    Lock();
    if (!msg.EndpointIp.empty() && msg.EndpointIp != Info.DeviceIP) {
        Info.DeviceIP = msg.EndpointIp;
        // The new address may lie in another network, and the next call must be offered the media
        // address that fits it.
        m_networkType = m_mgr.cidr().CheckContains(msg.EndpointIp) ? "LAN" : "WAN";
        changed = true;
    }
    if (msg.EndpointPort != 0 && msg.EndpointPort != Info.DevicePort) {
        Info.DevicePort = msg.EndpointPort;
        changed = true;
    }
    m_latestKeepaliveTime = m_mgr.now();
    Unlock();
    if (invalid)
        log::Warnf("%s,dev:%s,peer addr[%s:%lld] invalid", "[handleHeartbeat]", m_id.c_str(), msg.EndpointIp.c_str(),
                   sll(msg.EndpointPort));
    else if (changed)
        log::Infof("%s,dev:%s addr[%s:%lld] changed", "[handleHeartbeat]", m_id.c_str(), msg.EndpointIp.c_str(),
                   sll(msg.EndpointPort));
    if (auto *r = client::GetRedisClient())
        r->QueueUpdateDevice(m_id, [id = m_id](const Error &err) {
            if (err.failed()) log::Warnf("%s,dev:%s update fail:%s to redis", "[handleHeartbeat]", id.c_str(), err.c_str());
        });
}

// ------------------------------------------------------------------ requests

namespace {
// A MESSAGE body as it goes on the wire (GBK; the text itself when it has
// no GBK form).
std::string messageWire(uint64_t tag, const std::string &body)
{
    log::Debugf("tag:%llu,send MESSAGE,body:%s", ull(tag), body.c_str());
    std::string wire;
    Error conv = manscdp::EncodeGBK(body, &wire);
    if (conv.failed()) {
        log::Warnf("tag:%llu,transcode.Encode.GBK fail:%s", ull(tag), conv.c_str());
        wire = body;
    }
    return wire;
}
}  // namespace

// Fills all three from one locked read, so the address and the service belong together. False
// means there is no service; `local` and `peer` are filled even then.
bool gbDeviceImpl::sipTarget(sip::LocalSip *local, sip::EndpointSip *peer, sip::Service **svc) const
{
    RLock();
    *peer = sip::EndpointSip{Info.DevicePort, Info.DeviceIP, m_id};
    *local = m_localSip;
    *svc = m_sipSvr;
    RUnlock();
    return *svc != nullptr;
}

// `done` gets an error for a failed send and for any status other than 200. Without a service it
// is called at once on this thread, before the function returns, so the caller must hold no lock
// that `done` needs.
void gbDeviceImpl::sendMESSAGE(uint64_t tag, const std::string &body, std::function<void(Error)> done)
{
    std::string wire = messageWire(tag, body);
    sip::LocalSip local;
    sip::EndpointSip peer;
    sip::Service *svc;
    if (!sipTarget(&local, &peer, &svc)) return done(Error::New("no SIP service"));
    svc->SendMessageRequestThen(local, peer, wire, [done](sip::SendStatusResult r) {
        if (r.err.failed()) return done(r.err);
        if (r.status != 200) return done(svc::Errorf("peer respond status:%lld", sll(r.status)));
        done({});
    });
}

// With waitAnswer false the status is not looked at, and success means just that the request was
// sent. With true the calling thread blocks until the outcome is known, and a status other than
// 200 is an error.
Error gbDeviceImpl::sendMESSAGE(uint64_t tag, const std::string &body, bool waitAnswer)
{
    std::string wire = messageWire(tag, body);
    sip::LocalSip local;
    sip::EndpointSip peer;
    sip::Service *svc;
    if (!sipTarget(&local, &peer, &svc)) return Error::New("no SIP service");
    auto r = svc->SendMessageRequest(local, peer, wire, waitAnswer);
    if (r.err.failed()) return r.err;
    if (waitAnswer && r.status != 200) return svc::Errorf("peer respond status:%lld", sll(r.status));
    return {};
}

// `next` runs once the outcome of the request is known, good or bad. The information itself comes
// later in a message of its own, through handleDeviceInfo, so `next` must not count on it.
void gbDeviceImpl::queryDeviceInfo(uint64_t tag, Next next)
{
    uint64_t sn = fw::NewTag();
    sendMESSAGE(tag, manscdp::EncodeDeviceInfoReq(sn, m_id), [tag, sn, next](Error err) {
        if (err.failed())
            log::Warnf("%s tag:%llu,msgSN:%llu,send MESSAGE fail:%s", "[gbDeviceImpl]queryDeviceInfo", ull(tag),
                       ull(sn), err.c_str());
        else
            log::Debugf("%s tag:%llu,msgSN:%llu send MESSAGE ok", "[gbDeviceImpl]queryDeviceInfo", ull(tag), ull(sn));
        next();
    });
}

// `parsed` spares a second parse when the caller has already read the body; with null the body is
// decoded here.
void gbDeviceImpl::handleDeviceInfo(const sip::IncomingRequestMsg &msg, const manscdp::ParsedBody *parsed)
{
    manscdp::DeviceInfoResp r;
    Error err = parsed ? manscdp::DecodeDeviceInfoResp(*parsed, &r) : manscdp::DecodeDeviceInfoResp(msg.Body, &r);
    if (err.failed()) {
        log::Warnf("%s dev:%s unmarshal [%s] fail:%s", "[gbDeviceImpl]handleDeviceInfo", m_id.c_str(),
                   gbsignal::utils::LogField(msg.Body, gbsignal::utils::kLoggedBodyPrefix).c_str(), err.c_str());
        return;
    }
    std::string vendor = r.Manufacturer;
    // The lambda takes an unsigned char because tolower is undefined for negative values, which
    // bytes outside ASCII would give where char is signed.
    std::transform(vendor.begin(), vendor.end(), vendor.begin(), [](unsigned char c) { return std::tolower(c); });
    Lock();
    Info.Vendor = vendor;
    Info.Firmware = r.Firmware;
    Info.Model = r.Model;
    // An empty name in the answer does not wipe the known one.
    bool changed = !r.DeviceName.empty() && r.DeviceName != Info.DeviceName;
    if (changed) Info.DeviceName = r.DeviceName;
    if (Info.DeviceName.empty()) Info.DeviceName = m_id;
    bool logined = m_sentLogined;
    Unlock();
    // Sent after Unlock, and just for a device already announced; before the login the new name is
    // merely kept.
    if (changed && logined) NotifyDeviceNameChanged(r.Common.SN);
    log::Debugf("%s tag:%llu,dev:%s,name:%s,vendor:%s", "[gbDeviceImpl]handleDeviceInfo", ull(r.Common.SN),
               m_id.c_str(), r.DeviceName.c_str(), r.Manufacturer.c_str());
}

// Ends in exactly one login step, whether the query fails to go out, the catalogue completes or
// the device stays silent. An answer is parsed first, so the login already shows the channels'
// states.
void gbDeviceImpl::queryCatalogThenLogin(uint64_t tag)
{
    uint64_t sn = fw::NewTag();
    auto self = shared_from_this();
    // The login (and the answer's channels) on a set-up worker: registry,
    // MQ and Redis calls stay off the SIP threads.
    auto login = [self, tag](std::function<void()> before) {
        self->m_mgr.setups().RunNext([self, tag, before] {
            if (before) before();
            // One unregistered or replaced meanwhile has had its logout:
            // a login must not follow it.
            if (self->m_mgr.findDevice(self->m_id, false) == self)
                self->sendLogin(tag);
            else
                log::Infof("%s tag:%llu,dev:%s gone before its login", "[gbDeviceImpl]queryCatalogAndSendLogin",
                           ull(tag), self->m_id.c_str());
        });
        // Counts the set-up as over once the login is handed to the pool, not once it has run.
        self->m_mgr.setUpEnded();
    };
    auto session = std::make_shared<CatalogSession>(m_id, tag);
    // Filed before the query goes out; a device can answer quickly, and an answer without a
    // session would be handled as one nobody asked for.
    Error err = m_mgr.addCatalogSession(sn, session);
    // Does not wait for the 200: the catalogue answer is what counts, and the session's idle time
    // covers a device that stays silent.
    if (err.ok()) err = sendMESSAGE(tag, manscdp::EncodeCatalogReq(sn, m_id), false);
    if (err.failed()) {
        m_mgr.dropCatalogSession(sn);
        log::Warnf("%s tag:%llu,msgSN:%llu,send MESSAGE fail:%s", "[gbDeviceImpl]queryCatalogAndSendLogin", ull(tag),
                   ull(sn), err.c_str());
        return login(nullptr);
    }
    log::Debugf("tag:%llu,megsn:%llu,query catalog success and wait for response", ull(tag), ull(sn));
    // This function can run on the SIP thread inside Append or on the timer's, so it just passes
    // the answer on to the set-up pool.
    session->Then(m_mgr.deadlines(), m_mgr.options().catalog_idle, [self, tag, sn, login](manscdp::CatalogResp answer) {
        login([self, tag, sn, answer = std::move(answer)] {
            self->m_mgr.dropCatalogSession(sn);
            // Each accepted part fills Common, so an empty CmdType means that no part came at all.
            // A device that answers with zero channels is not taken for a silent one.
            if (answer.Items.empty() && answer.SumNum == 0 && answer.Common.CmdType.empty())
                log::Warnf("tag:%llu,msgsn:%llu,wait for catalog response fail:%s", ull(tag), ull(sn), "no answer");
            else
                self->parseCatalog(tag, answer);
        });
    });
}

void gbDeviceImpl::sendLogin(uint64_t tag)
{
    std::vector<client::LoginChannel> login;
    std::vector<global::ChannelIDStatusPair> pairs;
    Lock();
    // Set under the same lock that reads the channels. parseCatalog swaps its table and reads this
    // flag under that lock too, so its change is either in the list below or announced by
    // parseCatalog itself.
    m_sentLogined = true;
    // Each channel as far as it is known: a device that never answered the
    // catalogue query has told nothing about its channels, so they are not
    // announced online (a catalogue notice or a later query sets them).
    for (auto &[idx, c] : m_channels) {
        login.push_back({c.index, c.name, c.status, abilities()});
        pairs.push_back({c.index, c.status});
    }
    Unlock();
    NotifyLogin(tag, login);
    // The stored channels must be read before QueueDeviceToRedis replaces the record below;
    // afterwards the comparison would find no difference. If the read fails, no notice is sent.
    if (billing()) {
        client::RedisChannelInfo stored;
        auto *r = client::GetRedisClient();
        Error e = r ? r->GetChannelInfo(m_id, stored) : Error::New("redis client nil");
        if (e.failed())
            log::Warnf("%s tag:%llu,get channels info fail:%s from redis", "[queryCatalogAndSendLogin]", ull(tag),
                       e.c_str());
        else if (ConfiguredSetChanged(stored.Channels, pairs)) {
            if (auto *mq = client::GetMqSender()) mq->SendConfiguredStateNotice(tag, m_id, pairs);
        }
    }
    // The set-up worker goes on at once; the line follows the write, so one
    // who reads it finds the record stored.
    QueueDeviceToRedis(tag, pairs, [tag, id = m_id] {
        log::Infof("%s tag:%llu,dev:%s send login ok", "[gbDeviceImpl]queryCatalogAndSendLogin", ull(tag), id.c_str());
    });
}

// Asks at most once in 120 seconds and not before the login: after a query at 1000, a call at 1119
// is skipped and one at 1120 asks. Test and time stamp share one lock, so two threads cannot both
// pass. A failed send keeps the stamp. No session is filed, so the answer goes through the second
// half of handleCatalogResp.
void gbDeviceImpl::queryCatalog(uint64_t tag)
{
    Lock();
    int64_t now = m_mgr.now();
    bool skip = !m_sentLogined || now - m_latestQueryCatalogTime < 120;
    if (!skip) m_latestQueryCatalogTime = now;
    Unlock();
    if (skip) return;
    uint64_t sn = fw::NewTag();
    Error err = sendMESSAGE(tag, manscdp::EncodeCatalogReq(sn, m_id), true);
    if (err.failed())
        log::Warnf("%s tag:%llu,msgSN:%llu,send MESSAGE fail:%s", "[gbDeviceImpl]queryCatalog", ull(tag), ull(sn),
                   err.c_str());
    else
        log::Debugf("%s tag:%llu,msgSN:%llu send MESSAGE ok", "[gbDeviceImpl]queryCatalog", ull(tag), ull(sn));
}

// Turns a callback step into a blocking call. The step must call its function exactly once:
// without the call this waits forever, and a second set_value throws. It must not run on a thread
// the step needs for its answer.
void WaitForStep(const std::function<void(gbDeviceImpl::Next)> &step)
{
    // Shared with the callback, so the promise still exists while set_value finishes, even if the
    // waiting thread has already returned.
    auto over = std::make_shared<std::promise<void>>();
    auto f = over->get_future();
    step([over] { over->set_value(); });
    f.wait();
}

void gbDeviceImpl::subscribeCatalog(uint64_t tag)
{
    WaitForStep([&](Next next) { subscribeCatalog(tag, std::move(next)); });
}

// `next` runs after any outcome, so neither the set-up chain nor WaitForStep hangs on a device
// that refuses the subscription.
void gbDeviceImpl::subscribeCatalog(uint64_t tag, Next next)
{
    uint64_t sn = fw::NewTag();
    std::string body = manscdp::EncodeSubscribeCatalogReq(sn, m_id);
    log::Debugf("tag:%llu,subscribe catalog start, body:%s", ull(tag), body.c_str());
    sip::LocalSip local;
    sip::EndpointSip peer;
    sip::Service *svc;
    sipTarget(&local, &peer, &svc);
    int64_t now = m_mgr.now();
    Lock();
    m_subscribedAt = now;  // also marks an attempt, so a failing device is not asked every pass
    Unlock();
    // Checked after the time stamp, so an attempt without a service also waits for the next
    // renewal time.
    if (!svc) return next();
    svc->SendSubscribeRequestThen(local, peer, body, m_mgr.options().subscribe_expires,
                                  [tag, sn, next](sip::SendStatusResult r) {
                                      const char *prefix = "[gbDeviceImpl]subscribeCatalog";
                                      if (r.err.failed())
                                          log::Warnf("%s tag:%llu,msgSN:%llu,send MESSAGE fail:%s", prefix, ull(tag),
                                                     ull(sn), r.err.c_str());
                                      else if (r.status == 200)
                                          log::Debugf("%s tag:%llu,msgSN:%llu subscribe success", prefix, ull(tag),
                                                      ull(sn));
                                      else
                                          log::Warnf("%s tag:%llu,msgSN:%llu,peer respond status:%lld", prefix,
                                                     ull(tag), ull(sn), sll(r.status));
                                      next();
                                  });
}

// ------------------------------------------------------------------ channels

Error gbDeviceImpl::findChannelByIDX(int64_t index, gbVideoChannel *out) const
{
    RLock();
    auto it = m_channels.find(index);
    bool found = it != m_channels.end();
    // Copied rather than pointed to, because parseCatalog and the registry load replace the whole
    // table.
    if (found) *out = it->second;
    RUnlock();
    return found ? Error{} : global::ErrChannelNotExist;
}

// The table is keyed by channel index, so finding an id means walking it.
bool gbDeviceImpl::hasChannelId(const std::string &id) const
{
    RLock();
    bool found = false;
    for (auto &[idx, c] : m_channels)
        if (c.id == id) {
            found = true;
            break;
        }
    RUnlock();
    return found;
}

ChannelTable gbDeviceImpl::copyAllChannels() const
{
    RLock();
    ChannelTable t = m_channels;
    RUnlock();
    return t;
}

// Replaces the channel table with the registry's. The new table is built without the device lock
// and moved in under it, so readers see the old one or the new one. If the call fails, table and
// settings stay as they are and the set-up goes on. Of two entries with one index, the later wins.
void gbDeviceImpl::createChannelByFLEETREG(uint64_t tag)
{
    client::GetGBDeviceInfoResp resp;
    auto *fc = client::GetFleetregClient();
    Error err = fc ? fc->GetGBDeviceInfo(tag, m_id, resp) : Error::New("fleetreg client nil");
    if (err.failed()) {
        log::Warnf("%s tag:%llu,fail", "[createChannelByFLEETREG]", ull(tag));
        return;
    }
    ChannelTable t;
    for (auto &c : resp.data.channels) {
        t[c.channel_index] = NewChannel(c.channel_index, c.channel_id, m_id);
        log::Debugf("%s tag:%llu,new channel:%lld_%s", "[createChannelByFLEETREG]", ull(tag), sll(c.channel_index),
                    c.channel_id.c_str());
    }
    size_t n = t.size();
    Lock();
    m_channels = std::move(t);
    Info.StreamTransportMode = resp.data.stream_transport_mode;
    Info.EnableAuth = resp.data.enable_auth;
    Unlock();
    log::Debugf("%s ok,tag:%llu,transportMode:%s,enableAuth:%s,channl total:%zu", "[createChannelByFLEETREG]", ull(tag),
               resp.data.stream_transport_mode.c_str(), resp.data.enable_auth ? "true" : "false", n);
}

// Each pair is judged by itself, and a refused one does not stop the others. Test and insertion
// share one lock, so of the pairs {1, A} and {1, B} the first is added and the second is told that
// the index exists.
std::vector<global::ChannelOperateResult> gbDeviceImpl::addGBChannel(
    uint64_t tag, const std::vector<global::ChannelIDIndexPair> &pairs)
{
    log::Infof("%s tag:%llu,dev:%s,newChan:%zu", "[addGBChannel]", ull(tag), m_id.c_str(), pairs.size());
    std::vector<global::ChannelOperateResult> out;
    std::vector<client::ChannelStatelItem> items;
    for (auto &p : pairs) {
        global::ChannelOperateResult r{p.channel_index, p.channel_id, 0, 0, ""};
        Lock();
        bool exists = m_channels.count(p.channel_index) > 0;
        if (!exists) {
            gbVideoChannel c = NewChannel(p.channel_index, p.channel_id, m_id);
            m_channels[c.index] = c;
            items.push_back(stateItem(c, c.name));
        }
        Unlock();
        if (exists) {
            r.msg = "ChannelIndex already exist";
            log::Warnf("%s tag:%llu,chan:%lld_%s already exist", "[addGBChannel]", ull(tag), sll(p.channel_index),
                       p.channel_id.c_str());
        } else {
            r.result = 1;
            r.msg = "Success";
        }
        out.push_back(r);
    }
    // One notice for all the new channels, sent outside the device lock because
    // handleChannelStateChanged takes that lock itself.
    if (!items.empty()) handleChannelStateChanged(tag, items);
    return out;
}

// Puts a new channel in place of the one at the same index. It starts like any new channel,
// offline and named by its id, until the device reports on it. An index not in the table is
// refused and not added.
std::vector<global::ChannelOperateResult> gbDeviceImpl::updateGBChannel(
    uint64_t tag, const std::vector<global::ChannelIDIndexPair> &pairs)
{
    log::Infof("%s tag:%llu,dev:%s,updateNum:%zu", "[updateGBChannel]", ull(tag), m_id.c_str(), pairs.size());
    std::vector<global::ChannelOperateResult> out;
    std::vector<client::ChannelStatelItem> items;
    for (auto &p : pairs) {
        global::ChannelOperateResult r{p.channel_index, p.channel_id, 0, 0, ""};
        Lock();
        bool exists = m_channels.count(p.channel_index) > 0;
        if (exists) {
            gbVideoChannel c = NewChannel(p.channel_index, p.channel_id, m_id);
            m_channels[c.index] = c;
            items.push_back(stateItem(c, c.name));
        }
        Unlock();
        if (!exists) {
            r.msg = "ChannelIndex not exist";
        } else {
            r.result = 1;
            r.msg = "Success";
            // The calls of the replaced channel end on a task of their own.
            auto self = shared_from_this();
            int64_t idx = p.channel_index;
            m_mgr.tasks().Run([self, tag, idx] {
                std::vector<mediaSession> gone;
                {
                    std::unique_lock lk(self->m_mediaMtx);
                    for (auto it = self->m_sessions.begin(); it != self->m_sessions.end();) {
                        // Matched by index, since the session's channelID still holds the SIP id
                        // of the replaced channel.
                        if (it->second.param.ChannelID == idx) {
                            gone.push_back(it->second);
                            it = self->m_sessions.erase(it);
                        } else {
                            ++it;
                        }
                    }
                }
                // endCall sends SIP requests, so the sessions are first taken out under the lock
                // and ended after it is released.
                for (auto &s : gone) self->endCall(tag, s);
            });
        }
        out.push_back(r);
    }
    if (!items.empty()) handleChannelStateChanged(tag, items);
    return out;
}

// Must be called without the device lock, which copyAllChannels takes. The notice carries the
// changed items, while the record written to Redis holds the whole table.
void gbDeviceImpl::handleChannelStateChanged(uint64_t tag, const std::vector<client::ChannelStatelItem> &items)
{
    NotifyChannelStatusChanged(tag, items);
    client::RedisChannelInfo current;
    for (auto &[idx, c] : copyAllChannels()) current.Channels.push_back({c.index, c.status});
    auto *r = client::GetRedisClient();
    if (!r) return;
    if (billing()) {
        client::RedisChannelInfo stored;
        // Read before the new record is queued below, so the comparison is with the state before
        // this change. Going from online to offline sends no configuration notice.
        Error e = r->GetChannelInfo(m_id, stored);
        if (e.failed())
            log::Warnf("%s tag:%llu,get channels info fail:%s from redis", "[handleChannelStateChanged]", ull(tag),
                       e.c_str());
        else if (!ConfiguredSetChanged(stored.Channels, current.Channels))
            log::Debugf("%s tag:%llu,channel not changed", "[billingNotifyChannelStateNotice]", ull(tag));
        else if (auto *mq = client::GetMqSender())
            mq->SendConfiguredStateNotice(tag, m_id, current.Channels);
    }
    r->QueueSetChannelInfo(m_id, current, [tag](const Error &e) {
        if (e.failed()) log::Errorf("%s tag:%llu,%s", "[handleChannelStateChanged]", ull(tag), e.c_str());
    });
}

// ------------------------------------------------------------------ catalogue

void gbDeviceImpl::handleCatalogResp(const sip::IncomingRequestMsg &msg, const manscdp::ParsedBody *parsed)
{
    manscdp::CatalogResp part;
    Error err = parsed ? manscdp::DecodeCatalogResp(*parsed, &part) : manscdp::DecodeCatalogResp(msg.Body, &part);
    if (err.failed()) {
        log::Warnf("%s marshal [%s] fail:%s", "[gbDeviceImpl]handleCatalogResp",
                   gbsignal::utils::LogField(msg.Body, gbsignal::utils::kLoggedBodyPrefix).c_str(),
                   err.c_str());
        return;
    }
    // A part is taken by its session if that is still open and belongs to this device. A late
    // part, or one with another device's number, goes on as an answer nobody asked for.
    auto session = m_mgr.getCatalogSession(part.Common.SN);
    // A session belongs to the device that was asked.
    if (session && session->deviceId() == m_id && session->Append(part)) return;
    if (msg.OnTransport) {
        // No query waits for it: its channels' changes may call Redis,
        // which the SIP transport thread must not wait for.
        // A device that floods us with them is bounded as its notifications
        // are: past the bound they are dropped (the 200 is already sent).
        auto self = shared_from_this();
        // Kept apart because `part` is moved into the task, and the warning needs the number after
        // that.
        uint64_t sn = part.Common.SN;
        if (!m_mgr.runPeerTask([self, part = std::move(part)] { self->parseCatalog(part.Common.SN, part); }))
            log::Warnf("%s tag:%llu,dev:%s catalogue answer nobody asked for dropped: task queue full",
                       "[gbDeviceImpl]handleCatalogResp", ull(sn), m_id.c_str());
        return;
    }
    // Off the transport thread the work may block, so it is done right here.
    parseCatalog(part.Common.SN, part);
}

// Brings names and states up to date in a copy of the table, then puts the copy in place and
// announces the differences. Entries the table does not know are skipped, so a catalogue never
// adds a channel.
void gbDeviceImpl::parseCatalog(uint64_t tag, const manscdp::CatalogResp &answer)
{
    log::Debugf("%s tag:%llu,dev:%s,sum:%lld,curNum:%zu received catalog", "[gbDeviceImpl]parseCatalog", ull(tag),
               m_id.c_str(), sll(answer.SumNum), answer.Items.size());
    ChannelTable copy = copyAllChannels();
    std::vector<client::ChannelStatelItem> states;
    std::vector<client::ChannelNameNoticeItem> names;
    std::vector<std::string> audioOut;
    for (auto &item : answer.Items) {
        // Besides dropping malformed ids, this makes sure that the compare at position 10 below
        // stays inside the string.
        if (item.DeviceID.size() != 20 && item.DeviceID.size() != 18) {
            log::Debugf("tag:%llu,invalid ID:%s,ignore", ull(tag), item.DeviceID.c_str());
            continue;
        }
        // Type code 137 in digits 11 to 13, as in 34020000001370000001, is an audio output. It is
        // no video channel, so it is set aside for the loop after this one.
        if (item.DeviceID.compare(10, 3, "137") == 0) {
            audioOut.push_back(item.DeviceID);
            continue;
        }
        auto it = std::find_if(copy.begin(), copy.end(), [&](auto &kv) { return kv.second.id == item.DeviceID; });
        if (it == copy.end()) {
            log::Debugf("tag:%llu,msgSN:%llu,unregister channel:%s,name:%s", ull(tag), ull(answer.Common.SN),
                        item.DeviceID.c_str(), item.Name.c_str());
            continue;
        }
        gbVideoChannel &c = it->second;
        // A missing status counts as ON. Words other than ON and OFF leave the state alone. A
        // channel made with the id "disable" stays disabled, as that id cannot pass the length
        // check above.
        std::string word = item.Status.empty() ? "ON" : item.Status;
        if (c.status == kChannelOnline && word == "OFF") {
            c.status = kChannelOffline;
            states.push_back(stateItem(c, item.Name));
        } else if (c.status != kChannelOnline && word == "ON") {
            c.status = kChannelOnline;
            states.push_back(stateItem(c, item.Name));
        }
        if (!item.Name.empty() && item.Name != c.name) {
            c.name = item.Name;
            names.push_back({c.index, c.name});
        }
    }
    size_t next = 0;
    for (auto &[idx, c] : copy) {
        if (next >= audioOut.size()) break;
        // NewChannel sets audioID to the device's id, so this holds for a channel whose own id is
        // the device's. Once it has an audio output the test fails, and later catalogues leave it
        // alone.
        if (c.audioID == c.id) c.audioID = audioOut[next++];
    }
    Lock();
    // Read together with the swap of the table. Before the login nothing is announced, because
    // sendLogin will read the new table and report it.
    bool logined = m_sentLogined;
    m_channels = std::move(copy);
    Unlock();
    if (logined) {
        if (!states.empty()) handleChannelStateChanged(tag, states);
        NotifyChannelNameChanged(tag, names);
    }
}

// Applies a catalogue notice item by item according to its event. The body is rewritten first, so
// a notice sent with a Response root element can be decoded as a Notify.
void gbDeviceImpl::handleCatalogNotify(const sip::IncomingRequestMsg &msg)
{
    uint64_t tag = fw::NewTag();
    std::string body = msg.Body;
    for (size_t p = 0; (p = body.find("Response>", p)) != std::string::npos;) {
        body.replace(p, 9, "Notify>");
        // Steps over the 7 characters just written. The pattern starts at the element name's end,
        // so it catches both the opening and the closing tag.
        p += 7;
    }
    manscdp::CatalogResp n;
    Error err = manscdp::DecodeCatalogNotify(body, &n);
    if (err.failed()) {
        log::Warnf("tag:%llu,unmarshal fail:%s", ull(tag), err.c_str());
        return;
    }
    for (auto &item : n.Items) {
        if (item.Event == "ADD" || item.Event == "ON")
            catalogNotifyItem(tag, item, 1);
        else if (item.Event == "DEL" || item.Event == "OFF")
            catalogNotifyItem(tag, item, 0);
        else if (item.Event == "UPDATE")
            catalogNotifyItem(tag, item, 2);
        else if (item.Event.empty()) {
            // An item without an event means the message is really a plain catalogue answer. The
            // whole of it is turned back into a Response and handled as one, which is why the loop
            // ends here. Items with an event that came before have already been applied.
            sip::IncomingRequestMsg copy = msg;
            copy.Body = body;
            for (size_t p = 0; (p = copy.Body.find("Notify>", p)) != std::string::npos;) {
                copy.Body.replace(p, 7, "Response>");
                p += 9;
            }
            handleCatalogResp(copy);
            return;
        } else {
            log::Debugf("%s tag:%llu,chn:%s,name:%s,unknown event:%s", "[handleCatalogNotify]", ull(tag),
                        item.DeviceID.c_str(), item.Name.c_str(), item.Event.c_str());
        }
    }
}

// kind: 1 online, 0 offline, 2 update.
void gbDeviceImpl::catalogNotifyItem(uint64_t tag, const manscdp::CatalogDeviceListItem &item, int kind)
{
    Lock();
    // A notice shows that the device is alive just as a keepalive does.
    m_latestKeepaliveTime = m_mgr.now();
    // An entry with the device's own id renames the device, unless it reports it offline; then it
    // is looked up among the channels like any other. The lock is released before the notice goes
    // out.
    if (kind != 0 && item.DeviceID == m_id) {
        Info.DeviceName = item.Name;
        Unlock();
        NotifyDeviceNameChanged(tag);
        return;
    }
    // Points into m_channels and is valid just while the lock is held, so the item to publish is
    // built before Unlock.
    gbVideoChannel *c = nullptr;
    for (auto &[idx, ch] : m_channels)
        if (ch.id == item.DeviceID) c = &ch;
    if (!c) {
        Unlock();
        log::Debugf("%s tag:%llu,ignore unknown chn:%s", "[catalogNotify]", ull(tag), item.DeviceID.c_str());
        return;
    }
    c->name = item.Name;
    // An online or offline event is published even if the state was already the same. An update is
    // published when it changes the state; a new name alone is stored without a notice.
    bool publish = true;
    if (kind == 1)
        c->status = kChannelOnline;
    else if (kind == 0)
        c->status = kChannelOffline;
    else if (c->status == kChannelOnline && item.Status == "OFF")
        c->status = kChannelOffline;
    else if (c->status != kChannelOnline && item.Status == "ON")
        c->status = kChannelOnline;
    else
        publish = false;
    client::ChannelStatelItem s = stateItem(*c, c->name);
    Unlock();
    if (publish) handleChannelStateChanged(tag, {s});
}

// ------------------------------------------------------------------ configuration

Error gbDeviceImpl::DeviceControl(uint64_t tag, const fw::DeviceCtrlParam &param)
{
    // The request is addressed to the device's own id or to the channel's, which decides what
    // reboots. An unknown command or channel returns before anything is sent.
    std::string target;
    if (param.Cmd == fw::kRebootDevice) {
        target = m_id;
    } else if (param.Cmd == fw::kRebootChannel) {
        gbVideoChannel c;
        Error err = findChannelByIDX(param.ChannelID, &c);
        if (err.failed()) return err;
        target = c.id;
    } else {
        return svc::Errorf("unknown CMD type:%lld", sll(param.Cmd));
    }
    return sendMESSAGE(tag, manscdp::EncodeRebootDeviceReq(tag, target), true);
}

// Reading names, adding or updating channels and changing settings work on the gateway's own data.
// Setting a name has to ask the device, and modifyDeviceName also refuses the types not known
// here.
Error gbDeviceImpl::DeviceConfigure(uint64_t tag, fw::DeviceConfigParam &param)
{
    switch (param.Type) {
    case fw::kGetDeviceName:
        RLock();
        param.DeviceName = Info.DeviceName;
        RUnlock();
        return {};
    case fw::kGetChannelName: {
        gbVideoChannel c;
        Error err = findChannelByIDX(param.ChannelID, &c);
        if (err.failed()) return err;
        param.ChannelName = c.name;
        return {};
    }
    case fw::kAddChannels: param.OutOperateChannels = addGBChannel(tag, param.InOperateChannels); return {};
    case fw::kUpdateChannels: param.OutOperateChannels = updateGBChannel(tag, param.InOperateChannels); return {};
    case fw::kUpdateSettings: {
        Lock();
        std::string oldMode = Info.StreamTransportMode;
        bool oldAuth = Info.EnableAuth;
        // A setting absent from the request keeps its value. setupStream reads both when a call
        // starts, so calls already running are not affected.
        if (param.EnableAuth) Info.EnableAuth = *param.EnableAuth;
        if (param.StreamTransportMode) Info.StreamTransportMode = *param.StreamTransportMode;
        std::string newMode = Info.StreamTransportMode;
        bool newAuth = Info.EnableAuth;
        Unlock();
        log::Infof("tag:%llu,streamTransportMode[%s->%s],enableAuth[%s->%s]", ull(tag), oldMode.c_str(),
                   newMode.c_str(), oldAuth ? "true" : "false", newAuth ? "true" : "false");
        return {};
    }
    default: return modifyDeviceName(tag, param);
    }
}

// Waits twice, as the preset query does: for the 200 to the request, then for the device's own
// result message. The tag is both the request's number and the waiter's key, so it must not be in
// use by another waiting request.
Error gbDeviceImpl::modifyDeviceName(uint64_t tag, fw::DeviceConfigParam &param)
{
    std::string target, name;
    if (param.Type == fw::kSetDeviceName) {
        target = m_id;
        name = param.DeviceName;
    } else if (param.Type == fw::kSetChannelName) {
        gbVideoChannel c;
        Error err = findChannelByIDX(param.ChannelID, &c);
        if (err.failed()) return err;
        target = c.id;
        name = param.ChannelName;
    } else {
        return svc::Errorf("unknown CMD type:%lld", sll(param.Type));
    }
    auto waiter = std::make_shared<ResponseWaiter>(m_id);
    // Filed before the request is sent so that a quick answer finds it. Each return after this
    // drops it, or the tag would stay taken.
    Error err = m_mgr.addWaiter(tag, waiter);
    if (err.failed()) {
        log::Warnf("tag:%llu,reqId:%llu,wait for failed:%s", ull(tag), ull(tag), err.c_str());
        return err;
    }
    err = sendMESSAGE(tag, manscdp::EncodeModifyDeviceNameReq(tag, target, name), true);
    if (err.failed()) {
        m_mgr.dropWaiter(tag);
        return err;
    }
    std::string body;
    err = waiter->Wait(std::chrono::seconds(requestTimeout()), &body);
    m_mgr.dropWaiter(tag);
    if (err.failed()) return err;
    manscdp::ModifyDeviceNameResp r;
    err = manscdp::DecodeModifyDeviceNameResp(body, &r);
    if (err.failed()) {
        log::Warnf("tag:%llu,xml.Unmarshal[resp] fail:%s,body:%s", ull(tag), err.c_str(),
                   gbsignal::utils::LogField(body, gbsignal::utils::kLoggedBodyPrefix).c_str());
        return err;
    }
    if (r.Result != "OK") return svc::Errorf("peer respond %s", r.Result.c_str());
    // The new name is not stored here. The device is asked again, so what the gateway keeps is the
    // name the device really took.
    if (param.Type == fw::kSetDeviceName) {
        WaitForStep([&](Next next) { queryDeviceInfo(tag, std::move(next)); });
        log::Infof("tag:%llu,ok,newname:%s,query deviceinfo", ull(tag), name.c_str());
    } else {
        // This does nothing if the catalogue was asked for less than 120 seconds ago; the name
        // then comes with a later answer or notice.
        queryCatalog(tag);
        log::Infof("tag:%llu,ok,newname:%s,query catalog", ull(tag), name.c_str());
    }
    return {};
}

// ------------------------------------------------------------------ media

std::string gbDeviceImpl::getMediaSenderStreamSn(svc::PlayMode playMode)
{
    // Ten digits: 0 for live or 1 for the rest, then a nine digit number. With the counter at 41,
    // live gives 0000000042 and the others 1000000042. The remainder keeps it at nine digits,
    // starting over at 0 after 999999999.
    uint64_t v = (m_mediaStreamSn.fetch_add(1) + 1) % 1000000000ULL;
    return svc::Sprintf(playMode == svc::PlayMode::live ? "0%09llu" : "1%09llu", ull(v));
}

Error gbDeviceImpl::SetRealtimeAddr(uint64_t tag, fw::MediaSessParam &param)
{
    sdp::SDPContent s;
    s.SsessName = "Play";
    if (param.StreamID == 1) s.FmediaDesc = "v/2/3/25/1/1024a///";
    return setupStream(tag, param, s);
}

// The times of the recording go into the offer as Unix seconds. A time that cannot be read is
// refused before the device is asked.
Error gbDeviceImpl::SetDownloadAddr(uint64_t tag, fw::MediaSessParam &param)
{
    sdp::SDPContent s;
    s.SsessName = "Download";
    if (!Unix14(param.StartTime, &s.TstartTime) || !Unix14(param.EndTime, &s.TendTime))
        return svc::Errorf("invalid time range %s-%s", param.StartTime.c_str(), param.EndTime.c_str());
    return setupStream(tag, param, s);
}

// Invites the channel to send its stream and files the call under the caller's session id. Nothing
// is locked while the device answers, so the session id is checked before the INVITE and again
// when the call is stored. The ACK is left to PlayStart.
Error gbDeviceImpl::setupStream(uint64_t tag, fw::MediaSessParam &param, sdp::SDPContent &s)
{
    gbVideoChannel chn;
    Error err = findChannelByIDX(param.ChannelID, &chn);
    if (err.failed()) return err;
    log::Infof("%s tag:%llu,dev:%s,chn:%s,sess:%s,mode:%s entry", "[gbDeviceImpl]setupStream", ull(tag), m_id.c_str(),
               chn.id.c_str(), param.SessID.c_str(), svc::PlayModeText(param.PlayMode));
    {
        // A known session id is refused before anything is sent.
        std::shared_lock lk(m_mediaMtx);
        if (m_sessions.count(param.SessID)) return global::ErrSessionAlreadyExist;
    }
    // Address, settings and service are copied in one go, so the offer is consistent even if a
    // keepalive changes the address meanwhile.
    RLock();
    sip::EndpointSip peer{Info.DevicePort, Info.DeviceIP, chn.id};
    std::string mode = Info.StreamTransportMode;
    bool auth = Info.EnableAuth;
    bool lan = m_networkType == "LAN";
    sip::LocalSip local = m_localSip;
    sip::Service *svc = m_sipSvr;
    RUnlock();
    if (!svc) return Error::New("no SIP service");
    std::string addr = lan ? param.DUVAddr.InnerIP : param.DUVAddr.IP;
    std::string ourId = sipId();
    s.Ouserame = ourId;
    s.Oaddr = s.Caddr = addr;
    s.Uuri = chn.id;
    s.Mport = param.DUVAddr.Port;
    // Anything but exactly "UDP", an empty mode included, is offered as TCP. With "passive" the
    // receiving side waits and the device opens the connection.
    s.MtransProto = mode == "UDP" ? "udp" : "tcp";
    s.SetupType = "passive";
    // SSRCs are unique among the sessions alive.
    for (int attempt = 0;; ++attempt) {
        err = sdp::GenSSRC(param.PlayMode, ourId, &s.Yssrc);
        if (err.failed()) return err;
        if (!m_mgr.ssrcInUse(s.Yssrc)) break;
        // Gives up after 10001 tries rather than looping forever when the numbers are used up.
        if (attempt >= 10000) return Error::New("no free SSRC");
    }
    // Sender and receiver, each with a stream number: the channel's begins with 0 or 1, ours with
    // 2. Both come from one counter, so two calls do not share a number until it wraps.
    std::string subject = svc::Sprintf("%s:%s,%s:2%09llu", chn.id.c_str(), getMediaSenderStreamSn(param.PlayMode).c_str(),
                                       ourId.c_str(), ull((m_mediaStreamSn.fetch_add(1) + 1) % 1000000000ULL));
    auto r = svc->SendInviteRequest(local, peer, subject, s.Encode(tag), true);
    if (r.err.failed()) return r.err;
    if (r.status != 200) return svc::Errorf("peer respond status:%lld", sll(r.status));
    log::Infof("%s tag:%llu,invite ok,did:%lld,cid:%lld", "[gbDeviceImpl]setupStream", ull(tag), sll(r.did),
               sll(r.cid));
    // Filled before the answer is decoded, because endCall needs the call's ids if the answer
    // turns out to be unusable.
    mediaSession ms;
    ms.did = r.did;
    ms.cid = r.cid;
    ms.channelID = chn.id;
    ms.tagID = tag;
    ms.param.SessID = param.SessID;
    // Decode writes the device's answer over `s`, so the SSRC we offered is kept first. hasSsrc
    // looks at both, since the device may answer with another.
    std::string offerSsrc = s.Yssrc;
    err = s.Decode(tag, &r.body);
    if (err.failed()) {
        endCall(tag, ms);  // accepted but unusable: acknowledged and ended
        return err;
    }
    param.StreamTransportMode = s.MtransProto;
    // With authentication off the caller gets "0" in place of the stream's real SSRC.
    param.SSRC = auth ? s.Yssrc : "0";
    ms.param = param;
    ms.ssrc = offerSsrc;
    bool added = false, list = false;
    {
        std::unique_lock lk(m_mediaMtx);
        // A second request with the same session id may have got here first while this one waited
        // for the device. The later one then ends its own call below and leaves the stored one
        // alone.
        if (!m_sessions.count(param.SessID)) {
            ms.keepaliveTime = m_mgr.now();
            m_sessions[param.SessID] = ms;
            added = true;
            // The flag is set under the session lock, as checkMediaSessions clears it, so the
            // device is put on the time-out list when its first session comes and not again while
            // it is on it.
            list = !m_mediaListed.exchange(true);
        }
    }
    if (list) m_mgr.listForMedia(shared_from_this());
    if (added) return {};
    endCall(tag, ms);
    return global::ErrSessionAlreadyExist;
}

// For sessions already taken out of the table or never stored: a failed BYE is logged and not
// tried again. The caller must not hold m_mediaMtx, as this sends requests.
void gbDeviceImpl::endCall(uint64_t tag, const mediaSession &s)
{
    // A device's own talk call is ended through the service it came in on.
    sip::Service *svc = s.talkSvr ? s.talkSvr : m_mediaSvr;
    if (!svc) return;
    if (!s.acked) svc->SendAck(s.did);
    Error err = svc->SendCallTerminate(s.did, s.cid);
    if (err.failed())
        log::Warnf("%s tag:%llu,sess:%s,did:%lld,cid:%lld send BYE fail:%s", "[mediaSession]", ull(tag),
                   s.param.SessID.c_str(), sll(s.did), sll(s.cid), err.c_str());
    else
        log::Infof("%s tag:%llu,sess:%s,did:%lld,cid:%lld send BYE ok", "[mediaSession]", ull(tag),
                   s.param.SessID.c_str(), sll(s.did), sll(s.cid));
}

// Sends the ACK that setupStream left open. A live call then asks for a key frame, so the picture
// can start without waiting for the next regular one; if that fails it is just logged, and the
// result is that of the ACK.
Error gbDeviceImpl::PlayStart(const std::string &sessionId)
{
    mediaSession s;
    {
        std::unique_lock lk(m_mediaMtx);
        auto it = m_sessions.find(sessionId);
        if (it == m_sessions.end()) return global::ErrSessionNotExist;
        // Marked under the lock before the ACK goes out, so a stop that reads the session
        // afterwards does not send another.
        it->second.acked = true;
        s = it->second;
    }
    log::Infof("%s tag:%llu send ACK", "[gbDeviceImpl]PlayStart", ull(s.tagID));
    Error err = m_mediaSvr ? m_mediaSvr->SendAck(s.did) : Error::New("no SIP service");
    if (s.param.PlayMode == svc::PlayMode::live) {
        Error e = sendMESSAGE(s.tagID, manscdp::EncodeIFrameCmdReq(fw::NewTag(), s.channelID), true);
        if (e.failed()) log::Warnf("%s tag:%llu,iframe fail:%s", "[gbDeviceImpl]PlayStart", ull(s.tagID), e.c_str());
    }
    return err;
}

Error gbDeviceImpl::ReqIFrame(const std::string &sessionId)
{
    mediaSession s;
    {
        std::shared_lock lk(m_mediaMtx);
        auto it = m_sessions.find(sessionId);
        if (it == m_sessions.end()) return global::ErrSessionNotExist;
        s = it->second;
    }
    return sendMESSAGE(s.tagID, manscdp::EncodeIFrameCmdReq(fw::NewTag(), s.channelID), true);
}

// Unlike endCall this waits for the device's answer and forgets the session after a 200. After a
// failure the session stays, so the caller can stop it again, or checkMediaSessions ends it when
// its keepalives cease.
Error gbDeviceImpl::stopSession(const char *prefix, const std::string &sessionId)
{
    mediaSession s;
    {
        std::shared_lock lk(m_mediaMtx);
        auto it = m_sessions.find(sessionId);
        if (it == m_sessions.end()) return global::ErrSessionNotExist;
        s = it->second;
    }
    log::Infof("%s tag:%llu,did:%lld,cid:%lld,send BYE start", prefix, ull(s.tagID), sll(s.did), sll(s.cid));
    if (!m_mediaSvr) return Error::New("no SIP service");
    if (!s.acked) {
        // A call is acknowledged before it is ended.
        m_mediaSvr->SendAck(s.did);
    }
    auto r = m_mediaSvr->SendBye(s.did, true);
    if (r.err.failed() || r.status != 200) {
        log::Warnf("%s tag:%llu,sess:%s send BYE fail:%s,statusCode:%lld", prefix, ull(s.tagID), sessionId.c_str(),
                   r.err.c_str(), sll(r.status));
        return r.err.failed() ? r.err : svc::Errorf("peer respond status:%lld", sll(r.status));
    }
    {
        // The lock was free during the BYE, so the session may be gone already; erasing by key
        // then does nothing.
        std::unique_lock lk(m_mediaMtx);
        m_sessions.erase(sessionId);
    }
    log::Infof("%s tag:%llu,send BYE ok and delete the session", prefix, ull(s.tagID));
    return {};
}

Error gbDeviceImpl::RealtimeStop(const std::string &sessionId)
{
    return stopSession("[gbDeviceImpl]RealtimeStop", sessionId);
}
Error gbDeviceImpl::DownloadStop(const std::string &sessionId)
{
    return stopSession("[gbDeviceImpl]DownloadStop", sessionId);
}

// Keeps the session from timing out. Live and download sessions are done after that; a replay goes
// on to look up the recording's start.
Error gbDeviceImpl::MediaKeepalive(fw::MediaKeepaliveParam &param)
{
    mediaSession s;
    {
        std::unique_lock lk(m_mediaMtx);
        auto it = m_sessions.find(param.SessID);
        if (it == m_sessions.end()) return global::ErrSessionNotExist;
        it->second.keepaliveTime = m_mgr.now();
        if (it->second.param.PlayMode != svc::PlayMode::vod) return {};
        // Just the two values needed below are copied, so the lookup runs without the session
        // lock.
        s.tagID = it->second.tagID;
        s.param.StartTime = it->second.param.StartTime;
    }
    // A replay reports where the device's recording really starts.
    std::string start = m_recordAdjuster.getRecordStartTime(s.param.StartTime);
    // An unknown start is no error: the keepalive has counted, and RecordStartTime is left as the
    // caller set it.
    if (start.empty())
        log::Warnf("%s tag:%llu,queryStartTime:%s, recordStartTime==nullstr", "[gbDeviceImpl]MediaKeepalive",
                   ull(s.tagID), s.param.StartTime.c_str());
    else
        param.RecordStartTime = start;
    return {};
}

// Hands the session over: after this it is the caller who has to end the call, as time-outs and
// closeAllMediaSession no longer see it. `out` may be null when just the removal matters.
bool gbDeviceImpl::takeMediaSession(const std::string &sessionId, mediaSession *out)
{
    std::unique_lock lk(m_mediaMtx);
    auto it = m_sessions.find(sessionId);
    if (it == m_sessions.end()) return false;
    if (out) *out = std::move(it->second);
    m_sessions.erase(it);
    return true;
}

// Returns before the calls are ended, so success says nothing about how the BYEs went.
Error gbDeviceImpl::MediaAllClose(uint64_t tag)
{
    auto self = shared_from_this();
    m_mgr.tasks().Run([self, tag] { self->closeAllMediaSession(tag); });
    return {};
}

void gbDeviceImpl::closeAllMediaSession(uint64_t tag)
{
    std::map<std::string, mediaSession> taken;
    {
        std::unique_lock lk(m_mediaMtx);
        // Emptying the table in one step means no other thread can end the same sessions, and the
        // BYEs go out without the lock.
        taken.swap(m_sessions);
    }
    log::Infof("%s tag:%llu,media sessions:%zu", "[closeAllMediaSession]", ull(tag), taken.size());
    for (auto &[id, s] : taken) endCall(tag, s);
}

// Ends the calls whose keepalives have stopped: with a limit of 30 and the last one at 100, a
// session lives at 130 and is ended at 131. Returns whether sessions are left, and so whether the
// device still needs checking.
bool gbDeviceImpl::checkMediaSessions()
{
    int64_t now = m_mgr.now(), limit = mediaTimeout();
    std::vector<mediaSession> gone;
    bool left;
    {
        std::unique_lock lk(m_mediaMtx);
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (now - it->second.keepaliveTime > limit) {
                gone.push_back(it->second);
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
        left = !m_sessions.empty();
        // Cleared under the lock that setupStream adds sessions under. A session added right after
        // this finds the flag down and lists the device again, so it cannot go unwatched.
        if (!left) m_mediaListed.store(false);
    }
    for (auto &s : gone) endCall(s.tagID, s);
    return left;
}

// Looks at the SSRC offered and the one given to the caller, which differ when the device answered
// with its own. setupStream relies on this kind of check to pick a free number.
bool gbDeviceImpl::hasSsrc(const std::string &ssrc) const
{
    std::shared_lock lk(m_mediaMtx);
    for (auto &[id, s] : m_sessions)
        if (s.ssrc == ssrc || s.param.SSRC == ssrc) return true;
    return false;
}

// Both ids must match, so a BYE for another call does not end this one. The device has ended the
// call itself, so the session is removed without a BYE of ours. False tells the caller that the
// call is not among this device's sessions.
bool gbDeviceImpl::handleByeReq(int64_t did, int64_t cid)
{
    std::unique_lock lk(m_mediaMtx);
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        if (it->second.did == did && it->second.cid == cid) {
            log::Infof("%s dev:%s,sess:%s ended by the device", "[gbDeviceImpl]handleByeReq", m_id.c_str(),
                       it->first.c_str());
            m_sessions.erase(it);
            return true;
        }
    }
    return false;
}

// ------------------------------------------------------------------ not offered by this driver yet

Error gbDeviceImpl::GetRtspAddr(fw::MediaSessParam &) { return global::ErrUnsupportMethod; }

}  // namespace gb28181
