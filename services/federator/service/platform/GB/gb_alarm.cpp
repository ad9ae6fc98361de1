// Alarms of a lower platform: the SUBSCRIBE with a MANSCDP Alarm query,
// and each Alarm NOTIFY turned into one report to the alarm service.
#include <cstdio>

#include "gb_manager.h"
#include "federator/utils/utils.h"
#include "log/log.h"
#include "msg.h"

namespace federator::gb {

namespace log = svc::log;
using sll = long long;
namespace m = gb28181::manscdp;

namespace {

// The alarm type of the first Info by alarm method (2 device alarm, 5 video
// alarm, 6 device fault) and alarm type; null when the table has none.
const char *alarmTypeName(int64_t method, int64_t type)
{
    // The position in each table is the meaning: entry 0 is alarm type 1, so an entry added or
    // moved in the middle renames the types after it. Method 5 with type 2, for example, reads
    // video[1], "motion_detection".
    static const char *const device[] = {"video_lost", "device_anti_dismantle", "disk_storage_full",
                                         "high_temperature", "low_temperature"};
    static const char *const video[] = {"manual_video",         "motion_detection",      "unattended_baggage_detect",
                                        "baggage_loss_detect",  "over_line_alarm",       "region_invasion_alarm",
                                        "retrograde_detect",    "linger_alarm",          "flow_statistics",
                                        "density_detect",       "video_abnormal_detect", "quick_move_detect"};
    static const char *const fault[] = {"disk_failure", "fan_exception"};
    // Types count from 1 and n has to equal the length of the table passed with it, as it is the
    // bound that keeps the index inside. Type 0, a negative type and type n + 1 give null.
    auto pick = [type](const char *const *t, int64_t n) -> const char * {
        return type >= 1 && type <= n ? t[type - 1] : nullptr;
    };
    if (method == 2) return pick(device, 5);
    if (method == 5) return pick(video, 12);
    if (method == 6) return pick(fault, 2);
    return nullptr;
}

constexpr int64_t kZoneOffset = 8 * 3600;  // lower platforms write wall-clock times of UTC+8

// "YYYY-MM-DDThh:mm:ss", a fraction allowed after the seconds, no zone:
// the digits of a time in UTC+8, as Unix seconds.
bool readAlarmTime(const std::string &t, int64_t *unix, std::string *digits)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, n = 0;
    // %n stores how many characters were read. "2024-1-2T3:04:05" fills six fields too but stops
    // short of 19, so the length check is what insists on two-digit fields, and it lets substr(0,
    // 19) below take the whole time.
    if (sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 || n != 19) return false;
    size_t rest = 19;
    if (rest < t.size() && (t[rest] == '.' || t[rest] == ',')) {
        // A separator needs at least one digit after it: "08:00:00.25" passes, "08:00:00." does
        // not. The fraction is checked but dropped, as the result is in whole seconds.
        size_t k = rest + 1;
        while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k;
        if (k == rest + 1) return false;
        rest = k;
    }
    if (rest != t.size()) return false;
    // The digits are first converted as if they were UTC, then the zone offset is taken off:
    // 2024-01-01T08:00:00 reads as 1704096000, less 28800 gives 1704067200. The outputs are
    // written on success alone, so a caller's values survive a refusal.
    std::string d14 = svc::Sprintf("%04d%02d%02d%02d%02d%02d", y, mo, d, h, mi, s);
    int64_t u = 0;
    if (!utils::ParseTime14UTC(d14, u)) return false;
    *unix = u - kZoneOffset;
    *digits = t.substr(0, 19);
    return true;
}

}  // namespace

// ---- subscriptions that the driver keeps alive ----

