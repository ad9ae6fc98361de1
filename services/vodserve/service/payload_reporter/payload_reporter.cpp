#include "service/payload_reporter/payload_reporter.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "database/redis_pool.h"
#include "log/log.h"

namespace vodserve::payload_reporter {

using svc::Error;

std::string BuildRecord(int64_t payload)
{
    const config::Settings s = config::Snapshot();
    nlohmann::json r = nlohmann::json::object();  // keys in ascending order
    r["addr"] = s.TolmService.ExternalIP;
    r["addr_type"] = "2";
    r["idc_id"] = s.IDCID;
    r["lan_addr"] = s.TolmService.LanAddr;
    r["local_http_ip"] = s.APIService.LanAddr;
    r["local_http_port"] = std::to_string(s.APIService.ListeningPort);
    r["node_type"] = "1";
    r["payload"] = std::to_string(payload);
    r["service_ip"] = s.TolmService.WanAddr;
    r["service_name"] = "VODSERVE";
    r["tolm_tcp_port"] = std::to_string(s.TolmService.ListeningPort);
    r["wss_tcp_port"] = std::to_string(s.WebsocketService.ListeningPort);
    return r.dump();
}

Error RedisRegisterCenter::RegisterInstance(const std::string &hashKey, const std::string &field,
                                            const std::string &value)
{
    const char *comp = "[RedisRegisterCenter]RegisterInstance";
    const auto begin = std::chrono::steady_clock::now();
    svc::database::RedisConn c = m_pool->Get();
    if (c.Err().failed()) {
        svc::log::Warnf("%s getRedisNowTimestamp failed, service %s %s, %s", comp, hashKey.c_str(), field.c_str(),
                        c.Err().c_str());
        return c.Err();
    }
    svc::database::RedisReply t;
    Error err = c.Do({"TIME"}, t);
    long long secs = 0;
    if (err.ok() && (t.type != svc::database::RedisReply::kArray || t.elements.empty())) err = Error::New("bad TIME reply");
    if (err.ok()) err = t.elements[0].Int(secs);
    if (err.failed()) {
        svc::log::Warnf("%s getRedisNowTimestamp failed, service %s %s, %s", comp, hashKey.c_str(), field.c_str(),
                        err.c_str());
        return err;
    }
    nlohmann::ordered_json inst;
    inst["value"] = value;
    inst["redis_timestamp"] = static_cast<int64_t>(secs);
    err = c.Do({"SELECT", "0"});
    if (err.ok()) err = c.Do({"HSET", hashKey, field, inst.dump()});
    if (err.failed()) {
        svc::log::Warnf("%s HSET failed, service %s, %s, %s", comp, hashKey.c_str(), field.c_str(), err.c_str());
        return err;
    }
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    if (ms <= 10000) svc::log::Debugf("%s %s %s cost %lld ms", comp, hashKey.c_str(), field.c_str(), ms);
    else svc::log::Warnf("%s %s %s cost too more time, %lld ms", comp, hashKey.c_str(), field.c_str(), ms);
    return Error();
}

PayloadReporter::~PayloadReporter() { Stop(); }

void PayloadReporter::Start(std::shared_ptr<svc::database::RedisPool> pool, std::chrono::milliseconds interval,
                            std::chrono::milliseconds retry)
{
    m_pool = pool;
    m_center = std::make_unique<RedisRegisterCenter>(pool);
    m_stopped = false;
    m_task = std::thread([this, interval, retry] {
        while (!m_stopped) {
            Error err = doWrite(GetPayload());
            ++m_writes;
            if (err.failed()) svc::log::Errorf("%s failed, %s", "[PayloadReporter]uploadPayload", err.c_str());
            std::unique_lock<std::mutex> g(m_mu);
            m_cond.wait_for(g, err.failed() ? retry : interval, [this] { return m_stopped.load(); });
        }
    });
}

void PayloadReporter::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stopped = true;
    }
    m_cond.notify_all();
    if (m_task.joinable()) m_task.join();
}

void PayloadReporter::IncreasePayload(int64_t n)
{
    std::unique_lock<std::shared_mutex> g(m_payloadLock);
    m_payload += n;
}

void PayloadReporter::DecreasePayload(int64_t n)
{
    std::unique_lock<std::shared_mutex> g(m_payloadLock);
    m_payload -= n;
}

int64_t PayloadReporter::GetPayload() const
{
    std::shared_lock<std::shared_mutex> g(m_payloadLock);
    return m_payload;
}

Error PayloadReporter::doWrite(int64_t payload)
{
    const char *comp = "[PayloadReporter]doWrite";
    const std::string wan = config::Snapshot().TolmService.WanAddr;
    const std::string key = kKeyPrefix + wan;
    const std::string record = BuildRecord(payload);
    m_center->RegisterInstance(kHashKey, wan, record);
    svc::database::RedisConn c = m_pool->Get();
    Error err = c.Err();
    if (err.ok()) err = c.Do({"SELECT", "0"});
    if (err.failed()) {
        svc::log::Errorf("%s failed, key: %s, %s", comp, key.c_str(), err.c_str());
        return err;
    }
    err = c.Do({"SET", key, record, "EX", "15"});
    if (err.failed()) svc::log::Warnf("%s failed, key: %s, %s", comp, key.c_str(), err.c_str());
    return err;
}

PayloadReporter &GetPayloadReporter()
{
    static PayloadReporter *r = new PayloadReporter();  // lives until the process ends
    return *r;
}

}  // namespace vodserve::payload_reporter
