// The recording service's two MQ messages and their publisher.
//
// Both go to the topic exchange "paas.archivist.exchange": alarm recordings
// with the routing key "alarm.recording" (message_type "alarm_recording") and
// splice-task status changes with "splice.recording" (message_type
// "splice_recording"), message_source "archivist".  Both kinds travel
// through one publisher, so whoever starts it (the recording core, with the
// broker of `master_rabbitmq`) has both kinds delivered;
// AlarmRecordingSender() and SpliceTaskSender() name that same publisher.
//
// Threads: the send functions may be called from any thread; see MqSender.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "mq/mq_sender.h"
#include "utils/error.h"

namespace svc::mq {

inline constexpr const char *kArchivistExchange = "paas.archivist.exchange";
inline constexpr const char *kArchivistExchangeType = "topic";
inline constexpr const char *kAlarmRecordingRoutingKey = "alarm.recording";
inline constexpr const char *kSpliceRecordingRoutingKey = "splice.recording";
inline constexpr const char *kArchivistSource = "archivist";

// The data of an alarm-recording message.
struct MQAlarmRecordingMessageData {
    std::string device_id;
    std::string channel_id;
    std::string start_time;
    std::string end_time;
    std::string alarm_id;
    int64_t storage_days = 0;
};
void to_json(nlohmann::ordered_json &j, const MQAlarmRecordingMessageData &d);

// The data of a splice-task status message.
struct spliceTaskStatusMessage {
    std::string task_id;
    int64_t task_status = 0;
    std::string task_status_desc;
    bool archivist_restarted = false;
    std::string archivist_ip;
    int64_t last_task_status = 0;
};
void to_json(nlohmann::ordered_json &j, const spliceTaskStatusMessage &d);

// The process-wide publisher of both kinds (one object under two names).
MqSender &AlarmRecordingSender();
MqSender &SpliceTaskSender();

// Builds the envelope (message id = Unix time in nanoseconds, push time =
// now) and queues it; an encoding failure is returned with nothing queued,
// a full queue is logged "%s failed, %s" and returned.
Error SendAlarmRecording(const MQAlarmRecordingMessageData &data);
Error SendSpliceTaskStatus(const spliceTaskStatusMessage &data);

}  // namespace svc::mq
