// The paged recording list of a device channel (table archivist_recording):
// the rows that overlap a span (start before its end, end at or after its
// start) with both files non-empty, one page in start-time order, and the
// count of all of them.  Also used by the unfinished-recording repair.
//
// Threads: plain functions over the shared MySQL pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/mysql.h"
#include "utils/error.h"

namespace archivist::recorder {

using svc::Error;

// One page entry (JSON keys record_id, record_type, file_name, start_time,
// end_time, file_size).  Times as stored: "YYYY-MM-DD hh:mm:ss".
struct Recording {
    std::string RecordID;
    std::string RecordType;
    std::string ZUQFileName;
    std::string StartTime;
    std::string EndTime;
    int64_t FileSize = 0;
};
void to_json(nlohmann::ordered_json &j, const Recording &r);

// `order`: "asc" or "desc" (anything else is refused here as well, since it
// is written into the statement).  An empty recordType means every type.
Error QueryRecordings(svc::database::MysqlDB &db, const std::string &deviceID, const std::string &channelID,
                      const std::string &startTime, const std::string &endTime, int64_t pageIndex,
                      const std::string &order, int64_t pageSize, const std::string &recordType,
                      std::vector<Recording> &out, int64_t &total);
Error doQueryRecordingsFromDatabase(svc::database::MysqlDB &db, const std::string &deviceID,
                                    const std::string &channelID, const std::string &startTime,
                                    const std::string &endTime, int64_t pageIndex, const std::string &order,
                                    int64_t pageSize, const std::string &recordType, std::vector<Recording> &out);
Error doQueryRecordingsTotalFromDatabase(svc::database::MysqlDB &db, const std::string &deviceID,
                                         const std::string &channelID, const std::string &startTime,
                                         const std::string &endTime, const std::string &recordType,
                                         int64_t &total);

// Reads the six page columns (id, record_type, zuq_file_name, start_time,
// end_time, file_size) of every row; a NULL or a non-number fails.
Error ReadRecordingRows(const svc::database::SqlRows &rows, std::vector<Recording> &out);
// The single number of a count statement (no row: 0).
Error ReadCount(const svc::database::SqlRows &rows, int64_t &out);
// Strict decimal 64-bit integer.
bool ParseInt64(const std::string &s, int64_t &out);

}  // namespace archivist::recorder
