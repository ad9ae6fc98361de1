#include "urlsmith/stream_cache/stream_cache.h"

#include <ctime>

#include "log/log.h"
#include "utils/json_fields.h"

namespace urlsmith::stream_cache {

using svc::Error;
using svc::database::RedisConn;
using svc::database::RedisReply;

nlohmann::ordered_json StreamMetadata::ToJSON() const
{
    return {{"service_name", ServiceName},
            {"idc_id", IDCID},
            {"addr", Addr},
            {"lan_addr", LanAddr},
            {"http_ip", HTTPIP},
            {"http_port", HTTPPort},
            {"add_time", AddTime},
            {"update_time", UpdateTime},
            {"device",
             {{"device_id", Device.DeviceID},
              {"channel_id", Device.ChannelID},
              {"stream_type", Device.StreamType},
              {"access_protocol", Device.AccessProtocol},
              {"protocol_type", Device.ProtocolType},
              {"play_mode", Device.PlayMode}}}};
}

namespace {

bool text(const nlohmann::json &o, const char *k, std::string &out)
{
    const nlohmann::json *m = svc::utils::FindMember(o, k);
    if (!m || m->is_null()) return true;
    if (!m->is_string()) return false;
    out = m->get<std::string>();
    return true;
}

bool integer(const nlohmann::json &o, const char *k, int64_t &out)
{
    const nlohmann::json *m = svc::utils::FindMember(o, k);
    if (!m || m->is_null()) return true;
    if (!m->is_number_integer()) return false;
    out = m->get<int64_t>();
    return true;
}

std::string fullKey(const std::string &k) { return std::string(kKeyPrefix) + k; }

}  // namespace

bool StreamMetadata::FromJSON(const std::string &s, StreamMetadata &r)
{
    nlohmann::json j = nlohmann::json::parse(s, nullptr, false);
    if (!j.is_object()) return false;
    StreamMetadata m;
    bool ok = text(j, "service_name", m.ServiceName) && text(j, "idc_id", m.IDCID) && text(j, "addr", m.Addr) &&
              text(j, "lan_addr", m.LanAddr) && text(j, "http_ip", m.HTTPIP) && integer(j, "http_port", m.HTTPPort) &&
              text(j, "add_time", m.AddTime) && text(j, "update_time", m.UpdateTime);
    if (!ok) return false;
    if (const nlohmann::json *d = svc::utils::FindMember(j, "device"); d && !d->is_null()) {
        if (!d->is_object()) return false;
        ok = text(*d, "device_id", m.Device.DeviceID) && integer(*d, "channel_id", m.Device.ChannelID) &&
             integer(*d, "stream_type", m.Device.StreamType) && text(*d, "access_protocol", m.Device.AccessProtocol) &&
             text(*d, "protocol_type", m.Device.ProtocolType) && text(*d, "play_mode", m.Device.PlayMode);
        if (!ok) return false;
    }
    r = std::move(m);
    return true;
}

std::string StreamKey(const std::string &device, int64_t channel, const std::string &uuid, bool p2p)
{
    return p2p ? device + "_" + uuid : device + "_" + std::to_string(channel) + "_" + uuid;
}

std::string NowText()
{
    time_t t = time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

StreamCacheWrapper::StreamCacheWrapper(std::shared_ptr<svc::database::RedisPool> pool) : m_pool(std::move(pool))
{
    m_thread = std::thread([this] { run(); });
}

StreamCacheWrapper::~StreamCacheWrapper()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

Error StreamCacheWrapper::Write(const std::string &streamKey, const StreamMetadata &record)
{
    const char *tag = "[StreamCacheWrapper]Write";
    const std::string key = fullKey(streamKey);
    RedisConn c = m_pool->Get();
    Error err = c.Err().failed() ? c.Err() : c.Do({"SELECT", "0"});
    if (err.failed()) {
        svc::log::Errorf("%s failed, redis SELECT, key: %s, %s", tag, key.c_str(), err.c_str());
        return err;
    }
    err = c.Do({"SET", key, svc::utils::MarshalJSON(record.ToJSON(), false), "EX", std::to_string(kWriteTTL)});
    if (err.failed()) svc::log::Errorf("%s failed, redis SET, key: %s, %s", tag, key.c_str(), err.c_str());
    return err;
}

namespace {

// GET of one record: found and decoded, absent, or undecodable (logged,
// taken as absent).
Error getRecord(RedisConn &c, const char *tag, const std::string &key, StreamMetadata &out, bool &found)
{
    found = false;
    Error err = c.Err().failed() ? c.Err() : c.Do({"SELECT", "0"});
    if (err.failed()) {
        svc::log::Errorf("%s failed, redis SELECT, key %s, %s", tag, key.c_str(), err.c_str());
        return err;
    }
    RedisReply r;
    err = c.Do({"GET", key}, r);
    if (err.ok() && r.IsNil()) return Error();
    std::string text;
    if (err.ok()) err = r.String(text);
    if (err.failed()) {
        svc::log::Warnf("%s failed, redis GET, key %s, %s", tag, key.c_str(), err.c_str());
        return err;
    }
    if (!StreamMetadata::FromJSON(text, out)) {
        svc::log::Warnf("%s failed, json Unmarshal, key %s, %s", tag, key.c_str(), "not a stream record, skipped");
        return Error();
    }
    found = true;
    return Error();
}

}  // namespace

Error StreamCacheWrapper::Read(const std::string &streamKey, StreamMetadata &record, bool &found)
{
    RedisConn c = m_pool->Get();
    return getRecord(c, "[StreamCacheWrapper]Read", fullKey(streamKey), record, found);
}

Error StreamCacheWrapper::Update(const std::string &streamKey)
{
    const char *tag = "[StreamCacheWrapper]Update";
    const std::string key = fullKey(streamKey);
    RedisConn c = m_pool->Get();
    StreamMetadata m;
    bool found = false;
    Error err = getRecord(c, tag, key, m, found);
    if (err.failed() || !found) return err;
    m.UpdateTime = NowText();
    err = c.Do({"SET", key, svc::utils::MarshalJSON(m.ToJSON(), false), "EX", std::to_string(kUpdateTTL)});
    if (err.failed()) svc::log::Errorf("%s failed, redis SET, key: %s, %s", tag, key.c_str(), err.c_str());
    return err;
}

Error StreamCacheWrapper::ScanChannel(const std::string &device, int64_t channel,
                                      std::vector<std::pair<std::string, StreamMetadata>> &out)
{
    const char *tag = "[StreamCacheWrapper]ScanChannel";
    out.clear();
    const std::string prefix = fullKey(device + "_" + std::to_string(channel) + "_");
    // The device id is the caller's text: glob characters match literally.
    std::string pattern;
    for (char ch : prefix) {
        if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\') pattern.push_back('\\');
        pattern.push_back(ch);
    }
    pattern += "*";
    RedisConn c = m_pool->Get();
    Error err = c.Err().failed() ? c.Err() : c.Do({"SELECT", "0"});
    if (err.failed()) {
        svc::log::Errorf("%s failed, redis SELECT, key %s, %s", tag, prefix.c_str(), err.c_str());
        return err;
    }
    std::vector<std::string> keys;
    std::string cursor = "0";
    do {
        RedisReply r;
        err = c.Do({"SCAN", cursor, "MATCH", pattern, "COUNT", "500"}, r);
        if (err.failed() || r.type != RedisReply::kArray || r.elements.size() != 2) {
            if (err.ok()) err = Error::New("unexpected SCAN reply");
            svc::log::Warnf("%s failed, redis SCAN, key %s, %s", tag, prefix.c_str(), err.c_str());
            return err;
        }
        cursor = r.elements[0].str;
        for (const auto &k : r.elements[1].elements)
            if (keys.size() < kMaxScanRecords) keys.push_back(k.str);
    } while (cursor != "0" && keys.size() < kMaxScanRecords);
    for (const auto &k : keys) {
        StreamMetadata m;
        bool found = false;
        if (getRecord(c, tag, k, m, found).failed() || !found) continue;
        if (m.Device.DeviceID != device || m.Device.ChannelID != channel) continue;
        out.emplace_back(k.substr(prefix.size()), std::move(m));
    }
    return Error();
}

bool StreamCacheWrapper::Enqueue(const std::string &streamKey, const StreamMetadata &record)
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        if (m_queue.size() >= kMaxPending) {
            svc::log::Warn("[StreamCacheWrapper]Enqueue", "queue full, stream not remembered", streamKey);
            return false;
        }
        m_queue.emplace_back(streamKey, record);
    }
    m_cv.notify_one();
    return true;
}

