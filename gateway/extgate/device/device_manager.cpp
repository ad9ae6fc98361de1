#include "device/device_manager.h"

#include <pthread.h>

#include <chrono>

#include "device/device_cmd_json.h"
#include "device/device_log.h"
#include "infra/Timestamp.h"

namespace extgate {

namespace {

void sleepMs(uint32_t ms)
{
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

CDeviceManager *CDeviceManager::instance()
{
    static CDeviceManager manager;
    return &manager;
}

CDeviceManager::CDeviceManager() = default;

CDeviceManager::~CDeviceManager() { stop(); }

uint64_t CDeviceManager::now() const
{
    return m_clock ? m_clock() : Brakmont::Infra::CTimestamp::steadyMilli();
}

int CDeviceManager::init(const DeviceManagerSettings &settings, const DeviceEventCallbacks &callbacks,
                         MediaSessionSink *sink)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_settings = settings;
        m_callbacks = callbacks;
        m_sink = sink;
    }
    if (settings.start_thread && !m_thread.joinable()) {
        m_running = true;
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::exception &) {
            m_running = false;
            DEV_LOG_ERROR << "start thread failed";
            return -1;
        }
        pthread_setname_np(m_thread.native_handle(), "DeviceMgr");
    }

    std::map<std::string, DeviceDriver *> drivers;
    if (settings.enable_onvif) drivers[kOnvif] = DeviceDriverFactory::GetDeviceDriver(kOnvif);
    if (settings.enable_quanlo_xdq) drivers[kQuanloXdq] = DeviceDriverFactory::GetDeviceDriver(kQuanloXdq);
    for (auto it = drivers.begin(); it != drivers.end();) {
        if (!it->second) {
            // The driver's library is not part of this program.
            DEV_LOG_ERROR << "proto:" << it->first << ",driver not registered";
            return -1;
        }
        ++it;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_drivers = drivers;
    }
    for (const auto &d : drivers) {
        if (!d.second->init) {
            DEV_LOG_WARN << "proto:" << d.first << ",func[init] is null";
            continue;
        }
        if (d.second->init() == 0) {
            DEV_LOG_INFO << "proto:" << d.first << ",init ok";
        } else {
            DEV_LOG_ERROR << "proto:" << d.first << ",init failed";
            return -1;
        }
    }
    DEV_LOG_INFO << "drivers init finish,num:" << drivers.size();
    return 0;
}

void CDeviceManager::stop()
{
    m_running = false;
    if (m_thread.joinable()) m_thread.join();
}

void CDeviceManager::run()
{
    DEV_LOG_INFO << "run";
    while (m_running) {
        checkDevices();
        sleepMs(10);
    }
}

void CDeviceManager::checkDevices()
{
    const uint64_t t = now();
    std::vector<DeviceObjectPtr> initList, releaseList, timerList;
    int total = 0, online = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto &e : m_devices) {
            const DeviceObjectPtr &obj = e.second;
            ++total;
            IDevice *dev = obj->device.get();
            if (obj->initSucceed) {
                ++online;
            } else {
                if (t - obj->lastInitTime < static_cast<uint64_t>(dev->getInitRetryInterval()) &&
                    obj->lastInitTime != 0)
                    continue;
                initList.push_back(obj);
            }
            if (obj->deleted) {
                if (t - obj->lastReleaseTime < static_cast<uint64_t>(dev->getReleaseRetryInterval()) &&
                    obj->lastReleaseTime != 0)
                    continue;
                releaseList.push_back(obj);
            }
            if (dev->isTimerSet()) {
                if (t - obj->lastTimerTime < static_cast<uint64_t>(dev->getTimerInterval())) continue;
                timerList.push_back(obj);
            }
        }
    }
    doDeviceInit(initList);
    doDeviceRelease(releaseList);
    doDeviceOnTimer(timerList);

    if (m_firstStat || t - m_lastStatTime > 10000) {
        m_firstStat = false;
        m_lastStatTime = t;
        DEV_LOG_INFO << "Statistics[device],total:" << total << ",online:" << online;
    }
}

