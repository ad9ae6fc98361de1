/*
 * Converts usage reports between JSON and the record, and reads the collection service's answer.
 * Both parsers reset their target, then read member by member through readText and readInt, which
 * tolerate a missing value but not one of the wrong kind. The writer uses the same member names as
 * the report parser, so a new field has to be added in both places.
 */
#include "keldagent/service/api/data_usage.h"

#include "jsonint/json_int.h"
#include "utils/json_fields.h"

namespace keld::api {

using svc::Error;
using svc::Errorf;

namespace {

// An absent member and a JSON null both leave `out` untouched and count as success, so the
// caller's default stays. A number such as 5 is an error and is not turned into text.
Error readText(const nlohmann::json &obj, const char *key, std::string &out)
{
    const nlohmann::json *v = svc::utils::FindMember(obj, key);
    if (v == nullptr || v->is_null()) return Error();
    if (!v->is_string()) return Errorf("json: cannot unmarshal %s into field %s of type string", v->type_name(), key);
    out = v->get<std::string>();
    return Error();
}

Error readInt(const nlohmann::json &obj, const char *key, int64_t &out)
{
    const nlohmann::json *v = svc::utils::FindMember(obj, key);
    if (v == nullptr || v->is_null()) return Error();
    if (qorv::JsonToInt(*v, out)) return Error();
    return Errorf("json: cannot unmarshal %s into field %s of type int64", v->type_name(), key);
}

}  // namespace

Error ParseDataUsageReport(const std::string &body, MediaReportDataUsageReq &out)
{
    out = MediaReportDataUsageReq();
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(body);
    } catch (const std::exception &e) {
        return Errorf("invalid json: %s", e.what());
    }
    if (!j.is_object()) return Error::New("json: the report is not an object");
    Error err;
    // Once a read has failed, both lambdas skip the remaining ones, so the first error is the one
    // returned. Members read before it stay filled in `out`, which should not be used then.
    auto text = [&](const char *k, std::string &f) {
        if (err.ok()) err = readText(j, k, f);
    };
    auto num = [&](const char *k, int64_t &f) {
        if (err.ok()) err = readInt(j, k, f);
    };
    text("deviceSn", out.DeviceID);
    num("channelId", out.ChannelID);
    text("tenantId", out.TenantID);
    text("prototypeType", out.PrototypeType);
    num("streamType", out.StreamType);
    text("playType", out.PlayType);
    text("idcId", out.IdcID);
    text("serviceId", out.ServiceID);
    text("serviceName", out.ServiceName);
    num("payload", out.Payload);
    num("interval", out.Interval);
    text("streamUuid", out.StreamUuid);
    text("startTime", out.StartTime);
    text("endTime", out.EndTime);
    return err;
}

// Every member is written, even when empty or zero, and ordered_json keeps them in the order of
// these assignments.
nlohmann::ordered_json DataUsageReportJSON(const MediaReportDataUsageReq &r)
{
    nlohmann::ordered_json j;
    j["deviceSn"] = r.DeviceID;
    j["channelId"] = r.ChannelID;
    j["tenantId"] = r.TenantID;
    j["prototypeType"] = r.PrototypeType;
    j["streamType"] = r.StreamType;
    j["playType"] = r.PlayType;
    j["idcId"] = r.IdcID;
    j["serviceId"] = r.ServiceID;
    j["serviceName"] = r.ServiceName;
    j["payload"] = r.Payload;
    j["interval"] = r.Interval;
    j["streamUuid"] = r.StreamUuid;
    j["startTime"] = r.StartTime;
    j["endTime"] = r.EndTime;
    return j;
}

// An answer of "{}" passes without error and leaves the default code and message, so success here
// means only that the answer was readable.
Error ParseDataUsageResp(const nlohmann::json &j, MediaReportDataUsageResp &out)
{
    out = MediaReportDataUsageResp();
    if (!j.is_object()) return Error::New("json: the answer is not an object");
    Error err = readInt(j, "code", out.Code);
    if (err.ok()) err = readText(j, "msg", out.Msg);
    return err;
}

}  // namespace keld::api
