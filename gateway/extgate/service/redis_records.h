// extgate's records in Redis.
//
// One hash per device the gateway serves, "QORV:" + device id, tells the
// platform which gateway instance holds the device and whether it is
// online; the gateway's health record, "PAAS:GBSIGNAL:" + protocol + ":" +
// HTTP address, tells the device registry that the instance lives (it
// expires 20 s after its last write).  DeviceRedisClient writes the first,
// RegisterRedisClient the second; each holds one connection to the Redis
// server of the configuration.
//
// Every write is tried once; on failure the client reconnects once and
// tries again.  A reconnect that fails is logged at ERROR and the write is
// reported as failed: a Redis outage never ends the process.  A device
// write that fails even so is kept (the latest one per device) and written
// again before the next write of that client, or by retryPending(), so a
// device hash catches up with its device once Redis is back.  A device hash
// is never deleted: a logout sets its `device_status` to 0.
//
// After a failed reconnect the client holds off for a short pause: the
// writes of that pause wait for later at once (a thousand devices logging
// in during an outage do not each wait through the time-outs).
//
// The client also remembers the last state it wrote for every device.  Its
// maintenance pass (maintain(), every 5 s once startMaintenance ran) writes
// what waits and looks at one remembered device's hash in turn: a hash that
// is gone (a Redis restarted without its data) has every remembered device
// written again, with its original login time.  The pass starts with the
// client's first successful connect().
//
// The play-token pool of the media server is the media framework's
// RedisConnectPool (media/framework/platform/redis_pool.h); nothing of it
// lives here.
//
// Threads: addDevice, deleteDevice, GetDeviceAccessProtocol, retryPending
// and maintain from any thread (one mutex per client serialises them; the
// maintenance pass runs on Kirnet's timer thread); reportHealth from the
// registration timer's thread.  init, setGateway, the setters and connect
// are the owner's, at start-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "kirnet/timer/Timer.h"
#include "thirdmiddleware/RedisClient.h"

namespace extgate {

class CConfigManager;

// The health record's expiry, seconds.
constexpr int kHealthRecordExpireSec = 20;

// "QORV:" + device id.
std::string DeviceHashKey(const std::string &device_id);
// "PAAS:GBSIGNAL:" + first + ":" + second (each used as it is).
std::string HealthRecordKey(const std::string &first, const std::string &second);

class RedisClient {
public:
    RedisClient() = default;
    virtual ~RedisClient() = default;
    RedisClient(const RedisClient &) = delete;
    RedisClient &operator=(const RedisClient &) = delete;

    void init(const std::string &host, int port, const std::string &password);
    // 0 connected (database 0 selected), 1 failed (logged).
    int connect();
    // How long a command waits for its reply (3000 ms unless set).
    void setReplyTimeout(int ms);
    // Connection attempts made (tests and diagnostics).
    unsigned long connectAttempts() const { return m_connectAttempts.load(); }

protected:
    // connect() for a caller that holds m_mutex.
    int connectLocked();

    std::string m_host;
    int m_port = 0;
    std::string m_password;
    Brakmont::ThirdMiddleware::CRedisClient m_redis;
    std::mutex m_mutex;
    std::atomic<unsigned long> m_connectAttempts{0};
};

class DeviceRedisClient : public RedisClient {
public:
    // `config` (it outlives the client; may be null) names the gateway
    // fields until setGateway does.
    explicit DeviceRedisClient(const CConfigManager *config = nullptr) : m_config(config) {}

    // The gateway fields of every device hash: the HTTP API's address and
    // port (`das_ip`, `das_port`) and the data centre (`idc_id`).  Until
    // this is called they are taken from the configuration the client was
    // built with (api_service.listening_ip and listening_port, host.idc_id),
    // empty without one.
    void setGateway(const std::string &das_ip, int das_port, const std::string &idc_id);

    // Writes the device hash as logged in: the eight fields das_ip,
    // das_port, device_ip, device_status, idc_id, access_protocol,
    // das_support_tolm "1", login_time (Unix seconds).  0 written, 1 failed.
    int addDevice(const std::string &device_id, const std::string &device_ip, const std::string &access_protocol,
                  uint16_t device_status);
    // Sets `device_status` 0 only (the other fields stay).  0 or 1.
    int deleteDevice(const std::string &device_id);
    // At start, before any device logs in: every device hash that names
    // this gateway (its `das_ip` and `das_port`) and still says online was
    // left by an instance that ended without its logouts; it is marked
    // offline.  The number marked.
    size_t markStaleDevicesOffline();
    // At a clean stop: every device this client last wrote online is marked
    // offline.  The number marked.
    size_t markKnownDevicesOffline();
    // The stored `access_protocol`, empty when absent or unreadable.
    std::string GetDeviceAccessProtocol(const std::string &device_id);

    // Writes the device records that failed before; the number still
    // waiting afterwards.
    size_t retryPending();
    size_t pendingCount();
    // After a failed reconnect, writes in the next `ms` (2000 unless set)
    // go straight to the waiting records: a Redis outage costs the drivers'
    // threads one round of time-outs, not one per device.
    void setAwayPause(int ms) { m_awayPauseMs = ms; }
    // One maintenance pass (see above); the number of hashes written.
    size_t maintain();
    // Connects (as RedisClient::connect) and, on the first success, starts
    // the maintenance pass on the timer thread every maintenance period.
    int connect();
    // Before connect: the period of the maintenance pass (5000 ms); 0
    // leaves it to the owner's maintain() calls (tests).
    void setMaintenancePeriod(unsigned int ms) { m_maintenanceMs = ms; }
    // Runs maintain() every period on the timer thread; 0, or the timer's
    // error (-1 when it runs already).  The destructor stops it.
    int startMaintenance(unsigned int period_ms = 5000);
    ~DeviceRedisClient() override;

private:
    struct Pending {
        bool login = false;
        std::string device_ip, access_protocol;
        uint16_t status = 0;
        long long login_time = 0;
    };
    // The gateway fields from the configuration unless setGateway ran
    // (caller holds m_mutex).
    void resolveGatewayLocked();
    // One write, no retry; true when written.
    bool writeLogin(const std::string &device_id, const Pending &p);
    bool writeLogout(const std::string &device_id);
    bool writePending(const std::string &device_id, const Pending &p);
    // The write, a reconnect and the write once more (caller holds m_mutex).
    bool writeWithRetry(const std::string &device_id, const Pending &p);
    void flushPendingLocked();

    const CConfigManager *m_config;
    bool m_gatewaySet = false;
    std::string m_dasIp;
    int m_dasPort = 0;
    std::string m_idcId;
    // The latest write that could not be made, per device.
    std::map<std::string, Pending> m_pending;
    // The last state asked for, per device; and the next one maintain()
    // looks at.
    std::map<std::string, Pending> m_known;
    std::string m_probeAfter;
    uint64_t m_awayUntilMs = 0;
    unsigned int m_maintenanceMs = 5000;
    int m_awayPauseMs = 2000;
    Brakmont::Kirnet::CTimer m_timer;
};

class RegisterRedisClient : public RedisClient {
public:
    // SET HealthRecordKey(first, second) value, EXPIRE 20 s.  0 or 1.
    int reportHealth(const std::string &value, const std::string &first, const std::string &second);
};

}  // namespace extgate
