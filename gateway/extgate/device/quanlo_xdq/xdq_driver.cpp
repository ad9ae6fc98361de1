#include "xdq_driver.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "device/device_log.h"
#include "infra/Utils/LogField.h"
#include "service/config_manager.h"
#include "service/fleetreg_client.h"
#include "xdq_device.h"
#include "xdq_endpoint.h"

namespace extgate {

namespace {

DeviceDriver g_deviceQuanloXdqDriver = {
    xdq::kAccessProtocol,
    initQuanLoModule,
    QuanloXdqCreate,
    QuanloXdqSearchDevices,
    QuanloXdqcreateDeviceMediaChannelEndpointDevice,
    {},  // devices: the manager's, set before initQuanLoModule
};

class QuanloXdqDriverFacotry : public DeviceDriverFactory {
public:
    QuanloXdqDriverFacotry() { RegisterFactory(); }
    ~QuanloXdqDriverFacotry() override { UnregisterFactory(); }
    const char *FactoryName() const override { return xdq::kAccessProtocol; }
    DeviceDriver *CreateDeviceDriver() override { return &g_deviceQuanloXdqDriver; }
};

QuanloXdqDriverFacotry s_quanloXdqFactory;

struct DriverState {
    std::mutex mutex;
    bool configured = false;
    xdq::XdqDriverOptions options;
    // The restore thread "GetQuanLoDevList".
    std::thread restore;
    std::condition_variable wake;
    bool stop = false;
};

DriverState &driverState()
{
    static DriverState *s = new DriverState;
    return *s;
}

void GetQuanLoDeviceListThread(xdq::XdqDriverOptions options)
{
    DriverState &s = driverState();
    std::vector<xdq::XdqRegistryDevice> list;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.stop) return;
        }
        list.clear();
        if (options.get_device_list(list) == 0) break;
        DEV_LOG_ERROR << "getDeviceList failed, trying ...";
        std::unique_lock<std::mutex> lock(s.mutex);
        s.wake.wait_for(lock, std::chrono::milliseconds(options.registry_retry_ms), [&] { return s.stop; });
        if (s.stop) return;
    }
    for (const auto &d : list) {
        auto info = std::make_shared<DeviceInfo>();
        info->device_kind = DEVICE_KIND_XDQ;
        info->access_protocol = xdq::kAccessProtocol;
        info->device_id = d.device_id;
        info->username = d.username;
        info->password = d.password;
        info->device_ip = d.device_ip;
        info->device_port = d.device_port > 0 ? static_cast<uint32_t>(d.device_port) : 0;
        const auto &add = options.add_device ? options.add_device : g_deviceQuanloXdqDriver.devices.addDevice;
        const int r = add ? add(info) : 1;
        if (r != 0) DEV_LOG_ERROR << "dev:" << Brakmont::Infra::logField(d.device_id) << "  restore failed";
    }
    DEV_LOG_INFO << "Restore QuanLoXDQIPDirect finish";
}

}  // namespace

DeviceDriver *quanloXdqDriverRecord()
{
    return &g_deviceQuanloXdqDriver;
}

int initQuanLoModule()
{
    const xdq::XdqDriverOptions options = xdq::xdqDriverOptions();
    xdq::QlpuSdk &sdk = xdq::qlpuSdk();
    if (!sdk.load(options.sdk_library)) {
        // Without the SDK no Xdq camera can work: the driver refuses to
        // start, and so does a gateway configured for Xdq cameras.
        DEV_LOG_ERROR << "QuanLoXDQ driver not started: " << sdk.error();
        return 1;
    }
    if (CQuanloXdqDevice::InitSDK(options, sdk) != 0) {
        DEV_LOG_ERROR << "QuanLoXDQ driver not started: the device SDK did not start";
        return 1;
    }
    DriverState &s = driverState();
    if (options.get_device_list) {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.restore.joinable()) {
            s.stop = false;
            try {
                s.restore = std::thread(GetQuanLoDeviceListThread, options);
                pthread_setname_np(s.restore.native_handle(), "GetQuanLoDevList");
            } catch (const std::exception &) {
                DEV_LOG_ERROR << "start GetQuanLoDevList failed";
            }
        }
    }
    if (options.start_service_register && options.start_service_register() != 0)
        DEV_LOG_ERROR << "QuanLoXDQIPDirect service registration did not start";
    return 0;
}

