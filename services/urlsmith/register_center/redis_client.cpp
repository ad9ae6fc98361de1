#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "jsonint/json_int.h"
#include "log/log.h"
#include "urlsmith/register_center/register_client.h"

namespace urlsmith::register_center {

using svc::Error;
using svc::database::RedisConn;
using svc::database::RedisReply;

namespace {

Error selectZero(RedisConn &c)
{
    if (c.Err().failed()) return c.Err();
    return c.Do({"SELECT", "0"});
}

// A SCAN-like reply: the next cursor and its list of texts.
Error readScanReply(const RedisReply &r, std::string &cursor, std::vector<std::string> &items, bool &shape_ok)
{
    shape_ok = r.type == RedisReply::kArray && r.elements.size() >= 2;
    if (!shape_ok) return Error();
    Error err = r.elements[0].String(cursor);
    if (err.failed()) return err;
    if (r.elements[1].type != RedisReply::kArray) return Error::New("redis: the scan list is not an array");
    for (const auto &e : r.elements[1].elements) {
        std::string s;
        if ((err = e.String(s)).failed()) return err;
        items.push_back(std::move(s));
    }
    return Error();
}

}  // namespace

Error RedisRegisterCenter::getRedisNowTimestamp(RedisConn &c, int64_t &now)
{
    RedisReply r;
    Error err = c.Do({"TIME"}, r);
    if (err.failed()) return err;
    if (r.type != RedisReply::kArray || r.elements.size() != 2) return Error::New("redis time error");
    std::string secs;
    if ((err = r.elements[0].String(secs)).failed()) return err;
    try {
        size_t used = 0;
        long long v = std::stoll(secs, &used, 10);
        if (used != secs.size()) return svc::Errorf("strconv.ParseInt: parsing \"%s\": invalid syntax", secs.c_str());
        now = v;
    } catch (const std::exception &) {
        return svc::Errorf("strconv.ParseInt: parsing \"%s\": invalid syntax", secs.c_str());
    }
    return Error();
}

Error RedisRegisterCenter::LoadInstances(const std::string &hashKey, int64_t maxAge,
                                         std::map<std::string, std::string> &out)
{
    const char *tag = "[RedisRegisterCenter]LoadInstances";
    RedisConn c = m_pool->Get();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> flat;
    std::string cursor = "0";
    int calls = 0;
    for (;;) {
        RedisReply r;
        Error err = c.Err().failed() ? c.Err() : c.Do({"HSCAN", hashKey, cursor, "COUNT", "1000"}, r);
        ++calls;
        if (err.failed()) {
            svc::log::Warnf("%s HSCAN failed, service %s, %s", tag, hashKey.c_str(), err.c_str());
            break;
        }
        bool shape_ok = false;
        std::string next;
        err = readScanReply(r, next, flat, shape_ok);
        if (!shape_ok) {
            svc::log::Warnf("%s failed, service %s, redis HSCAN result error", tag, hashKey.c_str());
            break;
        }
        if (err.failed()) {
            svc::log::Warnf("%s failed, service %s, %s", tag, hashKey.c_str(), err.c_str());
            break;
        }
        cursor = next;
        if (cursor == "0") break;
    }
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    svc::log::Debug(tag, hashKey, flat.size() / 2, "fields", "cost", ms, "ms", calls, "HSCAN times");
    Error err = parseAndDeleteExpiredInstances(hashKey, maxAge, flat, out);
    if (err.failed()) {
        svc::log::Warnf("%s failed, service %s, %s", tag, hashKey.c_str(), err.c_str());
        return err;
    }
    svc::log::Debug(tag, hashKey, out.size(), "live instances");
    return Error();
}

Error RedisRegisterCenter::parseAndDeleteExpiredInstances(const std::string &hashKey, int64_t maxAge,
                                                          const std::vector<std::string> &flat,
                                                          std::map<std::string, std::string> &out)
{
    const char *tag = "[RedisRegisterCenter]parseAndDeleteExpiredInstances";
    if (flat.size() % 2 != 0) return Error::New("invalid redis result");
    RedisConn c = m_pool->Get();
    int64_t now = 0;
    Error err = c.Err().failed() ? c.Err() : getRedisNowTimestamp(c, now);
    if (err.failed()) {
        svc::log::Warnf("%s getRedisNowTimestamp failed, service %s, %s", tag, hashKey.c_str(), err.c_str());
        return err;
    }
    std::vector<std::string> expired;
    for (size_t i = 0; i < flat.size(); i += 2) {
        const std::string &field = flat[i];
        nlohmann::json v = nlohmann::json::parse(flat[i + 1], nullptr, false);
        int64_t ts = 0;
        const bool shape = v.is_object() && v.contains("value") && v["value"].is_string() &&
                           v.contains("redis_timestamp") && qorv::JsonToInt(v["redis_timestamp"], ts);
        if (!shape) {
            // One bad writer must not hide every other instance of the kind.
            svc::log::Warnf("%s skipped, service %s, field %s, undecodable registration", tag, hashKey.c_str(),
                            field.c_str());
            continue;
        }
        // Compared this way round: a stamp near the 64-bit end must not overflow.
        if (ts < now - maxAge) {
            expired.push_back(field);
            continue;
        }
        out[field] = v["value"].get<std::string>();
    }
    if (!expired.empty()) {
        std::string names;
        for (const auto &f : expired) names += (names.empty() ? "" : " ") + f;
        svc::log::Info(tag, hashKey, "[" + names + "]", now, "expired, so to delete");
        std::vector<std::string> argv = {"HDEL", hashKey};
        argv.insert(argv.end(), expired.begin(), expired.end());
        err = c.Do(argv);
        if (err.failed()) {
            svc::log::Warnf("%s HDEL failed, service %s, %s", tag, hashKey.c_str(), err.c_str());
            return err;
        }
    }
    return Error();
}

Error redisClient::Init(const Options &)
{
    registerCenter = std::make_unique<RedisRegisterCenter>(m_pool);
    return Error();
}

Error redisClient::checkServiceNewKeyExists(const std::string &hashKey, bool &exists)
{
    const char *tag = "[redisClient]checkServiceNewKeyExists";
    RedisConn c = m_pool->Get();
    Error err = selectZero(c);
    if (err.failed()) {
        svc::log::Errorf("%s select failed, key %s, %s", tag, hashKey.c_str(), err.c_str());
        return err;
    }
    RedisReply r;
    err = c.Do({"EXISTS", hashKey}, r);
    long long n = 0;
    if (err.ok()) err = r.Int(n);
    if (err.failed()) {
        svc::log::Errorf("%s exists failed, key %s, %s", tag, hashKey.c_str(), err.c_str());
        return err;
    }
    exists = n != 0;
    return Error();
}

Error redisClient::FindInstances(const std::string &kind, std::vector<ServiceInstance> &out)
{
    const char *tag = "[redisClient]FindInstances";
    if (!registerCenter) Init({});
    const std::string hashKey = "PAAS:SERVICE:" + kind;
    bool exists = false;
    Error err = checkServiceNewKeyExists(hashKey, exists);
    if (err.failed()) {
        svc::log::Warnf("%s failed, key %s, %s", tag, hashKey.c_str(), err.c_str());
        return err;
    }
    if (!exists) {
        out = loadInstancesOld(kind);
        return Error();
    }
    std::map<std::string, std::string> live;
    err = registerCenter->LoadInstances(hashKey, kRegistrationMaxAge, live);
    if (err.failed()) {
        svc::log::Warnf("%s failed, key %s, %s", tag, hashKey.c_str(), err.c_str());
        return err;
    }
    out.clear();
    for (auto &[field, value] : live) out.push_back({field, value});
    return Error();
}

std::vector<ServiceInstance> redisClient::loadInstancesOld(const std::string &kind)
{
    const char *tag = "[redisClient]loadInstancesOld";
    std::vector<ServiceInstance> out;
    RedisConn c = m_pool->Get();
    Error err = selectZero(c);
    if (err.failed()) {
        svc::log::Warnf("%s select failed, serviceName %s, %s", tag, kind.c_str(), err.c_str());
        return out;
    }
    std::vector<std::string> keys;
    std::string cursor = "0";
    for (;;) {
        RedisReply r;
        err = c.Do({"SCAN", cursor, "MATCH", "PAAS:" + kind + ":*", "COUNT", "10000"}, r);
        if (err.failed()) {
            svc::log::Warnf("%s scan failed, serviceName %s, %s", tag, kind.c_str(), err.c_str());
            break;
        }
        bool shape_ok = false;
        std::string next;
        err = readScanReply(r, next, keys, shape_ok);
        if (!shape_ok) {
            svc::log::Warnf("%s failed, serviceName %s, redis scan result error", tag, kind.c_str());
            break;
        }
        if (err.failed()) {
            svc::log::Warnf("%s failed, serviceName %s, %s", tag, kind.c_str(), err.c_str());
            break;
        }
        cursor = next;
        if (cursor == "0") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(m_scan_pause_ms));
    }
    for (const auto &key : keys) {
        RedisReply r;
        std::string value;
        err = c.Do({"GET", key}, r);
        if (err.ok()) err = r.String(value);
        if (err.failed()) {
            svc::log::Warnf("%s get failed, key %s, %s", tag, key.c_str(), err.c_str());
            continue;
        }
        out.push_back({key, value});
    }
    return out;
}

