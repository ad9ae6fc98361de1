#include "device/device_manager.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "base/tolm_utils.h"
#include "device/device_cmd_json.h"
#include "device/device_log.h"
#include "infra/Timestamp.h"
#include "infra/Utils/LogField.h"

namespace extgate {

namespace {

using Brakmont::Infra::logField;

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

CDeviceManager::CDeviceManager()
{
    DeviceWorkLimits inline_work;
    inline_work.workers = 0;
    m_work = std::make_unique<DeviceWorkQueue>(inline_work);
}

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
    if (!m_thread.joinable()) {
        // No scan runs yet: the queue can be replaced (also after a stop).
        DeviceWorkLimits limits = settings.work;
        if (!settings.start_thread) limits.workers = 0;
        try {
            m_work = std::make_unique<DeviceWorkQueue>(limits);
        } catch (const std::exception &) {
            DEV_LOG_ERROR << "start thread failed";
            return -1;
        }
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
    // Each driver gets this manager as its registry before it starts, so
    // that its threads (device-list loop, SDK callbacks) reach no other.
    for (const auto &d : drivers) d.second->devices = registry();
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
    // The jobs under way end; the waiting ones are dropped.
    m_work->stop();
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
    // What each due device does in this scan, in this order.
    struct Due {
        DeviceObjectPtr obj;
        bool init = false, release = false, timer = false;
    };
    std::vector<Due> due;
    int total = 0, online = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto &e : m_devices) {
            const DeviceObjectPtr &obj = e.second;
            ++total;
            IDevice *dev = obj->device.get();
            if (obj->initSucceed) ++online;
            // A device whose last job has not ended is looked at again
            // when it has.
            if (obj->busy) continue;
            Due d;
            d.obj = obj;
            if (obj->deleted) {
                // Deleted is final: it is released (at once the first
                // time), never logged in again and its timer no longer
                // runs.
                if (obj->lastReleaseTime != 0 &&
                    t - obj->lastReleaseTime < static_cast<uint64_t>(dev->getReleaseRetryInterval()))
                    continue;
                d.release = true;
            } else {
                if (!obj->initSucceed) {
                    if (obj->lastInitTime != 0 &&
                        t - obj->lastInitTime < static_cast<uint64_t>(dev->getInitRetryInterval()))
                        continue;
                    d.init = true;
                }
                d.timer = dev->isTimerSet() && t - obj->lastTimerTime >= static_cast<uint64_t>(dev->getTimerInterval());
                if (!d.init && !d.timer) continue;
            }
            obj->busy = true;
            due.push_back(std::move(d));
        }
    }
    // The scan leaves half the queue to the commands: what does not fit
    // now is looked at again in a later scan.
    const size_t room = std::max<size_t>(m_settings.work.total / 2, 1);
    for (const Due &d : due) {
        if (m_work->waiting() >= room) {
            std::lock_guard<std::mutex> lock(m_mutex);
            d.obj->busy = false;
            continue;
        }
        // Logins are paced, so that a thousand devices added at once do
        // not all log in in one burst.
        if (d.init) sleepMs(m_settings.init_pause_ms);
        Due job = d;
        const bool queued = m_work->submit(d.obj->devId, [this, job] {
            // However the job ends, the device is looked at again.
            struct Done {
                CDeviceManager *mgr;
                const DeviceObjectPtr &obj;
                ~Done()
                {
                    std::lock_guard<std::mutex> lock(mgr->m_mutex);
                    obj->busy = false;
                }
            } done{this, job.obj};
            bool deleted;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                deleted = job.obj->deleted;
            }
            // Deleted while the job waited: no login, no timer.
            if (job.init && !deleted) doDeviceInit(job.obj);
            if (job.release) doDeviceRelease(job.obj);
            if (job.timer && !deleted) doDeviceOnTimer(job.obj);
        });
        if (!queued) {
            // The device's queue is full of commands: its turn comes in a
            // later scan.
            std::lock_guard<std::mutex> lock(m_mutex);
            d.obj->busy = false;
        }
    }

    if (m_firstStat || t - m_lastStatTime > 10000) {
        m_firstStat = false;
        m_lastStatTime = t;
        DEV_LOG_INFO << "Statistics[device],total:" << total << ",online:" << online;
    }
}

void CDeviceManager::doDeviceInit(const DeviceObjectPtr &obj)
{
    int r = obj->device->init();
    std::lock_guard<std::mutex> lock(m_mutex);
    obj->lastInitTime = now();
    if (obj->lastInitTime == 0) obj->lastInitTime = 1;  // 0 means "never tried"
    if (r != 0) {
        DEV_LOG_ERROR << "dev:" << logField(obj->devId) << " init failed";
    } else {
        obj->initSucceed = true;
        DEV_LOG_INFO << "dev:" << logField(obj->devId) << " init success";
    }
}

