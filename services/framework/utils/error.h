// The error value every framework operation returns: the ground floor's,
// under the framework's namespace (see qorv/error.h).
//
//     svc::Error err = config::LoadConfigFromLocal(path);
//     if (!err.ok()) log::Warnf("%s failed, %s", "[x] y", err.c_str());
#pragma once

#include "qorv/error.h"

namespace svc {

using qorv::Error;
using qorv::Errorf;
using qorv::Sprintf;
using qorv::Vsprintf;

}  // namespace svc
