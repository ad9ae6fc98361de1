// The gateway's records in Redis: one hash per device ("QORV:<device id>")
// saying whether it is online, through which gateway and since when, with
// its channel states in `channels_info`; and one gateway record per SIP
// port ("PAAS:GBSIGNAL:T28181:<ADDR>:<PORT>") that the device registry
// scans for living gateways and their load.
//
// Device hash fields: das_ip, das_port, device_ip, device_status (1/0),
// login_time, logout_time ("YYYY-MM-DD hh:mm:ss" local), update_time (Unix
// seconds), access_protocol, channels_info (JSON {"channels": [{"channel_id",
// "channel_state"}]}; the login write also carries the other record keys).
// Hashes are never deleted: going offline sets device_status 0 and
// logout_time.
//
// Threads: every operation borrows its own pooled connection, so the client
// may be used from any thread at once; it keeps no other state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/redis_pool.h"
#include "gbsignal/global/errors.h"
#include "utils/error.h"

namespace gbsignal::client {

inline constexpr const char *kDeviceKeyPrefix = "QORV:";

struct RedisDeviceInfo {
    std::string DasIP;
    int64_t DasPort = 0;
    std::string LoginTime;
    std::string LogoutTime;
    std::string DeviceID;
    std::string DeviceIP;
    std::string AccessProtocol;
    int64_t UpdateTime = 0;
    int64_t DeviceStatus = 0;
    std::vector<global::ChannelIDStatusPair> Channels;
};

// The record's JSON as its "channels_info" field holds it (members in this
// order: DasIP, DasPort, LoginTime, LogoutTime, DeviceID, DeviceIP,
// AccessProtocol, UpdateTime, DeviceStatus, channels; "<", ">", "&" and
// U+2028/U+2029 escaped, bytes that are not UTF-8 replaced).
std::string DeviceRecordJSON(const RedisDeviceInfo &r);
// The same text written without a JSON tree (every login writes one): false
// where a text would need the replacement or escapes above, which the
// caller then takes from DeviceRecordJSON.
bool DeviceRecordText(const RedisDeviceInfo &r, std::string &out);

struct RedisChannelInfo {
    std::vector<global::ChannelIDStatusPair> Channels;
};

// One gateway record (all texts on the wire).
struct ServerInfo {
    std::string addr;
    std::string online_port;
    std::string inner_online_ip;
    std::string local_http_ip;
    std::string local_http_port;
    std::string sip_server_id;
    std::string sip_server_domain;
    std::string payload_device;
    std::string update_time;
};

// "PAAS:GBSIGNAL:T28181:<address>:<port>", upper case.
std::string GatewayRecordKey(const std::string &address, int64_t port);
// The record of this instance for one SIP port (update_time filled on write).
ServerInfo MakeServerInfo(int64_t sipPort, int64_t onlineDevices);

class redisClient {
public:
    explicit redisClient(std::shared_ptr<svc::database::RedisPool> pool);

    // The login write.
    svc::Error AddDevice(const RedisDeviceInfo &record);
    // device_status, access_protocol and update_time.
    svc::Error GetDeviceInfo(const std::string &deviceId, RedisDeviceInfo &out);
    // Marks each device offline; failures are logged and the loop goes on.
    void DeleteDevice(uint64_t tag, const std::vector<std::string> &deviceIds);
    svc::Error UpdateDevice(const std::string &deviceId);
    svc::Error GetChannelInfo(const std::string &deviceId, RedisChannelInfo &out);
    svc::Error SetChannelInfo(const std::string &deviceId, const RedisChannelInfo &info);
    // SETEX with twice interval_report_gbsignal_payload seconds.
    svc::Error ReportServerInfo(const std::string &key, ServerInfo info);

    svc::database::RedisPool &Pool() { return *m_pool; }
    // For users of their own on the same pool (the device checker's lock).
    std::shared_ptr<svc::database::RedisPool> SharedPool() const { return m_pool; }

private:
    std::shared_ptr<svc::database::RedisPool> m_pool;
};

// Idle connections the gateway's pool keeps: as many as borrow at once in a
// registration storm (every set-up worker's login write beside the SIP
// workers' keepalive updates).  With fewer, each connection given back to a
// full pool is closed and the next write dials a new one: a TCP connection
// and an AUTH per device login.
inline constexpr size_t kRedisKeptConnections = 128;

// Creates the pool from the redis section ("redis start failed" without one).
svc::Error NewRedisClient(std::unique_ptr<redisClient> &out);

redisClient *GetRedisClient();
void SetRedisClient(std::unique_ptr<redisClient> client);

}  // namespace gbsignal::client
