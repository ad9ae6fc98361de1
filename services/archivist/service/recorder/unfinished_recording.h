// Repair of recordings whose end was never reported: device-uploaded alarm
// recordings (watched from report_start for 2400 s, and before the queries
// that show them) and, after a restart, the node's own recordings that a
// process end cut off.  A repair reads the recording's index file, takes
// its first and its second-last whole lines and writes back the end time
// (start + the difference of their frame times), the frame-file size
// (offset + size of the second-last line: the last key frame known whole,
// since "size" counts the whole stored frame) and the index-file size
// (through that line's line feed); a row older than 40 minutes is then
// marked closed (device_report_end = 2).
//
// Index files are read through the object store client when the row's
// provider is an object store, else through the node's storage client (a
// local file).
//
// A list is repaired by a small pool (kRepairWorkers threads, each up to
// 10 MiB of index in memory) and holds at most kRepairRowLimit rows; rows
// beyond it are repaired by a later pass or query.
//
// Threads: the public operations from any task; the watch table has its
// own read/write lock and the cut-off rows waiting for a retry a mutex; the
// loop is one thread; the caller of a repair of a list waits for its pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/recorder/recorder_context.h"
#include "storage/packager/index_file.h"

namespace archivist::recorder {

inline constexpr size_t kRepairWorkers = 4;
inline constexpr size_t kRepairRowLimit = 200;

struct unfinishedRecordingInfo {
    std::string id;
    std::string deviceID;
    std::string channelID;
    int64_t checkTimestamp = 0;
    std::string vosqProvider;
    std::string vosqEndpoint;
    std::string bucketName;
    std::string filePath;
    std::string startTime;
    std::string qdfFileName;
    int64_t firstIFrameSize = 0;
};

struct QdfLatestInfo {
    int64_t firstIFrameSize = 0;
    int64_t frameFileSize = 0;
    int64_t indexFileSize = 0;
    std::string endTime;
};
// The sizes and the end time an index file's whole lines give; fails with
// "no first line in qdf file" or "no second last line in qdf file".
Error getRecordingLatestInfoFromQDFfile(const std::string &qdf, const std::string &startTime, QdfLatestInfo &out);

// Runs repair(0) .. repair(count - 1) on at most kRepairWorkers threads and
// waits for them.
void runRepairPool(size_t count, const std::function<void(size_t)> &repair);

class UnfinishedRecordingCheckerWrapper {
public:
    explicit UnfinishedRecordingCheckerWrapper(std::shared_ptr<const RecorderContext> ctx) : m_ctx(std::move(ctx)) {}
    ~UnfinishedRecordingCheckerWrapper();

    void start();
    void Stop();
    void StartChecking(const std::string &deviceID, const std::string &channelID, const std::string &id);
    void StopChecking(const std::string &deviceID, const std::string &channelID, const std::string &id);
    size_t Watched() const;

    // Both times given: every unfinished alarm row of the channel that began
    // before the end; otherwise the latest of the last hour.
    Error CheckAndUpdateUnfinishedRecoringEndTime(const std::string &deviceID, const std::string &channelID,
                                                  const std::optional<std::string> &startTime,
                                                  const std::optional<std::string> &endTime,
                                                  std::vector<unfinishedRecordingInfo> &out);
    Error checkAndUpdateUnfinishedRecoringEndTimeByID(const std::string &deviceID, const std::string &channelID,
                                                      const std::string &id);
    Error UpdateUnfinishedRecordings(const std::string &deviceID, const std::string &channelID,
                                     const std::string &startTime, const std::string &endTime,
                                     const std::string &recordType, int64_t &count);

    // The node's own recordings that a process end left open (never closed
    // by their packager): repaired at start.  A local one is closed at its
    // index's last whole line; on an object store the upload is finished
    // with the parts the row's upload_state names, the index lines noted
    // with them (upload_index) are stored as its index (rebuilt from the
    // frames read back when none were noted), and the row closed at the
    // last whole frame (device_report_end 2); a row none of whose key frames
    // reached the store is deleted.  So at most the part in flight is lost.
    // An object-store row whose repair fails (the store unreachable, a
    // refused request) is kept and tried again by the loop after a
    // back-off (cutOffRepairRetryMin, doubling up to cutOffRepairRetryMax,
    // on the context's clock) until it is repaired.
    Error RepairOwnUnfinishedRecordings(int64_t &repaired);

    // One pass of the loop (tests).
    size_t checkDue();
    // Tries again the cut-off rows whose back-off has passed; the number
    // repaired.  The loop runs it whenever one is due.
    size_t retryCutOffRepairs();
    // Cut-off rows still waiting for their repair, and the retry passes
    // the loop has made (tests).
    size_t CutOffPending() const;
    uint64_t CutOffRetryPasses() const { return m_retryPasses.load(); }

private:
    Error select(const std::string &sql, const std::vector<svc::database::SqlArg> &args,
                 std::vector<unfinishedRecordingInfo> &out, const std::string &deviceID, const std::string &channelID,
                 bool skipRecent = true);
    void doUpdateUnfinishedRecoringEndTime(std::vector<unfinishedRecordingInfo> &list, const char *table);
    Error repairOne(unfinishedRecordingInfo &r, const char *table);
    struct cutOffUpload {
        std::string id, bucketName, filePath, zuqFileName, qdfFileName, startTime, uploadState, uploadIndex;
    };
    Error repairCutOffUpload(const cutOffUpload &r, bool &repaired);
    struct cutOffRetry {
        cutOffUpload row;
        int failures = 0;
        std::chrono::system_clock::time_point next;
    };
    void keepForRetry(cutOffRetry r);
    std::optional<std::chrono::milliseconds> untilNextRetry() const;
    Error downloadQDFFile(const unfinishedRecordingInfo &r, std::string &out);
    void run();

    std::shared_ptr<const RecorderContext> m_ctx;
    mutable std::shared_mutex m_lock;
    std::map<std::string, unfinishedRecordingInfo> m_table;
    mutable std::mutex m_retryMu;
    std::map<std::string, cutOffRetry> m_retry;  // by row id
    std::atomic<uint64_t> m_retryPasses{0};
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace archivist::recorder
