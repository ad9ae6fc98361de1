// What the recording API shares inside its package: the server object
// with its routes and handlers, the request decoding, the download buffer
// cache and the service's own reply codes.  Handlers live in one file per
// route group.
//
// Threads: handlers run on the HTTP server's pool, one request per thread;
// they share the cache (under its lock), the read-only settings and the
// recording core (which locks its own tables).  Background work started by
// handlers is counted and waited for by stop().
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_server.h"
#include "api/json_body.h"
#include "api/response.h"
#include "config/service_config.h"
#include "database/mysql.h"
#include "database/redis_pool.h"
#include "service/alarm_recording/alarm_writer.h"
#include "service/alarm_recording/unfinished_checker.h"
#include "service/api/task_control.h"
#include "service/recorder/recording_query.h"
#include "service/recording_queryer/recording_queryer.h"

namespace archivist::api {

using svc::api::errorCode;

extern const errorCode ErrInvalidTime;             // 1007 "invalid time"
extern const errorCode ErrExceedMaxDuration;       // 1008 "exceed max duration"
extern const errorCode ErrTaskNotExists;           // 1009 "task not exists"
extern const errorCode ErrHardDisk;                // 1010 "hard disk error!"
extern const errorCode ErrInsufficientDiskSpace;   // 1011 "insufficient disk space"

inline constexpr size_t kDownloadBufSize = 2097152;
inline constexpr size_t kDownloadBufCount = 50;
inline constexpr int64_t kDownloadMaxSize = 4194304;
// Bodies of this API are small; a larger one is refused before a handler
// runs.
inline constexpr size_t kMaxBodyBytes = 1u << 20;
// Lists in a body beyond this many entries are refused (HTTP 422).
inline constexpr size_t kMaxListEntries = 1000;

// A page of a paged list route: at least one entry and at most as many as a
// list in a body may hold, and a page index whose offset fits in the query.
inline bool ValidPage(int64_t pageIndex, int64_t pageSize)
{
    if (pageIndex < 1 || pageSize < 1 || pageSize > (int64_t)kMaxListEntries) return false;
    return pageIndex - 1 <= INT64_MAX / pageSize;
}

struct downloadBufNode {
    std::vector<uint8_t> buf;
    bool free = true;
    int index = 0;
};

// 50 buffers of 2 MiB, lent to ranged downloads.
class downloadCacheWrapper {
public:
    downloadCacheWrapper();
    downloadBufNode *malloc(size_t size);
    void free(downloadBufNode *node);

private:
    std::vector<downloadBufNode> m_nodes;
    std::mutex m_lock;
};

// What the handlers read of the configuration, copied at construction.
struct ApiSettings {
    std::string configurationCenter;
    std::string listeningIP;
    int64_t listeningPort = 0;
    std::string lanAddr;
    std::string certPath, keyPath, keyPassword;
    std::string vosqProvider, vosqEndpoint, vosqBucket;
    std::map<std::string, std::string> buckets;
    bool Local() const { return configurationCenter == "local"; }
};

class RecordingApiImpl {
public:
    RecordingApiImpl(svc::config::ServiceConfig &config, std::shared_ptr<svc::database::MysqlDB> db,
                     std::shared_ptr<svc::database::RedisPool> redis, svc::mq::MqSender *mq, TaskControl &control);
    ~RecordingApiImpl();

    Error start();
    void stop();
    std::vector<int> ports() const;

    // The request's body as a JSON object, or false after the answer was
    // written (21016 for a refused bearer JWT, 422 for a body that is not a
    // JSON object).
    bool populateModelFromRequest(httplib::Response &w, const httplib::Request &r, bool verify, nlohmann::json &body,
                                  const char *tag);
    // 422 and no body, after a field of the wrong JSON type.
    static void refuseBody(httplib::Response &w, const char *tag, const Error &err);

    // Runs `fn` on a background thread counted until stop().
    void spawn(std::function<void()> fn);

    // Handlers.
    void handleGetRegisterStatus(const httplib::Request &, httplib::Response &);
    void handleStartRecording(const httplib::Request &, httplib::Response &);
    void handleStopRecording(const httplib::Request &, httplib::Response &);
    void handleCheckTasksExists(const httplib::Request &, httplib::Response &);
    void handleGetTemporaryAKAndSK(const httplib::Request &, httplib::Response &);
    void handleReportStart(const httplib::Request &, httplib::Response &);
    void handleReportEnd(const httplib::Request &, httplib::Response &);
    void handleGetUploadURL(const httplib::Request &, httplib::Response &);
    void handleQueryRecordFiles(const httplib::Request &, httplib::Response &);
    void handleQueryCalendarMask(const httplib::Request &, httplib::Response &);
    void handleQueryAllRecordingsV2(const httplib::Request &, httplib::Response &);
    void handleQueryAllRecordingsByFile(const httplib::Request &, httplib::Response &);
    void handleDeleteRecordFiles(const httplib::Request &, httplib::Response &);
    void handleDownloadRecordFile(const httplib::Request &, httplib::Response &);
    void handleStartAlarm(const httplib::Request &, httplib::Response &);
    void handleSpliceDeviceRecordStart(const httplib::Request &, httplib::Response &);
    void handleSpliceQuery(const httplib::Request &, httplib::Response &);
    void handleSpliceDelete(const httplib::Request &, httplib::Response &);
    void handleSpliceQueryRecordFilesAllByTask(const httplib::Request &, httplib::Response &);
    void handleSpliceQueryOneTaskStatus(const httplib::Request &, httplib::Response &);

    // The paged list of query_record_files by deployment kind.
    Error queryRecordingsByConfigurationCenter(const std::string &deviceID, const std::string &channelID,
                                               const std::string &start, const std::string &end, int64_t pageIndex,
                                               const std::string &sort, int64_t pageSize, const std::string &recordType,
                                               std::vector<recorder::Recording> &out, int64_t &total);

    // The encryption material of one uploaded clip.
    Error createRecordingEncrypt(std::string &iv, std::string &key, std::string &encryptedKey);

    // True when `path` names a file inside this node's recording tree.
    bool insideRecordingTree(const std::string &path) const;

    svc::config::ServiceConfig &m_config;
    ApiSettings m_s;
    std::shared_ptr<svc::database::MysqlDB> m_db;
    bool m_ownDB = false;
    std::shared_ptr<svc::database::RedisPool> m_redis;
    svc::mq::MqSender *m_mq = nullptr;
    TaskControl &m_control;
    std::unique_ptr<recording_queryer::RecordingQueryer> m_queryer;
    std::unique_ptr<alarm_recording::alarmRecordingWriterWrapper> m_writer;
    std::unique_ptr<alarm_recording::alarmUnfinishedRecordingCheckerWrapper> m_checker;
    std::unique_ptr<downloadCacheWrapper> m_cache;
    std::vector<std::unique_ptr<svc::api::HTTPServer>> m_servers;
    mutable std::mutex m_serversMu;

    std::mutex m_bgMu;
    std::condition_variable m_bgCv;
    int m_bgRunning = 0;
    bool m_stopped = false;
};

// Answers a queried list of recordings: ErrDatabase after a failed query
// (logged under `logTag` and the request's `key`), else the list as
// record_files, with `total` beside it when given.
void answerRecordFiles(httplib::Response &w, const char *logTag, const std::string &key, const Error &err,
                       const std::vector<recording_queryer::Recording> &list,
                       std::optional<int64_t> total = std::nullopt);

// The key of a device channel in log lines: "%s-%d".
std::string ChannelLabel(const std::string &deviceID, int64_t channelID);

}  // namespace archivist::api
