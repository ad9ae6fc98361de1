#include "fleetreg/core/service_monitor.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <nlohmann/json.hpp>

#include "fleetreg/core/error_code.h"
#include "fleetreg/core/store.h"
#include "log/log.h"

namespace fleetreg {

namespace log = svc::log;
using svc::Error;
using svc::database::SqlArg;
using svc::database::SqlRows;

namespace {

std::string upper(std::string s)
{
    for (char &c : s) c = (char)std::toupper((unsigned char)c);
    return s;
}

bool containsNoCase(const std::string &hay, const std::string &needle)
{
    return upper(hay).find(upper(needle)) != std::string::npos;
}

bool toInt(const std::string &s, int64_t &out)
{
    if (s.empty()) return false;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size()) return false;
    for (size_t k = i; k < s.size(); ++k)
        if (!std::isdigit((unsigned char)s[k])) return false;
    if (s.size() - i > 18) return false;
    out = std::strtoll(s.c_str(), nullptr, 10);
    return true;
}

// "YYYY-MM-DD hh:mm:ss" with an optional fraction, local time.
bool toTime(const std::string &s, int64_t &out)
{
    struct tm tm {};
    const char *end = strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (end == nullptr) return false;
    if (*end == '.') {
        ++end;
        if (!std::isdigit((unsigned char)*end)) return false;
        while (std::isdigit((unsigned char)*end)) ++end;
    }
    if (*end != '\0') return false;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == (time_t)-1) return false;
    out = (int64_t)t;
    return true;
}

std::string aliasOf(const std::string &proto)
{
    if (proto == "DahuaIPDirect" || proto == "JoywareIPDirect") return "Dahua";
    return proto;
}

std::string nowText()
{
    time_t t = time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

const std::vector<std::string> &ServiceMonitor::ServiceKeyPrefixes()
{
    static const std::vector<std::string> prefixes = [] {
        std::vector<std::string> out;
        // Access controllers and grid devices are assigned, searched through
        // and (controllers) migrated like the others, so their gateways'
        // records are read too; without them every controller would stay
        // unassigned and every grid device add would find no gateway.
        for (const char *code : {"Onvif", "QuanLoXDQIPDirect", "QuanLoNvxLite", "T28181", "QuanLoNvxPro",
                                 "GBCascadePlatform", "AccessCtrl", "GDW517Grid"}) {
            for (const auto &e : AccessProtocols()) {
                if (e.Code != code) continue;
                std::string key = svc::Sprintf(e.KeyPattern.c_str(), upper(code).c_str());
                out.push_back(key.substr(0, key.rfind(':') + 1));
            }
        }
        return out;
    }();
    return prefixes;
}

bool ServerNameOfKey(const std::string &key, const std::string &localHttpPort, std::string &name)
{
    std::string k = key;
    size_t p = k.find("DAHUAIPDIRECT");
    if (p != std::string::npos) k.replace(p, 13, "DAHUA");
    const bool dahua = k.find("DAHUA") != std::string::npos;
    if (!dahua && k.find("ONVIF") == std::string::npos) {
        name = k;
        return true;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t c = k.find(':', start);
        parts.push_back(k.substr(start, c == std::string::npos ? std::string::npos : c - start));
        if (c == std::string::npos) break;
        start = c + 1;
    }
    if (parts.size() != 4) return false;
    name = svc::Sprintf("%s:%s%s:%s:%s", parts[0].c_str(), parts[1].c_str(), dahua ? "Dahua" : "Onvif",
                        parts[3].c_str(), localHttpPort.c_str());
    return true;
}

bool ParseServerInfo(const std::string &key, const std::string &value, AccessServerInfo &out, std::string &why)
{
    nlohmann::json j = nlohmann::json::parse(value, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        why = "not a JSON object";
        return false;
    }
    auto text = [&](const char *k) -> std::string {
        auto it = j.find(k);
        return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
    };
    AccessServerInfo s;
    const std::string localPort = text("local_http_port");
    if (!ServerNameOfKey(key, localPort, s.ServerName)) {
        why = "onvif key invalid";
        return false;
    }
    s.IdcId = text("idc_id");
    if (s.IdcId.empty()) s.IdcId = "CENTER";
    s.InnerOnlineIP = text("inner_online_ip");
    s.OnlineIP = text("addr");
    s.AccessProtocol = text("accesss_protocol");
    s.LocalHTTPIP = text("local_http_ip");
    s.SIPServerID = text("sip_server_id");
    s.SIPServerDomain = text("sip_server_domain");
    if (!toInt(text("online_port"), s.OnlinePort)) {
        why = "convert onlinePort:" + text("online_port");
        return false;
    }
    if (!toInt(localPort, s.LocalHTTPPort)) {
        why = "convert LocalHTTPPort:" + localPort;
        return false;
    }
    if (!toInt(text("payload_device"), s.payloadDevice)) {
        why = "convert PayloadDevice:" + text("payload_device");
        return false;
    }
    if (!toTime(text("update_time"), s.updateTime)) {
        why = "convert UpdateTime:" + text("update_time");
        return false;
    }
    out = std::move(s);
    return true;
}

ServiceMonitor::~ServiceMonitor() { Stop(); }

void ServiceMonitor::Start(std::shared_ptr<svc::database::RedisPool> pool, std::shared_ptr<store::Store> store,
                           bool recordMigration, std::chrono::milliseconds interval)
{
    Stop();
    m_pool = std::move(pool);
    m_store = std::move(store);
    m_recordMigration = recordMigration;
    m_interval = interval;
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        m_living = std::make_shared<const LivingServiceMap>();
    }
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = false;
    }
    log::Debug("[ServiceMonitor] prefixes", ServiceKeyPrefixes().size());
    m_thread = std::thread([this] { run(); });
}

