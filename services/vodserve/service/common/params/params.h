// The request records of a playback URL: what the URL routes read from their
// bodies, what the URL token cache stores for a short play token, and what a
// play token is made from.  Every key is written when a record is encoded,
// none is left out; absent or null keys decode to zero values, and a key of
// the wrong JSON type fails the decoding.
//
// Threads: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace vodserve::params {

struct URLRequestBasicParams {
    std::string DeviceID;         // "device_id" (a splice task: the task id)
    int64_t ChannelID = 0;        // "channel_id"
    std::string Protocol;         // "protocol"
    std::string NetworkType;      // "network_type"
    std::string UserID;           // "user_id"
    std::string TenantID;         // "tenant_id"
    int64_t URLExpireSeconds = 0; // "url_expire_seconds"
    bool URLOnce = false;         // "url_once"
    std::string URLToken;         // "url_token"
    bool NeedCreateURL = false;   // "need_create_url"
};

struct URLRequestParamsByTime : URLRequestBasicParams {
    std::string StartTime, EndTime, RecordType;  // "start_time", "end_time", "record_type"
};

struct URLRequestParamsByFile : URLRequestBasicParams {
    std::string FileName;  // "file_name" ("splice": a splice task)
};

struct URLRequestParams {
    std::string PlayType;  // "play_type": "file", or by time
    std::optional<URLRequestParamsByTime> TimeParams;  // "time"
    std::optional<URLRequestParamsByFile> FileParams;  // "file"

    bool IsFile() const { return PlayType == "file"; }
    // The basic part the play type selects (null when absent).
    const URLRequestBasicParams *Basic() const;
};

nlohmann::ordered_json ToJSON(const URLRequestBasicParams &p);
nlohmann::ordered_json ToJSON(const URLRequestParamsByTime &p);
nlohmann::ordered_json ToJSON(const URLRequestParamsByFile &p);
nlohmann::ordered_json ToJSON(const URLRequestParams &p);

svc::Error FromJSON(const nlohmann::json &j, URLRequestBasicParams &p);
svc::Error FromJSON(const nlohmann::json &j, URLRequestParamsByTime &p);
svc::Error FromJSON(const nlohmann::json &j, URLRequestParamsByFile &p);
svc::Error FromJSON(const nlohmann::json &j, URLRequestParams &p);

}  // namespace vodserve::params