void CDeviceManager::doDeviceRelease(const DeviceObjectPtr &obj)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        obj->lastReleaseTime = now();
        if (obj->lastReleaseTime == 0) obj->lastReleaseTime = 1;
    }
    int r = obj->device->release();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (r != 0) {
        DEV_LOG_ERROR << "dev:" << logField(obj->devId) << " release failed";
        return;
    }
    obj->releaseSucceed = true;
    DEV_LOG_INFO << "dev:" << logField(obj->devId) << " release success";
    auto it = m_devices.find(obj->devId);
    if (it == m_devices.end() || it->second != obj) return;
    // Added again while it was being released: it stays, and is
    // initialised again.
    if (obj->deleted) m_devices.erase(it);
}

void CDeviceManager::doDeviceOnTimer(const DeviceObjectPtr &obj)
{
    int r = obj->device->onTimer();
    if (r != 0) DEV_LOG_ERROR << "dev:" << logField(obj->devId) << " OnTimer failed";
    std::lock_guard<std::mutex> lock(m_mutex);
    obj->lastTimerTime = now();
}

int CDeviceManager::addDevice(const DeviceInfoPtr &info)
{
    if (!info || info->device_id.empty()) return DEVICE_MGR_FAILED;
    const std::string &id = info->device_id;
    if (!tolm_url_id_valid(id)) {
        // The drivers name the device by its id in every line they log.
        DEV_LOG_WARN << "dev:" << logField(id) << " failed, error: invalid device id";
        return DEVICE_MGR_FAILED;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = m_devices.find(id);
    if (it != m_devices.end()) {
        DEV_LOG_WARN << logField(id) << " failed, error: already added";
        DeviceObjectPtr obj = it->second;
        if (!obj->deleted) return DEVICE_MGR_ALREADY_EXISTS;
        DEV_LOG_INFO << logField(id) << " is wait delete, change deleted and initSucceed = false";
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
        DEV_LOG_WARN << "dev:" << logField(id) << ",ap:" << logField(info->access_protocol) << ",not found device driver";
        return DEVICE_MGR_NO_DRIVER;
    }
    DeviceDriver *driver = d->second;
    if (!driver->createDevice) {
        DEV_LOG_WARN << logField(id) << " failed, error: driver no CreateDevice";
        return DEVICE_MGR_FAILED;
    }
    IDevicePtr device = driver->createDevice(info);
    if (!device) {
        DEV_LOG_WARN << logField(id) << " failed, error: driver made no device";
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
    DEV_LOG_INFO << "dev:" << logField(id) << " protocol:" << logField(info->access_protocol) << " added";
    return DEVICE_MGR_OK;
}

DeviceRegistry CDeviceManager::registry()
{
    DeviceRegistry r;
    r.findDevice = [this](void *context, DevicePredicate predicate) -> IDevicePtr {
        if (!context || !predicate) return {};
        return findDevice(context, predicate);
    };
    r.getDevice = [this](const std::string &deviceId) { return getDeviceByDevID(deviceId); };
    r.addDevice = [this](const DeviceInfoPtr &info) { return addDevice(info); };
    r.deleteDevice = [this](const std::string &deviceId) { return deleteDeviceByDevID(deviceId); };
    return r;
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
        const bool loggedIn = e.body && (*e.body)["code"].isInt() && (*e.body)["code"].asInt() == 1000;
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
    // A device deleted already is gone for its callers, though its release
    // may still be under way.
    if (it == m_devices.end() || it->second->deleted) {
        DEV_LOG_WARN << "dev:" << logField(deviceId) << " failed, error: no device";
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
        DEV_LOG_WARN << "dev:" << logField(deviceId) << " failed, error: no device";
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
        DEV_LOG_ERROR << ", dev:" << logField(deviceId) << " unknown method:" << logField(method);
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
        DEV_LOG_ERROR << "dev:" << logField(deviceId) << " not exist, method:" << logField(method);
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

void CDeviceManager::sendCmdAsync(const std::string &deviceId, const std::string &method, const std::string &request,
                                  CommandDone done)
{
    if (!done) return;
    if (!m_cmdHandler.getCmdHandler(method)) {
        // Nothing of the device is needed to answer this.
        std::string reply;
        int r = sendCmd(deviceId, method, request, reply);
        done(r, reply);
        return;
    }
    auto job = [this, deviceId, method, request, done] {
        std::string reply;
        int r = sendCmd(deviceId, method, request, reply);
        done(r, reply);
    };
    if (!m_work->submit(deviceId, job)) {
        DEV_LOG_ERROR << "dev:" << logField(deviceId) << " method:" << logField(method)
                      << " refused: too many jobs waiting";
        done(1, devcmd::codeMsgReply(1050, "device busy: too many commands waiting"));
    }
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
        DEV_LOG_ERROR << "dev:" << logField(deviceId) << " not exist, SendTalkAudioFrame";
        return 1;
    }
    if (length > static_cast<uint32_t>(INT32_MAX)) return 1;
    return DeviceCmdHandler::handleSendTalkAudioFrame(deviceId, sessionId, device, data,
                                                      static_cast<int32_t>(length), timestamp);
}

}  // namespace extgate
