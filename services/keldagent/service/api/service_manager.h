// The media-server instance table behind the registration routes.
//
// An instance is keyed by cluster (the body's `idc_id`), "_", service and
// "_", IP.  Its first accepted request registers it with the registration
// client; later ones send a heartbeat and update its metadata.  A request
// that the client fails is answered with the failure, and a first
// registration that failed is tried again by the next request.  An instance
// without a successful request for more than 30 s is forgotten (checked
// every 10 s); its next request registers it anew.
//
// Threads: request tasks call registerOrUpdateServiceInstance at once.
// `serviceTableLock` guards the map and the timestamps; each instance's own
// mutex serialises the registry calls for that instance and is held while
// they run.  The two are never held together.  The cleaning task is a
// thread of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keldagent/config/config.h"
#include "keldagent/service/common/register_client/register_client.h"
#include "keldagent/service/rpc/key_manager.h"
#include "utils/error.h"

namespace keld::api {

inline constexpr int64_t kInstanceForgetSeconds = 30;
inline constexpr int kCleanIntervalSeconds = 10;

struct serviceInstanceWrapper {
    std::mutex mu;
    bool registered = false;
    int64_t timestamp = 0;
};

class serviceManagerWrapper {
public:
    serviceManagerWrapper();
    ~serviceManagerWrapper();
    serviceManagerWrapper(const serviceManagerWrapper &) = delete;
    serviceManagerWrapper &operator=(const serviceManagerWrapper &) = delete;

    // Chooses and sets up the registration client (Redis when
    // configuration_center upper-cased is "LOCAL", with redis.password
    // opened through `keys`; otherwise Nacos), then starts the cleaning
    // task.  An error here must end the process; `fatal` tells whether it
    // is to be written as a fatal log line (the Redis password) or through
    // the plain logger (the Nacos client).
    svc::Error start(config::ServiceConfig &cfg, const rpc::keyManager &keys, bool &fatal);

    svc::Error registerOrUpdateServiceInstance(const std::string &cluster, const std::string &service,
                                               const std::string &ip, int64_t port,
                                               const register_client::Metadata &metadata);
    std::shared_ptr<serviceInstanceWrapper> getServiceInstance(const std::string &key);
    void updateServiceInstanceTimestamp(const std::string &key);
    // One cleaning pass; the keys it removed.
    std::vector<std::string> cleanExpiredServiceInstances();

    size_t size() const;
    bool contains(const std::string &key) const;

    // Ends the cleaning task (tests).
    void Stop();
    // Tests only.
    void SetClientForTest(std::unique_ptr<register_client::RegisterClientInterface> client);
    void SetClockForTest(std::function<int64_t()> now);
    void StartCleanerForTest(int intervalMs);

private:
    int64_t now() const;
    void startCleaner(int intervalMs);

    std::unique_ptr<register_client::RegisterClientInterface> client;
    mutable std::mutex serviceTableLock;
    std::map<std::string, std::shared_ptr<serviceInstanceWrapper>> serviceTable;
    std::function<int64_t()> m_clock;

    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_cleaner;
};

// The key of an instance.
std::string InstanceKey(const std::string &cluster, const std::string &service, const std::string &ip);

}  // namespace keld::api
