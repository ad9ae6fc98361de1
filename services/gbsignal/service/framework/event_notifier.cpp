#include "gbsignal/service/framework/event_notifier.h"

#include <ctime>
#include <type_traits>

#include "gbsignal/service/framework/client/redis_client.h"
#include "log/log.h"
#include "utils/encoding.h"
#include "utils/time_format.h"

namespace gbsignal::framework {

namespace {

namespace log = svc::log;
using Json = nlohmann::ordered_json;

// `body` a tree, or a text already written.
template <class Body> svc::Error send(uint64_t tag, const char *key, const Body &body)
{
    client::mqSender *s = client::GetMqSender();
    if (!s) return svc::Error::New("mq sender not started");
    if constexpr (std::is_same_v<Body, std::string>)
        return s->SendMessageTextSpecifyExchange(tag, client::kDeviceStatusExchange, "topic", key, body);
    else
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

Json LoginNotice(const DeviceInfo &i, const std::vector<client::LoginChannel> &channels)
{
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
    return body;
}

bool LoginNoticeText(const DeviceInfo &i, const std::vector<client::LoginChannel> &channels, std::string &out)
{
    using svc::utils::AppendJSONString;
    out.clear();
    out += R"({"method":"login","param":{"device_id":)";
    if (!AppendJSONString(out, i.DeviceID)) return false;
    out += R"(,"device_name":)";
    if (!AppendJSONString(out, i.DeviceName)) return false;
    out += R"(,"device_type":)";
    if (!AppendJSONString(out, i.DevType)) return false;
    out += R"(,"firmware":)";
    if (!AppendJSONString(out, i.Firmware)) return false;
    out += R"(,"model":"","stream_cnt":1,"channel_cnt":)";
    out += std::to_string(channels.size());
    out += R"(,"video_channel":)";
    if (channels.empty()) out += "null";
    for (size_t k = 0; k < channels.size(); ++k) {
        const client::LoginChannel &c = channels[k];
        out += k == 0 ? R"([{"channel_id":)" : R"(,{"channel_id":)";
        out += std::to_string(c.channel_id);
        out += R"(,"channel_name":)";
        if (!AppendJSONString(out, c.channel_name)) return false;
        out += R"(,"channel_state":)";
        out += std::to_string(c.channel_state);
        out += R"(,"channel_ability":)";
        if (c.channel_ability.empty()) out += "null";
        for (size_t a = 0; a < c.channel_ability.size(); ++a) {
            out += a == 0 ? '[' : ',';
            if (!AppendJSONString(out, c.channel_ability[a])) return false;
        }
        if (!c.channel_ability.empty()) out += ']';
        out += '}';
    }
    if (!channels.empty()) out += ']';
    out += R"(,"ability":["ptz","localstorage","talk"],"protocol_version":"v2.0.0","access_protocol":)";
    if (!AppendJSONString(out, i.AccessProtocol)) return false;
    out += R"(,"ip":)";
    if (!AppendJSONString(out, i.DeviceIP)) return false;
    out += R"(,"port":")";
    out += std::to_string(i.DevicePort);
    out += R"("}})";
    return true;
}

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
    // Written straight; a text that is not UTF-8 takes the tree's path,
    // which refuses it with its own words.
    std::string text;
    svc::Error err = LoginNoticeText(i, channels, text) ? send(tag, client::kKeyLogin, text)
                                                        : send(tag, client::kKeyLogin, LoginNotice(i, channels));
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

namespace {

void logged_login_write(uint64_t tag, const svc::Error &err)
{
    if (err.failed())
        log::Errorf("%s tag:%llu,fail:%s", "[WriteDeviceToRedis]", (unsigned long long)tag, err.c_str());
    else
        log::Debugf("%s tag:%llu,ok", "[WriteDeviceToRedis]", (unsigned long long)tag);
}

}  // namespace

client::RedisDeviceInfo EventNotifier::loginRecord(const std::vector<global::ChannelIDStatusPair> &channels) const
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
    return r;
}

void EventNotifier::WriteDeviceToRedis(uint64_t tag, const std::vector<global::ChannelIDStatusPair> &channels)
{
    client::redisClient *c = client::GetRedisClient();
    logged_login_write(tag, c ? c->AddDevice(loginRecord(channels)) : svc::Error::New("redis client not started"));
}

void EventNotifier::QueueDeviceToRedis(uint64_t tag, const std::vector<global::ChannelIDStatusPair> &channels,
                                       std::function<void()> then)
{
    client::redisClient *c = client::GetRedisClient();
    if (!c) {
        logged_login_write(tag, svc::Error::New("redis client not started"));
        if (then) then();
        return;
    }
    c->QueueAddDevice(loginRecord(channels), [tag, then = std::move(then)](const svc::Error &err) {
        logged_login_write(tag, err);
        if (then) then();
    });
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
