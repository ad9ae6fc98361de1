// The GB28181 cascade driver: lower GB28181 platforms register with this
// gateway over SIP, keep themselves alive with Keepalive MESSAGEs and are
// dropped after 90 s of silence.
//
// The manager owns the table of platforms (bounded) and the SIP services;
// the digest of a REGISTER is judged by the registry (never by a password
// kept here), once its nonce has been found to be one this gateway sent to
// that platform, fresh and not used before.  A MESSAGE counts as a sign of life only when it
// comes from the address the platform registered from.
//
// Thread: SIP requests arrive on the SIP services' workers; the silence
// check and the service-record reporter run on threads of their own.  The
// manager lock guards the table, each platform's lock its address.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "federator/service/driver/driver.h"
#include "federator/service/alertdeskclient/alertdesk_client.h"
#include "federator/service/fleetregclient/fleetreg_client.h"
#include "camera_roster.h"
#include "catalog_queue.h"
#include "digest/guess_guard.h"
#include "digest/nonce_store.h"
#include "gateway/registry_checks.h"
#include "manscdp/manscdp.h"
#include "msg.h"
#include "sip_service.h"
#include "utils/play_mode.h"

namespace federator::gb {

using svc::Error;

inline constexpr int64_t kSilenceLimit = 90;       // s without a sign of life
inline constexpr int64_t kSilenceCheckPeriod = 30;  // s
inline constexpr size_t kMaxPlatforms = 20000;     // table bound
inline constexpr int64_t kRegisterSubscription = 31536000;  // s: a year

// What the platforms of one manager share: the clock, the times of the
// configuration and the tables where answers that come in several
// MESSAGEs collect.
struct PlatformEnv;

// One open call toward a lower platform (live, playback, download, talk).
// The caller's request record lives only as long as its HTTP request, so
// the session keeps copies of what it needs.
struct MediaSession {
    std::string sessID, platformID, deviceID;
    svc::PlayMode playMode = svc::PlayMode::other;
    int64_t did = 0, cid = 0;
    int64_t keepaliveTime = 0;  // Unix seconds
    // Talk only: the broadcast's source id, the prepared answer, the
    // service and transaction of the platform's INVITE.
    std::string sourceID;
    std::string answerSdp;
    sip::Service *sipSvr = nullptr;
    int64_t tid = 0;
    driver::Addr duv;              // talk: the media transport's address
    driver::MediaSessParam offer;  // talk: the platform's side, read from its INVITE
    bool offered = false;          // talk: the INVITE came
};

inline constexpr size_t kMaxSessionsPerPlatform = 4096;
inline constexpr size_t kMaxRecordStartTimes = 4096;
inline constexpr size_t kMaxSubscriptions = 1024;  // per platform

class PlatformGB28181 : public driver::Platform, public driver::PlatformBase {
public:
    PlatformGB28181(const driver::PlatformFields &f, const std::string &serverID, const std::string &lanIP,
                    int64_t now, std::shared_ptr<PlatformEnv> env = nullptr);

    // Peer of a request to the platform (address read under its lock).
    sip::EndpointSip NewEndpointSip(const std::string &user) const;
    int64_t GetEndpointPort() const;
    // The source port of a MESSAGE or NOTIFY of the platform: taken only
    // while its port is unknown (0); a REGISTER alone moves a known one.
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
    std::string ID() const { return Info.Read().PlatformID; }

    // ---- sending (one MANSCDP body, answered by a SIP status) ----
    // `body` as the shared encoders write it (declaration first); text
    // that is UTF-8 goes out in GBK, to the platform id.  The status is
    // that of the final answer (-2 when none came); the error only when
    // the body could not be converted or sent.
    sip::SendBodyResult sendMESSAGE(int64_t task, const std::string &body);
    // The same body as it is (no GBK), to `user` at the platform's
    // address; an error "respond err:%v status:%d" unless answered 200.
    Error sendDirect(int64_t task, const std::string &user, const std::string &body, std::string *answer = nullptr);