void PlatformGB28181::noteSubscription(const std::string &kind, const std::string &dev, int64_t expires, bool ok)
{
    std::lock_guard<std::mutex> g(m_subMu);
    auto key = std::make_pair(kind, dev);
    // Zero is an unsubscribe: the entry goes whatever the outcome of the request, so it is not
    // renewed again.
    if (expires <= 0) {
        m_subs.erase(key);
        return;
    }
    // A full table still accepts an entry it already has, so renewals go on at the bound; a new
    // subscription past it is not recorded and therefore not renewed from here.
    if (!m_subs.count(key) && m_subs.size() >= kMaxSubscriptions) return;
    // Renewed when four fifths of its time have passed; a failed one is
    // tried again a minute later.
    const int64_t t = now();
    // With expires 3600 the renewal falls due 2880 seconds from now, leaving 720 in hand for a
    // failed attempt to be repeated.
    m_subs[key] = Subscription{kind, dev, expires, ok ? t + expires - expires / 5 : t + 60};
}

std::vector<PlatformGB28181::Subscription> PlatformGB28181::dueSubscriptions(int64_t at) const
{
    // Copies are returned so that the lock is free while the renewals are sent: their completion
    // calls noteSubscription, which takes m_subMu itself.
    std::lock_guard<std::mutex> g(m_subMu);
    std::vector<Subscription> out;
    for (auto &kv : m_subs)
        if (kv.second.due <= at) out.push_back(kv.second);
    return out;
}

void PlatformGB28181::RefreshSubscriptions(int64_t at)
{
    for (const Subscription &s : dueSubscriptions(at)) {
        log::Infof("platform:%s renew %s subscription of %s (%lld s)", ID().c_str(), s.kind.c_str(), s.device.c_str(),
                   sll(s.expires));
        // Nothing is rescheduled here. The completion of each request writes the entry again with
        // a new due time, a minute ahead if it failed. The kinds recorded are "alarm" and
        // "catalog", hence the plain else.
        if (s.kind == "alarm")
            SubscribeDeviceEvent(s.device, s.expires);
        else
            SubscribeDeviceCatalog(s.device, s.expires);
    }
}

Error PlatformGB28181::subscribeResult(int64_t task, const char *what, const std::string &body,
                                       const sip::SendStatusResult &r)
{
    // Success needs both no sending error and status 200. The details go to the log, and the
    // caller gets one fixed error for any other outcome.
    if (r.err.ok() && r.status == 200) {
        log::Infof("[%lld] send %s: %s recv status: %lld", sll(task), what, body.c_str(), sll(r.status));
        return Error();
    }
    log::Errorf("[%lld] send %s: %s status: %lld failed: %s", sll(task), what, body.c_str(), sll(r.status),
                r.err.ok() ? "<nil>" : r.err.c_str());
    return Error::New("send sip failed");
}

void PlatformGB28181::subscribeThen(int64_t task, const char *what, std::string body, int64_t expires,
                                    std::function<void(Error)> done)
{
    sip::Service *svc = BoundService();
    // Without a bound service done runs right here, before this method returns, so a caller must
    // not hold a lock that done needs.
    if (!svc) {
        sip::SendStatusResult r;
        r.err = Error::New("platform has no sip service");
        return done(subscribeResult(task, what, body, r));
    }
    // The body is logged when the reply arrives, after this frame is gone, so the callback shares
    // ownership of it. The callback also uses this, so the platform object has to outlive the
    // request.
    auto text = std::make_shared<const std::string>(std::move(body));
    svc->SendSubscribeRequestThen(Local(), NewEndpointSip(ID()), *text, expires,
                                  [this, task, what, text, done = std::move(done)](sip::SendStatusResult r) {
                                      done(subscribeResult(task, what, *text, r));
                                  });
}

Error PlatformGB28181::SubscribeDeviceEvent(const std::string &dev, int64_t expires)
{
    return waitFor([&](std::function<void(Error)> done) { SubscribeDeviceEventThen(dev, expires, std::move(done)); });
}

void PlatformGB28181::SubscribeDeviceEventThen(const std::string &dev, int64_t expires,
                                               std::function<void(Error)> done)
{
    const int64_t task = utils::GetTaskid();
    log::Infof("[api] taskid:%lld platform:%s device:%s recv SubscribeDeviceEvent", sll(task), ID().c_str(),
               dev.c_str());
    // Negative is refused before anything is sent or recorded; 0 goes through and ends in the
    // entry's removal.
    if (expires < 0) return done(Error::New("invalid param"));
    std::string body = m::EncodeSubscribeAlarmReq(msg::GenManscdpSN(), dev, 1, 4, 0, "", "");
    subscribeThen(task, "SubscribeDeviceEvent", std::move(body), expires,
                  [this, dev, expires, done = std::move(done)](Error e) {
                      // Recorded before done is called, so the table is already up to date when
                      // the caller learns the result.
                      noteSubscription("alarm", dev, expires, e.ok());
                      done(e);
                  });
}

