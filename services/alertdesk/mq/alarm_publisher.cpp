/*
 * Wraps device alarm data in a message envelope and publishes it to the broker. EncodeDeviceAlarm,
 * which only yields the text, and SendDeviceAlarm both build on envelope, so the two share one
 * layout. Start supplies the broker URI and comes before the first send.
 */
#include "alertdesk/mq/alarm_publisher.h"

#include <ctime>

#include "log/log.h"

namespace alertdesk::mq {

using svc::Error;

namespace {

std::string utcNow()
{
    time_t t = time(nullptr);
    struct tm tm;
    // gmtime_r writes into the local tm, so concurrent callers do not share a buffer.
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

nlohmann::ordered_json dataJSON(const mqDeviceAlarmMessageData &d)
{
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // encoded fields.
    nlohmann::ordered_json j;
    j["device_id"] = d.device_id;
    j["device_name"] = d.device_name;
    j["channel_type"] = d.channel_type;
    j["channel_id"] = d.channel_id;
    j["channel_name"] = d.channel_name;
    j["alarm_type"] = d.alarm_type;
    j["alarm_status"] = d.alarm_status;
    j["alarm_time"] = d.alarm_time;
    j["alarm_uuid"] = d.alarm_uuid;
    j["expire_time_utc"] = d.expire_time_utc;
    j["classification"] = d.classification;
    j["file_path"] = d.file_path;
    j["item_identifier"] = d.item_identifier;
    j["extends"] = d.extends;
    return j;
}

svc::mq::mqMessage envelope(const mqDeviceAlarmMessageData &data)
{
    svc::mq::mqMessage m;
    // The id and push time are taken on each call, so encoding the same data twice normally gives
    // different text.
    m.message_id = svc::mq::NowUnixNano();
    m.message_type = "device_alarm";
    m.message_source = "alertdesk";
    m.push_time = utcNow();
    m.data = dataJSON(data);
    return m;
}

}  // namespace

std::string EncodeDeviceAlarm(const mqDeviceAlarmMessageData &data)
{
    std::string out;
    svc::mq::EncodeEnvelope(envelope(data), out);
    return out;
}

Error AlarmPublisher::Start(const std::string &uri) { return m_sender.Start(uri); }

void AlarmPublisher::Stop() { m_sender.Stop(); }

Error AlarmPublisher::SendDeviceAlarm(const mqDeviceAlarmMessageData &data)
{
    svc::mq::Message msg;
    Error err = svc::mq::createMsg(kAlarmExchange, "topic", kAlarmRoutingKey, envelope(data), msg);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", "[mq] SendDeviceAlarm", err.c_str());
        return err;
    }
    // msg is moved from and must not be used afterwards. A failure is logged and returned, with no
    // retry here.
    err = m_sender.Publish(std::move(msg));
    if (err.failed()) svc::log::Warnf("%s failed, %s", "[mq] SendDeviceAlarm", err.c_str());
    return err;
}

}  // namespace alertdesk::mq