    // ---- live, playback and download sessions ----
    Error SetRealtimeAddr(driver::MediaSessParam &p) override;
    Error SetPlaybackAddr(driver::MediaSessParam &p) override;
    Error PlayStart(const std::string &sess) override;
    Error RealtimeStop(const std::string &sess) override;
    Error PlaybackStop(const std::string &sess) override;
    Error PlaybackPause(const std::string &sess) override;
    Error PlaybackSkip(const std::string &sess, int64_t offsetSeconds) override;
    Error PlaybackSpeed(const std::string &sess, const std::string &speed) override;
    Error ReqIFrame(const std::string &dev) override;
    Error Keepalive(const std::string &sess) override;
    Error GetRtspAddr(driver::MediaSessParam &) override { return Error(); }

    Error addSession(const MediaSession &s);
    bool findSession(const std::string &sess, MediaSession *out = nullptr) const;
    size_t SessionCount() const;
    // One pass of the session check at `now` (the manager runs it every
    // check interval): sessions without keepalive for longer than the
    // media-session time-out are closed; their ids are returned.
    std::vector<std::string> checkMediaSessionStatus(int64_t task, int64_t now);
    Error closeMedia(int64_t task, const MediaSession &s);
    void DelMediaSessions(int64_t task);
    // A BYE of the platform: the session of that call leaves the table
    // (the SIP layer has answered the BYE and ended the dialog).
    bool takeSessionByCall(int64_t did, int64_t cid, MediaSession *out);
    // When the next session check of this platform is due (manager's loop).
    std::atomic<int64_t> nextSessionCheck{0};

    void updateRecordStartTime(const std::string &key, const std::string &start);
    std::string findRecordStartTime(const std::string &key) const;
    // Speed text of the API to a MANSRTSP scale.
    static std::string convertSpeed(const std::string &speed);

    // ---- record list ----
    Error GetRecordList(const std::string &dev, const std::string &start, const std::string &end,
                        driver::RecordsList &out) override;

    // ---- PTZ, presets, home position ----
    Error PTZControl(int64_t task, const std::string &dev, const driver::PTZControl &c) override;
    Error DragZoom(int64_t task, const std::string &dev, const driver::PTZControl &c);
    Error QueryPresetList(int64_t task, const std::string &dev, driver::PresetList &out) override;
    Error HomePosition(int64_t task, const std::string &dev, const driver::HomePositionCtl &c) override;
    Error HomePositionSave(int64_t task, const std::string &dev, const driver::HomePositionCtl &c) override;
    Error GetGuardInfo(int64_t, const std::string &, driver::PtzGuardInfo &out) override;
    Error QueryPatrolList(int64_t, const std::string &, int64_t, driver::PatrolList &out) override;
    Error AddPatrol(int64_t, const std::string &, int64_t, int64_t &) override { return ns(); }
    Error AddPresetToPatrol(int64_t, const std::string &, const driver::PatrolInfo &) override { return ns(); }
    Error DelPatrol(int64_t, const std::string &, const driver::PatrolInfo &) override { return ns(); }
    Error DelPresetToPatrol(int64_t, const std::string &, const driver::PatrolInfo &) override { return ns(); }
    Error SetPatrolStaySeconds(int64_t, const std::string &, const driver::PatrolInfo &) override { return ns(); }

    // ---- device queries and settings ----
    Error RebootDevice(const std::string &dev) override;
    Error SetDeviceRecord(const std::string &dev, const std::string &cmd) override;
    Error SetDeviceGuard(const std::string &dev, const std::string &cmd) override;
    Error SetDeviceAlarm(const std::string &dev, const std::string &cmd) override;
    Error SetDeviceConfig(const driver::DeviceConfig &c) override;
    Error GetDeviceInfo(driver::DeviceInfo &i) override;
    Error GetDeviceStatus(driver::DeviceStatus &s) override;
    Error GetDeviceConfig(driver::DeviceConfig &c) override;

    // ---- alarms ----
    // Subscribes (expiry > 0) or cancels (0) the alarms of `dev`; kept
    // alive by renewing it before it lapses.
    Error SubscribeDeviceEvent(const std::string &dev, int64_t expires) override;
    // The same without waiting: `done` gets the result once (on the SIP
    // transport thread for an answer, the service's deadline thread for a
    // time-out, or this thread when the request could not leave), after
    // the same log lines and subscription note.  The caller keeps the
    // platform alive until then (a registration's chain holds it in `done`).
    void SubscribeDeviceEventThen(const std::string &dev, int64_t expires, std::function<void(Error)> done);
    // One Alarm NOTIFY body: one report to the alarm service.
    void handleRecvAlarmNotify(int64_t task, const std::string &body);

