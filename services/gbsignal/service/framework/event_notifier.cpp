#include "gbsignal/service/framework/event_notifier.h"

#include <ctime>

#include "gbsignal/service/framework/client/redis_client.h"
#include "log/log.h"
#include "utils/time_format.h"

namespace gbsignal::framework {

namespace {

namespace log = svc::log;
using Json = nlohmann::ordered_json;

svc::Error send(uint64_t tag, const char *key, const Json &body)
{
    client::mqSender *s = client::GetMqSender();
    if (!s) return svc::Error::New("mq sender not started");
    return s->SendMessageSpecifyExchange(tag, client::kDeviceStatusExchange, "topic", key, body);
}

template <class T> Json list_json(const std::vector<T> &items)
{
    if (items.empty()) return nullptr;
    Json a = Json::array();
    for (const auto &i : items) a.push_back(client::ToJSON(i));
    return a;
}

}  // namespace

void EventNotifier::NotifyLogin(uint64_t tag, const std::vector<client::LoginChannel> &channels)
{
    DeviceInfo i;
    {
        std::shared_lock<std::shared_mutex> g(m_mu);
        i.DeviceID = Info.DeviceID;
        i.DeviceName = Info.DeviceName;
        i.DevType = Info.DevType;
        i.AccessProtocol = Info.AccessProtocol;
        i.DeviceIP = Info.DeviceIP;
        i.DevicePort = Info.DevicePort;
        i.Firmware = Info.Firmware;
    }
    Json p;
    p["device_id"] = i.DeviceID;
    p["device_name"] = i.DeviceName;
    p["device_type"] = i.DevType;
    p["firmware"] = i.Firmware;
    p["model"] = "";
    p["stream_cnt"] = 1;
    p["channel_cnt"] = channels.size();
    p["video_channel"] = list_json(channels);
    p["ability"] = Json::array({"ptz", "localstorage", "talk"});
    p["protocol_version"] = "v2.0.0";
    p["access_protocol"] = i.AccessProtocol;
    p["ip"] = i.DeviceIP;
    p["port"] = std::to_string(i.DevicePort);
    Json body;
    body["method"] = "login";
    body["param"] = std::move(p);
    svc::Error err = send(tag, client::kKeyLogin, body);
    if (err.failed())
        log::Errorf("tag:%llu,send mq[login] fail:%s", (unsigned long long)tag, err.c_str());
    else
        log::Debugf("tag:%llu,dev:%s send mq[login] ok", (unsigned long long)tag, i.DeviceID.c_str());
}

void EventNotifier::NotifyLogout(uint64_t tag)
{
    std::string name;
    {
        std::shared_lock<std::shared_mutex> g(m_mu);
        name = Info.DeviceName;
    }
    Json body;
    body["method"] = "logout";
    body["param"]["device_id"] = Info.DeviceID;
    body["param"]["device_name"] = name;
    body["param"]["time"] = svc::utils::FormatRFC3339Local(time(nullptr));
    svc::Error err = send(tag, client::kKeyLogout, body);
    if (err.failed())
        log::Errorf("tag:%llu,dev:%s send mq[logout] fail:%s", (unsigned long long)tag, Info.DeviceID.c_str(),
                    err.c_str());
    else
        log::Infof("tag:%llu,dev:%s send mq[logout] ok", (unsigned long long)tag, Info.DeviceID.c_str());
}

void EventNotifier::NotifyDeviceNameChanged(uint64_t tag)
{
    std::string name;
    {
        std::shared_lock<std::shared_mutex> g(m_mu);
        name = Info.DeviceName;
    }
    Json body;
    body["method"] = "device_name_notice";
    body["param"]["device_id"] = Info.DeviceID;
    body["param"]["device_name"] = name;
    svc::Error err = send(tag, client::kKeyDeviceName, body);
    if (err.failed())
        log::Errorf("%s tag:%llu,dev:%s send mq fail:%s", "[NotifyDeviceNameChanged]", (unsigned long long)tag,
                    Info.DeviceID.c_str(), err.c_str());
    else
        log::Infof("%s tag:%llu,dev:%s send mq ok", "[NotifyDeviceNameChanged]", (unsigned long long)tag,
                   Info.DeviceID.c_str());
}

void EventNotifier::NotifyChannelNameChanged(uint64_t tag, const std::vector<client::ChannelNameNoticeItem> &items)
{
    if (items.empty()) return;
    Json body;
    body["method"] = "channel_name_notice";
    body["param"]["device_id"] = Info.DeviceID;
    body["param"]["video_channel"] = list_json(items);
    svc::Error err = send(tag, client::kKeyChannelName, body);
    if (err.failed())
        log::Errorf("%s tag:%llu,dev:%s send mq fail:%s", "[NotifyChannelNameChanged]", (unsigned long long)tag,
                    Info.DeviceID.c_str(), err.c_str());
    else
        log::Infof("%s tag:%llu,dev:%s send mq ok", "[NotifyChannelNameChanged]", (unsigned long long)tag,
                   Info.DeviceID.c_str());
}

void EventNotifier::NotifyChannelStatusChanged(uint64_t tag, const std::vector<client::ChannelStatelItem> &items)
{
    if (items.empty()) return;
    std::string name;
    {
        std::shared_lock<std::shared_mutex> g(m_mu);
        name = Info.DeviceName;
    }
    Json body;
    body["method"] = "channel_state_notice";
    body["param"]["device_id"] = Info.DeviceID;
    body["param"]["device_name"] = name;
    body["param"]["time"] = svc::utils::FormatLocalDateTime(time(nullptr));
    body["param"]["video_channel"] = list_json(items);
    svc::Error err = send(tag, client::kKeyChannelState, body);
    if (err.failed())
        log::Errorf("%s tag:%llu,dev:%s send mq fail:%s", "[NotifyChannelStatusChanged]", (unsigned long long)tag,
                    Info.DeviceID.c_str(), err.c_str());
    else
        log::Infof("%s tag:%llu,dev:%s send mq ok", "[NotifyChannelStatusChanged]", (unsigned long long)tag,
                   Info.DeviceID.c_str());
}

void EventNotifier::WriteDeviceToRedis(uint64_t tag, const std::vector<global::ChannelIDStatusPair> &channels)
{
    client::RedisDeviceInfo r;
    {
        std::shared_lock<std::shared_mutex> g(m_mu);
        r.DeviceIP = Info.DeviceIP;
    }
    r.DeviceID = Info.DeviceID;
    r.AccessProtocol = Info.AccessProtocol;
    r.DeviceStatus = 1;
    r.Channels = channels;
    client::redisClient *c = client::GetRedisClient();
    svc::Error err = c ? c->AddDevice(r) : svc::Error::New("redis client not started");
    if (err.failed())
        log::Errorf("%s tag:%llu,fail:%s", "[WriteDeviceToRedis]", (unsigned long long)tag, err.c_str());
    else
        log::Debugf("%s tag:%llu,ok", "[WriteDeviceToRedis]", (unsigned long long)tag);
}

void EventNotifier::DeleteDeviceFromRedis(uint64_t tag, const DeviceInfo &info)
{
    client::redisClient *c = client::GetRedisClient();
    if (!c) {
        log::Errorf("%s tag:%llu,fail:%s", "[DeleteDeviceFromRedis]", (unsigned long long)tag,
                    "redis client not started");
        return;
    }
    c->DeleteDevice(tag, {info.DeviceID});
    log::Infof("%s tag:%llu,ok", "[DeleteDeviceFromRedis]", (unsigned long long)tag);
}

}  // namespace gbsignal::framework