void PlatformGB28181::handleRecvAlarmNotify(int64_t task, const std::string &body)
{
    const std::string id = ID();
    m::SubscribeAlarmResp n;
    Error e = m::DecodeSubscribeAlarmResp(body, &n);
    if (e.failed()) {
        log::Errorf("[%lld] %s unmarshal failed: %s", sll(task), id.c_str(), e.c_str());
        return;
    }
    if (!msg::ValidDeviceID(n.Common.DeviceID)) {
        log::Errorf("[%lld] %s alarm of an invalid device id dropped", sll(task), id.c_str());
        return;
    }
    alertdeskclient::AlarmReportRequest req;
    auto &p = req.param;
    // The same "<platform>_<item>" form the catalogue publishes, so the alarm can be matched to
    // its device.
    p.device_id = id + "_" + n.Common.DeviceID;
    p.channel_type = "video_input";
    p.channel_id = 0;
    p.alarm_status = "pulse";
    // Stays when the notice has no Info or its method or type is not in the tables: such an alarm
    // is still reported.
    p.alarm_type = "unknown_alarm";
    p.support_snap_image = false;
    p.access_protocol = driver::kAccessGB28181;
    int64_t when = 0;
    std::string digits;
    if (!readAlarmTime(n.AlarmTime, &when, &digits)) {
        // An alarm is not dated year 1: an unreadable time is the time it
        // came.
        when = now();
        // Shifting before formatting as UTC yields UTC+8 digits: 1704067200 becomes
        // "20240101080000", then "2024-01-01T08:00:00", the same 19-character form readAlarmTime
        // returns.
        digits = utils::FormatTime14UTC(when + kZoneOffset);
        digits = digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2) + "T" +
                 digits.substr(8, 2) + ":" + digits.substr(10, 2) + ":" + digits.substr(12, 2);
        log::Warnf("[%lld] platform: %s device: %s unreadable alarm time \"%s\", the time received is used", sll(task),
                   id.c_str(), n.Common.DeviceID.c_str(), n.AlarmTime.substr(0, 40).c_str());
    }
    p.alarm_time = digits + "+08:00";
    // Built from the alarm's own time where that is readable, so a repeated notice of one alarm
    // gets the same id.
    p.alarm_uuid = svc::Sprintf("%s_%s_%lld", id.c_str(), n.Common.DeviceID.c_str(), sll(when));
    if (!n.Info.empty()) {
        // The first Info alone decides the type. Method 2 changes the channel type even when its
        // alarm type is unknown.
        const int64_t method = n.AlarmMethod, type = n.Info.front().AlarmType;
        if (method == 2) p.channel_type = "device";
        if (method == 2 || method == 5 || method == 6) {
            if (const char *name = alarmTypeName(method, type))
                p.alarm_type = name;
            else
                log::Warnf("[%lld] platform: %s device: %s unknown alarm type: %lld", sll(task), id.c_str(),
                           n.Common.DeviceID.c_str(), sll(type));
        } else {
            log::Warnf("[%lld] platform: %s device: %s unknown alarm method: %lld", sll(task), id.c_str(),
                       n.Common.DeviceID.c_str(), sll(method));
        }
    }
    // A missing reporter takes the same path as a failed report: it is logged, and the alarm is
    // neither kept nor sent again from here.
    e = m_env->reportAlarm ? m_env->reportAlarm(req) : Error::New("no alarm service");
    if (e.failed()) log::Errorf("[%lld] platform: %s report alarm failed: %s", sll(task), id.c_str(), e.c_str());
    log::Infof("[%lld] send to alertdesk alarm %s %s %s", sll(task), p.alarm_uuid.c_str(), p.alarm_type.c_str(),
               p.channel_type.c_str());
}

}  // namespace federator::gb
