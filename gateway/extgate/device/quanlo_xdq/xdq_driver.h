// The Xdq driver's record in the gateway's driver table
// ("QuanLoXDQIPDirect"), its entry points, the options the program hands it
// before the device manager starts it, and the restore of the cameras the
// registry assigned to this gateway instance.
//
// The driver's init opens the vendor SDK (by its library name, at run
// time) and starts it for the process; without the SDK, or with an SDK
// that lacks a function the driver calls, init fails with a clear log
// line and the gateway does not start with Xdq cameras enabled.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/device_driver.h"

namespace extgate {

class CConfigManager;

class IDevice;
class DeviceMediaChannelEndpointDevice;

int initQuanLoModule();
std::shared_ptr<IDevice> QuanloXdqCreate(const DeviceInfoPtr &info);
int QuanloXdqSearchDevices(DeviceCmdSearch &order);
std::shared_ptr<DeviceMediaChannelEndpointDevice> QuanloXdqcreateDeviceMediaChannelEndpointDevice();

// The driver's record, as its factory hands it out.
DeviceDriver *quanloXdqDriverRecord();

}  // namespace extgate

namespace extgate::xdq {

constexpr const char *kAccessProtocol = "QuanLoXDQIPDirect";

struct XdqRegistryDevice {
    std::string device_id;
    std::string username;
    std::string password;
    std::string device_ip;
    int device_port = 0;
};

struct XdqDriverOptions {
    // The SDK library, searched by name as the dynamic loader does (or a
    // path).
    std::string sdk_library = "libqlpusdk.so";
    // What the SDK's own listener is started on (the HTTP API's address).
    std::string listen_ip = "0.0.0.0";
    int listen_port = 0;
    std::string ca_path;
    std::string key_path;
    std::string cert_path;
    std::string key_passphrase;  // a secret: never logged
    bool forbid_rsa = false;
    // The gateway's log level and folder: the SDK writes its own log there.
    int log_level = 2;
    std::string log_path = ".";
    // The media listener's public address, which the camera sends talk to.
    std::string talk_wan_addr;
    // Dumps of every received video frame, one file per camera channel and
    // stream, in this folder (log.streamenable).
    bool stream_dump = false;
    std::string stream_dump_dir = ".";
    uint64_t stream_dump_max_bytes = 256ull << 20;
    // A camera's user name and password from the registry: 0 with both,
    // non-zero when the registry did not give them.
    std::function<int(const std::string &device_id, std::string &username, std::string &password)> get_auth_info;
    // The registry's Xdq cameras of this instance: 0 and the list, or
    // non-zero when the registry could not be asked.  Empty: nothing is
    // restored.
    std::function<int(std::vector<XdqRegistryDevice> &)> get_device_list;
    // Adds one restored camera (the manager's add entry when empty).
    std::function<int(const DeviceInfoPtr &)> add_device;
    // Starts the instance's registration for the driver (may be empty).
    std::function<int()> start_service_register;
    int registry_retry_ms = 30000;
};

// The options of `config`: the API's address, the SDK certificates, the
// log settings, the media listener's public address and the registry
// client for credentials and the device list (which read `config` at each
// call; it outlives the driver).
XdqDriverOptions XdqDriverOptionsFromConfig(const CConfigManager &config);
// Before the device manager starts the driver (when never called, the
// driver starts with the default options).
void configureXdqDriver(const XdqDriverOptions &options);
XdqDriverOptions xdqDriverOptions();
// References the driver's object file so its factory registers itself.
void linkXdqDriver();
// Stops the restore thread (tests; the program never stops it).
void stopXdqRestore();

}  // namespace extgate::xdq