    // ---- subscriptions renewed before they lapse ----
    struct Subscription {
        std::string kind, device;  // kind "alarm" or "catalog"
        int64_t expires = 0, due = 0;
    };
    void noteSubscription(const std::string &kind, const std::string &dev, int64_t expires, bool ok);
    std::vector<Subscription> dueSubscriptions(int64_t at) const;
    void RefreshSubscriptions(int64_t at);

    // ---- catalogue ----
    // Starts an upload task ("task already run" while one runs): the
    // Catalog query; the answers come as MESSAGEs.
    Error UpdatePlatformResource(int64_t task, const std::string &taskID) override;
    Error SubscribeDeviceCatalog(const std::string &dev, int64_t expires) override;
    // As SubscribeDeviceEventThen, for the catalogue.
    void SubscribeDeviceCatalogThen(const std::string &dev, int64_t expires, std::function<void(Error)> done);
    // One Catalog answer (a MESSAGE) and one Catalog NOTIFY.  A catalogue
    // keeps at most as many distinct items as the largest SumNum its answers
    // announced since the upload task began, and never more than the
    // configured maximum (the notices' additions: the maximum alone); items
    // past that are dropped, with a summary logged at the first and at every
    // tenfold count.
    void handleRecvCatalog(int64_t task, const std::string &body);
    void handleRecvCatalogNotify(int64_t task, const std::string &body);
    // Ends a running task whose answers have stopped for longer than the
    // resource-update time-out (the manager's loop runs it).
    void checkCatalogTask(int64_t task, int64_t at);
    bool catalogTaskRunning(std::string *taskID = nullptr) const;
    enum class ItemKind { Audio, Org, Device };
    static ItemKind classify(const gb28181::manscdp::CatalogDeviceListItem &item);
    driver::PlatformDeviceInfo parseDeviceItem(const gb28181::manscdp::CatalogDeviceListItem &item);
    bool parseOrganItem(const gb28181::manscdp::CatalogDeviceListItem &item, bool duplicateCheck,
                        driver::PlatformOrgInfo &out);

    // ---- talk ----
    Error SetTalkAddr(driver::MediaSessParam &p) override;
    Error TalkStart(const std::string &sess) override;
    Error TalkStop(const std::string &sess) override;
    bool findTalkSession(const std::string &sourceID, MediaSession *out = nullptr) const;
    bool findSessionByCall(int64_t did, int64_t cid, MediaSession *out) const;
    // The platform's INVITE of a talk source: the answer is prepared (sent
    // by TalkStart) and the waiting set-up is told.
    Error acceptTalkInvite(sip::Service &svc, const sip::IncomingRequestMsg &msg, bool tcpPassive,
                           const std::string &serverID);

    // ---- the rest of the interface ----
    driver::PlatformInfo *GetPlatformInfo() override { return &Info; }
    void UpdatedPlatformInfo(int64_t) override {}

private:
    static Error ns() { return Error::New("not support"); }
    Error stopSession(const std::string &sess, bool playback);
    Error playbackControl(const std::string &sess, const char *what, const std::string &body);
    Error read(int64_t sn, const std::string &dev, const char *what, const std::string &body, std::string *answer);
    Error write(int64_t task, const char *what, const std::string &body);
    void subscribeThen(int64_t task, const char *what, std::string body, int64_t expires,
                       std::function<void(Error)> done);
    // The lines of a subscription's outcome and its result.
    Error subscribeResult(int64_t task, const char *what, const std::string &body, const sip::SendStatusResult &r);
    // Runs a ...Then function and waits for its result.
    template <class Start>
    static Error waitFor(Start start)
    {
        auto result = std::make_shared<std::promise<Error>>();
        std::future<Error> f = result->get_future();
        start([result](Error e) { result->set_value(std::move(e)); });
        return f.get();
    }
    nlohmann::ordered_json resourceNotice(const char *method, int64_t total) const;
    void endTask();
    void changeNotice(int64_t task, const char *key, const char *method, const char *listKey,
                      const nlohmann::ordered_json &entry);
    void channelNotice(int64_t task, bool state, const std::string &deviceID, const std::string &name, int64_t value);
    void handleDeviceStatusChanged(int64_t task, const gb28181::manscdp::CatalogDeviceListItem &item, bool online);
    int64_t now() const;
    // Whether an item of the catalogue is kept: one already kept is, a new
    // one while fewer than `limit` are.  Under m_mu.
    bool keepCatalogItem(const std::string &itemID, int64_t limit);
    // Counts items dropped past the bound and logs the summary when due.
    // Under m_mu.
    void noteCatalogOverflow(const std::string &taskID, int64_t dropped, int64_t limit);

