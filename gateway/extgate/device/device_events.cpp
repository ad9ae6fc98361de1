#include "device/device_events.h"

#include <pthread.h>

#include <ctime>

#include "infra/Logging/Logger.h"
#include "infra/Utils/LogField.h"
#include "service/config_manager.h"
#include "service/gateway_utils.h"
#include "service/peer_call.h"

namespace extgate {

AlarmReportSettings AlarmReportSettingsFromConfig(const CConfigManager &config)
{
    const CConfigManager::Values v = config.snapshot();
    AlarmReportSettings s;
    s.host = v.alertdesk.host;
    s.port = v.alertdesk.port;
    s.api_tls_complete = v.api.tls();
    s.interface_secret = v.jwt_interface.current;
    s.issuer = v.host.service_name;
    s.token_lifetime_s = v.host.jwt_timeout > 0 ? v.host.jwt_timeout : 60;
    return s;
}

Json::Value MakeAlarmReportBody(const std::string &device_id, const std::string &device_name, int device_type,
                                int channel, const std::string &alarm_word)
{
    Json::Value param(Json::objectValue);
    param["device_id"] = device_id;
    param["device_name"] = device_name;
    param["device_type"] = device_type == 5 ? "nvr" : "ipc";
    param["channel_type"] = "video_input";
    param["channel_id"] = channel;
    param["channel_name"] = "";
    param["alarm_type"] = alarm_word;
    param["alarm_status"] = "pulse";
    param["alarm_time"] = getCurrentUtcTime();
    param["alarm_uuid"] = device_id + "_" + std::to_string(channel) + "_" + alarm_word + "_" +
                          CTime(false).ToStringTime(STR_TIME_DIGITS);
    param["support_snap_image"] = false;
    Json::Value body(Json::objectValue);
    body["method"] = "alarm_report";
    body["param"] = param;
    return body;
}

DeviceEventReporter::DeviceEventReporter(MQClient &mq, DeviceRedisClient &redis, const AlarmReportSettings &alarm,
                                         size_t alarm_queue_max)
    : m_mq(mq), m_redis(redis), m_alarm(alarm), m_alarmMax(alarm_queue_max ? alarm_queue_max : 1)
{
}

DeviceEventReporter::~DeviceEventReporter()
{
    {
        // Waits for the callbacks under way; later ones refuse.
        std::unique_lock<std::shared_mutex> g(m_gate->lock);
        m_gate->open = false;
    }
    {
        std::lock_guard<std::mutex> g(m_alarmMutex);
        m_alarmStop = true;
    }
    m_alarmCv.notify_all();
    if (m_alarmThread.joinable()) m_alarmThread.join();
    if (!m_alarms.empty()) INFRA_LOG_WARN << "alarm reporter ends, alarms not sent:" << m_alarms.size();
}

void DeviceEventReporter::alarmLoop()
{
    pthread_setname_np(pthread_self(), "AlarmReport");
    std::unique_lock<std::mutex> g(m_alarmMutex);
    while (true) {
        m_alarmCv.wait(g, [this] { return m_alarmStop || !m_alarms.empty(); });
        if (m_alarmStop) return;
        EventDeviceAlarm e = std::move(m_alarms.front());
        m_alarms.pop_front();
        g.unlock();
        if (reportAlarm(e) == 0)
            m_alarmsPosted.fetch_add(1);
        else
            m_alarmsFailed.fetch_add(1);
        g.lock();
    }
}

void DeviceEventReporter::publish(const char *what, const std::string &device_id, const char *routing_key,
                                  const EventBody &body)
{
    INFRA_LOG_INFO << what << " dev:" << Brakmont::Infra::logField(device_id);
    m_mq.sendMessage(routing_key, body ? *body : Json::Value(Json::objectValue));
}

int DeviceEventReporter::drivierNotifyEventDeviceOnline(const EventDeviceOnline &e)
{
    publish(__func__, e.device_id, "device.status.login", e.body);
    // After the notice: a consumer that reads the hash on the notice may
    // still find the previous state, never a state ahead of the notices.
    // A login the camera refused (code 1001) is a failure: the hash names
    // this gateway as the device's and says offline.
    const bool refused = e.body && e.body->isObject() && (*e.body)["code"].isInt() &&
                         (*e.body)["code"].asInt() == kLoginRefused;
    m_redis.addDevice(e.device_id, e.device_ip, e.access_protocol, refused ? 0 : 1);
    return 0;
}

int DeviceEventReporter::drivierNotifyEventDeviceOffline(const EventDeviceOffline &e)
{
    publish(__func__, e.device_id, "device.status.logout", e.body);
    m_redis.deleteDevice(e.device_id);
    return 0;
}

int DeviceEventReporter::drivierNotifyEventDeviceNameChanged(const EventDeviceNameChannged &e)
{
    publish(__func__, e.device_id, "device.status.device_name_notice", e.body);
    return 0;
}

int DeviceEventReporter::drivierNotifyEventDeviceChannelStateChanged(const EventDeviceChannelStateChanged &e)
{
    publish(__func__, e.device_id, "device.status.channel_state_notice", e.body);
    return 0;
}

int DeviceEventReporter::drivierNotifyEventDeviceChannelNameChanged(const EventDeviceChannelNameChanged &e)
{
    publish(__func__, e.device_id, "device.status.channel_name_notice", e.body);
    return 0;
}

int DeviceEventReporter::drivierNotifyEventDeviceAlarm(const EventDeviceAlarm &e)
{
    {
        std::lock_guard<std::mutex> g(m_alarmMutex);
        if (m_alarmStop) return 1;
        if (m_alarms.size() < m_alarmMax) {
            m_alarms.push_back(e);
            if (!m_alarmThread.joinable()) m_alarmThread = std::thread([this] { alarmLoop(); });
            m_alarmCv.notify_one();
            return 0;
        }
    }
    uint64_t n = m_alarmsDropped.fetch_add(1) + 1;
    INFRA_LOG_LIMITED(Brakmont::Infra::LOG_ERROR, qorv::LogLimiter::kDefaultIntervalMs)
        << "dev sn:" << e.device_id << " alarm queue full (" << m_alarmMax << "), alarm dropped, total:" << n;
    return 1;
}

int DeviceEventReporter::reportAlarm(const EventDeviceAlarm &e)
{
    PeerPost post;
    post.authorization = MakeInterfaceBearer(m_alarm.interface_secret, m_alarm.issuer, m_alarm.token_lifetime_s);
    if (post.authorization.empty()) {
        INFRA_LOG_ERROR << "generate_jwt_token error";
        return -1;
    }
    post.host = m_alarm.host;
    post.port = m_alarm.port;
    post.path = "/v1/paas/alertdesk/alarm/report";
    post.body = writer_json_to_string(e.body ? *e.body : Json::Value(Json::objectValue));
    post.timeout_s = m_alarm.timeout_s;
    post.retries = 1;
    post.https = PeerUsesHttps(m_alarm.host, m_alarm.api_tls_complete);
    INFRA_LOG_INFO << "dev sn:" << e.device_id << " alarm body:" << post.body;

    Brakmont::Kirnet::HttpResponsePtr resp;
    int rc = PostJson(post, resp);
    if (rc != 0) {
        INFRA_LOG_LIMITED(Brakmont::Infra::LOG_ERROR, qorv::LogLimiter::kDefaultIntervalMs)
            << e.device_id << ", report alarm failed, err=" << rc;
        return 1;
    }
    if (resp->statusCode != 200) {
        INFRA_LOG_LIMITED(Brakmont::Infra::LOG_ERROR, qorv::LogLimiter::kDefaultIntervalMs)
            << e.device_id << ", report alarm failed, ip:" << m_alarm.host << " port:" << m_alarm.port
            << " status:" << resp->statusCode << " body=" << resp->body;
        return 1;
    }
    Json::Value reply = reader_string_to_json(resp->body);
    int code = -1;
    std::string msg;
    if (reply.isObject() && reply["errorcode"].isObject() && reply["errorcode"]["errorcode"].isInt()) {
        code = reply["errorcode"]["errorcode"].asInt();
        if (code == 0) return 0;
    } else if (reply.isObject() && reply["code"].isInt()) {
        // The platform's envelope: the call was refused before the alarm
        // was read (1000 would be the envelope's success).
        code = reply["code"].asInt();
        if (reply["msg"].isString()) msg = reply["msg"].asString();
        if (code == 1000) return 0;
    }
    INFRA_LOG_LIMITED(Brakmont::Infra::LOG_ERROR, qorv::LogLimiter::kDefaultIntervalMs)
        << e.device_id << ", report alarm failed, status=" << 200 << ", resp code=" << code
        << (msg.empty() ? "" : ", msg=") << msg << " body=" << resp->body;
    return 1;
}

DeviceEventCallbacks DeviceEventReporter::callbacks()
{
    // Each callback holds the gate, not only the reporter: a call that
    // comes after the reporter is gone finds the gate closed.
    auto gated = [gate = m_gate, this]<typename E>(int (DeviceEventReporter::*handle)(const E &)) {
        return [gate, this, handle](const E &e) {
            std::shared_lock<std::shared_mutex> l(gate->lock);
            if (!gate->open) return 1;
            return (this->*handle)(e);
        };
    };
    DeviceEventCallbacks c;
    c.online = gated(&DeviceEventReporter::drivierNotifyEventDeviceOnline);
    c.offline = gated(&DeviceEventReporter::drivierNotifyEventDeviceOffline);
    c.nameChanged = gated(&DeviceEventReporter::drivierNotifyEventDeviceNameChanged);
    c.channelStateChanged = gated(&DeviceEventReporter::drivierNotifyEventDeviceChannelStateChanged);
    c.channelNameChanged = gated(&DeviceEventReporter::drivierNotifyEventDeviceChannelNameChanged);
    c.alarm = gated(&DeviceEventReporter::drivierNotifyEventDeviceAlarm);
    return c;
}

}  // namespace extgate
