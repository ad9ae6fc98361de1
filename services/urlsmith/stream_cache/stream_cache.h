// The stream cache of centre mode: one record per handed-out stream in the
// register-centre Redis (database 0), under "PAAS:URLSMITH:STREAM_UUID:" +
// stream key, living 540 s after a write and 1800 s after each usage
// refresh.  Nothing here deletes a record.  A stored text that does not
// decode is logged and read as absent (a later write replaces it), so one
// bad record neither fails disconnect orders nor sends usage events back to
// the broker again and again.
//
// Threads: the wrapper holds only its pool; any number of tasks call it at
// once, each operation on a connection of its own.  The background writer
// (Enqueue) is one thread with a bounded queue; it sends what queued up in
// batches, each one round trip.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/redis_pool.h"
#include "urlsmith/register_center/monitors.h"
#include "utils/error.h"

namespace urlsmith::stream_cache {

inline constexpr const char *kKeyPrefix = "PAAS:URLSMITH:STREAM_UUID:";
inline constexpr int kWriteTTL = 540;
inline constexpr int kUpdateTTL = 1800;
// Records waiting for the background writer at most.
inline constexpr size_t kMaxPending = 10000;
// Records the background writer sends in one round trip at most.
inline constexpr size_t kWriteBatch = 128;
// How long the writer gathers records for a batch at most.
inline constexpr std::chrono::milliseconds kWriteLinger{5};
// How long a route waits for room in a full queue before it fails.
inline constexpr std::chrono::milliseconds kRoomWait{200};
// Viewer records one channel scan returns at most.
inline constexpr size_t kMaxScanRecords = 10000;

struct StreamMetadata {
    std::string ServiceName, IDCID, Addr, LanAddr, HTTPIP;
    int64_t HTTPPort = 0;
    std::string AddTime, UpdateTime;
    struct {
        std::string DeviceID;
        int64_t ChannelID = 0, StreamType = 0;
        std::string AccessProtocol, ProtocolType, PlayMode;
    } Device;
    nlohmann::ordered_json ToJSON() const;
    // ToJSON's text as stored (no HTML escaping).
    std::string ToJSONText() const;
    // False when the text is no record of this shape.
    static bool FromJSON(const std::string &text, StreamMetadata &out);
};

// "dev_0_uuid", or "dev_uuid" for P2P streams.
std::string StreamKey(const std::string &device, int64_t channel, const std::string &uuid, bool p2p);
// Local time "YYYY-MM-DD hh:mm:ss".
std::string NowText();

class StreamCacheWrapper {
public:
    explicit StreamCacheWrapper(std::shared_ptr<svc::database::RedisPool> pool);
    ~StreamCacheWrapper();
    svc::Error Write(const std::string &streamKey, const StreamMetadata &record);
    svc::Error Read(const std::string &streamKey, StreamMetadata &record, bool &found);
    svc::Error Update(const std::string &streamKey);
    // Every viewer's record of one device channel (media-server form), by
    // stream uuid; undecodable records and records of other devices whose
    // keys only look alike are skipped.  At most kMaxScanRecords.
    svc::Error ScanChannel(const std::string &device, int64_t channel,
                           std::vector<std::pair<std::string, StreamMetadata>> &out);
    // Write in the background; an error when the queue is full (the record
    // is not stored).  A write that fails later is logged by the writer.
    [[nodiscard]] svc::Error Enqueue(const std::string &streamKey, const StreamMetadata &record);
    // Remembers a handed-out stream through the writer (the routes'
    // cacheStream).  A full queue is waited on for at most kRoomWait; a
    // record that still finds no room is not stored, and the error says so
    // (the route answers it: a viewer whose stream is not remembered cannot
    // be disconnected by an order).  Refusals are logged as a summary.
    [[nodiscard]] svc::Error Remember(const std::string &streamKey, const StreamMetadata &record);
    // Waits until the background writer has nothing left (tests).
    void Drain();

private:
    void run();
    // One error per item (none when it was stored).
    void writeBatch(const std::vector<std::pair<std::string, StreamMetadata>> &items, std::vector<svc::Error> &errs);
    std::shared_ptr<svc::database::RedisPool> m_pool;
    std::mutex m_mu;
    std::condition_variable m_cv, m_idle, m_room;
    std::deque<std::pair<std::string, StreamMetadata>> m_queue;
    bool m_busy = false, m_stop = false;
    std::thread m_thread;
};

// The record of a stream handed out on `node` for the request's options.
StreamMetadata StreamRecord(const register_center::DUVHostNode &node, const std::string &device, int64_t channel,
                            const std::map<std::string, std::string> &options);

// The process-wide cache (centre mode; nullptr otherwise).
std::shared_ptr<StreamCacheWrapper> GetStreamCache();
void SetStreamCache(std::shared_ptr<StreamCacheWrapper> cache);

}  // namespace urlsmith::stream_cache
