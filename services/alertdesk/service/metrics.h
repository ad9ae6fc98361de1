// Counters pushed to the operations metrics collector on the local host.
//
// `collectionConfig` holds the collector's port and the push period per
// metric (from the namespaces "collector.common" and "collector.alertdesk").
// Each `collectionItem` is one counter; its pusher task sends the count since
// the last push every period as a one-sample JSON list to
// "http://127.0.0.1:<port>/api/collector/push" and starts again from 0 (a
// failed push is not repeated).  Reports count toward
// "Num_of_alarm_messages_received", failed database operations toward
// "Num_of_database_operation_failures".
//
// Threads: collectionConfig is written by the centre watch thread under its
// write lock and read by the pushers under its read lock; counters are
// atomic and bumped from any request task; each item's pusher is a thread of
// its own that Stop ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "utils/error.h"

namespace alertdesk::service {

inline constexpr const char *kMetricAlarmsReceived = "Num_of_alarm_messages_received";
inline constexpr const char *kMetricDatabaseFailures = "Num_of_database_operation_failures";

class collectionConfig {
public:
    // One collector property; the value must be a decimal integer.
    svc::Error UpdateConifg(const std::string &key, const std::string &value);
    int64_t getListeningPort() const;
    // The metric's period in seconds; 60 (and an info line) without one.
    int64_t getInterval(const std::string &metric) const;

private:
    mutable std::shared_mutex m_lock;
    int64_t collectorListeningPort = 0;
    std::map<std::string, int64_t> collectionIntervalTable;
};

collectionConfig &GetCollectionConfig();

class collectionItem {
public:
    explicit collectionItem(std::string metric);
    ~collectionItem();
    collectionItem(const collectionItem &) = delete;
    collectionItem &operator=(const collectionItem &) = delete;

    void add() { value.fetch_add(1, std::memory_order_relaxed); }
    uint32_t pending() const { return value.load(); }
    // Sets the endpoint ("ALERTDESK-" + listening ip) and starts the pusher.
    void start(const std::string &listening_ip);
    void Stop();
    // One push of the count (reset to 0 first).
    svc::Error doReport();

private:
    std::string metric;
    std::string endpoint;
    std::string tags = "project=dev";
    std::atomic<int64_t> step{60};
    std::atomic<uint32_t> value{0};
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_task;
};

collectionItem &AlarmsReceived();
collectionItem &DatabaseFailures();

}  // namespace alertdesk::service
