#include "onvif_driver.h"

#include <cstring>
#include <map>
#include <mutex>

#include "core/ns_api.h"
#include "infra/Logging/Logger.h"
#include "infra/Thread.h"
#include "infra/Utils/LogField.h"
#include "onvif_device.h"
#include "onvif_endpoint.h"
#include "onvif_pull_pump.h"
#include "rtsp_api.h"

namespace extgate::onvif {

namespace {

std::mutex g_optionsLock;
OnvifDriverOptions g_options;

std::mutex g_devicesLock;
std::map<std::string, std::weak_ptr<extgate::COnvifDevice>> g_devices;

Brakmont::Infra::CThread &restoreThread()
{
    static Brakmont::Infra::CThread t("GetDevList");
    return t;
}

}  // namespace

void configureOnvifDriver(const OnvifDriverOptions &options)
{
    {
        std::lock_guard<std::mutex> l(g_optionsLock);
        g_options = options;
    }
    OnvifPullPump::instance().setMinPullIntervalMs(
        options.min_pull_interval_ms > 0 ? (uint64_t)options.min_pull_interval_ms : 0);
}

OnvifDriverOptions onvifDriverOptions()
{
    std::lock_guard<std::mutex> l(g_optionsLock);
    return g_options;
}

Brakmont::Kirnet::CAsyncHttpClient &onvifHttpClient()
{
    static Brakmont::Kirnet::CAsyncHttpClient client;
    return client;
}

void rememberOnvifDevice(const std::shared_ptr<extgate::COnvifDevice> &device)
{
    if (!device) return;
    const std::string id = device->deviceId();
    std::lock_guard<std::mutex> l(g_devicesLock);
    g_devices[id] = device;
}

void forgetOnvifDevice(const std::string &device_id, const extgate::COnvifDevice *)
{
    std::lock_guard<std::mutex> l(g_devicesLock);
    auto it = g_devices.find(device_id);
    // The entry may already name a newer object of the same id.
    if (it != g_devices.end() && it->second.expired()) g_devices.erase(it);
}

std::shared_ptr<extgate::COnvifDevice> findOnvifDevice(const std::string &device_id)
{
    std::lock_guard<std::mutex> l(g_devicesLock);
    auto it = g_devices.find(device_id);
    return it == g_devices.end() ? nullptr : it->second.lock();
}

void stopOnvifRestore() { restoreThread().stop(); }

}  // namespace extgate::onvif