    std::shared_ptr<PlatformEnv> m_env;
    mutable std::shared_mutex m_mu;  // address, sipSvr, localSip, streamTransportMode, homePositions
    sip::Service *m_sipSvr = nullptr;
    sip::LocalSip m_localSip;
    std::string m_streamTransportMode;
    std::atomic<int64_t> m_keepaliveTime{0};
    std::atomic<uint64_t> m_baseMsgSN{1};
    mutable std::shared_mutex m_sessionMu;  // m_sessions
    std::map<std::string, MediaSession> m_sessions;
    mutable std::mutex m_recordStartMu;  // m_recordStart, m_recordStartOrder
    std::map<std::string, std::string> m_recordStart;
    std::deque<std::string> m_recordStartOrder;  // oldest first, for the bound
    struct HomePositionInfo {
        int64_t ResetTime = 0, PresetIndex = 0;
    };
    std::map<std::string, HomePositionInfo> m_homePositions;  // under m_mu
    // Catalogue (under m_mu; answers and notices one at a time under
    // m_catalogMu, taken before m_mu).
    std::mutex m_catalogMu;
    bool m_taskRunning = false;
    std::string m_taskID;
    msg::CatalogTally m_tally;
    int64_t m_catalogDiscardNum = 0;
    int64_t m_lastRecvCatalogTime = 0;
    std::set<std::string> m_organs, m_civilCodes;
    // The items kept of the catalogue since the task began, the largest
    // SumNum announced meanwhile, and the items dropped past the bound (with
    // the count last logged).
    std::set<std::string> m_catalogItems;
    int64_t m_catalogSumNum = 0;
    int64_t m_catalogDropped = 0, m_catalogDroppedLogged = 0;
    mutable std::mutex m_subMu;  // m_subs
    std::map<std::pair<std::string, std::string>, Subscription> m_subs;
};

// Answers that come in several MESSAGEs (record lists, preset lists):
// each query enters an entry under its SN with the platform's address;
// an answer joins the entry of its SN only when it comes from that
// address (platform SNs are small counters that two platforms share, and
// a recorder may answer from a channel's id).  The table is bounded and
// every entry bounded in items.
template <class Item> class Collector {
public:
    struct Entry {
        uint64_t sn = 0;
        std::string platformID, platformIP, deviceID;
        int64_t task = 0;
        int64_t sumNum = 0;
        bool answered = false, completed = false;
        std::vector<Item> items;
        std::condition_variable cv;
    };
    using EntryPtr = std::shared_ptr<Entry>;
    // `completeWithoutSum`: an answer announcing no total completes the
    // query (preset lists); else only reaching the total does.
    Collector(size_t capacity, size_t maxItems, bool completeWithoutSum)
        : m_capacity(capacity), m_maxItems(maxItems), m_completeWithoutSum(completeWithoutSum)
    {
    }
    Error Enter(uint64_t sn, const std::string &platformID, const std::string &ip, const std::string &dev,
                int64_t task, EntryPtr &out)
    {
        std::lock_guard<std::mutex> g(m_mu);
        for (auto [it, e] = m_entries.equal_range(sn); it != e; ++it)
            if (it->second->platformIP == ip) return Error::New("id already exist");
        if (m_entries.size() >= m_capacity) return Error::New("too many waiters");
        auto p = std::make_shared<Entry>();
        p->sn = sn;
        p->platformID = platformID;
        p->platformIP = ip;
        p->deviceID = dev;
        p->task = task;
        m_entries.emplace(sn, p);
        out = p;
        return Error();
    }
    // Adds one answer; "not found" when no entry of this SN waits for this
    // address, "over" when it is already complete.
    Error Add(uint64_t sn, const std::string &ip, int64_t sumNum, std::vector<Item> items, EntryPtr *which = nullptr)
    {
        std::lock_guard<std::mutex> g(m_mu);
        for (auto [it, e] = m_entries.equal_range(sn); it != e; ++it) {
            Entry &x = *it->second;
            if (x.platformIP != ip) continue;
            if (which) *which = it->second;
            if (x.completed) return Error::New("over");
            if (x.sumNum == 0) x.sumNum = sumNum;
            x.answered = true;
            for (auto &i : items) {
                if (x.items.size() >= m_maxItems) break;
                x.items.push_back(std::move(i));
            }
            const int64_t n = static_cast<int64_t>(x.items.size());
            if (n == x.sumNum || (x.sumNum == 0 && m_completeWithoutSum) || x.items.size() >= m_maxItems)
                x.completed = true;
            if (x.completed) x.cv.notify_all();
            return Error();
        }
        return Error::New("not found");
    }
    // Waits until the entry is complete or `limit` passes, then takes it
    // out; the entry as it stands is returned through `out` either way.
    bool WaitAndTake(const EntryPtr &p, std::chrono::milliseconds limit, Entry &out)
    {
        std::unique_lock<std::mutex> g(m_mu);
        bool done = p->cv.wait_for(g, limit, [&] { return p->completed; });
        for (auto [it, e] = m_entries.equal_range(p->sn); it != e; ++it)
            if (it->second == p) {
                m_entries.erase(it);
                break;
            }
        out.sn = p->sn;
        out.platformID = p->platformID;
        out.platformIP = p->platformIP;
        out.deviceID = p->deviceID;
        out.task = p->task;
        out.sumNum = p->sumNum;
        out.answered = p->answered;
        out.completed = p->completed;
        out.items = std::move(p->items);
        return done;
    }
    size_t Size() const
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_entries.size();
    }

private:
    size_t m_capacity, m_maxItems;
    bool m_completeWithoutSum;
    mutable std::mutex m_mu;
    std::multimap<uint64_t, EntryPtr> m_entries;
};

