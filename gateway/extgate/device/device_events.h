// What extgate does with its drivers' device events: the device-status
// notices on RabbitMQ ("device.status.exchange", service/
// device_status_publisher.h), the device hash in Redis (service/
// redis_records.h), and the alarms posted to the alarm service alertdesk.
//
//   online               "device.status.login"               then the hash as online (status 1),
//                                                            or offline (0) for a refused login (code 1001)
//   offline              "device.status.logout"              then the hash's status 0
//   device name changed  "device.status.device_name_notice"
//   channel state        "device.status.channel_state_notice"
//   channel name         "device.status.channel_name_notice"
//   alarm                POST /v1/paas/alertdesk/alarm/report with a bearer JWT
//
// The status callbacks only queue (the publisher never waits for the
// broker) and leave Redis failures to the Redis client; they return 0.  The
// alarm callback only queues too: the drivers raise alarms on threads that
// every device shares (the ONVIF event pump, the vendor SDK's callback
// threads), which must not wait up to a post's 10 s time-out for a slow
// alarm service.  The reporter's own thread "AlarmReport" posts the queued
// alarms in order; the queue is bounded (kAlarmQueueMax): a full queue
// refuses the alarm (result 1, logged and counted).  reportAlarm is the one
// blocking post: 0 when alertdesk accepted the alarm, 1 when it refused it
// or could not be reached, -1 when no token could be made.  alertdesk answers an alarm with {"method", "result", "errorcode":
// {"errorcode": n}} (0: accepted) and a call it refuses before reading the
// alarm (a bad token, a bad body) with the platform's {"code", "msg"}
// envelope; both are read.  A lost alarm is logged, not sent again.  The
// scheme follows PeerUsesHttps (service/peer_call.h): the bearer never
// crosses a network in clear.
//
// Threads: every callback from any thread; the alarm queue has its own
// lock, and the publisher and the Redis client lock themselves.  The
// destructor stops the alarm thread after the post under way (alarms still
// queued are dropped, logged).  The callbacks may outlive the reporter (the
// devices that hold them live in the process-wide device manager, and an
// event pump can be raising an alarm while the process stops): the
// destructor first waits for the callbacks under way and closes them, and
// a closed callback refuses (result 1) without touching the reporter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <json/json.h>

#include "device/device_event.h"
#include "service/device_status_publisher.h"
#include "service/redis_records.h"

namespace extgate {

class CConfigManager;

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
// `config` as it stands.
AlarmReportSettings AlarmReportSettingsFromConfig(const CConfigManager &config);

// The alarm body the drivers post: method "alarm_report" and param
// {device_id, device_name, device_type ("nvr" for a device of type 5, else
// "ipc"), channel_type "video_input", channel_id, channel_name "",
// alarm_type (the alarm word), alarm_status "pulse", alarm_time (now, RFC
// 3339 with the host's offset), alarm_uuid (device id "_" channel "_" word
// "_" UTC now as fourteen digits), support_snap_image false}.
Json::Value MakeAlarmReportBody(const std::string &device_id, const std::string &device_name, int device_type,
                                int channel, const std::string &alarm_word);

constexpr size_t kAlarmQueueMax = 1000;
// The login notice's code when the camera refused the user name or password.
constexpr int kLoginRefused = 1001;

class DeviceEventReporter {
public:
    // The publisher and the Redis client outlive the reporter.
    DeviceEventReporter(MQClient &mq, DeviceRedisClient &redis, const AlarmReportSettings &alarm,
                        size_t alarm_queue_max = kAlarmQueueMax);
    ~DeviceEventReporter();
    DeviceEventReporter(const DeviceEventReporter &) = delete;
    DeviceEventReporter &operator=(const DeviceEventReporter &) = delete;

    int drivierNotifyEventDeviceOnline(const EventDeviceOnline &e);
    int drivierNotifyEventDeviceOffline(const EventDeviceOffline &e);
    int drivierNotifyEventDeviceNameChanged(const EventDeviceNameChannged &e);
    int drivierNotifyEventDeviceChannelStateChanged(const EventDeviceChannelStateChanged &e);
    int drivierNotifyEventDeviceChannelNameChanged(const EventDeviceChannelNameChanged &e);
    // Queues the alarm for the alarm thread: 0 queued, 1 the queue is full.
    int drivierNotifyEventDeviceAlarm(const EventDeviceAlarm &e);
    // One blocking post of the alarm (see above): 0, 1 or -1.
    int reportAlarm(const EventDeviceAlarm &e);

    // The six callbacks bound to this reporter, for the device manager.
    DeviceEventCallbacks callbacks();

    uint64_t alarmsPosted() const { return m_alarmsPosted.load(); }  // accepted by alertdesk
    uint64_t alarmsFailed() const { return m_alarmsFailed.load(); }  // refused or not delivered
    uint64_t alarmsDropped() const { return m_alarmsDropped.load(); }  // queue full

private:
    void publish(const char *what, const std::string &device_id, const char *routing_key, const EventBody &body);
    void alarmLoop();

    // Shared with every callback handed out: open while the reporter lives.
    struct Gate {
        std::shared_mutex lock;
        bool open = true;
    };
    std::shared_ptr<Gate> m_gate = std::make_shared<Gate>();

    MQClient &m_mq;
    DeviceRedisClient &m_redis;
    AlarmReportSettings m_alarm;

    size_t m_alarmMax;
    std::mutex m_alarmMutex;
    std::condition_variable m_alarmCv;
    std::deque<EventDeviceAlarm> m_alarms;
    bool m_alarmStop = false;
    std::thread m_alarmThread;  // started with the first alarm
    std::atomic<uint64_t> m_alarmsPosted{0}, m_alarmsFailed{0}, m_alarmsDropped{0};
};

}  // namespace extgate
