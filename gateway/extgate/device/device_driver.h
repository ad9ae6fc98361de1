// Drivers: one per access protocol ("Onvif", "QuanLoXDQIPDirect").  A
// driver is a record of plain functions with which the gateway creates
// device objects, searches the network and builds the device side of a
// media channel; each driver also has a factory that enters the record in
// the process-wide table under its access-protocol name, and the gateway
// finds a driver only through that table (DeviceDriverFactory::
// GetDeviceDriver).  What a driver needs of the registry of device objects
// (find, add and delete devices) it does not look up: the device manager
// that takes the driver hands its own DeviceRegistry into the record before
// it calls the driver's init.
//
// A driver library defines its record and one static factory object:
//
//   static DeviceDriver g_deviceOnvifDriver = {
//       "Onvif", onvifInit, onvifCreate, onvifSearchDevices,
//       onvifCreateDeviceMediaChannelEndpointDevice,
//       {}};  // devices: filled by the manager
//   class OnvifDriverFacotry : public DeviceDriverFactory { ... };
//   static OnvifDriverFacotry s_onvifFactory;  // registers itself
//
// A static object in a static library is linked only when something of its
// object file is referenced, so each driver library also exports a plain
// function that the program calls (or the program links the library whole).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "device/device_cmd.h"
#include "device/device_info.h"

namespace extgate {

class IDevice;
class DeviceMediaChannelEndpointDevice;

// A device search predicate: the context handed through, and one device.
using DevicePredicate = bool (*)(void *context, const std::shared_ptr<IDevice> &device);

// The device registry as a driver sees it.  The manager fills it with its
// own entries; an entry may be empty (the driver then has no registry to
// ask, as in a test that runs a driver on its own).
struct DeviceRegistry {
    // The first device the predicate accepts; empty for a null context or
    // predicate (the registry is not asked then).
    std::function<std::shared_ptr<IDevice>(void *context, DevicePredicate predicate)> findDevice;
    // The device object of an id (also one deleted whose release is under
    // way); empty when unknown.
    std::function<std::shared_ptr<IDevice>(const std::string &deviceId)> getDevice;
    std::function<int(const DeviceInfoPtr &info)> addDevice;  // 0, 200, 201 or 1
    std::function<int(const std::string &deviceId)> deleteDevice;  // 0 or 202
};

struct DeviceDriver {
    const char *name;
    // Starts the driver (its library, device-list loop, registration); 0 ok.
    int (*init)();
    // A new, uninitialised device object for the description.
    std::shared_ptr<IDevice> (*createDevice)(const DeviceInfoPtr &info);
    // Fills the order's results; 0 ok.
    int (*search)(DeviceCmdSearch &order);
    std::shared_ptr<DeviceMediaChannelEndpointDevice> (*createMediaChannelEndpoint)();
    // The registry of the manager that took the driver: set by
    // CDeviceManager::init before it calls `init`, constant afterwards (the
    // driver's threads start in its init and read it without a lock).
    DeviceRegistry devices;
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

// The local time of a Unix time as RFC 3339 text with the host's real zone
// offset ("2024-05-09T14:03:07+08:00").
std::string formatEventTime(time_t seconds);

}  // namespace extgate
