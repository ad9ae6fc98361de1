// The playback service's client of the recording service's query routes.
// Each call is one POST with a bearer JWT (issuer "vodserve") to
// "http://" + `archivist.FullAddr` + route ("https://" when the API has a
// certificate and the address does not begin with "127."); a reply code
// other than 1000 is the error "archivist return %d-%s".
//
// Threads: stateless; any number of callers at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace vodserve::recording_queryer {

struct Recording {
    std::string RecordType;          // "record_type"
    int64_t StreamType = 0;          // "stream_type"
    std::string VosqProvider;        // "vosq_provider"
    std::string BucketName;          // "bucket_name"
    std::string FilePath;            // "file_path"
    std::string ZuqFileName;         // "zuq_file_name"
    std::string QdfFileName;         // "qdf_file_name"
    std::string StartTime, EndTime;  // "start_time", "end_time"
    int64_t FileSize = 0;            // "file_size"
    std::string MediaPasswordCipher; // "media_password_cipher"
    int64_t QdfOffset = 0, QdfSize = 0;
    int64_t EncryptEnable = 0;       // "encrypt_enable": above 0 when the frames are encrypted
    int64_t IframeLen = 0, AframeLen = 0, PframeLen = 0;
    std::string ArchivistIP;         // "archivist_ip"
    int64_t StartTimeMs = 0;         // "start_time_ms"
};
svc::Error DecodeRecording(const nlohmann::json &j, Recording &out);

struct QuerySpliceTaskStatusResp {
    int64_t Code = 0;
    std::string Msg;
    int64_t TaskStatus = 0;
};

class RecordingQueryer {
public:
    svc::Error QueryRecordingsV2(const std::string &deviceID, const std::string &channelID, const std::string &start,
                                 const std::string &end, const std::string &recordType, std::vector<Recording> &out);
    svc::Error QueryRecordingsV2WithEnableUpdateUnfinishedRecording(const std::string &deviceID,
                                                                    const std::string &channelID,
                                                                    const std::string &start, const std::string &end,
                                                                    const std::string &recordType, int64_t &total);
    svc::Error QueryRecordingsV2ByFile(const std::string &deviceID, const std::string &channelID,
                                       const std::string &fileName, std::vector<Recording> &out);
    svc::Error QuerySpliceTaskStatus(const std::string &taskID, QuerySpliceTaskStatusResp &out);
    svc::Error QueryRecordingsBySpliceTask(const std::string &taskID, std::vector<Recording> &out);

    // The URL of a route as it is called.
    static std::string RouteURL(const std::string &route);
};

RecordingQueryer &GetRecordingQueryer();

}  // namespace vodserve::recording_queryer
