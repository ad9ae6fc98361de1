// The request and reply records of the registry's routes and the decoding
// of request bodies: keys are matched exactly, else without regard to case;
// unknown keys are ignored; a value of the wrong kind fails the decode (the
// route then answers 1005); "null" is an empty record.
//
// Threads: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace fleetreg {

struct ChannelPair {
    int64_t channel_index = 0;
    std::string channel_id;
};

struct GBOnlineAuthReq {
    std::string sip_server_ip;
    int64_t sip_server_port = 0;
    std::string algorithm, user_name, realm, uri, nonce, response, access_protocol;
    // Sent by the gateways only when the device's answer carries them.
    std::string cnonce, qop, nc;
};

struct AddDeviceReq {
    std::string sip_auth_password;
    int64_t channel_total = 0;
    std::string stream_transport_mode;
    std::optional<bool> enable_auth;
    std::string access_protocol;
    std::vector<ChannelPair> channels;
};

struct BatchDeleteReq {
    std::vector<std::string> devices;
    std::string access_protocol;
};

struct Update28181DeviceReq {
    std::optional<std::string> sip_auth_password;
    std::optional<std::string> stream_transport_mode;
    std::optional<bool> enable_auth;
};

struct GBChannelReq {
    std::vector<ChannelPair> channels;
};

struct AddGBChannelRespItem {
    int64_t channel_index = 0;
    int64_t status = 0;
    int64_t result = 0;
    std::string msg;
};

struct BatchDeleteRespItem {
    std::string device_id;
    int64_t result = 0;
    std::string msg;
};

// Body decoders: an error when the text is not JSON or a field has the
// wrong kind.
svc::Error Decode(const std::string &body, GBOnlineAuthReq &out);
svc::Error Decode(const std::string &body, AddDeviceReq &out);
svc::Error Decode(const std::string &body, BatchDeleteReq &out);
svc::Error Decode(const std::string &body, Update28181DeviceReq &out);
svc::Error Decode(const std::string &body, GBChannelReq &out);

}  // namespace fleetreg

namespace fleetreg {

struct AddGbDownPlatformReq {
    std::string sip_auth_password;
    std::string platform_ip;
    int64_t platform_port = 0;
    std::optional<bool> enable_auth;  // absent means false
    std::string platform_type, stream_transport_mode, platform_owner_ip;
};

struct UpdateGbDownPlatformReq {
    std::string sip_auth_password;      // empty: unchanged
    std::string stream_transport_mode;  // empty: unchanged
    std::optional<bool> enable_auth;
};

struct GetGbDownPlatformsReq {
    std::vector<std::string> platforms;
};

struct UpdatePlatformResourceReq {
    std::string task_id, access_protocol;
};

svc::Error Decode(const std::string &body, AddGbDownPlatformReq &out);
svc::Error Decode(const std::string &body, UpdateGbDownPlatformReq &out);
svc::Error Decode(const std::string &body, GetGbDownPlatformsReq &out);
svc::Error Decode(const std::string &body, UpdatePlatformResourceReq &out);

}  // namespace fleetreg

namespace fleetreg {

struct AccessCtrlDeviceInfo {
    std::string access_protocol, device_id, username, password, device_ip;
    int64_t device_port = 0;
};

struct AccessCtrlDeleteReq {
    std::string access_protocol;
    std::vector<std::string> devices;
};

svc::Error Decode(const std::string &body, AccessCtrlDeviceInfo &out);
svc::Error Decode(const std::string &body, AccessCtrlDeleteReq &out);

}  // namespace fleetreg

namespace fleetreg {

struct AddThirdDeviceReq {
    std::string username, password, device_ip;
    int64_t device_port = 0, channel_num = 0;
    std::string software_version, access_protocol, idc_id, stream_transport_mode;
};
struct ThirdDeviceOnlineAuthReq {
    std::string access_protocol, extgate_ip;
};
struct UpdateThirdDeviceReq {
    std::string access_protocol, username, password, device_ip;
    int64_t device_port = 0;
    std::string software_version, stream_transport_mode;
};
struct GetThirdDevicesReq {
    std::string access_protocol, extgate_key, extgate_key_wan, idc_id;
};
struct SearchThirdDevicesReq {
    std::string access_protocol, start_ip, end_ip;
};

svc::Error Decode(const std::string &body, AddThirdDeviceReq &out);
svc::Error Decode(const std::string &body, ThirdDeviceOnlineAuthReq &out);
svc::Error Decode(const std::string &body, UpdateThirdDeviceReq &out);
svc::Error Decode(const std::string &body, GetThirdDevicesReq &out);
svc::Error Decode(const std::string &body, SearchThirdDevicesReq &out);

}  // namespace fleetreg

namespace fleetreg {

struct UpdateLocalPlatformReq {
    std::string platform_id, platform_domain;
};
struct NvxLiteUpdateDeviceReq {
    std::string stream_transport_mode;
};
struct ReassignDeviceItem {
    std::string device_id, access_protocol, new_idc_id;
};
struct ReassignDeviceReq {
    std::vector<ReassignDeviceItem> devices;
};

svc::Error Decode(const std::string &body, UpdateLocalPlatformReq &out);
svc::Error Decode(const std::string &body, NvxLiteUpdateDeviceReq &out);
svc::Error Decode(const std::string &body, ReassignDeviceReq &out);

}  // namespace fleetreg
