/*
 * Sends a usage report to the agent as a JSON POST and reads back its code and message.
 * ReportDataUsage builds the address and body, doHttpRequest carries them out and logs failures,
 * and nothing is kept between calls.
 */
#include "service/common/keldagent_client/keldagent_client.h"

#include "api/json_body.h"
#include "config/config.h"
#include "http_client/http_client.h"
#include "log/log.h"

namespace vodserve::keldagent_client {

using svc::Error;

// Every field is written, also when empty or zero, and ordered_json keeps the order of these
// assignments.
nlohmann::ordered_json ToJSON(const MediaReportDataUsageReq &r)
{
    nlohmann::ordered_json j;
    j["deviceSn"] = r.deviceSn;
    j["channelId"] = r.channelId;
    j["tenantId"] = r.tenantId;
    j["prototypeType"] = r.prototypeType;
    j["streamType"] = r.streamType;
    j["playType"] = r.playType;
    j["idcId"] = r.idcId;
    j["serviceId"] = r.serviceId;
    j["serviceName"] = r.serviceName;
    j["payload"] = r.payload;
    j["interval"] = r.interval;
    j["streamUuid"] = r.streamUuid;
    j["startTime"] = r.startTime;
    j["endTime"] = r.endTime;
    return j;
}

// Success means only that a reply came and could be read. The agent's own verdict is in resp.code,
// which the caller must check, as BandwidthCollector does.
Error KeldAgentClientWrapper::ReportDataUsage(const MediaReportDataUsageReq &req, MediaReportDataUsageResp &resp)
{
    // Address and port come from one snapshot, taken anew for each report.
    const config::Settings s = config::Snapshot();
    const std::string url = svc::Sprintf("http://%s:%lld/v1/media/data_usage/report", s.AgentAPIService.ListeningIP.c_str(),
                                         static_cast<long long>(s.AgentAPIService.ListeningPort));
    nlohmann::json reply;
    Error err = doHttpRequest("POST", url, ToJSON(req), reply);
    // `resp` is left untouched when the request itself fails.
    if (err.failed()) return err;
    svc::api::JsonFields f{reply};
    f.Int("code", resp.code);
    f.Str("msg", resp.msg);
    return f.err;
}

Error KeldAgentClientWrapper::doHttpRequest(const std::string &method, const std::string &url,
                                            const nlohmann::ordered_json &body, nlohmann::json &reply)
{
    svc::http_client::HTTPClient client;
    client.keys = &config::GetConfig().JWTKeyInterface;
    svc::http_client::RequestResult r = client.DoRequest(method, url, nullptr, body, &reply);
    if (r.err.failed()) {
        svc::log::Errorf("%s failed, url %s, %s", "[KeldAgentClientWrapper]doHttpRequest", url.c_str(), r.err.c_str());
        return r.err;
    }
    return Error();
}

}  // namespace vodserve::keldagent_client