void CDeviceManager::doDeviceInit(const std::vector<DeviceObjectPtr> &list)
{
    for (const auto &obj : list) {
        sleepMs(m_settings.init_pause_ms);
        int r = obj->device->init();
        std::lock_guard<std::mutex> lock(m_mutex);
        obj->lastInitTime = now();
        if (obj->lastInitTime == 0) obj->lastInitTime = 1;  // 0 means "never tried"
        if (r != 0) {
            DEV_LOG_ERROR << "dev:" << obj->devId << " init failed";
        } else {
            obj->initSucceed = true;
            DEV_LOG_INFO << "dev:" << obj->devId << " init success";
        }
    }
}

void CDeviceManager::doDeviceRelease(const std::vector<DeviceObjectPtr> &list)
{
    for (const auto &obj : list) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            obj->lastReleaseTime = now();
            if (obj->lastReleaseTime == 0) obj->lastReleaseTime = 1;
        }
        int r = obj->device->release();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (r == 0) {
            obj->releaseSucceed = true;
            DEV_LOG_INFO << "dev:" << obj->devId << " release success";
        } else {
            DEV_LOG_ERROR << "dev:" << obj->devId << " release failed";
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &obj : list) {
        if (!obj->releaseSucceed) continue;
        auto it = m_devices.find(obj->devId);
        if (it == m_devices.end() || it->second != obj) continue;
        if (obj->deleted) {
            m_devices.erase(it);
        } else {
            // Added again while it was being released: it stays, and is
            // initialised again.
            obj->releaseSucceed = false;
        }
    }
}

void CDeviceManager::doDeviceOnTimer(const std::vector<DeviceObjectPtr> &list)
{
    for (const auto &obj : list) {
        int r = obj->device->onTimer();
        if (r != 0) DEV_LOG_ERROR << "dev:" << obj->devId << " OnTimer failed";
        std::lock_guard<std::mutex> lock(m_mutex);
        obj->lastTimerTime = now();
    }
}

int CDeviceManager::addDevice(const DeviceInfoPtr &info)
{
    if (!info || info->device_id.empty()) return DEVICE_MGR_FAILED;
    const std::string &id = info->device_id;
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = m_devices.find(id);
    if (it != m_devices.end()) {
        DEV_LOG_WARN << id << " failed, error: already added";
        DeviceObjectPtr obj = it->second;
        if (!obj->deleted) return DEVICE_MGR_ALREADY_EXISTS;
        DEV_LOG_INFO << id << " is wait delete, change deleted and initSucceed = false";
        obj->deleted = false;
        obj->initSucceed = false;
        obj->loginAnnounced = false;
        obj->releaseSucceed = false;
        lock.unlock();
        updateDevice(info);
        return DEVICE_MGR_OK;
    }
    auto d = m_drivers.find(info->access_protocol);
    if (d == m_drivers.end() || !d->second) {
        DEV_LOG_WARN << "dev:" << id << ",ap:" << info->access_protocol << ",not found device driver";
        return DEVICE_MGR_NO_DRIVER;
    }
    DeviceDriver *driver = d->second;
    if (!driver->createDevice) {
        DEV_LOG_WARN << id << " failed, error: driver no CreateDevice";
        return DEVICE_MGR_FAILED;
    }
    IDevicePtr device = driver->createDevice(info);
    if (!device) {
        DEV_LOG_WARN << id << " failed, error: driver made no device";
        return DEVICE_MGR_FAILED;
    }
    auto obj = std::make_shared<DeviceObject>();
    obj->devId = id;
    obj->device = device;
    obj->lastTimerTime = now();

    device->setDeviceInfo(info);
    device->setDriver(driver);
    device->setEventCallbacks(callbacksFor(obj));
    device->setMediaSessionSink(m_sink);
    m_devices.emplace(id, obj);
    lock.unlock();
    DEV_LOG_INFO << "dev:" << id << " protocol:" << info->access_protocol << " added";
    return DEVICE_MGR_OK;
}

