// A device's alarms: the subscription and the notices, reported to the
// alarm service.
#include "gb_device.h"
#include "gbsignal/utils/log_ints.h"
#include "gbsignal/utils/utils.h"
#include "gbsignal/config/config.h"
#include "gbsignal/service/framework/client/fleetreg_client.h"
#include "jsonint/json_int.h"
#include "log/log.h"

namespace gb28181 {

namespace log = svc::log;
namespace client = gbsignal::client;
using svc::Error;

namespace {

using gbsignal::utils::ull;
using gbsignal::utils::sll;

// Copies the value out under the shared lock, so a concurrent change of the configuration cannot
// be read half-way.
int64_t alarmInterval()
{
    auto &c = gbsignal::config::GetConfig();
    std::shared_lock lk(c.lock);
    return c.GBOptionParam.AlarmReportInterval;
}

// Delivered: the alarm service answered 200 and did not say it failed to
// take the alarm on.
Error postReport(const AlarmMessage &m)
{
    nlohmann::json reply;
    Error err = client::DoHttpRequest("POST", client::AlertdeskReportURL(), AlarmReportJSON(m), &reply);
    if (err.failed()) return err;
    // Points into reply, so it is valid only while reply lives. {"errorcode":{"errorcode":5}} is a
    // refusal; a reply without the nested field leaves code null and counts as delivered.
    const nlohmann::json *code = nullptr;
    if (auto it = reply.find("errorcode"); it != reply.end() && it->is_object()) {
        auto in = it->find("errorcode");
        if (in != it->end()) code = &*in;
    }
    if (code && qorv::JsonInt<int64_t>(*code) != 0)
        return svc::Errorf("alarm service refused the report, errorcode:%s", code->dump().c_str());
    return {};
}

}  // namespace

// Runs the asynchronous overload as one step of WaitForStep. That overload must therefore call
// next on each of its paths, including the one without a target.
void gbDeviceImpl::subscribeAlarm(uint64_t tag)
{
    WaitForStep([&](Next next) { subscribeAlarm(tag, std::move(next)); });
}

void gbDeviceImpl::subscribeAlarm(uint64_t tag, Next next)
{
    uint64_t sn = fw::NewTag();
    std::string body = manscdp::EncodeSubscribeAlarmReq(sn, m_id, 1, 4, 0);
    int64_t now = m_mgr.now();
    Lock();
    // Marks the attempt too: a device that refuses is asked again at the
    // next renewal, not on every pass.
    m_alarmSubscribedAt = now;
    Unlock();
    sip::LocalSip local;
    sip::EndpointSip peer;
    sip::Service *svc;
    // Nothing is sent without a target, but m_alarmSubscribedAt is already set, so this counts as
    // an attempt too.
    if (!sipTarget(&local, &peer, &svc)) return next();
    // The callback holds tag, sn and next by value and does not capture this, so it uses neither
    // the locals of this call nor the device object directly.
    svc->SendSubscribeRequestThen(local, peer, body, m_mgr.options().subscribe_expires,
                                  [tag, sn, next](sip::SendStatusResult r) {
                                      const char *prefix = "[gbDeviceImpl]subscribeAlarm";
                                      if (r.err.failed())
                                          log::Warnf("%s tag:%llu,msgSN:%llu,send MESSAGE fail:%s", prefix, ull(tag),
                                                     ull(sn), r.err.c_str());
                                      else if (r.status == 200)
                                          log::Infof("%s tag:%llu,msgSN:%llu subscribe success", prefix, ull(tag),
                                                     ull(sn));
                                      else
                                          log::Warnf("%s tag:%llu,msgSN:%llu,peer respond status:%lld", prefix,
                                                     ull(tag), ull(sn), sll(r.status));
                                      next();
                                  });
}

// Decodes the notice, completes the report from the channel table, passes it through the window
// and posts it. The device lock is held only for lookups and context changes, never across
// postReport, since a slow alarm service would otherwise block the lock's other users.
void gbDeviceImpl::handleAlarmNotify(const sip::IncomingRequestMsg &msg)
{
    const char *prefix = "[gbDeviceImpl]handleAlarmNotify";
    manscdp::SubscribeAlarmResp notice;
    Error err = manscdp::DecodeSubscribeAlarmResp(msg.Body, &notice);
    if (err.failed()) {
        log::Warnf("%s dev:%s,unmarshal fail:%s,body:%s", prefix, m_id.c_str(), err.c_str(),
                   gbsignal::utils::LogField(msg.Body, gbsignal::utils::kLoggedBodyPrefix).c_str());
        return;
    }
    if (notice.Info.empty()) {
        log::Warnf("%s dev:%s,alarm info size[0],%s", prefix, m_id.c_str(),
                   gbsignal::utils::LogField(msg.Body, gbsignal::utils::kLoggedBodyPrefix).c_str());
        return;
    }
    AlarmMessage m;
    m.device_id = m_id;
    // Fallback when no channel has this id: channel_name is then the raw id from the notice, and
    // channel_id stays 0.
    m.channel_name = notice.Common.DeviceID;
    std::string vendor;
    RLock();
    for (auto &[idx, c] : m_channels) {
        if (c.id == notice.Common.DeviceID) {
            m.channel_id = c.index;
            m.channel_name = c.name;
            break;
        }
    }
    m.device_name = Info.DeviceName;
    vendor = Info.Vendor;
    RUnlock();
    // One counter value serves as log tag and as the last part of alarm_uuid, where it keeps two
    // notices of the same channel and second apart.
    uint64_t n = fw::NewTag();
    m.alarm_time = AlarmTimeWithZone(notice.AlarmTime);
    // Device "d1", channel 3, time 2023-01-05T08:03:00 and counter 42 give "d1_3_1672905780_42".
    m.alarm_uuid = svc::Sprintf("%s_%lld_%lld_%llu", m_id.c_str(), sll(m.channel_id),
                                sll(AlarmTimeUnixAsUTC(notice.AlarmTime)), ull(n));
    parseAlarmType(n, notice, m, vendor);
    // Dropped before the window is consulted, so an unknown alarm cannot displace the remembered
    // one.
    if (m.alarm_type == kUnknownAlarm) {
        log::Infof("tag:%llu,dev:%s,ignore the unknown type alarm:%s", ull(n), m_id.c_str(),
                   gbsignal::utils::LogField(msg.Body, gbsignal::utils::kLoggedBodyPrefix).c_str());
        return;
    }
    const int64_t now = m_mgr.now(), interval = alarmInterval();
    AlarmContext before;
    Lock();
    // The admission is recorded under the lock before sending, so a second equal notice handled at
    // the same moment already finds it.
    bool admitted = AlarmWindowAdmit(m_alarmctx, now, interval, m.channel_id, m.alarm_type, &before);
    Unlock();
    if (!admitted) {
        log::Infof("tag:%llu,dev:%s,chn:%lld,alarm:%s repeated within %llds, not reported", ull(n), m_id.c_str(),
                   sll(m.channel_id), m.alarm_type.c_str(), sll(interval));
        return;
    }
    log::Infof("tag:%llu,dev:%s,chn:%lld_%s,alarm:%s", ull(n), m_id.c_str(), sll(m.channel_id),
               m.channel_name.c_str(), m.alarm_type.c_str());
    err = postReport(m);
    if (err.failed()) {
        // Not delivered: its repeat may try again.
        Lock();
        // Needs the same now as the admission, because the context is matched by that value; the
        // clock must not be read again.
        AlarmWindowRestore(m_alarmctx, now, m.channel_id, m.alarm_type, before);
        Unlock();
        log::Warnf("tag:%llu,report fail:%s", ull(n), err.c_str());
        return;
    }
    log::Infof("tag:%llu,dev:%s,alarm_uuid:%s report ok", ull(n), m_id.c_str(), m.alarm_uuid.c_str());
}

}  // namespace gb28181
