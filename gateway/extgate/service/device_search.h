// The search order a driver's search entry fills: the HTTP API's
// "search_device" hands an address range and an access protocol to the
// driver of that protocol and answers the devices it found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace extgate {

struct DeviceSearchResult {
    std::string device_ip;
    int32_t device_port = 0;
    std::string device_name;
    std::string device_hardware;
};

struct DeviceCmdSearch {
    std::string access_protocol;
    // The range; both empty when the request gives none.
    std::string start_ip;
    std::string end_ip;
    // Filled by the driver, in its order.
    std::vector<DeviceSearchResult> results;
};

}  // namespace extgate
