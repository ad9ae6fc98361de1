// Recording pages that mix the normal table (archivist_recording) with the
// alarm recordings of archivist_alarm_mix, and the two window counts the
// unfinished-recording checker answers with.  Used in deployments whose
// configuration centre is "local".
//
// Threads: plain functions over the shared MySQL pool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "database/mysql.h"
#include "service/recorder/recording_query.h"
#include "utils/error.h"

namespace archivist::alarm_recording {

using svc::Error;
using recorder::Recording;

// Record type "normal": the recording core's page; "alarm": the alarm
// table's; anything else: both tables in one page.  Order "asc"/"desc".
Error QueryMixRecordings(svc::database::MysqlDB &db, const std::string &deviceID, const std::string &channelID,
                         const std::string &startTime, const std::string &endTime, int64_t pageIndex,
                         const std::string &order, int64_t pageSize, const std::string &recordType,
                         std::vector<Recording> &out, int64_t &total);

Error doQueryAlarmRecordingsFromDatabase(svc::database::MysqlDB &db, const std::string &deviceID,
                                         const std::string &channelID, const std::string &startTime,
                                         const std::string &endTime, int64_t pageIndex, const std::string &order,
                                         int64_t pageSize, std::vector<Recording> &out);
Error doQueryAlarmRecordingsTotalFromDatabase(svc::database::MysqlDB &db, const std::string &deviceID,
                                              const std::string &channelID, const std::string &startTime,
                                              const std::string &endTime, int64_t &total);
Error doQueryNormalRecordingsTotalFromDatabase(svc::database::MysqlDB &db, const std::string &deviceID,
                                               const std::string &channelID, const std::string &startTime,
                                               const std::string &endTime, int64_t &total);
Error doQueryAllRecordingsFromDatabase(svc::database::MysqlDB &db, const std::string &deviceID,
                                       const std::string &channelID, const std::string &startTime,
                                       const std::string &endTime, int64_t pageIndex, const std::string &order,
                                       int64_t pageSize, std::vector<Recording> &out);
Error doQueryAllRecordingsTotalFromDatabase(svc::database::MysqlDB &db, const std::string &deviceID,
                                            const std::string &channelID, const std::string &startTime,
                                            const std::string &endTime, int64_t &total);

}  // namespace archivist::alarm_recording
