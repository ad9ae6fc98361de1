// Record plans, the queue of plan actions, splice tasks and the storage
// threshold in MySQL.  Every value reaches the database as a bound parameter
// (device ids included); the operations that change several rows run in one
// transaction.  The queue keeps one row per device channel: queuing again
// raises its version and keeps its place, so the scheduler deletes only the
// version it handled.
//
// Threads: every operation may run on any task at once over the shared
// pool; the queue's read position (`lastPopID`) belongs to the single
// consumer task of the master.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/mysql.h"
#include "utils/error.h"

namespace rotaplan::recorder {

struct RecordPlanTimeSection {
    int64_t day_of_week = 0, start_seconds = 0, end_seconds = 0;
};

struct RecordPlan {
    std::string device_id;
    int64_t channel_id = 0;
    std::string idc_id;
    int64_t stream_type = 0;
    int64_t storage_days = 0;
    bool all_day = false;
    nlohmann::json time_sections;  // list of sections, or null
    std::string state;
    std::string latest_action;  // not on the wire
    std::string archivist_id;   // not on the wire
};

struct DeviceChannel {
    std::string device_id;
    int64_t channel_id = 0;
    bool exists = false;
};

struct RecordPlanMoveDevice {
    std::string device_id, new_idc_id;
};

struct RecordPlanUnhandled {
    std::string DeviceID;
    int64_t ChannelID = 0;
    std::string Action;
    int64_t ActionVersion = 0;
    int64_t id = 0;
};

struct SpliceTaskStatus {
    std::string task_id, task_name;
    int64_t task_status = 0;
    std::string create_time;
};

nlohmann::ordered_json PlanJSON(const RecordPlan &p);

class PlanStore {
public:
    explicit PlanStore(std::shared_ptr<svc::database::MysqlDB> db) : m_db(std::move(db)) {}
    svc::Error CreateTables();

    svc::Error StartRecordPlan(const std::vector<RecordPlan> &plans);
    svc::Error StopRecordPlan(const std::vector<DeviceChannel> &channels);
    svc::Error MoveRecordPlan(const std::vector<RecordPlanMoveDevice> &devices);
    svc::Error QueryRecordPlanByChannel(const std::vector<DeviceChannel> &channels, std::vector<RecordPlan> &out);
    svc::Error QueryRecordPlanByArchivist(const std::string &node, std::vector<RecordPlan> &out);
    svc::Error QueryArchivistByRecordPlan(const std::string &device, int64_t channel, std::string &idc,
                                          std::string &node);
    svc::Error LoadAllArchivistOfStartedRecordPlanFromDatabase(std::vector<std::string> &out);
    svc::Error UpdateArchivistOfRecordPlanToDatabase(const std::string &device, int64_t channel,
                                                     const std::string &node);
    svc::Error RescheduleArchivistRecordPlan(const std::string &node);
    svc::Error queryStartedRecordPlanByDevice(const std::string &device, std::vector<DeviceChannel> &out);

    // The queue.
    svc::Error Push(svc::database::MysqlTx *tx, const std::vector<RecordPlanUnhandled> &actions);
    svc::Error Pop(size_t page, std::vector<RecordPlanUnhandled> &out);
    svc::Error Delete(const std::vector<RecordPlanUnhandled> &actions);

    // Splice tasks and the threshold.
    svc::Error InsertSpliceTask(const std::string &task_id, const std::string &task_name, const std::string &content,
                                int64_t status, const std::string &archivist_ip, const std::string &idc);
    svc::Error SpliceQuery(const std::string &start, const std::string &end, const std::string &direction,
                           int64_t page_index, int64_t page_size, std::vector<SpliceTaskStatus> &out, int64_t &total);
    svc::Error SpliceTaskIDC(const std::string &task_id, bool &found, std::string &idc);
    svc::Error DeleteSpliceTask(const std::string &task_id);
    svc::Error UpdateSpliceStatus(const std::string &task_id, int64_t status, const std::string &desc);
    svc::Error UpdateSpliceStatusOfRestartedNode(const std::string &ip, int64_t last_status, int64_t status,
                                                 const std::string &desc);
    svc::Error UpdateStorageThreshold(int64_t value);
    svc::Error GetStorageThreshold(int64_t &value);

private:
    svc::Error pushIn(svc::database::MysqlTx &tx, const std::vector<RecordPlanUnhandled> &actions);
    svc::Error readPlans(const std::string &where, const std::vector<svc::database::SqlArg> &args,
                         std::vector<RecordPlan> &out);

    std::shared_ptr<svc::database::MysqlDB> m_db;
    std::atomic<int64_t> lastPopID{0};
};

}  // namespace rotaplan::recorder