std::shared_ptr<IDevice> QuanloXdqCreate(const DeviceInfoPtr &)
{
    DEV_LOG_INFO << "QuanloXdqCreate()";
    return std::make_shared<CQuanloXdqDevice>(xdq::xdqDriverOptions());
}

int QuanloXdqSearchDevices(DeviceCmdSearch &)
{
    // Xdq cameras are not searched for: the registry lists them.
    return 0;
}

std::shared_ptr<DeviceMediaChannelEndpointDevice> QuanloXdqcreateDeviceMediaChannelEndpointDevice()
{
    DEV_LOG_INFO << "QuanloXdqcreateDeviceMediaChannelEndpointDevice()";
    return std::make_shared<CQuanloXdqEndpointDevice>(xdq::xdqDriverOptions());
}

}  // namespace extgate

namespace extgate::xdq {

XdqDriverOptions XdqDriverOptionsFromConfig(const CConfigManager &config)
{
    const CConfigManager &cfg = config;
    XdqDriverOptions o;
    const ApiServiceCfg api = cfg.getApiServiceCfg();
    o.listen_ip = api.listening_ip.empty() ? "0.0.0.0" : api.listening_ip;
    o.listen_port = api.listening_port;
    const QuanloXdqCA ca = cfg.getQuanloXdqCA();
    o.ca_path = ca.cacert_file_path;
    o.key_path = ca.key_file_path;
    o.cert_path = ca.cert_file_path;
    o.key_passphrase = ca.key_passwd;
    o.forbid_rsa = ca.forbid_rsa;
    const LogConfig log = cfg.getLogConfig();
    o.log_level = log.level;
    o.log_path = log.path.empty() ? "." : log.path;
    o.stream_dump = log.streamenable;
    o.stream_dump_dir = o.log_path;
    o.talk_wan_addr = cfg.getTolmCfg().wan_addr;
    o.get_auth_info = [&config](const std::string &device_id, std::string &username, std::string &password) {
        FLEETREGGetDeviceAuthInfoResp resp;
        if (FLEETREGClient::getDeviceAuthInfo(FleetregSettingsFromConfig(config), device_id, kAccessProtocol, resp) !=
            0)
            return 1;
        if (resp.username.empty() || resp.password.empty()) return 1;
        username = resp.username;
        password = resp.password;
        return 0;
    };
    o.get_device_list = [&config](std::vector<XdqRegistryDevice> &out) {
        FLEETREGGetDeviceListResp list;
        if (FLEETREGClient::getDeviceList(FleetregSettingsFromConfig(config), kAccessProtocol, list) != 0) return 1;
        for (const auto &d : list)
            out.push_back(XdqRegistryDevice{d.device_id, d.username, d.password, d.device_ip, d.device_port});
        return 0;
    };
    return o;
}

void configureXdqDriver(const XdqDriverOptions &options)
{
    DriverState &s = driverState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.options = options;
    s.configured = true;
}

XdqDriverOptions xdqDriverOptions()
{
    DriverState &s = driverState();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.configured) return s.options;
    }
    XdqDriverOptions o;
    configureXdqDriver(o);
    return o;
}

void linkXdqDriver()
{
    (void)quanloXdqDriverRecord();
}

void stopXdqRestore()
{
    DriverState &s = driverState();
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stop = true;
        t = std::move(s.restore);
    }
    s.wake.notify_all();
    if (t.joinable()) t.join();
}

}  // namespace extgate::xdq
