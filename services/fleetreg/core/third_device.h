// Other makers' devices served by extgate instances: stored with their
// login (password encrypted), the instance and IDC they are assigned to;
// the instances read their device lists and a device's credentials here,
// and ask for LAN searches through the registry.
//
// Threads: stateless; called from the HTTP tasks at once.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "fleetreg/core/error_code.h"
#include "fleetreg/core/records.h"
#include "fleetreg/core/registry.h"

namespace fleetreg {

// The direct-connection family plus "QuanLoNvxPro": the codes whose
// instances are told of adds and deletes.
bool InThirdNoticeSet(const std::string &proto);

class ThirdDevice {
public:
    explicit ThirdDevice(Registry &r) : m_r(r) {}

    ErrorRef AddDevice(const std::string &id, const AddThirdDeviceReq &req, nlohmann::ordered_json &resp);
    ErrorRef OnlineAuth(const std::string &id, const ThirdDeviceOnlineAuthReq &req, nlohmann::ordered_json &resp);
    ErrorRef GetDeviceInfo(const std::string &id, nlohmann::ordered_json &resp);
    ErrorRef UpdateDevice(const std::string &id, const UpdateThirdDeviceReq &req);
    ErrorRef DeleteDevice(const std::string &accessProtocol, const std::vector<std::string> &ids,
                          nlohmann::ordered_json &resp);
    void GetDeviceList(const GetThirdDevicesReq &req, nlohmann::ordered_json &resp);
    ErrorRef SearchDeviceList(const SearchThirdDevicesReq &req, nlohmann::ordered_json &resp);

private:
    Registry &m_r;
};

// The stored-key form an extgate instance's own key designates: for an
// ONVIF or Dahua key the server-name prefix (LIKE-escaped, "%" appended),
// otherwise the key itself for an exact comparison.  `like` tells which.
std::string DeviceListKeyPattern(const std::string &key, bool &like);

}  // namespace fleetreg
