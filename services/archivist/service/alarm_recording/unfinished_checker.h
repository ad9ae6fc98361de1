// Brings unfinished recordings (device_report_end still 0, added within the
// last hour) up to date from their index files before the query routes of a
// "local" deployment answer: the end time, the frame-file size and the
// index-file size derived from the index file's first and second-last
// lines.  Rows whose end has been reported meanwhile are never overwritten.
//
// Threads: stateless; each selected row is updated on a task of its own and
// the caller waits for all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "database/mysql.h"
#include "utils/error.h"

namespace archivist::storage {
class Client;
}

namespace archivist::alarm_recording {

using svc::Error;

class alarmRecordingWriterWrapper;

struct unfinishedRecordingInfo {
    std::string id;
    std::string filePath;
    std::string startTime;
    std::string qdfFileName;
    std::string archivistIP;
    std::string bucketName;  // the object store's bucket ("" for local files)
};

// What an index file says about its recording.
struct QdfLatestInfo {
    int64_t firstIFrameSize = 0;
    int64_t zuqFileSize = 0;
    int64_t qdfFileSize = 0;
    std::string endTime;
};

// The first and second-last lines of the index bytes; `startTime` is the
// row's start ("YYYY-MM-DD hh:mm:ss").  The index size counts the bytes of
// the lines up to and including the second-last line's line feed.
Error getRecordingLatestInfoFromQdffile(const std::string &label, const std::string &startTime, const std::string &data,
                                        QdfLatestInfo &out);

class alarmUnfinishedRecordingCheckerWrapper {
public:
    struct Options {
        std::shared_ptr<svc::database::MysqlDB> db;
        storage::Client *storage = nullptr;  // this node's backend
        storage::Client *remote = nullptr;   // reader through other nodes
        std::string lanAddr;
        alarmRecordingWriterWrapper *writer = nullptr;
        std::function<std::chrono::system_clock::time_point()> clock;
    };
    explicit alarmUnfinishedRecordingCheckerWrapper(Options o) : m_o(std::move(o)) {}

    // Without a window: the channel's latest unfinished row; with one (both
    // times "YYYY-MM-DD hh:mm:ss"): every unfinished row that starts before
    // the window's end.
    Error CheckAndUpdateUnfinishedRecording(const std::string &deviceID, const std::string &channelID,
                                            const std::string *startTime, const std::string *endTime,
                                            std::vector<unfinishedRecordingInfo> &rows);

    // Updates the window's unfinished rows, then counts the window: alarm
    // rows for record type "alarm", finished normal rows otherwise.
    Error UpdateUnfinishedRecordings(const std::string &deviceID, const std::string &channelID,
                                     const std::string &startTime, const std::string &endTime,
                                     const std::string &recordType, int64_t &count);

    Error downloadQdfFile(const unfinishedRecordingInfo &row, std::string &data);

private:
    std::chrono::system_clock::time_point now() const;
    Error select(const std::string &deviceID, const std::string &channelID, const std::string *endTime,
                 std::vector<unfinishedRecordingInfo> &out);
    void doUpdateUnfinishedRecoring(const std::string &deviceID, const std::string &channelID,
                                    const std::vector<unfinishedRecordingInfo> &rows);
    void updateOne(const std::string &deviceID, const std::string &channelID, const unfinishedRecordingInfo &row);

    Options m_o;
};

}  // namespace archivist::alarm_recording
