// The GB28181 device manager and the record of one registered device.
//
// deviceManager owns the SIP services (one UDP and one TCP per listening
// address and port), the device table, the timers (online check, catalogue
// refresh, SIP statistics, subscription refresh), the digest nonces and the
// tables of awaited answers.  A device comes into being with an
// authenticated REGISTER and leaves with an unregister, "del_device" or
// silence past timeout_device_status.
//
// Lock order: the manager's table lock, then a device lock (the
// EventNotifier's), never the other way; no network call, notice or Redis
// write is made while a device lock is held.
//
// Threads: SIP callbacks run on the services' worker tasks, device
// operations on the HTTP workers, timers and per-device set-up on tasks of
// the manager's TaskGroup.  Every field that changes after creation is
// guarded as its comment says.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "device_table.h"
#include "alarm_report.h"
#include "gateway/cidr_detector.h"
#include "device_checker.h"
#include "device_manager.h"
#include "digest/nonce_store.h"
#include "gbsignal/service/framework/client/mq_sender.h"
#include "gbsignal/service/framework/event_notifier.h"
#include "manscdp/manscdp.h"
#include "sdp/gb_sdp.h"
#include "gateway/registry_checks.h"
#include "gateway/tasks.h"
#include "utils/periodic_timer.h"

namespace gb28181 {

namespace fw = gbsignal::framework;

inline constexpr int64_t kChannelOffline = 0, kChannelOnline = 1, kChannelDisabled = 2;

struct gbVideoChannel {
    int64_t index = 0;
    std::string id;
    std::string name;
    int64_t status = kChannelOffline;
    std::string audioID;
};
using ChannelTable = std::map<int64_t, gbVideoChannel>;

// A channel made from the registry's index and id.
gbVideoChannel NewChannel(int64_t index, const std::string &id, const std::string &deviceId);
// "DVR", "NVR" or "IPC" from characters 11 to 13 of the id.
std::string DevTypeFromId(const std::string &id);
// Whether a stored and a current channel list differ in their configured
// set (a channel added, removed, or entering or leaving the disabled state).
bool ConfiguredSetChanged(const std::vector<gbsignal::global::ChannelIDStatusPair> &stored,
                          const std::vector<gbsignal::global::ChannelIDStatusPair> &current);

using CIDRDetector = gateway::CIDRDetector;

class deviceManager;

// One awaited MANSCDP answer, keyed by the SN of the request; accepted
// only from the device asked.  Threads: any.
class ResponseWaiter {
public:
    ResponseWaiter(std::string deviceId) : m_deviceId(std::move(deviceId)) {}
    // True when this sender may complete it (and it was still open).
    bool Done(const std::string &sender, std::string body);
    // The body, or "Request Timeout".
    svc::Error Wait(std::chrono::milliseconds timeout, std::string *body);
    const std::string &deviceId() const { return m_deviceId; }

private:
    std::string m_deviceId;
    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_done = false;
    std::string m_body;
};

// A catalogue answer split over several MESSAGEs: parts are gathered until
// SumNum items arrived or nothing came for the idle time.  Threads: any.
class CatalogSession : public std::enable_shared_from_this<CatalogSession> {
public:
    using Fn = std::function<void(manscdp::CatalogResp)>;
    CatalogSession(std::string deviceId, uint64_t tag) : m_deviceId(std::move(deviceId)), m_tag(tag) {}
    // False when the session was already complete.
    bool Append(const manscdp::CatalogResp &part);
    manscdp::CatalogResp Wait(std::chrono::milliseconds idle);
    // Wait without a waiting thread (a shared session): `fn` gets what was
    // gathered once, on the thread of the part that completes it, or on
    // `deadlines` once nothing came for `idle` (counted as Wait counts it).
    void Then(sip::Deadlines &deadlines, std::chrono::milliseconds idle, Fn fn);
    const std::string &deviceId() const { return m_deviceId; }

private:
    void checkIdle(sip::Deadlines &deadlines, std::chrono::milliseconds idle);
    std::string m_deviceId;
    uint64_t m_tag;
    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_done = false;
    std::chrono::steady_clock::time_point m_last = std::chrono::steady_clock::now();
    manscdp::CatalogResp m_acc;
    Fn m_then;
};

// A device's own talk INVITE, handed from the SIP worker to the
// set_talk_addr waiting for it (one slot; a second INVITE is refused).
struct talkInviteRequest {
    int64_t did = 0, cid = 0, tid = 0;
    std::string body;
    sip::Service *svc = nullptr;  // the service that received it answers it
};
class TalkInviteSlot {
public:
    // False when the slot is already filled (nothing waits for a second one).
    bool Put(talkInviteRequest req);
    // The INVITE, or nothing after `timeout`.
    bool Take(std::chrono::milliseconds timeout, talkInviteRequest *out);

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_full = false, m_taken = false;
    talkInviteRequest m_req;
};

inline constexpr const char *kStandardTalk = "StandardTalk";
inline constexpr const char *kNonStandardTalk = "NonStandardTalk";

struct mediaSession {
    fw::MediaSessParam param;
    int64_t did = 0, cid = 0;
    std::string channelID;
    uint64_t tagID = 0;
    int64_t keepaliveTime = 0;
    bool acked = false;
    std::string ssrc;  // the one we offered
    // Talk only.
    std::string talkType;  // kStandardTalk or kNonStandardTalk
    std::string audioID;
    int64_t tid = 0;  // the device's INVITE transaction (standard flow)
    uint64_t broadcastMsgSN = 0;
    bool hasTalkReqSDP = false;
    sdp::SDPContent talkReqSDP;
    std::shared_ptr<TalkInviteSlot> talkInviteChan;
    sip::Service *talkSvr = nullptr;  // where the device's INVITE came in
};

// Where the first recording found for a query start really begins, per
// query start (14-digit texts).  Threads: any.
class RecordAdjuster {
public:
    std::string getRecordStartTime(const std::string &queryStart) const;
    void setRecordStartTime(uint64_t tag, const std::string &queryStart, const std::string &recordStart);

private:
    mutable std::shared_mutex m_mtx;
    std::map<std::string, std::string> m_mapRecordStartTime;
};

class gbDeviceImpl : public fw::EventNotifier,
                     public fw::Device,
                     public std::enable_shared_from_this<gbDeviceImpl> {
public:
    gbDeviceImpl(deviceManager &mgr) : m_mgr(mgr) {}

    void initDevice(uint64_t tag, const fw::DeviceInfo &info, sip::Service *svc, const std::string &contactIp,
                    int64_t contactPort);
    void uninit(uint64_t tag);
    fw::DeviceInfo getDeviceInfo() const;
    std::pair<std::string, int64_t> getContactAddr() const { return {m_contactIp, m_contactPort}; }
    void updateDeviceInfo(uint64_t tag, const fw::DeviceInfo &info, sip::Service *svc);
    void updateDeviceAddr(uint64_t tag, const std::string &ip, int64_t port);
    // What the periodic status check asks of every device, read under one
    // turn at the device's lock (four turns, over a million devices, made
    // the check a second of a core).
    struct StatusCheck {
        bool online = false;       // a keepalive within the device time-out
        int64_t port = 0;          // the local SIP port it is online on
        bool resubscribe = false;  // the catalogue subscription is due
        bool realarm = false;      // the alarm subscription is due
    };
    // `timeout`: DeviceTimeout(), read once for a whole walk (it takes the
    // configuration's lock, which the workers take too).
    StatusCheck statusAt(int64_t now, int64_t timeout) const;
    static int64_t DeviceTimeout();
    bool sourceMatches(const std::string &ip, int64_t port) const;
    // Whether a request came from the IP address the device registered from.
    bool sourceIpMatches(const std::string &ip) const;

    void handleHeartbeat(const sip::IncomingRequestMsg &msg);
    // `parsed`: the body's document as the head's decode kept it (null: the
    // body is read here).
    void handleDeviceInfo(const sip::IncomingRequestMsg &msg, const manscdp::ParsedBody *parsed = nullptr);
    void handleCatalogResp(const sip::IncomingRequestMsg &msg, const manscdp::ParsedBody *parsed = nullptr);
    void handleCatalogNotify(const sip::IncomingRequestMsg &msg);
    bool handleByeReq(int64_t did, int64_t cid);
    // A device's INVITE (talk when it offers audio); answered here or left.
    void handleInviteReq(sip::Service &svc, const sip::IncomingRequestMsg &msg);
    // The device's answer to a Broadcast notice: only logged.
    void handleBroadcastResp(const sip::IncomingRequestMsg &msg);
    // The device's end of file: the replay or download on that dialog (or,
    // outside a dialog, the only one of that channel) is ended with BYE.
    // False when no session of this device matches.
    bool endOfFile(uint64_t tag, int64_t did, const std::string &channelId);
    bool channelIsTalking(int64_t channelIndex) const;
    const RecordAdjuster &recordAdjuster() const { return m_recordAdjuster; }
    bool hasSsrc(const std::string &ssrc) const;

    // The set-up of a newly registered device, on a set-up worker: the
    // registry's settings, then DeviceInfo, the alarm and catalogue
    // subscriptions and the catalogue query, each sent when the previous
    // one was answered (from the answer's thread: no thread waits on a
    // device), and the login back on a set-up worker.  The manager counts
    // it pending until the login is done.
    void initTask(uint64_t tag);
    void queryCatalog(uint64_t tag);
    // A step of the set-up: `next` runs once when it is over, whatever the
    // answer.  The forms without `next` wait for it (the renewals).
    using Next = std::function<void()>;
    void subscribeCatalog(uint64_t tag);
    void subscribeCatalog(uint64_t tag, Next next);
    // Alarms: the subscription (renewed at two thirds of its lifetime, as
    // the catalogue's: statusAt) and the notices (MESSAGE or NOTIFY "Alarm").
    void subscribeAlarm(uint64_t tag);
    void subscribeAlarm(uint64_t tag, Next next);
    void handleAlarmNotify(const sip::IncomingRequestMsg &msg);
    // Ends the media sessions whose keepalives lapsed.  Whether the device
    // still has any: one that has none leaves the manager's media list
    // until its next session.
    bool checkMediaSessions();
    bool mediaListed() const { return m_mediaListed.load(); }
    void closeAllMediaSession(uint64_t tag);

    // fw::Device
    svc::Error DeviceConfigure(uint64_t tag, fw::DeviceConfigParam &param) override;
    svc::Error DeviceControl(uint64_t tag, const fw::DeviceCtrlParam &param) override;
    svc::Error DownloadStop(const std::string &sessionId) override;
    svc::Error GetRecordList(uint64_t tag, const fw::RecordQueryParam &param, fw::RecordsList &out) override;
    svc::Error GetRtspAddr(fw::MediaSessParam &param) override;
    svc::Error MediaAllClose(uint64_t tag) override;
    svc::Error MediaKeepalive(fw::MediaKeepaliveParam &param) override;
    svc::Error PTZGuardCtrl(uint64_t tag, const fw::PTZGuardParam &param) override;
    svc::Error PTZMoveFICtrl(uint64_t tag, const fw::PTZMoveFICtrlParam &param) override;
    svc::Error PTZPatrolCtrl(uint64_t tag, fw::PTZPatrolCtrlParam &param) override;
    svc::Error PTZPresetCtrl(uint64_t tag, const fw::PTZPresetCtrlParam &param) override;
    svc::Error PTZQueryPatrols(uint64_t tag, int64_t channelIndex, int64_t patrolId, fw::PTZPatrolList &out) override;
    svc::Error PTZQueryPresets(uint64_t tag, int64_t channelIndex, fw::PTZPresetList &out) override;
    svc::Error PTZZoomZoneCtrl(uint64_t tag, const fw::PTZZoomZoneParam &param) override;
    svc::Error PlayStart(const std::string &sessionId) override;
    svc::Error PlaybackCtrl(const fw::PlaybackCtrlParam &param) override;
    svc::Error RealtimeStop(const std::string &sessionId) override;
    svc::Error ReqIFrame(const std::string &sessionId) override;
    svc::Error SetDownloadAddr(uint64_t tag, fw::MediaSessParam &param) override;
    svc::Error SetPlaybackAddr(uint64_t tag, fw::MediaSessParam &param) override;
    svc::Error SetRealtimeAddr(uint64_t tag, fw::MediaSessParam &param) override;
    svc::Error SetTalkAddr(uint64_t tag, fw::MediaSessParam &param) override;
    svc::Error TalkStart(uint64_t tag, const std::string &sessionId) override;
    svc::Error TalkStop(const std::string &sessionId) override;

    // Channel table (device lock).
    svc::Error findChannelByIDX(int64_t index, gbVideoChannel *out) const;
    // True when one of the device's channels has this GB28181 id.
    bool hasChannelId(const std::string &id) const;
    ChannelTable copyAllChannels() const;
    void createChannelByFLEETREG(uint64_t tag);
    std::vector<gbsignal::global::ChannelOperateResult> addGBChannel(
        uint64_t tag, const std::vector<gbsignal::global::ChannelIDIndexPair> &pairs);
    std::vector<gbsignal::global::ChannelOperateResult> updateGBChannel(
        uint64_t tag, const std::vector<gbsignal::global::ChannelIDIndexPair> &pairs);
    void handleChannelStateChanged(uint64_t tag, const std::vector<gbsignal::client::ChannelStatelItem> &items);
    void parseCatalog(uint64_t tag, const manscdp::CatalogResp &answer);

    svc::Error sendMESSAGE(uint64_t tag, const std::string &body, bool waitAnswer);
    // The same with the answer's status handed to `done` (see
    // sip::Service::SendMessageRequestThen).
    void sendMESSAGE(uint64_t tag, const std::string &body, std::function<void(svc::Error)> done);
    const std::string &id() const { return m_id; }

private:
    void queryDeviceInfo(uint64_t tag, Next next);
    // The catalogue query; once it is answered (or idle) the login follows
    // on a set-up worker.
    void queryCatalogThenLogin(uint64_t tag);
    void sendLogin(uint64_t tag);
    // Where a request to the device goes (false: no service yet).
    bool sipTarget(sip::LocalSip *local, sip::EndpointSip *peer, sip::Service **svc) const;
    svc::Error modifyDeviceName(uint64_t tag, fw::DeviceConfigParam &param);
    svc::Error setupStream(uint64_t tag, fw::MediaSessParam &param, sdp::SDPContent &sdp);
    svc::Error stopSession(const char *prefix, const std::string &sessionId);
    svc::Error playbackStop(const mediaSession &s);
    svc::Error standardTalk(uint64_t tag, fw::MediaSessParam &param, const gbVideoChannel &chn);
    svc::Error directTalk(uint64_t tag, fw::MediaSessParam &param, const gbVideoChannel &chn);
    // Enters a talk session: refused when the id is in use or the channel
    // already talks (checked together, so two set-ups cannot both pass).
    svc::Error addTalkSession(mediaSession ms);
    // Takes a session out of the table (nothing when absent).
    bool takeMediaSession(const std::string &sessionId, mediaSession *out);
    std::string getMediaSenderStreamSn(svc::PlayMode playMode);
    void endCall(uint64_t tag, const mediaSession &s);
    void catalogNotifyItem(uint64_t tag, const manscdp::CatalogDeviceListItem &item, int kind);

    deviceManager &m_mgr;
    std::string m_id;  // set once at creation
    std::atomic<uint64_t> m_mediaStreamSn{0};
    // Under the device lock:
    sip::Service *m_sipSvr = nullptr;
    sip::LocalSip m_localSip;
    std::string m_contactIp;  // set once at creation
    int64_t m_contactPort = 0;
    int64_t m_latestKeepaliveTime = 0;
    int64_t m_latestQueryCatalogTime = 0;
    int64_t m_subscribedAt = 0;  // 0: no subscription held
    int64_t m_alarmSubscribedAt = 0;  // 0: no alarm subscription tried yet
    AlarmContext m_alarmctx;
    ChannelTable m_channels;
    bool m_sentLogined = false;
    std::string m_networkType;
    // Media sessions, under their own lock.
    mutable std::shared_mutex m_mediaMtx;
    sip::Service *m_mediaSvr = nullptr;
    std::map<std::string, mediaSession> m_sessions;  // every insert lists the device for media
    std::atomic<bool> m_mediaListed{false};  // on the manager's media list; set under m_mediaMtx
    RecordAdjuster m_recordAdjuster;
};

// Runs a set-up step (which continues with the function it is given) and
// waits until it has continued: a renewal on a task worker is paced by the
// workers, as a waiting send is.
void WaitForStep(const std::function<void(gbDeviceImpl::Next)> &step);

class deviceManager : public fw::DeviceDriver, public std::enable_shared_from_this<deviceManager> {
public:
    explicit deviceManager(DriverOptions options);
    ~deviceManager() override;

