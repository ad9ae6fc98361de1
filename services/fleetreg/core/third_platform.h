// The vendor's larger platforms ("QuanLoNvxPro") reached through federator:
// stored with their login (password encrypted), address, software version
// and assigned instance; the instance is told of adds, updates and
// deletes, reads its platform list here, and re-reads a platform's
// resources on request.
//
// Threads: stateless; called from the HTTP tasks at once.
#pragma once

#include <nlohmann/json.hpp>

#include "fleetreg/core/error_code.h"
#include "fleetreg/core/records.h"
#include "fleetreg/core/registry.h"

namespace fleetreg {

class ThirdPlatform {
public:
    explicit ThirdPlatform(Registry &r) : m_r(r) {}

    ErrorRef AddPlatform(const std::string &id, const AddThirdDeviceReq &req, nlohmann::ordered_json &resp);
    ErrorRef GetPlatformInfo(const std::string &id, nlohmann::ordered_json &resp);
    ErrorRef UpdatePlatform(const std::string &id, const UpdateThirdDeviceReq &req);
    ErrorRef DeletePlatform(const std::vector<std::string> &ids, nlohmann::ordered_json &resp);
    void GetPlatformList(const GetThirdDevicesReq &req, nlohmann::ordered_json &resp);
    ErrorRef UpdateResource(const std::string &id, const UpdatePlatformResourceReq &req);

private:
    Registry &m_r;
};

}  // namespace fleetreg
