/*
 * Keeps device and health records in Redis over one connection per client, guarded by that
 * client's mutex. A device write first updates m_known, then goes through writeWithRetry; if it
 * fails, the record moves to m_pending, which later successful writes, retryPending and maintain
 * drain. maintain also uses m_known to rebuild hashes that Redis has lost. Methods ending in
 * Locked, and the write helpers, expect the mutex to be held already, because it is not recursive.
 */
#include "service/redis_records.h"

#include <ctime>
#include <list>
#include <map>
#include <string>

#include "infra/Logging/Logger.h"
#include "infra/Timestamp.h"
#include "infra/Utils/LogField.h"
#include "service/config_manager.h"
#include "service/gateway_utils.h"

namespace extgate {


std::string DeviceHashKey(const std::string &device_id) { return "QORV:" + device_id; }

std::string HealthRecordKey(const std::string &first, const std::string &second)
{
    return "PAAS:GBSIGNAL:" + first + ":" + second;
}

// ---- RedisClient ----

void RedisClient::init(const std::string &host, int port, const std::string &password)
{
    std::lock_guard<std::mutex> g(m_mutex);
    // The settings are only stored; an open connection stays as it is until the next
    // connectLocked.
    m_host = host;
    m_port = port;
    m_password = password;
}

void RedisClient::setReplyTimeout(int ms)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_redis.setReplyTimeout(ms);
}

int RedisClient::connect()
{
    std::lock_guard<std::mutex> g(m_mutex);
    return connectLocked();
}

int RedisClient::connectLocked()
{
    // Counted before the outcome is known, so failed attempts are included. The old connection is
    // then dropped, so every retry starts on a new one.
    m_connectAttempts.fetch_add(1);
    m_redis.disconnectRedis();
    if (m_redis.connectRedis(m_host, static_cast<unsigned short>(m_port), m_password)) {
        m_redis.selectDB(0);
        INFRA_LOG_INFO << "connect redis server success, " << m_host << ":" << m_port;
        return 0;
    }
    INFRA_LOG_ERROR << "connect redis server fail, " << m_host << ":" << m_port;
    return 1;
}

// ---- DeviceRedisClient ----

void DeviceRedisClient::setGateway(const std::string &das_ip, int das_port, const std::string &idc_id)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_gatewaySet = true;
    m_dasIp = das_ip;
    m_dasPort = das_port;
    m_idcId = idc_id;
}

void DeviceRedisClient::resolveGatewayLocked()
{
    // m_gatewaySet stays false here, so until setGateway runs each login write takes a new
    // snapshot. With neither source the fields keep their initial empty text and port 0.
    if (m_gatewaySet || !m_config) return;
    const CConfigManager::Values v = m_config->snapshot();
    m_dasIp = v.api.listening_ip;
    m_dasPort = v.api.listening_port;
    m_idcId = v.host.idc_id;
}

bool DeviceRedisClient::writeLogin(const std::string &device_id, const Pending &p)
{
    // The time comes from the record, not the clock: a login at 1000 that reaches Redis at 1060
    // still stores 1000.
    const long long now = p.login_time;
    const std::string &device_ip = p.device_ip;
    const std::string &access_protocol = p.access_protocol;
    const uint16_t device_status = p.status;
    const std::string key = DeviceHashKey(device_id);
    resolveGatewayLocked();
    bool ok = m_redis.hmSet(key.c_str(),
                            "das_ip %s das_port %d device_ip %s device_status %u idc_id %s access_protocol %s "
                            "das_support_tolm 1 login_time %lld",
                            m_dasIp.c_str(), m_dasPort, device_ip.c_str(), static_cast<unsigned>(device_status),
                            m_idcId.c_str(), access_protocol.c_str(), now);
    if (ok)
        INFRA_LOG_INFO << "add dev redis:" << device_id << ",access_protocol:" << access_protocol
                       << ",login_time:" << now;
    return ok;
}