struct PlatformEnv {
    std::function<int64_t()> now;
    int64_t requestTimeout = 10;       // s: a SIP answer, an answer MESSAGE
    int64_t mediaSessionTimeout = 120;  // s without keepalive ends a session
    int64_t checkInterval = 30;         // s between session checks
    int64_t recordListTimeout = 10;     // s a record query collects
    int64_t updateResourceTimeout = 300;  // s of silence that end a catalogue upload
    int64_t maxCatalogItems = 100000;     // the most items kept of one platform's catalogue
    bool talkTcpPassive = false;          // talk answers are TCP passive, sendonly, whatever the offer
    std::string recordSource;           // "platform": record queries and replays to the platform id
    std::function<Error(const alertdeskclient::AlarmReportRequest &)> reportAlarm;
    // The platforms' cameras, followed offline and back with them.
    CameraRoster cameras;
    Collector<driver::RecordFile> records{4096, 100000, false};
    Collector<gb28181::manscdp::PresetItem> presets{4096, 1024, true};
};

// What the manager needs from outside; tests replace them.
struct ManagerDeps {
    // The registry's digest check, asked without waiting: `done` gets no
    // error exactly when accepted, and on an error whether the registry
    // could not judge at all; once, from any thread, and it does not block.
    using AuthDone = fleetregclient::FleetregHandler::AuthDone;
    std::function<void(const std::string &platformID, const fleetregclient::RegisterAuthRequest &, AuthDone done)>
        registerAuth;
    // A check that answers at once (a stand-in's), in that form.
    using AuthNow =
        std::function<Error(const std::string &platformID, const fleetregclient::RegisterAuthRequest &, bool *unavailable)>;
    static decltype(registerAuth) AnsweredAtOnce(AuthNow now)
    {
        return [now = std::move(now)](const std::string &id, const fleetregclient::RegisterAuthRequest &r,
                                      AuthDone done) {
            bool unavailable = false;
            Error e = now(id, r, &unavailable);
            done(e, e.failed() && unavailable);
        };
    }
    // The registry's stored data of a platform, asked without waiting:
    // `done` once, from any thread, and it does not block.
    using InfoDone = fleetregclient::FleetregHandler::PlatformInfoDone;
    std::function<void(const std::string &platformID, InfoDone done)> platformInfo;
    using InfoNow = std::function<Error(const std::string &platformID, fleetregclient::PlatformInfoRes &)>;
    static decltype(platformInfo) InfoAtOnce(InfoNow now)
    {
        return [now = std::move(now)](const std::string &id, InfoDone done) {
            fleetregclient::PlatformInfoRes r;
            Error e = now(id, r);
            done(e, r);
        };
    }
    // Unix seconds.
    std::function<int64_t()> now;
    // Whether an address lies in the configured LAN ranges.
    std::function<bool(const std::string &)> inLan;
    // The alarm service.
    std::function<Error(const alertdeskclient::AlarmReportRequest &)> reportAlarm;
    // The clock of the challenges' nonces and of the back-off after failed
    // digests (null: the steady clock), and that back-off's bounds.
    sip::stack::Clock *digestClock = nullptr;
    sip::digest::GuessGuardOptions guessing;
    // Registry checks of digest answers waiting at once, in all and from
    // one source address; beyond them a REGISTER is answered 503.
    gb28181::gateway::RegistryCheckBounds registryChecks;
};
ManagerDeps DefaultDeps();