    // fw::DeviceDriver
    svc::Error AddDevice(uint64_t tag, const fw::DeviceInfo &info) override;
    svc::Error DeleteDevice(uint64_t tag, const std::string &deviceId) override;
    svc::Error FindDevice(const std::string &deviceId, std::shared_ptr<fw::Device> &out) override;
    svc::Error HandleIncomingEvent(const std::string &bytes) override;
    svc::Error Init() override;

    void Stop();
    size_t DeviceCount();

    std::shared_ptr<gbDeviceImpl> findDevice(const std::string &id, bool remove);
    void onSipRequest(sip::Service &svc, sip::IncomingRequestMsg &msg);

    int64_t now() const { return m_opt.now ? m_opt.now() : static_cast<int64_t>(time(nullptr)); }
    const DriverOptions &options() const { return m_opt; }
    const CIDRDetector &cidr() const { return m_cidr; }
    TaskGroup &tasks() { return m_tasks; }
    // Work a peer's message causes, on the task pool within the bound kept
    // for peers' notifications: false (nothing queued) when it is reached.
    bool runPeerTask(std::function<void()> fn);
    TaskGroup &setups() { return m_setups; }
    sip::Deadlines &deadlines() { return m_deadlines; }
    // Set-ups between their first request and their login's queueing
    // (those queued or on a worker the set-up pool counts).  At most
    // `setup_workers` are in flight: a set-up worker waits here for a
    // place, so set-ups still go at the pace the workers (at their low
    // priority) get the core, as when each worker walked one device.
    void setUpBegun();
    void setUpEnded();
    size_t setUpsPending() { return m_setups.Running() + m_setUpsInFlight.load(); }
    size_t registryChecksInFlight() { return m_checks.InFlight(); }

