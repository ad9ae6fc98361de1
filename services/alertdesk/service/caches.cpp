#include "alertdesk/service/caches.h"

#include "log/log.h"

namespace alertdesk::service {

using svc::Error;

void AlarmCaches::Start(std::chrono::milliseconds period)
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = false;
    }
    auto loop = [this, period](auto work) {
        for (;;) {
            work();
            std::unique_lock<std::mutex> g(m_mu);
            if (m_cv.wait_for(g, period, [this] { return m_stop; })) return;
        }
    };
    m_loader = std::thread(loop, [this] {
        loadAlarmIntervalConfigFromDatabase();
        loadAlarmTypeMappingFromDatabase();
    });
    m_cleaner = std::thread(loop, [this] { deleteExpierdAlarmHistory(); });
    svc::log::Infof("%s success", "[alarmIntervalCache]start");
    svc::log::Infof("%s success", "[alarmTypeMappingCache]start");
}

void AlarmCaches::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_loader.joinable()) m_loader.join();
    if (m_cleaner.joinable()) m_cleaner.join();
}

Error AlarmCaches::loadAlarmIntervalConfigFromDatabase()
{
    std::vector<std::pair<std::string, int64_t>> rows;
    Error err = m_store->loadIntervals(rows);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", "[alarmIntervalCache]loadAlarmIntervalConfigFromDatabase", err.c_str());
        return err;
    }
    std::map<std::string, int64_t> table;
    for (auto &r : rows) table[r.first] = r.second;
    svc::log::Info("[alarmIntervalCache]loadAlarmIntervalConfigFromDatabase", table.size(), "intervals loaded");
    ReplaceIntervals(std::move(table));
    return Error();
}

Error AlarmCaches::loadAlarmTypeMappingFromDatabase()
{
    std::vector<std::pair<std::string, std::string>> rows;
    Error err = m_store->loadTypeMappings(rows);
    if (err.failed()) {
        svc::log::Warnf("%s failed, %s", "[alarmTypeMappingCache]loadAlarmTypeMappingFromDatabase", err.c_str());
        return err;
    }
    std::map<std::string, std::string> table;
    for (auto &r : rows) table[r.first] = r.second;
    svc::log::Info("[alarmTypeMappingCache]loadAlarmTypeMappingFromDatabase", table.size(), "mappings loaded");
    ReplaceMappings(std::move(table));
    return Error();
}

void AlarmCaches::ReplaceIntervals(std::map<std::string, int64_t> table)
{
    std::unique_lock<std::shared_mutex> g(m_interval_lock);
    m_intervals.swap(table);
}

void AlarmCaches::ReplaceMappings(std::map<std::string, std::string> table)
{
    std::unique_lock<std::shared_mutex> g(m_mapping_lock);
    m_mappings.swap(table);
}

int64_t AlarmCaches::getInterval(const std::string &type) const
{
    std::shared_lock<std::shared_mutex> g(m_interval_lock);
    auto it = m_intervals.find(type);
    return it == m_intervals.end() ? 0 : it->second;
}

std::string AlarmCaches::convertToMixAlarmType(const std::string &type) const
{
    std::shared_lock<std::shared_mutex> g(m_mapping_lock);
    auto it = m_mappings.find(type);
    return it == m_mappings.end() ? type : it->second;
}

bool AlarmCaches::expired(const std::string &type, Clock::time_point at, Clock::time_point now) const
{
    const int64_t keep = std::max(kHistoryMaxAgeSeconds, getInterval(type));
    return now - at >= std::chrono::seconds(keep);
}

bool AlarmCaches::checkValid(const std::string &device_id, int64_t channel_id, const std::string &type,
                             Clock::time_point now)
{
    const int64_t interval = getInterval(type);
    if (interval <= 0) return true;
    const std::string key = svc::Sprintf("%s_%lld_%s", device_id.c_str(), (long long)channel_id, type.c_str());
    std::lock_guard<std::mutex> g(m_history_lock);
    auto it = m_history.find(key);
    if (it != m_history.end()) {
        if (now - it->second.first < std::chrono::seconds(interval)) return false;
        it->second.first = now;
        return true;
    }
    if (m_history.size() >= m_max_history) {
        // Entries past their type's interval suppress nothing any more.
        for (auto i = m_history.begin(); i != m_history.end();) {
            if (now - i->second.first >= std::chrono::seconds(getInterval(i->second.second))) i = m_history.erase(i);
            else ++i;
        }
        if (m_history.size() >= m_max_history) {
            svc::log::Warnf("%s: alarm history full (%zu), %s passes unrecorded", "[alarmIntervalCache]checkValid",
                            m_history.size(), key.c_str());
            return true;
        }
    }
    m_history.emplace(key, std::make_pair(now, type));
    return true;
}

size_t AlarmCaches::deleteExpierdAlarmHistory(Clock::time_point now)
{
    size_t n = 0;
    {
        std::lock_guard<std::mutex> g(m_history_lock);
        for (auto i = m_history.begin(); i != m_history.end();) {
            if (expired(i->second.second, i->second.first, now)) {
                i = m_history.erase(i);
                ++n;
            } else {
                ++i;
            }
        }
    }
    svc::log::Info("[alarmIntervalCache]deleteExpierdAlarmHistory", n, "expired keys deleted");
    return n;
}

size_t AlarmCaches::HistorySize() const
{
    std::lock_guard<std::mutex> g(m_history_lock);
    return m_history.size();
}

}  // namespace alertdesk::service
