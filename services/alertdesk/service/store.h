// The alarm settings in MySQL: per-device switches, per-channel storage
// settings, per-type minimum intervals and the device-to-mixed alarm type
// mapping.  Every value reaches the database as a bound parameter; the
// writers that change several rows do so in one transaction.  A failed
// begin, statement or row read of the switch and storage writers and
// readers and of the interval add counts toward the database-failure metric.
//
// Threads: any number of request tasks and the cache loaders at once; the
// connection pool is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "database/mysql.h"
#include "utils/error.h"

namespace alertdesk::service {

inline constexpr const char *kTableSwitch = "alertdesk_alarm_switch";
inline constexpr const char *kTableCfg = "alertdesk_alarm_cfg";
inline constexpr const char *kTableInterval = "alertdesk_alarm_interval";
inline constexpr const char *kTableTypeMapping = "alertdesk_alarm_type_mapping_table";

struct StorageRow {
    std::string device_id;
    int64_t channel_id = 0;
    bool pic_enabled = false;
    int64_t pic_days = 0;
    bool record_enabled = false;
    int64_t record_days = 0;
};

struct IntervalRow {
    int64_t id = 0;
    std::string event_type;
    int64_t alarm_interval = 0;
};

class Store {
public:
    explicit Store(std::shared_ptr<svc::database::MysqlDB> db) : m_db(std::move(db)) {}

    // The four tables, when missing.
    svc::Error CreateTables();

    svc::Error doUpdateAlarmSwitchToDatabase(const std::string &device_id, bool enable);
    svc::Error doAddOrUpdateStorageToDatabase(const StorageRow &row);
    // Off when no row, a 0, or an error.
    bool queryAlarmSwitchConfig(const std::string &device_id);
    // All off and 0 without a row; the error of the query, if any.
    svc::Error queryAlarmConfig(const std::string &device_id, int64_t channel_id, StorageRow &out);

    svc::Error addInterval(const std::string &event_type, int64_t interval);
    svc::Error deleteIntervals(const std::vector<int64_t> &ids);
    svc::Error pageIntervals(int64_t offset, int64_t count, std::vector<IntervalRow> &out);
    svc::Error countIntervals(int64_t &total);
    svc::Error updateInterval(int64_t id, int64_t interval, uint64_t &affected);

    svc::Error loadIntervals(std::vector<std::pair<std::string, int64_t>> &out);
    svc::Error loadTypeMappings(std::vector<std::pair<std::string, std::string>> &out);

private:
    std::shared_ptr<svc::database::MysqlDB> m_db;
};

}  // namespace alertdesk::service
