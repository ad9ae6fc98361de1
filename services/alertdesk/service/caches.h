// Local mode's alarm thinning: device alarm types mapped to mixed types, and
// per mixed type a minimum interval between accepted alarms of one device
// channel.  Both tables are reloaded from MySQL every 60 s and replaced
// whole; a failed load keeps the previous table.
//
// The history of accepted alarms ("%s_%d_%s" of device, channel, mixed type
// -> time of the last accepted one) is bounded: entries that can no longer
// suppress anything are dropped by the cleaner (every 60 s; an entry goes once
// it is 24 h old or older than its type's interval, whichever is later), and
// when the bound is reached such entries are dropped at once; if the history
// is still full, the alarm passes unrecorded rather than being lost.
//
// Threads: checkValid and the lookups run on any request task; the loader
// and the cleaner are threads of their own (Start/Stop on the main thread).
// Tables are read under their read locks; the history is touched only under
// its write lock, so of two simultaneous reports of one key at most one
// passes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "alertdesk/service/store.h"

namespace alertdesk::service {

using Clock = std::chrono::steady_clock;

class AlarmCaches {
public:
    static constexpr size_t kDefaultMaxHistory = 100000;
    static constexpr int64_t kHistoryMaxAgeSeconds = 86400;

    explicit AlarmCaches(Store *store, size_t max_history = kDefaultMaxHistory)
        : m_store(store), m_max_history(max_history)
    {
    }
    ~AlarmCaches() { Stop(); }

    // Loader and cleaner tasks, both acting at once and then every `period`.
    void Start(std::chrono::milliseconds period = std::chrono::seconds(60));
    void Stop();

    svc::Error loadAlarmIntervalConfigFromDatabase();
    svc::Error loadAlarmTypeMappingFromDatabase();
    // Whole-table swaps (what a load does once it has read the rows).
    void ReplaceIntervals(std::map<std::string, int64_t> table);
    void ReplaceMappings(std::map<std::string, std::string> table);
    int64_t getInterval(const std::string &type) const;
    std::string convertToMixAlarmType(const std::string &type) const;
    bool checkValid(const std::string &device_id, int64_t channel_id, const std::string &type,
                    Clock::time_point now = Clock::now());
    size_t deleteExpierdAlarmHistory(Clock::time_point now = Clock::now());
    size_t HistorySize() const;

private:
    bool expired(const std::string &key, Clock::time_point at, Clock::time_point now) const;

    Store *m_store;
    size_t m_max_history;
    mutable std::shared_mutex m_interval_lock;
    std::map<std::string, int64_t> m_intervals;
    mutable std::shared_mutex m_mapping_lock;
    std::map<std::string, std::string> m_mappings;
    mutable std::mutex m_history_lock;
    // key -> (time, mixed type) so the cleaner knows the entry's interval.
    std::unordered_map<std::string, std::pair<Clock::time_point, std::string>> m_history;

    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_loader, m_cleaner;
};

}  // namespace alertdesk::service
