// The playback service's client of the local KeldAgent's HTTP API: data-usage
// reports to "http://ip:port/v1/media/data_usage/report" of
// `agent_api_service`, with a bearer JWT under the interface key.
//
// Threads: stateless; any number of callers at once.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace vodserve::keldagent_client {

struct MediaReportDataUsageReq {
    std::string deviceSn;
    int64_t channelId = 0;
    std::string tenantId, prototypeType;
    int64_t streamType = 0;
    std::string playType = "cloudVod";
    std::string idcId, serviceId, serviceName = "vodserve";
    uint64_t payload = 0;
    int64_t interval = 0;
    std::string streamUuid, startTime, endTime;
};
nlohmann::ordered_json ToJSON(const MediaReportDataUsageReq &r);

struct MediaReportDataUsageResp {
    int64_t code = 0;
    std::string msg;
};

class KeldAgentClientWrapper {
public:
    svc::Error ReportDataUsage(const MediaReportDataUsageReq &req, MediaReportDataUsageResp &resp);
    svc::Error doHttpRequest(const std::string &method, const std::string &url, const nlohmann::ordered_json &body,
                             nlohmann::json &reply);
};

}  // namespace vodserve::keldagent_client
