// The LAN/WAN address detector of the GB28181 gateways: address ranges of
// the inner network (network.cidr, comma-separated CIDR ranges) minus
// single addresses (network.excludes, comma-separated).  An empty range
// list makes every check false; an unparsable range fails Init.
//
// Threads: read-only after Init.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace gb28181::gateway {

class CIDRDetector {
public:
    svc::Error Init(const std::string &cidr, const std::string &excludes);
    // True for an IPv4 address inside a range and not excluded.
    bool CheckContains(const std::string &address) const;

private:
    bool m_forceFalse = true;
    std::vector<std::pair<uint32_t, uint32_t>> m_nets;  // network, mask
    std::vector<std::string> m_excludes;
};

}  // namespace gb28181::gateway