// Settings read at start (from the configuration by default).
struct ManagerSettings {
    std::string serverID, lanIP, wanIP;
    int64_t lanPort = 0, wanPort = 0, requestTimeout = 10, reportInterval = 30;
    int64_t mediaSessionTimeout = 120, checkPlatformStatusInterval = 30, recordListTimeout = 10;
    int64_t updateResourceTimeout = 300;
    int64_t maxCatalogItems = 0;  // 0: the default
    int64_t answerKeepMs = 0;     // the SIP services' kept answers (0: their default)
    std::string recordSource;
    bool talkTcpPassive = false;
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
    // The loop, the SIP services and the notice workers end (also done by
    // the destructor); once only.
    void Stop() override;

    std::shared_ptr<PlatformGB28181> findPlatform(const std::string &platformID);
    // Every request of a lower platform (the SIP services' callback).
    void HandleSipIncomingMsg(sip::Service &svc, sip::IncomingRequestMsg &msg);
    void handleRegisterReq(int64_t task, sip::Service &svc, sip::IncomingRequestMsg &msg);
    // One pass of the silence check at `now`: the platforms silent for
    // kSilenceLimit seconds or more are removed; their ids are returned.
    std::vector<std::string> CheckSilence(int64_t now);
    // One pass of the platforms' session checks at `now`: each platform
    // whose check is due runs it.
    void CheckSessions(int64_t now);
    size_t Count() const;
    // Waits until the platforms' catalogue work queued so far is done, at
    // most `limit`.
    bool WaitCatalogueIdle(std::chrono::milliseconds limit) { return m_catalog.WaitIdle(limit); }
    // Registry checks admitted and not yet finished (what follows their
    // verdict included).
    size_t RegistryChecksInFlight() { return m_checks.InFlight(); }
    std::string ServerID() const;
    PlatformEnv &Env() { return *m_env; }
    // Answers of record and preset queries, and a BYE of a platform.
    void handleRecordListResp(int64_t task, const sip::IncomingRequestMsg &msg);
    void handleRecvPresetList(int64_t task, const sip::IncomingRequestMsg &msg);
    void handleInviteBye(int64_t task, const sip::IncomingRequestMsg &msg);
    void handleTalkInvite(int64_t task, sip::Service &svc, const sip::IncomingRequestMsg &msg);
    void handleTalkAck(int64_t task, const sip::IncomingRequestMsg &msg);

private:
    // A REGISTER's credentials: refused at once (the answer sent, the
    // error says why), or handed to the registry's check (no error), whose
    // acceptance goes on in registerAccepted on the check's thread.
    Error processAuth(sip::Service &svc, sip::IncomingRequestMsg &msg);
    void registerAccepted(int64_t task, sip::Service &svc, const sip::IncomingRequestMsg &msg);
    void handleRecvRegister(int64_t task, PlatformGB28181 &p);
    // The rest of a registration once the registry's platform data came.
    void platformInfoCame(int64_t task, const std::shared_ptr<PlatformGB28181> &self, const std::string &id,
                          const Error &e, const fleetregclient::PlatformInfoRes &res);
    void handleRecvUnRegister(int64_t task, PlatformGB28181 &p);
    // The cameras of a platform that left, offline in Redis; those that
    // were online when it left, online again at its return.
    void camerasOffline(int64_t task, const std::string &platformID);
    void camerasOnline(int64_t task, const std::string &platformID);
    void handleMessage(int64_t task, sip::Service &svc, sip::IncomingRequestMsg &msg);
    // A platform's Catalog answer or notice to its catalogue queue; false
    // when its share is full (logged, one line per 1000 refusals).
    bool queueCatalog(int64_t task, const std::shared_ptr<PlatformGB28181> &p, const std::string &what,
                      std::function<void()> work, size_t bytes);
    void handleNotify(int64_t task, sip::Service &svc, sip::IncomingRequestMsg &msg);
    void loop();
    // Work that must not hold a SIP worker (NOTIFY bodies: alarm reports,
    // catalogue changes): a bounded queue served by a few threads.
    bool post(std::function<void()> f);
    void serve();
    // A registration's subscriptions, at most kSubscriptionChains under way
    // at once and the rest waiting in the order of their registrations:
    // those answering late hold a slot each until their time-out, and
    // their numbers cannot send a burst that delays the REGISTERs being
    // answered.  `start` begins a chain (false: it could not, and said
    // so); a chain begun calls chainEnded once, at its end, which starts
    // the next.  False when too many wait.
    bool startChain(std::function<bool()> start);
    void chainEnded();

