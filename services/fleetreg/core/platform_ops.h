// The registry's smaller platform-wide operations: the identity this system
// shows lower platforms (the SIP server id and domain of the living
// "GBCascadePlatform" federator instances), the transport-mode change of a
// QuanLoNvxLite device, and the move of foreign devices and vendor
// platforms into another IDC.
//
// Threads: called from the HTTP tasks; the reassignment runs on the notice
// queue.
#pragma once

#include <nlohmann/json.hpp>

#include "fleetreg/core/error_code.h"
#include "fleetreg/core/records.h"
#include "fleetreg/core/registry.h"

namespace fleetreg {

void GetLocalPlatforms(Registry &r, nlohmann::ordered_json &resp);
ErrorRef UpdateLocalPlatform(Registry &r, const std::string &oldId, const UpdateLocalPlatformReq &req);
ErrorRef NvxLiteUpdateDevice(Registry &r, const std::string &id, const NvxLiteUpdateDeviceReq &req);
// Checks the whole request (1005, 1010) and queues the moves.
ErrorRef Reassign(Registry &r, const ReassignDeviceReq &req);

}  // namespace fleetreg
