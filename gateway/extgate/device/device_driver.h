// Drivers: one per access protocol ("Onvif", "QuanLoXDQIPDirect").  A
// driver is a record of plain functions with which the gateway creates
// device objects, searches the network and builds the device side of a
// media channel; each driver also has a factory that enters the record in
// the process-wide table under its access-protocol name, and the gateway
// finds a driver only through that table (DeviceDriverFactory::
// GetDeviceDriver).  The last three entries are the same functions for
// every driver and forward to the device manager.
//
// A driver library defines its record and one static factory object:
//
//   static DeviceDriver g_deviceOnvifDriver = {
//       "Onvif", onvifInit, onvifCreate, onvifSearchDevices,
//       onvifCreateDeviceMediaChannelEndpointDevice,
//       driverFindDevice, driverAddDevice, driverDeleteDevice};
//   class OnvifDriverFacotry : public DeviceDriverFactory { ... };
//   static OnvifDriverFacotry s_onvifFactory;  // registers itself
//
// A static object in a static library is linked only when something of its
// object file is referenced, so each driver library also exports a plain
// function that the program calls (or the program links the library whole).
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "device/device_cmd.h"
#include "device/device_info.h"

namespace extgate {

class IDevice;
class DeviceMediaChannelEndpointDevice;

// A device search predicate: the context handed through, and one device.
using DevicePredicate = bool (*)(void *context, const std::shared_ptr<IDevice> &device);

struct DeviceDriver {
    const char *name;
    // Starts the driver (its library, device-list loop, registration); 0 ok.
    int (*init)();
    // A new, uninitialised device object for the description.
    std::shared_ptr<IDevice> (*createDevice)(const DeviceInfoPtr &info);
    // Fills the order's results; 0 ok.
    int (*search)(DeviceCmdSearch &order);
    std::shared_ptr<DeviceMediaChannelEndpointDevice> (*createMediaChannelEndpoint)();
    std::shared_ptr<IDevice> (*findDevice)(void *context, DevicePredicate predicate);
    int (*addDevice)(const DeviceInfoPtr &info);
    int (*deleteDevice)(const std::string &deviceId);
};

// A factory's constructor calls RegisterFactory() and its destructor
// UnregisterFactory() (the base cannot: FactoryName is virtual).
class DeviceDriverFactory {
public:
    virtual ~DeviceDriverFactory() = default;
    virtual const char *FactoryName() const = 0;
    virtual DeviceDriver *CreateDeviceDriver() = 0;

    // Enters this factory under FactoryName(); a taken name keeps its first
    // factory.
    void RegisterFactory();
    void UnregisterFactory();
    // The record of the factory of that exact name; null for a null or
    // unknown name.
    static DeviceDriver *GetDeviceDriver(const char *name);
};

// The shared entries of every driver record: they forward to the
// process-wide device manager (CDeviceManager::instance()), which defines
// them (device_manager.cpp); the driver table above does not depend on it.
std::shared_ptr<IDevice> driverFindDevice(void *context, DevicePredicate predicate);
int driverAddDevice(const DeviceInfoPtr &info);  // 0, 200, 201 or 1
int driverDeleteDevice(const std::string &deviceId);  // 0 or 202

// The local time of a Unix time as RFC 3339 text with the host's real zone
// offset ("2024-05-09T14:03:07+08:00").
std::string formatEventTime(time_t seconds);

}  // namespace extgate
