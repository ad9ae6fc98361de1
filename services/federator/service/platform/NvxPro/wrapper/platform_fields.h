// The settings of one vendor platform as the driver's callers give them
// (platform id, address, port, credentials, software version).  The
// gateway's service core has the same fields in its own platform record;
// this is the part the vendor driver reads.
#pragma once

#include <cstdint>
#include <string>

namespace federator::nvxpro {

struct PlatformFields {
    std::string PlatformID, PlatformName, Model, Firmware, SoftwareVersion, Vendor, PlatformIP;
    int64_t PlatformPort = 0;
    std::string Username, Password;
    int64_t LocalSipPort = 0;
    std::string Network;
};

}  // namespace federator::nvxpro