DeviceEventCallbacks CDeviceManager::callbacksFor(const std::shared_ptr<DeviceObject> &obj) const
{
    DeviceEventCallbacks c = m_callbacks;
    // The device object holds its callbacks and the entry holds the device:
    // the entry is named weakly.  No manager lock is taken here: a driver
    // may send the notice holding a lock of its own.
    std::weak_ptr<DeviceObject> entry = obj;
    auto forward = m_callbacks.online;
    c.online = [entry, forward](const EventDeviceOnline &e) {
        const bool loggedIn = e.body && (*e.body)["code"].isIntegral() && (*e.body)["code"].asInt() == 1000;
        if (loggedIn)
            if (auto o = entry.lock()) o->loginAnnounced = true;
        return forward ? forward(e) : 0;
    };
    return c;
}

int CDeviceManager::updateDevice(const DeviceInfoPtr &info)
{
    if (!info) return DEVICE_MGR_NOT_FOUND;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(info->device_id);
    if (it == m_devices.end()) return DEVICE_MGR_NOT_FOUND;
    it->second->device->setDeviceInfo(info);
    return DEVICE_MGR_OK;
}

int CDeviceManager::deleteDeviceByDevID(const std::string &deviceId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(deviceId);
    if (it == m_devices.end()) {
        DEV_LOG_WARN << "dev:" << deviceId << " failed, error: no device";
        return DEVICE_MGR_NOT_FOUND;
    }
    it->second->deleted = true;
    return DEVICE_MGR_OK;
}

IDevicePtr CDeviceManager::getDeviceByDevID(const std::string &deviceId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(deviceId);
    if (it == m_devices.end()) {
        DEV_LOG_WARN << "dev:" << deviceId << " failed, error: no device";
        return {};
    }
    return it->second->device;
}

IDevicePtr CDeviceManager::findDevice(void *context, DevicePredicate predicate)
{
    DeviceObjectPtr obj = findDeviceEx(context, predicate);
    return obj ? obj->device : IDevicePtr();
}

DeviceObjectPtr CDeviceManager::findDeviceEx(void *context, DevicePredicate predicate)
{
    if (!predicate) return {};
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &e : m_devices)
        if (predicate(context, e.second->device)) return e.second;
    return {};
}

int CDeviceManager::getDevicesTotal()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_devices.size());
}

int CDeviceManager::getDevicesOnline()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto &e : m_devices) n += e.second->initSucceed ? 1 : 0;
    return n;
}

int CDeviceManager::sendCmd(const std::string &deviceId, const std::string &method, const std::string &request,
                            std::string &reply)
{
    DeviceCmdHandlerFunc handler = m_cmdHandler.getCmdHandler(method);
    if (!handler) {
        DEV_LOG_ERROR << ", dev:" << deviceId << " unknown method:" << method;
        reply = devcmd::codeMsgReply(1003, "method: " + method + " not support");
        return 1;
    }
    IDevicePtr device;
    bool online = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(deviceId);
        if (it != m_devices.end() && !it->second->deleted) {
            device = it->second->device;
            online = it->second->initSucceed || it->second->loginAnnounced;
        }
    }
    if (!device) {
        DEV_LOG_ERROR << "dev:" << deviceId << " not exist, method:" << method;
        reply = devcmd::codeMsgReply(1008, "device not exist");
        return 1;
    }
    if (!online) {
        reply = devcmd::codeMsgReply(205, " device offline.");
        return 1;
    }
    int r = handler(deviceId, device, request, reply);
    if (r != 0 && reply.empty()) reply = devcmd::codeMsgReply(1000, "invalid param");
    return r;
}

int CDeviceManager::sendTalkAudioFrame(const std::string &deviceId, const std::string &sessionId,
                                       const uint8_t *data, uint32_t length, uint64_t timestamp)
{
    IDevicePtr device;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(deviceId);
        if (it != m_devices.end()) device = it->second->device;
    }
    if (!device) {
        DEV_LOG_ERROR << "dev:" << deviceId << " not exist, SendTalkAudioFrame";
        return 1;
    }
    if (length > static_cast<uint32_t>(INT32_MAX)) return 1;
    return DeviceCmdHandler::handleSendTalkAudioFrame(deviceId, sessionId, device, data,
                                                      static_cast<int32_t>(length), timestamp);
}

}  // namespace extgate
