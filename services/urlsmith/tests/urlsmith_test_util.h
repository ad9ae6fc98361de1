// A stand-in register client for urlsmith's tests: registrations by kind,
// exactly as a test states them, under "PAAS:" + kind + ":" + address.
//
// Threads: safe for the register centre's load tasks and the test thread.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/redis_pool.h"
#include "urlsmith/register_center/register_client.h"

namespace urlsmith_test {

class StandInRegistry : public urlsmith::register_center::RegisterClientInterface {
public:
    using ServiceInstance = urlsmith::register_center::ServiceInstance;
    svc::Error FindInstanceByIP(const std::string &kind, const std::string &ip, ServiceInstance &out) override
    {
        std::lock_guard<std::mutex> g(mu);
        for (const auto &in : kinds[kind])
            if (in.ServiceKey == "PAAS:" + kind + ":" + ip) return out = in, svc::Error();
        return svc::Error::New("redis: nil returned");
    }
    svc::Error FindInstances(const std::string &kind, std::vector<ServiceInstance> &out) override
    {
        std::lock_guard<std::mutex> g(mu);
        out = kinds[kind];
        return svc::Error();
    }
    svc::Error Init(const urlsmith::register_center::Options &) override { return svc::Error(); }
    void put(const std::string &kind, const std::string &addr, const nlohmann::json &reg)
    {
        std::lock_guard<std::mutex> g(mu);
        kinds[kind].push_back({"PAAS:" + kind + ":" + addr, reg.dump()});
    }
    void remove(const std::string &kind, const std::string &addr)
    {
        std::lock_guard<std::mutex> g(mu);
        auto &v = kinds[kind];
        v.erase(std::remove_if(v.begin(), v.end(),
                               [&](const auto &i) { return i.ServiceKey == "PAAS:" + kind + ":" + addr; }),
                v.end());
    }
    std::mutex mu;
    std::map<std::string, std::vector<ServiceInstance>> kinds;
};

// A pool to the test Redis on `port` whose calls give up after `timeout_ms`
// (connect, read and write): a test that stops that Redis decides how long
// a call waits for it.
inline std::shared_ptr<svc::database::RedisPool> redisPoolWithTimeout(int port, int timeout_ms)
{
    svc::database::RedisPoolOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.read_timeout_ms = o.write_timeout_ms = o.connect_timeout_ms = timeout_ms;
    return svc::database::RedisPool::New(o);
}

}  // namespace urlsmith_test
