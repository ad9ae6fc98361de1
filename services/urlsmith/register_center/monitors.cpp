#include "urlsmith/register_center/monitors.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "log/log.h"

namespace urlsmith::register_center {

using svc::Error;

namespace {

std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// The decoded registration: every listed member a text (absent or null:
// empty); another type makes the whole record undecodable.
struct Fields {
    std::map<std::string, std::string> v;
    const std::string &operator[](const std::string &k) const
    {
        static const std::string empty;
        auto it = v.find(k);
        return it == v.end() ? empty : it->second;
    }
};

const std::vector<std::string> kBaseKeys = {"service_name", "idc_id",    "addr",     "addr_type",
                                            "lan_addr",     "local_http_ip", "local_http_port", "node_type",
                                            "operator",     "payload",   "service_id", "service_ip",
                                            "update_time"};

std::vector<std::string> portKeys(const std::string &kind)
{
    if (kind == "DUV") return {"tcp_port", "udp_port"};
    if (kind == "VODSERVE") return {"tolm_tcp_port", "wss_tcp_port", "ws_tcp_port"};
    if (kind == "DASH") return {"tcp_port", "tls_port"};
    if (kind == "FCAST") return {"tcp_port", "tls_port", "ws_tcp_port", "wss_tcp_port"};
    if (kind == "SOCKGATE") return {"tolm_tcp_port", "wss_tcp_port", "ws_tcp_port"};
    if (kind == "PLAYHUB") return {"tcp_port", "rtmp_tcp_port", "rtsp_tcp_port"};
    return {"tcp_port", "rtmp_port"};
}

Error parseMetadataByteValue(const std::string &metadata, const std::vector<std::string> &ports, Fields &out)
{
    nlohmann::json j = nlohmann::json::parse(metadata, nullptr, false);
    Error err;
    if (j.is_discarded() || !j.is_object()) err = Error::New("invalid character in registration");
    for (const auto *list : {&kBaseKeys, &ports}) {
        for (const auto &k : *list) {
            if (err.failed()) break;
            auto it = j.find(k);
            if (it == j.end() || it->is_null()) continue;
            if (!it->is_string()) {
                err = svc::Errorf("json: cannot unmarshal %s into member %s of type string", it->type_name(), k.c_str());
                break;
            }
            out.v[k] = it->get<std::string>();
        }
    }
    if (err.failed()) svc::log::Warnf("%s failed, %s", "parseMetadataByteValue", "invalid type");
    return err;
}

// A decimal integer text; 0 when it is not one.
int64_t lenientInt(const std::string &s)
{
    if (s.empty()) return 0;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || end == s.c_str() || *end != '\0') return 0;
    return v;
}

Error strictInt(const std::string &s, int64_t &out)
{
    char *end = nullptr;
    errno = 0;
    long long v = s.empty() ? 0 : std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || errno != 0 || *end != '\0' || std::isspace(static_cast<unsigned char>(s[0])))
        return svc::Errorf("strconv.Atoi: parsing \"%s\": invalid syntax", s.c_str());
    out = v;
    return Error();
}

double lenientFloat(const std::string &s)
{
    if (s.empty()) return 0;
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end != '\0') return 0;
    return v;
}

void parseMetadataBase(const Fields &f, DUVHostNode &n)
{
    n.AddrType = lenientInt(f["addr_type"]);
    n.NodeType = lenientInt(f["node_type"]);
    n.LanAddr = f["lan_addr"];
    n.Addr = f["addr"];
    n.Region = f["idc_id"];
    n.ServiceName = f["service_name"];
    n.Payload = lenientFloat(f["payload"]);
    n.HTTPAddr = f["local_http_ip"];
    n.HTTPPort = lenientInt(f["local_http_port"]);
    n.Operator = f["operator"];
}

const char *kEmptyTable = "duvTable is empty, service register failed";

}  // namespace