namespace extgate {

namespace {

DeviceDriver g_deviceOnvifDriver = {"Onvif",
                                    onvifInit,
                                    onvifCreate,
                                    onvifSearchDevices,
                                    onvifCreateDeviceMediaChannelEndpointDevice,
                                    {}};  // devices: the manager's, set before onvifInit

class OnvifDriverFacotry : public DeviceDriverFactory {
public:
    OnvifDriverFacotry() { RegisterFactory(); }
    ~OnvifDriverFacotry() override { UnregisterFactory(); }
    const char *FactoryName() const override { return "Onvif"; }
    DeviceDriver *CreateDeviceDriver() override { return &g_deviceOnvifDriver; }
};

OnvifDriverFacotry s_onvifFactory;

// A restored device goes to the registry of the manager that started the
// driver.
int addToRegistry(const DeviceInfoPtr &info)
{
    const auto &add = g_deviceOnvifDriver.devices.addDevice;
    return add ? add(info) : 1;
}

}  // namespace

DeviceDriver *onvifDriverRecord() { return &g_deviceOnvifDriver; }

int onvifInit()
{
    const extgate::onvif::OnvifDriverOptions opt = extgate::onvif::onvifDriverOptions();
    INFRA_LOG_INFO << "rtsp version: " << RTSP_GetVersion();
    NVCSDK_Init_Ex(nullptr, opt.net_card.c_str());
    // A driver that cannot start reports it to the manager, which fails the
    // start-up (the process exits non-zero) instead of aborting here.
    if (Brakmont::Kirnet::CAsyncHttpClient::initSessionManager() != 0) {
        INFRA_LOG_ERROR << "ERROR: initSessionManager failed";
        return -1;
    }
    if (!extgate::onvif::restoreThread().start(GetDeviceListThread, nullptr)) {
        INFRA_LOG_ERROR << "start GetDeviceListThread failed";
        return -1;
    }
    if (opt.start_service_register) opt.start_service_register();
    return 0;
}

std::shared_ptr<IDevice> onvifCreate(const DeviceInfoPtr &info)
{
    auto dev = std::make_shared<COnvifDevice>();
    // The manager sets the description too; the table needs the id now.
    if (info) dev->setDeviceInfo(info);
    extgate::onvif::rememberOnvifDevice(dev);
    return dev;
}

std::shared_ptr<DeviceMediaChannelEndpointDevice> onvifCreateDeviceMediaChannelEndpointDevice()
{
    return std::make_shared<DeviceMediaChannelEndpointOnvif>();
}

void GetDeviceListThread(void *)
{
    const extgate::onvif::OnvifDriverOptions opt = extgate::onvif::onvifDriverOptions();
    if (!opt.get_device_list) {
        INFRA_LOG_INFO << "Restore Onvif success end";
        return;
    }
    std::vector<extgate::onvif::RegistryDevice> list;
    while (extgate::onvif::restoreThread().looping()) {
        list.clear();
        if (opt.get_device_list(list) == 0) break;
        INFRA_LOG_ERROR << "getDeviceList failed, trying ...";
        list.clear();
        // Sleeps in short steps so that a stop request is seen.
        for (int waited = 0; waited < opt.registry_retry_ms && extgate::onvif::restoreThread().looping();
             waited += 100)
            Brakmont::Infra::CThread::sleep(100);
    }
    if (!extgate::onvif::restoreThread().looping()) return;
    for (const auto &e : list) {
        auto rec = std::make_shared<DeviceInfo>();
        rec->device_kind = DEVICE_KIND_ONVIF;
        rec->access_protocol = "Onvif";
        rec->device_id = e.device_id;
        rec->username = e.username;
        rec->password = e.password;
        rec->device_ip = e.device_ip;
        rec->device_port = e.device_port > 0 ? (uint32_t)e.device_port : 0;
        int r = opt.add_device ? opt.add_device(rec) : addToRegistry(rec);
        if (r != 0) INFRA_LOG_ERROR << "dev sn:" << Brakmont::Infra::logField(e.device_id) << " restore failed";
    }
    INFRA_LOG_INFO << "Restore Onvif success end";
}

int onvifSearchDevices(DeviceCmdSearch &order)
{
    const bool range = !order.start_ip.empty() && !order.end_ip.empty();
    NvcSearch *s = NSDev_Search(nullptr, 1, range ? 1 : 0, range ? order.start_ip.c_str() : "",
                                range ? order.end_ip.c_str() : "", 5);
    if (!s) {
        INFRA_LOG_INFO << "search result empty";
        return 0;
    }
    const int n = NSDev_GetCnt(s);
    INFRA_LOG_INFO << "search onvif device cnt=" << n;
    for (int i = 0; i < n; ++i) {
        SearchedDevInfo_t info{};
        if (!NSDev_GetSearchedInfo(s, i, &info)) continue;
        DeviceSearchResult r;
        r.device_ip.assign(info.host, strnlen(info.host, sizeof info.host));
        r.device_port = info.port;
        r.device_name.assign(info.name, strnlen(info.name, sizeof info.name));
        r.device_hardware.assign(info.hardware, strnlen(info.hardware, sizeof info.hardware));
        order.results.push_back(r);
    }
    NSDev_Search_Free(s);
    return 0;
}

}  // namespace extgate

namespace extgate::onvif {
void linkOnvifDriver() { (void)extgate::onvifDriverRecord(); }
}  // namespace extgate::onvif
