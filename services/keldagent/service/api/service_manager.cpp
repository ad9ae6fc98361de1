#include "keldagent/service/api/service_manager.h"

#include <ctime>

#include "keldagent/service/common/register_client/nacos_client.h"
#include "keldagent/service/common/register_client/redis_client.h"
#include "log/log.h"

namespace keld::api {

using svc::Error;
namespace log = svc::log;

namespace {
const char *kStartTag = "[serviceManagerWrapper]start";
const char *kRegisterTag = "[serviceManagerWrapper]registerOrUpdateServiceInstance";
}  // namespace

std::string InstanceKey(const std::string &cluster, const std::string &service, const std::string &ip)
{
    return cluster + "_" + service + "_" + ip;
}

serviceManagerWrapper::serviceManagerWrapper() = default;

serviceManagerWrapper::~serviceManagerWrapper() { Stop(); }

int64_t serviceManagerWrapper::now() const
{
    if (m_clock) return m_clock();
    return static_cast<int64_t>(time(nullptr));
}

void serviceManagerWrapper::SetClientForTest(std::unique_ptr<register_client::RegisterClientInterface> c)
{
    client = std::move(c);
}

void serviceManagerWrapper::SetClockForTest(std::function<int64_t()> clock) { m_clock = std::move(clock); }

void serviceManagerWrapper::StartCleanerForTest(int intervalMs) { startCleaner(intervalMs); }

Error serviceManagerWrapper::start(config::ServiceConfig &cfg, const rpc::keyManager &keys, bool &fatal)
{
    fatal = false;
    register_client::Options options;
    const bool redis = config::ToUpper(cfg.ConfigurationCenter) == "LOCAL";
    if (redis) {
        std::vector<rpc::ConfigurationField> opened;
        Error err = keys.decprytConfigurationFields({rpc::ConfigurationField{"redis.password", cfg.Redis.Password}},
                                                    opened);
        if (err.failed() || opened.size() != 1) {
            fatal = true;
            return svc::Errorf("%s  decpryt redis password failed %s", kStartTag,
                               err.failed() ? err.c_str() : "no value");
        }
        cfg.Redis.Password = opened[0].Value;
        options["ip"] = cfg.Redis.Host;
        options["port"] = std::to_string(cfg.Redis.Port);
        options["password"] = cfg.Redis.Password;
        client = std::make_unique<register_client::redisClient>();
    } else {
        const config::nacosConfig nacos = cfg.NacosRegister();
        options["scheme"] = "http";
        if (cfg.CenterIDC()) {
            options["ip"] = nacos.IP;
            options["port"] = std::to_string(nacos.Port);
        } else {
            options["ip"] = cfg.IdcAgent.IP;
            options["port"] = std::to_string(cfg.IdcAgent.Port);
        }
        options["user_name"] = nacos.Username;
        options["password"] = nacos.Password;
        options["namespace_id"] = nacos.NamesapceID;
        options["group_name"] = nacos.Group;
        options["log_path"] = cfg.Log.Path;
        client = std::make_unique<register_client::nacosClient>();
    }
    Error err = client->Init(options);
    if (err.failed()) {
        if (!redis) return svc::Errorf("%s sm.client.Init %s", kStartTag, err.c_str());
        log::Plain(kStartTag, "sm.client.Init failed", err);
        log::Warn(kStartTag, "sm.client.Init failed", err);
    } else {
        log::Info(kStartTag, "sm.client.Init successfully");
    }
    startCleaner(kCleanIntervalSeconds * 1000);
    return Error();
}

std::shared_ptr<serviceInstanceWrapper> serviceManagerWrapper::getServiceInstance(const std::string &key)
{
    std::lock_guard<std::mutex> g(serviceTableLock);
    auto it = serviceTable.find(key);
    if (it != serviceTable.end()) return it->second;
    auto inst = std::make_shared<serviceInstanceWrapper>();
    inst->timestamp = now();
    serviceTable[key] = inst;
    return inst;
}

void serviceManagerWrapper::updateServiceInstanceTimestamp(const std::string &key)
{
    std::lock_guard<std::mutex> g(serviceTableLock);
    auto it = serviceTable.find(key);
    if (it != serviceTable.end()) it->second->timestamp = now();
}

Error serviceManagerWrapper::registerOrUpdateServiceInstance(const std::string &cluster, const std::string &service,
                                                             const std::string &ip, int64_t port,
                                                             const register_client::Metadata &metadata)
{
    const std::string key = InstanceKey(cluster, service, ip);
    if (!client) return Error::New("no registration client");
    std::shared_ptr<serviceInstanceWrapper> inst = getServiceInstance(key);
    Error err;
    {
        std::lock_guard<std::mutex> g(inst->mu);
        if (inst->registered) {
            err = client->SendHeartbeat(cluster, service, ip, port, metadata);
            if (err.failed()) {
                log::Warnf("%s sm.client.SendHeartbeat failed %s, %s", kRegisterTag, key.c_str(), err.c_str());
            } else {
                err = client->UpdateMetadata(cluster, service, ip, port, metadata);
                if (err.failed())
                    log::Warnf("%s sm.client.UpdateMetadata failed %s, %s", kRegisterTag, key.c_str(), err.c_str());
            }
        } else {
            // A registration that failed is reported and tried again by the
            // instance's next request.
            err = client->RegisterInstance(cluster, service, ip, port, metadata);
            if (err.failed())
                log::Warnf("%s sm.client.registerService failed %s, %s", kRegisterTag, key.c_str(), err.c_str());
            else
                inst->registered = true;
        }
    }
    if (err.failed()) {
        log::Warnf("%s failed %s, %s", kRegisterTag, key.c_str(), err.c_str());
        return err;
    }
    updateServiceInstanceTimestamp(key);
    return Error();
}

std::vector<std::string> serviceManagerWrapper::cleanExpiredServiceInstances()
{
    std::vector<std::string> removed;
    const int64_t t = now();
    {
        std::lock_guard<std::mutex> g(serviceTableLock);
        for (auto it = serviceTable.begin(); it != serviceTable.end();) {
            if (it->second->timestamp + kInstanceForgetSeconds < t) {
                removed.push_back(it->first);
                it = serviceTable.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!removed.empty()) {
        std::string list = "[";
        for (size_t i = 0; i < removed.size(); ++i) list += (i ? " " : "") + removed[i];
        list += "]";
        log::Info("[HTTPAPIService]clean expired service", list);
    }
    return removed;
}

size_t serviceManagerWrapper::size() const
{
    std::lock_guard<std::mutex> g(serviceTableLock);
    return serviceTable.size();
}

bool serviceManagerWrapper::contains(const std::string &key) const
{
    std::lock_guard<std::mutex> g(serviceTableLock);
    return serviceTable.count(key) != 0;
}

void serviceManagerWrapper::startCleaner(int intervalMs)
{
    std::lock_guard<std::mutex> g(m_mu);
    if (m_cleaner.joinable()) return;
    m_stop = false;
    m_cleaner = std::thread([this, intervalMs] {
        std::unique_lock<std::mutex> lk(m_mu);
        while (!m_stop) {
            lk.unlock();
            cleanExpiredServiceInstances();
            lk.lock();
            m_cv.wait_for(lk, std::chrono::milliseconds(intervalMs), [this] { return m_stop; });
        }
    });
}

void serviceManagerWrapper::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
        m_cv.notify_all();
    }
    if (m_cleaner.joinable()) m_cleaner.join();
}

}  // namespace keld::api