Error ParseHostRecord(const std::string &kindIn, const std::string &metadata, DUVHostNode &n)
{
    const std::string kind = upper(kindIn);
    Fields f;
    Error err = parseMetadataByteValue(metadata, portKeys(kind), f);
    if (err.failed()) {
        svc::log::Warnf("%s failed, serviceName %s, %s", "[sdmtsMonitor]parseValues", kind.c_str(), err.c_str());
        return err;
    }
    parseMetadataBase(f, n);
    if (kind == "VODSERVE") {
        n.TCPPort = lenientInt(f["tolm_tcp_port"]);
    } else if (kind == "DASH") {
        n.TCPPort = lenientInt(f["tcp_port"]);
        n.TLSPort = lenientInt(f["tls_port"]);
    } else if (kind == "FCAST") {
        n.TCPPort = lenientInt(f["tcp_port"]);
        n.TLSPort = lenientInt(f["tls_port"]);
        n.FLV.WSTCPPort = lenientInt(f["ws_tcp_port"]);
        n.FLV.WSSTCPPort = lenientInt(f["wss_tcp_port"]);
    } else if (kind == "SOCKGATE") {
        if (!f["ws_tcp_port"].empty()) {
            n.TCPPort = lenientInt(f["ws_tcp_port"]);
            n.TLSPort = lenientInt(f["wss_tcp_port"]);
        } else {
            n.TCPPort = n.TLSPort = lenientInt(f["wss_tcp_port"]);
        }
        n.WS.TOLMPort = lenientInt(f["tolm_tcp_port"]);
    } else if (kind == "PLAYHUB") {
        n.PLAYHUB.RTMPPort = lenientInt(f["rtmp_tcp_port"]);
        n.PLAYHUB.RTSPPort = lenientInt(f["rtsp_tcp_port"]);
    } else {
        n.TCPPort = lenientInt(f["tcp_port"]);
        n.DEVGATE.RTMPPort = lenientInt(f["rtmp_port"]);
    }
    return Error();
}

// ---- sdmtsMonitor ----

void sdmtsMonitor::LoadDUVStatus()
{
    const char *tag = "[sdmtsMonitor]LoadDUVStatus";
    std::vector<ServiceInstance> instances;
    Error err = client->FindInstances(serviceName, instances);
    if (err.failed()) {
        svc::log::Warnf("%s failed, serviceName %s, %s", tag, serviceName.c_str(), err.c_str());
        return;
    }
    std::map<std::string, HostTable> table;
    for (const auto &in : instances) {
        auto n = std::make_shared<DUVHostNode>();
        n->KeyName = in.ServiceKey;
        err = ParseHostRecord(serviceName, in.Metadata, *n);
        if (err.failed()) {
            svc::log::Warnf("%s failed, key %s, %s", tag, in.ServiceKey.c_str(), err.c_str());
            continue;
        }
        if (n->Region.empty()) n->Region = kCenterRegion;
        svc::log::Debug(tag, serviceName, n->Region, n->KeyName, n->Addr);
        table[n->Region][n->KeyName] = std::move(n);
    }
    std::unique_lock<std::shared_mutex> g(duvListLock);
    duvTable = std::move(table);
}

Error sdmtsMonitor::GetRegionDUVList(const std::string &regionIn, HostTable &out)
{
    std::shared_lock<std::shared_mutex> g(duvListLock);
    if (duvTable.empty()) return Error::New(kEmptyTable);
    const std::string region = regionIn.empty() ? kCenterRegion : regionIn;
    auto it = duvTable.find(region);
    if (it == duvTable.end()) return Error::New("region not find");
    out = it->second;
    return Error();
}

