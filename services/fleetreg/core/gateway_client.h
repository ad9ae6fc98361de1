// How the registry talks to the gateway instances: the inner send_cmd route
// of an instance ("/v1/paas/inner/access_service/send_cmd/<id>", JSON
// {"method", "param"}, bearer token of the interface key), the gateways'
// per-device Redis hash ("QORV:<id>"), and the bounded queue of notice
// tasks that run after a stored change has been answered.
//
// Threads: GbsignalClient holds only settings and may be used from any
// task; NoticeQueue's Post may be called from any task, its workers are
// threads of their own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/redis_pool.h"
#include "utils/error.h"

namespace fleetreg::gateway {

// The gateways' reply codes the registry knows.
inline constexpr int kGwSuccess = 0;
inline constexpr int kGwPlatformAlreadyExist = 1005;
inline constexpr int kGwPlatformNotExist = 1006;
inline constexpr int kGwDeviceAlreadyExist = 1007;
inline constexpr int kGwDeviceNotExist = 1008;
inline constexpr int kGwInnerError = 1014;

struct CommonResp {
    std::string method;
    int64_t errorcode = kGwInnerError;  // preset: a reply without "error" fails
    std::string message = "Inner error";
    nlohmann::json result;  // the reply's "result", when it has one
    std::string Describe() const;
};

class GbsignalClient {
public:
    // https when the registry runs with a certificate; `caFile` names the
    // CA the gateways' certificates are checked with ("" for the system's).
    bool useHTTPS = false;
    std::string caFile;

    // One send_cmd exchange.  A transport failure or an undecodable 200 is
    // an error; another status leaves `reply` as preset (errorcode 1014).
    svc::Error Send(const std::string &ip, int64_t port, const std::string &id, const std::string &method,
                    const nlohmann::ordered_json *param, CommonResp &reply) const;

    static std::string URL(const std::string &ip, int64_t port, const std::string &id);
};

// The five fields of a device's Redis hash that the registry reads.
struct RedisDeviceInfo {
    std::string DasIP;
    int64_t DasPort = 0;
    std::string AccessProtocol;
    int64_t UpdateTime = 0;
    int64_t DeviceStatus = 0;
    bool Exists = false;  // the key held at least one of the fields
};

svc::Error GetRedisDeviceInfo(svc::database::RedisPool &pool, const std::string &id, RedisDeviceInfo &out);

// Notice tasks: bounded (a burst beyond `capacity` is dropped and logged,
// never queued without limit), run in order by `workers` threads.
class NoticeQueue {
public:
    explicit NoticeQueue(size_t capacity = 1000, size_t workers = 2);
    ~NoticeQueue();
    NoticeQueue(const NoticeQueue &) = delete;
    NoticeQueue &operator=(const NoticeQueue &) = delete;

    // False when the queue is full or stopping (the task is dropped).
    bool Post(std::function<void()> task);
    // Waits until every queued task has run (tests).
    void Drain();
    void Stop();
    uint64_t Dropped() const;

private:
    void work();
    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_tasks;
    size_t m_capacity;
    size_t m_running = 0;
    uint64_t m_dropped = 0;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

}  // namespace fleetreg::gateway
