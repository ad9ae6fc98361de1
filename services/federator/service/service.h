// The platform gateway's service start: the HTTP API first, then the LAN/WAN
// detector, the driver registry and the drivers with their shared MQ, Redis
// and MySQL services.
//
// The platform drivers are handed in by the program (the GB28181
// lower-platform driver under "GBCascadePlatform" when
// service_param.enbale_gb28181 is set, the NvxPro driver under
// "QuanLoNvxPro" when service_param.enable_nvxpro is set); a switched-on
// protocol without a driver in this build is logged and left out.
//
// Threads: Start runs on the main thread; what it starts runs on threads
// of its own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "federator/service/driver/driver.h"
#include "gateway/cidr_detector.h"
#include "utils/error.h"

namespace federator::service {

using DriverFactory = std::function<std::shared_ptr<driver::Driver>()>;

// The drivers this build carries, by access protocol.
void SetDriverFactories(std::map<std::string, DriverFactory> factories);

svc::Error Start();

// The process's detector (initialised by Start; read-only afterwards).
const gb28181::gateway::CIDRDetector &Detector();

}  // namespace federator::service
