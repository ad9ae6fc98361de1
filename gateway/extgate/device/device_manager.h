// CDeviceManager, the one registry of device objects in extgate.  It picks
// a device's driver by access protocol and lets the driver create the
// object; runs every device's life cycle on its thread "DeviceMgr" (init
// until it succeeds, retried after failures; the device's timer; release of
// deleted devices, then forgets them; a device count every 10 s); and is
// the entry for device commands and talk audio from the HTTP API and the
// media server (DeviceCommandPort).
//
// The program assembles it: init() takes the enabled drivers, the event
// callbacks (device_events.*) and the media server's sink, hands the
// manager itself to every driver as its device registry (registry()), and
// the callbacks and the sink to every device it creates.
//
// The talk to devices runs on the device work queue (device_work_queue.h):
// the scan only decides what is due and queues it, and the HTTP API's
// commands are queued there too (sendCmdAsync), so the jobs of one device
// (its login, probe, release and commands) run one at a time in the order
// queued, and a device that does not answer holds neither the scan nor any
// other device.  A deleted device is final: it is released (again after
// its release retry interval while that fails), never logged in again and
// its timer no longer runs; it answers every lookup as unknown except
// getDeviceByDevID (its release may still look itself up).
//
// Locks: m_mutex guards the map and the state of every entry; device
// operations (init, release, onTimer, the handlers) always run without it
// and may call back into the manager.  Lock order: manager, then device.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "device/device_cmd_handler.h"
#include "device/device_driver.h"
#include "device/device_event.h"
#include "device/device_work_queue.h"
#include "extgate_seams.h"

namespace extgate {

// The manager's results that callers map to their replies (the gateway's
// error-code table has the same numbers).
enum DeviceManagerResult : int {
    DEVICE_MGR_OK = 0,
    DEVICE_MGR_FAILED = 1,
    DEVICE_MGR_ALREADY_EXISTS = 200,
    DEVICE_MGR_NO_DRIVER = 201,
    DEVICE_MGR_NOT_FOUND = 202,
};

struct DeviceObject {
    std::string devId;
    IDevicePtr device;
    bool initSucceed = false;
    // The device sent its login notice (code 1000).  Set on the device's
    // own thread just before the notice goes out, so that a command sent
    // by whoever reads the notice (or the Redis state it writes) is
    // accepted although the device's init has not returned yet.
    std::atomic<bool> loginAnnounced{false};
    uint64_t lastInitTime = 0;
    bool deleted = false;
    bool releaseSucceed = false;
    // A job of the scan (login, release, timer) is queued or under way.
    bool busy = false;
    uint64_t lastReleaseTime = 0;
    uint64_t lastTimerTime = 0;
};
using DeviceObjectPtr = std::shared_ptr<DeviceObject>;

struct DeviceManagerSettings {
    bool enable_onvif = false;       // access_protocol.enable_onvif
    bool enable_quanlo_xdq = false;  // access_protocol.enable_quanlo_xdq
    // Pause before each device's init, so that a thousand devices added at
    // once do not log in all in one burst.
    uint32_t init_pause_ms = 10;
    // false: the manager thread is not started and the jobs run at once on
    // the caller's thread (tests run checkDevices() themselves).
    bool start_thread = true;
    // The workers and queue bounds of the device work queue.
    DeviceWorkLimits work;
};

class CDeviceManager : public DeviceCommandPort {
public:
    static constexpr const char *kOnvif = "Onvif";
    static constexpr const char *kQuanloXdq = "QuanLoXDQIPDirect";

    // The process-wide manager, made on first use.
    static CDeviceManager *instance();

    CDeviceManager();
    ~CDeviceManager() override;  // stops the thread
    CDeviceManager(const CDeviceManager &) = delete;
    CDeviceManager &operator=(const CDeviceManager &) = delete;

    // Starts the manager thread, then enters and initialises the enabled
    // drivers.  0, or -1 when the thread cannot start or a driver's init
    // fails (logged; start-up then ends the process).  `sink` is the media
    // server (null when it does not run) and must outlive the manager.
    int init(const DeviceManagerSettings &settings, const DeviceEventCallbacks &callbacks,
             MediaSessionSink *sink);
    void stop();

    int addDevice(const DeviceInfoPtr &info);     // 0, 200, 201, 1
    int updateDevice(const DeviceInfoPtr &info);  // 0, 202
    int deleteDeviceByDevID(const std::string &deviceId);  // 0, 202
    IDevicePtr getDeviceByDevID(const std::string &deviceId);
    IDevicePtr findDevice(void *context, DevicePredicate predicate);
    DeviceObjectPtr findDeviceEx(void *context, DevicePredicate predicate);
    int getDevicesTotal();
    int getDevicesOnline();
    // The entries a driver gets of this manager (init hands them to every
    // enabled driver's record); they call this manager, which must outlive
    // the drivers' use of them.
    DeviceRegistry registry();

    // DeviceCommandPort
    int sendCmd(const std::string &deviceId, const std::string &method, const std::string &request,
                std::string &reply) override;
    // sendCmd queued behind the device's earlier jobs; `done` gets its
    // result and reply on a worker (at once when the method is unknown, or
    // with code 1050 "device busy" when the device's queue is full).
    void sendCmdAsync(const std::string &deviceId, const std::string &method, const std::string &request,
                      CommandDone done) override;
    int sendTalkAudioFrame(const std::string &deviceId, const std::string &sessionId, const uint8_t *data,
                           uint32_t length, uint64_t timestamp) override;

    // One scan of the manager thread (public for tests that drive the
    // schedule themselves with setClock).
    void checkDevices();
    // Monotonic milliseconds (CTimestamp::steadyMilli when not set); set
    // before init.
    void setClock(std::function<uint64_t()> clock) { m_clock = std::move(clock); }

private:
    // The callbacks a device gets: the program's, with the login notice
    // first marking the device ready for commands.
    DeviceEventCallbacks callbacksFor(const std::shared_ptr<DeviceObject> &obj) const;
    void run();
    uint64_t now() const;
    void doDeviceInit(const DeviceObjectPtr &obj);
    void doDeviceRelease(const DeviceObjectPtr &obj);
    void doDeviceOnTimer(const DeviceObjectPtr &obj);

    std::map<std::string, DeviceDriver *> m_drivers;
    std::map<std::string, DeviceObjectPtr> m_devices;
    std::mutex m_mutex;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    DeviceCmdHandler m_cmdHandler;
    uint64_t m_lastStatTime = 0;
    bool m_firstStat = true;
    DeviceManagerSettings m_settings;
    DeviceEventCallbacks m_callbacks;
    MediaSessionSink *m_sink = nullptr;
    std::function<uint64_t()> m_clock;
    // Made by init; stopped before the thread ends.
    std::unique_ptr<DeviceWorkQueue> m_work;
};

}  // namespace extgate
