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
// Order.  The client made by NewRedisClient sends every command on a
// device's hash through one queue of its pipeline (the device id picks it),
// so a device's writes reach Redis in the order its code issued them, and a
// read of that hash (GetDeviceInfo, GetChannelInfo) sees every write queued
// before it.  The Queue* operations return at once and report their outcome
// to `done` on the pipeline's thread (a completion must not wait for the
// client); the others wait for their reply.  A client made with no writers
// (a user of its own on a pool, such as the device checker) sends each
// command on its own pooled connection and runs `done` before returning.
//
// Threads: the client may be used from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "database/redis_pipeline.h"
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
    using Done = std::function<void(const svc::Error &err)>;

    // `writers`: the pipeline's writer threads (see above); 0 for none.
    explicit redisClient(std::shared_ptr<svc::database::RedisPool> pool, size_t writers = 0);
    ~redisClient();

    // The login write.
    svc::Error AddDevice(const RedisDeviceInfo &record);
    void QueueAddDevice(const RedisDeviceInfo &record, Done done);
    // device_status, access_protocol and update_time.
    svc::Error GetDeviceInfo(const std::string &deviceId, RedisDeviceInfo &out);
    // Marks each device offline; failures are logged and the loop goes on.
    void DeleteDevice(uint64_t tag, const std::vector<std::string> &deviceIds);
    svc::Error UpdateDevice(const std::string &deviceId);
    void QueueUpdateDevice(const std::string &deviceId, Done done);
    svc::Error GetChannelInfo(const std::string &deviceId, RedisChannelInfo &out);
    svc::Error SetChannelInfo(const std::string &deviceId, const RedisChannelInfo &info);
    void QueueSetChannelInfo(const std::string &deviceId, const RedisChannelInfo &info, Done done);
    // SETEX with twice interval_report_gbsignal_payload seconds.
    svc::Error ReportServerInfo(const std::string &key, ServerInfo info);

    svc::database::RedisPool &Pool() { return *m_pool; }
    // For users of their own on the same pool (the device checker's lock).
    std::shared_ptr<svc::database::RedisPool> SharedPool() const { return m_pool; }
    // The device records' pipeline, or null for a client without writers.
    svc::database::RedisPipeline *Pipeline() { return m_pipe.get(); }
    // For a process about to end: sends the writes still queued (a login
    // already answered, a logout's delete) and waits at most `within` for
    // Redis to take them; false when some were still unanswered then.
    // Writes asked for afterwards fail ("redis: pipeline stopped").
    bool FinishQueuedWrites(std::chrono::milliseconds within);

private:
    // One write on a device's hash, queued or sent at once.
    void queue(const std::string &deviceId, std::vector<std::string> argv, Done done);
    // Commands on a device's hash, waited for.
    svc::Error call(const std::string &deviceId, std::vector<std::vector<std::string>> commands,
                    std::vector<svc::database::RedisReply> &replies);

    std::shared_ptr<svc::database::RedisPool> m_pool;
    std::unique_ptr<svc::database::RedisPipeline> m_pipe;
};

// Writer threads of the gateway's client.  One: the gateway runs on few
// cores, and one queue gathers the most commands a round (the fewest
// system calls and wake-ups a device).
inline constexpr size_t kRedisWriters = 1;
// How long the writer gathers queued writes before a round: a login or a
// keepalive's update waits at most this long, and a registration storm's
// writes share rounds (about five a round at 1,800 set-ups a second, against
// one or two without the wait).  Reads and waited-for writes never wait.
inline constexpr std::chrono::microseconds kRedisLinger{2000};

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
