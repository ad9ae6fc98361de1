// The settings of one vendor platform as the driver's callers give them
// (platform id, address, port, credentials, software version): the gateway
// core's platform record, so that the driver and the core share one
// definition.
#pragma once

#include "federator/service/driver/driver.h"

namespace federator::nvxpro {

using driver::PlatformFields;

}  // namespace federator::nvxpro
