#include "onvif_device.h"

#include <json/json.h>

#include <cstring>
#include <ctime>
#include <sstream>

#include "device/device_driver.h"
#include "infra/Logging/Logger.h"
#include "infra/Utils/UrlLog.h"
#include "kirnet/http/AsyncHttpClient.h"
#include "onvif_driver.h"
#include "onvif_urls.h"
#include "soap/tev.h"

namespace extgate {

namespace {

constexpr int kNameSlots = 256;

std::string jsonText(const Json::Value &v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

std::string orEmpty(const char *s) { return s ? s : ""; }

std::string utcDigits(int64_t unix_s)
{
    time_t t = (time_t)unix_s;
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace

COnvifDevice::COnvifDevice() { m_pumpTicket = extgate::onvif::OnvifPullPump::instance().attach(this); }

COnvifDevice::~COnvifDevice()
{
    // No pull answer or scheduled pull reaches this object from here on: a
    // pull's completion names the pump ticket, never the object, and the
    // pump drops answers for a detached ticket.  (So the HTTP client, a
    // static that may already be gone when the device manager empties its
    // table at exit, is not called here.)
    extgate::onvif::OnvifPullPump::instance().detach(m_pumpTicket);
    const std::string dev = id();
    {
        std::lock_guard<std::mutex> l(m_handleLock);
        NSDev_Disconnect(m_onvifHandle);
        NSDev_Destroy(m_onvifHandle);
        m_onvifHandle = nullptr;
    }
    extgate::onvif::forgetOnvifDevice(dev, this);
    INFRA_LOG_INFO << "dev sn:" << dev << " destroy COnvifDevice";
}

std::string COnvifDevice::id() const
{
    DeviceInfoPtr i = info();
    return i ? i->device_id : std::string();
}

bool COnvifDevice::alarmSubscribed()
{
    std::lock_guard<std::mutex> l(m_handleLock);
    return m_alarmSubscribed;
}

std::string COnvifDevice::pullPoint()
{
    std::lock_guard<std::mutex> l(m_handleLock);
    return m_pullPoint;
}

// ------------------------------------------------------------ login

NvcDevice *COnvifDevice::createDevHandle(const DeviceInfo &i)
{
    const std::string url = extgate::onvif::deviceServiceUrl(i.device_ip, i.device_port);
    if (url.empty()) return nullptr;
    return NSDev_NewOnvif(i.device_ip.c_str(), url.c_str());
}

int COnvifDevice::getDeviceHwinfo(DeviceInfo &i)
{
    const char *name = NSInfo_GetName(m_onvifHandle);
    i.device_name = (name && name[0]) ? name : i.device_id;
    i.firmware = orEmpty(NSInfo_GetFirmware(m_onvifHandle));
    i.hardware = orEmpty(NSInfo_GetHardware(m_onvifHandle));
    i.model = orEmpty(NSInfo_GetModel(m_onvifHandle));
    i.manufacturer = orEmpty(NSInfo_GetManufacture(m_onvifHandle));
    i.serial_number = orEmpty(NSInfo_GetSn(m_onvifHandle));
    i.stream_cnt = 2;
    return 0;
}

int COnvifDevice::init()
{
    DeviceInfoPtr cur = info();
    if (!cur) return -1;
    const std::string dev = cur->device_id;
    auto fresh = std::make_shared<DeviceInfo>(*cur);
    int result = 0;
    {
        std::lock_guard<std::mutex> l(m_handleLock);
        m_motionIdle = true;
        stopAlarmChainLocked(dev);
        // A description with another address (the registry moved the
        // device) needs a handle of its own.
        const std::string url = extgate::onvif::deviceServiceUrl(cur->device_ip, cur->device_port);
        if (m_onvifHandle && url != m_handleUrl) {
            NSDev_Disconnect(m_onvifHandle);
            NSDev_Destroy(m_onvifHandle);
            m_onvifHandle = nullptr;
        }
        if (!m_onvifHandle) {
            m_onvifHandle = createDevHandle(*cur);
            m_handleUrl = url;
            if (!m_onvifHandle) {
                INFRA_LOG_ERROR << "init_" << dev << " create dev handle error";
                return -1;
            }
        }
        fresh->onvif_handle = m_onvifHandle;
        int r = NSDev_Connect(m_onvifHandle, cur->username.c_str(), cur->password.c_str(), 0);
        if (r != 0) {
            INFRA_LOG_ERROR << "init_" << dev << " connect failed r=" << r << ", handle=" << (void *)m_onvifHandle;
            result = r == NVCERR_WRONG_PASSWD ? 1001 : -1;
        } else {
            getDeviceHwinfo(*fresh);
            if (enumerateLocked(*fresh, fresh->channels) == -1) {
                INFRA_LOG_ERROR << "init_" << dev << "get vedio channels failed";
                return -1;
            }
            fresh->channel_cnt = (uint32_t)fresh->channels.size();
            fresh->device_type = fresh->channel_cnt < 2 ? DEVICE_TYPE_CAMERA : DEVICE_TYPE_RECORDER;
        }
    }
    setDeviceInfo(fresh);
    if (result == 1001) {
        notifyOnline(1001);
        return 1001;
    }
    if (result != 0) return result;
    m_offlineChecks = 0;
    // The device's events are wanted from the login on: the subscription
    // is part of the login, made before the notice announces the device.
    subscribeAlarmInfo();
    notifyOnline(1000);
    return 0;
}

// ------------------------------------------------------------ liveness

int COnvifDevice::onTimer()
{
    if (!m_online) {
        init();
        return 0;
    }
    bool answered;
    {
        std::lock_guard<std::mutex> l(m_handleLock);
        answered = NSInfo_GetName(m_onvifHandle) != nullptr;
    }
    if (!answered) {
        if (m_offlineChecks >= kOfflineAfterMisses) {
            INFRA_LOG_ERROR << "dev sn:" << id() << " check offline";
            m_offlineChecks = 0;
            {
                std::lock_guard<std::mutex> l(m_handleLock);
                stopAlarmChainLocked(id());
            }
            notifyOffline();
        } else {
            ++m_offlineChecks;
        }
        return 0;
    }
    // A device that answers is alive: only misses in a row count.
    m_offlineChecks = 0;
    if (!alarmSubscribed()) subscribeAlarmInfo();
    else {
        renewAlarmSubscription();
        reSubscribeAlarmInfo();
    }
    if (++m_timerTicks % kChannelCheckTicks == 0) handleChannelsChanged();
    return 0;
}

int COnvifDevice::release()
{
    if (m_online.load()) {
        {
            std::lock_guard<std::mutex> l(m_handleLock);
            stopAlarmChainLocked(id());
        }
        notifyOffline();
    }
    return IDevice::release();
}

int COnvifDevice::rebootDevice(DeviceCmdRebootDevice *)
{
    int r;
    {
        std::lock_guard<std::mutex> l(m_handleLock);
        r = NSMaintenance_Reboot(m_onvifHandle);
        if (r == 0) stopAlarmChainLocked(id());
    }
    if (r != 0) {
        INFRA_LOG_WARN << "dev sn:" << id() << " NSMaintenance_Reboot error:" << r;
        return -1;
    }
    m_online = false;
    notifyOffline();
    INFRA_LOG_INFO << "dev sn:" << id() << " ok";
    return 0;
}

int COnvifDevice::getHWInfo(DeviceCmdGetHWInfo *cmd)
{
    if (!cmd) return -1;
    std::lock_guard<std::mutex> l(m_handleLock);
    if (!m_onvifHandle) return -1;
    cmd->type = orEmpty(NSInfo_GetName(m_onvifHandle));
    cmd->hardware = orEmpty(NSInfo_GetHardware(m_onvifHandle));
    cmd->sn = id();
    cmd->firmware = orEmpty(NSInfo_GetFirmware(m_onvifHandle));
    cmd->uiVersion = cmd->firmware;
    cmd->manufacture = orEmpty(NSInfo_GetManufacture(m_onvifHandle));
    cmd->model = orEmpty(NSInfo_GetModel(m_onvifHandle));
    cmd->ovqID = orEmpty(NSInfo_GetSn(m_onvifHandle));
    return 0;
}

std::string COnvifDevice::getRtspUrl(int channel, int stream)
{
    const std::string dev = id();
    std::lock_guard<std::mutex> l(m_handleLock);
    std::vector<char> buf(2048, '\0');
    int r = NSStreamGet_Rtsp_Url(m_onvifHandle, channel, stream, buf.data());
    if (r != 0) {
        INFRA_LOG_ERROR << "dev sn:" << dev << " chnId=" << channel << " streamId=" << stream
                        << " m_handle=" << (void *)m_onvifHandle;
        if (stream != 1) return "";
        // No sub-stream: the main stream.
        std::fill(buf.begin(), buf.end(), '\0');
        if (NSStreamGet_Rtsp_Url(m_onvifHandle, channel, 0, buf.data()) != 0) {
            INFRA_LOG_ERROR << "dev sn:" << dev << " chnId=" << channel << " streamId=" << 0;
            return "";
        }
    }
    buf.back() = '\0';
    INFRA_LOG_INFO << "dev sn:" << dev << " chnId=" << channel << " recording= get rtsp_url=" << Brakmont::Infra::urlForLog(buf.data());
    return buf.data();
}

// ------------------------------------------------------------ notices

void COnvifDevice::notifyOnline(int code)
{
    DeviceInfoPtr i = info();
    if (!i) return;
    if (code != 1001) m_online = true;
    if (!m_events.online) return;
    auto body = std::make_shared<Json::Value>(Json::objectValue);
    Json::Value &b = *body;
    b["method"] = "login";
    b["code"] = code;
    b["msg"] = code == 1001 ? "用户名密码错误" : "";
    Json::Value &p = b["param"];
    p["device_id"] = i->device_id;
    p["device_name"] = i->device_name;
    p["device_type"] = i->device_type == DEVICE_TYPE_CAMERA ? "IPC" : "NVR";
    p["firmware"] = i->firmware;
    p["model"] = i->model;
    p["stream_cnt"] = Json::UInt(i->stream_cnt);
    p["channel_cnt"] = Json::UInt(i->channel_cnt);
    p["protocol_version"] = "v2.0.0";
    p["access_protocol"] = "Onvif";
    p["ip"] = i->device_ip;
    p["port"] = std::to_string(i->device_port);
    Json::Value ability(Json::arrayValue);
    ability.append("ptz");
    ability.append("localstorage");
    ability.append("talk");
    if (!i->channels.empty()) {
        Json::Value list(Json::arrayValue);
        for (size_t e = 0; e < i->channels.size(); ++e) {
            auto it = i->channels.find(std::to_string(e));
            DeviceChannel ch = it != i->channels.end() ? it->second : DeviceChannel();
            Json::Value c;
            c["channel_id"] = Json::UInt(ch.index);
            c["channel_name"] = ch.name;
            c["channel_state"] = Json::UInt(ch.state);
            c["channel_ability"] = ability;
            list.append(c);
        }
        p["video_channel"] = list;
    }
    p["ability"] = ability;
    EventDeviceOnline ev{i->device_id, i->device_ip, i->access_protocol.empty() ? "Onvif" : i->access_protocol, body};
    m_events.online(ev);
    INFRA_LOG_INFO << "dev sn:" << i->device_id << " login:" << jsonText(b);
}

void COnvifDevice::notifyOffline()
{
    m_online = false;
    // Whatever took the device offline (missed probes, a reboot, a lost
    // reconnect, its removal), its open streams end with it.
    endMediaChannels();
    DeviceInfoPtr i = info();
    if (!i || !m_events.offline) return;
    auto body = std::make_shared<Json::Value>(Json::objectValue);
    (*body)["method"] = "logout";
    (*body)["param"]["device_id"] = i->device_id;
    (*body)["param"]["device_name"] = i->device_name;
    m_events.offline(EventDeviceOffline{i->device_id, body});
    INFRA_LOG_INFO << "dev sn:" << i->device_id << " logout:" << jsonText(*body);
}

void COnvifDevice::notifyAlarm(int channel, const std::string &alarm_type)
{
    const int64_t t = (int64_t)time(nullptr);
    DeviceInfoPtr i = info();
    if (!i || !m_events.alarm) return;
    auto body = std::make_shared<Json::Value>(Json::objectValue);
    (*body)["method"] = "alarm_report";
    Json::Value &p = (*body)["param"];
    p["device_id"] = i->device_id;
    p["device_name"] = i->device_name;
    p["device_type"] = i->device_type == DEVICE_TYPE_RECORDER ? "nvr" : "ipc";
    p["channel_type"] = "video_input";
    p["channel_id"] = channel;
    p["channel_name"] = "";
    p["alarm_type"] = alarm_type;
    p["alarm_status"] = "pulse";
    p["alarm_time"] = formatEventTime((time_t)t);
    // Kept whole however long the id and type are: a cut id could name
    // another device's alarm.
    p["alarm_uuid"] = i->device_id + "_" + std::to_string(channel) + "_" + alarm_type + "_" + utcDigits(t);
    p["support_snap_image"] = false;
    m_events.alarm(EventDeviceAlarm{i->device_id, body});
}

void COnvifDevice::notifyChannelStatusChanged(const std::map<std::string, DeviceChannel> &channels)
{
    DeviceInfoPtr i = info();
    if (!i || !m_events.channelStateChanged) return;
    auto body = std::make_shared<Json::Value>(Json::objectValue);
    (*body)["method"] = "channel_state_notice";
    Json::Value &p = (*body)["param"];
    p["device_id"] = i->device_id;
    p["device_name"] = i->device_name;
    p["time"] = formatEventTime(time(nullptr));
    Json::Value list(Json::arrayValue);
    for (const auto &kv : channels) {
        Json::Value c;
        c["channel_id"] = Json::UInt(kv.second.index);
        c["channel_state"] = Json::UInt(kv.second.state);
        c["channel_name"] = kv.second.name;
        list.append(c);
    }
    p["video_channel"] = list;
    m_events.channelStateChanged(EventDeviceChannelStateChanged{i->device_id, body});
    INFRA_LOG_INFO << "login_" << i->device_id << " mq[channelStatusNotice]" << jsonText(*body);
}

void COnvifDevice::notifyChannelNameChanged(const std::map<std::string, DeviceChannel> &channels)
{
    DeviceInfoPtr i = info();
    if (!i || !m_events.channelNameChanged) return;
    auto body = std::make_shared<Json::Value>(Json::objectValue);
    (*body)["method"] = "channel_name_notice";
    Json::Value &p = (*body)["param"];
    p["device_id"] = i->device_id;
    Json::Value list(Json::arrayValue);
    for (const auto &kv : channels) {
        Json::Value c;
        c["channel_id"] = Json::UInt(kv.second.index);
        c["channel_name"] = kv.second.name;
        list.append(c);
    }
    p["video_channel"] = list;
    m_events.channelNameChanged(EventDeviceChannelNameChanged{i->device_id, body});
    INFRA_LOG_INFO << "login_" << i->device_id << " mq[channelNameChanged]" << jsonText(*body);
}

// ------------------------------------------------------------ channels

int COnvifDevice::enumerateLocked(const DeviceInfo &i, std::map<std::string, DeviceChannel> &channels)
{
    std::vector<char> buf((size_t)kNameSlots * 256, '\0');
    auto *names = reinterpret_cast<char(*)[256]>(buf.data());
    int n = 0;
    int r = NSDev_GetOnlineChannelsName(m_onvifHandle, names, &n);
    if (r != 0) {
        INFRA_LOG_ERROR << "NSDev_GetOnlineChannelsName failed r=" << r << ", handle=" << (void *)m_onvifHandle
                        << ", device sn:" << i.device_id;
        return -1;
    }
    if (n < 0) n = 0;
    if (n > kNameSlots) n = kNameSlots;
    m_channelCount = n;
    channels.clear();
    for (int g = 0; g < n; ++g) {
        NvcOsd_t *osd = nullptr;
        int o = NSOsd_GetParam(m_onvifHandle, g, 0, &osd);
        if (o == 0 && osd) {
            char text[256] = {0};
            snprintf(text, sizeof text, "%s", osd->osdText);
            memcpy(names[g], text, sizeof text);
        }
        names[g][255] = '\0';
        const std::string key = std::to_string(g);
        DeviceChannel &c = channels[key];
        c.id = key;
        c.index = g;
        c.state = 1;
        const std::string slot = names[g];
        if (o == 0 && !slot.empty() && slot != "onvifStream") c.name = slot;
        else c.name = i.device_name + "_" + std::to_string(g);
    }
    return 0;
}

int COnvifDevice::getInputVedioChannels(std::map<std::string, DeviceChannel> &channels)
{
    DeviceInfoPtr i = info();
    if (!i) return -1;
    std::lock_guard<std::mutex> l(m_handleLock);
    return enumerateLocked(*i, channels);
}

int COnvifDevice::handleChannelsChanged()
{
    DeviceInfoPtr cur = info();
    if (!cur) return 0;
    const std::string prefix = "onTimer_" + cur->device_id;
    std::map<std::string, DeviceChannel> latest;
    int r;
    {
        std::lock_guard<std::mutex> l(m_handleLock);
        // The channel list is read at connect time: connect again to see
        // channels the device gained or lost since.
        r = NSDev_Connect(m_onvifHandle, cur->username.c_str(), cur->password.c_str(), 0);
        if (r == 0) r = enumerateLocked(*cur, latest);
        else INFRA_LOG_ERROR << prefix << " reconnect failed r=" << r;
    }
    if (r != 0) {
        notifyOffline();
        return 0;
    }
    auto fresh = std::make_shared<DeviceInfo>(*cur);
    // The old table by index.
    std::map<std::string, DeviceChannel> old;
    for (const auto &kv : cur->channels) old[std::to_string((uint32_t)kv.second.index)] = kv.second;
    INFRA_LOG_INFO << prefix << " ontimer latest channel cnt:" << latest.size();

    auto idIn = [](const std::map<std::string, DeviceChannel> &m, const std::string &id) {
        for (const auto &kv : m)
            if (kv.second.id == id) return true;
        return false;
    };
    // Added: filed under its own position when that key is free (so the
    // table keeps the keys 0 to n-1 that the login notice reads), else
    // under the first free index above the others.
    std::map<std::string, DeviceChannel> added, removed, stateChanged, nameChanged;
    for (const auto &kv : latest) {
        if (idIn(old, kv.second.id)) continue;
        int index = kv.second.index;
        if (fresh->channels.count(std::to_string(index))) {
            index = (int)latest.size();
            while (fresh->channels.count(std::to_string(index))) ++index;
        }
        DeviceChannel c = kv.second;
        c.index = index;
        added[std::to_string(index)] = c;
        fresh->channels[std::to_string(index)] = c;
    }
    for (const auto &kv : old) {
        if (idIn(latest, kv.second.id)) continue;
        DeviceChannel c = kv.second;
        c.state = 2;
        removed[kv.first] = c;
    }
    for (const auto &l : latest) {
        for (const auto &e : old) {
            if (e.second.id != l.second.id) continue;
            if (e.second.state != l.second.state) {
                DeviceChannel c{e.second.id, e.second.index, l.second.state, l.second.name, {}};
                stateChanged[e.first] = c;
                if (fresh->channels.count(e.first)) fresh->channels[e.first].state = l.second.state;
                break;
            }
            if (e.second.name != l.second.name) {
                DeviceChannel c{e.second.id, e.second.index, l.second.state, l.second.name, {}};
                nameChanged[e.first] = c;
                if (fresh->channels.count(e.first)) fresh->channels[e.first].name = l.second.name;
                break;
            }
        }
    }
    for (const auto &kv : removed) fresh->channels.erase(kv.first);
    m_channelCount = (int)fresh->channels.size();
    setDeviceInfo(fresh);
    if (!added.empty()) notifyChannelStatusChanged(added);
    if (!removed.empty()) {
        INFRA_LOG_DEBUG << prefix << " delChannels:" << removed.size();
        notifyChannelStatusChanged(removed);
        INFRA_LOG_DEBUG << prefix << " delChannels success";
    }
    if (!stateChanged.empty()) notifyChannelStatusChanged(stateChanged);
    if (!nameChanged.empty()) notifyChannelNameChanged(nameChanged);
    return 0;
}

// ------------------------------------------------------------ alarms

int countMotionStarts(const std::vector<AlarmInfo_t> &items, bool &idle)
{
    int starts = 0;
    for (const AlarmInfo_t &a : items) {
        const bool motion = strncmp(a.name, "IsMotion", sizeof a.name) == 0;
        if (idle && motion && a.state) {
            idle = false;
            ++starts;
        }
        if (motion && !a.state) idle = true;
    }
    return starts;
}

void COnvifDevice::stopAlarmChainLocked(const std::string &dev)
{
    if (m_alarmSubscribed) onvif::onvifHttpClient().stopRequest(dev);
    m_alarmSubscribed = false;
    ++m_pullGeneration;
}

int COnvifDevice::sendPullLocked(const std::string &dev)
{
    const uint64_t gen = ++m_pullGeneration;
    const uint64_t ticket = m_pumpTicket;
    Brakmont::Kirnet::AsyncHttpCallback cb = [ticket, gen](const std::shared_ptr<const Brakmont::Kirnet::httpRequestT> &,
                                                 Brakmont::Kirnet::HttpResponsePtr &resp) {
        extgate::onvif::OnvifPullPump::instance().answer(ticket, gen, soap_http_text(resp));
    };
    m_lastPullSentMs = extgate::onvif::OnvifPullPump::nowMs();
    return NSEvent_PullMessages(m_onvifHandle, m_pullPoint.c_str(), &onvif::onvifHttpClient(), cb, dev);
}

int COnvifDevice::subscribeLocked(const std::string &dev)
{
    std::string ref;
    int r = NSEvent_CreatePullPointSubscribe(m_onvifHandle, ref);
    if (r != 0 || ref.empty()) {
        m_alarmSubscribed = false;
        INFRA_LOG_ERROR << "alarm_" << dev << " getAlarmPullPointSubscribe failed:" << (r ? r : -1);
        return r ? r : -1;
    }
    m_pullPoint = ref;
    m_alarmSubscribed = true;
    m_lastPullMessagesTime = now();
    int p = sendPullLocked(dev);
    if (p != 0) INFRA_LOG_ERROR << "alarm_" << dev << " NSEvent_PullMessages failed:" << p;
    return 0;
}

int COnvifDevice::getAlarmPullPointSubscribe()
{
    std::lock_guard<std::mutex> l(m_handleLock);
    std::string ref;
    int r = NSEvent_CreatePullPointSubscribe(m_onvifHandle, ref);
    if (r == 0) m_pullPoint = ref;
    return r;
}

int COnvifDevice::subscribeAlarmInfo()
{
    const std::string dev = id();
    std::lock_guard<std::mutex> l(m_handleLock);
    stopAlarmChainLocked(dev);
    subscribeLocked(dev);
    return 0;
}

int COnvifDevice::renewAlarmSubscription()
{
    const std::string dev = id();
    std::lock_guard<std::mutex> l(m_handleLock);
    if (!m_alarmSubscribed) return 0;
    int r = NSEvent_Renew(m_onvifHandle, m_pullPoint.c_str());
    if (r == 0) return 0;
    // The device has let the subscription go: a new one, and the chain on it.
    INFRA_LOG_WARN << "alarm_" << dev << " renew refused:" << r << ", subscribing again";
    stopAlarmChainLocked(dev);
    return subscribeLocked(dev);
}

int COnvifDevice::reSubscribeAlarmInfo()
{
    const std::string dev = id();
    std::lock_guard<std::mutex> l(m_handleLock);
    if (!m_alarmSubscribed) return 0;
    const int64_t t = now();
    if (t - m_lastPullMessagesTime <= kPullStallSeconds) return 0;
    INFRA_LOG_INFO << "dev sn:" << dev << " current:" << t << " m_lastPullMessagesTime:" << m_lastPullMessagesTime;
    onvif::onvifHttpClient().stopRequest(dev);
    int r = sendPullLocked(dev);
    if (r != 0) INFRA_LOG_ERROR << "dev sn:" << dev << " NSEvent_PullMessages failed:" << r;
    return r;
}

bool COnvifDevice::pumpHandleAnswer(uint64_t generation, const std::string &reply)
{
    std::unique_lock<std::mutex> l(m_handleLock, std::try_to_lock);
    if (!l.owns_lock()) return false;
    if (generation != m_pullGeneration || !m_alarmSubscribed) return true;  // a chain that was replaced
    const std::string dev = id();
    std::vector<AlarmInfo_t> items;
    int r = NSEvent_HandlerAlarmInfo(m_onvifHandle, reply, items);
    if (r != 0) {
        INFRA_LOG_ERROR << "dev sn:" << dev << " NSEvent_HandlerAlarmInfo return error:" << r
                        << " not any more pull message";
        return true;
    }
    const int starts = countMotionStarts(items, m_motionIdle);
    // The next pull; a camera that answered at once is asked again only
    // after the pump's minimum interval.
    const uint64_t now_ms = extgate::onvif::OnvifPullPump::nowMs();
    const uint64_t due = m_lastPullSentMs + extgate::onvif::OnvifPullPump::instance().minPullIntervalMs();
    if (now_ms >= due) {
        int p = sendPullLocked(dev);
        if (p != 0) INFRA_LOG_ERROR << "dev sn:" << dev << " NSEvent_PullMessages failed:" << p;
    } else {
        extgate::onvif::OnvifPullPump::instance().pullAt(m_pumpTicket, ++m_pullGeneration, due);
    }
    m_lastPullMessagesTime = now();
    l.unlock();
    for (int k = 0; k < starts; ++k) notifyAlarm(0, "motion_detection");
    return true;
}

bool COnvifDevice::pumpSendPull(uint64_t generation)
{
    std::unique_lock<std::mutex> l(m_handleLock, std::try_to_lock);
    if (!l.owns_lock()) return false;
    if (generation != m_pullGeneration || !m_alarmSubscribed) return true;
    const std::string dev = id();
    int p = sendPullLocked(dev);
    if (p != 0) INFRA_LOG_ERROR << "dev sn:" << dev << " NSEvent_PullMessages failed:" << p;
    return true;
}

// ------------------------------------------------------------ PTZ

int COnvifDevice::ptzFailed(int channel, int result, const std::string &extra)
{
    INFRA_LOG_ERROR << "dev sn:" << id() << " chnID:" << channel << " ptz error:" << result << extra;
    return -1;
}

int COnvifDevice::requestPtzMoveStart(DeviceCmdPtzMoveStart *cmd)
{
    if (!cmd) return -1;
    const int ch = cmd->channelid;
    const int pan = cmd->panLeft, tilt = cmd->tiltUp, zoom = cmd->zoomIn;
    if (pan == 0 && tilt == 0 && zoom == 0) return 0;
    std::lock_guard<std::mutex> l(m_handleLock);
    NvcDevice *h = m_onvifHandle;
    // Every call's result counts: a refused zoom is not hidden behind a
    // pan that went through.
    if (zoom != 0) {
        int r = zoom > 0 ? NSPtz_zoomin(h, ch, (float)zoom) : NSPtz_zoomout(h, ch, (float)-zoom);
        if (r != 0) return ptzFailed(ch, r);
    }
    if (pan == 0 && tilt == 0) return 0;
    int r;
    if (pan > 0 && tilt == 0) r = NSPtz_left(h, ch, (float)pan);
    else if (pan > 0 && tilt > 0) r = NSPtz_left_up(h, ch, (float)pan, (float)tilt);
    else if (pan > 0) r = NSPtz_left_down(h, ch, (float)pan, (float)-tilt);
    else if (pan < 0 && tilt == 0) r = NSPtz_right(h, ch, (float)-pan);
    else if (pan < 0 && tilt > 0) r = NSPtz_right_up(h, ch, (float)-pan, (float)tilt);
    else if (pan < 0) r = NSPtz_right_down(h, ch, (float)-pan, (float)-tilt);
    else if (tilt > 0) r = NSPtz_up(h, ch, (float)tilt);
    else r = NSPtz_down(h, ch, (float)-tilt);
    return r == 0 ? 0 : ptzFailed(ch, r);
}

int COnvifDevice::requestPtzMoveStop(DeviceCmdPtzMoveStop *cmd)
{
    if (!cmd) return -1;
    std::lock_guard<std::mutex> l(m_handleLock);
    int r = NSPtz_stop(m_onvifHandle, cmd->channelid);
    return r == 0 ? 0 : ptzFailed(cmd->channelid, r);
}

int COnvifDevice::requestPtzFiStart(DeviceCmdPtzFiStart *cmd)
{
    if (!cmd) return -1;
    const int far = cmd->focusFar;
    cmd->focusFar /= 2;
    cmd->irisOpen /= 2;
    if (far >= -1 && far <= 1) return 0;
    std::lock_guard<std::mutex> l(m_handleLock);
    int r = far > 1 ? NSPtz_focusin(m_onvifHandle, cmd->channelid, (float)(far / 2))
                    : NSPtz_focusout(m_onvifHandle, cmd->channelid, (float)(-(far / 2)));
    return r == 0 ? 0 : ptzFailed(cmd->channelid, r);
}

int COnvifDevice::requestPtzFiStop(DeviceCmdPtzFiStop *cmd)
{
    if (!cmd) return -1;
    std::lock_guard<std::mutex> l(m_handleLock);
    int r = NSPtz_focusStop(m_onvifHandle, cmd->channelid);
    return r == 0 ? 0 : ptzFailed(cmd->channelid, r);
}

int COnvifDevice::requestPtzPresetSet(DeviceCmdPtzPresetSet *cmd)
{
    if (!cmd) return -1;
    std::lock_guard<std::mutex> l(m_handleLock);
    int r = NSPtz_presetAdd(m_onvifHandle, cmd->channelid, cmd->presetno, cmd->name.c_str());
    if (r < 0)
        return ptzFailed(cmd->channelid, r,
                         " presetno:" + std::to_string(cmd->presetno) + " preset name:" + cmd->name);
    return 0;
}

int COnvifDevice::requestPtzPresetDel(DeviceCmdPtzPresetDel *cmd)
{
    if (!cmd) return -1;
    std::lock_guard<std::mutex> l(m_handleLock);
    const int n = NSPtz_presetGetCnt(m_onvifHandle, cmd->channelid);
    if (n < 0) {
        INFRA_LOG_ERROR << "dev sn:" << id() << " chnID:" << cmd->channelid << " ptz error";
        return -1;
    }
    int index = -1;
    for (int i = 0; i < n; ++i) {
        const NvcPreset_t *p = NSPtz_presetGet(m_onvifHandle, cmd->channelid, i);
        if (p && p->presetNo == cmd->presetno) index = i;  // the last one of that number
    }
    if (index < 0) return ptzFailed(cmd->channelid, NVCERR_BADPARAM, " presetno:" + std::to_string(cmd->presetno));
    int r = NSPtz_presetRemove(m_onvifHandle, cmd->channelid, index);
    if (r < 0) return ptzFailed(cmd->channelid, r, " presetno:" + std::to_string(cmd->presetno));
    return 0;
}

int COnvifDevice::requestPtzPresetLocate(DeviceCmdPtzPresetLocate *cmd)
{
    if (!cmd) return -1;
    std::lock_guard<std::mutex> l(m_handleLock);
    int r = NSPtz_presetLocate_presetNo(m_onvifHandle, cmd->channelid, cmd->presetno);
    if (r < 0) return ptzFailed(cmd->channelid, r, " presetno:" + std::to_string(cmd->presetno));
    return 0;
}

int COnvifDevice::requestPtzPresetsGet(DeviceCmdPtzPresetsGet *cmd)
{
    if (!cmd) return -1;
    std::lock_guard<std::mutex> l(m_handleLock);
    const int n = NSPtz_presetGetCnt(m_onvifHandle, cmd->channelid);
    if (n < 0) {
        INFRA_LOG_ERROR << "dev sn:" << id() << " chnID:" << cmd->channelid << " ptz error";
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        const NvcPreset_t *p = NSPtz_presetGet(m_onvifHandle, cmd->channelid, i);
        if (!p) {
            INFRA_LOG_ERROR << "dev sn:" << id() << " chnID:" << cmd->channelid << " NSPtz_presetGet return NULL";
            continue;
        }
        PresetInfo info;
        info.presetno = p->presetNo;
        info.name.assign(p->name, strnlen(p->name, sizeof p->name));
        cmd->presets.push_back(info);
    }
    return 0;
}

int COnvifDevice::requestPtzPositionCall(DeviceCmdPtzPositionCall *cmd)
{
    if (!cmd) return -1;
    INFRA_LOG_INFO << "dev sn:" << id() << " chnID:" << cmd->channelid << " position p:" << cmd->p << " t:" << cmd->t
                   << " z:" << cmd->z;
    std::lock_guard<std::mutex> l(m_handleLock);
    int r = NSPtz_absolutePositionMove(m_onvifHandle, cmd->channelid, cmd->p, cmd->t, cmd->z);
    // A refused move is a failure, not a success the device never made.
    return r == 0 ? 0 : ptzFailed(cmd->channelid, r);
}

int COnvifDevice::requestPtzPositionGet(DeviceCmdPtzPositionGet *cmd)
{
    if (!cmd) return -1;
    std::lock_guard<std::mutex> l(m_handleLock);
    int p = 0, t = 0, z = 0;
    int r = NSPtz_absolutePositionGet(m_onvifHandle, cmd->channelid, &p, &t, &z);
    if (r != 0) {
        INFRA_LOG_ERROR << "dev sn:" << id() << " chnID:" << cmd->channelid << " NSPtz_absolutePositionGet error:" << r;
        return -1;
    }
    cmd->p = p;
    cmd->t = t;
    cmd->z = z;
    INFRA_LOG_INFO << "dev sn:" << id() << " chnID:" << cmd->channelid << " get p:" << p << " t:" << t << " z:" << z;
    return 0;
}

int COnvifDevice::requestPtzMoveStateGet(DeviceCmdPtzMoveStateGet *cmd)
{
    if (!cmd) return -1;
    cmd->movespeed = 128;
    return 0;
}

int COnvifDevice::requestPtzFocusParamGet(DeviceCmdPtzFocusParamGet *) { return 0; }

}  // namespace extgate