bool DeviceRedisClient::writeLogout(const std::string &device_id)
{
    const std::string key = DeviceHashKey(device_id);
    // HMSET creates a missing hash, so a logout for a device Redis no longer holds leaves a hash
    // with just this field.
    return m_redis.hmSet(key.c_str(), "device_status 0");
}

bool DeviceRedisClient::writePending(const std::string &device_id, const Pending &p)
{
    // A default-built Pending has login false and therefore stands for a logout.
    return p.login ? writeLogin(device_id, p) : writeLogout(device_id);
}

bool DeviceRedisClient::writeWithRetry(const std::string &device_id, const Pending &p)
{
    // Redis was found away moments ago: the record waits for the
    // maintenance pass instead of holding its caller (a driver's thread)
    // through another round of time-outs.
    if (m_awayUntilMs && Brakmont::Infra::CTimestamp::steadyMilli() < m_awayUntilMs) {
        INFRA_LOG_WARN << "dev:" << device_id << " redis away, record kept for later";
        return false;
    }
    m_awayUntilMs = 0;
    if (writePending(device_id, p)) return true;
    if (p.login)
        INFRA_LOG_ERROR << "add dev:" << device_id << ",device status:" << p.status << " fail";
    else
        INFRA_LOG_ERROR << "delete dev:" << device_id << " fail, set device status=0";
    // The first failure may only mean a dead connection, so the second try needs a new one. Only a
    // failed reconnect starts the pause; a second write that fails on a fresh connection does not.
    if (connectLocked() != 0) {
        // Logged by connectLocked; the record waits for the next write.
        INFRA_LOG_ERROR << "connect redis server fail.";
        // With the 2000 ms default, a reconnect that fails at steady time 10000 makes writes
        // return false at once up to 11999; at 12000 Redis is tried again.
        m_awayUntilMs = Brakmont::Infra::CTimestamp::steadyMilli() + static_cast<uint64_t>(m_awayPauseMs);
        return false;
    }
    if (writePending(device_id, p)) return true;
    if (p.login)
        INFRA_LOG_ERROR << "add dev:" << device_id << ",device status:" << p.status << " fail";
    else
        INFRA_LOG_ERROR << "delete dev:" << device_id << " fail, set device status=0";
    return false;
}

void DeviceRedisClient::flushPendingLocked()
{
    // Each waiting record is tried once, without a reconnect of its own:
    // the caller's write has just shown whether Redis answers.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        // Stopping at the first failure leaves this record and those after it in m_pending, so a
        // dead connection costs one failed write rather than one per record.
        if (!writePending(it->first, it->second)) return;
        it = m_pending.erase(it);
    }
}

int DeviceRedisClient::addDevice(const std::string &device_id, const std::string &device_ip,
                                 const std::string &access_protocol, uint16_t device_status)
{
    std::lock_guard<std::mutex> g(m_mutex);
    Pending p;
    p.login = true;
    p.device_ip = device_ip;
    p.access_protocol = access_protocol;
    p.status = device_status;
    p.login_time = static_cast<long long>(time(nullptr));
    // Remembered before the write is tried, so maintain can restore the device even if this write
    // fails.
    m_known[device_id] = p;
    // This write replaces whatever was waiting for the device.
    m_pending.erase(device_id);
    // A result of 1 means the record is waiting, not lost. A success shows that Redis answers,
    // which is the moment to drain the other devices' records.
    if (!writeWithRetry(device_id, p)) {
        m_pending[device_id] = p;
        return 1;
    }
    flushPendingLocked();
    return 0;
}

int DeviceRedisClient::deleteDevice(const std::string &device_id)
{
    std::lock_guard<std::mutex> g(m_mutex);
    Pending p;
    // The device stays known as logged out: markKnownDevicesOffline skips it, while maintain goes
    // on checking its hash.
    m_known[device_id] = p;
    m_pending.erase(device_id);
    if (!writeWithRetry(device_id, p)) {
        m_pending[device_id] = p;
        return 1;
    }
    flushPendingLocked();
    return 0;
}