Error redisClient::FindInstanceByIP(const std::string &kind, const std::string &ip, ServiceInstance &out)
{
    const char *tag = "[redisClient]FindInstanceByIP";
    if (!registerCenter) Init({});
    const std::string hashKey = "PAAS:SERVICE:" + kind;
    bool exists = false;
    Error err = checkServiceNewKeyExists(hashKey, exists);
    if (err.failed()) {
        svc::log::Warnf("%s failed, key %s, %s", tag, hashKey.c_str(), err.c_str());
        return err;
    }
    if (exists) {
        std::map<std::string, std::string> live;
        err = registerCenter->LoadInstances(hashKey, kRegistrationMaxAge, live);
        if (err.failed()) {
            svc::log::Warnf("%s failed, key %s, %s", tag, hashKey.c_str(), err.c_str());
            return err;
        }
        auto it = live.find(ip);
        if (it == live.end()) return svc::Errorf("%s %s not found", hashKey.c_str(), ip.c_str());
        out = {ip, it->second};
        return Error();
    }
    const std::string key = "PAAS:" + kind + ":" + ip;
    RedisConn c = m_pool->Get();
    err = selectZero(c);
    if (err.failed()) {
        svc::log::Warnf("%s select failed, key %s, %s", tag, key.c_str(), err.c_str());
        return err;
    }
    RedisReply r;
    std::string value;
    err = c.Do({"GET", key}, r);
    if (err.ok()) err = r.String(value);
    if (err.failed()) {
        svc::log::Warnf("%s get failed, key %s, %s", tag, key.c_str(), err.c_str());
        return err;
    }
    out = {key, value};
    return Error();
}

}  // namespace urlsmith::register_center
