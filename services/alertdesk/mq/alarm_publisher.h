// Accepted alarms leave as "device_alarm" envelopes on the topic exchange
// "device.alarm.exchange" with routing key "device.alarm.device".
//
// The framework's publisher does the broker work (confirm mode, persistent
// messages, retry of a refused or unconfirmed message, room for 1000
// waiting alarms); this layer builds the envelope.  A full queue is an
// error, which the report handler answers as a failure.
//
// Threads: SendDeviceAlarm may be called from every report task at once;
// Start and Stop from the main thread.
#pragma once

#include <cstdint>
#include <string>

#include "mq/mq_sender.h"
#include "utils/error.h"

namespace alertdesk::mq {

inline constexpr const char *kAlarmExchange = "device.alarm.exchange";
inline constexpr const char *kAlarmRoutingKey = "device.alarm.device";

struct mqDeviceAlarmMessageData {
    std::string device_id, device_name, channel_type;
    int64_t channel_id = 0;
    std::string channel_name, alarm_type, alarm_status, alarm_time, alarm_uuid, expire_time_utc, classification,
        file_path, item_identifier, extends;
};

// The envelope's JSON text (push_time in UTC, "Z").
std::string EncodeDeviceAlarm(const mqDeviceAlarmMessageData &data);

class AlarmPublisher {
public:
    svc::Error Start(const std::string &uri);
    void Stop();
    svc::Error SendDeviceAlarm(const mqDeviceAlarmMessageData &data);
    svc::mq::MqSender &Sender() { return m_sender; }

private:
    svc::mq::MqSender m_sender;
};

}  // namespace alertdesk::mq
