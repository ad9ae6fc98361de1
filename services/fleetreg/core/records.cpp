#include "fleetreg/core/records.h"

#include "jsonint/json_int.h"
#include "utils/json_fields.h"

namespace fleetreg {

using svc::Error;
using nlohmann::json;

namespace {

// Reads the members of one object; the first mismatch is kept.
struct Reader {
    const json &obj;
    Error err;

    const json *member(const char *name) const
    {
        const json *m = svc::utils::FindMember(obj, name);
        return (m == nullptr || m->is_null()) ? nullptr : m;
    }
    void fail(const char *name, const char *want)
    {
        if (err.ok()) err = svc::Errorf("json: field %s: want %s", name, want);
    }
    void text(const char *name, std::string &out)
    {
        if (const json *m = member(name)) {
            if (m->is_string()) out = m->get<std::string>();
            else fail(name, "string");
        }
    }
    void optText(const char *name, std::optional<std::string> &out)
    {
        if (const json *m = member(name)) {
            if (m->is_string()) out = m->get<std::string>();
            else fail(name, "string");
        }
    }
    void integer(const char *name, int64_t &out)
    {
        if (const json *m = member(name)) {
            if (!qorv::JsonToInt(*m, out)) fail(name, "integer");
        }
    }
    void optBool(const char *name, std::optional<bool> &out)
    {
        if (const json *m = member(name)) {
            if (m->is_boolean()) out = m->get<bool>();
            else fail(name, "boolean");
        }
    }
    void texts(const char *name, std::vector<std::string> &out)
    {
        if (const json *m = member(name)) {
            if (!m->is_array()) return fail(name, "array");
            for (const json &e : *m) {
                if (!e.is_string()) return fail(name, "array of strings");
                out.push_back(e.get<std::string>());
            }
        }
    }
    void channels(const char *name, std::vector<ChannelPair> &out)
    {
        if (const json *m = member(name)) {
            if (!m->is_array()) return fail(name, "array");
            for (const json &e : *m) {
                if (e.is_null()) {
                    out.push_back(ChannelPair());
                    continue;
                }
                if (!e.is_object()) return fail(name, "array of objects");
                Reader r{e, Error()};
                ChannelPair p;
                r.integer("channel_index", p.channel_index);
                r.text("channel_id", p.channel_id);
                if (r.err.failed()) {
                    err = r.err;
                    return;
                }
                out.push_back(std::move(p));
            }
        }
    }
};

// The body as an object ("null" as an empty one); an error otherwise.
Error parseObject(const std::string &body, json &out)
{
    out = json::parse(body, nullptr, false);
    if (out.is_discarded()) return Error::New("json: invalid body");
    if (out.is_null()) out = json::object();
    if (!out.is_object()) return Error::New("json: body is not an object");
    return Error();
}

}  // namespace

Error Decode(const std::string &body, GBOnlineAuthReq &out)
{
    json j;
    if (Error e = parseObject(body, j); e.failed()) return e;
    Reader r{j, Error()};
    r.text("sip_server_ip", out.sip_server_ip);
    r.integer("sip_server_port", out.sip_server_port);
    r.text("algorithm", out.algorithm);
    r.text("user_name", out.user_name);
    r.text("realm", out.realm);
    r.text("uri", out.uri);
    r.text("nonce", out.nonce);
    r.text("response", out.response);
    r.text("access_protocol", out.access_protocol);
    r.text("cnonce", out.cnonce);
    r.text("qop", out.qop);
    r.text("nc", out.nc);
    return r.err;
}

Error Decode(const std::string &body, AddDeviceReq &out)
{
    json j;
    if (Error e = parseObject(body, j); e.failed()) return e;
    Reader r{j, Error()};
    r.text("sip_auth_password", out.sip_auth_password);
    r.integer("channel_total", out.channel_total);
    r.text("stream_transport_mode", out.stream_transport_mode);
    r.optBool("enable_auth", out.enable_auth);
    r.text("access_protocol", out.access_protocol);
    r.channels("channels", out.channels);
    return r.err;
}

Error Decode(const std::string &body, BatchDeleteReq &out)
{
    json j;
    if (Error e = parseObject(body, j); e.failed()) return e;
    Reader r{j, Error()};
    r.texts("devices", out.devices);
    r.text("access_protocol", out.access_protocol);
    return r.err;
}

Error Decode(const std::string &body, Update28181DeviceReq &out)
{
    json j;
    if (Error e = parseObject(body, j); e.failed()) return e;
    Reader r{j, Error()};
    r.optText("sip_auth_password", out.sip_auth_password);
    r.optText("stream_transport_mode", out.stream_transport_mode);
    r.optBool("enable_auth", out.enable_auth);
    return r.err;
}

Error Decode(const std::string &body, GBChannelReq &out)
{
    json j;
    if (Error e = parseObject(body, j); e.failed()) return e;
    Reader r{j, Error()};
    r.channels("channels", out.channels);
    return r.err;
}

Error Decode(const std::string &body, AddGbDownPlatformReq &out)
{
    json j;
    if (Error e = parseObject(body, j); e.failed()) return e;
    Reader r{j, Error()};
    r.text("sip_auth_password", out.sip_auth_password);
    r.text("platform_ip", out.platform_ip);
    r.integer("platform_port", out.platform_port);
    r.optBool("enable_auth", out.enable_auth);
    r.text("platform_type", out.platform_type);
    r.text("stream_transport_mode", out.stream_transport_mode);
    r.text("platform_owner_ip", out.platform_owner_ip);
    return r.err;
}

Error Decode(const std::string &body, UpdateGbDownPlatformReq &out)
{
    json j;
    if (Error e = parseObject(body, j); e.failed()) return e;
    Reader r{j, Error()};
    r.text("sip_auth_password", out.sip_auth_password);
    r.text("stream_transport_mode", out.stream_transport_mode);
    r.optBool("enable_auth", out.enable_auth);
    return r.err;
}

Error Decode(const std::string &body, GetGbDownPlatformsReq &out)
{
    json j;
    if (Error e = parseObject(body, j); e.failed()) return e;
    Reader r{j, Error()};
    r.texts("platforms", out.platforms);
    return r.err;
}

Error Decode(const std::string &body, UpdatePlatformResourceReq &out)
{
    json j;
    if (Error e = parseObject(body, j); e.failed()) return e;
    Reader r{j, Error()};
    r.text("task_id", out.task_id);
    r.text("access_protocol", out.access_protocol);
    return r.err;
}

Error Decode(const std::string &body, AccessCtrlDeviceInfo &out)
{
    json j;
    if (Error e = parseObject(body, j); e.failed()) return e;
    Reader r{j, Error()};
    r.text("access_protocol", out.access_protocol);
    r.text("device_id", out.device_id);
    r.text("username", out.username);
    r.text("password", out.password);
    r.text("device_ip", out.device_ip);
    r.integer("device_port", out.device_port);
    return r.err;
}

Error Decode(const std::string &body, AccessCtrlDeleteReq &out)
{
    json j;
    if (Error e = parseObject(body, j); e.failed()) return e;
    Reader r{j, Error()};
    r.text("access_protocol", out.access_protocol);
    r.texts("devices", out.devices);
    return r.err;
}

Error Decode(const std::string &body, AddThirdDeviceReq &out)
{
    json j;
    if (Error e = parseObject(body, j); e.failed()) return e;
    Reader r{j, Error()};
    r.text("username", out.username);
    r.text("password", out.password);
    r.text("device_ip", out.device_ip);
    r.integer("device_port", out.device_port);
    r.integer("channel_num", out.channel_num);
    r.text("software_version", out.software_version);
    r.text("access_protocol", out.access_protocol);
    r.text("idc_id", out.idc_id);
    r.text("stream_transport_mode", out.stream_transport_mode);
    return r.err;
}

Error Decode(const std::string &body, ThirdDeviceOnlineAuthReq &out)
{
    json j;
    if (Error e = parseObject(body, j); e.failed()) return e;
    Reader r{j, Error()};
    r.text("access_protocol", out.access_protocol);
    r.text("extgate_ip", out.extgate_ip);
    return r.err;
}

Error Decode(const std::string &body, UpdateThirdDeviceReq &out)
{
    json j;
    if (Error e = parseObject(body, j); e.failed()) return e;
    Reader r{j, Error()};
    r.text("access_protocol", out.access_protocol);
    r.text("username", out.username);
    r.text("password", out.password);
    r.text("device_ip", out.device_ip);
    r.integer("device_port", out.device_port);
    r.text("software_version", out.software_version);
    r.text("stream_transport_mode", out.stream_transport_mode);
    return r.err;
}

Error Decode(const std::string &body, GetThirdDevicesReq &out)
{
    json j;
    if (Error e = parseObject(body, j); e.failed()) return e;
    Reader r{j, Error()};
    r.text("access_protocol", out.access_protocol);
    r.text("extgate_key", out.extgate_key);
    r.text("extgate_key_wan", out.extgate_key_wan);
    r.text("idc_id", out.idc_id);
    return r.err;
}

Error Decode(const std::string &body, SearchThirdDevicesReq &out)
{
    json j;
    if (Error e = parseObject(body, j); e.failed()) return e;
    Reader r{j, Error()};
    r.text("access_protocol", out.access_protocol);
    r.text("start_ip", out.start_ip);
    r.text("end_ip", out.end_ip);
    return r.err;
}

Error Decode(const std::string &body, UpdateLocalPlatformReq &out)
{
    json j;
    if (Error e = parseObject(body, j); e.failed()) return e;
    Reader r{j, Error()};
    r.text("platform_id", out.platform_id);
    r.text("platform_domain", out.platform_domain);
    return r.err;
}

Error Decode(const std::string &body, NvxLiteUpdateDeviceReq &out)
{
    json j;
    if (Error e = parseObject(body, j); e.failed()) return e;
    Reader r{j, Error()};
    r.text("stream_transport_mode", out.stream_transport_mode);
    return r.err;
}

Error Decode(const std::string &body, ReassignDeviceReq &out)
{
    json j;
    if (Error e = parseObject(body, j); e.failed()) return e;
    Reader r{j, Error()};
    if (const json *m = r.member("devices")) {
        if (!m->is_array()) return Error::New("json: field devices: want array");
        for (const json &e : *m) {
            if (!e.is_object()) return Error::New("json: field devices: want array of objects");
            Reader ir{e, Error()};
            ReassignDeviceItem item;
            ir.text("device_id", item.device_id);
            ir.text("access_protocol", item.access_protocol);
            ir.text("new_idc_id", item.new_idc_id);
            if (ir.err.failed()) return ir.err;
            out.devices.push_back(std::move(item));
        }
    }
    return r.err;
}

}  // namespace fleetreg