Error sdmtsMonitor::GetDUVByIP(const std::string &ip, HostPtr &out)
{
    const char *tag = "[sdmtsMonitor]GetDUVByIP";
    std::shared_lock<std::shared_mutex> g(duvListLock);
    if (duvTable.empty()) return Error::New(kEmptyTable);
    for (const auto &[region, hosts] : duvTable) {
        auto it = hosts.find(ip);
        if (it != hosts.end()) {
            out = it->second;
            svc::log::Debug(tag, "success,", ip);
            return Error();
        }
    }
    const std::string key = "PAAS:" + serviceName + ":" + ip;
    // On the request path: per-instance-key and Nacos registrations always
    // come here, so this is no warning.
    svc::log::Debugf("%s serviceNewKey %s not support, use key %s", tag, ip.c_str(), key.c_str());
    for (const auto &[region, hosts] : duvTable) {
        auto it = hosts.find(key);
        if (it != hosts.end()) {
            out = it->second;
            svc::log::Debug(tag, "success,", key);
            return Error();
        }
    }
    return svc::Errorf("serviceKey: %s not found", key.c_str());
}

Error sdmtsMonitor::GetAllRegions(std::vector<std::string> &out)
{
    std::shared_lock<std::shared_mutex> g(duvListLock);
    if (duvTable.empty()) return Error::New(kEmptyTable);
    out.clear();
    for (const auto &[region, hosts] : duvTable) out.push_back(region);
    return Error();
}

// ---- p2pDUVMonitor ----

void p2pDUVMonitor::LoadDUVStatus()
{
    const char *tag = "[p2pDUVMonitor]LoadDUVStatus";
    std::vector<ServiceInstance> instances;
    Error err = client->FindInstances(serviceName, instances);
    if (err.failed()) {
        svc::log::Warnf("%s failed, key %s, %s", tag, serviceName.c_str(), err.c_str());
        return;
    }
    struct Node {
        DUVHostNode n;
    };
    // region -> service_id -> nodes in the order received; the ids kept in
    // first-seen order so the merge is deterministic.
    std::map<std::string, std::vector<std::pair<std::string, std::vector<DUVHostNode>>>> groups;
    for (const auto &in : instances) {
        Fields f;
        err = parseMetadataByteValue(in.Metadata, portKeys("DUV"), f);
        if (err.failed()) {
            svc::log::Warnf("%s failed, %s", "[p2pDUVMonitor]parseValues", err.c_str());
            svc::log::Warnf("%s failed, key %s, %s", tag, in.ServiceKey.c_str(), err.c_str());
            continue;
        }
        DUVHostNode n;
        n.KeyName = in.ServiceKey;
        n.P2P.Addr.push_back({f["addr"], f["operator"]});
        if (f["lan_addr"] != f["addr"]) n.P2P.Addr.push_back({f["lan_addr"], f["operator"]});
        n.Region = f["idc_id"].empty() ? kCenterRegion : f["idc_id"];
        n.ServiceName = f["service_name"];
        n.AddrType = lenientInt(f["addr_type"]);
        n.P2P.UDPPort = lenientInt(f["udp_port"]);
        n.NodeType = lenientInt(f["node_type"]);
        n.Payload = lenientFloat(f["payload"]);
        auto &region = groups[n.Region];
        const std::string id = f["service_id"];
        auto g = std::find_if(region.begin(), region.end(), [&](const auto &p) { return p.first == id; });
        if (g == region.end()) region.push_back({id, {std::move(n)}});
        else g->second.push_back(std::move(n));
    }
    std::map<std::string, std::vector<HostPtr>> list;
    for (auto &[region, ids] : groups) {
        auto &out = list[region];
        for (auto &[id, nodes] : ids) {
            auto m = std::make_shared<DUVHostNode>();
            m->KeyName = id;
            m->Region = nodes.front().Region;
            m->ServiceName = nodes.front().ServiceName;
            m->NodeType = nodes.front().NodeType;
            m->Payload = nodes.front().Payload;
            m->P2P.UDPPort = nodes.front().P2P.UDPPort;
            m->AddrType = nodes.back().AddrType;
            for (const auto &n : nodes) m->P2P.Addr.insert(m->P2P.Addr.end(), n.P2P.Addr.begin(), n.P2P.Addr.end());
            svc::log::Debug(tag, region, id, m->P2P.Addr.size(), "addresses", m->P2P.UDPPort, m->Payload);
            // Before the first strictly heavier node: equal loads keep their order.
            auto pos = std::upper_bound(out.begin(), out.end(), m->Payload,
                                        [](double load, const HostPtr &h) { return load < h->Payload; });
            out.insert(pos, std::move(m));
        }
    }
    std::unique_lock<std::shared_mutex> g(duvListLock);
    duvList = std::move(list);
}