    // Awaited answers.
    svc::Error addWaiter(uint64_t sn, std::shared_ptr<ResponseWaiter> w);
    void dropWaiter(uint64_t sn);
    svc::Error addCatalogSession(uint64_t sn, std::shared_ptr<CatalogSession> s);
    void dropCatalogSession(uint64_t sn);
    std::shared_ptr<CatalogSession> getCatalogSession(uint64_t sn);
    bool ssrcInUse(const std::string &ssrc);
    // Puts a device that just got a media session on the media list.
    void listForMedia(std::shared_ptr<gbDeviceImpl> d);
    // The devices on the media list now (a copy: the walks run unlocked).
    std::vector<std::shared_ptr<gbDeviceImpl>> mediaDevices();
    // A MediaStatus MESSAGE (already answered): end of file ends the
    // replay or download it names.  `dev` is the sender's device, if held.
    void handleMediaStatus(const sip::IncomingRequestMsg &msg, const std::shared_ptr<gbDeviceImpl> &dev,
                           bool genuine);

private:
    void handleRegister(sip::Service &svc, sip::IncomingRequestMsg &msg);
    // A REGISTER's digest judged by the registry: its answer and what
    // follows, on the registry checks' thread.
    void registerJudged(sip::Service &svc, const sip::IncomingRequestMsg &msg, const sip::LocalSip &local,
                        const sip::EndpointSip &peer, uint64_t tag, gateway::RegistryVerdict verdict,
                        uint32_t failures);
    void handleMessage(sip::Service &svc, sip::IncomingRequestMsg &msg);
    void handleNotify(sip::Service &svc, sip::IncomingRequestMsg &msg);
    void handleBye(sip::IncomingRequestMsg &msg);
    void handleInvite(sip::Service &svc, sip::IncomingRequestMsg &msg);
    void onTimerCheckDeviceStatus();
    void onTimerSyncDeviceCatalog();
    void onTimerPrintSipStats();
    void onTimerMedia();
    void onTimerSipOptimizer();
    void writeServiceInfoToRedis(const std::map<sip::Service *, int64_t> &counts);
    void answer(sip::Service &svc, const sip::IncomingRequestMsg &msg, int status);
    // Answers 400 and returns true when the From id is not a GB28181 id.
    bool refuseBadId(sip::Service &svc, const sip::IncomingRequestMsg &msg, const char *tag);

