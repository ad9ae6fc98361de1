// Access controllers: stored in "fleetreg_access_controller" with their
// password encrypted, assigned to the least-loaded living "AccessCtrl"
// gateway instance (or left "need_migrate" for the migration worker when
// none lives), deleted with a notice to the instance they are online on,
// listed, and searched for on a gateway's LAN.
//
// Threads: stateless; called from the HTTP tasks at once.
#pragma once

#include <nlohmann/json.hpp>

#include "fleetreg/core/error_code.h"
#include "fleetreg/core/records.h"
#include "fleetreg/core/registry.h"

namespace fleetreg {

class AccessController {
public:
    explicit AccessController(Registry &r) : m_r(r) {}

    ErrorRef AddDevice(const AccessCtrlDeviceInfo &req);
    ErrorRef UpdateDevice(const AccessCtrlDeviceInfo &req);
    ErrorRef DeleteDevice(const std::string &accessProtocol, const std::vector<std::string> &ids);
    // {"devices": [...]} without passwords; a failed read is 1004, never an
    // empty list (a caller would take it for "no controllers").
    ErrorRef GetDevices(nlohmann::ordered_json &resp);
    ErrorRef SearchDevicesFromLAN(nlohmann::ordered_json &resp);

private:
    Registry &m_r;
};

}  // namespace fleetreg
