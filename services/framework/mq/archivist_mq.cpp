/*
 * Turns the two kinds of recording message into JSON envelopes and queues them on one publisher.
 * Each public send function supplies its log name, message type and routing key to one shared
 * helper, which stamps the envelope, encodes it and hands it to Publish. Success means that the
 * message is queued, not that a broker has taken it.
 */
#include "mq/archivist_mq.h"

#include "log/log.h"

namespace svc::mq {

// The library finds this overload when the struct is passed as the JSON argument of the shared
// helper; ordered_json keeps the members in the order written here.
void to_json(nlohmann::ordered_json &j, const MQAlarmRecordingMessageData &d)
{
    j = nlohmann::ordered_json{{"device_id", d.device_id}, {"channel_id", d.channel_id},
                               {"start_time", d.start_time}, {"end_time", d.end_time},
                               {"alarm_id", d.alarm_id},   {"storage_days", d.storage_days}};
}

void to_json(nlohmann::ordered_json &j, const spliceTaskStatusMessage &d)
{
    j = nlohmann::ordered_json{{"task_id", d.task_id},
                               {"task_status", d.task_status},
                               {"task_status_desc", d.task_status_desc},
                               {"archivist_restarted", d.archivist_restarted},
                               {"archivist_ip", d.archivist_ip},
                               {"last_task_status", d.last_task_status}};
}

namespace {

MqSender &archivist_sender()
{
    // The object is never deleted, so no destructor joins its task or pulls it from under other
    // threads during static teardown.
    static MqSender *sender = new MqSender();  // lives until the process ends
    return *sender;
}

Error send(const char *log_name, const char *message_type, const char *routing_key, nlohmann::ordered_json data)
{
    mqMessage envelope;
    envelope.message_id = NowUnixNano();
    envelope.message_type = message_type;
    envelope.message_source = kArchivistSource;
    envelope.push_time = createPushTime();
    envelope.data = std::move(data);
    Message message;
    Error err = createMsg(kArchivistExchange, kArchivistExchangeType, routing_key, envelope, message);
    if (err.failed())
        return err;
    err = archivist_sender().Publish(std::move(message));
    if (err.failed())
        log::Warnf("%s failed, %s", log_name, err.c_str());
    return err;
}

}  // namespace

MqSender &AlarmRecordingSender()
{
    return archivist_sender();
}

MqSender &SpliceTaskSender()
{
    return archivist_sender();
}

Error SendAlarmRecording(const MQAlarmRecordingMessageData &data)
{
    return send("[mq]SendAlarmRecording", "alarm_recording", kAlarmRecordingRoutingKey, data);
}

Error SendSpliceTaskStatus(const spliceTaskStatusMessage &data)
{
    return send("[mq]SendSpliceTaskStatus", "splice_recording", kSpliceRecordingRoutingKey, data);
}

}  // namespace svc::mq
