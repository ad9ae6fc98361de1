#include "rotaplan/service/recorder/nodes.h"

#include <cctype>

#include "http_client/http_client.h"
#include "jsonint/json_int.h"
#include "log/log.h"
#include "rotaplan/config/config.h"

namespace rotaplan::recorder {

using nlohmann::json;
using svc::Error;

namespace {

struct Stamp {
    uint64_t seconds = 0, millis = 0;
    bool operator<(const Stamp &o) const { return seconds != o.seconds ? seconds < o.seconds : millis < o.millis; }
    bool operator==(const Stamp &o) const { return seconds == o.seconds && millis == o.millis; }
};

bool parseStamp(const std::string &s, Stamp &out)
{
    if (s.size() < 15 || s.size() > 17) return false;
    for (char c : s)
        if (!std::isdigit((unsigned char)c)) return false;
    out.seconds = std::stoull(s.substr(0, 14));
    out.millis = std::stoull(s.substr(14));
    return true;
}

std::string str(const json &j, const char *k)
{
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t num(const json &j, const char *k)
{
    auto it = j.find(k);
    return it != j.end() ? qorv::JsonInt<int64_t>(*it).value_or(0) : 0;
}

Error call(const std::string &addr, const char *path, const nlohmann::ordered_json &body, json &reply)
{
    config::ServiceConfig &c = config::GetConfig();
    svc::http_client::HTTPClient cli;
    cli.keys = &c.JWTKeyInterface;
    cli.issuer = kNodeCallIssuer;
    {
        std::shared_lock<std::shared_mutex> g(c.lock);
        cli.useHTTPS = !c.APIService.CertPath.empty();
    }
    const std::string url = "http://" + addr + path;
    svc::http_client::RequestResult r = cli.DoRequest("POST", url, nullptr, body, &reply);
    if (r.err.failed()) {
        svc::log::Warnf("%s failed, url %s, %s", "[recorder]doHTTPRequest", url.c_str(), r.err.c_str());
        return r.err;
    }
    if (!reply.is_object()) return Error::New("invalid reply");
    return Error();
}

Error expectSuccess(const json &reply)
{
    const int64_t code = num(reply, "code");
    if (code != 1000) return svc::Errorf("archivist return %lld-%s", (long long)code, str(reply, "msg").c_str());
    return Error();
}

nlohmann::ordered_json channelsJSON(const std::vector<DeviceChannel> &channels)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto &c : channels)
        list.push_back({{"device_id", c.device_id}, {"channel_id", c.channel_id}, {"exists", c.exists}});
    return {{"channels", list}};
}

}  // namespace

std::vector<std::string> filterUnexpiredAndDeadArchivist(const std::vector<std::string> &keys)
{
    std::map<std::string, std::pair<Stamp, std::string>> newest;
    for (const auto &k : keys) {
        if (k.rfind(kRecorderKeyPrefix, 0) != 0) continue;
        const std::string rest = k.substr(strlen(kRecorderKeyPrefix));
        const size_t dash = rest.rfind('-');
        if (dash == std::string::npos || dash == 0) continue;
        Stamp s;
        if (!parseStamp(rest.substr(dash + 1), s)) continue;
        const std::string node = rest.substr(0, dash);
        auto it = newest.find(node);
        if (it == newest.end() || it->second.first < s || it->second.first == s) newest[node] = {s, k};
    }
    std::vector<std::string> out;
    for (auto &n : newest) out.push_back(n.second.second);
    return out;
}