    ManagerDeps m_deps;
    ManagerSettings m_set;
    std::shared_ptr<PlatformEnv> m_env;
    // The nonces of the challenges sent, each bound to the platform id it
    // was sent to, and the back-off after failed digests.
    sip::digest::NonceStore m_nonces;
    sip::digest::GuessGuard m_guard;
    // The registry's checks of digest answers, off the SIP workers.
    gb28181::gateway::RegistryChecks m_checks;
    mutable std::shared_mutex m_mu;  // m_platforms, m_set.serverID
    std::map<std::string, std::shared_ptr<PlatformGB28181>> m_platforms;
    std::vector<std::unique_ptr<sip::Service>> m_services;
    std::string m_svrKey;
    std::mutex m_stopMu;
    std::condition_variable m_stopCv;
    bool m_stop = false;
    bool m_stopped = false;  // Stop has run
    std::thread m_loop;
    std::mutex m_workMu;
    std::condition_variable m_workCv;
    std::deque<std::function<void()>> m_work;
    std::vector<std::thread> m_workers;
    bool m_workStop = false;
    // Registrations waiting on the registry's platform data (Stop waits
    // for their answers, which come within the client's time-out).
    std::mutex m_infoMu;
    std::condition_variable m_infoCv;
    size_t m_infoWaiting = 0;
    std::mutex m_chainMu;
    size_t m_chainsRunning = 0;
    std::deque<std::function<bool()>> m_chainsWaiting;
    CatalogQueue m_catalog{CatalogQueue::Limits{}};
    std::atomic<uint64_t> m_catalogRefused{0};
};

inline constexpr size_t kMaxQueuedNotices = 10000;
inline constexpr size_t kNoticeWorkers = 4;
// A registration's subscription chains under way at once: a few per notice
// worker, so that platforms that never answer delay the others' by no more
// than their time-outs, shared among as many.
inline constexpr size_t kSubscriptionChains = 4 * kNoticeWorkers;

// The driver the program registers under "GBCascadePlatform".
std::shared_ptr<driver::Driver> NewGBCascadeDriver();

}  // namespace federator::gb