void StreamCacheWrapper::Drain()
{
    std::unique_lock<std::mutex> g(m_mu);
    m_idle.wait(g, [this] { return m_queue.empty() && !m_busy; });
}

void StreamCacheWrapper::run()
{
    std::unique_lock<std::mutex> g(m_mu);
    for (;;) {
        m_cv.wait(g, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop) return;
        auto item = std::move(m_queue.front());
        m_queue.pop_front();
        m_busy = true;
        g.unlock();
        Error err = Write(item.first, item.second);
        if (err.failed())
            svc::log::Warnf("%s failed, [GetStreamCache]Write, key %s, %s", "cacheStream", item.first.c_str(), err.c_str());
        g.lock();
        m_busy = false;
        if (m_queue.empty()) m_idle.notify_all();
    }
}

StreamMetadata StreamRecord(const register_center::DUVHostNode &node, const std::string &device, int64_t channel,
                            const std::map<std::string, std::string> &o)
{
    auto opt = [&](const char *k) {
        auto it = o.find(k);
        return it == o.end() ? std::string() : it->second;
    };
    StreamMetadata m;
    m.ServiceName = node.ServiceName;
    m.IDCID = node.Region;
    m.Addr = node.Addr;
    m.LanAddr = node.LanAddr;
    m.HTTPIP = node.HTTPAddr;
    m.HTTPPort = node.HTTPPort;
    m.AddTime = m.UpdateTime = NowText();
    m.Device.DeviceID = device;
    m.Device.ChannelID = channel;
    try {
        size_t used = 0;
        const std::string st = opt("stream_type");
        m.Device.StreamType = st.empty() ? 0 : std::stoll(st, &used);
        if (used != st.size()) m.Device.StreamType = 0;
    } catch (const std::exception &) {
        m.Device.StreamType = 0;
    }
    m.Device.AccessProtocol = opt("access_protocol");
    m.Device.ProtocolType = opt("protocol_type");
    m.Device.PlayMode = opt("play_mode");
    return m;
}

namespace {
std::mutex g_mu;
std::shared_ptr<StreamCacheWrapper> g_cache;
}  // namespace

std::shared_ptr<StreamCacheWrapper> GetStreamCache()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_cache;
}

void SetStreamCache(std::shared_ptr<StreamCacheWrapper> cache)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_cache = std::move(cache);
}

}  // namespace urlsmith::stream_cache