    DriverOptions m_opt;
    CIDRDetector m_cidr;
    sip::digest::NonceStore m_nonces;
    sip::digest::GuessGuard m_guard;
    // The registry's checks of digest answers, off the SIP workers.
    gateway::RegistryChecks m_checks;
    DeviceTable<gbDeviceImpl> m_devices;
    // Written by Init only.
    std::vector<std::unique_ptr<sip::Service>> m_services;
    struct Listener {
        std::string address;
        int64_t port = 0;
        sip::Service *udp = nullptr, *tcp = nullptr;
    };
    std::vector<Listener> m_listeners;
    std::mutex m_waitMtx;  // guards the two tables below
    std::unordered_map<uint64_t, std::shared_ptr<ResponseWaiter>> m_waiters;
    std::unordered_map<uint64_t, std::shared_ptr<CatalogSession>> m_catalogs;
    std::vector<std::unique_ptr<svc::utils::Timer>> m_timers;
    std::unique_ptr<redisDeviceChecker> m_checker;
    // Keepalives per SIP service in the current minute (the stack's read
    // batch follows the load).
    std::mutex m_optMtx;
    std::map<sip::Service *, int64_t> m_keepalives;
    // The devices that may have media sessions (every device with one is
    // here): what the media check and the SSRC check walk.
    std::mutex m_mediaListMtx;
    std::unordered_map<const gbDeviceImpl *, std::shared_ptr<gbDeviceImpl>> m_mediaList;
    TaskGroup m_tasks;
    TaskGroup m_setups;
    std::atomic<size_t> m_setUpsInFlight{0};
    std::mutex m_flightMtx;  // with m_flightCv: the wait for a place in flight
    std::condition_variable m_flightCv;
    // Idle limits of the set-ups' catalogue answers.
    sip::Deadlines m_deadlines;
    std::atomic<bool> m_stopped{false};
};

}  // namespace gb28181
