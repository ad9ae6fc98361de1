// What extgate does with its drivers' device events: the device-status
// notices on RabbitMQ ("device.status.exchange", service/
// device_status_publisher.h), the device hash in Redis (service/
// redis_records.h), and the alarms posted to the alarm service alertdesk.
//
//   online               "device.status.login"               then the hash as online (status 1)
//   offline              "device.status.logout"              then the hash's status 0
//   device name changed  "device.status.device_name_notice"
//   channel state        "device.status.channel_state_notice"
//   channel name         "device.status.channel_name_notice"
//   alarm                POST /v1/paas/alertdesk/alarm/report with a bearer JWT
//
// The status callbacks only queue (the publisher never waits for the
// broker) and leave Redis failures to the Redis client; they return 0.  The
// alarm report blocks its caller (the driver's or the vendor SDK's thread)
// up to its 10 s time-out and returns 0 when alertdesk accepted the alarm,
// 1 when it refused it or could not be reached, -1 when no token could be
// made.  alertdesk answers an alarm with {"method", "result", "errorcode":
// {"errorcode": n}} (0: accepted) and a call it refuses before reading the
// alarm (a bad token, a bad body) with the platform's {"code", "msg"}
// envelope; both are read.  A lost alarm is logged, not sent again.  The
// scheme follows PeerUsesHttps (service/peer_call.h): the bearer never
// crosses a network in clear.
//
// Threads: every callback from any thread; the reporter keeps no state
// beyond its settings, and the publisher and the Redis client lock
// themselves.
#pragma once

#include <cstdint>
#include <string>

#include <json/json.h>

#include "device/device_event.h"
#include "service/device_status_publisher.h"
#include "service/redis_records.h"

namespace extgate {

struct AlarmReportSettings {
    std::string host;  // alertdesk
    int port = 0;
    bool api_tls_complete = false;
    std::string interface_secret;
    std::string issuer;  // host.service_name
    int token_lifetime_s = 60;
    int timeout_s = 10;
};

// The alarm service's address, the API's TLS settings and the bearer from
// the process configuration.
AlarmReportSettings AlarmReportSettingsFromConfig();

// The alarm body the drivers post: method "alarm_report" and param
// {device_id, device_name, device_type ("nvr" for a device of type 5, else
// "ipc"), channel_type "video_input", channel_id, channel_name "",
// alarm_type (the alarm word), alarm_status "pulse", alarm_time (now, RFC
// 3339 with the host's offset), alarm_uuid (device id "_" channel "_" word
// "_" UTC now as fourteen digits), support_snap_image false}.
Json::Value MakeAlarmReportBody(const std::string &device_id, const std::string &device_name, int device_type,
                                int channel, const std::string &alarm_word);

class DeviceEventReporter {
public:
    // The publisher and the Redis client outlive the reporter.
    DeviceEventReporter(MQClient &mq, DeviceRedisClient &redis, const AlarmReportSettings &alarm);

    int drivierNotifyEventDeviceOnline(const EventDeviceOnline &e);
    int drivierNotifyEventDeviceOffline(const EventDeviceOffline &e);
    int drivierNotifyEventDeviceNameChanged(const EventDeviceNameChannged &e);
    int drivierNotifyEventDeviceChannelStateChanged(const EventDeviceChannelStateChanged &e);
    int drivierNotifyEventDeviceChannelNameChanged(const EventDeviceChannelNameChanged &e);
    int drivierNotifyEventDeviceAlarm(const EventDeviceAlarm &e);

    // The six callbacks bound to this reporter, for the device manager.
    DeviceEventCallbacks callbacks();

private:
    void publish(const char *what, const std::string &device_id, const char *routing_key, const EventBody &body);

    MQClient &m_mq;
    DeviceRedisClient &m_redis;
    AlarmReportSettings m_alarm;
};

}  // namespace extgate
