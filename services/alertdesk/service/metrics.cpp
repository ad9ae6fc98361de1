#include "alertdesk/service/metrics.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "config/namespace_handlers.h"
#include "log/log.h"
#include "utils/http_request.h"

namespace alertdesk::service {

using svc::Error;

Error collectionConfig::UpdateConifg(const std::string &key, const std::string &value)
{
    svc::log::Debug("[collectionConfig] updateConifg", key, value);
    int64_t v = 0;
    Error err = svc::config::ParseInt64(value, v);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s, %s, %s", "[collectionConfig] updateConifg", key.c_str(), value.c_str(),
                        err.c_str());
        return err;
    }
    std::unique_lock<std::shared_mutex> g(m_lock);
    if (key == "listening_port") collectorListeningPort = v;
    else collectionIntervalTable[key] = v;
    return Error();
}

int64_t collectionConfig::getListeningPort() const
{
    std::shared_lock<std::shared_mutex> g(m_lock);
    return collectorListeningPort;
}

int64_t collectionConfig::getInterval(const std::string &metric) const
{
    std::shared_lock<std::shared_mutex> g(m_lock);
    auto it = collectionIntervalTable.find(metric);
    if (it == collectionIntervalTable.end()) {
        svc::log::Info("[collectionConfig] getInterval", metric, "does not exists");
        return 60;
    }
    return it->second;
}

collectionConfig &GetCollectionConfig()
{
    static collectionConfig *c = new collectionConfig();
    return *c;
}

collectionItem::collectionItem(std::string m) : metric(std::move(m)) {}

collectionItem::~collectionItem() { Stop(); }

void collectionItem::start(const std::string &listening_ip)
{
    endpoint = "ALERTDESK-" + listening_ip;
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = false;
    }
    m_task = std::thread([this] {
        for (;;) {
            int64_t s = GetCollectionConfig().getInterval(metric);
            if (s < 1) s = 1;
            step = s;
            {
                std::unique_lock<std::mutex> g(m_mu);
                if (m_cv.wait_for(g, std::chrono::seconds(s), [this] { return m_stop; })) return;
            }
            Error err = doReport();
            if (err.failed()) svc::log::Debug("[collectionItem] start doreport fail, err:", err);
        }
    });
}

void collectionItem::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_task.joinable()) m_task.join();
}

Error collectionItem::doReport()
{
    const uint32_t n = value.exchange(0);
    nlohmann::ordered_json sample;
    sample["metric"] = metric;
    sample["endpoint"] = endpoint;
    sample["tags"] = tags;
    sample["value"] = n;
    sample["timestamp"] = (int64_t)time(nullptr);
    sample["step"] = step.load();
    std::string body;
    try {
        body = nlohmann::ordered_json::array({sample}).dump();
    } catch (const std::exception &e) {
        svc::log::Warnf("%s %s failed, %s", "[collectionItem] report", metric.c_str(), e.what());
        return Error::New(e.what());
    }
    svc::utils::HTTPClient cli;
    cli.SetConnectTimeout(3);
    cli.SetResponseTimeout(30);
    const std::string url =
        svc::Sprintf("http://127.0.0.1:%lld/api/collector/push", (long long)GetCollectionConfig().getListeningPort());
    svc::utils::HTTPResult r = cli.Do("POST", url, nullptr, &body);
    if (r.err.failed()) return r.err;
    nlohmann::json reply = nlohmann::json::parse(r.body, nullptr, false);
    if (!reply.is_object() || (reply.contains("err") && !reply["err"].is_string())) {
        svc::log::Warnf("%s %s failed, %s", "[collectionItem] report", metric.c_str(), "invalid reply");
        return Error::New("invalid collector reply");
    }
    const std::string e = reply.value("err", std::string());
    if (e.empty()) {
        svc::log::Debugf("[collectionItem] report %s, status %d", metric.c_str(), r.status);
        return Error();
    }
    svc::log::Warnf("%s %s failed, %s", "[collectionItem] report", metric.c_str(), e.c_str());
    return Error::New(e);
}

collectionItem &AlarmsReceived()
{
    static collectionItem *i = new collectionItem(kMetricAlarmsReceived);
    return *i;
}

collectionItem &DatabaseFailures()
{
    static collectionItem *i = new collectionItem(kMetricDatabaseFailures);
    return *i;
}

}  // namespace alertdesk::service
