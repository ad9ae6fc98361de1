// extgate's client of the device registry fleetreg: the devices of one
// access protocol that the registry assigned to this gateway instance (the
// drivers' device-list threads turn them into devices), and one device's
// credentials.
//
// Every call is one blocking POST of a compact JSON body with a bearer JWT
// (the registry refuses calls without one), a "Host" header of the
// registry's host, a 3 s time-out and one retry of the TLS client; the
// scheme follows PeerUsesHttps (peer_call.h), since the answers carry the
// devices' passwords.  The answer is {"code", "msg", "data"}; code 1000 is
// success.  Failures are logged and reported as 1; nothing is retried here
// (the callers retry on their own schedule) and a failed call leaves its
// output as it was.  Passwords never go to the log.
//
// The instance key: "PAAS:GBSIGNAL:" + the access protocol in capitals +
// ":" + the HTTP API's listening address -- the key of the gateway's health
// record too (service_register.h), under which the registry finds it.
//
// Threads: no state of its own; any number of calls at once.  A caller
// takes the settings of its configuration at each call
// (FleetregSettingsFromConfig), so that a changed secret is used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

namespace extgate {

class CConfigManager;

struct FLEETREGGetDeviceAuthInfoResp {
    std::string username;
    std::string password;
};

struct FLEETREGGetDeviceAuthInfoRespDevice {
    std::string device_id;
    std::string username;
    std::string password;
    std::string device_ip;
    int32_t device_port = 0;
};

// Appended to in the order of the answer, never emptied by a call.
typedef std::vector<FLEETREGGetDeviceAuthInfoRespDevice> FLEETREGGetDeviceListResp;

struct FleetregSettings {
    std::string registry_host;
    unsigned int registry_port = 0;
    std::string listening_ip;  // the HTTP API's address: the instance key
    std::string wan_addr;      // host.wan_addr
    std::string idc_id;        // host.idc_id
    bool api_tls_complete = false;  // the API's certificate, key and pass phrase
    // The bearer: the interface secret, host.service_name as issuer,
    // host.jwt_timeout as lifetime.
    std::string interface_secret;
    std::string issuer;
    int token_lifetime_s = 60;
};

// "PAAS:GBSIGNAL:" + upper(access_protocol) + ":" + listening_ip.
std::string GatewayInstanceKey(const std::string &access_protocol, const std::string &listening_ip);

// The common POST: 0 with `reply` set to the parsed answer (code 1000); 1
// on any failure (logged).
int FLEETREGClientDoRequest(const FleetregSettings &settings, const std::string &path, const Json::Value &request,
                            Json::Value &reply);

// The settings of `config` as it stands: the registry's address, the
// HTTP API's address and TLS settings, host.wan_addr, host.idc_id, and the
// bearer from the current interface secret, host.service_name and
// host.jwt_timeout.
FleetregSettings FleetregSettingsFromConfig(const CConfigManager &config);

class FLEETREGClient {
public:
    // 0 (the devices appended; a null or absent device_list is an empty
    // list), 1 on failure.
    static int getDeviceList(const FleetregSettings &settings, const std::string &access_protocol,
                             FLEETREGGetDeviceListResp &out);
    // 0 with the user name and password, 1 on failure.
    static int getDeviceAuthInfo(const FleetregSettings &settings, const std::string &device_id,
                                 const std::string &access_protocol, FLEETREGGetDeviceAuthInfoResp &out);
};

}  // namespace extgate