bool ArchivistMonitor::doLoadArchivistStatus(svc::database::RedisPool &pool, NodeTable &out)
{
    out.clear();
    svc::database::RedisConn conn = pool.Get();
    Error err = conn.Do({"SELECT", "0"});
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", "[recorder]doLoadArchivistStatus", err.c_str());
        return false;
    }
    std::vector<std::string> keys;
    std::string cursor = "0";
    bool first = true;
    while (first || cursor != "0") {
        if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        first = false;
        svc::database::RedisReply reply;
        err = conn.Do({"SCAN", cursor, "MATCH", std::string(kRecorderKeyPrefix) + "*", "COUNT", "10000"}, reply);
        if (err.failed()) {
            svc::log::Warnf("%s failed, %s", "[recorder]doLoadArchivistStatus", err.c_str());
            return false;
        }
        if (reply.IsNil()) {
            svc::log::Warnf("%s failed, redis scan result nil", "[recorder]doLoadArchivistStatus");
            return false;
        }
        if (reply.type != svc::database::RedisReply::kArray || reply.elements.size() < 2) {
            svc::log::Warnf("%s failed, redis scan result error", "[recorder]doLoadArchivistStatus");
            return false;
        }
        if (reply.elements[0].String(cursor).failed()) break;
        for (auto &e : reply.elements[1].elements) {
            std::string k;
            if (e.String(k).ok()) keys.push_back(k);
        }
    }
    for (const auto &key : filterUnexpiredAndDeadArchivist(keys)) {
        svc::database::RedisReply v;
        err = conn.Do({"GET", key}, v);
        if (err.failed()) {
            svc::log::Warnf("%s GET failed, %s, %s", "[recorder]doLoadArchivistStatus", key.c_str(), err.c_str());
            return false;
        }
        // Expired since the SCAN: that node is simply not in this snapshot.
        if (v.IsNil()) continue;
        json j = json::parse(v.str, nullptr, false);
        if (!j.is_object()) {
            svc::log::Warnf("%s Unmarshal failed, %s, %s", "[recorder]doLoadArchivistStatus", key.c_str(), "invalid json");
            return false;
        }
        auto n = std::make_shared<archivistHostNode>();
        n->keyName = key;
        n->internalAddr = str(j, "internal_addr");
        n->internalPort = num(j, "internal_port");
        n->externalAddr = str(j, "external_addr");
        n->externalPort = num(j, "external_port");
        n->idcID = str(j, "idc_id");
        n->payload = num(j, "payload");
        n->max = num(j, "max");
        n->addr = n->internalAddr + ":" + std::to_string(n->internalPort);
        svc::log::Debugf("[recorder]doLoadArchivistStatus %s payload %lld max %lld", n->addr.c_str(),
                         (long long)n->payload, (long long)n->max);
        out[key] = n;
    }
    return true;
}

void ArchivistMonitor::Start(std::shared_ptr<svc::database::RedisPool> pool, std::function<void(NodeTable)> callback,
                             std::chrono::milliseconds period)
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = false;
    }
    m_task = std::thread([this, pool, callback, period] {
        svc::log::Info("start to load archivist from register center");
        for (;;) {
            NodeTable t;
            if (doLoadArchivistStatus(*pool, t)) callback(std::move(t));
            std::unique_lock<std::mutex> g(m_mu);
            if (m_cv.wait_for(g, period, [this] { return m_stop; })) return;
        }
    });
}

void ArchivistMonitor::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_task.joinable() && m_task.get_id() != std::this_thread::get_id()) m_task.join();
}

namespace ArchivistClient {

Error StartRecordPlan(const std::string &addr, const std::vector<RecordPlan> &plans)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto &p : plans) list.push_back(PlanJSON(p));
    json reply;
    Error err = call(addr, "/v1/paas/archivist/recordings/start", {{"channels", list}}, reply);
    return err.failed() ? err : expectSuccess(reply);
}

Error StopRecordPlan(const std::string &addr, const std::vector<DeviceChannel> &channels)
{
    json reply;
    Error err = call(addr, "/v1/paas/archivist/recordings/stop", channelsJSON(channels), reply);
    return err.failed() ? err : expectSuccess(reply);
}

Error CheckRecordPlanIsExists(const std::string &addr, std::vector<DeviceChannel> &channels)
{
    json reply;
    Error err = call(addr, "/v1/paas/archivist/recordings/check_tasks_exists", channelsJSON(channels), reply);
    if (err.failed()) return err;
    err = expectSuccess(reply);
    if (err.failed()) return err;
    std::map<std::string, bool> got;
    auto d = reply.find("data");
    if (d != reply.end() && d->is_object() && d->contains("channels") && (*d)["channels"].is_array())
        for (const auto &e : (*d)["channels"])
            if (e.is_object())
            {
                auto ex = e.find("exists");
                got[str(e, "device_id") + "-" + std::to_string(num(e, "channel_id"))] =
                    ex != e.end() && ex->is_boolean() && ex->get<bool>();
            }
    for (auto &c : channels) {
        auto it = got.find(c.device_id + "-" + std::to_string(c.channel_id));
        c.exists = it != got.end() && it->second;
    }
    return Error();
}

Error SpliceDeviceRecordStart(const std::string &addr, const nlohmann::ordered_json &params, json &reply)
{
    return call(addr, "/v1/paas/archivist/splice/device_record/start", params, reply);
}

Error SpliceDeviceRecordDelete(const std::string &addr, const std::string &task_id, json &reply)
{
    return call(addr, "/v1/paas/archivist/splice/delete", {{"task_id", task_id}}, reply);
}

}  // namespace ArchivistClient

}  // namespace rotaplan::recorder
