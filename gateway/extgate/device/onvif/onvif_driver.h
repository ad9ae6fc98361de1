// The ONVIF driver's record in the gateway's driver table ("Onvif"), its
// entry points, the process-wide objects it shares (the asynchronous HTTP
// client of the event pulls, the table of its live device objects that the
// media endpoints find their camera in), the restore of the devices the
// registry assigned to this instance, and the network search.
//
// The program hands the driver what it needs from the service core before
// the device manager starts it (configureOnvifDriver), and calls
// linkOnvifDriver() so that the driver's self-registering factory is linked
// in from the static library.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/device_driver.h"
#include "kirnet/http/AsyncHttpClient.h"
#include "onvif_rtsp_session.h"

namespace extgate {

class COnvifDevice;
class IDevice;
class DeviceMediaChannelEndpointDevice;

int onvifInit();
std::shared_ptr<IDevice> onvifCreate(const DeviceInfoPtr &info);
int onvifSearchDevices(DeviceCmdSearch &order);
std::shared_ptr<DeviceMediaChannelEndpointDevice> onvifCreateDeviceMediaChannelEndpointDevice();
void GetDeviceListThread(void *arg);

// The driver's record, as the factory hands it out.
DeviceDriver *onvifDriverRecord();

}  // namespace extgate

namespace extgate::onvif {

// One device the registry assigned to this gateway instance.
struct RegistryDevice {
    std::string device_id;
    std::string username;
    std::string password;
    std::string device_ip;
    int device_port = 0;
};

struct OnvifDriverOptions {
    std::string net_card;     // the interface searches send from ("eth0" when empty)
    int rtsp_log_level = 2;   // the RTSP client library's log level
    // How a live stream whose camera went away is tried again while its
    // players wait.
    RtspRetryPolicy rtsp_retry;
    // The registry's ONVIF devices of this instance: 0 and the list, or
    // non-zero when the registry could not be asked.  Empty: nothing is
    // restored.
    std::function<int(std::vector<RegistryDevice> &)> get_device_list;
    // Adds one restored device (the manager's add entry by default).
    std::function<int(const extgate::DeviceInfoPtr &)> add_device;
    // Starts the instance's registration for "Onvif" (may be empty).
    std::function<int()> start_service_register;
    // Pause between registry attempts.
    int registry_retry_ms = 30000;
    // Shortest time between two pulls of one device's events (a camera
    // should hold a pull until it has an event; one that answers at once is
    // asked again only after this).
    int min_pull_interval_ms = 1000;
};

// Before the device manager starts the driver.
void configureOnvifDriver(const OnvifDriverOptions &options);
OnvifDriverOptions onvifDriverOptions();
// References the driver's object file so its factory registers itself.
void linkOnvifDriver();

Brakmont::Kirnet::CAsyncHttpClient &onvifHttpClient();

// The driver's live device objects by device id.
void rememberOnvifDevice(const std::shared_ptr<extgate::COnvifDevice> &device);
void forgetOnvifDevice(const std::string &device_id, const extgate::COnvifDevice *device);
std::shared_ptr<extgate::COnvifDevice> findOnvifDevice(const std::string &device_id);

// Stops the restore thread (tests; the program never stops it).
void stopOnvifRestore();

}  // namespace extgate::onvif
