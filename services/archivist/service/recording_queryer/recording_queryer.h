// The full recording records that vodserve and other nodes read: the
// recordings of a device channel in a span, the one recording of a frame
// file, and the recordings a splice task produced (in task order, on the
// task's own time line).
//
// Threads: stateless over the shared MySQL pool; any number of queries run
// at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/mysql.h"
#include "utils/error.h"

namespace archivist::recording_queryer {

using svc::Error;

// One recording (JSON keys are the member names, in this order).
struct Recording {
    std::string record_type;
    int64_t stream_type = 0;
    std::string vosq_provider;
    std::string bucket_name;
    std::string file_path;
    std::string zuq_file_name;
    std::string qdf_file_name;
    std::string start_time;
    std::string end_time;
    int64_t file_size = 0;
    std::string media_password_cipher;
    int64_t qdf_offset = 0;
    int64_t qdf_size = 0;
    int64_t encrypt_enable = 0;
    int64_t iframe_len = 0;
    int64_t aframe_len = 0;
    int64_t pframe_len = 0;
    std::string archivist_ip;
    int64_t start_time_ms = 0;
};
void to_json(nlohmann::ordered_json &j, const Recording &r);

class RecordingQueryer {
public:
    // `localMode`: configuration_center is "local" (alarm recordings then
    // come from archivist_alarm_mix, other types only as "normal").
    RecordingQueryer(std::shared_ptr<svc::database::MysqlDB> db, bool localMode) : m_db(std::move(db)), m_local(localMode) {}

    // Times "YYYY-MM-DD hh:mm:ss"; empty record type: every type.
    Error QueryRecordings(const std::string &deviceID, const std::string &channelID, const std::string &startTime,
                          const std::string &endTime, const std::string &recordType, std::vector<Recording> &out) const;
    Error QueryRecordingsByFile(const std::string &deviceID, const std::string &channelID, const std::string &fileName,
                                std::vector<Recording> &out) const;
    Error SpliceQueryRecordFilesAllByTask(const std::string &taskID, std::vector<Recording> &out) const;

private:
    Error queryRecordings(const std::string &deviceID, const std::string &channelID, const std::string &startTime,
                          const std::string &endTime, const std::string &recordType, std::vector<Recording> &out) const;
    Error doQueryAlarmRecordingsFromDatabase(const std::string &deviceID, const std::string &channelID,
                                             const std::string &startTime, const std::string &endTime,
                                             std::vector<Recording> &out) const;
    Error run(const char *op, const std::string &key, const std::string &q, const std::vector<svc::database::SqlArg> &args,
              bool splice, std::vector<Recording> &out) const;

    std::shared_ptr<svc::database::MysqlDB> m_db;
    bool m_local;
};

}  // namespace archivist::recording_queryer