void ServiceMonitor::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void ServiceMonitor::run()
{
    while (true) {
        RefreshOnce();
        std::unique_lock<std::mutex> g(m_mu);
        if (m_cv.wait_for(g, m_interval, [this] { return m_stop; })) return;
    }
}

void ServiceMonitor::RefreshOnce()
{
    auto table = std::make_shared<LivingServiceMap>();
    if (m_pool) {
        svc::database::RedisConn conn = m_pool->Get();
        if (conn.Err().failed()) {
            log::Warnf("%s get connection failed, %s", "[ServiceMonitor]loadServiceList", conn.Err().c_str());
        } else {
            loadServiceList(conn, "PAAS:GBSIGNAL:*", *table);
            loadServiceList(conn, "PAAS:FEDERATOR:*", *table);
        }
    }
    {
        std::unique_lock<std::shared_mutex> g(m_lock);
        m_living = table;
    }
    if (m_recordMigration) saveNeedMigrationServicesToDatabase(*table);
    log::Infof("[ServiceMonitor]Start AccessServer Total:%zu", table->size());
    m_cycles.fetch_add(1);
}

void ServiceMonitor::loadServiceList(svc::database::RedisConn &conn, const std::string &pattern,
                                     LivingServiceMap &table)
{
    const char *tag = "[ServiceMonitor]loadServiceList";
    Error err = conn.Do({"SELECT", "0"});
    if (err.failed()) {
        log::Warnf("%s SELECT index failed. err:%s", tag, err.c_str());
        return;
    }
    std::vector<std::string> keys;
    std::string cursor = "0";
    // A cursor that never returns to "0" (a broken server) must not hold the
    // cycle for ever; a million keys is far beyond any fleet.
    for (int page = 0; page < 100000; ++page) {
        svc::database::RedisReply r;
        err = conn.Do({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"}, r);
        if (err.failed()) {
            log::Warnf("%s scan pattern:%s err:%s", tag, pattern.c_str(), err.c_str());
            return;
        }
        if (r.type != svc::database::RedisReply::kArray || r.elements.size() != 2) {
            log::Warnf("%s scan pattern:%s,len(results) == %zu", tag, pattern.c_str(), r.elements.size());
            return;
        }
        if (r.elements[0].type != svc::database::RedisReply::kString ||
            r.elements[1].type != svc::database::RedisReply::kArray) {
            log::Warnf("%s scan pattern:%s,results Type", tag, pattern.c_str());
            return;
        }
        for (const auto &k : r.elements[1].elements)
            if (k.type == svc::database::RedisReply::kString) keys.push_back(k.str);
        cursor = r.elements[0].str;
        if (cursor == "0") break;
        if (m_pause.count() > 0) std::this_thread::sleep_for(m_pause);
    }
    log::Debugf("%s pattern:%s cursor == 0", tag, pattern.c_str());
    for (const std::string &key : keys) {
        bool monitored = false;
        for (const auto &p : ServiceKeyPrefixes())
            if (key.compare(0, p.size(), p) == 0) monitored = true;
        if (!monitored) continue;
        if (m_pause.count() > 0) std::this_thread::sleep_for(m_pause);
        svc::database::RedisReply v;
        err = conn.Do({"GET", key}, v);
        if (err.failed() || v.type != svc::database::RedisReply::kString) {
            log::Warnf("%s key:%s GET err:%s", "[ServiceMonitor]loadOneService", key.c_str(),
                       err.failed() ? err.c_str() : "no value");
            continue;
        }
        AccessServerInfo info;
        std::string why;
        if (!ParseServerInfo(key, v.str, info, why)) {
            log::Warnf("%s key:%s %s", "[ServiceMonitor]loadOneService", key.c_str(), why.c_str());
            continue;
        }
        log::Debugf("%s added svr:%s", tag, info.ServerName.c_str());
        std::string name = info.ServerName;
        table[name] = std::move(info);
    }
}

void ServiceMonitor::saveNeedMigrationServicesToDatabase(const LivingServiceMap &table)
{
    if (!m_store) return;
    const char *tag = "[ServiceMonitor]saveNeedMigrationServicesToDatabase";
    for (const auto &[name, s] : table) {
        bool migratable = false;
        for (const auto &e : AccessProtocols())
            if (e.Migratable && containsNoCase(name, aliasOf(e.Code))) migratable = true;
        if (!migratable) continue;
        // One statement: a row per server name, refreshed when present.
        Error err = m_store->db().Exec(
            "INSERT INTO fleetreg_data_migration_service (server_name, access_protocol, online_ip, online_port,"
            " local_http_ip, local_http_port, sip_server_id, sip_server_domain, payload_device, migrate_status,"
            " update_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'not_need_migrate', ?) ON DUPLICATE KEY UPDATE"
            " access_protocol = VALUES(access_protocol), online_ip = VALUES(online_ip),"
            " online_port = VALUES(online_port), local_http_ip = VALUES(local_http_ip),"
            " local_http_port = VALUES(local_http_port), sip_server_id = VALUES(sip_server_id),"
            " sip_server_domain = VALUES(sip_server_domain), payload_device = VALUES(payload_device),"
            " migrate_status = 'not_need_migrate', update_time = VALUES(update_time)",
            {SqlArg(name), SqlArg(s.AccessProtocol), SqlArg(s.OnlineIP), SqlArg(s.OnlinePort),
             SqlArg(s.LocalHTTPIP), SqlArg(s.LocalHTTPPort), SqlArg(s.SIPServerID), SqlArg(s.SIPServerDomain),
             SqlArg(s.payloadDevice), SqlArg(nowText())});
        if (err.failed()) log::Warnf("%s service:%s,update fail:%s", tag, name.c_str(), err.c_str());
    }
}

Error ServiceMonitor::GetMinPayloadGBSIGNAL(const std::string &accessProtocol, AccessServerInfo &out) const
{
    std::string proto = aliasOf(accessProtocol);
    if (proto.empty()) proto = kProtoT28181;
    std::shared_ptr<const LivingServiceMap> table;
    {
        std::shared_lock<std::shared_mutex> g(m_lock);
        table = m_living;
    }
    const AccessServerInfo *best = nullptr;
    for (const auto &[name, s] : *table) {
        if (!containsNoCase(name, proto)) continue;
        if (best == nullptr || s.payloadDevice <= best->payloadDevice) best = &s;
    }
    if (best == nullptr) {
        log::Warnf("%s access proto:%s unavailable server", "[ServiceMonitor]GetMinPayloadGBSIGNAL", proto.c_str());
        return Error::New("unavailable server");
    }
    out = *best;
    return Error();
}

Error ServiceMonitor::GetGbsignalByIdcId(const std::string &accessProtocol, const std::string &idcId,
                                         AccessServerInfo &out) const
{
    std::vector<AccessServerInfo> list = GetServiceList(accessProtocol);
    if (list.empty()) return svc::Errorf("access service:%s none at all", accessProtocol.c_str());
    const std::string idc = idcId.empty() ? "CENTER" : idcId;
    for (auto &s : list) {
        if (s.IdcId == idc) {
            out = s;
            return Error();
        }
    }
    return svc::Errorf("no matching service exists,%s", idc.c_str());
}

Error ServiceMonitor::GetServerLanAddr(const std::string &, const std::string &serverName, std::string &ip,
                                       int64_t &port) const
{
    std::shared_lock<std::shared_mutex> g(m_lock);
    auto it = m_living->find(serverName);
    if (it == m_living->end()) return Error::New("svrName:not found");
    ip = it->second.LocalHTTPIP;
    port = it->second.LocalHTTPPort;
    return Error();
}

std::vector<AccessServerInfo> ServiceMonitor::GetServiceList(const std::string &accessProtocol) const
{
    const std::string proto = aliasOf(accessProtocol);
    std::vector<AccessServerInfo> out;
    std::shared_lock<std::shared_mutex> g(m_lock);
    for (const auto &[name, s] : *m_living)
        if (containsNoCase(name, proto)) out.push_back(s);
    return out;
}

bool ServiceMonitor::RenameSipServer(const std::string &serverName, const std::string &newId,
                                     const std::string &newDomain, std::string &oldDomain)
{
    std::unique_lock<std::shared_mutex> g(m_lock);
    auto it = m_living->find(serverName);
    if (it == m_living->end()) return false;
    auto copy = std::make_shared<LivingServiceMap>(*m_living);
    AccessServerInfo &s = (*copy)[serverName];
    oldDomain = s.SIPServerDomain;
    s.SIPServerID = newId;
    if (!newDomain.empty()) s.SIPServerDomain = newDomain;
    m_living = copy;
    return true;
}

void ServiceMonitor::RestoreSipServer(const std::string &serverName, const std::string &renamedTo,
                                      const std::string &id, const std::string &domain)
{
    std::unique_lock<std::shared_mutex> g(m_lock);
    auto it = m_living->find(serverName);
    if (it == m_living->end() || it->second.SIPServerID != renamedTo) return;
    auto copy = std::make_shared<LivingServiceMap>(*m_living);
    AccessServerInfo &s = (*copy)[serverName];
    s.SIPServerID = id;
    s.SIPServerDomain = domain;
    m_living = copy;
}

}  // namespace fleetreg