// Must run before logins: a device that had just logged in carries the same das_ip and das_port
// and would be marked offline too.
size_t DeviceRedisClient::markStaleDevicesOffline()
{
    std::lock_guard<std::mutex> g(m_mutex);
    resolveGatewayLocked();
    std::list<std::string> keys;
    if (!m_redis.getKeys(DeviceHashKey("*").c_str(), keys)) {
        if (connectLocked() != 0) return 0;
        // Cleared so that keys left by the failed call cannot be counted twice.
        keys.clear();
        if (!m_redis.getKeys(DeviceHashKey("*").c_str(), keys)) return 0;
    }
    const std::string prefix = DeviceHashKey("");
    // Hash values come back as text, so the port is compared as text.
    const std::string port = std::to_string(m_dasPort);
    size_t marked = 0;
    for (const std::string &key : keys) {
        std::map<std::string, std::string> fields;
        // The prefix check protects the substr below, which turns "QORV:3402" into "3402". A hash
        // that cannot be read is skipped.
        if (key.compare(0, prefix.size(), prefix) != 0 || !m_redis.hmGet(key.c_str(), fields)) continue;
        // operator[] yields empty text for a missing field, so a hash of this gateway without
        // device_status counts as online and gets marked.
        if (fields["das_ip"] != m_dasIp || fields["das_port"] != port || fields["device_status"] == "0") continue;
        const std::string device_id = key.substr(prefix.size());
        // Written directly, without retry: a failure here is skipped and not put in m_pending.
        if (!writeLogout(device_id)) continue;
        ++marked;
        INFRA_LOG_INFO << "dev:" << Brakmont::Infra::logField(device_id) << " left online by an earlier run, set device status=0";
    }
    return marked;
}

size_t DeviceRedisClient::markKnownDevicesOffline()
{
    std::lock_guard<std::mutex> g(m_mutex);
    size_t marked = 0;
    for (auto &k : m_known) {
        if (!k.second.login || k.second.status == 0) continue;
        Pending logout;
        // The new state is stored before the write, so a second call finds nothing left to do for
        // this device. If Redis is away, the first failed reconnect starts the pause and the
        // devices after it go to m_pending without waiting.
        k.second = logout;
        m_pending.erase(k.first);
        if (writeWithRetry(k.first, logout)) {
            ++marked;
        } else {
            m_pending[k.first] = logout;
        }
    }
    if (marked > 0) INFRA_LOG_INFO << "stopping: " << marked << " devices set device status=0";
    return marked;
}

std::string DeviceRedisClient::GetDeviceAccessProtocol(const std::string &device_id)
{
    std::lock_guard<std::mutex> g(m_mutex);
    const std::string key = DeviceHashKey(device_id);
    std::map<std::string, std::string> fields;
    if (!m_redis.hmGet(key.c_str(), fields)) {
        INFRA_LOG_ERROR << "dev:" << device_id << ",get fail";
        // Reads do not consult the away pause, so a failed read makes its own reconnect attempt.
        if (connectLocked() != 0) {
            INFRA_LOG_ERROR << "dev:" << device_id << ",connect redis server fail.";
            return std::string();
        }
        fields.clear();
        if (!m_redis.hmGet(key.c_str(), fields)) return std::string();
    }
    auto it = fields.find("access_protocol");
    return it == fields.end() ? std::string() : it->second;
}

size_t DeviceRedisClient::retryPending()
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_pending.empty()) return 0;
    if (!m_redis.hasConnected() && connectLocked() != 0) return m_pending.size();
    flushPendingLocked();
    // Records left after the first flush mean a write failed on a connection that looked open, so
    // one reconnect and one more flush follow.
    if (!m_pending.empty() && connectLocked() == 0) flushPendingLocked();
    return m_pending.size();
}

