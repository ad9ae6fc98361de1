// The events a driver raises about its devices, and the callbacks the
// device manager hands every device object for them.
//
// The callbacks themselves (MQ device-status messages, the Redis device
// record, the alarm report to alertdesk) live in device_events.*; the
// program hands them to the device manager at init, and the manager copies
// them into each device it creates.  A driver raises an event only through
// IDevice's notifiers, from whatever thread noticed it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <json/value.h>

namespace extgate {

// The message body a driver built; shared, so a callback may keep it.
using EventBody = std::shared_ptr<Json::Value>;

struct EventDeviceOnline {
    std::string device_id;
    std::string device_ip;
    std::string access_protocol;
    EventBody body;  // the login message
};

struct EventDeviceOffline {
    std::string device_id;
    EventBody body;  // the logout message
};

struct EventDeviceNameChannged {
    std::string device_id;
    EventBody body;
};

struct EventDeviceChannelStateChanged {
    std::string device_id;
    EventBody body;
};

struct EventDeviceChannelNameChanged {
    std::string device_id;
    EventBody body;
};

struct EventDeviceAlarm {
    std::string device_id;
    EventBody body;  // the alarm report body
};

// The six callbacks; any of them may be empty (the device then has no one
// to tell).  Results: 0 done; the alarm callback 1 refused or not
// delivered, -1 no token could be made.
struct DeviceEventCallbacks {
    std::function<int(const EventDeviceOnline &)> online;
    std::function<int(const EventDeviceOffline &)> offline;
    std::function<int(const EventDeviceNameChannged &)> nameChanged;
    std::function<int(const EventDeviceChannelStateChanged &)> channelStateChanged;
    std::function<int(const EventDeviceChannelNameChanged &)> channelNameChanged;
    std::function<int(const EventDeviceAlarm &)> alarm;
};

}  // namespace extgate
