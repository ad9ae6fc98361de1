// The recorder's process-wide objects, filled once by Recorder::Start and
// read-only afterwards: the MySQL handle, the two Redis pools, the storage
// client chosen by `vosq.provider`, the RSA key pair of the Tolm handshakes,
// the packagers' row updater, the settings the recording core reads, the
// clock, and the MQ publishing of splice status.  Every part of the
// recorder (tasks, pullers, splice tasks, load report, repair, collector)
// is handed one shared context instead of reaching for globals, so that a
// test can build a context of its own around real servers and a test
// clock.
//
// Threads: built on the starting thread before any task runs; afterwards
// only read, from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "database/mysql.h"
#include "database/redis_pool.h"
#include "mq/archivist_mq.h"
#include "storage/packager/media_encryption.h"
#include "storage/packager/recording_packager.h"
#include "storage/s3/object_store.h"
#include "storage/storage.h"
#include "utils/crypto.h"
#include "utils/error.h"

namespace archivist::recorder {

using svc::Error;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The configuration values the recording core reads (copied at start).
struct RecorderSettings {
    std::string lanAddr;      // api_service.lan_addr: archivist_ip of every row
    std::string wanAddr;      // api_service.wan_addr: names the load key
    int64_t listeningPort = 0;
    std::string certPath;     // not empty: outgoing calls use https
    std::string idcID;
    std::string unitdeskAddr;  // host:port
    int64_t recordMax = 0;
    std::string configurationCenter;
    std::string vosqProvider;
    std::string bucket;
    std::map<std::string, std::string> buckets;  // "<n>days" -> bucket
    int64_t deviceRecordMaxConcurrentConnections = 1;
    // Splice pulls at once on this node, over every task (each holds a
    // reassembly buffer and a write cache of up to 6 MiB); more wait in
    // order.  Below 1 counts as 1.
    int64_t spliceMaxConcurrentPulls = 64;
    int64_t gcInterval = 30;

    bool Local() const { return configurationCenter == "local"; }
};

// Pauses of the recording core; tests shrink them.
struct RecorderTiming {
    std::chrono::milliseconds timeSectionCheck{10000};
    std::chrono::milliseconds timeSectionCheckSlow{30000};  // after unitdesk's 4001
    std::chrono::milliseconds restartPause{500};            // StartRecording of a running key
    std::chrono::milliseconds packageDonePoll{1000};
    std::chrono::milliseconds tolmReadTimeout{60000};
    std::chrono::milliseconds tolmHeartbeat{15000};
    std::chrono::milliseconds spliceNextPause{3000};
    std::chrono::milliseconds payloadInterval{5000};
    std::chrono::milliseconds payloadRetry{1000};
    std::chrono::milliseconds payloadGiveUp{60000};  // no write for longer: no new tasks
    std::chrono::milliseconds unfinishedCheckInterval{60000};
    // A cut-off recording whose repair failed (its store unreachable) is
    // tried again after this, doubling up to the bound, until repaired.
    std::chrono::milliseconds cutOffRepairRetryMin{5000};
    std::chrono::milliseconds cutOffRepairRetryMax{60000};
    std::chrono::milliseconds masterRetry{1000};
    // The packagers' back-off after repeated store failures (a full disk).
    std::chrono::milliseconds storeRetryMin{1000};
    std::chrono::milliseconds storeRetryMax{60000};
    int64_t stopWaitSeconds = 30;
};

struct RecorderContext {
    RecorderSettings settings;
    RecorderTiming timing;
    std::shared_ptr<svc::database::MysqlDB> db;
    std::shared_ptr<svc::database::RedisPool> serviceRedis;  // collector's lock
    std::shared_ptr<svc::database::RedisPool> payloadRedis;  // load record
    std::shared_ptr<storage::Client> storageClient;
    // The object-store client the repair reads index files through (the
    // selected backend when it is an object store, else none).
    std::shared_ptr<storage::s3::ObjectStoreClient> objectStore;
    std::shared_ptr<svc::utils::RSAHelper> rsa;
    std::shared_ptr<storage::RowUpdater> updater;
    Clock clock = storage::SystemNow;
    // The master keys media passwords are stored under; default: the
    // configuration's table.
    std::function<storage::MasterKeys()> masterKeys;
    // Publishes a splice status; default: the framework's MQ publisher.
    std::function<Error(const svc::mq::spliceTaskStatusMessage &)> publishSpliceStatus;

    std::chrono::system_clock::time_point Now() const { return clock ? clock() : storage::SystemNow(); }
    int64_t NowUnix() const
    {
        return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
    }
    // The packager settings every puller starts from.
    storage::PackagerConfig PackagerBase() const;
};

// Local "YYYY-MM-DD hh:mm:ss" and "YYYYMMDDhhmmss" of an instant.
std::string LocalDateTime(std::chrono::system_clock::time_point tp);
std::string LocalFourteen(std::chrono::system_clock::time_point tp);
// A local date-time text ("YYYY-MM-DD hh:mm:ss") or fourteen digits back to
// Unix seconds; false when it does not read.
bool ParseLocalDateTime(const std::string &text, int64_t &unixSeconds);
bool ParseFourteen(const std::string &text, int64_t &unixSeconds);

}  // namespace archivist::recorder
