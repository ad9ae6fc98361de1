// The description of one device of another maker, as the HTTP API and the
// drivers' device-list loops build it and the device manager hands it on.
//
// A description is always held through a DeviceInfoPtr and replaced whole:
// the manager swaps the handle of a device object under the device lock when
// the description changes (CDeviceManager::updateDevice), and every reader
// copies the handle under that lock and works on its copy.  The builder
// fills the identity and login fields; the driver fills what the device
// reports.  The password is never logged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace extgate {

// One video channel of a device, as the drivers keep it.
struct DeviceChannel {
    std::string id;      // the driver's key (an ONVIF video source token, ...)
    int32_t index = 0;   // reported as channel_id
    int32_t state = 0;   // 1 present, 2 removed
    std::string name;
    std::vector<std::string> texts;  // the driver's own (profile tokens, ...)
};

// Device kinds carried for the drivers.
enum DeviceKind : int32_t {
    DEVICE_KIND_IPC = 3,
    DEVICE_KIND_ONVIF = 4,
    DEVICE_KIND_NVR = 5,
    DEVICE_KIND_XDQ = 6,
};

// Device types as the drivers report them (sent as "ipc" / "nvr").
enum DeviceType : int32_t {
    DEVICE_TYPE_CAMERA = 3,
    DEVICE_TYPE_RECORDER = 5,
};

struct DeviceInfo {
    int32_t device_kind = 0;
    std::string access_protocol;  // "Onvif", "QuanLoXDQIPDirect": picks the driver
    std::string device_name;
    int32_t device_type = 0;
    std::string device_id;  // the key of the device everywhere in the gateway
    std::string firmware;
    std::string hardware;
    std::string manufacturer;
    std::string model;
    std::string serial_number;
    // Further fields of the drivers (channels that went away, texts).
    std::vector<std::string> driver_texts;
    std::map<std::string, DeviceChannel> removed_channels;
    std::map<std::string, std::string> driver_data;
    uint32_t channel_cnt = 0;
    std::map<std::string, DeviceChannel> channels;  // video input channels
    uint32_t stream_cnt = 0;
    std::string device_ip;
    uint32_t device_port = 0;  // 0 when not given
    std::string username;
    std::string password;  // a secret: never logged
    int32_t login_id = 0;  // the vendor SDK's login handle; 0 when logged out
    void *onvif_handle = nullptr;  // the ONVIF driver's connection, not owned
};

using DeviceInfoPtr = std::shared_ptr<DeviceInfo>;

}  // namespace extgate
