// The data-usage report relay: the media servers post, per stream and
// interval, how much data they delivered; the agent checks the sender's
// bearer token and forwards the report to the usage-collection service
// ("/v1/event/upload/payload" over HTTP) of the central IDC, or from every
// other IDC to the IDC agent proxy.  Nothing is kept or retried.
//
// Threads: plain records and functions; the relay runs in the request's
// task and waits for the collection service's answer.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "utils/error.h"

namespace keld::api {

inline constexpr const char *kCollectionPath = "/v1/event/upload/payload";

struct MediaReportDataUsageReq {
    std::string DeviceID;       // "deviceSn"
    int64_t ChannelID = 0;      // "channelId"
    std::string TenantID;       // "tenantId"
    std::string PrototypeType;  // "prototypeType"
    int64_t StreamType = 0;     // "streamType"
    std::string PlayType;       // "playType"
    std::string IdcID;          // "idcId"
    std::string ServiceID;      // "serviceId"
    std::string ServiceName;    // "serviceName"
    int64_t Payload = 0;        // "payload"
    int64_t Interval = 0;       // "interval"
    std::string StreamUuid;     // "streamUuid"
    std::string StartTime;      // "startTime"
    std::string EndTime;        // "endTime"
};

struct MediaReportDataUsageResp {
    int64_t Code = 0;  // "code"
    std::string Msg;   // "msg"
};

// A report body: a JSON object whose listed members (matched by exact name,
// else without regard to letter case) have the right JSON type; other
// members are dropped, missing ones keep the zero value.
svc::Error ParseDataUsageReport(const std::string &body, MediaReportDataUsageReq &out);
// The report as it is forwarded (members in the table's order, all present).
nlohmann::ordered_json DataUsageReportJSON(const MediaReportDataUsageReq &r);
// The collection service's answer; fails unless code and msg have their types.
svc::Error ParseDataUsageResp(const nlohmann::json &j, MediaReportDataUsageResp &out);

}  // namespace keld::api