Error p2pDUVMonitor::GetRegionDUVListOrdered(const std::string &regionIn, std::vector<HostPtr> &out)
{
    std::shared_lock<std::shared_mutex> g(duvListLock);
    if (duvList.empty()) return Error::New(kEmptyTable);
    const std::string region = regionIn.empty() ? kCenterRegion : regionIn;
    auto it = duvList.find(region);
    if (it == duvList.end()) return Error::New("region not find");
    out = it->second;
    return Error();
}

Error p2pDUVMonitor::GetRegionDUVList(const std::string &region, HostTable &out)
{
    std::vector<HostPtr> ordered;
    Error err = GetRegionDUVListOrdered(region, ordered);
    if (err.failed()) return err;
    out.clear();
    for (const auto &h : ordered) out[h->KeyName] = h;
    return Error();
}

Error p2pDUVMonitor::GetDUVByIP(const std::string &, HostPtr &) { return Error::New("not support"); }

Error p2pDUVMonitor::GetAllRegions(std::vector<std::string> &out)
{
    std::shared_lock<std::shared_mutex> g(duvListLock);
    if (duvList.empty()) return Error::New(kEmptyTable);
    out.clear();
    for (const auto &[region, hosts] : duvList) out.push_back(region);
    return Error();
}

// ---- thirdDUVMonitor ----

Error thirdDUVMonitor::GetDUVByIP(const std::string &ip, HostPtr &out)
{
    const char *tag = "[thirdDUVMonitor]GetDUVByIP";
    const std::string kind = "GBSIGNAL:" + upper(m_protocol);
    ServiceInstance in;
    Error err = m_client->FindInstanceByIP(kind, ip, in);
    if (err.failed()) {
        svc::log::Warnf("%s failed, serviceName %s duvIP %s, %s", tag, kind.c_str(), ip.c_str(), err.c_str());
        return err;
    }
    Fields f;
    err = parseMetadataByteValue(in.Metadata, {"tcp_port", "rtmp_port"}, f);
    if (err.failed()) {
        svc::log::Warnf("%s failed, key %s, %s", tag, in.ServiceKey.c_str(), err.c_str());
        return err;
    }
    if (f["lan_addr"] != ip) {
        err = Error::New("invalid duv ip");
        svc::log::Warnf("%s failed, key %s lanAddr %s duvIP %s, %s", tag, in.ServiceKey.c_str(), f["lan_addr"].c_str(),
                        ip.c_str(), err.c_str());
        return err;
    }
    auto n = std::make_shared<DUVHostNode>();
    if ((err = strictInt(f["tcp_port"], n->TCPPort)).failed() ||
        (err = strictInt(f["local_http_port"], n->HTTPPort)).failed()) {
        svc::log::Warnf("%s failed, key %s, %s", tag, in.ServiceKey.c_str(), err.c_str());
        return err;
    }
    n->Addr = f["addr"];
    n->LanAddr = ip;
    n->HTTPAddr = f["local_http_ip"];
    svc::log::Debug(tag, in.ServiceKey, ip, n->TCPPort, n->HTTPAddr, n->HTTPPort);
    out = std::move(n);
    return Error();
}

// ---- RegisterCenterWrapper ----

RegisterCenterWrapper &GetRegisterCenter()
{
    static RegisterCenterWrapper *w = new RegisterCenterWrapper();  // lives until the process ends
    return *w;
}

RegisterCenterWrapper::~RegisterCenterWrapper() { Stop(); }

void RegisterCenterWrapper::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
    }
    m_cv.notify_all();
    for (auto &t : m_tasks)
        if (t.joinable()) t.join();
    m_tasks.clear();
}

