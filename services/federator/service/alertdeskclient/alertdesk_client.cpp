#include "federator/service/alertdeskclient/alertdesk_client.h"

#include <nlohmann/json.hpp>

#include "api/json_body.h"
#include "federator/config/config.h"
#include "federator/utils/utils.h"

namespace federator::alertdeskclient {

using nlohmann::ordered_json;
using svc::Error;

std::string AlertdeskBase()
{
    config::Snapshot s = config::TakeSnapshot();
    const bool plain = s.configurationCenter == "local" && s.certPath.empty();
    return std::string(plain ? "http" : "https") + "://" + s.alertdeskAddr;
}

Error AlertdeskHandler::ReportAlarm(const AlarmReportRequest *req) const
{
    if (!req) return Error::New("alarm req nil");
    const AlarmReportParam &p = req->param;
    ordered_json j{{"method", req->method},
                   {"param",
                    {{"device_id", p.device_id},
                     {"device_name", p.device_name},
                     {"device_type", p.device_type},
                     {"channel_type", p.channel_type},
                     {"channel_id", p.channel_id},
                     {"channel_name", p.channel_name},
                     {"alarm_type", p.alarm_type},
                     {"alarm_status", p.alarm_status},
                     {"alarm_time", p.alarm_time},
                     {"alarm_uuid", p.alarm_uuid},
                     {"support_snap_image", p.support_snap_image},
                     {"access_protocol", p.access_protocol}}}};
    std::string body;
    try {
        body = j.dump();
    } catch (const std::exception &e) {
        return svc::Errorf("marsh req: %s failed: %s\n", p.device_id.c_str(), e.what());
    }
    const std::string url = AlertdeskBase() + "/v1/paas/alertdesk/alarm/report";
    std::string reply;
    Error err = utils::PostSigned(url, body, reply);
    if (err.failed()) return err;
    nlohmann::json r;
    err = svc::api::ParseBodyObject(reply, r);
    if (err.failed()) return svc::Errorf("umarsh resp: %s failed: %s\n", reply.c_str(), err.c_str());
    int64_t code = -1;
    svc::api::JsonFields f{r};
    if (const nlohmann::json *ec = f.Object("errorcode")) {
        svc::api::JsonFields e{*ec};
        e.Int("errorcode", code);
        if (e.err.failed()) f.err = e.err;
    }
    if (f.err.failed()) return svc::Errorf("umarsh resp: %s failed: %s\n", reply.c_str(), f.err.c_str());
    if (code != 0)
        return svc::Errorf("ReportAlarm failed, url: %s req: %s resp: %s", url.c_str(), body.c_str(), reply.c_str());
    return Error();
}

AlertdeskHandler &GetAlertdeskHandler()
{
    static AlertdeskHandler h;
    return h;
}

}  // namespace federator::alertdeskclient
