/*
 * Converts playback URL requests to and from JSON. A request has a play type and two optional
 * parts, by time and by file, which share the basic fields; the overloads for the parts handle
 * those through the base type and then add their own. Both directions use the same key names, so a
 * key changed in a ToJSON must change in its FromJSON too.
 */
#include "service/common/params/params.h"

#include "api/json_body.h"

namespace vodserve::params {

using svc::Error;

// The play type alone decides: a file request without its file part gives null even if a time part
// is present, so callers must check. The pointer leads into this object and lives no longer than
// the part does.
const URLRequestBasicParams *URLRequestParams::Basic() const
{
    if (IsFile()) return FileParams ? &*FileParams : nullptr;
    return TimeParams ? &*TimeParams : nullptr;
}

nlohmann::ordered_json ToJSON(const URLRequestBasicParams &p)
{
    nlohmann::ordered_json j;
    j["device_id"] = p.DeviceID;
    j["channel_id"] = p.ChannelID;
    j["protocol"] = p.Protocol;
    j["network_type"] = p.NetworkType;
    j["user_id"] = p.UserID;
    j["tenant_id"] = p.TenantID;
    j["url_expire_seconds"] = p.URLExpireSeconds;
    j["url_once"] = p.URLOnce;
    j["url_token"] = p.URLToken;
    j["need_create_url"] = p.NeedCreateURL;
    return j;
}

nlohmann::ordered_json ToJSON(const URLRequestParamsByTime &p)
{
    // The cast picks the overload for the basic fields; without it the function would call itself
    // forever.
    nlohmann::ordered_json j = ToJSON(static_cast<const URLRequestBasicParams &>(p));
    j["start_time"] = p.StartTime;
    j["end_time"] = p.EndTime;
    j["record_type"] = p.RecordType;
    return j;
}

nlohmann::ordered_json ToJSON(const URLRequestParamsByFile &p)
{
    nlohmann::ordered_json j = ToJSON(static_cast<const URLRequestBasicParams &>(p));
    j["file_name"] = p.FileName;
    return j;
}

nlohmann::ordered_json ToJSON(const URLRequestParams &p)
{
    nlohmann::ordered_json j;
    j["play_type"] = p.PlayType;
    // A missing part is written as an explicit null, so both keys are present in every record.
    j["time"] = p.TimeParams ? ToJSON(*p.TimeParams) : nlohmann::ordered_json(nullptr);
    j["file"] = p.FileParams ? ToJSON(*p.FileParams) : nlohmann::ordered_json(nullptr);
    return j;
}

// Fields are stored as they are read, so `p` may be partly filled when an error comes back.
Error FromJSON(const nlohmann::json &j, URLRequestBasicParams &p)
{
    if (!j.is_object()) return Error::New("json: the value is not an object");
    svc::api::JsonFields f{j};
    f.Str("device_id", p.DeviceID);
    f.Int("channel_id", p.ChannelID);
    f.Str("protocol", p.Protocol);
    f.Str("network_type", p.NetworkType);
    f.Str("user_id", p.UserID);
    f.Str("tenant_id", p.TenantID);
    f.Int("url_expire_seconds", p.URLExpireSeconds);
    f.Bool("url_once", p.URLOnce);
    f.Str("url_token", p.URLToken);
    f.Bool("need_create_url", p.NeedCreateURL);
    return f.err;
}

Error FromJSON(const nlohmann::json &j, URLRequestParamsByTime &p)
{
    // The basic overload also refuses a value that is not an object, so that check is not repeated
    // here.
    Error err = FromJSON(j, static_cast<URLRequestBasicParams &>(p));
    if (err.failed()) return err;
    svc::api::JsonFields f{j};
    f.Str("start_time", p.StartTime);
    f.Str("end_time", p.EndTime);
    f.Str("record_type", p.RecordType);
    return f.err;
}

Error FromJSON(const nlohmann::json &j, URLRequestParamsByFile &p)
{
    Error err = FromJSON(j, static_cast<URLRequestBasicParams &>(p));
    if (err.failed()) return err;
    svc::api::JsonFields f{j};
    f.Str("file_name", p.FileName);
    return f.err;
}

// Whether the play type fits the parts present is not checked here; a mismatch shows up as null
// from Basic.
Error FromJSON(const nlohmann::json &j, URLRequestParams &p)
{
    if (!j.is_object()) return Error::New("json: the value is not an object");
    svc::api::JsonFields f{j};
    f.Str("play_type", p.PlayType);
    if (f.err.failed()) return f.err;
    if (const nlohmann::json *t = f.Object("time")) {
        // Read into a local first, so a part that fails to parse is never stored in `p`.
        URLRequestParamsByTime v;
        Error err = FromJSON(*t, v);
        if (err.failed()) return err;
        p.TimeParams = v;
    }
    // Looked up whatever the play type is, so a request may end up with both parts. A failure here
    // leaves the play type and a time part already stored.
    if (const nlohmann::json *fl = f.Object("file")) {
        URLRequestParamsByFile v;
        Error err = FromJSON(*fl, v);
        if (err.failed()) return err;
        p.FileParams = v;
    }
    return f.err;
}

}  // namespace vodserve::params