Error RegisterCenterWrapper::Init(bool localMode, std::shared_ptr<svc::database::RedisPool> pool,
                                  std::shared_ptr<RegisterClientInterface> centre, const Options &centreOptions)
{
    const char *tag = "[RegisterCenterWrapper]Init";
    std::shared_ptr<RegisterClientInterface> client;
    Options options;
    if (localMode) {
        client = std::make_shared<redisClient>(std::move(pool));
    } else {
        client = std::move(centre);
        options = centreOptions;
        if (!client) return Error::New("no register centre client");
    }
    Error err = client->Init(options);
    if (err.failed()) {
        svc::log::Error(tag, " register client init ", err);
        return err;
    }
    m_client = std::move(client);
    svc::log::Info(tag, "register client init", "successfully");
    return Error();
}

void RegisterCenterWrapper::StartLoadDUV(const std::string &kind)
{
    std::shared_ptr<DUVMonitorInterface> m;
    if (kind == "DUV") m = std::make_shared<p2pDUVMonitor>(kind, m_client);
    else m = std::make_shared<sdmtsMonitor>(kind, m_client);
    monitorTable[kind] = m;
    svc::log::Info("[RegisterCenterWrapper]StartLoadDUV", kind);
    // The first load runs here, before the API opens, so that the first
    // requests find the servers registered at start.
    auto next = std::chrono::steady_clock::now() + m_period;
    m->LoadDUVStatus();
    m_tasks.emplace_back([this, m, next]() mutable {
        for (;;) {
            {
                std::unique_lock<std::mutex> g(m_mu);
                // A load longer than the period starts the next one at once.
                if (m_cv.wait_until(g, next, [this] { return m_stop; })) return;
            }
            next = std::chrono::steady_clock::now() + m_period;
            m->LoadDUVStatus();
        }
    });
}

void RegisterCenterWrapper::LoadAllNowForTest()
{
    for (auto &[kind, m] : monitorTable) m->LoadDUVStatus();
}

Error RegisterCenterWrapper::GetRegionDUVList(const std::string &region, const std::string &kind, HostTable &out)
{
    const char *tag = "[RegisterCenterWrapper]GetRegionDUVList";
    auto it = monitorTable.find(kind);
    if (it == monitorTable.end()) {
        Error err = svc::Errorf("%s service not found", kind.c_str());
        svc::log::Warn(tag, "failed,", err);
        return err;
    }
    Error err = it->second->GetRegionDUVList(region, out);
    if (err.failed()) svc::log::Warn(tag, "GetRegionDUVList failed,", kind, err);
    return err;
}

Error RegisterCenterWrapper::GetDUV(const std::string &ip, const std::string &, const std::string &kind,
                                    const std::string &accessProtocol, HostPtr &out)
{
    const char *tag = "[RegisterCenterWrapper]GetDUV";
    Error err;
    if (kind.size() >= 2) {
        auto it = monitorTable.find(kind);
        if (it == monitorTable.end()) err = svc::Errorf("%s service not found", kind.c_str());
        else err = it->second->GetDUVByIP(ip, out);
    } else {
        err = thirdDUVMonitor(accessProtocol, m_client).GetDUVByIP(ip, out);
    }
    if (err.failed()) svc::log::Warn(tag, "failed,", kind, ip, err);
    return err;
}

Error RegisterCenterWrapper::GetRegionList(const std::string &kind, std::vector<std::string> &out)
{
    const char *tag = "[RegisterCenterWrapper]GetRegionList";
    auto it = monitorTable.find(kind);
    if (it == monitorTable.end()) {
        Error err = svc::Errorf("%s service not found", kind.c_str());
        svc::log::Warn(tag, "failed,", err);
        return err;
    }
    Error err = it->second->GetAllRegions(out);
    if (err.failed()) svc::log::Warn(tag, "GetAllRegions failed", kind, err);
    return err;
}

}  // namespace urlsmith::register_center