size_t DeviceRedisClient::maintain()
{
    std::lock_guard<std::mutex> g(m_mutex);
    // Ends any pause, so this pass and the device writes after it try Redis again.
    m_awayUntilMs = 0;
    // Starts as the number waiting and loses what still waits after the flushes: 5 before and 2
    // after gives 3.
    size_t written = m_pending.size();
    if (!m_pending.empty()) {
        if (!m_redis.hasConnected() && connectLocked() != 0) return 0;
        flushPendingLocked();
        if (!m_pending.empty() && connectLocked() == 0) flushPendingLocked();
        written -= m_pending.size();
        // With writes still failing, a probe would tell nothing new, so it is left to a later
        // pass.
        if (!m_pending.empty()) return written;
    }
    if (m_known.empty()) return written;
    // Picks the first id after the last one probed and wraps at the end: with A, B, C and B probed
    // last, C comes next, then A. One probe per pass keeps the load flat; 1000 devices at 5 s take
    // about 83 minutes for a full round, but a total loss shows at the next successful probe.
    auto it = m_known.upper_bound(m_probeAfter);
    if (it == m_known.end()) it = m_known.begin();
    m_probeAfter = it->first;
    std::map<std::string, std::string> fields;
    bool ok = m_redis.hmGet(DeviceHashKey(it->first).c_str(), fields);
    if (!ok && connectLocked() == 0) {
        fields.clear();
        ok = m_redis.hmGet(DeviceHashKey(it->first).c_str(), fields);
    }
    // Only a successful read with no fields proves the hash is gone; a failed read must not
    // trigger the full rewrite.
    if (!ok || !fields.empty()) return written;
    INFRA_LOG_WARN << "dev:" << it->first << " record gone from redis, writing every device again:" << m_known.size();
    for (const auto &k : m_known) {
        // Logged-out devices are rewritten as well, with device_status 0 alone. Failures wait in
        // m_pending for the next pass.
        if (writePending(k.first, k.second)) {
            ++written;
        } else {
            m_pending[k.first] = k.second;
        }
    }
    return written;
}

int DeviceRedisClient::connect()
{
    int rc = RedisClient::connect();
    // The base connect has released the mutex by now, so a pass that starts at once can take it.
    // This method hides the base one and is not virtual: a call through a RedisClient reference
    // connects without starting the timer.
    if (rc == 0 && m_maintenanceMs > 0 && !m_timer.isStarted()) startMaintenance(m_maintenanceMs);
    return rc;
}

int DeviceRedisClient::startMaintenance(unsigned int period_ms)
{
    return m_timer.start([this] { maintain(); }, period_ms);
}

// The timer's callback uses this object, so it is stopped here, before the maps and the base's
// mutex are destroyed.
DeviceRedisClient::~DeviceRedisClient() { m_timer.stop(); }

size_t DeviceRedisClient::pendingCount()
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_pending.size();
}

// ---- RegisterRedisClient ----

int RegisterRedisClient::reportHealth(const std::string &value, const std::string &first, const std::string &second)
{
    std::lock_guard<std::mutex> g(m_mutex);
    const std::string key = HealthRecordKey(first, second);
    // Unlike device records, a failed report is not kept; the caller gets 1 and the next report
    // carries its own value.
    if (!m_redis.sSet(key.c_str(), value.c_str())) {
        INFRA_LOG_ERROR << "redis report health failed";
        if (connectLocked() != 0) {
            INFRA_LOG_ERROR << "connect redis server fail.";
            return 1;
        }
        if (!m_redis.sSet(key.c_str(), value.c_str())) return 1;
    }
    // Set after the write because a plain SET clears any earlier expiry. A report at second 0 and
    // another at 15 keep the key until 35.
    m_redis.setExpire(key.c_str(), kHealthRecordExpireSec);
    INFRA_LOG_DEBUG << "ReportHealth report_time:" << CTime(true).ToStringTime(STR_TIME_ISO_BLANK);
    return 0;
}

}  // namespace extgate
